/*
 * Passes sm::component, the table assembled in sm.hpp, to the ZEL_PLUGIN macro.
 */
#include "sm.hpp"
#include "zel/plugin.hpp"

ZEL_PLUGIN(sm::component)
