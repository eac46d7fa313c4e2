# nlohmann-json for the cross build: Debian's headers (nlohmann-json3-dev).
include(${CMAKE_CURRENT_LIST_DIR}/../orvel_cross_headers.cmake)
if(NOT TARGET nlohmann_json::nlohmann_json)
  orvel_cross_stage_headers(nlohmann)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${ORVEL_CROSS_INCLUDE})
endif()
set(nlohmann_json_FOUND TRUE)
