// Test-only reader of core files through the library: recognises FILE as a
// core file and prints what the library makes of it, for the end-to-end
// tests to compare with llvm-readelf --notes and the program headers.
//
//   olib_core FILE
// Lines:
//   P pid            S signal            C command (or -)
//   N section-name size file-position flags-in-hex
//   R hex bytes of the .reg section (the registers of the dumping thread)
// Exit status 1 with a message when FILE is not a core file.
#include <cinttypes>
#include <cstdio>
#include <vector>

#include "olib/elf/elf_olib.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: olib_core FILE\n");
    return 1;
  }
  olib_init();
  olib *obj = olib_openr(argv[1], nullptr);
  if (obj == nullptr || !olib_check_format(obj, olib_core)) {
    std::fprintf(stderr, "olib_core: %s: %s\n", argv[1], olib_errmsg(olib_get_error()));
    if (obj != nullptr) olib_close(obj);
    return 1;
  }
  const char *command = olib_core_file_failing_command(obj);
  std::printf("P %d\nS %d\nC %s\n", olib_core_file_pid(obj), olib_core_file_failing_signal(obj),
              command != nullptr ? command : "-");
  for (olib_section *s = obj->sections; s != nullptr; s = s->next)
    std::printf("N %s %" PRIx64 " %" PRIx64 " %x\n", s->name, s->size, uint64_t(s->filepos), unsigned(s->flags));
  olib_section *reg = olib_get_section_by_name(obj, ".reg");
  if (reg != nullptr) {
    std::vector<unsigned char> bytes(reg->size);
    if (!olib_get_section_contents(obj, reg, bytes.data(), 0, bytes.size())) {
      std::fprintf(stderr, "olib_core: cannot read .reg: %s\n", olib_errmsg(olib_get_error()));
      olib_close(obj);
      return 1;
    }
    std::printf("R");
    for (unsigned char b : bytes) std::printf(" %02x", b);
    std::printf("\n");
  }
  olib_close(obj);
  return 0;
}
