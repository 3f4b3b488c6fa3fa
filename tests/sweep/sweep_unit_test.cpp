// Metrics on traces whose answers are known, and draws that depend on (seed, run, axis) alone.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "metrics.hpp"
#include "summary.hpp"
#include "sweep.hpp"

using zelsweep::Metric;

namespace {

// v = t on [0, 2] sampled every 0.25, then a step to 3 held to t = 3.
zelsweep::Series ramp_then_hold() {
    // Steps of 0.25 are exact in binary, so the sample times and ramp values carry no rounding of
    // their own.
    zelsweep::Series s;
    for (int i = 0; i <= 8; ++i) s.t.push_back(0.25 * i), s.v.push_back(0.25 * i);
    s.t.push_back(2.0), s.v.push_back(3.0);  // an event row: same time, new value
    s.t.push_back(3.0), s.v.push_back(3.0);
    return s;
}

// The default bounds leave the window open on both sides, so it takes in the whole trace.
Metric metric(Metric::Kind k, double from = -INFINITY, double to = INFINITY) {
    Metric m;
    m.kind = k;
    m.from = from;
    m.to = to;
    return m;
}

}  // namespace

// Expected values come from the ramp v = t wherever possible, so a time and its value are the same
// number.
TEST(SweepMetrics, KnownValuesOverWindows) {
    using K = Metric::Kind;
    const auto s = ramp_then_hold();
    struct Case {
        const char* what;
        Metric m;
        double expected;
    };
    // The window opens at 0.3 and the level lies between the samples at 1.0 and 1.25, so the
    // answer 1.1 needs interpolation.
    Metric cross = metric(K::Crossing, 0.3);
    cross.level = 1.1;
    Metric never = metric(K::Crossing);
    // The trace peaks at 3, so this level is out of reach.
    never.level = 7;
    Metric at = metric(K::ValueAt);
    at.time = 1.1;
    Metric settle = metric(K::Settling);
    settle.band = 0.5;  // around the final value 3: the ramp never gets there, the step does
    Metric settle_target = metric(K::Settling);
    // The band is [1.4, 1.6], entered at t = 1.4. The window has to end at 1.5, because the ramp
    // leaves the band again after 1.6.
    settle_target.has_target = true, settle_target.target = 1.5, settle_target.band = 0.1, settle_target.to = 1.5;
    Metric settle_relative = metric(K::Settling, 0, 1.0);
    settle_relative.relative_band = true, settle_relative.band = 0.5;  // final value 1: band [0.5, 1.5]
    // The jump at t = 2 has no width and adds no area, so the mean of the whole trace is (2 + 3) /
    // 3.
    const Case cases[] = {
        {"final", metric(K::Final), 3.0},
        {"final of a window ending between samples", metric(K::Final, 0, 1.1), 1.1},
        {"min of a window starting between samples", metric(K::Min, 0.6), 0.6},
        {"max", metric(K::Max), 3.0},
        {"peak to peak", metric(K::PeakToPeak, 0.5, 1.5), 1.0},
        {"mean of the ramp", metric(K::Mean, 0, 2), 1.0},
        {"mean over ramp and hold", metric(K::Mean), (2.0 + 3.0) / 3.0},
        {"rms of the hold", metric(K::Rms, 2.5, 3), 3.0},
        // Trapezoids over the samples: int t^2 = 8/3 plus (b - a) h^2 f'' / 12 with h = 0.25.
        {"rms of the ramp", metric(K::Rms, 0, 2), std::sqrt((8.0 / 3.0 + 2 * 0.0625 * 2 / 12) / 2)},
        {"first crossing, interpolated", cross, 1.1},
        {"value at a time between samples", at, 1.1},
        {"settled at the step", settle, 2.0},
        {"settled into a band around a target", settle_target, 1.4},
        {"settled into a relative band", settle_relative, 0.5},
    };
    // The label tells which row failed, and the loop goes on to the others.
    for (const Case& c : cases) EXPECT_NEAR(zelsweep::evaluate(c.m, s), c.expected, 1e-12) << c.what;
    // NaN is the answer when a metric has no value. It equals nothing, not even itself, so these
    // cases need isnan and stay out of the table.
    EXPECT_TRUE(std::isnan(zelsweep::evaluate(never, s))) << "a level never crossed";
    EXPECT_TRUE(std::isnan(zelsweep::evaluate(metric(K::Max, 5, 6), s))) << "a window the trace does not reach";
    Metric unsettled = metric(K::Settling, 0, 1.5);
    // The ramp starts inside the band [-0.1, 0.1] but has left it well before the window ends at
    // 1.5.
    unsettled.has_target = true, unsettled.target = 0, unsettled.band = 0.1;
    EXPECT_TRUE(std::isnan(zelsweep::evaluate(unsettled, s))) << "out of band at the window's end";
}

TEST(SweepDraws, RunValuesDependOnSeedRunAndAxisAlone) {
    zelsweep::Sweep s;
    zelsweep::Axis grid;
    grid.values = {1, 2, 3};
    zelsweep::Axis other;
    other.values = {10, 20};
    zelsweep::Axis normal;
    normal.draw = zelsweep::Axis::Draw::Normal;
    normal.a = 5, normal.b = 2;
    s.axes = {grid, other, normal};
    // The counts are set by hand and have to agree with the axes: 3 x 2 grid points of 5000 runs
    // each make 30000.
    s.grid_points = 6, s.runs_per_point = 5000, s.total_runs = 30000, s.seed = 11;
    // Asked backwards, then forwards: the same values.
    std::vector<std::vector<double>> backwards(s.total_runs);
    // Counts down from 29999 to 0. The test comes before the decrement, so the unsigned index
    // never wraps inside the body.
    for (std::size_t r = s.total_runs; r-- > 0;) backwards[r] = s.values_of(r);
    double sum = 0, sum2 = 0;
    for (std::size_t r = 0; r < s.total_runs; ++r) {
        const auto v = s.values_of(r);
        ASSERT_EQ(v, backwards[r]);
        // Run 12345 falls in point 2, which gives grid.values[1] = 2 and other.values[0] = 10.
        const std::size_t point = r / s.runs_per_point;
        EXPECT_EQ(v[0], grid.values[point / 2]);  // the first axis slowest
        EXPECT_EQ(v[1], other.values[point % 2]);
        sum += v[2], sum2 += v[2] * v[2];
    }
    const double n = static_cast<double>(s.total_runs), mean = sum / n;
    // The mean of 30000 draws with deviation 2 has a standard error of about 0.012, so 0.05 leaves
    // over four of them. The seed is fixed, so the outcome does not vary between runs.
    EXPECT_NEAR(mean, 5.0, 0.05);
    EXPECT_NEAR(std::sqrt(sum2 / n - mean * mean), 2.0, 0.05);
    // Another seed, other draws; the grid values stay.
    zelsweep::Sweep t = s;
    t.seed = 12;
    EXPECT_NE(t.values_of(0)[2], s.values_of(0)[2]);
    EXPECT_EQ(t.values_of(0)[0], s.values_of(0)[0]);
    // zip: element by element.
    s.zip = true;
    // Zipped axes are read at the same index, so the second one grows to three values, and there
    // are three points in place of the product. Run 2 takes the third of each.
    s.axes[1].values = {10, 20, 30};
    s.grid_points = 3, s.runs_per_point = 1, s.total_runs = 3;
    EXPECT_EQ(s.values_of(2)[0], 3);
    EXPECT_EQ(s.values_of(2)[1], 30);
}

// Text written by exact has to read back as the very same double, including very small and very
// large values.
TEST(SweepSummary, MetricsRoundTripExactly) {
    for (double v : {0.1, 1.0 / 3.0, -2.0943951023931953, 1e-300, 6.02214076e23})
        EXPECT_EQ(std::strtod(zelsweep::exact(v).c_str(), nullptr), v);
    EXPECT_EQ(zelsweep::exact(std::numeric_limits<double>::quiet_NaN()), "nan");
    // The comma inside the quotes does not split, a doubled quote stands for one, and the comma at
    // the end opens a fourth, empty field.
    const auto f = zelsweep::split_csv("3,1.5,\"a, \"\"quoted\"\" message\",");
    ASSERT_EQ(f.size(), 4u);
    EXPECT_EQ(f[2], "a, \"quoted\" message");
    EXPECT_EQ(f[3], "");
}
