// Electrical networks of structural index 2 through `zelhost simulate`, each
// against its closed-form solution computed here from phasors and the
// circuit's time constant: a floating star of R-L branches (balanced, unbalanced
// with the star point's voltage shift, a dip while the currents flow, netlist
// equations in place of a branch or the star's balance), a current source and
// an [[input]] driving inductor currents, and an ideal source onto an R-C bank
// (an R-L-C branch with L = 0, whose current is algebraic). The earthed twins of
// the stars are index 1 and share the references. Every network runs at two
// tolerances, with alias elimination and without: the error must stay within
// 10 tolerance units and shrink as the tolerance tightens.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <functional>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "command.hpp"
#include "netlist_variant.hpp"

namespace {

using cplx = std::complex<double>;
constexpr double kPi = 3.14159265358979323846;
constexpr double kW = 2 * kPi * 50.0;  // every source here runs at 50 Hz
const cplx kJ(0.0, 1.0);

// The value at t of the waveform of a phasor.
double wave(cplx phasor, double t) { return std::real(phasor * std::exp(kJ * (kW * t))); }

// ---- references --------------------------------------------------------------

// Three phase branches of impedances z (source resistance included) from
// sources of phasors e to a star point, floating or earthed. The phasor
// solution: the star point's voltage is the admittance-weighted mean of the
// source voltages, v_n = sum(e_k / z_k) / sum(1 / z_k) (0 when earthed), and
// i_k = (e_k - v_n) / z_k.
struct Star {
    std::array<cplx, 3> z;
    bool floating;
    std::array<cplx, 3> currents(const std::array<cplx, 3>& e, cplx* vn) const {
        cplx num = 0, den = 0;
        for (int k = 0; k < 3; ++k) num += e[k] / z[k], den += 1.0 / z[k];
        *vn = floating ? num / den : cplx(0);
        std::array<cplx, 3> i;
        for (int k = 0; k < 3; ++k) i[k] = (e[k] - *vn) / z[k];
        return i;
    }
};

// The star switched on at t = 0 from zero currents, the sources' phasors
// stepping from e0 to e1 at t_dip. Where every branch has one time constant
// tau = L / R (z_k = c_k (R + j w L)), each phase obeys L_k i_k' + R_k i_k =
// e_k - v_n with v_n the weighted mean at every instant (the star's balance
// summed over the phases gives sum(i_k / c_k)' = -sum(i_k / c_k) / tau: it
// stays 0), so i_k is its phasor response plus exp(-(t - t0) / tau) times
// whatever the continuous current at t0 (0 at the switch-on, the old
// waveform's value at the dip) differs from the new response. Without a
// common time constant only the steady phasor response is given.
struct StarRun {
    Star star;
    std::array<cplx, 3> e0, e1;
    double t_dip;
    bool transient;  // false: the steady response only

    // i_a, i_b, i_c, v_n.
    std::array<double, 4> at(double t, int side) const {
        const double tau = std::imag(star.z[0]) / (kW * std::real(star.z[0]));
        const bool after = side > 0 || (side == 0 && t >= t_dip);
        cplx vn0, vn1;
        const auto i0 = star.currents(e0, &vn0), i1 = star.currents(e1, &vn1);
        std::array<double, 4> out{};
        for (int k = 0; k < 3; ++k) {
            if (!transient) {
                out[k] = wave(after ? i1[k] : i0[k], t);
                continue;
            }
            const double before = wave(i0[k], std::min(t, t_dip)) - std::real(i0[k]) * std::exp(-std::min(t, t_dip) / tau);
            out[k] = after ? wave(i1[k], t) + (before - wave(i1[k], t_dip)) * std::exp(-(t - t_dip) / tau) : before;
        }
        out[3] = wave(after ? vn1 : vn0, t);
        return out;
    }
};

std::array<cplx, 3> balanced(double amp) {
    return {std::polar(amp, 0.0), std::polar(amp, -2 * kPi / 3), std::polar(amp, 2 * kPi / 3)};
}

// star_balanced.toml and its variants: 0.5 Ohm behind the source, 1.5 Ohm and 20 mH a branch, 100 V dipping to 60 V at 35 ms.
StarRun balanced_star(bool floating) {
    const cplx z(2.0, kW * 0.02);
    return {{{z, z, z}, floating}, balanced(100.0), balanced(60.0), 0.035, true};
}
// star_unbalanced.toml: z_k = c_k (2 + j w 0.02), c = 1, 2, 0.5; phase a dips from 100 V to 50 V.
StarRun unbalanced_star(bool floating) {
    const cplx z(2.0, kW * 0.02);
    const std::array<cplx, 3> e0{std::polar(100.0, 0.0), std::polar(80.0, -2 * kPi / 3 + 0.1), std::polar(120.0, 2 * kPi / 3 - 0.2)};
    std::array<cplx, 3> e1 = e0;
    e1[0] = std::polar(50.0, 0.0);
    return {{{z, 2.0 * z, 0.5 * z}, floating}, e0, e1, 0.035, true};
}
// star_unequal.toml: the same sources, branches of 1.5, 1 and 3 Ohm and 5, 2 and 10 mH behind 0.5 Ohm.
StarRun unequal_star() {
    StarRun r = unbalanced_star(true);
    r.star.z = {cplx(2.0, kW * 0.005), cplx(1.5, kW * 0.002), cplx(3.5, kW * 0.01)};
    r.e1 = r.e0;
    r.t_dip = 1.0;  // beyond the run
    r.transient = false;
    return r;
}

// rc_bank.toml: an ideal balanced 100 V source onto R = 2 Ohm and C = 1 mF a
// phase from zero charge. R C vc' + vc = e: vc = Re(Vc e^jwt) - Re(Vc) e^(-t/RC)
// with Vc = E / (1 + j w R C), and i = C vc' = Re(j w C Vc e^jwt) + Re(Vc) / R
// e^(-t/RC), which starts at e(0) / R: the whole source voltage across R.
// i_a, i_b, i_c, vc_a, v_n (0: balanced).
std::vector<double> rc_bank(double t, int) {
    const double r = 2.0, c = 1e-3;
    const auto e = balanced(100.0);
    std::vector<double> out(5, 0.0);
    for (int k = 0; k < 3; ++k) {
        const cplx vc = e[k] / (1.0 + kJ * (kW * r * c));
        out[k] = wave(kJ * kW * c * vc, t) + std::real(vc) / r * std::exp(-t / (r * c));
        if (k == 0) out[3] = wave(vc, t) - std::real(vc) * std::exp(-t / (r * c));
    }
    return out;
}

// current_source_inductor.toml: i_k = a(t) cos(w t + shift_k), a ramping from
// 0 to 10 A over 20 ms, into R = 1.5 Ohm and L = 20 mH: the source's voltage is
// R i + L (a' cos - a w sin), a' = 500 A/s on the ramp and 0 after. The one
// row at the ramp's end is written before the restart there: the left limit.
// v_a, v_b, v_c, i_a.
std::vector<double> current_source_inductor(double t, int side) {
    const double r = 1.5, l = 0.02, t_end = 0.02;
    const bool ramping = side > 0 ? t < t_end : t <= t_end;
    const double a = ramping ? 500.0 * t : 10.0, rate = ramping ? 500.0 : 0.0;
    const std::array<double, 3> shift{0.0, -2 * kPi / 3, 2 * kPi / 3};
    std::vector<double> out(4, 0.0);
    for (int k = 0; k < 3; ++k) {
        const double ph = kW * t + shift[k];
        out[k] = r * a * std::cos(ph) + l * (rate * std::cos(ph) - a * kW * std::sin(ph));
    }
    out[3] = a * std::cos(kW * t);
    return out;
}

// input_current_inductor.toml: i = 2 + 10 sin(w t + 0.3) A through 1.5 Ohm and
// 20 mH: v = R i + L 10 w cos(w t + 0.3). v, i.
std::vector<double> input_current_inductor(double t, int) {
    const double i = 2.0 + 10.0 * std::sin(kW * t + 0.3);
    return {1.5 * i + 0.02 * 10.0 * kW * std::cos(kW * t + 0.3), i};
}

std::function<std::vector<double>(double, int)> star(StarRun run) {
    return [run](double t, int side) {
        const auto v = run.at(t, side);
        return std::vector<double>(v.begin(), v.end());
    };
}

// ---- runs ----------------------------------------------------------------------

struct Column {
    const char* name;
    double floor;  // the least magnitude its tolerance scales with (a voltage that stays near 0)
};

struct Case {
    const char* label;
    const char* netlist;
    bool index2;  // the reduction's summary lines are expected
    std::vector<Column> columns;
    std::function<std::vector<double>(double, int)> reference;
    double compare_from = 0.0;  // rows before this time are left out (a switch-on not modelled)
};

struct Trace {
    std::vector<std::string> names;
    std::vector<double> time;
    std::vector<std::vector<double>> rows;
};

Trace read_csv(const std::string& text) {
    Trace tr;
    std::istringstream in(text);
    std::string line;
    bool header = true;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> fields;
        std::stringstream ls(line);
        for (std::string f; std::getline(ls, f, ',');) fields.push_back(f);
        if (header) {
            tr.names.assign(fields.begin() + 1, fields.end());
            header = false;
            continue;
        }
        tr.time.push_back(std::stod(fields.at(0)));
        std::vector<double> row;
        for (std::size_t k = 1; k < fields.size(); ++k) row.push_back(std::stod(fields[k]));
        tr.rows.push_back(std::move(row));
    }
    return tr;
}

struct Outcome {
    int exit = -1;
    std::string output;
    long steps = -1;
    double error = INFINITY;  // the largest, in tolerance units
    std::string violation = "-";  // the constraints' largest violation the summary gives, in its tolerance units
};

// The largest difference from the reference over the case's columns, in units
// of rtol * (the column's largest reference magnitude, at least its floor) + atol.
// Two rows at one time are an event's left and right limits.
double error_in_units(const Case& c, const Trace& tr, double rtol, double atol) {
    std::vector<std::size_t> at;
    for (const Column& col : c.columns) {
        const auto it = std::find(tr.names.begin(), tr.names.end(), col.name);
        if (it == tr.names.end()) {
            ADD_FAILURE() << c.netlist << ": no column " << col.name;
            return INFINITY;
        }
        at.push_back(static_cast<std::size_t>(it - tr.names.begin()));
    }
    std::vector<std::vector<double>> ref;
    std::vector<double> scale;
    for (const Column& col : c.columns) scale.push_back(col.floor);
    for (std::size_t r = 0; r < tr.time.size(); ++r) {
        const double t = tr.time[r];
        const int side = (r + 1 < tr.time.size() && tr.time[r + 1] == t) ? -1 : (r > 0 && tr.time[r - 1] == t) ? 1 : 0;
        ref.push_back(c.reference(t, side));
        if (t < c.compare_from) continue;
        for (std::size_t k = 0; k < at.size(); ++k) scale[k] = std::max(scale[k], std::fabs(ref.back()[k]));
    }
    double worst = 0;
    for (std::size_t r = 0; r < tr.time.size(); ++r) {
        if (tr.time[r] < c.compare_from) continue;
        for (std::size_t k = 0; k < at.size(); ++k)
            worst = std::max(worst, std::fabs(tr.rows[r][at[k]] - ref[r][k]) / (rtol * scale[k] + atol));
    }
    return worst;
}

Outcome run(const Case& c, double rtol, bool simplify) {
    zeltest::Folder dir;
    const double atol = rtol * 1e-2;
    const std::string netlist = zeltest::NetlistVariant::from_file(std::string(ZEL_NETLISTS) + "/index/" + c.netlist)
                                    .set("simulation.relative_tolerance", rtol)
                                    .set("simulation.absolute_tolerance", atol)
                                    .set("simulation.simplify", simplify)
                                    .write(dir / c.netlist);
    const zeltest::CommandResult r = zeltest::run_zelhost("simulate --csv " + (dir / "trace.csv").string() + " " + netlist);
    Outcome o{r.exit, r.output};
    std::smatch m;
    if (std::regex_search(o.output, m, std::regex(R"(steps (\d+),)"))) o.steps = std::stol(m[1]);
    if (std::regex_search(o.output, m, std::regex(R"(constraints: largest violation (\S+) tolerance units)")))
        o.violation = m[1];
    const Trace tr = read_csv(dir.read("trace.csv"));
    if (o.exit == 0 && !tr.time.empty()) o.error = error_in_units(c, tr, rtol, atol);
    return o;
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.netlist; }

class IndexElectrical : public ::testing::TestWithParam<Case> {};

TEST_P(IndexElectrical, FollowsItsClosedForm) {
    const Case& c = GetParam();
    for (const bool simplify : {true, false}) {
        double coarse = 0;
        for (const double rtol : {1e-6, 1e-8}) {
            const Outcome o = run(c, rtol, simplify);
            const std::string what = std::string(c.netlist) + " simplify " + (simplify ? "on" : "off") + " rtol " +
                                     (rtol > 1e-7 ? "1e-6" : "1e-8");
            std::cout << "[ " << c.label << " ] " << what << ": error " << o.error << " tolerance units, steps " << o.steps
                      << ", constraint violation " << o.violation << "\n";
            ASSERT_EQ(o.exit, 0) << what << ":\n" << o.output;
            EXPECT_LE(o.error, 10.0) << what << ":\n" << o.output;
            // A tolerance unit at 1e-8 is 100 times smaller: the error itself shrinks at least 3 times
            // (from one tolerance unit at 1e-6 where the coarse run happens to be closer still).
            if (rtol < 1e-7) {
                EXPECT_LT(o.error, 100.0 / 3 * std::max(coarse, 1.0)) << what << ": the error does not shrink with the tolerance";
            }
            coarse = o.error;
            if (c.index2) {
                EXPECT_NE(o.output.find("differentiated once"), std::string::npos) << what << ":\n" << o.output;
                EXPECT_NE(o.output.find("dummy derivative"), std::string::npos) << what << ":\n" << o.output;
                EXPECT_NE(o.output.find("constraints: largest violation"), std::string::npos) << what << ":\n" << o.output;
            } else {
                EXPECT_EQ(o.output.find("index 2"), std::string::npos) << what << ":\n" << o.output;
            }
        }
    }
}

const std::vector<Column> kStarColumns{{"rl.i_a", 1}, {"rl.i_b", 1}, {"rl.i_c", 1}, {"rl.n2_a", 100}};
const std::vector<Column> kStar1phColumns{{"rla.i", 1}, {"rlb.i", 1}, {"rlc.i", 1}, {"rla.n2", 100}};

INSTANTIATE_TEST_SUITE_P(
    Networks, IndexElectrical,
    ::testing::Values(
        // A floating star: the switch-on from zero currents and the dip at 35 ms.
        Case{"StarBalanced", "star_balanced.toml", true, kStarColumns, star(balanced_star(true))},
        Case{"StarUnbalanced", "star_unbalanced.toml", true, kStar1phColumns, star(unbalanced_star(true))},
        // Branches of three time constants: the steady currents and star voltage once the switch-on has died away.
        Case{"StarUnequal", "star_unequal.toml", true, kStar1phColumns, star(unequal_star()), 0.08},
        // Their earthed twins (index 1), on the same references with the star point at 0.
        Case{"StarBalancedEarthed", "star_balanced_earthed.toml", false, kStarColumns, star(balanced_star(false))},
        Case{"StarUnbalancedEarthed", "star_unbalanced_earthed.toml", false, kStar1phColumns, star(unbalanced_star(false))},
        // The floating star with netlist equations: its balance, and phase c's branch with der().
        Case{"StarEquationBalance", "star_equation_balance.toml", true, kStarColumns, star(balanced_star(true))},
        Case{"StarEquationBranch", "star_equation_branch.toml", true,
             {{"rla.i", 1}, {"rlb.i", 1}, {"i_c", 1}, {"v_n", 100}}, star(balanced_star(true))},
        // Currents fixed by a source plug-in and by an [[input]]: the inductor's voltage R i + L di/dt.
        Case{"CurrentSourceInductor", "current_source_inductor.toml", true,
             {{"src.v_a", 1}, {"src.v_b", 1}, {"src.v_c", 1}, {"rl.i_a", 1}}, current_source_inductor},
        Case{"InputCurrentInductor", "input_current_inductor.toml", true, {{"rl.n1", 1}, {"rl.i", 1}}, input_current_inductor},
        // L = 0: the bank's currents are algebraic, the floating star's balance no hidden constraint.
        Case{"RCBank", "rc_bank.toml", false,
             {{"bank.i_a", 1}, {"bank.i_b", 1}, {"bank.i_c", 1}, {"bank.vc_a", 1}, {"bank.n2_a", 100}}, rc_bank}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.label); });

}  // namespace
