#include "steady.hpp"

#include <klu.h>

#include "period.hpp"

#include <algorithm>
#include <cmath>

#include "number_text.hpp"

extern "C" void dgelsd_(const int* m, const int* n, const int* nrhs, double* a, const int* lda, double* b, const int* ldb,
                        double* s, const double* rcond, int* rank, double* work, const int* lwork, int* iwork, int* info);

namespace zelsim {

using zelhost::general_text;

namespace {

double max_abs(const std::vector<double>& v) {
    double m = 0;
    for (double x : v) m = std::max(m, std::isfinite(x) ? std::fabs(x) : HUGE_VAL);
    return m;
}

// A real sparse LU of the network's Jacobian pattern (KLU), analysed once.
class SparseLu {
public:
    explicit SparseLu(const Network& net)
        : ap_(net.jac_colptr().begin(), net.jac_colptr().end()), ai_(net.jac_rowind().begin(), net.jac_rowind().end()) {
        klu_l_defaults(&common_);
        symbolic_ = klu_l_analyze(static_cast<SuiteSparse_long>(net.size()), ap_.data(), ai_.data(), &common_);
    }
    ~SparseLu() {
        if (numeric_) klu_l_free_numeric(&numeric_, &common_);
        if (symbolic_) klu_l_free_symbolic(&symbolic_, &common_);
    }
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

// The equations furthest from holding, one line each with its residual.
std::string largest_residuals(Network& net, double t, const std::vector<double>& y, const std::vector<double>& yp) {
    std::vector<double> g(net.size());
    net.residual(t, y.data(), yp.data(), g.data());
    std::vector<std::size_t> order(g.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    auto size = [&](std::size_t i) { return std::isfinite(g[i]) ? std::fabs(g[i]) : HUGE_VAL; };
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return size(a) > size(b); });
    std::string s;
    for (std::size_t k = 0; k < order.size() && k < 5 && size(order[k]) > 0; ++k)
        s += "\n  " + net.equation_names()[order[k]] + ": residual " + general_text(g[order[k]], 9);
    return s;
}

}  // namespace

PeriodDae period_dae(Network& net, const Netlist& nl) {
    PeriodDae d;
    d.n = net.size();
    d.colptr = net.jac_colptr();
    d.rowind = net.jac_rowind();
    d.differential = net.differential();
    d.residual = [&net](double t, const double* y, const double* yp, double* r) { net.residual(t, y, yp, r); };
    d.jacobian = [&net](double t, double cj, const double* y, const double* yp, double* v) { net.jacobian(t, cj, y, v, yp); };
    // The period map's accuracy bounds the defect the shooting can reach and
    // that of the Floquet exponents: a hundred times the netlist's relative
    // tolerance. The absolute one stays: unknowns that are sums of large
    // terms (phase currents adding up to 0) hold no more digits.
    d.rtol = std::min(nl.rtol * 1e-2, 1e-8);
    // A reduced network's differentiated rows hold second-order terms that
    // are differences, good to about 1e-11: below the period's tolerances
    // the sensitivities' own error test sees them, and they follow the
    // trajectory's steps instead.
    d.sensitivity_error_test = net.reduction().empty();
    d.atol = nl.atol;
    d.ic_rtol = nl.rtol;
    d.ic_atol = nl.atol;
    return d;
}

// The least-squares solution of least norm of the square system M x = b
// (LAPACK dgelsd, singular values below 1e-9 of the largest dropped).
bool least_norm_solve(std::vector<double> m, std::vector<double>& b) {
    const int n = static_cast<int>(b.size()), one = 1;
    const double rcond = 1e-9;
    int rank = 0, info = 0, lwork = -1;
    std::vector<double> sv(b.size());
    double query = 0;
    std::vector<int> iwork(static_cast<std::size_t>(std::max(1, 40 * n)));
    dgelsd_(&n, &n, &one, m.data(), &n, b.data(), &n, sv.data(), &rcond, &rank, &query, &lwork, iwork.data(), &info);
    lwork = std::max(1, static_cast<int>(query));
    std::vector<double> work(static_cast<std::size_t>(lwork));
    dgelsd_(&n, &n, &one, m.data(), &n, b.data(), &n, sv.data(), &rcond, &rank, work.data(), &lwork, iwork.data(), &info);
    return info == 0;
}


Residual largest_residual(Network& net, double t, const std::vector<double>& y, const std::vector<double>& yp) {
    std::vector<double> g(net.size());
    net.residual(t, y.data(), yp.data(), g.data());
    Residual r;
    for (std::size_t i = 0; i < g.size(); ++i) {
        const double v = std::isfinite(g[i]) ? std::fabs(g[i]) : HUGE_VAL;
        if (v > r.value || r.equation.empty()) r = {v, net.equation_names()[i]};
    }
    return r;
}

Equilibrium equilibrium(Network& net, double t, std::vector<double> y) {
    const std::size_t n = net.size();
    const std::vector<double> zero(n, 0.0);
    std::vector<double> g(n), trial(n), step(n), values(net.jac_rowind().size());
    SparseLu lu(net);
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
        for (; eq.iterations < kMaxIterations; ++eq.iterations) {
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
            if (!(trial_norm < norm)) break;
            y = trial;
            norm = trial_norm;
        }
        if (singular || !net.update_modes(y.data())) break;
        norm = norm_at(y);
    }
    eq.residual = largest_residual(net, t, y, zero);
    if (!(eq.residual.value <= 1e-8 * (1 + max_abs(y))))
        throw AnalysisError("no equilibrium at t = " + general_text(t, 9) + ": after " + std::to_string(eq.iterations) +
                            " Newton steps the largest residual is " + general_text(eq.residual.value, 9) + ", in " +
                            eq.residual.equation +
                            (singular ? "; dG/dy is singular there (a free integrator, or a rate that cannot vanish)"
                                      : "") +
                            largest_residuals(net, t, y, zero));
    eq.y = std::move(y);
    return eq;
}

}  // namespace zelsim

namespace zelsim {

namespace {

// One period integrated from a start, and how far it is from closing.
struct Shot {
    PeriodRun run;
    std::vector<double> defect;       // by state: x(T) - x(0) - advance
    std::vector<bool> free_running;   // by state: x(T) depends on no start value
    double size = HUGE_VAL;           // max |defect| / (1 + |x(0)|), for the convergence test
    static constexpr double kClosed = 1e-7;
};

// A state whose row of the monodromy is that of the identity: its end moves with no start value.
bool row_is_identity(const std::vector<double>& m, std::size_t ns, std::size_t i) {
    for (std::size_t j = 0; j < ns; ++j)
        if (std::fabs(m[j * ns + i] - (i == j ? 1.0 : 0.0)) > 1e-8) return false;
    return true;
}

Shot shoot(const PeriodDae& dae, double t0, const PeriodicOptions& opt, const std::vector<double>& advance,
           const std::vector<double>& start) {
    Shot s;
    s.run = integrate_period(dae, t0, opt.period, start, opt.samples);
    if (!s.run.error.empty()) throw AnalysisError("periodic steady state: " + s.run.error);
    const std::size_t ns = s.run.states.size();
    s.size = 0;
    for (std::size_t i = 0; i < ns; ++i) {
        const auto u = static_cast<std::size_t>(s.run.states[i]);
        const bool given = !std::isnan(advance[u]);
        s.free_running.push_back(!given && row_is_identity(s.run.sensitivity.back(), ns, i));
        const double d = s.free_running.back() ? 0.0 : s.run.y_end[u] - s.run.y0[u] - (given ? advance[u] : 0.0);
        s.defect.push_back(d);
        s.size = std::max(s.size, std::fabs(d) / (1 + std::fabs(s.run.y0[u])));
    }
    return s;
}

// The Newton step of least norm on (M - I) dx = -defect; a free-running state
// keeps its start value (it sets the orbit's phase). Empty when LAPACK fails.
std::vector<double> shooting_step(const Shot& shot) {
    const std::size_t ns = shot.run.states.size();
    std::vector<double> jac = shot.run.sensitivity.back();
    for (std::size_t i = 0; i < ns; ++i) jac[i * ns + i] -= 1;
    for (std::size_t j = 0; j < ns; ++j)
        if (shot.free_running[j])
            for (std::size_t i = 0; i < ns; ++i) jac[j * ns + i] = 0;
    std::vector<double> step(ns);
    for (std::size_t i = 0; i < ns; ++i) step[i] = -shot.defect[i];
    if (!least_norm_solve(jac, step)) step.clear();
    return step;
}

Residual largest_defect(const Network& net, const Shot& shot) {
    Residual r;
    for (std::size_t i = 0; i < shot.defect.size(); ++i)
        if (std::fabs(shot.defect[i]) >= r.value || r.equation.empty())
            r = {std::fabs(shot.defect[i]), net.unknown_names()[static_cast<std::size_t>(shot.run.states[i])]};
    return r;
}

}  // namespace

PeriodicSteadyState periodic_steady_state(Network& net, const Netlist& nl, double t0, std::vector<double> y,
                                          const PeriodicOptions& opt) {
    const PeriodDae dae = period_dae(net, nl);
    net.update_modes(y.data());
    std::vector<double> advance(net.size(), std::nan(""));  // nan: not given
    for (const auto& [u, a] : opt.advances) advance[static_cast<std::size_t>(u)] = a;

    PeriodicSteadyState pss;
    pss.time = t0;
    pss.period = opt.period;
    Shot shot = shoot(dae, t0, opt, advance, y);
    constexpr int kMaxIterations = 25;
    for (; shot.size > Shot::kClosed && pss.iterations < kMaxIterations; ++pss.iterations) {
        const std::vector<double> step = shooting_step(shot);
        if (step.empty()) break;
        Shot next;
        for (double lambda = 1; lambda > 1e-2; lambda /= 2) {  // damped: halve until the defect falls
            std::vector<double> start = shot.run.y0;
            for (std::size_t i = 0; i < step.size(); ++i)
                start[static_cast<std::size_t>(shot.run.states[i])] += lambda * step[i];
            next = shoot(dae, t0, opt, advance, start);
            if (next.size < shot.size) break;
        }
        if (!(next.size < shot.size)) break;
        shot = std::move(next);
    }
    pss.defect = largest_defect(net, shot);
    if (shot.size > Shot::kClosed)
        throw AnalysisError("no periodic steady state of period " + general_text(opt.period, 9) + " from t = " + general_text(t0, 9) + ": after " +
                            std::to_string(pss.iterations) + " shooting steps the largest periodicity defect is " +
                            general_text(pss.defect.value, 9) + ", in " + pss.defect.equation +
                            " (an angle that turns by a fixed amount per period needs --advance)");
    if (net.update_modes(shot.run.y_end.data()))
        throw AnalysisError("periodic steady state: the modes change within the period (switching orbits are not "
                            "supported)");
    pss.states = shot.run.states;
    pss.y = shot.run.y0;
    pss.sensitivity = std::move(shot.run.sensitivity);
    return pss;
}

}  // namespace zelsim
