/*
 * Orders the rows of an equation system so that they can be evaluated block by block, and
 * describes the result in a line of text. An entry that reads a state's derivative or an algebraic
 * unknown's value becomes a dependency on the row matched to that unknown; a state's plain value
 * is taken as known. The caller first gets a matching, then passes it with the same incidence to
 * the sort, which finds the strongly connected components of the dependency graph. Components of
 * one row are classed as linear or nonlinear, and larger ones are torn into a sequence plus
 * residual rows. All steps append to one Blocks object, so emission order is block order.
 */
#include "blocks.hpp"

#include <algorithm>
#include <deque>
#include <queue>
#include <utility>

namespace zelsim {

namespace {

using Index = std::size_t;

// A negative index would wrap to a huge one here, so -1 markers have to be tested before the cast.
Index at(int64_t k) { return static_cast<Index>(k); }
Index at(int32_t k) { return static_cast<Index>(k); }

// Whether entry e reads what its column's row determines: a state's
// derivative or an algebraic unknown's value.
bool reads_determined(const DerivativeIncidence& inc, const std::vector<char>& state, Index e) {
    return inc.derivative[e] != 0 || state[at(inc.unknown[e])] == 0;
}

// Row r -> the rows it depends on, compressed (repeats kept, r itself left out).
struct Graph {
    // The leading 0 lets row r's edges be to[start[r]] up to, but not including, to[start[r + 1]],
    // and makes start one longer than the number of rows.
    std::vector<int64_t> start{0};
    std::vector<int32_t> to;
};

// If row 0 reads an algebraic unknown matched to row 1, row 0 gets the edge 0 -> 1, meaning row 1
// must come first.
Graph dependency_graph(const DerivativeIncidence& inc, const std::vector<char>& state, const Matching& m) {
    Graph g;
    g.start.reserve(inc.rows() + 1);
    g.to.reserve(inc.unknown.size());
    for (Index r = 0; r < inc.rows(); ++r) {
        for (Index e = at(inc.start[r]); e < at(inc.start[r + 1]); ++e) {
            if (!reads_determined(inc, state, e)) continue;
            const int32_t s = m.row_of_column[at(inc.unknown[e])];
            // A row reading its own column is no ordering constraint; linear_in_its_unknown()
            // looks at those entries instead.
            if (s >= 0 && at(s) != r) g.to.push_back(s);
        }
        g.start.push_back(static_cast<int64_t>(g.to.size()));
    }
    return g;
}

// Tarjan's strongly connected components with an explicit stack. A component
// is complete once every row it depends on has been emitted, so the order of
// emission is an evaluation order. Calls emit(rows of one component).
template <class Emit>
void strong_components(const Graph& g, Emit&& emit) {
    const Index n = g.start.size() - 1;
    constexpr int32_t kNone = -1;
    // number is the order of discovery; low is the smallest number known to be reachable among
    // rows still on the stack. A row whose two values agree once its edges are used up is the
    // first-found row of its component.
    std::vector<int32_t> number(n, kNone), low(n, 0);
    std::vector<char> on_stack(n, 0);
    std::vector<int32_t> stack, component;
    std::vector<std::pair<int32_t, int64_t>> calls;  // (row, next edge)
    int32_t counter = 0;
    for (Index root = 0; root < n; ++root) {
        if (number[root] != kNone) continue;
        calls.emplace_back(static_cast<int32_t>(root), g.start[root]);
        number[root] = low[root] = counter++;
        stack.push_back(static_cast<int32_t>(root));
        on_stack[root] = 1;
        while (!calls.empty()) {
            const Index v = at(calls.back().first);
            // This reference points into calls, and the emplace_back below may reallocate it. The
            // edge is therefore advanced before that call, and next isn't touched afterwards.
            int64_t& next = calls.back().second;
            if (next < g.start[v + 1]) {
                const Index w = at(g.to[at(next++)]);
                if (number[w] == kNone) {
                    number[w] = low[w] = counter++;
                    stack.push_back(static_cast<int32_t>(w));
                    on_stack[w] = 1;
                    calls.emplace_back(static_cast<int32_t>(w), g.start[w]);
                } else if (on_stack[w]) {
                    // A row off the stack belongs to a component already emitted; counting its
                    // number would wrongly merge the two.
                    low[v] = std::min(low[v], number[w]);
                }
                continue;
            }
            calls.pop_back();
            // Passing low up is harmless when v heads its own component: low[v] is then number[v],
            // which is larger than the parent's number.
            if (!calls.empty()) {
                const Index parent = at(calls.back().first);
                low[parent] = std::min(low[parent], low[v]);
            }
            if (low[v] != number[v]) continue;
            component.clear();
            int32_t w = 0;
            // The rows above v on the stack are exactly its component. With the single edge 0 ->
            // 1, row 1 gets number 1 and low 1 and is emitted alone, then row 0 follows.
            do {
                w = stack.back();
                stack.pop_back();
                on_stack[at(w)] = 0;
                component.push_back(w);
            } while (at(w) != v);
            emit(component);
        }
    }
}

// A block of one row: linear when every entry of its determined quantity is.
bool linear_in_its_unknown(const DerivativeIncidence& inc, const std::vector<char>& state, const Matching& m,
                           const std::vector<char>& linear, Index r) {
    // Without linearity flags a single row counts as nonlinear, the cautious choice. Otherwise
    // linear holds one flag per incidence entry, parallel to inc.unknown.
    if (linear.empty()) return false;
    const int32_t c = m.column_of_row[r];
    // For a state, just the derivative entries matter: a nonlinear term in the state's own value
    // leaves the row linear in its derivative.
    for (Index e = at(inc.start[r]); e < at(inc.start[r + 1]); ++e)
        if (inc.unknown[e] == c && reads_determined(inc, state, e) && linear[e] == 0) return false;
    return true;
}

// Greedy tearing of one loop (see blocks.hpp). local: per row, its position
// in `loop` or -1 (reset before returning). Appends the sequence rows and
// then the residual rows to b.rows, the tearing unknowns to b.torn.
class Tearing {
public:
    // The arguments are kept by reference and must outlive this object. local_ is sized once for
    // all rows and shared by successive loops, which is why tear() has to restore its -1 entries.
    Tearing(const DerivativeIncidence& inc, const std::vector<char>& state, const Matching& m)
        : inc_(inc), state_(state), m_(m), local_(inc.rows(), -1) {}

    // Example: rows 0, 1, 2 read columns {0, 2}, {1, 0} and {2, 0, 1}. Column 0 has the most
    // incidences, 3, so it is torn and row 0 set aside. Row 1 then has nothing pending, and after
    // it row 2, so b.rows receives 1, 2, 0.
    void tear(const std::vector<int32_t>& loop, Blocks& b) {
        const Index k = loop.size();
        for (Index i = 0; i < k; ++i) local_[at(loop[i])] = static_cast<int32_t>(i);
        link(loop);
        std::vector<int32_t> residual;
        // Starts empty: in a component of two or more rows each row reads another's column, so the
        // first step is a tear.
        std::deque<int32_t> ready;
        // The largest pair is on top, so negating the unknown makes the lowest one win among equal
        // counts.
        std::priority_queue<std::pair<int32_t, int32_t>> candidates;  // (incidences, -unknown)
        for (Index j = 0; j < k; ++j) candidates.emplace(incidences_[j], -m_.column_of_row[at(loop[j])]);
        for (Index finished = 0; finished < k; ++finished) {
            int32_t next = -1;
            while (!ready.empty() && next < 0) {
                next = ready.front();
                ready.pop_front();
                if (done_[at(next)]) next = -1;
            }
            if (next >= 0) {
                b.rows.push_back(loop[at(next)]);
            } else {
                // No remaining row can be computed, so one column is assumed known. Its matched
                // row can't define it any more and becomes the residual that checks the
                // assumption.
                next = most_read(candidates);
                b.torn.push_back(m_.column_of_row[at(loop[at(next)])]);
                residual.push_back(loop[at(next)]);
            }
            finish(next, ready, candidates, loop);
        }
        // Residuals keep the order of the tears, so the i-th residual row is the one matched to
        // the i-th unknown torn in this loop.
        b.rows.insert(b.rows.end(), residual.begin(), residual.end());
        for (const int32_t r : loop) local_[at(r)] = -1;
    }

private:
    // The loop's in-loop reads: per row its pending count, per column its readers and incidences.
    void link(const std::vector<int32_t>& loop) {
        const Index k = loop.size();
        pending_.assign(k, 0);
        incidences_.assign(k, 0);
        done_.assign(k, 0);
        reads_.assign(k, {});
        readers_.assign(k, {});
        for (Index i = 0; i < k; ++i) {
            const Index r = at(loop[i]);
            for (Index e = at(inc_.start[r]); e < at(inc_.start[r + 1]); ++e) {
                if (!reads_determined(inc_, state_, e)) continue;
                const int32_t s = m_.row_of_column[at(inc_.unknown[e])];
                if (s < 0 || local_[at(s)] < 0) continue;
                const int32_t j = local_[at(s)];
                // A row's read of its own column counts here but not in pending_, as it doesn't
                // delay the row.
                ++incidences_[at(j)];
                reads_[i].push_back(j);
                if (at(j) == i) continue;
                // Repeated entries raise pending_ and are listed in readers_ equally often, so
                // finish() brings the count back to exactly zero.
                ++pending_[i];
                readers_[at(j)].push_back(static_cast<int32_t>(i));
            }
        }
    }

    // The column not yet known that the remaining rows read most (ties: the lowest unknown).
    int32_t most_read(std::priority_queue<std::pair<int32_t, int32_t>>& candidates) {
        // The heap isn't updated in place: entries with an outdated count or a finished column are
        // dropped here. An unfinished column has an entry with its current count, pushed at the
        // start or at its last decrement, so the search ends while such a column is left.
        while (true) {
            const auto [count, negative_unknown] = candidates.top();
            candidates.pop();
            const int32_t j = local_[at(m_.row_of_column[at(-negative_unknown)])];
            if (!done_[at(j)] && incidences_[at(j)] == count) return j;
        }
    }

    // Row i leaves the loop (its column is known): its readers may become ready, its reads count no more.
    void finish(int32_t i, std::deque<int32_t>& ready, std::priority_queue<std::pair<int32_t, int32_t>>& candidates,
                const std::vector<int32_t>& loop) {
        // Set before the loops below so that the row's read of its own column is skipped.
        done_[at(i)] = 1;
        for (const int32_t x : readers_[at(i)])
            if (!done_[at(x)] && --pending_[at(x)] == 0) ready.push_back(x);
        for (const int32_t j : reads_[at(i)]) {
            if (done_[at(j)]) continue;
            // Counts only fall, so the older entry for this column no longer matches and
            // most_read() discards it.
            candidates.emplace(--incidences_[at(j)], -m_.column_of_row[at(loop[at(j)])]);
        }
    }

    const DerivativeIncidence& inc_;
    const std::vector<char>& state_;
    const Matching& m_;
    std::vector<int32_t> local_;
    std::vector<int32_t> pending_, incidences_;
    std::vector<char> done_;
    std::vector<std::vector<int32_t>> reads_, readers_;
};

std::string plural(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Sizes 3 and 2 with one tear each give "2 loops (sizes 3, 2; 1 tearing unknown each)"; differing
// tears of 1 and 2 end in "tearing unknowns 1, 2)" instead.
std::string loops_text(const Blocks& b) {
    std::vector<std::size_t> sizes, tears;
    for (std::size_t k = 0; k < b.size(); ++k)
        if (b.kind[k] == BlockKind::Loop) {
            sizes.push_back(b.block_size(k));
            tears.push_back(b.tearing(k));
        }
    if (sizes.empty()) return "no loops";
    std::string s = plural(sizes.size(), "loop", "loops") + " (";
    // Beyond eight loops the lists give way to the largest size and the total of the tears.
    if (sizes.size() > 8) {
        std::size_t all = 0;
        for (const std::size_t t : tears) all += t;
        return s + "largest " + std::to_string(*std::max_element(sizes.begin(), sizes.end())) + "; " +
               plural(all, "tearing unknown", "tearing unknowns") + " in all)";
    }
    s += sizes.size() == 1 ? "size " : "sizes ";
    for (std::size_t k = 0; k < sizes.size(); ++k) s += (k ? ", " : "") + std::to_string(sizes[k]);
    if (std::all_of(tears.begin(), tears.end(), [&](std::size_t t) { return t == tears[0]; }))
        return s + "; " + plural(tears[0], "tearing unknown", "tearing unknowns") + (sizes.size() > 1 ? " each)" : ")");
    s += "; tearing unknowns ";
    for (std::size_t k = 0; k < tears.size(); ++k) s += (k ? ", " : "") + std::to_string(tears[k]);
    return s + ")";
}

}  // namespace

// One derivative entry anywhere makes the unknown a state in all rows, so the whole incidence is
// scanned before any entry is classified.
std::vector<char> state_unknowns(const DerivativeIncidence& inc) {
    std::vector<char> state(inc.unknowns, 0);
    for (Index e = 0; e < inc.unknown.size(); ++e)
        if (inc.derivative[e]) state[at(inc.unknown[e])] = 1;
    return state;
}

// A row that reads a state by value alone isn't offered that state as a match, since it can't
// determine the derivative.
Matching determining_matching(const DerivativeIncidence& inc) {
    const std::vector<char> state = state_unknowns(inc);
    Incidence candidates{inc.unknowns, std::vector<std::vector<int32_t>>(inc.rows())};
    for (Index r = 0; r < inc.rows(); ++r)
        for (Index e = at(inc.start[r]); e < at(inc.start[r + 1]); ++e)
            if (reads_determined(inc, state, e)) candidates.rows[r].push_back(inc.unknown[e]);
    return maximum_matching(candidates);
}

Blocks sort_blocks(const DerivativeIncidence& inc, const Matching& m, const std::vector<char>& linear) {
    Blocks b;
    const std::vector<char> state = state_unknowns(inc);
    b.states = static_cast<std::size_t>(std::count(state.begin(), state.end(), 1));
    // The sizes are compared as well, so a matching built for another incidence isn't used as an
    // index. When incomplete, the result carries the state count but no blocks.
    b.complete = m.column_of_row.size() == inc.rows() && m.row_of_column.size() == inc.unknowns && m.perfect();
    if (!b.complete) return b;
    b.rows.reserve(inc.rows());
    Tearing tearing(inc, state, m);
    strong_components(dependency_graph(inc, state, m), [&](const std::vector<int32_t>& component) {
        if (component.size() == 1) {
            b.rows.push_back(component[0]);
            b.kind.push_back(linear_in_its_unknown(inc, state, m, linear, at(component[0])) ? BlockKind::Linear
                                                                                            : BlockKind::Nonlinear);
        } else {
            // Must precede the two end offsets pushed below, which are taken from the lengths of
            // b.rows and b.torn after this block's entries.
            tearing.tear(component, b);
            b.kind.push_back(BlockKind::Loop);
        }
        b.start.push_back(static_cast<int32_t>(b.rows.size()));
        b.torn_start.push_back(static_cast<int32_t>(b.torn.size()));
    });
    return b;
}

std::string blocks_summary(const Blocks& b) {
    if (!b.complete) return "blocks: not sorted, some rows determine no unknown of their own";
    const auto count = [&](BlockKind k) { return static_cast<std::size_t>(std::count(b.kind.begin(), b.kind.end(), k)); };
    const std::size_t linear = count(BlockKind::Linear), nonlinear = count(BlockKind::Nonlinear);
    return "blocks: " + std::to_string(linear + nonlinear) + " of size one (" + std::to_string(linear) + " linear, " +
           std::to_string(nonlinear) + " nonlinear), " + loops_text(b) + "; " + plural(b.states, "state", "states");
}

}  // namespace zelsim
