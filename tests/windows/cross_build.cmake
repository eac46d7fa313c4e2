# The Windows cross build inside the native build (ORVEL_WINDOWS_TESTS): an external project in
# <build>/windows configured with cmake/toolchain-mingw64.cmake and cmake/cross/windows-minimal.cmake,
# and tests that run its CTest tests under wine, all labelled "windows". The cross build itself is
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

set(ORVEL_WINDOWS_JOBS 2 CACHE STRING "Parallel jobs of the Windows cross build")
set(cross_dir ${CMAKE_BINARY_DIR}/windows)
include(ExternalProject)
ExternalProject_Add(orvel_windows_cross
  SOURCE_DIR ${CMAKE_SOURCE_DIR}
  BINARY_DIR ${cross_dir}
  CMAKE_ARGS
    -C${CMAKE_SOURCE_DIR}/cmake/cross/windows-minimal.cmake
    -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/toolchain-mingw64.cmake
    -DCMAKE_BUILD_TYPE=
  BUILD_COMMAND ${CMAKE_COMMAND} --build ${cross_dir} -j ${ORVEL_WINDOWS_JOBS}
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON
  EXCLUDE_FROM_ALL ON
  USES_TERMINAL_BUILD ON)
# A change of the module lists reconfigures the cross tree.
ExternalProject_Add_StepDependencies(orvel_windows_cross configure
  ${CMAKE_SOURCE_DIR}/cmake/cross/windows-minimal.cmake)

add_test(NAME windows_build
  COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target orvel_windows_cross)
set_tests_properties(windows_build PROPERTIES
  LABELS windows TIMEOUT 3600 RUN_SERIAL ON FIXTURES_SETUP orvel_windows_cross)

# The tests below share one wine prefix and its wine server; they run one at a time
# (RESOURCE_LOCK), so that the time limits of the cases under wine do not depend on a second suite
# competing for the same server.
# One test per module label whose tests the cross build runs (ORVEL_TEST_MODULES of
# cmake/cross/windows-minimal.cmake), plus the Windows-only tests ("win." cases).
set(ORVEL_WINDOWS_TEST_LABELS base logger engine)
foreach(label IN LISTS ORVEL_WINDOWS_TEST_LABELS)
  add_test(NAME windows_${label}
    COMMAND ${CMAKE_CTEST_COMMAND} --test-dir ${cross_dir} -L "^${label}$"
            --output-on-failure --no-tests=error)
  set_tests_properties(windows_${label} PROPERTIES
    LABELS windows TIMEOUT 900 FIXTURES_REQUIRED orvel_windows_cross RESOURCE_LOCK orvel_wine)
endforeach()
add_test(NAME windows_platform
  COMMAND ${CMAKE_CTEST_COMMAND} --test-dir ${cross_dir} -R "^win\\." --output-on-failure
          --no-tests=error)
set_tests_properties(windows_platform PROPERTIES
  LABELS windows TIMEOUT 900 FIXTURES_REQUIRED orvel_windows_cross RESOURCE_LOCK orvel_wine)
