/*
 * Passes the constant voltage_calc component, with its equations, modes and checks, to ZEL_PLUGIN.
 */
#include "voltage_calc.hpp"
#include "zel/plugin.hpp"

ZEL_PLUGIN(voltage_calc::component)
