#include "solver.hpp"

#include <ida/ida.h>
#include <nvector/nvector_serial.h>
#include <sunlinsol/sunlinsol_dense.h>
#include <sunlinsol/sunlinsol_klu.h>
#include <sunmatrix/sunmatrix_dense.h>
#include <sunmatrix/sunmatrix_sparse.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <numeric>
#include <stdexcept>

#include "number_text.hpp"
#include "output_interval.hpp"
#include "recorded_values.hpp"

namespace zelsim {

using zelhost::general_text;

namespace {

std::string flag_name(int flag) {
    char* name = IDAGetReturnFlagName(flag);  // a malloc'd copy
    std::string s = name ? name : "IDA flag " + std::to_string(flag);
    std::free(name);
    return s;
}

}  // namespace

struct Solver::Impl {
    Network* net;
    const Netlist* nl;
    sunindextype n;
    SUNContext ctx = nullptr;
    void* mem = nullptr;
    N_Vector yy = nullptr, yp = nullptr, id = nullptr, tmp = nullptr, yp_ahead = nullptr, weights = nullptr,
             errors = nullptr;
    // Partial error control: IDA masks its error test by its id vector, which
    // its initialisation reads as the differential flag. id holds the flags
    // for IDACalcIC, tested the mask while stepping.
    N_Vector tested = nullptr;
    bool partial = false;
    double rtol = 0;
    N_Vector atol = nullptr;
    double tested_gain = 1;  // sqrt(n / (tested + exact inputs)): the masked norm divides by n
    double untested_gain = 1;  // sqrt(n / (n + eliminated inputs))
    // An untested unknown's corrector is converged relative to at most this
    // many absolute tolerances (its typical magnitude over the tolerance, scaled):
    // its own value cannot loosen the test as it drifts.
    double untested_cap = 0;
    double rescued_at = -HUGE_VAL;  // where a failed step last restarted
    bool resumed = false;           // the last restart began at the step size before it; no step since
    SUNMatrix A = nullptr;
    SUNLinearSolver LS = nullptr;
    std::vector<double> dense_values;
    std::vector<int> located;  // IDAGetRootInfo's
    std::string solver_message;  // IDA's last error text, quoted in our messages
    SolverCounters folded;       // over the IDA runs before the last IDAReInit
    long residual_evals = 0, jacobian_evals = 0;
    double t_ic = 0;  // how far IDACalcIC may look ahead
    double t_stop = 0;  // without continuous unknowns (no IDA): where a step reaches

    // Alias elimination (alias.hpp): IDA's vectors are the reduced ones; the
    // network is evaluated at their expansion into every continuous unknown.
    Reduction red;
    bool reduced = false;
    std::vector<bool> differential;  // per reduced unknown
    std::vector<double> y_full, yp_full, res_full, jac_full;
    std::vector<double> y_view, interpolated;  // y(), interpolate(t): each its own (callers hold them)
    std::vector<int32_t> row_full;  // per reduced row
    RecordedValues recorded;         // the output rows' unknowns alone
    mutable std::vector<double> output_values;   // per output-only class, at the last expansion
    struct JacTerm {
        int32_t from, to;  // full slot, reduced slot
        double multiplier;
    };
    std::vector<JacTerm> jac_map;
    std::vector<int64_t> colptr, rowind;  // the reduced pattern
    double t_y = 0;                        // where yy stands

    // Eliminated inputs. IDA takes its first step after a (re)start from the
    // rates of what it integrates: an input's would drop out, and the step
    // reach across its next corner. So that first step is estimated here as
    // IDA would with the tested inputs' rates included, each a forward
    // difference of its time function. In the error norm's mean an input,
    // exact, counts as an unknown with no error, as it did as a row, so that
    // the tolerances mean what they meant before.
    bool has_inputs = false;
    bool estimate_first_step = false;  // at the next step
    struct InputProbe {  // one unknown of each tested input
        int32_t unknown;  // full
        double atol;
    };
    std::vector<InputProbe> input_probes;
    std::vector<double> probe_values;  // first_step's: each probe's input at t
    std::vector<bool> tested_reduced;
    std::vector<double> atol_reduced;
    double first_step(double t, double tout);
    // The eliminated inputs: a probe for each tested one (its first tested
    // unknown); returns how many there are in all.
    std::size_t plan_inputs(const std::vector<bool>& tested_full, const std::vector<double>& nominal) {
        std::vector<const TimeFunction*> all, probed;
        const auto has = [](const std::vector<const TimeFunction*>& v, const TimeFunction* f) {
            return std::find(v.begin(), v.end(), f) != v.end();
        };
        for (std::size_t u = 0; u < red.unknown.size(); ++u) {
            const Reduction::Map& m = red.unknown[u];
            if (m.kind != Reduction::Kind::Input) continue;
            if (!has(all, m.f)) all.push_back(m.f);
            if (!tested_full[u] || has(probed, m.f)) continue;
            probed.push_back(m.f);
            input_probes.push_back({static_cast<int32_t>(u), nl->atol * nominal[u]});
        }
        probe_values.assign(input_probes.size(), 0.0);
        return all.size();
    }

    const double* full(double t, N_Vector yr, std::vector<double>& out) {
        if (!reduced) return N_VGetArrayPointer(yr);
        expand(red, net->input_values(t), N_VGetArrayPointer(yr), nullptr, out.data(), nullptr, output_values.data());
        return out.data();
    }
    void set_first_step(double tout) {
        if (!estimate_first_step) return;
        estimate_first_step = false;
        IDASetInitStep(mem, first_step(t_y, tout));
    }
    void build_reduction(const Netlist& nl, const std::vector<bool>& tested_full);
    void set_tolerances(const std::vector<bool>& tested_full);
    void build_jacobian_map();

    ~Impl() {
        if (mem) IDAFree(&mem);
        if (LS) SUNLinSolFree(LS);
        if (A) SUNMatDestroy(A);
        for (N_Vector v : {yy, yp, id, tmp, yp_ahead, weights, errors, tested, atol})
            if (v) N_VDestroy(v);
        if (ctx) SUNContext_Free(&ctx);
    }

    static void error_handler(int code, const char*, const char* function, char* msg, void* user) {
        if (code < 0) static_cast<Impl*>(user)->solver_message = std::string(function) + ": " + msg;
    }

    static int residual_fn(realtype t, N_Vector yy, N_Vector yp, N_Vector rr, void* user) {
        auto* s = static_cast<Impl*>(user);
        ++s->residual_evals;
        double* r = N_VGetArrayPointer(rr);
        if (s->reduced) {
            expand(s->red, s->net->input_values(t), N_VGetArrayPointer(yy), N_VGetArrayPointer(yp), s->y_full.data(),
                   s->yp_full.data(), s->output_values.data());
            s->net->residual(t, s->y_full.data(), s->yp_full.data(), s->res_full.data());
            // Every row, the eliminated ones too: an eliminated unknown that is
            // not finite leaves its own row so, as it would without elimination.
            for (const double v : s->res_full)
                if (!std::isfinite(v)) return s->not_finite(t, s->y_full.data(), s->res_full.data());
            for (sunindextype i = 0; i < s->n; ++i) r[i] = s->res_full[static_cast<std::size_t>(s->row_full[static_cast<std::size_t>(i)])];
            return 0;
        }
        s->net->residual(t, N_VGetArrayPointer(yy), N_VGetArrayPointer(yp), r);
        for (sunindextype i = 0; i < s->n; ++i)
            if (!std::isfinite(r[i])) return s->not_finite(t, N_VGetArrayPointer(yy), r);
        return 0;
    }

    // A residual that is not finite: recoverable (IDA cuts the step); what
    // caused it is noted for the message should IDA give up. y and res are
    // the network's own (every unknown, every row).
    std::string non_finite;  // since the last step that succeeded
    int not_finite(double t, const double* y, const double* res) {
        const std::size_t n_full = net->size();
        std::size_t k = 0;
        while (k < n_full && std::isfinite(y[k])) ++k;
        if (k < n_full) {
            non_finite = net->unknown_names()[k] + " = " + general_text(y[k], 9);
        } else {
            while (k > 0 && std::isfinite(res[n_full - k])) --k;
            non_finite = "the residual of " + net->equation_names()[n_full - k] + " = " + general_text(res[n_full - k], 9);
        }
        non_finite += " at t = " + general_text(t, 9) + " is not finite";
        return 1;
    }

    static int jacobian_fn(realtype t, realtype cj, N_Vector yy, N_Vector ypv, N_Vector, SUNMatrix J, void* user, N_Vector,
                           N_Vector, N_Vector) {
        auto* s = static_cast<Impl*>(user);
        ++s->jacobian_evals;
        const auto& colptr = s->reduced ? s->colptr : s->net->jac_colptr();
        const auto& rowind = s->reduced ? s->rowind : s->net->jac_rowind();
        if (s->nl->dense) {
            s->jacobian(t, cj, yy, ypv, s->dense_values.data());
            SUNMatZero(J);
            for (std::size_t col = 0; col + 1 < colptr.size(); ++col)
                for (int64_t k = colptr[col]; k < colptr[col + 1]; ++k)
                    SM_ELEMENT_D(J, rowind[static_cast<std::size_t>(k)], static_cast<sunindextype>(col)) =
                        s->dense_values[static_cast<std::size_t>(k)];
            return 0;
        }
        sunindextype* ptr = SM_INDEXPTRS_S(J);
        sunindextype* ind = SM_INDEXVALS_S(J);
        for (std::size_t k = 0; k < colptr.size(); ++k) ptr[k] = colptr[k];
        for (std::size_t k = 0; k < rowind.size(); ++k) ind[k] = rowind[k];
        s->jacobian(t, cj, yy, ypv, SM_DATA_S(J));
        return 0;
    }

    // The Jacobian's values in the reduced pattern: a full slot in a dropped
    // row or a fixed column is left out, one in an alias's column goes to its
    // representative's times the alias's scale.
    void jacobian(double t, double cj, N_Vector yy, N_Vector ypv, double* values) {
        if (!reduced) {
            net->jacobian(t, cj, N_VGetArrayPointer(yy), values, N_VGetArrayPointer(ypv));
            return;
        }
        expand(red, net->input_values(t), N_VGetArrayPointer(yy), N_VGetArrayPointer(ypv), y_full.data(), yp_full.data(),
               output_values.data());
        net->jacobian(t, cj, y_full.data(), jac_full.data(), yp_full.data());
        std::fill(values, values + rowind.size(), 0.0);
        for (const JacTerm& e : jac_map) values[e.to] += e.multiplier * jac_full[static_cast<std::size_t>(e.from)];
    }

    // IDA's weights 1 / (rtol |y| + atol), those of the tested unknowns raised
    // so that the masked norm is their root mean square.
    static int weights_fn(N_Vector yv, N_Vector ewt, void* user) {
        auto* s = static_cast<Impl*>(user);
        const double* y = N_VGetArrayPointer(yv);
        const double* a = N_VGetArrayPointer(s->atol);
        const double* m = N_VGetArrayPointer(s->tested);
        double* w = N_VGetArrayPointer(ewt);
        for (sunindextype i = 0; i < s->n; ++i) {
            const bool tested = m[i] > 0;
            const double magnitude = tested ? std::fabs(y[i]) : std::min(std::fabs(y[i]), s->untested_cap * a[i]);
            const double d = s->rtol * magnitude + a[i];
            if (!(d > 0)) return -1;
            w[i] = (tested ? s->tested_gain : s->untested_gain) / d;
        }
        return 0;
    }

    // The mask for stepping, the differential flags for IDACalcIC.
    void mask_error_test(bool on) {
        if (!partial) return;
        IDASetId(mem, on ? tested : id);
        IDASetSuppressAlg(mem, on ? SUNTRUE : SUNFALSE);
    }

    static int root_fn(realtype t, N_Vector yy, N_Vector, realtype* g, void* user) {
        g_call_site.time = t;
        auto* s = static_cast<Impl*>(user);
        s->net->roots(s->full(t, yy, s->y_full), g);  // scratch: residual and Jacobian expand afresh
        return 0;
    }
};

Solver::Solver(Network& net, const Netlist& nl, bool records_all) : p_(std::make_unique<Impl>()) {
    Impl& s = *p_;
    s.net = &net;
    s.nl = &nl;
    const std::vector<bool> tested_full = error_tested(net, nl, records_all);
    s.build_reduction(nl, tested_full);
    s.n = static_cast<sunindextype>(s.red.full_of.size());
    if (SUNContext_Create(nullptr, &s.ctx) != 0) throw std::runtime_error("cannot create the solver context");
    // A network of clocked partitions alone has no continuous unknown: no IDA,
    // and a step goes straight to the stop time (the next event).
    for (N_Vector* v : {&s.yy, &s.yp, &s.id, &s.tmp, &s.yp_ahead, &s.weights, &s.errors})
        *v = N_VNew_Serial(std::max<sunindextype>(s.n, 1), s.ctx);
    if (s.n == 0) {
        N_VConst(0.0, s.yy);
        return;
    }
    for (sunindextype i = 0; i < s.n; ++i) N_VGetArrayPointer(s.id)[i] = s.differential[static_cast<std::size_t>(i)] ? 1.0 : 0.0;
    N_VConst(0.0, s.yy);
    N_VConst(0.0, s.yp);
    s.mem = IDACreate(s.ctx);
    IDASetErrHandlerFn(s.mem, Impl::error_handler, &s);
    IDAInit(s.mem, Impl::residual_fn, 0.0, s.yy, s.yp);
    IDASetUserData(s.mem, &s);
    IDASetId(s.mem, s.id);
    s.set_tolerances(tested_full);
    // The step limit is the event loop's: IDA's own counts within one IDASolve
    // call, and in one-step mode every call is one step.
    if (nl.max_step > 0) IDASetMaxStep(s.mem, nl.max_step);
    const std::size_t nnz = s.reduced ? s.rowind.size() : net.jac_rowind().size();
    if (nl.dense) {
        s.dense_values.resize(nnz);
        s.A = SUNDenseMatrix(s.n, s.n, s.ctx);
        s.LS = SUNLinSol_Dense(s.yy, s.A, s.ctx);
    } else {
        s.A = SUNSparseMatrix(s.n, s.n, static_cast<sunindextype>(nnz), CSC_MAT, s.ctx);
        s.LS = SUNLinSol_KLU(s.yy, s.A, s.ctx);
    }
    if (!s.A || !s.LS || IDASetLinearSolver(s.mem, s.LS, s.A) != IDALS_SUCCESS)
        throw std::runtime_error("cannot set up the linear solver");
    IDASetJacFn(s.mem, Impl::jacobian_fn);
    if (net.n_roots() > 0) {
        IDARootInit(s.mem, static_cast<int>(net.n_roots()), Impl::root_fn);
        s.located.assign(net.n_roots(), 0);
        IDASetNoInactiveRootWarn(s.mem);  // signals of inactive branches are 0.0 by design
    }
    const double dt_out = nl.output_interval > 0 ? nl.output_interval : nl.stop_time / 500.0;
    s.t_ic = std::min(nl.stop_time, dt_out) * 1e-3;
}

Solver::~Solver() = default;

// A dummy derivative der(x) (index reduction) is typically x's magnitude
// times the fastest angular frequency the netlist states (else 1 / stop_time):
// its absolute tolerance, and the bound on the magnitude its relative one
// reads, scale with it rather than with 1.
std::vector<double> rate_scaled_nominals(const Network& net, const Netlist& nl) {
    std::vector<double> nominal = net.unknown_nominals();
    const double hz = fastest_stated_frequency(net, nl).hz;
    const double rate = std::max(hz > 0 ? 2 * std::numbers::pi * hz : 0.0, nl.stop_time > 0 ? 1.0 / nl.stop_time : 1.0);
    for (std::size_t u = 0; u < nominal.size(); ++u)
        if (const int32_t x = net.derivative_of(u); x >= 0) nominal[u] = nominal[static_cast<std::size_t>(x)] * rate;
    return nominal;
}

void Solver::Impl::set_tolerances(const std::vector<bool>& tested_full) {
    // One absolute tolerance per unknown, scaled by its typical magnitude: a
    // shaft torque of 1e6 N*m and a flux of 1 Wb need different ones. IDA
    // keeps its own copy of the vector.
    // A representative's is the smallest its class implies.
    const std::vector<double> nominal = rate_scaled_nominals(*net, *nl);
    double* a = N_VGetArrayPointer(tmp);
    N_VConst(HUGE_VAL, tmp);
    for (std::size_t u = 0; u < red.unknown.size(); ++u) {
        const Reduction::Map& m = red.unknown[u];
        if (m.kind != Reduction::Kind::Kept && m.kind != Reduction::Kind::Alias) continue;
        a[m.rep] = std::min(a[m.rep], nl->atol * nominal[u] / std::fabs(m.scale));
    }
    // A representative is tested when any of its class is.
    tested_reduced.assign(static_cast<std::size_t>(n), false);
    for (std::size_t u = 0; u < red.unknown.size(); ++u) {
        const Reduction::Map& m = red.unknown[u];
        if (tested_full[u] && (m.kind == Reduction::Kind::Kept || m.kind == Reduction::Kind::Alias))
            tested_reduced[static_cast<std::size_t>(m.rep)] = true;
    }
    const auto n_tested = static_cast<sunindextype>(std::count(tested_reduced.begin(), tested_reduced.end(), true));
    const auto n_inputs = static_cast<sunindextype>(plan_inputs(tested_full, nominal));
    const auto n_exact = static_cast<sunindextype>(input_probes.size());
    atol_reduced.assign(a, a + n);
    if (n_tested == n && n_exact > 0) {  // weights scaled by sqrt(n / (n + exact))
        const double gain = std::sqrt(static_cast<double>(n) / static_cast<double>(n + n_exact));
        N_VScale(1.0 / gain, tmp, tmp);
        IDASVtolerances(mem, nl->rtol / gain, tmp);
    } else {
        IDASVtolerances(mem, nl->rtol, tmp);
    }
    if (n_tested == n) return;
    partial = true;
    tested = N_VNew_Serial(n, ctx);
    atol = N_VClone(tmp);
    N_VScale(1.0, tmp, atol);
    for (sunindextype i = 0; i < n; ++i) N_VGetArrayPointer(tested)[i] = tested_reduced[static_cast<std::size_t>(i)] ? 1.0 : 0.0;
    rtol = nl->rtol;
    untested_cap = 1e3 / nl->atol;
    untested_gain = std::sqrt(static_cast<double>(n) / static_cast<double>(n + n_inputs));
    tested_gain = n_tested + n_exact > 0 ? std::sqrt(static_cast<double>(n) / static_cast<double>(n_tested + n_exact)) : 1.0;
    IDAWFtolerances(mem, weights_fn);
}

void Solver::Impl::build_reduction(const Netlist& netlist, const std::vector<bool>& tested_full) {
    std::vector<double> y0;
    std::vector<bool> fixed;
    net->start_values(y0, fixed);
    std::vector<AliasUnknown> unknowns(net->size());
    for (std::size_t u = 0; u < unknowns.size(); ++u) unknowns[u] = {net->differential()[u], fixed[u], y0[u]};
    if (netlist.simplify) {
        const std::vector<SimpleRow> rows = net->simple_rows();
        red = reduce(unknowns, net->size(), rows);
        std::vector<std::vector<int32_t>> rows_of(net->size());
        const auto& colptr = net->jac_colptr();
        const auto& rowind = net->jac_rowind();
        for (std::size_t u = 0; u + 1 < colptr.size(); ++u)
            for (int64_t k = colptr[u]; k < colptr[u + 1]; ++k) rows_of[u].push_back(static_cast<int32_t>(rowind[static_cast<std::size_t>(k)]));
        solve_outputs(red, unknowns, rows, rows_of, net->read_beyond_rows(), tested_full);
        output_values.assign(red.outputs.size(), 0.0);
    } else {
        red = identity_reduction(unknowns);
    }
    reduced = !red.identity();
    for (Reduction::Map& m : red.unknown)
        if (m.kind == Reduction::Kind::Input) m.input = net->input_index(m.f);
    has_inputs = std::any_of(red.unknown.begin(), red.unknown.end(), [](const Reduction::Map& m) { return m.kind == Reduction::Kind::Input; });
    differential.assign(red.full_of.size(), false);
    for (std::size_t u = 0; u < red.unknown.size(); ++u)
        if (net->differential()[u] && red.unknown[u].kind != Reduction::Kind::Constant)
            differential[static_cast<std::size_t>(red.unknown[u].rep)] = true;
    if (!reduced) return;
    row_full = red.kept_rows;
    for (auto* v : {&y_full, &yp_full, &res_full, &y_view, &interpolated}) v->assign(net->size(), 0.0);
    build_jacobian_map();
}

void Solver::Impl::build_jacobian_map() {
    const auto& full_colptr = net->jac_colptr();
    const auto& full_rowind = net->jac_rowind();
    jac_full.assign(full_rowind.size(), 0.0);
    std::vector<int32_t> reduced_row(red.n_full_rows, -1);
    for (std::size_t i = 0; i < row_full.size(); ++i) reduced_row[static_cast<std::size_t>(row_full[i])] = static_cast<int32_t>(i);
    struct Entry {
        int32_t col, row;
        int64_t from;
        double multiplier;
    };
    std::vector<Entry> entries;
    for (std::size_t col = 0; col + 1 < full_colptr.size(); ++col) {
        const Reduction::Map& m = red.unknown[col];
        if (m.kind != Reduction::Kind::Kept && m.kind != Reduction::Kind::Alias) continue;
        for (int64_t k = full_colptr[col]; k < full_colptr[col + 1]; ++k) {
            const int32_t row = reduced_row[static_cast<std::size_t>(full_rowind[static_cast<std::size_t>(k)])];
            if (row >= 0) entries.push_back({m.rep, row, k, m.scale});
        }
    }
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.col != b.col ? a.col < b.col : a.row < b.row; });
    colptr.assign(red.full_of.size() + 1, 0);
    rowind.clear();
    jac_map.clear();
    for (std::size_t k = 0; k < entries.size(); ++k) {
        const Entry& e = entries[k];
        if (k == 0 || e.col != entries[k - 1].col || e.row != entries[k - 1].row) {
            rowind.push_back(e.row);
            ++colptr[static_cast<std::size_t>(e.col) + 1];
        }
        jac_map.push_back({static_cast<int32_t>(e.from), static_cast<int32_t>(rowind.size() - 1), e.multiplier});
    }
    for (std::size_t c = 1; c < colptr.size(); ++c) colptr[c] += colptr[c - 1];
    rowind.shrink_to_fit();  // grown entry by entry; kept for the whole run
    jac_map.shrink_to_fit();
}

// IDA's own estimate: 0.001 of the distance to tout, shortened so that the
// weighted root mean square of the rates over the tested unknowns, the
// eliminated inputs' included, times the step is 1/2.
double Solver::Impl::first_step(double t, double tout) {
    const double* y = N_VGetArrayPointer(yy);
    const double* ypr = N_VGetArrayPointer(yp);
    double sum = 0;
    const auto add = [&](double rate, double value, double atol) {
        const double w = rate / (nl->rtol * std::fabs(value) + atol);
        sum += w * w;
    };
    for (sunindextype i = 0; i < n; ++i)
        if (tested_reduced[static_cast<std::size_t>(i)]) add(ypr[i], y[i], atol_reduced[static_cast<std::size_t>(i)]);
    const double dt = 1e-7 * std::max(1.0, std::fabs(t)) * std::min(1.0, nl->stop_time);  // as the algebraic rates'
    const auto input_of = [&](const InputProbe& p) { return red.unknown[static_cast<std::size_t>(p.unknown)].input; };
    const double* now = net->input_values(t);
    for (std::size_t k = 0; k < input_probes.size(); ++k) probe_values[k] = now[input_of(input_probes[k])];
    const double* ahead = t + dt > t ? net->input_values(t + dt) : nullptr;
    for (std::size_t k = 0; k < input_probes.size(); ++k) {
        const InputProbe& p = input_probes[k];
        const Reduction::Map& m = red.unknown[static_cast<std::size_t>(p.unknown)];
        const double value = m.scale * probe_values[k] + m.offset;
        add(ahead ? m.scale * (ahead[input_of(p)] - probe_values[k]) / dt : 0.0, value, p.atol);
    }
    const auto n_tested = static_cast<double>(std::count(tested_reduced.begin(), tested_reduced.end(), true) + input_probes.size());
    double h = 0.001 * std::fabs(tout - t);
    const double norm = n_tested > 0 ? std::sqrt(sum / n_tested) : 0.0;
    if (norm > 0.5 / h) h = 0.5 / norm;
    return h;
}

std::vector<bool> error_tested(const Network& net, const Netlist& nl, bool records_all) {
    std::vector<bool> tested = net.differential();
    const auto mark = [&](const VarRef& r) {
        const auto u = static_cast<std::size_t>(net.unknown_of(r));
        if (u < tested.size()) tested[u] = true;  // a discrete unknown is the tick solve's, not IDA's
    };
    if (nl.error_control == Netlist::ErrorControl::All || records_all) tested.assign(tested.size(), true);
    // A dummy derivative (index reduction) is the rate of what the error test
    // already covers, one order less accurate: never tested, as a state's rate is not.
    for (std::size_t u = 0; u < tested.size(); ++u)
        if (net.derivative_of(u) >= 0) tested[u] = false;
    for (const VarRef& r : nl.record) mark(r);
    for (const VarRef& r : nl.error_control_vars) mark(r);
    return tested;
}

namespace {
// KLU's initialisation forces a symbolic analysis and a full factorisation at
// the next set-up; IDA asks for it after every IDAReInit. The pattern never
// changes, so after the first one set-ups refactor with the pivot order found;
// KLU factors afresh when its condition estimate degrades, and so does a
// refactorisation that fails (a mode change that moved the pivots).
int keep_factorisation(SUNLinearSolver) { return SUNLS_SUCCESS; }
int refactor_or_factor(SUNLinearSolver S, SUNMatrix A) {
    const int flag = SUNLinSolSetup_KLU(S, A);
    if (flag != SUNLS_PACKAGE_FAIL_REC) return flag;
    static_cast<SUNLinearSolverContent_KLU>(S->content)->first_factorize = 1;
    return SUNLinSolSetup_KLU(S, A);
}
}  // namespace

bool Solver::initialise(double t0, std::string& error) {
    Impl& s = *p_;
    s.t_y = t0;
    if (!s.mem) return true;
    std::copy(s.red.start.begin(), s.red.start.end(), N_VGetArrayPointer(s.yy));
    N_VConst(0.0, s.yp);
    s.t_y = t0;
    IDAReInit(s.mem, t0, s.yy, s.yp);
    s.estimate_first_step = s.has_inputs;
    if (!consistent(t0, error)) return false;
    if (!s.nl->dense) {
        s.LS->ops->initialize = keep_factorisation;
        s.LS->ops->setup = refactor_or_factor;
    }
    return true;
}

bool Solver::restart(double t, std::string& error, Resume resume) {
    Impl& s = *p_;
    // After a mode change the step size the solution took before it is a
    // better first step than IDA's guess, which starts small and takes a dozen
    // steps over the whole network to grow back, at every event. Should that
    // first step fail, step() restarts afresh.
    realtype h = 0;
    if (resume == Resume::AtLastStepSize) IDAGetLastStep(s.mem, &h);
    s.resumed = h != 0;
    fold_counters();
    ++s.folded.restarts;
    s.t_y = t;
    if (!s.mem) return true;  // no continuous unknowns: nothing to restart
    IDASetInitStep(s.mem, std::fabs(h));
    s.estimate_first_step = s.has_inputs && h == 0;
    IDAReInit(s.mem, t, s.yy, s.yp);
    return consistent(t, error);
}

void Solver::fold_counters() {
    Impl& s = *p_;
    if (!s.mem) return;
    long steps = 0, netf = 0, ncfn = 0;
    IDAGetNumSteps(s.mem, &steps);
    IDAGetNumErrTestFails(s.mem, &netf);
    IDAGetNumNonlinSolvConvFails(s.mem, &ncfn);
    s.folded.steps += steps;
    s.folded.error_test_failures += netf;
    s.folded.convergence_failures += ncfn;
}

SolverCounters Solver::counters() const {
    const Impl& s = *p_;
    SolverCounters c = s.folded;
    if (!s.mem) return c;
    long steps = 0, netf = 0, ncfn = 0;
    IDAGetNumSteps(s.mem, &steps);
    IDAGetNumErrTestFails(s.mem, &netf);
    IDAGetNumNonlinSolvConvFails(s.mem, &ncfn);
    c.steps += steps;
    c.error_test_failures += netf;
    c.convergence_failures += ncfn;
    c.residual_evals = s.residual_evals;
    c.jacobian_evals = s.jacobian_evals;
    return c;
}

bool Solver::consistent(double t, std::string& error) {
    Impl& s = *p_;
    s.solver_message.clear();
    s.mask_error_test(false);
    // IDACalcIC's Newton iteration keeps its first Jacobian, and its line
    // search measures progress through that Jacobian's inverse: near a
    // singular point of the equations (a voltage magnitude at zero volts)
    // the full steps that converge can look like no progress, and the search
    // gives up although the iteration converges; where the unknowns start
    // decides which (inputs applied or not, with or without elimination).
    // It is tried once more from the same start with full Newton steps.
    N_VScale(1.0, s.yy, s.tmp);
    N_VScale(1.0, s.yp, s.yp_ahead);
    int flag = IDACalcIC(s.mem, IDA_YA_YDP_INIT, t + s.t_ic);
    if (flag == IDA_LINESEARCH_FAIL) {
        const std::string message = s.solver_message;
        IDAReInit(s.mem, t, s.tmp, s.yp_ahead);
        IDASetLineSearchOffIC(s.mem, SUNTRUE);
        const int again = IDACalcIC(s.mem, IDA_YA_YDP_INIT, t + s.t_ic);
        IDASetLineSearchOffIC(s.mem, SUNFALSE);
        if (again >= 0) {
            flag = again;
            s.solver_message.clear();
        } else {
            s.solver_message = message;
        }
    }
    if (flag < 0) {
        error = describe_failure(Failure::Initialisation, flag, t);
        return false;
    }
    IDAGetConsistentIC(s.mem, s.yy, s.yp);
    estimate_algebraic_rates(t);
    s.mask_error_test(true);
    return true;
}

// IDACalcIC leaves the rates of the algebraic variables at whatever they were;
// an algebraic variable driven by a moving input then defeats the first step's
// error test. Their rates come from a second consistent solution a short time
// later, with the states advanced along their rates.
void Solver::estimate_algebraic_rates(double t) {
    Impl& s = *p_;
    const std::vector<bool>& differential = s.differential;
    if (std::all_of(differential.begin(), differential.end(), [](bool d) { return d; })) return;
    const double dt = 1e-7 * std::max(1.0, std::fabs(t)) * std::min(1.0, s.nl->stop_time);
    double* y = N_VGetArrayPointer(s.yy);
    double* yp = N_VGetArrayPointer(s.yp);
    if (!(t + dt > t)) {  // too short to resolve: leave the rates at 0
        for (sunindextype i = 0; i < s.n; ++i)
            if (!differential[static_cast<std::size_t>(i)]) yp[i] = 0.0;
        return;
    }
    double* ahead = N_VGetArrayPointer(s.tmp);
    for (sunindextype i = 0; i < s.n; ++i) ahead[i] = y[i] + dt * yp[i];
    N_VScale(1.0, s.yp, s.yp_ahead);
    IDAReInit(s.mem, t + dt, s.tmp, s.yp_ahead);
    const bool solved = IDACalcIC(s.mem, IDA_YA_YDP_INIT, t + dt + s.t_ic) >= 0;
    if (solved) IDAGetConsistentIC(s.mem, s.tmp, nullptr);
    for (sunindextype i = 0; i < s.n; ++i)
        if (!differential[static_cast<std::size_t>(i)]) yp[i] = solved ? (ahead[i] - y[i]) / dt : 0.0;
    IDAReInit(s.mem, t, s.yy, s.yp);
}

void Solver::set_stop_time(double t) {
    p_->t_stop = t;
    if (p_->mem) IDASetStopTime(p_->mem, t);
}

int Solver::step(double tout, double& t) {
    Impl& s = *p_;
    s.solver_message.clear();
    if (!s.mem) {  // no continuous unknowns: from event to event
        t = s.t_y = s.t_stop;
        return IDA_TSTOP_RETURN;
    }
    s.set_first_step(tout);
    s.non_finite.clear();
    const int flag = IDASolve(s.mem, tout, &t, s.yy, s.yp, IDA_ONE_STEP);
    s.t_y = t;
    const bool failed = flag == IDA_CONV_FAIL || flag == IDA_ERR_FAIL;
    if (s.resumed && failed) {  // IDA returns at the restart point, its values consistent
        std::string error;
        if (!restart(t, error)) return flag;
        s.solver_message.clear();
        return step(tout, t);
    }
    s.resumed = false;
    // Untested algebraic unknowns are predicted from IDA's history alone, which
    // can drift (fast phase quantities under long steps) until the corrector no
    // longer converges. A consistent restart from the last accepted point, once
    // per point, clears that history.
    if (!s.partial || !failed || t <= s.rescued_at) return flag;
    s.rescued_at = t;
    const std::string message = s.solver_message;
    std::string error;
    if (!restart(t, error)) {
        s.solver_message = message;
        return flag;
    }
    ++s.folded.rescues;
    s.solver_message.clear();
    s.set_first_step(tout);
    const int again = IDASolve(s.mem, tout, &t, s.yy, s.yp, IDA_ONE_STEP);
    s.t_y = t;
    return again;
}

const std::string& Solver::non_finite() const { return p_->non_finite; }

std::string Solver::failure(int flag, double t) const { return describe_failure(Failure::Integration, flag, t); }

// Every message of a failed initialisation or step is built here.
std::string Solver::describe_failure(Failure stage, int flag, double t) const {
    std::string m = stage == Failure::Initialisation
                        ? "initialisation failed at t = " + general_text(t, 9) + ": " + flag_name(flag) +
                              " (no consistent values found; check start values, guesses and the netlist's inputs)"
                        : "the solver stopped at t = " + general_text(t, 9) + ": " + flag_name(flag);
    if (!p_->solver_message.empty()) m += "\n  " + p_->solver_message;
    if (!p_->non_finite.empty()) m += "\n  " + p_->non_finite;
    if (stage == Failure::Integration && (flag == IDA_ERR_FAIL || flag == IDA_CONV_FAIL || flag == IDA_TOO_MUCH_ACC))
        m += "\n  largest weighted local errors: " + largest_local_errors(3);
    // The equations at fault, at the iterate the solver last tried (the start
    // values when the initialisation failed).
    N_Vector y = p_->yy, yp = p_->yp;
    realtype t_try = t;
    if (stage == Failure::Integration) {
        N_Vector cy = nullptr, cyp = nullptr;
        if (IDAGetCurrentY(p_->mem, &cy) == IDA_SUCCESS && IDAGetCurrentYp(p_->mem, &cyp) == IDA_SUCCESS && cy && cyp) {
            y = cy;
            yp = cyp;
            IDAGetCurrentTime(p_->mem, &t_try);
        }
    }
    if (!p_->reduced) {
        m += p_->net->explain_failure(t_try, N_VGetArrayPointer(y), N_VGetArrayPointer(yp));
    } else {
        std::vector<double> full_y(p_->red.unknown.size()), full_yp(p_->red.unknown.size());
        expand(p_->red, p_->net->input_values(t_try), N_VGetArrayPointer(y), N_VGetArrayPointer(yp), full_y.data(),
               full_yp.data(), p_->output_values.data());
        m += p_->net->explain_failure(t_try, full_y.data(), full_yp.data());
    }
    if (stage == Failure::Integration) m += rounding_hints();
    return m;
}

std::string Solver::rounding_hints() const {
    Impl& s = *p_;
    if (!s.mem) return "";
    N_Vector y = s.yy, yp = s.yp;
    realtype t = s.t_y, cj = 0;
    N_Vector cy = nullptr, cyp = nullptr;
    if (IDAGetCurrentY(s.mem, &cy) == IDA_SUCCESS && IDAGetCurrentYp(s.mem, &cyp) == IDA_SUCCESS && cy && cyp) {
        y = cy;
        yp = cyp;
        IDAGetCurrentTime(s.mem, &t);
    }
    if (IDAGetCurrentCj(s.mem, &cj) != IDA_SUCCESS || !(cj > 0)) return "";
    if (!s.reduced) return s.net->rounding_hints(t, N_VGetArrayPointer(y), N_VGetArrayPointer(yp), cj);
    std::vector<double> full_y(s.red.unknown.size()), full_yp(s.red.unknown.size());
    expand(s.red, s.net->input_values(t), N_VGetArrayPointer(y), N_VGetArrayPointer(yp), full_y.data(), full_yp.data(),
           s.output_values.data());
    return s.net->rounding_hints(t, full_y.data(), full_yp.data(), cj);
}

std::string Solver::largest_local_errors(std::size_t k) const {
    const Impl& s = *p_;
    if (!s.mem || IDAGetErrWeights(s.mem, s.weights) != IDA_SUCCESS || IDAGetEstLocalErrors(s.mem, s.errors) != IDA_SUCCESS)
        return "not available";
    const double* w = N_VGetArrayPointer(s.weights);
    const double* e = N_VGetArrayPointer(s.errors);
    std::vector<std::size_t> order(static_cast<std::size_t>(s.n));
    std::iota(order.begin(), order.end(), 0);
    const auto weighted = [&](std::size_t i) { return std::fabs(w[i] * e[i]); };
    k = std::min(k, order.size());
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k), order.end(),
                      [&](std::size_t a, std::size_t b) { return weighted(a) > weighted(b); });
    std::string m;
    for (std::size_t j = 0; j < k; ++j)
        m += (j ? ", " : "") + s.net->unknown_names()[static_cast<std::size_t>(s.red.full_of[order[j]])] + " (" +
             general_text(weighted(order[j]), 3) + ")";
    return m;
}

const int* Solver::located_roots() {
    if (p_->mem && !p_->located.empty()) IDAGetRootInfo(p_->mem, p_->located.data());
    return p_->located.data();
}

double Solver::last_step_size() const {
    realtype h = 0;
    if (p_->mem) IDAGetLastStep(p_->mem, &h);
    return h;
}

double Solver::current_time() const {
    realtype t = p_->t_stop;
    if (p_->mem) IDAGetCurrentTime(p_->mem, &t);
    return t;
}

const double* Solver::y() const { return p_->full(p_->t_y, p_->yy, p_->y_view); }

const double* Solver::interpolate(double t) {
    if (!p_->mem) return p_->full(t, p_->yy, p_->interpolated);
    IDAGetDky(p_->mem, t, 0, p_->tmp);
    return p_->full(t, p_->tmp, p_->interpolated);
}

void Solver::record(const std::vector<int32_t>& unknowns) {
    std::vector<int32_t> continuous;
    for (const int32_t u : unknowns)
        if (u >= 0 && static_cast<std::size_t>(u) < p_->red.unknown.size()) continuous.push_back(u);
    p_->recorded.set_up(p_->red, p_->reduced, continuous, p_->ctx);
}

const double* Solver::recorded_y() {
    if (!p_->recorded.ready()) return y();
    return p_->recorded.from(N_VGetArrayPointer(p_->yy), p_->t_y, *p_->net);
}

const double* Solver::interpolate_recorded(double t) {
    Impl& s = *p_;
    if (!s.recorded.ready()) return interpolate(t);
    if (!s.mem) return s.recorded.from(N_VGetArrayPointer(s.yy), t, *s.net);
    const double* y = s.recorded.interpolated(s.mem, t, *s.net);
    return y ? y : interpolate(t);
}

std::size_t Solver::size() const { return static_cast<std::size_t>(p_->n); }
const Reduction& Solver::reduction() const { return p_->red; }

}  // namespace zelsim
