// Time integration of a Network: the event loop. One queue of time events
// (input breakpoints and clock ticks) stops the integrator exactly at
// each; located roots of the plug-ins' zero-crossing signals switch modes;
// assertions are checked after every accepted step; a watchdog, a step limit
// and a wall-time limit bound the run. Solver set-up and restarts are the
// Solver's (solver.hpp), rows go to a TraceSink (trace.hpp).
//
// At one time, in this order: output rows due up to it (from the
// interpolant), then the time events due there: the inputs switched to their
// right-hand values, the ticks of every clock due then solved as one system
// (discrete.hpp) against the continuous values' left limits, the row before
// (the old inputs and held values), a consistent restart with the new inputs
// and held values (skipped unless an input bent or a held value that a
// continuous equation reads changed),
// the modes updated, the row after; then the assertions. So a discrete value
// shows as a staircase: two rows at each tick that changed it.
//
// Modes at a located root: the instances whose zero-crossing IDA located
// (IDAGetRootInfo) take theirs at the end of the step, past the root (nearer
// it when another crossing of one of them lies in the step too); when
// any changed, the row at the root, a restart, and then every other instance
// takes its modes at the consistent point there (one coupled to an instance
// that switched, or whose modes have no zero-crossing); another restart if
// they moved. An instance whose own crossing lies later in the step is still
// on its old side at the root and switches at its own, so the events are the
// crossings whatever the step sizes.
//
// Independent parts (subsystems.hpp) are integrated side by side, each by a
// Solver of its own, so that a root restarts its part alone. All stop at
// every time event, where only the parts whose inputs bend restart. Between
// them the parts that give no recorded column run on to the next one alone;
// the others advance in time order, the part furthest behind first, and a
// part's root is handled once none lags behind it. So every part that has
// reached a row's time still holds it within its last step: a row (at an
// output time, a root, a jump) takes each part's values from its interpolant
// there, and is written once every part has given them. A root adds a row
// only in a part with recorded columns, and one for all the parts whose
// roots fall at one time. A network of one part runs exactly as with the
// part alone.
#pragma once

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "network.hpp"
#include "output_interval.hpp"
#include "trace.hpp"

namespace zelsim {

// Every unknown of the whole network at one time of the run, taken as the
// run passes it (from the interpolant, as a row at that time is), after
// which the run ends there: the small-signal commands' simulated state, by
// the same run as `simulate` with the netlist's own settings.
struct StateCapture {
    double time = 0;
    bool after_events = false;  // at a time event: after it (the row after a tick), else before (the left limit)
    bool taken = false;
    std::vector<double> y;  // by the whole network's unknowns, continuous then discrete
};

struct SimOptions {
    bool progress = false;  // a progress bar on stderr
    TraceSink* sink = nullptr;   // null: rows into SimResult::trace
    double max_wall_time = 0;    // seconds; 0: the netlist's max_wall_time
    double max_rows = 0;         // rows the run may write, those of events included; 0: the netlist's max_rows
    std::chrono::steady_clock::time_point started{};  // the wall-time limit counts from here; {}: the run's start
    const std::atomic<int>* stop_signal = nullptr;  // becomes non-zero (the signal): stop as interrupted
    bool decompose = true;  // false: one solver over the whole network, however independent its parts
    StateCapture* capture = nullptr;  // set: the run ends once it has taken the state (ok, end_time = its time)
};

struct SimStats {
    long subsystems = 1;  // integrated side by side, each by its own solver
    // Over the whole run and every subsystem, restarts included.
    long steps = 0, residual_evals = 0, jacobian_evals = 0;
    long error_test_failures = 0, convergence_failures = 0;
    long events = 0;       // located roots that changed the modes
    long time_events = 0;  // times the run stopped at for input breakpoints
    std::vector<long> ticks;       // per clock
    long discrete_iterations = 0;  // Newton iterations of the ticks
    uint64_t method_calls = 0;
    std::size_t rows = 0;
    std::size_t solver_unknowns = 0;  // integrated, over every subsystem (after alias elimination)
    std::size_t eliminated = 0;       // by alias elimination, over every subsystem
    double wall_seconds = 0;
    double write_seconds = 0;  // of wall_seconds, spent recording rows
    double method_share = -1;  // share of wall time in plug-in methods, when measured
    // A reduced network (index_reduction.hpp): the largest violation of the
    // differentiated constraints at the accepted steps, in tolerance units
    // (Network::constraint_violation), where and when; -1 when none is watched.
    double constraint_units = -1;
    std::string constraint_row;
    double constraint_time = 0;
};

enum class Ending {
    Completed,
    Failed,       // an error assertion, the initialisation or the solver
    Limited,      // the watchdog, the step limit or the wall-time limit
    Interrupted,  // SIGINT or SIGTERM
};

struct SimResult {
    bool ok = false;
    Ending ending = Ending::Failed;
    int signal = 0;                     // Interrupted: which
    std::string error;                  // why the run stopped early
    bool bad_input = false;             // Failed because the netlist contradicts itself ([initial] values)
    std::vector<std::string> warnings;  // failed warning assertions, once each, with their time
    double end_time = 0;                // the last time reached
    SimStats stats;
    Trace trace;  // when SimOptions::sink is null
};

// The rows the clocks' ticks can add: two per tick up to stop_time.
double tick_rows(const Netlist& nl);

// The recorded unknowns: the netlist's record list, else every unknown.
std::vector<int32_t> recorded_columns(const Network& net, const Netlist& nl);

SimResult simulate(Network& net, const Netlist& nl, const SimOptions& opt);

}  // namespace zelsim
