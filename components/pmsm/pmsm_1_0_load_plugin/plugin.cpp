/*
 * Hands ZEL_PLUGIN the constexpr table of the machine that integrates its own speed.
 */
#include "pmsm_1_0_load.hpp"
#include "zel/plugin.hpp"

ZEL_PLUGIN(pmsm_1_0_load::component)
