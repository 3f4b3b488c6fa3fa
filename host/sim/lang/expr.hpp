// Netlist-level equations: "lhs = rhs" compiled to a flat program that
// evaluates the residual lhs - rhs and its exact gradient, allocation-free.
// Compiling folds constants and shares repeated subexpressions; evaluating
// runs the program forward (recording each operation's local partials when a
// gradient is wanted) and then sweeps it backwards (reverse-mode automatic
// differentiation), so a gradient costs about twice a value whatever the
// number of slots. Names are resolved once, when compiling.
//
// Language: numbers (1, 2.5, .5, 1e-3), names, the built-ins `time` and `pi`,
// + - * / ^ (right-associative, binds tighter than unary minus: -x^2 = -(x^2)),
// unary - and +, parentheses, and the functions
//   sin cos tan asin acos atan atan2(y, x) exp log sqrt abs min(a, b, ...) max(a, b, ...)
//   der(name)       the time derivative of a variable (continuous equations only)
//   previous(name)  its value at the previous clock tick (clocked equations only)
// A name is identifier(.identifier)* with an optional [digits] suffix
// ("ctl.u", "inst.x[7]", "v_ref"); what it denotes is up to the caller's
// resolver. `time`, `pi` and the function names are reserved (a dotted name
// such as "ctl.sin" is not). An equation must contain exactly one '=' and read
// at least one variable; a bare expression (no '=') is compiled with
// compile_expression, never read as "= 0".
//
// Errors: compiling throws ExprError with file, line and the column in the
// expression; an evaluation returns a Status (division by zero, log, sqrt,
// asin, acos or a power outside their domain, atan2(0, 0), a non-finite input
// or result, an unbounded derivative) that describe() turns into the same
// kind of message, so the simulator stops with it instead of running on NaN.
//
// Use in a network: resolve Variable and Derivative names to unknowns (a
// Derivative slot marks its unknown differential); the residual row is
// value(); the Jacobian row adds gradient[k] to column slots()[k].index, times
// cj for a Derivative slot. A resolver may instead answer der(x) with an
// unknown of its own that holds x's derivative (Resolved::derivative_as_variable):
// that der() is then a Variable slot like any other, and the program reads y'
// only where some der() is not so answered (reads_derivatives()).
// Differentiating the equation in time: gradient(..., d_time) also gives the
// partial derivative in `time`, the slots held fixed, so that
// d(value)/dt = sum_k gradient[k] * (slot k)' + d_time.
//
// A continuous equation must be affine in der(): m_1*der(v_1) + ... = F(x)
// where the m_i may depend on variables but not on der(). This is checked on
// the expression tree when compiling: a der() term may be added, subtracted,
// negated, multiplied by a der-free factor and divided by a der-free divisor;
// any other use (der(x)*der(y), sin(der(x)), 1/der(x), der(x)^2) is an error.
// So the gradient entry of a derivative slot is its coefficient m_i.
//
// Derivative conventions where the function has none: d|x|/dx = 0 at x = 0;
// min and max pass the whole derivative to the first argument on a tie.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zelsim::expr {

namespace detail {
enum class Op : uint8_t;  // the program's operations (expr_ops.hpp)
}

// What a slot of the program reads: y[index], y'[index] or previous[index].
enum class SlotKind : uint8_t { Variable, Derivative, Previous };

struct Slot {
    SlotKind kind;
    int32_t index;
    friend bool operator==(const Slot&, const Slot&) = default;
};

// Where der() and previous() are allowed.
enum class Context { Continuous, Clocked };

// The caller's answer for a name: an index (>= 0), or why the name is not
// one (e.g. "unknown variable 'x'; did you mean 'y'?"; see did_you_mean).
// Asked for der(name), the caller may set derivative_as_variable: the slot
// is then y[index] (a Variable) rather than y'[index]. The equation must still
// be affine in that der(), as it was written; a Variable slot read both by
// name and through der() is one slot. Ignored for other kinds.
struct Resolved {
    int32_t index = -1;
    std::string error;
    bool derivative_as_variable = false;
};
using Resolver = std::function<Resolved(std::string_view name, SlotKind kind)>;

// Where the expression text sits: it starts on `line` of `file`.
struct Source {
    std::string file;
    int64_t line = 1;
};

// A bad expression: file, line, the column (1-based, in characters of the
// expression text) and the message, all in what().
struct ExprError : std::runtime_error {
    ExprError(const std::string& what, int64_t line, int32_t column, std::string message)
        : std::runtime_error(what), line(line), column(column), message(std::move(message)) {}
    int64_t line;
    int32_t column;
    std::string message;
};

// "; did you mean 'best'?" for the closest of `known` to `name`, or "".
std::string did_you_mean(std::string_view name, const std::vector<std::string>& known);

// Why an evaluation stopped; None means it did not.
enum class Fault : uint8_t {
    None,
    DivisionByZero,
    LogOfNonPositive,
    SqrtOfNegative,
    AsinOutOfRange,
    AcosOutOfRange,
    NegativeBasePower,   // negative base, non-integer exponent
    Atan2Undefined,      // atan2(0, 0)
    NotFinite,           // an input or an operation gave an infinity or a NaN
    DerivativeNotFinite  // e.g. sqrt at 0, asin at 1
};

struct Status {
    Fault fault = Fault::None;
    int32_t at = 0;  // the instruction that failed (for Program::describe)
    bool ok() const { return fault == Fault::None; }
};

// The values an evaluation reads, indexed as the resolver's indices. A
// pointer may be null when the program reads no slot of its kind.
struct Point {
    double time = 0;
    const double* y = nullptr;
    const double* yp = nullptr;
    const double* previous = nullptr;
};

class Program {
public:
    // The slots the program reads, sorted by (kind, index), each once; the
    // gradient is written in this order.
    const std::vector<Slot>& slots() const { return slots_; }
    bool reads_derivatives() const;  // any Derivative slot
    bool reads_time() const { return first_op_ - first_load_ > static_cast<int32_t>(slots_.size()); }
    std::size_t instructions() const { return code_.size() - static_cast<std::size_t>(first_load_); }
    // The node visits and lookups compiling took: grows as the text does (a test of the compiler's cost).
    std::size_t compile_steps() const { return compile_steps_; }

    // The value alone, and the value with d(value)/d(slot k) into gradient[k].
    // Not for concurrent use of one Program (it owns its work arrays).
    Status value(const Point& p, double& out);
    Status gradient(const Point& p, double& out, double* gradient);
    // The same, and the partial derivative in `time` into d_time (0 when the
    // program does not read it); a non-finite d_time fails as a gradient does.
    Status gradient(const Point& p, double& out, double* gradient, double& d_time);

    // "file:line: equation \"...\": column C: division by zero" for a failed status.
    std::string describe(Status s) const;

private:
    friend class Compiler;

    struct Instr {
        detail::Op op;
        int32_t a = 0, b = 0;  // operand positions in the tape (0: the zero sink); loads: index, kind
    };
    struct Where {
        int64_t line;
        int32_t column;
        std::size_t offset;  // in text_
    };

    template <bool Partials>
    Status forward(const Point& p, double& out);
    Status reverse(const Point& p, double& out);
    Status gather(double* gradient, double* d_time);
    int32_t first_non_finite() const;
    int32_t first_unbounded_partial();

    // Tape layout: [0] zero sink, constants, loads (slots, then time), operations.
    std::vector<Instr> code_;
    std::vector<double> tape_, adjoint_, partial_a_, partial_b_;
    int32_t first_load_ = 1, first_op_ = 1, root_ = 0;
    std::vector<Slot> slots_;
    // Cold: for messages.
    std::vector<Where> where_;
    std::vector<std::string> load_names_;  // by load position - first_load_
    std::string file_, text_, what_;       // what_: "equation" or "expression"
    std::size_t compile_steps_ = 0;
};

// "lhs = rhs" as the residual lhs - rhs. Throws ExprError.
Program compile_equation(std::string_view text, const Source& source, Context context, const Resolver& resolve);
// An expression without '='. Throws ExprError.
Program compile_expression(std::string_view text, const Source& source, Context context, const Resolver& resolve);

}  // namespace zelsim::expr
