// Test helper for the CTF library.
//
//   ctf_dump FILE             print every member, type and variable of FILE
//                             (raw CTF, a CTF archive or an object with .ctf)
//   ctf_dump --link OUT IN... link the CTF of the objects IN into OUT (the
//                             bytes ctf_link_write returns, threshold 4096)
//   ctf_dump --copy OUT FILE  copy every type and variable of FILE's main
//                             member into a new container and write it raw
//   ctf_dump --each FILE...   dump every FILE as ctf_dump FILE would, into
//                             FILE.dump, and print "status S FILE" (S what
//                             ctf_dump FILE exits with) per FILE: many small
//                             hostile inputs cost less than a process each
//
// The dump is line based so that tests can compare it with what they expect:
//   member NAME
//   type ID kind=K root=R size=S name=<DECLARATION>
//     ref ID | encoding FORMAT OFFSET BITS | array CONTENTS INDEX COUNT
//     func RETURN ARGC FLAGS ARG... | member NAME TYPE OFFSET | enum NAME VALUE
//   var NAME TYPE
// Failures print "error CODE MESSAGE" and exit with status 1.
#include "ctf/ctf.h"
#include "olib/olib.h"
#include "olib/targets.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

static int fail(int code) {
  printf("error %d %s\n", code, ctf_errmsg(code));
  return 1;
}

static int print_member(const char *name, ctf_id_t type, unsigned long offset, void *) {
  printf("  member %s %lu %lu\n", name && *name ? name : "-", type, offset);
  return 0;
}

static int print_enum(const char *name, int value, void *) {
  printf("  enum %s %d\n", name, value);
  return 0;
}

static int print_type(ctf_id_t type, int root, void *arg) {
  auto *fp = static_cast<ctf_file *>(arg);
  int kind = ctf_type_kind_unsliced(fp, type);
  char *name = ctf_type_aname(fp, type);
  long size = ctf_type_size(fp, type);
  printf("type %lu kind=%d root=%d size=%ld name=%s\n", type, kind, root, size, name ? name : "<error>");
  free(name);
  switch (kind) {
    case CTF_KIND_POINTER:
    case CTF_KIND_TYPEDEF:
    case CTF_KIND_VOLATILE:
    case CTF_KIND_CONST:
    case CTF_KIND_RESTRICT:
      printf("  ref %lu\n", ctf_type_reference(fp, type));
      break;
    case CTF_KIND_INTEGER:
    case CTF_KIND_FLOAT:
    case CTF_KIND_SLICE: {
      ctf_encoding_info e{};
      if (ctf_type_encoding(fp, type, &e) == 0) printf("  encoding %u %u %u\n", e.cte_format, e.cte_offset, e.cte_bits);
      if (kind == CTF_KIND_SLICE) printf("  ref %lu\n", ctf_type_reference(fp, type));
      break;
    }
    case CTF_KIND_ARRAY: {
      ctf_array_desc a{};
      if (ctf_array_info(fp, type, &a) == 0) printf("  array %lu %lu %u\n", a.ctr_contents, a.ctr_index, a.ctr_nelems);
      break;
    }
    case CTF_KIND_FUNCTION: {
      ctf_function_desc f{};
      if (ctf_func_type_info(fp, type, &f) == 0) {
        std::vector<ctf_id_t> args(f.ctc_argc + 1);
        ctf_func_type_args(fp, type, f.ctc_argc, args.data());
        printf("  func %lu %u %u", f.ctc_return, f.ctc_argc, f.ctc_flags);
        for (uint32_t i = 0; i < f.ctc_argc; i++) printf(" %lu", args[i]);
        printf("\n");
      }
      break;
    }
    case CTF_KIND_STRUCT:
    case CTF_KIND_UNION:
      ctf_member_iter(fp, type, print_member, nullptr);
      break;
    case CTF_KIND_ENUM:
      ctf_enum_iter(fp, type, print_enum, nullptr);
      break;
    default:
      break;
  }
  return 0;
}

static int print_var(const char *name, ctf_id_t type, void *) {
  printf("var %s %lu\n", name, type);
  return 0;
}

static ctf_file *main_member;

static int print_archive_member(ctf_file *fp, const char *name, void *) {
  printf("member %s\n", name);
  if (strcmp(name, ".ctf") != 0 && main_member) ctf_import(fp, main_member);
  ctf_type_iter_all(fp, print_type, fp);
  ctf_variable_iter(fp, print_var, nullptr);
  return 0;
}

static int dump(const char *file) {
  int err = 0;
  ctf_archive_handle *arc = ctf_open(file, nullptr, &err);
  if (!arc) return fail(err);
  main_member = ctf_arc_open_by_name(arc, nullptr, &err);
  int rc = ctf_archive_iter(arc, print_archive_member, nullptr);
  ctf_file_close(main_member);
  ctf_close(arc);
  return rc == 0 ? 0 : fail(rc);
}

static int write_out(const char *out, const unsigned char *buf, size_t size) {
  FILE *f = fopen(out, "wb");
  if (!f || fwrite(buf, 1, size, f) != size || fclose(f) != 0) {
    perror(out);
    return 1;
  }
  return 0;
}

static int link(const char *out, int nin, char **in) {
  int err = 0;
  ctf_file *fp = ctf_create(&err);
  if (!fp) return fail(err);
  std::vector<olib *> objects;
  for (int i = 0; i < nin; i++) {
    olib *obj = olib_openr(in[i], nullptr);
    if (!obj || !olib_check_format(obj, olib_object)) {
      fprintf(stderr, "%s: cannot open object\n", in[i]);
      return 1;
    }
    objects.push_back(obj);
    ctf_archive_handle *arc = ctf_olibopen(obj, &err);
    if (!arc) {
      if (err == CTF_E_NO_CTF_DATA) continue;
      return fail(err);
    }
    if (ctf_link_add_ctf(fp, arc, in[i]) < 0) return fail(ctf_errno(fp));
  }
  if (ctf_link(fp, CTF_SHARE_UNCONFLICTED) < 0) return fail(ctf_errno(fp));
  size_t size = 0;
  unsigned char *buf = ctf_link_write(fp, &size, 4096);
  if (!buf) return fail(ctf_errno(fp));
  int rc = write_out(out, buf, size);
  free(buf);
  ctf_file_close(fp);
  for (olib *obj : objects) olib_close(obj);
  return rc;
}

static int copy_all(ctf_id_t type, int, void *arg) {
  auto **fps = static_cast<ctf_file **>(arg);
  if (ctf_add_type(fps[0], fps[1], type) == CTF_ERR && ctf_errno(fps[0]) != CTF_E_NOT_REPRESENTABLE)
    return ctf_errno(fps[0]);
  return 0;
}

static int copy_var(const char *name, ctf_id_t type, void *arg) {
  auto **fps = static_cast<ctf_file **>(arg);
  ctf_id_t dst = ctf_add_type(fps[0], fps[1], type);
  if (dst == CTF_ERR || ctf_add_variable(fps[0], name, dst) < 0) return ctf_errno(fps[0]);
  return 0;
}

static int copy(const char *out, const char *file) {
  int err = 0;
  ctf_archive_handle *arc = ctf_open(file, nullptr, &err);
  if (!arc) return fail(err);
  ctf_file *src = ctf_arc_open_by_name(arc, nullptr, &err);
  if (!src) return fail(err);
  ctf_file *dst = ctf_create(&err);
  if (!dst) return fail(err);
  ctf_file *fps[2] = {dst, src};
  if (int rc = ctf_type_iter_all(src, copy_all, fps)) return fail(rc);
  if (int rc = ctf_variable_iter(src, copy_var, fps)) return fail(rc);
  size_t size = 0;
  unsigned char *buf = ctf_write_mem(dst, &size, static_cast<size_t>(-1));
  if (!buf) return fail(ctf_errno(dst));
  int rc = write_out(out, buf, size);
  free(buf);
  ctf_file_close(dst);
  ctf_file_close(src);
  ctf_close(arc);
  return rc;
}

// Each dump goes to its own file, so that nothing a hostile input makes the
// dump print can be taken for another input's status line.
static int dump_each(int count, char **files) {
  fflush(stdout);
  const int out = dup(1);
  if (out < 0) return 2;
  FILE *status = fdopen(out, "w");
  for (int i = 0; i < count; i++) {
    const std::string path = std::string(files[i]) + ".dump";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || dup2(fd, 1) < 0) return 2;
    close(fd);
    const int r = dump(files[i]);
    fflush(stdout);
    fprintf(status, "status %d %s\n", r, files[i]);
    fflush(status);
  }
  fclose(status);
  return 0;
}

int main(int argc, char **argv) {
  olib_init();
  if (argc >= 2 && strcmp(argv[1], "--each") == 0) return dump_each(argc - 2, argv + 2);
  if (argc >= 4 && strcmp(argv[1], "--link") == 0) return link(argv[2], argc - 3, argv + 3);
  if (argc == 4 && strcmp(argv[1], "--copy") == 0) return copy(argv[2], argv[3]);
  if (argc == 2) return dump(argv[1]);
  fprintf(stderr, "usage: ctf_dump FILE | --link OUT IN... | --copy OUT FILE | --each FILE...\n");
  return 2;
}
