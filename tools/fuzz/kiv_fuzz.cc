// libFuzzer target for the assembler: each input is a whole source,
// assembled by kiv's own driver (reading, every statement, writing the
// object), source and object both in memory files. Findings are crashes,
// sanitizer reports, internal errors and time-outs; assembly errors are
// expected.
//
// The assembler keeps its state in globals for the length of one run and
// ends through xexit, so running it many times in one process needs four
// things, all in this file and the fuzz build's link:
//  - the run ends without ending the process: the build defines
//    TOOLCHAIN_IN_PROCESS_RUNS, so xexit, after kiv's own exit functions
//    (which close the output), calls a hook that throws back to here;
//  - every run starts from the same data: the link gathers the writable
//    data of the project's libraries into one section (kiv_run_state.ld),
//    copied aside once the tables below are built and copied back after
//    each run, so no global, counter or table of a run survives it;
//  - the opcode, register, operand-name and pseudo-op tables are built
//    once, before the first run (building them was most of a short run's
//    time, and every table entry added to what the fuzzer tracks): the
//    blocks they take are recorded and their bytes copied aside, and put
//    back after each run, which undoes what the run changed in them (`.req`
//    aliases, the order lookups leave in the chains). A run that freed one
//    of those blocks (a table grown by many aliases) makes them be freed
//    and built again before the next run;
//  - what a run allocated is freed: the sanitizer's allocation hooks record
//    every block allocated during a run and forget those freed; the blocks
//    left are freed once the data is back (nothing can point at them then).
//    Blocks of any kind are freed with free(), so the sanitizer's check of
//    new/delete pairing is off here (the normal ASan test suite keeps it).
// Streams a run left open (an abandoned include) are closed before that;
// a descriptor still open after a run is a finding.
// An internal error aborts in this build (kiv/messages.cc), and the fuzzer
// keeps the input: its message alone would not do, since a source can make
// a diagnostic hold any text (a file name). kiv's messages go to a memory
// file (KIV_FUZZ_VERBOSE shows them) and its standard output, where .print
// writes, to /dev/null.
//
// Built only with -DTOOLCHAIN_FUZZ_KIV=ON and clang (see cmake/kiv_fuzz.cmake):
//
//   cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
//         -DTOOLCHAIN_FUZZ_KIV=ON -DTOOLCHAIN_TESTS=OFF
//   cmake --build build-fuzz --target kiv_fuzz
//   tools/fuzz/make_corpus.py kiv CORPUS_DIR
//   build-fuzz/kiv_fuzz -max_len=8192 -timeout=20 CORPUS_DIR
// Long runs of several processes on one corpus go faster with
//   ASAN_OPTIONS=detect_leaks=1:max_malloc_fill_size=0 and -reload=10:
// the fill of new blocks finds nothing the sanitizer would report, and
// every reload (each second by default) reads the status of every file of
// the shared corpus, ~25 ms at 16,000 files.
// KIV_FUZZ_VERBOSE=1 copies kiv's messages to standard error;
// KIV_FUZZ_OUTPUT=DIR keeps each run's object as DIR/N.o (N counts the runs
// from 1), which tools/fuzz/kiv_in_process_check.py compares with kiv's.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sanitizer/allocator_interface.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "kiv/as.h"
#include "kiv/config/tc-aarch64.h"
#include "kiv/input.h"
#include "kiv/read.h"
#include "opcodes/aarch64.h"
#include "support/xmalloc.h"

// Bounds of the gathered writable data (kiv_run_state.ld).
extern "C" unsigned char kiv_run_state_start[], kiv_run_state_end[];

namespace {

struct run_ended {
  int status;
};

[[noreturn]] void end_run(int status) { throw run_ended{status}; }

// ---- The initial data ----

// The data as the program starts, and as it is once the tables are built.
std::vector<uint64_t> pristine_state, initial_state;

// Not memcpy: the gathered data holds the sanitizer's red zones between
// globals, which the checked memcpy would report. A string move where
// there is one (several times quicker than a word loop).
__attribute__((no_sanitize("address", "undefined"))) void copy_words(uint64_t *to,
                                                                     const uint64_t *from,
                                                                     size_t count) {
#if defined(__x86_64__)
  asm volatile("rep movsq" : "+D"(to), "+S"(from), "+c"(count) : : "memory");
#else
  volatile uint64_t *const out = to;
  for (size_t i = 0; i < count; i++) out[i] = from[i];
#endif
}

size_t state_words() {
  return static_cast<size_t>(kiv_run_state_end - kiv_run_state_start) / sizeof(uint64_t);
}

uint64_t *state_data() { return reinterpret_cast<uint64_t *>(kiv_run_state_start); }

// ---- Blocks of a run and of the tables ----

// Which blocks the hooks record: none, a run's, or the tables' (while they
// are built).
enum class recording_kind { none, run, tables };
recording_kind recording = recording_kind::none;

// The blocks of a run not yet freed: an open-addressing set of addresses,
// so that recording a block allocates nothing (a set of nodes made every
// allocation of a run two, and every free two).  A slot is in use only when
// it carries the set's generation, so emptying the set after a run is one
// increment; the run's blocks are found again through the list of the
// blocks it recorded.  The slots and the list grow while the hooks are off.
class block_set {
 public:
  explicit block_set(size_t capacity) : slots_(capacity) { recorded_.reserve(capacity); }

  bool empty() const { return live_ == 0; }

  void insert(const void *block) {
    if ((used_ + 1) * 2 > slots_.size())
      rehash(live_ * 4 > slots_.size() ? slots_.size() * 2 : slots_.size());
    const uintptr_t key = reinterpret_cast<uintptr_t>(block);
    size_t free_at = SIZE_MAX;
    for (size_t at = slot_of(key);; at = next(at)) {
      slot &here = slots_[at];
      if (here.generation != generation_) {
        if (free_at == SIZE_MAX) {
          free_at = at;
          ++used_;
        }
        break;
      }
      if (here.key == key) return;
      if (here.key == erased && free_at == SIZE_MAX) free_at = at;
    }
    slots_[free_at] = {key, generation_};
    ++live_;
    recorded_.push_back(key);
  }

  bool erase(const void *block) {
    const uintptr_t key = reinterpret_cast<uintptr_t>(block);
    for (size_t at = slot_of(key); slots_[at].generation == generation_; at = next(at)) {
      if (slots_[at].key == key) {
        slots_[at].key = erased;
        --live_;
        return true;
      }
    }
    return false;
  }

  // The blocks in the set, each once; the set is left empty.
  std::vector<const void *> take_all() {
    std::vector<const void *> blocks;
    blocks.reserve(live_);
    for (uintptr_t key : recorded_)
      if (erase(reinterpret_cast<const void *>(key))) blocks.push_back(reinterpret_cast<const void *>(key));
    recorded_.clear();
    live_ = used_ = 0;
    ++generation_;
    return blocks;
  }

 private:
  struct slot {
    uintptr_t key;
    uint64_t generation;
  };
  // No block starts at address 1.
  static constexpr uintptr_t erased = 1;

  size_t next(size_t at) const { return (at + 1) & (slots_.size() - 1); }

  size_t slot_of(uintptr_t key) const {
    return static_cast<size_t>(((key >> 4) * 0x9e3779b97f4a7c15ull) >> 20) & (slots_.size() - 1);
  }

  void rehash(size_t capacity) {
    std::vector<slot> old(capacity);
    old.swap(slots_);
    // Only the blocks still in the set are recorded again.
    recorded_.clear();
    const uint64_t was = generation_;
    // The new slots are of generation 0: the set's generation starts at 1.
    live_ = used_ = 0;
    for (const slot &kept : old)
      if (kept.generation == was && kept.key != erased) insert(reinterpret_cast<const void *>(kept.key));
  }

  std::vector<slot> slots_;
  std::vector<uintptr_t> recorded_;  // every block inserted this run
  uint64_t generation_ = 1;
  size_t live_ = 0;  // blocks in the set
  size_t used_ = 0;  // slots in use: the blocks and the erased marks
};

// Slots for the blocks of any but the largest runs.
constexpr size_t run_blocks_capacity = 1 << 16;

// The fuzzer's own threads allocate too: only the thread that assembles
// counts, and only it touches the sets.
block_set *run_blocks;
// Every live block of the tables and its size.
std::unordered_map<const void *, size_t> *table_blocks;
bool table_block_freed;
pthread_t run_thread;
bool in_hook;

// The tables' blocks and their bytes as built.
struct table_block {
  void *block;
  size_t size, at;
};
std::vector<table_block> table_copies;
std::vector<unsigned char> table_bytes;

void on_malloc(const volatile void *block, size_t size) {
  if (recording == recording_kind::none || in_hook || !pthread_equal(pthread_self(), run_thread))
    return;
  in_hook = true;
  if (recording == recording_kind::run)
    run_blocks->insert(const_cast<const void *>(block));
  else
    table_blocks->emplace(const_cast<const void *>(block), size);
  in_hook = false;
}

void on_free(const volatile void *block) {
  if (in_hook || run_blocks == nullptr || !pthread_equal(pthread_self(), run_thread)) return;
  in_hook = true;
  const void *const freed = const_cast<const void *>(block);
  const bool of_run = !run_blocks->empty() && run_blocks->erase(freed) != 0;
  // Outside runs and builds (the run's blocks freed after it) no table
  // block is freed but by restore_state, which forgets them first.
  if (!of_run && recording != recording_kind::none && table_blocks->erase(freed) != 0)
    table_block_freed |= recording == recording_kind::run;
  in_hook = false;
}

void free_run_blocks() {
  in_hook = true;
  std::vector<const void *> left = run_blocks->take_all();
  in_hook = false;
  for (const void *block : left) std::free(const_cast<void *>(block));
}

// Builds the tables from the program's initial data and copies aside the
// data and the tables' bytes that every run then starts from.
void build_tables() {
  copy_words(state_data(), pristine_state.data(), pristine_state.size());
  recording = recording_kind::tables;
  aarch64_create_tables();
  read_begin_pseudo_ops();
  // The logical-immediate table of the opcode library is built on first
  // use; built here, it is part of the data each run starts from.
  aarch64_logical_immediate_p(1, 8, nullptr);
  recording = recording_kind::none;
  initial_state.assign(state_words(), 0);
  copy_words(initial_state.data(), state_data(), initial_state.size());
  table_copies.clear();
  table_bytes.clear();
  for (const auto &[block, size] : *table_blocks) {
    table_copies.push_back({const_cast<void *>(block), size, table_bytes.size()});
    table_bytes.insert(table_bytes.end(), static_cast<const unsigned char *>(block),
                       static_cast<const unsigned char *>(block) + size);
  }
  table_block_freed = false;
}

// After a run: the data back, then the tables' bytes, or, when the run
// freed a block of them, the tables built anew (the run's blocks go first:
// a grown table's new blocks are among them).
void restore_state() {
  copy_words(state_data(), initial_state.data(), initial_state.size());
  free_run_blocks();
  if (!table_block_freed) {
    for (const table_block &copy : table_copies)
      std::memcpy(copy.block, table_bytes.data() + copy.at, copy.size);
    return;
  }
  in_hook = true;
  std::vector<const void *> left;
  for (const auto &entry : *table_blocks) left.push_back(entry.first);
  table_blocks->clear();
  in_hook = false;
  for (const void *block : left) std::free(const_cast<void *>(block));
  build_tables();
}

// ---- Files ----

int source_fd = -1, object_fd = -1, messages_fd = -1;
// Descriptors open before a run (the fuzzer opens some of its own); any
// other one open after it was left by the run.
constexpr int descriptors_checked = 256;
bool open_before[descriptors_checked];
pollfd descriptor_polls[descriptors_checked];

// Which descriptors are open, in one call: poll marks a closed one invalid.
void find_open_descriptors(bool open[descriptors_checked]) {
  for (int fd = 0; fd < descriptors_checked; fd++) descriptor_polls[fd] = {fd, 0, 0};
  if (poll(descriptor_polls, descriptors_checked, 0) < 0) std::abort();
  for (int fd = 0; fd < descriptors_checked; fd++)
    open[fd] = (descriptor_polls[fd].revents & POLLNVAL) == 0;
}
FILE *messages, *discard;
// The buffer of the messages stream, given here: one the C library
// allocated on first use (during a run) would be freed with the run's blocks.
char messages_buffer[BUFSIZ];
unsigned long run_number;

bool write_all(int fd, const uint8_t *data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

std::string read_all(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  off_t at = 0;
  while ((n = pread(fd, buf, sizeof buf, at)) > 0) {
    text.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return text;
}

void keep_object(const char *dir) {
  const std::string object = read_all(object_fd);
  const std::string path = std::string(dir) + "/" + std::to_string(run_number) + ".o";
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || !write_all(fd, reinterpret_cast<const uint8_t *>(object.data()), object.size()))
    std::abort();
  close(fd);
}

int run_kiv() {
  std::string source_path = "/proc/self/fd/" + std::to_string(source_fd);
  std::string object_path = "/proc/self/fd/" + std::to_string(object_fd);
  char program[] = "kiv", dash_o[] = "-o";
  char *argv[] = {program, dash_o, object_path.data(), source_path.data(), nullptr};
  try {
    kiv_main(4, argv);
  } catch (const run_ended &end) {
    return end.status;
  }
  return 0;
}

}  // namespace

// Leaks are reported (a run frees all it allocated); see above for the
// pairing check.
extern "C" const char *__asan_default_options() { return "alloc_dealloc_mismatch=0"; }
extern "C" const char *__ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // Set before the data is copied aside: the hook is part of it.
  xexit_hook = end_run;
  pristine_state.assign(state_words(), 0);
  copy_words(pristine_state.data(), state_data(), pristine_state.size());
  run_blocks = new block_set(run_blocks_capacity);
  table_blocks = new std::unordered_map<const void *, size_t>;
  run_thread = pthread_self();
  if (__sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) == 0) std::abort();
  build_tables();
  source_fd = memfd_create("source.s", 0);
  object_fd = memfd_create("source.o", 0);
  messages_fd = memfd_create("kiv-messages", 0);
  if (source_fd < 0 || object_fd < 0 || messages_fd < 0) std::abort();
  messages = fdopen(messages_fd, "w");
  discard = std::fopen("/dev/null", "w");
  if (messages == nullptr || discard == nullptr) std::abort();
  setvbuf(messages, messages_buffer, _IOFBF, sizeof messages_buffer);
  setvbuf(discard, nullptr, _IONBF, 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ++run_number;
  if (ftruncate(source_fd, 0) != 0 || lseek(source_fd, 0, SEEK_SET) != 0 ||
      !write_all(source_fd, data, size) || ftruncate(messages_fd, 0) != 0)
    std::abort();
  std::rewind(messages);
  std::fflush(nullptr);
  find_open_descriptors(open_before);
  FILE *const real_stdout = stdout, *const real_stderr = stderr;
  stdout = discard;
  stderr = messages;
  recording = recording_kind::run;
  run_kiv();
  recording = recording_kind::none;
  input_file_close_all();
  std::fflush(messages);
  std::fflush(discard);
  stdout = real_stdout;
  stderr = real_stderr;
  restore_state();

  bool open_after[descriptors_checked];
  find_open_descriptors(open_after);
  for (int fd = 0; fd < descriptors_checked; fd++) {
    if (!open_before[fd] && open_after[fd]) {
      std::fprintf(stderr, "kiv_fuzz: the run left descriptor %d open\n", fd);
      std::abort();
    }
  }
  if (const char *dir = std::getenv("KIV_FUZZ_OUTPUT")) keep_object(dir);
  if (std::getenv("KIV_FUZZ_VERBOSE") != nullptr) std::fputs(read_all(messages_fd).c_str(), stderr);
  return 0;
}
