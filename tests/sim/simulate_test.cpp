// The simulator on small hand-written models whose solutions are known.
#include <gtest/gtest.h>

#include <cmath>

#include "netlist.hpp"
#include "hand_models.hpp"
#include "network.hpp"
#include "simulate.hpp"
#include "solver.hpp"

using namespace zelsim;

namespace {

using hand::decay_model;
using hand::unit;

// der(y) = 1; z = (y >= 0.5 ? 1 : 0) by mode 0; zero-crossing y - 0.5.
// Assertions: error while y >= 2 (mode 1 = y < 2), warning while y >= 1 (mode 2 = y < 1).
void ramp_residual(const EvalInputs*, void* out) { *static_cast<double*>(out) = 1.0; }
// The ramp's right-hand side is the constant 1, so its slope by y is zero. One value is written
// because the pattern {2} has one entry.
void ramp_jacobian(const EvalInputs*, void* out) { static_cast<double*>(out)[0] = 0.0; }
// The residual reads mode 0 and not y, so between events z stays at a constant 0 or 1 and jumps
// only when the mode is switched.
void switch_residual(const EvalInputs* in, void* out) {
    *static_cast<double*>(out) = in->x[3] - (in->modes[0] ? 1.0 : 0.0);
}
void switch_jacobian(const EvalInputs*, void* out) { static_cast<double*>(out)[0] = 1.0; }
// Each mode flips where the function of the same index in switch_zc crosses zero, so the two must
// keep the same order and thresholds. Equality matters: at y = 0.5 mode 0 is already 1, while at y
// = 2 and y = 1 modes 1 and 2 are already 0, which makes their assertions fail right at the
// threshold.
void switch_modes(const EvalInputs* in, void* out) {
    auto* m = static_cast<int32_t*>(out);
    m[0] = in->x[2] >= 0.5;
    m[1] = in->x[2] < 2.0;
    m[2] = in->x[2] < 1.0;
}
// The sign changes lie at y = 0.5, 2 and 1 for indices 0, 1 and 2. Since y grows at rate 1 from 0,
// they are met in time at t = 0.5, 1 and 2, that is in the index order 0, 2, 1.
void switch_zc(const EvalInputs* in, void* out) {
    auto* z = static_cast<double*>(out);
    z[0] = in->x[2] - 0.5;
    z[1] = 2.0 - in->x[2];
    z[2] = 1.0 - in->x[2];
}
// A nonzero result means the assertion holds. Assertion 0 takes mode 1 and assertion 1 takes mode
// 2, because mode 0 belongs to z and is not a check.
void switch_asserts(const EvalInputs* in, void* out) {
    auto* r = static_cast<int32_t*>(out);
    r[0] = in->modes[1];
    r[1] = in->modes[2];
}
// These run parallel to the results of switch_asserts: entry 0 shows up in the messages as
// 3:4-3:9, entry 1 as 5:1-5:2.
const SourceRange kRanges[] = {{"Test.Switch", 3, 4, 3, 9, 0}, {"Test.Switch", 5, 1, 5, 2, 0}};
// Same order again: the first entry is the error that ends the run, the second the warning that
// lets it go on. A message prints the text followed by the identifier in parentheses.
const AssertInfo kInfos[] = {
    {{"", 1, 0, "", "", 0}, "Input must be non zero", "equation_language:matrix:NonZeroInputRequired"},
    {{"", 1, 1, "", "", 1}, "small", "a:b:c"},
};

// Indices in patterns, derivatives and x count the two unnamed leading entries, so n = 4 gives two
// unknowns, y at x[2] and z at x[3]. Names, patterns and callbacks must all shift together if a
// variable is added.
Model switch_model() {
    Model m;
    m.deliverable = "switch";
    m.n = 4;
    m.names = {"", "", "y", "z"};
    ModelEquation ramp;
    ramp.differential = true;
    ramp.pattern = {2};
    ramp.derivatives = {2};
    ramp.residual = ramp_residual;
    ramp.jacobian = ramp_jacobian;
    ramp.derivative_values = unit;
    ModelEquation sw;
    // y is left out although z depends on it, because that dependence goes through mode 0 and
    // gives no Jacobian entry.
    sw.pattern = {3};
    sw.residual = switch_residual;
    sw.jacobian = switch_jacobian;
    m.equations = {ramp, sw};
    // The counts here and below must match what the callbacks write: three modes, three crossings,
    // two assertions.
    m.modes = {3, switch_modes};
    m.zc = {3, switch_zc};
    m.asserts = {2, switch_asserts};
    m.assert_ranges = kRanges;
    m.assert_infos = kInfos;
    return m;
}

Netlist netlist(const std::string& text, std::vector<std::string> plugins) {
    std::string head;
    for (std::size_t i = 0; i < plugins.size(); ++i)
        head += "[components.c" + std::to_string(i) + "]\nplugin = \"" + plugins[i] + "\"\n";
    return parse_netlist(head + text, "test.toml");
}

}  // namespace

// With k held at 1.5 and y starting at 2, the solution is 2 exp(-1.5 t), about 0.0996 at the end,
// t = 2. The loop runs it with the default linear solver and with the dense one.
TEST(Simulate, ExponentialDecayMatchesTheClosedForm) {
    for (bool dense : {false, true}) {
        // The linear_solver line has to come before [[input]], since a TOML key belongs to the
        // table opened last.
        Netlist nl = netlist(std::string("[simulation]\nstop_time = 2.0\nrelative_tolerance = 1e-8\nabsolute_tolerance = 1e-10\n") +
                                 (dense ? "linear_solver = \"dense\"\n" : "") +
                                 "[[input]]\nvar = \"c0.k\"\nconstant = 1.5\n[initial]\n\"c0.y\" = 2.0\n",
                             {"decay"});
        Network net(nl, {decay_model()});
        const SimResult r = simulate(net, nl, {});
        ASSERT_TRUE(r.ok) << r.error;
        // Column of y in the trace rows. The unnamed entries of the model get no column, so the
        // first named variable is column 0, which the next line confirms.
        const int y = 0;
        ASSERT_EQ(r.trace.names[y], "c0.y");
        for (std::size_t i = 0; i < r.trace.time.size(); ++i)
            EXPECT_NEAR(r.trace.rows[i][y], 2.0 * std::exp(-1.5 * r.trace.time[i]), 1e-6) << r.trace.time[i];
        EXPECT_GT(r.stats.steps, 10);
        EXPECT_GT(r.stats.jacobian_evals, 0);
    }
}

// Here y equals t, so the thresholds 0.5, 1 and 2 are also the event times. The stop time of 3
// lies past the failing error assertion, which is why the run is expected to end with ok false and
// still leave a trace to inspect.
TEST(Simulate, ModesSwitchAtLocatedRootsAndAssertionsReport) {
    Netlist nl = netlist("[simulation]\nstop_time = 3.0\n", {"switch"});
    Network net(nl, {switch_model()});
    const SimResult r = simulate(net, nl, {});
    EXPECT_FALSE(r.ok);
    // The error assertion fails once y reaches 2, at t = 2.
    EXPECT_NE(r.error.find("Test.Switch:3:4-3:9: Input must be non zero (equation_language:matrix:NonZeroInputRequired) at t = 2"),
              std::string::npos)
        << r.error;
    // The message also names the instance, the model and the variable behind the failed mode, with
    // its value at that moment.
    EXPECT_NE(r.error.find("error in c0 (switch; its check reads c0.y = 2): "), std::string::npos) << r.error;
    ASSERT_EQ(r.warnings.size(), 1u);  // reported once, though it fails on every step after t = 1
    EXPECT_NE(r.warnings[0].find("Test.Switch:5:1-5:2: small (a:b:c) at t = 1"), std::string::npos) << r.warnings[0];
    // The crossings at 0.5 and 1 both come before the run ends. The assertion also guards the
    // indexing below.
    ASSERT_GE(r.trace.event_times.size(), 2u);
    EXPECT_NEAR(r.trace.event_times[0], 0.5, 1e-6);
    // z follows its mode: 0 before the event at t = 0.5, 1 after it.
    for (std::size_t i = 0; i < r.trace.time.size(); ++i) {
        const double t = r.trace.time[i];
        // Rows between 0.49 and 0.51 are left unchecked, because close to the located event z may
        // still have its old value or already the new one.
        if (t < 0.49) {
            EXPECT_EQ(r.trace.rows[i][1], 0.0) << t;
        }
        if (t > 0.51) {
            EXPECT_NEAR(r.trace.rows[i][1], 1.0, 1e-9) << t;
        }
    }
}

// Which unknowns the local error test covers: every one by default and under
// error_control = "all"; under "states" the state y, and the algebraic z when
// it is recorded (every unknown is, with no record list) or error_control_vars
// names it.
TEST(Simulate, ErrorControlCoversStatesRecordedAndNamedVariables) {
    // The flags follow the order of net.unknown_names(), which the loop checks before comparing.
    struct Case {
        const char* simulation;
        std::vector<bool> tested;  // y, z
    };
    // The fourth row is the one that leaves z out: it is algebraic, not recorded and not named.
    // Rows two, three, five, six and seven each differ from it in one setting, and that one change
    // brings z back under the test.
    const Case cases[] = {
        {"", {true, true}},
        {"record = [\"c0.y\"]\n", {true, true}},
        {"record = [\"c0.y\"]\nerror_control = \"all\"\n", {true, true}},
        {"record = [\"c0.y\"]\nerror_control = \"states\"\n", {true, false}},
        {"record = [\"c0.z\"]\nerror_control = \"states\"\n", {true, true}},
        {"error_control = \"states\"\n", {true, true}},
        {"record = [\"c0.y\"]\nerror_control = \"states\"\nerror_control_vars = [\"c0.z\"]\n", {true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.simulation);
        Netlist nl = netlist(std::string("[simulation]\nstop_time = 3.0\n") + c.simulation, {"switch"});
        Network net(nl, {switch_model()});
        ASSERT_EQ(net.unknown_names(), (std::vector<std::string>{"c0.y", "c0.z"}));
        EXPECT_EQ(error_tested(net, nl), c.tested);
        // The event and its time do not depend on it.
        const SimResult r = simulate(net, nl, {});
        // r.ok is not checked, since the error assertion at y = 2 stops these runs before their
        // stop time.
        ASSERT_GE(r.trace.event_times.size(), 1u);
        EXPECT_NEAR(r.trace.event_times[0], 0.5, 1e-6);
    }
}

// y^2 + 1 = 0 has no real solution: the initialisation must fail with a clear message.
void no_root_residual(const EvalInputs* in, void* out) { *static_cast<double*>(out) = in->x[2] * in->x[2] + 1.0; }
void no_root_jacobian(const EvalInputs* in, void* out) { static_cast<double*>(out)[0] = 2.0 * in->x[2]; }

TEST(Simulate, InconsistentInitialisationStopsWithAClearMessage) {
    Model m;
    m.deliverable = "no_root";
    m.n = 3;
    m.names = {"", "", "y"};
    ModelEquation e;
    e.pattern = {2};
    e.residual = no_root_residual;
    e.jacobian = no_root_jacobian;
    m.equations = {e};
    // At the guess 0.5 the residual is 1.25 and its slope 1, so the start itself is regular and
    // the failure comes from the missing root.
    Netlist nl = netlist("[guess]\n\"c0.y\" = 0.5\n", {"no_root"});
    Network net(nl, {m});
    const SimResult r = simulate(net, nl, {});
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("initialisation failed at t = 0"), std::string::npos) << r.error;
}

// y = sqrt(a - 1), unguarded: at a = 0 the residual and its slope are NaN; the
// slope by b is log(b), -inf at b = 0.
void ratio_residual(const EvalInputs* in, void* out) { *static_cast<double*>(out) = in->x[4] - std::sqrt(in->x[2] - 1.0); }
// Entries follow the pattern {2, 3, 4}, that is a, b, y. The residual does not read b; its entry
// serves to put an infinity next to the NaN in the same report.
void ratio_jacobian(const EvalInputs* in, void* out) {
    auto* j = static_cast<double*>(out);
    j[0] = -0.5 / std::sqrt(in->x[2] - 1.0);
    j[1] = std::log(in->x[3]);
    j[2] = 1.0;
}
const SourceRange kRatioRange[] = {{"Test.Ratio", 7, 3, 7, 12, 0}};

TEST(Simulate, InitialisationFailureNamesTheEquationAndItsNonFiniteValues) {
    Model m;
    m.deliverable = "ratio";
    m.n = 5;
    m.names = {"", "", "a", "b", "y"};
    ModelEquation e;
    e.pattern = {2, 3, 4};
    e.residual = ratio_residual;
    e.jacobian = ratio_jacobian;
    e.range = kRatioRange;
    m.equations = {e};
    // The two inputs fix a and b, so with the model's one equation the network is square, three by
    // three, and gets past assembly to the initialisation.
    Netlist nl = netlist("[[input]]\nvar = \"c0.a\"\nconstant = 0\n[[input]]\nvar = \"c0.b\"\nconstant = 0\n", {"ratio"});
    Network net(nl, {m});
    const SimResult r = simulate(net, nl, {});
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("initialisation failed at t = 0"), std::string::npos) << r.error;
    const std::size_t at = r.error.find("non-finite values:\n    c0 (ratio): equation 0, nonlinear algebraic, "
                                        "Test.Ratio:7:3-7:12: residual ");
    ASSERT_NE(at, std::string::npos) << r.error;
    // Cuts out the text from the heading to the line listing the values read, so that the searches
    // below cannot match elsewhere in the message. If that line were absent, the cut would run to
    // the end of the message.
    const std::string line = r.error.substr(at, r.error.find("\n      reads c0.a = 0, c0.b = 0, c0.y = 0", at) - at);
    // The search starts at "nan", without a sign, because a NaN may be printed as nan or -nan.
    EXPECT_NE(line.find("nan, dG/dc0.a = "), std::string::npos) << r.error;
    EXPECT_NE(line.find("nan, dG/dc0.b = -inf"), std::string::npos) << r.error;
}

// A unit resistor between the across variables p and n: i = p - n.
void resistor_row(const double*, double* row) {
    // The row is indexed by variable over all five entries, not by position in the pattern, so the
    // entries outside the pattern are cleared too.
    for (int j = 0; j < 5; ++j) row[j] = 0.0;
    // The row reads -p + n + i = 0, which is i = p - n.
    row[2] = -1.0;
    row[3] = 1.0;
    row[4] = 1.0;
}

TEST(Simulate, AFloatingLoopIsStructurallySoundButNamedAsUnreferenced) {
    // Two resistors in a loop with both node balances and no reference: square and
    // structurally regular, yet the potentials can shift together.
    Model m;
    m.deliverable = "resistor";
    m.n = 5;
    m.names = {"", "", "p", "n", "i"};
    m.kinds = {"", "", "across", "across", "through"};
    ModelEquation e;
    // A linear equation supplies its coefficient row in place of the residual and Jacobian
    // callbacks the other models use.
    e.linear = true;
    e.pattern = {2, 3, 4};
    e.coefficients = resistor_row;
    m.equations = {e};
    // The second node balance is the first with its signs reversed, so it adds no information. The
    // patterns still allow each unknown an equation of its own, and the defect shows only in the
    // numbers, when the Jacobian is solved.
    Netlist nl = netlist(
        "[[connect]]\nvars = [\"c0.n\", \"c1.p\"]\n[[connect]]\nvars = [\"c1.n\", \"c0.p\"]\n"
        "[[node]]\nflows = [\"c0.i\", \"-c1.i\"]\n[[node]]\nflows = [\"c1.i\", \"-c0.i\"]\n",
        {"resistor", "resistor"});
    Network net(nl, {m, m});
    const SimResult r = simulate(net, nl, {});
    EXPECT_FALSE(r.ok);
    // The connections join c0.p with c1.n and c0.n with c1.p, and the hint gives one name for each
    // joined pair.
    EXPECT_NE(r.error.find("the Jacobian is singular:\n    hint: these across variables are only ever differenced "
                           "(shifting all of them by one value changes no equation): a node without a [[reference]]? "
                           "c0.p, c0.n"),
              std::string::npos)
        << r.error;
}

// Each block expects the Network constructor to throw, before any simulation. FAIL returns from
// the whole test, so a network accepted in one block keeps the later blocks from running.
TEST(Assembly, NonSquareAndSingularNetworksNameTheirVariablesAndEquations) {
    {
        Netlist nl = netlist("", {"decay"});  // k is driven by nothing
        try {
            Network net(nl, {decay_model()});
            FAIL() << "accepted a non-square network";
        } catch (const AssemblyError& e) {
            const std::string m = e.what();
            EXPECT_NE(m.find("not square: 1 equations, 2 unknowns"), std::string::npos) << m;
            EXPECT_NE(m.find("c0.k"), std::string::npos) << m;
        }
    }
    {
        // Square but singular: two equations read only y, so z and w share the third.
        Model m;
        m.deliverable = "twin";
        m.n = 5;
        m.names = {"", "", "y", "z", "w"};
        ModelEquation a;
        a.residual = ramp_residual;
        a.jacobian = ramp_jacobian;
        a.pattern = {2};
        ModelEquation c = a;
        // The verdict rests on the patterns: both copies of a can determine only y, and c can then
        // determine just one of z and w. The counts match, three and three, yet no full assignment
        // exists.
        c.pattern = {2, 3, 4};
        m.equations = {a, a, c};
        Netlist nl = netlist("", {"twin"});
        try {
            Network net(nl, {m});
            FAIL() << "accepted a singular network";
        } catch (const AssemblyError& e) {
            const std::string m = e.what();
            EXPECT_NE(m.find("structurally singular: 3 equations, 3 unknowns"), std::string::npos) << m;
            // Both parts, each whole: the pair on y, and z and w with the one equation they share.
            EXPECT_NE(m.find("under-determined: 2 unknowns with only 1 equation among them\n    unknowns: c0.z, c0.w\n"
                             "    equations:\n      c0 (twin): equation 2, nonlinear algebraic"),
                      std::string::npos)
                << m;
            EXPECT_NE(m.find("over-determined: 2 equations constraining only 1 unknown\n    unknowns: c0.y\n"
                             "    equations:\n      c0 (twin): equation 0, nonlinear algebraic, (no source location)\n"
                             "      c0 (twin): equation 1,"),
                      std::string::npos)
                << m;
        }
    }
    {
        Netlist nl = netlist("[[input]]\nvar = \"c0.nope\"\nconstant = 1\n", {"decay"});
        try {
            Network net(nl, {decay_model()});
            FAIL();
        } catch (const AssemblyError& e) {
            EXPECT_NE(std::string(e.what()).find("test.toml:4: 'c0.nope': decay has no variable 'nope'; expected one of: y, k"),
                      std::string::npos)
                << e.what();
        }
    }
}

TEST(Netlist, ErrorsNameFileLineAndWhatWasExpected) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {"[components.a]\nplugin = 3\n", "test.toml:2: 'components.a.plugin': expected a string"},
        {"[components.a]\n", "test.toml:1: 'components.a': missing 'plugin'"},
        {"[components.a]\nplugin = \"p\"\n[[input]]\nvar = \"b.x\"\nconstant = 1\n", "test.toml:4: 'b.x': no component instance named 'b'"},
        {"[components.a]\nplugin = \"p\"\n[[input]]\nvar = \"a.x\"\n", "expected exactly one of constant, step, ramp, sine, table"},
        {"[components.a]\nplugin = \"p\"\n[simulation]\nstop_time = -1\n", "'simulation.stop_time': expected a positive time"},
        {"[components.a]\nplugin = \"p\"\nparameters = { alpha = \"x\" }\n", "test.toml:3: 'a.parameters.alpha': expected a number"},
        {"[components.a]\nplugin = \"p\"\n[[connect]]\nvars = [\"a.x\"]\n", "expected at least two variables"},
        {"[components.a]\nplugin = \"p\"\n[bogus]\n", "test.toml:3: 'bogus': unknown key; expected one of: clocks, components"},
        // A typo in a section or a key: the one meant.
        {"[components.a]\nplugin = \"p\"\n[simulaton]\n", "test.toml:3: 'simulaton': unknown key; did you mean 'simulation'?"},
        {"[components.a]\nplugin = \"p\"\n[simulation]\nstop_tme = 1\n",
         "test.toml:4: 'simulation.stop_tme': unknown key; did you mean 'stop_time'?"},
        {"[components.a]\nplugin = \"p\"\nparameter = { alpha = 1 }\n",
         "test.toml:3: 'components.a.parameter': unknown key; did you mean 'parameters'?"},
        {"[components.a]\nplugin = \"p\"\n[[input]]\nvar = \"a.x\"\nsine = { amplitude = 1, frequncy = 2 }\n",
         "test.toml:5: 'input a.x.sine.frequncy': unknown key; did you mean 'frequency'?"},
        // TOML keeps an inline table on one line.
        {"[components.a]\nplugin = \"p\"\nparameters = { alpha = 1,\n  beta = 2 }\n",
         "test.toml:3: Error while parsing inline table: expected key or closing '}', saw '\\n'\n  hint: TOML keeps an "
         "inline table { ... } on one line; write it on one line, or as a table of its own, e.g. "
         "[components.NAME.parameters] with one key = value a line"},
        {"[components.a]\nplugin = \"p\"\nparameters = {\n  alpha = 1 }\n", "hint: TOML keeps an inline table"},
        {"[components.a\n", "test.toml:1:"},
        {"[components.a]\nplugin = \"p\"\n[[input]]\nvar = \"a.x\"\ntable = [[1, 0], [0, 1]]\n", "expected times in ascending order"},
    };
    for (const Case& c : cases) {
        try {
            parse_netlist(c.text, "test.toml");
            // ADD_FAILURE does not return, unlike FAIL, so the remaining cases still run after one
            // is wrongly accepted.
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const NetlistError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

TEST(Netlist, TimeFunctions) {
    Netlist nl = parse_netlist(
        "[components.a]\nplugin = \"p\"\n"
        "[[input]]\nvar = \"a.s\"\nstep = { time = 1, before = 2, after = 5 }\n"
        "[[input]]\nvar = \"a.r\"\nramp = { start = 1, stop = 3, from = 0, to = 10 }\n"
        "[[input]]\nvar = \"a.w\"\nsine = { amplitude = 2, frequency = 0.25, offset = 1 }\n"
        "[[input]]\nvar = \"a.t\"\ntable = [[0, 0], [1, 4], [3, 0]]\n",
        "t.toml");
    // Inputs keep the order of the text: step, ramp, sine, table.
    const auto& in = nl.inputs;
    EXPECT_EQ(in[0].f(0.5), 2.0);
    // The step already has its new value at the step time itself.
    EXPECT_EQ(in[0].f(1.0), 5.0);
    // Outside start and stop the ramp holds its end values, 0 before t = 1 and 10 after t = 3.
    // Halfway, at t = 2, it gives 10 * (2 - 1) / (3 - 1) = 5.
    EXPECT_EQ(in[1].f(0.0), 0.0);
    EXPECT_EQ(in[1].f(2.0), 5.0);
    EXPECT_EQ(in[1].f(9.0), 10.0);
    EXPECT_NEAR(in[2].f(1.0), 3.0, 1e-15);  // 1 + 2 sin(pi/2)
    // The table is interpolated linearly: 4 * 0.5 = 2 on the first segment, and 4 - 4 * (2 - 1) /
    // (3 - 1) = 2 on the second.
    EXPECT_EQ(in[3].f(0.5), 2.0);
    EXPECT_EQ(in[3].f(2.0), 2.0);
    // Past the last point the table holds its last value; continuing the final slope of -2 would
    // give -8.
    EXPECT_EQ(in[3].f(7.0), 0.0);
}
