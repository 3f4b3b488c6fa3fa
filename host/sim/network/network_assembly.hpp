// The builder's working state (network_build.cpp, network_rows.cpp), gone
// once the tables are built.
#pragma once

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "equations.hpp"
#include "network_build.hpp"

namespace zelsim {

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

// One assembly's working state: the variable nodes ((instance, local index)
// pairs and netlist signals) joined into classes by [[connect]], what the
// rows read, and how the classes become unknowns.
struct NetworkBuilder::Assembly {
    NetworkBuilder& net;
    const Netlist& nl;
    UnionFind uf;
    std::vector<std::vector<int32_t>> node_of;  // by instance and local index
    std::vector<int32_t> signal_node;           // by netlist signal
    std::vector<EquationRow> expr_rows;
    std::vector<char> used, deriv;                 // by class: read by a row, differentiated
    std::vector<std::vector<int32_t>> expr_reads;  // per expression row: the classes it reads as values
    std::vector<int32_t> unknown_of_class;         // final numbering

    Assembly(NetworkBuilder& network, const Netlist& netlist) : net(network), nl(netlist) {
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
                throw AssemblyError(netlist_location(nl, r.line) + ": '" + r.text() + "': no such signal in [variables]");
            return signal_node[k];
        }
        const std::size_t i = instance_index(r.instance);
        if (i == nl.instances.size())
            throw AssemblyError(netlist_location(nl, r.line) + ": '" + r.text() + "': no such component instance");
        return node_of[i][static_cast<std::size_t>(variable_index(nl, *net.inst_[i].model, r))];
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
        const int32_t j = variable_index_of(*net.inst_[i].model, name.substr(dot + 1), why);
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
            if (n < 0) return expr::Resolved{-1, why};
            const int32_t i = index(n, kind, row);
            // A dummy state's derivative is an unknown of its own (index reduction).
            if (kind == expr::SlotKind::Derivative && i >= 0 && static_cast<std::size_t>(i) < net.dummy_of_.size() &&
                net.dummy_of_[static_cast<std::size_t>(i)] >= 0)
                return expr::Resolved{net.dummy_of_[static_cast<std::size_t>(i)], "", true};
            return expr::Resolved{i, ""};
        });
    }

    void reject_clocked_derivatives() const;
    void mark_used();
    void drop_duplicate_equations();
    bool agree(std::size_t instance, const ModelEquation& a, const ModelEquation& b);
    void number_unknowns();
    void number_dummies();
    std::vector<int32_t> provisional_partitions(const std::vector<int32_t>& provisional, const std::vector<char>& rate);
    double start_of(int32_t unknown);
};

// The rows as the solvers see them: the continuous ones in the continuous
// unknowns (a discrete one is a held constant there), the clocked ones in the
// discrete unknowns (a continuous one is a sample there).
struct NetworkBuilder::Rows {
    std::vector<std::vector<int32_t>> continuous, clocked;  // incidence
    std::vector<std::pair<int32_t, int32_t>> entries;        // continuous (column, row), repeats allowed
    std::vector<std::string> notes;                          // per continuous row, for the structure report
};

}  // namespace zelsim
