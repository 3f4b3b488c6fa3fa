# nlohmann_json for the cross build: the build machine's header-only library,
# seen through a folder that holds nothing but nlohmann/, so the cross
# compiler never searches the build machine's /usr/include.
find_path(ZEL_NLOHMANN_INCLUDE nlohmann/json.hpp PATHS /usr/include /usr/local/include NO_CMAKE_FIND_ROOT_PATH
          NO_DEFAULT_PATH)
if(NOT ZEL_NLOHMANN_INCLUDE)
  set(nlohmann_json_FOUND FALSE)
  return()
endif()
if(NOT TARGET nlohmann_json::nlohmann_json)
  set(_zel_json_root ${CMAKE_BINARY_DIR}/zel-host-headers)
  file(MAKE_DIRECTORY ${_zel_json_root})
  if(NOT EXISTS ${_zel_json_root}/nlohmann)
    file(CREATE_LINK ${ZEL_NLOHMANN_INCLUDE}/nlohmann ${_zel_json_root}/nlohmann SYMBOLIC)
  endif()
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_zel_json_root})
endif()
set(nlohmann_json_FOUND TRUE)
