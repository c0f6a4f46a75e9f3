// Shared by the ELF unit tests: the library's messages collected into a
// string instead of printed, symbols for objects the tests write, and paths
// of scratch files in the build tree.
#pragma once
#include <cstdarg>
#include <cstdio>
#include <string>

#include "olib/olib.h"

namespace elf_test {

inline std::string messages;

inline void collect(const char *format, va_list ap) {
  char buf[512];
  std::vsnprintf(buf, sizeof buf, format, ap);
  messages += buf;
  messages += '\n';
}

// Collects the messages for its lifetime, starting from none.
struct quiet_errors {
  olib_error_handler_type old = olib_set_error_handler(collect);
  quiet_errors() { messages.clear(); }
  ~quiet_errors() { olib_set_error_handler(old); }
};

// A new symbol of OBJ for a symbol table the test writes.
inline olib_symbol *make_symbol(olib *obj, const char *name, olib_section *sec, uint64_t value, uint32_t flags) {
  olib_symbol *s = obj->target->make_empty_symbol(obj);
  s->name = name;
  s->section = sec;
  s->value = value;
  s->flags = flags;
  return s;
}

inline std::string temp_path(const std::string &name) { return std::string(TEST_BUILD_DIR) + "/" + name; }

}  // namespace elf_test
