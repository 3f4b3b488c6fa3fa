// The swing mode of a synchronous machine on an infinite bus: Floquet modes
// of its periodic steady state (its phase currents are periodic) against the
// mode computed independently from the machine's operational inductances,
// and against the ringing of a simulated small torque step.
//
// Machine: the textbook 555 MVA, 24 kV, 60 Hz, one pole pair turbo-generator,
// H = 3.5 s, at P = 0.9, 0.9 power factor lagging, on a 1 pu bus at its
// terminals. The shaft is a hand-written inertia (a basic inertia element can
// take its place once that library is merged).
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <fstream>
#include <numbers>
#include <sstream>

#include "linear.hpp"
#include "network_loader.hpp"
#include "simulate.hpp"
#include "steady.hpp"

using namespace zelsim;
using cplx = std::complex<double>;

namespace {

constexpr double kPi = std::numbers::pi;
// Per-unit data.
constexpr double Ra = 0.003, Ll = 0.15, Lad = 1.66, Laq = 1.61, Lfd = 0.165, Rfd = 0.0006, L1d = 0.1713, R1d = 0.0284,
                 L1q = 0.7252, R1q = 0.00619, L2q = 0.125, R2q = 0.02368, H = 3.5;
constexpr double Ld = Lad + Ll, Lq = Laq + Ll;
// Bases.
constexpr double S = 555e6, f0 = 60, wb = 2 * kPi * f0;  // one pole pair: mechanical = electrical
const double base_v = 24e3 * std::sqrt(2.0 / 3.0), base_i = S * std::sqrt(2.0) / (std::sqrt(3.0) * 24e3);
constexpr double base_torque = S / wb, base_ifd = 1000, base_efd = S / base_ifd;
constexpr double J = 2 * H * S / (wb * wb);  // kg m^2

// J der(w) = tm - tload, with w = x[2], tload = x[3] (the torque it gives the
// shaft node), tm = x[4] (the turbine's torque).
void shaft_residual(const EvalInputs* in, void* out) { *static_cast<double*>(out) = in->x[4] - in->x[3]; }
void shaft_jacobian(const EvalInputs*, void* out) {
    static_cast<double*>(out)[0] = -1;
    static_cast<double*>(out)[1] = 1;
}
void shaft_mass(const EvalInputs*, void* out) { *static_cast<double*>(out) = J; }
Model shaft() {
    Model m;
    m.deliverable = "inertia";
    m.n = 5;
    m.names = {"", "", "w", "tload", "tm"};
    ModelEquation e;
    e.differential = true;
    e.pattern = {3, 4};
    e.derivatives = {2};
    e.residual = shaft_residual;
    e.jacobian = shaft_jacobian;
    e.derivative_values = shaft_mass;
    m.equations.push_back(e);
    return m;
}

// The operating point by phasors: terminal voltage 1, current 1 at 0.9 lagging.
struct Point {
    double delta, id, iq, ed, eq, psid, psiq, ifd, efd, te;
};
Point operating_point() {
    Point p{};
    const double phi = std::acos(0.9), it = 1, et = 1;
    p.delta = std::atan((Lq * it * std::cos(phi) - Ra * it * std::sin(phi)) /
                        (et + Ra * it * std::cos(phi) + Lq * it * std::sin(phi)));
    p.ed = et * std::sin(p.delta);
    p.eq = et * std::cos(p.delta);
    p.id = it * std::sin(p.delta + phi);
    p.iq = it * std::cos(p.delta + phi);
    p.psid = p.eq + Ra * p.iq;
    p.psiq = -(p.ed + Ra * p.id);
    p.ifd = (p.psid + Ld * p.id) / Lad;
    p.efd = Rfd * p.ifd;
    p.te = p.psid * p.iq - p.psiq * p.id;
    return p;
}

// The operational inductances of the d and q equivalent circuits (s in 1/s).
cplx Ld_of(cplx s) { return Ll + 1.0 / (1.0 / Lad + 1.0 / (Lfd + wb * Rfd / s) + 1.0 / (L1d + wb * R1d / s)); }
cplx Lq_of(cplx s) { return Ll + 1.0 / (1.0 / Laq + 1.0 / (L1q + wb * R1q / s) + 1.0 / (L2q + wb * R2q / s)); }

// 2H s^2 / wb + dTe/ddelta (s) with stator transients, constant field voltage
// and the bus at the terminals: e_d = sin(delta), e_q = cos(delta).
cplx characteristic(cplx s, const Point& p) {
    const cplx ld = Ld_of(s), lq = Lq_of(s), dw = s / wb;  // per unit of d delta
    // s/wb dpsid - psiq0 dw - dpsiq - Ra did = cos(delta) ddelta, dpsid = -ld did, dpsiq = -lq diq
    // s/wb dpsiq + psid0 dw + dpsid - Ra diq = -sin(delta) ddelta
    const cplx a11 = -dw * ld - Ra, a12 = lq, b1 = std::cos(p.delta) + p.psiq * dw;
    const cplx a21 = -ld, a22 = -dw * lq - Ra, b2 = -std::sin(p.delta) - p.psid * dw;
    const cplx det = a11 * a22 - a12 * a21;
    const cplx did = (b1 * a22 - a12 * b2) / det, diq = (a11 * b2 - a21 * b1) / det;
    const cplx dte = p.psid * diq + p.iq * (-ld * did) - p.psiq * did - p.id * (-lq * diq);
    return 2 * H * s * s / wb + dte;
}

// The same times the stator's determinant: its roots are every mode of the
// machine on the bus, the stator's (poles of dTe/ddelta) among them.
cplx full_characteristic(cplx s, const Point& p) {
    const cplx ld = Ld_of(s), lq = Lq_of(s), dw = s / wb;
    return characteristic(s, p) * ((-dw * ld - Ra) * (-dw * lq - Ra) + lq * ld);
}

cplx swing_root(const Point& p) {
    cplx s(-1, 2 * kPi * 2), step = 1e-6;
    for (int k = 0; k < 100; ++k) {
        const cplx f = characteristic(s, p), df = (characteristic(s + step, p) - f) / step;
        s -= f / df;
        if (std::abs(f / df) < 1e-12) break;
    }
    return s;
}

// The root of the full characteristic equation that Newton's method reaches from s.
cplx root_near(const Point& p, cplx s) {
    const cplx step = 1e-6;
    for (int k = 0; k < 100; ++k) {
        const cplx f = full_characteristic(s, p), df = (full_characteristic(s + step, p) - f) / step;
        s -= f / df;
        if (std::abs(f / df) < 1e-14 * std::abs(s)) break;
    }
    return s;
}

std::string netlist_text(const Point& p) {
    std::ostringstream n;
    n.precision(17);
    n << "[simulation]\nrelative_tolerance = 1e-8\nabsolute_tolerance = 1e-8\n"
      << "[components.grid]\nplugin = \"controlled_voltage_plugin\"\n"
      << "[components.shaft]\nplugin = \"inertia\"\n"
      << "[components.gen]\nplugin = \"sync_machine_plugin\"\n[components.gen.parameters]\n"
      << "SRated = " << S << "\nVRated = 24e3\nFRated = 60.0\nnPolePairs = 1\nbaseIfd = " << base_ifd << "\n"
      << "Ra = " << Ra << "\nLl = " << Ll << "\nLad = " << Lad << "\nLaq = " << Laq << "\nLfd = " << Lfd
      << "\nRfd = " << Rfd << "\nL1d = " << L1d << "\nR1d = " << R1d << "\nL1q = " << L1q << "\nR1q = " << R1q
      << "\nL2q = " << L2q << "\nR2q = " << R2q << "\nLd = " << Ld << "\nLq = " << Lq << "\nLffd = " << Lad + Lfd
      << "\nLf1d = " << Lad << "\nL11d = " << Lad + L1d << "\nL11q = " << Laq + L1q << "\nL22q = " << Laq + L2q
      << "\nshift_3ph = [0.0, -2.0943951023931953, 2.0943951023931953]\noneOverOmega = " << 1 / wb
      << "\nbase_v = " << base_v << "\nbase_i = " << base_i << "\nbase_torque = " << base_torque
      << "\nbase_wMechanical = " << wb << "\nbase_rotor_circuit_efd = " << base_efd
      << "\nbase_rotor_circuit_ifd = " << base_ifd << "\n";
    for (const char* k : {"a", "b", "c"})
        n << "[[connect]]\nvars = [\"grid.v_" << k << "\", \"gen.v" << k << "\"]\n[[reference]]\nvar = \"grid.n1_" << k
          << "\"\n";
    n << "[[connect]]\nvars = [\"gen.w1\", \"shaft.w\"]\n[[node]]\nflows = [\"gen.torque\", \"-shaft.tload\"]\n"
      << "[[input]]\nvar = \"grid.amp\"\nconstant = " << base_v << "\n[[input]]\nvar = \"grid.freq\"\nconstant = " << f0
      << "\n[[input]]\nvar = \"gen.w2\"\nconstant = 0.0\n[[input]]\nvar = \"gen.v_fdp\"\nconstant = "
      << p.efd * base_efd << "\n[[input]]\nvar = \"gen.v_fdn\"\nconstant = 0.0\n[[input]]\nvar = \"shaft.tm\"\n"
      << "constant = " << p.te * base_torque << "\n";
    // The rotor delta ahead of the bus: theta_grid - angle = pi/2 - delta.
    n << "[initial]\n\"grid.theta\" = " << kPi / 2 - p.delta << "\n\"gen.angle\" = 0.0\n\"shaft.w\" = " << wb
      << "\n\"gen.psid\" = " << p.psid << "\n\"gen.psiq\" = " << p.psiq << "\n\"gen.psifd\" = "
      << (Lad + Lfd) * p.ifd - Lad * p.id << "\n\"gen.psi1d\" = " << Lad * (p.ifd - p.id) << "\n\"gen.psi1q\" = "
      << -Laq * p.iq << "\n\"gen.psi2q\" = " << -Laq * p.iq << "\n[guess]\n\"gen.ifd\" = " << p.ifd * base_ifd
      << "\n\"gen.v_pu\" = 1.0\n\"gen.w_pu\" = 1.0\n";
    return n.str();
}

}  // namespace

TEST(SyncMachineSwing, FloquetModesMatchTheOperationalInductancesAndASimulatedTorqueStep) {
    const Point p = operating_point();
    const cplx reference = swing_root(p);
    ASSERT_LT(std::abs(characteristic(reference, p)), 1e-9);
    const double reference_hz = reference.imag() / (2 * kPi);
    ASSERT_NEAR(reference_hz, 2.0, 0.3) << reference;  // the textbook's order of magnitude

    const std::string path = std::string(ZEL_SCRATCH) + "/sync_machine_swing.toml";
    { std::ofstream(path) << netlist_text(p); }
    auto L = load_network(path, ZEL_BUILD_MANIFEST, {{"inertia", shaft()}});
    Network& net = *L->network;
    std::vector<double> y0;
    std::vector<bool> fixed;
    net.start_values(y0, fixed);
    PeriodicOptions opt;
    opt.period = 1 / f0;
    opt.advances = {{net.unknown_of({"gen", "angle"}), 2 * kPi}};  // one turn per period
    const PeriodicSteadyState pss = periodic_steady_state(net, L->netlist, 0.0, y0, opt);
    std::vector<std::string> names;
    for (int32_t u : pss.states) names.push_back(net.unknown_names()[static_cast<std::size_t>(u)]);
    const std::vector<Mode> modes = floquet_modes(pss.sensitivity, names, opt.period);

    // The swing mode: the one the shaft speed (gen.w1 = shaft.w) takes part in most, above 0.5 Hz.
    const Mode* swing = nullptr;
    double share = 0;
    for (const Mode& m : modes)
        for (const auto& q : m.participants)
            if (q.state == "gen.w1" && m.frequency_hz > 0.5 && m.eigenvalue.imag() > 0 && q.share > share) {
                swing = &m;
                share = q.share;
            }
    std::ostringstream table;
    write_modes(modes, table);
    // Every Floquet exponent but the grid phase's is a root of the
    // characteristic equation, the stator's pair (whose multipliers lie a
    // few thousandths of a radian apart) as well as the slow ones.
    for (const Mode& m : modes) {
        if (std::abs(m.eigenvalue) < 1e-6) continue;
        const cplx root = root_near(p, m.eigenvalue);
        EXPECT_LT(std::abs(m.eigenvalue - root), 1e-9 * std::abs(root)) << m.eigenvalue << " vs the root " << root << "\n"
                                                                        << table.str();
    }
    ASSERT_NE(swing, nullptr) << reference << "\n" << table.str();
    EXPECT_NEAR(swing->eigenvalue.imag(), reference.imag(), 1e-3 * reference.imag()) << reference << "\n" << table.str();
    EXPECT_NEAR(swing->eigenvalue.real(), reference.real(), 1e-2 * std::abs(reference)) << reference << "\n" << table.str();
    EXPECT_NEAR(swing->damping_ratio, -reference.real() / std::abs(reference), 2e-3) << table.str();
    const bool angle_takes_part = std::any_of(swing->participants.begin(), swing->participants.end(),
                                              [](const Participation& q) { return q.state == "gen.angle"; });
    EXPECT_TRUE(angle_takes_part) << table.str();

    // A 1 % torque step at t = 0 from the periodic steady state rings at the swing frequency:
    // the speed crosses its final value every half period.
    for (std::size_t u = 0; u < net.size(); ++u) {
        const std::string& name = net.unknown_names()[u];
        const auto dot = name.find('.');
        L->netlist.start_values.push_back({{name.substr(0, dot), name.substr(dot + 1), 0}, pss.y[u], true});
    }
    for (auto& in : L->netlist.inputs)
        if (in.var.text() == "shaft.tm") in.f.value *= 1.01;  // stepped at t = 0
    Netlist run = L->netlist;
    run.stop_time = 3.0;
    run.output_interval = 2e-4;
    run.record = {{"gen", "w_pu", 0}};
    const SimResult r = simulate(net, run, {});
    ASSERT_TRUE(r.ok) << r.error;
    // The extrema of the speed (crossings of its rate) are spaced by half a
    // period; the slow real modes shift the speed's mean, hardly its rate.
    std::vector<double> crossings;
    const auto& rows = r.trace.rows;
    const auto& time = r.trace.time;
    auto rate = [&](std::size_t k) { return (rows[k + 1][0] - rows[k][0]) / (time[k + 1] - time[k]); };
    for (std::size_t k = 1; k + 1 < rows.size(); ++k) {
        const double a = rate(k - 1), b = rate(k);
        const double t_a = (time[k - 1] + time[k]) / 2, t_b = (time[k] + time[k + 1]) / 2;
        if (time[k] > 0.3 && (a < 0) != (b < 0)) crossings.push_back(t_a + (t_b - t_a) * a / (a - b));
    }
    ASSERT_GE(crossings.size(), 6u);
    const double measured_hz = (crossings.size() - 1) / (2 * (crossings.back() - crossings.front()));
    EXPECT_NEAR(measured_hz, swing->frequency_hz, 2e-3 * swing->frequency_hz);
}

namespace {

// The simulated state at t with every unknown, as the small-signal commands take it.
std::vector<double> state_at(Network& net, const Netlist& nl, double t) {
    StateCapture capture;
    capture.time = t;
    SimOptions o;
    o.capture = &capture;
    const SimResult r = simulate(net, nl, o);
    EXPECT_TRUE(capture.taken) << r.error;
    return capture.y;
}

const Mode& nearest(const std::vector<Mode>& modes, cplx s) {
    const Mode* best = &modes.front();
    for (const Mode& m : modes)
        if (std::abs(m.eigenvalue - s) < std::abs(best->eigenvalue - s)) best = &m;
    return *best;
}

}  // namespace

// The pencil of the linearisation spans entries from 1e-17 to 1e6 (SI
// currents and voltages of a 555 MVA machine beside per-unit fluxes). At the
// phasor operating point every finite mode is a root of the characteristic
// equation from the operational inductances (the stator's pair at -4.7 +-
// j377 1/s and the swing pair among them), to the digits a double holds;
// one and two periods on along the orbit the modes stay within its own
// variation.
TEST(SyncMachineSwing, ModesAlongTheOrbitAreTheRootsOfTheCharacteristicEquation) {
    const Point p = operating_point();
    const std::string path = std::string(ZEL_SCRATCH) + "/sync_machine_swing_at.toml";
    { std::ofstream(path) << netlist_text(p); }
    auto L = load_network(path, ZEL_BUILD_MANIFEST, {{"inertia", shaft()}});
    Network& net = *L->network;
    std::vector<std::vector<Mode>> at;
    for (double t : {0.0, 1 / f0, 2 / f0}) {
        const std::vector<double> y = state_at(net, L->netlist, t);
        at.push_back(modes(linearize(net, L->netlist, t, y)));
    }
    std::ostringstream table;
    write_modes(at[0], table);
    ASSERT_EQ(at[0].size(), 9u) << table.str();
    int stator = 0;
    for (const Mode& m : at[0]) {
        const cplx s = m.eigenvalue;
        if (std::abs(s) < 1e-6) continue;  // the grid's phase
        const cplx root = root_near(p, s);
        EXPECT_LT(std::abs(s - root), 1e-11 * std::abs(s)) << s << " vs the root " << root << "\n" << table.str();
        if (std::abs(s.imag()) > 300) ++stator;
        for (std::size_t k = 1; k < at.size(); ++k) {
            const cplx later = nearest(at[k], s).eigenvalue;
            EXPECT_LT(std::abs(later - s), 1e-9 * std::abs(s)) << k << " periods on: " << later << " vs " << s;
        }
    }
    EXPECT_EQ(stator, 2) << table.str();
}
