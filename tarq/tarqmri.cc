// MRI-style command files ("-c"). The commands only record requests, one
// list per kind; when the file ends, `mri_draw_tree` turns them into
// ordinary output section statements: one per named section with its
// address, alignment and sub-alignment, loaded or not, holding the input
// sections of that name and of the names aliased to it.
#include "tarq/tarqmri.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/xmalloc.h"
#include "tarq/tarqlang.h"
#include "tarq/tarqmisc.h"

namespace {

struct section_name_struct {
  section_name_struct *next;
  const char *name;
  const char *alias;
  exp_tree *vma;
  exp_tree *align;
  exp_tree *subalign;
  int ok_to_load;
};

section_name_struct *address;     // SECT
section_name_struct *only_load;   // ABSOLUTE
section_name_struct *order;       // ORDER
section_name_struct *alias;       // ALIAS: name is the input name, alias the wanted section
section_name_struct *alignment;   // ALIGN
section_name_struct *subalignment;  // ALIGNMOD
exp_tree *base;
bool done_tree;

// Each list keeps only the last request per name, in order of last mention.
void add_to_list(section_name_struct **list, const char *name, exp_tree *vma, const char *zalias,
                 exp_tree *align, exp_tree *subalign) {
  section_name_struct **ptr = list;
  while (*ptr != nullptr) {
    if (std::strcmp(name, (*ptr)->name) == 0) {
      section_name_struct *old = *ptr;
      *ptr = old->next;
      free(old);
    } else {
      ptr = &(*ptr)->next;
    }
  }
  section_name_struct *entry = static_cast<section_name_struct *>(xmalloc(sizeof *entry));
  entry->next = nullptr;
  entry->name = name;
  entry->alias = zalias;
  entry->vma = vma;
  entry->align = align;
  entry->subalign = subalign;
  entry->ok_to_load = 0;
  *ptr = entry;
}

const section_name_struct *find(const section_name_struct *list, const char *name) {
  for (; list != nullptr; list = list->next)
    if (std::strcmp(list->name, name) == 0)
      return list;
  return nullptr;
}

void add_wild_for(const char *section_name) {
  lang_wildcard_list *spec = static_cast<lang_wildcard_list *>(xmalloc(sizeof *spec));
  spec->next = nullptr;
  spec->spec.name = section_name;
  spec->spec.exclude_name_list = nullptr;
  spec->spec.sorted = lang_sort_unsorted;
  spec->spec.section_flag_list = nullptr;
  lang_add_wild(nullptr, spec, false);
}

}  // namespace

void mri_output_section(const char *name, exp_tree *exp) { add_to_list(&address, name, exp, nullptr, nullptr, nullptr); }

void mri_only_load(const char *name) { add_to_list(&only_load, name, nullptr, nullptr, nullptr, nullptr); }

void mri_base(exp_tree *exp) { base = exp; }

void mri_load(const char *name) {
  base = nullptr;
  lang_add_input_file(name, lang_input_file_is_file_enum, nullptr);
}

void mri_order(const char *name) { add_to_list(&order, name, nullptr, nullptr, nullptr, nullptr); }

void mri_alias(const char *want, const char *is, int isn) {
  if (is == nullptr) {
    char number[16];
    std::snprintf(number, sizeof number, "%d", isn);
    is = xstrdup(number);
  }
  add_to_list(&alias, is, nullptr, want, nullptr, nullptr);
}

void mri_name(const char *name) { lang_add_output(name, 1); }

void mri_format(const char *name) {
  if (std::strcmp(name, "S") == 0)
    lang_add_output_format("srec", nullptr, nullptr, 1);
  else
    einfo("%F%P: unknown format type %s\n", name);
}

void mri_public(const char *src, exp_tree *exp) { lang_add_assignment(exp_assign(src, exp, false)); }

void mri_align(const char *name, exp_tree *exp) { add_to_list(&alignment, name, nullptr, nullptr, exp, nullptr); }

void mri_alignmod(const char *name, exp_tree *exp) {
  add_to_list(&subalignment, name, nullptr, nullptr, nullptr, exp);
}

void mri_truncate(unsigned int) {}

void mri_draw_tree(void) {
  if (done_tree)
    return;

  // Addresses: without an ORDER the SECT commands give the order.
  if (address != nullptr && order == nullptr)
    order = address;
  for (section_name_struct *p = address; p != nullptr; p = p->next) {
    section_name_struct *entry = order;
    while (entry != nullptr && std::strcmp(entry->name, p->name) != 0)
      entry = entry->next;
    if (entry != nullptr)
      entry->vma = p->vma;
    else
      add_to_list(&order, p->name, p->vma, nullptr, nullptr, nullptr);
  }

  // Loading: with ABSOLUTE commands only the sections they name are loaded.
  if (only_load != nullptr) {
    if (order == nullptr)
      order = only_load;
    for (section_name_struct *p = order; p != nullptr; p = p->next)
      p->ok_to_load = find(only_load, p->name) != nullptr;
  } else {
    for (section_name_struct *p = order; p != nullptr; p = p->next)
      p->ok_to_load = 1;
  }

  for (section_name_struct *p = order; p != nullptr; p = p->next) {
    const section_name_struct *align = find(alignment, p->name);
    const section_name_struct *subalign = find(subalignment, p->name);
    exp_tree *where = base;
    if (where == nullptr)
      where = p->vma != nullptr ? p->vma : exp_nameop(NAME, ".");
    base = nullptr;
    lang_enter_output_section_statement(p->name, where, p->ok_to_load ? normal_section : noload_section,
                                        align != nullptr ? align->align : nullptr,
                                        subalign != nullptr ? subalign->subalign : nullptr, nullptr, 0, 0);
    add_wild_for(p->name);
    for (const section_name_struct *a = alias; a != nullptr; a = a->next)
      if (std::strcmp(a->alias, p->name) == 0)
        add_wild_for(a->name);
    lang_leave_output_section_statement(nullptr, "*default*", nullptr, nullptr);
  }

  done_tree = true;
}

static void free_list(section_name_struct **list) {
  while (*list != nullptr) {
    section_name_struct *next = (*list)->next;
    free(*list);
    *list = next;
  }
}

void mri_reset(void) {
  // ORDER may share its list with SECT or ABSOLUTE once the tree is drawn.
  if (order == address || order == only_load)
    order = nullptr;
  free_list(&address);
  free_list(&only_load);
  free_list(&order);
  free_list(&alias);
  free_list(&alignment);
  free_list(&subalignment);
  base = nullptr;
  done_tree = false;
}
