// The ELF emulations' orphan hooks: an input section no script statement
// placed joins an output section of its name and kind, or gets a new output
// section after the last one of its class (code, read-only data, TLS data,
// data, bss, relocations, notes, small data, non-allocated), so that the
// segments stay few and in the usual order.
#include <cstring>

#include "olib/elf/elf_common.h"
#include "olib/elf/elf_olib.h"
#include "olib/targets.h"
#include "tarq/tarqgram.h"
#include "tarq/tarqlang_map.h"
#include "tarq/tarqmain.h"
#include "tarq/tarqmisc.h"

namespace {

using namespace elfc;

enum orphan_save_index : unsigned {
  orphan_text = 0,
  orphan_rodata,
  orphan_tdata,
  orphan_data,
  orphan_bss,
  orphan_rel,
  orphan_interp,
  orphan_sdata,
  orphan_nonalloc,
};

constexpr uint32_t ro_data = SEC_HAS_CONTENTS | SEC_ALLOC | SEC_LOAD | SEC_READONLY | SEC_DATA;
orphan_save hold[] = {
    {".text", SEC_HAS_CONTENTS | SEC_ALLOC | SEC_LOAD | SEC_READONLY | SEC_CODE, nullptr, nullptr, nullptr, nullptr},
    {".rodata", ro_data, nullptr, nullptr, nullptr, nullptr},
    {".tdata", SEC_HAS_CONTENTS | SEC_ALLOC | SEC_LOAD | SEC_DATA | SEC_THREAD_LOCAL, nullptr, nullptr, nullptr,
     nullptr},
    {".data", SEC_HAS_CONTENTS | SEC_ALLOC | SEC_LOAD | SEC_DATA, nullptr, nullptr, nullptr, nullptr},
    {".bss", SEC_ALLOC, nullptr, nullptr, nullptr, nullptr},
    {nullptr, ro_data, nullptr, nullptr, nullptr, nullptr},
    {".interp", ro_data, nullptr, nullptr, nullptr, nullptr},
    {".sdata", SEC_HAS_CONTENTS | SEC_ALLOC | SEC_LOAD | SEC_DATA | SEC_SMALL_DATA, nullptr, nullptr, nullptr,
     nullptr},
    {".comment", SEC_HAS_CONTENTS, nullptr, nullptr, nullptr, nullptr},
};
bool orphan_init_done;

// The OS- and processor-specific section flag bits, which must agree when
// a relocatable output section is shared.
constexpr uint64_t os_proc_flags = 0xfff00000u;

bool is_elf_section(const olib *obj, const olib_section *sec) {
  return obj != nullptr && olib_is_elf(obj) && sec->format_data != nullptr;
}

// An output section takes its ELF type from its first input; until that
// is written into its header, the first input stands for it.
uint32_t section_type(const olib_section *sec) {
  uint32_t type = elf_section_type(sec);
  if (type == SHT_NULL && sec->output_section == sec && sec->map_head.s != nullptr && !map_head_is_link_order &&
      is_elf_section(sec->map_head.s->owner, sec->map_head.s))
    type = elf_section_type(sec->map_head.s);
  return type;
}

// Whether two sections may share an output section by their ELF types.
bool match_sections_by_type(olib *obj, const olib_section *asec, olib *other_obj, const olib_section *bsec) {
  if (asec == nullptr || bsec == nullptr || !is_elf_section(obj, asec) || !is_elf_section(other_obj, bsec)) return true;
  return section_type(asec) == section_type(bsec);
}

bool elf_orphan_compatible(olib_section *in, olib_section *out) {
  if (elf_section_data_of(out)->this_hdr.sh_info != elf_section_data_of(in)->this_hdr.sh_info) return false;
  if (olib_link_relocatable(&link_info) &&
      (elf_next_in_group(out) != nullptr ||
       ((elf_section_flags(out) ^ elf_section_flags(in)) & os_proc_flags) != 0))
    return false;
  return match_sections_by_type(link_info.output, out, in->owner, in);
}

// Where a relocation section goes among the script's relocation sections.
lang_output_section_statement *output_rel_find(bool dynamic, bool rela) {
  lang_output_section_statement *last = nullptr, *last_alloc = nullptr, *last_ro_alloc = nullptr;
  lang_output_section_statement *last_rel = nullptr, *last_rel_alloc = nullptr;
  for (auto *look = reinterpret_cast<lang_output_section_statement *>(lang_os_list.head); look != nullptr;
       look = look->next) {
    if (look->constraint >= 0 && std::strncmp(look->name, ".rel", 4) == 0) {
      bool look_rela = look->name[4] == 'a';
      // Dynamic relocations go before every other relocation section, and
      // nothing goes after the PLT's.
      if (dynamic) break;
      if (std::strcmp(look->name + 4 + (look_rela ? 1 : 0), ".plt") == 0) break;
      if (rela == look_rela || last_rel == nullptr) {
        last_rel = look;
        if (look->olib_section != nullptr && (look->olib_section->flags & SEC_ALLOC) != 0) last_rel_alloc = look;
      }
    }
    last = look;
    if (look->olib_section != nullptr && (look->olib_section->flags & SEC_ALLOC) != 0) {
      last_alloc = look;
      if ((look->olib_section->flags & SEC_READONLY) != 0) last_ro_alloc = look;
    }
  }
  if (last_rel_alloc != nullptr) return last_rel_alloc;
  if (last_rel != nullptr) return last_rel;
  if (last_ro_alloc != nullptr) return last_ro_alloc;
  if (last_alloc != nullptr) return last_alloc;
  return last;
}

bool input_is_just_syms(const olib *obj) {
  auto *entry = static_cast<const lang_input_statement *>(obj->user_data);
  return entry != nullptr && entry->flags.just_syms;
}

}  // namespace

lang_output_section_statement *tarqelf_place_orphan(olib_section *s, const char *secname, int constraint) {
  olib *output = link_info.output;
  bool elfinput = is_elf_section(s->owner, s);
  bool elfoutput = olib_is_elf(output);
  uint32_t sh_type = elfinput ? elf_section_type(s) : SHT_NULL;
  bool relocatable = olib_link_relocatable(&link_info);

  bool dynamic = false;
  if (!relocatable && link_info.combreloc && (s->flags & SEC_ALLOC) != 0) {
    if (elfinput) {
      if (sh_type == SHT_RELA) {
        secname = ".rela.dyn";
        dynamic = true;
      } else if (sh_type == SHT_REL) {
        secname = ".rel.dyn";
        dynamic = true;
      }
    } else if (std::strncmp(secname, ".rel", 4) == 0) {
      secname = secname[4] == 'a' ? ".rela.dyn" : ".rel.dyn";
      dynamic = true;
    }
  }

  if (!relocatable && elfinput && elfoutput && (s->flags & SEC_ALLOC) != 0 &&
      (elf_tdata(s->owner)->has_gnu_osabi & elf_gnu_osabi_mbind) != 0 && (elf_section_flags(s) & SHF_GNU_MBIND) != 0) {
    // Memory-binding sections share an output section by kind and sh_info.
    constexpr uint32_t kind = SEC_ALLOC | SEC_LOAD | SEC_HAS_CONTENTS | SEC_READONLY | SEC_CODE;
    for (auto *os = reinterpret_cast<lang_output_section_statement *>(lang_os_list.head); os != nullptr;
         os = os->next) {
      olib_section *osec = os->olib_section;
      if (osec != nullptr && !olib_is_abs_section(osec) && osec->format_data != nullptr &&
          (elf_section_flags(osec) & SHF_GNU_MBIND) != 0 && ((osec->flags ^ s->flags) & kind) == 0 &&
          elf_section_data_of(osec)->this_hdr.sh_info == elf_section_data_of(s)->this_hdr.sh_info) {
        lang_add_section(&os->children, s, nullptr, os);
        return os;
      }
    }
    if ((s->flags & (SEC_LOAD | SEC_HAS_CONTENTS)) == 0)
      secname = ".mbind.bss";
    else if ((s->flags & SEC_READONLY) == 0)
      secname = ".mbind.data";
    else if ((s->flags & SEC_CODE) == 0)
      secname = ".mbind.rodata";
    else
      secname = ".mbind.text";
    elf_tdata(output)->has_gnu_osabi |= elf_gnu_osabi_mbind;
  }

  // An output section of that name and kind takes it.
  lang_output_section_statement *match_by_name = nullptr;
  if (constraint == 0)
    for (lang_output_section_statement *os = lang_output_section_statement_lookup(secname, 0, 0); os != nullptr;
         os = next_matching_output_section_statement(os, 0)) {
      // Otherwise the orphan gets a new statement of this name.
      constraint = SPECIAL;
      olib_section *osec = os->olib_section;
      // The statement of the absolute section shares its name with an
      // object's own section of that name, which holds bytes.
      if (os == abs_output_section) continue;
      if (osec != nullptr &&
          (osec->flags == 0 || (((s->flags ^ osec->flags) & (SEC_LOAD | SEC_ALLOC)) == 0 &&
                                (!elfinput || !elfoutput || elf_orphan_compatible(s, osec))))) {
        lang_add_section(&os->children, s, nullptr, os);
        return os;
      }
      if (osec == nullptr) match_by_name = os;
    }
  if (match_by_name != nullptr) {
    lang_add_section(&match_by_name->children, s, nullptr, match_by_name);
    return match_by_name;
  }

  if (!orphan_init_done) {
    for (orphan_save &row : hold) {
      if (row.name == nullptr) continue;
      row.os = lang_output_section_statement_lookup(row.name, 0, 0);
      if (row.os != nullptr && row.os->flags == 0) row.os->flags = row.flags;
    }
    orphan_init_done = true;
  }

  // Link-time warnings live in .text of an executable.
  if (olib_link_executable(&link_info) && std::strncmp(s->name, ".gnu.warning.", 13) == 0 &&
      hold[orphan_text].os != nullptr) {
    lang_output_section_statement *os = hold[orphan_text].os;
    lang_add_section(&os->children, s, nullptr, os);
    return os;
  }

  // The output section becomes writable when any of its future inputs is.
  uint32_t flags = s->flags;
  if (!relocatable)
    for (olib_section *next = s; (next = olib_get_next_section_by_name(next->owner, next)) != nullptr;)
      if (next->output_section == nullptr && (next->flags & SEC_EXCLUDE) == 0 &&
          ((next->flags ^ flags) & (SEC_LOAD | SEC_ALLOC)) == 0 && (next->owner->flags & OLIB_DYNAMIC) == 0 &&
          !input_is_just_syms(next->owner) && match_sections_by_type(next->owner, next, s->owner, s))
        flags = ((flags ^ SEC_READONLY) | (next->flags ^ SEC_READONLY)) ^ SEC_READONLY;

  orphan_save *place = nullptr;
  if ((flags & (SEC_ALLOC | SEC_DEBUGGING)) == 0)
    place = &hold[orphan_nonalloc];
  else if ((flags & SEC_ALLOC) == 0)
    ;
  else if ((flags & SEC_LOAD) != 0 && (elfinput ? sh_type == SHT_NOTE : std::strncmp(secname, ".note", 5) == 0))
    place = &hold[orphan_interp];
  else if ((flags & (SEC_LOAD | SEC_HAS_CONTENTS | SEC_THREAD_LOCAL)) == 0)
    place = &hold[orphan_bss];
  else if ((flags & SEC_SMALL_DATA) != 0)
    place = &hold[orphan_sdata];
  else if ((flags & SEC_THREAD_LOCAL) != 0)
    place = &hold[orphan_tdata];
  else if ((flags & SEC_READONLY) == 0)
    place = &hold[orphan_data];
  else if ((flags & SEC_LOAD) != 0 &&
           (elfinput ? sh_type == SHT_RELA || sh_type == SHT_REL : std::strncmp(secname, ".rel", 4) == 0))
    place = &hold[orphan_rel];
  else if ((flags & SEC_CODE) == 0)
    place = &hold[orphan_rodata];
  else
    place = &hold[orphan_text];

  lang_output_section_statement *after = nullptr;
  if (place != nullptr) {
    if (place->os == nullptr) {
      if (place->name != nullptr)
        place->os = lang_output_section_statement_lookup(place->name, 0, 0);
      else
        place->os = output_rel_find(dynamic, elfinput ? sh_type == SHT_RELA : secname[4] == 'a');
    }
    after = place->os;
    if (after == nullptr) after = lang_output_section_find_by_flags(s, flags, &place->os, match_sections_by_type);
    // The absolute section's statement is always the first.
    if (after == nullptr) after = reinterpret_cast<lang_output_section_statement *>(lang_os_list.head);
  }
  return lang_insert_orphan(s, secname, constraint, after, place, nullptr, nullptr);
}

void tarqelf_before_place_orphans(void) {
  auto discarded = [](const olib_section *sec) {
    return !olib_is_abs_section(sec) && sec->output_section != nullptr && olib_is_abs_section(sec->output_section) &&
           sec->info_type != SEC_INFO_TYPE_MERGE && sec->info_type != SEC_INFO_TYPE_JUST_SYMS;
  };
  for (olib *obj = link_info.inputs; obj != nullptr; obj = obj->link_next) {
    if (!olib_is_elf(obj) || obj->section_count == 0 || elf_tdata(obj) == nullptr ||
        !elf_tdata(obj)->has_linked_sections || input_is_just_syms(obj))
      continue;
    for (olib_section *s = obj->sections; s != nullptr; s = s->next) {
      if (s->format_data == nullptr) continue;
      // A section linked to a discarded one goes with it; the marks only
      // cut cycles of links.
      for (olib_section *linked = elf_links(s).linked_to; linked != nullptr && !linked->linker_mark;
           linked = linked->format_data != nullptr ? elf_links(linked).linked_to : nullptr) {
        if (discarded(linked)) {
          s->output_section = olib_abs_section_ptr;
          s->flags |= SEC_EXCLUDE;
          break;
        }
        linked->linker_mark = 1;
      }
      for (olib_section *linked = elf_links(s).linked_to; linked != nullptr && linked->linker_mark;
           linked = linked->format_data != nullptr ? elf_links(linked).linked_to : nullptr)
        linked->linker_mark = 0;
    }
  }
}
