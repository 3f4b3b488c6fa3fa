/*
 * Passes ZEL_PLUGIN the component that integrates an angle and derives current projection and
 * magnitude.
 */
#include "current_calc.hpp"
#include "zel/plugin.hpp"

ZEL_PLUGIN(current_calc::component)
