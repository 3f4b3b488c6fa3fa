// Every example network against physics computed here, independently of the
// plug-ins' formulas.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>

#include "example_support.hpp"
#include "netlist_variant.hpp"
#include "trace_compare.hpp"

using namespace zelsim;

namespace {

using Signal = zelex::Sig;
#define RUN_EXAMPLE(o, example) ZELEX_RUN(o, example)

// The example with error_control set, its tolerances optionally tightened, run from a file of its own.
Outcome run_variant(const std::string& example, const char* error_control, bool tight) {
    auto v = zeltest::NetlistVariant::from_file(std::string(ZEL_EXAMPLES_DIR) + "/" + example + "/network.toml");
    v.set("simulation.error_control", error_control);
    if (tight) v.set("simulation.relative_tolerance", 1e-12).set("simulation.absolute_tolerance", 1e-13);
    return zelex::run_netlist(v.write(testing::TempDir() + "/" + example + (tight ? "_tight" : "") + ".toml"));
}

}  // namespace

// Error control on the states and the recorded variables against error
// control on every unknown (the default): both measured against the same
// example at tolerances 1e4 times tighter, on every recorded variable, it is at
// most a few times less accurate, and its events fall at the same times.
TEST(Examples, StateErrorControlIsAsAccurateAsFullErrorControl) {
    for (const char* example : {"pmsm_fixed_speed", "pmsm_spin_up", "pmsm_pump_drive", "cable_two_sources",
                                "pmsm_through_cable", "friction_band", "sync_machine_grid"}) {
        SCOPED_TRACE(example);
        const auto net = zeltest::NetlistVariant::from_file(std::string(ZEL_EXAMPLES_DIR) + "/" + example + "/network.toml");
        const double rtol = net.get<double>("simulation.relative_tolerance").value_or(0.0);
        const double atol = net.get<double>("simulation.absolute_tolerance").value_or(0.0);
        const Outcome ref = run_variant(example, "all", true);
        if (zelex::unbuilt_deliverable(ref)) continue;
        const Outcome all = run_variant(example, "all", false);
        const Outcome states = run_variant(example, "states", false);
        ASSERT_EQ(ref.exit, kSimOk) << ref.message;
        ASSERT_EQ(all.exit, kSimOk) << all.message;
        ASSERT_EQ(states.exit, kSimOk) << states.message;
        const double e_all = zeltest::deviation(ref.result.trace, all.result.trace, rtol, atol);
        const double e_states = zeltest::deviation(ref.result.trace, states.result.trace, rtol, atol);
        EXPECT_LE(e_states, 4 * std::max(e_all, 1.0)) << "full error control: " << e_all;
        EXPECT_EQ(states.result.trace.event_times.size(), all.result.trace.event_times.size());
        for (std::size_t k = 0; k < std::min(states.result.trace.event_times.size(), all.result.trace.event_times.size()); ++k)
            EXPECT_NEAR(states.result.trace.event_times[k], all.result.trace.event_times[k], 1e-7);
    }
}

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

// The machine with the basic library's inertia and the pump on its shaft:
// J (w(T) - w(0)) is the time integral of the machine's torque less the
// pump's; in step it turns at 2 pi f / p, where the pump takes alpha w^2.
TEST(Examples, PmsmPumpDriveMomentumEqualsTheNetTorqueIntegral) {
    RUN_EXAMPLE(o, "pmsm_pump_drive");
    const Trace& t = o.result.trace;
    const Signal w(t, "shaft.w"), tau(t, "motor.tau"), load(t, "pump.tau_opp");
    const double J = 1e-3, p = 4, f = 20, alpha = 1e-4;
    double impulse = 0;
    for (std::size_t r = 1; r < t.time.size(); ++r)
        impulse += 0.5 * (tau.at(r) - load.at(r) + tau.at(r - 1) - load.at(r - 1)) * (t.time[r] - t.time[r - 1]);
    const double momentum = J * (w.last() - w.at(0));
    EXPECT_NEAR(momentum, impulse, 1e-4 * std::fabs(momentum));
    const double w_sync = 2 * M_PI * f / p;
    EXPECT_NEAR(w.last(), w_sync, 1e-3);
    EXPECT_NEAR(load.last(), alpha * w_sync * w_sync, 1e-6);
    EXPECT_NEAR(tau.last(), alpha * w_sync * w_sync, 1e-4);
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

// The machine fed through the cable, joined by the node balances
// -line.i_a + motor.ia = 0: the cable carries the machine's current, the
// terminals sit one resistive drop below the source, and in the steady state
// the power the source puts into the cable, sum of v_k i_k, is the shaft power
// tau (w1 - w2) plus the copper losses 1.5 Rs (id^2 + iq^2) of the machine and
// R sum of i_k^2 of the cable. The powers carry the counting of the ports:
// phase currents into the machine, the cable's current into it at its first
// end, the torque out of the machine into the rotor node.
TEST(Examples, PmsmThroughCableBalancesCurrentsAndPower) {
    RUN_EXAMPLE(o, "pmsm_through_cable");
    const Trace& t = o.result.trace;
    const double R = 2.0 * 0.05, Rs = 0.5, w = 100.0;
    const char* phases[] = {"a", "b", "c"};
    for (std::size_t r = t.time.size() / 2; r < t.time.size(); ++r) {
        double source_power = 0, cable_loss = 0;
        for (const char* k : phases) {
            const double i_line = Signal(t, std::string("line.i_") + k).at(r);
            EXPECT_NEAR(Signal(t, std::string("motor.i") + k).at(r), i_line, 1e-9) << k << " at t = " << t.time[r];
            source_power += Signal(t, std::string("src.v_") + k).at(r) * i_line;
            cable_loss += R * i_line * i_line;
        }
        EXPECT_NEAR(Signal(t, "motor.va").at(r), Signal(t, "src.v_a").at(r) - R * Signal(t, "line.i_a").at(r), 1e-7);
        const double id = Signal(t, "motor.id").at(r), iq = Signal(t, "motor.iq").at(r);
        const double shaft = Signal(t, "motor.tau").at(r) * w;
        EXPECT_GT(shaft, 0.0) << "the machine motors";
        EXPECT_NEAR(source_power, shaft + 1.5 * Rs * (id * id + iq * iq) + cable_loss, 1e-4 * source_power)
            << "t = " << t.time[r];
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

// The synchronous machine driven at synchronous speed on a stiff grid with a
// constant field voltage, switched on open-circuit with its rotor ahead of the
// grid. In the steady state of the per-unit d/q equations (generator
// convention: stator currents out of the machine) every flux derivative is
// zero, so
//   damper currents   i1d = i1q = i2q = 0,
//   field current     ifd = efd / Rfd,
//   stator            0 = vd + w psiq + Ra id,  0 = vq - w psid + Ra iq,
//   fluxes            psid = Lad ifd - Ld id,   psiq = -Lq iq,
// which is linear in id, iq:
//   [Ra, -w Lq; w Ld, Ra] (id, iq) = (-vd, w Lad ifd - vq),
// and the torque is psid iq - psiq id. The grid voltage in the rotor frame is
// vd = v cos(d), vq = v sin(d) with d = theta_grid - p angle, constant at
// synchronous speed.
TEST(Examples, SyncMachineOnAStiffGridReachesItsPerUnitSteadyState) {
    RUN_EXAMPLE(o, "sync_machine_grid");
    // Machine data and bases as in the netlist.
    const double S = 50e3, p = 2, Ra = 0.02, Lad = 1.9, Laq = 0.9, Ll = 0.1, Lfd = 0.15, Rfd = 0.013;
    const double Ld = Lad + Ll, Lq = Laq + Ll, Lffd = Lad + Lfd, Lf1d = Lad;
    const double base_v = 400 * std::sqrt(2.0 / 3.0), base_i = S * std::sqrt(2.0) / (std::sqrt(3.0) * 400);
    const double base_w = 2 * M_PI * 50 / p, base_torque = S / base_w, base_efd = 1e4, base_ifd = 5;
    // Operating point: the grid at 326.6 V peak, the shaft at 157.08 rad/s,
    // 130 V on the field, grid angle pi/3 with the rotor at 0.
    const double w_mech = 157.07963267948966;
    const double v = 326.59863237109045 / base_v, w = w_mech / base_w, d = M_PI / 3;
    const double vd = v * std::cos(d), vq = v * std::sin(d);
    const double ifd = 130.0 / base_efd / Rfd;
    const double det = Ra * Ra + w * w * Ld * Lq;
    const double id = (-vd * Ra + w * Lq * (w * Lad * ifd - vq)) / det;
    const double iq = (Ra * (w * Lad * ifd - vq) + w * Ld * vd) / det;
    const double psid = Lad * ifd - Ld * id, psiq = -Lq * iq;
    const double torque = psid * iq - psiq * id;
    ASSERT_GT(torque, 0.5) << "the operating point is a loaded generator";

    const Trace& t = o.result.trace;
    // It starts unloaded, far from the steady state.
    EXPECT_NEAR(Signal(t, "gen.torque").at(0), 0.0, 1e-9);
    EXPECT_NEAR(Signal(t, "gen.psifd").at(0), Lffd * ifd, 1e-12);

    // At the end the transients (the slowest, the field's, with about 60 ms)
    // have died away to far below the tolerance (1e-5 pu).
    struct Expected {
        const char* name;
        double value, base;
    };
    const Expected expected[] = {
        {"gen.psid", psid, 1},
        {"gen.psiq", psiq, 1},
        {"gen.psifd", Lffd * ifd - Lad * id, 1},
        {"gen.psi1d", Lf1d * ifd - Lad * id, 1},
        {"gen.psi1q", -Laq * iq, 1},
        {"gen.psi2q", -Laq * iq, 1},
        {"gen.ifd", ifd * base_ifd, base_ifd},
        {"gen.i1d", 0.0, 1},
        {"gen.i1q", 0.0, 1},
        {"gen.i2q", 0.0, 1},
        {"gen.torque", torque * base_torque, base_torque},
        {"gen.v_pu", std::hypot(vd, vq), 1},
        {"gen.w_pu", w, 1},
    };
    for (const auto& e : expected) EXPECT_NEAR(Signal(t, e.name).last(), e.value, 1e-5 * e.base) << e.name;

    // Over the last cycle the phase currents (counted into the machine) are
    // the balanced sinusoids of the steady d/q currents,
    //   i_k = base_i (iq sin(th + shift_k) - id cos(th + shift_k)),
    // with the rotor's electrical angle th = p w_mech t, and the power
    // delivered to the grid, -(va ia + vb ib + vc ic), is SRated (vd id + vq iq).
    const Signal i[3] = {Signal(t, "gen.ia"), Signal(t, "gen.ib"), Signal(t, "gen.ic")};
    const Signal u[3] = {Signal(t, "gen.va"), Signal(t, "gen.vb"), Signal(t, "gen.vc")};
    const double shifts[3] = {0.0, -2 * M_PI / 3, 2 * M_PI / 3};
    const double power = S * (vd * id + vq * iq);
    for (std::size_t r = 0; r < t.time.size(); ++r) {
        if (t.time[r] < t.time.back() - 0.02) continue;
        double delivered = 0;
        for (int k = 0; k < 3; ++k) {
            const double th = p * w_mech * t.time[r] + shifts[k];
            EXPECT_NEAR(i[k].at(r), base_i * (iq * std::sin(th) - id * std::cos(th)), 1e-5 * base_i)
                << "phase " << k << " at t = " << t.time[r];
            delivered -= u[k].at(r) * i[k].at(r);
        }
        EXPECT_NEAR(delivered, power, 1e-5 * S) << "at t = " << t.time[r];
    }
}
