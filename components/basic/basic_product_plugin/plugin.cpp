/*
 * Hands the product block's compile-time description to the plugin macro.
 */
#include "product.hpp"
#include "zel/plugin.hpp"

ZEL_PLUGIN(basic_product::component)
