# zel_add_component(<dir> [SUBSYSTEM <name>]) for a project outside this tree
# (included by zelConfig.cmake). <dir> is a component directory as in the tree:
# its *.cpp files, one ending with ZEL_PLUGIN(...). For .../<subsystem>/spring_plugin:
#   zelc_spring_plugin   object library of the component (tests may link it)
#   spring_plugin        the plug-in, ${ZEL_PLUGIN_DIR}/tp<uuid>.so (Windows .zelw64)
# and its entry in ${ZEL_PLUGIN_DIR}/manifest.json, which lists every component
# the project adds (written at the end of the project's configuration).
# ZEL_PLUGIN_DIR defaults to <build>/plugins.
include_guard(GLOBAL)

include(${CMAKE_CURRENT_LIST_DIR}/ZelDeliverableId.cmake)
if(NOT DEFINED ZEL_PLUGIN_DIR)
  set(ZEL_PLUGIN_DIR ${CMAKE_BINARY_DIR}/plugins)
endif()
if(WIN32)
  set(ZEL_PLUGIN_SUFFIX ".zelw64")
else()
  set(ZEL_PLUGIN_SUFFIX ".so")
endif()

function(zel_add_component dir)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "SUBSYSTEM" "")
  get_filename_component(dir ${dir} ABSOLUTE)
  get_filename_component(deliverable ${dir} NAME)
  get_filename_component(subsystem_dir ${dir} DIRECTORY)
  if(arg_SUBSYSTEM)
    set(subsystem ${arg_SUBSYSTEM})
  else()
    get_filename_component(subsystem ${subsystem_dir} NAME)
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT sources)
    message(FATAL_ERROR "zel_add_component: ${dir} holds no .cpp file")
  endif()
  zel_deliverable_id(${deliverable} uuid file_base)

  add_library(zelc_${deliverable} OBJECT ${sources})
  target_link_libraries(zelc_${deliverable} PUBLIC zel::frame)
  target_include_directories(zelc_${deliverable} PUBLIC ${dir} ${subsystem_dir})
  set_target_properties(zelc_${deliverable} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
                        POSITION_INDEPENDENT_CODE ON)

  add_library(${deliverable} MODULE $<TARGET_OBJECTS:zelc_${deliverable}>)
  target_link_libraries(${deliverable} PRIVATE zel::frame zel::ne_bld zel::core_util)
  set_target_properties(${deliverable} PROPERTIES
    PREFIX "" OUTPUT_NAME ${file_base} SUFFIX ${ZEL_PLUGIN_SUFFIX}
    LIBRARY_OUTPUT_DIRECTORY ${ZEL_PLUGIN_DIR} RUNTIME_OUTPUT_DIRECTORY ${ZEL_PLUGIN_DIR})
  # Only zelFunction leaves the plug-in; the C++ runtime stays inside.
  if(WIN32)
    target_link_options(${deliverable} PRIVATE -static -static-libgcc -static-libstdc++ -Wl,--exclude-all-symbols)
  else()
    target_link_options(${deliverable} PRIVATE -Wl,--as-needed -Wl,--no-undefined -Wl,--exclude-libs,ALL
                        -Wl,--version-script=${ZEL_SDK_DIR}/plugin.map)
  endif()

  add_executable(zelmanifest_${deliverable} ${ZEL_SDK_DIR}/manifest_main.cpp)
  target_link_libraries(zelmanifest_${deliverable} PRIVATE zelc_${deliverable} zel::frame zel::ne_bld zel::core_util
                        nlohmann_json::nlohmann_json)
  if(WIN32)
    # It runs at build time (under wine when cross-building) and needs the host DLLs beside it.
    target_link_options(zelmanifest_${deliverable} PRIVATE -static -static-libgcc -static-libstdc++)
    add_custom_command(TARGET zelmanifest_${deliverable} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_RUNTIME_DLLS:zelmanifest_${deliverable}>
              $<TARGET_FILE_DIR:zelmanifest_${deliverable}>
      COMMAND_EXPAND_LISTS VERBATIM)
  endif()
  set(entry ${CMAKE_BINARY_DIR}/manifest.d/${deliverable}.json)
  add_custom_command(OUTPUT ${entry}
    COMMAND zelmanifest_${deliverable} --deliverable ${deliverable} --subsystem ${subsystem}
            --uuid ${uuid} --file ${file_base}${ZEL_PLUGIN_SUFFIX} --output ${entry}
    DEPENDS zelmanifest_${deliverable}
    COMMENT "Manifest entry of ${deliverable}" VERBATIM)

  get_property(known GLOBAL PROPERTY ZEL_SDK_DELIVERABLES)
  if(NOT known)
    cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _zel_sdk_write_manifest)
  endif()
  set_property(GLOBAL APPEND PROPERTY ZEL_SDK_DELIVERABLES ${deliverable})
  set_property(GLOBAL APPEND PROPERTY ZEL_SDK_MANIFEST_ENTRIES ${entry})
endfunction()

# The project's manifest.json beside its plug-ins, from every entry.
function(_zel_sdk_write_manifest)
  get_property(entries GLOBAL PROPERTY ZEL_SDK_MANIFEST_ENTRIES)
  get_property(deliverables GLOBAL PROPERTY ZEL_SDK_DELIVERABLES)
  set(manifest ${ZEL_PLUGIN_DIR}/manifest.json)
  set(entry_list ${CMAKE_BINARY_DIR}/manifest.d/entries.txt)
  string(REPLACE ";" "\n" entry_lines "${entries}")
  file(CONFIGURE OUTPUT ${entry_list} CONTENT "${entry_lines}\n")
  add_custom_command(OUTPUT ${manifest}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${manifest} -DENTRY_LIST=${entry_list} -P ${ZEL_SDK_DIR}/MergeManifest.cmake
    DEPENDS ${entries} ${ZEL_SDK_DIR}/MergeManifest.cmake
    COMMENT "Plug-in manifest" VERBATIM)
  add_custom_target(zel_plugins ALL DEPENDS ${manifest} ${deliverables})
endfunction()
