/*
 * Turns a netlist file into a network ready to simulate: it reads the netlist, obtains one Model
 * per instance and builds the Network from both. load() checks parameters against the manifest and
 * creates the plug-in instances, and model_of() then gathers each instance's methods, names and
 * tables into a Model. LoadedNetwork holds the manifest, plug-ins and instances along with the
 * network. Bad parameters or a missing parameter block end the load with an exception.
 */
#include "network_loader.hpp"

#include <algorithm>
#include <filesystem>

namespace zelsim {

namespace {

// Parameters setup looked up and the netlist did not supply (they read 0.0),
// leaving out those the manifest marks as read by no method.
std::vector<std::string> unsupplied_parameters(const zelhost::Instance& inst) {
    const zelhost::ManifestEntry* entry = inst.plugin().manifest();
    std::vector<std::string> names;
    // Setup may look a name up repeatedly, but it is listed once, in order of first lookup.
    // Without a manifest entry no name can be left out as unread.
    for (const auto& l : inst.setup_lookups()) {
        if (l.found || l.null_name) continue;
        const zelhost::ManifestParameter* p = entry ? entry->parameter(l.name) : nullptr;
        if (p && !p->read) continue;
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
    // Variables the manifest does not describe keep an empty name and kind, so both lists have n
    // elements either way.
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
        // Manifest equations are matched to the plug-in's by position, so the two must be in the
        // same order.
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
    // Without a manifest entry this list stays empty, and waking_zero_parameters() then has no
    // elements to try.
    if (entry)
        for (const auto& p : entry->parameters) m.parameters.push_back({p.name, p.slot, p.count});
    m.unsupplied = unsupplied_parameters(inst);
    m.params = inst.block();
    return m;
}

// Loads every instance's plug-in and runs its setup with the netlist's parameters.
void load(const Netlist& nl, const std::string& manifest, const std::map<std::string, Model>& given, LoadedNetwork& L,
          std::vector<Model>& models) {
    L.manifest = manifest.empty() ? zelhost::Manifest::load_default() : zelhost::Manifest::load(manifest);
    for (const Instance& in : nl.instances) {
        // A given model is matched by the plug-in name as the netlist writes it, and copied as it
        // is: the instance's parameters are neither checked nor applied. It adds nothing to
        // L.instances, so positions there can differ from those in models, which has one entry per
        // netlist instance.
        if (const auto g = given.find(in.plugin); g != given.end()) {
            models.push_back(g->second);
            continue;
        }
        // Instances that write the same plug-in name share one loaded plug-in.
        auto& plugin = L.plugins[in.plugin];
        if (!plugin) {
            // For the netlist nets/a.toml, lib/x.so becomes nets/lib/x.so, while a name without a
            // slash is passed on unchanged.
            std::string plugin_name = in.plugin;
            // A relative path in a netlist is relative to the netlist.
            if (plugin_name.find('/') != std::string::npos && !std::filesystem::path(plugin_name).is_absolute())
                plugin_name = (std::filesystem::path(nl.file).parent_path() / plugin_name).string();
            plugin = zelhost::Plugin::load(plugin_name, &L.manifest);
        }
        const zelhost::ManifestEntry* entry = plugin->manifest();
        zelhost::ParamSet params;
        for (const auto& [name, values] : in.parameters) {
            const zelhost::ManifestParameter* p = entry ? entry->parameter(name) : nullptr;
            // Names and value counts can be checked only against a manifest entry; without one the
            // parameters go to setup as written.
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
        // Only an instance that has a setup must have a block. The check comes before model_of(),
        // which reads the block into the model.
        if (L.instances.back()->has_setup() && L.instances.back()->block() == nullptr)
            throw zelhost::LoadError(zelhost::LoadCode::NoGroup, in.name + ": setup returned no parameter block");
        models.push_back(model_of(*plugin, *L.instances.back()));
    }
}

}  // namespace

std::unique_ptr<LoadedNetwork> load_network(const std::string& netlist_path, const std::string& manifest,
                                            const std::map<std::string, Model>& given) {
    // The object is allocated first and filled in place, because plug-ins are loaded with the
    // address of its manifest; returning the pointer does not move it.
    auto L = std::make_unique<LoadedNetwork>();
    L->netlist = read_netlist(netlist_path);
    std::vector<Model> models;
    load(L->netlist, manifest, given, *L, models);
    L->network = std::make_unique<Network>(L->netlist, std::move(models));
    return L;
}

}  // namespace zelsim
