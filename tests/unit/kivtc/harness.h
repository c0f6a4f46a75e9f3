// In-process driver for the AArch64 target tests: sets the assembler core
// up once (sections, symbols, the statement reader) and assembles a source
// text through the real statement reader, returning the instruction words
// emitted and the messages printed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct assembly_result {
  std::vector<uint32_t> words;
  std::string messages;  // standard error, with the file name removed
};

// Initialises the core and the target (md_begin) once per process.
void kivtc_init();

// Assembles text into a fresh subsection of .text.
assembly_result kivtc_assemble(const std::string& text);

// Runs the reference assembler over lines in one process; returns the word
// of each line, or -1 for a line it refuses.  Empty when it is missing.
std::vector<int64_t> reference_words(const std::vector<std::string>& lines);
