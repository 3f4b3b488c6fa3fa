// Tresvale.sm: per-unit transformation, equation consistency, Jacobians, the
// zero-base behaviour, modes, zero-crossing and assertions.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "harness.hpp"
#include "sm.hpp"

using zeltest::Harness;
using zeltest::same_bits;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// 2*pi/3, the electrical angle between neighbouring phases.
constexpr double kTwoPiThirds = 2.0943951023931953;

// A machine with every base non-zero and away from 1, two pole pairs and
// displaced phases, at a generic state.
Harness machine() {
    // Each call builds a fresh harness, so a test may alter parameters or state without touching
    // another test's machine.
    Harness h(sm::component);
    h.set("nPolePairs", 2.0)
        .set("shift_3ph", {0.1, 0.1 - kTwoPiThirds, 0.1 + kTwoPiThirds})
        .set("Lad", 1.66).set("Laq", 1.61).set("Ra", 0.003)
        .set("Rfd", 0.0006).set("R1d", 0.0284).set("R1q", 0.00619).set("R2q", 0.02368)
        .set("oneOverOmega", 1.0 / 314.159)
        .set("Ld", 1.81).set("Lq", 1.76).set("Lffd", 1.825).set("Lf1d", 1.66)
        .set("L11d", 1.831).set("L11q", 2.04).set("L22q", 1.735)
        .set("base_v", 563.4).set("base_i", 1234.5).set("base_torque", 8.1e3)
        .set("base_wMechanical", 157.08).set("base_rotor_circuit_efd", 95.3)
        .set("base_rotor_circuit_ifd", 410.2);
    // Slots 11 to 13 hold phase currents that sum to zero (700 - 250 - 450), while the phase
    // voltages in slots 8 to 10 sum to 20, so a test cannot rely on balanced voltages. The last
    // value, 0.37, is the rotor angle in slot 25. Slots 0 and 1 stay zero.
    const double x[sm::N] = {0,     0,      0.97, 0.8,   130.0,  -12.0, 160.0, 3.0,    410.0,
                             -90.0, -300.0, 700.0, -250.0, -450.0, 0.9,  -0.45, 1.3,   0.7,
                             -0.2,  0.15,   820.0, 0.02,  -0.03,  0.01, -5e3,  0.37};
    h.x.assign(x, x + sm::N);
    return h;
}

// Every output the host can ask for, for bit-wise comparison of two blocks.
std::vector<double> all_outputs(Harness& h) {
    // Values are appended in a fixed order: per equation the row, or the residual followed by the
    // Jacobian, then any derivative coefficients, and at the end the modes and signals. Two
    // harnesses of the same component can therefore be compared index by index.
    std::vector<double> out;
    for (std::size_t e = 0; e < sm::component.equations.size(); ++e) {
        const auto& eq = sm::component.equations[e];
        if (zel::is_linear(eq.form)) {
            for (double v : h.row(e)) out.push_back(v);
        } else {
            out.push_back(h.residual(e));
            for (double v : h.jacobian(e)) out.push_back(v);
        }
        if (zel::is_differential(eq.form))
            for (double v : h.derivative_coefficients(e)) out.push_back(v);
    }
    for (int32_t m : h.update_modes()) out.push_back(m);
    for (double z : h.signals()) out.push_back(z);
    return out;
}

// Indices of the equations that have a residual and a Jacobian; the linear ones are read through
// row() instead.
std::vector<std::size_t> nonlinear_equations() {
    std::vector<std::size_t> r;
    for (std::size_t e = 0; e < sm::component.equations.size(); ++e)
        if (!zel::is_linear(sm::component.equations[e].form)) r.push_back(e);
    return r;
}

}  // namespace

// ---- derivative coefficients and patterns ---------------------------------------

TEST(SyncMachineDeclaration, DerivativeCoefficients) {
    Harness h = machine();
    // Equations 1 to 6 take their derivative coefficient from the parameter, bit for bit. Equation
    // 14 has the constant -1, so it keeps its coefficient even when no parameter is supplied.
    for (std::size_t e = 1; e <= 6; ++e)
        EXPECT_TRUE(same_bits(h.derivative_coefficients(e).at(0), h.p[sm::kOneOverOmega])) << e;
    EXPECT_EQ(h.derivative_coefficients(14), std::vector<double>{-1.0});
    Harness empty(sm::component);  // nothing supplied
    // An unsupplied parameter reads as positive zero; same_bits would reject -0.0 here.
    EXPECT_TRUE(same_bits(empty.derivative_coefficients(1).at(0), 0.0));
    EXPECT_EQ(empty.derivative_coefficients(14), std::vector<double>{-1.0});
}

// The patterns are exact: variables outside leave the residual untouched,
// variables inside move it (linear: the row entry is non-zero for a generic block).
TEST(SyncMachineDeclaration, PatternsNameExactlyTheVariablesRead) {
    Harness h = machine();
    for (std::size_t e = 0; e < sm::component.equations.size(); ++e) {
        const auto& eq = sm::component.equations[e];
        const auto pattern = h.pattern(e);
        const std::set<int32_t> in(pattern.begin(), pattern.end());
        if (zel::is_linear(eq.form)) {
            // A row has one entry for each of the sm::N variables, whereas the pattern lists only
            // the variables used. This needs the non-zero bases and resistances of machine(),
            // because a zero parameter would give a zero entry inside the pattern.
            const auto row = h.row(e);
            for (int32_t j = 0; j < sm::N; ++j)
                EXPECT_EQ(row[static_cast<std::size_t>(j)] != 0.0, in.count(j) == 1) << "eq " << e << " x[" << j << "]";
            continue;
        }
        // The comparison is bitwise, so even a change in the last digit counts as a dependency.
        // Each variable is shifted by 0.25 and restored before the next one, so that shifts do not
        // accumulate and base stays the right reference.
        const double base = h.residual(e);
        for (int32_t j = 0; j < sm::N; ++j) {
            const double keep = h.x[static_cast<std::size_t>(j)];
            h.x[static_cast<std::size_t>(j)] = keep + 0.25;
            const bool moved = !same_bits(h.residual(e), base);
            // Restoring has to come before the skip below, otherwise the shifted angle would be
            // left in the harness.
            h.x[static_cast<std::size_t>(j)] = keep;
            // The voltage magnitude reads the angle but does not depend on it:
            // rotating the frame leaves vd^2 + vq^2 unchanged up to rounding.
            if (e == 16 && j == sm::kAngle) continue;
            EXPECT_EQ(moved, in.count(j) == 1) << "eq " << e << " x[" << j << "]";
        }
    }
}

// ---- per-unit quantities ---------------------------------------------------------

// Phase quantities that rotate with the rotor are constant in the rotor frame:
// v_k = V cos(theta + shift_k + phi) gives Vd = V cos(phi), Vq = V sin(phi);
// i_k = I cos(theta + shift_k + beta) gives Id = -I cos(beta), Iq = -I sin(beta).
TEST(SyncMachinePerUnit, BalancedPhasesGiveConstantDqAsTheRotorTurns) {
    Harness h = machine();
    const double V = 450.0, phi = 0.4, I = 900.0, beta = -2.2;
    const double bv = h.p[sm::kBaseV], bi = h.p[sm::kBaseI];
    for (double angle : {0.0, 0.3, 1.7, -2.9, 12.5}) {
        h.x[sm::kAngle] = angle;
        // The transformation works with the electrical angle: with two pole pairs, a rotor angle
        // of 0.3 gives theta = 0.6.
        const double theta = h.p[sm::kPolePairs] * angle;
        for (int k = 0; k < 3; ++k) {
            const double a = theta + h.p[sm::kShift + k];
            h.x[static_cast<std::size_t>(sm::kV0 + k)] = V * std::cos(a + phi);
            h.x[static_cast<std::size_t>(sm::kI0 + k)] = I * std::cos(a + beta);
        }
        // per_unit reads the state and parameter arrays directly, so the phase values written
        // above take effect without any update call.
        const sm::PerUnit q = sm::per_unit(h.x.data(), h.p.data());
        EXPECT_NEAR(q.vd, V * std::cos(phi) / bv, 1e-13) << angle;
        EXPECT_NEAR(q.vq, V * std::sin(phi) / bv, 1e-13) << angle;
        EXPECT_NEAR(q.id, -I * std::cos(beta) / bi, 1e-13) << angle;
        EXPECT_NEAR(q.iq, -I * std::sin(beta) / bi, 1e-13) << angle;
        // Equation 16 sees the magnitude V / base_v.
        h.x[sm::kVmag] = 0.0;
        // The residual is the voltage magnitude minus x[3]; with x[3] set to zero it is the
        // magnitude itself.
        EXPECT_NEAR(h.residual(16), V / bv, 1e-13) << angle;
        // The phase currents of a balanced set satisfy equation 0.
        EXPECT_NEAR(h.value(0), 0.0, 1e-9) << angle;
    }
}

// With the angle and all shifts zero, each cosine is 1 and each sine 0. Vd is then 2/3 of the
// voltage sum, 2/3 * (1 + 2 + 4), and Id is minus 2/3 of the current sum, 0.5 - 1 + 3 = 2.5. The q
// values are pure zeros whose sign shows the sign of the sine terms: negative for voltage,
// positive for current.
TEST(SyncMachinePerUnit, AlignedRotorAndZeroShifts) {
    Harness h(sm::component);
    h.set("nPolePairs", 1.0).set("base_v", 1.0).set("base_i", 1.0).set("base_rotor_circuit_ifd", 1.0);
    h.x[8] = 1.0;
    h.x[9] = 2.0;
    h.x[10] = 4.0;
    h.x[11] = 0.5;
    h.x[12] = -1.0;
    h.x[13] = 3.0;
    sm::PerUnit q = sm::per_unit(h.x.data(), h.p.data());
    EXPECT_DOUBLE_EQ(q.Vd, 2.0 / 3.0 * 7.0);
    EXPECT_TRUE(same_bits(q.Vq, -0.0));
    EXPECT_DOUBLE_EQ(q.Id, -2.0 / 3.0 * 2.5);
    EXPECT_TRUE(same_bits(q.Iq, 0.0));

    // Balanced (1, -0.5, -0.5) on phases displaced by 0, -2pi/3, 2pi/3.
    h.set("shift_3ph", {0.0, -kTwoPiThirds, kTwoPiThirds});
    // Each displaced phase has cosine -0.5, so vd = 2/3 * (1 + 0.25 + 0.25) = 1, and the sine
    // terms of the two phases cancel.
    h.x[8] = 1.0;
    h.x[9] = -0.5;
    h.x[10] = -0.5;
    q = sm::per_unit(h.x.data(), h.p.data());
    EXPECT_NEAR(q.vd, 1.0, 1e-15);
    EXPECT_NEAR(q.vq, 0.0, 1e-15);
    EXPECT_NEAR(h.residual(16), 1.0, 1e-15);  // x[3] = 0
}

// A zero base scales the value by 1e16 (the guarded divisor) while the
// derivative factor kappa is 0.0; a NaN base passes through.
TEST(SyncMachinePerUnit, ZeroBaseScalesValuesAndZeroesKappa) {
    Harness h = machine();
    // Negative zero counts as a zero base too, and the scaling stays positive.
    h.set("base_i", 0.0).set("base_rotor_circuit_ifd", -0.0);
    const sm::PerUnit q = sm::per_unit(h.x.data(), h.p.data());
    EXPECT_DOUBLE_EQ(q.id, q.Id * 1e16);
    EXPECT_DOUBLE_EQ(q.iq, q.Iq * 1e16);
    EXPECT_DOUBLE_EQ(q.ifd, h.x[sm::kIfd] * 1e16);
    EXPECT_EQ(q.kappa.i, 0.0);
    EXPECT_EQ(q.kappa.ifd, 0.0);
    // Each base is guarded separately, so the voltage factor is still the plain inverse of its
    // base.
    EXPECT_DOUBLE_EQ(q.kappa.v, 1.0 / h.p[sm::kBaseV]);
    EXPECT_TRUE(std::isnan(sm::kappa(kNaN)));
    h.set("base_v", kNaN);
    EXPECT_TRUE(std::isnan(sm::per_unit(h.x.data(), h.p.data()).vd));
}

TEST(SyncMachinePerUnit, UnusedParametersChangeNoOutput) {
    Harness h = machine();
    const auto reference = all_outputs(h);
    for (const char* name : {"SRated", "VRated", "FRated", "baseIfd", "Ll", "Lfd", "L1d", "L1q", "L2q",
                             "angular_position0", "pu_psid0", "pu_psiq0", "pu_psifd0", "pu_psi1d0", "pu_psi1q0",
                             "pu_psi2q0", "fd_p.Temperature", "fd_p.GMIN", "fd_n.Temperature", "fd_n.GMIN",
                             "N.Temperature", "N.GMIN"}) {
        // A new machine for each name keeps a change to one parameter from hiding or mixing with
        // the effect of another.
        Harness changed = machine();
        changed.set(name, 123.25);
        const auto out = all_outputs(changed);
        // A size mismatch must stop the test, because the loop below indexes both vectors.
        ASSERT_EQ(out.size(), reference.size());
        for (std::size_t i = 0; i < out.size(); ++i)
            EXPECT_TRUE(same_bits(out[i], reference[i])) << name << " changes output " << i;
    }
}

// ---- equations -------------------------------------------------------------------

// A synchronous steady state built from the machine equations: every residual
// vanishes with all time derivatives zero.
TEST(SyncMachineEquations, SteadyStateSatisfiesAllEquations) {
    Harness h = machine();
    const double* p = h.p.data();
    const double w = 1.0, angle = 0.83;
    // The currents are chosen freely and everything else follows from them: first the fluxes, then
    // the voltages, then the physical quantities in the state.
    const double id = 0.42, iq = 0.61, ifd = 1.9;  // per unit; dampers carry no current
    const double psid = p[sm::kLad] * ifd - p[sm::kLd] * id;
    const double psiq = -p[sm::kLq] * iq;
    // With the flux derivatives zero, the stator equations give the voltages directly. Here psid =
    // 1.66 * 1.9 - 1.81 * 0.42 = 2.3938 and psiq = -1.76 * 0.61 = -1.0736, so vd = 1.0736 -
    // 0.00126 = 1.07234.
    const double vd = -w * psiq - p[sm::kRa] * id;
    const double vq = w * psid - p[sm::kRa] * iq;
    const double Vd = vd * p[sm::kBaseV], Vq = vq * p[sm::kBaseV];
    const double Id = id * p[sm::kBaseI], Iq = iq * p[sm::kBaseI];

    auto& x = h.x;
    x[sm::kSpeed] = w;
    x[sm::kVmag] = std::sqrt(vd * vd + vq * vq);
    // The field terminals sit on an offset of 10 and the speed pair below on an offset of 5. The
    // equations use only the differences, so the offsets must cancel.
    x[sm::kFdN] = 10.0;
    x[sm::kFdP] = 10.0 + p[sm::kRfd] * ifd * p[sm::kBaseEfd];
    x[sm::kW2] = 5.0;
    x[sm::kW1] = 5.0 + w * p[sm::kBaseW];
    x[sm::kAngle] = angle;
    const double theta = p[sm::kPolePairs] * angle;
    for (int k = 0; k < 3; ++k) {
        const double c = std::cos(theta + p[sm::kShift + k]), s = std::sin(theta + p[sm::kShift + k]);
        // This is the inverse of the transformation in per_unit. The current line has both signs
        // reversed, since per_unit negates the phase currents.
        x[static_cast<std::size_t>(sm::kV0 + k)] = Vd * c - Vq * s;
        x[static_cast<std::size_t>(sm::kI0 + k)] = -Id * c + Iq * s;
    }
    x[sm::kPsiD] = psid;
    x[sm::kPsiQ] = psiq;
    x[sm::kPsiFd] = p[sm::kLffd] * ifd - p[sm::kLad] * id;
    x[sm::kPsi1d] = p[sm::kLf1d] * ifd - p[sm::kLad] * id;
    x[sm::kPsi1q] = -p[sm::kLaq] * iq;
    x[sm::kPsi2q] = -p[sm::kLaq] * iq;
    x[sm::kIfd] = ifd * p[sm::kBaseIfd];
    x[sm::kI1d] = x[sm::kI1q] = x[sm::kI2q] = 0.0;
    x[sm::kTorque] = p[sm::kBaseTorque] * (psid * iq - psiq * id);

    for (std::size_t e = 0; e < 17; ++e) {
        if (e == 14) continue;  // the rotor turns: der(angle) = F / (-1)
        // Equations 0 and 13 are in physical units, amperes and torque, so their rounding error
        // grows with the base. The others are of order one and use the tolerance unscaled.
        const double scale = e == 13 ? p[sm::kBaseTorque] : (e == 0 ? p[sm::kBaseI] : 1.0);
        EXPECT_NEAR(h.value(e), 0.0, 1e-12 * scale) << "equation " << e;
    }
    // The row gives -(x[6] - x[7]) = -157.08; dividing by the coefficient -1 gives the rotor speed
    // 157.08.
    EXPECT_DOUBLE_EQ(h.value(14) / h.derivative_coefficients(14).at(0), w * p[sm::kBaseW]);
}

// ---- Jacobians ---------------------------------------------------------------------

TEST(SyncMachineJacobian, AgreesWithFiniteDifferences) {
    // Angles of both signs and in different quadrants change the signs of the sines and cosines,
    // so a sign error in an angle-dependent entry cannot hide at a single position.
    for (double angle : {0.37, -1.9, 4.4}) {
        Harness h = machine();
        h.x[sm::kAngle] = angle;
        for (std::size_t e : nonlinear_equations()) {
            const auto pattern = h.pattern(e);
            const auto jac = h.jacobian(e);
            ASSERT_EQ(jac.size(), pattern.size());
            for (std::size_t i = 0; i < pattern.size(); ++i) {
                const double fd = h.finite_difference(e, static_cast<std::size_t>(pattern[i]));
                // The tolerance is relative for large derivatives and absolute, 1e-6, for those
                // below 1.
                EXPECT_NEAR(jac[i], fd, 1e-6 * std::max(1.0, std::fabs(fd)))
                    << "eq " << e << " x[" << pattern[i] << "] angle " << angle;
            }
        }
    }
}

// Away from the zero-base cases each entry is affine in the inverse base
// kappa(b) (the terms carrying values aside), so its value at a zero base -
// where kappa is 0.0 - is the extrapolation 2 J(2b) - J(b) from two non-zero
// bases. Entries made only of kappa(b) terms come out exactly 0.
TEST(SyncMachineJacobian, ZeroBaseDropsTheKappaTerms) {
    struct Case {
        const char* base;
        std::set<std::pair<std::size_t, int32_t>> zero;  // entries made only of kappa(b) terms
    };
    std::set<std::pair<std::size_t, int32_t>> current_zero;
    // In the flux and torque equations the angle acts only through the rotated currents, so its
    // entry vanishes with the current factor too. In equations 1 and 2 the angle also rotates the
    // voltages, so x[25] is left out of the set below.
    for (std::size_t e = 7; e <= 13; ++e)
        for (int32_t j : {11, 12, 13, 25}) current_zero.insert({e, j});
    for (std::size_t e : {1u, 2u})
        for (int32_t j : {11, 12, 13}) current_zero.insert({e, j});
    const Case cases[] = {
        {"base_v", {{1, 8}, {1, 9}, {1, 10}, {2, 8}, {2, 9}, {2, 10}, {16, 8}, {16, 9}, {16, 10}, {16, 25}}},
        {"base_i", current_zero},
        {"base_rotor_circuit_ifd", {{7, 20}, {9, 20}, {10, 20}}},
    };
    for (const Case& c : cases) {
        Harness h = machine();
        const double b = h.p[h.slot(c.base)];
        // The base stays changed in h after the call; each later call overwrites it.
        const auto jac_at = [&](double base, std::size_t e) {
            h.set(c.base, base);
            return h.jacobian(e);
        };
        for (std::size_t e : nonlinear_equations()) {
            const auto pattern = h.pattern(e);
            // For an entry A + B/b with A = 3 and B/b = 4, j1 is 7 and j2 is 5, so 2 * 5 - 7
            // recovers A = 3, the value expected in j0.
            const auto j1 = jac_at(b, e), j2 = jac_at(2 * b, e), j0 = jac_at(0.0, e);
            for (std::size_t i = 0; i < pattern.size(); ++i) {
                const int32_t v = pattern[i];
                const std::string where = std::string(c.base) + " eq " + std::to_string(e) + " x[" + std::to_string(v) + "]";
                if (c.zero.count({e, v})) {
                    EXPECT_EQ(j0[i], 0.0) << where;
                    if (!(e == 16 && v == sm::kAngle)) {  // that one is 0 by symmetry anyway
                        // The entry must be non-zero at the normal base, otherwise a zero at the
                        // zero base would prove nothing.
                        EXPECT_NE(j1[i], 0.0) << where;
                    }
                } else if (e == 13 && (v == sm::kPsiD || v == sm::kPsiQ) && std::string(c.base) == "base_i") {
                    // These entries hold the values iq and id: scaled by 1e16.
                    h.set(c.base, 0.0);
                    // The torque term is the torque base times (psid * iq - psiq * id), so its
                    // flux derivatives are currents, not kappa terms. They grow with the guarded
                    // divisor instead of dropping out, and the extrapolation does not apply to
                    // them.
                    const sm::PerUnit q = sm::per_unit(h.x.data(), h.p.data());
                    const double bt = h.p[sm::kBaseTorque];
                    EXPECT_TRUE(same_bits(j0[i], v == sm::kPsiD ? -bt * q.iq : bt * q.id)) << where;
                    EXPECT_GT(std::fabs(j0[i]), 1e16) << where;
                } else {
                    const double extrapolated = 2 * j2[i] - j1[i];
                    EXPECT_NEAR(j0[i], extrapolated, 1e-12 * std::max(1.0, std::fabs(j1[i]))) << where;
                }
            }
        }
    }
}

TEST(SyncMachineJacobian, ZeroFieldBaseGivesSignedZeros) {
    Harness h = machine();
    h.set("base_rotor_circuit_ifd", 0.0);
    // Residual of equation 7 carries -Lad * x[20] * 1e16.
    const double lad = h.p[sm::kLad];
    // One more unit of field current moves the residual by -1.66e16, although the derivative
    // reported for it below is a zero. Value and Jacobian treat a zero base differently on
    // purpose.
    const double r = h.residual(7);
    h.x[sm::kIfd] += 1.0;
    EXPECT_DOUBLE_EQ(h.residual(7) - r, -lad * 1e16);
    // The index 4 is a position in the equation's pattern, where the field current comes fifth,
    // whereas a row is indexed by the variable's slot.
    EXPECT_TRUE(same_bits(h.jacobian(7)[4], -0.0));  // -Lad * 0.0
    EXPECT_TRUE(same_bits(h.row(3)[sm::kIfd], -0.0));  // -(Rfd * 0.0)
}

// The angle reaches the flux equations only by rotating the phase currents. With all three at zero
// there is nothing to rotate, so the residual stays bitwise the same and the angle's entry, last
// in the pattern, is zero.
TEST(SyncMachineJacobian, NoCurrentsNoAngleDependenceOfTheFluxes) {
    Harness h = machine();
    h.x[11] = h.x[12] = h.x[13] = 0.0;
    for (std::size_t e = 7; e <= 12; ++e) {
        const double r = h.residual(e);
        // The angle keeps growing from one equation to the next, which is harmless because r is
        // read again each time.
        h.x[sm::kAngle] += 0.9;
        EXPECT_TRUE(same_bits(h.residual(e), r)) << e;
        EXPECT_EQ(h.jacobian(e).back(), 0.0) << e;
    }
}

// ---- linear rows -------------------------------------------------------------------

TEST(SyncMachineRows, InverseBasesAndNegatedResistances) {
    struct Case {
        const char* what;
        const char* name;
        double value;
        std::size_t eq;
        std::vector<std::pair<int32_t, double>> entries;
    };
    // The expected values are computed from this machine's parameters through p, so it must
    // outlive the table and stay unmodified.
    Harness ref = machine();
    const double* p = ref.p.data();
    const Case cases[] = {
        {"generic field row", "Rfd", p[sm::kRfd], 3,
         {{4, 1.0 / p[sm::kBaseEfd]}, {5, -1.0 / p[sm::kBaseEfd]}, {20, -p[sm::kRfd] / p[sm::kBaseIfd]}}},
        {"zero efd base", "base_rotor_circuit_efd", 0.0, 3, {{4, 0.0}, {5, -0.0}, {20, -p[sm::kRfd] / p[sm::kBaseIfd]}}},
        {"zero ifd base", "base_rotor_circuit_ifd", 0.0, 3,
         {{4, 1.0 / p[sm::kBaseEfd]}, {5, -1.0 / p[sm::kBaseEfd]}, {20, -0.0}}},
        {"generic speed row", "base_wMechanical", 157.08, 15, {{2, 1.0}, {6, -1.0 / 157.08}, {7, 1.0 / 157.08}}},
        {"zero speed base", "base_wMechanical", 0.0, 15, {{2, 1.0}, {6, -0.0}, {7, 0.0}}},
        {"NaN speed base", "base_wMechanical", kNaN, 15, {{2, 1.0}, {6, kNaN}, {7, kNaN}}},
        {"damper 1d", "R1d", 0.0284, 4, {{21, -0.0284}}},
        {"damper 1q absent", "R1q", 0.0, 5, {{22, -0.0}}},
        {"damper 2q", "R2q", -2.0, 6, {{23, 2.0}}},
        {"angle", "Ra", 1.0, 14, {{6, -1.0}, {7, 1.0}}},
        {"current sum", "Ra", 1.0, 0, {{11, -1.0}, {12, -1.0}, {13, -1.0}}},
    };
    for (const Case& c : cases) {
        Harness h = machine();
        h.set(c.name, c.value);
        const auto row = h.row(c.eq);
        // Slots without a listed entry must hold positive zero bit for bit, while listed zeros may
        // carry a minus sign, as in -1 * 0.0 for a negated inverse base.
        std::vector<double> want(sm::N, 0.0);
        for (auto [j, v] : c.entries) want[static_cast<std::size_t>(j)] = v;
        for (std::size_t j = 0; j < row.size(); ++j) {
            // NaN needs its own branch first, since it compares equal to nothing and would fail
            // both checks below.
            if (std::isnan(want[j]))
                EXPECT_TRUE(std::isnan(row[j])) << c.what << " x[" << j << "]";
            else if (want[j] == 0.0)
                EXPECT_TRUE(same_bits(row[j], want[j])) << c.what << " x[" << j << "] = " << row[j];
            else
                EXPECT_DOUBLE_EQ(row[j], want[j]) << c.what << " x[" << j << "]";
        }
        // The dependency pattern does not follow the values.
        const auto pattern = h.pattern(c.eq);
        // A coefficient that becomes zero stays in the pattern: the zero efd base still lists
        // x[4], x[5] and x[20]. Entries in the table must follow the pattern's order.
        ASSERT_EQ(pattern.size(), c.entries.size()) << c.what;
        for (std::size_t i = 0; i < pattern.size(); ++i) EXPECT_EQ(pattern[i], c.entries[i].first) << c.what;
    }
}

// ---- modes, zero-crossing, assertions -------------------------------------------------

TEST(SyncMachineChecks, SquareRootArgumentModesAndResults) {
    struct Case {
        double W;
        int32_t ok, too_negative, nonneg;  // modes 0, 4, 5
        int32_t error, warning;            // results 0, 4
    };
    // The tolerance is inclusive: -1e-9 still passes mode 0 and -2e-9 does not. Result 4 holds
    // when the argument is non-negative or already too negative, so it fails for small negative
    // values such as -1e-12, and for NaN, where both modes are 0.
    const Case cases[] = {
        {1.0, 1, 0, 1, 1, 1},    {0.0, 1, 0, 1, 1, 1},   {-1e-9, 1, 0, 0, 1, 0}, {-1e-12, 1, 0, 0, 1, 0},
        {-2e-9, 0, 1, 0, 0, 1},  {kNaN, 0, 0, 0, 0, 0},  {kInf, 1, 0, 1, 1, 1},
    };
    Harness h = machine();
    for (const Case& c : cases) {
        int32_t m[6];
        // Calling modes_of directly sets W exactly; the modes are then placed in the harness, so
        // asserts() judges them without recomputing W from the voltages.
        sm::modes_of(c.W, h.p.data(), m);
        EXPECT_EQ(m[0], c.ok) << c.W;
        EXPECT_EQ(m[4], c.too_negative) << c.W;
        EXPECT_EQ(m[5], c.nonneg) << c.W;
        h.mode.assign(m, m + 6);
        const auto r = h.asserts();
        EXPECT_EQ(r[0], c.error) << c.W;
        EXPECT_EQ(r[4], c.warning) << c.W;
    }
}

TEST(SyncMachineChecks, BaseChecks) {
    struct Case {
        double w, efd, ifd;
        std::vector<int32_t> modes, results;
    };
    // Modes 1 to 3 ask only whether a base differs from zero, and results 1 to 3 follow them.
    // Negative zero fails, while NaN and 1e-300 pass because neither equals zero.
    const Case cases[] = {
        {157.08, 95.3, 410.2, {1, 1, 1, 1, 0, 1}, {1, 1, 1, 1, 1}},
        {0.0, 95.3, 410.2, {1, 0, 1, 1, 0, 1}, {1, 0, 1, 1, 1}},
        {157.08, -0.0, 410.2, {1, 1, 0, 1, 0, 1}, {1, 1, 0, 1, 1}},
        {157.08, 95.3, 0.0, {1, 1, 1, 0, 0, 1}, {1, 1, 1, 0, 1}},
        {kNaN, kNaN, 1e-300, {1, 1, 1, 1, 0, 1}, {1, 1, 1, 1, 1}},
    };
    for (const Case& c : cases) {
        Harness h = machine();
        h.set("base_wMechanical", c.w).set("base_rotor_circuit_efd", c.efd).set("base_rotor_circuit_ifd", c.ifd);
        EXPECT_EQ(h.update_modes(), c.modes) << c.w << " " << c.efd << " " << c.ifd;
        EXPECT_EQ(h.asserts(), c.results) << c.w << " " << c.efd << " " << c.ifd;
    }
}

TEST(SyncMachineChecks, ZeroVoltagesGiveAZeroRootWithFiniteJacobian) {
    Harness h = machine();
    h.x[8] = h.x[9] = h.x[10] = 0.0;
    EXPECT_TRUE(same_bits(h.residual(16), -h.x[sm::kVmag]));
    const auto jac = h.jacobian(16);
    // The slope of a square root is unbounded at 0, but the voltage and angle entries come out as
    // finite zeros; only the -1 for x[3] remains.
    EXPECT_EQ(jac, (std::vector<double>{-1.0, 0.0, 0.0, 0.0, 0.0}));
    // The signal is the square-root argument plus the tolerance 1e-9, so it crosses zero where the
    // argument reaches -1e-9.
    EXPECT_TRUE(same_bits(h.signals().at(0), 1e-9));
    EXPECT_EQ(h.update_modes(), (std::vector<int32_t>{1, 1, 1, 1, 0, 1}));
    EXPECT_EQ(h.asserts(), (std::vector<int32_t>{1, 1, 1, 1, 1}));
}

TEST(SyncMachineChecks, NonFiniteVoltages) {
    {   // A NaN phase voltage: both square-root checks fail, the signal is NaN.
        Harness h = machine();
        h.x[9] = kNaN;
        EXPECT_TRUE(std::isnan(h.signals().at(0)));
        // NaN fails each comparison, so modes 0, 4 and 5 are all 0, while the base modes are
        // unaffected.
        EXPECT_EQ(h.update_modes(), (std::vector<int32_t>{0, 1, 1, 1, 0, 0}));
        EXPECT_EQ(h.asserts(), (std::vector<int32_t>{0, 1, 1, 1, 0}));
        EXPECT_TRUE(std::isnan(h.residual(16)));
    }
    {   // Both squares overflow: each is clamped, their sum is +inf.
        Harness h = machine();
        h.x[8] = 1e200;
        h.x[9] = h.x[10] = 0.0;
        const sm::PerUnit q = sm::per_unit(h.x.data(), h.p.data());
        // 1.4e154 squared is 1.96e308, beyond the largest double of about 1.8e308, so these checks
        // make sure both squares overflow. Two clamped squares add up to 3.4e308, which is
        // infinite.
        ASSERT_GT(std::fabs(q.vd), 1.4e154);
        ASSERT_GT(std::fabs(q.vq), 1.4e154);
        EXPECT_EQ(h.residual(16), kInf);
        EXPECT_EQ(h.signals().at(0), kInf);
        // Infinity is non-negative, so the square-root checks pass.
        EXPECT_EQ(h.update_modes(), (std::vector<int32_t>{1, 1, 1, 1, 0, 1}));
        EXPECT_EQ(h.asserts(), (std::vector<int32_t>{1, 1, 1, 1, 1}));
    }
    {   // Only vd overflows: its square is clamped to 1.7e308 and the sum stays finite.
        Harness h = machine();
        // Zero shifts and a zero angle put the whole voltage on the d axis. The q part adds
        // nothing, leaving a single clamped square.
        h.set("shift_3ph", {0.0, 0.0, 0.0});
        h.x[sm::kAngle] = 0.0;
        h.x[8] = 1e200;
        h.x[9] = h.x[10] = 0.0;
        h.x[sm::kVmag] = 0.0;
        EXPECT_TRUE(same_bits(h.residual(16), std::sqrt(1.7e308)));
    }
}
