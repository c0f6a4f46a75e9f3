# The opcode table of the AArch64 opcode library is generated from the rows
# in opcodes/rows by tools/opcodes/gen_table.py.
file(GLOB opcode_row_files CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/opcodes/rows/*.rows
  ${CMAKE_SOURCE_DIR}/opcodes/rows/ORDER
  ${CMAKE_SOURCE_DIR}/opcodes/rows/MNEMONICS)
# Runs one generator of tools/opcodes over the rows into a source of the
# opcodes library.
function(opcode_generator script output comment)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/opcodes
    COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tools/opcodes/${script}
            ${CMAKE_SOURCE_DIR}/opcodes/rows ${output}
    DEPENDS ${opcode_row_files}
            ${CMAKE_SOURCE_DIR}/tools/opcodes/${script}
            ${CMAKE_SOURCE_DIR}/tools/opcodes/rows.py
    COMMENT "${comment}"
    VERBATIM)
  target_sources(opcodes PRIVATE ${output})
endfunction()

opcode_generator(gen_table.py ${CMAKE_BINARY_DIR}/opcodes/aarch64-tbl.cc
                 "Generating the AArch64 opcode table")
# The decoding tree and alias chains of the disassembler come from the same
# rows.
opcode_generator(gen_dis.py ${CMAKE_BINARY_DIR}/opcodes/aarch64-dis-2.cc
                 "Generating the AArch64 decoding tree")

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
