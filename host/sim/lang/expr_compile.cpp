// Compiling a netlist equation (expr.hpp) into a Program: lexing, parsing
// into a graph with constants folded and repeated subexpressions shared, and
// emitting the flat program the evaluator (expr.cpp) runs.
#include "expr.hpp"

#include "excerpt.hpp"
#include "suggest.hpp"

#include <algorithm>
#include <bit>
#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <map>
#include <numbers>
#include <sstream>
#include <tuple>

#include "expr_ops.hpp"

namespace zelsim::expr {

using namespace detail;

namespace {

// The argument counts also steer parse_call(): max_args 1 means a unary operation, anything larger
// a binary one applied from left to right. INT_MAX stands for no upper limit.
struct Function {
    std::string_view name;
    Op op;
    int min_args, max_args;
};
// der and previous are not listed because they take a variable's name, not an expression;
// parse_slot_call() handles them.
constexpr Function kFunctions[] = {
    {"sin", Op::Sin, 1, 1},   {"cos", Op::Cos, 1, 1},     {"tan", Op::Tan, 1, 1},
    {"asin", Op::Asin, 1, 1}, {"acos", Op::Acos, 1, 1},   {"atan", Op::Atan, 1, 1},
    {"atan2", Op::Atan2, 2, 2}, {"exp", Op::Exp, 1, 1},   {"log", Op::Log, 1, 1},
    {"sqrt", Op::Sqrt, 1, 1}, {"abs", Op::Abs, 1, 1},     {"min", Op::Min, 2, INT_MAX},
    {"max", Op::Max, 2, INT_MAX},
};

const Function* find_function(std::string_view name) {
    for (const Function& f : kFunctions)
        if (f.name == name) return &f;
    return nullptr;
}

// Candidates for a spelling hint, so der and previous are added to the table's names.
std::vector<std::string> function_names() {
    std::vector<std::string> names;
    for (const Function& f : kFunctions) names.emplace_back(f.name);
    names.emplace_back("der");
    names.emplace_back("previous");
    return names;
}

// The cast matters: std::isalpha is undefined for a negative char, which a byte of a non-ASCII
// character can be.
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
    // Source and resolver are held by reference and the text as a view, so all three must outlive
    // the Compiler. Positions are indexed before lexing because a lexing error already needs them
    // in fail().
    Compiler(std::string_view text, const Source& source, Context context, const Resolver& resolve, const char* what)
        : text_(text), source_(source), context_(context), resolve_(resolve), what_(what) {
        index_positions();
        lex();
    }

    Program equation() {
        if (tokens_.front().kind == Tok::End) fail(0, "empty equation; expected lhs = rhs");
        const int32_t lhs = parse_sum();
        if (peek().kind != Tok::Equals)
            fail(peek().begin, peek().kind == Tok::End ? "expected '=': an equation reads lhs = rhs"
                                                        : "expected an operator or '=', found " + shown(peek()));
        // The subtraction takes the position of the '=', so a residual that overflows there is
        // reported at that column.
        const std::size_t at = next().begin;
        const int32_t rhs = parse_sum();
        // Tested ahead of expect_end() to give the more specific message.
        if (peek().kind == Tok::Equals) fail(peek().begin, "a second '='; an equation has exactly one");
        expect_end();
        // Sides that are both constant fold to a constant, so "1 = 1" ends up without slots and is
        // refused below, as is an equation that reads nothing but the time.
        Program p = emit(binary(Op::Sub, lhs, rhs, at));
        if (p.slots_.empty()) fail(0, "the equation reads no variable");
        return p;
    }

    Program expression() {
        if (tokens_.front().kind == Tok::End) fail(0, "empty expression");
        const int32_t root = parse_sum();
        expect_end();
        return emit(root);
    }

private:
    enum class Tok { Number, Name, LParen, RParen, Comma, Plus, Minus, Star, Slash, Caret, Equals, End };
    // begin and end are byte offsets into the text, end exclusive; number is set for Number tokens
    // only.
    struct Token {
        Tok kind;
        std::size_t begin, end;
        double number = 0;
    };
    // a and b are indices into nodes_, -1 for none. Operands are made before the node that uses
    // them, so their indices are lower; live_from() and emit() rely on this. The offset at leads
    // back to the text for messages.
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
        // One entry more than there are bytes, so that the End token at text_.size() has a
        // position too.
        lines_.resize(text_.size() + 1);
        columns_.resize(text_.size() + 1);
        int64_t line = 0;
        int32_t column = 1;
        for (std::size_t i = 0; i <= text_.size(); ++i) {
            lines_[i] = line;
            columns_[i] = column;
            if (i == text_.size()) break;
            // The newline itself still belongs to the line it ends: for "a\nb" the line offsets
            // are 0, 0, 1, 1 and the columns 1, 2, 1, 2.
            if (text_[i] == '\n') {
                ++line;
                column = 1;
            } else if ((static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80) {
                // Only bytes that are not UTF-8 continuation bytes advance the column. After a
                // two-byte character at column 1, the next character is at column 2, not 3.
                ++column;
            }
        }
        // A continuation byte belongs to the character it continues.
        for (std::size_t i = 1; i < text_.size(); ++i)
            if ((static_cast<unsigned char>(text_[i]) & 0xC0) == 0x80) columns_[i] = columns_[i - 1];
    }

    // The offset may be anything up to and including text_.size(). The line is the source's first
    // line plus the newlines before the offset, and the bare message is kept in the exception
    // beside the full one.
    [[noreturn]] void fail(std::size_t offset, const std::string& message) const {
        const int64_t line = source_.line + lines_[offset];
        const int32_t column = columns_[offset];
        std::ostringstream m;
        m << source_.file << ":" << line << ": " << what_ << " \"" << zelhost::excerpt(text_, offset) << "\": column "
          << column << ": " << message;
        throw ExprError(m.str(), line, column, message);
    }

    // ---- lexing ----
    void lex() {
        std::size_t i = 0;
        while (true) {
            while (i < text_.size() && std::isspace(static_cast<unsigned char>(text_[i]))) ++i;
            // Newlines are skipped as spaces, so an equation may run over several lines.
            if (i == text_.size()) break;
            const std::size_t begin = i;
            // A dot starts a number only when a digit follows; any other dot here ends in
            // punctuation() as an unexpected character.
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
        // The End token closes every list, so peek() needs no bounds check and errors at the end
        // have a place to point to.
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
        if (i < text_.size() && (text_[i] == 'e' || text_[i] == 'E')) {
            // j looks ahead, and the exponent is taken only if a digit follows. "1e-3" is one
            // number, while "2e" is the number 2 and then the name "e", which the parser rejects.
            std::size_t j = i + 1;
            if (j < text_.size() && (text_[j] == '+' || text_[j] == '-')) ++j;
            if (j < text_.size() && digit(text_[j])) {
                i = j;
                digits();
            }
        }
        double v = 0;
        // from_chars ignores the locale, so the decimal point is a dot everywhere. A literal too
        // large for a double, such as 1e999, is an error rather than infinity.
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
        // The dot is taken only if an identifier follows, so "ctl.u" is one token and the dot in
        // "ctl." is left over as an unexpected character.
        while (i + 1 < text_.size() && text_[i] == '.' && name_start(text_[i + 1])) {
            ++i;
            identifier();
        }
        if (i < text_.size() && text_[i] == '[') {
            std::size_t j = i + 1;
            while (j < text_.size() && digit(text_[j])) ++j;
            // Rejects "x[]", "x[i]" and an unclosed "x[3". An index ends the name, so nothing can
            // follow it as part of the same token.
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
        // Collects the continuation bytes too, so that the message shows a whole UTF-8 character
        // instead of its first byte.
        std::size_t end = i + 1;
        while (end < text_.size() && (static_cast<unsigned char>(text_[end]) & 0xC0) == 0x80) ++end;
        fail(i, "unexpected character '" + std::string(text_.substr(i, end - i)) + "'");
    }

    // ---- parsing ----
    const Token& peek() const { return tokens_[pos_]; }
    // Does not move past the End token, so repeated calls at the end return it again. The
    // references stay valid during parsing because tokens_ no longer changes once lex() is done.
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
    // open is the offset of the matching '('. The caller has consumed that one; this consumes the
    // ')'.
    void expect_close(std::size_t open) {
        if (peek().kind != Tok::RParen)
            fail(peek().begin, "expected ')' to close the '(' at column " + std::to_string(columns_[open]) +
                                   ", found " + shown(peek()));
        next();
    }

    // The lowest precedence level. The loop makes it left-associative: a - b - c becomes (a - b) -
    // c.
    int32_t parse_sum() {
        int32_t left = parse_product();
        while (peek().kind == Tok::Plus || peek().kind == Tok::Minus) {
            const Token& op = next();
            left = binary(op.kind == Tok::Plus ? Op::Add : Op::Sub, left, parse_product(), op.begin);
        }
        return left;
    }
    // Binds tighter than a sum and groups from the left as well, so a / b * c is (a / b) * c.
    int32_t parse_product() {
        int32_t left = parse_unary();
        while (peek().kind == Tok::Star || peek().kind == Tok::Slash) {
            const Token& op = next();
            left = binary(op.kind == Tok::Star ? Op::Mul : Op::Div, left, parse_unary(), op.begin);
        }
        return left;
    }
    int32_t parse_unary() {
        // Parentheses, call arguments, signs and exponents all recurse through here, so this one
        // counter bounds the parser's stack. "x" uses one level and "((x))" three. It is not
        // restored on an error, as the exception ends the compilation.
        if (++depth_ > kMaxDepth) fail(peek().begin, "the expression is nested too deeply");
        int32_t r;
        if (peek().kind == Tok::Minus) {
            const std::size_t at = next().begin;
            // The operand is parsed down to the power first, so -2^2 is -(2^2) = -4. The recursion
            // also accepts several signs in a row.
            r = unary(Op::Neg, parse_unary(), at);
        } else if (peek().kind == Tok::Plus) {
            next();
            r = parse_unary();
        } else {
            r = parse_power();
        }
        --depth_;
        return r;
    }
    int32_t parse_power() {
        const int32_t base = parse_primary();
        if (peek().kind != Tok::Caret) return base;
        const std::size_t at = next().begin;
        // Taking the exponent from parse_unary() allows 2^-1 and groups to the right: 2^3^2 is 2^9
        // = 512.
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
            // Also reached when the text breaks off: "x +" reports that it found the end.
            default:
                fail(t.begin, "expected a number, a name, a function call or '(', found " + shown(t));
        }
    }

    int32_t parse_name(const Token& t) {
        const std::string name(spelled(t));
        const bool call = peek().kind == Tok::LParen;
        // Handled before any lookup, so the resolver is not asked for these two names.
        if (name == "pi" || name == "time") {
            if (call) fail(t.begin, "'" + name + "' is not a function");
            return name == "pi" ? constant(std::numbers::pi, t.begin) : time_node(t.begin);
        }
        const bool slot_call = name == "der" || name == "previous";
        const Function* f = find_function(name);
        if (!call) {
            if (f || slot_call) fail(t.begin, "'" + name + "' is a function; expected '(' after it");
            // A plain name is a variable in either context; only der() and previous() depend on
            // it.
            return load({SlotKind::Variable, resolve(name, SlotKind::Variable, t.begin).index}, t.begin, name);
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
        // Consumes the '(' that parse_name() has seen but not taken.
        const std::size_t open = next().begin;
        std::vector<int32_t> args;
        // An empty list is let through, so "sin()" gets the message about the argument count, not
        // a syntax error.
        if (peek().kind != Tok::RParen) {
            args.push_back(parse_sum());
            while (peek().kind == Tok::Comma) {
                next();
                args.push_back(parse_sum());
            }
        }
        expect_close(open);
        const int n = static_cast<int>(args.size());
        if (n < f.min_args || n > f.max_args) {
            const std::string expected = f.min_args == f.max_args ? std::to_string(f.min_args)
                                                                 : std::to_string(f.min_args) + " or more";
            fail(t.begin, "'" + std::string(f.name) + "' takes " + expected + " argument" +
                              (f.max_args == 1 ? "" : "s") + ", found " + std::to_string(n));
        }
        if (f.max_args == 1) return unary(f.op, args[0], t.begin);
        int32_t r = args[0];
        // min(a, b, c) becomes min(min(a, b), c). Each step carries the position of the function
        // name, so a fault in any of them points there.
        for (std::size_t k = 1; k < args.size(); ++k) r = binary(f.op, r, args[k], t.begin);
        return r;
    }

    // der(name) / previous(name): a slot of its own kind, or der() as the variable the resolver names.
    int32_t parse_slot_call(const Token& t, SlotKind kind) {
        const bool der = kind == SlotKind::Derivative;
        const char* fn = der ? "der()" : "previous()";
        if (der && context_ != Context::Continuous)
            fail(t.begin, "der() is only allowed in continuous equations; this one is clocked");
        if (!der && context_ != Context::Clocked)
            fail(t.begin, "previous() is only allowed in clocked equations; this one is continuous");
        // Skips the '('. The argument has to be a single name token directly followed by ')', so
        // der(x + 1) fails here.
        next();
        const Token arg = next();
        const std::string name(spelled(arg));
        if (arg.kind != Tok::Name || peek().kind != Tok::RParen || name == "time" || name == "pi" ||
            find_function(name))
            fail(arg.begin, std::string(fn) + " takes one variable name, as " + (der ? "der" : "previous") +
                                "(inst.var); found " + shown(arg));
        next();
        const std::string shown_name = std::string(der ? "der(" : "previous(") + name + ")";
        const Resolved r = resolve(name, kind, arg.begin);
        // The load may read y instead of y', but the node is still marked as written with der(),
        // so the affine check treats both cases alike.
        const SlotKind read_as = der && r.derivative_as_variable ? SlotKind::Variable : kind;
        return load({read_as, r.index}, t.begin, shown_name, der);
    }

    Resolved resolve(const std::string& name, SlotKind kind, std::size_t at) const {
        Resolved r = resolve_(name, kind);
        // A negative index is a refusal, so the callers get an index >= 0. The resolver's own
        // reason is preferred to the general one.
        if (r.index < 0) fail(at, r.error.empty() ? "unknown variable '" + name + "'" : r.error);
        return r;
    }

    // ---- the graph: nodes in post-order, constants folded, loads shared ----
    // A repeated constant or operation is the node made first (its column is the one reported).
    int32_t add(Op op, int32_t a, int32_t b, double c, std::size_t at, bool depends_on_der = false) {
        ++steps_;
        // Loads all have the same operands and value here and would merge into one, so load()
        // looks them up by slot instead; time_node() keeps the time single.
        const bool shared = op != Op::Load && op != Op::Time;
        // The constant is compared by its bits, which keeps 0.0 and -0.0 apart. In sin(x)*sin(x)
        // the second sin(x) finds the key of the first, and the product has the same node as both
        // operands.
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
    // Accepts -1, the missing operand, and answers false.
    bool der(int32_t n) const { return n >= 0 && nodes_[static_cast<std::size_t>(n)].der; }

    int32_t constant(double v, std::size_t at) { return add(Op::Const, -1, -1, v, at); }
    int32_t time_node(std::size_t at) {
        if (time_ < 0) time_ = add(Op::Time, -1, -1, 0, at);
        return time_;
    }
    // One load per slot and spelling (written as der() or not, for the affine check), found by
    // key: an equation of N reads compiles in O(N log N). emit() gives a slot one tape entry.
    int32_t load(Slot s, std::size_t at, const std::string& name, bool written_as_der = false) {
        ++steps_;
        // Shares made_ with add(), which stores no Load entries, so the keys cannot clash. The
        // last field separates a variable read by name from the same slot read through der().
        const auto key = std::make_tuple(Op::Load, static_cast<int32_t>(s.kind), s.index, uint64_t{written_as_der});
        if (auto it = made_.find(key); it != made_.end()) return it->second;
        const int32_t n = add(Op::Load, -1, -1, 0, at, written_as_der);
        // add() does not share loads, so the last node is surely the new one.
        nodes_.back().slot = s;
        nodes_.back().name = name;
        made_.emplace(key, n);
        return n;
    }

    // Negation keeps a der() term affine; the other unary operations do not. The der mark passes
    // on to the result.
    int32_t unary(Op op, int32_t a, std::size_t at) {
        if (op != Op::Neg && der(a)) fail_not_affine(at, "der() inside " + op_name(op));
        if (is_const(a)) return fold(op, value(a), 0, at);
        return add(op, a, -1, 0, at, der(a));
    }
    int32_t binary(Op op, int32_t a, int32_t b, std::size_t at) {
        // Checked on the operands as written, before folding or a change of operation.
        check_affine(op, a, b, at);
        if (is_const(a) && is_const(b)) return fold(op, value(a), value(b), at);
        // Both operands constant is caught by fold(); this catches x / 0, which would otherwise
        // fail at each evaluation.
        if (op == Op::Div && is_const(b) && value(b) == 0) fail(at, fault_text(op, Fault::DivisionByZero, 0));
        if (op == Op::Pow && is_const(b)) {
            const double e = value(b);
            // Whole exponents up to 64 in size get their own operation: x^2 and x^-3 become
            // PowInt, x^0.5 and x^65 PowConst. The exponent stays an operand either way. No der
            // mark is needed, since check_affine() has refused der() in a power.
            const bool small_integer = e == std::floor(e) && std::fabs(e) <= 64;
            return add(small_integer ? Op::PowInt : Op::PowConst, a, b, 0, at);
        }
        return add(op, a, b, 0, at, der(a) || der(b));
    }
    int32_t fold(Op op, double x, double y, std::size_t at) {
        double r = 0;
        // Folding uses the same apply() as the evaluator, so a constant part gives the value it
        // would have at run time, and a fault such as log(0) becomes a compile error.
        const Fault f = apply(op, x, y, r);
        if (f != Fault::None) fail(at, fault_text(op, f, x));
        // An overflow need not be reported as a fault by apply(), so the result is tested as well.
        if (!std::isfinite(r)) fail(at, fault_text(op, Fault::NotFinite, x));
        // The operands of a folded operation stay in nodes_ unused; live_from() drops them.
        return constant(r, at);
    }

    // The residual stays affine in der(): sums of der-free multiples of der() terms.
    void check_affine(Op op, int32_t a, int32_t b, std::size_t at) const {
        if (!der(a) && !der(b)) return;
        switch (op) {
            case Op::Add: case Op::Sub: return;
            case Op::Mul:
                // One factor may hold der(), as in 2*der(x) or x*der(y); two may not.
                if (der(a) && der(b)) fail_not_affine(at, "a product of der() terms");
                return;
            case Op::Div:
                // A der() in the dividend is fine, being der() times one over the divisor.
                if (der(b)) fail_not_affine(at, "der() in a divisor");
                return;
            // Covers powers, atan2, min and max, whatever the other operand is.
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
        // One downward pass is enough: the users of a node have higher indices, so its mark is
        // final when the loop gets to it. Nodes above the root stay dead.
        for (int32_t i = root; i >= 0; --i) {
            const Node& n = nodes_[static_cast<std::size_t>(i)];
            if (!live[static_cast<std::size_t>(i)]) continue;
            if (n.a >= 0) live[static_cast<std::size_t>(n.a)] = 1;
            if (n.b >= 0) live[static_cast<std::size_t>(n.b)] = 1;
        }
        return live;
    }

    static constexpr int kMaxDepth = 200;
    std::string_view text_;
    const Source& source_;
    // Decides between der() and previous(): the first needs Continuous, the second Clocked.
    Context context_;
    const Resolver& resolve_;
    const char* what_;
    std::vector<int64_t> lines_;
    std::vector<int32_t> columns_;
    std::vector<Token> tokens_;
    std::size_t pos_ = 0;
    int depth_ = 0;
    std::vector<Node> nodes_;
    // From operation, operands and value bits to the node; for loads, from kind, index and whether
    // written as der().
    std::map<std::tuple<Op, int32_t, int32_t, uint64_t>, int32_t> made_;
    int32_t time_ = -1;
    std::size_t steps_ = 0;  // node visits and lookups, for Program::compile_steps
};

// Lays the live nodes out on the tape in the order the evaluator expects. For "y^2 = 3 + time"
// that is 0 the sink, 1 and 2 the constants 2 and 3, 3 y, 4 time, 5 y^2, 6 the sum and 7 the
// difference, so first_load_ is 3, first_op_ is 5 and root_ is 7.
Program Compiler::emit(int32_t root) {
    const std::vector<char> live = live_from(root);
    std::vector<int32_t> at(nodes_.size(), -1);  // node -> tape position
    Program p;
    p.file_ = source_.file;
    p.text_ = std::string(text_);
    p.what_ = what_;
    // Keeps code_, tape_ and where_ the same length, so one position indexes all three, and
    // records where the node went for its users.
    auto push = [&](std::size_t node, Program::Instr in, double initial) {
        at[node] = static_cast<int32_t>(p.code_.size());
        p.code_.push_back(in);
        p.tape_.push_back(initial);
        p.where_.push_back({source_.line + lines_[nodes_[node].at], columns_[nodes_[node].at], nodes_[node].at});
    };
    p.code_.push_back({Op::Const});  // the zero sink: operand b of unary operations
    p.tape_.push_back(0);
    p.where_.push_back({source_.line, 1, 0});

    // Constants are written to the tape once, here; the forward pass starts at first_load_ and
    // leaves them alone.
    for (std::size_t i = 0; i < nodes_.size(); ++i)
        if (live[i] && nodes_[i].op == Op::Const) push(i, {Op::Const}, nodes_[i].c);
    p.first_load_ = static_cast<int32_t>(p.code_.size());

    std::vector<std::size_t> loads;
    for (std::size_t i = 0; i < nodes_.size(); ++i)
        if (live[i] && nodes_[i].op == Op::Load) loads.push_back(i);
    // Sorting puts equal slots side by side for the merge below. The node index breaks ties, so
    // the spelling that came first in the text names the load in messages.
    std::sort(loads.begin(), loads.end(), [&](std::size_t x, std::size_t y) {
        const Slot& a = nodes_[x].slot;
        const Slot& b = nodes_[y].slot;
        return std::tie(a.kind, a.index, x) < std::tie(b.kind, b.index, y);
    });
    for (std::size_t k = 0; k < loads.size(); ++k) {
        const std::size_t i = loads[k];
        if (k > 0 && nodes_[loads[k - 1]].slot == nodes_[i].slot) {  // read by name and through der()
            // Both nodes point to one tape entry, so their derivatives add up there: if der(x) is
            // answered with the variable v, "v + der(x)" has the gradient 2 for v.
            at[i] = at[loads[k - 1]];
            continue;
        }
        push(i, {Op::Load, nodes_[i].slot.index, static_cast<int32_t>(nodes_[i].slot.kind)}, 0);
        p.slots_.push_back(nodes_[i].slot);
        p.load_names_.push_back(nodes_[i].name);
    }
    // Placed after the slots and not entered in slots_, so reads_time() can tell from there being
    // one load more than slots.
    if (time_ >= 0 && live[static_cast<std::size_t>(time_)]) {
        push(static_cast<std::size_t>(time_), {Op::Load, 0, 3}, 0);  // kind 3: the time
        p.load_names_.push_back("time");
    }
    p.first_op_ = static_cast<int32_t>(p.code_.size());

    // Nodes are in post-order, so the operands of each operation already have a tape position. A
    // missing second operand becomes 0, the sink.
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
        const Node& n = nodes_[i];
        if (!live[i] || n.op == Op::Const || n.op == Op::Load || n.op == Op::Time) continue;
        push(i, {n.op, at[static_cast<std::size_t>(n.a)], n.b >= 0 ? at[static_cast<std::size_t>(n.b)] : 0}, 0);
    }
    // May be a constant or a load when an expression has no operation left after folding.
    p.root_ = at[static_cast<std::size_t>(root)];
    // The work arrays get their full size here, so evaluating need not allocate.
    p.adjoint_.assign(p.tape_.size(), 0.0);
    p.partial_a_.assign(p.tape_.size(), 0.0);
    p.partial_b_.assign(p.tape_.size(), 0.0);
    // Four passes: the one in live_from() and the loops here over constants, loads and operations.
    p.compile_steps_ = steps_ + 4 * nodes_.size();  // the liveness and emitting passes visit every node
    return p;
}

// The Compiler is a temporary that lasts until equation() has returned, so its references to the
// arguments stay valid throughout.
Program compile_equation(std::string_view text, const Source& source, Context context, const Resolver& resolve) {
    return Compiler(text, source, context, resolve, "equation").equation();
}

Program compile_expression(std::string_view text, const Source& source, Context context, const Resolver& resolve) {
    return Compiler(text, source, context, resolve, "expression").expression();
}

}  // namespace zelsim::expr
