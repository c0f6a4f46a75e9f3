// Set and constructor tables (see tarqctor.h).
#include "tarq/tarqctor.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "olib/targets.h"
#include "tarq/tarqexp.h"
#include "tarq/tarqgram.h"
#include "tarq/tarqlang.h"
#include "tarq/tarqmain.h"
#include "tarq/tarqmisc.h"

// Groups set entries by the hash entry of the set's symbol while the link collects them, then
// turns each group into linker-script statements. The build step runs once, so every entry must be
// recorded before it. It optionally sorts each set by the priorities in its entry names, then
// appends that set's table to constructor_list.
set_info *sets;

// The set is found by the identity of its hash entry, not by name. A refused entry leaves the
// existing set as it was.
void tarqctor_add_set_entry(olib_link_hash_entry *h, olib_reloc_code reloc, const char *name,
                            olib_section *section, uint64_t value) {
  set_info *p = sets;
  while (p != nullptr && p->h != h) p = p->next;
  if (p == nullptr) {
    p = static_cast<set_info *>(stat_alloc(sizeof(set_info)));
    *p = set_info{sets, h, reloc, 0, nullptr};
    sets = p;
  } else if (p->reloc != reloc) {
    einfo(_("%X%P: different relocs used in set %s\n"), h->root.string);
    return;
  }
  // Entries of one table must come from one object format: their words are
  // relocated by one target's rules.
  if (p->elements != nullptr && section->owner != nullptr && p->elements->section->owner != nullptr &&
      std::strcmp(section->owner->target->name, p->elements->section->owner->target->name) != 0) {
    einfo(_("%X%P: different object file formats composing set %s\n"), h->root.string);
    return;
  }
  auto *e = static_cast<set_element *>(stat_alloc(sizeof(set_element)));
  *e = set_element{nullptr, name, section, value};
  // Appending keeps arrival order, which is the table order when no sorting is asked for.
  set_element **tail = &p->elements;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = e;
  ++p->count;
}

namespace {

// The priority a constructor's name gives: "GLOBAL_.I.NNN" and friends,
// -1 for names without one.
int ctor_priority(const set_element *e) {
  const char *s = e->name != nullptr ? e->name : "";
  while (*s == '_') ++s;
  if (std::strncmp(s, "GLOBAL_", 7) == 0 && s[7] != '\0' && s[7] == s[9] && (s[8] == 'I' || s[8] == 'D') &&
      s[10] >= '0' && s[10] <= '9')
    return std::atoi(s + 10);
  return -1;
}

void sort_elements(set_info *p) {
  std::vector<set_element *> list;
  for (set_element *e = p->elements; e != nullptr; e = e->next) list.push_back(e);
  // Highest number first: entries numbered 200, none, 100 come out as 200, 100, none, because a
  // missing number counts as -1. Stability keeps equal priorities in arrival order.
  std::stable_sort(list.begin(), list.end(),
                   [](const set_element *a, const set_element *b) { return ctor_priority(a) > ctor_priority(b); });
  set_element **tail = &p->elements;
  for (set_element *e : list) {
    *tail = e;
    tail = &e->next;
  }
  *tail = nullptr;
}

bool built;
bool set_header_printed;

}  // namespace

void tarqctor_build_sets(void) {
  if (built) return;
  built = true;
  if (constructors_sorted)
    for (set_info *p = sets; p != nullptr; p = p->next) sort_elements(p);

  lang_list_init(&constructor_list);
  // Until the matching pop, the statements added below go to constructor_list.
  push_stat_ptr(&constructor_list);
  for (set_info *p = sets; p != nullptr; p = p->next) {
    // A symbol that already has a definition keeps it and gets no table.
    if (p->h->type == olib_link_hash_defined || p->h->type == olib_link_hash_defweak) continue;
    const char *set_name = p->h->root.string;
    const char *code_name = olib_get_reloc_code_name(p->reloc);
    const olib_howto *howto = olib_reloc_type_lookup(link_info.output, p->reloc);
    if (howto == nullptr) {
      if (olib_link_relocatable(&link_info)) {
        einfo(_("%X%P: %s does not support reloc %s for set %s\n"), link_info.output->target->name, code_name,
              set_name);
        continue;
      }
      // A final link may borrow the relocation description from the first entry's format; the
      // first is enough, as entries of another format were refused on recording.
      olib_section *first = p->elements != nullptr ? p->elements->section : nullptr;
      if (first == nullptr || first->owner == nullptr) {
        einfo(_("%X%P: special section %s does not support reloc %s for set %s\n"),
              first != nullptr ? first->name : "", code_name, set_name);
        continue;
      }
      howto = olib_reloc_type_lookup(first->owner, p->reloc);
      if (howto == nullptr) {
        einfo(_("%X%P: %s does not support reloc %s for set %s\n"), first->owner->target->name, code_name,
              set_name);
        continue;
      }
    }
    int size = int(olib_get_reloc_size(howto));
    int kind;
    switch (size) {
      case 1: kind = BYTE; break;
      case 2: kind = SHORT; break;
      case 4: kind = LONG; break;
      case 8: kind = howto->complain_on_overflow == complain_overflow_signed ? SQUAD : QUAD; break;
      default:
        einfo(_("%X%P: unsupported size %d for set %s\n"), size, set_name);
        size = 4;
        kind = LONG;
        break;
    }
    // With 8-byte words and three entries, location 0x1004 moves up to 0x1008. The set's symbol
    // gets that address, then come the count 3, the three values and a zero: 40 bytes.
    lang_add_assignment(exp_assign(".", exp_unop(ALIGN_K, exp_intop(uint64_t(size))), false));
    lang_add_assignment(exp_assign(set_name, exp_nameop(NAME, "."), false));
    lang_add_data(kind, exp_intop(p->count));
    for (set_element *e = p->elements; e != nullptr; e = e->next) {
      if (config.map_file != nullptr) {
        if (!set_header_printed) {
          minfo(_("\nSet                 Symbol\n\n"));
          set_header_printed = true;
        }
        minfo("%s", set_name);
        size_t column = std::strlen(set_name);
        // A name of 19 or more characters takes its own line, so the entry still starts after 20
        // columns.
        if (column >= 19) {
          print_nl();
          column = 0;
        }
        for (; column < 20; ++column) print_space();
        if (e->name != nullptr)
          minfo("%pT\n", e->name);
        else
          minfo("%G\n", e->section->owner, e->section, e->value);
      }
      // The table may hold the only reference to this section, so it is marked to be kept.
      if (!olib_is_abs_section(e->section)) e->section->flags |= SEC_KEEP;
      // Relocatable output carries a relocation for a later link to resolve; a final link stores
      // the section-relative value as data.
      if (olib_link_relocatable(&link_info))
        lang_add_reloc(p->reloc, howto, e->section, e->name, exp_intop(e->value));
      else
        lang_add_data(kind, exp_relop(e->section, e->value));
    }
    // The closing zero is not included in the count.
    lang_add_data(kind, exp_intop(0));
  }
  pop_stat_ptr();
}
