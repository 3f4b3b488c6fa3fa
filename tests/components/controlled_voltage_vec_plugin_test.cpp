/*
 * Checks a source whose three phase voltages x[11..13] come from two components, x[2] and x[3],
 * turned by the angle x[4]. Phase one is x[2] * cos + x[3] * sin, and the other two are shifted so
 * that the set sums to zero. The amplitude-driven source serves as the reference when the second
 * component is zero. As in its test, at prepares the inputs and modes before phase_voltage reads a
 * voltage from equations 3 to 5.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "controlled_voltage_plugin/controlled_voltage.hpp"
#include "controlled_voltage_vec.hpp"
#include "harness.hpp"

using zeltest::Harness;
using zeltest::same_bits;

namespace {

void at(Harness& h, double a, double b, double theta) {
    h.x.assign(17, 0.0);
    h.x[2] = a;
    h.x[3] = b;
    h.x[4] = theta;
    h.update_modes();
}

// The phase voltage that zeroes equation 3 + k.
double phase_voltage(Harness& h, std::size_t k) {
    // With its own voltage at zero, the residual is minus the source term, hence the sign change
    // on return. x[11 + k] stays zero afterwards.
    h.x[11 + k] = 0.0;
    return -h.residual(3 + k);
}

}  // namespace

TEST(ControlledVoltageVec, CosineComponentAloneMatchesTheAmplitudeSource) {
    Harness vec(controlled_voltage_vec::component), amp(controlled_voltage::component);
    for (double A : {1.0, 325.0, -2.0}) {
        for (double theta = -6.0; theta < 6.0; theta += 0.41) {
            at(vec, A, 0.0, theta);
            // The two components lay out x differently: the angle is x[4] in one and x[16] in the
            // other, the voltages start at 11 against 10, and their equations at 3 against 4.
            amp.x.assign(17, 0.0);
            amp.x[2] = A;
            amp.x[16] = theta;
            for (std::size_t k = 0; k < 3; ++k) {
                const double v = phase_voltage(vec, k);
                amp.x[10 + k] = 0.0;
                // Exact equality requires that a zero second component adds no rounding to the
                // cosine term.
                EXPECT_EQ(v, -amp.residual(4 + k)) << A << " " << theta << " " << k;
            }
        }
    }
}

TEST(ControlledVoltageVec, PhaseOneIsAAtZeroAndBAtQuarterTurn) {
    Harness h(controlled_voltage_vec::component);
    at(h, 3.0, -4.0, 0.0);
    EXPECT_EQ(phase_voltage(h, 0), 3.0);
    // The literal is the double nearest to a quarter turn, so its cosine is about 6e-17 rather
    // than 0. Times 3.0 that leaves about 2e-16, which the tolerance covers.
    at(h, 3.0, -4.0, 1.5707963267948966);
    EXPECT_NEAR(phase_voltage(h, 0), -4.0, 1e-15);
}

TEST(ControlledVoltageVec, BalancedSetSumsToZero) {
    Harness h(controlled_voltage_vec::component);
    for (double theta = -7.0; theta < 7.0; theta += 0.29) {
        at(h, 120.0, -75.0, theta);
        const double va = phase_voltage(h, 0), vb = phase_voltage(h, 1), vc = phase_voltage(h, 2);
        EXPECT_NEAR(va + vb + vc, 0.0, 1e-12) << theta;
        // The second component is -75, so the minus sign here is the component's own: the sine
        // term is added, not subtracted.
        EXPECT_NEAR(va, 120.0 * std::cos(theta) - 75.0 * std::sin(theta), 1e-12) << theta;
    }
}

TEST(ControlledVoltageVec, ZeroComponentsGiveZeroVoltagesAndAngleEntries) {
    Harness h(controlled_voltage_vec::component);
    at(h, 0.0, 0.0, 0.8);
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(phase_voltage(h, k), 0.0) << k;
        // Index 2 is the angle's place in the pattern {2, 3, 4, voltage}. That derivative combines
        // both components linearly, so it is zero when both are.
        EXPECT_EQ(h.jacobian(3 + k)[2], 0.0) << k;
    }
}

TEST(ControlledVoltageVec, JacobianMatchesFiniteDifferences) {
    Harness h(controlled_voltage_vec::component);
    for (double theta : {-2.5, 0.0, 1.2, 3.9}) {
        at(h, 10.0, -6.0, theta);
        h.x[11] = 0.5, h.x[12] = -1.5, h.x[13] = 2.0;
        for (std::size_t eq = 3; eq < 6; ++eq) {
            const auto pat = h.pattern(eq);
            // The fatal check guards the pairing of jac[k] with pat[k] below; eq + 8 is the
            // equation's own voltage, x[11] to x[13].
            ASSERT_EQ(pat, (std::vector<int32_t>{2, 3, 4, static_cast<int32_t>(eq + 8)}));
            const auto jac = h.jacobian(eq);
            for (std::size_t k = 0; k < pat.size(); ++k)
                EXPECT_NEAR(jac[k], h.finite_difference(eq, static_cast<std::size_t>(pat[k])), 1e-6)
                    << theta << " " << eq << " " << k;
        }
    }
}

TEST(ControlledVoltageVec, PhaseVoltageIsSecondNodeMinusFirst) {
    Harness h(controlled_voltage_vec::component);
    struct Row {
        std::size_t eq, first, second, v;
    };
    for (const Row r : {Row{0, 5, 8, 11}, Row{1, 6, 9, 12}, Row{2, 7, 10, 13}}) {
        // The expected row reads first - second + v = 0, with the nodes at x[5..7] and x[8..10]
        // and zeros in all other columns.
        std::vector<double> expected(17, 0.0);
        expected[r.first] = 1.0;
        expected[r.second] = -1.0;
        expected[r.v] = 1.0;
        EXPECT_EQ(h.row(r.eq), expected) << r.eq;
    }
}

TEST(ControlledVoltageVec, ConstantCheckAlwaysHoldsAndParametersChangeNothing) {
    Harness bare(controlled_voltage_vec::component), set(controlled_voltage_vec::component);
    set.set("n.Temperature", 300.0).set("n.GMIN", 1e-12).set("p.Temperature", 350.0).set("p.GMIN", 1e-9);
    // Both angles are finite, so whole Jacobian vectors can be compared with ==, which a NaN entry
    // would fail.
    for (double theta : {0.0, 2.5}) {
        at(bare, 4.0, 1.0, theta);
        at(set, 4.0, 1.0, theta);
        EXPECT_EQ(bare.mode, std::vector<int32_t>{1});
        EXPECT_EQ(bare.asserts(), std::vector<int32_t>{1});
        EXPECT_EQ(set.mode, bare.mode);
        for (std::size_t eq = 3; eq < 6; ++eq) {
            EXPECT_TRUE(same_bits(set.residual(eq), bare.residual(eq)));
            EXPECT_EQ(set.jacobian(eq), bare.jacobian(eq));
        }
        for (std::size_t eq = 0; eq < 3; ++eq) EXPECT_EQ(set.row(eq), bare.row(eq));
    }
}
