/*
 * Solves the clocked equations at a tick and reports what the tick changed. Newton works directly
 * on the network's discrete values, with KLU factors that are kept from one iteration or tick to
 * the next as long as they serve. Once the values settle under frozen modes the modes are updated,
 * and a change there leads to another solve. Assertions are checked on the settled values, which
 * are then compared with the held ones before the tick is closed. The caller uses the two change
 * flags to decide on extra output rows and on restarting the continuous solver.
 */
#include "discrete.hpp"

#include <klu.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "number_text.hpp"

namespace zelsim {

using zelhost::general_text;

namespace {

constexpr int kMaxIterations = 50;
constexpr int kMaxModeRounds = 10;
// The Newton step must fall this far below the integrator's tolerances.
constexpr double kTighter = 1e-3;

}  // namespace

// Owns the KLU objects and its own copy of the pattern, which each KLU call takes again. Both free
// calls need common, so they run in the destructor body, before the members go.
struct DiscreteSolver::Klu {
    klu_common common{};
    klu_symbolic* symbolic = nullptr;
    klu_numeric* numeric = nullptr;
    std::vector<int32_t> colptr, rowind;
    ~Klu() {
        if (numeric) klu_free_numeric(&numeric, &common);
        if (symbolic) klu_free_symbolic(&symbolic, &common);
    }
};

DiscreteSolver::DiscreteSolver(Network& net, const Netlist& nl) : net_(net), nl_(nl), klu_(std::make_unique<Klu>()) {
    const Network::TickSystem& sys = net.tick_system();
    n_ = sys.row_clock.size();
    // Without clocked equations nothing is analysed or sized; tick() then skips the solve but
    // still checks assertions.
    if (n_ == 0) return;
    klu_defaults(&klu_->common);
    klu_->colptr = sys.colptr;
    klu_->rowind = sys.rowind;
    klu_->symbolic = klu_analyze(static_cast<int32_t>(n_), klu_->colptr.data(), klu_->rowind.data(), &klu_->common);
    if (!klu_->symbolic) throw AssemblyError(nl.file + ": the clocked equations cannot be ordered for factoring");
    residual_.assign(n_, 0.0);
    step_.assign(n_, 0.0);
    jacobian_.assign(sys.rowind.size(), 0.0);
    factored_.assign(sys.rowind.size(), 0.0);
    const std::vector<double> nominal = net.unknown_nominals();
    // The nominals list the continuous unknowns first; keeping only the tail makes nominal_[i]
    // belong to discrete value i.
    nominal_.assign(nominal.begin() + static_cast<std::ptrdiff_t>(net.size()), nominal.end());
}

// Defined here because unique_ptr needs the complete Klu to delete it.
DiscreteSolver::~DiscreteSolver() = default;

// A Jacobian equal to the one factored last (linear equations) keeps its factors.
bool DiscreteSolver::factor() {
    Klu& k = *klu_;
    if (k.numeric && jacobian_ == factored_) return true;
    std::copy(jacobian_.begin(), jacobian_.end(), factored_.begin());
    // Refactoring reuses the earlier pivot order, which is cheaper but can fail on new values; the
    // full factorisation below then picks fresh pivots.
    if (k.numeric && klu_refactor(k.colptr.data(), k.rowind.data(), jacobian_.data(), k.symbolic, k.numeric, &k.common) &&
        k.common.status == KLU_OK)
        return true;
    if (k.numeric) klu_free_numeric(&k.numeric, &k.common);
    k.numeric = klu_factor(k.colptr.data(), k.rowind.data(), jacobian_.data(), k.symbolic, &k.common);
    return k.numeric != nullptr && k.common.status == KLU_OK;
}

std::string DiscreteSolver::not_converged(double t, uint64_t active, const char* why) const {
    const Network::TickSystem& sys = net_.tick_system();
    std::string clocks;
    // Bit c of active stands for clock c, so active = 5 names clocks 0 and 2.
    for (std::size_t c = 0; c < nl_.clocks.size(); ++c)
        if (active >> c & 1u) clocks += (clocks.empty() ? "'" : ", '") + nl_.clocks[c].name + "'";
    double norm = 0;
    for (double r : residual_) norm = std::max(norm, std::fabs(r));
    std::vector<std::size_t> order(n_);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return !(std::fabs(residual_[a]) <= std::fabs(residual_[b])); });
    std::string s = "the tick of clock " + clocks + " at t = " + general_text(t, 9) + " did not converge: " + why +
                    "; residual norm " + general_text(norm, 9) + "; the equations furthest from holding:";
    for (std::size_t k = 0; k < std::min<std::size_t>(order.size(), 5); ++k) {
        // The worst equation is listed even when its residual is zero, so the heading has at least
        // one line under it.
        if (!(std::fabs(residual_[order[k]]) > 0) && k > 0) break;
        s += "\n  " + sys.row_names[order[k]] + ": residual " + general_text(residual_[order[k]], 9);
    }
    return s;
}

// Newton with a reused Jacobian: it is evaluated on the first pass and again only after slow
// progress. x points into the network's own values, so each update is seen by the next residual,
// and a failed solve leaves them at the last iterate.
bool DiscreteSolver::solve(double t, uint64_t active, std::string& error) {
    double* x = net_.discrete_values();
    double previous_norm = 0;
    bool refactor = true;
    for (int it = 0; it < kMaxIterations; ++it) {
        if (!net_.tick_residual(active, residual_.data())) {
            error = net_.take_fault() + " at the tick at t = " + general_text(t, 9);
            return false;
        }
        if (refactor) {
            if (!net_.tick_jacobian(active, jacobian_.data())) {
                error = net_.take_fault() + " at the tick at t = " + general_text(t, 9);
                return false;
            }
            if (!factor()) {
                error = not_converged(t, active, "its Jacobian is singular");
                return false;
            }
            refactor = false;
        }
        // klu_solve overwrites its right-hand side, and residual_ must survive for the message in
        // not_converged().
        std::copy(residual_.begin(), residual_.end(), step_.begin());
        klu_solve(klu_->symbolic, klu_->numeric, static_cast<int32_t>(n_), 1, step_.data(), &klu_->common);
        ++iterations_;
        double norm = 0;
        for (std::size_t i = 0; i < n_; ++i) {
            // A norm of 1 means that the largest step just meets its tolerance. With rtol 1e-6,
            // atol 1e-8, x = 2 and nominal 1 the scale is 1e-3 * (2e-6 + 1e-8) = 2.01e-9.
            const double scale = kTighter * (nl_.rtol * std::fabs(x[i]) + nl_.atol * nominal_[i]);
            x[i] -= step_[i];
            norm = std::isfinite(step_[i]) ? std::max(norm, std::fabs(step_[i]) / scale) : HUGE_VAL;
        }
        if (!std::isfinite(norm)) {
            error = not_converged(t, active, "a Newton step is not finite");
            return false;
        }
        if (norm <= 1) return true;
        // A step that shrinks to a quarter or less keeps the factors: after a norm of 8, a norm of
        // 2 keeps them and 3 asks for a new Jacobian.
        if (it > 0 && norm > 0.25 * previous_norm) refactor = true;
        previous_norm = norm;
    }
    (void)net_.tick_residual(active, residual_.data());
    // The residuals were evaluated again just above, because those from the loop predate its last
    // update of x.
    error = not_converged(t, active, ("no convergence in " + std::to_string(kMaxIterations) + " Newton iterations").c_str());
    return false;
}

// False means a failed solve or an error assertion, with error set and end_tick() not reached.
// Bits of active select the clocks that tick together, and their equations are solved as one
// system.
bool DiscreteSolver::tick(double t, uint64_t active, const double* y, std::string& error,
                          std::vector<std::string>& warnings) {
    changed_ = held_input_changed_ = false;
    net_.begin_tick(t, y);
    if (n_ > 0) {
        for (int round = 0;; ++round) {
            if (!solve(t, active, error)) return false;
            // A repeated solve starts from the values just found. The modes are updated before the
            // round limit is tested, so this happens in the last round too.
            if (!net_.update_tick_modes(active) || round == kMaxModeRounds) break;
        }
    }
    for (const auto& f : net_.failed_tick_assertions(active)) {
        if (f.error) {
            error = net_.describe(f) + " at t = " + general_text(t, 9);
            return false;
        }
        // The set outlives the tick, so a warning that fails at each tick is reported once, with
        // its first time.
        if (warned_.insert({f.instance, f.index}).second) warnings.push_back(net_.describe(f) + " at t = " + general_text(t, 9));
    }
    const double* x = net_.discrete_values();
    const double* held = net_.held_values();
    const std::vector<char>& read = net_.held_by_continuous();
    // The comparison is exact and must come before end_tick(). A change in a value the continuous
    // equations read also sets the second flag, on which the caller restarts the integrator; other
    // changes only lead to rows.
    for (std::size_t i = 0; i < n_; ++i)
        if (x[i] != held[i]) {
            changed_ = true;
            held_input_changed_ = held_input_changed_ || read[i];
        }
    net_.end_tick(active);
    return true;
}

}  // namespace zelsim
