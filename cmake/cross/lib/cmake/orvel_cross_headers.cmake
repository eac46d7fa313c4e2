# Stages Debian's header-only sources for the cross build: only the named folders of /usr/include
# are linked into <build>/cross-include, so the build machine's own headers never reach the target
# compiler.
function(orvel_cross_stage_headers)
  set(stage ${CMAKE_BINARY_DIR}/cross-include)
  file(MAKE_DIRECTORY ${stage})
  foreach(dir IN LISTS ARGN)
    if(NOT EXISTS /usr/include/${dir})
      message(FATAL_ERROR "cross build: /usr/include/${dir} is missing (install its Debian -dev package)")
    endif()
    if(NOT EXISTS ${stage}/${dir})
      file(CREATE_LINK /usr/include/${dir} ${stage}/${dir} SYMBOLIC)
    endif()
  endforeach()
  set(ORVEL_CROSS_INCLUDE ${stage} PARENT_SCOPE)
endfunction()
