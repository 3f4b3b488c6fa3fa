// The builder's steps (network_build.hpp), and how variables become unknowns:
// identified by [[connect]], used by some row, numbered partition by partition.
#include "network_build.hpp"

#include <algorithm>
#include <cmath>

#include "network_assembly.hpp"

namespace zelsim {

namespace {

// What the network relies on of every model: names for its n variables,
// lists and derivative variables within them, and for each differential
// equation the variables whose derivatives it carries.
void check_models(const Netlist& nl, const std::vector<Model>& models) {
    if (models.size() != nl.instances.size())
        throw AssemblyError(nl.file + ": " + std::to_string(models.size()) + " models for " +
                            std::to_string(nl.instances.size()) + " instances");
    for (std::size_t i = 0; i < models.size(); ++i) {
        const Model& m = models[i];
        const std::string where = netlist_location(nl, nl.instances[i].line) + ": '" + nl.instances[i].name + "': ";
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

// A clocked block states its own steps: no derivatives.
void NetworkBuilder::Assembly::reject_clocked_derivatives() const {
    for (std::size_t i = 0; i < net.inst_.size(); ++i) {
        const Inst& in = net.inst_[i];
        if (in.clock < 0) continue;
        for (std::size_t k = 0; k < in.model->equations.size(); ++k)
            if (in.model->equations[k].differential)
                throw AssemblyError(netlist_location(nl, nl.instances[i].line) + ": '" + nl.instances[i].name + "': on clock '" +
                                    nl.clocks[static_cast<std::size_t>(in.clock)].name + "', but equation " +
                                    std::to_string(k) + " of " + in.model->deliverable +
                                    " is differential; a clocked block states its own steps (feed a state back "
                                    "through [[previous]]) and a differential one runs continuously");
    }
}

// Which classes some row reads, and which carry a derivative.
void NetworkBuilder::Assembly::mark_used() {
    used.assign(uf.parent.size(), 0);
    deriv.assign(uf.parent.size(), 0);
    for (std::size_t i = 0; i < net.inst_.size(); ++i)
        for (const auto& e : net.inst_[i].model->equations) {
            for (int32_t j : e.pattern) used[class_of(node_of[i][static_cast<std::size_t>(j)])] = 1;
            if (!e.differential) continue;
            const std::vector<double> m = derivative_coefficients(net.inst_[i], e);
            for (std::size_t k = 0; k < e.derivatives.size(); ++k) {
                if (m[k] == 0.0) continue;
                const std::size_t c = class_of(node_of[i][static_cast<std::size_t>(e.derivatives[k])]);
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
void NetworkBuilder::Assembly::drop_duplicate_equations() {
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
bool NetworkBuilder::Assembly::agree(std::size_t i, const ModelEquation& a, const ModelEquation& b) {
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

// The partition of each provisionally numbered unknown, from every row's reads (structure.hpp).
std::vector<int32_t> NetworkBuilder::Assembly::provisional_partitions(const std::vector<int32_t>& provisional,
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
void NetworkBuilder::Assembly::number_unknowns() {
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
    net.n_base_unknowns_ = next;
    const std::size_t n_dummies = net.plan_.dummies.size();
    next += n_dummies;
    net.n_continuous_ = next;
    for (std::size_t u = 0; u < names.size(); ++u)
        if (partition[u] >= 0) final_of[u] = static_cast<int32_t>(next++);
    net.unknown_names_.resize(names.size() + n_dummies);
    net.unknown_clock_.assign(names.size() + n_dummies, -1);
    net.differential_.assign(net.n_continuous_, false);
    for (std::size_t u = 0; u < names.size(); ++u) {
        const auto f = static_cast<std::size_t>(final_of[u]);
        net.unknown_names_[f] = names[u];
        net.unknown_clock_[f] = partition[u];
        if (rate[u]) net.differential_[f] = true;  // a rate's unknown is continuous
    }
    number_dummies();
    unknown_of_class.assign(uf.parent.size(), -1);
    for (std::size_t c = 0; c < uf.parent.size(); ++c)
        if (provisional[c] >= 0) unknown_of_class[c] = final_of[static_cast<std::size_t>(provisional[c])];
    for (std::size_t i = 0; i < net.inst_.size(); ++i)
        for (int32_t j = 0; j < net.inst_[i].model->n; ++j)
            net.inst_[i].global[static_cast<std::size_t>(j)] = unknown_of_class[class_of(node_of[i][static_cast<std::size_t>(j)])];
    for (int32_t n : signal_node) net.signal_unknown_.push_back(unknown_of_class[class_of(n)]);
}

// The plan's dummy derivatives der(x) after the base continuous unknowns; a
// dummy state is algebraic, an unknown whose derivative a differentiated row
// reads and that is no dummy is a state.
void NetworkBuilder::Assembly::number_dummies() {
    const ReductionPlan& plan = net.plan_;
    net.dummy_of_.assign(net.n_base_unknowns_, -1);
    for (std::size_t k = 0; k < plan.dummies.size(); ++k) {
        const auto u = static_cast<std::size_t>(plan.dummies[k]);
        const auto d = static_cast<int32_t>(net.n_base_unknowns_ + k);
        net.dummy_of_[u] = d;
        net.unknown_names_[static_cast<std::size_t>(d)] = "der(" + net.unknown_names_[u] + ")";
        net.differential_[u] = false;
    }
    for (const int32_t u : plan.states) net.differential_[static_cast<std::size_t>(u)] = true;
}

// A discrete unknown's value before its first tick, and previous(v)'s default start: a signal's start, else
// its [initial] or [guess], else 0.
double NetworkBuilder::Assembly::start_of(int32_t u) {
    for (std::size_t k = 0; k < nl.signals.size(); ++k)
        if (unknown_of_class[class_of(signal_node[k])] == u) return nl.signals[k].start;
    for (const auto& sv : nl.start_values)
        if (unknown(sv.var) == u) return sv.value;
    return 0.0;
}


NetworkBuilder::NetworkBuilder(const Netlist& netlist, std::vector<Model> models,
                               const std::vector<std::size_t>& call_site_index, ReductionPlan plan)
    : NetworkTables(netlist) {
    plan_ = std::move(plan);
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
    n_base_rows_ = rows.continuous.size();
    add_differentiated_rows(rows);
    for (const auto& nominal : netlist.nominals) (void)unknown_of(nominal.first);  // names checked before anything runs

    // Square and structurally non-singular, each partition on its own: a
    // perfect matching of its equations to its unknowns.
    Incidence inc{n_continuous_, std::move(rows.continuous)};
    if (Matching m = maximum_matching(inc); !m.perfect()) {
        unmatched_ = Unmatched{std::move(inc), std::move(m), std::move(rows.notes)};
        return;
    }
    add_tick_system(rows);
    build_continuous_pattern(rows);
    for (const auto& in : inst_)
        if (in.clock < 0) n_roots_ += static_cast<std::size_t>(std::max(in.model->zc.size, 0));
    set_start_values(a);
    release_slack();
}

// Present values: the discrete ones from their start values, the previous-value slots from theirs.
void NetworkBuilder::set_start_values(Assembly& a) {
    for (std::size_t u = n_continuous_; u < values_.size(); ++u) values_[u] = a.start_of(static_cast<int32_t>(u));
    held_.assign(values_.begin() + static_cast<std::ptrdiff_t>(n_continuous_), values_.end());
    for (const PreviousSlot& p : previous_slots_) previous_.push_back(p.start);
}

}  // namespace zelsim
