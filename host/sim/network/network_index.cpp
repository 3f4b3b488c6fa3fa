// The network's structural index (structural_index.hpp) from its rows, and
// the warning when it is above 1: the integrator solves index-1 systems.
#include <algorithm>

#include "network.hpp"
#include "structural_index.hpp"

namespace zelsim {

namespace {

constexpr std::size_t kListedEquations = 8, kListedUnknowns = 8;

std::string times(int32_t n) {
    return n == 1 ? "once" : n == 2 ? "twice" : std::to_string(n) + " times";
}

}  // namespace

// The continuous rows in their order (component rows, netlist equations,
// node balances, references, inputs): a component row reads its pattern and
// the derivatives its declaration lists; every other row is algebraic. A
// held discrete value is a constant here.
DerivativeIncidence Network::derivative_incidence() const {
    DerivativeIncidence inc;
    inc.unknowns = n_continuous_;
    inc.start.reserve(n_rows() + 1);
    inc.unknown.reserve(entry_unknown_.size() + rate_unknown_.size() + lin_unknown_.size());
    inc.derivative.reserve(inc.unknown.capacity());
    const auto add = [&](int32_t u, bool derivative) {
        if (u >= 0 && static_cast<std::size_t>(u) < n_continuous_) inc.add(u, derivative);
    };
    for (std::size_t r = 0; r < comp_.size(); ++r) {
        const CompRow& row = comp_[r];
        for (int32_t k = 0; k < row.n_entries; ++k) add(entry_unknown_[static_cast<std::size_t>(row.entries + k)], false);
        for (std::size_t k = 0; k < n_rates(r); ++k) add(rate_unknown(r, k), true);
        inc.end_row();
    }
    for (const ExprEq& x : cont_expr_) {
        for (const expr::Slot& sl : x.program.slots())
            if (sl.kind != expr::SlotKind::Previous) add(sl.index, false);
        inc.end_row();
    }
    for (const LinRow& l : lin_) {
        for (int32_t t = 0; t < l.n; ++t) add(lin_unknown_[static_cast<std::size_t>(l.terms + t)], false);
        inc.end_row();
    }
    return inc;
}

// "structural index N: <row> must be differentiated once (<its unknowns>), ...; <consequence>".
void Network::warn_about_index() {
    const DerivativeIncidence inc = derivative_incidence();
    const StructuralIndex s = zelsim::structural_index(inc);
    structural_index_ = s.index;
    if (s.complete && s.index <= 1) return;
    std::vector<std::size_t> rows;
    for (std::size_t r = 0; r < s.differentiations.size(); ++r)
        if (s.differentiations[r] > 0) rows.push_back(r);
    std::stable_sort(rows.begin(), rows.end(), [&](std::size_t a, std::size_t b) {
        return s.differentiations[a] > s.differentiations[b];
    });
    std::string w = "warning: " + netlist_.file + ": structural index " +
                    (s.complete ? std::to_string(s.index) : std::string("above 64")) + ": ";
    for (std::size_t k = 0; k < rows.size() && k < kListedEquations; ++k) {
        const std::size_t r = rows[k];
        std::vector<int32_t> unknowns(inc.unknown.begin() + inc.start[r], inc.unknown.begin() + inc.start[r + 1]);
        std::sort(unknowns.begin(), unknowns.end());
        unknowns.erase(std::unique(unknowns.begin(), unknowns.end()), unknowns.end());
        std::string names;
        for (std::size_t j = 0; j < unknowns.size() && j < kListedUnknowns; ++j)
            names += (j ? ", " : "") + unknown_names_[static_cast<std::size_t>(unknowns[j])];
        if (unknowns.size() > kListedUnknowns) names += ", ...";
        w += (k ? ", the " : "the ") + row_name(r) + " must be differentiated " + times(s.differentiations[r]) + " (" +
             names + ")";
    }
    if (rows.size() > kListedEquations) w += ", and " + std::to_string(rows.size() - kListedEquations) + " more";
    w += "; the simulator integrates index-1 networks: results may be inaccurate or the run may stall";
    warnings_.push_back(std::move(w));
}

}  // namespace zelsim
