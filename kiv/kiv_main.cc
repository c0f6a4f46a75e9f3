// Entry point of the assembler `kiv`; the driver itself lives in the kiv
// library so that tests can link it.
#include "kiv/as.h"
#include "kiv/config/flonum.h"
#include "kiv/config/obj-elf.h"
#include "kiv/config/tc-aarch64.h"

// The target layer's library is linked before the core's; naming one entry
// point of each of its modules here brings them into the program, so that
// the core's calls into them resolve.
extern void (*const kiv_target_modules[])();
void (*const kiv_target_modules[])() = {
    md_begin,
    elf_begin,
    reinterpret_cast<void (*)()>(atof_generic),
};

int main(int argc, char** argv) { return kiv_main(argc, argv); }
