#include "network.hpp"

#include "discrete.hpp"
#include "equations.hpp"
#include "zelhost/suggest.hpp"

#include <algorithm>
#include <charconv>
#include <functional>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <numeric>
#include <set>
#include <sstream>

namespace zelsim {

namespace {

struct UnionFind {
    std::vector<int32_t> parent;
    int32_t add() {
        parent.push_back(static_cast<int32_t>(parent.size()));
        return parent.back();
    }
    int32_t find(int32_t a) {
        while (parent[a] != a) a = parent[a] = parent[parent[a]];
        return a;
    }
    void unite(int32_t a, int32_t b) {
        a = find(a);
        b = find(b);
        if (a != b) parent[std::max(a, b)] = std::min(a, b);
    }
};

std::string located(const Netlist& nl, int64_t line) { return nl.file + ":" + std::to_string(line); }

std::string joined(const std::vector<std::string>& items, const char* separator) {
    std::string s;
    for (const auto& i : items) s += (s.empty() ? "" : separator) + i;
    return s;
}

// One unknown of a node balance: its summed sign and how the netlist wrote it.
// A variable named twice (by name or through [[connect]]) adds up; opposite
// signs cancel it out of the balance.
struct NodeTerm {
    int32_t unknown;
    double coefficient;
    std::vector<std::string> written;
};
template <class UnknownOf>
std::vector<NodeTerm> node_terms(const NodeBalance& nb, UnknownOf unknown) {
    std::vector<NodeTerm> terms;
    for (const auto& [sign, var] : nb.terms) {
        const int32_t u = unknown(var);
        auto t = std::find_if(terms.begin(), terms.end(), [&](const NodeTerm& x) { return x.unknown == u; });
        if (t == terms.end()) t = terms.insert(terms.end(), NodeTerm{u, 0.0, {}});
        t->coefficient += sign;
        t->written.push_back((sign < 0 ? "-" : "") + var.text());
    }
    std::sort(terms.begin(), terms.end(), [](const NodeTerm& a, const NodeTerm& b) { return a.unknown < b.unknown; });
    return terms;
}

// The variables x[2] .. x[n-1] of a model, as a range for messages.
std::string index_range(const Model& m) { return "x[2]..x[" + std::to_string(m.n - 1) + "]"; }

// The local index `variable` names in a model: a short name of the manifest,
// or x[N] (decimal digits, checked by the reader) with 2 <= N < n; -1 and why not.
int32_t local_index_of(const Model& m, const std::string& variable, std::string& why) {
    if (const int32_t j = m.index_of(variable); j >= 0) return j;
    if (variable.rfind("x[", 0) == 0) {
        int64_t j = -1;
        const char* b = variable.data() + 2;
        const char* e = variable.data() + variable.size() - 1;
        const auto [end, ec] = std::from_chars(b, e, j);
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

int32_t local_index(const Netlist& nl, const Model& m, const VarRef& r) {
    std::string why;
    const int32_t j = local_index_of(m, r.variable, why);
    if (j < 0) throw AssemblyError(located(nl, r.line) + ": '" + r.text() + "': " + why);
    return j;
}

// What the network relies on of every model: names for its n variables,
// lists and derivative variables within them, and for each differential
// equation the variables whose derivatives it carries.
void check_models(const Netlist& nl, const std::vector<Model>& models) {
    if (models.size() != nl.instances.size())
        throw AssemblyError(nl.file + ": " + std::to_string(models.size()) + " models for " +
                            std::to_string(nl.instances.size()) + " instances");
    for (std::size_t i = 0; i < models.size(); ++i) {
        const Model& m = models[i];
        const std::string where = located(nl, nl.instances[i].line) + ": '" + nl.instances[i].name + "': ";
        if (m.n < 0 || m.names.size() != static_cast<std::size_t>(m.n))
            throw AssemblyError(where + m.deliverable + " has " + std::to_string(m.names.size()) + " names for N = " +
                                std::to_string(m.n));
        auto within = [&](const std::vector<int32_t>& v) {
            return std::all_of(v.begin(), v.end(), [&](int32_t j) { return j >= 0 && j < m.n; });
        };
        for (std::size_t k = 0; k < m.equations.size(); ++k) {
            const ModelEquation& e = m.equations[k];
            const std::string eq = where + "equation " + std::to_string(k) + " of " + m.deliverable;
            if (!within(e.pattern) || !within(e.derivatives))
                throw AssemblyError(eq + " names a variable outside x[0]..x[" + std::to_string(m.n - 1) + "]");
            if (e.differential && e.derivatives.empty())
                throw AssemblyError(eq + " is differential, but which variables' derivatives it carries only a "
                                         "manifest entry tells, and none lists the plug-in");
        }
    }
}

}  // namespace

// One assembly's working state: the variable nodes ((instance, local index)
// pairs and netlist signals) joined into classes by [[connect]], what the
// rows read, and how the classes become unknowns.
struct Network::Assembly {
    Network& net;
    const Netlist& nl;
    UnionFind uf;
    std::vector<std::vector<int32_t>> node_of;  // by instance and local index
    std::vector<int32_t> signal_node;           // by netlist signal
    std::vector<EquationRow> expr_rows;
    std::vector<char> used, deriv;                 // by class: read by a row, differentiated
    std::vector<std::vector<int32_t>> expr_reads;  // per expression row: the classes it reads as values
    std::vector<int32_t> unknown_of_class;         // final numbering

    Assembly(Network& network, const Netlist& netlist) : net(network), nl(netlist) {
        for (std::size_t i = 0; i < net.inst_.size(); ++i) {
            node_of.emplace_back();
            for (int32_t j = 0; j < net.inst_[i].model->n; ++j) node_of[i].push_back(uf.add());
        }
        for (std::size_t k = 0; k < nl.signals.size(); ++k) signal_node.push_back(uf.add());
        for (const auto& c : nl.connections)
            for (std::size_t k = 1; k < c.vars.size(); ++k) uf.unite(node(c.vars[0]), node(c.vars[k]));
    }

    // By hash: a network of K instances resolves its names in O(K).
    std::size_t instance_index(const std::string& name) const {
        const auto it = net.instance_of_.find(name);
        return it == net.instance_of_.end() ? nl.instances.size() : it->second;
    }
    std::size_t signal_index(const std::string& name) const {
        const auto it = net.signal_of_.find(name);
        return it == net.signal_of_.end() ? nl.signals.size() : it->second;
    }
    int32_t node(const VarRef& r) const {
        if (r.is_signal()) {
            const std::size_t k = signal_index(r.variable);
            if (k == nl.signals.size())
                throw AssemblyError(located(nl, r.line) + ": '" + r.text() + "': no such signal in [variables]");
            return signal_node[k];
        }
        const std::size_t i = instance_index(r.instance);
        if (i == nl.instances.size())
            throw AssemblyError(located(nl, r.line) + ": '" + r.text() + "': no such component instance");
        return node_of[i][static_cast<std::size_t>(local_index(nl, *net.inst_[i].model, r))];
    }
    std::size_t class_of(int32_t n) { return static_cast<std::size_t>(uf.find(n)); }
    int32_t unknown(const VarRef& r) { return unknown_of_class[class_of(node(r))]; }

    // A name in an expression: its variable node, or -1 and why it is none.
    int32_t name_node(std::string_view text, std::string& why) const {
        const std::string name(text);
        const auto dot = name.find('.');
        std::vector<std::string> known;
        if (dot == std::string::npos) {
            if (const std::size_t k = signal_index(name); k < nl.signals.size()) return signal_node[k];
            for (const auto& sig : nl.signals) known.push_back(sig.name);
            for (const auto& in : nl.instances) known.push_back(in.name);
            why = "unknown variable '" + name + "': neither a signal of [variables] nor instance.variable" +
                  expr::did_you_mean(name, known);
            return -1;
        }
        const std::size_t i = instance_index(name.substr(0, dot));
        if (i == nl.instances.size()) {
            for (const auto& in : nl.instances) known.push_back(in.name);
            why = "unknown variable '" + name + "': no component instance '" + name.substr(0, dot) + "'" +
                  expr::did_you_mean(name.substr(0, dot), known);
            return -1;
        }
        const int32_t j = local_index_of(*net.inst_[i].model, name.substr(dot + 1), why);
        if (j < 0) {
            why = "unknown variable '" + name + "': " + why;
            return -1;
        }
        return node_of[i][static_cast<std::size_t>(j)];
    }
    // The expression rows compiled with `index` giving each name's slot index from its variable node.
    std::vector<expr::Program> compile(const std::function<int32_t(int32_t, expr::SlotKind, std::size_t)>& index) {
        return compile_rows(nl, expr_rows, [&](std::string_view name, expr::SlotKind kind, std::size_t row) {
            std::string why;
            const int32_t n = name_node(name, why);
            return n < 0 ? expr::Resolved{-1, why} : expr::Resolved{index(n, kind, row), ""};
        });
    }

    void reject_clocked_derivatives() const;
    void mark_used();
    void drop_duplicate_equations();
    bool agree(std::size_t instance, const ModelEquation& a, const ModelEquation& b);
    void number_unknowns();
    std::vector<int32_t> provisional_partitions(const std::vector<int32_t>& provisional, const std::vector<char>& rate);
    double start_of(int32_t unknown);
};

// A clocked block states its own steps: no derivatives.
void Network::Assembly::reject_clocked_derivatives() const {
    for (std::size_t i = 0; i < net.inst_.size(); ++i) {
        const Inst& in = net.inst_[i];
        if (in.clock < 0) continue;
        for (std::size_t k = 0; k < in.model->equations.size(); ++k)
            if (in.model->equations[k].differential)
                throw AssemblyError(located(nl, nl.instances[i].line) + ": '" + nl.instances[i].name + "': on clock '" +
                                    nl.clocks[static_cast<std::size_t>(in.clock)].name + "', but equation " +
                                    std::to_string(k) + " of " + in.model->deliverable +
                                    " is differential; a clocked block states its own steps (feed a state back "
                                    "through [[previous]]) and a differential one runs continuously");
    }
}

// Which classes some row reads, and which carry a derivative.
void Network::Assembly::mark_used() {
    used.assign(uf.parent.size(), 0);
    deriv.assign(uf.parent.size(), 0);
    for (std::size_t i = 0; i < net.inst_.size(); ++i)
        for (const auto& e : net.inst_[i].model->equations) {
            for (int32_t j : e.pattern) used[class_of(node_of[i][static_cast<std::size_t>(j)])] = 1;
            for (int32_t j : e.derivatives) {
                const std::size_t c = class_of(node_of[i][static_cast<std::size_t>(j)]);
                used[c] = deriv[c] = 1;
            }
        }
    for (const auto& nb : nl.nodes)
        for (const auto& t : nb.terms) used[class_of(node(t.second))] = 1;
    for (const auto& r : nl.references) used[class_of(node(r.var))] = 1;
    for (const auto& r : nl.inputs) used[class_of(node(r.var))] = 1;
    expr_reads.assign(expr_rows.size(), {});
    compile([&](int32_t n, expr::SlotKind kind, std::size_t row) {
        const std::size_t c = class_of(n);
        used[c] = 1;
        if (kind == expr::SlotKind::Derivative) deriv[c] = 1;
        if (kind != expr::SlotKind::Previous) expr_reads[row].push_back(static_cast<int32_t>(c));
        return static_cast<int32_t>(c);
    });
}

// Equations of one instance that become one equation once its variables are
// identified: the same source range, the same form and the same unknowns in
// the same pattern positions. Each later one is dropped once its residual (or
// coefficient row) agrees with the first at a few points; one that does not
// agree stays, and the structure check reports it.
void Network::Assembly::drop_duplicate_equations() {
    const auto same_range = [](const SourceRange* a, const SourceRange* b) {
        return a && b && std::string(a->file ? a->file : "") == std::string(b->file ? b->file : "") &&
               a->begin_line == b->begin_line && a->begin_col == b->begin_col && a->end_line == b->end_line &&
               a->end_col == b->end_col;
    };
    for (std::size_t i = 0; i < net.inst_.size(); ++i) {
        Inst& in = net.inst_[i];
        const auto& eqs = in.model->equations;
        in.dropped.assign(eqs.size(), 0);
        const auto classes = [&](const ModelEquation& e) {
            std::vector<std::size_t> c;
            for (int32_t j : e.pattern) c.push_back(class_of(node_of[i][static_cast<std::size_t>(j)]));
            return c;
        };
        for (std::size_t k = 1; k < eqs.size(); ++k)
            for (std::size_t f = 0; f < k; ++f) {
                const ModelEquation& a = eqs[f];
                const ModelEquation& b = eqs[k];
                if (in.dropped[f] || a.linear != b.linear || a.differential || b.differential ||
                    !same_range(a.range, b.range) || a.pattern == b.pattern || classes(a) != classes(b))
                    continue;
                if (!agree(i, a, b)) continue;
                in.dropped[k] = 1;
                const auto name = [&](int32_t j) {
                    const std::string& nm = in.model->names[static_cast<std::size_t>(j)];
                    return nm.empty() ? "x[" + std::to_string(j) + "]" : nm;
                };
                std::string same;
                for (std::size_t m = 0; m < a.pattern.size(); ++m)
                    if (a.pattern[m] != b.pattern[m])
                        same += (same.empty() ? "" : ", ") + name(a.pattern[m]) + " = " + name(b.pattern[m]);
                net.dropped_.push_back(nl.instances[i].name + " (" + in.model->deliverable + "): equation " +
                                       std::to_string(k) + " dropped, the same as equation " + std::to_string(f) +
                                       " with " + same);
                break;
            }
    }
}

// Whether two equations of instance i give the same value once its identified
// variables share their values: the coefficient rows, or the residuals at
// three points where every variable takes a value of its class.
bool Network::Assembly::agree(std::size_t i, const ModelEquation& a, const ModelEquation& b) {
    Inst& in = net.inst_[i];
    if (a.linear) {
        std::vector<double> ca(static_cast<std::size_t>(in.model->n), 0.0), cb(ca);
        enter_call(in.index, Method::Coefficients);
        a.coefficients(in.params, ca.data());
        b.coefficients(in.params, cb.data());
        leave_call();
        for (std::size_t m = 0; m < a.pattern.size(); ++m)
            if (ca[static_cast<std::size_t>(a.pattern[m])] != cb[static_cast<std::size_t>(b.pattern[m])]) return false;
        return true;
    }
    bool same = true;
    for (int trial = 0; trial < 3 && same; ++trial) {
        for (int32_t j = 0; j < in.model->n; ++j)
            in.x[static_cast<std::size_t>(j)] =
                0.5 * std::sin(0.7 * static_cast<double>(class_of(node_of[i][static_cast<std::size_t>(j)])) + 1.3 * trial + 0.4);
        if (in.model->modes.fn) {
            enter_call(in.index, Method::Modes);
            in.model->modes.fn(&in.in, in.modes.data());
            leave_call();
        }
        double ra = 0, rb = 0;
        enter_call(in.index, Method::Residual);
        a.residual(&in.in, &ra);
        b.residual(&in.in, &rb);
        leave_call();
        same = std::isfinite(ra) && std::abs(ra - rb) <= 1e-12 * (1 + std::abs(ra));
    }
    std::fill(in.x.begin(), in.x.end(), 0.0);
    std::fill(in.modes.begin(), in.modes.end(), 0);
    return same;
}

// The partition of each provisionally numbered unknown, from every row's reads (discrete.hpp).
std::vector<int32_t> Network::Assembly::provisional_partitions(const std::vector<int32_t>& provisional,
                                                               const std::vector<char>& rate) {
    std::vector<std::vector<int32_t>> rows;
    std::vector<int32_t> row_clock;
    auto add = [&](std::vector<int32_t> classes, int32_t clock) {
        for (int32_t& c : classes) c = provisional[static_cast<std::size_t>(c)];
        rows.push_back(std::move(classes));
        row_clock.push_back(clock);
    };
    for (std::size_t i = 0; i < net.inst_.size(); ++i)
        for (std::size_t k = 0; k < net.inst_[i].model->equations.size(); ++k) {
            if (net.inst_[i].dropped[k]) continue;
            const auto& e = net.inst_[i].model->equations[k];
            std::vector<int32_t> reads;
            for (int32_t j : e.pattern) reads.push_back(static_cast<int32_t>(class_of(node_of[i][static_cast<std::size_t>(j)])));
            for (int32_t j : e.derivatives)
                reads.push_back(static_cast<int32_t>(class_of(node_of[i][static_cast<std::size_t>(j)])));
            add(std::move(reads), net.inst_[i].clock);
        }
    for (const auto& nb : nl.nodes) {
        std::vector<int32_t> reads;
        for (const auto& t : nb.terms) reads.push_back(static_cast<int32_t>(class_of(node(t.second))));
        add(std::move(reads), -1);
    }
    for (const auto& r : nl.references) add({static_cast<int32_t>(class_of(node(r.var)))}, -1);
    for (const auto& r : nl.inputs) add({static_cast<int32_t>(class_of(node(r.var)))}, -1);
    for (std::size_t r = 0; r < expr_rows.size(); ++r) add(expr_reads[r], expr_rows[r].clock);
    return assign_partitions(rows, row_clock, rate);
}

// Unknowns: the used classes in the order of their first variable, each in
// its partition; the continuous ones first, then the discrete ones.
void Network::Assembly::number_unknowns() {
    std::vector<int32_t> provisional(uf.parent.size(), -1);
    std::vector<std::string> names;
    std::vector<char> rate;
    auto number_class = [&](int32_t n, const std::string& name) {
        const std::size_t c = class_of(n);
        if (!used[c] || provisional[c] >= 0) return;
        provisional[c] = static_cast<int32_t>(names.size());
        names.push_back(name);
        rate.push_back(deriv[c]);
    };
    for (std::size_t i = 0; i < net.inst_.size(); ++i)
        for (int32_t j = 0; j < net.inst_[i].model->n; ++j) {
            const std::string& nm = net.inst_[i].model->names[static_cast<std::size_t>(j)];
            number_class(node_of[i][static_cast<std::size_t>(j)],
                         nl.instances[i].name + "." + (nm.empty() ? "x[" + std::to_string(j) + "]" : nm));
        }
    for (std::size_t k = 0; k < nl.signals.size(); ++k) number_class(signal_node[k], nl.signals[k].name);

    const std::vector<int32_t> partition = provisional_partitions(provisional, rate);
    std::vector<int32_t> final_of(names.size());
    std::size_t next = 0;
    for (std::size_t u = 0; u < names.size(); ++u)
        if (partition[u] < 0) final_of[u] = static_cast<int32_t>(next++);
    net.n_continuous_ = next;
    for (std::size_t u = 0; u < names.size(); ++u)
        if (partition[u] >= 0) final_of[u] = static_cast<int32_t>(next++);
    net.unknown_names_.resize(names.size());
    net.unknown_clock_.resize(names.size());
    net.differential_.assign(net.n_continuous_, false);
    for (std::size_t u = 0; u < names.size(); ++u) {
        const auto f = static_cast<std::size_t>(final_of[u]);
        net.unknown_names_[f] = names[u];
        net.unknown_clock_[f] = partition[u];
        if (rate[u]) net.differential_[f] = true;  // a rate's unknown is continuous
    }
    unknown_of_class.assign(uf.parent.size(), -1);
    for (std::size_t c = 0; c < uf.parent.size(); ++c)
        if (provisional[c] >= 0) unknown_of_class[c] = final_of[static_cast<std::size_t>(provisional[c])];
    for (std::size_t i = 0; i < net.inst_.size(); ++i)
        for (int32_t j = 0; j < net.inst_[i].model->n; ++j)
            net.inst_[i].global[static_cast<std::size_t>(j)] = unknown_of_class[class_of(node_of[i][static_cast<std::size_t>(j)])];
    for (int32_t n : signal_node) net.signal_unknown_.push_back(unknown_of_class[class_of(n)]);
}

// A discrete unknown's value before its first tick, and previous(v)'s default start: a signal's start, else
// its [initial] or [guess], else 0.
double Network::Assembly::start_of(int32_t u) {
    for (std::size_t k = 0; k < nl.signals.size(); ++k)
        if (unknown_of_class[class_of(signal_node[k])] == u) return nl.signals[k].start;
    for (const auto& sv : nl.start_values)
        if (unknown(sv.var) == u) return sv.value;
    return 0.0;
}

namespace {

bool same_equation(const ModelEquation& a, const ModelEquation& b) {
    return a.linear == b.linear && a.differential == b.differential && a.pattern == b.pattern &&
           a.derivatives == b.derivatives && a.residual == b.residual && a.jacobian == b.jacobian &&
           a.derivative_values == b.derivative_values && a.coefficients == b.coefficients && a.range == b.range;
}

// Whether two models describe one plug-in alike (everything but the parameter block).
bool same_description(const Model& a, const Model& b) {
    const auto same_group = [](const ModelGroupMethod& x, const ModelGroupMethod& y) { return x.size == y.size && x.fn == y.fn; };
    const auto same_parameter = [](const ModelParameter& x, const ModelParameter& y) {
        return x.name == y.name && x.slot == y.slot && x.count == y.count;
    };
    return a.deliverable == b.deliverable && a.component == b.component && a.n == b.n && a.names == b.names &&
           a.kinds == b.kinds && a.units == b.units && a.nominals == b.nominals &&
           std::equal(a.equations.begin(), a.equations.end(), b.equations.begin(), b.equations.end(), same_equation) &&
           same_group(a.modes, b.modes) && same_group(a.zc, b.zc) && same_group(a.asserts, b.asserts) &&
           a.assert_ranges == b.assert_ranges && a.assert_infos == b.assert_infos && a.zc_ranges == b.zc_ranges &&
           a.zc_infos == b.zc_infos &&
           std::equal(a.parameters.begin(), a.parameters.end(), b.parameters.begin(), b.parameters.end(), same_parameter);
}

}  // namespace

// Each distinct description kept once (with its flat form), the instances
// pointing at theirs; their index tables and values one span each of global_ and x_.
void Network::add_instances(std::vector<Model> models) {
    std::size_t total = 0, scratch = 1;
    for (const Model& m : models) total += static_cast<std::size_t>(m.n);
    global_.assign(total, -1);
    x_.assign(total, 0.0);
    inst_.reserve(models.size());
    std::vector<int32_t> description(models.size());
    {
        std::unordered_map<std::string, std::vector<int32_t>> by_deliverable;
        for (std::size_t i = 0; i < models.size(); ++i) {
            auto& candidates = by_deliverable[models[i].deliverable];
            const auto same = std::find_if(candidates.begin(), candidates.end(), [&](int32_t k) {
                return same_description(models[static_cast<std::size_t>(k)], models[i]);
            });
            description[i] = same == candidates.end() ? static_cast<int32_t>(i) : *same;
            if (same == candidates.end()) candidates.push_back(static_cast<int32_t>(i));
        }
    }
    std::vector<const double*> params(models.size());
    std::vector<std::vector<std::string>> unsupplied(models.size());
    for (std::size_t i = 0; i < models.size(); ++i) {
        params[i] = models[i].params;
        unsupplied[i] = std::move(models[i].unsupplied);
    }
    std::vector<int32_t> kept(models.size(), -1), form_of(models.size(), 0);  // by first instance
    for (std::size_t i = 0; i < models.size(); ++i) {
        if (description[i] != static_cast<int32_t>(i)) continue;
        kept[i] = static_cast<int32_t>(models_.size());
        form_of[i] = static_cast<int32_t>(form_.size());
        for (const ModelEquation& e : models[i].equations) {
            form_.push_back({e.residual, e.jacobian, e.linear});
            scratch = std::max(scratch, e.pattern.size() + e.derivatives.size());
        }
        scratch = std::max({scratch, static_cast<std::size_t>(models[i].n) + 1,
                            static_cast<std::size_t>(std::max(models[i].zc.size, 0))});
        models_.push_back(std::move(models[i]));
        models_.back().params = nullptr;
    }
    scratch_.assign(scratch, 0.0);
    std::size_t base = 0;
    for (std::size_t i = 0; i < models.size(); ++i) {
        const auto d = static_cast<std::size_t>(description[i]);
        Inst in;
        in.model = &models_[static_cast<std::size_t>(kept[d])];
        in.params = params[i];
        in.unsupplied = std::move(unsupplied[i]);
        in.form = form_of[d];
        in.clock = netlist_.instances[i].clock;
        const auto n = static_cast<std::size_t>(in.model->n);
        in.global = std::span<int32_t>(global_.data() + base, n);
        in.x = std::span<double>(x_.data() + base, n);
        base += n;
        in.modes.assign(static_cast<std::size_t>(std::max(in.model->modes.size, 0)), 0);
        in.modes_before = in.modes;
        in.results.assign(static_cast<std::size_t>(std::max(in.model->asserts.size, 0)), 1);
        in.in = EvalInputs{in.x.data(), in.modes.empty() ? nullptr : in.modes.data(), nullptr, nullptr, in.params};
        in.index = static_cast<int32_t>(i);
        inst_.push_back(std::move(in));
    }
}

// The rows as the solvers see them: the continuous ones in the continuous
// unknowns (a discrete one is a held constant there), the clocked ones in the
// discrete unknowns (a continuous one is a sample there).
struct Network::Rows {
    std::vector<std::vector<int32_t>> continuous, clocked;  // incidence
    std::vector<std::pair<int32_t, int32_t>> entries;        // continuous (column, row), repeats allowed
    std::vector<std::string> notes;                          // per continuous row, for the structure report
};

void Network::add_component_rows(Assembly& a, Rows& rows) {
    std::size_t n_rows = 0, n_entries = 0, n_rates = 0;  // the tables' sizes, allocated once
    for (const Inst& in : inst_)
        for (std::size_t k = 0; k < in.model->equations.size(); ++k) {
            const ModelEquation& e = in.model->equations[k];
            if (in.dropped[k]) continue;
            ++n_rows;
            n_entries += e.pattern.size();
            n_rates += e.differential ? e.derivatives.size() : 0;
        }
    comp_.reserve(n_rows);
    rows.continuous.reserve(n_rows + netlist_.nodes.size() + netlist_.references.size() + netlist_.inputs.size());
    entry_unknown_.reserve(n_entries);
    entry_slot_.reserve(n_entries);
    entry_coef_.reserve(n_entries);
    rate_m_.reserve(n_rates);
    rate_unknown_.reserve(n_rates);
    rate_slot_.reserve(n_rates);
    rate_row_.reserve(n_rates);
    for (std::size_t i = 0; i < inst_.size(); ++i) {
        Inst& in = inst_[i];
        for (std::size_t k = 0; k < in.model->equations.size(); ++k) {
            if (in.dropped[k]) continue;
            const auto& e = in.model->equations[k];
            const CompRow row{static_cast<int32_t>(i), static_cast<int32_t>(k), static_cast<int32_t>(entry_coef_.size()),
                              static_cast<int32_t>(rate_m_.size()), static_cast<int32_t>(e.pattern.size()),
                              e.differential ? static_cast<int32_t>(e.derivatives.size()) : 0};
            const auto row_index = static_cast<int32_t>(in.clock >= 0 ? tick_comp_.size() : comp_.size());
            std::vector<int32_t> inc;
            if (e.linear) {
                std::vector<double> coeffs(static_cast<std::size_t>(in.model->n), 0.0);
                enter_call(in.index, Method::Coefficients);
                e.coefficients(in.params, coeffs.data());
                leave_call();
                for (int32_t j : e.pattern) entry_coef_.push_back(coeffs[static_cast<std::size_t>(j)]);
            } else {
                entry_coef_.insert(entry_coef_.end(), e.pattern.size(), 0.0);
            }
            entry_slot_.insert(entry_slot_.end(), e.pattern.size(), -1);
            for (int32_t j : e.pattern) inc.push_back(in.global[static_cast<std::size_t>(j)]);
            entry_unknown_.insert(entry_unknown_.end(), inc.begin(), inc.end());
            if (e.differential) {
                rate_m_.resize(rate_m_.size() + e.derivatives.size(), 0.0);
                enter_call(in.index, Method::DerivativeValues);
                e.derivative_values(&in.in, rate_m_.data() + row.rates);
                leave_call();
                for (int32_t j : e.derivatives) {
                    rate_unknown_.push_back(in.global[static_cast<std::size_t>(j)]);
                    rate_slot_.push_back(-1);
                    rate_row_.push_back(row_index);
                    inc.push_back(in.global[static_cast<std::size_t>(j)]);
                }
            }
            if (in.clock >= 0) {
                const std::string name =
                    a.nl.instances[i].name + " equation " + std::to_string(k) + " (" + in.model->deliverable + ")";
                std::erase_if(inc, [&](int32_t u) { return static_cast<std::size_t>(u) < n_continuous_; });
                rows.clocked.push_back(inc);
                tick_.row_clock.push_back(in.clock);
                tick_.row_names.push_back(name);
                tick_comp_.push_back(row);
                continue;
            }
            add_continuous_row(rows, std::move(inc));
            (e.linear ? linear_rows_ : nonlinear_rows_).push_back(row_index);
            comp_.push_back(row);
        }
    }
    // Assertions read the values of the latest evaluation, as the methods do.
    std::vector<char> gathered(inst_.size(), 0);
    for (int32_t r : nonlinear_rows_) gathered[static_cast<std::size_t>(comp_[static_cast<std::size_t>(r)].instance)] = 1;
    for (int32_t r : linear_rows_) {
        const auto i = static_cast<std::size_t>(comp_[static_cast<std::size_t>(r)].instance);
        if (!gathered[i] && !inst_[i].results.empty()) linear_checked_.push_back(static_cast<int32_t>(i));
        gathered[i] = 1;
    }
}

void Network::add_continuous_row(Rows& rows, std::vector<int32_t> reads) {
    const auto row = static_cast<int32_t>(rows.continuous.size());
    for (int32_t u : reads)
        if (static_cast<std::size_t>(u) >= n_continuous_) held_by_continuous_[static_cast<std::size_t>(u) - n_continuous_] = 1;
    std::erase_if(reads, [&](int32_t u) { return u < 0 || static_cast<std::size_t>(u) >= n_continuous_; });
    for (int32_t u : reads) rows.entries.emplace_back(u, row);
    rows.continuous.push_back(std::move(reads));
    rows.notes.resize(rows.continuous.size());
}

// Built when asked for (the error paths): a large network's names would
// weigh as much as its Jacobian.
std::string Network::row_name(std::size_t r) const {
    if (r < comp_.size()) {
        const CompRow& c = comp_[r];
        const auto i = static_cast<std::size_t>(c.instance);
        return netlist_.instances[i].name + " equation " + std::to_string(c.equation) + " (" +
               inst_[i].model->deliverable + ")";
    }
    r -= comp_.size();
    if (r < cont_expr_.size()) return cont_expr_[r].label;
    r -= cont_expr_.size();
    if (r < netlist_.nodes.size()) return "node balance at " + located(netlist_, netlist_.nodes[r].line);
    r -= netlist_.nodes.size();
    const bool reference = r < netlist_.references.size();
    const VarRef& v = reference ? netlist_.references[r].var : netlist_.inputs[r - netlist_.references.size()].var;
    return (reference ? "reference " : "input ") + v.text() + " at " + located(netlist_, v.line);
}

const std::vector<std::string>& Network::equation_names() const {
    for (std::size_t r = equation_names_.size(); r < n_rows(); ++r) equation_names_.push_back(row_name(r));
    return equation_names_;
}

void Network::add_linear_rows(Assembly& a, Rows& rows) {
    struct LinEq {  // as assembled, before it joins the flat arrays
        std::vector<std::pair<int32_t, double>> terms;
        double constant = 0;
        const TimeFunction* f = nullptr;
    };
    auto add_lin = [&](const LinEq& l, std::string note = "") {
        std::vector<int32_t> reads;
        for (const auto& t : l.terms) reads.push_back(t.first);
        add_continuous_row(rows, std::move(reads));
        rows.notes.back() = std::move(note);
        lin_.push_back({static_cast<int64_t>(lin_unknown_.size()), static_cast<int32_t>(l.terms.size()), l.constant, l.f});
        for (const auto& [u, c] : l.terms) {
            lin_unknown_.push_back(u);
            lin_coef_.push_back(c);
            lin_slot_.push_back(-1);
        }
    };
    const auto unknown = [&](const VarRef& r) { return a.unknown(r); };
    for (const auto& nb : netlist_.nodes) {
        LinEq l;
        std::string cancelled;
        for (const NodeTerm& t : node_terms(nb, unknown)) {
            if (t.coefficient != 0) l.terms.emplace_back(t.unknown, t.coefficient);
            if (t.written.size() < 2) continue;
            const std::string& name = unknown_names_[static_cast<std::size_t>(t.unknown)];
            const std::string as = "'" + joined(t.written, "' and '") + "'";
            const std::string effect =
                t.coefficient == 0 ? "they cancel, and the balance no longer contains it"
                                   : "the balance holds " + std::to_string(static_cast<int>(t.coefficient)) + " * " + name;
            warnings_.push_back("warning: " + located(netlist_, nb.line) + ": node balance names " + name +
                                " more than once (" + as + "): " + effect);
            if (t.coefficient == 0) cancelled += (cancelled.empty() ? "" : ", ") + as + " cancel";
        }
        add_lin(l, cancelled);
    }
    for (const auto& r : netlist_.references) {
        LinEq l;
        l.terms.emplace_back(a.unknown(r.var), 1.0);
        l.constant = r.value;
        add_lin(l);
    }
    for (const auto& r : netlist_.inputs) {
        LinEq l;
        l.terms.emplace_back(a.unknown(r.var), 1.0);
        l.f = &r.f;
        add_lin(l);
    }
}

// The expression rows against the final unknowns; previous(v) a slot per (clock, v, start).
void Network::add_expression_rows(Assembly& a, Rows& rows) {
    std::vector<expr::Program> programs = a.compile([&](int32_t n, expr::SlotKind kind, std::size_t row) {
        const int32_t u = a.unknown_of_class[a.class_of(n)];
        if (kind != expr::SlotKind::Previous) return u;
        const EquationRow& er = a.expr_rows[row];
        const PreviousSlot slot{er.clock, u, er.start ? *er.start : a.start_of(u)};
        for (std::size_t p = 0; p < previous_slots_.size(); ++p)
            if (previous_slots_[p].clock == slot.clock && previous_slots_[p].unknown == u &&
                previous_slots_[p].start == slot.start)
                return static_cast<int32_t>(p);
        previous_slots_.push_back(slot);
        return static_cast<int32_t>(previous_slots_.size() - 1);
    });
    for (std::size_t r = 0; r < a.expr_rows.size(); ++r) {
        NetlistEquation x;
        x.program = std::move(programs[r]);
        x.clock = a.expr_rows[r].clock;
        x.label = a.expr_rows[r].label(netlist_);
        x.gradient.assign(x.program.slots().size(), 0.0);
        std::vector<int32_t> reads;
        for (const expr::Slot& sl : x.program.slots())
            if (sl.kind != expr::SlotKind::Previous) reads.push_back(sl.index);
        if (x.clock < 0) {
            add_continuous_row(rows, std::move(reads));
            cont_expr_.push_back(std::move(x));
            continue;
        }
        std::erase_if(reads, [&](int32_t u) { return static_cast<std::size_t>(u) < n_continuous_; });
        rows.clocked.push_back(std::move(reads));
        tick_.row_clock.push_back(x.clock);
        tick_.row_names.push_back(x.label);
        tick_expr_.push_back(std::move(x));
    }
}

// Each pattern entry's slot, from its unknown.
template <class Slot>
void Network::entry_slots(const CompRow& row, Slot slot) {
    for (int32_t k = 0; k < row.n_entries; ++k)
        entry_slot_[static_cast<std::size_t>(row.entries + k)] =
            static_cast<int32_t>(slot(entry_unknown_[static_cast<std::size_t>(row.entries + k)]));
}

// The continuous Jacobian's pattern (compressed columns) and the slot of every contribution.
void Network::build_continuous_pattern(Rows& rows) {
    colptr_.assign(n_continuous_ + 1, 0);
    std::sort(rows.entries.begin(), rows.entries.end());
    rows.entries.erase(std::unique(rows.entries.begin(), rows.entries.end()), rows.entries.end());
    for (const auto& [c, r] : rows.entries) {
        ++colptr_[static_cast<std::size_t>(c) + 1];
        rowind_.push_back(r);
    }
    std::partial_sum(colptr_.begin(), colptr_.end(), colptr_.begin());
    auto slot = [&](int32_t col, std::size_t row) -> int64_t {
        if (col < 0 || static_cast<std::size_t>(col) >= n_continuous_) return -1;  // a held value: constant here
        const auto b = rowind_.begin() + colptr_[static_cast<std::size_t>(col)];
        const auto e = rowind_.begin() + colptr_[static_cast<std::size_t>(col) + 1];
        return std::lower_bound(b, e, static_cast<int64_t>(row)) - rowind_.begin();
    };
    for (std::size_t r = 0; r < comp_.size(); ++r) {
        const CompRow& row = comp_[r];
        entry_slots(row, [&](int32_t u) { return slot(u, r); });
        for (std::size_t k = 0; k < n_rates(r); ++k)
            rate_slot_[static_cast<std::size_t>(row.rates) + k] = static_cast<int32_t>(slot(rate_unknown(r, k), r));
    }
    for (std::size_t k = 0; k < cont_expr_.size(); ++k)
        for (const expr::Slot& sl : cont_expr_[k].program.slots())
            cont_expr_[k].slots.push_back(slot(sl.index, comp_.size() + k));
    for (std::size_t k = 0; k < lin_.size(); ++k)
        for (int32_t t = 0; t < lin_[k].n; ++t) {
            const auto e = static_cast<std::size_t>(lin_[k].terms + t);
            lin_slot_[e] = static_cast<int32_t>(slot(lin_unknown_[e], comp_.size() + cont_expr_.size() + k));
        }
}

Network::Network(const Netlist& netlist, std::vector<Model> models, const std::vector<std::size_t>& call_site_index)
    : netlist_(netlist) {
    check_models(netlist, models);
    if (netlist.clocks.size() > 64) throw AssemblyError(netlist.file + ": more than 64 clocks");
    for (std::size_t i = 0; i < netlist.instances.size(); ++i) instance_of_.emplace(netlist.instances[i].name, i);
    for (std::size_t k = 0; k < netlist.signals.size(); ++k) signal_of_.emplace(netlist.signals[k].name, k);
    add_instances(std::move(models));
    for (std::size_t i = 0; i < call_site_index.size() && i < inst_.size(); ++i)
        inst_[i].index = static_cast<int32_t>(call_site_index[i]);
    Assembly a(*this, netlist);
    a.reject_clocked_derivatives();
    for (const auto& p : netlist.previous) (void)a.node(p.var), (void)a.node(p.of);  // named as written
    a.expr_rows = equation_rows(netlist, [&](const VarRef& r) {
        return r.is_signal() ? -1 : inst_[a.instance_index(r.instance)].clock;
    });
    a.mark_used();
    a.drop_duplicate_equations();
    a.number_unknowns();
    values_.assign(unknown_names_.size(), 0.0);  // the diagnostics of a failed assembly evaluate rows
    no_rates_.assign(n_continuous_ + 1, 0.0);
    held_by_continuous_.assign(unknown_names_.size() - n_continuous_, 0);

    Rows rows;
    add_component_rows(a, rows);
    add_expression_rows(a, rows);
    add_linear_rows(a, rows);  // the inputs last
    for (const auto& nominal : netlist.nominals) (void)unknown_of(nominal.first);  // names checked before anything runs

    // Square and structurally non-singular, each partition on its own: a
    // perfect matching of its equations to its unknowns.
    const Incidence inc{n_continuous_, std::move(rows.continuous)};
    if (const Matching m = maximum_matching(inc); !m.perfect()) throw AssemblyError(structure_report(inc, m, rows.notes));
    std::vector<int32_t> matched(rows.clocked.size(), -1);
    for (int32_t c = 0; c < static_cast<int32_t>(netlist.clocks.size()); ++c)
        if (const std::string report = tick_structure_report(c, rows.clocked, matched); !report.empty())
            throw AssemblyError(report);
    build_tick_system(rows.clocked, matched);
    warn_about_parameters();
    warn_about_start_values();
    build_continuous_pattern(rows);
    for (const auto& in : inst_)
        if (in.clock < 0) n_roots_ += static_cast<std::size_t>(std::max(in.model->zc.size, 0));

    // Present values: the discrete ones from their start values, the previous-value slots from theirs.
    for (std::size_t u = n_continuous_; u < values_.size(); ++u) values_[u] = a.start_of(static_cast<int32_t>(u));
    held_.assign(values_.begin() + static_cast<std::ptrdiff_t>(n_continuous_), values_.end());
    for (const PreviousSlot& p : previous_slots_) previous_.push_back(p.start);
    release_slack();
}

// The tables grew row by row; a large network keeps them for its whole run.
void Network::release_slack() {
    const auto fit = [](auto&... v) { (v.shrink_to_fit(), ...); };
    fit(comp_, linear_rows_, nonlinear_rows_, entry_unknown_, entry_slot_, entry_coef_, rate_m_, rate_unknown_,
        rate_slot_, rate_row_, lin_, lin_unknown_, lin_coef_, lin_slot_, rowind_, unknown_names_, unknown_clock_,
        signal_unknown_, form_, tick_comp_);
    for (Inst& in : inst_) {
        in.dropped.clear();
        in.dropped.shrink_to_fit();
    }
}

int32_t Network::unknown_of(const VarRef& r) const {
    if (r.is_signal()) {
        if (const auto k = signal_of_.find(r.variable); k != signal_of_.end()) {
            if (signal_unknown_[k->second] >= 0) return signal_unknown_[k->second];
            throw AssemblyError(located(netlist_, r.line) + ": '" + r.text() +
                                "': a signal no equation uses (not an unknown of the network)");
        }
        throw AssemblyError(located(netlist_, r.line) + ": '" + r.text() + "': no such signal in [variables]");
    }
    // By its own instance, so that a member of a connection (known by the
    // name of its first member) and x[N] resolve alike.
    if (const auto i = instance_of_.find(r.instance); i != instance_of_.end()) {
        const Inst& in = inst_[i->second];
        const int32_t u = in.global[static_cast<std::size_t>(local_index(netlist_, *in.model, r))];
        if (u >= 0) return u;
    }
    throw AssemblyError(located(netlist_, r.line) + ": '" + r.text() + "': not an unknown of the network (no equation uses it)");
}

void Network::gather(Inst& in, const double* y) {
    const int32_t* g = in.global.data();
    double* x = in.x.data();
    for (std::size_t j = 0, n = in.global.size(); j < n; ++j)
        if (g[j] >= 0) x[j] = y[g[j]];
}

const double* Network::sampled(const double* y) {
    if (y != values_.data()) std::copy(y, y + n_continuous_, values_.begin());
    return values_.data();
}

void Network::call(MethodFn fn, Method m, Inst& in, void* out) {
    enter_call(in.index, m);
    fn(&in.in, out);
    ++calls_;
    if (duplicate_calls) fn(&in.in, out);
    leave_call();
}

void Network::record_fault(const expr::Program& p, expr::Status s) {
    if (fault_.empty()) fault_ = p.describe(s);
}

std::string Network::take_fault() {
    std::string f;
    f.swap(fault_);
    return f;
}

// F of one component row: the coefficient row applied to v (every unknown's
// value), or the plug-in's residual at its instance's gathered x.
double Network::component_value(const CompRow& row, Inst& in, const double* v) {
    double f = 0;
    if (!form(row).linear) {
        call(form(row).residual, Method::Residual, in, &f);
        return f;
    }
    const int32_t* u = entry_unknown_.data() + row.entries;
    const double* c = entry_coef_.data() + row.entries;
    for (int32_t k = 0; k < row.n_entries; ++k) f += c[k] * v[u[k]];
    return f;
}

// dF/dy of one component row added into values at its slots.
void Network::add_component_gradient(const CompRow& row, Inst& in, double* values) {
    const int32_t* slot = entry_slot_.data() + row.entries;
    const double* c = entry_coef_.data() + row.entries;
    if (!form(row).linear) {
        call(form(row).jacobian, Method::Jacobian, in, scratch_.data());
        c = scratch_.data();
    }
    for (int32_t k = 0; k < row.n_entries; ++k)
        if (slot[k] >= 0) values[slot[k]] += c[k];
}

// The continuous rows read y (every unknown's value) through it: the
// solver's own y when every unknown is continuous, else values_.
const double* Network::continuous_view(const double* y_solver) {
    return n_continuous_ == unknown_names_.size() ? y_solver : sampled(y_solver);
}

void Network::residual(double t, const double* y_solver, const double* yp, double* res) {
    g_call_site.time = t;
    const double* y = continuous_view(y_solver);
    for (int32_t i : linear_checked_) gather(inst_[static_cast<std::size_t>(i)], y);
    int32_t current = -1;
    for (int32_t r : nonlinear_rows_) {
        const CompRow& row = comp_[static_cast<std::size_t>(r)];
        Inst& in = inst_[static_cast<std::size_t>(row.instance)];
        if (row.instance != current) {
            gather(in, y);
            current = row.instance;
        }
        double f = 0;
        call(form(row).residual, Method::Residual, in, &f);
        res[r] = f;
    }
    for (int32_t r : linear_rows_) {
        const CompRow& row = comp_[static_cast<std::size_t>(r)];
        const int32_t* u = entry_unknown_.data() + row.entries;
        const double* c = entry_coef_.data() + row.entries;
        double f = 0;
        for (int32_t k = 0; k < row.n_entries; ++k) f += c[k] * y[u[k]];
        res[r] = f;
    }
    for (std::size_t k = 0; k < rate_row_.size(); ++k) res[rate_row_[k]] -= rate_m_[k] * yp[rate_unknown_[k]];
    std::size_t r = comp_.size();
    const expr::Point at{t, y, yp, nullptr};
    for (ExprEq& x : cont_expr_) {
        double f = 0;
        if (const expr::Status st = x.program.value(at, f); !st.ok()) {
            record_fault(x.program, st);
            f = std::numeric_limits<double>::quiet_NaN();
        }
        res[r++] = f;
    }
    for (const LinRow& l : lin_) {
        const int32_t* u = lin_unknown_.data() + l.terms;
        const double* c = lin_coef_.data() + l.terms;
        double s = 0;
        for (int32_t k = 0; k < l.n; ++k) s += c[k] * y[u[k]];
        res[r++] = s - (l.f ? l.f->at(t, epoch_) : l.constant);
    }
}

void Network::jacobian(double t, double cj, const double* y_solver, double* values, const double* yp) {
    g_call_site.time = t;
    const double* y = continuous_view(y_solver);
    std::fill(values, values + rowind_.size(), 0.0);
    for (int32_t r : linear_rows_) {
        const CompRow& row = comp_[static_cast<std::size_t>(r)];
        const int32_t* slot = entry_slot_.data() + row.entries;
        const double* c = entry_coef_.data() + row.entries;
        for (int32_t k = 0; k < row.n_entries; ++k)
            if (slot[k] >= 0) values[slot[k]] += c[k];
    }
    for (std::size_t e = 0; e < lin_slot_.size(); ++e)
        if (lin_slot_[e] >= 0) values[lin_slot_[e]] += lin_coef_[e];
    int32_t current = -1;
    for (int32_t r : nonlinear_rows_) {
        const CompRow& row = comp_[static_cast<std::size_t>(r)];
        Inst& in = inst_[static_cast<std::size_t>(row.instance)];
        if (row.instance != current) {
            gather(in, y);
            current = row.instance;
        }
        call(form(row).jacobian, Method::Jacobian, in, scratch_.data());
        const int32_t* slot = entry_slot_.data() + row.entries;
        for (int32_t k = 0; k < row.n_entries; ++k)
            if (slot[k] >= 0) values[slot[k]] += scratch_[static_cast<std::size_t>(k)];
    }
    for (std::size_t k = 0; k < rate_slot_.size(); ++k) values[rate_slot_[k]] -= cj * rate_m_[k];  // a rate's unknown is continuous
    const expr::Point at{t, y, yp ? yp : no_rates_.data(), nullptr};
    for (ExprEq& x : cont_expr_) {
        double f = 0;
        if (const expr::Status st = x.program.gradient(at, f, x.gradient.data()); !st.ok()) {
            record_fault(x.program, st);
            continue;
        }
        const auto& slots = x.program.slots();
        for (std::size_t k = 0; k < slots.size(); ++k)
            if (x.slots[k] >= 0)
                values[x.slots[k]] += (slots[k].kind == expr::SlotKind::Derivative ? cj : 1.0) * x.gradient[k];
    }
}

// ---- ticks -------------------------------------------------------------------------------

void Network::begin_tick(double t, const double* y) {
    g_call_site.time = t;
    tick_time_ = t;
    sampled(y);
    std::copy(values_.begin() + static_cast<std::ptrdiff_t>(n_continuous_), values_.end(), held_.begin());
}

bool Network::tick_residual(uint64_t active, double* res) {
    const double* v = values_.data();
    const double* d = v + n_continuous_;
    std::size_t r = 0;
    int32_t current = -1;
    for (const CompRow& row : tick_comp_) {
        Inst& in = inst_[static_cast<std::size_t>(row.instance)];
        if (!(active >> in.clock & 1u)) {
            const auto u = static_cast<std::size_t>(tick_match_[r]);
            res[r++] = d[u] - held_[u];
            continue;
        }
        if (row.instance != current) {
            gather(in, v);
            current = row.instance;
        }
        res[r++] = component_value(row, in, v);
    }
    const expr::Point at{tick_time_, v, nullptr, previous_.data()};
    for (ExprEq& x : tick_expr_) {
        if (!(active >> x.clock & 1u)) {
            const auto u = static_cast<std::size_t>(tick_match_[r]);
            res[r++] = d[u] - held_[u];
            continue;
        }
        if (const expr::Status st = x.program.value(at, res[r++]); !st.ok()) {
            record_fault(x.program, st);
            return false;
        }
    }
    return true;
}

bool Network::tick_jacobian(uint64_t active, double* values) {
    std::fill(values, values + tick_.rowind.size(), 0.0);
    const double* v = values_.data();
    std::size_t r = 0;
    int32_t current = -1;
    for (const CompRow& row : tick_comp_) {
        Inst& in = inst_[static_cast<std::size_t>(row.instance)];
        if (!(active >> in.clock & 1u)) {
            values[tick_diag_[r++]] = 1.0;
            continue;
        }
        ++r;
        if (!form(row).linear && row.instance != current) {
            gather(in, v);
            current = row.instance;
        }
        add_component_gradient(row, in, values);
    }
    const expr::Point at{tick_time_, v, nullptr, previous_.data()};
    for (ExprEq& x : tick_expr_) {
        if (!(active >> x.clock & 1u)) {
            values[tick_diag_[r++]] = 1.0;
            continue;
        }
        ++r;
        double f = 0;
        if (const expr::Status st = x.program.gradient(at, f, x.gradient.data()); !st.ok()) {
            record_fault(x.program, st);
            return false;
        }
        for (std::size_t k = 0; k < x.slots.size(); ++k)
            if (x.slots[k] >= 0) values[x.slots[k]] += x.gradient[k];
    }
    return true;
}

bool Network::update_tick_modes(uint64_t active) {
    bool changed = false;
    for (Inst& in : inst_) {
        if (in.clock < 0 || !(active >> in.clock & 1u) || in.modes.empty()) continue;
        gather(in, values_.data());
        in.modes_before = in.modes;
        call(in.model->modes.fn, Method::Modes, in, in.modes.data());
        changed = changed || in.modes_before != in.modes;
    }
    return changed;
}

const std::vector<Network::Failure>& Network::failed_tick_assertions(uint64_t active) {
    failed_.clear();
    for (std::size_t i = 0; i < inst_.size(); ++i) {
        Inst& in = inst_[i];
        if (in.clock < 0 || !(active >> in.clock & 1u) || in.results.empty()) continue;
        gather(in, values_.data());
        call(in.model->asserts.fn, Method::Assertions, in, in.results.data());
        for (std::size_t k = 0; k < in.results.size(); ++k)
            if (in.results[k] == 0) failed_.push_back({i, k, in.model->assert_infos[k].diag.kind == 0});
    }
    return failed_;
}

void Network::end_tick(uint64_t active) {
    for (std::size_t p = 0; p < previous_slots_.size(); ++p)
        if (active >> previous_slots_[p].clock & 1u)
            previous_[p] = values_[static_cast<std::size_t>(previous_slots_[p].unknown)];
}

bool Network::update_modes(const double* y_solver, const int* located, Located which) {
    const double* y = sampled(y_solver);
    bool changed = false;
    std::size_t root = 0;  // the instance's first, in roots()' order
    for (Inst& in : inst_) {
        if (in.clock >= 0) continue;  // a clocked instance's modes change at its ticks
        const auto n_zc = static_cast<std::size_t>(std::max(in.model->zc.size, 0));
        const bool hit = located && std::any_of(located + root, located + root + n_zc, [](int r) { return r != 0; });
        root += n_zc;
        if (in.modes.empty() || hit != (which == Located::Only)) continue;
        gather(in, y);
        in.modes_before = in.modes;  // same size: no allocation
        call(in.model->modes.fn, Method::Modes, in, in.modes.data());
        changed = changed || in.modes_before != in.modes;
    }
    return changed;
}

void Network::roots(const double* y_solver, double* g) {
    const double* y = sampled(y_solver);
    for (Inst& in : inst_) {
        if (in.model->zc.size <= 0 || in.clock >= 0) continue;
        gather(in, y);
        call(in.model->zc.fn, Method::ZeroCrossings, in, g);
        g += in.model->zc.size;
    }
}

Model Network::model(std::size_t instance) const {
    const Inst& in = inst_[instance];
    Model m = *in.model;
    m.params = in.params;
    m.unsupplied = in.unsupplied;
    return m;
}

std::string Network::root_name(std::size_t k) const {
    for (std::size_t i = 0; i < inst_.size(); ++i) {
        if (inst_[i].clock >= 0) continue;
        const auto n = static_cast<std::size_t>(std::max(inst_[i].model->zc.size, 0));
        if (k < n) return netlist_.instances[i].name + " zero-crossing " + std::to_string(k);
        k -= n;
    }
    return "?";
}

const std::vector<Network::Failure>& Network::failed_assertions() {
    std::vector<Failure>& failed = failed_;
    failed.clear();
    for (std::size_t i = 0; i < inst_.size(); ++i) {
        Inst& in = inst_[i];
        if (in.results.empty() || in.clock >= 0) continue;  // a clocked instance's are checked at its ticks
        call(in.model->asserts.fn, Method::Assertions, in, in.results.data());
        for (std::size_t k = 0; k < in.results.size(); ++k)
            if (in.results[k] == 0) failed.push_back({i, k, in.model->assert_infos[k].diag.kind == 0});
    }
    return failed;
}

std::string Network::describe(const Failure& f) const {
    const Model& m = *inst_[f.instance].model;
    const AssertInfo& a = m.assert_infos[f.index];
    const SourceRange& r = m.assert_ranges[a.diag.first_range];
    std::ostringstream s;
    const std::vector<std::string> read = check_reads(f);
    std::string reads_text;
    for (const auto& v : read) reads_text += (reads_text.empty() ? "; its check reads " : ", ") + v;
    s << (f.error ? "error" : "warning") << " in " << netlist_.instances[f.instance].name << " (" << m.deliverable
      << reads_text << "): " << r.file << ":"
      << r.begin_line << ":" << r.begin_col << "-" << r.end_line << ":" << r.end_col << ": " << a.message << " ("
      << a.identifier << ")";
    return s.str();
}

std::vector<char> Network::read_beyond_rows() const {
    std::vector<char> read(n_continuous_, tick_comp_.empty() && tick_expr_.empty() ? 0 : 1);
    for (const Inst& in : inst_) {
        const Model& m = *in.model;
        if (in.clock < 0 && m.modes.size <= 0 && m.zc.size <= 0 && m.asserts.size <= 0) continue;
        for (const int32_t u : in.global)
            if (u >= 0 && static_cast<std::size_t>(u) < n_continuous_) read[static_cast<std::size_t>(u)] = 1;
    }
    return read;
}

std::vector<SimpleRow> Network::simple_rows() const {
    std::vector<SimpleRow> out;
    const auto add = [&](int32_t row, const int32_t* u, const double* c, int32_t n, double constant) {
        SimpleRow r{row, {}, constant, nullptr};
        for (int32_t k = 0; k < n; ++k) {
            if (static_cast<std::size_t>(u[k]) >= n_continuous_) return;  // a held discrete value
            r.terms.emplace_back(u[k], c[k]);
        }
        out.push_back(std::move(r));
    };
    for (std::size_t r = 0; r < comp_.size(); ++r) {
        const CompRow& row = comp_[r];
        if (form(row).linear && row.n_rates == 0)
            add(static_cast<int32_t>(r), entry_unknown_.data() + row.entries, entry_coef_.data() + row.entries, row.n_entries, 0.0);
    }
    const std::size_t first = comp_.size() + cont_expr_.size();
    for (std::size_t k = 0; k < lin_.size(); ++k) {
        // An input moving in time is eliminated too: the solver's first step
        // after a (re)start reads its rate from the time function.
        const LinRow& l = lin_[k];
        const bool moving = l.f && l.f->kind != TimeFunction::Kind::Constant;
        const std::size_t at = out.size();
        add(static_cast<int32_t>(first + k), lin_unknown_.data() + l.terms, lin_coef_.data() + l.terms, l.n,
            moving ? 0.0 : l.f ? l.f->value : l.constant);
        if (moving && out.size() > at) out.back().f = l.f;
    }
    return out;
}

void Network::start_values(std::vector<double>& y, std::vector<bool>& fixed) const {
    y.assign(size(), 0.0);
    fixed.assign(size(), false);
    for (const auto& sv : netlist_.start_values) {
        const int32_t u = unknown_of(sv.var);
        if (static_cast<std::size_t>(u) >= size()) continue;  // a discrete unknown's start is its value before the first tick
        y[static_cast<std::size_t>(u)] = sv.value;
        if (sv.fixed) fixed[static_cast<std::size_t>(u)] = true;
    }
}

std::vector<std::string> Network::unknown_units() const {
    std::vector<std::string> unit(n_unknowns());
    for (const Inst& in : inst_)
        for (std::size_t j = 0; j < in.global.size(); ++j)
            if (in.global[j] >= 0 && unit[static_cast<std::size_t>(in.global[j])].empty() && j < in.model->units.size())
                unit[static_cast<std::size_t>(in.global[j])] = in.model->units[j];
    return unit;
}

std::vector<double> Network::unknown_nominals() const {
    std::vector<double> nominal(n_unknowns(), 0.0);
    for (const Inst& in : inst_)
        for (std::size_t j = 0; j < in.global.size(); ++j)
            if (in.global[j] >= 0 && j < in.model->nominals.size()) {
                double& n = nominal[static_cast<std::size_t>(in.global[j])];
                n = std::max(n, in.model->nominals[j]);
            }
    for (double& n : nominal)
        if (!(n > 0)) n = 1.0;
    for (const auto& [var, value] : netlist_.nominals) nominal[static_cast<std::size_t>(unknown_of(var))] = value;
    return nominal;
}

}  // namespace zelsim

namespace zelsim {

// Clock c's rows against its discrete unknowns: "" and, per row, the
// unknown a perfect matching gives it (as a discrete column); else the report.
std::string Network::tick_structure_report(int32_t clock, const std::vector<std::vector<int32_t>>& rows,
                                           std::vector<int32_t>& matched) const {
    std::vector<int32_t> row_of, column_of(unknown_names_.size(), -1), unknown_of_column;
    for (std::size_t u = n_continuous_; u < unknown_names_.size(); ++u)
        if (unknown_clock_[u] == clock) {
            column_of[u] = static_cast<int32_t>(unknown_of_column.size());
            unknown_of_column.push_back(static_cast<int32_t>(u));
        }
    Incidence inc{unknown_of_column.size(), {}};
    for (std::size_t r = 0; r < rows.size(); ++r) {
        if (tick_.row_clock[r] != clock) continue;
        row_of.push_back(static_cast<int32_t>(r));
        std::vector<int32_t> cols;
        for (int32_t u : rows[r])
            if (column_of[static_cast<std::size_t>(u)] >= 0) cols.push_back(column_of[static_cast<std::size_t>(u)]);
        inc.rows.push_back(std::move(cols));
    }
    const Matching m = maximum_matching(inc);
    if (m.perfect()) {
        for (std::size_t k = 0; k < row_of.size(); ++k)
            matched[static_cast<std::size_t>(row_of[k])] =
                unknown_of_column[static_cast<std::size_t>(m.column_of_row[k])] - static_cast<int32_t>(n_continuous_);
        return "";
    }
    const CoarseDecomposition d = coarse_decomposition(inc, m);
    auto listing = [&](const std::vector<int32_t>& columns, const std::vector<int32_t>& part_rows) {
        std::vector<std::string> names;
        for (int32_t c : columns) names.push_back(unknown_names_[static_cast<std::size_t>(unknown_of_column[static_cast<std::size_t>(c)])]);
        std::string s = "\n    unknowns: " + (names.empty() ? std::string("none") : joined(names, ", ")) + "\n    equations:";
        for (int32_t r : part_rows) s += "\n      " + tick_.row_names[static_cast<std::size_t>(row_of[static_cast<std::size_t>(r)])];
        return s;
    };
    auto counted = [](std::size_t n, const char* what) {
        return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
    };
    std::ostringstream s;
    s << netlist_.file << ": the equations on clock '" << netlist_.clocks[static_cast<std::size_t>(clock)].name << "' are "
      << (inc.rows.size() == inc.columns ? "structurally singular" : "not square") << ": "
      << counted(inc.rows.size(), "equation") << ", " << counted(inc.columns, "discrete unknown");
    if (!d.under_columns.empty())
        s << "\n  under-determined: " << counted(d.under_columns.size(), "unknown") << " with only "
          << counted(d.under_rows.size(), "equation") << " among them" << listing(d.under_columns, d.under_rows);
    if (!d.over_rows.empty())
        s << "\n  over-determined: " << counted(d.over_rows.size(), "equation") << " constraining only "
          << counted(d.over_columns.size(), "unknown") << listing(d.over_columns, d.over_rows);
    return s.str();
}

// The tick system's pattern: every clocked row's discrete unknowns and its
// matched one (the entry a row not ticking holds), and each contribution's slot.
void Network::build_tick_system(const std::vector<std::vector<int32_t>>& rows, const std::vector<int32_t>& matched) {
    const std::size_t nd = unknown_names_.size() - n_continuous_;
    const auto nc = static_cast<int32_t>(n_continuous_);
    std::set<std::pair<int32_t, int32_t>> entries;  // (discrete column, row)
    for (std::size_t r = 0; r < rows.size(); ++r) {
        for (int32_t u : rows[r])
            if (u >= nc) entries.emplace(u - nc, static_cast<int32_t>(r));
        entries.emplace(matched[r], static_cast<int32_t>(r));
    }
    tick_.colptr.assign(nd + 1, 0);
    for (const auto& [c, r] : entries) {
        ++tick_.colptr[static_cast<std::size_t>(c) + 1];
        tick_.rowind.push_back(r);
    }
    std::partial_sum(tick_.colptr.begin(), tick_.colptr.end(), tick_.colptr.begin());
    auto slot = [&](int32_t u, std::size_t row) -> int64_t {
        if (u < nc) return -1;  // a sample, or a continuous value: constant at the tick
        const auto b = tick_.rowind.begin() + tick_.colptr[static_cast<std::size_t>(u - nc)];
        const auto e = tick_.rowind.begin() + tick_.colptr[static_cast<std::size_t>(u - nc) + 1];
        return std::lower_bound(b, e, static_cast<int32_t>(row)) - tick_.rowind.begin();
    };
    tick_match_ = matched;
    for (std::size_t r = 0; r < rows.size(); ++r) tick_diag_.push_back(slot(matched[r] + nc, r));
    for (std::size_t r = 0; r < tick_comp_.size(); ++r) entry_slots(tick_comp_[r], [&](int32_t u) { return slot(u, r); });
    for (std::size_t k = 0; k < tick_expr_.size(); ++k) {
        ExprEq& x = tick_expr_[k];
        for (const expr::Slot& sl : x.program.slots())
            x.slots.push_back(sl.kind == expr::SlotKind::Previous ? -1 : slot(sl.index, tick_comp_.size() + k));
    }
}

}  // namespace zelsim
