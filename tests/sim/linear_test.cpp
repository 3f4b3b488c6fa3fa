// Operating points, linearisation, modes and frequency responses on small
// hand-written models whose answers are known in closed form.
// (Once the basic element library is merged, its R-L branch can stand in for
// the hand-written one here.)
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <numbers>
#include <sstream>

#include <nlohmann/json.hpp>

#include "linear.hpp"
#include "linear_json.hpp"
#include "netlist.hpp"
#include "network.hpp"
#include "steady.hpp"

using namespace zelsim;

namespace {

// The branch values fix the answers the tests compare with: the eigenvalue is -R/L = -2 / 0.5 = -4
// per second, the time constant L/R = 0.25 s, and 10 V settles at 10 / 2 = 5 A. The residuals
// below are the right-hand sides of mass times derivative, so a positive mass with a negative
// diagonal Jacobian entry is a stable state.
constexpr double kR = 2.0, kL = 0.5;

// L di/dt = v - R i with i = x[2], v = x[3].
void rl_residual(const EvalInputs* in, void* out) { *static_cast<double*>(out) = in->x[3] - kR * in->x[2]; }
// Entries are written in the order of the equation's pattern, {2, 3} for this branch: first the
// derivative by i, then the one by v. Reordering either the pattern or these lines alone would
// attach the values to the wrong unknowns.
void rl_jacobian(const EvalInputs*, void* out) {
    auto* j = static_cast<double*>(out);
    j[0] = -kR;
    j[1] = 1.0;
}
void rl_mass(const EvalInputs*, void* out) { *static_cast<double*>(out) = kL; }

// y = 2 u with y = x[2], u = x[3]: no dynamics.
void gain_residual(const EvalInputs* in, void* out) { *static_cast<double*>(out) = in->x[2] - 2 * in->x[3]; }
// The order is again that of the pattern {2, 3}: y first, then u. Both derivatives are constant,
// so any point linearises to the same row.
void gain_jacobian(const EvalInputs*, void* out) {
    auto* j = static_cast<double*>(out);
    j[0] = 1.0;
    j[1] = -2.0;
}

// der(y) = 1 + y^2: no real equilibrium.
void runaway_residual(const EvalInputs* in, void* out) { *static_cast<double*>(out) = 1 + in->x[2] * in->x[2]; }
// The derivative 2 y vanishes at y = 0, exactly where the residual 1 + y^2 is smallest, so there
// is no descent left at the point closest to an equilibrium.
void runaway_jacobian(const EvalInputs* in, void* out) { static_cast<double*>(out)[0] = 2 * in->x[2]; }
void unit(const EvalInputs*, void* out) { *static_cast<double*>(out) = 1.0; }

// Builds a model with a single equation. The mass function decides its kind: null makes it
// algebraic, anything else differential. The pattern holds indices into x, and the names are
// indexed the same way, with slots 0 and 1 left empty because the unknowns start at x[2].
Model model(const char* name, int n, std::vector<int32_t> pattern, MethodFn residual, MethodFn jacobian, MethodFn mass,
            std::vector<std::string> names) {
    Model m;
    m.deliverable = name;
    m.n = n;
    m.names = std::move(names);
    ModelEquation e;
    e.differential = mass != nullptr;
    e.pattern = std::move(pattern);
    // The differentiated variable is fixed at x[2], the first unknown. An equation for any other
    // state must overwrite this after the call, as oscillator() does for b.
    if (e.differential) e.derivatives = {2};
    e.residual = residual;
    e.jacobian = jacobian;
    e.derivative_values = mass;
    m.equations.push_back(e);
    return m;
}
// der(a) = w0 b + u, der(b) = -w0 a with w0 = 2 pi: a = x[2], b = x[3], u = x[4].
constexpr double kW0 = 2 * std::numbers::pi;
void osc_a(const EvalInputs* in, void* out) { *static_cast<double*>(out) = kW0 * in->x[3] + in->x[4]; }
// The pattern here is {3, 4}, so entry 0 belongs to b and entry 1 to u; a does not appear in its
// own equation.
void osc_a_jacobian(const EvalInputs*, void* out) {
    static_cast<double*>(out)[0] = kW0;
    static_cast<double*>(out)[1] = 1.0;
}
void osc_b(const EvalInputs* in, void* out) { *static_cast<double*>(out) = -kW0 * in->x[2]; }
// With no diagonal term in either equation the pair is undamped: its eigenvalues are +-j 2 pi, a
// resonance at exactly 1 Hz.
void osc_b_jacobian(const EvalInputs*, void* out) { static_cast<double*>(out)[0] = -kW0; }
Model oscillator() {
    Model m = model("oscillator", 5, {3, 4}, osc_a, osc_a_jacobian, unit, {"", "", "a", "b", "u"});
    // The second model is built only to borrow its equation, which is why its names may stay
    // empty. The pattern {2} says that der(b) depends on a alone.
    m.equations.push_back(model("", 5, {2}, osc_b, osc_b_jacobian, unit, {}).equations[0]);
    m.equations[1].derivatives = {3};
    return m;
}

Model rl() { return model("rl", 4, {2, 3}, rl_residual, rl_jacobian, rl_mass, {"", "", "i", "v"}); }

// The given text follows the table of c0 directly, so it must be empty or open with a table header
// of its own; a bare key at its start would become a key of components.c0.
Netlist netlist(const std::string& text) { return parse_netlist("[components.c0]\nplugin = \"p\"\n" + text, "test.toml"); }

// Fixing v as an input supplies the second equation for the two unknowns i and v, and the recorded
// current becomes the output of the linearised system.
const char* kDriven = "[simulation]\nrecord = [\"c0.i\"]\n[[input]]\nvar = \"c0.v\"\nconstant = 10.0\n";

}  // namespace

TEST(Linear, RlBranchHasItsEquilibriumAndOneModeAtMinusROverL) {
    Netlist nl = netlist(kDriven);
    Network net(nl, {rl()});
    const Equilibrium eq = equilibrium(net, 0.0, {0.0, 0.0});
    // The position of i is looked up by name, so the check does not depend on how the network
    // orders its unknowns.
    EXPECT_NEAR(eq.y[static_cast<std::size_t>(net.unknown_of({"c0", "i"}))], 10.0 / kR, 1e-12);
    EXPECT_LE(eq.residual.value, 1e-12);

    const LinearSystem sys = linearize(net, nl, 0.0, eq.y);
    ASSERT_EQ(sys.inputs, std::vector<std::string>{"c0.v"});
    ASSERT_EQ(sys.outputs, std::vector<std::string>{"c0.i"});
    const std::vector<Mode> m = modes(sys);
    // Two unknowns give only one mode, because the input's row v = u holds no derivative and adds
    // an infinite eigenvalue, which is not reported.
    ASSERT_EQ(m.size(), 1u);
    EXPECT_NEAR(m[0].eigenvalue.real(), -kR / kL, 1e-12);
    EXPECT_EQ(m[0].eigenvalue.imag(), 0.0);
    EXPECT_NEAR(m[0].time_constant, kL / kR, 1e-12);
    EXPECT_EQ(m[0].damping_ratio, 1.0);
    ASSERT_EQ(m[0].participants.size(), 1u);
    EXPECT_EQ(m[0].participants[0].state, "c0.i");
    EXPECT_NEAR(m[0].participants[0].share, 1.0, 1e-12);
}

TEST(Linear, RlFrequencyResponseIsOneOverRPlusJOmegaL) {
    Netlist nl = netlist(kDriven);
    Network net(nl, {rl()});
    const LinearSystem sys = linearize(net, nl, 0.0, equilibrium(net, 0.0, {0.0, 0.0}).y);
    // 61 points over the six decades from 0.01 Hz to 10 kHz are ten per decade, on both sides of
    // the corner at R / (2 pi L) = 0.64 Hz, so the resistive and the inductive ends are both
    // covered.
    const std::vector<double> hz = log_grid(0.01, 1e4, 61);
    ASSERT_NEAR(hz.front(), 0.01, 1e-15);
    ASSERT_NEAR(hz.back(), 1e4, 1e-9);
    const auto h = frequency_response(sys, 0, 0, hz);
    for (std::size_t i = 0; i < hz.size(); ++i) {
        const std::complex<double> z(kR, 2 * std::numbers::pi * hz[i] * kL);
        // The bound scales with 1 / |z|, making it relative: at 10 kHz |z| is about 31416, and an
        // absolute 1e-12 would be a far weaker check there.
        EXPECT_NEAR(std::abs(h[i]), 1.0 / std::abs(z), 1e-12 / std::abs(z)) << hz[i];
        EXPECT_NEAR(std::arg(h[i]), -std::atan2(z.imag(), z.real()), 1e-12) << hz[i];
    }
}

TEST(Linear, MatricesFollowTheDocumentedSigns) {
    Netlist nl = netlist(kDriven);
    Network net(nl, {rl()});
    const LinearSystem sys = linearize(net, nl, 0.0, {5.0, 10.0});
    const auto i = static_cast<std::size_t>(net.unknown_of({"c0", "i"}));
    const auto v = static_cast<std::size_t>(net.unknown_of({"c0", "v"}));
    const std::vector<double> e = sys.dense_e(), a = sys.dense_a(), b = sys.dense_b();
    // The dense matrices are stored by columns, entry (row, column) at column * n + row. The
    // branch's equation takes row 0 and the input's row follows it.
    const std::size_t n = sys.size(), row_rl = 0, row_input = 1;
    EXPECT_EQ(e[i * n + row_rl], kL);     // E = m
    EXPECT_EQ(a[i * n + row_rl], -kR);    // A = dF/dx
    EXPECT_EQ(a[v * n + row_rl], 1.0);
    EXPECT_EQ(a[v * n + row_input], 1.0);  // the input row: 0 = v - u
    // B is the derivative of the row v - u by u, hence -1 and not +1.
    EXPECT_EQ(b[row_input], -1.0);
    EXPECT_EQ(e[v * n + row_input], 0.0);
    std::ostringstream json;
    write_json(sys, json);
    // The matrices are written as [row, column, value] triplets, so the 0.5 of L stands in row 0
    // at the column of i.
    EXPECT_NE(json.str().find("\"E\": [[0, " + std::to_string(i) + ", 0.5]]"), std::string::npos) << json.str();
    EXPECT_NE(json.str().find("\"B\": [[1, 0, -1]]"), std::string::npos) << json.str();
    EXPECT_NE(json.str().find("\"inputs\": [\"c0.v\"]"), std::string::npos) << json.str();
}

// The file's exact text: one member a line, 17 significant digits, null for
// what is not finite, and names escaped, so that it parses whatever they hold.
TEST(Linear, JsonIsExactInItsLayoutAndEscapesNames) {
    LinearSystem s;
    s.time = 0.1;
    s.states = {"a\"b,c", "d\\e"};
    s.differential = {true, false};
    s.inputs = {"u"};
    s.outputs = {"a\"b,c"};
    s.point = {1.0, -0.0};
    // Column 0 holds one entry and column 1 two, since the pointers step 0, 1, 3. E and A share
    // this pattern, so E carries explicit zeros; the expected text drops them from E and lists
    // only its 0.5, while A shows all three entries.
    s.colptr = {0, 1, 3};
    s.rowind = {0, 0, 1};
    s.e = {0.5, 0.0, 0.0};
    // The NaN must come out as null, as JSON has no literal for it, and 1e-300 must survive
    // without being rounded to zero.
    s.a = {-2.0, 1e-300, std::nan("")};
    // B and C are not stored as matrices: input row 1 becomes the triplet [1, 0, -1], and output
    // column 0 becomes [0, 0, 1].
    s.input_rows = {1};
    s.output_columns = {0};
    s.period = 2.0;
    s.monodromy_states = {"a\"b,c"};
    s.monodromy = {1.0 / 3};
    s.sample_period = 0.5;
    s.sampled_states = {"d\\e"};
    s.sampled_point = {0.25};
    s.phi = {0.75};
    s.gamma = {-1.5};
    std::ostringstream out;
    write_json(s, out);
    EXPECT_EQ(out.str(), "{\n"
                         "  \"time\": 0.10000000000000001,\n"
                         "  \"n\": 2, \"m\": 1, \"p\": 1,\n"
                         "  \"states\": [\"a\\\"b,c\", \"d\\\\e\"],\n"
                         "  \"differential\": [true, false],\n"
                         "  \"inputs\": [\"u\"],\n"
                         "  \"outputs\": [\"a\\\"b,c\"],\n"
                         "  \"point\": [1, -0],\n"
                         "  \"E\": [[0, 0, 0.5]],\n"
                         "  \"A\": [[0, 0, -2], [0, 1, 1e-300], [1, 1, null]],\n"
                         "  \"B\": [[1, 0, -1]],\n"
                         "  \"C\": [[0, 0, 1]],\n"
                         "  \"D\": [],\n"
                         "  \"period\": 2,\n"
                         "  \"monodromy_states\": [\"a\\\"b,c\"],\n"
                         "  \"monodromy\": [[0.33333333333333331]],\n"
                         "  \"sample_period\": 0.5,\n"
                         "  \"sampled_states\": [\"d\\\\e\"],\n"
                         "  \"sampled_point\": [0.25],\n"
                         "  \"Phi\": [[0.75]],\n"
                         "  \"Gamma\": [[-1.5]]\n"
                         "}\n");
    // Parsing the text back shows that the escapes decode to the original names, which a
    // comparison of characters alone would not.
    const auto doc = nlohmann::json::parse(out.str());
    EXPECT_EQ(doc["states"][0], "a\"b,c");
    EXPECT_EQ(doc["states"][1], "d\\e");
}

TEST(Linear, FailuresSayWhy) {
    {  // a purely algebraic network
        Netlist nl = netlist("[[input]]\nvar = \"c0.u\"\nconstant = 1.0\n");
        // The null mass makes the gain equation algebraic, and the input's row is algebraic too,
        // so E is entirely zero and there is no finite eigenvalue to report.
        Network net(nl, {model("gain", 4, {2, 3}, gain_residual, gain_jacobian, nullptr, {"", "", "y", "u"})});
        const LinearSystem sys = linearize(net, nl, 0.0, equilibrium(net, 0.0, {0.0, 0.0}).y);
        try {
            modes(sys);
            ADD_FAILURE() << "no error";
        } catch (const AnalysisError& e) {
            EXPECT_NE(std::string(e.what()).find("E is singular with no finite modes"), std::string::npos) << e.what();
        }
    }
    {  // no equilibrium: the equation that cannot hold is named
        Netlist nl = netlist("");
        Network net(nl, {model("runaway", 3, {2}, runaway_residual, runaway_jacobian, unit, {"", "", "y"})});
        try {
            // A full Newton step from y = 1 is -2 / 2 = -1 and lands on y = 0, where the
            // derivative is zero and the residual is 1, the smallest value 1 + y^2 can take and
            // the one the message must give.
            equilibrium(net, 0.0, {1.0});
            ADD_FAILURE() << "no error";
        } catch (const AnalysisError& e) {
            EXPECT_NE(std::string(e.what()).find("no equilibrium at t = 0: after "), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("the largest residual is 1, in c0 equation 0"), std::string::npos)
                << e.what();
        }
    }
    {  // an undamped oscillator: s E - A is singular at its own frequency, 1 Hz
        Netlist nl = netlist("[[input]]\nvar = \"c0.u\"\nconstant = 0.0\n");
        Network net(nl, {oscillator()});
        const LinearSystem sys = linearize(net, nl, 0.0, {0.0, 0.0, 0.0});
        // Frequencies on either side of the resonance must pass, so the failure below is tied to 1
        // Hz itself and not to the missing damping.
        EXPECT_NO_THROW(frequency_response(sys, 0, 0, {0.5, 2.0}));
        try {
            frequency_response(sys, 0, 0, {0.5, 1.0});
            ADD_FAILURE() << "no error";
        } catch (const AnalysisError& e) {
            EXPECT_NE(std::string(e.what()).find("sE - A is singular at f = 1 Hz"), std::string::npos) << e.what();
        }
    }
}

namespace {

// A 40-unknown pencil in compressed columns: every fifth row algebraic
// (E = 0 there, an infinite eigenvalue each), the rest coupled to their
// neighbours with opposite signs (complex pairs) and to a far unknown.
LinearSystem coupled_pencil() {
    constexpr int n = 40;
    std::vector<double> a(n * n, 0.0), e(n * n, 0.0);
    for (int i = 0; i < n; ++i) {
        // Rows 4, 9, ..., 39 are algebraic, eight of the 40, which leaves the 32 finite
        // eigenvalues the test counts.
        const bool algebraic = i % 5 == 4;
        e[i * n + i] = algebraic ? 0.0 : 1.0 + 0.1 * i;
        a[i * n + i] = algebraic ? -3.0 : -(0.2 + 0.37 * (i % 7));
        if (i + 1 < n) {
            a[(i + 1) * n + i] = 2.0 * std::sin(i + 1.0);
            a[i * n + i + 1] = -1.5 * std::cos(i + 0.5);
        }
        // The column wraps round, so row 35 couples to unknown 2. Seven places away it never meets
        // the diagonal or the neighbour entries.
        a[((i + 7) % n) * n + i] += 0.3;
    }
    LinearSystem s;
    s.colptr.push_back(0);
    for (int c = 0; c < n; ++c) {
        s.states.push_back("x" + std::to_string(c));
        // One pattern serves both matrices, so an entry is kept when either A or E is nonzero
        // there. Rows are visited in ascending order, and the pointer pushed after each column
        // closes it, giving n + 1 pointers in all.
        for (int r = 0; r < n; ++r)
            if (a[c * n + r] != 0 || e[c * n + r] != 0) {
                s.rowind.push_back(r);
                s.a.push_back(a[c * n + r]);
                s.e.push_back(e[c * n + r]);
            }
        s.colptr.push_back(static_cast<int64_t>(s.rowind.size()));
    }
    return s;
}

// Nearest the shift first; of a conjugate pair the upper one first.
std::vector<Mode> by_distance(std::vector<Mode> m, double shift) {
    std::stable_sort(m.begin(), m.end(), [shift](const Mode& x, const Mode& y) {
        const double dx = std::abs(x.eigenvalue - shift), dy = std::abs(y.eigenvalue - shift);
        // The shift is real, so exact conjugates lie at exactly the same distance and fall through
        // to the sign of the imaginary part. Without that tie-break the two lists could order a
        // pair differently and be compared crosswise.
        if (dx != dy) return dx < dy;
        return x.eigenvalue.imag() > y.eigenvalue.imag();
    });
    return m;
}

}  // namespace

// The sparse path (shift-invert Arnoldi) finds the dense path's eigenvalues
// nearest each shift, with the same participation factors, and no infinite ones.
TEST(Linear, ModesNearAShiftAreTheDensePencilsNearestEigenvalues) {
    const LinearSystem sys = coupled_pencil();
    const std::vector<Mode> dense = modes(sys);
    ASSERT_EQ(dense.size(), 32u);
    struct Case {
        double shift;
        std::size_t count;
    };
    // The counts run from a single mode to 30 of the 32 finite ones, so both a request that may
    // split a pair and one for nearly the whole spectrum are tried.
    for (const Case c : {Case{0.0, 6}, Case{-2.5, 5}, Case{1.3, 1}, Case{-0.7, 30}}) {
        const std::vector<Mode> near = by_distance(modes_near(sys, c.shift, c.count), c.shift);
        const std::vector<Mode> want = by_distance(dense, c.shift);
        // count, or one more where the last pair would be split
        ASSERT_GE(near.size(), c.count) << c.shift;
        ASSERT_LE(near.size(), c.count + 1) << c.shift;
        // The loop covers all modes returned, so an extra conjugate beyond the count is checked as
        // well.
        for (std::size_t k = 0; k < near.size(); ++k) {
            const std::complex<double> got = near[k].eigenvalue, expected = want[k].eigenvalue;
            EXPECT_LE(std::abs(got - expected), 1e-9 * std::abs(expected)) << c.shift << " #" << k << ": " << got << " vs " << expected;
            ASSERT_EQ(near[k].participants.size(), want[k].participants.size()) << c.shift << " #" << k;
            for (std::size_t p = 0; p < near[k].participants.size(); ++p) {
                EXPECT_EQ(near[k].participants[p].state, want[k].participants[p].state);
                EXPECT_NEAR(near[k].participants[p].share, want[k].participants[p].share, 1e-6);
            }
        }
    }
    // The shift on an eigenvalue of a diagonal pencil: A - shift E singular to the last bit.
    LinearSystem lags;
    // Each column has its one entry on the diagonal, giving the eigenvalues -1, -2, ..., -5.
    for (int i = 0; i < 5; ++i) {
        lags.states.push_back("x" + std::to_string(i));
        lags.colptr.push_back(i);
        lags.rowind.push_back(i);
        lags.a.push_back(-1.0 - i);
        lags.e.push_back(1.0);
    }
    lags.colptr.push_back(5);
    // The distances from -2.2 are 0.2 to -2, 0.8 to -3 and 1.2 to -1, with -4 next at 1.8; this
    // sets the order of the expected values below.
    const std::vector<Mode> three = by_distance(modes_near(lags, -2.2, 3), -2.2);
    ASSERT_EQ(three.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(std::abs(three[k].eigenvalue - std::array{-2.0, -3.0, -1.0}[k]), 0, 1e-12);
    try {
        // Here the second diagonal entry of A - shift E is -2 + 2 = 0 without rounding, so the
        // factorisation has no pivot there and must report it.
        modes_near(lags, -2.0, 3);
        ADD_FAILURE() << "no error";
    } catch (const AnalysisError& e) {
        EXPECT_NE(std::string(e.what()).find("A - shift E is singular at shift -2"), std::string::npos) << e.what();
    }
}

// Driven by v = sin(w t), the branch settles to i = Im(e^{jwt} / (R + jwL)); the
// period map contracts by e^{-RT/L}, one Floquet exponent -R/L.
TEST(Periodic, SineDrivenRlBranchSettlesToItsPhasorWithExponentMinusROverL) {
    const double f = 3.0, w = 2 * std::numbers::pi * f;
    // The frequency is repeated as text and must stay equal to f, or the period set below would no
    // longer be that of the input.
    Netlist nl = netlist("[[input]]\nvar = \"c0.v\"\nsine = { amplitude = 1.0, frequency = 3.0 }\n");
    Network net(nl, {rl()});
    PeriodicOptions opt;
    opt.period = 1 / f;
    const PeriodicSteadyState pss = periodic_steady_state(net, nl, 0.0, {0.0, 0.0}, opt);
    const std::complex<double> h = 1.0 / std::complex<double>(kR, w * kL);
    const auto i = static_cast<std::size_t>(net.unknown_of({"c0", "i"}));
    // At t = 0 the current is already lagging: Im(1 / (2 + j 9.42)) is about -0.10 A although the
    // voltage is zero.
    EXPECT_NEAR(pss.y[i], h.imag(), 1e-7);  // Im(h e^{j0})
    EXPECT_LE(pss.defect.value, 1e-7);
    EXPECT_EQ(pss.defect.equation, "c0.i");
    // Over T = 1/3 s the multiplier is exp(-4 / 3) = 0.264. Its logarithm divided by T gives back
    // the exponent -4 checked below.
    EXPECT_NEAR(pss.monodromy()[0], std::exp(-kR / kL / f), 1e-7);

    const std::vector<Mode> m = floquet_modes(pss.sensitivity, {"c0.i"}, opt.period);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_NEAR(m[0].eigenvalue.real(), -kR / kL, 1e-6);
    EXPECT_NEAR(m[0].eigenvalue.imag(), 0.0, 1e-9);
    EXPECT_EQ(m[0].participants[0].state, "c0.i");
}

// der(y) = 1 + y^2 has no periodic solution: the defect is named.
TEST(Periodic, NoOrbitNamesTheLargestDefect) {
    Netlist nl = netlist("");
    Network net(nl, {model("runaway", 3, {2}, runaway_residual, runaway_jacobian, unit, {"", "", "y"})});
    PeriodicOptions opt;
    // Since der(y) is at least 1, y rises by at least 0.1 over this period from any start, so the
    // defect cannot vanish. From y = 0 the solution is tan(t), still finite at 0.1, so it can be
    // integrated.
    opt.period = 0.1;
    try {
        periodic_steady_state(net, nl, 0.0, {0.0}, opt);
        ADD_FAILURE() << "no error";
    } catch (const AnalysisError& e) {
        EXPECT_NE(std::string(e.what()).find("no periodic steady state of period 0.1 from t = 0"), std::string::npos)
            << e.what();
        EXPECT_NE(std::string(e.what()).find("largest periodicity defect is "), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(", in c0.y"), std::string::npos) << e.what();
    }
}
