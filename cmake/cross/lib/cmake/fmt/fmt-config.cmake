# fmt for the cross build: Debian's headers (libfmt-dev) in header-only mode.
include(${CMAKE_CURRENT_LIST_DIR}/../orvel_cross_headers.cmake)
if(NOT TARGET fmt::fmt)
  orvel_cross_stage_headers(fmt)
  add_library(fmt::fmt INTERFACE IMPORTED)
  set_target_properties(fmt::fmt PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${ORVEL_CROSS_INCLUDE}
    INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)
  add_library(fmt::fmt-header-only INTERFACE IMPORTED)
  set_target_properties(fmt::fmt-header-only PROPERTIES INTERFACE_LINK_LIBRARIES fmt::fmt)
endif()
set(fmt_FOUND TRUE)
