// Small utilities: a bisection search whose comparison takes a caller
// argument, and the processor time used so far.
#pragma once

#include <cstddef>
#include <cstdint>

// A pointer to an element for which compare(key, element, arg) is 0, or null.
void *bsearch_r(const void *key, const void *base, int count, size_t size,
                int (*compare)(const void *key, const void *element, void *arg),
                void *arg);
// User plus system processor time of this process, in microseconds.
int64_t get_run_time(void);
