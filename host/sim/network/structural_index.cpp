/*
 * Differentiates equations until each original row, or a derivative of it, is paired with a
 * highest derivative, then reads the structural index off the counts. The constructor flattens the
 * incidence into arrays, run() starts from a maximum matching and repairs it row by row, and
 * result() summarises the outcome. Inside run(), a failed augment() leaves its search in the
 * coloured lists, and differentiate_blocking_set() must consume them before the next search resets
 * them. Variables and equations are only appended, so an id stays usable while the arrays grow.
 */
#include "structural_index.hpp"

#include <algorithm>

#include "structure.hpp"

namespace zelsim {

namespace {

// The growing system of Pantelides' algorithm. A variable is an unknown at a
// derivative order; it is deleted once its own derivative exists (only the
// highest derivatives are solved for). An equation is an original row or a
// derivative of one; its variables sit in one arena.
class Pantelides {
public:
    explicit Pantelides(const DerivativeIncidence& inc) {
        const std::size_t n = inc.unknowns;
        var_unknown_.resize(n);
        for (std::size_t u = 0; u < n; ++u) var_unknown_[u] = static_cast<int32_t>(u);
        var_order_.assign(n, 0);
        higher_.assign(n, -1);
        // First derivatives get their ids before the rows are read, because a row that reads a
        // derivative stores the unknown's higher_. An unknown gets one derivative however many
        // entries name it: with 2 unknowns and two entries for the derivative of 0, only variable
        // 2 is added.
        for (std::size_t k = 0; k < inc.unknown.size(); ++k)
            if (inc.derivative[k] && valid(inc, k) && higher_[static_cast<std::size_t>(inc.unknown[k])] < 0)
                derive(inc.unknown[k]);
        rows_ = inc.rows();
        for (std::size_t r = 0; r < inc.rows(); ++r) {
            eq_begin_.push_back(static_cast<int64_t>(arena_.size()));
            for (int64_t k = inc.start[r]; k < inc.start[r + 1]; ++k) {
                const auto e = static_cast<std::size_t>(k);
                if (!valid(inc, e)) continue;
                const int32_t u = inc.unknown[e];
                arena_.push_back(inc.derivative[e] ? higher_[static_cast<std::size_t>(u)] : u);
            }
            eq_end_.push_back(static_cast<int64_t>(arena_.size()));
            eq_origin_.push_back(static_cast<int32_t>(r));
            eq_count_.push_back(0);
        }
        assign_.assign(var_unknown_.size(), -1);
        var_mark_.assign(var_unknown_.size(), 0);
        derivative_of_eq_.assign(eq_begin_.size(), -1);
    }

    // Pairs the original rows with highest derivatives (Hopcroft–Karp), then
    // differentiates each set that blocks an unpaired row.
    bool run(int32_t max_differentiations) {
        // A deleted variable keeps its column but gets no entries, so column numbers equal
        // variable ids and the matching can be copied straight into assign_.
        Incidence start{var_unknown_.size(), std::vector<std::vector<int32_t>>(eq_begin_.size())};
        for (std::size_t e = 0; e < eq_begin_.size(); ++e)
            for (int64_t k = eq_begin_[e]; k < eq_end_[e]; ++k)
                if (!deleted(arena_[static_cast<std::size_t>(k)])) start.rows[e].push_back(arena_[static_cast<std::size_t>(k)]);
        const Matching m = maximum_matching(start);
        std::copy(m.row_of_column.begin(), m.row_of_column.end(), assign_.begin());
        for (std::size_t r = 0; r < m.column_of_row.size(); ++r) {
            if (m.column_of_row[r] >= 0) continue;
            auto i = static_cast<int32_t>(r);
            // On failure the derivative of i takes over and must find a partner itself. Take rows
            // {x', y} and {x}, with x, y, x' as variables 0, 1, 2. The matching pairs row 0 with
            // 2; row 1 reads only the deleted 0 and fails. Its derivative, equation 2, reads
            // variable 2, moves row 0 on to variable 1 and is paired. The counts are 0 and 1, so
            // the index is 2.
            while (!augment(i)) {
                if (eq_count_[static_cast<std::size_t>(i)] >= max_differentiations) return false;
                i = differentiate_blocking_set(i);
            }
        }
        return true;
    }

    StructuralIndex result(bool complete) const {
        StructuralIndex s;
        s.complete = complete;
        s.differentiations.assign(rows_, 0);
        for (std::size_t e = 0; e < eq_origin_.size(); ++e) {
            int32_t& d = s.differentiations[static_cast<std::size_t>(eq_origin_[e])];
            d = std::max(d, eq_count_[e]);
        }
        const int32_t most = s.differentiations.empty() ? 0 : *std::max_element(s.differentiations.begin(), s.differentiations.end());
        bool algebraic = false;  // an equation paired with an unknown's value, not a derivative
        for (std::size_t v = 0; v < assign_.size(); ++v)
            algebraic = algebraic || (assign_[v] >= 0 && var_order_[v] == 0 && !deleted(static_cast<int32_t>(v)));
        // Counts reached before the bound stopped the run stay in the result, although the index
        // is then -1.
        s.index = !complete ? -1 : most > 0 ? most + 1 : algebraic ? 1 : 0;
        return s;
    }

private:
    static bool valid(const DerivativeIncidence& inc, std::size_t k) {
        return inc.unknown[k] >= 0 && static_cast<std::size_t>(inc.unknown[k]) < inc.unknowns;
    }
    bool deleted(int32_t v) const { return higher_[static_cast<std::size_t>(v)] >= 0; }

    // Grows only the arrays that describe variables; the callers size assign_ and var_mark_ before
    // indexing them with the new id.
    int32_t derive(int32_t v) {
        const auto id = static_cast<int32_t>(var_unknown_.size());
        var_unknown_.push_back(var_unknown_[static_cast<std::size_t>(v)]);
        var_order_.push_back(var_order_[static_cast<std::size_t>(v)] + 1);
        higher_.push_back(-1);
        higher_[static_cast<std::size_t>(v)] = id;
        return id;
    }

    // An augmenting path from equation i along the highest derivatives,
    // depth first without recursion; on failure the coloured equations and
    // variables are the set that blocks i.
    bool augment(int32_t i) {
        // A new stamp makes earlier marks stale, so var_mark_ needs no clearing between searches.
        ++stamp_;
        coloured_eqs_.assign(1, i);
        coloured_vars_.clear();
        stack_.assign(1, Frame{i, eq_begin_[static_cast<std::size_t>(i)], -1});
        while (!stack_.empty()) {
            // f refers into stack_, so it must not be used after the push_back below, which may
            // move the frames.
            Frame& f = stack_.back();
            if (f.next == eq_end_[static_cast<std::size_t>(f.eq)]) {
                stack_.pop_back();
                continue;
            }
            const int32_t v = arena_[static_cast<std::size_t>(f.next++)];
            if (deleted(v) || var_mark_[static_cast<std::size_t>(v)] == stamp_) continue;
            var_mark_[static_cast<std::size_t>(v)] = stamp_;
            coloured_vars_.push_back(v);
            f.via = v;
            const int32_t owner = assign_[static_cast<std::size_t>(v)];
            if (owner < 0) {
                // Flips the path: with frames (i via a) and (e via b) and b free, a passes from e
                // to i and e takes b, so no equation already paired loses its place.
                for (const Frame& g : stack_) assign_[static_cast<std::size_t>(g.via)] = g.eq;
                return true;
            }
            coloured_eqs_.push_back(owner);
            stack_.push_back(Frame{owner, eq_begin_[static_cast<std::size_t>(owner)], -1});
        }
        return false;
    }

    // Every coloured variable gains its derivative, every coloured equation
    // its derivative (reading the derivatives of its variables), paired as
    // before one order up; returns the derivative of i.
    int32_t differentiate_blocking_set(int32_t i) {
        for (int32_t v : coloured_vars_) derive(v);
        assign_.resize(var_unknown_.size(), -1);
        var_mark_.resize(var_unknown_.size(), 0);
        for (int32_t coloured : coloured_eqs_) {
            const auto l = static_cast<std::size_t>(coloured);
            const auto id = static_cast<int32_t>(eq_begin_.size());
            ++stamp_;
            eq_begin_.push_back(static_cast<int64_t>(arena_.size()));
            for (int64_t k = eq_begin_[l]; k < eq_end_[l]; ++k) {
                // higher_ is set for every variable read here: the failed search coloured each one
                // that was not deleted, and those were derived above.
                const int32_t d = higher_[static_cast<std::size_t>(arena_[static_cast<std::size_t>(k)])];
                if (var_mark_[static_cast<std::size_t>(d)] == stamp_) continue;
                var_mark_[static_cast<std::size_t>(d)] = stamp_;
                arena_.push_back(d);
            }
            eq_end_.push_back(static_cast<int64_t>(arena_.size()));
            eq_origin_.push_back(eq_origin_[l]);
            eq_count_.push_back(eq_count_[l] + 1);
            derivative_of_eq_.push_back(-1);
            derivative_of_eq_[l] = id;
        }
        // Each coloured variable had an owner, which the search coloured too, so the owner's
        // derivative exists by now. The derivative of i receives no variable here; run() searches
        // for one next.
        for (int32_t v : coloured_vars_) {
            const auto owner = static_cast<std::size_t>(assign_[static_cast<std::size_t>(v)]);
            assign_[static_cast<std::size_t>(higher_[static_cast<std::size_t>(v)])] = derivative_of_eq_[owner];
        }
        return derivative_of_eq_[static_cast<std::size_t>(i)];
    }

    struct Frame {
        int32_t eq;
        int64_t next;
        int32_t via;
    };
    std::vector<int32_t> var_unknown_, var_order_, higher_, assign_;
    std::vector<int64_t> eq_begin_, eq_end_;
    std::vector<int32_t> eq_origin_, eq_count_, arena_;
    std::vector<int32_t> var_mark_, derivative_of_eq_;
    std::size_t rows_ = 0;
    int32_t stamp_ = 0;
    std::vector<int32_t> coloured_eqs_, coloured_vars_;
    std::vector<Frame> stack_;
};

}  // namespace

StructuralIndex structural_index(const DerivativeIncidence& inc, int32_t max_differentiations) {
    Pantelides p(inc);
    const bool complete = p.run(max_differentiations);
    return p.result(complete);
}

}  // namespace zelsim
