#include "structure.hpp"

#include <algorithm>
#include <limits>

namespace zelsim {

namespace {

constexpr int32_t kUnreached = std::numeric_limits<int32_t>::max();

// One phase of Hopcroft–Karp: layers by BFS from the free rows, then
// vertex-disjoint shortest augmenting paths by DFS along the layers.
class HopcroftKarp {
public:
    HopcroftKarp(const Incidence& inc, Matching& m)
        : inc_(inc), m_(m), layer_(inc.rows.size()), next_(inc.rows.size()) {}

    bool layer() {
        std::vector<int32_t> queue;
        for (std::size_t r = 0; r < inc_.rows.size(); ++r) {
            layer_[r] = m_.column_of_row[r] < 0 ? 0 : kUnreached;
            if (layer_[r] == 0) queue.push_back(static_cast<int32_t>(r));
        }
        bool free_column_reached = false;
        for (std::size_t q = 0; q < queue.size(); ++q) {
            const auto r = static_cast<std::size_t>(queue[q]);
            for (int32_t c : inc_.rows[r]) {
                const int32_t owner = m_.row_of_column[static_cast<std::size_t>(c)];
                if (owner < 0) {
                    free_column_reached = true;
                } else if (layer_[static_cast<std::size_t>(owner)] == kUnreached) {
                    layer_[static_cast<std::size_t>(owner)] = layer_[r] + 1;
                    queue.push_back(owner);
                }
            }
        }
        return free_column_reached;
    }

    std::size_t augment_all() {
        std::fill(next_.begin(), next_.end(), 0);
        std::size_t found = 0;
        for (std::size_t r = 0; r < inc_.rows.size(); ++r)
            if (m_.column_of_row[r] < 0 && augment(static_cast<int32_t>(r))) ++found;
        return found;
    }

private:
    // A shortest augmenting path from a free row along the layers, depth
    // first without recursion (a ladder listed end to end makes one path of
    // every row); each row on the path then takes the column it reached.
    bool augment(int32_t root) {
        path_.assign(1, root);
        while (!path_.empty()) {
            const auto r = static_cast<std::size_t>(path_.back());
            const auto& cols = inc_.rows[r];
            if (next_[r] == cols.size()) {
                layer_[r] = kUnreached;  // a dead end for the rest of this phase
                path_.pop_back();
                if (!path_.empty()) ++next_[static_cast<std::size_t>(path_.back())];
                continue;
            }
            const int32_t owner = m_.row_of_column[static_cast<std::size_t>(cols[next_[r]])];
            if (owner < 0) {
                for (const int32_t row : path_) {
                    const auto k = static_cast<std::size_t>(row);
                    const int32_t c = inc_.rows[k][next_[k]++];
                    m_.column_of_row[k] = c;
                    m_.row_of_column[static_cast<std::size_t>(c)] = row;
                }
                return true;
            }
            if (layer_[static_cast<std::size_t>(owner)] == layer_[r] + 1)
                path_.push_back(owner);
            else
                ++next_[r];
        }
        return false;
    }

    const Incidence& inc_;
    Matching& m_;
    std::vector<int32_t> layer_;
    std::vector<std::size_t> next_;
    std::vector<int32_t> path_;
};

// Vertices reached by alternating paths from the given start vertices of one
// side: from a vertex of that side along any edge, back along matched edges.
void alternating_reach(const std::vector<std::vector<int32_t>>& adjacent, const std::vector<int32_t>& partner,
                       std::vector<int32_t> start, std::vector<int32_t>& near, std::vector<int32_t>& far) {
    std::vector<char> seen_near(adjacent.size(), 0), seen_far(partner.size(), 0);
    for (int32_t v : start) seen_near[static_cast<std::size_t>(v)] = 1;
    while (!start.empty()) {
        const int32_t v = start.back();
        start.pop_back();
        near.push_back(v);
        for (int32_t w : adjacent[static_cast<std::size_t>(v)]) {
            if (seen_far[static_cast<std::size_t>(w)]) continue;
            seen_far[static_cast<std::size_t>(w)] = 1;
            far.push_back(w);
            const int32_t back = partner[static_cast<std::size_t>(w)];
            if (back >= 0 && !seen_near[static_cast<std::size_t>(back)]) {
                seen_near[static_cast<std::size_t>(back)] = 1;
                start.push_back(back);
            }
        }
    }
    std::sort(near.begin(), near.end());
    std::sort(far.begin(), far.end());
}

}  // namespace

Matching maximum_matching(const Incidence& inc) {
    Matching m;
    m.column_of_row.assign(inc.rows.size(), -1);
    m.row_of_column.assign(inc.columns, -1);
    HopcroftKarp hk(inc, m);
    while (hk.layer()) {
        const std::size_t found = hk.augment_all();
        if (found == 0) break;
        m.size += found;
    }
    return m;
}

CoarseDecomposition coarse_decomposition(const Incidence& inc, const Matching& m) {
    std::vector<std::vector<int32_t>> rows_of_column(inc.columns);
    for (std::size_t r = 0; r < inc.rows.size(); ++r)
        for (int32_t c : inc.rows[r]) rows_of_column[static_cast<std::size_t>(c)].push_back(static_cast<int32_t>(r));
    std::vector<int32_t> free_columns, free_rows;
    for (std::size_t c = 0; c < inc.columns; ++c)
        if (m.row_of_column[c] < 0) free_columns.push_back(static_cast<int32_t>(c));
    for (std::size_t r = 0; r < inc.rows.size(); ++r)
        if (m.column_of_row[r] < 0) free_rows.push_back(static_cast<int32_t>(r));
    CoarseDecomposition d;
    alternating_reach(rows_of_column, m.column_of_row, free_columns, d.under_columns, d.under_rows);
    alternating_reach(inc.rows, m.row_of_column, free_rows, d.over_rows, d.over_columns);
    return d;
}

namespace {

// Rows against the unknowns they may determine; clocked rows take no
// derivative unknown, and only the rows `keep` chooses take part.
template <class Keep>
Incidence candidates(const std::vector<std::vector<int32_t>>& rows, const std::vector<int32_t>& row_clock,
                     const std::vector<char>& rate, Keep keep) {
    Incidence inc{rate.size(), {}};
    for (std::size_t r = 0; r < rows.size(); ++r) {
        std::vector<int32_t> cols;
        for (int32_t u : rows[r])
            if (u >= 0 && keep(r, u) && (row_clock[r] < 0 || !rate[static_cast<std::size_t>(u)])) cols.push_back(u);
        inc.rows.push_back(std::move(cols));
    }
    return inc;
}

}  // namespace

std::vector<int32_t> assign_partitions(const std::vector<std::vector<int32_t>>& rows,
                                       const std::vector<int32_t>& row_clock, const std::vector<char>& rate) {
    const auto any = [](std::size_t, int32_t) { return true; };
    Matching m = maximum_matching(candidates(rows, row_clock, rate, any));
    if (m.size != rate.size() || m.size != rows.size()) {
        // No partition of the whole: the continuous rows choose first, so the
        // structural check reports the clocked rows that are left without unknowns.
        const Matching first = maximum_matching(
            candidates(rows, row_clock, rate, [&](std::size_t r, int32_t) { return row_clock[r] < 0; }));
        m = maximum_matching(candidates(rows, row_clock, rate, [&](std::size_t r, int32_t u) {
            return row_clock[r] < 0 ? first.row_of_column[static_cast<std::size_t>(u)] == static_cast<int32_t>(r)
                                    : first.row_of_column[static_cast<std::size_t>(u)] < 0;
        }));
    }
    // Unpaired: continuous when a continuous row reads it, else the clock of the first row that does
    // (one pass over the rows, so a row reading N unknowns costs O(N)).
    std::vector<int32_t> first_clock(rate.size(), -2);
    for (std::size_t r = 0; r < rows.size(); ++r)
        for (int32_t u : rows[r]) {
            if (u < 0 || static_cast<std::size_t>(u) >= rate.size()) continue;
            int32_t& f = first_clock[static_cast<std::size_t>(u)];
            f = row_clock[r] < 0 ? -1 : f == -2 ? row_clock[r] : f;
        }
    std::vector<int32_t> clock(rate.size(), -1);
    for (std::size_t u = 0; u < rate.size(); ++u) {
        const int32_t r = m.row_of_column[u];
        clock[u] = r >= 0 ? row_clock[static_cast<std::size_t>(r)] : first_clock[u] == -2 ? -1 : first_clock[u];
    }
    return clock;
}

}  // namespace zelsim
