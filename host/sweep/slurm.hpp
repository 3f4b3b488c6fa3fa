// The Slurm backend: a job array whose task I runs the I-th contiguous chunk
// of runs through `zelhost sweep --task I`, each into a chunk summary of its own.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "sweep.hpp"

namespace zelsweep {

struct SlurmOptions {
    std::string zelhost, manifest, sweep_file, partition;
    std::size_t array_size = 0;  // 0: min(runs, 100)
};

// Runs [first, last) of task `task` among `tasks`.
std::pair<std::size_t, std::size_t> task_range(std::size_t total_runs, std::size_t tasks, std::size_t task);

std::string chunk_path(const Sweep& s, std::size_t task);
std::string script_path(const Sweep& s);
std::string sbatch_script(const Sweep& s, const SlurmOptions& opt);

// sbatch arguments of the job that merges the chunks once array job `job` has ended, however it ended.
std::vector<std::string> merge_job_args(const Sweep& s, const SlurmOptions& opt, const std::string& job);

// Runs sbatch with args; returns its standard output. Throws SweepError(kSweepSlurmFailed)
// quoting sbatch's own message when it is missing or fails.
std::string sbatch(const std::vector<std::string>& args);

}  // namespace zelsweep
