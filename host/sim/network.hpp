// The network of instances as one DAE system G(t, y, y') = 0.
//
// Unknowns y are the instances' variables after identification (connect);
// a variable that enters no equation is not an unknown. Equations, in order:
// every component equation (instance by instance), the node balances, the
// references and the inputs. A component equation reads
//   algebraic:    G = F(x)
//   differential: G = F(x) - sum_i m_i * y'[v_i]   (m_i * der(x[v_i]) = F(x))
// with F the residual (nonlinear) or the coefficient row applied to x (linear).
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "call_site.hpp"
#include "model.hpp"
#include "netlist.hpp"
#include "structure.hpp"

namespace zelsim {

struct AssemblyError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Whether any method of m reads the parameter (probed by changing its value
// at a few points and under every mode forced both ways); true when it
// cannot tell. For assembly diagnostics only.
bool methods_read(const Model& m, const std::string& parameter);

class Network {
public:
    // models[i] belongs to netlist.instances[i].
    Network(const Netlist& netlist, std::vector<Model> models);

    std::size_t size() const { return unknown_names_.size(); }
    const std::vector<std::string>& unknown_names() const { return unknown_names_; }
    const std::vector<std::string>& equation_names() const { return equation_names_; }
    const std::vector<bool>& differential() const { return differential_; }
    int32_t unknown_of(const VarRef& r) const;
    // Per unknown: the unit of the first variable identified with it ("" when
    // none is known), and the largest typical magnitude among those variables
    // unless the netlist's [nominal] names the unknown.
    std::vector<std::string> unknown_units() const;
    std::vector<double> unknown_nominals() const;  // throws AssemblyError naming the reference

    // The latest time event passed: which side of a jump the inputs take (TimeFunction::at).
    void set_input_epoch(double t) { epoch_ = t; }

    // G(t, y, y') into res.
    void residual(double t, const double* y, const double* yp, double* res);
    // Jacobian dG/dy + cj dG/dy' in compressed sparse column form (pattern fixed at assembly).
    const std::vector<int64_t>& jac_colptr() const { return colptr_; }
    const std::vector<int64_t>& jac_rowind() const { return rowind_; }
    void jacobian(double t, double cj, const double* y, double* values);

    // Modes: evaluate at y (all instances), return whether any changed.
    bool update_modes(const double* y);
    std::size_t n_roots() const { return n_roots_; }
    void roots(const double* y, double* g);
    std::string root_name(std::size_t k) const;

    struct Failure {
        std::size_t instance, index;
        bool error;
    };
    // Assertions under the current modes: the failed ones.
    const std::vector<Failure>& failed_assertions();  // valid until the next call
    std::string describe(const Failure& f) const;

    // Start values from the netlist (y), and the flag of fixed ones.
    void start_values(std::vector<double>& y, std::vector<bool>& fixed) const;

    // What the netlist does that is legal but probably not meant, found at
    // assembly, one line each: parameters a method reads that the netlist
    // leaves out, a variable twice in one node balance, [initial] on a
    // variable that is not a state or on an input.
    const std::vector<std::string>& warnings() const { return warnings_; }

    // Why the solver could not go on from (t, y, y'): the equations furthest
    // from holding and every non-finite residual or Jacobian entry, each with
    // the variables it reads and their values. Lines starting "\n  ";
    // for the error path only (it allocates).
    std::string explain_failure(double t, const double* y, const double* yp);

    // Number of plug-in method calls made so far; with duplicate_calls set every
    // call is made twice (to measure the share of time spent in plug-ins).
    uint64_t method_calls() const { return calls_; }
    bool duplicate_calls = false;

private:
    struct Term {
        int32_t local;   // index in the instance's x
        int64_t slot;    // position in the CSC values
    };
    struct CompEq {
        std::size_t instance, equation;
        std::vector<int64_t> jac_slots;           // nonlinear: per pattern entry
        std::vector<std::pair<int32_t, double>> row;  // linear: (local index, coefficient) for pattern entries
        std::vector<int64_t> row_slots;
        std::vector<double> m;                    // differential: m_i
        std::vector<int32_t> deriv_unknown;       // differential: y index of v_i
        std::vector<int64_t> deriv_slots;
    };
    struct LinEq {  // node balance, reference or input: sum c_k y_k - rhs(t)
        std::vector<std::pair<int32_t, double>> terms;
        std::vector<int64_t> slots;
        double constant = 0;
        const TimeFunction* f = nullptr;
    };
    struct Inst {
        Model model;
        std::vector<int32_t> global;  // local index -> unknown, -1 when not an unknown
        std::vector<double> x;
        std::vector<int32_t> modes, modes_before;
        std::vector<int32_t> results;
        std::vector<double> scratch;
        EvalInputs in{};
        int32_t index = 0;  // in the netlist's instances
    };

    void gather(Inst& in, const double* y);
    void call(MethodFn fn, Method m, Inst& in, void* out);

    // Diagnostics (diagnose.cpp): error path and assembly only.
    using Entries = std::vector<std::pair<int32_t, double>>;
    Entries row_entries(std::size_t row, const double* y);  // (unknown, dG/dy) of one equation
    std::string equation_label(std::size_t row) const;
    std::string instance_label(std::size_t instance) const;
    std::string reads(const Entries& entries, const double* y) const;
    std::string structure_report(const Incidence& inc, const Matching& m, const std::vector<std::string>& notes);
    std::string part_listing(const std::vector<int32_t>& unknowns, const std::vector<int32_t>& rows) const;
    std::string under_determined_report(const CoarseDecomposition& d);
    std::string over_determined_report(const CoarseDecomposition& d, const std::vector<std::string>& notes) const;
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
    std::vector<std::string> check_reads(const Failure& f) const;
    void warn_about_start_values();
    void warn_about_parameters();

    const Netlist& netlist_;
    std::unordered_map<std::string, std::size_t> instance_of_;  // netlist instance name -> index, for assembly
    std::size_t instance_index(const VarRef& r) const;        // instances.size() when none is named so
    std::vector<Inst> inst_;
    std::vector<std::string> unknown_names_, equation_names_, warnings_;
    std::vector<bool> differential_;
    std::vector<CompEq> comp_;
    std::vector<LinEq> lin_;
    std::vector<int64_t> colptr_, rowind_;
    std::size_t n_roots_ = 0;
    uint64_t calls_ = 0;
    double epoch_ = 0;
    std::vector<Failure> failed_;
};

}  // namespace zelsim
