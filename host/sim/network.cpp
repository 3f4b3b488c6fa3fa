#include "network.hpp"

#include <algorithm>
#include <functional>
#include <map>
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

}  // namespace

Network::Network(const Netlist& netlist, std::vector<Model> models) : netlist_(netlist) {
    // Variable nodes: one per (instance, local index).
    UnionFind uf;
    std::vector<std::vector<int32_t>> node_of(models.size());
    for (std::size_t i = 0; i < models.size(); ++i) {
        Inst in;
        in.model = std::move(models[i]);
        const int32_t n = in.model.n;
        node_of[i].resize(static_cast<std::size_t>(n));
        for (int32_t j = 0; j < n; ++j) node_of[i][static_cast<std::size_t>(j)] = uf.add();
        in.global.assign(static_cast<std::size_t>(n), -1);
        in.x.assign(static_cast<std::size_t>(n), 0.0);
        in.modes.assign(static_cast<std::size_t>(std::max(in.model.modes.size, 0)), 0);
        in.modes_before = in.modes;
        in.results.assign(static_cast<std::size_t>(std::max(in.model.asserts.size, 0)), 1);
        std::size_t scratch = static_cast<std::size_t>(n) + 1;
        for (const auto& e : in.model.equations) scratch = std::max(scratch, e.pattern.size() + e.derivatives.size());
        in.scratch.assign(std::max<std::size_t>(scratch, static_cast<std::size_t>(in.model.zc.size)), 0.0);
        in.in = EvalInputs{in.x.data(), in.modes.empty() ? nullptr : in.modes.data(), nullptr, nullptr, in.model.params};
        in.index = static_cast<int32_t>(i);
        inst_.push_back(std::move(in));
    }

    auto locate = [&](const VarRef& r) -> std::pair<std::size_t, int32_t> {
        std::size_t i = 0;
        while (i < netlist.instances.size() && netlist.instances[i].name != r.instance) ++i;
        if (i == netlist.instances.size())
            throw AssemblyError(located(netlist, r.line) + ": '" + r.text() + "': no such component instance");
        const Model& m = inst_[i].model;
        int32_t j = m.index_of(r.variable);
        if (j < 0 && r.variable.size() > 3 && r.variable.rfind("x[", 0) == 0 && r.variable.back() == ']') {
            try {
                j = std::stoi(r.variable.substr(2, r.variable.size() - 3));
            } catch (...) {
                j = -1;
            }
            if (j < 2 || j >= m.n) j = -1;
        }
        if (j < 0) {
            std::string known;
            for (const auto& s : m.names)
                if (!s.empty()) known += (known.empty() ? "" : ", ") + s;
            throw AssemblyError(located(netlist, r.line) + ": '" + r.text() + "': " + m.deliverable +
                                " has no variable '" + r.variable + "'; expected one of: " + known);
        }
        return {i, j};
    };
    auto node = [&](const VarRef& r) {
        auto [i, j] = locate(r);
        return node_of[i][static_cast<std::size_t>(j)];
    };

    for (const auto& c : netlist.connections)
        for (std::size_t k = 1; k < c.vars.size(); ++k) uf.unite(node(c.vars[0]), node(c.vars[k]));

    // Which classes are used by an equation, and which carry a derivative.
    std::vector<char> used(uf.parent.size(), 0), deriv(uf.parent.size(), 0);
    for (std::size_t i = 0; i < inst_.size(); ++i)
        for (const auto& e : inst_[i].model.equations) {
            for (int32_t j : e.pattern) used[static_cast<std::size_t>(uf.find(node_of[i][static_cast<std::size_t>(j)]))] = 1;
            for (int32_t j : e.derivatives) {
                const auto r = static_cast<std::size_t>(uf.find(node_of[i][static_cast<std::size_t>(j)]));
                used[r] = 1;
                deriv[r] = 1;
            }
        }
    for (const auto& nb : netlist.nodes)
        for (const auto& t : nb.terms) used[static_cast<std::size_t>(uf.find(node(t.second)))] = 1;
    for (const auto& r : netlist.references) used[static_cast<std::size_t>(uf.find(node(r.var)))] = 1;
    for (const auto& r : netlist.inputs) used[static_cast<std::size_t>(uf.find(node(r.var)))] = 1;

    std::vector<int32_t> unknown_of_class(uf.parent.size(), -1);
    for (std::size_t i = 0; i < inst_.size(); ++i) {
        const Model& m = inst_[i].model;
        for (int32_t j = 0; j < m.n; ++j) {
            const auto r = static_cast<std::size_t>(uf.find(node_of[i][static_cast<std::size_t>(j)]));
            if (!used[r]) continue;
            if (unknown_of_class[r] < 0) {
                unknown_of_class[r] = static_cast<int32_t>(unknown_names_.size());
                const std::string& nm = m.names[static_cast<std::size_t>(j)];
                unknown_names_.push_back(netlist.instances[i].name + "." + (nm.empty() ? "x[" + std::to_string(j) + "]" : nm));
                differential_.push_back(deriv[r] != 0);
            }
            inst_[i].global[static_cast<std::size_t>(j)] = unknown_of_class[r];
        }
    }
    auto unknown = [&](const VarRef& r) { return unknown_of_class[static_cast<std::size_t>(uf.find(node(r)))]; };

    // Equations and their incidence.
    std::vector<std::vector<int32_t>> incidence;
    std::set<std::pair<int32_t, int32_t>> entries;  // (column, row)
    for (std::size_t i = 0; i < inst_.size(); ++i) {
        Inst& in = inst_[i];
        for (std::size_t k = 0; k < in.model.equations.size(); ++k) {
            const auto& e = in.model.equations[k];
            CompEq ce{i, k, {}, {}, {}, {}, {}, {}};
            const auto row = static_cast<int32_t>(equation_names_.size());
            std::vector<int32_t> inc;
            if (e.linear) {
                std::vector<double> coeffs(static_cast<std::size_t>(in.model.n), 0.0);
                enter_call(in.index, Method::Coefficients);
                e.coefficients(in.model.params, coeffs.data());
                leave_call();
                for (int32_t j : e.pattern) ce.row.emplace_back(j, coeffs[static_cast<std::size_t>(j)]);
            }
            for (int32_t j : e.pattern) inc.push_back(in.global[static_cast<std::size_t>(j)]);
            if (e.differential) {
                ce.m.assign(e.derivatives.size(), 0.0);
                enter_call(in.index, Method::DerivativeValues);
                e.derivative_values(&in.in, ce.m.data());
                leave_call();
                for (int32_t j : e.derivatives) {
                    ce.deriv_unknown.push_back(in.global[static_cast<std::size_t>(j)]);
                    inc.push_back(in.global[static_cast<std::size_t>(j)]);
                }
            }
            for (int32_t u : inc) entries.emplace(u, row);
            incidence.push_back(inc);
            equation_names_.push_back(netlist.instances[i].name + " equation " + std::to_string(k) + " (" +
                                      in.model.deliverable + ")");
            comp_.push_back(std::move(ce));
        }
    }
    auto add_lin = [&](LinEq l, const std::string& name) {
        const auto row = static_cast<int32_t>(equation_names_.size());
        std::vector<int32_t> inc;
        for (const auto& t : l.terms) {
            entries.emplace(t.first, row);
            inc.push_back(t.first);
        }
        incidence.push_back(inc);
        equation_names_.push_back(name);
        lin_.push_back(std::move(l));
    };
    for (const auto& nb : netlist.nodes) {
        LinEq l;
        std::map<int32_t, double> sum;
        for (const auto& t : nb.terms) sum[unknown(t.second)] += t.first;
        for (const auto& [u, c] : sum) l.terms.emplace_back(u, c);
        add_lin(std::move(l), "node balance at " + located(netlist, nb.line));
    }
    for (const auto& r : netlist.references) {
        LinEq l;
        l.terms.emplace_back(unknown(r.var), 1.0);
        l.constant = r.value;
        add_lin(std::move(l), "reference " + r.var.text() + " at " + located(netlist, r.var.line));
    }
    for (const auto& r : netlist.inputs) {
        LinEq l;
        l.terms.emplace_back(unknown(r.var), 1.0);
        l.f = &r.f;
        add_lin(std::move(l), "input " + r.var.text() + " at " + located(netlist, r.var.line));
    }

    // Square and structurally non-singular: a perfect matching of equations to unknowns.
    const std::size_t n_eq = equation_names_.size(), n_un = unknown_names_.size();
    std::vector<int32_t> match_un(n_un, -1), match_eq(n_eq, -1);
    std::vector<int32_t> seen(n_un, -1);
    std::function<bool(int32_t, int32_t)> augment = [&](int32_t eq, int32_t stamp) {
        for (int32_t u : incidence[static_cast<std::size_t>(eq)]) {
            if (seen[static_cast<std::size_t>(u)] == stamp) continue;
            seen[static_cast<std::size_t>(u)] = stamp;
            if (match_un[static_cast<std::size_t>(u)] < 0 || augment(match_un[static_cast<std::size_t>(u)], stamp)) {
                match_un[static_cast<std::size_t>(u)] = eq;
                match_eq[static_cast<std::size_t>(eq)] = u;
                return true;
            }
        }
        return false;
    };
    for (std::size_t e = 0; e < n_eq; ++e) augment(static_cast<int32_t>(e), static_cast<int32_t>(e));
    std::vector<std::string> free_eq, free_un;
    for (std::size_t e = 0; e < n_eq; ++e)
        if (match_eq[e] < 0) free_eq.push_back(equation_names_[e]);
    for (std::size_t u = 0; u < n_un; ++u)
        if (match_un[u] < 0) free_un.push_back(unknown_names_[u]);
    if (!free_eq.empty() || !free_un.empty()) {
        std::ostringstream m;
        m << netlist.file << ": the network is " << (n_eq == n_un ? "structurally singular" : "not square") << ": "
          << n_eq << " equations, " << n_un << " unknowns";
        if (!free_un.empty()) {
            m << "\n  variables no equation determines:";
            for (const auto& s : free_un) m << "\n    " << s;
        }
        if (!free_eq.empty()) {
            m << "\n  equations left without a variable:";
            for (const auto& s : free_eq) m << "\n    " << s;
        }
        throw AssemblyError(m.str());
    }

    // Sparse pattern (compressed columns) and the slot of every contribution.
    colptr_.assign(n_un + 1, 0);
    for (const auto& [c, r] : entries) {
        ++colptr_[static_cast<std::size_t>(c) + 1];
        rowind_.push_back(r);
    }
    std::partial_sum(colptr_.begin(), colptr_.end(), colptr_.begin());
    auto slot = [&](int32_t col, int32_t row) -> int64_t {
        const auto b = rowind_.begin() + colptr_[static_cast<std::size_t>(col)];
        const auto e = rowind_.begin() + colptr_[static_cast<std::size_t>(col) + 1];
        return std::lower_bound(b, e, static_cast<int64_t>(row)) - rowind_.begin();
    };
    for (std::size_t r = 0; r < comp_.size(); ++r) {
        CompEq& ce = comp_[r];
        const Inst& in = inst_[ce.instance];
        const auto& e = in.model.equations[ce.equation];
        for (int32_t j : e.pattern) {
            const int64_t s = slot(in.global[static_cast<std::size_t>(j)], static_cast<int32_t>(r));
            (e.linear ? ce.row_slots : ce.jac_slots).push_back(s);
        }
        for (int32_t u : ce.deriv_unknown) ce.deriv_slots.push_back(slot(u, static_cast<int32_t>(r)));
    }
    for (std::size_t k = 0; k < lin_.size(); ++k)
        for (const auto& t : lin_[k].terms) lin_[k].slots.push_back(slot(t.first, static_cast<int32_t>(comp_.size() + k)));
    for (const auto& in : inst_) n_roots_ += static_cast<std::size_t>(std::max(in.model.zc.size, 0));
}

int32_t Network::unknown_of(const VarRef& r) const {
    for (std::size_t u = 0; u < unknown_names_.size(); ++u)
        if (unknown_names_[u] == r.text()) return static_cast<int32_t>(u);
    // An identified variable is known by the name of its first member; search the members.
    for (std::size_t i = 0; i < inst_.size(); ++i) {
        if (netlist_.instances[i].name != r.instance) continue;
        const Model& m = inst_[i].model;
        int32_t j = m.index_of(r.variable);
        if (j >= 0 && inst_[i].global[static_cast<std::size_t>(j)] >= 0) return inst_[i].global[static_cast<std::size_t>(j)];
    }
    throw AssemblyError(located(netlist_, r.line) + ": '" + r.text() + "': not an unknown of the network (no equation uses it)");
}

void Network::gather(Inst& in, const double* y) {
    for (std::size_t j = 0; j < in.global.size(); ++j)
        if (in.global[j] >= 0) in.x[j] = y[in.global[j]];
}

void Network::call(MethodFn fn, Method m, Inst& in, void* out) {
    enter_call(in.index, m);
    fn(&in.in, out);
    ++calls_;
    if (duplicate_calls) fn(&in.in, out);
    leave_call();
}

void Network::residual(double t, const double* y, const double* yp, double* res) {
    g_call_site.time = t;
    std::size_t r = 0;
    std::size_t current = static_cast<std::size_t>(-1);
    for (const CompEq& ce : comp_) {
        Inst& in = inst_[ce.instance];
        if (ce.instance != current) {
            gather(in, y);
            current = ce.instance;
        }
        const auto& e = in.model.equations[ce.equation];
        double f = 0;
        if (e.linear) {
            for (const auto& [j, c] : ce.row) f += c * in.x[static_cast<std::size_t>(j)];
        } else {
            call(e.residual, Method::Residual, in, &f);
        }
        for (std::size_t k = 0; k < ce.m.size(); ++k) f -= ce.m[k] * yp[ce.deriv_unknown[k]];
        res[r++] = f;
    }
    for (const LinEq& l : lin_) {
        double s = 0;
        for (const auto& [u, c] : l.terms) s += c * y[u];
        res[r++] = s - (l.f ? l.f->at(t, epoch_) : l.constant);
    }
}

void Network::jacobian(double t, double cj, const double* y, double* values) {
    g_call_site.time = t;
    std::fill(values, values + rowind_.size(), 0.0);
    std::size_t current = static_cast<std::size_t>(-1);
    for (const CompEq& ce : comp_) {
        Inst& in = inst_[ce.instance];
        const auto& e = in.model.equations[ce.equation];
        if (e.linear) {
            for (std::size_t k = 0; k < ce.row.size(); ++k) values[ce.row_slots[k]] += ce.row[k].second;
        } else {
            if (ce.instance != current) {
                gather(in, y);
                current = ce.instance;
            }
            call(e.jacobian, Method::Jacobian, in, in.scratch.data());
            for (std::size_t k = 0; k < ce.jac_slots.size(); ++k) values[ce.jac_slots[k]] += in.scratch[k];
        }
        for (std::size_t k = 0; k < ce.m.size(); ++k) values[ce.deriv_slots[k]] -= cj * ce.m[k];
    }
    for (const LinEq& l : lin_)
        for (std::size_t k = 0; k < l.terms.size(); ++k) values[l.slots[k]] += l.terms[k].second;
}

bool Network::update_modes(const double* y) {
    bool changed = false;
    for (Inst& in : inst_) {
        if (in.modes.empty()) continue;
        gather(in, y);
        in.modes_before = in.modes;  // same size: no allocation
        call(in.model.modes.fn, Method::Modes, in, in.modes.data());
        changed = changed || in.modes_before != in.modes;
    }
    return changed;
}

void Network::roots(const double* y, double* g) {
    for (Inst& in : inst_) {
        if (in.model.zc.size <= 0) continue;
        gather(in, y);
        call(in.model.zc.fn, Method::ZeroCrossings, in, g);
        g += in.model.zc.size;
    }
}

std::string Network::root_name(std::size_t k) const {
    for (std::size_t i = 0; i < inst_.size(); ++i) {
        const auto n = static_cast<std::size_t>(std::max(inst_[i].model.zc.size, 0));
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
        if (in.results.empty()) continue;
        call(in.model.asserts.fn, Method::Assertions, in, in.results.data());
        for (std::size_t k = 0; k < in.results.size(); ++k)
            if (in.results[k] == 0) failed.push_back({i, k, in.model.assert_infos[k].diag.kind == 0});
    }
    return failed;
}

std::string Network::describe(const Failure& f) const {
    const Model& m = inst_[f.instance].model;
    const AssertInfo& a = m.assert_infos[f.index];
    const SourceRange& r = m.assert_ranges[a.diag.first_range];
    std::ostringstream s;
    s << (f.error ? "error" : "warning") << " in " << netlist_.instances[f.instance].name << ": " << r.file << ":"
      << r.begin_line << ":" << r.begin_col << "-" << r.end_line << ":" << r.end_col << ": " << a.message << " ("
      << a.identifier << ")";
    return s.str();
}

void Network::start_values(std::vector<double>& y, std::vector<bool>& fixed) const {
    y.assign(size(), 0.0);
    fixed.assign(size(), false);
    for (const auto& sv : netlist_.start_values) {
        const int32_t u = unknown_of(sv.var);
        y[static_cast<std::size_t>(u)] = sv.value;
        if (sv.fixed) fixed[static_cast<std::size_t>(u)] = true;
    }
}

}  // namespace zelsim
