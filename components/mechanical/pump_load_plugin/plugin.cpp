/*
 * Passes the quadratic load to ZEL_PLUGIN; its torque equation supplies residual and Jacobian.
 */
#include "pump_load.hpp"
#include "zel/plugin.hpp"

ZEL_PLUGIN(pump_load::component)
