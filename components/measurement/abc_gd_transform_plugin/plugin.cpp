/*
 * Passes ZEL_PLUGIN the parameterless transform component, six linear rows with constant
 * coefficients.
 */
#include "abc_gd_transform.hpp"
#include "zel/plugin.hpp"

ZEL_PLUGIN(abc_gd_transform::component)
