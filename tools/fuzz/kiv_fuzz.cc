// libFuzzer target for the assembler: each input is a whole source,
// assembled by kiv's own driver (reading, every statement, writing the
// object), source and object both in memory files. Findings are crashes,
// sanitizer reports, internal errors and time-outs; assembly errors are
// expected.
//
// The assembler keeps its state in globals for the length of one run and
// ends through exit, so each input runs in a child process. The child's
// coverage counters are copied back into the parent's through shared memory
// as it exits, so the fuzzer still sees which paths an input reached.
// kiv turns a fault into "Internal error" and status 1 (the same status as
// an assembly error), so the child's error output goes into a memory file
// that the parent reads: the line kiv ends an internal error with makes the
// parent abort, and the fuzzer keeps the input. The source cannot forge
// that line: its own diagnostics carry a file and line prefix, and its
// standard output (where .print writes) is discarded. Sanitizer reports
// end the child with a status of their own.
//
// Built only with -DTOOLCHAIN_FUZZ_KIV=ON and clang (see cmake/kiv_fuzz.cmake):
//
//   cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
//         -DTOOLCHAIN_FUZZ_KIV=ON -DTOOLCHAIN_TESTS=OFF
//   cmake --build build-fuzz --target kiv_fuzz
//   tools/fuzz/make_corpus.py kiv CORPUS_DIR
//   build-fuzz/kiv_fuzz -max_len=8192 -timeout=20 CORPUS_DIR
// KIV_FUZZ_VERBOSE=1 copies the child's messages to standard error.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kiv/as.h"

// The fuzzer's coverage counters of this executable (coverage_counters.cc).
uint8_t *coverage_counters(size_t *size);

namespace {

uint8_t *counters;
uint8_t *shared_counters;
size_t counters_size;
int messages_fd = -1;

// Seconds one assembly may take before the child is stopped as hung.
constexpr unsigned child_time_limit = 10;

// Runs as the child exits (after kiv's own exit functions): hands the
// coverage over and leaves at once, before the fuzzer's exit hook, which
// would report the exit of the fuzz target as a finding.
void publish_coverage_and_leave(int status, void *) {
  if (shared_counters != nullptr) std::memcpy(shared_counters, counters, counters_size);
  std::fflush(nullptr);
  _exit(status);
}

bool write_all(int fd, const uint8_t *data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

[[noreturn]] void run_child(const uint8_t *data, size_t size) {
  signal(SIGALRM, SIG_DFL);
  alarm(child_time_limit);
  const int source = memfd_create("source.s", 0);
  const int object = memfd_create("source.o", 0);
  if (source < 0 || object < 0 || !write_all(source, data, size)) _exit(3);
  const int null = open("/dev/null", O_WRONLY);
  if (null < 0) _exit(3);
  dup2(null, 1);
  dup2(messages_fd, 2);
  on_exit(publish_coverage_and_leave, nullptr);
  std::string source_path = "/proc/self/fd/" + std::to_string(source);
  std::string object_path = "/proc/self/fd/" + std::to_string(object);
  char program[] = "kiv", dash_o[] = "-o";
  char *argv[] = {program, dash_o, object_path.data(), source_path.data(), nullptr};
  std::exit(kiv_main(4, argv));
}

std::string child_messages() {
  std::string text;
  char buf[4096];
  ssize_t n;
  lseek(messages_fd, 0, SEEK_SET);
  while ((n = read(messages_fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  return text;
}

}  // namespace

// The assembler leaves its memory to the exit, so leaks are not reported;
// a sanitizer report ends the child with a status kiv never uses (86).
extern "C" const char *__asan_default_options() { return "detect_leaks=0:exitcode=86"; }
extern "C" const char *__ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1:exitcode=86"; }

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  counters = coverage_counters(&counters_size);
  if (counters_size != 0) {
    void *p = mmap(nullptr, counters_size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    shared_counters = p == MAP_FAILED ? nullptr : static_cast<uint8_t *>(p);
  }
  messages_fd = memfd_create("kiv-messages", 0);
  if (messages_fd < 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (shared_counters != nullptr) std::memset(shared_counters, 0, counters_size);
  if (ftruncate(messages_fd, 0) != 0) std::abort();
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) std::abort();
  if (pid == 0) run_child(data, size);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  const std::string messages = child_messages();
  if (std::getenv("KIV_FUZZ_VERBOSE") != nullptr) std::fputs(messages.c_str(), stderr);
  if (shared_counters != nullptr)
    for (size_t i = 0; i < counters_size; i++) counters[i] |= shared_counters[i];
  const bool crashed = WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) > 1) ||
                       messages.find("\nPlease report this bug.\n") != std::string::npos ||
                       messages.rfind("Please report this bug.\n", 0) == 0;
  if (crashed) {
    std::fputs(messages.c_str(), stderr);
    std::abort();
  }
  return 0;
}
