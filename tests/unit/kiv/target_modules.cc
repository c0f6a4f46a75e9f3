// The target layer's library comes before the core's on the link line;
// naming one entry point of each of its modules brings them into the test
// program so that the core's calls into them resolve.
#include "kiv/config/flonum.h"
#include "kiv/config/obj-elf.h"
#include "kiv/config/tc-aarch64.h"

extern void (*const kiv_test_target_modules[])();
void (*const kiv_test_target_modules[])() = {
    md_begin,
    elf_begin,
    reinterpret_cast<void (*)()>(atof_generic),
};
