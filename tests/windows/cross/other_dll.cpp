// A plug-in that depends on a DLL beyond the host libraries and the C runtime.
#include <windows.h>

#include "damping.hpp"
#include "zel/plugin.hpp"

ZEL_PLUGIN(damping::component)

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) MessageBeep(0);
    return TRUE;
}
