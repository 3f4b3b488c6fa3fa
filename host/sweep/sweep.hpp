// A sweep: a base netlist, axes that vary its numbers, and metrics of each run.
// read_sweep validates everything against the base netlist and the manifest
// before any run starts.
#pragma once

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "exit_codes.hpp"

namespace zelhost {
class Manifest;
}

namespace zelsweep {

// Exit codes of `zelhost sweep` (3, 4, 5 and 6 as for `zelhost simulate`).
enum SweepExit {
    kSweepOk = zelhost::exit_code::kOk,
    kSweepRunsFailed = zelhost::exit_code::kFailed,  // the sweep completed; at least one run failed (its row says why)
    kSweepUsage = zelhost::exit_code::kUsage,
    kSweepBadInput = zelhost::exit_code::kBadInput,  // malformed sweep file, unknown name, bad axis or metric, base netlist malformed
    kSweepOutputFailed = zelhost::exit_code::kOutputFailed,  // the summary, a trace folder or the plot could not be written
    kSweepForeignSummary = zelhost::exit_code::kForeignSummary,  // the output folder holds the summary of a different sweep
    kSweepSlurmFailed = zelhost::exit_code::kSlurmFailed,  // sbatch missing or failing, or array tasks left runs without a row
    kSweepInterrupted = zelhost::exit_code::kInterrupted,
};

// file:line: 'name': what was expected; with the exit code it maps to.
struct SweepError : std::runtime_error {
    SweepError(const std::string& what, int exit_code = kSweepBadInput) : std::runtime_error(what), exit(exit_code) {}
    int exit;
};

// What an axis varies in the base netlist.
struct Target {
    enum class Kind { Parameter, Simulation, Input, Initial } kind = Kind::Parameter;
    std::string instance, key;  // parameter: instance and parameter; simulation: key; initial: variable "inst.var"
    int element = -1;           // a vector parameter's element
    std::string input_var, input_function, input_field;  // input: "src.freq", "ramp", "to"
};

struct Axis {
    std::string name;  // as written: "motor.J", "src.shift_3ph[1]", "stop_time", "input.src.freq.to", "initial.motor.w"
    int64_t line = 0;
    Target target;
    std::string unit;
    enum class Draw { Values, Uniform, Normal, Lognormal } draw = Draw::Values;
    std::vector<double> values;  // Values (also linspace, logspace)
    double a = 0, b = 0;         // uniform [from, to); normal mean, std; lognormal mu, sigma of log(value)
    bool random() const { return draw != Draw::Values; }
};

struct Metric {
    enum class Kind { Final, Min, Max, Mean, Rms, PeakToPeak, Crossing, Settling, ValueAt } kind = Kind::Final;
    std::string name, var, unit;
    int64_t line = 0;
    double from = -std::numeric_limits<double>::infinity(), to = std::numeric_limits<double>::infinity();
    double level = 0;       // crossing
    double time = 0;        // value_at
    bool has_target = false;
    double target = 0;      // settling: default the final value
    double band = 0;        // settling: absolute half-width, or relative to |target|
    bool relative_band = false;
};

struct Sweep {
    std::string file;         // the sweep file
    std::string base;         // the base netlist (absolute)
    std::string base_text;
    std::vector<std::string> plugin_files;  // the base's plug-ins named by path (absolute)
    std::string output;       // output folder (absolute)
    bool zip = false;         // axes element by element instead of a full grid
    std::size_t runs_per_point = 1;  // Monte Carlo draws per grid point
    uint64_t seed = 0;
    double time_limit = 600;  // per-run wall seconds
    bool traces = false;
    std::vector<Axis> axes;
    std::vector<Metric> metrics;
    std::size_t grid_points = 1, total_runs = 1;

    // The varied values of run i, one per axis; the same whoever asks and when.
    std::vector<double> values_of(std::size_t run) const;
    // Identifies what is computed: base netlist, axes, draws, metrics.
    std::string fingerprint() const;
};

// Reads and validates SWEEP; throws SweepError. output_override replaces [sweep] output.
Sweep read_sweep(const std::string& path, const zelhost::Manifest& manifest, const std::string& output_override = "");

// A uniform draw in (0, 1) from (seed, run, axis, k) alone.
double uniform_draw(uint64_t seed, uint64_t run, uint64_t axis, uint64_t k);

}  // namespace zelsweep
