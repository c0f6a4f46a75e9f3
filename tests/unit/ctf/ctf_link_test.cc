// Copying types between containers (sharing, conflicts, recursion), the link
// of registered inputs into one output or per-unit outputs, external strings
// shared with the output's string table, and archives written to files and
// read back.
#include "ctf/ctf.h"
#include "ctf_test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

const ctf_encoding_info int32{1, 0, 32};

// A container with struct s { int a; int b; } of `size` bytes, plus extras.
Ctf with_struct(size_t size, const char *second = "b") {
  Ctf fp = create();
  ctf_id_t i = ctf_add_integer(fp.get(), 1, "int", &int32);
  ctf_id_t s = ctf_add_struct_sized(fp.get(), 1, "s", size);
  ctf_add_member_offset(fp.get(), s, "a", i, 0);
  ctf_add_member_offset(fp.get(), s, second, i, 32);
  return fp;
}

TEST(CtfCopy, SharingAndConflicts) {
  Ctf src = with_struct(8);
  ctf_id_t s = ctf_lookup_by_name(src.get(), "struct s");
  Ctf dst = create();
  ctf_id_t first = ctf_add_type(dst.get(), src.get(), s);
  ASSERT_NE(first, CTF_ERR) << ctf_errmsg(ctf_errno(dst.get()));
  ctf_id_t again = ctf_add_type(dst.get(), src.get(), s);
  EXPECT_EQ(again, first);
  EXPECT_EQ(ctf_type_kind(dst.get(), 3), -1) << "one struct and one int";

  // Another container's identical struct is shared; a bigger one conflicts.
  Ctf same = with_struct(8);
  EXPECT_EQ(ctf_add_type(dst.get(), same.get(), ctf_lookup_by_name(same.get(), "struct s")), first);
  Ctf bigger = with_struct(12);
  EXPECT_EQ(ctf_add_type(dst.get(), bigger.get(), ctf_lookup_by_name(bigger.get(), "struct s")), CTF_ERR);
  EXPECT_EQ(ctf_errno(dst.get()), CTF_E_CONFLICT);
  Ctf renamed = with_struct(8, "c");
  EXPECT_EQ(ctf_add_type(dst.get(), renamed.get(), ctf_lookup_by_name(renamed.get(), "struct s")), CTF_ERR);
  EXPECT_EQ(ctf_errno(dst.get()), CTF_E_CONFLICT);

  // A root int of 16 bits against the destination's 32-bit int.
  Ctf narrow = create();
  ctf_encoding_info i16{1, 0, 16};
  ctf_id_t n = ctf_add_integer(narrow.get(), 1, "int", &i16);
  EXPECT_EQ(ctf_add_type(dst.get(), narrow.get(), n), CTF_ERR);
  EXPECT_EQ(ctf_errno(dst.get()), CTF_E_CONFLICT);
}

// A struct whose member's type conflicts in the destination fails to copy
// and stays there half built; copying it again, as a link does for a
// variable of it, must not take that half-built struct for its copy.
TEST(CtfCopy, AFailedCopyIsNoCopy) {
  Ctf src = create(), dst = create();
  const ctf_encoding_info wide{4, 3, 256}, empty{4, 0, 0};
  ASSERT_NE(ctf_add_float(dst.get(), 1, "a", &wide), CTF_ERR);
  ctf_id_t a = ctf_add_float(src.get(), 1, "a", &empty);
  ctf_id_t s = ctf_add_struct(src.get(), 0, "s");
  ASSERT_EQ(ctf_add_member(src.get(), s, "m", a), 0);
  for (int pass = 0; pass < 2; pass++) {
    SCOPED_TRACE(pass);
    EXPECT_EQ(ctf_add_type(dst.get(), src.get(), s), CTF_ERR);
    EXPECT_EQ(ctf_errno(dst.get()), CTF_E_CONFLICT);
  }
}

// A pointer to an unnamed struct that holds the pointer, copied again after
// the struct's copy gained a member: the new copy is a pointer to a struct
// of one member, the pointer again, all the way round the cycle; no part
// of it is the earlier copy, which no longer is one.
TEST(CtfCopy, ACycleCopiedAgainLeadsBackToTheNewCopy) {
  Ctf src = create(), dst = create();
  ctf_id_t u = ctf_add_struct(src.get(), 0, nullptr);
  ctf_id_t p = ctf_add_pointer(src.get(), 0, u);
  ASSERT_EQ(ctf_add_member(src.get(), u, "p", p), 0);
  ctf_id_t first = ctf_add_type(dst.get(), src.get(), p);
  ASSERT_NE(first, CTF_ERR) << ctf_errmsg(ctf_errno(dst.get()));
  ctf_id_t old_struct = ctf_type_reference(dst.get(), first);
  ctf_id_t i = ctf_add_integer(dst.get(), 1, "int", &int32);
  ASSERT_EQ(ctf_add_member(dst.get(), old_struct, "q", i), 0);

  ctf_id_t again = ctf_add_type(dst.get(), src.get(), p);
  ASSERT_NE(again, CTF_ERR) << ctf_errmsg(ctf_errno(dst.get()));
  ctf_id_t s = ctf_type_reference(dst.get(), again);
  ASSERT_NE(s, old_struct);
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    ASSERT_EQ(ctf_type_kind(dst.get(), s), CTF_KIND_STRUCT);
    ctf_member_desc q{}, m{};
    EXPECT_NE(ctf_member_info(dst.get(), s, "q", &q), 0) << "struct " << s << " is the earlier copy";
    ASSERT_EQ(ctf_member_info(dst.get(), s, "p", &m), 0);
    ASSERT_EQ(ctf_type_kind(dst.get(), m.ctm_type), CTF_KIND_POINTER);
    s = ctf_type_reference(dst.get(), m.ctm_type);
  }
}

// An unnamed struct holding a pointer to itself and then a pointer to
// another unnamed struct, copied again after the other's copy gained a
// member.  On the way round, the pointer to itself was found still to be a
// copy while the struct was taken for its earlier copy; once that proved
// stale, the new struct's pointer to itself must lead to the new struct.
TEST(CtfCopy, WhatACheckFoundOnTheWayRoundGoesWhenTheCheckFails) {
  Ctf src = create(), dst = create();
  ctf_id_t t = ctf_add_struct(src.get(), 0, nullptr);
  ctf_id_t v = ctf_add_struct(src.get(), 0, nullptr);
  ctf_id_t i = ctf_add_integer(src.get(), 1, "int", &int32);
  ASSERT_EQ(ctf_add_member(src.get(), v, "x", i), 0);
  ASSERT_EQ(ctf_add_member(src.get(), t, "self", ctf_add_pointer(src.get(), 0, t)), 0);
  ASSERT_EQ(ctf_add_member(src.get(), t, "other", ctf_add_pointer(src.get(), 0, v)), 0);
  ctf_id_t first = ctf_add_type(dst.get(), src.get(), t);
  ASSERT_NE(first, CTF_ERR) << ctf_errmsg(ctf_errno(dst.get()));
  ctf_member_desc other{};
  ASSERT_EQ(ctf_member_info(dst.get(), first, "other", &other), 0);
  ASSERT_EQ(ctf_add_member(dst.get(), ctf_type_reference(dst.get(), other.ctm_type), "y",
                           ctf_lookup_by_name(dst.get(), "int")),
            0);

  ctf_id_t again = ctf_add_type(dst.get(), src.get(), t);
  ASSERT_NE(again, CTF_ERR) << ctf_errmsg(ctf_errno(dst.get()));
  ASSERT_NE(again, first);
  ctf_member_desc self{};
  ASSERT_EQ(ctf_member_info(dst.get(), again, "self", &self), 0);
  EXPECT_EQ(ctf_type_reference(dst.get(), self.ctm_type), again);
}

// Structs nested forty deep, each holding two of the next: a walk that took
// every path would not end.  Copying them again, once the copies are made,
// walks each once too.
TEST(CtfCopy, ATypeReachedAlongManyPathsIsWalkedOnce) {
  Ctf src = create(), dst = create();
  ctf_id_t inner = ctf_add_integer(src.get(), 1, "int", &int32);
  for (int level = 0; level < 40; level++) {
    ctf_id_t s = ctf_add_struct(src.get(), 0, nullptr);
    ASSERT_EQ(ctf_add_member(src.get(), s, "a", inner), 0);
    ASSERT_EQ(ctf_add_member(src.get(), s, "b", inner), 0);
    inner = s;
  }
  ctf_id_t first = ctf_add_type(dst.get(), src.get(), inner);
  ASSERT_NE(first, CTF_ERR) << ctf_errmsg(ctf_errno(dst.get()));
  EXPECT_EQ(ctf_add_type(dst.get(), src.get(), inner), first);
}

// Unnamed structs nested twelve deep, each holding two of the next, the
// innermost a float whose namesake in the destination differs: every
// struct's copy fails.  A failure found once stands for the rest of the
// copy, so each struct is begun once and the destination gains one
// half-built struct per level, not one per path (4095).
TEST(CtfCopy, AFailureReachedAlongManyPathsIsFoundOnce) {
  Ctf src = create(), dst = create();
  const ctf_encoding_info wide{4, 3, 256}, empty{4, 0, 0};
  ASSERT_NE(ctf_add_float(dst.get(), 1, "a", &wide), CTF_ERR);
  ctf_id_t inner = ctf_add_float(src.get(), 1, "a", &empty);
  const int levels = 12;
  for (int level = 0; level < levels; level++) {
    ctf_id_t s = ctf_add_struct(src.get(), 0, nullptr);
    ASSERT_EQ(ctf_add_member(src.get(), s, "l", inner), 0);
    ASSERT_EQ(ctf_add_member(src.get(), s, "r", inner), 0);
    inner = s;
  }
  EXPECT_EQ(ctf_add_type(dst.get(), src.get(), inner), CTF_ERR);
  EXPECT_EQ(ctf_errno(dst.get()), CTF_E_CONFLICT);
  ctf_id_t types = 0;
  while (ctf_type_kind(dst.get(), types + 1) >= 0) types++;
  EXPECT_EQ(types, 1 + levels) << "the float and one struct per level";
}

TEST(CtfCopy, ASliceCopiedTwiceIsCopiedOnce) {
  // The earlier copy of a slice is a slice, and it is reused: copying the
  // slice again adds nothing, and the integer it refers to is shared.
  Ctf src = create();
  ctf_id_t i = ctf_add_integer(src.get(), 1, "int", &int32);
  ctf_encoding_info bits{0, 3, 5};
  ctf_id_t s = ctf_add_slice(src.get(), 0, i, &bits);
  ASSERT_NE(s, CTF_ERR);
  Ctf dst = create();
  ctf_id_t first = ctf_add_type(dst.get(), src.get(), s);
  ASSERT_NE(first, CTF_ERR) << ctf_errmsg(ctf_errno(dst.get()));
  ctf_id_t second = ctf_add_type(dst.get(), src.get(), s);
  ASSERT_NE(second, CTF_ERR) << ctf_errmsg(ctf_errno(dst.get()));
  EXPECT_EQ(second, first);
  EXPECT_EQ(ctf_type_kind_unsliced(dst.get(), second), CTF_KIND_SLICE);
  EXPECT_EQ(ctf_type_reference(dst.get(), second), ctf_type_reference(dst.get(), first));
  ctf_encoding_info got{};
  ASSERT_EQ(ctf_type_encoding(dst.get(), second, &got), 0);
  EXPECT_EQ(got.cte_offset, 3u);
  EXPECT_EQ(got.cte_bits, 5u);
  EXPECT_EQ(ctf_add_type(dst.get(), src.get(), i), ctf_type_reference(dst.get(), first));
}

// A copy that a rollback or discard takes back, in the destination or in
// the source, is forgotten: the type that gets its ID is never taken for it.
TEST(CtfCopy, CopiesTakenBackAreForgotten) {
  for (bool discard : {false, true}) {
    SCOPED_TRACE(discard ? "discard" : "rollback");
    auto take_back = [discard](ctf_file *fp, ctf_snapshot_mark mark) {
      ASSERT_EQ(discard ? ctf_discard(fp) : ctf_rollback(fp, mark), 0);
    };
    Ctf src = create();
    ctf_id_t i = ctf_add_integer(src.get(), 1, "int", &int32);
    ctf_id_t a = ctf_add_struct(src.get(), 1, "A"), b = ctf_add_struct(src.get(), 1, "B");
    ctf_add_member(src.get(), a, "x", i);
    ctf_add_member(src.get(), b, "y", i);

    // In the destination: an integer "long", then struct B, get the IDs of
    // the copies of int and struct A.
    Ctf dst = create();
    ctf_file *d = dst.get();
    ASSERT_EQ(ctf_add_type(d, src.get(), i), 1);
    take_back(d, ctf_snapshot_mark{0, 1});
    ctf_encoding_info i64{1, 0, 64};
    ASSERT_EQ(ctf_add_integer(d, 1, "long", &i64), 1);
    ctf_id_t int_copy = ctf_add_type(d, src.get(), i);
    EXPECT_EQ(aname(d, int_copy), "int");
    ASSERT_EQ(ctf_update(d), 0);
    ctf_snapshot_mark mark = ctf_snapshot(d);
    ctf_id_t a_copy = ctf_add_type(d, src.get(), a);
    EXPECT_EQ(aname(d, a_copy), "struct A");
    take_back(d, mark);
    ASSERT_EQ(ctf_add_type(d, src.get(), b), a_copy);
    a_copy = ctf_add_type(d, src.get(), a);
    EXPECT_EQ(aname(d, a_copy), "struct A");

    // In the source: struct C takes struct A's ID there.
    Ctf src2 = create();
    ctf_id_t i2 = ctf_add_integer(src2.get(), 1, "int", &int32);
    ASSERT_EQ(ctf_update(src2.get()), 0);
    mark = ctf_snapshot(src2.get());
    ctf_id_t a2 = ctf_add_struct(src2.get(), 1, "A");
    ctf_add_member(src2.get(), a2, "x", i2);
    EXPECT_EQ(ctf_add_type(d, src2.get(), a2), a_copy);
    take_back(src2.get(), mark);
    ctf_id_t c2 = ctf_add_struct(src2.get(), 1, "C");
    ASSERT_EQ(c2, a2);
    ctf_add_member(src2.get(), c2, "z", i2);
    EXPECT_EQ(aname(d, ctf_add_type(d, src2.get(), c2)), "struct C");
  }
}

TEST(CtfCopy, RecursiveForwardsTypedefsFunctions) {
  Ctf src = create();
  ctf_file *f = src.get();
  ctf_id_t node = ctf_add_struct(f, 1, "node");
  ctf_id_t p = ctf_add_pointer(f, 1, node);
  ctf_add_member(f, node, "next", p);
  Ctf dst = create();
  ctf_id_t dn = ctf_add_type(dst.get(), f, node);
  ASSERT_NE(dn, CTF_ERR) << ctf_errmsg(ctf_errno(dst.get()));
  ctf_member_desc m{};
  ASSERT_EQ(ctf_member_info(dst.get(), dn, "next", &m), 0);
  EXPECT_EQ(ctf_type_reference(dst.get(), m.ctm_type), dn) << "the pointer refers to the new struct";
  EXPECT_EQ(ctf_type_kind(dst.get(), 3), -1) << "one struct and one pointer";

  // A forward meets a definition and the other way round.
  ctf_id_t fwd = ctf_add_forward(f, 1, "node", CTF_KIND_STRUCT);
  EXPECT_EQ(fwd, node);
  Ctf only_fwd = create();
  ctf_id_t of = ctf_add_forward(only_fwd.get(), 1, "node", CTF_KIND_STRUCT);
  ctf_id_t made = ctf_add_type(only_fwd.get(), f, node);
  EXPECT_NE(made, CTF_ERR);
  EXPECT_NE(made, of) << "a struct copied over a forward is a new struct";
  Ctf src_fwd = create();
  ctf_id_t sf = ctf_add_forward(src_fwd.get(), 1, "node", CTF_KIND_STRUCT);
  EXPECT_EQ(ctf_add_type(dst.get(), src_fwd.get(), sf), dn);

  // Typedefs of one name are the same typedef, whatever they name.
  ctf_id_t i = ctf_add_integer(f, 1, "int", &int32);
  ctf_id_t t = ctf_add_typedef(f, 1, "t", i);
  Ctf other = create();
  ctf_encoding_info c8{3, 0, 8};
  ctf_id_t oc = ctf_add_integer(other.get(), 1, "char", &c8);
  ctf_id_t ot = ctf_add_typedef(other.get(), 1, "t", oc);
  EXPECT_EQ(ctf_add_type(other.get(), f, t), ot);

  // Functions are copied without their arguments.
  ctf_id_t args[2] = {i, p};
  ctf_function_desc fd{i, 2, 0};
  ctf_id_t fn = ctf_add_function(f, 1, &fd, args);
  ctf_id_t dfn = ctf_add_type(dst.get(), f, fn);
  ctf_function_desc got{};
  ASSERT_EQ(ctf_func_type_info(dst.get(), dfn, &got), 0);
  EXPECT_EQ(got.ctc_argc, 0u);
  EXPECT_EQ(ctf_type_kind(dst.get(), got.ctc_return), CTF_KIND_INTEGER);
}

TEST(CtfCopy, EnumsCompareBothWays) {
  auto make = [](bool extra) {
    Ctf fp = create();
    ctf_id_t e = ctf_add_enum(fp.get(), 1, "e");
    ctf_add_enumerator(fp.get(), e, "A", 1);
    if (extra) ctf_add_enumerator(fp.get(), e, "B", 2);
    return fp;
  };
  for (bool dst_extra : {false, true}) {
    Ctf src = make(!dst_extra), dst = make(dst_extra);
    EXPECT_EQ(ctf_add_type(dst.get(), src.get(), 1), CTF_ERR) << "extra enumerator in dst: " << dst_extra;
    EXPECT_EQ(ctf_errno(dst.get()), CTF_E_CONFLICT);
  }
  // An extra member of a struct at the same size is not a conflict.
  Ctf src = create();
  ctf_id_t i = ctf_add_integer(src.get(), 1, "int", &int32);
  ctf_id_t s = ctf_add_struct_sized(src.get(), 1, "s", 8);
  ctf_add_member_offset(src.get(), s, "a", i, 0);
  Ctf dst = with_struct(8);
  EXPECT_EQ(ctf_add_type(dst.get(), src.get(), s), ctf_lookup_by_name(dst.get(), "struct s"));
}

TEST(CtfCopy, UnrepresentableAndDeepChains) {
  RawCtf raw;
  raw.type(raw.str("broken"), CTF_KIND_TYPEDEF, 0, 0);  // 1: typedef of nothing
  // 2..5001: a chain of 5000 pointers, the last to 5002 (int).
  const uint32_t n = 5000;
  for (uint32_t k = 0; k < n; k++) raw.type(0, CTF_KIND_POINTER, 0, k + 3, {}, false);
  raw.integer("int", 4, 32);
  auto data = raw.bytes();
  int err = 0;
  Ctf src(open_raw(data, &err));
  ASSERT_TRUE(src) << ctf_errmsg(err);
  Ctf dst = create();
  EXPECT_EQ(ctf_add_type(dst.get(), src.get(), 1), CTF_ERR);
  EXPECT_EQ(ctf_errno(dst.get()), CTF_E_NOT_REPRESENTABLE);
  EXPECT_EQ(ctf_type_kind(dst.get(), 1), -1) << "nothing copied";
  // The copy of a chain deeper than any real type stops with an error.
  EXPECT_EQ(ctf_add_type(dst.get(), src.get(), 2), CTF_ERR);
  EXPECT_EQ(ctf_errno(dst.get()), EOVERFLOW);
  // A chain of ordinary depth copies.
  EXPECT_NE(ctf_add_type(dst.get(), src.get(), n - 100), CTF_ERR);
}

TEST(CtfCopy, ReferenceCyclesAreCorrupt) {
  // A chain of pointers, qualifiers or typedefs that comes back on itself
  // with no struct on the way is refused as corrupt at once, not followed
  // to the depth bound (a failure no later reach would keep).
  for (uint32_t kind : {CTF_KIND_POINTER, CTF_KIND_CONST, CTF_KIND_TYPEDEF}) {
    for (uint32_t next_of_2 : {1u, 2u}) {
      RawCtf raw;
      raw.type(0, kind, 0, 2, {}, false);          // 1 -> 2
      raw.type(0, kind, 0, next_of_2, {}, false);  // 2 -> 1, or 2 -> 2
      auto data = raw.bytes();
      int err = 0;
      Ctf src(open_raw(data, &err));
      ASSERT_TRUE(src) << ctf_errmsg(err);
      Ctf dst = create();
      EXPECT_EQ(ctf_add_type(dst.get(), src.get(), 1), CTF_ERR) << "kind " << kind << ", 2 -> " << next_of_2;
      EXPECT_EQ(ctf_errno(dst.get()), CTF_E_CORRUPT) << "kind " << kind << ", 2 -> " << next_of_2;
    }
  }
}

// A struct member whose type cannot be copied keeps the type -1 in the
// copy: when the type is not representable (the copy of the struct
// succeeds) and when it conflicts (the struct stays half built). The
// container agrees with itself on those members live, serialised, and in
// what it writes, reopened, in the small member records and the large.
TEST(CtfCopy, MembersLeftWithoutATypeReadBackAsWritten) {
  struct Row {
    const char *why;
    uint32_t member_type;  // in the source below
    uint32_t struct_size;
    bool copied;
  };
  const Row rows[] = {
      {"not representable", 1, 8, true},
      {"not representable, large records", 1, 0x20000000, true},
      {"conflict", 2, 8, false},
      {"conflict, large records", 2, 0x20000000, false},
  };
  using Members = std::vector<std::tuple<std::string, ctf_id_t, unsigned long>>;
  auto members = [](ctf_file *fp, ctf_id_t s) {
    Members got;
    EXPECT_EQ(ctf_member_iter(
                  fp, s,
                  [](const char *name, ctf_id_t type, unsigned long offset, void *arg) {
                    static_cast<Members *>(arg)->emplace_back(name ? name : "", type, offset);
                    return 0;
                  },
                  &got),
              0);
    return got;
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.why);
    // 1: a typedef of nothing, 2: a float "a" of no bits, 3: int,
    // 4: struct s { int before; <member_type> m; }.
    RawCtf raw;
    raw.type(raw.str("broken"), CTF_KIND_TYPEDEF, 0, 0);
    raw.type(raw.str("a"), CTF_KIND_FLOAT, 0, 0, {4u << 24});
    raw.integer("int", 4, 32);
    uint32_t before = raw.str("before"), m = raw.str("m");
    if (row.struct_size < 0x20000000)
      raw.type(raw.str("s"), CTF_KIND_STRUCT, 2, row.struct_size, {before, 0, 3, m, 32, row.member_type});
    else
      raw.type(raw.str("s"), CTF_KIND_STRUCT, 2, row.struct_size, {before, 0, 3, 0, m, 0, row.member_type, 32});
    auto data = raw.bytes();
    int err = 0;
    Ctf src(open_raw(data, &err));
    ASSERT_TRUE(src) << ctf_errmsg(err);

    // The destination's float "a" has other bits than the source's.
    Ctf dst = create();
    const ctf_encoding_info wide{4, 0, 32};
    ASSERT_NE(ctf_add_float(dst.get(), 1, "a", &wide), CTF_ERR);
    ctf_id_t copy = ctf_add_type(dst.get(), src.get(), 4);
    ctf_id_t s = ctf_lookup_by_name(dst.get(), "struct s");
    ASSERT_NE(s, CTF_ERR);
    EXPECT_EQ(copy, row.copied ? s : CTF_ERR);
    ctf_id_t i = ctf_lookup_by_name(dst.get(), "int");
    const Members want{{"before", i, 0}, {"m", CTF_ERR, 32}};
    EXPECT_EQ(members(dst.get(), s), want) << "live";
    ASSERT_EQ(ctf_serialize(dst.get()), 0);
    EXPECT_EQ(members(dst.get(), s), want) << "serialised";
    size_t size = 0;
    std::unique_ptr<unsigned char, decltype(&free)> buf(ctf_write_mem(dst.get(), &size, static_cast<size_t>(-1)),
                                                          &free);
    ASSERT_TRUE(buf) << ctf_errmsg(ctf_errno(dst.get()));
    std::vector<unsigned char> written(buf.get(), buf.get() + size);
    Ctf back(open_raw(written, &err));
    ASSERT_TRUE(back) << ctf_errmsg(err);
    EXPECT_EQ(members(back.get(), s), want) << "written and reopened";
    EXPECT_EQ(ctf_type_size(back.get(), s), ctf_type_size(dst.get(), s));
  }
}

ctf_archive_handle *handle_of(ctf_file *fp) {
  size_t size = 0;
  unsigned char *buf = ctf_write_mem(fp, &size, static_cast<size_t>(-1));
  // The handle's container reads the buffer in place: keep it alive by
  // leaking it into a static list freed at exit.
  static std::vector<std::unique_ptr<unsigned char, decltype(&free)>> keep;
  keep.emplace_back(buf, &free);
  ctf_sect sect{".ctf", buf, size, 1};
  int err = 0;
  ctf_archive_handle *arc = ctf_arc_bufopen(&sect, nullptr, nullptr, &err);
  EXPECT_NE(arc, nullptr) << ctf_errmsg(err);
  return arc;
}

TEST(CtfLink, RegistrationAndEmptyLinks) {
  Ctf out = create();
  EXPECT_EQ(ctf_link(out.get(), CTF_SHARE_UNCONFLICTED), 0);
  size_t size = 0;
  unsigned char *buf = ctf_link_write(out.get(), &size, 4096);
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(size, 52u) << "no inputs: the empty container";
  free(buf);

  Ctf a = with_struct(8), b = with_struct(8);
  ASSERT_EQ(ctf_link_add_ctf(out.get(), handle_of(a.get()), "x.o"), 0);
  ASSERT_EQ(ctf_link_add_ctf(out.get(), handle_of(b.get()), "x.o"), 0) << "the same name replaces";
  ASSERT_EQ(ctf_link(out.get(), CTF_SHARE_UNCONFLICTED), 0);
  ctf_archive_handle *late = handle_of(a.get());
  EXPECT_EQ(ctf_link_add_ctf(out.get(), late, "y.o"), -1);
  EXPECT_EQ(ctf_errno(out.get()), CTF_E_LINK_ADDED_LATE);
  ctf_close(late);

  Ctf mapped = create();
  ASSERT_EQ(ctf_link_add_cu_mapping(mapped.get(), "a", "b"), 0);
  ctf_archive_handle *h = handle_of(a.get());
  EXPECT_EQ(ctf_link_add_ctf(mapped.get(), h, "z.o"), -1);
  EXPECT_EQ(ctf_errno(mapped.get()), CTF_E_LINK_ADDED_LATE);
  ctf_close(h);
}

TEST(CtfLink, ConflictsGoToPerUnitOutputs) {
  Ctf out = create();
  Ctf a = with_struct(8), b = with_struct(12);
  ctf_add_variable(a.get(), "va", ctf_lookup_by_name(a.get(), "struct s"));
  ctf_add_variable(b.get(), "vb", ctf_lookup_by_name(b.get(), "struct s"));
  ASSERT_EQ(ctf_link_add_ctf(out.get(), handle_of(a.get()), "a.o"), 0);
  ASSERT_EQ(ctf_link_add_ctf(out.get(), handle_of(b.get()), "b.o"), 0);
  ASSERT_EQ(ctf_link(out.get(), CTF_SHARE_UNCONFLICTED), 0) << ctf_errmsg(ctf_errno(out.get()));
  size_t size = 0;
  unsigned char *buf = ctf_link_write(out.get(), &size, 4096);
  ASSERT_NE(buf, nullptr);
  ctf_sect sect{".ctf", buf, size, 1};
  int err = 0;
  ctf_archive_handle *arc = ctf_arc_bufopen(&sect, nullptr, nullptr, &err);
  ASSERT_NE(arc, nullptr) << ctf_errmsg(err);
  std::vector<std::string> names;
  ctf_archive_iter(
      arc,
      [](ctf_file *, const char *name, void *arg) {
        static_cast<std::vector<std::string> *>(arg)->push_back(name);
        return 0;
      },
      &names);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], ".ctf");
  ctf_file *shared = ctf_arc_open_by_name(arc, nullptr, &err);
  ctf_file *unit = ctf_arc_open_by_name(arc, names[1].c_str(), &err);
  ASSERT_TRUE(shared && unit);
  ASSERT_EQ(ctf_import(unit, shared), 0);
  const char *moved = names[1] == "a.o" ? "va" : "vb";
  ctf_id_t vt = ctf_lookup_variable(unit, moved);
  EXPECT_EQ(ctf_type_size(unit, vt), names[1] == "a.o" ? 8 : 12);
  EXPECT_EQ(ctf_type_size(shared, ctf_lookup_by_name(shared, "struct s")), names[1] == "a.o" ? 12 : 8);
  EXPECT_STREQ(ctf_cuname(unit), ".ctf");
  EXPECT_EQ(ctf_arc_open_by_name(arc, "missing.o", &err), nullptr);
  EXPECT_EQ(err, CTF_E_ARCHIVE_NAME);
  ctf_file_close(unit);
  ctf_file_close(shared);
  ctf_close(arc);
  free(buf);
}

TEST(CtfLink, AnEarlierInputsFailureSurvivesALaterSuccess) {
  // Share mode 1 fails every input that has types; an input without types
  // succeeds. Whatever the visiting order, the link fails.
  for (int order = 0; order < 2; order++) {
    Ctf out = create();
    Ctf full = with_struct(8);
    Ctf empty = create();
    const char *full_name = order ? "p.o" : "q.o";
    const char *empty_name = order ? "q.o" : "p.o";
    ASSERT_EQ(ctf_link_add_ctf(out.get(), handle_of(full.get()), full_name), 0);
    ASSERT_EQ(ctf_link_add_ctf(out.get(), handle_of(empty.get()), empty_name), 0);
    EXPECT_EQ(ctf_link(out.get(), CTF_SHARE_DUPLICATED), -1) << "order " << order;
    EXPECT_EQ(ctf_errno(out.get()), CTF_E_NOT_YET) << "order " << order;
  }
}

TEST(CtfLink, ExternalStrings) {
  Ctf out = create();
  Ctf a = with_struct(8);
  ASSERT_EQ(ctf_link_add_ctf(out.get(), handle_of(a.get()), "a.o"), 0);
  ASSERT_EQ(ctf_link(out.get(), CTF_SHARE_UNCONFLICTED), 0);
  struct Strs {
    int next = 0;
  } state;
  EXPECT_EQ(ctf_link_add_strtab(
                out.get(),
                [](uint32_t *offset, void *arg) -> const char * {
                  auto *st = static_cast<Strs *>(arg);
                  static const char *const strs[] = {"int", "unused"};
                  static const uint32_t offs[] = {123, 200};
                  if (st->next == 2) return nullptr;
                  *offset = offs[st->next];
                  return strs[st->next++];
                },
                &state),
            0);
  size_t size = 0;
  unsigned char *buf = ctf_link_write(out.get(), &size, 4096);
  ASSERT_NE(buf, nullptr);
  std::string strtab(reinterpret_cast<char *>(buf) + 52 + 0, 0);
  uint32_t hdr[13];
  memcpy(hdr, buf, sizeof(hdr));
  std::string strs(reinterpret_cast<char *>(buf) + 52 + hdr[11], hdr[12]);
  EXPECT_EQ(strs.find("int"), std::string::npos) << "external strings are not copied";
  EXPECT_EQ(strs.find("unused"), std::string::npos);
  EXPECT_NE(strs.find('s'), std::string::npos);
  // The written reference resolves against the output's string table.
  std::string elf_strtab(256, '\0');
  memcpy(&elf_strtab[123], "int", 4);
  int err = 0;
  Ctf back(ctf_simple_open(reinterpret_cast<const char *>(buf), size, nullptr, 0, 0, elf_strtab.data(),
                           elf_strtab.size(), &err));
  ASSERT_TRUE(back) << ctf_errmsg(err);
  EXPECT_NE(ctf_lookup_by_name(back.get(), "int"), CTF_ERR);
  // Without that table the external reference cannot be resolved.
  Ctf blind(ctf_simple_open(reinterpret_cast<const char *>(buf), size, nullptr, 0, 0, nullptr, 0, &err));
  EXPECT_FALSE(blind);
  EXPECT_EQ(err, CTF_E_NO_EXT_STRTAB);
  free(buf);
}

TEST(CtfLink, AnAdderRefusingAnExternalNameLeavesNoReference) {
  // A name known only as an external string has no offset yet, so the adder
  // refuses it; the write that follows must not store through a reference
  // into the definition it freed.
  Ctf out = create();
  ctf_file *f = out.get();
  EXPECT_EQ(ctf_link_add_strtab(
                f,
                [](uint32_t *offset, void *arg) -> const char * {
                  auto *done = static_cast<bool *>(arg);
                  if (*done) return nullptr;
                  *done = true;
                  *offset = 7;
                  return "foo";
                },
                std::make_unique<bool>(false).get()),
            0);
  EXPECT_EQ(ctf_add_integer(f, 1, "foo", &int32), CTF_ERR);
  EXPECT_EQ(ctf_errno(f), EAGAIN);
  EXPECT_EQ(ctf_add_struct(f, 1, "foo"), CTF_ERR);
  ASSERT_EQ(ctf_add_integer(f, 1, "bar", &int32), 1);
  size_t size = 0;
  unsigned char *buf = ctf_write_mem(f, &size, 4096);
  ASSERT_NE(buf, nullptr) << ctf_errmsg(ctf_errno(f));
  int err = 0;
  Ctf back(ctf_simple_open(reinterpret_cast<const char *>(buf), size, nullptr, 0, 0, nullptr, 0, &err));
  ASSERT_TRUE(back) << ctf_errmsg(err);
  EXPECT_EQ(aname(back.get(), 1), "bar");
  EXPECT_EQ(ctf_type_kind(back.get(), 2), -1);
  free(buf);
}

TEST(CtfLink, AnExternalNameUnusedByAWriteStaysResolvable) {
  // "s" is written, then declared external; the type is discarded and the
  // next write uses the name nowhere, which takes it out of the string
  // table. A type given the name afterwards is named by it all the same,
  // live and written.
  Ctf out = create();
  ctf_file *f = out.get();
  ASSERT_EQ(ctf_add_struct(f, 1, "s"), 1);
  ASSERT_EQ(ctf_serialize(f), 0);
  EXPECT_EQ(ctf_link_add_strtab(
                f,
                [](uint32_t *offset, void *arg) -> const char * {
                  auto *done = static_cast<bool *>(arg);
                  if (*done) return nullptr;
                  *done = true;
                  *offset = 7;
                  return "s";
                },
                std::make_unique<bool>(false).get()),
            0);
  ASSERT_EQ(ctf_discard(f), 0);
  ASSERT_EQ(ctf_serialize(f), 0);
  ctf_id_t s = ctf_add_struct(f, 1, "s");
  ASSERT_NE(s, CTF_ERR) << ctf_errmsg(ctf_errno(f));
  EXPECT_EQ(aname(f, s), "struct s");
  EXPECT_EQ(ctf_lookup_by_name(f, "struct s"), s);
  size_t size = 0;
  unsigned char *buf = ctf_write_mem(f, &size, 4096);
  ASSERT_NE(buf, nullptr);
  std::string elf_strtab(16, '\0');
  memcpy(&elf_strtab[7], "s", 2);
  int err = 0;
  Ctf back(ctf_simple_open(reinterpret_cast<const char *>(buf), size, nullptr, 0, 0, elf_strtab.data(),
                           elf_strtab.size(), &err));
  ASSERT_TRUE(back) << ctf_errmsg(err);
  EXPECT_EQ(aname(back.get(), s), "struct s");
  free(buf);
}

std::vector<unsigned char> read_file(const std::string &path) {
  std::vector<unsigned char> data;
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return data;
  int c;
  while ((c = fgetc(f)) != EOF) data.push_back(static_cast<unsigned char>(c));
  fclose(f);
  return data;
}

uint64_t le64(const std::vector<unsigned char> &d, size_t off) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | d[off + i];
  return v;
}

TEST(CtfArchive, WrittenAndReadBack) {
  char path[] = "/tmp/ctf-archive-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  Ctf a = with_struct(8), b = with_struct(12), c = create();
  ctf_file *files[] = {a.get(), b.get(), c.get()};
  const char *names[] = {".ctf", "b.o", "a.o"};
  ASSERT_EQ(ctf_arc_write(path, files, 3, names, 4096), 0);
  auto data = read_file(path);
  ASSERT_GE(data.size(), 88u);
  EXPECT_EQ(le64(data, 16), 3u);
  EXPECT_EQ(le64(data, 32), 40u + 48u);
  uint64_t names_off = le64(data, 24);
  EXPECT_EQ(names_off % 8, 0u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(data.data()) + names_off, data.size() - names_off),
            std::string(".ctf\0b.o\0a.o\0", 13));
  // Records in the order written: the first at the start of the data area.
  EXPECT_EQ(le64(data, 40 + 8), 0u) << "index entry of .ctf";

  int err = 0;
  ctf_archive_handle *arc = ctf_arc_open(path, &err);
  ASSERT_NE(arc, nullptr) << ctf_errmsg(err);
  std::vector<std::string> listed;
  ctf_archive_iter(
      arc,
      [](ctf_file *, const char *name, void *arg) {
        static_cast<std::vector<std::string> *>(arg)->push_back(name);
        return 0;
      },
      &listed);
  EXPECT_EQ(listed, (std::vector<std::string>{".ctf", "a.o", "b.o"}));
  ctf_file *bf = ctf_arc_open_by_name(arc, "b.o", &err);
  ASSERT_NE(bf, nullptr);
  EXPECT_EQ(ctf_type_size(bf, ctf_lookup_by_name(bf, "struct s")), 12);
  ctf_file_close(bf);
  ctf_close(arc);

  // An archive of no members is its 40-byte header.
  ASSERT_EQ(ctf_arc_write(path, nullptr, 0, nullptr, 4096), 0);
  data = read_file(path);
  EXPECT_EQ(data.size(), 40u);
  EXPECT_EQ(le64(data, 24), 40u);
  unlink(path);

  // A single container's handle: no raw walk; ".ctf" is the container.
  ctf_archive_handle *single = handle_of(a.get());
  EXPECT_EQ(ctf_archive_raw_iter(single, [](const char *, const void *, size_t, void *) { return 0; }, nullptr),
            -EINVAL);
  ctf_file *same = ctf_arc_open_by_name(single, ".ctf", &err);
  EXPECT_NE(same, nullptr);
  ctf_file_close(same);
  EXPECT_EQ(ctf_arc_open_by_name(single, "x", &err), nullptr);
  EXPECT_EQ(err, CTF_E_ARCHIVE_NAME);
  ctf_close(single);

  // Eight bytes of archive magic alone are not an archive.
  unsigned char magic[8];
  for (int i = 0; i < 8; i++) magic[i] = static_cast<unsigned char>(CTF_ARCHIVE_MAGIC >> (8 * i));
  ctf_sect sect{".ctf", magic, 8, 1};
  EXPECT_EQ(ctf_arc_bufopen(&sect, nullptr, nullptr, &err), nullptr);
  EXPECT_EQ(err, CTF_E_NO_CTF_BUFFER);
}

}  // namespace
