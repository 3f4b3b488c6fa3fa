#include <gtest/gtest.h>

#include <cmath>

#include "current_est_plugin/current_est.hpp"            // the inverse flux model (header-inline)
#include "flux_linkage_upd_plugin/flux_linkage_upd.hpp"  // the forward flux model (header-inline)
#include "harness.hpp"
#include "pos_correction.hpp"

using zeltest::Harness;
using zeltest::same_bits;

namespace {

Harness corrector(double L, double dL, double pm) {
    Harness h(pos_correction::component);
    h.set("L", L).set("dL", dL).set("flux_pm", pm);
    h.update_modes();
    return h;
}

void pairs(Harness& h, double theta, double a1, double a2, double b1, double b2) {
    h.x[2] = theta;
    h.x[3] = a1;
    h.x[4] = a2;
    h.x[5] = b1;
    h.x[6] = b2;
}

// The corrections x[8], x[9] that solve equations 0 and 1 (residual is x - c).
void solve_corrections(Harness& h) {
    h.x[8] = 0.0;
    h.x[9] = 0.0;
    h.x[8] = -h.residual(0);
    h.x[9] = -h.residual(1);
}

}  // namespace

TEST(PosCorrection, MeanAndCorrectedAngleRows) {
    Harness h(pos_correction::component);
    const std::vector<double> mean{0, 0, 0, 0, 0, 0, 0, 0, -0.5, -0.5, 1.0};
    const std::vector<double> angle{0, 0, -1.0, 0, 0, 0, 0, 1.0, 0, 0, -1.0};
    EXPECT_EQ(h.row(2), mean);
    EXPECT_EQ(h.row(3), angle);
    EXPECT_EQ(h.pattern(2), (std::vector<int32_t>{8, 9, 10}));
    EXPECT_EQ(h.pattern(3), (std::vector<int32_t>{2, 7, 10}));
    EXPECT_EQ(h.pattern(0), (std::vector<int32_t>{2, 3, 4, 5, 6, 8}));
    EXPECT_EQ(h.pattern(1), (std::vector<int32_t>{2, 3, 4, 5, 6, 9}));
}

TEST(PosCorrection, TheConstantDivisorCheckNeverFails) {
    for (double v : {0.0, 1.0, std::nan("")}) {
        Harness h = corrector(v, v, v);
        pairs(h, v, v, v, v, v);
        h.update_modes();
        EXPECT_EQ(h.mode, (std::vector<int32_t>{1}));
        EXPECT_EQ(h.asserts(), (std::vector<int32_t>{1}));
    }
}

TEST(PosCorrection, EqualCurrentPairsGiveNoCorrection) {
    Harness h = corrector(2.3e-3, 4e-4, 0.1);
    pairs(h, 1.2, 7.0, -3.0, 7.0, -3.0);
    EXPECT_EQ(h.residual(0), 0.0);
    EXPECT_EQ(h.residual(1), 0.0);
    h.x[7] = 1.2;
    EXPECT_EQ(h.value(2), 0.0);
    EXPECT_EQ(h.value(3), 0.0);
}

// Without saliency the flux changes are -L times the current differences and
// the angle sensitivities the magnet term alone.
TEST(PosCorrection, NoSaliency) {
    const double L = 2e-3, pm = 0.15, th = 0.7;
    Harness h = corrector(L, 0.0, pm);
    pairs(h, th, 4.0, 1.0, 3.0, -2.0);  // differences 1 and 3
    h.x[8] = -L * 1.0 / (pm * std::cos(th));
    h.x[9] = -L * 3.0 / (-pm * std::sin(th));
    EXPECT_NEAR(h.residual(0), 0.0, 1e-16);
    EXPECT_NEAR(h.residual(1), 0.0, 1e-16);
}

// No magnet and a zero first pair: both sensitivities are exactly 0, the
// residuals divide by 1e-16 and the Jacobians by the guarded D^2 = 1e-16.
TEST(PosCorrection, VanishingSensitivityUsesTheDivisionGuard) {
    const double L = 2e-3, dL = 5e-4, th = 0.3;
    Harness h = corrector(L, dL, 0.0);
    pairs(h, th, 0.0, 0.0, 1.0, -1.0);
    const double s2 = std::sin(2 * th), c2 = std::cos(2 * th);
    const double d1 = -1.0, d2 = 1.0;
    const double N0 = d2 * (s2 * dL) - d1 * (c2 * dL + L);
    const double N1 = d1 * (s2 * dL) - (L - c2 * dL) * d2;
    EXPECT_TRUE(same_bits(h.residual(0), 0.0 - N0 / 1e-16));
    EXPECT_TRUE(same_bits(h.residual(1), 0.0 - N1 / 1e-16));
    // Entries with a nonzero dD are N dD / 1e-16; those with dD = 0 vanish.
    const auto j0 = h.jacobian(0), j1 = h.jacobian(1);
    EXPECT_DOUBLE_EQ(j0[1], N0 * (-2.0 * dL * s2) / 1e-16);
    EXPECT_DOUBLE_EQ(j0[2], N0 * (-2.0 * dL * c2) / 1e-16);
    EXPECT_DOUBLE_EQ(j1[1], N1 * (-2.0 * dL * c2) / 1e-16);
    EXPECT_DOUBLE_EQ(j1[2], N1 * (2.0 * dL * s2) / 1e-16);
    for (const auto& j : {j0, j1}) {
        EXPECT_EQ(j[0], 0.0);  // dD/dtheta is 0 too at a zero first pair without magnet
        EXPECT_EQ(j[3], 0.0);
        EXPECT_EQ(j[4], 0.0);
        EXPECT_EQ(j[5], 1.0);
    }
}

TEST(PosCorrection, JacobianMatchesFiniteDifferences) {
    const double params[][3] = {{2.3e-3, 4e-4, 0.1}, {1.0, -0.4, 0.7}, {0.5, 0.0, 1.0}};
    const double points[][5] = {{1.2, 7.0, -3.0, 6.5, -2.0}, {-0.4, 0.5, 1.5, -1.0, 2.0}, {2.9, 0.0, 0.0, 0.3, 0.1}};
    for (const auto& p : params) {
        for (const auto& pt : points) {
            Harness h = corrector(p[0], p[1], p[2]);
            pairs(h, pt[0], pt[1], pt[2], pt[3], pt[4]);
            h.x[8] = 0.2;
            h.x[9] = -0.1;
            for (std::size_t eq = 0; eq < 2; ++eq) {
                const auto jac = h.jacobian(eq);
                const auto pat = h.pattern(eq);
                for (std::size_t k = 0; k < pat.size(); ++k) {
                    const double fd = h.finite_difference(eq, static_cast<std::size_t>(pat[k]), 1e-7);
                    EXPECT_NEAR(jac[k], fd, 1e-6 * std::max(1.0, std::fabs(fd))) << "eq " << eq << " x[" << pat[k] << "]";
                }
            }
        }
    }
}

// The estimator loop on one shared flux model: fluxes from the measured
// current at the true angle, the current estimated back from them at an
// angle estimate, then the correction with the measured pair first. At the
// true angle the estimate is exact and the correction vanishes; off it, one
// correction step reduces the angle error quadratically.
TEST(PosCorrection, CorrectsTheAngleOfTheSharedFluxModel) {
    const double Ld = 1.8e-3, Lq = 2.7e-3, pm = 0.12;
    const double model[3] = {(Ld + Lq) / 2, (Lq - Ld) / 2, pm};
    const double inverse[3] = {pm, Ld, Lq};  // flux_pm, Ld, Lq
    Harness h = corrector(model[0], model[1], model[2]);
    const double currents[][2] = {{0.0, 0.0}, {10.0, -6.0}, {-25.0, 15.0}};
    for (double truth : {0.7, 2.3, -2.0}) {
        for (const auto& i : currents) {
            const double psi1 = flux_linkage_upd::flux1(model, truth, i[0], i[1]);
            const double psi2 = flux_linkage_upd::flux2(model, truth, i[0], i[1]);
            for (double error : {0.0, 0.05, -0.02}) {
                const double estimate = truth + error;
                const double e1 = current_est::current1(inverse, psi1, psi2, estimate);
                const double e2 = current_est::current2(inverse, psi1, psi2, estimate);
                pairs(h, estimate, i[0], i[1], e1, e2);
                solve_corrections(h);
                const double mean = 0.5 * (h.x[8] + h.x[9]);
                const double corrected = estimate + mean;
                if (error == 0.0) {
                    EXPECT_NEAR(h.x[8], 0.0, 1e-12) << truth;
                    EXPECT_NEAR(h.x[9], 0.0, 1e-12) << truth;
                } else {
                    EXPECT_NEAR(h.x[8], -error, 4 * error * error) << truth << " " << error;
                    EXPECT_NEAR(h.x[9], -error, 4 * error * error) << truth << " " << error;
                    EXPECT_LT(std::fabs(corrected - truth), 0.1 * std::fabs(error)) << truth << " " << error;
                }
                h.x[10] = mean;
                h.x[7] = corrected;
                EXPECT_NEAR(h.value(2), 0.0, 1e-15);
                EXPECT_NEAR(h.value(3), 0.0, 1e-15);
            }
        }
    }
}
