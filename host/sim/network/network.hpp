// The network of instances as one DAE system G(t, y, y') = 0.
//
// Unknowns y are the instances' variables after identification (connect);
// a variable that enters no equation is not an unknown. Equations, in order:
// every component equation (instance by instance), the continuous netlist
// equations ([[equation]] without a clock), the node balances, the
// references and the inputs (last). A component equation reads
//   algebraic:    G = F(x)
//   differential: G = F(x) - sum_i m_i * y'[v_i]   (m_i * der(x[v_i]) = F(x))
// with F the residual (nonlinear) or the coefficient row applied to x (linear).
//
// Sampled data: the instances and netlist equations on a clock ([clocks]),
// and the [[previous]] declarations, are the clocked rows. Each unknown
// belongs to the partition whose row a structural matching of all rows
// assigns it: the continuous DAE or one clock. Unknown indices put the
// continuous ones first (the solver's y, 0 .. size()-1), the discrete ones
// after them (held between ticks, values()). A continuous row reads a
// discrete unknown as a constant (zero-order hold); a clocked row reads a
// continuous one as the sample taken at the tick (its left limit) and
// previous(v) from the previous-value slots. The clocked rows of the clocks
// ticking at one instant are solved together by the DiscreteSolver
// (discrete.hpp); the rows of clocks not ticking then hold their unknowns.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "alias.hpp"
#include "network_tables.hpp"
#include "structural_index.hpp"
#include "structure.hpp"

namespace zelsim {

// Whether any method of m reads the parameter (probed by changing its value
// at a few points and under every mode forced both ways); true when it
// cannot tell. For assembly diagnostics only.
bool methods_read(const Model& m, const std::string& parameter);

class NetworkBuilder;

// The evaluator over a network's tables (network_tables.hpp, built by
// network_build.hpp): residual, Jacobian, modes, roots, assertions and ticks.
class Network : private NetworkTables {
public:
    // models[i] belongs to netlist.instances[i]. A network of a part of a larger
    // netlist (subsystems.hpp) names instance i to a crash report as that
    // netlist's call_site_index[i]; none given: as i.
    Network(const Netlist& netlist, std::vector<Model> models, const std::vector<std::size_t>& call_site_index = {});
    explicit Network(NetworkBuilder&& built);  // throws AssemblyError on a structurally singular continuous system
    // The network as built from the netlist, reduced to index 1 when its
    // structural index is higher (index_reduction.hpp); throws AssemblyError
    // when it cannot be.
    static Network assemble(const Netlist& netlist, std::vector<Model> models,
                            const std::vector<std::size_t>& call_site_index = {});

    // The continuous unknowns (the solver's); every unknown, discrete ones after them.
    std::size_t size() const { return n_continuous_; }
    std::size_t n_unknowns() const { return unknown_names_.size(); }
    const std::vector<std::string>& unknown_names() const { return unknown_names_; }  // every unknown
    const std::vector<std::string>& equation_names() const;  // continuous rows
    const std::vector<bool>& differential() const { return differential_; }  // continuous unknowns
    using NetworkTables::unknown_of;
    // Per unknown: the unit of the first variable identified with it ("" when
    // none is known), and the largest typical magnitude among those variables
    // unless the netlist's [nominal] names the unknown.
    std::vector<std::string> unknown_units() const;
    std::vector<double> unknown_nominals() const;  // throws AssemblyError naming the reference

    // The latest time event passed: which side of a jump the inputs take (TimeFunction::at).
    void set_input_epoch(double t) { epoch_ = t; }
    double input_epoch() const { return epoch_; }
    // Every [[input]]'s time function at t on the epoch's side, by its place in
    // the netlist's inputs: each evaluated once per (t, epoch), the residual
    // and the solver's expansion reading the same values (valid until the next call).
    const double* input_values(double t);
    int32_t input_index(const TimeFunction* f) const;  // -1: not one of this network's inputs

    // The continuous rows alias elimination may solve at set-up (alias.hpp):
    // linear, algebraic, constant coefficients, continuous unknowns only.
    std::vector<SimpleRow> simple_rows() const;
    // Per continuous unknown: whether something besides the continuous rows
    // may read it: a mode, zero-crossing or assertion method of its instance
    // (they read any of its variables), or a clocked row (every unknown, when
    // there is one).
    std::vector<char> read_beyond_rows() const;

    // G(t, y, y') into res.
    void residual(double t, const double* y, const double* yp, double* res);
    // Jacobian dG/dy + cj dG/dy' in compressed sparse column form (pattern fixed at assembly).
    const std::vector<int64_t>& jac_colptr() const { return colptr_; }
    const std::vector<int64_t>& jac_rowind() const { return rowind_; }
    // yp: the rates a netlist equation's m(x) der(v) terms are differentiated at (null: zero).
    void jacobian(double t, double cj, const double* y, double* values, const double* yp = nullptr);

    // Modes: evaluate at y (all instances), return whether any changed.
    bool update_modes(const double* y) { return update_modes(y, nullptr, Located::Others); }
    // The same for the instances with a located zero-crossing (located: one
    // entry per root, non-zero where it was located), or for all the others.
    enum class Located { Only, Others };
    bool update_modes(const double* y, const int* located, Located which);
    std::size_t n_roots() const { return n_roots_; }
    void roots(const double* y, double* g);
    // Of the instances with a root marked in `located`: whether one has a
    // zero-crossing it does not mark, and whether such a one changes sign
    // from g_from to g_to (a change to 0.0 counts, one from 0.0 does not).
    bool has_unlocated_beside(const int* located) const;
    bool crosses_beside(const int* located, const double* g_from, const double* g_to) const;
    std::string root_name(std::size_t k) const;

    struct Failure {
        std::size_t instance, index;
        bool error;
    };
    // Assertions under the current modes: the failed ones.
    const std::vector<Failure>& failed_assertions();  // valid until the next call
    std::string describe(const Failure& f) const;

    // Start values from the netlist (y, the continuous unknowns), and the flag of fixed ones.
    void start_values(std::vector<double>& y, std::vector<bool>& fixed) const;

    // ---- sampled data ----
    // Every unknown's present value: the continuous ones as last sampled (at
    // a tick, a mode update, a root evaluation, or any evaluation in a
    // network with discrete unknowns), the discrete ones as held since their last tick.
    const double* values() const { return values_.data(); }

    // The clocked rows as one system in the discrete unknowns (columns
    // u - size()), square; the rows of clocks not in `active` (a bit per
    // clock) state that their unknowns keep their held values.
    using NetworkTables::TickSystem;
    const TickSystem& tick_system() const { return tick_; }
    // Starts a tick at t: the continuous unknowns sampled from y, the held
    // values kept for the rows not ticking.
    void begin_tick(double t, const double* y);
    // Residual and Jacobian of the tick system at the present discrete values.
    // false on an expression fault (fault() tells which).
    bool tick_residual(uint64_t active, double* res);
    bool tick_jacobian(uint64_t active, double* values);
    double* discrete_values() { return values_.data() + n_continuous_; }
    const double* held_values() const { return held_.data(); }  // the discrete values before this tick
    // Per discrete unknown: whether a continuous row reads its held value (its change needs a restart).
    const std::vector<char>& held_by_continuous() const { return held_by_continuous_; }
    // After a converged tick: the clocked instances' modes (true when any
    // changed), their failed assertions, and the previous-value slots moved on.
    bool update_tick_modes(uint64_t active);
    const std::vector<Failure>& failed_tick_assertions(uint64_t active);
    void end_tick(uint64_t active);

    // ---- sampled-data analysis (sampled_map.cpp: the linearised map over a period; allocates) ----
    struct Partial {
        int32_t row, column;
        double value;
    };
    // dG/d(held value) of the continuous rows at (t, y): columns u - size() of the discrete unknowns.
    std::vector<Partial> held_partials(double t, const double* y);
    // Of the tick system at the present discrete values (after begin_tick):
    // its partials with respect to the sampled continuous unknowns (column u
    // < size()), the previous-value slots (column: the slot) and the values
    // held before the tick (column u - size(); the rows of clocks not
    // ticking). False on an expression fault.
    struct TickPartials {
        std::vector<Partial> sampled, previous, held;
    };
    bool tick_partials(uint64_t active, TickPartials& out);
    // The previous-value slots: the unknown each keeps, on which clock, and their values.
    std::size_t n_previous() const { return previous_slots_.size(); }
    int32_t previous_unknown(std::size_t slot) const { return previous_slots_[slot].unknown; }
    int32_t previous_clock(std::size_t slot) const { return previous_slots_[slot].clock; }
    double* previous_values() { return previous_.data(); }

    // The first expression fault since the last call, "" when none.
    std::string take_fault();

    // What the netlist does that is legal but probably not meant, found at
    // assembly, one line each: parameters a method reads that the netlist
    // leaves out, a variable twice in one node balance, [initial] on a
    // variable that is not a state or on an input, a structural index above 1.
    const std::vector<std::string>& warnings() const { return warnings_; }
    // The continuous DAE's structural index (structural_index.hpp) as the
    // netlist states it: 0 an ODE, 1 what the integrator solves; above 1 the
    // network is reduced (index_reduction.hpp) and reduction() tells how.
    int structural_index() const { return structural_index_; }
    // "index 2: <equation> differentiated once, ...; states ...; ... are dummy derivatives", "" when not reduced.
    const std::string& reduction() const { return reduction_text_; }
    // The continuous system sorted into blocks and its loops torn (blocks.hpp),
    // as one line: "blocks: ... of size one (...), ... loops (...); ... states".
    // Computed on each call (linear in the incidence); for reports only.
    std::string block_summary() const;
    // The base unknown whose derivative unknown u holds (a dummy derivative), -1 when u is none.
    int32_t derivative_of(std::size_t u) const;
    // The continuous row of netlist input k (y = f(t)), and the row of its
    // derivative when index reduction differentiated it (y' = f'(t)), else -1.
    std::size_t input_row(std::size_t k) const { return n_base_rows_ - netlist_.inputs.size() + k; }
    int32_t input_rate_row(std::size_t k) const;
    // Whether u's derivative is a dummy derivative (u is solved from a constraint, not integrated).
    bool is_dummy_state(std::size_t u) const { return u < dummy_of_.size() && dummy_of_[u] >= 0; }
    // The [initial] values the reduced system's constraints contradict, at
    // its consistent point y (every continuous unknown): "" when none does.
    std::string contradicted_initials(const double* y);
    // The original constraints the reduction differentiated, at y: the
    // largest violation in tolerance units (|G| over sum |dG/dy_k| (rtol |y_k|
    // + atol nominal_k)), and the row; {0, -1} when none. Allocates on first use.
    struct Violation {
        double units = 0;
        int32_t row = -1;
    };
    Violation constraint_violation(double t, const double* y, double rtol, double atol);
    // Equations dropped as duplicates of another of their instance, one line each.
    const std::vector<std::string>& dropped() const { return dropped_; }

    // Why the solver could not go on from (t, y, y'): the equations furthest
    // from holding and every non-finite residual or Jacobian entry, each with
    // the variables it reads and their values. Lines starting "\n  ";
    // for the error path only (it allocates).
    std::string explain_failure(double t, const double* y, const double* yp);
    // The unknowns whose value at (t, y, y') is rounding noise at their
    // tolerance, mapped through the iteration matrix at cj, with the [nominal]
    // that would lift their tolerances above it; "" when none is. Error path only.
    std::string rounding_hints(double t, const double* y, const double* yp, double cj);

    // The model of instance i with its parameter block, for the networks of its parts (subsystems.hpp).
    Model model(std::size_t instance) const;

    // Number of plug-in method calls made so far; with duplicate_calls set every
    // call is made twice (to measure the share of time spent in plug-ins).
    uint64_t method_calls() const { return calls_; }
    bool duplicate_calls = false;

private:
    std::string row_name(std::size_t row) const;
    void gather(Inst& in, const double* y);
    double component_value(const CompRow& row, Inst& in, const double* v);
    const double* continuous_view(const double* y_solver);
    void add_component_gradient(const CompRow& row, Inst& in, double* values);
    const double* sampled(const double* y);  // y into values_' continuous part, values_ returned
    void record_fault(const expr::Program& p, expr::Status s);
    void call(MethodFn fn, Method m, Inst& in, void* out);
    // Whether f(first, count) holds for an instance with a root marked in
    // `located`, given its roots' range in roots()' order.
    template <class F>
    bool any_located_instance(const int* located, F&& f) const;

    // Diagnostics (diagnose.cpp): error path and assembly only.
    using Entries = std::vector<std::pair<int32_t, double>>;
    // (unknown, dG/dy) of one equation; with_held adds the discrete unknowns it reads.
    Entries row_entries(std::size_t row, const double* y, bool with_held = false);
    std::string equation_label(std::size_t row) const;
    std::string instance_label(std::size_t instance) const;
    std::string reads(const Entries& entries, const double* y) const;
    // vanished: the entries left out as 0 whatever the state (source_loops.cpp), "" for the incidence as declared.
    std::string structure_report(const Incidence& inc, const Matching& m, const std::vector<std::string>& notes,
                                 const std::string& vanished = "");
    std::vector<std::string> aliased_names(const std::vector<int32_t>& unknowns) const;
    std::string part_listing(const std::vector<int32_t>& unknowns, const std::vector<int32_t>& rows) const;
    // A part's listing; its hints (likely causes, each with its fix) appended to `hints`.
    std::string under_determined_report(const CoarseDecomposition& d, std::string& hints);
    std::string over_determined_report(const CoarseDecomposition& d, const std::vector<std::string>& notes,
                                       std::string& hints) const;
    std::string under_determined_hints(const CoarseDecomposition& d, const std::vector<double>& y);
    std::set<int32_t> named_unknowns() const;  // those some [[connect]], [[node]], [[reference]] or [[input]] names
    std::set<int32_t> free_unknowns(const CoarseDecomposition& d, const std::vector<Entries>& rows) const;
    std::vector<std::string> unknown_kinds() const;  // by unknown, "" where the manifest gives none
    std::string floating_hints(const std::vector<Entries>& rows, std::vector<char> candidates) const;
    struct Evaluated {  // G and dG/dy by rows at one point
        std::vector<double> y, yp, residual;
        std::vector<Entries> jacobian;
    };
    Evaluated evaluate_held(double t, const double* y, const double* yp);
    std::string largest_residuals(const Evaluated& p) const;
    std::string non_finite_values(const Evaluated& p) const;
    std::string zero_jacobian_lines(const Evaluated& p) const;
    // source_loops.cpp
    std::vector<char> vanishing_positions(std::size_t row, std::vector<std::string>& zeros) const;
    Incidence value_incidence(std::string& dropped) const;
    void check_value_structure();  // throws AssemblyError when the incidence without them has no perfect matching
    std::string source_loop_hints(const CoarseDecomposition& d, const std::set<int32_t>& moving) const;
    // failure_hints.cpp
    bool algebraic_row(std::size_t row) const;
    bool is_rate_of(std::size_t row, int32_t unknown) const;
    std::string forced_state_hints(const Evaluated& p);
    std::string forced_state_chain(const Evaluated& p, std::size_t row, const std::vector<int32_t>& via);
    std::string zero_parameters_moving(std::size_t row, const double* y);
    std::vector<std::string> check_reads(const Failure& f) const;
    void warn_about_start_values();
    void warn_about_parameters();
    // network_index.cpp
    // linear: per entry, whether the row is affine in it with a coefficient that does not depend on it.
    DerivativeIncidence derivative_incidence(std::vector<char>* linear = nullptr) const;
    void find_index();
    // network_reduce.cpp: the plan of a network built without one (empty when its index is 1 or less).
    ReductionPlan reduction_plan();
    std::string not_differentiable(std::size_t row, int32_t times) const;
    void choose_dummies(ReductionPlan& plan);
    std::vector<Entries> plan_partials(const ReductionPlan& plan, const std::vector<double>& y);
    std::vector<DummyCandidate> dummy_candidates(const ReductionPlan& plan, const std::vector<Entries>& partials) const;
    std::vector<int32_t> select_block(const std::vector<std::size_t>& block, const std::vector<DummyCandidate>& all,
                                      const std::map<int32_t, std::size_t>& position,
                                      const std::vector<Entries>& partials) const;
    void describe_reduction();
    // network_differentiated.cpp
    double rate_of_term(std::size_t term, const double* y, const double* yp) const;
    Entries differentiated_entries(std::size_t r, const double* y);
    void component_partials(const DiffRow& d, Inst& in, double* out);
    void differentiated_residual(double t, const double* y, const double* yp, double* res);
    void differentiated_jacobian(double t, double cj, const double* y, const double* yp, double* values);
    void component_row_jacobian(const DiffRow& d, double cj, const double* y, const double* yp, double* values);
    void expression_row_jacobian(const DiffRow& d, double t, double cj, const double* y, const double* yp, double* values);
    std::vector<double> shifted_;  // y moved along its rates (an expression row's second-order term)
    std::string reduction_text_;
    // network_constraints.cpp
    std::vector<std::pair<int32_t, const StartValue*>> initial_values() const;
    std::string ties(std::size_t row, const double* y);
    void check_initial_constraints();
    void start_dummy_states(std::vector<double>& y, const std::vector<bool>& fixed) const;
    const std::vector<double>& nominals();  // unknown_nominals(), once
    std::vector<double> nominal_, violation_res_;

    // Evaluation state beside the tables.
    mutable std::vector<std::string> equation_names_;  // equation_names(), built on first use
    uint64_t calls_ = 0;
    double epoch_ = 0;
    std::vector<double> input_values_;  // input_values(): at (inputs_t_, inputs_epoch_)
    double inputs_t_ = 0, inputs_epoch_ = 0;
    bool inputs_evaluated_ = false;
    double tick_time_ = 0;
    std::vector<Failure> failed_;
    std::string fault_;
    int structural_index_ = 0;
};

}  // namespace zelsim
