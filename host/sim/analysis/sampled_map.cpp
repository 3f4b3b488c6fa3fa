#include "sampled_map.hpp"

#include <algorithm>
#include <cmath>

#include "discrete.hpp"
#include "period.hpp"
#include "steady.hpp"
#include "number_text.hpp"

extern "C" void dgesv_(const int* n, const int* nrhs, double* a, const int* lda, int* ipiv, double* b, const int* ldb,
                       int* info);

namespace zelsim {

using zelhost::general_text;

namespace {

// A dense matrix, column-major.
struct Dense {
    std::size_t rows = 0, cols = 0;
    std::vector<double> v;
    Dense() = default;
    Dense(std::size_t r, std::size_t c) : rows(r), cols(c), v(r * c, 0.0) {}
    double& operator()(std::size_t i, std::size_t j) { return v[j * rows + i]; }
    double operator()(std::size_t i, std::size_t j) const { return v[j * rows + i]; }
    // this(i, :) += f * b(k, :)
    void add_row(std::size_t i, double f, const Dense& b, std::size_t k) {
        for (std::size_t j = 0; j < cols; ++j) (*this)(i, j) += f * b(k, j);
    }
};

Dense product(const Dense& a, const Dense& b) {
    Dense c(a.rows, b.cols);
    for (std::size_t j = 0; j < b.cols; ++j)
        for (std::size_t k = 0; k < a.cols; ++k)
            if (const double f = b(k, j); f != 0)
                for (std::size_t i = 0; i < a.rows; ++i) c(i, j) += a(i, k) * f;
    return c;
}

// a x = b for every column of b, in place (LAPACK dgesv); false when a is singular.
bool solve(Dense a, Dense& b) {
    if (a.rows == 0 || b.cols == 0) return true;
    const int n = static_cast<int>(a.rows), nrhs = static_cast<int>(b.cols);
    std::vector<int> pivots(a.rows);
    int info = 0;
    dgesv_(&n, &nrhs, a.v.data(), &n, pivots.data(), b.v.data(), &n, &info);
    return info == 0;
}

// Where each part of the state x sits: the differential continuous unknowns,
// the discrete unknowns, the previous-value slots.
struct Layout {
    std::size_t nc = 0, nd = 0, np = 0, m = 0;
    std::vector<int32_t> diff;  // the differential unknowns, in order
    std::vector<std::string> names;
    Layout(const Network& net, const Netlist& nl) {
        nc = net.size();
        nd = net.n_unknowns() - nc;
        np = net.n_previous();
        m = nl.inputs.size();
        const auto& un = net.unknown_names();
        for (std::size_t u = 0; u < nc; ++u)
            if (net.differential()[u]) {
                diff.push_back(static_cast<int32_t>(u));
                names.push_back(un[u]);
            }
        for (std::size_t j = 0; j < nd; ++j) names.push_back(un[nc + j]);
        for (std::size_t k = 0; k < np; ++k) {
            std::string name = "previous(" + un[static_cast<std::size_t>(net.previous_unknown(k))] + ")";
            if (nl.clocks.size() > 1) name += "@" + nl.clocks[static_cast<std::size_t>(net.previous_clock(k))].name;
            names.push_back(std::move(name));
        }
    }
    std::size_t ns() const { return diff.size(); }
    std::size_t n() const { return ns() + nd + np; }
    std::vector<double> as_x(const SampledState& s) const {
        std::vector<double> x;
        for (int32_t u : diff) x.push_back(s.y[static_cast<std::size_t>(u)]);
        x.insert(x.end(), s.discrete.begin(), s.discrete.end());
        x.insert(x.end(), s.previous.begin(), s.previous.end());
        return x;
    }
    void set_x(const std::vector<double>& x, SampledState& s) const {
        for (std::size_t i = 0; i < ns(); ++i) s.y[static_cast<std::size_t>(diff[i])] = x[i];
        std::copy(x.begin() + static_cast<std::ptrdiff_t>(ns()), x.begin() + static_cast<std::ptrdiff_t>(ns() + nd),
                  s.discrete.begin());
        std::copy(x.begin() + static_cast<std::ptrdiff_t>(ns() + nd), x.end(), s.previous.begin());
    }
};

// The continuous unknowns at the next tick and their sensitivities to the
// state at the last one (nc x N) and to the inputs (nc x m).
struct Flow {
    std::vector<double> y;
    Dense s, su;
};

// dG/d(held values, inputs) of the continuous rows at (t, y), dense nc x (nd + m).
void parameter_partials(Network& net, const Layout& L, double t, const double* y, double* dense) {
    std::fill(dense, dense + L.nc * (L.nd + L.m), 0.0);
    for (const Network::Partial& p : net.held_partials(t, y))
        dense[static_cast<std::size_t>(p.column) * L.nc + static_cast<std::size_t>(p.row)] += p.value;
    // The inputs are the network's last rows, y_k - f_k(t) - u_k.
    for (std::size_t k = 0; k < L.m; ++k) dense[(L.nd + k) * L.nc + L.nc - L.m + k] = -1.0;
}

// The network's DAE with its variational equations beside it, one block per
// column of S = d y / d (start states, held values, inputs):
//   G(t, y, y') = 0,   G_y s_k + G_y' s_k' + G_p e_k = 0,
// all of them states of one integration, so that the error test and the order
// selection watch the sensitivities as closely as y (about a state at rest, y
// alone would let the integrator run at first order). The iteration matrix
// is block diagonal: it leaves out d(G_y s)/dy, which only slows the Newton
// iteration of a nonlinear network.
struct Variational {
    Network& net;
    const Layout& L;
    std::size_t blocks;  // 1 + columns
    std::vector<double> jy, jyp, jp;
    PeriodDae dae;
    const Netlist& dae_netlist;
    Variational(const Variational&) = delete;  // dae's callbacks hold this
    Variational& operator=(const Variational&) = delete;
    Variational(Network& n, const Netlist& nl, const Layout& layout)
        : net(n), L(layout), blocks(1 + layout.ns() + layout.nd + layout.m), dae_netlist(nl) {
        const PeriodDae base = period_dae(net, nl);
        const std::size_t nc = L.nc, nnz = base.rowind.size();
        dae = base;
        dae.sensitivities = false;
        dae.n = nc * blocks;
        dae.colptr.assign(1, 0);
        dae.rowind.clear();
        dae.differential.clear();
        for (std::size_t k = 0; k < blocks; ++k) {
            for (std::size_t c = 0; c < nc; ++c) dae.colptr.push_back(dae.colptr.back() + base.colptr[c + 1] - base.colptr[c]);
            for (int64_t r : base.rowind) dae.rowind.push_back(r + static_cast<int64_t>(k * nc));
            dae.differential.insert(dae.differential.end(), base.differential.begin(), base.differential.end());
        }
        jy.resize(nnz);
        jyp.resize(nnz);
        jp.resize(nc * (L.nd + L.m));
        dae.residual = [this](double t, const double* y, const double* yp, double* r) { residual(t, y, yp, r); };
        dae.jacobian = [this](double t, double cj, const double* y, const double* yp, double* v) {
            net.jacobian(t, cj, y, v, yp);
            const std::size_t nnz = jy.size();
            for (std::size_t k = 1; k < blocks; ++k) std::copy(v, v + nnz, v + k * nnz);
        };
    }
    std::vector<double> y0;  // a consistent start of the whole (the DAE's, then the columns')

    // y consistent first (by the DAE alone: the whole's iteration matrix leaves
    // out the coupling), then each column: s_k = e_k on the differential
    // unknowns for a start state, 0 for a parameter, and its algebraic part and
    // rates from G_y s_k + G_y' s_k' + G_p e_k = 0, one dense solve whose
    // columns are G_y's for the algebraic unknowns and G_y''s for the
    // differential ones.
    void consistent_start(double t0, const std::vector<double>& y) {
        const std::size_t nc = L.nc, ns = L.ns();
        PeriodDae base = period_dae(net, dae_netlist);
        base.sensitivities = false;
        const PeriodRun run = integrate_period(base, t0, 1e-9 * std::max(1.0, std::fabs(t0)), y, 1);
        if (!run.error.empty()) throw AnalysisError("the sampled map: the flow from t = " + general_text(t0, 9) + ": " + run.error);
        net.jacobian(t0, 0.0, run.y0.data(), jy.data(), run.yp0.data());
        net.jacobian(t0, 1.0, run.y0.data(), jyp.data(), run.yp0.data());
        parameter_partials(net, L, t0, run.y0.data(), jp.data());
        Dense m(nc, nc), rhs(nc, blocks - 1);
        const auto& colptr = net.jac_colptr();
        const auto& rowind = net.jac_rowind();
        const auto& differential = net.differential();
        for (std::size_t c = 0; c < nc; ++c)
            for (int64_t e = colptr[c]; e < colptr[c + 1]; ++e) {
                const auto i = static_cast<std::size_t>(e);
                const auto row = static_cast<std::size_t>(rowind[i]);
                m(row, c) += differential[c] ? jyp[i] - jy[i] : jy[i];
                for (std::size_t k = 0; k < ns; ++k)
                    if (static_cast<std::size_t>(L.diff[k]) == c) rhs(row, k) -= jy[i];
            }
        for (std::size_t k = ns; k + 1 < blocks; ++k)
            for (std::size_t row = 0; row < nc; ++row) rhs(row, k) -= jp[(k - ns) * nc + row];
        if (!solve(m, rhs))
            throw AnalysisError("the sampled map: no consistent sensitivities at t = " + general_text(t0, 9) +
                                ": the algebraic part of the Jacobian is singular (the network is not of index 1 there)");
        y0.assign(dae.n, 0.0);
        dae.yp0.assign(dae.n, 0.0);
        std::copy(run.y0.begin(), run.y0.end(), y0.begin());
        std::copy(run.yp0.begin(), run.yp0.end(), dae.yp0.begin());
        for (std::size_t k = 0; k + 1 < blocks; ++k)
            for (std::size_t u = 0; u < nc; ++u) {
                const double z = rhs(u, k);
                y0[(1 + k) * nc + u] = differential[u] ? (k < ns && static_cast<std::size_t>(L.diff[k]) == u ? 1.0 : 0.0) : z;
                dae.yp0[(1 + k) * nc + u] = differential[u] ? z : 0.0;
            }
    }

    void residual(double t, const double* y, const double* yp, double* r) {
        const std::size_t nc = L.nc, ns = L.ns();
        net.residual(t, y, yp, r);
        net.jacobian(t, 0.0, y, jy.data(), yp);
        net.jacobian(t, 1.0, y, jyp.data(), yp);
        for (std::size_t e = 0; e < jy.size(); ++e) jyp[e] -= jy[e];
        parameter_partials(net, L, t, y, jp.data());
        const auto& colptr = net.jac_colptr();
        const auto& rowind = net.jac_rowind();
        for (std::size_t k = 1; k < blocks; ++k) {
            const double* s = y + k * nc;
            const double* sp = yp + k * nc;
            double* rk = r + k * nc;
            if (k > ns) std::copy(jp.begin() + static_cast<std::ptrdiff_t>((k - 1 - ns) * nc),
                                  jp.begin() + static_cast<std::ptrdiff_t>((k - ns) * nc), rk);
            else std::fill(rk, rk + nc, 0.0);
            for (std::size_t c = 0; c < nc; ++c)
                for (int64_t e = colptr[c]; e < colptr[c + 1]; ++e) {
                    const auto i = static_cast<std::size_t>(e);
                    rk[rowind[i]] += jy[i] * s[c] + jyp[i] * sp[c];
                }
        }
    }
};

Flow flow(Network& net, const Netlist& nl, const Layout& L, double t0, double t1, const std::vector<double>& y0) {
    Flow f{y0, Dense(L.nc, L.n()), Dense(L.nc, L.m)};
    if (L.nc == 0) return f;
    const std::size_t ns = L.ns(), np = L.nd + L.m;
    std::vector<double> s;  // nc x (ns + nd + m)
    if (L.diff.empty()) {
        // No states: the algebraic part follows the held values at once, G_y S = -G_p.
        f.y = equilibrium(net, t1, y0).y;
        std::vector<double> values(net.jac_rowind().size());
        net.jacobian(t1, 0.0, f.y.data(), values.data());
        Dense gy(L.nc, L.nc), rhs(L.nc, np);
        for (std::size_t c = 0; c < L.nc; ++c)
            for (int64_t k = net.jac_colptr()[c]; k < net.jac_colptr()[c + 1]; ++k)
                gy(static_cast<std::size_t>(net.jac_rowind()[static_cast<std::size_t>(k)]), c) += values[static_cast<std::size_t>(k)];
        parameter_partials(net, L, t1, f.y.data(), rhs.v.data());
        for (double& x : rhs.v) x = -x;
        if (!solve(gy, rhs))
            throw AnalysisError("the continuous equations are singular at t = " + general_text(t1, 9) + " (dG/dy, no states)");
        s = std::move(rhs.v);
    } else {
        Variational v(net, nl, L);
        v.consistent_start(t0, y0);
        std::vector<double> start = v.y0;
        const PeriodRun run = integrate_period(v.dae, t0, t1 - t0, start, 1);
        if (!run.error.empty())
            throw AnalysisError("the sampled map: the flow from t = " + general_text(t0, 9) + " to " + general_text(t1, 9) + ": " + run.error);
        f.y.assign(run.y_end.begin(), run.y_end.begin() + static_cast<std::ptrdiff_t>(L.nc));
        s.assign(run.y_end.begin() + static_cast<std::ptrdiff_t>(L.nc), run.y_end.end());
    }
    for (std::size_t i = 0; i < L.nc; ++i) {
        for (std::size_t j = 0; j < ns + L.nd; ++j) f.s(i, j) = s[j * L.nc + i];
        for (std::size_t k = 0; k < L.m; ++k) f.su(i, k) = s[(ns + L.nd + k) * L.nc + i];
    }
    return f;
}

// The tick at k from the samples y, and the tick system's Jacobians at its
// solution: F_d (dense) and the partials by the samples, the slots and the held values.
struct TickJacobians {
    Dense fd;
    Network::TickPartials partials;
};
TickJacobians take_tick(Network& net, DiscreteSolver& solver, const Layout& L, const Tick& k, const std::vector<double>& y) {
    const std::vector<double> before(net.previous_values(), net.previous_values() + L.np);
    std::string error;
    std::vector<std::string> warnings;
    if (!solver.tick(k.time, k.active, y.data(), error, warnings)) throw AnalysisError(error);
    // At the solution, with the slots as the tick read them.
    const std::vector<double> after(net.previous_values(), net.previous_values() + L.np);
    std::copy(before.begin(), before.end(), net.previous_values());
    TickJacobians tj{Dense(L.nd, L.nd), {}};
    std::vector<double> jac(net.tick_system().rowind.size());
    const bool ok = net.tick_partials(k.active, tj.partials) && net.tick_jacobian(k.active, jac.data());
    std::copy(after.begin(), after.end(), net.previous_values());
    if (!ok) throw AnalysisError(net.take_fault() + " at the tick at t = " + general_text(k.time, 9));
    const Network::TickSystem& sys = net.tick_system();
    for (std::size_t c = 0; c < L.nd; ++c)
        for (int32_t e = sys.colptr[c]; e < sys.colptr[c + 1]; ++e)
            tj.fd(static_cast<std::size_t>(sys.rowind[static_cast<std::size_t>(e)]), c) += jac[static_cast<std::size_t>(e)];
    return tj;
}

// The state just after the tick against the state just after the last one:
// rows M (N x N) and Gm (N x m). The differential unknowns keep their samples,
// the discrete ones move by the implicit function theorem, the slots of the
// clocks that ticked take the new values (a continuous one its sample).
void tick_transition(const Network& net, const Layout& L, const Tick& k, const Flow& f, const TickJacobians& tj,
                     Dense& M, Dense& Gm) {
    const std::size_t ns = L.ns(), slots = ns + L.nd;
    Dense a(L.nd, L.n()), b(L.nd, L.m);  // F_s ds + F_p dp + F_h dd-, by the state and the inputs
    for (const auto& p : tj.partials.sampled) {
        a.add_row(static_cast<std::size_t>(p.row), p.value, f.s, static_cast<std::size_t>(p.column));
        b.add_row(static_cast<std::size_t>(p.row), p.value, f.su, static_cast<std::size_t>(p.column));
    }
    for (const auto& p : tj.partials.previous)
        a(static_cast<std::size_t>(p.row), slots + static_cast<std::size_t>(p.column)) += p.value;
    for (const auto& p : tj.partials.held) a(static_cast<std::size_t>(p.row), ns + static_cast<std::size_t>(p.column)) += p.value;
    if (!solve(tj.fd, a) || !solve(tj.fd, b))
        throw AnalysisError("the tick at t = " + general_text(k.time, 9) + ": its Jacobian is singular at the solution");
    M = Dense(L.n(), L.n());
    Gm = Dense(L.n(), L.m);
    for (std::size_t i = 0; i < ns; ++i) {
        M.add_row(i, 1.0, f.s, static_cast<std::size_t>(L.diff[i]));
        Gm.add_row(i, 1.0, f.su, static_cast<std::size_t>(L.diff[i]));
    }
    for (std::size_t j = 0; j < L.nd; ++j) {  // dd+ = -F_d^{-1} (...)
        M.add_row(ns + j, -1.0, a, j);
        Gm.add_row(ns + j, -1.0, b, j);
    }
    for (std::size_t p = 0; p < L.np; ++p) {
        const std::size_t row = slots + p;
        const auto u = static_cast<std::size_t>(net.previous_unknown(p));
        if (!(k.active >> net.previous_clock(p) & 1u)) {
            M(row, row) = 1.0;
        } else if (u >= L.nc) {
            M.add_row(row, 1.0, M, ns + u - L.nc);
            Gm.add_row(row, 1.0, Gm, ns + u - L.nc);
        } else {
            M.add_row(row, 1.0, f.s, u);
            Gm.add_row(row, 1.0, f.su, u);
        }
    }
}

constexpr int kMaxTicksPerClock = 10000;

}  // namespace

double common_period(const Netlist& nl) {
    std::size_t fastest = 0;
    for (std::size_t c = 1; c < nl.clocks.size(); ++c)
        if (nl.clocks[c].period < nl.clocks[fastest].period) fastest = c;
    const double p0 = nl.clocks[fastest].period;
    auto multiple = [&](double t, std::size_t c) {
        const double q = t / nl.clocks[c].period;
        return std::fabs(q - std::round(q)) <= 1e-9 * q;
    };
    for (int n = 1; n <= kMaxTicksPerClock; ++n) {
        const double t = n * p0;
        bool all = true;
        for (std::size_t c = 0; c < nl.clocks.size() && all; ++c) all = multiple(t, c);
        if (all) return t;
    }
    std::size_t other = 0;
    for (std::size_t c = 0; c < nl.clocks.size(); ++c) {
        bool found = false;
        for (int n = 1; n <= kMaxTicksPerClock && !found; ++n) found = multiple(n * p0, c);
        if (!found) other = c;
    }
    const ClockDecl& a = nl.clocks[fastest];
    const ClockDecl& b = nl.clocks[other];
    auto where = [&](const ClockDecl& c) { return nl.file + ":" + std::to_string(c.line); };
    throw NetlistError(where(b) + ": 'clocks." + b.name + "' (period " + general_text(b.period, 9) + ") and 'clocks." + a.name +
                       "' at " + where(a) + " (period " + general_text(a.period, 9) + ") have no common period within " +
                       std::to_string(kMaxTicksPerClock) + " ticks of '" + a.name +
                       "': the sampled system repeats over no period, so it has no map over one and no modes");
}

std::vector<Tick> ticks_after(const Netlist& nl, double t0, double period) {
    const double tol = 1e-9 * period;
    std::vector<Tick> ticks;
    for (std::size_t c = 0; c < nl.clocks.size(); ++c) {
        const ClockDecl& ck = nl.clocks[c];
        double k = std::max(0.0, std::floor((t0 - ck.offset) / ck.period + 1e-7) + 1);
        if (ck.offset > t0 + tol) k = 0;
        for (double t = ck.offset + k * ck.period; t <= t0 + period + tol; k += 1, t = ck.offset + k * ck.period)
            ticks.push_back({t, uint64_t{1} << c});
    }
    std::sort(ticks.begin(), ticks.end(), [](const Tick& a, const Tick& b) { return a.time < b.time; });
    std::vector<Tick> merged;
    for (const Tick& t : ticks) {
        if (!merged.empty() && t.time - merged.back().time <= tol) merged.back().active |= t.active;
        else merged.push_back(t);
    }
    return merged;
}

double last_tick_at(const Netlist& nl, double t) {
    double last = -1;
    for (const ClockDecl& c : nl.clocks) {
        if (c.offset > t * (1 + 1e-12)) continue;
        const double k = std::floor((t - c.offset) / c.period + 1e-9);
        last = std::max(last, c.offset + k * c.period);
    }
    return last;
}

SampledState network_state(Network& net, double t, std::vector<double> y) {
    SampledState s;
    s.time = t;
    s.y = std::move(y);
    s.discrete.assign(net.discrete_values(), net.discrete_values() + (net.n_unknowns() - net.size()));
    s.previous.assign(net.previous_values(), net.previous_values() + net.n_previous());
    return s;
}

void hold_state(Network& net, const SampledState& s) {
    std::copy(s.discrete.begin(), s.discrete.end(), net.discrete_values());
    std::copy(s.previous.begin(), s.previous.end(), net.previous_values());
}

SampledMap sampled_map(Network& net, const Netlist& nl, const SampledState& start) {
    const Layout L(net, nl);
    // Dense: Phi has N^2 entries, the variational equations nc (1 + N + m) unknowns.
    constexpr std::size_t kMaxStates = 2000, kMaxVariational = 4000000;
    if (L.n() > kMaxStates || L.nc * (1 + L.n() + L.m) > kMaxVariational)
        throw AnalysisError("the sampled system has " + std::to_string(L.n()) + " states and " + std::to_string(L.nc) +
                            " continuous unknowns: beyond this dense analysis (at most " + std::to_string(kMaxStates) +
                            " states and " + std::to_string(kMaxVariational) + " variational unknowns)");
    SampledMap map;
    map.time = start.time;
    map.period = common_period(nl);
    map.states = L.names;
    map.state_of.assign(net.n_unknowns(), -1);
    for (std::size_t i = 0; i < L.ns(); ++i) map.state_of[static_cast<std::size_t>(L.diff[i])] = static_cast<int32_t>(i);
    for (std::size_t j = 0; j < L.nd; ++j) map.state_of[L.nc + j] = static_cast<int32_t>(L.ns() + j);
    map.point = L.as_x(start);
    hold_state(net, start);
    DiscreteSolver solver(net, nl);
    Dense phi(L.n(), L.n()), gamma(L.n(), L.m);
    for (std::size_t i = 0; i < L.n(); ++i) phi(i, i) = 1.0;
    double t = start.time;
    std::vector<double> y = start.y;
    for (const Tick& k : ticks_after(nl, t, map.period)) {
        const Flow f = flow(net, nl, L, t, k.time, y);
        Dense m, gm;
        tick_transition(net, L, k, f, take_tick(net, solver, L, k, f.y), m, gm);
        phi = product(m, phi);
        Dense g = product(m, gamma);
        for (std::size_t i = 0; i < g.v.size(); ++i) g.v[i] += gm.v[i];
        gamma = std::move(g);
        t = k.time;
        y = f.y;
    }
    map.end = network_state(net, t, std::move(y));
    map.end_point = L.as_x(map.end);
    map.phi = std::move(phi.v);
    map.gamma = std::move(gamma.v);
    return map;
}

SampledFixedPoint sampled_fixed_point(Network& net, const Netlist& nl, SampledState x) {
    const Layout L(net, nl);
    const std::size_t n = L.n();
    SampledFixedPoint fp;
    constexpr int kMaxIterations = 25;
    constexpr double kClosed = 1e-9;
    for (;; ++fp.iterations) {
        SampledMap m = sampled_map(net, nl, x);
        std::vector<double> defect(n);
        fp.defect = 0;
        for (std::size_t i = 0; i < n; ++i) {
            defect[i] = m.end_point[i] - m.point[i];
            const double size = std::isfinite(defect[i]) ? std::fabs(defect[i]) / (1 + std::fabs(m.point[i])) : HUGE_VAL;
            if (size >= fp.defect) {
                fp.defect = size;
                fp.worst = L.names[i];
            }
        }
        if (fp.defect <= kClosed) {
            fp.state = x;
            fp.map = std::move(m);
            return fp;
        }
        std::vector<double> jac = m.phi, step(n);
        for (std::size_t i = 0; i < n; ++i) {
            jac[i * n + i] -= 1;
            step[i] = -defect[i];
        }
        if (fp.iterations == kMaxIterations || !least_norm_solve(jac, step)) break;
        std::vector<double> point = m.point;
        for (std::size_t i = 0; i < n; ++i) point[i] += step[i];
        x.y = m.end.y;  // the algebraic unknowns' guess
        L.set_x(point, x);
    }
    throw AnalysisError("no fixed point of the sampled map from t = " + general_text(x.time, 9) + ": after " +
                        std::to_string(fp.iterations) + " Newton steps the largest defect |Phi(x) - x| / (1 + |x|) is " +
                        general_text(fp.defect, 9) + ", in " + fp.worst);
}

}  // namespace zelsim
