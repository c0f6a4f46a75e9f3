// Test-only dumper: opens an object through the object-file library and
// lists its section headers, symbols, relocations and section groups in a
// plain line format that the end-to-end tests compare with a reference
// reader.  Every fact printed comes from the library (recognition, section
// headers, canonical symbols and relocations, group contents).
//
//   olib_dump FILE
// Lines:
//   F class data machine type shnum shstrndx
//   S index name type flags addr offset size entsize link info align
//   Y number value size type bind visibility shndx name
//   R relocation-section offset type-name symbol addend
//   G group-index group-name signature flags member-index...
// Exit status 1 with a message when the file cannot be read.
//
//   olib_dump --plt FILE
// lists the synthetic symbols the library makes for the PLT entries of a
// linked output: "P address name" (address = section address + value).
//
//   olib_dump --contents FILE
// opens FILE asking for decompressed debug sections and prints, per
// section, "C name size hash" of its contents as the library returns them.
//
//   olib_dump --private FILE
// prints the target's dump of FILE's private data (program headers, dynamic
// section, version definitions and references, back-end flags).
//
//   olib_dump --dynsyms FILE
// prints every dynamic symbol in the target's full symbol form, one a line
// (value and flags, section, size, version, visibility, name).
//
//   olib_dump --hostile FILE
// reads, in the same process, every prefix of FILE and copies of FILE with
// each 4-byte word replaced by hostile values, through the whole listing;
// each must end in a clean failure or a listing, never in a crash.
#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <algorithm>
#include <vector>

#include "olib/elf/elf_olib.h"

static int fail(const char *what, const char *file) {
  std::fprintf(stderr, "olib_dump: %s: %s: %s\n", file, what, olib_errmsg(olib_get_error()));
  return 1;
}


static std::string shndx_text(uint32_t shndx) {
  if (shndx == elfc::SHN_UNDEF) return "UND";
  if (shndx == elfc::SHN_ABS) return "ABS";
  if (shndx == elfc::SHN_COMMON) return "COM";
  return std::to_string(shndx);
}

static const char *section_name(olib *obj, unsigned idx) {
  if (idx >= elf_numsections(obj)) return "?";
  elf_internal_shdr *h = elf_elfsections(obj)[idx];
  const char *n = olib_elf_string_from_elf_section(obj, elf_elfheader(obj)->e_shstrndx, h->sh_name);
  return n ? n : "?";
}

// Lists one opened object; closes it.
static int dump(olib *obj, const char *file, FILE *out, bool slurp_first = false) {
  if (!obj) return fail("cannot open", file);
  if (!olib_check_format(obj, olib_object) || !olib_is_elf(obj)) {
    int r = fail("not recognised", file);
    olib_close(obj);
    return r;
  }
  elf_internal_ehdr *eh = elf_elfheader(obj);
  std::fprintf(out, "F %u %u %u %u %u %u %s\n", eh->e_ident[elfc::EI_CLASS], eh->e_ident[elfc::EI_DATA], eh->e_machine,
              eh->e_type, eh->e_shnum, eh->e_shstrndx, obj->target->name);

  unsigned num = elf_numsections(obj);
  for (unsigned i = 0; i < num; i++) {
    elf_internal_shdr *h = elf_elfsections(obj)[i];
    std::fprintf(out, "S %u %s %u %" PRIx64 " %" PRIx64 " %" PRIx64 " %" PRIx64 " %" PRIx64 " %u %u %" PRIu64 "\n", i,
                i ? section_name(obj, i) : "", h->sh_type, h->sh_flags, h->sh_addr, h->sh_offset, h->sh_size,
                h->sh_entsize, h->sh_link, h->sh_info, h->sh_addralign);
  }

  int64_t bound = obj->target->get_symtab_upper_bound(obj);
  if (bound < 0) {
    olib_close(obj);
    return fail("cannot size the symbol table", file);
  }
  std::vector<olib_symbol *> syms(size_t(bound) / sizeof(olib_symbol *) + 1);
  int64_t nsyms = obj->target->canonicalize_symtab(obj, syms.data());
  if (nsyms < 0) {
    olib_close(obj);
    return fail("cannot read symbols", file);
  }
  for (int64_t i = 0; i < nsyms; i++) {
    auto *es = reinterpret_cast<elf_symbol_type *>(syms[size_t(i)]);
    const elf_internal_sym &is = es->internal_elf_sym;
    std::fprintf(out, "Y %" PRId64 " %" PRIx64 " %" PRIu64 " %u %u %u %s %s\n", i + 1, is.st_value, is.st_size,
                elfc::st_type(is.st_info), elfc::st_bind(is.st_info), is.st_other & 3, shndx_text(is.st_shndx).c_str(),
                es->symbol.name);
  }

  bool ok = true;
  // The hostile runs also read relocations without asking for their count
  // first, the way the linker does.
  for (olib_section *sec = obj->sections; slurp_first && sec; sec = sec->next)
    if (sec->flags & SEC_RELOC) get_elf_backend_data(obj)->s->slurp_reloc_table(obj, sec, syms.data(), false);
  for (olib_section *sec = obj->sections; sec; sec = sec->next) {
    if (!(sec->flags & SEC_RELOC)) continue;
    int64_t rb = obj->target->get_reloc_upper_bound(obj, sec);
    if (rb < 0) {
      ok = false;
      continue;
    }
    std::vector<olib_reloc *> relocs(size_t(rb) / sizeof(olib_reloc *) + 1);
    int64_t n = obj->target->canonicalize_reloc(obj, sec, relocs.data(), syms.data());
    if (n < 0) {
      ok = false;
      continue;
    }
    elf_internal_shdr *rh = _olib_elf_single_rel_hdr(sec);
    const char *rname = "?";
    for (unsigned i = 1; i < num; i++)
      if (elf_elfsections(obj)[i] == rh) rname = section_name(obj, i);
    for (int64_t i = 0; i < n; i++) {
      olib_reloc *r = relocs[size_t(i)];
      olib_symbol *s = *r->sym_ptr_ptr;
      const char *sname = s == olib_abs_section_ptr->symbol ? "-" : s->name;
      std::fprintf(out, "R %s %" PRIx64 " %s %s %" PRId64 "\n", rname, r->address, r->howto->name, sname, r->addend);
    }
  }

  for (olib_section *sec = obj->sections; sec; sec = sec->next) {
    if (!(sec->flags & SEC_GROUP)) continue;
    if (sec->size > olib_get_file_size(obj)) {
      ok = false;
      continue;
    }
    std::vector<unsigned char> contents(sec->size);
    if (!olib_get_section_contents(obj, sec, contents.data(), 0, sec->size)) {
      ok = false;
      continue;
    }
    olib_section *first = elf_next_in_group(sec);
    const char *sig = first ? elf_group_name(first) : "?";
    std::fprintf(out, "G %d %s %s %" PRIu64, elf_section_index(sec), sec->name, sig ? sig : "?",
                obj->target->h_get_32(contents.data()));
    for (size_t off = 4; off + 4 <= contents.size(); off += 4)
      std::fprintf(out, " %" PRIu64, obj->target->h_get_32(contents.data() + off));
    std::fprintf(out, "\n");
  }
  if (!ok) {
    int r = fail("cannot read relocations or groups", file);
    olib_close(obj);
    return r;
  }
  if (!olib_close(obj)) return fail("cannot close", file);
  return 0;
}

// In-memory input for the hostile runs.
struct memory_file {
  const std::vector<unsigned char> *bytes;
};

static void *mem_open(olib *, void *closure) { return closure; }
static int64_t mem_pread(olib *, void *stream, void *buf, int64_t count, int64_t offset) {
  auto *m = static_cast<memory_file *>(stream);
  int64_t size = int64_t(m->bytes->size());
  if (offset < 0 || offset >= size) return 0;
  int64_t n = std::min(count, size - offset);
  std::memcpy(buf, m->bytes->data() + offset, size_t(n));
  return n;
}
static int mem_close(olib *, void *) { return 0; }
static int mem_stat(olib *, void *stream, struct stat *sb) {
  std::memset(sb, 0, sizeof *sb);
  sb->st_size = off_t(static_cast<memory_file *>(stream)->bytes->size());
  sb->st_mode = S_IFREG;
  return 0;
}

static void quiet(const char *, va_list) {}

static int hostile(const char *file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<unsigned char> original((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (original.empty()) return fail("cannot read", file);
  FILE *sink = std::fopen("/dev/null", "w");
  olib_set_error_handler(quiet);
  unsigned runs = 0, listed = 0;
  auto run = [&](const std::vector<unsigned char> &bytes) {
    memory_file m{&bytes};
    olib *obj = olib_openr_iovec("hostile", nullptr, mem_open, &m, mem_pread, mem_close, mem_stat);
    FILE *saved = stderr;
    stderr = sink;
    int r = dump(obj, "hostile", sink, true);
    stderr = saved;
    runs++;
    if (r == 0) listed++;
  };
  for (size_t len = 0; len < original.size(); len++) {
    std::vector<unsigned char> prefix(original.begin(), original.begin() + long(len));
    run(prefix);
  }
  const uint32_t values[] = {0, 0xffffffffu, 0x7fffffffu, 0x80000000u, uint32_t(original.size()), 0xff00, 0xffff};
  for (size_t off = 0; off + 4 <= original.size(); off += 4) {
    for (uint32_t v : values) {
      std::vector<unsigned char> copy = original;
      std::memcpy(copy.data() + off, &v, 4);
      run(copy);
    }
  }
  run(original);
  std::fclose(sink);
  std::printf("%u inputs, %u listed\n", runs, listed);
  return 0;
}

static int contents(const char *file) {
  olib *obj = olib_openr(file, nullptr);
  if (!obj) return fail("cannot open", file);
  obj->flags |= OLIB_DECOMPRESS;
  if (!olib_check_format(obj, olib_object)) {
    olib_close(obj);
    return fail("not recognised", file);
  }
  for (olib_section *sec = obj->sections; sec; sec = sec->next) {
    if (!(sec->flags & SEC_HAS_CONTENTS)) continue;
    uint8_t *buf = nullptr;
    if (!olib_malloc_and_get_section(obj, sec, &buf)) {
      std::free(buf);
      olib_close(obj);
      return fail("cannot read contents", file);
    }
    uint64_t hash = 1469598103934665603ull;  // FNV-1a
    for (uint64_t i = 0; buf && i < sec->size; i++) hash = (hash ^ buf[i]) * 1099511628211ull;
    std::free(buf);
    std::printf("C %s %" PRIu64 " %016" PRIx64 "\n", sec->name, sec->size, hash);
  }
  olib_close(obj);
  return 0;
}

static int plt_symbols(const char *file) {
  olib *obj = olib_openr(file, nullptr);
  if (!obj) return fail("cannot open", file);
  // Sections stored compressed are read as their contents, as a listing
  // of the output reads them.
  obj->flags |= OLIB_DECOMPRESS;
  if (!olib_check_format(obj, olib_object)) {
    olib_close(obj);
    return fail("not recognised", file);
  }
  int64_t bound = obj->target->get_dynamic_symtab_upper_bound(obj);
  std::vector<olib_symbol *> dynsyms(bound > 0 ? size_t(bound) / sizeof(olib_symbol *) + 1 : 1);
  int64_t ndyn = bound > 0 ? obj->target->canonicalize_dynamic_symtab(obj, dynsyms.data()) : 0;
  if (ndyn < 0) {
    olib_close(obj);
    return fail("cannot read dynamic symbols", file);
  }
  olib_symbol *synthetic = nullptr;
  int64_t n = obj->target->get_synthetic_symtab(obj, 0, nullptr, ndyn, dynsyms.data(), &synthetic);
  if (n < 0) {
    olib_close(obj);
    return fail("cannot make PLT symbols", file);
  }
  for (int64_t i = 0; i < n; i++)
    std::printf("P %" PRIx64 " %s\n", synthetic[i].section->vma + synthetic[i].value, synthetic[i].name);
  std::free(synthetic);
  olib_close(obj);
  return 0;
}

static olib *open_object(const char *file) {
  olib *obj = olib_openr(file, nullptr);
  if (obj == nullptr) return nullptr;
  if (!olib_check_format(obj, olib_object)) {
    olib_close(obj);
    return nullptr;
  }
  return obj;
}

static int private_data(const char *file) {
  olib *obj = open_object(file);
  if (obj == nullptr) return fail("not recognised", file);
  const bool ok = obj->target->print_private_olib_data(obj, stdout);
  std::fflush(stdout);
  olib_close(obj);
  return ok ? 0 : fail("cannot print private data", file);
}

static int dynamic_symbols(const char *file) {
  olib *obj = open_object(file);
  if (obj == nullptr) return fail("not recognised", file);
  int64_t bound = obj->target->get_dynamic_symtab_upper_bound(obj);
  std::vector<olib_symbol *> dynsyms(bound > 0 ? size_t(bound) / sizeof(olib_symbol *) + 1 : 1);
  int64_t n = bound > 0 ? obj->target->canonicalize_dynamic_symtab(obj, dynsyms.data()) : -1;
  if (n < 0) {
    olib_close(obj);
    return fail("cannot read dynamic symbols", file);
  }
  for (int64_t i = 0; i < n; i++) {
    obj->target->print_symbol(obj, stdout, dynsyms[size_t(i)], olib_print_symbol_all);
    std::putchar('\n');
  }
  olib_close(obj);
  return 0;
}

int main(int argc, char **argv) {
  olib_init();
  if (argc == 3 && std::strcmp(argv[1], "--contents") == 0) return contents(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "--hostile") == 0) return hostile(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "--plt") == 0) return plt_symbols(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "--private") == 0) return private_data(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "--dynsyms") == 0) return dynamic_symbols(argv[2]);
  if (argc != 2) {
    std::fprintf(stderr, "usage: olib_dump [--hostile|--contents|--plt|--private|--dynsyms] FILE\n");
    return 2;
  }
  return dump(olib_openr(argv[1], nullptr), argv[1], stdout);
}
