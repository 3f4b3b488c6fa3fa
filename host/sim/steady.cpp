/*
 * Finds a point where a network can rest: a y at which G(t, y, 0) vanishes, with the derivatives
 * zero and the inputs taken at t. Newton steps come from a sparse LU over the network's fixed
 * Jacobian pattern and are halved until the largest residual falls. Modes are set before the first
 * residual and stay frozen while Newton iterates; if the point reached changes them, Newton goes
 * on from there under the new ones. A point that misses the final tolerance ends in an
 * AnalysisError that lists the worst equations.
 */
#include "steady.hpp"

#include <klu.h>

#include <algorithm>
#include <cmath>
#include <sstream>

namespace zelsim {

namespace {

double max_abs(const std::vector<double>& v) {
    double m = 0;
    // std::max would drop a NaN, since comparisons with it are false, so a non-finite entry counts
    // as infinite and cannot make the norm look small.
    for (double x : v) m = std::max(m, std::isfinite(x) ? std::fabs(x) : HUGE_VAL);
    return m;
}

// A real sparse LU of the network's Jacobian pattern (KLU), analysed once.
class SparseLu {
public:
    explicit SparseLu(const Network& net)
        : ap_(net.jac_colptr().begin(), net.jac_colptr().end()), ai_(net.jac_rowind().begin(), net.jac_rowind().end()) {
        klu_l_defaults(&common_);
        // The ordering depends on the pattern alone, so one analysis serves each later
        // factorisation. If it fails, symbolic_ stays null and solve() returns false.
        symbolic_ = klu_l_analyze(static_cast<SuiteSparse_long>(net.size()), ap_.data(), ai_.data(), &common_);
    }
    ~SparseLu() {
        if (numeric_) klu_l_free_numeric(&numeric_, &common_);
        if (symbolic_) klu_l_free_symbolic(&symbolic_, &common_);
    }
    // A copy would free the same KLU objects twice.
    SparseLu(const SparseLu&) = delete;
    SparseLu& operator=(const SparseLu&) = delete;
    // Solves J x = b in place; false when J is singular.
    bool solve(std::vector<double>& values, std::vector<double>& b) {
        if (!symbolic_) return false;
        if (numeric_) klu_l_free_numeric(&numeric_, &common_);
        numeric_ = klu_l_factor(ap_.data(), ai_.data(), values.data(), symbolic_, &common_);
        if (!numeric_ || common_.status != KLU_OK) return false;
        return klu_l_solve(symbolic_, numeric_, static_cast<SuiteSparse_long>(b.size()), 1, b.data(), &common_) != 0;
    }

private:
    std::vector<SuiteSparse_long> ap_, ai_;
    klu_l_common common_{};
    klu_l_symbolic* symbolic_ = nullptr;
    klu_l_numeric* numeric_ = nullptr;
};

std::string at(double v) {
    std::ostringstream s;
    s.precision(9);
    s << v;
    return s.str();
}

// The equations furthest from holding, one line each with its residual.
std::string largest_residuals(Network& net, double t, const std::vector<double>& y, const std::vector<double>& yp) {
    std::vector<double> g(net.size());
    net.residual(t, y.data(), yp.data(), g.data());
    std::vector<std::size_t> order(g.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Non-finite residuals rank first; comparing raw NaNs would also break the ordering the sort
    // relies on.
    auto size = [&](std::size_t i) { return std::isfinite(g[i]) ? std::fabs(g[i]) : HUGE_VAL; };
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return size(a) > size(b); });
    std::string s;
    // Stops at the first zero, so residuals 3, 0.5, 0, 0 give two lines.
    for (std::size_t k = 0; k < order.size() && k < 5 && size(order[k]) > 0; ++k)
        s += "\n  " + net.equation_names()[order[k]] + ": residual " + at(g[order[k]]);
    return s;
}

}  // namespace

Residual largest_residual(Network& net, double t, const std::vector<double>& y, const std::vector<double>& yp) {
    std::vector<double> g(net.size());
    net.residual(t, y.data(), yp.data(), g.data());
    Residual r;
    for (std::size_t i = 0; i < g.size(); ++i) {
        const double v = std::isfinite(g[i]) ? std::fabs(g[i]) : HUGE_VAL;
        // The empty test accepts the first equation even at residual 0, so the result names one
        // although nothing exceeds the initial value.
        if (v > r.value || r.equation.empty()) r = {v, net.equation_names()[i]};
    }
    return r;
}

Equilibrium equilibrium(Network& net, double t, std::vector<double> y) {
    const std::size_t n = net.size();
    const std::vector<double> zero(n, 0.0);
    std::vector<double> g(n), trial(n), step(n), values(net.jac_rowind().size());
    SparseLu lu(net);
    // Leaves the residual of its argument in g, which the next Newton step negates as its
    // right-hand side. The last call before a step must therefore be at the current y.
    auto norm_at = [&](const std::vector<double>& x) {
        net.residual(t, x.data(), zero.data(), g.data());
        return max_abs(g);
    };
    net.update_modes(y.data());
    double norm = norm_at(y);
    Equilibrium eq;
    eq.time = t;
    bool singular = false;
    constexpr int kMaxIterations = 100;
    for (int round = 0; round < 2; ++round) {  // once more when the converged point changes the modes
        // The count is not reset for the second round, so 100 steps bound both rounds together.
        for (; eq.iterations < kMaxIterations; ++eq.iterations) {
            // Relative to the size of y: with a largest entry of 99 Newton aims for 1e-8, while
            // the check after the loops accepts up to 1e-6.
            if (norm <= 1e-10 * (1 + max_abs(y))) break;
            net.jacobian(t, 0.0, y.data(), values.data());
            for (std::size_t i = 0; i < n; ++i) step[i] = -g[i];
            if (!lu.solve(values, step)) {
                singular = true;
                break;
            }
            // Damped: halve the step until the residual falls.
            double lambda = 1, trial_norm = HUGE_VAL;
            for (int halvings = 0; halvings < 30; ++halvings, lambda /= 2) {
                for (std::size_t i = 0; i < n; ++i) trial[i] = y[i] + lambda * step[i];
                trial_norm = norm_at(trial);
                if (trial_norm < norm) break;
            }
            // No fraction of the step helped, so y stays at the last accepted point and the final
            // tolerance check decides whether it will do.
            if (!(trial_norm < norm)) break;
            y = trial;
            norm = trial_norm;
        }
        if (singular || !net.update_modes(y.data())) break;
        // The old norm and g belong to the equations of the previous modes.
        norm = norm_at(y);
    }
    eq.residual = largest_residual(net, t, y, zero);
    if (!(eq.residual.value <= 1e-8 * (1 + max_abs(y))))
        throw AnalysisError("no equilibrium at t = " + at(t) + ": after " + std::to_string(eq.iterations) +
                            " Newton steps the largest residual is " + at(eq.residual.value) + ", in " +
                            eq.residual.equation +
                            (singular ? "; dG/dy is singular there (a free integrator, or a rate that cannot vanish)"
                                      : "") +
                            largest_residuals(net, t, y, zero));
    eq.y = std::move(y);
    return eq;
}

}  // namespace zelsim
