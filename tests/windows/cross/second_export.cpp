// A plug-in that leaks a second symbol besides zelFunction.
#include "damping.hpp"
#include "zel/plugin.hpp"

ZEL_PLUGIN(damping::component)

extern "C" ZEL_DLL_EXPORT int32_t zelVersion() { return 1; }
