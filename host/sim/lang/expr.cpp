// Running a compiled Program (expr.hpp): the forward pass, the reverse sweep
// of the gradient, and the message of a failed evaluation.
#include "expr.hpp"

#include "excerpt.hpp"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>

#include "expr_ops.hpp"

namespace zelsim::expr {

namespace detail {

// The three power operations differ in how they are evaluated but share one spelling, as the
// netlist has just '^'. Constants and loads fall to the default.
std::string op_name(Op op) {
    switch (op) {
        case Op::Neg: return "unary '-'";
        case Op::Add: return "'+'";
        case Op::Sub: return "'-'";
        case Op::Mul: return "'*'";
        case Op::Div: return "'/'";
        case Op::PowInt: case Op::PowConst: case Op::Pow: return "'^'";
        case Op::Sin: return "sin()";
        case Op::Cos: return "cos()";
        case Op::Tan: return "tan()";
        case Op::Asin: return "asin()";
        case Op::Acos: return "acos()";
        case Op::Atan: return "atan()";
        case Op::Atan2: return "atan2()";
        case Op::Exp: return "exp()";
        case Op::Log: return "log()";
        case Op::Sqrt: return "sqrt()";
        case Op::Abs: return "abs()";
        case Op::Min: return "min()";
        case Op::Max: return "max()";
        default: return "a value";
    }
}

// What went wrong in op; x is its (first) argument.
std::string fault_text(Op op, Fault f, double x) {
    switch (f) {
        case Fault::DivisionByZero:
            // This fault comes from a division or from a power with base zero, so op picks the
            // wording.
            return op == Op::Div ? "division by zero" : "zero to a negative power in '^'";
        case Fault::LogOfNonPositive: return "log() of a number <= 0 (" + exact_text(x) + ")";
        case Fault::SqrtOfNegative: return "sqrt() of a negative number (" + exact_text(x) + ")";
        case Fault::AsinOutOfRange: return "asin() of a number outside [-1, 1] (" + exact_text(x) + ")";
        case Fault::AcosOutOfRange: return "acos() of a number outside [-1, 1] (" + exact_text(x) + ")";
        case Fault::NegativeBasePower:
            return "a negative number (" + exact_text(x) + ") to a non-integer power in '^'";
        case Fault::Atan2Undefined: return "atan2(0, 0) is undefined";
        case Fault::NotFinite: return "the result of " + op_name(op) + " is not finite (overflow)";
        case Fault::DerivativeNotFinite: return "the derivative of " + op_name(op) + " is not finite here";
        case Fault::None: break;
    }
    return "no fault";
}

}  // namespace detail
using namespace detail;

// ---- evaluation ------------------------------------------------------------------------
bool Program::reads_derivatives() const {
    return std::any_of(slots_.begin(), slots_.end(), [](const Slot& s) { return s.kind == SlotKind::Derivative; });
}

// The values, and with Partials the local partial derivatives of every operation.
template <bool Partials>
Status Program::forward(const Point& p, double& out) {
    // Indexed by the kind that a load keeps in operand b: 0 to 2 are the SlotKind values and 3 is
    // the time, which is read as element 0 of &p.time. A null pointer does no harm while no load
    // has its kind.
    const double* base[4] = {p.y, p.yp, p.previous, &p.time};
    double* v = tape_.data();
    const Instr* code = code_.data();
    const auto n = static_cast<int32_t>(code_.size());
    for (int32_t i = first_load_; i < first_op_; ++i) v[i] = base[code[i].b][code[i].a];
    // The first operation may use the tape entry just before it, so last starts with that entry.
    // Position 0 is the zero sink, so first_op_ - 1 is a valid index even without loads.
    double last = v[first_op_ - 1];  // the previous result, kept in a register: most operands are one
    for (int32_t i = first_op_; i < n; ++i) {
        const Instr& in = code[i];
        const double x = in.a == i - 1 ? last : v[in.a];
        const double y = in.b == i - 1 ? last : v[in.b];
        // The result goes straight into last, which is why x and y were copied out first. On a
        // fault the operands are still on the tape, where describe() reads them.
        const Fault f = apply(in.op, x, y, last);
        if (f != Fault::None) [[unlikely]]
            return {f, i};
        v[i] = last;
        if constexpr (Partials) {
            const auto d = partials(in.op, x, y, last);
            partial_a_[static_cast<std::size_t>(i)] = d.a;
            partial_b_[static_cast<std::size_t>(i)] = d.b;
        }
    }
    // Finiteness is tested once, on the result; the search for the entry to blame runs only when
    // that test fails.
    out = v[root_];
    if (!std::isfinite(out)) [[unlikely]]
        return {Fault::NotFinite, first_non_finite()};
    return {};
}

Status Program::value(const Point& p, double& out) { return forward<false>(p, out); }

// The caller's array needs room for slots().size() entries. It is left untouched when the forward
// pass fails, but already filled when a derivative turns out not finite.
Status Program::gradient(const Point& p, double& out, double* gradient) {
    const Status s = reverse(p, out);
    return s.ok() ? gather(gradient, nullptr) : s;
}

Status Program::gradient(const Point& p, double& out, double* gradient, double& d_time) {
    const Status s = reverse(p, out);
    return s.ok() ? gather(gradient, &d_time) : s;
}

// The forward pass and the reverse sweep: every load's adjoint in adjoint_.
Status Program::reverse(const Point& p, double& out) {
    const Status s = forward<true>(p, out);
    if (!s.ok()) return s;
    double* adj = adjoint_.data();
    const double* da = partial_a_.data();
    const double* db = partial_b_.data();
    const Instr* code = code_.data();
    std::fill(adjoint_.begin(), adjoint_.end(), 0.0);
    adj[root_] = 1;
    double carry = 0;  // what instruction i + 1 passed to i, kept in a register
    for (auto i = static_cast<int32_t>(code_.size()) - 1; i >= first_op_; --i) {
        // An operand at i - 1 gets its share through carry, any other through adj, so the full
        // adjoint of i is the sum of both. For x*x with x at i - 1, both partials are x and carry
        // becomes 2x.
        const double g = adj[i] + carry;
        // Must be cleared before the skip below, or the share meant for i would leak into i - 1.
        carry = 0;
        if (g == 0) continue;  // also keeps 0 * infinity out of untaken branches
        const Instr& in = code[i];
        const double ga = g * da[i], gb = g * db[i];
        if (in.a == i - 1) carry += ga;
        else adj[in.a] += ga;
        // A unary operation has b = 0, so its second share lands in the zero sink, which no
        // gradient entry reads.
        if (in.b == i - 1) carry += gb;
        else adj[in.b] += gb;
    }
    // The loop stops at first_op_, so a share for the last load is still in carry. For sin(x) the
    // tape is sink, x, sin, and cos(x) reaches x only through this line.
    adj[first_op_ - 1] += carry;
    return {};
}

// The slots' adjoints into gradient, and with d_time the time's.
Status Program::gather(double* gradient, double* d_time) {
    const double* adj = adjoint_.data();
    bool finite = true;
    for (std::size_t k = 0; k < slots_.size(); ++k) {
        // Loads lie on the tape in slot order, so slot k is at first_load_ + k.
        gradient[k] = adj[first_load_ + static_cast<int32_t>(k)];
        finite = finite && std::isfinite(gradient[k]);
    }
    // The time, when read, is the one load after the slots.
    if (d_time) {
        *d_time = reads_time() ? adj[first_load_ + static_cast<int32_t>(slots_.size())] : 0.0;
        finite = finite && std::isfinite(*d_time);
    }
    if (!finite) [[unlikely]]
        return {Fault::DerivativeNotFinite, first_unbounded_partial()};
    return {};
}

int32_t Program::first_non_finite() const {
    // Constants are skipped, as compiling accepts only finite ones. Loads come before operations,
    // so a bad input is blamed before the operations it spoiled.
    for (auto i = first_load_; i < static_cast<int32_t>(tape_.size()); ++i)
        if (!std::isfinite(tape_[static_cast<std::size_t>(i)])) return i;
    return root_;
}

// The cold path of gradient(): the sweep again, each adjoint in memory, and
// the first operation that passes a non-finite partial on.
int32_t Program::first_unbounded_partial() {
    // The fast sweep kept part of the adjoints in its carry, so they are rebuilt here from the
    // values still on the tape.
    std::fill(adjoint_.begin(), adjoint_.end(), 0.0);
    adjoint_[static_cast<std::size_t>(root_)] = 1;
    // Stays at the root when each partial is finite and only their product overflows.
    int32_t culprit = root_;
    for (auto i = static_cast<int32_t>(code_.size()) - 1; i >= first_op_; --i) {
        const auto k = static_cast<std::size_t>(i);
        const double g = adjoint_[k];
        if (g == 0) continue;
        const Instr& in = code_[k];
        const Partials d = partials(in.op, tape_[static_cast<std::size_t>(in.a)],
                                    tape_[static_cast<std::size_t>(in.b)], tape_[k]);
        // Going down and overwriting leaves the lowest position, the earliest in evaluation order.
        // For 2*sqrt(x) at x = 0 the product's partials are finite and the sqrt is reported. A
        // unary operation's second partial does not count.
        if (!std::isfinite(d.a) || (is_binary(in.op) && !std::isfinite(d.b))) culprit = i;
        adjoint_[static_cast<std::size_t>(in.a)] += g * d.a;
        adjoint_[static_cast<std::size_t>(in.b)] += g * d.b;
    }
    return culprit;
}

// Reads the values of the last evaluation from the tape, so call it before this Program is
// evaluated again.
std::string Program::describe(Status s) const {
    const auto k = static_cast<std::size_t>(s.at);
    const Instr& in = code_[k];
    std::string what;
    // A load is reported by its name in the netlist. load_names_ starts at first_load_ and ends
    // with the time if it is read.
    if (in.op == Op::Load && s.fault == Fault::NotFinite)
        what = "'" + load_names_[k - static_cast<std::size_t>(first_load_)] + "' is not finite (" +
               exact_text(tape_[k]) + ")";
    else
        what = fault_text(in.op, s.fault, in.op == Op::Load ? 0.0 : tape_[static_cast<std::size_t>(in.a)]);
    std::ostringstream m;
    m << file_ << ":" << where_[k].line << ": " << what_ << " \"" << zelhost::excerpt(text_, where_[k].offset) << "\": column " << where_[k].column
      << ": " << what;
    return m.str();
}

}  // namespace zelsim::expr
