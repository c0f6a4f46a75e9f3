// x86-64 unwind data of PE images: ".pdata" holds 12-byte function entries
// (begin, end, unwind-data address, all image-relative), ".xdata" the
// unwind blocks they point at. The final link keeps ".pdata" sorted with
// sort_x64_pdata; the rest is the printer behind the back end's
// print-pdata hook. Every block is read within the bytes its section holds.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "olib/x86/coff_internal.h"

using namespace coff;

namespace {

// Indexed by the four-bit register numbers of unwind codes and block headers, so the order must
// follow the hardware encoding, where rcx and rdx precede rbx. Sixteen entries cover every
// four-bit value, which is why the lookups have no range check.
const char *const pex_regs[16] = {"rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi",
                                  "r8",  "r9",  "r10", "r11", "r12", "r13", "r14", "r15"};

// Bytes from..to of data as hex, 16 to a line, each line headed by its
// offset from `from`.
void print_hex_bytes(FILE *file, const uint8_t *data, uint64_t from, uint64_t to) {
  uint64_t i = 0;
  for (; from + i < to; i++) {
    if ((i & 15) == 0) std::fprintf(file, "\t  %03" PRIx64 ":", i);
    std::fprintf(file, " %02x", data[from + i]);
    if ((i & 15) == 15) std::fprintf(file, "\n");
  }
  // A full last line was already ended inside the loop. With 20 bytes, 20 & 15 is 4 and the
  // newline is written here; with 16 or none nothing is added.
  if ((i & 15) != 0) std::fprintf(file, "\n");
}

// The unwind codes of one block: count slots of two bytes at codes; the
// data end at codes_end, which the caller checked to hold the count.
void pex64_xdata_print_uwd_codes(FILE *file, unsigned version, unsigned frame_reg, unsigned frame_off,
                                 const uint8_t *codes, const uint8_t *codes_end, unsigned count, uint64_t func_size) {
  // codes[1] is read next, so an empty list has to leave first.
  if (count == 0) return;
  unsigned i = 0;
  // Version 2 lists its epilogs ahead of the prologue codes, under operation 6. The first slot
  // gives the epilog length, and a nonzero upper nibble says that one epilog ends the function,
  // hence func_size - len.
  if (version == 2 && (codes[1] & 0xf) == 6) {
    const unsigned len = codes[0];
    std::fprintf(file, "\tv2 epilog (length: %02x) at pc+:", len);
    if ((codes[1] >> 4) != 0) std::fprintf(file, " 0x%" PRIx64, func_size - len);
    // Each further slot holds a 12-bit distance back from the function's end, its top four bits in
    // the upper nibble of the second byte. Bytes 10 16 give 0x110, so a function of 0x200 bytes
    // has that epilog at 0xf0. The main loop goes on from the i where this one stops.
    for (i = 1; i < count && (codes[2 * i + 1] & 0xf) == 6; i++) {
      const unsigned off = codes[2 * i] | ((codes[2 * i + 1] >> 4) << 8);
      if (off == 0)
        std::fprintf(file, " [pad]");
      else
        std::fprintf(file, " 0x%" PRIx64, func_size - off);
    }
    std::fprintf(file, "\n");
  }
  // Once the frame register is set, saves relative to rsp are unexpected.
  bool save_allowed = true;
  for (; i < count; i++) {
    const uint8_t *dta = codes + 2 * i;
    // Bytes 04 32 read as operation 2 with info 3 at prologue offset 4.
    const unsigned op = dta[1] & 0xf, info = dta[1] >> 4;
    std::fprintf(file, "\t  pc+0x%02x: ", dta[0]);
    // Slots an operation takes beyond its own.
    unsigned extra = 0;
    // The operand slots are counted before anything is decoded, so that one bounds check covers
    // every read below. Operation 6 has an operand slot in version 1 only.
    switch (op) {
      case 1: extra = info == 0 ? 1 : 2; break;
      case 4: case 8: extra = 1; break;
      case 5: case 9: case 7: extra = 2; break;
      case 6: extra = version == 1 ? 1 : 0; break;
      default: break;
    }
    // The last counted slot can hold an operation whose operands would lie beyond the data. One
    // with two extra slots needs six bytes before codes_end.
    if (static_cast<uint64_t>(codes_end - dta) < 2 * (uint64_t{extra} + 1)) {
      std::fprintf(file, "warning: corrupt unwind data\n");
      return;
    }
    auto u16 = [&](unsigned slot) { return static_cast<uint32_t>(olib_getl16(codes + 2 * slot)); };
    auto u32 = [&](unsigned slot) { return static_cast<uint32_t>(olib_getl32(codes + 2 * slot)); };
    bool unexpected = false;
    switch (op) {
      case 0: std::fprintf(file, "push %s", pex_regs[info]); break;
      case 1:
        // With info 0 the slot counts units of eight bytes, so 0x20 means 0x100 bytes; otherwise
        // two slots hold the plain byte size.
        std::fprintf(file, "alloc large area: rsp = rsp - 0x%x", info == 0 ? u16(i + 1) * 8 : u32(i + 1));
        break;
      // The size is stored less one unit: info 3 means 0x20 bytes, and info 15 the largest, 0x80.
      case 2: std::fprintf(file, "alloc small area: rsp = rsp - 0x%x", (info + 1) * 8); break;
      case 3:
        // Register and offset come from the block header, not from this code. Register 0 there
        // means no frame register, which contradicts the operation and gets it flagged.
        std::fprintf(file, "FPReg: %s = rsp + 0x%x (info = 0x%x)", pex_regs[frame_reg], frame_off * 16, info);
        unexpected = frame_reg == 0;
        save_allowed = false;
        break;
      case 4:
        std::fprintf(file, "save %s at rsp + 0x%x", pex_regs[info], u16(i + 1) * 8);
        unexpected = !save_allowed;
        break;
      case 5:
        std::fprintf(file, "save %s at rsp + 0x%x", pex_regs[info], u32(i + 1));
        unexpected = !save_allowed;
        break;
      case 6:
        if (version == 1) {
          std::fprintf(file, "save mm%u at rsp + 0x%x", info, u16(i + 1) * 8);
          unexpected = !save_allowed;
        } else {
          std::fprintf(file, "epilog %02x %01x", dta[0], info);
          // Leading version 2 epilog codes were consumed before this loop, so one met here follows
          // some other operation.
          unexpected = true;
        }
        break;
      case 7:
        std::fprintf(file, "save mm%u at rsp + 0x%x", info, u32(i + 1) * 8);
        unexpected = !save_allowed;
        break;
      case 8:
        std::fprintf(file, "save xmm%u at rsp + 0x%x", info, u16(i + 1) * 16);
        unexpected = !save_allowed;
        break;
      case 9:
        std::fprintf(file, "save xmm%u at rsp + 0x%x", info, u32(i + 1) * 16);
        unexpected = !save_allowed;
        break;
      case 10:
        std::fprintf(file, "interrupt entry (SS, old RSP, EFLAGS, CS, RIP");
        if (info == 0)
          std::fprintf(file, ")");
        else if (info == 1)
          std::fprintf(file, ",ErrorCode)");
        else
          std::fprintf(file, ", unknown(%u))", info);
        break;
      default: std::fprintf(file, "Unknown: %x", op); break;
    }
    if (unexpected) std::fprintf(file, " [Unexpected!]");
    std::fprintf(file, "\n");
    // The loop's own increment passes the operation's slot; this passes its operands, which would
    // otherwise be decoded as operations.
    i += extra;
  }
}

// One unwind block at image-relative address addr of xsec (whose bytes are
// xdata), dumped up to end_addr.
void pex64_dump_xdata(FILE *file, olib *obj, olib_section *xsec, const uint8_t *xdata, uint64_t addr,
                      uint64_t end_addr, uint64_t func_size) {
  const uint64_t base = pe_data(obj)->pe_opthdr.ImageBase;
  // The bytes the section holds in the file (the caller read `size`).
  const uint64_t limit = xsec->rawsize != 0 ? std::min(xsec->rawsize, xsec->size) : xsec->size;
  const uint64_t sec_rva = xsec->vma - base;
  const uint64_t off = addr - sec_rva;
  // An address below the section makes the unsigned subtraction wrap to a huge offset, so this one
  // test rejects addresses on both sides.
  if (off >= limit) {
    std::fprintf(file, "warning: xdata section corrupt\n");
    return;
  }
  uint64_t end = end_addr - sec_rva;
  // A range that runs past the section's file bytes is cut short, and what is present still gets
  // printed.
  if (end > limit) {
    std::fprintf(file, "warning: xdata section corrupt\n");
    end = limit;
  }
  // The block: four header bytes, the code slots padded to an even count,
  // then a handler address or a chained function entry.
  const uint8_t *p = xdata + off;
  // The header is read only when four bytes are there. With fewer, flags and code_bytes are 0 and
  // block is 4, so the room test below rejects the block.
  const uint64_t room = end > off ? end - off : 0;
  const unsigned flags = room >= 4 ? p[0] >> 3 : 0;
  // Rounding to an even slot count keeps the tail on a four-byte boundary within the block. A
  // count of 3 takes 4 slots or 8 bytes, and with a handler address the block is 4 + 8 + 4 = 16
  // bytes.
  const uint64_t code_bytes = room >= 4 ? uint64_t{(p[2] + 1u) & ~1u} * 2 : 0;
  // Flag values above 4 add no tail, so whatever follows their codes is shown as user data.
  const uint64_t block = 4 + code_bytes + (flags == 4 ? 12 : flags >= 1 && flags <= 3 ? 4 : 0);
  if (room < block) {
    std::fprintf(file, "warning: xdata section corrupt\n");
    return;
  }
  const unsigned version = p[0] & 7;
  if (version != 1 && version != 2) {
    std::fprintf(file, "\tVersion %u (unknown).\n", version);
    print_hex_bytes(file, xdata, off, end);
    return;
  }
  const unsigned prologue = p[1], count = p[2], frame_reg = p[3] & 0xf, frame_off = p[3] >> 4;
  std::fprintf(file, "\tVersion: %u, Flags: ", version);
  switch (flags) {
    case 0: std::fprintf(file, "none"); break;
    case 1: std::fprintf(file, "UNW_FLAG_EHANDLER"); break;
    case 2: std::fprintf(file, "UNW_FLAG_UHANDLER"); break;
    case 3: std::fprintf(file, "UNW_FLAG_EHANDLER | UNW_FLAG_UHANDLER"); break;
    case 4: std::fprintf(file, "UNW_FLAG_CHAININFO"); break;
    default: std::fprintf(file, "unknown flags value 0x%x", flags); break;
  }
  std::fprintf(file, "\n\tNbr codes: %u, ", count);
  std::fprintf(file, "Prologue size: 0x%02x, Frame offset: 0x%x, ", prologue, frame_off);
  std::fprintf(file, "Frame reg: %s\n", frame_reg == 0 ? "none" : pex_regs[frame_reg]);
  if (off + 4 + 2 * uint64_t{count} > limit)
    std::fprintf(file, "Too many unwind codes (%ld)\n", static_cast<long>(count));
  else
    pex64_xdata_print_uwd_codes(file, version, frame_reg, frame_off, p + 4, xdata + end, count, func_size);
  const uint8_t *tail = p + 4 + code_bytes;
  if (flags >= 1 && flags <= 3) {
    std::fprintf(file, "\tHandler: %016" PRIx64 ".\n", olib_getl32(tail) + base);
  } else if (flags == 4) {
    // Unlike the handler address, the chained entry's three fields are printed as stored, without
    // the image base.
    std::fprintf(file, "\tChain: start: %016" PRIx64 ", end: %016" PRIx64 "\n\t unwind data: %016" PRIx64 ".\n",
                 olib_getl32(tail), olib_getl32(tail + 4), olib_getl32(tail + 8));
  }
  if (off + block < end) {
    std::fprintf(file, "\tUser data:\n");
    print_hex_bytes(file, xdata, off + block, end);
  }
}

// One function entry of ".pdata" (12 bytes at data).
struct pex64_runtime_function {
  // Held in 64 bits so that the image base can be added without losing high bits.
  uint64_t rva_BeginAddress, rva_EndAddress, rva_UnwindData;
};

// The caller must make sure that 12 bytes are readable at data.
void pex64_get_runtime_function(olib *, pex64_runtime_function *rf, const uint8_t *data) {
  rf->rva_BeginAddress = olib_getl32(data);
  rf->rva_EndAddress = olib_getl32(data + 4);
  rf->rva_UnwindData = olib_getl32(data + 8);
}

// Order of the collected unwind-data addresses.
int sort_xdata_arr(const void *l, const void *r) {
  const uint64_t a = *static_cast<const uint64_t *>(l), b = *static_cast<const uint64_t *>(r);
  // Compared rather than subtracted, because a 64-bit difference does not fit the int that qsort
  // expects.
  return a < b ? -1 : a > b ? 1 : 0;
}

// Gives the named section if addr falls in its image-relative range, else null, so a caller can
// try one name after another.
olib_section *pex64_get_section_by_rva(olib *obj, uint64_t addr, const char *name) {
  olib_section *sec = olib_get_section_by_name(obj, name);
  if (sec == nullptr || section_data(sec) == nullptr || sec->size == 0) return nullptr;
  const uint64_t start = sec->vma - pe_data(obj)->pe_opthdr.ImageBase;
  return addr >= start && addr <= start + sec->size ? sec : nullptr;
}

bool read_whole(olib *obj, olib_section *sec, std::vector<uint8_t> *out) {
  // The size is compared with the file's length before the buffer grows, since a corrupt header
  // could otherwise ask for a huge allocation.
  if (sec->size > pe_data(obj)->file_size || (sec->flags & SEC_HAS_CONTENTS) == 0) return false;
  out->resize(sec->size);
  return olib_get_section_contents(obj, sec, out->data(), 0, sec->size);
}

// Walks the entries twice. The first pass prints the table, checks it and gathers the unwind
// addresses; the second dumps the blocks, using the sorted addresses to tell where each one ends.
// The result is true on every path, as problems are reported only in the printed text.
bool pex64_olib_print_pdata_section(olib *obj, FILE *file, olib_section *pdata_section) {
  const section_record *rec = section_data(pdata_section);
  if (rec == nullptr) return true;
  const uint64_t base = pe_data(obj)->pe_opthdr.ImageBase;
  uint64_t stop = rec->pei.virt_size;
  if (stop % 12 != 0)
    std::fprintf(file, "Warning: %s section size (%ld) is not a multiple of %d\n", pdata_section->name,
                 static_cast<long>(stop), 12);
  if (pdata_section->size == 0) {
    if (stop != 0) std::fprintf(file, "Warning: %s section size is zero\n", pdata_section->name);
    return true;
  }
  if (pdata_section->size < stop) {
    std::fprintf(file, "Warning: %s section size (%ld) is smaller than virtual size (%ld)\n", pdata_section->name,
                 static_cast<long>(pdata_section->size), static_cast<long>(stop));
    // From here on stop is at most the section's size, which is also the length of the pdata
    // buffer, so both loops index within it.
    stop = pdata_section->size;
  }
  std::fprintf(file, "\nThe Function Table (interpreted %s section contents)\n", pdata_section->name);
  std::fprintf(file, "vma:\t\t\tBeginAddress\t EndAddress\t  UnwindData\n");
  std::vector<uint8_t> pdata;
  if (!read_whole(obj, pdata_section, &pdata)) return true;
  std::vector<uint64_t> xdata_addrs;
  bool error = false;
  uint64_t prev_begin = 0;
  // A remainder shorter than an entry is left out: a stop of 30 gives entries at 0 and 12 only.
  for (uint64_t i = 0; i + 12 <= stop; i += 12) {
    pex64_runtime_function rf;
    pex64_get_runtime_function(obj, &rf, &pdata[i]);
    const uint64_t begin = rf.rva_BeginAddress, end = rf.rva_EndAddress, unwind = rf.rva_UnwindData;
    if (begin == 0 && end == 0 && unwind == 0) break;
    std::fprintf(file, " %016" PRIx64 ":\t%016" PRIx64 " %016" PRIx64 " %016" PRIx64 "\n", pdata_section->vma + i,
                 begin + base, end + base, unwind + base);
    // Begin addresses must rise strictly, because the table is searched by address. The test on i
    // keeps the first entry from being compared with the initial zero.
    if (i != 0 && begin <= prev_begin) {
      std::fprintf(file, "  has %s begin address as predecessor\n", begin < prev_begin ? "smaller" : "same");
      error = true;
    }
    prev_begin = begin;
    if ((begin & 0x80000000) != 0) std::fprintf(file, "  has negative begin address\n"), error = true;
    if ((end & 0x80000000) != 0) std::fprintf(file, "  has negative end address\n"), error = true;
    // The else belongs to this test alone. Odd values are not collected, since a set low bit marks
    // a reference to another function entry instead of a block.
    if ((unwind & 0x80000000) != 0) std::fprintf(file, "  has negative unwind address\n"), error = true;
    else if (unwind != 0 && (unwind & 1) == 0) xdata_addrs.push_back(unwind);
  }
  if (error) return true;
  // This end marker sorts last. It keeps front() valid when no block was collected and gives
  // upper_bound below something to find for the last block.
  xdata_addrs.push_back(~uint64_t{0});
  std::qsort(xdata_addrs.data(), xdata_addrs.size(), sizeof(uint64_t), sort_xdata_arr);
  const uint64_t xdata_base = xdata_addrs.front();
  olib_section *xsec = nullptr;
  if (std::strcmp(pdata_section->name, ".pdata") != 0) {
    std::string name = pdata_section->name;
    // The section ".pdata$f" is thus paired with ".xdata$f".
    if (name.size() > 1) name[1] = 'x';
    xsec = olib_get_section_by_name(obj, name.c_str());
  }
  if (xsec == nullptr) xsec = olib_get_section_by_name(obj, ".xdata");
  // Without an ".xdata" section the blocks may have been merged elsewhere, so the lowest block
  // address is used to find their section. The end marker as lowest address means there are no
  // blocks.
  if (xsec == nullptr && xdata_base != 0 && xdata_base != ~uint64_t{0})
    for (const char *n : {".rdata", ".data", ".pdata", ".text"})
      if (xsec == nullptr) xsec = pex64_get_section_by_rva(obj, xdata_base, n);
  if (xsec == nullptr) return true;
  std::vector<uint8_t> xdata;
  if (!read_whole(obj, xsec, &xdata)) return true;
  // No entry can match this value, as unwind addresses with bit 31 set have already ended the
  // function.
  uint64_t prev_unwind = ~uint64_t{0};
  for (uint64_t i = 0; i + 12 <= stop; i += 12) {
    pex64_runtime_function rf;
    pex64_get_runtime_function(obj, &rf, &pdata[i]);
    const uint64_t begin = rf.rva_BeginAddress, end = rf.rva_EndAddress, unwind = rf.rva_UnwindData;
    if (begin == 0 && end == 0 && unwind == 0) break;
    if (i == 0) std::fprintf(file, "\nDump of %s\n", xsec->name);
    std::fprintf(file, " %016" PRIx64, unwind + base);
    // Only the entry just before is compared, so a block shared by functions further apart is
    // dumped again.
    if (unwind == prev_unwind) {
      std::fprintf(file, " also used for function at %016" PRIx64 "\n", begin + base);
      continue;
    }
    prev_unwind = unwind;
    std::fprintf(file, " (rva: %08x): %016" PRIx64 " - %016" PRIx64 "\n", static_cast<unsigned>(begin), begin + base,
                 end + base);
    if (unwind == 0) continue;
    if ((unwind & 1) != 0) {
      const uint64_t target = unwind & ~uint64_t{1};
      const uint64_t pdata_rva = pdata_section->vma - base;
      std::fprintf(file, "\t shares information with ");
      // The lower bound is tested first so that the subtraction cannot wrap; the second test asks
      // for a whole entry inside the table.
      if (target >= pdata_rva && target - pdata_rva + 12 <= stop) {
        pex64_runtime_function alt;
        pex64_get_runtime_function(obj, &alt, &pdata[target - pdata_rva]);
        std::fprintf(file, "pdata element at 0x%016" PRIx64, alt.rva_UnwindData);
      } else {
        std::fprintf(file, "unknown pdata element");
      }
      std::fprintf(file, ".\n");
      continue;
    }
    // upper_bound passes over duplicates. With addresses 0x3000, 0x3000 and 0x3010, the block at
    // 0x3000 is dumped up to 0x3010, and the last block runs to the section's end.
    const auto next = std::upper_bound(xdata_addrs.begin(), xdata_addrs.end(), unwind);
    const uint64_t sec_end = xsec->vma - base + xsec->size;
    const uint64_t dump_end = *next == ~uint64_t{0} ? sec_end : *next;
    pex64_dump_xdata(file, obj, xsec, xdata.data(), unwind, dump_end, end >= begin ? end - begin : 0);
  }
  return true;
}

}  // namespace

// A qsort comparator for raw entries, whose first four bytes are the begin address. Subtracting
// could overflow an int: 0x90000000 less 0x10000000 would come out negative.
int sort_x64_pdata(const void *l, const void *r) {
  const uint64_t a = olib_getl32(l), b = olib_getl32(r);
  return a < b ? -1 : a > b ? 1 : 0;
}

// The stream must be a FILE pointer. A section named exactly ".pdata" is printed alone; failing
// that, each section whose name starts that way is printed, and the result is false if there is
// none.
bool pex64_olib_print_pdata(olib *obj, void *stream) {
  auto *file = static_cast<FILE *>(stream);
  if (olib_section *sec = olib_get_section_by_name(obj, ".pdata"); sec != nullptr)
    return pex64_olib_print_pdata_section(obj, file, sec);
  bool printed = false;
  for (olib_section *sec = obj->sections; sec != nullptr; sec = sec->next)
    if (std::strncmp(sec->name, ".pdata", 6) == 0) printed |= pex64_olib_print_pdata_section(obj, file, sec);
  return printed;
}
