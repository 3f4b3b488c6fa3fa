/*
 * Checks an estimator that recovers two currents, x[6] and x[7], from two fluxes x[2] and x[3].
 * Each current is stated twice, once per angle: equations 0 and 2 use x[4], 1 and 3 use x[5].
 * make_block sets the parameters and modes, fluxes_and_angles fills the inputs, and the tests
 * supply the currents before reading residuals. The results are held against a closed form, finite
 * differences and the forward flux model, with vanishing and tiny inductances as edge cases.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "current_est.hpp"
#include "flux_linkage_upd_plugin/flux_linkage_upd.hpp"  // the forward flux model (header-inline)
#include "harness.hpp"

using zeltest::Harness;
using zeltest::same_bits;

namespace {

// The parameters come first because the divisor mode is decided from them in update_modes.
Harness make_block(double pm, double Ld, double Lq) {
    Harness h(current_est::component);
    h.set("flux_pm", pm).set("Ld", Ld).set("Lq", Lq);
    h.update_modes();
    return h;
}

// Leaves the currents x[6] and x[7] as they are; a test that needs them non-zero sets them itself.
void fluxes_and_angles(Harness& h, double psi1, double psi2, double a1, double a2) {
    h.x[2] = psi1;
    h.x[3] = psi2;
    h.x[4] = a1;
    h.x[5] = a2;
}

}  // namespace

TEST(CurrentEst, ReadsOnlyUpToTheSecondCurrent) {
    Harness h(current_est::component);
    EXPECT_EQ(h.x.size(), 8u);
    EXPECT_EQ(h.pattern(0), (std::vector<int32_t>{2, 3, 4, 6}));
    EXPECT_EQ(h.pattern(1), (std::vector<int32_t>{2, 3, 5, 6}));
    EXPECT_EQ(h.pattern(2), (std::vector<int32_t>{2, 3, 4, 7}));
    EXPECT_EQ(h.pattern(3), (std::vector<int32_t>{2, 3, 5, 7}));
}

// Without saliency the inverse is (psi - flux_pm * (sin a, cos a)) / L.
TEST(CurrentEst, EqualAxisInductancesInvertTheMagnetTermOnly) {
    const double L = 3e-3, pm = 0.12, a = 0.61;
    Harness h = make_block(pm, L, L);
    EXPECT_EQ(h.mode, (std::vector<int32_t>{1, 1}));
    EXPECT_EQ(h.asserts(), (std::vector<int32_t>{1, 1}));
    fluxes_and_angles(h, 0.05, -0.02, a, a);
    // Both angles are equal, so one pair of currents must satisfy all four equations. With these
    // numbers x[6] is about (0.05 - 0.0687) / 0.003 = -6.25.
    h.x[6] = (0.05 - pm * std::sin(a)) / L;
    h.x[7] = (-0.02 - pm * std::cos(a)) / L;
    for (std::size_t eq = 0; eq < 4; ++eq) EXPECT_NEAR(h.residual(eq), 0.0, 1e-12) << eq;
}

// A vanishing axis inductance makes G exactly 0: the check fails, the
// residual divides by 1e-16 and the Jacobian keeps only the current entry.
TEST(CurrentEst, ZeroAxisInductanceFailsTheDivisorCheck) {
    struct Case {
        const char* what;
        double pm, Ld, Lq;
    };
    const Case cases[] = {{"Ld = 0", 0.5, 0.0, 2.0}, {"Lq = 0", 0.5, 2.0, 0.0}, {"missing parameters", 0.0, 0.0, 0.0}};
    for (const auto& c : cases) {
        Harness h = make_block(c.pm, c.Ld, c.Lq);
        EXPECT_EQ(h.mode, (std::vector<int32_t>{1, 0})) << c.what;
        EXPECT_EQ(h.asserts(), (std::vector<int32_t>{1, 0})) << c.what;
        // At angle 0: numerator 1 = (Lm - Lh) psi1, numerator 2 = (Lh + Lm) psi2 - K.
        fluxes_and_angles(h, 1.5, 1.5, 0.0, 0.0);
        // Lm is the mean and Lh half the difference of the axis inductances. For Ld = 0 and Lq = 2
        // both are 1, so the first numerator is 0 and the second is 2 * 1.5 - 2 * 0.5 = 2, which
        // makes residual 3 equal to -2e16.
        const double Lm = (c.Lq + c.Ld) * 0.5, Lh = (c.Lq - c.Ld) * 0.5;
        // Subtracting from 0.0 matters: where the quotient is 0 this gives 0.0, while a plain
        // negation would give -0.0, which same_bits rejects.
        EXPECT_TRUE(same_bits(h.residual(0), 0.0 - (Lm - Lh) * 1.5 / 1e-16)) << c.what;
        EXPECT_TRUE(same_bits(h.residual(3), 0.0 - ((Lh + Lm) * 1.5 - (Lh + Lm) * c.pm) / 1e-16)) << c.what;
        for (std::size_t eq = 0; eq < 4; ++eq) EXPECT_EQ(h.jacobian(eq), (std::vector<double>{0, 0, 0, 1.0})) << c.what;
    }
}

TEST(CurrentEst, DivisorCheckHoldsForNegativeAndNaNDeterminants) {
    // Here Lh = 2e-3 and G = -4e-6. The check asks only that G is not zero, so a negative value
    // passes, and so does NaN, which compares unequal to zero.
    Harness neg = make_block(0.1, -2e-3, 2e-3);  // Lm = 0: G = -Lh^2
    EXPECT_EQ(neg.asserts(), (std::vector<int32_t>{1, 1}));
    Harness nan = make_block(0.1, std::numeric_limits<double>::quiet_NaN(), 2e-3);
    EXPECT_EQ(nan.asserts(), (std::vector<int32_t>{1, 1}));
}

TEST(CurrentEst, EquationsAtEqualAnglesAgreeBitForBit) {
    Harness h = make_block(0.09, 1.7e-3, 2.9e-3);
    // Equal angles give both equations of a pair the same inputs, so even a different order of
    // operations within a pair could show up as a differing bit.
    fluxes_and_angles(h, 0.031, -0.072, -2.2, -2.2);
    h.x[6] = 1.0;
    h.x[7] = -4.0;
    EXPECT_TRUE(same_bits(h.residual(0), h.residual(1)));
    EXPECT_TRUE(same_bits(h.residual(2), h.residual(3)));
    EXPECT_EQ(h.jacobian(0), h.jacobian(1));
    EXPECT_EQ(h.jacobian(2), h.jacobian(3));
}

TEST(CurrentEst, JacobianMatchesFiniteDifferences) {
    const double params[][3] = {{0.09, 1.7e-3, 2.9e-3}, {0.3, 2.0, 1.0}, {0.1, -2e-3, 2e-3}, {0.0, 1.0, 1.0}};
    for (const auto& p : params) {
        Harness h = make_block(p[0], p[1], p[2]);
        // The angles differ on purpose, so an equation that used the other one's angle would
        // disagree with its finite difference.
        fluxes_and_angles(h, 0.031, -0.072, 0.4, -2.7);
        h.x[6] = 2.0;
        h.x[7] = -3.0;
        for (std::size_t eq = 0; eq < 4; ++eq) {
            const auto jac = h.jacobian(eq);
            const auto pat = h.pattern(eq);
            for (std::size_t k = 0; k < pat.size(); ++k) {
                const double fd = h.finite_difference(eq, static_cast<std::size_t>(pat[k]), 1e-7);
                // The error bound is relative for slopes above 1 and absolute below, which suits
                // entries of very different size across the parameter sets.
                EXPECT_NEAR(jac[k], fd, 1e-6 * std::max(1.0, std::fabs(fd))) << "eq " << eq << " x[" << pat[k] << "]";
            }
        }
    }
}

// G != 0 whose square underflows: the division guard of G^2 applies, so the
// entries stay finite (they are the numerator times G over 1e-16).
TEST(CurrentEst, UnderflowingDeterminantSquareKeepsTheJacobianFinite) {
    // With Lm = 2e-160 and Lh = 1e-160, G is about 3e-320: still representable as a subnormal
    // number, while its square is 0. The fatal check on the next line confirms this premise before
    // the Jacobian is judged.
    Harness h = make_block(1.0, 1e-160, 3e-160);
    ASSERT_NE(current_est::inductances(h.p.data()).G, 0.0);
    fluxes_and_angles(h, 0.5, 0.5, 0.3, 0.3);
    for (std::size_t eq = 0; eq < 4; ++eq)
        for (double v : h.jacobian(eq)) EXPECT_TRUE(std::isfinite(v)) << eq;
    // The divisor check looks at G itself and not at its square, so it still holds here.
    EXPECT_EQ(h.asserts(), (std::vector<int32_t>{1, 1}));
}

// The estimator inverts the flux model: fluxes computed from a current and an
// angle with L = (Ld + Lq)/2 and dL = (Lq - Ld)/2 give back the current.
TEST(CurrentEst, InvertsTheFluxModel) {
    const double inductances[][2] = {{1.7e-3, 2.9e-3}, {2.9e-3, 1.7e-3}, {2.2e-3, 2.2e-3}, {0.4, 1.3}};
    const double angles[] = {0.0, 0.37, M_PI / 2, 2.5, -1.9, 7.0};
    const double currents[][2] = {{0.0, 0.0}, {12.0, -7.5}, {-3.0, 40.0}};
    const double pm = 0.11;
    for (const auto& L : inductances) {
        const double Ld = L[0], Lq = L[1];
        // For Ld = 1.7e-3 and Lq = 2.9e-3 this is L = 2.3e-3 and dL = 0.6e-3. The order of the
        // entries is the one flux1 and flux2 expect.
        const double model[3] = {(Ld + Lq) / 2, (Lq - Ld) / 2, pm};  // L, dL, flux_pm
        Harness h = make_block(pm, Ld, Lq);
        for (double a : angles) {
            for (const auto& i : currents) {
                const double psi1 = flux_linkage_upd::flux1(model, a, i[0], i[1]);
                const double psi2 = flux_linkage_upd::flux2(model, a, i[0], i[1]);
                fluxes_and_angles(h, psi1, psi2, a, a);
                h.x[6] = i[0];
                h.x[7] = i[1];
                // Rounding errors grow with the currents and with the magnet term expressed as a
                // current, pm / Ld. For Ld = 1.7e-3 that term is about 65, so it dominates even
                // when both currents are zero.
                const double tol = 1e-12 * (1.0 + std::fabs(i[0]) + std::fabs(i[1]) + pm / Ld);
                for (std::size_t eq = 0; eq < 4; ++eq)
                    EXPECT_NEAR(h.residual(eq), 0.0, tol) << "Ld " << Ld << " Lq " << Lq << " a " << a << " eq " << eq;
            }
        }
    }
}
