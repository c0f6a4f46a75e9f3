// Lets a refused allocation come back as a null pointer under the address
// sanitizer instead of stopping the test: the out-of-memory paths are tested
// by asking for more than can ever be had.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }
