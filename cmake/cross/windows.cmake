# Initial cache for the Windows cross build (cmake -C): every module and both programs, the tests
# that run on Windows (tests/windows holds the Windows-only ones and the tests of the programs under
# wine) and the stand-ins of the outside programs. FORCE: a reconfigure of an existing cross tree
# takes the lists as they are now.
set(ORVEL_MODULES "" CACHE STRING "Folders of src/ and cmd/ to build (empty: all)" FORCE)
set(ORVEL_TEST_MODULES base logger engine standins support windows kill CACHE STRING "Folders of tests/ to build" FORCE)
set(ORVEL_BUILD_BENCHMARKS OFF CACHE BOOL "" FORCE)
