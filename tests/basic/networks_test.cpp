// The basic library's elements in small networks, each against physics
// computed here, independently of the elements' formulas.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
#include <stdexcept>
#include <string>

#include "example_support.hpp"

using namespace zelsim;

namespace {

constexpr double kPi = 3.141592653589793;

using Signal = zelex::Sig;
#define RUN_NETWORK(o, netlist) \
    ZELEX_RUN_OUTCOME(o, zelex::run_netlist(std::string(ZEL_BASIC_NETLISTS) + "/" + (netlist) + ".toml"))

// Largest |signal - reference(t)| over the rows with t in [from, to].
double worst(const Signal& s, const std::function<double(double)>& reference, double from = 0.0, double to = 1e300) {
    double w = 0;
    for (std::size_t r = 0; r < s.t.time.size(); ++r)
        if (s.t.time[r] >= from && s.t.time[r] <= to) w = std::max(w, std::fabs(s.at(r) - reference(s.t.time[r])));
    return w;
}

// The times at which a recorded signal changes sign, by linear interpolation.
std::vector<double> sign_changes(const Signal& s, double from) {
    std::vector<double> z;
    for (std::size_t r = 1; r < s.t.time.size(); ++r) {
        const double t0 = s.t.time[r - 1], t1 = s.t.time[r], a = s.at(r - 1), b = s.at(r);
        if (t0 >= from && a * b < 0) z.push_back(t0 + (t1 - t0) * a / (a - b));
    }
    return z;
}

// The balanced phase shifts 0, -2pi/3, +2pi/3.
constexpr double kShift[3] = {0.0, -2.0 * kPi / 3.0, 2.0 * kPi / 3.0};
const char* const kPhase[3] = {"a", "b", "c"};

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

// ---- electrical ------------------------------------------------------------------

// A held source switched onto an R-L branch: each phase current rises to
// V_k / (R + R_s) with the time constant L / (R + R_s); the source carries
// the same currents, its terminal voltage sags by R_s i, and a balanced set
// leaves no earth current.
TEST(BasicElectrical, RlBranchCurrentRisesWithTimeConstantLOverR) {
    RUN_NETWORK(o, "rl_step");
    const Trace& t = o.result.trace;
    const double V = 10.0, R = 1.5, Rs = 0.5, L = 0.02, tau = L / (R + Rs);
    for (int k = 0; k < 3; ++k) {
        const double final_current = V * std::cos(kShift[k]) / (R + Rs);
        EXPECT_LT(worst(Signal(t, std::string("rl.i_") + kPhase[k]),
                        [&](double s) { return final_current * (1 - std::exp(-s / tau)); }),
                  1e-6)
            << kPhase[k];
    }
    const Signal ia(t, "rl.i_a"), src(t, "src.i_a"), va(t, "src.v_a"), ig(t, "load.i_g"), vs(t, "feed.v_s");
    for (std::size_t r = 0; r < t.time.size(); ++r) {
        EXPECT_NEAR(src.at(r), ia.at(r), 1e-12);
        EXPECT_NEAR(va.at(r), V - Rs * ia.at(r), 1e-7);  // rows are interpolated
        EXPECT_NEAR(ig.at(r), 0.0, 1e-9);
        EXPECT_NEAR(vs.at(r), 0.0, 1e-12);
    }
    // One time constant in: 1 - 1/e of the final current.
    const auto row = static_cast<std::size_t>(std::lround(tau / 2.5e-4));
    EXPECT_NEAR(t.time[row], tau, 1e-12);
    EXPECT_NEAR(ia.at(row), V / (R + Rs) * (1 - std::exp(-1.0)), 1e-6);
}

// The single-phase source and R-L branch switched on at a voltage peak: the
// steady phasor V / Z plus the decaying offset that starts the current at 0.
TEST(BasicElectrical, SinglePhaseRlSwitchOnHasItsSteadyPhasorAndDecayingOffset) {
    RUN_NETWORK(o, "rl_1ph");
    const Trace& t = o.result.trace;
    const double V = 10.0, R = 1.5, Rs = 0.5, L = 0.02, w = 2 * kPi * 50.0, tau = L / (R + Rs);
    const std::complex<double> Z(R + Rs, w * L);
    const auto i = [&](double s) {
        return V / std::abs(Z) * (std::cos(w * s - std::arg(Z)) - std::cos(std::arg(Z)) * std::exp(-s / tau));
    };
    EXPECT_LT(worst(Signal(t, "rl.i"), i), 1e-6);
    EXPECT_LT(worst(Signal(t, "src.v"), [&](double s) { return V * std::cos(w * s) - Rs * i(s); }), 1e-5);
}

// A held source switched onto a series R-L-C branch: an underdamped ring,
// i = V / (wd L) exp(-alpha t) sin(wd t). Its zeros are pi / wd apart and
// successive half-wave peaks shrink by exp(-alpha pi / wd).
TEST(BasicElectrical, RlcBranchRingsAtItsResonanceWithItsDamping) {
    RUN_NETWORK(o, "rlc_ring");
    const Trace& t = o.result.trace;
    const double V = 10.0, R = 2.0, L = 0.01, C = 1e-4;
    const double alpha = R / (2 * L), wd = std::sqrt(1 / (L * C) - alpha * alpha);
    const Signal ia(t, "rlc.i_a");
    EXPECT_LT(worst(ia, [&](double s) { return V / (wd * L) * std::exp(-alpha * s) * std::sin(wd * s); }), 1e-6);
    EXPECT_LT(worst(Signal(t, "rlc.i_b"),
                    [&](double s) { return -0.5 * V / (wd * L) * std::exp(-alpha * s) * std::sin(wd * s); }),
              1e-6);
    const auto zeros = sign_changes(ia, 1e-4);
    ASSERT_GE(zeros.size(), 4u);
    for (std::size_t k = 0; k < zeros.size(); ++k) EXPECT_NEAR(zeros[k], (k + 1) * kPi / wd, 2e-6) << k;
    double peak[2] = {0, 0};
    for (std::size_t r = 0; r < t.time.size(); ++r) {
        if (t.time[r] < zeros[0]) peak[0] = std::max(peak[0], ia.at(r));
        else if (t.time[r] < zeros[1]) peak[1] = std::max(peak[1], -ia.at(r));
    }
    EXPECT_NEAR(peak[1] / peak[0], std::exp(-alpha * kPi / wd), 2e-3);
    // The capacitor charges towards the source: vc_a -> V.
    EXPECT_NEAR(Signal(t, "rlc.vc_a").at(t.time.size() - 1),
                V * (1 - std::exp(-alpha * 0.03) * (std::cos(wd * 0.03) + alpha / wd * std::sin(wd * 0.03))), 1e-4);
}

// A balanced current source into a resistive cable: each phase voltage is R
// times the phase current I cos(wt + shift).
TEST(BasicElectrical, CurrentSourceDrivesItsCurrentsThroughAResistance) {
    RUN_NETWORK(o, "current_source");
    const Trace& t = o.result.trace;
    const double I = 4.0, R = 0.5, w = 2 * kPi * 50.0;
    for (int k = 0; k < 3; ++k) {
        const auto i = [&](double s) { return I * std::cos(w * s + kShift[k]); };
        EXPECT_LT(worst(Signal(t, std::string("src.i_") + kPhase[k]), i), 1e-6) << kPhase[k];
        EXPECT_LT(worst(Signal(t, std::string("src.v_") + kPhase[k]), [&](double s) { return R * i(s); }), 1e-6)
            << kPhase[k];
    }
}

// The breaker's poles each open at the first zero of their prospective
// current after the command crosses 0.5; the events are located there, the
// pole currents follow the prospective ones before and are 0 after.
TEST(BasicElectrical, BreakerPolesOpenAtTheirProspectiveCurrentZeros) {
    RUN_NETWORK(o, "breaker");
    const Trace& t = o.result.trace;
    const double V = 100.0, w = 2 * kPi * 50.0, R1 = 0.5, L1 = 0.005, R2 = 10.0, Rm = 20.0;
    const double Rpar = Rm * R2 / (Rm + R2), tau = L1 / (R1 + Rpar);
    const std::complex<double> Z(R1 + Rpar, w * L1);
    const double t_cmd = 0.0305;
    double opened[3];
    std::function<double(double)> prospective[3];
    for (int k = 0; k < 3; ++k) {
        const double phi = kShift[k] - std::arg(Z);
        prospective[k] = [=](double s) {
            return V / std::abs(Z) * (std::cos(w * s + phi) - std::cos(phi) * std::exp(-s / tau)) * Rpar / R2;
        };
        opened[k] = zelex::next_zero(prospective[k], t_cmd);
        EXPECT_LT(opened[k], t_cmd + 1.0 / 100.0);  // within the half period
    }
    std::vector<double> expected{t_cmd, opened[0], opened[1], opened[2]};
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(t.event_times.size(), expected.size());
    for (std::size_t k = 0; k < expected.size(); ++k) EXPECT_NEAR(t.event_times[k], expected[k], 1e-7) << k;

    for (int k = 0; k < 3; ++k) {
        const Signal i(t, std::string("brk.i_") + kPhase[k]), s(t, std::string("brk.s_") + kPhase[k]);
        EXPECT_LT(worst(i, prospective[k], 0.0, opened[k] - 1e-6), 1e-6) << kPhase[k];
        EXPECT_LT(worst(i, [](double) { return 0.0; }, opened[k] + 1e-6), 1e-12) << kPhase[k];
        EXPECT_LT(worst(s, [&](double u) { return u < opened[k] ? 1.0 : 0.0; }, 0.0, opened[k] - 1e-6), 1e-12);
        EXPECT_LT(worst(s, [](double) { return 0.0; }, opened[k] + 1e-6), 1e-12);
    }
}

// Zeros microseconds apart, inside one solver step: each pole still opens at
// its own, i_k = V / R cos(w (t - d_k)) = 0, and no pole cuts a current.
TEST(BasicElectrical, BreakerPolesWithZerosInOneStepOpenEachAtItsOwn) {
    RUN_NETWORK(o, "breaker_close_zeros");
    const Trace& t = o.result.trace;
    const double V = 100.0, R = 2.0, w = 2 * kPi * 50.0, delay[3] = {0.0, 2e-6, 5e-6};
    std::vector<double> expected{0.0305};
    for (double d : delay) expected.push_back(0.035 + d);  // the zeros after the command: w (t - d) = 11 pi / 2
    ASSERT_EQ(t.event_times.size(), expected.size());
    for (std::size_t k = 0; k < expected.size(); ++k) EXPECT_NEAR(t.event_times[k], expected[k], 1e-9) << k;
    for (int k = 0; k < 3; ++k) {
        const auto prospective = [&](double s) { return V / R * std::cos(w * (s - delay[k])); };
        const double opened = expected[static_cast<std::size_t>(k) + 1];
        const Signal i(t, std::string("brk.i_") + kPhase[k]), s(t, std::string("brk.s_") + kPhase[k]);
        EXPECT_LT(worst(i, prospective, 0.0, opened - 1e-9), 2e-6 * V / R) << kPhase[k];  // default tolerances
        const auto at_event = std::find(t.time.begin(), t.time.end(), t.event_times[static_cast<std::size_t>(k) + 1]);
        ASSERT_NE(at_event, t.time.end());
        EXPECT_LT(std::fabs(i.at(static_cast<std::size_t>(at_event - t.time.begin()))), 1e-6) << kPhase[k];  // breaks
        EXPECT_LT(worst(i, [](double) { return 0.0; }, opened + 1e-9), 1e-12) << kPhase[k];
        EXPECT_LT(worst(s, [](double) { return 1.0; }, 0.0, opened - 1e-9), 1e-12) << kPhase[k];
        EXPECT_LT(worst(s, [](double) { return 0.0; }, opened + 1e-9), 1e-12) << kPhase[k];
    }
}

// A resistive fault from phase a of a loaded node to ground: once its
// transient has died away the fault current is the Thevenin phasor
// V_th / (Z_th + R_f) of the node; the sound phases keep their load current.
TEST(BasicElectrical, FaultCurrentMatchesTheShortCircuitPhasor) {
    RUN_NETWORK(o, "fault");
    const Trace& t = o.result.trace;
    using C = std::complex<double>;
    const double V = 100.0, w = 2 * kPi * 50.0, R1 = 0.5, L1 = 0.005, Rld = 10.0, Rf = 0.1;
    const C Z1(R1, w * L1);
    const C Vth = V * Rld / (Z1 + Rld), Zth = Z1 * Rld / (Z1 + Rld);
    const C If = Vth / (Zth + Rf);
    const C Ib = std::polar(V, kShift[1]) / (Z1 + Rld);
    const auto at = [&](C phasor) { return [=](double s) { return std::real(phasor * std::polar(1.0, w * s)); }; };
    EXPECT_LT(worst(Signal(t, "fault.i_a"), at(If), 0.10), 2e-3 * std::abs(If));
    EXPECT_LT(worst(Signal(t, "fault.i_g"), at(If), 0.10), 2e-3 * std::abs(If));
    EXPECT_LT(worst(Signal(t, "line.i_b"), at(Ib), 0.10), 1e-6);
    // Before the fault: no fault current, the line carries the load current.
    EXPECT_LT(worst(Signal(t, "fault.i_a"), [](double) { return 0.0; }, 0.0, 0.0195), 1e-12);
    EXPECT_LT(worst(Signal(t, "line.i_a"), at(V / (Z1 + Rld)), 0.010, 0.0195), 1e-6);
    EXPECT_LT(worst(Signal(t, "fault.i_b"), [](double) { return 0.0; }), 1e-12);
    ASSERT_EQ(t.event_times.size(), 1u);
    EXPECT_NEAR(t.event_times[0], 0.02005, 1e-9);
}

// ---- signal ----------------------------------------------------------------------

// Gain, sum and product exactly on a sine; the limiter clamps it, with its
// events where u = 2 sin(2 pi 5 t) reaches 1.5 and -1; the lag's step
// response y = k u (1 - exp(-t / T)).
TEST(BasicSignal, BlocksOnASineAndTheLagStepResponse) {
    RUN_NETWORK(o, "signals");
    const Trace& t = o.result.trace;
    const double A = 2.0, f = 5.0, w = 2 * kPi * f, lo = -1.0, hi = 1.5;
    const auto u = [&](double s) { return A * std::sin(w * s); };
    EXPECT_LT(worst(Signal(t, "gain.y"), [&](double s) { return 3 * u(s); }), 1e-8);
    EXPECT_LT(worst(Signal(t, "sum.y"), [&](double s) { return 3 * u(s) - 0.5; }), 1e-8);
    EXPECT_LT(worst(Signal(t, "product.y"), [&](double s) { return 3 * u(s) * u(s); }), 1e-7);
    EXPECT_LT(worst(Signal(t, "limiter.y"), [&](double s) { return std::clamp(u(s), lo, hi); }), 1e-8);
    EXPECT_LT(worst(Signal(t, "lag.y"), [&](double s) { return 1.5 * 2.0 * (1 - std::exp(-s / 0.05)); }), 1e-6);
    // Per period of 0.2 s: into and out of the upper limit, into and out of the lower.
    const double a_hi = std::asin(hi / A) / w, a_lo = std::asin(-lo / A) / w, half = 0.5 / f;
    std::vector<double> expected;
    for (double p = 0; p < 0.3; p += 1 / f)
        for (double e : {p + a_hi, p + half - a_hi, p + half + a_lo, p + 1 / f - a_lo})
            if (e < 0.3) expected.push_back(e);
    ASSERT_EQ(t.event_times.size(), expected.size());
    for (std::size_t k = 0; k < expected.size(); ++k) EXPECT_NEAR(t.event_times[k], expected[k], 1e-8) << k;
}
