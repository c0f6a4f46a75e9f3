// Symbol-version records of ELF objects: the host form of version
// definitions and needs read from shared inputs or built for the output,
// and the readers and converters of the version sections.
#pragma once
#include <cstdint>

#include "olib/olib.h"

struct elf_internal_verdaux {
  uint64_t vda_name, vda_next;
  const char *vda_nodename;
  elf_internal_verdaux *vda_nextptr;
};

struct elf_internal_verdef {
  uint16_t vd_version, vd_flags, vd_ndx, vd_cnt;
  uint64_t vd_hash, vd_aux, vd_next;
  olib *vd_olib;
  const char *vd_nodename;
  elf_internal_verdef *vd_nextdef;
  elf_internal_verdaux *vd_auxptr;
  unsigned vd_exp_refno;  // version index this definition gets in the output's needs, minus 1
};

struct elf_internal_vernaux {
  uint64_t vna_hash;
  uint16_t vna_flags, vna_other;
  uint64_t vna_name, vna_next;
  const char *vna_nodename;
  elf_internal_vernaux *vna_nextptr;
};

struct elf_internal_verneed {
  uint16_t vn_version, vn_cnt;
  uint64_t vn_file, vn_aux, vn_next;
  olib *vn_olib;
  const char *vn_filename;
  elf_internal_vernaux *vn_auxptr;
  elf_internal_verneed *vn_nextref;
};

inline constexpr uint16_t VER_FLG_BASE = 1, VER_FLG_WEAK = 2, VER_NDX_LOCAL = 0, VER_NDX_GLOBAL = 1;
inline constexpr uint16_t VERSYM_HIDDEN = 0x8000, VERSYM_VERSION = 0x7fff;

void _olib_elf_swap_verdef_in(olib *obj, const uint8_t *src, elf_internal_verdef *dst);
void _olib_elf_swap_verdef_out(olib *obj, const elf_internal_verdef *src, uint8_t *dst);
void _olib_elf_swap_verdaux_in(olib *obj, const uint8_t *src, elf_internal_verdaux *dst);
void _olib_elf_swap_verdaux_out(olib *obj, const elf_internal_verdaux *src, uint8_t *dst);
void _olib_elf_swap_verneed_in(olib *obj, const uint8_t *src, elf_internal_verneed *dst);
void _olib_elf_swap_verneed_out(olib *obj, const elf_internal_verneed *src, uint8_t *dst);
void _olib_elf_swap_vernaux_in(olib *obj, const uint8_t *src, elf_internal_vernaux *dst);
void _olib_elf_swap_vernaux_out(olib *obj, const elf_internal_vernaux *src, uint8_t *dst);
void _olib_elf_swap_versym_in(olib *obj, const uint8_t *src, uint16_t *dst);
void _olib_elf_swap_versym_out(olib *obj, uint16_t src, uint8_t *dst);

// Reads the version definitions and needs of OBJ into its ELF data; with
// DEFAULT_IMPORTED a definition named after the DT_SONAME is added.
bool _olib_elf_slurp_version_tables(olib *obj, bool default_imported);
// The name of the version need of OBJ with index VERSION (vna_other), the
// first in chain order; null when none has it.
const char *_olib_elf_needed_version_name(olib *obj, unsigned version);
// The version string of a symbol of OBJ (the get_symbol_version_string
// slot); null when OBJ has no versions.  BASE names the base version
// "Base"; HIDDEN tells whether the symbol's version is hidden.
const char *_olib_elf_get_symbol_version_string(olib *obj, olib_symbol *symbol, bool base, bool *hidden);
