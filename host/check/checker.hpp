// The conformance check's working state, one Checker per plug-in. Its steps:
// check.cpp holds the entry, the declaration, the tables, the constant lists
// and the run over the parameter sets (setup, fences, linear rows, cleanup);
// check_probes.cpp the probes of the methods at random points (repeats, finite
// differences, modes held out of step, branches, what each method may read).
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "check.hpp"

#include "number_text.hpp"

namespace zelhost::check_detail {

bool same_bits(double a, double b);
std::string list_text(const std::vector<int32_t>& v);

enum class ParamKind { Absent, Positive, Mixed };
const char* kind_name(ParamKind k);

class Checker {
public:
    Checker(const Plugin& p, const CheckOptions& o)
        : p_(p), g_(p.group()), m_(p.manifest()), opt_(o), n_(static_cast<std::size_t>(p.n_variables())) {}

    std::vector<Finding> run();

private:
    const Plugin& p_;
    const GroupModel& g_;
    const ManifestEntry* m_;
    CheckOptions opt_;
    std::size_t n_;
    std::vector<Finding> out_;
    std::set<std::string> seen_;
    std::vector<std::vector<int32_t>> lists_[12];  // static lists per slot, per equation
    std::vector<std::vector<bool>> row_nonzero_;   // per linear equation: entry ever non-zero
    std::vector<std::vector<bool>> deriv_nonzero_; // per differential equation: coefficient ever non-zero

    void add(const std::string& where, const std::string& what) {
        const std::string key = where + "|" + what;
        if (!seen_.insert(key).second) return;
        emit({p_.name(), where, what});
    }
    void emit(Finding f) {
        if (opt_.on_finding) opt_.on_finding(f);
        out_.push_back(std::move(f));
    }
    // One finding per (where, topic), whatever the details.
    void add_once(const std::string& where, const std::string& topic, const std::string& what) {
        if (!seen_.insert(where + "|#" + topic).second) return;
        emit({p_.name(), where, what});
    }

    // ---- entry, declaration, tables, lists and parameter sets (check.cpp) ----------------
    void entry();
    void declaration();
    void twice();
    void against_manifest();
    void range(const std::string& where, const SourceRange* r);
    static bool empty_string(const char* s) { return s != nullptr && s[0] == '\0'; }
    void tables();
    void check_list(const std::string& w, const Fenced& f, bool must_be_empty);
    void lists_and_flags();
    ParamSet make_params(ParamKind k, std::mt19937_64& rng);
    void check_setup(const Instance& inst, const ParamSet& ps, ParamKind k);
    void fences(const Evaluation& ev);
    void linear_rows(const Evaluation& ev);
    void listed_zero_rows();
    void note_derivative_coefficients(const Evaluation& ev);
    void zero_derivative_coefficients();
    void with_parameters(ParamKind k);
    void allocation_failure();

    // ---- probes at random points (check_probes.cpp) ---------------------------------------
    std::vector<double> random_point(std::mt19937_64& rng);
    static std::vector<double> flat(const Evaluation& ev);
    std::string first_difference(const Evaluation& a, const Evaluation& b);
    static std::pair<std::string, std::string> split_where(const std::string& d);
    double value(const Instance& inst, std::size_t i, const std::vector<double>& x, const std::vector<int32_t>& m);
    std::vector<double> jac(const Instance& inst, std::size_t i, const std::vector<double>& x, const std::vector<int32_t>& m);
    bool asserts_hold(const Instance& inst, const std::vector<double>& x, const std::vector<int32_t>& m);
    bool finite_outputs(const Evaluation& ev);
    std::optional<std::pair<double, double>> central(const Instance& inst, std::size_t i, std::vector<double> x, std::size_t j,
                                                     double h, const std::vector<int32_t>& passed, const std::vector<int32_t>& live);
    std::optional<bool> agrees(const Instance& inst, std::size_t i, const std::vector<double>& x, std::size_t j, double want,
                               const std::vector<int32_t>& passed, const std::vector<int32_t>& live, double* fd_out);
    bool usable(const Instance& inst, const std::vector<double>& x, std::vector<int32_t>& m);
    static std::vector<int32_t> flipped(std::vector<int32_t> live, int flip);
    bool disagrees_nearby(const Instance& inst, std::size_t i, const std::vector<double>& x, std::size_t j,
                          std::ptrdiff_t entry, const std::vector<int32_t>& live, int flip, std::mt19937_64& rng);
    bool usable_with(const Instance& inst, const std::vector<double>& x, const std::vector<int32_t>& m);
    void out_of_step(const Instance& inst, std::vector<double> x, std::mt19937_64& rng);
    void finite_everywhere(const Evaluation& ev, const std::vector<double>& x);
    void derivatives(const Instance& inst, std::vector<double> x, std::mt19937_64& rng);
    void branches(const Instance& inst, std::mt19937_64& rng);
    void GroupModes(const Instance& inst, const std::vector<double>& x, const Evaluation& ev, std::mt19937_64& rng);
    void derivative_values(const Instance& inst, const std::vector<double>& x, const Evaluation& ev, std::mt19937_64& rng);
};

}  // namespace zelhost::check_detail
