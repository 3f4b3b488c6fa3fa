// estimator::multi_method<f>: the MethodFn of a formula that writes several
// values, f(const zel::Args&, double* out) or f(const zel::Args&, int32_t* out).
// Single-value formulas double f(const zel::Args&) use zel::method<f>.
#pragma once

#include <type_traits>

#include "zel/component.hpp"

namespace estimator {

template <auto F>
void multi_method(const EvalInputs* in, void* out) {
    const zel::Args a{in->x, in->modes, in->params};
    if constexpr (std::is_invocable_v<decltype(F), const zel::Args&, double*>) {
        F(a, static_cast<double*>(out));
    } else {
        static_assert(std::is_invocable_v<decltype(F), const zel::Args&, int32_t*>, "unsupported method shape");
        F(a, static_cast<int32_t*>(out));
    }
}

}  // namespace estimator
