/*
 * Checks a source that turns amplitude x[2], frequency x[3] and angle x[16] into three phase
 * voltages x[10..12], a third of a turn apart. Equation 0 drives the angle, 1 to 3 link the
 * voltages to the nodes, and 4 to 6 hold the cosines. The helper at clears x, places the inputs
 * and updates the modes; phase_voltage then reads a voltage back from its residual, so it is
 * called after at.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "controlled_voltage.hpp"
#include "harness.hpp"

using zeltest::Harness;
using zeltest::same_bits;

namespace {

constexpr double kTau = 6.283185307179586;
constexpr double kDelta = 2.0943951023931953;

// Places amplitude, frequency and angle; phase voltages and nodes at zero.
void at(Harness& h, double amp, double freq, double theta) {
    // Clearing the whole vector keeps node and phase values of an earlier case out of the next
    // one.
    h.x.assign(17, 0.0);
    h.x[2] = amp;
    h.x[3] = freq;
    h.x[16] = theta;
    h.update_modes();
}

// The phase voltage that zeroes equation 4 + k.
double phase_voltage(Harness& h, std::size_t k) {
    // The voltage enters its equation with coefficient 1, so at zero the residual is minus the
    // source term. Amplitude 230 at angle 0 leaves -230, returned as 230. The call leaves x[10 +
    // k] at zero.
    h.x[10 + k] = 0.0;
    return -h.residual(4 + k);
}

}  // namespace

TEST(ControlledVoltage, PhaseVoltagesAreShiftedCosinesThatSumToZero) {
    Harness h(controlled_voltage::component);
    for (double amp : {1.0, 230.0, -3.5}) {
        for (double theta = -7.0; theta < 7.0; theta += 0.37) {
            at(h, amp, 50.0, theta);
            const double va = phase_voltage(h, 0), vb = phase_voltage(h, 1), vc = phase_voltage(h, 2);
            // Exact equality ties the component to this order of operations: shift the angle, take
            // the cosine, then multiply. Only the sum needs a tolerance, scaled by the amplitude,
            // because the three rounded cosines do not cancel exactly.
            EXPECT_EQ(va, std::cos(theta) * amp);
            EXPECT_EQ(vb, std::cos(theta - kDelta) * amp);
            EXPECT_EQ(vc, std::cos(theta + kDelta) * amp);
            EXPECT_NEAR(va + vb + vc, 0.0, 1e-14 * std::fabs(amp)) << amp << " " << theta;
        }
    }
}

TEST(ControlledVoltage, AngleFollowsTwoPiTimesFrequency) {
    Harness h(controlled_voltage::component);
    // Equation 0 reads m * der(x[16]) = value, so dividing by m gives the angle's rate whatever
    // sign or scale the equation is written with.
    const double m = h.derivative_coefficients(0).at(0);
    for (double f : {0.0, 1.0, 50.0, -60.0}) {
        at(h, 1.0, f, 0.4);
        EXPECT_EQ(h.value(0) / m, kTau * f) << f;  // der(theta); 0 for f = 0, so theta stays put
    }
    EXPECT_EQ(h.pattern(0), (std::vector<int32_t>{3}));
    EXPECT_EQ(std::vector<int32_t>(controlled_voltage::component.equations[0].derivatives.span().begin(),
                                   controlled_voltage::component.equations[0].derivatives.span().end()),
              (std::vector<int32_t>{16}));
}

TEST(ControlledVoltage, PhaseVoltageIsSecondNodeMinusFirst) {
    Harness h(controlled_voltage::component);
    struct Row {
        std::size_t eq, first, second, v;
    };
    for (const Row r : {Row{1, 4, 7, 10}, Row{2, 5, 8, 11}, Row{3, 6, 9, 12}}) {
        std::vector<double> expected(17, 0.0);
        expected[r.first] = 1.0;
        expected[r.second] = -1.0;
        expected[r.v] = 1.0;
        EXPECT_EQ(h.row(r.eq), expected) << r.eq;
        h.x.assign(17, 0.0);
        // The row says first - second + v = 0: 2.0 - 7.5 + 5.5 = 0.
        h.x[r.first] = 2.0;
        h.x[r.second] = 7.5;
        h.x[r.v] = 5.5;
        EXPECT_EQ(h.value(r.eq), 0.0) << r.eq;
    }
}

TEST(ControlledVoltage, ZeroAmplitudeGivesZeroVoltagesAndAngleEntries) {
    Harness h(controlled_voltage::component);
    at(h, 0.0, 50.0, 1.1);
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(phase_voltage(h, k), 0.0) << k;
        // Jacobian entries follow the pattern's order, so index 2 is the angle x[16]. Its
        // derivative is the amplitude times a sine, which vanishes with the amplitude.
        EXPECT_EQ(h.jacobian(4 + k)[2], 0.0) << k;
    }
}

TEST(ControlledVoltage, JacobianMatchesFiniteDifferences) {
    Harness h(controlled_voltage::component);
    for (double theta : {-2.0, 0.0, 0.9, 4.0}) {
        at(h, 311.0, 50.0, theta);
        h.x[10] = 1.0, h.x[11] = -2.0, h.x[12] = 3.0;
        for (std::size_t eq = 4; eq < 7; ++eq) {
            const auto pat = h.pattern(eq);
            // Fatal on purpose: the loop below pairs jac[k] with pat[k], which has meaning only if
            // the pattern is the expected one.
            ASSERT_EQ(pat, (std::vector<int32_t>{2, static_cast<int32_t>(eq + 6), 16}));
            const auto jac = h.jacobian(eq);
            for (std::size_t k = 0; k < 3; ++k)
                EXPECT_NEAR(jac[k], h.finite_difference(eq, static_cast<std::size_t>(pat[k])), 1e-5)
                    << theta << " " << eq << " " << k;
        }
    }
}

TEST(ControlledVoltage, ConstantCheckAlwaysHoldsAndParametersChangeNothing) {
    Harness bare(controlled_voltage::component), set(controlled_voltage::component);
    set.set("n.Temperature", 300.0).set("n.GMIN", 1e-12).set("p.Temperature", 350.0).set("p.GMIN", 1e-9);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The NaN angle shows that the check does not depend on the angle. It also calls for same_bits
    // below, since NaN never compares equal with ==.
    for (double theta : {0.0, 2.5, nan}) {
        at(bare, 10.0, 50.0, theta);
        at(set, 10.0, 50.0, theta);
        EXPECT_EQ(bare.mode, std::vector<int32_t>{1});
        EXPECT_EQ(bare.asserts(), std::vector<int32_t>{1});
        EXPECT_EQ(set.mode, bare.mode);
        for (std::size_t eq = 4; eq < 7; ++eq) {
            EXPECT_TRUE(same_bits(set.residual(eq), bare.residual(eq))) << theta << " " << eq;
            for (std::size_t k = 0; k < 3; ++k)
                EXPECT_TRUE(same_bits(set.jacobian(eq)[k], bare.jacobian(eq)[k])) << theta << " " << eq;
        }
        for (std::size_t eq = 0; eq < 4; ++eq) EXPECT_EQ(set.row(eq), bare.row(eq));
    }
}
