// zelhost steady, linearize, modes and bode: small-signal analysis of a
// netlist at an operating point (host/sim/run/small_signal_run.hpp).
#include <cstdio>

#include "commands.hpp"
#include "small_signal_run.hpp"

namespace zelhost::tool {

namespace {

// One object serves all four subcommands. That works because the command line must name exactly
// one of them, so only one set of options is filled in per process.
struct SmallSignalCommandOptions {
    zelsim::SmallSignalOptions small;
    // Not passed on to the analysis. The equilibrium is already the default, so the flag serves
    // only to detect a contradiction with --at.
    bool at_equilibrium = false;  // --steady
};

// Kept apart from the operating-point options because steady takes these but neither --at nor
// --steady.
void add_periodic_options(CLI::App& c, zelsim::SmallSignalOptions& small) {
    c.add_flag("--periodic", small.periodic, "The periodic steady state by shooting (modes: Floquet modes)");
    c.add_option("--period", small.period, "Its period (default: 1 / the frequency of the sine inputs)");
    c.add_option("--advance", small.advances, "VAR=RADIANS: an angle that turns by this much per period (repeatable)");
    c.add_flag("--from-simulation", small.from_simulation, "Start from the simulated state at the netlist's stop_time");
}

void add_operating_point_options(CLI::App& c, SmallSignalCommandOptions& o) {
    c.add_option("NETLIST", o.small.netlist, "The netlist (.toml)")->required()->check(CLI::ExistingFile);
    c.add_option("--at", o.small.at, "Operating point: the simulated state at this time (default: the equilibrium)");
    c.add_flag("--steady", o.at_equilibrium, "Operating point: the equilibrium (the default)");
    add_periodic_options(c, o.small);
}

void add_bode_options(CLI::App& c, zelsim::SmallSignalOptions& small) {
    c.add_option("--input", small.input, "An [[input]] variable of the netlist")->required();
    c.add_option("--output", small.output, "A recorded variable")->required();
    c.add_option("--from", small.from, "Lowest frequency (Hz)")->required();
    c.add_option("--to", small.to, "Highest frequency (Hz)")->required();
    c.add_option("--points", small.points, "Frequencies on the log grid (default 200)");
    // Stored in the same field as linearize's --out; each of the two subcommands registers only
    // its own option for it.
    c.add_option("--csv", small.out, "The response as CSV (default: <netlist>_bode.csv beside it)");
    c.add_option("--plot", small.plot, "Plot magnitude and phase to this .png, .svg or .pdf");
}

using Analysis = int (*)(const zelsim::SmallSignalOptions&);

// Common last step of the four commands: fills in the manifest list, which is known only after
// parsing, rejects contradictory operating points, then hands over to the chosen analysis and
// returns its exit status.
int run_analysis(Host& host, SmallSignalCommandOptions& o, Analysis analysis) {
    o.small.manifest = host.manifest_path;
    // Checked here rather than by the parser, and before any netlist is loaded. For steady the
    // test can't succeed, since it registers neither option.
    if (o.at_equilibrium && !o.small.at.empty()) {
        std::fprintf(stderr, "zelhost: --at and --steady: give one operating point\n");
        return exit_code::kUsage;
    }
    return analysis(o.small);
}

}  // namespace

std::vector<Command> add_small_signal(CLI::App& app, Host& host) {
    // Every option below is bound to a field inside this object and written during parsing, after
    // this function has returned. Each closure holds a shared pointer to it, which keeps those
    // bindings valid.
    auto o = std::make_shared<SmallSignalCommandOptions>();
    CLI::App* steady = app.add_subcommand("steady", "Operating point: the equilibrium G(t, y, 0) = 0 by Newton");
    // Registered by hand, as add_operating_point_options would also bring in --at and --steady.
    steady->add_option("NETLIST", o->small.netlist, "The netlist (.toml)")->required()->check(CLI::ExistingFile);
    add_periodic_options(*steady, o->small);
    CLI::App* linearize = app.add_subcommand("linearize", "The linear DAE E dx/dt = A x + B u, y = C x + D u, as JSON");
    add_operating_point_options(*linearize, *o);
    linearize->add_option("--out", o->small.out, "Write the JSON here (default: stdout)");
    CLI::App* modes = app.add_subcommand("modes", "Finite modes of the linearisation with participation factors");
    add_operating_point_options(*modes, *o);
    modes->add_flag("--sparse", o->small.sparse,
                    "Only the modes nearest --shift, by a sparse eigensolver (always above 2000 unknowns)");
    modes->add_option("--shift", o->small.shift, "The real shift S the modes are nearest (1/s; default 0; implies --sparse)");
    modes->add_option("--count", o->small.count, "How many modes (default 10; implies --sparse)");
    CLI::App* bode = app.add_subcommand("bode", "Frequency response of one recorded variable to one input");
    add_operating_point_options(*bode, *o);
    add_bode_options(*bode, o->small);
    std::vector<Command> commands;
    // Pairs each subcommand with its analysis, so the footer and the closure are written once. The
    // table's order is the order of the returned commands.
    const std::pair<CLI::App*, Analysis> analyses[] = {
        {steady, zelsim::run_steady}, {linearize, zelsim::run_linearize}, {modes, zelsim::run_modes}, {bode, zelsim::run_bode}};
    for (const auto& entry : analyses) {
        CLI::App* c = entry.first;
        const Analysis analysis = entry.second;
        c->footer("Exit codes: 0 success; 1 the analysis failed; 2 bad command line; 3-5 a load error; 6 bad netlist "
                  "or argument; 7 an output not written; 130/143 stopped by SIGINT/SIGTERM.");
        // The analysis is captured by value because the loop variable is gone by the time the
        // command runs; host is captured by reference and must outlive the commands.
        commands.push_back({c, [&host, o, analysis] { return run_analysis(host, *o, analysis); }});
    }
    return commands;
}

}  // namespace zelhost::tool
