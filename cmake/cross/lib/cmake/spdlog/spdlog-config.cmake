# spdlog for the cross build: Debian's headers (libspdlog-dev) in header-only mode over the
# header-only fmt (Debian's tweakme.h selects the external fmt).
include(${CMAKE_CURRENT_LIST_DIR}/../orvel_cross_headers.cmake)
include(CMakeFindDependencyMacro)
find_dependency(fmt)
if(NOT TARGET spdlog::spdlog)
  orvel_cross_stage_headers(spdlog)
  add_library(spdlog::spdlog INTERFACE IMPORTED)
  set_target_properties(spdlog::spdlog PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${ORVEL_CROSS_INCLUDE}
    INTERFACE_COMPILE_DEFINITIONS SPDLOG_FMT_EXTERNAL
    INTERFACE_LINK_LIBRARIES fmt::fmt)
  add_library(spdlog::spdlog_header_only INTERFACE IMPORTED)
  set_target_properties(spdlog::spdlog_header_only PROPERTIES INTERFACE_LINK_LIBRARIES spdlog::spdlog)
endif()
set(spdlog_FOUND TRUE)
