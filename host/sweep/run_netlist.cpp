/*
 * Produces the netlist text of a run from one parsed copy of the base netlist. The constructor
 * does the work common to the runs: it parses the base, makes plug-in paths independent of the
 * netlist's folder and sets what is recorded. text then copies that table, puts in the values of
 * the axes and prints it, so calls do not affect one another.
 */
#include "run_netlist.hpp"

#include <filesystem>
#include <sstream>
#include <toml++/toml.h>

namespace fs = std::filesystem;

namespace zelsweep {

// Defined here so that the header need not include toml++.
struct RunNetlists::Base {
    toml::table root;
};

namespace {

// Returns the table under key, creating it if needed; a value of another type there is replaced by
// an empty table.
toml::table& subtable(toml::table& t, const std::string& key) {
    if (!t.get_as<toml::table>(key)) t.insert_or_assign(key, toml::table{});
    return *t.get_as<toml::table>(key);
}

// Writes one axis value to the place its target names. A negative element sets the whole
// parameter; otherwise it is a zero-based index into an array, and without such an array nothing
// changes.
void apply(toml::table& root, const Axis& a, double v) {
    const Target& t = a.target;
    switch (t.kind) {
        case Target::Kind::Simulation: subtable(root, "simulation").insert_or_assign(t.key, v); break;
        case Target::Kind::Initial: subtable(root, "initial").insert_or_assign(t.key, v); break;
        case Target::Kind::Parameter: {
            toml::table& params = subtable(subtable(subtable(root, "components"), t.instance), "parameters");
            if (t.element < 0) params.insert_or_assign(t.key, v);
            else if (auto* arr = params.get_as<toml::array>(t.key)) arr->replace(arr->begin() + t.element, v);
            break;
        }
        case Target::Kind::Input: {
            auto* inputs = root.get_as<toml::array>("input");
            // Does not stop at the first match: entries with the same var all get the value.
            for (auto& e : *inputs) {
                auto* in = e.as_table();
                if (!in || in->get("var")->value<std::string>() != t.input_var) continue;
                if (t.input_function == "constant") in->insert_or_assign("constant", v);
                else subtable(*in, t.input_function).insert_or_assign(t.input_field, v);
            }
            break;
        }
    }
}

}  // namespace

RunNetlists::RunNetlists(const Sweep& sweep) : sweep_(sweep), base_(std::make_unique<Base>()) {
    base_->root = toml::parse(sweep.base_text, sweep.base);
    toml::table& root = base_->root;
    // The run's netlist lives elsewhere: relative plug-in paths become absolute.
    const fs::path dir = fs::path(sweep.base).parent_path();
    // Only a plug-in given with a slash is a path; a bare name stays as it is. With the base at
    // /p/net/b.toml, ../lib/x.so becomes /p/lib/x.so.
    if (auto* comps = root.get_as<toml::table>("components"))
        for (auto& [name, c] : *comps)
            if (auto* t = c.as_table())
                if (auto plugin = t->get("plugin") ? t->get("plugin")->value<std::string>() : std::nullopt;
                    plugin && plugin->find('/') != std::string::npos && fs::path(*plugin).is_relative())
                    t->insert_or_assign("plugin", (dir / *plugin).lexically_normal().string());
    // Record what the metrics read; with traces, also what the base records
    // (its plot among it). Without traces no run draws, and the plot, which may
    // name what the metrics do not read, goes.
    toml::table& sim = subtable(root, "simulation");
    const auto* base_record = sim.get_as<toml::array>("record");
    if (sweep.metrics.empty() || (sweep.traces && !base_record)) return;
    if (!sweep.traces) sim.erase("plot");
    toml::array record;
    if (sweep.traces) record = *base_record;
    for (const auto& m : sweep.metrics) {
        bool present = false;
        // Adds a variable only once: metrics reading a, a and b record a and b.
        for (const auto& r : record) present = present || r.value<std::string>() == m.var;
        if (!present) record.push_back(m.var);
    }
    sim.insert_or_assign("record", std::move(record));
}

// Defined where Base is complete, as unique_ptr needs for the deletion.
RunNetlists::~RunNetlists() = default;

std::string RunNetlists::text(const std::vector<double>& values) const {
    toml::table root = base_->root;
    // values follows the order of the axes and must have an entry for each; of two axes with the
    // same target, the later wins.
    for (std::size_t i = 0; i < sweep_.axes.size(); ++i) apply(root, sweep_.axes[i], values[i]);
    std::ostringstream out;
    out << root << "\n";
    return out.str();
}

}  // namespace zelsweep
