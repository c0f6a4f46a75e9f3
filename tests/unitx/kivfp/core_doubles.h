// Stand-ins for the assembler-core symbols the floating-point conversion
// uses: the read position, the byte-order hook and the message functions.
// Errors are collected so that tests can check them; fatal errors and
// internal errors throw, since the real ones do not return.
#ifndef TESTS_UNITX_KIVFP_CORE_DOUBLES_H
#define TESTS_UNITX_KIVFP_CORE_DOUBLES_H

#include <stdexcept>
#include <string>
#include <vector>

namespace kivfp_test {

struct fatal_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Messages reported through as_bad since the last reset.
std::vector<std::string>& errors();

// Byte order md_number_to_chars writes in.
extern bool big_endian;

void reset();

}  // namespace kivfp_test

#endif
