// Export macros of the stand-in host libraries' C++ interfaces. The C
// functions of zel/host_api.h carry their own; these mark the C++ classes and
// functions that our tools use beside them.
#pragma once

#include "zel/host_api.h"

#if defined(ZEL_BUILDING_NE_BLD)
#define ZELHOST_BLD_API ZEL_DLL_EXPORT
#else
#define ZELHOST_BLD_API ZEL_DLL_IMPORT
#endif

#if defined(ZEL_BUILDING_CORE_UTIL)
#define ZELHOST_CU_API ZEL_DLL_EXPORT
#else
#define ZELHOST_CU_API ZEL_DLL_IMPORT
#endif
