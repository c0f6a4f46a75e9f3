# The CTF opener's fuzz target (tools/fuzz/ctf_fuzz.cc): off by default, so
# the normal build is unchanged. It compiles the CTF library's sources itself
# with libFuzzer and the sanitizers, which needs clang; opening from object
# files is left out, so the object-file library is not needed.
option(TOOLCHAIN_FUZZ_CTF "Build the libFuzzer target for the CTF opener (clang only)" OFF)
if(TOOLCHAIN_FUZZ_CTF)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TOOLCHAIN_FUZZ_CTF needs clang: configure with -DCMAKE_CXX_COMPILER=clang++")
  endif()
  file(GLOB ctf_fuzz_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/ctf/*.cc)
  list(FILTER ctf_fuzz_sources EXCLUDE REGEX "ctf_open_olib\\.cc$")
  add_executable(ctf_fuzz ${CMAKE_SOURCE_DIR}/tools/fuzz/ctf_fuzz.cc ${ctf_fuzz_sources}
                 ${CMAKE_SOURCE_DIR}/support/htab.cc ${CMAKE_SOURCE_DIR}/support/xmalloc.cc
                 ${CMAKE_SOURCE_DIR}/support/utils.cc)
  target_link_libraries(ctf_fuzz PRIVATE ZLIB::ZLIB)
  target_compile_options(ctf_fuzz PRIVATE -fsanitize=fuzzer,address,undefined -fno-omit-frame-pointer)
  target_link_options(ctf_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
endif()

# The writable interface's fuzz target (tools/fuzz/ctf_write_fuzz.cc): call
# sequences checked against a model of the container. UBSan findings stop
# the run like ASan's do.
if(TOOLCHAIN_FUZZ_CTF)
  add_executable(ctf_write_fuzz ${CMAKE_SOURCE_DIR}/tools/fuzz/ctf_write_fuzz.cc ${ctf_fuzz_sources}
                 ${CMAKE_SOURCE_DIR}/support/htab.cc ${CMAKE_SOURCE_DIR}/support/xmalloc.cc
                 ${CMAKE_SOURCE_DIR}/support/utils.cc)
  target_link_libraries(ctf_write_fuzz PRIVATE ZLIB::ZLIB)
  target_compile_options(ctf_write_fuzz PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
                         -fno-omit-frame-pointer)
  target_link_options(ctf_write_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
endif()
