# --- Windows installer ---
# packaging/windows/build-installer.sh on the cross-built programs, then the installer run under
# wine in a prefix of the test's own (build_windows_installers.sh and windows_installer_test.sh
# say what each checks). Needs the Windows cross build (ORVEL_WINDOWS_TESTS, as scripts/test.sh
# configures it), makensis (Debian's nsis) and wine.
if(NOT ORVEL_WINDOWS_TESTS)
  return()
endif()
find_program(ORVEL_MAKENSIS makensis)
find_program(ORVEL_WINE wine)
if(NOT ORVEL_MAKENSIS OR NOT ORVEL_WINE)
  message(WARNING "The Windows installer tests are left out: makensis (nsis) or wine is missing "
                  "(scripts/setup.sh installs both)")
  return()
endif()

set(ORVEL_WIN_SETUP_DIR ${CMAKE_CURRENT_BINARY_DIR}/windows-installer)
set(ORVEL_WIN_SETUP_NAME OrvelVPN-${ORVEL_VERSION}-setup.exe)
add_test(NAME package_windows_installer_build
         COMMAND ${CMAKE_CURRENT_LIST_DIR}/build_windows_installers.sh ${ORVEL_WIN_SETUP_DIR})
# The programs of the cross build in this build tree (fixture orvel_windows_cross of tests/windows).
set_tests_properties(package_windows_installer_build PROPERTIES
  LABELS package TIMEOUT 600
  ENVIRONMENT ORVEL_WINDOWS_BIN=${CMAKE_BINARY_DIR}/windows/bin
  FIXTURES_REQUIRED orvel_windows_cross FIXTURES_SETUP orvel_windows_installer)

add_test(NAME package_windows_installer
         COMMAND ${CMAKE_CURRENT_LIST_DIR}/windows_installer_test.sh
                 ${ORVEL_WIN_SETUP_DIR}/plain/${ORVEL_WIN_SETUP_NAME}
                 ${ORVEL_WIN_SETUP_DIR}/with-engines/${ORVEL_WIN_SETUP_NAME}
                 ${ORVEL_WIN_SETUP_DIR}/engines ${ORVEL_WIN_SETUP_DIR}/wine
                 ${CMAKE_BINARY_DIR}/windows/standins)
# Also upgrades and a purge over links planted in the data folder (label security), and an upgrade
# of a running, connected installation with the Windows stand-ins of the outside programs.
set_tests_properties(package_windows_installer PROPERTIES
  LABELS "package;security" TIMEOUT 900 FIXTURES_REQUIRED orvel_windows_installer)
