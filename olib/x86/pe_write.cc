// Writing PE images for the two PE vectors: the layout of the section data
// (file positions aligned to the file alignment, raw sizes padded to it),
// the section headers with characteristics from the section flags, the
// 152-byte image header (DOS header and stub, PE signature, file header),
// the PE32 or PE32+ optional header with its data directories filled from
// the sections that hold them, and the image checksum. Also the copying of
// PE private data from one handle to another.
//
// The object writer that calls these (the symbols, relocations and line
// numbers) is coff_write.cc.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "olib/x86/coff_internal.h"

using namespace coff;

namespace {

uint64_t round_up(uint64_t x, uint64_t a) { return a <= 1 ? x : (x + a - 1) / a * a; }

bool write_at(olib *obj, uint64_t pos, const void *data, uint64_t count) {
  if (olib_seek(obj, static_cast<int64_t>(pos), SEEK_SET) != 0) return false;
  return olib_bwrite(data, static_cast<int64_t>(count), obj) == static_cast<int64_t>(count);
}

bool debugging_name(const char *name) {
  for (const char *prefix : {".debug", ".zdebug", ".gnu.linkonce.wi.", ".gnu.linkonce.wt.", ".stab"})
    if (std::strncmp(name, prefix, std::strlen(prefix)) == 0) return true;
  return false;
}

bool is_executable(const olib *obj) { return (obj->flags & OLIB_EXECUTABLE) != 0; }
bool is_image(const olib *obj) { return std::strncmp(obj->target->name, "pei-", 4) == 0; }

}  // namespace

// Section characteristics from the section flags.
uint32_t coff_sec_to_styp_flags(const char *name, uint32_t flags) {
  if (debugging_name(name))
    flags = (flags & (SEC_LINK_ONCE | SEC_LINK_DUPLICATES)) | SEC_DEBUGGING | SEC_READONLY;
  uint32_t styp = 0;
  if ((flags & SEC_CODE) != 0) styp |= 0x20;
  if ((flags & (SEC_DATA | SEC_DEBUGGING)) != 0) styp |= 0x40;
  if ((flags & SEC_ALLOC) != 0 && (flags & SEC_LOAD) == 0) styp |= 0x80;
  if ((flags & (SEC_IS_COMMON | SEC_LINK_ONCE)) != 0 || (flags & SEC_LINK_DUPLICATES) != 0) styp |= 0x1000;
  if ((flags & SEC_DEBUGGING) != 0) styp |= 0x02000000;
  if ((flags & (SEC_EXCLUDE | SEC_NEVER_LOAD)) != 0 && (flags & SEC_DEBUGGING) == 0) styp |= 0x800;
  if ((flags & SEC_COFF_NOREAD) == 0) styp |= 0x40000000;
  if ((flags & SEC_READONLY) == 0) styp |= 0x80000000;
  if ((flags & SEC_CODE) != 0) styp |= 0x20000000;
  if ((flags & SEC_COFF_SHARED) != 0) styp |= 0x10000000;
  return styp;
}

// A section header from its host form. The address is written relative to
// the image base; an uninitialised-data section has its size as virtual
// size and no raw data; the known sections of an image get their required
// characteristics.
unsigned _olib_pei_swap_scnhdr_out(olib *obj, const void *in, void *out) {
  const auto *h = static_cast<const internal_scnhdr *>(in);
  auto *p = static_cast<uint8_t *>(out);
  const uint64_t ib = pe_data(obj)->pe_opthdr.ImageBase;
  std::memset(p, 0, scnhsz);
  std::memcpy(p, h->s_name, 8);
  const bool image = is_image(obj);
  uint32_t styp = h->s_flags;
  if (image && (styp & 0x80) != 0) {
    olib_putl32(h->s_size, p + 8);
  } else {
    olib_putl32(image ? h->s_paddr : 0, p + 8);
    olib_putl32(h->s_size, p + 16);
  }
  olib_putl32(h->s_vaddr != 0 ? h->s_vaddr - ib : 0, p + 12);
  olib_putl32(h->s_scnptr, p + 20);
  olib_putl32(h->s_relptr, p + 24);
  olib_putl32(h->s_lnnoptr, p + 28);
  static constexpr struct {
    const char *name;
    uint32_t required;
  } known[] = {{".arch", 0x42400040}, {".bss", 0xc0000080},  {".data", 0xc0000040}, {".edata", 0x40000040},
               {".idata", 0xc0000040}, {".pdata", 0x40000040}, {".rdata", 0x40000040}, {".reloc", 0x42000040},
               {".rsrc", 0xc0000040},  {".text", 0x60000020},  {".tls", 0xc0000040},   {".xdata", 0x40000040}};
  for (const auto &k : known) {
    if (std::strncmp(h->s_name, k.name, 8) != 0) continue;
    const bool keep_write = std::strcmp(k.name, ".text") == 0 && (obj->flags & OLIB_WRITE_PROTECT_TEXT) == 0 &&
                            (styp & 0x80000000u) != 0;
    styp = (styp & ~0x80000000u) | k.required | (keep_write ? 0x80000000u : 0);
  }
  unsigned ret = scnhsz;
  const olib_link_info *info = coff_data(obj)->link_info;
  if (std::strncmp(h->s_name, ".text", 8) == 0 && info != nullptr && olib_link_pde(info)) {
    // The line-number count of a program's ".text" takes both fields.
    olib_putl16(h->s_nlnno & 0xffff, p + 34);
    olib_putl16(h->s_nlnno >> 16, p + 32);
  } else {
    if (h->s_nlnno <= 0xffff) {
      olib_putl16(h->s_nlnno, p + 34);
    } else {
      _olib_error_handler("%pB: line number overflow: 0x%lx > 0xffff", obj, static_cast<unsigned long>(h->s_nlnno));
      olib_set_error(olib_error_file_truncated);
      olib_putl16(0xffff, p + 34);
      ret = 0;
    }
    // The true count of an overflowing section is in its first relocation.
    if (h->s_nreloc < 0xffff) {
      olib_putl16(h->s_nreloc, p + 32);
    } else {
      olib_putl16(0xffff, p + 32);
      styp |= 0x01000000;
    }
  }
  olib_putl32(styp, p + 36);
  return ret;
}

unsigned _olib_pex64i_swap_scnhdr_out(olib *obj, const void *in, void *out) {
  return _olib_pei_swap_scnhdr_out(obj, in, out);
}

// The directory entry `index` of aout from the section `name`: its virtual
// size and, when that is non-zero, its image-relative address (the section
// then counts as data). A missing section leaves the entry as it was.
void add_data_entry(olib *obj, internal_extra_pe_aouthdr *aout, int index, const char *name, uint64_t base) {
  olib_section *sec = olib_get_section_by_name(obj, name);
  if (sec == nullptr || section_data(sec) == nullptr) return;
  const uint64_t size = section_data(sec)->pei.virt_size;
  aout->DataDirectory[index].Size = size;
  if (size != 0) {
    aout->DataDirectory[index].VirtualAddress = (sec->vma - base) & 0xffffffffu;
    sec->flags |= SEC_DATA;
  }
}

namespace {

// The optional header (PE32 or PE32+): the caller's standard part made
// image-relative, the sizes and directories computed from the sections,
// then every field of the PE data.
unsigned swap_aouthdr_out(olib *obj, const void *in, void *out, bool plus) {
  internal_aouthdr a = *static_cast<const internal_aouthdr *>(in);
  auto *p = static_cast<uint8_t *>(out);
  pe_tdata *pe = pe_data(obj);
  internal_extra_pe_aouthdr &e = pe->pe_opthdr;
  const uint64_t fa = e.FileAlignment != 0 ? e.FileAlignment : 1;
  const uint64_t sa = e.SectionAlignment != 0 ? e.SectionAlignment : 1;
  const uint64_t ib = e.ImageBase;
  // The import, import-address-table and TLS entries come from the link's
  // symbols (the final-link postscript), not from sections.
  const data_directory idata2 = e.DataDirectory[1], iat = e.DataDirectory[12], tls = e.DataDirectory[9];
  const uint64_t width = plus ? ~uint64_t{0} : 0xffffffffu;
  if (a.tsize != 0) a.text_start = (a.text_start - ib) & width;
  if (a.dsize != 0 && !plus) a.data_start = (a.data_start - ib) & width;
  if (a.entry != 0) a.entry = (a.entry - ib) & width;
  a.bsize = round_up(a.bsize, fa);
  e.NumberOfRvaAndSizes = directory_count;
  add_data_entry(obj, &e, 0, ".edata", ib);
  add_data_entry(obj, &e, 2, ".rsrc", ib);
  add_data_entry(obj, &e, 3, ".pdata", ib);
  e.DataDirectory[1] = idata2;
  e.DataDirectory[12] = iat;
  e.DataDirectory[9] = tls;
  if (e.DataDirectory[1].VirtualAddress == 0) add_data_entry(obj, &e, 1, ".idata", ib);
  if (pe->has_reloc_section) add_data_entry(obj, &e, 5, ".reloc", ib);
  uint64_t tsize = 0, dsize = 0, headers = 0, image = 0;
  for (olib_section *sec = obj->sections; sec != nullptr; sec = sec->next) {
    const uint64_t rounded = round_up(sec->size, fa);
    if (rounded == 0) continue;
    // Sections without contents have no file position: the first one that
    // has one ends the headers.
    if (headers == 0) headers = static_cast<uint64_t>(sec->filepos);
    if ((sec->flags & SEC_DATA) != 0) dsize += rounded;
    if ((sec->flags & SEC_CODE) != 0) tsize += rounded;
    if (const section_record *rec = section_data(sec); rec != nullptr)
      image = sec->vma - ib + round_up(round_up(rec->pei.virt_size, fa), sa);
  }
  e.SizeOfHeaders = static_cast<uint32_t>(headers);
  e.SizeOfImage = static_cast<uint32_t>(image);
  std::memset(p, 0, plus ? pe32plus_opthdr_size : pe32_opthdr_size);
  olib_putl16(a.magic, p);
  // Version stamp 0x2302: linker version 2.35.
  p[2] = 2;
  p[3] = 35;
  olib_putl32(tsize, p + 4);
  olib_putl32(dsize, p + 8);
  olib_putl32(a.bsize, p + 12);
  olib_putl32(a.entry, p + 16);
  olib_putl32(a.text_start, p + 20);
  unsigned o;
  if (plus) {
    olib_putl64(ib, p + 24);
  } else {
    olib_putl32(a.data_start, p + 24);
    olib_putl32(ib, p + 28);
  }
  olib_putl32(e.SectionAlignment, p + 32);
  olib_putl32(e.FileAlignment, p + 36);
  olib_putl16(e.MajorOperatingSystemVersion, p + 40);
  olib_putl16(e.MinorOperatingSystemVersion, p + 42);
  olib_putl16(e.MajorImageVersion, p + 44);
  olib_putl16(e.MinorImageVersion, p + 46);
  olib_putl16(e.MajorSubsystemVersion, p + 48);
  olib_putl16(e.MinorSubsystemVersion, p + 50);
  olib_putl32(e.Win32VersionValue, p + 52);
  olib_putl32(e.SizeOfImage, p + 56);
  olib_putl32(e.SizeOfHeaders, p + 60);
  olib_putl32(e.CheckSum, p + 64);
  olib_putl16(e.Subsystem, p + 68);
  olib_putl16(e.DllCharacteristics, p + 70);
  if (plus) {
    olib_putl64(e.SizeOfStackReserve, p + 72);
    olib_putl64(e.SizeOfStackCommit, p + 80);
    olib_putl64(e.SizeOfHeapReserve, p + 88);
    olib_putl64(e.SizeOfHeapCommit, p + 96);
    o = 104;
  } else {
    olib_putl32(e.SizeOfStackReserve, p + 72);
    olib_putl32(e.SizeOfStackCommit, p + 76);
    olib_putl32(e.SizeOfHeapReserve, p + 80);
    olib_putl32(e.SizeOfHeapCommit, p + 84);
    o = 88;
  }
  olib_putl32(e.LoaderFlags, p + o);
  olib_putl32(e.NumberOfRvaAndSizes, p + o + 4);
  for (unsigned i = 0; i < directory_count; i++) {
    olib_putl32(e.DataDirectory[i].VirtualAddress & 0xffffffffu, p + o + 8 + 8 * i);
    olib_putl32(e.DataDirectory[i].Size, p + o + 12 + 8 * i);
  }
  return plus ? pe32plus_opthdr_size : pe32_opthdr_size;
}

// The image header: DOS header and stub, signature, then the COFF file
// header of the caller with the PE data's flags and time stamp.
unsigned only_swap_filehdr_out(olib *obj, const void *in, void *out) {
  internal_filehdr f = *static_cast<const internal_filehdr *>(in);
  auto *p = static_cast<uint8_t *>(out);
  pe_tdata *pe = pe_data(obj);
  if (pe->has_reloc_section || pe->dont_strip_reloc) f.f_flags &= ~F_RELFLG;
  if (pe->dll) f.f_flags |= F_DLL;
  std::memset(p, 0, pe_header_size);
  static constexpr uint16_t dos[] = {0x5a4d, 0x90, 3, 0, 4, 0, 0xffff, 0, 0xb8, 0, 0, 0, 0x40, 0};
  for (unsigned i = 0; i < sizeof dos / sizeof dos[0]; i++) olib_putl16(dos[i], p + 2 * i);
  f.e_lfanew = dos_header_size;
  std::memcpy(f.dos_message, pe->dos_message, sizeof f.dos_message);
  f.f_timdat = static_cast<uint32_t>(pe->timestamp == -1 ? static_cast<uint64_t>(std::time(nullptr))
                                                          : static_cast<uint64_t>(pe->timestamp));
  _olib_pe_only_swap_filehdr_out(obj, &f, p + 132);
  olib_putl32(f.e_lfanew, p + 60);
  for (unsigned i = 0; i < 16; i++) olib_putl32(f.dos_message[i], p + 64 + 4 * i);
  olib_putl32(0x4550, p + 128);
  return filhsz;
}

}  // namespace

unsigned _olib_pei_swap_aouthdr_out(olib *obj, const void *in, void *out) { return swap_aouthdr_out(obj, in, out, false); }
unsigned _olib_pex64i_swap_aouthdr_out(olib *obj, const void *in, void *out) {
  return swap_aouthdr_out(obj, in, out, true);
}
unsigned _olib_pei_only_swap_filehdr_out(olib *obj, const void *in, void *out) {
  return only_swap_filehdr_out(obj, in, out);
}
unsigned _olib_pex64i_only_swap_filehdr_out(olib *obj, const void *in, void *out) {
  return only_swap_filehdr_out(obj, in, out);
}

// The file as written so far summed as little-endian 16-bit words (an odd
// last byte alone) with the carries folded in, plus its length; 0 when the
// file cannot be read from its start.
uint32_t pe_compute_checksum(olib *obj) {
  if (olib_seek(obj, 0, SEEK_SET) != 0) return 0;
  uint64_t sum = 0, length = 0;
  uint8_t buf[4096];
  int64_t n;
  bool odd = false;
  uint8_t low = 0;
  while ((n = olib_bread(buf, sizeof buf, obj)) > 0) {
    for (int64_t i = 0; i < n; i++) {
      if (!odd) {
        low = buf[i];
        odd = true;
        continue;
      }
      sum += low | uint64_t{buf[i]} << 8;
      sum = (sum & 0xffff) + (sum >> 16);
      odd = false;
    }
    length += static_cast<uint64_t>(n);
  }
  if (odd) {
    sum += low;
    sum = (sum & 0xffff) + (sum >> 16);
  }
  // Reading up to the end of the file is no error.
  olib_set_error(olib_error_no_error);
  return static_cast<uint32_t>(sum + length);
}

// The image checksum goes into the optional header's CheckSum field, which
// counts as zero in the sum.
bool pe_apply_checksum(olib *obj) {
  uint8_t word[4];
  if (olib_seek(obj, 60, SEEK_SET) != 0 || olib_bread(word, 2, obj) != 2) return false;
  const uint64_t field = olib_getl16(word) + 88;
  olib_putl32(0, word);
  if (!write_at(obj, field, word, 4)) return false;
  olib_putl32(pe_compute_checksum(obj), word);
  return write_at(obj, field, word, 4);
}

namespace {

// The COFF and PE record of a section, made when the section has none.
section_record *ensure_section_record(olib *obj, olib_section *sec) {
  if (sec->format_data == nullptr) sec->format_data = olib_zalloc(obj, sizeof(section_record));
  return section_data(sec);
}

// The output section holding address `addr`, or null.
olib_section *section_holding(olib *obj, uint64_t addr) {
  for (olib_section *s = obj->sections; s != nullptr; s = s->next)
    if (s->vma <= addr && addr - s->vma < s->size) return s;
  return nullptr;
}

// The debug directory's entries give the file position of their data
// (PointerToRawData): in a copy the data may lie elsewhere, so each entry
// with an address is pointed at the place the copy gave that address.
bool fix_debug_directory(olib *output) {
  pe_tdata *pe = pe_data(output);
  const data_directory &dir = pe->pe_opthdr.DataDirectory[6];
  if (dir.Size == 0) return true;
  const uint64_t ib = pe->pe_opthdr.ImageBase;
  olib_section *sec = section_holding(output, ib + dir.VirtualAddress);
  if (sec == nullptr) return true;
  if (!output->output_has_begun && !coff_compute_section_file_positions(output)) return false;
  const uint64_t offset = ib + dir.VirtualAddress - sec->vma;
  if (dir.Size > sec->size - offset) {
    _olib_error_handler("%pB: Data Directory size (%lx) exceeds space left in section (%lx)", output,
                        static_cast<unsigned long>(dir.Size), static_cast<unsigned long>(sec->size - offset));
    olib_set_error(olib_error_bad_value);
    return false;
  }
  std::vector<uint8_t> data(dir.Size);
  if (!olib_get_section_contents(output, sec, data.data(), static_cast<int64_t>(offset), data.size())) {
    _olib_error_handler("%pB: failed to read debug data section", output);
    return false;
  }
  for (uint64_t at = 0; at + debug_directory_size <= data.size(); at += debug_directory_size) {
    internal_debug_directory entry;
    _olib_pei_swap_debugdir_in(output, data.data() + at, &entry);
    if (entry.AddressOfRawData == 0) continue;
    const olib_section *holder = section_holding(output, entry.AddressOfRawData + ib);
    if (holder == nullptr) continue;
    entry.PointerToRawData =
        static_cast<uint32_t>(static_cast<uint64_t>(holder->filepos) + (entry.AddressOfRawData + ib - holder->vma));
    _olib_pei_swap_debugdir_out(output, &entry, data.data() + at);
  }
  if (!olib_set_section_contents(output, sec, data.data(), static_cast<int64_t>(offset), data.size())) {
    _olib_error_handler("failed to update file offsets in debug directory");
    return false;
  }
  return true;
}

}  // namespace

bool coff_compute_section_file_positions(olib *obj) {
  pe_tdata *pe = pe_data(obj);
  // The page size: the file alignment once a link or a copy set one.
  uint64_t page = 512;
  const uint32_t fa = pe->pe_opthdr.FileAlignment;
  if (pe->coff.link_info != nullptr || fa != 0) {
    if ((fa & 0x80000000u) != 0) {
      _olib_error_handler("%pB: page size is too large (0x%x)", obj, fa);
      olib_set_error(olib_error_file_too_big);
      return false;
    }
    page = fa != 0 ? fa : 1;
  }
  if (obj->start_address != 0) obj->flags |= OLIB_EXECUTABLE;
  const olib_coff_backend_data *bd = coff_backend(obj);
  if (pe->pe_opthdr.SectionAlignment < 4096) obj->flags &= ~OLIB_DEMAND_PAGED;
  // Sections in address order, numbered from 1 (empty ones, which get no
  // header, take 1).
  std::vector<olib_section *> order;
  for (olib_section *s = obj->sections; s != nullptr; s = s->next) order.push_back(s);
  std::stable_sort(order.begin(), order.end(), [](olib_section *a, olib_section *b) { return a->vma < b->vma; });
  if (order.size() >= bd->max_nscns) {
    _olib_error_handler("%pB: too many sections (%d)", obj, static_cast<int>(order.size()));
    olib_set_error(olib_error_file_too_big);
    return false;
  }
  obj->sections = nullptr;
  olib_section *prev = nullptr;
  int number = 1;
  for (olib_section *s : order) {
    s->prev = prev;
    s->next = nullptr;
    if (prev != nullptr)
      prev->next = s;
    else
      obj->sections = s;
    prev = s;
    s->target_index = s->size == 0 ? 1 : number++;
  }
  obj->section_last = prev;
  uint64_t pos = bd->filhsz + (is_executable(obj) ? bd->aoutsz : 0) + uint64_t{order.size()} * scnhsz;
  olib_section *last_placed = nullptr;
  bool write_last_byte = false;
  for (olib_section *s : order) {
    section_record *rec = ensure_section_record(obj, s);
    if (rec == nullptr) return false;
    if (rec->pei.virt_size == 0) rec->pei.virt_size = s->size;
    // A ".lib" section (the names of shared libraries) has no address.
    if (std::strcmp(s->name, ".lib") == 0) s->vma = 0;
    if ((s->flags & SEC_HAS_CONTENTS) == 0 || s->size == 0) {
      s->filepos = 0;
      continue;
    }
    const uint64_t align = uint64_t{1} << std::min(unsigned(s->alignment_power), 31u);
    s->rawsize = s->size;
    if (is_executable(obj)) {
      const uint64_t aligned = round_up(pos, align);
      if (last_placed != nullptr) last_placed->size += aligned - pos;
      pos = aligned;
    }
    if ((obj->flags & OLIB_DEMAND_PAGED) != 0 && (s->flags & SEC_ALLOC) != 0) pos += (s->vma - pos) % page;
    // Section data start on a file-alignment boundary in an image.
    pos = round_up(pos, page);
    s->filepos = static_cast<int64_t>(pos);
    s->size = round_up(s->size, page);
    const uint64_t old_size = s->size;
    if (is_executable(obj)) {
      const uint64_t end = round_up(pos + s->size, align);
      s->size += end - (pos + s->size);
      pos = end;
    } else {
      s->size = round_up(s->size, align);
      pos += s->size;
    }
    // The padding after the data need not be written by anyone: the file
    // must still reach the end of the last section.
    write_last_byte = s->size != old_size || rec->pei.virt_size < s->size;
    last_placed = s;
  }
  if (write_last_byte) {
    const uint8_t zero = 0;
    if (!write_at(obj, pos - 1, &zero, 1)) return false;
  }
  pe->coff.relocbase = round_up(pos, 4);
  obj->output_has_begun = 1;
  return true;
}

bool coff_set_section_contents(olib *obj, olib_section *sec, const void *data, int64_t offset, uint64_t count) {
  if (!obj->output_has_begun && !coff_compute_section_file_positions(obj)) return false;
  // A ".lib" section counts its records in its load address; each record
  // starts with its length in 4-byte words. A length of 0 or one running
  // past the data ends the count.
  if (std::strcmp(sec->name, ".lib") == 0) {
    const auto *rec = static_cast<const uint8_t *>(data);
    for (uint64_t left = count; left >= 4;) {
      const uint64_t words = olib_getl32(rec);
      if (words == 0 || words > left / 4) break;
      rec += words * 4;
      left -= words * 4;
      ++sec->lma;
    }
  }
  if (count == 0 || sec->filepos == 0) return true;
  return write_at(obj, static_cast<uint64_t>(sec->filepos + offset), data, count);
}

int coff_sizeof_headers(olib *obj, olib_link_info *info) {
  const olib_coff_backend_data *bd = coff_backend(obj);
  // A relocatable output has no optional header.
  const unsigned opthdr = info != nullptr && olib_link_relocatable(info) ? 0 : bd->aoutsz;
  return static_cast<int>(bd->filhsz + opthdr + obj->section_count * scnhsz);
}

namespace {

bool has_pe_data(const olib *obj) {
  return olib_get_flavour(obj) == olib_target_coff_flavour && obj->private_data != nullptr && coff_data(obj)->pe;
}

// What a copy of an image keeps of its PE data: the optional header, the
// DLL flag, the stub, the relocation state, and a debug directory whose
// entries point at the file positions of their data in the copy.
bool copy_private_olib_data_common(olib *input, olib *output) {
  if (olib_get_flavour(input) != olib_target_coff_flavour || olib_get_flavour(output) != olib_target_coff_flavour ||
      input->private_data == nullptr || output->private_data == nullptr)
    return true;
  pe_tdata *ipe = pe_data(input);
  pe_tdata *ope = pe_data(output);
  ope->pe_opthdr = ipe->pe_opthdr;
  // Long section names read in stay long in the copy.
  if (ipe->coff.long_section_names) ope->coff.long_section_names = true;
  ope->dll = ipe->dll;
  if (input->target != output->target) ope->pe_opthdr.Subsystem = 0;
  if (olib_get_section_by_name(output, ".reloc") == nullptr) ope->pe_opthdr.DataDirectory[5] = {0, 0};
  if (olib_get_section_by_name(input, ".reloc") == nullptr && (ipe->real_flags & F_RELFLG) == 0)
    ope->dont_strip_reloc = true;
  std::memcpy(ope->dos_message, ipe->dos_message, sizeof ope->dos_message);
  return fix_debug_directory(output);
}

bool copy_private_section_data(olib *input, olib_section *isec, olib *output, olib_section *osec) {
  const section_record *in = section_data(isec);
  if (in == nullptr || olib_get_flavour(input) != olib_target_coff_flavour ||
      olib_get_flavour(output) != olib_target_coff_flavour)
    return true;
  section_record *out = ensure_section_record(output, osec);
  if (out == nullptr) return false;
  out->pei.virt_size = in->pei.virt_size;
  out->pei.pe_flags = in->pei.pe_flags;
  return true;
}

}  // namespace

bool _olib_pe_olib_copy_private_olib_data_common(olib *input, olib *output) {
  return copy_private_olib_data_common(input, output);
}
bool _olib_pex64_olib_copy_private_olib_data_common(olib *input, olib *output) {
  return copy_private_olib_data_common(input, output);
}

bool pe_olib_copy_private_olib_data(olib *input, olib *output) {
  if (has_pe_data(input) && has_pe_data(output) && (pe_data(input)->real_flags & F_LARGE_ADDRESS_AWARE) != 0)
    pe_data(output)->real_flags |= F_LARGE_ADDRESS_AWARE;
  const bool plus = olib_get_flavour(input) == olib_target_coff_flavour && coff_backend(input)->pe32plus;
  return (plus ? _olib_pex64_olib_copy_private_olib_data_common : _olib_pe_olib_copy_private_olib_data_common)(
      input, output);
}

bool _olib_pe_olib_copy_private_section_data(olib *input, olib_section *isec, olib *output, olib_section *osec) {
  return copy_private_section_data(input, isec, output, osec);
}
bool _olib_pex64_olib_copy_private_section_data(olib *input, olib_section *isec, olib *output, olib_section *osec) {
  return copy_private_section_data(input, isec, output, osec);
}
