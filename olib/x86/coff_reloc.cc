// Relocation types of the two PE vectors: one howto per COFF type (the
// table index is the type), the generic-code lookups and the name lookups.
// All fields are partial in place: the addend sits in the section contents.
#include <strings.h>

#include "olib/olib_link.h"
#include "olib/x86/coff_internal.h"

using namespace coff;

namespace {

// Size codes: 0 one byte, 1 two, 2 four, 4 eight bytes.
constexpr olib_howto row(uint32_t type, unsigned size, bool pcrel, complain_overflow ovf, bool pcrel_offset,
                         const char *name) {
  olib_howto h{};
  const unsigned bytes = size == 4 ? 8 : 1u << size;
  h.type = type;
  h.size = size;
  h.bitsize = bytes * 8;
  h.complain_on_overflow = ovf;
  h.pc_relative = pcrel;
  h.partial_inplace = 1;
  h.pcrel_offset = pcrel_offset;
  h.src_mask = h.dst_mask = bytes == 8 ? ~uint64_t{0} : (uint64_t{1} << (bytes * 8)) - 1;
  h.name = name;
  return h;
}

// An unused type: no name, one byte, no field.
constexpr olib_howto empty(uint32_t type) {
  olib_howto h{};
  h.type = type;
  h.size = 0;
  return h;
}

constexpr auto bf = complain_overflow_bitfield;
constexpr auto sg = complain_overflow_signed;

const olib_howto *find(const olib_howto *table, const char *name) {
  if (name == nullptr) return nullptr;
  for (unsigned i = 0; i < 21; i++)
    if (table[i].name != nullptr && strcasecmp(table[i].name, name) == 0) return &table[i];
  return nullptr;
}

// The special function of both machines' howtos, run by the generic
// relocation step before it adds symbol and addend: COFF keeps the addend
// in the field, while the canonical relocation's addend already undoes the
// symbol's value (see coff_canonicalize_reloc). Without an output (final contents) the
// field is corrected by that difference; with one (a relocatable copy) the
// addend is put back into the field.
olib_reloc_status coff_x86_reloc(olib *obj, olib_reloc *reloc, olib_symbol *symbol, void *data,
                                 olib_section *input_section, olib *output, const char **, bool x64) {
  const olib_howto *howto = reloc->howto;
  int64_t diff;
  if (olib_is_com_section(symbol->section))
    diff = reloc->addend;
  else if (output == nullptr)
    diff = howto->pc_relative && howto->pcrel_offset ? -(int64_t{1} << howto->size)
           : (symbol->flags & SYM_WEAK) != 0          ? reloc->addend - static_cast<int64_t>(symbol->value)
                                                      : -reloc->addend;
  else
    diff = reloc->addend;
  // Image-relative fields count from the output's image base.
  const uint32_t imagebase_type = x64 ? 3 : 7;
  if (howto->type == imagebase_type && output != nullptr && olib_get_flavour(output) == olib_target_coff_flavour &&
      output->private_data != nullptr)
    diff -= static_cast<int64_t>(coff::pe_data(output)->pe_opthdr.ImageBase);
  if (diff == 0) return olib_reloc_continue;
  if (!olib_reloc_offset_in_range(howto, obj, input_section, reloc->address)) return olib_reloc_outofrange;
  auto *addr = static_cast<uint8_t *>(data) + reloc->address;
  const auto update = [&](uint64_t x) {
    return (x & ~howto->dst_mask) | (((x & howto->src_mask) + static_cast<uint64_t>(diff)) & howto->dst_mask);
  };
  switch (olib_get_reloc_size(howto)) {
    case 1: *addr = static_cast<uint8_t>(update(*addr)); break;
    case 2: olib_putl16(update(olib_getl16(addr)), addr); break;
    case 4: olib_putl32(update(olib_getl32(addr)), addr); break;
    case 8:
      if (!x64) return olib_reloc_notsupported;
      olib_putl64(update(olib_getl64(addr)), addr);
      break;
    default: return olib_reloc_notsupported;
  }
  return olib_reloc_continue;
}

olib_reloc_status coff_i386_reloc(olib *obj, olib_reloc *reloc, olib_symbol *symbol, void *data,
                                  olib_section *input_section, olib *output, const char **message) {
  return coff_x86_reloc(obj, reloc, symbol, data, input_section, output, message, false);
}

olib_reloc_status coff_amd64_reloc(olib *obj, olib_reloc *reloc, olib_symbol *symbol, void *data,
                                   olib_section *input_section, olib *output, const char **message) {
  return coff_x86_reloc(obj, reloc, symbol, data, input_section, output, message, true);
}

constexpr olib_howto i386_row(uint32_t type, unsigned size, bool pcrel, complain_overflow ovf, bool pcrel_offset,
                              const char *name) {
  olib_howto h = row(type, size, pcrel, ovf, pcrel_offset, name);
  h.special_function = coff_i386_reloc;
  return h;
}

constexpr olib_howto amd64_row(uint32_t type, unsigned size, bool pcrel, complain_overflow ovf, bool pcrel_offset,
                               const char *name) {
  olib_howto h = row(type, size, pcrel, ovf, pcrel_offset, name);
  h.special_function = coff_amd64_reloc;
  return h;
}

}  // namespace

constinit const olib_howto coff_i386_howto_table[21] = {
    empty(0),  empty(1),  empty(2),  empty(3),  empty(4),  empty(5),
    i386_row(6, 2, false, bf, true, "dir32"),            // R_DIR32
    i386_row(7, 2, false, bf, false, "rva32"),           // R_IMAGEBASE
    empty(8),  empty(9),  empty(10),
    i386_row(11, 2, false, bf, true, "secrel32"),        // R_SECREL32
    empty(12), empty(13), empty(14),
    i386_row(15, 0, false, bf, true, "8"),               // R_RELBYTE
    i386_row(16, 1, false, bf, true, "16"),              // R_RELWORD
    i386_row(17, 2, false, bf, true, "32"),              // R_RELLONG
    i386_row(18, 0, true, sg, true, "DISP8"),            // R_PCRBYTE
    i386_row(19, 1, true, sg, true, "DISP16"),           // R_PCRWORD
    i386_row(20, 2, true, sg, true, "DISP32"),           // R_PCRLONG
};

constinit const olib_howto coff_amd64_howto_table[21] = {
    empty(0),
    amd64_row(1, 4, false, bf, true, "R_X86_64_64"),      // R_AMD64_DIR64
    amd64_row(2, 2, false, bf, true, "R_X86_64_32"),      // R_AMD64_DIR32
    amd64_row(3, 2, false, bf, false, "rva32"),           // R_AMD64_IMAGEBASE
    amd64_row(4, 2, true, sg, true, "R_X86_64_PC32"),     // R_AMD64_PCRLONG
    amd64_row(5, 2, true, sg, true, "DISP32+1"),          // R_AMD64_PCRLONG_1
    amd64_row(6, 2, true, sg, true, "DISP32+2"),
    amd64_row(7, 2, true, sg, true, "DISP32+3"),
    amd64_row(8, 2, true, sg, true, "DISP32+4"),
    amd64_row(9, 2, true, sg, true, "DISP32+5"),
    empty(10),
    amd64_row(11, 2, false, bf, true, "secrel32"),        // R_AMD64_SECREL
    empty(12), empty(13),
    amd64_row(14, 4, true, sg, true, "R_X86_64_PC64"),    // R_AMD64_PCRQUAD
    amd64_row(15, 0, false, bf, true, "R_X86_64_8"),      // R_RELBYTE
    amd64_row(16, 1, false, bf, true, "R_X86_64_16"),     // R_RELWORD
    amd64_row(17, 2, false, bf, true, "R_X86_64_32S"),    // R_RELLONG
    amd64_row(18, 0, true, sg, true, "R_X86_64_PC8"),     // R_PCRBYTE
    amd64_row(19, 1, true, sg, true, "R_X86_64_PC16"),    // R_PCRWORD
    amd64_row(20, 2, true, sg, true, "R_X86_64_PC32"),    // R_PCRLONG
};

const olib_howto *coff_i386_reloc_type_lookup(olib *, olib_reloc_code code) {
  const olib_howto *t = coff_i386_howto_table;
  switch (code) {
    case OLIB_RELOC_RVA: return &t[7];
    case OLIB_RELOC_32: return &t[6];
    case OLIB_RELOC_32_PCREL: return &t[20];
    case OLIB_RELOC_16: return &t[16];
    case OLIB_RELOC_16_PCREL: return &t[19];
    case OLIB_RELOC_8: return &t[15];
    case OLIB_RELOC_8_PCREL: return &t[18];
    case OLIB_RELOC_32_SECREL: return &t[11];
    default: OLIB_ASSERT(false); return nullptr;
  }
}

const olib_howto *coff_amd64_reloc_type_lookup(olib *, olib_reloc_code code) {
  const olib_howto *t = coff_amd64_howto_table;
  switch (code) {
    case OLIB_RELOC_RVA: return &t[3];
    case OLIB_RELOC_32: return &t[2];
    case OLIB_RELOC_64: return &t[1];
    case OLIB_RELOC_64_PCREL: return &t[14];
    case OLIB_RELOC_32_PCREL: return &t[4];
    case OLIB_RELOC_X86_64_32S: return &t[17];
    case OLIB_RELOC_16: return &t[16];
    case OLIB_RELOC_16_PCREL: return &t[19];
    case OLIB_RELOC_8: return &t[15];
    case OLIB_RELOC_8_PCREL: return &t[18];
    case OLIB_RELOC_32_SECREL: return &t[11];
    default: OLIB_ASSERT(false); return nullptr;
  }
}

const olib_howto *coff_i386_reloc_name_lookup(olib *, const char *name) { return find(coff_i386_howto_table, name); }
const olib_howto *coff_amd64_reloc_name_lookup(olib *, const char *name) { return find(coff_amd64_howto_table, name); }

// ---------------------------------------------------------------------------
// Relocation in a COFF link: the howto of a relocation and the addend that
// makes the generic relocation step produce the COFF result. COFF keeps the
// addend in the field; the step adds symbol value and this addend to it.

namespace {

const olib_howto *rtype_to_howto(olib *obj, olib_section *sec, internal_reloc *rel, coff_link_hash_entry *h,
                                 internal_syment *sym, int64_t *addend, bool x64) {
  const olib_howto *table = x64 ? coff_amd64_howto_table : coff_i386_howto_table;
  if (rel->r_type >= 21) {
    olib_set_error(olib_error_bad_value);
    return nullptr;
  }
  *addend = 0;
  if (x64 && rel->r_type >= 5 && rel->r_type <= 9) {
    // R_AMD64_PCRLONG_1 .. _5: the field ends 1 to 5 bytes before the
    // next instruction.
    *addend -= rel->r_type - 4;
    rel->r_type = 4;
  }
  const olib_howto *howto = &table[rel->r_type];
  const bool in_section = sym != nullptr && sym->n_scnum != 0;
  if (howto->pc_relative) {
    *addend += static_cast<int64_t>(sec->vma);
    *addend -= x64 && rel->r_type == 14 ? 8 : 4;
    if (in_section) *addend -= static_cast<int64_t>(sym->n_value);
  }
  olib *output = sec->output_section != nullptr ? sec->output_section->owner : nullptr;
  const unsigned imagebase_type = x64 ? 3 : 7;
  if (rel->r_type == imagebase_type && output != nullptr &&
      olib_get_flavour(output) == olib_target_coff_flavour && output->private_data != nullptr)
    *addend -= static_cast<int64_t>(pe_data(output)->pe_opthdr.ImageBase);
  const unsigned secrel_type = 11;
  if (rel->r_type == secrel_type && sym != nullptr) {
    olib_section *s = nullptr;
    if (h != nullptr && (h->root.type == olib_link_hash_defined || h->root.type == olib_link_hash_defweak))
      s = h->root.u.def.section;
    else
      s = coff_section_from_olib_index(obj, sym->n_scnum);
    if (s != nullptr && s->output_section != nullptr) *addend -= static_cast<int64_t>(s->output_section->vma);
  }
  return howto;
}

}  // namespace

const olib_howto *coff_i386_rtype_to_howto(olib *obj, olib_section *sec, internal_reloc *rel,
                                           coff_link_hash_entry *h, internal_syment *sym, int64_t *addend) {
  return rtype_to_howto(obj, sec, rel, h, sym, addend, false);
}

const olib_howto *coff_amd64_rtype_to_howto(olib *obj, olib_section *sec, internal_reloc *rel,
                                            coff_link_hash_entry *h, internal_syment *sym, int64_t *addend) {
  return rtype_to_howto(obj, sec, rel, h, sym, addend, true);
}

// A relocatable link copies the relocations instead of applying them.
bool coff_pe_i386_relocate_section(olib *output, olib_link_info *info, olib *input, olib_section *sec,
                                   uint8_t *contents, internal_reloc *relocs, combined_entry_type *syms,
                                   olib_section **secs) {
  if (olib_link_relocatable(info)) return true;
  return _olib_coff_generic_relocate_section(output, info, input, sec, contents, relocs, syms, secs);
}

bool coff_pe_amd64_relocate_section(olib *output, olib_link_info *info, olib *input, olib_section *sec,
                                    uint8_t *contents, internal_reloc *relocs, combined_entry_type *syms,
                                    olib_section **secs) {
  if (olib_link_relocatable(info)) return true;
  return _olib_coff_generic_relocate_section(output, info, input, sec, contents, relocs, syms, secs);
}

// The relocations an image needs a base relocation for: absolute fields,
// neither pc-relative nor relative to the image or a section.
bool in_reloc_p(olib *obj, const olib_howto *howto) {
  const bool x64 = coff_backend(obj)->pe32plus;
  return !howto->pc_relative && howto->type != (x64 ? 3u : 7u) && howto->type != 11;
}
