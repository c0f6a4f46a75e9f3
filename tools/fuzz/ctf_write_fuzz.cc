// libFuzzer target for the writable CTF interface. The input is decoded into
// a sequence of calls on one container made by ctf_create: the adders of
// every kind, members, enumerators, variables, snapshots, rollbacks, update,
// discard, serialisation, writing to memory and reopening. A small model of
// what the container should hold is kept beside it: every call's result (the
// ID handed out, success or failure) is checked against the model, and the
// live container, after each serialisation, and the reopened bytes must agree
// with it on names, kinds, sizes, members, enumerators, variables and what
// each name looks up to. A disagreement aborts with a message.
#include "ctf/ctf.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace ctf_write_fuzz {

[[noreturn]] __attribute__((format(printf, 1, 2))) inline void mismatch(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fputs("ctf_write_fuzz: ", stderr);
  vfprintf(stderr, fmt, ap);
  fputc('\n', stderr);
  va_end(ap);
  abort();
}

struct Input {
  const uint8_t *p, *end;
  bool empty() const { return p == end; }
  uint8_t byte() { return p < end ? *p++ : 0; }
  template <typename T, size_t N>
  const T &pick(const T (&table)[N]) {
    return table[byte() % N];
  }
};

// Few names, so that namesakes, forwards and their completions are common.
const char *const type_names[] = {nullptr, "a", "b", "int", "s"};
const char *const member_names[] = {nullptr, "m", "n", "a"};
const char *const enumerator_names[] = {"E", "F", "G"};
const char *const variable_names[] = {"v", "w", "a"};
const uint32_t bit_counts[] = {0, 1, 8, 12, 16, 32, 64, 255, 256};
const uint64_t struct_sizes[] = {0,           1,           4,           12,          0xfffffffe,
                                 0xffffffff,  1ull << 32,  1ull << 59,  1ull << 61,  0x7ffffffffffffffbull,
                                 0x7fffffffffffffffull};
const unsigned long member_offsets[] = {0, 8, 32, 40, 64, 1000, 0x80000000ul};
const uint32_t forward_kinds[] = {CTF_KIND_STRUCT, CTF_KIND_UNION, CTF_KIND_ENUM};
const char *const prefixes[] = {"", "struct ", "union ", "enum "};

enum Table { OTHER, STRUCTS, UNIONS, ENUMS };

struct MMember {
  std::string name;
  ctf_id_t type;
  uint64_t offset;
};
struct MEnumerator {
  std::string name;
  int value;
};
struct MType {
  MType(int k, const char *n, bool r) : kind(k), name(n ? n : ""), root(r) {}
  int kind;
  std::string name;  // empty: unnamed
  bool root;
  uint32_t fwd_kind = 0;  // forward: the declared kind
  ctf_id_t ref = 0;       // slice: the sliced type
  uint64_t size = 0;      // integer, float, slice, struct, union, enum
  ctf_array_desc array{};  // array
  ctf_function_desc function{};  // function, with its arguments
  std::vector<ctf_id_t> args;
  std::vector<MMember> members;
  std::vector<MEnumerator> enumerators;
};
struct MVar {
  ctf_id_t type;
  unsigned long snapshot;
};

int table_of_kind(uint32_t kind) {
  switch (kind) {
    case CTF_KIND_STRUCT:
      return STRUCTS;
    case CTF_KIND_UNION:
      return UNIONS;
    case CTF_KIND_ENUM:
      return ENUMS;
    default:
      return OTHER;
  }
}

int table_of(const MType &t) {
  return table_of_kind(t.kind == CTF_KIND_FORWARD ? t.fwd_kind : static_cast<uint32_t>(t.kind));
}

uint64_t encoded_size(uint32_t bits) {
  uint64_t bytes = (uint64_t{bits} + 7) / 8, p = 1;
  if (bytes == 0) return 0;
  while (p < bytes) p <<= 1;
  return p;
}

struct Model {
  std::vector<MType> types;  // the type of ID i is types[i - 1]
  std::map<std::string, MVar> vars;
  std::map<std::pair<int, std::string>, ctf_id_t> names;  // the live container's name tables
  unsigned long snapshots = 1, last_serialised = 0, committed = 0;
  bool dirty = false;

  ctf_id_t count() const { return types.size(); }

  ctf_id_t add(MType t) {
    types.push_back(std::move(t));
    const MType &n = types.back();
    if (n.root && !n.name.empty()) names[{table_of(n), n.name}] = count();
    dirty = true;
    return count();
  }

  // The kind a query that sees through slices reports, -1 for none.
  int kind_unsliced(ctf_id_t id) const {
    for (int depth = 0; depth < 64; depth++) {
      if (id == 0 || id > count()) return -1;
      if (types[id - 1].kind != CTF_KIND_SLICE) return types[id - 1].kind;
      id = types[id - 1].ref;
    }
    return -1;
  }

  // ctf_rollback to a mark; false when it must be refused.
  bool rollback(ctf_snapshot_mark mark) {
    if (last_serialised >= mark.snapshot_id || mark.dtd_id > count() || mark.snapshot_id > snapshots) return false;
    std::vector<std::pair<int, std::string>> lost;
    for (ctf_id_t id = mark.dtd_id + 1; id <= count(); id++) {
      const MType &t = types[id - 1];
      auto it = names.find({table_of(t), t.name});
      if (!t.name.empty() && it != names.end() && it->second == id) {
        lost.push_back(it->first);
        names.erase(it);
      }
    }
    bool deleted = count() > mark.dtd_id;
    types.erase(types.begin() + static_cast<long>(mark.dtd_id), types.end());
    for (ctf_id_t id = 1; id <= count(); id++) {
      const MType &t = types[id - 1];
      for (const auto &key : lost)
        if (t.root && key == std::make_pair(table_of(t), t.name)) names[key] = id;
    }
    for (auto it = vars.begin(); it != vars.end();)
      if (it->second.snapshot > mark.snapshot_id) {
        it = vars.erase(it);
        deleted = true;
      } else {
        ++it;
      }
    if (committed > mark.dtd_id) committed = mark.dtd_id;
    snapshots = mark.snapshot_id;
    if (deleted) dirty = true;
    if (snapshots == last_serialised) dirty = false;
    return true;
  }

  // What each name looks up to in a container opened from the written
  // bytes, whose name tables are built type by type as they are read.
  std::map<std::pair<int, std::string>, ctf_id_t> reader_names() const {
    std::map<std::pair<int, std::string>, ctf_id_t> r;
    for (ctf_id_t id = 1; id <= count(); id++) {
      const MType &t = types[id - 1];
      if (t.name.empty()) continue;
      auto key = std::make_pair(table_of(t), t.name);
      bool absent = !r.count(key);
      switch (t.kind) {
        case CTF_KIND_INTEGER:
        case CTF_KIND_FLOAT:
          if (t.root || absent) r[key] = id;
          break;
        case CTF_KIND_FORWARD:
          if (t.root && absent) r[key] = id;
          break;
        default:
          if (t.root) r[key] = id;
          break;
      }
    }
    return r;
  }
};

struct Harness {
  Input in;
  const uint8_t *begin;
  Model m;
  ctf_file *fp;
  std::vector<ctf_snapshot_mark> marks;

  // A type to refer to: one of those that exist, or now and then 0.
  ctf_id_t pick_type() {
    uint8_t b = in.byte();
    if (m.count() == 0 || b % 16 == 15) return 0;
    return 1 + (b % m.count());
  }
  bool exists(ctf_id_t id) const { return id != 0 && id <= m.count(); }

  void expect_id(const char *what, ctf_id_t got, ctf_id_t want) {
    if (got != want)
      mismatch("%s: got ID %lld, the model expects %lld (error %d: %s)", what, static_cast<long long>(got),
               static_cast<long long>(want), ctf_errno(fp), ctf_errmsg(ctf_errno(fp)));
  }
  void expect_rc(const char *what, int got, bool ok) {
    if ((got == 0) != ok)
      mismatch("%s: returned %d, the model expects %s (error %d: %s)", what, got, ok ? "success" : "failure",
               ctf_errno(fp), ctf_errmsg(ctf_errno(fp)));
  }

  void add_encoded() {
    bool is_float = in.byte() & 1;
    uint32_t flag = in.byte() & 1;
    const char *name = in.pick(type_names);
    ctf_encoding_info e{static_cast<uint32_t>(1 + in.byte() % 4), 0, in.pick(bit_counts)};
    ctf_id_t got = is_float ? ctf_add_float(fp, flag, name, &e) : ctf_add_integer(fp, flag, name, &e);
    MType t(is_float ? CTF_KIND_FLOAT : CTF_KIND_INTEGER, name, flag == 1);
    t.size = encoded_size(e.cte_bits);
    expect_id("ctf_add_integer/float", got, m.add(t));
  }

  void add_reference() {
    static const int kinds[] = {CTF_KIND_POINTER, CTF_KIND_CONST, CTF_KIND_VOLATILE, CTF_KIND_RESTRICT,
                                CTF_KIND_TYPEDEF};
    int kind = in.pick(kinds);
    uint32_t flag = in.byte() & 1;
    const char *name = kind == CTF_KIND_TYPEDEF ? in.pick(type_names) : nullptr;
    ctf_id_t ref = pick_type();
    ctf_id_t got;
    switch (kind) {
      case CTF_KIND_POINTER:
        got = ctf_add_pointer(fp, flag, ref);
        break;
      case CTF_KIND_CONST:
        got = ctf_add_const(fp, flag, ref);
        break;
      case CTF_KIND_VOLATILE:
        got = ctf_add_volatile(fp, flag, ref);
        break;
      case CTF_KIND_RESTRICT:
        got = ctf_add_restrict(fp, flag, ref);
        break;
      default:
        got = ctf_add_typedef(fp, flag, name, ref);
        break;
    }
    if (!exists(ref)) return expect_id("reference to no type", got, CTF_ERR);
    MType t(kind, name, flag == 1);
    t.ref = ref;
    expect_id("reference adder", got, m.add(t));
  }

  // A new array, or now and then a new description for an existing type.
  void add_array() {
    uint32_t flag = in.byte();
    ctf_array_desc a{pick_type(), pick_type(), in.byte()};
    if (flag & 2) {
      ctf_id_t id = pick_type();
      int got = ctf_set_array(fp, id, &a);
      bool ok = exists(id) && m.types[id - 1].kind == CTF_KIND_ARRAY;
      expect_rc("ctf_set_array", got, ok);
      if (ok) {
        m.types[id - 1].array = a;
        m.dirty = true;
      }
      return;
    }
    ctf_id_t got = ctf_add_array(fp, flag & 1, &a);
    if (!exists(a.ctr_contents) || !exists(a.ctr_index)) return expect_id("array of no type", got, CTF_ERR);
    MType t(CTF_KIND_ARRAY, nullptr, flag & 1);
    t.array = a;
    expect_id("ctf_add_array", got, m.add(t));
  }

  void add_function() {
    uint32_t flag = in.byte() & 1;
    ctf_id_t args[3];
    uint8_t b = in.byte();
    ctf_function_desc f{pick_type(), static_cast<uint32_t>(b % 4), static_cast<uint32_t>(b >> 7)};
    bool ok = exists(f.ctc_return);
    for (uint32_t i = 0; i < f.ctc_argc; i++) ok &= exists(args[i] = pick_type());
    ctf_id_t got = ctf_add_function(fp, flag, &f, args);
    if (!ok) return expect_id("function of no type", got, CTF_ERR);
    MType t(CTF_KIND_FUNCTION, nullptr, flag == 1);
    t.function = f;
    t.args.assign(args, args + f.ctc_argc);
    expect_id("ctf_add_function", got, m.add(t));
  }

  // Structs, unions and enums: a root forward of the name is completed in
  // place, and leaves the name table when the adder is not root.
  void add_sue() {
    static const int kinds[] = {CTF_KIND_STRUCT, CTF_KIND_UNION, CTF_KIND_ENUM};
    int kind = in.pick(kinds);
    uint32_t flag = in.byte() & 1;
    const char *name = in.pick(type_names);
    bool sized = kind != CTF_KIND_ENUM && (in.byte() & 1);
    uint64_t size = sized ? in.pick(struct_sizes) : 0;
    ctf_id_t got;
    if (kind == CTF_KIND_ENUM)
      got = ctf_add_enum(fp, flag, name);
    else if (kind == CTF_KIND_STRUCT)
      got = sized ? ctf_add_struct_sized(fp, flag, name, size) : ctf_add_struct(fp, flag, name);
    else
      got = sized ? ctf_add_union_sized(fp, flag, name, size) : ctf_add_union(fp, flag, name);
    if (kind == CTF_KIND_ENUM) size = 4;
    if (name) {
      auto it = m.names.find({table_of_kind(kind), name});
      if (it != m.names.end() && m.types[it->second - 1].kind == CTF_KIND_FORWARD) {
        ctf_id_t id = it->second;
        MType &t = m.types[id - 1];
        t.kind = kind;
        t.root = flag == 1;
        t.size = size;
        if (!t.root) m.names.erase(it);
        m.dirty = true;
        return expect_id("completing a forward", got, id);
      }
    }
    MType t(kind, name, flag == 1);
    t.size = size;
    expect_id("struct/union/enum adder", got, m.add(t));
  }

  void add_forward() {
    uint32_t flag = in.byte() & 1;
    const char *name = in.pick(type_names);
    uint32_t kind = in.pick(forward_kinds);
    ctf_id_t got = ctf_add_forward(fp, flag, name, kind);
    if (name) {
      auto it = m.names.find({table_of_kind(kind), name});
      if (it != m.names.end()) return expect_id("forward of a known name", got, it->second);
    }
    MType t(CTF_KIND_FORWARD, name, flag == 1);
    t.fwd_kind = kind;
    expect_id("ctf_add_forward", got, m.add(t));
  }

  void add_slice() {
    uint32_t flag = in.byte() & 1;
    ctf_id_t ref = pick_type();
    ctf_encoding_info e{0, in.pick(bit_counts), in.pick(bit_counts)};
    ctf_id_t got = ctf_add_slice(fp, flag, ref, &e);
    int kind = m.kind_unsliced(ref);
    if (e.cte_bits > 255 || e.cte_offset > 255 ||
        (kind != CTF_KIND_INTEGER && kind != CTF_KIND_FLOAT && kind != CTF_KIND_ENUM))
      return expect_id("slice the model refuses", got, CTF_ERR);
    MType t(CTF_KIND_SLICE, nullptr, flag == 1);
    t.ref = ref;
    t.size = encoded_size(e.cte_bits);
    expect_id("ctf_add_slice", got, m.add(t));
  }

  void add_enumerator() {
    ctf_id_t id = pick_type();
    const char *name = in.pick(enumerator_names);
    int value = static_cast<int8_t>(in.byte());
    int got = ctf_add_enumerator(fp, id, name, value);
    bool ok = exists(id) && m.types[id - 1].kind == CTF_KIND_ENUM;
    if (ok)
      for (const MEnumerator &e : m.types[id - 1].enumerators) ok &= e.name != name;
    expect_rc("ctf_add_enumerator", got, ok);
    if (!ok) return;
    m.types[id - 1].enumerators.push_back({name, value});
    m.dirty = true;
  }

  // Members are placed by the model in 128-bit arithmetic from the sizes,
  // alignments and encodings the container reports for the member types:
  // a bit offset of 2^64 or more, or a struct size above the largest type
  // size, must be refused.
  // What adding a member of the given size and alignment must do.
  struct MemberPlan {
    bool ok, fits;
    uint64_t offset, size;
  };
  MemberPlan plan_member(ctf_id_t sid, const char *name, long msize, long malign, unsigned long offset) {
    bool ok = exists(sid) && (m.types[sid - 1].kind == CTF_KIND_STRUCT || m.types[sid - 1].kind == CTF_KIND_UNION);
    if (ok && name)
      for (const MMember &mm : m.types[sid - 1].members) ok &= mm.name != name;
    ok &= msize >= 0 && malign >= 0;
    if (!ok) return {false, false, 0, 0};
    const MType &s = m.types[sid - 1];
    using u128 = unsigned __int128;
    using s128 = __int128;
    u128 bit_off = 0;
    s128 size = s.size;
    if (s.kind == CTF_KIND_STRUCT && !s.members.empty()) {
      if (offset == static_cast<unsigned long>(-1)) {
        const MMember &last = s.members.back();
        u128 end = last.offset;
        ctf_id_t lt = ctf_type_resolve(fp, last.type);
        ctf_encoding_info e;
        long lsize;
        if (ctf_type_encoding(fp, lt, &e) == 0)
          end += e.cte_bits;
        else if ((lsize = ctf_type_size(fp, lt)) > 0)
          end += u128(lsize) * 8;
        u128 byte = (end + 7) / 8;
        u128 align = malign > 0 ? malign : 1;
        byte = (byte + align - 1) / align * align;
        bit_off = byte * 8;
        size = s128(byte) + msize;
      } else {
        bit_off = offset;
        s128 end = s128(static_cast<int32_t>(offset) / 8) + msize;
        if (end > size) size = end;
      }
    } else if (msize > size) {
      size = msize;
    }
    bool fits = bit_off <= UINT64_MAX && size <= INT64_MAX;
    return {true, fits, static_cast<uint64_t>(bit_off), static_cast<uint64_t>(size)};
  }

  void apply_member(const MemberPlan &p, ctf_id_t sid, const char *name, ctf_id_t type, int got) {
    if (!p.ok) return expect_rc("member the model refuses", got, false);
    if (!p.fits) {
      expect_rc("member placed past the largest offset or size", got, false);
      if (ctf_errno(fp) != EOVERFLOW) mismatch("overflowing member: error %d, not EOVERFLOW", ctf_errno(fp));
      return;
    }
    expect_rc("member adder", got, true);
    MType &s = m.types[sid - 1];
    s.members.push_back({name ? name : "", type, p.offset});
    s.size = p.size;
    m.dirty = true;
    long live = ctf_type_size(fp, sid);
    if (live != static_cast<long>(s.size))
      mismatch("struct %lld: size %ld after a member, the model says %llu", static_cast<long long>(sid), live,
               static_cast<unsigned long long>(s.size));
  }

  void add_member(bool automatic) {
    ctf_id_t sid = pick_type();
    const char *name = in.pick(member_names);
    ctf_id_t type = pick_type();
    unsigned long offset = automatic ? static_cast<unsigned long>(-1) : in.pick(member_offsets);
    MemberPlan p = plan_member(sid, name, ctf_type_size(fp, type), ctf_type_align(fp, type), offset);
    apply_member(p, sid, name, type, ctf_add_member_offset(fp, sid, name, type, offset));
  }

  // A member of a new non-root slice: the member type must itself be an
  // integer, float or enum; the slice stays when the member is refused.
  void add_member_encoded() {
    ctf_id_t sid = pick_type();
    const char *name = in.pick(member_names);
    ctf_id_t type = pick_type();
    unsigned long offset = (in.byte() & 1) ? static_cast<unsigned long>(-1) : in.pick(member_offsets);
    ctf_encoding_info e{0, in.pick(bit_counts), in.pick(bit_counts)};
    int kind = exists(type) ? m.types[type - 1].kind : -1;
    long slice_size = static_cast<long>(encoded_size(e.cte_bits));
    bool slice_ok = (kind == CTF_KIND_INTEGER || kind == CTF_KIND_FLOAT || kind == CTF_KIND_ENUM) &&
                    e.cte_bits <= 255 && e.cte_offset <= 255;
    MemberPlan p = slice_ok ? plan_member(sid, name, slice_size, slice_size, offset) : MemberPlan{};
    int got = ctf_add_member_encoded(fp, sid, name, type, offset, e);
    if (!slice_ok) return expect_rc("encoded member of a type the model refuses", got, false);
    MType t(CTF_KIND_SLICE, nullptr, false);
    t.ref = type;
    t.size = static_cast<uint64_t>(slice_size);
    apply_member(p, sid, name, m.add(t), got);
  }

  // An enum of the name with a slice of it: a name already in the enum
  // table is used as it is, and the enum made stays when the slice fails.
  void add_enum_encoded() {
    uint32_t flag = in.byte() & 1;
    const char *name = in.pick(type_names);
    ctf_encoding_info e{0, in.pick(bit_counts), in.pick(bit_counts)};
    ctf_id_t got = ctf_add_enum_encoded(fp, flag, name, &e);
    ctf_id_t enum_id = 0;
    if (name) {
      auto it = m.names.find({ENUMS, name});
      if (it != m.names.end()) {
        enum_id = it->second;
        int kind = m.kind_unsliced(enum_id);
        if (kind != CTF_KIND_FORWARD && kind != CTF_KIND_ENUM)
          return expect_id("enum slice of a name that is no enum", got, CTF_ERR);
      }
    }
    if (!enum_id) {
      MType t(CTF_KIND_ENUM, name, flag == 1);
      t.size = 4;
      enum_id = m.add(t);
    }
    if (e.cte_bits > 255 || e.cte_offset > 255 || m.kind_unsliced(enum_id) != CTF_KIND_ENUM)
      return expect_id("enum slice the model refuses", got, CTF_ERR);
    MType t(CTF_KIND_SLICE, nullptr, flag == 1);
    t.ref = enum_id;
    t.size = encoded_size(e.cte_bits);
    expect_id("ctf_add_enum_encoded", got, m.add(t));
  }

  void add_variable() {
    const char *name = in.pick(variable_names);
    ctf_id_t type = pick_type();
    int got = ctf_add_variable(fp, name, type);
    bool ok = !m.vars.count(name) && exists(type);
    expect_rc("ctf_add_variable", got, ok);
    if (!ok) return;
    m.vars[name] = {type, m.snapshots};
    m.dirty = true;
  }

  void snapshot() {
    ctf_snapshot_mark mark = ctf_snapshot(fp);
    if (mark.dtd_id != m.count() || mark.snapshot_id != m.snapshots)
      mismatch("ctf_snapshot: (%lu, %lu), the model says (%llu, %lu)", mark.dtd_id, mark.snapshot_id,
               static_cast<unsigned long long>(m.count()), m.snapshots);
    m.snapshots++;
    marks.push_back(mark);
  }

  void rollback() {
    if (marks.empty()) return;
    ctf_snapshot_mark mark = marks[in.byte() % marks.size()];
    int got = ctf_rollback(fp, mark);
    expect_rc("ctf_rollback", got, m.rollback(mark));
  }

  void discard() {
    int got = ctf_discard(fp);
    bool ok = !m.dirty || m.rollback(ctf_snapshot_mark{m.committed, m.last_serialised + 1});
    expect_rc("ctf_discard", got, ok);
  }

  void update() {
    expect_rc("ctf_update", ctf_update(fp), true);
    m.committed = m.count();
  }

  void serialised() {
    if (m.dirty) {
      m.last_serialised = m.snapshots++;
      m.dirty = false;
    }
  }

  // The container agrees with the model: every type, member and enumerator,
  // the variables once written, and what each name looks up to.
  void check(ctf_file *c, const char *stage, bool reopened, bool with_vars) {
    for (ctf_id_t id = 1; id <= m.count(); id++) {
      const MType &t = m.types[id - 1];
      int kind = ctf_type_kind_unsliced(c, id);
      if (kind != t.kind) mismatch("%s: type %lld has kind %d, the model says %d", stage, (long long)id, kind, t.kind);
      char *raw = ctf_type_aname_raw(c, id);
      std::string name = raw ? raw : "";
      free(raw);
      if (name != t.name)
        mismatch("%s: type %lld is named \"%s\", the model says \"%s\"", stage, (long long)id, name.c_str(),
                 t.name.c_str());
      bool sized = kind == CTF_KIND_INTEGER || kind == CTF_KIND_FLOAT || kind == CTF_KIND_SLICE ||
                   kind == CTF_KIND_STRUCT || kind == CTF_KIND_UNION || kind == CTF_KIND_ENUM;
      long size = ctf_type_size(c, id);
      if (sized && size != static_cast<long>(t.size))
        mismatch("%s: type %lld has size %ld, the model says %llu", stage, (long long)id, size,
                 static_cast<unsigned long long>(t.size));
      if (kind == CTF_KIND_STRUCT || kind == CTF_KIND_UNION) {
        std::vector<MMember> got;
        ctf_member_iter(
            c, id,
            [](const char *n, ctf_id_t type, unsigned long off, void *arg) {
              static_cast<std::vector<MMember> *>(arg)->push_back({n ? n : "", type, off});
              return 0;
            },
            &got);
        bool same = got.size() == t.members.size();
        for (size_t i = 0; same && i < got.size(); i++)
          same = got[i].name == t.members[i].name && got[i].type == t.members[i].type &&
                 got[i].offset == t.members[i].offset;
        if (!same)
          mismatch("%s: the members of type %lld differ from the model's (%zu, %zu members)", stage, (long long)id,
                   got.size(), t.members.size());
      }
      if (kind == CTF_KIND_ARRAY) {
        ctf_array_desc a{};
        if (ctf_array_info(c, id, &a) != 0 || a.ctr_contents != t.array.ctr_contents ||
            a.ctr_index != t.array.ctr_index || a.ctr_nelems != t.array.ctr_nelems)
          mismatch("%s: array %lld differs from the model's", stage, (long long)id);
      }
      if (kind == CTF_KIND_FUNCTION) {
        ctf_function_desc f{};
        std::vector<ctf_id_t> args(t.args.size() + 1);
        if (ctf_func_type_info(c, id, &f) != 0 || f.ctc_return != t.function.ctc_return ||
            f.ctc_argc != t.function.ctc_argc || f.ctc_flags != t.function.ctc_flags ||
            ctf_func_type_args(c, id, static_cast<uint32_t>(t.args.size()), args.data()) != 0 ||
            !std::equal(t.args.begin(), t.args.end(), args.begin()))
          mismatch("%s: function %lld differs from the model's", stage, (long long)id);
      }
      if (kind == CTF_KIND_ENUM) {
        std::vector<MEnumerator> got;
        ctf_enum_iter(
            c, id,
            [](const char *n, int v, void *arg) {
              static_cast<std::vector<MEnumerator> *>(arg)->push_back({n, v});
              return 0;
            },
            &got);
        bool same = got.size() == t.enumerators.size();
        for (size_t i = 0; same && i < got.size(); i++)
          same = got[i].name == t.enumerators[i].name && got[i].value == t.enumerators[i].value;
        if (!same) mismatch("%s: the enumerators of type %lld differ from the model's", stage, (long long)id);
      }
    }
    if (ctf_type_kind_unsliced(c, m.count() + 1) != -1)
      mismatch("%s: a type %llu beyond the model's last", stage, static_cast<unsigned long long>(m.count() + 1));

    if (with_vars) {
      size_t nvars = 0;
      ctf_variable_iter(
          c, [](const char *, ctf_id_t, void *arg) { return ++*static_cast<size_t *>(arg), 0; }, &nvars);
      if (nvars != m.vars.size()) mismatch("%s: %zu variables, the model has %zu", stage, nvars, m.vars.size());
      for (const auto &[name, var] : m.vars)
        if (ctf_lookup_variable(c, name.c_str()) != var.type)
          mismatch("%s: variable %s is not of type %lld", stage, name.c_str(), (long long)var.type);
    }

    auto names = reopened ? m.reader_names() : m.names;
    for (const char *n : type_names) {
      if (!n) continue;
      for (int table = OTHER; table <= ENUMS; table++) {
        std::string full = std::string(prefixes[table]) + n;
        auto it = names.find({table, n});
        ctf_id_t want = it == names.end() ? CTF_ERR : it->second;
        ctf_id_t got = ctf_lookup_by_name(c, full.c_str());
        if (got != want)
          mismatch("%s: \"%s\" looks up to %lld, the model says %lld", stage, full.c_str(), (long long)got,
                   (long long)want);
      }
    }
  }

  void serialise() {
    expect_rc("ctf_serialize", ctf_serialize(fp), true);
    serialised();
    check(fp, "serialised", false, true);
  }

  void write_and_reopen() {
    size_t size = 0;
    unsigned char *buf = ctf_write_mem(fp, &size, (in.byte() & 1) ? 0 : static_cast<size_t>(-1));
    if (!buf) mismatch("ctf_write_mem failed: %s", ctf_errmsg(ctf_errno(fp)));
    serialised();
    int err = 0;
    ctf_file *back = ctf_simple_open(reinterpret_cast<const char *>(buf), size, nullptr, 0, 0, nullptr, 0, &err);
    if (!back) mismatch("the written container does not reopen: %s", ctf_errmsg(err));
    check(back, "reopened", true, true);
    ctf_file_close(back);
    free(buf);
  }

  void step() {
    static const char *const ops[] = {
        "integer/float", "integer/float", "reference", "reference", "array",    "function", "struct/union/enum",
        "struct/union/enum", "forward", "slice (plain, member, enum)", "enumerator", "member", "member", "member at an offset", "variable",
        "snapshot", "snapshot", "rollback", "rollback", "update", "discard", "serialise", "write and reopen", "check"};
    // CTF_WRITE_FUZZ_TRACE in the environment lists the calls as they run.
    static const bool trace = getenv("CTF_WRITE_FUZZ_TRACE") != nullptr;
    uint8_t op = in.byte() % 24;
    if (trace) fprintf(stderr, "%s (input byte %td, %llu types)\n", ops[op], in.p - begin, (unsigned long long)m.count());
    switch (op) {
      case 0:
      case 1:
        return add_encoded();
      case 2:
      case 3:
        return add_reference();
      case 4:
        return add_array();
      case 5:
        return add_function();
      case 6:
      case 7:
        return add_sue();
      case 8:
        return add_forward();
      case 9:
        switch (in.byte() % 3) {
          case 0:
            return add_slice();
          case 1:
            return add_member_encoded();
          default:
            return add_enum_encoded();
        }
      case 10:
        return add_enumerator();
      case 11:
      case 12:
        return add_member(true);
      case 13:
        return add_member(false);
      case 14:
        return add_variable();
      case 15:
      case 16:
        return snapshot();
      case 17:
      case 18:
        return rollback();
      case 19:
        return update();
      case 20:
        return discard();
      case 21:
        return serialise();
      case 22:
        return write_and_reopen();
      default:
        return check(fp, "live", false, false);
    }
  }
};

inline int run(const uint8_t *data, size_t size) {
  int err = 0;
  ctf_file *fp = ctf_create(&err);
  if (!fp) return 0;
  Harness h{{data, data + size}, data, {}, fp, {}};
  for (int steps = 0; !h.in.empty() && steps < 400; steps++) h.step();
  h.check(fp, "live at the end", false, false);
  h.write_and_reopen();
  ctf_file_close(fp);
  return 0;
}

}  // namespace ctf_write_fuzz

#ifndef CTF_WRITE_FUZZ_NO_MAIN
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) { return ctf_write_fuzz::run(data, size); }
#endif
