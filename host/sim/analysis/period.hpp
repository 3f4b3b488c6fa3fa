// One period of a DAE G(t, y, y') = 0 with the forward sensitivities of y to
// the start values of its differential unknowns (SUNDIALS IDAS, staggered),
// for shooting and Floquet analysis. The sensitivity residual is
// G_y s + G_y' s' from the caller's analytic Jacobian at cj = 0 and 1.
//
// Built into its own shared library that carries IDAS (and its vectors,
// matrices and solvers) privately: IDAS exports the same symbol names as IDA,
// which the simulator links, so neither may see the other's.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#if defined(ZEL_BUILDING_PERIOD)
#define ZEL_PERIOD_API __attribute__((visibility("default")))
#else
#define ZEL_PERIOD_API
#endif

namespace zelsim {

struct PeriodDae {
    std::size_t n = 0;
    std::vector<int64_t> colptr, rowind;  // CSC pattern of the Jacobian
    std::vector<bool> differential;       // by unknown
    std::function<void(double t, const double* y, const double* yp, double* res)> residual;
    // At (t, y, y'): a reduced network's differentiated rows read the rates (their second-order terms).
    std::function<void(double t, double cj, const double* y, const double* yp, double* values)> jacobian;
    double rtol = 1e-10, atol = 1e-10;       // the integration over the period
    bool sensitivities = true;               // false: the trajectory alone (y0, yp0, y_end)
    bool sensitivity_error_test = true;      // false: the sensitivities ride on the trajectory's steps
    std::vector<double> yp0;                 // given: the start (y0, yp0) is consistent, no initial-value solve
    double ic_rtol = 1e-6, ic_atol = 1e-8;   // the consistent start
};

struct PeriodRun {
    std::string error;                   // "" when it succeeded
    std::vector<double> y0, yp0, y_end;  // the consistent start and the end
    std::vector<int32_t> states;         // the differential unknowns, the sensitivity parameters
    // d x_states(t_k) / d x_states(t0) at t_k = t0 + k T / samples, k = 0 .. samples
    // (the last is the monodromy matrix), each column-major states x states.
    std::vector<std::vector<double>> sensitivity;
};

ZEL_PERIOD_API PeriodRun integrate_period(const PeriodDae& dae, double t0, double period, const std::vector<double>& y0,
                                          std::size_t samples);

}  // namespace zelsim
