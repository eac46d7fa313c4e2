# Initial cache for the Windows cross build (cmake -C): every module and both programs, the tests
# that run on Windows (the Windows tests of each module beside its other tests, tests/windows for
# the import check) and the stand-ins of the outside programs. FORCE: a reconfigure of an existing
# cross tree takes the lists as they are now.
set(ORVEL_MODULES "" CACHE STRING "Folders of src/ and cmd/ to build (empty: all)" FORCE)
set(ORVEL_TEST_MODULES base byedpi clashapi cmd config http kill logger netdetect netutil process
  shell singbox standins support sysinfo tun windows CACHE STRING "Folders of tests/ to build" FORCE)
set(ORVEL_BUILD_BENCHMARKS OFF CACHE BOOL "" FORCE)
