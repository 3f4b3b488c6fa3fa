/*
 * Checks a second-order low-pass filter's six normalised coefficients, computed from the frequency
 * in x[2] and the parameters t and z. coefficients() reads them back through the residuals, and
 * discrete() and analog() then evaluate the digital filter and its analog prototype at the same
 * point for comparison. Further tests cover a vanishing leading coefficient, the gain at q = 1 and
 * the slopes in w.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <numbers>

#include "harness.hpp"
#include "lowpass_tf.hpp"

using zeltest::Harness;
using zeltest::same_bits;

namespace {

using cplx = std::complex<double>;

Harness make(double w, double t, double z) {
    Harness h(lowpass_tf::component);
    h.set("t", t).set("z", z);
    h.x[2] = w;
    return h;
}

// The six results b0/a0, b1/a0, b2/a0, a0/a0, a1/a0, a2/a0: equation k holds
// x[3 + k] - value, so the value is minus the residual at x[3 + k] = 0.
std::array<double, 6> coefficients(Harness& h) {
    std::array<double, 6> c{};
    for (std::size_t k = 0; k < 6; ++k) {
        // Equation k's output is cleared just before it is read, and x[3] to x[8] are left at
        // zero.
        h.x[3 + k] = 0.0;
        c[k] = -h.residual(k);
    }
    return c;
}

// The discrete filter at q from its coefficients.
cplx discrete(const std::array<double, 6>& c, cplx q) {
    const cplx qi = 1.0 / q;
    return (c[0] + c[1] * qi + c[2] * qi * qi) / (c[3] + c[4] * qi + c[5] * qi * qi);
}

// The analog prototype at the bilinear image of q.
cplx analog(double w, double t, double z, cplx q) {
    // q = 1 maps to s = 0, where the gain is 1. q = -1 and t = 0 would divide by zero, so callers
    // avoid both.
    const cplx s = (2.0 / t) * (q - 1.0) / (q + 1.0);
    return w * w / (s * s + 2.0 * z * w * s + w * w);
}

}  // namespace

TEST(LowpassTf, EdgeCasesOfTheCoefficients) {
    struct Case {
        const char* what;
        double w, t, z;
        std::array<double, 6> c;
    };
    // With W = w * t, a0 = W^2 + 4zW + 4, a1 = 2W^2 - 8 and a2 = W^2 - 4zW + 4, while the
    // numerator is W^2 * (1, 2, 1). For W = 0 this gives 4, -8, 4, hence 1, -2, 1 after division.
    const Case cases[] = {
        {"zero frequency", 0.0, 1e-3, 0.7, {0, 0, 0, 1, -2, 1}},
        {"missing t and z", 250.0, 0.0, 0.0, {0, 0, 0, 1, -2, 1}},
        // z = 1, t = 1, w = -2: a0 = 0 (double root); the residuals divide by
        // 1e-16 and a0/a0 becomes 0/1e-16 = 0.
        {"vanishing a0", -2.0, 1.0, 1.0, {4e16, 8e16, 4e16, 0.0, 0.0, 16e16}},
        // W = 2, z = 0: a0 = 8, a1 = 0, a2 = 8.
        {"undamped, W = 2", 4.0, 0.5, 0.0, {0.5, 1.0, 0.5, 1.0, 0.0, 1.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h = make(c.w, c.t, c.z);
        const auto got = coefficients(h);
        for (std::size_t k = 0; k < 6; ++k) EXPECT_EQ(got[k], c.c[k]) << k;
    }
}

TEST(LowpassTf, VanishingLeadingCoefficientZeroesTheJacobian) {
    Harness h = make(-2.0, 1.0, 1.0);
    for (std::size_t eq = 0; eq < 6; ++eq) {
        const auto j = h.jacobian(eq);
        ASSERT_EQ(j.size(), 2u);
        // The slope in w is forced to zero here instead of growing with the 1e-16 divisor.
        EXPECT_EQ(j[0], 0.0) << eq;
        EXPECT_EQ(j[1], 1.0) << eq;
    }
}

TEST(LowpassTf, UnitGainAtQEqualsOne) {
    for (double w : {1.0, 62.8, 2000.0, -30.0})
        for (double t : {1e-4, 1e-3, 0.05})
            for (double z : {0.1, 0.707, 1.0, 3.0}) {
                Harness h = make(w, t, z);
                const auto c = coefficients(h);
                // a0 can turn negative for negative w: W = -1.5 and z = 3 give 2.25 - 18 + 4 =
                // -11.75. The ratios still hold, which is why the tolerance uses the magnitude of
                // the expected value.
                const double W = w * t, a0 = W * W + 4 * z * W + 4;
                const double num = c[0] + c[1] + c[2], den = c[3] + c[4] + c[5];
                const double expect = 4 * W * W / a0;
                // The denominator sum cancels terms of order 1 down to 4*W^2/a0.
                const double den_scale = std::fabs(c[3]) + std::fabs(c[4]) + std::fabs(c[5]);
                EXPECT_NEAR(den, num, 1e-14 * den_scale) << w << " " << t << " " << z;
                EXPECT_NEAR(num, expect, 1e-12 * std::fabs(expect)) << w << " " << t << " " << z;
                EXPECT_EQ(c[3], 1.0);
            }
}

TEST(LowpassTf, MatchesBilinearTransformOfTheAnalogFilter) {
    struct Filter {
        double w, t, z;
    };
    const Filter filters[] = {{2 * std::numbers::pi * 50, 1e-4, 0.707}, {100.0, 1e-3, 0.2}, {10.0, 0.3, 2.5}};
    const cplx points[] = {std::polar(1.0, 0.05), std::polar(1.0, 0.9), std::polar(1.0, 2.8), cplx(0.4, 0.0),
                           cplx(-3.0, 1.5)};
    for (const Filter& f : filters) {
        Harness h = make(f.w, f.t, f.z);
        const auto c = coefficients(h);
        for (cplx q : points) {
            const cplx hd = discrete(c, q), ha = analog(f.w, f.t, f.z, q);
            EXPECT_LT(std::abs(hd - ha), 1e-10 * std::max(1.0, std::abs(ha)))
                << "w " << f.w << " t " << f.t << " z " << f.z << " q " << q << ": " << hd << " vs " << ha;
        }
    }
}

TEST(LowpassTf, JacobiansMatchFiniteDifferences) {
    struct Point {
        double w, t, z;
    };
    const Point points[] = {{314.0, 1e-3, 0.707}, {-50.0, 2e-3, 1.3}, {3.0, 0.4, 0.0}, {0.0, 0.1, 0.5}};
    for (const Point& pt : points) {
        Harness h = make(pt.w, pt.t, pt.z);
        for (std::size_t eq = 0; eq < 6; ++eq) {
            ASSERT_EQ(h.pattern(eq), (std::vector<int32_t>{2, static_cast<int32_t>(3 + eq)}));
            const auto j = h.jacobian(eq);
            const double fd = h.finite_difference(eq, 2);
            // The floor of 1e-3 keeps an absolute tolerance of 1e-10 where the slope is zero, as
            // it is for a0/a0.
            EXPECT_NEAR(j[0], fd, 1e-7 * std::max(1e-3, std::fabs(fd))) << "w " << pt.w << " eq " << eq;
            EXPECT_EQ(j[1], 1.0);
        }
    }
}

TEST(LowpassTf, LeadingCoefficientResidualHasNoSlopeInW) {
    Harness h = make(123.0, 1e-3, 0.4);
    // a0/a0 does not change with w, so its slope is zero; same_bits also pins the sign, which ==
    // would ignore.
    EXPECT_TRUE(same_bits(h.jacobian(3)[0], -0.0));
    // The two equal quotients share one Jacobian method.
    EXPECT_EQ(lowpass_tf::component.equations[0].jacobian, lowpass_tf::component.equations[2].jacobian);
}
