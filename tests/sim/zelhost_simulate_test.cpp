// `zelhost simulate` on bad netlists: each gets a clear message and its exit code.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <string>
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
        {"inconsistent.toml", 1,
         {"initialisation failed at t = 0", "unknowns no equation depends on here (all their Jacobian entries are 0): d.w2"}},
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
