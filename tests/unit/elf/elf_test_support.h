// Shared by the ELF unit tests: the library's messages collected into a
// string instead of printed, symbols for objects the tests write, and paths
// of scratch files in a folder of the test program's own.
#pragma once
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <unistd.h>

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

// The folder of this test program's scratch files, made at its first use
// and removed at exit.  Test programs run side by side (ctest -j), and
// several write files of the same names (link_out.o): a folder of their
// own keeps one program from reading what another wrote.  A forked child
// that ends through exit() (a link's fatal error) leaves it to the parent.
inline const std::string &scratch_dir() {
  static const struct folder {
    std::string path;
    pid_t owner = getpid();
    folder() {
      const char *tmp = std::getenv("TMPDIR");
      std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/elf_test_XXXXXX";
      if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("elf_test: mkdtemp");
        std::abort();
      }
      path = pattern;
    }
    ~folder() {
      if (getpid() != owner) return;
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } made;
  return made.path;
}

inline std::string temp_path(const std::string &name) { return scratch_dir() + "/" + name; }

}  // namespace elf_test
