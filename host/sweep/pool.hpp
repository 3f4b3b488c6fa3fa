// The local backend: runs as child processes of `zelhost simulate`, at most
// `jobs` at a time, each killed when it exceeds the per-run wall-time limit.
#pragma once

#include <string>
#include <vector>

#include "summary.hpp"
#include "sweep.hpp"

namespace zelsweep {

struct PoolOptions {
    std::string zelhost;   // the executable the children run
    std::string manifest;  // passed to them
    std::size_t jobs = 1;
    bool progress = false;  // a progress bar on stderr
    std::string scratch = ".work";  // under the output folder: runs without traces, removed when done
};

struct PoolResult {
    std::size_t done = 0, failed = 0;
    int fatal_exit = 0;  // a load or netlist error (3-6) every run would share: the sweep stopped
    std::string fatal_message;
    bool interrupted = false;  // SIGINT or SIGTERM: children stopped, rows so far kept
};

// `zelhost simulate --check` on the base netlist, once, before any run:
// 0, else its exit code with `message` saying why.
int check_base(const Sweep& s, const PoolOptions& opt, std::string& message);

PoolResult run_pool(const Sweep& s, const std::vector<std::size_t>& runs, const PoolOptions& opt, SummaryWriter& out);

// The number of processors this process may use.
std::size_t available_cores();

}  // namespace zelsweep
