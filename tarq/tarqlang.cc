// The statement tree and the script statement builders.
//
// Scripts and options are recorded as statements before any input is
// opened; the link process walks the tree many times later. Builders append
// to the list `stat_ptr` points at, so nesting (output sections, groups,
// overlays) is a push and pop of that pointer. Output section statements
// live inside the entries of a hash table keyed by name: several statements
// may share one name (ONLY_IF_RO/ONLY_IF_RW alternatives, SPECIAL), and they
// are chained one after the other in the same hash chain, all pointing at
// one shared name string.
#include "tarq/tarqlang.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "support/filenames.h"
#include "support/xmalloc.h"
#include "tarq/tarqmain.h"
#include "tarq/tarqmisc.h"

// Builds the tree of statements that describes a link, and the side lists that go with it.
// lang_init must run first, as it sets up the pool, the lists and the section table that the
// builders use. Most builders take a record through new_stat, which appends it where stat_ptr
// points; constructs that hold others redirect stat_ptr with push_stat_ptr and restore it with
// pop_stat_ptr. Input and output section statements are threaded through a second list by a link
// field of their own, so they can be reached without descending the tree. The walks follow these
// links and call a function on the records.
obstack stat_obstack;
// Its tail is null until lang_init runs, so nothing can be appended before that.
lang_statement_list statement_list;
lang_statement_list *stat_ptr = &statement_list;
// Holds input statements in the order they were made, linked through next_real_file, whereas
// file_chain is followed through next. The fields are independent, so being in one list says
// nothing about the other.
lang_statement_list input_file_chain;
lang_statement_list file_chain;
lang_statement_list lang_os_list;
lang_statement_list constructor_list;
// The marker that lang_init makes ahead of the other inputs. Its name stays null unless
// lang_startup fills it in.
lang_input_statement *first_file;
lang_output_section_statement *abs_output_section;
bool lang_has_input_file;
const char *current_input_file;
int lang_statement_iteration;

// One record with two uses: name is the entry symbol, while next heads the chain of symbols added
// by tarqlang_add_undef. A null name means that no entry symbol has been chosen.
olib_sym_chain entry_symbol;
bool entry_from_cmdline;
const char *entry_symbol_default = "start";
bool undef_from_cmdline;
require_defined_symbol *require_defined_symbol_list;
excluded_lib *excluded_libs;
segment_type *segments;

lang_input_statement_flags input_flags;
lang_output_section_statement *current_section;
lang_memory_region *lang_memory_region_list;
lang_memory_region **lang_memory_region_list_tail = &lang_memory_region_list;
lang_phdr *lang_phdr_list;
lang_nocrossrefs *nocrossref_list;
unique_sections *unique_section_list;
bool lang_float_flag;
const char *output_target;
bool constructors_sorted;
bool had_output_filename;

static olib_hash_table output_section_statement_table;

// Saved list pointers of the enclosing constructs.
enum { STAT_SAVE_DEPTH = 10 };
static lang_statement_list *stat_save[STAT_SAVE_DEPTH];
// Points at the next free slot: a push stores and moves up, a pop moves down and reads. Ten
// enclosing lists fit; an eleventh push fails the check.
static lang_statement_list **stat_save_ptr = &stat_save[0];

// Stands for no region given. lang_get_regions and lang_memory_region_lookup compare names with
// this text, so a caller has to pass exactly this spelling.
static const char default_region_name[] = "*default*";

// The OVERLAY being read.
struct overlay_list;
// The address shared by the overlay's sections. It starts as the expression from the script and
// becomes ADDR of the first section once that one has been entered.
static exp_tree *overlay_vma;
static exp_tree *overlay_subalign;
static exp_tree *overlay_max;
// Newest first: the head is the overlay's last section and the end of the list its first, which
// lang_leave_overlay relies on.
static overlay_list *overlay_list_head;

// ---------------------------------------------------------------------------
// Pool and lists.

void *stat_alloc(size_t size) { return obstack_allocate(&stat_obstack, size); }

// The tail of an empty list points at the list's own head, so the first append fills in head
// without a special case. An empty list must therefore not be copied: the copy's tail would still
// point into the old one.
void lang_list_init(lang_statement_list *list) {
  list->head = nullptr;
  list->tail = &list->head;
}

// The field argument is the address of the link inside element that this list uses; passing
// another link puts the same record in another list. That link must already be null, since it is
// not cleared here and the walks stop at null.
void lang_statement_append(lang_statement_list *list, lang_statement_union *element,
                           lang_statement_union **field) {
  *list->tail = element;
  list->tail = field;
}

void push_stat_ptr(lang_statement_list *list) {
  if (stat_save_ptr >= stat_save + STAT_SAVE_DEPTH)
    FAIL();
  *stat_save_ptr++ = stat_ptr;
  stat_ptr = list;
}

void pop_stat_ptr(void) {
  if (stat_save_ptr <= stat_save)
    FAIL();
  stat_ptr = *--stat_save_ptr;
}

// A new statement of the given record, appended to the current list.
template <typename T>
static T *new_stat(lang_statement_enum kind) {
  // Only the header is filled in. The pool does not clear its memory, so a builder has to set the
  // other fields of its record itself. The header has to come first in T, as the record is handled
  // as a lang_statement_union from here on.
  T *statement = static_cast<T *>(stat_alloc(sizeof(T)));
  statement->header.type = kind;
  statement->header.next = nullptr;
  lang_statement_append(stat_ptr, reinterpret_cast<lang_statement_union *>(statement),
                        &statement->header.next);
  return statement;
}

// ---------------------------------------------------------------------------
// Input statements.

// The directory part of a script's name, used to find the files the script
// names: "." when the name has no directory part.
static const char *script_directory(const char *name) {
  // Repeated slashes are dropped as well: "scripts//a.t" gives "scripts".
  const char *base = lbasename(name);
  while (base > name && base[-1] == '/')
    --base;
  if (base == name)
    return ".";
  return xstrndup(name, static_cast<size_t>(base - name));
}

// Makes one input statement, in the current list and in input_file_chain. The name is kept by
// pointer and has to outlive the statement. It may be null for the kinds that do not look at its
// characters, such as the marker.
lang_input_statement *new_afile(const char *name, lang_input_file_enum file_type, const char *target,
                                const char *from_filename) {
  lang_has_input_file = true;
  lang_input_statement *p = new_stat<lang_input_statement>(lang_input_statement_enum);
  p->extra_search_path = nullptr;
  p->the_olib = nullptr;
  p->the_ctf = nullptr;
  p->section_flag_list = nullptr;
  p->next = nullptr;
  p->next_real_file = nullptr;
  p->named_by = nullptr;
  std::memset(&p->flags, 0, sizeof p->flags);
  p->target = target;
  // The statement copies the options in force at this point, so a later change to input_flags
  // affects only the inputs after it.
  p->flags.sysrooted = input_flags.sysrooted;
  p->flags.dynamic = input_flags.dynamic;
  p->flags.add_DT_NEEDED_for_dynamic = input_flags.add_DT_NEEDED_for_dynamic;
  p->flags.add_DT_NEEDED_for_regular = input_flags.add_DT_NEEDED_for_regular;
  p->flags.whole_archive = input_flags.whole_archive;

  switch (file_type) {
    case lang_input_file_is_l_enum:
      // -l:x.o gives filename "x.o" and the full name flag, so the search adds neither prefix nor
      // suffix; -lm keeps "m" for the search to complete. A lone ":" is taken as an ordinary name.
      // local_sym_name keeps the -l form for messages.
      if (name[0] == ':' && name[1] != '\0') {
        p->filename = name + 1;
        p->flags.full_name_provided = true;
      } else {
        p->filename = name;
      }
      p->local_sym_name = concat("-l", name, nullptr);
      p->flags.maybe_archive = true;
      p->flags.real = true;
      p->flags.search_dirs = true;
      break;
    case lang_input_file_is_symbols_only_enum:
      p->filename = name;
      p->local_sym_name = name;
      p->flags.just_syms = true;
      p->flags.real = true;
      break;
    // Not marked real, so lang_for_each_input_file passes over it until lang_startup sets that
    // flag.
    case lang_input_file_is_marker_enum:
      p->filename = name;
      p->local_sym_name = name;
      p->flags.search_dirs = true;
      break;
    case lang_input_file_is_fake_enum:
      p->filename = name;
      p->local_sym_name = name;
      break;
    case lang_input_file_is_search_file_enum:
      p->filename = name;
      p->local_sym_name = name;
      if (from_filename != nullptr && name[0] != '/')
        p->extra_search_path = script_directory(from_filename);
      p->flags.real = true;
      p->flags.search_dirs = true;
      break;
    case lang_input_file_is_file_enum:
      p->filename = name;
      p->local_sym_name = name;
      p->flags.real = true;
      break;
    default:
      FAIL();
  }

  lang_statement_append(&input_file_chain, reinterpret_cast<lang_statement_union *>(p),
                        &p->next_real_file);
  return p;
}

lang_input_statement *lang_add_input_file(const char *name, lang_input_file_enum file_type,
                                          const char *target) {
  static const char sysroot_prefix[] = "$SYSROOT";
  const size_t prefix_len = sizeof sysroot_prefix - 1;
  if (name != nullptr && (*name == '=' || std::strncmp(name, sysroot_prefix, prefix_len) == 0)) {
    // A name relative to the system root is complete once the root is put
    // in front; it is not searched again under the root.
    // Root and rest are joined by exactly one separator: "=lib/crt1.o"
    // under "/sr" is "/sr/lib/crt1.o", "=/lib/crt1.o" under "/sr/" too.
    const char *rest = name + (*name == '=' ? 1 : prefix_len);
    const char *root = tarq_sysroot != nullptr ? tarq_sysroot : "";
    const size_t root_len = std::strlen(root);
    const char *separator = "";
    if (root_len != 0) {
      const bool root_ends_with_slash = root[root_len - 1] == '/';
      if (root_ends_with_slash && *rest == '/') ++rest;
      else if (!root_ends_with_slash && *rest != '/') separator = "/";
    }
    char *sysrooted_name = concat(root, separator, rest, nullptr);
    // new_afile copies this flag into the statement. Left set, it would make
    // tarqfile_open_file_search put the root in front of the absolute name again, giving
    // "/sr/sr/lib/crt1.o".
    unsigned outer_sysrooted = input_flags.sysrooted;
    input_flags.sysrooted = 0;
    lang_input_statement *ret = new_afile(sysrooted_name, file_type, target, nullptr);
    input_flags.sysrooted = outer_sysrooted;
    return ret;
  }
  return new_afile(name, file_type, target, current_input_file);
}

// ---------------------------------------------------------------------------
// Output section statements.

static lang_output_section_statement_hash_entry *os_entry(lang_output_section_statement *os) {
  return reinterpret_cast<lang_output_section_statement_hash_entry *>(
      reinterpret_cast<char *>(os) - offsetof(lang_output_section_statement_hash_entry, s));
}

// Makes a hash entry and, as a side effect, puts its statement at the end of the current list and
// of lang_os_list, so the first mention of a name fixes where its section stands. The hash table
// calls it for a new name; the lookup below calls it directly, with a null entry, for a further
// statement of a known name.
static olib_hash_entry *output_section_statement_newfunc(olib_hash_entry *entry, olib_hash_table *table,
                                                         const char *string) {
  auto *ret = reinterpret_cast<lang_output_section_statement_hash_entry *>(entry);
  if (ret == nullptr) {
    ret = static_cast<lang_output_section_statement_hash_entry *>(olib_hash_allocate(table, sizeof *ret));
    if (ret == nullptr)
      return nullptr;
  }
  ret = reinterpret_cast<lang_output_section_statement_hash_entry *>(
      olib_hash_newfunc(&ret->root, table, string));
  if (ret == nullptr)
    return nullptr;

  lang_output_section_statement *os = &ret->s;
  // Zeroing also leaves the name null, which is how the lookup recognises an entry that has just
  // been made.
  std::memset(os, 0, sizeof *os);
  os->header.type = lang_output_section_statement_enum;
  os->block_value = 1;
  lang_list_init(&os->children);
  lang_statement_append(stat_ptr, reinterpret_cast<lang_statement_union *>(os), &os->header.next);

  // The statement before it in lang_os_list is the one whose next link the
  // list's tail points at.
  if (lang_os_list.head != nullptr)
    os->prev = reinterpret_cast<lang_output_section_statement *>(
        reinterpret_cast<char *>(lang_os_list.tail) - offsetof(lang_output_section_statement, next));
  // Has to come after prev is worked out, because it moves the tail to this statement. For the
  // first statement prev stays null: the tail then points at the list's head and not into a
  // statement.
  lang_statement_append(&lang_os_list, reinterpret_cast<lang_statement_union *>(os),
                        reinterpret_cast<lang_statement_union **>(&os->next));
  return &ret->root;
}

// A wanted 0 accepts every constraint that is not negative; other values must be equal. So 0
// matches 0 and 2 but not -1, the value whose contents the tree walk skips.
static bool constraint_matches(int wanted, int32_t have) {
  return wanted == have || (wanted == 0 && have >= 0);
}

// Finds the statement for a name and constraint, or makes one when create is nonzero. Without
// create a miss gives null and changes nothing. With it, a new statement lands where stat_ptr
// points, so the caller must have the right list current.
lang_output_section_statement *lang_output_section_statement_lookup(const char *name, int constraint,
                                                                    int create) {
  auto *entry = reinterpret_cast<lang_output_section_statement_hash_entry *>(
      olib_hash_lookup(&output_section_statement_table, name, create != 0, false));
  if (entry == nullptr) {
    if (create)
      einfo("%F%P: failed creating section `%s': %E\n", name);
    return nullptr;
  }

  // A name here means that the entry was in the table before this call. A null one marks a fresh
  // entry, which only needs its name and constraint filled in.
  if (entry->s.name != nullptr) {
    // Statements of one name share the first one's name string and follow
    // it in its hash chain.
    lang_output_section_statement_hash_entry *last_ent = entry;
    name = entry->s.name;
    // Creating with SPECIAL does not look for a match: each request for a known name makes another
    // statement, linked straight after the first one of that name.
    if (!(create && constraint == SPECIAL)) {
      do {
        if (constraint_matches(constraint, entry->s.constraint))
          return &entry->s;
        last_ent = entry;
        entry = reinterpret_cast<lang_output_section_statement_hash_entry *>(entry->root.next);
      } while (entry != nullptr && name == entry->s.name);
      if (!create)
        return nullptr;
    }

    entry = reinterpret_cast<lang_output_section_statement_hash_entry *>(
        output_section_statement_newfunc(nullptr, &output_section_statement_table, name));
    if (entry == nullptr) {
      einfo("%F%P: failed creating section `%s': %E\n", name);
      return nullptr;
    }
    // The new entry takes over the string and next link of the one before it, and only then is
    // that one linked to it. In the other order the copied link would point back at the new entry
    // itself and the chain would never end.
    entry->root = last_ent->root;
    last_ent->root.next = &entry->root;
  }

  entry->s.name = name;
  entry->s.constraint = constraint;
  return &entry->s;
}

// The search starts after os, so feeding the result back in steps through the statements of one
// name that satisfy the constraint, until null. Comparing names by pointer is enough because those
// statements share one string, which the assertion checks.
lang_output_section_statement *next_matching_output_section_statement(lang_output_section_statement *os,
                                                                      int constraint) {
  lang_output_section_statement_hash_entry *entry = os_entry(os);
  const char *name = os->name;
  ASSERT(name == entry->root.string);
  do {
    entry = reinterpret_cast<lang_output_section_statement_hash_entry *>(entry->root.next);
    if (entry == nullptr || name != entry->s.name)
      return nullptr;
  } while (!constraint_matches(constraint, entry->s.constraint));
  return &entry->s;
}

lang_output_section_statement *lang_output_section_get(const olib_section *output_section) {
  return static_cast<lang_output_section_statement *>(olib_rare(output_section).user_data);
}

// ---------------------------------------------------------------------------
// Walks.

void lang_for_each_statement_worker(void (*func)(lang_statement_union *), lang_statement_union *s) {
  lang_section_lookahead lookahead(s);
  for (; s != nullptr; s = s->header.next) {
    lookahead.step();
    // The function sees a statement before its children, and both the child list and the next link
    // are read after it returns. Changes it makes to either are therefore followed by the walk.
    func(s);
    switch (s->header.type) {
      case lang_constructors_statement_enum:
        // The contents of CONSTRUCTORS are in one shared list, which is walked again for each such
        // statement.
        lang_for_each_statement_worker(func, constructor_list.head);
        break;
      case lang_output_section_statement_enum:
        // A constraint of -1 takes the section's contents out of the walk, though the section
        // statement itself has already been passed to the function.
        if (s->output_section_statement.constraint != -1)
          lang_for_each_statement_worker(func, s->output_section_statement.children.head);
        break;
      case lang_wild_statement_enum:
        lang_for_each_statement_worker(func, s->wild_statement.children.head);
        break;
      case lang_group_statement_enum:
        lang_for_each_statement_worker(func, s->group_statement.children.head);
        break;
      // These kinds have no children to visit. A new kind of statement needs a case here, or the
      // walk ends in FAIL.
      case lang_data_statement_enum:
      case lang_reloc_statement_enum:
      case lang_object_symbols_statement_enum:
      case lang_output_statement_enum:
      case lang_target_statement_enum:
      case lang_input_section_enum:
      case lang_input_statement_enum:
      case lang_assignment_statement_enum:
      case lang_padding_statement_enum:
      case lang_address_statement_enum:
      case lang_fill_statement_enum:
      case lang_insert_statement_enum:
        break;
      default:
        FAIL();
    }
  }
}

void lang_for_each_statement(void (*func)(lang_statement_union *)) {
  lang_for_each_statement_worker(func, statement_list.head);
}

void lang_for_each_input_file(void (*func)(lang_input_statement *)) {
  // Going by next_real_file reaches the inputs inside groups too, without a walk of the tree, in
  // the order they were made.
  for (lang_statement_union *f = input_file_chain.head; f != nullptr; f = f->input_statement.next_real_file)
    if (f->input_statement.flags.real)
      func(&f->input_statement);
}

void lang_for_each_file(void (*func)(lang_input_statement *)) {
  for (lang_statement_union *f = file_chain.head; f != nullptr; f = f->input_statement.next)
    func(&f->input_statement);
}

// ---------------------------------------------------------------------------
// Symbol lists.

void add_excluded_libs(const char *list) {
  const char *p = list;
  // Names go in at the front, so "a.a:b.a" leaves b.a before a.a. An empty name between two
  // separators is entered as an empty string, while a separator at the very end adds nothing.
  while (*p != '\0') {
    const char *end = std::strpbrk(p, ",:");
    if (end == nullptr)
      end = p + std::strlen(p);
    excluded_lib *entry = static_cast<excluded_lib *>(xmalloc(sizeof *entry));
    entry->next = excluded_libs;
    entry->name = xstrndup(p, static_cast<size_t>(end - p));
    excluded_libs = entry;
    if (*end == '\0')
      break;
    p = end + 1;
  }
}

// Enters a symbol that must be undefined into the output's hash table.
static void insert_undefined(const char *name) {
  olib_link_hash_entry *h = olib_link_hash_lookup(link_info.hash, name, true, false, true);
  if (h == nullptr)
    einfo("%F%P: olib_link_hash_lookup failed: %E\n");
  // A symbol that is already known keeps its state. Only a new one becomes undefined and joins the
  // list of undefined symbols, so asking twice for one name has no further effect.
  if (h->type == olib_link_hash_new) {
    h->type = olib_link_hash_undefined;
    h->u.undef.obj = nullptr;
    h->non_ir_ref_regular = true;
    olib_link_add_undef(link_info.hash, h);
  }
}

// Can be called before or after the output exists: the chain takes the name in both cases, and the
// hash table gets it at once only if there is one. The name is copied into the pool, so the
// caller's string need not last.
void tarqlang_add_undef(const char *name, bool cmdline) {
  undef_from_cmdline = undef_from_cmdline || cmdline;
  olib_sym_chain *entry = static_cast<olib_sym_chain *>(stat_alloc(sizeof *entry));
  entry->next = entry_symbol.next;
  entry_symbol.next = entry;
  size_t len = std::strlen(name);
  entry->name = static_cast<const char *>(obstack_copy_object_zero(&stat_obstack, name, len));
  if (link_info.output != nullptr && link_info.hash != nullptr)
    insert_undefined(entry->name);
}

// The symbol is first entered as an undefined one, counted as coming from the command line, and
// then noted in a list of its own with a second copy of the name.
void tarqlang_add_require_defined(const char *name) {
  tarqlang_add_undef(name, true);
  require_defined_symbol *entry = static_cast<require_defined_symbol *>(stat_alloc(sizeof *entry));
  entry->next = require_defined_symbol_list;
  entry->name = static_cast<const char *>(obstack_copy_object_zero(&stat_obstack, name, std::strlen(name)));
  require_defined_symbol_list = entry;
}

// ---------------------------------------------------------------------------
// Start and end of the tree.

// The tree's records hold pointers and 64-bit numbers: aligned to 8 rather
// than the obstack's usual 16, an input section's statement (24 bytes, one
// for each of the hundreds of thousands of sections a link of many small
// inputs maps) takes 24 bytes instead of 32, and chunks of the usual size
// rather than 1000 bytes lose less to their headers and the allocator's
// rounding.
constexpr size_t tree_alignment = alignof(void *);
// The pool promises no more than this alignment, so a record type that needs more must not be
// allocated from it.
static_assert(alignof(lang_statement_union) <= tree_alignment && alignof(exp_tree) <= tree_alignment);

// The order matters: the pool, the lists and the hash table must be ready before the marker input
// and "*ABS*" are made, since making them allocates and appends. The marker thus heads
// input_file_chain, and "*ABS*" heads lang_os_list, so that sections made later have a non-null
// prev.
void lang_init(void) {
  _obstack_begin(&stat_obstack, 0, tree_alignment, xmalloc, free);
  stat_ptr = &statement_list;
  // A tree started again after a script abandoned part way (the script
  // fuzz target parses many) must not inherit its open statement lists
  // or overlay.
  stat_save_ptr = &stat_save[0];
  overlay_vma = overlay_subalign = overlay_max = nullptr;
  overlay_list_head = nullptr;
  if (!olib_hash_table_init_n(&output_section_statement_table, output_section_statement_newfunc,
                              sizeof(lang_output_section_statement_hash_entry), 61))
    einfo("%F%P: can not create hash table: %E\n");
  lang_list_init(&statement_list);
  lang_list_init(&input_file_chain);
  lang_list_init(&lang_os_list);
  lang_list_init(&file_chain);
  first_file = lang_add_input_file(nullptr, lang_input_file_is_marker_enum, nullptr);
  abs_output_section = lang_output_section_statement_lookup("*ABS*", 0, true);
  abs_output_section->olib_section = olib_abs_section_ptr;
  asneeded_list_head = nullptr;
  asneeded_list_tail = &asneeded_list_head;
}

// Takes the output name as it stands at the call, so it belongs after the options and scripts that
// can still change it.
void lang_final(void) {
  lang_output_statement *statement = new_stat<lang_output_statement>(lang_output_statement_enum);
  statement->name = output_filename;
}

// Output section statements live in the table's own memory, so pointers to them, including the
// links in the tree, are invalid after this call.
void lang_finish_tree(void) { olib_hash_table_free(&output_section_statement_table); }

// ---------------------------------------------------------------------------
// Statement builders.

void lang_section_start(const char *name, exp_tree *address, const segment_type *segment) {
  lang_address_statement *ad = new_stat<lang_address_statement>(lang_address_statement_enum);
  ad->section_name = name;
  ad->address = address;
  ad->segment = segment;
}

lang_assignment_statement *lang_add_assignment(exp_tree *exp) {
  lang_assignment_statement *statement = new_stat<lang_assignment_statement>(lang_assignment_statement_enum);
  statement->exp = exp;
  return statement;
}

void lang_add_data(int type, exp_tree *exp) {
  lang_data_statement *statement = new_stat<lang_data_statement>(lang_data_statement_enum);
  statement->type = static_cast<uint32_t>(type);
  statement->exp = exp;
  // Only the expression is known here. The remaining fields are given empty values because
  // new_stat leaves them undefined.
  statement->value = 0;
  statement->output_section = nullptr;
  statement->output_offset = 0;
}

void lang_add_fill(fill_type *fill) {
  lang_fill_statement *statement = new_stat<lang_fill_statement>(lang_fill_statement_enum);
  statement->fill = fill;
  statement->output_section = nullptr;
}

void lang_add_reloc(olib_reloc_code reloc, const olib_howto *howto, olib_section *section, const char *name,
                    exp_tree *addend) {
  lang_reloc_statement *p = new_stat<lang_reloc_statement>(lang_reloc_statement_enum);
  p->reloc = reloc;
  p->howto = howto;
  p->section = section;
  p->name = name;
  p->addend_exp = addend;
  p->addend_value = 0;
  p->output_section = nullptr;
  p->output_offset = 0;
}

void lang_add_target(const char *name) {
  lang_target_statement *statement = new_stat<lang_target_statement>(lang_target_statement_enum);
  statement->target = name;
}

// CONSTRUCTORS and CREATE_OBJECT_SYMBOLS: statements that are only a head.
struct lang_attribute_statement {
  lang_statement_header_type header;
};

void lang_add_attribute(lang_statement_enum attribute) { new_stat<lang_attribute_statement>(attribute); }

void lang_add_insert(const char *where, int is_before) {
  lang_insert_statement *statement = new_stat<lang_insert_statement>(lang_insert_statement_enum);
  statement->where = where;
  statement->is_before = is_before != 0;
  // A script that inserts its sections into another script does not replace
  // the default script.
  saved_script_handle = previous_script_handle;
}

static bool wildcardp(const char *pattern) { return std::strpbrk(pattern, "?*[") != nullptr; }

void lang_add_wild(lang_wildcard_spec *filespec, lang_wildcard_list *section_list, bool keep_sections) {
  // The grammar collects the specs newest first.
  lang_wildcard_list *reversed = nullptr;
  // Moves each node to the front in turn, so c, b, a becomes a, b, c. No node is copied, and the
  // caller's pointer ends up at the last one.
  while (section_list != nullptr) {
    lang_wildcard_list *next = section_list->next;
    section_list->next = reversed;
    reversed = section_list;
    section_list = next;
  }
  section_list = reversed;

  if (filespec != nullptr && filespec->name != nullptr) {
    // "*" becomes a null name, the same as giving no file spec. A name without wildcards is a
    // definite input, so the link counts as having one: "crt0.o" sets the flag, "lib*.o" does not.
    if (std::strcmp(filespec->name, "*") == 0)
      filespec->name = nullptr;
    else if (!wildcardp(filespec->name))
      lang_has_input_file = true;
  }

  lang_wild_statement *w = new_stat<lang_wild_statement>(lang_wild_statement_enum);
  w->filename = nullptr;
  w->filenames_sorted = false;
  w->section_flag_list = nullptr;
  w->exclude_name_list = nullptr;
  if (filespec != nullptr) {
    w->filename = filespec->name;
    w->filenames_sorted = filespec->sorted == lang_sort_by_name;
    w->section_flag_list = filespec->section_flag_list;
    w->exclude_name_list = filespec->exclude_name_list;
  }
  w->section_list = section_list;
  w->keep_sections = keep_sections;
  lang_list_init(&w->children);
  w->walk_wild_section_handler = nullptr;
  for (lang_wildcard_list *&data : w->handler_data)
    data = nullptr;
  w->tree = nullptr;
}

// The group joins the enclosing list before the switch, and what is added until lang_leave_group
// becomes its children. The two calls must pair up, or later statements land in the wrong list.
void lang_enter_group(void) {
  lang_group_statement *g = new_stat<lang_group_statement>(lang_group_statement_enum);
  lang_list_init(&g->children);
  push_stat_ptr(&g->children);
}

void lang_leave_group(void) { pop_stat_ptr(); }

// A known name with a fitting constraint gives the existing statement: new contents follow its
// earlier children, and it stays where it first stood. Type, alignment and load base come from the
// latest description. lang_leave_output_section_statement has to follow and works on
// current_section; as that is a single variable, output sections cannot nest.
lang_output_section_statement *lang_enter_output_section_statement(const char *name, exp_tree *address_exp,
                                                                   lang_section_type sectype,
                                                                   exp_tree *align, exp_tree *subalign,
                                                                   exp_tree *ebase, int constraint,
                                                                   int align_with_input) {
  lang_output_section_statement *os = lang_output_section_statement_lookup(name, constraint, true);
  current_section = os;
  // A section described twice keeps the address it was first given.
  if (os->addr_tree == nullptr)
    os->addr_tree = address_exp;
  os->sectype = sectype;
  os->flags = sectype == noload_section ? static_cast<uint32_t>(SEC_NEVER_LOAD) : 0;
  os->block_value = 1;
  push_stat_ptr(&os->children);
  os->align_lma_with_input = align_with_input == ALIGN_WITH_INPUT;
  if (os->align_lma_with_input && align != nullptr)
    einfo("%F%P:%pS: error: align with input and explicit align specified\n", nullptr);
  os->subsection_alignment = subalign;
  os->section_alignment = align;
  os->load_base = ebase;
  return os;
}

void lang_leave_output_section_statement(fill_type *fill, const char *memspec,
                                         lang_output_section_phdr_list *phdrs, const char *lma_memspec) {
  // Looks at the address that was kept, so one given by an earlier description of the section
  // counts as well.
  lang_get_regions(&current_section->region, &current_section->lma_region, memspec, lma_memspec,
                   current_section->load_base != nullptr, current_section->addr_tree != nullptr);
  current_section->fill = fill;
  current_section->phdrs = phdrs;
  pop_stat_ptr();
}

// ---------------------------------------------------------------------------
// Settings.

void lang_add_entry(const char *name, bool cmdline) {
  // -e wins over ENTRY; a later ENTRY replaces an earlier one.
  if (entry_symbol.name == nullptr || cmdline || !entry_from_cmdline) {
    // ENTRY(a), ENTRY(b), -e c and ENTRY(d) in turn leave c: b replaces a, c comes from the
    // command line, and d is refused because entry_from_cmdline is then set.
    entry_symbol.name = name;
    entry_from_cmdline = cmdline;
  }
}

void lang_default_entry(const char *name) { entry_symbol_default = name; }

void lang_add_gc_name(const char *name) {
  if (name == nullptr)
    return;
  olib_sym_chain *sym = static_cast<olib_sym_chain *>(stat_alloc(sizeof *sym));
  sym->name = name;
  sym->next = link_info.gc_symbols;
  link_info.gc_symbols = sym;
}

void lang_add_output(const char *name, int from_script) {
  // -o wins over OUTPUT, and the first OUTPUT over later ones.
  if (!from_script || !had_output_filename) {
    // OUTPUT(a) followed by OUTPUT(b) leaves a; a later -o c replaces it, and after that OUTPUT
    // has no effect.
    output_filename = name;
    had_output_filename = true;
  }
}

void lang_add_output_format(const char *format, const char *big, const char *little, int from_script) {
  // A format that is not from a script replaces the current one; one from a script only fills an
  // empty place. The byte order is read now, so it must be known by this time. Without one, or
  // without a name for it, the plain format is used.
  if (output_target == nullptr || !from_script) {
    if (command_line.endian == ENDIAN_BIG && big != nullptr)
      format = big;
    else if (command_line.endian == ENDIAN_LITTLE && little != nullptr)
      format = little;
    output_target = format;
  }
}

void lang_add_map(const char *) {}

// Names the marker input instead of adding another, which puts the startup file at the front of
// input_file_chain. A name already present means a second STARTUP, which is fatal.
void lang_startup(const char *name) {
  if (first_file->filename != nullptr)
    einfo("%F%P: multiple STARTUP files\n");
  first_file->filename = name;
  first_file->local_sym_name = name;
  first_file->flags.real = true;
}

void lang_float(bool maybe) { lang_float_flag = maybe; }

void lang_add_nocrossref(lang_nocrossref *list) {
  lang_nocrossrefs *n = static_cast<lang_nocrossrefs *>(xmalloc(sizeof *n));
  n->next = nocrossref_list;
  n->list = list;
  n->onlyfirst = false;
  nocrossref_list = n;
  link_info.notice_all = true;
}

void lang_add_nocrossref_to(lang_nocrossref *list) {
  // Relies on the new entry being put at the head of nocrossref_list, which is where onlyfirst is
  // then set.
  lang_add_nocrossref(list);
  nocrossref_list->onlyfirst = true;
}

void lang_add_unique(const char *name) {
  // A name already in the list is not entered again.
  for (unique_sections *ent = unique_section_list; ent != nullptr; ent = ent->next)
    if (std::strcmp(ent->name, name) == 0)
      return;
  unique_sections *ent = static_cast<unique_sections *>(xmalloc(sizeof *ent));
  ent->name = xstrdup(name);
  ent->next = unique_section_list;
  unique_section_list = ent;
}

static bool feature_separator(char c) {
  return c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Each word is ended by writing a null over its separator for a moment, so the text must be
// writable but comes out unchanged. In "SANE_EXPR, x" the first word sets the option and the
// second is reported as unknown; the scan goes on after such a report.
void lang_tarq_feature(char *text) {
  char *p = text;
  while (*p != '\0') {
    while (feature_separator(*p))
      ++p;
    if (*p == '\0')
      break;
    char *q = p + 1;
    while (*q != '\0' && !feature_separator(*q))
      ++q;
    char sep = *q;
    *q = '\0';
    if (strcasecmp(p, "SANE_EXPR") == 0)
      config.sane_expr = true;
    else
      einfo("%X%P: unknown feature `%s'\n", p);
    *q = sep;
    p = q;
  }
}

// ---------------------------------------------------------------------------
// Memory regions and PHDRS.

lang_memory_region *lang_memory_region_lookup(const char *name, bool create) {
  // A null name gives null, meaning no region. Any other name yields a region: one that is not
  // declared is warned about and then made, so callers need no check for a miss.
  if (name == nullptr)
    return nullptr;
  for (lang_memory_region *r = lang_memory_region_list; r != nullptr; r = r->next)
    for (lang_memory_region_name *n = &r->name_list; n != nullptr; n = n->next)
      if (std::strcmp(n->name, name) == 0) {
        // A second declaration gets the existing region back, so what its caller then sets is set
        // on that same region.
        if (create)
          einfo("%P:%pS: warning: redeclaration of memory region `%s'\n", nullptr, name);
        return r;
      }

  if (!create && std::strcmp(name, default_region_name) != 0)
    einfo("%P:%pS: warning: memory region `%s' not declared\n", nullptr, name);

  lang_memory_region *region = static_cast<lang_memory_region *>(stat_alloc(sizeof *region));
  region->name_list.name = xstrdup(name);
  region->name_list.next = nullptr;
  region->next = nullptr;
  region->origin_exp = nullptr;
  region->origin = 0;
  // The largest 64-bit value, so a region whose length is never set has in effect no limit.
  region->length = ~static_cast<uint64_t>(0);
  region->length_exp = nullptr;
  region->current = 0;
  region->last_os = nullptr;
  region->flags = 0;
  region->not_flags = 0;
  region->had_full_message = false;
  *lang_memory_region_list_tail = region;
  lang_memory_region_list_tail = &region->next;
  return region;
}

void lang_memory_region_alias(const char *alias, const char *region_name) {
  if (std::strcmp(region_name, default_region_name) == 0 || std::strcmp(alias, default_region_name) == 0)
    einfo("%F%P:%pS: error: alias for default memory region\n", nullptr);

  lang_memory_region *region = nullptr;
  // One pass does both jobs. It goes on after the region is found, because the alias may clash
  // with a name in a later region.
  for (lang_memory_region *r = lang_memory_region_list; r != nullptr; r = r->next)
    for (lang_memory_region_name *n = &r->name_list; n != nullptr; n = n->next) {
      if (region == nullptr && std::strcmp(n->name, region_name) == 0)
        region = r;
      if (std::strcmp(n->name, alias) == 0)
        einfo("%F%P:%pS: error: redefinition of memory region alias `%s'\n", nullptr, alias);
    }

  if (region == nullptr) {
    einfo("%F%P:%pS: error: memory region `%s' for alias `%s' does not exist\n", nullptr, region_name, alias);
    return;
  }

  lang_memory_region_name *n = static_cast<lang_memory_region_name *>(stat_alloc(sizeof *n));
  n->name = xstrdup(alias);
  // The region's own name is embedded in it and stays first; aliases are linked in right behind
  // it.
  n->next = region->name_list.next;
  region->name_list.next = n;
}

// Bits are added to those the region already has. The invert argument picks the mask to start
// with, and each '!' switches to the other mask for the letters after it: "rx!w" with invert 0
// adds SEC_READONLY and SEC_CODE to flags and SEC_DATA to not_flags.
void lang_set_flags(lang_memory_region *region, const char *flags, int invert) {
  uint32_t *ptr_flags = invert ? &region->not_flags : &region->flags;
  for (; *flags != '\0'; flags++) {
    switch (*flags) {
      case '!':
        invert = !invert;
        ptr_flags = invert ? &region->not_flags : &region->flags;
        break;
      case 'A': case 'a': *ptr_flags |= SEC_ALLOC; break;
      case 'R': case 'r': *ptr_flags |= SEC_READONLY; break;
      case 'W': case 'w': *ptr_flags |= SEC_DATA; break;
      case 'X': case 'x': *ptr_flags |= SEC_CODE; break;
      case 'L': case 'l':
      case 'I': case 'i': *ptr_flags |= SEC_LOAD; break;
      default: {
        // The printer has no character directive: the character goes in as
        // a one-letter string.
        const char letter[2] = {*flags, '\0'};
        einfo("%F%P: invalid character %s (%d) in flags\n", letter, *flags);
        break;
      }
    }
  }
}

// The load region is looked up first because the run region may be set to it. That happens only
// when memspec is the default name, not null, and the section has no address of its own.
void lang_get_regions(lang_memory_region **region, lang_memory_region **lma_region, const char *memspec,
                      const char *lma_memspec, bool have_lma, bool have_vma) {
  *lma_region = lang_memory_region_lookup(lma_memspec, false);
  // Only a load region given: the section also runs there.
  if (lma_memspec != nullptr && !have_vma && memspec != nullptr &&
      std::strcmp(memspec, default_region_name) == 0)
    *region = *lma_region;
  else
    *region = lang_memory_region_lookup(memspec, false);
  if (have_lma && lma_memspec != nullptr)
    einfo("%X%P:%pS: section has both a load address and a load region\n", nullptr);
}

void lang_new_phdr(const char *name, exp_tree *type, bool filehdr, bool phdrs, exp_tree *at,
                   exp_tree *flags) {
  lang_phdr *n = static_cast<lang_phdr *>(stat_alloc(sizeof *n));
  n->next = nullptr;
  n->name = name;
  // Evaluated at once because the check below compares the number; the address and flags stay
  // expressions.
  n->type = exp_get_vma(type, 0, "program header type");
  n->filehdr = filehdr;
  n->phdrs = phdrs;
  n->at = at;
  n->flags = flags;

  const uint64_t pt_load = 1;
  bool hdrs = n->type == pt_load && (phdrs || filehdr);
  lang_phdr **pp;
  // The loop finds the end of the list and also looks for an earlier PT_LOAD without headers.
  // Clearing hdrs after the first report keeps it to one message however many such entries there
  // are. The new entry is appended in either case.
  for (pp = &lang_phdr_list; *pp != nullptr; pp = &(*pp)->next)
    if (hdrs && (*pp)->type == pt_load && !((*pp)->filehdr || (*pp)->phdrs)) {
      einfo("%X%P:%pS: PHDRS and FILEHDR are not supported when prior PT_LOAD headers lack them\n", nullptr);
      hdrs = false;
    }
  *pp = n;
}

// ---------------------------------------------------------------------------
// Overlays: every section of an OVERLAY starts at the first one's address;
// the location counter moves past the largest.

struct overlay_list {
  overlay_list *next;
  lang_output_section_statement *os;
};

// Only one overlay can be open at a time; lang_leave_overlay has to clear these variables before
// the next one starts.
void lang_enter_overlay(exp_tree *vma_expr, exp_tree *subalign) {
  ASSERT(overlay_vma == nullptr && overlay_subalign == nullptr && overlay_max == nullptr &&
         overlay_list_head == nullptr);
  overlay_vma = vma_expr;
  overlay_subalign = subalign;
}

// The first section gets the overlay's own address expression. From then on overlay_vma is ADDR of
// that section, so the others follow it wherever it is placed: with the first at 0x1000, they
// start at 0x1000 too.
void lang_enter_overlay_section(const char *name) {
  lang_enter_output_section_statement(name, overlay_vma, overlay_section, nullptr, overlay_subalign, nullptr,
                                      0, 0);
  if (overlay_list_head == nullptr)
    overlay_vma = exp_nameop(ADDR, name);

  overlay_list *n = static_cast<overlay_list *>(xmalloc(sizeof *n));
  n->os = current_section;
  n->next = overlay_list_head;
  overlay_list_head = n;

  exp_tree *size = exp_nameop(SIZEOF, name);
  // Grows one expression over the sections; after three it is MAX(MAX(SIZEOF(a), SIZEOF(b)),
  // SIZEOF(c)). It has to stay an expression, as the sizes are not known while the script is being
  // read.
  overlay_max = overlay_max == nullptr ? size : exp_binop(MAX_K, overlay_max, size);
}

static bool ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

void lang_leave_overlay_section(fill_type *fill, lang_output_section_phdr_list *phdrs) {
  const char *name = current_section->name;
  // The section is closed first, so that the two assignments land after it in the enclosing list
  // and not among its children. The default region passed here is replaced in lang_leave_overlay.
  lang_leave_output_section_statement(fill, default_region_name, phdrs, nullptr);

  // The load address symbols take the name's letters, digits and "_".
  char *clean = static_cast<char *>(xmalloc(std::strlen(name) + 1));
  // For ".ovl.1" this gives "ovl1", and so __load_start_ovl1 and __load_stop_ovl1. Characters are
  // only left out, so a buffer of the name's size is enough.
  char *out = clean;
  for (const char *in = name; *in != '\0'; in++)
    if (ascii_alnum(*in) || *in == '_')
      *out++ = *in;
  *out = '\0';

  char *start = concat("__load_start_", clean, nullptr);
  lang_add_assignment(exp_provide(start, exp_nameop(LOADADDR, name), false));
  char *stop = concat("__load_stop_", clean, nullptr);
  // The stop symbol lies one past the last byte loaded: a load address of 0x8000 and a size of
  // 0x200 give 0x8200.
  lang_add_assignment(
      exp_provide(stop, exp_binop('+', exp_nameop(LOADADDR, name), exp_nameop(SIZEOF, name)), false));
  free(clean);
}

void lang_leave_overlay(exp_tree *lma_expr, int nocrossrefs, fill_type *fill, const char *memspec,
                        lang_output_section_phdr_list *phdrs, const char *lma_memspec) {
  lang_memory_region *region;
  lang_memory_region *lma_region;
  lang_get_regions(&region, &lma_region, memspec, lma_memspec, lma_expr != nullptr, false);

  // An overlay without sections has nothing to place.
  if (overlay_list_head != nullptr) {
    // The head is the overlay's last section, so the location counter moves on only after all of
    // them. With the first section at 0x1000 and sizes of 0x200 and 0x500, it becomes 0x1500.
    overlay_list_head->os->update_dot = 1;
    overlay_list_head->os->update_dot_tree =
        exp_assign(".", exp_binop('+', overlay_vma, overlay_max), false);
  }

  lang_nocrossref *nocrossref = nullptr;
  overlay_list *l = overlay_list_head;
  while (l != nullptr) {
    // A section's own fill wins over the overlay's, and the same goes for its program headers
    // below. The regions, in contrast, are overwritten for every section.
    if (fill != nullptr && l->os->fill == nullptr)
      l->os->fill = fill;
    l->os->region = region;
    l->os->lma_region = lma_region;
    // The end of the list is the section entered first. It alone is given the overlay's load
    // address, and its type changes from overlay_section to first_overlay_section.
    if (l->next == nullptr) {
      l->os->load_base = lma_expr;
      l->os->sectype = first_overlay_section;
    }
    if (phdrs != nullptr && l->os->phdrs == nullptr)
      l->os->phdrs = phdrs;
    // The sections come last to first and each name is put in front, so the finished list is in
    // script order.
    if (nocrossrefs) {
      lang_nocrossref *nc = static_cast<lang_nocrossref *>(xmalloc(sizeof *nc));
      nc->name = l->os->name;
      nc->next = nocrossref;
      nocrossref = nc;
    }
    overlay_list *next = l->next;
    free(l);
    l = next;
  }

  if (nocrossref != nullptr)
    lang_add_nocrossref(nocrossref);

  // lang_enter_overlay asserts that all four are null, so they are cleared even when the overlay
  // had no sections.
  overlay_vma = nullptr;
  overlay_list_head = nullptr;
  overlay_max = nullptr;
  overlay_subalign = nullptr;
}
