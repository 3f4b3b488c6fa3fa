/*
 * Passes the three-phase voltage source, seven equations sharing one angle, to the plugin macro.
 */
#include "voltage_source.hpp"
#include "zel/plugin.hpp"

ZEL_PLUGIN(basic_voltage_source::component)
