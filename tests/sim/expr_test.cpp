/*
 * Checks that text compiled by compile_expression() or compile_equation() evaluates to the right
 * value, gradient and time partial, and that bad text or bad input is reported with its position.
 * Six fixed variables have their values, derivatives and previous values in arrays of one shared
 * order; resolve() turns a name into an index there and point() hands the arrays to a Program.
 * Several tests walk a table, compile the text of each row and compare with the results in it.
 * Compile errors arrive as ExprError, evaluation faults as a Status that describe() turns into
 * text. Where allocations are counted, operator new is replaced for the whole test binary.
 */
#include "expr.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <map>
#include <new>
#include <numbers>

// Heap allocations through operator new (the evaluation must make none).
// Not under a sanitizer, which brings its own allocator.
#if ZEL_COUNT_ALLOCATIONS
extern "C" void* __libc_malloc(std::size_t);
extern "C" void __libc_free(void*);
namespace {
// Atomic because operator new can be called from any thread. The constant initializer sets it
// before dynamic initialization, so the allocations of the global vectors below are counted
// correctly too.
std::atomic<long> g_allocations{0};
}
// Goes straight to the C library's allocator, one count per call. A request for 0 bytes becomes 1,
// since operator new must return a non-null pointer where malloc(0) may return null.
void* operator new(std::size_t n) {
    ++g_allocations;
    if (void* p = __libc_malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// Memory from the replaced operator new must go back to the matching allocator. The sized form is
// replaced as well, because the compiler may call either one for the same object.
void operator delete(void* p) noexcept { __libc_free(p); }
void operator delete(void* p, std::size_t) noexcept { __libc_free(p); }
#else
namespace {
// Keeps the name defined where operator new is not replaced, so that the allocation test compiles;
// the count then stays at 0.
std::atomic<long> g_allocations{0};
}
#endif

namespace {

using namespace zelsim::expr;

// Variables a, b, c, ctl.u, ctl.w, inst.x[7], at indices 0..5; der() and previous() of each too.
const std::vector<std::string> kNames = {"a", "b", "c", "ctl.u", "ctl.w", "inst.x[7]"};
// The cases below depend on these values: a > b orders min and max, b < 0 makes log and sqrt fail
// but keeps asin(b) in range, and c = 2 makes 2*c - 2 tie with c and lies outside the range of
// asin.
constexpr double a = 0.3, b = -0.7, c = 2.0, u = 1.5, w = 0.5, x7 = 4.0;
const std::vector<double> kY = {a, b, c, u, w, x7};
// Unlike kY at each index, as kPrev is, so reading der() or previous() from the wrong array
// changes the result.
const std::vector<double> kYp = {10, 20, 30, 40, 50, 60};
const std::vector<double> kPrev = {-1, -2, -3, -4, -5, -6};
// Must stay below a = 0.3: the time case max(time, a) expects a to win.
constexpr double kTime = 0.25;

// Ignores the kind, so a, der(a) and previous(a) share index 0 and their slots differ by kind
// alone.
Resolved resolve(std::string_view name, SlotKind) {
    for (std::size_t i = 0; i < kNames.size(); ++i)
        if (kNames[i] == name) return {static_cast<int32_t>(i), ""};
    // A negative index marks a refusal. The text beside it becomes the message of the ExprError,
    // as the 'unknown variable' rows of kBadCases expect.
    return {-1, "unknown variable '" + std::string(name) + "'" + did_you_mean(name, kNames)};
}

// The line is where the text starts: an error on the second line of an equation is reported at 13.
const Source kSource{"net.toml", 12};

// The order is time, values, derivatives, previous values. The Point holds bare pointers, which
// stay valid because the vectors are globals that never change.
Point point() { return {kTime, kY.data(), kYp.data(), kPrev.data()}; }

// Writes a slot as it would appear in an equation: {Derivative, 1} gives "der(b)". Works only for
// indices that come from kNames.
std::string slot_name(const Slot& s) {
    const std::string& n = kNames[static_cast<std::size_t>(s.index)];
    switch (s.kind) {
        case SlotKind::Derivative: return "der(" + n + ")";
        case SlotKind::Previous: return "previous(" + n + ")";
        default: return n;
    }
}

// The gradient by slot name.
std::map<std::string, double> gradient_of(Program& p, double& value) {
    // The gradient has one entry per slot, in slot order: g[k] is the partial with respect to
    // slots()[k]. The caller must provide that much room.
    std::vector<double> g(p.slots().size());
    const Status s = p.gradient(point(), value, g.data());
    EXPECT_TRUE(s.ok()) << p.describe(s);
    std::map<std::string, double> by_name;
    for (std::size_t k = 0; k < g.size(); ++k) by_name[slot_name(p.slots()[k])] = g[k];
    return by_name;
}

// The gradient must list each slot the text reads, even where the partial is 0, because the test
// compares the number of entries. So "b^0" lists b with 0, and "min(a, b)" lists a with 0.
struct ValueCase {
    const char* text;
    double value;
    std::map<std::string, double> gradient;
};

// Every operator and function, with derivatives worked out by hand.
const ValueCase kValueCases[] = {
    {"a + b - c", a + b - c, {{"a", 1}, {"b", 1}, {"c", -1}}},
    {"-a * b", -a * b, {{"a", -b}, {"b", -a}}},
    {"+a", a, {{"a", 1}}},
    {"a / b", a / b, {{"a", 1 / b}, {"b", -a / (b * b)}}},
    {"a * a", a * a, {{"a", 2 * a}}},
    {"b^3", b * b * b, {{"b", 3 * b * b}}},
    {"c^-2", 1 / (c * c), {{"c", -2 / (c * c * c)}}},
    {"b^0", 1, {{"b", 0}}},
    {"c^0.5", std::sqrt(c), {{"c", 0.5 / std::sqrt(c)}}},
    {"c^a", std::pow(c, a), {{"c", a * std::pow(c, a - 1)}, {"a", std::pow(c, a) * std::log(c)}}},
    {"2^3^2", 512, {}},
    {"-c^2", -4, {{"c", -4}}},
    {"sin(a)", std::sin(a), {{"a", std::cos(a)}}},
    {"cos(a)", std::cos(a), {{"a", -std::sin(a)}}},
    {"tan(a)", std::tan(a), {{"a", 1 / (std::cos(a) * std::cos(a))}}},
    {"asin(b)", std::asin(b), {{"b", 1 / std::sqrt(1 - b * b)}}},
    {"acos(b)", std::acos(b), {{"b", -1 / std::sqrt(1 - b * b)}}},
    {"atan(c)", std::atan(c), {{"c", 1 / (1 + c * c)}}},
    {"atan2(a, b)", std::atan2(a, b), {{"a", b / (a * a + b * b)}, {"b", -a / (a * a + b * b)}}},
    {"atan2(b, -c)", std::atan2(b, -c), {{"b", -c / (b * b + c * c)}, {"c", b / (b * b + c * c)}}},
    {"exp(b)", std::exp(b), {{"b", std::exp(b)}}},
    {"log(c)", std::log(c), {{"c", 1 / c}}},
    {"sqrt(c)", std::sqrt(c), {{"c", 0.5 / std::sqrt(c)}}},
    {"abs(a)", a, {{"a", 1}}},
    {"abs(b)", -b, {{"b", -1}}},
    {"abs(a - a)", 0, {{"a", 0}}},
    {"min(a, b)", b, {{"a", 0}, {"b", 1}}},
    {"min(b, a)", b, {{"a", 0}, {"b", 1}}},
    {"min(c, 2*c - 2)", c, {{"c", 1}}},  // a tie: the first argument's derivative
    {"max(c, 2*c - 2)", c, {{"c", 1}}},
    {"min(c, a, b)", b, {{"a", 0}, {"b", 1}, {"c", 0}}},
    {"max(a, b)", a, {{"a", 1}, {"b", 0}}},
    {"max(b, a)", a, {{"a", 1}, {"b", 0}}},
    {"max(sqrt(a - a), c)", c, {{"a", 0}, {"c", 1}}},  // the untaken branch has an unbounded derivative
    {"2*pi*50*time", 2 * std::numbers::pi * 50 * kTime, {}},
    {"0.5 * (ctl.u + ctl.w) + sin(2*pi*50*time)",
     0.5 * (u + w) + std::sin(2 * std::numbers::pi * 50 * kTime),
     {{"ctl.u", 0.5}, {"ctl.w", 0.5}}},
    {"inst.x[7] * sin(a * c)", x7 * std::sin(a * c),
     {{"inst.x[7]", std::sin(a * c)}, {"a", x7 * c * std::cos(a * c)}, {"c", x7 * a * std::cos(a * c)}}},
    {"sin(2*a) * sin(2*a)", std::sin(2 * a) * std::sin(2 * a), {{"a", 4 * std::sin(2 * a) * std::cos(2 * a)}}},
    {"1.5e-1 + .5 + 2E1", 0.15 + 0.5 + 20, {}},
    {"a\n  + b", a + b, {{"a", 1}, {"b", 1}}},
};

// Runs each row through both gradient() and value(). The two must agree exactly, while the
// comparison with the hand-worked result allows for rounding.
TEST(Expression, ValuesAndGradientsOfEveryOperation) {
    for (const ValueCase& k : kValueCases) {
        SCOPED_TRACE(k.text);
        Program p = compile_expression(k.text, kSource, Context::Continuous, resolve);
        double v = 0, v_only = 0;
        const auto g = gradient_of(p, v);
        EXPECT_TRUE(p.value(point(), v_only).ok());
        EXPECT_EQ(v, v_only);
        // The tolerance is absolute near 0 and relative for large values: for 2^3^2 = 512 it is
        // 513e-14, about 5e-12.
        EXPECT_NEAR(v, k.value, 1e-14 * (1 + std::fabs(k.value)));
        // Equal sizes together with the presence check below mean that both maps hold the same
        // names; neither check alone would show an extra or a missing slot.
        ASSERT_EQ(g.size(), k.gradient.size());
        for (const auto& [name, d] : k.gradient) {
            ASSERT_TRUE(g.count(name)) << name;
            EXPECT_NEAR(g.at(name), d, 1e-14 * (1 + std::fabs(d))) << name;
        }
    }
}

// The partial in time treats the variables as constants: "time / c - time" gives 1/2 - 1 = -0.5,
// and "max(time, a)" gives 0 because 0.25 < 0.3.
struct TimeCase {
    const char* text;
    double d_time;  // by hand, at kTime
};
const TimeCase kTimeCases[] = {
    {"a * time * time", 2 * a * kTime},
    {"sin(time)", std::cos(kTime)},
    {"c * sin(2*pi*50*time + a)", c * 100 * std::numbers::pi * std::cos(100 * std::numbers::pi * kTime + a)},
    {"exp(a * time) * b", a * b * std::exp(a * kTime)},
    {"time / c - time", 1 / c - 1},
    {"time", 1},
    {"max(time, a)", 0},  // a is the larger
    {"a * b + c", 0},
    {"2 * pi", 0},
};

// Compares the gradient() overload that also returns the time partial with the one that does not;
// asking for the extra result must leave the value and the slot partials bit for bit the same.
TEST(Expression, PartialDerivativeInTimeHoldsTheSlotsFixed) {
    for (const TimeCase& k : kTimeCases) {
        SCOPED_TRACE(k.text);
        Program p = compile_expression(k.text, kSource, Context::Continuous, resolve);
        std::vector<double> g(p.slots().size()), g_without(p.slots().size());
        // Starts d_time at -1, which no row expects, so a gradient() that leaves it unwritten
        // fails even in the rows that expect 0.
        double v = 0, v_without = 0, d_time = -1;
        ASSERT_TRUE(p.gradient(point(), v, g.data(), d_time).ok());
        ASSERT_TRUE(p.gradient(point(), v_without, g_without.data()).ok());
        EXPECT_NEAR(d_time, k.d_time, 1e-13 * (1 + std::fabs(k.d_time)));
        // The test for "time" in the text works because no variable in the table has it in its
        // name. Reading time is about the text, not the result: max(time, a) reads it although its
        // partial is 0.
        EXPECT_EQ(p.reads_time(), std::string_view(k.text).find("time") != std::string_view::npos);
        EXPECT_EQ(v, v_without);
        EXPECT_EQ(g, g_without);
    }
    // An unbounded partial in time fails this gradient only: the one without d_time does not need it.
    Program p = compile_equation("a = sqrt(time) + b", kSource, Context::Continuous, resolve);
    std::vector<double> g(p.slots().size());
    double v = 0, d_time = 0;
    // At time 0 the value sqrt(0) is finite but its slope 0.5/sqrt(0) is not. The partials in a
    // and b do not pass through sqrt(), so this call succeeds. The two null arrays are allowed
    // since the equation has no der() or previous().
    EXPECT_TRUE(p.gradient({0, kY.data(), nullptr, nullptr}, v, g.data()).ok());
    const Status s = p.gradient({0, kY.data(), nullptr, nullptr}, v, g.data(), d_time);
    EXPECT_EQ(s.fault, Fault::DerivativeNotFinite);
    EXPECT_NE(p.describe(s).find("column 5: the derivative of sqrt() is not finite here"), std::string::npos)
        << p.describe(s);
}

TEST(Expression, ConstantsFoldAndRepeatedSubexpressionsAreComputedOnce) {
    // loads of a and time; 2*a, sin, (2*pi*50 folded)*time, cos, two '*', '+': 2*a and sin(2*a) shared
    Program p = compile_expression("sin(2*a) * cos(2*pi*50*time) + sin(2*a) * (2*a)", kSource, Context::Continuous,
                                   resolve);
    // Two loads, 2*a, sin, the product with time, cos, two products and one sum make 9. Folded
    // constants therefore take no instruction of their own, and a change in folding or sharing
    // shows up here.
    EXPECT_EQ(p.instructions(), 9u);
}

// Slots come in index order, not reading order: c is read first but lands last. With the fixed
// values the residual is -1.4 - (0.3 - 0.21 - 2) = 0.51, and the partials are -0.3 in a, 1.7 in b
// and 0.3 in c.
TEST(Equation, ResidualIsLhsMinusRhsWithSlotsSortedAndShared) {
    Program p = compile_equation("c * b = a + b*a - c", kSource, Context::Continuous, resolve);
    ASSERT_EQ(p.slots().size(), 3u);
    EXPECT_EQ(p.slots()[0], (Slot{SlotKind::Variable, 0}));
    EXPECT_EQ(p.slots()[1], (Slot{SlotKind::Variable, 1}));
    EXPECT_EQ(p.slots()[2], (Slot{SlotKind::Variable, 2}));
    EXPECT_FALSE(p.reads_derivatives());
    double v = 0;
    const auto g = gradient_of(p, v);
    EXPECT_DOUBLE_EQ(v, c * b - (a + b * a - c));
    EXPECT_DOUBLE_EQ(g.at("a"), -(1 + b));
    EXPECT_DOUBLE_EQ(g.at("b"), c - a);
    EXPECT_DOUBLE_EQ(g.at("c"), b + 1);
}

// A derivative is an input like a variable, so its coefficient is simply its gradient entry. That
// entry may vary with the variables: a - 2 is -1.7 here, and 1/c is 0.5.
TEST(Equation, DerivativeCoefficientsAreGradientEntriesAndMayDependOnVariables) {
    Program p = compile_equation("a * der(b) + -der(c) / -c - 2*der(b) = sin(a)", kSource, Context::Continuous,
                                 resolve);
    EXPECT_TRUE(p.reads_derivatives());
    // Variables sort before derivatives, and b has no slot of its own because only der(b) is read.
    ASSERT_EQ(p.slots().size(), 4u);  // a, c, der(b), der(c)
    EXPECT_EQ(p.slots()[2], (Slot{SlotKind::Derivative, 1}));
    double v = 0;
    const auto g = gradient_of(p, v);
    const double db = kYp[1], dc = kYp[2];
    EXPECT_DOUBLE_EQ(v, a * db + dc / c - 2 * db - std::sin(a));
    // Two terms contribute to the one slot of der(b): a from the first product and -2 from the
    // last.
    EXPECT_DOUBLE_EQ(g.at("der(b)"), a - 2);
    EXPECT_DOUBLE_EQ(g.at("der(c)"), 1 / c);
    EXPECT_DOUBLE_EQ(g.at("a"), db - std::cos(a));
    EXPECT_DOUBLE_EQ(g.at("c"), -dc / (c * c));
}

// The slots are a, previous(a), previous(b), and the residual is 0.3 - (-1 + 0.1 * -2) = 1.5. A
// read of the present value in place of the previous one would change both the slots and the
// result.
TEST(Equation, PreviousReadsItsOwnSlotsInClockedEquations) {
    Program p = compile_equation("a = previous(a) + 0.1 * previous(b)", kSource, Context::Clocked, resolve);
    ASSERT_EQ(p.slots().size(), 3u);
    EXPECT_EQ(p.slots()[1], (Slot{SlotKind::Previous, 0}));
    double v = 0;
    const auto g = gradient_of(p, v);
    EXPECT_DOUBLE_EQ(v, a - (kPrev[0] + 0.1 * kPrev[1]));
    EXPECT_DOUBLE_EQ(g.at("a"), 1);
    EXPECT_DOUBLE_EQ(g.at("previous(a)"), -1);
    EXPECT_DOUBLE_EQ(g.at("previous(b)"), -0.1);
}

TEST(Equation, ResolverDecidesPerKind) {
    std::vector<std::pair<std::string, SlotKind>> asked;
    // Records each question before answering it, and refuses der() of anything but c. The return
    // type is spelled out because the braced returns cannot be deduced.
    auto only_c_has_derivative = [&](std::string_view name, SlotKind kind) -> Resolved {
        asked.emplace_back(name, kind);
        if (kind == SlotKind::Derivative && name != "c") return {-1, "'" + std::string(name) + "' is not a state"};
        return resolve(name, kind);
    };
    EXPECT_NO_THROW(compile_equation("der(c) = a", kSource, Context::Continuous, only_c_has_derivative));
    // The resolver hears the bare name together with the kind, in reading order: "c" as a
    // derivative, not "der(c)".
    EXPECT_EQ(asked, (std::vector<std::pair<std::string, SlotKind>>{{"c", SlotKind::Derivative},
                                                                    {"a", SlotKind::Variable}}));
    try {
        compile_equation("der(c) = der(a)", kSource, Context::Continuous, only_c_has_derivative);
        FAIL() << "expected an error";
    } catch (const ExprError& e) {
        // Points at the name inside the parentheses, the a of der(a), and not at der itself, which
        // starts at column 10.
        EXPECT_EQ(e.column, 14);
        EXPECT_EQ(e.message, "'a' is not a state");
    }
}

// der(b) answered as the unknown ctl.w (index 4) that holds b's derivative; other names as resolve().
Resolved der_b_as_ctl_w(std::string_view name, SlotKind kind) {
    // The third field says that index 4 is to be read as a plain variable although the text says
    // der().
    if (kind == SlotKind::Derivative && name == "b") return {4, "", true};
    return resolve(name, kind);
}

// Each row compiles the same equation twice, once with der(b) and once with ctl.w written in its
// place. Slots, value, gradient and time partial must match exactly, so the two forms have to
// compute alike.
TEST(Equation, DerivativeResolvedAsAVariableIsThatVariable) {
    struct Case {
        const char* with_der;
        const char* with_variable;
        // True only for the first row, where der(c) is still a real derivative; der(b) alone does
        // not count, as it reads y[4].
        bool reads_derivatives;
    };
    const Case cases[] = {
        {"a * der(b) + -der(c) / -c - 2*der(b) = sin(a)", "a * ctl.w + -der(c) / -c - 2*ctl.w = sin(a)", true},
        {"der(b) * time = a * b", "ctl.w * time = a * b", false},  // b itself and der(b): two slots
        {"der(b) + sin(ctl.w) = a", "ctl.w + sin(ctl.w) = a", false},  // one slot, read both ways
        {"sin(ctl.w) - ctl.w * der(b) = a", "sin(ctl.w) - ctl.w * ctl.w = a", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.with_der);
        Program p = compile_equation(k.with_der, kSource, Context::Continuous, der_b_as_ctl_w);
        Program q = compile_equation(k.with_variable, kSource, Context::Continuous, resolve);
        EXPECT_EQ(p.reads_derivatives(), k.reads_derivatives);
        EXPECT_EQ(p.slots(), q.slots());
        std::vector<double> gp(p.slots().size()), gq(q.slots().size());
        double vp = 0, vq = 0, tp = 0, tq = 0;
        // y' is not needed where every der() is read as a variable
        const Point at{kTime, kY.data(), k.reads_derivatives ? kYp.data() : nullptr, nullptr};
        ASSERT_TRUE(p.gradient(at, vp, gp.data(), tp).ok());
        ASSERT_TRUE(q.gradient(at, vq, gq.data(), tq).ok());
        EXPECT_EQ(vp, vq);
        EXPECT_EQ(gp, gq);
        EXPECT_EQ(tp, tq);
    }
    // Still written as der(): the equation must be affine in it.
    for (const char* text : {"sin(der(b)) = a", "ctl.w + der(b) * der(b) = a", "a / der(b) = c"})
        EXPECT_THROW(compile_equation(text, kSource, Context::Continuous, der_b_as_ctl_w), ExprError) << text;
    // and a bad value is named as written
    Program p = compile_equation("der(b) = a", kSource, Context::Continuous, der_b_as_ctl_w);
    // Works on a copy, since kY is shared by the other tests. Entry 4 is the one that der(b) reads
    // under this resolver, yet the message must say 'der(b)' and not 'ctl.w'.
    std::vector<double> y = kY;
    y[4] = std::nan("");
    double v = 0;
    EXPECT_EQ(p.describe(p.value({0, y.data(), nullptr, nullptr}, v)),
              "net.toml:12: equation \"der(b) = a\": column 1: 'der(b)' is not finite (nan)");
}

// The context decides some rows: der() is refused in a clocked equation and previous() in a
// continuous one.
struct BadCase {
    const char* text;
    Context context;
    // Counted from 1 within the line that holds the error. An error at the end lies one past the
    // last character: 6 for the five characters of "a + b", and also 6 for the second line of "a
    // =\n  b +".
    int32_t column;
    const char* message;  // a part of it
};

// Rows under "constants" must fail while compiling because folding already meets the fault. The
// same faults reached through variables, such as b - b, compile and show up only in kDomainCases.
const BadCase kBadCases[] = {
    // syntax
    {"", Context::Continuous, 1, "empty equation"},
    {"a + b", Context::Continuous, 6, "expected '='"},
    {"a = b = c", Context::Continuous, 7, "a second '='"},
    {"a = b c", Context::Continuous, 7, "expected an operator or the end of the equation, found 'c'"},
    {"a = (b + c", Context::Continuous, 11, "expected ')' to close the '(' at column 5, found the end"},
    {"a = b + * c", Context::Continuous, 9, "expected a number, a name, a function call or '(', found '*'"},
    {"a = b)", Context::Continuous, 6, "found ')'"},
    {"a = b # c", Context::Continuous, 7, "unexpected character '#'"},
    {"a = b − c", Context::Continuous, 7, "unexpected character '−'"},
    {"a = 1e999", Context::Continuous, 5, "number out of range '1e999'"},
    {"a = inst.x[]", Context::Continuous, 11, "expected an index as [digits]"},
    {"a =\n  b +", Context::Continuous, 6, "found the end"},
    // names and functions
    {"a = bb", Context::Continuous, 5, "unknown variable 'bb'; did you mean 'b'?"},
    {"a = ctl.uu", Context::Continuous, 5, "unknown variable 'ctl.uu'; did you mean 'ctl.u'?"},
    {"a = sinn(b)", Context::Continuous, 5, "unknown function 'sinn'; did you mean 'sin'?"},
    {"a = frobnicate(b)", Context::Continuous, 5, "unknown function 'frobnicate'; expected one of sin, cos"},
    {"a = sin + b", Context::Continuous, 5, "'sin' is a function; expected '(' after it"},
    {"a = der", Context::Continuous, 5, "'der' is a function"},
    {"a = time(1)", Context::Continuous, 5, "'time' is not a function"},
    {"a = sin(b, c)", Context::Continuous, 5, "'sin' takes 1 argument, found 2"},
    {"a = atan2(b)", Context::Continuous, 5, "'atan2' takes 2 arguments, found 1"},
    {"a = max(b)", Context::Continuous, 5, "'max' takes 2 or more arguments, found 1"},
    {"a = exp()", Context::Continuous, 5, "'exp' takes 1 argument, found 0"},
    // der and previous
    {"der(a) = b", Context::Clocked, 1, "der() is only allowed in continuous equations"},
    {"a = previous(a)", Context::Continuous, 5, "previous() is only allowed in clocked equations"},
    {"der(2*a) = b", Context::Continuous, 5, "der() takes one variable name, as der(inst.var); found '2'"},
    {"der(a, b) = b", Context::Continuous, 5, "der() takes one variable name"},
    {"der(time) = b", Context::Continuous, 5, "der() takes one variable name"},
    {"previous() = b", Context::Clocked, 10, "previous() takes one variable name"},
    {"der(a) * der(b) = c", Context::Continuous, 8, "a product of der() terms; a continuous equation must be affine"},
    {"sin(der(a)) = c", Context::Continuous, 1, "der() inside sin()"},
    {"a / der(b) = c", Context::Continuous, 3, "der() in a divisor"},
    {"der(a)^2 = c", Context::Continuous, 7, "der() inside '^'"},
    {"max(der(a), b) = c", Context::Continuous, 1, "der() inside max()"},
    {"a = -abs(der(a))", Context::Continuous, 6, "der() inside abs()"},
    // constants
    {"a = b / (2 - 2)", Context::Continuous, 7, "division by zero"},
    {"a = log(-1)", Context::Continuous, 5, "log() of a number <= 0 (-1)"},
    {"a = exp(1000)", Context::Continuous, 5, "the result of exp() is not finite"},
    {"1 = 2 * pi", Context::Continuous, 1, "the equation reads no variable"},
    {"time = 1", Context::Continuous, 1, "the equation reads no variable"},
};

// Checks the position and cause as fields of the exception, then the complete what() text built
// from them.
TEST(Equation, BadEquationsNameLineColumnAndCause) {
    for (const BadCase& k : kBadCases) {
        SCOPED_TRACE(k.text);
        try {
            compile_equation(k.text, kSource, k.context, resolve);
            // Records the failure without leaving the test, so the remaining rows still run.
            ADD_FAILURE() << "expected an error";
        } catch (const ExprError& e) {
            EXPECT_EQ(e.column, k.column) << e.what();
            EXPECT_NE(e.message.find(k.message), std::string::npos) << e.what();
            // Adds one line for a text with a line break. This holds only while such a row has a
            // single break and its error on the second line.
            const int64_t line = kSource.line + (std::string(k.text).find('\n') != std::string::npos ? 1 : 0);
            EXPECT_EQ(e.line, line);
            // The message quotes the line the error is on; "…" stands for the lines before it.
            const std::string text = k.text;
            const std::string quoted = text.find('\n') == std::string::npos ? text : "…" + text.substr(text.find('\n') + 1);
            // For the row with a break this gives net.toml:13: equation "…  b +": column 6,
            // followed by the message; the indentation of the quoted line is kept.
            EXPECT_EQ(std::string(e.what()), "net.toml:" + std::to_string(line) + ": equation \"" + quoted +
                                                 "\": column " + std::to_string(k.column) + ": " + e.message);
        }
    }
}

// An expression may be constant, with no slots at all, whereas compile_equation() refuses "1 = 2 *
// pi" for reading no variable.
TEST(Expression, BareExpressionsHaveNoEquals) {
    EXPECT_THROW(compile_expression("a = b", kSource, Context::Continuous, resolve), ExprError);
    double v = 0;
    Program p = compile_expression("2 * pi", kSource, Context::Continuous, resolve);
    EXPECT_TRUE(p.slots().empty());
    EXPECT_TRUE(p.value(point(), v).ok());
    EXPECT_DOUBLE_EQ(v, 2 * std::numbers::pi);
}

// Tries nesting by parentheses and by repeated unary minus separately, since a depth limit on one
// need not cover the other. Running out of stack would end the whole test binary, not just this
// test.
TEST(Expression, DeepNestingIsAnErrorNotACrash) {
    const std::string deep = std::string(5000, '(') + "a" + std::string(5000, ')');
    EXPECT_THROW(compile_expression(deep, kSource, Context::Continuous, resolve), ExprError);
    const std::string negations = std::string(5000, '-') + "a";
    EXPECT_THROW(compile_expression(negations, kSource, Context::Continuous, resolve), ExprError);
}

// Cuts each text at each length, from empty to complete, and appends one junk character. Compiling
// may succeed or throw ExprError; another exception type is not caught here and fails the test.
TEST(Equation, EveryPrefixAndCorruptionCompilesOrFailsWithALocatedError) {
    const std::string texts[] = {
        "der(a) * c = 0.5 * (ctl.u + ctl.w) + sin(2*pi*50*time) - max(a, b, inst.x[7])^-2.5e-1",
        "a = atan2(-b, c) / sqrt(abs(log(c))) + min(exp(a), tan(.5)) - acos(b) * asin(-a)",
    };
    for (const std::string& text : texts) {
        for (std::size_t n = 0; n <= text.size(); ++n) {
            // '\0' stands for no junk and is never appended, which leaves the plain prefix. '\xc3'
            // opens a two-byte UTF-8 character whose second byte is missing, so a decoder must not
            // read past the end.
            for (const char junk : {'\0', ')', '(', ',', '=', '.', '[', '9', 'e', '\xc3'}) {
                std::string t = text.substr(0, n);
                if (junk != '\0') t += junk;
                try {
                    compile_equation(t, kSource, Context::Continuous, resolve);
                } catch (const ExprError& e) {
                    EXPECT_GE(e.column, 1) << t;
                    // One past the last byte is allowed, for errors found at the end of the text.
                    EXPECT_LE(e.column, static_cast<int32_t>(t.size()) + 1) << t;
                }
            }
        }
    }
}

struct DomainCase {
    const char* text;
    Fault fault;
    // True where the value exists but its slope does not: sqrt(a - a) is 0 and asin(c - 1) is
    // asin(1), yet both have an unbounded derivative there.
    bool in_gradient_only;
    int32_t column;
    const char* message;
};

// Each row has to compile, so b - b must not be folded to 0. The column is that of the operator or
// function that fails: in "a = (b - b)^-1" it is the '^' at 12. Numbers are printed with 17
// digits, so -0.7 appears as -0.69999999999999996.
const DomainCase kDomainCases[] = {
    {"a = c / (b - b)", Fault::DivisionByZero, false, 7, "division by zero"},
    {"a = (b - b)^-1", Fault::DivisionByZero, false, 12, "zero to a negative power"},
    {"a = log(b)", Fault::LogOfNonPositive, false, 5, "log() of a number <= 0 (-0.69999999999999996)"},
    {"a = sqrt(b)", Fault::SqrtOfNegative, false, 5, "sqrt() of a negative number"},
    {"a = asin(c)", Fault::AsinOutOfRange, false, 5, "asin() of a number outside [-1, 1] (2)"},
    {"a = acos(-c)", Fault::AcosOutOfRange, false, 5, "acos() of a number outside [-1, 1] (-2)"},
    {"a = b^0.5", Fault::NegativeBasePower, false, 6, "a negative number (-0.69999999999999996) to a non-integer"},
    {"a = b^a", Fault::NegativeBasePower, false, 6, "a negative number (-0.69999999999999996) to a non-integer power"},
    {"a = atan2(b - b, a - a)", Fault::Atan2Undefined, false, 5, "atan2(0, 0) is undefined"},
    {"a = 1 + exp(1000 * c)", Fault::NotFinite, false, 9, "the result of exp() is not finite"},
    {"a = sqrt(a - a)", Fault::DerivativeNotFinite, true, 5, "the derivative of sqrt() is not finite"},
    {"a = asin(c - 1)", Fault::DerivativeNotFinite, true, 5, "the derivative of asin() is not finite"},
};

// Evaluates each row by value() and by gradient(). A domain fault must stop both with the same
// code, while an infinite derivative stops gradient() only.
TEST(Equation, DomainErrorsAreReportedWithTheEquationAndColumn) {
    for (const DomainCase& k : kDomainCases) {
        SCOPED_TRACE(k.text);
        Program p = compile_equation(k.text, kSource, Context::Continuous, resolve);
        std::vector<double> g(p.slots().size());
        double v = 0;
        const Status by_value = p.value(point(), v);
        const Status by_gradient = p.gradient(point(), v, g.data());
        EXPECT_EQ(by_value.fault, k.in_gradient_only ? Fault::None : k.fault);
        EXPECT_EQ(by_gradient.fault, k.fault);
        const std::string m = p.describe(by_gradient);
        // Looks for the message directly after the column but leaves its end open, so a row needs
        // to give only the beginning.
        EXPECT_NE(m.find("net.toml:12: equation \"" + std::string(k.text) + "\": column " +
                         std::to_string(k.column) + ": " + k.message),
                  std::string::npos)
            << m;
    }
}

TEST(Equation, NonFiniteInputIsNamed) {
    Program p = compile_equation("a = 2 * ctl.w + b", kSource, Context::Continuous, resolve);
    std::vector<double> y = kY;
    // Entry 4 is ctl.w. The fault must name that variable and its column rather than the product
    // or sum through which the nan would spread.
    y[4] = std::nan("");
    double v = 0;
    const Status s = p.value({0, y.data(), nullptr, nullptr}, v);
    EXPECT_EQ(s.fault, Fault::NotFinite);
    EXPECT_EQ(p.describe(s), "net.toml:12: equation \"a = 2 * ctl.w + b\": column 9: 'ctl.w' is not finite (nan)");
}

TEST(Equation, EvaluationAllocatesNothingAndIsRepeatable) {
    Program p = compile_equation("der(a) * c = 0.5 * (ctl.u + ctl.w) + sin(2*pi*50*time) - max(a, b)^2",
                                 kSource, Context::Continuous, resolve);
    std::vector<double> g(p.slots().size()), g2(p.slots().size());
    double v1 = 0, v2 = 0, d_time = 0;
    // This first evaluation gives the reference value and gradient. Everything that allocates, the
    // compile and the vectors, comes before the count is read, so it does not disturb the
    // comparison.
    ASSERT_TRUE(p.gradient(point(), v1, g.data()).ok());
    const long before = g_allocations.load();
    // Covers value() and both forms of gradient(). The passing assertions inside the loop are
    // counted too, so they must not allocate either.
    for (int k = 0; k < 100; ++k) {
        ASSERT_TRUE(p.value(point(), v2).ok());
        ASSERT_TRUE(p.gradient(point(), v2, g2.data()).ok());
        ASSERT_TRUE(p.gradient(point(), v2, g2.data(), d_time).ok());
    }
    // Uses the macro as an expression, so the build must define it as a number, 0 where operator
    // new is not replaced.
    if (ZEL_COUNT_ALLOCATIONS) {
        EXPECT_EQ(g_allocations.load(), before);
    }
    // Exact comparison: v2 and g2 hold the results of the last round, which must equal the first
    // evaluation to the last bit.
    EXPECT_EQ(v1, v2);
    EXPECT_EQ(g, g2);
}

// "y = x0 + x1 + ... + x(n-1)" (on lines of 20 reads each when `lines`), resolved
// by the number in the name: y is n.
std::string sum_of_reads(int n, bool lines) {
    // For n = 3 the result is "y = x0 + x1 + x2". With lines set, the break comes after the '+'
    // before x20, x40 and so on, so the text never ends in a break.
    std::string t = "y =";
    for (int i = 0; i < n; ++i) t += (i ? (lines && i % 20 == 0 ? " +\n" : " + ") : " ") + ("x" + std::to_string(i));
    return t;
}
// Reads the digits after the first character, so "x12" gives 1 * 10 + 2 = 12. It never refuses a
// name and does not check for digits. The index of y, 1048576, lies far above the numbers used for
// x.
Resolved numbered(std::string_view name, SlotKind) {
    if (name == "y") return {1 << 20, ""};
    int32_t i = 0;
    for (char ch : name.substr(1)) i = i * 10 + (ch - '0');
    return {i, ""};
}

// Counts compile steps instead of measuring time, which makes the result independent of the
// machine.
TEST(Equation, CompilingCostGrowsLinearlyWithTheReads) {
    const int n = 2000;
    const Program small = compile_equation(sum_of_reads(n, false), kSource, Context::Continuous, numbered);
    const Program large = compile_equation(sum_of_reads(4 * n, false), kSource, Context::Continuous, numbered);
    ASSERT_EQ(small.slots().size(), static_cast<std::size_t>(n + 1));
    ASSERT_EQ(large.slots().size(), static_cast<std::size_t>(4 * n + 1));
    // Four times the reads: four times the steps, give or take the lookups' logarithm (a
    // quadratic compile would take sixteen).
    const double ratio = static_cast<double>(large.compile_steps()) / static_cast<double>(small.compile_steps());
    // A cost of n log n gives about 4 * 13 / 11 = 4.7 between 2000 and 8000 reads, inside these
    // bounds, while a quadratic cost of 16 falls well outside.
    EXPECT_GT(ratio, 3.5);
    EXPECT_LT(ratio, 6.0);
    // Repeated reads share one slot and cost no more lookups than reads.
    const Program twice = compile_equation(sum_of_reads(n, false) + " +" + sum_of_reads(n, false).substr(3),
                                           kSource, Context::Continuous, numbered);
    // The second copy loses its first three characters, "y =", and so adds 2000 reads of known
    // names: still 2001 slots. Twice the reads should cost about twice the steps, hence the bound
    // of three below.
    EXPECT_EQ(twice.slots().size(), static_cast<std::size_t>(n + 1));
    EXPECT_LT(twice.compile_steps(), 3 * small.compile_steps());
}

TEST(Equation, MessagesQuoteAtMostOneLineOfTheText) {
    // Hundreds of thousands of characters on a single line, with the error at the very end:
    // quoting that whole line would flood the message, so it has to be cut as well.
    const std::string one_line = sum_of_reads(50000, false) + " + oops(x1)";
    const std::string many_lines = sum_of_reads(50000, true) + " +\n x1 / (x2 - x2) + bad name";
    struct Case {
        const std::string* text;
        int64_t line;
        const char* quoted;  // a part of the quote
    };
    const Case cases[] = {{&one_line, 12, "+ x49999 + oops(x1)\""},
                          {&many_lines, 12 + 2500, "\"… x1 / (x2 - x2) + bad name\""}};
    for (const Case& k : cases) {
        try {
            compile_equation(*k.text, kSource, Context::Continuous, numbered);
            ADD_FAILURE() << "expected an error";
        } catch (const ExprError& e) {
            const std::string m = e.what();
            EXPECT_EQ(e.line, k.line);
            EXPECT_LT(m.size(), 300u) << m.substr(0, 300);
            EXPECT_EQ(m.find('\n'), std::string::npos);
            EXPECT_NE(m.find(k.quoted), std::string::npos) << m;
            // The mark right after the opening quote shows that text was left out in front, be it
            // earlier lines or the start of a long one.
            EXPECT_NE(m.find("\"…"), std::string::npos) << m;
        }
    }
    // A failed evaluation quotes the same way.
    Program p = compile_equation(sum_of_reads(50000, false) + " + 1 / (x7 - x7)", kSource, Context::Continuous,
                                 numbered);
    // Must reach index 1 << 20, where numbered() puts y; 1 << 21 entries are enough. With all
    // values at 1 the sum is finite and x7 - x7 is 0, so the division is the only fault.
    std::vector<double> y(1 << 21, 1.0);
    double v = 0;
    const std::string m = p.describe(p.value({0, y.data(), nullptr, nullptr}, v));
    EXPECT_LT(m.size(), 300u);
    EXPECT_NE(m.find("/ (x7 - x7)\": column"), std::string::npos) << m;
    EXPECT_NE(m.find("division by zero"), std::string::npos) << m;
}

// The result is a ready suffix, empty when nothing is close, so resolve() can append it without a
// test. "motr.w" lacks one letter of "motor.w"; "x" is also one letter away from "y", but that
// letter is the whole name, so nothing is suggested.
TEST(DidYouMean, SuggestsOnlyCloseNames) {
    EXPECT_EQ(did_you_mean("motr.w", {"motor.w", "src.v"}), "; did you mean 'motor.w'?");
    EXPECT_EQ(did_you_mean("zz", {"motor.w", "src.v"}), "");
    EXPECT_EQ(did_you_mean("x", {"y"}), "");
}

}  // namespace
