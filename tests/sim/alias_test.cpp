// Alias elimination on hand-made rows: which unknowns go, by which row, and
// the expansion y = scale * y_r[rep] + offset checked against the rows solved by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>
#include <set>

#include "alias.hpp"
#include "hand_models.hpp"
#include "netlist.hpp"
#include "network.hpp"
#include "simulate.hpp"
#include "solver.hpp"

using namespace zelsim;

namespace {

using Kind = Reduction::Kind;

SimpleRow two(int32_t row, int32_t a, double ca, int32_t b, double cb, double rhs) { return {row, {{a, ca}, {b, cb}}, rhs, nullptr}; }
SimpleRow one(int32_t row, int32_t a, double ca, double rhs, const TimeFunction* f = nullptr) { return {row, {{a, ca}}, rhs, f}; }
std::vector<AliasUnknown> algebraic(std::size_t n) { return std::vector<AliasUnknown>(n); }

// The value of unknown u from the reduced values.
double value(const Reduction& r, std::size_t u, const std::vector<double>& yr, double ft = 0) {
    const Reduction::Map& m = r.unknown[u];
    switch (m.kind) {
    case Kind::Constant: return m.offset;
    case Kind::Input: return m.scale * ft + m.offset;
    default: return m.scale * yr[static_cast<std::size_t>(m.rep)] + m.offset;
    }
}

}  // namespace

// x + y = 0, y - 2z = 1, 3z = 9 (unknowns x, y, z; rows 0..2 of 4, the
// last one another's): z = 3, y = 7, x = -7, every row used but the fourth.
TEST(Alias, AChainTiedToAConstantIsEliminatedWhole) {
    const Reduction r = reduce(algebraic(4), 4, {two(0, 0, 1, 1, 1, 0), two(1, 1, 1, 2, -2, 1), one(2, 2, 3, 9)});
    ASSERT_EQ(r.full_of.size(), 1u);
    EXPECT_EQ(r.full_of[0], 3);
    EXPECT_EQ(r.kept_rows, std::vector<int32_t>{3});
    const double expected[] = {-7, 7, 3};
    for (std::size_t u = 0; u < 3; ++u) {
        EXPECT_EQ(r.unknown[u].kind, Kind::Constant) << u;
        EXPECT_DOUBLE_EQ(value(r, u, {}), expected[u]) << u;
    }
}

// x + y - z = 0 reads three classes until z = 3 and x - y = 1 leave one:
// a second pass uses it (2y + 1 = 3: y = 1, x = 2).
TEST(Alias, ARowOfMoreTermsIsUsedOnceOthersFixedThem) {
    const Reduction r = reduce(algebraic(3), 3, {{0, {{0, 1}, {1, 1}, {2, -1}}, 0, nullptr}, one(1, 2, 1, 3), two(2, 0, 1, 1, -1, 1)});
    EXPECT_TRUE(r.full_of.empty());
    EXPECT_TRUE(r.kept_rows.empty());
    const double expected[] = {2, 1, 3};
    for (std::size_t u = 0; u < 3; ++u) EXPECT_DOUBLE_EQ(value(r, u, {}), expected[u]) << u;
}

// The rows a reduction must keep: each case leaves one row and two unknowns
// in the system, and the values it does eliminate satisfy the rows used.
TEST(Alias, RowsThatCannotBeUsedAreKept) {
    const TimeFunction f;
    struct Case {
        const char* what;
        std::vector<AliasUnknown> unknowns;
        std::vector<SimpleRow> rows;
        int32_t kept_row;
    };
    const Case cases[] = {
        {"a cycle: x = 2y, y = z, then x = 2z closes it",
         algebraic(3), {two(0, 0, 1, 1, -2, 0), two(1, 1, 1, 2, -1, 0), two(2, 0, 1, 2, -2, 0)}, 2},
        {"a second constant in one class", algebraic(3), {one(0, 0, 1, 1), two(1, 0, 1, 1, -1, 0), one(2, 1, 1, 2)}, 2},
        {"two fixed starts that disagree: x = 1, y = 2 and x = y",
         {{false, true, 1.0}, {false, true, 2.0}, {}}, {two(0, 0, 1, 1, -1, 0)}, 0},
        {"a fixed start against the constant", {{false, true, 1.0}, {}}, {one(0, 0, 2, 4)}, 0},
        {"an input on an unknown whose derivative is read", {{true, false, 0.0}, {}}, {one(0, 0, 1, 0, &f)}, 0},
        {"an input on the alias of a differentiated unknown",
         {{true, false, 0.0}, {}, {}}, {two(0, 0, 1, 1, -1, 0), one(1, 1, 1, 0, &f)}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t n = c.unknowns.size();
        const Reduction r = reduce(c.unknowns, n, c.rows);
        EXPECT_EQ(r.full_of.size() - (n - c.rows.size()), 1u);  // one unknown left for the kept row
        ASSERT_EQ(std::count(r.kept_rows.begin(), r.kept_rows.end(), c.kept_row), 1);
        EXPECT_EQ(r.kept_rows.size(), r.full_of.size());
    }
}

// A differentiated unknown is the representative, whatever the pivot; its
// alias reads its rate scaled. A fixed start on the alias moves to it.
TEST(Alias, StatesRepresentTheirClassAndTakeItsFixedStart) {
    std::vector<AliasUnknown> u = {{false, true, 4.0}, {true, false, 0.0}};
    const Reduction r = reduce(u, 2, {two(0, 0, 1, 1, 0.5, 1)});  // x + y/2 = 1, y the state
    ASSERT_EQ(r.full_of, std::vector<int32_t>{1});
    EXPECT_EQ(r.unknown[0].kind, Kind::Alias);
    EXPECT_DOUBLE_EQ(r.unknown[0].scale, -0.5);
    EXPECT_DOUBLE_EQ(r.unknown[0].offset, 1.0);
    EXPECT_DOUBLE_EQ(r.start[0], -6.0);  // x = 4: y = 2 (1 - 4)
}

// An input on an algebraic class: x = 2 f(t) + 1 through y = f(t), x - 2y = 1.
TEST(Alias, AnInputDrivesItsWholeClass) {
    const TimeFunction f;
    const Reduction r = reduce(algebraic(2), 2, {one(0, 1, 1, 0, &f), two(1, 0, 1, 1, -2, 1)});
    EXPECT_TRUE(r.full_of.empty());
    EXPECT_EQ(r.unknown[0].kind, Kind::Input);
    EXPECT_DOUBLE_EQ(value(r, 0, {}, 3.0), 7.0);
    EXPECT_DOUBLE_EQ(value(r, 1, {}, 3.0), 3.0);
}

namespace {
// y + 2u = 0 and z + y = 0, with u = x[2], y = x[3], z = x[4].
void gain_coefficients(const double*, double* row) {
    const double r[] = {0, 0, 2, 1, 0};
    std::copy(r, r + 5, row);
}
void follow_coefficients(const double*, double* row) {
    const double r[] = {0, 0, 0, 1, 1};
    std::copy(r, r + 5, row);
}
Model gain() {
    Model m;
    m.deliverable = "gain";
    m.n = 5;
    m.names = {"", "", "u", "y", "z"};
    ModelEquation e;
    e.linear = true;
    e.pattern = {2, 3};
    e.coefficients = gain_coefficients;
    m.equations.push_back(e);
    e.pattern = {3, 4};
    e.coefficients = follow_coefficients;
    m.equations.push_back(e);
    return m;
}
}  // namespace

// Every unknown fixed by a constant input through two copies: no unknown is
// left to integrate, and every row records u = 1.5, y = -3, z = 3.
TEST(Alias, ANetworkWithNothingLeftToIntegrateRecordsEveryVariable) {
    const Netlist nl = parse_netlist("[components.c]\nplugin = \"gain\"\n[simulation]\nstop_time = 1.0\n"
                                     "output_interval = 0.25\n[[input]]\nvar = \"c.u\"\nconstant = 1.5\n",
                                     "test.toml");
    Network net(nl, {gain()});
    const SimResult r = simulate(net, nl, {});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.stats.solver_unknowns, 0u);
    ASSERT_EQ(r.trace.names, (std::vector<std::string>{"c.u", "c.y", "c.z"}));
    ASSERT_EQ(r.trace.time.size(), 5u);
    for (const auto& row : r.trace.rows) EXPECT_EQ(row, (std::vector<double>{1.5, -3.0, 3.0}));
}

// An output-only class: unknowns s (a state), a, out and its copy c = out;
// rows 0 and 1 (not simple) read s and a, row 2 is 2 out - a + 3 s = 4, row 3
// the copy. out is computed from row 2 after the solver's step, c with it;
// each variation reads it elsewhere, or keeps it for another reason, and the
// class stays in the solver with its row.
TEST(Alias, AnOutputOnlyClassIsComputedFromItsRow) {
    struct Case {
        const char* name;
        std::vector<std::vector<int32_t>> rows_of;
        std::vector<char> excluded;
        std::vector<bool> tested;
        bool fixed, eliminated;
    };
    const std::vector<std::vector<int32_t>> alone = {{0, 1, 2}, {0, 1, 2}, {2, 3}, {3}};
    const std::vector<char> none(4, 0);
    const std::vector<bool> untested(4, false);
    const Case cases[] = {
        {"output only", alone, none, untested, false, true},
        {"tested, reading tested ones", alone, none, {true, true, true, false}, false, true},
        {"read by another row", {{0, 1, 2}, {0, 1, 2}, {1, 2, 3}, {3}}, none, untested, false, false},
        {"its copy read by another row", {{0, 1, 2}, {0, 1, 2}, {2, 3}, {1, 3}}, none, untested, false, false},
        {"read by its instance's modes", alone, {0, 0, 0, 1}, untested, false, false},
        {"tested, reading an untested one", alone, none, {true, false, true, false}, false, false},
        {"a fixed start", alone, none, untested, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<AliasUnknown> unknowns = algebraic(4);
        unknowns[0].differential = true;
        unknowns[2].fixed = c.fixed;
        const std::vector<SimpleRow> rows = {{2, {{2, 2}, {1, -1}, {0, 3}}, 4, nullptr}, two(3, 2, 1, 3, -1, 0)};
        Reduction r = reduce(unknowns, 4, rows);
        ASSERT_EQ(r.full_of.size(), 3u);  // the copy tied to out
        solve_outputs(r, unknowns, rows, c.rows_of, c.excluded, c.tested);
        if (!c.eliminated) {
            EXPECT_TRUE(r.outputs.empty());
            EXPECT_EQ(r.kept_rows, (std::vector<int32_t>{0, 1, 2}));
            continue;
        }
        ASSERT_EQ(r.outputs.size(), 1u);
        EXPECT_EQ(r.full_of, (std::vector<int32_t>{0, 1}));
        EXPECT_EQ(r.kept_rows, (std::vector<int32_t>{0, 1}));
        const double s = 0.7, a = -1.3;
        const Reduction::Output& o = r.outputs[0];
        double v = o.rhs;
        for (const auto& [u, k] : o.terms) v -= k * (u == 0 ? s : a);
        for (const int32_t u : {2, 3}) {
            const Reduction::Map& m = r.unknown[static_cast<std::size_t>(u)];
            EXPECT_EQ(m.kind, Kind::Output) << u;
            EXPECT_DOUBLE_EQ(m.scale * v + m.offset, (4 + a - 3 * s) / 2) << u;
        }
        EXPECT_DOUBLE_EQ(value(r, 0, {s, a}), s);
        EXPECT_DOUBLE_EQ(value(r, 1, {s, a}), a);
        // The expansion the solver evaluates the network at: out and its copy after the others.
        EXPECT_EQ(r.output_members, (std::vector<int32_t>{2, 3}));
        const double yr[] = {s, a}, ypr[] = {2.5, -4.0};
        double y[4], yp[4], outputs[1];
        expand(r, nullptr, yr, ypr, y, yp, outputs);
        const double expected[] = {s, a, (4 + a - 3 * s) / 2, (4 + a - 3 * s) / 2};
        for (std::size_t u = 0; u < 4; ++u) EXPECT_DOUBLE_EQ(y[u], expected[u]) << u;
        EXPECT_EQ(yp[0], 2.5);
        EXPECT_EQ(yp[1], -4.0);
        EXPECT_EQ(yp[2], 0.0);
        EXPECT_EQ(yp[3], 0.0);
    }
}

namespace {
// a + s = 0 and 2 o - a + 3 s - g - q = 0, with s = x[2], a = x[3], o = x[4], g = x[5], q = x[6].
void copy_coefficients(const double*, double* row) {
    const double r[] = {0, 0, 1, 1, 0, 0, 0};
    std::copy(r, r + 7, row);
}
void tap_coefficients(const double*, double* row) {
    const double r[] = {0, 0, 3, -1, 2, -1, -1};
    std::copy(r, r + 7, row);
}
Model taps() {
    Model m;
    m.deliverable = "taps";
    m.n = 7;
    m.names = {"", "", "s", "a", "o", "g", "q"};
    ModelEquation e;
    e.linear = true;
    e.pattern = {2, 3};
    e.coefficients = copy_coefficients;
    m.equations.push_back(e);
    e.pattern = {2, 3, 4, 5, 6};
    e.coefficients = tap_coefficients;
    m.equations.push_back(e);
    return m;
}
}  // namespace

// The output rows read the recorded unknowns alone (Solver::interpolate_recorded,
// recorded_y): bit for bit what the full expansion gives at the same times, with a
// state y (kept), its copy a = -y (alias), g = 0.25 (constant), k = 1.5 + 0.5
// sin(2 pi t) (input, also q) and o = (a - 3 y + g + k) / 2 (output-only, from
// each of the others) recorded; and without elimination, where the recorded
// components alone are interpolated.
TEST(Alias, RecordedUnknownsAloneEqualTheFullExpansion) {
    const std::string text =
        "[components.c0]\nplugin = \"decay\"\n[components.c1]\nplugin = \"taps\"\n"
        "[[connect]]\nvars = [\"c0.y\", \"c1.s\"]\n[[connect]]\nvars = [\"c0.k\", \"c1.q\"]\n[[reference]]\nvar = \"c1.g\"\nvalue = 0.25\n"
        "[[input]]\nvar = \"c0.k\"\nsine = { offset = 1.5, amplitude = 0.5, frequency = 1.0 }\n"
        "[initial]\n\"c0.y\" = 1.0\n"
        "[simulation]\nstop_time = 1.0\n";
    const std::string every = "record = [\"c1.o\", \"c0.y\", \"c1.a\", \"c1.g\", \"c0.k\", \"c0.y\"]\n";
    struct Case {
        bool simplify, every;  // every: each kind recorded, else the output-only o alone (what it reads is not)
    };
    for (const Case c : {Case{true, true}, Case{true, false}, Case{false, true}}) {
        const bool simplify = c.simplify;
        SCOPED_TRACE(std::string(simplify ? "simplify" : "no simplify") + (c.every ? ", every kind" : ", o alone"));
        const Netlist nl = parse_netlist(text + (c.every ? every : "record = [\"c1.o\"]\n") + (simplify ? "" : "simplify = false\n"),
                                         "test.toml");
        Network net(nl, {hand::decay_model(), taps()});
        Solver solver(net, nl);
        std::vector<int32_t> recorded;
        std::set<Kind> kinds;
        for (const VarRef& r : nl.record) {
            recorded.push_back(net.unknown_of(r));
            kinds.insert(solver.reduction().unknown[static_cast<std::size_t>(recorded.back())].kind);
        }
        if (!c.every)
            EXPECT_EQ(kinds, std::set<Kind>{Kind::Output});
        else if (simplify)
            EXPECT_EQ(kinds, (std::set<Kind>{Kind::Kept, Kind::Alias, Kind::Constant, Kind::Input, Kind::Output}));
        else
            EXPECT_TRUE(solver.reduction().identity());
        solver.record(recorded);
        std::string error;
        ASSERT_TRUE(solver.initialise(0.0, error)) << error;
        solver.set_stop_time(1.0);
        const auto same = [&](const double* full, const double* alone, double t) {
            for (const int32_t u : recorded)
                EXPECT_EQ(std::bit_cast<uint64_t>(full[u]), std::bit_cast<uint64_t>(alone[u]))
                    << net.unknown_names()[static_cast<std::size_t>(u)] << " at t = " << t << ": " << full[u] << " against " << alone[u];
        };
        const std::vector<double> at_start(solver.y(), solver.y() + net.size());
        same(at_start.data(), solver.recorded_y(), 0.0);
        double t = 0, before = 0;
        int steps = 0;
        while (t < 1.0 && steps < 10000) {
            ASSERT_GE(solver.step(1.0, t), 0);
            ++steps;
            for (const double f : {0.1, 0.5, 0.9, 1.0}) {
                const double tr = before + f * (t - before);
                const std::vector<double> full(solver.interpolate(tr), solver.interpolate(tr) + net.size());
                const double* alone = solver.interpolate_recorded(tr);
                same(full.data(), alone, tr);
                if (!c.every) continue;
                // The values are the rows' solved by hand, not stale entries
                // (exact where eliminated, else to the tolerances).
                const auto value = [&](std::size_t k) { return alone[recorded[k]]; };
                const double tol = simplify ? 1e-12 : 1e-4;
                EXPECT_NEAR(value(2), -value(1), tol);
                EXPECT_NEAR(value(3), 0.25, tol);
                EXPECT_NEAR(value(4), 1.5 + 0.5 * std::sin(2 * std::numbers::pi * tr), tol);
                EXPECT_NEAR(value(0), (value(2) - 3 * value(1) + 0.25 + value(4)) / 2, tol);
            }
            const std::vector<double> now(solver.y(), solver.y() + net.size());
            same(now.data(), solver.recorded_y(), t);
            before = t;
        }
        EXPECT_GE(t, 1.0);
        EXPECT_GT(steps, 10);  // many interpolants, of several orders
    }
}
