// JSON documents the host writes (`zelhost linearize`), built with
// nlohmann-json and laid out for reading and diffing: the top-level members
// one a line, each value on its line with ", " between items, and doubles
// with 17 significant digits ("%.17g") so that every one reads back as
// itself; non-finite doubles are null.
#pragma once

#include <initializer_list>
#include <iosfwd>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zelsim {

// One value on one line: "[1, 2.5, \"x\"]", "{\"a\": null}".
std::string json_line(const nlohmann::ordered_json& value);

// The object `doc` as "{\n  \"key\": value,\n ...\n}\n"; the members named in
// `same_line` follow the member before them on its line.
void write_json_document(std::ostream& out, const nlohmann::ordered_json& doc,
                         std::initializer_list<std::string_view> same_line = {});

}  // namespace zelsim
