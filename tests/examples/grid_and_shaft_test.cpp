// The grid fault cleared by a breaker and the machine's shaft under a
// load-torque step, against physics computed here, independently of the
// elements' formulas.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "example_support.hpp"

using namespace zelsim;

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kShift[3] = {0.0, -2.0 * kPi / 3.0, 2.0 * kPi / 3.0};
const char* const kPhase[3] = {"a", "b", "c"};

using Signal = zelex::Sig;
#define RUN_EXAMPLE(o, example) ZELEX_RUN(o, example)

// Largest |signal - reference(t)| over the rows with from < t < to (an event
// time has a row on either side of it: the open interval leaves both out).
double worst(const Signal& s, const std::function<double(double)>& reference, double from, double to = 1e300) {
    double w = 0;
    for (std::size_t r = 0; r < s.t.time.size(); ++r)
        if (s.t.time[r] > from && s.t.time[r] < to) w = std::max(w, std::fabs(s.at(r) - reference(s.t.time[r])));
    return w;
}

}  // namespace

// Every star point is solidly earthed, so each phase is a circuit of its own:
// the emf E cos(w t + shift) behind R_s, the leakage R_sh to earth at the
// line's sending end, the line R_1 + j w L_1, and at the load node R_ld, in
// parallel with R_f while the fault is on. The source with the leakage is
// the emf E' = E R_sh / (R_s + R_sh) behind R_s' = R_s || R_sh; Z = R_s' +
// R_1 + j w L_1. Before the fault the line carries E' / (Z + R_ld). The
// fault current is the Thevenin phasor of the load node, V_th / (Z_th +
// R_f), and the line current E' - R_f I_f over Z; the single inductance
// takes them from the pre-fault current with the offset
//   (i(t1) - Re(I_line e^{j w t1})) exp(-(t - t1) / tau),  tau = L_1 / (R_s' + R_1 + R_ld || R_f),
// shared by the fault current in the ratio R_ld / (R_ld + R_f). The
// breaker's current is the line's plus the leakage's, (R_sh i + e) /
// (R_sh + R_s); each pole opens at its first zero after the command at t2.
// Then no source is left in the phase: its currents vanish.
TEST(GridAndShaft, FaultCurrentFollowsItsPhasorAndThePolesClearAtItsZeros) {
    RUN_EXAMPLE(o, "grid_fault_breaker");
    const Trace& t = o.result.trace;
    using C = std::complex<double>;
    const double E = 100.0, w = 2 * kPi * 50.0, Rs = 0.1, Rsh = 1e6, R1 = 0.4, L1 = 0.005, Rld = 10.0, Rf = 0.05;
    const double t1 = 0.0425, t2 = 0.055;
    const double Rs_eff = Rs * Rsh / (Rs + Rsh), Rpar = Rld * Rf / (Rld + Rf);
    const C Z(Rs_eff + R1, w * L1);
    const double tau = L1 / (Rs_eff + R1 + Rpar);
    const auto at = [&](C phasor, double s) { return std::real(phasor * std::polar(1.0, w * s)); };

    double opened[3], steady_zero[3];
    for (int k = 0; k < 3; ++k) {
        const C e = std::polar(E, kShift[k]), e_eff = e * Rsh / (Rs + Rsh);
        const C I_pre = e_eff / (Z + Rld);
        const C Vth = e_eff * Rld / (Z + Rld), Zth = Z * Rld / (Z + Rld);
        const C I_fault = Vth / (Zth + Rf);
        const C I_line = (e_eff - Rf * I_fault) / Z;
        const double offset = at(I_pre, t1) - at(I_line, t1);
        const auto line = [&](double s) { return at(I_line, s) + offset * std::exp(-(s - t1) / tau); };
        const auto fault = [&](double s) { return at(I_fault, s) + offset * Rld / (Rld + Rf) * std::exp(-(s - t1) / tau); };
        const auto pole = [&](double s) { return (Rsh * line(s) + at(e, s)) / (Rsh + Rs); };
        opened[k] = zelex::next_zero(pole, t2);
        steady_zero[k] = zelex::next_zero([&](double s) { return at(I_line, s); }, t2);
        EXPECT_LT(opened[k], t2 + 0.01) << kPhase[k] << ": within the half period";

        const std::string p = kPhase[k];
        const Signal i_line(t, "line.i_" + p), i_brk(t, "brk.i_" + p), i_fault(t, "fault.i_" + p), s(t, "brk.s_" + p);
        const double scale = std::abs(I_line);
        EXPECT_LT(worst(i_line, [&](double u) { return at(I_pre, u); }, 0.01, t1), 1e-6) << p << " before the fault";
        EXPECT_LT(worst(i_fault, [](double) { return 0.0; }, 0.0, t1), 1e-12) << p;
        EXPECT_LT(worst(i_line, line, t1, opened[k]), 1e-7 * scale) << p << " during the fault";
        EXPECT_LT(worst(i_fault, fault, t1, opened[k]), 1e-7 * scale) << p << " during the fault";
        EXPECT_LT(worst(i_brk, pole, t1, opened[k]), 1e-7 * scale) << p << " during the fault";
        EXPECT_LT(worst(s, [](double) { return 1.0; }, 0.0, opened[k]), 1e-12) << p;
        // Open (a microsecond past the zero, beyond where the event is
        // located): the pole's current is 0 (G_open = 0; to the rounding of
        // the node it is solved with, its copies eliminated); the line's,
        // behind L_1 with the leakage its only path, falls within
        // nanoseconds (L_1 / R_sh), and the fault current with it.
        EXPECT_EQ(worst(s, [](double) { return 0.0; }, opened[k] + 1e-6), 0.0) << p;
        EXPECT_LT(worst(i_brk, [](double) { return 0.0; }, opened[k] + 1e-6), 1e-20) << p << " after its pole opened";
        EXPECT_LT(worst(i_line, [](double) { return 0.0; }, opened[k] + 1e-6), 1e-20) << p << " after its pole opened";
        EXPECT_LT(worst(i_fault, [](double) { return 0.0; }, opened[k] + 1e-6), 1e-20) << p << " after its pole opened";
    }
    // The offset matters: without it the poles would open elsewhere.
    EXPECT_GT(std::max({std::fabs(opened[0] - steady_zero[0]), std::fabs(opened[1] - steady_zero[1]),
                        std::fabs(opened[2] - steady_zero[2])}),
              1e-4);
    // The located events are the three pole openings (the commands are steps:
    // time events, not roots).
    std::vector<double> expected(opened, opened + 3);
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(t.event_times.size(), expected.size());
    for (std::size_t k = 0; k < expected.size(); ++k) EXPECT_NEAR(t.event_times[k], expected[k], 1e-9) << k;
}

namespace {

// The machine's steady state at electrical speed we on a source of peak A
// whose voltage leads the rotor's q axis by the load angle d: vq = A cos d,
// vd = -A sin d, and (motor convention)
//   0 = vd - Rs id + we Lq iq,   0 = vq - Rs iq - we (Ld id + psi),
// the torque 1.5 p (psi iq + (Ld - Lq) id iq).
struct Machine {
    double p, psi, Ld, Lq, Rs, A, we;
    double torque(double d) const {
        const double vd = -A * std::sin(d), vq = A * std::cos(d);
        const double a = -Rs, b = we * Lq, c = -we * Ld, e = -vd, f = we * psi - vq;
        const double det = a * a - b * c;
        const double id = (e * a - b * f) / det, iq = (a * f - e * c) / det;
        return 1.5 * p * (psi * iq + (Ld - Lq) * id * iq);
    }
    // The load angle in (-pi, pi] that carries the torque T where the torque
    // rises as the rotor falls back (the stable one): a scan, then bisection.
    double load_angle(double T) const {
        const int n = 4000;
        std::vector<double> found;
        for (int k = 0; k < n; ++k) {
            double a = -kPi + 2 * kPi * k / n, b = -kPi + 2 * kPi * (k + 1) / n;
            if (!(torque(a) < T && torque(b) >= T)) continue;
            for (int j = 0; j < 100; ++j) {
                const double m = 0.5 * (a + b);
                (torque(m) < T ? a : b) = m;
            }
            found.push_back(0.5 * (a + b));
        }
        if (found.size() != 1) throw std::runtime_error("no single stable load angle");
        return found[0];
    }
};

}  // namespace

// The machine, an inertia and a pump on one shaft, a torque source stepping
// to a load of 0.3 N*m once the machine is in step: J (w(T) - w(0)) is the
// time integral of the machine's torque less the pump's and the step's. The
// machine keeps its speed 2 pi f / p, its torque becomes the pump's alpha w^2
// plus the step, and its load angle theta_source - p angle moves to the one
// that carries that torque.
TEST(GridAndShaft, PmsmKeepsItsSpeedThroughALoadStepAndItsLoadAngleMoves) {
    RUN_EXAMPLE(o, "pmsm_load_step");
    const Trace& t = o.result.trace;
    const Signal w(t, "shaft.w"), tau(t, "motor.tau"), pump(t, "pump.tau_opp"), step(t, "step.tau");
    const Signal angle(t, "motor.angle"), theta(t, "src.theta");
    const double J = 1e-3, f = 20, alpha = 1e-4, load = 0.3;
    const Machine m{4, 0.1, 2e-3, 3e-3, 0.5, 21.0, 2 * kPi * f};
    const auto net = [&](std::size_t r) { return tau.at(r) - pump.at(r) + step.at(r); };  // step.tau = -load
    double impulse = 0;
    for (std::size_t r = 1; r < t.time.size(); ++r) impulse += 0.5 * (net(r) + net(r - 1)) * (t.time[r] - t.time[r - 1]);
    const double momentum = J * (w.last() - w.at(0));
    EXPECT_NEAR(momentum, impulse, 1e-4 * std::fabs(momentum));

    const double w_sync = 2 * kPi * f / m.p, T_pump = alpha * w_sync * w_sync;
    EXPECT_NEAR(w.last(), w_sync, 1e-5);
    EXPECT_NEAR(step.last(), -load, 1e-12);
    EXPECT_NEAR(pump.last(), T_pump, 1e-6);
    EXPECT_NEAR(tau.last(), T_pump + load, 1e-6);

    // The last row before the step, and the last of the run.
    std::size_t before = 0;
    while (before + 1 < t.time.size() && step.at(before + 1) == 0.0) ++before;
    ASSERT_NEAR(t.time[before], 0.8, 1e-12);
    EXPECT_NEAR(w.at(before), w_sync, 1e-4) << "in step before the load";
    const auto load_angle = [&](std::size_t r) { return std::remainder(theta.at(r) - m.p * angle.at(r), 2 * kPi); };
    const double d0 = m.load_angle(T_pump), d1 = m.load_angle(T_pump + load);
    EXPECT_NEAR(load_angle(before), d0, 1e-6);
    EXPECT_NEAR(load_angle(t.time.size() - 1), d1, 1e-6);
    EXPECT_GT(d1 - d0, 0.01) << "the rotor falls back under the load";
}
