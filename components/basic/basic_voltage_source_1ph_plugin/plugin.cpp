/*
 * Passes the single-phase voltage source, three equations, to the plugin macro.
 */
#include "voltage_source_1ph.hpp"
#include "zel/plugin.hpp"

ZEL_PLUGIN(basic_voltage_source_1ph::component)
