/*
 * Hands ZEL_PLUGIN the constexpr table of the machine driven by two flange velocities.
 */
#include "pmsm_1_0.hpp"
#include "zel/plugin.hpp"

ZEL_PLUGIN(pmsm_1_0::component)
