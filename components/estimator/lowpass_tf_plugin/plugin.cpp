/*
 * Hands ZEL_PLUGIN six filter coefficient equations, each coupling x[2] to one output.
 */
#include "lowpass_tf.hpp"
#include "zel/plugin.hpp"

ZEL_PLUGIN(lowpass_tf::component)
