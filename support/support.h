// Umbrella header of the support library, the bottom layer of the toolchain.
// It calls nothing above it. Every header can also be included on its own:
//
//   support/xmalloc.h    checked allocation (xmalloc, xcalloc, xrealloc), string
//                        copies and joins (xstrdup, xstrndup, xmemdup, concat,
//                        reconcat ...), exit functions (xatexit, xexit),
//                        xmalloc_set_program_name, xstrerror
//   support/obstack.h    obstacks: stacks of objects grown in chained chunks
//                        (_obstack_begin, obstack_append, obstack_finish_object,
//                        obstack_allocate, obstack_release ...)
//   support/objalloc.h   objalloc pools: cheap small blocks freed all at once
//   support/htab.h       open-addressing hash table of pointers, htab_hash_string,
//                        iterative_hash, htab_hash_pointer, htab_eq_pointer
//   support/char_class.h locale-independent character classes (_sch_istable,
//                        _sch_toupper, _sch_tolower), _hex_value and hex_value,
//                        hex_init, the predicates support::is_space,
//                        support::is_digit ... and support::to_lower/to_upper
//   support/filenames.h  filename_cmp/ncmp/eq/hash, lbasename, lrealpath, getpwd,
//                        make_relative_prefix, unlink_if_ordinary
//   support/argv.h       buildargv, dupargv, freeargv, countargv, writeargv,
//                        expandargv (@file response files)
//   support/getopt.h     support::getopt, support::getopt_long(_only),
//                        support::long_option, support::optind, optarg, opterr,
//                        optopt (namespaced: no clash with the C library's)
//   support/fnmatch.h    support::fnmatch and its FNMATCH_* flags
//   support/md5.h        incremental MD5 (md5_ctx, md5_init_ctx, ...)
//   support/sha1.h       incremental SHA-1 (sha1_ctx, sha1_init_ctx, ...)
//   support/utils.h      bsearch_r, get_run_time
//   support/demangle.h   cplus_demangle and the demanglers it dispatches to:
//                        Itanium C++ (cplus_demangle_v3, java_demangle_v3),
//                        dlang_demangle, rust_demangle, ada_demangle
#pragma once

#include "support/argv.h"
#include "support/char_class.h"
#include "support/demangle.h"
#include "support/filenames.h"
#include "support/fnmatch.h"
#include "support/getopt.h"
#include "support/htab.h"
#include "support/md5.h"
#include "support/objalloc.h"
#include "support/obstack.h"
#include "support/sha1.h"
#include "support/utils.h"
#include "support/xmalloc.h"
