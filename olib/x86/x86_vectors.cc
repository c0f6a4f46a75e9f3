// The x86 ELF vectors of the target list.  The six ELF vectors are generic
// ELF vectors whose machine slots point to the x86 back ends. The PE vectors
// live in pe_vectors.cc.
#include "olib/elf/elf_properties.h"
#include "olib/elf/elf_target.h"
#include "olib/x86/elf_x86_link.h"

namespace {
// What the x86-64 family (x86-64, x32, L1OM, K1OM) shares.
constexpr elf_backend_data x86_64_family(bool class64, olib_architecture arch, int machine,
                                         bool (*object_p)(olib *)) {
  // Starts from the generic record and overrides only what differs, so a field not named here
  // keeps its generic value. The linker hooks are still unset by this function and come from
  // with_x86_64_link_hooks.
  elf_backend_data b = elf_generic_backend_data(class64);
  b.arch = arch;
  b.target_id = X86_64_ELF_DATA;
  b.elf_machine_code = machine;
  // The maximum page size is 2 MiB while the other three are 4 KiB; the i386 family uses 4 KiB for
  // all four.
  b.maxpagesize = 0x200000;
  b.minpagesize = b.commonpagesize = b.relropagesize = 0x1000;
  b.dynamic_sec_flags = 0x104103;
  b.elf_info_to_howto = elf_x86_64_info_to_howto;  // REL entries keep the generic reader
  b.elf_backend_object_p = object_p;
  b.elf_backend_section_from_shdr = elf_x86_64_section_from_shdr;
  b.special_sections = elf_x86_64_special_sections;
  // This holds for the 32-bit x32 record too: class64 selects only the generic base, and no later
  // line here depends on it.
  b.got_header_size = 24;
  b.static_tls_alignment = 1;
  b.stack_align = 16;
  using namespace elf_bed_flag;
  // A plain assignment, so flags set by the generic record are dropped and each one wanted has to
  // be listed. The PLT alignment is not a flag but a small number, 4, shifted into its own bits of
  // the same word.
  b.flags = may_use_rela_p | default_use_rela_p | rela_plts_and_copies_p | rela_normal | dtrel_excludes_plt |
            want_got_plt | plt_readonly | (4u << plt_alignment_shift) | can_gc_sections | can_refcount |
            want_got_sym | want_dynbss | want_dynrelro | default_execstack | caches_rawsize |
            extern_protected_data;
  return b;
}

// What the i386 family (i386, IAMCU) shares.
constexpr elf_backend_data i386_family(olib_architecture arch, int machine, bool (*object_p)(olib *)) {
  // Follows the same pattern as x86_64_family, with the class fixed at 32 bits. A value meant for
  // both families has to be changed in both functions.
  elf_backend_data b = elf_generic_backend_data(false);
  b.arch = arch;
  b.target_id = I386_ELF_DATA;
  b.elf_machine_code = machine;
  b.maxpagesize = b.minpagesize = b.commonpagesize = b.relropagesize = 0x1000;
  b.dynamic_sec_flags = 0x104103;
  // Both reader slots get the same function, whereas the x86-64 family replaces only the first.
  b.elf_info_to_howto = elf_i386_info_to_howto_rel;
  b.elf_info_to_howto_rel = elf_i386_info_to_howto_rel;
  // Stored even when null, as it is for plain i386, so a generic value would not survive.
  b.elf_backend_object_p = object_p;
  b.elf_backend_fake_sections = elf_i386_fake_sections;
  b.got_header_size = 12;
  b.static_tls_alignment = 1;
  b.stack_align = 16;
  using namespace elf_bed_flag;
  // This family works with REL relocations, so the RELA flags of the x86-64 list are absent. The
  // last flag, linux_prpsinfo32_ugid16, is set for this family only.
  b.flags = may_use_rel_p | dtrel_excludes_plt | want_got_plt | plt_readonly | (4u << plt_alignment_shift) |
            can_gc_sections | can_refcount | want_got_sym | want_dynbss | want_dynrelro | default_execstack |
            caches_rawsize | extern_protected_data | linux_prpsinfo32_ugid16;
  return b;
}

// The linker hooks are stored untyped, which a constant expression cannot
// do: they are added when the records are initialised.
elf_backend_data with_x86_64_link_hooks(elf_backend_data b) {
  // The record is a by-value copy, filled in and returned, so the constant it was built from stays
  // as it was. Hooks named _olib_x86_elf_ also appear in with_i386_link_hooks, so a change to one
  // of those functions affects both families.
  b.parse_gnu_properties = elf_hook_of(_olib_x86_elf_parse_gnu_properties);
  b.merge_gnu_properties = elf_hook_of(_olib_x86_elf_merge_gnu_properties);
  b.setup_gnu_properties = elf_hook_of(elf_x86_64_link_setup_gnu_properties);
  b.fixup_gnu_properties = elf_hook_of(_olib_x86_elf_link_fixup_gnu_properties);
  b.check_relocs = elf_hook_of(elf_x86_64_check_relocs);
  b.uncount_relocs = elf_hook_of(elf_x86_64_uncount_relocs);
  b.gc_mark_hook = elf_hook_of(_olib_x86_elf_gc_mark_hook);
  b.elf_backend_adjust_dynamic_symbol = elf_hook_of(_olib_x86_elf_adjust_dynamic_symbol);
  b.elf_backend_always_size_sections = elf_hook_of(_olib_x86_elf_always_size_sections);
  b.elf_backend_size_dynamic_sections = elf_hook_of(_olib_x86_elf_size_dynamic_sections);
  b.elf_backend_relocate_section = elf_hook_of(elf_x86_64_relocate_section);
  b.elf_backend_discard_info = elf_hook_of(elf_x86_discard_info);
  b.elf_backend_finish_dynamic_symbol = elf_hook_of(elf_x86_64_finish_dynamic_symbol);
  b.elf_backend_finish_dynamic_sections = elf_hook_of(elf_x86_64_finish_dynamic_sections);
  b.elf_backend_finish_local_ifuncs = elf_hook_of(elf_x86_64_finish_local_ifuncs);
  b.elf_backend_merge_symbol_attribute = elf_hook_of(_olib_x86_elf_merge_symbol_attribute);
  b.elf_backend_copy_indirect_symbol = elf_hook_of(_olib_x86_elf_copy_indirect_symbol);
  b.elf_backend_hide_symbol = elf_hook_of(_olib_x86_elf_hide_symbol);
  b.elf_backend_fixup_symbol = elf_hook_of(_olib_x86_elf_fixup_symbol);
  b.elf_hash_symbol = elf_hook_of(_olib_x86_elf_hash_symbol);
  b.elf_backend_create_dynamic_sections = elf_hook_of(_olib_x86_elf_create_dynamic_sections);
  b.elf_backend_reloc_type_class = elf_hook_of(elf_x86_64_reloc_type_class);
  b.elf_backend_omit_section_dynsym = elf_hook_of(_olib_elf_omit_section_dynsym_all);
  // The i386 list has no entry for this slot, so those records keep the generic value.
  b.elf_backend_init_index_section = elf_hook_of(_olib_elf_init_1_index_section);
  b.elf_backend_grok_prstatus = elf_hook_of(elf_x86_64_grok_prstatus);
  b.elf_backend_grok_psinfo = elf_hook_of(elf_x86_64_grok_psinfo);
  // This slot and the next take the function directly, without elf_hook_of, unlike the others in
  // this list.
  b.elf_backend_symbol_processing = elf_x86_64_symbol_processing;
  b.elf_backend_section_from_olib_section = elf_x86_64_elf_section_from_olib_section;
  // From here to the end of the list the hooks have no i386 counterpart; those records keep the
  // generic values in these slots.
  b.elf_add_symbol_hook = elf_hook_of(elf_x86_64_add_symbol_hook);
  b.common_definition = elf_hook_of(elf_x86_64_common_definition);
  b.common_section_index = elf_hook_of(elf_x86_64_common_section_index);
  b.common_section = elf_hook_of(elf_x86_64_common_section);
  b.merge_symbol = elf_hook_of(elf_x86_64_merge_symbol);
  b.relocs_compatible = elf_hook_of(elf_x86_64_relocs_compatible);
  b.elf_backend_additional_program_headers = elf_hook_of(elf_x86_64_additional_program_headers);
  return b;
}

// The hook step is not constexpr, so these records may be filled in only at program start. An
// initialiser in another source file that reads one through its target vector could run earlier
// and find zeros.
const elf_backend_data elf64_x86_64_bed =
    with_x86_64_link_hooks(x86_64_family(true, olib_arch_i386, 62, elf64_x86_64_elf_object_p));
// Shares machine code 62 with the 64-bit record. The two differ in the class passed to the generic
// base and in the object_p function, which is why each has its own.
const elf_backend_data elf32_x86_64_bed =
    with_x86_64_link_hooks(x86_64_family(false, olib_arch_i386, 62, elf32_x86_64_elf_object_p));
// L1OM and K1OM are 64-bit too and take the same hooks; only architecture, machine code and
// object_p set them apart from x86-64.
const elf_backend_data elf64_l1om_bed =
    with_x86_64_link_hooks(x86_64_family(true, olib_arch_l1om, 180, elf64_l1om_elf_object_p));
const elf_backend_data elf64_k1om_bed =
    with_x86_64_link_hooks(x86_64_family(true, olib_arch_k1om, 181, elf64_k1om_elf_object_p));
// The i386 counterpart of with_x86_64_link_hooks. It is likewise given a copy, and slots it does
// not name keep what i386_family left in them.
elf_backend_data with_i386_link_hooks(elf_backend_data b) {
  b.parse_gnu_properties = elf_hook_of(_olib_x86_elf_parse_gnu_properties);
  b.merge_gnu_properties = elf_hook_of(_olib_x86_elf_merge_gnu_properties);
  b.setup_gnu_properties = elf_hook_of(elf_i386_link_setup_gnu_properties);
  b.fixup_gnu_properties = elf_hook_of(_olib_x86_elf_link_fixup_gnu_properties);
  b.check_relocs = elf_hook_of(elf_i386_check_relocs);
  b.uncount_relocs = elf_hook_of(elf_i386_uncount_relocs);
  b.gc_mark_hook = elf_hook_of(_olib_x86_elf_gc_mark_hook);
  b.elf_backend_adjust_dynamic_symbol = elf_hook_of(_olib_x86_elf_adjust_dynamic_symbol);
  b.elf_backend_always_size_sections = elf_hook_of(_olib_x86_elf_always_size_sections);
  b.elf_backend_size_dynamic_sections = elf_hook_of(_olib_x86_elf_size_dynamic_sections);
  b.elf_backend_relocate_section = elf_hook_of(elf_i386_relocate_section);
  b.elf_backend_discard_info = elf_hook_of(elf_x86_discard_info);
  b.elf_backend_finish_dynamic_symbol = elf_hook_of(elf_i386_finish_dynamic_symbol);
  b.elf_backend_finish_dynamic_sections = elf_hook_of(elf_i386_finish_dynamic_sections);
  b.elf_backend_finish_local_ifuncs = elf_hook_of(elf_i386_finish_local_ifuncs);
  b.elf_backend_merge_symbol_attribute = elf_hook_of(_olib_x86_elf_merge_symbol_attribute);
  b.elf_backend_copy_indirect_symbol = elf_hook_of(_olib_x86_elf_copy_indirect_symbol);
  b.elf_backend_hide_symbol = elf_hook_of(_olib_x86_elf_hide_symbol);
  b.elf_backend_fixup_symbol = elf_hook_of(_olib_x86_elf_fixup_symbol);
  b.elf_hash_symbol = elf_hook_of(_olib_x86_elf_hash_symbol);
  b.elf_backend_create_dynamic_sections = elf_hook_of(_olib_x86_elf_create_dynamic_sections);
  b.elf_backend_reloc_type_class = elf_hook_of(elf_i386_reloc_type_class);
  b.elf_backend_omit_section_dynsym = elf_hook_of(_olib_elf_omit_section_dynsym_all);
  b.elf_backend_grok_prstatus = elf_hook_of(elf_i386_grok_prstatus);
  b.elf_backend_grok_psinfo = elf_hook_of(elf_i386_grok_psinfo);
  return b;
}

// Plain i386 passes no object_p function, while IAMCU, which has machine code 6 instead of 3,
// supplies its own.
const elf_backend_data elf32_i386_bed = with_i386_link_hooks(i386_family(olib_arch_i386, 3, nullptr));
const elf_backend_data elf32_iamcu_bed =
    with_i386_link_hooks(i386_family(olib_arch_iamcu, 6, elf32_iamcu_elf_object_p));

// Builds one target vector around a backend record. Only the record's address is used, which is a
// constant even though its contents may be filled in later, so the call can be evaluated at
// compile time. The class64 given here must agree with the one used for the record, as nothing
// here compares them.
constexpr olib_target x86_elf(const char *name, const elf_backend_data *bed, bool class64, bool i386) {
  olib_target t = elf_target_vector(name, OLIB_ENDIAN_LITTLE, 1, nullptr, bed, class64);
  t.set_format[olib_object] = _olib_x86_elf_mkobject;
  // The family is a separate argument because the class does not tell it: x32 is 32-bit, yet needs
  // the x86-64 relocation tables.
  t.reloc_type_lookup = i386 ? elf_i386_reloc_type_lookup : elf_x86_64_reloc_type_lookup;
  t.reloc_name_lookup = i386 ? elf_i386_reloc_name_lookup : elf_x86_64_reloc_name_lookup;
  // The x86-64 family keeps the function that elf_target_vector put in this slot.
  if (i386) t.is_local_label_name = elf_i386_is_local_label_name;
  t.get_synthetic_symtab = i386 ? elf_i386_get_synthetic_symtab : elf_x86_64_get_synthetic_symtab;
  // The link step comes last because its result is what gets returned; a change made to t after
  // this call would be lost.
  return elf_link_target(t, _olib_x86_elf_link_hash_table_create, _olib_x86_elf_link_check_relocs);
}
}  // namespace

// constinit turns any need for run-time initialisation into a compile error, so the vectors are
// complete before any start-up code runs. The last two arguments are class64 and i386, in that
// order.
constinit const olib_target x86_64_elf64_vec = x86_elf("elf64-x86-64", &elf64_x86_64_bed, true, false);
constinit const olib_target i386_elf32_vec = x86_elf("elf32-i386", &elf32_i386_bed, false, true);
constinit const olib_target iamcu_elf32_vec = x86_elf("elf32-iamcu", &elf32_iamcu_bed, false, true);
// The one vector with both arguments false: 32-bit files handled by the x86-64 functions.
constinit const olib_target x86_64_elf32_vec = x86_elf("elf32-x86-64", &elf32_x86_64_bed, false, false);
constinit const olib_target l1om_elf64_vec = x86_elf("elf64-l1om", &elf64_l1om_bed, true, false);
constinit const olib_target k1om_elf64_vec = x86_elf("elf64-k1om", &elf64_k1om_bed, true, false);
