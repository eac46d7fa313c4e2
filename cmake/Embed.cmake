# orvel_embed(<target> <namespace> ITEMS <symbol> <path> [<symbol> <path>...])
# Compiles each file into the target (assembler .incbin, so large files cost nothing at configure
# time) and declares it as `extern const std::string_view <namespace>::<symbol>` in the generated
# header <binary dir>/embedded/<target>_embedded.h. The data is followed by a NUL byte that the
# view does not include.
function(orvel_embed target ns)
  cmake_parse_arguments(E "" "" "ITEMS" ${ARGN})
  set(out_dir ${CMAKE_BINARY_DIR}/embedded)
  set(header ${out_dir}/${target}_embedded.h)
  set(source ${out_dir}/${target}_embedded.cpp)
  set(decls "")
  set(defs "")
  set(deps "")
  list(LENGTH E_ITEMS n)
  math(EXPR last "${n} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET E_ITEMS ${i} sym)
    list(GET E_ITEMS ${j} path)
    get_filename_component(path ${path} ABSOLUTE)
    list(APPEND deps ${path})
    set(asm_sym "orvel_embed_${target}_${sym}")
    string(MAKE_C_IDENTIFIER ${asm_sym} asm_sym)
    string(APPEND decls "extern const std::string_view ${sym};\n")
    string(APPEND defs
      "__asm__(ORVEL_RODATA \"\\n.balign 16\\n.globl ${asm_sym}_begin\\n${asm_sym}_begin:\\n.incbin \\\"${path}\\\"\\n.globl ${asm_sym}_end\\n${asm_sym}_end:\\n.byte 0\\n\" ORVEL_RODATA_END);\n"
      "extern \"C\" const char ${asm_sym}_begin[];\nextern \"C\" const char ${asm_sym}_end[];\n"
      "namespace ${ns} {\nconst std::string_view ${sym}(${asm_sym}_begin, static_cast<std::size_t>(${asm_sym}_end - ${asm_sym}_begin));\n}\n")
  endforeach()
  file(MAKE_DIRECTORY ${out_dir})
  file(CONFIGURE OUTPUT ${header} CONTENT "#pragma once\n#include <string_view>\nnamespace ${ns} {\n${decls}}  // namespace ${ns}\n" @ONLY)
  file(CONFIGURE OUTPUT ${source} CONTENT "#include \"${target}_embedded.h\"\n#include <cstddef>\n#if defined(_WIN32)\n#define ORVEL_RODATA \".section .rdata,\\\"dr\\\"\"\n#define ORVEL_RODATA_END \".text\\n\"\n#else\n#define ORVEL_RODATA \".section .rodata\"\n#define ORVEL_RODATA_END \".previous\\n\"\n#endif\n${defs}" @ONLY)
  target_sources(${target} PRIVATE ${source})
  set_source_files_properties(${source} PROPERTIES OBJECT_DEPENDS "${deps}")
  target_include_directories(${target} PUBLIC ${out_dir})
endfunction()
