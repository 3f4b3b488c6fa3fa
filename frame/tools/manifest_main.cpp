// Writes the manifest entry of the component linked into this tool: the
// deliverable's identity (from the build) and its tables (from the component).
#include <cstring>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "zel/plugin.hpp"

// Reads options as key and value pairs, then copies the linked declaration into JSON. It returns 2
// for an unknown option, before any output is opened, and 1 when the output stream has failed.
int main(int argc, char** argv) {
    std::string deliverable, subsystem, uuid, file, output;
    // Key and value are consumed together: with argc 5 the pairs are arguments 1 and 2, then 3 and
    // 4.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i], value = argv[i + 1];
        if (key == "--deliverable") deliverable = value;
        else if (key == "--subsystem") subsystem = value;
        else if (key == "--uuid") uuid = value;
        else if (key == "--file") file = value;
        else if (key == "--output") output = value;
        else {
            std::cerr << "zelmanifest: unknown option " << key << "\n";
            return 2;
        }
    }
    const zel::Component& c = *zel_linked_declaration().component;
    // The ordered variant keeps keys in the order they are inserted, so the assignments below fix
    // the layout of the entry.
    nlohmann::ordered_json j;
    j["name"] = deliverable;
    j["component"] = c.qualified_name;
    j["subsystem"] = subsystem;
    j["uuid"] = uuid;
    j["file"] = file;
    if (c.n_variables > 0) j["N"] = c.n_variables;
    else j["highest_index_read"] = c.highest_index_read;
    j["variables"] = nlohmann::ordered_json::array();
    for (const auto& v : c.variables) {
        nlohmann::ordered_json var{{"index", v.index}, {"name", v.name}, {"kind", zel::kind_name(v.kind)}};
        // A kind without a direction yields null, and the key is then left out rather than written
        // empty.
        if (const char* d = zel::direction_name(v.kind)) var["direction"] = d;
        var["unit"] = v.unit;
        var["meaning"] = v.meaning;
        var["nominal"] = v.nominal;
        j["variables"].push_back(var);
    }
    j["parameters"] = nlohmann::ordered_json::array();
    // Running sum of the counts, the same layout setup_block fills: counts 1, 3, 1 give slots 0,
    // 1, 4.
    int32_t slot = 0;
    for (const auto& p : c.parameters) {
        j["parameters"].push_back({{"name", p.name},
                                   {"count", p.count},
                                   {"slot", slot},
                                   {"unit", p.unit},
                                   {"meaning", p.meaning},
                                   {"read", p.read}});
        slot += p.count;
    }
    j["equations"] = nlohmann::ordered_json::array();
    for (const auto& e : c.equations) {
        nlohmann::ordered_json eq{{"form", zel::form_name(e.form)}};
        if (zel::is_differential(e.form)) {
            eq["derivatives"] = nlohmann::ordered_json::array();
            for (int32_t v : e.derivatives.span()) eq["derivatives"].push_back(v);
        }
        j["equations"].push_back(eq);
    }
    j["modes"] = c.modes.size;
    j["zero_crossings"] = c.zero_crossings.size();
    j["assertions"] = c.assertions.size();
    std::ofstream out(output);
    out << j.dump(2) << "\n";
    // A file that could not be opened leaves the stream in a failed state, which becomes exit code
    // 1.
    return out ? 0 : 1;
}
