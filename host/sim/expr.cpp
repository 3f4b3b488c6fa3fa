/*
 * Compiles the text of an equation or expression into a flat tape of instructions, then evaluates
 * that tape for its value and, by a reverse sweep, for its gradient. The text is split into tokens
 * first, and a recursive-descent parser turns these into a graph whose constants are folded and
 * whose repeated parts are shared. Emission lays the nodes the root needs out as constants, loads,
 * time and operations, so that operands come before their users. Evaluation writes into work
 * arrays held by the program itself, so one program cannot be evaluated from two threads at once.
 * A fault travels as a tape position, which is turned into a line and column only when a message
 * is wanted.
 */
#include "expr.hpp"

#include "zelhost/suggest.hpp"

#include <algorithm>
#include <bit>
#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <limits>
#include <map>
#include <numbers>
#include <sstream>
#include <tuple>

#include "zelhost/number_text.hpp"

namespace zelsim::expr {

using zelhost::exact_text;

namespace detail {
// Const, Load and Time are tape entries without operands (Time is a Load in
// the program); the rest read the tape entries a (and b).
enum class Op : uint8_t {
    Const, Load, Time,
    // The parser writes '^' as Pow; binary() then picks PowInt or PowConst when the exponent is
    // constant, which spares the evaluation a derivative by the exponent.
    Neg, Add, Sub, Mul, Div, PowInt, PowConst, Pow,
    Sin, Cos, Tan, Asin, Acos, Atan, Atan2, Exp, Log, Sqrt, Abs, Min, Max,
};
}  // namespace detail
using detail::Op;

namespace {

// PowInt and PowConst are left out although they carry a second operand: it is a constant, and
// partials() gives it the derivative 0.
bool is_binary(Op op) {
    switch (op) {
        case Op::Add: case Op::Sub: case Op::Mul: case Op::Div: case Op::Pow: case Op::Atan2: case Op::Min:
        case Op::Max:
            return true;
        default:
            return false;
    }
}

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

// 1 / x, infinite at 0 without dividing by zero (sanitized builds trap on that).
inline double reciprocal(double x) { return x != 0 ? 1 / x : std::numeric_limits<double>::infinity(); }

// x^n by repeated squaring (exact for small n where the product is).
inline double powi(double x, int n) {
    if (n == 2) return x * x;
    // The bits of m choose which squares enter r. For n = 5 (binary 101), r takes x, skips x^2 and
    // takes x^4, giving x^5. For n = -3 the loop builds x^3 and the return inverts it. n = 0 never
    // enters the loop and gives 1, even for x = 0. The last squaring of b is not used, so its
    // overflow does no harm.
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
            // Tested before dividing, so that 1 / 0 and 0 / 0 end as the same fault instead of an
            // infinity or a NaN. A divisor of -0.0 compares equal to 0 and is caught too.
            if (y == 0) return Fault::DivisionByZero;
            out = x / y;
            break;
        case Op::PowInt:
            if (x == 0 && y < 0) return Fault::DivisionByZero;
            out = powi(x, static_cast<int>(y));
            break;
        case Op::PowConst:
        case Op::Pow:
            // A negative base is fine with a whole exponent: (-2)^3 gives -8, while (-8)^0.5 stops
            // here, where std::pow would return NaN.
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
        // The test x != x holds only for NaN, so a NaN in x is chosen; a NaN in y makes the
        // comparison false and y is chosen. Either way it reaches the result. A tie takes x, and
        // partials() repeats this condition so that the derivative follows the operand whose value
        // was used.
        case Op::Min: out = (x <= y || x != x) ? x : y; break;
        case Op::Max: out = (x >= y || x != x) ? x : y; break;
        // These have nothing to compute and leave out as it was; the evaluation loop starts after
        // them on the tape.
        case Op::Const: case Op::Load: case Op::Time: break;
    }
    return Fault::None;
}

// The derivatives of one operation by its first and second operand. For unary operations b is 0,
// which lets the reverse sweep treat all operations alike.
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
        // The second entry is -x / y^2 written with the known result. For 6 / 2, r is 3 and the
        // partials are 0.5 and -1.5.
        case Op::Div: return {1 / y, -r / y};
        // The exponent 0 is singled out because at x = 0 the product would be 0 times infinity, a
        // NaN. Otherwise 2^3 gives 3 * 2^2 = 12.
        case Op::PowInt: return {y == 0 ? 0 : y * powi(x, static_cast<int>(y) - 1), 0};
        case Op::PowConst: return {y * std::pow(x, y - 1), 0};
        // At x = 0 with a positive exponent r is 0 and log(x) is minus infinity; the test on r
        // returns the limit 0 instead of their NaN product.
        case Op::Pow: return {y * std::pow(x, y - 1), r == 0 ? 0 : r * std::log(x)};
        case Op::Sin: return {std::cos(x), 0};
        case Op::Cos: return {-std::sin(x), 0};
        case Op::Tan: return {1 + r * r, 0};
        // At x = 1 or -1 the value exists but the slope does not: reciprocal() returns infinity,
        // which gradient() reports if it reaches a slot.
        case Op::Asin: return {reciprocal(std::sqrt(1 - x * x)), 0};
        case Op::Acos: return {-reciprocal(std::sqrt(1 - x * x)), 0};
        case Op::Atan: return {1 / (1 + x * x), 0};
        case Op::Atan2: {
            const double d = x * x + y * y;
            // x is the first argument of atan2, the ordinate, so the signs are those of atan(x /
            // y). apply() has already refused the point where both are 0, but d can still
            // underflow for tiny arguments.
            return {y / d, -x / d};
        }
        case Op::Exp: return {r, 0};
        case Op::Log: return {1 / x, 0};
        case Op::Sqrt: return {0.5 * reciprocal(r), 0};
        // The kink at 0 gets the slope 0, midway between the two sides.
        case Op::Abs: return {x > 0 ? 1.0 : x < 0 ? -1.0 : 0.0, 0};
        case Op::Min: return (x <= y || x != x) ? Partials{1, 0} : Partials{0, 1};
        case Op::Max: return (x >= y || x != x) ? Partials{1, 0} : Partials{0, 1};
        case Op::Const: case Op::Load: case Op::Time: break;
    }
    return {0, 0};
}

// What went wrong in op; x is its (first) argument.
std::string fault_text(Op op, Fault f, double x) {
    // Only the first operand is printed, so faults that hinge on the second one are worded without
    // a number. The operation tells a zero divisor from a zero base with a negative exponent, as
    // both share one fault code.
    switch (f) {
        case Fault::DivisionByZero:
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

// A row of the function table: how a name is spelled, the operation it becomes and how many
// arguments it accepts. Functions with more than one argument are built from binary operations, so
// INT_MAX as a maximum means any number from min_args up.
struct Function {
    std::string_view name;
    Op op;
    int min_args, max_args;
};
constexpr Function kFunctions[] = {
    {"sin", Op::Sin, 1, 1},   {"cos", Op::Cos, 1, 1},     {"tan", Op::Tan, 1, 1},
    {"asin", Op::Asin, 1, 1}, {"acos", Op::Acos, 1, 1},   {"atan", Op::Atan, 1, 1},
    {"atan2", Op::Atan2, 2, 2}, {"exp", Op::Exp, 1, 1},   {"log", Op::Log, 1, 1},
    {"sqrt", Op::Sqrt, 1, 1}, {"abs", Op::Abs, 1, 1},     {"min", Op::Min, 2, INT_MAX},
    {"max", Op::Max, 2, INT_MAX},
};

// The pointer leads into the constant table, so it stays valid; nullptr means the name is no
// ordinary function. der and previous are not found here.
const Function* find_function(std::string_view name) {
    for (const Function& f : kFunctions)
        if (f.name == name) return &f;
    return nullptr;
}

std::vector<std::string> function_names() {
    std::vector<std::string> names;
    for (const Function& f : kFunctions) names.emplace_back(f.name);
    // These two are missing from the table because they take a variable's name rather than a
    // value, but a misspelt call should still be able to suggest them.
    names.emplace_back("der");
    names.emplace_back("previous");
    return names;
}

// The cast matters: std::isalpha is undefined for negative values other than EOF, which a plain
// char holding a UTF-8 byte can be.
bool name_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string did_you_mean(std::string_view name, const std::vector<std::string>& known) {
    return zelhost::did_you_mean(name, known);
}

// ---- compiling: lexing, parsing into a folded graph, emitting the program ---------------
class Compiler {
public:
    // The text, the source and the resolver are kept as a view and references, so they must
    // outlive the compiler. Positions are indexed before lexing because a lexing error already
    // needs them in fail().
    Compiler(std::string_view text, const Source& source, Context context, const Resolver& resolve, const char* what)
        : text_(text), source_(source), context_(context), resolve_(resolve), what_(what) {
        index_positions();
        lex();
    }

    // Compiles lhs = rhs to the residual lhs - rhs, which is 0 where the equation holds. For
    // example, der(x) = -2*x becomes der(x) - (-2*x).
    Program equation() {
        if (tokens_.front().kind == Tok::End) fail(0, "empty equation; expected lhs = rhs");
        const int32_t lhs = parse_sum();
        if (peek().kind != Tok::Equals)
            fail(peek().begin, peek().kind == Tok::End ? "expected '=': an equation reads lhs = rhs"
                                                        : "expected an operator or '=', found " + shown(peek()));
        // The closing subtraction takes the column of the '=', so an overflow in it is reported
        // there.
        const std::size_t at = next().begin;
        const int32_t rhs = parse_sum();
        if (peek().kind == Tok::Equals) fail(peek().begin, "a second '='; an equation has exactly one");
        expect_end();
        Program p = emit(binary(Op::Sub, lhs, rhs, at));
        // Time does not count as a slot, so time = 1 is refused here just like 1 = 1, whose two
        // sides fold to a constant.
        if (p.slots_.empty()) fail(0, "the equation reads no variable");
        return p;
    }

    // Unlike an equation, an expression may read no variable at all: 2*3 compiles to a program
    // whose root is a constant.
    Program expression() {
        if (tokens_.front().kind == Tok::End) fail(0, "empty expression");
        const int32_t root = parse_sum();
        expect_end();
        return emit(root);
    }

private:
    enum class Tok { Number, Name, LParen, RParen, Comma, Plus, Minus, Star, Slash, Caret, Equals, End };
    // begin and end are byte offsets into the text, end exclusive. number has a meaning for Number
    // tokens alone.
    struct Token {
        Tok kind;
        std::size_t begin, end;
        double number = 0;
    };
    // One value of the expression graph. a and b are indices of nodes made earlier, or -1 for
    // none; that order is what later lets single passes over the nodes suffice. at is the byte
    // offset that errors in this node point to.
    struct Node {
        Op op = Op::Const;
        int32_t a = -1, b = -1;
        double c = 0;  // Const: the value
        std::size_t at = 0;
        bool der = false;  // depends on a der() slot
        Slot slot{SlotKind::Variable, 0};
        std::string name;  // loads, for messages
    };

    // ---- positions: the line offset and 1-based column (in characters) of every byte ----
    void index_positions() {
        // One entry more than there are bytes, so that an error at the end of the text has a
        // position as well.
        lines_.resize(text_.size() + 1);
        columns_.resize(text_.size() + 1);
        int64_t line = 0;
        int32_t column = 1;
        // A column advances on each byte that starts a character, not on UTF-8 continuation bytes.
        // In "é+x" the first pass gives the four bytes columns 1, 2, 2, 3, and the pass below
        // moves the second byte back to 1.
        for (std::size_t i = 0; i <= text_.size(); ++i) {
            lines_[i] = line;
            columns_[i] = column;
            if (i == text_.size()) break;
            if (text_[i] == '\n') {
                ++line;
                column = 1;
            } else if ((static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80) {
                ++column;
            }
        }
        // A continuation byte belongs to the character it continues.
        for (std::size_t i = 1; i < text_.size(); ++i)
            if ((static_cast<unsigned char>(text_[i]) & 0xC0) == 0x80) columns_[i] = columns_[i - 1];
    }

    // Every compile error ends here. The offset may be the text's length. The source's line is
    // that of the first character, so line breaks inside the text are added to it. The exception
    // carries the full message as well as the bare one with its position.
    [[noreturn]] void fail(std::size_t offset, const std::string& message) const {
        const int64_t line = source_.line + lines_[offset];
        const int32_t column = columns_[offset];
        std::ostringstream m;
        m << source_.file << ":" << line << ": " << what_ << " \"" << text_ << "\": column " << column << ": "
          << message;
        throw ExprError(m.str(), line, column, message);
    }

    // ---- lexing ----
    void lex() {
        std::size_t i = 0;
        while (true) {
            while (i < text_.size() && std::isspace(static_cast<unsigned char>(text_[i]))) ++i;
            if (i == text_.size()) break;
            const std::size_t begin = i;
            // A point starts a number only when a digit follows, so .5 is a number while a lone
            // point falls through to punctuation() and is refused.
            if (digit(text_[i]) || (text_[i] == '.' && i + 1 < text_.size() && digit(text_[i + 1]))) {
                i = lex_number(begin);
            } else if (name_start(text_[i])) {
                i = lex_name(begin);
                tokens_.push_back({Tok::Name, begin, i});
            } else {
                tokens_.push_back({punctuation(begin), begin, begin + 1});
                ++i;
            }
        }
        // The closing End token lets the parser look at the current token without a bounds check.
        tokens_.push_back({Tok::End, text_.size(), text_.size()});
    }

    std::size_t lex_number(std::size_t i) {
        const std::size_t begin = i;
        auto digits = [&] {
            while (i < text_.size() && digit(text_[i])) ++i;
        };
        digits();
        if (i < text_.size() && text_[i] == '.') {
            ++i;
            digits();
        }
        // The exponent is taken only if a digit follows the optional sign. Otherwise the letter
        // stays in the text: 2e+x yields the number 2, then the name e, a plus and x, and the
        // parser objects to the name.
        if (i < text_.size() && (text_[i] == 'e' || text_[i] == 'E')) {
            std::size_t j = i + 1;
            if (j < text_.size() && (text_[j] == '+' || text_[j] == '-')) ++j;
            if (j < text_.size() && digit(text_[j])) {
                i = j;
                digits();
            }
        }
        double v = 0;
        // std::from_chars ignores the locale, so the decimal separator is a point everywhere. A
        // literal such as 1e999 fails here rather than becoming infinity.
        const auto r = std::from_chars(text_.data() + begin, text_.data() + i, v);
        if (r.ec != std::errc() || !std::isfinite(v))
            fail(begin, "number out of range '" + std::string(text_.substr(begin, i - begin)) + "'");
        tokens_.push_back({Tok::Number, begin, i, v});
        return i;
    }

    // identifier(.identifier)*([digits])?
    std::size_t lex_name(std::size_t i) {
        auto identifier = [&] {
            while (i < text_.size() && name_char(text_[i])) ++i;
        };
        identifier();
        // A point joins the name only when an identifier follows, so motor.speed is one token. An
        // index ends the name: in a[1].b the token is a[1], and the point after it is refused as
        // an unexpected character.
        while (i + 1 < text_.size() && text_[i] == '.' && name_start(text_[i + 1])) {
            ++i;
            identifier();
        }
        if (i < text_.size() && text_[i] == '[') {
            std::size_t j = i + 1;
            while (j < text_.size() && digit(text_[j])) ++j;
            if (j == i + 1 || j == text_.size() || text_[j] != ']') fail(i, "expected an index as [digits]");
            i = j + 1;
        }
        return i;
    }

    Tok punctuation(std::size_t i) const {
        switch (text_[i]) {
            case '(': return Tok::LParen;
            case ')': return Tok::RParen;
            case ',': return Tok::Comma;
            case '+': return Tok::Plus;
            case '-': return Tok::Minus;
            case '*': return Tok::Star;
            case '/': return Tok::Slash;
            case '^': return Tok::Caret;
            case '=': return Tok::Equals;
            default: break;
        }
        // Gathers the continuation bytes so that the message shows a whole UTF-8 character and not
        // a broken piece of one.
        std::size_t end = i + 1;
        while (end < text_.size() && (static_cast<unsigned char>(text_[end]) & 0xC0) == 0x80) ++end;
        fail(i, "unexpected character '" + std::string(text_.substr(i, end - i)) + "'");
    }

    // ---- parsing ----
    const Token& peek() const { return tokens_[pos_]; }
    // Stays on End once it is reached, so reading too far yields End again. The reference remains
    // valid throughout parsing, because the token list no longer changes; the loops below rely on
    // that when they hold an operator across a nested parse.
    const Token& next() { return tokens_[pos_ < tokens_.size() - 1 ? pos_++ : pos_]; }
    std::string_view spelled(const Token& t) const { return text_.substr(t.begin, t.end - t.begin); }
    std::string shown(const Token& t) const {
        return t.kind == Tok::End ? "the end" : "'" + std::string(spelled(t)) + "'";
    }
    void expect_end() {
        if (peek().kind != Tok::End)
            fail(peek().begin, "expected an operator or the end of the " + std::string(what_) + ", found " +
                                   shown(peek()));
    }
    void expect_close(std::size_t open) {
        if (peek().kind != Tok::RParen)
            fail(peek().begin, "expected ')' to close the '(' at column " + std::to_string(columns_[open]) +
                                   ", found " + shown(peek()));
        next();
    }

    // Builds to the left as it goes, so a - b - c means (a - b) - c.
    int32_t parse_sum() {
        int32_t left = parse_product();
        while (peek().kind == Tok::Plus || peek().kind == Tok::Minus) {
            const Token& op = next();
            left = binary(op.kind == Tok::Plus ? Op::Add : Op::Sub, left, parse_product(), op.begin);
        }
        return left;
    }
    int32_t parse_product() {
        int32_t left = parse_unary();
        while (peek().kind == Tok::Star || peek().kind == Tok::Slash) {
            const Token& op = next();
            left = binary(op.kind == Tok::Star ? Op::Mul : Op::Div, left, parse_unary(), op.begin);
        }
        return left;
    }
    int32_t parse_unary() {
        // Parentheses, call arguments, signs and exponents all recurse through this method, so
        // counting here bounds the stack use of the whole parser. The count is not restored on
        // failure, since fail() throws and ends the compilation.
        if (++depth_ > kMaxDepth) fail(peek().begin, "the expression is nested too deeply");
        int32_t r;
        if (peek().kind == Tok::Minus) {
            const std::size_t at = next().begin;
            r = unary(Op::Neg, parse_unary(), at);
        } else if (peek().kind == Tok::Plus) {
            next();
            r = parse_unary();
        } else {
            // A sign binds more loosely than '^' because the power is parsed beneath it: -2^2 is
            // -(2^2) = -4.
            r = parse_power();
        }
        --depth_;
        return r;
    }
    int32_t parse_power() {
        const int32_t base = parse_primary();
        if (peek().kind != Tok::Caret) return base;
        const std::size_t at = next().begin;
        // The exponent is parsed as a unary, which allows 2^-1 and groups to the right: 2^3^2 is
        // 2^9 = 512, not 8^2 = 64.
        return binary(Op::Pow, base, parse_unary(), at);
    }
    int32_t parse_primary() {
        const Token t = next();
        switch (t.kind) {
            case Tok::Number: return constant(t.number, t.begin);
            case Tok::Name: return parse_name(t);
            case Tok::LParen: {
                const int32_t inner = parse_sum();
                expect_close(t.begin);
                return inner;
            }
            default:
                fail(t.begin, "expected a number, a name, a function call or '(', found " + shown(t));
        }
    }

    // The order of the tests reserves names: pi and time come first, then functions, and only what
    // remains goes to the resolver. A variable named like one of these cannot be read.
    int32_t parse_name(const Token& t) {
        const std::string name(spelled(t));
        // Only looks at the parenthesis; parse_call() and parse_slot_call() consume it.
        const bool call = peek().kind == Tok::LParen;
        if (name == "pi" || name == "time") {
            if (call) fail(t.begin, "'" + name + "' is not a function");
            return name == "pi" ? constant(std::numbers::pi, t.begin) : time_node(t.begin);
        }
        const bool slot_call = name == "der" || name == "previous";
        const Function* f = find_function(name);
        if (!call) {
            if (f || slot_call) fail(t.begin, "'" + name + "' is a function; expected '(' after it");
            return load({SlotKind::Variable, resolve(name, SlotKind::Variable, t.begin)}, t.begin, name);
        }
        if (slot_call) return parse_slot_call(t, name == "der" ? SlotKind::Derivative : SlotKind::Previous);
        if (!f) {
            const std::string hint = did_you_mean(name, function_names());
            fail(t.begin, "unknown function '" + name + "'" +
                              (hint.empty() ? "; expected one of sin, cos, tan, asin, acos, atan, atan2, exp, log, "
                                              "sqrt, abs, min, max, der, previous"
                                            : hint));
        }
        return parse_call(*f, t);
    }

    int32_t parse_call(const Function& f, const Token& t) {
        const std::size_t open = next().begin;
        std::vector<int32_t> args;
        if (peek().kind != Tok::RParen) {
            args.push_back(parse_sum());
            while (peek().kind == Tok::Comma) {
                next();
                args.push_back(parse_sum());
            }
        }
        expect_close(open);
        const int n = static_cast<int>(args.size());
        // Must precede the use of args[0] below, as an empty argument list gets this far. Every
        // row of the table asks for at least one argument.
        if (n < f.min_args || n > f.max_args) {
            const std::string expected = f.min_args == f.max_args ? std::to_string(f.min_args)
                                                                 : std::to_string(f.min_args) + " or more";
            fail(t.begin, "'" + std::string(f.name) + "' takes " + expected + " argument" +
                              (f.max_args == 1 ? "" : "s") + ", found " + std::to_string(n));
        }
        if (f.max_args == 1) return unary(f.op, args[0], t.begin);
        int32_t r = args[0];
        // Nests to the left: min(a, b, c) becomes min(min(a, b), c). For atan2 the loop runs once.
        for (std::size_t k = 1; k < args.size(); ++k) r = binary(f.op, r, args[k], t.begin);
        return r;
    }

    // der(name) / previous(name): a slot of its own kind.
    int32_t parse_slot_call(const Token& t, SlotKind kind) {
        const bool der = kind == SlotKind::Derivative;
        const char* fn = der ? "der()" : "previous()";
        if (der && context_ != Context::Continuous)
            fail(t.begin, "der() is only allowed in continuous equations; this one is clocked");
        if (!der && context_ != Context::Clocked)
            fail(t.begin, "previous() is only allowed in clocked equations; this one is continuous");
        next();
        // The argument is taken as a single token rather than parsed, because a slot stands for
        // one variable: der(2*x) has no slot to read.
        const Token arg = next();
        const std::string name(spelled(arg));
        if (arg.kind != Tok::Name || peek().kind != Tok::RParen || name == "time" || name == "pi" ||
            find_function(name))
            fail(arg.begin, std::string(fn) + " takes one variable name, as " + (der ? "der" : "previous") +
                                "(inst.var); found " + shown(arg));
        next();
        const std::string shown_name = std::string(der ? "der(" : "previous(") + name + ")";
        return load({kind, resolve(name, kind, arg.begin)}, t.begin, shown_name);
    }

    // A negative index means the name was not resolved; the resolver's own explanation is
    // preferred when it gives one.
    int32_t resolve(const std::string& name, SlotKind kind, std::size_t at) const {
        const Resolved r = resolve_(name, kind);
        if (r.index < 0) fail(at, r.error.empty() ? "unknown variable '" + name + "'" : r.error);
        return r.index;
    }

    // ---- the graph: nodes in post-order, constants folded, loads shared ----
    // A repeated constant or operation is the node made first (its column is the one reported).
    int32_t add(Op op, int32_t a, int32_t b, double c, std::size_t at, bool depends_on_der = false) {
        // Loads and the time are kept out of the table: the key does not contain the slot, so two
        // different variables would fall together. load() and time_node() do their own sharing.
        const bool shared = op != Op::Load && op != Op::Time;
        // Equal operand indices already mean equal operands, so in x*y + x*y the second product
        // finds the first. The operand order counts, hence y*x is a node of its own. Comparing the
        // constant by its bits keeps 0.0 and -0.0 apart.
        const auto key = std::make_tuple(op, a, b, std::bit_cast<uint64_t>(c));
        if (shared)
            if (auto it = made_.find(key); it != made_.end()) return it->second;
        Node n;
        n.op = op;
        n.a = a;
        n.b = b;
        n.c = c;
        n.at = at;
        n.der = depends_on_der;
        nodes_.push_back(std::move(n));
        const auto id = static_cast<int32_t>(nodes_.size() - 1);
        if (shared) made_.emplace(key, id);
        return id;
    }
    bool is_const(int32_t n) const { return nodes_[static_cast<std::size_t>(n)].op == Op::Const; }
    double value(int32_t n) const { return nodes_[static_cast<std::size_t>(n)].c; }
    bool der(int32_t n) const { return n >= 0 && nodes_[static_cast<std::size_t>(n)].der; }

    int32_t constant(double v, std::size_t at) { return add(Op::Const, -1, -1, v, at); }
    int32_t time_node(std::size_t at) {
        if (time_ < 0) time_ = add(Op::Time, -1, -1, 0, at);
        return time_;
    }
    int32_t load(Slot s, std::size_t at, const std::string& name) {
        for (std::size_t i = 0; i < nodes_.size(); ++i)
            if (nodes_[i].op == Op::Load && nodes_[i].slot == s) return static_cast<int32_t>(i);
        const int32_t n = add(Op::Load, -1, -1, 0, at, s.kind == SlotKind::Derivative);
        // The node just added is the last one, because add() never returns an existing node for a
        // Load.
        nodes_.back().slot = s;
        nodes_.back().name = name;
        return n;
    }

    int32_t unary(Op op, int32_t a, std::size_t at) {
        // Negation keeps a term linear in der(); every other unary operation would not.
        if (op != Op::Neg && der(a)) fail_not_affine(at, "der() inside " + op_name(op));
        if (is_const(a)) return fold(op, value(a), 0, at);
        return add(op, a, -1, 0, at, der(a));
    }
    int32_t binary(Op op, int32_t a, int32_t b, std::size_t at) {
        // Checked before anything is built. After it, a node that depends on der() can only be a
        // sum, a difference, a product with one der() factor or a quotient with a der-free
        // divisor.
        check_affine(op, a, b, at);
        if (is_const(a) && is_const(b)) return fold(op, value(a), value(b), at);
        // A constant divisor of 0 can never work, whatever the dividend turns out to be, so it is
        // refused when compiling.
        if (op == Op::Div && is_const(b) && value(b) == 0) fail(at, fault_text(op, Fault::DivisionByZero, 0));
        if (op == Op::Pow && is_const(b)) {
            const double e = value(b);
            // x^2 and x^-3 go to repeated squaring; x^0.5 and x^100 go to std::pow. The bound of
            // 64 also keeps the cast to int in apply() in range.
            const bool small_integer = e == std::floor(e) && std::fabs(e) <= 64;
            // The exponent remains operand b, so evaluation receives it as y. No der flag is
            // passed, since check_affine() has already refused der() in a power.
            return add(small_integer ? Op::PowInt : Op::PowConst, a, b, 0, at);
        }
        return add(op, a, b, 0, at, der(a) || der(b));
    }
    // Uses the same apply() as the evaluation, so folding follows the same domain rules and faults
    // surface at compile time: log(0) fails here with its column.
    int32_t fold(Op op, double x, double y, std::size_t at) {
        double r = 0;
        const Fault f = apply(op, x, y, r);
        if (f != Fault::None) fail(at, fault_text(op, f, x));
        if (!std::isfinite(r)) fail(at, fault_text(op, Fault::NotFinite, x));
        return constant(r, at);
    }

    // The residual stays affine in der(): sums of der-free multiples of der() terms.
    void check_affine(Op op, int32_t a, int32_t b, std::size_t at) const {
        if (!der(a) && !der(b)) return;
        switch (op) {
            case Op::Add: case Op::Sub: return;
            case Op::Mul:
                if (der(a) && der(b)) fail_not_affine(at, "a product of der() terms");
                return;
            case Op::Div:
                if (der(b)) fail_not_affine(at, "der() in a divisor");
                return;
            default: fail_not_affine(at, "der() inside " + op_name(op));
        }
    }
    [[noreturn]] void fail_not_affine(std::size_t at, const std::string& what) const {
        fail(at, what + "; a continuous equation must be affine in der(): m_1*der(v_1) + ... = F(x), "
                        "the m_i free of der()");
    }

    // ---- emitting the program ----
    Program emit(int32_t root);
    std::vector<char> live_from(int32_t root) const {
        std::vector<char> live(nodes_.size(), 0);
        live[static_cast<std::size_t>(root)] = 1;
        // One downward pass is enough because operands have lower indices than their users. In 2*3
        // + x the nodes are 2, 3, 6, x and the sum; the sum marks 6 and x, while 2 and 3 stay
        // unmarked and never reach the tape.
        for (int32_t i = root; i >= 0; --i) {
            const Node& n = nodes_[static_cast<std::size_t>(i)];
            if (!live[static_cast<std::size_t>(i)]) continue;
            if (n.a >= 0) live[static_cast<std::size_t>(n.a)] = 1;
            if (n.b >= 0) live[static_cast<std::size_t>(n.b)] = 1;
        }
        return live;
    }

    // Bounds the recursion, so that deeply nested text ends in an error and not in a stack
    // overflow.
    static constexpr int kMaxDepth = 200;
    std::string_view text_;
    const Source& source_;
    Context context_;
    const Resolver& resolve_;
    const char* what_;
    std::vector<int64_t> lines_;
    std::vector<int32_t> columns_;
    std::vector<Token> tokens_;
    std::size_t pos_ = 0;
    int depth_ = 0;
    std::vector<Node> nodes_;
    std::map<std::tuple<Op, int32_t, int32_t, uint64_t>, int32_t> made_;
    int32_t time_ = -1;
};

// Lays out the tape as zero sink, constants, loads sorted by slot, time, operations. Evaluation
// and gradient depend on these ranges, whose borders are first_load_ and first_op_.
Program Compiler::emit(int32_t root) {
    const std::vector<char> live = live_from(root);
    std::vector<int32_t> at(nodes_.size(), -1);  // node -> tape position
    Program p;
    p.file_ = source_.file;
    p.text_ = std::string(text_);
    p.what_ = what_;
    // Keeps code, tape and positions parallel: one index addresses the instruction, its value and
    // its place in the text.
    auto push = [&](std::size_t node, Program::Instr in, double initial) {
        at[node] = static_cast<int32_t>(p.code_.size());
        p.code_.push_back(in);
        p.tape_.push_back(initial);
        p.where_.push_back({source_.line + lines_[nodes_[node].at], columns_[nodes_[node].at]});
    };
    // Besides serving as the missing operand, this entry takes the adjoints that unary operations
    // send to it, where no slot reads them. It also ensures that there is an entry before
    // first_op_.
    p.code_.push_back({Op::Const});  // the zero sink: operand b of unary operations
    p.tape_.push_back(0);
    p.where_.push_back({source_.line, 1});

    // Constant values are written once, here; evaluation starts behind them and leaves them alone.
    for (std::size_t i = 0; i < nodes_.size(); ++i)
        if (live[i] && nodes_[i].op == Op::Const) push(i, {Op::Const}, nodes_[i].c);
    p.first_load_ = static_cast<int32_t>(p.code_.size());

    std::vector<std::size_t> loads;
    for (std::size_t i = 0; i < nodes_.size(); ++i)
        if (live[i] && nodes_[i].op == Op::Load) loads.push_back(i);
    // The order depends on kind and index, not on where a name occurs in the text. It fixes the
    // order of slots_ and thereby of the gradient's entries.
    std::sort(loads.begin(), loads.end(), [&](std::size_t x, std::size_t y) {
        const Slot& a = nodes_[x].slot;
        const Slot& b = nodes_[y].slot;
        return a.kind != b.kind ? a.kind < b.kind : a.index < b.index;
    });
    for (std::size_t i : loads) {
        // For a Load, a is the index within an array and b the number of the array, not tape
        // positions. The numbering of SlotKind must match the order of the base pointers in
        // forward().
        push(i, {Op::Load, nodes_[i].slot.index, static_cast<int32_t>(nodes_[i].slot.kind)}, 0);
        p.slots_.push_back(nodes_[i].slot);
        p.load_names_.push_back(nodes_[i].name);
    }
    // Time follows the slots so that slot k sits at first_load_ + k. It has a name for messages
    // but no entry in slots_, so no derivative by it is returned.
    if (time_ >= 0 && live[static_cast<std::size_t>(time_)]) {
        push(static_cast<std::size_t>(time_), {Op::Load, 0, 3}, 0);  // kind 3: the time
        p.load_names_.push_back("time");
    }
    p.first_op_ = static_cast<int32_t>(p.code_.size());

    // Node order serves as evaluation order: operands were created first, so their tape positions
    // are already known.
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
        const Node& n = nodes_[i];
        if (!live[i] || n.op == Op::Const || n.op == Op::Load || n.op == Op::Time) continue;
        push(i, {n.op, at[static_cast<std::size_t>(n.a)], n.b >= 0 ? at[static_cast<std::size_t>(n.b)] : 0}, 0);
    }
    p.root_ = at[static_cast<std::size_t>(root)];
    // Sized once here so that evaluation allocates nothing.
    p.adjoint_.assign(p.tape_.size(), 0.0);
    p.partial_a_.assign(p.tape_.size(), 0.0);
    p.partial_b_.assign(p.tape_.size(), 0.0);
    return p;
}

// ---- evaluation ------------------------------------------------------------------------
bool Program::reads_derivatives() const {
    return std::any_of(slots_.begin(), slots_.end(), [](const Slot& s) { return s.kind == SlotKind::Derivative; });
}

// The values, and with Partials the local partial derivatives of every operation.
template <bool Partials>
Status Program::forward(const Point& p, double& out) {
    // Indexed by a Load's b, with the time as an array of one. An array that no slot reads is not
    // dereferenced.
    const double* base[4] = {p.y, p.yp, p.previous, &p.time};
    double* v = tape_.data();
    const Instr* code = code_.data();
    const auto n = static_cast<int32_t>(code_.size());
    for (int32_t i = first_load_; i < first_op_; ++i) v[i] = base[code[i].b][code[i].a];
    double last = v[first_op_ - 1];  // the previous result, kept in a register: most operands are one
    for (int32_t i = first_op_; i < n; ++i) {
        const Instr& in = code[i];
        // When the operand is the entry just before, its value is still in last, and the load from
        // memory is avoided. Before the first operation last holds the entry at first_op_ - 1, so
        // the rule is true from the start.
        const double x = in.a == i - 1 ? last : v[in.a];
        const double y = in.b == i - 1 ? last : v[in.b];
        const Fault f = apply(in.op, x, y, last);
        // Stops at the first fault. Entries from i on keep values of an earlier evaluation, but
        // the operands of i are current, which is what describe() needs.
        if (f != Fault::None) [[unlikely]]
            return {f, i};
        v[i] = last;
        if constexpr (Partials) {
            // auto is needed because the template parameter hides the struct of the same name.
            const auto d = partials(in.op, x, y, last);
            partial_a_[static_cast<std::size_t>(i)] = d.a;
            partial_b_[static_cast<std::size_t>(i)] = d.b;
        }
    }
    out = v[root_];
    // Only the result is tested. An infinity on the way may vanish again, as in atan(exp(1000)),
    // and is accepted; if the result is bad, the tape is searched for where it began.
    if (!std::isfinite(out)) [[unlikely]]
        return {Fault::NotFinite, first_non_finite()};
    return {};
}

Status Program::value(const Point& p, double& out) { return forward<false>(p, out); }

// Writes one derivative per slot, in the order of slots_, so the caller's array needs that many
// entries. If the forward pass fails, the array is left untouched.
Status Program::gradient(const Point& p, double& out, double* gradient) {
    const Status s = forward<true>(p, out);
    if (!s.ok()) return s;
    double* adj = adjoint_.data();
    const double* da = partial_a_.data();
    const double* db = partial_b_.data();
    const Instr* code = code_.data();
    std::fill(adjoint_.begin(), adjoint_.end(), 0.0);
    adj[root_] = 1;
    double carry = 0;  // what instruction i + 1 passed to i, kept in a register
    // Runs backwards so that every user of entry i has added its share before i passes its own on.
    for (auto i = static_cast<int32_t>(code_.size()) - 1; i >= first_op_; --i) {
        const double g = adj[i] + carry;
        carry = 0;
        if (g == 0) continue;  // also keeps 0 * infinity out of untaken branches
        const Instr& in = code[i];
        const double ga = g * da[i], gb = g * db[i];
        // Both operands may be the entry before, so carry is added to, not set. For x*x at x = 3
        // each side gives 3, and carry becomes 6.
        if (in.a == i - 1) carry += ga;
        else adj[in.a] += ga;
        if (in.b == i - 1) carry += gb;
        else adj[in.b] += gb;
    }
    // The first operation's carry is meant for the entry before it, which the loop does not visit.
    // Without this line x*x would lose its derivative.
    adj[first_op_ - 1] += carry;
    bool finite = true;
    for (std::size_t k = 0; k < slots_.size(); ++k) {
        gradient[k] = adj[first_load_ + static_cast<int32_t>(k)];
        finite = finite && std::isfinite(gradient[k]);
    }
    if (!finite) [[unlikely]]
        return {Fault::DerivativeNotFinite, first_unbounded_partial()};
    return {};
}

// The lowest position is the earliest cause: a NaN in an input is blamed before the operations it
// spoiled. The search starts at the loads because folded constants are finite.
int32_t Program::first_non_finite() const {
    for (auto i = first_load_; i < static_cast<int32_t>(tape_.size()); ++i)
        if (!std::isfinite(tape_[static_cast<std::size_t>(i)])) return i;
    return root_;
}

// The cold path of gradient(): the sweep again, each adjoint in memory, and
// the first operation that passes a non-finite partial on.
int32_t Program::first_unbounded_partial() {
    std::fill(adjoint_.begin(), adjoint_.end(), 0.0);
    adjoint_[static_cast<std::size_t>(root_)] = 1;
    // Overwritten as the sweep goes down, so it ends at the earliest such operation. If every
    // partial is finite and only their product overflowed, the root is named.
    int32_t culprit = root_;
    for (auto i = static_cast<int32_t>(code_.size()) - 1; i >= first_op_; --i) {
        const auto k = static_cast<std::size_t>(i);
        const double g = adjoint_[k];
        if (g == 0) continue;
        const Instr& in = code_[k];
        // Recomputed from the tape, which must still hold the values of the forward pass that
        // gradient() has just made.
        const Partials d = partials(in.op, tape_[static_cast<std::size_t>(in.a)],
                                    tape_[static_cast<std::size_t>(in.b)], tape_[k]);
        if (!std::isfinite(d.a) || (is_binary(in.op) && !std::isfinite(d.b))) culprit = i;
        adjoint_[static_cast<std::size_t>(in.a)] += g * d.a;
        adjoint_[static_cast<std::size_t>(in.b)] += g * d.b;
    }
    return culprit;
}

// Reads operand values from the tape, so it has to be called before the program is evaluated
// again; otherwise the number shown belongs to another point.
std::string Program::describe(Status s) const {
    const auto k = static_cast<std::size_t>(s.at);
    const Instr& in = code_[k];
    std::string what;
    // A Load is reported by its variable's name and value. Its a is a slot index and not a tape
    // position, so the other branch must not use it to look up an operand and passes 0 instead.
    if (in.op == Op::Load && s.fault == Fault::NotFinite)
        what = "'" + load_names_[k - static_cast<std::size_t>(first_load_)] + "' is not finite (" +
               exact_text(tape_[k]) + ")";
    else
        what = fault_text(in.op, s.fault, in.op == Op::Load ? 0.0 : tape_[static_cast<std::size_t>(in.a)]);
    std::ostringstream m;
    m << file_ << ":" << where_[k].line << ": " << what_ << " \"" << text_ << "\": column " << where_[k].column
      << ": " << what;
    return m.str();
}

Program compile_equation(std::string_view text, const Source& source, Context context, const Resolver& resolve) {
    // The compiler lives only for this call. The program keeps its own copy of the text, so the
    // caller's need not last.
    return Compiler(text, source, context, resolve, "equation").equation();
}

Program compile_expression(std::string_view text, const Source& source, Context context, const Resolver& resolve) {
    // The context rules for der() and previous() hold here just as in equations, and so does the
    // demand that der() enters affinely.
    return Compiler(text, source, context, resolve, "expression").expression();
}

}  // namespace zelsim::expr
