// Test doubles of the assembler-core symbols (see core_doubles.h).
#include "tests/unitx/kivfp/core_doubles.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "kiv/config/flonum.h"

// Keeps the state the assembler core would own and gives its hooks bodies a test can observe. A
// test calls reset, points input_line_pointer at its text and runs the conversion, which may write
// bytes through md_number_to_chars or report through as_bad. Both fatal paths leave by exception,
// so control never returns to their caller.
asm_flonum generic_floating_point_number;
char* input_line_pointer;

namespace kivfp_test {

bool big_endian = false;

std::vector<std::string>& errors() {
  static std::vector<std::string> list;
  return list;
}

void reset() {
  errors().clear();
  big_endian = false;
  input_line_pointer = nullptr;
}

namespace {

std::string format_message(const char* format, va_list args) {
  char buffer[512];
  std::vsnprintf(buffer, sizeof buffer, format, args);
  return buffer;
}

}  // namespace
}  // namespace kivfp_test

void md_number_to_chars(char* buf, std::uint64_t value, int n) {
  for (int i = 0; i < n; ++i) {
    // For 0x11223344 with n = 4, the first byte has shift 24 and is 0x11 in big-endian order, or
    // shift 0 and 0x44 otherwise.
    const int shift = 8 * (kivfp_test::big_endian ? n - 1 - i : i);
    buf[i] = static_cast<char>((value >> shift) & 0xff);
  }
}

void as_bad(const char* format, ...) {
  va_list args;
  va_start(args, format);
  kivfp_test::errors().push_back(kivfp_test::format_message(format, args));
  va_end(args);
}

[[noreturn]] void as_fatal(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string message = kivfp_test::format_message(format, args);
  va_end(args);
  throw kivfp_test::fatal_error(message);
}

[[noreturn]] void as_abort(const char* file, int line, const char* function) {
  throw kivfp_test::fatal_error(std::string("internal error in ") + function + " at " + file + ":" +
                                std::to_string(line));
}
