# CLI11 for the cross build: the build machine's headers (see host_headers.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/../host_headers.cmake)
zel_host_headers(CLI11::CLI11 CLI CLI11_FOUND)
