// The sensorless drive (examples/sensorless_drive): the sampled estimator's
// angle and speed against the machine's own states, and the voltage
// calculation against phasors computed here from the recorded voltages and
// currents.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <iostream>
#include <numbers>
#include <string>
#include <vector>

#include "example_support.hpp"

namespace {

constexpr double kT = 1e-4;  // the estimator's sample time
constexpr double kPi = std::numbers::pi;
constexpr int kPolePairs = 4;
constexpr double kPsiPm = 0.1, kRs = 0.5;

class SensorlessDrive : public ::testing::Test {
protected:
    static void SetUpTestSuite() { out_ = new zelsim::Outcome(zelex::run_example("sensorless_drive")); }
    static void TearDownTestSuite() {
        delete out_;
        out_ = nullptr;
    }
    void SetUp() override {
        if (zelex::unbuilt_deliverable(*out_)) GTEST_SKIP() << out_->message;
        ASSERT_EQ(out_->exit, zelsim::kSimOk) << out_->message;
    }
    // The rows just after each tick: a tick leaves two rows at its time (the
    // held values, then the new ones), and an output row may fall within
    // rounding of it; the last row of each such group.
    static std::vector<std::size_t> tick_rows() {
        const auto& t = out_->result.trace.time;
        std::vector<std::size_t> after;
        std::size_t first = 0;
        for (std::size_t r = 1; r <= t.size(); ++r) {
            if (r < t.size() && std::llround(t[r] / kT) == std::llround(t[first] / kT)) continue;
            if (r - first >= 2) after.push_back(r - 1);
            first = r;
        }
        return after;
    }
    static zelsim::Outcome* out_;
};
zelsim::Outcome* SensorlessDrive::out_ = nullptr;

double wrapped(double a) { return std::remainder(a, 2 * kPi); }

}  // namespace

// The estimator's angle th is the mirrored electrical angle, th = pi - theta_e,
// with theta_e = p * (the machine's rotor angle state); its filtered speed is
// mechanical. Above a fifth of the final speed: within 2 electrical degrees
// and 1 %.
TEST_F(SensorlessDrive, EstimatedAngleAndSpeedFollowTheRotor) {
    const auto& trace = out_->result.trace;
    const zelex::Sig angle(trace, "motor.angle"), w(trace, "shaft.w"), th(trace, "th_est"), w_hat(trace, "w_hat");
    const double w_final = w.last();
    EXPECT_NEAR(w_final, 2 * kPi * 20.0 / kPolePairs, 1e-3);
    double worst_angle = 0, worst_speed = 0;
    std::size_t ticks = 0, checked = 0;
    for (std::size_t r : tick_rows()) {
        ++ticks;
        if (w.at(r) <= 0.2 * w_final) continue;
        ++checked;
        const double err = wrapped(kPi - th.at(r) - kPolePairs * angle.at(r));
        worst_angle = std::max(worst_angle, std::abs(err));
        worst_speed = std::max(worst_speed, std::abs(w_hat.at(r) - w.at(r)) / w.at(r));
    }
    EXPECT_EQ(ticks, out_->result.stats.ticks.at(0));
    EXPECT_GT(checked, 8000u);
    EXPECT_LT(worst_angle * 180 / kPi, 2.0);
    EXPECT_LT(worst_speed, 0.01);
    std::cout << "worst angle error " << worst_angle * 180 / kPi << " electrical degrees, worst speed error "
              << worst_speed * 100 << " %\n";
}

// current_est states its currents at both of its angles; both are the
// predicted angle, and the simulator drops the repeated pair.
TEST_F(SensorlessDrive, CurrentEstimatorRepeatsAreDropped) {
    ASSERT_EQ(out_->dropped.size(), 2u);
    EXPECT_EQ(out_->dropped[0], "ce (current_est_plugin): equation 1 dropped, the same as equation 0 with theta1 = theta2");
    EXPECT_EQ(out_->dropped[1], "ce (current_est_plugin): equation 3 dropped, the same as equation 2 with theta1 = theta2");
}

// In the steady state at 20 Hz (the last 0.2 s, four periods): the phasors of
// phase a's voltage and current by a discrete Fourier sum over the recorded
// rows, its power factor cos(phi) and current magnitude. The voltage block is
// an internal voltage E = w psi_pm behind Rs: its voltage is the larger root of
// U^2 - 2 Rs a U + (Rs b)^2 - E^2 = 0 with a = |I| cos(phi), b = |I| and the
// machine's true electrical speed; U_E = Rs a + E.
TEST_F(SensorlessDrive, VoltageCalculationAgreesWithThePhasors) {
    const auto& trace = out_->result.trace;
    const std::vector<double>& t = trace.time;
    const zelex::Sig va(trace, "src.v_a"), ia(trace, "motor.ia"), w(trace, "shaft.w");
    const double omega = 2 * kPi * 20.0;
    std::complex<double> v{}, i{};
    std::size_t n = 0;
    // One row per sample time over [0.8, 1.0): four whole periods.
    for (std::size_t r = 1; r < trace.rows.size(); ++r) {
        if (t[r] < 0.8 - 1e-9 || t[r] > 1.0 - 1e-9 || std::llround(t[r] / kT) == std::llround(t[r - 1] / kT)) continue;
        const std::complex<double> e = std::polar(1.0, -omega * t[r]);
        v += va.at(r) * e;
        i += ia.at(r) * e;
        ++n;
    }
    ASSERT_EQ(n, 2000u);
    v *= 2.0 / static_cast<double>(n);
    i *= 2.0 / static_cast<double>(n);
    const double cos_phi = std::cos(std::arg(v) - std::arg(i)), a = std::abs(i) * cos_phi, b = std::abs(i);
    const double e_int = kPolePairs * w.last() * kPsiPm;
    const double u = kRs * a + std::sqrt(kRs * a * kRs * a + e_int * e_int - kRs * b * kRs * b);
    EXPECT_NEAR(std::abs(v), 21.0, 1e-6);  // the converter's 1 V + 1 V/Hz at 20 Hz
    EXPECT_NEAR(zelex::Sig(trace, "cc.i_abs").last(), b, 1e-6 * b);
    EXPECT_NEAR(zelex::Sig(trace, "cc.i_p").last(), a, 1e-6 * b);  // in phase with the converter's angle
    EXPECT_NEAR(zelex::Sig(trace, "pf.i_p").last(), a, 1e-6 * b);
    EXPECT_NEAR(zelex::Sig(trace, "vc.pf").last(), cos_phi, 1e-6);
    EXPECT_NEAR(zelex::Sig(trace, "vc.U_Rs").last(), u, 1e-3 * u);
    EXPECT_NEAR(zelex::Sig(trace, "vc.U_sel").last(), u, 1e-3 * u);
    EXPECT_NEAR(zelex::Sig(trace, "vc.U_E").last(), kRs * a + e_int, 1e-3 * (kRs * a + e_int));
    std::cout << "|V| " << std::abs(v) << " V, |I| " << b << " A, cos(phi) " << cos_phi << ", U_Rs " << u << " V\n";
}
