# The PE reader's fuzz target (tools/fuzz/pe_fuzz.cc): off by default, so
# the normal build is unchanged. It links the object-file libraries of this
# build, compiled with the fuzzer's coverage instrumentation through the
# sanitizer flags below, which needs clang.
option(TOOLCHAIN_FUZZ_PE "Build the libFuzzer target for the PE reader (clang only)" OFF)
if(TOOLCHAIN_FUZZ_PE)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TOOLCHAIN_FUZZ_PE needs clang: configure with -DCMAKE_CXX_COMPILER=clang++")
  endif()
  foreach(lib ${OLIB_ALL} support)
    target_compile_options(${lib} PRIVATE -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  endforeach()
  add_executable(pe_fuzz ${CMAKE_SOURCE_DIR}/tools/fuzz/pe_fuzz.cc)
  target_include_directories(pe_fuzz PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  target_link_libraries(pe_fuzz PRIVATE ${OLIB_ALL} support ZLIB::ZLIB ${CMAKE_DL_LIBS})
  target_compile_options(pe_fuzz PRIVATE -fsanitize=fuzzer,address,undefined -fno-omit-frame-pointer)
  target_link_options(pe_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
endif()
