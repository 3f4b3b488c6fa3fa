// The evaluator's part of index reduction: the differentiated rows
// (network_tables.hpp, DiffRow). Row r's value is sum_k dG/dy_k * D(y_k)
// minus an input's rate; its Jacobian has the partials times cj in the
// columns of states (D = y'), times 1 in those of dummy derivatives, and for
// a nonlinear row the second-order term d/dy (dG/dy . D), the central
// difference of the row's gradient at y -+ eps D (and t -+ eps) over 2 eps.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

#include "network.hpp"

namespace zelsim {

namespace {

// A step along D for a central difference: its truncation error (eps^2)
// and its rounding error (DBL_EPSILON / eps) balance at eps ~ DBL_EPSILON^(1/3).
double difference_step(double x_size, double d_size) {
    return d_size > 0 ? std::cbrt(DBL_EPSILON) * (1.0 + x_size) / d_size : 0.0;
}

}  // namespace

double Network::rate_of_term(std::size_t k, const double* y, const double* yp) const {
    const int32_t c = diff_rate_[k];
    return diff_is_state_[k] ? yp[c] : y[c];
}

// The row's partials dG/dy_k into `partials` (by term) at the instance's gathered x.
void Network::component_partials(const DiffRow& d, Inst& in, double* out) {
    const CompRow& row = comp_[static_cast<std::size_t>(d.of)];
    call(form(row).jacobian, Method::Jacobian, in, out);
}

void Network::differentiated_residual(double t, const double* y, const double* yp, double* res) {
    const expr::Point at{t, y, yp, nullptr};
    for (std::size_t r = 0; r < diff_.size(); ++r) {
        const DiffRow& d = diff_[r];
        const auto first = static_cast<std::size_t>(d.terms);
        const auto last = first + static_cast<std::size_t>(d.n);
        double f = 0;
        switch (d.kind) {
        case DiffRow::Kind::Linear:
            for (std::size_t k = first; k < last; ++k) f += diff_coef_[k] * rate_of_term(k, y, yp);
            if (d.f) f -= d.f->rate(t, epoch_);
            break;
        case DiffRow::Kind::Component: {
            Inst& in = inst_[static_cast<std::size_t>(comp_[static_cast<std::size_t>(d.of)].instance)];
            gather(in, y);
            component_partials(d, in, scratch_.data());
            for (std::size_t k = first; k < last; ++k)
                f += scratch_[static_cast<std::size_t>(diff_local_[k])] * rate_of_term(k, y, yp);
            break;
        }
        case DiffRow::Kind::Expression: {
            ExprEq& x = cont_expr_[static_cast<std::size_t>(d.of) - comp_.size()];
            double value = 0, d_time = 0;
            if (const expr::Status st = x.program.gradient(at, value, x.gradient.data(), d_time); !st.ok()) {
                record_fault(x.program, st);
                f = std::numeric_limits<double>::quiet_NaN();
                break;
            }
            f = d_time;
            for (std::size_t k = first; k < last; ++k)
                f += x.gradient[static_cast<std::size_t>(diff_local_[k])] * rate_of_term(k, y, yp);
            break;
        }
        }
        res[r] = f;
    }
}

void Network::differentiated_jacobian(double t, double cj, const double* y, const double* yp, double* values) {
    for (std::size_t r = 0; r < diff_.size(); ++r) {
        const DiffRow& d = diff_[r];
        const auto first = static_cast<std::size_t>(d.terms);
        const auto last = first + static_cast<std::size_t>(d.n);
        if (d.kind == DiffRow::Kind::Linear) {
            for (std::size_t k = first; k < last; ++k)
                if (diff_slot_[k] >= 0) values[diff_slot_[k]] += diff_coef_[k] * (diff_is_state_[k] ? cj : 1.0);
            continue;
        }
        if (d.kind == DiffRow::Kind::Component)
            component_row_jacobian(d, cj, y, yp, values);
        else
            expression_row_jacobian(d, t, cj, y, yp, values);
    }
}

void Network::component_row_jacobian(const DiffRow& d, double cj, const double* y, const double* yp, double* values) {
    const auto first = static_cast<std::size_t>(d.terms);
    const auto last = first + static_cast<std::size_t>(d.n);
    const CompRow& row = comp_[static_cast<std::size_t>(d.of)];
    Inst& in = inst_[static_cast<std::size_t>(row.instance)];
    const std::vector<int32_t>& pattern = equation(row).pattern;
    gather(in, y);
    component_partials(d, in, scratch_.data());
    double x_size = 0, d_size = 0;
    for (std::size_t k = first; k < last; ++k) {
        const auto j = static_cast<std::size_t>(diff_local_[k]);
        if (diff_slot_[k] >= 0) values[diff_slot_[k]] += scratch_[j] * (diff_is_state_[k] ? cj : 1.0);
        x_size = std::max(x_size, std::fabs(in.x[static_cast<std::size_t>(pattern[j])]));
        d_size = std::max(d_size, std::fabs(rate_of_term(k, y, yp)));
    }
    const double eps = difference_step(x_size, d_size);
    if (!(eps > 0) || !std::isfinite(eps)) return;
    const auto shift = [&](double by) {
        gather(in, y);
        for (std::size_t k = first; k < last; ++k)
            in.x[static_cast<std::size_t>(pattern[static_cast<std::size_t>(diff_local_[k])])] += by * rate_of_term(k, y, yp);
    };
    shift(eps);
    component_partials(d, in, diff_scratch_.data());
    shift(-eps);
    component_partials(d, in, scratch_.data());
    for (std::size_t k = first; k < last; ++k) {
        const auto j = static_cast<std::size_t>(diff_local_[k]);
        if (diff_value_slot_[k] >= 0) values[diff_value_slot_[k]] += (diff_scratch_[j] - scratch_[j]) / (2 * eps);
    }
    gather(in, y);  // the instance's values are those of the latest evaluation
}

void Network::expression_row_jacobian(const DiffRow& d, double t, double cj, const double* y, const double* yp,
                                      double* values) {
    const auto first = static_cast<std::size_t>(d.terms);
    const auto last = first + static_cast<std::size_t>(d.n);
    ExprEq& x = cont_expr_[static_cast<std::size_t>(d.of) - comp_.size()];
    const expr::Point at{t, y, yp, nullptr};
    double value = 0, d_time = 0;
    if (const expr::Status st = x.program.gradient(at, value, x.gradient.data(), d_time); !st.ok()) {
        record_fault(x.program, st);
        return;
    }
    double y_size = std::fabs(t), d_size = 1.0;  // time moves at rate 1
    for (std::size_t k = first; k < last; ++k) {
        if (diff_slot_[k] >= 0)
            values[diff_slot_[k]] += x.gradient[static_cast<std::size_t>(diff_local_[k])] * (diff_is_state_[k] ? cj : 1.0);
        y_size = std::max(y_size, std::fabs(y[diff_unknown_[k]]));
        d_size = std::max(d_size, std::fabs(rate_of_term(k, y, yp)));
    }
    const double eps = difference_step(y_size, d_size);
    // The gradient at (y + by D, t + by) into `into`.
    const auto gradient_at = [&](double by, double* into) {
        shifted_.assign(y, y + n_unknowns());
        for (std::size_t k = first; k < last; ++k)
            shifted_[static_cast<std::size_t>(diff_unknown_[k])] += by * rate_of_term(k, y, yp);
        const expr::Point moved{t + by, shifted_.data(), yp, nullptr};
        const expr::Status st = x.program.gradient(moved, value, into, d_time);
        if (!st.ok()) record_fault(x.program, st);
        return st.ok();
    };
    if (!gradient_at(eps, diff_scratch_.data()) || !gradient_at(-eps, x.gradient.data())) return;
    for (std::size_t k = first; k < last; ++k) {
        const auto j = static_cast<std::size_t>(diff_local_[k]);
        if (diff_value_slot_[k] >= 0) values[diff_value_slot_[k]] += (diff_scratch_[j] - x.gradient[j]) / (2 * eps);
    }
}

// A differentiated row's dG/dy for the diagnostics: the partial of the base
// row on each dummy derivative; a state read through its derivative as 0.
Network::Entries Network::differentiated_entries(std::size_t r, const double* y) {
    const DiffRow& d = diff_[r];
    Entries base = row_entries(static_cast<std::size_t>(d.of), y);
    Entries out;
    for (int32_t t = 0; t < d.n; ++t) {
        const auto k = static_cast<std::size_t>(d.terms + t);
        double partial = 0;
        for (const auto& [u, v] : base)
            if (u == diff_unknown_[k]) partial += v;
        out.emplace_back(diff_is_state_[k] ? diff_unknown_[k] : diff_rate_[k], diff_is_state_[k] ? 0.0 : partial);
    }
    return out;
}

}  // namespace zelsim
