#include "period.hpp"

#include <idas/idas.h>
#include <nvector/nvector_serial.h>
#include <sunlinsol/sunlinsol_klu.h>
#include <sunmatrix/sunmatrix_sparse.h>
#include <klu.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace zelsim {

namespace {

struct Ctx {
    const PeriodDae* dae;
    std::vector<double> jy, jyp;  // dG/dy and dG/dy' on the pattern, at the last point asked
    std::string solver_message;
};

int residual_fn(realtype t, N_Vector yy, N_Vector yp, N_Vector rr, void* user) {
    auto* c = static_cast<Ctx*>(user);
    double* r = N_VGetArrayPointer(rr);
    c->dae->residual(t, N_VGetArrayPointer(yy), N_VGetArrayPointer(yp), r);
    for (sunindextype i = 0, n = N_VGetLength(rr); i < n; ++i)
        if (!std::isfinite(r[i])) return 1;
    return 0;
}

int jacobian_fn(realtype t, realtype cj, N_Vector yy, N_Vector yp, N_Vector, SUNMatrix J, void* user, N_Vector, N_Vector,
                N_Vector) {
    const PeriodDae& d = *static_cast<Ctx*>(user)->dae;
    sunindextype* ptr = SM_INDEXPTRS_S(J);
    sunindextype* ind = SM_INDEXVALS_S(J);
    for (std::size_t k = 0; k < d.colptr.size(); ++k) ptr[k] = d.colptr[k];
    for (std::size_t k = 0; k < d.rowind.size(); ++k) ind[k] = d.rowind[k];
    d.jacobian(t, cj, N_VGetArrayPointer(yy), N_VGetArrayPointer(yp), SM_DATA_S(J));
    return 0;
}

// res_i = G_y s_i + G_y' s'_i.
int sensitivity_fn(int ns, realtype t, N_Vector yy, N_Vector yp, N_Vector, N_Vector* yS, N_Vector* ypS, N_Vector* resS,
                   void* user, N_Vector, N_Vector, N_Vector) {
    auto* c = static_cast<Ctx*>(user);
    const PeriodDae& d = *c->dae;
    d.jacobian(t, 0.0, N_VGetArrayPointer(yy), N_VGetArrayPointer(yp), c->jy.data());
    d.jacobian(t, 1.0, N_VGetArrayPointer(yy), N_VGetArrayPointer(yp), c->jyp.data());
    for (std::size_t k = 0; k < c->jy.size(); ++k) c->jyp[k] -= c->jy[k];
    for (int i = 0; i < ns; ++i) {
        const double* s = N_VGetArrayPointer(yS[i]);
        const double* sp = N_VGetArrayPointer(ypS[i]);
        double* r = N_VGetArrayPointer(resS[i]);
        for (std::size_t row = 0; row < d.n; ++row) r[row] = 0;
        for (std::size_t col = 0; col < d.n; ++col)
            for (int64_t k = d.colptr[col]; k < d.colptr[col + 1]; ++k)
                r[d.rowind[static_cast<std::size_t>(k)]] +=
                    c->jy[static_cast<std::size_t>(k)] * s[col] + c->jyp[static_cast<std::size_t>(k)] * sp[col];
    }
    return 0;
}

// With the state consistent at t0 and s_j = e_j on the differential unknowns,
// G_y s_j + G_y' s'_j = 0 fixes the algebraic part of s_j and the rates s'_j of
// the differential part: one sparse solve with the columns of G_y for the
// algebraic unknowns and of G_y' for the differential ones (those IDA's own
// initial-value solve uses).
bool consistent_sensitivities(Ctx& c, double t0, N_Vector yy, N_Vector yp, const std::vector<int32_t>& states,
                              N_Vector* yS, N_Vector* ypS) {
    const PeriodDae& d = *c.dae;
    d.jacobian(t0, 0.0, N_VGetArrayPointer(yy), N_VGetArrayPointer(yp), c.jy.data());
    d.jacobian(t0, 1.0, N_VGetArrayPointer(yy), N_VGetArrayPointer(yp), c.jyp.data());
    std::vector<double> m(c.jy.size());
    for (std::size_t col = 0; col < d.n; ++col)
        for (int64_t k = d.colptr[col]; k < d.colptr[col + 1]; ++k) {
            const auto e = static_cast<std::size_t>(k);
            m[e] = d.differential[col] ? c.jyp[e] - c.jy[e] : c.jy[e];
        }
    std::vector<SuiteSparse_long> ap(d.colptr.begin(), d.colptr.end()), ai(d.rowind.begin(), d.rowind.end());
    klu_l_common common;
    klu_l_defaults(&common);
    klu_l_symbolic* symbolic = klu_l_analyze(static_cast<SuiteSparse_long>(d.n), ap.data(), ai.data(), &common);
    klu_l_numeric* numeric = symbolic ? klu_l_factor(ap.data(), ai.data(), m.data(), symbolic, &common) : nullptr;
    const bool ok = numeric && common.status == KLU_OK;
    std::vector<double> rhs(d.n * states.size(), 0.0);
    for (std::size_t j = 0; j < states.size() && ok; ++j) {
        const auto col = static_cast<std::size_t>(states[j]);
        for (int64_t k = d.colptr[col]; k < d.colptr[col + 1]; ++k)
            rhs[j * d.n + static_cast<std::size_t>(d.rowind[static_cast<std::size_t>(k)])] = -c.jy[static_cast<std::size_t>(k)];
    }
    if (ok) klu_l_solve(symbolic, numeric, static_cast<SuiteSparse_long>(d.n), static_cast<SuiteSparse_long>(states.size()),
                        rhs.data(), &common);
    if (numeric) klu_l_free_numeric(&numeric, &common);
    if (symbolic) klu_l_free_symbolic(&symbolic, &common);
    if (!ok) return false;
    for (std::size_t j = 0; j < states.size(); ++j) {
        double* sj = N_VGetArrayPointer(yS[j]);
        double* spj = N_VGetArrayPointer(ypS[j]);
        for (std::size_t u = 0; u < d.n; ++u) {
            const double z = rhs[j * d.n + u];
            sj[u] = d.differential[u] ? (static_cast<int32_t>(u) == states[j] ? 1.0 : 0.0) : z;
            spj[u] = d.differential[u] ? z : 0.0;
        }
    }
    return true;
}

void error_handler(int code, const char*, const char* function, char* msg, void* user) {
    if (code < 0) static_cast<Ctx*>(user)->solver_message = std::string(function) + ": " + msg;
}

std::string flag_name(int flag) {
    char* name = IDAGetReturnFlagName(flag);
    std::string s = name ? name : "IDAS flag " + std::to_string(flag);
    std::free(name);
    return s;
}

constexpr long kMaxStepsPerPeriod = 200000;  // a bound on the work, not a tuning knob

// The solver's objects of one run, freed when it ends.
struct Solver {
    explicit Solver(SUNContext context) : sun(context) {}
    Solver(const Solver&) = delete;
    Solver& operator=(const Solver&) = delete;
    ~Solver() {
        if (mem) IDAFree(&mem);
        if (LS) SUNLinSolFree(LS);
        if (A) SUNMatDestroy(A);
        if (yS) N_VDestroyVectorArray(yS, ns);
        if (ypS) N_VDestroyVectorArray(ypS, ns);
        for (N_Vector v : {yy, yp, id})
            if (v) N_VDestroy(v);
        SUNContext_Free(&sun);
    }

    SUNContext sun;
    void* mem = nullptr;
    N_Vector yy = nullptr, yp = nullptr, id = nullptr;
    N_Vector *yS = nullptr, *ypS = nullptr;
    int ns = 0;
    SUNMatrix A = nullptr;
    SUNLinearSolver LS = nullptr;
};

// The flag's name, with what the solver said about it.
std::string failure_text(int flag, const Ctx& c) {
    return flag_name(flag) + (c.solver_message.empty() ? "" : " (" + c.solver_message + ")");
}

std::vector<double> values(N_Vector v) {
    return std::vector<double>(N_VGetArrayPointer(v), N_VGetArrayPointer(v) + N_VGetLength(v));
}

// y = start, y' = 0, the differential ids, and the sensitivities s_j = e_j
// (j the differential unknowns), s'_j = 0.
void make_vectors(Solver& s, const PeriodDae& dae, const std::vector<double>& start, const std::vector<int32_t>& states) {
    const auto n = static_cast<sunindextype>(dae.n);
    const int ns = static_cast<int>(states.size());
    s.yy = N_VNew_Serial(n, s.sun);
    s.yp = N_VNew_Serial(n, s.sun);
    s.id = N_VNew_Serial(n, s.sun);
    for (sunindextype i = 0; i < n; ++i) {
        N_VGetArrayPointer(s.yy)[i] = start[static_cast<std::size_t>(i)];
        N_VGetArrayPointer(s.yp)[i] = 0.0;
        N_VGetArrayPointer(s.id)[i] = dae.differential[static_cast<std::size_t>(i)] ? 1.0 : 0.0;
    }
    s.ns = ns;
    s.yS = N_VCloneVectorArray(ns, s.yy);
    s.ypS = N_VCloneVectorArray(ns, s.yy);
    for (int i = 0; i < ns; ++i) {
        N_VConst(0.0, s.yS[i]);
        N_VConst(0.0, s.ypS[i]);
        N_VGetArrayPointer(s.yS[i])[states[static_cast<std::size_t>(i)]] = 1.0;
    }
}

// IDAS over one period with KLU and the caller's Jacobian, at the tolerances
// of the consistent start. "" or why not.
std::string set_up(Solver& s, Ctx& c, const PeriodDae& dae, double t0, double period) {
    const auto n = static_cast<sunindextype>(dae.n);
    s.mem = IDACreate(s.sun);
    IDASetErrHandlerFn(s.mem, error_handler, &c);
    IDAInit(s.mem, residual_fn, t0, s.yy, s.yp);
    IDASStolerances(s.mem, dae.ic_rtol, dae.ic_atol);
    IDASetUserData(s.mem, &c);
    IDASetId(s.mem, s.id);
    // Over the first steps the error test watches the differential unknowns
    // only (start_steps below).
    IDASetSuppressAlg(s.mem, SUNTRUE);
    IDASetMaxNumSteps(s.mem, kMaxStepsPerPeriod);
    IDASetStopTime(s.mem, t0 + period);
    s.A = SUNSparseMatrix(n, n, static_cast<sunindextype>(dae.rowind.size()), CSC_MAT, s.sun);
    s.LS = SUNLinSol_KLU(s.yy, s.A, s.sun);
    if (!s.A || !s.LS || IDASetLinearSolver(s.mem, s.LS, s.A) != IDALS_SUCCESS) return "cannot set up the linear solver";
    IDASetJacFn(s.mem, jacobian_fn);
    return "";
}

// Consistent algebraic unknowns and rates at t0 (the caller's, else IDA's
// initial-value solve), then the period's tolerances. "" or why not.
std::string consistent_start(Solver& s, Ctx& c, const PeriodDae& dae, double t0, double period) {
    if (!dae.yp0.empty()) {  // the caller's consistent start
        std::copy(dae.yp0.begin(), dae.yp0.end(), N_VGetArrayPointer(s.yp));
    } else if (const int flag = IDACalcIC(s.mem, IDA_YA_YDP_INIT, t0 + period * 1e-4); flag < 0) {
        return "no consistent start at t = " + std::to_string(t0) + ": " + failure_text(flag, c);
    } else {
        IDAGetConsistentIC(s.mem, s.yy, s.yp);
    }
    IDAReInit(s.mem, t0, s.yy, s.yp);
    IDASStolerances(s.mem, dae.rtol, dae.atol);
    return "";
}

// Without sensitivities: the trajectory from the consistent start to t0 + period.
void integrate_trajectory(Solver& s, const Ctx& c, double t0, double period, PeriodRun& run) {
    run.y0 = values(s.yy);
    run.yp0 = values(s.yp);
    realtype t = t0;
    if (const int flag = IDASolve(s.mem, t0 + period, &t, s.yy, s.yp, IDA_NORMAL); flag < 0) {
        run.error = "the integration stopped at t = " + std::to_string(t) + ": " + failure_text(flag, c);
        return;
    }
    run.y_end = values(s.yy);
}

// The state held, consistent sensitivities at t0, integrated with the DAE
// (staggered, in the error test). "" or why not.
std::string start_sensitivities(Solver& s, Ctx& c, const PeriodDae& dae, double t0, const std::vector<int32_t>& states) {
    std::vector<double> abstol(states.size(), dae.atol);
    if (IDASensInit(s.mem, s.ns, IDA_STAGGERED, sensitivity_fn, s.yS, s.ypS) != IDA_SUCCESS ||
        IDASensSStolerances(s.mem, dae.rtol, abstol.data()) != IDA_SUCCESS ||
        IDASetSensErrCon(s.mem, dae.sensitivity_error_test ? SUNTRUE : SUNFALSE) != IDA_SUCCESS)
        return "cannot set up the sensitivities: " + c.solver_message;
    if (!consistent_sensitivities(c, t0, s.yy, s.yp, states, s.yS, s.ypS))
        return "no consistent sensitivities at t = " + std::to_string(t0) +
               ": the algebraic part of the Jacobian is singular (the network is not of index 1 there)";
    IDASensReInit(s.mem, IDA_STAGGERED, s.yS, s.ypS);
    return "";
}

// d x_states / d x_states(t0) now, column-major.
void record_sensitivity(const Solver& s, PeriodRun& run) {
    const int ns = s.ns;
    std::vector<double> m(static_cast<std::size_t>(ns) * static_cast<std::size_t>(ns));
    for (int j = 0; j < ns; ++j)
        for (int i = 0; i < ns; ++i)
            m[static_cast<std::size_t>(j * ns + i)] = N_VGetArrayPointer(s.yS[j])[run.states[static_cast<std::size_t>(i)]];
    run.sensitivity.push_back(std::move(m));
}

// The first steps, with the error test on the differential unknowns only:
// the rates of the algebraic ones at the start (of the states and even more
// of the sensitivities) are not known, and after a few steps the solver's
// history holds them. Left out of the test any longer, the steps outgrow
// what the algebraic sensitivities need, and the monodromy carries an error
// that no tolerance reduces (over a first sample interval of T/64: -4.70766
// in place of -4.70720 1/s for a synchronous machine's stator mode).
std::string start_steps(Solver& s, const Ctx& c, double t0, double period, std::size_t samples) {
    constexpr int kSteps = 3;
    const double first = t0 + period / static_cast<double>(samples);
    IDASetStopTime(s.mem, first);
    realtype t = t0;
    for (int k = 0; k < kSteps && t < first; ++k)
        if (const int flag = IDASolve(s.mem, first, &t, s.yy, s.yp, IDA_ONE_STEP); flag < 0)
            return "the integration over the period stopped at t = " + std::to_string(t) + ": " + failure_text(flag, c);
    IDASetSuppressAlg(s.mem, SUNFALSE);
    IDASetStopTime(s.mem, t0 + period);
    return "";
}

// Over the period with the sensitivities, recorded at t0 and at each of the
// `samples` equal steps to t0 + period.
void integrate_samples(Solver& s, const Ctx& c, double t0, double period, std::size_t samples, PeriodRun& run) {
    run.y0 = values(s.yy);
    run.yp0 = values(s.yp);
    record_sensitivity(s, run);
    if (run.error = start_steps(s, c, t0, period, samples); !run.error.empty()) return;
    for (std::size_t k = 1; k <= samples; ++k) {
        const double tout = k == samples ? t0 + period : t0 + period * static_cast<double>(k) / static_cast<double>(samples);
        realtype t = t0;
        const int flag = IDASolve(s.mem, tout, &t, s.yy, s.yp, IDA_NORMAL);
        if (flag < 0) {
            run.error = "the integration over the period stopped at t = " + std::to_string(t) + ": " + failure_text(flag, c);
            return;
        }
        long steps = 0;
        IDAGetNumSteps(s.mem, &steps);
        if (steps > kMaxStepsPerPeriod) {
            run.error = "more than " + std::to_string(kMaxStepsPerPeriod) + " steps within one period (stopped at t = " +
                        std::to_string(t) + ")";
            return;
        }
        IDAGetSens(s.mem, &t, s.yS);
        record_sensitivity(s, run);
    }
    run.y_end = values(s.yy);
}

}  // namespace

PeriodRun integrate_period(const PeriodDae& dae, double t0, double period, const std::vector<double>& start,
                           std::size_t samples) {
    PeriodRun run;
    for (std::size_t u = 0; u < dae.n; ++u)
        if (dae.differential[u]) run.states.push_back(static_cast<int32_t>(u));
    if (run.states.empty()) {
        run.error = "the network has no differential unknowns: nothing is periodic";
        return run;
    }
    SUNContext sun = nullptr;
    if (SUNContext_Create(nullptr, &sun) != 0) {
        run.error = "cannot create the solver context";
        return run;
    }
    Solver s(sun);
    Ctx c{&dae, std::vector<double>(dae.rowind.size()), std::vector<double>(dae.rowind.size()), {}};
    make_vectors(s, dae, start, run.states);
    run.error = set_up(s, c, dae, t0, period);
    if (run.error.empty()) run.error = consistent_start(s, c, dae, t0, period);
    if (!run.error.empty()) return run;
    if (!dae.sensitivities) {
        integrate_trajectory(s, c, t0, period, run);
        return run;
    }
    run.error = start_sensitivities(s, c, dae, t0, run.states);
    if (run.error.empty()) integrate_samples(s, c, t0, period, samples, run);
    return run;
}

}  // namespace zelsim
