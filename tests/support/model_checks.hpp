// Checks every component test wants: a variable solved from its own equation,
// and the patterns and Jacobians of a whole component against its residuals.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

#include "harness.hpp"

namespace zeltest {

// Makes equation eq (unit coefficient on x[j]) hold by moving x[j].
inline void solve_for(Harness& h, std::size_t eq, int j) {
    h.x[j] = 0.0;
    const double r0 = h.value(eq);
    h.x[j] = 1.0;
    const double r1 = h.value(eq);
    h.x[j] = -r0 / (r1 - r0);
}

// Every Jacobian entry against a central difference, every nonlinear residual
// blind to the variables outside its pattern, every coefficient row zero outside
// its pattern and non-zero on it.
inline void check_patterns_and_jacobians(Harness& h) {
    const auto& eqs = h.component().equations;
    for (std::size_t e = 0; e < eqs.size(); ++e) {
        const auto pattern = h.pattern(e);
        const std::set<int32_t> in(pattern.begin(), pattern.end());
        EXPECT_FALSE(in.count(0) || in.count(1)) << "equation " << e;
        if (zel::is_linear(eqs[e].form)) {
            const auto row = h.row(e);
            for (std::size_t j = 0; j < row.size(); ++j) {
                if (in.count(static_cast<int32_t>(j))) {
                    EXPECT_NE(row[j], 0.0) << "equation " << e << " x" << j;
                } else {
                    EXPECT_TRUE(same_bits(row[j], 0.0)) << "equation " << e << " x" << j;
                }
            }
            continue;
        }
        const auto jac = h.jacobian(e);
        for (std::size_t k = 0; k < pattern.size(); ++k) {
            const double fd = h.finite_difference(e, static_cast<std::size_t>(pattern[k]));
            EXPECT_NEAR(jac[k], fd, 1e-6 * std::max(1.0, std::fabs(fd))) << "equation " << e << " x" << pattern[k];
        }
        const double r = h.residual(e);
        for (std::size_t j = 0; j < h.x.size(); ++j) {
            if (in.count(static_cast<int32_t>(j))) continue;
            const double keep = h.x[j];
            h.x[j] = keep + 0.75;
            EXPECT_TRUE(same_bits(h.residual(e), r)) << "equation " << e << " reads x" << j;
            h.x[j] = keep;
        }
    }
}

// A balanced three-phase quantity with d and q components at electrical angle
// theta and phase shifts 0, -2 pi/3, +2 pi/3, written to x[first..first+2]:
// u_j = d*sin(theta + s_j) + q*cos(theta + s_j), so that the machines'
// projections give Pd(u) = d and Pq(u) = q.
inline void balanced_phases(std::vector<double>& x, int first, double theta, double d, double q) {
    const double s[] = {0.0, -2.0943951023931953, 2.0943951023931953};
    for (int j = 0; j < 3; ++j) x[first + j] = d * std::sin(theta + s[j]) + q * std::cos(theta + s[j]);
}

}  // namespace zeltest
