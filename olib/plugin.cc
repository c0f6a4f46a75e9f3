// The plug-in object target: recognition delegated to the linker's
// registered recogniser, the input-file record a claim-file hook receives,
// and the symbol table of a claimed object, whose definitions sit in fake
// sections because the plug-in reports no sections.
//
// The library never loads plug-in libraries by itself: the linker loads the
// ones it is told about and registers its recogniser. Without one, nothing
// is recognised as a plug-in object.
#include "olib/plugin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "olib/olib.h"
#include "olib/simple_formats.h"

namespace {

olib_cleanup (*tarq_plugin_object_p)(olib *obj) = nullptr;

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

}  // namespace

void register_tarq_plugin_object_p(olib_cleanup (*recogniser)(olib *obj)) { tarq_plugin_object_p = recogniser; }

bool olib_link_plugin_object_p(olib *obj) {
  return tarq_plugin_object_p != nullptr && tarq_plugin_object_p(obj) != nullptr;
}

bool olib_plugin_target_p(const olib_target *target) { return target == &plugin_vec; }

olib_cleanup olib_plugin_object_p(olib *obj) {
  if (tarq_plugin_object_p != nullptr) return tarq_plugin_object_p(obj);
  // No plug-in of the library's own can have claimed it.
  return nullptr;
}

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
