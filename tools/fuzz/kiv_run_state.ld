/* Gathers the writable data of the project's libraries (every global,
   static and counter of kiv and the libraries under it) into one section
   with known bounds, so that kiv_fuzz can copy it aside before the first
   assembly and put it back after each one (tools/fuzz/kiv_fuzz.cc).
   Read-only data after relocation (.data.rel.ro) stays where it is. */
SECTIONS {
  .kiv_run_state : ALIGN(64) {
    kiv_run_state_start = .;
    *libsupport.a:*(.data .bss)
    *libolib*.a:*(.data .bss)
    *libopcodes.a:*(.data .bss)
    *libkivcore.a:*(.data .bss)
    *libkivconfig.a:*(.data .bss)
    . = ALIGN(64);
    kiv_run_state_end = .;
  }
} INSERT AFTER .data;
