# ORVEL_PLATFORM is "linux" or "windows"; modules pick their *_linux.cpp / *_windows.cpp files by it.
if(WIN32)
  set(ORVEL_PLATFORM windows)
else()
  set(ORVEL_PLATFORM linux)
endif()

# orvel_platform_sources(<target> <stem>...): adds <stem>_<platform>.cpp for each stem.
function(orvel_platform_sources target)
  foreach(stem IN LISTS ARGN)
    target_sources(${target} PRIVATE ${stem}_${ORVEL_PLATFORM}.cpp)
  endforeach()
endfunction()

# orvel_test(<name> LABEL <label>... [TIMEOUT <s>] [RUN_SERIAL] [OWN_NETWORK] SOURCES <files...>
# LIBS <libs...>): one GoogleTest executable, linked with the shared helpers of tests/support,
# whose cases are registered with CTest under the module's label (and any further labels given);
# RUN_SERIAL keeps other tests from running beside its cases; OWN_NETWORK runs each case in a
# network namespace of its own when run as root (tests/support/netns_main.cpp). Cases of a suite
# whose name ends in "SecurityTest" (hostile input) also carry the label "security", so that
# `ctest -L security` runs them across all modules.
function(orvel_test name)
  cmake_parse_arguments(T "RUN_SERIAL;OWN_NETWORK" "TIMEOUT" "SOURCES;LIBS;LABEL" ${ARGN})
  if(T_OWN_NETWORK AND NOT CMAKE_CROSSCOMPILING)
    list(APPEND T_SOURCES ${PROJECT_SOURCE_DIR}/tests/support/netns_main.cpp)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(serial "")
  if(T_RUN_SERIAL)
    set(serial RUN_SERIAL TRUE)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} orvel_test_support GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(CMAKE_CROSSCOMPILING)
    # Under wine every start costs about a second: one CTest test per program (its cases are
    # listed in the output), labelled with the module and "windows".
    add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABEL};windows" TIMEOUT ${T_TIMEOUT} ${serial})
    return()
  endif()
  set(environment "")
  if(ORVEL_TSAN)
    set(environment ENVIRONMENT "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/tsan.supp")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT ${T_TIMEOUT} ${serial} ${environment}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  # The labels are set by a script that CTest runs after the discovery's own (a list of labels does
  # not survive gtest_discover_tests' PROPERTIES); it sees the discovered names in <name>_TESTS.
  set(labels_script ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(WRITE ${labels_script}
    "foreach(orvel_case IN LISTS ${name}_TESTS)\n"
    "  if(orvel_case MATCHES \"^([^.]*/)?[A-Za-z0-9_]*SecurityTest\\\\.\")\n"
    "    set_tests_properties(\"\${orvel_case}\" PROPERTIES LABELS \"${T_LABEL};security\")\n"
    "  else()\n"
    "    set_tests_properties(\"\${orvel_case}\" PROPERTIES LABELS \"${T_LABEL}\")\n"
    "  endif()\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_script})
endfunction()

# orvel_windows_test(<name> [DESKTOP] [TIMEOUT <s>] [LABELS <labels...>] SOURCES <files...>
# LIBS <libs...> [DEPENDS <targets...>]): a GoogleTest program of the Windows build (beside the
# module's other tests) whose cases become CTest tests named "win.<Suite>.<Case>" with the label
# "windows" and any further labels; the native build runs them under wine (tests/windows). DESKTOP
# runs the program on a virtual display and desktop of its own under wine
# (tests/windows/wine-desktop.sh), one such program at a time.
function(orvel_windows_test name)
  cmake_parse_arguments(T "DESKTOP" "TIMEOUT" "SOURCES;LIBS;DEPENDS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} orvel_test_support GTest::gtest GTest::gmock
    GTest::gtest_main Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(T_DEPENDS)
    add_dependencies(${name} ${T_DEPENDS})
  endif()
  set(discovery_timeout 120)
  set(desktop "")
  if(T_DESKTOP)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR
      "${PROJECT_SOURCE_DIR}/tests/windows/wine-desktop.sh;${CMAKE_BINARY_DIR}/wineprefix-desktop")
    set(discovery_timeout 180)
    set(desktop RESOURCE_LOCK wine_desktop)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT ${discovery_timeout}
    TEST_PREFIX "win."
    PROPERTIES LABELS "windows;${T_LABELS}" TIMEOUT ${T_TIMEOUT} ${desktop}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
endfunction()

# orvel_add_program_manifest(<executable> <id>): on Windows, compiles the application manifest of a
# program without a window (the service, the command-line tool) into it: the supported systems and
# the rights it runs with. Elsewhere nothing.
function(orvel_add_program_manifest target id)
  if(NOT WIN32)
    return()
  endif()
  set(ORVEL_PROGRAM_ID ${id})
  set(ORVEL_PROGRAM_MANIFEST ${CMAKE_CURRENT_BINARY_DIR}/${target}.manifest)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/windows/program.manifest.in ${ORVEL_PROGRAM_MANIFEST}
                 @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/windows/program.rc.in
                 ${CMAKE_CURRENT_BINARY_DIR}/${target}_manifest.rc @ONLY)
  target_sources(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${target}_manifest.rc)
  set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/${target}_manifest.rc PROPERTIES
                              OBJECT_DEPENDS ${ORVEL_PROGRAM_MANIFEST})
endfunction()
