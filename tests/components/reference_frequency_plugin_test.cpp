#include <gtest/gtest.h>

#include "harness.hpp"
#include "reference_frequency.hpp"

using zeltest::Harness;
using zeltest::same_bits;

namespace {

// Solves the two algebraic equations for x[3], x[4] at input u (each row has
// coefficient 1.0 on its unknown), and returns der(x[5]) from equation 2:
// m * der(x[5]) = F(x).
struct Solution {
    double f, omega, dtheta;
};
Solution solve(Harness& h, double u) {
    h.x = {0, 0, u, 0.0, 0.0, 0.3};
    const double omega = -h.value(0);
    const double f = -h.value(1);
    h.x[3] = f;
    h.x[4] = omega;
    const double m = h.derivative_coefficients(2).at(0);
    return {f, omega, h.value(2) / m};
}

}  // namespace

TEST(ReferenceFrequency, ScalesTheInputAndIntegratesTheAngularFrequency) {
    Harness h(reference_frequency::component);
    h.set("fs", 50.0);
    const auto s = solve(h, 1.0);
    EXPECT_EQ(s.f, 50.0);
    EXPECT_EQ(s.omega, 50.0 * 6.283185307179586);  // 100 pi
    EXPECT_DOUBLE_EQ(s.omega, 100.0 * 3.141592653589793);
    EXPECT_EQ(s.dtheta, s.omega);  // the angle grows by 100 pi per unit time
}

TEST(ReferenceFrequency, AbsentFsHoldsTheAngle) {
    Harness h(reference_frequency::component);
    for (double u : {-2.0, 0.0, 1.0}) {
        const auto s = solve(h, u);
        EXPECT_EQ(s.f, 0.0) << u;
        EXPECT_EQ(s.omega, 0.0) << u;
        EXPECT_EQ(s.dtheta, 0.0) << u;
    }
    // Coefficients of a zero fs are the sign-flipped zeros.
    EXPECT_TRUE(same_bits(h.row(0)[2], -0.0));
    EXPECT_TRUE(same_bits(h.row(1)[2], -0.0));
}

TEST(ReferenceFrequency, RowsPatternsAndDerivative) {
    Harness h(reference_frequency::component);
    h.set("fs", 0.1);
    // The angular-frequency coefficient is -(fs * 2pi), rounded once as a product.
    EXPECT_TRUE(same_bits(h.row(0)[2], -(0.1 * 6.283185307179586)));
    EXPECT_EQ(h.row(0), (std::vector<double>{0, 0, -(0.1 * 6.283185307179586), 0, 1.0, 0}));
    EXPECT_EQ(h.row(1), (std::vector<double>{0, 0, -0.1, 1.0, 0, 0}));
    EXPECT_EQ(h.row(2), (std::vector<double>{0, 0, 0, 0, -1.0, 0}));
    EXPECT_EQ(h.pattern(0), (std::vector<int32_t>{2, 4}));
    EXPECT_EQ(h.pattern(1), (std::vector<int32_t>{2, 3}));
    EXPECT_EQ(h.pattern(2), (std::vector<int32_t>{4}));
    EXPECT_EQ(h.derivative_coefficients(2), (std::vector<double>{-1.0}));
    const auto d = reference_frequency::component.equations[2].derivatives.span();
    EXPECT_EQ(std::vector<int32_t>(d.begin(), d.end()), (std::vector<int32_t>{5}));
}
