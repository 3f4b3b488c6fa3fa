// `zelhost sweep`: validates a sweep, runs what the summary lacks (locally, or
// as a Slurm job array), merges, reports and plots.
#pragma once

#include <string>

namespace zelsweep {

struct SweepCommand {
    std::string sweep_file;
    std::string output;    // overrides [sweep] output
    std::string manifest;  // "" : the build's
    std::string zelhost;   // the executable each run and each array task starts
    std::size_t jobs = 0;  // 0: every core (in an array task: $SLURM_CPUS_PER_TASK, else 1)
    bool progress = false, quiet = false;
    bool slurm = false, emit = false, wait = false, merge = false;
    std::string partition;
    std::size_t array_size = 0;
    long task = -1;        // >= 0: run this array task's chunk
    std::string plot, metric;
};

int run_sweep_command(const SweepCommand& c);

}  // namespace zelsweep
