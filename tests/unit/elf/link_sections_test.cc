// Linker-made sections and symbol predicates of the ELF linker: the GOT and
// indirect-function sections a static executable needs, the sizing of one
// indirect function, the TLS segment's alignment, and the two questions the
// back ends ask about a relocation's symbol.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/unit/elf/link_test_support.h"

namespace {

using link_test::link_session;

// Each test opens its own link_session, calls one linker step directly and reads back the section
// sizes, symbol fields or hash-table pointers it left. Where an input is needed, a few lines of
// assembly become an object that the session opens; the predicate cases fill in hash entries by
// hand instead. Order matters: symbols are added before a lookup by name, and the
// indirect-function sections are made before one function is sized. Sections and entries taken
// from the session belong to its output and hash table, so they must not outlive it.
TEST(elf_link_sections, got_sections_and_the_got_symbol) {
  elf_test::quiet_errors quiet;
  link_session link;
  olib *in = link.open(link_test::assemble("got", ".text\nret\n"));
  ASSERT_NE(in, nullptr);
  ASSERT_TRUE(_olib_elf_create_got_section(in, &link.info));
  elf_link_hash_table *htab = elf_hash_table(&link.info);
  ASSERT_TRUE(htab->sgot != nullptr && htab->sgotplt != nullptr && htab->srelgot != nullptr);
  EXPECT_STREQ(htab->sgot->name, ".got");
  EXPECT_STREQ(htab->sgotplt->name, ".got.plt");
  EXPECT_STREQ(htab->srelgot->name, ".rela.got");
  // .got starts empty while .got.plt already holds 24 bytes, three words of 8, so later sizing has
  // to add to .got.plt's size and not assign it.
  EXPECT_EQ(htab->sgot->size, 0u);
  EXPECT_EQ(htab->sgotplt->size, 24u);  // the GOT header
  // Alignment is stored as a power of two: 3 means 1 << 3 = 8 bytes, the width of a 64-bit GOT
  // entry.
  EXPECT_EQ(htab->sgot->alignment_power, 3u);
  ASSERT_NE(htab->hgot, nullptr);
  // The symbol is defined in .got.plt and not in .got. Hidden and forced local together keep it
  // out of reach of other modules, so references to it bind inside the output.
  EXPECT_EQ(htab->hgot->root.u.def.section, htab->sgotplt);
  EXPECT_EQ(elf_st_visibility(htab->hgot->other), STV_HIDDEN_VIS);
  EXPECT_TRUE(htab->hgot->forced_local);
  // A second call makes nothing.
  olib_section *got = htab->sgot;
  ASSERT_TRUE(_olib_elf_create_got_section(in, &link.info));
  EXPECT_EQ(htab->sgot, got);
  // A call that reserved the header again would leave 48 bytes here.
  EXPECT_EQ(htab->sgotplt->size, 24u);
}

// Follows one indirect function through a static link: adding symbols enters f in the hash table,
// the create call makes the three sections, and the allocate call reserves f's share of each. What
// is checked is sizes and offsets, not contents.
TEST(elf_link_sections, static_indirect_function_gets_iplt_igotplt_and_one_irelative_slot) {
  elf_test::quiet_errors quiet;
  link_session link;
  olib *in = link.open(link_test::assemble("ifunc", ".text\n.globl f\n.type f, %gnu_indirect_function\nf: ret\n"));
  ASSERT_NE(in, nullptr);
  ASSERT_TRUE(olib_elf_link_add_symbols(in, &link.info));
  ASSERT_TRUE(_olib_elf_create_ifunc_sections(in, &link.info));
  elf_link_hash_table *htab = elf_hash_table(&link.info);
  ASSERT_TRUE(htab->iplt != nullptr && htab->igotplt != nullptr && htab->irelplt != nullptr);
  EXPECT_STREQ(htab->iplt->name, ".iplt");
  EXPECT_STREQ(htab->igotplt->name, ".igot.plt");
  EXPECT_STREQ(htab->irelplt->name, ".rela.iplt");
  // With the session's default type_pde output no irelifunc section is made; the relocation is
  // counted in .rela.iplt below.
  EXPECT_EQ(htab->irelifunc, nullptr);
  elf_link_hash_entry *h = link.lookup("f");
  ASSERT_NE(h, nullptr);
  // Set by hand because no relocations are scanned here. Without the PLT count the same call
  // reserves nothing, as the next test shows.
  h->plt.refcount = 1;
  h->ref_regular = 1;
  elf_dyn_relocs *head = nullptr;
  // The 16 and the 8 come back as the sizes of .iplt and .igot.plt. The 32 adds nothing: .iplt
  // ends at 16 bytes and not at 48, and f's entry starts at offset 0.
  ASSERT_TRUE(_olib_elf_allocate_ifunc_dyn_relocs(&link.info, h, &head, 16, 32, 8, true));
  EXPECT_EQ(h->plt.offset, 0u);
  EXPECT_EQ(htab->iplt->size, 16u);  // one entry, no header
  EXPECT_EQ(htab->igotplt->size, 8u);
  // One ELF64 relocation with addend takes 24 bytes: offset, info and addend of 8 bytes each. The
  // size and reloc_count must agree.
  EXPECT_EQ(htab->irelplt->size, 24u);
  EXPECT_EQ(htab->irelplt->reloc_count, 1u);
  // All ones is the mark for no offset: f gets no slot in .got, as its address slot is the one in
  // .igot.plt.
  EXPECT_EQ(h->got.offset, ~uint64_t(0));
}

// The set-up is that of the test above except that plt.refcount is left as created. A reference
// from a regular object is not enough by itself: the call succeeds, but .iplt stays empty and the
// PLT offset becomes the all-ones mark.
TEST(elf_link_sections, unused_indirect_function_gets_nothing) {
  elf_test::quiet_errors quiet;
  link_session link;
  olib *in = link.open(link_test::assemble("ifunc0", ".text\n.globl f\n.type f, %gnu_indirect_function\nf: ret\n"));
  ASSERT_NE(in, nullptr);
  ASSERT_TRUE(olib_elf_link_add_symbols(in, &link.info));
  ASSERT_TRUE(_olib_elf_create_ifunc_sections(in, &link.info));
  elf_link_hash_entry *h = link.lookup("f");
  h->ref_regular = 1;
  elf_dyn_relocs *head = nullptr;
  ASSERT_TRUE(_olib_elf_allocate_ifunc_dyn_relocs(&link.info, h, &head, 16, 32, 8, true));
  EXPECT_EQ(elf_hash_table(&link.info)->iplt->size, 0u);
  EXPECT_EQ(h->plt.offset, ~uint64_t(0));
}

// .tdata and .tbss are neighbours with SEC_THREAD_LOCAL and so form one run. The run's first
// section is returned and raised to the largest power in it, max(3, 6) = 6 or 64 bytes, because
// the segment starts where that section starts.
TEST(elf_link_sections, tls_segment_takes_the_largest_alignment_of_its_run) {
  elf_test::quiet_errors quiet;
  link_session link;
  olib_section *text = olib_make_section_with_flags(link.output, ".text", SEC_ALLOC | SEC_CODE);
  olib_section *tdata = olib_make_section_with_flags(link.output, ".tdata", SEC_ALLOC | SEC_THREAD_LOCAL);
  olib_section *tbss = olib_make_section_with_flags(link.output, ".tbss", SEC_ALLOC | SEC_THREAD_LOCAL);
  olib_section *data = olib_make_section_with_flags(link.output, ".data", SEC_ALLOC);
  // The sections on either side have larger powers, 7 and 9, so a scan that starts too early or
  // runs on past the thread-local sections gives a wrong answer below.
  text->alignment_power = 7;
  tdata->alignment_power = 3;
  tbss->alignment_power = 6;
  data->alignment_power = 9;
  EXPECT_EQ(_olib_elf_tls_setup(link.output, &link.info), tdata);
  EXPECT_EQ(tdata->alignment_power, 6u);
  EXPECT_EQ(elf_hash_table(&link.info)->tls_sec, tdata);
}

// Predicates on entries set up by hand: visibility, definition and binding
// rules against the kind of output.
struct predicate_row {
  const char *name;
  olib_link_output_type output;
  unsigned visibility;
  bool def_regular;
  // When false, the entry keeps the index it was created with, which has to mean none.
  bool has_dynindx;
  bool symbolic;
  // The expected answers of the two predicates. In the rows below they are opposites: a reference
  // that binds locally is not dynamic.
  bool refs_local;
  bool dynamic;
};

// The second row, a default definition in a shared library, can be overridden from outside. The
// next three each change one field of it, and hidden visibility, -Bsymbolic or the lack of a
// dynamic index is each enough to make the symbol local. An undefined symbol with an index is
// dynamic in both kinds of output.
const predicate_row predicate_rows[] = {
    {"executable, default definition", type_pde, STV_DEFAULT_VIS, true, true, false, true, false},
    {"shared library, default definition", type_dll, STV_DEFAULT_VIS, true, true, false, false, true},
    {"shared library, hidden definition", type_dll, STV_HIDDEN_VIS, true, true, false, true, false},
    {"shared library, -Bsymbolic", type_dll, STV_DEFAULT_VIS, true, true, true, true, false},
    {"shared library, no dynamic index", type_dll, STV_DEFAULT_VIS, true, false, false, true, false},
    {"shared library, undefined", type_dll, STV_DEFAULT_VIS, false, true, false, false, true},
    {"executable, undefined", type_pde, STV_DEFAULT_VIS, false, true, false, false, true},
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in place of the
// struct's raw bytes.
void PrintTo(const predicate_row &row, std::ostream *os) { *os << row.name; }

class predicate_table : public ::testing::TestWithParam<predicate_row> {};

TEST_P(predicate_table, row) {
  const predicate_row &row = GetParam();
  elf_test::quiet_errors quiet;
  link_session link;
  link.info.output_type = row.output;
  link.info.symbolic = row.symbolic;
  auto *h = elf_link_hash_lookup(elf_hash_table(&link.info), "s", true, true, false);
  ASSERT_NE(h, nullptr);
  olib_section *sec = olib_make_section_with_flags(link.output, ".data", SEC_ALLOC);
  // A definition needs its hash type, section and def_regular set together, to look like one read
  // from an ordinary object.
  if (row.def_regular) {
    h->root.type = olib_link_hash_defined;
    h->root.u.def.section = sec;
    h->def_regular = 1;
  } else {
    h->root.type = olib_link_hash_undefined;
  }
  h->other = uint8_t(row.visibility);
  h->type = elfc::STT_OBJECT;
  if (row.has_dynindx) h->dynindx = 1;
  EXPECT_EQ(_olib_elf_symbol_refs_local_p(h, &link.info, false), row.refs_local) << row.name;
  EXPECT_EQ(_olib_elf_dynamic_symbol_p(h, &link.info, false), row.dynamic) << row.name;
}

// ValuesIn makes a separate test of each array element, so a new row needs no other change.
INSTANTIATE_TEST_SUITE_P(elf_link, predicate_table, ::testing::ValuesIn(predicate_rows));

TEST(elf_link_sections, record_dynamic_symbol_numbers_from_one_and_strips_the_version) {
  elf_test::quiet_errors quiet;
  link_session link;
  elf_link_hash_table *htab = elf_hash_table(&link.info);
  auto *a = elf_link_hash_lookup(htab, "foo@@VER", true, true, false);
  auto *b = elf_link_hash_lookup(htab, "bar", true, true, false);
  auto *hidden = elf_link_hash_lookup(htab, "hid", true, true, false);
  a->root.type = b->root.type = olib_link_hash_undefined;
  hidden->root.type = olib_link_hash_defined;
  hidden->root.u.def.section = olib_abs_section_ptr;
  hidden->other = STV_HIDDEN_VIS;
  ASSERT_TRUE(olib_elf_link_record_dynamic_symbol(&link.info, a));
  ASSERT_TRUE(olib_elf_link_record_dynamic_symbol(&link.info, b));
  ASSERT_TRUE(olib_elf_link_record_dynamic_symbol(&link.info, hidden));
  // Index 0 is the null symbol that ELF puts first in a symbol table, so numbering starts at 1.
  EXPECT_EQ(a->dynindx, 1);
  EXPECT_EQ(b->dynindx, 2);
  // Recording a hidden definition succeeds without giving it an index; the symbol is made local
  // instead. Callers therefore cannot take a true result as proof of an index.
  EXPECT_EQ(hidden->dynindx, -1);
  EXPECT_TRUE(hidden->forced_local);
  EXPECT_STREQ(a->root.root.string, "foo@@VER");  // the name itself is put back
  _olib_elf_strtab_finalize(htab->dynstr);
  uint64_t off = 0;
  // The string table gets the part before the @, so "foo@@VER" is stored as "foo"; ELF keeps
  // version names apart from symbol names.
  EXPECT_STREQ(_olib_elf_strtab_str(htab->dynstr, a->dynstr_index, &off), "foo");
}

// The discard step lets the back end of every input with sections drop its
// own records of discarded code, through a cookie over the input's local
// symbols, read when the back end first asks for them; its answer says
// whether sizes changed. A cookie that cannot be set up, or local symbols
// asked for and not read, end the step with -1; unasked, they are not read.
TEST(elf_link_sections, discard_info_asks_the_back_ends) {
  // Static, because the hook must convert to a plain function pointer and so cannot capture;
  // variables with static storage need no capture.
  static int calls;
  static olib *cookie_object;
  static bool answer, asks;
  auto hook = [](olib *obj, elf_reloc_cookie *cookie, olib_link_info *) {
    ++calls;
    // Null here means either a hook that was not called or a cookie that did not serve, which is
    // why calls is checked as well.
    cookie_object = cookie->obj == obj && (!asks || elf_cookie_local_syms(cookie) != nullptr) ? obj : nullptr;
    return answer;
  };
  elf_test::quiet_errors quiet;
  link_session link;
  olib *in = link.open(link_test::assemble("discinfo", ".text\nlocal: nop\n"));
  ASSERT_NE(in, nullptr);
  // The input's own copy of its target and back end, with the hook.
  olib_target target = *in->target;
  elf_backend_data bed = *get_elf_backend_data(in);
  bed.elf_backend_discard_info = elf_hook_of(static_cast<elf_discard_info_fn>(hook));
  target.backend_data = &bed;
  const olib_target *own = in->target;
  // The copies live on this stack frame and go before the session closes the input, so the old
  // pointer must be put back at the end. Until then only EXPECT checks are used, as a failing
  // ASSERT would return with the input still pointing at them.
  in->target = &target;

  const uint32_t locals = elf_tdata(in)->symtab_hdr.sh_info;
  struct row {
    const char *name;
    bool asks;
    bool answer;
    uint32_t locals;  // the symbol table's count of local symbols
    int result;
    olib *cookie_object;
  } rows[] = {
      {"nothing dropped", true, false, locals, 0, in},
      {"records dropped", true, true, locals, 1, in},
      {"local symbols not asked for", false, false, locals, 0, in},
      {"unreadable local symbols not asked for", false, false, 1u << 30, 0, in},
      {"unreadable local symbols asked for", true, false, 1u << 30, -1, nullptr},
  };
  // The count of 1 << 30 makes the symbols unreadable: at 24 bytes each they would fill 24 GiB.
  // The hook is still called once, since that failure comes up when it asks, and the step then
  // gives -1 even though the hook answered false.
  for (const row &r : rows) {
    calls = 0;
    cookie_object = nullptr;
    answer = r.answer;
    asks = r.asks;
    elf_tdata(in)->symtab_hdr.sh_info = r.locals;
    EXPECT_EQ(olib_elf_discard_info(link.output, &link.info), r.result) << r.name;
    EXPECT_EQ(calls, 1) << r.name;
    EXPECT_EQ(cookie_object, r.cookie_object) << r.name;
  }
  elf_tdata(in)->symtab_hdr.sh_info = locals;

  calls = 0;
  // Marking the first section of the input is enough to have the whole object passed over.
  in->sections->info_type = SEC_INFO_TYPE_JUST_SYMS;
  EXPECT_EQ(olib_elf_discard_info(link.output, &link.info), 0);
  EXPECT_EQ(calls, 0) << "a just-symbols input has no records of its own";
  in->sections->info_type = SEC_INFO_TYPE_NONE;

  // An offset of 1 << 40 is 1 TiB into the file. Unlike the oversized count above, this fails
  // while the cookie is set up, so the hook is not reached.
  elf_tdata(in)->symtab_hdr.sh_offset = uint64_t(1) << 40;
  EXPECT_EQ(olib_elf_discard_info(link.output, &link.info), -1) << "symbols beyond the file";
  EXPECT_EQ(calls, 0);
  in->target = own;
}

// A local symbol of an input entered into .dynsym: recorded once, with its
// name in .dynstr and its binding made local; a symbol of a discarded
// section is not recorded.
TEST(elf_link_sections, record_local_dynamic_symbol) {
  elf_test::quiet_errors quiet;
  link_session link;
  olib *in = link.open(link_test::assemble("locdyn", ".data\n.globl keep\nkeep: .quad 1\n"
                                                   ".section .gone,\"aw\"\ndrop: .quad 2\n"));
  ASSERT_NE(in, nullptr);
  elf_link_hash_table *htab = elf_hash_table(&link.info);
  // The symbols as the object lists them: find "keep" and "drop".
  elf_internal_shdr *symtab = &elf_tdata(in)->symtab_hdr;
  const uint64_t count = symtab->sh_size / symtab->sh_entsize;
  // Starting at -1 makes a name that is not found fail the checks below, where 0 would pass as the
  // null symbol.
  int64_t keep = -1, drop = -1;
  for (uint64_t i = 1; i < count; ++i) {
    elf_internal_sym sym;
    ASSERT_NE(olib_elf_get_elf_syms(in, symtab, 1, i, &sym, nullptr, nullptr), nullptr);
    const char *name = olib_elf_string_from_elf_section(in, symtab->sh_link, sym.st_name);
    if (std::string(name) == "keep") keep = int64_t(i);
    if (std::string(name) == "drop") drop = int64_t(i);
  }
  ASSERT_GE(keep, 0);
  ASSERT_GE(drop, 0);
  // An output section that is the absolute section marks .gone as discarded.
  olib_get_section_by_name(in, ".gone")->output_section = olib_abs_section_ptr;

  const uint64_t before = htab->dynsymcount;
  // The answer is 1 both for a new record and for one already there, so the count and the
  // one-element list prove that the second call added nothing.
  EXPECT_EQ(olib_elf_link_record_local_dynamic_symbol(&link.info, in, keep), 1);
  EXPECT_EQ(olib_elf_link_record_local_dynamic_symbol(&link.info, in, keep), 1) << "recorded once";
  EXPECT_EQ(htab->dynsymcount, before + 1);
  ASSERT_NE(htab->dynlocal, nullptr);
  EXPECT_EQ(htab->dynlocal->next, nullptr);
  // keep is .globl in the source, so the local binding was set on the recorded copy and not read
  // from the input.
  EXPECT_EQ(elfc::st_bind(htab->dynlocal->isym.st_info), unsigned(elfc::STB_LOCAL));
  EXPECT_EQ(olib_elf_link_record_local_dynamic_symbol(&link.info, in, drop), 2) << "discarded section";
  EXPECT_EQ(htab->dynsymcount, before + 1);

  // -1 has two meanings: recorded but not yet numbered, as here, and not recorded at all, as for
  // drop below. Setting 7 by hand stands in for the numbering.
  EXPECT_EQ(_olib_elf_link_lookup_local_dynindx(&link.info, in, keep), -1) << "numbered with .dynsym";
  htab->dynlocal->dynindx = 7;
  EXPECT_EQ(_olib_elf_link_lookup_local_dynindx(&link.info, in, keep), 7);
  EXPECT_EQ(_olib_elf_link_lookup_local_dynindx(&link.info, in, drop), -1);
  _olib_elf_strtab_finalize(htab->dynstr);
  uint64_t off = 0;
  EXPECT_STREQ(_olib_elf_strtab_str(htab->dynstr, htab->dynlocal->isym.st_name, &off), "keep");
}

}  // namespace
