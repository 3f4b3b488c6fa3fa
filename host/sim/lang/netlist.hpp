// A network of plug-in instances, read from a TOML netlist.
//
// Sign convention for node balances (electrical and rotational alike): each
// through variable (a current, a torque) is written "+inst.var" (or just
// "inst.var") when the component counts it as flowing from the node into the
// component, and "-inst.var" when it counts it as flowing out of the
// component into the node. The node balance states that the signed sum is 0.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "settings.hpp"

namespace zelsim {

// An error in a netlist: file, line, the offending name and what was expected.
struct NetlistError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A time function driving an input. Where it jumps (a step, a repeated table
// time) its value depends on the side: `epoch` is the latest time event the run
// has passed, and a jump at tj is taken once t > tj or tj <= epoch. So an
// integration up to a jump sees the left value at the jump time itself, and the
// restart there the right value. An epoch ahead of t (events closer together
// than the time resolves, passed as one) evaluates at the epoch.
struct TimeFunction {
    enum class Kind { Constant, Step, Ramp, Sine, Table } kind = Kind::Constant;
    double value = 0;                                 // constant
    double time = 0, before = 0, after = 0;           // step
    double start = 0, stop = 0, from = 0, to = 0;     // ramp
    double amplitude = 0, frequency = 0, phase = 0, offset = 0;  // sine: offset + A sin(2 pi f t + phase)
    std::vector<std::pair<double, double>> table;     // piecewise linear, held constant outside
    double at(double t, double epoch) const;
    double operator()(double t) const { return at(t, t); }  // right-continuous
    // d/dt on the piece at() is on: at a ramp corner or a table breakpoint the
    // slope before it until the corner is passed (as for a jump), the slope
    // after it from then on. Held values, a constant and a step have rate 0
    // (a step's jump is a time event, not a rate); a ramp with stop == start too.
    double rate(double t, double epoch) const;

    // A time where the function is not smooth: a ramp corner, a table breakpoint, a step.
    struct Breakpoint {
        double time;
        bool jump;  // the value itself changes there
    };
    std::vector<Breakpoint> breakpoints() const;
};

struct Instance {
    std::string name, plugin;
    std::map<std::string, std::vector<double>> parameters;
    int64_t line = 0;
    int32_t clock = -1;  // index in Netlist::clocks; -1: continuous
};

// [clocks.<name>]: tick k at offset + k * period.
struct ClockDecl {
    std::string name;
    double period = 0, offset = 0;
    int64_t line = 0;         // of its table
    int64_t period_line = 0;  // of its period
};

// The finest time a run tells apart near t: events closer than this are due
// together (8 ulp of max(|t|, scale), scale the run's stop_time). A clock's
// period must exceed twice the resolution at stop_time, or its ticks would fall together.
inline double time_resolution(double t, double scale) {
    return 8 * std::numeric_limits<double>::epsilon() * std::max(std::fabs(t), scale);
}

// [variables]: a netlist signal and its start value.
struct SignalDecl {
    std::string name;
    double start = 0;
    int64_t line = 0;
};

// [[equation]]: "lhs = rhs" over variables, signals, time; on a clock or continuous.
struct EquationDecl {
    std::string text;
    int32_t clock = -1;
    int64_t line = 0;  // of the eq string
};

// [[previous]]: at each tick var takes the value `of` had after the tick before (start at the first).
struct PreviousDecl {
    VarRef var, of;
    double start = 0;
    int32_t clock = -1;  // -1: implied by var's or of's instance
    int64_t line = 0;
};

struct Connection {  // variables identified with each other
    std::vector<VarRef> vars;
    int64_t line = 0;
};
struct NodeBalance {  // sum of sign * var = 0
    std::vector<std::pair<int, VarRef>> terms;
    int64_t line = 0;
};
struct Reference {  // var = value
    VarRef var;
    double value = 0;
};
struct Input {  // var = f(t)
    VarRef var;
    TimeFunction f;
};
struct StartValue {
    VarRef var;
    double value = 0;
    bool fixed = false;  // an initial value (kept) rather than a guess
};

// A netlist: its [simulation] settings and variables (settings.hpp), and the network.
struct Netlist : SimulationSettings, SimulationVariables {
    std::string file;
    std::vector<Instance> instances;
    std::vector<Connection> connections;
    std::vector<NodeBalance> nodes;
    std::vector<Reference> references;
    std::vector<Input> inputs;
    std::vector<StartValue> start_values;
    // [nominal]: typical magnitudes that scale the absolute tolerance of an unknown.
    std::vector<std::pair<VarRef, double>> nominals;
    std::vector<ClockDecl> clocks;
    std::vector<SignalDecl> signals;
    std::vector<EquationDecl> equations;
    std::vector<PreviousDecl> previous;
    int32_t clock_index(const std::string& name) const {
        for (std::size_t i = 0; i < clocks.size(); ++i)
            if (clocks[i].name == name) return static_cast<int32_t>(i);
        return -1;
    }
};

// A netlist is read only from a regular file of at most this many bytes.
inline constexpr std::size_t kMaxNetlistBytes = std::size_t{16} << 20;

// Throws NetlistError: not a regular file, larger than kMaxNetlistBytes, malformed.
Netlist read_netlist(const std::string& path);
Netlist parse_netlist(const std::string& text, const std::string& file_name);

}  // namespace zelsim
