# Initial cache for the Windows cross build (cmake -C): the modules that need none of gRPC,
# libcurl, libzip or a web view, with their tests and the Windows-only tests.
set(ORVEL_MODULES
    base config logger process procgroup sysinfo netutil tun netdetect
    singbox clashapi byedpi service resources orvel-service windows
    CACHE STRING "Folders of src/, cmd/ and tests/ to build")
set(ORVEL_BUILD_BENCHMARKS OFF CACHE BOOL "")
