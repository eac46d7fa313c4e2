# Cross build for 64-bit Windows with Debian's mingw-w64 (posix thread model, for std::thread and
# std::mutex). Programs are linked statically so that they run under wine without extra DLLs.
#
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake
#
# Header-only libraries (fmt, spdlog, nlohmann-json) and GoogleTest come from Debian's packaged
# sources and are set up for the target by cmake/cross/ (see cmake/cross/README.md); zlib comes from
# libz-mingw-w64-dev. Tests run under wine (CMAKE_CROSSCOMPILING_EMULATOR), so CTest works in the
# cross tree as it does in the native one.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ORVEL_MINGW_TRIPLET x86_64-w64-mingw32)
find_program(ORVEL_MINGW_CC ${ORVEL_MINGW_TRIPLET}-gcc-posix REQUIRED)
find_program(ORVEL_MINGW_CXX ${ORVEL_MINGW_TRIPLET}-g++-posix REQUIRED)
find_program(ORVEL_MINGW_RC ${ORVEL_MINGW_TRIPLET}-windres)
set(CMAKE_C_COMPILER ${ORVEL_MINGW_CC})
set(CMAKE_CXX_COMPILER ${ORVEL_MINGW_CXX})
if(ORVEL_MINGW_RC)
  set(CMAKE_RC_COMPILER ${ORVEL_MINGW_RC})
endif()

# Target libraries and config files: the mingw sysroot, our own package stubs and the libraries
# that scripts/windows-deps.sh builds (gRPC, protobuf, libzip and theirs; ORVEL_WINDOWS_DEPS, from
# the cache or the environment); programs of the build machine are still found on the host.
if(NOT ORVEL_WINDOWS_DEPS AND DEFINED ENV{ORVEL_WINDOWS_DEPS})
  set(ORVEL_WINDOWS_DEPS $ENV{ORVEL_WINDOWS_DEPS})
endif()
set(CMAKE_FIND_ROOT_PATH /usr/${ORVEL_MINGW_TRIPLET} ${CMAKE_CURRENT_LIST_DIR}/cross ${ORVEL_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Let FindGTest and friends prefer the package stubs in cmake/cross/.
set(CMAKE_FIND_PACKAGE_PREFER_CONFIG ON)

# The oldest Windows the programs run on is Windows 7 SP1, so its API level is the one they are
# compiled against: a newer call is not even declared, and code that wants one looks it up at run
# time with a fallback (tests/windows/check_imports.py checks the programs' import tables against
# what Windows 7 SP1 has). Unicode Win32 calls.
set(ORVEL_WIN_API_DEFS "-D_WIN32_WINNT=0x0601 -DWINVER=0x0601")
set(ORVEL_WIN_DEFS "${ORVEL_WIN_API_DEFS} -DUNICODE -D_UNICODE -DNOMINMAX -DWIN32_LEAN_AND_MEAN")
set(CMAKE_C_FLAGS_INIT "${ORVEL_WIN_DEFS}")
set(CMAKE_CXX_FLAGS_INIT "${ORVEL_WIN_DEFS}")
# A tree configured with another API level keeps its flags in the cache, where the lines above no
# longer reach: the level there is replaced, the rest of the flags left as they are.
foreach(lang C CXX)
  if(DEFINED CACHE{CMAKE_${lang}_FLAGS})
    set(flags "$CACHE{CMAKE_${lang}_FLAGS}")
    string(REGEX REPLACE "-D_WIN32_WINNT=0x[0-9A-Fa-f]+ -DWINVER=0x[0-9A-Fa-f]+"
                         "${ORVEL_WIN_API_DEFS}" updated "${flags}")
    if(NOT updated STREQUAL flags)
      set(CMAKE_${lang}_FLAGS "${updated}" CACHE STRING "Flags used by the compiler" FORCE)
    endif()
  endif()
endforeach()
# zlib from libz-mingw-w64-dev, the static archive.
set(ZLIB_USE_STATIC_LIBS ON)
# GCC 12's libstdc++.a for mingw also defines std::type_info::operator==, which C++23 code emits
# inline as well; both definitions are the same function, so the linker may take either.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++ -Wl,--allow-multiple-definition")

# Test programs run under wine with a private prefix inside the build directory ("wineprefix").
get_filename_component(ORVEL_SOURCE_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${ORVEL_SOURCE_ROOT}/scripts/wine-exec.sh)
