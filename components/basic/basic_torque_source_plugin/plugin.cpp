/*
 * Passes the torque source, with its support reaction, to the plugin macro.
 */
#include "torque_source.hpp"
#include "zel/plugin.hpp"

ZEL_PLUGIN(basic_torque_source::component)
