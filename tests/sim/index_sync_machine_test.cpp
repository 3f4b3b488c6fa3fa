// The synchronous machine on an infinite bus through a series R-L line
// (index/sync_machine_line.toml): the line's inductor currents and the
// machine's stator flux linkages hold one quantity, the stator current
// (structural index 2). Checked against the round-rotor power-angle relation
// and against the index-1 equivalent (index/sync_machine_equivalent.toml), the
// machine with the line absorbed into its stator, whose orbit, modes and
// transient are the line network's exactly (its header derives why).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <fstream>
#include <map>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "command.hpp"

namespace {

using zeltest::CommandResult;
CommandResult zelhost(const std::string& args) { return zeltest::run_zelhost(args); }

constexpr double kPi = std::numbers::pi;
const std::string kLine = std::string(ZEL_NETLISTS) + "/index/sync_machine_line.toml";
const std::string kEquivalent = std::string(ZEL_NETLISTS) + "/index/sync_machine_equivalent.toml";
// One period of the 50 Hz bus; the rotor (two pole pairs) turns by half a revolution in it.
const std::string kPeriodic = " --periodic --period 0.02 --advance gen.angle=3.141592653589793";

// The line network's data as the plug-ins read them (the netlist's parameters and inputs).
constexpr int kPolePairs = 2;
constexpr double Ra = 0.005, Ld = 2.0, Lad = 1.9, Rfd = 0.013;  // per unit; round rotor, Lq = Ld
constexpr double base_v = 326.59863237109045, base_i = 102.06207261596576, base_torque = 318.3098861837907,
                 base_efd = 10000.0, wb = 1 / 0.0031830988618379067;  // wb = 1 / oneOverOmega
constexpr double R_line = 0.032, L_line = 0.002546479089470325;      // Ohm, H per phase
constexpr double v_field = 130.0, tau_turbine = 159.15494309189535, bus_amp = 326.59863237109045;
constexpr double Zb = base_v / base_i;
constexpr double Xl = wb * L_line / Zb, Rl = R_line / Zb;  // 0.25, 0.01

// At steady state the damper currents vanish, the field current is efd / Rfd and the open-circuit voltage
// E = Lad ifd lies on the q axis; with the bus V at the angle delta behind it and the stator and line in
// series, E e^{j delta} - V = (R + jX) I, R = Ra + Rl, X = Ld + Xl. The turbine's torque is the power at E
// (Te = E iq at synchronous speed, the losses in R included):
//   Pm = (E^2 R + E V (X sin delta - R cos delta)) / (R^2 + X^2),
// of which the stable root lies where the power still rises with delta.
double reference_load_angle() {
    const double E = Lad * (v_field / base_efd) / Rfd, V = bus_amp / base_v, Pm = tau_turbine / base_torque;
    const double R = Ra + Rl, X = Ld + Xl;
    const double a = E * V * X, b = E * V * R, c = Pm * (R * R + X * X) - E * E * R;
    return std::atan2(b, a) + std::asin(c / std::hypot(a, b));
}

// The swing root of 2H s^2 / wb + dTe/ddelta(s) = 0 (constant field voltage, the bus behind the stator and
// the line in series) from the operational inductances of the d and q circuits, the line's Xl and Rl added
// to the stator's leakage and resistance: s/wb dpsi - w J psi - R di = dv_bus of the bus voltage's turn
// by ddelta in the rotor frame, dpsi = -L(s) di, linearised at the steady currents of the reference angle.
std::complex<double> swing_root() {
    using cplx = std::complex<double>;
    constexpr double Ll = 0.1, Lfd = 0.15, L1d = 0.1, R1d = 0.05, L1q = 0.25, R1q = 0.03, L2q = 0.12, R2q = 0.06;
    constexpr double H = 1.0;  // J = 2 H SRated / base_wMechanical^2
    const double R = Ra + Rl, X = Ld + Xl, L_leak = Ll + Xl, E = Lad * (v_field / base_efd) / Rfd;
    const double delta = reference_load_angle(), vd = std::sin(delta), vq = std::cos(delta);
    // vd = X iq - R id, vq = E - X id - R iq at synchronous speed.
    const double det = R * R + X * X, id = (X * (E - vq) - R * vd) / det, iq = (X * vd + R * (E - vq)) / det;
    const double psid = E - X * id, psiq = -X * iq;
    auto characteristic = [&](cplx s) {
        const cplx ld = L_leak + 1.0 / (1.0 / Lad + 1.0 / (Lfd + wb * Rfd / s) + 1.0 / (L1d + wb * R1d / s));
        const cplx lq = L_leak + 1.0 / (1.0 / Lad + 1.0 / (L1q + wb * R1q / s) + 1.0 / (L2q + wb * R2q / s));
        const cplx dw = s / wb;  // per unit of ddelta
        const cplx a11 = -dw * ld - R, a12 = lq, b1 = vq + psiq * dw;
        const cplx a21 = -ld, a22 = -dw * lq - R, b2 = -vd - psid * dw;
        const cplx d = a11 * a22 - a12 * a21;
        const cplx did = (b1 * a22 - a12 * b2) / d, diq = (a11 * b2 - a21 * b1) / d;
        return 2 * H * s * s / wb + psid * diq - iq * ld * did - psiq * did + id * lq * diq;
    };
    cplx s(-4, 2 * kPi * 3);
    for (int k = 0; k < 50; ++k) {
        const cplx f = characteristic(s), step = (characteristic(s + 1e-6) - f) / 1e-6;
        s -= f / step;
    }
    return s;
}

// The `name = value` lines of `zelhost steady`.
using Values = std::map<std::string, double>;
Values values(const std::string& output) {
    Values v;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) {
        char name[128];
        double x = 0;
        if (std::sscanf(line.c_str(), "  %127s = %lf", name, &x) == 2) v[name] = x;
    }
    return v;
}

// The bus voltage in the rotor frame is V e^{j(theta_grid - p angle)} with the d axis real (the cosine
// projection); E lies on the q axis at pi/2, so the rotor leads the bus by pi/2 - theta_grid + p angle.
double load_angle(const Values& v) {
    const double d = kPi / 2 - v.at("grid.theta") + kPolePairs * v.at("gen.angle");
    return std::remainder(d, 2 * kPi);
}

// The generator-counted d/q currents, per unit, of the phase currents into the machine.
std::complex<double> stator_current(const Values& v) {
    double id = 0, iq = 0;
    const char* phases[] = {"gen.ia", "gen.ib", "gen.ic"};
    const double shift[] = {0, -2 * kPi / 3, 2 * kPi / 3};  // shift_3ph
    for (int k = 0; k < 3; ++k) {
        const double th = kPolePairs * v.at("gen.angle") + shift[k];
        id -= 2.0 / 3 * std::cos(th) * v.at(phases[k]) / base_i;
        iq += 2.0 / 3 * std::sin(th) * v.at(phases[k]) / base_i;
    }
    return {id, iq};
}

struct Mode {
    std::complex<double> eigenvalue;
    double frequency_hz = 0, damping_ratio = 0;
    std::string participants;
};
std::vector<Mode> modes_of(const std::string& table) {
    std::vector<Mode> modes;
    std::istringstream in(table);
    std::string line;
    while (std::getline(in, line)) {
        Mode m;
        int index = 0, used = 0;
        double re = 0, im = 0;
        char sign = 0, time_constant[32];
        if (std::sscanf(line.c_str(), "%d %lf %c j%lf %lf %lf %31s %n", &index, &re, &sign, &im, &m.frequency_hz,
                        &m.damping_ratio, time_constant, &used) < 7)
            continue;
        m.eigenvalue = {re, sign == '-' ? -im : im};
        m.participants = line.substr(static_cast<std::size_t>(used));
        modes.push_back(m);
    }
    return modes;
}

// The electromechanical pair: the rotor angle takes part, a few hertz.
const Mode* swing_mode(const std::vector<Mode>& modes) {
    for (const Mode& m : modes)
        if (m.eigenvalue.imag() > 0 && m.frequency_hz > 0.5 && m.frequency_hz < 10 &&
            m.participants.find("gen.angle") != std::string::npos)
            return &m;
    return nullptr;
}

// The columns of a zelhost CSV trace by name.
std::map<std::string, std::vector<double>> columns(const std::string& csv) {
    std::map<std::string, std::vector<double>> out;
    std::istringstream in(csv);
    std::string line, cell;
    std::vector<std::string> names;
    std::getline(in, line);
    for (std::istringstream h(line); std::getline(h, cell, ',');) names.push_back(cell);
    while (std::getline(in, line)) {
        std::istringstream row(line);
        for (std::size_t k = 0; k < names.size() && std::getline(row, cell, ','); ++k)
            out[names[k]].push_back(std::stod(cell));
    }
    return out;
}

}  // namespace

// The reference: 35.794 degrees (without the resistances E V sin(delta) / X would give 36.31). The shooting stops at a
// periodicity defect of some 1e-9 per unit, which the slowest mode (multiplier 0.94) amplifies to ~1e-7 in
// the orbit's start: 1e-6 holds either network to it. The line network's orbit is the equivalent's: the same
// rotor, phase currents and torque, and stator fluxes larger by the line's Xl i_dq.
TEST(IndexSyncMachine, SteadyLoadAngleFollowsThePowerAngleRelationWithTheLineReactanceAdded) {
    const double reference = reference_load_angle();
    ASSERT_NEAR(reference, 0.6247, 1e-4);  // on the stable branch, below pi/2
    std::map<std::string, Values> at;
    for (const std::string& netlist : {kEquivalent, kLine}) {
        const CommandResult r = zelhost("steady " + netlist + kPeriodic);
        ASSERT_EQ(r.exit, 0) << netlist << "\n" << r.output;
        ASSERT_NE(r.output.find("the periodic steady state of period 0.02"), std::string::npos) << r.output;
        at[netlist] = values(r.output);
        EXPECT_NEAR(load_angle(at[netlist]), reference, 1e-6) << netlist << "\n" << r.output;
    }
    const Values& eq = at[kEquivalent];
    const Values& line = at[kLine];
    const std::pair<const char*, double> same[] = {
        {"gen.angle", 1},       {"gen.ia", base_i},   {"gen.ib", base_i},   {"gen.ic", base_i},
        {"gen.torque", base_torque}, {"gen.ifd", 5.0}, {"gen.psifd", 1},    {"gen.psi1d", 1},
        {"gen.psi1q", 1},       {"gen.psi2q", 1},     {"gen.w_pu", 1}};
    for (const auto& [name, base] : same) EXPECT_NEAR(line.at(name), eq.at(name), 1e-6 * base) << name;
    for (const char* k : {"a", "b", "c"})
        EXPECT_NEAR(line.at(std::string("line.i_") + k), line.at(std::string("gen.i") + k), 1e-6 * base_i) << k;
    const std::complex<double> i = stator_current(eq);
    EXPECT_NEAR(line.at("gen.psid"), eq.at("gen.psid") + Xl * i.real(), 1e-6);
    EXPECT_NEAR(line.at("gen.psiq"), eq.at("gen.psiq") + Xl * i.imag(), 1e-6);
}

// The equivalent's swing mode is the root of the characteristic equation (-4.2531757 + j17.996653 1/s,
// 2.864 Hz, damping 0.2300), and as the equivalent is exact every mode of it is one of the line network:
// the Floquet modes of the orbit, and the finite modes of the linearisation at a simulated state (the
// states of the two map linearly onto each other, psi_dq by Xl i_dq with i_dq linear in the fluxes, so
// their pencils are similar). The period is integrated at a hundredth of the netlists' 1e-8 and the tables
// print eight digits: 1e-6 of |lambda| is well above both and far below what a line misrepresented in the
// rotor frame would shift (its speed voltage w Xl i alone moves the swing by percents). The simulated
// states at 1 s differ by some 1e-6 per unit between the two runs, the modes there by as little: 1e-4.
namespace {

// The modes of both networks at one kind of point (a zelhost option), to `tolerance` of |lambda|.
void expect_modes_of_the_equivalent(const std::string& point, double tolerance) {
    SCOPED_TRACE("modes" + point);
    const CommandResult eq = zelhost("modes " + kEquivalent + point);
    ASSERT_EQ(eq.exit, 0) << eq.output;
    const std::vector<Mode> eq_modes = modes_of(eq.output);
    const Mode* eq_swing = swing_mode(eq_modes);
    ASSERT_NE(eq_swing, nullptr) << eq.output;
    const std::complex<double> s = eq_swing->eigenvalue;
    if (point == kPeriodic) {
        const std::complex<double> root = swing_root();
        EXPECT_NEAR(s.real(), root.real(), 1e-6 * std::abs(root)) << root << "\n" << eq.output;
        EXPECT_NEAR(s.imag(), root.imag(), 1e-6 * std::abs(root)) << root << "\n" << eq.output;
    }

    const CommandResult line = zelhost("modes " + kLine + point);
    ASSERT_EQ(line.exit, 0) << line.output;
    const std::vector<Mode> line_modes = modes_of(line.output);
    const Mode* line_swing = swing_mode(line_modes);
    ASSERT_NE(line_swing, nullptr) << eq.output << line.output;
    EXPECT_NEAR(line_swing->eigenvalue.real(), s.real(), tolerance * std::abs(s)) << eq.output << line.output;
    EXPECT_NEAR(line_swing->eigenvalue.imag(), s.imag(), tolerance * std::abs(s)) << eq.output << line.output;
    EXPECT_NEAR(line_swing->damping_ratio, eq_swing->damping_ratio, 2 * tolerance) << eq.output << line.output;
    EXPECT_EQ(line_modes.size(), eq_modes.size()) << eq.output << line.output;
    for (const Mode& m : eq_modes) {
        double nearest = INFINITY;
        for (const Mode& n : line_modes) nearest = std::min(nearest, std::abs(n.eigenvalue - m.eigenvalue));
        EXPECT_LT(nearest, tolerance * std::max(1.0, std::abs(m.eigenvalue))) << m.eigenvalue << "\n" << line.output;
    }
}

}  // namespace

TEST(IndexSyncMachine, SwingModeOfTheLineNetworkIsTheEquivalents) {
    expect_modes_of_the_equivalent(kPeriodic, 1e-6);
    expect_modes_of_the_equivalent(" --at 1.0", 1e-4);
}

// The check names the index, the differentiated equations and the dummy derivatives; a run switched on from
// open circuit (a transient of stator and swing currents of ~1 pu) follows the equivalent's. Between runs of
// the equivalent at 1e-8 and 1e-10 the currents differ by 2e-6 pu, the torque by 3e-6 pu, the rotor angle by
// 3e-8 rad; the bounds below leave a few hundred times that.
TEST(IndexSyncMachine, LineNetworkIsNamedAsIndexTwoAndRunsAsTheEquivalent) {
    const CommandResult check = zelhost("simulate --check " + kLine);
    ASSERT_EQ(check.exit, 0) << check.output;
    for (const char* key : {"index 2: ", " differentiated once", "; states ", " are dummy derivatives"})
        EXPECT_NE(check.output.find(key), std::string::npos) << key << "\n" << check.output;
    EXPECT_NE(check.output.find("sync_machine_line.toml:"), std::string::npos) << check.output;  // a node balance
    EXPECT_NE(check.output.find("line.i_"), std::string::npos) << check.output;

    zeltest::Folder dir;
    std::map<std::string, std::map<std::string, std::vector<double>>> trace;
    for (const std::string& netlist : {kEquivalent, kLine}) {
        const std::string csv = (dir / "trace.csv").string();
        const CommandResult r = zelhost("simulate " + netlist + " --csv " + csv);
        ASSERT_EQ(r.exit, 0) << r.output;
        trace[netlist] = columns(zeltest::slurp(csv));
        if (netlist == kLine) {
            EXPECT_NE(r.output.find("constraints: largest violation "), std::string::npos) << r.output;
        }
    }
    auto& eq = trace[kEquivalent];
    auto& line = trace[kLine];
    ASSERT_EQ(line["time"].size(), eq["time"].size());
    ASSERT_EQ(eq["time"].size(), 1001u);
    for (std::size_t k = 0; k < eq["time"].size(); ++k) {
        ASSERT_NEAR(line["gen.ia"][k], eq["gen.ia"][k], 1e-3 * base_i) << "t = " << eq["time"][k];
        ASSERT_NEAR(line["line.i_a"][k], line["gen.ia"][k], 1e-6 * base_i) << "t = " << eq["time"][k];
        ASSERT_NEAR(line["gen.torque"][k], eq["gen.torque"][k], 1e-3 * base_torque) << "t = " << eq["time"][k];
        ASSERT_NEAR(line["gen.angle"][k], eq["gen.angle"][k], 1e-6) << "t = " << eq["time"][k];
    }
}
