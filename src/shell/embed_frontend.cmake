# Writes the file table of the built page: every file under DIST_DIR, compiled in with .incbin.
#   cmake -DDIST_DIR=<frontend/dist> -DOUTPUT=<file.cpp> -DDEPFILE=<file.d> -P embed_frontend.cmake
# The depfile lists every file, so that the table is written again (and recompiled) when any of
# them changes.
if(NOT EXISTS "${DIST_DIR}/index.html")
  message(FATAL_ERROR "embed_frontend: ${DIST_DIR}/index.html is missing; build the page with "
                      "'npm ci && npm run build' in frontend/")
endif()
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${DIST_DIR}" "${DIST_DIR}/*")
list(SORT files)

set(asm "")
set(table "")
set(deps "")
set(i 0)
foreach(rel IN LISTS files)
  if(rel MATCHES "[\"\\\\\n]")
    message(FATAL_ERROR "embed_frontend: unsupported file name ${rel}")
  endif()
  set(abs "${DIST_DIR}/${rel}")
  set(sym "orvel_frontend_${i}")
  string(APPEND asm
    "__asm__(ORVEL_RODATA \"\\n.balign 16\\n${sym}_begin:\\n.incbin \\\"${abs}\\\"\\n${sym}_end:\\n.byte 0\\n\" ORVEL_RODATA_END);\n"
    "extern \"C\" const char ${sym}_begin[] __asm__(\"${sym}_begin\");\n"
    "extern \"C\" const char ${sym}_end[] __asm__(\"${sym}_end\");\n")
  string(APPEND table
    "    {\"${rel}\", std::string_view(${sym}_begin, static_cast<std::size_t>(${sym}_end - ${sym}_begin))},\n")
  string(REPLACE " " "\\ " dep "${abs}")
  string(APPEND deps " ${dep}")
  math(EXPR i "${i} + 1")
endforeach()

file(WRITE "${OUTPUT}"
"// Generated from frontend/dist by src/shell/embed_frontend.cmake; do not edit.
#include <cstddef>
#include <string_view>

#include \"shell/bridge.h\"

// Read-only data, and the return to the code section after it (PE has no .previous).
#if defined(_WIN32)
#define ORVEL_RODATA \".section .rdata,\\\"dr\\\"\"
#define ORVEL_RODATA_END \".text\\n\"
#else
#define ORVEL_RODATA \".section .rodata\"
#define ORVEL_RODATA_END \".previous\\n\"
#endif
${asm}
namespace orvel::shell {

std::span<const Asset> FrontendAssets() {
  static const Asset kAssets[] = {
${table}  };
  return kAssets;
}

}  // namespace orvel::shell
")
string(REPLACE " " "\\ " out_dep "${OUTPUT}")
file(WRITE "${DEPFILE}" "${out_dep}:${deps}\n")
