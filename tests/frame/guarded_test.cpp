// The guarded primitives' exact bit behaviour.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "harness.hpp"
#include "zel/checks.hpp"
#include "zel/guarded.hpp"

using zel::guarded_div;
using zel::guarded_pow;
using zel::guarded_sqrt;
using zeltest::same_bits;

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct Case {
    const char* what;
    double got;
    double want;
};
// Rows are compared through same_bits because == would accept -0.0 for 0.0 and reject NaN against
// NaN, and the tables hold both. EXPECT_TRUE is non-fatal, so one bad row does not hide the rows
// after it.
void expect_all(std::initializer_list<Case> cases) {
    for (const Case& c : cases) EXPECT_TRUE(same_bits(c.got, c.want)) << c.what << ": got " << c.got << ", want " << c.want;
}
}  // namespace

TEST(GuardedDiv, SubstitutesOnlyExactZeroDivisors) {
    // An exact zero divisor of either sign yields the numerator times 1e16: 3 gives 3e16, 0.5
    // gives 5e15, and a zero numerator keeps its own sign. The test is for equality with zero, not
    // smallness, so 1e-20 still divides normally to 1e20.
    expect_all({
        {"3 / +0", guarded_div(3, 0.0), 3e16},
        {"3 / -0", guarded_div(3, -0.0), 3e16},
        {"0 / 0", guarded_div(0, 0.0), 0.0},
        {"-0 / 0", guarded_div(-0.0, 0.0), -0.0},
        {"1 / 1e-20 is not substituted", guarded_div(1, 1e-20), 1e20},
        {"1 / NaN", guarded_div(1, kNaN), kNaN},
        {"0.5 / 0", guarded_div(0.5, 0.0), 5e15},
        {"1 / 0 equals the reciprocal constant", guarded_div(1, 0.0), zel::kSubstituteReciprocal},
        {"negated quotient", -guarded_div(3, 0.0), -3e16},
        {"denormal divisor", guarded_div(1e-300, 5e-324), 1e-300 / 5e-324},
    });
}

TEST(GuardedPow, OddExtensionAndClamp) {
    // A negative base with exponent 0.5 gives -(4^0.5) = -2, while exponent 2 keeps the ordinary
    // +4. Results beyond the range stop at +-1.7e308, but NaN passes through the clamp.
    expect_all({
        {"(-2)^2", guarded_pow(-2, 2), 4.0},
        {"(-4)^0.5", guarded_pow(-4, 0.5), -2.0},
        {"(-8)^NaN takes the odd extension", guarded_pow(-8, kNaN), -std::pow(8.0, kNaN)},
        {"square overflow clamps", guarded_pow(1e200, 2), 1.7e308},
        {"negative overflow clamps", guarded_pow(-1e200, 3), -1.7e308},
        {"infinite base clamps", guarded_pow(kInf, 1), 1.7e308},
        {"NaN^2", guarded_pow(kNaN, 2), kNaN},
        {"(-3)^1", guarded_pow(-3, 1), -3.0},
        {"0^2", guarded_pow(0.0, 2), 0.0},
        {"(-0)^1", guarded_pow(-0.0, 1), -0.0},
    });
    // Exponent 1 must return the base bit for bit; the largest magnitudes here, 1.6e308, stay just
    // inside the clamp.
    for (double b : {-1.6e308, -1.0, -1e-300, 0.0, 1e-300, 2.5, 1.6e308})
        EXPECT_TRUE(same_bits(guarded_pow(b, 1), b)) << b;
}

TEST(GuardedSqrt, KeepsTheSignOfItsArgument) {
    // A negative argument gives -sqrt(|x|). The slope is 0.5 / sqrt(x): 0.5 / 2 = 0.25 at 4, and
    // at 0 the same 5e15 as guarded_div(0.5, 0.0).
    expect_all({
        {"sqrt 4", guarded_sqrt(4), 2.0},
        {"sqrt -4", guarded_sqrt(-4), -2.0},
        {"sqrt -1e-12", guarded_sqrt(-1e-12), -1e-6},
        {"sqrt -0", guarded_sqrt(-0.0), -0.0},
        {"sqrt NaN", guarded_sqrt(kNaN), kNaN},
        {"slope at 0 is finite", zel::guarded_sqrt_slope(0.0), 5e15},
        {"slope at 4", zel::guarded_sqrt_slope(4.0), 0.25},
    });
}

TEST(SquareRootChecks, ToleranceBandSeparatesErrorAndWarning) {
    struct Row {
        double x;
        int32_t error_holds, warning_holds;
    };
    // A 1 means the condition holds. From -1e-9 inclusive up to zero only the warning condition
    // fails; below that only the error condition does, so no row fails both.
    for (const Row& r : {Row{0.0, 1, 1}, Row{-0.0, 1, 1}, Row{1.0, 1, 1}, Row{-1e-12, 1, 0}, Row{-1e-9, 1, 0},
                         Row{-1.0000001e-9, 0, 1}, Row{-1.0, 0, 1}}) {
        EXPECT_EQ(zel::sqrt_arg_ok(r.x), r.error_holds) << r.x;
        EXPECT_EQ(zel::sqrt_warning(zel::sqrt_arg_nonneg(r.x), zel::sqrt_arg_too_negative(r.x)), r.warning_holds) << r.x;
    }
}

TEST(Modes, NaNFollowsIeeeComparisons) {
    // NaN differs from zero, so it counts as nonzero, while ordered comparisons with it are false.
    EXPECT_EQ(zel::is_nonzero(kNaN), 1);
    EXPECT_EQ(zel::is_nonzero(0.0), 0);
    EXPECT_EQ(zel::is_nonzero(-0.0), 0);
    EXPECT_EQ(zel::is_ge(kNaN, 0.0), 0);
    EXPECT_EQ(zel::is_gt(1.0, kNaN), 0);
    EXPECT_EQ(zel::sign_by_modes(0, 0), 0.0);
    // With the second flag 0, the result fails only when the first flag is 1.
    EXPECT_EQ(zel::check_in_branch(0, 0), 1);
    EXPECT_EQ(zel::check_in_branch(1, 0), 0);
    EXPECT_TRUE(same_bits(zel::or_signal(1.0, kNaN), 1.0));
    EXPECT_TRUE(std::isnan(zel::or_signal(kNaN, 1.0)));  // the first operand whenever either is NaN
}
