// Test tool: prints the object-file library's view of PE images and import
// library members, one record per line, for comparison with llvm-readobj.
//
//   pe_dump FILE...            headers, data directories, sections, symbols,
//                              relocations, then the private-data printer's
//                              text (imports, exports, unwind data, base
//                              relocations, resources); archives member by
//                              member
//   pe_dump hostile FILE       reads every prefix of FILE and copies with
//                              single bits flipped through everything the
//                              PE vectors read; each must end cleanly
//   pe_dump replay FILE...     reads each file that way (fuzz findings)
//   pe_dump sections compress|decompress FILE
//                              the sections as a handle asking for that
//                              reads them
//   pe_dump copy IN OUT        writes the image or object IN again as OUT
//                              through the library: sections, contents,
//                              private data, symbols and relocations
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "olib/x86/coff_internal.h"
#include "tools/fuzz/pe_read.h"

using namespace coff;

namespace {

bool slurp(const char *path, std::vector<uint8_t> *bytes) {
  FILE *f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  int c;
  while ((c = std::fgetc(f)) != EOF) bytes->push_back(static_cast<uint8_t>(c));
  std::fclose(f);
  return true;
}

// The symbol table as the file holds it: one line per symbol entry and one
// per aux entry, decoded by the symbol's class and type.
void dump_native_symbols(olib *obj) {
  const coff_tdata *cd = coff_data(obj);
  if (cd->raw_syments == nullptr) return;
  for (uint64_t i = 0; i < cd->raw_syment_count; i++) {
    const internal_syment &s = cd->raw_syments[i].u.syment;
    std::printf("coffsym %" PRIu64 " name=%s value=0x%" PRIx64 " section=%d type=0x%x class=%u aux=%u\n", i,
                s.n_strptr, s.n_value, s.n_scnum, s.n_type, s.n_sclass, s.n_numaux);
    for (unsigned k = 1; k <= s.n_numaux && i + k < cd->raw_syment_count; k++) {
      const internal_auxent &a = cd->raw_syments[i + k].u.auxent;
      if (s.n_sclass == C_FILE) {
        // The file name runs through all the aux entries.
        if (k == 1) std::printf("aux %" PRIu64 " file\n", i + k);
      } else if ((s.n_sclass == C_STAT || s.n_sclass == C_HIDDEN || s.n_sclass == C_LEAFSTAT) && s.n_type == 0) {
        std::printf("aux %" PRIu64 " section length=%u nreloc=%u nlinno=%u checksum=0x%x assoc=%u comdat=%u\n", i + k,
                    a.x_scn.x_scnlen, a.x_scn.x_nreloc, a.x_scn.x_nlinno, a.x_scn.x_checksum, a.x_scn.x_associated,
                    a.x_scn.x_comdat);
      } else if (s.n_sclass == C_NT_WEAK) {
        // A weak external's aux: the alternative's index and the search
        // characteristics (the word at offset 4, read by the symbol's type).
        std::printf("aux %" PRIu64 " weak tag=%" PRIu64 " search=%u\n", i + k, a.x_sym.x_tagndx,
                    is_function_type(s.n_type) ? a.x_sym.x_fsize : a.x_sym.x_lnno | unsigned{a.x_sym.x_size} << 16);
      } else if (is_function_type(s.n_type)) {
        std::printf("aux %" PRIu64 " function tag=%" PRIu64 " size=%u lnnoptr=0x%" PRIx64 " next=%" PRIu64 "\n", i + k,
                    a.x_sym.x_tagndx, a.x_sym.x_fsize, a.x_sym.x_lnnoptr, a.x_sym.x_endndx);
      } else {
        std::printf("aux %" PRIu64 " symbol tag=%" PRIu64 " lnno=%u size=%u\n", i + k, a.x_sym.x_tagndx,
                    a.x_sym.x_lnno, a.x_sym.x_size);
      }
    }
    i += s.n_numaux;
  }
}

void dump_object(olib *obj) {
  const pe_tdata *pe = pe_data(obj);
  const internal_extra_pe_aouthdr &a = pe->pe_opthdr;
  std::printf("target %s\n", obj->target->name);
  std::printf("file Machine=0x%x SectionCount=%u TimeDateStamp=0x%x PointerToSymbolTable=0x%" PRIx64
              " SymbolCount=%" PRIu64 " Characteristics=0x%x\n",
              coff_backend(obj)->machine, obj->section_count, pe->coff.timestamp, pe->coff.sym_filepos,
              pe->coff.raw_syment_count, pe->real_flags);
  if (a.Magic != 0) {
    std::printf("opt Magic=0x%x MajorLinkerVersion=%u MinorLinkerVersion=%u SizeOfCode=%u SizeOfInitializedData=%u "
                "SizeOfUninitializedData=%u AddressOfEntryPoint=0x%" PRIx64 " BaseOfCode=0x%" PRIx64
                " ImageBase=0x%" PRIx64 " SectionAlignment=%u FileAlignment=%u MajorOperatingSystemVersion=%u "
                "MinorOperatingSystemVersion=%u MajorImageVersion=%u MinorImageVersion=%u MajorSubsystemVersion=%u "
                "MinorSubsystemVersion=%u SizeOfImage=%u SizeOfHeaders=%u Subsystem=%u DllCharacteristics=0x%x "
                "SizeOfStackReserve=%" PRIu64 " SizeOfStackCommit=%" PRIu64 " SizeOfHeapReserve=%" PRIu64
                " SizeOfHeapCommit=%" PRIu64 " NumberOfRvaAndSize=%u\n",
                a.Magic, a.MajorLinkerVersion, a.MinorLinkerVersion, a.SizeOfCode, a.SizeOfInitializedData,
                a.SizeOfUninitializedData, a.AddressOfEntryPoint, a.BaseOfCode, a.ImageBase, a.SectionAlignment,
                a.FileAlignment, a.MajorOperatingSystemVersion, a.MinorOperatingSystemVersion, a.MajorImageVersion,
                a.MinorImageVersion, a.MajorSubsystemVersion, a.MinorSubsystemVersion, a.SizeOfImage,
                a.SizeOfHeaders, a.Subsystem, a.DllCharacteristics, a.SizeOfStackReserve, a.SizeOfStackCommit,
                a.SizeOfHeapReserve, a.SizeOfHeapCommit, a.NumberOfRvaAndSizes);
    for (unsigned i = 0; i < directory_count; i++)
      std::printf("dir %u 0x%" PRIx64 " 0x%" PRIx64 "\n", i, a.DataDirectory[i].VirtualAddress, a.DataDirectory[i].Size);
  }
  for (olib_section *sec = obj->sections; sec != nullptr; sec = sec->next) {
    const section_record *rec = section_data(sec);
    const uint64_t rva = sec->vma != 0 ? sec->vma - a.ImageBase : 0;
    std::printf("section %d %s VirtualSize=0x%" PRIx64 " VirtualAddress=0x%" PRIx64 " Size=0x%" PRIx64
                " PointerToRawData=0x%" PRIx64 " PointerToRelocations=0x%" PRIx64 " Characteristics=0x%x flags=0x%x"
                " relocs=%u align=%u\n",
                sec->target_index, sec->name, rec != nullptr ? rec->pei.virt_size : 0, rva, sec->size,
                static_cast<uint64_t>(sec->filepos), static_cast<uint64_t>(sec->rel_filepos),
                rec != nullptr ? rec->pei.pe_flags : 0, sec->flags, sec->reloc_count, sec->alignment_power);
    if (rec != nullptr && rec->coff.comdat_name != nullptr)
      std::printf("comdat %d symbol=%ld name=%s\n", sec->target_index, rec->coff.comdat_symbol, rec->coff.comdat_name);
    if ((sec->flags & SEC_IN_MEMORY) != 0 && sec->contents != nullptr) {
      std::printf("contents %s", sec->name);
      for (uint64_t i = 0; i < sec->size; i++) std::printf(" %02x", sec->contents[i]);
      std::printf("\n");
    }
  }
  const int64_t bound = obj->target->get_symtab_upper_bound(obj);
  std::vector<olib_symbol *> syms;
  if (bound > 0) {
    syms.resize(static_cast<size_t>(bound) / sizeof(olib_symbol *) + 1);
    const int64_t n = obj->target->canonicalize_symtab(obj, syms.data());
    for (int64_t i = 0; i < n; i++)
      std::printf("symbol %s value=0x%" PRIx64 " section=%s flags=0x%x\n", syms[i]->name, syms[i]->value,
                  syms[i]->section->name, syms[i]->flags);
  }
  dump_native_symbols(obj);
  for (olib_section *sec = obj->sections; sec != nullptr; sec = sec->next) {
    if (sec->reloc_count == 0) continue;
    const int64_t rb = obj->target->get_reloc_upper_bound(obj, sec);
    if (rb <= 0) continue;
    std::vector<olib_reloc *> relocs(static_cast<size_t>(rb) / sizeof(olib_reloc *) + 1);
    const int64_t n = obj->target->canonicalize_reloc(obj, sec, relocs.data(), syms.empty() ? nullptr : syms.data());
    for (int64_t i = 0; i < n; i++)
      std::printf("reloc %s section=%d offset=0x%" PRIx64 " type=%u name=%s symbol=%s addend=%" PRId64 "\n",
                  sec->name, sec->target_index, relocs[i]->address, relocs[i]->howto->type, relocs[i]->howto->name, (*relocs[i]->sym_ptr_ptr)->name,
                  relocs[i]->addend);
  }
  std::printf("private\n");
  std::fflush(stdout);
  obj->target->print_private_olib_data(obj, stdout);
  std::printf("end\n");
}

int dump_file(const char *path) {
  olib *obj = olib_openr(path, nullptr);
  if (obj == nullptr) {
    olib_perror(path);
    return 1;
  }
  int status = 0;
  if (olib_check_format(obj, olib_object)) {
    dump_object(obj);
  } else if (olib_check_format(obj, olib_archive)) {
    olib *member = nullptr;
    while ((member = olib_openr_next_archived_file(obj, member)) != nullptr) {
      std::printf("member %s\n", member->filename);
      if (olib_check_format(member, olib_object) && pe_read::is_pe(member))
        dump_object(member);
      else
        std::printf("refused %s\n", olib_errmsg(olib_get_error()));
    }
  } else {
    std::fprintf(stderr, "pe_dump: %s: %s\n", path, olib_errmsg(olib_get_error()));
    status = 1;
  }
  olib_close(obj);
  return status;
}

// Quiet copies (of hostile inputs) report nothing.
bool quiet = false;
void report(const char *what) {
  if (!quiet) olib_perror(what);
}

// Writes the input handle in (closed here) again as out_path.
int copy_from(olib *in, const char *in_path, const char *out_path) {
  if (in == nullptr || !olib_check_format(in, olib_object) || !pe_read::is_pe(in)) {
    if (!quiet) std::fprintf(stderr, "pe_dump: %s: not a PE image or COFF object\n", in_path);
    if (in != nullptr) olib_close(in);
    return 1;
  }
  olib *out = olib_openw(out_path, in->target->name);
  if (out == nullptr || !olib_set_format(out, olib_object)) {
    report(out_path);
    olib_close(in);
    if (out != nullptr) olib_close(out);
    return 1;
  }
  olib_set_file_flags(out, in->flags & (OLIB_EXECUTABLE | OLIB_DEMAND_PAGED | OLIB_DYNAMIC));
  out->target->set_arch_mach(out, olib_get_arch(in), olib_get_mach(in));
  olib_set_start_address(out, in->start_address);
  // The output is abandoned on failure; its file is left as far as written.
  auto fail = [&](const char *what) {
    report(what);
    olib_close(out);
    olib_close(in);
    return 1;
  };
  for (olib_section *isec = in->sections; isec != nullptr; isec = isec->next) {
    olib_section *osec = olib_make_section_anyway_with_flags(out, isec->name, isec->flags);
    if (osec == nullptr) return fail(isec->name);
    olib_set_section_size(osec, isec->size);
    osec->vma = isec->vma;
    osec->lma = isec->lma;
    osec->alignment_power = isec->alignment_power;
    // Sections are paired by position: an object may hold several of one
    // name (COMDAT).
    isec->output_section = osec;
    isec->output_offset = 0;
    in->target->copy_private_section_data(in, isec, out, osec);
  }
  // The layout follows the input's alignments; the rest of the private
  // data is copied once the contents are in place (the debug directory's
  // file positions are fixed up in the copy's bytes).
  if (pe_data(in) != nullptr && pe_data(out) != nullptr) pe_data(out)->pe_opthdr = pe_data(in)->pe_opthdr;
  // Symbols and relocations are carried over.
  std::vector<olib_symbol *> syms;
  std::vector<std::vector<olib_reloc *>> relocs;
  const int64_t bound = in->target->get_symtab_upper_bound(in);
  if (bound > 0) {
    syms.resize(static_cast<size_t>(bound) / sizeof(olib_symbol *) + 1);
    const int64_t n = in->target->canonicalize_symtab(in, syms.data());
    if (n < 0 || (n > 0 && !olib_set_symtab(out, syms.data(), static_cast<unsigned>(n)))) return fail(in_path);
  }
  for (olib_section *isec = in->sections; isec != nullptr; isec = isec->next) {
    olib_section *osec = isec->output_section;
    if (isec->reloc_count == 0 || syms.empty()) continue;
    const int64_t rb = in->target->get_reloc_upper_bound(in, isec);
    if (rb <= 0) return fail(isec->name);
    relocs.emplace_back(static_cast<size_t>(rb) / sizeof(olib_reloc *) + 1);
    const int64_t n = in->target->canonicalize_reloc(in, isec, relocs.back().data(), syms.data());
    if (n < 0) return fail(isec->name);
    out->target->set_reloc(out, osec, relocs.back().data(), static_cast<unsigned>(n));
  }
  for (olib_section *isec = in->sections; isec != nullptr; isec = isec->next) {
    if ((isec->flags & SEC_HAS_CONTENTS) == 0 || isec->size == 0) continue;
    std::vector<uint8_t> data(isec->size);
    olib_section *osec = isec->output_section;
    if (!olib_get_section_contents(in, isec, data.data(), 0, data.size()) ||
        !olib_set_section_contents(out, osec, data.data(), 0, data.size()))
      return fail(isec->name);
  }
  if (!in->target->copy_private_olib_data(in, out)) return fail("private data");
  const bool ok = olib_close(out);
  olib_close(in);
  if (!ok) {
    report(out_path);
    return 1;
  }
  return 0;
}

// The name of the vector that recognises bytes as an object, or "".
const char *path_target(const std::vector<uint8_t> &bytes) {
  olib_read_all::memory_file file{bytes.data(), bytes.size()};
  olib *obj = olib_openr_iovec("input", nullptr, olib_read_all::memory_open, &file, olib_read_all::memory_pread,
                               olib_read_all::memory_close, olib_read_all::memory_stat);
  if (obj == nullptr) return "";
  const char *name = olib_check_format(obj, olib_object) ? obj->target->name : "";
  olib_close(obj);
  return name;
}

int copy(const char *in_path, const char *out_path) { return copy_from(olib_openr(in_path, nullptr), in_path, out_path); }

int hostile(const char *path) {
  std::vector<uint8_t> bytes;
  if (!slurp(path, &bytes) || bytes.empty()) {
    std::fprintf(stderr, "pe_dump: %s: cannot read\n", path);
    return 1;
  }
  FILE *sink = std::fopen("/dev/null", "w");
  if (sink == nullptr) return 1;
  olib_read_all::init_quietly();
  if (!pe_read::read_pe(bytes.data(), bytes.size(), sink)) {
    std::fprintf(stderr, "pe_dump: %s: the intact file is not recognised\n", path);
    return 1;
  }
  unsigned prefixes = 0, flipped = 0, flips = 0;
  for (size_t n = 0; n < bytes.size(); n++) prefixes += pe_read::read_pe(bytes.data(), n, sink);
  for (size_t pos = 0; pos < bytes.size(); pos++) {
    for (int bit = 0; bit < 8; bit++) {
      bytes[pos] ^= static_cast<uint8_t>(1u << bit);
      flipped += pe_read::read_pe(bytes.data(), bytes.size(), sink);
      bytes[pos] ^= static_cast<uint8_t>(1u << bit);
      flips++;
    }
  }
  std::fclose(sink);
  // A plain object is also written back from every flipped copy: the
  // writer takes what the reader made of it.
  unsigned copied = 0;
  if (std::strncmp(path_target(bytes), "pe-", 3) == 0) {
    quiet = true;
    for (size_t pos = 0; pos < bytes.size(); pos++) {
      for (int bit = 0; bit < 8; bit++) {
        bytes[pos] ^= static_cast<uint8_t>(1u << bit);
        olib_read_all::memory_file file{bytes.data(), bytes.size()};
        olib *in = olib_openr_iovec("input", nullptr, olib_read_all::memory_open, &file, olib_read_all::memory_pread,
                                    olib_read_all::memory_close, olib_read_all::memory_stat);
        copied += copy_from(in, "input", "/dev/null") == 0;
        bytes[pos] ^= static_cast<uint8_t>(1u << bit);
      }
    }
    quiet = false;
  }
  std::printf("%zu prefixes, %u recognised; %u flips, %u recognised, %u written back\n", bytes.size(), prefixes,
              flips, flipped, copied);
  return 0;
}

// The sections of an image read with the handle asking for compression
// (or decompression) of its debugging sections: name, size and state.
int sections_as(const char *path, const char *how) {
  olib *obj = olib_openr(path, nullptr);
  if (obj == nullptr) return 1;
  obj->flags |= std::strcmp(how, "compress") == 0 ? OLIB_COMPRESS : OLIB_DECOMPRESS;
  if (!olib_check_format(obj, olib_object)) {
    olib_close(obj);
    return 1;
  }
  for (olib_section *s = obj->sections; s != nullptr; s = s->next)
    std::printf("section %s size %" PRIu64 " status %u\n", s->name, s->size, unsigned(s->compress_status));
  olib_close(obj);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  olib_init();
  if (argc < 2) {
    std::fprintf(stderr, "usage: pe_dump FILE... | hostile FILE | replay FILE...\n");
    return 2;
  }
  if (std::strcmp(argv[1], "hostile") == 0 && argc == 3) return hostile(argv[2]);
  if (std::strcmp(argv[1], "copy") == 0 && argc == 4) return copy(argv[2], argv[3]);
  if (std::strcmp(argv[1], "sections") == 0 && argc == 4) return sections_as(argv[3], argv[2]);
  if (std::strcmp(argv[1], "replay") == 0) {
    FILE *sink = std::fopen("/dev/null", "w");
    if (sink == nullptr) return 1;
    olib_read_all::init_quietly();
    for (int i = 2; i < argc; i++) {
      std::vector<uint8_t> bytes;
      if (!slurp(argv[i], &bytes)) return 1;
      std::printf("%s %s\n", argv[i], pe_read::read_pe(bytes.data(), bytes.size(), sink) ? "recognised" : "refused");
    }
    std::fclose(sink);
    return 0;
  }
  int status = 0;
  for (int i = 1; i < argc; i++) status |= dump_file(argv[i]);
  return status;
}
