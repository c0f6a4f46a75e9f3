// File names and paths on a POSIX host: comparison and hashing, the last
// component of a path, canonical paths, the cached current directory, the
// program's directory relative to a configured layout, and removal of plain
// files only. Names compare byte for byte; only filename_hash folds case.
#pragma once

#include <cstddef>
#include "support/htab.h"

int filename_cmp(const char *a, const char *b);
int filename_ncmp(const char *a, const char *b, size_t n);
int filename_eq(const void *a, const void *b);
hashval_t filename_hash(const void *name);
int canonical_filename_eq(const char *a, const char *b);

const char *lbasename(const char *name);
const char *unix_lbasename(const char *name);
const char *dos_lbasename(const char *name);

// realpath of the name, or a copy of it when that fails (strdup'ed).
char *lrealpath(const char *name);
// The current directory, computed once and cached; null on failure.
char *getpwd(void);

// A newly allocated path that reaches target_dir from the running program's
// directory, given the configured bin_dir; null when none is needed or on
// failure.
char *make_relative_prefix(const char *program, const char *bin_dir,
                           const char *target_dir);
char *make_relative_prefix_ignore_links(const char *program, const char *bin_dir,
                                        const char *target_dir);

// Removes the name when it is a regular file or a symbolic link and returns
// unlink's result; 1 (and nothing removed) otherwise.
int unlink_if_ordinary(const char *name);
