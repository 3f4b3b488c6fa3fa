/*
 * Turns a netlist into a simulated trace and the command's outputs. load fills a Loaded with the
 * manifest, the plug-ins, their instances and one Model per instance, and a Network then takes the
 * models over. simulate_netlist builds that chain, runs it and maps the errors it expects to exit
 * codes in an Outcome. run_simulation calls it and writes the CSV, the summary and the plot from
 * the result. The Loaded has to outlive its Network, because the models use parameter blocks
 * obtained from the instances.
 */
#include "run.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <unistd.h>

#include "netlist.hpp"
#include "network.hpp"
#include "plot.hpp"
#include "simulate.hpp"
#include "zelhost/loader.hpp"

namespace zelsim {

namespace {

// Parameters setup looked up and the netlist did not supply (they read 0.0),
// leaving out those the manifest marks as read by no method.
std::vector<std::string> unsupplied_parameters(const zelhost::Instance& inst) {
    // Without a manifest entry there is nothing to filter by, so every named lookup that failed is
    // reported.
    const zelhost::ManifestEntry* entry = inst.plugin().manifest();
    std::vector<std::string> names;
    for (const auto& l : inst.setup_lookups()) {
        if (l.found || l.null_name) continue;
        const zelhost::ManifestParameter* p = entry ? entry->parameter(l.name) : nullptr;
        if (p && !p->read) continue;
        // Setup may look up one name several times; it is listed once, at the place of its first
        // lookup.
        if (std::find(names.begin(), names.end(), l.name) == names.end()) names.push_back(l.name);
    }
    return names;
}

// Builds the simulator's view of one loaded and set-up instance.
Model model_of(const zelhost::Plugin& plugin, const zelhost::Instance& inst) {
    Model m;
    const zelhost::GroupModel& g = plugin.group();
    const zelhost::ManifestEntry* entry = plugin.manifest();
    m.deliverable = plugin.name();
    m.component = entry ? entry->component : "";
    m.n = plugin.n_variables();
    // Sized by the plug-in's own variable count, so a variable the manifest leaves out keeps an
    // empty name and kind. Manifest entries with an index outside 0 to n - 1 are passed over
    // below.
    m.names.assign(static_cast<std::size_t>(m.n), "");
    m.kinds.assign(static_cast<std::size_t>(m.n), "");
    if (entry)
        for (const auto& v : entry->variables)
            if (v.index >= 0 && v.index < m.n) {
                m.names[static_cast<std::size_t>(v.index)] = v.name;
                m.kinds[static_cast<std::size_t>(v.index)] = v.kind;
            }
    for (std::size_t i = 0; i < g.equations.size(); ++i) {
        const zelhost::EquationDecl& e = g.equations[i];
        ModelEquation me;
        me.linear = e.is_linear();
        me.differential = e.is_differential();
        me.pattern = zelhost::read_list(plugin, e.method(me.linear ? 11 : 7));
        // Equations are matched to manifest entries by position, so both lists must be in the same
        // order. Where the manifest's list is shorter, the remaining equations get no derivatives
        // from it.
        if (me.differential && entry && i < entry->equations.size()) me.derivatives = entry->equations[i].derivatives;
        me.residual = e.method(3);
        me.jacobian = e.method(8);
        me.derivative_values = e.method(0);
        me.coefficients = e.coefficients;
        me.range = e.range();
        m.equations.push_back(std::move(me));
    }
    m.modes = {g.group_size(1), g.group_fn(1)};
    m.zc = {g.group_size(0), g.group_fn(0)};
    m.asserts = {g.group_size(9), g.group_fn(9)};
    m.assert_ranges = g.tables.assert_ranges;
    m.assert_infos = g.tables.assert_infos;
    m.zc_ranges = g.tables.zc_ranges;
    m.zc_infos = g.tables.zc_infos;
    if (entry)
        for (const auto& p : entry->parameters) m.parameters.push_back({p.name, p.slot, p.count});
    m.unsupplied = unsupplied_parameters(inst);
    // This is a pointer obtained from the instance, so the instance must stay alive for as long as
    // the model, or a network built from it, is in use.
    m.params = inst.block();
    return m;
}

// Members are destroyed in reverse order: models, instances, plug-ins, then the manifest, so each
// goes before what it was built from. Keep that order when adding members. The unique_ptr elements
// hold plug-ins and instances at fixed addresses while the containers grow.
struct Loaded {
    zelhost::Manifest manifest;
    // Keyed by the name as the netlist spells it: instances with the same spelling share one
    // plug-in, while two spellings of one path make two entries.
    std::map<std::string, std::unique_ptr<zelhost::Plugin>> plugins;
    std::vector<std::unique_ptr<zelhost::Instance>> instances;
    std::vector<Model> models;
};

// --manifest, else the default manifest; with neither (no file at the default place and no
// $ZELHOST_MANIFEST) none: plug-ins named by path still load, with the manifest.json beside them.
zelhost::Manifest load_manifest(const RunOptions& opt) {
    if (!opt.manifest.empty()) return zelhost::Manifest::load(opt.manifest);
    const std::filesystem::path path = zelhost::Manifest::default_path();
    std::error_code ec;
    // With the variable set, the existence test is skipped and Manifest::load deals with whatever
    // path it names.
    if (std::getenv("ZELHOST_MANIFEST") == nullptr && !std::filesystem::exists(path, ec)) return {};
    return zelhost::Manifest::load(path);
}

// Loads every instance's plug-in and runs its setup with the netlist's parameters.
void load(const Netlist& nl, const RunOptions& opt, Loaded& L) {
    L.manifest = load_manifest(opt);
    // An empty file name marks the manifest load_manifest returns when there is none. The pointer
    // refers into L, so L must stay where it is while the plug-ins are in use.
    const zelhost::Manifest* manifest = L.manifest.file.empty() ? nullptr : &L.manifest;
    for (const Instance& in : nl.instances) {
        // operator[] creates an empty slot on first sight of a name, and the reference lets the
        // block below fill it once.
        auto& plugin = L.plugins[in.plugin];
        if (!plugin) {
            // Only a name with a slash counts as a path: "lib/x.so" in "a/net.json" becomes
            // "a/lib/x.so", while a plain "x" goes to the loader unchanged.
            std::string plugin_name = in.plugin;
            // A relative path in a netlist is relative to the netlist.
            if (plugin_name.find('/') != std::string::npos && !std::filesystem::path(plugin_name).is_absolute())
                plugin_name = (std::filesystem::path(nl.file).parent_path() / plugin_name).string();
            plugin = zelhost::Plugin::load(plugin_name, manifest);
        }
        const zelhost::ManifestEntry* entry = plugin->manifest();
        zelhost::ParamSet params;
        for (const auto& [name, values] : in.parameters) {
            // Names and value counts can be checked only against a manifest entry. Without one, p
            // stays null and the values are handed on as written.
            const zelhost::ManifestParameter* p = entry ? entry->parameter(name) : nullptr;
            if (entry && !p) {
                std::string known;
                for (const auto& q : entry->parameters) known += (known.empty() ? "" : ", ") + q.name;
                throw NetlistError(nl.file + ":" + std::to_string(in.line) + ": '" + in.name + ".parameters." + name +
                                   "': " + plugin->name() + " has no such parameter; expected one of: " + known);
            }
            if (p && static_cast<int32_t>(values.size()) != p->count)
                throw NetlistError(nl.file + ":" + std::to_string(in.line) + ": '" + in.name + ".parameters." + name +
                                   "': expected " + std::to_string(p->count) + " value(s), got " +
                                   std::to_string(values.size()));
            params.set(name, values);
        }
        L.instances.push_back(std::make_unique<zelhost::Instance>(*plugin, params));
        // A missing block is an error only for a plug-in that has a setup; one without a setup may
        // go on with a null block.
        if (L.instances.back()->has_setup() && L.instances.back()->block() == nullptr)
            throw zelhost::LoadError(zelhost::LoadCode::NoGroup, in.name + ": setup returned no parameter block");
        // Pushed once per pass, so models[i] and instances[i] both belong to nl.instances[i].
        L.models.push_back(model_of(*plugin, *L.instances.back()));
    }
}

// Only the last extension is replaced: "runs/a.b.json" gives "runs/a.b.csv".
std::string default_csv(const std::string& netlist) {
    std::filesystem::path p(netlist);
    return (p.parent_path() / (p.stem().string() + ".csv")).string();
}

}  // namespace

// A run that stops with an error is not an exception here: its result stays in the Outcome, so the
// caller can still write the trace up to that point. Only a netlist, assembly or load error
// returns early.
Outcome simulate_netlist(const RunOptions& opt) {
    Outcome out;
    Netlist nl;
    Loaded L;
    std::unique_ptr<Network> net;
    try {
        nl = read_netlist(opt.netlist);
        if (opt.dense) nl.dense = true;
        load(nl, opt, L);
        // The models are moved out, but L keeps the instances and plug-ins behind them. L is
        // declared before net, so net is destroyed first.
        net = std::make_unique<Network>(nl, std::move(L.models));
        out.unknowns = net->size();
        SimOptions so;
        so.progress = opt.progress;
        out.result = simulate(*net, nl, so);
        out.result.warnings.insert(out.result.warnings.begin(), net->warnings().begin(), net->warnings().end());
        if (opt.measure_method_share && out.result.ok) {
            // Every plug-in call made twice costs exactly the plug-in time once
            // more. Plain and doubled runs alternate and the fastest of each
            // counts, so a busy machine disturbs the difference less.
            double plain = out.result.stats.wall_seconds, doubled = 1e300;
            for (int round = 0; round < 3; ++round) {
                for (bool twice : {true, false}) {
                    // Each timing run loads its own set, since a Network consumes the models it is
                    // given. Loading happens before simulate is called, and only the wall time
                    // simulate reports is compared.
                    Loaded again;
                    load(nl, opt, again);
                    Network copy(nl, std::move(again.models));
                    copy.duplicate_calls = twice;
                    const double wall = simulate(copy, nl, {}).stats.wall_seconds;
                    (twice ? doubled : plain) = std::min(twice ? doubled : plain, wall);
                }
            }
            // With a plain run of 2.0 s and a doubled run of 2.5 s the share is 0.25. The clamp
            // turns a doubled run that happened to be faster into 0.
            out.result.stats.method_share = std::clamp((doubled - plain) / plain, 0.0, 1.0);
        }
    } catch (const NetlistError& e) {
        out.exit = kSimBadNetlist;
        out.message = e.what();
        return out;
    } catch (const AssemblyError& e) {
        out.exit = kSimBadNetlist;
        out.message = e.what();
        return out;
    } catch (const zelhost::LoadError& e) {
        out.exit = kSimLoadFailed;
        out.load_exit = zelhost::load_exit_code(e.code);
        out.message = e.what();
        return out;
    }
    if (!out.result.ok) {
        out.exit = kSimRunFailed;
        out.message = out.result.error;
    }
    return out;
}

int run_simulation(const RunOptions& opt) {
    RunOptions o = opt;
    // Descriptor 2 is standard error, so progress is on by default only when that is a terminal.
    o.progress = opt.progress || (!opt.quiet && isatty(2));
    Outcome out = simulate_netlist(o);
    // Only these two outcomes have no trace to write. A failed run continues below and is reported
    // last, after its partial CSV and plot.
    if (out.exit == kSimBadNetlist || out.exit == kSimLoadFailed) {
        std::cerr << "zelhost simulate: " << out.message << "\n";
        return out.exit == kSimLoadFailed ? out.load_exit : out.exit;
    }
    const SimResult& r = out.result;
    for (const auto& w : r.warnings) std::cerr << w << "\n";
    const std::string title = std::filesystem::path(opt.netlist).parent_path().filename().string() + "/" +
                              std::filesystem::path(opt.netlist).stem().string();
    const std::string csv = opt.csv.empty() ? default_csv(opt.netlist) : opt.csv;
    {
        std::ofstream out(csv);
        write_csv(r.trace, out);
        // The stream is tested after writing, which also catches a file that could not be opened,
        // as the failed state persists.
        if (!out) {
            std::cerr << "zelhost simulate: cannot write " << csv << "\n";
            return kSimOutputFailed;
        }
    }
    if (!opt.quiet) {
        std::cout << opt.netlist << ": " << (r.ok ? "completed" : "stopped");
        if (r.trace.time.empty()) std::cout << " before t = 0\n";
        else std::cout << " at t = " << r.trace.time.back() << "\n";
        std::cout
                  << "  unknowns " << out.unknowns << ", steps " << r.stats.steps << ", residual evaluations "
                  << r.stats.residual_evals << ", Jacobian evaluations " << r.stats.jacobian_evals << ", events "
                  << r.stats.events << ", plug-in method calls "
                  << r.stats.method_calls << ", wall time " << r.stats.wall_seconds << " s\n";
        if (r.stats.method_share >= 0)
            std::cout << "  share of wall time in plug-in methods: " << r.stats.method_share * 100 << " %\n";
        std::cout << "  trace: " << csv << " (" << r.trace.time.size() << " rows)\n";
    }
    if (!opt.plot.empty()) {
        // The first non-empty list wins: the command line's signals, then the netlist's, then
        // every recorded name.
        std::vector<std::string> signals = opt.plot_signals;
        if (signals.empty()) signals = r.trace.plot;
        if (signals.empty()) signals = r.trace.names;
        const std::string err = plot(r.trace, signals, opt.plot, title);
        if (!err.empty()) {
            std::cerr << "zelhost simulate: plot: " << err << "\n";
            return kSimOutputFailed;
        }
        if (!opt.quiet) std::cout << "  plot: " << opt.plot << "\n";
    }
    if (!r.ok) {
        std::cerr << "zelhost simulate: " << r.error << "\n";
        return kSimRunFailed;
    }
    return kSimOk;
}

}  // namespace zelsim
