/*
 * Hands the three-pole breaker component to ZEL_PLUGIN as this plug-in's content.
 */
#include "breaker.hpp"
#include "zel/plugin.hpp"

ZEL_PLUGIN(basic_breaker::component)
