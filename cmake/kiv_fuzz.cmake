# The assembler fuzz target (tools/fuzz/kiv_fuzz.cc): off by default, so the
# normal build is unchanged. The assembler and the libraries under it are
# compiled with the fuzzer's coverage and the sanitizers; this needs clang,
# and ld.lld for the script that gathers the libraries' writable data, which
# the target puts back after each assembly. TOOLCHAIN_IN_PROCESS_RUNS lets
# an assembly end without ending the process.
option(TOOLCHAIN_FUZZ_KIV "Build the libFuzzer target for the assembler (clang only)" OFF)
if(TOOLCHAIN_FUZZ_KIV)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TOOLCHAIN_FUZZ_KIV needs clang: configure with -DCMAKE_CXX_COMPILER=clang++")
  endif()
  # Each global in a section of its own, and the address sanitizer's
  # descriptions of globals in sections of their own, so that the run-state
  # script gathers the program's globals without the sanitizers' data.
  set(kiv_fuzz_options -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
      -fno-omit-frame-pointer -fdata-sections -fsanitize-address-globals-dead-stripping)
  foreach(lib support olib olib_elf olib_aarch64 olib_arm olib_x86 opcodes kivcore kivconfig)
    target_compile_options(${lib} PRIVATE ${kiv_fuzz_options})
  endforeach()
  # The assembler and the support library are compiled a second time for
  # the target, with TOOLCHAIN_IN_PROCESS_RUNS, into one library of their
  # own; the tree's kiv, tarq and tests keep the normal build of them. The
  # copy comes first in the target's link and so provides every symbol the
  # two would both define.
  set(kiv_runs_sources)
  foreach(dir support kiv kiv/config)
    file(GLOB dir_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cc)
    list(FILTER dir_sources EXCLUDE REGEX "_main\\.cc$")
    list(APPEND kiv_runs_sources ${dir_sources})
  endforeach()
  add_library(kiv_fuzz_runs STATIC ${kiv_runs_sources})
  target_compile_definitions(kiv_fuzz_runs PRIVATE TOOLCHAIN_IN_PROCESS_RUNS)
  target_compile_options(kiv_fuzz_runs PRIVATE ${kiv_fuzz_options})
  add_dependencies(kiv_fuzz_runs olib_generated opcodes)
  add_executable(kiv_fuzz ${CMAKE_SOURCE_DIR}/tools/fuzz/kiv_fuzz.cc)
  target_compile_definitions(kiv_fuzz PRIVATE TOOLCHAIN_IN_PROCESS_RUNS)
  # The target's own code is left without coverage: its paths are the same
  # in every run and would only add to what the fuzzer tracks per run.
  target_compile_options(kiv_fuzz PRIVATE -fsanitize=address,undefined -fno-sanitize-recover=undefined
                         -fno-omit-frame-pointer)
  target_link_options(kiv_fuzz PRIVATE -fsanitize=fuzzer,address,undefined -fuse-ld=lld
                      -Wl,-T,${CMAKE_SOURCE_DIR}/tools/fuzz/kiv_run_state.ld)
  set_property(TARGET kiv_fuzz APPEND PROPERTY LINK_DEPENDS ${CMAKE_SOURCE_DIR}/tools/fuzz/kiv_run_state.ld)
  target_link_libraries(kiv_fuzz PRIVATE kiv_fuzz_runs opcodes ${OLIB_ALL} support ZLIB::ZLIB)
endif()
