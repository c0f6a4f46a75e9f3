// Growable byte strings used for text pushed onto the input stack.
//
// Macro expansion appends most of its output a character or a short run at
// a time, so the appends that fit are inline and only growing is a call.
#pragma once

#include <cstddef>
#include <cstring>

struct sb {
  char* ptr;
  size_t len;
  size_t max;
};

void sb_new(sb* buffer);
void sb_kill(sb* buffer);
// Grows the buffer to hold `more` further characters (out of line: rare).
void sb_grow(sb* buffer, size_t more);
// Makes room for `more` further characters at once.
inline void sb_check(sb* buffer, size_t more) {
  // len never exceeds max, so the difference cannot wrap.
  if (more > buffer->max - buffer->len) sb_grow(buffer, more);
}
inline void sb_add_buffer(sb* buffer, const char* text, size_t length) {
  sb_check(buffer, length);
  if (length) memcpy(buffer->ptr + buffer->len, text, length);
  buffer->len += length;
}
inline void sb_add_char(sb* buffer, char c) {
  if (buffer->len == buffer->max) sb_grow(buffer, 1);
  buffer->ptr[buffer->len++] = c;
}
void sb_add_string(sb* buffer, const char* text);
char* sb_terminate(sb* buffer);
// Appends the scrubbed form of `from`.
void sb_scrub_and_add_sb(sb* buffer, sb* from);
