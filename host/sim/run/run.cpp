/*
 * Takes a netlist through reading, loading, assembly, checks and simulation, with one wall-time
 * limit counted from the start. simulate_netlist does this for a caller that wants only the
 * Outcome; run_simulation adds the output checks, a RunGuard around plug-in code, a CsvTrace that
 * receives the rows, the summary and the figure. Both keep their state in a Session and let
 * contained turn exceptions into exit codes. The order matters: outputs are vetted before anything
 * is opened, the network is checked before it runs, and the trace is finished before the figure is
 * drawn from it.
 */
#include "run.hpp"

#include "suggest.hpp"
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>

#include "call_site.hpp"
#include "guard.hpp"
#include "netlist.hpp"
#include "network_loader.hpp"
#include "network.hpp"
#include "figure.hpp"
#include "simulate.hpp"
#include "csv_trace.hpp"
#include "loader.hpp"
#include "number_text.hpp"

namespace zelsim {

using zelhost::general_text;

namespace {

namespace fs = std::filesystem;

// The trace column (0-based, after time) that records `name`, as the netlist
// wrote it or by its unknown's name; -1 when none does.
int32_t recorded_column(const Network& net, const Netlist& nl, const std::string& name) {
    // columns[k] is the unknown behind trace column k. When the netlist has a record list,
    // record[k] must describe that same column, which is why one index serves both. With an empty
    // list only unknown names can match. The first match wins.
    const std::vector<int32_t> columns = recorded_columns(net, nl);
    for (std::size_t k = 0; k < columns.size(); ++k)
        if ((!nl.record.empty() && nl.record[k].text() == name) ||
            net.unknown_names()[static_cast<std::size_t>(columns[k])] == name)
            return static_cast<int32_t>(k);
    return -1;
}

// Gives the network's names and not the netlist's spelling, so two ways of writing one unknown
// compare equal in check_before_run.
std::vector<std::string> recorded_names(const Network& net, const Netlist& nl) {
    std::vector<std::string> names;
    for (int32_t c : recorded_columns(net, nl)) names.push_back(net.unknown_names()[static_cast<std::size_t>(c)]);
    return names;
}

// The checks that need the assembled network, made before anything runs:
// plot signals recorded, error-controlled names unknowns, output rows within
// the limit. Throws NetlistError or AssemblyError.
void check_before_run(const Netlist& nl, const Network& net, const RunOptions& opt) {
    const std::vector<std::string> names = recorded_names(net, nl);
    // Resolved only for the error raised when a name is no unknown; the index itself is not
    // needed.
    for (const VarRef& v : nl.error_control_vars) (void)net.unknown_of(v);
    for (const VarRef& p : nl.plot) {
        const std::string name = net.unknown_names()[static_cast<std::size_t>(net.unknown_of(p))];
        if (std::find(names.begin(), names.end(), name) == names.end())
            throw NetlistError(nl.file + ":" + std::to_string(p.line) + ": '" + p.text() +
                               "': plotted but not recorded; add it to simulation.record");
    }
    const OutputInterval interval = output_interval(net, nl);
    // One row per interval, one more for the start, and the rows added by clock ticks: 1000
    // intervals and 50 tick rows make 1051. The count is a double, so an absurdly long run gives a
    // large number and not an integer overflow.
    const double rows = output_intervals(interval.seconds, nl.stop_time) + 1 + tick_rows(nl);
    // There are two limits: --force lifts the netlist's max_rows, but nothing lifts kMaxRowsEver.
    if (rows > kMaxRowsEver || (rows > nl.max_rows && !opt.force)) {
        const std::string setting = nl.output_interval > 0 ? "simulation.output_interval" : "simulation.stop_time";
        const auto at = nl.setting_lines.find(setting);
        const int64_t line = interval.from.hz > 0 ? interval.from.line : at == nl.setting_lines.end() ? 1 : at->second;
        // The extra column is time. A million rows of 4 signals are estimated as 1e6 * 12 * 5 /
        // 1e6 = 60 MB.
        const double mb = rows * 12.0 * static_cast<double>(names.size() + 1) / 1e6;  // about 12 characters a number
        throw NetlistError(nl.file + ":" + std::to_string(line) + ": '" +
                           (interval.from.hz > 0 ? interval.from.source : setting) + "': the run would write " +
                           general_text(rows, 6) + " rows of " + std::to_string(names.size() + 1) + " columns (about " +
                           general_text(mb, 6) + " MB); the limit is " + general_text(nl.max_rows, 6) +
                           (rows > kMaxRowsEver ? " (--force allows up to " + general_text(kMaxRowsEver, 6) + ")"
                                                : " rows unless --force is given") +
                           (interval.from.hz > 0 ? "; the default output interval follows its " +
                                                       general_text(interval.from.hz, 6) +
                                                       " Hz: set simulation.output_interval to choose another"
                                                 : ""));
    }
}

// What a failed preparation or run exits with, and says.
template <class F>
bool contained(Outcome& out, F&& body) {
    // Returns true when body ran to its end; otherwise out holds the exit code and message, along
    // with whatever body had already stored. Exceptions of other kinds than these four pass
    // through to the caller.
    try {
        body();
        return true;
    } catch (const NetlistError& e) {
        out.exit = kSimBadNetlist;
        out.message = e.what();
    } catch (const AssemblyError& e) {
        out.exit = kSimBadNetlist;
        out.message = e.what();
    } catch (const zelhost::LoadError& e) {
        out.exit = kSimLoadFailed;
        out.load_exit = zelhost::load_exit_code(e.code);
        out.message = e.what();
    } catch (const std::runtime_error& e) {
        // WallLimit::check also ends here, so a limit reached during preparation exits like a
        // failed run. This handler stays last so that it cannot take errors meant for the more
        // specific ones above.
        out.exit = kSimRunFailed;
        out.message = e.what();
    }
    return false;
}

// The network is declared last and so destroyed first, while the instances whose models it took
// over still exist. Keep net below loaded.
struct Session {
    Netlist nl;
    LoadedInstances loaded;
    std::unique_ptr<Network> net;
};

// dense has to be set before the Network is built from the netlist, and check_before_run comes
// last because it resolves names through the finished network.
void assemble(Session& s, const RunOptions& opt) {
    if (opt.dense) s.nl.dense = true;
    load_instances(s.nl, opt.manifest, s.loaded);
    // Only the models are moved out; loaded.instances stays filled and instance_labels reads it
    // later.
    s.net = std::make_unique<Network>(s.nl, std::move(s.loaded.models));
    check_before_run(s.nl, *s.net, opt);
}

// --max-wall, else simulation.max_wall_time, bounds the whole command from its start: the netlist's
// read and the network's assembly are held against it too, before anything runs or is written.
struct WallLimit {
    // Set when the object is constructed, so a command declares its WallLimit before doing any
    // work. A steady clock is not disturbed by changes to the system time.
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    void check(const RunOptions& opt, const Netlist& nl, const char* stage) const {
        // A positive --max-wall wins over the netlist: 10 against 60 gives 10, and 0 against 60
        // gives 60. If neither is positive there is no limit.
        const double limit = opt.max_wall > 0 ? opt.max_wall : nl.max_wall_time;
        // The limit is tested only where check is called, so a slow stage is not interrupted but
        // found too long once it has ended.
        if (limit <= 0 || std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() <= limit)
            return;
        throw std::runtime_error("the wall-time limit of " + general_text(limit, 9) + " s (" +
                                 (opt.max_wall > 0 ? "--max-wall" : "simulation.max_wall_time") +
                                 ") was reached while " + stage + "; nothing was run");
    }
};

// The run's limits as the command line and the netlist set them, the wall
// time counted from the command's start.
SimOptions sim_options(const RunOptions& opt, const Netlist& nl, const WallLimit& wall, bool progress) {
    SimOptions so;
    so.progress = progress;
    so.max_wall_time = opt.max_wall;
    // The same two limits as in check_before_run, here for the rows the run really produces.
    so.max_rows = opt.force ? kMaxRowsEver : nl.max_rows;
    so.started = wall.started;
    return so;
}

int exit_of(const SimResult& r) {
    // Bad input is tested first because it decides the exit code whatever the ending says.
    if (r.bad_input) return kSimBadNetlist;
    switch (r.ending) {
        case Ending::Completed: return kSimOk;
        // The signal number is added to the base code, so SIGINT, number 2, exits with
        // kSimInterrupted + 2.
        case Ending::Interrupted: return kSimInterrupted + r.signal;
        case Ending::Failed:
        case Ending::Limited: break;
    }
    return kSimRunFailed;
}

// Every plug-in call made twice costs exactly the plug-in time once more.
// Plain and doubled runs alternate and the fastest of each counts, so a busy
// machine disturbs the difference less.
double measure_method_share(const Netlist& nl, const RunOptions& opt, double plain) {
    // Larger than any real run time, so the first doubled run always replaces it. plain starts
    // from the run the caller has already made.
    double doubled = 1e300;
    for (int round = 0; round < 3; ++round) {
        for (bool twice : {true, false}) {
            // A Network consumes its models, so each run loads its own instances. They are
            // declared before the copy and therefore outlive it.
            LoadedInstances again;
            load_instances(nl, opt.manifest, again);
            Network copy(nl, std::move(again.models));
            copy.duplicate_calls = twice;
            // Default options leave out the command's sink, so the repeated runs add nothing to
            // its trace.
            const double wall = simulate(copy, nl, {}).stats.wall_seconds;
            (twice ? doubled : plain) = std::min(twice ? doubled : plain, wall);
        }
    }
    // A plain run of 4 s and a doubled one of 5 s give 0.25. Timing noise can make the doubled run
    // the faster one, and the clamp then reports 0.
    return std::clamp((doubled - plain) / plain, 0.0, 1.0);
}

// ---- outputs ------------------------------------------------------------------------------------

bool same_file(const fs::path& a, const fs::path& b) {
    // When both files exist their identity is compared, so a link to the netlist is recognised
    // under another name. A file still to be created has no identity, and the normalised paths are
    // compared instead. The error_code overloads keep file system errors from throwing.
    std::error_code ec;
    if (fs::exists(a, ec) && fs::exists(b, ec)) return fs::equivalent(a, b, ec);
    return fs::weakly_canonical(a, ec) == fs::weakly_canonical(b, ec);
}

// "" when the outputs may be written; else why not. An output never replaces
// an input (the netlist, the manifest, a plug-in named by path) or the other output.
std::string refused_outputs(const Netlist& nl, const RunOptions& opt, const std::string& csv) {
    // Returns the first reason found. It needs only the netlist and the options, so it can run
    // before a plug-in is loaded or a file is opened.
    struct Output {
        std::string option, path;
    };
    // The trace is always entry 0 and the plot, if asked for, entry 1; the comparison at the end
    // relies on this.
    std::vector<Output> outputs = {{opt.csv.empty() ? "the default trace (named after the netlist)" : "--csv", csv}};
    if (!opt.plot.empty()) outputs.push_back({"--plot", opt.plot});
    std::vector<std::pair<std::string, std::string>> inputs = {{"the netlist", nl.file}};
    if (!opt.manifest.empty()) inputs.push_back({"the manifest", opt.manifest});
    // Only plug-ins written with a slash are files the user named; a plain name is not in the list
    // of inputs.
    for (const Instance& in : nl.instances)
        if (in.plugin.find('/') != std::string::npos) inputs.push_back({"the plug-in of " + in.name, plugin_path(nl, in.plugin)});
    for (const Output& o : outputs) {
        for (const auto& [what, path] : inputs)
            if (same_file(o.path, path))
                return o.option + " " + o.path + ": is " + what + "; an output never overwrites an input";
        std::error_code ec;
        if (fs::is_directory(o.path, ec)) return o.option + " " + o.path + ": is a folder; expected a file";
        // A device or a pipe takes the trace in place; an image needs a file it can replace.
        if (fs::exists(o.path, ec) && !fs::is_regular_file(o.path, ec)) {
            if (o.option == "--plot") return o.option + " " + o.path + ": is not a regular file";
            // A trace sent to something like /dev/stdout skips the folder checks, since no file is
            // created there.
            continue;
        }
        // A bare "trace.csv" has an empty parent path, so the current folder is checked instead.
        const fs::path dir = fs::path(o.path).parent_path().empty() ? fs::path(".") : fs::path(o.path).parent_path();
        if (!fs::is_directory(dir, ec)) return o.option + " " + o.path + ": no such folder " + dir.string();
        // Asked even when the file already exists, because the folder itself must allow a file to
        // be created or replaced.
        if (::access(dir.string().c_str(), W_OK) != 0) return o.option + " " + o.path + ": the folder is not writable";
    }
    if (outputs.size() == 2) {
        if (same_file(outputs[0].path, outputs[1].path))
            return "--plot " + opt.plot + ": is also the trace; give the trace and the plot different files";
        if (const std::string e = picture_format_error(opt.plot); !e.empty()) return "--plot " + e;
    }
    return "";
}

// The folder is dropped, so "runs/a.json" gives "a.csv" in the working directory.
std::string default_csv(const std::string& netlist) { return fs::path(netlist).stem().string() + ".csv"; }

void print_summary(const RunOptions& opt, const Outcome& out, const CsvTrace& csv, double finish_seconds) {
    const SimResult& r = out.result;
    const SimStats& s = r.stats;
    // finish_seconds is spent after simulate has returned, so its statistics lack it and it is
    // added to both the total and the writing time. With 10 s of wall time, 1 s of it writing, and
    // 0.5 s to finish, the summary shows 10.5 s: 9 s solving and 1.5 s writing.
    const double write = s.write_seconds + finish_seconds;
    std::cout << opt.netlist << ": " << (r.ok ? "completed" : "stopped") << " at t = " << r.end_time << "\n"
              << "  unknowns " << out.unknowns;
    if (s.eliminated > 0) std::cout << " → " << out.unknowns - s.eliminated;  // what alias elimination leaves
    std::cout << ", independent subsystems " << s.subsystems << ", steps " << s.steps << ", residual evaluations " << s.residual_evals
              << ", Jacobian evaluations " << s.jacobian_evals << ", error-test failures " << s.error_test_failures
              << ", convergence failures " << s.convergence_failures << ", events " << s.events << ", time events "
              << s.time_events << ", plug-in method calls " << s.method_calls << "\n"
              << "  wall time " << s.wall_seconds + finish_seconds << " s: solving " << s.wall_seconds - s.write_seconds
              << " s, writing the trace " << write << " s\n";
    // ticks[c] is paired with out.clocks[c], so the caller must have filled clocks in the
    // netlist's order before printing.
    if (!s.ticks.empty()) {
        std::cout << "  ticks";
        for (std::size_t c = 0; c < s.ticks.size(); ++c)
            std::cout << (c ? ", " : " ") << out.clocks[c] << " " << s.ticks[c];
        std::cout << "; discrete Newton iterations " << s.discrete_iterations << "\n";
    }
    if (s.method_share >= 0)
        std::cout << "  share of wall time in plug-in methods: " << s.method_share * 100 << " %\n";
    // A positive frequency means the interval was derived from it; an interval obtained otherwise
    // is not explained here.
    if (const OutputInterval& i = out.interval; i.from.hz > 0)
        std::cout << "  output interval " << general_text(i.seconds, 6) << " s: " << general_text(kRowsPerPeriod, 6)
                  << " rows a period of the fastest stated frequency, " << general_text(i.from.hz, 6) << " Hz ("
                  << i.from.source << ")\n";
    if (!out.reduction.empty()) std::cout << "  " << out.reduction << "\n";
    if (!out.blocks.empty()) std::cout << "  " << out.blocks << "\n";
    if (s.constraint_units >= 0)
        std::cout << "  constraints: largest violation " << general_text(s.constraint_units, 3) << " tolerance units in "
                  << s.constraint_row << " at t = " << general_text(s.constraint_time, 9) << "\n";
    for (const auto& d : out.dropped) std::cout << "  dropped: " << d << "\n";
    std::cout << "  trace: " << csv.target() << " (" << csv.rows() << " rows" << (r.ok ? "" : ", incomplete") << ")\n";
}

// How a crash report names each instance: "<instance> (<deliverable>)", the
// deliverable as the netlist writes it until its plug-in is loaded.
std::vector<std::string> instance_labels(const Session& s) {
    // Works at any stage: before loading, the instance list is empty and every label uses the
    // netlist's spelling. run_simulation therefore calls it once before assembly and once after.
    std::vector<std::string> labels;
    for (std::size_t i = 0; i < s.nl.instances.size(); ++i)
        labels.push_back(s.nl.instances[i].name + " (" +
                         (i < s.loaded.instances.size() ? s.loaded.instances[i]->plugin().name() : s.nl.instances[i].plugin) +
                         ")");
    return labels;
}

// The figure of the finished trace: --signal (panels by unit), else
// simulation.plot (its panels, or by unit), else every recorded variable.
GnuplotOutcome plot_trace(const Session& s, const RunOptions& opt, const std::string& csv_path, const CsvTrace& csv,
                          bool complete) {
    const std::vector<int32_t> columns = recorded_columns(*s.net, s.nl);
    const std::vector<std::string> units = s.net->unknown_units();
    const std::vector<std::string> header = csv.names();
    std::vector<FigureSeries> series;
    std::vector<int32_t> panel_of;
    // Adds one curve if its unknown has a trace column. series and panel_of grow together, so the
    // same index serves both even when a signal is passed over. Panel -1 leaves the choice to the
    // grouping by unit.
    auto add = [&](int32_t unknown, const std::string& name, int32_t panel) {
        const auto it = std::find(columns.begin(), columns.end(), unknown);
        if (it == columns.end()) return;  // checked before the run: plotted names are recorded
        const auto k = static_cast<std::size_t>(it - columns.begin());
        // Columns in the trace file count from 1 and the first is time, so recorded column 0 is
        // file column 2.
        series.push_back({name, units[static_cast<std::size_t>(unknown)], k + 2,
                          static_cast<std::size_t>(unknown) >= s.net->size()});
        panel_of.push_back(panel);
    };
    if (!opt.plot_signals.empty()) {
        // run_simulation has already refused signals that are not recorded, so each name is
        // expected to have a column here.
        for (const std::string& name : opt.plot_signals)
            if (const int32_t k = recorded_column(*s.net, s.nl, name); k >= 0)
                add(columns[static_cast<std::size_t>(k)], name, -1);
    } else if (!s.nl.plot.empty()) {
        for (std::size_t i = 0; i < s.nl.plot.size(); ++i)
            add(s.net->unknown_of(s.nl.plot[i]), s.nl.plot[i].text(), s.nl.plot_panel[i]);
    } else {
        for (std::size_t k = 0; k < columns.size(); ++k) add(columns[k], header[k], -1);
    }
    Figure f;
    // A single curve without a panel number switches the whole figure to panels by unit; numbered
    // panels are used only when every curve has one.
    if (std::find(panel_of.begin(), panel_of.end(), -1) != panel_of.end()) {
        f.panels = panels_by_unit(series);
    } else {
        for (std::size_t i = 0; i < series.size(); ++i) {
            const auto p = static_cast<std::size_t>(panel_of[i]);
            // Panels are created up to the number needed: a first curve in panel 2 makes panels 0,
            // 1 and 2.
            if (f.panels.size() <= p) f.panels.resize(p + 1);
            f.panels[p].series.push_back(series[i]);
        }
    }
    // Without a title in the netlist, "runs/a.json" is titled "runs/a" and a bare "a.json" just
    // "a".
    const fs::path folder = fs::path(opt.netlist).parent_path().filename();
    f.title = !s.nl.title.empty() ? s.nl.title
                                  : (folder.empty() ? "" : folder.string() + "/") + fs::path(opt.netlist).stem().string();
    if (!complete) f.title += " (incomplete)";
    f.event_times = csv.event_times();
    // The curves refer to columns of the file at csv_path, so the trace must be complete on disk
    // before this call.
    return draw_figure(f, csv_path, opt.plot);
}

}  // namespace


// Everything that can throw runs inside contained. After an exception the Outcome keeps the fields
// set so far and exit_of is not consulted; after a normal return exit_of translates how the run
// ended.
Outcome simulate_netlist(const RunOptions& opt) {
    const WallLimit wall;
    Outcome out;
    Session s;
    if (!contained(out, [&] {
            s.nl = read_netlist(opt.netlist);
            wall.check(opt, s.nl, "reading the netlist");
            assemble(s, opt);
            wall.check(opt, s.nl, "assembling the network");
            out.unknowns = s.net->size();
            out.structural_index = s.net->structural_index();
            out.reduction = s.net->reduction();
            out.dropped = s.net->dropped();
            out.interval = output_interval(*s.net, s.nl);
            // No sink or stop signal is set here; run_simulation adds both to its own options.
            const SimOptions so = sim_options(opt, s.nl, wall, opt.progress);
            out.result = simulate(*s.net, s.nl, so);
            out.result.warnings.insert(out.result.warnings.begin(), s.net->warnings().begin(), s.net->warnings().end());
            if (opt.measure_method_share && out.result.ok)
                out.result.stats.method_share = measure_method_share(s.nl, opt, out.result.stats.wall_seconds);
        }))
        return out;
    out.exit = exit_of(out.result);
    if (out.exit != kSimOk) out.message = out.result.error;
    return out;
}

// Each failure returns at once with its code until the run itself has ended. From then on a
// stopped run still gets its trace finished, its summary printed and its plot drawn, and its error
// is returned last.
int run_simulation(const RunOptions& opt) {
    const bool progress = opt.progress || (!opt.quiet && isatty(2));
    const auto fail = [](int code, const std::string& message) {
        std::cerr << "zelhost simulate: " << message << "\n";
        return code;
    };
    const WallLimit wall;
    Outcome out;
    Session s;
    // The netlist is read on its own first, because the output checks need its plug-in paths and
    // the guard its instance names before any plug-in is loaded.
    if (!contained(out, [&] {
            s.nl = read_netlist(opt.netlist);
            wall.check(opt, s.nl, "reading the netlist");
        }))
        return fail(out.exit, out.message);
    const std::string csv_path = opt.csv.empty() ? default_csv(opt.netlist) : opt.csv;
    // --check writes no file, so its output paths are not examined.
    if (const std::string refused = opt.check_only ? "" : refused_outputs(s.nl, opt, csv_path); !refused.empty())
        return fail(kSimOutputFailed, refused);

    // Set up before assembly, since loading already runs plug-in code and a crash there should
    // name the instances.
    RunGuard guard;
    guard.set_labels(instance_labels(s));
    if (!contained(out, [&] {
            assemble(s, opt);
            wall.check(opt, s.nl, "assembling the network");
        }))
        return fail(out.exit == kSimLoadFailed ? out.load_exit : out.exit, out.message);
    for (const auto& w : s.net->warnings()) std::cerr << w << "\n";
    guard.set_labels(instance_labels(s));
    if (!opt.plot_signals.empty() && opt.plot.empty())
        return fail(kSimBadCommand, "--signal chooses what --plot FILE draws; give --plot too");
    // Done after assembly because a signal may be given by its unknown's name, which only the
    // network knows.
    for (const std::string& sig : opt.plot_signals)
        if (recorded_column(*s.net, s.nl, sig) < 0)
            return fail(kSimBadCommand, "--signal " + sig + ": not a recorded variable; add it to simulation.record");
    // Stops before the CSV is opened, so an existing trace stays untouched.
    if (opt.check_only) {
        if (!opt.quiet) std::cout << opt.netlist << ": ready to run, " << s.net->size() << " unknowns\n";
        if (!opt.quiet && !s.net->reduction().empty()) std::cout << "  " << s.net->reduction() << "\n";
        if (!opt.quiet) std::cout << "  " << s.net->block_summary() << "\n";
        return kSimOk;
    }

    CsvTrace csv;
    // The file is opened only after all checks have passed, so a refused command does not disturb
    // an earlier trace.
    if (const std::string e = csv.open(csv_path); !e.empty()) return fail(kSimOutputFailed, e);
    guard.watch(&csv);
    out.unknowns = s.net->n_unknowns();
    out.structural_index = s.net->structural_index();
    out.reduction = s.net->reduction();
    if (!opt.quiet) out.blocks = s.net->block_summary();
    for (const ClockDecl& c : s.nl.clocks) out.clocks.push_back(c.name);
    out.dropped = s.net->dropped();
    out.interval = output_interval(*s.net, s.nl);
    SimOptions so = sim_options(opt, s.nl, wall, progress);
    so.sink = &csv;
    so.stop_signal = RunGuard::stop_signal();
    // Uses the same precedence as WallLimit: the command line's value if positive, else the
    // netlist's.
    guard.backstop(opt.max_wall > 0 ? opt.max_wall : s.nl.max_wall_time);
    if (!contained(out, [&] { out.result = simulate(*s.net, s.nl, so); })) {
        (void)csv.finish(out.message);
        return fail(out.exit, out.message);
    }
    const SimResult& r = out.result;
    // Taken just before finish, so the difference passed to print_summary covers only the writing
    // done by finish.
    const double finish0 = csv.write_seconds();
    const std::string write_error = csv.finish(r.ok ? "" : r.error);
    // The trace is closed, so the guard lets go of it. The backstop is cleared as well, so that
    // the timing runs and the plot below are not held to the run's limit.
    guard.watch(nullptr);
    guard.backstop(0);
    if (opt.measure_method_share && r.ok)
        out.result.stats.method_share = measure_method_share(s.nl, opt, r.stats.wall_seconds);

    for (const auto& w : r.warnings) std::cerr << w << "\n";
    // A trace that could not be written is reported ahead of a failed run, and neither summary nor
    // plot follows, as both describe that file.
    if (!write_error.empty()) return fail(kSimOutputFailed, write_error);
    if (!opt.quiet) print_summary(opt, out, csv, csv.write_seconds() - finish0);
    if (!opt.plot.empty()) {
        const GnuplotOutcome drawn = plot_trace(s, opt, csv_path, csv, r.ok);
        if (!drawn.error.empty()) return fail(kSimOutputFailed, "plot: " + drawn.error);
        for (const auto& w : drawn.warnings) std::cerr << "zelhost simulate: plot: gnuplot: " << w << "\n";
        if (!opt.quiet) std::cout << "  plot: " << opt.plot << "\n";
    }
    if (!r.ok) return fail(exit_of(r), r.error);
    return kSimOk;
}

}  // namespace zelsim
