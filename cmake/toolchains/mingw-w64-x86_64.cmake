# Cross build of the Windows x64 deliverables with mingw-w64:
#   cmake -S . -B build-windows -G Ninja --toolchain cmake/toolchains/mingw-w64-x86_64.cmake
# The plug-ins land in build-windows/plugins/tp<uuid>.zelw64 beside their own
# manifest.json; the host libraries and tools in build-windows/bin/.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZEL_MINGW_TRIPLE x86_64-w64-mingw32 CACHE STRING "Target triple of the mingw-w64 tools")
# The posix-thread variant: its C++ library has std::thread (the host uses
# it); the plug-ins start no threads, and winpthreads is linked statically.
find_program(CMAKE_C_COMPILER NAMES ${ZEL_MINGW_TRIPLE}-gcc-posix ${ZEL_MINGW_TRIPLE}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${ZEL_MINGW_TRIPLE}-g++-posix ${ZEL_MINGW_TRIPLE}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${ZEL_MINGW_TRIPLE}-windres)
find_program(ZEL_MINGW_OBJDUMP NAMES ${ZEL_MINGW_TRIPLE}-objdump)

# Libraries, headers and packages come from the target's sysroot only. The
# two header-only packages the build uses, nlohmann_json and CLI11, are taken
# from the build machine through configs of our own (host_headers.cmake).
set(CMAKE_FIND_ROOT_PATH /usr/${ZEL_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(nlohmann_json_DIR ${CMAKE_CURRENT_LIST_DIR}/nlohmann_json CACHE PATH "Header-only JSON for the cross build")
set(CLI11_DIR ${CMAKE_CURRENT_LIST_DIR}/CLI11 CACHE PATH "Header-only command line parser for the cross build")

# No C++ or gcc runtime DLL beside any binary of the build: plug-ins, host
# libraries and tools all carry their runtime statically.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Build-time tools of the build (the manifest writer) run under wine, in a
# prefix kept in the build tree (made on first use).
find_program(ZEL_WINE NAMES wine wine64 PATHS /usr/lib/wine)
if(ZEL_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh --prefix ${CMAKE_BINARY_DIR}/wine)
endif()

# The unit tests and benchmarks need GoogleTest and Google Benchmark built for
# the build machine; the Windows build makes the deliverables and the host.
set(ZEL_BUILD_TESTS OFF CACHE BOOL "Build the unit and conformance tests")
set(ZEL_BUILD_BENCH OFF CACHE BOOL "Build the benchmarks")
