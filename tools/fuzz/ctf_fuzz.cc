// libFuzzer target for the CTF opener: the input is taken as the contents of
// a ".ctf" section (one container or an archive). Every member that opens is
// walked the way a consumer would (names, sizes, members, enumerators,
// variables) and its types are copied into a new container that is written
// out, so hostile data reaches the queries, the copier and the writer.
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

int visit_member(ctf_file *fp, const char *, void *) {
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
  int err = 0;
  ctf_archive_handle *arc = ctf_arc_bufopen(&sect, nullptr, nullptr, &err);
  if (!arc) return 0;
  ctf_archive_iter(arc, visit_member, nullptr);
  ctf_close(arc);
  return 0;
}
