/*
 * Turns a netlist and one model per instance into a square sparse DAE and evaluates it for a
 * solver. The constructor merges connected variables with a union-find, numbers the merged classes
 * in use, stacks component and linear rows, demands a perfect matching of rows to unknowns and
 * stores for every contribution its slot in the compressed-column values. After that the
 * evaluators copy y into each instance's x and call the plug-in through an EvalInputs that points
 * at that x and the current modes. Those two arrays are shared state: failed_assertions copies
 * nothing and judges the point an earlier call left there.
 */
#include "network.hpp"

#include "zelhost/suggest.hpp"

#include <algorithm>
#include <charconv>
#include <functional>
#include <map>
#include <numeric>
#include <set>
#include <sstream>

namespace zelsim {

namespace {

// Disjoint sets of variable nodes, each represented by its smallest index. Uniting 5 with 3 and
// then 7 with 5 gives root 3 for all of them.
struct UnionFind {
    std::vector<int32_t> parent;
    int32_t add() {
        parent.push_back(static_cast<int32_t>(parent.size()));
        return parent.back();
    }
    // Halves the path while walking it: each step repoints a node to its grandparent, so later
    // lookups get shorter.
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
// Adds up the signs per unknown, so two references to one unknown written with + give a single
// term of coefficient 2. A term that cancels is still returned, with coefficient 0, so that the
// caller can report it; the terms come out in ascending order of unknown.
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

// The local index a reference names in its instance's model: a short name of
// the manifest, or x[N] (decimal digits, checked by the reader) with 2 <= N < n.
int32_t local_index(const Netlist& nl, const Model& m, const VarRef& r) {
    const std::string where = located(nl, r.line) + ": '" + r.text() + "': ";
    // A manifest name wins over the x[N] form, which is parsed only when no name matches.
    if (const int32_t j = m.index_of(r.variable); j >= 0) return j;
    if (r.variable.rfind("x[", 0) == 0) {
        int64_t j = -1;
        const char* b = r.variable.data() + 2;
        // The digits lie between "x[" and the final "]". With n = 5, x[4] gives 4, while x[1] and
        // x[5] fall outside 2..4 and throw; a number too large for int64_t fails through ec.
        const char* e = r.variable.data() + r.variable.size() - 1;
        const auto [end, ec] = std::from_chars(b, e, j);
        if (ec == std::errc{} && end == e && j >= 2 && j < m.n) return static_cast<int32_t>(j);
        throw AssemblyError(where + m.deliverable + " has the variables " + index_range(m) +
                            " (x[0] and x[1] are never read)");
    }
    std::vector<std::string> names;
    for (const auto& s : m.names)
        if (!s.empty()) names.push_back(s);
    const std::string known = zelhost::joined(names);
    if (known.empty())
        throw AssemblyError(where + m.deliverable + " has no variable names (no manifest lists it); name its variables " +
                            index_range(m));
    throw AssemblyError(where + m.deliverable + " has no variable '" + r.variable + "'; expected one of: " + known +
                        " (or " + index_range(m) + ")" + zelhost::did_you_mean(r.variable, names));
}

// What the network relies on of every model: names for its n variables,
// lists and derivative variables within them, and for each differential
// equation the variables whose derivatives it carries.
void check_models(const Netlist& nl, const std::vector<Model>& models) {
    // Models and instances are paired by position from here on, so the counts must agree before
    // anything is indexed.
    if (models.size() != nl.instances.size())
        throw AssemblyError(nl.file + ": " + std::to_string(models.size()) + " models for " +
                            std::to_string(nl.instances.size()) + " instances");
    for (std::size_t i = 0; i < models.size(); ++i) {
        const Model& m = models[i];
        const std::string where = located(nl, nl.instances[i].line) + ": '" + nl.instances[i].name + "': ";
        // A negative n has to be refused first, because the constructor casts n to an unsigned
        // size for its buffers.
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

// The netlist is held by reference and the input rows keep pointers to its time functions, so it
// must outlive the network and stay unmoved.
Network::Network(const Netlist& netlist, std::vector<Model> models) : netlist_(netlist) {
    check_models(netlist, models);
    for (std::size_t i = 0; i < netlist.instances.size(); ++i) instance_of_.emplace(netlist.instances[i].name, i);
    // Variable nodes: one per (instance, local index).
    UnionFind uf;
    // node_of[i][j] is the union-find node of local variable j in instance i.
    std::vector<std::vector<int32_t>> node_of(models.size());
    for (std::size_t i = 0; i < models.size(); ++i) {
        Inst in;
        // The model moves into the Inst, so everything below reads inst_[i].model and no longer
        // models[i].
        in.model = std::move(models[i]);
        const int32_t n = in.model.n;
        node_of[i].resize(static_cast<std::size_t>(n));
        for (int32_t j = 0; j < n; ++j) node_of[i][static_cast<std::size_t>(j)] = uf.add();
        in.global.assign(static_cast<std::size_t>(n), -1);
        in.x.assign(static_cast<std::size_t>(n), 0.0);
        // A negative size is clamped to an empty vector, which update_modes takes as "no modes"
        // and skips.
        in.modes.assign(static_cast<std::size_t>(std::max(in.model.modes.size, 0)), 0);
        in.modes_before = in.modes;
        // Results start at 1 because 0 is what counts as a failed assertion.
        in.results.assign(static_cast<std::size_t>(std::max(in.model.asserts.size, 0)), 1);
        // One buffer serves the calls that return several values, so it takes the largest need.
        // With n = 3 and an equation of 3 pattern entries and 2 derivatives it holds at least
        // max(4, 5) = 5 values.
        std::size_t scratch = static_cast<std::size_t>(n) + 1;
        for (const auto& e : in.model.equations) scratch = std::max(scratch, e.pattern.size() + e.derivatives.size());
        in.scratch.assign(std::max<std::size_t>(scratch, static_cast<std::size_t>(in.model.zc.size)), 0.0);
        // These are raw pointers into the heap buffers of x and modes. Moving the Inst keeps them
        // valid, since a moved vector hands over its buffer; copying the Inst or resizing either
        // vector would leave them aimed at the wrong memory.
        in.in = EvalInputs{in.x.data(), in.modes.empty() ? nullptr : in.modes.data(), nullptr, nullptr, in.model.params};
        in.index = static_cast<int32_t>(i);
        inst_.push_back(std::move(in));
    }

    auto locate = [&](const VarRef& r) -> std::pair<std::size_t, int32_t> {
        const std::size_t i = instance_index(r);
        if (i == netlist.instances.size())
            throw AssemblyError(located(netlist, r.line) + ": '" + r.text() + "': no such component instance");
        return {i, local_index(netlist, inst_[i].model, r)};
    };
    auto node = [&](const VarRef& r) {
        auto [i, j] = locate(r);
        return node_of[i][static_cast<std::size_t>(j)];
    };

    // All members are united with the first one, so a connection of fewer than two variables
    // changes nothing.
    for (const auto& c : netlist.connections)
        for (std::size_t k = 1; k < c.vars.size(); ++k) uf.unite(node(c.vars[0]), node(c.vars[k]));

    // Which classes are used by an equation, and which carry a derivative.
    std::vector<char> used(uf.parent.size(), 0), deriv(uf.parent.size(), 0);
    // The flags are set at the class root, so all unions must be done by now; a later one could
    // move a root away from its flag.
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
    // A reference or an input counts as a use by itself, so a variable that no component equation
    // reads can still become an unknown here.
    for (const auto& r : netlist.references) used[static_cast<std::size_t>(uf.find(node(r.var)))] = 1;
    for (const auto& r : netlist.inputs) used[static_cast<std::size_t>(uf.find(node(r.var)))] = 1;

    std::vector<int32_t> unknown_of_class(uf.parent.size(), -1);
    // Unknowns are numbered by instance, then by local index, and the first member met names the
    // class. If x[2] of a is connected to x[2] of b and neither has a manifest name, both map to
    // one unknown called "a.x[2]".
    for (std::size_t i = 0; i < inst_.size(); ++i) {
        const Model& m = inst_[i].model;
        for (int32_t j = 0; j < m.n; ++j) {
            const auto r = static_cast<std::size_t>(uf.find(node_of[i][static_cast<std::size_t>(j)]));
            // Variables of an unused class keep global -1; gather skips them and their x stays 0.
            if (!used[r]) continue;
            if (unknown_of_class[r] < 0) {
                unknown_of_class[r] = static_cast<int32_t>(unknown_names_.size());
                const std::string& nm = m.names[static_cast<std::size_t>(j)];
                unknown_names_.push_back(netlist.instances[i].name + "." + (nm.empty() ? "x[" + std::to_string(j) + "]" : nm));
                // One member with a derivative makes the whole class differential.
                differential_.push_back(deriv[r] != 0);
            }
            inst_[i].global[static_cast<std::size_t>(j)] = unknown_of_class[r];
        }
    }
    // Valid for the variables of node balances, references and inputs, whose classes were all
    // marked as used above; for others it can return -1.
    auto unknown = [&](const VarRef& r) { return unknown_of_class[static_cast<std::size_t>(uf.find(node(r)))]; };

    // Equations and their incidence.
    std::vector<std::vector<int32_t>> incidence;
    // Ordering by column and then row is exactly the compressed-column order, and the set merges
    // repeated contributions to one position.
    std::set<std::pair<int32_t, int32_t>> entries;  // (column, row)
    for (std::size_t i = 0; i < inst_.size(); ++i) {
        Inst& in = inst_[i];
        for (std::size_t k = 0; k < in.model.equations.size(); ++k) {
            const auto& e = in.model.equations[k];
            CompEq ce{i, k, {}, {}, {}, {}, {}, {}};
            // Component rows are added before any linear row, so comp_[r] is row r and lin_[k] is
            // row comp_.size() + k. The slot loops below depend on this.
            const auto row = static_cast<int32_t>(equation_names_.size());
            std::vector<int32_t> inc;
            if (e.linear) {
                // The plug-in fills a dense row over all n variables, of which only the pattern
                // entries are kept. This happens once, so a linear equation's residual and
                // Jacobian need no further call.
                std::vector<double> coeffs(static_cast<std::size_t>(in.model.n), 0.0);
                enter_call(in.index, Method::Coefficients);
                e.coefficients(in.model.params, coeffs.data());
                leave_call();
                for (int32_t j : e.pattern) ce.row.emplace_back(j, coeffs[static_cast<std::size_t>(j)]);
            }
            // Two local variables connected to each other put the same unknown in twice. They
            // share one matrix slot, where jacobian adds both contributions.
            for (int32_t j : e.pattern) inc.push_back(in.global[static_cast<std::size_t>(j)]);
            if (e.differential) {
                ce.m.assign(e.derivatives.size(), 0.0);
                enter_call(in.index, Method::DerivativeValues);
                // The m_i are evaluated here once, while x and modes are still all zero, and
                // residual and jacobian then treat them as constants.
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
    std::vector<std::string> notes;  // per equation row, for the structure report: why it reads what it reads
    for (const auto& nb : netlist.nodes) {
        LinEq l;
        std::string cancelled;
        for (const NodeTerm& t : node_terms(nb, unknown)) {
            // A cancelled term must not enter the row: its structural entry would let the matching
            // pair this balance with an unknown it does not determine.
            if (t.coefficient != 0) l.terms.emplace_back(t.unknown, t.coefficient);
            if (t.written.size() < 2) continue;
            const std::string& name = unknown_names_[static_cast<std::size_t>(t.unknown)];
            const std::string as = "'" + joined(t.written, "' and '") + "'";
            const std::string effect =
                t.coefficient == 0 ? "they cancel, and the balance no longer contains it"
                                   : "the balance holds " + std::to_string(static_cast<int>(t.coefficient)) + " * " + name;
            warnings_.push_back("warning: " + located(netlist, nb.line) + ": node balance names " + name +
                                " more than once (" + as + "): " + effect);
            if (t.coefficient == 0) cancelled += (cancelled.empty() ? "" : ", ") + as + " cancel";
        }
        // Padding to the present row count puts the note at the index add_lin is about to use.
        // With 6 rows so far, the note becomes notes[6] and the balance becomes row 6.
        notes.resize(equation_names_.size());
        notes.push_back(cancelled);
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
        // Only the address is stored; residual evaluates the function at its own t and uses it in
        // place of the constant.
        l.f = &r.f;
        add_lin(std::move(l), "input " + r.var.text() + " at " + located(netlist, r.var.line));
    }

    for (const auto& nominal : netlist.nominals) (void)unknown_of(nominal.first);  // names checked before anything runs

    // Square and structurally non-singular: a perfect matching of equations to unknowns.
    const Incidence inc{unknown_names_.size(), std::move(incidence)};
    if (const Matching m = maximum_matching(inc); !m.perfect()) {
        // References and inputs add no notes, so the list is padded to one entry per row before
        // the report indexes it.
        notes.resize(equation_names_.size());
        throw AssemblyError(structure_report(inc, m, notes));
    }
    warn_about_parameters();
    warn_about_start_values();

    // Sparse pattern (compressed columns) and the slot of every contribution.
    colptr_.assign(unknown_names_.size() + 1, 0);
    for (const auto& [c, r] : entries) {
        // Counting into position c + 1 lets the running sum below produce the column starts:
        // columns with 2, 1 and 3 entries give 0, 2, 1, 3 and then 0, 2, 3, 6.
        ++colptr_[static_cast<std::size_t>(c) + 1];
        rowind_.push_back(r);
    }
    std::partial_sum(colptr_.begin(), colptr_.end(), colptr_.begin());
    // Binary search within one column, whose rows are ascending. The pair must be in entries,
    // because lower_bound would otherwise return the slot of a neighbour.
    auto slot = [&](int32_t col, int32_t row) -> int64_t {
        const auto b = rowind_.begin() + colptr_[static_cast<std::size_t>(col)];
        const auto e = rowind_.begin() + colptr_[static_cast<std::size_t>(col) + 1];
        return std::lower_bound(b, e, static_cast<int64_t>(row)) - rowind_.begin();
    };
    for (std::size_t r = 0; r < comp_.size(); ++r) {
        CompEq& ce = comp_[r];
        const Inst& in = inst_[ce.instance];
        const auto& e = in.model.equations[ce.equation];
        // Slots are stored in pattern order, parallel to the coefficients in ce.row or to the
        // values the plug-in's Jacobian writes.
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

// The instance count stands for "not found", so callers must compare before they index.
std::size_t Network::instance_index(const VarRef& r) const {
    const auto it = instance_of_.find(r.instance);
    return it == instance_of_.end() ? netlist_.instances.size() : it->second;
}

int32_t Network::unknown_of(const VarRef& r) const {
    // By its own instance, so that a member of a connection (known by the
    // name of its first member) and x[N] resolve alike.
    if (const std::size_t i = instance_index(r); i < inst_.size()) {
        // A variable name the model lacks throws inside local_index; the error below covers a
        // missing instance and a variable whose global index is -1.
        const int32_t u = inst_[i].global[static_cast<std::size_t>(local_index(netlist_, inst_[i].model, r))];
        if (u >= 0) return u;
    }
    throw AssemblyError(located(netlist_, r.line) + ": '" + r.text() + "': not an unknown of the network (no equation uses it)");
}

void Network::gather(Inst& in, const double* y) {
    for (std::size_t j = 0; j < in.global.size(); ++j)
        if (in.global[j] >= 0) in.x[j] = y[in.global[j]];
}

// Every evaluator goes through here, so calls_ counts them alike. The repeat under duplicate_calls
// overwrites the same output and is left out of the count.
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
    // The largest size_t matches no instance, so the first equation always gathers. Equations of
    // one instance are adjacent in comp_, which makes one gather per instance enough.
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
        // Algebraic equations have an empty m and skip this. For 2 * y' = F with F = 6 and y' = 3
        // the residual is 6 - 2 * 3 = 0.
        for (std::size_t k = 0; k < ce.m.size(); ++k) f -= ce.m[k] * yp[ce.deriv_unknown[k]];
        res[r++] = f;
    }
    for (const LinEq& l : lin_) {
        double s = 0;
        for (const auto& [u, c] : l.terms) s += c * y[u];
        // The epoch tells the input function which side of a jump to take when t lies right on it.
        res[r++] = s - (l.f ? l.f->at(t, epoch_) : l.constant);
    }
}

void Network::jacobian(double t, double cj, const double* y, double* values) {
    g_call_site.time = t;
    // The slots are only ever added to, so the array, which needs rowind_.size() places, has to
    // start from zero.
    std::fill(values, values + rowind_.size(), 0.0);
    std::size_t current = static_cast<std::size_t>(-1);
    for (const CompEq& ce : comp_) {
        Inst& in = inst_[ce.instance];
        const auto& e = in.model.equations[ce.equation];
        if (e.linear) {
            for (std::size_t k = 0; k < ce.row.size(); ++k) values[ce.row_slots[k]] += ce.row[k].second;
        } else {
            // Only nonlinear equations read x, so an instance with linear equations alone is not
            // gathered and keeps its earlier x.
            if (ce.instance != current) {
                gather(in, y);
                current = ce.instance;
            }
            call(e.jacobian, Method::Jacobian, in, in.scratch.data());
            for (std::size_t k = 0; k < ce.jac_slots.size(); ++k) values[ce.jac_slots[k]] += in.scratch[k];
        }
        // The term -m * y' contributes -m to dG/dy', which enters scaled by cj: m = 2 and cj = 100
        // add -200.
        for (std::size_t k = 0; k < ce.m.size(); ++k) values[ce.deriv_slots[k]] -= cj * ce.m[k];
    }
    // An input's f(t) does not depend on y, so these rows contribute just their coefficients.
    for (const LinEq& l : lin_)
        for (std::size_t k = 0; k < l.terms.size(); ++k) values[l.slots[k]] += l.terms[k].second;
}

// Makes one pass over all instances and does not stop at the first change. Since the modes are
// written into the array that EvalInputs points at, the next plug-in call already sees them.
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

// g needs n_roots() places and is filled instance by instance, the order root_name counts in.
void Network::roots(const double* y, double* g) {
    for (Inst& in : inst_) {
        if (in.model.zc.size <= 0) continue;
        gather(in, y);
        call(in.model.zc.fn, Method::ZeroCrossings, in, g);
        g += in.model.zc.size;
    }
}

// Walks the same order as roots. With 2, 0 and 3 crossings, k = 3 becomes 1 after the first
// instance and names crossing 1 of the third; an index past the end gives "?".
std::string Network::root_name(std::size_t k) const {
    for (std::size_t i = 0; i < inst_.size(); ++i) {
        const auto n = static_cast<std::size_t>(std::max(inst_[i].model.zc.size, 0));
        if (k < n) return netlist_.instances[i].name + " zero-crossing " + std::to_string(k);
        k -= n;
    }
    return "?";
}

// There is no gather here: x must already hold the point to be judged, for instance from residual,
// and the modes must be up to date. The returned list is reused by the next call.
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
    const std::vector<std::string> read = check_reads(f);
    std::string reads_text;
    for (const auto& v : read) reads_text += (reads_text.empty() ? "; its check reads " : ", ") + v;
    s << (f.error ? "error" : "warning") << " in " << netlist_.instances[f.instance].name << " (" << m.deliverable
      << reads_text << "): " << r.file << ":"
      << r.begin_line << ":" << r.begin_col << "-" << r.end_line << ":" << r.end_col << ": " << a.message << " ("
      << a.identifier << ")";
    return s.str();
}

// Unknowns without an entry start at 0 and are not fixed. When two entries reach one unknown, the
// later value wins, but a fixed flag stays set once given.
void Network::start_values(std::vector<double>& y, std::vector<bool>& fixed) const {
    y.assign(size(), 0.0);
    fixed.assign(size(), false);
    for (const auto& sv : netlist_.start_values) {
        const int32_t u = unknown_of(sv.var);
        y[static_cast<std::size_t>(u)] = sv.value;
        if (sv.fixed) fixed[static_cast<std::size_t>(u)] = true;
    }
}

std::vector<std::string> Network::unknown_units() const {
    std::vector<std::string> unit(size());
    for (const Inst& in : inst_)
        for (std::size_t j = 0; j < in.global.size(); ++j)
            if (in.global[j] >= 0 && unit[static_cast<std::size_t>(in.global[j])].empty() && j < in.model.units.size())
                unit[static_cast<std::size_t>(in.global[j])] = in.model.units[j];
    return unit;
}

std::vector<double> Network::unknown_nominals() const {
    std::vector<double> nominal(size(), 0.0);
    for (const Inst& in : inst_)
        for (std::size_t j = 0; j < in.global.size(); ++j)
            if (in.global[j] >= 0 && j < in.model.nominals.size()) {
                double& n = nominal[static_cast<std::size_t>(in.global[j])];
                n = std::max(n, in.model.nominals[j]);
            }
    // An unknown for which no model gives a positive magnitude gets 1, so that the result can
    // serve as a scale.
    for (double& n : nominal)
        if (!(n > 0)) n = 1.0;
    // Applied last, so that the netlist's value replaces whatever the models gave, larger or
    // smaller.
    for (const auto& [var, value] : netlist_.nominals) nominal[static_cast<std::size_t>(unknown_of(var))] = value;
    return nominal;
}

}  // namespace zelsim
