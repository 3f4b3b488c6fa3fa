/*
 * The flagship network of K independent drives (bench/drive_limit.c, as
 * bench/network_bench writes them) reduced by hand to its five states per
 * drive: the d and q currents, the rotor angle, the speed and the source's
 * angle. In the rotor frame (theta = p * angle) a balanced source
 * v_j = amp cos(phi + s_j), s = (0, -2pi/3, 2pi/3), projects with k = 2/3 and the
 * machine's shift_3ph (the same s) onto
 *   vd = (2/3) sum_j sin(theta + s_j) v_j = amp sin(theta - phi)
 *   vq = (2/3) sum_j cos(theta + s_j) v_j = amp cos(theta - phi),
 * since sum_j sin(a + s_j) cos(b + s_j) = 1.5 sin(a - b) and sum_j cos(a + s_j)
 * cos(b + s_j) = 1.5 cos(a - b). Then
 *   Ld did/dt = vd - Rs id + p w Lq iq
 *   Lq diq/dt = vq - (Ld id + psi) p w - Rs iq
 *   dangle/dt = w,  J dw/dt = tau = 1.5 p ((Ld id + psi) iq - iq Lq id)
 *   dphi/dt   = 2 pi freq(t),
 * with freq and amp the netlist's ramps. Solved on IDA (the ODE written as a DAE
 * whose unknowns are all differential, r = y' - f(y)) or on CVODE (BDF, Newton,
 * KLU), on the limit's output grid, tolerances per unknown (atol times the
 * unknown's nominal value) and restart at the ramps' end.
 *
 * drive_ode K STOP [--integrator=ida|cvode] [--rtol=R] [--atol=A] [--csv=FILE]
 * prints: steps <n> residuals <n> jacobians <n> w_end <motor0.w at STOP>
 * the CSV holds time,motor0.w,motor0.tau,motor0.id,motor0.iq
 */
#include <ida/ida.h>
#include <math.h>
#include <nvector/nvector_serial.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sunlinsol/sunlinsol_klu.h>
#include <sunmatrix/sunmatrix_sparse.h>

#include "klu_reuse.h"
#ifdef ZEL_HAVE_CVODE
#include <cvode/cvode.h>
#endif

static const double kPolePairs = 4, kPsi = 0.1, kLd = 2e-3, kLq = 3e-3, kRs = 0.5;
static const double kTwoPi = 6.283185307179586, kTorqueConstant = 1.5, kRampStop = 0.6;

enum { X_ID, X_IQ, X_ANGLE, X_W, X_PHI, X_COUNT };
enum { NNZ_DRIVE = 16 };
/* Rows of each column of a drive's block, diagonal included (CVODE adds the identity in place). */
static const int kColumnRows[X_COUNT][4] = {{X_ID, X_IQ, X_W, -1}, {X_ID, X_IQ, X_W, -1}, {X_ID, X_IQ, X_ANGLE, -1},
                                            {X_ID, X_IQ, X_ANGLE, X_W}, {X_ID, X_IQ, X_PHI, -1}};

typedef struct {
    int K;
    double* inv_J;
    double epoch;
    long rhs_calls, jacobians;
} Net;

static double ramp(double t, double epoch, double from, double to) {
    t = fmax(t, epoch);
    if (t <= 0.0) return from;
    if (t >= kRampStop) return to;
    return from + (to - from) * t / kRampStop;
}

static double torque(const double* x) {
    return ((kLd * x[X_ID] + kPsi) * x[X_IQ] - x[X_IQ] * kLq * x[X_ID]) * (kPolePairs * kTorqueConstant);
}

static void rhs(const Net* net, double t, const double* y, double* f) {
    const double amp = ramp(t, net->epoch, 1.0, 21.0), freq = ramp(t, net->epoch, 0.0, 20.0);
    for (int k = 0; k < net->K; ++k) {
        const double* x = y + X_COUNT * k;
        double* r = f + X_COUNT * k;
        const double delta = kPolePairs * x[X_ANGLE] - x[X_PHI], omega = kPolePairs * x[X_W];
        r[X_ID] = (amp * sin(delta) - kRs * x[X_ID] + omega * kLq * x[X_IQ]) / kLd;
        r[X_IQ] = (amp * cos(delta) - (kLd * x[X_ID] + kPsi) * omega - kRs * x[X_IQ]) / kLq;
        r[X_ANGLE] = x[X_W];
        r[X_W] = torque(x) * net->inv_J[k];
        r[X_PHI] = kTwoPi * freq;
    }
}

/* The pattern of df/dy (with the diagonal), and its values minus diag * I. */
static void jacobian_values(const Net* net, double t, const double* y, double diag, SUNMatrix A) {
    sunindextype* ptr = SM_INDEXPTRS_S(A);
    sunindextype* ind = SM_INDEXVALS_S(A);
    double* v = SM_DATA_S(A);
    const double amp = ramp(t, net->epoch, 1.0, 21.0), g = kPolePairs * kTorqueConstant;
    long s = 0;
    for (int k = 0; k < net->K; ++k) {
        const double* x = y + X_COUNT * k;
        const double delta = kPolePairs * x[X_ANGLE] - x[X_PHI], omega = kPolePairs * x[X_W];
        const double c = amp * cos(delta), sn = amp * sin(delta), gj = g * net->inv_J[k];
        const double block[NNZ_DRIVE] = {
            -kRs / kLd, -omega, gj * (kLd - kLq) * x[X_IQ],                        /* column id */
            omega * kLq / kLd, -kRs / kLq, gj * ((kLd - kLq) * x[X_ID] + kPsi),    /* column iq */
            kPolePairs * c / kLd, -kPolePairs * sn / kLq, 0.0,                     /* column angle */
            kPolePairs * kLq * x[X_IQ] / kLd, -kPolePairs * (kLd * x[X_ID] + kPsi) / kLq, 1.0, 0.0, /* w */
            -c / kLd, sn / kLq, 0.0};                                              /* column phi */
        int b = 0;
        for (int col = 0; col < X_COUNT; ++col) {
            ptr[X_COUNT * k + col] = s;
            for (int j = 0; j < 4 && kColumnRows[col][j] >= 0; ++j, ++b, ++s) {
                ind[s] = X_COUNT * k + kColumnRows[col][j];
                v[s] = block[b] - (kColumnRows[col][j] == col ? diag : 0.0);
            }
        }
    }
    ptr[X_COUNT * net->K] = s;
}

/* ---- IDA: r = y' - f(y), J = cj I - df/dy --------------------------------------------- */
static int ida_residual(realtype t, N_Vector yy, N_Vector yp, N_Vector rr, void* user) {
    Net* net = user;
    ++net->rhs_calls;
    double* r = N_VGetArrayPointer(rr);
    rhs(net, t, N_VGetArrayPointer(yy), r);
    const double* p = N_VGetArrayPointer(yp);
    for (long i = 0; i < (long)X_COUNT * net->K; ++i) r[i] = p[i] - r[i];
    return 0;
}

static int ida_jacobian(realtype t, realtype cj, N_Vector yy, N_Vector yp, N_Vector rr, SUNMatrix J, void* user,
                        N_Vector t1, N_Vector t2, N_Vector t3) {
    (void)yp, (void)rr, (void)t1, (void)t2, (void)t3;
    Net* net = user;
    ++net->jacobians;
    jacobian_values(net, t, N_VGetArrayPointer(yy), cj, J);
    double* v = SM_DATA_S(J);
    for (long i = 0; i < SM_NNZ_S(J); ++i) v[i] = -v[i];
    return 0;
}

#ifdef ZEL_HAVE_CVODE
/* ---- CVODE: y' = f(y), J = df/dy ---------------------------------------------------- */
static int cv_rhs(realtype t, N_Vector yy, N_Vector yp, void* user) {
    Net* net = user;
    ++net->rhs_calls;
    rhs(net, t, N_VGetArrayPointer(yy), N_VGetArrayPointer(yp));
    return 0;
}

static int cv_jacobian(realtype t, N_Vector yy, N_Vector fy, SUNMatrix J, void* user, N_Vector t1, N_Vector t2,
                       N_Vector t3) {
    (void)fy, (void)t1, (void)t2, (void)t3;
    Net* net = user;
    ++net->jacobians;
    jacobian_values(net, t, N_VGetArrayPointer(yy), 0.0, J);
    return 0;
}
#endif


/* One integrator behind three calls: one step towards tstop, the interpolant at t, a restart. */
typedef struct {
    void* mem;
    int cvode;
    Net* net;
    N_Vector yp; /* IDA's y' */
} Integrator;

static int step(Integrator* in, double tstop, double* t, N_Vector y) {
#ifdef ZEL_HAVE_CVODE
    if (in->cvode) {
        CVodeSetStopTime(in->mem, tstop);
        const int flag = CVode(in->mem, tstop, y, t, CV_ONE_STEP);
        return flag < 0 ? flag : flag == CV_TSTOP_RETURN ? 1 : 0;
    }
#endif
    IDASetStopTime(in->mem, tstop);
    const int flag = IDASolve(in->mem, tstop, t, y, in->yp, IDA_ONE_STEP);
    return flag < 0 ? flag : flag == IDA_TSTOP_RETURN ? 1 : 0;
}

static void interpolate(Integrator* in, double t, N_Vector out) {
#ifdef ZEL_HAVE_CVODE
    if (in->cvode) {
        CVodeGetDky(in->mem, t, 0, out);
        return;
    }
#endif
    IDAGetDky(in->mem, t, 0, out);
}

static long steps_taken(Integrator* in) {
    long n = 0;
#ifdef ZEL_HAVE_CVODE
    if (in->cvode) {
        CVodeGetNumSteps(in->mem, &n);
        return n;
    }
#endif
    IDAGetNumSteps(in->mem, &n);
    return n;
}

static void reinit(Integrator* in, double t, N_Vector y) {
#ifdef ZEL_HAVE_CVODE
    if (in->cvode) {
        CVodeReInit(in->mem, t, y);
        return;
    }
#endif
    rhs(in->net, t, N_VGetArrayPointer(y), N_VGetArrayPointer(in->yp));
    IDAReInit(in->mem, t, y, in->yp);
}

static void write_row(FILE* out, double t, const double* x) {
    if (out) fprintf(out, "%.17g,%.17g,%.17g,%.17g,%.17g\n", t, x[X_W], torque(x), x[X_ID], x[X_IQ]);
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: drive_ode K STOP [--integrator=ida|cvode] [--rtol=R] [--atol=A] [--csv=FILE]\n");
        return 2;
    }
    Net net = {0};
    net.K = atoi(argv[1]);
    const double stop = atof(argv[2]);
    double rtol = 1e-6, atol = 1e-8;
    int cvode = 0;
    const char* csv = NULL;
    for (int i = 3; i < argc; ++i) {
        if (!strcmp(argv[i], "--integrator=ida")) cvode = 0;
        else if (!strcmp(argv[i], "--integrator=cvode")) cvode = 1;
        else if (!strncmp(argv[i], "--rtol=", 7)) rtol = atof(argv[i] + 7);
        else if (!strncmp(argv[i], "--atol=", 7)) atol = atof(argv[i] + 7);
        else if (!strncmp(argv[i], "--csv=", 6)) csv = argv[i] + 6;
        else {
            fprintf(stderr, "drive_ode: unknown option %s\n", argv[i]);
            return 2;
        }
    }
#ifndef ZEL_HAVE_CVODE
    if (cvode) {
        fprintf(stderr, "drive_ode: built without CVODE (scripts/build-solver.sh builds it)\n");
        return 2;
    }
#endif
    if (net.K < 1 || !(stop > 0)) {
        fprintf(stderr, "drive_ode: K must be at least 1 and STOP positive\n");
        return 2;
    }
    const int K = net.K;
    const long n = (long)X_COUNT * K;
    net.inv_J = malloc(sizeof(double) * (size_t)K);
    for (int k = 0; k < K; ++k) net.inv_J[k] = 1.0 / (1e-3 * (1.0 + 0.25 * (k % 9) / 8.0));

    SUNContext ctx;
    SUNContext_Create(NULL, &ctx);
    N_Vector y = N_VNew_Serial(n, ctx), tmp = N_VNew_Serial(n, ctx), atolv = N_VNew_Serial(n, ctx);
    N_VConst(0.0, y);
    static const double nominal[X_COUNT] = {10, 10, 1, 100, 1}; /* the DAE's nominal values of the same unknowns */
    double* a = N_VGetArrayPointer(atolv);
    for (long i = 0; i < n; ++i) a[i] = atol * nominal[i % X_COUNT];
    SUNMatrix A = SUNSparseMatrix(n, n, (sunindextype)NNZ_DRIVE * K, CSC_MAT, ctx);
    jacobian_values(&net, 0.0, N_VGetArrayPointer(y), 0.0, A);
    SUNLinearSolver LS = SUNLinSol_KLU(y, A, ctx);

    Integrator in = {NULL, cvode, &net, NULL};
#ifdef ZEL_HAVE_CVODE
    if (cvode) {
        in.mem = CVodeCreate(CV_BDF, ctx);
        CVodeInit(in.mem, cv_rhs, 0.0, y);
        CVodeSVtolerances(in.mem, rtol, atolv);
        CVodeSetUserData(in.mem, &net);
        CVodeSetLinearSolver(in.mem, LS, A);
        CVodeSetJacFn(in.mem, cv_jacobian);
    }
#endif
    if (!cvode) {
        in.yp = N_VNew_Serial(n, ctx);
        rhs(&net, 0.0, N_VGetArrayPointer(y), N_VGetArrayPointer(in.yp));
        in.mem = IDACreate(ctx);
        IDAInit(in.mem, ida_residual, 0.0, y, in.yp);
        IDASVtolerances(in.mem, rtol, atolv);
        IDASetUserData(in.mem, &net);
        IDASetLinearSolver(in.mem, LS, A);
        IDASetJacFn(in.mem, ida_jacobian);
    }

    FILE* out = NULL;
    if (csv && !(out = fopen(csv, "w"))) {
        fprintf(stderr, "drive_ode: cannot write %s\n", csv);
        return 1;
    }
    if (out) fprintf(out, "time,motor0.w,motor0.tau,motor0.id,motor0.iq\n");
    write_row(out, 0.0, N_VGetArrayPointer(y));
    const double dt_out = stop / 50, ratio = stop / dt_out;
    const long rows = (long)fmax(1.0, ceil(ratio - 1e-9 * ratio));
    long k_out = 1, steps_folded = 0;
    double t = 0, next_event = kRampStop < stop ? kRampStop : INFINITY;
    while (t < stop) {
        const double segment_end = fmin(next_event, stop);
        const int flag = step(&in, segment_end, &t, y);
        if (flag < 0) {
            fprintf(stderr, "drive_ode: flag %d at t = %g\n", flag, t);
            return 1;
        }
        if (LS->ops->setup != refactor_or_factor) {
            LS->ops->initialize = keep_factorisation; /* the first step has analysed the pattern */
            LS->ops->setup = refactor_or_factor;
        }
        for (; k_out <= rows; ++k_out) {
            const double tk = k_out == rows ? stop : (double)k_out * dt_out;
            if (tk > t) break;
            interpolate(&in, tk, tmp);
            write_row(out, tk, N_VGetArrayPointer(tmp));
        }
        if (flag == 1 && t == segment_end && t < stop) {
            net.epoch = t;
            next_event = INFINITY;
            steps_folded += steps_taken(&in);
            reinit(&in, t, y);
        }
    }
    printf("steps %ld residuals %ld jacobians %ld w_end %.17g\n", steps_folded + steps_taken(&in), net.rhs_calls,
           net.jacobians, N_VGetArrayPointer(y)[X_W]);
    if (out) fclose(out);
#ifdef ZEL_HAVE_CVODE
    if (cvode) CVodeFree(&in.mem);
#endif
    if (!cvode) {
        IDAFree(&in.mem);
        N_VDestroy(in.yp);
    }
    SUNLinSolFree(LS);
    SUNMatDestroy(A);
    N_VDestroy(y);
    N_VDestroy(tmp);
    N_VDestroy(atolv);
    free(net.inv_J);
    SUNContext_Free(&ctx);
    return 0;
}
