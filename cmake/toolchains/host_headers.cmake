# Header-only libraries of the build machine for the cross build. Each one is
# seen through a folder of the build tree that holds nothing but its own
# header folder, so the cross compiler never searches the build machine's
# /usr/include (whose C headers are not the target's).
#   zel_host_headers(<imported target> <header folder> <found variable>)
function(zel_host_headers target folder found)
  find_path(_zel_root ${folder} PATHS /usr/include /usr/local/include NO_CMAKE_FIND_ROOT_PATH NO_DEFAULT_PATH)
  if(NOT _zel_root)
    set(${found} FALSE PARENT_SCOPE)
    return()
  endif()
  if(NOT TARGET ${target})
    set(view ${CMAKE_BINARY_DIR}/zel-host-headers/${folder})
    file(MAKE_DIRECTORY ${view})
    if(NOT EXISTS ${view}/${folder})
      file(CREATE_LINK ${_zel_root}/${folder} ${view}/${folder} SYMBOLIC)
    endif()
    add_library(${target} INTERFACE IMPORTED)
    set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${view})
  endif()
  unset(_zel_root CACHE)
  set(${found} TRUE PARENT_SCOPE)
endfunction()
