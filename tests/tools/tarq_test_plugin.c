/* A compiler plug-in for tarq's tests, written against the transfer vector
 * the linker hands to "onload".  Its "intermediate code" is a text file
 * starting with the line "IRTEXT"; each further line is
 *   def NAME | weakdef NAME | undef NAME | common NAME SIZE | object PATH
 *   | var NAME | bss NAME (variables, reported with their types when the
 *   host offers the second add-symbols service)
 * The plug-in claims such files (whole or as archive members), reports
 * their symbols, asks for the resolutions once all symbols were read,
 * adds the "object" files as the real code, and logs every step to the
 * file given with -plugin-opt log=PATH.  A host that offers only message,
 * claim-file registration and symbol reporting (the object-file library's
 * own loading) gets the claim alone, reported through its message service.
 * Options:
 *   fail-claim      the claim hook answers with an error
 *   fail-read       the all-symbols-read hook answers with an error
 *   warn / error    the onload step sends a message of that level
 *   v1              ask for resolutions with the first get-symbols service */
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

struct tv_entry {
  int32_t tag;
  union {
    int val;
    const char *string;
    void *function;
  } u;
};

struct input_file {
  const char *name;
  int32_t fd;
  int64_t offset;
  int64_t filesize;
  void *handle;
};

struct plugin_symbol {
  char *name;
  char *version;
  uint8_t def;
  uint8_t symbol_type;
  uint8_t section_kind;
  int visibility;
  uint64_t size;
  char *comdat_key;
  int resolution;
};

typedef int (*claim_hook)(const struct input_file *, int *);
typedef int (*plain_hook)(void);
typedef int (*register_claim_fn)(claim_hook);
typedef int (*register_plain_fn)(plain_hook);
typedef int (*add_symbols_fn)(void *, int, const struct plugin_symbol *);
typedef int (*get_symbols_fn)(const void *, int, struct plugin_symbol *);
typedef int (*add_input_file_fn)(const char *);
typedef int (*message_fn)(int, const char *, ...);
typedef int (*get_input_file_fn)(const void *, struct input_file *);
typedef int (*release_fn)(const void *);

static FILE *log_file;
static add_symbols_fn add_symbols, add_symbols_v2;
static get_symbols_fn get_symbols_v1, get_symbols_v2;
static add_input_file_fn add_input_file;
static message_fn message;
static get_input_file_fn get_input_file;
static release_fn release_input_file;
static int fail_claim, fail_read, use_v1;

#define MAX_FILES 8
#define MAX_SYMS 16
struct claimed {
  void *handle;
  int nsyms;
  struct plugin_symbol syms[MAX_SYMS];
  char object[256];
};
static struct claimed files[MAX_FILES];
static int nfiles;

static void logf_(const char *format, ...) {
  if (log_file == NULL) return;
  va_list args;
  va_start(args, format);
  vfprintf(log_file, format, args);
  va_end(args);
  fflush(log_file);
}

static const char *base_name(const char *path) {
  const char *slash = strrchr(path, '/');
  return slash != NULL ? slash + 1 : path;
}

static int claim_file(const struct input_file *file, int *claimed) {
  char buf[4096];
  if (file->filesize <= 0 || file->filesize >= (int64_t)sizeof buf) return 0;
  ssize_t got = pread(file->fd, buf, (size_t)file->filesize, file->offset);
  if (got != file->filesize) return 1;
  buf[got] = '\0';
  struct input_file probe;
  /* An archive member is named by its archive, where it lies at an offset. */
  char where[64] = "0";
  if (file->offset != 0)
    snprintf(where, sizeof where, "%lld size %lld", (long long)file->offset, (long long)file->filesize);
  if (get_input_file != NULL)
    logf_("claim %s offset %s get_input_file %d\n", base_name(file->name), where, get_input_file(file->handle, &probe));
  if (get_input_file == NULL) message(0, "offered %s", base_name(file->name));
  if (fail_claim) return 1;
  if (strncmp(buf, "IRTEXT\n", 7) != 0 || nfiles == MAX_FILES) return 0;
  struct claimed *c = &files[nfiles++];
  int typed = 0;
  c->handle = file->handle;
  for (char *line = strtok(buf + 7, "\n"); line != NULL; line = strtok(NULL, "\n")) {
    char kind[16], name[200];
    unsigned long size = 0;
    if (sscanf(line, "%15s %199s %lu", kind, name, &size) < 2) continue;
    if (strcmp(kind, "object") == 0) {
      snprintf(c->object, sizeof c->object, "%s", name);
      continue;
    }
    if (c->nsyms == MAX_SYMS) continue;
    struct plugin_symbol *s = &c->syms[c->nsyms++];
    memset(s, 0, sizeof *s);
    s->name = strdup(name);
    int variable = strcmp(kind, "var") == 0 || strcmp(kind, "bss") == 0;
    s->def = variable || strcmp(kind, "def") == 0 ? 0
             : strcmp(kind, "weakdef") == 0       ? 1
             : strcmp(kind, "undef") == 0         ? 2
                                                  : 4;
    s->symbol_type = variable ? 2 : 0;
    s->section_kind = strcmp(kind, "bss") == 0;
    typed |= variable;
    s->size = size;
  }
  *claimed = 1;
  logf_("claimed %d symbols\n", c->nsyms);
  if (release_input_file != NULL) release_input_file(file->handle);
  if (get_input_file == NULL) message(0, "claimed %s at offset %lld with %d symbols", base_name(file->name),
                                      (long long)file->offset, c->nsyms);
  return (typed && add_symbols_v2 != NULL ? add_symbols_v2 : add_symbols)(c->handle, c->nsyms, c->syms);
}

static const char *const resolutions[] = {"UNKNOWN",      "UNDEF",       "PREVAILING_DEF", "PREVAILING_DEF_IRONLY",
                                          "PREEMPTED_REG", "PREEMPTED_IR", "RESOLVED_IR",   "RESOLVED_EXEC",
                                          "RESOLVED_DYN",  "PREVAILING_DEF_IRONLY_EXP"};

static int all_symbols_read(void) {
  logf_("all symbols read\n");
  for (int i = 0; i < nfiles; i++) {
    struct claimed *c = &files[i];
    int status = (use_v1 ? get_symbols_v1 : get_symbols_v2)(c->handle, c->nsyms, c->syms);
    if (status != 0) return status;
    for (int k = 0; k < c->nsyms; k++)
      logf_("resolution %s %s\n", c->syms[k].name,
            c->syms[k].resolution >= 0 && c->syms[k].resolution <= 9 ? resolutions[c->syms[k].resolution] : "?");
    if (c->object[0] != '\0') {
      logf_("add %s\n", base_name(c->object));
      status = add_input_file(c->object);
      if (status != 0) return status;
    }
  }
  return fail_read;
}

static int cleanup(void) {
  logf_("cleanup\n");
  return 0;
}

int onload(struct tv_entry *tv) {
  register_claim_fn register_claim = NULL;
  register_plain_fn register_read = NULL, register_cleanup = NULL;
  char tags[512] = "";
  int warn = 0, error = 0;
  /* The log first, so that every entry is in it. */
  for (struct tv_entry *e = tv; e->tag != 0; e++)
    if (e->tag == 4 && strncmp(e->u.string, "log=", 4) == 0 && log_file == NULL) log_file = fopen(e->u.string + 4, "a");
  for (struct tv_entry *e = tv; e->tag != 0; e++) {
    char number[16];
    snprintf(number, sizeof number, "%s%d", tags[0] != '\0' ? " " : "", e->tag);
    strncat(tags, number, sizeof tags - strlen(tags) - 1);
    switch (e->tag) {
      case 1: logf_("api %d\n", e->u.val); break;
      case 3: logf_("output kind %d\n", e->u.val); break;
      case 4:
        if (strncmp(e->u.string, "log=", 4) != 0) logf_("option %s\n", e->u.string);
        if (strcmp(e->u.string, "fail-claim") == 0) fail_claim = 1;
        if (strcmp(e->u.string, "fail-read") == 0) fail_read = 1;
        if (strcmp(e->u.string, "warn") == 0) warn = 1;
        if (strcmp(e->u.string, "error") == 0) error = 1;
        if (strcmp(e->u.string, "v1") == 0) use_v1 = 1;
        break;
      case 5: register_claim = (register_claim_fn)e->u.function; break;
      case 6: register_read = (register_plain_fn)e->u.function; break;
      case 7: register_cleanup = (register_plain_fn)e->u.function; break;
      case 8: add_symbols = (add_symbols_fn)e->u.function; break;
      case 9: get_symbols_v1 = (get_symbols_fn)e->u.function; break;
      case 10: add_input_file = (add_input_file_fn)e->u.function; break;
      case 11: message = (message_fn)e->u.function; break;
      case 12: get_input_file = (get_input_file_fn)e->u.function; break;
      case 13: release_input_file = (release_fn)e->u.function; break;
      case 15: logf_("output name %s\n", base_name(e->u.string)); break;
      case 17: logf_("linker version %d\n", e->u.val); break;
      case 25: get_symbols_v2 = (get_symbols_fn)e->u.function; break;
      case 33: add_symbols_v2 = (add_symbols_fn)e->u.function; break;
      default: break;
    }
  }
  logf_("tags %s\n", tags);
  if (register_claim != NULL && add_symbols != NULL && message != NULL && register_read == NULL) {
    register_claim(claim_file);
    return 0;
  }
  if (register_claim == NULL || register_read == NULL || register_cleanup == NULL || add_symbols == NULL ||
      get_symbols_v2 == NULL || add_input_file == NULL || message == NULL)
    return 1;
  register_claim(claim_file);
  register_read(all_symbols_read);
  register_cleanup(cleanup);
  if (warn) message(1, "plugin says %s", "careful");
  if (error) message(2, "plugin says %d", 42);
  return 0;
}
