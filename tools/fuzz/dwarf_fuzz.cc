// libFuzzer target for the line readers (DWARF 2-5, DWARF 1 and stabs): the
// input is a list of records that become the sections of a small AArch64
// executable, and every few addresses of its .text are looked up (nearest
// line, then the inliner chain), as is the line of each function symbol. Crashes, sanitizer reports and
// time-outs are the findings; answers are not checked.
//
// A record is a kind byte, a 16-bit little-endian size and that many bytes
// (a record cut short takes what is left). The kind, modulo the number of
// kinds, picks what the bytes are:
//   0  .text: its address (8 bytes) and size (4 bytes, at most 64 KiB);
//      without this record .text is 0x40 bytes at 0x1000
//   1  function symbols: each a 4-byte offset into .text and a
//      NUL-terminated name
//   2+ the contents of one debug section (debug_sections below, .stab and
//      .stabstr among them); a later record for the same section replaces
//      the earlier one
// Keeping the sections apart lets the fuzzer change one while the others
// stay sound, so that its changes reach the abbreviations, the entries, the
// line programs, ranges and strings instead of stopping at the headers.
// The seeds are the debug sections of programs compiled by clang -g and
// hand-made stabs (tools/fuzz/make_corpus.py dwarf), and the kept inputs.
//
// Built only with -DTOOLCHAIN_FUZZ_DWARF=ON and clang (cmake/dwarf_fuzz.cmake):
//
//   cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang
//         -DTOOLCHAIN_FUZZ_DWARF=ON -DTOOLCHAIN_TESTS=OFF     (one command)
//   cmake --build build-fuzz --target dwarf_fuzz
//   tools/fuzz/make_corpus.py dwarf CORPUS_DIR
//   build-fuzz/dwarf_fuzz -max_len=16384 -timeout=10 CORPUS_DIR
//
// The same entry point replays the kept findings in the normal test suite
// (tests/tools/dwarf_fuzz_replay.cc).
#include <sys/stat.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "olib/elf/elf_olib.h"

namespace {

using byte_vector = std::vector<uint8_t>;

constexpr const char *debug_sections[] = {
    ".debug_info",    ".debug_abbrev",  ".debug_line",        ".debug_str",
    ".debug_line_str", ".debug_ranges", ".debug_rnglists",    ".debug_addr",
    ".debug_str_offsets", ".debug_aranges", ".debug_loclists", ".debug_types",
    ".debug",         ".line",          ".stab",              ".stabstr",
};
constexpr size_t debug_count = sizeof debug_sections / sizeof debug_sections[0];
constexpr size_t kinds = 2 + debug_count;
constexpr uint32_t max_text = 0x10000;
// Look-ups per input, spread over .text: each scans the symbols, so a few
// dozen keep a run short; the variety comes from the debug sections.
constexpr uint32_t max_queries = 32;

void put(byte_vector &v, uint64_t x, int n) {
  for (int i = 0; i < n; i++) v.push_back(i < 8 ? uint8_t(x >> (8 * i)) : 0);
}

void put_str(byte_vector &v, const char *s) { v.insert(v.end(), s, s + std::strlen(s) + 1); }

uint64_t get(const uint8_t *p, size_t size, size_t at, int n) {
  uint64_t x = 0;
  for (int i = 0; i < n && at + size_t(i) < size; i++) x |= uint64_t(p[at + size_t(i)]) << (8 * i);
  return x;
}

struct symbol {
  uint32_t offset;
  std::string name;
};

struct input {
  uint64_t text_addr = 0x1000;
  uint32_t text_size = 0x40;
  std::vector<symbol> symbols;
  byte_vector sections[debug_count];
  bool present[debug_count] = {};
};

input parse(const uint8_t *data, size_t size) {
  input in;
  size_t at = 0;
  while (at < size) {
    const size_t kind = data[at] % kinds;
    size_t length = size_t(get(data, size, at + 1, 2));
    at += 3;
    if (at > size) break;
    if (length > size - at) length = size - at;
    const uint8_t *bytes = data + at;
    at += length;
    if (kind == 0) {
      in.text_addr = get(bytes, length, 0, 8);
      in.text_size = uint32_t(get(bytes, length, 8, 4));
      if (in.text_size > max_text) in.text_size = max_text;
    } else if (kind == 1) {
      for (size_t p = 0; p + 4 < length;) {
        symbol sym{uint32_t(get(bytes, length, p, 4)), {}};
        p += 4;
        while (p < length && bytes[p] != 0) sym.name.push_back(char(bytes[p++]));
        p++;
        in.symbols.push_back(std::move(sym));
      }
    } else {
      in.sections[kind - 2].assign(bytes, bytes + length);
      in.present[kind - 2] = true;
    }
  }
  return in;
}

struct section {
  std::string name;
  uint32_t type;
  uint64_t flags, addr, size;
  const byte_vector *data;
  uint32_t link, info, entsize;
};

// An ELF64 executable with the given sections after the null one, then
// .shstrtab.
byte_vector make_elf(const std::vector<section> &secs) {
  byte_vector shstr{0};
  std::vector<uint32_t> names;
  for (const section &s : secs) {
    names.push_back(uint32_t(shstr.size()));
    put_str(shstr, s.name.c_str());
  }
  const uint32_t shstr_name = uint32_t(shstr.size());
  put_str(shstr, ".shstrtab");
  byte_vector out{0x7f, 'E', 'L', 'F', 2, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  put(out, 2, 2);
  put(out, 183, 2);
  put(out, 1, 4);
  put(out, 0x1000, 8);
  put(out, 0, 8);
  const size_t shoff_at = out.size();
  put(out, 0, 8);
  put(out, 0, 4);
  for (uint64_t v : {64, 56, 0, 64}) put(out, v, 2);
  put(out, secs.size() + 2, 2);
  put(out, secs.size() + 1, 2);
  std::vector<uint64_t> offsets;
  for (const section &s : secs) {
    while (out.size() % 8) out.push_back(0);
    offsets.push_back(out.size());
    if (s.data != nullptr) out.insert(out.end(), s.data->begin(), s.data->end());
  }
  const uint64_t shstr_off = out.size();
  out.insert(out.end(), shstr.begin(), shstr.end());
  while (out.size() % 8) out.push_back(0);
  const uint64_t shoff = out.size();
  std::memcpy(out.data() + shoff_at, &shoff, 8);
  out.insert(out.end(), 64, 0);
  for (size_t i = 0; i < secs.size(); i++) {
    put(out, names[i], 4);
    put(out, secs[i].type, 4);
    put(out, secs[i].flags, 8);
    put(out, secs[i].addr, 8);
    put(out, offsets[i], 8);
    put(out, secs[i].data != nullptr ? secs[i].data->size() : secs[i].size, 8);
    put(out, secs[i].link, 4);
    put(out, secs[i].info, 4);
    put(out, 1, 8);
    put(out, secs[i].entsize, 8);
  }
  put(out, shstr_name, 4);
  put(out, 3, 4);
  put(out, 0, 16);
  put(out, shstr_off, 8);
  put(out, shstr.size(), 8);
  put(out, 0, 8);
  put(out, 1, 8);
  put(out, 0, 8);
  return out;
}

// The stream is the image itself: the opener fails on a null stream.
void *mem_open(olib *, void *closure) { return closure; }
int64_t mem_pread(olib *, void *stream, void *buf, int64_t count, int64_t offset) {
  const byte_vector *image = static_cast<const byte_vector *>(stream);
  int64_t size = int64_t(image->size());
  if (offset < 0 || offset >= size) return 0;
  int64_t n = count < size - offset ? count : size - offset;
  std::memcpy(buf, image->data() + offset, size_t(n));
  return n;
}
int mem_close(olib *, void *) { return 0; }
int mem_stat(olib *, void *stream, struct stat *sb) {
  const byte_vector *image = static_cast<const byte_vector *>(stream);
  std::memset(sb, 0, sizeof *sb);
  sb->st_size = off_t(image->size());
  sb->st_mode = S_IFREG;
  return 0;
}
void quiet(const char *, va_list) {}

// Reads the strings an answer points at: they must be readable and
// terminated.
void touch(const char *a, const char *b) {
  volatile size_t n = (a != nullptr ? std::strlen(a) : 0) + (b != nullptr ? std::strlen(b) : 0);
  (void)n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = [] {
    olib_init();
    olib_set_error_handler(quiet);
    return true;
  }();
  (void)ready;
  const input in = parse(data, size);

  // Section 1 is .text; the symbol table and its strings come last.
  std::vector<section> secs;
  secs.push_back({".text", 8, 6, in.text_addr, in.text_size, nullptr, 0, 0, 0});
  for (size_t i = 0; i < debug_count; i++)
    if (in.present[i]) secs.push_back({debug_sections[i], 1, 0, 0, 0, &in.sections[i], 0, 0, 0});
  byte_vector symtab(24, 0), strtab{0};
  for (const symbol &sym : in.symbols) {
    put(symtab, strtab.size(), 4);
    symtab.push_back(0x12);  // global function
    symtab.push_back(0);
    put(symtab, 1, 2);
    put(symtab, in.text_addr + sym.offset, 8);
    put(symtab, 4, 8);
    strtab.insert(strtab.end(), sym.name.begin(), sym.name.end());
    strtab.push_back(0);
  }
  const uint32_t strtab_index = uint32_t(secs.size() + 2);
  secs.push_back({".symtab", 2, 0, 0, 0, &symtab, strtab_index, 1, 24});
  secs.push_back({".strtab", 3, 0, 0, 0, &strtab, 0, 0, 0});
  byte_vector file = make_elf(secs);
  olib *obj = olib_openr_iovec("fuzz", nullptr, mem_open, &file, mem_pread, mem_close, mem_stat);
  if (obj == nullptr) return 0;
  if (olib_check_format(obj, olib_object)) {
    const olib_target *t = obj->target;
    std::vector<olib_symbol *> syms;
    const int64_t bound = t->get_symtab_upper_bound(obj);
    if (bound > 0) {
      syms.assign(size_t(bound) / sizeof(olib_symbol *) + 1, nullptr);
      if (t->canonicalize_symtab(obj, syms.data()) < 0) syms.clear();
    }
    olib_symbol **symbols = syms.empty() ? nullptr : syms.data();
    olib_section *sec = olib_get_section_by_name(obj, ".text");
    const uint32_t step = in.text_size / max_queries > 4 ? in.text_size / max_queries : 4;
    for (uint64_t off = 0; sec != nullptr && off <= in.text_size; off += step) {
      const char *f = nullptr, *fn = nullptr;
      unsigned ln = 0, disc = 0;
      if (t->find_nearest_line(obj, symbols, sec, off, &f, &fn, &ln, &disc)) {
        touch(f, fn);
        for (int depth = 0; depth < 64 && t->find_inliner_info(obj, &f, &fn, &ln); depth++) touch(f, fn);
      }
    }
    for (size_t i = 0; symbols != nullptr && symbols[i] != nullptr; i++) {
      const char *f = nullptr;
      unsigned ln = 0;
      if (t->find_line(obj, symbols, symbols[i], &f, &ln)) touch(f, nullptr);
    }
  }
  olib_close(obj);
  return 0;
}
