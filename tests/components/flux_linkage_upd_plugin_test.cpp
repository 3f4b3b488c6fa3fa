/*
 * Checks the two flux equations in three ways: against closed forms at special operating points,
 * by properties of the inductance matrix, and against finite differences. The helpers do the
 * setup: machine() fixes the parameters and operate() writes angle, currents and fluxes into x[2]
 * to x[6]. The residual of each equation is its flux entry minus the modelled flux, so it vanishes
 * at a consistent point and gives minus the model value when the flux entry is zero.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "flux_linkage_upd.hpp"
#include "harness.hpp"

using zeltest::Harness;

namespace {

Harness machine(double L, double dL, double pm) {
    Harness h(flux_linkage_upd::component);
    h.set("L", L).set("dL", dL).set("flux_pm", pm);
    return h;
}

// Angle, currents and fluxes written into the group.
void operate(Harness& h, double theta, double i1, double i2, double psi1, double psi2) {
    h.x[2] = theta;
    h.x[3] = i1;
    h.x[4] = i2;
    h.x[5] = psi1;
    h.x[6] = psi2;
}

}  // namespace

TEST(FluxLinkageUpd, ReadsOnlyUpToTheSecondFlux) {
    Harness h(flux_linkage_upd::component);
    EXPECT_EQ(h.x.size(), 7u);
    // Both equations couple the angle and both currents, but each reads only its own flux.
    EXPECT_EQ(h.pattern(0), (std::vector<int32_t>{2, 3, 4, 5}));
    EXPECT_EQ(h.pattern(1), (std::vector<int32_t>{2, 3, 4, 6}));
}

// Reduced forms of the flux model, with the fluxes written in closed form.
TEST(FluxLinkageUpd, ReducedForms) {
    struct Case {
        const char* what;
        double L, dL, pm, theta, i1, i2, psi1, psi2;
    };
    const double th = 0.83, pm = 0.17, L = 2e-3, dL = 4e-4;
    const Case cases[] = {
        {"no saliency", L, 0.0, pm, th, 3.0, -2.0, L * 3.0 + pm * std::sin(th), L * -2.0 + pm * std::cos(th)},
        {"zero currents", L, dL, pm, th, 0.0, 0.0, pm * std::sin(th), pm * std::cos(th)},
        {"zero angle", L, dL, pm, 0.0, 3.0, -2.0, (L + dL) * 3.0, (L - dL) * -2.0 + pm},
        {"quarter turn: the axes swap", L, dL, pm, M_PI / 2, 3.0, -2.0, (L - dL) * 3.0 + pm, (L + dL) * -2.0},
    };
    for (const auto& c : cases) {
        Harness h = machine(c.L, c.dL, c.pm);
        operate(h, c.theta, c.i1, c.i2, c.psi1, c.psi2);
        EXPECT_NEAR(h.residual(0), 0.0, 1e-15) << c.what;
        EXPECT_NEAR(h.residual(1), 0.0, 1e-15) << c.what;
    }
}

// The inductance matrix is symmetric, and rotating the angle by pi flips the
// magnet term only.
TEST(FluxLinkageUpd, MatrixSymmetryAndMagnetProjection) {
    Harness h = machine(2e-3, -5e-4, 0.2);
    const double th = -1.1;
    operate(h, th, 0.0, 0.0, 0.0, 0.0);
    const double m1 = -h.residual(0), m2 = -h.residual(1);  // magnet fluxes at zero current
    h.x[3] = 1.0;
    // The magnet flux is subtracted and the current is 1, so the differences are the first column
    // of the inductance matrix.
    const double l11 = -h.residual(0) - m1, l21 = -h.residual(1) - m2;
    // The first current goes back to zero so that the second column is measured alone.
    h.x[3] = 0.0;
    h.x[4] = 1.0;
    const double l12 = -h.residual(0) - m1;
    EXPECT_NEAR(l12, l21, 1e-18);
    EXPECT_GT(l11, 0.0);
    // Without current only the magnet term is left to change sign with the angle.
    h.x[4] = 0.0;
    h.x[2] = th + M_PI;
    EXPECT_NEAR(-h.residual(0), -m1, 1e-15);
    EXPECT_NEAR(-h.residual(1), -m2, 1e-15);
}

TEST(FluxLinkageUpd, JacobianMatchesFiniteDifferences) {
    const double params[][3] = {{2e-3, 4e-4, 0.17}, {1.0, -0.3, 0.0}, {0.5, 0.7, 1.3}};
    const double points[][3] = {{0.3, 2.0, -1.0}, {-2.4, -0.5, 4.0}, {M_PI / 4, 0.0, 0.0}};
    for (const auto& p : params) {
        for (const auto& pt : points) {
            Harness h = machine(p[0], p[1], p[2]);
            // The fluxes need not solve the equations: they shift the residual but not its slope
            // in the angle or currents.
            operate(h, pt[0], pt[1], pt[2], 0.25, -0.75);
            for (std::size_t eq = 0; eq < 2; ++eq) {
                const auto jac = h.jacobian(eq);
                const auto pat = h.pattern(eq);
                // Entry k of the Jacobian belongs to variable pat[k], not to x[k].
                for (std::size_t k = 0; k < pat.size(); ++k)
                    EXPECT_NEAR(jac[k], h.finite_difference(eq, static_cast<std::size_t>(pat[k])), 1e-7)
                        << "eq " << eq << " x[" << pat[k] << "]";
            }
        }
    }
}
