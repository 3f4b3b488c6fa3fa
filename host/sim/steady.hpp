// Operating points of a Network.
#pragma once

#include <string>
#include <vector>

#include "linear.hpp"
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

}  // namespace zelsim
