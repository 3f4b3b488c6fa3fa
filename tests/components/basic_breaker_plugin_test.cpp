#include <gtest/gtest.h>

#include <limits>

#include "breaker.hpp"
#include "harness.hpp"

using basic_breaker::Pole;
using zeltest::Harness;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr Pole kClosed{1, 0, 0}, kOpen{0, 0, 0}, kWaitPositive{1, 1, 0}, kWaitNegative{1, 0, 1};

struct Case {
    const char* what;
    bool open_commanded;
    double latch_closed, latch_arm, current;
    Pole next;
};

}  // namespace

// The pole's state machine, as GRP_MODES runs it at every event.
TEST(BasicBreaker, PoleStateFollowsCommandLatchesAndCurrent) {
    const Case cases[] = {
        {"closed and not commanded", false, 1, 0, 5.0, kClosed},
        {"an open pole recloses when the command drops", false, 0, 0, 0.0, kClosed},
        {"an armed pole recloses when the command drops", false, 1, 1, 5.0, kClosed},
        {"commanded with a positive current: waits", true, 1, 0, 5.0, kWaitPositive},
        {"commanded with a negative current: waits", true, 1, 0, -5.0, kWaitNegative},
        {"commanded without current: opens at once", true, 1, 0, 0.0, kOpen},
        {"waiting, the current still positive", true, 1, 1, 0.1, kWaitPositive},
        {"waiting, the positive current has passed zero", true, 1, 1, -1e-9, kOpen},
        {"waiting, the current exactly at zero", true, 1, 1, 0.0, kOpen},
        {"waiting, the negative current has passed zero", true, 1, -1, 1e-9, kOpen},
        {"waiting, the current still negative", true, 1, -1, -0.1, kWaitNegative},
        {"open stays open whatever the current", true, 0, 0, 7.0, kOpen},
        {"a NaN current opens a waiting pole", true, 1, 1, kNaN, kOpen},
        {"a NaN latch reads as open", true, kNaN, 0, 5.0, kOpen},
    };
    for (const Case& c : cases)
        EXPECT_EQ(basic_breaker::next_pole(c.open_commanded, c.latch_closed, c.latch_arm, c.current), c.next) << c.what;
}

// Through the component's tables: the command threshold, each pole on its
// own latches and current, the latch residuals and the zero-crossings that
// watch only the waiting poles' currents.
TEST(BasicBreaker, ModesLatchesAndSignalsPerPole) {
    Harness h(basic_breaker::component);
    h.set("R_closed", 0.01).set("G_open", 1e-6);
    // Pole a closed and waiting for a positive zero, b open, c just commanded with i < 0.
    h.x[2] = 0.5;  // the command at its threshold counts as open
    h.x[9] = 3.0, h.x[10] = 2.0, h.x[11] = -4.0;
    h.x[12] = 1.0, h.x[13] = 0.0, h.x[14] = 1.0;
    h.x[15] = 1.0, h.x[16] = 0.0, h.x[17] = 0.0;
    EXPECT_EQ(h.update_modes(), (std::vector<int32_t>{1, 1, 0, 0, 0, 0, 1, 0, 1}));
    const auto z = h.signals();
    EXPECT_EQ(z, (std::vector<double>{0.0, 3.0, 0.0, 4.0}));
    // Latches: s = closed, arm = +1 / 0 / -1, each residual zero at its value.
    h.x[14] = 1.0, h.x[17] = -1.0;
    for (std::size_t eq = 3; eq < 9; ++eq) EXPECT_EQ(h.residual(eq), 0.0) << eq;
    // Closed pole a: n1 - n2 = R i; open pole b: i = G (n1 - n2).
    h.x[3] = 10.0, h.x[6] = 9.97;
    EXPECT_NEAR(h.residual(0), 0.03 - 0.01 * 3.0, 1e-15);
    h.x[4] = 10.0, h.x[7] = -10.0, h.x[10] = 2e-5;
    EXPECT_NEAR(h.residual(1), 2e-5 - 1e-6 * 20.0, 1e-18);
    // Below the threshold every pole closes.
    h.x[2] = 0.4999;
    EXPECT_EQ(h.update_modes(), (std::vector<int32_t>{1, 0, 0, 1, 0, 0, 1, 0, 0}));
    EXPECT_LT(h.signals()[0], 0.0);
}
