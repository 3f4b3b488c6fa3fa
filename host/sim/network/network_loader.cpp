/*
 * Turns a netlist into a ready Network. load_network reads the netlist, has load_instances fill a
 * LoadedInstances, then moves the models found there into the Network. load_instances works in two
 * passes: the first loads plug-ins and runs setups, the second builds the models, which need the
 * parameter block and the lookups setup left behind. The manifest comes before both, since plug-in
 * loading and the parameter checks consult it.
 */
#include "network_loader.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "call_site.hpp"
#include "suggest.hpp"

namespace fs = std::filesystem;

namespace zelsim {

namespace {

// Parameters setup looked up and the netlist did not supply (they read 0.0),
// leaving out those the manifest marks as read by no method.
std::vector<std::string> unsupplied_parameters(const zelhost::Instance& inst) {
    // Without a manifest entry nothing can be filtered, so every named lookup that failed is
    // reported, once per name.
    const zelhost::ManifestEntry* entry = inst.plugin().manifest();
    std::vector<std::string> names;
    for (const auto& l : inst.setup_lookups()) {
        if (l.found || l.null_name) continue;
        const zelhost::ManifestParameter* p = entry ? entry->parameter(l.name) : nullptr;
        if (p && !p->read) continue;
        if (std::find(names.begin(), names.end(), l.name) == names.end()) names.push_back(l.name);
    }
    return names;
}
namespace fs = std::filesystem;

// Builds the simulator's view of one loaded and set-up instance.
Model model_of(const zelhost::Plugin& plugin, const zelhost::Instance& inst) {
    // Without a manifest entry the names, kinds and units stay empty and the nominals stay 1; the
    // equations, modes and assertions come from the plug-in's group either way.
    Model m;
    const zelhost::GroupModel& g = plugin.group();
    const zelhost::ManifestEntry* entry = plugin.manifest();
    m.deliverable = plugin.name();
    m.component = entry ? entry->component : "";
    m.n = plugin.n_variables();
    m.names.assign(static_cast<std::size_t>(m.n), "");
    m.kinds.assign(static_cast<std::size_t>(m.n), "");
    m.units.assign(static_cast<std::size_t>(m.n), "");
    m.nominals.assign(static_cast<std::size_t>(m.n), 1.0);
    if (entry)
        for (const auto& v : entry->variables)
            if (v.index >= 0 && v.index < m.n) {
                const auto j = static_cast<std::size_t>(v.index);
                m.names[j] = v.name;
                m.kinds[j] = v.kind;
                m.units[j] = v.unit;
                // A zero, negative or non-finite nominal leaves the default of 1 in place, so
                // every nominal in the model is finite and positive.
                if (std::isfinite(v.nominal) && v.nominal > 0) m.nominals[j] = v.nominal;
            }
    for (std::size_t i = 0; i < g.equations.size(); ++i) {
        const zelhost::EquationDecl& e = g.equations[i];
        ModelEquation me;
        me.linear = e.is_linear();
        me.differential = e.is_differential();
        // The pattern list sits in a different method slot for linear and nonlinear equations, so
        // the linear flag has to be set first.
        me.pattern = zelhost::read_list(plugin, e.method(me.linear ? 11 : 7));
        // Manifest equations are matched to the group's by position; one beyond the manifest's
        // list keeps an empty derivative list.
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
    m.params = inst.block();
    return m;
}

}  // namespace

std::string plugin_path(const Netlist& nl, const std::string& plugin) {
    // Only relative paths with a slash are resolved: "lib/a.so" in "/w/net.txt" gives
    // "/w/lib/a.so", while a bare "a" passes through unchanged as a name for the manifest.
    if (plugin.find('/') == std::string::npos || fs::path(plugin).is_absolute()) return plugin;
    return (fs::path(nl.file).parent_path() / plugin).string();
}

// --manifest, else the default manifest; with neither (no file at the default place and no
// $ZELHOST_MANIFEST) none: plug-ins named by path still load, with the manifest.json beside them.
zelhost::Manifest load_manifest(const std::string& given) {
    if (!given.empty()) return zelhost::Manifest::load_list(given);
    const fs::path path = zelhost::Manifest::default_path();
    // The error_code overload keeps exists() from throwing; a place that cannot be examined counts
    // as having no file. When the variable is set, this test is skipped and load_default runs
    // regardless.
    std::error_code ec;
    if (std::getenv("ZELHOST_MANIFEST") == nullptr && !fs::exists(path, ec)) return {};
    return zelhost::Manifest::load_default();
}

void load_instances(const Netlist& nl, const std::string& manifest_path, LoadedInstances& L,
                    const std::map<std::string, Model>& given) {
    L.manifest = load_manifest(manifest_path);
    // An empty file name marks the absence of a manifest, passed on as null.
    const zelhost::Manifest* manifest = L.manifest.file.empty() ? nullptr : &L.manifest;
    std::vector<const zelhost::Instance*> loaded(nl.instances.size(), nullptr);  // null: a given model
    for (std::size_t i = 0; i < nl.instances.size(); ++i) {
        const Instance& in = nl.instances[i];
        if (given.count(in.plugin) != 0) continue;
        // Keyed by the netlist's text, so instances with the same text share one plug-in, and
        // registration runs under the index of the first of them.
        auto& plugin = L.plugins[in.plugin];
        if (!plugin) {
            enter_call(static_cast<int32_t>(i), Method::Registration);
            plugin = zelhost::Plugin::load(plugin_path(nl, in.plugin), manifest);
            leave_call();
        }
        const zelhost::ManifestEntry* entry = plugin->manifest();
        zelhost::ParamSet params;
        for (const auto& [name, values] : in.parameters) {
            const zelhost::ManifestParameter* p = entry ? entry->parameter(name) : nullptr;
            // Names and value counts are checked only against a manifest entry; without one the
            // parameters go to setup as written.
            if (entry && !p) {
                std::vector<std::string> known;
                for (const auto& q : entry->parameters) known.push_back(q.name);
                throw NetlistError(nl.file + ":" + std::to_string(in.line) + ": '" + in.name + ".parameters." + name +
                                   "': " + plugin->name() + " has no such parameter; expected one of: " +
                                   zelhost::joined(known) + zelhost::did_you_mean(name, known));
            }
            if (p && static_cast<int32_t>(values.size()) != p->count)
                throw NetlistError(nl.file + ":" + std::to_string(in.line) + ": '" + in.name + ".parameters." + name +
                                   "': expected " + std::to_string(p->count) + " value(s), got " +
                                   std::to_string(values.size()));
            params.set(name, values);
        }
        enter_call(static_cast<int32_t>(i), Method::Setup);
        L.instances.push_back(std::make_unique<zelhost::Instance>(*plugin, params));
        leave_call();
        // A null block is an error only for a plug-in that has a setup.
        if (L.instances.back()->has_setup() && L.instances.back()->block() == nullptr)
            throw zelhost::LoadError(zelhost::LoadCode::NoGroup, in.name + ": setup returned no parameter block");
        // The raw pointer survives growth of L.instances, because the vector moves its unique_ptrs
        // and not the instances they own.
        loaded[i] = L.instances.back().get();
    }
    // The models after every instance: the network keeps one per plug-in and
    // frees the rest, which then leaves one region for the solver's factors
    // to take whole rather than holes among the instances' data (scattered
    // factors made the solving of 10,000 drives a third slower).
    L.models.reserve(nl.instances.size());
    // Models follow netlist order, while L.instances skips given ones: for A, G (given), B the
    // instances are A, B and the models A, G, B. A null entry arises only for a key of given, so
    // at() finds it.
    for (std::size_t i = 0; i < nl.instances.size(); ++i)
        L.models.push_back(loaded[i] ? model_of(loaded[i]->plugin(), *loaded[i]) : given.at(nl.instances[i].plugin));
    for (auto& inst : L.instances) inst->forget_setup_lookups();  // read into the models' unsupplied lists
}

std::unique_ptr<LoadedNetwork> load_network(const std::string& netlist_path, const std::string& manifest,
                                            const std::map<std::string, Model>& given) {
    auto L = std::make_unique<LoadedNetwork>();
    L->netlist = read_netlist(netlist_path);
    load_instances(L->netlist, manifest, L->loaded, given);
    // The models are moved out, so loaded.models is empty afterwards; the plug-ins and instances
    // stay in L beside the network.
    L->network = std::make_unique<Network>(L->netlist, std::move(L->loaded.models));
    return L;
}

}  // namespace zelsim
