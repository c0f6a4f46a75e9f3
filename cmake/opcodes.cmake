# The opcode table of the AArch64 opcode library is generated from the rows
# in opcodes/rows by tools/opcodes/gen_table.py.
file(GLOB opcode_row_files CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/opcodes/rows/*.rows
  ${CMAKE_SOURCE_DIR}/opcodes/rows/ORDER
  ${CMAKE_SOURCE_DIR}/opcodes/rows/MNEMONICS)
set(opcode_table_cc ${CMAKE_BINARY_DIR}/opcodes/aarch64-tbl.cc)
add_custom_command(
  OUTPUT ${opcode_table_cc}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/opcodes
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tools/opcodes/gen_table.py
          ${CMAKE_SOURCE_DIR}/opcodes/rows ${opcode_table_cc}
  DEPENDS ${opcode_row_files}
          ${CMAKE_SOURCE_DIR}/tools/opcodes/gen_table.py
          ${CMAKE_SOURCE_DIR}/tools/opcodes/rows.py
  COMMENT "Generating the AArch64 opcode table"
  VERBATIM)
target_sources(opcodes PRIVATE ${opcode_table_cc})

# The decoding tree and alias chains of the disassembler come from the same
# rows (tools/opcodes/gen_dis.py).
set(opcode_dis_cc ${CMAKE_BINARY_DIR}/opcodes/aarch64-dis-2.cc)
add_custom_command(
  OUTPUT ${opcode_dis_cc}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/opcodes
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tools/opcodes/gen_dis.py
          ${CMAKE_SOURCE_DIR}/opcodes/rows ${opcode_dis_cc}
  DEPENDS ${opcode_row_files}
          ${CMAKE_SOURCE_DIR}/tools/opcodes/gen_dis.py
          ${CMAKE_SOURCE_DIR}/tools/opcodes/rows.py
  COMMENT "Generating the AArch64 decoding tree"
  VERBATIM)
target_sources(opcodes PRIVATE ${opcode_dis_cc})

# The disassembler reads the caller's symbols and sections and reports
# through the object-file library.
target_link_libraries(opcodes PUBLIC olib)

# Test helper: decodes words given on the command line or on standard input
# and prints them as the disassembler does.
add_executable(opcodes_disasm_words ${CMAKE_SOURCE_DIR}/tools/opcodes/disasm_words.cc)
target_link_libraries(opcodes_disasm_words PRIVATE opcodes ${OLIB_ALL} support ZLIB::ZLIB)

# The row checker's encoder driver: encodes and prints every row through the
# library (tools/opcodes/check_rows.py --encode runs it).
add_executable(opcodes_encode_rows ${CMAKE_SOURCE_DIR}/tools/opcodes/encode_rows.cc)
target_link_libraries(opcodes_encode_rows PRIVATE opcodes support)
