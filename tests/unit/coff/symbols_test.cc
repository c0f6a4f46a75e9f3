// COFF symbol queries: local label names, the group name of a COMDAT
// section (also as the error handler prints the section), and which link-once sections a link discards as duplicates (the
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

TEST(CoffSymbols, ErrorHandlerNamesTheComdatOfASection) {
  object a;
  olib_section *comdat = a.section(".text", "foo");
  olib_section *plain = a.section(".data", nullptr);
  olib_set_error_program_name(nullptr);
  testing::internal::CaptureStderr();
  _olib_error_handler("%pA and %pA", comdat, plain);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "OLIB: .text[foo] and .data\n");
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
