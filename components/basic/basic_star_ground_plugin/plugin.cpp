/*
 * Passes the star-point earthing element, five algebraic equations, to the plugin macro.
 */
#include "star_ground.hpp"
#include "zel/plugin.hpp"

ZEL_PLUGIN(basic_star_ground::component)
