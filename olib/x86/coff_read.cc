// Reading PE images for the two PE vectors: recognition (DOS header, PE
// signature, file and optional headers), one section per section header with
// flags from the COFF characteristics, the string table, the symbol table
// normalised into combined entries and canonical symbols, and canonical
// relocations. Import Library Format members are handed to pe_ilf.cc.
//
// Everything a header claims (offsets, counts, sizes) is checked against the
// file's size before anything is allocated or read for it, so a hostile
// count costs neither memory nor time.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "olib/x86/coff_internal.h"

using namespace coff;

namespace {

uint64_t file_size_of(olib *obj) { return olib_get_file_size(obj); }

// True when count bytes at pos lie inside the file; "file truncated"
// otherwise. Asked before room is allocated for what a header claims.
bool fits_in_file(olib *obj, uint64_t pos, uint64_t count) {
  const uint64_t size = file_size_of(obj);
  // Comparing count with size - pos avoids forming pos + count, which could wrap for a huge claim.
  // The first test must come first, or size - pos itself would wrap. With size 100 and pos 90, a
  // count of 10 passes and 11 fails.
  if (pos > size || count > size - pos) {
    olib_set_error(olib_error_file_truncated);
    return false;
  }
  return true;
}

// Reads count bytes at pos; false with "file truncated" when the file is
// shorter.
bool read_at(olib *obj, uint64_t pos, void *buf, uint64_t count) {
  // Nothing to read succeeds before the bounds check, so an empty table whose offset lies past the
  // end of the file is not an error.
  if (count == 0) return true;
  if (!fits_in_file(obj, pos, count)) return false;
  if (olib_seek(obj, static_cast<int64_t>(pos), SEEK_SET) != 0) return false;
  if (olib_bread(buf, static_cast<int64_t>(count), obj) != static_cast<int64_t>(count)) {
    // A system call error is kept, so that callers can tell an I/O failure from a file that is
    // merely too short; several of them test for exactly this.
    if (olib_get_error() != olib_error_system_call) olib_set_error(olib_error_file_truncated);
    return false;
  }
  return true;
}

// The vector's name decides whether section headers follow image rules. coff_swap_scnhdr_in treats
// counts and sizes differently for names that start with "pei-".
bool is_image(const olib *obj) { return std::strncmp(obj->target->name, "pei-", 4) == 0; }

// ---------------------------------------------------------------------------
// Swapping in.

void coff_swap_filehdr_in(olib *, const void *src, void *dst) {
  // The fields are little-endian at fixed offsets in a 20-byte record. The DOS message and
  // e_lfanew are not part of it; pe_olib_object_p fills those in afterwards.
  const auto *p = static_cast<const uint8_t *>(src);
  auto *f = static_cast<internal_filehdr *>(dst);
  f->f_magic = static_cast<uint16_t>(olib_getl16(p));
  f->f_nscns = static_cast<uint16_t>(olib_getl16(p + 2));
  f->f_timdat = static_cast<uint32_t>(olib_getl32(p + 4));
  f->f_symptr = olib_getl32(p + 8);
  f->f_nsyms = static_cast<uint32_t>(olib_getl32(p + 12));
  f->f_opthdr = static_cast<uint16_t>(olib_getl16(p + 16));
  f->f_flags = static_cast<uint16_t>(olib_getl16(p + 18));
  // A header that claims symbols without a table has none.
  if (f->f_nsyms != 0 && f->f_symptr == 0) {
    f->f_nsyms = 0;
    // The flag must agree with the cleared count: coff_real_object_p sets OLIB_HAS_LOCALS whenever
    // F_LSYMS is clear.
    f->f_flags |= F_LSYMS;
  }
}

// Decodes both widths of the optional header. The callers hand over a buffer padded with zeros to
// the vector's full header size, so a short header yields zero fields and not a read past its end.
// The function returns nothing, so a bad directory count is reported through the error state,
// which callers clear before the call and test after it.
void pei_swap_aouthdr_in(olib *obj, const void *src, void *dst) {
  const auto *p = static_cast<const uint8_t *>(src);
  auto *a = static_cast<internal_aouthdr *>(dst);
  const bool plus = coff_backend(obj)->pe32plus;
  internal_extra_pe_aouthdr &pe = a->pe;
  // This also clears pe, which is a reference into the same record. Fields that one width lacks,
  // and directory entries beyond the count, therefore read as zero.
  std::memset(a, 0, sizeof *a);
  a->magic = static_cast<uint16_t>(olib_getl16(p));
  a->vstamp = static_cast<uint16_t>(olib_getl16(p + 2));
  a->tsize = olib_getl32(p + 4);
  a->dsize = olib_getl32(p + 8);
  a->bsize = olib_getl32(p + 12);
  a->entry = olib_getl32(p + 16);
  a->text_start = olib_getl32(p + 20);
  pe.Magic = a->magic;
  // These are the two bytes of vstamp taken apart: the first byte is the major number, the second
  // the minor.
  pe.MajorLinkerVersion = p[2];
  pe.MinorLinkerVersion = p[3];
  pe.SizeOfCode = static_cast<uint32_t>(a->tsize);
  pe.SizeOfInitializedData = static_cast<uint32_t>(a->dsize);
  pe.SizeOfUninitializedData = static_cast<uint32_t>(a->bsize);
  // The pe copies are taken before the image base is added further down. AddressOfEntryPoint and
  // BaseOfCode thus stay relative to the image, while entry and text_start become absolute
  // addresses.
  pe.AddressOfEntryPoint = a->entry;
  pe.BaseOfCode = a->text_start;
  unsigned o;  // offset of SectionAlignment onwards is common
  if (plus) {
    // PE32+ has no BaseOfData and uses all eight bytes at 24 for the base, where PE32 has two
    // four-byte fields. Both forms end at offset 32, so the fields that follow share their
    // offsets.
    pe.ImageBase = olib_getl64(p + 24);
  } else {
    a->data_start = olib_getl32(p + 24);
    pe.BaseOfData = a->data_start;
    pe.ImageBase = olib_getl32(p + 28);
  }
  pe.SectionAlignment = static_cast<uint32_t>(olib_getl32(p + 32));
  pe.FileAlignment = static_cast<uint32_t>(olib_getl32(p + 36));
  pe.MajorOperatingSystemVersion = static_cast<uint16_t>(olib_getl16(p + 40));
  pe.MinorOperatingSystemVersion = static_cast<uint16_t>(olib_getl16(p + 42));
  pe.MajorImageVersion = static_cast<uint16_t>(olib_getl16(p + 44));
  pe.MinorImageVersion = static_cast<uint16_t>(olib_getl16(p + 46));
  pe.MajorSubsystemVersion = static_cast<uint16_t>(olib_getl16(p + 48));
  pe.MinorSubsystemVersion = static_cast<uint16_t>(olib_getl16(p + 50));
  pe.Win32VersionValue = static_cast<uint32_t>(olib_getl32(p + 52));
  pe.SizeOfImage = static_cast<uint32_t>(olib_getl32(p + 56));
  pe.SizeOfHeaders = static_cast<uint32_t>(olib_getl32(p + 60));
  pe.CheckSum = static_cast<uint32_t>(olib_getl32(p + 64));
  pe.Subsystem = static_cast<uint16_t>(olib_getl16(p + 68));
  pe.DllCharacteristics = static_cast<uint16_t>(olib_getl16(p + 70));
  if (plus) {
    pe.SizeOfStackReserve = olib_getl64(p + 72);
    pe.SizeOfStackCommit = olib_getl64(p + 80);
    pe.SizeOfHeapReserve = olib_getl64(p + 88);
    pe.SizeOfHeapCommit = olib_getl64(p + 96);
    // The four stack and heap sizes start at 72 and take eight bytes each here, so the next field
    // is at 72 + 32 = 104. In PE32 they take four each, giving 88.
    o = 104;
  } else {
    pe.SizeOfStackReserve = olib_getl32(p + 72);
    pe.SizeOfStackCommit = olib_getl32(p + 76);
    pe.SizeOfHeapReserve = olib_getl32(p + 80);
    pe.SizeOfHeapCommit = olib_getl32(p + 84);
    o = 88;
  }
  pe.LoaderFlags = static_cast<uint32_t>(olib_getl32(p + o));
  pe.NumberOfRvaAndSizes = static_cast<uint32_t>(olib_getl32(p + o + 4));
  unsigned count = pe.NumberOfRvaAndSizes;
  // NumberOfRvaAndSizes keeps the claimed number, but the local count drops to 0 so that the loop
  // cannot run past the DataDirectory array. The error set here makes both object checks refuse
  // the file.
  if (count > directory_count) {
    _olib_error_handler("%pB: aout header specifies an invalid number of data-directory entries: %u", obj, count);
    olib_set_error(olib_error_bad_value);
    count = 0;
  }
  for (unsigned i = 0; i < count; i++) {
    // Each entry is an address followed by a size, eight bytes in all, and the entries start right
    // after the count. In a PE32 header entry 6 is at 88 + 8 + 48 = 144.
    const uint8_t *d = p + o + 8 + 8 * i;
    pe.DataDirectory[i].Size = olib_getl32(d + 4);
    // An entry of size zero loses whatever address the file gives it, so an absent directory has
    // both fields zero.
    pe.DataDirectory[i].VirtualAddress = pe.DataDirectory[i].Size != 0 ? olib_getl32(d) : 0;
  }
  // PE32 addresses wrap at 32 bits, while PE32+ keeps the full sum.
  const uint64_t mask = plus ? ~uint64_t{0} : 0xffffffffu;
  // Zero means there is no entry point and must stay zero, not turn into the image base. Otherwise
  // entry 0x1000 with base 0x400000 becomes 0x401000. The text and data starts are rebased when
  // their sizes are nonzero.
  if (a->entry != 0) a->entry = (a->entry + pe.ImageBase) & mask;
  if (a->tsize != 0) a->text_start = (a->text_start + pe.ImageBase) & mask;
  if (!plus && a->dsize != 0) a->data_start = (a->data_start + pe.ImageBase) & mask;
}

// Decodes one section header. The image base must already be stored in the handle's PE data,
// because addresses are made absolute here; coff_real_object_p calls the make-object hook first
// for that reason.
void coff_swap_scnhdr_in(olib *obj, const void *src, void *dst) {
  const auto *p = static_cast<const uint8_t *>(src);
  auto *s = static_cast<internal_scnhdr *>(dst);
  // A name of exactly eight characters has no terminator, so s_name must not be used as a C
  // string. make_a_section_from_file copies it into nine bytes.
  std::memcpy(s->s_name, p, 8);
  s->s_paddr = olib_getl32(p + 8);
  s->s_vaddr = olib_getl32(p + 12);
  s->s_size = olib_getl32(p + 16);
  s->s_scnptr = olib_getl32(p + 20);
  s->s_relptr = olib_getl32(p + 24);
  s->s_lnnoptr = olib_getl32(p + 28);
  s->s_nreloc = static_cast<uint32_t>(olib_getl16(p + 32));
  s->s_nlnno = static_cast<uint32_t>(olib_getl16(p + 34));
  s->s_flags = static_cast<uint32_t>(olib_getl32(p + 36));
  const bool image = is_image(obj);
  if (image) {
    // In an image the relocation count field serves as the upper half of the line number count: 1
    // in the first field and 2 in the second make 0x10002 lines. The relocation count is then
    // cleared so that it isn't taken for real entries.
    s->s_nlnno += s->s_nreloc << 16;
    s->s_nreloc = 0;
  }
  // An address of zero stays zero instead of becoming the image base.
  if (s->s_vaddr != 0) {
    s->s_vaddr += pe_data(obj)->pe_opthdr.ImageBase;
    if (!coff_backend(obj)->pe32plus) s->s_vaddr &= 0xffffffffu;
  }
  // s_paddr holds the virtual size. It replaces the raw size for uninitialised data (flag 0x80),
  // which in an image must have no raw size, and for image sections whose raw size includes
  // padding. A raw size of 0x200 with a virtual size of 0x1a4 gives 0x1a4; raw 0 with virtual
  // 0x3000 and the flag gives 0x3000. A virtual size of zero changes nothing.
  if (s->s_paddr != 0 && (((s->s_flags & 0x80) != 0 && (!image || s->s_size == 0)) || (image && s->s_size > s->s_paddr)))
    s->s_size = s->s_paddr;
}

void coff_swap_reloc_in(olib *, const void *src, void *dst) {
  const auto *p = static_cast<const uint8_t *>(src);
  auto *r = static_cast<internal_reloc *>(dst);
  r->r_vaddr = olib_getl32(p);
  // The index is read as signed so that -1, which coff_canonicalize_reloc takes to mean no symbol,
  // survives the conversion.
  r->r_symndx = olib_getl_signed_32(p + 4);
  r->r_type = static_cast<uint16_t>(olib_getl16(p + 8));
}

// Decodes one symbol entry, and can also change the handle: a C_SECTION entry is turned into a
// static symbol of value 0, and when it has no section number an empty section may be created to
// supply one. Reading the same entry again finds that section by name and does not add another.
void pei_swap_sym_in(olib *obj, const void *src, void *dst) {
  const auto *p = static_cast<const uint8_t *>(src);
  auto *s = static_cast<internal_syment *>(dst);
  std::memset(s, 0, sizeof *s);
  std::memcpy(s->n.n_name, p, 8);
  // Four zero bytes at the start mean the name is long and the next four bytes are its offset in
  // the string table. Otherwise the eight bytes copied above are the name itself.
  if (olib_getl32(p) == 0) {
    s->n.n_n.n_zeroes = 0;
    s->n.n_n.n_offset = static_cast<uint32_t>(olib_getl32(p + 4));
  }
  s->n_value = olib_getl32(p + 8);
  s->n_scnum = static_cast<int>(olib_getl_signed_16(p + 12));
  s->n_type = static_cast<uint16_t>(olib_getl16(p + 14));
  s->n_sclass = p[16];
  s->n_numaux = p[17];
  if (s->n_sclass != C_SECTION) return;
  // Section symbols of the import-data sections: an empty section of that
  // name stands for a number 0.
  s->n_value = 0;
  if (s->n_scnum == 0) {
    char name[9];
    std::memcpy(name, s->n.n_name, 8);
    name[8] = '\0';
    // The section is looked up by its inline name alone; the string table is not consulted. A long
    // name ends the conversion here, with the storage class still C_SECTION.
    if (s->n.n_n.n_zeroes == 0) {
      _olib_error_handler("%pB: unable to find name for empty section", obj);
      olib_set_error(olib_error_invalid_target);
      return;
    }
    olib_section *sec = olib_get_section_by_name(obj, name);
    if (sec == nullptr) {
      int highest = 0;
      // The new section gets one more than the highest number in use, so no symbol that already
      // refers to a section by number can match it by accident.
      for (olib_section *t = obj->sections; t != nullptr; t = t->next) highest = std::max(highest, t->target_index);
      // The name is copied into the handle's memory because the local buffer disappears when this
      // function returns, while the section stays.
      auto *copy = static_cast<char *>(olib_alloc(obj, 9));
      if (copy == nullptr) {
        _olib_error_handler("%pB: out of memory creating name for empty section", obj);
        return;
      }
      std::memcpy(copy, name, 9);
      sec = olib_make_section_anyway_with_flags(obj, copy, SEC_HAS_CONTENTS | SEC_ALLOC | SEC_DATA | SEC_LOAD);
      if (sec == nullptr) {
        _olib_error_handler("%pB: unable to create fake empty section", obj);
        return;
      }
      sec->vma = sec->lma = 0;
      sec->size = 0;
      sec->alignment_power = 2;
      sec->target_index = highest + 1;
    }
    s->n_scnum = sec->target_index;
  }
  s->n_sclass = C_STAT;
}

// The sixteen or so bytes of an auxiliary entry have no tag of their own; the class and type of
// the symbol before it select the layout. File names are tested first, then section definitions,
// and what is left is the symbol layout. Callers must therefore pass the values of the owning
// symbol.
void pei_swap_aux_in(olib *, const void *src, int type, int sclass, int, int, void *dst) {
  const auto *p = static_cast<const uint8_t *>(src);
  auto *a = static_cast<internal_auxent *>(dst);
  std::memset(a, 0, sizeof *a);
  if (sclass == C_FILE) {
    if (olib_getl32(p) == 0) {
      a->x_file.x_zeroes = 0;
      a->x_file.x_offset = static_cast<uint32_t>(olib_getl32(p + 4));
    } else {
      std::memcpy(a->x_file.x_fname, p, 18);
      // A nonzero value marks the name as held in the entry itself. coff_get_normalized_symtab
      // tests this field to choose between the inline bytes and the string table.
      a->x_file.x_zeroes = 1;
    }
    return;
  }
  // The type must be zero as well: a static symbol that has a type, such as a static function,
  // uses the symbol layout below.
  if ((sclass == C_STAT || sclass == C_HIDDEN || sclass == C_LEAFSTAT) && type == 0) {
    a->x_scn.x_scnlen = static_cast<uint32_t>(olib_getl32(p));
    a->x_scn.x_nreloc = static_cast<uint16_t>(olib_getl16(p + 4));
    a->x_scn.x_nlinno = static_cast<uint16_t>(olib_getl16(p + 6));
    a->x_scn.x_checksum = static_cast<uint32_t>(olib_getl32(p + 8));
    a->x_scn.x_associated = static_cast<uint16_t>(olib_getl16(p + 12));
    a->x_scn.x_comdat = p[14];
    return;
  }
  a->x_sym.x_tagndx = olib_getl32(p);
  // Bytes 4 to 7 are one 32-bit size for a function, and a line number and a size of 16 bits each
  // for anything else.
  if (is_function_type(static_cast<unsigned>(type))) {
    a->x_sym.x_fsize = static_cast<uint32_t>(olib_getl32(p + 4));
  } else {
    a->x_sym.x_lnno = static_cast<uint16_t>(olib_getl16(p + 4));
    a->x_sym.x_size = static_cast<uint16_t>(olib_getl16(p + 6));
  }
  // Bytes 8 to 15 are shared too. Functions, blocks and tags hold a line number pointer and the
  // index of the entry that ends them; other symbols hold four array dimensions.
  if (sclass == C_BLOCK || sclass == C_FCN || is_function_type(static_cast<unsigned>(type)) ||
      is_tag_class(static_cast<unsigned>(sclass))) {
    a->x_sym.x_lnnoptr = olib_getl32(p + 8);
    a->x_sym.x_endndx = olib_getl32(p + 12);
  } else {
    for (int i = 0; i < 4; i++) a->x_sym.x_dimen[i] = static_cast<uint16_t>(olib_getl16(p + 8 + 2 * i));
  }
  a->x_sym.x_tvndx = static_cast<uint16_t>(olib_getl16(p + 16));
}

// The first field has two meanings. It is an address when the line number is nonzero and a symbol
// index when the line number is zero; coff_slurp_line_table sorts out which.
void pei_swap_lineno_in(olib *, const void *src, void *dst) {
  const auto *p = static_cast<const uint8_t *>(src);
  auto *l = static_cast<olib_lineno *>(dst);
  l->u.offset = olib_getl32(p);
  l->line_number = static_cast<unsigned>(olib_getl16(p + 4));
}

// In spite of the name, true means that the machine number is accepted. Each vector has its own
// list, so a PE32 vector refuses 0x8664 and a PE32+ vector refuses 0x14c.
bool coff_bad_format_hook(olib *obj, const void *filehdr) {
  const auto *f = static_cast<const internal_filehdr *>(filehdr);
  static constexpr uint16_t i386_machines[] = {0x14c, 0x154, 0x175, 0x10d, 0x4708, 0xac88, 0x7a35, 0x18df};
  static constexpr uint16_t amd64_machines[] = {0x8664, 0xc020, 0x2ba0, 0xfd1d, 0x9ff7};
  if (coff_backend(obj)->pe32plus)
    return std::find(std::begin(amd64_machines), std::end(amd64_machines), f->f_magic) != std::end(amd64_machines);
  return std::find(std::begin(i386_machines), std::end(i386_machines), f->f_magic) != std::end(i386_machines);
}

// Never refuses a file: a machine number outside the list is recorded as an unknown architecture.
// The object checks call the format hook themselves before they get here.
bool coff_set_arch_mach_hook(olib *obj, const void *filehdr) {
  // Every machine number the two vectors accept is an i386-family one; the
  // PE32+ vector's are the 64-bit machine, which its inputs (objects,
  // images, import members) are then read as.
  const bool known = coff_bad_format_hook(obj, filehdr);
  const uint64_t mach = known && coff_backend(obj)->pe32plus ? uint64_t(olib_mach_x86_64) : 0;
  olib_default_set_arch_mach(obj, known ? olib_arch_i386 : olib_arch_unknown, mach);
  return true;
}

void coff_set_alignment_hook(olib *obj, olib_section *sec, const void *hdr) {
  const auto *s = static_cast<const internal_scnhdr *>(hdr);
  // The field holds the alignment power plus one, so 5 means power 4, or 16 bytes. The values 0
  // and 15 state no alignment and leave the default that the new-section hook chose from the name.
  const unsigned v = (s->s_flags >> 20) & 0xf;
  if (v >= 1 && v <= 14) sec->alignment_power = v - 1;
  section_record *rec = section_data(sec);
  if (rec != nullptr) {
    // The virtual size is kept beside the section because sec->size may hold the smaller raw size.
    // pe_section_of_rva needs it to cover the part of a section that has no bytes in the file.
    rec->pei.virt_size = s->s_paddr;
    rec->pei.pe_flags = s->s_flags;
  }
  // This replaces the load address that make_a_section_from_file took from s_paddr, since that
  // field holds a virtual size and not an address.
  sec->lma = s->s_vaddr;
  if ((s->s_flags & 0x01000000) != 0) {
    // Relocation overflow: the true count is in the first entry.
    uint8_t raw[relsz];
    if (read_at(obj, s->s_relptr, raw, relsz)) {
      internal_reloc first;
      coff_swap_reloc_in(obj, raw, &first);
      // The stored count includes the entry that carries it, and the table proper begins one entry
      // later. A value of 70001 means 70000 relocations. The test for zero keeps the subtraction
      // from wrapping, and a failed read leaves the header's own count in place.
      sec->reloc_count = first.r_vaddr > 0 ? static_cast<uint32_t>(first.r_vaddr - 1) : 0;
      sec->rel_filepos += relsz;
    }
  } else if (s->s_nreloc == 0xffff) {
    _olib_error_handler("%pB: warning: claims to have 0xffff relocs, without overflow", obj);
  }
}

// Debugging sections are known by the start of their names. The result changes how
// styp_to_sec_flags reads the characteristics: initialised data with such a name is not allocated
// or loaded.
bool debugging_name(std::string_view name) {
  for (std::string_view prefix : {".debug", ".zdebug", ".gnu.linkonce.wi.", ".gnu.linkonce.wt.", ".gnu_debuglink",
                                  ".gnu_debugaltlink", ".stab"})
    if (name.starts_with(prefix)) return true;
  return false;
}

// The COMDAT analysis of one section: its selection sets the duplicates
// policy and the symbol that names it becomes its COMDAT information.
bool handle_COMDAT(olib *obj, uint32_t *flags, const char *name, olib_section *sec) {
  // The symbol table is walked for entries that belong to this section. The first must be the
  // section symbol, whose auxiliary entry holds the selection; a later one names the COMDAT. This
  // works only once sec->target_index is set, as the entries are matched by section number.
  coff_tdata *cd = coff_data(obj);
  // Symbols that cannot be read do not refuse the file. The section stays link-once, as the caller
  // marked it, without COMDAT information.
  if (!_olib_coff_get_external_symbols(obj)) return true;
  const uint8_t *esym = cd->external_syms;
  const uint64_t count = cd->raw_syment_count;
  // A name such as .text$foo asks for the symbol foo. Without a dollar sign, the next symbol of
  // the section after the section symbol is taken, whatever its name.
  const char *wanted = std::strchr(name, '$');
  if (wanted != nullptr) wanted++;
  bool first = true;
  const olib_coff_backend_data *bd = coff_backend(obj);
  for (uint64_t i = 0; i < count; i++) {
    internal_syment isym;
    bd->swap_sym_in(obj, esym + i * symesz, &isym);
    // This is the index of the last auxiliary entry, so that the loop's own increment lands on the
    // next real symbol.
    const uint64_t next = i + isym.n_numaux;
    if (isym.n_scnum == sec->target_index) {
      char buf[9];
      const char *symname = _olib_coff_internal_syment_name(obj, &isym, buf);
      if (symname == nullptr) {
        _olib_error_handler("%pB: unable to load COMDAT section name", obj);
        return false;
      }
      if (first) {
        first = false;
        // A section symbol is static or external, has no base type and has value 0. Anything else
        // in first place is reported and ends the analysis, with the flags left as they were.
        if ((isym.n_sclass != C_STAT && isym.n_sclass != C_EXT) || (isym.n_type & 0xf) != 0 || isym.n_value != 0) {
          _olib_error_handler("%pB: error: unexpected symbol '%s' in COMDAT section", obj, symname);
          return true;
        }
        if (isym.n_sclass == C_STAT && std::strcmp(name, symname) != 0)
          _olib_error_handler("%pB: warning: COMDAT symbol '%s' does not match section name '%s'", obj, symname,
                              name);
        // When the section symbol and its auxiliary entries end the table, there is no room for a
        // naming symbol. The function stops before it looks at the selection.
        if (next + 1 >= count) {
          _olib_error_handler("%pB: warning: no symbol for section '%s' found", obj, symname);
          return true;
        }
        if (isym.n_numaux > 0) {
          internal_auxent aux;
          bd->swap_aux_in(obj, esym + (i + 1) * symesz, isym.n_type, isym.n_sclass, 0, isym.n_numaux, &aux);
          // Selections 1 and 5 drop the link-once mark and leave an ordinary section. 3 and 4
          // compare duplicates by size or by contents. Other values, including 2, keep one copy
          // and discard the rest.
          switch (aux.x_scn.x_comdat) {
            case 1:
            case 5:
              *flags &= ~SEC_LINK_ONCE;
              break;
            case 3:
              *flags = (*flags & ~SEC_LINK_DUPLICATES) | SEC_LINK_DUPLICATES_SAME_SIZE;
              break;
            case 4:
              *flags = (*flags & ~SEC_LINK_DUPLICATES) | SEC_LINK_DUPLICATES_SAME_CONTENTS;
              break;
            default:
              *flags = (*flags & ~SEC_LINK_DUPLICATES) | SEC_LINK_DUPLICATES_DISCARD;
              break;
          }
        }
      } else {
        const char *cmp = symname;
        // On a target that puts an underscore before symbol names, _foo has to match the foo taken
        // from the section name. The comparison skips the first character, but the recorded name
        // keeps it.
        if (wanted != nullptr && obj->target->symbol_leading_char == '_' && *cmp != '\0') cmp++;
        if (wanted == nullptr || std::strcmp(cmp, wanted) == 0) {
          section_record *rec = section_data(sec);
          if (rec != nullptr) {
            const size_t len = std::strlen(symname);
            auto *copy = static_cast<char *>(olib_alloc(obj, len + 1));
            if (copy != nullptr) std::memcpy(copy, symname, len + 1);
            rec->coff.comdat_name = copy;
            // This is the raw table index, which counts auxiliary entries, and not the number of
            // the canonical symbol.
            rec->coff.comdat_symbol = static_cast<long>(i);
          }
          return true;
        }
      }
    }
    i = next;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Section flags.

bool styp_to_sec_flags(olib *obj, const void *hdr, const char *name, olib_section *sec, uint32_t *flags_ptr) {
  const auto *s = static_cast<const internal_scnhdr *>(hdr);
  const uint32_t styp = s->s_flags;
  const bool is_dbg = debugging_name(name);
  // Read-only is the starting assumption; the write bit 0x80000000 takes it away in the loop.
  uint32_t flags = SEC_READONLY;
  bool result = true;
  if ((styp & 0x40000000) == 0) flags |= SEC_COFF_NOREAD;
  static constexpr struct {
    uint32_t bit;
    const char *name;
  } unhandled[] = {{0x1, "STYP_DSECT"}, {0x4, "STYP_GROUP"}, {0x10, "STYP_COPY"}, {0x100, "IMAGE_SCN_LNK_OTHER"},
                   {0x400, "STYP_OVER"}, {0x04000000, "IMAGE_SCN_MEM_NOT_CACHED"}};
  // Takes the set bits one at a time, lowest first: the mask below isolates the lowest bit and
  // rest & (rest - 1) removes it. For 0x60000020 the steps are 0x20, 0x20000000 and 0x40000000,
  // giving a section that is code, allocated, loaded and read-only.
  for (uint32_t rest = styp; rest != 0; rest &= rest - 1) {
    const uint32_t bit = rest & (~rest + 1);
    switch (bit) {
      case 0x2: flags |= SEC_NEVER_LOAD; break;
      case 0x20: flags |= SEC_CODE | SEC_ALLOC | SEC_LOAD; break;
      // Debugging data is kept out of the memory image, so it gets neither SEC_ALLOC nor SEC_LOAD.
      case 0x40: flags |= is_dbg ? SEC_DEBUGGING : (SEC_DATA | SEC_ALLOC | SEC_LOAD); break;
      case 0x80: flags |= SEC_ALLOC; break;
      case 0x200: flags |= SEC_DEBUGGING; break;
      case 0x800:
        if (!is_dbg) flags |= SEC_EXCLUDE;
        break;
      case 0x1000:
        // The mark has to be set before the COMDAT analysis, which clears it again for selections
        // that do not merge duplicates.
        flags |= SEC_LINK_ONCE;
        if (!handle_COMDAT(obj, &flags, name, sec)) result = false;
        break;
      case 0x02000000:
        if (is_dbg || std::strcmp(name, ".comment") == 0) flags |= SEC_DEBUGGING | SEC_READONLY;
        break;
      case 0x08000000:
        // This bit only earns a warning, unlike those in the table above, which make the result
        // false and so get the file refused.
        _olib_error_handler("%pB: warning: ignoring section flag %s in section %s", obj, "IMAGE_SCN_MEM_NOT_PAGED", name);
        break;
      case 0x10000000: flags |= SEC_COFF_SHARED; break;
      case 0x20000000: flags |= SEC_CODE; break;
      case 0x40000000: flags &= ~SEC_COFF_NOREAD; break;
      case 0x80000000: flags &= ~SEC_READONLY; break;
      default:
        // Bits that are in neither the cases nor the table pass silently. The alignment field and
        // the relocation overflow bit are among them, since coff_set_alignment_hook deals with
        // those.
        for (const auto &u : unhandled) {
          if (u.bit == bit) {
            _olib_error_handler("%pB (%s): section flag %s (%#lx) ignored", obj, name, u.name,
                                static_cast<unsigned long>(bit));
            result = false;
          }
        }
        break;
    }
  }
  // Coming after the loop, this overrides any policy the COMDAT analysis chose: with such a name,
  // one copy is kept and the others are discarded.
  if (std::strncmp(name, ".gnu.linkonce", 13) == 0)
    flags = (flags & ~SEC_LINK_DUPLICATES) | SEC_LINK_ONCE | SEC_LINK_DUPLICATES_DISCARD;
  *flags_ptr = flags;
  return result;
}

// ---------------------------------------------------------------------------
// Sections.

bool coff_new_section_hook(olib *obj, olib_section *sec) {
  sec->alignment_power = 2;
  if (!_olib_generic_new_section_hook(obj, sec)) return false;
  // The section symbol gets room for a symbol entry and its aux entries:
  // static, of no type, should it be written out. Name, value and section
  // number come from the symbol itself then.
  auto *native = static_cast<combined_entry_type *>(olib_zalloc(obj, 10 * sizeof(combined_entry_type)));
  if (native == nullptr) return false;
  native->is_sym = true;
  native->u.syment.n_type = 0;
  native->u.syment.n_sclass = C_STAT;
  // The cast relies on the generic hook having given the section a symbol that is a
  // coff_symbol_type with the generic symbol as its first part, as coff_make_empty_symbol
  // allocates it.
  reinterpret_cast<coff_symbol_type *>(sec->symbol)->native = native;
  auto *rec = static_cast<section_record *>(olib_zalloc(obj, sizeof(section_record)));
  if (rec == nullptr) return false;
  sec->format_data = rec;
  struct row {
    const char *name;
    bool prefix;
    bool x64_only;
    unsigned power;
  };
  // Rows whose minimum power exceeds the default never apply and are left
  // out.
  static constexpr row rows[] = {
      {".bss", false, true, 4},   {".data", true, true, 4},    {".rdata", true, true, 4},
      {".text", true, true, 4},   {".idata", true, false, 2},  {".pdata", false, false, 2},
      {".debug", true, false, 0}, {".gnu.linkonce.wi.", true, false, 0}, {".stabstr", true, false, 0},
  };
  const bool x64 = coff_backend(obj)->pe32plus;
  // The first row that matches ends the search, even if it is for PE32+ and the vector is PE32. So
  // .data gets power 4 (16 bytes) on PE32+ and keeps 2 on PE32, while .debug_info gets 0 on both.
  // When a section is read from a file, the alignment in its header may replace this later.
  for (const row &r : rows) {
    const std::string_view name(sec->name);
    const bool match = r.prefix ? name.starts_with(r.name) : name == r.name;
    if (!match) continue;
    if (!r.x64_only || x64) sec->alignment_power = r.power;
    break;
  }
  return true;
}

// Maps a symbol's section number to a section. Both -1 and -2 give the absolute section, 0 the
// undefined one. A number that no section has also gives the undefined section, so callers get a
// usable pointer for any input.
olib_section *coff_section_from_olib_index(olib *obj, int section_index) {
  if (section_index == -1 || section_index == -2) return olib_abs_section_ptr;
  if (section_index == 0) return olib_und_section_ptr;
  for (olib_section *sec = obj->sections; sec != nullptr; sec = sec->next)
    if (sec->target_index == section_index) return sec;
  return olib_und_section_ptr;
}

namespace {

// A debugging section (".debug_*" or ".zdebug_*" by the shape of its name)
// is decompressed or compressed as the handle asks: a decompressed ".z" name
// loses its "z", a compressed ".debug" name gains one.
bool debug_section_compression(olib *obj, olib_section *sec, const char *name) {
  const size_t len = std::strlen(name);
  // The length tests come first so that the indexed characters exist, and they ask for at least
  // one character after the underscore. .debug_info has its underscore at index 6 and .zdebug_info
  // at index 7.
  const bool debug_shape = (len > 7 && name[1] == 'd' && name[6] == '_') || (len > 8 && name[1] == 'z' && name[7] == '_');
  if ((sec->flags & SEC_DEBUGGING) == 0 || !debug_shape) return true;
  if (olib_is_section_compressed(obj, sec)) {
    // Without a request to decompress, a compressed section is left as it is and counts as
    // success.
    if ((obj->flags & OLIB_DECOMPRESS) == 0) return true;
    if (!olib_init_section_decompress_status(obj, sec)) {
      _olib_error_handler("%pB: unable to initialize decompress status for section %s", obj, name);
      return false;
    }
    if (name[1] == 'z') {
      // The new name is one character shorter, so len bytes hold it with its terminator:
      // .zdebug_info has 12 characters and .debug_info needs 11 + 1.
      char *plain = static_cast<char *>(olib_alloc(obj, len));
      if (plain == nullptr) return false;
      plain[0] = '.';
      std::memcpy(plain + 1, name + 2, len - 1);  // with the terminator
      olib_rename_section(sec, plain);
    }
    return true;
  }
  if ((obj->flags & OLIB_COMPRESS) == 0 || sec->size == 0) return true;
  if (!olib_init_section_compress_status(obj, sec)) {
    _olib_error_handler("%pB: unable to initialize compress status for section %s", obj, name);
    return false;
  }
  // The section is renamed only if compression was really done; otherwise a .zdebug name would sit
  // on plain contents.
  if (sec->compress_status == COMPRESS_SECTION_DONE && name[1] != 'z') {
    // One byte more for the added letter and one for the terminator.
    char *zname = static_cast<char *>(olib_alloc(obj, len + 2));
    if (zname == nullptr) return false;
    zname[0] = '.';
    zname[1] = 'z';
    std::memcpy(zname + 2, name + 1, len);  // with the terminator
    olib_rename_section(sec, zname);
  }
  return true;
}

// Builds one section from a decoded header. The steps depend on each other: the fields from the
// header come first, then the section number, then the alignment hook, which may correct the
// relocation count and offset, then the flags, which look symbols up by section number, and last
// the compression, which tests the flags.
bool make_a_section_from_file(olib *obj, internal_scnhdr *hdr, unsigned target_index) {
  char *name = nullptr;
  if (hdr->s_name[0] == '/') {
    // A file that uses long section names switches them on for its vector:
    // later outputs of the vector (a link of this file) write them too.
    coff_data(obj)->long_section_names = true;
    if (const olib_coff_backend_data *bd = coff_backend(obj); bd->set_long_section_names != nullptr)
      bd->set_long_section_names(obj, 1);
    char digits[8];
    std::memcpy(digits, hdr->s_name + 1, 7);
    digits[7] = '\0';
    char *end = nullptr;
    const long off = std::strtol(digits, &end, 10);
    // The whole field after the slash must be a non-negative decimal number: /123 means offset 123
    // in the string table. Something like /abc isn't an error; the section then gets the eight raw
    // bytes, slash included, as its name.
    if (end != digits && *end == '\0' && off >= 0) {
      const char *strings = _olib_coff_read_string_table(obj);
      if (strings == nullptr) return false;
      // The offset must leave more than two bytes before the end of the table. With a table of 20
      // bytes, 17 is accepted and 18 is refused.
      if (static_cast<uint64_t>(off) + 2 >= coff_data(obj)->strings_len) {
        olib_set_error(olib_error_bad_value);
        return false;
      }
      // The name points straight into the string table. That memory belongs to the handle, so it
      // stays valid when _olib_coff_free_symbols later drops the pointer to the table.
      name = const_cast<char *>(strings + off);
    }
  }
  if (name == nullptr) {
    name = static_cast<char *>(olib_alloc(obj, 9));
    if (name == nullptr) return false;
    std::memcpy(name, hdr->s_name, 8);
    name[8] = '\0';
  }
  // A file may have several sections of the same name, and each header must get a section of its
  // own.
  olib_section *sec = olib_make_section_anyway(obj, name);
  if (sec == nullptr) return false;
  sec->vma = hdr->s_vaddr;
  sec->lma = hdr->s_paddr;
  sec->size = hdr->s_size;
  sec->filepos = static_cast<int64_t>(hdr->s_scnptr);
  sec->rel_filepos = static_cast<int64_t>(hdr->s_relptr);
  sec->reloc_count = hdr->s_nreloc;
  if (hdr->s_lnnoptr != 0 || hdr->s_nlnno != 0) {
    olib_section_rare *rare = olib_section_rare_make(sec);
    if (rare == nullptr) return false;
    rare->line_filepos = static_cast<int64_t>(hdr->s_lnnoptr);
    rare->lineno_count = hdr->s_nlnno;
  }
  // Numbers start at 1, as in the symbol table, where 0 means undefined. This must precede the
  // flags hook, whose COMDAT analysis compares symbols with it.
  sec->target_index = static_cast<int32_t>(target_index);
  coff_backend(obj)->set_alignment_hook(obj, sec, hdr);
  // Characteristics with a flag that cannot be handled (reported by the
  // hook) still give the section its flags, but the file is refused.
  uint32_t flags;
  const bool handled = coff_backend(obj)->styp_to_sec_flags_hook(obj, hdr, name, sec, &flags);
  // The count may come from the overflow entry the hook read (an image's
  // header holds none).
  if (sec->reloc_count != 0) flags |= SEC_RELOC;
  // A section with no file position has no contents, and _olib_coff_get_section_contents gives
  // zeros for it.
  if (hdr->s_scnptr != 0) flags |= SEC_HAS_CONTENTS;
  // The compression step reads SEC_DEBUGGING from the section, so the flags have to be stored
  // before it runs.
  sec->flags = flags;
  if (!debug_section_compression(obj, sec, name)) return false;
  if (!handled) olib_set_error(olib_error_wrong_format);
  return handled;
}

// Gives the handle fresh PE data filled from the decoded headers. The old private data is replaced
// and not freed; coff_real_object_p holds on to it and puts it back if recognition fails later.
void *pe_mkobject_hook(olib *obj, const void *filehdr, const void *aouthdr) {
  const auto *f = static_cast<const internal_filehdr *>(filehdr);
  if (!pe_mkobject(obj)) return nullptr;
  pe_tdata *pe = pe_data(obj);
  coff_tdata *cd = &pe->coff;
  cd->sym_filepos = f->f_symptr;
  cd->relocbase = 0;
  cd->timestamp = f->f_timdat;
  cd->raw_syment_count = f->f_nsyms;
  // For now this counts raw entries, auxiliary ones included. coff_slurp_symbol_table replaces it
  // with the number of canonical symbols.
  obj->symbol_count = f->f_nsyms;
  pe->real_flags = f->f_flags;
  if ((f->f_flags & F_DLL) != 0) pe->dll = true;
  if ((f->f_flags & F_DEBUG_STRIPPED) == 0) obj->flags |= OLIB_HAS_DEBUG;
  // This stores the image base that coff_swap_scnhdr_in adds to section addresses. Without an
  // optional header the base stays zero.
  if (aouthdr != nullptr) pe->pe_opthdr = static_cast<const internal_aouthdr *>(aouthdr)->pe;
  std::memcpy(pe->dos_message, f->dos_message, sizeof pe->dos_message);
  return pe;
}

}  // namespace

// Reads a CodeView record into cv and returns cv, or null when the record is too short, unreadable
// or of another kind. On null, cv may already hold the signature kind, so its contents must not be
// used.
cv_info *_olib_pei_slurp_codeview_record(olib *obj, uint64_t where, uint64_t length, cv_info *cv) {
  if (length < 17) return nullptr;
  uint8_t buf[257] = {};
  // The file name at the end of a record can be long and isn't kept, so 256 bytes are enough for
  // the fields used here.
  const uint64_t n = std::min<uint64_t>(length, 256);
  if (!read_at(obj, where, buf, n)) return nullptr;
  const uint32_t kind = static_cast<uint32_t>(olib_getl32(buf));
  cv->CVSignature = kind;
  // 25 bytes are the kind (4), the GUID (16), the age (4) and at least the terminator of the file
  // name.
  if (kind == CVINFO_PDB70_CVSIGNATURE && length >= 25) {
    // The GUID with its first three fields in big-endian order.
    olib_putb32(olib_getl32(buf + 4), cv->Signature);
    olib_putb16(olib_getl16(buf + 8), cv->Signature + 4);
    olib_putb16(olib_getl16(buf + 10), cv->Signature + 6);
    std::memcpy(cv->Signature + 8, buf + 12, 8);
    cv->SignatureLength = 16;
    cv->Age = static_cast<uint32_t>(olib_getl32(buf + 20));
    return cv;
  }
  if (kind == CVINFO_PDB20_CVSIGNATURE) {
    // The older record has a four-byte signature at offset 8 and the age right after it.
    std::memcpy(cv->Signature, buf + 8, 4);
    cv->SignatureLength = 4;
    cv->Age = static_cast<uint32_t>(olib_getl32(buf + 12));
    return cv;
  }
  return nullptr;
}

// The inverse of reading the newer record form. It writes 25 bytes at the given file position and
// returns that number, or 0 on failure. It takes 16 signature bytes whatever cv->SignatureLength
// says, so cv must hold a full GUID.
unsigned _olib_pei_write_codeview_record(olib *obj, uint64_t where, const cv_info *cv) {
  uint8_t record[25] = {};
  olib_putl32(CVINFO_PDB70_CVSIGNATURE, record);
  // The GUID's first three fields go back to little-endian order.
  olib_putl32(olib_getb32(cv->Signature), record + 4);
  olib_putl16(olib_getb16(cv->Signature + 4), record + 8);
  olib_putl16(olib_getb16(cv->Signature + 6), record + 10);
  std::memcpy(record + 12, cv->Signature + 8, 8);
  olib_putl32(cv->Age, record + 20);
  // record[24]: the empty PDB file name.
  if (olib_seek(obj, static_cast<int64_t>(where), SEEK_SET) != 0) return 0;
  return olib_bwrite(record, sizeof record, obj) == static_cast<int64_t>(sizeof record) ? sizeof record : 0;
}

namespace {

// The build id of an image: the signature of the first readable CodeView
// record named by the debug directory.
void pe_read_build_id(olib *obj) {
  pe_tdata *pe = pe_data(obj);
  const data_directory &dir = pe->pe_opthdr.DataDirectory[6];
  // The size is checked against the file's size before a buffer of that size is made. An image
  // without a debug directory simply gets no build id.
  if (dir.Size == 0 || dir.Size > pe->file_size) return;
  const uint64_t addr = dir.VirtualAddress + pe->pe_opthdr.ImageBase;
  olib_section *sec = nullptr;
  // Addresses are compared in absolute form, as section addresses already include the image base.
  // The loop does not stop at a match, so with overlapping sections the last one counts.
  for (olib_section *s = obj->sections; s != nullptr; s = s->next)
    if (addr >= s->vma && addr < s->vma + s->size) sec = s;
  if (sec == nullptr || (sec->flags & SEC_HAS_CONTENTS) == 0) return;
  const uint64_t off = addr - sec->vma;
  // The directory has to end inside the section that holds its start; off is below the section's
  // size here, so the subtraction cannot wrap.
  if (dir.Size > sec->size - off) {
    _olib_error_handler("%pB: error: debug data ends beyond end of debug directory", obj);
    return;
  }
  std::string data(dir.Size, '\0');
  if (!olib_get_section_contents(obj, sec, data.data(), static_cast<int64_t>(off), dir.Size)) return;
  // Entries are 28 bytes long and a partial one at the end is ignored. With 60 bytes the entries
  // at 0 and 28 are read.
  for (uint64_t i = 0; i + 28 <= dir.Size; i += 28) {
    const auto *e = reinterpret_cast<const uint8_t *>(data.data() + i);
    // Type 2 is a CodeView entry; other kinds of debug data carry no signature.
    if (olib_getl32(e + 12) != 2) continue;
    const uint64_t length = olib_getl32(e + 16);
    // The entry also gives the record's address in memory, but the field at 24 is its file offset,
    // so the record can be read without finding its section.
    const uint64_t where = olib_getl32(e + 24);
    cv_info cv;
    // A record that cannot be used doesn't end the search; a later entry may still supply the id.
    if (_olib_pei_slurp_codeview_record(obj, where, length, &cv) == nullptr) continue;
    const unsigned sig_len = cv.SignatureLength;
    // The signature is stored directly behind the header of the id, so both are allocated as one
    // block.
    auto *id = static_cast<olib_build_id *>(olib_alloc(obj, sizeof(olib_build_id) + sig_len));
    if (id == nullptr) return;
    id->size = sig_len;
    std::memcpy(id->data, cv.Signature, sig_len);
    obj->build_id = id;
    return;
  }
}

}  // namespace

// Sets up empty PE data for a handle, whether it is read or written.
bool pe_mkobject(olib *obj) {
  auto *pe = static_cast<pe_tdata *>(olib_zalloc(obj, sizeof(pe_tdata)));
  if (pe == nullptr) return false;
  obj->private_data = pe;
  pe->coff.pe = true;
  // A new output keeps this message. For a file being read, pe_mkobject_hook copies the file's own
  // message over it.
  static constexpr uint32_t default_stub[16] = {0x0eba1f0e, 0xcd09b400, 0x4c01b821, 0x685421cd,
                                                0x70207369, 0x72676f72, 0x63206d61, 0x6f6e6e61,
                                                0x65622074, 0x6e757220, 0x206e6920, 0x20534f44,
                                                0x65646f6d, 0x0a0d0d2e, 0x00000024, 0};
  std::memcpy(pe->dos_message, default_stub, sizeof default_stub);
  pe->file_size = obj->direction == read_direction ? file_size_of(obj) : 0;
  pe->in_reloc_p = in_reloc_p;
  return true;
}

// The common end of both object checks: sets the handle's flags and PE data and builds the
// sections. The file must be positioned at the first section header on entry. On failure, the
// sections, private data, flags and start address go back to what they were, so that another
// format can be tried on the same handle.
olib_cleanup coff_real_object_p(olib *obj, unsigned nscns, internal_filehdr *internal_f, internal_aouthdr *internal_a) {
  void *saved_private = obj->private_data;
  const uint32_t saved_flags = obj->flags;
  const uint64_t saved_start = obj->start_address;
  const olib_coff_backend_data *bd = coff_backend(obj);
  auto fail = [&]() -> olib_cleanup {
    olib_section_list_clear(obj);
    obj->private_data = saved_private;
    obj->flags = saved_flags;
    obj->start_address = saved_start;
    return nullptr;
  };
  // Most of these header bits say that something was removed, so the handle's flag is set when the
  // bit is clear. F_EXEC is the one that states its fact directly.
  if ((internal_f->f_flags & F_RELFLG) == 0) obj->flags |= OLIB_HAS_RELOC;
  if ((internal_f->f_flags & F_EXEC) != 0) obj->flags |= OLIB_EXECUTABLE | OLIB_DEMAND_PAGED;
  if ((internal_f->f_flags & F_LNNO) == 0) obj->flags |= OLIB_HAS_LINENO;
  if ((internal_f->f_flags & F_LSYMS) == 0) obj->flags |= OLIB_HAS_LOCALS;
  if (internal_f->f_nsyms != 0) obj->flags |= OLIB_HAS_SYMS;
  obj->start_address = internal_a != nullptr ? internal_a->entry : 0;
  // The hook has to run before the section loop, which uses the image base and the symbol table
  // position it stores.
  if (bd->mkobject_hook(obj, internal_f, internal_a) == nullptr) return fail();
  // The symbol table must lie inside the file: its entries are read from
  // there when asked for.
  const uint64_t size = file_size_of(obj);
  // The 32-bit count is widened before the multiplication, so the product cannot wrap and slip
  // past the check.
  if (internal_f->f_nsyms != 0 &&
      (internal_f->f_symptr > size || uint64_t{internal_f->f_nsyms} * symesz > size - internal_f->f_symptr)) {
    olib_set_error(olib_error_file_truncated);
    return fail();
  }
  if (nscns != 0) {
    // The position was set by the caller's last seek, just behind the optional header.
    const uint64_t pos = static_cast<uint64_t>(olib_tell(obj));
    std::string raw(uint64_t{nscns} * scnhsz, '\0');
    if (!read_at(obj, pos, raw.data(), raw.size())) return fail();
    if (!bd->set_arch_mach_hook(obj, internal_f)) return fail();
    for (unsigned i = 0; i < nscns; i++) {
      internal_scnhdr tmp;
      bd->swap_scnhdr_in(obj, raw.data() + uint64_t{i} * scnhsz, &tmp);
      if (!make_a_section_from_file(obj, &tmp, i + 1)) return fail();
    }
  } else if (!bd->set_arch_mach_hook(obj, internal_f)) {
    return fail();
  }
  // Long section names and COMDAT sections may have pulled the symbols and strings into memory.
  // They are dropped here so that a handle that is merely recognised does not keep them in use.
  if (!_olib_coff_free_symbols(obj)) return fail();
  return _olib_void_olib;
}

// Recognises an image step by step: import member, DOS header, PE signature, file header, optional
// header, then sections. A mismatch in the early steps gives the wrong-format error, meaning that
// the file belongs to some other format.
olib_cleanup pe_olib_object_p(olib *obj) {
  uint8_t head[6];
  if (olib_seek(obj, 0, SEEK_SET) != 0 || olib_bread(head, 6, obj) != 6) {
    if (olib_get_error() != olib_error_system_call) olib_set_error(olib_error_wrong_format);
    return nullptr;
  }
  // An import member starts with the bytes 00 00 ff ff and a version of 0. This has to be tested
  // before the DOS header, since such a member has none.
  if (olib_getl32(head) == 0xffff0000 && olib_getl16(head + 4) == 0) return pe_ILF_object_p(obj);
  const olib_coff_backend_data *bd = coff_backend(obj);
  uint8_t dos[dos_header_size];
  if (!read_at(obj, 0, dos, sizeof dos) || olib_getl16(dos) != 0x5a4d) {
    olib_set_error(olib_error_wrong_format);
    return nullptr;
  }
  // The 32-bit value at offset 60 says where the PE signature is. It may point anywhere, so the
  // read that follows checks it against the file's size.
  const uint64_t lfanew = olib_getl32(dos + 60);
  uint8_t pehdr[4 + filhsz];
  if (!read_at(obj, lfanew, pehdr, sizeof pehdr) || olib_getl32(pehdr) != 0x4550) {
    olib_set_error(olib_error_wrong_format);
    return nullptr;
  }
  internal_filehdr f{};
  bd->swap_filehdr_in(obj, pehdr + 4, &f);
  f.e_lfanew = static_cast<uint32_t>(lfanew);
  // The sixteen words behind the first 64 bytes are kept so that the file's own DOS message can be
  // written out again. dos_header_size must therefore cover at least 128 bytes.
  for (unsigned i = 0; i < 16; i++) f.dos_message[i] = static_cast<uint32_t>(olib_getl32(dos + 64 + 4 * i));
  // An optional header may be shorter than the vector's full size, but not longer.
  if (!bd->bad_format_hook(obj, &f) || f.f_opthdr > bd->aoutsz) {
    olib_set_error(olib_error_wrong_format);
    return nullptr;
  }
  internal_aouthdr a{};
  internal_aouthdr *ap = nullptr;
  const uint64_t opt_pos = lfanew + sizeof pehdr;
  if (f.f_opthdr != 0) {
    // The buffer has the full size even if the header claims less; the missing fields then read as
    // zero in pei_swap_aouthdr_in.
    std::string raw(std::max<unsigned>(f.f_opthdr, bd->aoutsz), '\0');
    if (!read_at(obj, opt_pos, raw.data(), f.f_opthdr)) {
      olib_set_error(olib_error_file_truncated);
      return nullptr;
    }
    // The swap returns nothing, so an error left from before would look like its failure. Clearing
    // the state first makes the test after the call reliable.
    olib_set_error(olib_error_no_error);
    bd->swap_aouthdr_in(obj, raw.data(), &a);
    if (olib_get_error() != olib_error_no_error) return nullptr;
    ap = &a;
  }
  // The section headers begin where the optional header ends by its claimed size. With the
  // signature at 0x80 and an optional header of 0xe0 bytes, that is 0x80 + 24 + 0xe0 = 0x178.
  if (olib_seek(obj, static_cast<int64_t>(opt_pos + f.f_opthdr), SEEK_SET) != 0) return nullptr;
  // The section headers are swapped in against the optional header's image
  // base, which the make-object hook stores: set it up early.
  olib_cleanup result = coff_real_object_p(obj, f.f_nscns, &f, ap);
  // The debug directory is found through the sections, so this waits until they exist. A missing
  // or bad build id does not affect the recognition.
  if (result != nullptr) pe_read_build_id(obj);
  return result;
}

// The generic COFF check: the 20-byte file header at offset 0 (no DOS
// header, no PE signature), then the optional header it claims. The two
// vectors recognise their files through pe_olib_object_p instead.
olib_cleanup coff_object_p(olib *obj) {
  const olib_coff_backend_data *bd = coff_backend(obj);
  uint8_t raw[filhsz];
  if (!read_at(obj, 0, raw, sizeof raw)) {
    if (olib_get_error() != olib_error_system_call) olib_set_error(olib_error_wrong_format);
    return nullptr;
  }
  internal_filehdr f{};
  bd->swap_filehdr_in(obj, raw, &f);
  if (!bd->bad_format_hook(obj, &f) || f.f_opthdr > bd->aoutsz) {
    olib_set_error(olib_error_wrong_format);
    return nullptr;
  }
  internal_aouthdr a{};
  internal_aouthdr *ap = nullptr;
  if (f.f_opthdr != 0) {
    std::string opt(std::max<unsigned>(f.f_opthdr, bd->aoutsz), '\0');
    if (!read_at(obj, filhsz, opt.data(), f.f_opthdr)) {
      if (olib_get_error() != olib_error_system_call) olib_set_error(olib_error_wrong_format);
      return nullptr;
    }
    olib_set_error(olib_error_no_error);
    bd->swap_aouthdr_in(obj, opt.data(), &a);
    if (olib_get_error() != olib_error_no_error) return nullptr;
    ap = &a;
  }
  if (olib_seek(obj, filhsz + f.f_opthdr, SEEK_SET) != 0) return nullptr;
  return coff_real_object_p(obj, f.f_nscns, &f, ap);
}

// ---------------------------------------------------------------------------
// String table and symbols.

bool _olib_coff_get_external_symbols(olib *obj) {
  coff_tdata *cd = coff_data(obj);
  // True doesn't promise a buffer: with no symbols external_syms stays null, and callers must go
  // by the count.
  if (cd->external_syms != nullptr || cd->raw_syment_count == 0) return true;
  const uint64_t size = cd->raw_syment_count * symesz;
  auto *buf = static_cast<uint8_t *>(olib_alloc(obj, size));
  if (buf == nullptr) return false;
  if (!read_at(obj, cd->sym_filepos, buf, size)) return false;
  // The pointer is stored only after the whole table was read, so a failed read isn't taken for a
  // cached one next time.
  cd->external_syms = buf;
  return true;
}

// Returns the string table, read on first use and then cached. Offsets count from its length word,
// so the first string is at 4. The result is null on failure, with the error set.
const char *_olib_coff_read_string_table(olib *obj) {
  coff_tdata *cd = coff_data(obj);
  if (cd->strings != nullptr) return cd->strings;
  if (cd->sym_filepos == 0) {
    olib_set_error(olib_error_no_symbols);
    return nullptr;
  }
  // The string table has no offset of its own in the headers; it follows the last symbol entry
  // directly.
  const uint64_t pos = cd->sym_filepos + cd->raw_syment_count * symesz;
  uint8_t lenbuf[4];
  uint64_t len;
  if (!read_at(obj, pos, lenbuf, 4)) {
    if (olib_get_error() != olib_error_file_truncated) return nullptr;
    // A file that ends with its symbols has no string table. It is treated as an empty one of
    // length 4, the size of the length word alone.
    len = 4;
  } else {
    len = olib_getl32(lenbuf);
  }
  const uint64_t fsize = file_size_of(obj);
  if (len < 4 || len > fsize) {
    _olib_error_handler("%pB: bad string table size %lu", obj, static_cast<unsigned long>(len));
    olib_set_error(olib_error_bad_value);
    return nullptr;
  }
  auto *strings = static_cast<char *>(olib_alloc(obj, len + 1));
  if (strings == nullptr) return nullptr;
  // The length word is replaced by zeros, so an offset of 0 to 3 gives an empty string and not the
  // bytes of the length.
  std::memset(strings, 0, 4);
  if (len > 4 && !read_at(obj, pos + 4, strings + 4, len - 4)) return nullptr;
  // The extra byte ends a last string that the file left unterminated, so any offset below the
  // length is the start of a proper C string.
  strings[len] = '\0';
  cd->strings = strings;
  cd->strings_len = len;
  return strings;
}

// Gives the name of a raw symbol. A short name is copied to buf, which must have room for 9 bytes,
// and buf is returned; a long one is returned as a pointer into the string table. The result is
// null when the table cannot be read or the offset lies outside it.
const char *_olib_coff_internal_syment_name(olib *obj, const internal_syment *sym, char *buf) {
  if (sym->n.n_n.n_zeroes != 0 || sym->n.n_n.n_offset == 0) {
    std::memcpy(buf, sym->n.n_name, 8);
    buf[8] = '\0';
    return buf;
  }
  const char *strings = _olib_coff_read_string_table(obj);
  if (strings == nullptr || sym->n.n_n.n_offset >= coff_data(obj)->strings_len) return nullptr;
  return strings + sym->n.n_n.n_offset;
}

bool _olib_coff_free_symbols(olib *obj) {
  // Both live in the handle's memory and go with it; dropping them here
  // makes the next use read them again.
  coff_tdata *cd = coff_data(obj);
  if (!cd->keep_syms) cd->external_syms = nullptr;
  if (!cd->keep_strings) {
    cd->strings = nullptr;
    cd->strings_len = 0;
  }
  return true;
}

// Builds the table of combined entries, with one slot per raw entry, so that the indices used in
// the file work unchanged. Auxiliary slots lack the is_sym mark. Null is returned both for an
// empty table and on failure; callers tell them apart by raw_syment_count.
combined_entry_type *coff_get_normalized_symtab(olib *obj) {
  coff_tdata *cd = coff_data(obj);
  if (cd->raw_syments != nullptr) return cd->raw_syments;
  if (!_olib_coff_get_external_symbols(obj)) return nullptr;
  const uint64_t count = cd->raw_syment_count;
  if (count == 0) return nullptr;
  auto *internal = static_cast<combined_entry_type *>(olib_zalloc(obj, count * sizeof(combined_entry_type)));
  if (internal == nullptr) return nullptr;
  const olib_coff_backend_data *bd = coff_backend(obj);
  const uint8_t *raw = cd->external_syms;
  const char *strings = nullptr;
  bool strings_tried = false;
  // The string table is asked for at the first long name and only once, so a bad table is reported
  // one time and not for each symbol. Names that cannot be found become <corrupt> and the reading
  // goes on.
  auto string_at = [&](uint64_t off) -> const char * {
    if (!strings_tried) {
      strings_tried = true;
      strings = _olib_coff_read_string_table(obj);
    }
    if (strings == nullptr || off >= cd->strings_len) return "<corrupt>";
    return strings + off;
  };
  for (uint64_t i = 0; i < count; i++) {
    combined_entry_type *sym = &internal[i];
    bd->swap_sym_in(obj, raw + i * symesz, &sym->u.syment);
    sym->is_sym = true;
    const unsigned numaux = sym->u.syment.n_numaux;
    // The auxiliary entries must fit in what is left of the table, or the loop below would write
    // past it. With 5 entries, a symbol at index 3 may have at most one.
    if (numaux > count - i - 1) return nullptr;
    for (unsigned k = 1; k <= numaux; k++) {
      combined_entry_type *aux = &internal[i + k];
      bd->swap_aux_in(obj, raw + (i + k) * symesz, sym->u.syment.n_type, sym->u.syment.n_sclass,
                      static_cast<int>(k - 1), static_cast<int>(numaux), &aux->u.auxent);
      const unsigned type = sym->u.syment.n_type;
      const unsigned sclass = sym->u.syment.n_sclass;
      // Section and file entries hold no symbol indices, so there is nothing to mark in them.
      if ((sclass == C_STAT && type == 0) || sclass == C_FILE) continue;
      if (is_function_type(type) || is_tag_class(sclass) || sclass == C_BLOCK || sclass == C_FCN) {
        const uint64_t end = aux->u.auxent.x_sym.x_endndx;
        // The mark says that the number refers to another entry of this table. Zero and indices
        // beyond the end are left unmarked.
        if (end > 0 && end < count) aux->fix_end = true;
      }
      if (aux->u.auxent.x_sym.x_tagndx < count) aux->fix_tag = true;
    }
    // Names.
    internal_syment &s = sym->u.syment;
    // The name of a file symbol is in its auxiliary entries; the entry's own name field isn't used
    // for it.
    if (s.n_sclass == C_FILE && numaux > 0) {
      const internal_auxent &a = internal[i + 1].u.auxent;
      if (a.x_file.x_zeroes == 0) {
        s.n_strptr = string_at(a.x_file.x_offset);
      } else {
        // An inline file name runs on through all auxiliary entries, which are adjacent in the
        // file. Two entries of 18 bytes allow 36 characters, so the name is taken from the raw
        // bytes and not from one decoded entry.
        const uint64_t len = numaux > 1 ? uint64_t{numaux} * auxesz : auxesz;
        auto *name = static_cast<char *>(olib_zalloc(obj, len + 1));
        if (name == nullptr) return nullptr;
        const uint8_t *src = raw + (i + 1) * symesz;
        uint64_t n = 0;
        while (n < len && src[n] != 0) n++;
        std::memcpy(name, src, n);
        s.n_strptr = name;
      }
    } else if (s.n.n_n.n_zeroes != 0 || s.n.n_n.n_offset == 0) {
      if (s.n.n_n.n_zeroes == 0) {
        s.n_strptr = "";
      } else {
        // Eight characters fill the field without a terminator, so the copy has a ninth byte,
        // already zero.
        auto *name = static_cast<char *>(olib_zalloc(obj, 9));
        if (name == nullptr) return nullptr;
        std::memcpy(name, s.n.n_name, 8);
        s.n_strptr = name;
      }
    } else {
      s.n_strptr = string_at(s.n.n_n.n_offset);
    }
    i += numaux;
  }
  // The table is published after the loop has succeeded; a failed attempt leaves no half-filled
  // table behind.
  cd->raw_syments = internal;
  return internal;
}

int coff_classify_symbol(olib *obj, internal_syment *syment) {
  switch (syment->n_sclass) {
    case C_EXT:
    case C_SYSTEM:
    case C_NT_WEAK:
    case C_WEAKEXT:
      // An external symbol without a section is undefined when its value is 0. Otherwise it is a
      // common symbol and the value is its size, so a value of 16 asks for 16 bytes.
      if (syment->n_scnum == 0) return syment->n_value == 0 ? COFF_SYMBOL_UNDEFINED : COFF_SYMBOL_COMMON;
      return COFF_SYMBOL_GLOBAL;
    case C_STAT:
      return COFF_SYMBOL_LOCAL;
    case C_SECTION:
      syment->n_value = 0;
      return syment->n_scnum == 0 ? COFF_SYMBOL_UNDEFINED : COFF_SYMBOL_PE_SECTION;
    default:
      break;
  }
  if (syment->n_scnum == 0)
    _olib_error_handler("warning: %pB: local symbol `%s' has no section", obj,
                        syment->n_strptr != nullptr ? syment->n_strptr : "");
  return COFF_SYMBOL_LOCAL;
}

namespace {

// Reads the line numbers of one section onto the canonical symbols.
bool coff_slurp_line_table(olib *obj, olib_section *asect) {
  // Must run after coff_slurp_symbol_table has stored the canonical symbols and the conversion
  // table, both of which are used here.
  if (olib_rare(asect).lineno_count == 0) return true;
  coff_tdata *cd = coff_data(obj);
  // The section size serves as a plausibility limit for the count before anything is allocated for
  // it.
  if (olib_rare(asect).lineno_count > asect->size) {
    _olib_error_handler("%pB: warning: line number count (%#lx) exceeds section size (%#lx)", obj,
                        static_cast<unsigned long>(olib_rare(asect).lineno_count),
                        static_cast<unsigned long>(asect->size));
    return false;
  }
  const uint64_t n = olib_rare(asect).lineno_count;
  const uint64_t pos = static_cast<uint64_t>(olib_rare(asect).line_filepos);
  std::string raw;
  bool read = olib_rare(asect).line_filepos >= 0 && fits_in_file(obj, pos, n * linesz);
  if (read) {
    raw.resize(n * linesz);
    read = read_at(obj, pos, raw.data(), raw.size());
  }
  if (!read) {
    _olib_error_handler("%pB: warning: line number table read failed", obj);
    return false;
  }
  // One entry more than the file has, for the terminator written after the loop.
  auto *lines = static_cast<olib_lineno *>(olib_zalloc(obj, (n + 1) * sizeof(olib_lineno)));
  if (lines == nullptr) return false;
  bool ok = true;
  bool have_func = false;
  unsigned out = 0;
  for (uint64_t i = 0; i < n; i++) {
    olib_lineno dst;
    coff_backend(obj)->swap_lineno_in(obj, raw.data() + i * linesz, &dst);
    // Line number zero begins a function and the other field is then the raw index of its symbol.
    // The nonzero lines after it belong to that function.
    if (dst.line_number == 0) {
      const uint64_t symndx = dst.u.offset;
      if (symndx >= cd->raw_syment_count || !cd->raw_syments[symndx].is_sym) {
        _olib_error_handler("%pB: warning: illegal symbol index 0x%lx in line number entry %d", obj,
                            static_cast<unsigned long>(symndx), static_cast<int>(i));
        dst.line_number = static_cast<unsigned>(-1);
        dst.u.sym = nullptr;
        ok = false;
        // With no valid function to belong to, the lines that follow are dropped until the next
        // good function entry. The bad entry itself is kept, marked by line number -1 and a null
        // symbol.
        have_func = false;
        lines[out++] = dst;
        continue;
      }
      // Line entries use raw indices, while the symbols array is numbered without auxiliary
      // entries.
      const uint32_t canon = cd->conversion_table[symndx];
      if (canon == UINT32_MAX) {
        _olib_error_handler("%pB: warning: illegal symbol in line number entry %d", obj, static_cast<int>(i));
        dst.line_number = static_cast<unsigned>(-1);
        dst.u.sym = nullptr;
        ok = false;
        have_func = false;
        lines[out++] = dst;
        continue;
      }
      coff_symbol_type *sym = &cd->symbols[canon];
      if (sym->lineno != nullptr)
        _olib_error_handler("%pB: warning: duplicate line number information for `%s'", obj, sym->symbol.name);
      sym->lineno = &lines[out];
      dst.u.sym = &sym->symbol;
      have_func = true;
      lines[out++] = dst;
    } else if (have_func) {
      // Addresses become offsets from the start of the section, the same base that symbol values
      // use.
      dst.u.offset -= asect->vma;
      lines[out++] = dst;
    }
  }
  lines[out].line_number = 0;
  // Lookups walk the list in address order: when the functions are not in
  // ascending order of value, their blocks (a function entry and the lines
  // after it) are put in that order, each symbol's line pointer following
  // its block. Entries ahead of the first function stay in front.
  std::vector<std::pair<uint64_t, unsigned>> blocks;  // (value, first entry)
  bool ascending = true;
  for (unsigned k = 0; k < out; k++) {
    if (lines[k].line_number != 0 || lines[k].u.sym == nullptr) continue;
    const uint64_t value = lines[k].u.sym->value;
    if (!blocks.empty() && value < blocks.back().first) ascending = false;
    blocks.emplace_back(value, k);
  }
  // Being out of order takes at least two blocks, so blocks.front() exists here. Blocks of values
  // 0x40 at entry 0 and 0x10 at entry 3, with 5 entries in all, end up with the second block at 0
  // and the first at 2.
  if (!ascending) {
    std::vector<olib_lineno> sorted(lines, lines + blocks.front().second);
    sorted.reserve(out + 1);
    struct span {
      uint64_t value;
      unsigned start, end;
    };
    std::vector<span> spans;
    for (size_t b = 0; b < blocks.size(); b++)
      spans.push_back({blocks[b].first, blocks[b].second, b + 1 < blocks.size() ? blocks[b + 1].second : out});
    // A stable sort keeps functions of equal value in the order of the file.
    std::stable_sort(spans.begin(), spans.end(), [](const span &a, const span &b) { return a.value < b.value; });
    for (const span &b : spans) sorted.insert(sorted.end(), lines + b.start, lines + b.end);
    std::copy(sorted.begin(), sorted.end(), lines);
    // The symbols still point at the old places of their entries, so each pointer is set anew from
    // the sorted list.
    for (unsigned k = 0; k < out; k++)
      if (lines[k].line_number == 0 && lines[k].u.sym != nullptr)
        reinterpret_cast<coff_symbol_type *>(lines[k].u.sym)->lineno = &lines[k];
  }
  // The section has a record: it has line numbers.
  asect->rare->lineno = lines;
  // The count now covers the entries that were kept, which can be fewer than the file claimed.
  asect->rare->lineno_count = out;
  return ok;
}

}  // namespace

bool coff_slurp_symbol_table(olib *obj) {
  coff_tdata *cd = coff_data(obj);
  if (cd->symbols_slurped) return true;
  combined_entry_type *native = coff_get_normalized_symtab(obj);
  if (native == nullptr) {
    // A null table is a failure only when the header claimed symbols; a file without any succeeds
    // with an empty list.
    if (cd->raw_syment_count != 0) return false;
    cd->symbols_slurped = true;
    obj->symbol_count = 0;
    return true;
  }
  const uint64_t count = cd->raw_syment_count;
  auto *cached = static_cast<coff_symbol_type *>(olib_zalloc(obj, count * sizeof(coff_symbol_type)));
  auto *table = static_cast<uint32_t *>(olib_alloc(obj, count * sizeof(uint32_t)));
  if (cached == nullptr || table == nullptr) return false;
  // The largest value marks entries that are no symbol. A symbol with one auxiliary entry followed
  // by a second symbol gives 0, UINT32_MAX, 1. Line numbers and relocations that point at an
  // auxiliary entry are caught this way.
  std::fill(table, table + count, UINT32_MAX);
  bool ok = true;
  unsigned number = 0;
  for (uint64_t i = 0; i < count; i++) {
    combined_entry_type *src = &native[i];
    internal_syment &s = src->u.syment;
    coff_symbol_type *dst = &cached[number];
    table[i] = number;
    dst->symbol.owner = obj;
    dst->symbol.name = s.n_strptr;
    dst->symbol.section = coff_section_from_olib_index(obj, s.n_scnum);
    dst->symbol.flags = 0;
    dst->symbol.value = 0;
    dst->native = src;
    const uint64_t value = s.n_value;
    switch (s.n_sclass) {
      case C_EXT:
      case C_SYSTEM:
      case C_SECTION:
      case C_NT_WEAK:
      case C_WEAKEXT:
        switch (coff_classify_symbol(obj, &s)) {
          case COFF_SYMBOL_GLOBAL:
            dst->symbol.flags = SYM_GLOBAL;
            dst->symbol.value = value;
            if (is_function_type(s.n_type)) dst->symbol.flags |= SYM_NOT_AT_END | SYM_FUNCTION;
            break;
          case COFF_SYMBOL_COMMON:
            // For a common symbol the value is its size and not an address, and it moves from the
            // undefined to the common section.
            dst->symbol.section = olib_com_section_ptr;
            dst->symbol.value = value;
            break;
          case COFF_SYMBOL_UNDEFINED:
            dst->symbol.section = olib_und_section_ptr;
            dst->symbol.value = 0;
            break;
          case COFF_SYMBOL_PE_SECTION:
            dst->symbol.flags |= SYM_GLOBAL | SYM_SECTION_SYM;
            dst->symbol.value = 0;
            break;
          case COFF_SYMBOL_LOCAL:
            dst->symbol.flags = SYM_LOCAL;
            dst->symbol.value = value;
            if (is_function_type(s.n_type)) dst->symbol.flags |= SYM_NOT_AT_END | SYM_FUNCTION;
            break;
        }
        if (s.n_sclass == C_NT_WEAK || s.n_sclass == C_WEAKEXT) dst->symbol.flags |= SYM_WEAK;
        if (s.n_sclass == C_SECTION && s.n_scnum > 0) dst->symbol.flags = SYM_LOCAL;
        break;
      case C_STAT:
      case C_LABEL:
        // Section number -2 marks a symbol meant for debuggers only, though
        // coff_section_from_olib_index puts it in the absolute section like -1.
        dst->symbol.flags = s.n_scnum == -2 ? SYM_DEBUGGING : SYM_LOCAL;
        dst->symbol.value = value;
        break;
      case C_BLOCK:
      case C_FCN:
      case C_EFCN:
        dst->symbol.value = value;
        dst->symbol.flags = SYM_DEBUGGING;
        if (std::strcmp(dst->symbol.name, ".bf") == 0) dst->symbol.flags |= SYM_DEBUGGING_RELOC;
        break;
      case C_STATLAB:
        dst->symbol.flags = SYM_GLOBAL;
        dst->symbol.value = value;
        break;
      case 1:
      case 4:
      case 8:
      case 9:
      case C_STRTAG:
      case 11:
      case C_UNTAG:
      case 13:
      case C_ENTAG:
      case 16:
      case 17:
      case 18:
      case 102:
      case C_FILE:
      case C_HIDDEN:
        dst->symbol.flags = SYM_DEBUGGING;
        dst->symbol.value = value;
        break;
      case C_NULL:
        // Zeroed entries, as some libraries carry, are read silently.
        if (s.n_type == 0 && s.n_value == 0 && s.n_scnum == 0) break;
        [[fallthrough]];
      default:
        _olib_error_handler("%pB: unrecognized storage class %d for %s symbol `%s'", obj, s.n_sclass,
                            dst->symbol.section->name, dst->symbol.name);
        ok = false;
        dst->symbol.flags = SYM_DEBUGGING;
        dst->symbol.value = value;
        break;
    }
    number++;
    // Skips the auxiliary entries, which keep their UINT32_MAX in the table. As number never gets
    // ahead of i, the array sized for raw entries is large enough.
    i += s.n_numaux;
  }
  // These fields must be in place before the line tables are read below, which look symbols up
  // through them.
  cd->symbols = cached;
  cd->conversion_table = table;
  cd->canonical_count = number;
  obj->symbol_count = number;
  cd->symbols_slurped = true;
  for (olib_section *sec = obj->sections; sec != nullptr; sec = sec->next)
    if (!coff_slurp_line_table(obj, sec)) ok = false;
  return ok;
}

int64_t coff_get_symtab_upper_bound(olib *obj) {
  if (!coff_slurp_symbol_table(obj)) return -1;
  // One slot more than there are symbols, for the null that coff_canonicalize_symtab writes at the
  // end.
  return static_cast<int64_t>((obj->symbol_count + 1) * sizeof(olib_symbol *));
}

int64_t coff_canonicalize_symtab(olib *obj, olib_symbol **alocation) {
  if (!coff_slurp_symbol_table(obj)) return -1;
  coff_tdata *cd = coff_data(obj);
  // The pointers go into the cached array, so repeated calls give the same symbols, and they stay
  // owned by the handle.
  for (unsigned i = 0; i < cd->canonical_count; i++) alocation[i] = &cd->symbols[i].symbol;
  alocation[cd->canonical_count] = nullptr;
  return cd->canonical_count;
}

// ---------------------------------------------------------------------------
// Relocations.

int64_t coff_get_reloc_upper_bound(olib *obj, olib_section *sec) {
  if (obj->format != olib_object) {
    olib_set_error(olib_error_invalid_operation);
    return -1;
  }
  // A count that the file cannot hold is refused before anyone allocates
  // room for it.
  if ((sec->flags & SEC_IN_MEMORY) == 0 && sec->reloc_count != 0) {
    const uint64_t size = file_size_of(obj);
    const uint64_t pos = static_cast<uint64_t>(sec->rel_filepos);
    if (sec->rel_filepos < 0 || pos > size || uint64_t{sec->reloc_count} * relsz > size - pos) {
      olib_set_error(olib_error_file_truncated);
      return -1;
    }
  }
  // The count is widened before adding the slot for the closing null, so the largest 32-bit count
  // doesn't wrap to 0.
  return static_cast<int64_t>((uint64_t{sec->reloc_count} + 1) * sizeof(olib_reloc *));
}

int64_t coff_canonicalize_reloc(olib *obj, olib_section *sec, olib_reloc **relocs, olib_symbol **symbols) {
  // The relocations are decoded at the first call and cached with the section. Their symbol
  // pointers point into the array passed in at that call, so it must outlive them, and a different
  // array in a later call has no effect.
  if (olib_rare(sec).relocation == nullptr && sec->reloc_count != 0) {
    if (coff_get_reloc_upper_bound(obj, sec) < 0) return -1;
    if (!coff_slurp_symbol_table(obj)) return -1;
    coff_tdata *cd = coff_data(obj);
    const olib_coff_backend_data *bd = coff_backend(obj);
    const uint64_t n = sec->reloc_count;
    std::string raw(n * relsz, '\0');
    if (!read_at(obj, static_cast<uint64_t>(sec->rel_filepos), raw.data(), raw.size())) return -1;
    auto *out = static_cast<olib_reloc *>(olib_zalloc(obj, n * sizeof(olib_reloc)));
    if (out == nullptr) return -1;
    for (uint64_t i = 0; i < n; i++) {
      internal_reloc dst;
      bd->swap_reloc_in(obj, raw.data() + i * relsz, &dst);
      olib_reloc &cache = out[i];
      // The file gives addresses that include the section's own address; canonical relocations
      // count from the start of the section.
      cache.address = dst.r_vaddr - sec->vma;
      olib_symbol *sym = nullptr;
      if (dst.r_symndx == -1 || symbols == nullptr) {
        cache.sym_ptr_ptr = olib_abs_section_ptr->symbol_ptr_ptr();
      } else if (dst.r_symndx < 0 || static_cast<uint64_t>(dst.r_symndx) >= cd->raw_syment_count ||
                 cd->conversion_table[dst.r_symndx] == UINT32_MAX) {
        // A bad index is reported and tied to the absolute section; unlike a bad relocation type,
        // it does not fail the call.
        _olib_error_handler("%pB: warning: illegal symbol index %ld in relocs", obj, static_cast<long>(dst.r_symndx));
        cache.sym_ptr_ptr = olib_abs_section_ptr->symbol_ptr_ptr();
      } else {
        // The array must be in the order that coff_canonicalize_symtab produces, since the
        // conversion table gives positions in that order.
        cache.sym_ptr_ptr = symbols + cd->conversion_table[dst.r_symndx];
        sym = *cache.sym_ptr_ptr;
      }
      // The addend takes the symbol's own address away again: minus vma plus value for a symbol in
      // a section, minus the raw value for one without. A pc-relative type adds the section's
      // address. For a symbol at 0x2010 and a section at 0x1000 the result is -0x2010 + 0x1000 =
      // -0x1010.
      int64_t addend = 0;
      // Only this handle's symbols may be cast to the COFF type; the caller's array could contain
      // symbols of another origin, and those keep a zero addend.
      if (sym != nullptr && sym->owner == obj) {
        const auto *cs = reinterpret_cast<const coff_symbol_type *>(sym);
        if (cs->native != nullptr && cs->native->u.syment.n_scnum == 0)
          addend = -static_cast<int64_t>(cs->native->u.syment.n_value);
        else if (sym->section != nullptr)
          addend = -static_cast<int64_t>(sym->section->vma + sym->value);
      }
      // The type is used directly as an index into the vector's table, so it is checked first.
      if (dst.r_type >= bd->howto_count) {
        _olib_error_handler("%pB: illegal relocation type %d at address %#lx", obj, dst.r_type,
                            static_cast<unsigned long>(dst.r_vaddr));
        olib_set_error(olib_error_bad_value);
        return -1;
      }
      cache.howto = &bd->howtos[dst.r_type];
      if (cache.howto->pc_relative) addend += static_cast<int64_t>(sec->vma);
      cache.addend = addend;
    }
    olib_section_rare *rare = olib_section_rare_make(sec);
    if (rare == nullptr) return -1;
    // Stored after all entries were converted, so a failure on the way leaves the section without
    // a partial cache.
    rare->relocation = out;
  }
  for (uint32_t i = 0; i < sec->reloc_count; i++) relocs[i] = &olib_rare(sec).relocation[i];
  relocs[sec->reloc_count] = nullptr;
  return sec->reloc_count;
}

// ---------------------------------------------------------------------------
// Other slots.

bool _olib_coff_get_section_contents(olib *obj, olib_section *sec, void *buffer, int64_t offset, uint64_t count) {
  if (count == 0) return true;
  const uint64_t start = static_cast<uint64_t>(offset);
  // A section the link shrank (merged stabs) is still read whole.
  const uint64_t limit = olib_get_section_limit_octets(obj, sec);
  // The sign is tested on the original offset, as the unsigned copy of a negative one is a huge
  // number. Comparing count with limit - start again avoids a sum that could wrap.
  if (offset < 0 || start > limit || count > limit - start) {
    olib_set_error(olib_error_invalid_operation);
    return false;
  }
  if ((sec->flags & SEC_IN_MEMORY) != 0 && sec->contents != nullptr) {
    std::memcpy(buffer, sec->contents + start, count);
    return true;
  }
  // Uninitialised data has no bytes in the file, so it reads as zeros.
  if ((sec->flags & SEC_HAS_CONTENTS) == 0) {
    std::memset(buffer, 0, count);
    return true;
  }
  return read_at(obj, static_cast<uint64_t>(sec->filepos) + start, buffer, count);
}

// Callers get the generic part, but the allocation has the COFF size, so the pointer may be cast
// back to coff_symbol_type. The native entry stays null until someone sets it, and users of it
// must test for that.
olib_symbol *coff_make_empty_symbol(olib *obj) {
  auto *sym = static_cast<coff_symbol_type *>(olib_zalloc(obj, sizeof(coff_symbol_type)));
  if (sym == nullptr) return nullptr;
  sym->symbol.owner = obj;
  return &sym->symbol;
}

// No value of a symbol read here points into the combined table: the
// generic information is the whole answer.
void _olib_pex64_get_symbol_info(olib *, olib_symbol *sym, olib_symbol_info_record *ret) { olib_symbol_info(sym, ret); }
void _olib_pe_get_symbol_info(olib *, olib_symbol *sym, olib_symbol_info_record *ret) { olib_symbol_info(sym, ret); }

olib_lineno *coff_get_lineno(olib *, olib_symbol *sym) {
  // Only symbols of COFF handles are COFF symbols.
  const olib *owner = sym->owner;
  if (owner == nullptr || olib_get_flavour(owner) != olib_target_coff_flavour || owner->private_data == nullptr)
    return nullptr;
  return reinterpret_cast<coff_symbol_type *>(sym)->lineno;
}

olib_section *pe_section_of_rva(olib *obj, uint64_t rva) {
  const uint64_t addr = rva + pe_data(obj)->pe_opthdr.ImageBase;
  for (olib_section *s = obj->sections; s != nullptr; s = s->next) {
    const section_record *rec = section_data(s);
    // The larger of the two sizes counts, so an address in the zero-filled end of a section is
    // found too. With 0x200 bytes in the file and a virtual size of 0x1000, an address 0x800 into
    // the section still belongs to it.
    const uint64_t span = std::max<uint64_t>(s->size, rec != nullptr ? rec->pei.virt_size : 0);
    if (addr >= s->vma && addr - s->vma < span) return s;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// The back-end records of the two vectors.

namespace {

// Fills the table of hooks through which the generic code works. The readers are the same for both
// vectors and look at pe32plus where the formats differ; most writers come as a pair, one for each
// width.
constexpr olib_coff_backend_data make_backend(bool plus) {
  olib_coff_backend_data bd{};
  bd.swap_aux_in = pei_swap_aux_in;
  bd.swap_sym_in = pei_swap_sym_in;
  bd.swap_lineno_in = pei_swap_lineno_in;
  bd.swap_filehdr_out = plus ? _olib_pex64i_only_swap_filehdr_out : _olib_pei_only_swap_filehdr_out;
  bd.swap_aouthdr_out = plus ? _olib_pex64i_swap_aouthdr_out : _olib_pei_swap_aouthdr_out;
  bd.filhsz = pe_header_size;
  // Both object checks refuse an optional header larger than this and pad a smaller one to it.
  bd.aoutsz = plus ? pe32plus_opthdr_size : pe32_opthdr_size;
  bd.scnhsz = scnhsz;
  bd.symesz = symesz;
  bd.auxesz = auxesz;
  bd.relsz = relsz;
  bd.linesz = linesz;
  bd.filnmlen = 18;
  bd.long_filenames = true;
  bd.default_section_alignment_power = 2;
  bd.debug_string_prefix_length = 2;
  bd.max_nscns = 32768;
  bd.swap_filehdr_in = coff_swap_filehdr_in;
  bd.swap_aouthdr_in = pei_swap_aouthdr_in;
  bd.swap_scnhdr_in = coff_swap_scnhdr_in;
  bd.swap_reloc_in = coff_swap_reloc_in;
  bd.bad_format_hook = coff_bad_format_hook;
  bd.set_arch_mach_hook = coff_set_arch_mach_hook;
  bd.mkobject_hook = pe_mkobject_hook;
  bd.styp_to_sec_flags_hook = styp_to_sec_flags;
  bd.set_alignment_hook = coff_set_alignment_hook;
  bd.slurp_symbol_table = coff_slurp_symbol_table;
  bd.classify_symbol = coff_classify_symbol;
  bd.print_pdata = plus ? pex64_olib_print_pdata : nullptr;
  bd.relocate_section = plus ? coff_pe_amd64_relocate_section : coff_pe_i386_relocate_section;
  bd.rtype_to_howto = plus ? coff_amd64_rtype_to_howto : coff_i386_rtype_to_howto;
  bd.final_link_postscript = plus ? _olib_pex64i_final_link_postscript : _olib_pei_final_link_postscript;
  // Writing (coff_write.cc, pe_write.cc).
  bd.swap_aux_out = plus ? _olib_pex64i_swap_aux_out : _olib_pei_swap_aux_out;
  bd.swap_sym_out = plus ? _olib_pex64i_swap_sym_out : _olib_pei_swap_sym_out;
  bd.swap_lineno_out = plus ? _olib_pex64i_swap_lineno_out : _olib_pei_swap_lineno_out;
  bd.swap_reloc_out = coff_swap_reloc_out;
  bd.swap_scnhdr_out = plus ? _olib_pex64i_swap_scnhdr_out : _olib_pei_swap_scnhdr_out;
  bd.set_long_section_names = olib_coff_set_long_section_names_allowed;
  bd.symname_in_debug = symname_in_debug_hook;
  bd.print_aux = coff_print_aux;
  bd.reloc16_extra_cases = dummy_reloc16_extra_cases;
  bd.reloc16_estimate = dummy_reloc16_estimate;
  bd.compute_section_file_positions = coff_compute_section_file_positions;
  bd.link_output_has_begun = coff_link_output_has_begun;
  bd.link_add_one_symbol = _olib_generic_link_add_one_symbol;
  bd.machine = plus ? amd64_magic : i386_magic;
  bd.pe32plus = plus;
  bd.howtos = plus ? coff_amd64_howto_table : coff_i386_howto_table;
  // coff_canonicalize_reloc accepts types 0 to 20 because of this number, so both howto tables
  // must have at least that many entries.
  bd.howto_count = 21;
  return bd;
}

}  // namespace

// The records are built by the compiler, so they are ready before any other static object is
// constructed. This one is for PE32, the next for PE32+.
constinit olib_coff_backend_data olib_coff_std_swap_table = make_backend(false);
constinit olib_coff_backend_data olib_coff_pei_swap_table = make_backend(true);
