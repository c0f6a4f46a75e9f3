// Minimal AArch64 target hooks for the assembler core: the target's option
// table, name canonicalisation and the per-statement hooks.  Instructions are
// not assembled yet: every one is reported.
#include "kiv/config/tc-aarch64.h"

#include "kiv/expr.h"
#include "kiv/read.h"

const char* md_shortopts = "m:";
const support::long_option md_longopts[] = {
    {"EB", 0, nullptr, 300},
    {"EL", 0, nullptr, 301},
};
const size_t md_longopts_size = sizeof md_longopts;
const char aarch64_line_separator_chars[] = ";";

const asm_pseudo_op md_pseudo_table[] = {
    {nullptr, nullptr, 0},
};

static bool big_endian;

int md_parse_option(int c, const char*) {
  switch (c) {
    case 300:
      big_endian = true;
      return 1;
    case 301:
      big_endian = false;
      return 1;
    default:
      return 0;
  }
}

void md_show_usage(FILE* stream) {
  fprintf(stream, _(" AArch64-specific assembler options:\n"));
  fprintf(stream, _("  -EB                     assemble code for a big-endian cpu\n"));
  fprintf(stream, _("  -EL                     assemble code for a little-endian cpu\n"));
}

void aarch64_after_parse_args() {}

const char* elf64_aarch64_target_format() {
  return big_endian ? "elf64-bigaarch64" : "elf64-littleaarch64";
}

void md_begin() {}

void md_assemble(char* statement) {
  as_bad(_("unknown mnemonic `%s' -- `%s'"), statement, statement);
  // The whole statement has been consumed.
  input_line_pointer += strlen(input_line_pointer);
}

asm_symbol* md_undefined_symbol(const char*) { return nullptr; }

void md_operand(asm_expression*) {}

void md_number_to_chars(char* buffer, valueT value, int size) {
  for (int i = 0; i < size; ++i) {
    int shift = big_endian ? (size - 1 - i) * 8 : i * 8;
    buffer[i] = (char)(shift < 64 ? (value >> shift) & 0xff : 0);
  }
}

void aarch64_start_line_hook() {}
int aarch64_data_in_code() { return 0; }
void aarch64_cleanup() {}
void aarch64_frob_label(asm_symbol*) {}
void aarch64_init_frag(asm_frag*, int) {}
void aarch64_copy_symbol_attributes(asm_symbol*, asm_symbol*) {}

size_t aarch64_canonical_name_length(const char* name) {
  size_t length = strlen(name);
  if (length > 5 && strcmp(name + length - 5, "/data") == 0) length -= 5;
  return length;
}

void aarch64_canonicalize_symbol_name(char* name) { name[aarch64_canonical_name_length(name)] = 0; }

