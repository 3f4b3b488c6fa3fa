/*
 * Passes ZEL_PLUGIN the component pairing an integrated angle with the current projected on it.
 */
#include "iscosphi_calc.hpp"
#include "zel/plugin.hpp"

ZEL_PLUGIN(iscosphi_calc::component)
