// COFF symbol queries: local label names, the group name of a COMDAT
// section, and which link-once sections a link discards as duplicates (the
// key is the COMDAT name, else the ".gnu.linkonce." name's tail, else the
// section name; an earlier section matches only with the same name and the
// same COMDAT-ness).
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "olib/olib_link.h"
#include "olib/x86/coff_internal.h"

namespace {

TEST(CoffSymbols, LocalLabelNames) {
  struct row {
    const char *name;
    bool local;
  };
  const row rows[] = {{"L12", true}, {".L12", true}, {"_L12", false}, {"l12", false}, {".l12", false}};
  for (const olib_target *t : {&i386_pei_vec, &x86_64_pei_vec})
    for (const row &r : rows) EXPECT_EQ(t->is_local_label_name(nullptr, r.name), r.local) << t->name << " " << r.name;
}

// An object handle of "pei-x86-64" with its COFF data, for sections made
// by hand.
struct object {
  olib *obj;
  object() : obj(_olib_new_olib()) {
    obj->target = &x86_64_pei_vec;
    obj->format = olib_object;
    pe_mkobject(obj);
  }
  ~object() { _olib_delete_olib(obj); }
  olib_section *section(const char *name, const char *comdat) {
    olib_section *sec = olib_make_section_anyway_with_flags(obj, name, SEC_LINK_ONCE | SEC_LINK_DUPLICATES_DISCARD);
    if (sec != nullptr && comdat != nullptr) coff::section_data(sec)->coff.comdat_name = comdat;
    return sec;
  }
};

std::vector<std::string> einfo_seen;
void on_einfo(const char *format, ...) { einfo_seen.emplace_back(format); }

TEST(CoffSymbols, GroupName) {
  object a;
  olib_section *comdat = a.section(".text", "foo");
  olib_section *plain = a.section(".text", nullptr);
  EXPECT_STREQ(a.obj->target->group_name(a.obj, comdat), "foo");
  EXPECT_EQ(a.obj->target->group_name(a.obj, plain), nullptr);
}

TEST(CoffSymbols, DuplicateSections) {
  struct offer {
    unsigned input;
    const char *name;
    const char *comdat;
    bool duplicate;
  };
  struct row {
    const char *what;
    std::vector<offer> offers;
  };
  const row rows[] = {
      {"second COMDAT section of a name and COMDAT name",
       {{0, ".text", "x", false}, {1, ".text", "x", true}}},
      {"a section of that name and key without COMDAT information is not one of them",
       {{0, "x", "x", false}, {1, "x", nullptr, false}, {2, "x", nullptr, true}}},
      {"same COMDAT name, other section name", {{0, ".text", "x", false}, {1, ".data", "x", false}}},
      {"linkonce key is the tail after the kind letter",
       {{0, ".gnu.linkonce.t.foo", nullptr, false}, {1, ".gnu.linkonce.t.foo", nullptr, true},
        {2, ".gnu.linkonce.r.foo", nullptr, false}}},
      {"linkonce without a further dot keys by its whole name",
       {{0, ".gnu.linkonce.t", nullptr, false}, {1, ".gnu.linkonce.t", nullptr, true}}},
  };
  for (const row &r : rows) {
    ASSERT_TRUE(_olib_section_already_linked_table_init());
    einfo_seen.clear();
    olib_link_callbacks callbacks{};
    callbacks.einfo = on_einfo;
    olib_link_info info{};
    info.callbacks = &callbacks;
    std::vector<std::unique_ptr<object>> inputs;
    for (const offer &o : r.offers) {
      while (inputs.size() <= o.input) inputs.push_back(std::make_unique<object>());
      olib *obj = inputs[o.input]->obj;
      olib_section *sec = inputs[o.input]->section(o.name, o.comdat);
      ASSERT_NE(sec, nullptr) << r.what;
      EXPECT_EQ(obj->target->section_already_linked(obj, sec, &info), o.duplicate)
          << r.what << ": " << o.name << " in input " << o.input;
    }
    EXPECT_TRUE(einfo_seen.empty()) << r.what << ": " << einfo_seen.front();
    _olib_section_already_linked_table_free();
  }
}

}  // namespace

namespace {

// Symbols of a small llvm-mc object (tests/fixtures/pe_fuzz/x64-obj)
// printed in the three forms: section definitions with their aux line,
// a plain external.
TEST(CoffSymbols, PrintedForms) {
  const std::string path = std::string(TEST_SOURCE_DIR) + "/tests/fixtures/pe_fuzz/x64-obj";
  olib_init();
  olib *obj = olib_openr(path.c_str(), nullptr);
  ASSERT_NE(obj, nullptr) << path;
  ASSERT_TRUE(olib_check_format(obj, olib_object)) << path;
  const int64_t bound = obj->target->get_symtab_upper_bound(obj);
  ASSERT_GT(bound, 0);
  std::vector<olib_symbol *> syms(static_cast<size_t>(bound) / sizeof(olib_symbol *));
  const int64_t n = obj->target->canonicalize_symtab(obj, syms.data());
  struct row {
    const char *name;
    int how;
    const char *printed;
  };
  const row rows[] = {
      {".text", olib_print_symbol_all,
       "[  0](sec  1)(fl 0x00)(ty   0)(scl   3) (nx 1) 0x0000000000000000 .text\n"
       "AUX scnlen 0xa nreloc 1 nlnno 0 checksum 0x8a80df8e assoc 1 comdat 0"},
      {".data$x", olib_print_symbol_all,
       "[  6](sec  4)(fl 0x00)(ty   0)(scl   3) (nx 1) 0x0000000000000000 .data$x\n"
       "AUX scnlen 0x4 nreloc 1 nlnno 0 checksum 0x0 assoc 4 comdat 2"},
      {".bss", olib_print_symbol_all,
       "[  4](sec  3)(fl 0x00)(ty   0)(scl   3) (nx 1) 0x0000000000000000 .bss\n"
       "AUX scnlen 0x0 nreloc 0 nlnno 0 checksum 0x0 assoc 3 comdat 0"},
      {"datasym", olib_print_symbol_all, "[  8](sec  4)(fl 0x00)(ty   0)(scl   2) (nx 0) 0x0000000000000000 datasym"},
      {"datasym", olib_print_symbol_more, "coff n  "},
      {"datasym", olib_print_symbol_name, "datasym"},
  };
  for (const row &r : rows) {
    olib_symbol *sym = nullptr;
    for (int64_t i = 0; i < n; i++)
      if (std::strcmp(syms[i]->name, r.name) == 0) sym = syms[i];
    ASSERT_NE(sym, nullptr) << r.name;
    char *buf = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&buf, &len);
    obj->target->print_symbol(obj, out, sym, r.how);
    std::fclose(out);
    EXPECT_EQ(std::string(buf, len), r.printed) << r.name << " form " << r.how;
    std::free(buf);
  }
  olib_close(obj);
}

}  // namespace
