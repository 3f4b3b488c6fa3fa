// Numbers as text for messages, tables and files, through std::to_chars: no
// locale, no stream state, the same bytes on every platform. Header-only and
// free of dependencies, so the netlist reader and the tools use it alike.
#pragma once

#include <charconv>
#include <cmath>
#include <string>

namespace zelhost {

// printf's "%.{digits}g": `digits` significant digits, trailing zeros dropped,
// the exponent form below 1e-4 and from 10^digits on.
inline std::string general_text(double v, int digits) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, digits);
    return std::string(buf, r.ptr);
}

// printf's "%.{decimals}f".
inline std::string fixed_text(double v, int decimals) {
    char buf[352];  // DBL_MAX in full, its sign and the decimals asked of a table
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
    return r.ec == std::errc() ? std::string(buf, r.ptr) : std::string("?");
}

// "%.17g": enough digits for every double to read back as itself.
inline std::string exact_text(double v) { return general_text(v, 17); }

// The fewest significant digits that read back as the same double (sign of
// zero included), in "%g"'s style: "100" is "1e+02", "0.1" stays "0.1".
inline std::string shortest_text(double v) {
    for (int digits = 1; digits < 17; ++digits) {
        const std::string t = general_text(v, digits);
        double back = 0;
        const auto r = std::from_chars(t.data(), t.data() + t.size(), back);
        if (r.ec == std::errc() && back == v && std::signbit(back) == std::signbit(v)) return t;
    }
    return exact_text(v);
}

}  // namespace zelhost
