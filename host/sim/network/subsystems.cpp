/*
 * Splits a netlist into parts that can be solved separately, by merging instances that share a
 * connection or node and then copying each item to the part of the instance it names. Classes
 * holds the merging; once it is finished, parts are numbered and filled in netlist order. An empty
 * result stands for "keep the netlist whole", whether it is coupled, has rows that may couple
 * anything, or names an unknown instance.
 */
#include "subsystems.hpp"

#include <numeric>
#include <string>
#include <unordered_map>

namespace zelsim {

namespace {

// Disjoint sets in which the root is the smallest member, since unite() hangs the larger root
// under the smaller. find() shortens the chains as it walks them.
class Classes {
public:
    explicit Classes(std::size_t n) : parent_(n) { std::iota(parent_.begin(), parent_.end(), std::size_t{0}); }
    std::size_t find(std::size_t a) {
        while (parent_[a] != a) a = parent_[a] = parent_[parent_[a]];
        return a;
    }
    void unite(std::size_t a, std::size_t b) {
        a = find(a);
        b = find(b);
        if (a != b) parent_[std::max(a, b)] = std::min(a, b);
    }

private:
    std::vector<std::size_t> parent_;
};

// The whole netlist's settings, none of its items (the variables [simulation]
// names are items too: each part keeps those of its own instances, below).
Netlist settings_of(const Netlist& nl) {
    Netlist s;
    s.file = nl.file;
    static_cast<SimulationSettings&>(s) = nl;
    return s;
}

}  // namespace

std::vector<NetlistPart> independent_parts(const Netlist& nl, const std::vector<bool>& crossings) {
    const std::size_t n = nl.instances.size();
    if (n < 2 || !nl.clocks.empty() || !nl.signals.empty() || !nl.equations.empty() || !nl.previous.empty()) return {};
    std::unordered_map<std::string, std::size_t> index;
    for (std::size_t i = 0; i < n; ++i) index.emplace(nl.instances[i].name, i);
    bool known = true;  // every name an instance (the assembly has checked it; an unknown one keeps the netlist whole)
    // An unknown name yields instance 0 only to keep the index in range; known stays false from
    // then on, and the result is discarded.
    const auto instance_of = [&](const VarRef& r) {
        const auto it = index.find(r.instance);
        known = known && it != index.end();
        return it == index.end() ? std::size_t{0} : it->second;
    };
    Classes classes(n);
    for (const Connection& c : nl.connections)
        for (const VarRef& v : c.vars) classes.unite(instance_of(c.vars.front()), instance_of(v));
    for (const NodeBalance& b : nl.nodes)
        for (const auto& term : b.terms) classes.unite(instance_of(b.terms.front().second), instance_of(term.second));
    if (!known) return {};
    // The classes without zero-crossings share one part.
    std::vector<char> restarts(n, 0);
    for (std::size_t i = 0; i < n; ++i)
        if (i < crossings.size() && crossings[i]) restarts[classes.find(i)] = 1;
    // Merging quiet classes leaves restarts valid, as the surviving root is a quiet one. With
    // instances 0 to 3, 0 and 2 connected and a crossing in 1, the quiet classes {0, 2} and {3}
    // join, giving the parts {0, 2, 3} and {1}.
    std::size_t quiet = n;
    for (std::size_t i = 0; i < n; ++i) {
        if (restarts[classes.find(i)]) continue;
        if (quiet == n) quiet = i;
        classes.unite(quiet, i);
    }

    std::vector<std::size_t> part_of_class(n, n);
    std::vector<NetlistPart> parts;
    std::vector<std::size_t> part_of(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t& p = part_of_class[classes.find(i)];
        if (p == n) {
            p = parts.size();
            parts.push_back({settings_of(nl), {}, {}, {}});
        }
        part_of[i] = p;
        parts[p].netlist.instances.push_back(nl.instances[i]);
        parts[p].instances.push_back(i);
    }
    if (parts.size() < 2) return {};
    const auto part = [&](const VarRef& r) -> NetlistPart& { return parts[part_of[instance_of(r)]]; };
    // The first variable decides for the whole connection, because its variables were united into
    // one class above; the same holds for a node's terms.
    for (const Connection& c : nl.connections)
        if (!c.vars.empty()) part(c.vars.front()).netlist.connections.push_back(c);
    for (const NodeBalance& b : nl.nodes)
        if (!b.terms.empty()) part(b.terms.front().second).netlist.nodes.push_back(b);
    for (const Reference& r : nl.references) part(r.var).netlist.references.push_back(r);
    for (std::size_t k = 0; k < nl.inputs.size(); ++k) {
        NetlistPart& p = part(nl.inputs[k].var);
        p.netlist.inputs.push_back(nl.inputs[k]);
        p.inputs.push_back(k);
    }
    for (const StartValue& s : nl.start_values) part(s.var).netlist.start_values.push_back(s);
    for (std::size_t k = 0; k < nl.record.size(); ++k) {
        NetlistPart& p = part(nl.record[k]);
        p.netlist.record.push_back(nl.record[k]);
        p.records.push_back(k);
    }
    for (const VarRef& v : nl.error_control_vars) part(v).netlist.error_control_vars.push_back(v);
    for (const auto& nominal : nl.nominals) part(nominal.first).netlist.nominals.push_back(nominal);
    // References, inputs, start values and the other single variables were first looked up while
    // filling the parts, so the names need this second check.
    if (!known) return {};
    return parts;
}

}  // namespace zelsim
