// IDA over one Network: set-up (tolerances, the algebraic/differential split,
// KLU or dense linear algebra, root functions), consistent initialisation and
// restarts, one-step integration, and counters that add up over the whole run
// (IDA's own restart at every IDAReInit; they are folded in before each).
// With [simulation] simplify (the default) IDA integrates what alias
// elimination leaves (alias.hpp); everything the solver gives out is by the
// network's own unknowns.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "network.hpp"

namespace zelsim {

// Per unknown: whether the local error test covers it (simulation.error_control:
// the differential states, the recorded variables and error_control_vars, or all).
// records_all: every unknown is recorded (a netlist without a record list).
std::vector<bool> error_tested(const Network& net, const Netlist& nl, bool records_all);
inline std::vector<bool> error_tested(const Network& net, const Netlist& nl) {
    return error_tested(net, nl, nl.record.empty());
}

// The unknowns' typical magnitudes for the tolerances: the network's, a dummy
// derivative's its unknown's times the netlist's fastest rate.
std::vector<double> rate_scaled_nominals(const Network& net, const Netlist& nl);

struct SolverCounters {
    long steps = 0, residual_evals = 0, jacobian_evals = 0;
    long error_test_failures = 0, convergence_failures = 0;
    long restarts = 0;  // consistent re-initialisations after events and failed steps
    long rescues = 0;   // of them, after a failed step under partial error control
};

class Solver {
public:
    // Throws std::runtime_error when SUNDIALS cannot be set up.
    Solver(Network& net, const Netlist& nl) : Solver(net, nl, nl.record.empty()) {}
    Solver(Network& net, const Netlist& nl, bool records_all);  // error_tested's
    ~Solver();
    Solver(const Solver&) = delete;
    Solver& operator=(const Solver&) = delete;

    // y from the network's start values; then consistent values at t0.
    bool initialise(double t0, std::string& error);
    // Consistent values at t from the current y and y' (after an event), counted as a restart.
    // AtLastStepSize (after a mode change): the first step as long as the last
    // one, and a fresh restart should that step fail.
    enum class Resume { Fresh, AtLastStepSize };
    bool restart(double t, std::string& error, Resume resume = Resume::Fresh);

    void set_stop_time(double t);
    // One step towards tout; returns IDA's flag and the time reached. A
    // failure's message is then failure(flag, t).
    int step(double tout, double& t);
    std::string failure(int flag, double t) const;
    // The unknown (else the row) that last made the residual not finite, with
    // its time, since the last step began; "" when none.
    const std::string& non_finite() const;
    // The k unknowns with the largest weighted local error estimates of the last step.
    std::string largest_local_errors(std::size_t k) const;
    // The unknowns whose value is rounding noise at their tolerance, at the
    // point the solver last tried (Network::rounding_hints); "" when none is.
    std::string rounding_hints() const;

    // After a root return: per root, non-zero where one was located (valid until the next call).
    const int* located_roots();

    double last_step_size() const;
    double current_time() const;  // where IDA's internal steps have reached (>= the returned t)
    // Every continuous unknown of the network, the eliminated ones expanded at t.
    const double* y() const;
    const double* interpolate(double t);  // y at a t within the last step (a scratch vector of its own)
    // The continuous unknowns the output rows read (set before the run; the
    // others are ignored), and y() and interpolate(t) at them alone: the same
    // values, the other entries stale (scratch vectors of their own).
    void record(const std::vector<int32_t>& unknowns);
    const double* recorded_y();
    const double* interpolate_recorded(double t);
    SolverCounters counters() const;
    std::size_t size() const;  // the unknowns IDA integrates (after alias elimination)
    const Reduction& reduction() const;

private:
    struct Impl;
    std::unique_ptr<Impl> p_;
    enum class Failure { Initialisation, Integration };
    std::string describe_failure(Failure stage, int flag, double t) const;
    bool consistent(double t, std::string& error);
    void estimate_algebraic_rates(double t);
    void fold_counters();
};

}  // namespace zelsim
