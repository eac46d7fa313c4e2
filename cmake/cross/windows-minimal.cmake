# Initial cache for the Windows cross build (cmake -C): the modules that need none of gRPC,
# libcurl, libzip or a web view, their tests where they run on Windows, and the Windows-only tests
# (tests/windows). FORCE: a reconfigure of an existing cross tree takes the lists as they are now.
set(ORVEL_MODULES
    base config logger process procgroup sysinfo netutil tun netdetect byedpi clashapi singbox
    service resources
    CACHE STRING "Folders of src/ and cmd/ to build" FORCE)
set(ORVEL_TEST_MODULES base logger engine windows CACHE STRING "Folders of tests/ to build" FORCE)
set(ORVEL_BUILD_BENCHMARKS OFF CACHE BOOL "")
