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

// A build limited to some components (ZEL_COMPONENTS) lacks some examples' plug-ins.
#define RUN_EXAMPLE(o, example)                                                                     \
    const Outcome o = run(example);                                                                \
    if (o.exit == kSimLoadFailed && o.message.find("no deliverable") != std::string::npos) \
        GTEST_SKIP() << o.message;                                                                 \
    ASSERT_EQ(o.exit, kSimOk) << o.message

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
    RUN_EXAMPLE(o, "pmsm_fixed_speed");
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

// The machine with its own inertia spun up from rest: J dw/dt = torque, so
// J (w(T) - w(0)) is the time integral of the torque; once in step it turns at
// the source's electrical speed 2 pi f / p.
TEST(Examples, PmsmSpinUpMomentumEqualsTheTorqueIntegral) {
    RUN_EXAMPLE(o, "pmsm_spin_up");
    const Trace& t = o.result.trace;
    const Signal w(t, "motor.w"), tau(t, "motor.tau");
    const double J = 1e-3, p = 4, f = 20;
    double impulse = 0;
    for (std::size_t r = 1; r < t.time.size(); ++r)
        impulse += 0.5 * (tau.at(r) + tau.at(r - 1)) * (t.time[r] - t.time[r - 1]);
    const double momentum = J * (w.last() - w.at(0));
    EXPECT_NEAR(momentum, impulse, 1e-4 * std::fabs(momentum));
    EXPECT_NEAR(w.last(), 2 * M_PI * f / p, 1e-3);
}

// Two sources joined by the cable: with both star points at 0 V each phase
// current is (v_a - v_b) / R, the sources' voltages computed here from time:
// A cos(2 pi f t + theta0 + shift), shift 0, -2 pi/3, +2 pi/3.
TEST(Examples, CableCurrentsAreTheDropsOverTheResistance) {
    RUN_EXAMPLE(o, "cable_two_sources");
    const Trace& t = o.result.trace;
    const double R = 2.0 * 0.05, f = 50, Aa = 50, Ab = 40, theta_b = 0.3;
    const double shifts[3] = {0.0, -2 * M_PI / 3, 2 * M_PI / 3};
    const Signal i[3] = {Signal(t, "line.i_a"), Signal(t, "line.i_b"), Signal(t, "line.i_c")};
    for (std::size_t r = 0; r < t.time.size(); ++r) {
        const double th = 2 * M_PI * f * t.time[r];
        for (int k = 0; k < 3; ++k) {
            const double drop = Aa * std::cos(th + shifts[k]) - Ab * std::cos(th + theta_b + shifts[k]);
            EXPECT_NEAR(i[k].at(r), drop / R, 1e-5 * 500) << "phase " << k << " at t = " << t.time[r];
        }
    }
}

// Friction on a shaft swinging as w = 2 sin(2 pi t): the law changes where
// |w| crosses the band edge 0.5, at sin(2 pi t) = +-1/4, four times a period.
TEST(Examples, FrictionBandCrossingsAreLocatedWhereTheVelocityLeavesTheBand) {
    RUN_EXAMPLE(o, "friction_band");
    const double a = std::asin(0.25) / (2 * M_PI);
    std::vector<double> expected;
    for (int period = 0; period < 2; ++period)
        for (double s : {a, 0.5 - a, 0.5 + a, 1.0 - a}) expected.push_back(period + s);
    const auto& events = o.result.trace.event_times;
    ASSERT_EQ(events.size(), expected.size());
    for (std::size_t k = 0; k < expected.size(); ++k) EXPECT_NEAR(events[k], expected[k], 1e-7) << k;
    // Inside the band the torque is linear: tau = w * brkwy_trq_th / vel_thr.
    const Trace& t = o.result.trace;
    const Signal tau(t, "f.tau"), w(t, "f.w2");
    for (std::size_t r = 0; r < t.time.size(); ++r)
        if (std::fabs(w.at(r)) < 0.49) {
            EXPECT_NEAR(tau.at(r), w.at(r) * 1.2 / 0.5, 1e-7) << t.time[r];
        }
}
