// `zelhost simulate`: netlist in, CSV, plot and summary out.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "simulate.hpp"
#include "exit_codes.hpp"

namespace zelsim {

struct RunOptions {
    std::string netlist;
    std::string csv;              // "" : <netlist stem>.csv in the current directory
    std::string plot;             // "" : no plot; else a .png, .svg or .pdf path
    std::vector<std::string> plot_signals;  // overrides simulation.plot
    std::string manifest;         // "" : the build's manifest
    bool progress = false;
    bool quiet = false;
    bool dense = false;
    bool force = false;           // write more than simulation.max_rows rows (up to kMaxRowsEver)
    bool check_only = false;      // load, assemble and check, then stop before the run
    double max_wall = 0;          // seconds; 0: the netlist's simulation.max_wall_time
    bool measure_method_share = false;  // run twice to measure the time spent in plug-in methods
};

// Exit codes of `zelhost simulate` (a load error exits with the zelhost
// codes 3, 4 or 5 of its cause, see zelhost::load_exit_code).
enum SimulateExit {
    kSimOk = zelhost::exit_code::kOk,
    kSimRunFailed = zelhost::exit_code::kFailed,  // stopped early: an error assertion, the initialisation, the solver, a limit
    kSimBadCommand = zelhost::exit_code::kUsage,  // a --signal that is not recorded
    kSimLoadFailed = zelhost::exit_code::kNotFound,  // a plug-in could not be loaded (Outcome::load_exit refines it)
    kSimBadNetlist = zelhost::exit_code::kBadInput,  // malformed netlist, unknown names, non-square or singular system, too many rows
    kSimOutputFailed = zelhost::exit_code::kOutputFailed,  // an output refused (it would overwrite an input or another output) or not writable
    kSimCrashed = zelhost::exit_code::kCrashed,  // a plug-in crashed (guard.hpp)
    kSimInterrupted = zelhost::exit_code::kSignalBase,  // + the signal: 130 SIGINT, 143 SIGTERM
};

// Loads, assembles and simulates a netlist in this process, rows in memory
// (no files written). exit is one of SimulateExit; message says why when it
// is not kSimOk.
struct Outcome {
    int exit = kSimOk;
    int load_exit = 0;  // with kSimLoadFailed: 3, 4 or 5 by the cause
    std::string message;
    std::size_t unknowns = 0;
    int structural_index = 0;         // Network::structural_index
    std::string reduction;            // Network::reduction: what index reduction did, "" when nothing
    std::string blocks;               // Network::block_summary, for the summary (run_simulation only)
    std::vector<std::string> clocks;  // names, for the tick counts
    std::vector<std::string> dropped;  // equations dropped as duplicates (Network::dropped)
    OutputInterval interval;            // the run's, and the frequency a default was chosen from
    SimResult result;
};
Outcome simulate_netlist(const RunOptions& opt);

// The whole command: checks, the run streamed to the CSV, the plot and the summary.
int run_simulation(const RunOptions& opt);

}  // namespace zelsim
