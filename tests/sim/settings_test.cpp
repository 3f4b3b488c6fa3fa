// The [simulation] key table against what it drives: the defaults the settings
// start from, and the table of keys the user documentation shows.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <toml++/toml.h>
#include <vector>

#include "netlist.hpp"
#include "settings.hpp"
#include "subsystems.hpp"

namespace {

using namespace zelsim;

// The document whose ```toml block starting with [simulation] lists every key.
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

// The document lists the table's keys in its order, each with its default: as
// the value shown, or in the comment ("default stop_time / 500").
TEST(SimulationKeys, TheDocumentedTableAgreesWithTheKeyTable) {
    const std::vector<DocumentedKey> documented = documented_keys(kSettingsDocument);
    std::vector<std::string> names, expected;
    for (const DocumentedKey& d : documented) names.push_back(d.name);
    std::string table;
    for (const SettingKey& k : kSimulationKeys) {
        expected.emplace_back(k.name);
        table += "\n  " + table_line(k);
    }
    EXPECT_EQ(names, expected) << kSettingsDocument << ": its [simulation] block lists other keys than the table:"
                               << table;
    for (const DocumentedKey& d : documented) {
        const SettingKey* k = simulation_key(d.name);
        if (!k) continue;
        const std::string dflt(k->default_value);
        const bool shown = d.value == dflt || d.comment.find("default " + dflt) != std::string::npos ||
                           d.comment.find("default: " + dflt) != std::string::npos;
        EXPECT_TRUE(shown) << kSettingsDocument << ":" << d.line << ": " << d.name << " = " << d.value << "  # "
                           << d.comment << "\nshows neither the default " << dflt << " nor \"default " << dflt
                           << "\"; the table says:\n  " << table_line(*k);
    }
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
