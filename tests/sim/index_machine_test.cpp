// A permanent-magnet machine fed through a series R-L line
// (netlists/index/pmsm_line.toml): the node at each phase terminal makes the
// line's current the machine's phase current, which the machine ties to its
// d and q currents, so the network is of structural index 2. Its reference is
// the index-1 network pmsm_line_equivalent.toml, the same machine without the
// line and with the line's R and L in Rs, Ld and Lq (derived in its header
// from the machine's rotor-frame equations). Both start from rest and are run
// alike at each tolerance, with and without alias elimination.
//
// A tolerance unit of a signal is rtol * its peak (in the reference) plus
// atol * its typical magnitude. Two runs of the reference itself that differ
// only in the unknowns the error test sees (simplify on against off) lie up
// to 5 units apart (the torque, during the first swings of the pull-in), so
// 10 leaves room for the reduced network's different error norm and no more.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "network_loader.hpp"
#include "simulate.hpp"

using namespace zelsim;

namespace {

// The recorded columns of both netlists, in their order.
constexpr std::size_t kSignals = 5;
const std::array<VarRef, kSignals> kRecorded{{{"shaft", "w"}, {"motor", "tau"}, {"motor", "ia"}, {"motor", "ib"},
                                              {"motor", "ic"}}};
constexpr double kRtols[] = {1e-6, 1e-8, 1e-10};
constexpr double kUnitsAllowed = 10;
constexpr double kStepRatioAllowed = 1.5;

struct Outcome {
    SimResult result;
    std::array<double, kSignals> nominal{};
    int index = 0;                     // the structural index as the netlist states it
    std::vector<std::string> dummies;  // the unknowns whose derivatives are dummy derivatives
};

Outcome run(const std::string& name, double rtol, bool simplify) {
    auto loaded = load_network(std::string(ZEL_NETLISTS) + "/index/" + name, ZEL_BUILD_MANIFEST);
    Netlist nl = loaded->netlist;
    nl.rtol = rtol;
    nl.atol = rtol / 10;
    nl.simplify = simplify;
    nl.max_steps = 200000;  // the reference takes under 20000 at 1e-10; a run that struggles stops here
    Outcome out;
    const Network& net = *loaded->network;
    out.result = simulate(*loaded->network, nl, {});
    const std::vector<double> nominals = net.unknown_nominals();
    for (std::size_t j = 0; j < kSignals; ++j)
        out.nominal[j] = nominals[static_cast<std::size_t>(net.unknown_of(kRecorded[j]))];
    out.index = net.structural_index();
    for (std::size_t u = 0; u < net.n_unknowns(); ++u)
        if (net.is_dummy_state(u)) out.dummies.push_back(net.unknown_names()[u]);
    return out;
}

// How a run ended, with the first line of its message.
std::string describe(const SimResult& r) {
    const std::string why = r.ok ? "completed" : "stopped: " + r.error.substr(0, r.error.find('\n'));
    return why + " (t = " + std::to_string(r.end_time) + ", " + std::to_string(r.stats.steps) + " steps)";
}

std::string case_name(double rtol, bool simplify) {
    char text[64];
    std::snprintf(text, sizeof text, "rtol %g, simplify %s", rtol, simplify ? "on" : "off");
    return text;
}

class IndexMachine : public ::testing::TestWithParam<bool> {};

// Speed, torque and phase currents of the line-fed machine against its
// equivalent at each rtol: every run completes, the largest difference of
// each signal is within 10 tolerance units and shrinks with rtol, and the
// reduced network takes at most 1.5 times the reference's steps.
TEST_P(IndexMachine, LineFedMachineFollowsItsEquivalentAtEveryTolerance) {
    const bool simplify = GetParam();
    std::array<double, kSignals> previous;
    previous.fill(std::numeric_limits<double>::infinity());
    for (double rtol : kRtols) {
        SCOPED_TRACE(case_name(rtol, simplify));
        const Outcome eq = run("pmsm_line_equivalent.toml", rtol, simplify);
        const Outcome line = run("pmsm_line.toml", rtol, simplify);
        ASSERT_TRUE(eq.result.ok) << describe(eq.result);
        const Trace& ref = eq.result.trace;
        // The reference pulls into step: 20 Hz on 4 pole pairs.
        ASSERT_NEAR(ref.rows.back()[0], 2 * std::numbers::pi * 20 / 4, 1e-3);
        EXPECT_EQ(line.result.ending, Ending::Completed) << describe(line.result);
        // The reduction keeps the machine's d and q currents, which carry
        // [initial] values, as states; the phase currents of line and machine
        // are solved from the constraints.
        EXPECT_EQ(eq.index, 1);
        EXPECT_TRUE(eq.dummies.empty());
        EXPECT_EQ(line.index, 2);
        const auto dummy = [&](const char* name) {
            return std::find(line.dummies.begin(), line.dummies.end(), name) != line.dummies.end();
        };
        for (const char* name : {"line.i_a", "line.i_b", "line.i_c"}) EXPECT_TRUE(dummy(name)) << name;
        for (const char* name : {"motor.id", "motor.iq"}) EXPECT_FALSE(dummy(name)) << name;
        if (!line.result.ok) continue;
        EXPECT_GE(line.result.stats.constraint_units, 0) << "the constraints are not watched";
        const Trace& got = line.result.trace;
        ASSERT_EQ(got.time.size(), ref.time.size());
        ASSERT_EQ(got.rows.front().size(), kSignals);

        std::array<double, kSignals> units{}, error{};
        for (std::size_t j = 0; j < kSignals; ++j) {
            double peak = 0;
            for (const auto& row : ref.rows) peak = std::max(peak, std::abs(row[j]));
            const double unit = rtol * peak + rtol / 10 * eq.nominal[j];
            for (std::size_t k = 0; k < ref.rows.size(); ++k) {
                EXPECT_NEAR(got.time[k], ref.time[k], 1e-12) << k;
                error[j] = std::max(error[j], std::abs(got.rows[k][j] - ref.rows[k][j]));
            }
            units[j] = error[j] / unit;
            EXPECT_LE(units[j], kUnitsAllowed) << kRecorded[j].text() << ": largest difference " << error[j];
            EXPECT_LT(error[j], previous[j]) << kRecorded[j].text() << " does not shrink with rtol";
            previous[j] = error[j];
        }
        EXPECT_LE(static_cast<double>(line.result.stats.steps), kStepRatioAllowed * static_cast<double>(eq.result.stats.steps))
            << "line-fed " << line.result.stats.steps << " steps, equivalent " << eq.result.stats.steps;
        // The figures, for the record (wall times are informative only).
        std::printf("%s: tolerance units w %.3g, tau %.3g, ia %.3g, ib %.3g, ic %.3g; constraints %.3g; steps %ld "
                    "(equivalent %ld); wall %.3g s (equivalent %.3g s)\n",
                    case_name(rtol, simplify).c_str(), units[0], units[1], units[2], units[3], units[4],
                    line.result.stats.constraint_units, line.result.stats.steps, eq.result.stats.steps, line.result.stats.wall_seconds,
                    eq.result.stats.wall_seconds);
    }
}

INSTANTIATE_TEST_SUITE_P(Simplify, IndexMachine, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "On" : "Off"; });

}  // namespace

// The reduced system's Jacobian dG/dy + cj dG/dy' against central
// differences of its residual at a point away from every equilibrium (each
// unknown at a value of its own scale, each rate likewise): the
// differentiated rows' partials, the second-order terms of the nonlinear ones
// (a difference of plug-in Jacobians) and the dummy derivatives' columns.
TEST(IndexReduction, TheReducedJacobianIsTheResidualsDerivative) {
    for (const char* name : {"pmsm_line.toml", "sync_machine_line.toml", "star_equation_branch.toml"}) {
        SCOPED_TRACE(name);
        auto loaded = load_network(std::string(ZEL_NETLISTS) + "/index/" + name, ZEL_BUILD_MANIFEST);
        Network& net = *loaded->network;
        ASSERT_FALSE(net.reduction().empty());
        const std::size_t n = net.size();
        const std::vector<double> nominal = net.unknown_nominals();
        std::vector<double> y(n), yp(n);
        for (std::size_t u = 0; u < n; ++u) {
            y[u] = nominal[u] * (0.4 + 0.3 * std::sin(1.7 * static_cast<double>(u) + 0.2));
            yp[u] = nominal[u] * 50.0 * std::cos(0.9 * static_cast<double>(u) + 0.5);
        }
        net.update_modes(y.data());
        const double t = 0.01, cj = 2000.0;
        std::vector<double> jac(net.jac_rowind().size());
        net.jacobian(t, cj, y.data(), jac.data(), yp.data());
        std::vector<double> plus(n), minus(n);
        const auto& colptr = net.jac_colptr();
        const auto& rowind = net.jac_rowind();
        double worst = 0;
        std::string where;
        for (std::size_t c = 0; c < n; ++c) {
            // G(y + h e_c, y' + cj h e_c): the column the iteration matrix holds.
            const double h = 1e-6 * nominal[c];
            std::vector<double> yh = y, yph = yp;
            yh[c] += h, yph[c] += cj * h;
            net.residual(t, yh.data(), yph.data(), plus.data());
            yh[c] -= 2 * h, yph[c] -= 2 * cj * h;
            net.residual(t, yh.data(), yph.data(), minus.data());
            std::vector<double> column(n, 0.0);
            for (int64_t k = colptr[c]; k < colptr[c + 1]; ++k)
                column[static_cast<std::size_t>(rowind[static_cast<std::size_t>(k)])] = jac[static_cast<std::size_t>(k)];
            for (std::size_t r = 0; r < n; ++r) {
                // The reduction's rows and columns (a plug-in's own Jacobian is checked with the plug-in).
                if (net.equation_names()[r].rfind("the derivative of ", 0) != 0 && net.derivative_of(c) < 0) continue;
                const double fd = (plus[r] - minus[r]) / (2 * h);
                const double error = std::fabs(fd - column[r]) / (1e-6 + std::fabs(fd) + std::fabs(column[r]));
                if (error > worst) {
                    worst = error;
                    where = net.equation_names()[r] + " by " + net.unknown_names()[c];
                }
            }
        }
        EXPECT_LT(worst, 1e-5) << where;
    }
}
