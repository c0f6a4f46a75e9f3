// Opening CTF data and querying it: argument and header checks, symbol
// tables, resolution through typedef chains and cycles, sizes, alignments,
// compatibility, name lookups, member and enumerator queries, walks, and the
// printed names of declarations.
#include "ctf/ctf.h"
#include "ctf_test_support.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

TEST(CtfOpen, ErrorsOfArgumentsAndSymbolTables) {
  RawCtf raw;
  raw.integer("int", 4, 32);
  auto data = raw.bytes();
  // Zeroed bytes will do, since both rows are refused over their arguments. The first row takes 40
  // of the 48 bytes, two whole entries of 20, so the size divides evenly and the entry size itself
  // is at fault.
  std::vector<unsigned char> sym(48, 0);
  std::string strtab(8, '\0');
  struct Row {
    const char *what;
    const char *symdata;
    size_t symsize, entsize;
    const char *strdata;
    int code;
  } rows[] = {
      {"symbol entry size 20", reinterpret_cast<const char *>(sym.data()), 40, 20, strtab.data(), CTF_E_SYMTAB_ENTSIZE},
      {"symbols without strings", reinterpret_cast<const char *>(sym.data()), 48, 24, nullptr, EINVAL},
  };
  for (const Row &r : rows) {
    int err = 0;
    ctf_file *fp = ctf_simple_open(reinterpret_cast<const char *>(data.data()), data.size(), r.symdata, r.symsize,
                                   r.entsize, r.strdata, r.strdata ? strtab.size() : 0, &err);
    EXPECT_EQ(fp, nullptr) << r.what;
    EXPECT_EQ(err, r.code) << r.what;
  }
  int err = 0;
  EXPECT_EQ(ctf_bufopen(nullptr, nullptr, nullptr, &err), nullptr);
  EXPECT_EQ(err, EINVAL);
}

TEST(CtfOpen, DescriptorWithoutAName) {
  char path[] = "/tmp/ctf-noname-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const char text[] = "neither CTF nor an object file\n";
  ASSERT_EQ(write(fd, text, sizeof(text) - 1), static_cast<ssize_t>(sizeof(text) - 1));
  // The debug switch takes no container, so it holds for the whole process: it is on just around
  // the open and put back before the checks. The capture has to start before the open, or the
  // message would go to the real stderr.
  ctf_setdebug(1);
  testing::internal::CaptureStderr();
  int err = 0;
  ctf_archive_handle *arc = ctf_fdopen(fd, nullptr, nullptr, &err);
  std::string messages = testing::internal::GetCapturedStderr();
  ctf_setdebug(0);
  close(fd);
  unlink(path);
  EXPECT_EQ(arc, nullptr);
  EXPECT_EQ(err, CTF_E_FORMAT);
  EXPECT_NE(messages.find("OLIB format problem in (unknown file): "), std::string::npos) << messages;
}

TEST(CtfOpen, VersionTwoWithSymbolsIsRefusedWithoutItOpens) {
  RawCtf raw;
  raw.integer("int", 4, 32);
  auto v4 = raw.bytes();
  // The same types behind a 40-byte version-2 header.
  std::vector<unsigned char> v2(40);
  // The low half of the first word is the magic number and the next byte the version, 2 here
  // against 4 in RawCtf's 0x0004dff2. The last three words put the types at 0 and the strings at
  // 16, because the one integer takes four words (name, info, size, encoding), and give the
  // strings' length. Another type added above would move the 16.
  uint32_t h[10] = {0x0002dff2u, 0, 0, 0, 0, 0, 0, 0, 16, static_cast<uint32_t>(raw.strs.size())};
  memcpy(v2.data(), h, 40);
  // Skips the version-4 header of 13 words, 52 bytes. The rest can be reused as it is, because
  // with no objects, functions or variables the types come first in the body.
  v2.insert(v2.end(), v4.begin() + 52, v4.end());
  std::vector<unsigned char> sym(24, 0);
  int err = 0;
  EXPECT_EQ(ctf_simple_open(reinterpret_cast<const char *>(v2.data()), v2.size(),
                            reinterpret_cast<const char *>(sym.data()), 24, 24, "", 1, &err),
            nullptr);
  EXPECT_EQ(err, CTF_E_NOT_SUPPORTED);
  Ctf fp(open_raw(v2, &err));
  ASSERT_TRUE(fp) << ctf_errmsg(err);
  EXPECT_EQ(ctf_lookup_by_name(fp.get(), "int"), 1u);
  EXPECT_EQ(ctf_getmodel(fp.get()), CTF_MODEL_LP64);
}

TEST(CtfOpen, MisalignedDataIsCopiedAndRead) {
  RawCtf raw;
  raw.integer("int", 4, 32);
  auto data = raw.bytes();
  std::vector<unsigned char> shifted(data.size() + 1);
  // A vector's storage is aligned for ordinary types, so one byte further on the 32-bit words of
  // the header and records are out of alignment. shifted is declared before fp and therefore still
  // exists when fp is closed.
  memcpy(shifted.data() + 1, data.data(), data.size());
  int err = 0;
  Ctf fp(ctf_simple_open(reinterpret_cast<const char *>(shifted.data() + 1), data.size(), nullptr, 0, 0, nullptr,
                         0, &err));
  ASSERT_TRUE(fp) << ctf_errmsg(err);
  EXPECT_EQ(aname(fp.get(), 1), "int");
}

// Symbols (64-bit layout): name, info, other, shndx, value, size.
struct Sym64 {
  // The fields pack without padding, 4 + 1 + 1 + 2 + 8 + 8 = 24 bytes. That is the entry size
  // passed to the open below, so an array of them serves as the raw symbol table.
  uint32_t name;
  unsigned char info, other;
  uint16_t shndx;
  uint64_t value, size;
};

TEST(CtfOpen, SymbolTranslation) {
  RawCtf raw;
  raw.integer("int", 4, 32);                             // 1
  raw.type(0, CTF_KIND_FUNCTION, 1, 1, {1, 0});          // 2: int (int)
  // Neither section stores symbol indices: entries are paired with eligible symbols in table
  // order. Symbols 1 to 3 take no object entry, so symbol 4 gets the first; counting one of them
  // in would shift the pairing.
  raw.objects = {1, 1};
  // Function entries: a single 0 word (no information), then int f(int).
  raw.functions = {0, RawCtf::info(CTF_KIND_FUNCTION, false, 1), 1, 1};
  auto data = raw.bytes();
  std::string strtab = std::string("\0obj\0_START_\0nofunc\0func\0undef\0abs\0", 35);
  // find returns the first match, so off("func") is 15, the tail of "nofunc" at 13, and not 20,
  // where "func" itself starts. Both offsets read as the same NUL-terminated name, but a name
  // found in the middle of an earlier one would read wrongly.
  auto off = [&](const char *s) { return static_cast<uint32_t>(strtab.find(s)); };
  std::vector<Sym64> syms = {
      {0, 0, 0, 0, 0, 0},                          // 0: null
      {off("_START_"), 1, 0, 1, 0, 0},             // 1: marker
      {off("undef"), 1, 0, 0, 0, 0},               // 2: undefined
      {off("abs"), 1, 0, 0xfff1, 0, 0},            // 3: absolute 0
      {off("obj"), 1, 0, 1, 0, 0},                 // 4: first object entry
      {off("nofunc"), 2, 0, 1, 0, 0},              // 5: function without information
      {off("func"), 2, 0, 1, 0, 0},                // 6: int f(int)
  };
  int err = 0;
  Ctf fp(ctf_simple_open(reinterpret_cast<const char *>(data.data()), data.size(),
                         reinterpret_cast<const char *>(syms.data()), syms.size() * sizeof(Sym64), 24,
                         strtab.data(), strtab.size(), &err));
  ASSERT_TRUE(fp) << ctf_errmsg(err);
  for (unsigned long i : {1ul, 2ul, 3ul}) {
    EXPECT_EQ(ctf_lookup_by_symbol(fp.get(), i), CTF_ERR) << i;
    EXPECT_EQ(ctf_errno(fp.get()), CTF_E_NO_TYPE_DATA) << i;
  }
  EXPECT_EQ(ctf_lookup_by_symbol(fp.get(), 4), 1u);
  EXPECT_EQ(std::string(ctf_lookup_symbol_name(fp.get(), 4)), "obj");
  ctf_function_desc f{};
  // Symbol 5 uses up the single 0 word, so the entry of symbol 6 starts at the second word: info
  // with one argument, return type 1, argument type 1.
  EXPECT_EQ(ctf_func_info(fp.get(), 5, &f), -1);
  EXPECT_EQ(ctf_errno(fp.get()), CTF_E_NO_FUNC_DATA);
  ASSERT_EQ(ctf_func_info(fp.get(), 6, &f), 0);
  EXPECT_EQ(f.ctc_return, 1u);
  EXPECT_EQ(f.ctc_argc, 1u);
  ctf_id_t args[2] = {0, 0};
  EXPECT_EQ(ctf_func_args(fp.get(), 6, 2, args), 0);
  EXPECT_EQ(args[0], 1u);
  EXPECT_EQ(ctf_lookup_by_symbol(fp.get(), 6), CTF_ERR);
  EXPECT_EQ(ctf_errno(fp.get()), CTF_E_NOT_DATA);
  EXPECT_EQ(ctf_lookup_by_symbol(fp.get(), 7), CTF_ERR);
  EXPECT_EQ(ctf_errno(fp.get()), EINVAL);
  EXPECT_EQ(ctf_getmodel(fp.get()), CTF_MODEL_LP64);
}

TEST(CtfQuery, ResolutionEndsOnCyclesAndLongChains) {
  RawCtf raw;
  raw.integer("int", 4, 32);                               // 1
  raw.type(raw.str("a"), CTF_KIND_TYPEDEF, 0, 1);          // 2 -> int
  raw.type(raw.str("b"), CTF_KIND_TYPEDEF, 0, 2);          // 3 -> a
  raw.type(raw.str("self"), CTF_KIND_TYPEDEF, 0, 4);       // 4 -> itself
  raw.type(raw.str("none"), CTF_KIND_TYPEDEF, 0, 0);       // 5 -> nothing
  raw.type(raw.str("x"), CTF_KIND_CONST, 0, 7, {}, false); // 6 -> 7
  raw.type(raw.str("y"), CTF_KIND_VOLATILE, 0, 8, {}, false);  // 7 -> 8
  // Comparing a type with the one it refers to would catch type 4 but not this cycle, whose three
  // members are all different.
  raw.type(raw.str("z"), CTF_KIND_CONST, 0, 6, {}, false);     // 8 -> 6: a cycle of three
  // A chain of 3000 typedefs, each naming the next, ending at int.
  const uint32_t chain_start = 9, chain_len = 3000;
  // IDs follow the order of the calls, so a type can refer to one not yet added. With i = 0 this
  // makes type 9 refer to 10, and with i = 2999 type 3008 refer to 1. A type inserted above means
  // changing chain_start.
  for (uint32_t i = 0; i < chain_len; i++)
    raw.type(0, CTF_KIND_TYPEDEF, 0, i + 1 == chain_len ? 1 : chain_start + i + 1, {}, false);
  auto data = raw.bytes();
  int err = 0;
  Ctf fp(open_raw(data, &err));
  ASSERT_TRUE(fp) << ctf_errmsg(err);
  // The last two rows hold the walk's bound from both sides: from type 9 there are 3000 links to
  // int, reported as corrupt though there is no cycle, and from type 2509 there are 500, which
  // must still resolve. A reference to nothing (types 5 and 0) gets a code of its own.
  struct Row {
    ctf_id_t type;
    ctf_id_t result;
    int code;
  } rows[] = {
      {3, 1, 0}, {4, CTF_ERR, CTF_E_CORRUPT}, {5, CTF_ERR, CTF_E_NOT_REPRESENTABLE}, {0, CTF_ERR, CTF_E_NOT_REPRESENTABLE},
      {6, CTF_ERR, CTF_E_CORRUPT}, {chain_start, CTF_ERR, CTF_E_CORRUPT}, {chain_start + 2500, 1, 0},
  };
  for (const Row &r : rows) {
    ctf_errno(fp.get());
    EXPECT_EQ(ctf_type_resolve(fp.get(), r.type), r.result) << "type " << r.type;
    if (r.code) {
      EXPECT_EQ(ctf_errno(fp.get()), r.code) << "type " << r.type;
    }
  }
  // Walks through the same data end as well.
  EXPECT_EQ(ctf_type_size(fp.get(), 6), -1);
  EXPECT_EQ(ctf_type_aname(fp.get(), 0), nullptr);
  EXPECT_EQ(ctf_errno(fp.get()), CTF_E_BAD_ID);
}

TEST(CtfQuery, HostileSelfReferencesEndWithErrors) {
  RawCtf raw;
  raw.integer("int", 4, 32);                                  // 1
  // Types 2 to 5 are numbered by the order of the calls, and each gives its own number as its
  // target. The queries below have to come back with an error; without a bound they would crash or
  // hang and not fail a comparison.
  raw.type(0, CTF_KIND_POINTER, 0, 2);                        // 2: pointer to itself
  raw.type(0, CTF_KIND_ARRAY, 0, 0, {3, 1, 4});               // 3: array of itself
  raw.type(raw.str("loop"), CTF_KIND_STRUCT, 1, 4, {0, 0, 4});  // 4: struct holding itself
  raw.type(0, CTF_KIND_SLICE, 0, 1, {5, 0}, false);           // 5: slice of itself
  auto data = raw.bytes();
  int err = 0;
  Ctf fp(open_raw(data, &err));
  ASSERT_TRUE(fp) << ctf_errmsg(err);
  EXPECT_EQ(ctf_type_aname(fp.get(), 2), nullptr);
  EXPECT_EQ(ctf_type_size(fp.get(), 3), -1);
  EXPECT_EQ(ctf_type_align(fp.get(), 4), -1);
  EXPECT_EQ(ctf_type_kind(fp.get(), 5), -1);
  EXPECT_EQ(ctf_type_visit(fp.get(), 4, [](const char *, ctf_id_t, unsigned long, int, void *) { return 0; },
                           nullptr),
            -1);
  int err2 = 0;
  Ctf dst(ctf_create(&err2));
  EXPECT_EQ(ctf_add_type(dst.get(), fp.get(), 3), CTF_ERR);
}

TEST(CtfQuery, SharedMemberTypesAreMeasuredOnce) {
  // Forty levels of unions, each holding two members of the next: 2^40 paths
  // but forty distinct types.
  RawCtf raw;
  raw.integer("int", 4, 32);  // 1
  const uint32_t levels = 40;
  for (uint32_t k = 0; k < levels; k++) {
    // The union made here gets ID k + 2, so k + 3 is the next one: k = 0 makes type 2 with two
    // members of type 3, and k = 39 makes type 41 with two members of int.
    uint32_t next = k + 1 == levels ? 1 : k + 3;
    raw.type(0, CTF_KIND_UNION, 2, 4, {raw.str("a"), 0, next, raw.str("b"), 0, next});  // k + 2
  }
  auto data = raw.bytes();
  int err = 0;
  Ctf fp(open_raw(data, &err));
  ASSERT_TRUE(fp) << ctf_errmsg(err);
  // The alignment of int, carried up through forty levels. Nothing here measures time: if types
  // were measured again on every path, the test would in practice not finish.
  EXPECT_EQ(ctf_type_align(fp.get(), 2), 4);
}

TEST(CtfQuery, SharedArrayPartsAreComparedOnce) {
  // Two chains of forty arrays, each indexed by and holding the next one:
  // 2^40 paths to compare but forty pairs of types.
  RawCtf raw;
  raw.integer("int", 4, 32);  // 1
  const uint32_t levels = 40;
  for (uint32_t chain = 0; chain < 2; chain++)
    for (uint32_t k = 0; k < levels; k++) {
      // The first chain takes IDs 2 to 41 and the second 42 to 81. For chain 1 and k = 0 the array
      // is type 42 and next is 43; the last array of either chain refers to int.
      uint32_t next = k + 1 == levels ? 1 : 2 + chain * levels + k + 1;
      raw.type(0, CTF_KIND_ARRAY, 0, 0, {next, next, 1});  // 2 + chain * levels + k
    }
  auto data = raw.bytes();
  int err = 0;
  Ctf fp(open_raw(data, &err));
  ASSERT_TRUE(fp) << ctf_errmsg(err);
  // Compares the heads, types 2 and 42. The chains have no array in common, so equal IDs cannot
  // cut the comparison short before it reaches int.
  EXPECT_EQ(ctf_type_compat(fp.get(), 2, fp.get(), 2 + levels), 1);
}

// Runs f on a thread of a 1 MiB stack: a walk whose recursion grows with
// the data overflows there long before the usual 8 MiB would.
void on_small_stack(void (*f)(void *), void *arg) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 1 << 20), 0);
  // pthread_create wants a function that returns a pointer, and f returns nothing, so f and its
  // argument travel in one struct. It lives in this stack frame, which works because pthread_join
  // waits for the thread before the frame goes.
  struct Call {
    void (*f)(void *);
    void *arg;
  } call{f, arg};
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void *p) -> void * {
                  auto *c = static_cast<Call *>(p);
                  c->f(c->arg);
                  return nullptr;
                },
                &call),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(CtfQuery, LongChainsEndWithinASmallStack) {
  // Chains of 1100 types, each referring to the next: every walk stops at
  // its depth bound (or goes on iteratively) within 1 MiB of stack.
  for (uint32_t kind : {CTF_KIND_STRUCT, CTF_KIND_ARRAY, CTF_KIND_POINTER, CTF_KIND_TYPEDEF}) {
    SCOPED_TRACE(kind);
    RawCtf raw;
    raw.integer("int", 4, 32);  // 1
    const uint32_t levels = 1100;
    for (uint32_t k = 0; k < levels; k++) {
      uint32_t next = k + 1 == levels ? 1 : k + 3;  // k + 2 refers to k + 3
      std::string name = "t" + std::to_string(k);
      if (kind == CTF_KIND_STRUCT)
        raw.type(raw.str(name), kind, 1, 4, {raw.str("a"), 0, next});
      else if (kind == CTF_KIND_ARRAY)
        raw.type(0, kind, 0, 0, {next, 1, 1});
      else
        raw.type(kind == CTF_KIND_TYPEDEF ? raw.str(name) : 0, kind, 0, next);
    }
    auto data = raw.bytes();
    int err = 0;
    Ctf fp(open_raw(data, &err));
    ASSERT_TRUE(fp) << ctf_errmsg(err);
    // The lambda captures nothing, so it converts to the plain function pointer the helper takes,
    // and the container comes in through p. Results go unchecked: stopping with an error is as
    // good as an answer, while a stack overflow would end the whole test program.
    on_small_stack(
        [](void *p) {
          ctf_file *f = static_cast<ctf_file *>(p);
          std::free(ctf_type_aname(f, 2));
          ctf_type_size(f, 2);
          ctf_type_align(f, 2);
          ctf_type_visit(f, 2, [](const char *, ctf_id_t, unsigned long, int, void *) { return 0; }, nullptr);
          // Types 2 and 3 are neighbours in one chain, so the comparison goes down it one step
          // apart, with about 1100 levels ahead of it.
          ctf_type_compat(f, 2, f, 3);
          int create_err = 0;
          Ctf dst(ctf_create(&create_err));
          ctf_add_type(dst.get(), f, 2);
        },
        fp.get());
  }
}

TEST(CtfQuery, SizesAlignmentsAndCompatibility) {
  RawCtf raw;
  raw.integer("char", 1, 8, 3);                                                 // 1
  raw.type(raw.str("double"), CTF_KIND_FLOAT, 0, 8, {(2u << 24) | 64});         // 2
  // Members take three words: name, offset in bits, type. So d at 64 lies at byte 8 and ends the
  // 16-byte struct. Enumerators, as in type 5, take two: name and value.
  raw.type(raw.str("cd"), CTF_KIND_STRUCT, 2, 16, {raw.str("c"), 0, 1, raw.str("d"), 64, 2});  // 3
  raw.type(raw.str("ucd"), CTF_KIND_UNION, 2, 8, {raw.str("c"), 0, 1, raw.str("d"), 0, 2});    // 4
  raw.type(raw.str("e"), CTF_KIND_ENUM, 1, 1, {raw.str("A"), 1});               // 5: recorded size 1
  raw.integer("int", 4, 32);                                                    // 6
  raw.type(raw.str("cd"), CTF_KIND_STRUCT, 0, 12, {}, false);                   // 7: same name, other size
  raw.type(raw.str("t"), CTF_KIND_TYPEDEF, 0, 3);                               // 8 -> struct cd
  raw.type(0, CTF_KIND_ARRAY, 0, 0, {6, 6, 3});                                 // 9: int [3]
  raw.type(raw.str("at"), CTF_KIND_TYPEDEF, 0, 9);                              // 10 -> int [3]
  raw.type(raw.str("outer"), CTF_KIND_STRUCT, 2, 24, {raw.str("pad"), 0, 2, raw.str("in"), 64, 3});  // 11
  auto data = raw.bytes();
  int err = 0;
  Ctf fp(open_raw(data, &err));
  ASSERT_TRUE(fp) << ctf_errmsg(err);
  ctf_file *f = fp.get();
  EXPECT_EQ(ctf_type_size(f, 5), 4) << "enum size comes from the data model";
  EXPECT_EQ(ctf_type_align(f, 3), 1) << "struct alignment: first member only";
  EXPECT_EQ(ctf_type_align(f, 4), 8) << "union alignment: the largest member";
  EXPECT_EQ(ctf_type_size(f, 9), 12);
  EXPECT_EQ(ctf_type_compat(f, 5, f, 6), 1) << "enum against integer";
  EXPECT_EQ(ctf_type_compat(f, 3, f, 7), 0) << "structs of one name, different sizes";
  EXPECT_EQ(ctf_type_compat(f, 3, f, 8), 1) << "struct and a typedef of it";

  ctf_member_desc m{};
  ASSERT_EQ(ctf_member_info(f, 8, "d", &m), 0) << "members through a typedef";
  EXPECT_EQ(m.ctm_offset, 64u);
  EXPECT_EQ(ctf_member_info(f, 8, "zz", &m), -1);
  EXPECT_EQ(ctf_errno(f), CTF_E_BAD_MEMBER_NAME);
  EXPECT_EQ(ctf_member_info(f, 6, "d", &m), -1);
  EXPECT_EQ(ctf_errno(f), CTF_E_NOT_SOU);
  ctf_array_desc a{};
  EXPECT_EQ(ctf_array_info(f, 10, &a), -1) << "array info does not resolve typedefs";
  EXPECT_EQ(ctf_errno(f), CTF_E_NOT_ARRAY);
  EXPECT_STREQ(ctf_enum_name(f, 5, 1), "A");
  EXPECT_EQ(ctf_enum_name(f, 5, 2), nullptr);
  EXPECT_EQ(ctf_errno(f), CTF_E_BAD_ENUM_NAME);
  int v = 0;
  EXPECT_EQ(ctf_enum_value(f, 6, "A", &v), -1);
  EXPECT_EQ(ctf_errno(f), CTF_E_NOT_ENUM);

  // Visiting reports member offsets from the start of the outermost type.
  std::vector<std::pair<std::string, unsigned long>> seen;
  ctf_type_visit(
      f, 11,
      [](const char *name, ctf_id_t, unsigned long off, int, void *arg) {
        static_cast<std::vector<std::pair<std::string, unsigned long>> *>(arg)->emplace_back(name, off);
        return 0;
      },
      &seen);
  // The outermost type reports first, at offset 0, and a nested struct before its own members.
  // Offsets are in bits and add up: in lies at 64, so its c is at 64 + 0 and its d at 64 + 64 =
  // 128.
  std::vector<std::pair<std::string, unsigned long>> want = {{"", 0}, {"pad", 0}, {"in", 64}, {"c", 64}, {"d", 128}};
  EXPECT_EQ(seen, want);
}

TEST(CtfQuery, NameLookups) {
  RawCtf raw;
  raw.integer("int", 4, 32);                                          // 1
  raw.type(raw.str("foo"), CTF_KIND_STRUCT, 0, 0);                    // 2
  raw.type(0, CTF_KIND_POINTER, 0, 2);                                // 3: struct foo *
  raw.integer("unsigned long", 8, 64, 0);                             // 4
  raw.type(raw.str("foo"), CTF_KIND_STRUCT, 0, 4);                    // 5: later root definition wins
  raw.type(raw.str("foo"), CTF_KIND_FORWARD, 0, CTF_KIND_STRUCT);     // 6: forward never displaces
  raw.type(raw.str("anon"), CTF_KIND_TYPEDEF, 0, 1);                  // 7
  raw.type(0, CTF_KIND_POINTER, 0, 7);                                // 8: anon *
  raw.type(0, CTF_KIND_POINTER, 0, 8);                                // 9: anon **
  auto data = raw.bytes();
  int err = 0;
  Ctf fp(open_raw(data, &err));
  ASSERT_TRUE(fp) << ctf_errmsg(err);
  // Extra blanks and words such as register and const drop out of a name, so "const   unsigned
  // long" finds the plain type 4 though the data has no const type. Stars are followed through
  // pointer types: anon is 7, its pointer 8, and the pointer to that 9.
  struct Row {
    const char *name;
    ctf_id_t result;
    int code;
  } rows[] = {
      {"int", 1, 0},
      {"struct foo", 5, 0},
      {"  struct   foo  ", 5, 0},
      {"register int", 1, 0},
      {"const   unsigned long", 4, 0},
      {"anon **", 9, 0},
      {"int [3]", CTF_ERR, CTF_E_NO_TYPE_NAME},
      {"struct bar", CTF_ERR, CTF_E_NO_TYPE_NAME},
      {"", CTF_ERR, CTF_E_SYNTAX},
      {"   ", CTF_ERR, CTF_E_SYNTAX},
  };
  for (const Row &r : rows) {
    EXPECT_EQ(ctf_lookup_by_name(fp.get(), r.name), r.result) << '"' << r.name << '"';
    if (r.code) {
      EXPECT_EQ(ctf_errno(fp.get()), r.code) << '"' << r.name << '"';
    }
  }
  EXPECT_EQ(ctf_lookup_by_name(fp.get(), nullptr), CTF_ERR);
  EXPECT_EQ(ctf_errno(fp.get()), EINVAL);
  // "struct foo *" through the pointer of the first definition of foo.
  EXPECT_EQ(ctf_type_pointer(fp.get(), 2), 3u);
  // Type 4 exists, but the data has no pointer to it, so the code is that of a name not found and
  // not of a bad ID.
  EXPECT_EQ(ctf_type_pointer(fp.get(), 4), CTF_ERR);
  EXPECT_EQ(ctf_errno(fp.get()), CTF_E_NO_TYPE_NAME);
}

TEST(CtfNames, DeclarationsPrintLikeC) {
  RawCtf raw;
  raw.integer("int", 4, 32);                                // 1
  raw.integer("char", 1, 8, 3);                             // 2
  raw.type(0, CTF_KIND_CONST, 0, 2);                        // 3 const char
  // The order of the links decides where const goes: here the pointer refers to a const char,
  // while in type 6 const is applied to the pointer and prints after the star.
  raw.type(0, CTF_KIND_POINTER, 0, 3);                      // 4 const char *
  raw.type(0, CTF_KIND_POINTER, 0, 2);                      // 5 char *
  raw.type(0, CTF_KIND_CONST, 0, 5);                        // 6 char *const
  raw.type(0, CTF_KIND_ARRAY, 0, 0, {5, 1, 3});             // 7 char *[3]
  raw.type(0, CTF_KIND_ARRAY, 0, 0, {1, 1, 3});             // 8 int [3]
  raw.type(0, CTF_KIND_ARRAY, 0, 0, {8, 1, 2});             // 9 int [2][3]
  // In C the brackets bind tighter than the star, so a pointer to an array or function needs
  // parentheses. Without them this would read "int *[3]", an array of pointers like type 7.
  raw.type(0, CTF_KIND_POINTER, 0, 8);                      // 10 int (*)[3]
  raw.type(0, CTF_KIND_FUNCTION, 0, 1);                     // 11 int ()
  raw.type(0, CTF_KIND_POINTER, 0, 11);                     // 12 int (*)()
  raw.type(raw.str("foo"), CTF_KIND_FORWARD, 0, CTF_KIND_UNION);  // 13 struct foo
  raw.type(0, CTF_KIND_STRUCT, 0, 0);                       // 14 anonymous struct
  raw.type(raw.str("mid"), CTF_KIND_TYPEDEF, 0, 1);         // 15 typedef int mid
  // Having no name of its own, this typedef prints as what lies behind it: 16 gives "mid", and its
  // pointer, type 19, gives "mid *". Type 17 has a name, so printing stops there.
  raw.type(0, CTF_KIND_TYPEDEF, 0, 15);                     // 16 anonymous typedef of mid
  raw.type(raw.str("top"), CTF_KIND_TYPEDEF, 0, 16);        // 17 typedef top -> anon -> mid
  raw.type(0, CTF_KIND_SLICE, 0, 1, {1, 0x50003}, false);   // 18 slice of int
  raw.type(0, CTF_KIND_POINTER, 0, 16);                     // 19 pointer to anonymous typedef
  auto data = raw.bytes();
  int err = 0;
  Ctf fp(open_raw(data, &err));
  ASSERT_TRUE(fp) << ctf_errmsg(err);
  struct Row {
    ctf_id_t type;
    const char *text;
  } rows[] = {
      {1, "int"},          {4, "const char *"}, {6, "char *const"},   {7, "char *[3]"},
      {9, "int [2][3]"},   {10, "int (*)[3]"},  {12, "int (*)()"},    {11, "int ()"},
      {13, "struct foo"},  {14, "struct "},     {17, "top"},          {16, "mid"},
      {18, "int"},         {19, "mid *"},
  };
  for (const Row &r : rows) EXPECT_EQ(aname(fp.get(), r.type), r.text) << "type " << r.type;

  // A pointer to an anonymous typedef is also the pointer to its target.
  EXPECT_EQ(ctf_type_pointer(fp.get(), 15), 19u);

  char buf[16];
  // The name has 12 characters and needs 13 bytes with its NUL. The return value is the full
  // length even when the buffer is too short, as with snprintf: in 12 bytes there is room for 11
  // characters and the NUL, and the star is lost.
  EXPECT_EQ(ctf_type_lname(fp.get(), 4, buf, 13), 12);
  EXPECT_STREQ(buf, "const char *");
  EXPECT_EQ(ctf_type_lname(fp.get(), 4, buf, 12), 12);
  EXPECT_STREQ(buf, "const char ");
  EXPECT_EQ(ctf_errno(fp.get()), CTF_E_NAME_BUFFER);
  EXPECT_EQ(ctf_type_name(fp.get(), 4, buf, 12), nullptr);
  EXPECT_EQ(ctf_type_name(fp.get(), 4, buf, 13), buf);
  EXPECT_EQ(ctf_type_aname(nullptr, CTF_ERR), nullptr);
  char *raw_name = ctf_type_aname_raw(fp.get(), 14);
  EXPECT_STREQ(raw_name, "");
  free(raw_name);
}

TEST(CtfQuery, ChildrenAndParents) {
  RawCtf parent_raw;
  parent_raw.integer("int", 4, 32);
  auto pdata = parent_raw.bytes();
  RawCtf child_raw;
  // A parent name in the header makes the data a child, whose own types are numbered from
  // 0x80000001. An ID without the top bit, such as the 1 in the pointer below, belongs to the
  // parent.
  child_raw.parent_name = child_raw.str("PARENT");
  child_raw.type(0, CTF_KIND_POINTER, 0, 1);  // 0x80000001: pointer to the parent's int
  child_raw.var("v", 0x80000001);
  auto cdata = child_raw.bytes();
  int err = 0;
  Ctf parent(open_raw(pdata, &err));
  Ctf child(open_raw(cdata, &err));
  ASSERT_TRUE(parent && child);
  // Here the error code is the return value itself. The check of ctf_errno has to come next,
  // because the name query after it does record CTF_E_NO_PARENT.
  EXPECT_EQ(ctf_variable_iter(child.get(), [](const char *, ctf_id_t, void *) { return 0; }, nullptr),
            CTF_E_NO_PARENT);
  EXPECT_EQ(ctf_errno(child.get()), 0) << "the walk records nothing";
  EXPECT_EQ(ctf_type_aname(child.get(), 0x80000001), nullptr);
  EXPECT_EQ(ctf_errno(child.get()), CTF_E_NO_PARENT);

  // Both containers start as LP64, so changing the parent makes them differ. The refused import
  // leaves no parent attached, and the same pair can be joined once the model is set back.
  ctf_setmodel(parent.get(), CTF_MODEL_ILP32);
  EXPECT_EQ(ctf_import(child.get(), parent.get()), -1);
  EXPECT_EQ(ctf_errno(child.get()), CTF_E_DATA_MODEL);
  EXPECT_EQ(ctf_parent_file(child.get()), nullptr);
  ctf_setmodel(parent.get(), CTF_MODEL_LP64);
  ASSERT_EQ(ctf_import(child.get(), parent.get()), 0);
  EXPECT_EQ(aname(child.get(), 0x80000001), "int *");
  EXPECT_EQ(ctf_lookup_variable(child.get(), "v"), 0x80000001u);
  EXPECT_EQ(ctf_lookup_by_name(child.get(), "int"), 1u) << "names fall back to the parent";
  EXPECT_EQ(ctf_lookup_variable(child.get(), "w"), CTF_ERR);
}

TEST(CtfErrors, MessagesVersionsAndDebugSwitch) {
  EXPECT_STREQ(ctf_errmsg(CTF_E_CONFLICT), "Conflicting type is already defined");
  EXPECT_STREQ(ctf_errmsg(CTF_E_NOT_REPRESENTABLE), "Type not representable in CTF");
  EXPECT_STREQ(ctf_errmsg(CTF_E_FORMAT), "File is not in CTF or ELF format");
  // strerror may reuse one buffer: compare copies.
  std::string ours = ctf_errmsg(ENOENT), libc = strerror(ENOENT);
  EXPECT_EQ(ours, libc);
  ours = ctf_errmsg(1052);
  libc = strerror(1052);
  EXPECT_EQ(ours, libc);
  // Passing 0 asks for the version without choosing one. The call takes no container that could
  // hold an error, so a refusal is reported through errno.
  EXPECT_EQ(ctf_version(0), 4);
  EXPECT_EQ(ctf_version(3), -1);
  EXPECT_EQ(errno, ENOTSUP);
  EXPECT_EQ(ctf_version(-1), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(ctf_version(4), 4);
  ctf_setdebug(0);
  EXPECT_EQ(ctf_getdebug(), 0);
}

}  // namespace
