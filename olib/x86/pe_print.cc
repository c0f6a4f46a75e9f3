// The private-data printer of the PE vectors: file-header flags, the
// optional header, the data directories, then the tables the directories
// point at (imports, exports, the function table of ".pdata", base
// relocations, the debug directory and the resource tree).
//
// Every address, size and count in these tables comes from the image, so
// each is checked against the section that holds it (pe_bytes_at_rva gives
// the room left) before it is followed: a bad one ends its table with a
// message instead of a read past the data.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "olib/x86/coff_internal.h"

using namespace coff;

// ---------------------------------------------------------------------------
// Image view.

void pe_image_view_init(pe_image_view *view, olib *obj) {
  // The cache slots themselves stay uninitialised; readers look at the first `cached` of them and
  // no further, so zeroing the count is enough to start.
  view->obj = obj;
  view->cached = 0;
}

// Frees the section copies the view owns. Pointers got from pe_bytes_at_rva or pe_string_at_rva
// point into those copies and dangle from here on. Slots of sections that could not be read hold
// null, which std::free accepts, and the zeroed count makes a second call do nothing.
void pe_image_view_free(pe_image_view *view) {
  for (unsigned i = 0; i < view->cached; i++) std::free(view->cache[i].data);
  view->cached = 0;
}

namespace {

// Gives the whole contents of a section, read on first use and then kept in the view, so tables
// that share a section read it once. The view owns the buffer; callers must not free it. Null
// means the section has no usable bytes or the cache is full.
const uint8_t *section_bytes(pe_image_view *view, olib_section *sec) {
  // A hit may return null: a section that failed to load before is not tried again.
  for (unsigned i = 0; i < view->cached; i++)
    if (view->cache[i].sec == sec) return view->cache[i].data;
  // No slot is evicted to make room, because callers may still hold pointers into the older
  // copies. With the cache full, a new section is treated like one without contents.
  if (view->cached == sizeof view->cache / sizeof view->cache[0]) return nullptr;
  uint8_t *data = nullptr;
  const uint64_t fsize = pe_data(view->obj)->file_size;
  // The size comes from the section header. Holding it to the file's size keeps a corrupt header
  // from asking for a huge allocation, since contents stored in the file cannot be larger than the
  // file.
  if ((sec->flags & SEC_HAS_CONTENTS) != 0 && sec->size != 0 && sec->size <= fsize) {
    data = static_cast<uint8_t *>(std::malloc(sec->size));
    if (data != nullptr && !olib_get_section_contents(view->obj, sec, data, 0, sec->size)) {
      std::free(data);
      data = nullptr;
    }
  }
  // Stored even when data is null, so that the failure is remembered as well.
  view->cache[view->cached++] = {sec, data};
  return data;
}

}  // namespace

// Turns an image-relative address into a pointer into the cached section and sets *avail to the
// bytes from there to the section's end. With a section at ImageBase + 0x2000 of size 0x300, rva
// 0x2010 gives *avail = 0x2f0. A non-null result has at least one byte; on failure *avail is 0.
// Callers must check *avail before reading a field of more than one byte.
const uint8_t *pe_bytes_at_rva(pe_image_view *view, uint64_t rva, uint64_t *avail) {
  *avail = 0;
  // Section addresses include the image base while directory entries do not, so the base is added
  // before comparing.
  const uint64_t addr = rva + pe_data(view->obj)->pe_opthdr.ImageBase;
  for (olib_section *s = view->obj->sections; s != nullptr; s = s->next) {
    // The first test keeps the subtraction from wrapping, and comparing the distance with the size
    // avoids forming vma + size, which could overflow.
    if (addr < s->vma || addr - s->vma >= s->size) continue;
    const uint8_t *data = section_bytes(view, s);
    // The first section that covers the address decides; when its bytes cannot be had, later
    // sections are not tried.
    if (data == nullptr) return nullptr;
    *avail = s->size - (addr - s->vma);
    return data + (addr - s->vma);
  }
  return nullptr;
}

// Returns the string only if its terminator lies in the same section, so that printing it with %s
// stops inside the buffer. The pointer belongs to the view's cache and ends with
// pe_image_view_free.
const char *pe_string_at_rva(pe_image_view *view, uint64_t rva) {
  uint64_t avail;
  const uint8_t *p = pe_bytes_at_rva(view, rva, &avail);
  if (p == nullptr || std::memchr(p, 0, avail) == nullptr) return nullptr;
  return reinterpret_cast<const char *>(p);
}

namespace {

// Indexed by directory number, so the order must match DataDirectory: 0 is the export, 1 the
// import and 6 the debug entry that the printers below read.
const char *const dir_names[directory_count] = {
    "Export Directory [.edata (or where ever we found it)]",
    "Import Directory [parts of .idata]",
    "Resource Directory [.rsrc]",
    "Exception Directory [.pdata]",
    "Security Directory",
    "Base Relocation Directory [.reloc]",
    "Debug Directory",
    "Description Directory",
    "Special Directory",
    "Thread Storage Directory [.tls]",
    "Load Configuration Directory",
    "Bound Import Directory",
    "Import Address Table Directory",
    "Delay Import Directory",
    "CLR Runtime Header",
    "Reserved",
};

// Falls back to "?" when no section is found, so that the headings do not hand a null pointer to
// %s.
const char *section_name_of_rva(olib *obj, uint64_t rva) {
  olib_section *sec = pe_section_of_rva(obj, rva);
  return sec != nullptr ? sec->name : "?";
}

// Import directory: 20-byte descriptors up to an all-zero one, each naming
// a DLL and its lookup table (or, without one, its address table).
void pe_print_idata(pe_image_view *view, FILE *file) {
  olib *obj = view->obj;
  const pe_tdata *pe = pe_data(obj);
  const data_directory &dir = pe->pe_opthdr.DataDirectory[1];
  // Both fields must be zero for the directory to count as absent; one that is set alone still
  // leads to a lookup and, if that fails, a message.
  if (dir.VirtualAddress == 0 && dir.Size == 0) return;
  uint64_t avail;
  const uint8_t *table = pe_bytes_at_rva(view, dir.VirtualAddress, &avail);
  if (table == nullptr) {
    std::fprintf(file, "\nThere is an import table, but the section containing it could not be found\n");
    return;
  }
  const bool plus = coff_backend(obj)->pe32plus;
  std::fprintf(file, "\nThe Import Tables (interpreted %s section contents)\n",
               section_name_of_rva(obj, dir.VirtualAddress));
  std::fprintf(file, " vma:            Hint    Time      Forward  DLL       First\n"
                     "                 Table   Stamp     Chain    Name      Thunk\n");
  // The directory's Size does not bound this walk; it ends at the terminator or where fewer than
  // 20 bytes of the section remain.
  for (uint64_t i = 0; i + 20 <= avail; i += 20) {
    const uint8_t *d = table + i;
    const uint64_t hint_addr = olib_getl32(d), time = olib_getl32(d + 4), forward = olib_getl32(d + 8);
    const uint64_t dll_name = olib_getl32(d + 12), first_thunk = olib_getl32(d + 16);
    // The two table addresses alone decide the end: with both zero the walk stops, whatever the
    // other three fields hold.
    if (hint_addr == 0 && first_thunk == 0) break;
    // The first column is an absolute address, with the image base added; the addresses in the
    // member lines below are image-relative.
    std::fprintf(file, " %08" PRIx64 "\t%08" PRIx64 " %08" PRIx64 " %08" PRIx64 " %08" PRIx64 " %08" PRIx64 "\n",
                 dir.VirtualAddress + pe->pe_opthdr.ImageBase + i, hint_addr, time, forward, dll_name, first_thunk);
    const char *dll = pe_string_at_rva(view, dll_name);
    std::fprintf(file, "\n\tDLL Name: %s\n", dll != nullptr ? dll : "<corrupt>");
    std::fprintf(file, "\tvma:  Hint/Ord Member-Name Bound-To\n");
    // Without a lookup table the address table serves instead: in an image not yet bound it holds
    // the same entries.
    const uint64_t lookup = hint_addr != 0 ? hint_addr : first_thunk;
    uint64_t lavail;
    const uint8_t *thunks = pe_bytes_at_rva(view, lookup, &lavail);
    if (thunks == nullptr) {
      std::fprintf(file, "\tThe import lookup table could not be found\n");
      // Gives up on this DLL alone; the next descriptor is still printed.
      continue;
    }
    const unsigned width = plus ? 8 : 4;
    for (uint64_t k = 0; k + width <= lavail; k += width) {
      const uint64_t entry = plus ? olib_getl64(thunks + k) : olib_getl32(thunks + k);
      if (entry == 0) break;
      // The top bit of an entry marks an import by ordinal, with the number in the low 16 bits. In
      // a PE32 image 0x80000010 prints as ordinal 16 with no name.
      const uint64_t ord_flag = plus ? uint64_t{1} << 63 : uint64_t{1} << 31;
      if ((entry & ord_flag) != 0) {
        std::fprintf(file, "\t%08" PRIx64 "  %5u  <none>\n", lookup + k, static_cast<unsigned>(entry & 0xffff));
        continue;
      }
      uint64_t havail;
      // The entry is now the address of a 16-bit hint followed by the name. The mask drops what a
      // 64-bit entry may carry above its low 31 bits.
      const uint8_t *hint = pe_bytes_at_rva(view, entry & 0x7fffffff, &havail);
      // Two hint bytes and a terminator make three the least possible. The havail test must come
      // before memchr, or havail - 2 would wrap for a shorter rest.
      if (hint == nullptr || havail < 3 || std::memchr(hint + 2, 0, havail - 2) == nullptr) {
        std::fprintf(file, "\t<corrupt: 0x%08" PRIx64 ">\n", entry);
        continue;
      }
      std::fprintf(file, "\t%08" PRIx64 "  %5u  %s\n", lookup + k, static_cast<unsigned>(olib_getl16(hint)),
                   reinterpret_cast<const char *>(hint + 2));
    }
    std::fprintf(file, "\n");
  }
}

// Export directory: the 40-byte table, the address table and the name and
// ordinal tables, each checked against its section.
void pe_print_edata(pe_image_view *view, FILE *file) {
  olib *obj = view->obj;
  const pe_tdata *pe = pe_data(obj);
  const data_directory &dir = pe->pe_opthdr.DataDirectory[0];
  if (dir.VirtualAddress == 0 && dir.Size == 0) return;
  uint64_t avail;
  const uint8_t *e = pe_bytes_at_rva(view, dir.VirtualAddress, &avail);
  // The fields read below reach up to offset 39, so one check for 40 bytes covers them all.
  if (e == nullptr || avail < 40) {
    std::fprintf(file, "\nThere is an export table, but the section containing it could not be found\n");
    return;
  }
  // These addresses and counts are unchecked values from the image; they are printed as they
  // stand, and each table is checked just before it is walked.
  const uint64_t name_rva = olib_getl32(e + 12), base = olib_getl32(e + 16);
  const uint64_t nfuncs = olib_getl32(e + 20), nnames = olib_getl32(e + 24);
  const uint64_t funcs = olib_getl32(e + 28), names = olib_getl32(e + 32), ords = olib_getl32(e + 36);
  std::fprintf(file, "\nThe Export Tables (interpreted %s section contents)\n\n",
               section_name_of_rva(obj, dir.VirtualAddress));
  std::fprintf(file, "Export Flags \t\t\t%" PRIx64 "\n", olib_getl32(e));
  std::fprintf(file, "Time/Date stamp \t\t%" PRIx64 "\n", olib_getl32(e + 4));
  std::fprintf(file, "Major/Minor \t\t\t%u/%u\n", static_cast<unsigned>(olib_getl16(e + 8)),
               static_cast<unsigned>(olib_getl16(e + 10)));
  const char *name = pe_string_at_rva(view, name_rva);
  std::fprintf(file, "Name \t\t\t\t%08" PRIx64 " %s\n", name_rva, name != nullptr ? name : "<corrupt>");
  std::fprintf(file, "Ordinal Base \t\t\t%" PRIu64 "\n", base);
  std::fprintf(file, "Number in:\n\tExport Address Table \t\t%08" PRIx64 "\n\t[Name Pointer/Ordinal] Table\t%08" PRIx64
                     "\n",
               nfuncs, nnames);
  std::fprintf(file, "Table Addresses\n\tExport Address Table \t\t%08" PRIx64 "\n\tName Pointer Table \t\t%08" PRIx64
                     "\n\tOrdinal Table \t\t\t%08" PRIx64 "\n",
               funcs, names, ords);
  std::fprintf(file, "\nExport Address Table -- Ordinal Base %" PRIu64 "\n", base);
  uint64_t favail;
  const uint8_t *ftab = pe_bytes_at_rva(view, funcs, &favail);
  // Dividing the room gives the number of whole 4-byte entries: 66 bytes allow 16. A bad address
  // table does not end the function, as the name table can still be listed.
  if (ftab == nullptr || nfuncs > favail / 4) {
    std::fprintf(file, "\tInvalid Export Address Table rva (0x%" PRIx64 ") or entry count (0x%" PRIx64 ")\n", funcs,
                 nfuncs);
  } else {
    for (uint64_t i = 0; i < nfuncs; i++) {
      const uint64_t rva = olib_getl32(ftab + 4 * i);
      // A zero address marks an ordinal that is not in use; i still advances, so the later
      // ordinals stay right.
      if (rva == 0) continue;
      // An address inside the export directory itself is a forwarder: it leads to a string naming
      // another DLL's export, not to code or data. For a directory at 0x5000 of size 0x200, 0x5120
      // is a forwarder and 0x5200 an ordinary export.
      if (rva >= dir.VirtualAddress && rva - dir.VirtualAddress < dir.Size) {
        const char *fwd = pe_string_at_rva(view, rva);
        std::fprintf(file, "\t[%4" PRIu64 "] +base[%4" PRIu64 "] %04" PRIx64 " Forwarder RVA -- %s\n", i, i + base,
                     rva, fwd != nullptr ? fwd : "<corrupt>");
      } else {
        std::fprintf(file, "\t[%4" PRIu64 "] +base[%4" PRIu64 "] %04" PRIx64 " Export RVA\n", i, i + base, rva);
      }
    }
  }
  std::fprintf(file, "\n[Ordinal/Name Pointer] Table -- Ordinal Base %" PRIu64 "\n", base);
  uint64_t navail, oavail;
  const uint8_t *ntab = pe_bytes_at_rva(view, names, &navail);
  const uint8_t *otab = pe_bytes_at_rva(view, ords, &oavail);
  // Must come before the checks below: an image that exports by ordinal alone may have no name or
  // ordinal table, and that is no error.
  if (nnames == 0) return;
  if (ntab == nullptr || nnames > navail / 4) {
    std::fprintf(file, "\tInvalid Name Table rva (0x%" PRIx64 ") or entry count (0x%" PRIx64 ")\n", names, nnames);
    return;
  }
  // Ordinal entries take 2 bytes where name pointers take 4, hence the different divisor.
  if (otab == nullptr || nnames > oavail / 2) {
    std::fprintf(file, "\tInvalid Ordinal Table rva (0x%" PRIx64 ") or entry count (0x%" PRIx64 ")\n", ords, nnames);
    return;
  }
  for (uint64_t i = 0; i < nnames; i++) {
    // The two tables run in parallel: entry i of one belongs to entry i of the other. The value is
    // an index into the address table, without the base: index 3 with base 1 is printed as [3] and
    // +base[4].
    const uint64_t ord = olib_getl16(otab + 2 * i);
    const char *n = pe_string_at_rva(view, olib_getl32(ntab + 4 * i));
    // The limit is the count from the header, even if the address table failed its own check. That
    // is enough here because ord is printed and not used to index that table.
    if (ord >= nfuncs)
      std::fprintf(file, "\t[%4" PRIu64 "] +base[%4" PRIu64 "]  <corrupt offset: %" PRIx64 ">\n", ord, ord + base, ord);
    else
      std::fprintf(file, "\t[%4" PRIu64 "] +base[%4" PRIu64 "] %s\n", ord, ord + base, n != nullptr ? n : "<corrupt>");
  }
}

// Indexed by the top four bits of an entry, which can reach 15. The "type < 12" test in
// pe_print_reloc must match the length of this table.
const char *const reloc_type_names[] = {"ABSOLUTE", "HIGH",           "LOW",   "HIGHLOW",  "HIGHADJ",
                                        "MIPS_JMPADDR", "SECTION",    "REL32", "RESERVED1", "MIPS_JMPADDR16",
                                        "DIR64",    "HIGH3ADJ"};

// Base relocations: blocks of a page address, a block size and 16-bit
// entries. A block size below the 8-byte block header would never advance
// the walk; it ends the table.
void pe_print_reloc(pe_image_view *view, FILE *file) {
  // Finds the data by the section name ".reloc", not through the data directory, so relocations
  // kept in a section of another name are not listed.
  olib *obj = view->obj;
  olib_section *sec = olib_get_section_by_name(obj, ".reloc");
  if (sec == nullptr || sec->size == 0 || (sec->flags & SEC_HAS_CONTENTS) == 0) return;
  uint64_t avail;
  // The base taken off here is added again by pe_bytes_at_rva; going through it gets the bytes
  // from the view's cache and the room left.
  const uint8_t *data = pe_bytes_at_rva(view, sec->vma - pe_data(obj)->pe_opthdr.ImageBase, &avail);
  if (data == nullptr) return;
  std::fprintf(file, "\n\nPE File Base Relocations (interpreted .reloc section contents)\n");
  uint64_t pos = 0;
  while (pos + 8 <= avail) {
    const uint64_t page = olib_getl32(data + pos);
    const uint64_t size = olib_getl32(data + pos + 4);
    // A header of two zeros is taken as the end, so zero padding after the last block is not
    // reported as corrupt.
    if (page == 0 && size == 0) break;
    // A size below 8 would also make size - 8 wrap to a huge count. The loop condition guarantees
    // pos <= avail, so avail - pos cannot wrap.
    if (size < 8 || size > avail - pos) {
      std::fprintf(file, "\tCorrupt block size 0x%" PRIx64 " at offset 0x%" PRIx64 "\n", size, pos);
      break;
    }
    // What follows the 8-byte header, in 2-byte entries: a block of 12 bytes holds 2 fixups. An
    // odd last byte is dropped.
    const uint64_t count = (size - 8) / 2;
    std::fprintf(file, "\nVirtual Address: %08" PRIx64 " Chunk size %" PRIu64 " (0x%" PRIx64 ") Number of fixups %" PRIu64
                       "\n",
                 page, size, size, count);
    for (uint64_t i = 0; i < count; i++) {
      const unsigned e = static_cast<unsigned>(olib_getl16(data + pos + 8 + 2 * i));
      // The top 4 bits are the type and the low 12 the offset in the page: 0x3010 in the block for
      // page 0x1000 is a HIGHLOW fixup at 0x1010.
      const unsigned type = e >> 12, off = e & 0xfff;
      std::fprintf(file, "\treloc %4u offset %4x [%4" PRIx64 "] %s\n", static_cast<unsigned>(i), off, page + off,
                   type < 12 ? reloc_type_names[type] : "UNKNOWN");
    }
    pos += size;
  }
}

// Indexed by the entry type, 0 to 16. The printer sends larger types to slot 0, and its limit must
// follow the length of this table.
const char *const debug_type_names[] = {"Unknown", "COFF",          "CodeView",      "FPO",      "Misc",  "Exception",
                                         "Fixup",   "OMAP-to-SRC",   "OMAP-from-SRC", "Borland", "Reserved", "CLSID",
                                         "Feature", "CoffGrp",       "ILTCG",         "MPX",     "Repro"};

// Lists the 28-byte entries of the debug directory and, for CodeView entries, the record they
// point at. The directory's size is checked against the section before the walk, so the loop
// relies on dir.Size alone.
void pe_print_debugdata(pe_image_view *view, FILE *file) {
  olib *obj = view->obj;
  const data_directory &dir = pe_data(obj)->pe_opthdr.DataDirectory[6];
  if (dir.Size == 0) return;
  olib_section *sec = pe_section_of_rva(obj, dir.VirtualAddress);
  if (sec == nullptr) {
    std::fprintf(file, "\nThere is a debug directory, but the section containing it could not be found\n");
    return;
  }
  uint64_t avail;
  const uint8_t *data = pe_bytes_at_rva(view, dir.VirtualAddress, &avail);
  if (data == nullptr) {
    std::fprintf(file, "\nThere is a debug directory in %s, but that section has no contents\n", sec->name);
    return;
  }
  // Catches a directory larger than its whole section; the test against avail further down also
  // counts where in the section it starts.
  if (sec->size < dir.Size) {
    std::fprintf(file, "\nError: section %s contains the debug data starting address but it is too small\n",
                 sec->name);
    return;
  }
  std::fprintf(file, "\nThere is a debug directory in %s at 0x%" PRIx64 "\n\n", sec->name,
               dir.VirtualAddress + pe_data(obj)->pe_opthdr.ImageBase);
  // A 28-byte directory at offset 0x1f0 of a 0x200-byte section passes the size test above but has
  // just 16 bytes left, and is stopped here. The loop below depends on this check.
  if (dir.Size > avail) {
    std::fprintf(file, "The debug data size field in the data directory is too big for the section");
    return;
  }
  // An odd size is reported but does not stop the listing: the loop prints the whole entries, so
  // 60 bytes give two and the last 4 are ignored.
  if (dir.Size % 28 != 0)
    std::fprintf(file, "The debug directory size is not a multiple of the debug directory entry size\n");
  std::fprintf(file, "Type                Size     Rva      Offset\n");
  for (uint64_t i = 0; i + 28 <= dir.Size; i += 28) {
    const uint8_t *e = data + i;
    const uint64_t type = olib_getl32(e + 12);
    std::fprintf(file, " %2" PRIu64 "  %14s %08" PRIx64 " %08" PRIx64 " %08" PRIx64 "\n", type,
                 debug_type_names[type <= 16 ? type : 0], olib_getl32(e + 16), olib_getl32(e + 20),
                 olib_getl32(e + 24));
    // Type 2 is CodeView, the one kind whose data is looked into.
    if (type != 2) continue;
    cv_info cv;
    // The record is located by its file offset (e + 24) and size (e + 16), not by the address at e
    // + 20, and is read through the handle, not the view. If it cannot be read, the entry's own
    // line stands alone.
    if (_olib_pei_slurp_codeview_record(obj, olib_getl32(e + 24), olib_getl32(e + 16), &cv) == nullptr) continue;
    // Two hex digits per byte and a terminator. The zero fill makes an empty signature print as an
    // empty string.
    char signature[2 * sizeof cv.Signature + 1] = {};
    // SignatureLength is also held to the array's size. Each snprintf writes two digits and a
    // terminator, which the next round overwrites; the last terminator lands in the extra byte.
    for (unsigned j = 0; j < cv.SignatureLength && j < sizeof cv.Signature; j++)
      std::snprintf(signature + 2 * j, 3, "%02x", cv.Signature[j]);
    // The four characters are stored low byte first: 0x53445352 prints as "RSDS".
    std::fprintf(file, "(format %c%c%c%c signature %s age %ld)\n", static_cast<char>(cv.CVSignature),
                 static_cast<char>(cv.CVSignature >> 8), static_cast<char>(cv.CVSignature >> 16),
                 static_cast<char>(cv.CVSignature >> 24), signature, static_cast<long>(cv.Age));
  }
}

// Whether the debug directory holds a reproducible-build entry (type 16):
// the header's time stamp is then a hash of the file.
bool pe_has_repro_entry(pe_image_view *view) {
  const data_directory &dir = pe_data(view->obj)->pe_opthdr.DataDirectory[6];
  if (dir.Size == 0) return false;
  uint64_t avail;
  const uint8_t *data = pe_bytes_at_rva(view, dir.VirtualAddress, &avail);
  if (data == nullptr) return false;
  // Nothing has compared dir.Size with the section here, so both limits are tested for each entry.
  // A damaged directory just yields false; the message about it is left to pe_print_debugdata.
  for (uint64_t i = 0; i + 28 <= dir.Size && i + 28 <= avail; i += 28)
    if (olib_getl32(data + i + 12) == 16) return true;
  return false;
}

// Gives null for a value not listed; the caller then prints the number without a name.
const char *subsystem_name(unsigned s) {
  switch (s) {
    case 0: return "unspecified";
    case 1: return "NT native";
    case 2: return "Windows GUI";
    case 3: return "Windows CUI";
    case 7: return "POSIX CUI";
    case 9: return "Wince CUI";
    case 10: return "EFI application";
    case 11: return "EFI boot service driver";
    case 12: return "EFI runtime driver";
    case 13: return "SAL runtime driver";
    case 14: return "XBOX";
    default: return nullptr;
  }
}

}  // namespace

namespace {

// Prints the headers first and then the tables. Damage found by the table printers above shows up
// in the text, not in the result, which is true on every path.
bool print_private_olib_data_common(olib *obj, void *stream) {
  // A handle without PE data has nothing to print, which is not a failure. The null test must come
  // first, since coff_data is used right after it.
  if (obj->private_data == nullptr || !coff_data(obj)->pe) return true;
  auto *file = static_cast<FILE *>(stream);
  const pe_tdata *pe = pe_data(obj);
  const internal_extra_pe_aouthdr &i = pe->pe_opthdr;
  std::fprintf(file, "\nCharacteristics 0x%x\n", pe->real_flags);
  static constexpr struct {
    uint16_t bit;
    const char *text;
  } flags[] = {{0x0001, "relocations stripped"}, {0x0002, "executable"},
               {0x0004, "line numbers stripped"}, {0x0008, "symbols stripped"},
               {0x0020, "large address aware"},  {0x0080, "little endian"},
               {0x0100, "32 bit words"},          {0x0200, "debugging information removed"},
               {0x1000, "system file"},           {0x2000, "DLL"},
               {0x8000, "big endian"}};
  // Bits without a row in the table show up just in the hexadecimal value above.
  for (const auto &f : flags)
    if ((pe->real_flags & f.bit) != 0) std::fprintf(file, "\t%s\n", f.text);
  // The debug directory has to be looked at before the date line is printed, because it decides
  // whether the stamp is a date at all. This view serves that one question and is freed at once.
  pe_image_view view;
  pe_image_view_init(&view, obj);
  const bool repro = pe_has_repro_entry(&view);
  pe_image_view_free(&view);
  const time_t t = coff_data(obj)->timestamp;
  if (repro) {
    std::fprintf(file, "\nTime/Date\t\t%08lx", static_cast<unsigned long>(coff_data(obj)->timestamp));
    std::fprintf(file, "\t(This is a reproducible build file hash, not a timestamp)\n");
  } else {
    // The text from std::ctime is in local time and ends with its own newline, so the format adds
    // none and the fallback for a null result is a bare newline.
    const char *when = std::ctime(&t);
    std::fprintf(file, "\nTime/Date\t\t%s", when != nullptr ? when : "\n");
  }
  const char *kind = i.Magic == 0x10b ? "PE32" : i.Magic == 0x20b ? "PE32+" : i.Magic == 0x107 ? "ROM" : nullptr;
  // Left without a newline so that the name can follow on the same line; the next print starts
  // with "\n" to close it. The Subsystem line works the same way.
  std::fprintf(file, "Magic\t\t\t%04x", i.Magic);
  if (kind != nullptr) std::fprintf(file, "\t(%s)", kind);
  std::fprintf(file, "\nMajorLinkerVersion\t%d\n", i.MajorLinkerVersion);
  std::fprintf(file, "MinorLinkerVersion\t%d\n", i.MinorLinkerVersion);
  std::fprintf(file, "SizeOfCode\t\t%08x\n", i.SizeOfCode);
  std::fprintf(file, "SizeOfInitializedData\t%08x\n", i.SizeOfInitializedData);
  std::fprintf(file, "SizeOfUninitializedData\t%08x\n", i.SizeOfUninitializedData);
  std::fprintf(file, "AddressOfEntryPoint\t%08" PRIx64 "\n", i.AddressOfEntryPoint);
  std::fprintf(file, "BaseOfCode\t\t%08" PRIx64 "\n", i.BaseOfCode);
  // The PE32+ optional header has no BaseOfData field.
  if (!coff_backend(obj)->pe32plus) std::fprintf(file, "BaseOfData\t\t%08" PRIx64 "\n", i.BaseOfData);
  std::fprintf(file, "ImageBase\t\t%016" PRIx64 "\n", i.ImageBase);
  std::fprintf(file, "SectionAlignment\t%08x\n", i.SectionAlignment);
  std::fprintf(file, "FileAlignment\t\t%08x\n", i.FileAlignment);
  std::fprintf(file, "MajorOSystemVersion\t%d\n", i.MajorOperatingSystemVersion);
  std::fprintf(file, "MinorOSystemVersion\t%d\n", i.MinorOperatingSystemVersion);
  std::fprintf(file, "MajorImageVersion\t%d\n", i.MajorImageVersion);
  std::fprintf(file, "MinorImageVersion\t%d\n", i.MinorImageVersion);
  std::fprintf(file, "MajorSubsystemVersion\t%d\n", i.MajorSubsystemVersion);
  std::fprintf(file, "MinorSubsystemVersion\t%d\n", i.MinorSubsystemVersion);
  std::fprintf(file, "Win32Version\t\t%08x\n", i.Win32VersionValue);
  std::fprintf(file, "SizeOfImage\t\t%08x\n", i.SizeOfImage);
  std::fprintf(file, "SizeOfHeaders\t\t%08x\n", i.SizeOfHeaders);
  std::fprintf(file, "CheckSum\t\t%08x\n", i.CheckSum);
  const char *sub = subsystem_name(i.Subsystem);
  std::fprintf(file, "Subsystem\t\t%08x", i.Subsystem);
  if (sub != nullptr) std::fprintf(file, "\t(%s)", sub);
  std::fprintf(file, "\nDllCharacteristics\t%08x\n", i.DllCharacteristics);
  std::fprintf(file, "SizeOfStackReserve\t%016" PRIx64 "\n", i.SizeOfStackReserve);
  std::fprintf(file, "SizeOfStackCommit\t%016" PRIx64 "\n", i.SizeOfStackCommit);
  std::fprintf(file, "SizeOfHeapReserve\t%016" PRIx64 "\n", i.SizeOfHeapReserve);
  std::fprintf(file, "SizeOfHeapCommit\t%016" PRIx64 "\n", i.SizeOfHeapCommit);
  std::fprintf(file, "LoaderFlags\t\t%08x\n", i.LoaderFlags);
  std::fprintf(file, "NumberOfRvaAndSizes\t%08x\n", i.NumberOfRvaAndSizes);
  std::fprintf(file, "\nThe Data Directory\n");
  // Goes through all directory_count slots, whatever NumberOfRvaAndSizes says.
  for (unsigned k = 0; k < directory_count; k++)
    std::fprintf(file, "Entry %1x %08" PRIx64 " %08" PRIx64 " %s\n", k, i.DataDirectory[k].VirtualAddress,
                 i.DataDirectory[k].Size, dir_names[k]);
  // Imports and exports share a view, as they may lie in the same section. It is freed before the
  // ".pdata" printer runs, which takes the handle and not the view, and the later tables start
  // with an empty cache.
  pe_image_view_init(&view, obj);
  pe_print_idata(&view, file);
  pe_print_edata(&view, file);
  pe_image_view_free(&view);
  // The hook is optional: a backend that leaves it null gets no function table listing.
  if (coff_backend(obj)->print_pdata != nullptr) coff_backend(obj)->print_pdata(obj, file);
  pe_image_view_init(&view, obj);
  pe_print_reloc(&view, file);
  pe_print_debugdata(&view, file);
  pe_image_view_free(&view);
  rsrc_print_section(obj, file);
  return true;
}

}  // namespace

// This name and the pex64 one below run the same printer, which finds out from the backend whether
// the image is PE32+; a change to the common function affects both.
bool _olib_pe_print_private_olib_data_common(olib *obj, void *stream) {
  return print_private_olib_data_common(obj, stream);
}
bool _olib_pex64_print_private_olib_data_common(olib *obj, void *stream) {
  return print_private_olib_data_common(obj, stream);
}

bool pe_print_private_olib_data(olib *obj, void *stream) {
  // A handle without private data takes the plain entry, whose printer then returns true without
  // output.
  const bool plus = obj->private_data != nullptr && coff_backend(obj)->pe32plus;
  return (plus ? _olib_pex64_print_private_olib_data_common : _olib_pe_print_private_olib_data_common)(obj, stream);
}
