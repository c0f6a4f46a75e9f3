// Test-only driver of the library's source-position lookups: for each
// address prints the function and "file:line" the object's nearest-line
// operation gives, in the output form of `llvm-addr2line -f` (and, with -i,
// the callers of inlined code, one frame per pair of lines), so the two can
// be compared line by line.
//
//   olib_addr2line [-i] [-j SECTION] -e FILE ADDRESS...
//
// In an executable an address is looked up in the allocated section that
// holds it; in a relocatable object it is an offset into SECTION (default
// ".text").  Unknown parts print as "??" and line 0.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "olib/elf/elf_olib.h"
#include "olib/olib_link.h"

namespace {

void print_frame(const char *function, const char *file, unsigned line, unsigned discriminator) {
  std::printf("%s\n%s:%u", function != nullptr ? function : "??", file != nullptr ? file : "??", line);
  if (discriminator != 0) std::printf(" (discriminator %u)", discriminator);
  std::printf("\n");
}

olib_section *section_of(olib *obj, uint64_t *addr, const char *name) {
  if ((obj->flags & (OLIB_EXECUTABLE | OLIB_DYNAMIC)) == 0) return olib_get_section_by_name(obj, name);
  for (olib_section *s = obj->sections; s != nullptr; s = s->next) {
    if ((s->flags & SEC_ALLOC) == 0 || *addr < s->vma || *addr - s->vma >= s->size) continue;
    *addr -= s->vma;
    return s;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char **argv) {
  bool inlines = false;
  const char *file = nullptr, *section_name = ".text";
  std::vector<uint64_t> addresses;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "-i") == 0) inlines = true;
    else if (std::strcmp(argv[i], "-e") == 0 && i + 1 < argc) file = argv[++i];
    else if (std::strcmp(argv[i], "-j") == 0 && i + 1 < argc) section_name = argv[++i];
    else addresses.push_back(std::strtoull(argv[i], nullptr, 0));
  }
  if (file == nullptr) {
    std::fprintf(stderr, "usage: olib_addr2line [-i] [-j SECTION] -e FILE ADDRESS...\n");
    return 1;
  }
  olib_init();
  olib *obj = olib_openr(file, nullptr);
  // Compressed debug sections are read decompressed, as the linker asks.
  if (obj != nullptr) obj->flags |= OLIB_DECOMPRESS;
  if (obj == nullptr || !olib_check_format(obj, olib_object) || !olib_generic_link_read_symbols(obj)) {
    std::fprintf(stderr, "olib_addr2line: %s: %s\n", file, olib_errmsg(olib_get_error()));
    if (obj != nullptr) olib_close(obj);
    return 1;
  }
  for (uint64_t address : addresses) {
    uint64_t offset = address;
    olib_section *sec = section_of(obj, &offset, section_name);
    const char *path = nullptr, *function = nullptr;
    unsigned line = 0, discriminator = 0;
    if (sec == nullptr || !obj->target->find_nearest_line(obj, obj->symbols, sec, offset, &path, &function, &line,
                                                          &discriminator)) {
      print_frame(nullptr, nullptr, 0, 0);
      continue;
    }
    print_frame(function, path, line, discriminator);
    while (inlines && obj->target->find_inliner_info(obj, &path, &function, &line)) print_frame(function, path, line, 0);
  }
  olib_close(obj);
  return 0;
}
