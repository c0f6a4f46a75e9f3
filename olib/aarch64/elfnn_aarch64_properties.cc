// Branch protection across a link.  Each AArch64 object says in its
// .note.gnu.property which protections all of its code supports (bit 1: BTI
// landing pads at indirect branch targets, bit 2: PAC return-address
// signing).  The output may claim a feature only when every input has it,
// so the bits are AND-ed; "-z force-bti" adds BTI anyway (warning about
// each input without it).  The surviving BTI bit also gives the PLT its
// landing pads.
#include "olib/aarch64/elf_aarch64_link.h"
#include "olib/elf/elf_properties.h"

namespace {

constexpr uint32_t FEATURE_1_AND = 0xc0000000;  // GNU_PROPERTY_AARCH64_FEATURE_1_AND
constexpr uint32_t FEATURE_BTI = 1;
constexpr uint32_t FEATURE_MASK = 3;            // BTI | PAC
constexpr uint32_t LAST_PROCESSOR_TYPE = 0xdfffffff;

elf_aarch64_obj_data *aarch64_data(olib *obj) { return static_cast<elf_aarch64_obj_data *>(obj->private_data); }

void warn_missing_bti(olib *obj) {
  _olib_error_handler("%pB: warning: BTI turned on by -z force-bti when all inputs do not have BTI in NOTE section.",
                      obj);
}

}  // namespace

elf_property_kind _olib_aarch64_elf_parse_gnu_properties(olib *obj, unsigned type, const uint8_t *data,
                                                         unsigned datasz) {
  if (type != FEATURE_1_AND) return property_ignored;
  if (datasz != 4) {
    _olib_error_handler("error: %pB: <corrupt AArch64 used size: 0x%x>", obj, datasz);
    return property_corrupt;
  }
  elf_property *prop = _olib_elf_get_property(obj, type, 4);
  if (prop == nullptr) return property_corrupt;
  // Several notes of one object add up.
  prop->u.number |= obj->target->h_get_32(data);
  prop->pr_kind = property_number;
  return property_number;
}

bool _olib_aarch64_elf_merge_gnu_properties(olib_link_info *, olib *, elf_property *aprop, elf_property *bprop,
                                            uint32_t forced) {
  if (aprop && bprop) {
    const uint64_t before = aprop->u.number;
    aprop->u.number = (aprop->u.number & bprop->u.number) | forced;
    if (aprop->u.number == 0) aprop->pr_kind = property_remove;
    return aprop->u.number != before;
  }
  if (forced != 0) {
    if (aprop) {
      const bool changed = aprop->u.number != forced;
      aprop->u.number = forced;
      return changed;
    }
    if (bprop) {
      bprop->u.number = forced;
      return true;
    }
    return false;
  }
  // A feature some input lacks is not the output's.
  if (aprop) {
    aprop->pr_kind = property_remove;
    return true;
  }
  return false;
}

bool elf64_aarch64_merge_gnu_properties(olib_link_info *info, olib *obj, olib *other_obj, elf_property *aprop,
                                        elf_property *bprop) {
  elf_aarch64_obj_data *out = aarch64_data(info->output);
  const uint32_t forced = out->gnu_and_prop;
  const bool ours = (aprop && aprop->pr_type == FEATURE_1_AND) || (bprop && bprop->pr_type == FEATURE_1_AND);
  if (ours && (forced & FEATURE_BTI) && out->no_bti_warn == 0) {
    if (!aprop || !(aprop->u.number & FEATURE_BTI)) warn_missing_bti(obj);
    if (!bprop || !(bprop->u.number & FEATURE_BTI)) warn_missing_bti(other_obj);
  }
  return _olib_aarch64_elf_merge_gnu_properties(info, obj, aprop, bprop, forced);
}

olib *_olib_aarch64_elf_link_setup_gnu_properties(olib_link_info *info, uint32_t *gprop) {
  olib *with_properties = nullptr, *last = nullptr;
  for (olib *in = info->inputs; in; in = in->link_next) {
    if (!olib_is_elf(in) || in->sections == nullptr) continue;
    // Notes are read on first use; the forced bits must join an input's
    // own note rather than a second one made beside it.
    if ((in->flags & OLIB_DYNAMIC) == 0) _olib_elf_read_input_properties(in);
    if (*elf_properties(in) != nullptr) {
      with_properties = in;
      break;
    }
    last = in;
  }
  if (with_properties && *gprop != 0) {
    elf_property *prop = _olib_elf_get_property(with_properties, FEATURE_1_AND, 4);
    if (prop == nullptr) return nullptr;
    if ((*gprop & FEATURE_BTI) && !(prop->u.number & FEATURE_BTI)) warn_missing_bti(with_properties);
    prop->u.number |= *gprop;
    prop->pr_kind = property_number;
  } else if (!with_properties && last && *gprop != 0) {
    // No input has a note: the forced bits need a section to go into.
    olib_section *sec = olib_make_section_with_flags(last, ".note.gnu.property",
                                                     SEC_ALLOC | SEC_LOAD | SEC_IN_MEMORY | SEC_READONLY |
                                                         SEC_HAS_CONTENTS | SEC_DATA);
    if (sec == nullptr) info->callbacks->einfo("%F%P: failed to create GNU property section\n");
    sec->alignment_power = elf_elfheader(last)->e_ident[elfc::EI_CLASS] == elfc::ELFCLASS32 ? 2 : 3;
    elf_section_data_of(sec)->this_hdr.sh_type = elfc::SHT_NOTE;
    elf_property *prop = _olib_elf_get_property(last, FEATURE_1_AND, 4);
    if (prop == nullptr) return nullptr;
    warn_missing_bti(last);
    prop->u.number |= *gprop;
    prop->pr_kind = property_number;
  }
  olib *carrier = _olib_elf_link_setup_gnu_properties(info);
  if (olib_link_relocatable(info)) return carrier;
  if (carrier) {
    uint32_t result = 0;
    for (elf_property_list *p = *elf_properties(carrier); p && p->property.pr_type <= FEATURE_1_AND; p = p->next)
      if (p->property.pr_type == FEATURE_1_AND) result = uint32_t(p->property.u.number) & FEATURE_MASK;
    *gprop = result;
  } else {
    *gprop = 0;
  }
  return carrier;
}

olib *elf64_aarch64_link_setup_gnu_properties(olib_link_info *info) {
  elf_aarch64_obj_data *out = aarch64_data(info->output);
  uint32_t prop = out->gnu_and_prop;
  olib *carrier = _olib_aarch64_elf_link_setup_gnu_properties(info, &prop);
  out->gnu_and_prop = prop;
  if (prop & FEATURE_BTI) out->plt_type |= PLT_BTI;
  setup_plt_values(info, out->plt_type);
  return carrier;
}

void _olib_aarch64_elf_link_fixup_gnu_properties(olib_link_info *, elf_property_list **list) {
  for (elf_property_list **pp = list; *pp;) {
    elf_property_list *p = *pp;
    if (p->property.pr_type > LAST_PROCESSOR_TYPE) break;
    if (p->property.pr_type == FEATURE_1_AND && p->property.pr_kind == property_remove) {
      *pp = p->next;
      continue;
    }
    pp = &p->next;
  }
}
