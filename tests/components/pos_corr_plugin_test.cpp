/*
 * Checks that three independent equations each advance one flux by an explicit Euler step, next =
 * psi + T * (u - R * i). The state holds blocks of three from x[2] on: currents, voltages, present
 * fluxes and predicted fluxes.
 */
#include <gtest/gtest.h>

#include "harness.hpp"
#include "pos_corr.hpp"

using zeltest::Harness;
using zeltest::same_bits;

TEST(PosCorr, EachComponentIsItsOwnEulerStep) {
    Harness h(pos_corr::component);
    h.set("R", 0.25).set("T", 5e-5);
    const double tr = 5e-5 * 0.25;
    for (std::size_t k = 0; k < 3; ++k) {
        // Comparing the full row also proves that no component reads another one's entries.
        std::vector<double> expected(14, 0.0);
        expected[2 + k] = tr;
        expected[5 + k] = -5e-5;
        expected[8 + k] = -1.0;
        expected[11 + k] = 1.0;
        EXPECT_EQ(h.row(k), expected) << k;
        const int32_t c = static_cast<int32_t>(k);
        EXPECT_EQ(h.pattern(k), (std::vector<int32_t>{2 + c, 5 + c, 8 + c, 11 + c})) << k;
    }
    const double i[3] = {10.0, -4.0, -6.0}, u[3] = {200.0, -120.0, -80.0}, psi[3] = {0.3, -0.1, -0.2};
    for (int k = 0; k < 3; ++k) {
        h.x[2 + k] = i[k];
        h.x[5 + k] = u[k];
        h.x[8 + k] = psi[k];
        // For the first component this is 0.3 + 5e-5 * (200 - 0.25 * 10) = 0.309875.
        h.x[11 + k] = psi[k] + 5e-5 * (u[k] - 0.25 * i[k]);
    }
    for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(h.value(k), 0.0, 1e-15) << k;
}

// Missing parameters give the rows of T = 0: the predicted flux holds, with
// signed-zero entries kept in the dependency lists.
TEST(PosCorr, MissingParametersHoldTheFlux) {
    Harness absent(pos_corr::component);
    Harness zero_step(pos_corr::component);
    // With T unset, T * R is zero whatever R is, so R = 3 must give the same bits as no
    // parameters.
    zero_step.set("R", 3.0);
    for (std::size_t k = 0; k < 3; ++k) {
        const auto a = absent.row(k), z = zero_step.row(k);
        for (std::size_t j = 0; j < 14; ++j) EXPECT_TRUE(same_bits(a[j], z[j])) << k << " " << j;
        EXPECT_TRUE(same_bits(a[5 + k], -0.0));
        EXPECT_EQ(absent.pattern(k).size(), 4u);
    }
    absent.x = {0, 0, 1, 2, 3, 4, 5, 6, 0.1, 0.2, 0.3, 0.1, 0.2, 0.3};
    for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(absent.value(k), 0.0);
}
