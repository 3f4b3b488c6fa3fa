// Small hand-written models with known solutions, for the simulator's own tests.
#pragma once

#include "model.hpp"

namespace zelsim::hand {

// der(y) = -k y, with y = x[2] and k = x[3].
inline void decay_residual(const EvalInputs* in, void* out) { *static_cast<double*>(out) = -in->x[3] * in->x[2]; }
inline void decay_jacobian(const EvalInputs* in, void* out) {
    auto* j = static_cast<double*>(out);
    j[0] = -in->x[3];
    j[1] = -in->x[2];
}
inline void unit(const EvalInputs*, void* out) { *static_cast<double*>(out) = 1.0; }

inline Model decay_model() {
    Model m;
    m.deliverable = "decay";
    m.n = 4;
    m.names = {"", "", "y", "k"};
    ModelEquation e;
    e.differential = true;
    e.pattern = {2, 3};
    e.derivatives = {2};
    e.residual = decay_residual;
    e.jacobian = decay_jacobian;
    e.derivative_values = unit;
    m.equations.push_back(e);
    return m;
}

}  // namespace zelsim::hand
