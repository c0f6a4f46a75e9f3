// The message layer: every diagnostic of the assembler goes through here.  It
// prints the one "Assembler messages:" header before the first diagnostic,
// prefixes messages with the source position, counts errors and warnings for
// the driver's final decision, and ends the run on fatal and internal errors.
// The crash handler lives here too; it runs inside a signal handler, so it
// only uses calls that are safe there and prepares its texts in advance.
#include "kiv/as.h"
#include "kiv/listing.h"

#include <cerrno>
#include <csignal>
#include <cinttypes>
#include <fcntl.h>
#include <initializer_list>
#include <sys/stat.h>
#include <unistd.h>

#include "support/support.h"

static int error_count;
static int warning_count;
static int identified;

static void identify(const char* file) {
  if (identified) return;
  identified = 1;
  if (!file) {
    unsigned line;
    file = as_where(&line);
  }
  if (file) fprintf(stderr, "%s: ", file);
  fprintf(stderr, _("Assembler messages:\n"));
}

static void as_show_where() {
  unsigned line;
  const char* file = as_where(&line);
  identify(file);
  if (file) {
    if (line != 0)
      fprintf(stderr, "%s:%u: ", file, line);
    else
      fprintf(stderr, "%s: ", file);
  }
}

static void print_with_position(const char* file, unsigned line, const char* prefix,
                                const char* text) {
  if (!file) file = as_where(&line);
  identify(file);
  if (file) {
    if (line != 0)
      fprintf(stderr, "%s:%u: %s%s\n", file, line, prefix, text);
    else
      fprintf(stderr, "%s: %s%s\n", file, prefix, text);
  } else {
    fprintf(stderr, "%s%s\n", prefix, text);
  }
}

static void as_bad_internal(const char* file, unsigned line, const char* text) {
  ++error_count;
  print_with_position(file, line, _("Error: "), text);
  listing_error(text);
}

static void as_warn_internal(const char* file, unsigned line, const char* text) {
  ++warning_count;
  print_with_position(file, line, _("Warning: "), text);
  listing_warning(text);
}

#define FORMAT_MESSAGE(buffer, format)              \
  char buffer[2000];                                \
  do {                                              \
    va_list args;                                   \
    va_start(args, format);                         \
    vsnprintf(buffer, sizeof buffer, format, args); \
    va_end(args);                                   \
  } while (0)

void as_bad(const char* format, ...) {
  FORMAT_MESSAGE(buffer, format);
  as_bad_internal(nullptr, 0, buffer);
}

void as_bad_where(const char* file, unsigned line, const char* format, ...) {
  FORMAT_MESSAGE(buffer, format);
  as_bad_internal(file, line, buffer);
}

void as_warn(const char* format, ...) {
  if (flag_no_warnings) return;
  FORMAT_MESSAGE(buffer, format);
  as_warn_internal(nullptr, 0, buffer);
}

void as_warn_where(const char* file, unsigned line, const char* format, ...) {
  if (flag_no_warnings) return;
  FORMAT_MESSAGE(buffer, format);
  as_warn_internal(file, line, buffer);
}

void as_tsktsk(const char* format, ...) {
  as_show_where();
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  putc('\n', stderr);
}

void as_fatal(const char* format, ...) {
  as_show_where();
  fputs(_("Fatal error: "), stderr);
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  putc('\n', stderr);
  // Only a file this run opened for writing may be removed: an existing file
  // that merely carries the output's name is not ours to delete.
  if (out_file_name && output_file_made) unlink_if_ordinary(out_file_name);
  // The object being written, when it has a name of its own until it is
  // complete.
  if (output_file_made && object_file_name()) unlink_if_ordinary(object_file_name());
  fatal_error_reported = true;
  xexit(1);
}

void as_abort(const char* file, int line, const char* function) {
  as_show_where();
  if (file) {
    if (function)
      fprintf(stderr, _("Internal error in %s at %s:%d.\n"), function, file, line);
    else
      fprintf(stderr, _("Internal error at %s:%d.\n"), file, line);
  } else {
    fprintf(stderr, _("Internal error (%s).\n"), function ? function : "unknown");
  }
  fputs(_("Please report this bug.\n"), stderr);
#ifdef TOOLCHAIN_IN_PROCESS_RUNS
  // Many assemblies in one process (the fuzz target): an internal error is
  // a finding, and the text above cannot tell one (a source can make a
  // message hold any text, through a file name), so the process stops here.
  fflush(stderr);
  abort();
#endif
  xexit(1);
}

int had_errors() { return error_count; }
int had_warnings() { return warning_count; }

static void as_internal_value_out_of_range(const char* prefix, offsetT value, offsetT min,
                                           offsetT max, const char* file, unsigned line,
                                           bool bad) {
  if (!prefix) prefix = "";
  if (value >= min && value <= max) {
    offsetT right = max & -max;
    if (max <= 1) as_abort(__FILE__, __LINE__, __func__);
    const char* fmt = _("%s out of domain (%" PRId64 " is not a multiple of %" PRId64 ")");
    if (bad)
      as_bad_where(file, line, fmt, prefix, value, right);
    else
      as_warn_where(file, line, fmt, prefix, value, right);
    return;
  }
  if (value > -1024 && value < 1024 && min > -1024 && min < 1024 && max > -1024 && max < 1024) {
    const char* fmt = _("%s out of range (%" PRId64 " is not between %" PRId64 " and %" PRId64 ")");
    if (bad)
      as_bad_where(file, line, fmt, prefix, value, min, max);
    else
      as_warn_where(file, line, fmt, prefix, value, min, max);
    return;
  }
  char val_buf[20], min_buf[20], max_buf[20];
  snprintf(val_buf, sizeof val_buf, "%016" PRIx64, (uint64_t)value);
  snprintf(min_buf, sizeof min_buf, "%016" PRIx64, (uint64_t)min);
  snprintf(max_buf, sizeof max_buf, "%016" PRIx64, (uint64_t)max);
  const char* fmt = _("%s out of range (0x%s is not between 0x%s and 0x%s)");
  if (bad)
    as_bad_where(file, line, fmt, prefix, val_buf, min_buf, max_buf);
  else
    as_warn_where(file, line, fmt, prefix, val_buf, min_buf, max_buf);
}

void as_warn_value_out_of_range(const char* prefix, offsetT value, offsetT min, offsetT max,
                                const char* file, unsigned line) {
  as_internal_value_out_of_range(prefix, value, min, max, file, line, false);
}

void as_bad_value_out_of_range(const char* prefix, offsetT value, offsetT min, offsetT max,
                               const char* file, unsigned line) {
  as_internal_value_out_of_range(prefix, value, min, max, file, line, true);
}

void sprint_value(char* buffer, valueT value) { sprintf(buffer, "%" PRId64, (int64_t)value); }

// ---- Crash handling ----
// The handler may run with the heap or stdio in any state, so everything it
// prints is prepared here and written with write(2); it removes the output
// with unlink(2) and leaves with _exit(2).

static const int crash_signals[] = {SIGSEGV, SIGILL, SIGBUS, SIGABRT, SIGFPE};
static char crash_text[5][160];
static char crash_header[64];
static char crash_trailer[64];

static void write_text(const char* text) {
  size_t length = strlen(text);
  while (length > 0) {
    ssize_t n = write(STDERR_FILENO, text, length);
    if (n <= 0) return;
    text += n;
    length -= (size_t)n;
  }
}

static void write_unsigned(unsigned value) {
  char digits[16];
  int n = 0;
  do {
    digits[n++] = (char)('0' + value % 10);
    value /= 10;
  } while (value != 0);
  char out[16];
  for (int i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
  out[n] = 0;
  write_text(out);
}

static void signal_crash(int signo) {
  signal(signo, SIG_DFL);
  unsigned line = 0;
  const char* file = as_where(&line);
  if (!identified) {
    identified = 1;
    if (file) {
      write_text(file);
      write_text(": ");
    }
    write_text(crash_header);
  }
  if (file) {
    write_text(file);
    write_text(":");
    if (line != 0) {
      write_unsigned(line);
      write_text(":");
    }
    write_text(" ");
  }
  const char* text = "Internal error (unknown).\n";
  for (size_t i = 0; i < sizeof crash_signals / sizeof crash_signals[0]; ++i)
    if (crash_signals[i] == signo) text = crash_text[i];
  write_text(text);
  write_text(crash_trailer);
  if (output_file_made && !keep_it) {
    for (const char* name : {out_file_name, object_file_name()}) {
      struct stat st;
      if (name && lstat(name, &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)))
        unlink(name);
    }
  }
  _exit(1);
}

// A signal that ends the process takes the unfinished object with it (an
// existing file under the output's name stays as it was), then ends the
// process as the signal would have.
static void signal_end(int signo) {
  const int saved_errno = errno;
  if (const char* name = unfinished_output) {
    struct stat st;
    if (lstat(name, &st) == 0 && S_ISREG(st.st_mode)) unlink(name);
  }
  signal(signo, SIG_DFL);
  raise(signo);
  errno = saved_errno;
}

// Whether a signal's default action ends the process.
static bool ends_process(int signo) {
  switch (signo) {
    case SIGCHLD: case SIGCONT: case SIGSTOP: case SIGTSTP: case SIGTTIN: case SIGTTOU:
    case SIGURG: case SIGWINCH: case SIGKILL:
      return false;
    default:
      return true;
  }
}

void signal_init() {
  snprintf(crash_header, sizeof crash_header, "%s", _("Assembler messages:\n"));
  snprintf(crash_trailer, sizeof crash_trailer, "%s", _("Please report this bug.\n"));
  for (size_t i = 0; i < sizeof crash_signals / sizeof crash_signals[0]; ++i) {
    const char* description = strsignal(crash_signals[i]);
    snprintf(crash_text[i], sizeof crash_text[i], _("Internal error (%s).\n"),
             description ? description : "unknown");
  }
  // The handler runs on a stack of its own, so that it can report even when
  // the fault was running out of stack.
  static char alternate_stack[1 << 16];
  stack_t stack{};
  stack.ss_sp = alternate_stack;
  stack.ss_size = sizeof alternate_stack;
  sigaltstack(&stack, nullptr);
  for (int signo : crash_signals) {
    struct sigaction action {};
    action.sa_handler = signal_crash;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_ONSTACK;
    sigaction(signo, &action, nullptr);
  }
  // Every other signal that would end the process, unless it is ignored
  // (a run in the background keeps ignoring the terminal's interrupt).
  for (int signo = 1; signo <= SIGRTMAX; ++signo) {
    bool crash = false;
    for (int crash_signal : crash_signals) crash |= crash_signal == signo;
    if (crash || !ends_process(signo)) continue;
    struct sigaction current {};
    if (sigaction(signo, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) continue;
    struct sigaction action {};
    action.sa_handler = signal_end;
    sigfillset(&action.sa_mask);
    sigaction(signo, &action, nullptr);
  }
}
