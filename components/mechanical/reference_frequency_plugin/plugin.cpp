/*
 * Passes the frequency scaler to ZEL_PLUGIN; its only state is the integrated angle.
 */
#include "reference_frequency.hpp"
#include "zel/plugin.hpp"

ZEL_PLUGIN(reference_frequency::component)
