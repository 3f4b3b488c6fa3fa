// zelhost sweep: a parameter sweep or Monte Carlo set of `zelhost simulate` runs.
#include <filesystem>
#include <system_error>

#include "command.hpp"
#include "commands.hpp"

namespace zelhost::tool {

namespace {

// Builds the sweep subcommand around one SweepCommand. The options are bound to its fields, CLI11
// fills them while parsing, and the returned action then adds the manifest and executable paths
// and hands the whole to run_sweep_command, whose result it returns.
void add_options(CLI::App& c, zelsweep::SweepCommand& s) {
    c.add_option("SWEEP", s.sweep_file, "The sweep (.toml)")->required()->check(CLI::ExistingFile);
    c.add_option("--output", s.output, "Output folder (default: [sweep] output, else <sweep stem> beside it)");
    // The range is checked only on a value the user gives; without the option the field keeps its
    // initial value.
    c.add_option("--jobs", s.jobs, "Runs at a time (default: every core)")->check(CLI::Range(1, 4096));
    c.add_flag("--progress", s.progress, "Show a progress bar (default: when stderr is a terminal)");
    c.add_flag("--quiet", s.quiet, "Print no report");
    c.add_option("--plot", s.plot, "Plot a metric of the summary to this .png, .svg or .pdf");
    c.add_option("--metric", s.metric, "The metric to plot (default: the first)");
    c.add_flag("--slurm", s.slurm, "Run as a Slurm job array");
    c.add_option("--partition", s.partition, "Slurm partition");
    c.add_option("--array-size", s.array_size, "Array tasks (default: min(runs, 100))")->check(CLI::Range(1, 100000));
    c.add_flag("--emit", s.emit, "With --slurm: only write the sbatch script");
    c.add_flag("--wait", s.wait, "With --slurm: wait for the array, then merge");
    c.add_flag("--merge", s.merge, "Merge the array tasks' chunks into the summary");
    // Zero passes here, while --jobs and --array-size start at 1.
    c.add_option("--task", s.task, "(array task) run chunk I of --array-size")->check(CLI::NonNegativeNumber);
}

// The runs start this very executable.
std::string this_executable(const Host& host) {
    std::error_code ec;
    // With an error code, read_symlink returns an empty path on failure instead of throwing, so
    // emptiness selects the argv0 fallback.
    std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    if (self.empty()) self = std::filesystem::absolute(host.argv0).string();
    return self;
}

}  // namespace

Command add_sweep(CLI::App& app, Host& host) {
    // The options hold references to these fields beyond this function's return; the copy of the
    // pointer in the action keeps them alive.
    auto s = std::make_shared<zelsweep::SweepCommand>();
    CLI::App* c = app.add_subcommand("sweep", "Run a parameter sweep or Monte Carlo set of a netlist (exit codes: host/README.md)");
    add_options(*c, *s);
    return {c, [&host, s] {
                // Read when the action runs, so a path set after registration still counts; host
                // must outlive the action.
                s->manifest = host.manifest_path;
                s->zelhost = this_executable(host);
                return zelsweep::run_sweep_command(*s);
            }};
}

}  // namespace zelhost::tool
