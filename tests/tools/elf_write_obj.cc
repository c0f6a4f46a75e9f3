// Test-only writer: makes a relocatable AArch64 object through the
// object-file library API alone (sections, symbols, relocations, a COMDAT
// group, a link-order section), for the end-to-end tests to check with the
// reference reader and to link into a program that must exit with 42.
//
//   elf_write_obj OUTPUT [EXTRA-SECTIONS [TARGET]]
// EXTRA-SECTIONS adds that many 4-byte data sections with a local symbol
// each (70000 exercises the extended section numbering); TARGET names
// another AArch64 vector (byte order, ILP32) than elf64-littleaarch64.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "olib/elf/elf_olib.h"

namespace {

// main: the sum of .data value (40), the common counter (0), the TLS tvar
// (1), the .bss word (0), plus 1 from helper: 42.
const uint32_t main_code[] = {
    0xa9bf7bfd,  // stp x29, x30, [sp, #-16]!
    0x90000000,  // adrp x0, value
    0xb9400000,  // ldr w0, [x0, :lo12:value]
    0x90000001,  // adrp x1, counter
    0xb9400021,  // ldr w1, [x1, :lo12:counter]
    0x0b010000,  // add w0, w0, w1
    0xd53bd042,  // mrs x2, tpidr_el0
    0x91400042,  // add x2, x2, :tprel_hi12:tvar
    0x91000042,  // add x2, x2, :tprel_lo12_nc:tvar
    0xb9400043,  // ldr w3, [x2]
    0x0b030000,  // add w0, w0, w3
    0x90000001,  // adrp x1, .bss
    0xb9400021,  // ldr w1, [x1, :lo12:.bss]
    0x0b010000,  // add w0, w0, w1
    0x94000000,  // bl helper
    0xa8c17bfd,  // ldp x29, x30, [sp], #16
    0xd65f03c0,  // ret
};
const uint32_t helper_code[] = {
    0x11000400,  // add w0, w0, #1
    0xd65f03c0,  // ret
};

int fail(const char *what) {
  std::fprintf(stderr, "elf_write_obj: %s: %s\n", what, olib_errmsg(olib_get_error()));
  return 1;
}

std::vector<unsigned char> words(const uint32_t *w, size_t n) {
  std::vector<unsigned char> out(n * 4);
  for (size_t i = 0; i < n; i++) olib_putl32(w[i], out.data() + 4 * i);
  return out;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  unsigned extra = argc > 2 ? unsigned(std::atoi(argv[2])) : 0;
  olib_init();
  const char *target = argc > 3 ? argv[3] : "elf64-littleaarch64";
  olib *obj = olib_openw(argv[1], target);
  if (!obj || !olib_set_format(obj, olib_object)) return fail("cannot create");
  if (!obj->target->set_arch_mach(obj, olib_arch_aarch64, 0)) return fail("cannot set the architecture");

  const uint32_t code = SEC_ALLOC | SEC_LOAD | SEC_CODE | SEC_READONLY | SEC_HAS_CONTENTS;
  const uint32_t data = SEC_ALLOC | SEC_LOAD | SEC_DATA | SEC_HAS_CONTENTS;
  olib_section *text = olib_make_section_with_flags(obj, ".text", code);
  olib_section *helper_text = olib_make_section_with_flags(obj, ".text.helper", code | SEC_LINK_ONCE);
  olib_section *dat = olib_make_section_with_flags(obj, ".data", data);
  olib_section *bss = olib_make_section_with_flags(obj, ".bss", SEC_ALLOC);
  olib_section *tdata = olib_make_section_with_flags(obj, ".tdata", data | SEC_THREAD_LOCAL);
  olib_section *tbss = olib_make_section_with_flags(obj, ".tbss", SEC_ALLOC | SEC_THREAD_LOCAL);
  olib_section *meta = olib_make_section_with_flags(obj, ".rodata.meta", SEC_ALLOC | SEC_LOAD | SEC_READONLY |
                                                                           SEC_DATA | SEC_HAS_CONTENTS);
  olib_section *group =
      olib_make_section_with_flags(obj, ".group", SEC_GROUP | SEC_LINK_ONCE | SEC_READONLY | SEC_HAS_CONTENTS);
  if (!text || !helper_text || !dat || !bss || !tdata || !tbss || !meta || !group) return fail("cannot make sections");
  text->alignment_power = helper_text->alignment_power = 2;
  dat->alignment_power = 3;
  bss->alignment_power = tdata->alignment_power = tbss->alignment_power = meta->alignment_power = 2;
  group->alignment_power = 2;
  olib_set_section_size(text, sizeof main_code);
  olib_set_section_size(helper_text, sizeof helper_code);
  olib_set_section_size(dat, 16);
  olib_set_section_size(bss, 8);
  olib_set_section_size(tdata, 4);
  olib_set_section_size(tbss, 4);
  olib_set_section_size(meta, 4);
  olib_set_section_size(group, 8);

  // The rodata.meta words describe .text: it lives and dies with it.
  elf_section_data_of(meta)->this_hdr.sh_flags |= elfc::SHF_LINK_ORDER;
  elf_links_make(meta)->linked_to = text;

  std::deque<std::string> names;
  std::vector<olib_section *> extras;
  for (unsigned i = 0; i < extra; i++) {
    names.push_back(".data.x" + std::to_string(i));
    olib_section *s = olib_make_section_with_flags(obj, names.back().c_str(), data);
    if (!s) return fail("cannot make an extra section");
    olib_set_section_size(s, 4);
    extras.push_back(s);
  }

  auto make_sym = [&](const char *name, olib_section *sec, uint64_t value, uint32_t flags) {
    olib_symbol *s = obj->target->make_empty_symbol(obj);
    s->name = name;
    s->section = sec;
    s->value = value;
    s->flags = flags;
    return s;
  };
  olib_symbol *s_value = make_sym("value", dat, 0, SYM_LOCAL | SYM_OBJECT);
  olib_symbol *s_main = make_sym("main", text, 0, SYM_GLOBAL | SYM_FUNCTION);
  olib_symbol *s_helper = make_sym("helper", helper_text, 0, SYM_GLOBAL | SYM_FUNCTION);
  olib_symbol *s_wdef = make_sym("wdef", dat, 4, SYM_WEAK | SYM_OBJECT);
  olib_symbol *s_counter = make_sym("counter", olib_com_section_ptr, 4, SYM_GLOBAL | SYM_OBJECT);
  olib_symbol *s_tvar = make_sym("tvar", tdata, 0, SYM_GLOBAL | SYM_THREAD_LOCAL);
  olib_symbol *s_tz = make_sym("tz", tbss, 0, SYM_LOCAL | SYM_THREAD_LOCAL);
  olib_symbol *s_wundef = make_sym("wundef", olib_und_section_ptr, 0, SYM_WEAK);
  reinterpret_cast<elf_symbol_type *>(s_main)->internal_elf_sym.st_size = sizeof main_code;
  reinterpret_cast<elf_symbol_type *>(s_helper)->internal_elf_sym.st_size = sizeof helper_code;
  reinterpret_cast<elf_symbol_type *>(s_value)->internal_elf_sym.st_size = 4;
  std::vector<olib_symbol *> symbols = {s_value, s_main, s_helper, s_wdef, s_counter, s_tvar, s_tz, s_wundef,
                                        text->symbol};
  for (unsigned i = 0; i < extra; i++) symbols.push_back(make_sym(extras[i]->name + 1, extras[i], 0, SYM_LOCAL));
  // The symbol vector stays with the object; relocations point into this
  // copy, which keeps each symbol where the relocation can find it.
  auto **symvec = static_cast<olib_symbol **>(olib_alloc(obj, (symbols.size() + 1) * sizeof(olib_symbol *)));
  auto **relsyms = static_cast<olib_symbol **>(olib_alloc(obj, (symbols.size() + 1) * sizeof(olib_symbol *)));
  for (size_t i = 0; i < symbols.size(); i++) symvec[i] = relsyms[i] = symbols[i];
  symvec[symbols.size()] = relsyms[symbols.size()] = nullptr;
  if (!olib_set_symtab(obj, symvec, unsigned(symbols.size()))) return fail("cannot set the symbols");

  // The COMDAT group: signature helper, member .text.helper.  The writer
  // fills the contents buffer the producer of the object hands it.
  group->contents = static_cast<uint8_t *>(olib_zalloc(obj, 8));
  elf_links_make(group)->group.id = s_helper;
  elf_links_make(group)->next_in_group = helper_text;
  elf_links_make(helper_text)->group.name = "helper";
  elf_links_make(helper_text)->next_in_group = helper_text;
  elf_links_make(helper_text)->sec_group = group;

  auto howto = [&](olib_reloc_code c) { return olib_reloc_type_lookup(obj, c); };
  auto sym_of = [&](olib_symbol *s) {
    for (size_t i = 0; i < symbols.size(); i++)
      if (relsyms[i] == s) return &relsyms[i];
    return static_cast<olib_symbol **>(nullptr);
  };
  std::vector<olib_reloc> text_relocs = {
      {sym_of(s_value), 4, 0, howto(OLIB_RELOC_AARCH64_ADR_HI21_PCREL)},
      {sym_of(s_value), 8, 0, howto(OLIB_RELOC_AARCH64_LDST32_LO12)},
      {sym_of(s_counter), 12, 0, howto(OLIB_RELOC_AARCH64_ADR_HI21_PCREL)},
      {sym_of(s_counter), 16, 0, howto(OLIB_RELOC_AARCH64_LDST32_LO12)},
      {sym_of(s_tvar), 28, 0, howto(OLIB_RELOC_AARCH64_TLSLE_ADD_TPREL_HI12)},
      {sym_of(s_tvar), 32, 0, howto(OLIB_RELOC_AARCH64_TLSLE_ADD_TPREL_LO12_NC)},
      {bss->symbol_ptr_ptr(), 44, 4, howto(OLIB_RELOC_AARCH64_ADR_HI21_PCREL)},
      {bss->symbol_ptr_ptr(), 48, 4, howto(OLIB_RELOC_AARCH64_LDST32_LO12)},
      {sym_of(s_helper), 56, 0, howto(OLIB_RELOC_AARCH64_CALL26)},
  };
  bool class64 = get_elf_backend_data(obj)->s->arch_size == 64;
  std::vector<olib_reloc> data_relocs = {
      {sym_of(s_main), 8, 0, howto(class64 ? OLIB_RELOC_64 : OLIB_RELOC_32)},
  };
  std::vector<olib_reloc> meta_relocs = {
      {sym_of(text->symbol), 0, 0, howto(OLIB_RELOC_32_PCREL)},
  };
  auto set_relocs = [&](olib_section *sec, std::vector<olib_reloc> &relocs) {
    auto **ptrs = static_cast<olib_reloc **>(olib_alloc(obj, (relocs.size() + 1) * sizeof(olib_reloc *)));
    for (size_t i = 0; i < relocs.size(); i++) {
      if (!relocs[i].howto || !relocs[i].sym_ptr_ptr) return false;
      ptrs[i] = &relocs[i];
    }
    ptrs[relocs.size()] = nullptr;
    obj->target->set_reloc(obj, sec, ptrs, unsigned(relocs.size()));
    sec->flags |= SEC_RELOC;
    return true;
  };
  if (!set_relocs(text, text_relocs) || !set_relocs(dat, data_relocs) || !set_relocs(meta, meta_relocs))
    return fail("cannot make relocations");
  obj->flags |= OLIB_HAS_RELOC | OLIB_HAS_SYMS;

  auto put = [&](olib_section *sec, const std::vector<unsigned char> &bytes) {
    return olib_set_section_contents(obj, sec, bytes.data(), 0, bytes.size());
  };
  std::vector<unsigned char> data_bytes(16, 0);
  obj->target->put_32(40, data_bytes.data());
  obj->target->put_32(7, data_bytes.data() + 4);
  std::vector<unsigned char> tdata_bytes(4, 0);
  obj->target->put_32(1, tdata_bytes.data());
  if (!put(text, words(main_code, sizeof main_code / 4)) || !put(helper_text, words(helper_code, 2)) ||
      !put(dat, data_bytes) || !put(tdata, tdata_bytes) || !put(meta, std::vector<unsigned char>(4, 0)))
    return fail("cannot write contents");
  if (!olib_set_section_contents(obj, group, group->contents, 0, 8)) return fail("cannot write the group");
  std::vector<unsigned char> word(4, 0);
  for (olib_section *s : extras)
    if (!put(s, word)) return fail("cannot write an extra section");
  if (!olib_close(obj)) return fail("cannot write the object");
  return 0;
}
