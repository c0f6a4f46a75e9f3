// libFuzzer target for the DWARF line reader: the input after its first
// byte becomes the .debug_line section (or, when that byte is odd, the
// .debug_info section) of a small AArch64 executable whose other debug
// sections are sound, and every few addresses of its .text are looked up,
// with the inliner chain followed.  Crashes, sanitizer reports and time-outs are the
// findings; answers are not checked.
//
// Built only with -DTOOLCHAIN_FUZZ_DWARF=ON and clang (cmake/dwarf_fuzz.cmake):
//
//   cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang
//         -DTOOLCHAIN_FUZZ_DWARF=ON -DTOOLCHAIN_TESTS=OFF     (one command)
//   cmake --build build-fuzz --target dwarf_fuzz
//   build-fuzz/dwarf_fuzz -max_len=4096 -timeout=10 CORPUS_DIR
//
// The same entry point replays the kept findings in the normal test suite
// (tests/tools/dwarf_fuzz_replay.cc).
#include <sys/stat.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "olib/elf/elf_olib.h"

namespace {

using byte_vector = std::vector<uint8_t>;

void put(byte_vector &v, uint64_t x, int n) {
  for (int i = 0; i < n; i++) v.push_back(i < 8 ? uint8_t(x >> (8 * i)) : 0);
}

void put_str(byte_vector &v, const char *s) { v.insert(v.end(), s, s + std::strlen(s) + 1); }

// A unit covering [0x1000, 0x1040) with one subprogram and one inlined
// subroutine, and a version-4 line program.
void sound_sections(byte_vector &info, byte_vector &abbrev, byte_vector &line) {
  abbrev = {1, 0x11, 1, 0x03, 0x08, 0x10, 0x17, 0x11, 0x01, 0x12, 0x06, 0x1b, 0x08, 0x13, 0x0b, 0, 0,
            2, 0x2e, 1, 0x03, 0x08, 0x11, 0x01, 0x12, 0x06, 0,    0,
            3, 0x1d, 0, 0x31, 0x13, 0x11, 0x01, 0x12, 0x06, 0x58, 0x0b, 0x59, 0x0b, 0, 0, 0};
  info.clear();
  put(info, 0, 4);
  put(info, 4, 2);
  put(info, 0, 4);
  info.push_back(8);
  info.push_back(1);
  put_str(info, "f.c");
  put(info, 0, 4);
  put(info, 0x1000, 8);
  put(info, 0x40, 4);
  put_str(info, "/d");
  info.push_back(0x0c);
  size_t sub = info.size();
  info.push_back(2);
  put_str(info, "outer");
  put(info, 0x1000, 8);
  put(info, 0x40, 4);
  info.push_back(3);
  put(info, uint32_t(sub), 4);
  put(info, 0x1010, 8);
  put(info, 0x10, 4);
  info.push_back(1);
  info.push_back(7);
  info.push_back(0);
  info.push_back(0);
  uint32_t len = uint32_t(info.size() - 4);
  std::memcpy(info.data(), &len, 4);

  line.clear();
  put(line, 0, 4);
  put(line, 4, 2);
  size_t hl = line.size();
  put(line, 0, 4);
  for (int b : {4, 1, 1, -5, 14, 13}) line.push_back(uint8_t(b));
  for (int b : {0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1}) line.push_back(uint8_t(b));
  put_str(line, "inc");
  line.push_back(0);
  put_str(line, "f.c");
  line.push_back(0);
  line.push_back(0);
  line.push_back(0);
  put_str(line, "h.h");
  line.push_back(1);
  line.push_back(0);
  line.push_back(0);
  line.push_back(0);
  uint32_t header = uint32_t(line.size() - hl - 4);
  std::memcpy(line.data() + hl, &header, 4);
  for (int b : {0, 9, 2}) line.push_back(uint8_t(b));
  put(line, 0x1000, 8);
  for (int b : {0x14, 0x21, 4, 2, 0x30, 2, 4, 0, 1, 1}) line.push_back(uint8_t(b));
  len = uint32_t(line.size() - 4);
  std::memcpy(line.data(), &len, 4);
}

struct section {
  const char *name;
  uint32_t type;
  uint64_t flags, addr;
  const byte_vector *data;
};

byte_vector make_elf(const std::vector<section> &secs) {
  byte_vector shstr{0};
  std::vector<uint32_t> names;
  for (const section &s : secs) {
    names.push_back(uint32_t(shstr.size()));
    put_str(shstr, s.name);
  }
  uint32_t shstr_name = uint32_t(shstr.size());
  put_str(shstr, ".shstrtab");
  byte_vector out{0x7f, 'E', 'L', 'F', 2, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  put(out, 2, 2);
  put(out, 183, 2);
  put(out, 1, 4);
  put(out, 0x1000, 8);
  put(out, 0, 8);
  size_t shoff_at = out.size();
  put(out, 0, 8);
  put(out, 0, 4);
  for (uint64_t v : {64, 56, 0, 64}) put(out, v, 2);
  put(out, secs.size() + 2, 2);
  put(out, secs.size() + 1, 2);
  std::vector<uint64_t> offsets;
  for (const section &s : secs) {
    while (out.size() % 8) out.push_back(0);
    offsets.push_back(out.size());
    out.insert(out.end(), s.data->begin(), s.data->end());
  }
  uint64_t shstr_off = out.size();
  out.insert(out.end(), shstr.begin(), shstr.end());
  while (out.size() % 8) out.push_back(0);
  uint64_t shoff = out.size();
  std::memcpy(out.data() + shoff_at, &shoff, 8);
  out.insert(out.end(), 64, 0);
  for (size_t i = 0; i < secs.size(); i++) {
    put(out, names[i], 4);
    put(out, secs[i].type, 4);
    put(out, secs[i].flags, 8);
    put(out, secs[i].addr, 8);
    put(out, offsets[i], 8);
    put(out, secs[i].data->size(), 8);
    put(out, 0, 8);
    put(out, 1, 8);
    put(out, 0, 8);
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

const byte_vector *image;
void *mem_open(olib *, void *closure) { return closure; }
int64_t mem_pread(olib *, void *, void *buf, int64_t count, int64_t offset) {
  int64_t size = int64_t(image->size());
  if (offset < 0 || offset >= size) return 0;
  int64_t n = count < size - offset ? count : size - offset;
  std::memcpy(buf, image->data() + offset, size_t(n));
  return n;
}
int mem_close(olib *, void *) { return 0; }
int mem_stat(olib *, void *, struct stat *sb) {
  std::memset(sb, 0, sizeof *sb);
  sb->st_size = off_t(image->size());
  sb->st_mode = S_IFREG;
  return 0;
}
void quiet(const char *, va_list) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = [] {
    olib_init();
    olib_set_error_handler(quiet);
    return true;
  }();
  (void)ready;
  byte_vector info, abbrev, line;
  sound_sections(info, abbrev, line);
  // The first byte chooses the section the rest replaces.
  if (size > 0 && (data[0] & 1) != 0) info.assign(data + 1, data + size);
  else if (size > 0) line.assign(data + 1, data + size);
  byte_vector text(0x40, 0);
  byte_vector file = make_elf({{".text", 1, 6, 0x1000, &text},
                               {".debug_info", 1, 0, 0, &info},
                               {".debug_abbrev", 1, 0, 0, &abbrev},
                               {".debug_line", 1, 0, 0, &line}});
  image = &file;
  olib *obj = olib_openr_iovec("fuzz", nullptr, mem_open, nullptr, mem_pread, mem_close, mem_stat);
  if (obj == nullptr) return 0;
  if (olib_check_format(obj, olib_object)) {
    olib_section *sec = olib_get_section_by_name(obj, ".text");
    for (uint64_t off = 0; sec != nullptr && off <= 0x40; off += 4) {
      const char *f = nullptr, *fn = nullptr;
      unsigned ln = 0, disc = 0;
      if (obj->target->find_nearest_line(obj, nullptr, sec, off, &f, &fn, &ln, &disc)) {
        // Touch the strings: they must be readable and terminated.
        volatile size_t n = (f != nullptr ? std::strlen(f) : 0) + (fn != nullptr ? std::strlen(fn) : 0);
        (void)n;
        for (int depth = 0; depth < 64 && obj->target->find_inliner_info(obj, &f, &fn, &ln); depth++) {
          volatile size_t m = (f != nullptr ? std::strlen(f) : 0) + (fn != nullptr ? std::strlen(fn) : 0);
          (void)m;
        }
      }
    }
  }
  olib_close(obj);
  return 0;
}
