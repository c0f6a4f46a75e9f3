# Generated sources of the object-file library: the generic relocation codes
# (enumeration and name table) come from tools/olib/reloc_codes.txt.
#
# Every layer includes "olib/olib.h", which includes the generated header, so
# the header is produced once at configure time (it must exist before any
# library compiles) and kept current at build time by the rule below.
find_program(OLIB_PYTHON3 NAMES python3 REQUIRED)

set(OLIB_RELOC_DATA ${CMAKE_SOURCE_DIR}/tools/olib/reloc_codes.txt)
set(OLIB_RELOC_GEN ${CMAKE_SOURCE_DIR}/tools/olib/gen_reloc_codes.py)
set(OLIB_RELOC_H ${CMAKE_BINARY_DIR}/olib/reloc_codes.h)
set(OLIB_RELOC_CC ${CMAKE_BINARY_DIR}/olib/reloc_code_names.cc)

file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/olib)
if(NOT EXISTS ${OLIB_RELOC_H} OR NOT EXISTS ${OLIB_RELOC_CC})
  execute_process(
    COMMAND ${OLIB_PYTHON3} ${OLIB_RELOC_GEN} ${OLIB_RELOC_DATA} ${OLIB_RELOC_H} ${OLIB_RELOC_CC}
    RESULT_VARIABLE olib_gen_result)
  if(NOT olib_gen_result EQUAL 0)
    message(FATAL_ERROR "generating the relocation codes failed")
  endif()
endif()

add_custom_command(
  OUTPUT ${OLIB_RELOC_H} ${OLIB_RELOC_CC}
  COMMAND ${OLIB_PYTHON3} ${OLIB_RELOC_GEN} ${OLIB_RELOC_DATA} ${OLIB_RELOC_H} ${OLIB_RELOC_CC}
  DEPENDS ${OLIB_RELOC_DATA} ${OLIB_RELOC_GEN}
  COMMENT "Generating the generic relocation codes"
  VERBATIM)
add_custom_target(olib_generated DEPENDS ${OLIB_RELOC_H} ${OLIB_RELOC_CC})
target_sources(olib PRIVATE ${OLIB_RELOC_CC})

foreach(lib olib olib_elf olib_aarch64 olib_arm olib_x86 opcodes kivcore kivconfig ctf tarqcore tarqemul)
  add_dependencies(${lib} olib_generated)
endforeach()
