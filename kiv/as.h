// Shared declarations of the assembler core: the process-wide flags that the
// driver sets from the command line, the message layer, and the small types
// that every module of the front end passes around.  The assembler is one run
// per process, single-threaded, so these are plain globals.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <libintl.h>

#define _(text) gettext(text)
#define N_(text) text

using valueT = uint64_t;
using offsetT = int64_t;
using addressT = uint64_t;

// Addresses and offsets from the source may be anything; their sums wrap
// around instead of overflowing.
inline offsetT wrapping_add(offsetT a, valueT b) { return (offsetT)((valueT)a + b); }

struct olib;
struct olib_section;
struct asm_symbol;
struct asm_frag;
struct asm_frchain;

// ---- Driver globals ----
extern const char* myname;
extern int64_t start_time;
extern const char* out_file_name;
extern olib* stdoutput;
extern int keep_it;
extern int listing;
extern const char* listing_filename;
extern int debug_type;
extern int dwarf_level;
extern int flag_dwarf_cie_version;
extern int flag_compress_debug;
extern int listing_lhs_width, listing_lhs_width_second, listing_rhs_width, listing_lhs_cont_lines;
extern int flag_mri, flag_keep_locals, flag_no_warnings, flag_fatal_warnings, flag_traditional_format,
    flag_strip_local_absolute, flag_execstack, flag_noexecstack, flag_dwarf_sections,
    flag_allow_nonconst_size, flag_sectname_subst, flag_use_elf_stt_common, flag_generate_build_notes,
    flag_macro_alternate, do_not_pad_sections_to_alignment, use_orvyn_debug_info_extensions;
extern unsigned char flag_print_statistics, flag_always_generate_output, flag_readonly_data_in_text,
    flag_no_comments, flag_signed_overflow_ok, flag_debug;
extern int verbose;
// Set when this run opened the output path for writing; only then may a
// failed run delete what is there.
extern bool output_file_made;
// The file of an object not yet complete: what a signal that ends the run
// removes. Null when there is none.
extern const char* volatile unfinished_output;
// Set by a fatal error: the object is then abandoned, not written.
extern bool fatal_error_reported;
// Done with the object's own file (renamed, removed or given up).
void forget_temporary_output();

int kiv_main(int argc, char** argv);

// ---- Messages ----
void as_bad(const char* format, ...) __attribute__((format(printf, 1, 2)));
void as_bad_where(const char* file, unsigned line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void as_warn(const char* format, ...) __attribute__((format(printf, 1, 2)));
void as_warn_where(const char* file, unsigned line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void as_tsktsk(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void as_fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void as_abort(const char* file, int line, const char* function);
int had_errors();
int had_warnings();
void as_warn_value_out_of_range(const char* prefix, offsetT value, offsetT min, offsetT max,
                                const char* file, unsigned line);
void as_bad_value_out_of_range(const char* prefix, offsetT value, offsetT min, offsetT max,
                               const char* file, unsigned line);
void sprint_value(char* buffer, valueT value);
void signal_init();
void check_read_not_side_file(int descriptor, const char* name);
// The same for a file read later by its path.
void check_path_not_side_file(const char* name);
// The file the object is being written to; null when none is open.
const char* object_file_name();

#define as_internal_error() as_abort(__FILE__, __LINE__, __func__)

// The stack below the run's first frame (noted by kiv_main) that the
// recursive walks may use: the process's stack limit less room for the
// frames that report an error.  A walk's frames differ in size from one
// build to another (several times larger with the sanitizers), so a count
// of levels alone cannot keep it inside a small stack.
extern uintptr_t stack_first_frame;
extern uintptr_t stack_usable;
void stack_note_first_frame();
inline bool stack_nearly_full() {
  return stack_first_frame - (uintptr_t)__builtin_frame_address(0) > stack_usable;
}

// Bounds the recursion of the parsers and of value resolution, so that a
// hostile source ends with a message instead of exhausting the stack.  The
// message is passed untranslated and looked up only when the limit is hit:
// the guard sits on hot paths (every symbol resolution during relaxation).
struct nesting_guard {
  explicit nesting_guard(int& depth, int limit, const char* message) : depth_(depth) {
    if (++depth_ > limit || stack_nearly_full()) as_fatal("%s", _(message));
  }
  ~nesting_guard() { --depth_; }
  nesting_guard(const nesting_guard&) = delete;
  nesting_guard& operator=(const nesting_guard&) = delete;

 private:
  int& depth_;
};

// ---- Input position (input layer) ----
const char* as_where(unsigned* line);
const char* as_where_physical(unsigned* line);
