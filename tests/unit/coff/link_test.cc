// The COFF linker's handling of what an input says about its relocations:
// the section a relocation keeps alive during garbage collection and the
// value a relocation gets, for symbol indices out of the table or on an aux
// slot, and for weak externals whose alternative is defined, undefined or
// named by an index out of its table. The input is an import member (the
// COFF input whose sections carry relocations), edited row by row.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "olib/olib_link.h"
#include "olib/x86/coff_internal.h"
#include "tests/unit/coff/coff_test_support.h"

using namespace coff;

using namespace coff_test;

namespace {

// An x86-64 import member for code: foo from bar.dll.
std::vector<uint8_t> member() {
  const std::string names("foo\0bar.dll\0", 12);
  std::vector<uint8_t> b(20, 0);
  b[2] = b[3] = 0xff;
  b[6] = 0x64;
  b[7] = 0x86;
  b[12] = static_cast<uint8_t>(names.size());
  b[18] = 0x4;  // code, import by name
  b.insert(b.end(), names.begin(), names.end());
  return b;
}

struct fixture {
  std::vector<uint8_t> bytes = member();
  memory_file file{&bytes};
  olib *obj = nullptr;
  olib_link_hash_table *table = nullptr;
  combined_entry_type *syms = nullptr;
  uint64_t count = 0;
  // Heap memory of the exact size, so that a read past it is caught.
  std::vector<coff_link_hash_entry *> hashes;

  fixture() {
    olib_init();
    obj = olib_openr_iovec("m", "pei-x86-64", mem_open, &file, mem_pread, mem_close, mem_stat);
    if (obj == nullptr || obj->target->check_format[olib_object](obj) == nullptr) return;
    obj->format = olib_object;
    table = _olib_coff_link_hash_table_create(obj);
    coff_tdata *cd = coff_data(obj);
    syms = coff_get_normalized_symtab(obj);
    count = cd->raw_syment_count;
    hashes.assign(count, nullptr);
    cd->sym_hashes = hashes.data();
    for (olib_section *s = obj->sections; s != nullptr; s = s->next) {
      s->output_section = s;
      s->output_offset = 0;
    }
  }
  ~fixture() {
    if (table != nullptr) table->hash_table_free(obj);
    if (obj != nullptr) olib_close(obj);
  }
  int64_t index_of(const char *name) const {
    for (uint64_t i = 0; i < count; i++)
      if (syms[i].is_sym && std::strcmp(syms[i].u.syment.n_strptr, name) == 0) return static_cast<int64_t>(i);
    return -1;
  }
  coff_link_hash_entry *entry(const char *name) {
    return reinterpret_cast<coff_link_hash_entry *>(olib_link_hash_lookup(table, name, true, true, false));
  }
};

// How the symbol of a row's relocation is set up.
enum class target {
  own_section,
  past_table,
  negative,
  aux_slot,
  weak_defined,
  weak_undefined,
  weak_alt_past_table,
  local_absolute
};

struct prepared {
  internal_reloc rel;
  olib_section *alternative_section;
};

prepared prepare(fixture &f, target how) {
  internal_reloc rel{};
  rel.r_type = 3;  // rva32
  const int64_t id6 = f.index_of(".idata$6");
  const int64_t imp = f.index_of("__imp_foo");
  const int64_t alt = f.index_of("foo");
  olib_section *text = olib_get_section_by_name(f.obj, ".text");
  coff_tdata *cd = coff_data(f.obj);
  switch (how) {
    case target::own_section: rel.r_symndx = id6; break;
    case target::local_absolute:
      // The section symbol made a local absolute one.
      f.syms[id6].u.syment.n_scnum = N_ABS;
      f.syms[id6].u.syment.n_value = 0x1234;
      rel.r_symndx = id6;
      break;
    case target::past_table: rel.r_symndx = static_cast<int64_t>(f.count); break;
    case target::negative: rel.r_symndx = -7; break;
    case target::aux_slot:
      rel.r_symndx = id6;
      f.syms[id6].is_sym = false;
      break;
    case target::weak_defined:
    case target::weak_undefined:
    case target::weak_alt_past_table: {
      coff_link_hash_entry *weak = f.entry("weak");
      weak->root.type = olib_link_hash_undefweak;
      weak->symbol_class = C_NT_WEAK;
      weak->numaux = 1;
      weak->auxobj = f.obj;
      weak->aux = static_cast<internal_auxent *>(olib_zalloc(f.obj, sizeof(internal_auxent)));
      weak->aux[0].x_sym.x_tagndx = how == target::weak_alt_past_table ? f.count + 3 : static_cast<uint64_t>(alt);
      coff_link_hash_entry *alternative = f.entry("alternative");
      if (how == target::weak_undefined) {
        alternative->root.type = olib_link_hash_undefined;
      } else {
        alternative->root.type = olib_link_hash_defined;
        alternative->root.u.def.section = text;
        alternative->root.u.def.value = 0x40;
      }
      cd->sym_hashes[imp] = weak;
      cd->sym_hashes[alt] = alternative;
      rel.r_symndx = imp;
      break;
    }
  }
  return {rel, how == target::weak_defined ? text : nullptr};
}

TEST(CoffLink, SectionsKeptAliveByARelocation) {
  struct row {
    const char *what;
    target how;
    const char *kept;  // the section marked, or null
  };
  const row rows[] = {
      {"a section symbol of the input", target::own_section, ".idata$6"},
      {"index past the symbol table", target::past_table, nullptr},
      {"negative index", target::negative, nullptr},
      {"index of an aux slot", target::aux_slot, nullptr},
      {"weak external with a defined alternative", target::weak_defined, ".text"},
      {"weak external whose alternative is undefined", target::weak_undefined, nullptr},
      {"weak external naming an index past the table", target::weak_alt_past_table, nullptr},
  };
  for (const row &r : rows) {
    fixture f;
    ASSERT_NE(f.syms, nullptr) << r.what;
    const prepared p = prepare(f, r.how);
    olib_section *found = _olib_coff_gc_mark_hook(f.obj, p.rel);
    EXPECT_STREQ(found != nullptr ? found->name : nullptr, r.kept) << r.what;
  }
}

TEST(CoffLink, RelocationValues) {
  struct row {
    const char *what;
    target how;
    bool ok;
    uint32_t field;       // the relocated rva32 field when ok
    const char *message;  // part of the report when not
  };
  const row rows[] = {
      {"index past the symbol table", target::past_table, false, 0, "illegal symbol index"},
      {"negative index", target::negative, false, 0, "illegal symbol index -7"},
      {"index of an aux slot", target::aux_slot, false, 0, "illegal symbol index"},
      {"weak external with a defined alternative", target::weak_defined, true, 0x40, ""},
      {"weak external whose alternative is undefined", target::weak_undefined, true, 0, ""},
      {"weak external naming an index past the table", target::weak_alt_past_table, true, 0, ""},
      {"local absolute symbol: left alone", target::local_absolute, true, 0x5a5a5a5a, ""},
  };
  for (const row &r : rows) {
    fixture f;
    ASSERT_NE(f.syms, nullptr) << r.what;
    prepared p = prepare(f, r.how);
    olib_section *sec = olib_get_section_by_name(f.obj, ".idata$4");
    ASSERT_NE(sec, nullptr);
    std::vector<olib_section *> secs(f.count, nullptr);
    for (uint64_t i = 0; i < f.count; i++)
      if (f.syms[i].is_sym && f.syms[i].u.syment.n_scnum > 0)
        secs[i] = coff_section_from_olib_index(f.obj, f.syms[i].u.syment.n_scnum);
    uint8_t contents[8] = {};
    if (r.how == target::local_absolute) std::memset(contents, 0x5a, 4);
    olib_link_info info{};
    const uint32_t saved_count = sec->reloc_count;
    sec->reloc_count = 1;
    messages.clear();
    auto old = olib_set_error_handler(collect);
    const bool ok = _olib_coff_generic_relocate_section(f.obj, &info, f.obj, sec, contents, &p.rel, f.syms, secs.data());
    olib_set_error_handler(old);
    sec->reloc_count = saved_count;
    EXPECT_EQ(ok, r.ok) << r.what << ": " << messages;
    if (r.ok) {
      EXPECT_EQ(olib_getl32(contents), r.field) << r.what;
    } else {
      EXPECT_NE(messages.find(r.message), std::string::npos) << r.what << ": " << messages;
    }
  }
}

// Garbage collection keeps the debugging sections of an input that keeps
// anything, but not what only their relocations refer to: the import
// member's code, made a debugging section, refers to the address-table
// slot (renamed ".data", so that no name rule keeps it), which nothing
// else keeps.
TEST(CoffLink, DebuggingSectionsKeepNothingThroughTheirRelocations) {
  fixture f;
  ASSERT_NE(f.syms, nullptr);
  olib_section *code = olib_get_section_by_name(f.obj, ".text");
  olib_section *slot = olib_get_section_by_name(f.obj, ".idata$5");
  olib_section *lookup = olib_get_section_by_name(f.obj, ".idata$4");
  ASSERT_TRUE(code != nullptr && slot != nullptr && lookup != nullptr);
  ASSERT_NE(code->flags & SEC_RELOC, 0u);
  ASSERT_NE(code->reloc_count, 0u);
  // The member's sections are all kept by flag: only the lookup entry stays
  // so.
  code->flags = (code->flags | SEC_DEBUGGING) & ~SEC_KEEP;
  slot->flags &= ~SEC_KEEP;
  olib_rename_section(slot, ".data");
  ASSERT_NE(lookup->flags & SEC_KEEP, 0u);
  olib_link_info info{};
  info.hash = f.table;
  info.inputs = f.obj;
  // The object stands in for the output too, whose link field holds the
  // table: as the only input it has no next one.
  f.obj->link_next = nullptr;
  const bool ok = olib_coff_gc_sections(f.obj, &info);
  f.obj->link_hash = f.table;
  ASSERT_TRUE(ok);
  EXPECT_TRUE(lookup->gc_mark);
  EXPECT_TRUE(code->gc_mark);
  EXPECT_EQ(code->flags & SEC_EXCLUDE, 0u);
  EXPECT_FALSE(slot->gc_mark);
  EXPECT_NE(slot->flags & SEC_EXCLUDE, 0u) << "the slot was kept through the debugging section's relocation";
}

}  // namespace
