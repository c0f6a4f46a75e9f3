// Shared by the ELF linker's unit tests: objects assembled by clang from
// small sources, an output object with an ELF link hash table, and link
// call-backs that record what the library reports.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "olib/elf/elf_link.h"
#include "olib/olib_link.h"
#include "tests/unit/elf/elf_test_support.h"

namespace link_test {

// Gives tests a link they can drive step by step: source text goes to a temporary file, an outside
// assembler makes an object, and a session opens it and chains it to a link with output and hash
// table ready. While the linker runs, the call-backs append what it reports to one global record.
// Constructing a session empties that record, so a second session wipes what the first gathered.
// Failures to assemble or open are non-fatal, so callers must still check the pointer they get.
struct reports {
  std::vector<std::string> multiple_defs;
  std::vector<std::string> multiple_commons;
  std::vector<std::string> einfo;
  std::vector<std::string> undefined;
  std::vector<std::string> members;
  std::vector<std::string> warnings;
};
// Inline, so that all sources of a program that include this header share one record.
inline reports seen;

// The name is copied into a std::string, so the record stays readable after the session has freed
// the hash table.
inline void on_multiple_definition(olib_link_info *, olib_link_hash_entry *h, olib *, olib_section *, uint64_t) {
  seen.multiple_defs.push_back(h->root.string);
}
inline void on_multiple_common(olib_link_info *, olib_link_hash_entry *h, olib *, olib_link_hash_type, uint64_t) {
  seen.multiple_commons.push_back(h->root.string);
}
// Keeps the format string and not the arguments, so a test can match the kind of message but not
// the names in it. It serves einfo and minfo alike, and both land in one list.
inline void on_einfo(const char *fmt, ...) { seen.einfo.push_back(fmt); }
inline void on_undefined(olib_link_info *, const char *name, olib *, olib_section *, uint64_t, bool) {
  seen.undefined.push_back(name);
}
// True accepts the member. A null file name is replaced by "?" because a std::string cannot be
// built from null.
inline bool on_add_archive_element(olib_link_info *, olib *member, const char *, olib **) {
  seen.members.push_back(member->filename != nullptr ? member->filename : "?");
  return true;
}
inline void on_warning(olib_link_info *, const char *warning, const char *, olib *, olib_section *, uint64_t) {
  seen.warnings.push_back(warning);
}
inline bool on_notice(olib_link_info *, olib_link_hash_entry *, olib_link_hash_entry *, olib *, olib_section *,
                      uint64_t, uint32_t) {
  return true;
}

// The lambda runs at once, which lets the table be const and still be filled by field name.
// Call-backs not set here are null, so a step that needs another one must have it added.
inline const olib_link_callbacks callbacks = [] {
  olib_link_callbacks cb{};
  cb.add_archive_element = on_add_archive_element;
  cb.multiple_definition = on_multiple_definition;
  cb.multiple_common = on_multiple_common;
  cb.warning = on_warning;
  cb.undefined_symbol = on_undefined;
  cb.notice = on_notice;
  cb.einfo = on_einfo;
  cb.minfo = on_einfo;
  return cb;
}();

// Assembles SOURCE for AArch64 with clang; fails the test when clang is
// missing or refuses the source.
inline std::string assemble(const std::string &name, const std::string &source) {
  std::string src = elf_test::temp_path(name + ".s");
  std::string obj = elf_test::temp_path(name + ".o");
  // The temporary stream is closed at the end of this statement, so the source is on disk before
  // the assembler starts.
  std::ofstream(src) << source;
  std::string cmd = "clang --target=aarch64-linux-gnu -c -o " + obj + " " + src + " 2>&1";
  int rc = std::system(cmd.c_str());
  // ASSERT cannot be used in a function that returns a value, so the path is returned even on
  // failure and opening it may then fail too.
  EXPECT_EQ(rc, 0) << "clang (package clang) could not assemble " << name << ":\n" << source;
  return obj;
}

// Assembles SOURCE with this project's assembler, for directives clang
// does not know (.tls_common).
inline std::string assemble_kiv(const std::string &name, const std::string &source) {
  std::string src = elf_test::temp_path(name + ".s");
  std::string obj = elf_test::temp_path(name + ".o");
  std::ofstream(src) << source;
  std::string kiv = std::string(TEST_BUILD_DIR) + "/kiv";
  std::string cmd = kiv + " -o " + obj + " " + src + " 2>&1";
  int rc = std::system(cmd.c_str());
  EXPECT_EQ(rc, 0) << "kiv (" << kiv << ", built with the project) could not assemble " << name;
  return obj;
}

// One link: an AArch64 output with an ELF link hash table and inputs added
// through the ELF linker's symbol input.
struct link_session {
  olib *output = nullptr;
  olib_link_info info{};
  std::vector<olib *> inputs;

  link_session() {
    seen = reports{};
    output = olib_openw(elf_test::temp_path("link_out.o").c_str(), "elf64-littleaarch64");
    EXPECT_NE(output, nullptr);
    EXPECT_TRUE(olib_set_format(output, olib_object));
    // The default is an executable at a fixed address; tests of other outputs change this before
    // calling the linker.
    info.output_type = type_pde;
    info.callbacks = &callbacks;
    info.output = output;
    // The tail starts at the list head, so the first input lands in info.inputs and later ones in
    // the link_next before them. It points into this object, so a session must not be copied or
    // moved.
    info.inputs_tail = &info.inputs;
    // A null creator and the no-link stub both fall back to the generic ELF table.
    info.hash = output->target->link_hash_table_create != nullptr &&
                        output->target->link_hash_table_create != _olib_nolink_olib_link_hash_table_create
                    ? output->target->link_hash_table_create(output)
                    : _olib_elf_link_hash_table_create(output);
    EXPECT_NE(info.hash, nullptr);
  }
  ~link_session() {
    for (olib *in : inputs) olib_close(in);
    // The table is freed while the output is still open, as the call takes the output.
    if (output != nullptr && info.hash != nullptr) info.hash->hash_table_free(output);
    if (output != nullptr) olib_close_all_done(output);
  }

  olib *open(const std::string &path) {
    olib *in = olib_openr(path.c_str(), nullptr);
    EXPECT_NE(in, nullptr) << path;
    if (in == nullptr) return nullptr;
    if (!olib_check_format(in, olib_object) && !olib_check_format(in, olib_archive)) {
      ADD_FAILURE() << path << " is neither an object nor an archive";
      return nullptr;
    }
    inputs.push_back(in);
    *info.inputs_tail = in;
    info.inputs_tail = &in->link_next;
    return in;
  }
  bool add(const std::string &path) {
    olib *in = open(path);
    return in != nullptr && olib_elf_link_add_symbols(in, &info);
  }
  // Creation is off, so an unknown name gives null and leaves the table unchanged.
  elf_link_hash_entry *lookup(const char *name) {
    return elf_link_hash_lookup(elf_hash_table(&info), name, false, false, false);
  }
};

}  // namespace link_test
