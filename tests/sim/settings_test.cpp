// The [simulation] key table against what it drives: the defaults the settings
// start from, the example and the generated table of keys in the user guide.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <toml++/toml.h>
#include <vector>

#include "netlist.hpp"
#include "settings.hpp"
#include "subsystems.hpp"

namespace {

using namespace zelsim;

// The document whose ```toml block starting with [simulation] shows the keys,
// and whose generated table lists them all.
const std::string kSettingsDocument = std::string(ZEL_SOURCE_DIR) + "/docs/user-guide.md";

struct DocumentedKey {
    std::string name, value, comment;
    int line = 0;
};

// The lines `key = value  # comment` of the document's [simulation] block, up to its next table.
std::vector<DocumentedKey> documented_keys(const std::string& path) {
    std::ifstream in(path);
    EXPECT_TRUE(in) << path;
    std::vector<DocumentedKey> keys;
    std::string line, previous;
    bool inside = false;
    for (int number = 1; std::getline(in, line); ++number, previous = line) {
        if (!inside) {
            inside = previous == "```toml" && line.rfind("[simulation]", 0) == 0;
            continue;
        }
        if (line.empty() || line[0] == '[' || line.rfind("```", 0) == 0) break;
        const auto eq = line.find(" = ");
        if (eq == std::string::npos) continue;
        const auto hash = line.find(" # ", eq);
        const auto trim = [](std::string s) {
            s.erase(0, s.find_first_not_of(' '));
            s.erase(s.find_last_not_of(' ') + 1);
            return s;
        };
        keys.push_back({trim(line.substr(0, eq)), trim(line.substr(eq + 3, hash - eq - 3)),
                        hash == std::string::npos ? "" : line.substr(hash + 3), number});
    }
    return keys;
}

bool is_toml(const std::string& text) {
    try {
        (void)toml::parse(text);
        return true;
    } catch (const toml::parse_error&) {
        return false;
    }
}

std::string table_line(const SettingKey& k) {
    std::string s = std::string(k.name) + " = " + std::string(k.default_value) + "  # " + std::string(k.meaning);
    if (!k.unit.empty() && k.unit != "1") s += " (" + std::string(k.unit) + ")";
    return s;
}

// The example names keys of the table only, in its order, each with its
// default: as the value shown, or in the comment ("default stop_time / 500").
TEST(SimulationKeys, TheDocumentedExampleAgreesWithTheKeyTable) {
    const std::vector<DocumentedKey> documented = documented_keys(kSettingsDocument);
    ASSERT_FALSE(documented.empty()) << kSettingsDocument << ": no ```toml block starting with [simulation]";
    std::string table;
    for (const SettingKey& k : kSimulationKeys) table += "\n  " + table_line(k);
    std::size_t next = 0;  // the example follows the table's order
    for (const DocumentedKey& d : documented) {
        const SettingKey* k = simulation_key(d.name);
        ASSERT_TRUE(k) << kSettingsDocument << ":" << d.line << ": " << d.name << " is no [simulation] key; the table:"
                       << table;
        const auto index = static_cast<std::size_t>(k - kSimulationKeys);
        EXPECT_GE(index, next) << kSettingsDocument << ":" << d.line << ": " << d.name << " out of the table's order";
        next = index + 1;
        const std::string dflt(k->default_value);
        const bool shown = d.value == dflt || d.comment.find("default " + dflt) != std::string::npos ||
                           d.comment.find("default: " + dflt) != std::string::npos;
        EXPECT_TRUE(shown) << kSettingsDocument << ":" << d.line << ": " << d.name << " = " << d.value << "  # "
                           << d.comment << "\nshows neither the default " << dflt << " nor \"default " << dflt
                           << "\"; the table says:\n  " << table_line(*k);
    }
}

constexpr std::string_view kTableBegin = "<!-- simulation keys: generated, do not edit -->\n";
constexpr std::string_view kTableEnd = "<!-- end of simulation keys -->\n";

std::string markdown_cell(std::string_view text) {
    std::string s;
    for (char c : text) s += c == '|' ? std::string("\\|") : std::string(1, c);
    return s;
}

std::string values_of(const SettingKey& k) {
    using T = SettingKey::Type;
    switch (k.type) {
    case T::Number: return "number";
    case T::Integer: return "integer";
    case T::Boolean: return "true or false";
    case T::Choice: {
        std::string s;
        for (std::string_view c : k.choices)
            if (!c.empty()) s += (s.empty() ? "\"" : " or \"") + std::string(c) + "\"";
        return s;
    }
    case T::Text: return "text";
    case T::Variables: return "[\"inst.var\", ...]";
    case T::Panels: return "[\"inst.var\", ...] or [[...], ...]";
    }
    return "";
}

// The user guide's table of keys, one row a key of kSimulationKeys.
std::string generated_table() {
    std::string t = "| key | values | default | unit | meaning | a sweep may vary it |\n|---|---|---|---|---|---|\n";
    for (const SettingKey& k : kSimulationKeys) {
        t += "| `" + std::string(k.name) + "` | " + markdown_cell(values_of(k)) + " | " +
             markdown_cell(k.default_value) + " | " + std::string(k.unit) + " | " + markdown_cell(k.meaning) + " | " +
             (k.sweep ? "yes" : "") + " |\n";
    }
    return t;
}

// The table between the markers is what the key table gives; with
// ZEL_UPDATE_DOCS set, the test writes it there instead.
TEST(SimulationKeys, TheUserGuidesTableOfKeysIsGeneratedFromTheKeyTable) {
    std::ifstream in(kSettingsDocument, std::ios::binary);
    ASSERT_TRUE(in) << kSettingsDocument;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto begin = text.find(kTableBegin);
    const auto end = text.find(kTableEnd);
    ASSERT_TRUE(begin != std::string::npos && end != std::string::npos && begin < end)
        << kSettingsDocument << ": the markers of the table of keys are missing:\n" << kTableBegin << kTableEnd;
    const std::size_t from = begin + kTableBegin.size();
    const std::string shown = text.substr(from, end - from), wanted = generated_table();
    if (std::getenv("ZEL_UPDATE_DOCS") && shown != wanted) {
        text.replace(from, end - from, wanted);
        std::ofstream(kSettingsDocument, std::ios::binary | std::ios::trunc) << text;
        return;
    }
    EXPECT_EQ(shown, wanted) << kSettingsDocument
                             << ": the table of [simulation] keys differs from the key table; write it anew with "
                                "ZEL_UPDATE_DOCS=1 ctest --preset native -R SimulationKeys";
}

// A default the table gives as a value, written out, leaves every setting as
// leaving the key out does.
TEST(SimulationKeys, WrittenDefaultsChangeNothing) {
    const std::string network = "[components.a]\nplugin = \"p\"\n";
    const Netlist plain = parse_netlist(network, "plain.toml");
    for (const SettingKey& k : kSimulationKeys) {
        const std::string line = std::string(k.name) + " = " + std::string(k.default_value);
        if (!is_toml(line)) continue;  // a description ("every unknown")
        SCOPED_TRACE(line);
        Netlist written = parse_netlist(network + "[simulation]\n" + line + "\n", "written.toml");
        written.setting_lines.clear();
        EXPECT_TRUE(static_cast<const SimulationSettings&>(written) == static_cast<const SimulationSettings&>(plain));
        EXPECT_TRUE(written.record.empty() && written.plot.empty() && written.error_control_vars.empty());
    }
}

// Each independent part runs with every setting of the whole netlist (a part once lost simplify).
TEST(SimulationKeys, EveryPartRunsWithTheWholeNetlistsSettings) {
    const Netlist whole = parse_netlist(
        "[components.a]\nplugin = \"p\"\n[components.b]\nplugin = \"p\"\n"
        "[simulation]\nstop_time = 2.0\nrelative_tolerance = 1e-5\nabsolute_tolerance = 1e-7\noutput_interval = 0.1\n"
        "max_step = 0.5\nmax_steps = 1000\nmax_wall_time = 5\nmax_rows = 1000\nlinear_solver = \"dense\"\n"
        "error_control = \"states\"\nerror_control_vars = [\"b.y\"]\nsimplify = false\nrecord = [\"a.x\", \"b.x\"]\n"
        "plot = [\"b.x\"]\ntitle = \"two\"\n",
        "two.toml");
    EXPECT_FALSE(static_cast<const SimulationSettings&>(whole) == SimulationSettings{});
    const std::vector<NetlistPart> parts = independent_parts(whole, {true, true});  // a part each
    ASSERT_EQ(parts.size(), 2u);
    for (const NetlistPart& p : parts) {
        EXPECT_TRUE(static_cast<const SimulationSettings&>(p.netlist) == static_cast<const SimulationSettings&>(whole));
        EXPECT_EQ(p.netlist.file, "two.toml");
        ASSERT_EQ(p.netlist.record.size(), 1u);  // the variables: those of the part's own instance
        EXPECT_EQ(p.netlist.record[0].instance, p.netlist.instances.at(0).name);
    }
    EXPECT_TRUE(parts[0].netlist.error_control_vars.empty());
    EXPECT_EQ(parts[1].netlist.error_control_vars.size(), 1u);
}

}  // namespace
