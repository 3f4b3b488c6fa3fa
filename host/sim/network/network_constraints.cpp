// The constraints index reduction differentiated, kept and watched: the
// [initial] values they contradict (at assembly where the values alone
// decide it, after the consistent initialisation otherwise) and how far a
// solution strays from them.
#include <algorithm>
#include <cmath>
#include <sstream>

#include "network.hpp"
#include "number_text.hpp"

namespace zelsim {

using zelhost::general_text;

namespace {

// One tolerance unit of a row at y: the sum over the unknowns it reads of
// |dG/dy_k| (rtol |y_k| + atol nominal_k).
double row_tolerance(const std::vector<std::pair<int32_t, double>>& entries, const double* y,
                     const std::vector<double>& nominal, double rtol, double atol) {
    double unit = 0;
    for (const auto& [u, partial] : entries)
        unit += std::fabs(partial) * (rtol * std::fabs(y[static_cast<std::size_t>(u)]) + atol * nominal[static_cast<std::size_t>(u)]);
    return unit;
}

}  // namespace

// Each [initial] value on a state, and on a dummy state (solved from its constraint).
std::vector<std::pair<int32_t, const StartValue*>> Network::initial_values() const {
    std::vector<std::pair<int32_t, const StartValue*>> out;
    for (const auto& sv : netlist_.start_values)
        if (sv.fixed && static_cast<std::size_t>(unknown_of(sv.var)) < size()) out.emplace_back(unknown_of(sv.var), &sv);
    return out;
}

// "it ties a, b ([initial] gives a = 1 and b = 2)": the row's unknowns with their [initial] values.
std::string Network::ties(std::size_t row, const double* y) {
    const auto initial = initial_values();
    std::vector<std::string> names, given;
    for (const auto& [u, partial] : row_entries(row, y)) {
        if (partial == 0.0) continue;
        const std::string& name = unknown_names_[static_cast<std::size_t>(u)];
        if (std::find(names.begin(), names.end(), name) != names.end()) continue;
        names.push_back(name);
        for (const auto& [v, sv] : initial)
            if (v == u) given.push_back(name + " = " + general_text(sv->value, 9) + " at line " + std::to_string(sv->var.line));
    }
    std::string s = "it ties ";
    for (std::size_t k = 0; k < names.size(); ++k) s += (k ? (k + 1 == names.size() ? " and " : ", ") : "") + names[k];
    if (!given.empty()) {
        s += " ([initial] gives ";
        for (std::size_t k = 0; k < given.size(); ++k) s += (k ? (k + 1 == given.size() ? " and " : ", ") : "") + given[k];
        s += ")";
    }
    return s;
}

// A constraint all of whose unknowns have [initial] values is decided by them.
void Network::check_initial_constraints() {
    if (plan_.empty()) return;
    std::vector<double> y, yp(size(), 0.0), res(size(), 0.0);
    std::vector<bool> fixed;
    start_values(y, fixed);
    std::vector<char> given(size(), 0);
    for (const auto& [u, sv] : initial_values()) given[static_cast<std::size_t>(u)] = 1;
    residual(0.0, y.data(), yp.data(), res.data());
    for (const int32_t r : plan_.rows) {
        const Entries entries = row_entries(static_cast<std::size_t>(r), y.data());
        const bool decided = std::all_of(entries.begin(), entries.end(),
                                         [&](const auto& e) { return given[static_cast<std::size_t>(e.first)] != 0; });
        const double scale = row_tolerance(entries, y.data(), nominals(), netlist_.rtol, netlist_.atol);
        if (!decided || !(std::fabs(res[static_cast<std::size_t>(r)]) > 10 * scale)) continue;
        throw AssemblyError(netlist_.file + ": [initial] values contradict " + row_name(static_cast<std::size_t>(r)) +
                            ": " + ties(static_cast<std::size_t>(r), y.data()) + ", which leaves it " +
                            general_text(res[static_cast<std::size_t>(r)], 9) + " from holding");
    }
}

// A dummy state's start guess from its linear constraint, where that reads
// it and otherwise only unknowns with start values (fixed states, dummies
// given [initial] values or guessed so before): the consistent
// initialisation then starts at the solution of the constraints it can,
// not at zero (a pump's quadratic torque at a speed of 0 may not converge).
void Network::start_dummy_states(std::vector<double>& y, const std::vector<bool>& fixed) const {
    if (plan_.empty()) return;
    std::vector<char> known(size(), 0);
    for (std::size_t u = 0; u < size(); ++u) known[u] = fixed[u] ? 1 : 0;
    for (const auto& [u, sv] : initial_values()) known[static_cast<std::size_t>(u)] = 1;
    struct Term {
        int32_t u;
        double c;
    };
    std::vector<std::vector<Term>> rows;
    std::vector<double> rhs;
    for (const int32_t r : plan_.rows) {
        const auto k = static_cast<std::size_t>(r);
        std::vector<Term> terms;
        double b = 0;
        if (k < comp_.size()) {
            const CompRow& row = comp_[k];
            if (!form(row).linear) continue;
            for (int32_t e = 0; e < row.n_entries; ++e)
                terms.push_back({entry_unknown_[static_cast<std::size_t>(row.entries + e)], entry_coef_[static_cast<std::size_t>(row.entries + e)]});
        } else if (k >= comp_.size() + cont_expr_.size()) {
            const LinRow& l = lin_[k - comp_.size() - cont_expr_.size()];
            for (int32_t e = 0; e < l.n; ++e)
                terms.push_back({lin_unknown_[static_cast<std::size_t>(l.terms + e)], lin_coef_[static_cast<std::size_t>(l.terms + e)]});
            b = l.f ? l.f->at(0.0, 0.0) : l.constant;
        } else {
            continue;
        }
        std::erase_if(terms, [&](const Term& t) { return t.u < 0 || static_cast<std::size_t>(t.u) >= size(); });
        rows.push_back(std::move(terms));
        rhs.push_back(b);
    }
    for (bool moved = true; moved;) {
        moved = false;
        for (std::size_t k = 0; k < rows.size(); ++k) {
            const Term* open = nullptr;
            double sum = 0;
            bool solvable = true;
            for (const Term& t : rows[k]) {
                const auto u = static_cast<std::size_t>(t.u);
                if (known[u]) {
                    sum += t.c * y[u];
                } else if (!open && is_dummy_state(u) && t.c != 0) {
                    open = &t;
                } else {
                    solvable = false;
                }
            }
            if (!solvable || !open) continue;
            y[static_cast<std::size_t>(open->u)] = (rhs[k] - sum) / open->c;
            known[static_cast<std::size_t>(open->u)] = 1;
            moved = true;
        }
    }
}

const std::vector<double>& Network::nominals() {
    if (nominal_.empty()) nominal_ = unknown_nominals();
    return nominal_;
}

std::string Network::contradicted_initials(const double* y) {
    if (plan_.empty()) return "";
    const std::vector<double>& nominal = nominals();
    for (const auto& [u, sv] : initial_values()) {
        const auto k = static_cast<std::size_t>(u);
        if (!is_dummy_state(k)) continue;
        const double tolerance = 10 * (netlist_.rtol * std::max(std::fabs(sv->value), std::fabs(y[k])) +
                                       netlist_.atol * nominal[k]);
        if (std::fabs(y[k] - sv->value) <= tolerance) continue;
        std::string row = "its constraint";
        std::string tied;
        for (const int32_t r : plan_.rows) {
            const Entries e = row_entries(static_cast<std::size_t>(r), y);
            const int32_t unknown = u;  // clang 14 captures no structured binding
            if (std::none_of(e.begin(), e.end(), [unknown](const auto& p) { return p.first == unknown && p.second != 0.0; }))
                continue;
            row = row_name(static_cast<std::size_t>(r));
            tied = ": " + ties(static_cast<std::size_t>(r), y);
            break;
        }
        return netlist_location(netlist_, sv->var.line) + ": [initial] '" + sv->var.text() + "' = " +
               general_text(sv->value, 9) + " contradicts " + row + tied + "; with the states' initial values the "
               "constraint gives " + sv->var.text() + " = " + general_text(y[k], 9) +
               " (give [initial] values to the states alone, or consistent ones)";
    }
    return "";
}

Network::Violation Network::constraint_violation(double t, const double* y, double rtol, double atol) {
    Violation worst;
    if (plan_.empty()) return worst;
    violation_res_.resize(n_rows());
    no_rates_.resize(std::max(no_rates_.size(), size()), 0.0);
    residual(t, y, no_rates_.data(), violation_res_.data());
    const double* v = sampled(y);
    for (const int32_t r : plan_.rows) {
        const double scale = row_tolerance(row_entries(static_cast<std::size_t>(r), v), v, nominals(), rtol, atol);
        const double units = std::fabs(violation_res_[static_cast<std::size_t>(r)]) / std::max(scale, 1e-300);
        if (worst.row < 0 || units > worst.units || !std::isfinite(units)) worst = {units, r};
    }
    return worst;
}

}  // namespace zelsim
