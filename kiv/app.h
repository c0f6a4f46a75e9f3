// The input scrubber: turns raw source text into the canonical form the
// statement reader parses (comments gone, white space folded, character
// constants turned into numbers, preprocessor line markers turned into
// .linefile directives), keeping every newline.
#pragma once

#include <cstddef>

struct app_save;

using scrub_get_function = size_t (*)(char* buffer, size_t size);

void do_scrub_begin(int flag);
size_t do_scrub_chars(scrub_get_function get, char* to, size_t size);
app_save* app_push();
void app_pop(app_save* saved);

extern const char* scrub_string;
extern const char* scrub_string_end;
size_t scrub_from_string(char* buffer, size_t size);
