// At most one line of an input, for a message: an error quotes where it is,
// never a whole (possibly megabytes long) expression or value.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace zelhost {

constexpr std::size_t kExcerptBytes = 80;

// The line of `text` holding byte `at`, cut to about kExcerptBytes around `at`
// (never inside a UTF-8 character); "…" marks each end where text is left out.
inline std::string excerpt(std::string_view text, std::size_t at = 0) {
    if (at > text.size()) at = text.size();
    const std::size_t newline_before = at == 0 ? std::string_view::npos : text.rfind('\n', at - 1);
    std::size_t begin = newline_before == std::string_view::npos ? 0 : newline_before + 1;
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    if (end - begin > kExcerptBytes) {  // a window of the line, `at` in its middle where it can be
        const std::size_t half = kExcerptBytes / 2;
        if (at > begin + half) begin = std::min(at - half, end - kExcerptBytes);
        end = begin + kExcerptBytes;
    }
    auto continuation = [&](std::size_t i) { return i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
    while (begin > 0 && continuation(begin)) --begin;
    while (continuation(end)) ++end;
    std::string r = begin > 0 ? "…" : "";
    r.append(text.substr(begin, end - begin));
    if (end < text.size()) r += "…";
    return r;
}

}  // namespace zelhost
