/*
 * Hands ZEL_PLUGIN the angle correction, where two nonlinear quotients feed a linear mean and then
 * the corrected angle.
 */
#include "pos_correction.hpp"
#include "zel/plugin.hpp"

ZEL_PLUGIN(pos_correction::component)
