// The target list, the default target, lookup of a target by name or by
// configuration triplet, and the filler functions for unsupported slots.
#include <cstdlib>
#include <cstring>
#include <string>

#include "olib/olib.h"
#include "support/fnmatch.h"

const olib_target *const _olib_target_vector[] = {
    &aarch64_elf64_le_vec, &aarch64_elf64_be_vec, &aarch64_elf32_le_vec, &aarch64_elf32_be_vec,
    &arm_elf32_le_vec,     &arm_elf32_be_vec,     &elf64_le_vec,         &elf64_be_vec,
    &elf32_le_vec,         &elf32_be_vec,         &x86_64_elf64_vec,     &i386_elf32_vec,
    &iamcu_elf32_vec,      &x86_64_elf32_vec,     &i386_pei_vec,         &x86_64_pei_vec,
    &l1om_elf64_vec,       &k1om_elf64_vec,       &srec_vec,             &symbolsrec_vec,
    &verilog_vec,          &tekhex_vec,           &binary_vec,           &ihex_vec,
    &plugin_vec,           nullptr,
};
const size_t _olib_target_vector_entries = sizeof(_olib_target_vector) / sizeof(_olib_target_vector[0]);
const olib_target *const *olib_target_vector = _olib_target_vector;

const olib_target *olib_default_vector[2] = {&aarch64_elf64_le_vec, nullptr};

namespace {
const olib_target *const associated_vector[] = {nullptr};
}  // namespace
const olib_target *const *olib_associated_vector = associated_vector;

// Configuration triplets and their vectors; a null vector is that of the
// next row with one.
const olib_target_match_row olib_target_match[] = {
    {"aarch64-*-elf", nullptr},
    {"aarch64-*-rtems*", &aarch64_elf64_le_vec},
    {"aarch64_be-*-elf", &aarch64_elf64_be_vec},
    {"aarch64-*-freebsd*", nullptr},
    {"aarch64-*-fuchsia*", nullptr},
    {"aarch64-*-linux*", &aarch64_elf64_le_vec},
    {"aarch64_be-*-linux*", &aarch64_elf64_be_vec},
    {"arm-*-fuchsia*", &arm_elf32_le_vec},
    {"armeb-*-netbsdelf*", &arm_elf32_be_vec},
    {"arm-*-netbsdelf*", nullptr},
    {"arm-*-nto*", nullptr},
    {"nto*arm*", nullptr},
    {"arm-*-phoenix*", &arm_elf32_le_vec},
    {"armeb-*-elf", nullptr},
    {"arm*b-*-freebsd*", nullptr},
    {"arm*b-*-linux-*", nullptr},
    {"armeb-*-eabi*", &arm_elf32_be_vec},
    {"arm-*-kaos*", nullptr},
    {"arm-*-elf", nullptr},
    {"arm*-*-freebsd*", nullptr},
    {"arm*-*-linux-*", nullptr},
    {"arm*-*-conix*", nullptr},
    {"arm*-*-uclinux*", nullptr},
    {"arm-*-kfreebsd*-orvyn", nullptr},
    {"arm*-*-eabi*", nullptr},
    {"arm-*-rtems*", nullptr},
    {"arm*-*-uclinuxfdpiceabi", nullptr},
    {"arm9e-*-elf", &arm_elf32_le_vec},
    {"i[3-7]86-*-elf*", nullptr},
    {"i[3-7]86-*-rtems*", nullptr},
    {"i[3-7]86-*-nto*", nullptr},
    {"i[3-7]86-*-aros*", nullptr},
    {"i[3-7]86-*-dicos*", nullptr},
    {"i[3-7]86-*-dragonfly*", nullptr},
    {"i[3-7]86-*-netbsdelf*", nullptr},
    {"i[3-7]86-*-netbsd*-orvyn*", nullptr},
    {"i[3-7]86-*-knetbsd*-orvyn", nullptr},
    {"i[3-7]86-*-openbsd*", nullptr},
    {"i[3-7]86-*-linux-*", nullptr},
    {"i[3-7]86-*-redox*", &i386_elf32_vec},
    {"x86_64-*-dicos*", nullptr},
    {"x86_64-*-elf*", nullptr},
    {"x86_64-*-rtems*", nullptr},
    {"x86_64-*-fuchsia", nullptr},
    {"x86_64-*-dragonfly*", nullptr},
    {"x86_64-*-netbsd*", nullptr},
    {"x86_64-*-openbsd*", nullptr},
    {"x86_64-*-linux-*", nullptr},
    {"x86_64-*-rdos*", nullptr},
    {"x86_64-*-redox*", &x86_64_elf64_vec},
    {"i[3-7]86-*-lynxos*", nullptr},
    {"i[3-7]86-*-orvyn*", nullptr},
    {"i[3-7]86-*-moss*", nullptr},
    {"i[3-7]86-*-beoself*", nullptr},
    {"i[3-7]86-*-beos*", &i386_elf32_vec},
    {"i[3-7]86-*-interix*", &i386_pei_vec},
    {"i[3-7]86-*-rdos*", nullptr},
    {"ia16-*-elf", &i386_elf32_vec},
    {nullptr, nullptr},
};

const olib_target *find_target(const char *name) {
  for (const olib_target *const *t = _olib_target_vector; *t != nullptr; t++) {
    if (std::strcmp(name, (*t)->name) == 0) return *t;
  }
  for (const olib_target_match_row *row = olib_target_match; row->triplet != nullptr; row++) {
    if (support::fnmatch(row->triplet, name, 0) == 0) {
      while (row->vector == nullptr && row[1].triplet != nullptr) row++;
      return row->vector;
    }
  }
  olib_set_error(olib_error_invalid_target);
  return nullptr;
}

const olib_target *olib_find_target(const char *target_name, olib *obj) {
  const char *name = target_name;
  if (name == nullptr) name = std::getenv("ORVYNTARGET");
  if (name == nullptr || std::strcmp(name, "default") == 0) {
    const olib_target *target =
        olib_default_vector[0] != nullptr ? olib_default_vector[0] : _olib_target_vector[0];
    if (obj != nullptr) {
      obj->target = target;
      obj->target_defaulted = 1;
    }
    return target;
  }
  if (obj != nullptr) obj->target_defaulted = 0;
  const olib_target *target = find_target(name);
  if (target != nullptr && obj != nullptr) obj->target = target;
  return target;
}

bool olib_set_default_target(const char *name) {
  if (olib_default_vector[0] != nullptr && std::strcmp(name, olib_default_vector[0]->name) == 0) return true;
  const olib_target *target = find_target(name);
  if (target == nullptr) return false;
  olib_default_vector[0] = target;
  return true;
}

const olib_target *olib_get_target_info(const char *target_name, olib *obj, bool *is_bigendian,
                                        int *underscoring, const char **def_target_arch) {
  if (is_bigendian != nullptr) *is_bigendian = false;
  if (underscoring != nullptr) *underscoring = -1;
  if (def_target_arch != nullptr) *def_target_arch = nullptr;
  const olib_target *target = olib_find_target(target_name, obj);
  if (target == nullptr) return nullptr;
  if (is_bigendian != nullptr) *is_bigendian = target->byteorder == OLIB_ENDIAN_BIG;
  if (underscoring != nullptr) *underscoring = static_cast<unsigned char>(target->symbol_leading_char);
  if (def_target_arch != nullptr) {
    const char **arches = olib_arch_list();
    if (arches != nullptr) {
      const char *dash = std::strchr(target->name, '-');
      std::string candidate = dash != nullptr ? dash + 1 : target->name;
      // A candidate matches an architecture name when it ends it and starts
      // it or follows a ':' in it.
      auto matches = [](const std::string &cand, const char *arch) {
        const size_t len = std::strlen(arch);
        if (cand.size() > len) return false;
        const size_t at = len - cand.size();
        return std::strcmp(arch + at, cand.c_str()) == 0 && (at == 0 || arch[at - 1] == ':');
      };
      for (bool more = true; more && *def_target_arch == nullptr;) {
        for (const char **a = arches; *a != nullptr; a++) {
          if (matches(candidate, *a)) {
            *def_target_arch = *a;
            break;
          }
        }
        const size_t cut = dash != nullptr ? candidate.rfind('-') : std::string::npos;
        more = cut != std::string::npos;
        if (more) candidate.resize(cut);
      }
      std::free(arches);
    }
  }
  return target;
}

const char **olib_target_list(void) {
  size_t count = 0;
  while (_olib_target_vector[count] != nullptr) count++;
  auto **names = static_cast<const char **>(olib_malloc((count + 1) * sizeof(char *)));
  if (names == nullptr) return nullptr;
  size_t n = 0;
  for (size_t i = 0; i < count; i++) {
    if (i != 0 && _olib_target_vector[i] == _olib_target_vector[0]) continue;
    names[n++] = _olib_target_vector[i]->name;
  }
  names[n] = nullptr;
  return names;
}

const olib_target *olib_iterate_over_targets(int (*func)(const olib_target *target, void *data), void *data) {
  for (const olib_target *const *t = _olib_target_vector; *t != nullptr; t++) {
    if (func(*t, data)) return *t;
  }
  return nullptr;
}

const char *olib_flavour_name(olib_flavour flavour) {
  static const char *const names[] = {
      "unknown file format", "a.out", "COFF", "ECOFF", "XCOFF", "ELF",  "Tekhex", "Srec", "Verilog", "Ihex", "SOM",
      "OS9K", "Versados", "MSDOS", "Ovax", "Evax", "mmo", "MACH_O", "PEF", "PEF_XLIB", "SYM",
  };
  if (flavour > olib_target_sym_flavour) _olib_abort("targets", __LINE__, "olib_flavour_name");
  return names[flavour];
}

// ---------------------------------------------------------------------------
// Fillers.

olib_cleanup _olib_dummy_target(olib *) {
  olib_set_error(olib_error_wrong_format);
  return nullptr;
}

void _olib_void_olib(olib *) {}
void _olib_void_olib_asection(olib *, olib_section *) {}

bool _olib_bool_olib_false_error(olib *) {
  olib_set_error(olib_error_invalid_operation);
  return false;
}

bool _olib_bool_olib_link_false_error(olib *, olib_link_info *) {
  olib_set_error(olib_error_invalid_operation);
  return false;
}

bool _olib_bool_olib_link_true(olib *, olib_link_info *) { return true; }
bool _olib_bool_olib_olib_true(olib *, olib *) { return true; }
bool _olib_bool_olib_uint_true(olib *, unsigned) { return true; }
bool _olib_bool_olib_asection_olib_asection_true(olib *, olib_section *, olib *, olib_section *) { return true; }
bool _olib_bool_olib_asymbol_olib_asymbol_true(olib *, olib_symbol *, olib *, olib_symbol *) { return true; }
bool _olib_bool_olib_ptr_true(olib *, void *) { return true; }
bool _olib_bool_olib_asymbol_false(olib *, olib_symbol *) { return false; }

const char *_olib_nocore_core_file_failing_command(olib *) {
  olib_set_error(olib_error_invalid_operation);
  return nullptr;
}
int _olib_nocore_core_file_failing_signal(olib *) {
  olib_set_error(olib_error_invalid_operation);
  return 0;
}
bool _olib_nocore_core_file_matches_executable_p(olib *, olib *) {
  olib_set_error(olib_error_invalid_operation);
  return false;
}
int _olib_nocore_core_file_pid(olib *) {
  olib_set_error(olib_error_invalid_operation);
  return 0;
}

olib *_olib_noarchive_get_elt_at_index(olib *, uint64_t) {
  olib_set_error(olib_error_invalid_operation);
  return nullptr;
}
olib *_olib_noarchive_openr_next_archived_file(olib *, olib *) {
  olib_set_error(olib_error_invalid_operation);
  return nullptr;
}
bool _olib_noarchive_construct_extended_name_table(olib *, char **tabloc, uint64_t *tablen, const char **name) {
  if (tabloc != nullptr) *tabloc = nullptr;
  if (tablen != nullptr) *tablen = 0;
  if (name != nullptr) *name = nullptr;
  return true;
}
void _olib_noarchive_truncate_arname(olib *, const char *, char *) {}
bool _olib_noarchive_write_armap(olib *, unsigned, map_output_entry *, unsigned, int) { return true; }
bool _olib_noarchive_write_ar_hdr(olib *, olib *) {
  olib_set_error(olib_error_invalid_operation);
  return false;
}
int _olib_nostat_arch_elt(olib *, struct stat *) {
  olib_set_error(olib_error_invalid_operation);
  return -1;
}

namespace {
template <typename R>
R refuse_on(olib *obj, R result) {
  (void)obj;
  olib_set_error(olib_error_invalid_operation);
  return result;
}
}  // namespace

int _olib_nolink_sizeof_headers(olib *, olib_link_info *) { return 0; }
uint8_t *_olib_nolink_olib_get_relocated_section_contents(olib *obj, olib_link_info *, olib_link_order *, uint8_t *,
                                                          bool, olib_symbol **) {
  return refuse_on<uint8_t *>(obj, nullptr);
}
bool _olib_nolink_olib_relax_section(olib *obj, olib_section *, olib_link_info *, bool *) {
  return refuse_on(obj, false);
}
olib_link_hash_table *_olib_nolink_olib_link_hash_table_create(olib *obj) {
  return refuse_on<olib_link_hash_table *>(obj, nullptr);
}
void _olib_nolink_olib_link_just_syms(olib_section *, olib_link_info *) {}
void _olib_nolink_olib_copy_link_hash_symbol_type(olib *, olib_link_hash_entry *, olib_link_hash_entry *) {}
bool _olib_nolink_olib_link_split_section(olib *obj, olib_section *) { return refuse_on(obj, false); }
bool _olib_nolink_olib_lookup_section_flags(olib_link_info *, olib_flag_info *, olib_section *sec) {
  return refuse_on(sec->owner, false);
}
bool _olib_nolink_olib_is_group_section(olib *obj, const olib_section *) { return refuse_on(obj, false); }
const char *_olib_nolink_olib_group_name(olib *obj, const olib_section *) {
  return refuse_on<const char *>(obj, nullptr);
}
bool _olib_nolink_olib_discard_group(olib *obj, olib_section *) { return refuse_on(obj, false); }
bool _olib_nolink_section_already_linked(olib *obj, olib_section *, olib_link_info *) {
  return refuse_on(obj, false);
}
bool _olib_nolink_olib_define_common_symbol(olib *obj, olib_link_info *, olib_link_hash_entry *) {
  return refuse_on(obj, false);
}
olib_link_hash_entry *_olib_nolink_olib_define_start_stop(olib_link_info *, const char *, olib_section *sec) {
  return refuse_on<olib_link_hash_entry *>(sec != nullptr ? sec->owner : nullptr, nullptr);
}
