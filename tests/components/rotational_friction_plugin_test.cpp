#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "friction.hpp"
#include "harness.hpp"

using zeltest::Harness;
using zeltest::same_bits;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Params {
    double Tb = 10.0, Tc = 6.0, cv = 0.5, ct = 2.0, wt = 0.1, kb = 9.0;
};

// Leaves the parameter Break unset and does not evaluate the modes, so a call to at() must come
// before anything that depends on them.
Harness make(const Params& q) {
    Harness h(friction::component);
    h.set("brkwy_trq", q.Tb).set("Col_trq", q.Tc).set("visc_coef", q.cv);
    h.set("trans_coef", q.ct).set("vel_thr", q.wt).set("brkwy_trq_th", q.kb);
    return h;
}

// Places the relative velocity w = x[4] - x[3] and evaluates the modes there.
void at(Harness& h, double w, double tau = 0.0) {
    // With x[3] at 0.0 the difference x[4] - x[3] is exactly w, which keeps tiny values such as
    // 1e-300 and the bit-wise checks free of rounding.
    h.x = {0, 0, 0, 0.0, w, tau};
    h.update_modes();
}

// The friction torque the law gives at w (x[5] that zeroes the residual).
double torque(Harness& h, double w) {
    // The residual is x[5] minus the law's torque. With x[5] left at 0 it equals minus the torque,
    // hence the negation.
    at(h, w);
    return -h.residual(0);
}

}  // namespace

TEST(RotationalFriction, ModesSignalsAndAssertionAcrossTheCases) {
    struct Case {
        const char* what;
        double wt, w;
        // In order: inside the band, w > 0, w < 0, w >= 0, vel_thr != 0.
        std::vector<int32_t> modes;
        // In order: vel_thr - |w|; w outside the band, else 0; the larger of |w| - vel_thr and
        // |vel_thr|; -w outside the band when w > 0 is false, else 0. For vel_thr 0.5 and w 2 that
        // gives -1.5, 2, 1.5, 0.
        std::vector<double> signals;
        // 1 means the check holds: w is outside the band or vel_thr is non-zero.
        int32_t assertion;
    };
    const Case cases[] = {
        {"standstill inside the band", 0.1, 0.0, {1, 0, 0, 1, 1}, {0.1, 0.0, 0.1, 0.0}, 1},
        {"positive inside the band", 0.1, 0.05, {1, 1, 0, 1, 1}, {0.05, 0.0, 0.1, 0.0}, 1},
        {"negative inside the band", 0.1, -0.05, {1, 0, 1, 0, 1}, {0.05, 0.0, 0.1, 0.0}, 1},
        {"band edge belongs to the band", 0.25, -0.25, {1, 0, 1, 0, 1}, {0.0, 0.0, 0.25, 0.0}, 1},
        {"positive outside", 0.5, 2.0, {0, 1, 0, 1, 1}, {-1.5, 2.0, 1.5, 0.0}, 1},
        {"negative outside", 0.5, -2.0, {0, 0, 1, 0, 1}, {-1.5, -2.0, 1.5, 2.0}, 1},
        // vel_thr = 0: the band is the single point w = 0, where the divisor check fails.
        {"zero threshold at standstill", 0.0, 0.0, {1, 0, 0, 1, 0}, {0.0, 0.0, 0.0, 0.0}, 0},
        {"zero threshold moving", 0.0, 1e-300, {0, 1, 0, 1, 0}, {-1e-300, 1e-300, 1e-300, 0.0}, 1},
        // Negative vel_thr: never inside the band, so the check never applies.
        {"negative threshold at standstill", -0.5, 0.0, {0, 0, 0, 1, 1}, {-0.5, 0.0, 0.5, -0.0}, 1},
        {"negative threshold moving", -0.5, -3.0, {0, 0, 1, 0, 1}, {-3.5, -3.0, 3.5, 3.0}, 1},
        // NaN velocity: every ordered comparison is false; the OR signal keeps |vel_thr|.
        {"NaN velocity", 0.5, kNaN, {0, 0, 0, 0, 1}, {kNaN, kNaN, 0.5, kNaN}, 1},
        // NaN threshold: not in the band, but "non zero" holds.
        {"NaN threshold", kNaN, 1.0, {0, 1, 0, 1, 1}, {kNaN, 1.0, kNaN, 0.0}, 1},
    };
    for (const auto& c : cases) {
        Params q;
        q.wt = c.wt;
        Harness h = make(q);
        at(h, c.w);
        EXPECT_EQ(h.mode, c.modes) << c.what;
        const auto z = h.signals();
        for (std::size_t i = 0; i < z.size(); ++i) {
            // Signed zeros matter; the sign of a NaN does not.
            const bool ok = std::isnan(c.signals[i]) ? std::isnan(z[i]) : same_bits(z[i], c.signals[i]);
            EXPECT_TRUE(ok) << c.what << ": signal " << i << " = " << z[i];
        }
        EXPECT_EQ(h.asserts(), std::vector<int32_t>{c.assertion}) << c.what;
    }
}

TEST(RotationalFriction, SignalSignsAgreeWithTheConditionsTheyTrack) {
    for (double wt : {0.3, 0.0, -0.2}) {
        Params q;
        q.wt = wt;
        Harness h = make(q);
        // Repeated addition of 0.05 rounds, so w may miss 0 or a band edge by a tiny amount. The
        // expectations therefore compare signals with modes, not with fixed values.
        for (double w = -1.0; w <= 1.0; w += 0.05) {
            at(h, w);
            const auto& m = h.mode;
            const auto z = h.signals();
            EXPECT_EQ(z[0] >= 0.0, m[0] != 0) << wt << " " << w;  // kind 0
            if (!m[0]) {
                EXPECT_EQ(z[1] >= 0.0, m[3] != 0) << wt << " " << w;  // kind 0: w >= 0
                // For w > 0 signal 3 is held at 0, so it is compared with its condition only when
                // that branch is not taken.
                if (!m[1]) {
                    EXPECT_EQ(z[3] > 0.0, m[2] != 0) << wt << " " << w;  // kind 1: w < 0
                }
            } else {
                EXPECT_EQ(z[1], 0.0);
                EXPECT_EQ(z[3], 0.0);
            }
            EXPECT_EQ(z[2] > 0.0, h.asserts()[0] == 1) << wt << " " << w;  // kind 1
        }
    }
}

TEST(RotationalFriction, ZeroThresholdAtStandstillDividesBySubstitute) {
    Params q;
    q.wt = 0.0;
    Harness h = make(q);
    // The band shrinks to w = 0, so the linear law would compute 0 / 0. The substitute divisor
    // keeps the residual finite even though the assertion reports failure.
    at(h, 0.0, 3.5);
    ASSERT_EQ(h.mode[0], 1);
    EXPECT_EQ(h.residual(0), 3.5);  // x[5] - 0 / 1e-16
    const auto j = h.jacobian(0);
    EXPECT_EQ(j[0], 0.0);  // quotient rule with the guard on vel_thr^2
    EXPECT_EQ(j[1], 0.0);
    EXPECT_EQ(j[2], 1.0);
    EXPECT_EQ(h.asserts()[0], 0);
    EXPECT_EQ(std::string(zel::message_of(friction::component.assertions[0].check).text), "Input must be non zero");
}

TEST(RotationalFriction, TorqueInsideTheBandIsLinear) {
    const Params q;
    Harness h = make(q);
    // Both ends, -0.1 and 0.1, belong to the band. At w = 0.03 the torque is 0.03 * 9 / 0.1 = 2.7.
    for (double w : {-0.1, -0.04, 0.0, 0.03, 0.1}) EXPECT_DOUBLE_EQ(torque(h, w), w * q.kb / q.wt) << w;
}

TEST(RotationalFriction, TorqueOutsideTheBandStaysBetweenCoulombAndBreakaway) {
    const Params q;  // Tb > Tc > 0, cv > 0
    Harness h = make(q);
    double previous_excess = q.Tb - q.Tc;
    for (double w = 0.15; w < 8.0; w *= 1.5) {
        const double t = torque(h, w);
        // Removing the viscous part leaves the Coulomb-to-breakaway term, which must lie strictly
        // between 6 and 10.
        const double coulomb = t - q.cv * w;
        EXPECT_GT(coulomb, q.Tc) << w;
        EXPECT_LT(coulomb, q.Tb) << w;
        EXPECT_LT(coulomb - q.Tc, previous_excess) << w;  // falls towards Tc as |w| grows
        previous_excess = coulomb - q.Tc;
        EXPECT_TRUE(same_bits(torque(h, -w), -t)) << w;  // odd in w
    }
    EXPECT_NEAR(torque(h, 50.0), q.Tc + q.cv * 50.0, 1e-12);
}

TEST(RotationalFriction, TorqueJustOutsideTheBandIsNearBreakaway) {
    Params q;
    q.ct = 1e-3;  // ct * wt small
    Harness h = make(q);
    // The edge itself uses the linear law, so w must lie just past it. There the expected torque
    // is about 10.05, against 9 at the edge, and the tolerance tells them apart.
    const double w = q.wt * (1 + 1e-9);
    EXPECT_NEAR(torque(h, w), q.Tb + q.cv * w, 1e-3);
    EXPECT_NEAR(torque(h, -w), -(q.Tb + q.cv * w), 1e-3);
}

TEST(RotationalFriction, JacobianMatchesFiniteDifferencesInBothLaws) {
    const Params q;
    Harness h = make(q);
    for (double w : {-3.0, -0.4, -0.05, 0.0, 0.07, 0.6, 4.0}) {
        at(h, w, 1.25);  // modes frozen at w; the differences stay inside the branch
        const auto jac = h.jacobian(0);
        const auto pat = h.pattern(0);
        ASSERT_EQ(pat, (std::vector<int32_t>{3, 4, 5}));
        // Entry k belongs to variable pat[k]. Inside the band the slope is 90, so the entries are
        // 90, -90 and 1.
        for (std::size_t k = 0; k < pat.size(); ++k)
            EXPECT_NEAR(jac[k], h.finite_difference(0, static_cast<std::size_t>(pat[k]), 1e-7), 1e-5) << w << " " << k;
    }
}

TEST(RotationalFriction, BreakChangesNothing) {
    const Params q;
    Harness a = make(q), b = make(q);
    b.set("Break", 123.0);
    for (double w : {-2.0, 0.0, 0.05, 1.0}) {
        at(a, w, 0.7);
        at(b, w, 0.7);
        EXPECT_EQ(a.mode, b.mode);
        EXPECT_EQ(a.signals(), b.signals());
        EXPECT_EQ(a.asserts(), b.asserts());
        EXPECT_EQ(a.residual(0), b.residual(0));
        EXPECT_EQ(a.jacobian(0), b.jacobian(0));
    }
}

// The opposite torque is minus the torque: tau_opp + tau = 0.
TEST(RotationalFriction, OppositeTorqueIsMinusTheTorque) {
    Harness h(friction::component);
    EXPECT_EQ(h.row(1), (std::vector<double>{0, 0, -1.0, 0, 0, -1.0}));
    EXPECT_EQ(h.pattern(1), (std::vector<int32_t>{2, 5}));
}
