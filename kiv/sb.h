// Growable byte strings used for text pushed onto the input stack.
#pragma once

#include <cstddef>

struct sb {
  char* ptr;
  size_t len;
  size_t max;
};

void sb_new(sb* buffer);
void sb_kill(sb* buffer);
// Makes room for `more` further characters at once.
void sb_check(sb* buffer, size_t more);
void sb_add_buffer(sb* buffer, const char* text, size_t length);
void sb_add_char(sb* buffer, char c);
void sb_add_string(sb* buffer, const char* text);
char* sb_terminate(sb* buffer);
// Appends the scrubbed form of `from`.
void sb_scrub_and_add_sb(sb* buffer, sb* from);
