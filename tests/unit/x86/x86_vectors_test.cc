// The six x86 ELF vectors and their back-end records, row by row: the
// vector's fixed fields and x86 slots, and the record's machine, pages,
// flags and the hooks that tell the two families apart.
#include <gtest/gtest.h>

#include "olib/elf/elf_link.h"
#include "olib/elf/elf_target.h"
#include "olib/targets.h"
#include "olib/x86/elf_x86.h"
#include "olib/x86/elf_x86_link.h"

namespace {

// Expected values for one vector. Family and class are separate flags because elf32-x86-64 is a
// 32-bit class that uses the x86-64 hooks.
struct vector_row {
  const olib_target *vec;
  const char *name;
  bool x86_64_family, class64;
  // Does not tell the families apart: elf64-x86-64, elf32-x86-64 and elf32-i386 all expect
  // olib_arch_i386.
  olib_architecture arch;
  unsigned target_id;
  int machine;
  // Null where the back end is expected to have no such hook, as for elf32-i386.
  bool (*object_p)(olib *);
  uint64_t maxpage;
  // Follows the family, not the class: elf32-x86-64 expects 24 like the 64-bit vectors, while the
  // i386 family expects 12.
  uint64_t got_header;
};

TEST(X86Vectors, VectorsAndRecords) {
  olib_init();
  const vector_row rows[] = {
      {&x86_64_elf64_vec, "elf64-x86-64", true, true, olib_arch_i386, 33, 62, elf64_x86_64_elf_object_p, 0x200000, 24},
      {&x86_64_elf32_vec, "elf32-x86-64", true, false, olib_arch_i386, 33, 62, elf32_x86_64_elf_object_p, 0x200000, 24},
      {&l1om_elf64_vec, "elf64-l1om", true, true, olib_arch_l1om, 33, 180, elf64_l1om_elf_object_p, 0x200000, 24},
      {&k1om_elf64_vec, "elf64-k1om", true, true, olib_arch_k1om, 33, 181, elf64_k1om_elf_object_p, 0x200000, 24},
      {&i386_elf32_vec, "elf32-i386", false, false, olib_arch_i386, 12, 3, nullptr, 0x1000, 12},
      {&iamcu_elf32_vec, "elf32-iamcu", false, false, olib_arch_iamcu, 12, 6, elf32_iamcu_elf_object_p, 0x1000, 12},
  };
  using namespace elf_bed_flag;
  // The flags both families have in common; each branch below adds its own. The 4 is shifted into
  // place because the PLT alignment is a small number stored inside the flag word, not a single
  // bit.
  const uint32_t shared_flags = dtrel_excludes_plt | want_got_plt | plt_readonly | (4u << plt_alignment_shift) |
                                can_gc_sections | can_refcount | want_got_sym | want_dynbss | want_dynrelro |
                                default_execstack | caches_rawsize | extern_protected_data;
  for (const vector_row &r : rows) {
    // Adds the vector's name to any failure in this pass, since the checks below are the same
    // lines for all six rows.
    SCOPED_TRACE(r.name);
    const olib_target *t = r.vec;
    EXPECT_STREQ(t->name, r.name);
    // Looking the name up must give this same vector object, which also proves that the vector is
    // registered under its name.
    EXPECT_EQ(olib_find_target(r.name, nullptr), t);
    EXPECT_EQ(t->flavour, olib_target_elf_flavour);
    EXPECT_EQ(t->byteorder, OLIB_ENDIAN_LITTLE);
    EXPECT_EQ(t->header_byteorder, OLIB_ENDIAN_LITTLE);
    EXPECT_EQ(t->object_flags, olib_elf_object_flags);
    EXPECT_EQ(t->section_flags, olib_elf_section_flags);
    EXPECT_EQ(t->symbol_leading_char, 0);
    EXPECT_EQ(t->ar_pad_char, '/');
    EXPECT_EQ(t->ar_max_namelen, 15);
    EXPECT_EQ(t->match_priority, 1);
    EXPECT_EQ(t->alternative_target, nullptr);
    // From here to copy_link_hash_symbol_type the two families share the functions; the slots
    // after that depend on the family.
    EXPECT_EQ(t->set_format[olib_object], _olib_x86_elf_mkobject);
    EXPECT_EQ(t->link_hash_table_create, _olib_x86_elf_link_hash_table_create);
    EXPECT_EQ(t->link_check_relocs, _olib_x86_elf_link_check_relocs);
    EXPECT_EQ(t->copy_link_hash_symbol_type, _olib_elf_copy_link_hash_symbol_type);
    // These are the lookups whose results x86_relocs_test.cc checks; here it only matters that
    // each vector points at those of its own family.
    EXPECT_EQ(t->reloc_type_lookup, r.x86_64_family ? elf_x86_64_reloc_type_lookup : elf_i386_reloc_type_lookup);
    EXPECT_EQ(t->reloc_name_lookup, r.x86_64_family ? elf_x86_64_reloc_name_lookup : elf_i386_reloc_name_lookup);
    EXPECT_EQ(t->get_synthetic_symtab,
              r.x86_64_family ? elf_x86_64_get_synthetic_symtab : elf_i386_get_synthetic_symtab);
    EXPECT_EQ(t->is_local_label_name, r.x86_64_family ? _olib_elf_is_local_label_name : elf_i386_is_local_label_name);

    // The record is typed by this cast alone, which is right for a vector of the ELF flavour.
    auto *b = static_cast<const elf_backend_data *>(t->backend_data);
    // The lines below read through b, so a null record ends the whole test, including the rows
    // still to come.
    ASSERT_NE(b, nullptr);
    // The enum is converted so that both sides of the comparison are unsigned.
    EXPECT_EQ(b->arch, unsigned(r.arch));
    EXPECT_EQ(b->target_id, r.target_id);
    EXPECT_EQ(b->elf_machine_code, r.machine);
    EXPECT_EQ(b->elf_osabi, 0);
    EXPECT_EQ(b->target_os, 0u);
    // The largest page size alone varies by family, 0x200000 against 0x1000; the other three are
    // 0x1000 for all the vectors.
    EXPECT_EQ(b->maxpagesize, r.maxpage);
    EXPECT_EQ(b->minpagesize, 0x1000u);
    EXPECT_EQ(b->commonpagesize, 0x1000u);
    EXPECT_EQ(b->relropagesize, 0x1000u);
    // Taken from the class flag, so elf32-x86-64 must be ELFCLASS32 here and still pass the x86-64
    // branch below.
    EXPECT_EQ(b->s->elf_class, r.class64 ? elfc::ELFCLASS64 : elfc::ELFCLASS32);
    EXPECT_EQ(b->got_header_size, r.got_header);
    EXPECT_EQ(b->dynamic_sec_flags, 0x104103u);
    EXPECT_EQ(b->static_tls_alignment, 1u);
    EXPECT_EQ(b->stack_align, 16u);
    EXPECT_EQ(b->elf_backend_object_p, r.object_p);
    // The expected function goes through elf_hook_of before the comparison, unlike
    // elf_backend_object_p above, which is compared directly.
    EXPECT_EQ(b->parse_gnu_properties, elf_hook_of(_olib_x86_elf_parse_gnu_properties));
    EXPECT_EQ(b->merge_gnu_properties, elf_hook_of(_olib_x86_elf_merge_gnu_properties));
    EXPECT_EQ(b->fixup_gnu_properties, elf_hook_of(_olib_x86_elf_link_fixup_gnu_properties));
    EXPECT_EQ(b->elf_backend_omit_section_dynsym, elf_hook_of(_olib_elf_omit_section_dynsym_all));
    if (r.x86_64_family) {
      // The whole word is compared, so a flag too many fails just like a missing one. The RELA
      // flags fit the x86-64 howto records, which keep no addend in place.
      EXPECT_EQ(b->flags, shared_flags | may_use_rela_p | default_use_rela_p | rela_plts_and_copies_p | rela_normal);
      EXPECT_EQ(b->special_sections, elf_x86_64_special_sections);
      EXPECT_EQ(b->elf_info_to_howto, elf_x86_64_info_to_howto);
      // The REL slot gets the generic function, while the i386 family puts its own function into
      // both slots.
      EXPECT_EQ(b->elf_info_to_howto_rel, elf_generic_info_to_howto_rel);
      EXPECT_EQ(b->elf_backend_section_from_shdr, elf_x86_64_section_from_shdr);
      EXPECT_EQ(b->elf_backend_symbol_processing, elf_x86_64_symbol_processing);
      EXPECT_EQ(b->elf_backend_section_from_olib_section, elf_x86_64_elf_section_from_olib_section);
      EXPECT_EQ(b->elf_add_symbol_hook, elf_hook_of(elf_x86_64_add_symbol_hook));
      EXPECT_EQ(b->merge_symbol, elf_hook_of(elf_x86_64_merge_symbol));
      EXPECT_EQ(b->common_definition, elf_hook_of(elf_x86_64_common_definition));
      EXPECT_EQ(b->common_section_index, elf_hook_of(elf_x86_64_common_section_index));
      EXPECT_EQ(b->common_section, elf_hook_of(elf_x86_64_common_section));
      EXPECT_EQ(b->relocs_compatible, elf_hook_of(elf_x86_64_relocs_compatible));
      EXPECT_EQ(b->elf_backend_additional_program_headers, elf_hook_of(elf_x86_64_additional_program_headers));
      EXPECT_EQ(b->elf_backend_grok_prstatus, elf_hook_of(elf_x86_64_grok_prstatus));
      EXPECT_EQ(b->elf_backend_grok_psinfo, elf_hook_of(elf_x86_64_grok_psinfo));
      EXPECT_EQ(b->setup_gnu_properties, elf_hook_of(elf_x86_64_link_setup_gnu_properties));
      EXPECT_EQ(b->elf_backend_init_index_section, elf_hook_of(_olib_elf_init_1_index_section));
    } else {
      // This family uses REL entries, so none of the four RELA flags of the other branch may be
      // set.
      EXPECT_EQ(b->flags, shared_flags | may_use_rel_p | linux_prpsinfo32_ugid16);
      // The null slots in this branch are expectations too: a hook of the x86-64 family that
      // turned up in an i386 record would fail here.
      EXPECT_EQ(b->special_sections, nullptr);
      EXPECT_EQ(b->elf_info_to_howto, elf_i386_info_to_howto_rel);
      EXPECT_EQ(b->elf_info_to_howto_rel, elf_i386_info_to_howto_rel);
      EXPECT_EQ(b->elf_backend_fake_sections, elf_i386_fake_sections);
      EXPECT_EQ(b->elf_backend_symbol_processing, nullptr);
      EXPECT_EQ(b->elf_backend_section_from_olib_section, nullptr);
      EXPECT_EQ(b->elf_add_symbol_hook, nullptr);
      EXPECT_EQ(b->merge_symbol, nullptr);
      EXPECT_EQ(b->common_definition, nullptr);
      EXPECT_EQ(b->relocs_compatible, nullptr);
      EXPECT_EQ(b->elf_backend_additional_program_headers, nullptr);
      EXPECT_EQ(b->elf_backend_grok_prstatus, elf_hook_of(elf_i386_grok_prstatus));
      EXPECT_EQ(b->elf_backend_grok_psinfo, elf_hook_of(elf_i386_grok_psinfo));
      EXPECT_EQ(b->setup_gnu_properties, elf_hook_of(elf_i386_link_setup_gnu_properties));
      // The x86-64 branch expects _olib_elf_init_1_index_section in this slot; an i386 record
      // leaves it empty.
      EXPECT_EQ(b->elf_backend_init_index_section, nullptr);
    }
  }
}

}  // namespace
