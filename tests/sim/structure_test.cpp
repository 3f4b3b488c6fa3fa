// Maximum matching and the coarse Dulmage–Mendelsohn decomposition on hand-made incidences.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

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

// A ladder listed end to end: the first phase pairs each row with its
// later column, which leaves the last row free with one augmenting path
// through every row. Found without recursion at any length.
TEST(Structure, MatchingFollowsAnAugmentingPathThroughEveryRow) {
    const std::size_t n = 400000;
    Incidence inc{n, std::vector<std::vector<int32_t>>(n)};
    for (std::size_t k = 0; k + 1 < n; ++k) inc.rows[k] = {static_cast<int32_t>(k + 1), static_cast<int32_t>(k)};
    inc.rows[n - 1] = {static_cast<int32_t>(n - 1)};
    const Matching m = maximum_matching(inc);
    ASSERT_TRUE(m.perfect());
    for (std::size_t k = 0; k < n; ++k) EXPECT_EQ(m.column_of_row[k], static_cast<int32_t>(k)) << k;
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

// ---- blocks and tearing -----------------------------------------------------------------------

#include "blocks.hpp"

namespace {

// An entry: 'v' a value the row is nonlinear in, 'l' a value it is linear in, 'd' a derivative (linear).
struct Entry {
    int32_t unknown;
    char how;
};
struct LinearIncidence {
    DerivativeIncidence inc;
    std::vector<char> linear;
};
LinearIncidence linear_incidence(std::size_t unknowns, const std::vector<std::vector<Entry>>& rows) {
    LinearIncidence l;
    l.inc.unknowns = unknowns;
    for (const auto& row : rows) {
        for (const Entry& e : row) {
            l.inc.add(e.unknown, e.how == 'd');
            l.linear.push_back(e.how != 'v');
        }
        l.inc.end_row();
    }
    return l;
}

// Every block reads only states and what earlier blocks determine; within a
// loop, each row of its sequence also what the tearing unknowns and the rows
// before it determine, and the residual rows determine the tearing unknowns.
void expect_evaluation_order(const DerivativeIncidence& inc, const Matching& m, const Blocks& b, const char* what) {
    const std::vector<char> state = state_unknowns(inc);
    std::vector<char> known(inc.unknowns, 0);
    for (std::size_t k = 0; k < b.size(); ++k) {
        for (int32_t t = b.torn_start[k]; t < b.torn_start[k + 1]; ++t) known[static_cast<std::size_t>(b.torn[static_cast<std::size_t>(t)])] = 1;
        const int32_t sequence_end = b.start[k + 1] - static_cast<int32_t>(b.tearing(k));
        for (int32_t i = b.start[k]; i < b.start[k + 1]; ++i) {
            const auto r = static_cast<std::size_t>(b.rows[static_cast<std::size_t>(i)]);
            const int32_t own = m.column_of_row[r];
            for (auto e = static_cast<std::size_t>(inc.start[r]); e < static_cast<std::size_t>(inc.start[r + 1]); ++e) {
                const int32_t u = inc.unknown[e];
                const bool determined = inc.derivative[e] || !state[static_cast<std::size_t>(u)];
                if (determined && (u != own || i >= sequence_end)) {
                    EXPECT_TRUE(known[static_cast<std::size_t>(u)]) << what << ": row " << r << " reads " << u << " early";
                }
            }
            if (i >= sequence_end) {
                EXPECT_NE(std::find(b.torn.begin() + b.torn_start[k], b.torn.begin() + b.torn_start[k + 1], own),
                          b.torn.begin() + b.torn_start[k + 1])
                    << what << ": residual row " << r;
            }
            known[static_cast<std::size_t>(own)] = 1;
        }
    }
}

struct BlockCase {
    const char* what;
    std::size_t unknowns;
    std::vector<std::vector<Entry>> rows;
    std::vector<int32_t> matching;  // the column of each row; empty: determining_matching's
    std::vector<std::vector<int32_t>> blocks;  // each block's rows, ascending, in any order of blocks
    std::vector<BlockKind> kinds;              // by block, as listed
    std::vector<std::vector<int32_t>> torn;    // by block, as listed
    const char* summary;
};

}  // namespace

// Blocks worked out by hand from each system's graph: the rows each block
// holds, its kind, the unknowns torn, and the summary line.
TEST(Blocks, SortsMatchedRowsIntoBlocksAndTearsLoops) {
    using K = BlockKind;
    const BlockCase cases[] = {
        // u0 = input, u1 = 2 u0 (linear), u2 = f(u1), listed in reverse.
        {"chain", 3, {{{2, 'v'}, {1, 'v'}}, {{1, 'l'}, {0, 'l'}}, {{0, 'l'}}}, {},
         {{2}, {1}, {0}}, {K::Linear, K::Linear, K::Nonlinear}, {{}, {}, {}},
         "blocks: 3 of size one (2 linear, 1 nonlinear), no loops; 0 states"},
        // u0 + u1 = 0 with f(u0, u1) = 0: one loop; the two tie and the lower is torn.
        {"loop of two", 2, {{{0, 'l'}, {1, 'l'}}, {{0, 'v'}, {1, 'v'}}}, {},
         {{0, 1}}, {K::Loop}, {{0}},
         "blocks: 0 of size one (0 linear, 0 nonlinear), 1 loop (size 2; 1 tearing unknown); 0 states"},
        // u2 is read by every row: torn, the rest follows from it. Matched so that
        // tearing the lowest unknown u0 instead would leave r0 and r2 in a loop.
        {"loop of three, one hub", 3, {{{0, 'v'}, {1, 'v'}, {2, 'v'}}, {{0, 'v'}, {2, 'v'}}, {{1, 'v'}, {2, 'v'}}},
         {2, 0, 1}, {{0, 1, 2}}, {K::Loop}, {{2}},
         "blocks: 0 of size one (0 linear, 0 nonlinear), 1 loop (size 3; 1 tearing unknown); 0 states"},
        // Three rows each reading all three unknowns (abc to dq and i_a + i_b + i_c = 0): two torn.
        {"coupled three", 3, {{{0, 'l'}, {1, 'l'}, {2, 'l'}}, {{0, 'v'}, {1, 'v'}, {2, 'v'}}, {{0, 'v'}, {1, 'v'}, {2, 'v'}}},
         {}, {{0, 1, 2}}, {K::Loop}, {{0, 1}},
         "blocks: 0 of size one (0 linear, 0 nonlinear), 1 loop (size 3; 2 tearing unknowns); 0 states"},
        // x0' = z, x1' = -x0, z = x1^2: the states' values are known, so no loop;
        // z before the row of x0'.
        {"ODE", 3, {{{0, 'd'}, {2, 'l'}}, {{1, 'd'}, {0, 'l'}}, {{2, 'v'}, {1, 'v'}}}, {},
         {{0}, {1}, {2}}, {K::Linear, K::Linear, K::Nonlinear}, {{}, {}, {}},
         "blocks: 3 of size one (2 linear, 1 nonlinear), no loops; 2 states"},
        // The floating star reduced (i_a i_b i_c di_c v_s v_a v_b v_c): three
        // source inputs, L i_a' = v_a - v_s - R i_a and its twin, L di_c =
        // v_c - v_s - R i_c on the dummy, i_a + i_b + i_c = 0 (fixes i_c) and
        // its derivative i_a' + i_b' + di_c = 0. The three branches and the
        // derivative are one loop through v_s, read three times: v_s is torn.
        {"reduced floating star", 8,
         {{{5, 'l'}}, {{6, 'l'}}, {{7, 'l'}},
          {{5, 'l'}, {4, 'l'}, {0, 'l'}, {0, 'd'}},
          {{6, 'l'}, {4, 'l'}, {1, 'l'}, {1, 'd'}},
          {{7, 'l'}, {4, 'l'}, {2, 'l'}, {3, 'l'}},
          {{0, 'l'}, {1, 'l'}, {2, 'l'}},
          {{0, 'd'}, {1, 'd'}, {3, 'l'}}},
         {}, {{0}, {1}, {2}, {6}, {3, 4, 5, 7}}, {K::Linear, K::Linear, K::Linear, K::Linear, K::Loop},
         {{}, {}, {}, {}, {4}},
         "blocks: 4 of size one (4 linear, 0 nonlinear), 1 loop (size 4; 1 tearing unknown); 2 states"},
        // Two separate loops torn differently, and two alike.
        {"loops torn differently", 5,
         {{{0, 'v'}, {1, 'v'}}, {{0, 'v'}, {1, 'v'}},
          {{2, 'v'}, {3, 'v'}, {4, 'v'}}, {{2, 'v'}, {3, 'v'}, {4, 'v'}}, {{2, 'v'}, {3, 'v'}, {4, 'v'}}},
         {}, {{0, 1}, {2, 3, 4}}, {K::Loop, K::Loop}, {{0}, {2, 3}},
         "blocks: 0 of size one (0 linear, 0 nonlinear), 2 loops (sizes 2, 3; tearing unknowns 1, 2); 0 states"},
        {"loops torn alike", 4,
         {{{0, 'v'}, {1, 'v'}}, {{0, 'v'}, {1, 'v'}}, {{2, 'v'}, {3, 'v'}}, {{2, 'v'}, {3, 'v'}}},
         {}, {{0, 1}, {2, 3}}, {K::Loop, K::Loop}, {{0}, {2}},
         "blocks: 0 of size one (0 linear, 0 nonlinear), 2 loops (sizes 2, 2; 1 tearing unknown each); 0 states"},
        // Two rows for one unknown, none for the other: nothing to sort.
        {"no complete matching", 2, {{{0, 'l'}}, {{0, 'l'}}}, {}, {}, {}, {},
         "blocks: not sorted, some rows determine no unknown of their own"},
    };
    for (const BlockCase& c : cases) {
        const LinearIncidence l = linear_incidence(c.unknowns, c.rows);
        Matching m = determining_matching(l.inc);
        if (!c.matching.empty()) {
            ASSERT_TRUE(m.perfect()) << c.what;
            m.column_of_row = c.matching;
            for (std::size_t r = 0; r < c.matching.size(); ++r)
                m.row_of_column[static_cast<std::size_t>(c.matching[r])] = static_cast<int32_t>(r);
        }
        const Blocks b = sort_blocks(l.inc, m, l.linear);
        EXPECT_EQ(blocks_summary(b), c.summary) << c.what;
        ASSERT_EQ(b.size(), c.blocks.size()) << c.what;
        for (std::size_t k = 0; k < b.size(); ++k) {
            std::vector<int32_t> rows(b.rows.begin() + b.start[k], b.rows.begin() + b.start[k + 1]);
            std::sort(rows.begin(), rows.end());
            const auto listed = std::find(c.blocks.begin(), c.blocks.end(), rows);
            ASSERT_NE(listed, c.blocks.end()) << c.what << ": block " << k;
            const auto at = static_cast<std::size_t>(listed - c.blocks.begin());
            EXPECT_EQ(b.kind[k], c.kinds[at]) << c.what << ": block " << k;
            EXPECT_EQ(std::vector<int32_t>(b.torn.begin() + b.torn_start[k], b.torn.begin() + b.torn_start[k + 1]), c.torn[at])
                << c.what << ": block " << k;
        }
        if (b.complete) expect_evaluation_order(l.inc, m, b, c.what);
    }
}

// A chain of 200,000 rows listed against its order (the search runs the whole
// chain deep) and a ring of as many (one loop): no recursion, one tear.
TEST(Blocks, LongChainsAndRingsNeedNoRecursion) {
    constexpr int32_t n = 200000;
    for (const bool ring : {false, true}) {
        std::vector<std::vector<Entry>> rows(n);
        for (int32_t i = 0; i < n; ++i) {
            rows[static_cast<std::size_t>(i)].push_back({i, 'l'});
            if (i + 1 < n || ring) rows[static_cast<std::size_t>(i)].push_back({(i + 1) % n, 'l'});
        }
        const LinearIncidence l = linear_incidence(n, rows);
        const Matching m = determining_matching(l.inc);
        ASSERT_TRUE(m.perfect());
        const Blocks b = sort_blocks(l.inc, m, l.linear);
        ASSERT_TRUE(b.complete);
        if (ring) {
            EXPECT_EQ(blocks_summary(b), "blocks: 0 of size one (0 linear, 0 nonlinear), 1 loop (size 200000; 1 tearing "
                                         "unknown); 0 states");
        } else {
            EXPECT_EQ(b.size(), static_cast<std::size_t>(n));
            EXPECT_EQ(b.rows.front(), n - 1);
        }
        expect_evaluation_order(l.inc, m, b, ring ? "ring" : "chain");
    }
}
