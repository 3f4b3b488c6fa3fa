// The basic library's elements in small networks, each against physics
// computed here, independently of the elements' formulas.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>

#include "run.hpp"

using namespace zelsim;

namespace {

constexpr double kPi = 3.141592653589793;

Outcome run(const std::string& netlist) {
    RunOptions o;
    o.netlist = std::string(ZEL_BASIC_NETLISTS) + "/" + netlist + ".toml";
    o.manifest = ZEL_BUILD_MANIFEST;
    return simulate_netlist(o);
}

// A build limited to some components (ZEL_COMPONENTS) lacks some plug-ins.
#define RUN_NETWORK(o, netlist)                                                                    \
    const Outcome o = run(netlist);                                                                \
    if (o.exit == kSimLoadFailed && o.message.find("no deliverable") != std::string::npos)         \
        GTEST_SKIP() << o.message;                                                                 \
    ASSERT_EQ(o.exit, kSimOk) << o.message

struct Signal {
    const Trace& t;
    std::size_t col = 0;
    Signal(const Trace& trace, const std::string& name) : t(trace) {
        const auto it = std::find(t.names.begin(), t.names.end(), name);
        if (it == t.names.end()) throw std::runtime_error("not recorded: " + name);
        col = static_cast<std::size_t>(it - t.names.begin());
    }
    double at(std::size_t row) const { return t.rows[row][col]; }
};

// Largest |signal - reference(t)| over the rows with t in [from, to].
double worst(const Signal& s, const std::function<double(double)>& reference, double from = 0.0, double to = 1e300) {
    double w = 0;
    for (std::size_t r = 0; r < s.t.time.size(); ++r)
        if (s.t.time[r] >= from && s.t.time[r] <= to) w = std::max(w, std::fabs(s.at(r) - reference(s.t.time[r])));
    return w;
}

}  // namespace

// ---- rotational ------------------------------------------------------------------

// From rest under a constant torque T: w = T t / J; through a gear of ratio
// r the inertia on flange 2 sees r T, so w2 = r T t / J and w1 = r w2; the
// gear passes power unchanged (tau1 w1 + tau2 w2 = 0).
TEST(BasicRotational, ConstantTorqueSpinsAnInertiaUpLinearly) {
    RUN_NETWORK(o, "spin_up");
    const Trace& t = o.result.trace;
    const double T = 2.0, J = 0.5, Tg = 1.5, ratio = 3.0, Jg = 0.25;
    EXPECT_LT(worst(Signal(t, "body.w"), [&](double s) { return T * s / J; }), 1e-6);
    EXPECT_LT(worst(Signal(t, "drive.tau"), [&](double) { return T; }), 1e-12);
    EXPECT_LT(worst(Signal(t, "gear.w2"), [&](double s) { return ratio * Tg * s / Jg; }), 1e-5);
    EXPECT_LT(worst(Signal(t, "gear.w1"), [&](double s) { return ratio * ratio * Tg * s / Jg; }), 1e-5);
    const Signal w1(t, "gear.w1"), w2(t, "gear.w2"), t1(t, "gear.tau1"), t2(t, "gear.tau2");
    for (std::size_t r = 0; r < t.time.size(); ++r) EXPECT_NEAR(t1.at(r) * w1.at(r) + t2.at(r) * w2.at(r), 0.0, 1e-9);
    EXPECT_NEAR(t.time.back(), 1.0, 1e-12);
}

// An inertia on a spring-damper to a speed source at rest, started at w0:
// J phi'' + d phi' + c phi = 0, so w = w0 exp(-alpha t) (cos wd t - alpha/wd sin wd t)
// with alpha = d / 2J, wd = sqrt(c/J - alpha^2); the source takes the spring's torque.
TEST(BasicRotational, SpringDamperRingsAtItsDampedNaturalFrequency) {
    RUN_NETWORK(o, "torsion");
    const Trace& t = o.result.trace;
    const double J = 0.02, c = 50.0, d = 0.1, w0 = 10.0;
    const double alpha = d / (2 * J), wd = std::sqrt(c / J - alpha * alpha);
    const auto w = [&](double s) { return w0 * std::exp(-alpha * s) * (std::cos(wd * s) - alpha / wd * std::sin(wd * s)); };
    const auto phi = [&](double s) { return w0 / wd * std::exp(-alpha * s) * std::sin(wd * s); };
    EXPECT_LT(worst(Signal(t, "body.w"), w), 1e-5 * w0);
    EXPECT_LT(worst(Signal(t, "spring.phi"), phi), 1e-6);
    EXPECT_LT(worst(Signal(t, "spring.tau"), [&](double s) { return c * phi(s) + d * w(s); }), 1e-4);
    const Signal tau(t, "spring.tau"), hold(t, "hold.tau");
    for (std::size_t r = 0; r < t.time.size(); ++r) EXPECT_NEAR(hold.at(r), -tau.at(r), 1e-9);
}
