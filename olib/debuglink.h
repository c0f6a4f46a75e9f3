// Separate debug files: an object names the file that holds its debugging
// information by a .gnu_debuglink section (base name and CRC-32 of the
// file), by a .gnu_debugaltlink section (name and build id of a file of
// shared debugging information) or by its own build id, which maps to
// .build-id/xx/rest.debug. These routines read those names, search the
// usual directories for a matching file, and build a .gnu_debuglink section
// for an output. Paths and names returned here are malloc'd; the caller
// frees them with free().
#pragma once

#include <cstddef>
#include <cstdint>

struct olib;
struct olib_section;

// CRC-32 (IEEE 802.3, reflected) continued from crc over len bytes; 0 to start.
uint32_t olib_calc_gnu_debuglink_crc32(uint32_t crc, const uint8_t *buf, size_t len);

// The base name in .gnu_debuglink with its CRC, or null.
char *olib_get_debug_link_info(olib *obj, uint32_t *crc);
// The file name in .gnu_debugaltlink with a malloc'd copy of the build id
// that follows it, or null.
char *olib_get_alt_debug_link_info(olib *obj, size_t *build_id_len, uint8_t **build_id);

// The path of the separate debug file found for the object, or null. The
// debug directory is searched last (null means ".").
char *olib_follow_gnu_debuglink(olib *obj, const char *debug_dir);
char *olib_follow_gnu_debugaltlink(olib *obj, const char *debug_dir);
char *olib_follow_build_id_debuglink(olib *obj, const char *debug_dir);

// Output side: an empty .gnu_debuglink section sized for the file's base
// name, then its contents (name, padding, CRC of the file).
olib_section *olib_create_gnu_debuglink_section(olib *obj, const char *filename);
bool olib_fill_in_gnu_debuglink_section(olib *obj, olib_section *sec, const char *filename);
