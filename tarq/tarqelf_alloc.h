// What every ELF emulation does before sections are sized and after they
// are allocated: script assignments made known to the ELF linker, the
// dynamic sections created and sized, ".gnu.warning" sections turned into
// warnings; then the sizing passes and the mapping of sections to
// segments, repeated until the program header table settles.
#pragma once

#include <cstdint>

#include "tarq/tarqlang.h"

struct ctf_file;
struct olib;
struct elf_sym_strtab;
struct elf_strtab_hash;
struct search_dirs_type;

// The common tail of the emulations' before-allocation hooks; the lists
// are separator-joined library names or null, the interpreter may be null.
void tarqelf_before_allocation(char *audit, char *depaudit, const char *default_interpreter);
void tarqelf_find_statement_assignment(lang_statement_union *statement);
void tarqelf_find_exp_assignment(exp_tree *expression);

// Sizes the sections (relaxing when enabled) and maps them to segments
// until the program header size stops changing. INPUTS_AS_BEFORE: no input
// section changed since the last sizing pass.
void tarqelf_map_segments(bool need_layout, bool inputs_as_before = false);
int tarqelf_emit_ctf_early(void);
// Hands the output's ELF string table and symbols to the CTF link.
void tarqelf_examine_strtab_for_ctf(ctf_file *ctf, elf_sym_strtab *symbols, uint64_t symbol_count,
                                    elf_strtab_hash *strtab);
// The walk over the output's strings and symbols that the CTF link asks
// for; each call-back hands out one item per call and null at the end.
struct elf_strtab;
struct ctf_link_sym;
struct tarqelf_ctf_strsym_iter_arg {
  elf_sym_strtab *symbols;
  uint64_t symbol_count;
  elf_strtab *strtab;
  uint64_t next_i;
  uint64_t next_idx;
};
const char *tarqelf_ctf_strtab_iter_cb(uint32_t *offset, void *arg);
ctf_link_sym *tarqelf_ctf_symbols_iter_cb(ctf_link_sym *dest, void *arg);

// The body of every ELF emulation's after-open hook: the core's default,
// then the build-id note when "--build-id" asked for one.
void tarqelf_after_open(void);
// Shared libraries as inputs (tarq/emul/tarqelf_needed.cc): "-l" finds
// libNAME.so before libNAME.a; a shared input gets its dynamic-library class
// before its symbols are read; the libraries that shared inputs need are
// loaded after all inputs are open (CLASS_SIZE: 32 or 64, for $LIB), the
// inputs that get DT_NEEDED entries are recorded.
bool tarqelf_open_dynamic_archive(const char *arch, search_dirs_type *dir, lang_input_statement *entry);
bool tarqelf_load_symbols(lang_input_statement *entry);
void tarqelf_load_needed_libraries(int class_size);
void tarqelf_after_parse(void);
// Makes the build-id note in `input` and arranges for it to be filled in
// when the output is written; false (after a warning) when no note is made.
bool tarqelf_setup_build_id(olib *input);
