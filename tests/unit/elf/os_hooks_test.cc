// The operating-system hooks of the generic ELF code that no target of the
// list reaches (the Native Client and VxWorks variants'): called directly
// on an AArch64 output (pages of 0x1000 bytes) and link.
#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "olib/elf/elf_common.h"
#include "olib/elf/elf_internal.h"
#include "olib/elf/elf_link.h"
#include "olib/elf/elf_olib.h"
#include "olib/elf/elf_segments.h"
#include "tests/unit/elf/link_test_support.h"

using namespace elfc;

namespace {

// Calls the operating-system hooks one at a time on hand-made sections, segment maps and hash
// entries, then checks what each rewrote. The helpers here build a layout: sections are grouped
// into load segments, the segments are chained through next, and the head is installed on the
// output before a hook runs. Flattening the chain again lets a test compare the order. Segment
// maps are allocated on the output object, so they are not to be used after it is closed.
olib_section *section(olib *obj, const char *name, uint32_t flags, uint64_t vma, uint64_t size) {
  olib_section *sec = olib_make_section_anyway_with_flags(obj, name, flags | SEC_ALLOC | SEC_LOAD | SEC_HAS_CONTENTS);
  if (sec != nullptr) {
    sec->vma = sec->lma = vma;
    sec->size = size;
  }
  return sec;
}

// The section pointers sit in an array at the end of the struct, so their space is added to its
// size. Zeroed memory leaves next null and the header flags clear. An empty list is allowed and
// gives a segment with a count of 0.
elf_segment_map *load_segment(olib *obj, std::vector<olib_section *> sections) {
  auto *m = static_cast<elf_segment_map *>(
      olib_zalloc(obj, sizeof(elf_segment_map) + sizeof(olib_section *) * sections.size()));
  m->p_type = PT_LOAD;
  m->count = unsigned(sections.size());
  for (size_t i = 0; i < sections.size(); i++) m->sections[i] = sections[i];
  return m;
}

std::vector<elf_segment_map *> segments(olib *obj) {
  std::vector<elf_segment_map *> list;
  for (elf_segment_map *m = elf_seg_map(obj); m != nullptr; m = m->next) list.push_back(m);
  return list;
}

// Four segments go in and three come out: the empty one is dropped, the code segment moves to the
// end, and the headers pass from it to the read-only segment.
TEST(NaClHooks, CodeEndsOnAPageAndTheHeadersMoveToReadOnlyData) {
  link_test::link_session s;
  olib_section *text = section(s.output, ".text", SEC_CODE | SEC_READONLY, 0x20000, 0x1234);
  // 0x800 into its page: room for the file header and four program headers.
  olib_section *rodata = section(s.output, ".rodata", SEC_DATA | SEC_READONLY, 0x30800, 0x100);
  olib_section *data = section(s.output, ".data", SEC_DATA, 0x40000, 0x10);
  ASSERT_TRUE(text && rodata && data);
  elf_segment_map *code = load_segment(s.output, {text}), *ro = load_segment(s.output, {rodata}),
                  *empty = load_segment(s.output, {}), *rw = load_segment(s.output, {data});
  // The headers start in the code segment. An ELF64 file header and four program headers take 64 +
  // 4 * 56 = 288 bytes, which fit in the 0x800 bytes before .rodata in its page.
  code->includes_filehdr = code->includes_phdrs = 1;
  code->next = ro;
  ro->next = empty;
  empty->next = rw;
  elf_seg_map(s.output) = code;
  ASSERT_TRUE(nacl_modify_segment_map(s.output, nullptr));

  const std::vector<elf_segment_map *> after = segments(s.output);
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0], ro);
  EXPECT_EQ(after[1], rw);
  ASSERT_EQ(after[2]->count, 2u) << "the code segment, last, with its filler";
  EXPECT_EQ(after[2]->sections[0], text);
  // The code segment is now last although its address, 0x20000, is the lowest. no_sort_lma has to
  // be set so that sorting by load address does not undo this order.
  for (const elf_segment_map *m : after) {
    EXPECT_EQ(m->includes_filehdr, m == ro ? 1u : 0u);
    EXPECT_EQ(m->includes_phdrs, m == ro ? 1u : 0u);
    EXPECT_EQ(m->no_sort_lma, 1u);
  }
  // The code ends at 0x20000 + 0x1234 = 0x21234 and the next page starts at 0x22000, so the filler
  // takes 0x22000 - 0x21234 = 0xdcc bytes. It has no owner, so code that goes from a section to
  // its object must not be given it.
  const olib_section *fill = after[2]->sections[1];
  EXPECT_EQ(fill->owner, nullptr);
  EXPECT_EQ(fill->vma, 0x21234u);
  EXPECT_EQ(fill->lma, 0x21234u);
  EXPECT_EQ(fill->size, 0xdccu);
  EXPECT_EQ(fill->flags, SEC_ALLOC | SEC_LOAD | SEC_READONLY | SEC_CODE | SEC_LINKER_CREATED);
  EXPECT_EQ(elf_section_data_of(fill)->this_hdr.sh_type, SHT_PROGBITS);
  EXPECT_EQ(elf_section_data_of(fill)->this_hdr.sh_flags, SHF_ALLOC | SHF_EXECINSTR);

  // A code segment already ending on a page and a user's program headers
  // are left alone.
  link_test::link_session whole;
  olib_section *page = section(whole.output, ".text", SEC_CODE, 0x20000, 0x1000);
  // The code ends at 0x21000, exactly on a page, so there is no gap to fill.
  elf_segment_map *only = load_segment(whole.output, {page});
  elf_seg_map(whole.output) = only;
  ASSERT_TRUE(nacl_modify_segment_map(whole.output, nullptr));
  EXPECT_EQ(elf_seg_map(whole.output), only);
  EXPECT_EQ(only->count, 1u);
  // The code now ends at 0x20010 and would call for a filler of 0xff0 bytes, so a count still at 1
  // shows that user_phdrs held the hook back.
  page->size = 0x10;
  whole.info.user_phdrs = 1;
  ASSERT_TRUE(nacl_modify_segment_map(whole.output, &whole.info));
  EXPECT_EQ(elf_seg_map(whole.output)->count, 1u);
}

TEST(NaClHooks, ProgramHeadersStayInAddressOrder) {
  link_test::link_session s;
  elf_segment_map *a = load_segment(s.output, {}), *b = load_segment(s.output, {}), *c = load_segment(s.output, {});
  // The file header is in a, which starts at 0x30000 below, while c starts lower, at 0x20000. That
  // puts the segment with the headers out of address order.
  a->includes_filehdr = 1;
  a->next = b;
  b->next = c;
  elf_seg_map(s.output) = a;
  // Entries match the segment list by position before the call: the first is for a, the second for
  // b and the third for c.
  std::vector<elf_internal_phdr> phdr(3);
  phdr[0].p_vaddr = 0x30000;
  phdr[1].p_vaddr = 0x40000;
  phdr[2].p_vaddr = 0x20000;
  elf_tdata(s.output)->phdr = phdr.data();
  ASSERT_TRUE(nacl_modify_headers(s.output, nullptr));
  EXPECT_EQ(segments(s.output), (std::vector<elf_segment_map *>{c, b, a}));
  EXPECT_EQ(phdr[0].p_vaddr, 0x20000u);
  EXPECT_EQ(phdr[1].p_vaddr, 0x30000u);
  EXPECT_EQ(phdr[2].p_vaddr, 0x40000u);
  // The vector was declared after the session and is destroyed before it, so the output must let
  // go of the pointer before it is closed.
  elf_tdata(s.output)->phdr = nullptr;
}

TEST(NaClHooks, TheFillerIsWrittenWithCodeFill) {
  // This is the file name that link_session gives its output, so the bytes read below are those
  // the session wrote.
  const std::string path = elf_test::temp_path("link_out.o");
  {
    // The session lives in an inner scope, so its destructor closes the output before the file is
    // read.
    link_test::link_session s;
    olib_section *text = section(s.output, ".text", SEC_CODE, 0x20000, 0x1234);
    elf_segment_map *code = load_segment(s.output, {text});
    elf_seg_map(s.output) = code;
    ASSERT_TRUE(nacl_modify_segment_map(s.output, nullptr));
    olib_section *fill = elf_seg_map(s.output)->sections[1];
    // No layout pass has run, so the filler's file position is set by hand.
    fill->filepos = 0x40;
    // The range is first filled with 0xff. Zeros found there later must then come from the hook
    // and not from a hole in the file.
    const std::vector<uint8_t> ones(fill->size, 0xff);
    ASSERT_EQ(olib_seek(s.output, 0x40, SEEK_SET), 0);
    ASSERT_EQ(olib_bwrite(ones.data(), int64_t(ones.size()), s.output), int64_t(ones.size()));
    ASSERT_TRUE(nacl_final_write_processing(s.output));
    EXPECT_NE(elf_elfheader(s.output)->e_shoff, ~uint64_t{0});
  }
  std::vector<uint8_t> bytes;
  if (FILE *f = std::fopen(path.c_str(), "rb")) {
    for (int c; (c = std::fgetc(f)) != EOF;) bytes.push_back(uint8_t(c));
    std::fclose(f);
  }
  // The filler is the last thing in the file: 0x40 + 0xdcc = 0xe0c bytes. A file that could not be
  // opened leaves the vector empty and fails here too.
  ASSERT_EQ(bytes.size(), 0x40u + 0xdccu);
  // The AArch64 code fill is zeros.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 0x40, bytes.end()), std::vector<uint8_t>(0xdcc, 0));
}

// One of the two GOTT names turns weak if it comes from a shared object or if the output is
// position-independent; other names are left alone. The binding is held twice, in st_info and in
// the flags word, and both must change together while the symbol's type stays.
TEST(VxWorksHooks, GotTableSymbolsAreWeakFromSharedObjectsAndInPicOutputs) {
  link_test::link_session s;
  struct row {
    const char *what;
    unsigned output_type;
    bool dynamic_input;
    const char *name;
    bool weak;
  } rows[] = {
      {"base, shared object output", type_dll, false, "__GOTT_BASE__", true},
      {"index, position-independent executable", type_pie, false, "__GOTT_INDEX__", true},
      {"base from a shared object", type_pde, true, "__GOTT_BASE__", true},
      {"base in an executable from an object", type_pde, false, "__GOTT_BASE__", false},
      {"another name", type_dll, false, "__GOTT_OTHER__", false},
  };
  for (const row &r : rows) {
    s.info.output_type = r.output_type;
    const uint32_t saved = s.output->flags;
    // The output doubles as the input object here. OLIB_DYNAMIC makes it pass for a shared object,
    // and the saved flags are put back so that the next row is not affected.
    if (r.dynamic_input) s.output->flags |= OLIB_DYNAMIC;
    elf_internal_sym sym{};
    sym.st_info = st_info(STB_GLOBAL, STT_OBJECT);
    const char *name = r.name;
    uint32_t flags = SYM_GLOBAL;
    olib_section *sec = nullptr;
    uint64_t value = 0;
    EXPECT_TRUE(elf_vxworks_add_symbol_hook(s.output, &s.info, &sym, &name, &flags, &sec, &value)) << r.what;
    s.output->flags = saved;
    EXPECT_EQ(st_bind(sym.st_info), r.weak ? STB_WEAK : STB_GLOBAL) << r.what;
    EXPECT_EQ(st_type(sym.st_info), STT_OBJECT) << r.what;
    EXPECT_EQ((flags & SYM_WEAK) != 0, r.weak) << r.what;
  }
}

// All rows start out weak in the ELF symbol, so the hash entry and the name decide: both an
// undefined-weak type and a GOTT name are needed for the change to global.
TEST(VxWorksHooks, UndefinedWeakGotTableSymbolsAreWrittenGlobal) {
  link_test::link_session s;
  elf_link_hash_table *htab = elf_hash_table(&s.info);
  struct row {
    const char *name;
    olib_link_hash_type type;
    uint8_t bind;
  } rows[] = {
      {"__GOTT_BASE__", olib_link_hash_undefweak, STB_GLOBAL},
      {"__GOTT_INDEX__", olib_link_hash_undefweak, STB_GLOBAL},
      {"__GOTT_BASE__", olib_link_hash_undefined, STB_WEAK},
      {"weak_other", olib_link_hash_undefweak, STB_WEAK},
  };
  for (const row &r : rows) {
    // __GOTT_BASE__ occurs twice and the second lookup finds the entry made by the first, so its
    // type has to be set on each pass.
    elf_link_hash_entry *h = elf_link_hash_lookup(htab, r.name, true, false, false);
    ASSERT_NE(h, nullptr);
    h->root.type = r.type;
    h->root.u.undef.obj = s.output;
    elf_internal_sym sym{};
    sym.st_info = st_info(STB_WEAK, STT_NOTYPE);
    EXPECT_EQ(elf_vxworks_link_output_symbol_hook(&s.info, r.name, &sym, nullptr, h), 1) << r.name;
    EXPECT_EQ(st_bind(sym.st_info), r.bind) << r.name << " " << int(r.type);
  }
  elf_internal_sym sym{};
  sym.st_info = st_info(STB_WEAK, STT_NOTYPE);
  // With a null entry there is no hash type to consult, so even a GOTT name keeps its binding. The
  // hook must check for null before it reads the type.
  EXPECT_EQ(elf_vxworks_link_output_symbol_hook(&s.info, "__GOTT_BASE__", &sym, nullptr, nullptr), 1);
  EXPECT_EQ(st_bind(sym.st_info), STB_WEAK) << "without a hash entry";
}

// The fixed-address executable gets the extra section, while the position-independent one must
// leave the caller's pointer null.
TEST(VxWorksHooks, TheExecutablesPltRelocationsGetASectionOfTheirOwn) {
  for (unsigned type : {type_pde, type_pie}) {
    link_test::link_session s;
    s.info.output_type = type;
    olib_section *unloaded = nullptr;
    ASSERT_TRUE(elf_vxworks_create_dynamic_sections(s.output, &s.info, &unloaded));
    if (type == type_pie) {
      EXPECT_EQ(unloaded, nullptr);
      continue;
    }
    ASSERT_NE(unloaded, nullptr);
    EXPECT_STREQ(unloaded->name, ".rela.plt.unloaded");
    // SEC_ALLOC and SEC_LOAD are absent, so the relocations take space in the file but none in the
    // running program.
    EXPECT_EQ(unloaded->flags, SEC_HAS_CONTENTS | SEC_IN_MEMORY | SEC_READONLY | SEC_LINKER_CREATED);
    EXPECT_EQ(unloaded->alignment_power, 3u);
  }
}

TEST(VxWorksHooks, GotAndPltSymbolsBecomeDynamic) {
  link_test::link_session s;
  elf_link_hash_table *htab = elf_hash_table(&s.info);
  s.info.output_type = type_dll;
  htab->dynobj = s.output;
  elf_link_hash_entry *got = elf_link_hash_lookup(htab, "_GLOBAL_OFFSET_TABLE_", true, false, false);
  elf_link_hash_entry *plt = elf_link_hash_lookup(htab, "_PROCEDURE_LINKAGE_TABLE_", true, false, false);
  ASSERT_NE(got, nullptr);
  ASSERT_NE(plt, nullptr);
  // Hidden, forced local and without an index is the state in which the GOT symbol stays out of
  // the dynamic symbol table. The hook has to undo all three for it to be exported.
  got->other = STV_HIDDEN_VIS;
  got->forced_local = 1;
  got->dynindx = -1;
  plt->dynindx = -1;
  htab->hgot = got;
  htab->hplt = plt;
  olib_section *unloaded = nullptr;
  ASSERT_TRUE(elf_vxworks_create_dynamic_sections(s.output, &s.info, &unloaded));
  // Visibility is the low two bits of st_other, hence the mask with 3.
  EXPECT_EQ(got->other & 3u, STV_DEFAULT_VIS);
  EXPECT_EQ(got->forced_local, 0u);
  EXPECT_NE(got->dynindx, -1);
  EXPECT_EQ(plt->dynindx, -2);
  EXPECT_EQ(plt->type, STT_FUNC);
}

TEST(VxWorksHooks, TheUnloadedRelocationsLinkToTheSymbolTableAndThePlt) {
  link_test::link_session s;
  // This is the .rel spelling, where the creating hook gave an AArch64 output the .rela one, so
  // the section must be found under this name as well.
  olib_section *unloaded = olib_make_section_with_flags(s.output, ".rel.plt.unloaded", SEC_HAS_CONTENTS);
  olib_section *plt = olib_make_section_with_flags(s.output, ".plt", SEC_HAS_CONTENTS | SEC_CODE);
  ASSERT_NE(unloaded, nullptr);
  ASSERT_NE(plt, nullptr);
  // In a relocation section sh_link is the index of the symbol table and sh_info that of the
  // section relocated. The numbers 5 and 7 differ so that swapped fields would show.
  elf_tdata(s.output)->symtab_section = 5;
  elf_section_data_of(plt)->this_idx = 7;
  ASSERT_TRUE(elf_vxworks_final_write_processing(s.output));
  EXPECT_EQ(elf_section_data_of(unloaded)->this_hdr.sh_link, 5u);
  EXPECT_EQ(elf_section_data_of(unloaded)->this_hdr.sh_info, 7u);
}

TEST(VxWorksHooks, OnlyTheLoadersThreadLocalTagsAreFilled) {
  link_test::link_session s;
  olib_section *data = olib_make_section_with_flags(s.output, ".tls_data", SEC_HAS_CONTENTS | SEC_ALLOC);
  olib_section *vars = olib_make_section_with_flags(s.output, ".tls_vars", SEC_HAS_CONTENTS | SEC_ALLOC);
  ASSERT_NE(data, nullptr);
  ASSERT_NE(vars, nullptr);
  // The five expected values, 0x1000, 0x40, 16, 0x2000 and 0x18, all differ, so a tag answered
  // from the wrong field is caught. The alignment is handed on in bytes: 1 << 4 = 16.
  data->vma = 0x1000;
  data->size = 0x40;
  data->alignment_power = 4;
  vars->vma = 0x2000;
  vars->size = 0x18;
  struct row {
    uint64_t tag;
    bool known;
    uint64_t value;
  } rows[] = {
      {0x60000010, true, 0x1000}, {0x60000011, true, 0x40}, {0x60000015, true, 16},  {0x60000012, true, 0x2000},
      {0x60000013, true, 0x18},   {0x60000014, false, 99},  {0, false, 99},
  };
  for (const row &r : rows) {
    elf_internal_dyn dyn{};
    dyn.d_tag = r.tag;
    // 99 is a marker: for a tag the hook does not know it must return false and leave this value,
    // even for 0x60000014, which lies between known tags.
    dyn.d_un = 99;
    EXPECT_EQ(elf_vxworks_finish_dynamic_entry(s.output, &dyn), r.known) << std::hex << r.tag;
    EXPECT_EQ(dyn.d_un, r.value) << std::hex << r.tag;
  }
}


TEST(VxWorksHooks, KeptRelocationsAgainstSharedSymbolsBecomeSectionRelative) {
  // The VxWorks targets are ELF32; relocations of 12 bytes with addends.
  olib_init();
  olib *output = olib_openw(elf_test::temp_path("vx_out.o").c_str(), "elf32-littlearm");
  ASSERT_NE(output, nullptr);
  ASSERT_TRUE(olib_set_format(output, olib_object));
  olib_section *out = olib_make_section_anyway_with_flags(output, ".data", SEC_HAS_CONTENTS);
  olib_section *in = olib_make_section_anyway_with_flags(output, ".data.in", SEC_HAS_CONTENTS);
  olib_section *def_out = olib_make_section_anyway_with_flags(output, ".bss", SEC_ALLOC);
  olib_section *def = olib_make_section_anyway_with_flags(output, ".dynbss", SEC_ALLOC);
  olib_section *dropped = olib_make_section_anyway_with_flags(output, ".dropped", SEC_ALLOC);
  ASSERT_TRUE(out && in && def_out && def && dropped);
  in->output_section = out;
  // A rewritten relocation names the output section by this index, so 6 replaces symbol 9 in its
  // info word.
  def_out->target_index = 6;
  def->output_section = def_out;
  // This offset and the symbol's value are added to the addend on rewriting: 0x100 + 8 + 0x20 =
  // 0x128.
  def->output_offset = 0x20;

  // One relocation is made per shape. The first two are to be rewritten: a strong or weak
  // definition from a shared object, in a section that has an output section. The other four each
  // break one condition: also defined in a regular object, undefined, no output section, no hash
  // entry.
  enum shape { shared_def, shared_defweak, also_regular, undefined, no_output_section, no_entry };
  const shape shapes[] = {shared_def, shared_defweak, also_regular, undefined, no_output_section, no_entry};
  constexpr size_t n = std::size(shapes);
  struct row {
    const char *what;
    uint32_t flags;
    bool rewrites;
  } rows[] = {
      {"executable", OLIB_EXECUTABLE, true},
      {"shared object", OLIB_DYNAMIC | OLIB_HAS_SYMS, true},
      {"relocatable", OLIB_HAS_RELOC, false},
  };
  for (const row &r : rows) {
    // The hook tells the kind of output by these flags. Executables and shared objects get the
    // rewriting, while relocatable output has the same relocations written unchanged.
    output->flags = r.flags;
    // Filled with 0xee so that a slot the hook skipped does not look like a written one.
    std::vector<uint8_t> contents(12 * n, 0xee);
    elf_internal_shdr out_hdr{}, in_hdr{};
    // An ELF32 relocation with addend is three words of 4 bytes. Size over entry size, 72 / 12 =
    // 6, gives the number of relocations.
    out_hdr.sh_entsize = in_hdr.sh_entsize = 12;
    out_hdr.sh_size = in_hdr.sh_size = 12 * n;
    out_hdr.contents = contents.data();
    elf_section_data_of(out)->rela.hdr = &out_hdr;
    // The count goes up by the relocations written, so it has to restart at 0 with each row's new
    // buffer.
    elf_section_data_of(out)->rela.count = 0;
    // Sized once and not grown afterwards, because hashes keeps pointers to the elements.
    std::vector<elf_link_hash_entry> entries(n);
    std::vector<elf_link_hash_entry *> hashes(n);
    std::vector<elf_internal_rela> relocs(n);
    for (size_t i = 0; i < n; ++i) {
      elf_link_hash_entry &h = entries[i];
      h = elf_link_hash_entry{};
      h.root.type = shapes[i] == shared_defweak ? olib_link_hash_defweak
                    : shapes[i] == undefined    ? olib_link_hash_undefined
                                                : olib_link_hash_defined;
      if (shapes[i] != undefined) {
        // dropped was not given an output section above, so there is no section to make the
        // relocation relative to.
        h.root.u.def.section = shapes[i] == no_output_section ? dropped : def;
        h.root.u.def.value = 8;
      }
      h.def_dynamic = 1;
      h.def_regular = shapes[i] == also_regular;
      hashes[i] = shapes[i] == no_entry ? nullptr : &h;
      relocs[i].r_offset = 4 * i;
      // ELF32 info holds the symbol index above an 8-bit type: symbol 9, type 2. Rewriting changes
      // the index and must keep the type.
      relocs[i].r_info = (9u << 8) | 2u;
      relocs[i].r_addend = 0x100;
    }
    ASSERT_TRUE(elf_vxworks_emit_relocs(output, in, &in_hdr, relocs.data(), hashes.data())) << r.what;
    EXPECT_EQ(elf_section_data_of(out)->rela.count, unsigned(n)) << r.what;
    for (size_t i = 0; i < n; ++i) {
      const bool rewritten = r.rewrites && (shapes[i] == shared_def || shapes[i] == shared_defweak);
      const uint8_t *e = contents.data() + 12 * i;
      EXPECT_EQ(output->target->h_get_32(e), 4 * i) << r.what << " " << i;
      EXPECT_EQ(output->target->h_get_32(e + 4), rewritten ? (6u << 8) | 2u : (9u << 8) | 2u) << r.what << " " << i;
      EXPECT_EQ(output->target->h_get_32(e + 8), rewritten ? 0x128u : 0x100u) << r.what << " " << i;
      // The caller's array is changed too: a rewritten relocation loses its hash pointer, since it
      // now refers to a section and no longer to that symbol. The others keep theirs.
      EXPECT_EQ(hashes[i], rewritten || shapes[i] == no_entry ? nullptr : &entries[i]) << r.what << " " << i;
    }
  }
  // The header and its buffer belonged to the loop body, so the output must not still point at
  // them when it is closed.
  elf_section_data_of(out)->rela.hdr = nullptr;
  elf_section_data_of(out)->rela.count = 0;
  olib_close(output);
}

}  // namespace
