/*
 * Writes JSON values as text in a fixed layout. append walks a value recursively and adds it to a
 * string, leaving only strings and plain scalars to nlohmann-json. json_line returns that text as
 * it is, while write_json_document arranges the top-level members around it and sends the stream
 * the document once its text is built.
 */
#include "json_layout.hpp"

#include <algorithm>
#include <cmath>
#include <ostream>

#include "number_text.hpp"

namespace zelsim {

namespace {

using json = nlohmann::ordered_json;

// A string or key as JSON, escaped by nlohmann-json; bytes that are not UTF-8 become U+FFFD.
std::string string_text(const std::string& s) {
    // The replace handler is needed because the default one throws on invalid UTF-8.
    return json(s).dump(-1, ' ', false, json::error_handler_t::replace);
}

void append(std::string& out, const json& v) {
    switch (v.type()) {
        case json::value_t::array: {
            out += '[';
            for (std::size_t i = 0; i < v.size(); ++i) {
                if (i) out += ", ";
                append(out, v[i]);
            }
            out += ']';
            break;
        }
        case json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, item] : v.items()) {
                if (!first) out += ", ";
                first = false;
                out += string_text(key) + ": ";
                append(out, item);
            }
            out += '}';
            break;
        }
        case json::value_t::number_float: {
            const double d = v.get<double>();
            // JSON has no spelling for NaN or infinity.
            out += std::isfinite(d) ? zelhost::exact_text(d) : "null";
            break;
        }
        case json::value_t::string: out += string_text(v.get_ref<const std::string&>()); break;
        default: out += v.dump(); break;  // null, booleans, integers
    }
}

}  // namespace

std::string json_line(const json& value) {
    std::string out;
    append(out, value);
    return out;
}

void write_json_document(std::ostream& out, const json& doc, std::initializer_list<std::string_view> same_line) {
    std::string text = "{";
    bool first = true;
    for (const auto& [key, value] : doc.items()) {
        const bool joined = std::find(same_line.begin(), same_line.end(), key) != same_line.end();
        // The first member starts a line even if same_line names it. With m listed there, n and m
        // come out together as "n": 4, "m": 1.
        text += first ? "\n  " : joined ? ", " : ",\n  ";
        first = false;
        text += string_text(key) + ": ";
        append(text, value);
    }
    out << text << "\n}\n";
}

}  // namespace zelsim
