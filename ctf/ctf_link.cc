// Linking CTF: the inputs registered with an output container are merged
// into it type by type; a type that clashes with a different type of the
// same name goes instead into a per-unit child container of the output,
// named after the input. The result is written as one container, or as an
// archive whose member ".ctf" is the shared output and whose other members
// are the per-unit outputs. All link state lives in the output container.
#include "ctf/ctf_impl.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

// Type mapping: per destination container, which source type was copied as
// which destination type. A parent type of a child is recorded against the
// parent, by index. The source is named by serial numbers, its container's
// and its definition's, never by address: a source closed after its types
// were copied (each member of an input archive in turn) or a type rolled
// back and its ID handed out again must not find the old copy.

static void ctf_mapping_normalise(ctf_file **fpp, ctf_id_t *typep) {
  ctf_file *fp = *fpp;
  // An ID seen through a child may belong to its parent, so the lookup moves there before the ID
  // is cut down to an index. With ctf_parmax 0x7fffffff, ID 0x80000005 stays with the child as
  // index 5, while ID 5 goes to the parent as index 5. The container and the index are therefore
  // meaningful only as a pair.
  if (ctf_type_isparent(fp, *typep) && fp->ctf_parent) fp = fp->ctf_parent;
  *typep = lctf_type_to_index(fp, *typep);
  *fpp = fp;
}

// Expects a pair already passed through ctf_mapping_normalise. Definitions are looked up by full
// ID, so the child bit is put back on the index first. Packed types have no definition and get
// serial 0.
static ctf_link_type_mapping_key ctf_mapping_key(ctf_file *src_fp, ctf_id_t src_idx) {
  ctf_dtd *dtd = lctf_rdwr(src_fp) ? ctf_dtd_lookup(src_fp, lctf_index_to_type(src_fp, src_idx, lctf_child(src_fp)))
                                   : nullptr;
  return {src_fp->ctf_serial, src_idx, dtd ? dtd->dtd_serial : 0};
}

// Both sides are normalised, so a copy that landed in the parent is entered in the parent's table
// even when the caller passed the child. Nothing is reported when memory runs out: the mapping is
// then absent and a later ctf_type_mapping returns 0.
void ctf_add_type_mapping(ctf_file *src_fp, ctf_id_t src_type, ctf_file *dst_fp, ctf_id_t dst_type) {
  ctf_mapping_normalise(&src_fp, &src_type);
  ctf_mapping_normalise(&dst_fp, &dst_type);
  if (!dst_fp->ctf_link_type_mapping) {
    // The table frees its keys. The values are type indexes stored in the pointer itself, so they
    // get no free function.
    dst_fp->ctf_link_type_mapping =
        ctf_dynhash_create(ctf_hash_type_mapping_key, ctf_hash_eq_type_mapping_key, free, nullptr);
    if (!dst_fp->ctf_link_type_mapping) return;
  }
  auto *key = static_cast<ctf_link_type_mapping_key *>(malloc(sizeof(ctf_link_type_mapping_key)));
  if (!key) return;
  *key = ctf_mapping_key(src_fp, src_type);
  if (ctf_dynhash_insert(dst_fp->ctf_link_type_mapping, key, reinterpret_cast<void *>(static_cast<uintptr_t>(dst_type))) != 0)
    free(key);
}

// Searches the table of *dst_fp, then that of its parent, one level up and no further. On a hit
// *dst_fp becomes the container holding the copy and the result is a full ID there: index 7 of a
// child with ctf_parmax 0x7fffffff comes back as 0x80000007. On a miss the result is 0 and *dst_fp
// is unchanged, so index 0 cannot stand for a copied type.
ctf_id_t ctf_type_mapping(ctf_file *src_fp, ctf_id_t src_type, ctf_file **dst_fp) {
  ctf_file *target_fp = *dst_fp;
  ctf_mapping_normalise(&src_fp, &src_type);
  ctf_link_type_mapping_key key = ctf_mapping_key(src_fp, src_type);
  ctf_id_t dst_type = 0;
  if (target_fp->ctf_link_type_mapping)
    dst_type = reinterpret_cast<uintptr_t>(ctf_dynhash_lookup(target_fp->ctf_link_type_mapping, &key));
  if (dst_type != 0) {
    *dst_fp = target_fp;
    return lctf_index_to_type(target_fp, dst_type, target_fp->ctf_parent != nullptr);
  }
  if (target_fp->ctf_parent) {
    target_fp = target_fp->ctf_parent;
    if (target_fp->ctf_link_type_mapping)
      dst_type = reinterpret_cast<uintptr_t>(ctf_dynhash_lookup(target_fp->ctf_link_type_mapping, &key));
    if (dst_type) {
      *dst_fp = target_fp;
      return lctf_index_to_type(target_fp, dst_type, target_fp->ctf_parent != nullptr);
    }
  }
  return 0;
}

namespace {
struct ctf_mapping_cut {
  unsigned long typemax;
};
}  // namespace

// The stored values are bare indexes without the child bit, so they compare directly with typemax.
// With typemax 10, a mapping to index 10 stays and one to 11 goes.
static int ctf_mapping_past(void *, void *value, void *arg) {
  return reinterpret_cast<uintptr_t>(value) > static_cast<ctf_mapping_cut *>(arg)->typemax;
}

// Needed when types of fp are rolled back: a mapping left behind would lead to an index that is no
// longer defined, or that has since been given to another type.
void ctf_forget_type_mappings_past(ctf_file *fp, unsigned long typemax) {
  if (!fp->ctf_link_type_mapping) return;
  ctf_mapping_cut cut{typemax};
  ctf_dynhash_iter_remove(fp->ctf_link_type_mapping, ctf_mapping_past, &cut);
}

int ctf_link_add_ctf(ctf_file *fp, ctf_archive_handle *ctf, const char *name) {
  // The outputs table marks the end of registration. Both ctf_link and ctf_link_add_cu_mapping
  // create it, so inputs have to be added before either is called.
  if (fp->ctf_link_outputs) return ctf_set_errno(fp, CTF_E_LINK_ADDED_LATE);
  if (!fp->ctf_link_inputs)
    fp->ctf_link_inputs = ctf_dynhash_create(ctf_hash_string, ctf_hash_eq_string, free, ctf_arc_close_thunk);
  if (!fp->ctf_link_inputs) return ctf_set_errno(fp, ENOMEM);
  char *dupname = strdup(name);
  if (!dupname || ctf_dynhash_insert(fp->ctf_link_inputs, dupname, ctf) != 0) {
    free(dupname);
    return ctf_set_errno(fp, ENOMEM);
  }
  return 0;
}

// Finds or creates the child output for one input unit. The name comes from the CU mapping, tried
// with the file name first and the unit name second, and falls back on the file name. Inputs
// mapped to the same name therefore share one child. On failure it returns null with the error set
// on fp, the shared output.
static ctf_file *ctf_create_per_cu(ctf_file *fp, const char *filename, const char *cuname) {
  const char *ctf_name = nullptr;
  if (fp->ctf_link_cu_mapping) {
    ctf_name = static_cast<const char *>(ctf_dynhash_lookup(fp->ctf_link_cu_mapping, filename));
    if (!ctf_name) ctf_name = static_cast<const char *>(ctf_dynhash_lookup(fp->ctf_link_cu_mapping, cuname));
  }
  if (!ctf_name) ctf_name = filename;

  auto *cu_fp = static_cast<ctf_file *>(ctf_dynhash_lookup(fp->ctf_link_outputs, ctf_name));
  if (cu_fp) return cu_fp;

  int err = 0;
  cu_fp = ctf_create(&err);
  if (!cu_fp) {
    ctf_dprintf("Cannot create per-CU CTF archive for CU %s from input file %s: %s\n", cuname, filename,
                ctf_errmsg(err));
    ctf_set_errno(fp, err);
    return nullptr;
  }
  char *dynname = strdup(ctf_name);
  // The table takes over both the name and the container here. Until then a failure has to release
  // them by hand.
  if (!dynname || ctf_dynhash_insert(fp->ctf_link_outputs, dynname, cu_fp) != 0) {
    free(dynname);
    ctf_file_close(cu_fp);
    ctf_set_errno(fp, ENOMEM);
    return nullptr;
  }
  // The output owns its per-unit outputs: they hold no reference on it, or
  // closing the output would never free either.
  if (ctf_import(cu_fp, fp) == 0) {
    // The count and the flag change together: the flag records that this child no longer holds the
    // reference given back here.
    fp->ctf_refcnt--;
    cu_fp->ctf_parent_unreffed = true;
  }
  ctf_cuname_set(cu_fp, cuname);
  // Must match the name under which ctf_link_write stores the shared output; when a name changer
  // alters that name, the children are updated there.
  ctf_parent_name_set(cu_fp, _CTF_SECTION);
  return cu_fp;
}

int ctf_link_add_cu_mapping(ctf_file *fp, const char *from, const char *to) {
  if (!fp->ctf_link_outputs)
    fp->ctf_link_outputs = ctf_dynhash_create(ctf_hash_string, ctf_hash_eq_string, free, ctf_file_close_thunk);
  if (!fp->ctf_link_outputs) return ctf_set_errno(fp, ENOMEM);
  if (!fp->ctf_link_cu_mapping)
    fp->ctf_link_cu_mapping = ctf_dynhash_create(ctf_hash_string, ctf_hash_eq_string, free, free);
  if (!fp->ctf_link_cu_mapping) return ctf_set_errno(fp, ENOMEM);
  char *f = strdup(from), *t = strdup(to);
  if (!f || !t || ctf_dynhash_insert(fp->ctf_link_cu_mapping, f, t) != 0) {
    free(f);
    free(t);
    return ctf_set_errno(fp, ENOMEM);
  }
  return 0;
}

// The changer runs in ctf_link_write. It may return null to keep a name; any other result is
// released with free, so it has to come from malloc.
void ctf_link_set_memb_name_changer(ctf_file *fp, ctf_link_memb_name_changer_f *changer, void *arg) {
  fp->ctf_link_memb_name_changer = changer;
  fp->ctf_link_memb_name_changer_arg = arg;
}

namespace {
// State handed through the iteration callbacks. out_fp and share_mode hold for the whole link;
// file_name, main_input_fp and done_main_member are set per input; arcfile, cu_name, arcname and
// in_input_cu_file are set per archive member.
struct ctf_link_member_arg {
  ctf_file *out_fp;
  const char *file_name;
  ctf_file *arcfile;
  ctf_file *main_input_fp;
  const char *cu_name;
  char *arcname;
  int done_main_member;
  int share_mode;
  int in_input_cu_file;
  int input_error;  // an error of this input, kept past later members' successes
};
}  // namespace

// Tries the shared output first and falls back on the per-unit child when the type conflicts.
// Types from a per-unit member of the input skip the first attempt. A type that cannot be added is
// dropped and 0 returned so that the iteration goes on; a negative result ends it.
static int ctf_link_one_type(ctf_id_t type, int, void *arg_) {
  auto *arg = static_cast<ctf_link_member_arg *>(arg_);
  if (arg->share_mode != CTF_SHARE_UNCONFLICTED) {
    ctf_dprintf("Share-duplicated mode not yet implemented.\n");
    return ctf_set_errno(arg->out_fp, CTF_E_NOT_YET);
  }
  if (!arg->in_input_cu_file) {
    if (ctf_add_type(arg->out_fp, arg->arcfile, type) != CTF_ERR) return 0;
    int err = ctf_errno(arg->out_fp);
    if (err == CTF_E_NOT_REPRESENTABLE) return 0;
    if (err != CTF_E_CONFLICT) {
      ctf_dprintf("Cannot link type %lx from archive member %s, input file %s into output link: %s\n", type,
                  arg->arcname, arg->file_name, ctf_errmsg(err));
      return 0;
    }
    // A conflict is an expected outcome here, handled by the child below, so it must not remain as
    // the link's error.
    ctf_set_errno(arg->out_fp, 0);
  }
  ctf_file *per_cu_out_fp = ctf_create_per_cu(arg->out_fp, arg->file_name, arg->cu_name);
  if (!per_cu_out_fp) return -1;
  if (ctf_add_type(per_cu_out_fp, arg->arcfile, type) != CTF_ERR) return 0;
  int err = ctf_errno(per_cu_out_fp);
  if (err == CTF_E_NOT_REPRESENTABLE) return 0;
  ctf_dprintf(
      "Cannot link type %lx from CTF archive member %s, input file %s into output per-CU CTF archive member %s: "
      "%s: skipped\n",
      type, arg->arcname, arg->file_name, arg->arcname, ctf_errmsg(err));
  if (err == CTF_E_CONFLICT) ctf_set_errno(arg->out_fp, 0);
  return 0;
}

// True means the name is free and the variable should be added. False covers two cases the caller
// tells apart through *out_dvd: the same variable with the same type, or one with a different
// type.
static bool check_variable(const char *name, ctf_file *fp, ctf_id_t type, ctf_dvd **out_dvd) {
  ctf_dvd *dvd = ctf_dvd_lookup(fp, name);
  *out_dvd = dvd;
  if (!dvd) return true;
  if (dvd->dvd_type != type) {
    ctf_dprintf("Inexpressible duplicate variable %s skipped.\n", name);
    return false;
  }
  return false;
}

// Relies on the mappings made while this member's types were linked. If one input has "int x" and
// a later one "long x", the first x goes into the shared output; the second finds the name taken
// with another type and goes into its unit's child.
static int ctf_link_one_variable(const char *name, ctf_id_t type, void *arg_) {
  auto *arg = static_cast<ctf_link_member_arg *>(arg_);
  // Passed in as the place to search and changed by ctf_type_mapping to the container that holds
  // the copied type.
  ctf_file *check_fp = arg->out_fp;
  ctf_id_t dst_type = ctf_type_mapping(arg->arcfile, type, &check_fp);
  ctf_dvd *dvd;
  if (dst_type != 0) {
    if (check_variable(name, check_fp, dst_type, &dvd)) {
      if (ctf_add_variable(check_fp, name, dst_type) < 0) return ctf_set_errno(arg->out_fp, ctf_errno(check_fp));
      return 0;
    }
    if (dvd && dvd->dvd_type == dst_type) return 0;
  }

  ctf_file *per_cu_out_fp = ctf_create_per_cu(arg->out_fp, arg->file_name, arg->cu_name);
  if (!per_cu_out_fp) return -1;
  // The type was not in the shared output, so it may have been copied into the child. When it was
  // found but the variable's name clashed, dst_type is kept: a child can refer to its parent's
  // types by their IDs.
  if (dst_type == 0) {
    check_fp = per_cu_out_fp;
    dst_type = ctf_type_mapping(arg->arcfile, type, &check_fp);
    if (dst_type == 0) {
      ctf_dprintf("Type %lx for variable %s in input file %s not found: skipped.\n", type, name, arg->file_name);
      return 0;
    }
  }
  if (check_variable(name, per_cu_out_fp, dst_type, &dvd)) {
    if (ctf_add_variable(per_cu_out_fp, name, dst_type) < 0)
      return ctf_set_errno(arg->out_fp, ctf_errno(per_cu_out_fp));
  }
  return 0;
}

// Runs once directly for the main member, then for the members the archive iteration hands out,
// where done_main_member keeps the main one from being linked twice.
static int ctf_link_one_input_archive_member(ctf_file *in_fp, const char *name, void *arg_) {
  auto *arg = static_cast<ctf_link_member_arg *>(arg_);
  if (strcmp(name, _CTF_SECTION) == 0) {
    if (arg->done_main_member) return 0;
    arg->arcname = strdup(".ctf.");
    if (arg->arcname) {
      // For input "a.o" this gives ".ctf.a.o". A null result leaves the old string with the
      // caller, hence the free below.
      char *new_name = ctf_str_append(arg->arcname, arg->file_name);
      if (new_name)
        arg->arcname = new_name;
      else {
        free(arg->arcname);
        arg->arcname = nullptr;
      }
    }
  } else {
    arg->arcname = strdup(name);
    // Has to precede the iterations below, since this member's types may refer to types held in
    // the main member.
    ctf_import(in_fp, arg->main_input_fp);
    arg->in_input_cu_file = 1;
  }
  if (!arg->arcname) return ctf_set_errno(in_fp, ENOMEM);

  arg->cu_name = name;
  // Turns ".ctf.foo.c" into "foo.c".
  if (strncmp(arg->cu_name, ".ctf.", strlen(".ctf.")) == 0) arg->cu_name += strlen(".ctf.");
  arg->arcfile = in_fp;

  // Types go before variables: a variable is linked by looking up the mapping of its type, which
  // does not exist until the type has been copied.
  int err = ctf_type_iter_all(in_fp, ctf_link_one_type, arg);
  if (err > -1) err = ctf_variable_iter(in_fp, ctf_link_one_variable, arg);

  arg->in_input_cu_file = 0;
  free(arg->arcname);
  arg->arcname = nullptr;
  return err < 0 ? -1 : 0;
}

static void empty_link_type_mapping(void *, void *value, void *) {
  auto *fp = static_cast<ctf_file *>(value);
  if (fp->ctf_link_type_mapping) ctf_dynhash_empty(fp->ctf_link_type_mapping);
}

// Links the main member before the others and keeps it open until they are done, because they
// import it as their parent.
static void ctf_link_one_input_archive(void *key, void *value, void *arg_) {
  auto *file_name = static_cast<const char *>(key);
  auto *arc = static_cast<ctf_archive_handle *>(value);
  auto *arg = static_cast<ctf_link_member_arg *>(arg_);
  int err = 0;

  arg->file_name = file_name;
  arg->done_main_member = 0;
  arg->main_input_fp = ctf_arc_open_by_name(arc, nullptr, &err);
  if (!arg->main_input_fp) {
    // An archive without a main member is accepted, and its other members are still linked. Any
    // other error skips the whole input.
    if (err != CTF_E_ARCHIVE_NAME) {
      ctf_dprintf("Cannot open main archive member in input file %s in the link: skipping: %s.\n", arg->file_name,
                  ctf_errmsg(err));
      return;
    }
  } else if (ctf_link_one_input_archive_member(arg->main_input_fp, _CTF_SECTION, arg) < 0) {
    ctf_file_close(arg->main_input_fp);
    // This input failed: its error stays with the link whatever the inputs
    // visited after it do.
    if (ctf_errno(arg->out_fp) != 0) arg->input_error = ctf_errno(arg->out_fp);
    return;
  }
  arg->done_main_member = 1;
  int rc = ctf_archive_iter(arc, ctf_link_one_input_archive_member, arg);
  if (rc < 0) {
    ctf_dprintf("Cannot traverse archive in input file %s: link cannot continue: %s.\n", arg->file_name,
                ctf_errmsg(ctf_errno(arg->out_fp)));
    if (ctf_errno(arg->out_fp) != 0) arg->input_error = ctf_errno(arg->out_fp);
  } else {
    // Types that were skipped leave their error code on the output although the callbacks returned
    // 0. Without this reset ctf_link would report a failure.
    ctf_set_errno(arg->out_fp, 0);
  }
  ctf_file_close(arg->main_input_fp);
  // Another input's containers carry other serial numbers, so entries kept from this one would
  // merely pile up.
  if (arg->out_fp->ctf_link_type_mapping) ctf_dynhash_empty(arg->out_fp->ctf_link_type_mapping);
  ctf_dynhash_iter(arg->out_fp->ctf_link_outputs, empty_link_type_mapping, nullptr);
}

// With no inputs this succeeds and creates no outputs. The iteration callback returns nothing, so
// the result is judged by the error code left on fp.
int ctf_link(ctf_file *fp, int share_mode) {
  if (!fp->ctf_link_inputs) return 0;
  if (!fp->ctf_link_outputs)
    fp->ctf_link_outputs = ctf_dynhash_create(ctf_hash_string, ctf_hash_eq_string, free, ctf_file_close_thunk);
  if (!fp->ctf_link_outputs) return ctf_set_errno(fp, ENOMEM);

  ctf_link_member_arg arg{};
  arg.out_fp = fp;
  arg.share_mode = share_mode;
  ctf_dynhash_iter(fp->ctf_link_inputs, ctf_link_one_input_archive, &arg);
  // A later input's success must not hide an earlier input's failure.
  if (ctf_errno(fp) == 0 && arg.input_error != 0) ctf_set_errno(fp, arg.input_error);
  return ctf_errno(fp) != 0 ? -1 : 0;
}

namespace {
struct ctf_link_in_member_cb_arg {
  ctf_file *out_fp;
  ctf_strtab_callback *add_string;
  void *arg;
};
struct ctf_intern_arg {
  const char *str;
  uint32_t offset;
  int *err;
};
}  // namespace

static void ctf_link_intern_extern_string(void *, void *value, void *arg_) {
  auto *fp = static_cast<ctf_file *>(value);
  auto *arg = static_cast<ctf_intern_arg *>(arg_);
  fp->ctf_flags |= LCTF_DIRTY;
  if (!ctf_str_add_external(fp, arg->str, arg->offset)) *arg->err = ENOMEM;
}

// Call it after ctf_link, when the per-unit outputs exist, since each string is entered into those
// as well as into fp. The loop ends when add_string returns null. A failed insertion does not stop
// it, but makes the result -ENOMEM.
int ctf_link_add_strtab(ctf_file *fp, ctf_strtab_callback *add_string, void *arg) {
  const char *str;
  uint32_t offset;
  int err = 0;
  while ((str = add_string(&offset, arg)) != nullptr) {
    fp->ctf_flags |= LCTF_DIRTY;
    if (!ctf_str_add_external(fp, str, offset)) err = ENOMEM;
    ctf_intern_arg iarg{str, offset, &err};
    if (fp->ctf_link_outputs) ctf_dynhash_iter(fp->ctf_link_outputs, ctf_link_intern_extern_string, &iarg);
  }
  return -err;
}

int ctf_link_shuffle_syms(ctf_file *, ctf_symbol_callback *, void *) { return 0; }

namespace {
// names and files run in parallel: entry i of one belongs to entry i of the other. Names are
// borrowed from the outputs table or from dynames, which holds the changed names to be freed once
// the archive is written.
struct ctf_name_list_accum_cb_arg {
  std::vector<const char *> names;
  ctf_file *fp;
  std::vector<ctf_file *> files;
  std::vector<char *> dynames;
};
}  // namespace

static void ctf_accumulate_archive_names(void *key, void *value, void *arg_) {
  auto *name = static_cast<const char *>(key);
  auto *fp = static_cast<ctf_file *>(value);
  auto *arg = static_cast<ctf_name_list_accum_cb_arg *>(arg_);
  ctf_file *out = arg->fp;
  if (out->ctf_link_memb_name_changer) {
    char *dyname = out->ctf_link_memb_name_changer(fp, name, out->ctf_link_memb_name_changer_arg);
    if (dyname) {
      arg->dynames.push_back(dyname);
      name = dyname;
    }
  }
  arg->names.push_back(name);
  arg->files.push_back(fp);
}

static void ctf_change_parent_name(void *, void *value, void *arg) {
  ctf_parent_name_set(static_cast<ctf_file *>(value), static_cast<const char *>(arg));
}

// Returns a malloc'd buffer that the caller must free, with *size set, or null with the error on
// fp. The outputs table can exist and still be empty, for instance after ctf_link_add_cu_mapping
// alone, so its element count is tested too.
unsigned char *ctf_link_write(ctf_file *fp, size_t *size, size_t threshold) {
  if (!fp->ctf_link_outputs || htab_elements(fp->ctf_link_outputs->ctf_htab) == 0)
    return ctf_write_mem(fp, size, threshold);

  ctf_name_list_accum_cb_arg arg;
  arg.fp = fp;
  // Declared before the first goto because C++ does not allow a jump past an initialised variable
  // in the same scope. The variable err and the label err do not collide, as labels have a name
  // space of their own.
  const char *errloc = nullptr;
  unsigned char *buf = nullptr;
  FILE *f = nullptr;
  int err;
  long fsize;
  size_t got = 0;

  ctf_dynhash_iter(fp->ctf_link_outputs, ctf_accumulate_archive_names, &arg);
  // The shared output goes to the front of both vectors; the renaming below depends on finding it
  // at names[0].
  arg.names.insert(arg.names.begin(), _CTF_SECTION);
  arg.files.insert(arg.files.begin(), fp);
  if (fp->ctf_link_memb_name_changer) {
    char *transformed = fp->ctf_link_memb_name_changer(fp, _CTF_SECTION, fp->ctf_link_memb_name_changer_arg);
    if (transformed) {
      arg.names[0] = transformed;
      arg.dynames.push_back(transformed);
      // The children find their parent by name, so a renamed shared output has to be renamed in
      // them before they are written.
      ctf_dynhash_iter(fp->ctf_link_outputs, ctf_change_parent_name, transformed);
    }
  }

  // The archive writer needs a file descriptor, so the archive passes through a temporary file,
  // which vanishes when it is closed.
  if ((f = tmpfile()) == nullptr) {
    errloc = "tempfile creation";
    ctf_set_errno(fp, errno);
    goto err;
  }
  if ((err = ctf_arc_write_fd(fileno(f), arg.files.data(), arg.files.size(), arg.names.data(), threshold)) != 0) {
    errloc = "archive writing";
    ctf_set_errno(fp, err);
    goto err;
  }
  if (fseeko(f, 0, SEEK_END) < 0) {
    errloc = "seeking to end";
    ctf_set_errno(fp, errno);
    goto err;
  }
  if ((fsize = ftello(f)) < 0) {
    errloc = "filesize determination";
    ctf_set_errno(fp, errno);
    goto err;
  }
  if (fseeko(f, 0, SEEK_SET) < 0) {
    errloc = "filepos resetting";
    ctf_set_errno(fp, errno);
    goto err;
  }
  // malloc(0) may return null, so at least one byte is requested and null can only mean failure.
  if ((buf = static_cast<unsigned char *>(malloc(static_cast<size_t>(fsize) ? static_cast<size_t>(fsize) : 1))) ==
      nullptr) {
    errloc = "CTF archive buffer allocation";
    ctf_set_errno(fp, errno);
    goto err;
  }
  // fread may deliver less than asked, so reading continues until fsize bytes have arrived or the
  // stream ends or fails.
  while (got < static_cast<size_t>(fsize) && !feof(f) && !ferror(f))
    got += fread(buf + got, 1, static_cast<size_t>(fsize) - got, f);
  if (ferror(f) || got != static_cast<size_t>(fsize)) {
    errloc = "reading archive from temporary file";
    // A file that ends early need not set errno; EIO then keeps the failure from being recorded as
    // error 0.
    ctf_set_errno(fp, errno ? errno : EIO);
    goto err;
  }
  fclose(f);
  *size = static_cast<size_t>(fsize);
  for (char *d : arg.dynames) free(d);
  return buf;

err:
  // Reached from every failure above, with buf or f possibly still null. free accepts null but
  // fclose does not, hence the test.
  free(buf);
  if (f) fclose(f);
  for (char *d : arg.dynames) free(d);
  ctf_dprintf("Cannot write archive in link: %s failure: %s\n", errloc, ctf_errmsg(ctf_errno(fp)));
  return nullptr;
}
