/*
 * Checks six linear equations: 0 to 2 tie each current x[8..10] to its drop x[11..13] through R =
 * L_r * L_len, and 3 to 5 tie each drop to the difference of x[2..4] and x[5..7]. The helper make
 * supplies both parameters and updates the modes, and the tests then read rows, residuals,
 * patterns and the non-zero check. Edge cases cover zero, negative, NaN and underflowing
 * resistances.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "cable.hpp"
#include "harness.hpp"

using zeltest::Harness;
using zeltest::same_bits;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Parameters go in before update_modes because the mode depends on them. A test that sets more
// parameters afterwards has to update the modes again.
Harness make(double len, double r) {
    Harness h(cable::component);
    h.set("L_len", len).set("L_r", r);
    h.update_modes();
    return h;
}

}  // namespace

TEST(Cable, ConductanceModeAndCheckAcrossResistances) {
    struct Case {
        const char* what;
        double len, r;
        double coefficient;  // entry of the drop in each current row, -1/R
        int32_t mode;
    };
    const double tiny = 1e-100 * 1e-100;  // R * R underflows to 0
    // For R = 1e-200 the square is 0, so the expected entry divides by 1e-16 instead, giving about
    // -1e-184. The mode is still 1 there because R itself is not zero. The sign of -0.0 matters,
    // since same_bits tells it from 0.0.
    const Case cases[] = {
        {"unit resistance", 2.0, 0.5, -1.0, 1},
        // R / (R * R) rounds differently from 1 / R here (0.2197802197802198 against ...978).
        {"quotient-rule form", 1.0, 4.55, -0.2197802197802198, 1},
        {"zero length", 0.0, 0.5, -0.0, 0},
        {"zero resistivity", 3.0, 0.0, -0.0, 0},
        {"negative resistance accepted", -3.0, 0.5, 1.5 / 2.25, 1},
        {"square underflows", 1e-100, 1e-100, -(tiny / 1e-16), 1},
        {"NaN resistivity passes the check", 1.0, kNaN, kNaN, 1},
    };
    for (const auto& c : cases) {
        Harness h = make(c.len, c.r);
        EXPECT_EQ(h.mode, std::vector<int32_t>{c.mode}) << c.what;
        EXPECT_EQ(h.asserts(), std::vector<int32_t>{c.mode}) << c.what;
        for (std::size_t eq = 0; eq < 3; ++eq) {
            const auto row = h.row(eq);
            const double got = row[11 + eq];
            // NaN results are matched by kind, as their bit patterns may differ; other values must
            // agree to the last bit.
            const bool ok = std::isnan(c.coefficient) ? std::isnan(got) : same_bits(got, c.coefficient);
            EXPECT_TRUE(ok) << c.what << ": eq " << eq << " = " << got;
            EXPECT_EQ(row[8 + eq], 1.0) << c.what;
        }
    }
}

TEST(Cable, MissingParametersForceZeroCurrentsAndFailTheCheck) {
    Harness h(cable::component);  // nothing supplied
    h.update_modes();
    EXPECT_EQ(h.mode, std::vector<int32_t>{0});
    EXPECT_EQ(h.asserts(), std::vector<int32_t>{0});
    EXPECT_STREQ(zel::message_of(cable::component.assertions[0].check).text, "Input must be non zero");
    h.x.assign(14, 0.0);
    for (std::size_t k = 0; k < 3; ++k) h.x[11 + k] = 5.0 + static_cast<double>(k);  // drops
    for (std::size_t eq = 0; eq < 3; ++eq) EXPECT_EQ(h.value(eq), 0.0) << eq;  // only x[I] = 0 satisfies it
    EXPECT_EQ(h.pattern(0), (std::vector<int32_t>{8, 11}));  // the entry stays listed
}

TEST(Cable, CurrentIsDropOverResistanceAndDropIsFirstMinusSecond) {
    for (auto [len, r] : {std::pair{2.0, 0.5}, std::pair{10.0, 0.02}, std::pair{1.0, 8.0}}) {
        Harness h = make(len, r);
        const double R = r * len;
        h.x.assign(14, 0.0);
        // The drops are 1, -0.5 and 1, so with len 10 and r 0.02 (R = 0.2) the currents are 5,
        // -2.5 and 5.
        const double first[] = {230.0, -115.0, -115.0}, second[] = {229.0, -114.5, -116.0};
        for (std::size_t k = 0; k < 3; ++k) {
            h.x[2 + k] = first[k];
            h.x[5 + k] = second[k];
            h.x[11 + k] = first[k] - second[k];
            h.x[8 + k] = (first[k] - second[k]) / R;
        }
        for (std::size_t eq = 0; eq < 6; ++eq) EXPECT_NEAR(h.value(eq), 0.0, 1e-12) << len << " " << eq;
    }
    Harness unit = make(2.0, 0.5);
    unit.x.assign(14, 0.0);
    unit.x[11] = 7.0, unit.x[8] = 7.0;  // R = 1: current equals drop exactly
    EXPECT_EQ(unit.value(0), 0.0);
}

TEST(Cable, PatternsListExactlyTheNonConstantZeroEntries) {
    // R must not be zero here: the drop entry would then be -0.0 and skipped by the scan, while
    // the pattern still lists it.
    Harness h = make(2.0, 0.7);
    for (std::size_t eq = 0; eq < 6; ++eq) {
        const auto row = h.row(eq);
        std::vector<int32_t> nonzero;
        for (std::size_t j = 0; j < row.size(); ++j)
            if (row[j] != 0.0) nonzero.push_back(static_cast<int32_t>(j));
        EXPECT_EQ(h.pattern(eq), nonzero) << eq;
    }
}

TEST(Cable, NodeParametersChangeNothing) {
    Harness bare = make(2.0, 0.3), set = make(2.0, 0.3);
    set.set("P.Temperature", 300.0).set("P.GMIN", 1e-12).set("N.Temperature", 320.0).set("N.GMIN", 1e-9);
    // Recomputed after the extra parameters, so a mode that read them would show up in the
    // comparison.
    set.update_modes();
    EXPECT_EQ(set.mode, bare.mode);
    for (std::size_t eq = 0; eq < 6; ++eq) EXPECT_EQ(set.row(eq), bare.row(eq)) << eq;
}
