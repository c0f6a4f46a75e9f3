# The object and archive reader fuzz targets (tools/fuzz/olib_object_fuzz.cc,
# tools/fuzz/olib_archive_fuzz.cc), each behind its own option, off by
# default so the normal build is unchanged. The libraries they reach are
# compiled with the fuzzer's coverage and the sanitizers; this needs clang.
# UBSan findings stop the run so that the fuzzer keeps the input.
option(TOOLCHAIN_FUZZ_OBJECT "Build the libFuzzer target for object recognition and the object readers (clang only)" OFF)
option(TOOLCHAIN_FUZZ_ARCHIVE "Build the libFuzzer target for the archive reader (clang only)" OFF)
foreach(kind OBJECT ARCHIVE)
  if(NOT TOOLCHAIN_FUZZ_${kind})
    continue()
  endif()
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TOOLCHAIN_FUZZ_${kind} needs clang: configure with -DCMAKE_CXX_COMPILER=clang++")
  endif()
  string(TOLOWER ${kind} name)
  foreach(lib support olib olib_elf olib_aarch64 olib_arm olib_x86)
    target_compile_options(${lib} PRIVATE -fsanitize=fuzzer-no-link,address,undefined
                           -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  endforeach()
  add_executable(olib_${name}_fuzz ${CMAKE_SOURCE_DIR}/tools/fuzz/olib_${name}_fuzz.cc)
  target_compile_options(olib_${name}_fuzz PRIVATE -fsanitize=fuzzer,address,undefined
                         -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(olib_${name}_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(olib_${name}_fuzz PRIVATE ${OLIB_ALL} support ZLIB::ZLIB)
endforeach()
