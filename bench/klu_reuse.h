/*
 * KLU analysed once and refactored after, as the simulator's solver does:
 * the pattern never changes, so a set-up refactors with the pivot order
 * found and factors afresh only when a refactorisation fails (a pivot gone
 * bad). Shared by the hand-written limits (drive_limit.c, drive_ode.c).
 */
#ifndef ZEL_BENCH_KLU_REUSE_H
#define ZEL_BENCH_KLU_REUSE_H

#include <sunlinsol/sunlinsol_klu.h>

static int keep_factorisation(SUNLinearSolver S) {
    (void)S;
    return SUNLS_SUCCESS;
}

static int refactor_or_factor(SUNLinearSolver S, SUNMatrix A) {
    const int flag = SUNLinSolSetup_KLU(S, A);
    if (flag != SUNLS_PACKAGE_FAIL_REC) return flag;
    ((SUNLinearSolverContent_KLU)S->content)->first_factorize = 1;
    return SUNLinSolSetup_KLU(S, A);
}

#endif
