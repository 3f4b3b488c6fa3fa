/*
 * Runs the commands steady, linearize, modes and bode on a netlist. The shared wrapper `guarded`
 * checks --at, loads the netlist and turns exceptions into exit codes, so the command bodies
 * report failure by throwing. A body finds an operating point (a simulated state, an equilibrium,
 * a periodic orbit, or a sampled state when the network has clocks), linearises or maps the system
 * there, and prints or writes the result. The network is shared, changing state: a simulation
 * leaves its modes in it and the linearisation reads them, so the point has to be found first.
 */
#include "small_signal_run.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <complex>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <numbers>
#include <optional>
#include <sstream>

#include "linear.hpp"
#include "sampled_map.hpp"
#include "network_loader.hpp"
#include "bode_plot.hpp"
#include "linear_json.hpp"
#include "guard.hpp"
#include "simulate.hpp"
#include "steady.hpp"
#include "number_text.hpp"

namespace zelsim {

using zelhost::general_text;

namespace {

using zelhost::exit_code::kBadInput;
using zelhost::exit_code::kFailed;
using zelhost::exit_code::kOk;
using zelhost::exit_code::kOutputFailed;

// A command-line value that does not fit the netlist or the analysis (exit 6).
struct BadArgument : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// Kept apart from BadArgument so that `guarded` can return kOutputFailed: the command line may be
// in order while a file, the plot or the standard output cannot be written, or an output is
// refused.
struct OutputFailed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The whole text as a finite double: no "", "nan", "inf", "1e400", "1,2".
double parse_number(const std::string& text, const std::string& option) {
    // The copy is only for parsing; the error message quotes `text` as it was typed, with its
    // sign.
    std::string t = text;
    // std::from_chars takes a leading "-" but no "+", so "+5" would be refused without this. A
    // lone "+" becomes empty and is caught below.
    if (!t.empty() && t[0] == '+') t.erase(0, 1);
    double v = 0;
    const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    // Each test catches a different input: the error code "1e400" (out of range) and "abc", the
    // end pointer "1,2" (parsing stops at the comma) or "5s", and isfinite the "nan" and "inf"
    // that from_chars itself accepts. Leading blanks fail too, since from_chars skips none.
    if (t.empty() || r.ec != std::errc{} || r.ptr != t.data() + t.size() || !std::isfinite(v))
        throw BadArgument(option + " \"" + text + "\": expected a finite number");
    return v;
}

std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += (s.empty() ? "" : ", ") + x;
    return s;
}

// What the commands on a network without clocks work from. `orbit` is set only by the periodic
// branch of operating_point; run_linearize and run_modes test it to choose between a point and an
// orbit, so it must stay empty for a simulated state or an equilibrium.
struct OperatingPoint {
    double time = 0;
    std::vector<double> y;
    std::string description;  // how it was found, for the report
    std::optional<PeriodicSteadyState> orbit;
};

// Discards the rows: a run for its state at one time.
class NoRows : public TraceSink {
public:
    void begin(const std::vector<std::string>&) override {}
    void row(double, std::span<const double>) override {}
};

// Every unknown where the run `simulate` makes of the netlist (its settings
// as they are: stop time, tolerances, error control, subsystems, restarts)
// passes t: at a time event there before it, or with after_tick after it.
// The network then holds the modes the run had there (the analysis linearises under them).
std::vector<double> simulated_state(LoadedNetwork& L, double t, bool after_tick = false) {
    // `capture` and `rows` are handed to the run by address, so both have to outlive the simulate
    // call. The sink discards the trajectory; the state comes back through `capture`.
    StateCapture capture;
    capture.time = t;
    capture.after_events = after_tick;
    NoRows rows;
    SimOptions o;
    o.sink = &rows;
    o.capture = &capture;
    const SimResult r = simulate(*L.network, L.netlist, o);
    // Success is judged by the capture and not by r.ok: a run can end well without having passed
    // t, and one that failed after t has still delivered the state. The message gives the run's
    // own error, or "before reaching it" when the run was fine.
    if (!capture.taken)
        throw AnalysisError("the simulation to t = " + general_text(t, 9) + " stopped" +
                            (r.error.empty() ? "" : ": " + r.error) + (r.ok ? " before reaching it" : ""));
    // The move is spelled out because a member of a local is not moved implicitly on return;
    // without it the vector would be copied.
    return std::move(capture.y);
}

// The period and the advances of the periodic steady state, as the options give them.
PeriodicOptions periodic_options(const LoadedNetwork& L, const SmallSignalOptions& opt) {
    // Two ways to the period: --period, which has to be positive and within stop_time, or else the
    // one frequency that the sine inputs share. The advances are then resolved to indices of
    // unknowns, so the shooting code gets no names.
    PeriodicOptions p;
    if (!opt.period.empty()) {
        p.period = parse_number(opt.period, "--period");
        if (!(p.period > 0)) throw BadArgument("--period \"" + opt.period + "\": expected a positive time");
        if (p.period > L.netlist.stop_time)
            throw BadArgument("--period \"" + opt.period + "\": beyond the netlist's stop_time " +
                              general_text(L.netlist.stop_time, 9));
    } else {
        // 0 stands for "no sine seen yet", which works because inputs of frequency 0 are skipped.
        // Signs are dropped: inputs at 50 and -50 Hz give 1/50 = 0.02 s. Inputs at 50 and 100 Hz
        // are refused although they have a common period, since the frequencies are compared for
        // equality; --period covers that case.
        double f = 0;
        for (const auto& in : L.netlist.inputs) {
            if (in.f.kind != TimeFunction::Kind::Sine || in.f.frequency == 0) continue;
            if (f != 0 && std::fabs(in.f.frequency) != f)
                throw BadArgument("--period: needed, the sine inputs have more than one frequency");
            f = std::fabs(in.f.frequency);
        }
        if (f == 0) throw BadArgument("--period: needed, no sine [[input]] gives the period");
        p.period = 1 / f;
    }
    for (const auto& a : opt.advances) {
        // The first "." ends the instance and the first "=" ends the variable. In "M1.theta=6.28"
        // dot is 2 and eq is 8, giving "M1", the 8 - 2 - 1 = 5 characters "theta", and "6.28". The
        // test dot > eq refuses "x=1.5", whose only dot belongs to the number.
        const auto eq = a.find('='), dot = a.find('.');
        if (eq == std::string::npos || dot == std::string::npos || dot > eq)
            throw BadArgument("--advance \"" + a + "\": expected INSTANCE.VARIABLE=RADIANS");
        const VarRef ref{a.substr(0, dot), a.substr(dot + 1, eq - dot - 1), 0};
        int32_t u = -1;
        // An AssemblyError would reach the same exit code in `guarded`, but its message would not
        // name the option at fault, so it is rethrown as a BadArgument.
        try {
            u = L.network->unknown_of(ref);
        } catch (const AssemblyError&) {
            throw BadArgument("--advance '" + ref.text() + "': not an unknown of the network");
        }
        if (!L.network->differential()[static_cast<std::size_t>(u)])
            throw BadArgument("--advance '" + ref.text() + "': not a differential unknown (only those are periodic)");
        p.advances.emplace_back(u, parse_number(a.substr(eq + 1), "--advance " + ref.text()));
    }
    return p;
}

// Picks the point in order of precedence: --at gives the simulated state as it is, with no solve
// after it. Otherwise a start vector, from the netlist or from a run to stop_time with
// --from-simulation, feeds the periodic solver or the equilibrium solver.
OperatingPoint operating_point(LoadedNetwork& L, const SmallSignalOptions& opt, double at) {
    Network& net = *L.network;
    // The test is on the text of the option, not on `at`, which is 0 when the option is missing:
    // "--at 0" asks for the simulated state at 0, no --at for an equilibrium or an orbit.
    if (!opt.at.empty()) return {at, simulated_state(L, at), "the simulated state at t = " + general_text(at, 9), {}};
    // Parsed before any simulation, so that a wrong --period or --advance is reported at once and
    // not after a run to stop_time.
    const std::optional<PeriodicOptions> periodic =
        opt.periodic ? std::optional<PeriodicOptions>(periodic_options(L, opt)) : std::nullopt;
    std::vector<double> y0;
    std::vector<bool> fixed;
    net.start_values(y0, fixed);
    double t = 0;
    // The run replaces both the start values and the time: the solver below works at stop_time,
    // from the state the run reached there and with the modes it left in the network. Without it,
    // t stays 0.
    if (opt.from_simulation) {
        t = L.netlist.stop_time;
        y0 = simulated_state(L, t);
    }
    if (periodic) {
        PeriodicSteadyState pss = periodic_steady_state(net, L.netlist, t, y0, *periodic);
        const std::string how = "the periodic steady state of period " + general_text(pss.period, 9) + " from t = " +
                                general_text(t, 9) + " (" + std::to_string(pss.iterations) +
                                " shooting steps, largest periodicity defect " + general_text(pss.defect.value, 9) + " in " +
                                pss.defect.equation + ")";
        // Copied out first, because the return below moves the whole of `pss` into the orbit,
        // which keeps its own y.
        std::vector<double> y = pss.y;
        return {t, std::move(y), how, std::move(pss)};
    }
    const Equilibrium eq = equilibrium(net, t, y0);
    return {t, eq.y,
            "the equilibrium at t = " + general_text(t, 9) + " (" + std::to_string(eq.iterations) +
                " Newton steps, largest residual " + general_text(eq.residual.value, 9) + " in " + eq.residual.equation + ")",
            {}};
}

// A network with clocked rows is a sampled-data system: its operating points
// are states just after a tick, its modes the poles of its map over a period.
bool sampled(const Network& net) { return !net.tick_system().row_clock.empty(); }

// `state` and `map` belong together: the map is built about this state, and its `states`, `point`,
// `phi` and `gamma` describe the same set of states. Replacing one without the other would report
// a map of another point.
struct SampledPoint {
    SampledState state;
    SampledMap map;  // from the point
    std::string description;
};

// The simulated state just after the tick at t.
SampledState simulated_sampled_state(LoadedNetwork& L, double t) {
    // Asks for the state after the events at t, as a sampled state is defined just after the tick.
    // The run also leaves the network as it was there, so network_state is called straight after
    // it, with the first size() entries, the continuous unknowns.
    const std::vector<double> all = simulated_state(L, t, true);
    return network_state(*L.network, t, {all.begin(), all.begin() + static_cast<std::ptrdiff_t>(L.network->size())});
}

// --at: the simulated state just after the tick at or before it; else the
// fixed point of the sampled map from the netlist's start values (or, with
// --from-simulation, from the state just after the tick at or before stop_time).
SampledPoint sampled_operating_point(LoadedNetwork& L, const SmallSignalOptions& opt, double at) {
    Network& net = *L.network;
    const Netlist& nl = L.netlist;
    if (opt.periodic)
        throw BadArgument("--periodic: the network has clocks; it is analysed over their common period as a sampled "
                          "system (leave out --periodic)");
    const double period = common_period(nl);
    SampledState start;
    if (!opt.at.empty() || opt.from_simulation) {
        // `guarded` has already refused --at together with --from-simulation, so one of the two
        // holds here and the choice is unambiguous.
        const double t = opt.at.empty() ? nl.stop_time : at;
        // The time asked for is moved back to a tick: with ticks at 0, 1 and 2 ms, --at 0.0025
        // analyses the state just after 2 ms. A negative result means that no tick lies at or
        // before t.
        const double tick = last_tick_at(nl, t);
        if (tick < 0)
            throw BadArgument((opt.at.empty() ? "--from-simulation" : "--at \"" + opt.at + "\"") +
                              std::string(": no clock has ticked by t = ") + general_text(t, 9) +
                              "; the sampled state is taken just after a tick");
        start = simulated_sampled_state(L, tick);
        // With --at the map is taken about the simulated state even if that state is no fixed
        // point. With --from-simulation the state is only the first guess of the Newton iteration
        // below.
        if (!opt.at.empty()) {
            SampledMap map = sampled_map(net, nl, start);
            return {start, std::move(map), "the simulated state just after the tick at t = " + general_text(tick, 9)};
        }
    } else {
        std::vector<double> y0;
        std::vector<bool> fixed;
        net.start_values(y0, fixed);
        start = network_state(net, 0.0, std::move(y0));
    }
    SampledFixedPoint fp = sampled_fixed_point(net, nl, start);
    return {fp.state, std::move(fp.map),
            "the fixed point of the sampled map over T = " + general_text(period, 9) + " from t = " + general_text(fp.state.time, 9) +
                " (" + std::to_string(fp.iterations) + " Newton steps, largest defect " + general_text(fp.defect, 9) + " in " +
                fp.worst + ")"};
}

// Runs one command: loads the netlist, maps every failure to its exit code and message.
int guarded(const char* command, const SmallSignalOptions& opt, const std::function<void(LoadedNetwork&, double)>& body) {
    // `body` reports success by returning, an early return included, and failure by throwing; it
    // has no other way to set the exit code. Options that need no netlist are checked before the
    // load, those that depend on stop_time after it.
    const std::string prefix = std::string("zelhost ") + command + ": ";
    // A named object, so that it lives until this function returns and covers the load, the body
    // and the handlers; a temporary would be gone at the end of its statement.
    const StopAtOnce stop(command);
    try {
        const double at = opt.at.empty() ? 0.0 : parse_number(opt.at, "--at");
        if (at < 0) throw BadArgument("--at \"" + opt.at + "\": expected a time >= 0");
        if (!opt.at.empty() && (opt.from_simulation || opt.periodic))
            throw BadArgument(std::string("--at and ") + (opt.periodic ? "--periodic" : "--from-simulation") +
                              ": give one way to the operating point");
        auto L = load_network(opt.netlist, opt.manifest);
        // The netlist's stop_time bounds how far any command simulates.
        if (at > L->netlist.stop_time)
            throw BadArgument("--at \"" + opt.at + "\": beyond the netlist's stop_time " + general_text(L->netlist.stop_time, 9));
        // Warnings go to the error stream, which keeps the standard output free for results, such
        // as the JSON of linearize.
        for (const auto& w : L->network->warnings()) std::cerr << w << "\n";
        body(*L, at);
        return kOk;
    } catch (const BadArgument& e) {
        std::cerr << prefix << opt.netlist << ": " << e.what() << "\n";
        return kBadInput;
    } catch (const NetlistError& e) {
        std::cerr << prefix << e.what() << "\n";
        return kBadInput;
    } catch (const AssemblyError& e) {
        std::cerr << prefix << e.what() << "\n";
        return kBadInput;
    } catch (const zelhost::LoadError& e) {
        std::cerr << prefix << e.what() << "\n";
        // A load error has several causes, so its code is looked up from the cause instead of
        // being one constant as in the other handlers.
        return zelhost::load_exit_code(e.code);
    } catch (const AnalysisError& e) {
        std::cerr << prefix << opt.netlist << ": " << e.what() << "\n";
        return kFailed;
    } catch (const OutputFailed& e) {
        std::cerr << prefix << e.what() << "\n";
        return kOutputFailed;
    }
}

// Position of `name` in `names`, the first one if it occurs twice. The position is used as an
// index by run_bode, so the order of `names` matters. A miss lists the accepted names in the
// message.
std::size_t index_in(const std::vector<std::string>& names, const std::string& name, const std::string& option,
                     const char* what) {
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return i;
    throw BadArgument(option + " '" + name + "': not " + what + "; expected one of: " + joined(names));
}

// An output may not replace an input (the netlist, the manifest, a plug-in
// named by path), a folder or the other output; a plot needs a file it can replace.
void refuse_overwriting(const LoadedNetwork& L, const SmallSignalOptions& opt, const std::vector<std::string>& outputs) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // Compares the files, not the spelling, so "./a.csv" and "a.csv", or a link and its target,
    // count as the same. Both have to exist for that. The overloads taking `ec` report errors by
    // returning false instead of throwing a filesystem_error, which `guarded` does not catch; the
    // empty test covers options not given.
    auto same = [&](const std::string& a, const std::string& b) {
        return !a.empty() && !b.empty() && fs::exists(a, ec) && fs::exists(b, ec) && fs::equivalent(a, b, ec);
    };
    std::vector<std::pair<std::string, std::string>> inputs = {{"the netlist", opt.netlist},
                                                               {"the manifest", opt.manifest},
                                                               {"the manifest", L.loaded.manifest.file.string()}};
    for (const Instance& in : L.netlist.instances)
        if (in.plugin.find('/') != std::string::npos)
            inputs.push_back({"the plug-in of " + in.name, plugin_path(L.netlist, in.plugin)});
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const std::string& out = outputs[i];
        if (out.empty()) continue;
        if (fs::is_directory(out, ec)) throw OutputFailed("refused: " + out + " is a folder");
        for (const auto& [what, path] : inputs)
            if (same(out, path)) throw OutputFailed("refused: " + out + " is " + what + "; an output never overwrites an input");
        // Each output is compared with those before it. The plain text comparison is needed
        // because neither file may exist yet, and then `same` cannot tell that they are one.
        for (std::size_t j = 0; j < i; ++j)
            if (out == outputs[j] || same(out, outputs[j])) throw OutputFailed("refused: " + out + " is given twice");
    }
    if (!opt.plot.empty())
        if (const std::string e = picture_target_error(opt.plot); !e.empty()) throw OutputFailed("--plot " + e);
}

// Writes `text` to `path` in full, or says why not (the close included: a full disk shows only there).
// A signal while the file is being written removes it (StopAtOnce) rather
// than leave it half written.
void write_file(const std::string& path, const std::string& text) {
    // Registered before the open, because opening already truncates the file: a signal between the
    // two would otherwise leave it empty.
    StopAtOnce::writing(path);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing flushes what is still buffered and sets the stream's fail state if that does not
    // work, so the test of `out` has to come after it. A failed open or write keeps its fail state
    // up to that test too.
    out.close();
    // Cleared once the file is closed, so that a later signal, during the plot for example, does
    // not remove a finished file.
    StopAtOnce::writing("");
    if (!out) throw OutputFailed("cannot write " + path + ": " + std::strerror(errno));
}

std::string default_bode_csv(const std::string& netlist) {
    // Next to the netlist, not in the current directory: "nets/buck.toml" gives
    // "nets/buck_bode.csv".
    std::filesystem::path p(netlist);
    return (p.parent_path() / (p.stem().string() + "_bode.csv")).string();
}

// The log grid --from, --to, --points ask for.
std::vector<double> frequency_grid(const SmallSignalOptions& opt) {
    const double f1 = parse_number(opt.from, "--from"), f2 = parse_number(opt.to, "--to");
    const double points = parse_number(opt.points, "--points");
    if (!(f1 > 0) || !(f2 > 0)) throw BadArgument("--from " + opt.from + " --to " + opt.to + ": frequencies must be positive");
    if (!(f1 < f2)) throw BadArgument("--from " + opt.from + " --to " + opt.to + ": expected --from below --to");
    // The count is parsed as a double, so whole numbers are checked by hand: 200 and "2e2" pass,
    // 200.5 and 1 do not. The bounds also make the cast to size_t below exact.
    if (points != std::floor(points) || points < 2 || points > 100000)
        throw BadArgument("--points " + opt.points + ": expected a whole number from 2 to 100000");
    return log_grid(f1, f2, static_cast<std::size_t>(points));
}

// A response over frequency with its magnitude in dB and its phase in
// degrees, continuous over the grid.
struct BodeCurve {
    std::vector<double> hz;
    std::vector<std::complex<double>> h;
    std::vector<double> db, phase_deg;
    BodeCurve(std::vector<double> f, std::vector<std::complex<double>> response) : hz(std::move(f)), h(std::move(response)) {
        for (std::size_t i = 0; i < h.size(); ++i) {
            // A gain of 10 gives 20 dB and 0.1 gives -20 dB; a response of exactly 0 gives minus
            // infinity.
            db.push_back(20 * std::log10(std::abs(h[i])));
            double p = std::arg(h[i]) * 180 / std::numbers::pi;
            // std::arg jumps by 360 degrees where the response crosses the negative real axis.
            // Whole turns are taken off so that each step from the point before is at most 180
            // degrees: after 170, a raw -170 has (-170 - 170) / 360 = -0.94, rounded to -1, and
            // becomes 190. This needs a grid fine enough that the true phase turns by less than
            // 180 degrees between neighbours.
            if (i > 0) p -= 360 * std::round((p - phase_deg.back()) / 360);
            phase_deg.push_back(p + 0.0);  // no "-0"
        }
    }
    void write_csv(const std::string& path) const {
        // The table is built in memory first, so that the file is open only for one write and its
        // errors are handled in write_file.
        std::ostringstream out;
        using zelhost::exact_text;
        out << "frequency_hz,magnitude,magnitude_db,phase_deg,real,imag\n";
        for (std::size_t i = 0; i < h.size(); ++i)
            out << exact_text(hz[i]) << "," << exact_text(std::abs(h[i])) << "," << exact_text(db[i]) << ","
                << exact_text(phase_deg[i]) << "," << exact_text(h[i].real() + 0.0) << "," << exact_text(h[i].imag() + 0.0)
                << "\n";
        write_file(path, out.str());
    }
};

}  // namespace

int run_steady(const SmallSignalOptions& opt) {
    return guarded("steady", opt, [&](LoadedNetwork& L, double at) {
        if (sampled(*L.network)) {
            const SampledPoint sp = sampled_operating_point(L, opt, at);
            std::cout << opt.netlist << ": " << sp.description << "\n";
            // Lists the states of the sampled map, whose names and values are parallel vectors;
            // the branch without clocks below lists the entries of op.y by the names of the
            // unknowns.
            for (std::size_t i = 0; i < sp.map.states.size(); ++i)
                std::cout << "  " << sp.map.states[i] << " = " << general_text(sp.map.point[i], 12) << "\n";
            return;
        }
        const OperatingPoint op = operating_point(L, opt, at);
        std::cout << opt.netlist << ": " << op.description << "\n";
        for (std::size_t u = 0; u < op.y.size(); ++u)
            std::cout << "  " << L.network->unknown_names()[u] << " = " << general_text(op.y[u], 12) << "\n";
    });
}

int run_linearize(const SmallSignalOptions& opt) {
    return guarded("linearize", opt, [&](LoadedNetwork& L, double at) {
        // Checked before the operating point is computed, so that a refused --out does not cost a
        // simulation first. An empty --out is skipped there and means the standard output.
        refuse_overwriting(L, opt, {opt.out});
        std::optional<SampledPoint> sp;
        if (sampled(*L.network)) sp = sampled_operating_point(L, opt, at);
        // A sampled point is recast as an OperatingPoint without an orbit, so that one linearize
        // call serves both kinds of network and the orbit block below is passed over for a clocked
        // one.
        const OperatingPoint op = sp ? OperatingPoint{sp->state.time, sp->state.y, sp->description, {}}
                                     : operating_point(L, opt, at);
        // Has to come before linearize, which is given only the time and the unknowns; the rest of
        // the sampled state can reach it only through the network.
        if (sp) hold_state(*L.network, sp->state);  // the continuous part about the held values of the point
        LinearSystem sys = linearize(*L.network, L.netlist, op.time, op.y);
        if (sp) {
            sys.sample_period = sp->map.period;
            sys.sampled_states = sp->map.states;
            sys.sampled_point = sp->map.point;
            sys.phi = sp->map.phi;
            sys.gamma = sp->map.gamma;
        }
        if (op.orbit) {
            sys.period = op.orbit->period;
            // The orbit names its states by index; the names are looked up in the linearised
            // system so that they label the monodromy matrix in the orbit's order.
            for (int32_t u : op.orbit->states) sys.monodromy_states.push_back(sys.states[static_cast<std::size_t>(u)]);
            sys.monodromy = op.orbit->monodromy();
        }
        // The JSON is then the only thing on the standard output, without the summary line printed
        // after a file, so it can be piped into another program.
        if (opt.out.empty()) {
            write_json(sys, std::cout);
            // The stream buffers, so a full disk or a closed pipe may show only when it is
            // flushed; without the flush the command could report success.
            if (!std::cout.flush()) throw OutputFailed("cannot write the JSON to the standard output");
            return;
        }
        std::ostringstream json;
        write_json(sys, json);
        write_file(opt.out, json.str());
        std::cout << opt.netlist << ": linearised at " << op.description << ": " << opt.out << "\n";
    });
}

// The modes come from a dense eigenvalue problem: n^2 memory and n^3 time
// (3,600 unknowns: about a minute and half a gigabyte). Larger linearisations
// get the modes nearest a shift from a sparse eigensolver; larger periodic and
// sampled systems are refused.
constexpr std::size_t kMaxDenseModes = 2000;

void within_dense_limit(std::size_t n, const char* what) {
    // The limit itself is still accepted. For 5,000 unknowns the message gives 4 * 8 * 5000^2 /
    // 1e9 = 0.8 GB.
    if (n <= kMaxDenseModes) return;
    const double gb = 4.0 * 8.0 * static_cast<double>(n) * static_cast<double>(n) / 1e9;  // A, E and both eigenvector sets
    throw AnalysisError(std::string(what) + " has " + std::to_string(n) +
                        " unknowns; modes solves a dense eigenvalue problem (about " + general_text(gb, 3) +
                        " GB and a time growing as the cube of the size here) and takes at most " +
                        std::to_string(kMaxDenseModes) +
                        "; analyse a smaller part of the network, or write the matrices with linearize --out FILE");
}

struct SparseRequest {
    double shift = 0;
    std::size_t count = 10;
};

// --shift and --count, checked against the n unknowns of the system.
SparseRequest sparse_request(const SmallSignalOptions& opt, std::size_t n) {
    SparseRequest q;
    if (!opt.shift.empty()) q.shift = parse_number(opt.shift, "--shift");
    // The default is 10 modes, cut down to n - 2 for a small system: n = 12 gives 10, n = 8 gives
    // 6. For n of 2 or less the subtraction would wrap around, as size_t is unsigned, so the count
    // becomes 0 and is refused below.
    if (opt.count.empty()) q.count = std::min<std::size_t>(q.count, n > 2 ? n - 2 : 0);
    else {
        const double k = parse_number(opt.count, "--count");
        // Here n - 2 is formed as a double, so for n = 1 the bound is -1 and not a huge unsigned
        // number, and any --count is refused. An explicit count that is too large is an error, not
        // cut down like the default.
        if (k != std::floor(k) || k < 1 || k > static_cast<double>(n) - 2)
            throw BadArgument("--count " + opt.count + ": expected a whole number from 1 to " +
                              (n > 2 ? std::to_string(n - 2) : std::string("n - 2")) + " (the system has " +
                              std::to_string(n) + " unknowns)");
        q.count = static_cast<std::size_t>(k);
    }
    if (q.count < 1) throw BadArgument("--sparse: the system has " + std::to_string(n) + " unknowns, too few for it");
    return q;
}

int run_modes(const SmallSignalOptions& opt) {
    // --shift or --count alone is enough to ask for the sparse solver, as the dense one has no use
    // for them.
    const bool sparse = opt.sparse || !opt.shift.empty() || !opt.count.empty();
    return guarded("modes", opt, [&](LoadedNetwork& L, double at) {
        if (sparse && (opt.periodic || sampled(*L.network)))
            throw BadArgument(std::string("--sparse, --shift, --count: only for the modes of a linearisation at a point; ") +
                              (opt.periodic ? "a periodic orbit's" : "a sampled network's") +
                              " modes come from a dense matrix");
        if (sampled(*L.network)) {
            const SampledPoint sp = sampled_operating_point(L, opt, at);
            // The map itself has been computed by now; the limit guards the eigenvalue problem,
            // and it counts the states of the map, not the unknowns of the network.
            within_dense_limit(sp.map.states.size(), "the sampled map");
            const std::vector<SampledMode> m = sampled_modes(sp.map.phi, sp.map.states, sp.map.period);
            std::cout << opt.netlist << ": " << m.size() << " poles of the sampled map over T = " << general_text(sp.map.period, 9)
                      << " at " << sp.description << "\n";
            write_sampled_modes(m, std::cout);
            return;
        }
        const OperatingPoint op = operating_point(L, opt, at);
        if (op.orbit) {
            std::vector<std::string> names;
            for (int32_t u : op.orbit->states) names.push_back(L.network->unknown_names()[static_cast<std::size_t>(u)]);
            // Counts the states of the orbit, which index into the unknowns of the network, so a
            // network with more unknowns than the limit can still pass.
            within_dense_limit(names.size(), "the monodromy matrix");
            const std::vector<Mode> m = floquet_modes(op.orbit->sensitivity, names, op.orbit->period);
            std::cout << opt.netlist << ": " << m.size() << " Floquet modes of " << op.description << "\n";
            write_modes(m, std::cout);
            return;
        }
        const LinearSystem sys = linearize(*L.network, L.netlist, op.time, op.y);
        // Above the limit the sparse solver is used without being asked for: 2,000 unknowns give
        // all finite modes, 2,001 the 10 nearest 0 unless --shift or --count say otherwise. The
        // summary line says "nearest" so that a partial list is not taken for the whole.
        if (sparse || sys.size() > kMaxDenseModes) {
            const SparseRequest q = sparse_request(opt, sys.size());
            const std::vector<Mode> m = modes_near(sys, q.shift, q.count);
            std::cout << opt.netlist << ": " << m.size() << " finite modes nearest " << general_text(q.shift, 9) << " of "
                      << sys.size() << " unknowns at " << op.description << "\n";
            write_modes(m, std::cout);
            return;
        }
        const std::vector<Mode> m = modes(sys);
        std::cout << opt.netlist << ": " << m.size() << " finite modes at " << op.description << "\n";
        write_modes(m, std::cout);
    });
}

int run_bode(const SmallSignalOptions& opt) {
    return guarded("bode", opt, [&](LoadedNetwork& L, double at) {
        if (opt.periodic)
            throw BadArgument("--periodic: a linearisation about a periodic orbit is time-periodic and has no "
                              "transfer function; use the equilibrium or --at");
        Network& net = *L.network;
        const bool clocked = sampled(net);
        const std::vector<double> hz = frequency_grid(opt);
        std::vector<std::string> inputs, outputs;
        std::vector<int32_t> output_unknowns;
        for (const auto& in : L.netlist.inputs) inputs.push_back(in.var.text());
        // `outputs` and `output_unknowns` are filled in step: entry k of one names the unknown
        // whose index is entry k of the other.
        for (const auto& r : L.netlist.record) {
            outputs.push_back(r.text());
            output_unknowns.push_back(net.unknown_of(r));
        }
        if (outputs.empty())  // every unknown: the continuous ones, and the discrete ones of a sampled network
            for (std::size_t k = 0; k < (clocked ? net.n_unknowns() : net.size()); ++k) {
                outputs.push_back(net.unknown_names()[k]);
                output_unknowns.push_back(static_cast<int32_t>(k));
            }
        const std::size_t u = index_in(inputs, opt.input, "--input", "an [[input]] of the netlist");
        // The branch without clocks passes y on as it is, as the number of an output of the
        // linearised system, while the sampled one goes through output_unknowns[y] to a state. A
        // change to the order of `outputs` above affects the first directly.
        const std::size_t y = index_in(outputs, opt.output, "--output", "a recorded variable (simulation.record)");
        const std::string csv = opt.out.empty() ? default_bode_csv(opt.netlist) : opt.out;
        std::vector<std::complex<double>> h;
        std::string description;
        if (clocked) {
            // Up to half the sampling rate: beyond it the response of a sampled system repeats.
            const double period = common_period(L.netlist), nyquist = 0.5 / period;
            // The grid rises, so its last point is the highest. With a common period of 0.0001 s
            // the limit is 0.5 / 0.0001 = 5000 Hz; the small factor lets --to 5000 pass when
            // rounding puts the last point just above it.
            if (hz.back() > nyquist * (1 + 1e-12))
                throw BadArgument("--to " + opt.to + ": beyond half the sampling rate of the clocks' common period " +
                                  general_text(period, 9) + " (" + general_text(nyquist, 9) + " Hz), where a sampled response repeats");
            refuse_overwriting(L, opt, {csv, opt.plot});
            const SampledPoint sp = sampled_operating_point(L, opt, at);
            // Turns the index of an unknown into that of a state of the map; a negative entry
            // marks an unknown that is no state. This is known only once the map exists, so the
            // check comes after the operating point.
            const int32_t x = sp.map.state_of[static_cast<std::size_t>(output_unknowns[y])];
            if (x < 0)
                throw BadArgument("--output '" + opt.output + "': not a state of the sampled system (an algebraic "
                                  "continuous unknown); the outputs are its differential and discrete unknowns");
            h = sampled_frequency_response(sp.map.phi, sp.map.gamma, u, static_cast<std::size_t>(x), sp.map.period, hz);
            description = sp.description;
        } else {
            refuse_overwriting(L, opt, {csv, opt.plot});
            const OperatingPoint op = operating_point(L, opt, at);
            h = frequency_response(linearize(net, L.netlist, op.time, op.y), u, y, hz);
            description = op.description;
        }
        // The response is moved into the curve but the grid is copied, since `hz` is still needed
        // for the summary line and the plot.
        const BodeCurve curve(hz, std::move(h));
        // The CSV is written before the plot is tried, so a gnuplot failure ends with the output
        // exit code but leaves the numbers on disk.
        curve.write_csv(csv);
        std::cout << opt.netlist << ": " << opt.output << " / " << opt.input << " at " << description << ": " << csv
                  << " (" << hz.size() << " frequencies)\n";
        if (!opt.plot.empty()) {
            const GnuplotOutcome drawn = plot_bode(hz, curve.db, curve.phase_deg, opt.plot, opt.output + " / " + opt.input);
            if (!drawn.error.empty()) throw OutputFailed("plot: " + drawn.error);
            for (const auto& w : drawn.warnings) std::cerr << "zelhost bode: plot: gnuplot: " << w << "\n";
            std::cout << "  plot: " << opt.plot << "\n";
        }
    });
}

}  // namespace zelsim
