// The map file (see tarqmap.h): a text report of the finished link, written
// through `minfo` so that nothing is printed without a map file, and the
// region usage report of --print-memory-usage.
#include "tarq/tarqmap.h"

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "olib/targets.h"
#include "support/xmalloc.h"
#include "tarq/tarqemul.h"
#include "tarq/tarqexp.h"
#include "tarq/tarqlang_process.h"
#include "tarq/tarqmain.h"
#include "tarq/tarqmisc.h"

namespace {

// Section names take this many columns before the address.
constexpr size_t SECTION_NAME_MAP_LENGTH = 16;

// Matched with strcmp in lang_print_memory_usage, which leaves the region of this name out of its
// report.
constexpr const char *DEFAULT_MEMORY_REGION = "*default*";

// Both low bits set, so 3; lang_print_common_symbol hands it to olib_demangle.
constexpr int demangle_params_ansi = (1 << 0) | (1 << 1);

// Where the printer believes "." is while it walks the tree.
uint64_t print_dot;

// The defined symbols of one input section, hung on its user data.
struct section_symbol_node {
  section_symbol_node *next;
  olib_link_hash_entry *entry;
};
// `tail` holds the address of the link that ends the list, so an append needs no walk and symbols
// stay in traversal order. `count` lets print_input_section reserve its sort array in one step.
struct map_symbol_list {
  section_symbol_node *head;
  section_symbol_node **tail;
  size_t count;
};

// Set by the first common symbol printed and not cleared again, so the heading appears once per
// process.
bool common_header_printed;

// `n` is unsigned: a caller that subtracts a length from a column must first make sure the length
// is not larger, or the count wraps to a huge number.
void print_spaces(size_t n) {
  for (; n != 0; --n) print_space();
}

// Pads a name of `len` columns to the address column, or moves the address
// to the next line when the name leaves no room.
void pad_to_address_column(size_t len) {
  // The limit is one short of the column so that at least two blanks separate name and address: 14
  // columns get 2 blanks, while 15 end the line and the next one starts with 16 blanks.
  if (len >= SECTION_NAME_MAP_LENGTH - 1) {
    print_nl();
    len = 0;
  }
  print_spaces(SECTION_NAME_MAP_LENGTH - len);
}

// Turns a size in octets into address units, rounding down: with an opb_shift of 1, a size of 3
// gives 1 and a size of 1 gives 0.
uint64_t to_addresses(uint64_t size) { return size >> opb_shift; }

// Weak definitions count as much as strong ones. The symbol's u.def fields are read only once this
// has held, either directly or, for the sort, when sort_def_symbol chose the entries.
bool is_defined(const olib_link_hash_entry *h) {
  return h->type == olib_link_hash_defined || h->type == olib_link_hash_defweak;
}

// Whether an input section ended up in the output: it has an output section
// of the output object that was not dropped from the output's list.
bool section_in_output(const olib_section *s) {
  const olib_section *out = s->output_section;
  // The last test matters when there is no output object: a section without an owner would
  // otherwise compare equal to it.
  if (out == nullptr || out->owner != link_info.output || link_info.output == nullptr) return false;
  if ((out->flags & SEC_EXCLUDE) == 0) return true;
  // An excluded section is still in the list if its neighbour points back to it. With A, B, C and
  // B unlinked, C's `prev` is A, so B counts as dropped even if B's own `next` still names C. The
  // last section has no neighbour to ask, so the list's end pointer decides.
  return out->next != nullptr ? out->next->prev == out : link_info.output->section_last == out;
}

// The text left-aligned in `width` columns, as printf's "%-Ns" makes it.
std::string padded(const char *text, size_t width) {
  // Text longer than the width is kept whole, which shifts the columns after it instead of cutting
  // a name.
  std::string out = text;
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

// Bytes run together without blanks: 0x0f and 0xa0 give "0fa0". The fill is read without a null
// test, so a caller whose fill may be null checks first, as print_padding_statement does.
void print_fill_bytes(const fill_type *fill) {
  for (size_t i = 0; i < fill->size; ++i) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02x", fill->data[i]);
    minfo("%s", hex);
  }
}

// EXCLUDE_FILE(a b c) followed by a blank.
void print_exclude_list(const name_list *list) {
  // An absent list prints nothing, so callers need no test of their own.
  if (list == nullptr) return;
  minfo("EXCLUDE_FILE(%s", list->name);
  for (list = list->next; list != nullptr; list = list->next) minfo(" %s", list->name);
  minfo(") ");
}

// Writes the pattern back in script syntax on one line, then sends the statement's children
// through print_statement. Input sections among them therefore print their own lines and move
// print_dot.
void print_wild_statement(lang_wild_statement *w, lang_output_section_statement *os) {
  print_space();
  print_exclude_list(w->exclude_name_list);
  if (w->filenames_sorted) minfo("SORT_BY_NAME(");
  minfo("%s", w->filename != nullptr ? w->filename : "*");
  if (w->filenames_sorted) minfo(")");
  minfo("(");
  for (lang_wildcard_list *sec = w->section_list; sec != nullptr; sec = sec->next) {
    // Counts the parentheses that the sort keyword opens, to be closed after the section pattern.
    // A nested sort such as SORT_BY_NAME(SORT_BY_ALIGNMENT(.text*)) sets 2; an unsorted pattern
    // sets 0.
    int closing = 1;
    switch (sec->spec.sorted) {
      case lang_sort_unsorted: closing = 0; break;
      case lang_sort_by_name: minfo("SORT_BY_NAME("); break;
      case lang_sort_by_alignment: minfo("SORT_BY_ALIGNMENT("); break;
      case lang_sort_by_name_alignment:
        minfo("SORT_BY_NAME(SORT_BY_ALIGNMENT(");
        closing = 2;
        break;
      case lang_sort_by_alignment_name:
        minfo("SORT_BY_ALIGNMENT(SORT_BY_NAME(");
        closing = 2;
        break;
      case lang_sort_by_none: minfo("SORT_NONE("); break;
      case lang_sort_by_init_priority: minfo("SORT_BY_INIT_PRIORITY("); break;
    }
    print_exclude_list(sec->spec.exclude_name_list);
    minfo("%s", sec->spec.name != nullptr ? sec->spec.name : "*");
    for (; closing > 0; --closing) minfo(")");
    if (sec->next != nullptr) minfo(" ");
  }
  minfo(")");
  print_nl();
  for (lang_statement_union *s = w->children.head; s != nullptr; s = s->header.next) print_statement(s, os);
}

void print_output_section_statement(lang_output_section_statement *os) {
  olib_section *section = os->olib_section;
  // The absolute statement stands for everything outside an output section: it gets no heading,
  // only its children.
  if (os != abs_output_section) {
    minfo("\n%s", os->name);
    if (section != nullptr) {
      // Restarts the running address at this section, before the children print. Children that
      // have no address of their own show print_dot, and would otherwise continue from the end of
      // the previous section.
      print_dot = section->vma;
      pad_to_address_column(std::strlen(os->name));
      minfo("0x%V %W", section->vma, to_addresses(section->size));
      if (section->vma != section->lma) minfo(_(" load address 0x%V"), section->lma);
      // Folded only for what it does to print_dot, which it gets by address; its value is not
      // printed.
      if (os->update_dot_tree != nullptr) exp_fold_tree(os->update_dot_tree, olib_abs_section_ptr, &print_dot);
    }
    print_nl();
  }
  for (lang_statement_union *s = os->children.head; s != nullptr; s = s->header.next) print_statement(s, os);
}

// Folds the expression again with print_dot as "." and prints the value, then the expression
// itself. A plain value comes from the fold; one in brackets comes from the symbol table.
void print_assignment(lang_assignment_statement *assignment, lang_output_section_statement *os) {
  print_spaces(SECTION_NAME_MAP_LENGTH);
  exp_tree *tree = assignment->exp;
  bool is_assert = tree->type.node_class == etree_assert;
  bool is_dot = false;
  if (is_assert) {
    // An assertion has no destination, so its child is what gets folded, and `assign.dst` is read
    // only in the other branch.
    tree = tree->assert_s.child;
  } else {
    const char *dst = tree->assign.dst;
    // Only the exact name "." is the location counter; ".text" is an ordinary symbol here.
    is_dot = dst[0] == '.' && dst[1] == '\0';
  }
  // A PROVIDE nobody referenced defines nothing, so there is no value.
  bool unused_provide = assignment->exp->type.node_class == etree_provide;
  olib_section *osec = os->olib_section != nullptr ? os->olib_section : olib_abs_section_ptr;
  // `expld` is global and still holds the previous fold's result. When nothing is folded, the
  // result must be marked invalid, or the last assignment's value would be printed here.
  if (!unused_provide)
    exp_fold_tree(tree, osec, &print_dot);
  else
    expld.result.valid_p = false;

  if (expld.result.valid_p) {
    if (is_assert || is_dot || expld.assign_name != nullptr) {
      uint64_t value = expld.result.value;
      // A result may be relative to a section: 0x10 in a section at 0x1000 prints as 0x1010.
      if (expld.result.section != nullptr) value += expld.result.section->vma;
      minfo("0x%V", value);
      // Later statements take their address from print_dot, so an assignment to "." must carry
      // over to them.
      if (is_dot) print_dot = value;
    } else {
      olib_link_hash_entry *h =
          olib_link_hash_lookup(link_info.hash, assignment->exp->assign.dst, false, false, true);
      if (h != nullptr && is_defined(h) && h->u.def.section != nullptr) {
        // The symbol's value is an offset in its input section: value 0x4, output offset 0x20 and
        // an output section at 0x1000 give 0x1024.
        uint64_t value = h->u.def.value + h->u.def.section->output_offset;
        if (h->u.def.section->output_section != nullptr) value += h->u.def.section->output_section->vma;
        minfo("[0x%V]", value);
      } else {
        minfo("[unresolved]");
      }
    }
  } else {
    // Both texts are ten columns wide and, with the eight blanks, fill 18, so the expression
    // starts at the same column for either. They are passed as the format itself and so must not
    // contain a percent sign.
    minfo(unused_provide ? "[!provide]" : "*undef*   ");
    print_spaces(8);
  }
  // Cleared so that the next assignment's test does not see a name left over from this one.
  expld.assign_name = nullptr;
  print_spaces(SECTION_NAME_MAP_LENGTH);
  exp_print_tree(assignment->exp);
  print_nl();
}

// Returns null for an unknown type, which print_data_statement turns into a failure before it asks
// for the size.
const char *data_type_name(uint32_t type) {
  switch (type) {
    case BYTE: return "BYTE";
    case SHORT: return "SHORT";
    case LONG: return "LONG";
    case QUAD: return "QUAD";
    case SQUAD: return "SQUAD";
    default: return nullptr;
  }
}

uint64_t data_type_size(uint32_t type) {
  switch (type) {
    case BYTE: return 1;
    case SHORT: return 2;
    case LONG: return 4;
    // Covers QUAD and SQUAD.
    default: return 8;
  }
}

void print_data_statement(lang_data_statement *data) {
  print_spaces(SECTION_NAME_MAP_LENGTH);
  const char *name = data_type_name(data->type);
  if (name == nullptr) FAIL();
  uint64_t addr = data->output_offset + (data->output_section != nullptr ? data->output_section->vma : 0);
  // A datum takes up at least one address: a BYTE with an opb_shift of 1 would otherwise come out
  // as 0 and leave print_dot where it was.
  uint64_t size = std::max<uint64_t>(to_addresses(data_type_size(data->type)), 1);
  minfo("0x%V %W %s 0x%v", addr, size, name, data->value);
  // A plain constant is already shown as the value, so only a computed expression is printed after
  // it.
  if (data->exp->type.node_class != etree_value) {
    print_space();
    exp_print_tree(data->exp);
  }
  print_nl();
  print_dot = addr + size;
}

void print_reloc_statement(lang_reloc_statement *reloc) {
  print_spaces(SECTION_NAME_MAP_LENGTH);
  uint64_t addr = reloc->output_offset + (reloc->output_section != nullptr ? reloc->output_section->vma : 0);
  uint64_t size = to_addresses(olib_get_reloc_size(reloc->howto));
  minfo("0x%V %W RELOC %s ", addr, size, reloc->howto->name);
  // A relocation is against a symbol or, when it has no name, against a section, which must then
  // be set. The addend follows the plus sign.
  if (reloc->name != nullptr)
    minfo("%s+", reloc->name);
  else
    minfo("%s+", reloc->section->name);
  exp_print_tree(reloc->addend_exp);
  print_nl();
  print_dot = addr + size;
}

void print_padding_statement(lang_padding_statement *pad) {
  minfo(" *fill*");
  // " *fill*" is 7 columns, so 9 blanks lead to the address column.
  print_spaces(SECTION_NAME_MAP_LENGTH - 7);
  uint64_t addr = pad->output_offset + (pad->output_section != nullptr ? pad->output_section->vma : 0);
  uint64_t size = to_addresses(pad->size);
  minfo("0x%V %W ", addr, size);
  if (pad->fill != nullptr && pad->fill->size != 0) print_fill_bytes(pad->fill);
  print_nl();
  print_dot = addr + size;
}

// Gives the emulation's symbol printer the form the hash table traversal calls; `data` is the
// input section, and the printer's result goes back to the traversal.
bool print_symbol_in_section(olib_link_hash_entry *h, void *data) {
  return tarqemul_print_symbol(h, data);
}

}  // namespace

// May be handed any symbol of the link, so it filters by section itself. It returns true for
// skipped symbols too, so that a traversal goes on.
bool print_one_symbol(olib_link_hash_entry *h, void *data) {
  auto *section = static_cast<olib_section *>(data);
  if (is_defined(h) && h->u.def.section == section) {
    print_spaces(SECTION_NAME_MAP_LENGTH);
    uint64_t value = h->u.def.value + section->output_offset +
                     (section->output_section != nullptr ? section->output_section->vma : 0);
    minfo("0x%V   ", value);
    minfo("             %pT\n", h->root.string);
  }
  return true;
}

// The array holds pointers, so qsort passes pointers to pointers. Values are compared, not
// subtracted, because a 64-bit difference does not fit an int. Offsets suffice, as the entries of
// one call belong to one section; symbols with equal values come out in no guaranteed order.
int hash_entry_addr_cmp(const void *a, const void *b) {
  const auto *l = *static_cast<olib_link_hash_entry *const *>(a);
  const auto *r = *static_cast<olib_link_hash_entry *const *>(b);
  if (l->u.def.value < r->u.def.value) return -1;
  if (l->u.def.value > r->u.def.value) return 1;
  return 0;
}

// Does not sort: it hangs each defined symbol on its input section, and print_input_section sorts
// each section's list later. It appends without looking for duplicates, so a second traversal
// would list each symbol twice.
bool sort_def_symbol(olib_link_hash_entry *h, void *unused) {
  (void)unused;
  if (!is_defined(h)) return true;
  olib_section *section = h->u.def.section;
  // Only sections of input objects get a list; those without an owner and those of the output
  // object are passed over.
  if (section == nullptr || section->owner == nullptr || section->owner == link_info.output) return true;
  auto *list = static_cast<map_symbol_list *>(olib_rare(section).user_data);
  if (list == nullptr) {
    list = static_cast<map_symbol_list *>(stat_alloc(sizeof(map_symbol_list)));
    list->head = nullptr;
    // With `tail` at the address of `head`, the first append fills `head` without a special case.
    list->tail = &list->head;
    list->count = 0;
    olib_section_rare *rare = olib_section_rare_make(section);
    if (rare == nullptr) einfo(_("%F%P: cannot record section %pA: %E\n"), section);
    rare->user_data = list;
  }
  auto *node = static_cast<section_symbol_node *>(stat_alloc(sizeof(section_symbol_node)));
  node->next = nullptr;
  node->entry = h;
  *list->tail = node;
  list->tail = &node->next;
  ++list->count;
  return true;
}

// Prints name, address, size and owner, then the section's symbols. A section in the output shows
// its final address; one that is not shows print_dot, with its real size in the discarded list and
// 0 in the tree.
void print_input_section(olib_section *section, bool is_discarded) {
  uint64_t size = section->size;
  minfo(" %s", section->name);
  // The extra 1 is the leading blank: ".text" counts as 6 columns and gets 10 blanks.
  pad_to_address_column(std::strlen(section->name) + 1);

  bool in_output = section_in_output(section);
  uint64_t addr;
  if (in_output) {
    addr = section->output_section->vma + section->output_offset;
  } else {
    addr = print_dot;
    // Within the tree a dropped section takes no room, so its size must not look like part of the
    // layout.
    if (!is_discarded) size = 0;
  }
  minfo("0x%V %W %pB\n", addr, to_addresses(size), section->owner);

  if (size != section->rawsize && section->rawsize != 0) {
    print_spaces(SECTION_NAME_MAP_LENGTH + 19);
    minfo(_("%W (size before relaxing)\n"), to_addresses(section->rawsize));
  }

  // Leaves before print_dot is touched, so sections outside the output do not move the running
  // address.
  if (!in_output) return;
  // Trades time for memory: no symbol lists were built in this mode, so the whole symbol table is
  // walked once for every section printed.
  if (link_info.reduce_memory_overheads) {
    olib_link_hash_traverse(link_info.hash, print_symbol_in_section, section);
  } else if (auto *list = static_cast<map_symbol_list *>(olib_rare(section).user_data); list != nullptr) {
    std::vector<olib_link_hash_entry *> entries;
    entries.reserve(list->count);
    for (section_symbol_node *n = list->head; n != nullptr; n = n->next) entries.push_back(n->entry);
    if (!entries.empty())
      std::qsort(entries.data(), entries.size(), sizeof entries[0], hash_entry_addr_cmp);
    for (olib_link_hash_entry *h : entries) tarqemul_print_symbol(h, section);
  }
  // Only moves forward, so a section placed below an earlier one does not pull the running address
  // back.
  if (addr + to_addresses(size) > print_dot) print_dot = addr + to_addresses(size);
}

// Prints one statement and, through its helpers, everything nested in it. `os` is the enclosing
// output section, passed down so that assignments are folded relative to it; an output section
// statement ignores it and passes itself to its children.
void print_statement(lang_statement_union *s, lang_output_section_statement *os) {
  switch (s->header.type) {
    case lang_constructors_statement_enum:
      // An empty list prints nothing, not even the keyword.
      if (constructor_list.head != nullptr) {
        minfo(constructors_sorted ? " SORT (CONSTRUCTORS)\n" : " CONSTRUCTORS\n");
        for (lang_statement_union *c = constructor_list.head; c != nullptr; c = c->header.next)
          print_statement(c, os);
      }
      break;
    case lang_wild_statement_enum: print_wild_statement(&s->wild_statement, os); break;
    case lang_address_statement_enum:
      minfo("Address of section %s set to ", s->address_statement.section_name);
      exp_print_tree(s->address_statement.address);
      print_nl();
      break;
    case lang_object_symbols_statement_enum: minfo(" CREATE_OBJECT_SYMBOLS\n"); break;
    case lang_fill_statement_enum:
      minfo(" FILL mask 0x");
      print_fill_bytes(s->fill_statement.fill);
      print_nl();
      break;
    case lang_data_statement_enum: print_data_statement(&s->data_statement); break;
    case lang_reloc_statement_enum: print_reloc_statement(&s->reloc_statement); break;
    case lang_input_section_enum: print_input_section(s->input_section.section, false); break;
    case lang_padding_statement_enum: print_padding_statement(&s->padding_statement); break;
    case lang_output_section_statement_enum: print_output_section_statement(&s->output_section_statement); break;
    case lang_assignment_statement_enum: print_assignment(&s->assignment_statement, os); break;
    case lang_target_statement_enum: minfo("TARGET(%s)\n", s->target_statement.target); break;
    case lang_output_statement_enum:
      minfo("OUTPUT(%s", s->output_statement.name);
      if (output_target != nullptr) minfo(" %s", output_target);
      minfo(")\n");
      break;
    case lang_input_statement_enum:
      if (s->input_statement.filename != nullptr) minfo("LOAD %s\n", s->input_statement.filename);
      break;
    case lang_group_statement_enum:
      minfo("START GROUP\n");
      for (lang_statement_union *c = s->group_statement.children.head; c != nullptr; c = c->header.next)
        print_statement(c, os);
      minfo("END GROUP\n");
      break;
    case lang_insert_statement_enum:
      minfo("INSERT %s %s\n", s->insert_statement.is_before ? "BEFORE" : "AFTER", s->insert_statement.where);
      break;
    default:
      // The type number goes out before FAIL, so that the map shows which statement was not
      // understood.
      minfo("Fail with %d\n", static_cast<int>(s->header.type));
      FAIL();
  }
}

// A negative `n` prints just `s`; otherwise up to `n` statements are printed, starting at `s` and
// following its siblings, so 0 prints nothing. The printers write to config.map_file, which is why
// it is swapped for stderr and put back afterwards. Changes to print_dot and `expld` remain.
void dprint_statement(lang_statement_union *s, int n) {
  FILE *map_save = config.map_file;
  config.map_file = stderr;
  if (n < 0) {
    print_statement(s, abs_output_section);
  } else {
    for (; s != nullptr && n > 0; s = s->header.next, --n) print_statement(s, abs_output_section);
  }
  config.map_file = map_save;
}

// Letters come in a fixed order: ALLOC, CODE and READONLY together give "axr". lang_map calls it a
// second time, after "!", for the flags a region refuses.
void lang_map_flags(uint32_t flags) {
  if (flags & SEC_ALLOC) minfo("a");
  if (flags & SEC_CODE) minfo("x");
  if (flags & SEC_READONLY) minfo("r");
  if (flags & SEC_DATA) minfo("w");
  if (flags & SEC_LOAD) minfo("l");
}

void lang_map(void) {
  bool dis_header_printed = false;
  if (config.print_map_discarded) {
    for (lang_statement_union *u = file_chain.head; u != nullptr; u = u->input_statement.next) {
      lang_input_statement *file = &u->input_statement;
      olib *obj = file->the_olib;
      // Only ordinary input objects can have discarded sections worth listing; files without an
      // object, linker-made ones, shared objects and symbols-only files are skipped.
      if (obj == nullptr || (obj->flags & (OLIB_LINKER_CREATED | OLIB_DYNAMIC)) != 0 || file->flags.just_syms)
        continue;
      for (olib_section *s = obj->sections; s != nullptr; s = s->next) {
        if (section_in_output(s) || (s->flags & (SEC_LINKER_CREATED | SEC_KEEP)) != 0) continue;
        // The heading waits for the first discarded section, so a link that dropped nothing shows
        // no empty list.
        if (!dis_header_printed) {
          minfo(_("\nDiscarded input sections\n\n"));
          dis_header_printed = true;
        }
        print_input_section(s, true);
      }
    }
  }

  minfo(_("\nMemory Configuration\n\n"));
  // The message printer knows no field widths: the columns are made here.
  minfo("%s", padded(_("Name"), 16).c_str());
  minfo(" %s", padded(_("Origin"), 18).c_str());
  minfo(" %s", padded(_("Length"), 18).c_str());
  minfo(" %s\n", _("Attributes"));
  for (lang_memory_region *m = lang_memory_region_list; m != nullptr; m = m->next) {
    char origin[24];
    // Sixteen digits and the "0x" printed before them make 18 columns, the width of the Origin
    // heading.
    std::snprintf(origin, sizeof origin, "%016" PRIx64, m->origin);
    minfo("%s 0x%s 0x%V", padded(m->name_list.name, 16).c_str(), origin, m->length);
    if (m->flags != 0) {
      print_space();
      lang_map_flags(m->flags);
    }
    if (m->not_flags != 0) {
      minfo(" !");
      lang_map_flags(m->not_flags);
    }
    print_nl();
  }

  minfo(_("\nLinker script and memory map\n\n"));

  // Must run before the tree is printed, as print_input_section reads the lists built here. It is
  // skipped in the mode where that function walks the table itself.
  if (!link_info.reduce_memory_overheads) olib_link_hash_traverse(link_info.hash, sort_def_symbol, nullptr);

  // Printing folds assignments again, so the phase has to be set before the walk starts.
  expld.phase = lang_fixed_phase_enum;
  ++lang_statement_iteration;
  for (lang_statement_union *s = statement_list.head; s != nullptr; s = s->header.next)
    print_statement(s, abs_output_section);

  tarqemul_extra_map_file_text(link_info.output, &link_info, config.map_file);
}

void lang_print_asneeded(void) {
  asneeded_minfo *m = asneeded_list_head;
  if (m == nullptr) return;
  minfo(_("\nAs-needed library included to satisfy reference by file (symbol)\n\n"));
  for (; m != nullptr; m = m->next) {
    minfo("%s", m->soname);
    size_t len = std::strlen(m->soname);
    // The same scheme as the section names, with a column of 30: 28 characters get 2 blanks, 29
    // move the rest to a new line.
    if (len >= 29) {
      print_nl();
      len = 0;
    }
    print_spaces(30 - len);
    if (m->ref != nullptr) minfo("%pB ", m->ref);
    minfo("(%pT)\n", m->name);
  }
}

void lang_print_common_symbol(olib_link_hash_entry *h, uint64_t size, olib *owner) {
  // Also keeps the heading flag untouched, so it is set only when the heading has really been
  // written.
  if (config.map_file == nullptr) return;
  if (!common_header_printed) {
    minfo(_("\nAllocating common symbols\n"));
    minfo(_("Common symbol       size              file\n\n"));
    common_header_printed = true;
  }
  const char *name = h->root.string;
  char *demangled = olib_demangle(link_info.output, name, demangle_params_ansi);
  // The copy lets the demangled text be freed at once. A null result means the name is shown as it
  // stands, and freeing null does nothing.
  std::string shown = demangled != nullptr ? demangled : name;
  std::free(demangled);
  minfo("%s", shown.c_str());
  size_t len = shown.size();
  // 18 characters get 2 blanks; 19 or more move the size to the next line.
  if (len >= 19) {
    print_nl();
    len = 0;
  }
  print_spaces(20 - len);

  char digits[24];
  // Sizes that fit 32 bits have no leading zeros, larger ones are filled to 16 digits. The loop
  // below pads both to 16: 0x2a prints "2a" and 14 blanks.
  if (size <= 0xffffffffu)
    std::snprintf(digits, sizeof digits, "%" PRIx64, size);
  else
    std::snprintf(digits, sizeof digits, "%016" PRIx64, size);
  minfo("0x%s", digits);
  for (len = std::strlen(digits); len < 16; ++len) print_space();
  minfo("%pB\n", owner);
}

// Uses the largest unit that divides the size exactly, so nothing is rounded: 2048 prints as 2 KB,
// 1536 as 1536 B, and 0 passes the first test and prints as 0 GB. Each form is 13 columns wide for
// numbers of up to ten digits; the blank before the byte form makes up for its shorter unit.
void lang_print_memory_size(uint64_t size) {
  if ((size & ((uint64_t(1) << 30) - 1)) == 0)
    std::printf("%10" PRIu64 " GB", size >> 30);
  else if ((size & ((uint64_t(1) << 20) - 1)) == 0)
    std::printf("%10" PRIu64 " MB", size >> 20);
  else if ((size & ((uint64_t(1) << 10) - 1)) == 0)
    std::printf("%10" PRIu64 " KB", size >> 10);
  else
    std::printf(" %10" PRIu64 " B", size);
}

// Writes to standard output, not to the map file, so it works without one.
void lang_print_memory_usage(void) {
  std::printf("Memory region         Used Size  Region Size  %%age Used\n");
  // The first region is the default one, which no script names.
  // The default region stands for "no MEMORY command" and is not reported.
  // It is made on first use, so it need not head the list: it is known by
  // its name, and a script's first region is never passed over.
  for (lang_memory_region *r = lang_memory_region_list; r != nullptr; r = r->next) {
    if (std::strcmp(r->name_list.name, DEFAULT_MEMORY_REGION) == 0) continue;
    // The region's fill pointer less its start. With origin 0x1000, current 0x1800 and length
    // 0x2000 the line shows 2 KB, 8 KB and 25.00%.
    uint64_t used = r->current - r->origin;
    std::printf("%16s: ", r->name_list.name);
    lang_print_memory_size(used);
    lang_print_memory_size(r->length);
    // A region of length 0 gets no percentage, which would divide by zero.
    if (r->length != 0) std::printf("    %6.2f%%", static_cast<double>(used) * 100.0 / static_cast<double>(r->length));
    std::printf("\n");
  }
}
