/*
 * Passes the damper's constexpr description to ZEL_PLUGIN; both its equations are linear rows.
 */
#include "damping.hpp"
#include "zel/plugin.hpp"

ZEL_PLUGIN(damping::component)
