// libFuzzer target for the linker's script parser: the first byte of an
// input picks the language (linker script, MRI script, version script,
// dynamic list, --defsym expression), the rest is parsed as that language's
// text. Crashes, sanitizer reports and time-outs are the findings; syntax
// errors are expected.
//
// A fatal message ends the linker through the exit functions; the target
// registers one that jumps back here instead, and then starts the next
// input with a fresh scanner, statement tree and expression state.
//
// Built only with -DTOOLCHAIN_FUZZ_SCRIPT=ON and clang (see
// cmake/tarq.cmake):
//
//   cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
//         -DTOOLCHAIN_FUZZ_SCRIPT=ON -DTOOLCHAIN_TESTS=OFF
//   cmake --build build-fuzz --target tarq_script_fuzz
//   ASAN_OPTIONS=detect_leaks=0 build-fuzz/tarq_script_fuzz -max_len=4096 -timeout=10 -close_fd_mask=2 CORPUS_DIR
//
// Leaks are not reported: a fatal message abandons the parse wherever it is.
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "support/obstack.h"
#include "support/xmalloc.h"
#include "tarq/tarqemul.h"
#include "tarq/tarqexp.h"
#include "tarq/tarqlang.h"
#include "tarq/tarqlex.h"
#include "tarq/tarqmain.h"
#include "tarq/tarqmri.h"

namespace {

jmp_buf fatal_return;
bool parsing;

void back_to_harness() {
  if (parsing)
    longjmp(fatal_return, 1);
}

void fresh_state() {
  tarqlex_reset();
  mri_reset();
  lang_finish_tree();
  obstack_release(&stat_obstack, nullptr);
  tarqexp_finish();
  lang_memory_region_list = nullptr;
  lang_memory_region_list_tail = &lang_memory_region_list;
  lang_phdr_list = nullptr;
  entry_symbol.name = nullptr;
  entry_symbol.next = nullptr;
  current_section = nullptr;
  link_info.version_info = nullptr;
  link_info.dynamic_list = nullptr;
  version_index = 0;
  std::memset(&expld, 0, sizeof expld);
  lang_init();
  tarqexp_init();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // Hostile scripts draw many messages, written piece by piece: unbuffered,
  // each piece would be a system call of its own and most of a run.
  static char message_buffer[1 << 16];
  std::setvbuf(stderr, message_buffer, _IOFBF, sizeof message_buffer);
  program_name = "tarq";
  xatexit(back_to_harness);
  tarqemul_choose_mode("aarch64linux");
  lang_init();
  tarqexp_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0)
    return 0;
  static const input_type languages[] = {input_script, input_mri_script, input_version_script,
                                         input_dynamic_list, input_defsym};
  const input_type language = languages[data[0] % 5];
  // The scanner reads a string up to its first NUL, as it reads --defsym.
  const std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);

  if (setjmp(fatal_return) == 0) {
    parsing = true;
    parser_input = language;
    lex_redirect(text.c_str(), "fuzz.t", 1);
    yyparse();
  }
  parsing = false;
  fresh_state();
  return 0;
}
