// The plug-in object target: recognition delegated to the linker's
// registered recogniser, the input-file record a claim-file hook receives,
// and the symbol table of a claimed object, whose definitions sit in fake
// sections because the plug-in reports no sections.
//
// Without a registered recogniser the library loads plug-ins itself: the
// one file named with olib_plugin_set_plugin, or else every plug-in of the
// "olib-plugins" directory of the installation the program runs from. Each
// is loaded afresh for every object, given a small transfer vector (message,
// claim-file registration, symbol reporting) and unloaded again, so the
// symbols a plug-in reports are copied into the object's pool before that.
#include "olib/plugin.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "olib/olib.h"
#include "olib/simple_formats.h"
#include "support/filenames.h"
#include "support/xmalloc.h"

namespace {

olib_cleanup (*tarq_plugin_object_p)(olib *obj) = nullptr;

// A plug-in found for the library's own loading (never freed).
struct plugin_library_entry {
  int (*claim_file)(const plugin_input_file_record *file, int *claimed);
  bool has_symbol_type;
  plugin_library_entry *next;
  char *plugin_name;
};

char *plugin_name = nullptr;
char *plugin_program_name = nullptr;
plugin_library_entry *plugin_list = nullptr;
plugin_library_entry *current_plugin = nullptr;
int has_plugin_list = -1;

// Where an installation keeps its plug-ins, below the configured prefix;
// both are relocated to the installation the program runs from.
constexpr const char *configured_prefix = "/usr/local";
constexpr const char *plugin_directories[] = {"/lib/olib-plugins", "/bin/../lib/olib-plugins"};

constexpr olib_section fake_section(uint32_t flags) {
  olib_section sec{};
  sec.name = "plug";
  sec.flags = flags;
  return sec;
}

olib_section fake_text_section = fake_section(SEC_ALLOC | SEC_LOAD | SEC_CODE | SEC_HAS_CONTENTS);
olib_section fake_data_section = fake_section(SEC_ALLOC | SEC_LOAD | SEC_DATA | SEC_HAS_CONTENTS);
olib_section fake_bss_section = fake_section(SEC_ALLOC);
olib_section fake_common_section = fake_section(SEC_IS_COMMON);

void report_stub(void) { olib_assert("plugin", 0); }

const plugin_object_symbols *symbols_of(olib *obj) {
  return static_cast<const plugin_object_symbols *>(obj->private_data);
}

// Where a plug-in symbol goes; definitions of unknown kind or type are put
// in the text section so that every symbol has a defined home.
void place_symbol(const plugin_object_symbols *table, const plugin_symbol_record &ps, olib_symbol *sym) {
  sym->flags = SYM_GLOBAL;
  switch (ps.def) {
    case 3:
      sym->flags |= SYM_WEAK;
      [[fallthrough]];
    case 2:
      sym->section = olib_und_section_ptr;
      return;
    case 4:
      sym->section = &fake_common_section;
      return;
    case 1:
      sym->flags |= SYM_WEAK;
      break;
    case 0:
      break;
    default:
      olib_assert("plugin", 0);
      break;
  }
  sym->section = &fake_text_section;
  if (table->has_symbol_type && ps.symbol_type == 2)
    sym->section = ps.section_kind == 1 ? &fake_bss_section : &fake_data_section;
  else if (table->has_symbol_type && ps.symbol_type > 2)
    olib_assert("plugin", 0);
}

int64_t plugin_get_symtab_upper_bound(olib *obj) {
  const plugin_object_symbols *table = symbols_of(obj);
  const int64_t count = table != nullptr ? table->nsyms : 0;
  OLIB_ASSERT(count >= 0);
  return (count < 0 ? 1 : count + 1) * static_cast<int64_t>(sizeof(olib_symbol *));
}

int64_t plugin_canonicalize_symtab(olib *obj, olib_symbol **location) {
  const plugin_object_symbols *table = symbols_of(obj);
  if (table == nullptr) return 0;
  for (int32_t i = 0; i < table->nsyms; i++) {
    auto *sym = static_cast<olib_symbol *>(olib_zalloc(obj, sizeof(olib_symbol)));
    if (sym == nullptr) return -1;
    const plugin_symbol_record &ps = table->syms[i];
    sym->owner = obj;
    sym->name = ps.name;
    sym->value = 0;
    sym->udata.p = const_cast<plugin_symbol_record *>(&ps);
    place_symbol(table, ps, sym);
    location[i] = sym;
  }
  return table->nsyms;
}

void plugin_print_symbol(olib *, void *, olib_symbol *, int) { report_stub(); }
int plugin_sizeof_headers(olib *, olib_link_info *) {
  report_stub();
  return 0;
}
const char *plugin_core_file_failing_command(olib *) {
  report_stub();
  return nullptr;
}
int plugin_core_file_failing_signal(olib *) {
  report_stub();
  return 0;
}
int plugin_core_file_pid(olib *) {
  report_stub();
  return 0;
}
bool plugin_print_private_olib_data(olib *, void *) {
  report_stub();
  return true;
}
bool plugin_copy_private_symbol_data(olib *, olib_symbol *, olib *, olib_symbol *) {
  report_stub();
  return true;
}
bool plugin_copy_private_section_data(olib *, olib_section *, olib *, olib_section *) {
  report_stub();
  return true;
}
bool plugin_copy_private_olib_data(olib *, olib *) {
  report_stub();
  return true;
}

// ---------------------------------------------------------------------------
// The library's own plug-in loading.

// One entry of the transfer vector "onload" receives.
struct plugin_tv_entry {
  int32_t tag;
  union {
    int val;
    const char *string;
    void *function;
  } value;
};
enum : int32_t { tv_null = 0, tv_register_claim_file = 5, tv_add_symbols = 8, tv_message = 11, tv_add_symbols_v2 = 33 };
enum : int { plugin_ok = 0, plugin_error = 3 };

using plugin_claim_file_handler = int (*)(const plugin_input_file_record *file, int *claimed);
using plugin_onload = int (*)(plugin_tv_entry *tv);

int message(int, const char *format, ...) {
  va_list args;
  va_start(args, format);
  std::printf("olib plugin: ");
  std::vprintf(format, args);
  std::putchar('\n');
  va_end(args);
  return plugin_ok;
}

int register_claim_file(plugin_claim_file_handler handler) {
  current_plugin->claim_file = handler;
  return plugin_ok;
}

char *pool_copy(olib *obj, const char *text) {
  if (text == nullptr) return nullptr;
  const size_t size = std::strlen(text) + 1;
  auto *copy = static_cast<char *>(olib_alloc(obj, size));
  if (copy != nullptr) std::memcpy(copy, text, size);
  return copy;
}

// The plug-in is unloaded once its claim-file hook returns, and the array it
// reported may live in its image: the object keeps a copy of its own.
int add_symbols(void *handle, int nsyms, const plugin_symbol_record *syms) {
  auto *obj = static_cast<olib *>(handle);
  if (nsyms < 0 || (nsyms != 0 && syms == nullptr)) return plugin_error;
  auto *table = static_cast<plugin_object_symbols *>(olib_zalloc(obj, sizeof(plugin_object_symbols)));
  auto *copy = static_cast<plugin_symbol_record *>(
      olib_alloc(obj, static_cast<uint64_t>(nsyms) * sizeof(plugin_symbol_record) + 1));
  if (table == nullptr || copy == nullptr) return plugin_error;
  for (int i = 0; i < nsyms; i++) {
    copy[i] = syms[i];
    copy[i].name = pool_copy(obj, syms[i].name);
    copy[i].version = pool_copy(obj, syms[i].version);
    copy[i].comdat_key = pool_copy(obj, syms[i].comdat_key);
    if ((syms[i].name != nullptr && copy[i].name == nullptr) ||
        (syms[i].version != nullptr && copy[i].version == nullptr) ||
        (syms[i].comdat_key != nullptr && copy[i].comdat_key == nullptr))
      return plugin_error;
  }
  table->nsyms = nsyms;
  table->syms = copy;
  table->has_symbol_type = current_plugin != nullptr && current_plugin->has_symbol_type;
  obj->private_data = table;
  if (nsyms != 0) obj->flags |= OLIB_HAS_SYMS;
  return plugin_ok;
}

int add_symbols_v2(void *handle, int nsyms, const plugin_symbol_record *syms) {
  if (current_plugin != nullptr) current_plugin->has_symbol_type = true;
  return add_symbols(handle, nsyms, syms);
}

// A plug-in given by a bare name is the file of that name in the current
// directory, not whatever library of that name the loader's own search
// would find.
std::string loadable_path(const char *name) {
  if (std::strchr(name, '/') != nullptr) return name;
  return std::string("./") + name;
}

// Loads one plug-in and offers it the object; in list-building mode only
// records it. 1 when the plug-in claimed the object.
int try_load_plugin(const char *name, plugin_library_entry *entry, olib *obj, bool build_list) {
  if (current_plugin != nullptr) {
    current_plugin->claim_file = nullptr;
    current_plugin->has_symbol_type = false;
  }
  if (entry != nullptr) name = entry->plugin_name;
  void *library = dlopen(loadable_path(name).c_str(), RTLD_NOW);
  if (library == nullptr) {
    if (!build_list) _olib_error_handler("Failed to load plugin '%s', reason: %s\n", name, dlerror());
    return 0;
  }
  if (entry == nullptr) {
    entry = static_cast<plugin_library_entry *>(std::calloc(1, sizeof(plugin_library_entry)));
    char *copy = entry != nullptr ? strdup(name) : nullptr;
    if (copy == nullptr) {
      std::free(entry);
      dlclose(library);
      return 0;
    }
    entry->plugin_name = copy;
    entry->next = plugin_list;
    plugin_list = entry;
  }
  current_plugin = entry;
  int result = 0;
  auto onload = reinterpret_cast<plugin_onload>(build_list ? nullptr : dlsym(library, "onload"));
  if (onload != nullptr) {
    plugin_tv_entry tv[5] = {};
    tv[0].tag = tv_message;
    tv[0].value.function = reinterpret_cast<void *>(message);
    tv[1].tag = tv_register_claim_file;
    tv[1].value.function = reinterpret_cast<void *>(register_claim_file);
    tv[2].tag = tv_add_symbols;
    tv[2].value.function = reinterpret_cast<void *>(add_symbols);
    tv[3].tag = tv_add_symbols_v2;
    tv[3].value.function = reinterpret_cast<void *>(add_symbols_v2);
    tv[4].tag = tv_null;
    if (onload(tv) == plugin_ok) {
      obj->plugin_format = olib_plugin_no;
      plugin_input_file_record file{};
      if (entry->claim_file != nullptr && olib_plugin_open_input(obj, &file)) {
        int claimed = 0;
        entry->claim_file(&file, &claimed);
        ::close(file.fd);
        if (claimed) {
          obj->plugin_format = olib_plugin_yes;
          result = 1;
        }
      }
    }
  }
  dlclose(library);
  return result;
}

// Fills the plug-in list from the installation's plug-in directories, once.
void build_plugin_list(olib *obj) {
  dev_t last_dev = 0;
  ino_t last_ino = 0;
  const std::string bin_dir = std::string(configured_prefix) + "/bin";
  for (const char *suffix : plugin_directories) {
    const std::string wanted = std::string(configured_prefix) + suffix;
    char *dir = make_relative_prefix(plugin_program_name, bin_dir.c_str(), wanted.c_str());
    if (dir == nullptr) continue;
    struct stat st;
    if (::stat(dir, &st) != 0 || !S_ISDIR(st.st_mode) ||
        (st.st_ino != 0 && st.st_ino == last_ino && st.st_dev == last_dev)) {
      std::free(dir);
      continue;
    }
    last_dev = st.st_dev;
    last_ino = st.st_ino;
    if (DIR *d = opendir(dir)) {
      while (const dirent *ent = readdir(d)) {
        char *full = concat(dir, "/", ent->d_name, nullptr);
        struct stat file_st;
        if (::stat(full, &file_st) == 0 && S_ISREG(file_st.st_mode)) try_load_plugin(full, nullptr, obj, true);
        std::free(full);
      }
      closedir(d);
    }
    std::free(dir);
  }
  has_plugin_list = plugin_list != nullptr;
}

int load_plugin(olib *obj) {
  if (plugin_name != nullptr) {
    // The named file's entry is made on its first load and reused after.
    plugin_library_entry *entry =
        plugin_list != nullptr && std::strcmp(plugin_list->plugin_name, plugin_name) == 0 ? plugin_list : nullptr;
    return try_load_plugin(plugin_name, entry, obj, false);
  }
  if (plugin_program_name == nullptr) return 0;
  if (has_plugin_list < 0) build_plugin_list(obj);
  for (plugin_library_entry *p = plugin_list; p != nullptr; p = p->next)
    if (try_load_plugin(nullptr, p, obj, false)) return 1;
  return 0;
}

}  // namespace

void register_tarq_plugin_object_p(olib_cleanup (*recogniser)(olib *obj)) { tarq_plugin_object_p = recogniser; }

bool olib_link_plugin_object_p(olib *obj) {
  return tarq_plugin_object_p != nullptr && tarq_plugin_object_p(obj) != nullptr;
}

bool olib_plugin_target_p(const olib_target *target) { return target == &plugin_vec; }

olib_cleanup olib_plugin_object_p(olib *obj) {
  if (tarq_plugin_object_p != nullptr) return tarq_plugin_object_p(obj);
  if (obj->plugin_format == olib_plugin_unknown && !load_plugin(obj)) return nullptr;
  return obj->plugin_format == olib_plugin_yes ? _olib_void_olib : nullptr;
}

void olib_plugin_set_program_name(const char *name) {
  std::free(plugin_program_name);
  plugin_program_name = name != nullptr ? strdup(name) : nullptr;
}

void olib_plugin_set_plugin(const char *file) {
  std::free(plugin_name);
  plugin_name = file != nullptr ? strdup(file) : nullptr;
}

bool olib_plugin_specified_p(void) { return plugin_list != nullptr; }

bool olib_plugin_open_input(olib *obj, plugin_input_file_record *file) {
  // A member of a normal archive is read from the outermost archive file; a
  // thin archive's member is a file of its own.
  olib *outer = obj;
  while (outer->parent_archive != nullptr && !outer->parent_archive->is_thin_archive) outer = outer->parent_archive;
  if (outer != obj && obj->member_data == nullptr) return false;
  file->name = outer->filename;
  if (outer->stream == nullptr && olib_open_file(outer) == nullptr) return false;
  const int fd = ::open(file->name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  file->fd = fd;
  if (outer == obj) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      ::close(fd);
      return false;
    }
    file->offset = 0;
    file->filesize = st.st_size;
  } else {
    file->offset = static_cast<int64_t>(obj->origin);
    file->filesize = static_cast<int64_t>(static_cast<member_header_info *>(obj->member_data)->parsed_size);
  }
  file->handle = obj;
  return true;
}

constinit const olib_target plugin_vec = [] {
  olib_target t = olib_archive_target(olib_filler_target("plugin", olib_target_unknown_flavour, OLIB_ENDIAN_LITTLE,
                                                         0x1ff, 0x177, 0, '/', 15, 255, nullptr));
  t.core_file_matches_executable_p = generic_core_file_matches_executable_p;
  t.check_format[olib_object] = olib_plugin_object_p;
  t.get_symtab_upper_bound = plugin_get_symtab_upper_bound;
  t.canonicalize_symtab = plugin_canonicalize_symtab;
  t.make_empty_symbol = _olib_generic_make_empty_symbol;
  t.get_symbol_info = [](olib *, olib_symbol *sym, olib_symbol_info_record *ret) { olib_symbol_info(sym, ret); };
  t.print_symbol = plugin_print_symbol;
  t.sizeof_headers = plugin_sizeof_headers;
  t.core_file_failing_command = plugin_core_file_failing_command;
  t.core_file_failing_signal = plugin_core_file_failing_signal;
  t.core_file_pid = plugin_core_file_pid;
  t.print_private_olib_data = plugin_print_private_olib_data;
  t.copy_private_symbol_data = plugin_copy_private_symbol_data;
  t.copy_private_section_data = plugin_copy_private_section_data;
  t.copy_private_olib_data = plugin_copy_private_olib_data;
  return t;
}();
