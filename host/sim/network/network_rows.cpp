// The builder's tables (network_build.hpp): the instances' descriptions, the
// rows of every kind, and the Jacobian patterns of the continuous DAE and of
// the tick system with the slot of every contribution.
#include <algorithm>
#include <numeric>
#include <set>
#include <sstream>

#include "network_assembly.hpp"

namespace zelsim {

namespace {

// The separator depends on s already holding text, so an empty list gives "", and {"a", "b"} with
// ", " gives "a, b".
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
// Terms are merged by the unknown they resolve to, not by the name written, so two variables that
// share an unknown become one NodeTerm. Terms +a, -b, +a with a on unknown 7 and b on unknown 3
// give {3, -1} and then {7, 2}. A term whose signs sum to zero stays in the result, because
// add_linear_rows still has to warn about it.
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
    // Ordering by unknown makes the row's terms independent of the order in which the netlist
    // names them.
    std::sort(terms.begin(), terms.end(), [](const NodeTerm& a, const NodeTerm& b) { return a.unknown < b.unknown; });
    return terms;
}

// Methods are compared by identity, so two equations match when they call the same functions on
// the same pattern, whatever those functions would return.
bool same_equation(const ModelEquation& a, const ModelEquation& b) {
    return a.linear == b.linear && a.differential == b.differential && a.pattern == b.pattern &&
           a.derivatives == b.derivatives && a.residual == b.residual && a.jacobian == b.jacobian &&
           a.derivative_values == b.derivative_values && a.coefficients == b.coefficients && a.range == b.range;
}

// Whether two models describe one plug-in alike (everything but the parameter block).
bool same_description(const Model& a, const Model& b) {
    // The four-iterator std::equal below also compares lengths, so models with different numbers
    // of equations or parameters do not match.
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
void NetworkBuilder::add_instances(std::vector<Model> models) {
    // scratch starts at 1 so that scratch_ has an element even when there are no models.
    std::size_t total = 0, scratch = 1;
    for (const Model& m : models) total += static_cast<std::size_t>(m.n);
    // Both arrays get their full size before the loop at the end hands out spans into them.
    // Resizing either one later would leave the instances' global, x and in pointing at freed
    // memory.
    global_.assign(total, -1);
    x_.assign(total, 0.0);
    inst_.reserve(models.size());
    std::vector<int32_t> description(models.size());
    {
        // Bucketing by deliverable limits the full comparison to models of the same plug-in. A
        // bucket holds the first instance of each distinct description, and description[i] points
        // there: models A, B, A that are otherwise alike give 0, 1, 0.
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
    // The parameter block and the unsupplied names belong to an instance, not to the shared
    // description. They are taken out here because the next loop moves the kept models away.
    std::vector<const double*> params(models.size());
    std::vector<std::vector<std::string>> unsupplied(models.size());
    for (std::size_t i = 0; i < models.size(); ++i) {
        params[i] = models[i].params;
        unsupplied[i] = std::move(models[i].unsupplied);
    }
    // kept maps a first instance to its place in models_, and form_of to where its equations begin
    // in form_. For A, B, A with two equations in A, kept is 0, 1, -1 and form_of is 0, 2, 0.
    std::vector<int32_t> kept(models.size(), -1), form_of(models.size(), 0);  // by first instance
    for (std::size_t i = 0; i < models.size(); ++i) {
        if (description[i] != static_cast<int32_t>(i)) continue;
        kept[i] = static_cast<int32_t>(models_.size());
        form_of[i] = static_cast<int32_t>(form_.size());
        for (const ModelEquation& e : models[i].equations) {
            form_.push_back({e.residual, e.jacobian, e.linear});
            scratch = std::max(scratch, e.pattern.size() + e.derivatives.size());
        }
        // scratch_ is shared by the instances, so it takes the largest need found: pattern plus
        // derivatives of one equation, n + 1, or the zero-crossing count. A negative group size
        // counts as zero.
        scratch = std::max({scratch, static_cast<std::size_t>(models[i].n) + 1,
                            static_cast<std::size_t>(std::max(models[i].zc.size, 0))});
        models_.push_back(std::move(models[i]));
        // The shared description must not carry the first instance's parameters; the block of each
        // instance is in Inst::params.
        models_.back().params = nullptr;
    }
    scratch_.assign(scratch, 0.0);
    // base is the running offset into global_ and x_: instances with n of 3 and 2 take positions 0
    // to 2 and 3 to 4.
    std::size_t base = 0;
    for (std::size_t i = 0; i < models.size(); ++i) {
        const auto d = static_cast<std::size_t>(description[i]);
        Inst in;
        // Taking this address is sound because models_ received its last element in the loop
        // above. Growing models_ afterwards could move the descriptions and break the pointer.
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
        // in.in keeps raw pointers to the values and modes. Moving the Inst into inst_ keeps the
        // heap buffer of modes, so they stay valid, but resizing modes later would not.
        in.in = EvalInputs{in.x.data(), in.modes.empty() ? nullptr : in.modes.data(), nullptr, nullptr, in.params};
        in.index = static_cast<int32_t>(i);
        inst_.push_back(std::move(in));
    }
}


void NetworkBuilder::add_component_rows(Assembly& a, Rows& rows) {
    // This counting pass has to skip the same dropped equations as the building pass. n_rates is
    // an upper bound, since add_derivative_terms leaves out zero coefficients and sends dummy
    // states to another table.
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
            // The row records where its entries and rates begin before anything is appended, so
            // both ranges are contiguous in the flat arrays. The final 0 is n_rates, which
            // add_derivative_terms counts up.
            CompRow row{static_cast<int32_t>(i), static_cast<int32_t>(k), static_cast<int32_t>(entry_coef_.size()),
                        static_cast<int32_t>(rate_m_.size()), static_cast<int32_t>(e.pattern.size()), 0};
            // Continuous and clocked rows are numbered separately, each by its position in its own
            // table; this is the number the derivative terms store as their row.
            const auto row_index = static_cast<int32_t>(in.clock >= 0 ? tick_comp_.size() : comp_.size());
            std::vector<int32_t> inc;
            if (e.linear) {
                // The plug-in fills one coefficient per local variable, and the pattern picks
                // those the row keeps. With n = 4, coefficients {1, 0, -5, 0} and pattern {0, 2},
                // entry_coef_ receives 1 and -5.
                std::vector<double> coeffs(static_cast<std::size_t>(in.model->n), 0.0);
                enter_call(in.index, Method::Coefficients);
                e.coefficients(in.params, coeffs.data());
                leave_call();
                for (int32_t j : e.pattern) entry_coef_.push_back(coeffs[static_cast<std::size_t>(j)]);
            } else {
                // A nonlinear row has no constant coefficients, but it still needs places here:
                // entry_coef_, entry_slot_ and entry_unknown_ are indexed by the same entry
                // number.
                entry_coef_.insert(entry_coef_.end(), e.pattern.size(), 0.0);
            }
            // The slots are unknown until every row has been added; entry_slots fills them in when
            // the patterns are built.
            entry_slot_.insert(entry_slot_.end(), e.pattern.size(), -1);
            for (int32_t j : e.pattern) inc.push_back(in.global[static_cast<std::size_t>(j)]);
            entry_unknown_.insert(entry_unknown_.end(), inc.begin(), inc.end());
            // This call may append to inc, so it comes after inc has been copied to
            // entry_unknown_, which must hold just the pattern entries.
            add_derivative_terms(row, e, row_index, inc);
            if (in.clock >= 0) {
                const std::string name =
                    a.nl.instances[i].name + " equation " + std::to_string(k) + " (" + in.model->deliverable + ")";
                // Continuous unknowns are constants during a tick, so they do not count as columns
                // of the tick system. entry_unknown_ still lists them, and their slot becomes -1.
                std::erase_if(inc, [&](int32_t u) { return static_cast<std::size_t>(u) < n_continuous_; });
                rows.clocked.push_back(inc);
                tick_.row_clock.push_back(in.clock);
                tick_.row_names.push_back(name);
                tick_comp_.push_back(row);
                continue;
            }
            // Row numbers in the continuous system must equal positions in comp_, since
            // build_continuous_pattern looks up component row r as row r. Component rows therefore
            // have to be added before any other continuous row.
            add_continuous_row(rows, std::move(inc));
            (e.linear ? linear_rows_ : nonlinear_rows_).push_back(row_index);
            comp_.push_back(row);
        }
    }
    // Assertions read the values of the latest evaluation, as the methods do.
    std::vector<char> gathered(inst_.size(), 0);
    // Instances with a nonlinear row are marked first. The second loop then lists, once each, the
    // instances that have assertions but only linear continuous rows, so linear_checked_ names
    // those whose values nothing else here marks as gathered.
    for (int32_t r : nonlinear_rows_) gathered[static_cast<std::size_t>(comp_[static_cast<std::size_t>(r)].instance)] = 1;
    for (int32_t r : linear_rows_) {
        const auto i = static_cast<std::size_t>(comp_[static_cast<std::size_t>(r)].instance);
        if (!gathered[i] && !inst_[i].results.empty()) linear_checked_.push_back(static_cast<int32_t>(i));
        gathered[i] = 1;
    }
}

// The coefficients are evaluated once, at the values in.in points to during assembly, and then
// stored as constants. An equation that is not differential, or has no derivative_values method,
// gives zeros, which add_derivative_terms skips.
std::vector<double> NetworkBuilder::derivative_coefficients(const Inst& in, const ModelEquation& e) {
    std::vector<double> m(e.derivatives.size(), 0.0);
    if (!e.differential || !e.derivative_values || m.empty()) return m;
    enter_call(in.index, Method::DerivativeValues);
    e.derivative_values(&in.in, m.data());
    leave_call();
    return m;
}

// A differential row's derivative terms with a non-zero coefficient: on a
// state into the rate table, on a dummy state (index reduction) as the value
// of its dummy derivative.
void NetworkBuilder::add_derivative_terms(CompRow& row, const ModelEquation& e, int32_t row_index,
                                          std::vector<int32_t>& reads) {
    const Inst& in = inst_[static_cast<std::size_t>(row.instance)];
    const std::vector<double> m = derivative_coefficients(in, e);
    for (std::size_t k = 0; k < m.size(); ++k) {
        // A coefficient of exactly zero gets no rate entry and adds no read, so it creates no
        // place in the Jacobian pattern.
        if (m[k] == 0.0) continue;
        const int32_t u = in.global[static_cast<std::size_t>(e.derivatives[k])];
        // An unknown beyond the end of dummy_of_ is treated as having no dummy, which also covers
        // an empty table when no index reduction took place.
        const int32_t dummy = static_cast<std::size_t>(u) < dummy_of_.size() ? dummy_of_[static_cast<std::size_t>(u)] : -1;
        if (dummy >= 0) {
            // The dummy derivative is an ordinary unknown, so the term becomes m times its value.
            // row.n_rates is left alone because these terms live in a table of their own, tied to
            // the row by dummy_rate_row_.
            dummy_rate_m_.push_back(m[k]);
            dummy_rate_unknown_.push_back(dummy);
            dummy_rate_slot_.push_back(-1);
            dummy_rate_row_.push_back(row_index);
            reads.push_back(dummy);
            continue;
        }
        rate_m_.push_back(m[k]);
        rate_unknown_.push_back(u);
        rate_slot_.push_back(-1);
        rate_row_.push_back(row_index);
        // The row must list the state even if its residual does not read the value, because the
        // derivative term also needs a place in the state's column.
        reads.push_back(u);
        ++row.n_rates;
    }
}

void NetworkBuilder::add_continuous_row(Rows& rows, std::vector<int32_t> reads) {
    const auto row = static_cast<int32_t>(rows.continuous.size());
    // Discrete unknowns read here are flagged before the next statement removes them: the
    // continuous row sees them as held values, not as columns.
    for (int32_t u : reads)
        if (static_cast<std::size_t>(u) >= n_continuous_) held_by_continuous_[static_cast<std::size_t>(u) - n_continuous_] = 1;
    std::erase_if(reads, [&](int32_t u) { return u < 0 || static_cast<std::size_t>(u) >= n_continuous_; });
    // Pairs go in as (column, row) so that a plain sort later gives compressed-column order. A row
    // that reads an unknown twice adds the pair twice, and build_continuous_pattern removes the
    // repeat.
    for (int32_t u : reads) rows.entries.emplace_back(u, row);
    rows.continuous.push_back(std::move(reads));
    // Keeping notes as long as continuous lets a caller set rows.notes.back() right after this
    // call to describe the row just added.
    rows.notes.resize(rows.continuous.size());
}

void NetworkBuilder::add_linear_rows(Assembly& a, Rows& rows) {
    struct LinEq {  // as assembled, before it joins the flat arrays
        std::vector<std::pair<int32_t, double>> terms;
        double constant = 0;
        const TimeFunction* f = nullptr;
        int32_t input = -1;
    };
    auto add_lin = [&](const LinEq& l, std::string note = "") {
        std::vector<int32_t> reads;
        for (const auto& t : l.terms) reads.push_back(t.first);
        add_continuous_row(rows, std::move(reads));
        rows.notes.back() = std::move(note);
        // The start index is taken before the terms are appended. Terms on discrete unknowns stay
        // in these arrays although add_continuous_row drops them from the pattern; their slot ends
        // up as -1.
        lin_.push_back({static_cast<int64_t>(lin_unknown_.size()), static_cast<int32_t>(l.terms.size()), l.constant, l.f, l.input});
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
            // A cancelled term must not enter the row, or the pattern and the structure would show
            // a dependence that is not there.
            if (t.coefficient != 0) l.terms.emplace_back(t.unknown, t.coefficient);
            // A variable written once needs no warning. Written as "x" and "-x" it sums to 0 and
            // is reported as cancelling; written as "x" twice it is reported as 2 * name.
            if (t.written.size() < 2) continue;
            const std::string& name = unknown_names_[static_cast<std::size_t>(t.unknown)];
            const std::string as = "'" + joined(t.written, "' and '") + "'";
            const std::string effect =
                t.coefficient == 0 ? "they cancel, and the balance no longer contains it"
                                   : "the balance holds " + std::to_string(static_cast<int>(t.coefficient)) + " * " + name;
            warnings_.push_back("warning: " + netlist_location(netlist_, nb.line) + ": node balance names " + name +
                                " more than once (" + as + "): " + effect);
            // The cancellation also becomes the row's note, so it stays attached to the balance as
            // well as to the warning.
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
        // The row points at the time function inside netlist_.inputs, so that vector must neither
        // grow nor be destroyed while lin_ is in use.
        l.f = &r.f;
        // r is a reference to an element, so the distance from the start of the vector is its
        // index.
        l.input = static_cast<int32_t>(&r - netlist_.inputs.data());
        add_lin(l);
    }
}

// The expression rows against the final unknowns; previous(v) a slot per (clock, v, start).
void NetworkBuilder::add_expression_rows(Assembly& a, Rows& rows) {
    // The callback decides what a slot's index means: an unknown for ordinary slots, a position in
    // previous_slots_ for Previous ones. Code that reads slots has to test the kind before using
    // the index as an unknown.
    std::vector<expr::Program> programs = a.compile([&](int32_t n, expr::SlotKind kind, std::size_t row) {
        const int32_t u = a.unknown_of_class[a.class_of(n)];
        if (kind != expr::SlotKind::Previous) return u;
        const EquationRow& er = a.expr_rows[row];
        // A start value given on the equation wins over the unknown's own.
        const PreviousSlot slot{er.clock, u, er.start ? *er.start : a.start_of(u)};
        // Equal requests share a slot. On one clock, previous(v) with start 0 used in two
        // equations gives one slot, while a start of 1 in one of them gives two.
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
        // Previous slots are left out because they refer to a stored past value, on which the
        // current unknowns have no influence.
        std::vector<int32_t> reads;
        for (const expr::Slot& sl : x.program.slots())
            if (sl.kind != expr::SlotKind::Previous) reads.push_back(sl.index);
        // A negative clock marks a continuous equation. Its row number is the component row count
        // plus its place in cont_expr_, so these rows must come directly after the component rows
        // and before the linear ones.
        if (x.clock < 0) {
            add_continuous_row(rows, std::move(reads));
            cont_expr_.push_back(std::move(x));
            continue;
        }
        std::erase_if(reads, [&](int32_t u) { return static_cast<std::size_t>(u) < n_continuous_; });
        // The same order holds for the tick system: build_tick_system expects expression k at row
        // tick_comp_.size() + k, after the clocked component rows.
        rows.clocked.push_back(std::move(reads));
        tick_.row_clock.push_back(x.clock);
        tick_.row_names.push_back(x.label);
        tick_expr_.push_back(std::move(x));
    }
}

// Each pattern entry's slot, from its unknown.
template <class Slot>
void NetworkBuilder::entry_slots(const CompRow& row, Slot slot) {
    for (int32_t k = 0; k < row.n_entries; ++k)
        entry_slot_[static_cast<std::size_t>(row.entries + k)] =
            static_cast<int32_t>(slot(entry_unknown_[static_cast<std::size_t>(row.entries + k)]));
}

// The continuous Jacobian's pattern (compressed columns) and the slot of every contribution.
void NetworkBuilder::build_continuous_pattern(Rows& rows) {
    colptr_.assign(n_continuous_ + 1, 0);
    // Sorting puts the entries in column order with rows ascending inside a column. The binary
    // search in slot depends on that, and unique needs equal pairs side by side.
    std::sort(rows.entries.begin(), rows.entries.end());
    rows.entries.erase(std::unique(rows.entries.begin(), rows.entries.end()), rows.entries.end());
    // Counts go one place to the right so that the running sum turns them into column starts.
    // Entries (0,0), (0,2), (1,1) in two columns count as 0, 2, 1 and sum to 0, 2, 3, with rowind_
    // 0, 2, 1.
    for (const auto& [c, r] : rows.entries) {
        ++colptr_[static_cast<std::size_t>(c) + 1];
        rowind_.push_back(r);
    }
    std::partial_sum(colptr_.begin(), colptr_.end(), colptr_.begin());
    // The position is returned without checking that the entry exists, so each contribution looked
    // up must have been among the reads given to add_continuous_row. In the example above, column
    // 0, row 2 gives slot 1.
    auto slot = [&](int32_t col, std::size_t row) -> int64_t {
        if (col < 0 || static_cast<std::size_t>(col) >= n_continuous_) return -1;  // a held value: constant here
        const auto b = rowind_.begin() + colptr_[static_cast<std::size_t>(col)];
        const auto e = rowind_.begin() + colptr_[static_cast<std::size_t>(col) + 1];
        return std::lower_bound(b, e, static_cast<int64_t>(row)) - rowind_.begin();
    };
    // From here on the row offsets repeat the order in which rows were added: components,
    // expressions, linear rows, then differentiated rows from n_base_rows_.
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
    // These terms belong to component rows already numbered, so they use the row stored by
    // add_derivative_terms instead of an offset.
    for (std::size_t k = 0; k < dummy_rate_row_.size(); ++k)
        dummy_rate_slot_[k] = static_cast<int32_t>(slot(dummy_rate_unknown_[k], static_cast<std::size_t>(dummy_rate_row_[k])));
    for (std::size_t r = 0; r < diff_.size(); ++r)
        for (int32_t t = 0; t < diff_[r].n; ++t) {
            const auto e = static_cast<std::size_t>(diff_[r].terms + t);
            // The derivative term falls on the unknown holding the rate, diff_rate_. Nonlinear
            // kinds also depend on the value of the base unknown through their varying
            // coefficients, so they get a second slot; a linear row keeps -1 there.
            diff_slot_[e] = static_cast<int32_t>(slot(diff_rate_[e], n_base_rows_ + r));
            if (diff_[r].kind != DiffRow::Kind::Linear)
                diff_value_slot_[e] = static_cast<int32_t>(slot(diff_unknown_[e], n_base_rows_ + r));
        }
}

// The tables grew row by row; a large network keeps them for its whole run.
void NetworkBuilder::release_slack() {
    // Shrinking may reallocate, so no pointer or iterator into these tables may be kept across
    // this call. global_, x_ and models_ are not in the list, since the instances point into them.
    const auto fit = [](auto&... v) { (v.shrink_to_fit(), ...); };
    fit(comp_, linear_rows_, nonlinear_rows_, entry_unknown_, entry_slot_, entry_coef_, rate_m_, rate_unknown_,
        rate_slot_, rate_row_, lin_, lin_unknown_, lin_coef_, lin_slot_, rowind_, unknown_names_, unknown_clock_,
        signal_unknown_, form_, tick_comp_, diff_, diff_unknown_, diff_local_, diff_coef_, diff_rate_, diff_is_state_,
        diff_slot_, diff_value_slot_);
    // The dropped flags are read while component rows are added, so that step cannot be run again
    // after this.
    for (Inst& in : inst_) {
        in.dropped.clear();
        in.dropped.shrink_to_fit();
    }
}

// Clock c's rows against its discrete unknowns: "" and, per row, the
// unknown a perfect matching gives it (as a discrete column); else the report.
std::string NetworkBuilder::tick_structure_report(int32_t clock, const std::vector<std::vector<int32_t>>& rows,
                                           std::vector<int32_t>& matched) const {
    // The clock's part of the system gets its own compact numbering: column_of and
    // unknown_of_column translate unknowns both ways, and row_of leads back to the clocked row. An
    // unknown of another clock keeps column -1 and is ignored.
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
        // matched is written just for this clock's rows and only on success. The result is counted
        // from the first discrete unknown: with n_continuous_ = 10, unknown 13 is stored as 3.
        for (std::size_t k = 0; k < row_of.size(); ++k)
            matched[static_cast<std::size_t>(row_of[k])] =
                unknown_of_column[static_cast<std::size_t>(m.column_of_row[k])] - static_cast<int32_t>(n_continuous_);
        return "";
    }
    // Without a perfect matching, the decomposition separates the part with too few equations from
    // the part with too many. Both can occur at once, even when the totals agree, which is the
    // "structurally singular" case in the message.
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

void NetworkBuilder::add_tick_system(const Rows& rows) {
    // Each clock fills in its own rows of this shared vector. The first clock with a report stops
    // assembly, so build_tick_system runs only once every clock has a perfect matching.
    std::vector<int32_t> matched(rows.clocked.size(), -1);
    for (int32_t c = 0; c < static_cast<int32_t>(netlist_.clocks.size()); ++c)
        if (const std::string report = tick_structure_report(c, rows.clocked, matched); !report.empty())
            throw AssemblyError(report);
    build_tick_system(rows.clocked, matched);
}

// The tick system's pattern: every clocked row's discrete unknowns and its
// matched one (the entry a row not ticking holds), and each contribution's slot.
void NetworkBuilder::build_tick_system(const std::vector<std::vector<int32_t>>& rows, const std::vector<int32_t>& matched) {
    const std::size_t nd = unknown_names_.size() - n_continuous_;
    const auto nc = static_cast<int32_t>(n_continuous_);
    // The ordered set does the sorting and the removal of repeats that the compressed columns
    // need, so adding a matched entry the row already reads changes nothing.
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
    // Takes an unknown's number, not a discrete column, and subtracts nc itself. As in the
    // continuous pattern, the entry must be present for the result to mean anything.
    auto slot = [&](int32_t u, std::size_t row) -> int64_t {
        if (u < nc) return -1;  // a sample, or a continuous value: constant at the tick
        const auto b = tick_.rowind.begin() + tick_.colptr[static_cast<std::size_t>(u - nc)];
        const auto e = tick_.rowind.begin() + tick_.colptr[static_cast<std::size_t>(u - nc) + 1];
        return std::lower_bound(b, e, static_cast<int32_t>(row)) - tick_.rowind.begin();
    };
    tick_match_ = matched;
    // matched holds discrete columns, so nc is added back before the lookup. tick_diag_ then
    // gives, per row, the slot of its matched entry.
    for (std::size_t r = 0; r < rows.size(); ++r) tick_diag_.push_back(slot(matched[r] + nc, r));
    for (std::size_t r = 0; r < tick_comp_.size(); ++r) entry_slots(tick_comp_[r], [&](int32_t u) { return slot(u, r); });
    for (std::size_t k = 0; k < tick_expr_.size(); ++k) {
        ExprEq& x = tick_expr_[k];
        // A Previous slot has to be caught by its kind: its index is a position in previous_slots_
        // and could be mistaken for an unknown's number. It contributes nothing to the matrix,
        // hence -1.
        for (const expr::Slot& sl : x.program.slots())
            x.slots.push_back(sl.kind == expr::SlotKind::Previous ? -1 : slot(sl.index, tick_comp_.size() + k));
    }
}

}  // namespace zelsim
