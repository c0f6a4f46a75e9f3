# The demangler fuzz target (tools/fuzz/demangle_fuzz.cc): off by default,
# so the normal build is unchanged. It compiles the demangler sources itself
# with libFuzzer and the sanitizers, which needs clang.
option(TOOLCHAIN_FUZZ_DEMANGLE "Build the libFuzzer target for the demanglers (clang only)" OFF)
if(TOOLCHAIN_FUZZ_DEMANGLE)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TOOLCHAIN_FUZZ_DEMANGLE needs clang: configure with -DCMAKE_CXX_COMPILER=clang++")
  endif()
  file(GLOB demangle_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/support/demangle*.cc)
  add_executable(demangle_fuzz ${CMAKE_SOURCE_DIR}/tools/fuzz/demangle_fuzz.cc ${demangle_sources}
                 ${CMAKE_SOURCE_DIR}/support/char_class.cc ${CMAKE_SOURCE_DIR}/support/xmalloc.cc)
  target_compile_options(demangle_fuzz PRIVATE -fsanitize=fuzzer,address,undefined -fno-omit-frame-pointer)
  target_link_options(demangle_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
endif()
