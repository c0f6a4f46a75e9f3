/* Gathers the writable data of the project's libraries (every global,
   static and counter of kiv and the libraries under it) into one section
   with known bounds, so that kiv_fuzz can copy it aside before the first
   assembly and put it back after each one (tools/fuzz/kiv_fuzz.cc).
   The fuzz build gives each global a section of its own; the target's
   own build of the assembler and the support library is
   libkiv_fuzz_runs.a. The first rule takes what needs no putting back and
   would otherwise match the second:
   the undefined-behaviour sanitizer's check data (private `.L` names, only
   written when a check fails, which ends the process), read-only data
   after relocation and the personality-routine reference. It lies before
   the start symbol, outside what is copied. */
SECTIONS {
  .kiv_run_state : ALIGN(64) {
    *libsupport.a:*(.data..L* .data.rel.ro .data.rel.ro.* .data.DW.ref.*)
    *libolib*.a:*(.data..L* .data.rel.ro .data.rel.ro.* .data.DW.ref.*)
    *libopcodes.a:*(.data..L* .data.rel.ro .data.rel.ro.* .data.DW.ref.*)
    *libkiv_fuzz_runs.a:*(.data..L* .data.rel.ro .data.rel.ro.* .data.DW.ref.*)
    . = ALIGN(64);
    kiv_run_state_start = .;
    *libsupport.a:*(.data .data.* .bss .bss.*)
    *libolib*.a:*(.data .data.* .bss .bss.*)
    *libopcodes.a:*(.data .data.* .bss .bss.*)
    *libkiv_fuzz_runs.a:*(.data .data.* .bss .bss.*)
    . = ALIGN(64);
    kiv_run_state_end = .;
  }
} INSERT AFTER .data;
