// Emulation dispatch: the linker core reaches the current emulation only
// through the dispatchers below, each of which calls one slot of the record
// `tarq_emulation_hooks` or supplies the default for an empty slot.
//
// An emulation tailors a link to one target and system: its name, default
// object format, default scripts, extra options and hooks at fixed points of
// the link. The records themselves live in tarq/emul/ and are listed in
// `tarq_emulations`; the default hooks they share are here.
#pragma once

#include <cstdint>
#include <cstdio>

#include "support/getopt.h"

struct olib;
struct olib_section;
struct olib_link_info;
struct olib_link_hash_entry;
struct olib_elf_version_expr;
struct lang_input_statement;
struct lang_output_section_statement;
struct search_dirs_type;
struct ctf_file;
struct elf_sym_strtab;
struct elf_strtab_hash;

// 31 slots in this order; the comments on the dispatchers say which may be
// empty.
struct tarq_emulation_hooks {
  void (*before_parse)(void);
  int (*syslib)(char *name);
  void (*hll)(char *name);
  void (*after_parse)(void);
  void (*after_open)(void);
  void (*after_check_relocs)(void);
  void (*before_place_orphans)(void);
  void (*after_allocation)(void);
  void (*set_output_arch)(void);
  char *(*choose_target)(int argc, char **argv);
  void (*before_allocation)(void);
  char *(*get_script)(int *is_file);
  const char *emulation_name;
  const char *target_name;
  void (*finish)(void);
  void (*create_output_section_statements)(void);
  bool (*open_dynamic_archive)(const char *arch, search_dirs_type *dir, lang_input_statement *entry);
  lang_output_section_statement *(*place_orphan)(olib_section *section, const char *name,
                                                 int constraint);
  void (*set_symbols)(void);
  bool (*parse_args)(int argc, char **argv);
  void (*add_options)(int short_count, char **short_options, int long_count,
                      support::long_option **long_options, int really_long_count,
                      support::long_option **really_long_options);
  bool (*handle_option)(int code);
  bool (*unrecognized_file)(lang_input_statement *entry);
  void (*list_options)(FILE *stream);
  bool (*recognized_file)(lang_input_statement *entry);
  int (*find_potential_libraries)(char *name, lang_input_statement *entry);
  olib_elf_version_expr *(*new_vers_pattern)(olib_elf_version_expr *pattern);
  void (*extra_map_file_text)(olib *output, olib_link_info *info, FILE *map);
  int (*emit_ctf_early)(void);
  void (*examine_strtab_for_ctf)(ctf_file *ctf, elf_sym_strtab *symbols, uint64_t symbol_count,
                                 elf_strtab_hash *strtab);
  bool (*print_symbol)(olib_link_hash_entry *entry, void *map_state);
};

// The 18 emulations, null-terminated, in the order "-V" lists them.
extern tarq_emulation_hooks *tarq_emulations[];
// The current record, chosen once at start-up.
extern tarq_emulation_hooks *tarq_emulation;

// Dispatchers of the required slots.
void tarqemul_before_parse(void);
int tarqemul_syslib(char *name);
void tarqemul_hll(char *name);
void tarqemul_after_parse(void);
void tarqemul_after_open(void);
void tarqemul_after_check_relocs(void);
void tarqemul_before_place_orphans(void);
void tarqemul_after_allocation(void);
void tarqemul_set_output_arch(void);
char *tarqemul_choose_target(int argc, char **argv);
void tarqemul_before_allocation(void);
char *tarqemul_get_script(int *is_file);
void tarqemul_finish(void);
// Dispatchers of the optional slots.
void tarqemul_create_output_section_statements(void);
bool tarqemul_open_dynamic_archive(const char *arch, search_dirs_type *dir,
                                   lang_input_statement *entry);
lang_output_section_statement *tarqemul_place_orphan(olib_section *section, const char *name,
                                                     int constraint);
void tarqemul_set_symbols(void);
bool tarqemul_parse_args(int argc, char **argv);
void tarqemul_add_options(int short_count, char **short_options, int long_count,
                          support::long_option **long_options, int really_long_count,
                          support::long_option **really_long_options);
bool tarqemul_handle_option(int code);
bool tarqemul_unrecognized_file(lang_input_statement *entry);
bool tarqemul_recognized_file(lang_input_statement *entry);
int tarqemul_find_potential_libraries(char *name, lang_input_statement *entry);
olib_elf_version_expr *tarqemul_new_vers_pattern(olib_elf_version_expr *pattern);
void tarqemul_extra_map_file_text(olib *output, olib_link_info *info, FILE *map);
int tarqemul_emit_ctf_early(void);
void tarqemul_examine_strtab_for_ctf(ctf_file *ctf, elf_sym_strtab *symbols, uint64_t symbol_count,
                                     elf_strtab_hash *strtab);
bool tarqemul_print_symbol(olib_link_hash_entry *entry, void *map_state);

// Makes the record of that name current (a leading "otarq" is ignored);
// fatal for an unknown name, after listing the known ones.
void tarqemul_choose_mode(const char *name);
// The names of all records, separated by one blank, no newline.
void tarqemul_list_emulations(FILE *stream);
// The option lines of every emulation that has some.
void tarqemul_list_emulation_options(FILE *stream);
// ORVYNTARGET when set, else the current record's format.
char *tarqemul_default_target(int argc, char **argv);

// Default hooks the emulations put into their records.
int syslib_default(char *name);
void hll_default(char *name);
void after_parse_default(void);
void after_open_default(void);
void after_check_relocs_default(void);
void before_place_orphans_default(void);
void after_allocation_default(void);
void before_allocation_default(void);
void finish_default(void);
void set_output_arch_default(void);

// The map printer's own symbol line, used for an empty print_symbol slot;
// defined with the map file.
bool print_one_symbol(olib_link_hash_entry *entry, void *map_state);
