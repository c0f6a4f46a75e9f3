// .eh_frame editing in the link: every input .eh_frame section is read into
// records (CIEs, FDEs, terminators), FDEs of discarded code are dropped,
// equal CIEs of one output section are kept once, the kept records are
// packed and their CIE pointers and pc-relative fields rewritten while the
// final link writes the section, and .eh_frame_hdr gets its binary-search
// table of every kept FDE.
//
// Reading never trusts the input: a record whose length, CIE pointer,
// augmentation or instructions run past the record or the section refuses
// the whole section, which is then copied unchanged and leaves the link
// without a search table.
#include "olib/elf/elf_eh_frame.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <utility>
#include <vector>

#include "olib/elf/elflink_private.h"
#include "support/htab.h"

using namespace elfc;

// Facts of one CIE while reading and merging.
struct cie_summary {
  // The value of the record's length word, which does not count the word itself. The parser later
  // takes the trailing nops off, so two CIEs that differ just in padding still compare equal.
  uint32_t length;
  uint32_t hash;
  uint8_t version;
  // Set when the personality below is held as sym. It keeps a local symbol's number pair from
  // being taken for a pointer with the same bits when two CIEs are compared.
  uint8_t local_personality;
  // Holds at most 19 characters and the terminator; a longer string refuses the section.
  char augmentation[20];
  uint64_t code_align;
  int64_t data_align;
  uint64_t ra_column;
  uint64_t augmentation_size;
  // The meaning changes over time. The parser stores reloc_index; find_merged_cie reads it, clears
  // the whole union through val, and then stores either the global symbol or the object and symbol
  // numbers. Hashing and comparing use val, so the clearing matters for bytes the stored member
  // does not cover.
  union {
    uint32_t reloc_index;
    elf_link_hash_entry *h;
    struct {
      uint32_t obj_id;
      uint32_t index;
    } sym;
    uint64_t val;
  } personality;
  // The record this summary was read from. In the merge table it names the CIE that stays and to
  // which later equal ones are redirected.
  eh_record *cie_inf;
  olib_section *output_sec;  // the output section of the CIE's section
  uint8_t per_encoding;
  uint8_t lsda_encoding;
  uint8_t fde_encoding;
  // Capped at 255, while just 50 bytes of instructions are stored below. A CIE with more than 50
  // is never merged, because the rest could not be compared.
  uint8_t initial_insn_length;
  uint8_t can_make_lsda_relative;
  uint8_t initial_instructions[50];
};

namespace {

// The bits 0x70 of an encoding say what a pointer is relative to, and the low bits give its
// format. Omit (0xff) masked with 0x70 gives 0x70, which equals none of the kinds here, so the
// masked tests below do not mistake an omitted encoding for an absolute one.
enum : uint8_t {
  DW_EH_PE_absptr = 0x00,
  DW_EH_PE_pcrel = 0x10,
  DW_EH_PE_textrel = 0x20,
  DW_EH_PE_datarel = 0x30,
  DW_EH_PE_aligned = 0x50,
  DW_EH_PE_omit = 0xff,
};

// The back end's hook decides if there is one; the default at the end of this file agrees to
// everything.
bool can_make_relative(olib *obj, olib_link_info *info, olib_section *sec) {
  const elf_backend_data *bed = get_elf_backend_data(obj);
  using relative_fn = bool (*)(olib *, olib_link_info *, olib_section *);
  if (auto hook = elf_hook_as<relative_fn>(bed->elf_backend_can_make_relative_eh_frame)) return hook(obj, info, sec);
  return _olib_elf_can_make_relative(obj, info, sec);
}

// The default takes 8 or 4 from the ELF class. A hook may answer per section, and an answer of 0
// makes the parser refuse that section.
unsigned address_size(olib *obj, const olib_section *sec) {
  const elf_backend_data *bed = get_elf_backend_data(obj);
  using size_fn = unsigned (*)(olib *, const olib_section *);
  if (auto hook = elf_hook_as<size_fn>(bed->elf_backend_eh_frame_address_size)) return hook(obj, sec);
  return _olib_elf_eh_frame_address_size(obj, sec);
}

bool read_byte(const uint8_t **pos, const uint8_t *end, uint8_t *out) {
  if (*pos >= end) return false;
  *out = *(*pos)++;
  return true;
}

// Compares with the bytes that remain instead of forming *POS + N, which could overflow for a huge
// N read from the input. *POS must not lie beyond END. On failure it stays where it was.
bool skip_bytes(const uint8_t **pos, const uint8_t *end, uint64_t n) {
  if (uint64_t(end - *pos) < n) return false;
  *pos += n;
  return true;
}

// A LEB128 number ends at its first byte with the top bit clear. If no such byte comes before END,
// the position is left at END and the caller must give up.
bool skip_leb128(const uint8_t **pos, const uint8_t *end) {
  while (*pos < end)
    if ((*(*pos)++ & 0x80) == 0) return true;
  return false;
}

// A LEB128 number; false when the bytes run out before its last byte.
bool read_leb128(const uint8_t **pos, const uint8_t *end, uint64_t *value, bool is_signed) {
  unsigned len = 0;
  *value = _olib_safe_read_leb128(nullptr, *pos, &len, is_signed, end);
  // The library reader stops at END without complaint, so a last byte that still has its
  // continuation bit set is the sign of a number cut short. The position is not moved in that
  // case.
  if (len == 0 || ((*pos)[len - 1] & 0x80) != 0) return false;
  *pos += len;
  return true;
}

bool read_uleb128(const uint8_t **pos, const uint8_t *end, uint64_t *value) {
  return read_leb128(pos, end, value, false);
}

bool read_sleb128(const uint8_t **pos, const uint8_t *end, int64_t *value) {
  uint64_t v;
  if (!read_leb128(pos, end, &v, true)) return false;
  *value = int64_t(v);
  return true;
}

}  // namespace

// Zero means an encoding this file cannot handle: a relation of 0x60 or 0x70, which includes omit,
// or a variable-length format. The mask 7 drops the signed bit, so 0x1b (pc-relative, signed 4
// bytes) gives 3 and thus a width of 4.
unsigned get_DW_EH_PE_width(unsigned encoding, unsigned ptr_size) {
  if ((encoding & 0x60) == 0x60) return 0;
  switch (encoding & 7) {
    case 0: return ptr_size;
    case 2: return 2;
    case 3: return 4;
    case 4: return 8;
    default: return 0;
  }
}

// Steps over one call-frame instruction; false when its operands run past
// END or the opcode is unknown.
bool skip_cfa_op(const uint8_t **iter, const uint8_t *end, unsigned encoded_ptr_width) {
  uint8_t op;
  if (!read_byte(iter, end, &op)) return false;
  // The three opcodes told by their top two bits carry an operand in the low six bits. Advance and
  // restore therefore need no more bytes, while offset is followed by one LEB128 number.
  switch (op & 0xc0) {
    case 0x40:  // advance_loc
    case 0xc0:  // restore
      return true;
    case 0x80:  // offset
      return skip_leb128(iter, end);
    default: break;
  }
  // The remaining opcodes are grouped by the shape of their operands, not by meaning: none, one
  // number, two numbers, blocks with a length in front, and fixed widths.
  switch (op) {
    case 0x00: case 0x0a: case 0x0b: case 0x2d: return true;
    case 0x06: case 0x07: case 0x08: case 0x0d: case 0x0e: case 0x13: case 0x2e: return skip_leb128(iter, end);
    case 0x05: case 0x09: case 0x0c: case 0x11: case 0x12: case 0x14: case 0x15: case 0x2f:
      return skip_leb128(iter, end) && skip_leb128(iter, end);
    // A register number comes first, then the length of an expression and the expression itself,
    // which is stepped over without being looked at.
    case 0x10: case 0x16: {
      uint64_t len;
      return skip_leb128(iter, end) && read_uleb128(iter, end, &len) && skip_bytes(iter, end, len);
    }
    case 0x0f: {
      uint64_t len;
      return read_uleb128(iter, end, &len) && skip_bytes(iter, end, len);
    }
    // The operand of set_loc is an address in the FDE's pointer encoding. A CIE is walked with
    // width 0, which makes this fail.
    case 0x01: return encoded_ptr_width != 0 && skip_bytes(iter, end, encoded_ptr_width);
    case 0x02: return skip_bytes(iter, end, 1);
    case 0x03: return skip_bytes(iter, end, 2);
    case 0x04: return skip_bytes(iter, end, 4);
    case 0x1d: return skip_bytes(iter, end, 8);
    default: return false;
  }
}

// Signed fields are sign-extended to 64 bits so that a negative distance can be added to an
// address with ordinary wrapping arithmetic. A width other than 2, 4 or 8 trips the assertion and
// reads as 0, so callers check the width beforehand.
uint64_t read_value(olib *obj, const uint8_t *buf, unsigned width, bool is_signed) {
  const olib_target *t = obj->target;
  switch (width) {
    case 2: return is_signed ? uint64_t(t->get_signed_16(buf)) : t->get_16(buf);
    case 4: return is_signed ? uint64_t(t->get_signed_32(buf)) : t->get_32(buf);
    case 8: return is_signed ? uint64_t(t->get_signed_64(buf)) : t->get_64(buf);
    default: OLIB_ASSERT(false); return 0;
  }
}

static void write_value(olib *obj, uint8_t *buf, uint64_t value, unsigned width) {
  const olib_target *t = obj->target;
  switch (width) {
    case 2: t->put_16(value, buf); break;
    case 4: t->put_32(value, buf); break;
    case 8: t->put_64(value, buf); break;
    default: OLIB_ASSERT(false); break;
  }
}

// Valid once the layout has set the output offsets. A section without an output section counts
// from 0.
static uint64_t output_address(const olib_section *sec) {
  return sec->output_section != nullptr ? sec->output_section->vma + sec->output_offset : sec->output_offset;
}

// Creates the link-wide state on first use and keeps it in the ELF hash table, which ties all the
// steps of this file together. Returns null when the link has no ELF hash table or memory runs
// out. The zeroed start means no table, no FDEs and no sections yet.
eh_hdr_state *elf_eh_hdr_info(olib_link_info *info) {
  if (info->hash == nullptr || !is_elf_hash_table(info->hash)) return nullptr;
  elf_link_hash_table *htab = elf_hash_table(info);
  if (htab->eh_info == nullptr) htab->eh_info = std::calloc(1, sizeof(eh_hdr_state));
  return static_cast<eh_hdr_state *>(htab->eh_info);
}

// Deleting the merge table also frees the summaries copied into it. The pointer is cleared at the
// end, so a second call finds nothing to free.
void _olib_elf_eh_hdr_info_free(olib_link_info *info) {
  if (info->hash == nullptr || !is_elf_hash_table(info->hash)) return;
  elf_link_hash_table *htab = elf_hash_table(info);
  auto *hdr = static_cast<eh_hdr_state *>(htab->eh_info);
  if (hdr == nullptr) return;
  if (hdr->cies != nullptr) htab_delete(hdr->cies);
  std::free(hdr->array);
  std::free(hdr->entries);
  std::free(hdr);
  htab->eh_info = nullptr;
}

// The info type must be tested before the cast: for .eh_frame_entry sections the same sec_info
// field holds a code section. Null means the section was not read or was refused, and callers then
// leave it unedited.
static eh_section_edit *edit_of(const olib_section *sec) {
  if (sec->info_type != SEC_INFO_TYPE_EH_FRAME || sec->format_data == nullptr) return nullptr;
  return static_cast<eh_section_edit *>(elf_section_data_of(sec)->sec_info);
}

// ---------------------------------------------------------------------------
// Reading.

namespace {

// Ties the byte position to the cookie's relocation cursor. The cursor just moves forward and the
// relocations are taken to be in offset order, so the checks must be made in the order of the
// positions they ask about.
struct parse_state {
  olib *obj;
  olib_section *sec;
  elf_reloc_cookie *cookie;
  const uint8_t *start;
  const uint8_t *end;
  bool failed = false;

  // Moves the cookie past the relocations that start before POS.
  void skip_relocs(const uint8_t *pos) {
    uint64_t off = uint64_t(pos - start);
    while (cookie->rel < cookie->relend && cookie->rel->r_offset < off) cookie->rel++;
  }
  // The same, refusing any real relocation on the way.
  bool no_relocs(const uint8_t *pos) {
    uint64_t off = uint64_t(pos - start);
    // An entry whose r_info is 0 names no symbol and asks for no change, so it is passed over and
    // not counted as a relocation.
    for (; cookie->rel < cookie->relend && cookie->rel->r_offset < off; cookie->rel++)
      if (cookie->rel->r_info != 0) return false;
    return true;
  }
  // Looks at the cursor alone. Relocations before POS must have been skipped already, or the
  // answer is false even when one exists at POS.
  bool reloc_at(const uint8_t *pos) const {
    return cookie->rel < cookie->relend && cookie->rel->r_offset == uint64_t(pos - start);
  }
};

}  // namespace

// Works in two passes: the first counts records so that the arrays can be allocated at once, the
// second fills them. Nothing is attached to the section or to code sections until the end, so any
// refusal on the way leaves the section looking unread. Records come out marked as removed; the
// discard step later revives those that are needed.
void _olib_elf_parse_eh_frame(olib *obj, olib_link_info *info, olib_section *sec, elf_reloc_cookie *cookie) {
  // A section that already carries an info type was read before or belongs to another editor, so a
  // repeated call does nothing.
  if (sec->size == 0 || sec->info_type != SEC_INFO_TYPE_NONE) return;
  if (sec->output_section != nullptr && olib_is_abs_section(sec->output_section)) return;
  eh_hdr_state *hdr_info = elf_eh_hdr_info(info);
  if (hdr_info == nullptr) return;

  // Besides the message, this turns off the search table for the whole link, since a table without
  // this section's FDEs would be incomplete.
  auto refuse = [&]() {
    _olib_error_handler("error in %pB(%pA); no .eh_frame_hdr table will be created", obj, sec);
    hdr_info->table = false;
  };
  const unsigned ptr_size = address_size(obj, sec);
  // Offsets and sizes of records are held in 32 bits.
  if (sec->size > 0xffffffffu || ptr_size == 0) return refuse();
  // Contents still in the file cannot be larger than the file: a hostile
  // size is refused before its buffer is asked for.
  const uint64_t file_size = olib_get_file_size(obj);
  if ((sec->flags & (SEC_HAS_CONTENTS | SEC_IN_MEMORY)) == SEC_HAS_CONTENTS &&
      sec->compress_status == COMPRESS_SECTION_NONE && file_size != 0 && sec->size > file_size)
    return refuse();
  std::vector<uint8_t> buf(sec->size);
  if (!olib_get_section_contents(obj, sec, buf.data(), 0, sec->size)) return refuse();
  const uint8_t *const start = buf.data();
  const uint8_t *const end = start + buf.size();
  const olib_target *t = obj->target;

  // Counting pass.
  uint32_t num_entries = 0, num_cies = 0;
  // A record is a length word followed by that many bytes, which start with an id word: 0 for a
  // CIE, otherwise the way back to one. The length 0xffffffff announces the 64-bit format, which
  // is refused. A zero length is the terminator and ends the count.
  for (const uint8_t *p = start; p < end;) {
    if (end - p < 4) return refuse();
    uint64_t len = t->get_32(p);
    if (len == 0xffffffffu) return refuse();
    ++num_entries;
    if (len == 0) break;
    if (end - p - 4 < 4) return refuse();
    if (t->get_32(p + 4) == 0) ++num_cies;
    if (uint64_t(end - p - 4) < len) return refuse();
    p += 4 + len;
  }

  auto *edit = static_cast<eh_section_edit *>(olib_zalloc(obj, sizeof(eh_section_edit)));
  // The additional element keeps the request above zero bytes even when there is nothing to store.
  auto *entries = static_cast<eh_record *>(olib_zalloc(obj, sizeof(eh_record) * (uint64_t(num_entries) + 1)));
  auto *cies = static_cast<cie_summary *>(olib_zalloc(obj, sizeof(cie_summary) * (uint64_t(num_cies) + 1)));
  if (edit == nullptr || entries == nullptr || cies == nullptr) return refuse();
  edit->entry = entries;
  edit->cies = cies;

  // Such a section has no relocations, so the checks that demand one at the start address of an
  // FDE are left out and no code section is looked up.
  const bool linker_made = (sec->flags & SEC_LINKER_CREATED) != 0 && cookie->rels == nullptr;
  parse_state ps{obj, sec, cookie, start, end};
  auto gc_hook = elf_hook_as<elf_gc_mark_hook_fn>(get_elf_backend_data(obj)->gc_mark_hook);
  if (gc_hook == nullptr) gc_hook = _olib_elf_gc_mark_hook;
  // FDEs go on their code sections' lists only once the whole section read
  // well: a refused section leaves no record reachable.
  std::vector<std::pair<olib_section *, eh_record *>> fde_owners;
  std::unordered_map<uint32_t, eh_record *> cie_at;  // CIEs of this section by offset
  uint32_t used_cies = 0, count = 0;

  for (const uint8_t *p = start; p < end;) {
    eh_record *rec = &entries[count];
    if (end - p < 4) return refuse();
    uint64_t len = t->get_32(p);
    if (uint64_t(end - p - 4) < len) return refuse();
    const uint8_t *const rec_end = p + 4 + len;
    rec->offset = uint32_t(p - start);
    // The length word is counted here, so a terminator has size 4. Other records have a length of
    // at least 4 and so a size of at least 8, which lets later steps recognise a terminator by its
    // size alone.
    rec->size = uint32_t(4 + len);
    // The cursor has already passed the previous record, so this is the index of the first
    // relocation at or after this record's start. The discard step and garbage collection restart
    // from it.
    rec->reloc_index = uint32_t(cookie->rel - cookie->rels);
    if (len == 0) {
      // The terminator: only zero words may follow, without relocations.
      for (const uint8_t *z = rec_end; end - z >= 4; z += 4)
        if (t->get_32(z) != 0) return refuse();
      if (!ps.no_relocs(end)) return refuse();
      // Stays out unless the caller of the discard step decides that this section ends the output.
      rec->removed = 1;
      ++count;
      break;
    }
    if (len < 4) return refuse();
    uint64_t id = t->get_32(p + 4);
    const uint8_t *q = p + 8;
    if (id == 0) {
      // A CIE.
      rec->cie = 1;
      cie_summary *cie = &cies[used_cies++];
      cie->cie_inf = rec;
      cie->length = uint32_t(len);
      // Omit stands for "no such letter in the augmentation string" until one is found.
      cie->per_encoding = cie->lsda_encoding = cie->fde_encoding = DW_EH_PE_omit;
      if (!read_byte(&q, rec_end, &cie->version)) return refuse();
      if (cie->version != 1 && cie->version != 3 && cie->version != 4) return refuse();
      const uint8_t *aug = q;
      size_t aug_len = 0;
      while (aug + aug_len < rec_end && aug[aug_len] != 0 && aug_len < sizeof cie->augmentation) ++aug_len;
      // The string must end inside the record and fit the summary together with its terminator.
      if (aug + aug_len >= rec_end || aug_len >= sizeof cie->augmentation) return refuse();
      std::memcpy(cie->augmentation, aug, aug_len);
      // Counts the terminator, so an empty string gives 1. The writer and the symbol mover use it
      // to find the bytes after the string.
      rec->aug_str_len = uint8_t(aug_len + 1);
      q = aug + aug_len + 1;
      if (!ps.no_relocs(q)) return refuse();
      const bool eh = std::strcmp(cie->augmentation, "eh") == 0;
      // The old "eh" form has a pointer-sized word right after the string. It may carry a
      // relocation, so the cursor skips it here instead of refusing.
      if (eh) {
        if (!skip_bytes(&q, rec_end, ptr_size)) return refuse();
        ps.skip_relocs(q);
      }
      if (cie->version == 4) {
        uint8_t addr_size, seg_size;
        if (!read_byte(&q, rec_end, &addr_size) || !read_byte(&q, rec_end, &seg_size)) return refuse();
        // Version 4 states its address and segment sizes; values other than the target's address
        // size and 0 would give the later fields another shape.
        if (addr_size != ptr_size || seg_size != 0) return refuse();
      }
      if (!read_uleb128(&q, rec_end, &cie->code_align) || !read_sleb128(&q, rec_end, &cie->data_align))
        return refuse();
      // Version 1 stores the return-address column in a single byte, the later ones as a LEB128
      // number.
      if (cie->version == 1) {
        uint8_t ra;
        if (!read_byte(&q, rec_end, &ra)) return refuse();
        cie->ra_column = ra;
      } else if (!read_uleb128(&q, rec_end, &cie->ra_column)) {
        return refuse();
      }
      if (!ps.no_relocs(q)) return refuse();
      const uint8_t *const aug_start = aug + aug_len + 1;
      bool one_byte_aug_size = false;
      if (!eh) {
        const char *letter = cie->augmentation;
        if (*letter == 'z') {
          // Remembered because the writer increases this number in place, which works just as long
          // as it occupies one byte.
          one_byte_aug_size = q < rec_end && (*q & 0x80) == 0;
          if (!read_uleb128(&q, rec_end, &cie->augmentation_size)) return refuse();
          if (!ps.no_relocs(q)) return refuse();
          ++letter;
        }
        // The letters are read in step with the augmentation data, each taking its own bytes. 'B'
        // and 'S' take none. An unknown letter refuses the section, because the length of its data
        // is unknown and all that follows could not be located.
        for (; *letter != '\0'; ++letter) {
          switch (*letter) {
            case 'B': case 'S': break;
            case 'L':
            case 'R': {
              uint8_t enc;
              if (!read_byte(&q, rec_end, &enc) || !ps.no_relocs(q)) return refuse();
              // Width 0 also covers omit and the variable-length formats, so these are refused
              // when they are written out explicitly.
              if (get_DW_EH_PE_width(enc, ptr_size) == 0) return refuse();
              (*letter == 'L' ? cie->lsda_encoding : cie->fde_encoding) = enc;
              break;
            }
            case 'P': {
              uint8_t enc;
              if (!read_byte(&q, rec_end, &enc)) return refuse();
              cie->per_encoding = enc;
              unsigned width = get_DW_EH_PE_width(enc, ptr_size);
              if (width == 0) return refuse();
              // An aligned pointer is padded to a multiple of its width from the section start:
              // with width 8 at position 21 the padding is (8 - 5) % 8 = 3, which leads to 24. The
              // flag makes the layout keep such a CIE on an 8-byte boundary so that this padding
              // stays right.
              if ((enc & 0x70) == DW_EH_PE_aligned) {
                uint64_t at = uint64_t(q - start);
                uint64_t pad = (width - at % width) % width;
                if (!skip_bytes(&q, rec_end, pad)) return refuse();
                if (width == 8) rec->per_encoding_aligned8 = 1;
              }
              rec->personality_offset = uint8_t(q - (p + 8));
              if (!ps.no_relocs(q)) return refuse();
              // A personality pointer without a relocation has no symbol to compare by, so it is
              // refused.
              if (!ps.reloc_at(q)) return refuse();
              // The first relocation at this place identifies the routine. The loop then passes
              // any others at the same offset.
              cie->personality.reloc_index = uint32_t(cookie->rel - cookie->rels);
              while (ps.reloc_at(q)) cookie->rel++;
              if (!skip_bytes(&q, rec_end, width)) return refuse();
              break;
            }
            default: return refuse();
          }
        }
      }
      // Counts from the end of the string, so the alignment factors and the return column are
      // included. Values above 31 are stored as 31.
      rec->aug_data_len = uint8_t(std::min<uint64_t>(q - aug_start, 0x1f));
      // A position-independent output cannot keep absolute addresses in the
      // read-only .eh_frame: the FDE addresses (and LSDA pointers) are
      // turned pc-relative when written, a CIE without an 'R' entry gains
      // one (and a 'z' with its length when its augmentation was empty).
      // The augmentation data length must stay one byte for the writer to
      // grow it in place.
      if (olib_link_pic(info) && !eh && can_make_relative(obj, info, sec)) {
        // An explicit absolute encoding just has to be changed in place. A missing one means
        // absolute too, but needs new bytes, hence the tighter conditions on the next branch: an
        // aligned personality pointer would lose its padding, and a length of 0x7f could not grow
        // by one within its byte.
        if ((cie->fde_encoding & 0x70) == DW_EH_PE_absptr) {
          rec->make_relative = 1;
        } else if (cie->fde_encoding == DW_EH_PE_omit && (cie->per_encoding & 0x70) != DW_EH_PE_aligned &&
                   (cie->augmentation[0] != 'z' || (one_byte_aug_size && cie->augmentation_size + 1 < 0x80))) {
          rec->add_fde_encoding = 1;
          rec->make_relative = 1;
          // An empty string becomes "zR", with a length byte and an encoding byte as data: four
          // bytes more in the CIE. Its FDEs then need a length byte of their own, which is why
          // they copy this flag.
          if (cie->augmentation[0] == '\0') rec->add_augmentation_size = 1;
        }
        // Just permission so far. The change is made when an FDE turns out to have a relocated
        // LSDA pointer.
        if ((cie->lsda_encoding & 0x70) == DW_EH_PE_absptr) cie->can_make_lsda_relative = 1;
      }
      // The initial instructions: their length and first bytes.
      uint64_t insn_len = uint64_t(rec_end - q);
      cie->initial_insn_length = uint8_t(std::min<uint64_t>(insn_len, 0xff));
      std::memcpy(cie->initial_instructions, q, std::min<uint64_t>(insn_len, sizeof cie->initial_instructions));
      if (!ps.no_relocs(rec_end)) return refuse();
      // A relocatable link leaves the summary null. That keeps its CIEs from being merged or
      // rewritten, since their relocations go on into the output.
      if (!olib_link_relocatable(info)) rec->u.summary = cie;
      if (!olib_link_relocatable(info)) rec->per_encoding_relative = (cie->per_encoding & 0x70) == DW_EH_PE_pcrel;
      // Without an 'R' letter the FDE addresses are absolute pointers, so the record stores that
      // instead of omit.
      rec->fde_encoding = cie->fde_encoding == DW_EH_PE_omit ? uint8_t(DW_EH_PE_absptr) : cie->fde_encoding;
      rec->lsda_encoding = cie->lsda_encoding;
      cie_at[rec->offset] = rec;
    } else {
      // An FDE: its CIE must come earlier in this section.
      uint32_t cie_off = uint32_t(rec->offset + 4 - uint32_t(id));
      auto it = cie_at.find(cie_off);
      if (it == cie_at.end() || uint32_t(id) > rec->offset + 4) return refuse();
      eh_record *cie = it->second;
      rec->u.cie_of_fde = cie;
      // The FDE keeps copies of the CIE's facts, so its fields can be located later even after it
      // has been moved to a merged CIE.
      rec->make_relative = cie->make_relative;
      rec->add_augmentation_size = cie->add_augmentation_size;
      rec->fde_encoding = cie->fde_encoding;
      rec->lsda_encoding = cie->lsda_encoding;
      if (!ps.no_relocs(q)) return refuse();
      if (!linker_made && !ps.reloc_at(q)) return refuse();
      if (!linker_made) {
        // The code section the FDE describes (none: its group was dropped).
        // A symbol index the object cannot resolve refuses the section here
        // instead of stopping the link.
        const uint64_t r_symndx = cookie->rel->r_info >> cookie->r_sym_shift;
        // Symbol 0 and local symbols need no lookup. For the rest, the index must lie within the
        // symbol table and have a hash entry before it is used.
        if (r_symndx != 0 &&
            (r_symndx >= cookie->locsymcount || st_bind(cookie->locsyms[r_symndx].st_info) != STB_LOCAL)) {
          const uint64_t sym_size = get_elf_backend_data(obj)->s->sym_size;
          const uint64_t nsyms = sym_size != 0 ? elf_tdata(obj)->symtab_hdr.sh_size / sym_size : 0;
          if (cookie->sym_hashes == nullptr || r_symndx < cookie->extsymoff || r_symndx >= nsyms ||
              cookie->sym_hashes[r_symndx - cookie->extsymoff] == nullptr)
            return refuse();
        }
        // Used here as a lookup from the relocation's symbol to its section; the null argument is
        // the place where a caller would pass more state.
        olib_section *code = _olib_elf_gc_mark_rsec(info, sec, gc_hook, cookie, nullptr);
        if (code != nullptr) {
          // An FDE is listed just under code of its own object file.
          if (code->owner != obj) return refuse();
          fde_owners.emplace_back(code, rec);
        }
      }
      const unsigned width = get_DW_EH_PE_width(rec->fde_encoding, ptr_size);
      // The start address and the range have the same width, and both must fit before either is
      // read.
      if (width == 0 || uint64_t(rec_end - q) < 2 * uint64_t(width)) return refuse();
      const uint8_t *range = q + width;
      q += 2 * width;
      ps.skip_relocs(range);
      // The start's relocation is skipped first, so the cursor can tell whether the range has one.
      // A plain zero range covers no code; with its CIE pointer cleared the FDE is passed over by
      // the discard step and so stays removed.
      if (!ps.reloc_at(range) && read_value(obj, range, width, false) == 0) {
        if (info->callbacks->minfo != nullptr)
          info->callbacks->minfo("discarding zero address range FDE in %pB(%pA).\n", obj, sec);
        rec->u.cie_of_fde = nullptr;
      }
      const cie_summary *summary = cie->u.summary;
      const bool has_z = summary != nullptr ? summary->augmentation[0] == 'z' : true;
      uint64_t aug_size = 0;
      if (has_z && !read_uleb128(&q, rec_end, &aug_size)) return refuse();
      if (rec->lsda_encoding != DW_EH_PE_omit) {
        ps.skip_relocs(q);
        // One FDE with a relocated LSDA pointer switches the whole CIE, because the encoding byte
        // is shared by all of its FDEs.
        if (summary != nullptr && summary->can_make_lsda_relative && ps.reloc_at(q)) cie->make_lsda_relative = 1;
        // Counted from after the id word and kept in one byte, so a field farther away refuses the
        // section.
        rec->lsda_offset = uint8_t(std::min<uint64_t>(q - (p + 8), 0xff));
        if (uint64_t(q - (p + 8)) > 0xff) return refuse();
        if (!has_z) aug_size = uint64_t(rec_end - q);
        unsigned lsda_width = get_DW_EH_PE_width(rec->lsda_encoding, ptr_size);
        if (uint64_t(rec_end - q) < lsda_width) return refuse();
      }
      if (!skip_bytes(&q, rec_end, aug_size)) return refuse();
      ps.skip_relocs(rec_end);
    }
    // Trailing nops are not part of the record.
    const uint8_t *insns = q;
    const uint8_t *last = q;
    uint32_t set_locs = 0;
    // A CIE has no address width of its own for set_loc, and zero makes the instruction walk
    // refuse one there.
    const unsigned fde_width = rec->cie ? 0 : get_DW_EH_PE_width(rec->fde_encoding, ptr_size);
    // LAST follows the end of the latest real instruction, so nops between instructions stay and
    // just those at the end are cut. For the bytes 41 0e 10 00 00 00 it stops after three, leaving
    // three bytes of padding.
    for (const uint8_t *i = q; i < rec_end;) {
      if (*i == 0) {
        ++i;
        continue;
      }
      if (*i == 0x01) {
        if (rec->cie) return refuse();
        ++set_locs;
      }
      if (!skip_cfa_op(&i, rec_end, fde_width)) return refuse();
      last = i;
    }
    const uint32_t pad = uint32_t(rec_end - last);
    // The size may now be no multiple of 4. The layout aligns the next record again, and the
    // writer fills the gap with zeros, which are nops.
    rec->size -= pad;
    if (rec->cie && rec->u.summary != nullptr) {
      cie_summary *cie = rec->u.summary;
      cie->length -= pad;
      uint64_t insn_len = uint64_t(last - insns);
      cie->initial_insn_length = uint8_t(std::min<uint64_t>(insn_len, 0xff));
    }
    // The operands of set_loc are addresses that must be rewritten when the record moves or turns
    // pc-relative; absolute ones that stay absolute need no list. Element 0 holds the count and
    // the operands follow from element 1.
    if (set_locs != 0 && ((rec->fde_encoding & 0x70) == DW_EH_PE_pcrel || rec->make_relative)) {
      rec->set_loc = static_cast<uint32_t *>(olib_zalloc(obj, sizeof(uint32_t) * (uint64_t(set_locs) + 1)));
      if (rec->set_loc == nullptr) return refuse();
      rec->set_loc[0] = set_locs;
      uint32_t n = 0;
      for (const uint8_t *i = insns; i < rec_end;) {
        // Points at the operand behind the opcode byte, counted from after the id word like the
        // other offsets kept in a record.
        if (*i == 0x01) rec->set_loc[++n] = uint32_t(i + 1 - (p + 8));
        if (!skip_cfa_op(&i, rec_end, fde_width)) return refuse();
      }
    }
    // Everything starts as removed. An FDE must prove that its code is kept, and a CIE comes back
    // when such an FDE asks for it.
    rec->removed = 1;
    ++count;
    p = rec_end;
  }
  OLIB_ASSERT(count == num_entries && used_cies == num_cies);
  edit->count = count;
  // Pushes each FDE on the front of its code section's list, which garbage collection walks from
  // the code to its unwind records.
  for (auto [code, rec] : fde_owners) {
    elf_section_data *esd = elf_section_data_of(code);
    rec->next_for_section = static_cast<eh_record *>(esd->fde_list);
    esd->fde_list = rec;
  }
  // From here on edit_of finds the records, and the editing steps treat the section as theirs.
  elf_section_data_of(sec)->sec_info = edit;
  sec->info_type = SEC_INFO_TYPE_EH_FRAME;
}

// ---------------------------------------------------------------------------
// Merging CIEs.

static hashval_t cie_hash(const void *e) { return static_cast<const cie_summary *>(e)->hash; }

// Two CIEs are equal if one can serve the FDEs of both within the same output section. The "eh"
// form is excluded, because its additional pointer word is not in the summary. Instructions are
// compared just when all of them were stored. The personality must already have been turned from a
// relocation index into a symbol.
static int cie_eq(const void *a_, const void *b_) {
  const auto *a = static_cast<const cie_summary *>(a_);
  const auto *b = static_cast<const cie_summary *>(b_);
  return a->hash == b->hash && a->length == b->length && a->version == b->version &&
         a->local_personality == b->local_personality && std::strcmp(a->augmentation, b->augmentation) == 0 &&
         std::strcmp(a->augmentation, "eh") != 0 && a->code_align == b->code_align &&
         a->data_align == b->data_align && a->ra_column == b->ra_column &&
         a->augmentation_size == b->augmentation_size && a->personality.val == b->personality.val &&
         a->output_sec == b->output_sec && a->per_encoding == b->per_encoding &&
         a->lsda_encoding == b->lsda_encoding && a->fde_encoding == b->fde_encoding &&
         a->initial_insn_length == b->initial_insn_length &&
         a->initial_insn_length <= sizeof a->initial_instructions &&
         std::memcmp(a->initial_instructions, b->initial_instructions, a->initial_insn_length) == 0;
}

// Covers fields that cie_eq compares. One left out, as local_personality is, costs at most a
// collision, but hashing something cie_eq ignores would place equal CIEs in different slots and
// stop them from merging.
static hashval_t cie_compute_hash(const cie_summary *c) {
  hashval_t h = 0;
  auto add = [&](const void *p, size_t n) { h = iterative_hash(p, n, h); };
  add(&c->length, 4);
  add(&c->version, 1);
  add(c->augmentation, std::strlen(c->augmentation) + 1);
  add(&c->code_align, 8);
  add(&c->data_align, 8);
  add(&c->ra_column, 8);
  add(&c->augmentation_size, 8);
  add(&c->personality.val, 8);
  add(&c->output_sec, sizeof c->output_sec);
  add(&c->per_encoding, 1);
  add(&c->lsda_encoding, 1);
  add(&c->fde_encoding, 1);
  add(&c->initial_insn_length, 1);
  // The instruction length can be up to 255 while 50 bytes are stored, so the count is limited to
  // the array.
  add(c->initial_instructions, std::min<size_t>(c->initial_insn_length, sizeof c->initial_instructions));
  return h;
}

// The CIE an FDE of SEC that used CIE_REC ends up with.
static eh_record *find_merged_cie(olib *obj, olib_link_info *info, olib_section *sec, eh_hdr_state *hdr_info,
                                  elf_reloc_cookie *cookie, eh_record *cie_rec) {
  // A CIE is settled at the first kept FDE that uses it. Later FDEs get the same answer from the
  // two tests here: either it is already kept, or it was merged and its replacement is returned.
  if (!cie_rec->removed) return cie_rec;
  if (cie_rec->merged) return cie_rec->u.merged_with;
  cie_summary *c = cie_rec->u.summary;
  // From here on each early return leaves the CIE kept but out of the merge table, which costs
  // some space and is still correct.
  cie_rec->removed = 0;
  cie_rec->u.sec = sec;
  if (c == nullptr) return cie_rec;

  if (c->per_encoding != DW_EH_PE_omit) {
    bool binds_locally = false;
    const uint32_t index = c->personality.reloc_index;
    // The index is saved first, then all eight bytes are cleared, since the member stored next may
    // be narrower than the union and the comparison looks at the whole of val.
    c->personality.val = 0;
    if (cookie->rels == nullptr || index >= uint64_t(cookie->relend - cookie->rels)) return cie_rec;
    uint64_t r_symndx = cookie->rels[index].r_info >> cookie->r_sym_shift;
    if (r_symndx >= cookie->locsymcount || st_bind(cookie->locsyms[r_symndx].st_info) != STB_LOCAL) {
      const elf_internal_shdr &symtab = elf_tdata(obj)->symtab_hdr;
      const uint64_t syms = symtab.sh_entsize != 0 ? symtab.sh_size / symtab.sh_entsize : 0;
      if (cookie->sym_hashes == nullptr || r_symndx < cookie->extsymoff || r_symndx >= syms) return cie_rec;
      elf_link_hash_entry *h = cookie->sym_hashes[r_symndx - cookie->extsymoff];
      if (h == nullptr) return cie_rec;
      // Following indirect symbols to their end lets CIEs from different objects share one pointer
      // when they name the same routine.
      c->personality.h = elf_follow_link(h);
      binds_locally = _olib_elf_symbol_refs_local_p(c->personality.h, info, false);
    } else {
      olib_section *psec = olib_section_from_elf_index(obj, cookie->locsyms[r_symndx].st_shndx);
      // If the routine's section was dropped in favour of an equal one, the copy that stays is
      // what must have an output section.
      if (psec != nullptr && olib_rare(psec).kept_section != nullptr) psec = olib_rare(psec).kept_section;
      if (psec == nullptr || psec->output_section == nullptr) return cie_rec;
      c->local_personality = 1;
      // A local symbol is known by its object's id and its index, so such CIEs merge just within
      // one object file.
      c->personality.sym.obj_id = obj->id;
      c->personality.sym.index = uint32_t(r_symndx);
      binds_locally = true;
    }
    // A personality routine of this output is reached pc-relatively: no
    // run-time relocation in the read-only .eh_frame.
    if (binds_locally && (c->per_encoding & 0x70) == DW_EH_PE_absptr && olib_link_pic(info) &&
        can_make_relative(obj, info, sec)) {
      cie_rec->make_per_encoding_relative = 1;
      cie_rec->per_encoding_relative = 1;
    }
  }
  // Both the output section and the personality must be in place before hashing, because the hash
  // covers them.
  c->output_sec = sec->output_section;
  c->hash = cie_compute_hash(c);
  if (hdr_info->cies == nullptr) {
    // The table owns malloc'd copies of summaries, hence std::free as the routine that disposes of
    // them.
    hdr_info->cies = htab_try_create(1, cie_hash, cie_eq, std::free);
    if (hdr_info->cies == nullptr) return cie_rec;
  }
  void **slot = htab_find_slot(hdr_info->cies, c, HTAB_INSERT);
  if (slot == nullptr) return cie_rec;
  if (*slot == nullptr) {
    // The first CIE of its kind. Its copy keeps cie_inf pointing at the original record, so later
    // equal ones can find it.
    auto *copy = static_cast<cie_summary *>(std::malloc(sizeof(cie_summary)));
    if (copy == nullptr) return cie_rec;
    *copy = *c;
    *slot = copy;
    return cie_rec;
  }
  // A duplicate goes back to removed and remembers its replacement, which may lie in another input
  // section. The LSDA flag is passed on since the kept CIE now serves these FDEs as well; it
  // alters an encoding without changing any size, so a layout already made still holds.
  eh_record *kept = static_cast<cie_summary *>(*slot)->cie_inf;
  cie_rec->removed = 1;
  cie_rec->merged = 1;
  cie_rec->u.merged_with = kept;
  if (cie_rec->make_lsda_relative) kept->make_lsda_relative = 1;
  return kept;
}

// ---------------------------------------------------------------------------
// Deciding what stays.

bool _olib_elf_discard_section_eh_frame(olib *obj, olib_link_info *info, olib_section *sec,
                                        bool (*deleted_p)(uint64_t, void *), elf_reloc_cookie *cookie) {
  eh_section_edit *edit = edit_of(sec);
  eh_hdr_state *hdr_info = elf_eh_hdr_info(info);
  if (edit == nullptr || hdr_info == nullptr) return false;
  const unsigned ptr_size = address_size(obj, sec);
  const bool pic = olib_link_pic(info);
  // Counted over all sections together: ten warnings are printed in full, then one line says that
  // the rest is dropped.
  static unsigned encoding_warnings = 0;

  for (uint32_t i = 0; i < edit->count; ++i) {
    eh_record *rec = &edit->entry[i];
    if (rec->size == 4) continue;  // the caller decided about the terminator
    // CIEs are not judged here; they stay if a kept FDE refers to them. An FDE without a CIE
    // pointer had a zero range and remains removed.
    if (rec->cie || rec->u.cie_of_fde == nullptr) continue;
    bool keep;
    // Without relocations there is no symbol to ask about, so the range decides: it lies one
    // address width behind the start field, and zero means no code is left.
    if ((sec->flags & SEC_LINKER_CREATED) != 0 && cookie->rels == nullptr) {
      unsigned width = get_DW_EH_PE_width(rec->fde_encoding, ptr_size);
      uint8_t range[8] = {};
      keep = width <= 8 && olib_get_section_contents(obj, sec, range, rec->offset + 8 + width, width) &&
             read_value(obj, range, width, (rec->fde_encoding & 8) != 0) != 0;
    } else {
      // The first relocation of an FDE is the one on its start address, as the parser made sure.
      // The callback tells whether the symbol it names was discarded, and it reads the cookie's
      // cursor, which therefore has to be set first.
      cookie->rel = cookie->rels + rec->reloc_index;
      OLIB_ASSERT(cookie->rel < cookie->relend && cookie->rel->r_offset == rec->offset + 8);
      keep = !deleted_p(rec->offset + 8, cookie);
    }
    if (!keep) continue;
    // Absolute or aligned start addresses in position-independent output are not known until run
    // time, so a sorted table cannot be made. An FDE that will be turned pc-relative does not
    // count.
    if (pic && (((rec->fde_encoding & 0x70) == DW_EH_PE_absptr && !rec->make_relative) ||
                (rec->fde_encoding & 0x70) == DW_EH_PE_aligned)) {
      hdr_info->table = false;
      if (info->eh_frame_hdr_type != 0) {
        if (encoding_warnings < 10)
          _olib_error_handler("FDE encoding in %pB(%pA) prevents .eh_frame_hdr table being created", obj, sec);
        else if (encoding_warnings == 10)
          _olib_error_handler("further warnings about FDE encoding preventing .eh_frame_hdr generation dropped");
        ++encoding_warnings;
      }
    }
    rec->removed = 0;
    // This total fixes the size of the header and of the row array, so all sections must have been
    // through here before either is made.
    hdr_info->fde_count++;
    rec->u.cie_of_fde = find_merged_cie(obj, info, sec, hdr_info, cookie, rec->u.cie_of_fde);
  }
  edit->cies = nullptr;

  // Layout of what stays.
  uint64_t offset = 0;
  bool changed = false;
  for (uint32_t i = 0; i < edit->count; ++i) {
    eh_record *rec = &edit->entry[i];
    if (rec->removed) continue;
    // The id and length words take 8 bytes, so placing an FDE with 8-byte addresses on a multiple
    // of 8 also aligns its address fields. Other records need just 4, apart from a CIE with an
    // aligned 8-byte personality pointer.
    uint64_t align = 4;
    if (rec->cie && rec->per_encoding_aligned8) align = 8;
    if (!rec->cie && rec->size != 4) {
      unsigned width = get_DW_EH_PE_width(rec->fde_encoding, ptr_size);
      if (width > 4) align = width;
    }
    // Rounds up to the alignment: a record that ends at 21 is followed by an FDE with 8-byte
    // addresses at 24.
    offset = (offset + align - 1) & ~(align - 1);
    if (offset != rec->offset) changed = true;
    rec->new_offset = uint32_t(offset);
    // A CIE grows by a letter and a data byte for each addition, an FDE by one length byte. A CIE
    // with an empty string so gains 2 * (1 + 1) = 4 bytes and each of its FDEs 1.
    offset += rec->size + (rec->cie ? 2 * (rec->add_augmentation_size + rec->add_fde_encoding)
                                     : rec->add_augmentation_size);
  }
  // The size before editing is kept once and not overwritten later, because offsets in the input
  // are judged against it.
  if (sec->rawsize == 0) sec->rawsize = sec->size;
  const uint64_t new_size = (offset + 3) & ~uint64_t(3);
  if (new_size != sec->size) changed = true;
  sec->size = new_size;
  // True if any kept record moved or the size changed, which tells the caller that symbols in the
  // section may need to move.
  return changed;
}

// ---------------------------------------------------------------------------
// Offsets and symbols in edited sections.

static eh_record *record_at(eh_section_edit *edit, uint64_t offset) {
  // Finds the last record that starts at or before OFFSET, relying on the records being in input
  // order. Something before the first record is given to the first. The list must not be empty,
  // which both callers check.
  eh_record *first = edit->entry, *last = edit->entry + edit->count;
  eh_record *it = std::upper_bound(first, last, offset, [](uint64_t off, const eh_record &r) { return off < r.offset; });
  return it == first ? first : it - 1;
}

// Translates an input offset to its place in the edited section. Two special results exist: -1 for
// a place in a removed record, and -2 for an address field that the writer turns pc-relative.
uint64_t _olib_elf_eh_frame_section_offset(olib *, olib_link_info *, olib_section *sec, uint64_t offset) {
  eh_section_edit *edit = edit_of(sec);
  if (edit == nullptr || edit->count == 0) return offset;
  const uint64_t raw = sec->rawsize != 0 ? sec->rawsize : sec->size;
  // Places at or past the old end keep their distance from the end: with an old size of 100 and a
  // new one of 80, offset 100 becomes 80.
  if (offset >= raw) return offset - raw + sec->size;
  eh_record *rec = record_at(edit, offset);
  if (offset < rec->offset || offset >= uint64_t(rec->offset) + rec->size + 8) OLIB_ASSERT(false);
  if (rec->removed) return uint64_t(-1);
  if (rec->cie && rec->make_per_encoding_relative && offset == rec->offset + 8u + rec->personality_offset)
    return uint64_t(-2);
  if (!rec->cie && rec->make_relative && offset == rec->offset + 8u) return uint64_t(-2);
  if (!rec->cie && rec->u.cie_of_fde != nullptr && rec->u.cie_of_fde->make_lsda_relative &&
      offset == rec->offset + 8u + rec->lsda_offset)
    return uint64_t(-2);
  if (!rec->cie && rec->make_relative && rec->set_loc != nullptr)
    for (uint32_t k = 1; k <= rec->set_loc[0]; ++k)
      if (offset == rec->offset + 8u + rec->set_loc[k]) return uint64_t(-2);
  // A CIE's personality pointer lies behind both the new letters and the new data bytes, so it
  // moves by the full growth. An FDE that gains a length byte has its fields behind that byte
  // moved by one.
  uint64_t inserted = rec->cie ? 2 * (rec->add_augmentation_size + rec->add_fde_encoding) : rec->add_augmentation_size;
  return offset + rec->new_offset - rec->offset + inserted;
}

// How far a symbol at VALUE in SEC moves.
static int64_t offset_adjust(uint64_t value, olib_section *sec) {
  eh_section_edit *edit = edit_of(sec);
  if (edit == nullptr || edit->count == 0) return 0;
  eh_record *rec = record_at(edit, value);
  int64_t delta;
  if (!rec->removed) {
    delta = int64_t(rec->new_offset) - int64_t(rec->offset);
  } else if (rec->cie && rec->merged) {
    // The symbol follows the merged CIE to the one that replaced it, perhaps in another input
    // section, so output offsets are part of the distance. With the kept CIE at 0x100 in the
    // output and this one at 0x300 + 0x10, the move is -0x210.
    eh_record *kept = rec->u.merged_with;
    delta = int64_t(kept->new_offset + kept->u.sec->output_offset) - int64_t(rec->offset + sec->output_offset);
  } else {
    // For a removed record the symbol goes by the distance to the next kept record, or to the end
    // of the section when none follows.
    uint64_t next = sec->size;
    for (eh_record *r = rec + 1; r < edit->entry + edit->count; ++r)
      if (!r->removed) {
        next = r->new_offset;
        break;
      }
    return int64_t(next) - int64_t(rec->offset);
  }
  const uint64_t o = value - rec->offset;
  if (rec->cie) {
    // Nine bytes (length, id, version) come before the string. Past the string a symbol moves by
    // the new letters, and past the augmentation data by the new data bytes as well.
    const unsigned e = rec->add_augmentation_size + rec->add_fde_encoding;
    if (e > 0 && o > 9u + rec->aug_str_len) delta += e;
    if (e > 0 && o > 9u + rec->aug_str_len + rec->aug_data_len) delta += e;
  } else if (rec->add_augmentation_size && o > 12 &&
             o > 8 + 2 * uint64_t(get_DW_EH_PE_width(rec->fde_encoding, address_size(sec->owner, sec)))) {
    // The added length byte sits right behind the two address fields. With 4-byte addresses that
    // is 16 bytes into the record, and with the narrowest ones, 2 bytes, it is 12, which makes the
    // first test a cheap filter.
    delta += 1;
  }
  return delta;
}

uint64_t _olib_elf_eh_frame_symbol_value(olib_section *sec, uint64_t value) {
  if (edit_of(sec) == nullptr) return value;
  return uint64_t(int64_t(value) + offset_adjust(value, sec));
}

bool _olib_elf_adjust_eh_frame_global_symbol(elf_link_hash_entry *h, void *) {
  // Symbols without a definition have no section to move in. The return value is true in all cases
  // so that the traversal goes on.
  if (h->root.type != olib_link_hash_defined && h->root.type != olib_link_hash_defweak) return true;
  olib_section *sec = h->root.u.def.section;
  // The old value is read as an input offset and replaced by an output one, so a symbol must pass
  // through here just once for a given layout.
  if (sec != nullptr) h->root.u.def.value = _olib_elf_eh_frame_symbol_value(sec, h->root.u.def.value);
  return true;
}

// ---------------------------------------------------------------------------
// Writing.

// The pc-relative form of ENCODING; an absolute pointer first gets its
// size written out.
static uint8_t make_pc_relative(uint8_t encoding, unsigned ptr_size) {
  // The mask leaves out the indirect bit, so 0x80 is treated like 0x00. The size is written as a
  // signed format because the distance may be negative: with 8-byte pointers 0x00 becomes 0x0c and
  // finally 0x1c. Encodings that name a format keep it, as 0x03 does in becoming 0x13.
  if ((encoding & 0x7f) == DW_EH_PE_absptr) switch (ptr_size) {
      case 2: encoding |= 0x0a; break;  // sdata2
      case 4: encoding |= 0x0b; break;  // sdata4
      case 8: encoding |= 0x0c; break;  // sdata8
      default: break;
    }
  return uint8_t(encoding | DW_EH_PE_pcrel);
}

// Rewrites a kept CIE at its new place in CONTENTS (BASE: the output address
// of CONTENTS): the FDE and LSDA encodings that become pc-relative, the
// added 'z' and 'R' entries with their data, and the personality pointer,
// either made pc-relative or, when it was already, kept pointing at the same
// routine from its new place.  The record was checked when read; the walk
// still stops rather than leave the record.
static void edit_cie(olib *obj, const eh_record *rec, uint8_t *contents, uint64_t base, unsigned ptr_size) {
  // Three tasks as bits: 1 for the FDE encoding, 2 for the LSDA encoding, 4 for the personality
  // pointer. Each is cleared when done, and the walk over the letters ends early once none is
  // left.
  unsigned actions = (rec->make_relative ? 1u : 0u) | (rec->make_lsda_relative ? 2u : 0u) |
                     (rec->per_encoding_relative ? 4u : 0u);
  const unsigned e = rec->add_augmentation_size + rec->add_fde_encoding;
  uint8_t *const buf = contents + rec->new_offset;
  // The size from before the additions. The end is moved along with the data when bytes are
  // inserted.
  uint8_t *end = buf + rec->size;
  if (rec->aug_str_len == 0 || 9u + rec->aug_str_len > rec->size) return;
  uint8_t *aug = buf + 9;
  const uint8_t *q = aug + rec->aug_str_len;
  uint64_t ignore;
  int64_t signed_ignore;
  if (!read_uleb128(&q, end, &ignore) || !read_sleb128(&q, end, &signed_ignore)) return;
  if (buf[8] == 1 ? !skip_bytes(&q, end, 1) : !read_uleb128(&q, end, &ignore)) return;
  uint8_t *data = buf + (q - buf);
  // An existing 'z' stays first in the string, so new letters go behind it and just its length
  // byte grows.
  if (*aug == 'z') {
    // The augmentation data length: one byte, as parsing made sure.
    if (data >= end) return;
    *data++ += uint8_t(e);
    ++aug;
  }
  if (e != 0) {
    // Opens two gaps of E bytes, one before the letters and one before the data. The tail must
    // move first and by twice as much; moving the letters first would overwrite the start of the
    // data.
    std::memmove(data + 2 * e, data, size_t(end - data));
    std::memmove(aug + e, aug, size_t(data - aug));
    end += 2 * e;
    uint8_t *letter = aug;
    // Now at the second gap. For an empty string with E = 2 the gaps receive "zR" as letters and,
    // as data, the length 1 followed by the encoding.
    data += e;
    if (rec->add_augmentation_size) {
      *letter++ = 'z';
      *data++ = uint8_t(e - 1);
    }
    if (rec->add_fde_encoding) {
      *letter++ = 'R';
      *data++ = make_pc_relative(DW_EH_PE_absptr, ptr_size);
      // The encoding just written is already pc-relative, so no 'R' remains to be changed.
      actions &= ~1u;
    }
    // The walk goes on with the letters that were there before, whose data begins right after the
    // inserted bytes.
    aug = letter;
  }
  for (; actions != 0 && *aug != 0 && data < end; ++aug) {
    switch (*aug) {
      case 'L':
        if (actions & 2u) {
          OLIB_ASSERT(*data == rec->lsda_encoding);
          *data = make_pc_relative(*data, ptr_size);
          actions &= ~2u;
        }
        ++data;
        break;
      case 'P': {
        // Changed before the width is taken, so the value is read by the encoding that will stand
        // in the output. An absolute pointer keeps its width in this change.
        if (rec->make_per_encoding_relative) *data = make_pc_relative(*data, ptr_size);
        const uint8_t encoding = *data++;
        const unsigned width = get_DW_EH_PE_width(encoding, ptr_size);
        OLIB_ASSERT(width != 0);
        OLIB_ASSERT(((encoding & 0x70) == DW_EH_PE_pcrel) == bool(rec->per_encoding_relative));
        if (width == 0) return;
        // Repeats the padding rule of the parser, counted from the start of the section. It gives
        // the same gap because the layout kept such a CIE aligned.
        if ((encoding & 0x70) == DW_EH_PE_aligned) data = contents + (uint64_t(data - contents) + width - 1) / width * width;
        if (uint64_t(end - data) < width) return;
        if (actions & 4u) {
          uint64_t value = read_value(obj, data, width, (encoding & 8) != 0);
          // An absolute pointer becomes the distance from its own address. One that was relative
          // already has the field's movement taken out: a CIE that goes from 0x40 to 0x20 without
          // additions needs 0x20 added to reach the same routine.
          if (rec->make_per_encoding_relative)
            value -= base + uint64_t(data - contents);
          else
            value += uint64_t(rec->offset) - rec->new_offset - 2 * e;
          write_value(obj, data, value, width);
          actions &= ~4u;
        }
        data += width;
        break;
      }
      case 'R':
        if (actions & 1u) {
          OLIB_ASSERT(*data == rec->fde_encoding);
          *data = make_pc_relative(*data, ptr_size);
          actions &= ~1u;
        }
        ++data;
        break;
      case 'S':
      case 'B': break;
      default: OLIB_ASSERT(false); return;
    }
  }
}

// Runs on relocated contents. It moves the kept records to their new places, then fixes lengths,
// CIE pointers and addresses one record at a time, and collects a row for the search table from
// each FDE. A section without records is copied as it is.
bool _olib_elf_write_section_eh_frame(olib *output, olib_link_info *info, olib_section *sec, uint8_t *contents) {
  olib_section *osec = sec->output_section;
  eh_section_edit *edit = edit_of(sec);
  eh_hdr_state *hdr_info = elf_eh_hdr_info(info);
  if (edit == nullptr || hdr_info == nullptr)
    return olib_set_section_contents(output, osec, contents, int64_t(sec->output_offset), sec->size);
  olib *obj = sec->owner;
  const unsigned ptr_size = address_size(obj, sec);
  OLIB_ASSERT(ptr_size != 0);
  // CONTENTS holds the input's bytes. The edited section may be larger:
  // padding to the output alignment, and records realigned to their 8-byte
  // address fields (as the large code model writes them) or given an
  // added encoding. Then the records are edited in a copy of that size.
  const uint64_t raw = sec->rawsize != 0 ? sec->rawsize : sec->size;
  std::vector<uint8_t> grown;
  if (sec->size > raw) {
    grown.assign(sec->size, 0);
    std::memcpy(grown.data(), contents, raw);
    contents = grown.data();
  }
  const uint64_t room = std::max(raw, sec->size);
  // Allocated by the first edited section to be written, when the number of FDEs is final. If the
  // allocation fails the array stays null, no rows are collected and the header goes out without a
  // table.
  if (hdr_info->table && hdr_info->array == nullptr && hdr_info->fde_count != 0) {
    hdr_info->array = static_cast<eh_hdr_row *>(std::calloc(hdr_info->fde_count, sizeof(eh_hdr_row)));
    hdr_info->compact = false;
  }

  // Records move towards the start (or, with alignment, a little on): the
  // ones moving up go first from the end, then the others from the start.
  for (uint32_t i = 0; i < edit->count; ++i) {
    const eh_record *r = &edit->entry[i];
    // Checked for all records before any byte is moved, so a failure here leaves the contents
    // untouched.
    if (!r->removed && uint64_t(r->new_offset) + r->size > room) {
      _olib_error_handler("%pB: section `%pA' grows when edited", obj, sec);
      olib_set_error(olib_error_invalid_operation);
      return false;
    }
  }
  // Going backwards, a record can only land on the old places of later ones, which have already
  // moved up. A later record that moves down begins, in its old place, behind the new end of this
  // one.
  for (uint32_t i = edit->count; i-- > 0;) {
    eh_record *r = &edit->entry[i];
    if (!r->removed && r->new_offset > r->offset) std::memmove(contents + r->new_offset, contents + r->offset, r->size);
  }
  for (uint32_t i = 0; i < edit->count; ++i) {
    eh_record *r = &edit->entry[i];
    if (!r->removed && r->new_offset < r->offset) std::memmove(contents + r->new_offset, contents + r->offset, r->size);
  }

  // The output address of the first byte of CONTENTS, so adding a new offset gives the address of
  // a field.
  const uint64_t base = osec->vma + sec->output_offset;
  bool ok = true;
  for (uint32_t i = 0; i < edit->count; ++i) {
    eh_record *rec = &edit->entry[i];
    if (rec->removed) continue;
    uint8_t *buf = contents + rec->new_offset;
    if (rec->size == 4) continue;  // the terminator
    // Each record is stretched up to the next kept one, which makes alignment gaps part of it.
    // With a start at 24 and the next record at 64 it spans 40 bytes, and its length word says 36.
    uint64_t next = sec->size;
    for (uint32_t j = i + 1; j < edit->count; ++j)
      if (!edit->entry[j].removed) {
        next = edit->entry[j].new_offset;
        break;
      }
    const uint64_t out_len = next - rec->new_offset;
    obj->target->put_32(out_len - 4, buf);
    // Zeros are nops, so the stretched part is harmless to a reader. Bytes inserted further down
    // are shifted into this room.
    std::memset(buf + rec->size, 0, std::min(next, room) - rec->new_offset - rec->size);
    if (rec->cie) {
      // In a relocatable link the encodings stay as they were, and a CIE just gets its new length.
      if (!olib_link_relocatable(info) &&
          (rec->make_relative || rec->make_lsda_relative || rec->per_encoding_relative))
        edit_cie(obj, rec, contents, base, ptr_size);
      continue;
    }

    // This may be a CIE of another input section. The stored pointer is the distance from the
    // FDE's id field to the CIE, so both sides are taken as offsets in the output section: a field
    // at 0x124 and a CIE at 0x40 give 0xe4.
    eh_record *cie = rec->u.cie_of_fde;
    olib_section *cie_sec = cie->u.sec;
    obj->target->put_32((rec->new_offset + sec->output_offset + 4) - (cie->new_offset + cie_sec->output_offset),
                        buf + 4);
    if (olib_link_relocatable(info)) continue;
    const unsigned width = get_DW_EH_PE_width(rec->fde_encoding, ptr_size);
    const bool is_signed = (rec->fde_encoding & 8) != 0;
    uint64_t value = read_value(obj, buf + 8, width, is_signed);
    uint64_t address = value;
    // Zero is left as it is; adjusting it would turn it into a distance that points somewhere.
    if (value != 0) {
      switch (rec->fde_encoding & 0x70) {
        case DW_EH_PE_pcrel:
          // The contents were relocated for the old position, so the real address is counted from
          // there. The stored value is then corrected by the distance the record moved.
          address = value + base + rec->offset + 8;
          value += uint64_t(rec->offset) - rec->new_offset;
          break;
        case DW_EH_PE_datarel: {
          const unsigned machine = get_elf_backend_data(output)->elf_machine_code;
          constexpr unsigned machine_arm = 40;
          if (machine == EM_AARCH64 || machine == machine_arm)
            _olib_error_handler("DW_EH_PE_datarel unspecified for this architecture");
          // Data-relative values count from the address of the GOT symbol, so moving the record
          // changes nothing in the field and the symbol matters just for the table row.
          const elf_link_hash_entry *got = elf_hash_table(info)->hgot;
          if (got != nullptr &&
              (got->root.type == olib_link_hash_defined || got->root.type == olib_link_hash_defweak))
            address = value + got->root.u.def.value + output_address(got->root.u.def.section);
          else
            OLIB_ASSERT(false);
          break;
        }
        case DW_EH_PE_textrel: OLIB_ASSERT(hdr_info->array == nullptr); break;
        default: break;
      }
      // An absolute address becomes the distance from the field.
      if (rec->make_relative) value -= base + rec->new_offset + 8;
      write_value(obj, buf + 8, value, width);
    }
    // The bound protects the array, which has room for the FDEs that the discard step counted.
    if (hdr_info->array != nullptr && hdr_info->array_count < hdr_info->fde_count) {
      eh_hdr_row &row = hdr_info->array[hdr_info->array_count++];
      // The sum may carry past 32 bits when a negative distance was sign-extended, so it is cut
      // back to the target's address size. Otherwise sorting would misplace the row.
      row.initial_loc = ptr_size == 4 ? uint32_t(address) : address;
      // The range is a length and is read as unsigned, whatever the sign bit of the encoding says.
      row.range = read_value(obj, buf + 8 + width, width, false);
      row.fde = base + rec->new_offset;
    }
    const bool lsda_pcrel = (rec->lsda_encoding & 0x70) == DW_EH_PE_pcrel;
    if (lsda_pcrel || cie->make_lsda_relative) {
      const unsigned lw = get_DW_EH_PE_width(rec->lsda_encoding, ptr_size);
      uint8_t *at = buf + 8 + rec->lsda_offset;
      uint64_t v = read_value(obj, at, lw, (rec->lsda_encoding & 8) != 0);
      // Zero stands for "no LSDA" and must stay zero. Others are corrected for the move if they
      // were pc-relative, or made relative to their own field if the CIE's encoding has been
      // switched.
      if (v != 0) {
        if (lsda_pcrel)
          v += uint64_t(rec->offset) - rec->new_offset;
        else
          v -= base + rec->new_offset + 8 + rec->lsda_offset;
        write_value(obj, at, v, lw);
      }
    } else if (rec->add_augmentation_size) {
      // The CIE gained a 'z': every FDE gets an empty augmentation.
      uint8_t *aug = buf + 8 + 2 * width;
      // The layout reserved one byte for this. Everything behind the two address fields moves up
      // by one, and the byte set free becomes the length 0.
      std::memmove(aug + 1, aug, rec->size - 8 - 2 * width);
      *aug = 0;
    }
    if (rec->set_loc != nullptr) {
      const unsigned inserted = rec->add_augmentation_size;
      for (uint32_t k = 1; k <= rec->set_loc[0]; ++k) {
        // The operands lie behind the augmentation, so an inserted length byte has moved them too
        // and must be added here.
        const uint64_t at_offset = uint64_t(rec->new_offset) + 8 + inserted + rec->set_loc[k];
        uint8_t *at = contents + at_offset;
        uint64_t v = read_value(obj, at, width, is_signed);
        if (v == 0) continue;
        // Takes out the movement of the operand, which is the record's shift together with the
        // inserted byte.
        if ((rec->fde_encoding & 0x70) == DW_EH_PE_pcrel) v += uint64_t(rec->offset) + 8 - (at_offset - rec->set_loc[k]);
        if (rec->make_relative) v -= base + at_offset;
        write_value(obj, at, v, width);
      }
    }
  }
  const uint64_t kept = std::min(sec->size, room);
  ok = olib_set_section_contents(output, osec, contents, int64_t(sec->output_offset), kept) && ok;
  if (sec->size > kept) {
    const std::vector<uint8_t> padding(sec->size - kept);
    ok = olib_set_section_contents(output, osec, padding.data(), int64_t(sec->output_offset + kept), padding.size()) &&
         ok;
  }
  return ok;
}

// ---------------------------------------------------------------------------
// The header.

bool _olib_elf_eh_frame_present(olib_link_info *info) {
  // Sections of 8 bytes or fewer do not count: they have no room for a real record, at most for
  // terminators. Those sent to the absolute section are discarded.
  for (olib *in = info->inputs; in != nullptr; in = in->link_next)
    for (olib_section *s = in->sections; s != nullptr; s = s->next)
      if (std::strcmp(s->name, ".eh_frame") == 0 && s->size > 8 && s->output_section != nullptr &&
          !olib_is_abs_section(s->output_section))
        return true;
  return false;
}

// ---------------------------------------------------------------------------
// Compact unwind tables. An .eh_frame_entry section describes one code
// section, which its first relocation names; the section follows that code
// section's fate and is collected for the compact header.

bool _olib_elf_parse_eh_frame_entry(olib_link_info *info, olib_section *sec, elf_reloc_cookie *cookie) {
  // Nothing to do counts as success; false is kept for an entry whose code section cannot be
  // found.
  if (sec->size == 0 || sec->info_type != SEC_INFO_TYPE_NONE ||
      (sec->output_section != nullptr && olib_is_abs_section(sec->output_section)))
    return true;
  if (cookie->rel == nullptr || cookie->rel == cookie->relend) return false;
  const uint64_t r_symndx = cookie->rel->r_info >> cookie->r_sym_shift;
  if (r_symndx == 0) return false;
  // The section of the first relocation's symbol is the code that this table describes.
  olib_section *text = _olib_elf_section_for_symbol(cookie, r_symndx, false);
  if (text == nullptr) return false;
  eh_hdr_state *hdr_info = elf_eh_hdr_info(info);
  if (hdr_info == nullptr) return false;
  // Links the code to its table, while sec_info further down links the table back to the code.
  if (!elf_links_set(text, &elf_section_links::eh_frame_entry, sec)) return false;
  // If the code is discarded its table must go as well. It is still collected, and taken out when
  // the list is sorted.
  if (text->output_section != nullptr && olib_is_abs_section(text->output_section))
    sec->flags |= SEC_EXCLUDE;
  sec->info_type = SEC_INFO_TYPE_EH_FRAME_ENTRY;
  elf_section_data_of(sec)->sec_info = text;
  // Grows the list by doubling: 2, 4, 8 and so on. In a link with compact tables array_count
  // counts these sections and not rows of the search table.
  if (hdr_info->array_count == hdr_info->entry_slots) {
    const uint32_t slots = hdr_info->entry_slots == 0 ? 2 : hdr_info->entry_slots * 2;
    auto *grown = static_cast<olib_section **>(std::realloc(hdr_info->entries, sizeof(olib_section *) * slots));
    if (grown == nullptr) {
      OLIB_ASSERT(grown != nullptr);
      return false;
    }
    hdr_info->entries = grown;
    hdr_info->entry_slots = slots;
    hdr_info->compact = true;
  }
  hdr_info->entries[hdr_info->array_count++] = sec;
  return true;
}

bool olib_elf_parse_eh_frame_entries(olib *, olib_link_info *info) {
  for (olib *obj = info->inputs; obj != nullptr; obj = obj->link_next) {
    if (!olib_is_elf(obj) || obj->sections == nullptr || obj->sections->info_type == SEC_INFO_TYPE_JUST_SYMS)
      continue;
    elf_reloc_cookie cookie;
    if (!init_reloc_cookie(&cookie, info, obj)) return false;
    for (olib_section *sec = obj->sections; sec != nullptr; sec = sec->next) {
      // Compares the first 15 characters, the whole length of the name, so sections with a suffix
      // after it match too.
      if (std::strncmp(sec->name, ".eh_frame_entry", 15) != 0) continue;
      elf_internal_rela *relocs = nullptr;
      if (sec->reloc_count != 0) {
        relocs = _olib_elf_link_read_relocs(obj, sec, nullptr, nullptr, info->keep_memory);
        if (relocs == nullptr) continue;
      }
      cookie.rels = cookie.rel = relocs;
      cookie.relend = relocs != nullptr ? relocs + sec->reloc_count : nullptr;
      _olib_elf_parse_eh_frame_entry(info, sec, &cookie);
      // The relocations are freed here unless the section itself holds on to them.
      if (relocs != nullptr && elf_section_data_of(sec)->relocs != relocs) std::free(relocs);
      // Cleared so that the cookie no longer refers to relocations that may just have been freed.
      cookie.rels = cookie.rel = cookie.relend = nullptr;
    }
    fini_reloc_cookie_for_section(&cookie, obj->sections);
  }
  return true;
}

namespace {

// The code section an .eh_frame_entry section covers.
olib_section *eh_frame_entry_code(olib_section *sec) {
  return static_cast<olib_section *>(elf_section_data_of(sec)->sec_info);
}

}  // namespace

// The entries that stay are put in the order of their code; an entry whose
// code is not followed at once by the next entry's code (and the last one)
// gets room for a terminator that marks the code after it as not
// unwindable.
bool _olib_elf_end_eh_frame_parsing(olib_link_info *info) {
  eh_hdr_state *hdr_info = elf_eh_hdr_info(info);
  if (info->eh_frame_hdr_type != EH_FRAME_HDR_COMPACT || hdr_info == nullptr || hdr_info->array_count == 0)
    return false;
  olib_section **entries = hdr_info->entries;
  // Takes out the excluded tables before the neighbours are compared, so a dropped one does not
  // count as following code.
  olib_section **kept_end = std::remove_if(entries, entries + hdr_info->array_count,
                                           [](const olib_section *sec) { return (sec->flags & SEC_EXCLUDE) != 0; });
  hdr_info->array_count = uint32_t(kept_end - entries);
  // Sorted by the final addresses of the code, so the output offsets of the code sections must be
  // set before this runs.
  std::stable_sort(entries, kept_end, [](olib_section *a, olib_section *b) {
    return output_address(eh_frame_entry_code(a)) < output_address(eh_frame_entry_code(b));
  });
  for (uint32_t i = 0; i < hdr_info->array_count; ++i) {
    olib_section *sec = entries[i];
    const olib_section *code = eh_frame_entry_code(sec);
    // The next code must begin exactly where this one ends. Even a small alignment gap counts as
    // code that cannot be unwound and gets a terminator.
    const bool followed = i + 1 < hdr_info->array_count &&
                          output_address(code) + code->size == output_address(eh_frame_entry_code(entries[i + 1]));
    // The size is worked out from the saved original each time, so running this again after
    // another layout does not add the 8 bytes twice.
    if (sec->rawsize == 0) sec->rawsize = sec->size;
    sec->size = followed ? sec->rawsize : sec->rawsize + 8;
  }
  return true;
}

bool _olib_elf_write_section_eh_frame_entry(olib *output, olib_link_info *info, olib_section *sec, uint8_t *contents) {
  if (sec->rawsize == 0) sec->rawsize = sec->size;
  OLIB_ASSERT(sec->info_type == SEC_INFO_TYPE_EH_FRAME_ENTRY);
  olib_section *code = eh_frame_entry_code(sec);
  if ((sec->flags & SEC_EXCLUDE) != 0 || code == nullptr || (code->flags & SEC_EXCLUDE) != 0) return true;
  if (!olib_set_section_contents(output, sec->output_section, contents, int64_t(sec->output_offset), sec->rawsize))
    return false;

  // Each entry's first word is its code's address relative to the entry.
  const olib_target *t = sec->owner->target;
  int64_t last = 0;
  // Entries are pairs of 4-byte words. Adding the entry's own offset makes the first word relative
  // to the section start, so that entries can be compared: a word of 0x100 at offset 8 means
  // 0x108. The addresses must rise strictly from entry to entry.
  for (uint64_t off = 0; off + 8 <= sec->rawsize; off += 8) {
    const int64_t at = int64_t(t->get_signed_32(contents + off)) + int64_t(off);
    if (off != 0 && at <= last) {
      _olib_error_handler("%pB: %pA not in order", sec->owner, sec);
      olib_set_error(olib_error_bad_value);
      return false;
    }
    last = at;
  }
  // Where the code ends, relative to the start of the entries.
  const int64_t code_end = int64_t((output_address(code) + code->size) & ~uint64_t(1)) - int64_t(output_address(sec));
  if ((code_end & 1) != 0) {
    _olib_error_handler("%pB: %pA invalid input section size", sec->owner, sec);
    olib_set_error(olib_error_bad_value);
    return false;
  }
  // The last entry must begin before the end of the code it describes.
  if (sec->rawsize >= 8 && last >= code_end) {
    _olib_error_handler("%pB: %pA points past end of text section", sec->owner, sec);
    olib_set_error(olib_error_bad_value);
    return false;
  }
  // Another table follows directly, so no room was set aside for a terminator.
  if (sec->size == sec->rawsize) return true;

  // The terminator: the end of the code, and the back end's word that says
  // nothing after it can be unwound.
  OLIB_ASSERT(sec->size == sec->rawsize + 8);
  const elf_backend_data *bed = get_elf_backend_data(output);
  auto cant_unwind = elf_hook_as<uint32_t (*)(olib_link_info *)>(bed->cant_unwind_opcode);
  if (cant_unwind == nullptr) {
    _olib_error_handler("%pB: %pA: compact unwind tables are not supported for this target", sec->owner, sec);
    olib_set_error(olib_error_invalid_operation);
    return false;
  }
  uint8_t terminator[8];
  // The word is relative to its own position, which is RAWSIZE behind the section start: a code
  // end of 0x500 with 0x18 bytes of entries is stored as 0x4e8.
  t->put_32(uint64_t(code_end - int64_t(sec->rawsize)), terminator);
  t->put_32(cant_unwind(info), terminator + 4);
  return olib_set_section_contents(output, sec->output_section, terminator,
                                   int64_t(sec->output_offset + sec->rawsize), sizeof terminator);
}

bool _olib_elf_eh_frame_entry_present(olib_link_info *info) {
  // The counterpart for compact tables. Excluded sections do not count, so a link whose tables all
  // went with their code needs no header.
  for (olib *in = info->inputs; in != nullptr; in = in->link_next)
    for (olib_section *s = in->sections; s != nullptr; s = s->next)
      if (std::strncmp(s->name, ".eh_frame_entry", 15) == 0 && (s->flags & SEC_EXCLUDE) == 0 &&
          s->output_section != nullptr && !olib_is_abs_section(s->output_section))
        return true;
  return false;
}

bool _olib_elf_maybe_strip_eh_frame_hdr(olib_link_info *info) {
  eh_hdr_state *hdr_info = elf_eh_hdr_info(info);
  if (hdr_info == nullptr || hdr_info->hdr_sec == nullptr) return true;
  olib_section *hdr = hdr_info->hdr_sec;
  // The header is dropped if it was discarded itself, was not asked for, or would have no unwind
  // sections of its kind to point to. Clearing hdr_sec makes the later sizing and writing steps
  // pass it over.
  if ((hdr->output_section != nullptr && olib_is_abs_section(hdr->output_section)) ||
      info->eh_frame_hdr_type == EH_FRAME_HDR_NONE ||
      (info->eh_frame_hdr_type == EH_FRAME_HDR_SEARCH && !_olib_elf_eh_frame_present(info)) ||
      (info->eh_frame_hdr_type == EH_FRAME_HDR_COMPACT && !_olib_elf_eh_frame_entry_present(info))) {
    hdr->flags |= SEC_EXCLUDE;
    hdr_info->hdr_sec = nullptr;
    return true;
  }
  if (info->eh_frame_hdr_type == EH_FRAME_HDR_COMPACT) {
    // The AArch64 back end has no compact unwind encoding.
    _olib_error_handler("%pB: compact .eh_frame_hdr tables are not supported for this target", hdr->owner);
    olib_set_error(olib_error_invalid_operation);
    return false;
  }
  // The symbol marks the start of the header for start-up code. It is given hidden visibility and
  // made local, so it does not leave the output.
  olib_link_hash_entry *bh = nullptr;
  if (!_olib_generic_link_add_one_symbol(info, hdr->owner, "__GNU_EH_FRAME_HDR", SYM_LOCAL, hdr, 0, nullptr, false,
                                         false, &bh))
    return false;
  auto *h = reinterpret_cast<elf_link_hash_entry *>(bh);
  h->def_regular = 1;
  h->other = uint8_t((h->other & ~3u) | STV_HIDDEN_VIS);
  const elf_backend_data *bed = get_elf_backend_data(hdr->owner);
  if (auto hide = elf_hook_as<elf_hide_symbol_fn>(bed->elf_backend_hide_symbol))
    hide(info, h, true);
  else
    _olib_elf_link_hash_hide_symbol(info, h, true);
  // Starts out hopeful: later steps can only turn this off. It therefore has to run before the
  // .eh_frame sections are read, or it would undo a refusal.
  hdr_info->table = true;
  return true;
}

bool _olib_elf_discard_section_eh_frame_hdr(olib *output, olib_link_info *info) {
  eh_hdr_state *hdr_info = elf_eh_hdr_info(info);
  if (hdr_info == nullptr) return false;
  // All merging is over by now, so the table and its copied summaries can go.
  if (hdr_info->cies != nullptr) {
    htab_delete(hdr_info->cies);
    hdr_info->cies = nullptr;
  }
  olib_section *sec = hdr_info->hdr_sec;
  if (sec == nullptr) return false;
  // Eight bytes hold the version, three encodings and the pointer to .eh_frame. A table adds a
  // 4-byte count and 8 bytes for each FDE, so three FDEs make 8 + 4 + 24 = 36.
  sec->size = 8;
  if (hdr_info->table) sec->size += 4 + uint64_t(hdr_info->fde_count) * 8;
  elf_tdata(output)->o->eh_frame_hdr = sec;
  return true;
}

unsigned _olib_elf_eh_frame_address_size(olib *obj, const olib_section *) {
  return elf_elfheader(obj)->e_ident[EI_CLASS] == ELFCLASS64 ? 8 : 4;
}

bool _olib_elf_can_make_relative(olib *, olib_link_info *, olib_section *) { return true; }

// The default encoding: the distance from the place where the pointer is stored to the target. The
// return value is the encoding byte for the header, which a back end's own version may choose
// differently.
unsigned _olib_elf_encode_eh_address(olib *, olib_link_info *, olib_section *osec, uint64_t offset,
                                     olib_section *loc_sec, uint64_t loc_offset, uint64_t *encoded) {
  *encoded = osec->vma + offset - (loc_sec->output_section->vma + loc_sec->output_offset + loc_offset);
  return 0x1b;  // pc-relative, signed 4 bytes
}

bool _olib_elf_write_section_eh_frame_hdr(olib *output, olib_link_info *info) {
  eh_hdr_state *hdr_info = elf_eh_hdr_info(info);
  if (hdr_info == nullptr || info->eh_frame_hdr_type == EH_FRAME_HDR_NONE || hdr_info->hdr_sec == nullptr)
    return true;
  olib_section *sec = hdr_info->hdr_sec;
  if (sec->output_section == nullptr || olib_is_abs_section(sec->output_section)) return true;
  // A table is written just when every counted FDE has delivered its row. If a row is missing, the
  // encodings below say omit, so a reader does not rely on an incomplete table.
  const bool table = hdr_info->array != nullptr && hdr_info->array_count == hdr_info->fde_count;
  // The section keeps the size it was given; what the header leaves out
  // is written as zeros.
  std::vector<uint8_t> buf(std::max<uint64_t>(sec->size, 8));
  olib_section *eh = olib_get_section_by_name(output, ".eh_frame");
  if (eh == nullptr) {
    std::free(hdr_info->array);
    hdr_info->array = nullptr;
    return false;
  }
  const olib_target *t = output->target;
  buf[0] = 1;
  uint64_t value = 0;
  using encode_fn = unsigned (*)(olib *, olib_link_info *, olib_section *, uint64_t, olib_section *, uint64_t,
                                 uint64_t *);
  const elf_backend_data *bed = get_elf_backend_data(output);
  encode_fn encode = elf_hook_as<encode_fn>(bed->elf_backend_encode_eh_address);
  if (encode == nullptr) encode = _olib_elf_encode_eh_address;
  // The pointer field is 4 bytes into the header, which is the origin its distance is counted
  // from.
  buf[1] = uint8_t(encode(output, info, eh, 0, sec, 4, &value));
  // The count is an unsigned 4-byte number and the rows are signed 4-byte distances from the
  // header. Without a table both encodings, and the one before the rows, say omit.
  buf[2] = table ? 0x03 : 0xff;
  buf[3] = table ? 0x3b : 0xff;
  t->put_32(value, &buf[4]);
  bool ok = true;
  if (table && 12 + 8 * uint64_t(hdr_info->fde_count) <= buf.size()) {
    t->put_32(hdr_info->fde_count, &buf[8]);
    eh_hdr_row *rows = hdr_info->array;
    // Readers search by bisection, so the rows must rise by start address. Equal starts are
    // ordered by range to keep the result well defined.
    std::sort(rows, rows + hdr_info->array_count, [](const eh_hdr_row &a, const eh_hdr_row &b) {
      return a.initial_loc != b.initial_loc ? a.initial_loc < b.initial_loc : a.range < b.range;
    });
    const uint64_t at = sec->output_section->vma;
    const bool wide = elf_elfheader(output)->e_ident[EI_CLASS] == ELFCLASS64;
    bool overflow = false, overlap = false;
    for (uint32_t i = 0; i < hdr_info->array_count; ++i) {
      const uint64_t loc = rows[i].initial_loc - at, fde = rows[i].fde - at;
      // A distance must survive being cut to 32 bits and sign-extended again. 0x80000000 comes
      // back as 0xffffffff80000000 and so counts as overflow. On a 32-bit target the wrap is part
      // of the address arithmetic, so nothing is checked.
      if (wide && (uint64_t(int64_t(int32_t(uint32_t(loc)))) != loc ||
                   uint64_t(int64_t(int32_t(uint32_t(fde)))) != fde))
        overflow = true;
      // A row that starts inside the range of the one before it would make the search ambiguous.
      if (i != 0 && rows[i].initial_loc < rows[i - 1].initial_loc + rows[i - 1].range) overlap = true;
      t->put_32(loc, &buf[12 + 8 * uint64_t(i)]);
      t->put_32(fde, &buf[16 + 8 * uint64_t(i)]);
    }
    if (overflow) _olib_error_handler(".eh_frame_hdr entry overflow");
    if (overlap) _olib_error_handler(".eh_frame_hdr refers to overlapping FDEs");
    if (overflow || overlap) {
      olib_set_error(olib_error_bad_value);
      ok = false;
    }
  }
  // The header is written even after a table error; the return value reports the failure.
  if (!olib_set_section_contents(output, sec->output_section, buf.data(), int64_t(sec->output_offset), sec->size))
    ok = false;
  std::free(hdr_info->array);
  hdr_info->array = nullptr;
  return ok;
}

// ---------------------------------------------------------------------------
// The discard step of the link: the stabs and .eh_frame entries of discarded
// code go, the .eh_frame pieces are padded to the output alignment, and the
// back ends drop their own records of discarded code.

namespace {

// The input sections of an output section in the order they were placed:
// until the output is written an output section's map list is its inputs.
std::vector<olib_section *> mapped_inputs(olib_section *osec) {
  // The list can pass through sections that no longer belong to this output section, so each one's
  // output section is checked.
  std::vector<olib_section *> parts;
  for (olib_section *s = osec->map_head.s; s != nullptr; s = s->map_head.s)
    if (s->output_section == osec) parts.push_back(s);
  return parts;
}

bool elf_input_section(const olib_section *s) { return s->owner->format == olib_object && olib_is_elf(s->owner); }

// Every piece but the last real one (and the terminators after it) is
// padded to the pieces' alignment, so that the gap before the next piece is
// part of a record instead of a zero word read as the table's end. Empty
// pieces at the end are excluded so that they add no padding there. The
// gaps between pieces follow the pieces' own alignments: an alignment a
// script gives the output section moves only its start, and padding to it
// would stretch every piece as far.
bool pad_eh_frame_pieces(olib *output, olib_section *eh, const std::vector<olib_section *> &parts) {
  unsigned power = 0;
  for (const olib_section *s : parts) power = std::max(power, unsigned(s->alignment_power));
  // The limit of 63 keeps the shift within the width of the type.
  const uint64_t align = (uint64_t(1) << std::min(power, 63u)) * uint64_t(olib_octets_per_byte(output, eh));
  size_t i = parts.size();
  for (; i > 0; --i) {
    olib_section *s = parts[i - 1];
    if (s->size == 0)
      s->flags |= SEC_EXCLUDE;
    else if (s->size > 4)
      break;
  }
  if (i == 0) return false;
  bool changed = false;
  // The first decrement leaves out the last real piece, since nothing that needs a gap filled
  // comes after it.
  for (--i; i > 0; --i) {
    olib_section *s = parts[i - 1];
    OLIB_ASSERT(s->size != 4);
    // Only the editor can stretch a piece's last record over the padding;
    // a piece it could not read keeps its size.
    if (s->info_type != SEC_INFO_TYPE_EH_FRAME) continue;
    // Rounds up to the alignment, so 20 bytes at an alignment of 8 become 24. The writer later
    // stretches the last record of the piece up to this new size.
    const uint64_t padded = (s->size + align - 1) / align * align;
    if (padded != s->size) {
      if (s->rawsize == 0) s->rawsize = s->size;
      s->size = padded;
      changed = true;
    }
  }
  return changed;
}

}  // namespace

// Returns -1 on failure, 1 if sizes changed and the layout has to be done again, and 0 otherwise.
// The order inside matters: all .eh_frame pieces are read and trimmed first, then padded, then
// symbols are moved, and the header is sized last from the final FDE count.
int olib_elf_discard_info(olib *output, olib_link_info *info) {
  if (info->traditional_format || info->hash == nullptr || !is_elf_hash_table(info->hash)) return 0;
  int changed = 0;

  // Stabs of symbols in discarded sections.
  if (olib_section *stab = olib_get_section_by_name(output, ".stab")) {
    for (olib_section *s : mapped_inputs(stab)) {
      if (s->size == 0 || s->reloc_count == 0 || s->info_type != SEC_INFO_TYPE_STABS || !elf_input_section(s))
        continue;
      elf_reloc_cookie cookie;
      if (!init_reloc_cookie_for_section(&cookie, info, s)) return -1;
      if (_olib_discard_section_stabs(s->owner, s, elf_section_data_of(s)->sec_info, olib_elf_reloc_symbol_deleted_p,
                                      &cookie))
        changed = 1;
      fini_reloc_cookie_for_section(&cookie, s);
    }
  }

  // A relocatable link edits .eh_frame too: the FDEs of discarded code go.
  olib_section *eh = olib_get_section_by_name(output, ".eh_frame");
  if (info->eh_frame_hdr_type != EH_FRAME_HDR_COMPACT && eh != nullptr) {
    const std::vector<olib_section *> parts = mapped_inputs(eh);
    olib_section *last = parts.empty() ? nullptr : parts.back();
    bool eh_changed = false;
    for (olib_section *s : parts) {
      if (s->size == 0 || !elf_input_section(s)) continue;
      // The part's contents and the relocations the scan did not keep are
      // what is read of its input here once the cookie has its local
      // symbols (whose read it announces itself): the stretch they lie in
      // is announced, so that for an archive's member the read takes it
      // alone rather than a read's usual worth of the archive around it.
      uint64_t from = UINT64_MAX, to = 0;
      // Grows the stretch by one section's file range. Sections without bytes in the file and
      // ranges that would overflow are left out.
      auto covers = [&](const elf_internal_shdr *hdr) {
        if (hdr == nullptr || hdr->sh_type == SHT_NOBITS || hdr->sh_size == 0 ||
            hdr->sh_offset > UINT64_MAX - hdr->sh_size)
          return;
        from = std::min(from, hdr->sh_offset);
        to = std::max(to, hdr->sh_offset + hdr->sh_size);
      };
      const elf_section_data *esd = elf_section_data_of(s);
      covers(&esd->this_hdr);
      if (esd->relocs == nullptr) {
        covers(esd->rela.hdr);
        covers(elf_rel(esd).hdr);
      }
      elf_reloc_cookie cookie;
      if (!init_reloc_cookie_for_section(&cookie, info, s)) return -1;
      const olib_reads_expected reads(s->owner, from, from < to ? to - from : 0);
      _olib_elf_parse_eh_frame(s->owner, info, s, &cookie);
      // Just the last piece may keep its terminator, because a zero word earlier would end the
      // table for a reader.
      const bool is_last = s == last;
      if (eh_section_edit *edit = edit_of(s)) {
        // A terminator that is not at the very end of the output goes.
        for (uint32_t i = 0; i < edit->count; ++i)
          if (edit->entry[i].size == 4) edit->entry[i].removed = is_last ? 0 : 1;
        if (_olib_elf_discard_section_eh_frame(s->owner, info, s, olib_elf_reloc_symbol_deleted_p, &cookie)) {
          eh_changed = true;
          // Records that moved within an unchanged size call for new symbol values but not for a
          // new layout, so the two facts are tracked apart.
          if (s->size != s->rawsize) changed = 1;
        }
      }
      fini_reloc_cookie_for_section(&cookie, s);
    }
    if (pad_eh_frame_pieces(output, eh, parts)) changed = 1, eh_changed = true;
    // Done once after all pieces are settled, since a symbol in a merged CIE may follow it into
    // another piece.
    if (eh_changed) olib_link_hash_traverse_unordered(info->hash, [](olib_link_hash_entry *h, void *arg) {
      return _olib_elf_adjust_eh_frame_global_symbol(reinterpret_cast<elf_link_hash_entry *>(h), arg);
    }, nullptr);
  }

  // The back ends' own records of discarded code.
  bool given_back = false;
  for (olib *in = info->inputs; in != nullptr; in = in->link_next) {
    if (in->format != olib_object || !olib_is_elf(in) || in->sections == nullptr ||
        in->sections->info_type == SEC_INFO_TYPE_JUST_SYMS)
      continue;
    auto discard = elf_hook_as<elf_discard_info_fn>(get_elf_backend_data(in)->elf_backend_discard_info);
    if (discard == nullptr) continue;
    // The hooks read the local symbols only for what they give back, which
    // a static link never does: the cookie reads them at the first need.
    elf_reloc_cookie cookie;
    if (!init_reloc_cookie(&cookie, info, in, true)) return -1;
    if (discard(in, &cookie, info)) changed = 1, given_back = true;
    // With the late read a failure shows just in this flag, so it is saved before the cookie is
    // given up and checked after.
    const bool read_failed = cookie.read_failed;
    fini_reloc_cookie(&cookie, in);
    if (read_failed) return -1;
  }
  if (given_back) _olib_elf_withdraw_unused_dynamic_tags(info);
  // The local symbols the cookies kept served the passes over every
  // input's relocations, which end here. Kept on, they would be held
  // through the output's writing, when memory peaks, for the few inputs
  // whose branches to local symbols are checked for stubs, and for the
  // final link, which reads each input whole all the same.
  for (olib *in = info->inputs; in != nullptr; in = in->link_next)
    if (in->format == olib_object && olib_is_elf(in)) release_kept_local_syms(in);

  // Compact tables: the entries in code order, each run of code closed.
  if (info->eh_frame_hdr_type == EH_FRAME_HDR_COMPACT) _olib_elf_end_eh_frame_parsing(info);

  // Sizing the header comes last because it depends on the number of FDEs kept in all sections. A
  // relocatable link gets no header.
  if (info->eh_frame_hdr_type != EH_FRAME_HDR_NONE && !olib_link_relocatable(info) &&
      _olib_elf_discard_section_eh_frame_hdr(output, info))
    changed = 1;
  return changed;
}

// ---------------------------------------------------------------------------
// Garbage collection: what the FDEs of a kept code section refer to.

bool eh_frame_gc_walk_fdes(olib_section *sec, olib_section *eh_frame, elf_reloc_cookie *cookie,
                           bool (*mark)(void *ctx, olib_section *eh_frame, elf_reloc_cookie *cookie), void *ctx) {
  // Every relocation of one record, from its first one on.
  auto mark_entry = [&](const eh_record *rec) {
    // An index equal to the count is allowed and means the record has no relocations left; the
    // loop then ends at once.
    if (cookie->rels == nullptr || rec->reloc_index > uint64_t(cookie->relend - cookie->rels)) return true;
    const uint64_t end = uint64_t(rec->offset) + rec->size;
    for (cookie->rel = cookie->rels + rec->reloc_index; cookie->rel < cookie->relend && cookie->rel->r_offset < end;
         cookie->rel++)
      if (!mark(ctx, eh_frame, cookie)) return false;
    return true;
  };
  // The list was built by the parser, so the .eh_frame section must have been read before garbage
  // collection gets here.
  for (auto *fde = static_cast<eh_record *>(elf_section_data_of(sec)->fde_list); fde != nullptr;
       fde = fde->next_for_section) {
    if (!mark_entry(fde)) return false;
    eh_record *cie = fde->u.cie_of_fde;
    // Many FDEs share a CIE, so the flag makes its relocations, such as the personality routine,
    // be marked just once. It is set before marking starts.
    if (cie != nullptr && !cie->gc_mark) {
      cie->gc_mark = 1;
      if (!mark_entry(cie)) return false;
    }
  }
  return true;
}

bool _olib_elf_gc_mark_fdes(olib_link_info *info, olib_section *sec, olib_section *eh_frame, elf_gc_mark_hook_fn hook,
                            elf_reloc_cookie *cookie) {
  // The walker takes a plain function pointer, so the lambda below cannot capture; what it needs
  // travels through this struct instead.
  struct ctx_t {
    olib_link_info *info;
    elf_gc_mark_hook_fn hook;
  } ctx{info, hook};
  return eh_frame_gc_walk_fdes(
      sec, eh_frame, cookie,
      [](void *p, olib_section *eh, elf_reloc_cookie *c) {
        auto *x = static_cast<ctx_t *>(p);
        return _olib_elf_gc_mark_reloc(x->info, eh, x->hook, c);
      },
      &ctx);
}
