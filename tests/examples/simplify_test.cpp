// Alias elimination ([simulation] simplify) against the full system: every
// example network, and the flagship drives of bench/flagship_table.py, run
// both ways record the same rows and events, and values within the tolerances.
// Both runs are made at tolerances 100 times tighter than the netlist's, so
// that what differs is measured in its own tolerances against two errors
// well below them: a wrong expansion or Jacobian map shows as many units.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>

#include "example_support.hpp"
#include "netlist_variant.hpp"
#include "trace_compare.hpp"

using namespace zelsim;
namespace fs = std::filesystem;

namespace {

// The flagship netlist as the benchmark writes it (K drives, error control on the states).
std::string flagship_text(int k) {
    const std::string cmd = "python3 -c \"import sys; sys.path.insert(0, '" + std::string(ZEL_SOURCE_DIR) +
                            "/bench'); import flagship_table as f; sys.stdout.write(f.drives_netlist(" +
                            std::to_string(k) + ", 1.0, 'states'))\"";
    std::string text;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return text;
    std::array<char, 4096> buf{};
    while (std::fgets(buf.data(), buf.size(), p)) text += buf.data();
    pclose(p);
    return text;
}

// The netlist with simplify set and its tolerances tightened, run from a file of its own.
Outcome run_with(const zeltest::NetlistVariant& net, const std::string& name, double rtol, double atol, bool simplify) {
    zeltest::NetlistVariant v = net;
    v.set("simulation.relative_tolerance", rtol).set("simulation.absolute_tolerance", atol).set("simulation.simplify", simplify);
    return zelex::run_netlist(v.write(fs::path(testing::TempDir()) / (name + (simplify ? "_simplified.toml" : "_full.toml"))));
}

}  // namespace

TEST(Simplify, EveryExampleRecordsTheSameTraceAsTheFullSystem) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(ZEL_EXAMPLES_DIR))
        if (fs::exists(e.path() / "network.toml")) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    std::vector<std::pair<std::string, zeltest::NetlistVariant>> nets;
    for (const auto& name : names)
        nets.emplace_back(name, zeltest::NetlistVariant::from_file(fs::path(ZEL_EXAMPLES_DIR) / name / "network.toml"));
    const std::string flagship = flagship_text(2);
    ASSERT_FALSE(flagship.empty()) << "bench/flagship_table.py wrote no netlist";
    nets.emplace_back("flagship_2", zeltest::NetlistVariant::from_text(flagship));
    for (const auto& [name, net] : nets) {
        SCOPED_TRACE(name);
        const double rtol = net.get<double>("simulation.relative_tolerance").value_or(1e-6);
        const double atol = net.get<double>("simulation.absolute_tolerance").value_or(1e-8);
        const Outcome full = run_with(net, name, rtol / 100, atol / 100, false);
        if (zelex::unbuilt_deliverable(full)) continue;
        const Outcome simplified = run_with(net, name, rtol / 100, atol / 100, true);
        ASSERT_EQ(full.exit, kSimOk) << full.message;
        ASSERT_EQ(simplified.exit, kSimOk) << simplified.message;
        const Trace &a = full.result.trace, &b = simplified.result.trace;
        EXPECT_EQ(full.result.stats.eliminated, 0u);  // simplify = false holds in every subsystem
        ASSERT_EQ(a.names, b.names);
        ASSERT_EQ(a.time.size(), b.time.size());
        ASSERT_EQ(a.event_times.size(), b.event_times.size());
        const double stop = net.get<double>("simulation.stop_time").value_or(1.0);
        for (std::size_t k = 0; k < a.event_times.size(); ++k) EXPECT_NEAR(a.event_times[k], b.event_times[k], 1e-7 * stop);
        for (std::size_t r = 0; r < a.time.size(); ++r) EXPECT_NEAR(a.time[r], b.time[r], 1e-7 * stop) << r;
        const double d = zeltest::deviation(a, b, rtol, atol);
        std::printf("%-28s unknowns %zu -> %zu, deviation %.3g\n", name.c_str(), full.result.stats.solver_unknowns,
                    simplified.result.stats.solver_unknowns, d);
        // sensorless_drive's err_deg is the difference of two wrapped angles
        // near pi, sampled: it keeps few of their digits (15 units).
        EXPECT_LE(d, name == "sensorless_drive" ? 20.0 : 5.0);
    }
}

// One flagship drive has 25 unknowns; alias elimination leaves 13:
//   src.n1_a, src.n1_b, src.n1_c   references (= 0)
//   src.n2_a, src.n2_b, src.n2_c   the source's phase voltage across n2 - n1 with n1 = 0: copies
//                                  of the motor's terminal voltages
//   motor.tau, motor.tau_opp       copies of motor.tau_copy (tau = tau_copy, tau_opp = -tau_copy)
//   motor.id_out, motor.iq_out     copies of motor.id, motor.iq
//   src.freq, src.amp              ramps: inputs, taken from their time functions
// The rest are states or read three or more unknowns per row. K drives: 13 K.
TEST(Simplify, TheFlagshipDriveKeepsTheUnknownsCountedByHand) {
    for (const int k : {1, 3}) {
        SCOPED_TRACE(k);
        const Outcome o = run_with(zeltest::NetlistVariant::from_text(flagship_text(k)), "flagship_" + std::to_string(k), 1e-6, 1e-8, true);
        ASSERT_EQ(o.exit, kSimOk) << o.message;
        EXPECT_EQ(o.unknowns, 25u * static_cast<std::size_t>(k));
        EXPECT_EQ(o.result.stats.solver_unknowns, 13u * static_cast<std::size_t>(k));
    }
}
