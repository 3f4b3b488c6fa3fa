// Every example network against physics computed here, independently of the
// plug-ins' formulas.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "run.hpp"

using namespace zelsim;

namespace {

Outcome run(const std::string& example) {
    RunOptions o;
    o.netlist = std::string(ZEL_EXAMPLES_DIR) + "/" + example + "/network.toml";
    o.manifest = ZEL_BUILD_MANIFEST;
    return simulate_netlist(o);
}

// A recorded signal by name.
struct Signal {
    const Trace& t;
    std::size_t col;
    Signal(const Trace& trace, const std::string& name) : t(trace), col(0) {
        const auto it = std::find(t.names.begin(), t.names.end(), name);
        if (it == t.names.end()) throw std::runtime_error("not recorded: " + name);
        col = static_cast<std::size_t>(it - t.names.begin());
    }
    double last() const { return t.rows.back()[col]; }
    double at(std::size_t row) const { return t.rows[row][col]; }
};

}  // namespace

// The machine at a fixed speed on a matched source: the rotor-frame steady state
//   0 = vd - Rs id + w Lq iq,   0 = vq - Rs iq - w (Ld id + psi)
// with vd = A sin(dtheta) = 0, vq = A cos(dtheta) = A (both angles start at 0),
// and the torque 1.5 p (psi iq + (Ld - Lq) id iq).
TEST(Examples, PmsmAtFixedSpeedReachesTheRotorFrameSteadyState) {
    const Outcome o = run("pmsm_fixed_speed");
    ASSERT_EQ(o.exit, kSimOk) << o.message;
    const double p = 4, psi = 0.1, Ld = 2e-3, Lq = 3e-3, Rs = 0.5, A = 50, w = p * 100.0;
    const double vd = 0, vq = A;
    // Solve [[-Rs, w Lq], [-w Ld, -Rs]] (id, iq) = (-vd, w psi - vq).
    const double a = -Rs, b = w * Lq, c = -w * Ld, d = -Rs, e = -vd, f = w * psi - vq;
    const double det = a * d - b * c;
    const double id = (e * d - b * f) / det, iq = (a * f - e * c) / det;
    const double torque = 1.5 * p * (psi * iq + (Ld - Lq) * id * iq);
    const Trace& t = o.result.trace;
    EXPECT_NEAR(Signal(t, "motor.id").last(), id, 1e-6 * std::fabs(id));
    EXPECT_NEAR(Signal(t, "motor.iq").last(), iq, 1e-6 * std::fabs(iq));
    EXPECT_NEAR(Signal(t, "motor.tau").last(), torque, 1e-6 * std::fabs(torque));
    // The phase currents are balanced with the peak sqrt(id^2 + iq^2).
    const Signal ia(t, "motor.ia"), ib(t, "motor.ib"), ic(t, "motor.ic");
    double peak = 0;
    for (std::size_t r = t.time.size() / 2; r < t.time.size(); ++r) {
        EXPECT_NEAR(ia.at(r) + ib.at(r) + ic.at(r), 0.0, 1e-9);
        peak = std::max(peak, std::fabs(ia.at(r)));
    }
    EXPECT_NEAR(peak, std::hypot(id, iq), 2e-3 * std::hypot(id, iq));
}
