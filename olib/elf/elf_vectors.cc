// The four generic ELF vectors: any ELF object of a class and byte order,
// for a machine that has no back end of its own.  Their relocations are read
// with a howto that knows only that it is unknown, so an object with
// relocations cannot be linked through them; one without is linked by the
// generic linker, its symbols read by the ELF symbol reader.
#include "olib/elf/elf_core.h"
#include "olib/elf/elf_eh_frame.h"
#include "olib/elf/elf_link.h"
#include "olib/elf/elf_properties.h"
#include "olib/elf/elf_target.h"
#include "olib/elf/elflink_gc.h"

namespace {

template <bool class64>
void check_for_relocs(olib *obj, olib_section *sec, void *failed) {
  if ((sec->flags & SEC_RELOC) == 0) return;
  _olib_error_handler(class64 ? "%pB: Relocations in generic ELF (EM: %d)" : "%pB: relocations in generic ELF (EM: %d)",
                      obj, static_cast<int>(elf_elfheader(obj)->e_machine));
  olib_set_error(olib_error_wrong_format);
  *static_cast<bool *>(failed) = true;
}

template <bool class64>
bool generic_link_add_symbols(olib *obj, olib_link_info *info) {
  bool failed = false;
  olib_map_over_sections(obj, check_for_relocs<class64>, &failed);
  if (failed) return false;
  return olib_elf_link_add_symbols(obj, info);
}

// The generic linker's hash table and final link, with the ELF readers of
// symbols, groups and link-once sections.
constexpr olib_target generic_elf_vector(const char *name, olib_endian order, const olib_target *alternative,
                                         const elf_backend_data *bed, bool class64) {
  const olib_target elf = elf_target_vector(name, order, 2, alternative, bed, class64);
  olib_target t = olib_generic_link_target(elf);
  t.link_add_symbols = class64 ? elf64_generic_link_add_symbols : elf32_generic_link_add_symbols;
  t.gc_sections = elf.gc_sections;
  t.lookup_section_flags = elf.lookup_section_flags;
  t.is_group_section = elf.is_group_section;
  t.group_name = elf.group_name;
  t.section_already_linked = _olib_elf_section_already_linked;
  return t;
}

}  // namespace

bool elf64_generic_link_add_symbols(olib *obj, olib_link_info *info) { return generic_link_add_symbols<true>(obj, info); }
bool elf32_generic_link_add_symbols(olib *obj, olib_link_info *info) {
  return generic_link_add_symbols<false>(obj, info);
}

namespace {

// The generic record names every default hook itself.  The linker hooks are
// stored untyped, which a constant expression cannot do: they are added when
// the records are initialised.
elf_backend_data with_generic_hooks(elf_backend_data b, bool class64) {
  b.elf_backend_archive_symbol_lookup = elf_hook_of(_olib_elf_archive_symbol_lookup);
  b.elf_backend_section_from_phdr = _olib_elf_make_section_from_phdr;
  b.elf_backend_omit_section_dynsym = elf_hook_of(_olib_elf_omit_section_dynsym_default);
  b.relocs_compatible = elf_hook_of(_olib_elf_default_relocs_compatible);
  b.notice_as_needed = elf_hook_of(_olib_elf_notice_as_needed);
  b.elf_backend_init_index_section = elf_hook_of(_olib_void_olib_link<olib *, olib_link_info *>);
  b.gc_keep = elf_hook_of(_olib_elf_gc_keep);
  b.gc_mark_dynamic_ref = elf_hook_of(olib_elf_gc_mark_dynamic_ref_symbol);
  b.gc_mark_hook = elf_hook_of(_olib_elf_gc_mark_hook);
  b.gc_mark_extra_sections = elf_hook_of(_olib_elf_gc_mark_extra_sections);
  b.elf_backend_copy_indirect_symbol = elf_hook_of(_olib_elf_link_hash_copy_indirect);
  b.elf_backend_hide_symbol = elf_hook_of(_olib_elf_link_hash_hide_symbol);
  b.elf_backend_emit_relocs = elf_hook_of(_olib_elf_link_output_relocs);
  b.elf_backend_reloc_type_class = elf_hook_of(_olib_elf_reloc_type_class);
  b.action_discarded = elf_hook_of(_olib_elf_default_action_discarded);
  b.elf_backend_eh_frame_address_size = elf_hook_of(_olib_elf_eh_frame_address_size);
  b.elf_backend_can_make_relative_eh_frame = elf_hook_of(_olib_elf_can_make_relative);
  b.elf_backend_can_make_lsda_relative_eh_frame = elf_hook_of(_olib_elf_can_make_relative);
  b.elf_backend_encode_eh_address = elf_hook_of(_olib_elf_encode_eh_address);
  b.elf_backend_olib_from_remote_memory =
      elf_hook_of(class64 ? _olib_elf64_olib_from_remote_memory : _olib_elf32_olib_from_remote_memory);
  b.elf_backend_core_find_build_id = elf_hook_of(class64 ? _olib_elf64_core_find_build_id : _olib_elf32_core_find_build_id);
  b.common_definition = elf_hook_of(_olib_elf_common_definition);
  b.common_section_index = elf_hook_of(_olib_elf_common_section_index);
  b.common_section = elf_hook_of(_olib_elf_common_section);
  b.elf_hash_symbol = elf_hook_of(_olib_elf_hash_symbol);
  b.got_elt_size = elf_hook_of(_olib_elf_default_got_elt_size);
  b.setup_gnu_properties = elf_hook_of(_olib_elf_link_setup_gnu_properties);
  return b;
}

const elf_backend_data elf64_bed = with_generic_hooks(elf_generic_backend_data(true), true);
const elf_backend_data elf32_bed = with_generic_hooks(elf_generic_backend_data(false), false);

}  // namespace

constinit const olib_target elf64_le_vec =
    generic_elf_vector("elf64-little", OLIB_ENDIAN_LITTLE, &elf64_be_vec, &elf64_bed, true);
constinit const olib_target elf64_be_vec =
    generic_elf_vector("elf64-big", OLIB_ENDIAN_BIG, &elf64_le_vec, &elf64_bed, true);
constinit const olib_target elf32_le_vec =
    generic_elf_vector("elf32-little", OLIB_ENDIAN_LITTLE, &elf32_be_vec, &elf32_bed, false);
constinit const olib_target elf32_be_vec =
    generic_elf_vector("elf32-big", OLIB_ENDIAN_BIG, &elf32_le_vec, &elf32_bed, false);
