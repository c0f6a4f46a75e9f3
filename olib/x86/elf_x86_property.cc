// x86 program properties (.note.gnu.property): reading the processor's
// property types, merging them over a link's inputs (the feature bits that
// every input must have, the ISA bits any may use), the IBT and SHSTK
// features asked for by the options, and the reports of inputs that lack
// them.
#include "olib/elf/elf_properties.h"
#include "olib/x86/elf_x86_link.h"

namespace {

constexpr unsigned COMPAT_ISA_1_USED = 0xc0000000, COMPAT_ISA_1_NEEDED = 0xc0000001,
                   UINT32_AND_LO = 0xc0000002, UINT32_AND_HI = 0xc0007fff, UINT32_OR_LO = 0xc0008000,
                   UINT32_OR_HI = 0xc000ffff, UINT32_OR_AND_LO = 0xc0010000, UINT32_OR_AND_HI = 0xc0017fff;
constexpr unsigned FEATURE_1_AND = 0xc0000002, FEATURE_1_IBT = 1, FEATURE_1_SHSTK = 2;

// The features the options ask for.
unsigned option_features(const elf_x86_link_hash_table *htab) {
  const elf_linker_x86_options *opt = htab ? htab->link_options : nullptr;
  if (!opt) return 0;
  return (opt->ibt ? FEATURE_1_IBT : 0) | (opt->shstk ? FEATURE_1_SHSTK : 0);
}

// The link's x86 table when the output's back end made it.
elf_x86_link_hash_table *own_table(olib_link_info *info) {
  elf_x86_link_hash_table *htab = elf_x86_link_table(info);
  if (htab && info->output && htab->elf.hash_table_id != get_elf_backend_data(info->output)->target_id)
    return nullptr;
  return htab;
}

}  // namespace

elf_property_kind _olib_x86_elf_parse_gnu_properties(olib *obj, unsigned type, const uint8_t *data,
                                                     unsigned datasz) {
  if (type < COMPAT_ISA_1_USED || type > UINT32_OR_AND_HI) return property_ignored;
  if (datasz != 4) {
    _olib_error_handler("error: %pB: <corrupt x86 property (0x%x) size: 0x%x>", obj, type, datasz);
    return property_corrupt;
  }
  elf_property *p = _olib_elf_get_property(obj, type, datasz);
  p->u.number |= obj->target->get_32(data);
  p->pr_kind = property_number;
  return property_number;
}

bool _olib_x86_elf_merge_gnu_properties(olib_link_info *info, olib *, olib *, elf_property *a, elf_property *b) {
  const unsigned type = a ? a->pr_type : b->pr_type;
  bool updated = false;
  if (type == COMPAT_ISA_1_USED || (type >= UINT32_OR_AND_LO && type <= UINT32_OR_AND_HI)) {
    // Kept only when every input has it: the union of what they use.
    if (a && b) {
      uint64_t n = a->u.number | b->u.number;
      updated = n != a->u.number;
      a->u.number = n;
    } else if (a) {
      a->pr_kind = property_remove;
      updated = true;
    }
  } else if (type == COMPAT_ISA_1_NEEDED || (type >= UINT32_OR_LO && type <= UINT32_OR_HI)) {
    // Any input's bits.
    if (a && b) {
      uint64_t n = a->u.number | b->u.number;
      updated = n != a->u.number;
      a->u.number = n;
      if (n == 0) a->pr_kind = property_remove;
    } else if (a) {
      if (a->u.number == 0) {
        a->pr_kind = property_remove;
        updated = true;
      }
    } else {
      updated = b->u.number != 0;
    }
  } else if (type >= UINT32_AND_LO && type <= UINT32_AND_HI) {
    // Bits every input has, plus the features the options add.
    unsigned features = 0;
    if (type == FEATURE_1_AND) {
      elf_x86_link_hash_table *htab = elf_x86_link_table(info);
      if (!htab) _olib_abort("elf-x86-property", __LINE__, "_olib_x86_elf_merge_gnu_properties");
      features = option_features(htab);
    }
    if (a && b) {
      uint64_t n = (a->u.number & b->u.number) | features;
      updated = n != a->u.number;
      a->u.number = n;
      if (n == 0) {
        a->pr_kind = property_remove;
        updated = true;
      }
    } else if (features != 0) {
      if (a) {
        updated = a->u.number != features;
        a->u.number = features;
      } else {
        b->u.number = features;
        updated = true;
      }
    } else if (a) {
      a->pr_kind = property_remove;
      updated = true;
    }
  } else {
    _olib_abort("elf-x86-property", __LINE__, "_olib_x86_elf_merge_gnu_properties");
  }
  return updated;
}

void _olib_x86_elf_link_fixup_gnu_properties(olib_link_info *, elf_property_list **list) {
  for (elf_property_list **pp = list; *pp;) {
    const unsigned type = (*pp)->property.pr_type;
    if (type > 0xdfffffff) break;
    if (type >= COMPAT_ISA_1_NEEDED && type <= UINT32_OR_HI && (*pp)->property.u.number == 0)
      *pp = (*pp)->next;
    else
      pp = &(*pp)->next;
  }
}

olib *_olib_x86_elf_link_setup_gnu_properties(olib_link_info *info, const elf_x86_init_table *init) {
  elf_x86_link_hash_table *htab = own_table(info);
  if (htab) {
    if (htab->properties_ready) return nullptr;
    htab->properties_ready = 1;
  }
  // 1. The first ELF object with sections, and whether any input has notes.
  olib *first = nullptr, *note_obj = nullptr;
  for (olib *in = info->inputs; in; in = in->link_next) {
    if (in->target->flavour != olib_target_elf_flavour || in->format != olib_object || in->sections == nullptr ||
        (in->flags & (OLIB_DYNAMIC | OLIB_LINKER_CREATED)) != 0)
      continue;
    _olib_elf_read_input_properties(in);
    if (!first) first = in;
    if (*elf_properties(in) != nullptr) {
      note_obj = in;
      break;
    }
  }
  if (!htab) return note_obj;
  const elf_linker_x86_options *opt = htab->link_options;
  unsigned features = option_features(htab);
  uint32_t cet_report = opt ? opt->cet_report : 0;
  if (features & FEATURE_1_IBT) cet_report &= ~4u;
  if (features & FEATURE_1_SHSTK) cet_report &= ~8u;
  if (!(cet_report & (4u | 8u))) cet_report = 0;

  // 2. The features asked for go into the first object's property.
  if (first && features) {
    elf_property *p = _olib_elf_get_property(first, FEATURE_1_AND, 4);
    p->u.number |= features;
    p->pr_kind = property_number;
    if (!note_obj && !olib_get_section_by_name(first, ".note.gnu.property")) {
      olib_section *sec = olib_make_section_with_flags(
          first, ".note.gnu.property",
          SEC_ALLOC | SEC_LOAD | SEC_IN_MEMORY | SEC_READONLY | SEC_HAS_CONTENTS | SEC_DATA);
      if (!sec) {
        info->callbacks->einfo("%F%P: failed to create GNU property section\n");
        return nullptr;
      }
      sec->alignment_power = get_elf_backend_data(info->output)->s->elf_class == elfc::ELFCLASS64 ? 3 : 2;
      elf_section_data_of(sec)->this_hdr.sh_type = elfc::SHT_NOTE;
    }
  }

  // 3. Inputs that lack IBT or SHSTK when the link asks for a report.
  if (cet_report) {
    const char *msg = (cet_report & 1) ? "%P: %pB: warning: missing %s\n" : "%X%P: %pB: error: missing %s\n";
    for (olib *in = info->inputs; in; in = in->link_next) {
      if (in->target->flavour != olib_target_elf_flavour || in->format != olib_object ||
          (in->flags & (OLIB_DYNAMIC | OLIB_LINKER_CREATED | OLIB_PLUGIN)) != 0)
        continue;
      _olib_elf_read_input_properties(in);
      uint64_t and_bits = 0;
      for (elf_property_list *l = *elf_properties(in); l; l = l->next)
        if (l->property.pr_type == FEATURE_1_AND) and_bits = l->property.u.number;
      const bool no_ibt = (cet_report & 4) && !(and_bits & FEATURE_1_IBT);
      const bool no_shstk = (cet_report & 8) && !(and_bits & FEATURE_1_SHSTK);
      if (no_ibt && no_shstk) info->callbacks->einfo(msg, in, "IBT and SHSTK properties");
      else if (no_ibt) info->callbacks->einfo(msg, in, "IBT property");
      else if (no_shstk) info->callbacks->einfo(msg, in, "SHSTK property");
    }
  }

  // 4. The generic merge writes the output's note; IBT PLT entries are
  // wanted when the options ask or every input has the IBT feature.
  olib *merged = _olib_elf_link_setup_gnu_properties(info);
  bool ibt = opt && (opt->ibt_plt || opt->ibt);
  if (!ibt && merged)
    for (elf_property_list *l = *elf_properties(merged); l && l->property.pr_type <= FEATURE_1_AND; l = l->next)
      if (l->property.pr_type == FEATURE_1_AND) ibt = (l->property.u.number & FEATURE_1_IBT) != 0;
  htab->ibt_plt_wanted = ibt;
  if (olib_link_relocatable(info)) return merged;

  // 5. The PLT form and the GOT and PLT sections, in the link's dynamic
  // object: the one the inputs made, else the note's, else the first
  // object of the output's kind.
  olib *dynobj = htab->elf.dynobj ? htab->elf.dynobj : merged;
  const elf_backend_data *obed = get_elf_backend_data(info->output);
  auto compatible = elf_hook_as<bool (*)(const olib_target *, const olib_target *)>(obed->relocs_compatible);
  for (olib *in = info->inputs; !dynobj && in; in = in->link_next)
    if (in->target->flavour == olib_target_elf_flavour && in->format == olib_object &&
        (in->flags & (OLIB_DYNAMIC | OLIB_LINKER_CREATED | OLIB_PLUGIN)) == 0 &&
        (compatible ? compatible(in->target, info->output->target) : in->target == info->output->target))
      dynobj = in;
  if (!dynobj) return merged;
  if (!elf_x86_setup_plt_sections(dynobj, info, init)) return nullptr;

  // 6. "-static" before every input with no dynamic linker named asked
  // for a program without one: a shared object among the inputs cannot
  // serve it.
  if (olib_link_executable(info) && !info->no_interpreter && opt &&
      opt->static_before_all_inputs && !opt->has_dynamic_linker)
    for (olib *in = info->inputs; in; in = in->link_next)
      if ((in->flags & OLIB_DYNAMIC) != 0) info->callbacks->einfo("%X%P: attempted static link of dynamic object `%pB'\n", in);
  return merged;
}

olib *elf_x86_64_link_setup_gnu_properties(olib_link_info *info) {
  // The x86-64 vectors always link through their own table.
  if (!own_table(info)) _olib_abort("elf-x86-property", __LINE__, "elf_x86_64_link_setup_gnu_properties");
  const elf_x86_init_table init = elf_x86_64_init_table(info);
  return _olib_x86_elf_link_setup_gnu_properties(info, &init);
}

olib *elf_i386_link_setup_gnu_properties(olib_link_info *info) {
  const elf_x86_init_table init = elf_i386_init_table();
  return _olib_x86_elf_link_setup_gnu_properties(info, &init);
}
