// A sound plug-in: the damping component, exactly as delivered.
#include "damping.hpp"
#include "zel/plugin.hpp"

ZEL_PLUGIN(damping::component)
