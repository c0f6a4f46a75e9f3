// File names written into make rules (dependency files of the assembler and
// the linker): characters make reads as syntax are quoted, and names make
// cannot express at all are recognised so that the caller can refuse them
// rather than write a rule that means something else.
#pragma once

#include <cstdio>

enum make_word_kind { make_word_target, make_word_prerequisite };

// Writes the name quoted for make (nothing with a null stream); returns the
// length of the quoted form.
int make_quote_word(FILE *stream, const char *name, make_word_kind kind);

// Why make cannot read the name back as written, or null when it can. A
// line end ends the rule, ';' starts a recipe, '=' makes the line a variable
// assignment, and a backslash ending the last name of a line would join the
// next line.
const char *make_unquotable_reason(const char *name, bool last_on_line);
