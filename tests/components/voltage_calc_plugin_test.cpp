#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <limits>
#include <string>

#include "harness.hpp"
#include "voltage_calc.hpp"

using zeltest::Harness;
using zeltest::same_bits;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Slots of the variables, as the host connects them.
constexpr std::size_t kA = 2, kB = 3, kW = 4, kURs = 5, kUSel = 6, kUE = 7, kPf = 8;

struct Params {
    double t_sys = 0.0, Rs = 0.0, psi = 0.0, R_tot = 0.0;
};

Harness make(const Params& p) {
    Harness h(voltage_calc::component);
    h.set("t_sys", p.t_sys).set("Rs", p.Rs).set("pm_flux_linkage", p.psi).set("R_tot", p.R_tot);
    h.set("L_len", 123.0).set("L_r", -4.0);  // stored only; must not change any result
    return h;
}

// The value of x[v] that zeroes equation eq (each residual is x[v] - f with f
// independent of x[v]).
double solve(Harness& h, std::size_t eq, std::size_t v) {
    const double keep = h.x[v];
    h.x[v] = 0.0;
    const double f = -h.residual(eq);
    h.x[v] = keep;
    return f;
}

// The root of U^2 - 2*R*a*U + (R*b)^2 - E^2 = 0 recovered from a phasor
// picture: the terminal voltage U lies on the real axis, the current has the
// in-phase part a and magnitude b, and the internal voltage is U - R*I.
double internal_voltage(double U, double R, double a, double b) {
    const std::complex<double> I(a, std::sqrt(b * b - a * a));
    return std::abs(std::complex<double>(U, 0.0) - R * I);
}

}  // namespace

// ---- physics ---------------------------------------------------------------------

TEST(VoltageCalc, VoltagesMatchTheSourceBehindTheResistance) {
    struct Case {
        double t_sys, U, a, b;
    };
    const Case cases[] = {
        {0.0, 230.0, 8.0, 10.0},   // lagging current
        {1.0, 230.0, 8.0, 10.0},   // R_tot branch
        {2.5, 50.0, -3.0, 4.0},    // power flowing back
        {0.0, 400.0, 12.0, 12.0},  // unity power factor
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.t_sys);
        const double Rs = 0.35, psi = 0.8, R_tot = 1.1;
        Harness h = make({c.t_sys, Rs, psi, R_tot});
        // Choose the speed so that x[5] must come out as U.
        const double E = internal_voltage(c.U, Rs, c.a, c.b);
        h.x[kA] = c.a;
        h.x[kB] = c.b;
        h.x[kW] = E / psi;
        h.update_modes();

        EXPECT_NEAR(solve(h, 0, kURs), c.U, 1e-9 * c.U);
        const double u_rtot = solve(h, 1, kUSel);
        if (c.t_sys == 0.0) {
            EXPECT_EQ(u_rtot, solve(h, 0, kURs));
        } else {
            // x[6] is then the voltage behind R_tot for the same E, a, b.
            EXPECT_NEAR(internal_voltage(u_rtot, R_tot, c.a, c.b), E, 1e-9 * c.U);
        }
        EXPECT_NEAR(solve(h, 2, kUE), R_tot * c.a + E, 1e-9 * c.U);
        EXPECT_EQ(solve(h, 3, kPf), c.a / c.b);
        if (c.a == c.b) {
            // Unity power factor: the root is |E|, x[5] has the form of x[7].
            EXPECT_NEAR(solve(h, 0, kURs), Rs * c.a + E, 1e-12 * c.U);
        }
    }
}

TEST(VoltageCalc, ThirdVoltageUsesTheMagnitudeOfTheInternalVoltage) {
    Harness h = make({0.0, 0.2, 0.5, 0.7});
    h.x[kA] = 3.0;
    for (double w : {40.0, -40.0}) {
        h.x[kW] = w;
        h.update_modes();
        EXPECT_EQ(solve(h, 2, kUE), 0.7 * 3.0 + 20.0) << w;
    }
}

TEST(VoltageCalc, BranchOfSelectedVoltageFollowsTheFrozenMode) {
    Harness h = make({0.0, 0.5, 1.0, 2.0});
    h.x[kA] = 1.0;
    h.x[kB] = 2.0;
    h.x[kW] = 10.0;
    h.update_modes();
    ASSERT_EQ(h.mode[voltage_calc::kTsysZero], 1);
    const double rs_value = solve(h, 1, kUSel);
    const auto rs_jac = h.jacobian(1);
    EXPECT_EQ(rs_value, solve(h, 0, kURs));

    // t_sys changes but the modes are not re-evaluated: still the Rs branch.
    h.set("t_sys", 1.0);
    EXPECT_EQ(solve(h, 1, kUSel), rs_value);
    EXPECT_EQ(h.jacobian(1), rs_jac);

    h.update_modes();
    ASSERT_EQ(h.mode[voltage_calc::kTsysZero], 0);
    // R_tot branch: 2*1 + sqrt(100 + 4 - 16).
    EXPECT_EQ(solve(h, 1, kUSel), 2.0 + std::sqrt(88.0));
}

TEST(VoltageCalc, ZeroCurrentMagnitudeDividesBySubstitute) {
    Harness h = make({0.0, 0.5, 1.0, 2.0});
    h.x[kA] = 3.0;
    h.x[kB] = 0.0;
    h.x[kPf] = 0.25;
    h.update_modes();
    EXPECT_EQ(h.residual(3), 0.25 - 3e16);
    const auto j = h.jacobian(3);
    EXPECT_TRUE(same_bits(j[0], -0.0));
    EXPECT_EQ(j[1], 3.0 / 1e-16);
    EXPECT_EQ(j[2], 1.0);
    // No assertion watches the power-factor divisor.
    for (int32_t r : h.asserts()) EXPECT_EQ(r, 1);
}

// ---- Jacobians ---------------------------------------------------------------------

TEST(VoltageCalc, JacobiansMatchFiniteDifferencesWherePositive) {
    struct Point {
        double t_sys, a, b, w;
    };
    const Point points[] = {
        {0.0, 8.0, 10.0, 300.0}, {1.0, 8.0, 10.0, 300.0}, {-1.0, -2.0, 5.0, -120.0}, {0.0, 4.0, 4.0, 50.0},
    };
    for (const Point& pt : points) {
        Harness h = make({pt.t_sys, 0.35, 0.8, 1.1});
        h.x = {0, 0, pt.a, pt.b, pt.w, 1.0, 2.0, 3.0, 4.0};
        h.update_modes();
        for (std::size_t eq = 0; eq < 4; ++eq) {
            const auto pattern = h.pattern(eq);
            const auto jac = h.jacobian(eq);
            ASSERT_EQ(jac.size(), pattern.size());
            for (std::size_t k = 0; k < pattern.size(); ++k) {
                const double fd = h.finite_difference(eq, static_cast<std::size_t>(pattern[k]));
                EXPECT_NEAR(jac[k], fd, 1e-6 * std::max(1.0, std::fabs(fd)))
                    << "t_sys " << pt.t_sys << " eq " << eq << " x[" << pattern[k] << "]";
            }
        }
    }
}

TEST(VoltageCalc, PatternsNameEveryVariableTheResidualReads) {
    // Perturbing a variable outside an equation's pattern leaves its residual alone.
    Harness h = make({0.0, 0.35, 0.8, 1.1});
    h.x = {0, 0, 8.0, 10.0, 300.0, 1.0, 2.0, 3.0, 4.0};
    for (double t_sys : {0.0, 1.0}) {
        h.set("t_sys", t_sys);
        h.update_modes();
        for (std::size_t eq = 0; eq < 4; ++eq) {
            const auto pattern = h.pattern(eq);
            const double base = h.residual(eq);
            for (std::size_t j = 0; j < h.x.size(); ++j) {
                const bool listed = std::find(pattern.begin(), pattern.end(), static_cast<int32_t>(j)) != pattern.end();
                const double keep = h.x[j];
                h.x[j] = keep + 0.5;
                if (!listed) {
                    EXPECT_EQ(h.residual(eq), base) << "eq " << eq << " x[" << j << "]";
                } else {
                    EXPECT_NE(h.residual(eq), base) << "eq " << eq << " x[" << j << "]";
                }
                h.x[j] = keep;
            }
        }
    }
}

TEST(VoltageCalc, RootFactorAtZeroAndNegativeArguments) {
    // Rs = 1, no speed, a = b: Ws = 0 exactly, the root factor is 0.5/1e-16.
    Harness h = make({0.0, 1.0, 0.5, 0.0});
    h.x[kA] = 0.3;
    h.x[kB] = 0.3;
    h.update_modes();
    auto j = h.jacobian(0);
    EXPECT_EQ(j[0], -(0.3 * 2.0 * 1.0 * 5e15 + 1.0));
    EXPECT_EQ(j[1], 0.3 * 2.0 * 1.0 * 5e15);
    EXPECT_TRUE(same_bits(j[2], -0.0));  // gp1(0) times the factor
    // No speed: We = 0, the speed entry of the third voltage is a signed zero.
    j = h.jacobian(2);
    EXPECT_EQ(j[0], -0.0);
    EXPECT_TRUE(same_bits(j[1], -0.0));
    EXPECT_EQ(j[2], 1.0);

    // Ws < 0: the root is -sqrt(-Ws) and the root parts of the Jacobian point
    // the opposite way from the residual's slope.
    h.x[kA] = 0.0;
    h.x[kB] = 0.5;  // Ws = -0.25
    h.x[kW] = 0.1;  // Ws = 0.0025 - 0.25
    h.update_modes();
    const double Ws = 0.5 * 0.1 * (0.5 * 0.1) + 0.0 - 0.25;
    EXPECT_EQ(solve(h, 0, kURs), -std::sqrt(-Ws));
    j = h.jacobian(0);
    const double fd_b = h.finite_difference(0, kB), fd_w = h.finite_difference(0, kW);
    EXPECT_NEAR(j[1], -fd_b, 1e-6 * std::fabs(fd_b));
    EXPECT_NEAR(j[2], -fd_w, 1e-6 * std::fabs(fd_w));
}

// ---- modes, assertions and signals ------------------------------------------------------

// Root arguments set one at a time with a = 0 and no speed: Ws = -(b*Rs)^2,
// Wt = -(b*R_tot)^2, We = 0.
TEST(VoltageCalc, ModesAndAssertionsOfTheRootChecks) {
    const double b_tol = std::sqrt(1e-9);
    ASSERT_EQ(zel::guarded_pow(b_tol, 2.0), 1e-9);  // makes a root argument of exactly -1e-9
    const double b_small = std::sqrt(5e-10), b_big = 1e-4;
    struct Case {
        const char* what;
        double t_sys, Rs, R_tot, a, b;
        std::array<int32_t, 11> modes;
        std::array<int32_t, 8> asserts;
    };
    //                                                               modes 0 1 2 3 4 5 6 7 8 9 10       asserts 0..7
    const Case cases[] = {
        {"all roots exactly 0", 0.0, 1.0, 1.0, 0.3, 0.3, {1, 1, 0, 1, 1, 0, 1, 0, 1, 0, 1}, {1, 1, 1, 1, 1, 1, 1, 1}},
        {"Ws -5e-10, Rs branch", 0.0, 1.0, 0.0, 0.0, b_small, {1, 1, 0, 1, 1, 0, 0, 0, 1, 0, 1}, {1, 1, 1, 1, 0, 0, 1, 1}},
        {"Ws -1e-9, Rs branch", 0.0, 1.0, 0.0, 0.0, b_tol, {1, 1, 1, 1, 1, 0, 0, 0, 1, 0, 1}, {1, 1, 1, 1, 0, 0, 1, 1}},
        {"Ws -1e-8, Rs branch", 0.0, 1.0, 0.0, 0.0, b_big, {1, 0, 1, 1, 1, 1, 0, 0, 1, 0, 1}, {0, 0, 1, 1, 1, 1, 1, 1}},
        {"Ws -5e-10, R_tot branch", 1.0, 1.0, 0.0, 0.0, b_small, {0, 1, 0, 1, 1, 0, 0, 0, 1, 0, 1}, {1, 1, 1, 1, 0, 1, 1, 1}},
        {"Ws -1e-8, R_tot branch", 1.0, 1.0, 0.0, 0.0, b_big, {0, 0, 0, 1, 1, 1, 0, 0, 1, 0, 1}, {0, 1, 1, 1, 1, 1, 1, 1}},
        {"Wt -5e-10, R_tot branch", 1.0, 0.0, 1.0, 0.0, b_small, {0, 1, 0, 1, 1, 0, 1, 0, 0, 0, 1}, {1, 1, 1, 1, 1, 1, 0, 1}},
        {"Wt -1e-9, R_tot branch", -2.0, 0.0, 1.0, 0.0, b_tol, {0, 1, 0, 1, 1, 0, 1, 0, 0, 0, 1}, {1, 1, 1, 1, 1, 1, 0, 1}},
        {"Wt -1e-8, R_tot branch", 1.0, 0.0, 1.0, 0.0, b_big, {0, 1, 0, 0, 1, 0, 1, 1, 0, 0, 1}, {1, 1, 0, 1, 1, 1, 1, 1}},
        {"Wt -5e-10, Rs branch", 0.0, 0.0, 1.0, 0.0, b_small, {1, 1, 0, 1, 1, 0, 1, 0, 0, 0, 1}, {1, 1, 1, 1, 1, 1, 1, 1}},
        {"Wt -1e-8, Rs branch", -0.0, 0.0, 1.0, 0.0, b_big, {1, 1, 0, 0, 1, 0, 1, 1, 0, 0, 1}, {1, 1, 1, 1, 1, 1, 1, 1}},
        {"NaN t_sys selects R_tot", kNaN, 1.0, 0.0, 0.0, b_big, {0, 0, 0, 1, 1, 1, 0, 0, 1, 0, 1}, {0, 1, 1, 1, 1, 1, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h = make({c.t_sys, c.Rs, 0.7, c.R_tot});
        h.x[kA] = c.a;
        h.x[kB] = c.b;
        h.x[kW] = 0.0;
        const auto m = h.update_modes();
        EXPECT_EQ(m, std::vector<int32_t>(c.modes.begin(), c.modes.end()));
        const auto r = h.asserts();
        EXPECT_EQ(r, std::vector<int32_t>(c.asserts.begin(), c.asserts.end()));
    }
}

TEST(VoltageCalc, SlightlyNegativeArgumentGivesNegativeRoot) {
    Harness h = make({0.0, 1.0, 0.7, 0.0});
    h.x[kB] = std::sqrt(5e-10);
    h.update_modes();
    const double Ws = -zel::guarded_pow(h.x[kB], 2.0);
    EXPECT_EQ(solve(h, 0, kURs), -std::sqrt(-Ws));
    EXPECT_EQ(solve(h, 1, kUSel), -std::sqrt(-Ws));
}

TEST(VoltageCalc, NaNInputsFailTheChecksInsteadOfPassing) {
    Harness h = make({0.0, 0.5, 0.7, 1.0});
    h.x = {0, 0, 1.0, 2.0, kNaN, 0, 0, 0, 0};
    EXPECT_EQ(h.update_modes(), (std::vector<int32_t>{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(h.asserts(), (std::vector<int32_t>{0, 0, 1, 0, 0, 0, 1, 0}));
}

TEST(VoltageCalc, SignalsFollowTheirMaxRules) {
    // a = 0, no speed, b = 1e-4, Rs = 1, R_tot = 2: Ws = -b^2, Wt = -(2b)^2.
    const double b = 1e-4;
    const double Ws = -(b * b), Wt = -((2 * b) * (2 * b));
    struct Case {
        double t_sys;
        std::array<double, 4> z;
        int32_t z2_zero;
    };
    const Case cases[] = {
        {0.0, {1e-9, -0.0, 0.0, Ws + 1e-9}, 1},               // -|0| wins over Wt; |0| over Ws
        {-3.0, {1e-9, Wt + 1e-9, 3.0, Ws + 1e-9}, 0},         // |t_sys| from t_sys itself
        {kNaN, {1e-9, Wt + 1e-9, Ws + 1e-9, Ws + 1e-9}, 0},   // NaN: the second operand
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.t_sys);
        Harness h = make({c.t_sys, 1.0, 0.9, 2.0});
        h.x[kB] = b;
        h.update_modes();
        const auto z = h.signals();
        for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(same_bits(z[i], c.z[i])) << i << ": " << z[i];
        EXPECT_EQ(h.mode[voltage_calc::kZ2Zero], c.z2_zero);
    }
    // A NaN root argument: the max gives its second operand, the NaN.
    Harness h = make({3.0, 1.0, 0.9, 2.0});
    h.x[kB] = kNaN;
    const auto z = h.signals();
    EXPECT_TRUE(std::isnan(z[1]));
    EXPECT_TRUE(std::isnan(z[2]));
    EXPECT_TRUE(std::isnan(z[3]));
    EXPECT_EQ(h.update_modes()[voltage_calc::kZ2Zero], 0);
}
