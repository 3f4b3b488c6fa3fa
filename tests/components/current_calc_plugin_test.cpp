#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "current_calc.hpp"
#include "harness.hpp"
#include "registration.hpp"


using zeltest::Harness;
using zeltest::same_bits;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kDelta = 2.0943951023931953;  // 2*pi/3
constexpr double kTwoPi = 6.283185307179586;
constexpr std::size_t kAngleEq = 0, kProjectionEq = 1, kOmegaEq = 2, kMagnitudeEq = 3;

// Currents (i0, i1, i2) at angle theta, modes evaluated there.
Harness at(double i0, double i1, double i2, double theta = 0.0) {
    Harness h(current_calc::component);
    h.x = {0, 0, i0, i1, i2, 0, 0, 0, 0, theta};
    h.update_modes();
    return h;
}

// The magnitude that equation 3 assigns to x[7] (F3 = S - x[7]).
double magnitude(Harness& h) {
    h.x[7] = 0.0;
    return h.residual(kMagnitudeEq);
}
// The projection that equation 1 assigns to x[6].
double projection(Harness& h) {
    h.x[6] = 0.0;
    return -h.residual(kProjectionEq);
}

const std::vector<int32_t> kFiniteModes{1, 1, 1, 1, 0, 1, 0, 1};
const std::vector<int32_t> kAllHold{1, 1, 1, 1, 1, 1};

}  // namespace

TEST(CurrentCalculation, BalancedCurrentsInPhaseGiveProjectionAndMagnitudeOne) {
    // Balanced unit currents whose phase 0 peaks at phi, observed at the angle phi.
    for (double phi : {0.0, 0.3, 1.0, 2.5, -2.0, 6.0}) {
        Harness h = at(std::cos(phi), std::cos(phi - kDelta), std::cos(phi + kDelta), phi);
        EXPECT_NEAR(projection(h), 1.0, 1e-15) << phi;
        EXPECT_NEAR(magnitude(h), 1.0, 1e-15) << phi;
        EXPECT_EQ(h.mode, kFiniteModes) << phi;
        EXPECT_EQ(h.asserts(), kAllHold) << phi;
    }
    // Observed a quarter period late, the in-phase component vanishes while the magnitude stays.
    Harness q = at(1.0, -0.5, -0.5, std::acos(-1.0) / 2);
    EXPECT_NEAR(projection(q), 0.0, 1e-15);
    // (1, -0.5, -0.5): u1 = 3 * (1/3) rounds to exactly 1, u2 = 0.
    Harness b = at(1.0, -0.5, -0.5);
    EXPECT_TRUE(same_bits(magnitude(b), 1.0));
    EXPECT_TRUE(same_bits(b.signals()[0], 1.0 + 1e-9));
}

TEST(CurrentCalculation, MagnitudeTakesThirdAndReciprocalRootAsProducts) {
    struct Case {
        const char* what;
        double i0, i1, i2, expected;
    };
    const Case cases[] = {
        // u2 = 0: u1 = 5 * (1/3) is 1.6666666666666665, not 5/3 = 1.6666666666666667.
        {"third as a product", 2.5, 0.0, 0.0, 1.6666666666666665},
        // u1 = 0: u2 = 3 * (1/sqrt(3)) is 1.7320508075688776, not 3/sqrt(3) = ...774.
        {"reciprocal root as a product", 1.5, 3.0, 0.0, 1.7320508075688776},
        {"equal currents", 1.0, 1.0, 1.0, 0.0},
        {"no current", 0.0, 0.0, 0.0, 0.0},
        // One square reaches the 1.7e308 clamp; the root stays finite.
        {"clamped square", 3e200, 0.0, 0.0, std::sqrt(1.7e308)},
        // Both squares clamp: W overflows to +infinity, and so does the magnitude.
        {"both squares clamped", 3e200, 3e200, -3e200, kInf},
    };
    for (const auto& c : cases) {
        Harness h = at(c.i0, c.i1, c.i2);
        EXPECT_TRUE(same_bits(magnitude(h), c.expected)) << c.what << ": " << magnitude(h);
        EXPECT_EQ(h.mode, kFiniteModes) << c.what;
        EXPECT_EQ(h.asserts(), kAllHold) << c.what;
    }
}

TEST(CurrentCalculation, ZeroCurrentsGiveZeroRootSlopeAndTinySignal) {
    Harness h = at(0.0, 0.0, 0.0);
    h.x[7] = 0.25;
    EXPECT_TRUE(same_bits(h.residual(kMagnitudeEq), -0.25));
    // h = 0.5 / S is 5e15 at S = 0, times zero squares: no infinity, no NaN.
    // The x[4] entry is 5e15 * (2*0*(-1/3) - 2*0*r) = 5e15 * (-0.0 - 0.0) = -0.0.
    const auto j = h.jacobian(kMagnitudeEq);
    const double expected[] = {0.0, 0.0, -0.0, -1.0};
    ASSERT_EQ(j.size(), 4u);
    for (std::size_t k = 0; k < 4; ++k) EXPECT_TRUE(same_bits(j[k], expected[k])) << k << ": " << j[k];
    EXPECT_TRUE(same_bits(h.signals()[0], 1e-9));
    EXPECT_EQ(h.mode, kFiniteModes);
    EXPECT_EQ(h.asserts(), kAllHold);
}

TEST(CurrentCalculation, NaNCurrentFailsTheRootChecksOfW) {
    Harness h = at(kNaN, 0.0, 0.0);
    EXPECT_EQ(h.mode, (std::vector<int32_t>{1, 0, 1, 1, 0, 1, 0, 0}));
    EXPECT_TRUE(std::isnan(h.signals()[0]));
    EXPECT_EQ(h.asserts(), (std::vector<int32_t>{1, 0, 1, 1, 1, 0}));
}

TEST(CurrentCalculation, EachAssertionReadsItsOwnModes) {
    struct Case {
        int32_t cleared;  // mode set to 0 (all others 1, mode 4 and 6 as stated)
        std::vector<int32_t> results;
    };
    const Case cases[] = {
        {0, {0, 1, 1, 1, 1, 1}}, {1, {1, 0, 1, 1, 1, 1}}, {2, {1, 1, 0, 1, 1, 1}},
        {3, {1, 1, 1, 0, 1, 1}}, {5, {1, 1, 1, 1, 0, 1}}, {7, {1, 1, 1, 1, 1, 0}},
    };
    for (const auto& c : cases) {
        Harness h(current_calc::component);
        h.mode = {1, 1, 1, 1, 0, 1, 0, 1};
        h.mode[static_cast<std::size_t>(c.cleared)] = 0;
        EXPECT_EQ(h.asserts(), c.results) << "mode " << c.cleared;
        // A too-negative argument passes the small-negative warning.
        if (c.cleared == 5 || c.cleared == 7) {
            h.mode[static_cast<std::size_t>(c.cleared - 1)] = 1;
            EXPECT_EQ(h.asserts(), kAllHold) << "mode " << c.cleared;
        }
    }
}

TEST(CurrentCalculation, JacobiansMatchFiniteDifferences) {
    struct Point {
        double i0, i1, i2, theta;
    };
    const Point points[] = {{1.0, -0.5, -0.5, 0.0}, {0.3, 1.7, -2.2, 0.8}, {-4.0, 0.5, 2.5, -2.9}, {2.0, 2.0, 1.0, 4.0}};
    for (const auto& pt : points) {
        for (std::size_t eq : {kProjectionEq, kMagnitudeEq}) {
            Harness h = at(pt.i0, pt.i1, pt.i2, pt.theta);
            h.x[6] = 0.4;
            h.x[7] = 1.1;
            const auto pattern = h.pattern(eq);
            const auto j = h.jacobian(eq);
            ASSERT_EQ(j.size(), pattern.size());
            for (std::size_t k = 0; k < pattern.size(); ++k) {
                const double fd = h.finite_difference(eq, static_cast<std::size_t>(pattern[k]));
                EXPECT_NEAR(j[k], fd, 1e-7 * std::max(1.0, std::fabs(fd)))
                    << "eq " << eq << " x[" << pattern[k] << "] at theta " << pt.theta;
            }
        }
    }
    // At theta = 0 the angle entry is (2/3) * (sqrt(3)/2) * (i2 - i1).
    Harness h = at(0.3, 1.7, -2.2, 0.0);
    EXPECT_NEAR(h.jacobian(kProjectionEq)[4], (2.0 / 3.0) * (std::sqrt(3.0) / 2) * (-2.2 - 1.7), 1e-15);
}

TEST(CurrentCalculation, AngleAdvancesAtTwoPiTimesFrequency) {
    Harness h(current_calc::component);
    h.x[5] = 50.0;
    // m * der(x[9]) = F with m = -1: der(x[9]) = 2*pi*f.
    const auto m = h.derivative_coefficients(kAngleEq);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(h.value(kAngleEq) / m[0], kTwoPi * 50.0);
    h.x[8] = kTwoPi * 50.0;
    EXPECT_EQ(h.value(kOmegaEq), 0.0);
    // The dependency lists name exactly the entries of the rows that are not 0.0.
    for (std::size_t eq : {kAngleEq, kOmegaEq}) {
        std::vector<int32_t> nonzero;
        const auto row = h.row(eq);
        for (std::size_t k = 0; k < row.size(); ++k)
            if (row[k] != 0.0) nonzero.push_back(static_cast<int32_t>(k));
        EXPECT_EQ(h.pattern(eq), nonzero) << eq;
    }
}

// Registered with the host's recording builder: no parameters, so no setup
// or cleanup declaration, and the group methods sized by the tables.
TEST(CurrentCalculation, RegistersWithoutSetupOrCleanup) {
    zelhost::Recorder recorder;
    const zelhost::GroupModel* m = zeltest::record_registration(recorder);
    ASSERT_NE(m, nullptr);
    EXPECT_FALSE(m->setup_declared);
    EXPECT_EQ(m->equations.size(), 4u);
    const zelhost::GroupTables& t = m->tables;
    ASSERT_NE(t.zc_ranges, nullptr);
    EXPECT_EQ(t.n_zc_ranges, 1u);
    EXPECT_EQ(t.n_zc_infos, 1u);
    EXPECT_EQ(m->group_size(zel::GRP_ZC), 1);
    EXPECT_EQ(t.n_assert_infos, 6u);
    EXPECT_EQ(m->group_size(zel::GRP_MODES), 8);
    EXPECT_EQ(m->group_size(zel::GRP_ASSERTS), 6);
    ASSERT_NE(m->group_method(zel::GRP_PATTERN_15), nullptr);
    EXPECT_EQ(m->group_method(zel::GRP_PATTERN_15)->size, 0);
}
