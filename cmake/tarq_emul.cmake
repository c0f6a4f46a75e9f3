# Generated sources of the linker's emulations: the compiled-in default
# linker scripts, produced from one template by tools/tarq/gen_scripts.py.
find_program(TARQ_PYTHON3 NAMES python3 REQUIRED)

set(TARQ_SCRIPTS_GEN ${CMAKE_SOURCE_DIR}/tools/tarq/gen_scripts.py)
set(TARQ_SCRIPTS_CC ${CMAKE_BINARY_DIR}/generated/tarq/emul/tarq_builtin_scripts.cc)

file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/generated/tarq/emul)
add_custom_command(
  OUTPUT ${TARQ_SCRIPTS_CC}
  COMMAND ${TARQ_PYTHON3} ${TARQ_SCRIPTS_GEN} ${TARQ_SCRIPTS_CC}
  DEPENDS ${TARQ_SCRIPTS_GEN}
  COMMENT "Generating the default linker scripts"
  VERBATIM)
target_sources(tarqemul PRIVATE ${TARQ_SCRIPTS_CC})

# The bare-metal emulations read their scripts from files: the program
# finds them in the "tarqscripts" folder beside it in the build tree, and
# below PREFIX/aarch64-linux-zent/lib once installed.
set(TARQ_SCRIPT_FILES_DIR ${CMAKE_BINARY_DIR}/tarqscripts)
set(TARQ_SCRIPT_FILES)
foreach(emulation aarch64elf aarch64elfb aarch64elf32 aarch64elf32b armelf armelfb)
  foreach(variant xu xr xbn xn xdwe xdw xdce xdc xde xd xswe xsw xsce xsc xse xs xwe xw xce xc xe x)
    list(APPEND TARQ_SCRIPT_FILES ${TARQ_SCRIPT_FILES_DIR}/${emulation}.${variant})
  endforeach()
endforeach()
add_custom_command(
  OUTPUT ${TARQ_SCRIPT_FILES}
  COMMAND ${TARQ_PYTHON3} ${TARQ_SCRIPTS_GEN} --files ${TARQ_SCRIPT_FILES_DIR}
  DEPENDS ${TARQ_SCRIPTS_GEN}
  COMMENT "Generating the linker script files of the bare-metal emulations"
  VERBATIM)
add_custom_target(tarqscripts ALL DEPENDS ${TARQ_SCRIPT_FILES})
install(DIRECTORY ${TARQ_SCRIPT_FILES_DIR} DESTINATION aarch64-linux-zent/lib)

# The core lists the emulations and the emulations call the core: the two
# libraries are one unit at link time.
target_link_libraries(tarqcore PUBLIC tarqemul)
set_property(TARGET tarqcore APPEND PROPERTY LINK_INTERFACE_MULTIPLICITY 3)
