# nlohmann_json for the cross build: the build machine's headers (see host_headers.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/../host_headers.cmake)
zel_host_headers(nlohmann_json::nlohmann_json nlohmann nlohmann_json_FOUND)
