/*
 * Hands ZEL_PLUGIN the two flux equations, a component with neither modes nor assertions.
 */
#include "flux_linkage_upd.hpp"
#include "zel/plugin.hpp"

ZEL_PLUGIN(flux_linkage_upd::component)
