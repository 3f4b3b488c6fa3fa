// The evaluator (network.hpp) over the tables the builder made (network_build.hpp).
#include "network.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <sstream>

#include "network_build.hpp"

namespace zelsim {

// A system whose structure has no complete matching ends construction here with the structure
// report, so the value checks, the warnings and find_index run only on a matched one.
Network::Network(NetworkBuilder&& built) : NetworkTables(std::move(built).take()) {
    if (const auto& u = built.unmatched()) throw AssemblyError(structure_report(u->incidence, u->matching, u->notes));
    check_value_structure();
    warn_about_parameters();
    warn_about_start_values();
    find_index();
}

// Built when asked for (the error paths): a large network's names would
// weigh as much as its Jacobian.
std::string Network::row_name(std::size_t r) const {
    // Rows are numbered in blocks: component rows, netlist expressions, linear rows (node
    // balances, references, inputs), then differentiated rows. Each step subtracts the block it
    // has passed: with 3 component rows and 2 expressions, row 6 becomes 3, then 1, the second
    // linear row. residual fills res in the same order, so the two must change together.
    if (r < comp_.size()) {
        const CompRow& c = comp_[r];
        const auto i = static_cast<std::size_t>(c.instance);
        return netlist_.instances[i].name + " equation " + std::to_string(c.equation) + " (" +
               inst_[i].model->deliverable + ")";
    }
    r -= comp_.size();
    if (r < cont_expr_.size()) return cont_expr_[r].label;
    r -= cont_expr_.size();
    // A differentiated row is named after the row it came from, by one recursive call on that
    // row's number.
    if (r >= lin_.size()) return "the derivative of " + row_name(static_cast<std::size_t>(diff_[r - lin_.size()].of));
    if (r < netlist_.nodes.size()) return "node balance at " + netlist_location(netlist_, netlist_.nodes[r].line);
    r -= netlist_.nodes.size();
    const bool reference = r < netlist_.references.size();
    const VarRef& v = reference ? netlist_.references[r].var : netlist_.inputs[r - netlist_.references.size()].var;
    return (reference ? "reference " : "input ") + v.text() + " at " + netlist_location(netlist_, v.line);
}

const std::vector<std::string>& Network::equation_names() const {
    // The loop resumes at the names already stored, so a repeated call builds nothing and returns
    // the same vector.
    for (std::size_t r = equation_names_.size(); r < n_rows(); ++r) equation_names_.push_back(row_name(r));
    return equation_names_;
}

// Copies an instance's unknowns from the network's numbering into its own x, which the plug-in
// methods read. A negative index has no unknown behind it, and that x[j] keeps the value it had.
void Network::gather(Inst& in, const double* y) {
    const int32_t* g = in.global.data();
    double* x = in.x.data();
    for (std::size_t j = 0, n = in.global.size(); j < n; ++j)
        if (g[j] >= 0) x[j] = y[g[j]];
}

// values_ holds the continuous unknowns first and the discrete ones after them. Only the first
// part is overwritten, so the discrete values stay held between ticks. A caller may pass values_
// itself, which is then used without copying it onto itself.
const double* Network::sampled(const double* y) {
    if (y != values_.data()) std::copy(y, y + n_continuous_, values_.begin());
    return values_.data();
}

// Every plug-in method goes through here, so that the instance and method are on record while it
// runs. With duplicate_calls the method runs twice into the same out and the second result stands,
// while calls_ counts the pair once.
void Network::call(MethodFn fn, Method m, Inst& in, void* out) {
    enter_call(in.index, m);
    fn(&in.in, out);
    ++calls_;
    if (duplicate_calls) fn(&in.in, out);
    leave_call();
}

void Network::record_fault(const expr::Program& p, expr::Status s) {
    // The first fault is kept until take_fault empties the string; later ones, often consequences
    // of the first, do not replace it.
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
        // The plug-in reads in.x, so the caller must have gathered the instance first. The linear
        // branch reads v directly and needs no gather.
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
        // The plug-in writes its partials in the order of the row's entries, so scratch_ can take
        // the place of the constant coefficients in the loop below.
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

const double* Network::input_values(double t) {
    // Compared bit for bit: -0.0 and 0.0 may give different values.
    if (!inputs_evaluated_ || std::bit_cast<uint64_t>(t) != std::bit_cast<uint64_t>(inputs_t_) ||
        std::bit_cast<uint64_t>(epoch_) != std::bit_cast<uint64_t>(inputs_epoch_)) {
        input_values_.resize(netlist_.inputs.size());  // once: the netlist's inputs are fixed
        for (std::size_t k = 0; k < input_values_.size(); ++k) input_values_[k] = netlist_.inputs[k].f.at(t, epoch_);
        inputs_t_ = t;
        inputs_epoch_ = epoch_;
        inputs_evaluated_ = true;
    }
    return input_values_.data();
}

// Matches by address, not by content: two inputs with equal functions stay distinct, and a pointer
// to a copy gives -1.
int32_t Network::input_index(const TimeFunction* f) const {
    for (std::size_t k = 0; k < netlist_.inputs.size(); ++k)
        if (&netlist_.inputs[k].f == f) return static_cast<int32_t>(k);
    return -1;
}

// Fills one value per row, zero where the equation holds. Component rows are written first,
// through their own row numbers, and only then are their derivative terms subtracted; the other
// blocks follow in row order.
void Network::residual(double t, const double* y_solver, const double* yp, double* res) {
    g_call_site.time = t;
    const double* y = continuous_view(y_solver);
    const double* inputs = input_values(t);
    // failed_assertions calls the assert methods on x as it finds it, without a gather. These
    // instances are therefore gathered here, besides those that the nonlinear loop below gathers
    // for its own calls.
    for (int32_t i : linear_checked_) gather(inst_[static_cast<std::size_t>(i)], y);
    int32_t current = -1;
    for (int32_t r : nonlinear_rows_) {
        const CompRow& row = comp_[static_cast<std::size_t>(r)];
        Inst& in = inst_[static_cast<std::size_t>(row.instance)];
        // Consecutive rows of one instance share a gather. Rows in another order would still be
        // right, only with more copying.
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
    // A row stands for F - M y' = 0: with F = 6, a coefficient of 2 and a rate of 3, the result is
    // 0. The subtraction has to follow both loops above, since they assign res rather than add to
    // it.
    for (std::size_t k = 0; k < rate_row_.size(); ++k) res[rate_row_[k]] -= rate_m_[k] * yp[rate_unknown_[k]];
    // A dummy derivative is an unknown in its own right, so its value comes from y and not from
    // yp.
    for (std::size_t k = 0; k < dummy_rate_row_.size(); ++k)
        res[dummy_rate_row_[k]] -= dummy_rate_m_[k] * y[dummy_rate_unknown_[k]];
    std::size_t r = comp_.size();
    const expr::Point at{t, y, yp, nullptr};
    for (ExprEq& x : cont_expr_) {
        double f = 0;
        if (const expr::Status st = x.program.value(at, f); !st.ok()) {
            record_fault(x.program, st);
            // NaN marks the row as failed while the remaining rows are still evaluated; the reason
            // waits in take_fault.
            f = std::numeric_limits<double>::quiet_NaN();
        }
        res[r++] = f;
    }
    for (const LinRow& l : lin_) {
        const int32_t* u = lin_unknown_.data() + l.terms;
        const double* c = lin_coef_.data() + l.terms;
        double s = 0;
        for (int32_t k = 0; k < l.n; ++k) s += c[k] * y[u[k]];
        // The right-hand side is the input's value at t when the row has a time function,
        // otherwise its constant. A row with the single term 1 * y and an input of 5 gives 0 at y
        // = 5.
        res[r++] = s - (l.f ? inputs[l.input] : l.constant);
    }
    if (!diff_.empty()) differentiated_residual(t, y, yp, res + n_base_rows_);
}

// Builds dG/dy + cj dG/dy' in the slots of rowind_. Every contribution is added, because several
// terms may share a slot, so the array must be cleared first. The terms and their signs mirror
// residual: a change to a row there needs its counterpart here.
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
    // residual subtracts the rate term, hence the minus sign: a coefficient of 2 at cj = 100 adds
    // -200. The dummy terms in the next loop take no cj, since their unknowns are read from y.
    for (std::size_t k = 0; k < rate_slot_.size(); ++k) values[rate_slot_[k]] -= cj * rate_m_[k];  // a rate's unknown is continuous
    for (std::size_t k = 0; k < dummy_rate_slot_.size(); ++k) values[dummy_rate_slot_[k]] -= dummy_rate_m_[k];
    // yp may be null, in which case no_rates_ supplies the rates the expressions read.
    const expr::Point at{t, y, yp ? yp : no_rates_.data(), nullptr};
    for (ExprEq& x : cont_expr_) {
        double f = 0;
        if (const expr::Status st = x.program.gradient(at, f, x.gradient.data()); !st.ok()) {
            record_fault(x.program, st);
            // A failed gradient adds nothing for its row, and the matrix is still completed. This
            // method returns no status, so the recorded fault is the only sign of it.
            continue;
        }
        const auto& slots = x.program.slots();
        for (std::size_t k = 0; k < slots.size(); ++k)
            if (x.slots[k] >= 0)
                values[x.slots[k]] += (slots[k].kind == expr::SlotKind::Derivative ? cj : 1.0) * x.gradient[k];
    }
    if (!diff_.empty()) differentiated_jacobian(t, cj, y, yp ? yp : no_rates_.data(), values);
}

// ---- ticks -------------------------------------------------------------------------------

void Network::begin_tick(double t, const double* y) {
    g_call_site.time = t;
    tick_time_ = t;
    sampled(y);
    std::copy(values_.begin() + static_cast<std::ptrdiff_t>(n_continuous_), values_.end(), held_.begin());
}

// Bit c of active says whether clock c ticks now: active = 5 (binary 101) means clocks 0 and 2.
// The unknowns are read from values_, which is why no y is passed.
bool Network::tick_residual(uint64_t active, double* res) {
    const double* v = values_.data();
    const double* d = v + n_continuous_;
    std::size_t r = 0;
    int32_t current = -1;
    for (const CompRow& row : tick_comp_) {
        Inst& in = inst_[static_cast<std::size_t>(row.instance)];
        if (!(active >> in.clock & 1u)) {
            // A row whose clock does not tick is replaced by "its matched unknown keeps its held
            // value". The system so keeps its size and structure whichever clocks are active.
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
        // On failure the rows after this one are left unwritten, so res must not be used when the
        // result is false.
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
            // The derivative of d[u] - held_[u], the row that tick_residual puts in for an idle
            // clock, is 1 on the matched unknown and 0 elsewhere.
            values[tick_diag_[r++]] = 1.0;
            continue;
        }
        // Entries find their place through slots, but r must still advance for active rows,
        // because tick_diag_ is indexed by row.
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
        // No cj appears here: at a tick the expressions are given no rates, only values and
        // previous values.
        for (std::size_t k = 0; k < x.slots.size(); ++k)
            if (x.slots[k] >= 0) values[x.slots[k]] += x.gradient[k];
    }
    return true;
}

bool Network::update_tick_modes(uint64_t active) {
    bool changed = false;
    for (Inst& in : inst_) {
        // A negative clock marks a continuous instance and is tested first, because shifting by a
        // negative count is undefined.
        if (in.clock < 0 || !(active >> in.clock & 1u) || in.modes.empty()) continue;
        gather(in, values_.data());
        in.modes_before = in.modes;
        call(in.model->modes.fn, Method::Modes, in, in.modes.data());
        changed = changed || in.modes_before != in.modes;
    }
    return changed;
}

// The returned list is failed_, which failed_assertions also fills, so it holds only until the
// next call of either. A result of 0 means that the assertion failed.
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

// Stores what the next tick will read as previous values, only for the clocks that ticked; a
// slower clock keeps its older value. It has to run after the tick is solved, since tick_residual
// and tick_jacobian still read previous_.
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
        // With zero-crossing counts of 2 and 1 and located = {0, 1, 0}, the first instance is hit
        // and the second is not. A null located hits none.
        const bool hit = located && std::any_of(located + root, located + root + n_zc, [](int r) { return r != 0; });
        // The offset moves on before the skip below; otherwise an instance without modes would
        // shift the roots of those after it.
        root += n_zc;
        // Located::Only updates just the instances with a located root; the other choice updates
        // just those without one, which is all of them when located is null.
        if (in.modes.empty() || hit != (which == Located::Only)) continue;
        gather(in, y);
        in.modes_before = in.modes;  // same size: no allocation
        call(in.model->modes.fn, Method::Modes, in, in.modes.data());
        changed = changed || in.modes_before != in.modes;
    }
    return changed;
}

// Calls f with the first root and the root count of each continuous instance that has a located
// root, and stops at the first true. The offsets follow the order in which roots() writes.
template <class F>
bool Network::any_located_instance(const int* located, F&& f) const {
    std::size_t root = 0;
    for (const Inst& in : inst_) {
        if (in.clock >= 0) continue;
        const auto n_zc = static_cast<std::size_t>(std::max(in.model->zc.size, 0));
        const bool hit = std::any_of(located + root, located + root + n_zc, [](int r) { return r != 0; });
        if (hit && f(root, n_zc)) return true;
        root += n_zc;
    }
    return false;
}

// True when some instance has both a located root and one that was not located.
bool Network::has_unlocated_beside(const int* located) const {
    return any_located_instance(located, [&](std::size_t first, std::size_t n) {
        return std::any_of(located + first, located + first + n, [](int r) { return r == 0; });
    });
}

bool Network::crosses_beside(const int* located, const double* g_from, const double* g_to) const {
    return any_located_instance(located, [&](std::size_t first, std::size_t n) {
        // Looks only at roots that were not located. Going from 2 to 0 or from -1 to 2 counts as a
        // crossing; starting at exactly 0 does not, whatever the end value.
        for (std::size_t k = first; k < first + n; ++k)
            if (!located[k] && g_from[k] != 0.0 && (g_to[k] == 0.0 || (g_to[k] > 0.0) != (g_from[k] > 0.0)))
                return true;
        return false;
    });
}

// Packs the zero-crossing values of the continuous instances one after another. update_modes,
// any_located_instance and root_name walk the same order, so a change in which instances are
// skipped here must be made in all of them.
void Network::roots(const double* y_solver, double* g) {
    const double* y = sampled(y_solver);
    for (Inst& in : inst_) {
        if (in.model->zc.size <= 0 || in.clock >= 0) continue;
        gather(in, y);
        call(in.model->zc.fn, Method::ZeroCrossings, in, g);
        g += in.model->zc.size;
    }
}

// Instances refer to a model that does not carry their own parameters, so the copy is given this
// instance's block and its list of unsupplied names. params remains a pointer to that block.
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
        // With counts of 2 and 1, k = 2 becomes 0 here and names the second instance's crossing 0.
        // A k past the last root gives "?".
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
        // There is no gather here: x must already hold the point to be checked, as it does after a
        // residual there.
        call(in.model->asserts.fn, Method::Assertions, in, in.results.data());
        for (std::size_t k = 0; k < in.results.size(); ++k)
            if (in.results[k] == 0) failed.push_back({i, k, in.model->assert_infos[k].diag.kind == 0});
    }
    return failed;
}

std::string Network::describe(const Failure& f) const {
    const Model& m = *inst_[f.instance].model;
    const AssertInfo& a = m.assert_infos[f.index];
    // An assertion may have several source ranges; the message quotes the first.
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
    // Marks continuous unknowns that something besides the continuous rows reads. If the network
    // has tick rows, all are marked from the start, without looking at which ones those rows read.
    std::vector<char> read(n_continuous_, tick_comp_.empty() && tick_expr_.empty() ? 0 : 1);
    for (const Inst& in : inst_) {
        const Model& m = *in.model;
        // Only a continuous instance without modes, zero-crossings and assertions can be passed
        // over; a clocked one always marks what it reads.
        if (in.clock < 0 && m.modes.size <= 0 && m.zc.size <= 0 && m.asserts.size <= 0) continue;
        for (const int32_t u : in.global)
            if (u >= 0 && static_cast<std::size_t>(u) < n_continuous_) read[static_cast<std::size_t>(u)] = 1;
    }
    return read;
}

// Collects the rows that are constant-coefficient sums of continuous unknowns alone, numbered as
// in residual.
std::vector<SimpleRow> Network::simple_rows() const {
    std::vector<SimpleRow> out;
    const auto add = [&](int32_t row, const int32_t* u, const double* c, int32_t n, double constant) {
        SimpleRow r{row, {}, constant, nullptr};
        for (int32_t k = 0; k < n; ++k) {
            // One discrete term drops the whole row: this return leaves the lambda before anything
            // is appended.
            if (static_cast<std::size_t>(u[k]) >= n_continuous_) return;  // a held discrete value
            r.terms.emplace_back(u[k], c[k]);
        }
        out.push_back(std::move(r));
    };
    std::vector<char> dummy_rates(comp_.size(), 0);  // a row with a dummy derivative's term is not in y alone
    for (const int32_t r : dummy_rate_row_) dummy_rates[static_cast<std::size_t>(r)] = 1;
    for (std::size_t r = 0; r < comp_.size(); ++r) {
        const CompRow& row = comp_[r];
        if (form(row).linear && row.n_rates == 0 && !dummy_rates[r])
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
        // add may have dropped the row. Without the size check, the time function would be
        // attached to the row collected before it.
        if (moving && out.size() > at) out.back().f = l.f;
    }
    return out;
}

// Later sources override earlier ones: zeros, then signal starts, then the netlist's start values,
// then the dummy states, which are worked out last from the values set before.
void Network::start_values(std::vector<double>& y, std::vector<bool>& fixed) const {
    y.assign(size(), 0.0);
    fixed.assign(size(), false);
    // A signal's start value from [variables]: a state's initial value, an
    // algebraic signal's guess; [initial] and [guess] name it more precisely.
    for (std::size_t k = 0; k < netlist_.signals.size() && k < signal_unknown_.size(); ++k) {
        const auto u = static_cast<std::size_t>(signal_unknown_[k]);
        // A negative index becomes a huge unsigned number in the cast, so this one comparison
        // catches both cases.
        if (u >= size()) continue;  // unused, or discrete (its value before the first tick)
        y[u] = netlist_.signals[k].start;
        fixed[u] = differential_[u];
    }
    for (const auto& sv : netlist_.start_values) {
        const int32_t u = unknown_of(sv.var);
        if (static_cast<std::size_t>(u) >= size()) continue;  // a discrete unknown's start is its value before the first tick
        y[static_cast<std::size_t>(u)] = sv.value;
        // A dummy state is solved from its constraint; its [initial] is checked against it.
        if (sv.fixed && !is_dummy_state(static_cast<std::size_t>(u))) fixed[static_cast<std::size_t>(u)] = true;
    }
    start_dummy_states(y, fixed);
}

std::vector<std::string> Network::unknown_units() const {
    std::vector<std::string> unit(n_unknowns());
    for (const Inst& in : inst_)
        for (std::size_t j = 0; j < in.global.size(); ++j)
            if (in.global[j] >= 0 && unit[static_cast<std::size_t>(in.global[j])].empty() && j < in.model->units.size())
                unit[static_cast<std::size_t>(in.global[j])] = in.model->units[j];
    return unit;
}

// Where instances disagree, the largest magnitude wins, but a netlist value is applied last and
// may lower it: 1 and 1000 give 1000, and a netlist nominal of 10 then makes it 10. Unknowns left
// without a positive value get 1, so that tolerances scaled by the nominal do not vanish.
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
