/*
 * Hands the component object declared in controlled_voltage_vec.hpp to the ZEL_PLUGIN macro.
 */
#include "controlled_voltage_vec.hpp"
#include "zel/plugin.hpp"

ZEL_PLUGIN(controlled_voltage_vec::component)
