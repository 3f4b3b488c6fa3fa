// The example tests' own support: a run that cannot find a deliverable the
// build makes is a failure, never a skipped test.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "example_support.hpp"

namespace fs = std::filesystem;

// The build's manifest with one entry removed (the others' files named in
// full, so the copy loads from anywhere): the example needing it fails to
// load, and the support takes that for a failure. Only a deliverable the
// build was configured without (ZEL_COMPONENTS) is a reason to skip.
TEST(ExampleSupport, ADeliverableTheManifestLostFailsTheRunInsteadOfSkippingIt) {
    const std::string lost = "pmsm_1_0_plugin";
    if (std::string(ZEL_BUILT_DELIVERABLES).find("," + lost + ",") == std::string::npos)
        GTEST_SKIP() << lost << " is not part of this build";
    std::ifstream in(ZEL_BUILD_MANIFEST);
    nlohmann::json manifest = nlohmann::json::parse(in);
    auto& plugins = manifest.at("plugins");
    const fs::path dir = fs::path(ZEL_BUILD_MANIFEST).parent_path();
    for (auto& e : plugins) e["file"] = (dir / e.at("file").get<std::string>()).string();
    const auto before = plugins.size();
    plugins.erase(std::remove_if(plugins.begin(), plugins.end(), [&](const auto& e) { return e.at("name") == lost; }),
                  plugins.end());
    ASSERT_EQ(plugins.size(), before - 1);
    const fs::path copy = fs::path(testing::TempDir()) / "manifest_without_one_entry.json";
    std::ofstream(copy) << manifest.dump(2);

    const zelsim::Outcome o = zelex::run_netlist(std::string(ZEL_EXAMPLES_DIR) + "/pmsm_fixed_speed/network.toml", copy.string());
    EXPECT_EQ(o.exit, zelsim::kSimLoadFailed) << o.message;
    EXPECT_NE(o.message.find("no deliverable named " + lost), std::string::npos) << o.message;
    EXPECT_EQ(zelex::unbuilt_deliverable(o), std::nullopt) << o.message;

    zelsim::Outcome unbuilt;
    unbuilt.exit = zelsim::kSimLoadFailed;
    unbuilt.message = "no deliverable named left_out_plugin in " + copy.string();
    EXPECT_EQ(zelex::unbuilt_deliverable(unbuilt), "left_out_plugin");
}
