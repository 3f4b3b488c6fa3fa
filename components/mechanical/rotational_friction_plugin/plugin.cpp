/*
 * Passes the friction law to ZEL_PLUGIN; its residual, Jacobian and signals read already computed
 * modes.
 */
#include "friction.hpp"
#include "zel/plugin.hpp"

ZEL_PLUGIN(friction::component)
