// Symbol versions of the output: exporting symbols, attaching regular
// definitions to the version nodes of the version script (and hiding what
// it makes local), and building the version definition (.gnu.version_d)
// and version need (.gnu.version_r) sections.
//
// Names in both sections are .dynstr indices while .dynstr is still
// growing; once it is merged they are rewritten to offsets by walking the
// record chains written here.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "olib/elf/elf_versions.h"
#include "olib/elf/elflink_private.h"

using namespace elfc;

namespace {

// Tells a symbol that ended up defined although neither a regular nor a dynamic definition was
// flagged for it. The callers treat such a symbol like a regular definition, so it still gets a
// version or is hidden.
bool common_turned_def(const elf_link_hash_entry *h) {
  return h->root.type == olib_link_hash_defined && !h->def_regular && !h->def_dynamic;
}

bool defined(const elf_link_hash_entry *h) {
  return h->root.type == olib_link_hash_defined || h->root.type == olib_link_hash_defweak;
}

// The version a decorated name ("foo@V", "foo@@V") gives, null for an
// undecorated one.
const char *decorated_version(const char *name) {
  // The search stops at the first '@', so "foo@@V2" gives "V2" and "foo@V1" gives "V1". A bare
  // trailing "foo@" gives an empty string and not null, which callers have to test for separately.
  const char *at = std::strchr(name, '@');
  if (at == nullptr) return nullptr;
  return at[1] == '@' ? at + 2 : at + 1;
}

const char *base_name(const char *path) {
  const char *slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// A needed shared object of the output and the versions of it in use.
struct needed_version {
  // New versions are pushed at the front, so the records come out in the reverse of the order in
  // which the symbols were met.
  needed_version *next;
  const char *name;
  uint16_t flags;
  // The version index that goes into vna_other. It is always one more than the vd_exp_refno stored
  // with it, and the .gnu.version entries of the symbols using this version must carry the same
  // number.
  uint16_t other;
};
struct needed_object {
  needed_object *next;
  olib *obj;
  needed_version *versions;
  // Length of the versions list. It becomes vn_cnt and also sizes the section, so it has to grow
  // with each version pushed.
  unsigned count;
};

// What the hash table traversal carries along. next_index is the last version index already taken,
// and failed tells the caller about an allocation failure, since the traversal's own result is not
// looked at.
struct version_deps_state {
  olib_link_info *info;
  olib *output;
  needed_object *list;
  unsigned next_index;
  bool failed;
};

// Traversal step that collects the versions the output needs from shared objects. It finds or
// creates the library's entry, then the version's entry below it, and numbers a version when it is
// first met. Returning true goes on to the next symbol; false is kept for allocation failures.
bool find_version_dependencies(olib_link_hash_entry *bh, void *data) {
  auto *st = static_cast<version_deps_state *>(data);
  auto *h = reinterpret_cast<elf_link_hash_entry *>(bh);
  // A need arises only from a symbol that a shared object defines, no regular object overrides,
  // that sits in .dynsym and that carries a version definition.
  if (!h->def_dynamic || h->def_regular || h->dynindx == -1 || h->verinfo.verdef == nullptr) return true;
  auto *def = static_cast<elf_internal_verdef *>(h->verinfo.verdef);
  // Libraries of these classes get no need record. vd_exp_refno is then not set here, so the code
  // that writes .gnu.version has to give their symbols version 0 and not an index.
  if (def->vd_olib == nullptr ||
      (elf_tdata(def->vd_olib)->dyn_lib_class & (DYN_AS_NEEDED | DYN_DT_NEEDED | DYN_NO_NEEDED)) != 0)
    return true;
  needed_object *need = st->list;
  while (need != nullptr && need->obj != def->vd_olib) need = need->next;
  if (need == nullptr) {
    need = static_cast<needed_object *>(olib_zalloc(st->output, sizeof(needed_object)));
    if (need == nullptr) {
      st->failed = true;
      return false;
    }
    need->obj = def->vd_olib;
    need->next = st->list;
    st->list = need;
  }
  // Names are compared by address. Symbols of one version share a single definition and so its
  // vd_nodename pointer; the second such symbol stops here and the number given first stays valid.
  for (needed_version *v = need->versions; v != nullptr; v = v->next)
    if (v->name == def->vd_nodename) return true;
  auto *v = static_cast<needed_version *>(olib_zalloc(st->output, sizeof(needed_version)));
  if (v == nullptr) {
    st->failed = true;
    return false;
  }
  v->name = def->vd_nodename;
  v->flags = def->vd_flags;
  // The number is kept in the library's own version definition, where each symbol pointing to that
  // definition finds it. With next_index 3, vd_exp_refno is 3 and vna_other is 4, and the dynamic
  // symbol writer adds the same one.
  def->vd_exp_refno = st->next_index;
  v->other = uint16_t(st->next_index + 1);
  ++st->next_index;
  v->next = need->versions;
  need->versions = v;
  ++need->count;
  return true;
}

// The version symbol of NAME: absolute, defined here, dynamic.
elf_link_hash_entry *define_version_symbol(olib *output, olib_link_info *info, const char *name,
                                           olib_elf_version_tree *node) {
  olib_link_hash_entry *entry = nullptr;
  const elf_backend_data *bed = get_elf_backend_data(output);
  if (!_olib_generic_link_add_one_symbol(info, output, name, SYM_GLOBAL, olib_abs_section_ptr, 0, nullptr, false,
                                         bed_flag(bed, elf_bed_flag::collect), &entry))
    return nullptr;
  auto *h = reinterpret_cast<elf_link_hash_entry *>(entry);
  // The symbol came in through the generic linker and not from an ELF input, so the ELF flags,
  // type and version node have to be filled in by hand.
  h->non_elf = 0;
  h->def_regular = 1;
  h->type = STT_OBJECT;
  h->verinfo.vertree = node;
  // Recording gives the symbol its .dynstr index, which elf_link_build_verdefs then uses as the
  // name of the version.
  if (!olib_elf_link_record_dynamic_symbol(info, h)) return nullptr;
  return h;
}

}  // namespace

// Looks up the node called VERSION, ties H to it and decides whether its patterns hide H. The
// return value is always true: an unknown version shows as a null *pnode, and it is up to the
// caller whether that is an error.
bool _olib_elf_link_hide_versioned_symbol(olib_link_info *info, elf_link_hash_entry *h, const char *version,
                                          olib_elf_version_tree **pnode, bool *hide) {
  *hide = false;
  *pnode = nullptr;
  olib_elf_version_tree *t = info->version_info;
  while (t != nullptr && std::strcmp(t->name, version) != 0) t = t->next;
  if (t == nullptr) return true;
  const char *name = h->root.root.string;
  // Script patterns are written without versions, so "foo@@V1" is matched as "foo".
  std::string bare(name, std::strcspn(name, "@"));
  h->verinfo.vertree = t;
  t->used = 1;
  *pnode = t;
  olib_elf_version_expr *d = nullptr;
  if (t->globals.list != nullptr) d = t->match(&t->globals, nullptr, bare.c_str());
  // Local patterns are tried only when no global one matched, so a node with "global: foo; local:
  // *" keeps foo visible.
  if (d == nullptr && t->locals.list != nullptr) {
    d = t->match(&t->locals, nullptr, bare.c_str());
    // Hiding is asked for only when the symbol already has a dynamic index, and export_dynamic
    // overrules the local pattern here.
    if (d != nullptr && h->dynindx != -1 && !info->export_dynamic) *hide = true;
  }
  return true;
}

// Whether the version script makes H local, hiding it (force local) when
// it does; asked by back ends before versions are assigned, so that a
// symbol the script hides is already bound here when its relocations are
// scanned.  Symbols not defined by a regular object count as hidden.
bool _olib_elf_link_hide_sym_by_version(olib_link_info *info, elf_link_hash_entry *h) {
  if (!h->def_regular && !common_turned_def(h)) return true;
  const elf_backend_data *bed = get_elf_backend_data(info->output);
  bool hide = false;
  const char *name = h->root.root.string;
  const char *version = decorated_version(name);
  if (version != nullptr && h->verinfo.vertree == nullptr) {
    olib_elf_version_tree *node = nullptr;
    // When the node exists, the call has set vertree even if nothing is hidden, so the search over
    // the whole script below is skipped. When no node has that name, vertree stays null and that
    // search still runs.
    if (*version != '\0' && _olib_elf_link_hide_versioned_symbol(info, h, version, &node, &hide) && hide) {
      elf_bed_hide_symbol(bed)(info, h, true);
      return true;
    }
  }
  if (h->verinfo.vertree == nullptr && info->version_info != nullptr) {
    h->verinfo.vertree = olib_find_version_for_sym(info->version_info, name, &hide);
    if (hide) {
      elf_bed_hide_symbol(bed)(info, h, true);
      return true;
    }
  }
  return false;
}

// Traversal step that gives a symbol a dynamic index if it is to be exported: the link exports
// everything or the symbol itself is marked dynamic, a regular object defines or references it,
// and the version script does not hide it. A symbol that already has an index is left alone.
bool _olib_elf_export_symbol(olib_link_hash_entry *bh, void *data) {
  auto *eif = static_cast<elf_info_failed *>(data);
  auto *h = reinterpret_cast<elf_link_hash_entry *>(bh);
  if (h->root.type == olib_link_hash_indirect) return true;
  if (!eif->info->export_dynamic && !h->dynamic) return true;
  if (h->dynindx == -1 && (h->def_regular || h->ref_regular) &&
      !olib_hide_sym_by_version(eif->info->version_info, h->root.root.string)) {
    if (!olib_elf_link_record_dynamic_symbol(eif->info, h)) {
      eif->failed = true;
      return false;
    }
  }
  return true;
}

// Traversal step that ties a regular definition to its version node. A decorated name must find
// the node it names, while an undecorated one is matched against the script's patterns. Errors set
// eif->failed and also stop the traversal.
bool _olib_elf_link_assign_sym_version(olib_link_hash_entry *bh, void *data) {
  auto *eif = static_cast<elf_info_failed *>(data);
  auto *h = reinterpret_cast<elf_link_hash_entry *>(bh);
  olib_link_info *info = eif->info;
  // This has to come first, because the tests below rely on the definition flags it settles.
  if (!_olib_elf_fix_symbol_flags(h, eif)) {
    eif->failed = true;
    return false;
  }
  const elf_backend_data *bed = get_elf_backend_data(info->output);
  if (!h->def_regular && !common_turned_def(h)) {
    // A definition whose section was discarded has nothing left to point to in the output, so it
    // is forced local here.
    if (defined(h) && discarded_section(h->root.u.def.section)) elf_bed_hide_symbol(bed)(info, h, true);
    return true;
  }
  bool hide = false;
  const char *name = h->root.root.string;
  const char *version = decorated_version(name);
  if (version != nullptr && h->verinfo.vertree == nullptr) {
    if (*version == '\0') return true;
    olib_elf_version_tree *node = nullptr;
    if (!_olib_elf_link_hide_versioned_symbol(info, h, version, &node, &hide)) {
      eif->failed = true;
      return false;
    }
    if (hide) elf_bed_hide_symbol(bed)(info, h, true);
    // The name asks for a version that the script does not have. An executable gets a node made up
    // for it; for other outputs this is an error.
    if (node == nullptr) {
      if (olib_link_executable(info)) {
        // Without a dynamic symbol there is no .gnu.version entry, so no node is needed.
        if (h->dynindx == -1) return true;
        auto *t = static_cast<olib_elf_version_tree *>(olib_zalloc(info->output, sizeof(olib_elf_version_tree)));
        if (t == nullptr) {
          eif->failed = true;
          return false;
        }
        // The node borrows the tail of the symbol's own name and does not copy it, so that string
        // must outlive the node.
        t->name = version;
        t->name_indx = ~0u;
        // The new node has no patterns, and elf_link_build_verdefs would flag it as weak if it
        // were not marked used.
        t->used = 1;
        uint32_t count = 0;
        olib_elf_version_tree **pp = &info->version_info;
        olib_elf_version_tree *first = info->version_info;
        for (; *pp != nullptr; pp = &(*pp)->next) ++count;
        // Numbers go on after the existing nodes, and a leading node numbered 0 does not count.
        // Nodes 1 and 2 give 3, a lone node 0 gives 1, and an empty list also gives 1. After the
        // loop pp is the list's end, or its head when empty, so the store below appends.
        t->vernum = count + (first != nullptr && first->vernum == 0 ? 0 : 1);
        *pp = t;
        h->verinfo.vertree = t;
        return true;
      }
      _olib_error_handler("%pB: version node not found for symbol %s", info->output, name);
      olib_set_error(olib_error_bad_value);
      eif->failed = true;
      return false;
    }
  }
  // A decorated name that found its node has vertree set by now, so this search serves the names
  // still without one.
  if (!hide && h->verinfo.vertree == nullptr && info->version_info != nullptr) {
    bool hide_it = false;
    h->verinfo.vertree = olib_find_version_for_sym(info->version_info, name, &hide_it);
    if (hide_it) elf_bed_hide_symbol(bed)(info, h, true);
  }
  return true;
}

// Marks the literal global patterns that a decorated definition satisfies: for "foo" in node V1 it
// looks for "foo@V1", then "foo@@V1". It must run before elf_link_check_undefined_versions, which
// reports literal patterns left unmarked.
void elf_link_mark_defined_patterns(olib *output, olib_link_info *info) {
  elf_link_hash_table *htab = elf_hash_table(info);
  const char lead = output->target->symbol_leading_char;
  for (olib_elf_version_tree *t = info->version_info; t != nullptr; t = t->next) {
    for (olib_elf_version_expr *d = t->globals.list; d != nullptr; d = d->next) {
      if (!d->literal || d->symver) continue;
      std::string base;
      // Names in the hash table carry the target's leading character and script patterns do not,
      // so with '_' the pattern foo is looked up as "_foo@V1".
      if (lead != '\0') base += lead;
      base += d->pattern;
      elf_link_hash_entry *h = elf_link_hash_lookup(htab, (base + "@" + t->name).c_str(), false, false, true);
      if (h == nullptr || !defined(h))
        h = elf_link_hash_lookup(htab, (base + "@@" + t->name).c_str(), false, false, true);
      // A definition from a shared object does not count, since the script speaks about what this
      // output defines.
      if (h != nullptr && defined(h) && !h->def_dynamic) d->symver = 1;
    }
  }
}

// Reports each literal global pattern that nothing defined, and fails only after the whole script
// was walked, so that one link shows them all. Wildcards are left out, as they may match nothing.
bool elf_link_check_undefined_versions(olib_link_info *info) {
  if (info->allow_undefined_version) return true;
  bool failed = false;
  for (olib_elf_version_tree *t = info->version_info; t != nullptr; t = t->next)
    for (olib_elf_version_expr *d = t->globals.list; d != nullptr; d = d->next)
      if (d->literal && !d->symver && !d->script) {
        _olib_error_handler("%s: undefined version: %s", d->pattern, t->name);
        failed = true;
      }
  if (failed) olib_set_error(olib_error_bad_value);
  return !failed;
}

// Sizes the section first and then fills it in the same order: the base definition, the default
// version if asked for, then one definition per numbered node with its dependencies. Both walks
// must skip the same nodes, or the writes would run past the buffer. *cdefs stays 0 when the
// section is left out.
bool elf_link_build_verdefs(olib *output, olib_link_info *info, const char *soname, unsigned *cdefs) {
  elf_link_hash_table *htab = elf_hash_table(info);
  *cdefs = 0;
  olib_section *s = olib_get_linker_section(htab->dynobj, ".gnu.version_d");
  OLIB_ASSERT(s != nullptr);
  if (s == nullptr) return false;
  olib_elf_version_tree *nodes = info->version_info;
  // A leading node numbered 0 gives no version definition; symbols tied to it get index 1, the
  // base.
  if (nodes != nullptr && nodes->vernum == 0) nodes = nodes->next;
  const bool defsym = info->create_default_symver;
  if (nodes == nullptr && !defsym) {
    s->flags |= SEC_EXCLUDE;
    return true;
  }
  // A definition takes 20 bytes and a name record 8. The default version adds only 20, because it
  // shares the base's name record. With a default version and one node without dependencies the
  // size is 28 + 20 + 28 = 76 and the count is 3.
  uint64_t size = 28 + (defsym ? 20 : 0);
  unsigned count = defsym ? 2 : 1;
  for (olib_elf_version_tree *t = nodes; t != nullptr; t = t->next) {
    if (t->vernum == 0) continue;
    size += 28;
    for (olib_elf_version_deps *d = t->deps; d != nullptr; d = d->next) size += 8;
    ++count;
  }
  s->size = size;
  s->contents = static_cast<uint8_t *>(olib_zalloc(output, size));
  if (s->contents == nullptr) return false;
  s->flags |= SEC_IN_MEMORY;

  const char *name = soname != nullptr ? soname : base_name(output->filename);
  size_t indx = _olib_elf_strtab_add(htab->dynstr, name, false);
  if (indx == size_t(-1)) return false;
  uint8_t *p = s->contents;
  elf_internal_verdef def{};
  def.vd_version = 1;
  def.vd_flags = VER_FLG_BASE;
  def.vd_ndx = 1;
  def.vd_cnt = 1;
  def.vd_hash = olib_elf_hash(name);
  // With a default version the base's name record lies behind both definitions, hence 40, and the
  // next definition follows directly at 20. Without one, the record follows at 20 and the next
  // definition at 28.
  def.vd_aux = defsym ? 40 : 20;
  def.vd_next = defsym ? 20 : 28;
  if (!defsym && nodes == nullptr) def.vd_next = 0;
  _olib_elf_swap_verdef_out(output, &def, p);
  p += 20;
  if (defsym) {
    if (define_version_symbol(output, info, name, nullptr) == nullptr) return false;
    def.vd_flags = 0;
    def.vd_ndx = 2;
    def.vd_aux = 20;
    // The default version is followed by the shared name record, so the next definition starts 20
    // + 8 bytes on.
    def.vd_next = nodes != nullptr ? 28 : 0;
    _olib_elf_swap_verdef_out(output, &def, p);
    p += 20;
  }
  elf_internal_verdaux aux{};
  aux.vda_name = indx;
  _olib_elf_swap_verdaux_out(output, &aux, p);
  p += 8;

  for (olib_elf_version_tree *t = nodes; t != nullptr; t = t->next) {
    if (t->vernum == 0) continue;
    elf_link_hash_entry *h = define_version_symbol(output, info, t->name, t);
    if (h == nullptr) return false;
    unsigned ndeps = 0;
    for (olib_elf_version_deps *d = t->deps; d != nullptr; d = d->next) ++ndeps;
    bool more = false;
    // vd_next must be 0 in the last record written. Later nodes numbered 0 write nothing, so a
    // non-null t->next alone does not prove that another record follows.
    for (olib_elf_version_tree *n = t->next; n != nullptr; n = n->next)
      if (n->vernum != 0) more = true;
    def.vd_flags = (t->globals.list == nullptr && t->locals.list == nullptr && !t->used) ? VER_FLG_WEAK : 0;
    // Index 1 belongs to the base and 2 to the default version if there is one, so node 1 becomes
    // 2 or 3. The dynamic symbol writer computes the same number for .gnu.version, and the two
    // must change together.
    def.vd_ndx = uint16_t(t->vernum + (defsym ? 2 : 1));
    def.vd_cnt = uint16_t(ndeps + 1);
    def.vd_hash = olib_elf_hash(t->name);
    def.vd_aux = 20;
    // The definition is followed by its own name record and one per dependency: two dependencies
    // give 20 + 8 * 3 = 44.
    def.vd_next = more ? 20 + 8 * (ndeps + 1) : 0;
    _olib_elf_swap_verdef_out(output, &def, p);
    p += 20;
    // The version symbol already holds a reference to this string; the name record is a second
    // user and takes its own.
    _olib_elf_strtab_addref(htab->dynstr, h->dynstr_index);
    t->name_indx = uint32_t(h->dynstr_index);
    aux.vda_name = h->dynstr_index;
    aux.vda_next = ndeps != 0 ? 8 : 0;
    _olib_elf_swap_verdaux_out(output, &aux, p);
    p += 8;
    for (olib_elf_version_deps *d = t->deps; d != nullptr; d = d->next) {
      // A dependency without a node still gets a record, since the section size and vd_cnt have
      // already counted it.
      if (d->version_needed == nullptr) {
        aux.vda_name = 0;
      } else {
        size_t di = _olib_elf_strtab_add(htab->dynstr, d->version_needed->name, false);
        if (di == size_t(-1)) return false;
        aux.vda_name = di;
      }
      aux.vda_next = d->next != nullptr ? 8 : 0;
      _olib_elf_swap_verdaux_out(output, &aux, p);
      p += 8;
    }
  }
  // _olib_elf_finalize_version_strings walks this many records, so the count stays unset for an
  // excluded section.
  elf_tdata(output)->cverdefs = count;
  *cdefs = count;
  return true;
}

// Collects the needed versions by traversing the symbols, then writes one need per library,
// followed by its version records. CDEFS must be the count from elf_link_build_verdefs, because
// definitions and needs share one range of version indices.
bool elf_link_build_verneeds(olib *output, olib_link_info *info, unsigned cdefs, unsigned *crefs) {
  elf_link_hash_table *htab = elf_hash_table(info);
  *crefs = 0;
  olib_section *s = olib_get_linker_section(htab->dynobj, ".gnu.version_r");
  OLIB_ASSERT(s != nullptr);
  if (s == nullptr) return false;
  // With 3 definitions, indices 1 to 3 are taken and the first needed version gets 4. Without
  // definitions the start is 1, since index 1 stays reserved for unversioned globals, and the
  // first needed version gets 2.
  version_deps_state st{info, output, nullptr, cdefs == 0 ? 1u : cdefs, false};
  olib_link_hash_traverse(&htab->root, find_version_dependencies, &st);
  if (st.failed) return false;
  if (st.list == nullptr) {
    s->flags |= SEC_EXCLUDE;
    return true;
  }
  uint64_t size = 0;
  unsigned count = 0;
  for (needed_object *n = st.list; n != nullptr; n = n->next) {
    // Both kinds of record take 16 bytes. Two libraries with 2 and 1 versions need 48 + 32 = 80
    // bytes.
    size += 16 + 16 * uint64_t(n->count);
    ++count;
  }
  s->size = size;
  s->contents = static_cast<uint8_t *>(olib_zalloc(output, size));
  if (s->contents == nullptr) return false;
  s->flags |= SEC_IN_MEMORY;
  uint8_t *p = s->contents;
  for (needed_object *n = st.list; n != nullptr; n = n->next) {
    // The need names the library as its DT_NEEDED entry does (the soname,
    // else the name it was linked by): the loader finds the library a need
    // belongs to by that name, so a bare base name of a library linked by
    // its path would match nothing and stop the program.
    const char *file = elf_tdata(n->obj)->dt_name;
    if (file == nullptr) file = base_name(n->obj->filename);
    size_t fi = _olib_elf_strtab_add(htab->dynstr, file, false);
    if (fi == size_t(-1)) return false;
    elf_internal_verneed need{};
    need.vn_version = 1;
    need.vn_cnt = uint16_t(n->count);
    need.vn_file = fi;
    need.vn_aux = 16;
    // Offset from this need to the next, past its version records: 48 for a library with 2
    // versions, and 0 ends the chain.
    need.vn_next = n->next != nullptr ? 16 + 16 * uint64_t(n->count) : 0;
    _olib_elf_swap_verneed_out(output, &need, p);
    p += 16;
    for (needed_version *v = n->versions; v != nullptr; v = v->next) {
      size_t vi = _olib_elf_strtab_add(htab->dynstr, v->name, false);
      if (vi == size_t(-1)) return false;
      elf_internal_vernaux aux{};
      aux.vna_hash = olib_elf_hash(v->name);
      aux.vna_flags = v->flags;
      // This number links a .gnu.version entry to the need, so it must be the one handed out
      // during the traversal.
      aux.vna_other = v->other;
      aux.vna_name = vi;
      aux.vna_next = v->next != nullptr ? 16 : 0;
      _olib_elf_swap_vernaux_out(output, &aux, p);
      p += 16;
    }
  }
  elf_tdata(output)->cverrefs = count;
  *crefs = count;
  return true;
}

// Replaces the string indices in both sections by final .dynstr offsets, in place. It may run only
// once and only after .dynstr is merged: a second run would take offsets for indices.
bool _olib_elf_finalize_version_strings(olib *output, olib_link_info *info) {
  elf_link_hash_table *htab = elf_hash_table(info);
  elf_strtab *dynstr = htab->dynstr;
  olib *dynobj = htab->dynobj;
  // Every offset below was written by this file; the bounds only guard
  // against a section a script resized.
  olib_section *s = olib_get_linker_section(dynobj, ".gnu.version_d");
  if (s != nullptr && elf_tdata(output)->cverdefs != 0 && s->contents != nullptr) {
    uint64_t off = 0;
    for (unsigned n = 0; n < elf_tdata(output)->cverdefs && off + 20 <= s->size; ++n) {
      elf_internal_verdef def;
      _olib_elf_swap_verdef_in(output, s->contents + off, &def);
      // A base definition that shares its name record has vd_aux 40 and is passed over. The
      // default version behind it has 20 and reaches the same record, so the name is converted
      // once and not twice.
      if (def.vd_aux == 20) {
        uint64_t aoff = off + 20;
        for (unsigned i = 0; i < def.vd_cnt && aoff + 8 <= s->size; ++i, aoff += 8) {
          elf_internal_verdaux aux;
          _olib_elf_swap_verdaux_in(output, s->contents + aoff, &aux);
          aux.vda_name = _olib_elf_strtab_offset(dynstr, aux.vda_name);
          _olib_elf_swap_verdaux_out(output, &aux, s->contents + aoff);
        }
      }
      if (def.vd_next == 0) break;
      // vd_next counts from the start of the current definition and not from the start of the
      // section.
      off += def.vd_next;
    }
  }
  s = olib_get_linker_section(dynobj, ".gnu.version_r");
  if (s != nullptr && elf_tdata(output)->cverrefs != 0 && s->contents != nullptr) {
    uint64_t off = 0;
    for (unsigned n = 0; n < elf_tdata(output)->cverrefs && off + 16 <= s->size; ++n) {
      elf_internal_verneed need;
      _olib_elf_swap_verneed_in(output, s->contents + off, &need);
      need.vn_file = _olib_elf_strtab_offset(dynstr, need.vn_file);
      _olib_elf_swap_verneed_out(output, &need, s->contents + off);
      // vn_aux counts from the need itself, so off must still point at this need; it moves on only
      // after the version records are done.
      uint64_t aoff = off + need.vn_aux;
      for (unsigned i = 0; i < need.vn_cnt && aoff + 16 <= s->size; ++i) {
        elf_internal_vernaux aux;
        _olib_elf_swap_vernaux_in(output, s->contents + aoff, &aux);
        aux.vna_name = _olib_elf_strtab_offset(dynstr, aux.vna_name);
        _olib_elf_swap_vernaux_out(output, &aux, s->contents + aoff);
        if (aux.vna_next == 0) break;
        aoff += aux.vna_next;
      }
      if (need.vn_next == 0) break;
      off += need.vn_next;
    }
  }
  return true;
}

// Tells whether a loaded shared library other than the symbol's owner defines H's name under a
// hidden base or first version. The symbol output then drops its complaint about the reference. A
// library that cannot be read gives false, so the complaint is made.
bool elf_link_check_versioned_symbol(olib_link_info *info, const elf_backend_data *bed, elf_link_hash_entry *h) {
  if (!is_elf_hash_table(info->hash)) return false;
  h = elf_follow_link(h);
  olib *owner = nullptr;
  switch (h->root.type) {
    case olib_link_hash_undefined:
    case olib_link_hash_undefweak:
      // An undefined symbol is looked into only if the reference comes from a shared object that
      // was pulled in through another library's DT_NEEDED entry.
      owner = h->root.u.undef.obj;
      if (owner == nullptr || (owner->flags & OLIB_DYNAMIC) == 0 ||
          (elf_tdata(owner)->dyn_lib_class & DYN_DT_NEEDED) == 0)
        return false;
      break;
    case olib_link_hash_defined:
    case olib_link_hash_defweak:
      owner = h->root.u.def.section->owner;
      break;
    case olib_link_hash_common:
      owner = h->root.u.c.p->section->owner;
      break;
    default:
      OLIB_ASSERT(false);
      break;
  }
  const unsigned symsize = bed->s->sym_size;
  for (elf_link_loaded_list *l = elf_hash_table(info)->dyn_loaded; l != nullptr; l = l->next) {
    olib *in = l->object;
    elf_obj_data *t = elf_tdata(in);
    // The owner cannot answer for its own symbol, and a library without a version table has no
    // hidden versions to find.
    if (in == owner || t->dynversym_section == 0) continue;
    elf_internal_shdr *hdr = &t->dynamic_headers->dynsymtab_hdr;
    const uint64_t symcount = symsize != 0 ? hdr->sh_size / symsize : 0;
    // sh_info is the index of the first non-local symbol; if it reaches the symbol count, the
    // library has no globals to search.
    if (hdr->sh_info >= symcount) continue;
    const uint64_t extcount = symcount - hdr->sh_info;
    // No buffer is passed in, so the reader allocates the symbols with malloc and they are
    // released with free.
    std::unique_ptr<elf_internal_sym, decltype(&std::free)> syms(
        olib_elf_get_elf_syms(in, hdr, extcount, hdr->sh_info, nullptr, nullptr, nullptr), &std::free);
    if (syms == nullptr) return false;
    const elf_internal_shdr *vh = &t->dynamic_headers->dynversym_hdr;
    if (!elf_section_in_file(in, vh) || olib_seek(in, int64_t(vh->sh_offset), SEEK_SET) != 0) return false;
    std::unique_ptr<uint8_t[]> versyms(new (std::nothrow) uint8_t[vh->sh_size + 1]);
    if (versyms == nullptr || olib_bread(versyms.get(), int64_t(vh->sh_size), in) != int64_t(vh->sh_size))
      return false;
    for (uint64_t i = 0; i < extcount; ++i) {
      const elf_internal_sym &sym = syms.get()[i];
      // Only a global or weak definition can satisfy the reference.
      if (st_bind(sym.st_info) == STB_LOCAL || sym.st_shndx == SHN_UNDEF) continue;
      const char *name = sym.st_name <= UINT32_MAX
                             ? olib_elf_string_from_elf_section(in, hdr->sh_link, unsigned(sym.st_name))
                             : nullptr;
      if (name == nullptr || std::strcmp(name, h->root.root.string) != 0) continue;
      // The version table runs parallel to the whole symbol table, locals included. With sh_info
      // 1, the symbol at i = 4 has entry 5, at byte 10.
      const uint64_t vi = hdr->sh_info + i;
      if (2 * vi + 2 > vh->sh_size) break;
      uint16_t version;
      _olib_elf_swap_versym_in(in, versyms.get() + 2 * vi, &version);
      // A visible definition of the name would have resolved the
      // reference; one of another version does not satisfy it.
      if ((version & VERSYM_HIDDEN) == 0 && !(h->def_regular && h->forced_local)) continue;
      // Masking drops the hidden bit: 0x8002 gives 2 and is accepted, while 0x8003 gives 3 and the
      // search goes on.
      const unsigned index = version & VERSYM_VERSION;
      if (index == 1 || index == 2) return true;
    }
  }
  return false;
}
