// Test-only archive driver: reads and writes archives through the object-file
// library, printing in the forms of the reference tools so that the
// end-to-end tests can compare.
//
//   olib_ar t ARCHIVE          member names, one a line (as `llvm-ar t`)
//   olib_ar armap ARCHIVE      "Archive map" and "SYMBOL in MEMBER" lines, then
//                              a blank line (as `llvm-nm --print-armap`'s head)
//   olib_ar stat ARCHIVE       "NAME size mode date uid gid" per member
//   olib_ar rc [--thin] [--no-map] [--deterministic] OUT FILE...
//                              writes an archive of the files (members of
//                              archives named as FILE are copied one by one)
//   olib_ar lookup ARCHIVE     opens the member of every map entry (the
//                              linker's archive search); prints the count
//   olib_ar hostile ARCHIVE    reads every prefix and many corrupted copies of
//                              ARCHIVE in this process; each must end in a
//                              clean failure or a listing
// Exit status 1 with a message when the archive cannot be read.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "olib/olib.h"

namespace {

int fail(const char *what, const char *file) {
  std::fprintf(stderr, "olib_ar: %s: %s: %s\n", file, what, olib_errmsg(olib_get_error()));
  return 1;
}

olib *open_archive(const char *file) {
  olib *arch = olib_openr(file, nullptr);
  if (arch == nullptr) return nullptr;
  if (!olib_check_format(arch, olib_archive)) {
    olib_close(arch);
    return nullptr;
  }
  return arch;
}

// Walks the members; fn(member) for each. False on a broken chain.
template <typename Fn>
bool each_member(olib *arch, Fn fn) {
  olib *prev = nullptr;
  for (unsigned n = 0;; n++) {
    olib *member = olib_openr_next_archived_file(arch, prev);
    if (member == nullptr) return olib_get_error() == olib_error_no_more_archived_files;
    fn(member);
    prev = member;
  }
}

int list(const char *file, FILE *out) {
  olib *arch = open_archive(file);
  if (arch == nullptr) return fail("cannot read archive", file);
  const bool ok = each_member(arch, [&](olib *m) { std::fprintf(out, "%s\n", m->filename); });
  olib_close(arch);
  return ok ? 0 : fail("bad member chain", file);
}

int armap(const char *file, FILE *out) {
  olib *arch = open_archive(file);
  if (arch == nullptr) return fail("cannot read archive", file);
  if (!olib_has_map(arch)) {
    olib_close(arch);
    return 0;
  }
  std::fprintf(out, "Archive map\n");
  map_symbol *entry = nullptr;
  bool ok = true;
  for (uint64_t i = olib_get_next_mapent(arch, ~uint64_t{0}, &entry); i != ~uint64_t{0};
       i = olib_get_next_mapent(arch, i, &entry)) {
    olib *member = _olib_get_elt_at_filepos(arch, static_cast<int64_t>(entry->file_offset));
    if (member == nullptr) {
      ok = false;
      break;
    }
    std::fprintf(out, "%s in %s\n", entry->name, member->filename);
  }
  std::fprintf(out, "\n");
  olib_close(arch);
  return ok ? 0 : fail("bad map entry", file);
}

int stat_members(const char *file, FILE *out) {
  olib *arch = open_archive(file);
  if (arch == nullptr) return fail("cannot read archive", file);
  bool ok = true;
  const bool chain = each_member(arch, [&](olib *m) {
    struct stat st;
    if (m->target->stat_arch_elt(m, &st) != 0) {
      ok = false;
      return;
    }
    std::fprintf(out, "%s %lld %o %lld %u %u\n", m->filename, static_cast<long long>(st.st_size),
                 static_cast<unsigned>(st.st_mode), static_cast<long long>(st.st_mtime),
                 static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_gid));
  });
  olib_close(arch);
  return ok && chain ? 0 : fail("cannot stat members", file);
}

int create(int argc, char **argv) {
  bool thin = false, map = true, det = false;
  int i = 0;
  for (; i < argc && argv[i][0] == '-'; i++) {
    if (std::strcmp(argv[i], "--thin") == 0) thin = true;
    else if (std::strcmp(argv[i], "--no-map") == 0) map = false;
    else if (std::strcmp(argv[i], "--deterministic") == 0) det = true;
  }
  if (i >= argc) return fail("no output", "-");
  const char *out = argv[i++];
  olib *arch = olib_openw(out, "elf64-littleaarch64");
  if (arch == nullptr || !olib_set_format(arch, olib_archive)) return fail("cannot create", out);
  arch->is_thin_archive = thin;
  arch->has_armap = map;
  if (det) arch->flags |= OLIB_DETERMINISTIC_OUTPUT;
  std::vector<olib *> inputs, members;
  for (; i < argc; i++) {
    olib *in = olib_openr(argv[i], nullptr);
    if (in == nullptr) return fail("cannot open", argv[i]);
    if (olib_check_format(in, olib_archive)) {
      inputs.push_back(in);
      each_member(in, [&](olib *m) { members.push_back(m); });
    } else {
      members.push_back(in);
      inputs.push_back(in);
    }
  }
  for (size_t k = 0; k + 1 < members.size(); k++) members[k]->archive_next = members[k + 1];
  olib_set_archive_head(arch, members.empty() ? nullptr : members[0]);
  // The message may name an input: it is printed while the inputs are open.
  const int status = olib_close(arch) ? 0 : fail("cannot write", out);
  for (olib *in : inputs) olib_close(in);
  return status;
}

int lookup(const char *file) {
  olib *arch = open_archive(file);
  if (arch == nullptr) return fail("cannot read archive", file);
  archive_state *state = olib_ardata(arch);
  // The linker's view: a table from symbol name to map entry, then one
  // member open per symbol looked up.
  std::unordered_map<std::string_view, uint64_t> table;
  table.reserve(state->symdef_count);
  for (uint64_t i = 0; i < state->symdef_count; i++) table.emplace(state->symdefs[i].name, i);
  uint64_t found = 0;
  for (uint64_t i = 0; i < state->symdef_count; i++) {
    auto it = table.find(state->symdefs[i].name);
    if (it == table.end()) continue;
    olib *member = _olib_generic_get_elt_at_index(arch, it->second);
    if (member == nullptr) return fail("bad map entry", file);
    found++;
  }
  std::printf("%llu\n", static_cast<unsigned long long>(found));
  olib_close(arch);
  return 0;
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

// Everything a reader of the archive would do, in one opening: the map
// entries and their members, then every member with its stat record and
// symbols.
void exercise(const char *path) {
  olib *arch = open_archive(path);
  if (arch == nullptr) return;
  map_symbol *entry = nullptr;
  for (uint64_t i = olib_get_next_mapent(arch, ~uint64_t{0}, &entry); i != ~uint64_t{0} && arch->has_armap;
       i = olib_get_next_mapent(arch, i, &entry))
    if (_olib_get_elt_at_filepos(arch, static_cast<int64_t>(entry->file_offset)) == nullptr) break;
  each_member(arch, [&](olib *m) {
    struct stat st;
    m->target->stat_arch_elt(m, &st);
    if (olib_check_format(m, olib_object)) {
      const int64_t storage = m->target->get_symtab_upper_bound(m);
      if (storage > 0) {
        std::vector<olib_symbol *> syms(static_cast<size_t>(storage) / sizeof(olib_symbol *) + 1);
        m->target->canonicalize_symtab(m, syms.data());
      }
    }
  });
  olib_close(arch);
}

int hostile(const char *file) {
  const std::vector<uint8_t> bytes = slurp(file);
  if (bytes.empty()) return fail("empty or unreadable", file);
  const std::string path = std::string(file) + ".hostile";
  auto write = [&](const std::vector<uint8_t> &v) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    if (!v.empty()) std::fwrite(v.data(), 1, v.size(), f);
    std::fclose(f);
    return true;
  };
  for (size_t n = 0; n < bytes.size(); n++) {
    if (!write(std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(n)))) return 1;
    exercise(path.c_str());
  }
  // Numeric header fields and map words replaced by hostile values.
  static const char *const numbers[] = {"0", "1", "99999999999", "4294967295", "-1", "18446744073709551615", "x"};
  for (size_t pos = 8; pos + 60 <= bytes.size(); pos++) {
    if (bytes[pos + 58] != '`' || bytes[pos + 59] != '\n') continue;
    for (size_t field : {size_t{0}, size_t{48}}) {
      for (const char *n : numbers) {
        std::vector<uint8_t> copy = bytes;
        const size_t width = field == 0 ? 16 : 10;
        std::memset(copy.data() + pos + field, ' ', width);
        const char *text = n;
        std::string name;
        if (field == 0) {
          name = std::string("/") + n;
          text = name.c_str();
        }
        std::memcpy(copy.data() + pos + field, text, std::min(width, std::strlen(text)));
        write(copy);
        exercise(path.c_str());
      }
    }
  }
  for (size_t pos = 8; pos + 4 <= bytes.size() && pos < 4096; pos += 4) {
    for (uint32_t v : {0u, 0xffffffffu, 0x7fffffffu, 0x100u, 8u}) {
      std::vector<uint8_t> copy = bytes;
      copy[pos] = static_cast<uint8_t>(v >> 24);
      copy[pos + 1] = static_cast<uint8_t>(v >> 16);
      copy[pos + 2] = static_cast<uint8_t>(v >> 8);
      copy[pos + 3] = static_cast<uint8_t>(v);
      write(copy);
      exercise(path.c_str());
    }
  }
  std::remove(path.c_str());
  std::printf("survived\n");
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  olib_init();
  if (argc < 3) {
    std::fprintf(stderr, "usage: olib_ar t|armap|stat|rc|lookup|hostile ...\n");
    return 2;
  }
  const std::string cmd = argv[1];
  if (cmd == "t") return list(argv[2], stdout);
  if (cmd == "armap") return armap(argv[2], stdout);
  if (cmd == "stat") return stat_members(argv[2], stdout);
  if (cmd == "rc") return create(argc - 2, argv + 2);
  if (cmd == "lookup") return lookup(argv[2]);
  if (cmd == "hostile") return hostile(argv[2]);
  std::fprintf(stderr, "olib_ar: unknown command %s\n", argv[1]);
  return 2;
}
