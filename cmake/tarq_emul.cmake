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

# The core lists the emulations and the emulations call the core: the two
# libraries are one unit at link time.
target_link_libraries(tarqcore PUBLIC tarqemul)
set_property(TARGET tarqcore APPEND PROPERTY LINK_INTERFACE_MULTIPLICITY 3)
