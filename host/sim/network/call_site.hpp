// Which plug-in method the simulator is in, for the crash report. Written with
// plain stores before every call into a plug-in; read only by the crash
// handler (guard.cpp). One simulation per process at a time.
#pragma once

#include <cstdint>

namespace zelsim {

enum class Method : int32_t {
    None,
    Registration,
    Setup,
    Residual,
    Jacobian,
    Coefficients,
    DerivativeValues,
    Modes,
    ZeroCrossings,
    Assertions,
};
const char* method_name(Method m);

struct CallSite {
    volatile int32_t instance = -1;  // index in the netlist's instances; -1: not in a plug-in
    volatile int32_t method = 0;     // a Method
    volatile double time = 0;        // the time being evaluated
    volatile bool timed = false;     // time is meaningful (false during set-up)
};
extern CallSite g_call_site;

inline void enter_call(int32_t instance, Method m) {
    g_call_site.instance = instance;
    g_call_site.method = static_cast<int32_t>(m);
}
inline void leave_call() { g_call_site.instance = -1; }

}  // namespace zelsim
