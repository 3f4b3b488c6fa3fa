// zelhost simulate: a network of plug-ins described by a TOML netlist.
#include <cmath>
#include <cstdlib>

#include "commands.hpp"
#include "run.hpp"

namespace zelhost::tool {

namespace {

// A positive, finite number of seconds.
CLI::Validator seconds_validator() {
    // CLI11 takes an empty string as acceptance and any other text as the error message. The whole
    // value must be consumed, so "10s" fails; "inf", "nan", "0" and "-5" parse as numbers but fail
    // the later tests. The empty string needs its own test, because for it strtod's end pointer
    // equals the end of the text.
    return CLI::Validator(
        [](std::string& v) -> std::string {
            char* end = nullptr;
            const double s = std::strtod(v.c_str(), &end);
            const bool ok = !v.empty() && end == v.c_str() + v.size() && std::isfinite(s) && s > 0;
            return ok ? "" : "'" + v + "': expected a positive, finite number of seconds";
        },
        "SECONDS");
}

void add_options(CLI::App& c, zelsim::RunOptions& run) {
    // ExistingFile is checked during parsing, so a wrong path is a command-line error and the
    // simulation is never entered.
    c.add_option("NETLIST", run.netlist, "The netlist (.toml)")->required()->check(CLI::ExistingFile);
    c.add_option("--csv", run.csv, "Trace of the recorded variables (default: <netlist stem>.csv in the current directory)");
    c.add_option("--plot", run.plot, "Plot the netlist's plot signals to this .png, .svg or .pdf");
    c.add_option("--signal", run.plot_signals, "A recorded variable to plot instead (repeatable)");
    c.add_flag("--dense", run.dense, "Dense instead of sparse (KLU) linear algebra");
    c.add_flag("--progress", run.progress, "Show a progress bar (default: when stderr is a terminal)");
    c.add_flag("--quiet", run.quiet, "Print no summary");
    c.add_option("--max-wall", run.max_wall, "Stop the run after this many seconds of wall time")->check(seconds_validator());
    c.add_flag("--force", run.force, "Write the trace even when it has more than a million rows");
    c.add_flag("--check", run.check_only,
               "Load, assemble and check the netlist (exit 0, or its error's code), then stop: nothing is run or written");
    c.add_flag("--measure-method-share", run.measure_method_share,
               "Run twice to measure the share of wall time spent in plug-in methods");
}

}  // namespace

// The options are shared with the closure because parsing fills them after this function has
// returned.
Command add_simulate(CLI::App& app, Host& host) {
    auto run = std::make_shared<zelsim::RunOptions>();
    CLI::App* c = app.add_subcommand("simulate", "Simulate a network of plug-ins described by a TOML netlist");
    add_options(*c, *run);
    return {c, [&host, run] {
                // Copied when the command runs, not when it is added: --manifest has not been
                // parsed yet at that earlier point.
                run->manifest = host.manifest_path;
                return zelsim::run_simulation(*run);
            }};
}

}  // namespace zelhost::tool
