// The linker's message printer (see tarqmisc.h).
//
// A format is read twice: the first pass learns the kind of every argument
// (positional "%N$" arguments may come in any order, so the variable list can
// only be fetched once all kinds are known), the second prints. Source
// positions (%C, %D, %G, %H) ask the object's target for the nearest line and
// remember the last function they named, so that a run of messages about one
// function prints its "in function" header once.
#include "tarq/tarqmisc.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "olib/olib.h"
#include "olib/olib_link.h"
#include "olib/targets.h"
#include "support/filenames.h"
#include "support/xmalloc.h"
#include "tarq/tarqexp.h"
#include "tarq/tarqlang.h"
#include "tarq/tarqlex.h"
#include "tarq/tarqmain.h"

// Formats the linker's messages and map text with printf-like directives that can also name
// sections, objects, symbols and source positions. The public wrappers choose a stream and hand
// over to vfinfo, which finds the argument kinds, fetches the arguments in number order and then
// prints. Some printers call lfinfo for their parts, so vfinfo runs nested within itself. State
// that outlasts a message is the last function named, the config.make_executable flag that errors
// clear, and the list of as-needed records that minfo builds.
asneeded_minfo *asneeded_list_head;
// Points at the link the next record will be stored in: the head at first, then the next field of
// the last record. Appending thus needs no walk and no empty-list case.
asneeded_minfo **asneeded_list_tail = &asneeded_list_head;

namespace {

// Demangler options: function parameters and ANSI qualifiers.
constexpr int demangle_params = 1 << 0;
constexpr int demangle_ansi = 1 << 1;

// A positional number is a single digit from 1 to 9, so nine is also the highest argument that can
// be named.
constexpr int max_args = 9;

// Tells vfinfo which type to fetch with va_arg. An argument left at none cannot be skipped,
// because its size is unknown.
enum class arg_kind { none, int_arg, long_arg, ptr, vma, source_pos };

// Three variadic arguments that count as one argument number. In "%C: %s" the position is argument
// 0 and the string is argument 1, although four values are passed.
struct source_pos {
  olib *obj;
  olib_section *sec;
  uint64_t offset;
};

// The entry of the same index in kinds tells which member is set.
union arg_value {
  int i;
  long l;
  void *p;
  uint64_t v;
  source_pos pos;
};

// The function of the last "in function" header printed.
struct remembered_function {
  // The object is only compared by address; file and function are copies owned here, released by
  // forget.
  olib *obj = nullptr;
  char *file = nullptr;
  char *function = nullptr;
  // Clearing the pointers after freeing them lets this be called again when nothing is remembered.
  void forget() {
    free(file);
    free(function);
    obj = nullptr;
    file = nullptr;
    function = nullptr;
  }
};
// Kept between messages, so the header is left out when the next message concerns the same
// function.
remembered_function last_function;

// Reads an optional "N$" at p (just after a '%'); returns the zero-based
// argument number, or -1 when there is none. Advances p past it.
int positional_index(const char *&p) {
  // Moves p only on a match: for "2$s" it returns 1 and leaves p at the 's', while for "s" it
  // returns -1 and p stays.
  if (*p >= '1' && *p <= '9' && p[1] == '$') {
    int index = *p - '1';
    p += 2;
    return index;
  }
  return -1;
}

// First pass: the kind of each argument number. Returns the count.
int scan_kinds(const char *format, arg_kind kinds[max_args]) {
  // Doubles as the number of the next unnumbered argument. For "%2$s %1$d" it becomes 2 at the
  // first directive and stays 2 at the second.
  int count = 0;
  for (const char *p = format; *p; ++p) {
    if (*p != '%') continue;
    ++p;
    int index = positional_index(p);
    if (index < 0) index = count;
    arg_kind kind = arg_kind::none;
    switch (*p) {
      case 'V': case 'v': case 'W':
        kind = arg_kind::vma;
        break;
      case 's':
        kind = arg_kind::ptr;
        break;
      case 'p':
        if (p[1] == 'A' || p[1] == 'B' || p[1] == 'I' || p[1] == 'R' || p[1] == 'S' || p[1] == 'T')
          ++p;
        kind = arg_kind::ptr;
        break;
      case 'C': case 'D': case 'G': case 'H':
        kind = arg_kind::source_pos;
        break;
      case 'd': case 'u':
        kind = arg_kind::int_arg;
        break;
      case 'l':
        if (p[1] == 'd' || p[1] == 'u') {
          ++p;
          kind = arg_kind::long_arg;
        }
        break;
      case '\0':
        // Steps back so that the loop's own increment lands on the terminator and not beyond it.
        --p;  // a lone '%' at the end
        break;
      default:
        break;
    }
    // Directives such as %P, %F, %X and %E take no argument and must not use up a number.
    if (kind == arg_kind::none) continue;
    if (index >= max_args) FAIL();
    kinds[index] = kind;
    if (index + 1 > count) count = index + 1;
  }
  return count;
}

void print_vma_hex(FILE *stream, uint64_t value) { fprintf(stream, "%" PRIx64, value); }

// A section in a group is printed as name[group], provided that the object's target can name
// groups.
void print_section_name(FILE *stream, olib_section *sec) {
  if (sec == nullptr) {
    fputs("*unknown*", stream);
    return;
  }
  fputs(sec->name, stream);
  olib *owner = sec->owner;
  if (owner != nullptr && owner->target != nullptr && owner->target->group_name != nullptr) {
    const char *group = owner->target->group_name(owner, sec);
    if (group != nullptr) fprintf(stream, "[%s]", group);
  }
}

// A null object stands for something the linker made itself. A member of an ordinary archive
// prints as archive(member), while a member of a thin archive prints under its own file name.
void print_object_name(FILE *stream, olib *obj) {
  if (obj == nullptr) {
    fprintf(stream, "%s generated", program_name);
  } else if (obj->parent_archive != nullptr && !obj->parent_archive->is_thin_archive) {
    fprintf(stream, "%s(%s)", obj->parent_archive->filename, obj->filename);
  } else {
    fputs(obj->filename, stream);
  }
}

void print_symbol_name(FILE *stream, const char *name) {
  if (name == nullptr || *name == '\0') {
    fputs(_("no symbol"), stream);
    return;
  }
  if (demangling) {
    // The result belongs to the caller and is freed below; when there is none, the name is printed
    // as it stands.
    char *demangled = olib_demangle(link_info.output, name, demangle_params | demangle_ansi);
    if (demangled != nullptr) {
      fputs(demangled, stream);
      free(demangled);
      return;
    }
  }
  fputs(name, stream);
}

void print_input_statement(FILE *stream, lang_input_statement *entry) {
  if (entry == nullptr) {
    fputs("*unknown*", stream);
    return;
  }
  olib *obj = entry->the_olib;
  // Puts the archive first in parentheses, as (archive)member, unlike the archive(member) form of
  // %pB.
  if (obj != nullptr && obj->parent_archive != nullptr && !obj->parent_archive->is_thin_archive)
    fprintf(stream, "(%s)%s", obj->parent_archive->filename, entry->local_sym_name);
  else
    fputs(entry->filename, stream);
}

void print_script_position(FILE *stream, exp_tree *node) {
  const char *file;
  unsigned line;
  if (node != nullptr) {
    file = node->type.filename;
    line = node->type.lineno;
  } else {
    // Without a node, the place the script reader has reached is used. If it has no file name,
    // nothing is printed.
    file = tarqlex_filename();
    line = lineno;
  }
  if (file != nullptr) fprintf(stream, "%s:%u", file, line);
}

bool same_file_name(const char *a, const char *b) {
  // Two missing names count as equal, and a missing name differs from any real one.
  if (a == nullptr || b == nullptr) return a == b;
  return filename_cmp(a, b) == 0;
}

// %C, %D, %G, %H: an object, section and offset, named by source line when
// the object's debugging information knows it.
void print_source_position(FILE *stream, char directive, const source_pos &pos) {
  // Reading symbols and looking up lines may change the last error, which a later %E in the same
  // message still has to print.
  olib_error_type saved_error = olib_get_error();
  const char *file = nullptr;
  const char *function = nullptr;
  unsigned line = 0;
  bool found = false;
  bool in_function_header = false;

  if (pos.obj != nullptr) {
    if (!olib_generic_link_read_symbols(pos.obj))
      einfo(_("%F%P: %pB: could not read symbols: %E\n"), pos.obj);
    unsigned discriminator = 0;
    if (pos.sec != nullptr && pos.obj->target != nullptr && pos.obj->target->find_nearest_line != nullptr)
      found = pos.obj->target->find_nearest_line(pos.obj, pos.obj->symbols, pos.sec, pos.offset, &file,
                                                 &function, &line, &discriminator);
  }

  auto section_form = [&] { lfinfo(stream, "(%pA+0x%v)", pos.sec, pos.offset); };

  // With no line information the result is the object and offset, as in a.o:(.text+0x10).
  if (!found) {
    lfinfo(stream, "%pB:", pos.obj);
    section_form();
  } else {
    if (function != nullptr && (directive == 'C' || directive == 'H')) {
      in_function_header = true;
      // Object, file and function must all agree, since different files may have functions of the
      // same name.
      if (last_function.obj != pos.obj || !same_file_name(last_function.file, file) ||
          last_function.function == nullptr || strcmp(last_function.function, function) != 0) {
        lfinfo(stream, "%pB: in function `%pT':\n", pos.obj, function);
        last_function.forget();
        last_function.obj = pos.obj;
        last_function.file = file != nullptr ? xstrdup(file) : nullptr;
        last_function.function = xstrdup(function);
      }
    }
    // After an "in function" header (printed now or for an earlier message)
    // the object is already named; the position starts with the file.
    if (!in_function_header) lfinfo(stream, "%pB:", pos.obj);
    if (file != nullptr) fprintf(stream, "%s:", file);
    if (directive == 'G' && function != nullptr) {
      lfinfo(stream, "%pT", function);
    } else if (file != nullptr && line != 0) {
      fprintf(stream, "%u", line);
      if (directive == 'H') {
        fputc(':', stream);
        section_form();
      }
    } else {
      section_form();
    }
  }
  // A position printed without a header ends the run, so the next %C or %H names its function
  // again.
  if (!in_function_header) last_function.forget();
  olib_set_error(saved_error);
}

}  // namespace

void vfinfo(FILE *out, const char *format, va_list args, bool is_warning) {
  // A message to standard error is composed whole before it is written: a
  // library message raised while composing it (reading an object's symbols
  // for a source position) then comes out on its own lines, not inside it.
  char *composed = nullptr;
  size_t composed_size = 0;
  // If the memory stream cannot be opened, the message goes straight to its destination.
  FILE *buffer = out == stderr ? open_memstream(&composed, &composed_size) : nullptr;
  FILE *stream = buffer != nullptr ? buffer : out;
  arg_kind kinds[max_args] = {};
  arg_value values[max_args] = {};
  int count = scan_kinds(format, kinds);
  // The arguments can only be fetched from first to last, whatever order the format uses them in.
  for (int i = 0; i < count; ++i) {
    switch (kinds[i]) {
      case arg_kind::int_arg: values[i].i = va_arg(args, int); break;
      case arg_kind::long_arg: values[i].l = va_arg(args, long); break;
      case arg_kind::ptr: values[i].p = va_arg(args, void *); break;
      case arg_kind::vma: values[i].v = va_arg(args, uint64_t); break;
      case arg_kind::source_pos:
        values[i].pos.obj = va_arg(args, olib *);
        values[i].pos.sec = va_arg(args, olib_section *);
        values[i].pos.offset = va_arg(args, uint64_t);
        break;
      // A gap in the numbering ends here: "%2$s" alone gives a count of 2 but leaves argument 0
      // without a kind.
      case arg_kind::none: FAIL();
    }
  }

  // Only noted while printing, so that %F can stand at the start of a format and the whole message
  // still appears before the exit.
  bool fatal = false;
  int next = 0;
  for (const char *p = format; *p; ++p) {
    if (*p != '%') {
      fputc(*p, stream);
      continue;
    }
    ++p;
    int index = positional_index(p);
    // Each call without a positional number moves on to the next argument, so a directive must
    // call this just once.
    auto take = [&]() -> arg_value & { return values[index >= 0 ? index : next++]; };
    switch (*p) {
      case '\0':
        fputc('%', stream);
        --p;
        break;
      case '%':
        fputc('%', stream);
        break;
      case 'X':
        // Prints nothing; it marks the link as failed and lets the program run on to find more
        // errors.
        config.make_executable = 0;
        break;
      case 'F':
        fatal = true;
        break;
      case 'P':
        fputs(program_name, stream);
        break;
      case 'E':
        fputs(olib_errmsg(olib_get_error()), stream);
        break;
      case 'V':
        fprintf(stream, "%016" PRIx64, take().v);
        break;
      case 'v':
        print_vma_hex(stream, take().v);
        break;
      case 'W': {
        char digits[24];
        // The digits are right-aligned to eight places before the prefix: 0x1a0 becomes five
        // spaces and "0x1a0", ten columns in all. Larger values simply take more room.
        snprintf(digits, sizeof digits, "%" PRIx64, take().v);
        for (size_t width = strlen(digits); width < 8; ++width) fputc(' ', stream);
        fprintf(stream, "0x%s", digits);
        break;
      }
      case 'd':
        fprintf(stream, "%d", take().i);
        break;
      case 'u':
        fprintf(stream, "%u", (unsigned)take().i);
        break;
      case 'l':
        if (p[1] == 'd') {
          ++p;
          fprintf(stream, "%ld", take().l);
        } else if (p[1] == 'u') {
          ++p;
          fprintf(stream, "%lu", (unsigned long)take().l);
        } else {
          // scan_kinds gave this form no argument, so none is taken and the text is printed as
          // written.
          fputs("%l", stream);
        }
        break;
      case 's': {
        const char *text = static_cast<const char *>(take().p);
        fputs(text != nullptr ? text : "(null)", stream);
        break;
      }
      case 'p': {
        // Taken before the next letter is examined, because every %p form uses exactly one
        // pointer.
        void *pointer = take().p;
        switch (p[1]) {
          case 'A': ++p; print_section_name(stream, static_cast<olib_section *>(pointer)); break;
          case 'B': ++p; print_object_name(stream, static_cast<olib *>(pointer)); break;
          case 'I': ++p; print_input_statement(stream, static_cast<lang_input_statement *>(pointer)); break;
          case 'R': {
            ++p;
            auto *reloc = static_cast<olib_reloc *>(pointer);
            const char *symbol = reloc->sym_ptr_ptr != nullptr && *reloc->sym_ptr_ptr != nullptr
                                     ? (*reloc->sym_ptr_ptr)->name
                                     : "";
            // The addend is printed as unsigned, so -4 appears as 0xfffffffffffffffc.
            lfinfo(stream, "%s+0x%v (type %s)", symbol, (uint64_t)reloc->addend,
                   reloc->howto != nullptr ? reloc->howto->name : "*unknown*");
            break;
          }
          case 'S': ++p; print_script_position(stream, static_cast<exp_tree *>(pointer)); break;
          case 'T': ++p; print_symbol_name(stream, static_cast<const char *>(pointer)); break;
          default: fprintf(stream, "%p", pointer); break;
        }
        break;
      }
      case 'C': case 'D': case 'G': case 'H':
        print_source_position(stream, *p, take().pos);
        break;
      default:
        fprintf(stream, "%%%c", *p);
        break;
    }
  }

  // The buffer's address and size are reliable only once the stream is closed, so closing must
  // come before the write.
  if (buffer != nullptr && std::fclose(buffer) == 0) {
    std::fwrite(composed, 1, composed_size, out);
  }
  std::free(composed);
  // Every message from einfo counts as a warning here, even one without %X or %F.
  if (is_warning && config.fatal_warnings) config.make_executable = 0;
  // Last of all, because the exit would otherwise lose the composed message.
  if (fatal) xexit(1);
}

// Flushing standard output first keeps earlier ordinary output ahead of the message when both go
// to the same place.
void einfo(const char *format, ...) {
  fflush(stdout);
  va_list args;
  va_start(args, format);
  vfinfo(stderr, format, args, true);
  va_end(args);
  fflush(stderr);
}

void info_msg(const char *format, ...) {
  va_list args;
  va_start(args, format);
  vfinfo(stdout, format, args, false);
  va_end(args);
}

// Also used by the printers above for nested parts. They pass on the stream they were given, so
// those parts join the message being composed.
void lfinfo(FILE *stream, const char *format, ...) {
  va_list args;
  va_start(args, format);
  vfinfo(stream, format, args, false);
  va_end(args);
}

void minfo(const char *format, ...) {
  if (config.map_file == nullptr) return;
  va_list args;
  va_start(args, format);
  // This format prints nothing now. Its three arguments are saved for the as-needed table, and
  // vfinfo never sees it.
  if (strcmp(format, "%!") == 0) {
    auto *record = static_cast<asneeded_minfo *>(xmalloc(sizeof(asneeded_minfo)));
    record->next = nullptr;
    // Only the pointers are stored, so the strings and the object must outlive the list.
    record->soname = va_arg(args, const char *);
    record->ref = va_arg(args, olib *);
    record->name = va_arg(args, const char *);
    *asneeded_list_tail = record;
    asneeded_list_tail = &record->next;
  } else {
    vfinfo(config.map_file, format, args, false);
  }
  va_end(args);
}

void info_assert(const char *file, unsigned int line) {
  einfo(_("%F%P: internal error %s %d\n"), file, line);
  abort();  // not reached: %F exits
}

// The first message has no %F, so the program lives to print the second, whose %F performs the
// exit.
void tarq_abort(const char *file, int line, const char *function) {
  if (function != nullptr)
    einfo(_("%P: internal error: aborting at %s:%d in %s\n"), file, line, function);
  else
    einfo(_("%P: internal error: aborting at %s:%d\n"), file, line);
  einfo(_("%F%P: please report this bug\n"));
  xexit(1);
}

// Needs an open map stream. output_cref points config.map_file at its own stream while it uses
// this.
void print_space(void) { fputc(' ', config.map_file); }

void print_nl(void) { fputc('\n', config.map_file); }
