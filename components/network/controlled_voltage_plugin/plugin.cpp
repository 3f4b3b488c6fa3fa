/*
 * Passes the source to ZEL_PLUGIN; its phase equations read the angle integrated from frequency.
 */
#include "controlled_voltage.hpp"
#include "zel/plugin.hpp"

ZEL_PLUGIN(controlled_voltage::component)
