// Time integration of a Network with IDA: consistent initial values through
// IDACalcIC, the plug-ins' zero-crossing signals as root functions, modes
// evaluated at the start and at every located root and frozen in between,
// assertions checked after every accepted step.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "network.hpp"

namespace zelsim {

struct SimOptions {
    bool progress = false;  // a progress bar on stderr
};

struct SimStats {
    long steps = 0, residual_evals = 0, jacobian_evals = 0;
    long events = 0;  // located roots that changed the modes
    uint64_t method_calls = 0;
    double wall_seconds = 0;
    double method_share = -1;  // share of wall time in plug-in methods, when measured
};

struct Trace {
    std::vector<std::string> names;        // recorded unknowns
    std::vector<int32_t> columns;          // their indices in y
    std::vector<double> time;
    std::vector<std::vector<double>> rows;  // one per output time and per event
    std::vector<double> event_times;
    std::vector<std::string> plot;          // the netlist's signals to plot
};

struct SimResult {
    bool ok = false;
    std::string error;                 // why the run stopped early
    std::vector<std::string> warnings;  // failed warning assertions, once each, with their time
    SimStats stats;
    Trace trace;
};

SimResult simulate(Network& net, const Netlist& nl, const SimOptions& opt);

void write_csv(const Trace& t, std::ostream& out);

}  // namespace zelsim
