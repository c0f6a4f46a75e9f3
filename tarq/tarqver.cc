// Version scripts and dynamic lists: building version patterns and nodes,
// and matching symbol names against them for the ELF linker.
//
// A pattern is literal (an exact name, found by hashing) or a glob (tried in
// order with fnmatch), and belongs to a language: C++ and Java patterns are
// compared with the demangled form of a symbol's name. A head keeps its
// literal patterns in a hash table, with patterns of one text but different
// languages next to each other in the list, followed by the globs.
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "support/fnmatch.h"
#include "support/htab.h"
#include "support/xmalloc.h"
#include "tarq/tarqemul.h"
#include "tarq/tarqlang.h"
#include "tarq/tarqmain.h"
#include "tarq/tarqmisc.h"

#if __has_include("support/demangle.h")
#include "support/demangle.h"
#define TARQ_HAVE_DEMANGLER 1
#endif

// The number given to the latest named version node. lang_register_vers_node increments it before
// use, so the first named version gets 1, while an unnamed one gets 0 and leaves the counter
// alone.
int version_index;

namespace {

// One bit per language, so a head's mask can hold the union of its patterns' languages. The
// numeric order matters too: lang_vers_match compares masks with <= to resume a search, going from
// C to C++ to Java.
enum : unsigned { lang_c_mask = 1, lang_cplusplus_mask = 2, lang_java_mask = 4 };

// A name without unescaped wildcard characters, with its backslashes
// removed; null when the pattern is a glob.
const char *realsymbol(const char *pattern) {
  bool changed = false;
  bool backslash = false;
  char *symbol = static_cast<char *>(xmalloc(std::strlen(pattern) + 1));
  char *out = symbol;
  for (const char *p = pattern; *p != '\0'; p++) {
    // An escaped character skips the wildcard test, so `a\*b` becomes the literal `a*b`, while a
    // plain `a*b` is a glob. A backslash at the very end has nothing to escape and stays in the
    // name.
    if (backslash) {
      out[-1] = *p;  // the character replaces its backslash
      changed = true;
      backslash = false;
    } else {
      if (*p == '?' || *p == '*' || *p == '[') {
        free(symbol);
        return nullptr;
      }
      *out++ = *p;
      backslash = *p == '\\';
    }
  }
  *out = '\0';
  // A new copy is returned only when an escape was removed; otherwise the caller gets its own
  // pointer back, so the result is not always a separate allocation.
  if (changed)
    return symbol;
  free(symbol);
  return pattern;
}

// Hash and equality look at the text alone, not the language, so `foo` for C and `foo` for C++
// share one slot. The slot holds the first of them and the others are reached through next.
hashval_t version_expr_head_hash(const void *p) {
  return htab_hash_string(static_cast<const olib_elf_version_expr *>(p)->pattern);
}

int version_expr_head_eq(const void *p1, const void *p2) {
  return std::strcmp(static_cast<const olib_elf_version_expr *>(p1)->pattern,
                     static_cast<const olib_elf_version_expr *>(p2)->pattern) == 0;
}

// The demangled form of a name for one language, or null.
char *demangled(const char *sym, unsigned language) {
#ifdef TARQ_HAVE_DEMANGLER
  if (language == lang_cplusplus_mask)
    return cplus_demangle(sym, DEMANGLE_PARAMS | DEMANGLE_ANSI);
  if (language == lang_java_mask)
    return cplus_demangle(sym, DEMANGLE_JAVA);
#else
  (void)sym;
  (void)language;
#endif
  // Reached for other languages, or without a demangler; lang_vers_match then falls back on the
  // raw name.
  return nullptr;
}

// Finds an exact name in one language. The table yields the first pattern of that text and the
// walk stops at the first different text, which works only because lang_finalize_version_expr_head
// keeps equal texts adjacent. The head must have a table.
olib_elf_version_expr *find_literal(olib_elf_version_expr_head *head, const char *text, unsigned language) {
  olib_elf_version_expr key;
  std::memset(&key, 0, sizeof key);
  key.pattern = text;
  auto *expr = static_cast<olib_elf_version_expr *>(htab_find(head->htab, &key));
  while (expr != nullptr && std::strcmp(expr->pattern, text) == 0) {
    if (expr->mask == language)
      return expr;
    expr = expr->next;
  }
  return nullptr;
}

// Reports patterns of `list` that also appear in `other` (an existing
// version's opposite list).
void check_duplicates(olib_elf_version_expr *list, olib_elf_version_expr_head *other) {
  // Both heads must be finalized by now, since literals are looked up in the other head's table
  // and globs are compared with its `remaining` list. Globs clash only when their texts are
  // identical: `f*` and `foo*` are not reported.
  for (olib_elf_version_expr *e1 = list; e1 != nullptr; e1 = e1->next) {
    if (e1->pattern == nullptr)
      continue;
    if (e1->literal) {
      if (other->htab == nullptr)
        continue;
      auto *e2 = static_cast<olib_elf_version_expr *>(htab_find(other->htab, e1));
      for (; e2 != nullptr && std::strcmp(e1->pattern, e2->pattern) == 0; e2 = e2->next)
        if (e1->mask == e2->mask)
          einfo("%X%P: duplicate expression `%s' in version information\n", e1->pattern);
    } else {
      for (olib_elf_version_expr *e2 = other->remaining; e2 != nullptr; e2 = e2->next)
        if (e2->pattern != nullptr && std::strcmp(e1->pattern, e2->pattern) == 0 && e1->mask == e2->mask)
          einfo("%X%P: duplicate expression `%s' in version information\n", e1->pattern);
    }
  }
}

}  // namespace

// Puts a new pattern in front of `orig`. The text is not copied when `literal_p` is set or no
// escape was removed, so the caller's string must live as long as the pattern.
olib_elf_version_expr *lang_new_vers_pattern(olib_elf_version_expr *orig, const char *pattern, const char *lang,
                                             bool literal_p) {
  olib_elf_version_expr *ret = static_cast<olib_elf_version_expr *>(xmalloc(sizeof *ret));
  std::memset(ret, 0, sizeof *ret);
  ret->next = orig;
  ret->literal = true;
  ret->pattern = literal_p ? pattern : (pattern != nullptr ? realsymbol(pattern) : nullptr);
  // Null here means a glob or a null `pattern` argument. Both are stored as non-literal, which is
  // why the glob loops test for a null pattern.
  if (ret->pattern == nullptr) {
    ret->pattern = pattern;
    ret->literal = false;
  }

  if (lang == nullptr || strcasecmp(lang, "C") == 0) {
    ret->mask = lang_c_mask;
  } else if (strcasecmp(lang, "C++") == 0) {
    ret->mask = lang_cplusplus_mask;
  } else if (strcasecmp(lang, "Java") == 0) {
    ret->mask = lang_java_mask;
  } else {
    einfo("%X%P: unknown language `%s' in version information\n", lang);
    ret->mask = lang_c_mask;
  }
  return tarqemul_new_vers_pattern(ret);
}

olib_elf_version_tree *lang_new_vers_node(olib_elf_version_expr *globals, olib_elf_version_expr *locals) {
  olib_elf_version_tree *ret = static_cast<olib_elf_version_tree *>(xcalloc(1, sizeof *ret));
  ret->globals.list = globals;
  ret->locals.list = locals;
  ret->match = lang_vers_match;
  ret->name_indx = static_cast<uint32_t>(-1);
  return ret;
}

// Relinks the list in place, and must run before lang_vers_match can use the head's mask, table
// and globs. For example, `foo` (C), `b*`, `bar`, `foo` (C++) becomes `foo` (C), `foo` (C++),
// `bar`, `b*`.
void lang_finalize_version_expr_head(olib_elf_version_expr_head *head) {
  unsigned count = 0;
  for (olib_elf_version_expr *e = head->list; e != nullptr; e = e->next) {
    if (e->literal)
      count++;
    head->mask |= e->mask;
  }

  // With no literals there is no table; the null htab makes lang_vers_match and check_duplicates
  // skip the hashed lookup.
  if (count == 0) {
    head->remaining = head->list;
    return;
  }

  head->htab = htab_create(count * 2, version_expr_head_hash, version_expr_head_eq, nullptr);
  olib_elf_version_expr **list_loc = &head->list;
  olib_elf_version_expr **remaining_loc = &head->remaining;
  olib_elf_version_expr *next;
  for (olib_elf_version_expr *e = head->list; e != nullptr; e = next) {
    // Saved first, because e is relinked below, or freed if it is a duplicate.
    next = e->next;
    e->next = nullptr;
    if (!e->literal) {
      *remaining_loc = e;
      remaining_loc = &e->next;
      continue;
    }
    void **slot = htab_find_slot(head->htab, e, HTAB_INSERT);
    if (*slot == nullptr) {
      *slot = e;
      *list_loc = e;
      list_loc = &e->next;
      continue;
    }
    // Patterns of one text follow each other; a second one of the same
    // language is a duplicate.
    olib_elf_version_expr *last = nullptr;
    bool duplicate = false;
    for (auto *e1 = static_cast<olib_elf_version_expr *>(*slot);
         e1 != nullptr && std::strcmp(e1->pattern, e->pattern) == 0; e1 = e1->next) {
      if (e1->mask == e->mask) {
        duplicate = true;
        break;
      }
      last = e1;
    }
    if (duplicate) {
      free(e);
      continue;
    }
    e->next = last->next;
    last->next = e;
    // If the run just extended ends the literal list, the tail must move past e; otherwise the
    // next literal would overwrite last->next and drop e.
    if (list_loc == &last->next)
      list_loc = &e->next;
  }
  *remaining_loc = nullptr;
  *list_loc = head->remaining;
}

// Returns the first match after `prev`, or the first of all when `prev` is null, so passing each
// result back in walks through the matches until null. Literals come before globs.
olib_elf_version_expr *lang_vers_match(olib_elf_version_expr_head *head, olib_elf_version_expr *prev,
                                       const char *sym) {
  const char *c_sym = sym;
  char *cxx_copy = nullptr;
  char *java_copy = nullptr;
  if (head->mask & lang_cplusplus_mask)
    cxx_copy = demangled(sym, lang_cplusplus_mask);
  if (head->mask & lang_java_mask)
    java_copy = demangled(sym, lang_java_mask);
  // A name that does not demangle is compared as it stands, so a C++ pattern `foo` can match a
  // symbol plainly named `foo`.
  const char *cxx_sym = cxx_copy != nullptr ? cxx_copy : sym;
  const char *java_sym = java_copy != nullptr ? java_copy : sym;

  olib_elf_version_expr *expr = nullptr;
  bool found = false;
  if (head->htab != nullptr && (prev == nullptr || prev->literal)) {
    // Literal patterns, language by language after the one already found.
    unsigned start = prev != nullptr ? prev->mask : 0;
    // After a C match, start is 1: this test fails, but C++ and Java are still tried. After a Java
    // match, start is 4, so no literal test passes and the globs follow.
    if (start == 0 && (head->mask & lang_c_mask))
      expr = find_literal(head, c_sym, lang_c_mask);
    if (expr == nullptr && start <= lang_c_mask && (head->mask & lang_cplusplus_mask))
      expr = find_literal(head, cxx_sym, lang_cplusplus_mask);
    if (expr == nullptr && start <= lang_cplusplus_mask && (head->mask & lang_java_mask))
      expr = find_literal(head, java_sym, lang_java_mask);
    found = expr != nullptr;
  }

  if (!found) {
    // The globs start from the beginning after a literal match, and right behind the previous one
    // after a glob match.
    expr = prev == nullptr || prev->literal ? head->remaining : prev->next;
    for (; expr != nullptr; expr = expr->next) {
      if (expr->pattern == nullptr)
        continue;
      if (expr->pattern[0] == '*' && expr->pattern[1] == '\0')
        break;
      const char *form = expr->mask == lang_java_mask        ? java_sym
                         : expr->mask == lang_cplusplus_mask ? cxx_sym
                                                             : c_sym;
      if (support::fnmatch(expr->pattern, form, 0) == 0)
        break;
    }
  }

  free(cxx_copy);
  free(java_copy);
  return expr;
}

// Takes over `version`: it is either linked at the end of the version list or freed when rejected.
void lang_register_vers_node(const char *name, olib_elf_version_tree *version, olib_elf_version_deps *deps) {
  if (name == nullptr)
    name = "";

  // Testing the first node is enough, because an unnamed version can only be registered into an
  // empty list.
  if (link_info.version_info != nullptr && (name[0] == '\0' || link_info.version_info->name[0] == '\0')) {
    einfo("%X%P: anonymous version tag cannot be combined with other version tags\n");
    free(version);
    return;
  }

  for (olib_elf_version_tree *t = link_info.version_info; t != nullptr; t = t->next)
    if (std::strcmp(t->name, name) == 0)
      einfo("%X%P: duplicate version tag `%s'\n", name);

  // The heads must be finalized before check_duplicates, which needs the tables of earlier nodes
  // and the sorted lists of this one.
  lang_finalize_version_expr_head(&version->globals);
  lang_finalize_version_expr_head(&version->locals);

  for (olib_elf_version_tree *t = link_info.version_info; t != nullptr; t = t->next) {
    // Only opposite lists are compared: a pattern global in one version and local in another is
    // reported here, one global in both is not.
    check_duplicates(version->globals.list, &t->locals);
    check_duplicates(version->locals.list, &t->globals);
  }

  version->deps = deps;
  version->name = name;
  if (name[0] != '\0')
    version->vernum = static_cast<uint32_t>(++version_index);
  else
    version->vernum = 0;

  olib_elf_version_tree **pp = &link_info.version_info;
  while (*pp != nullptr)
    pp = &(*pp)->next;
  *pp = version;
}

// Only registered versions are found, so a version must be registered before those that depend on
// it. When the name is unknown the entry is still returned, with a null version_needed.
olib_elf_version_deps *lang_add_vers_depend(olib_elf_version_deps *list, const char *name) {
  olib_elf_version_deps *ret = static_cast<olib_elf_version_deps *>(xmalloc(sizeof *ret));
  ret->next = list;
  for (olib_elf_version_tree *t = link_info.version_info; t != nullptr; t = t->next)
    if (std::strcmp(t->name, name) == 0) {
      ret->version_needed = t;
      return ret;
    }
  einfo("%X%P: unable to find version dependency `%s'\n", name);
  ret->version_needed = nullptr;
  return ret;
}

void lang_append_dynamic_list(olib_elf_dynamic_list **list_p, olib_elf_version_expr *dynamic) {
  if (*list_p != nullptr) {
    // The new patterns go in front of the existing ones, so `dynamic` must not be null here. The
    // head is not finalized by this function.
    olib_elf_version_expr *tail = dynamic;
    while (tail->next != nullptr)
      tail = tail->next;
    tail->next = (*list_p)->head.list;
    (*list_p)->head.list = dynamic;
  } else {
    olib_elf_dynamic_list *d = static_cast<olib_elf_dynamic_list *>(xcalloc(1, sizeof *d));
    d->head.list = dynamic;
    d->match = lang_vers_match;
    *list_p = d;
  }
}

void lang_append_dynamic_list_cpp_typeinfo(void) {
  olib_elf_version_expr *dynamic = nullptr;
  // C++ patterns see demangled names: `_ZTS3Foo` becomes `typeinfo name for Foo` and matches this
  // one, `_ZTI3Foo` becomes `typeinfo for Foo` and matches the next.
  dynamic = lang_new_vers_pattern(dynamic, "typeinfo name for*", "C++", false);
  dynamic = lang_new_vers_pattern(dynamic, "typeinfo for*", "C++", false);
  lang_append_dynamic_list(&link_info.dynamic_list, dynamic);
}

void lang_append_dynamic_list_cpp_new(void) {
  olib_elf_version_expr *dynamic = nullptr;
  // The trailing star covers the parameter list and the array forms, such as `operator
  // new[](unsigned long)`.
  dynamic = lang_new_vers_pattern(dynamic, "operator new*", "C++", false);
  dynamic = lang_new_vers_pattern(dynamic, "operator delete*", "C++", false);
  lang_append_dynamic_list(&link_info.dynamic_list, dynamic);
}
