// The compiler plug-in host (see tarqplugin.h).
#include "tarq/tarqplugin.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "olib/archures.h"
#include "olib/elf/elf_link.h"
#include "olib/elf/elf_olib.h"
#include "olib/plugin.h"
#include "olib/targets.h"
#include "support/xmalloc.h"
#include "tarq/tarqcallbacks.h"
#include "tarq/tarqfile.h"
#include "tarq/tarqmain.h"
#include "tarq/tarqmisc.h"

// Loads linker plug-ins, hands them a table of services, and lets them claim input files whose
// symbols then take part in the link through dummy objects. Options build a list of plug-ins;
// loading runs each one's onload function, which registers hooks through the services. Each
// offered input gets a dummy object that the claiming plug-in fills with symbols. While symbols
// are linked, a wrapped notice callback records references from ordinary objects, and symbol
// resolution later reads those marks. Hooks run with the current plug-in recorded in shared state,
// and clean-up comes last because it unloads the libraries.
bool no_more_claiming;

namespace {

// Status values of services and hooks.
constexpr int LDPS_OK = 0;
constexpr int LDPS_ERR = 1;

// Transfer-vector tags.
enum : int32_t {
  // The numbers are shared with separately built plug-ins, so existing values must not be changed.
  // The gaps, such as 2, are numbers this table does not name.
  LDPT_NULL = 0,
  LDPT_API_VERSION = 1,
  LDPT_LINKER_OUTPUT = 3,
  LDPT_OPTION = 4,
  LDPT_REGISTER_CLAIM_FILE_HOOK = 5,
  LDPT_REGISTER_ALL_SYMBOLS_READ_HOOK = 6,
  LDPT_REGISTER_CLEANUP_HOOK = 7,
  LDPT_ADD_SYMBOLS = 8,
  LDPT_GET_SYMBOLS = 9,
  LDPT_ADD_INPUT_FILE = 10,
  LDPT_MESSAGE = 11,
  LDPT_GET_INPUT_FILE = 12,
  LDPT_RELEASE_INPUT_FILE = 13,
  LDPT_ADD_INPUT_LIBRARY = 14,
  LDPT_OUTPUT_NAME = 15,
  LDPT_SET_EXTRA_LIBRARY_PATH = 16,
  LDPT_GNU_LD_VERSION = 17,
  LDPT_GET_VIEW = 18,
  LDPT_GET_SYMBOLS_V2 = 25,
};

// Symbol kinds, visibilities and resolutions of the plug-in symbol record.
enum : int { LDPK_DEF, LDPK_WEAKDEF, LDPK_UNDEF, LDPK_WEAKUNDEF, LDPK_COMMON };
enum : int { LDPV_DEFAULT, LDPV_PROTECTED, LDPV_INTERNAL, LDPV_HIDDEN };
// The order matters twice: plug-ins receive these numbers in the resolution field, and
// lto_resolution_str is indexed by them.
enum : int {
  LDPR_UNKNOWN,
  LDPR_UNDEF,
  LDPR_PREVAILING_DEF,
  LDPR_PREVAILING_DEF_IRONLY,
  LDPR_PREEMPTED_REG,
  LDPR_PREEMPTED_IR,
  LDPR_RESOLVED_IR,
  LDPR_RESOLVED_EXEC,
  LDPR_RESOLVED_DYN,
  LDPR_PREVAILING_DEF_IRONLY_EXP,
};
enum : int { LDPL_INFO, LDPL_WARNING, LDPL_ERROR, LDPL_FATAL };

// Text for the symbol report, one entry per LDPR value in the same order. A new resolution needs
// its name added at the matching position.
const char *const lto_resolution_str[] = {
    "UNKNOWN",       "UNDEF",       "PREVAILING_DEF", "PREVAILING_DEF_IRONLY", "PREEMPTED_REG",
    "PREEMPTED_IR",  "RESOLVED_IR", "RESOLVED_EXEC",  "RESOLVED_DYN",          "PREVAILING_DEF_IRONLY_EXP",
};

// One entry of the transfer vector: 16 bytes on LP64.
struct plugin_tv_entry {
  // Tells the reader which union member is valid: a number for versions and output kind, a string
  // for names and options, a function pointer for services and hook registration.
  int32_t tv_tag;
  union {
    int tv_val;
    const char *tv_string;
    void *tv_function;
  } tv_u;
};

using claim_file_hook = int (*)(const plugin_input_file_record *file, int *claimed);
using all_symbols_read_hook = int (*)(void);
using cleanup_hook = int (*)(void);
using onload_fn = int (*)(plugin_tv_entry *tv);

struct plugin_arg {
  // Options keep their command-line order, because new entries are linked in at the tail. The text
  // is not copied, so the caller's string must outlive the list.
  plugin_arg *next;
  const char *arg;
};

// One record per distinct library handle. Records start zeroed, so a null handler means the
// plug-in never registered that hook, and callers of the hooks skip it.
struct plugin_record {
  plugin_record *next;
  const char *name;
  void *dlhandle;
  plugin_arg *args;
  plugin_arg **args_tail;
  size_t n_args;
  claim_file_hook claim_file_handler;
  all_symbols_read_hook all_symbols_read_handler;
  cleanup_hook cleanup_handler;
  // Set before the clean-up handler is called, so the handler runs at most once even if clean-up
  // is entered again.
  bool cleanup_done;
};

// What the plug-in's handle stands for: the dummy object and the input.
struct plugin_input {
  // The dummy object. Its memory also holds this record, the names and the view buffer, so they
  // share its lifetime: a claimed input keeps them for later symbol queries, a declined one loses
  // them.
  olib *obj;
  olib *input_obj;
  // Cache for get_view. A null address means nothing has been read yet; the size and offset show
  // whether the cached bytes still match the input.
  struct {
    void *addr;
    int64_t filesize;
    int64_t offset;
  } view_buffer;
  char *name;
  // Set to -1 once closed, which both release_input_file and get_view test.
  int fd;
  bool use_mmap;
  int64_t offset;
  int64_t filesize;
};

plugin_record *plugins_list;
// Points at the link to fill next: the list head while the list is empty, then the next field of
// the last record. This makes appending the same step in both cases.
plugin_record **plugins_tail_chain_ptr = &plugins_list;
plugin_record *last_plugin;
plugin_arg **last_plugin_args_tail_chain_ptr;
// Non-null only while a plug-in's onload function or hook is running. The registration services
// store into this record, so a call made at another time stops at the assertion.
plugin_record *called_plugin;
// Name of the plug-in that most recently reported a failure. It is never reset here, so an error
// stays visible to plugin_call_all_symbols_read and plugin_error_plugin.
const char *error_plugin;
// The notice setting from before the plug-ins forced it on. plugin_notice needs it to decide which
// events the original callback would have received.
bool orig_notice_all;
const olib_link_callbacks *orig_callbacks;
olib_link_callbacks plugin_callbacks;

// Every service runs on behalf of the plug-in whose function is running.
void assert_called_plugin(void) { ASSERT(called_plugin != nullptr); }

// Copies the string, terminator included, into memory owned by the given object, so it does not
// depend on the plug-in keeping its own buffer.
char *plugin_strdup(olib *obj, const char *str) {
  size_t len = std::strlen(str) + 1;
  auto *copy = static_cast<char *>(olib_alloc(obj, len));
  if (copy == nullptr) einfo(_("%F%P: plugin_strdup failed to allocate memory: %s\n"), olib_errmsg(olib_get_error()));
  std::memcpy(copy, str, len);
  return copy;
}

int register_claim_file(claim_file_hook handler) {
  assert_called_plugin();
  called_plugin->claim_file_handler = handler;
  return LDPS_OK;
}

int register_all_symbols_read(all_symbols_read_hook handler) {
  assert_called_plugin();
  called_plugin->all_symbols_read_handler = handler;
  return LDPS_OK;
}

int register_cleanup(cleanup_hook handler) {
  assert_called_plugin();
  called_plugin->cleanup_handler = handler;
  return LDPS_OK;
}

// A plug-in symbol turned into a symbol of the dummy object; status.
int asymbol_from_plugin_symbol(olib *obj, olib_symbol *asym, const plugin_symbol_record *ldsym) {
  std::string name = ldsym->name != nullptr ? ldsym->name : "";
  // A versioned symbol carries its version in the name: name "foo" with version "V1" becomes
  // "foo@V1".
  if (ldsym->version != nullptr) name += std::string("@") + ldsym->version;
  asym->name = plugin_strdup(obj, name.c_str());
  asym->value = 0;
  uint32_t flags = SYM_NO_FLAGS;
  olib_section *section;
  switch (ldsym->def) {
    case LDPK_WEAKDEF:
      // Falls through so that a weak definition ends up with both SYM_WEAK and SYM_GLOBAL, and
      // picks its section as a strong one does.
      flags = SYM_WEAK;
      [[fallthrough]];
    case LDPK_DEF:
      flags |= SYM_GLOBAL;
      if (ldsym->comdat_key != nullptr) {
        std::string sname = std::string(".gnu.linkonce.t.") + ldsym->comdat_key;
        // Symbols with the same comdat key share one section in this dummy, so the section is made
        // only for the first of them. The link-once flags let the linker keep one copy of the
        // group when several objects define it.
        section = olib_get_section_by_name(obj, sname.c_str());
        if (section == nullptr) {
          section = olib_make_section_anyway_with_flags(
              obj, plugin_strdup(obj, sname.c_str()),
              SEC_CODE | SEC_HAS_CONTENTS | SEC_READONLY | SEC_ALLOC | SEC_LOAD | SEC_KEEP | SEC_EXCLUDE |
                  SEC_LINK_ONCE | SEC_LINK_DUPLICATES_DISCARD);
          if (section == nullptr) return LDPS_ERR;
        }
      } else {
        // This lookup relies on plugin_get_ir_dummy_olib having created .text in every dummy it
        // returns.
        section = olib_get_section_by_name(obj, ".text");
      }
      break;
    case LDPK_WEAKUNDEF:
      flags = SYM_WEAK;
      // The fall-through leaves SYM_WEAK set, while a plain undefined symbol gets no flags. Both
      // go into the shared undefined section.
      [[fallthrough]];
    case LDPK_UNDEF: section = olib_und_section_ptr; break;
    case LDPK_COMMON:
      flags = SYM_GLOBAL;
      section = olib_com_section_ptr;
      // For a common symbol the value field carries its size, not an address.
      asym->value = ldsym->size;
      break;
    default: return LDPS_ERR;
  }
  asym->flags = flags;
  asym->section = section;

  if (obj->target->flavour == olib_target_elf_flavour) {
    auto *elfsym = reinterpret_cast<elf_symbol_type *>(asym);
    if (elfsym == nullptr || asym->owner != obj)
      einfo(_("%F%P: %s: non-ELF symbol in ELF OLIB!\n"), asym->name);
    if (ldsym->def == LDPK_COMMON) {
      elfsym->internal_elf_sym.st_shndx = elfc::SHN_COMMON;
      // In ELF the value of a common symbol is its alignment, so this asks for alignment 1.
      elfsym->internal_elf_sym.st_value = 1;
    }
    unsigned char visibility;
    switch (ldsym->visibility) {
      case LDPV_DEFAULT: visibility = STV_DEFAULT_VIS; break;
      case LDPV_PROTECTED: visibility = STV_PROTECTED_VIS; break;
      case LDPV_INTERNAL: visibility = STV_INTERNAL_VIS; break;
      case LDPV_HIDDEN: visibility = STV_HIDDEN_VIS; break;
      default: einfo(_("%F%P: unknown ELF symbol visibility: %d!\n"), ldsym->visibility); return LDPS_ERR;
    }
    elfsym->internal_elf_sym.st_other |= visibility;
  }
  return LDPS_OK;
}

// Turns the plug-in's records into the dummy's symbol table. The table is attached only after
// every symbol has converted, so a failure part-way leaves the dummy without the new table.
int add_symbols(void *handle, int nsyms, const plugin_symbol_record *syms) {
  assert_called_plugin();
  auto *input = static_cast<plugin_input *>(handle);
  olib *obj = input->obj;
  if (nsyms < 0) return LDPS_ERR;
  // The extra slot keeps the request above zero bytes when nsyms is 0.
  auto **symptrs = static_cast<olib_symbol **>(olib_alloc(obj, sizeof(olib_symbol *) * (size_t(nsyms) + 1)));
  if (symptrs == nullptr) return LDPS_ERR;
  for (int n = 0; n < nsyms; ++n) {
    symptrs[n] = obj->target->make_empty_symbol(obj);
    if (symptrs[n] == nullptr) return LDPS_ERR;
    int status = asymbol_from_plugin_symbol(obj, symptrs[n], &syms[n]);
    if (status != LDPS_OK) return status;
  }
  olib_set_symtab(obj, symptrs, static_cast<unsigned>(nsyms));
  return LDPS_OK;
}

int get_input_file(const void *handle, plugin_input_file_record *file) {
  assert_called_plugin();
  (void)handle;
  (void)file;
  return LDPS_ERR;
}

// Gives the plug-in the input's bytes, read into memory on the first call and reused afterwards.
// The cache is tested before the descriptor, so a view already taken can still be returned after
// the file is released.
int get_view(const void *handle, const void **viewp) {
  assert_called_plugin();
  auto *input = static_cast<plugin_input *>(const_cast<void *>(handle));
  if (input->filesize < 0) einfo(_("%F%P: unsupported input file size: %s (%ld bytes)\n"), input->name, long(input->filesize));
  if (input->view_buffer.addr != nullptr && input->view_buffer.filesize == input->filesize &&
      input->view_buffer.offset == input->offset) {
    *viewp = input->view_buffer.addr;
    return LDPS_OK;
  }
  // The input's bytes start at its offset in the descriptor, which need not be 0. A closed
  // descriptor (-1) fails here.
  if (input->fd < 0 || lseek(input->fd, input->offset, SEEK_SET) != input->offset) return LDPS_ERR;
  // One byte more than the file size, so an empty input still gets a real allocation and a
  // non-null address for the cache test.
  auto *buffer = static_cast<char *>(olib_alloc(input->obj, static_cast<uint64_t>(input->filesize) + 1));
  if (buffer == nullptr) return LDPS_ERR;
  int64_t size = input->filesize;
  char *p = buffer;
  // A read may return less than asked. For 100 bytes, a first read of 60 moves p on by 60 and
  // leaves 40 to fetch; an interrupted read is retried without moving.
  while (size > 0) {
    ssize_t got = read(input->fd, p, static_cast<size_t>(size));
    if (got < 0) {
      if (errno == EINTR) continue;
      return LDPS_ERR;
    }
    if (got == 0) break;
    p += got;
    size -= got;
  }
  input->view_buffer.addr = buffer;
  input->view_buffer.filesize = input->filesize;
  input->view_buffer.offset = input->offset;
  *viewp = buffer;
  return LDPS_OK;
}

int release_input_file(const void *handle) {
  assert_called_plugin();
  auto *input = static_cast<plugin_input *>(const_cast<void *>(handle));
  if (input->fd != -1) {
    close(input->fd);
    // Marking the descriptor closed makes a second release harmless; otherwise it could close an
    // unrelated file that had since been given the same number.
    input->fd = -1;
  }
  return LDPS_OK;
}

// Whether a symbol the plug-in defines can be seen from outside the output.
bool is_visible_from_outside(const plugin_symbol_record *lsym, olib_link_hash_entry *blhe) {
  // In a relocatable link a later link may still refer to the symbol, so it counts as visible
  // whatever its visibility.
  if (olib_link_relocatable(&link_info)) return true;
  if (blhe->non_ir_ref_dynamic || link_info.export_dynamic || olib_link_dll(&link_info)) {
    // A version script that hides the name takes precedence over the symbol's own visibility.
    if (link_info.version_info != nullptr && olib_hide_sym_by_version(link_info.version_info, blhe->root.string))
      return false;
    return lsym->visibility == LDPV_DEFAULT || lsym->visibility == LDPV_PROTECTED;
  }
  return false;
}

// Tells the plug-in how the linker settled each of its symbols, by comparing the hash entry's
// owner with this input's dummy. The last argument is the answer for a definition needed only by
// possible outside users; the two service versions differ in nothing else.
int get_symbols(const void *handle, int nsyms, plugin_symbol_record *syms, int def_ironly_exp) {
  auto *input = static_cast<const plugin_input *>(handle);
  const olib *obj = input->obj;
  for (int n = 0; n < nsyms; ++n) {
    plugin_symbol_record &sym = syms[n];
    bool undefined_kind = sym.def == LDPK_UNDEF || sym.def == LDPK_WEAKUNDEF;
    olib_link_hash_entry *h = olib_link_hash_lookup(link_info.hash, sym.name, false, false, true);
    bool wrapper = false, wrapped = false;
    if (!undefined_kind) {
      if (h != nullptr && link_info.wrap_hash != nullptr) {
        olib_link_hash_entry *unwrapped = unwrap_hash_lookup(&link_info, const_cast<olib *>(obj), h);
        // A different entry after unwrapping means this definition stands in for a wrapped symbol.
        // References to the wrapped name reach it under another name, so it must later be reported
        // as needed.
        wrapper = unwrapped != h;
      }
    } else {
      // An undefined reference is looked up as the linker would bind it, with symbol wrapping
      // applied. If that gives another entry, the resolution describes the wrapper and not the
      // name the plug-in used.
      olib_link_hash_entry *w = olib_wrapped_link_hash_lookup(const_cast<olib *>(obj), &link_info, sym.name,
                                                              false, false, true);
      if (w != h) {
        wrapped = true;
        h = w;
      }
    }
    int res;
    if (h == nullptr) {
      // With no hash entry, nothing in the link mentions the name, so a definition is free for the
      // plug-in to drop.
      res = undefined_kind ? LDPR_UNDEF : LDPR_PREVAILING_DEF_IRONLY;
    } else if (h->type == olib_link_hash_undefined || h->type == olib_link_hash_undefweak) {
      res = LDPR_UNDEF;
    } else {
      if (h->type != olib_link_hash_defined && h->type != olib_link_hash_defweak &&
          h->type != olib_link_hash_common)
        einfo(_("%F%P: %s: plugin symbol table corrupt (sym type %d)\n"), called_plugin->name, int(h->type));
      // Common entries keep their section in a separate structure, so the union member must be
      // chosen by type before the owner is read.
      olib_section *owner_sec =
          h->type == olib_link_hash_common ? h->u.c.p->section : h->u.def.section;
      olib *owner = owner_sec->owner;
      bool by_dummy = owner != nullptr && (owner->flags & OLIB_PLUGIN) != 0;
      // A common symbol is treated like a reference here, because another object's definition may
      // satisfy it. The remaining kinds are definitions that either prevail or were pre-empted.
      if (undefined_kind || sym.def == LDPK_COMMON) {
        if (owner == link_info.output)
          res = LDPR_RESOLVED_EXEC;
        else if (owner == obj)
          res = LDPR_PREVAILING_DEF_IRONLY;
        else if (by_dummy)
          res = LDPR_RESOLVED_IR;
        else if (owner != nullptr && (owner->flags & OLIB_DYNAMIC) != 0)
          res = LDPR_RESOLVED_DYN;
        else
          res = LDPR_RESOLVED_EXEC;
      } else {
        if (owner == link_info.output)
          res = LDPR_PREEMPTED_REG;
        else if (owner == obj)
          res = LDPR_PREVAILING_DEF_IRONLY;
        else if (by_dummy)
          res = LDPR_PREEMPTED_IR;
        else
          res = LDPR_PREEMPTED_REG;
      }
      // Owned by this dummy is only a first answer. A definition also referenced by an ordinary
      // object becomes PREVAILING_DEF. Without such a reference, a default-visibility symbol in a
      // shared output becomes PREVAILING_DEF_IRONLY_EXP for version 2 callers and PREVAILING_DEF
      // for version 1, while a hidden one stays PREVAILING_DEF_IRONLY.
      if (res == LDPR_PREVAILING_DEF_IRONLY) {
        if (h->non_ir_ref_regular || wrapper)
          res = LDPR_PREVAILING_DEF;
        else if (wrapped)
          res = LDPR_RESOLVED_IR;
        else if (is_visible_from_outside(&sym, h))
          res = def_ironly_exp;
      }
    }
    sym.resolution = res;
    if (report_plugin_symbols) {
      static const char *const kinds[] = {"DEF", "WEAKDEF", "UNDEF", "WEAKUNDEF", "COMMON"};
      static const char *const visibilities[] = {"DEFAULT", "PROTECTED", "INTERNAL", "HIDDEN"};
      char kind_text[48], vis_text[48];
      if (sym.def <= LDPK_COMMON)
        std::snprintf(kind_text, sizeof kind_text, "%s", kinds[sym.def]);
      else
        std::snprintf(kind_text, sizeof kind_text, _("unknown LTO kind value %x"), unsigned(sym.def));
      if (sym.visibility >= 0 && sym.visibility <= LDPV_HIDDEN)
        std::snprintf(vis_text, sizeof vis_text, "%s", visibilities[sym.visibility]);
      else
        std::snprintf(vis_text, sizeof vis_text, _("unknown LTO visibility value %x"), unsigned(sym.visibility));
      einfo(_("%P: %pB: symbol `%s' definition: %s, visibility: %s, resolution: %s\n"), obj, sym.name, kind_text,
            vis_text, lto_resolution_str[res]);
    }
  }
  return LDPS_OK;
}

int get_symbols_v1(const void *handle, int nsyms, plugin_symbol_record *syms) {
  assert_called_plugin();
  return get_symbols(handle, nsyms, syms, LDPR_PREVAILING_DEF);
}

int get_symbols_v2(const void *handle, int nsyms, plugin_symbol_record *syms) {
  assert_called_plugin();
  return get_symbols(handle, nsyms, syms, LDPR_PREVAILING_DEF_IRONLY_EXP);
}

lang_input_statement *add_plugin_output(const char *name, lang_input_file_enum kind) {
  lang_input_statement *is = lang_add_input_file(xstrdup(name), kind, nullptr);
  // Marks the file as plug-in output, which sets it apart from inputs named by the user.
  if (is != nullptr) is->flags.lto_output = 1;
  return is;
}

int add_input_file(const char *pathname) {
  assert_called_plugin();
  return add_plugin_output(pathname, lang_input_file_is_file_enum) != nullptr ? LDPS_OK : LDPS_ERR;
}

int add_input_library(const char *pathname) {
  assert_called_plugin();
  return add_plugin_output(pathname, lang_input_file_is_l_enum) != nullptr ? LDPS_OK : LDPS_ERR;
}

int set_extra_library_path(const char *path) {
  assert_called_plugin();
  tarqfile_add_library_path(xstrdup(path), false);
  return LDPS_OK;
}

// Unlike the other services this does not assert a running plug-in. Levels other than info and
// warning, unknown ones included, are treated as errors, and only LDPL_FATAL gets the %F prefix.
int message(int level, const char *format, ...) {
  va_list args;
  va_start(args, format);
  switch (level) {
    case LDPL_INFO: {
      vfinfo(stdout, format, args, false);
      std::putchar('\n');
      break;
    }
    case LDPL_WARNING: {
      std::string text = std::string("%P: warning: ") + format + "\n";
      vfinfo(stdout, text.c_str(), args, true);
      break;
    }
    default: {
      std::string text = std::string(level == LDPL_FATAL ? "%F" : "%X") + "%P: error: " + format + "\n";
      // Flushing stdout first keeps earlier messages ahead of the error when both streams go to
      // the same place.
      std::fflush(stdout);
      vfinfo(stderr, text.c_str(), args, true);
      std::fflush(stderr);
      break;
    }
  }
  va_end(args);
  return LDPS_OK;
}

// The clean-up function handed to the library for a claimed object: the
// object itself needs nothing.
void plugin_cleanup(olib *) {}

// Makes the object that stands in for a claimed file. It is modelled on the source file, or on the
// output when the source's target is the plug-in target and so gives no real object format to
// copy.
olib *plugin_get_ir_dummy_olib(const char *name, olib *srctemplate) {
  bool from_output = olib_plugin_target_p(srctemplate->target);
  olib *templ = from_output ? link_info.output : srctemplate;
  std::string dummy_name = std::string(name) + " (symbol from plugin)";
  olib *obj = olib_create(xstrdup(dummy_name.c_str()), templ);
  if (obj != nullptr) {
    // OLIB_PLUGIN is how the rest of the code recognises a dummy: it is not offered for claiming,
    // its notice events are ignored, and its definitions give way to real ones.
    obj->flags |= OLIB_LINKER_CREATED | OLIB_PLUGIN;
    bool ok = olib_make_writable(obj);
    // The dummy is written out and read back: it needs a machine for its
    // header to be read as the output's own format again.
    if (ok && from_output) olib_set_arch_info(obj, link_info.output->arch_info);
    if (ok && !from_output) {
      olib_set_arch_info(obj, srctemplate->arch_info);
      // The small-data size matters to no target this library links.
      ok = srctemplate->target->copy_private_olib_data(srctemplate, obj);
    }
    if (ok && olib_make_section_anyway_with_flags(obj, ".text",
                                                  SEC_CODE | SEC_HAS_CONTENTS | SEC_READONLY | SEC_ALLOC | SEC_LOAD |
                                                      SEC_KEEP | SEC_EXCLUDE) != nullptr)
      return obj;
  }
  einfo(_("%F%P: could not create dummy IR olib: %E\n"));
  return nullptr;
}

// Offers an input to the plug-ins and returns a clean-up function if one claims it, or null if
// not. The answer is stored in plugin_format, so asking again about the same input does not run
// the handlers a second time.
olib_cleanup plugin_object_p(olib *input_obj) {
  if ((input_obj->flags & OLIB_PLUGIN) != 0) return nullptr;
  if (input_obj->plugin_format != olib_plugin_unknown)
    return input_obj->plugin_format == olib_plugin_yes ? plugin_cleanup : nullptr;

  olib *obj = plugin_get_ir_dummy_olib(input_obj->filename, input_obj);
  auto *input = static_cast<plugin_input *>(olib_alloc(obj, sizeof(plugin_input)));
  if (input == nullptr) einfo(_("%F%P: plugin failed to allocate memory for input: %s\n"), olib_errmsg(olib_get_error()));
  // Zeroing matters for the view buffer, whose null address means no cached view.
  std::memset(input, 0, sizeof *input);
  plugin_input_file_record file{};
  if (!olib_plugin_open_input(input_obj, &file)) {
    olib_close(obj);
    return nullptr;
  }
  if (std::strcmp(file.name, input_obj->filename) == 0) file.name = plugin_strdup(obj, input_obj->filename);
  file.handle = input;
  input->obj = obj;
  input->input_obj = input_obj;
  input->fd = file.fd;
  input->offset = file.offset;
  input->filesize = file.filesize;
  input->name = plugin_strdup(obj, input_obj->filename);

  int claimed = 0;
  // Plug-ins are asked in load order and the first to claim the file ends the search. A failing
  // status does not end it by itself; the error is reported after the loop.
  for (plugin_record *p = plugins_list; p != nullptr && claimed == 0; p = p->next) {
    if (p->claim_file_handler == nullptr) continue;
    called_plugin = p;
    int status = p->claim_file_handler(&file, &claimed);
    called_plugin = nullptr;
    if (status != LDPS_OK) error_plugin = p->name;
  }
  if (error_plugin != nullptr)
    einfo(_("%F%P: %s: plugin reported error claiming file\n"), plugin_error_plugin());

  // Outside the plug-in target the descriptor is closed once the handlers have run, claimed or
  // not. Later get_view calls for that input succeed only from the cached buffer.
  if (input->fd != -1 && !olib_plugin_target_p(input_obj->target)) {
    close(input->fd);
    input->fd = -1;
  }

  if (claimed != 0) {
    // The dummy is recorded on the input so that plugin_maybe_claim can find it, then switched
    // from writing to reading so the linker can load its symbols like those of any other object.
    input_obj->plugin_format = olib_plugin_yes;
    input_obj->plugin_dummy = obj;
    if (!olib_make_readable(obj)) einfo(_("%F%P: could not create dummy IR olib: %E\n"));
    // The dummy is read back from its written form, where SEC_KEEP has no
    // flag of its own: without it the excluded sections would count as
    // discarded and the plug-in's definitions as undefined.
    for (olib_section *sec = obj->sections; sec != nullptr; sec = sec->next) sec->flags |= SEC_KEEP;
    obj->no_export = input_obj->no_export;
    return plugin_cleanup;
  }
  input_obj->plugin_format = olib_plugin_no;
  // The plug-in's handle lives in the dummy's memory, so it is no longer valid after a declined
  // file.
  olib_close(obj);
  return nullptr;
}

}  // namespace

// Only opens the library and records it; its code is first called in plugin_load_plugins, after
// the options that follow have been collected. The name is not copied and must stay valid.
void plugin_opt_plugin(const char *name) {
  void *handle = dlopen(name, RTLD_NOW);
  if (handle == nullptr) einfo(_("%F%P: %s: error loading plugin: %s\n"), name, dlerror());
  for (plugin_record *p = plugins_list; p != nullptr; p = p->next)
    if (p->dlhandle == handle) {
      einfo(_("%P: %s: duplicated plugin\n"), name);
      // Opening a library that is already loaded yields the same handle and adds a reference,
      // which is given back here.
      dlclose(handle);
      return;
    }
  auto *record = static_cast<plugin_record *>(xmalloc(sizeof(plugin_record)));
  std::memset(record, 0, sizeof *record);
  record->name = name;
  record->dlhandle = handle;
  record->args_tail = &record->args;
  *plugins_tail_chain_ptr = record;
  plugins_tail_chain_ptr = &record->next;
  last_plugin = record;
  last_plugin_args_tail_chain_ptr = &record->args;
}

// Attaches an option to the plug-in most recently added, so the plug-in must come before its
// options. Returns -1 if there is none yet.
int plugin_opt_plugin_arg(const char *arg) {
  if (last_plugin == nullptr) {
    error_plugin = _("<no plugin>");
    return -1;
  }
  // Options meant for the driver that runs the linker pass through it.
  const char *p = arg;
  if (*p == '-') {
    ++p;
    if (*p == '-') ++p;
    // Skips up to two leading dashes, so "-pass-through=x" and "--pass-through=x" are both
    // accepted and dropped. Without a dash the text is passed on like any other option.
    if (std::strncmp(p, "pass-through=", 13) == 0) return 0;
  }
  auto *newarg = static_cast<plugin_arg *>(xmalloc(sizeof(plugin_arg)));
  newarg->next = nullptr;
  newarg->arg = arg;
  *last_plugin_args_tail_chain_ptr = newarg;
  last_plugin_args_tail_chain_ptr = &newarg->next;
  last_plugin->n_args++;
  return 0;
}

void plugin_load_plugins(void) {
  if (plugins_list == nullptr) return;
  size_t max_args = 0;
  for (plugin_record *p = plugins_list; p != nullptr; p = p->next) max_args = std::max(max_args, p->n_args);
  // Room for 17 fixed entries, one terminator and the longest option list. With plug-ins taking 2
  // and 5 options that is 23 entries.
  size_t size = 17 + 1 + max_args;
  auto *tv = static_cast<plugin_tv_entry *>(xmalloc(size * sizeof(plugin_tv_entry)));
  std::memset(tv, 0, size * sizeof(plugin_tv_entry));
  auto fn = [](auto f) { return reinterpret_cast<void *>(f); };
  size_t n = 0;
  auto put_fn = [&](int32_t tag, void *f) {
    tv[n].tv_tag = tag;
    tv[n++].tv_u.tv_function = f;
  };
  // The message service comes first, so a plug-in reading the vector in order can report problems
  // with the entries after it.
  put_fn(LDPT_MESSAGE, fn(message));
  tv[n].tv_tag = LDPT_API_VERSION;
  tv[n++].tv_u.tv_val = 1;
  tv[n].tv_tag = LDPT_GNU_LD_VERSION;
  tv[n++].tv_u.tv_val = 235;
  tv[n].tv_tag = LDPT_LINKER_OUTPUT;
  // Output kinds as numbers: 0 relocatable, 1 position-dependent executable, 2 shared library, 3
  // for the rest.
  tv[n++].tv_u.tv_val = olib_link_relocatable(&link_info) ? 0
                        : olib_link_pde(&link_info)       ? 1
                        : olib_link_dll(&link_info)       ? 2
                                                          : 3;
  tv[n].tv_tag = LDPT_OUTPUT_NAME;
  tv[n++].tv_u.tv_string = output_filename;
  put_fn(LDPT_REGISTER_CLAIM_FILE_HOOK, fn(register_claim_file));
  put_fn(LDPT_REGISTER_ALL_SYMBOLS_READ_HOOK, fn(register_all_symbols_read));
  put_fn(LDPT_REGISTER_CLEANUP_HOOK, fn(register_cleanup));
  put_fn(LDPT_ADD_SYMBOLS, fn(add_symbols));
  put_fn(LDPT_GET_INPUT_FILE, fn(get_input_file));
  put_fn(LDPT_GET_VIEW, fn(get_view));
  put_fn(LDPT_RELEASE_INPUT_FILE, fn(release_input_file));
  put_fn(LDPT_GET_SYMBOLS, fn(get_symbols_v1));
  put_fn(LDPT_GET_SYMBOLS_V2, fn(get_symbols_v2));
  put_fn(LDPT_ADD_INPUT_FILE, fn(add_input_file));
  put_fn(LDPT_ADD_INPUT_LIBRARY, fn(add_input_library));
  put_fn(LDPT_SET_EXTRA_LIBRARY_PATH, fn(set_extra_library_path));
  // Must agree with the 17 used for the allocation. Adding a service means changing both numbers.
  ASSERT(n == 17);

  for (plugin_record *p = plugins_list; p != nullptr; p = p->next) {
    auto onload = reinterpret_cast<onload_fn>(dlsym(p->dlhandle, "onload"));
    if (onload == nullptr) onload = reinterpret_cast<onload_fn>(dlsym(p->dlhandle, "_onload"));
    if (onload == nullptr) einfo(_("%F%P: %s: error loading plugin: %s\n"), p->name, dlerror());
    // Every plug-in reuses the same vector, with its own options written from index 17 on. With 2
    // options the terminator lands at index 19, which hides entries left by a plug-in that had
    // more.
    size_t k = n;
    for (plugin_arg *a = p->args; a != nullptr; a = a->next) {
      tv[k].tv_tag = LDPT_OPTION;
      tv[k++].tv_u.tv_string = a->arg;
    }
    tv[k].tv_tag = LDPT_NULL;
    tv[k].tv_u.tv_val = 0;
    called_plugin = p;
    int rv = onload(tv);
    called_plugin = nullptr;
    if (rv != LDPS_OK) einfo(_("%F%P: %s: plugin error: %d\n"), p->name, rv);
  }
  // The vector is gone after loading, so a plug-in has to copy the service pointers it wants
  // during onload.
  free(tv);

  orig_notice_all = link_info.notice_all;
  orig_callbacks = link_info.callbacks != nullptr ? link_info.callbacks : &link_callbacks;
  // Copies the whole callback table and replaces only notice, so the other events still go to the
  // original functions. Notices are then forced on for all symbols, since the reference marks must
  // not miss any.
  plugin_callbacks = *orig_callbacks;
  plugin_callbacks.notice = plugin_notice;
  link_info.notice_all = true;
  link_info.plugin_active = true;
  link_info.callbacks = &plugin_callbacks;
  // Done after all onload calls, so the claim handlers are registered before any input is offered.
  register_tarq_plugin_object_p(plugin_object_p);
}

// Puts the dummy in place of a claimed file in the input statement. The pointer to the dummy is
// fetched first because it is stored in the object that may then be closed.
bool plugin_maybe_claim(lang_input_statement *entry) {
  ASSERT(entry->header.type == lang_input_statement_enum);
  if (plugin_object_p(entry->the_olib) == nullptr) return false;
  olib *obj = entry->the_olib->plugin_dummy;
  if (entry->the_olib->parent_archive == nullptr) olib_close(entry->the_olib);
  entry->the_olib = obj;
  entry->flags.claimed = 1;
  return true;
}

int plugin_call_all_symbols_read(void) {
  // Set before the handlers run, so that real definitions arriving from now on, such as those in
  // files the plug-ins add, may replace the dummies' definitions in plugin_notice.
  no_more_claiming = true;
  for (plugin_record *p = plugins_list; p != nullptr; p = p->next) {
    if (p->all_symbols_read_handler == nullptr) continue;
    called_plugin = p;
    int rv = p->all_symbols_read_handler();
    called_plugin = nullptr;
    // A failure does not stop the remaining plug-ins from being called. The result is -1 if any
    // error is on record, including one from an earlier stage.
    if (rv != LDPS_OK) error_plugin = p->name;
  }
  return error_plugin != nullptr ? -1 : 0;
}

void plugin_call_cleanup(void) {
  for (plugin_record *p = plugins_list; p != nullptr; p = p->next) {
    if (p->cleanup_handler != nullptr && !p->cleanup_done) {
      p->cleanup_done = true;
      called_plugin = p;
      int rv = p->cleanup_handler();
      called_plugin = nullptr;
      if (rv != LDPS_OK) info_msg(_("%P: %s: error in plugin cleanup: %d (ignored)\n"), p->name, rv);
    }
    // The library is unloaded only after its handler has returned. Clearing the handle stops a
    // repeated clean-up from closing it twice.
    if (p->dlhandle != nullptr) {
      dlclose(p->dlhandle);
      p->dlhandle = nullptr;
    }
  }
}

const char *plugin_error_plugin(void) { return error_plugin != nullptr ? error_plugin : _("<no plugin>"); }

bool plugin_notice(olib_link_info *info, olib_link_hash_entry *h, olib_link_hash_entry *inh, olib *obj,
                   olib_section *section, uint64_t value, uint32_t flags) {
  // The original entry is kept for the forwarded call, because h may be moved on to the symbol
  // behind a warning.
  olib_link_hash_entry *orig_h = h;
  if (h != nullptr) {
    bool ref = false;
    if (h->type == olib_link_hash_warning) h = h->u.i.link;
    if (obj != nullptr && (obj->flags & OLIB_PLUGIN) != 0) {
      // Events from the dummies change nothing.
    } else if (olib_is_ind_section(section) || (flags & SYM_INDIRECT) != 0) {
      if (h->type != olib_link_hash_new || inh->type == olib_link_hash_new) {
        if ((obj->flags & OLIB_DYNAMIC) == 0)
          inh->non_ir_ref_regular = true;
        else
          inh->non_ir_ref_dynamic = true;
      }
      if (h->type != olib_link_hash_new) ref = true;
    } else if ((flags & SYM_WARNING) != 0 || (flags & SYM_CONSTRUCTOR) != 0) {
      // Nothing to mark.
    } else if (olib_is_und_section(section)) {
      // When only a dummy has referred to the symbol so far, the real object takes over as the one
      // recorded for the undefined reference.
      if ((h->type == olib_link_hash_undefined || h->type == olib_link_hash_undefweak) &&
          (h->u.undef.obj == nullptr || (h->u.undef.obj->flags & OLIB_PLUGIN) != 0))
        h->u.undef.obj = obj;
      ref = true;
    } else if (olib_is_com_section(section)) {
      // A common symbol from a dummy is turned back into a weak undefined one, so the real common
      // now arriving takes its place instead of being merged with it.
      if (h->type == olib_link_hash_common && (h->u.c.p->section->owner->flags & OLIB_PLUGIN) != 0) {
        olib *owner = h->u.c.p->section->owner;
        h->type = olib_link_hash_undefweak;
        h->u.undef.obj = owner;
      }
      ref = true;
    } else if (info->plugin_all_symbols_read || no_more_claiming) {
      olib_section *sym_sec = nullptr;
      if (h->type == olib_link_hash_defined || h->type == olib_link_hash_defweak)
        sym_sec = h->u.def.section;
      else if (h->type == olib_link_hash_common)
        sym_sec = h->u.c.p->section;
      // The same step for real definitions: a dummy's definition is downgraded first, so the
      // incoming one does not count as a second definition. Before all symbols are read this is
      // not done, and the dummy's definition stands.
      if (sym_sec != nullptr && sym_sec->owner != nullptr && (sym_sec->owner->flags & OLIB_PLUGIN) != 0) {
        olib *owner = sym_sec->owner;
        h->type = olib_link_hash_undefweak;
        h->u.undef.obj = owner;
      }
    }
    if (ref) {
      // These marks are what get_symbols relies on. A reference from a regular object forces a
      // definition to be kept, while one from a shared library only makes it a candidate for
      // outside visibility.
      if ((obj->flags & OLIB_DYNAMIC) == 0)
        h->non_ir_ref_regular = true;
      else
        h->non_ir_ref_dynamic = true;
    }
  }
  // The original callback sees only what it would have seen without plug-ins: all events if it had
  // asked for them, otherwise just the names in the notice table.
  if (orig_h == nullptr || orig_notice_all ||
      (info->notice_hash != nullptr && olib_hash_lookup(info->notice_hash, orig_h->root.string, false, false) != nullptr))
    return orig_callbacks->notice(info, orig_h, inh, obj, section, value, flags);
  return true;
}
