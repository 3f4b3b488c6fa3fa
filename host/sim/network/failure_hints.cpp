// What a user can act on when the solver fails or stalls: unknowns whose
// value is rounding noise at their tolerance (raise their [nominal]), and
// states that algebraic equations alone fix (an inductor's current through an
// open switch). Error path only; it may allocate.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <sstream>

#include "network.hpp"
#include "zero_parameters.hpp"
#include "number_text.hpp"

namespace zelsim {

using zelhost::general_text;

namespace {

// Networks larger than this get no rounding estimate (a dense factorisation).
constexpr std::size_t kDenseLimit = 1500;
// Rounding that moves an unknown by this share of its tolerance defeats the
// error test and the Newton iteration's convergence test.
constexpr double kNoiseShare = 0.1;
// The share of its tolerance a suggested [nominal] leaves to the noise.
constexpr double kSuggestedShare = 0.01;

// Solves a x = b for several right-hand sides by LU with partial pivoting (a
// row-major, overwritten); false when a pivot vanishes.
bool solve_dense(std::vector<double>& a, std::size_t n, std::vector<std::vector<double>>& rhs) {
    std::vector<std::size_t> perm(n);
    for (std::size_t k = 0; k < n; ++k) {
        std::size_t p = k;
        for (std::size_t i = k + 1; i < n; ++i)
            if (std::fabs(a[i * n + k]) > std::fabs(a[p * n + k])) p = i;
        if (!(std::fabs(a[p * n + k]) > 0) || !std::isfinite(a[p * n + k])) return false;
        perm[k] = p;
        if (p != k)
            for (std::size_t j = 0; j < n; ++j) std::swap(a[k * n + j], a[p * n + j]);
        for (std::size_t i = k + 1; i < n; ++i) {
            const double f = a[i * n + k] /= a[k * n + k];
            if (f != 0)
                for (std::size_t j = k + 1; j < n; ++j) a[i * n + j] -= f * a[k * n + j];
        }
    }
    for (auto& b : rhs) {
        for (std::size_t k = 0; k < n; ++k) {
            std::swap(b[k], b[perm[k]]);
            for (std::size_t i = k + 1; i < n; ++i) b[i] -= a[i * n + k] * b[k];
        }
        for (std::size_t k = n; k-- > 0;) {
            for (std::size_t j = k + 1; j < n; ++j) b[k] -= a[k * n + j] * b[j];
            b[k] /= a[k * n + k];
        }
    }
    return true;
}

std::string nominal_suggestion(double noise, double atol) {
    const double wanted = noise / (kSuggestedShare * atol);
    return general_text(std::pow(10.0, std::ceil(std::log10(wanted))), 3);
}

}  // namespace

// Each row's rounding floor: the unit roundoff of its largest term, derivative
// terms included. Mapped through the iteration matrix dG/dy + cj dG/dy' (with
// a few sign patterns, so that the floors add up rather than cancel), it is
// how far rounding alone moves each unknown: more than a tenth of its
// absolute tolerance, and no step size passes the tests.
std::string Network::rounding_hints(double t, const double* y, const double* yp, double cj) {
    const std::size_t n = size();
    if (n == 0 || n > kDenseLimit || n_rows() != n || !std::isfinite(cj)) return "";
    std::vector<double> floor(n, 0.0);
    for (std::size_t r = 0; r < n; ++r) {
        double largest = 0;
        for (const auto& [u, v] : row_entries(r, y))
            largest = std::max(largest, std::fabs(v * y[static_cast<std::size_t>(u)]));
        if (r < comp_.size())
            for (std::size_t k = 0; k < n_rates(r); ++k)
                largest = std::max(largest, std::fabs(rate_m(r, k) * yp[static_cast<std::size_t>(rate_unknown(r, k))]));
        floor[r] = std::isfinite(largest) ? 0.5 * DBL_EPSILON * largest : 0.0;
    }
    std::vector<double> values(rowind_.size()), a(n * n, 0.0);
    jacobian(t, cj, y, values.data(), yp);
    for (std::size_t c = 0; c + 1 < colptr_.size(); ++c)
        for (int64_t k = colptr_[c]; k < colptr_[c + 1]; ++k)
            a[static_cast<std::size_t>(rowind_[static_cast<std::size_t>(k)]) * n + c] += values[static_cast<std::size_t>(k)];
    std::vector<std::vector<double>> rhs(4, floor);
    uint32_t state = 12345;  // a fixed sequence of signs: the same hint every time
    for (auto& b : rhs)
        for (double& v : b) {
            state = state * 1664525u + 1013904223u;
            if (state & 0x80000000u) v = -v;
        }
    if (!solve_dense(a, n, rhs)) return "";
    const std::vector<double> nominal = unknown_nominals();
    struct Noisy {
        double share, noise;
        std::size_t u;
    };
    std::vector<Noisy> noisy;
    double atol_needed = 0;
    for (std::size_t u = 0; u < n; ++u) {
        double noise = 0;
        for (const auto& b : rhs) noise = std::max(noise, std::fabs(b[u]));
        // Against the absolute part alone: the values pass through zero.
        const double tolerance = netlist_.atol * nominal[u];
        if (!std::isfinite(noise) || !(noise > kNoiseShare * tolerance)) continue;
        noisy.push_back({noise / tolerance, noise, u});
        atol_needed = std::max(atol_needed, noise / (kSuggestedShare * nominal[u]));
    }
    if (noisy.empty()) return "";
    std::sort(noisy.begin(), noisy.end(), [](const Noisy& x, const Noisy& z) { return x.share > z.share; });
    std::ostringstream s;
    s << "\n  rounding alone moves these unknowns by more than a tenth of their absolute tolerance"
         " (absolute_tolerance x nominal), so no step size meets the solver's tests:";
    std::string suggestion;
    for (std::size_t k = 0; k < noisy.size(); ++k) {
        const Noisy& x = noisy[k];
        const std::string& name = unknown_names_[x.u];
        if (k < 10)
            s << "\n    " << name << " = " << general_text(y[x.u], 6) << ": moved by about " << general_text(x.noise, 3)
              << ", " << general_text(x.share, 3) << " times its absolute tolerance (nominal " << general_text(nominal[x.u], 6)
              << ")";
        suggestion += (suggestion.empty() ? "" : ", ") + ("\"" + name + "\" = " + nominal_suggestion(x.noise, netlist_.atol));
    }
    if (noisy.size() > 10) s << "\n    and " << noisy.size() - 10 << " more";
    s << "\n  hint: these values carry the rounding of much larger terms (a sum of large currents through a large"
         " resistance?): raise their typical magnitudes so that their tolerances lie above the noise, [nominal] "
      << suggestion << "; or absolute_tolerance = "
      << general_text(std::pow(10.0, std::ceil(std::log10(atol_needed))), 3);
    return s.str();
}

// Whether a row carries no derivative at this point.
bool Network::algebraic_row(std::size_t r) const {
    if (r < comp_.size()) {
        for (std::size_t k = 0; k < n_rates(r); ++k)
            if (rate_m(r, k) != 0) return false;
        return true;
    }
    if (r < comp_.size() + cont_expr_.size())
        for (const expr::Slot& sl : cont_expr_[r - comp_.size()].program.slots())
            if (sl.kind == expr::SlotKind::Derivative) return false;
    return true;
}

// Unknowns fixed from the states by an algebraic row that reads one unknown
// besides fixed ones; an algebraic row left reading only fixed ones, a state
// among them, constrains the states: the derivative of such a state has no
// equation left to determine it (an inductor whose current an open switch
// forces to zero). The rows of each such chain, and the terms that vanish in
// them, are named.
std::string Network::forced_state_hints(const Evaluated& p) {
    const std::size_t n = size();
    std::vector<char> fixed(differential_.begin(), differential_.end()), used(p.jacobian.size(), 0);
    std::vector<int32_t> via(n, -1);
    std::vector<std::size_t> constraints;
    for (bool changed = true; changed;) {
        changed = false;
        for (std::size_t r = 0; r < p.jacobian.size(); ++r) {
            if (used[r] || !algebraic_row(r)) continue;
            std::size_t free_count = 0, nonzero = 0;
            int32_t last = -1;
            for (const auto& [u, v] : p.jacobian[r])
                if (v != 0 && static_cast<std::size_t>(u) < n) {
                    ++nonzero;
                    if (!fixed[static_cast<std::size_t>(u)]) ++free_count, last = u;
                }
            if (free_count > 1 || nonzero == 0) continue;
            used[r] = 1, changed = true;
            if (free_count == 1)
                fixed[static_cast<std::size_t>(last)] = 1, via[static_cast<std::size_t>(last)] = static_cast<int32_t>(r);
            else
                constraints.push_back(r);
        }
    }
    std::string s;
    for (std::size_t c = 0; c < constraints.size() && c < 3; ++c) s += forced_state_chain(p, constraints[c], via);
    return s;
}

std::string Network::forced_state_chain(const Evaluated& p, std::size_t row, const std::vector<int32_t>& via) {
    std::vector<std::size_t> rows{row};
    std::vector<int32_t> states;
    for (std::size_t k = 0; k < rows.size(); ++k)
        for (const auto& [u, v] : p.jacobian[rows[k]]) {
            if (v == 0 || static_cast<std::size_t>(u) >= size()) continue;
            const int32_t r = via[static_cast<std::size_t>(u)];
            if (differential_[static_cast<std::size_t>(u)]) {
                if (std::find(states.begin(), states.end(), u) == states.end()) states.push_back(u);
            } else if (r >= 0 && std::find(rows.begin(), rows.end(), static_cast<std::size_t>(r)) == rows.end()) {
                rows.push_back(static_cast<std::size_t>(r));
            }
        }
    std::vector<std::string> names;
    for (int32_t u : states)
        names.push_back(unknown_names_[static_cast<std::size_t>(u)] + " = " + general_text(p.y[static_cast<std::size_t>(u)], 6));
    std::ostringstream s;
    s << "\n  algebraic equations alone fix the state" << (states.size() == 1 ? " " : "s ");
    for (std::size_t k = 0; k < names.size(); ++k) s << (k ? ", " : "") << names[k];
    s << " (its derivative is left with no equation to solve for it):";
    std::vector<std::string> vanishing;
    for (std::size_t r : rows) {
        s << "\n    " << equation_label(r);
        std::vector<std::string> zero;
        for (const auto& [u, v] : p.jacobian[r])
            if (v == 0 && static_cast<std::size_t>(u) < size() && !(r < comp_.size() && is_rate_of(r, u)))
                zero.push_back(unknown_names_[static_cast<std::size_t>(u)]);
        if (zero.empty()) continue;
        std::string z;
        for (const auto& name : zero) z += (z.empty() ? "" : ", ") + name;
        s << "\n      reads " << z << " with a coefficient of 0 here";
        if (r < comp_.size()) {
            const std::string params = zero_parameters_moving(r, p.y.data());
            if (!params.empty()) vanishing.push_back(params);
        }
    }
    s << "\n  hint: an open switch (a conductance of 0) in series with an inductance? The inductor's current is forced to"
         " zero and has no path: give the open switch a small positive conductance";
    for (const auto& v : vanishing) s << " (" << v << ")";
    s << " or add a path in parallel with it (a resistance across the switch or to earth)";
    return s.str();
}

bool Network::is_rate_of(std::size_t row, int32_t u) const {
    for (std::size_t k = 0; k < n_rates(row); ++k)
        if (rate_unknown(row, k) == u) return true;
    return false;
}

// The parameters of a row's instance that are 0 and whose change gives its
// vanishing Jacobian entries a value: "brk.G_open = 0".
std::string Network::zero_parameters_moving(std::size_t row, const double* y) {
    const CompRow& ce = comp_[row];
    Inst& in = inst_[static_cast<std::size_t>(ce.instance)];
    const Model& m = *in.model;
    const ModelEquation& e = equation(ce);
    if (in.params == nullptr) return "";
    gather(in, sampled(y));
    std::vector<double> params(in.params, in.params + parameter_block_size(m)), out(std::max<std::size_t>(e.pattern.size(), in.x.size()) + 1);
    const EvalInputs ev{in.x.data(), in.modes.empty() ? nullptr : in.modes.data(), nullptr, nullptr, params.data()};
    auto entries = [&]() {
        std::vector<double> v(e.pattern.size());
        if (e.linear && e.coefficients) {
            e.coefficients(params.data(), out.data());
            for (std::size_t k = 0; k < v.size(); ++k) v[k] = out[static_cast<std::size_t>(e.pattern[k])];
        } else if (!e.linear && e.jacobian) {
            e.jacobian(&ev, out.data());
            std::copy(out.begin(), out.begin() + static_cast<long>(v.size()), v.begin());
        }
        return v;
    };
    const std::vector<double> base = entries();
    std::string s;
    for (const std::string& zero :
         waking_zero_parameters(m, params, netlist_.instances[static_cast<std::size_t>(ce.instance)].name, [&] {
             const std::vector<double> moved = entries();
             for (std::size_t j = 0; j < base.size(); ++j)
                 if (base[j] == 0 && moved[j] != 0) return true;
             return false;
         }))
        s += (s.empty() ? "" : ", ") + zero;
    return s;
}

}  // namespace zelsim
