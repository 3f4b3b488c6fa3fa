/*
 * Resolves the names a netlist uses into indices, and words the error when a name leads nowhere. A
 * variable is first looked up in its model, giving a local index, which the instance's global
 * table then turns into an unknown of the network; signals skip the model and go through their own
 * table. The model lookup reports failure by -1 and a reason, and its callers add the file, line
 * and reference before throwing AssemblyError.
 */
#include "network_tables.hpp"

#include <charconv>

#include "suggest.hpp"

namespace zelsim {

std::string netlist_location(const Netlist& nl, int64_t line) { return nl.file + ":" + std::to_string(line); }

namespace {

// The variables x[2] .. x[n-1] of a model, as a range for messages.
std::string index_range(const Model& m) { return "x[2]..x[" + std::to_string(m.n - 1) + "]"; }

}  // namespace

// A manifest name wins over the x[N] form, and why is written only on failure.
int32_t variable_index_of(const Model& m, const std::string& variable, std::string& why) {
    if (const int32_t j = m.index_of(variable); j >= 0) return j;
    if (variable.rfind("x[", 0) == 0) {
        int64_t j = -1;
        const char* b = variable.data() + 2;
        // The end leaves out the last character, so for x[12] the digits parsed are 12 and the
        // bracket is checked separately.
        const char* e = variable.data() + variable.size() - 1;
        const auto [end, ec] = std::from_chars(b, e, j);
        // Parsing must stop exactly at e: x[3a] stops at the a and is refused, as is a number too
        // large for int64_t.
        if (ec == std::errc{} && end == e && j >= 2 && j < m.n && variable.back() == ']') return static_cast<int32_t>(j);
        why = m.deliverable + " has the variables " + index_range(m) + " (x[0] and x[1] are never read)";
        return -1;
    }
    std::vector<std::string> names;
    for (const auto& s : m.names)
        if (!s.empty()) names.push_back(s);
    const std::string known = zelhost::joined(names);
    if (known.empty())
        why = m.deliverable + " has no variable names (no manifest lists it); name its variables " + index_range(m);
    else
        why = m.deliverable + " has no variable '" + variable + "'; expected one of: " + known + " (or " +
              index_range(m) + ")" + zelhost::did_you_mean(variable, names);
    return -1;
}

int32_t variable_index(const Netlist& nl, const Model& m, const VarRef& r) {
    std::string why;
    const int32_t j = variable_index_of(m, r.variable, why);
    if (j < 0) throw AssemblyError(netlist_location(nl, r.line) + ": '" + r.text() + "': " + why);
    return j;
}

int32_t NetworkTables::unknown_of(const VarRef& r) const {
    if (r.is_signal()) {
        if (const auto k = signal_of_.find(r.variable); k != signal_of_.end()) {
            if (signal_unknown_[k->second] >= 0) return signal_unknown_[k->second];
            throw AssemblyError(netlist_location(netlist_, r.line) + ": '" + r.text() +
                                "': a signal no equation uses (not an unknown of the network)");
        }
        throw AssemblyError(netlist_location(netlist_, r.line) + ": '" + r.text() + "': no such signal in [variables]");
    }
    // By its own instance, so that a member of a connection (known by the
    // name of its first member) and x[N] resolve alike.
    if (const auto i = instance_of_.find(r.instance); i != instance_of_.end()) {
        // A bad variable name throws inside variable_index; an unknown instance, or a variable
        // whose global entry is -1, falls through to the last throw.
        const Inst& in = inst_[i->second];
        const int32_t u = in.global[static_cast<std::size_t>(variable_index(netlist_, *in.model, r))];
        if (u >= 0) return u;
    }
    throw AssemblyError(netlist_location(netlist_, r.line) + ": '" + r.text() + "': not an unknown of the network (no equation uses it)");
}

}  // namespace zelsim
