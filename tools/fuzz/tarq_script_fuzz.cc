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
// What a parse builds (token texts, version nodes, lists) tarq keeps until
// it exits, and on a fatal message it exits there, leaving a half-built
// tree. Here the fresh state drops all of it, so the sanitizer's
// allocation hooks record the blocks a parse allocates and forget those
// freed, and once the state is fresh the blocks left are freed. Leak
// reports then stand for state the reset or the setup loses.
//
// Built only with -DTOOLCHAIN_FUZZ_SCRIPT=ON and clang (see
// cmake/tarq.cmake):
//
//   cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
//         -DTOOLCHAIN_FUZZ_SCRIPT=ON -DTOOLCHAIN_TESTS=OFF
//   cmake --build build-fuzz --target tarq_script_fuzz
//   build-fuzz/tarq_script_fuzz -max_len=4096 -timeout=10 -close_fd_mask=2 CORPUS_DIR
#include <pthread.h>
#include <sanitizer/allocator_interface.h>

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "support/obstack.h"
#include "support/xmalloc.h"
#include "tarq/tarqemul.h"
#include "tarq/tarqexp.h"
#include "tarq/tarqfile.h"
#include "tarq/tarqlang.h"
#include "tarq/tarqlex.h"
#include "tarq/tarqmain.h"
#include "tarq/tarqmri.h"

// Generated with the scanner; the grammar's state between rules.
int yylex_destroy();
extern const char *tarqgram_vers_current_lang;
extern bool tarqgram_had_keep;

namespace {

jmp_buf fatal_return;
// Set while a parse runs: a fatal message jumps back, and the blocks and
// files allocated and opened are the parse's.
bool parsing;

// The fuzzer's own threads allocate too: only the thread that parses
// counts, and only it touches the set.
std::unordered_set<const void *> *parse_blocks;
pthread_t parse_thread;
bool in_hook;

void on_malloc(const volatile void *block, size_t) {
  if (!parsing || in_hook || !pthread_equal(pthread_self(), parse_thread))
    return;
  in_hook = true;
  parse_blocks->insert(const_cast<const void *>(block));
  in_hook = false;
}

void on_free(const volatile void *block) {
  if (in_hook || parse_blocks == nullptr || !pthread_equal(pthread_self(), parse_thread) ||
      parse_blocks->empty())
    return;
  in_hook = true;
  parse_blocks->erase(const_cast<const void *>(block));
  in_hook = false;
}

// The set's own nodes come and go through the hooks too: every change to
// it is made with the hooks muted.
void free_parse_blocks() {
  in_hook = true;
  std::vector<const void *> left(parse_blocks->begin(), parse_blocks->end());
  parse_blocks->clear();
  in_hook = false;
  for (const void *block : left)
    std::free(const_cast<void *>(block));
}

// INCLUDE opens script files, which tarq leaves open until it exits; the
// target closes them at the reset, before the parse's blocks (the streams
// and their buffers among them) are freed. The link sends the libraries'
// fopen here (--wrap).
std::vector<FILE *> *parse_files;

void close_parse_files() {
  for (FILE *file : *parse_files)
    std::fclose(file);
  in_hook = true;
  parse_files->clear();
  in_hook = false;
  saved_script_handle = nullptr;
}

void back_to_harness() {
  if (parsing)
    longjmp(fatal_return, 1);
}

void fresh_state() {
  tarqlex_reset();
  tarqlex_free_texts();
  // The scanner's own buffers and buffer stack go too: the next parse
  // starts like the first, and no block of this one is kept.
  yylex_destroy();
  close_parse_files();
  tarqfile_forget_scripts();
  tarqgram_vers_current_lang = nullptr;
  tarqgram_had_keep = false;
  // The settings, flags and lists a script leaves go back to where tarq
  // starts (their texts and blocks are freed after the reset).
  output_target = nullptr;
  output_filename = "a.out";
  had_output_filename = false;
  entry_symbol_default = "start";
  unique_section_list = nullptr;
  nocrossref_list = nullptr;
  lang_float_flag = false;
  constructors_sorted = false;
  config.sane_expr = 0;
  link_info.notice_all = false;
  link_info.gc_symbols = nullptr;
  config.map_filename = nullptr;
  search_head = nullptr;
  search_tail_ptr = &search_head;
  dependency_files = nullptr;
  dependency_files_tail = &dependency_files;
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

extern "C" FILE *__real_fopen(const char *name, const char *mode);

extern "C" FILE *__wrap_fopen(const char *name, const char *mode) {
  FILE *file = __real_fopen(name, mode);
  if (file != nullptr && parsing) {
    in_hook = true;
    parse_files->push_back(file);
    in_hook = false;
  }
  return file;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // Hostile scripts draw many messages, written piece by piece: unbuffered,
  // each piece would be a system call of its own and most of a run.
  static char message_buffer[1 << 16];
  std::setvbuf(stderr, message_buffer, _IOFBF, sizeof message_buffer);
  // The scanner echoes characters no rule takes to standard output. Its
  // buffer is given here too: one the C library allocated on first use,
  // during a parse, would be freed with the parse's blocks while the
  // stream still writes to it.
  static char output_buffer[BUFSIZ];
  std::setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer);
  program_name = "tarq";
  xatexit(back_to_harness);
  tarqemul_choose_mode("aarch64linux");
  lang_init();
  tarqexp_init();
  parse_files = new std::vector<FILE *>;
  parse_blocks = new std::unordered_set<const void *>;
  parse_blocks->reserve(1 << 12);
  parse_thread = pthread_self();
  if (__sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) == 0)
    std::abort();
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
  free_parse_blocks();
  return 0;
}
