# CLI11 for the cross build: Debian's headers (libcli11-dev), header-only.
include(${CMAKE_CURRENT_LIST_DIR}/../orvel_cross_headers.cmake)
if(NOT TARGET CLI11::CLI11)
  orvel_cross_stage_headers(CLI)
  add_library(CLI11::CLI11 INTERFACE IMPORTED)
  set_target_properties(CLI11::CLI11 PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${ORVEL_CROSS_INCLUDE})
endif()
set(CLI11_FOUND TRUE)
