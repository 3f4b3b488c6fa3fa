// Calls a component's methods straight from its tables, without loading the
// plug-in: for tests of a component's formulas and physics. The generic
// protocol (registration order, slots, canaries) is the host's check.
#pragma once

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "zel/plugin.hpp"

namespace zeltest {

class Harness {
    const zel::Component& c_;
    mutable EvalInputs in_{};

public:
    explicit Harness(const zel::Component& c, int32_t n_variables = 0)
        : c_(c),
          x(static_cast<std::size_t>(n_variables > 0 ? n_variables : (c.n_variables > 0 ? c.n_variables : c.highest_index_read + 1)), 0.0),
          p(static_cast<std::size_t>(zel::block_length(c.parameters)), 0.0),
          mode(static_cast<std::size_t>(c.modes.size), 0) {}

    const zel::Component& component() const { return c_; }

    // Parameter slots by name; set(name, v) for scalars, set(name, {..}) for vectors.
    std::size_t slot(const std::string& name) const {
        std::size_t s = 0;
        for (const auto& q : c_.parameters) {
            if (name == q.name) return s;
            s += static_cast<std::size_t>(q.count);
        }
        throw std::invalid_argument("no parameter " + name);
    }
    Harness& set(const std::string& name, double v) {
        p.at(slot(name)) = v;
        return *this;
    }
    Harness& set(const std::string& name, std::initializer_list<double> v) {
        std::size_t s = slot(name);
        for (double e : v) p.at(s++) = e;
        return *this;
    }

    // Evaluates GRP_MODES into `mode` (which the other methods then read).
    const std::vector<int32_t>& update_modes() {
        if (c_.modes.fn) c_.modes.fn(inputs(), mode.data());
        return mode;
    }

    double residual(std::size_t eq) const {
        double r = 0;
        c_.equations[eq].residual(inputs(), &r);
        return r;
    }
    std::vector<double> jacobian(std::size_t eq) const {
        std::vector<double> j(static_cast<std::size_t>(c_.equations[eq].pattern.size));
        c_.equations[eq].jacobian(inputs(), j.data());
        return j;
    }
    std::vector<int32_t> pattern(std::size_t eq) const {
        auto s = c_.equations[eq].pattern.span();
        return {s.begin(), s.end()};
    }
    std::vector<double> row(std::size_t eq) const {
        std::vector<double> r(x.size());
        c_.equations[eq].coefficients(p.data(), r.data());
        return r;
    }
    // F(x) of equation eq, for either form.
    double value(std::size_t eq) const {
        if (!zel::is_linear(c_.equations[eq].form)) return residual(eq);
        const auto r = row(eq);
        double f = 0;
        for (std::size_t j = 0; j < x.size(); ++j) f += r[j] * x[j];
        return f;
    }
    std::vector<double> derivative_coefficients(std::size_t eq) const {
        std::vector<double> m(static_cast<std::size_t>(c_.equations[eq].derivatives.size));
        c_.equations[eq].derivative_coefficients(inputs(), m.data());
        return m;
    }
    std::vector<double> signals() const {
        std::vector<double> z(c_.zero_crossings.size());
        if (c_.zc_signals) c_.zc_signals(inputs(), z.data());
        return z;
    }
    std::vector<int32_t> asserts() const {
        std::vector<int32_t> a(c_.assertions.size());
        if (c_.assert_results) c_.assert_results(inputs(), a.data());
        return a;
    }

    // Central difference of equation eq's residual by x[j], modes frozen.
    double finite_difference(std::size_t eq, std::size_t j, double h = 1e-6) {
        const double x0 = x[j];
        const double step = h * std::max(1.0, std::fabs(x0));
        x[j] = x0 + step;
        const double fp = value(eq);
        x[j] = x0 - step;
        const double fm = value(eq);
        x[j] = x0;
        return (fp - fm) / (2 * step);
    }

    std::vector<double> x;
    std::vector<double> p;
    std::vector<int32_t> mode;

private:
    const EvalInputs* inputs() const {
        in_ = EvalInputs{x.data(), mode.empty() ? nullptr : mode.data(), nullptr, nullptr, p.empty() ? nullptr : p.data()};
        return &in_;
    }
};

// Bit-exact comparison that tells -0.0 from 0.0 and matches NaN with NaN.
inline bool same_bits(double a, double b) {
    return std::signbit(a) == std::signbit(b) && (a == b || (std::isnan(a) && std::isnan(b)));
}

}  // namespace zeltest
