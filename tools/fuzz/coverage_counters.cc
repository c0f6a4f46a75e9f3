// Where the fuzzer's 8-bit coverage counters of this executable lie, for a
// target that runs its code in child processes and copies their counters
// back. Kept out of the instrumented sources: the instrumentation declares
// these bounds itself, and a second declaration in an instrumented file
// would change the module constructor that registers the counters.
#include <cstddef>
#include <cstdint>

extern "C" {
extern uint8_t __start___sancov_cntrs[] __attribute__((weak, visibility("hidden")));
extern uint8_t __stop___sancov_cntrs[] __attribute__((weak, visibility("hidden")));
}

__attribute__((no_sanitize("coverage"))) uint8_t *coverage_counters(size_t *size) {
  uint8_t *start = __start___sancov_cntrs, *stop = __stop___sancov_cntrs;
  *size = start != nullptr && stop > start ? static_cast<size_t>(stop - start) : 0;
  return start;
}
