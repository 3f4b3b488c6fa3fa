// Maximum matching and the coarse Dulmage–Mendelsohn decomposition on hand-made incidences.
#include <gtest/gtest.h>

#include <algorithm>

#include "structure.hpp"

using namespace zelsim;

namespace {

using Rows = std::vector<std::vector<int32_t>>;
using Set = std::vector<int32_t>;

struct Case {
    const char* what;
    std::size_t columns;
    Rows rows;
    std::size_t matched;
    Set under_rows, under_columns, over_rows, over_columns;
};

}  // namespace

TEST(Structure, DecompositionFindsTheFaultyPartsWhateverTheMatchingOrder) {
    const Case cases[] = {
        // A greedy pass matching row 0 to column 0 first gets stuck; the maximum is perfect.
        {"perfect after augmenting", 3, {{0, 1}, {0}, {1, 2}}, 3, {}, {}, {}, {}},
        // A chain of differences with nothing fixing its level: every column of the chain is free.
        {"floating chain", 4, {{0, 1}, {1, 2}, {2, 3}}, 3, {0, 1, 2}, {0, 1, 2, 3}, {}, {}},
        // Two equations on column 0 beside a well-determined pair: only the pair on 0 is blamed.
        {"over-constrained column", 3, {{0}, {1, 2}, {0}, {2}}, 3, {}, {}, {0, 2}, {0}},
        // An equation that reads nothing (terms that cancelled) is over-determined on its own.
        {"empty row", 1, {{0}, {}}, 1, {}, {}, {1}, {}},
        // Both parts at once, with a square block between them left out of both.
        {"both parts", 5, {{0, 1}, {2}, {2, 3}, {3}, {4}}, 4, {0}, {0, 1}, {1, 2, 3}, {2, 3}},
        // Repeated entries in a row count once.
        {"repeats", 2, {{0, 0, 1}, {1, 1}}, 2, {}, {}, {}, {}},
    };
    for (const Case& c : cases) {
        // The same system with its rows and entries in reverse order must be blamed alike.
        for (bool reversed : {false, true}) {
            Incidence inc{c.columns, c.rows};
            Set map(c.rows.size());
            for (std::size_t r = 0; r < map.size(); ++r) map[r] = static_cast<int32_t>(r);
            if (reversed) {
                std::reverse(inc.rows.begin(), inc.rows.end());
                for (auto& r : inc.rows) std::reverse(r.begin(), r.end());
                std::reverse(map.begin(), map.end());
            }
            const Matching m = maximum_matching(inc);
            EXPECT_EQ(m.size, c.matched) << c.what;
            for (std::size_t r = 0; r < inc.rows.size(); ++r) {
                const int32_t col = m.column_of_row[r];
                if (col < 0) continue;
                EXPECT_EQ(m.row_of_column[static_cast<std::size_t>(col)], static_cast<int32_t>(r)) << c.what;
                EXPECT_NE(std::find(inc.rows[r].begin(), inc.rows[r].end(), col), inc.rows[r].end()) << c.what;
            }
            const CoarseDecomposition d = coarse_decomposition(inc, m);
            auto original = [&](Set rows) {
                for (auto& r : rows) r = map[static_cast<std::size_t>(r)];
                std::sort(rows.begin(), rows.end());
                return rows;
            };
            EXPECT_EQ(original(d.under_rows), c.under_rows) << c.what << (reversed ? " reversed" : "");
            EXPECT_EQ(d.under_columns, c.under_columns) << c.what << (reversed ? " reversed" : "");
            EXPECT_EQ(original(d.over_rows), c.over_rows) << c.what << (reversed ? " reversed" : "");
            EXPECT_EQ(d.over_columns, c.over_columns) << c.what << (reversed ? " reversed" : "");
        }
    }
}

// ---- structural index -----------------------------------------------------------------------

#include "structural_index.hpp"

namespace {

struct Read {
    int32_t unknown;
    bool derivative;
};
DerivativeIncidence incidence(std::size_t unknowns, const std::vector<std::vector<Read>>& rows) {
    DerivativeIncidence inc;
    inc.unknowns = unknowns;
    for (const auto& row : rows) {
        for (const Read& r : row) inc.add(r.unknown, r.derivative);
        inc.end_row();
    }
    return inc;
}

struct IndexCase {
    const char* what;
    std::size_t unknowns;
    std::vector<std::vector<Read>> rows;
    std::vector<int32_t> differentiations;
    int index;
};

}  // namespace

// Differentiation counts worked out by hand from each system's equations.
TEST(StructuralIndex, CountsTheDifferentiationsOfEachEquation) {
    constexpr bool D = true, V = false;
    const IndexCase cases[] = {
        // Pendulum x' = u, y' = v, u' = -lam x, v' = -lam y - g, x^2 + y^2 = L^2 (x y u v lam):
        // the constraint twice, the velocity equations once.
        {"pendulum",
         5,
         {{{0, D}, {2, V}}, {{1, D}, {3, V}}, {{2, D}, {4, V}, {0, V}}, {{3, D}, {4, V}, {1, V}}, {{0, V}, {1, V}}},
         {1, 1, 0, 0, 2},
         3},
        // The same with the constraint first and the rows shuffled.
        {"pendulum, rows reordered",
         5,
         {{{0, V}, {1, V}}, {{3, D}, {4, V}, {1, V}}, {{1, D}, {3, V}}, {{2, D}, {4, V}, {0, V}}, {{0, D}, {2, V}}},
         {2, 0, 1, 0, 1},
         3},
        // A series R-L (i1) into an inductor (i2) through the voltage v between them:
        // L1 i1' = e - v - R i1, L2 i2' = v, i1 - i2 = 0: the node balance once.
        {"R-L into an inductor", 3, {{{0, D}, {2, V}, {0, V}}, {{1, D}, {2, V}}, {{0, V}, {1, V}}}, {0, 0, 1}, 2},
        // Two inertias through an ideal gear (w1 w2 tau1 tau2): w1 = r w2 once.
        {"gear",
         4,
         {{{0, D}, {2, V}}, {{1, D}, {3, V}}, {{0, V}, {1, V}}, {{2, V}, {3, V}}},
         {0, 0, 1, 0},
         2},
        // x' = -x + y, y = 2 x: the algebraic equation fixes y as it stands.
        {"index 1", 2, {{{0, D}, {0, V}, {1, V}}, {{1, V}, {0, V}}}, {0, 0}, 1},
        // x0' = x1, x1' = -x0.
        {"ODE", 2, {{{0, D}, {1, V}}, {{1, D}, {0, V}}}, {0, 0}, 0},
        {"no equations", 0, {}, {}, 0},
    };
    for (const IndexCase& c : cases) {
        const StructuralIndex s = structural_index(incidence(c.unknowns, c.rows));
        EXPECT_TRUE(s.complete) << c.what;
        EXPECT_EQ(s.differentiations, c.differentiations) << c.what;
        EXPECT_EQ(s.index, c.index) << c.what;
    }
}

// x' = f and x = g share one unknown: no differentiation ever pairs them, and the bound ends the search.
TEST(StructuralIndex, StopsAtItsBoundOnASingularSystem) {
    const StructuralIndex s = structural_index(incidence(2, {{{0, true}}, {{0, false}}}), 5);
    EXPECT_FALSE(s.complete);
    EXPECT_EQ(s.index, -1);
    EXPECT_EQ(s.differentiations.size(), 2u);
}

// ---- dummy derivatives ------------------------------------------------------------------------

#include "index_reduction.hpp"

// Which of a block's candidates give up their derivatives: n of them with a
// non-singular block, the least state-like first (algebraic, then states
// of netlist equations, plug-in states, states with [initial] values), among
// equals those with constant partials and then the later unknown; a block
// nearly singular on a preferred choice takes a well-conditioned one.
TEST(DummySelection, TakesTheLeastStateLikeUnknownsThatKeepTheBlockNonSingular) {
    using C = DummyClass;
    struct Case {
        const char* what;
        std::size_t rows;
        std::vector<DummyCandidate> candidates;
        std::vector<double> partials;  // by columns
        std::vector<int32_t> chosen;   // candidate positions
    };
    const Case cases[] = {
        {"a floating star: i_a + i_b + i_c = 0 gives up the last",
         1,
         {{0, C::PluginState, true}, {1, C::PluginState, true}, {2, C::PluginState, true}},
         {1, 1, 1},
         {2}},
        {"a start value keeps a state",
         1,
         {{0, C::PluginState, true}, {1, C::InitialState, true}},
         {1, -3},
         {0}},
        {"an algebraic unknown before any state, constant partials or not",
         1,
         {{0, C::Algebraic, false}, {1, C::PluginState, true}},
         {0.5, 1},
         {0}},
        {"constant partials before varying ones",
         1,
         {{3, C::PluginState, false}, {1, C::PluginState, true}},
         {2, 1},
         {1}},
        {"a netlist equation's state before a plug-in's",
         1,
         {{0, C::PluginState, true}, {1, C::NetlistState, true}},
         {1, 1},
         {1}},
        {"two constraints on three states: a pair that keeps the block non-singular",
         2,
         // x0 - x1 = 0, x1 - x2 = 0: {x1, x2} is non-singular.
         {{0, C::PluginState, true}, {1, C::PluginState, true}, {2, C::PluginState, true}},
         {1, 0, -1, 1, 0, -1},
         {1, 2}},
        {"the preferred pair would be singular: x2 and x1 tie the same rows",
         2,
         // rows (x1 + x2, 2 x1 + 2 x2 + x0): x1 and x2 are parallel, x0 completes the block.
         {{0, C::InitialState, true}, {1, C::PluginState, true}, {2, C::PluginState, true}},
         {0, 1, 1, 2, 1, 2},
         {0, 2}},
        {"a nearly parallel choice passed over for a well-conditioned one",
         2,
         {{0, C::InitialState, true}, {1, C::PluginState, true}, {2, C::PluginState, true}},
         {0, 1, 1, 1 + 1e-9, 1, 1},
         {0, 2}},
        {"a rank-deficient block: fewer than its rows",
         2,
         {{0, C::PluginState, true}, {1, C::PluginState, true}},
         {1, 2, 2, 4},
         {1}},
        {"a zero column is never chosen",
         1,
         {{0, C::Algebraic, true}, {1, C::PluginState, true}},
         {0, 1},
         {1}},
    };
    for (const Case& c : cases) EXPECT_EQ(select_dummies(c.rows, c.candidates, c.partials), c.chosen) << c.what;
}
