// The input layer: source files read in blocks, scrubbed, and handed to the
// statement reader as buffers of whole lines; a stack of suspended inputs for
// included files and text pushed by the assembler itself; the physical and
// logical source positions that messages report.
#pragma once

#include <cstddef>

struct sb;

// File level.
void input_file_begin();
void input_file_end();
size_t input_file_buffer_size();
void input_file_open(const char* name, int preprocess);
size_t input_file_get(char* buffer, size_t size);
char* input_file_give_next_buffer(char* where);
void input_file_close();
// Closes the streams of every file a run still has open, included ones too.
void input_file_close_all();

// Scrub level.
extern int macro_nest;
void input_scrub_begin();
void input_scrub_end();
char* input_scrub_new_file(const char* name);
char* input_scrub_include_file(const char* name, char* position);
// `carried_levels`: the levels of expansion whose end the text read past
// (an #APP block); it counts as nested as deep as where it began.
void input_scrub_include_sb(sb* text, char* position, int is_expansion, int carried_levels = 0);
// The depth of expansion of the text being read, for that count.
int input_expansion_depth();
// Room left for the text of one more expansion; when an expansion being
// built or pushed needs more, input_expansion_too_large ends the run.
size_t input_expansion_room();
[[noreturn]] void input_expansion_too_large();
char* input_scrub_next_buffer(char** start);
void input_scrub_close();
int seen_at_least_1_file();
void bump_line_counters();
int new_logical_line(const char* name, int line);
int new_logical_line_flags(const char* name, int line, int flags);
void input_scrub_insert_line(const char* text);
void input_scrub_insert_file(char* path);
