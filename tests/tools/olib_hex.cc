// Test-only driver of the hex formats: writes sections of given bytes at
// given addresses through the library's section interfaces, and reads a hex
// file back, printing its sections, contents and symbols.
//
//   olib_hex write TARGET OUT [--pieces] [--start ADDR] [--sym NAME=VALUE]... ADDR:FILE...
//       one allocated, loaded section per ADDR:FILE (named .s1, .s2 ...) with
//       the bytes of FILE, and absolute global symbols
//   olib_hex read TARGET FILE
//       "start ADDR", then per section "section NAME VMA SIZE" and
//       "data VMA HEXBYTES" (whole contents), then "symbol NAME VALUE"
//   olib_hex read-each TARGET FILE...
//       each FILE as read does, after "file FILE" and followed by "status S"
//       (what read would exit with); "read N files" at the end. For many
//       small hostile inputs, whose reads cost less than a process start.
// TARGET "-" reads with format recognition. Exit status 1 with a message
// when the library refuses.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "olib/olib.h"

namespace {

int fail(const char *what, const char *file) {
  std::fprintf(stderr, "olib_hex: %s: %s: %s\n", file, what, olib_errmsg(olib_get_error()));
  return 1;
}

std::vector<uint8_t> slurp(const char *file) {
  std::vector<uint8_t> bytes;
  FILE *f = std::fopen(file, "rb");
  if (f == nullptr) return bytes;
  int c;
  while ((c = std::fgetc(f)) != EOF) bytes.push_back(static_cast<uint8_t>(c));
  std::fclose(f);
  return bytes;
}

int write(int argc, char **argv) {
  if (argc < 2) return fail("usage", "write");
  const char *target = argv[0], *out = argv[1];
  olib *obj = olib_openw(out, target);
  if (obj == nullptr || !olib_set_format(obj, olib_object)) return fail("cannot create", out);
  uint64_t start = 0;
  bool pieces = false;
  std::vector<std::pair<olib_section *, std::vector<uint8_t>>> sections;
  std::vector<olib_symbol *> symbols;
  for (int i = 2; i < argc; i++) {
    std::string arg = argv[i];
    if (arg == "--pieces") {
      pieces = true;
    } else if (arg == "--start" && i + 1 < argc) {
      start = std::strtoull(argv[++i], nullptr, 0);
    } else if (arg == "--sym" && i + 1 < argc) {
      std::string def = argv[++i];
      const size_t eq = def.find('=');
      olib_symbol *sym = obj->target->make_empty_symbol(obj);
      auto *name = static_cast<char *>(olib_alloc(obj, eq + 1));
      std::memcpy(name, def.c_str(), eq);
      name[eq] = 0;
      sym->name = name;
      sym->value = std::strtoull(def.c_str() + eq + 1, nullptr, 0);
      sym->flags = SYM_GLOBAL;
      sym->section = olib_abs_section_ptr;
      symbols.push_back(sym);
    } else {
      const size_t colon = arg.find(':');
      const uint64_t addr = std::strtoull(arg.substr(0, colon).c_str(), nullptr, 0);
      std::vector<uint8_t> bytes = slurp(arg.c_str() + colon + 1);
      auto *name = static_cast<char *>(olib_alloc(obj, 16));
      std::snprintf(name, 16, ".s%zu", sections.size() + 1);
      olib_section *sec = olib_make_section_with_flags(obj, name, SEC_ALLOC | SEC_LOAD | SEC_HAS_CONTENTS);
      if (sec == nullptr) return fail("cannot make section", out);
      sec->vma = sec->lma = addr;
      if (!olib_set_section_size(sec, bytes.size())) return fail("cannot size section", out);
      sections.emplace_back(sec, std::move(bytes));
    }
  }
  if (!symbols.empty()) {
    auto **table = static_cast<olib_symbol **>(olib_alloc(obj, (symbols.size() + 1) * sizeof(olib_symbol *)));
    for (size_t k = 0; k < symbols.size(); k++) table[k] = symbols[k];
    table[symbols.size()] = nullptr;
    olib_set_symtab(obj, table, static_cast<unsigned>(symbols.size()));
  }
  olib_set_start_address(obj, start);
  for (auto &[sec, bytes] : sections) {
    // With --pieces, written in two pieces, as a link writes a section input
    // by input.
    const size_t half = pieces ? bytes.size() / 2 : 0;
    if (!olib_set_section_contents(obj, sec, bytes.data(), 0, half) ||
        !olib_set_section_contents(obj, sec, bytes.data() + half, static_cast<int64_t>(half), bytes.size() - half))
      return fail("cannot write contents", out);
  }
  if (!olib_close(obj)) return fail("cannot write", out);
  return 0;
}

int read(const char *target, const char *file) {
  olib *obj = olib_openr(file, std::strcmp(target, "-") == 0 ? nullptr : target);
  if (obj == nullptr) return fail("cannot open", file);
  if (!olib_check_format(obj, olib_object)) {
    const int r = fail("not recognised", file);
    olib_close(obj);
    return r;
  }
  std::printf("format %s\nstart 0x%" PRIx64 "\n", obj->target->name, obj->start_address);
  for (olib_section *sec = obj->sections; sec != nullptr; sec = sec->next) {
    std::printf("section %s 0x%" PRIx64 " %" PRIu64 "\n", sec->name, sec->vma, sec->size);
    std::vector<uint8_t> bytes(sec->size);
    if (!olib_get_section_contents(obj, sec, bytes.data(), 0, sec->size)) {
      const int r = fail("cannot read contents", file);
      olib_close(obj);
      return r;
    }
    std::printf("data 0x%" PRIx64 " ", sec->vma);
    for (uint8_t b : bytes) std::printf("%02x", b);
    std::printf("\n");
  }
  const int64_t storage = obj->target->get_symtab_upper_bound(obj);
  if (storage > 0) {
    std::vector<olib_symbol *> syms(static_cast<size_t>(storage) / sizeof(olib_symbol *) + 1);
    const int64_t n = obj->target->canonicalize_symtab(obj, syms.data());
    for (int64_t i = 0; i < n; i++)
      std::printf("symbol %s 0x%" PRIx64 " %s\n", syms[i]->name, syms[i]->value + syms[i]->section->vma,
                  syms[i]->section->name);
  }
  olib_close(obj);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  olib_init();
  if (argc >= 4 && std::strcmp(argv[1], "write") == 0) return write(argc - 2, argv + 2);
  if (argc == 4 && std::strcmp(argv[1], "read") == 0) return read(argv[2], argv[3]);
  if (argc >= 3 && std::strcmp(argv[1], "read-each") == 0) {
    for (int i = 3; i < argc; i++) {
      std::printf("file %s\n", argv[i]);
      std::fflush(stdout);
      const int status = read(argv[2], argv[i]);
      std::printf("status %d\n", status);
      std::fflush(stdout);
    }
    std::printf("read %d files\n", argc - 3);
    return 0;
  }
  std::fprintf(stderr, "usage: olib_hex write TARGET OUT [--start A] [--sym N=V] ADDR:FILE... | read TARGET FILE | read-each TARGET FILE...\n");
  return 2;
}
