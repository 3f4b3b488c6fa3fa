// The sampled-data system over one period of its clocks, and its linearisation.
//
// The state just after a tick is x = (the continuous differential unknowns,
// the discrete unknowns held until the next tick, the previous-value slots).
// Its map over the common period T of the clocks is, tick by tick: the
// continuous flow from one tick to the next with the discrete values held
// (zero-order hold), then the tick: the clocked rows of the clocks due solved
// with the continuous values sampled there (their left limits) and previous(v)
// from the slots, then the slots moved on. A continuous part without
// differential unknowns follows the held values at once (its algebraic
// equations solved at the tick).
//
// The linearisation is exact up to the integration tolerance: the flow's
// sensitivities to the start states and to the held values (and to the
// inputs, held over the period) from their variational equations, integrated
// with the DAE by IDAS on the analytic Jacobians; the tick's by the implicit
// function theorem on the tick system's analytic Jacobians:
//   F(d+, s, p, d-) = 0  =>  dd+ = -F_d^{-1} (F_s ds + F_p dp + F_d- dd-)
// with s the samples, p the slots and d- the values held before the tick (the
// rows of clocks not ticking keep theirs). Modes of the continuous network are
// frozen at the start; inputs and time run on from the point's time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "linear.hpp"
#include "network.hpp"

namespace zelsim {

// One tick within the period: its time and its clocks (a bit per clock).
struct Tick {
    double time;
    uint64_t active;
};

// The smallest common multiple of the clocks' periods (within 1e-9 of each,
// at most 10000 ticks of the fastest clock). Throws NetlistError naming two
// clocks that have none, with their lines.
double common_period(const Netlist& nl);
// The ticks in (t0, t0 + period], in time order; ticks of several clocks at
// one time (to rounding) as one.
std::vector<Tick> ticks_after(const Netlist& nl, double t0, double period);
// The latest tick at or before t; -1 when no clock has ticked by then.
double last_tick_at(const Netlist& nl, double t);

// The sampled system's state just after the tick at `time`.
struct SampledState {
    double time = 0;
    std::vector<double> y;         // the continuous unknowns (the differential ones are state)
    std::vector<double> discrete;  // Network::discrete_values()
    std::vector<double> previous;  // Network::previous_values()
};

// The state of the Network now (discrete values and slots) with the continuous y at t.
SampledState network_state(Network& net, double t, std::vector<double> y);
// The Network's discrete values and slots set to those of s.
void hold_state(Network& net, const SampledState& s);

struct SampledMap {
    double time = 0, period = 0;
    std::vector<std::string> states;  // N: "inst.var" or the signal, "previous(v)" for a slot
    std::vector<int32_t> state_of;    // by unknown: its index in x, -1 for an algebraic continuous one
    std::vector<double> point;        // x at the start
    std::vector<double> phi, gamma;   // d x(T) / d x(0) (N x N), / d u (N x m), column-major
    SampledState end;                 // the state the map reaches
    std::vector<double> end_point;    // as x
};

// The map over one period from `start` and its linearisation. Leaves the
// Network's discrete values and slots at the end state. Throws AnalysisError
// when a tick does not converge or the integration fails.
SampledMap sampled_map(Network& net, const Netlist& nl, const SampledState& start);

struct SampledFixedPoint {
    SampledState state;
    SampledMap map;         // from the fixed point
    int iterations = 0;
    double defect = 0;      // the largest |Phi(x) - x| / (1 + |x|)
    std::string worst;      // its state
};
// Newton on Phi(x) - x = 0 from `start` (least-norm steps, so that free
// directions keep their start values). Throws AnalysisError naming the state
// with the largest defect when it does not converge.
SampledFixedPoint sampled_fixed_point(Network& net, const Netlist& nl, SampledState start);

}  // namespace zelsim
