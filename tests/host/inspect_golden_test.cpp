// What every deliverable declares, as `zelhost inspect --json` shows it,
// against the golden files in tests/golden/inspect/<deliverable>.json: its
// variables, parameter slots, equations (forms, patterns, derivatives, source
// ranges), zero crossings, assertions and group methods. A change to a
// declaration shows here as the entries that changed.
//
// After a deliberate change, rewrite the goldens and review their diff:
//   ZEL_UPDATE_GOLDENS=1 ctest --preset native -R InspectGolden
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "command.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The declaration without what depends on where the build lies.
json declaration(const std::string& deliverable) {
    const zeltest::CommandResult r = zeltest::run_zelhost("inspect " + deliverable + " --json");
    EXPECT_EQ(r.exit, 0) << r.output;
    json d = json::parse(r.output, nullptr, false);
    if (d.is_object()) d.erase("file");
    return d;
}

std::string shown(const json& doc, const json::json_pointer& at) {
    if (!doc.contains(at)) return "(absent)";
    const std::string text = doc.at(at).dump();
    return text.size() <= 200 ? text : text.substr(0, 200) + "...";
}

// Each changed entry as "path: golden -> now" (a changed array element as its
// whole array), at most `limit` of them.
std::string differences(const json& golden, const json& now, std::size_t limit = 40) {
    std::vector<json::json_pointer> changed;
    for (const auto& op : json::diff(golden, now)) {
        json::json_pointer at(op.at("path").get<std::string>());
        if (!at.empty() && at.parent_pointer() != json::json_pointer() && golden.contains(at.parent_pointer()) &&
            golden.at(at.parent_pointer()).is_array())
            at = at.parent_pointer();
        if (std::find(changed.begin(), changed.end(), at) == changed.end()) changed.push_back(at);
    }
    std::ostringstream s;
    for (std::size_t n = 0; n < changed.size() && n < limit; ++n)
        s << "  " << changed[n].to_string() << ": " << shown(golden, changed[n]) << " -> " << shown(now, changed[n]) << "\n";
    if (changed.size() > limit) s << "  ... " << changed.size() - limit << " more\n";
    return s.str();
}

}  // namespace

TEST(InspectGolden, EveryDeliverableDeclaresWhatItsGoldenFileHolds) {
    const bool update = std::getenv("ZEL_UPDATE_GOLDENS") != nullptr;
    std::ifstream in(ZEL_BUILD_MANIFEST);
    const json manifest = json::parse(in);
    std::set<std::string> deliverables;
    for (const auto& e : manifest.at("plugins")) deliverables.insert(e.at("name").get<std::string>());
    ASSERT_FALSE(deliverables.empty());
    for (const std::string& name : deliverables) {
        SCOPED_TRACE(name);
        const json now = declaration(name);
        ASSERT_TRUE(now.is_object()) << "inspect --json gave no JSON object";
        const fs::path golden_file = fs::path(ZEL_GOLDEN_DIR) / (name + ".json");
        if (update) {
            std::ofstream(golden_file) << now.dump(2) << "\n";
            continue;
        }
        std::ifstream g(golden_file);
        ASSERT_TRUE(g.good()) << "no golden file " << golden_file << " (ZEL_UPDATE_GOLDENS=1 writes it)";
        const json golden = json::parse(g, nullptr, false);
        ASSERT_FALSE(golden.is_discarded()) << golden_file << " is no JSON";
        EXPECT_TRUE(golden == now) << name << " declares otherwise than " << golden_file << ":\n"
                                   << differences(golden, now) << "(ZEL_UPDATE_GOLDENS=1 rewrites the goldens)";
    }
#if ZEL_ALL_COMPONENTS
    // A golden file of a deliverable the build no longer makes is stale.
    for (const auto& f : fs::directory_iterator(ZEL_GOLDEN_DIR)) {
        if (f.path().extension() == ".json") {
            EXPECT_EQ(deliverables.count(f.path().stem().string()), 1u) << "stale golden file " << f.path();
        }
    }
#endif
}
