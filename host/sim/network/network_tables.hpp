// The flat tables of a network of instances, as the builder
// (network_build.hpp) lays them out and the evaluator (network.hpp) reads
// them. Nothing here evaluates; see network.hpp for what the rows mean.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "call_site.hpp"
#include "equations.hpp"
#include "expr.hpp"
#include "index_reduction.hpp"
#include "model.hpp"
#include "netlist.hpp"

namespace zelsim {

struct AssemblyError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// "file:line" of a netlist line, for messages.
std::string netlist_location(const Netlist& nl, int64_t line);
// The local index `variable` names in a model: a short name of the manifest,
// or x[N] (decimal digits, checked by the reader) with 2 <= N < n; -1 and why not.
int32_t variable_index_of(const Model& m, const std::string& variable, std::string& why);
// The same for a reference of the netlist; throws AssemblyError naming it.
int32_t variable_index(const Netlist& nl, const Model& m, const VarRef& r);

// The hot path reads flat arrays only. A plug-in's description (its Model,
// and its equations' methods and forms in form_) is held once and shared by
// its instances; what is per instance is its parameter block, its index table
// and values (one span each of global_ and x_), its modes and its assertion
// results. A component row names its instance and equation; its pattern
// entries (unknown, CSC slot and, for a linear row, coefficient) and
// derivative terms (m_i, unknown, slot, row) sit in network-wide arrays from
// its offsets. A linear row reads y directly, a nonlinear one its instance's
// x, gathered once per instance and evaluation.
//
// The spans and pointers into the tables' own vectors stay valid when the
// tables move (a moved vector keeps its storage); the tables are not copied.
struct NetworkTables {
    struct FormEq {
        MethodFn residual = nullptr, jacobian = nullptr;
        bool linear = false;
    };
    struct CompRow {
        int32_t instance, equation;  // equation: index in the instance's model
        int32_t entries;             // its pattern entries in entry_unknown_ / entry_slot_ / entry_coef_
        int32_t rates;               // its derivative terms in rate_m_ / rate_unknown_ / rate_slot_ / rate_row_
        int32_t n_entries, n_rates;
    };
    struct LinRow {  // node balance, reference or input: sum c_k y_k - rhs(t)
        int64_t terms;  // in lin_unknown_ / lin_coef_ / lin_slot_
        int32_t n;
        double constant = 0;
        const TimeFunction* f = nullptr;
        int32_t input = -1;  // f's [[input]] (its place in the netlist's inputs)
    };
    using ExprEq = NetlistEquation;
    // previous(v) on a clock: the value v had after that clock's last tick.
    struct PreviousSlot {
        int32_t clock, unknown;
        double start;
    };
    struct Inst {
        const Model* model = nullptr;  // shared by the instances of one plug-in
        const double* params = nullptr;
        std::vector<std::string> unsupplied;  // parameters a method reads that the netlist left out
        int32_t form = 0;    // its model's first equation in form_
        int32_t clock = -1;
        std::span<int32_t> global;  // local index -> unknown, -1 when not an unknown
        std::span<double> x;
        std::vector<int32_t> modes, modes_before;
        std::vector<int32_t> results;
        EvalInputs in{};
        int32_t index = 0;  // in the netlist's instances
        std::vector<char> dropped;  // per equation: the same as an earlier one once variables are identified
    };
    // The clocked rows as one system in the discrete unknowns (columns
    // u - n_continuous_), square; the rows of clocks not ticking state that
    // their unknowns keep their held values.
    struct TickSystem {
        std::vector<int32_t> colptr, rowind;  // compressed columns
        std::vector<int32_t> row_clock;       // per row
        std::vector<std::string> row_names;   // per row, for messages
    };

    explicit NetworkTables(const Netlist& netlist) : netlist_(netlist) {}
    NetworkTables(NetworkTables&&) = default;
    NetworkTables(const NetworkTables&) = delete;
    NetworkTables& operator=(const NetworkTables&) = delete;

    const FormEq& form(const CompRow& r) const {
        return form_[static_cast<std::size_t>(inst_[static_cast<std::size_t>(r.instance)].form + r.equation)];
    }
    const ModelEquation& equation(const CompRow& r) const {
        return inst_[static_cast<std::size_t>(r.instance)].model->equations[static_cast<std::size_t>(r.equation)];
    }
    std::size_t n_rates(std::size_t row) const { return static_cast<std::size_t>(comp_[row].n_rates); }
    double rate_m(std::size_t row, std::size_t k) const { return rate_m_[static_cast<std::size_t>(comp_[row].rates) + k]; }
    int32_t rate_unknown(std::size_t row, std::size_t k) const {
        return rate_unknown_[static_cast<std::size_t>(comp_[row].rates) + k];
    }
    std::size_t n_rows() const { return comp_.size() + cont_expr_.size() + lin_.size() + diff_.size(); }  // continuous
    // The unknown a netlist reference names; throws AssemblyError when it is none.
    int32_t unknown_of(const VarRef& r) const;

    const Netlist& netlist_;
    std::unordered_map<std::string, std::size_t> instance_of_;  // netlist instance name -> index
    std::unordered_map<std::string, std::size_t> signal_of_;    // netlist signal name -> index
    std::vector<Inst> inst_;
    std::vector<std::string> unknown_names_, warnings_, dropped_;
    std::vector<bool> differential_;
    std::vector<Model> models_;  // one per distinct plug-in description
    std::vector<FormEq> form_;
    std::vector<int32_t> global_;
    std::vector<double> x_;
    std::vector<double> scratch_;  // a method's output (Jacobian entries, zero-crossings)
    std::vector<CompRow> comp_;
    std::vector<int32_t> linear_rows_, nonlinear_rows_;  // continuous component rows by form (nonlinear: by instance)
    std::vector<int32_t> linear_checked_;  // instances of linear rows only, with assertions: gathered all the same
    std::vector<int32_t> entry_unknown_;
    // Jacobian slots (positions in rowind_, -1: none) as 32 bits: a network
    // of 2^31 Jacobian entries is beyond any memory it would run in.
    std::vector<int32_t> entry_slot_;
    std::vector<double> entry_coef_;
    std::vector<double> rate_m_;
    std::vector<int32_t> rate_unknown_;
    std::vector<int32_t> rate_slot_;
    std::vector<int32_t> rate_row_;
    std::vector<LinRow> lin_;
    std::vector<int32_t> lin_unknown_;
    std::vector<double> lin_coef_;
    std::vector<int32_t> lin_slot_;
    std::vector<int64_t> colptr_, rowind_;
    std::size_t n_roots_ = 0;

    std::size_t n_continuous_ = 0;
    std::vector<int32_t> unknown_clock_;   // per unknown: -1 continuous, else its clock
    std::vector<int32_t> signal_unknown_;  // by netlist signal
    std::vector<double> values_, held_;    // every unknown's present value; the discrete ones before a tick
    std::vector<char> held_by_continuous_;
    std::vector<double> no_rates_;  // zeros, for a Jacobian without rates
    std::vector<ExprEq> cont_expr_;       // continuous rows between comp_ and lin_
    std::vector<CompRow> tick_comp_;      // clocked rows: instances' equations, then tick_expr_
    std::vector<ExprEq> tick_expr_;
    std::vector<int32_t> tick_match_;     // per clocked row: the discrete column it holds when not ticking
    std::vector<int64_t> tick_diag_;      // per clocked row: position of (row, tick_match_) in tick_.rowind
    TickSystem tick_;
    std::vector<PreviousSlot> previous_slots_;
    std::vector<double> previous_;        // by slot

    // ---- index reduction (index_reduction.hpp): rows differentiated once, dummy derivatives ----
    // The plan this network was built with (empty: none); its rows and unknowns are the base system's.
    ReductionPlan plan_;
    std::size_t n_base_rows_ = 0;    // the continuous rows before the differentiated ones
    std::size_t n_base_unknowns_ = 0;  // the continuous unknowns before the dummy derivatives
    std::vector<int32_t> dummy_of_;  // per base continuous unknown: the unknown holding its derivative, -1 none
    // Derivative terms on a dummy state: m * y[dummy] where the base system had m * y'[u].
    std::vector<double> dummy_rate_m_;
    std::vector<int32_t> dummy_rate_unknown_, dummy_rate_slot_, dummy_rate_row_;
    // A differentiated row: the time derivative of base row `of`, one term per
    // unknown that row reads, sum_k dG/dy_k * D(y_k) (- the input's rate),
    // where D(u) is y'[u] for a state and y[dummy_of_[u]] for a dummy state.
    struct DiffRow {
        enum class Kind : uint8_t { Linear, Component, Expression };
        int32_t of;
        Kind kind;
        int32_t terms, n;  // in diff_*
        const TimeFunction* f = nullptr;  // an input's row: its time function
    };
    std::vector<DiffRow> diff_;
    std::vector<int32_t> diff_unknown_;     // y_k, the unknown the partial is by
    std::vector<int32_t> diff_local_;       // Component: y_k's index in its instance; Expression: the slot
    std::vector<double> diff_coef_;         // Linear: the constant partial
    std::vector<int32_t> diff_rate_;        // D(y_k)'s column: y_k (a state) or its dummy
    std::vector<char> diff_is_state_;       // D(y_k) = y'[y_k] (Jacobian entry times cj)
    std::vector<int32_t> diff_slot_;        // (row, D(y_k))
    std::vector<int32_t> diff_value_slot_;  // (row, y_k): the second-order term of a nonlinear row, -1 none
    std::vector<double> diff_scratch_;      // a nonlinear row's partials at the shifted point
};

}  // namespace zelsim
