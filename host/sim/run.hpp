// `zelhost simulate`: netlist in, CSV, plot and summary out.
#pragma once

#include <string>
#include <vector>

#include "simulate.hpp"

namespace zelsim {

struct RunOptions {
    std::string netlist;
    std::string csv;              // "" : <netlist stem>.csv beside the netlist
    std::string plot;             // "" : no plot; else a .png or .svg path
    std::vector<std::string> plot_signals;  // overrides simulation.plot
    std::string manifest;         // "" : the build's manifest
    bool progress = false;
    bool quiet = false;
    bool dense = false;
    bool measure_method_share = false;  // run twice to measure the time spent in plug-in methods
};

// Exit codes of `zelhost simulate` (a load error exits with the zelhost
// codes 3, 4 or 5 of its cause, see zelhost::load_exit_code).
enum SimulateExit {
    kSimOk = 0,
    kSimRunFailed = 1,     // a failed error assertion, a failed initialisation or a solver failure
    kSimLoadFailed = 3,    // a plug-in could not be loaded (Outcome::load_exit refines it)
    kSimBadNetlist = 6,    // malformed netlist, unknown names, non-square or singular system
    kSimOutputFailed = 7,  // the CSV or the plot could not be written
};

// Loads, assembles and simulates a netlist in this process (no files written).
// exit is one of SimulateExit; message says why when it is not kSimOk.
struct Outcome {
    int exit = kSimOk;
    int load_exit = 0;  // with kSimLoadFailed: 3, 4 or 5 by the cause
    std::string message;
    std::size_t unknowns = 0;
    SimResult result;
};
Outcome simulate_netlist(const RunOptions& opt);

// The whole command: simulate_netlist, then the CSV, the plot and the summary.
int run_simulation(const RunOptions& opt);

}  // namespace zelsim
