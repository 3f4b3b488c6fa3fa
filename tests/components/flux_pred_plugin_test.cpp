/*
 * Checks that the component predicts two fluxes by one explicit Euler step, psi + T (u - R i),
 * component by component. The rows hold T R, -T, -1 and 1 for current, voltage, present flux and
 * predicted flux, and a row times x is zero when the prediction is right. Missing parameters act
 * as zero, and the tests confirm that the patterns keep their entries then.
 */
#include <gtest/gtest.h>

#include "flux_pred.hpp"
#include "harness.hpp"

using zeltest::Harness;
using zeltest::same_bits;

TEST(FluxPred, RowsAreOneEulerStepPerComponent) {
    Harness h(flux_pred::component);
    h.set("R", 0.5).set("T", 1e-4);
    EXPECT_EQ(h.row(0), (std::vector<double>{0, 0, 1e-4 * 0.5, 0, -1e-4, 0, -1.0, 0, 1.0, 0}));
    EXPECT_EQ(h.row(1), (std::vector<double>{0, 0, 0, 1e-4 * 0.5, 0, -1e-4, 0, -1.0, 0, 1.0}));
    EXPECT_EQ(h.pattern(0), (std::vector<int32_t>{2, 4, 6, 8}));
    EXPECT_EQ(h.pattern(1), (std::vector<int32_t>{3, 5, 7, 9}));
    // psi_next = psi + T (u - R i) satisfies both equations.
    const double i1 = 12.0, i2 = -8.0, u1 = 300.0, u2 = 150.0, psi1 = 0.4, psi2 = -0.3;
    // With these numbers the first flux becomes 0.4 + 1e-4 * (300 - 6) = 0.4294 and the second
    // -0.3 + 1e-4 * (150 + 4) = -0.2846.
    h.x = {0, 0, i1, i2, u1, u2, psi1, psi2, psi1 + 1e-4 * (u1 - 0.5 * i1), psi2 + 1e-4 * (u2 - 0.5 * i2)};
    EXPECT_NEAR(h.value(0), 0.0, 1e-15);
    EXPECT_NEAR(h.value(1), 0.0, 1e-15);
}

// T = 0, or parameters missing: the predicted flux is the present flux; the
// parameter-dependent entries are signed zeros and stay in the lists.
TEST(FluxPred, ZeroStepHoldsTheFlux) {
    for (double R : {0.0, 0.5}) {
        Harness h(flux_pred::component);
        h.set("R", R);
        for (std::size_t eq = 0; eq < 2; ++eq) {
            const auto row = h.row(eq);
            EXPECT_TRUE(same_bits(row[2 + eq], 0.0)) << R;
            // -T gives negative zero, which == would not tell from 0.0.
            EXPECT_TRUE(same_bits(row[4 + eq], -0.0)) << R;
        }
        h.x = {0, 0, 5.0, 6.0, 7.0, 8.0, 0.25, -0.5, 0.25, -0.5};
        EXPECT_EQ(h.value(0), 0.0);
        EXPECT_EQ(h.value(1), 0.0);
        EXPECT_EQ(h.pattern(0), (std::vector<int32_t>{2, 4, 6, 8}));
    }
}

TEST(FluxPred, ZeroResistanceDropsTheCurrentTermOnly) {
    Harness h(flux_pred::component);
    h.set("T", 2e-4);
    EXPECT_TRUE(same_bits(h.row(0)[2], 0.0));
    EXPECT_TRUE(same_bits(h.row(1)[3], 0.0));
    EXPECT_EQ(h.pattern(0), (std::vector<int32_t>{2, 4, 6, 8}));
    EXPECT_EQ(h.pattern(1), (std::vector<int32_t>{3, 5, 7, 9}));
}
