# One plug-in per directory components/<subsystem>/<deliverable>/.
#
# Every *.cpp of the directory belongs to the component; one of them ends with
# ZEL_PLUGIN(...). For a directory .../mechanical/damping_plugin this makes
#   zelc_damping_plugin     object library of the component (tests link it)
#   damping_plugin          the plug-in, plugins/tp<uuid>.so (or .zelw64)
#   zelmanifest_damping_plugin  writes the component's manifest entry
# The identifier is a UUID v5 of the deliverable name in a fixed namespace
# (sdk/ZelDeliverableId.cmake, shared with the installed SDK), so
# a deliverable keeps its file name across builds and platforms.

# ZEL_COMPONENTS limits the build to the listed deliverables (all when empty).
set(ZEL_COMPONENTS "" CACHE STRING "Deliverables to build (semicolon list; empty builds all)")

include(${CMAKE_CURRENT_LIST_DIR}/sdk/ZelDeliverableId.cmake)
set_property(GLOBAL PROPERTY ZEL_DELIVERABLES "")

if(WIN32)
  set(ZEL_PLUGIN_SUFFIX ".zelw64")
  # The host libraries keep the names the plug-ins import (ne_bld.dll, not
  # libne_bld.dll). Set before host/ is added, so it applies there too.
  set(CMAKE_SHARED_LIBRARY_PREFIX "")
else()
  set(ZEL_PLUGIN_SUFFIX ".so")
endif()

function(zel_add_component dir)
  get_filename_component(deliverable ${dir} NAME)
  get_filename_component(subsystem_dir ${dir} DIRECTORY)
  get_filename_component(subsystem ${subsystem_dir} NAME)
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  zel_deliverable_id(${deliverable} uuid file_base)

  add_library(zelc_${deliverable} OBJECT ${sources})
  target_link_libraries(zelc_${deliverable} PUBLIC zel_frame)
  # The component's own directory and its subsystem's shared headers.
  target_include_directories(zelc_${deliverable} PUBLIC ${dir} ${subsystem_dir})
  set_target_properties(zelc_${deliverable} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)

  add_library(${deliverable} MODULE $<TARGET_OBJECTS:zelc_${deliverable}>)
  target_link_libraries(${deliverable} PRIVATE zel_frame ne_bld orvane_common_foundation_core_util)
  set_target_properties(${deliverable} PROPERTIES
    PREFIX "" OUTPUT_NAME ${file_base} SUFFIX ${ZEL_PLUGIN_SUFFIX}
    LIBRARY_OUTPUT_DIRECTORY ${ZEL_PLUGIN_DIR} RUNTIME_OUTPUT_DIRECTORY ${ZEL_PLUGIN_DIR})
  zel_plugin_link_options(${deliverable})

  add_executable(zelmanifest_${deliverable} $<TARGET_OBJECTS:zel_manifest_main>)
  target_link_libraries(zelmanifest_${deliverable} PRIVATE zelc_${deliverable} zel_frame ne_bld
                        orvane_common_foundation_core_util nlohmann_json::nlohmann_json)
  set(entry ${CMAKE_BINARY_DIR}/manifest.d/${deliverable}.json)
  add_custom_command(OUTPUT ${entry}
    COMMAND zelmanifest_${deliverable} --deliverable ${deliverable} --subsystem ${subsystem}
            --uuid ${uuid} --file ${file_base}${ZEL_PLUGIN_SUFFIX} --output ${entry}
    DEPENDS zelmanifest_${deliverable}
    COMMENT "Manifest entry of ${deliverable}" VERBATIM)
  set_property(GLOBAL APPEND PROPERTY ZEL_DELIVERABLES ${deliverable})
  set_property(GLOBAL APPEND PROPERTY ZEL_MANIFEST_ENTRIES ${entry})
endfunction()

# Only zelFunction leaves a plug-in; the C++ runtime, where used, stays inside.
function(zel_plugin_link_options target)
  if(WIN32)
    target_link_options(${target} PRIVATE -static -static-libgcc -static-libstdc++ -Wl,--exclude-all-symbols)
  else()
    target_link_options(${target} PRIVATE -Wl,--as-needed -Wl,--no-undefined -Wl,--exclude-libs,ALL
                        -Wl,--version-script=${CMAKE_SOURCE_DIR}/frame/plugin.map)
  endif()
endfunction()

function(zel_add_all_components root)
  file(GLOB subsystems LIST_DIRECTORIES true ${root}/*)
  list(SORT subsystems)
  foreach(sub ${subsystems})
    if(IS_DIRECTORY ${sub})
      file(GLOB comps LIST_DIRECTORIES true ${sub}/*_plugin)
      list(SORT comps)
      foreach(c ${comps})
        get_filename_component(name ${c} NAME)
        if(IS_DIRECTORY ${c} AND (NOT ZEL_COMPONENTS OR name IN_LIST ZEL_COMPONENTS))
          zel_add_component(${c})
        endif()
      endforeach()
    endif()
  endforeach()
  get_property(entries GLOBAL PROPERTY ZEL_MANIFEST_ENTRIES)
  get_property(deliverables GLOBAL PROPERTY ZEL_DELIVERABLES)
  set(manifest ${ZEL_PLUGIN_DIR}/manifest.json)
  set(entry_list ${CMAKE_BINARY_DIR}/manifest.d/entries.txt)
  string(REPLACE ";" "\n" entry_lines "${entries}")
  file(CONFIGURE OUTPUT ${entry_list} CONTENT "${entry_lines}\n")
  add_custom_command(OUTPUT ${manifest}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${manifest} -DENTRY_LIST=${entry_list}
            -P ${CMAKE_SOURCE_DIR}/cmake/MergeManifest.cmake
    DEPENDS ${entries} ${CMAKE_SOURCE_DIR}/cmake/MergeManifest.cmake
    COMMENT "Plug-in manifest" VERBATIM)
  add_custom_target(zel_plugins ALL DEPENDS ${manifest} ${deliverables})
  set(ZEL_DELIVERABLES ${deliverables} PARENT_SCOPE)
endfunction()
