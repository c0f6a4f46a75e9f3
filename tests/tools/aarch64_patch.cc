// Test-only patcher: reads an AArch64 object through the library and
// applies each relocation of its .text the way the linker's field patching
// does, with .text placed at TEXT and each named symbol at its given
// address, printing one line per relocation: offset, the patched field read
// as a little-endian number of its size, and the status.
//
//   aarch64_patch OBJECT TEXT NAME=ADDRESS...
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "olib/aarch64/elf_aarch64.h"

int main(int argc, char **argv) {
  if (argc < 3) return 2;
  uint64_t text_addr = std::strtoull(argv[2], nullptr, 0);
  std::map<std::string, uint64_t> addresses;
  for (int i = 3; i < argc; i++) {
    const char *eq = std::strchr(argv[i], '=');
    if (!eq) return 2;
    addresses[std::string(argv[i], size_t(eq - argv[i]))] = std::strtoull(eq + 1, nullptr, 0);
  }
  olib_init();
  olib *obj = olib_openr(argv[1], nullptr);
  if (!obj || !olib_check_format(obj, olib_object)) return 1;
  std::vector<olib_symbol *> syms(size_t(obj->target->get_symtab_upper_bound(obj)) / sizeof(olib_symbol *) + 1);
  if (obj->target->canonicalize_symtab(obj, syms.data()) < 0) return 1;
  olib_section *text = olib_get_section_by_name(obj, ".text");
  if (!text) return 1;
  std::vector<uint8_t> contents(text->size);
  if (!olib_get_section_contents(obj, text, contents.data(), 0, text->size)) return 1;
  std::vector<olib_reloc *> relocs(size_t(obj->target->get_reloc_upper_bound(obj, text)) / sizeof(olib_reloc *) + 1);
  int64_t n = obj->target->canonicalize_reloc(obj, text, relocs.data(), syms.data());
  if (n < 0) return 1;
  bool class64 = get_elf_backend_data(obj)->s->arch_size == 64;
  for (int64_t i = 0; i < n; i++) {
    olib_reloc *r = relocs[size_t(i)];
    olib_reloc_code code = class64 ? elf64_aarch64_olib_reloc_from_howto(r->howto)
                                   : elf32_aarch64_olib_reloc_from_howto(r->howto);
    uint64_t place = text_addr + r->address;
    uint64_t sym_addr = addresses[(*r->sym_ptr_ptr)->name];
    uint64_t value = _olib_aarch64_elf_resolve_relocation(obj, code, place, sym_addr, r->addend, false);
    olib_reloc_status st = _olib_aarch64_elf_put_addend(obj, contents.data() + r->address, code, r->howto,
                                                        int64_t(value));
    unsigned size = olib_get_reloc_size(r->howto);
    uint64_t word = size == 8 ? olib_getl64(contents.data() + r->address)
                    : size == 2 ? olib_getl16(contents.data() + r->address)
                                : olib_getl32(contents.data() + r->address);
    std::printf("%" PRIx64 " %" PRIx64 " %s\n", r->address, word,
                st == olib_reloc_ok ? "ok" : st == olib_reloc_overflow ? "overflow" : "other");
  }
  olib_close(obj);
  return 0;
}
