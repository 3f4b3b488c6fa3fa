// The network's structural index (structural_index.hpp) from its rows.
#include "blocks.hpp"
#include "network.hpp"
#include "structural_index.hpp"

namespace zelsim {

// The continuous rows in their order (component rows, netlist equations,
// node balances, references, inputs, differentiated rows): a component row
// reads its pattern and the derivatives its declaration lists with a
// non-zero coefficient; a netlist equation its der() slots as derivatives;
// a differentiated row the derivatives of what its row reads (a dummy
// derivative as a value). A held discrete value is a constant here.
// Linear entries: every entry of a linear plug-in row, node balance,
// reference, input or differentiated linear row; a derivative term m y'
// (or m y[dummy]) of any plug-in row; the rates of a differentiated row
// (their coefficients are partials at the values). A netlist equation and a
// nonlinear plug-in row's pattern are taken as nonlinear.
DerivativeIncidence Network::derivative_incidence(std::vector<char>* linear) const {
    DerivativeIncidence inc;
    inc.unknowns = n_continuous_;
    inc.start.reserve(n_rows() + diff_.size() + 1);
    inc.unknown.reserve(entry_unknown_.size() + rate_unknown_.size() + lin_unknown_.size() + 2 * diff_unknown_.size());
    inc.derivative.reserve(inc.unknown.capacity());
    const auto add = [&](int32_t u, bool derivative, bool is_linear) {
        if (u < 0 || static_cast<std::size_t>(u) >= n_continuous_) return;
        inc.add(u, derivative);
        if (linear) linear->push_back(is_linear ? 1 : 0);
    };
    std::vector<std::vector<int32_t>> dummy_rates(comp_.size());
    for (std::size_t k = 0; k < dummy_rate_row_.size(); ++k)
        dummy_rates[static_cast<std::size_t>(dummy_rate_row_[k])].push_back(dummy_rate_unknown_[k]);
    for (std::size_t r = 0; r < comp_.size(); ++r) {
        const CompRow& row = comp_[r];
        const bool linear_form = form(row).linear;
        for (int32_t k = 0; k < row.n_entries; ++k)
            add(entry_unknown_[static_cast<std::size_t>(row.entries + k)], false, linear_form);
        for (std::size_t k = 0; k < n_rates(r); ++k) add(rate_unknown(r, k), true, true);
        for (const int32_t d : dummy_rates[r]) add(d, false, true);
        inc.end_row();
    }
    for (const ExprEq& x : cont_expr_) {
        for (const expr::Slot& sl : x.program.slots())
            if (sl.kind != expr::SlotKind::Previous) add(sl.index, sl.kind == expr::SlotKind::Derivative, false);
        inc.end_row();
    }
    for (const LinRow& l : lin_) {
        for (int32_t t = 0; t < l.n; ++t) add(lin_unknown_[static_cast<std::size_t>(l.terms + t)], false, true);
        inc.end_row();
    }
    for (const DiffRow& d : diff_) {
        for (int32_t t = 0; t < d.n; ++t) {
            const auto k = static_cast<std::size_t>(d.terms + t);
            add(diff_rate_[k], diff_is_state_[k] != 0, true);
            if (d.kind != DiffRow::Kind::Linear) add(diff_unknown_[k], false, false);
        }
        inc.end_row();
    }
    return inc;
}

std::string Network::block_summary() const {
    std::vector<char> linear;
    const DerivativeIncidence inc = derivative_incidence(&linear);
    return blocks_summary(sort_blocks(inc, determining_matching(inc), linear));
}

// The base system's index; a reduced network must come out of index 1 or less.
void Network::find_index() {
    const StructuralIndex s = zelsim::structural_index(derivative_incidence());
    if (plan_.empty()) {
        structural_index_ = s.index;
        return;
    }
    structural_index_ = plan_.index;
    if (!s.complete || s.index > 1)
        throw AssemblyError(netlist_.file + ": the network reduced from structural index " + std::to_string(plan_.index) +
                            " is still of index " + (s.complete ? std::to_string(s.index) : std::string("above 64")) +
                            "; its hidden constraints need more than one differentiation each");
}

int32_t Network::input_rate_row(std::size_t k) const {
    for (std::size_t r = 0; r < diff_.size(); ++r)
        if (static_cast<std::size_t>(diff_[r].of) == input_row(k)) return static_cast<int32_t>(n_base_rows_ + r);
    return -1;
}

int32_t Network::derivative_of(std::size_t u) const {
    if (u < n_base_unknowns_ || u >= n_base_unknowns_ + plan_.dummies.size()) return -1;
    return plan_.dummies[u - n_base_unknowns_];
}

}  // namespace zelsim
