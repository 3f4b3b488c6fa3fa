/*
 * Hands ZEL_PLUGIN the two-component instance of the shared Euler flux step, fixed at 10
 * variables.
 */
#include "flux_pred.hpp"
#include "zel/plugin.hpp"

ZEL_PLUGIN(flux_pred::component)
