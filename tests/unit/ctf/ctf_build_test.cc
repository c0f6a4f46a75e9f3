// Writable containers: the adders and their errors, automatic member
// placement, snapshots, serialisation and the written form (header, string
// table, sorted variables, large records, compression threshold), and the
// round trip create -> serialise -> open.
#include "ctf/ctf.h"
#include "ctf_test_support.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace {

// The written bytes of a container and their header words.
struct Written {
  // Uncompressed or compressed, the image starts with a 52-byte header of 13 words. The offsets in
  // words 10 and 11 count from the end of that header, not from the start of the buffer.
  std::vector<unsigned char> bytes;
  // The caller must keep 4 * i + 4 within the buffer. memcpy is used because a byte vector
  // promises no uint32_t object to read through a cast pointer. The word comes out in host byte
  // order.
  uint32_t word(size_t i) const {
    uint32_t w;
    memcpy(&w, bytes.data() + 4 * i, 4);
    return w;
  }
  uint32_t typeoff() const { return word(10); }
  uint32_t stroff() const { return word(11); }
  uint32_t strlen_() const { return word(12); }
  // Adds 52 because stroff() is relative to the end of the header. The explicit length keeps the
  // embedded NULs, so callers can compare the whole table. This works only on an uncompressed
  // body, since in a compressed one the offset does not index the stored bytes.
  std::string strtab() const {
    return std::string(reinterpret_cast<const char *>(bytes.data()) + 52 + stroff(), strlen_());
  }
};

// The default threshold is the largest size_t, so the body stays uncompressed and tests can index
// into it. The buffer returned by ctf_write_mem belongs to the caller and is copied, then freed
// with free(). If the write fails, the failure is recorded and an empty Written comes back, whose
// header words must not be read.
Written write(ctf_file *fp, size_t threshold = static_cast<size_t>(-1)) {
  size_t size = 0;
  unsigned char *buf = ctf_write_mem(fp, &size, threshold);
  EXPECT_NE(buf, nullptr) << ctf_errmsg(ctf_errno(fp));
  Written w;
  if (buf) w.bytes.assign(buf, buf + size);
  free(buf);
  return w;
}

// The three fields are format, bit offset and width in bits. Most tests share this one 32-bit
// encoding, so "int" is 4 bytes throughout.
const ctf_encoding_info int32{1, 0, 32};

TEST(CtfCreate, FirstTypeAndReferenceErrors) {
  Ctf fp = create();
  EXPECT_EQ(ctf_add_integer(fp.get(), 1, "int", &int32), 1u);
  // ID 0 is refused as the target of a pointer, and below as the return type of a function; type
  // IDs start at 1, as the integer above shows.
  EXPECT_EQ(ctf_add_pointer(fp.get(), 1, 0), CTF_ERR);
  EXPECT_EQ(ctf_errno(fp.get()), CTF_E_BAD_ID);
  ctf_function_desc f{0, 0, 0};
  EXPECT_EQ(ctf_add_function(fp.get(), 1, &f, nullptr), CTF_ERR);
  EXPECT_EQ(ctf_errno(fp.get()), CTF_E_BAD_ID);
  // Passing on the CTF_ERR of a failed adder gives EINVAL, not CTF_E_BAD_ID, so the two kinds of
  // bad reference can be told apart.
  EXPECT_EQ(ctf_add_pointer(fp.get(), 1, CTF_ERR), CTF_ERR);
  EXPECT_EQ(ctf_errno(fp.get()), EINVAL);
  // The second argument is the root-visibility flag: 1 makes the name reachable by lookup, 0
  // leaves the type reachable by ID. 2 is neither and is refused.
  EXPECT_EQ(ctf_add_integer(fp.get(), 2, "x", &int32), CTF_ERR);
  EXPECT_EQ(ctf_errno(fp.get()), EINVAL);
  EXPECT_EQ(ctf_add_forward(fp.get(), 1, "f", CTF_KIND_INTEGER), CTF_ERR);
  EXPECT_EQ(ctf_errno(fp.get()), CTF_E_NOT_SUE);
}

TEST(CtfCreate, EncodedSizes) {
  Ctf fp = create();
  struct Row {
    uint32_t bits;
    long size;
  } rows[] = {{0, 0}, {1, 1}, {8, 1}, {9, 2}, {12, 2}, {16, 2}, {17, 4}, {24, 4}, {32, 4}, {33, 8}, {64, 8}, {65, 16}};
  // The width is rounded up to whole bytes and then to a power of two: 17 bits need 3 bytes and
  // take 4, 65 bits need 9 and take 16. Zero bits stay at size 0.
  for (const Row &r : rows) {
    ctf_encoding_info e{1, 0, r.bits};
    ctf_id_t t = ctf_add_integer(fp.get(), 0, "i", &e);
    EXPECT_EQ(ctf_type_size(fp.get(), t), r.size) << r.bits << " bits";
  }
  ctf_id_t i = ctf_add_integer(fp.get(), 1, "int", &int32);
  // A slice is sized from its own width and not from the int below it: 12 bits round up to 2
  // bytes, though the int has 4.
  ctf_encoding_info slice_bits{0, 3, 12};
  ctf_id_t s = ctf_add_slice(fp.get(), 0, i, &slice_bits);
  EXPECT_EQ(ctf_type_size(fp.get(), s), 2);
  // Width and offset are each tried at 256 with the other field small, so each limit is tested by
  // itself.
  ctf_encoding_info wide{0, 0, 256};
  EXPECT_EQ(ctf_add_slice(fp.get(), 0, i, &wide), CTF_ERR);
  EXPECT_EQ(ctf_errno(fp.get()), CTF_E_SLICE_OVERFLOW);
  ctf_encoding_info far{0, 256, 1};
  EXPECT_EQ(ctf_add_slice(fp.get(), 0, i, &far), CTF_ERR);
  EXPECT_EQ(ctf_errno(fp.get()), CTF_E_SLICE_OVERFLOW);
  ctf_id_t st = ctf_add_struct(fp.get(), 1, "s");
  EXPECT_EQ(ctf_add_slice(fp.get(), 0, st, &slice_bits), CTF_ERR);
  EXPECT_EQ(ctf_errno(fp.get()), CTF_E_NOT_INT_FP);
}

TEST(CtfCreate, FunctionsForwardsAndMembers) {
  Ctf fp = create();
  ctf_file *f = fp.get();
  ctf_id_t i = ctf_add_integer(f, 1, "int", &int32);
  ctf_encoding_info c8{3, 0, 8};
  ctf_id_t c = ctf_add_integer(f, 1, "char", &c8);
  ctf_id_t args[2] = {i, c};
  // The descriptor holds the return type, the argument count and the flags; the count must match
  // the length of the array passed beside it.
  ctf_function_desc fd{i, 2, CTF_FUNC_VARIADIC};
  ctf_id_t fn = ctf_add_function(f, 1, &fd, args);
  ctf_function_desc got{};
  ASSERT_EQ(ctf_func_type_info(f, fn, &got), 0);
  EXPECT_EQ(got.ctc_argc, 2u);
  EXPECT_EQ(got.ctc_flags, CTF_FUNC_VARIADIC);

  ctf_id_t fwd = ctf_add_forward(f, 1, "s", CTF_KIND_STRUCT);
  ctf_id_t s = ctf_add_struct(f, 1, "s");
  EXPECT_EQ(s, fwd) << "a struct of a forward's name takes over its ID";
  EXPECT_EQ(ctf_type_kind(f, s), CTF_KIND_STRUCT);
  EXPECT_EQ(ctf_type_size(f, s), 0);
  // A forward asked for after the full struct exists returns the struct's ID and leaves it
  // complete, so the order of forward and definition does not matter.
  EXPECT_EQ(ctf_add_forward(f, 1, "s", CTF_KIND_STRUCT), s);

  // Automatic placement: int, char, int at 0, 32 and 64 bits; size 12.
  ASSERT_EQ(ctf_add_member(f, s, "a", i), 0);
  ASSERT_EQ(ctf_add_member(f, s, "b", c), 0);
  ASSERT_EQ(ctf_add_member(f, s, "c", i), 0);
  // The clash is decided by name alone: "a" is refused here although the new member is a char and
  // the first was an int.
  EXPECT_EQ(ctf_add_member(f, s, "a", c), -1);
  EXPECT_EQ(ctf_errno(f), CTF_E_DUPLICATE);
  EXPECT_EQ(ctf_add_member(f, s, nullptr, c), 0);
  EXPECT_EQ(ctf_add_member(f, s, nullptr, c), 0) << "unnamed members never clash";
  ctf_member_desc m{};
  const char *names[] = {"a", "b", "c"};
  // The char ends at bit 40, and the next int is aligned to 32 bits, which moves it to bit 64. The
  // two unnamed chars come later and do not disturb these offsets.
  uint64_t offs[] = {0, 32, 64};
  for (int k = 0; k < 3; k++) {
    ASSERT_EQ(ctf_member_info(f, s, names[k], &m), 0);
    EXPECT_EQ(m.ctm_offset, offs[k]) << names[k];
  }
  ctf_id_t u = ctf_add_struct(f, 1, "u");
  ASSERT_EQ(ctf_add_member_offset(f, u, "x", i, 40), 0);
  ASSERT_EQ(ctf_member_info(f, u, "x", &m), 0);
  EXPECT_EQ(m.ctm_offset, 0u) << "the first member sits at 0 whatever was asked";
  // The size is checked on a fresh struct because s has since gained two unnamed chars. Here the
  // last int ends at bit 96, which gives 12 bytes.
  ctf_id_t t3 = ctf_add_struct(f, 1, "t3");
  ctf_add_member(f, t3, "a", i);
  ctf_add_member(f, t3, "b", c);
  ctf_add_member(f, t3, "c", i);
  EXPECT_EQ(ctf_type_size(f, t3), 12);

  ctf_id_t e = ctf_add_enum(f, 1, "e");
  EXPECT_EQ(ctf_add_enumerator(f, e, "A", 1), 0);
  // A repeated enumerator name is refused even with another value.
  EXPECT_EQ(ctf_add_enumerator(f, e, "A", 2), -1);
  EXPECT_EQ(ctf_errno(f), CTF_E_DUPLICATE);
  EXPECT_EQ(ctf_add_enumerator(f, s, "B", 2), -1);
  EXPECT_EQ(ctf_errno(f), CTF_E_NOT_ENUM);
  EXPECT_EQ(ctf_type_size(f, e), 4);
}

TEST(CtfCreate, SnapshotsAndRollback) {
  Ctf fp = create();
  ctf_file *f = fp.get();
  ctf_add_integer(f, 1, "int", &int32);
  write(f);  // serialised: clean
  ctf_snapshot_mark mark = ctf_snapshot(f);
  ctf_id_t s = ctf_add_struct(f, 1, "later");
  ASSERT_NE(s, CTF_ERR);
  // The variable refers to the struct that is about to be taken back, so the rollback has to deal
  // with a variable as well as a type.
  ctf_add_variable(f, "v", s);
  EXPECT_EQ(ctf_lookup_by_name(f, "struct later"), s);
  ASSERT_EQ(ctf_rollback(f, mark), 0);
  EXPECT_EQ(ctf_lookup_by_name(f, "struct later"), CTF_ERR);
  // Asking for the kind of an ID that was rolled back gives -1 until the ID is handed out again on
  // the next add.
  EXPECT_EQ(ctf_type_kind(f, s), -1);
  EXPECT_EQ(ctf_add_struct(f, 1, "other"), s) << "the rolled-back ID is handed out again";

  // This mark is filled in by hand with zeros and does not come from ctf_snapshot; the rollback
  // must refuse it and report CTF_E_ROLLBACK.
  ctf_snapshot_mark old{0, 0};
  EXPECT_EQ(ctf_rollback(f, old), -1);
  EXPECT_EQ(ctf_errno(f), CTF_E_ROLLBACK);
}

TEST(CtfCreate, RollbackOfNamesakes) {
  // A type that is not root-visible shares its name's string with a root
  // one; rolling it back must take its string reference with it, or the
  // next serialisation writes into the freed definition.
  for (bool discard : {false, true}) {
    Ctf fp = create();
    ctf_file *f = fp.get();
    ctf_id_t root = ctf_add_integer(f, 1, "int", &int32);
    // ctf_discard goes back to the last ctf_update, so the root type has to be committed first or
    // the discard would take it as well. The rollback case needs no update, since its mark sets
    // the boundary.
    if (discard) ASSERT_EQ(ctf_update(f), 0);
    ctf_snapshot_mark mark = ctf_snapshot(f);
    ASSERT_NE(ctf_add_integer(f, 0, "int", &int32), CTF_ERR);
    ASSERT_EQ(discard ? ctf_discard(f) : ctf_rollback(f, mark), 0);
    EXPECT_EQ(ctf_serialize(f), 0) << ctf_errmsg(ctf_errno(f));
    EXPECT_EQ(ctf_lookup_by_name(f, "int"), root);
    // The table is the empty string's NUL followed by "int" and its NUL: 1 + 4 = 5 bytes. The
    // length is given because a plain C string would end at the first NUL.
    EXPECT_EQ(write(f).strtab(), std::string("\0int\0", 5));
  }

  // A root type that shadowed an earlier one of the same name gives the
  // name back to it; one that did not shadow leaves the name alone.
  Ctf fp = create();
  ctf_file *f = fp.get();
  ctf_id_t first = ctf_add_struct(f, 1, "dupe");
  ctf_snapshot_mark mark = ctf_snapshot(f);
  ctf_id_t second = ctf_add_struct(f, 1, "dupe");
  ASSERT_NE(second, CTF_ERR);
  // Of two root types with the same tag, the later one answers the lookup. The earlier one keeps
  // its ID and has to be found again once the later one is gone.
  EXPECT_EQ(ctf_lookup_by_name(f, "struct dupe"), second);
  ASSERT_EQ(ctf_rollback(f, mark), 0);
  EXPECT_EQ(ctf_lookup_by_name(f, "struct dupe"), first);
  mark = ctf_snapshot(f);
  // A non-root type never took the name, so removing it must not clear the entry that still
  // belongs to first.
  ASSERT_NE(ctf_add_struct(f, 0, "dupe"), CTF_ERR);
  ASSERT_EQ(ctf_rollback(f, mark), 0);
  EXPECT_EQ(ctf_lookup_by_name(f, "struct dupe"), first);
}

// The written bytes reopened as a read-only container, which reads them in
// place.
struct Reopened {
  // The container points into this vector, so the bytes must outlive it. Members are destroyed in
  // reverse order, which closes fp before bytes is freed; swapping the two declarations would
  // break that.
  std::vector<unsigned char> bytes;
  Ctf fp;
};

// The bytes are stored in the result before the open, so the container refers to the buffer that
// is handed back. Moving a vector keeps its heap buffer, so returning the struct leaves those
// pointers valid. When the open fails, fp is empty and the caller has to test it.
Reopened reopen(ctf_file *fp) {
  Reopened r{write(fp).bytes, nullptr};
  int err = 0;
  r.fp.reset(ctf_simple_open(reinterpret_cast<const char *>(r.bytes.data()), r.bytes.size(), nullptr, 0, 0, nullptr,
                             0, &err));
  EXPECT_TRUE(r.fp) << ctf_errmsg(err);
  return r;
}

// Call sequences that serialise, snapshot, roll back, update, discard and
// add namesakes in different orders. A name-table key must never point into
// memory that a later serialisation or rollback frees (a packed body, a
// string atom), a rolled-back type must leave no entry behind, and a mark
// the container has gone back past must be refused. Each sequence is checked
// live, after serialising and in what it wrote, reopened: every name looks up
// to the type named (or to none) and every type prints its name.
TEST(CtfCreate, NamesAcrossSerialiseRollbackAndDiscard) {
  using Ids = std::map<std::string, ctf_id_t>;
  struct Row {
    const char *what;
    std::function<void(ctf_file *, Ids &)> calls;
    std::vector<std::pair<std::string, std::string>> lookups;  // name, type ("" for none)
    std::vector<std::pair<std::string, std::string>> names;    // type, printed name
  };
  const ctf_encoding_info *e = &int32;
  // "int" and a typedef "int" added after the first was written, each
  // followed by a serialisation.
  auto namesakes = [&](ctf_file *f, Ids &id) {
    id["a"] = ctf_add_integer(f, 1, "int", e);
    ASSERT_EQ(ctf_serialize(f), 0);
    id["b"] = ctf_add_typedef(f, 1, "int", id["a"]);
    ASSERT_EQ(ctf_serialize(f), 0);
  };
  const Row rows[] = {
      {"a namesake added after the name was written, serialised again",
       [&](ctf_file *f, Ids &id) {
         namesakes(f, id);
       },
       {{"int", "b"}},
       {{"a", "int"}, {"b", "int"}}},
      {"the same, then a third namesake rolled back",
       [&](ctf_file *f, Ids &id) {
         namesakes(f, id);
         ctf_snapshot_mark m = ctf_snapshot(f);
         ASSERT_NE(ctf_add_integer(f, 1, "int", e), CTF_ERR);
         // The third "int" took the name from b, so undoing it has to give the name back to b, the
         // newest survivor, and not to a.
         ASSERT_EQ(ctf_rollback(f, m), 0);
       },
       {{"int", "b"}},
       {{"a", "int"}, {"b", "int"}}},
      {"the same, committed, then a third namesake discarded",
       [&](ctf_file *f, Ids &id) {
         namesakes(f, id);
         // Without this update the discard would take a and b away too; with it, the third type is
         // the one thing that goes.
         ASSERT_EQ(ctf_update(f), 0);
         ASSERT_NE(ctf_add_typedef(f, 1, "int", id["b"]), CTF_ERR);
         ASSERT_EQ(ctf_discard(f), 0);
       },
       {{"int", "b"}},
       {{"a", "int"}, {"b", "int"}}},
      {"a type made after a snapshot, committed by ctf_update, survives ctf_discard with its name",
       [&](ctf_file *f, Ids &id) {
         // The returned mark is not kept. The snapshot is taken so that a discard which went back
         // to the latest snapshot, and not to the latest update, would lose "myint".
         ctf_snapshot(f);
         id["a"] = ctf_add_integer(f, 1, "myint", e);
         ASSERT_EQ(ctf_update(f), 0);
         ASSERT_NE(ctf_add_integer(f, 1, "gone", e), CTF_ERR);
         ASSERT_EQ(ctf_discard(f), 0);
       },
       {{"myint", "a"}, {"gone", ""}},
       {{"a", "myint"}}},
      {"a rollback below the committed boundary takes the commitment back too",
       [&](ctf_file *f, Ids &id) {
         ctf_snapshot_mark m = ctf_snapshot(f);
         ASSERT_NE(ctf_add_integer(f, 1, "x", e), CTF_ERR);
         ASSERT_EQ(ctf_update(f), 0);
         // The update had committed one type and the rollback returns to none. Were the committed
         // boundary left at 1, "y", which gets ID 1, would count as committed and survive the
         // discard; z would then get ID 2 and not 1.
         ASSERT_EQ(ctf_rollback(f, m), 0);
         ASSERT_NE(ctf_add_integer(f, 1, "y", e), CTF_ERR);
         ASSERT_EQ(ctf_discard(f), 0);
         id["z"] = ctf_add_integer(f, 1, "z", e);
         EXPECT_EQ(id["z"], 1u);
       },
       {{"x", ""}, {"y", ""}, {"z", "z"}},
       {{"z", "z"}}},
      {"a name a discard left unused, written, then used again",
       [&](ctf_file *f, Ids &id) {
         // Nothing was committed, so the discard removes the union and leaves "s" with no user.
         // The serialisation then writes a container without it, and the enum has to bring the
         // name back with fresh references.
         ASSERT_NE(ctf_add_union(f, 0, "s"), CTF_ERR);
         ASSERT_EQ(ctf_discard(f), 0);
         ASSERT_EQ(ctf_serialize(f), 0);
         id["e"] = ctf_add_enum(f, 1, "s");
       },
       {{"enum s", "e"}, {"union s", ""}},
       {{"e", "enum s"}}},
      {"a name kept by ctf_update through a discard, a serialisation and another discard",
       [&](ctf_file *f, Ids &id) {
         // Three snapshots come before the type, so the number of snapshots and the number of
         // types differ. A boundary that mixed up the two would go wrong here.
         for (int i = 0; i < 3; i++) ctf_snapshot(f);
         id["f"] = ctf_add_forward(f, 1, "a", CTF_KIND_STRUCT);
         ASSERT_EQ(ctf_update(f), 0);
         ASSERT_EQ(ctf_discard(f), 0);
         // Serialising must not disturb what ctf_update committed: the discard after it takes "b"
         // away and keeps the forward with its name.
         ASSERT_EQ(ctf_serialize(f), 0);
         ASSERT_NE(ctf_add_integer(f, 1, "b", e), CTF_ERR);
         ASSERT_EQ(ctf_discard(f), 0);
       },
       {{"struct a", "f"}, {"b", ""}},
       {{"f", "struct a"}}},
      {"a rollback that takes back written types leaves the container to be written again",
       [&](ctf_file *f, Ids &id) {
         ctf_snapshot_mark m0 = ctf_snapshot(f);
         // Both marks stand for a container with no types, so going back to m0 does not go back
         // past m1, and m1 may still be used below.
         ctf_snapshot_mark m1 = ctf_snapshot(f);
         ASSERT_EQ(ctf_rollback(f, m0), 0);
         ASSERT_NE(ctf_add_integer(f, 1, "x", e), CTF_ERR);
         ASSERT_EQ(ctf_serialize(f), 0);
         // "x" has already been written, so this rollback makes the last written form out of date.
         // If the container still counted as unchanged, the serialisation before the reopened
         // check would be skipped and "x" would reappear there.
         ASSERT_EQ(ctf_rollback(f, m1), 0);
       },
       {{"x", ""}},
       {}},
      {"a root forward completed by a non-root enum, both rolled back",
       [&](ctf_file *f, Ids &id) {
         ctf_snapshot_mark m = ctf_snapshot(f);
         ASSERT_NE(ctf_add_forward(f, 1, "a", CTF_KIND_ENUM), CTF_ERR);
         // This completes the forward in place, so a single ID is first root and then non-root.
         // Undoing it must leave no "enum a" entry, neither from the forward nor from the enum.
         ASSERT_NE(ctf_add_enum(f, 0, "a"), CTF_ERR);
         ASSERT_EQ(ctf_rollback(f, m), 0);
         id["b"] = ctf_add_enum(f, 1, "b");
       },
       {{"enum a", ""}, {"enum b", "b"}},
       {{"b", "enum b"}}},
      {"a root forward completed by a non-root enum is reachable by ID only, as written",
       [&](ctf_file *f, Ids &id) {
         id["f"] = ctf_add_forward(f, 1, "a", CTF_KIND_ENUM);
         // The enum takes over the forward's ID but is not root-visible, so the name must stop
         // resolving although the forward had registered it. The struct below is completed as a
         // root type and keeps its name.
         EXPECT_EQ(ctf_add_enum(f, 0, "a"), id["f"]);
         id["s"] = ctf_add_forward(f, 1, "s", CTF_KIND_STRUCT);
         EXPECT_EQ(ctf_add_struct(f, 1, "s"), id["s"]);
       },
       {{"enum a", ""}, {"struct s", "s"}},
       {{"f", "enum a"}, {"s", "struct s"}}},
      {"a mark taken after the one rolled back to is refused",
       [&](ctf_file *f, Ids &id) {
         ctf_snapshot_mark a = ctf_snapshot(f);
         ASSERT_NE(ctf_add_integer(f, 1, "x", e), CTF_ERR);
         ctf_snapshot_mark b = ctf_snapshot(f);
         ASSERT_EQ(ctf_rollback(f, a), 0);
         // Mark b was taken with one type present, and the container has since gone back to none.
         // Accepting it would mean going back to a state that no longer exists.
         EXPECT_EQ(ctf_rollback(f, b), -1);
         EXPECT_EQ(ctf_errno(f), CTF_E_ROLLBACK);
         id["y"] = ctf_add_integer(f, 1, "y", e);
         id["z"] = ctf_add_integer(f, 1, "z", e);
         // IDs 1 and 2 show that numbering restarts after the rollback to a, and that the refused
         // rollback changed nothing.
         EXPECT_EQ(id["y"], 1u);
         EXPECT_EQ(id["z"], 2u);
       },
       {{"x", ""}, {"y", "y"}, {"z", "z"}},
       {{"y", "y"}, {"z", "z"}}},
      {"a mark taken before a discard that went back past it is refused",
       [&](ctf_file *f, Ids &id) {
         ASSERT_NE(ctf_add_integer(f, 1, "x", e), CTF_ERR);
         ctf_snapshot_mark m = ctf_snapshot(f);
         ASSERT_EQ(ctf_discard(f), 0);
         // With no update before it, the discard goes back to the empty container. The mark was
         // taken with one type present, so it lies beyond that point.
         EXPECT_EQ(ctf_rollback(f, m), -1);
         EXPECT_EQ(ctf_errno(f), CTF_E_ROLLBACK);
         id["y"] = ctf_add_integer(f, 1, "y", e);
         EXPECT_EQ(id["y"], 1u);
       },
       {{"x", ""}, {"y", "y"}},
       {{"y", "y"}}},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    Ctf fp = create();
    Ids id;
    r.calls(fp.get(), id);
    // A failed ASSERT inside a lambda returns from that lambda alone. This test stops the loop
    // before check looks up a label that was never stored, which would make id.at throw.
    if (HasFatalFailure()) return;
    // Runs both tables of the row against one container. An empty label in lookups means the name
    // must not be found; otherwise the ID stored under the label is expected.
    auto check = [&](ctf_file *f, const char *stage) {
      SCOPED_TRACE(stage);
      for (const auto &[name, type] : r.lookups)
        EXPECT_EQ(ctf_lookup_by_name(f, name.c_str()), type.empty() ? CTF_ERR : id.at(type)) << name;
      for (const auto &[type, name] : r.names) EXPECT_EQ(aname(f, id.at(type)), name) << type;
    };
    // The same expectations are held three times, since each stage may keep names in different
    // memory: as added, after the container serialised itself, and in the bytes read back.
    check(fp.get(), "live");
    ASSERT_EQ(ctf_serialize(fp.get()), 0);
    check(fp.get(), "serialised");
    Reopened back = reopen(fp.get());
    if (back.fp) check(back.fp.get(), "reopened");
  }
}

// Member placement whose bit offset or struct size does not fit is refused
// with EOVERFLOW and changes nothing; placements that fit are written and
// read back as placed.
TEST(CtfCreate, MemberPlacementThatOverflows) {
  struct Row {
    const char *what;
    size_t first_size;  // 0: the first member is an int
    size_t member_size; // 0: the added member is an int
    // -1ul asks for automatic placement after the last member; other values are explicit bit
    // offsets.
    unsigned long offset;
    bool is_union;
    int err;            // 0 for success
    long size_after;
    uint64_t offset_after;
  };
  // The largest signed 64-bit value, which is the most ctf_type_size can return as a long while
  // keeping -1 for errors.
  const long max = 0x7fffffffffffffffl;
  // Bits and bytes overflow separately. A 2^61-byte struct ends at bit 2^64, which wraps to 0,
  // while a 2^59-byte one ends at bit 2^62 and fits. At offset 64, which is 8 bytes, a member of
  // max - 8 bytes reaches max exactly. Offset -8 is bit 2^64 - 8, or byte 2^61 - 1, so an int
  // there ends at 2^61 + 3.
  const Row rows[] = {
      {"struct huge after an int", 0, size_t(max), -1ul, false, EOVERFLOW, 4, 0},
      {"int after a 2^61-byte struct: its bit offset wraps", size_t{1} << 61, 0, -1ul, false, EOVERFLOW,
       long{1} << 61, 0},
      {"int after a 2^59-byte struct", size_t{1} << 59, 0, -1ul, false, 0, (long{1} << 59) + 4, uint64_t{1} << 62},
      {"struct huge at an explicit offset", 0, size_t(max), 64, false, EOVERFLOW, 4, 0},
      {"struct huge just fitting at an explicit offset", 0, size_t(max) - 8, 64, false, 0, max, 64},
      {"struct just fitting after an int", 0, size_t(max) - 4, -1ul, false, 0, max, 32},
      {"struct huge in a union", 0, size_t(max), -1ul, true, 0, max, 0},
      // An offset of 2^32 bits or more makes the struct that large, and is
      // written in the large member form.
      {"int at bit 2^32 + 32", 0, 0, (1ul << 32) + 32, false, 0, (1l << 29) + 8, (uint64_t{1} << 32) + 32},
      {"int at the last byte's bit", 0, 0, -8ul, false, 0, (1l << 61) + 3, uint64_t(-8)},
      {"struct huge at bit 2^35", 0, size_t(max), 1ul << 35, false, EOVERFLOW, 4, 0},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    Ctf fp = create();
    ctf_file *f = fp.get();
    ctf_id_t i = ctf_add_integer(f, 1, "int", &int32);
    ctf_id_t first = r.first_size ? ctf_add_struct_sized(f, 1, "first", r.first_size) : i;
    ctf_id_t member = r.member_size ? ctf_add_struct_sized(f, 1, "member", r.member_size) : i;
    ctf_id_t s = r.is_union ? ctf_add_union(f, 1, "s") : ctf_add_struct(f, 1, "s");
    // The first member is placed at 0, so the offset under test has to go to a second member.
    ASSERT_EQ(ctf_add_member(f, s, "a", first), 0);
    EXPECT_EQ(ctf_add_member_offset(f, s, "c", member, r.offset), r.err ? -1 : 0);
    if (r.err) EXPECT_EQ(ctf_errno(f), r.err);
    // For a refused row this is the size the struct had with its first member alone, which shows
    // that the failed add left it as it was.
    EXPECT_EQ(ctf_type_size(f, s), r.size_after);
    Reopened back = reopen(f);
    if (!back.fp) continue;
    EXPECT_EQ(ctf_type_size(back.fp.get(), s), r.size_after);
    ctf_member_desc m{};
    // A refused member must be missing from the written form too, so the lookup of "c" is expected
    // to fail there.
    EXPECT_EQ(ctf_member_info(back.fp.get(), s, "c", &m), r.err ? -1 : 0);
    if (!r.err) EXPECT_EQ(m.ctm_offset, r.offset_after);
  }
}

// Automatic placement follows the last member listed and sizes the struct
// from it, which may shrink it; but never below the reach of a member
// placed past 32 bits, whose offset is written in the large member form the
// size selects. Members are placed in order (-1: automatic); the size and
// every offset hold live and reopened.
TEST(CtfCreate, AutomaticPlacementAfterAFarMember) {
  struct Row {
    const char *what;
    std::vector<unsigned long> offsets;
    bool pair_at_second;  // the second member is a 16-byte struct, not an int
    long size;
    std::vector<uint64_t> placed;
  };
  // In the first row the int at 4000 reaches byte 504, but the last one follows the member at
  // 1000: it ends at 1032, is aligned to 1056, and ends at 1088 bits, so the size is 136. In the
  // second, bit 2^35 is byte 2^32, and the int there keeps the size at 2^32 + 4. In the third, bit
  // 2^33 is byte 2^30, plus 16 for the pair.
  const Row rows[] = {
      {"offsets in 32 bits: the size shrinks", {-1ul, 4000, 1000, -1ul}, false, 136, {0, 4000, 1000, 1056}},
      {"an int at bit 2^35 keeps its reach", {-1ul, 1ul << 35, 1000, -1ul}, false, (1l << 32) + 4,
       {0, uint64_t{1} << 35, 1000, 1056}},
      {"a struct at bit 2^33 keeps its reach", {-1ul, 1ul << 33, 64, -1ul, -1ul}, true, (1l << 30) + 16,
       {0, uint64_t{1} << 33, 64, 96, 128}},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    Ctf fp = create();
    ctf_file *f = fp.get();
    ctf_id_t i = ctf_add_integer(f, 1, "int", &int32);
    ctf_id_t pair = ctf_add_struct(f, 1, "pair");
    ASSERT_EQ(ctf_add_member(f, pair, "x", i), 0);
    // An explicit offset of 96 bits leaves a gap after x and ends the struct at bit 128, which
    // gives the 16 bytes the third row counts on.
    ASSERT_EQ(ctf_add_member_offset(f, pair, "y", i, 96), 0);
    ASSERT_EQ(ctf_type_size(f, pair), 16);
    ctf_id_t s = ctf_add_struct(f, 1, "s");
    for (size_t k = 0; k < r.offsets.size(); k++)
      ASSERT_EQ(ctf_add_member_offset(f, s, nullptr, k == 1 && r.pair_at_second ? pair : i, r.offsets[k]), 0) << k;
    Reopened back = reopen(f);
    ASSERT_TRUE(back.fp);
    for (ctf_file *c : {f, back.fp.get()}) {
      EXPECT_EQ(ctf_type_size(c, s), r.size);
      std::vector<uint64_t> placed;
      ctf_member_iter(
          c, s,
          [](const char *, ctf_id_t, unsigned long off, void *arg) {
            // The callback appends offsets in the order the members are listed, which is the order
            // they were added and not the order of their offsets. Returning 0 lets the iteration
            // go on.
            static_cast<std::vector<uint64_t> *>(arg)->push_back(off);
            return 0;
          },
          &placed);
      EXPECT_EQ(placed, r.placed) << (c == f ? "live" : "reopened");
    }
  }
}

TEST(CtfCreate, SizesBeyondTheLargestTypeSize) {
  // A struct or union sized past what a size query can return is refused
  // and adds nothing: not a new type, nor the completion of a forward.
  Ctf fp = create();
  ctf_file *f = fp.get();
  ctf_id_t fwd = ctf_add_forward(f, 1, "f", CTF_KIND_STRUCT);
  // 2^63 is the first size that no longer fits a signed 64-bit result, and all ones is the largest
  // size_t.
  const size_t too_big[] = {size_t{1} << 63, ~size_t{0}};
  for (size_t size : too_big) {
    for (bool is_union : {false, true}) {
      SCOPED_TRACE(size);
      EXPECT_EQ(is_union ? ctf_add_union_sized(f, 1, "s", size) : ctf_add_struct_sized(f, 1, "s", size), CTF_ERR);
      EXPECT_EQ(ctf_errno(f), EOVERFLOW);
    }
    EXPECT_EQ(ctf_add_struct_sized(f, 1, "f", size), CTF_ERR);
    EXPECT_EQ(ctf_errno(f), EOVERFLOW);
  }
  EXPECT_EQ(ctf_type_kind(f, fwd), CTF_KIND_FORWARD);
  // The ID after the forward is still unused, so none of the refused structs and unions left a
  // type behind.
  EXPECT_EQ(ctf_type_kind(f, fwd + 1), -1);
  // The limit itself is allowed: 2^63 - 1 can be returned as a size, and it must also survive
  // being written and reopened.
  ctf_id_t largest = ctf_add_struct_sized(f, 1, "s", 0x7fffffffffffffff);
  EXPECT_EQ(ctf_type_size(f, largest), 0x7fffffffffffffff);
  EXPECT_EQ(ctf_type_size(reopen(f).fp.get(), largest), 0x7fffffffffffffff);
}

// The pointer table names the latest pointer to each type; a pointer that
// a rollback or discard takes back leaves it, live, serialised and in what
// is written, even when another type gets the pointer's ID.
TEST(CtfCreate, PointersTakenBack) {
  for (bool discard : {false, true}) {
    for (bool kept_pointer : {false, true}) {
      SCOPED_TRACE(std::string(discard ? "discard" : "rollback") + (kept_pointer ? ", an earlier pointer" : ""));
      Ctf fp = create();
      ctf_file *f = fp.get();
      ctf_id_t i = ctf_add_integer(f, 1, "int", &int32);
      // With no earlier pointer the expected value is CTF_ERR, which is also what both queries
      // return when they find nothing. One comparison therefore covers both cases.
      ctf_id_t earlier = kept_pointer ? ctf_add_pointer(f, 0, i) : CTF_ERR;
      // Commits the int and the earlier pointer, so the discard takes back the new pointer alone.
      if (discard) ASSERT_EQ(ctf_update(f), 0);
      ctf_snapshot_mark mark = ctf_snapshot(f);
      ctf_id_t p = ctf_add_pointer(f, 0, i);
      ASSERT_EQ(ctf_type_pointer(f, i), p);
      ASSERT_EQ(discard ? ctf_discard(f) : ctf_rollback(f, mark), 0);
      // Handing the ID to another type is what exposes a stale table entry: the pointer query for
      // int and the lookup of "int *" would then both return this struct.
      ASSERT_EQ(ctf_add_struct(f, 1, "s"), p) << "the struct gets the pointer's ID";
      auto expect_earlier = [&](ctf_file *c, const char *stage) {
        EXPECT_EQ(ctf_type_pointer(c, i), earlier) << stage;
        EXPECT_EQ(ctf_lookup_by_name(c, "int *"), earlier) << stage;
      };
      expect_earlier(f, "live");
      ASSERT_EQ(ctf_serialize(f), 0);
      expect_earlier(f, "serialised");
      expect_earlier(reopen(f).fp.get(), "reopened");
    }
  }
}

TEST(CtfCreate, ArraySizesThatOverflow) {
  Ctf fp = create();
  ctf_file *f = fp.get();
  ctf_id_t i = ctf_add_integer(f, 1, "int", &int32);
  // The fields are element type, index type and element count. 2^31 ints of 4 bytes make 2^33
  // bytes, which is 0x200000000 and still fits.
  ctf_array_desc inner{i, i, 0x80000000u};
  ctf_id_t a = ctf_add_array(f, 0, &inner);
  EXPECT_EQ(ctf_type_size(f, a), 0x200000000l);
  // 2^31 elements of 2^33 bytes make 2^64 bytes, which does not fit. The array can still be added;
  // the size query is what reports EOVERFLOW. The outermost array shows that the error is passed
  // up from an element type whose own size fails.
  ctf_array_desc outer{a, i, 0x80000000u};
  ctf_id_t aa = ctf_add_array(f, 0, &outer);
  ctf_array_desc outermost{aa, i, 4};
  ctf_id_t aaa = ctf_add_array(f, 0, &outermost);
  for (ctf_id_t big : {aa, aaa}) {
    EXPECT_EQ(ctf_type_size(f, big), -1) << big;
    EXPECT_EQ(ctf_errno(f), EOVERFLOW) << big;
  }
  ctf_id_t s = ctf_add_struct(f, 1, "s");
  // Adding the member needs its size, so the same error comes up here, and the struct must stay
  // empty with size 0.
  EXPECT_EQ(ctf_add_member(f, s, "m", aa), -1);
  EXPECT_EQ(ctf_errno(f), EOVERFLOW);
  EXPECT_EQ(ctf_type_size(f, s), 0);
}

TEST(CtfWrite, EmptyContainerIsTheTemplateHeader) {
  Ctf fp = create();
  Written w = write(fp.get());
  ASSERT_EQ(w.bytes.size(), 52u);
  // The top byte of this word is zero. On a little-endian host it is byte 3 of the image, whose
  // low bit CompressionThreshold reads as the mark of a compressed body.
  EXPECT_EQ(w.word(0), 0x0004dff2u);
  // The string table length is zero as well, so an empty container does not even store the empty
  // string.
  for (size_t i = 1; i < 13; i++) EXPECT_EQ(w.word(i), 0u) << "header word " << i;
}

TEST(CtfWrite, StringsVariablesAndLargeRecords) {
  Ctf fp = create();
  ctf_file *f = fp.get();
  ctf_id_t a = ctf_add_integer(f, 1, "int", &int32);
  ctf_id_t b = ctf_add_integer(f, 0, "int", &int32);
  ctf_add_variable(f, "b", a);
  ctf_add_variable(f, "a", b);
  Written w = write(f);
  // Two types share "int" but it is stored once. The table is the empty string, "a", "b" and "int"
  // with their NULs: 1 + 2 + 2 + 4 = 9 bytes.
  EXPECT_EQ(w.strtab(), std::string("\0a\0b\0int\0", 9)) << "one copy per string, sorted";
  // Variables sorted by name: "a" first.
  EXPECT_EQ(w.word(13), 1u);
  // Words 13 to 16 follow the header directly and hold two words for each variable, name offset
  // then type ID. The variable "a" was added second but comes first, so its type b is in word 14
  // and a is in word 16.
  EXPECT_EQ(w.word(14), static_cast<uint32_t>(b));
  EXPECT_EQ(w.word(16), static_cast<uint32_t>(a));

  Ctf big = create();
  ctf_id_t i = ctf_add_integer(big.get(), 1, "int", &int32);
  // 2^32 bytes is one more than a 32-bit size field can hold, so both the struct record and its
  // member use their larger forms.
  ctf_id_t s = ctf_add_struct_sized(big.get(), 1, "huge", 0x100000000ull);
  ctf_add_member_offset(big.get(), s, "m", i, 0);
  Written wb = write(big.get());
  // int: 12 + 4; struct: 20-byte record + one 16-byte member.
  EXPECT_EQ(wb.stroff() - wb.typeoff(), 16u + 20u + 16u);
  int err = 0;
  Ctf back(ctf_simple_open(reinterpret_cast<const char *>(wb.bytes.data()), wb.bytes.size(), nullptr, 0, 0,
                           nullptr, 0, &err));
  ASSERT_TRUE(back) << ctf_errmsg(err);
  EXPECT_EQ(ctf_type_size(back.get(), s), 0x100000000l);

  Ctf none = create();
  // Neither the integer nor the pointer has a name, so the one string left is the empty one, a
  // single NUL.
  ctf_add_pointer(none.get(), 0, ctf_add_integer(none.get(), 0, nullptr, &int32));
  EXPECT_EQ(write(none.get()).strtab(), std::string(1, '\0'));
}

TEST(CtfWrite, CompressionThreshold) {
  // Body = 16 (one integer) + name + NUL + the empty string: 4095 and 4096.
  for (size_t body : {4095u, 4096u}) {
    Ctf fp = create();
    // Subtracting 16 for the integer, 1 for the name's NUL and 1 for the empty string gives 4077
    // or 4078 letters, so the body lands one byte below the threshold and then exactly on it.
    std::string name(body - 18, 'n');
    ctf_add_integer(fp.get(), 1, name.c_str(), &int32);
    Written w = write(fp.get(), 4096);
    // The header gives the sizes of the uncompressed body even when the body is stored compressed,
    // so this sum holds in both passes.
    EXPECT_EQ(w.stroff() + w.strlen_(), body);
    bool compressed = (w.bytes[3] & 1) != 0;
    EXPECT_EQ(compressed, body >= 4096) << body;
    // An uncompressed image is exactly header plus body. The long run of one letter compresses
    // well, so the compressed image cannot have that length by chance.
    EXPECT_EQ(w.bytes.size() == 52 + body, !compressed) << body;
    int err = 0;
    Ctf back(ctf_simple_open(reinterpret_cast<const char *>(w.bytes.data()), w.bytes.size(), nullptr, 0, 0,
                             nullptr, 0, &err));
    ASSERT_TRUE(back) << ctf_errmsg(err);
    EXPECT_EQ(ctf_lookup_by_name(back.get(), name.c_str()), 1u);
  }
}

TEST(CtfWrite, SerialisingTwiceKeepsNames) {
  Ctf fp = create();
  ctf_file *f = fp.get();
  ctf_id_t z = ctf_add_struct(f, 1, "zeta");
  write(f);
  // "alpha" sorts before "zeta", so the second write moves "zeta" from string offset 1 to 7. A
  // type that kept its old offset would print the wrong name.
  ctf_id_t a = ctf_add_struct(f, 1, "alpha");
  write(f);
  EXPECT_EQ(aname(f, z), "struct zeta");
  EXPECT_EQ(aname(f, a), "struct alpha");
  EXPECT_EQ(ctf_lookup_by_name(f, "struct zeta"), z);
}

TEST(CtfWrite, RoundTripKeepsEveryKind) {
  Ctf fp = create();
  ctf_file *f = fp.get();
  ctf_id_t i = ctf_add_integer(f, 1, "int", &int32);
  ctf_encoding_info dbl{2, 0, 64};
  ctf_id_t d = ctf_add_float(f, 1, "double", &dbl);
  ctf_id_t p = ctf_add_pointer(f, 1, i);
  ctf_id_t cp = ctf_add_const(f, 1, p);
  ctf_id_t vi = ctf_add_volatile(f, 1, i);
  ctf_id_t rp = ctf_add_restrict(f, 1, p);
  ctf_array_desc ad{i, i, 5};
  ctf_id_t arr = ctf_add_array(f, 1, &ad);
  ctf_id_t args[1] = {d};
  ctf_function_desc fd{i, 1, 0};
  ctf_id_t fn = ctf_add_function(f, 1, &fd, args);
  ctf_id_t s = ctf_add_struct(f, 1, "s");
  ctf_add_member(f, s, "x", i);
  ctf_add_member(f, s, "y", d);
  ctf_encoding_info bits{0, 0, 3};
  // x ends at bit 32 and y, a double, takes bits 64 to 128, so the 3-bit field starts right after
  // y. The reopened copy must return both this offset and the width.
  ctf_add_member_encoded(f, s, "z", i, 128, bits);
  ctf_id_t u = ctf_add_union(f, 1, "u");
  ctf_add_member(f, u, "x", i);
  ctf_add_member(f, u, "y", d);
  ctf_id_t e = ctf_add_enum(f, 1, "e");
  ctf_add_enumerator(f, e, "E1", -3);
  ctf_id_t fw = ctf_add_forward(f, 1, "later", CTF_KIND_UNION);
  ctf_id_t td = ctf_add_typedef(f, 1, "s_t", s);
  ctf_add_variable(f, "var", td);
  Written w = write(f);

  int err = 0;
  Ctf back(ctf_simple_open(reinterpret_cast<const char *>(w.bytes.data()), w.bytes.size(), nullptr, 0, 0,
                           nullptr, 0, &err));
  ASSERT_TRUE(back) << ctf_errmsg(err);
  ctf_file *g = back.get();
  // The live container is the reference: name, kind and size of each listed type must be the same
  // after the bytes are read back.
  for (ctf_id_t t : {i, d, p, cp, vi, rp, arr, fn, s, u, e, fw, td}) {
    EXPECT_EQ(aname(g, t), aname(f, t)) << "type " << t;
    EXPECT_EQ(ctf_type_kind(g, t), ctf_type_kind(f, t)) << "type " << t;
    EXPECT_EQ(ctf_type_size(g, t), ctf_type_size(f, t)) << "type " << t;
  }
  EXPECT_EQ(aname(g, rp), "int *restrict");
  ctf_member_desc m{};
  ASSERT_EQ(ctf_member_info(g, s, "z", &m), 0);
  EXPECT_EQ(m.ctm_offset, 128u);
  ctf_encoding_info got{};
  // The width comes from the member's own type, which carries 3 bits, while the int it was made
  // from keeps its 32.
  EXPECT_EQ(ctf_type_encoding(g, m.ctm_type, &got), 0);
  EXPECT_EQ(got.cte_bits, 3u);
  int v = 0;
  EXPECT_EQ(ctf_enum_value(g, e, "E1", &v), 0);
  EXPECT_EQ(v, -3);
  ctf_array_desc ga{};
  ASSERT_EQ(ctf_array_info(g, arr, &ga), 0);
  EXPECT_EQ(ga.ctr_nelems, 5u);
  ctf_function_desc gf{};
  ASSERT_EQ(ctf_func_type_info(g, fn, &gf), 0);
  ctf_id_t garg = 0;
  // The third argument is the room in the output array. One slot is enough because the function
  // was added with one argument.
  ctf_func_type_args(g, fn, 1, &garg);
  EXPECT_EQ(gf.ctc_argc, 1u);
  EXPECT_EQ(garg, d);
  EXPECT_EQ(ctf_lookup_variable(g, "var"), td);
  EXPECT_EQ(ctf_lookup_variable(f, "var"), td) << "the serialised container finds it too";
}

TEST(CtfWrite, ChildKeepsItsParent) {
  Ctf parent = create();
  ctf_id_t i = ctf_add_integer(parent.get(), 1, "int", &int32);
  Ctf child = create();
  ASSERT_EQ(ctf_import(child.get(), parent.get()), 0);
  ctf_id_t p = ctf_add_pointer(child.get(), 1, i);
  // After the import, IDs in the child have the top bit set: 0x80000000 plus 1 for its first type.
  // This is how a reference to the parent's int, ID 1, stays distinct from the child's own first
  // type.
  EXPECT_EQ(p, 0x80000001u);
  Written w = write(child.get());
  // Word 2 is a string offset, and offset 0 is the empty string, so a non-zero value means that a
  // real name was stored.
  EXPECT_NE(w.word(2), 0u) << "a child writes its parent name";
  EXPECT_EQ(ctf_parent_file(child.get()), parent.get());
  EXPECT_EQ(aname(child.get(), p), "int *");
  int err = 0;
  Ctf back(ctf_simple_open(reinterpret_cast<const char *>(w.bytes.data()), w.bytes.size(), nullptr, 0, 0, nullptr,
                           0, &err));
  ASSERT_TRUE(back);
  EXPECT_STREQ(ctf_parent_name(back.get()), "PARENT");
  // The written child holds the parent's name but not its types. The parent has to be imported
  // again before "int *" can be printed, because the int lives there.
  ASSERT_EQ(ctf_import(back.get(), parent.get()), 0);
  EXPECT_EQ(aname(back.get(), p), "int *");
}

TEST(CtfWrite, DescriptorAndGzipWritersMatchTheBuffer) {
  Ctf fp = create();
  ctf_add_struct(fp.get(), 1, "s");
  Written mem = write(fp.get());
  char path[] = "/tmp/ctf-write-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ctf_write(fp.get(), fd), 0);
  // The 16 spare bytes let a writer that produced too much show up as a longer result; a buffer of
  // the exact size would cut the surplus off and still match.
  std::vector<unsigned char> plain(mem.bytes.size() + 16);
  // pread starts at offset 0 whatever the file position is, which the write has just moved to the
  // end.
  ssize_t got = pread(fd, plain.data(), plain.size(), 0);
  close(fd);
  plain.resize(got > 0 ? static_cast<size_t>(got) : 0);
  EXPECT_EQ(plain, mem.bytes);

  // Mode "wb" empties the file first, so nothing of the plain image above is left. Reading back
  // through gzread undoes the compression, and the result must equal the buffer.
  gzFile gz = gzopen(path, "wb");
  ASSERT_NE(gz, nullptr);
  ASSERT_EQ(ctf_gzwrite(fp.get(), gz), 0);
  gzclose(gz);
  gz = gzopen(path, "rb");
  std::vector<unsigned char> back(mem.bytes.size() + 16);
  int n = gzread(gz, back.data(), static_cast<unsigned>(back.size()));
  gzclose(gz);
  unlink(path);
  back.resize(n > 0 ? static_cast<size_t>(n) : 0);
  EXPECT_EQ(back, mem.bytes);
}

TEST(CtfLookup, NamesThatStartWithAKeyword) {
  // Typedefs whose names begin with "enum", "struct" and "union" are found
  // as plain names, in the writable container and in its serialised form;
  // the keywords themselves still introduce tags.
  Ctf fp = create();
  ctf_file *f = fp.get();
  ctf_id_t i = ctf_add_integer(f, 1, "int", &int32);
  // "structure" and "struct ure" differ by one space and name different types, so a prefix match
  // on the keyword alone would confuse them. "enum  e" has two spaces, which the lookup must skip
  // before the tag.
  struct row {
    const char *lookup;
    ctf_id_t id;
  } rows[] = {{"enum_t", ctf_add_typedef(f, 1, "enum_t", i)},
              {"structure", ctf_add_typedef(f, 1, "structure", i)},
              {"unionid", ctf_add_typedef(f, 1, "unionid", i)},
              {"struct ure", ctf_add_struct(f, 1, "ure")},
              {"enum  e", ctf_add_enum(f, 1, "e")},
              {"union id", ctf_add_union(f, 1, "id")}};
  ctf_id_t ptr = ctf_add_pointer(f, 1, rows[1].id);
  Written w = write(f);
  int err = 0;
  Ctf back(ctf_simple_open(reinterpret_cast<const char *>(w.bytes.data()), w.bytes.size(), nullptr, 0, 0, nullptr,
                           0, &err));
  ASSERT_TRUE(back) << ctf_errmsg(err);
  for (const row &r : rows) {
    EXPECT_EQ(ctf_lookup_by_name(f, r.lookup), r.id) << r.lookup << " (writable)";
    EXPECT_EQ(ctf_lookup_by_name(back.get(), r.lookup), r.id) << r.lookup << " (read-only)";
  }
  // The keyword-like name must also work as the base of a pointer lookup, where the trailing star
  // is handled after the name.
  EXPECT_EQ(ctf_lookup_by_name(back.get(), "structure *"), ptr);
  // An unknown name that starts with a keyword is reported as a missing type name, just like any
  // other unknown plain name.
  EXPECT_EQ(ctf_lookup_by_name(f, "enumx_t"), CTF_ERR);
  EXPECT_EQ(ctf_errno(f), CTF_E_NO_TYPE_NAME);
}

TEST(CtfWrite, ReadOnlyContainersRefuseWrites) {
  RawCtf raw;
  raw.integer("int", 4, 32);
  auto data = raw.bytes();
  int err = 0;
  Ctf fp(open_raw(data, &err));
  size_t size = 0;
  // Refused with a null result, so there is no buffer to free here.
  EXPECT_EQ(ctf_write_mem(fp.get(), &size, 0), nullptr);
  EXPECT_EQ(ctf_errno(fp.get()), CTF_E_READ_ONLY);
  EXPECT_EQ(ctf_add_integer(fp.get(), 1, "x", &int32), CTF_ERR);
  EXPECT_EQ(ctf_errno(fp.get()), CTF_E_READ_ONLY);
}

}  // namespace
