/*
 * Builds the loadable plug-in from the constexpr tables behind resistor::component.
 */
#include "resistor.hpp"
#include "zel/plugin.hpp"

ZEL_PLUGIN(resistor::component)
