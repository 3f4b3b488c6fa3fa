// Operating points of a Network.
#pragma once

#include <string>
#include <vector>

#include "linear.hpp"
#include "period.hpp"
#include "network.hpp"

namespace zelsim {

struct Residual {
    double value = 0;      // the largest |G_i|
    std::string equation;  // the equation it belongs to
};
Residual largest_residual(Network& net, double t, const std::vector<double>& y, const std::vector<double>& yp);

struct Equilibrium {
    double time = 0;
    std::vector<double> y;  // G(t, y, 0) = 0
    Residual residual;
    int iterations = 0;
};

// Newton on G(t, y, 0) = 0 from y0 with the inputs frozen at t, every unknown
// free (the netlist's values are the start). Throws AnalysisError naming the
// equation with the largest residual when it does not converge.
Equilibrium equilibrium(Network& net, double t, std::vector<double> y0);

// The network's continuous part as a DAE for integrate_period, at a hundredth
// of the netlist's relative tolerance (at most 1e-8).
PeriodDae period_dae(Network& net, const Netlist& nl);
// The least-squares solution of least norm of the square system M x = b
// (LAPACK dgelsd, singular values below 1e-9 of the largest dropped), in b.
bool least_norm_solve(std::vector<double> m, std::vector<double>& b);

struct PeriodicOptions {
    double period = 0;
    // Unknowns that turn by a fixed amount over the period (a machine's rotor
    // angle): x(T) - x(0) = advance. An unknown whose end value does not depend
    // on any start value (an angle integrating a fixed speed) needs none: its
    // advance is taken as it comes, and its start value is kept (it sets the
    // phase of the orbit).
    std::vector<std::pair<int32_t, double>> advances;
    std::size_t samples = 64;  // sensitivities kept over the period, for the Floquet harmonics
};

struct PeriodicSteadyState {
    double time = 0, period = 0;
    std::vector<double> y;          // the consistent start of the orbit
    std::vector<int32_t> states;    // the differential unknowns
    std::vector<std::vector<double>> sensitivity;  // d x(t_k)/d x(t0), k = 0 .. samples (the last: the monodromy)
    Residual defect;                // the largest |x(T) - x(0) - advance| and its unknown
    int iterations = 0;
    const std::vector<double>& monodromy() const { return sensitivity.back(); }
};

// Shooting: Newton on x(T) - x(0) - advance = 0 over the differential
// unknowns x, with the monodromy matrix from IDAS's forward sensitivities;
// each step is the least-squares step of least norm, so that directions the
// period map leaves alone (a phase, a free angle) keep their start values.
// Modes are frozen at the start. Throws AnalysisError naming the unknown with
// the largest defect when it does not converge.
PeriodicSteadyState periodic_steady_state(Network& net, const Netlist& nl, double t0, std::vector<double> y0,
                                          const PeriodicOptions& opt);

}  // namespace zelsim
