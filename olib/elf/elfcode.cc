// The ELF class layer: one body of routines built for ELFCLASS64 and
// ELFCLASS32.  The two builds differ only in record sizes, the width of
// address-sized fields and the packing of a relocation's info word; every
// field goes through the header byte-order accessors of the object's target
// vector, so one build serves both byte orders.  Besides the record
// conversions this file holds what walks whole tables of records: object
// recognition, the symbol-table and relocation-table readers, the relocation
// writer and the final header writer.
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <vector>

#include "olib/elf/elf_olib.h"
#include "support/objalloc.h"

namespace {

// Offsets of the fields of the file records of one class.
template <int Bits>
struct elf_layout;

template <>
struct elf_layout<64> {
  static constexpr int addr = 8;
  // file header
  static constexpr int e_type = 16, e_machine = 18, e_version = 20, e_entry = 24, e_phoff = 32, e_shoff = 40,
                       e_flags = 48, e_ehsize = 52, e_phentsize = 54, e_phnum = 56, e_shentsize = 58,
                       e_shnum = 60, e_shstrndx = 62, ehdr_size = 64;
  // section header
  static constexpr int sh_name = 0, sh_type = 4, sh_flags = 8, sh_addr = 16, sh_offset = 24, sh_size = 32,
                       sh_link = 40, sh_info = 44, sh_addralign = 48, sh_entsize = 56, shdr_size = 64;
  static constexpr int sh_flags_width = 8;
  // program header
  static constexpr int p_type = 0, p_flags = 4, p_offset = 8, p_vaddr = 16, p_paddr = 24, p_filesz = 32,
                       p_memsz = 40, p_align = 48, phdr_size = 56;
  // symbol
  static constexpr int st_name = 0, st_info = 4, st_other = 5, st_shndx = 6, st_value = 8, st_size = 16;
};

template <>
struct elf_layout<32> {
  static constexpr int addr = 4;
  static constexpr int e_type = 16, e_machine = 18, e_version = 20, e_entry = 24, e_phoff = 28, e_shoff = 32,
                       e_flags = 36, e_ehsize = 40, e_phentsize = 42, e_phnum = 44, e_shentsize = 46,
                       e_shnum = 48, e_shstrndx = 50, ehdr_size = 52;
  static constexpr int sh_name = 0, sh_type = 4, sh_flags = 8, sh_addr = 12, sh_offset = 16, sh_size = 20,
                       sh_link = 24, sh_info = 28, sh_addralign = 32, sh_entsize = 36, shdr_size = 40;
  static constexpr int sh_flags_width = 4;
  static constexpr int p_type = 0, p_offset = 4, p_vaddr = 8, p_paddr = 12, p_filesz = 16, p_memsz = 20,
                       p_flags = 24, p_align = 28, phdr_size = 32;
  static constexpr int st_name = 0, st_value = 4, st_size = 8, st_info = 12, st_other = 13, st_shndx = 14;
};

// Header byte-order access of one object.
struct hdr_io {
  const olib_target *t;
  // Little-endian headers on a little-endian host: fields are loaded and
  // stored as they lie rather than a byte at a time through the target's
  // functions (which a target sets from its header byte order).
  bool native;
  explicit hdr_io(const olib_target *target)
      : t(target),
        native(std::endian::native == std::endian::little && target->header_byteorder == OLIB_ENDIAN_LITTLE) {}
  template <class T>
  static T load(const unsigned char *p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  template <class T>
  static void store(T v, unsigned char *p) {
    std::memcpy(p, &v, sizeof v);
  }
  uint64_t get(const unsigned char *p, int width) const {
    if (native) {
      switch (width) {
        case 1: return *p;
        case 2: return load<uint16_t>(p);
        case 4: return load<uint32_t>(p);
        default: return load<uint64_t>(p);
      }
    }
    switch (width) {
      case 1: return *p;
      case 2: return t->h_get_16(p);
      case 4: return t->h_get_32(p);
      default: return t->h_get_64(p);
    }
  }
  int64_t get_signed(const unsigned char *p, int width) const {
    if (native) {
      switch (width) {
        case 2: return load<int16_t>(p);
        case 4: return load<int32_t>(p);
        default: return load<int64_t>(p);
      }
    }
    switch (width) {
      case 2: return t->h_get_signed_16(p);
      case 4: return t->h_get_signed_32(p);
      default: return t->h_get_signed_64(p);
    }
  }
  void put(uint64_t v, unsigned char *p, int width) const {
    if (native) {
      switch (width) {
        case 1: *p = uint8_t(v); break;
        case 2: store(uint16_t(v), p); break;
        case 4: store(uint32_t(v), p); break;
        default: store(v, p); break;
      }
      return;
    }
    switch (width) {
      case 1: *p = uint8_t(v); break;
      case 2: t->h_put_16(v, p); break;
      case 4: t->h_put_32(v, p); break;
      default: t->h_put_64(v, p); break;
    }
  }
};

bool sign_extend_vma(olib *obj) {
  const elf_backend_data *bed = get_elf_backend_data(obj);
  return bed && bed_flag(bed, elf_bed_flag::sign_extend_vma);
}

template <int Bits>
uint64_t get_addr(olib *obj, const unsigned char *p, bool may_sign) {
  hdr_io io{obj->target};
  constexpr int w = elf_layout<Bits>::addr;
  if (may_sign && sign_extend_vma(obj)) return uint64_t(io.get_signed(p, w));
  return io.get(p, w);
}

// Host section index from the file's 16-bit st_shndx or e_shstrndx word.
inline uint32_t widen_shndx(uint32_t v) { return v >= elfc::FILE_SHN_LORESERVE ? v - 0x10000 : v; }

template <int Bits>
void swap_ehdr_in(olib *obj, const unsigned char *src, elf_internal_ehdr *dst) {
  using L = elf_layout<Bits>;
  hdr_io io{obj->target};
  constexpr int a = L::addr;
  std::memcpy(dst->e_ident, src, elfc::EI_NIDENT);
  dst->e_type = uint16_t(io.get(src + L::e_type, 2));
  dst->e_machine = uint16_t(io.get(src + L::e_machine, 2));
  dst->e_version = io.get(src + L::e_version, 4);
  dst->e_entry = get_addr<Bits>(obj, src + L::e_entry, true);
  dst->e_phoff = io.get(src + L::e_phoff, a);
  dst->e_shoff = io.get(src + L::e_shoff, a);
  dst->e_flags = io.get(src + L::e_flags, 4);
  dst->e_ehsize = uint32_t(io.get(src + L::e_ehsize, 2));
  dst->e_phentsize = uint32_t(io.get(src + L::e_phentsize, 2));
  dst->e_phnum = uint32_t(io.get(src + L::e_phnum, 2));
  dst->e_shentsize = uint32_t(io.get(src + L::e_shentsize, 2));
  dst->e_shnum = uint32_t(io.get(src + L::e_shnum, 2));
  dst->e_shstrndx = uint32_t(io.get(src + L::e_shstrndx, 2));
}

template <int Bits>
void swap_ehdr_out(olib *obj, const elf_internal_ehdr *src, unsigned char *dst) {
  using L = elf_layout<Bits>;
  hdr_io io{obj->target};
  constexpr int a = L::addr;
  std::memcpy(dst, src->e_ident, elfc::EI_NIDENT);
  io.put(src->e_type, dst + L::e_type, 2);
  io.put(src->e_machine, dst + L::e_machine, 2);
  io.put(src->e_version, dst + L::e_version, 4);
  io.put(src->e_entry, dst + L::e_entry, a);
  io.put(src->e_phoff, dst + L::e_phoff, a);
  io.put(src->e_shoff, dst + L::e_shoff, a);
  io.put(src->e_flags, dst + L::e_flags, 4);
  io.put(src->e_ehsize, dst + L::e_ehsize, 2);
  io.put(src->e_phentsize, dst + L::e_phentsize, 2);
  io.put(src->e_phnum >= elfc::PN_XNUM ? elfc::PN_XNUM : src->e_phnum, dst + L::e_phnum, 2);
  io.put(src->e_shentsize, dst + L::e_shentsize, 2);
  io.put(src->e_shnum >= elfc::FILE_SHN_LORESERVE ? 0 : src->e_shnum, dst + L::e_shnum, 2);
  io.put(src->e_shstrndx >= elfc::FILE_SHN_LORESERVE ? elfc::FILE_SHN_XINDEX : src->e_shstrndx,
         dst + L::e_shstrndx, 2);
}

// Swaps a section header in; FILESIZE is the file's size (0 when unknown),
// against which a section's size is checked.
template <int Bits>
void swap_shdr_in(olib *obj, const unsigned char *src, elf_internal_shdr *dst, uint64_t filesize) {
  using L = elf_layout<Bits>;
  hdr_io io{obj->target};
  constexpr int a = L::addr;
  dst->sh_name = uint32_t(io.get(src + L::sh_name, 4));
  dst->sh_type = uint32_t(io.get(src + L::sh_type, 4));
  dst->sh_flags = io.get(src + L::sh_flags, L::sh_flags_width);
  dst->sh_addr = get_addr<Bits>(obj, src + L::sh_addr, true);
  dst->sh_offset = io.get(src + L::sh_offset, a);
  dst->sh_size = io.get(src + L::sh_size, a);
  if (dst->sh_type != elfc::SHT_NOBITS && filesize != 0 && dst->sh_size > filesize)
    _olib_error_handler("warning: %pB has a corrupt section with a size (%lx) larger than the file size", obj,
                        (unsigned long)dst->sh_size);
  dst->sh_link = uint32_t(io.get(src + L::sh_link, 4));
  dst->sh_info = uint32_t(io.get(src + L::sh_info, 4));
  dst->sh_addralign = io.get(src + L::sh_addralign, a);
  dst->sh_entsize = io.get(src + L::sh_entsize, a);
  dst->olib_section = nullptr;
  dst->contents = nullptr;
}

template <int Bits>
void swap_shdr_out(olib *obj, const elf_internal_shdr *src, unsigned char *dst) {
  using L = elf_layout<Bits>;
  hdr_io io{obj->target};
  constexpr int a = L::addr;
  io.put(src->sh_name, dst + L::sh_name, 4);
  io.put(src->sh_type, dst + L::sh_type, 4);
  io.put(src->sh_flags, dst + L::sh_flags, L::sh_flags_width);
  io.put(src->sh_addr, dst + L::sh_addr, a);
  io.put(src->sh_offset, dst + L::sh_offset, a);
  io.put(src->sh_size, dst + L::sh_size, a);
  io.put(src->sh_link, dst + L::sh_link, 4);
  io.put(src->sh_info, dst + L::sh_info, 4);
  io.put(src->sh_addralign, dst + L::sh_addralign, a);
  io.put(src->sh_entsize, dst + L::sh_entsize, a);
}

template <int Bits>
void swap_phdr_in(olib *obj, const void *vsrc, elf_internal_phdr *dst) {
  using L = elf_layout<Bits>;
  auto *src = static_cast<const unsigned char *>(vsrc);
  hdr_io io{obj->target};
  constexpr int a = L::addr;
  dst->p_type = io.get(src + L::p_type, 4);
  dst->p_flags = io.get(src + L::p_flags, 4);
  dst->p_offset = io.get(src + L::p_offset, a);
  dst->p_vaddr = get_addr<Bits>(obj, src + L::p_vaddr, true);
  dst->p_paddr = get_addr<Bits>(obj, src + L::p_paddr, true);
  dst->p_filesz = io.get(src + L::p_filesz, a);
  dst->p_memsz = io.get(src + L::p_memsz, a);
  dst->p_align = io.get(src + L::p_align, a);
}

template <int Bits>
void swap_phdr_out(olib *obj, const elf_internal_phdr *src, void *vdst) {
  using L = elf_layout<Bits>;
  auto *dst = static_cast<unsigned char *>(vdst);
  hdr_io io{obj->target};
  constexpr int a = L::addr;
  const elf_backend_data *bed = get_elf_backend_data(obj);
  io.put(src->p_type, dst + L::p_type, 4);
  io.put(src->p_flags, dst + L::p_flags, 4);
  io.put(src->p_offset, dst + L::p_offset, a);
  io.put(src->p_vaddr, dst + L::p_vaddr, a);
  io.put(bed_flag(bed, elf_bed_flag::want_p_paddr_set_to_zero) ? 0 : src->p_paddr, dst + L::p_paddr, a);
  io.put(src->p_filesz, dst + L::p_filesz, a);
  io.put(src->p_memsz, dst + L::p_memsz, a);
  io.put(src->p_align, dst + L::p_align, a);
}

// One symbol in, the header access and the sign extension of addresses
// worked out by the caller.
template <int Bits>
bool swap_one_symbol_in(const hdr_io &io, bool sign, const unsigned char *src, const unsigned char *pshn,
                        elf_internal_sym *dst) {
  using L = elf_layout<Bits>;
  dst->st_name = io.get(src + L::st_name, 4);
  dst->st_value = sign ? uint64_t(io.get_signed(src + L::st_value, L::addr)) : io.get(src + L::st_value, L::addr);
  dst->st_size = io.get(src + L::st_size, L::addr);
  dst->st_info = src[L::st_info];
  dst->st_other = src[L::st_other];
  dst->st_target_internal = 0;
  uint32_t shndx = uint32_t(io.get(src + L::st_shndx, 2));
  if (shndx == elfc::FILE_SHN_XINDEX) {
    if (!pshn) return false;
    shndx = uint32_t(io.get(pshn, 4));
  } else {
    shndx = widen_shndx(shndx);
  }
  dst->st_shndx = shndx;
  return true;
}

template <int Bits>
bool swap_symbol_in(olib *obj, const void *psrc, const void *pshn, elf_internal_sym *dst) {
  return swap_one_symbol_in<Bits>(hdr_io{obj->target}, sign_extend_vma(obj), static_cast<const unsigned char *>(psrc),
                                  static_cast<const unsigned char *>(pshn), dst);
}

// The symbols of a table in a row: the byte order and the sign extension
// are read once for all of them, not once a symbol.
template <int Bits>
size_t swap_symbols_in(olib *obj, const unsigned char *src, size_t size, const unsigned char *shndx,
                       elf_internal_sym *dst, size_t count) {
  const hdr_io io{obj->target};
  const bool sign = sign_extend_vma(obj);
  for (size_t i = 0; i < count; i++)
    if (!swap_one_symbol_in<Bits>(io, sign, src + i * size, shndx != nullptr ? shndx + 4 * i : nullptr, dst + i))
      return i;
  return count;
}

template <int Bits>
void swap_one_symbol_out(const hdr_io &io, const elf_internal_sym *src, unsigned char *dst, void *shndx) {
  using L = elf_layout<Bits>;
  io.put(src->st_name, dst + L::st_name, 4);
  io.put(src->st_value, dst + L::st_value, L::addr);
  io.put(src->st_size, dst + L::st_size, L::addr);
  dst[L::st_info] = src->st_info;
  dst[L::st_other] = src->st_other;
  uint32_t tmp = src->st_shndx;
  if (tmp >= elfc::FILE_SHN_LORESERVE && tmp < elfc::SHN_LORESERVE) {
    if (!shndx) _olib_abort("elfcode", __LINE__, "swap_symbol_out");
    io.put(tmp, static_cast<unsigned char *>(shndx), 4);
    tmp = elfc::FILE_SHN_XINDEX;
  }
  io.put(tmp & 0xffff, dst + L::st_shndx, 2);
}

template <int Bits>
void swap_symbol_out(olib *obj, const elf_internal_sym *src, void *cdst, void *shndx) {
  swap_one_symbol_out<Bits>(hdr_io{obj->target}, src, static_cast<unsigned char *>(cdst), shndx);
}

// The symbols of a table in a row (see _olib_elf_swap_symbols_out).
template <int Bits>
void swap_symbols_out(olib *obj, const unsigned char *src, size_t stride, unsigned char *dst, size_t size,
                      unsigned char *shndx, size_t count) {
  const hdr_io io{obj->target};
  for (size_t i = 0; i < count; i++) {
    const elf_internal_sym sym = *reinterpret_cast<const elf_internal_sym *>(src + i * stride);
    swap_one_symbol_out<Bits>(io, &sym, dst + i * size, shndx != nullptr ? shndx + 4 * i : nullptr);
  }
}

template <int Bits>
uint64_t r_info(uint64_t sym, uint64_t type) {
  return Bits == 64 ? (sym << 32) + type : (sym << 8) + (type & 0xff);
}
template <int Bits>
uint64_t r_sym(uint64_t info) {
  return Bits == 64 ? info >> 32 : info >> 8;
}

template <int Bits>
void swap_reloc_in(olib *obj, const unsigned char *src, elf_internal_rela *dst) {
  hdr_io io{obj->target};
  constexpr int a = elf_layout<Bits>::addr;
  dst->r_offset = io.get(src, a);
  dst->r_info = io.get(src + a, a);
  dst->r_addend = 0;
}
template <int Bits>
void swap_reloca_in(olib *obj, const unsigned char *src, elf_internal_rela *dst) {
  hdr_io io{obj->target};
  constexpr int a = elf_layout<Bits>::addr;
  dst->r_offset = io.get(src, a);
  dst->r_info = io.get(src + a, a);
  dst->r_addend = io.get_signed(src + 2 * a, a);
}
template <int Bits>
void swap_reloc_out(olib *obj, const elf_internal_rela *src, unsigned char *dst) {
  hdr_io io{obj->target};
  constexpr int a = elf_layout<Bits>::addr;
  io.put(src->r_offset, dst, a);
  io.put(src->r_info, dst + a, a);
}
template <int Bits>
void swap_reloca_out(olib *obj, const elf_internal_rela *src, unsigned char *dst) {
  hdr_io io{obj->target};
  constexpr int a = elf_layout<Bits>::addr;
  io.put(src->r_offset, dst, a);
  io.put(src->r_info, dst + a, a);
  io.put(uint64_t(src->r_addend), dst + 2 * a, a);
}
template <int Bits>
void swap_dyn_in(olib *obj, const void *p, elf_internal_dyn *dst) {
  hdr_io io{obj->target};
  constexpr int a = elf_layout<Bits>::addr;
  auto *src = static_cast<const unsigned char *>(p);
  dst->d_tag = io.get(src, a);
  dst->d_un = io.get(src + a, a);
}
template <int Bits>
void swap_dyn_out(olib *obj, const elf_internal_dyn *src, void *p) {
  hdr_io io{obj->target};
  constexpr int a = elf_layout<Bits>::addr;
  auto *dst = static_cast<unsigned char *>(p);
  io.put(src->d_tag, dst, a);
  io.put(src->d_un, dst + a, a);
}

// Writes a section's relocations into the contents of its REL or RELA
// header.
template <int Bits>
void write_relocs(olib *obj, olib_section *sec, void *data) {
  bool *failedp = static_cast<bool *>(data);
  if (*failedp) return;
  if ((sec->flags & SEC_RELOC) == 0 || sec->reloc_count == 0 || olib_rare(sec).orelocation == nullptr) return;
  const elf_backend_data *bed = get_elf_backend_data(obj);
  elf_section_data *esd = elf_section_data_of(sec);
  elf_internal_shdr *rela_hdr = esd->rela.hdr ? esd->rela.hdr : elf_rel(esd).hdr;
  if (!rela_hdr) {
    *failedp = true;
    return;
  }
  uint64_t entsize;
  void (*swap_out)(olib *, const elf_internal_rela *, unsigned char *);
  if (rela_hdr->sh_type == elfc::SHT_RELA) {
    entsize = bed->s->rela_size;
    swap_out = swap_reloca_out<Bits>;
  } else if (rela_hdr->sh_type == elfc::SHT_REL) {
    entsize = bed->s->rel_size;
    swap_out = swap_reloc_out<Bits>;
  } else {
    _olib_abort("elfcode", __LINE__, "write_relocs");
  }
  rela_hdr->sh_size = entsize * sec->reloc_count;
  rela_hdr->contents = static_cast<unsigned char *>(olib_alloc(obj, rela_hdr->sh_size));
  if (!rela_hdr->contents) {
    olib_set_error(olib_error_no_memory);
    *failedp = true;
    return;
  }
  uint64_t addr_offset = (obj->flags & (OLIB_EXECUTABLE | OLIB_DYNAMIC)) ? sec->vma : 0;
  olib_symbol *last_sym = nullptr;
  int last_sym_idx = 0;
  unsigned char *dst = rela_hdr->contents;
  for (unsigned idx = 0; idx < sec->reloc_count; idx++, dst += entsize) {
    olib_reloc *ptr = olib_rare(sec).orelocation[idx];
    olib_symbol *sym = *ptr->sym_ptr_ptr;
    int n;
    if (sym == last_sym) {
      n = last_sym_idx;
    } else if (olib_is_abs_section(sym->section) && sym->value == 0) {
      n = 0;
    } else {
      last_sym = sym;
      n = _olib_elf_symbol_from_olib_symbol(obj, ptr->sym_ptr_ptr);
      if (n < 0) {
        *failedp = true;
        return;
      }
      last_sym_idx = n;
    }
    if (sym->owner && sym->owner->target != obj->target && !_olib_elf_validate_reloc(obj, ptr)) {
      *failedp = true;
      return;
    }
    if (!ptr->howto) {
      *failedp = true;
      return;
    }
    elf_internal_rela src;
    src.r_offset = ptr->address + addr_offset;
    src.r_info = r_info<Bits>(uint64_t(n), ptr->howto->type);
    src.r_addend = ptr->addend;
    swap_out(obj, &src, dst);
  }
  if (elf_links(esd).has_secondary_relocs && !bed->write_secondary_relocs(obj, sec)) *failedp = true;
}

template <int Bits>
int write_out_phdrs(olib *obj, const elf_internal_phdr *phdr, unsigned count) {
  while (count--) {
    unsigned char buf[elf_layout<Bits>::phdr_size];
    swap_phdr_out<Bits>(obj, phdr, buf);
    if (olib_bwrite(buf, sizeof buf, obj) != int64_t(sizeof buf)) return -1;
    phdr++;
  }
  return 0;
}

template <int Bits>
bool write_shdrs_and_ehdr(olib *obj) {
  using L = elf_layout<Bits>;
  elf_internal_ehdr *ehdr = elf_elfheader(obj);
  elf_internal_shdr **shdrs = elf_elfsections(obj);
  unsigned char ebuf[L::ehdr_size];
  swap_ehdr_out<Bits>(obj, ehdr, ebuf);
  if (olib_seek(obj, 0, SEEK_SET) != 0 || olib_bwrite(ebuf, sizeof ebuf, obj) != int64_t(sizeof ebuf))
    return false;
  if (ehdr->e_phnum >= elfc::PN_XNUM) shdrs[0]->sh_info = ehdr->e_phnum;
  if (ehdr->e_shnum >= elfc::FILE_SHN_LORESERVE) shdrs[0]->sh_size = ehdr->e_shnum;
  if (ehdr->e_shstrndx >= elfc::FILE_SHN_LORESERVE) shdrs[0]->sh_link = ehdr->e_shstrndx;
  uint64_t amt = uint64_t(ehdr->e_shnum) * L::shdr_size;
  auto *buf = static_cast<unsigned char *>(olib_alloc(obj, amt ? amt : 1));
  if (!buf) return false;
  for (unsigned i = 0; i < ehdr->e_shnum; i++) swap_shdr_out<Bits>(obj, shdrs[i], buf + uint64_t(i) * L::shdr_size);
  if (olib_seek(obj, int64_t(ehdr->e_shoff), SEEK_SET) != 0) return false;
  return olib_bwrite(buf, int64_t(amt), obj) == int64_t(amt);
}

// Feeds a finished object to a checksum: headers with file offsets zeroed,
// then the contents of each section.  A section whose contents cannot be
// read makes the whole checksum fail, so that a build id never silently
// covers less than the object.
template <int Bits>
bool checksum_contents(olib *obj, void (*process)(const void *, size_t, void *), void *arg) {
  using L = elf_layout<Bits>;
  elf_internal_ehdr ehdr = *elf_elfheader(obj);
  elf_internal_phdr *phdrs = elf_tdata(obj)->phdr;
  unsigned num = elf_numsections(obj);
  ehdr.e_phoff = 0;
  ehdr.e_shoff = 0;
  unsigned char ebuf[L::ehdr_size];
  swap_ehdr_out<Bits>(obj, &ehdr, ebuf);
  process(ebuf, sizeof ebuf, arg);
  for (unsigned c = 0; phdrs && c < elf_elfheader(obj)->e_phnum; c++) {
    unsigned char pbuf[L::phdr_size];
    swap_phdr_out<Bits>(obj, &phdrs[c], pbuf);
    process(pbuf, sizeof pbuf, arg);
  }
  bool ok = true;
  for (unsigned count = 0; count < num; count++) {
    elf_internal_shdr *i_shdr = elf_elfsections(obj)[count];
    elf_internal_shdr hdr = *i_shdr;
    hdr.sh_offset = 0;
    unsigned char sbuf[L::shdr_size];
    swap_shdr_out<Bits>(obj, &hdr, sbuf);
    process(sbuf, sizeof sbuf, arg);
    if (i_shdr->sh_type == elfc::SHT_NOBITS || i_shdr->sh_size == 0) continue;
    if (i_shdr->contents) {
      process(i_shdr->contents, i_shdr->sh_size, arg);
      continue;
    }
    olib_section *sec = olib_section_from_elf_index(obj, count);
    if (sec && (sec->flags & SEC_IN_MEMORY) && sec->contents) {
      process(sec->contents, i_shdr->sh_size, arg);
      continue;
    }
    if (!sec) continue;
    sec->flags &= ~SEC_IN_MEMORY;
    uint8_t *contents = nullptr;
    if (olib_malloc_and_get_section(obj, sec, &contents) && contents) {
      process(contents, i_shdr->sh_size, arg);
      std::free(contents);
    } else {
      std::free(contents);
      ok = false;
    }
  }
  return ok;
}

}  // namespace

// ---------------------------------------------------------------------------
// Exported class routines.

uint64_t elf64_r_info(uint64_t sym, uint64_t type) { return r_info<64>(sym, type); }
uint64_t elf64_r_sym(uint64_t info) { return r_sym<64>(info); }
uint64_t elf32_r_info(uint64_t sym, uint64_t type) { return r_info<32>(sym, type); }
uint64_t elf32_r_sym(uint64_t info) { return r_sym<32>(info); }

static bool is_class64(const olib *obj) {
  const elf_backend_data *bed = get_elf_backend_data(obj);
  return bed->s->arch_size == 64;
}

void elf_swap_ehdr_in(olib *obj, const unsigned char *src, elf_internal_ehdr *dst) {
  is_class64(obj) ? swap_ehdr_in<64>(obj, src, dst) : swap_ehdr_in<32>(obj, src, dst);
}
void elf_swap_ehdr_out(olib *obj, const elf_internal_ehdr *src, unsigned char *dst) {
  is_class64(obj) ? swap_ehdr_out<64>(obj, src, dst) : swap_ehdr_out<32>(obj, src, dst);
}
void elf_swap_shdr_in(olib *obj, const unsigned char *src, elf_internal_shdr *dst) {
  const uint64_t filesize = olib_get_file_size(obj);
  is_class64(obj) ? swap_shdr_in<64>(obj, src, dst, filesize) : swap_shdr_in<32>(obj, src, dst, filesize);
}
void elf_swap_shdr_out(olib *obj, const elf_internal_shdr *src, unsigned char *dst) {
  is_class64(obj) ? swap_shdr_out<64>(obj, src, dst) : swap_shdr_out<32>(obj, src, dst);
}
void olib_elf64_swap_phdr_in(olib *obj, const void *src, elf_internal_phdr *dst) { swap_phdr_in<64>(obj, src, dst); }
void olib_elf64_swap_phdr_out(olib *obj, const elf_internal_phdr *src, void *dst) { swap_phdr_out<64>(obj, src, dst); }
void olib_elf32_swap_phdr_in(olib *obj, const void *src, elf_internal_phdr *dst) { swap_phdr_in<32>(obj, src, dst); }
void olib_elf32_swap_phdr_out(olib *obj, const elf_internal_phdr *src, void *dst) { swap_phdr_out<32>(obj, src, dst); }

// ---------------------------------------------------------------------------
// Recognition.

namespace {

// Moves the section headers out of TABLE (NUM headers as read, freed by the
// caller) once the object is read: a header that became a section lives on
// as that section's own copy where the two agree, any other header still
// referred to gets a copy in the handle's memory, and every pointer the
// reader keeps to a header (the header index, relocation headers, section
// groups and their members) follows it. A table copy beside each section's
// copy would cost the link a header per input section.
// How many sections the NUM headers of SHDRS will make, as far as the
// headers alone tell: the null header, the symbol table with its index and
// string tables, the string table of section names and the relocations that
// go with the section they apply to make none. *KEPT_APART counts the
// headers that make no section but stay referred to once the object is read
// (the null header and those relocations), each to get a copy of its own.
// The counts only size memory, so a guess that proves wrong costs a little.
unsigned expected_sections(const olib *obj, const elf_internal_shdr *shdrs, unsigned num, unsigned *kept_apart) {
  unsigned symtab_strings = 0;
  for (unsigned i = 1; i < num; i++)
    if (shdrs[i].sh_type == elfc::SHT_SYMTAB) symtab_strings = shdrs[i].sh_link;
  const bool linked = (obj->flags & (OLIB_EXECUTABLE | OLIB_DYNAMIC)) != 0;
  unsigned count = 0;
  *kept_apart = 1;
  for (unsigned i = 1; i < num; i++) {
    const elf_internal_shdr &h = shdrs[i];
    switch (h.sh_type) {
      case elfc::SHT_NULL:
      case elfc::SHT_SHLIB:
      case elfc::SHT_SYMTAB:
      case elfc::SHT_SYMTAB_SHNDX: continue;
      case elfc::SHT_STRTAB:
        if (i == elf_elfheader(obj)->e_shstrndx || i == symtab_strings) continue;
        break;
      case elfc::SHT_REL:
      case elfc::SHT_RELA:
        if (h.sh_info != 0 && h.sh_info < num && shdrs[h.sh_info].sh_type != elfc::SHT_REL &&
            shdrs[h.sh_info].sh_type != elfc::SHT_RELA && !(linked && (h.sh_flags & elfc::SHF_ALLOC))) {
          ++*kept_apart;
          continue;
        }
        break;
      default: break;
    }
    count++;
  }
  return count;
}

bool settle_headers(olib *obj, elf_internal_shdr *table, unsigned num) {
  elf_obj_data *tdata = elf_tdata(obj);
  std::vector<elf_internal_shdr *> moved(num, nullptr);
  bool ok = true;
  auto follow = [&](elf_internal_shdr *h) -> elf_internal_shdr * {
    if (h == nullptr || h < table || h >= table + num) return h;
    elf_internal_shdr *&home = moved[size_t(h - table)];
    if (home != nullptr) return home;
    olib_section *sec = h->olib_section;
    if (sec != nullptr && sec->owner == obj && sec->format_data != nullptr &&
        std::memcmp(&elf_section_data_of(sec)->this_hdr, h, sizeof *h) == 0) {
      home = &elf_section_data_of(sec)->this_hdr;
    } else {
      home = static_cast<elf_internal_shdr *>(olib_alloc(obj, sizeof *h));
      if (home == nullptr) {
        ok = false;
        return h;
      }
      *home = *h;
    }
    return home;
  };
  for (unsigned i = 0; i < num; i++) tdata->elf_sect_ptr[i] = follow(tdata->elf_sect_ptr[i]);
  for (olib_section *sec = obj->sections; sec != nullptr; sec = sec->next) {
    elf_section_data *esd = elf_section_data_of(sec);
    if (esd == nullptr) continue;
    if (olib_elf_section_reloc_data *rel = elf_rel_if_any(esd)) rel->hdr = follow(rel->hdr);
    esd->rela.hdr = follow(esd->rela.hdr);
  }
  if (tdata->group_sect_ptr != nullptr && tdata->num_group != ~0u) {
    for (unsigned g = 0; g < tdata->num_group; g++) {
      elf_internal_shdr *group = tdata->group_sect_ptr[g] = follow(tdata->group_sect_ptr[g]);
      if (group == nullptr || group->contents == nullptr) continue;
      // The first word holds the group's flags, the others its members.
      auto **members = reinterpret_cast<elf_internal_shdr **>(group->contents);
      for (uint64_t m = 1; m < group->sh_size / 4; m++) members[m] = follow(members[m]);
    }
  }
  return ok;
}

template <int Bits>
olib_cleanup object_p(olib *obj) {
  using L = elf_layout<Bits>;
  const olib_target *target = obj->target;
  const elf_backend_data *ebd = get_elf_backend_data(obj);
  auto reject = []() -> olib_cleanup {
    olib_set_error(olib_error_wrong_format);
    return nullptr;
  };

  unsigned char x_ehdr[L::ehdr_size];
  if (olib_bread(x_ehdr, sizeof x_ehdr, obj) != int64_t(sizeof x_ehdr)) {
    if (olib_get_error() != olib_error_system_call) return reject();
    return nullptr;
  }
  if (x_ehdr[0] != 0x7f || x_ehdr[1] != 'E' || x_ehdr[2] != 'L' || x_ehdr[3] != 'F' ||
      x_ehdr[elfc::EI_VERSION] != 1 || x_ehdr[elfc::EI_CLASS] != (Bits == 64 ? elfc::ELFCLASS64 : elfc::ELFCLASS32))
    return reject();
  switch (x_ehdr[elfc::EI_DATA]) {
    case elfc::ELFDATA2MSB:
      if (target->header_byteorder != OLIB_ENDIAN_BIG) return reject();
      break;
    case elfc::ELFDATA2LSB:
      if (target->header_byteorder != OLIB_ENDIAN_LITTLE) return reject();
      break;
    default: return reject();
  }
  if (!target->set_format[olib_object](obj)) return nullptr;

  elf_internal_ehdr *i_ehdr = elf_elfheader(obj);
  swap_ehdr_in<Bits>(obj, x_ehdr, i_ehdr);

  if (i_ehdr->e_type == elfc::ET_CORE) return reject();
  if (i_ehdr->e_shoff == 0 && i_ehdr->e_type == elfc::ET_REL) return reject();
  if (i_ehdr->e_shentsize != L::shdr_size && i_ehdr->e_shnum != 0) return reject();
  if (i_ehdr->e_shoff == 0 && i_ehdr->e_shnum != 0) return reject();
  if (ebd->s->arch_size != Bits) return reject();

  if (ebd->elf_machine_code != i_ehdr->e_machine &&
      (ebd->elf_machine_alt1 == 0 || i_ehdr->e_machine != ebd->elf_machine_alt1) &&
      (ebd->elf_machine_alt2 == 0 || i_ehdr->e_machine != ebd->elf_machine_alt2) &&
      ebd->elf_machine_code != elfc::EM_NONE)
    return reject();

  if (i_ehdr->e_type == elfc::ET_EXEC) obj->flags |= OLIB_EXECUTABLE;
  else if (i_ehdr->e_type == elfc::ET_DYN) obj->flags |= OLIB_DYNAMIC;
  if (i_ehdr->e_phnum > 0) obj->flags |= OLIB_DEMAND_PAGED;

  if (!olib_default_set_arch_mach(obj, olib_architecture(ebd->arch), 0)) {
    if (ebd->elf_machine_code != elfc::EM_NONE) return nullptr;
  } else if (ebd->elf_machine_code != elfc::EM_NONE && ebd->elf_osabi != 0 &&
             ebd->elf_osabi != i_ehdr->e_ident[elfc::EI_OSABI]) {
    return reject();
  }

  elf_internal_shdr i_shdr{};
  if (i_ehdr->e_shoff != 0) {
    unsigned char x_shdr[L::shdr_size];
    if (olib_seek(obj, int64_t(i_ehdr->e_shoff), SEEK_SET) != 0) return nullptr;
    if (olib_bread(x_shdr, sizeof x_shdr, obj) != int64_t(sizeof x_shdr)) return nullptr;
    swap_shdr_in<Bits>(obj, x_shdr, &i_shdr, olib_get_file_size(obj));
    if (i_ehdr->e_shnum == 0) {
      i_ehdr->e_shnum = uint32_t(i_shdr.sh_size);
      if (i_ehdr->e_shnum >= elfc::SHN_LORESERVE || i_ehdr->e_shnum != i_shdr.sh_size || i_ehdr->e_shnum == 0)
        return reject();
    }
    if (i_ehdr->e_shstrndx == elfc::FILE_SHN_XINDEX) i_ehdr->e_shstrndx = i_shdr.sh_link;
    if (i_ehdr->e_phnum == elfc::PN_XNUM && i_shdr.sh_info != 0) i_ehdr->e_phnum = i_shdr.sh_info;

    if (i_ehdr->e_shnum != 1) {
      if (i_ehdr->e_shnum > 53687091u) return reject();
      uint64_t where = i_ehdr->e_shoff + uint64_t(L::shdr_size) * (i_ehdr->e_shnum - 1);
      if (where <= i_ehdr->e_shoff) return reject();
      if (olib_seek(obj, int64_t(where), SEEK_SET) != 0) return nullptr;
      if (olib_bread(x_shdr, sizeof x_shdr, obj) != int64_t(sizeof x_shdr)) return nullptr;
      if (olib_seek(obj, int64_t(i_ehdr->e_shoff + L::shdr_size), SEEK_SET) != 0) return nullptr;
    }
  }

  elf_obj_data *tdata = elf_tdata(obj);
  // The headers as read; they move to their lasting places at the end, and
  // a try that fails leaves no index pointing into them.
  std::unique_ptr<elf_internal_shdr, void (*)(void *)> table(nullptr, std::free);
  struct index_guard {
    elf_obj_data *tdata;
    bool settled = false;
    ~index_guard() {
      if (settled) return;
      tdata->elf_sect_ptr = nullptr;
      tdata->num_elf_sections = 0;
    }
  } guard{tdata};
  if (i_ehdr->e_shnum == 0) {
    if (i_ehdr->e_shstrndx != 0) return reject();
  } else {
    unsigned num = i_ehdr->e_shnum;
    table.reset(static_cast<elf_internal_shdr *>(olib_malloc(sizeof(elf_internal_shdr) * uint64_t(num))));
    elf_internal_shdr *shdrs = table.get();
    if (!shdrs) return nullptr;
    tdata->elf_sect_ptr =
        static_cast<elf_internal_shdr **>(olib_alloc(obj, sizeof(elf_internal_shdr *) * uint64_t(num)));
    if (!tdata->elf_sect_ptr) return nullptr;
    tdata->num_elf_sections = num;
    shdrs[0] = i_shdr;
    tdata->elf_sect_ptr[0] = &shdrs[0];
    // One read for the whole table: the last header was read above, so the
    // table lies inside the file and the buffer is no larger than the file.
    const uint64_t table_size = uint64_t(L::shdr_size) * (num - 1);
    std::unique_ptr<unsigned char[]> x_shdrs(new (std::nothrow) unsigned char[table_size == 0 ? 1 : table_size]);
    if (!x_shdrs) {
      olib_set_error(olib_error_no_memory);
      return nullptr;
    }
    if (table_size != 0 && olib_bread(x_shdrs.get(), int64_t(table_size), obj) != int64_t(table_size)) return nullptr;
    const uint64_t filesize = olib_get_file_size(obj);
    bool shndx_seen = false;
    for (unsigned i = 1; i < num; i++) {
      swap_shdr_in<Bits>(obj, x_shdrs.get() + uint64_t(L::shdr_size) * (i - 1), &shdrs[i], filesize);
      tdata->elf_sect_ptr[i] = &shdrs[i];
      elf_internal_shdr *h = &shdrs[i];
      shndx_seen |= h->sh_type == elfc::SHT_SYMTAB_SHNDX;
      if (h->sh_link >= num) {
        static const int link_order_machines[] = {2, 3, 6, 11, 18, 43, 62};
        bool ok = false;
        for (int m : link_order_machines)
          if (ebd->elf_machine_code == m && (h->sh_link == 0xff00 || h->sh_link == 0xff01)) ok = true;
        if (!ok) return reject();
      }
      if (((h->sh_flags & elfc::SHF_INFO_LINK) || h->sh_type == elfc::SHT_RELA || h->sh_type == elfc::SHT_REL) &&
          h->sh_info >= num)
        return reject();
      if (h->sh_size != 0 && (h->sh_flags & elfc::SHF_ALLOC) && h->sh_type != elfc::SHT_NOBITS &&
          ebd->minpagesize != 0 && ((h->sh_addr - h->sh_offset) % ebd->minpagesize) != 0)
        obj->flags &= ~OLIB_DEMAND_PAGED;
    }
    tdata->no_symtab_shndx = !shndx_seen;
    if (i_ehdr->e_shstrndx >= num || tdata->elf_sect_ptr[i_ehdr->e_shstrndx]->sh_type != elfc::SHT_STRTAB) {
      i_ehdr->e_shstrndx = 0;
      _olib_error_handler("warning: %pB has a corrupt string table index - ignoring", obj);
    }
  }

  if (i_ehdr->e_phnum != 0) {
    uint64_t filesize = olib_get_file_size(obj);
    if (filesize != 0 && i_ehdr->e_phnum > filesize / L::phdr_size) return reject();
    tdata->phdr = static_cast<elf_internal_phdr *>(
        olib_alloc(obj, uint64_t(i_ehdr->e_phnum) * sizeof(elf_internal_phdr)));
    if (!tdata->phdr) return nullptr;
    if (olib_seek(obj, int64_t(i_ehdr->e_phoff), SEEK_SET) != 0) return nullptr;
    for (unsigned i = 0; i < i_ehdr->e_phnum; i++) {
      unsigned char x_phdr[L::phdr_size];
      if (olib_bread(x_phdr, sizeof x_phdr, obj) != int64_t(sizeof x_phdr)) return nullptr;
      swap_phdr_in<Bits>(obj, x_phdr, &tdata->phdr[i]);
    }
  }

  if (i_ehdr->e_shstrndx != 0 && i_ehdr->e_shoff != 0) {
    unsigned expected = 0, kept_apart = 0;
    if (table != nullptr) {
      expected = expected_sections(obj, table.get(), tdata->num_elf_sections, &kept_apart);
      if (!olib_section_table_reserve(obj, expected)) return nullptr;
    }
    // The back end's data of each section comes from the handle's memory, a
    // record of a size only the back end knows, and so does a copy of each
    // header kept apart. Once one section has been made alone, what it took
    // tells what the others will: the pool is told, so that the records
    // fill chunks made for them rather than leave the last of many default
    // chunks mostly empty for the whole link.
    bool announced = expected < 2;
    objalloc *pool = obj->pool;
    for (unsigned i = 1; i < elf_numsections(obj); i++) {
      const unsigned made = obj->section_count;
      const void *chunk = pool->chunks;
      const char *free_from = pool->current_ptr;
      if (!olib_section_from_shdr(obj, i)) return nullptr;
      if (!announced && made != 0 && obj->section_count == made + 1 && pool->chunks == chunk) {
        announced = true;
        const uint64_t per_section = uint64_t(pool->current_ptr - free_from);
        const uint64_t left = expected > made + 1 ? expected - (made + 1) : 0;
        // Two more records' room: for what a chunk's end cannot hold, and
        // for the small records a few sections add (merged contents). What
        // is left over serves the object's symbol pointers, which come next.
        objalloc_expect(pool, (left + 2) * per_section + uint64_t(kept_apart) * sizeof(elf_internal_shdr));
      }
    }
    if (!_olib_elf_setup_sections(obj)) return reject();
  }

  if (ebd->elf_backend_object_p && !ebd->elf_backend_object_p(obj)) return reject();

  obj->start_address = i_ehdr->e_entry;

  for (olib_section *s = obj->sections; s; s = s->next) {
    elf_internal_shdr *h = &elf_section_data_of(s)->this_hdr;
    if ((h->sh_type == elfc::SHT_REL || h->sh_type == elfc::SHT_RELA) && h->sh_info != 0) {
      olib_section *target_sec = olib_section_from_elf_index(obj, h->sh_info);
      if (target_sec && (target_sec->flags & SEC_DEBUGGING)) s->flags |= SEC_DEBUGGING;
    }
  }
  if (table != nullptr && !settle_headers(obj, table.get(), tdata->num_elf_sections)) return nullptr;
  guard.settled = true;
  return _olib_void_olib;
}

}  // namespace

olib_cleanup olib_elf64_object_p(olib *obj) { return object_p<64>(obj); }
olib_cleanup olib_elf32_object_p(olib *obj) { return object_p<32>(obj); }

size_t _olib_elf_swap_symbols_in(olib *obj, const void *src, const void *shndx, elf_internal_sym *dst,
                                 size_t count) {
  const elf_size_info *s = get_elf_backend_data(obj)->s;
  const auto *from = static_cast<const unsigned char *>(src);
  const auto *indices = static_cast<const unsigned char *>(shndx);
  if (s->swap_symbol_in == swap_symbol_in<64>) return swap_symbols_in<64>(obj, from, s->sym_size, indices, dst, count);
  if (s->swap_symbol_in == swap_symbol_in<32>) return swap_symbols_in<32>(obj, from, s->sym_size, indices, dst, count);
  for (size_t i = 0; i < count; i++)
    if (!s->swap_symbol_in(obj, from + i * s->sym_size, indices != nullptr ? indices + 4 * i : nullptr, dst + i))
      return i;
  return count;
}

void _olib_elf_swap_symbols_out(olib *obj, const void *src, size_t stride, void *dst, void *shndx, size_t count) {
  const elf_size_info *s = get_elf_backend_data(obj)->s;
  const auto *from = static_cast<const unsigned char *>(src);
  auto *to = static_cast<unsigned char *>(dst);
  auto *indices = static_cast<unsigned char *>(shndx);
  if (s->swap_symbol_out == swap_symbol_out<64>) return swap_symbols_out<64>(obj, from, stride, to, s->sym_size, indices, count);
  if (s->swap_symbol_out == swap_symbol_out<32>) return swap_symbols_out<32>(obj, from, stride, to, s->sym_size, indices, count);
  for (size_t i = 0; i < count; i++) {
    const elf_internal_sym sym = *reinterpret_cast<const elf_internal_sym *>(from + i * stride);
    s->swap_symbol_out(obj, &sym, to + i * s->sym_size, indices != nullptr ? indices + 4 * i : nullptr);
  }
}

// ---------------------------------------------------------------------------
// The class records.

bool _olib_elf_checksum_contents64(olib *obj, void (*process)(const void *, size_t, void *), void *arg) {
  return checksum_contents<64>(obj, process, arg);
}
bool _olib_elf_checksum_contents32(olib *obj, void (*process)(const void *, size_t, void *), void *arg) {
  return checksum_contents<32>(obj, process, arg);
}

const elf_size_info _olib_elf64_size_info = {
    64, 56, 64, 16, 24, 24, 16, 13, 4, 1, 64, 3, 2, 1,
    write_out_phdrs<64>,
    write_shdrs_and_ehdr<64>,
    checksum_contents<64>,
    write_relocs<64>,
    swap_symbol_in<64>,
    swap_symbol_out<64>,
    olib_elf64_slurp_reloc_table,
    olib_elf64_slurp_symbol_table,
    swap_dyn_in<64>,
    swap_dyn_out<64>,
    swap_reloc_in<64>,
    swap_reloc_out<64>,
    swap_reloca_in<64>,
    swap_reloca_out<64>,
};

const elf_size_info _olib_elf32_size_info = {
    52, 32, 40, 8, 12, 16, 8, 13, 4, 1, 32, 2, 1, 1,
    write_out_phdrs<32>,
    write_shdrs_and_ehdr<32>,
    checksum_contents<32>,
    write_relocs<32>,
    swap_symbol_in<32>,
    swap_symbol_out<32>,
    olib_elf32_slurp_reloc_table,
    olib_elf32_slurp_symbol_table,
    swap_dyn_in<32>,
    swap_dyn_out<32>,
    swap_reloc_in<32>,
    swap_reloc_out<32>,
    swap_reloca_in<32>,
    swap_reloca_out<32>,
};

// ---------------------------------------------------------------------------
// An object rebuilt from another process's memory: its loadable segments
// read through a call-back, starting from the file header's address.

namespace {

template <int Bits>
olib *from_remote_memory(olib *templ, uint64_t ehdr_vma, uint64_t size, uint64_t *loadbasep,
                         olib_remote_read_fn read_memory) {
  using L = elf_layout<Bits>;
  auto read = [&](uint64_t vma, uint8_t *buf, uint64_t len) {
    int err = read_memory(vma, buf, len);
    if (err == 0) return true;
    olib_set_error(olib_error_system_call);
    errno = err;
    return false;
  };

  uint8_t ehdr_bytes[L::ehdr_size];
  if (!read(ehdr_vma, ehdr_bytes, sizeof ehdr_bytes)) return nullptr;
  const uint8_t wanted_data =
      templ->target->header_byteorder == OLIB_ENDIAN_BIG ? elfc::ELFDATA2MSB : elfc::ELFDATA2LSB;
  if (std::memcmp(ehdr_bytes, "\177ELF", 4) != 0 || ehdr_bytes[elfc::EI_VERSION] != 1 ||
      ehdr_bytes[elfc::EI_CLASS] != (Bits == 64 ? elfc::ELFCLASS64 : elfc::ELFCLASS32) ||
      ehdr_bytes[elfc::EI_DATA] != wanted_data) {
    olib_set_error(olib_error_wrong_format);
    return nullptr;
  }
  elf_internal_ehdr ehdr;
  swap_ehdr_in<Bits>(templ, ehdr_bytes, &ehdr);
  if (ehdr.e_phentsize != L::phdr_size || ehdr.e_phnum == 0) {
    olib_set_error(olib_error_wrong_format);
    return nullptr;
  }

  // At most 65535 headers of a fixed size: no overflow is possible here.
  std::vector<uint8_t> phdr_bytes(size_t(ehdr.e_phnum) * L::phdr_size);
  if (!read(ehdr_vma + ehdr.e_phoff, phdr_bytes.data(), phdr_bytes.size())) return nullptr;
  std::vector<elf_internal_phdr> phdrs(ehdr.e_phnum);
  for (size_t i = 0; i < phdrs.size(); ++i) swap_phdr_in<Bits>(templ, phdr_bytes.data() + i * L::phdr_size, &phdrs[i]);

  const unsigned opb = olib_octets_per_byte(templ, nullptr) != 0 ? olib_octets_per_byte(templ, nullptr) : 1;
  auto round_down = [&](uint64_t value, const elf_internal_phdr &p) {
    return p.p_align > 1 ? value & -(p.p_align * opb) : value;
  };
  uint64_t contents_size = 0;
  uint64_t loadbase = 0;
  bool have_first = false;
  const elf_internal_phdr *last = nullptr;
  for (const elf_internal_phdr &p : phdrs) {
    if (p.p_type != elfc::PT_LOAD) continue;
    uint64_t end = p.p_offset + p.p_filesz;
    if (end < p.p_offset) {
      olib_set_error(olib_error_file_too_big);
      return nullptr;
    }
    if (end > contents_size) {
      contents_size = end;
      last = &p;
    }
    if (!have_first && round_down(p.p_offset, p) == 0) {
      loadbase = ehdr_vma - round_down(p.p_vaddr, p) / opb;
      have_first = true;
    }
  }
  if (last == nullptr) {
    olib_set_error(olib_error_wrong_format);
    return nullptr;
  }

  uint64_t shdr_end = 0;
  if (ehdr.e_shoff != 0 && ehdr.e_shnum != 0 && ehdr.e_shentsize != 0) {
    shdr_end = ehdr.e_shoff + uint64_t(ehdr.e_shnum) * ehdr.e_shentsize;
    if (shdr_end < ehdr.e_shoff) shdr_end = 0;
    const uint64_t page = get_elf_backend_data(templ)->minpagesize;
    const uint64_t last_end = last->p_offset + last->p_filesz;
    if (last->p_filesz != last->p_memsz) {
      shdr_end = 0;
    } else if (size >= shdr_end) {
      contents_size = size;
    } else if (page > 1 && shdr_end > last_end && shdr_end <= ((last_end + page - 1) & -page)) {
      contents_size = shdr_end;
    }
  }

  // The image is built in memory the caller's size or the segments bound;
  // a claim beyond what the address space can hold is refused.
  if (contents_size > (uint64_t(1) << 40)) {
    olib_set_error(olib_error_file_too_big);
    return nullptr;
  }
  auto *buffer = static_cast<uint8_t *>(std::calloc(1, contents_size != 0 ? contents_size : 1));
  if (buffer == nullptr) {
    olib_set_error(olib_error_no_memory);
    return nullptr;
  }
  for (const elf_internal_phdr &p : phdrs) {
    if (p.p_type != elfc::PT_LOAD) continue;
    uint64_t vaddr = loadbase + p.p_vaddr / opb;
    uint64_t start = p.p_offset;
    uint64_t end = p.p_offset + p.p_filesz;
    if (round_down(p.p_offset, p) == 0) {
      // The first segment brings the headers before its contents.
      vaddr -= start / opb;
      start = 0;
    }
    if (&p == last) end = contents_size;
    if (end > contents_size) end = contents_size;
    if (end > start && !read(vaddr, buffer + start, end - start)) {
      std::free(buffer);
      return nullptr;
    }
  }

  if (shdr_end == 0 || contents_size < shdr_end) {
    ehdr.e_shoff = 0;
    ehdr.e_shnum = 0;
    ehdr.e_shstrndx = 0;
  }
  if (contents_size >= sizeof ehdr_bytes) swap_ehdr_out<Bits>(templ, &ehdr, buffer);

  auto *mem = static_cast<olib_in_memory *>(olib_malloc(sizeof(olib_in_memory)));
  olib *obj = mem != nullptr ? olib_create("<in-memory>", templ) : nullptr;
  if (obj == nullptr) {
    std::free(mem);
    std::free(buffer);
    return nullptr;
  }
  mem->size = contents_size;
  mem->buffer = buffer;
  obj->stream = mem;
  obj->iovec = &_olib_memory_iovec;
  obj->flags |= OLIB_IN_MEMORY;
  obj->direction = read_direction;
  obj->format = olib_unknown;
  obj->mtime = std::time(nullptr);
  obj->mtime_set = 1;
  if (loadbasep != nullptr) *loadbasep = loadbase;
  return obj;
}

}  // namespace

olib *_olib_elf64_olib_from_remote_memory(olib *templ, uint64_t ehdr_vma, uint64_t size, uint64_t *loadbasep,
                                          olib_remote_read_fn read_memory) {
  return from_remote_memory<64>(templ, ehdr_vma, size, loadbasep, read_memory);
}

olib *_olib_elf32_olib_from_remote_memory(olib *templ, uint64_t ehdr_vma, uint64_t size, uint64_t *loadbasep,
                                          olib_remote_read_fn read_memory) {
  return from_remote_memory<32>(templ, ehdr_vma, size, loadbasep, read_memory);
}

olib *olib_elf_olib_from_remote_memory(olib *templ, uint64_t ehdr_vma, uint64_t size, uint64_t *loadbasep,
                                       olib_remote_read_fn read_memory) {
  const elf_backend_data *bed = get_elf_backend_data(templ);
  if (bed->elf_backend_olib_from_remote_memory != nullptr)
    return reinterpret_cast<olib *(*)(olib *, uint64_t, uint64_t, uint64_t *, olib_remote_read_fn)>(
        bed->elf_backend_olib_from_remote_memory)(templ, ehdr_vma, size, loadbasep, read_memory);
  return is_class64(templ) ? _olib_elf64_olib_from_remote_memory(templ, ehdr_vma, size, loadbasep, read_memory)
                           : _olib_elf32_olib_from_remote_memory(templ, ehdr_vma, size, loadbasep, read_memory);
}
