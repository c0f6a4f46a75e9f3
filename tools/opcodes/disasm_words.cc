// Test helper: prints AArch64 instruction words as the disassembler does.
//
//   opcodes_disasm_words [-M OPTIONS] [WORD...]
//
// Words are hexadecimal, taken from the arguments or, without any, one per
// line from standard input.  Each output line is the word, a tab and the
// text.  Every word is printed at address 0, so PC-relative targets come out
// as plain offsets ("#-8"), which an assembler reads back as the same word.
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "opcodes/aarch64-dis.h"

namespace {

uint32_t current_word;

int emit(void *stream, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  const int n = std::vfprintf(static_cast<FILE *>(stream), format, ap);
  va_end(ap);
  return n;
}

int read_word(uint64_t, uint8_t *buffer, unsigned length, disasm_context *) {
  for (unsigned i = 0; i < length && i < 4; ++i) buffer[i] = uint8_t(current_word >> (8 * i));
  return 0;
}

void read_error(int, uint64_t, disasm_context *) {}

void print_target(uint64_t address, disasm_context *context) {
  emit(context->emit_stream, "#%" PRId64, int64_t(address));
}

bool parse_word(const char *text, uint32_t *word) {
  char *end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 16);
  if (end == text || *end != '\0' || v > 0xffffffffull) return false;
  *word = uint32_t(v);
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  // Line-buffered, so that every word printed before a failure is seen.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  disasm_context context{};
  context.emit_text = emit;
  context.emit_stream = stdout;
  context.data_byte_order = 1;
  context.read_bytes = read_word;
  context.report_read_error = read_error;
  context.print_target_address = print_target;

  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-M") == 0 && i + 1 < argc)
      context.option_text = argv[++i];
    else
      words.emplace_back(argv[i]);
  }
  if (words.empty()) {
    char line[64];
    while (std::fgets(line, sizeof line, stdin)) {
      line[std::strcspn(line, "\r\n")] = '\0';
      if (line[0] != '\0') words.emplace_back(line);
    }
  }
  int status = 0;
  for (const std::string &w : words) {
    if (!parse_word(w.c_str(), &current_word)) {
      std::fprintf(stderr, "opcodes_disasm_words: not a hexadecimal word: %s\n", w.c_str());
      status = 1;
      continue;
    }
    std::printf("%08x\t", current_word);
    print_insn_aarch64(0, &context);
    std::printf("\n");
  }
  return status;
}
