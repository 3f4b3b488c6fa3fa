/*
 * Hands ZEL_PLUGIN the constexpr table of four current equations, whose n_variables of 0 leaves
 * the count open.
 */
#include "current_est.hpp"
#include "zel/plugin.hpp"

ZEL_PLUGIN(current_est::component)
