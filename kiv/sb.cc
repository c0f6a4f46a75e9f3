// Growable byte strings (see sb.h).
#include "kiv/sb.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "kiv/app.h"
#include "kiv/as.h"
#include "support/xmalloc.h"

void sb_new(sb* buffer) {
  buffer->max = 64;
  buffer->len = 0;
  buffer->ptr = static_cast<char*>(xmalloc(buffer->max + 1));
}

void sb_kill(sb* buffer) {
  free(buffer->ptr);
  buffer->ptr = nullptr;
  buffer->len = buffer->max = 0;
}

void sb_grow(sb* buffer, size_t more) {
  if (more <= buffer->max - buffer->len) return;
  // A size that no longer fits a signed word cannot be held.
  if ((ptrdiff_t)(buffer->len + more + 17) < 0 || buffer->len + more < more)
    as_fatal(_("string buffer overflow"));
  size_t wanted = buffer->max ? buffer->max : 64;
  while (wanted < buffer->len + more) wanted *= 2;
  buffer->ptr = static_cast<char*>(xrealloc(buffer->ptr, wanted + 1));
  buffer->max = wanted;
}

void sb_add_string(sb* buffer, const char* text) { sb_add_buffer(buffer, text, strlen(text)); }

char* sb_terminate(sb* buffer) {
  sb_check(buffer, 1);
  buffer->ptr[buffer->len] = 0;
  return buffer->ptr;
}

void sb_scrub_and_add_sb(sb* buffer, sb* from) {
  // The scrubber's state belongs to the file being read; scrub this text with
  // a fresh state and give the file's state back afterwards.
  app_save* saved = app_push();
  scrub_string = from->ptr;
  scrub_string_end = from->ptr + from->len;
  for (;;) {
    // Room for the text not yet read (scrubbing seldom lengthens it, and
    // the loop takes any rest), not a whole block: every macro expansion
    // comes through here, and a few hundred bytes of body would each time
    // take 8 KiB.  The last call, which finds nothing more, needs little,
    // so a text that fits is not made room for twice.
    size_t block = std::min<size_t>((size_t)(scrub_string_end - scrub_string) + 16, 4096);
    sb_check(buffer, block);
    size_t n = do_scrub_chars(scrub_from_string, buffer->ptr + buffer->len, block);
    if (n == 0) break;
    buffer->len += n;
  }
  app_pop(saved);
}
