// The table of all emulations, in the order "-V" and "--help" list them.
#include "tarq/emul/tarqemuls.h"
#include "tarq/tarqemul.h"

tarq_emulation_hooks *tarq_emulations[] = {
    tarq_aarch64_emulation_records[0],  // aarch64linux
    tarq_aarch64_emulation_records[1],  // aarch64elf
    tarq_aarch64_emulation_records[2],  // aarch64elf32
    tarq_aarch64_emulation_records[3],  // aarch64elf32b
    tarq_aarch64_emulation_records[4],  // aarch64elfb
    tarq_arm_emulation_records[0],      // armelf
    tarq_arm_emulation_records[1],      // armelfb
    tarq_aarch64_emulation_records[5],  // aarch64linuxb
    tarq_aarch64_emulation_records[6],  // aarch64linux32
    tarq_aarch64_emulation_records[7],  // aarch64linux32b
    tarq_arm_emulation_records[2],      // armelfb_linux_eabi
    tarq_arm_emulation_records[3],      // armelf_linux_eabi
    tarq_x86_emulation_records[0],      // elf_x86_64
    tarq_x86_emulation_records[1],      // elf32_x86_64
    tarq_x86_emulation_records[2],      // elf_i386
    tarq_x86_emulation_records[3],      // elf_iamcu
    tarq_x86_emulation_records[4],      // elf_l1om
    tarq_x86_emulation_records[5],      // elf_k1om
    nullptr,
};
