/*
 * Checks a six-equation linear component by reading its coefficient rows, modes and tables through
 * the test harness. The helpers forward and backward place three inputs in x and solve equations 0
 * to 2 for x[11..13], or 3 to 5 for x[8..10]. Chaining them in both orders shows that the two
 * halves are inverse to each other. Further tests pin the row constants bit for bit, the assertion
 * results for chosen modes, and what registration records.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include "abc_gd_transform.hpp"
#include "harness.hpp"
#include "registration.hpp"


using zeltest::Harness;
using zeltest::same_bits;

namespace {

// Each equation carries its output with the coefficient 1.0: the value the
// equation assigns to x[out] is minus the rest of the row applied to x.
double solve(const Harness& h, std::size_t eq, std::size_t out) {
    const auto row = h.row(eq);
    // Nothing divides by this coefficient, so the returned sum solves for x[out] only while it is
    // 1.0. The expectation does not stop the helper: a wrong value is reported and the sum still
    // comes back.
    EXPECT_EQ(row[out], 1.0);
    double s = 0.0;
    for (std::size_t j = 0; j < row.size(); ++j)
        if (j != out) s += row[j] * h.x[j];
    return -s;
}

using Triple = std::array<double, 3>;

// Phases enter at x[2..4]. For (1, -0.5, -0.5), equation 0 sums -2/3 - 1/6 - 1/6 = -1, and solve
// negates that to 1.
Triple forward(const Triple& abc) {
    Harness h(abc_gd_transform::component);
    for (std::size_t k = 0; k < 3; ++k) h.x[2 + k] = abc[k];
    return {solve(h, 0, 11), solve(h, 1, 12), solve(h, 2, 13)};
}

// Components enter at x[5..7]. For (1, 0, 0) the three results are 1, -0.5 and -0.5, the balanced
// set that forward maps back.
Triple backward(const Triple& gdz) {
    Harness h(abc_gd_transform::component);
    for (std::size_t k = 0; k < 3; ++k) h.x[5 + k] = gdz[k];
    return {solve(h, 3, 8), solve(h, 4, 9), solve(h, 5, 10)};
}

}  // namespace

TEST(AbcGdTransform, ForwardAndBackwardComposeToTheIdentity) {
    const Triple samples[] = {
        {1.0, -0.5, -0.5}, {1.0, 1.0, 1.0}, {0.0, 0.0, 0.0}, {3.0, -7.25, 0.125}, {-1e6, 2e6, 5e5}, {1e-9, 0.0, -3e-9},
    };
    for (const auto& s : samples) {
        const Triple there = backward(forward(s));
        const Triple back = forward(backward(s));  // the other order, components first
        // The tolerance is relative for large samples and absolute below 1: the sample with 2e6
        // allows 8e-10, the one near 1e-9 allows 4e-16.
        const double scale = std::max({1.0, std::fabs(s[0]), std::fabs(s[1]), std::fabs(s[2])});
        for (std::size_t k = 0; k < 3; ++k) {
            EXPECT_NEAR(there[k], s[k], 4e-16 * scale) << "phase " << k << " of " << s[0] << ", " << s[1] << ", " << s[2];
            EXPECT_NEAR(back[k], s[k], 4e-16 * scale) << "component " << k << " of " << s[0] << ", " << s[1] << ", " << s[2];
        }
    }
}

TEST(AbcGdTransform, BalancedAndEqualPhases) {
    struct Case {
        const char* what;
        Triple abc, gdz;
    };
    const double s3 = std::sqrt(3.0);
    // In the last case equation 1 gives (b - c) / sqrt(3) = sqrt(3) / sqrt(3) = 1, while equations
    // 0 and 2 cancel because b = -c and a = 0.
    const Case cases[] = {
        {"balanced", {1.0, -0.5, -0.5}, {1.0, 0.0, 0.0}},
        {"equal", {1.0, 1.0, 1.0}, {0.0, 0.0, 1.0}},
        {"balanced, a quarter period on", {0.0, s3 / 2, -s3 / 2}, {0.0, 1.0, 0.0}},
    };
    for (const auto& c : cases) {
        const Triple gdz = forward(c.abc);
        for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(gdz[k], c.gdz[k], 1e-15) << c.what << " component " << k;
    }
}

TEST(AbcGdTransform, RowConstantsAreExactAndComeFromTheComputedRoot) {
    Harness h(abc_gd_transform::component);
    // The rows are compared with same_bits, which leaves no tolerance, so these two values must be
    // formed with the same rounding as the component's.
    const double r = 1.0 / std::sqrt(3.0), half = std::sqrt(3.0) * 0.5;
    const std::vector<std::vector<std::pair<int, double>>> expected = {
        {{2, -0.6666666666666666}, {3, 0.3333333333333333}, {4, 0.3333333333333333}, {11, 1.0}},
        {{3, -r}, {4, r}, {12, 1.0}},
        {{2, -0.3333333333333333}, {3, -0.3333333333333333}, {4, -0.3333333333333333}, {13, 1.0}},
        {{5, -1.0}, {7, -1.0}, {8, 1.0}},
        {{5, 0.5}, {6, -half}, {7, -1.0}, {9, 1.0}},
        {{5, 0.5}, {6, half}, {7, -1.0}, {10, 1.0}},
    };
    for (std::size_t eq = 0; eq < expected.size(); ++eq) {
        std::vector<double> want(14, 0.0);
        // Filled in the order the pairs are listed and compared as an ordered list, so the pairs
        // above must stay in ascending column order.
        std::vector<int32_t> nonzero;
        for (const auto& [j, v] : expected[eq]) {
            want[static_cast<std::size_t>(j)] = v;
            nonzero.push_back(j);
        }
        const auto row = h.row(eq);
        for (std::size_t j = 0; j < row.size(); ++j)
            EXPECT_TRUE(same_bits(row[j], want[j])) << "eq " << eq << " x[" << j << "] = " << row[j];
        // The dependency list names exactly the non-zero entries.
        EXPECT_EQ(h.pattern(eq), nonzero) << "eq " << eq;
    }
}

TEST(AbcGdTransform, ConstantChecksAllHoldAndEachResultReadsItsMode) {
    Harness h(abc_gd_transform::component);
    h.x.assign(14, 1e300);  // the modes read no variable
    h.update_modes();
    EXPECT_EQ(h.mode, (std::vector<int32_t>{1, 1, 1, 1, 0, 1}));
    EXPECT_EQ(h.asserts(), (std::vector<int32_t>{1, 1, 1, 1, 1}));
    struct Case {
        std::size_t cleared;
        std::vector<int32_t> results;
    };
    // Modes 0 to 3 each feed the assertion of the same index, and mode 5 feeds assertion 4. Mode 4
    // is left out here because it is already 0 in the normal state.
    const Case cases[] = {
        {0, {0, 1, 1, 1, 1}}, {1, {1, 0, 1, 1, 1}}, {2, {1, 1, 0, 1, 1}}, {3, {1, 1, 1, 0, 1}}, {5, {1, 1, 1, 1, 0}},
    };
    for (const auto& c : cases) {
        // Modes are written by hand and reset for each case, so exactly one differs from the
        // normal state; calling update_modes here would overwrite them.
        h.mode = {1, 1, 1, 1, 0, 1};
        h.mode[c.cleared] = 0;
        EXPECT_EQ(h.asserts(), c.results) << "mode " << c.cleared;
    }
    h.mode = {1, 1, 1, 1, 1, 0};  // a too-negative constant passes the warning
    EXPECT_EQ(h.asserts()[4], 1);
}

// Registered with the host's recording builder: no parameters, so no setup
// or cleanup declaration, and the group methods sized by the tables.
TEST(AbcGdTransform, RegistersWithoutSetupOrCleanup) {
    zelhost::Recorder recorder;
    const zelhost::GroupModel* m = zeltest::record_registration(recorder);
    ASSERT_NE(m, nullptr);
    EXPECT_FALSE(m->setup_declared);
    EXPECT_EQ(m->equations.size(), 6u);
    const zelhost::GroupTables& t = m->tables;
    // No zero-crossings: null tables with count 0, and no GRP_ZC.
    EXPECT_TRUE(t.zc_ranges_declared && t.zc_types_declared);
    EXPECT_EQ(t.zc_ranges, nullptr);
    EXPECT_EQ(t.zc_infos, nullptr);
    EXPECT_EQ(t.n_zc_ranges + t.n_zc_infos + t.n_zc_types, 0u);
    EXPECT_EQ(m->group_method(zel::GRP_ZC), nullptr);
    EXPECT_EQ(t.n_assert_infos, 5u);
    EXPECT_EQ(m->group_size(zel::GRP_MODES), 6);
    EXPECT_EQ(m->group_size(zel::GRP_ASSERTS), 5);
    // The method is present although its size is 0. The fatal check stops the test before the next
    // line dereferences a null pointer.
    ASSERT_NE(m->group_method(zel::GRP_PATTERN_15), nullptr);
    EXPECT_EQ(m->group_method(zel::GRP_PATTERN_15)->size, 0);
}
