// The Newton solve of a tick (the partitions: structure.hpp).
//
// A tick solves the clocked rows of every clock ticking at that instant as
// one algebraic system in the discrete unknowns (Network::tick_system), with
// the continuous unknowns sampled at the tick (their left limits) and
// previous(v) read from the previous-value slots. Newton's method starts
// from the values held since the previous tick, uses the plug-ins' analytic
// Jacobians and the expressions' exact gradients, and factors with KLU; the
// Jacobian is evaluated again only when convergence slows down, and factored
// again only when it changed (linear equations keep their factors). The clocked
// instances' modes are re-evaluated at the solution, and the tick solved
// again while they change.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "network.hpp"

namespace zelsim {

class DiscreteSolver {
public:
    DiscreteSolver(Network& net, const Netlist& nl);
    ~DiscreteSolver();
    DiscreteSolver(const DiscreteSolver&) = delete;
    DiscreteSolver& operator=(const DiscreteSolver&) = delete;

    // The tick at t of the clocks in `active` (a bit per clock), from the
    // continuous y at t (before the tick). False, with why, when Newton did
    // not converge, an expression faulted or a clocked error assertion
    // failed; failed warning assertions are added to `warnings` with the time.
    bool tick(double t, uint64_t active, const double* y, std::string& error, std::vector<std::string>& warnings);
    // Whether the last tick changed any discrete value; any a continuous equation reads.
    bool changed() const { return changed_; }
    bool held_input_changed() const { return held_input_changed_; }
    long iterations() const { return iterations_; }  // Newton iterations over the run

private:
    bool solve(double t, uint64_t active, std::string& error);
    std::string not_converged(double t, uint64_t active, const char* why) const;
    bool factor();

    struct Klu;
    Network& net_;
    const Netlist& nl_;
    std::unique_ptr<Klu> klu_;
    std::size_t n_ = 0;
    std::vector<double> residual_, jacobian_, factored_, step_, nominal_;
    std::set<std::pair<std::size_t, std::size_t>> warned_;  // (instance, assertion)
    bool changed_ = false, held_input_changed_ = false;
    long iterations_ = 0;
};

}  // namespace zelsim
