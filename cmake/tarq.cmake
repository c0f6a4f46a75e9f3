# Generated sources of the linker core: the script grammar (bison) and the
# script lexer (flex).
#
# Every linker layer includes "tarq/tarqgram.h" for the token codes (they are
# also the operator codes of expression nodes), so the grammar is generated
# once at configure time, before anything compiles, and kept current at build
# time by the rules below. The generated files live under generated/ in the
# build tree: a tarq/ folder at its top would collide with the program.
find_program(TARQ_BISON NAMES bison REQUIRED)
find_program(TARQ_FLEX NAMES flex REQUIRED)

set(TARQ_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
set(TARQ_GRAM_Y ${CMAKE_SOURCE_DIR}/tarq/tarqgram.y)
set(TARQ_LEX_L ${CMAKE_SOURCE_DIR}/tarq/tarqlex.l)
set(TARQ_GRAM_CC ${TARQ_GENERATED_DIR}/tarq/tarqgram.cc)
set(TARQ_GRAM_H ${TARQ_GENERATED_DIR}/tarq/tarqgram.h)
set(TARQ_LEX_CC ${TARQ_GENERATED_DIR}/tarq/tarqlex.cc)

file(MAKE_DIRECTORY ${TARQ_GENERATED_DIR}/tarq)
if(NOT EXISTS ${TARQ_GRAM_H} OR NOT EXISTS ${TARQ_GRAM_CC})
  execute_process(
    COMMAND ${TARQ_BISON} -Wall -Werror --defines=${TARQ_GRAM_H} -o ${TARQ_GRAM_CC} ${TARQ_GRAM_Y}
    RESULT_VARIABLE tarq_gram_result)
  if(NOT tarq_gram_result EQUAL 0)
    message(FATAL_ERROR "generating the script grammar failed")
  endif()
endif()

add_custom_command(
  OUTPUT ${TARQ_GRAM_CC} ${TARQ_GRAM_H}
  COMMAND ${TARQ_BISON} -Wall -Werror --defines=${TARQ_GRAM_H} -o ${TARQ_GRAM_CC} ${TARQ_GRAM_Y}
  DEPENDS ${TARQ_GRAM_Y}
  COMMENT "Generating the linker script grammar"
  VERBATIM)
add_custom_command(
  OUTPUT ${TARQ_LEX_CC}
  COMMAND ${TARQ_FLEX} -o ${TARQ_LEX_CC} ${TARQ_LEX_L}
  DEPENDS ${TARQ_LEX_L}
  COMMENT "Generating the linker script lexer"
  VERBATIM)
add_custom_target(tarq_generated DEPENDS ${TARQ_GRAM_CC} ${TARQ_GRAM_H} ${TARQ_LEX_CC})
target_sources(tarqcore PRIVATE ${TARQ_GRAM_CC} ${TARQ_LEX_CC})
target_include_directories(tarqcore PUBLIC ${TARQ_GENERATED_DIR})
# The generated parser and scanner are not ours to tidy: keep their warnings
# out of the build log.
set_source_files_properties(${TARQ_GRAM_CC} ${TARQ_LEX_CC} PROPERTIES
  COMPILE_OPTIONS "-Wno-unused-function;-Wno-sign-compare;-Wno-unused-parameter")
foreach(lib tarqcore tarqemul)
  add_dependencies(${lib} tarq_generated)
endforeach()

# The script parser fuzz target (tools/fuzz/tarq_script_fuzz.cc): off by
# default, so the normal build is unchanged. Every library is compiled with
# the fuzzer's coverage and the sanitizers; this needs clang.
option(TOOLCHAIN_FUZZ_SCRIPT "Build the libFuzzer target for the linker script parser (clang only)" OFF)
if(TOOLCHAIN_FUZZ_SCRIPT)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TOOLCHAIN_FUZZ_SCRIPT needs clang: configure with -DCMAKE_CXX_COMPILER=clang++")
  endif()
  foreach(lib support olib olib_elf olib_aarch64 olib_arm olib_x86 ctf tarqcore tarqemul)
    target_compile_options(${lib} PRIVATE -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  endforeach()
  add_executable(tarq_script_fuzz ${CMAKE_SOURCE_DIR}/tools/fuzz/tarq_script_fuzz.cc)
  target_compile_options(tarq_script_fuzz PRIVATE -fsanitize=fuzzer,address,undefined -fno-omit-frame-pointer)
  # The target closes the script files each parse opened (see the file).
  target_link_options(tarq_script_fuzz PRIVATE -fsanitize=fuzzer,address,undefined -Wl,--wrap=fopen)
  target_link_libraries(tarq_script_fuzz PRIVATE tarqemul tarqcore ctf olib olib_elf olib_aarch64 olib_arm olib_x86
                        support ZLIB::ZLIB ${CMAKE_DL_LIBS})
endif()
