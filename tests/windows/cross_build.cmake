# The Windows cross build inside the native build (ORVEL_WINDOWS_TESTS): an external project in
# <build>/windows configured with cmake/toolchain-mingw64.cmake and cmake/cross/windows.cmake against
# the dependency stack of scripts/windows-deps.sh, and tests that run its CTest tests under wine
# plus tests that drive its programs under wine from Linux, all labelled "windows". The cross build itself is
# the first of these tests (run alone, as it keeps both cores busy), so that a break in it fails
# the Windows tests without stopping the native build or its other tests.
option(ORVEL_WINDOWS_TESTS "Cross-build the Windows tests with mingw-w64 and run them under wine" OFF)
if(NOT ORVEL_WINDOWS_TESTS)
  return()
endif()
find_program(ORVEL_MINGW_CXX_FOUND x86_64-w64-mingw32-g++-posix)
find_program(ORVEL_WINE_FOUND wine)
if(NOT ORVEL_MINGW_CXX_FOUND OR NOT ORVEL_WINE_FOUND)
  message(WARNING "ORVEL_WINDOWS_TESTS: mingw-w64 (posix threads) or wine is missing; "
                  "the Windows tests are left out (scripts/setup.sh installs both)")
  return()
endif()
# The static Windows libraries (gRPC, protobuf, libzip and theirs): given, or found in the cache.
set(ORVEL_WINDOWS_DEPS "" CACHE PATH "Prefix of the Windows dependency stack (scripts/windows-deps.sh)")
if(NOT ORVEL_WINDOWS_DEPS)
  execute_process(COMMAND ${CMAKE_SOURCE_DIR}/scripts/windows-deps.sh --print
    OUTPUT_VARIABLE deps_prefix OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE deps_missing
    ERROR_QUIET)
  if(deps_missing)
    message(WARNING "ORVEL_WINDOWS_TESTS: the Windows dependency stack is not built; the Windows "
                    "tests are left out (run scripts/windows-deps.sh, or scripts/test.sh)")
    return()
  endif()
  set(ORVEL_WINDOWS_DEPS ${deps_prefix} CACHE PATH "" FORCE)
endif()

set(ORVEL_WINDOWS_JOBS 2 CACHE STRING "Parallel jobs of the Windows cross build")
set(cross_dir ${CMAKE_BINARY_DIR}/windows)
include(ExternalProject)
ExternalProject_Add(orvel_windows_cross
  SOURCE_DIR ${CMAKE_SOURCE_DIR}
  BINARY_DIR ${cross_dir}
  CMAKE_ARGS
    -C${CMAKE_SOURCE_DIR}/cmake/cross/windows.cmake
    -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/toolchain-mingw64.cmake
    -DORVEL_WINDOWS_DEPS=${ORVEL_WINDOWS_DEPS}
    -DCMAKE_BUILD_TYPE=
  BUILD_COMMAND ${CMAKE_COMMAND} --build ${cross_dir} -j ${ORVEL_WINDOWS_JOBS}
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON
  EXCLUDE_FROM_ALL ON
  USES_TERMINAL_BUILD ON)
# A change of the module lists reconfigures the cross tree.
ExternalProject_Add_StepDependencies(orvel_windows_cross configure
  ${CMAKE_SOURCE_DIR}/cmake/cross/windows.cmake)

add_test(NAME windows_build
  COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target orvel_windows_cross)
set_tests_properties(windows_build PROPERTIES
  LABELS windows TIMEOUT 3600 RUN_SERIAL ON FIXTURES_SETUP orvel_windows_cross)

# The tests below share one wine prefix and its wine server; they run one at a time
# (RESOURCE_LOCK), so that the time limits of the cases under wine do not depend on a second suite
# competing for the same server.
# One test per module label whose tests the cross build runs (ORVEL_TEST_MODULES of
# cmake/cross/windows.cmake), plus the Windows-only tests ("win." cases of orvel_windows_test).
set(ORVEL_WINDOWS_TEST_LABELS base logger engine)
set(run_cross ${CMAKE_CURRENT_SOURCE_DIR}/run-cross-ctest.sh)
foreach(label IN LISTS ORVEL_WINDOWS_TEST_LABELS)
  add_test(NAME windows_${label}
    COMMAND ${run_cross} ${CMAKE_CTEST_COMMAND} ${cross_dir} -L "^${label}$")
  set_tests_properties(windows_${label} PROPERTIES
    LABELS windows TIMEOUT 900 FIXTURES_REQUIRED orvel_windows_cross RESOURCE_LOCK orvel_wine)
endforeach()
add_test(NAME windows_platform
  COMMAND ${run_cross} ${CMAKE_CTEST_COMMAND} ${cross_dir} -R "^win\\.")
set_tests_properties(windows_platform PROPERTIES
  LABELS windows TIMEOUT 900 FIXTURES_REQUIRED orvel_windows_cross RESOURCE_LOCK orvel_wine)

# The kill tests of the cross build: the Windows service program and its stand-ins ended by
# TerminateProcess under wine (label "kill" as well, so that ctest -L kill runs them too).
add_test(NAME windows_kill
  COMMAND ${run_cross} ${CMAKE_CTEST_COMMAND} ${cross_dir} -L "^kill$")
set_tests_properties(windows_kill PROPERTIES
  LABELS "windows;kill" TIMEOUT 900 FIXTURES_REQUIRED orvel_windows_cross RESOURCE_LOCK orvel_wine)
