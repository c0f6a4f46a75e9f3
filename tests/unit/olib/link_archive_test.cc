// Archive members pulled into a generic link by the symbol map: a program
// object and an llvm-ar archive whose members are needed directly, needed
// only by another pulled member (placed before it, so a later pass must find
// it), or not at all. The raw binary must equal ld.lld's link of the same
// inputs made raw by llvm-objcopy, which also pulls exactly the needed
// members in the same order.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "olib/olib.h"
#include "olib/olib_link.h"
#include "test_util.h"

namespace {

// The call-backs append to these two globals. generic_link clears both just before it adds
// symbols, so a test reads what its own link reported and which members it pulled, in pull order.
std::string g_errors;
std::vector<std::string> g_pulled;
void cb_undefined(olib_link_info *, const char *name, olib *, olib_section *, uint64_t, bool) {
  g_errors += std::string("undefined:") + name + " ";
}
void cb_einfo(const char *fmt, ...) { g_errors += std::string("einfo:") + fmt + " "; }
// Accepts the offered member by returning true and appends it to the same input list that
// generic_link builds for plain objects. The layout loop there then places pulled members like
// other inputs, in the order they were pulled.
bool cb_add_element(olib_link_info *info, olib *member, const char *, olib **) {
  g_pulled.push_back(member->filename);
  *info->inputs_tail = member;
  // The tail has to move on to the new member's own link field, or the next append would overwrite
  // this member in the list.
  info->inputs_tail = &member->link_next;
  return true;
}

using olib_test::run;
const auto object = olib_test::assemble;

// ok stays false on any early return or failed step, and bytes is filled only after a final link
// that succeeded.
struct link_result {
  bool ok;
  std::vector<uint8_t> bytes;
};

// Links the inputs (objects or archives, in order) into a raw binary with
// every input's .text placed one after another at 0x1000.
link_result generic_link(const std::vector<std::string> &paths) {
  link_result result{false, {}};
  const std::string out_path = olib_test::scratch_path("pull_out.bin");
  olib *out = olib_openw(out_path.c_str(), "binary");
  if (out == nullptr || !olib_set_format(out, olib_object)) return result;
  std::vector<olib *> opened;
  for (const std::string &p : paths) {
    olib *in = olib_openr(p.c_str(), nullptr);
    if (in == nullptr) return result;
    if (!olib_check_format(in, olib_object) && !olib_check_format(in, olib_archive)) return result;
    opened.push_back(in);
  }
  olib_link_callbacks callbacks{};
  callbacks.undefined_symbol = cb_undefined;
  callbacks.einfo = cb_einfo;
  callbacks.add_archive_element = cb_add_element;
  olib_link_info info{};
  info.callbacks = &callbacks;
  info.output = out;
  info.inputs = nullptr;
  // While the list is empty the tail points at the head pointer itself, so the first append fills
  // in info.inputs without a special case.
  info.inputs_tail = &info.inputs;
  info.strip = strip_all;
  info.hash = out->target->link_hash_table_create(out);
  if (info.hash == nullptr) return result;
  g_errors.clear();
  g_pulled.clear();
  bool added = true;
  for (olib *in : opened) {
    // Only objects join the list here. An archive is never an input itself: its members join
    // through cb_add_element while its symbols are being added.
    if (in->format == olib_object) {
      *info.inputs_tail = in;
      info.inputs_tail = &in->link_next;
    }
    // The short circuit stops adding after the first failure; layout is then skipped, but the
    // clean-up below still runs.
    added = added && out->target->link_add_symbols(in, &info);
  }
  if (added) {
    olib_section *text =
        olib_make_section_with_flags(out, ".text", SEC_ALLOC | SEC_LOAD | SEC_HAS_CONTENTS | SEC_CODE);
    text->vma = text->lma = 0x1000;
    uint64_t offset = 0;
    // By now the list also holds the pulled members, so this walk has to come after every input's
    // symbols were added.
    for (olib *in = info.inputs; in != nullptr; in = in->link_next) {
      olib_section *isec = olib_get_section_by_name(in, ".text");
      if (isec == nullptr) continue;
      // Rounds up to a multiple of 4: an offset of 13 would become 16, while 8 stays 8.
      offset = (offset + 3) & ~uint64_t{3};
      isec->output_section = text;
      isec->output_offset = offset;
      olib_link_order *order = olib_new_link_order(out, text);
      order->type = olib_indirect_link_order;
      order->offset = offset;
      order->size = isec->size;
      order->u.indirect.section = isec;
      offset += isec->size;
    }
    text->size = offset;
    result.ok = out->target->final_link(out, &info);
  }
  // The table is reached through the output handle, so it is freed before that handle is closed.
  out->link_hash->hash_table_free(out);
  olib_close(out);
  // Takes the list apart before any input is closed; next is saved first because the link field is
  // cleared.
  for (olib *in = info.inputs; in != nullptr;) {
    olib *next = in->link_next;
    in->link_next = nullptr;
    in = next;
  }
  for (auto it = opened.rbegin(); it != opened.rend(); ++it) olib_close(*it);
  // Read only after olib_close(out), when the output file is complete.
  if (result.ok) result.bytes = olib_test::read_file(out_path);
  return result;
}

TEST(GenericArchiveLink, PulledMembersMatchTheReferenceLinker) {
  const std::string start = object("pull_start", ".text\n.globl _start\n_start:\n bl foo\n b _start\n");
  // bar's member comes first in the archive, but only foo's member needs it.
  const std::string bar = object("pull_bar", ".text\n.globl bar\nbar:\n mov x0, #7\n ret\n");
  // With start's 8 bytes at 0x1000, foo lands at 0x1008 and takes 16 bytes, so bar lands at
  // 0x1018. That address is what the .xword must hold, which checks an absolute relocation as well
  // as the branches.
  const std::string foo = object("pull_foo", ".text\n.globl foo\nfoo:\n bl bar\n .xword bar\n ret\n");
  // This member refers to foo, but nothing refers to it, so it must stay out of the link.
  const std::string unused = object("pull_unused", ".text\n.globl unused\nunused:\n bl foo\n ret\n");
  ASSERT_FALSE(start.empty() || bar.empty() || foo.empty() || unused.empty()) << "llvm-mc is needed";
  const std::string lib = olib_test::scratch_path("libpull.a");
  // llvm-ar's r operation updates an existing archive, so a file left by an earlier run could
  // bring old members along.
  std::remove(lib.c_str());
  ASSERT_TRUE(run("llvm-ar rcs " + lib + " " + bar + " " + foo + " " + unused)) << "llvm-ar is needed";

  const std::string ref_elf = olib_test::scratch_path("pull_ref.elf");
  const std::string ref_bin = olib_test::scratch_path("pull_ref.bin");
  ASSERT_TRUE(run("ld.lld -Ttext=0x1000 " + start + " " + lib + " -o " + ref_elf)) << "ld.lld is needed";
  ASSERT_TRUE(run("llvm-objcopy -O binary " + ref_elf + " " + ref_bin)) << "llvm-objcopy is needed";
  const std::vector<uint8_t> expected = olib_test::read_file(ref_bin);
  ASSERT_FALSE(expected.empty());

  const link_result got = generic_link({start, lib});
  ASSERT_TRUE(got.ok) << g_errors;
  EXPECT_EQ(g_errors, "");
  // bar becomes undefined only once foo's member is in, so the pull order is the reverse of the
  // archive order.
  EXPECT_EQ(g_pulled, (std::vector<std::string>{"pull_foo.o", "pull_bar.o"}));
  EXPECT_EQ(got.bytes, expected);
}

TEST(GenericArchiveLink, ArchivesWithoutAMap) {
  const std::string start = object("nomap_start", ".text\n.globl _start\n_start:\n ret\n");
  const std::string member = object("nomap_member", ".text\n.globl m\nm:\n ret\n");
  ASSERT_FALSE(start.empty() || member.empty()) << "llvm-mc is needed";
  const std::string empty = olib_test::write_file("empty.a", {'!', '<', 'a', 'r', 'c', 'h', '>', '\n'});
  const std::string nomap = olib_test::scratch_path("nomap.a");
  std::remove(nomap.c_str());
  // The capital S makes llvm-ar leave out the symbol map, which the first test's archive has.
  ASSERT_TRUE(run("llvm-ar rcS " + nomap + " " + member)) << "llvm-ar is needed";
  struct row {
    const char *name;
    std::string archive;
    bool ok;
  } rows[] = {
      {"empty archive", empty, true},
      {"members but no map", nomap, false},
  };
  for (const row &r : rows) {
    // Reset for each row, so that the error checked below comes from this row's link.
    olib_set_error(olib_error_no_error);
    // start refers to nothing undefined, so the second row's failure comes from the archive
    // without a map and not from an unresolved name.
    EXPECT_EQ(generic_link({start, r.archive}).ok, r.ok) << r.name;
    if (!r.ok) {
      EXPECT_EQ(olib_get_error(), olib_error_no_armap) << r.name;
    }
  }
}

}  // namespace
