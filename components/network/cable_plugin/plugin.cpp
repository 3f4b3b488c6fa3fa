/*
 * Passes the cable to ZEL_PLUGIN; its assertion result reads the mode computed from R.
 */
#include "cable.hpp"
#include "zel/plugin.hpp"

ZEL_PLUGIN(cable::component)
