// measurement::method<f>: the MethodFn of a formula of this subsystem, for the
// three shapes
//     double f(const zel::Args&)              one double (a residual)
//     void f(const zel::Args&, double* out)   doubles (Jacobian values, derivative coefficients)
//     void f(const zel::Args&, int32_t* out)  int32 (modes, assertion results)
// The blocks of this subsystem have no parameter block, so the formula is
// handed the variables and the modes only: the parameter field of the host's
// record is never read (Args::p is null).
#pragma once

#include <cstdint>
#include <type_traits>

#include "zel/component.hpp"

namespace measurement {

template <auto F>
void method(const EvalInputs* in, void* out) {
    const zel::Args a{in->x, in->modes, nullptr};
    using Fn = decltype(F);
    if constexpr (std::is_invocable_r_v<double, Fn, const zel::Args&>) {
        *static_cast<double*>(out) = F(a);
    } else if constexpr (std::is_invocable_v<Fn, const zel::Args&, double*>) {
        F(a, static_cast<double*>(out));
    } else {
        static_assert(std::is_invocable_v<Fn, const zel::Args&, int32_t*>, "unsupported method shape");
        F(a, static_cast<int32_t*>(out));
    }
}

}  // namespace measurement
