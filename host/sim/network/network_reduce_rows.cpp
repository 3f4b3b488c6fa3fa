// The builder's part of index reduction (index_reduction.hpp): the
// derivatives of the plan's rows as rows of their own, each term on the
// unknown holding the derivative of what the row reads.
#include <algorithm>

#include "network_assembly.hpp"

namespace zelsim {

void NetworkBuilder::add_differentiated_rows(Rows& rows) {
    for (const int32_t of : plan_.rows) add_differentiated_row(rows, of);
    std::size_t most = scratch_.size();
    for (const ExprEq& x : cont_expr_) most = std::max(most, x.program.slots().size());
    diff_scratch_.assign(most, 0.0);
}

// Row `of` of the base system differentiated: a linear row by its constant
// coefficients, a plug-in's nonlinear algebraic row by its Jacobian at run
// time (and its second-order term by a difference of Jacobians), a netlist
// equation by its gradient. A held discrete value has no derivative between
// ticks: its term is left out. The plan holds no row with derivative terms.
void NetworkBuilder::add_differentiated_row(Rows& rows, int32_t of) {
    DiffRow d{of, DiffRow::Kind::Linear, static_cast<int32_t>(diff_unknown_.size()), 0, nullptr};
    std::vector<int32_t> reads;
    const auto term = [&](int32_t u, int32_t local, double coefficient) {
        if (u < 0 || static_cast<std::size_t>(u) >= n_base_unknowns_) return;
        const int32_t dummy = dummy_of_[static_cast<std::size_t>(u)];
        diff_unknown_.push_back(u);
        diff_local_.push_back(local);
        diff_coef_.push_back(coefficient);
        diff_rate_.push_back(dummy >= 0 ? dummy : u);
        diff_is_state_.push_back(dummy >= 0 ? 0 : 1);
        diff_slot_.push_back(-1);
        diff_value_slot_.push_back(-1);
        reads.push_back(dummy >= 0 ? dummy : u);
        if (d.kind != DiffRow::Kind::Linear) reads.push_back(u);
        ++d.n;
    };
    const auto r = static_cast<std::size_t>(of);
    if (r < comp_.size()) {
        const CompRow& row = comp_[r];
        const ModelEquation& e = equation(row);
        if (!e.linear) d.kind = DiffRow::Kind::Component;
        for (int32_t k = 0; k < row.n_entries; ++k) {
            const auto entry = static_cast<std::size_t>(row.entries + k);
            term(entry_unknown_[entry], k, entry_coef_[entry]);
        }
    } else if (r < comp_.size() + cont_expr_.size()) {
        d.kind = DiffRow::Kind::Expression;
        const auto& slots = cont_expr_[r - comp_.size()].program.slots();
        for (std::size_t k = 0; k < slots.size(); ++k) term(slots[k].index, static_cast<int32_t>(k), 0.0);
    } else {
        const LinRow& l = lin_[r - comp_.size() - cont_expr_.size()];
        d.f = l.f;
        for (int32_t t = 0; t < l.n; ++t) {
            const auto e = static_cast<std::size_t>(l.terms + t);
            term(lin_unknown_[e], t, lin_coef_[e]);
        }
    }
    diff_.push_back(d);
    add_continuous_row(rows, std::move(reads));
    rows.notes.back() = "the derivative of a hidden constraint";
}

}  // namespace zelsim
