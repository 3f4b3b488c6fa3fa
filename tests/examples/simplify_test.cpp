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
#include <fstream>
#include <sstream>
#include <string>

#include "example_support.hpp"

using namespace zelsim;
namespace fs = std::filesystem;

namespace {

std::string file_text(const fs::path& p) {
    std::ifstream in(p);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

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

double setting(const std::string& text, const std::string& key, double dflt) {
    const auto at = text.find("\n" + key + " = ");
    return at == std::string::npos ? dflt : std::stod(text.substr(at + key.size() + 4));
}

std::string with_setting(std::string t, const std::string& key, double value) {
    const auto at = t.find("\n" + key + " = ");
    std::ostringstream line;
    line.precision(17);
    line << key << " = " << value;
    if (at == std::string::npos) return t.insert(t.find("[simulation]\n") + 13, line.str() + "\n");
    return t.replace(at + 1, t.find('\n', at + 1) - at - 1, line.str());
}

// The netlist with simplify set and its tolerances tightened, run from a file of its own.
Outcome run_with(const std::string& text, const std::string& name, double rtol, double atol, bool simplify) {
    std::string t = text;
    if (t.find("[simulation]\n") == std::string::npos) t = "[simulation]\n" + t;
    t = with_setting(with_setting(t, "relative_tolerance", rtol), "absolute_tolerance", atol);
    const std::string line = std::string("simplify = ") + (simplify ? "true" : "false") + "\n";
    t.insert(t.find("[simulation]\n") + 13, line);
    const fs::path path = fs::path(testing::TempDir()) / (name + (simplify ? "_simplified.toml" : "_full.toml"));
    std::ofstream(path) << t;
    return zelex::run_netlist(path.string());
}

// The largest difference of two traces in units of rtol * (the signal's
// largest magnitude) + atol, over the rows at output times (an event's two
// rows straddle a jump).
double deviation(const Trace& a, const Trace& b, double rtol, double atol) {
    double worst = 0;
    for (std::size_t c = 0; c < a.names.size(); ++c) {
        double scale = 0;
        for (const auto& row : a.rows) scale = std::max(scale, std::fabs(row[c]));
        for (std::size_t r = 0; r < a.rows.size(); ++r)
            if (std::find(a.event_times.begin(), a.event_times.end(), a.time[r]) == a.event_times.end())
                worst = std::max(worst, std::fabs(a.rows[r][c] - b.rows[r][c]) / (rtol * scale + atol));
    }
    return worst;
}

}  // namespace

TEST(Simplify, EveryExampleRecordsTheSameTraceAsTheFullSystem) {
    std::vector<std::pair<std::string, std::string>> nets;  // name, text
    for (const auto& e : fs::directory_iterator(ZEL_EXAMPLES_DIR))
        if (fs::exists(e.path() / "network.toml")) nets.emplace_back(e.path().filename().string(), file_text(e.path() / "network.toml"));
    std::sort(nets.begin(), nets.end());
    nets.emplace_back("flagship_2", flagship_text(2));
    ASSERT_FALSE(nets.back().second.empty()) << "bench/flagship_table.py wrote no netlist";
    for (const auto& [name, text] : nets) {
        SCOPED_TRACE(name);
        const double rtol = setting(text, "relative_tolerance", 1e-6), atol = setting(text, "absolute_tolerance", 1e-8);
        const Outcome full = run_with(text, name, rtol / 100, atol / 100, false);
        if (full.exit == kSimLoadFailed && full.message.find("no deliverable") != std::string::npos) continue;
        const Outcome simplified = run_with(text, name, rtol / 100, atol / 100, true);
        ASSERT_EQ(full.exit, kSimOk) << full.message;
        ASSERT_EQ(simplified.exit, kSimOk) << simplified.message;
        const Trace &a = full.result.trace, &b = simplified.result.trace;
        EXPECT_EQ(full.result.stats.eliminated, 0u);  // simplify = false holds in every subsystem
        ASSERT_EQ(a.names, b.names);
        ASSERT_EQ(a.time.size(), b.time.size());
        ASSERT_EQ(a.event_times.size(), b.event_times.size());
        const double stop = setting(text, "stop_time", 1.0);
        for (std::size_t k = 0; k < a.event_times.size(); ++k) EXPECT_NEAR(a.event_times[k], b.event_times[k], 1e-7 * stop);
        for (std::size_t r = 0; r < a.time.size(); ++r) EXPECT_NEAR(a.time[r], b.time[r], 1e-7 * stop) << r;
        const double d = deviation(a, b, rtol, atol);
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
        const Outcome o = run_with(flagship_text(k), "flagship_" + std::to_string(k), 1e-6, 1e-8, true);
        ASSERT_EQ(o.exit, kSimOk) << o.message;
        EXPECT_EQ(o.unknowns, 25u * static_cast<std::size_t>(k));
        EXPECT_EQ(o.result.stats.solver_unknowns, 13u * static_cast<std::size_t>(k));
    }
}
