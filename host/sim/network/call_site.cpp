/*
 * Keeps the process-wide record of the plug-in call in progress and turns a Method into report
 * text; the switch has no default, so a number matching no enumerator comes out as "a method".
 */
#include "call_site.hpp"

namespace zelsim {

CallSite g_call_site;

const char* method_name(Method m) {
    switch (m) {
        case Method::None: return "the host";
        case Method::Registration: return "registration";
        case Method::Setup: return "setup";
        case Method::Residual: return "residual";
        case Method::Jacobian: return "Jacobian";
        case Method::Coefficients: return "coefficients";
        case Method::DerivativeValues: return "derivative coefficients";
        case Method::Modes: return "modes";
        case Method::ZeroCrossings: return "zero-crossings";
        case Method::Assertions: return "assertions";
    }
    return "a method";
}

}  // namespace zelsim
