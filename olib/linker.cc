// The link hash table and generic symbol resolution.
//
// Every global name of a link lives in one table attached to the output
// object. An entry moves between the kinds new, undefined, undefweak,
// defined, defweak, common, indirect and warning only through `link_action`:
// the row is what the incoming symbol is, the column what the entry is now,
// and the cell says what to do (define, report a multiple definition, grow a
// common, follow an indirection ...). The ELF linker derives its own table and
// entries from these records and resolves every symbol through
// `_olib_generic_link_add_one_symbol` too; the generic add-symbols and
// archive routines here serve non-ELF inputs and the stand-alone relocator.
//
// Undefined entries are chained through `next` into the undefined list; a
// defined entry whose `next` is set (or that is the list's tail) counts as
// referenced, which decides whether a warning symbol reports at once.
#include <cstdlib>
#include <cstring>

#include "olib/olib.h"
#include "olib/hash.h"
#include "olib/olib_link.h"

namespace {

using entry_t = olib_link_hash_entry;

constexpr char wrap_prefix[] = "__wrap_";
constexpr size_t wrap_len = sizeof wrap_prefix - 1;
constexpr char real_prefix[] = "__real_";
constexpr size_t real_len = sizeof real_prefix - 1;

// Rows of the action table: the kind of the incoming symbol.
enum link_row : int { UNDEF_ROW, UNDEFW_ROW, DEF_ROW, DEFW_ROW, COMMON_ROW, INDR_ROW, WARN_ROW, SET_ROW };

enum link_act : int {
  ACT_ABORT,
  ACT_UNDEF,
  ACT_UNDEFWEAK,
  ACT_DEFINE,
  ACT_DEFWEAK,
  ACT_COMMON,
  ACT_REFERENCE,
  ACT_COMMON_REF,
  ACT_COMMON_TO_DEF,
  ACT_NONE,
  ACT_BIGGER_COMMON,
  ACT_MULTIPLE_DEF,
  ACT_MULTIPLE_INDIRECT,
  ACT_INDIRECT,
  ACT_COMMON_TO_INDIRECT,
  ACT_SET,
  ACT_MAKE_WARNING,
  ACT_WARN,
  ACT_FOLLOW,
  ACT_REF_FOLLOW,
  ACT_WARN_FOLLOW,
};

// Columns: new, undefined, undefweak, defined, defweak, common, indirect, warning.
constexpr link_act link_action[8][8] = {
    /* UNDEF_ROW  */ {ACT_UNDEF, ACT_NONE, ACT_UNDEF, ACT_REFERENCE, ACT_REFERENCE, ACT_NONE, ACT_REF_FOLLOW,
                      ACT_WARN_FOLLOW},
    /* UNDEFW_ROW */ {ACT_UNDEFWEAK, ACT_NONE, ACT_NONE, ACT_REFERENCE, ACT_REFERENCE, ACT_NONE, ACT_REF_FOLLOW,
                      ACT_WARN_FOLLOW},
    /* DEF_ROW    */ {ACT_DEFINE, ACT_DEFINE, ACT_DEFINE, ACT_MULTIPLE_DEF, ACT_DEFINE, ACT_COMMON_TO_DEF,
                      ACT_MULTIPLE_DEF, ACT_FOLLOW},
    /* DEFW_ROW   */ {ACT_DEFWEAK, ACT_DEFWEAK, ACT_DEFWEAK, ACT_NONE, ACT_NONE, ACT_NONE, ACT_NONE, ACT_FOLLOW},
    /* COMMON_ROW */ {ACT_COMMON, ACT_COMMON, ACT_COMMON, ACT_COMMON_REF, ACT_COMMON, ACT_BIGGER_COMMON,
                      ACT_REF_FOLLOW, ACT_WARN_FOLLOW},
    /* INDR_ROW   */ {ACT_INDIRECT, ACT_INDIRECT, ACT_INDIRECT, ACT_MULTIPLE_DEF, ACT_INDIRECT,
                      ACT_COMMON_TO_INDIRECT, ACT_MULTIPLE_INDIRECT, ACT_FOLLOW},
    /* WARN_ROW   */ {ACT_MAKE_WARNING, ACT_WARN, ACT_WARN, ACT_WARN, ACT_WARN, ACT_WARN, ACT_WARN, ACT_NONE},
    /* SET_ROW    */ {ACT_SET, ACT_SET, ACT_SET, ACT_SET, ACT_SET, ACT_SET, ACT_FOLLOW, ACT_FOLLOW},
};

char leading_char(const olib *obj) { return obj != nullptr ? obj->target->symbol_leading_char : '\0'; }

bool wrapped(const olib_link_info *info, const char *name) {
  return info->wrap_hash != nullptr && olib_hash_lookup(info->wrap_hash, name, false, false) != nullptr;
}

// prefix (when not NUL) + middle + tail, in a malloc'd buffer.
char *join_name(char prefix, const char *middle, const char *tail) {
  const size_t mid = std::strlen(middle);
  const size_t rest = std::strlen(tail);
  char *buf = static_cast<char *>(olib_malloc((prefix != '\0' ? 1 : 0) + mid + rest + 1));
  if (buf == nullptr) return nullptr;
  char *p = buf;
  if (prefix != '\0') *p++ = prefix;
  std::memcpy(p, middle, mid);
  std::memcpy(p + mid, tail, rest + 1);
  return buf;
}

// A defined entry counts as referenced once something put it on (or
// pretended to put it on) the undefined list.
bool referenced(const olib_link_info *info, const entry_t *h) {
  return h->u.undef.next != nullptr || info->hash->undefs_tail == h;
}

void mark_referenced(olib_link_info *info, entry_t *h) {
  if (h->u.undef.next == nullptr && info->hash->undefs_tail != h) h->u.undef.next = h;
}

unsigned common_alignment_power(uint64_t size) {
  const unsigned power = olib_log2(size);
  return power > 4 ? 4 : power;
}

// The section a common symbol is allocated from: "COMMON" of the object for
// the standard common section, a same-named section of the object for a
// special common section of another object, else the section itself.
olib_section *common_section_for(olib *obj, olib_section *section) {
  olib_section *sec = section;
  if (section == olib_com_section_ptr)
    sec = olib_make_section_old_way(obj, "COMMON");
  else if (section->owner != obj)
    sec = olib_make_section_old_way(obj, section->name);
  else
    return sec;
  if (sec != nullptr) sec->flags |= SEC_ALLOC;
  return sec;
}

// The object that holds an entry, for warning messages.
olib *hash_entry_owner(entry_t *h) {
  while (h->type == olib_link_hash_warning) h = h->u.i.link;
  switch (h->type) {
    case olib_link_hash_undefined:
    case olib_link_hash_undefweak: return h->u.undef.obj;
    case olib_link_hash_defined:
    case olib_link_hash_defweak: return h->u.def.section != nullptr ? h->u.def.section->owner : nullptr;
    case olib_link_hash_common: return h->u.c.p->section != nullptr ? h->u.c.p->section->owner : nullptr;
    default: return nullptr;
  }
}

// Whether linking `h` as an indirection to `target` would close a cycle:
// following target's chain of indirections reaches h. Chains already in the
// table are acyclic, so the walk ends.
bool indirection_loops(entry_t *h, entry_t *target) {
  for (entry_t *e = target;; e = e->u.i.link) {
    if (e == h) return true;
    if (e->type != olib_link_hash_indirect && e->type != olib_link_hash_warning) return false;
  }
}

// Names of the form _GLOBAL_$I$... or __GLOBAL_.D.... (any run of leading
// underscores) mark global constructors and destructors.
void report_constructor(olib_link_info *info, entry_t *h, olib *obj, olib_section *section, uint64_t value,
                        olib_link_hash_type oldtype) {
  const char *name = h->root.string;
  if (name[0] != '_') return;
  const char *s = name + 1;
  while (*s == '_') ++s;
  constexpr size_t prefix_len = 7;  // "GLOBAL_"
  if (std::strncmp(s, "GLOBAL_", prefix_len) != 0) return;
  const char c1 = s[prefix_len];
  if (c1 == '\0') return;
  const char c2 = s[prefix_len + 1];
  if ((c2 != 'I' && c2 != 'D') || s[prefix_len + 2] != c1) return;
  // A weak definition was already reported as a constructor; reporting the
  // strong one again would add it twice, so it is left out.
  if (oldtype == olib_link_hash_defweak) return;
  info->callbacks->constructor(info, c2 == 'I', h->root.string, obj, section, value);
}

bool make_warning(olib_link_info *info, entry_t *h, const char *string, bool copy, entry_t **hashp) {
  olib_hash_table *table = &info->hash->table;
  auto *sub = reinterpret_cast<entry_t *>(table->newfunc(nullptr, table, h->root.string));
  if (sub == nullptr) return false;
  *sub = *h;
  sub->type = olib_link_hash_warning;
  sub->u.i.link = h;
  if (!copy) {
    sub->u.i.warning = string;
  } else {
    const size_t len = std::strlen(string) + 1;
    char *w = static_cast<char *>(olib_hash_allocate(table, static_cast<unsigned>(len)));
    if (w == nullptr) return false;
    std::memcpy(w, string, len);
    sub->u.i.warning = w;
  }
  olib_hash_replace(table, &h->root, &sub->root);
  if (hashp != nullptr) *hashp = sub;
  return true;
}

link_row choose_row(olib_link_info *info, olib *obj, const char *name, uint32_t flags, olib_section *section) {
  if (olib_is_ind_section(section) || (flags & SYM_INDIRECT) != 0) return INDR_ROW;
  if ((flags & SYM_WARNING) != 0) return WARN_ROW;
  if ((flags & SYM_CONSTRUCTOR) != 0) return SET_ROW;
  if (olib_is_und_section(section)) return (flags & SYM_WEAK) != 0 ? UNDEFW_ROW : UNDEF_ROW;
  if ((flags & SYM_WEAK) != 0) return DEFW_ROW;
  if (olib_is_com_section(section)) {
    // Slim intermediate-code objects carry only this marker common: without
    // the compiler plug-in their code would silently be missing.
    if (!olib_link_relocatable(info) && name[0] == '_' && name[1] == '_' &&
        std::strcmp(name + (name[2] == '_' ? 1 : 0), "__orvyn_lto_slim") == 0)
      _olib_error_handler("%pB: plugin needed to handle lto object", obj);
    return COMMON_ROW;
  }
  return DEF_ROW;
}

// Passes a warning entry on as the entry it stands for.
struct traverse_closure {
  bool (*func)(olib_link_hash_entry *, void *);
  void *data;
};

bool traverse_one(olib_hash_entry *e, void *data) {
  auto *closure = static_cast<traverse_closure *>(data);
  auto *h = reinterpret_cast<entry_t *>(e);
  if (h->type == olib_link_hash_warning) h = h->u.i.link;
  return closure->func(h, closure->data);
}

}  // namespace

// ---------------------------------------------------------------------------
// The table.

olib_hash_entry *_olib_link_hash_newfunc(olib_hash_entry *entry, olib_hash_table *table, const char *string) {
  if (entry == nullptr) {
    entry = static_cast<olib_hash_entry *>(olib_hash_allocate(table, sizeof(entry_t)));
    if (entry == nullptr) return nullptr;
  }
  entry = olib_hash_newfunc(entry, table, string);
  if (entry != nullptr) {
    auto *h = reinterpret_cast<entry_t *>(entry);
    h->type = olib_link_hash_new;
    h->non_ir_ref_regular = 0;
    h->non_ir_ref_dynamic = 0;
    h->linker_def = 0;
    h->ldscript_def = 0;
    h->rel_from_abs = 0;
    std::memset(&h->u, 0, sizeof h->u);
  }
  return entry;
}

olib_hash_entry *_olib_generic_link_hash_newfunc(olib_hash_entry *entry, olib_hash_table *table,
                                                 const char *string) {
  if (entry == nullptr) {
    entry = static_cast<olib_hash_entry *>(olib_hash_allocate(table, sizeof(olib_generic_link_hash_entry)));
    if (entry == nullptr) return nullptr;
  }
  entry = _olib_link_hash_newfunc(entry, table, string);
  if (entry != nullptr) {
    auto *ret = reinterpret_cast<olib_generic_link_hash_entry *>(entry);
    ret->written = 0;
    ret->sym = nullptr;
  }
  return entry;
}

bool _olib_link_hash_table_init(olib_link_hash_table *table, olib *output, olib_hash_newfunc_type newfunc,
                                unsigned entsize) {
  OLIB_ASSERT(!output->is_linker_output && output->link_hash == nullptr);
  table->undefs = nullptr;
  table->undefs_tail = nullptr;
  table->type = olib_link_generic_hash_table;
  table->made_common = false;
  if (!olib_hash_table_init(&table->table, newfunc, entsize)) return false;
  // The symbol table is walked many times once the inputs are in.
  table->table.indexed = 1;
  table->hash_table_free = _olib_generic_link_hash_table_free;
  output->link_hash = table;
  output->is_linker_output = 1;
  return true;
}

olib_link_hash_table *_olib_generic_link_hash_table_create(olib *output) {
  auto *ret = static_cast<olib_generic_link_hash_table *>(olib_malloc(sizeof(olib_generic_link_hash_table)));
  if (ret == nullptr) return nullptr;
  if (!_olib_link_hash_table_init(&ret->root, output, _olib_generic_link_hash_newfunc,
                                  sizeof(olib_generic_link_hash_entry))) {
    std::free(ret);
    return nullptr;
  }
  return &ret->root;
}

void _olib_generic_link_hash_table_free(olib *output) {
  if (!output->is_linker_output || output->link_hash == nullptr) {
    olib_assert(__FILE__, __LINE__);
    return;
  }
  olib_link_hash_table *table = output->link_hash;
  olib_hash_table_free(&table->table);
  std::free(table);
  output->link_hash = nullptr;
  output->is_linker_output = 0;
}

olib_link_hash_entry *olib_link_hash_lookup(olib_link_hash_table *table, const char *string, bool create,
                                            bool copy, bool follow) {
  if (table == nullptr || string == nullptr) return nullptr;
  auto *h = reinterpret_cast<entry_t *>(olib_hash_lookup(&table->table, string, create, copy));
  if (h != nullptr && follow) {
    while (h->type == olib_link_hash_indirect || h->type == olib_link_hash_warning) h = h->u.i.link;
  }
  return h;
}

olib_link_hash_entry *olib_wrapped_link_hash_lookup(olib *obj, olib_link_info *info, const char *string,
                                                    bool create, bool copy, bool follow) {
  if (info->wrap_hash == nullptr) return olib_link_hash_lookup(info->hash, string, create, copy, follow);
  const char *l = string;
  char prefix = '\0';
  // An empty name has no prefix to skip (skipping its NUL would read past it).
  if (*l != '\0' && (*l == leading_char(obj) || *l == info->wrap_char)) prefix = *l++;

  const char *target = nullptr;
  const char *middle = "";
  if (wrapped(info, l)) {
    middle = wrap_prefix;
    target = l;
  } else if (std::strncmp(l, real_prefix, real_len) == 0 && wrapped(info, l + real_len)) {
    target = l + real_len;
  }
  if (target == nullptr) return olib_link_hash_lookup(info->hash, string, create, copy, follow);

  char *name = join_name(prefix, middle, target);
  if (name == nullptr) return nullptr;
  entry_t *h = olib_link_hash_lookup(info->hash, name, create, true, follow);
  std::free(name);
  return h;
}

olib_link_hash_entry *unwrap_hash_lookup(olib_link_info *info, olib *input, olib_link_hash_entry *h) {
  const char *l = h->root.string;
  char prefix = '\0';
  if (*l != '\0' && (*l == leading_char(input) || *l == info->wrap_char)) prefix = *l++;
  if (std::strncmp(l, wrap_prefix, wrap_len) != 0) return h;
  l += wrap_len;
  if (!wrapped(info, l)) return h;
  if (prefix == '\0') return olib_link_hash_lookup(info->hash, l, false, false, false);
  char *name = join_name(prefix, "", l);
  if (name == nullptr) return nullptr;
  entry_t *found = olib_link_hash_lookup(info->hash, name, false, false, false);
  std::free(name);
  return found;
}

void olib_link_hash_traverse(olib_link_hash_table *table, bool (*func)(olib_link_hash_entry *entry, void *data),
                             void *data) {
  traverse_closure closure{func, data};
  olib_hash_traverse(&table->table, traverse_one, &closure);
}

void olib_link_hash_traverse_unordered(olib_link_hash_table *table,
                                       bool (*func)(olib_link_hash_entry *entry, void *data), void *data) {
  traverse_closure closure{func, data};
  olib_hash_traverse_unordered(&table->table, traverse_one, &closure);
}

void olib_link_hash_traverse_partly_ordered(olib_link_hash_table *table,
                                            bool (*ordered)(olib_link_hash_entry *entry, void *data),
                                            bool (*func)(olib_link_hash_entry *entry, void *data), void *data) {
  struct closures {
    traverse_closure ordered, func;
  } both{{ordered, data}, {func, data}};
  olib_hash_traverse_partly_ordered(
      &table->table,
      [](olib_hash_entry *e, void *p) { return traverse_one(e, &static_cast<closures *>(p)->ordered); },
      [](olib_hash_entry *e, void *p) { return traverse_one(e, &static_cast<closures *>(p)->func); }, &both);
}

void olib_link_add_undef(olib_link_hash_table *table, olib_link_hash_entry *h) {
  OLIB_ASSERT(h->u.undef.next == nullptr);
  if (table->undefs_tail != nullptr)
    table->undefs_tail->u.undef.next = h;
  else
    table->undefs = h;
  table->undefs_tail = h;
}

void olib_link_repair_undef_list(olib_link_hash_table *table) {
  entry_t *prev = nullptr;
  entry_t **pun = &table->undefs;
  while (*pun != nullptr) {
    entry_t *h = *pun;
    if (h->type == olib_link_hash_new || h->type == olib_link_hash_undefweak) {
      *pun = h->u.undef.next;
      h->u.undef.next = nullptr;
      if (h == table->undefs_tail) {
        table->undefs_tail = prev;
        break;
      }
    } else {
      prev = h;
      pun = &h->u.undef.next;
    }
  }
}

// ---------------------------------------------------------------------------
// Adding symbols.

bool olib_generic_link_read_symbols(olib *obj) {
  if (obj->symbols != nullptr) return true;
  const int64_t symsize = obj->target->get_symtab_upper_bound(obj);
  if (symsize < 0) return false;
  if (symsize == 0) {
    obj->symbol_count = 0;
    return true;
  }
  auto **symbols = static_cast<olib_symbol **>(olib_alloc(obj, static_cast<uint64_t>(symsize)));
  if (symbols == nullptr) return false;
  const int64_t count = obj->target->canonicalize_symtab(obj, symbols);
  if (count < 0) return false;
  obj->symbols = symbols;
  obj->symbol_count = static_cast<uint32_t>(count);
  return true;
}

bool _olib_generic_link_add_one_symbol(olib_link_info *info, olib *obj, const char *name, uint32_t flags,
                                       olib_section *section, uint64_t value, const char *string, bool copy,
                                       bool collect, olib_link_hash_entry **hashp) {
  if (section == nullptr || name == nullptr) {
    olib_assert(__FILE__, __LINE__);
    olib_set_error(olib_error_bad_value);
    return false;
  }
  link_row row = choose_row(info, obj, name, flags, section);

  entry_t *inh = nullptr;
  if (row == INDR_ROW) {
    if (string == nullptr) {
      olib_set_error(olib_error_bad_value);
      return false;
    }
    inh = olib_wrapped_link_hash_lookup(obj, info, string, true, copy, false);
    if (inh == nullptr) return false;
  }

  entry_t *h;
  if (hashp != nullptr && *hashp != nullptr)
    h = *hashp;
  else if (row == UNDEF_ROW || row == UNDEFW_ROW)
    h = olib_wrapped_link_hash_lookup(obj, info, name, true, copy, false);
  else
    h = olib_link_hash_lookup(info->hash, name, true, copy, false);
  if (h == nullptr) {
    if (hashp != nullptr) *hashp = nullptr;
    return false;
  }

  if (info->notice_all ||
      (info->notice_hash != nullptr && olib_hash_lookup(info->notice_hash, name, false, false) != nullptr)) {
    if (!info->callbacks->notice(info, h, inh, obj, section, value, flags)) return false;
  }

  if (hashp != nullptr) *hashp = h;

  bool cycle;
  do {
    // An entry defined by an early script pass still waits for its real
    // definition.
    const int column = h->ldscript_def ? olib_link_hash_undefined : h->type;
    cycle = false;
    link_act action = link_action[row][column];
    switch (action) {
      case ACT_ABORT:
        _olib_abort(__FILE__, __LINE__, "_olib_generic_link_add_one_symbol");

      case ACT_NONE: break;

      case ACT_UNDEF:
        h->type = olib_link_hash_undefined;
        h->u.undef.obj = obj;
        olib_link_add_undef(info->hash, h);
        break;

      case ACT_UNDEFWEAK:
        h->type = olib_link_hash_undefweak;
        h->u.undef.obj = obj;
        break;

      case ACT_COMMON_TO_DEF:
        OLIB_ASSERT(h->type == olib_link_hash_common);
        info->callbacks->multiple_common(info, h, obj, olib_link_hash_defined, 0);
        [[fallthrough]];
      case ACT_DEFINE:
      case ACT_DEFWEAK: {
        const olib_link_hash_type oldtype = h->type;
        h->type = action == ACT_DEFWEAK ? olib_link_hash_defweak : olib_link_hash_defined;
        h->u.def.section = section;
        h->u.def.value = value;
        h->linker_def = 0;
        h->ldscript_def = 0;
        if (collect) report_constructor(info, h, obj, section, value, oldtype);
        break;
      }

      case ACT_COMMON: {
        if (h->type == olib_link_hash_new) olib_link_add_undef(info->hash, h);
        h->type = olib_link_hash_common;
        info->hash->made_common = true;
        auto *p = static_cast<olib_link_hash_common_entry *>(
            olib_hash_allocate(&info->hash->table, sizeof(olib_link_hash_common_entry)));
        h->u.c.p = p;
        if (p == nullptr) return false;
        h->u.c.size = value;
        p->alignment_power = common_alignment_power(value);
        p->section = common_section_for(obj, section);
        if (p->section == nullptr) return false;
        h->linker_def = 0;
        h->ldscript_def = 0;
        break;
      }

      case ACT_REFERENCE: mark_referenced(info, h); break;

      case ACT_COMMON_REF: info->callbacks->multiple_common(info, h, obj, olib_link_hash_common, value); break;

      case ACT_BIGGER_COMMON:
        OLIB_ASSERT(h->type == olib_link_hash_common);
        info->callbacks->multiple_common(info, h, obj, olib_link_hash_common, value);
        if (value > h->u.c.size) {
          h->u.c.size = value;
          h->u.c.p->alignment_power = common_alignment_power(value);
          // A larger symbol may no longer fit a small-common section of
          // the first one: take the section of the larger one.
          olib_section *sec = common_section_for(obj, section);
          if (sec == nullptr) return false;
          h->u.c.p->section = sec;
        }
        break;

      case ACT_MULTIPLE_INDIRECT:
        if (std::strcmp(h->u.i.link->root.string, string) == 0) break;
        [[fallthrough]];
      case ACT_MULTIPLE_DEF: info->callbacks->multiple_definition(info, h, obj, section, value); break;

      case ACT_COMMON_TO_INDIRECT:
        OLIB_ASSERT(h->type == olib_link_hash_common);
        info->callbacks->multiple_common(info, h, obj, olib_link_hash_indirect, 0);
        [[fallthrough]];
      case ACT_INDIRECT:
        // Also a symbol made an indirection to itself, or to a chain that
        // leads back to it: following it would never end.
        if (indirection_loops(h, inh)) {
          _olib_error_handler("%pB: indirect symbol `%s' to `%s' is a loop", obj, name, string);
          olib_set_error(olib_error_invalid_operation);
          return false;
        }
        if (inh->type == olib_link_hash_new) {
          inh->type = olib_link_hash_undefined;
          inh->u.undef.obj = obj;
          olib_link_add_undef(info->hash, inh);
        }
        // A reference already made to this name is passed on to the target.
        if (h->type != olib_link_hash_new) {
          row = UNDEF_ROW;
          cycle = true;
        }
        h->type = olib_link_hash_indirect;
        h->u.i.link = inh;
        break;

      case ACT_SET: info->callbacks->add_to_set(info, h, OLIB_RELOC_CTOR, obj, section, value); break;

      case ACT_WARN_FOLLOW:
        if (h->u.i.warning != nullptr && (obj->flags & OLIB_PLUGIN) == 0) {
          info->callbacks->warning(info, h->u.i.warning, h->root.string, obj, nullptr, 0);
          h->u.i.warning = nullptr;  // a warning is given once
        }
        h = h->u.i.link;
        cycle = true;
        break;

      case ACT_FOLLOW:
        h = h->u.i.link;
        cycle = true;
        break;

      case ACT_REF_FOLLOW:
        mark_referenced(info, h);
        h = h->u.i.link;
        cycle = true;
        break;

      case ACT_WARN:
        if ((!info->plugin_active && referenced(info, h)) || h->non_ir_ref_regular || h->non_ir_ref_dynamic) {
          info->callbacks->warning(info, string, h->root.string, hash_entry_owner(h), nullptr, 0);
          break;
        }
        [[fallthrough]];
      case ACT_MAKE_WARNING:
        if (!make_warning(info, h, string, copy, hashp)) return false;
        break;
    }
  } while (cycle);
  return true;
}

namespace {

bool global_like(const olib_symbol *p) {
  return (p->flags & (SYM_INDIRECT | SYM_WARNING | SYM_GLOBAL | SYM_CONSTRUCTOR | SYM_WEAK)) != 0 ||
         olib_is_und_section(p->section) || olib_is_com_section(p->section) || olib_is_ind_section(p->section);
}

bool add_symbol_list(olib *obj, olib_link_info *info, olib_symbol **symbols, uint32_t count) {
  olib_symbol **pp = symbols;
  olib_symbol **ppend = symbols + count;
  for (; pp < ppend; pp++) {
    olib_symbol *p = *pp;
    if (p == nullptr || p->section == nullptr || !global_like(p)) continue;
    const char *name = p->name;
    const char *string = p->name;
    if (((p->flags & SYM_INDIRECT) != 0 || olib_is_ind_section(p->section)) && pp + 1 < ppend) {
      pp++;
      if (*pp == nullptr) return false;
      string = (*pp)->name;
    } else if ((p->flags & SYM_WARNING) != 0 && pp + 1 < ppend) {
      // The warning symbol's name is the text; the next symbol names what
      // it warns about.
      pp++;
      if (*pp == nullptr) return false;
      name = (*pp)->name;
    }
    entry_t *bh = nullptr;
    if (!_olib_generic_link_add_one_symbol(info, obj, name, p->flags, p->section, p->value, string, false, false,
                                           &bh))
      return false;
    auto *h = reinterpret_cast<olib_generic_link_hash_entry *>(bh);
    // A constructor the linker did nothing with passes through to
    // relocatable output.
    if ((p->flags & SYM_CONSTRUCTOR) != 0 && (h == nullptr || h->root.type == olib_link_hash_new)) {
      p->udata.p = nullptr;
      continue;
    }
    // Only a generic table has room for the symbol; keep the one that says
    // the most (a definition over a reference, a real definition over a
    // common).
    if (info->output != nullptr && info->output->target == obj->target) {
      if (h->sym == nullptr ||
          (!olib_is_und_section(p->section) &&
           (!olib_is_com_section(p->section) || olib_is_und_section(h->sym->section)))) {
        h->sym = p;
        if (olib_is_com_section(p->section)) p->flags |= SYM_OLD_COMMON;
      }
    }
    p->udata.p = h;
  }
  return true;
}

// Pulls a member in when it defines something still undefined; a common
// definition of an undefined name only makes the entry common.
bool generic_link_check_archive_element(olib *member, olib_link_info *info, olib_link_hash_entry *,
                                        const char *, bool *pneeded) {
  *pneeded = false;
  if (!olib_generic_link_read_symbols(member)) return false;
  olib_symbol **pp = member->symbols;
  olib_symbol **ppend = pp + member->symbol_count;
  for (; pp < ppend; pp++) {
    olib_symbol *p = *pp;
    if (p == nullptr || p->section == nullptr) continue;
    if (!olib_is_com_section(p->section) && (p->flags & (SYM_GLOBAL | SYM_INDIRECT | SYM_WEAK)) == 0) continue;
    // An undefined weak reference does not pull members out of an archive.
    entry_t *h = olib_link_hash_lookup(info->hash, p->name, false, false, true);
    if (h == nullptr || (h->type != olib_link_hash_undefined && h->type != olib_link_hash_common)) continue;

    if (!olib_is_com_section(p->section) ||
        (h->type == olib_link_hash_undefined && h->u.undef.obj == nullptr)) {
      *pneeded = true;
      olib *chosen = member;
      if (!info->callbacks->add_archive_element(info, member, p->name, &chosen)) return false;
      return chosen->target->link_add_symbols(chosen, info);
    }

    const uint64_t size = p->value + p->section->vma;
    if (h->type == olib_link_hash_undefined) {
      olib *symobj = h->u.undef.obj;
      auto *c = static_cast<olib_link_hash_common_entry *>(
          olib_hash_allocate(&info->hash->table, sizeof(olib_link_hash_common_entry)));
      if (c == nullptr) return false;
      olib_section *sec = olib_make_section_old_way(
          symobj, p->section == olib_com_section_ptr ? "COMMON" : p->section->name);
      if (sec == nullptr) return false;
      sec->flags |= SEC_ALLOC;
      c->alignment_power = common_alignment_power(size);
      c->section = sec;
      h->type = olib_link_hash_common;
      info->hash->made_common = true;
      h->u.c.p = c;
      h->u.c.size = size;
    } else if (size > h->u.c.size) {
      h->u.c.size = size;
    }
  }
  return true;
}

}  // namespace

bool _olib_generic_link_add_symbols(olib *obj, olib_link_info *info) {
  switch (obj->format) {
    case olib_object:
      if (!olib_generic_link_read_symbols(obj)) return false;
      return add_symbol_list(obj, info, obj->symbols, obj->symbol_count);
    case olib_archive:
      return _olib_generic_link_add_archive_symbols(obj, info, generic_link_check_archive_element);
    default:
      olib_set_error(olib_error_wrong_format);
      return false;
  }
}
