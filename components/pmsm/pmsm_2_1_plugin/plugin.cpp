/*
 * Hands ZEL_PLUGIN the constexpr table of the machine with d and q damper currents.
 */
#include "pmsm_2_1.hpp"
#include "zel/plugin.hpp"

ZEL_PLUGIN(pmsm_2_1::component)
