// The deliverables that no other example exercises, each in a network of its
// own, against physics computed here independently of the plug-ins.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include "example_support.hpp"

using zelex::Sig;

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kShift[3] = {0.0, -2 * kPi / 3, 2 * kPi / 3};

}  // namespace

// The machine with damper windings on a stiff source, its rotor-frame model
// integrated here by classical Runge-Kutta. With the d-axis magnetising
// inductance Lmd = Ld - Lls (q alike), the flux linkages are
//   psid = Ld id + Lmd ikd + psi,  psikd = Lmd id + Lkd ikd,
//   psiq = Lq iq + Lmq ikq,        psikq = Lmq iq + Lkq ikq,
// the stator and damper circuits
//   d psid/dt = vd - Rs id + w psiq,   d psikd/dt = -rkd ikd,
//   d psiq/dt = vq - Rs iq - w psid,   d psikq/dt = -rkq ikq,
// the source seen from the rotor vd = A sin(th - ths), vq = A cos(th - ths)
// with th = p angle and ths = 2 pi f t, the torque 1.5 p (psid iq - psiq id)
// and J dw/dt = torque - load.
namespace {

struct DamperMachine {
    double p = 4, psi = 0.1, Ld = 2e-3, Lq = 3e-3, Lls = 0.4e-3, Rs = 0.05;
    double Lkd = 1.9e-3, Lkq = 2.9e-3, rkd = 0.5, rkq = 0.5, J = 5e-3;
    double f = 50, A = 2 * kPi * 50 * 0.1;
    // state: id, ikd, iq, ikq, angle, w
    using State = std::array<double, 6>;
    State rate(double t, const State& x, double load) const {
        const double Lmd = Ld - Lls, Lmq = Lq - Lls;
        const double d = p * x[4] - 2 * kPi * f * t, we = p * x[5];
        const double vd = A * std::sin(d), vq = A * std::cos(d);
        const double psid = Ld * x[0] + Lmd * x[1] + psi, psiq = Lq * x[2] + Lmq * x[3];
        // [Ld Lmd; Lmd Lkd] d(id, ikd)/dt = (ed, -rkd ikd), q alike.
        const double ed = vd - Rs * x[0] + we * psiq, ekd = -rkd * x[1];
        const double eq = vq - Rs * x[2] - we * psid, ekq = -rkq * x[3];
        const double detd = Ld * Lkd - Lmd * Lmd, detq = Lq * Lkq - Lmq * Lmq;
        const double torque = 1.5 * p * (psid * x[2] - psiq * x[0]);
        return {(Lkd * ed - Lmd * ekd) / detd, (Ld * ekd - Lmd * ed) / detd,
                (Lkq * eq - Lmq * ekq) / detq, (Lq * ekq - Lmq * eq) / detq, x[5], (torque - load) / J};
    }
    double torque(const State& x) const {
        const double psid = Ld * x[0] + (Ld - Lls) * x[1] + psi, psiq = Lq * x[2] + (Lq - Lls) * x[3];
        return 1.5 * p * (psid * x[2] - psiq * x[0]);
    }
};

// Classical Runge-Kutta of the machine from the unloaded synchronous state,
// the load switched on at step k_step; returns the state every `every` steps.
std::vector<DamperMachine::State> integrate(const DamperMachine& m, double h, long steps, long k_step,
                                            double load, long every) {
    DamperMachine::State x{0, 0, 0, 0, 0, 2 * kPi * m.f / m.p};
    std::vector<DamperMachine::State> out{x};
    auto axpy = [](const DamperMachine::State& a, double s, const DamperMachine::State& b) {
        DamperMachine::State r;
        for (int i = 0; i < 6; ++i) r[i] = a[i] + s * b[i];
        return r;
    };
    for (long k = 0; k < steps; ++k) {
        const double t = k * h, tl = k >= k_step ? load : 0.0;
        const auto k1 = m.rate(t, x, tl);
        const auto k2 = m.rate(t + h / 2, axpy(x, h / 2, k1), tl);
        const auto k3 = m.rate(t + h / 2, axpy(x, h / 2, k2), tl);
        const auto k4 = m.rate(t + h, axpy(x, h, k3), tl);
        for (int i = 0; i < 6; ++i) x[i] += h / 6 * (k1[i] + 2 * k2[i] + 2 * k3[i] + k4[i]);
        if ((k + 1) % every == 0) out.push_back(x);
    }
    return out;
}

}  // namespace

TEST(DeliverableNetworks, DamperWindingsDampTheSwingAfterALoadStep) {
    ZELEX_RUN(o, "pmsm_damper_load_step");
    const DamperMachine m;
    const double h = 2e-6, dt_out = 2e-4, stop = 0.2, t_step = 0.02, load = 2.0;
    const long every = std::lround(dt_out / h);
    const auto ref = integrate(m, h, std::lround(stop / h), std::lround(t_step / h), load, every);

    const zelsim::Trace& t = o.result.trace;
    const Sig w(t, "shaft.w"), id(t, "motor.id"), iq(t, "motor.iq"), ikd(t, "motor.ikd"), ikq(t, "motor.ikq");
    double err_w = 0, err_i = 0;
    for (std::size_t r = 0; r < t.time.size(); ++r) {
        const auto& x = ref[static_cast<std::size_t>(std::lround(t.time[r] / dt_out))];
        err_w = std::max(err_w, std::fabs(w.at(r) - x[5]));
        for (const auto& [s, v] : {std::pair{&id, x[0]}, {&ikd, x[1]}, {&iq, x[2]}, {&ikq, x[3]}})
            err_i = std::max(err_i, std::fabs(s->at(r) - v));
    }
    EXPECT_LT(err_w, 1e-6) << "rad/s";
    EXPECT_LT(err_i, 1e-6) << "A";

    // The speed dip: its depth and time against the integration's.
    std::size_t r_min = 0, k_min = 0;
    for (std::size_t r = 0; r < t.time.size(); ++r)
        if (w.at(r) < w.at(r_min)) r_min = r;
    for (std::size_t k = 0; k < ref.size(); ++k)
        if (ref[k][5] < ref[k_min][5]) k_min = k;
    EXPECT_NEAR(w.at(r_min), ref[k_min][5], 1e-6);
    EXPECT_NEAR(t.time[r_min], k_min * dt_out, 1e-12);
    EXPECT_LT(w.at(r_min), ref[0][5] - 2.0) << "the rotor falls back by more than 2 rad/s";

    // The decay: the peaks of |ikq| (a parabola through each sampled maximum)
    // fall at the integration's rate, and the damper currents die away.
    auto peaks = [&](auto value, std::size_t n) {
        std::vector<std::pair<double, double>> out;  // time, height
        for (std::size_t k = 1; k + 1 < n; ++k) {
            const double a = std::fabs(value(k - 1)), b = std::fabs(value(k)), c = std::fabs(value(k + 1));
            if (b > a && b >= c && b > 1e-3) {
                const double s = 0.5 * (a - c) / (a - 2 * b + c);
                out.push_back({(static_cast<double>(k) + s) * dt_out, b - 0.25 * (a - c) * s});
            }
        }
        return out;
    };
    std::vector<double> trace_ikq;
    for (std::size_t r = 0; r < t.time.size(); ++r)
        if (r == 0 || t.time[r] != t.time[r - 1]) trace_ikq.push_back(ikq.at(r));
    const auto pt = peaks([&](std::size_t k) { return trace_ikq[k]; }, trace_ikq.size());
    const auto pr = peaks([&](std::size_t k) { return ref[k][3]; }, ref.size());
    ASSERT_GE(pt.size(), 5u);
    ASSERT_EQ(pt.size(), pr.size());
    for (std::size_t j = 0; j + 2 < pt.size(); ++j) {
        const double rate_t = std::log(pt[j].second / pt[j + 2].second) / (pt[j + 2].first - pt[j].first);
        const double rate_r = std::log(pr[j].second / pr[j + 2].second) / (pr[j + 2].first - pr[j].first);
        EXPECT_NEAR(rate_t, rate_r, 1e-3 * rate_r) << "peak " << j;
    }

    // The load angle at the end against the steady state solved by hand: no
    // damper current, synchronous speed, and for the angle d = th - ths
    //   0 = A sin d - Rs id + we Lq iq,  0 = A cos d - Rs iq - we (Ld id + psi),
    // with 1.5 p (psi iq + (Ld - Lq) id iq) = load, by bisection on d.
    const double we = 2 * kPi * m.f;
    auto steady = [&](double d, double& sid, double& siq) {
        const double a = -m.Rs, b = we * m.Lq, c = -we * m.Ld, e = -m.A * std::sin(d), g = we * m.psi - m.A * std::cos(d);
        const double det = a * (-m.Rs) - b * c;
        sid = (e * (-m.Rs) - b * g) / det;
        siq = (a * g - e * c) / det;
        return 1.5 * m.p * (m.psi * siq + (m.Ld - m.Lq) * sid * siq);
    };
    double lo = 0, hi = 0, sid = 0, siq = 0;
    (steady(-0.5, sid, siq) > load ? hi : lo) = -0.5;
    for (int k = 0; k < 200; ++k) {
        const double mid = 0.5 * (lo + hi);
        (steady(mid, sid, siq) < load ? lo : hi) = mid;
    }
    const double d_ss = 0.5 * (lo + hi);
    steady(d_ss, sid, siq);
    const double d_end = std::remainder(m.p * Sig(t, "motor.angle").last() - Sig(t, "src.theta").last(), 2 * kPi);
    // By the end the swing has decayed below 1% of its size.
    EXPECT_NEAR(d_end, d_ss, 1e-3 * std::fabs(d_ss) + 1e-4);
    EXPECT_NEAR(id.last(), sid, 1e-2 * std::fabs(sid));
    EXPECT_NEAR(iq.last(), siq, 1e-2 * std::fabs(siq));
    EXPECT_NEAR(Sig(t, "motor.tau").last(), load, 1e-2 * load);
    EXPECT_NEAR(w.last(), ref[0][5], 1e-2 * (ref[0][5] - w.at(r_min)));
    EXPECT_LT(std::fabs(ikd.last()) + std::fabs(ikq.last()), 1e-2 * pt.front().second);
}

// A machine in step on a constant source drives a pump on a second shaft
// through a viscous coupling. Once the machine has settled at the synchronous
// speed ws, the pump shaft obeys
//   J2 dw2/dt = alpha_c (ws - w2) - alpha w2^2 = -alpha (w2 - wp) (w2 - wm),
// wp, wm the roots of alpha w^2 + alpha_c w - alpha_c ws = 0, so that
//   (w2 - wp) / (w2 - wm) = C exp(-t / tau),  tau = J2 / (alpha (wp - wm));
// in the steady state the coupling passes alpha_c (ws - wp) = alpha wp^2, the
// machine's torque.
TEST(DeliverableNetworks, PumpOnAViscousCouplingSettlesOnTheLoadLaw) {
    ZELEX_RUN(o, "pmsm_pump_coupling");
    const double J1 = 1e-3, J2 = 5e-3, ac = 0.05, alpha = 1e-4, ws = 2 * kPi * 20 / 4;
    const double S = std::sqrt(ac * ac + 4 * alpha * ac * ws);
    const double wp = (-ac + S) / (2 * alpha), wm = (-ac - S) / (2 * alpha), tau = J2 / (alpha * (wp - wm));
    const zelsim::Trace& t = o.result.trace;
    const Sig w1(t, "motor_shaft.w"), w2(t, "pump_shaft.w"), motor(t, "motor.tau"), coupling(t, "coupling.tau"),
        pump(t, "pump.tau_opp");

    // Every row: the coupling's and the pump's laws, and the momentum of both
    // shafts against the time integral of the machine's torque less the pump's.
    double impulse = 0;
    for (std::size_t r = 0; r < t.time.size(); ++r) {
        EXPECT_NEAR(coupling.at(r), ac * (w1.at(r) - w2.at(r)), 1e-9) << t.time[r];
        EXPECT_NEAR(pump.at(r), alpha * w2.at(r) * w2.at(r), 1e-9) << t.time[r];
        if (r > 0)
            impulse += 0.5 * (motor.at(r) - pump.at(r) + motor.at(r - 1) - pump.at(r - 1)) * (t.time[r] - t.time[r - 1]);
    }
    const double momentum = J1 * (w1.last() - w1.at(0)) + J2 * (w2.last() - w2.at(0));
    EXPECT_NEAR(momentum, impulse, 1e-4 * momentum);

    // The pump shaft integrated here (classical Runge-Kutta, one step per
    // row) from the recorded motor-shaft speed, cubic between the rows.
    const std::size_t n = t.time.size();
    auto w1_mid = [&](std::size_t r) {
        if (r == 0 || r + 2 >= n) return 0.5 * (w1.at(r) + w1.at(r + 1));
        return (-w1.at(r - 1) + 9 * w1.at(r) + 9 * w1.at(r + 1) - w1.at(r + 2)) / 16;
    };
    auto rate = [&](double wd, double w) { return (ac * (wd - w) - alpha * w * w) / J2; };
    double x = w2.at(0), err = 0;
    for (std::size_t r = 0; r + 1 < n; ++r) {
        const double h = t.time[r + 1] - t.time[r], wmid = w1_mid(r);
        const double k1 = rate(w1.at(r), x), k2 = rate(wmid, x + h / 2 * k1), k3 = rate(wmid, x + h / 2 * k2),
                     k4 = rate(w1.at(r + 1), x + h * k3);
        x += h / 6 * (k1 + 2 * k2 + 2 * k3 + k4);
        err = std::max(err, std::fabs(w2.at(r + 1) - x));
    }
    EXPECT_LT(err, 1e-5) << "rad/s";

    // At the end (13 time constants in) both shafts stand at the steady
    // state solved by hand, and the machine gives the pump's torque.
    EXPECT_NEAR(w1.last(), ws, 1e-5);
    EXPECT_NEAR(w2.last(), wp, 2 * wp * std::exp(-t.time.back() / tau));  // twice what is left of the rise
    EXPECT_NEAR(motor.last(), alpha * wp * wp, 1e-5);
    EXPECT_NEAR(coupling.last(), alpha * wp * wp, 1e-5);
    EXPECT_NEAR(pump.last(), alpha * wp * wp, 1e-5);
}

// Two free shafts joined by a viscous coupling alpha: J1 dw1/dt = -alpha (w1 -
// w2), J2 dw2/dt = +alpha (w1 - w2), so the slip decays as
//   w1 - w2 = (w1(0) - w2(0)) exp(-t / tau),  tau = J1 J2 / (alpha (J1 + J2)),
// while the angular momentum J1 w1 + J2 w2 stays what it was.
TEST(DeliverableNetworks, ViscousCouplingSlipDecaysWithItsTimeConstant) {
    ZELEX_RUN(o, "damped_two_shafts");
    const double J1 = 0.02, J2 = 0.05, alpha = 0.1, w10 = 100;
    const double tau = J1 * J2 / (alpha * (J1 + J2)), momentum = J1 * w10;
    const zelsim::Trace& t = o.result.trace;
    const Sig w1(t, "fast.w"), w2(t, "slow.w"), torque(t, "coupling.tau"), opp(t, "coupling.tau_opp");
    for (std::size_t r = 0; r < t.time.size(); ++r) {
        const double slip = w10 * std::exp(-t.time[r] / tau);
        EXPECT_NEAR(w1.at(r) - w2.at(r), slip, 1e-7 * w10) << t.time[r];
        EXPECT_NEAR(J1 * w1.at(r) + J2 * w2.at(r), momentum, 1e-9 * momentum) << t.time[r];
        EXPECT_NEAR(torque.at(r), alpha * slip, 1e-7 * alpha * w10) << t.time[r];
        EXPECT_EQ(opp.at(r), -torque.at(r));
    }
}

// The speed reference u (per unit of fs = 50 Hz, a table of ramps and holds)
// through reference_frequency: f = fs u, omega = 2 pi fs u and theta the time
// integral of omega, here the exact integral of the piecewise-linear u. The
// source turns at f with the amplitude f + 1 V, so its angle is theta too, and
// the machine, pulled into step, turns at omega / p at the end of each hold.
TEST(DeliverableNetworks, ReferenceFrequencyIsTrackedByTheDrive) {
    ZELEX_RUN(o, "reference_frequency_drive");
    const double fs = 50, p = 4;
    const double table[][2] = {{0.0, 0.0}, {0.6, 0.4}, {0.9, 0.4}, {1.1, 0.3}, {1.4, 0.3}};
    auto u_and_integral = [&](double time) {
        double integral = 0;
        for (std::size_t k = 0; k + 1 < std::size(table); ++k) {
            const double t0 = table[k][0], t1 = table[k + 1][0], u0 = table[k][1], u1 = table[k + 1][1];
            const double te = std::min(time, t1), ue = u0 + (u1 - u0) * (te - t0) / (t1 - t0);
            integral += 0.5 * (u0 + ue) * (te - t0);
            if (time <= t1) return std::pair{ue, integral};
        }
        return std::pair{table[std::size(table) - 1][1], integral};
    };
    const zelsim::Trace& t = o.result.trace;
    const Sig u(t, "ref.u"), f(t, "ref.f"), omega(t, "ref.omega"), theta(t, "ref.theta"), src_theta(t, "src.theta"),
        amp(t, "src.amp"), wref(t, "wref.y"), w(t, "motor.w");
    for (std::size_t r = 0; r < t.time.size(); ++r) {
        const auto [ue, integral] = u_and_integral(t.time[r]);
        EXPECT_NEAR(u.at(r), ue, 1e-12) << t.time[r];
        EXPECT_NEAR(f.at(r), fs * ue, 1e-10) << t.time[r];
        EXPECT_NEAR(omega.at(r), 2 * kPi * fs * ue, 1e-9) << t.time[r];
        EXPECT_NEAR(theta.at(r), 2 * kPi * fs * integral, 1e-7) << t.time[r];
        EXPECT_NEAR(src_theta.at(r), theta.at(r), 1e-7) << t.time[r];
        EXPECT_NEAR(amp.at(r), fs * ue + 1, 1e-10) << t.time[r];
        EXPECT_NEAR(wref.at(r), 2 * kPi * fs * ue / p, 1e-9) << t.time[r];
    }
    // In step at the end of both holds.
    for (const double hold_end : {0.9, 1.4}) {
        std::size_t r = 0;
        while (t.time[r] < hold_end - 1e-12) ++r;
        EXPECT_NEAR(w.at(r), 2 * kPi * fs * u_and_integral(hold_end).first / p, 1e-5) << hold_end;
    }
}

// The vector-form source reads the amplitude source's angle theta. With the
// components (a, b) = (amp, 0) its phase voltages are the amplitude source's,
// amp cos(theta + shift_k), and so are the currents of its R-L load; with
// (A cos phi, A sin phi) they are A cos(theta + shift_k - phi), and the load,
// switched on at t = 0, carries
//   i_k = A / |Z| (cos(w t + shift_k - phi - phi_z) - exp(-t R / L) cos(shift_k - phi - phi_z)),
// |Z| = sqrt(R^2 + (w L)^2), phi_z = atan(w L / R).
TEST(DeliverableNetworks, VectorSourceReducesToTheAmplitudeSource) {
    ZELEX_RUN(o, "voltage_vec_source");
    const double A = 100, phi = 0.5, R = 1.0, L = 0.01, w = 2 * kPi * 50;
    const double Z = std::hypot(R, w * L), phi_z = std::atan2(w * L, R);
    const zelsim::Trace& t = o.result.trace;
    const char* ph[3] = {"a", "b", "c"};
    double err_v = 0, err_i = 0;
    for (int k = 0; k < 3; ++k) {
        const std::string p = ph[k];
        const Sig vs(t, "src.v_" + p), vv(t, "vec.v_" + p), vr(t, "rot.v_" + p);
        const Sig is(t, "load_src.i_" + p), iv(t, "load_vec.i_" + p), ir(t, "load_rot.i_" + p);
        for (std::size_t r = 0; r < t.time.size(); ++r) {
            const double tt = t.time[r], amp = 100 - 40 * tt / 0.06;
            EXPECT_NEAR(vs.at(r), amp * std::cos(w * tt + kShift[k]), 1e-6) << p << " at " << tt;
            EXPECT_NEAR(vv.at(r), vs.at(r), 1e-12 * A) << p << " at " << tt;
            EXPECT_NEAR(iv.at(r), is.at(r), 1e-9) << p << " at " << tt;
            const double vr_ref = A * std::cos(w * tt + kShift[k] - phi);
            const double ir_ref = A / Z * (std::cos(w * tt + kShift[k] - phi - phi_z) -
                                           std::exp(-tt * R / L) * std::cos(kShift[k] - phi - phi_z));
            err_v = std::max(err_v, std::fabs(vr.at(r) - vr_ref));
            err_i = std::max(err_i, std::fabs(ir.at(r) - ir_ref));
        }
    }
    EXPECT_LT(err_v, 1e-6) << "V";
    EXPECT_LT(err_i, 1e-5) << "A";
}

// The measurement blocks on three current sets built here from their sequence
// parts, with x = w t, w = 2 pi 50:
//   i_k = I1 cos(x + s_k + f1) + I2 cos(x - s_k + f2) + I0 cos(x + f0),
// s_k = 0, -2pi/3, +2pi/3 ("bal": I2 = I0 = 0; "unb": I0 = 0). The transforms
// computed here: g = (2 a - b - c) / 3, d = (b - c) / sqrt(3) (so that
// g + j d = I1 e^{j(x + f1)} + I2 e^{-j(x + f2)}), z = (a + b + c) / 3 =
// I0 cos(x + f0); the component on the angle theta = w t,
// (2/3) sum cos(theta + s_k) i_k = I1 cos(f1) + I2 cos(2 x + f2), which the
// zero-sequence part leaves alone; the magnitude |g + j d|.
TEST(DeliverableNetworks, MeasurementBlocksMeasureKnownCurrentSets) {
    ZELEX_RUN(o, "measurement_blocks");
    const double w = 2 * kPi * 50, I1 = 10, f1 = -0.6, I2 = 3, f2 = 0.4, I0 = 2, f0 = 1.0;
    const zelsim::Trace& t = o.result.trace;
    struct Station {
        const char* name;
        double i2, i0;
    };
    for (const Station st : {Station{"bal", 0, 0}, Station{"unb", I2, 0}, Station{"zs", I2, I0}}) {
        const std::string s = st.name;
        const Sig a(t, s + "_tr.a"), b(t, s + "_tr.b"), c(t, s + "_tr.c");
        const Sig g(t, s + "_tr.g"), d(t, s + "_tr.d"), z(t, s + "_tr.z");
        const Sig back[3] = {Sig(t, s + "_tr.a_out"), Sig(t, s + "_tr.b_out"), Sig(t, s + "_tr.c_out")};
        const Sig ip(t, s + "_cc.i_p"), iabs(t, s + "_cc.i_abs"), omega(t, s + "_cc.omega"), th(t, s + "_cc.theta");
        const Sig pf_ip(t, s + "_pf.i_p"), pf_th(t, s + "_pf.theta");
        double err = 0;
        for (std::size_t r = 0; r < t.time.size(); ++r) {
            const double x = w * t.time[r];
            double i[3];
            for (int k = 0; k < 3; ++k)
                i[k] = I1 * std::cos(x + kShift[k] + f1) + st.i2 * std::cos(x - kShift[k] + f2) + st.i0 * std::cos(x + f0);
            const double gr = (2 * i[0] - i[1] - i[2]) / 3, dr = (i[1] - i[2]) / std::sqrt(3.0);
            const std::complex<double> vec = std::polar(I1, x + f1) + std::polar(st.i2, -(x + f2));
            const double proj = I1 * std::cos(f1) + st.i2 * std::cos(2 * x + f2);
            const double checks[][2] = {
                {a.at(r), i[0]}, {b.at(r), i[1]}, {c.at(r), i[2]},
                {g.at(r), gr}, {d.at(r), dr}, {g.at(r), vec.real()}, {d.at(r), vec.imag()},
                {z.at(r), (i[0] + i[1] + i[2]) / 3}, {z.at(r), st.i0 * std::cos(x + f0)},
                {back[0].at(r), i[0]}, {back[1].at(r), i[1]}, {back[2].at(r), i[2]},
                {ip.at(r), proj}, {pf_ip.at(r), proj}, {iabs.at(r), std::abs(vec)},
                {th.at(r), x}, {pf_th.at(r), x}, {omega.at(r) / 100, w / 100},
            };
            for (const auto& [got, want] : checks) err = std::max(err, std::fabs(got - want));
        }
        EXPECT_LT(err, 1e-7) << s;
    }
}

// The fourth station measures a circuit: a source A cos(w t + s_k) behind Rs,
// star point earthed, feeding the branches Z_k = R_k + j w L_k joined in a star
// point earthed through R_g. In the steady state (the branches' time constants
// are at most 1 ms) the phasors are I_k = (V_k - V_s) / (Rs + Z_k) with
// V_s (1 + R_g sum Y_k) = R_g sum Y_k V_k, Y_k = 1 / (Rs + Z_k). On every row
// the blocks' outputs are the transforms of the recorded currents, and the
// zero-sequence component is a third of the earth current.
TEST(DeliverableNetworks, MeasurementBlocksMeasureAnUnbalancedEarthedLoad) {
    ZELEX_RUN(o, "measurement_blocks");
    using C = std::complex<double>;
    const double A = 100, w = 2 * kPi * 50, Rs = 0.5, Rg = 5.0;
    const double R[3] = {10.0, 20.0, 10.0}, L[3] = {0.01, 0.01, 0.005};
    C Y[3], V[3], sum_y = 0, sum_yv = 0;
    for (int k = 0; k < 3; ++k) {
        Y[k] = 1.0 / C(Rs + R[k], w * L[k]);
        V[k] = std::polar(A, kShift[k]);
        sum_y += Y[k];
        sum_yv += Y[k] * V[k];
    }
    const C Vs = Rg * sum_yv / (1.0 + Rg * sum_y);
    const zelsim::Trace& t = o.result.trace;
    const Sig i[3] = {Sig(t, "load_tr.a"), Sig(t, "load_tr.b"), Sig(t, "load_tr.c")};
    const Sig back[3] = {Sig(t, "load_tr.a_out"), Sig(t, "load_tr.b_out"), Sig(t, "load_tr.c_out")};
    const Sig g(t, "load_tr.g"), d(t, "load_tr.d"), z(t, "load_tr.z"), ig(t, "star.i_g");
    const Sig ip(t, "load_cc.i_p"), iabs(t, "load_cc.i_abs"), pf_ip(t, "load_pf.i_p");
    double err_blocks = 0, err_phasor = 0, z_peak = 0;
    for (std::size_t r = 0; r < t.time.size(); ++r) {
        const double x = w * t.time[r], a = i[0].at(r), b = i[1].at(r), c = i[2].at(r);
        const double gr = (2 * a - b - c) / 3, dr = (b - c) / std::sqrt(3.0);
        const double proj = 2.0 / 3 * (std::cos(x) * a + std::cos(x + kShift[1]) * b + std::cos(x + kShift[2]) * c);
        const double checks[][2] = {{g.at(r), gr}, {d.at(r), dr}, {z.at(r), (a + b + c) / 3}, {z.at(r), ig.at(r) / 3},
                                    {back[0].at(r), a}, {back[1].at(r), b}, {back[2].at(r), c},
                                    {ip.at(r), proj}, {pf_ip.at(r), proj}, {iabs.at(r), std::hypot(gr, dr)}};
        for (const auto& [got, want] : checks) err_blocks = std::max(err_blocks, std::fabs(got - want));
        if (t.time[r] >= 0.02) {
            for (int k = 0; k < 3; ++k) {
                const C I = (V[k] - Vs) * Y[k];
                err_phasor = std::max(err_phasor, std::fabs(i[k].at(r) - std::real(I * std::polar(1.0, x))));
            }
            z_peak = std::max(z_peak, std::fabs(z.at(r)));
        }
    }
    EXPECT_LT(err_blocks, 1e-7);
    EXPECT_LT(err_phasor, 1e-7);
    // The zero-sequence part measured is the earth current's third: its peak
    // |V_s| / (3 R_g), sampled every 5e-5 s (within 1 - cos(w 2.5e-5) of it).
    EXPECT_NEAR(z_peak, std::abs(Vs) / (3 * Rg), 1e-4 * z_peak);
}

// The sampled flux step (pos_corr_plugin on a 10 kHz clock) on the machine at
// a fixed speed: in the steady state each phase's estimate turns at the
// amplitude |U - R I| / w of the flux the terminals impose, the forward step
// adding only (w T)^2 / 24; the three estimates sum to zero (a balanced star).
// Both amplitudes are least-squares fits over two electrical periods.
TEST(DeliverableNetworks, SampledFluxStepFollowsTheTerminalFlux) {
    ZELEX_RUN(o, "pmsm_flux_observer");
    const zelsim::Trace& t = o.result.trace;
    const double w = 400.0, R = 0.5, T = 1e-4, t0 = 0.06, t1 = t0 + 2 * (2 * kPi / w);
    // |c + a cos(wt) + b sin(wt)| fitted to (t, v): the amplitude hypot(a, b).
    auto amplitude = [&](const std::vector<std::pair<double, double>>& samples) {
        double m[3][4] = {};
        for (const auto& [time, v] : samples) {
            const double f[3] = {1.0, std::cos(w * time), std::sin(w * time)};
            for (int r = 0; r < 3; ++r) {
                for (int c = 0; c < 3; ++c) m[r][c] += f[r] * f[c];
                m[r][3] += f[r] * v;
            }
        }
        for (int p = 0; p < 3; ++p)  // Gauss-Jordan on the 3x3 normal equations
            for (int r = 0; r < 3; ++r)
                if (r != p)
                    for (int c = 3; c >= p; --c) m[r][c] -= m[r][p] / m[p][p] * m[p][c];
        return std::hypot(m[1][3] / m[1][1], m[2][3] / m[2][2]);
    };
    const char* phase[3] = {"a", "b", "c"};
    double sum_peak = 0;
    for (int k = 0; k < 3; ++k) {
        const Sig psi(t, "obs.psi" + std::to_string(k + 1)), v(t, std::string("src.v_") + phase[k]),
            i(t, std::string("motor.i") + phase[k]);
        std::vector<std::pair<double, double>> flux, drop;
        for (std::size_t r = 0; r < t.time.size(); ++r) {
            if (t.time[r] < t0 || t.time[r] > t1) continue;
            if (r + 1 < t.time.size() && t.time[r + 1] == t.time[r]) continue;  // a tick's row after, not before
            flux.push_back({t.time[r], psi.at(r)});
            drop.push_back({t.time[r], v.at(r) - R * i.at(r)});
        }
        ASSERT_GT(flux.size(), 300u);  // every tick of the window
        const double expected = amplitude(drop) / w * (1 + (w * T) * (w * T) / 24);
        EXPECT_NEAR(amplitude(flux), expected, 2e-4 * expected) << "phase " << phase[k];
    }
    for (std::size_t r = 0; r < t.time.size(); ++r)
        sum_peak = std::max(sum_peak, std::fabs(Sig(t, "obs.psi1").at(r) + Sig(t, "obs.psi2").at(r) + Sig(t, "obs.psi3").at(r)));
    EXPECT_LT(sum_peak, 1e-12);
}
