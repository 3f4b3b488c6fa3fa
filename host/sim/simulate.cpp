#include "simulate.hpp"

#include <ida/ida.h>
#include <nvector/nvector_serial.h>
#include <sunlinsol/sunlinsol_dense.h>
#include <sunlinsol/sunlinsol_klu.h>
#include <sunmatrix/sunmatrix_dense.h>
#include <sunmatrix/sunmatrix_sparse.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iomanip>
#include <ostream>
#include <set>
#include <sstream>

namespace zelsim {

namespace {

struct Ctx {
    Network* net;
    bool dense;
    std::vector<double> values;
    std::string solver_message;  // IDA's last error text, quoted in our own messages
};

// IDA's name of a return flag (it hands out a malloc'd copy).
std::string flag_name(int flag) {
    char* name = IDAGetReturnFlagName(flag);
    std::string s = name ? name : "IDA flag " + std::to_string(flag);
    std::free(name);
    return s;
}

void error_handler(int code, const char*, const char* function, char* msg, void* user) {
    if (code < 0) static_cast<Ctx*>(user)->solver_message = std::string(function) + ": " + msg;
}

int residual_fn(realtype t, N_Vector yy, N_Vector yp, N_Vector rr, void* user) {
    auto* c = static_cast<Ctx*>(user);
    double* r = N_VGetArrayPointer(rr);
    c->net->residual(t, N_VGetArrayPointer(yy), N_VGetArrayPointer(yp), r);
    for (sunindextype i = 0, n = N_VGetLength(rr); i < n; ++i)
        if (!std::isfinite(r[i])) return 1;  // recoverable: IDA cuts the step
    return 0;
}

int jacobian_fn(realtype t, realtype cj, N_Vector yy, N_Vector, N_Vector, SUNMatrix J, void* user, N_Vector,
                N_Vector, N_Vector) {
    auto* c = static_cast<Ctx*>(user);
    Network& net = *c->net;
    const auto& colptr = net.jac_colptr();
    const auto& rowind = net.jac_rowind();
    if (c->dense) {
        c->values.resize(rowind.size());
        net.jacobian(t, cj, N_VGetArrayPointer(yy), c->values.data());
        SUNMatZero(J);
        for (std::size_t col = 0; col + 1 < colptr.size(); ++col)
            for (int64_t k = colptr[col]; k < colptr[col + 1]; ++k)
                SM_ELEMENT_D(J, rowind[static_cast<std::size_t>(k)], static_cast<sunindextype>(col)) =
                    c->values[static_cast<std::size_t>(k)];
        return 0;
    }
    sunindextype* ptr = SM_INDEXPTRS_S(J);
    sunindextype* ind = SM_INDEXVALS_S(J);
    for (std::size_t k = 0; k < colptr.size(); ++k) ptr[k] = colptr[k];
    for (std::size_t k = 0; k < rowind.size(); ++k) ind[k] = rowind[k];
    net.jacobian(t, cj, N_VGetArrayPointer(yy), SM_DATA_S(J));
    return 0;
}

int root_fn(realtype, N_Vector yy, N_Vector, realtype* g, void* user) {
    static_cast<Ctx*>(user)->net->roots(N_VGetArrayPointer(yy), g);
    return 0;
}

class Progress {
public:
    Progress(bool on, double stop) : on_(on), stop_(stop) {}
    void update(double t) {
        if (!on_) return;
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ < std::chrono::milliseconds(200)) return;
        last_ = now;
        const int width = 40;
        const int done = static_cast<int>(std::clamp(t / stop_, 0.0, 1.0) * width);
        std::fprintf(stderr, "\r[%s%s] t = %-12.6g", std::string(static_cast<std::size_t>(done), '#').c_str(),
                     std::string(static_cast<std::size_t>(width - done), ' ').c_str(), t);
        std::fflush(stderr);
        shown_ = true;
    }
    ~Progress() {
        if (shown_) std::fprintf(stderr, "\r%60s\r", "");
    }

private:
    bool on_, shown_ = false;
    double stop_;
    std::chrono::steady_clock::time_point last_{};
};

std::string at_time(double t) {
    std::ostringstream s;
    s << std::setprecision(9) << t;
    return s.str();
}

}  // namespace

SimResult simulate(Network& net, const Netlist& nl, const SimOptions& opt) {
    SimResult result;
    const auto wall0 = std::chrono::steady_clock::now();
    const auto n = static_cast<sunindextype>(net.size());

    SUNContext ctx = nullptr;
    if (SUNContext_Create(nullptr, &ctx) != 0) {
        result.error = "cannot create the solver context";
        return result;
    }
    struct Cleanup {
        SUNContext ctx;
        void* mem = nullptr;
        N_Vector yy = nullptr, yp = nullptr, id = nullptr, tmp = nullptr;
        SUNMatrix A = nullptr;
        SUNLinearSolver LS = nullptr;
        ~Cleanup() {
            if (mem) IDAFree(&mem);
            if (LS) SUNLinSolFree(LS);
            if (A) SUNMatDestroy(A);
            for (N_Vector v : {yy, yp, id, tmp})
                if (v) N_VDestroy(v);
            SUNContext_Free(&ctx);
        }
    } s{ctx};

    s.yy = N_VNew_Serial(n, ctx);
    s.yp = N_VNew_Serial(n, ctx);
    s.id = N_VNew_Serial(n, ctx);
    s.tmp = N_VNew_Serial(n, ctx);
    std::vector<double> y0;
    std::vector<bool> fixed;
    net.start_values(y0, fixed);
    for (sunindextype i = 0; i < n; ++i) {
        N_VGetArrayPointer(s.yy)[i] = y0[static_cast<std::size_t>(i)];
        N_VGetArrayPointer(s.yp)[i] = 0.0;
        N_VGetArrayPointer(s.id)[i] = net.differential()[static_cast<std::size_t>(i)] ? 1.0 : 0.0;
    }

    Ctx c{&net, nl.dense, {}, {}};
    s.mem = IDACreate(ctx);
    IDASetErrHandlerFn(s.mem, error_handler, &c);
    IDAInit(s.mem, residual_fn, 0.0, s.yy, s.yp);
    IDASStolerances(s.mem, nl.rtol, nl.atol);
    IDASetUserData(s.mem, &c);
    IDASetId(s.mem, s.id);
    IDASetStopTime(s.mem, nl.stop_time);
    IDASetMaxNumSteps(s.mem, 100000);
    if (nl.max_step > 0) IDASetMaxStep(s.mem, nl.max_step);
    if (nl.dense) {
        s.A = SUNDenseMatrix(n, n, ctx);
        s.LS = SUNLinSol_Dense(s.yy, s.A, ctx);
    } else {
        s.A = SUNSparseMatrix(n, n, static_cast<sunindextype>(net.jac_rowind().size()), CSC_MAT, ctx);
        s.LS = SUNLinSol_KLU(s.yy, s.A, ctx);
    }
    if (!s.A || !s.LS || IDASetLinearSolver(s.mem, s.LS, s.A) != IDALS_SUCCESS) {
        result.error = "cannot set up the linear solver";
        return result;
    }
    IDASetJacFn(s.mem, jacobian_fn);
    if (net.n_roots() > 0) {
        IDARootInit(s.mem, static_cast<int>(net.n_roots()), root_fn);
        IDASetNoInactiveRootWarn(s.mem);  // signals of inactive branches are 0.0 by design
    }

    // Trace columns.
    Trace& tr = result.trace;
    if (nl.record.empty()) {
        for (std::size_t u = 0; u < net.size(); ++u) {
            tr.names.push_back(net.unknown_names()[u]);
            tr.columns.push_back(static_cast<int32_t>(u));
        }
    } else {
        for (const auto& r : nl.record) {
            tr.names.push_back(r.text());
            tr.columns.push_back(net.unknown_of(r));
        }
    }
    for (const auto& v : nl.plot) tr.plot.push_back(v.text());
    auto record = [&](double t, const double* y) {
        tr.time.push_back(t);
        std::vector<double> row;
        row.reserve(tr.columns.size());
        for (int32_t col : tr.columns) row.push_back(y[col]);
        tr.rows.push_back(std::move(row));
    };

    const double dt_out = nl.output_interval > 0 ? nl.output_interval : nl.stop_time / 500.0;
    const double t_ic = std::min(nl.stop_time, dt_out) * 1e-3;

    std::set<std::pair<std::size_t, std::size_t>> warned;
    auto check_assertions = [&](double t) -> bool {
        for (const auto& f : net.failed_assertions()) {
            if (f.error) {
                result.error = net.describe(f) + " at t = " + at_time(t);
                return false;
            }
            if (warned.insert({f.instance, f.index}).second)
                result.warnings.push_back(net.describe(f) + " at t = " + at_time(t));
        }
        return true;
    };
    // IDACalcIC leaves the rates of the algebraic variables at whatever they
    // were; an algebraic variable driven by a moving input then defeats the
    // first step's error test. Their rates come from a second consistent
    // solution a short time later, with the states advanced along their rates.
    const std::vector<bool>& differential = net.differential();
    auto estimate_algebraic_rates = [&](double t) {
        if (std::all_of(differential.begin(), differential.end(), [](bool d) { return d; })) return;
        const double dt = 1e-7 * std::max(1.0, std::fabs(t)) * std::min(1.0, nl.stop_time);
        double* y = N_VGetArrayPointer(s.yy);
        double* yp = N_VGetArrayPointer(s.yp);
        double* ahead = N_VGetArrayPointer(s.tmp);
        for (sunindextype i = 0; i < n; ++i) ahead[i] = y[i] + dt * yp[i];
        N_Vector yp_ahead = N_VClone(s.yp);
        N_VScale(1.0, s.yp, yp_ahead);
        IDAReInit(s.mem, t + dt, s.tmp, yp_ahead);
        const bool solved = IDACalcIC(s.mem, IDA_YA_YDP_INIT, t + dt + t_ic) >= 0;
        if (solved) IDAGetConsistentIC(s.mem, s.tmp, nullptr);
        for (sunindextype i = 0; i < n; ++i)
            if (!differential[static_cast<std::size_t>(i)]) yp[i] = solved ? (ahead[i] - y[i]) / dt : 0.0;
        N_VDestroy(yp_ahead);
        IDAReInit(s.mem, t, s.yy, s.yp);
    };
    auto consistent = [&](double t) -> bool {
        const int flag = IDACalcIC(s.mem, IDA_YA_YDP_INIT, t + t_ic);
        if (flag < 0) {
            result.error = "initialisation failed at t = " + at_time(t) + ": " + flag_name(flag) +
                           " (no consistent values found; check start values, guesses and the netlist's inputs)" +
                           (c.solver_message.empty() ? "" : "\n  " + c.solver_message);
            result.error += net.explain_failure(t, N_VGetArrayPointer(s.yy), N_VGetArrayPointer(s.yp));
            return false;
        }
        IDAGetConsistentIC(s.mem, s.yy, s.yp);
        estimate_algebraic_rates(t);
        return true;
    };

    auto finish = [&]() {
        IDAGetNumSteps(s.mem, &result.stats.steps);
        IDAGetNumResEvals(s.mem, &result.stats.residual_evals);
        IDAGetNumJacEvals(s.mem, &result.stats.jacobian_evals);
        result.stats.method_calls = net.method_calls();
        result.stats.wall_seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    };

    net.update_modes(N_VGetArrayPointer(s.yy));
    if (!consistent(0.0)) return finish(), result;
    // Modes at the consistent point; re-initialise if they moved.
    if (net.update_modes(N_VGetArrayPointer(s.yy))) {
        IDAReInit(s.mem, 0.0, s.yy, s.yp);
        if (!consistent(0.0)) return finish(), result;
    }
    record(0.0, N_VGetArrayPointer(s.yy));
    if (!check_assertions(0.0)) return finish(), result;

    Progress progress(opt.progress, nl.stop_time);
    double t = 0.0, next_out = dt_out;
    while (t < nl.stop_time) {
        const int flag = IDASolve(s.mem, nl.stop_time, &t, s.yy, s.yp, IDA_ONE_STEP);
        if (flag < 0) {
            result.error = std::string("the solver stopped at t = ") + at_time(t) + ": " + flag_name(flag) +
                           (c.solver_message.empty() ? "" : "\n  " + c.solver_message);
            result.error += net.explain_failure(t, N_VGetArrayPointer(s.yy), N_VGetArrayPointer(s.yp));
            return finish(), result;
        }
        while (next_out < t - 1e-12 * nl.stop_time) {
            IDAGetDky(s.mem, next_out, 0, s.tmp);
            record(next_out, N_VGetArrayPointer(s.tmp));
            next_out = std::min(nl.stop_time, next_out + dt_out);
            if (next_out >= nl.stop_time) break;
        }
        if (flag == IDA_ROOT_RETURN) {
            // A located root is an event when it changes the modes. The root is
            // bracketed only to within the interpolant's accuracy, so the point
            // returned may still lie on the old side; the modes are taken at the
            // end of the step, which lies past it. A root found again just after
            // the restart then changes nothing and is not an event (so is one of
            // a signal that the restart left at exactly 0.0, a condition inside a
            // branch just made inactive).
            realtype tcur = t;
            IDAGetCurrentTime(s.mem, &tcur);
            const double* probe = N_VGetArrayPointer(s.yy);
            if (tcur > t) {
                IDAGetDky(s.mem, tcur, 0, s.tmp);
                probe = N_VGetArrayPointer(s.tmp);
            }
            const bool changed = net.update_modes(probe);
            if (changed) {
                ++result.stats.events;
                tr.event_times.push_back(t);
                record(t, N_VGetArrayPointer(s.yy));
                IDAReInit(s.mem, t, s.yy, s.yp);
                if (!consistent(t)) return finish(), result;
            }
        }
        if (!check_assertions(t)) return finish(), result;
        progress.update(t);
        if (flag == IDA_TSTOP_RETURN) break;
    }
    record(t, N_VGetArrayPointer(s.yy));
    result.ok = true;
    finish();
    return result;
}

void write_csv(const Trace& t, std::ostream& out) {
    out << "time";
    for (const auto& n : t.names) out << "," << n;
    out << "\n" << std::setprecision(17);
    for (std::size_t r = 0; r < t.time.size(); ++r) {
        out << t.time[r];
        for (double v : t.rows[r]) out << "," << v;
        out << "\n";
    }
}

}  // namespace zelsim
