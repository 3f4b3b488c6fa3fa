/*
 * The limit for the simulator's cost on the flagship network: K independent
 * drives (a PMSM with its own inertia on a three-phase source whose frequency
 * and amplitude ramp up together, as bench/network_bench writes them),
 * written by hand as one DAE of 25 unknowns per drive and solved with the same
 * IDA + KLU settings as zelhost: the same unknowns and equations in the same
 * order, the same arithmetic, the same tolerances per unknown, consistent
 * initialisation with the same rate estimate, the restart at the ramps' end,
 * the same error control, one-step mode with the same stop times and output
 * grid. Its trace is zelhost's, bit for bit.
 *
 * drive_limit K STOP [--error-control=states|all] [--rtol=R] [--atol=A] [--csv=FILE] [--signals]
 * (--signals: the CSV holds motor0's w, tau, id and iq, the columns of bench/drive_ode)
 * prints: steps <n> residuals <n> jacobians <n> w_end <motor0.w at STOP>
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

/* ---- machine and source data (the netlist's parameters) ------------------------------ */
static const double kPolePairs = 4, kPsi = 0.1, kLd = 2e-3, kLq = 3e-3, kRs = 0.5;
/* Phase angles of a, b and c in radians: 0, -2pi/3 and +2pi/3. The motor's projections and their
   derivatives both index this table. */
static const double kShift[3] = {0.0, -2.0943951023931953, 2.0943951023931953};
static const double kMat[3] = {1.0, 1.0, 1.0};
static const double kTwoThirds = 2.0 / 3.0, kTwoPi = 6.283185307179586, kPhaseShift = 2.0943951023931953;
static const double kTorqueConstant = 1.5;
/* End time of both ramps. main() makes IDA stop exactly here, so that no step straddles the kink
   in the inputs. */
static const double kRampStop = 0.6;

/* Unknowns of a motor, in the order of its variables (va..vc are also the source's v_a..v_c). */
enum { M_TAU_OPP, M_IQ_OUT, M_ID_OUT, M_VA, M_VB, M_VC, M_ID, M_IQ, M_I0, M_IA, M_IB, M_IC, M_TAU, M_TAU_COPY,
       M_ANGLE, M_W, M_COUNT };
/* Unknowns of a source besides its phase voltages. */
enum { S_AMP, S_FREQ, S_N1A, S_N1B, S_N1C, S_N2A, S_N2B, S_N2C, S_THETA, S_COUNT };

/* Places one drive in the global system. A motor owns 16 unknowns and 13 equations, its source 9
   unknowns and 7 equations; the 5 rows still needed for 25 are the reference and input equations
   kept after all instances. */
typedef struct {
    int k;
    double J;
    int m, s;        /* first unknown of the motor and of the source */
    int m_row, s_row; /* first equation of each */
} Drive;

typedef struct {
    int K, n;
    Drive* d;
    /* Reference rows come three per drive and input rows two per drive, both in drive number
       order, unlike the instance blocks, which follow the sorted names. */
    int ref_row, input_row;  /* first reference and first input equation */
    double epoch;            /* the latest time event passed */
    /* Jacobian: compressed columns, and for every contribution its slot. */
    sunindextype *colptr, *rowind;
    long nnz;
    /* slot[i] is the position in the matrix data that the i-th call of add() adds to. It holds for
       as long as fill() makes the same calls in the same order. */
    long* slot;              /* per contribution, in evaluation order */
    long n_contrib;
    long residuals, jacobians;
    /* error control */
    int partial;
    /* Used by weights(): cap limits the magnitude of an untested unknown, counted in absolute
       tolerances, and gain raises the weight of a tested one. */
    double rtol, cap, gain;
    /* In tested and id a 1 marks a member: the unknowns under error control, and the differential
       unknowns. main() makes tested a copy of id. */
    N_Vector atol, tested, id;
    void* mem;
} Net;

/* ---- the equations ------------------------------------------------------------------- */
static double ramp(double t, double epoch, double from, double to) {
    /* Time is clamped to the last event passed. Once epoch is 0.6, an evaluation at t = 0.59999
       still sees the final value, so the restarted solution lies wholly on the flat side of the
       kink. */
    t = fmax(t, epoch);
    if (t <= 0.0) return from;
    if (t >= kRampStop) return to;
    /* Halfway at t = 0.3, the amplitude ramp from 1 to 21 gives 1 + 20 * 0.3 / 0.6 = 11. */
    return from + (to - from) * (t - 0.0) / (kRampStop - 0.0);
}

/* Projects three phase values onto the rotor's d axis (sine) or q axis (cosine). The factor 2/3
   cancels the 1.5 that a balanced set sums to, so amplitudes are preserved. */
static double project(double theta, const double* u, int sine) {
    if (sine) return kTwoThirds * (sin(theta + kShift[0]) * u[0] + sin(theta + kShift[1]) * u[1] + sin(theta + kShift[2]) * u[2]);
    return kTwoThirds * (cos(theta + kShift[0]) * u[0] + cos(theta + kShift[1]) * u[1] + cos(theta + kShift[2]) * u[2]);
}

/* Writes the motor's 13 equations from r[0] on, in the row order that drive_jacobian() repeats.
   Differential rows have the form expression minus coefficient times derivative. Terms such as 0.0
   + and -1.0 * look redundant, but regrouping the arithmetic can change the last bits of the
   result, and with them the trace. */
static void motor_residual(const Drive* d, const double* y, const double* yp, double* r) {
    const double* x = y + d->m;
    const double* xp = yp + d->m;
    const double theta = kPolePairs * x[M_ANGLE], omega = kPolePairs * x[M_W];
    const double vd = project(theta, x + M_VA, 1), vq = project(theta, x + M_VA, 0);
    r[0] = 0.0 + -x[M_IA] + -x[M_IB] + -x[M_IC];
    r[1] = (0.0 + -x[M_W]) - -1.0 * xp[M_ANGLE];
    r[2] = (vd - (kRs * x[M_ID] - omega * kLq * x[M_IQ])) - kLd * xp[M_ID];
    r[3] = (vq - ((kLd * x[M_ID] + kPsi) * omega + kRs * x[M_IQ])) - kLq * xp[M_IQ];
    r[4] = x[M_IQ] - project(theta, x + M_IA, 0);
    r[5] = x[M_ID] - project(theta, x + M_IA, 1);
    /* The zero component is 2/3 of the sum of the phase currents. Row r[0] forces that sum to
       zero, so i0 solves to zero as well. */
    r[6] = 0.0 + 1.0 * x[M_I0] + -kTwoThirds * kMat[0] * x[M_IA] + -kTwoThirds * kMat[1] * x[M_IB] +
           -kTwoThirds * kMat[2] * x[M_IC];
    /* Torque from the magnet flux and from the difference between Ld and Lq. With id = 0 and iq =
       10 the flux part alone gives 0.1 * 10 * 4 * 1.5 = 6. */
    r[7] = x[M_TAU] - ((kLd * x[M_ID] + kPsi) * x[M_IQ] - x[M_IQ] * kLq * x[M_ID]) * (kPolePairs * kTorqueConstant);
    r[8] = (0.0 + -(1.0 / d->J) * x[M_TAU]) - -1.0 * yp[d->m + M_W];
    r[9] = 0.0 + x[M_TAU] + -x[M_TAU_COPY];
    r[10] = 0.0 + -x[M_TAU_OPP] + -x[M_TAU_COPY];
    r[11] = 0.0 + x[M_IQ_OUT] + -x[M_IQ];
    r[12] = 0.0 + x[M_ID_OUT] + -x[M_ID];
}

/* Writes the source's 7 equations: the angle's rate from the frequency, three voltage balances,
   and three phase voltages from amplitude and angle. The voltages live among the motor's unknowns,
   hence the second pointer. */
static void source_residual(const Drive* d, const double* y, const double* yp, double* r) {
    const double* s = y + d->s;
    const double* v = y + d->m + M_VA;
    r[0] = (0.0 + -kTwoPi * s[S_FREQ]) - -1.0 * yp[d->s + S_THETA];
    /* The reference rows in residual() hold the N1 unknowns at zero, so each N2 unknown ends up
       equal to its phase voltage. */
    for (int j = 0; j < 3; ++j) r[1 + j] = 0.0 + s[S_N1A + j] + -s[S_N2A + j] + v[j];
    r[4] = v[0] - cos(s[S_THETA]) * s[S_AMP];
    r[5] = v[1] - cos(s[S_THETA] - kPhaseShift) * s[S_AMP];
    r[6] = v[2] - cos(s[S_THETA] + kPhaseShift) * s[S_AMP];
}

/* IDA's residual callback. Instance blocks go to the rows stored in each Drive, then the reference
   and input rows follow; together these cover all n entries of r. */
static int residual(realtype t, N_Vector yy, N_Vector ypv, N_Vector rr, void* user) {
    Net* net = user;
    ++net->residuals;
    const double* y = N_VGetArrayPointer(yy);
    const double* yp = N_VGetArrayPointer(ypv);
    double* r = N_VGetArrayPointer(rr);
    for (int k = 0; k < net->K; ++k) {
        motor_residual(&net->d[k], y, yp, r + net->d[k].m_row);
        source_residual(&net->d[k], y, yp, r + net->d[k].s_row);
    }
    for (int k = 0; k < net->K; ++k) {
        const Drive* d = &net->d[k];
        for (int j = 0; j < 3; ++j) r[net->ref_row + 3 * k + j] = (0.0 + 1.0 * y[d->s + S_N1A + j]) - 0.0;
        r[net->input_row + 2 * k] = (0.0 + 1.0 * y[d->s + S_FREQ]) - ramp(t, net->epoch, 0.0, 20.0);
        r[net->input_row + 2 * k + 1] = (0.0 + 1.0 * y[d->s + S_AMP]) - ramp(t, net->epoch, 1.0, 21.0);
    }
    /* A positive return is a recoverable failure to IDA, which can then retry with a smaller step
       rather than accept an infinite or NaN residual. */
    for (int i = 0; i < net->n; ++i)
        if (!isfinite(r[i])) return 1;
    return 0;
}

/* The Jacobian's entries of one drive, row by row, in the order the pattern
 * lists them (then the derivative terms). With vals null only the columns are
 * reported, through add(), to build the pattern. */
typedef struct {
    Net* net;
    double* vals; /* null: pattern pass */
    /* Counts calls of add() in both passes. In the value pass it is the index into slot. */
    long next;    /* contribution counter */
    int row;
    int* pairs;   /* pattern pass: (col, row) */
    long n_pairs;
} Fill;

/* Pattern pass: records the (column, row) pair. Value pass: adds v to the slot found for the call
   with the same number. The sum matters because an entry may get two contributions: the id entry
   of the d stator row gets -kRs and -cj * kLd, which for cj = 1000 makes -0.5 - 2 = -2.5. */
static void add(Fill* f, int col, double v) {
    if (!f->vals) {
        f->pairs[2 * f->n_pairs] = col;
        f->pairs[2 * f->n_pairs + 1] = f->row;
        ++f->n_pairs;
    } else {
        f->vals[f->net->slot[f->next]] += v;
    }
    ++f->next;
}

/* Adds dF/dy + cj * dF/dy' for one drive. Rows advance by f->row++ in step with motor_residual()
   and source_residual(), so a change to an equation there needs the matching change here. No call
   of add() may depend on the values in y, or the slots would no longer line up. */
static void drive_jacobian(Fill* f, const Drive* d, double cj, const double* y) {
    const int m = d->m, s = d->s;
    const double* x = y + m;
    const double theta = kPolePairs * x[M_ANGLE], omega = kPolePairs * x[M_W];
    double ks[3], kc[3];
    for (int j = 0; j < 3; ++j) {
        ks[j] = kTwoThirds * sin(theta + kShift[j]);
        kc[j] = kTwoThirds * cos(theta + kShift[j]);
    }
    const double vd = project(theta, x + M_VA, 1), vq = project(theta, x + M_VA, 0);
    const double idp = project(theta, x + M_IA, 1), iqp = project(theta, x + M_IA, 0);
    f->row = d->m_row;
    for (int j = 0; j < 3; ++j) add(f, m + M_IA + j, -1.0);
    f->row++;
    add(f, m + M_W, -1.0);
    /* The residual holds +der(angle), written as minus -1.0 times the derivative, so the entry is
       +cj. */
    add(f, m + M_ANGLE, -cj * -1.0);
    f->row++; /* d stator */
    for (int j = 0; j < 3; ++j) add(f, m + M_VA + j, ks[j]);
    add(f, m + M_ID, -kRs);
    add(f, m + M_IQ, omega * kLq);
    /* The derivative of a sine projection by theta is the cosine projection, so vd changes with
       the angle by pole pairs times vq. In the q row the same step gives minus pole pairs times
       vd. */
    add(f, m + M_ANGLE, kPolePairs * vq);
    add(f, m + M_W, kPolePairs * kLq * x[M_IQ]);
    add(f, m + M_ID, -cj * kLd);
    f->row++; /* q stator */
    for (int j = 0; j < 3; ++j) add(f, m + M_VA + j, kc[j]);
    add(f, m + M_ID, -(omega * kLd));
    add(f, m + M_IQ, -kRs);
    add(f, m + M_ANGLE, -(kPolePairs * vd));
    add(f, m + M_W, -(kPolePairs * (kLd * x[M_ID] + kPsi)));
    add(f, m + M_IQ, -cj * kLq);
    f->row++; /* iq = Pq(i) */
    add(f, m + M_IQ, 1.0);
    for (int j = 0; j < 3; ++j) add(f, m + M_IA + j, -kc[j]);
    /* iq enters with a minus sign on its projection, and the derivative of -cos is +sin, hence a
       positive sign here and a negative one in the id row. */
    add(f, m + M_ANGLE, kPolePairs * idp);
    f->row++; /* id = Pd(i) */
    add(f, m + M_ID, 1.0);
    for (int j = 0; j < 3; ++j) add(f, m + M_IA + j, -ks[j]);
    add(f, m + M_ANGLE, -(kPolePairs * iqp));
    f->row++; /* i0 */
    add(f, m + M_I0, 1.0);
    for (int j = 0; j < 3; ++j) add(f, m + M_IA + j, -kTwoThirds * kMat[j]);
    f->row++; /* torque */
    const double g = -kTorqueConstant * kPolePairs;
    add(f, m + M_ID, g * (kLd - kLq) * x[M_IQ]);
    add(f, m + M_IQ, g * (kLd * x[M_ID] + kPsi - kLq * x[M_ID]));
    add(f, m + M_TAU, 1.0);
    f->row++; /* J der(w) = tau */
    add(f, m + M_TAU, -(1.0 / d->J));
    add(f, m + M_W, -cj * -1.0);
    f->row++;
    add(f, m + M_TAU, 1.0);
    add(f, m + M_TAU_COPY, -1.0);
    f->row++;
    add(f, m + M_TAU_OPP, -1.0);
    add(f, m + M_TAU_COPY, -1.0);
    f->row++;
    add(f, m + M_IQ_OUT, 1.0);
    add(f, m + M_IQ, -1.0);
    f->row++;
    add(f, m + M_ID_OUT, 1.0);
    add(f, m + M_ID, -1.0);

    /* The row is set afresh because this source's equations need not follow its motor's. */
    f->row = d->s_row; /* source */
    add(f, s + S_FREQ, -kTwoPi);
    add(f, s + S_THETA, -cj * -1.0);
    for (int j = 0; j < 3; ++j) {
        f->row++;
        add(f, s + S_N1A + j, 1.0);
        add(f, s + S_N2A + j, -1.0);
        add(f, m + M_VA + j, 1.0);
    }
    const double sa = y[s + S_AMP], th = y[s + S_THETA];
    const double phi[3] = {th, th - kPhaseShift, th + kPhaseShift};
    for (int j = 0; j < 3; ++j) {
        f->row++;
        add(f, s + S_AMP, -cos(phi[j]));
        add(f, m + M_VA + j, 1.0);
        add(f, s + S_THETA, sin(phi[j]) * sa);
    }
}

/* Entries of the reference and input rows. Their coefficients are constant; the ramps depend on
   time alone and so add nothing. */
static void linear_jacobian(Fill* f) {
    Net* net = f->net;
    for (int k = 0; k < net->K; ++k)
        for (int j = 0; j < 3; ++j) {
            f->row = net->ref_row + 3 * k + j;
            add(f, net->d[k].s + S_N1A + j, 1.0);
        }
    for (int k = 0; k < net->K; ++k) {
        f->row = net->input_row + 2 * k;
        add(f, net->d[k].s + S_FREQ, 1.0);
        f->row++;
        add(f, net->d[k].s + S_AMP, 1.0);
    }
}

/* The derivative terms enter as -cj*m after the pattern's entries of their row. */
static void fill(Fill* f, double cj, const double* y) {
    for (int k = 0; k < f->net->K; ++k) drive_jacobian(f, &f->net->d[k], cj, y);
    linear_jacobian(f);
}

/* IDA's Jacobian callback. It writes the column pointers and row indices along with the values, so
   the result does not rely on what the matrix held before. */
static int jacobian(realtype t, realtype cj, N_Vector yy, N_Vector yp, N_Vector rr, SUNMatrix J, void* user,
                    N_Vector t1, N_Vector t2, N_Vector t3) {
    (void)t, (void)yp, (void)rr, (void)t1, (void)t2, (void)t3;
    Net* net = user;
    ++net->jacobians;
    sunindextype* ptr = SM_INDEXPTRS_S(J);
    sunindextype* ind = SM_INDEXVALS_S(J);
    for (int c = 0; c <= net->n; ++c) ptr[c] = net->colptr[c];
    for (long k = 0; k < net->nnz; ++k) ind[k] = net->rowind[k];
    double* v = SM_DATA_S(J);
    /* Clearing is required because add() accumulates into the slots. */
    memset(v, 0, sizeof(double) * (size_t)net->nnz);
    Fill f = {net, v, 0, 0, NULL, 0};
    fill(&f, cj, N_VGetArrayPointer(yy));
    return 0;
}

/* Orders pairs by column, then by row. build_pattern() relies on this twice: equal pairs become
   neighbours, and the rows within a column ascend for the binary search. */
static int cmp_pair(const void* a, const void* b) {
    const int* p = a;
    const int* q = b;
    return p[0] != q[0] ? (p[0] < q[0] ? -1 : 1) : (p[1] < q[1] ? -1 : p[1] > q[1]);
}

/* Runs fill() once without values to record the pairs, sorts a copy, drops duplicates to get
   compressed columns, then looks up the slot of each original contribution. The unsorted list must
   survive until the end, since its order is the evaluation order. */
static void build_pattern(Net* net) {
    /* add() does not check this capacity. A drive makes 73 contributions, below the 100 reserved;
       new Jacobian terms count against that margin. */
    const long most = 100L * net->K + 16;
    Fill f = {net, NULL, 0, 0, malloc(sizeof(int) * 2 * (size_t)most), 0};
    double* zero = calloc((size_t)net->n, sizeof(double));  /* the pattern does not depend on the point */
    fill(&f, 1.0, zero);
    free(zero);
    net->n_contrib = f.n_pairs;
    int* sorted = malloc(sizeof(int) * 2 * (size_t)f.n_pairs);
    memcpy(sorted, f.pairs, sizeof(int) * 2 * (size_t)f.n_pairs);
    qsort(sorted, (size_t)f.n_pairs, 2 * sizeof(int), cmp_pair);
    net->colptr = calloc((size_t)net->n + 1, sizeof(sunindextype));
    net->rowind = malloc(sizeof(sunindextype) * (size_t)f.n_pairs);
    long nnz = 0;
    for (long k = 0; k < f.n_pairs; ++k) {
        if (k > 0 && sorted[2 * k] == sorted[2 * k - 2] && sorted[2 * k + 1] == sorted[2 * k - 1]) continue;
        net->rowind[nnz++] = sorted[2 * k + 1];
        /* Counting one place to the right lets the running sum below turn counts into start
           positions: columns with 2 and 3 entries give 0, 2, 5. */
        net->colptr[sorted[2 * k] + 1]++;
    }
    for (int c = 0; c < net->n; ++c) net->colptr[c + 1] += net->colptr[c];
    net->nnz = nnz;
    net->slot = malloc(sizeof(long) * (size_t)f.n_pairs);
    for (long k = 0; k < f.n_pairs; ++k) {
        const int col = f.pairs[2 * k], row = f.pairs[2 * k + 1];
        /* Finds the first row not below the wanted one. The pair is known to be in the column, so
           lo ends on its exact position. */
        long lo = net->colptr[col], hi = net->colptr[col + 1];
        while (lo < hi) {
            const long mid = (lo + hi) / 2;
            if (net->rowind[mid] < row) lo = mid + 1;
            else hi = mid;
        }
        net->slot[k] = lo;
    }
    free(sorted);
    free(f.pairs);
}

/* ---- error control: the tested unknowns' weights raised so that IDA's masked
 * norm (which divides by n) is their root mean square; the untested ones'
 * correctors converged relative to at most cap absolute tolerances. ---------------- */
static int weights(N_Vector yv, N_Vector ewt, void* user) {
    Net* net = user;
    const double* y = N_VGetArrayPointer(yv);
    const double* a = N_VGetArrayPointer(net->atol);
    const double* m = N_VGetArrayPointer(net->tested);
    double* w = N_VGetArrayPointer(ewt);
    for (int i = 0; i < net->n; ++i) {
        const int tested = m[i] > 0;
        /* An untested unknown's magnitude is capped at cap * a[i]. With atol = 1e-8 and a nominal
           value of 100, a[i] is 1e-6 and cap is 1e11, so the limit is 1e5. */
        const double magnitude = tested ? fabs(y[i]) : fmin(fabs(y[i]), net->cap * a[i]);
        const double den = net->rtol * magnitude + a[i];
        /* Written as a negation so that NaN is caught too. The negative return reports to IDA that
           no weights could be formed. */
        if (!(den > 0)) return -1;
        w[i] = (tested ? net->gain : 1.0) / den;
    }
    return 0;
}

/* Switches the id vector between its two uses. IDACalcIC needs the true differential flags, while
   stepping uses the mask of tested unknowns to leave the others out of the error test. With all
   unknowns tested there is nothing to switch. */
static void mask_error_test(Net* net, int on) {
    if (!net->partial) return;
    IDASetId(net->mem, on ? net->tested : net->id);
    IDASetSuppressAlg(net->mem, on ? SUNTRUE : SUNFALSE);
}

/* ---- consistent values: IDACalcIC, then the algebraic rates from a second
 * consistent solution a short time later. ----------------------------------------- */
typedef struct {
    N_Vector yy, yp, tmp, yp_ahead;
    /* t_ic is the distance to the later time that IDACalcIC is given, from which it takes the
       direction and scale of time. */
    double t_ic, stop;
    /* IDAReInit resets IDA's step counter, so the steps taken before a restart are summed here. */
    long steps_folded;
} Run;

/* Returns 0 if the first solution fails, leaving the error mask off; the callers then end the run.
   On success IDA is set at t with complete values and rates, and the mask is on again. */
static int consistent(Net* net, Run* r, double t) {
    mask_error_test(net, 0);
    /* This mode keeps the differential unknowns and solves for the algebraic ones and the
       differential rates. It does not supply rates for the algebraic unknowns, which is why a
       second solution is needed. */
    if (IDACalcIC(net->mem, IDA_YA_YDP_INIT, t + r->t_ic) < 0) return 0;
    IDAGetConsistentIC(net->mem, r->yy, r->yp);
    const double* id = N_VGetArrayPointer(net->id);
    const double dt = 1e-7 * fmax(1.0, fabs(t)) * fmin(1.0, r->stop);
    double* y = N_VGetArrayPointer(r->yy);
    double* yp = N_VGetArrayPointer(r->yp);
    double* ahead = N_VGetArrayPointer(r->tmp);
    /* An Euler step moves the states to t + dt, and gives the algebraic unknowns a starting guess
       for the second solve. */
    for (int i = 0; i < net->n; ++i) ahead[i] = y[i] + dt * yp[i];
    N_VScale(1.0, r->yp, r->yp_ahead);
    IDAReInit(net->mem, t + dt, r->tmp, r->yp_ahead);
    const int solved = IDACalcIC(net->mem, IDA_YA_YDP_INIT, t + dt + r->t_ic) >= 0;
    /* ahead points into r->tmp, so from here on it holds the second solution instead of the guess. */
    if (solved) IDAGetConsistentIC(net->mem, r->tmp, NULL);
    for (int i = 0; i < net->n; ++i)
        if (id[i] == 0.0) yp[i] = solved ? (ahead[i] - y[i]) / dt : 0.0;
    /* IDA was moved to t + dt for the second solve; this takes it back to t with the completed
       rates. */
    IDAReInit(net->mem, t, r->yy, r->yp);
    mask_error_test(net, 1);
    return 1;
}

/* The step count must be read before IDAReInit clears it. An initial step of 0.0 lets IDA choose
   its own, as at the start of a run. */
static int restart(Net* net, Run* r, double t) {
    long steps = 0;
    IDAGetNumSteps(net->mem, &steps);
    r->steps_folded += steps;
    IDASetInitStep(net->mem, 0.0);
    IDAReInit(net->mem, t, r->yy, r->yp);
    return consistent(net, r, t);
}

/* Takes a pointer to the first unknown of a motor and does nothing without an output file.
   Seventeen significant digits are enough to reproduce a double exactly. */
static void write_row(FILE* out, int signals, double t, const double* motor) {
    if (out && signals)
        fprintf(out, "%.17g,%.17g,%.17g,%.17g,%.17g\n", t, motor[M_W], motor[M_TAU], motor[M_ID], motor[M_IQ]);
    else if (out)
        fprintf(out, "%.17g,%.17g\n", t, motor[M_W]);
}

static int by_name(const void* a, const void* b) { return strcmp(*(char* const*)a, *(char* const*)b); }

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: drive_limit K STOP [--error-control=states|all] [--rtol=R] [--atol=A] [--csv=FILE] [--signals]\n");
        return 2;
    }
    Net net = {0};
    net.K = atoi(argv[1]);
    const double stop = atof(argv[2]);
    double rtol = 1e-6, atol = 1e-8;
    int all = 0, signals = 0;
    const char* csv = NULL;
    for (int i = 3; i < argc; ++i) {
        if (!strcmp(argv[i], "--error-control=all")) all = 1;
        else if (!strcmp(argv[i], "--error-control=states")) all = 0;
        else if (!strncmp(argv[i], "--rtol=", 7)) rtol = atof(argv[i] + 7);
        else if (!strncmp(argv[i], "--atol=", 7)) atol = atof(argv[i] + 7);
        else if (!strncmp(argv[i], "--csv=", 6)) csv = argv[i] + 6;
        else if (!strcmp(argv[i], "--signals")) signals = 1;
        else {
            fprintf(stderr, "drive_limit: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    const int K = net.K;
    net.n = 25 * K;
    net.d = calloc((size_t)K, sizeof(Drive));
    /* Instances in the order of their names (all motors before all sources),
     * each instance's unknowns and equations together. */
    char** names = malloc(sizeof(char*) * 2 * (size_t)K);
    for (int k = 0; k < K; ++k) {
        names[2 * k] = malloc(24);
        names[2 * k + 1] = malloc(24);
        snprintf(names[2 * k], 24, "motor%d", k);
        snprintf(names[2 * k + 1], 24, "src%d", k);
    }
    /* strcmp order is not numeric: motor10 comes before motor2. The loop below therefore reads the
       drive number back from the name. */
    qsort(names, 2 * (size_t)K, sizeof(char*), by_name);
    int unknown = 0, row = 0;
    for (int i = 0; i < 2 * K; ++i) {
        const int motor = names[i][0] == 'm';
        Drive* d = &net.d[atoi(names[i] + (motor ? 5 : 3))];
        if (motor) {
            d->m = unknown;
            d->m_row = row;
            unknown += M_COUNT;
            row += 13;
        } else {
            d->s = unknown;
            d->s_row = row;
            unknown += S_COUNT;
            row += 7;
        }
        free(names[i]);
    }
    free(names);
    /* With K = 2 the instances take 40 rows, so the reference rows start at 40 and the input rows
       at 46, filling the 50 equations. */
    net.ref_row = row;
    net.input_row = row + 3 * K;
    for (int k = 0; k < K; ++k) {
        net.d[k].k = k;
        /* Inertias rise from 1e-3 at k = 0 to 1.25e-3 at k = 8, then repeat; k = 4 gets 1.125e-3. */
        net.d[k].J = 1e-3 * (1.0 + 0.25 * (k % 9) / 8.0);
    }
    build_pattern(&net);

    SUNContext ctx;
    SUNContext_Create(NULL, &ctx);
    Run r = {0};
    r.yy = N_VNew_Serial(net.n, ctx);
    r.yp = N_VNew_Serial(net.n, ctx);
    r.tmp = N_VNew_Serial(net.n, ctx);
    r.yp_ahead = N_VNew_Serial(net.n, ctx);
    r.stop = stop;
    const double dt_out = stop / 50;
    r.t_ic = fmin(stop, dt_out) * 1e-3;
    net.id = N_VNew_Serial(net.n, ctx);
    net.tested = N_VNew_Serial(net.n, ctx);
    N_VConst(0.0, net.id);
    N_Vector atolv = N_VNew_Serial(net.n, ctx);
    double* a = N_VGetArrayPointer(atolv);
    double* id = N_VGetArrayPointer(net.id);
    /* Nominal values in the order of the unknowns' enum; a reordering there must be repeated here.
       The speed's absolute tolerance is atol * 100, or 1e-6 by default. */
    static const double motor_nominal[M_COUNT] = {10, 10, 10, 100, 100, 100, 10, 10, 10, 10, 10, 10, 10, 10, 1, 100};
    static const double source_nominal[S_COUNT] = {100, 50, 100, 100, 100, 100, 100, 100, 1};
    for (int k = 0; k < K; ++k) {
        const Drive* d = &net.d[k];
        for (int j = 0; j < M_COUNT; ++j) a[d->m + j] = atol * motor_nominal[j];
        for (int j = 0; j < S_COUNT; ++j) a[d->s + j] = atol * source_nominal[j];
        /* Five differential unknowns per drive: two currents, rotor angle, speed and source angle. */
        id[d->m + M_ID] = id[d->m + M_IQ] = id[d->m + M_ANGLE] = id[d->m + M_W] = 1.0;
        id[d->s + S_THETA] = 1.0;
    }
    N_VScale(1.0, net.id, net.tested);  /* the states; motor0.w, the recorded one, is one */

    N_VConst(0.0, r.yy);
    N_VConst(0.0, r.yp);
    net.mem = IDACreate(ctx);
    IDAInit(net.mem, residual, 0.0, r.yy, r.yp);
    IDASVtolerances(net.mem, rtol, atolv);
    IDASetUserData(net.mem, &net);
    IDASetId(net.mem, net.id);
    if (!all) {
        net.partial = 1;
        net.atol = atolv;
        net.rtol = rtol;
        net.cap = 1e3 / atol;
        /* IDA's norm divides by all 25K unknowns although 5K are tested. Weights larger by
           sqrt(25K / 5K) = sqrt(5) make up for it. */
        net.gain = sqrt((double)net.n / (5.0 * K));
        IDAWFtolerances(net.mem, weights);
    }
    SUNMatrix A = SUNSparseMatrix(net.n, net.n, net.nnz, CSC_MAT, ctx);
    SUNLinearSolver LS = SUNLinSol_KLU(r.yy, A, ctx);
    IDASetLinearSolver(net.mem, LS, A);
    IDASetJacFn(net.mem, jacobian);

    FILE* out = csv ? fopen(csv, "w") : NULL;
    double* y = N_VGetArrayPointer(r.yy);
    const int w0 = net.d[0].m + M_W;
    IDAReInit(net.mem, 0.0, r.yy, r.yp);
    if (!consistent(&net, &r, 0.0)) {
        fprintf(stderr, "drive_limit: initialisation failed\n");
        return 1;
    }
    /* The replacement must come after consistent(), whose IDACalcIC has by then run KLU's own
       setup on the real matrix. */
    LS->ops->initialize = keep_factorisation; /* analysed once: the pattern never changes */
    LS->ops->setup = refactor_or_factor;
    const int m0 = net.d[0].m;
    if (out && signals) fprintf(out, "time,motor0.w,motor0.tau,motor0.id,motor0.iq\n");
    else if (out) fprintf(out, "time,motor0.w\n");
    write_row(out, signals, 0.0, y + m0);
    const double ratio = stop / dt_out;
    /* The relative slack keeps a ratio that rounds to just above 50 from becoming 51 rows. */
    const long rows = (long)fmax(1.0, ceil(ratio - 1e-9 * ratio));
    long k_out = 1;
    double t = 0, stop_set = -1, next_event = kRampStop < stop ? kRampStop : INFINITY;
    double rescued_at = -HUGE_VAL;
    while (t < stop) {
        const double segment_end = fmin(next_event, stop);
        if (segment_end != stop_set) {
            IDASetStopTime(net.mem, segment_end);
            stop_set = segment_end;
        }
        int flag = IDASolve(net.mem, segment_end, &t, r.yy, r.yp, IDA_ONE_STEP);
        /* A failed step is retried from a fresh consistent start, but just once at a given time:
           without progress since the last rescue the failure stands, so the loop cannot repeat it
           forever. */
        if (net.partial && (flag == IDA_CONV_FAIL || flag == IDA_ERR_FAIL) && t > rescued_at) {
            rescued_at = t;
            if (restart(&net, &r, t)) flag = IDASolve(net.mem, segment_end, &t, r.yy, r.yp, IDA_ONE_STEP);
        }
        if (flag < 0) {
            fprintf(stderr, "drive_limit: IDA flag %d at t = %g\n", flag, t);
            return 1;
        }
        /* One step may pass several output times, or none. This must run before the restart below,
           which discards the history that IDAGetDky interpolates. */
        for (; k_out <= rows; ++k_out) {
            /* The last row uses stop itself, since 50 * dt_out could round to just above it and
               the row would then be missed. */
            const double tk = k_out == rows ? stop : (double)k_out * dt_out;
            if (tk > t) break;
            IDAGetDky(net.mem, tk, 0, r.tmp);
            write_row(out, signals, tk, N_VGetArrayPointer(r.tmp) + m0);
        }
        if (flag == IDA_TSTOP_RETURN && t == segment_end && t < stop) {
            /* Set before restart(), so that the consistent solution is already computed with the
               ramps at their end values. */
            net.epoch = t;
            next_event = INFINITY;
            if (!restart(&net, &r, t)) {
                fprintf(stderr, "drive_limit: restart failed at t = %g\n", t);
                return 1;
            }
        }
        if (flag == IDA_TSTOP_RETURN && t >= stop) break;
    }
    long steps = 0;
    IDAGetNumSteps(net.mem, &steps);
    /* r.steps_folded holds the steps before restarts and steps those since the last one. y still
       points at r.yy, which IDASolve has filled with the solution at the final time. */
    printf("steps %ld residuals %ld jacobians %ld w_end %.17g\n", r.steps_folded + steps, net.residuals, net.jacobians,
           y[w0]);
    if (out) fclose(out);
    IDAFree(&net.mem);
    SUNLinSolFree(LS);
    SUNMatDestroy(A);
    SUNContext_Free(&ctx);
    return 0;
}
