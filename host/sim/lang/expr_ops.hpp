// The operations of a compiled netlist equation (expr.hpp): what each one
// computes, the faults that stop it, and its local partial derivatives, the
// rules of the reverse sweep. Shared by the compiler, which folds constants
// with them (expr_compile.cpp), and the evaluator (expr.cpp).
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "expr.hpp"
#include "number_text.hpp"

namespace zelsim::expr::detail {

using zelhost::exact_text;

// Const, Load and Time are tape entries without operands (Time is a Load in
// the program); the rest read the tape entries a (and b).
enum class Op : uint8_t {
    Const, Load, Time,
    Neg, Add, Sub, Mul, Div, PowInt, PowConst, Pow,
    Sin, Cos, Tan, Asin, Acos, Atan, Atan2, Exp, Log, Sqrt, Abs, Min, Max,
};

inline bool is_binary(Op op) {
    switch (op) {
        case Op::Add: case Op::Sub: case Op::Mul: case Op::Div: case Op::Pow: case Op::Atan2: case Op::Min:
        case Op::Max:
            return true;
        default:
            return false;
    }
}

std::string op_name(Op op);
std::string fault_text(Op op, Fault f, double x);

// 1 / x, infinite at 0 without dividing by zero (sanitized builds trap on that).
inline double reciprocal(double x) { return x != 0 ? 1 / x : std::numeric_limits<double>::infinity(); }

// x^n by repeated squaring (exact for small n where the product is).
inline double powi(double x, int n) {
    if (n == 2) return x * x;
    unsigned m = n < 0 ? static_cast<unsigned>(-n) : static_cast<unsigned>(n);
    double r = 1, b = x;
    while (m) {
        if (m & 1u) r *= b;
        b *= b;
        m >>= 1;
    }
    return n < 0 ? reciprocal(r) : r;
}

// out = op(x, y), or the fault that prevents it (y: the constant exponent of
// PowInt / PowConst). NaN arguments pass the domain checks and propagate.
[[gnu::always_inline]] inline Fault apply(Op op, double x, double y, double& out) {
    switch (op) {
        case Op::Neg: out = -x; break;
        case Op::Add: out = x + y; break;
        case Op::Sub: out = x - y; break;
        case Op::Mul: out = x * y; break;
        case Op::Div:
            if (y == 0) return Fault::DivisionByZero;
            out = x / y;
            break;
        case Op::PowInt:
            if (x == 0 && y < 0) return Fault::DivisionByZero;
            out = powi(x, static_cast<int>(y));
            break;
        case Op::PowConst:
        case Op::Pow:
            if (x < 0 && y != std::floor(y)) return Fault::NegativeBasePower;
            if (x == 0 && y < 0) return Fault::DivisionByZero;
            out = std::pow(x, y);
            break;
        case Op::Sin: out = std::sin(x); break;
        case Op::Cos: out = std::cos(x); break;
        case Op::Tan: out = std::tan(x); break;
        case Op::Asin:
            if (x < -1 || x > 1) return Fault::AsinOutOfRange;
            out = std::asin(x);
            break;
        case Op::Acos:
            if (x < -1 || x > 1) return Fault::AcosOutOfRange;
            out = std::acos(x);
            break;
        case Op::Atan: out = std::atan(x); break;
        case Op::Atan2:
            if (x == 0 && y == 0) return Fault::Atan2Undefined;
            out = std::atan2(x, y);
            break;
        case Op::Exp: out = std::exp(x); break;
        case Op::Log:
            if (x <= 0) return Fault::LogOfNonPositive;
            out = std::log(x);
            break;
        case Op::Sqrt:
            if (x < 0) return Fault::SqrtOfNegative;
            out = std::sqrt(x);
            break;
        case Op::Abs: out = std::fabs(x); break;
        case Op::Min: out = (x <= y || x != x) ? x : y; break;
        case Op::Max: out = (x >= y || x != x) ? x : y; break;
        case Op::Const: case Op::Load: case Op::Time: break;
    }
    return Fault::None;
}

struct Partials {
    double a, b;
};

// d op / dx and d op / dy at (x, y) with result r.
[[gnu::always_inline]] inline Partials partials(Op op, double x, double y, double r) {
    switch (op) {
        case Op::Neg: return {-1, 0};
        case Op::Add: return {1, 1};
        case Op::Sub: return {1, -1};
        case Op::Mul: return {y, x};
        case Op::Div: return {1 / y, -r / y};
        case Op::PowInt: return {y == 0 ? 0 : y * powi(x, static_cast<int>(y) - 1), 0};
        case Op::PowConst: return {y * std::pow(x, y - 1), 0};
        case Op::Pow: return {y * std::pow(x, y - 1), r == 0 ? 0 : r * std::log(x)};
        case Op::Sin: return {std::cos(x), 0};
        case Op::Cos: return {-std::sin(x), 0};
        case Op::Tan: return {1 + r * r, 0};
        case Op::Asin: return {reciprocal(std::sqrt(1 - x * x)), 0};
        case Op::Acos: return {-reciprocal(std::sqrt(1 - x * x)), 0};
        case Op::Atan: return {1 / (1 + x * x), 0};
        case Op::Atan2: {
            const double d = x * x + y * y;
            return {y / d, -x / d};
        }
        case Op::Exp: return {r, 0};
        case Op::Log: return {1 / x, 0};
        case Op::Sqrt: return {0.5 * reciprocal(r), 0};
        case Op::Abs: return {x > 0 ? 1.0 : x < 0 ? -1.0 : 0.0, 0};
        case Op::Min: return (x <= y || x != x) ? Partials{1, 0} : Partials{0, 1};
        case Op::Max: return (x >= y || x != x) ? Partials{1, 0} : Partials{0, 1};
        case Op::Const: case Op::Load: case Op::Time: break;
    }
    return {0, 0};
}

}  // namespace zelsim::expr::detail
