// Build ids: the byte string that names one output file. The ELF
// emulations ask here how long the id of a style is and, once the output
// is written, for the id's bytes. Plain functions without state that print
// nothing.
#pragma once

#include <cstddef>
#include <cstdint>

struct olib;

// Feeds a finished output to `feed` in pieces; true on success.
using build_id_checksum_fn = bool (*)(olib *output, void (*feed)(const void *, size_t, void *), void *context);

// True for "md5", "sha1", "uuid" and anything that starts with "0x".
bool validate_build_id_style(const char *style);
// The id's size in bytes; 0 for a style no id can be made from.
uint64_t compute_build_id_size(const char *style);
// Fills `id` (at least compute_build_id_size bytes) for a style whose size
// is not 0; false when the checksum or the random source fails.
bool generate_build_id(olib *output, const char *style, build_id_checksum_fn checksum, unsigned char *id, int size);
