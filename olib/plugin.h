// Objects understood only by a compiler plug-in (link-time optimisation
// intermediate code). The linker loads its plug-ins itself and registers a
// recogniser here; the plug-in target then hands every recognition to it.
// The records are those of the plug-in interface the linker speaks.
#pragma once

#include <cstdint>

struct olib;
struct olib_target;
using olib_cleanup = void (*)(olib *obj);

// The file a claim-file hook is given: the outermost file holding the
// object, a descriptor of its own, and where the object lies in it.
struct plugin_input_file_record {
  const char *name;
  int32_t fd;
  int64_t offset;
  int64_t filesize;
  void *handle;
};

// A symbol a plug-in reports for an object it claimed.
struct plugin_symbol_record {
  char *name;
  char *version;
  uint8_t def;           // 0 definition, 1 weak, 2 undefined, 3 weak undefined, 4 common
  uint8_t symbol_type;   // 0 unknown, 1 function, 2 variable
  uint8_t section_kind;  // 0 default, 1 bss
  int32_t visibility;
  uint64_t size;
  char *comdat_key;
  int32_t resolution;
};

// The private data of a claimed object: the plug-in's symbols (owned by it)
// and whether they carry symbol types.
struct plugin_object_symbols {
  int32_t nsyms;
  const plugin_symbol_record *syms;
  bool has_symbol_type;
};

void register_tarq_plugin_object_p(olib_cleanup (*recogniser)(olib *obj));
// The library's own plug-in loading, used only without a registered
// recogniser: the program whose installation's plug-in directory is
// searched, or a single plug-in file (a bare name is taken relative to the
// current directory).
void olib_plugin_set_program_name(const char *name);
void olib_plugin_set_plugin(const char *file);
bool olib_plugin_specified_p(void);
bool olib_link_plugin_object_p(olib *obj);
bool olib_plugin_target_p(const olib_target *target);
// Fills the record for the object; false when its file cannot be opened.
bool olib_plugin_open_input(olib *obj, plugin_input_file_record *file);

olib_cleanup olib_plugin_object_p(olib *obj);
