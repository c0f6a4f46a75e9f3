// Minimal AArch64 target hooks for the assembler core: the target's option
// table, name canonicalisation and the per-statement hooks.  Options,
// registers, operands and instruction assembly live in tc-aarch64-*.cc.
#include "kiv/config/tc-aarch64.h"
#include "kiv/config/tc-aarch64-target.h"

#include "kiv/config/tc-aarch64-fix.h"
#include "kiv/data.h"
#include "kiv/expr.h"
#include "kiv/read.h"

const char* md_shortopts = "m:";
const support::long_option md_longopts[] = {
    {"EB", 0, nullptr, OPTION_EB},
    {"EL", 0, nullptr, OPTION_EL},
};
const size_t md_longopts_size = sizeof md_longopts;
const char aarch64_line_separator_chars[] = ";";

const asm_pseudo_op md_pseudo_table[] = {
    {"req", s_req, 0},
    {"unreq", s_unreq, 0},
    {"arch", s_aarch64_arch, 0},
    {"cpu", s_aarch64_cpu, 0},
    {"arch_extension", s_aarch64_arch_extension, 0},
    {"word", s_aarch64_elf_cons, 4},
    {"long", s_aarch64_elf_cons, 4},
    {"xword", s_aarch64_elf_cons, 8},
    {"dword", s_aarch64_elf_cons, 8},
    {"float16", float_cons, 'h'},
    {"bfloat16", float_cons, 'b'},
    {nullptr, nullptr, 0},
};

asm_symbol* md_undefined_symbol(const char*) { return nullptr; }

int aarch64_data_in_code() { return 0; }
void aarch64_cleanup() {}
void aarch64_init_frag(asm_frag*, int) {}
void aarch64_copy_symbol_attributes(asm_symbol*, asm_symbol*) {}

size_t aarch64_canonical_name_length(const char* name) {
  size_t length = strlen(name);
  if (length > 5 && strcmp(name + length - 5, "/data") == 0) length -= 5;
  return length;
}

void aarch64_canonicalize_symbol_name(char* name) { name[aarch64_canonical_name_length(name)] = 0; }

