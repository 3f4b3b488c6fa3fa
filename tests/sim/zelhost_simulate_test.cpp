// `zelhost simulate` on bad netlists: each gets a clear message and its exit code.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <string>
#include <tuple>
#include <utility>
#include <vector>
#include <sys/wait.h>

#include "command.hpp"

namespace {

using zeltest::CommandResult;

CommandResult zelhost_simulate(const std::string& netlist) {
    return zeltest::run_zelhost("simulate --quiet --csv /dev/null " + std::string(ZEL_NETLISTS) + "/" + netlist);
}

}  // namespace

TEST(ZelhostSimulate, BadNetlistsGiveClearMessagesAndExitCodes) {
    struct Case {
        const char* netlist;
        int exit;
        std::vector<const char*> fragments;  // each must appear in the output
    };
    const Case cases[] = {
        {"malformed.toml", 6, {"malformed.toml:3:"}},
        {"nominal_unknown.toml", 6, {"nominal_unknown.toml:6: 'd.tua': damping_plugin has no variable 'tua'", "did you mean 'tau'"}},
        {"error_control_unknown_mode.toml", 6, {"error_control_unknown_mode.toml:2: 'simulation.error_control': expected \"all\" or \"states\", not \"some\""}},
        {"error_control_unknown_variable.toml", 6, {"error_control_unknown_variable.toml:2: 'd.tua': damping_plugin has no variable 'tua'"}},
        {"nominal_negative.toml", 6, {"nominal_negative.toml:5: 'd.tau': expected a positive typical magnitude"}},
        {"unknown_variable.toml", 6, {"unknown_variable.toml:5: 'd.omega': damping_plugin has no variable 'omega'; expected one of: tau_opp, w1, w2, tau"}},
        {"unknown_parameter.toml", 6, {"'d.parameters.alhpa': damping_plugin has no such parameter; expected one of: alpha"}},
        {"unknown_plugin.toml", 3, {"no deliverable named dampling_plugin"}},
        {"not_square.toml", 6, {"not square: 3 equations, 4 unknowns", "unknowns: d.tau_opp, d.w2, d.tau\n"}},
        // The structure's causes, not whatever a matching happened to leave over.
        {"no_reference.toml", 6,
         {"under-determined: 18 unknowns with only 12 equations among them",
          "only ever differenced (shifting all of them by one value changes no equation): a node without a "
          "[[reference]]? a.n1_a, a.n2_a, b.n1_a, b.n2_a\n"}},
        {"unconnected_port.toml", 6, {"no [[connect]], [[node]], [[reference]] or [[input]] names line.n2_a, line.n2_b, line.n2_c,", "connected to nothing?"}},
        {"over_determined_input.toml", 6,
         {"over-determined: 4 equations constraining only 3 unknowns\n    unknowns: d.w1, d.w2, d.tau\n",
          "hint: among the over-determined equations the netlist imposes reference d.w2 at ", "over_determined_input.toml:10, input d.w1 at ",
          "over_determined_input.toml:7, input d.tau at ", "over_determined_input.toml:12: one of these too many?"}},
        {"cancelling_node_terms.toml", 6,
         {"over-determined: 1 equation constraining only 0 unknowns",
          "cancelling_node_terms.toml:11: 'd.tau' and '-d.tau' cancel"}},
        // alpha = 0 leaves d.w2 in no equation with a coefficient other than 0: refused before the run.
        {"inconsistent.toml", 6,
         {"the network is singular whatever its state",
          "entries 0 at every state: d equation 0 (damping_plugin) reads d.w1, d.w2 with a coefficient of 0\n",
          "under-determined: 1 unknown with only 0 equations among them\n    unknowns: d.w2\n"}},
        // Where the solver gives up depends on the unknowns it integrates (at
        // t = 0 without alias elimination, within 1e-10 s with it); the
        // equation and the magnitude it divides by are named either way.
        {"zero_current_magnitude.toml", 1,
         {"furthest from holding, with the references, inputs and rates applied (|residual| / (1 + its largest term)):\n"
          "    vc (voltage_calc_plugin): equation 3, nonlinear algebraic, Brivane.Voltage_Calculation_Scalar:49:8-49:29: "
          "residual ",
          "\n      reads vc.a = 1, cc.i_abs = "}},
        {"zero_length_cable.toml", 1,
         {"error in line (cable_plugin; its check reads parameter L_len = 0): Brivane.Cable:31:19-31:20: Input must be "
          "non zero (equation_language:matrix:NonZeroInputRequired) at t = 0"}},
    };
    for (const Case& c : cases) {
        const CommandResult r = zelhost_simulate(c.netlist);
        EXPECT_EQ(r.exit, c.exit) << c.netlist << ":\n" << r.output;
        for (const char* f : c.fragments) EXPECT_NE(r.output.find(f), std::string::npos) << c.netlist << ":\n" << r.output;
    }
}

// A structure error names its likely cause and fix on the line after the headline, before the
// parts of the decomposition (which can run to dozens of lines).
TEST(ZelhostSimulate, StructureErrorsLeadWithTheirCause) {
    struct Case {
        const char* netlist;
        const char* hint;
        const char* part;
    };
    const Case cases[] = {
        {"no_reference.toml", "a node without a [[reference]]?", "\n  under-determined: "},
        {"unconnected_port.toml", "connected to nothing?", "\n  under-determined: "},
        {"over_determined_input.toml", "one of these too many?", "\n  over-determined: "},
        {"cancelling_node_terms.toml", "'d.tau' and '-d.tau' cancel", "\n  over-determined: "},
    };
    for (const Case& c : cases) {
        const CommandResult r = zelhost_simulate(c.netlist);
        EXPECT_EQ(r.exit, 6) << c.netlist << ":\n" << r.output;
        const std::size_t headline_end = r.output.find(": the network is ");
        ASSERT_NE(headline_end, std::string::npos) << r.output;
        const std::size_t second_line = r.output.find('\n', headline_end) + 1;
        EXPECT_EQ(r.output.compare(second_line, 8, "  hint: "), 0) << c.netlist << ":\n" << r.output;
        const std::size_t hint = r.output.find(c.hint), part = r.output.find(c.part);
        ASSERT_NE(hint, std::string::npos) << r.output;
        ASSERT_NE(part, std::string::npos) << r.output;
        EXPECT_LT(hint, part) << c.netlist << ":\n" << r.output;
    }
}

namespace {

std::string file_text(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return "(absent)";
    std::string text;
    for (int c; (c = std::fgetc(f)) != EOF;) text += static_cast<char>(c);
    std::fclose(f);
    return text;
}

}  // namespace

// Ideal voltage sources in a loop and current sources in a cut set are
// singular whatever is differentiated: refused before anything runs, the
// loop or cut set named with its elements and the fix; with the series
// resistance or the parallel conductance added, the same networks run.
TEST(ZelhostSimulate, SourceLoopsAndCutSetsAreNamedBeforeAnythingRuns) {
    struct Case {
        const char* netlist;
        std::vector<const char*> fragments;
        const char* sound;  // its neighbour with the fix
    };
    const char* loop_fix = ": their currents are not determined and their voltages over-determined: add a series resistance";
    const char* cut_fix = "the node voltages between them are not determined and their currents over-determined: add a "
                          "parallel conductance";
    const Case cases[] = {
        {"parallel_voltage_sources",
         {"singular whatever its state", "hint: a loop of ideal voltage sources: src1, src2 (currents src1.i_a, src1.i_b, "
          "src1.i_c, src2.i_a, src2.i_b, src2.i_c)", loop_fix, "(src1.R is 0)", "(src2.R is 0)"},
         "parallel_voltage_sources_resistive"},
        {"parallel_voltage_sources_1ph",
         {"hint: a loop of ideal voltage sources: src1, src2 (currents src1.i, src2.i)", loop_fix,
          "src1 equation 2 (basic_voltage_source_1ph_plugin) reads src1.i with a coefficient of 0 (src1.R is 0)"},
         "parallel_voltage_sources_1ph_resistive"},
        {"voltage_source_ring", {"hint: a loop of ideal voltage sources: src1, src2 (currents src1.i, src2.i)", loop_fix},
         "voltage_source_ring_resistive"},
        {"current_sources_in_series",
         {"hint: a cut set of current sources: cs1, cs2 (at cs1.n2_a = cs2.n1_a, cs1.n2_b = cs2.n1_b, cs1.n2_c = cs2.n1_c)",
          cut_fix},
         "current_sources_in_series_shunted"},
        {"current_sources_feeding_a_node",
         {"hint: a cut set of current sources: cs1, cs2 (at cs1.n2_a = cs2.n2_a, cs1.n2_b = cs2.n2_b, cs1.n2_c = cs2.n2_c)",
          cut_fix},
         "current_sources_feeding_a_node_shunted"},
        {"speed_sources_on_one_flange",
         {"hint: a loop of ideal speed sources: s1, s2 (torques s1.tau, s2.tau): their torques are not determined and "
          "their speeds over-determined: add a compliance"},
         "speed_sources_on_one_flange_compliant"},
    };
    const std::string dir = std::string(ZEL_NETLISTS) + "/source_loops/";
    for (const Case& c : cases) {
        const std::string csv = ::testing::TempDir() + "zel_" + c.netlist + ".csv";
        for (const bool exists : {false, true}) {
            std::remove(csv.c_str());
            if (exists) {
                std::FILE* f = std::fopen(csv.c_str(), "w");
                ASSERT_NE(f, nullptr);
                std::fputs("kept\n", f);
                std::fclose(f);
            }
            const CommandResult r = zeltest::run_zelhost("simulate --csv " + csv + " " + dir + c.netlist + ".toml");
            EXPECT_EQ(r.exit, 6) << c.netlist << ":\n" << r.output;
            for (const char* f : c.fragments) EXPECT_NE(r.output.find(f), std::string::npos) << c.netlist << ":\n" << r.output;
            // The cause on the line after the headline, before the parts of the decomposition.
            const std::size_t hint = r.output.find("\n  hint: a ");
            EXPECT_EQ(hint, r.output.find('\n')) << r.output;
            EXPECT_LT(hint, r.output.find("\n  under-determined: ")) << r.output;
            EXPECT_EQ(r.output.find("steps"), std::string::npos) << "it ran:\n" << r.output;
            EXPECT_EQ(r.output.find("one of these too many?"), std::string::npos) << r.output;
            EXPECT_EQ(file_text(csv), exists ? "kept\n" : "(absent)") << c.netlist;
        }
        const std::string sound = c.sound;
        const CommandResult r = zeltest::run_zelhost("simulate --csv " + csv + " " + dir + sound + ".toml");
        EXPECT_EQ(r.exit, 0) << sound << ":\n" << r.output;
        EXPECT_NE(r.output.find("completed at t = 0.02"), std::string::npos) << sound << ":\n" << r.output;
        EXPECT_EQ(r.output.find("hint"), std::string::npos) << sound << ":\n" << r.output;
        std::remove(csv.c_str());
    }
}

// What a netlist does that is legal but likely not meant is said once, before the run, and the run goes on.
TEST(ZelhostSimulate, DoubtfulNetlistsWarnOnceAndRun) {
    struct Case {
        const char* netlist;
        std::vector<const char*> warnings;
    };
    const Case cases[] = {
        {"missing_pole_pairs.toml",
         {"missing_pole_pairs.toml:14: 'motor.parameters.nPolePairs': pmsm_1_0_load_plugin reads it and the "
          "netlist leaves it out; it is 0.0\n"}},
        {"start_values_and_repeated_terms.toml",
         {"start_values_and_repeated_terms.toml:17: node balance names d1.tau more than once ('d1.tau' and 'd1.tau'): "
          "the balance holds 2 * d1.tau\n",
          "start_values_and_repeated_terms.toml:21: [initial] 'd1.tau': not a state (no equation carries its "
          "derivative); used as a guess\n",
          "start_values_and_repeated_terms.toml:22: [initial] 'd1.w1': set by the [[input]] at "}},
    };
    for (const Case& c : cases) {
        const CommandResult r = zelhost_simulate(c.netlist);
        EXPECT_EQ(r.exit, 0) << c.netlist << ":\n" << r.output;
        for (const char* w : c.warnings) {
            const std::size_t at = r.output.find(w);
            EXPECT_NE(at, std::string::npos) << c.netlist << ":\n" << r.output;
            EXPECT_EQ(r.output.find(w, at + 1), std::string::npos) << "said twice: " << w;
        }
        // Parameters no method reads (the node temperatures) are not worth a word.
        EXPECT_EQ(r.output.find("Temperature"), std::string::npos) << r.output;
    }
}

// A 555 MVA generator whose shaft node sums torques of about 1e6 N m: with the
// typical magnitudes of [nominal] the absolute tolerance of 1e-9 scales with
// each unknown, and the run reaches the per-unit steady torque of its 50 kVA
// twin (0.7083 pu, examples/sync_machine_grid) on the large machine's torque base.
TEST(ZelhostSimulate, LargeTorqueShaftRunsAtATightAbsoluteTolerance) {
    const std::string csv = ::testing::TempDir() + "zel_large_torque.csv";
    const CommandResult r =
        zeltest::run_zelhost("simulate --quiet --csv " + csv + " " + ZEL_NETLISTS + "/large_torque_shaft.toml");
    ASSERT_EQ(r.exit, 0) << r.output;
    std::array<char, 4096> buf{};
    FILE* f = std::fopen(csv.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::string last;
    while (std::fgets(buf.data(), buf.size(), f)) last = buf.data();
    std::fclose(f);
    double t = 0, torque = 0, turbine = 0;
    ASSERT_EQ(std::sscanf(last.c_str(), "%lf,%lf,%lf", &t, &torque, &turbine), 3) << last;
    const double base_torque = 555e6 / (2 * 3.14159265358979323846 * 60);
    EXPECT_EQ(t, 0.5);
    EXPECT_NEAR(torque / base_torque, 0.7083, 2e-3);
    EXPECT_EQ(turbine, -torque);  // the shaft node balances exactly
    std::remove(csv.c_str());
}

// current_est states its currents at two angles; with both angles one unknown
// its equations 1 and 3 repeat 0 and 2: the simulator drops them, says so in
// the summary, and the currents are those of the flux model solved here.
TEST(ZelhostSimulate, DuplicateEquationsOfOneInstanceAreDropped) {
    const std::string csv = ::testing::TempDir() + "zel_duplicate_equations.csv";
    const CommandResult r = zeltest::run_zelhost("simulate --csv " + csv + " " + ZEL_NETLISTS + "/duplicate_equations.toml");
    ASSERT_EQ(r.exit, 0) << r.output;
    const std::string& out = r.output;
    std::array<char, 4096> buf{};
    EXPECT_NE(out.find("dropped: ce (current_est_plugin): equation 1 dropped, the same as equation 0 with theta1 = theta2\n"),
              std::string::npos) << out;
    EXPECT_NE(out.find("dropped: ce (current_est_plugin): equation 3 dropped, the same as equation 2 with theta1 = theta2\n"),
              std::string::npos) << out;
    FILE* f = std::fopen(csv.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::vector<std::string> lines;
    while (std::fgets(buf.data(), buf.size(), f)) lines.emplace_back(buf.data());
    std::fclose(f);
    std::remove(csv.c_str());
    ASSERT_GE(lines.size(), 2u);
    auto fields = [](const std::string& line) {
        std::vector<std::string> v;
        std::size_t a = 0;
        for (std::size_t b; (b = line.find_first_of(",\n", a)) != std::string::npos; a = b + 1) v.push_back(line.substr(a, b - a));
        return v;
    };
    const auto head = fields(lines.front()), last = fields(lines.back());
    auto value = [&](const std::string& name) {
        for (std::size_t k = 0; k < head.size(); ++k)
            if (head[k] == name) return std::stod(last[k]);
        ADD_FAILURE() << "no column " << name;
        return 0.0;
    };
    // psi = M(th) i + psi_pm (sin th, cos th), M = L + dL [[cos 2th, -sin 2th], [-sin 2th, -cos 2th]].
    const double th = 0.3, L = 2.5e-3, dL = 0.5e-3, pm = 0.1;
    const double m11 = L + dL * std::cos(2 * th), m12 = -dL * std::sin(2 * th), m22 = L - dL * std::cos(2 * th);
    const double r1 = 0.05 - pm * std::sin(th), r2 = 0.08 - pm * std::cos(th), det = m11 * m22 - m12 * m12;
    EXPECT_NEAR(value("ce.i1"), (m22 * r1 - m12 * r2) / det, 1e-9);
    EXPECT_NEAR(value("ce.i2"), (m11 * r2 - m12 * r1) / det, 1e-9);
}

// A run the solver cannot finish names what the netlist can change: the
// unknowns whose value is rounding noise at their tolerance, with the
// [nominal] that lifts it (and that [nominal] does let the run finish), and a
// state an open switch forces to zero, with the remedies.
TEST(ZelhostSimulate, StallsAndFailuresNameWhatTheNetlistCanChange) {
    const CommandResult noisy = zelhost_simulate("high_resistance_earth.toml");
    EXPECT_EQ(noisy.exit, 1) << noisy.output;
    const std::string& out = noisy.output;
    EXPECT_NE(out.find("rounding alone moves these unknowns by more than a tenth of their absolute tolerance"),
              std::string::npos) << out;
    EXPECT_NE(out.find("\n    neutral.v_s = "), std::string::npos) << out;  // the worst first
    const std::size_t from = out.find("[nominal] \""), to = out.find("; or absolute_tolerance = ");
    ASSERT_NE(from, std::string::npos) << out;
    ASSERT_NE(to, std::string::npos) << out;
    const std::string suggestion = out.substr(from + 10, to - from - 10);
    EXPECT_EQ(suggestion.rfind("\"neutral.v_s\" = ", 0), 0u) << suggestion;

    // The suggestion taken: the same netlist with [nominal] as suggested runs to its end.
    std::string nominal = "\n[nominal]\n" + suggestion;
    for (std::size_t k; (k = nominal.find(", \"")) != std::string::npos;) nominal.replace(k, 2, "\n");
    const std::string fixed = ::testing::TempDir() + "zel_high_resistance_earth.toml";
    {
        FILE* in = std::fopen((std::string(ZEL_NETLISTS) + "/high_resistance_earth.toml").c_str(), "r");
        FILE* o = std::fopen(fixed.c_str(), "w");
        ASSERT_TRUE(in && o);
        std::array<char, 4096> buf{};
        for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), in)) > 0;) std::fwrite(buf.data(), 1, n, o);
        std::fputs((nominal + "\n").c_str(), o);
        std::fclose(in);
        std::fclose(o);
    }
    const CommandResult rerun = zeltest::run_zelhost("simulate --quiet --csv /dev/null " + fixed);
    EXPECT_EQ(rerun.exit, 0) << nominal << "\n" << rerun.output;
    std::remove(fixed.c_str());

    const CommandResult open = zelhost_simulate("open_pole_inductor.toml");
    EXPECT_EQ(open.exit, 1) << open.output;
    for (const char* f : {"algebraic equations alone fix the state line.i_b = ",
                          "brk (basic_breaker_plugin): equation 1, nonlinear algebraic",
                          "reads brk.n1_b, brk.n2_b with a coefficient of 0 here",
                          "The inductor's current is forced to zero and has no path: give the open switch a small positive "
                          "conductance (brk.G_open is 0) or add a path in parallel with it"})
        EXPECT_NE(open.output.find(f), std::string::npos) << f << "\n" << open.output;
}

namespace {

// The netlist with [simulation] simplify set as given, beside a trace file; returns the run.
CommandResult simulate_simplified(const std::string& netlist, bool simplify, const std::string& csv) {
    const std::string copy = csv + ".toml";
    std::FILE* in = std::fopen((std::string(ZEL_NETLISTS) + "/" + netlist).c_str(), "r");
    std::FILE* out = std::fopen(copy.c_str(), "w");
    if (!in || !out) return {};
    std::string text;
    for (int c = std::fgetc(in); c != EOF; c = std::fgetc(in)) text += static_cast<char>(c);
    const std::string table = "[simulation]\n";
    text.insert(text.find(table) + table.size(), simplify ? "simplify = true\n" : "simplify = false\n");
    std::fputs(text.c_str(), out);
    std::fclose(in);
    std::fclose(out);
    return zeltest::run_zelhost("simulate --quiet --csv " + csv + " " + copy);
}

std::vector<std::string> lines_of(const std::string& path) {
    std::vector<std::string> lines;
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return lines;
    std::string line;
    for (int c = std::fgetc(f); c != EOF; c = std::fgetc(f)) {
        if (c != '\n') {
            line += static_cast<char>(c);
            continue;
        }
        lines.push_back(line);
        line.clear();
    }
    std::fclose(f);
    return lines;
}

}  // namespace

// A state's start value from [variables] is its initial value, with and without alias elimination.
TEST(ZelhostSimulate, SignalStartValueOfAStateIsHonoured) {
    for (const bool simplify : {true, false}) {
        const std::string csv = ::testing::TempDir() + "signal_state_start_" + (simplify ? "1" : "0") + ".csv";
        const CommandResult r = simulate_simplified("signal_state_start.toml", simplify, csv);
        ASSERT_EQ(r.exit, 0) << r.output;
        const std::vector<std::string> lines = lines_of(csv);
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[1], "0,1") << "simplify " << simplify;
        const std::string& last = lines.back();
        const double t = std::stod(last.substr(0, last.find(','))), x = std::stod(last.substr(last.find(',') + 1));
        EXPECT_EQ(t, 1.0);
        EXPECT_NEAR(x, std::exp(-1.0), 1e-4) << "simplify " << simplify;
    }
}

// A value that overflows stops the run as a failure whatever the formulation,
// and no row carries it. Eliminated, the input reaches +inf around
// t = asin(0.797) / (2 pi) = 0.147 s and is named there; integrated, its row
// already defeats the initialisation's Newton iteration at 1e308.
TEST(ZelhostSimulate, OverflowStopsTheRunWithAndWithoutAliasElimination) {
    for (const bool simplify : {true, false}) {
        const std::string csv = ::testing::TempDir() + "overflowing_input_" + (simplify ? "1" : "0") + ".csv";
        const CommandResult r = simulate_simplified("overflowing_input.toml", simplify, csv);
        EXPECT_EQ(r.exit, 1) << "simplify " << simplify << ":\n" << r.output;
        EXPECT_EQ(r.output.find("completed"), std::string::npos) << r.output;
        if (simplify) {
            EXPECT_NE(r.output.find("\n  u = inf at t = 0.14"), std::string::npos) << r.output;
        }
        for (const std::string& line : lines_of(csv)) {  // the rows; the closing "# incomplete: ..." quotes the message
            if (line.rfind('#', 0) == 0) continue;
            EXPECT_EQ(line.find("inf"), std::string::npos) << "simplify " << simplify << ": " << line;
        }
    }
}

namespace {

// The d-axis short-circuit current of the machine of sudden_short_circuit.toml, per unit, from its parameters
// alone (Ra and the stator's dc offset neglected): with the field and d damper as one pair of rotor circuits,
// 1 / Xd(s) = (1 + s T'do)(1 + s T''do) / (Ld (1 + s T'd)(1 + s T''d)), the time constants those of the pair with
// the stator open and shorted, and the ac component after a short from E0 = Lad ifd0 is E0 times its step response.
struct ShortCircuitEnvelope {
    static constexpr double Ll = 0.1, Lad = 1.9, Lfd = 0.15, Rfd = 0.013, L1d = 0.1, R1d = 0.05, E0 = 1.9;
    static constexpr double wb = 2 * 3.141592653589793 * 50, Ld = Ll + Lad;
    double Tdo1, Tdo2, Td1, Td2, a1, a2;
    // The two time constants of rotor circuits with inductances [[f, m], [m, d]] over Rfd and R1d.
    static std::pair<double, double> time_constants(double f, double d, double m) {
        const double m11 = f / Rfd, m12 = m / Rfd, m21 = m / R1d, m22 = d / R1d;
        const double tr = m11 + m22, root = std::sqrt(tr * tr - 4 * (m11 * m22 - m12 * m21));
        return {(tr + root) / 2 / wb, (tr - root) / 2 / wb};
    }
    ShortCircuitEnvelope() {
        std::tie(Tdo1, Tdo2) = time_constants(Lad + Lfd, Lad + L1d, Lad);
        const double k = Lad * Lad / Ld;  // the shorted stator's share
        std::tie(Td1, Td2) = time_constants(Lad + Lfd - k, Lad + L1d - k, Lad - k);
        a1 = residue(Td1, Td2);
        a2 = residue(Td2, Td1);
    }
    // Of (1 / Xd(s)) / s at s = -1 / T.
    double residue(double T, double other) const {
        const double s = -1 / T;
        return (1 + s * Tdo1) * (1 + s * Tdo2) / (Ld * T * (1 + s * other)) / s;
    }
    double id(double t) const { return E0 * (1 / Ld + a1 * std::exp(-t / Td1) + a2 * std::exp(-t / Td2)); }
};

}  // namespace

// An exact start (zero stator currents, the [guess] of the field current its
// value) is reached with and without alias elimination, and the short-circuit
// current follows the machine's transient and subtransient envelope: the
// rotor-frame d-axis current averaged over each cycle (which removes the
// stator's decaying dc offset, a rotating field in that frame) against the
// envelope averaged over the same rows.
TEST(ZelhostSimulate, SuddenShortCircuitFromAnExactStartFollowsTheEnvelope) {
    const ShortCircuitEnvelope env;
    ASSERT_NEAR(1 / env.Ld + env.a1 + env.a2, 1 / (0.1 + 1 / (1 / 1.9 + 1 / 0.15 + 1 / 0.1)), 1e-9);  // 1 / X''d at t = 0
    constexpr double base_i = 102.06207261596576, t_fault = 0.02, period = 0.02, pi = 3.141592653589793;
    for (const bool simplify : {true, false}) {
        const std::string csv = ::testing::TempDir() + "sudden_short_circuit_" + (simplify ? "1" : "0") + ".csv";
        const CommandResult r = simulate_simplified("sudden_short_circuit.toml", simplify, csv);
        ASSERT_EQ(r.exit, 0) << "simplify " << simplify << ":\n" << r.output;
        std::vector<std::array<double, 5>> rows;  // time, ia, ib, ic, angle
        for (const std::string& line : lines_of(csv)) {
            std::array<double, 5> v{};
            if (std::sscanf(line.c_str(), "%lf,%lf,%lf,%lf,%lf", &v[0], &v[1], &v[2], &v[3], &v[4]) == 5) rows.push_back(v);
        }
        ASSERT_GT(rows.size(), 2000u);
        for (int k = 1; k <= 3; ++k) EXPECT_LT(std::fabs(rows.front()[k]), 1e-9) << "simplify " << simplify << ": phase " << k;
        for (const double after : {0.03, 0.05, 0.08, 0.12, 0.2, 0.27}) {
            double simulated = 0, reference = 0;
            int n = 0;
            for (const auto& v : rows) {
                if (v[0] < t_fault + after - period / 2 || v[0] > t_fault + after + period / 2) continue;
                const double th = 2 * v[4];  // two pole pairs
                simulated += -2.0 / 3.0 * (v[1] * std::cos(th) + v[2] * std::cos(th - 2 * pi / 3) + v[3] * std::cos(th + 2 * pi / 3)) / base_i;
                reference += env.id(v[0] - t_fault);
                ++n;
            }
            ASSERT_GT(n, 100);
            EXPECT_NEAR(simulated / n, reference / n, 0.03 * reference / n) << "simplify " << simplify << ", " << after << " s after the short";
        }
    }
}

// Networks of the basic library whose structural index is 2 (index/*.toml, each explained in its header) pass
// the check with a warning naming the equations to differentiate and their unknowns, and the summary of a run
// repeats the index; an index-1 network gets neither.
TEST(ZelhostSimulate, HigherIndexNetworksAreReducedAndSayHow) {
    const std::string basic = std::string(ZEL_NETLISTS) + "/../../basic/netlists/";
    struct Case {
        std::string netlist;
        std::string reduction;  // "": index 1, nothing reduced
    };
    const Case cases[] = {
        {"index/floating_star.toml",
         "  index 2: node balance at " + std::string(ZEL_NETLISTS) +
             "/index/floating_star.toml:48 differentiated once; states rl.i_a, rl.i_b; rl.i_c is a dummy derivative\n"},
        {"index/gear_two_inertias.toml",
         "  index 2: gear equation 0 (basic_gear_plugin) differentiated once; states body1.w; body2.w is a dummy "
         "derivative\n"},
        {"index/rl_series.toml",
         "  index 2: node balance at " + std::string(ZEL_NETLISTS) + "/index/rl_series.toml:64 differentiated once, "
             "node balance at " + std::string(ZEL_NETLISTS) + "/index/rl_series.toml:68 differentiated once, node "
             "balance at " + std::string(ZEL_NETLISTS) + "/index/rl_series.toml:72 differentiated once; states rl.i_a, "
             "rl.i_b, rl.i_c; rl2.i_a, rl2.i_b, rl2.i_c are dummy derivatives\n"},
        {basic + "rl_step.toml", ""},
        {basic + "spin_up.toml", ""},  // a gear driven by a torque into one inertia: index 1
    };
    for (const Case& c : cases) {
        const std::string path = c.netlist.front() == '/' ? c.netlist : std::string(ZEL_NETLISTS) + "/" + c.netlist;
        const CommandResult check = zeltest::run_zelhost("simulate --check " + path);
        EXPECT_EQ(check.exit, 0) << c.netlist << "\n" << check.output;
        EXPECT_EQ(check.output.find("index 2") != std::string::npos, !c.reduction.empty()) << check.output;
        if (!c.reduction.empty()) {
            EXPECT_NE(check.output.find(c.reduction), std::string::npos) << check.output;
        }
        EXPECT_EQ(check.output.find("structural index"), std::string::npos) << check.output;  // no warning: it runs

        const CommandResult run = zeltest::run_zelhost("simulate --csv /dev/null " + path);
        EXPECT_EQ(run.exit, 0) << c.netlist << "\n" << run.output;
        EXPECT_EQ(run.output.find(c.reduction.empty() ? "  index " : c.reduction) != std::string::npos, !c.reduction.empty())
            << run.output;
        EXPECT_EQ(run.output.find("  constraints: largest violation ") != std::string::npos, !c.reduction.empty())
            << run.output;
    }
}

// The check and the run summary give the continuous system's blocks. pmsm_spin_up: the abc-to-dq rows of the
// currents and i_a + i_b + i_c = 0 each read all three phase currents (a loop of three, two torn); the floating
// star: its three branches and the differentiated star balance meet in the star potential (one loop of four, the
// star potential torn); states the integrated currents, the machine's angle and speed, the source angles.
TEST(ZelhostSimulate, CheckAndSummaryGiveTheBlocks) {
    struct Case {
        std::string netlist;
        std::string blocks;
    };
    const Case cases[] = {
        {"../../../examples/pmsm_spin_up/network.toml",
         "  blocks: 22 of size one (18 linear, 4 nonlinear), 1 loop (size 3; 2 tearing unknowns); 5 states\n"},
        {"index/floating_star.toml",
         "  blocks: 21 of size one (18 linear, 3 nonlinear), 1 loop (size 4; 1 tearing unknown); 3 states\n"},
    };
    for (const Case& c : cases) {
        const std::string path = std::string(ZEL_NETLISTS) + "/" + c.netlist;
        const CommandResult check = zeltest::run_zelhost("simulate --check " + path);
        EXPECT_EQ(check.exit, 0) << c.netlist << "\n" << check.output;
        EXPECT_NE(check.output.find(c.blocks), std::string::npos) << check.output;
        const CommandResult run = zeltest::run_zelhost("simulate --csv /dev/null " + path);
        EXPECT_EQ(run.exit, 0) << c.netlist << "\n" << run.output;
        EXPECT_NE(run.output.find(c.blocks), std::string::npos) << run.output;
        EXPECT_EQ(zeltest::run_zelhost("simulate --check --quiet " + path).output, "") << c.netlist;
    }
}
