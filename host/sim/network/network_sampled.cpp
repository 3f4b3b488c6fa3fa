// The partials the linearised sampled-data map needs beyond the continuous
// Jacobian and the tick system's: how the continuous rows read the held
// values, and how the clocked rows read the samples and the previous-value
// slots. For the analysis only (they allocate).
#include "network.hpp"

namespace zelsim {

// Unknowns at or beyond size() are the discrete ones, renumbered here from 0: with size() 5,
// unknown 7 becomes column 2.
std::vector<Network::Partial> Network::held_partials(double t, const double* y) {
    g_call_site.time = t;
    std::vector<Partial> out;
    for (std::size_t row = 0; row < size(); ++row)
        for (const auto& [u, v] : row_entries(row, y, true))
            if (static_cast<std::size_t>(u) >= size() && v != 0)
                out.push_back({static_cast<int32_t>(row), u - static_cast<int32_t>(size()), v});
    return out;
}

// r runs on through both loops, since tick_match_ is indexed by clocked row, instances' rows
// first; each path to the next row must advance it. On false, out is only partly filled.
bool Network::tick_partials(uint64_t active, TickPartials& out) {
    out = {};
    const double* v = values_.data();
    const auto nc = static_cast<int32_t>(n_continuous_);
    auto add = [&](int32_t row, int32_t u, double value) {
        if (value == 0) return;
        // Discrete columns are dropped, as they belong to the tick system's own Jacobian.
        if (u < nc) out.sampled.push_back({row, u, value});
    };
    int32_t r = 0;
    for (const CompRow& row : tick_comp_) {
        Inst& in = inst_[static_cast<std::size_t>(row.instance)];
        // Bit c of active stands for clock c: active 5 (binary 101) ticks clocks 0 and 2.
        if (!(active >> in.clock & 1u)) {
            // A row at rest says its unknown minus the held value is 0, hence -1.
            out.held.push_back({r, tick_match_[static_cast<std::size_t>(r)], -1.0});
            ++r;
            continue;
        }
        const double* c = entry_coef_.data() + row.entries;
        if (!form(row).linear) {
            // The method reads the instance's x, so gathering comes first; the next nonlinear row
            // overwrites scratch_.
            gather(in, v);
            call(form(row).jacobian, Method::Jacobian, in, scratch_.data());
            c = scratch_.data();
        }
        const int32_t* u = entry_unknown_.data() + row.entries;
        for (int32_t k = 0; k < row.n_entries; ++k)
            if (u[k] >= 0) add(r, u[k], c[k]);
        ++r;
    }
    const expr::Point at{tick_time_, v, nullptr, previous_.data()};
    for (ExprEq& x : tick_expr_) {
        if (!(active >> x.clock & 1u)) {
            out.held.push_back({r, tick_match_[static_cast<std::size_t>(r)], -1.0});
            ++r;
            continue;
        }
        double f = 0;
        if (const expr::Status st = x.program.gradient(at, f, x.gradient.data()); !st.ok()) {
            record_fault(x.program, st);
            return false;
        }
        const auto& slots = x.program.slots();
        for (std::size_t k = 0; k < slots.size(); ++k) {
            if (x.gradient[k] == 0) continue;
            // The index here counts previous-value slots, not unknowns, so it must bypass add's
            // column test.
            if (slots[k].kind == expr::SlotKind::Previous) out.previous.push_back({r, slots[k].index, x.gradient[k]});
            else add(r, slots[k].index, x.gradient[k]);
        }
        ++r;
    }
    return true;
}

}  // namespace zelsim
