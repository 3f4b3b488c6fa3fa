/*
 * Hands ZEL_PLUGIN the three-component instance of the shared Euler flux step, fixed at 14
 * variables.
 */
#include "pos_corr.hpp"
#include "zel/plugin.hpp"

ZEL_PLUGIN(pos_corr::component)
