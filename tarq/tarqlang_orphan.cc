// Orphans, INSERT and the end of the output sections' input lists (see
// tarqlang_map.h): what happens to input sections no description placed,
// where a new output section goes among the script's, how INSERT moves a
// script's sections into another, and which output sections stay empty.
#include <cstring>

#include "olib/elf/elf_olib.h"
#include "olib/targets.h"
#include "tarq/tarqemul.h"
#include "tarq/tarqexp.h"
#include "tarq/tarqgram.h"
#include "tarq/tarqlang_map.h"
#include "tarq/tarqlang_process.h"
#include "tarq/tarqmain.h"
#include "tarq/tarqmisc.h"

namespace {

// A `/DISCARD/` statement is looked up under this name when the orphan handling mode is 1;
// `lang_place_orphans` then adds the orphan to that statement's children like any other placement.
const char DISCARD_SECTION_NAME[] = "/DISCARD/";
const char DEFAULT_MEMORY_REGION[] = "*default*";
using elfc::SHT_NOTE;

// The output's section list, doubly linked with a tail.
void section_list_remove(olib *obj, olib_section *s) {
  // The removed section keeps its own `prev` and `next`. `strip_excluded_output_sections` relies
  // on this: it sees that a section has left the list because its old neighbour no longer points
  // back to it.
  if (s->prev != nullptr)
    s->prev->next = s->next;
  else
    obj->sections = s->next;
  if (s->next != nullptr)
    s->next->prev = s->prev;
  else
    obj->section_last = s->prev;
}

// A null `a` means the front of the list, so on A, B a null `a` gives S, A, B. Passing
// `section_last` appends, and on an empty list that is null, which is right too. The section count
// is left alone, as callers only move sections that are already counted.
void section_list_insert_after(olib *obj, olib_section *a, olib_section *s) {
  s->prev = a;
  s->next = a != nullptr ? a->next : obj->sections;
  if (s->next != nullptr)
    s->next->prev = s;
  else
    obj->section_last = s;
  if (a != nullptr)
    a->next = s;
  else
    obj->sections = s;
}

void section_list_insert_before(olib *obj, olib_section *b, olib_section *s) {
  // `b` must not be null. When it is the first section its `prev` is null, which the call takes as
  // the front.
  section_list_insert_after(obj, b->prev, s);
}

lang_output_section_statement *first_os(void) {
  return reinterpret_cast<lang_output_section_statement *>(lang_os_list.head);
}

// The output section of the nearest earlier statement that has one.
olib_section *output_prev_sec_find(lang_output_section_statement *os) {
  // The search starts before `os`, so the caller tests the section of `os` itself first.
  // Statements with a negative constraint are passed over, among them those
  // `process_insert_statements` is still holding for a move.
  for (lang_output_section_statement *look = os->prev; look != nullptr; look = look->prev) {
    if (look->constraint < 0) continue;
    if (look->olib_section != nullptr && look->olib_section->owner != nullptr) return look->olib_section;
  }
  return nullptr;
}

bool is_loaded_note(const olib_section *s) {
  return s->owner != nullptr && olib_is_elf(s->owner) && s->format_data != nullptr &&
         elf_section_type(s) == SHT_NOTE && (s->flags & SEC_LOAD) != 0;
}

// The first orphan note of the output, remembered from one orphan to the
// next so that other sections never split the run of notes.
olib_section *first_orphan_note;

// Moves the new output section `snew` to its place for the class `place`;
// may choose a statement to follow instead of `*after` (then sets
// `*place_after`).
void move_orphan_section(olib_section *s, olib_section *snew, lang_output_section_statement **after,
                         orphan_save *place, bool *place_after) {
  olib *output = link_info.output;
  // `place->section` is the address of a link, not a section: whatever the link holds is the
  // section the new one goes in front of. The first orphan of a class takes the link behind the
  // section of `*after`, or behind the nearest earlier one. `snew` is ruled out because its own
  // `next` cannot serve as its destination.
  if (place->section == nullptr && *after != first_os()) {
    olib_section *sec = (*after)->olib_section;
    if (sec == nullptr) sec = output_prev_sec_find(*after);
    if (sec != nullptr && sec != snew) place->section = &sec->next;
  }
  if (place->section == nullptr) place->section = &output->sections;
  olib_section *as = *place->section;

  // An empty link means the end of the list. The removal must come first: if `snew` was the tail,
  // `section_last` then names its former predecessor, whereas read earlier it would link `snew` to
  // itself.
  if (as == nullptr) {
    section_list_remove(output, snew);
    section_list_insert_after(output, output->section_last, snew);
  } else if (olib_is_elf(output) && s->owner != nullptr && olib_is_elf(s->owner) &&
             (is_loaded_note(s) || is_loaded_note(as))) {
    // Loaded notes stay together, in ascending order of alignment.
    olib_section *after_sec = nullptr;
    bool after_sec_note = false;
    bool insert_after = true;
    if (is_loaded_note(s)) {
      first_orphan_note = nullptr;
      // The scan covers the first run of loaded notes and stops at the section that ends it.
      // `after_sec` becomes the last note aligned at least as strictly as `s`, so the larger
      // powers come first: in a run with powers 3 and 2, a new note of power 3 goes between them
      // and one of power 2 goes at the end.
      for (olib_section *sec = output->sections; sec != nullptr && !olib_is_abs_section(sec); sec = sec->next) {
        if (sec != snew && is_loaded_note(sec)) {
          if (first_orphan_note == nullptr) first_orphan_note = sec;
          if (sec->alignment_power >= s->alignment_power) after_sec = sec;
        } else if (first_orphan_note != nullptr) {
          break;
        }
      }
      after_sec_note = first_orphan_note != nullptr;
      // Every note in the run is aligned less strictly than `s`, so the new note goes in front of
      // the first. With powers 2 and 1 in the run, a note of power 3 becomes the new head.
      if (after_sec == nullptr && after_sec_note) {
        after_sec = first_orphan_note;
        insert_after = false;
      }
    } else if (first_orphan_note != nullptr) {
      // Here `s` is no loaded note but the section in its slot is. Going in front of it could cut
      // the run in two, so the new section goes behind the last loaded note found from the slot
      // onward.
      after_sec_note = true;
      after_sec = as;
      for (olib_section *sec = as->next; sec != nullptr && !olib_is_abs_section(sec); sec = sec->next)
        if (is_loaded_note(sec)) after_sec = sec;
    }

    if (after_sec_note) {
      if (after_sec != nullptr) {
        // `*after` has to name the statement to follow. When the new section goes in front of
        // `after_sec`, that is the statement just before the one owning `after_sec`, hence the
        // look at `stmt->next`.
        auto owns = [&](lang_output_section_statement *stmt) {
          if (insert_after) return stmt->olib_section == after_sec;
          return stmt->next != nullptr && stmt->next->olib_section == after_sec;
        };
        bool found = false;
        // The statement order must agree with the section order chosen above. The search runs
        // forward from `*after` and then backward, and setting `*place_after` makes
        // `lang_insert_orphan` work out a new spot instead of using the remembered one.
        for (lang_output_section_statement *stmt = *after; stmt != nullptr; stmt = stmt->next)
          if (owns(stmt)) {
            *after = stmt;
            *place_after = found = true;
            break;
          }
        if (!found)
          for (lang_output_section_statement *stmt = (*after)->prev; stmt != nullptr; stmt = stmt->prev)
            if (owns(stmt)) {
              *after = stmt;
              *place_after = true;
              break;
            }
      }
      if (after_sec == nullptr || (insert_after ? after_sec->next != snew : after_sec->prev != snew)) {
        section_list_remove(output, snew);
        if (after_sec == nullptr)
          section_list_insert_after(output, nullptr, snew);
        else if (insert_after)
          section_list_insert_after(output, after_sec, snew);
        else
          section_list_insert_before(output, after_sec, snew);
      }
    } else if (as != snew && as->prev != snew) {
      section_list_remove(output, snew);
      section_list_insert_before(output, as, snew);
    }
  } else if (as != snew && as->prev != snew) {
    section_list_remove(output, snew);
    section_list_insert_before(output, as, snew);
  }
  // Later orphans of the class follow this one.
  place->section = &snew->next;
}

bool is_dot_assignment(const lang_assignment_statement *ass) {
  // The assert test comes first, so that `dst` is read only from nodes that are not asserts. Both
  // characters are compared, so a symbol such as `.x` does not count as the location counter.
  const exp_tree *exp = ass->exp;
  return exp->type.node_class != etree_assert && exp->assign.dst[0] == '.' && exp->assign.dst[1] == '\0';
}

}  // namespace

lang_output_section_statement *lang_output_section_find_by_flags(
    const olib_section *sec, uint32_t sec_flags, lang_output_section_statement **exact,
    bool (*match_type)(olib *, const olib_section *, olib *, const olib_section *)) {
  // The first statement of the list is never a candidate.
  lang_output_section_statement *first = first_os()->next;
  // The last candidate that passes `accept` (given the differing flags and
  // the candidate's own); candidates with an output section must also pass
  // `match_type`.
  auto last_passing = [&](auto accept) {
    lang_output_section_statement *found = nullptr;
    // The walk does not stop at a match, so the last one wins and the orphan lands behind all its
    // equals. An existing output section's flags replace those of its statement. `accept` gets the
    // XOR of both flag sets: if the candidate is read-only and the orphan is not, the SEC_READONLY
    // bit is set in `differ`.
    for (lang_output_section_statement *look = first; look != nullptr; look = look->next) {
      uint32_t look_flags = look->flags;
      if (look->olib_section != nullptr) {
        look_flags = look->olib_section->flags;
        if (match_type != nullptr && !match_type(link_info.output, look->olib_section, sec->owner, sec)) continue;
      }
      if (accept(look_flags ^ sec_flags, look_flags)) found = look;
    }
    return found;
  };
  constexpr uint32_t kind = SEC_HAS_CONTENTS | SEC_ALLOC | SEC_LOAD;

  lang_output_section_statement *found = last_passing([](uint32_t differ, uint32_t) {
    return (differ & (kind | SEC_READONLY | SEC_CODE | SEC_SMALL_DATA | SEC_THREAD_LOCAL)) == 0;
  });
  // `*exact` is written on this path alone, so a caller must initialise it and can tell an exact
  // match from an approximate one. The retry at the end passes null, so a match that ignores the
  // type is never reported as exact.
  if (found != nullptr) {
    if (exact != nullptr) *exact = found;
    return found;
  }

  // The order of these cases matters, because a section can have several of the flags. Read-only
  // code is handled here as code and does not reach the read-only case.
  if ((sec_flags & SEC_CODE) != 0 && (sec_flags & SEC_ALLOC) != 0) {
    // A writable code section will do.
    found = last_passing([](uint32_t differ, uint32_t) {
      return (differ & (kind | SEC_CODE | SEC_SMALL_DATA | SEC_THREAD_LOCAL)) == 0;
    });
  } else if ((sec_flags & SEC_READONLY) != 0 && (sec_flags & SEC_ALLOC) != 0) {
    // The second alternative lets small read-only data follow ordinary read-only data, but not the
    // reverse: for an ordinary orphan and a small-data candidate, SEC_SMALL_DATA differs and the
    // candidate has it set, so both alternatives fail.
    found = last_passing([](uint32_t differ, uint32_t look_flags) {
      return (differ & (kind | SEC_READONLY | SEC_SMALL_DATA)) == 0 ||
             ((differ & (kind | SEC_READONLY)) == 0 && (look_flags & SEC_SMALL_DATA) == 0);
    });
  } else if ((sec_flags & SEC_THREAD_LOCAL) != 0 && (sec_flags & SEC_ALLOC) != 0) {
    // Thread-local data goes after the data, and initialised thread-local
    // data before uninitialised; the type match is not asked here.
    bool seen_thread_local = false;
    for (lang_output_section_statement *look = first; look != nullptr; look = look->next) {
      uint32_t look_flags = look->olib_section != nullptr ? look->olib_section->flags : look->flags;
      // The orphan is compared as if it were loaded and had contents, so that even uninitialised
      // thread-local data can fall back to the last initialised data section. With .data, .tbss,
      // .bss in the list, a loaded thread-local orphan records .data and breaks at .tbss, so it
      // goes between the two; an unloaded one records .tbss and stops at .bss.
      uint32_t differ = look_flags ^ (sec_flags | SEC_LOAD | SEC_HAS_CONTENTS);
      if ((differ & (SEC_THREAD_LOCAL | SEC_ALLOC)) == 0) {
        if ((look_flags & SEC_LOAD) == 0 && (sec_flags & SEC_LOAD) != 0) break;
        found = look;
        seen_thread_local = true;
      } else if (seen_thread_local) {
        break;
      } else if ((differ & kind) == 0) {
        found = look;
      }
    }
    return found;
  } else if ((sec_flags & SEC_SMALL_DATA) != 0 && (sec_flags & SEC_ALLOC) != 0) {
    // An orphan without contents accepts any small-data candidate, initialised or not, so
    // uninitialised small data can follow initialised small data.
    found = last_passing([&](uint32_t differ, uint32_t look_flags) {
      return (differ & (kind | SEC_THREAD_LOCAL)) == 0 ||
             ((look_flags & SEC_SMALL_DATA) != 0 && (sec_flags & SEC_HAS_CONTENTS) == 0);
    });
  } else if ((sec_flags & SEC_HAS_CONTENTS) != 0 && (sec_flags & SEC_ALLOC) != 0) {
    found = last_passing([](uint32_t differ, uint32_t) {
      return (differ & (kind | SEC_SMALL_DATA | SEC_THREAD_LOCAL)) == 0;
    });
  } else if ((sec_flags & SEC_ALLOC) != 0) {
    // Allocated space without contents goes behind the last allocated candidate, whatever its
    // other flags.
    found = last_passing([](uint32_t differ, uint32_t) { return (differ & SEC_ALLOC) == 0; });
  } else {
    return last_passing([](uint32_t differ, uint32_t) { return (differ & SEC_DEBUGGING) == 0; });
  }
  if (found != nullptr || match_type == nullptr) return found;
  // No candidate of a matching type was found, so the search is repeated without the type
  // condition. It recurses at most once, because `match_type` is null in the second call.
  return lang_output_section_find_by_flags(sec, sec_flags, nullptr, nullptr);
}

// Returns the link in the statement list where a new output section goes to come after `after`.
// This is normally the link to the next output section statement, but assignments to dot that lead
// up to that section stay with it. For `. = ALIGN(8); x = .; .data`, `assign` remembers the link
// to the ALIGN statement and the new section goes in front of it. If no output section follows,
// the result is the end of the list.
lang_statement_union **insert_os_after(lang_output_section_statement *after) {
  lang_statement_union **assign = nullptr;
  // Behind the first statement of the list, the first dot assignment is stepped over. With `. =
  // 0x10000; .text`, the new section therefore goes after the assignment and starts at the address
  // it sets.
  bool ignore_first = after == first_os();
  lang_statement_union **where;
  for (where = &after->header.next; *where != nullptr; where = &(*where)->header.next) {
    switch ((*where)->header.type) {
      case lang_assignment_statement_enum:
        if (assign == nullptr && is_dot_assignment(&(*where)->assignment_statement)) {
          if (!ignore_first) assign = where;
          ignore_first = false;
        }
        continue;
      case lang_wild_statement_enum:
      case lang_input_section_enum:
      case lang_object_symbols_statement_enum:
      case lang_fill_statement_enum:
      case lang_data_statement_enum:
      case lang_reloc_statement_enum:
      case lang_padding_statement_enum:
      case lang_constructors_statement_enum:
        // Input or data after a dot assignment means that the assignment does not lead up to the
        // next output section, so the remembered link is dropped.
        assign = nullptr;
        ignore_first = false;
        continue;
      case lang_output_section_statement_enum:
        if (assign != nullptr) {
          olib_section *s = (*where)->output_section_statement.olib_section;
          // A next section that has inputs but is not allocated does not need the dot assignments
          // before it, so the new section goes after them, directly in front of that section.
          if (s == nullptr || s->map_head.s == nullptr || (s->flags & SEC_ALLOC) != 0) where = assign;
        }
        break;
      default: continue;
    }
    break;
  }
  return where;
}

lang_output_section_statement *lang_insert_orphan(olib_section *s, const char *secname, int constraint,
                                                  lang_output_section_statement *after, orphan_save *place,
                                                  exp_tree *address, lang_statement_list *add_child) {
  lang_statement_list add;
  // With `after` given, new statements are collected in the local list `add`, to be spliced in at
  // the right place below. Without it they stay at the end of the current list.
  if (after != nullptr) {
    lang_list_init(&add);
    push_stat_ptr(&add);
  }
  // Relocatable output and sections that take no memory are given address 0 instead of following
  // the location counter.
  if (olib_link_relocatable(&link_info) || (s->flags & (SEC_LOAD | SEC_ALLOC)) == 0) address = exp_intop(0);

  // The tail link is saved before the statement is entered, because entering it appends to this
  // list. Afterwards `*os_tail` is the new statement, which can then be unlinked in one step.
  auto **os_tail = reinterpret_cast<lang_output_section_statement **>(lang_os_list.tail);
  lang_output_section_statement *os =
      lang_enter_output_section_statement(secname, address, normal_section, nullptr, nullptr, nullptr, constraint, 0);
  if (add_child == nullptr) add_child = &os->children;
  lang_add_section(add_child, s, nullptr, os);

  // An orphan that takes memory inherits the regions and program headers of the statement it
  // follows; others go to the default region without headers.
  if (after != nullptr && (s->flags & (SEC_LOAD | SEC_ALLOC)) != 0) {
    const char *region = after->region != nullptr ? after->region->name_list.name : DEFAULT_MEMORY_REGION;
    const char *lma_region = after->lma_region != nullptr ? after->lma_region->name_list.name : nullptr;
    lang_leave_output_section_statement(nullptr, region, after->phdrs, lma_region);
  } else {
    lang_leave_output_section_statement(nullptr, DEFAULT_MEMORY_REGION, nullptr, nullptr);
  }
  if (after != nullptr) pop_stat_ptr();
  if (after == nullptr || os->olib_section == nullptr) return os;

  // The first orphan of a class has no remembered statement link, so its spot is derived from
  // `after`. Later ones are chained directly behind the previous one, unless `move_orphan_section`
  // picks another statement to follow.
  bool place_after = place->stmt == nullptr;
  move_orphan_section(s, os->olib_section, &after, place, &place_after);

  if (add.head != nullptr) {
    if (place_after) {
      lang_statement_union **where = insert_os_after(after);
      *add.tail = *where;
      *where = add.head;
      place->os_tail = &after->next;
    } else {
      *add.tail = *place->stmt;
      *place->stmt = add.head;
    }
    // If the old tail link now holds the new statements, they were inserted at the end, and the
    // list's tail must advance or the next append would overwrite them. `add.tail` points into the
    // last of these statements, not into the local `add`, so it can be kept in `place` after the
    // return.
    if (*stat_ptr->tail == add.head) stat_ptr->tail = add.tail;
    place->stmt = add.tail;

    // The statement was made at the end of lang_os_list; move it there too.
    lang_output_section_statement *added = *os_tail;
    *os_tail = nullptr;
    // `place->os_tail` is the address of some statement's `next` member, so subtracting the
    // member's offset gives the statement itself. It must therefore never point at the list head.
    added->prev = reinterpret_cast<lang_output_section_statement *>(
        reinterpret_cast<char *>(place->os_tail) - offsetof(lang_output_section_statement, next));
    added->next = *place->os_tail;
    if (added->next != nullptr) added->next->prev = added;
    *place->os_tail = added;
    place->os_tail = &added->next;
    // A null link here means the new statement went somewhere earlier, so the former last
    // statement is last again. If it was put back at the end, the tail set on entry still holds.
    if (*os_tail == nullptr) lang_os_list.tail = reinterpret_cast<lang_statement_union **>(os_tail);
  }
  return os;
}

// Gathers the run `first` to `last` of output sections met since the last INSERT. An INSERT moves
// the run in three lists: the output section statements, the output's sections and the script
// statements. A run that no INSERT follows stays where it is and only gets its constraints back at
// the end.
void process_insert_statements(lang_statement_union **start) {
  lang_output_section_statement *first = nullptr;
  lang_output_section_statement *last = nullptr;
  lang_statement_union **s = start;
  while (*s != nullptr) {
    switch ((*s)->header.type) {
      case lang_output_section_statement_enum: {
        lang_output_section_statement *os = &(*s)->output_section_statement;
        ASSERT(last == nullptr || last->next == os);
        last = os;
        // Hidden from lookups while it may still move.
        last->constraint = -2 - last->constraint;
        if (first == nullptr) first = last;
        break;
      }
      case lang_group_statement_enum: process_insert_statements(&(*s)->group_statement.children.head); break;
      case lang_insert_statement_enum: {
        lang_insert_statement *i = &(*s)->insert_statement;
        if (link_info.non_contiguous_regions)
          einfo(_("warning: INSERT statement in linker script is incompatible with "
                  "--enable-non-contiguous-regions.\n"));
        lang_output_section_statement *where = lang_output_section_statement_lookup(i->where, 0, 0);
        // Inserting before a section is done as inserting after the statement preceding it. The
        // loop steps over hidden statements, since the run to be moved may stand just before the
        // target and cannot be placed after itself.
        if (where != nullptr && i->is_before) {
          do where = where->prev;
          while (where != nullptr && where->constraint < 0);
        }
        if (where == nullptr) einfo(_("%F%P: %s not found for insert\n"), i->where);

        // `first->prev` is never null, because the outermost walk starts behind the head of the
        // output section list. The run is unlinked before `where->next` is read, so the links come
        // out right even if the run already stood directly after `where`.
        if (last != nullptr) {
          // The run of statements moves to after `where` ...
          first->prev->next = last->next;
          if (last->next == nullptr)
            lang_os_list.tail = reinterpret_cast<lang_statement_union **>(&first->prev->next);
          else
            last->next->prev = first->prev;
          last->next = where->next;
          if (where->next == nullptr)
            lang_os_list.tail = reinterpret_cast<lang_statement_union **>(&last->next);
          else
            where->next->prev = last;
          first->prev = where;
          where->next = first;

          // ... and their output sections after where's.
          olib_section *first_sec = nullptr;
          olib_section *last_sec = nullptr;
          for (lang_output_section_statement *os = first; os != nullptr; os = os->next) {
            os->constraint = -2 - os->constraint;
            if (os->olib_section != nullptr && os->olib_section->owner != nullptr) {
              // Statements without an output section are skipped. The stretch from `first_sec` to
              // `last_sec` is moved by relinking its two ends, so whatever lies between them in
              // the section list goes along.
              if (first_sec == nullptr) first_sec = os->olib_section;
              last_sec = os->olib_section;
            }
            if (os == last) break;
          }
          if (last_sec != nullptr) {
            olib_section *sec = where->olib_section;
            if (sec == nullptr) sec = output_prev_sec_find(where);
            if (sec != nullptr && sec != last_sec) {
              olib *output = link_info.output;
              if (first_sec->prev != nullptr)
                first_sec->prev->next = last_sec->next;
              else
                output->sections = last_sec->next;
              if (last_sec->next != nullptr)
                last_sec->next->prev = first_sec->prev;
              else
                output->section_last = first_sec->prev;
              // The absolute section stands for the front of the list.
              if (sec->owner == nullptr) sec = nullptr;
              // This reads the link after the stretch was cut out, so it cannot point back into
              // the stretch.
              last_sec->next = sec != nullptr ? sec->next : output->sections;
              if (last_sec->next != nullptr)
                last_sec->next->prev = last_sec;
              else
                output->section_last = last_sec;
              first_sec->prev = sec;
              if (sec != nullptr)
                sec->next = first_sec;
              else
                output->sections = first_sec;
            }
          }
          first = last = nullptr;
        }

        // The statements before the INSERT go where `where`'s end; the
        // INSERT itself is dropped.
        lang_statement_union **ptr = insert_os_after(where);
        lang_statement_union *moved = *start;
        *start = (*s)->header.next;
        *s = *ptr;
        if (*s == nullptr) statement_list.tail = s;
        *ptr = moved;
        // The walk restarts at the statements that followed the INSERT, with no run open. The
        // `continue` skips the advance below, which would otherwise miss the first of them.
        s = start;
        first = last = nullptr;
        continue;
      }
      default: break;
    }
    s = &(*s)->header.next;
  }
  // These output sections had no INSERT after them. Without this step their constraints would stay
  // negative and later passes would skip them.
  for (lang_output_section_statement *os = first; os != nullptr; os = os->next) {
    os->constraint = -2 - os->constraint;
    if (os == last) break;
  }
}

namespace {

// Whether S is one of the sections an ELF object's section headers list,
// not one the link made for it.
bool section_of_the_file(const olib_section *s) {
  return s->owner != nullptr && olib_get_flavour(s->owner) == olib_target_elf_flavour && elf_section_index(s) > 0;
}

}  // namespace

void lang_place_orphans(void) {
  for (lang_statement_union *u = file_chain.head; u != nullptr; u = u->input_statement.next) {
    lang_input_statement *file = &u->input_statement;
    if (file->the_olib == nullptr) continue;
    for (olib_section *s = file->the_olib->sections; s != nullptr; s = s->next) {
      // A section that already has an output section was placed or discarded earlier, so only true
      // orphans get past this test.
      if (s->output_section != nullptr) continue;
      if (file->flags.just_syms) {
        file->the_olib->target->link_just_syms(s, &link_info);
      } else if (lang_discard_section_p(s)) {
        // Having the absolute section as output section marks the input as discarded, and keeps it
        // from being treated as an orphan again.
        s->output_section = olib_abs_section_ptr;
      } else if (std::strcmp(s->name, "COMMON") == 0 &&
                 (!olib_link_relocatable(&link_info) || command_line.force_common_definition ||
                  !section_of_the_file(s))) {
        // A lone common section, from an archive member for instance.  A
        // relocatable link keeps its commons common; a section of that name
        // read from an object's own headers holds data and symbols, and is
        // placed as any other orphan.
        if (!olib_link_relocatable(&link_info) || command_line.force_common_definition) {
          // The statement is looked up, or created, for the first such section and reused for the
          // others. In a relocatable link that does not force commons, the section is left without
          // an output section.
          if (default_common_section == nullptr)
            default_common_section = lang_output_section_statement_lookup(".bss", 0, 1);
          lang_add_section(&default_common_section->children, s, nullptr, default_common_section);
        }
      } else if (config.orphan_handling == 1) {
        lang_output_section_statement *os = lang_output_section_statement_lookup(DISCARD_SECTION_NAME, 0, 1);
        if (os->addr_tree == nullptr &&
            (olib_link_relocatable(&link_info) || (s->flags & (SEC_LOAD | SEC_ALLOC)) == 0))
          os->addr_tree = exp_intop(0);
        lang_add_section(&os->children, s, nullptr, os);
      } else {
        // Mode 3 reports the orphan as an error but still goes on to place it.
        if (config.orphan_handling == 3)
          einfo(_("%X%P: error: unplaced orphan section `%pA' from `%pB'\n"), s, s->owner);
        // The `||` binds tighter than the conditional, so either reason alone yields SPECIAL.
        int constraint = config.unique_orphan_sections || unique_section_p(s, nullptr) ? SPECIAL : 0;
        // The emulation chooses first. If it returns null, the orphan joins the output section of
        // its own name, created when needed. Should that name lead to the absolute section's
        // statement, a separate SPECIAL one is used instead.
        lang_output_section_statement *os = tarqemul_place_orphan(s, s->name, constraint);
        if (os == nullptr) {
          os = lang_output_section_statement_lookup(s->name, constraint, 1);
          if (os == abs_output_section) os = lang_output_section_statement_lookup(s->name, SPECIAL, 1);
          if (os->addr_tree == nullptr &&
              (olib_link_relocatable(&link_info) || (s->flags & (SEC_LOAD | SEC_ALLOC)) == 0))
            os->addr_tree = exp_intop(0);
          lang_add_section(&os->children, s, nullptr, os);
        }
        if (config.orphan_handling == 2)
          einfo(_("%P: warning: orphan section `%pA' from `%pB' being placed in section `%s'\n"), s, s->owner,
                os->name);
      }
    }
  }
}

void strip_excluded_output_sections(void) {
  // One sizing pass, so that the sections' sizes before relaxation are
  // known.
  if (expld.phase != lang_mark_phase_enum) {
    // The phase test keeps the sizing pass from being repeated. The memory regions are reset
    // afterwards because this pass is only a trial and the real sizing must start afresh.
    expld.phase = lang_mark_phase_enum;
    expld.dataseg.phase = exp_seg_none;
    one_lang_size_sections_pass(nullptr, false);
    lang_reset_memory_regions();
  }
  olib *output = link_info.output;
  for (lang_output_section_statement *os = first_os(); os != nullptr; os = os->next) {
    olib_section *osec = os->olib_section;
    if (os->constraint < 0 || osec == nullptr) continue;
    // Tells whether the section is still linked, by checking that its neighbour or the list tail
    // points back to it. A second call therefore neither unlinks a section nor lowers the section
    // count twice.
    bool in_list = osec->next != nullptr ? osec->next->prev == osec : output->section_last == osec;
    bool exclude = osec->rawsize == 0 && (osec->flags & SEC_KEEP) == 0 && in_list;
    // Linker-created inputs are sized later, and relocations kept in the
    // output need their section.
    if (exclude)
      for (olib_section *s = osec->map_head.s; s != nullptr && !map_head_is_link_order; s = s->map_head.s)
        if ((s->flags & SEC_EXCLUDE) == 0 && ((s->flags & SEC_LINKER_CREATED) != 0 || link_info.emit_relocs)) {
          exclude = false;
          break;
        }
    if (!exclude) continue;
    // The statement keeps its section: expressions may still name it.
    if (!os->update_dot) os->ignored = true;
    osec->flags |= SEC_EXCLUDE;
    section_list_remove(output, osec);
    --output->section_count;
  }
}

void lang_clear_os_map(void) {
  // `map_head` changes its meaning here, from a chain of input sections to link orders. The flag
  // makes this happen once; a second pass would wipe link orders made in the meantime.
  if (map_head_is_link_order) return;
  for (lang_output_section_statement *os = first_os(); os != nullptr; os = os->next) {
    if (os->constraint < 0 || os->olib_section == nullptr) continue;
    os->olib_section->map_head.s = nullptr;
    os->olib_section->map_tail.s = nullptr;
  }
  map_head_is_link_order = true;
}

void lang_gc_sections(void) {
  // KEEP marks have to be set before the collector runs, since it has to see them.
  lang_gc_sections_1(statement_list.head);
  if (olib_link_relocatable(&link_info))
    for (lang_statement_union *u = file_chain.head; u != nullptr; u = u->input_statement.next) {
      lang_input_statement *f = &u->input_statement;
      if (f->flags.claimed || f->the_olib == nullptr) continue;
      // In a relocatable link, exclusion is lifted from everything but debugging sections, so
      // those inputs still reach the output.
      for (olib_section *sec = f->the_olib->sections; sec != nullptr; sec = sec->next)
        if ((sec->flags & SEC_DEBUGGING) == 0) sec->flags &= ~uint32_t(SEC_EXCLUDE);
    }
  if (link_info.gc_sections) link_info.output->target->gc_sections(link_info.output, &link_info);
}

void tarqlang_map_sections(void) {
  // The order matters: descriptions claim their sections first, INSERT then settles the order of
  // the script's output sections, and orphans come last, placed relative to that final order.
  // INSERT processing starts behind the first output section statement, which therefore never
  // moves.
  update_wild_statements(statement_list.head);
  ++lang_statement_iteration;
  map_input_to_output_sections(statement_list.head, nullptr);
  process_insert_statements(&lang_os_list.head->header.next);
  tarqemul_before_place_orphans();
  lang_place_orphans();
}
