# The Windows cross build inside the native build (ORVEL_WINDOWS_TESTS): an external project in
# <build>/windows configured with cmake/toolchain-mingw64.cmake and cmake/cross/windows-minimal.cmake,
# and tests that run its CTest tests under wine, all labelled "windows".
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
  USES_TERMINAL_BUILD ON)
# A change of the module lists reconfigures the cross tree.
ExternalProject_Add_StepDependencies(orvel_windows_cross configure
  ${CMAKE_SOURCE_DIR}/cmake/cross/windows-minimal.cmake)

# One test per module label whose tests the cross build runs (ORVEL_TEST_MODULES of
# cmake/cross/windows-minimal.cmake), plus the Windows-only tests ("win." cases).
set(ORVEL_WINDOWS_TEST_LABELS base)
foreach(label IN LISTS ORVEL_WINDOWS_TEST_LABELS)
  add_test(NAME windows_${label}
    COMMAND ${CMAKE_CTEST_COMMAND} --test-dir ${cross_dir} -L "^${label}$"
            --output-on-failure --no-tests=error)
  set_tests_properties(windows_${label} PROPERTIES LABELS windows TIMEOUT 900)
endforeach()
add_test(NAME windows_platform
  COMMAND ${CMAKE_CTEST_COMMAND} --test-dir ${cross_dir} -R "^win\\." --output-on-failure
          --no-tests=error)
set_tests_properties(windows_platform PROPERTIES LABELS windows TIMEOUT 900)
