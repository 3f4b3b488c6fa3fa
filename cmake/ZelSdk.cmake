# The component SDK: `cmake --install <build> --prefix <dir>` puts the frame's
# headers and library, the two host libraries, zelhost and a package
# configuration into <dir>, so that another project can do
#   find_package(zel)
#   zel_add_component(path/to/<subsystem>/<deliverable>)
# It also installs the library's plug-ins with their manifest into <dir>/plugins,
# where the installed zelhost looks by default; a user's own manifest combines
# with it (zelhost --manifest <theirs> --manifest <dir>/plugins/manifest.json).
# Install rules only: the build's own outputs (plugins/, manifest) are unchanged.
include(GNUInstallDirs)
set(ZEL_SDK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zel)

install(DIRECTORY ${CMAKE_SOURCE_DIR}/frame/include/zel DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS zel_frame ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS ne_bld orvane_common_foundation_core_util
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
if(TARGET zelhost)
  # The host libraries beside it (Windows: same folder; else ../lib), and the reference LAPACK (host/sim/analysis).
  set_target_properties(zelhost PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR};${ZEL_LAPACK_RUNPATH}")
  install(TARGETS zelhost RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# The library's plug-ins and their manifest (the manifest names each file
# relative to its own folder). They find the host libraries in ../lib.
get_property(zel_sdk_deliverables GLOBAL PROPERTY ZEL_DELIVERABLES)
if(zel_sdk_deliverables)
  if(NOT WIN32)
    set_target_properties(${zel_sdk_deliverables} PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  endif()
  install(TARGETS ${zel_sdk_deliverables} LIBRARY DESTINATION plugins RUNTIME DESTINATION plugins)
  install(FILES ${ZEL_PLUGIN_DIR}/manifest.json DESTINATION plugins)
endif()

# What zel_add_component needs at the consumer: the manifest writer's source,
# the export map, the manifest merger and the cross toolchain.
install(FILES ${CMAKE_SOURCE_DIR}/frame/tools/manifest_main.cpp ${CMAKE_SOURCE_DIR}/frame/plugin.map
              ${CMAKE_SOURCE_DIR}/cmake/MergeManifest.cmake ${CMAKE_SOURCE_DIR}/cmake/sdk/ZelComponent.cmake
              ${CMAKE_SOURCE_DIR}/cmake/sdk/ZelDeliverableId.cmake
        DESTINATION ${ZEL_SDK_CMAKE_DIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/cmake/toolchains/ DESTINATION ${ZEL_SDK_CMAKE_DIR}/toolchains USE_SOURCE_PERMISSIONS)

# The package configuration, with the installed file names of this platform.
set(ZEL_SDK_ZELHOST_NAME "")
if(TARGET zelhost)
  set(ZEL_SDK_ZELHOST_NAME "$<TARGET_FILE_NAME:zelhost>")
endif()
configure_file(${CMAKE_SOURCE_DIR}/cmake/sdk/zelConfig.cmake.in ${CMAKE_BINARY_DIR}/sdk/zelConfig.cmake.gen @ONLY)
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/sdk/zelConfig.cmake INPUT ${CMAKE_BINARY_DIR}/sdk/zelConfig.cmake.gen)
include(CMakePackageConfigHelpers)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/sdk/zelConfigVersion.cmake COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/sdk/zelConfig.cmake ${CMAKE_BINARY_DIR}/sdk/zelConfigVersion.cmake
        DESTINATION ${ZEL_SDK_CMAKE_DIR})
