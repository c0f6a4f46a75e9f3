// The linker's message printer.
//
// Every message, map-file line and informational text goes through `vfinfo`,
// a printf-like formatter with the linker's own directives: %P the program
// name, %E the library's error text, %V/%v/%W addresses, %pA a section, %pB
// an object, %pI an input statement, %pR a relocation, %pS a script position,
// %pT a symbol name, %C/%D/%G/%H source positions, and the two that carry the
// error discipline: %X marks the link failed (the output is not kept) and %F
// ends the process with status 1 once the message is printed. Arguments may
// be taken by position ("%2$s"), up to nine per message.
#pragma once

#include <cstdarg>
#include <cstdio>

#include <libintl.h>

// Message catalog lookups of the linker's texts (domain "tarq").
#define _(text) gettext(text)
#define N_(text) text

struct olib;

void vfinfo(FILE *stream, const char *format, va_list args, bool is_warning);
// Standard error; counts as a warning (fails the link under
// "--fatal-warnings").
void einfo(const char *format, ...);
// Standard output.
void info_msg(const char *format, ...);
void lfinfo(FILE *stream, const char *format, ...);
// The map file; nothing without one. The exact format "%!" queues an
// as-needed record (library name, object, symbol name) instead.
void minfo(const char *format, ...);
[[noreturn]] void info_assert(const char *file, unsigned int line);
[[noreturn]] void tarq_abort(const char *file, int line, const char *function);
void print_space(void);
void print_nl(void);

// A library loaded because of --as-needed, queued for the map file.
struct asneeded_minfo {
  asneeded_minfo *next;
  const char *soname;
  olib *ref;
  const char *name;
};
extern asneeded_minfo *asneeded_list_head;
extern asneeded_minfo **asneeded_list_tail;

#define FAIL() tarq_abort(__FILE__, __LINE__, __func__)
#define ASSERT(x) \
  do {            \
    if (!(x)) info_assert(__FILE__, __LINE__); \
  } while (0)
