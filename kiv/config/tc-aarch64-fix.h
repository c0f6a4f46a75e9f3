// The AArch64 target's half of fix-up resolution and its data hooks.  The
// hooks the object writer calls are declared with the writer.
#pragma once

#include "kiv/write.h"

// .word, .long (4 bytes), .xword, .dword (8 bytes).
void s_aarch64_elf_cons(int size);
