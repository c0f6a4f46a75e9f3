// libFuzzer target for the CTF opener: the input is taken as the contents of
// a ".ctf" section (one container or an archive). Every member that opens is
// walked the way a consumer would (names, sizes, members, enumerators,
// variables) and its types are copied into a new container that is written
// out, so hostile data reaches the queries, the copier and the writer.
//
// The input is opened a second time with an ELF symbol table and string
// table attached, as the linker opens the CTF of an object: both are the
// input's own bytes (64-bit symbols, or 32-bit ones when the last byte is
// odd), so that the symbol translation and the symbol-indexed data (data
// objects, function infos and their arguments) read hostile symbols too.
#include "ctf/ctf.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

int visit_type(ctf_id_t type, int, void *arg) {
  auto **fps = static_cast<ctf_file **>(arg);
  ctf_file *fp = fps[1];
  free(ctf_type_aname(fp, type));
  ctf_type_size(fp, type);
  ctf_type_align(fp, type);
  ctf_type_pointer(fp, type);
  ctf_member_iter(fp, type, [](const char *, ctf_id_t, unsigned long, void *) { return 0; }, nullptr);
  ctf_enum_iter(fp, type, [](const char *, int, void *) { return 0; }, nullptr);
  ctf_type_visit(fp, type, [](const char *, ctf_id_t, unsigned long, int, void *) { return 0; }, nullptr);
  ctf_function_desc f;
  if (ctf_func_type_info(fp, type, &f) == 0) {
    std::vector<ctf_id_t> args(f.ctc_argc + 1);
    ctf_func_type_args(fp, type, f.ctc_argc, args.data());
  }
  ctf_add_type(fps[0], fp, type);
  return 0;
}

// Symbols looked up per member: the translation table covers them all, so
// a few hundred reach every path.
constexpr unsigned long max_symbols = 256;

int visit_member(ctf_file *fp, const char *, void *arg) {
  const unsigned long symbols = *static_cast<const unsigned long *>(arg);
  for (unsigned long i = 0; i < symbols && i < max_symbols; i++) {
    ctf_lookup_symbol_name(fp, i);
    ctf_lookup_by_symbol(fp, i);
    ctf_function_desc f;
    if (ctf_func_info(fp, i, &f) == 0) {
      std::vector<ctf_id_t> args(f.ctc_argc + 1);
      ctf_func_args(fp, i, f.ctc_argc, args.data());
    }
  }
  int err = 0;
  ctf_file *dst = ctf_create(&err);
  if (!dst) return 0;
  ctf_file *fps[2] = {dst, fp};
  ctf_type_iter_all(fp, visit_type, fps);
  ctf_variable_iter(fp, [](const char *, ctf_id_t, void *) { return 0; }, nullptr);
  ctf_lookup_by_name(fp, "struct s *");
  size_t size = 0;
  free(ctf_write_mem(dst, &size, 64));
  ctf_file_close(dst);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // A private copy: the library may read the buffer in place for as long as
  // the handle lives.
  std::vector<uint8_t> copy(data, data + size);
  ctf_sect sect{".ctf", copy.data(), copy.size(), 1};
  const size_t entsize = size != 0 && (data[size - 1] & 1) != 0 ? 16 : 24;
  ctf_sect symsect{".symtab", copy.data(), copy.size(), entsize};
  ctf_sect strsect{".strtab", copy.data(), copy.size(), 1};
  for (const bool with_symbols : {false, true}) {
    int err = 0;
    ctf_archive_handle *arc =
        ctf_arc_bufopen(&sect, with_symbols ? &symsect : nullptr, with_symbols ? &strsect : nullptr, &err);
    if (!arc) continue;
    unsigned long symbols = with_symbols ? size / entsize : 0;
    ctf_archive_iter(arc, visit_member, &symbols);
    ctf_close(arc);
  }
  return 0;
}
