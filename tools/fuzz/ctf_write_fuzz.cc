// libFuzzer target for the writable CTF interface. The input is decoded into
// a sequence of calls on two containers made by ctf_create, one of them the
// current one: the adders of every kind, members, enumerators, variables,
// snapshots, rollbacks, update, discard, serialisation, writing to memory and
// reopening, external strings, copies of types from the other container
// (which now and then is closed and made anew), and links of both written
// containers, whose output is linked once more. A small model of what each
// container should hold is kept beside it: every call's result (the ID
// handed out, success or failure) is checked against the model, and the live
// container, after each serialisation, and the reopened bytes must agree
// with it on names, kinds, sizes and alignments (which the model computes
// itself), members, enumerators, encodings, references, pointers, variables
// and what each name and each pointer to it looks up to. A copied type must
// be the type copied; a linked variable must have the type it had. A
// disagreement aborts with a message.
#include "ctf/ctf.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

// Drains the sanitizer's quarantine, so that the memory of a container just
// closed can go to the next one made, as it can without the sanitizer.
extern "C" __attribute__((weak)) void __sanitizer_purge_allocator();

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
const uint32_t bit_offsets[] = {0, 3};
const uint64_t struct_sizes[] = {0,          1,          4,          12,         0xfffffffe,           0xffffffff,
                                 1ull << 32, 1ull << 59, 1ull << 61, 0x7ffffffffffffffbull, 0x7fffffffffffffffull,
                                 1ull << 63, ~0ull};
const unsigned long member_offsets[] = {0,          8,          32,         40,         64,      1000,   0x80000000ul,
                                        1ul << 32,  (1ul << 32) + 32, 1ul << 61, -8ul, -1ul - 1};
// Strings the external string table holds, at the offsets of this table.
const char external_strtab[] = "\0a\0b\0int\0s\0v\0foo";
const char *const external_names[] = {"a", "b", "int", "s", "v", "foo"};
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
  ctf_id_t ref = 0;       // pointer, typedef, qualifiers, slice: the type referred to
  ctf_encoding_info enc{};  // integer, float, slice (whose format is its type's)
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

  const MType &type(ctf_id_t id) const { return types[id - 1]; }
  bool exists(ctf_id_t id) const { return id > 0 && id <= count(); }

  // ctf_type_resolve: through typedefs and qualifiers; -1 when a chain ends
  // at type 0.
  ctf_id_t resolve(ctf_id_t id) const {
    while (exists(id)) {
      int k = type(id).kind;
      if (k != CTF_KIND_TYPEDEF && k != CTF_KIND_VOLATILE && k != CTF_KIND_CONST && k != CTF_KIND_RESTRICT) return id;
      id = type(id).ref;
    }
    return CTF_ERR;
  }

  // ctf_type_size, from the kinds, encodings, declared sizes and element
  // counts alone; -1 where it fails.
  long size(ctf_id_t id, int depth = 0) const {
    id = resolve(id);
    if (id == CTF_ERR || depth > 2048) return -1;
    const MType &t = type(id);
    switch (t.kind) {
      case CTF_KIND_POINTER:
        return 8;
      case CTF_KIND_FUNCTION:
        return 0;
      case CTF_KIND_ENUM:
        return 4;
      case CTF_KIND_FORWARD:
        return t.fwd_kind;  // what its size word holds
      case CTF_KIND_ARRAY: {
        long elem = size(t.array.ctr_contents, depth + 1), all;
        if (elem < 0 || __builtin_mul_overflow(elem, static_cast<long>(t.array.ctr_nelems), &all)) return -1;
        return all;
      }
      default:
        return static_cast<long>(t.size);
    }
  }

  // ctf_type_align: a struct aligns as its first member, a union as its
  // most aligned one; a struct or union met inside itself is corrupt.
  long align(ctf_id_t id, std::set<ctf_id_t> &open, int depth = 0) const {
    id = resolve(id);
    if (id == CTF_ERR || depth > 2048) return -1;
    const MType &t = type(id);
    switch (t.kind) {
      case CTF_KIND_POINTER:
      case CTF_KIND_FUNCTION:
        return 8;
      case CTF_KIND_ARRAY:
        return align(t.array.ctr_contents, open, depth + 1);
      case CTF_KIND_ENUM:
        return 4;
      case CTF_KIND_FORWARD:
        return t.fwd_kind;
      case CTF_KIND_STRUCT:
      case CTF_KIND_UNION: {
        if (!open.insert(id).second) return -1;
        size_t a = 0;
        for (const MMember &m : t.members) {
          a = std::max(a, static_cast<size_t>(align(m.type, open, depth + 1)));
          if (t.kind == CTF_KIND_STRUCT) break;
        }
        open.erase(id);
        return static_cast<long>(a);
      }
      default:
        return static_cast<long>(t.size);
    }
  }
  long align(ctf_id_t id) const {
    std::set<ctf_id_t> open;
    return align(id, open);
  }

  // ctf_type_encoding: integers and floats as made; a slice has its own
  // offset and bits and the format of what it cuts (0 when that has none).
  bool encoding(ctf_id_t id, ctf_encoding_info *e, int depth = 0) const {
    if (!exists(id) || depth > 2048) return false;
    const MType &t = type(id);
    if (t.kind == CTF_KIND_INTEGER || t.kind == CTF_KIND_FLOAT) {
      *e = t.enc;
      return true;
    }
    if (t.kind != CTF_KIND_SLICE) return false;
    ctf_encoding_info under{};
    if (!encoding(t.ref, &under, depth + 1)) under.cte_format = 0;
    *e = {under.cte_format, t.enc.cte_offset, t.enc.cte_bits};
    return true;
  }

  // The pointer table: the latest pointer to each type; in a container
  // opened from written data, a pointer to an unnamed typedef also points
  // to what the typedef names.
  std::vector<ctf_id_t> pointers(bool reopened) const {
    std::vector<ctf_id_t> tab(count() + 1, 0);
    for (ctf_id_t id = 1; id <= count(); id++)
      if (type(id).kind == CTF_KIND_POINTER && type(id).ref < id) tab[type(id).ref] = id;
    if (reopened)
      for (ctf_id_t id = 1; id <= count(); id++)
        if (tab[id] && type(id).kind == CTF_KIND_TYPEDEF && type(id).name.empty() && type(id).ref <= count())
          tab[type(id).ref] = tab[id];
    return tab;
  }
  // ctf_type_pointer, and the step of a name lookup for "*" (which looks
  // through slices as well).
  ctf_id_t pointer(const std::vector<ctf_id_t> &tab, ctf_id_t id, bool unsliced) const {
    if (!exists(id)) return CTF_ERR;
    if (tab[id]) return tab[id];
    ctf_id_t r = resolve(id);
    if (r == CTF_ERR) return CTF_ERR;
    if (unsliced && type(r).kind == CTF_KIND_SLICE) r = type(r).ref;
    return exists(r) && tab[r] ? tab[r] : CTF_ERR;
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

// A type as queries describe it, what it refers to included a few levels
// deep: for comparing a type with its copy in another container.
struct Desc {
  int kind = -1;
  std::string name;
  long size = -1;
  uint32_t fwd_kind = 0, nelems = 0;
  ctf_encoding_info enc{};
  std::vector<std::pair<std::string, int>> enums;
  std::vector<std::pair<std::string, uint64_t>> members;
  std::vector<Desc> kids;  // the member types, or the type referred to
};

Desc describe(const Model &m, ctf_id_t id, int depth) {
  Desc d;
  if (!m.exists(id)) return d;
  const MType &t = m.type(id);
  d.kind = t.kind;
  d.name = t.name;
  d.size = m.size(id);
  d.fwd_kind = t.fwd_kind;
  m.encoding(id, &d.enc);
  for (const MEnumerator &e : t.enumerators) d.enums.emplace_back(e.name, e.value);
  std::sort(d.enums.begin(), d.enums.end());
  d.nelems = t.array.ctr_nelems;
  bool deeper = depth < 3;
  for (const MMember &mm : t.members) {
    d.members.emplace_back(mm.name, mm.offset);
    if (deeper) d.kids.push_back(describe(m, mm.type, depth + 1));
  }
  ctf_id_t ref = t.kind == CTF_KIND_ARRAY ? t.array.ctr_contents
                 : t.kind == CTF_KIND_FUNCTION ? t.function.ctc_return
                                               : t.ref;
  if (deeper && ref) d.kids.push_back(describe(m, ref, depth + 1));
  return d;
}

Desc describe(ctf_file *c, ctf_id_t id, int depth) {
  Desc d;
  d.kind = ctf_type_kind_unsliced(c, id);
  if (d.kind < 0) return d;
  char *raw = ctf_type_aname_raw(c, id);
  d.name = raw ? raw : "";
  free(raw);
  d.size = ctf_type_size(c, id);
  if (d.kind == CTF_KIND_FORWARD) d.fwd_kind = static_cast<uint32_t>(d.size);
  if (ctf_type_encoding(c, id, &d.enc) != 0) d.enc = {};
  // The walks over enumerators and members see through typedefs and
  // qualifiers; the model lists them for enums, structs and unions only.
  if (d.kind == CTF_KIND_ENUM)
    ctf_enum_iter(
        c, id,
        [](const char *n, int v, void *arg) {
          static_cast<Desc *>(arg)->enums.emplace_back(n, v);
          return 0;
        },
        &d);
  std::sort(d.enums.begin(), d.enums.end());
  std::vector<ctf_id_t> member_types;
  struct Walk {
    Desc *d;
    std::vector<ctf_id_t> *types;
  } walk{&d, &member_types};
  if (d.kind == CTF_KIND_STRUCT || d.kind == CTF_KIND_UNION)
    ctf_member_iter(
        c, id,
        [](const char *n, ctf_id_t type, unsigned long off, void *arg) {
          auto *w = static_cast<Walk *>(arg);
          w->d->members.emplace_back(n ? n : "", off);
          w->types->push_back(type);
          return 0;
        },
        &walk);
  bool deeper = depth < 3;
  if (deeper)
    for (ctf_id_t mt : member_types) d.kids.push_back(describe(c, mt, depth + 1));
  ctf_id_t ref = 0;
  ctf_array_desc a{};
  ctf_function_desc f{};
  if (d.kind == CTF_KIND_ARRAY && ctf_array_info(c, id, &a) == 0) {
    ref = a.ctr_contents;
    d.nelems = a.ctr_nelems;
  } else if (d.kind == CTF_KIND_FUNCTION && ctf_func_type_info(c, id, &f) == 0) {
    ref = f.ctc_return;
  } else if (d.kind != CTF_KIND_ARRAY && d.kind != CTF_KIND_FUNCTION) {
    ref = ctf_type_reference(c, id);
  }
  if (deeper && ref && ref != CTF_ERR) d.kids.push_back(describe(c, ref, depth + 1));
  return d;
}

// Whether `got` is what copying `want` may give: a forward may stand for
// its declared kind's type of the name, a typedef for one of the name
// whatever it names, a struct for one of its size with its members (a
// shared one may have more), an array or a function for one of its kind.
bool covers(const Desc &got, const Desc &want) {
  if (want.kind == CTF_KIND_FORWARD)
    return got.name == want.name &&
           (got.kind == static_cast<int>(want.fwd_kind) || (got.kind == CTF_KIND_FORWARD && got.fwd_kind == want.fwd_kind));
  if (got.kind != want.kind || got.name != want.name) return false;
  switch (want.kind) {
    case CTF_KIND_TYPEDEF:
    case CTF_KIND_ARRAY:
    case CTF_KIND_FUNCTION:
      return true;
    case CTF_KIND_INTEGER:
    case CTF_KIND_FLOAT:
    case CTF_KIND_SLICE:
      if (got.enc.cte_offset != want.enc.cte_offset || got.enc.cte_bits != want.enc.cte_bits ||
          got.size != want.size)
        return false;
      break;
    case CTF_KIND_ENUM:
      return got.enums == want.enums;
    case CTF_KIND_STRUCT:
    case CTF_KIND_UNION:
      if (got.size != want.size) return false;
      for (size_t i = 0; i < want.members.size(); i++) {
        if (want.members[i].first.empty()) continue;
        auto at = std::find(got.members.begin(), got.members.end(), want.members[i]);
        if (at == got.members.end()) return false;
        size_t j = static_cast<size_t>(at - got.members.begin());
        if (i < want.kids.size() && j < got.kids.size() && !covers(got.kids[j], want.kids[i])) return false;
      }
      return true;
    default:
      break;
  }
  return want.kids.empty() || got.kids.empty() || covers(got.kids[0], want.kids[0]);
}

struct Harness {
  Input in;
  const uint8_t *begin;
  Model m;
  ctf_file *fp;
  std::vector<ctf_snapshot_mark> marks;
  // The other container: the source of copies, and a link's second input.
  Model om;
  ctf_file *ofp;
  std::vector<ctf_snapshot_mark> omarks;
  // Strings each container was told are external (current, other).
  std::set<std::string> ext, oext;
  // Types of the other container copied into the current one since either
  // changed places or the other was made anew.
  std::vector<ctf_id_t> copied;
  // Inputs that start with 'O' decode as they did before the calls that
  // involve the other container and external strings were added: the
  // regression inputs kept from then.
  bool two_containers;
  // The other container's data last opened read-only, and its bytes.
  ctf_file *written = nullptr;
  unsigned char *written_bytes = nullptr;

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
  // A name that so far is known only as an external string has no offset
  // to give a type: the adder refuses it with EAGAIN and adds nothing.
  bool refused_external(const char *name, ctf_id_t got) {
    return name && got == CTF_ERR && ctf_errno(fp) == EAGAIN && ext.count(name);
  }

  void add_encoded() {
    bool is_float = in.byte() & 1;
    uint32_t flag = in.byte() & 1;
    const char *name = in.pick(type_names);
    ctf_encoding_info e{static_cast<uint32_t>(1 + in.byte() % 4), in.pick(bit_offsets), in.pick(bit_counts)};
    ctf_id_t got = is_float ? ctf_add_float(fp, flag, name, &e) : ctf_add_integer(fp, flag, name, &e);
    if (refused_external(name, got)) return;
    MType t(is_float ? CTF_KIND_FLOAT : CTF_KIND_INTEGER, name, flag == 1);
    t.size = encoded_size(e.cte_bits);
    t.enc = e;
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
    if (refused_external(name, got)) return;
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
    if (size > INT64_MAX) return expect_id("struct/union larger than a size can be", got, CTF_ERR);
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
    if (refused_external(name, got)) return;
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
    if (refused_external(name, got)) return;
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
    t.enc = e;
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
  // alignments and encodings it computes for the member types: a bit offset
  // of 2^64 or more, or a struct size above the largest type size, must be
  // refused.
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
        ctf_id_t lt = m.resolve(last.type);
        ctf_encoding_info e;
        long lsize;
        if (m.encoding(lt, &e))
          end += e.cte_bits;
        else if ((lsize = m.size(lt)) > 0)
          end += u128(lsize) * 8;
        u128 byte = (end + 7) / 8;
        u128 align = malign > 0 ? malign : 1;
        byte = (byte + align - 1) / align * align;
        bit_off = byte * 8;
        size = s128(byte) + msize;
        // The size never drops below the reach of a member placed past 32
        // bits, whose offset only the large member form holds.
        for (const MMember &mm : s.members)
          if (mm.offset > UINT32_MAX) size = std::max(size, s128(mm.offset / 8) + std::max(m.size(mm.type), 0l));
      } else {
        bit_off = offset;
        // Offsets past 32 bits take the struct past them.
        s128 start = offset > UINT32_MAX ? s128(offset / 8) : s128(static_cast<int32_t>(offset) / 8);
        s128 end = start + msize;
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
    MemberPlan p = plan_member(sid, name, m.size(type), m.align(type), offset);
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
    t.enc = e;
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
      if (refused_external(name, got)) return;
      MType t(CTF_KIND_ENUM, name, flag == 1);
      t.size = 4;
      enum_id = m.add(t);
    }
    if (e.cte_bits > 255 || e.cte_offset > 255 || m.kind_unsliced(enum_id) != CTF_KIND_ENUM)
      return expect_id("enum slice the model refuses", got, CTF_ERR);
    MType t(CTF_KIND_SLICE, nullptr, flag == 1);
    t.ref = enum_id;
    t.size = encoded_size(e.cte_bits);
    t.enc = e;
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

  static void serialised(Model &model) {
    if (model.dirty) {
      model.last_serialised = model.snapshots++;
      model.dirty = false;
    }
  }
  void serialised() { serialised(m); }

  // The container agrees with the model: every type, member and enumerator,
  // the variables once written, and what each name looks up to.
  void check(ctf_file *c, const char *stage, bool reopened, bool with_vars) {
    std::vector<ctf_id_t> pointers = m.pointers(reopened);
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
      long size = ctf_type_size(c, id), align = ctf_type_align(c, id);
      if (size != m.size(id) || align != m.align(id))
        mismatch("%s: type %lld has size %ld and alignment %ld, the model says %ld and %ld", stage, (long long)id,
                 size, align, m.size(id), m.align(id));
      bool refers = kind == CTF_KIND_POINTER || kind == CTF_KIND_TYPEDEF || kind == CTF_KIND_VOLATILE ||
                    kind == CTF_KIND_CONST || kind == CTF_KIND_RESTRICT || kind == CTF_KIND_SLICE;
      ctf_id_t ref = ctf_type_reference(c, id), resolved = ctf_type_resolve(c, id);
      if (ref != (refers ? t.ref : CTF_ERR) || resolved != m.resolve(id))
        mismatch("%s: type %lld refers to %lld and resolves to %lld, the model says %lld and %lld", stage,
                 (long long)id, (long long)ref, (long long)resolved, (long long)(refers ? t.ref : CTF_ERR),
                 (long long)m.resolve(id));
      ctf_id_t ptr = ctf_type_pointer(c, id);
      if (ptr != m.pointer(pointers, id, false))
        mismatch("%s: the pointer to type %lld is %lld, the model says %lld", stage, (long long)id, (long long)ptr,
                 (long long)m.pointer(pointers, id, false));
      ctf_encoding_info e{}, want{};
      bool encoded = ctf_type_encoding(c, id, &e) == 0;
      if (encoded != m.encoding(id, &want) ||
          (encoded && (e.cte_format != want.cte_format || e.cte_offset != want.cte_offset || e.cte_bits != want.cte_bits)))
        mismatch("%s: the encoding of type %lld differs from the model's", stage, (long long)id);
      if (kind == CTF_KIND_STRUCT || kind == CTF_KIND_UNION) {
        std::vector<MMember> got;
        ctf_member_iter(
            c, id,
            [](const char *n, ctf_id_t type, unsigned long off, void *arg) {
              static_cast<std::vector<MMember> *>(arg)->push_back({n ? n : "", type, off});
              return 0;
            },
            &got);
        if (got.size() != t.members.size())
          mismatch("%s: type %lld has %zu members, the model says %zu", stage, (long long)id, got.size(),
                   t.members.size());
        for (size_t i = 0; i < got.size(); i++)
          if (got[i].name != t.members[i].name || got[i].type != t.members[i].type ||
              got[i].offset != t.members[i].offset)
            mismatch("%s: member %zu of type %lld is \"%s\" of type %lld at bit %llu, the model says \"%s\" of type "
                     "%lld at bit %llu",
                     stage, i, (long long)id, got[i].name.c_str(), (long long)got[i].type,
                     (unsigned long long)got[i].offset, t.members[i].name.c_str(), (long long)t.members[i].type,
                     (unsigned long long)t.members[i].offset);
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
        for (int stars = 1; stars <= 2; stars++) {
          full += stars == 1 ? " *" : "*";
          if (want != CTF_ERR) want = m.pointer(pointers, want, true);
          got = ctf_lookup_by_name(c, full.c_str());
          if (got != want)
            mismatch("%s: \"%s\" looks up to %lld, the model says %lld", stage, full.c_str(), (long long)got,
                     (long long)want);
        }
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
    ctf_file *back = ctf_simple_open(reinterpret_cast<const char *>(buf), size, nullptr, 0, 0, external_strtab,
                                     sizeof external_strtab, &err);
    if (!back) mismatch("the written container does not reopen: %s", ctf_errmsg(err));
    check(back, "reopened", true, true);
    ctf_file_close(back);
    free(buf);
  }

  static uint32_t external_offset(const char *name) {
    for (size_t off = 1; off < sizeof external_strtab; off += strlen(external_strtab + off) + 1)
      if (strcmp(external_strtab + off, name) == 0) return static_cast<uint32_t>(off);
    mismatch("no external string %s", name);
  }

  // Strings of the output's string table, as a link hands them over.
  void add_externals() {
    struct Strs {
      std::vector<const char *> names;
      size_t next;
    } strs{{in.pick(external_names), in.pick(external_names)}, 0};
    int rc = ctf_link_add_strtab(
        fp,
        [](uint32_t *offset, void *arg) -> const char * {
          auto *st = static_cast<Strs *>(arg);
          if (st->next == st->names.size()) return nullptr;
          *offset = external_offset(st->names[st->next]);
          return st->names[st->next++];
        },
        &strs);
    expect_rc("ctf_link_add_strtab", rc, true);
    ext.insert(strs.names.begin(), strs.names.end());
    m.dirty = true;
  }

  void switch_containers() {
    std::swap(m, om);
    std::swap(fp, ofp);
    std::swap(marks, omarks);
    std::swap(ext, oext);
    copied.clear();
  }

  // The other container closed and a new one made, which may well get its
  // memory: no copy made from the old one may be taken for the new one's.
  void replace_other() {
    ctf_file_close(ofp);
    if (__sanitizer_purge_allocator) __sanitizer_purge_allocator();
    int err = 0;
    ofp = ctf_create(&err);
    if (!ofp) mismatch("ctf_create: %s", ctf_errmsg(err));
    om = Model{};
    omarks.clear();
    oext.clear();
    copied.clear();
  }

  // A type of the current container as the library reports it, for types
  // that a copy made.
  static MType read_type(ctf_file *c, ctf_id_t id, bool root) {
    int kind = ctf_type_kind_unsliced(c, id);
    char *raw = ctf_type_aname_raw(c, id);
    MType t(kind, raw && *raw ? raw : nullptr, root);
    free(raw);
    long size = ctf_type_size(c, id);
    if (kind == CTF_KIND_FORWARD) t.fwd_kind = static_cast<uint32_t>(size);
    if (size > 0) t.size = static_cast<uint64_t>(size);
    if (kind != CTF_KIND_ARRAY && kind != CTF_KIND_FUNCTION) {
      ctf_id_t ref = ctf_type_reference(c, id);
      if (ref != CTF_ERR) t.ref = ref;
    }
    if (ctf_type_encoding(c, id, &t.enc) == 0 && kind == CTF_KIND_SLICE) t.enc.cte_format = 0;
    if (kind == CTF_KIND_ARRAY) ctf_array_info(c, id, &t.array);
    if (kind == CTF_KIND_FUNCTION && ctf_func_type_info(c, id, &t.function) == 0) {
      t.args.resize(t.function.ctc_argc);
      ctf_func_type_args(c, id, t.function.ctc_argc, t.args.data());
    }
    // Members and enumerators of the type itself, not of what a typedef or
    // qualifier names.
    if (kind == CTF_KIND_STRUCT || kind == CTF_KIND_UNION)
      ctf_member_iter(
          c, id,
          [](const char *n, ctf_id_t type, unsigned long off, void *arg) {
            static_cast<MType *>(arg)->members.push_back({n ? n : "", type, off});
            return 0;
          },
          &t);
    if (kind == CTF_KIND_ENUM)
      ctf_enum_iter(
          c, id,
          [](const char *n, int v, void *arg) {
            static_cast<MType *>(arg)->enumerators.push_back({n, v});
            return 0;
          },
          &t);
    return t;
  }

  // What a copy added to the current container, and the forwards it turned
  // into enums, enter the model as the library has them.
  void take_in_copied_types() {
    std::map<ctf_id_t, bool> roots;
    ctf_type_iter_all(
        fp,
        [](ctf_id_t type, int root, void *arg) {
          (*static_cast<std::map<ctf_id_t, bool> *>(arg))[type] = root != 0;
          return 0;
        },
        &roots);
    for (ctf_id_t id = 1; id <= m.count(); id++) {
      MType &t = m.types[id - 1];
      if (t.kind != CTF_KIND_FORWARD || ctf_type_kind_unsliced(fp, id) == CTF_KIND_FORWARD) continue;
      auto key = std::make_pair(table_of(t), t.name);
      t = read_type(fp, id, roots[id]);
      auto it = m.names.find(key);
      if (!t.root && it != m.names.end() && it->second == id) m.names.erase(it);
      m.dirty = true;
    }
    while (ctf_type_kind_unsliced(fp, m.count() + 1) >= 0) m.add(read_type(fp, m.count() + 1, roots[m.count() + 1]));
  }

  // A type of the other container (or of src, which holds the same types)
  // copied into this one: the type it gives must be the type copied.
  // Each type copied before is copied again, and must again give what it
  // is, whatever the containers went through since.
  void copy(ctf_file *src) {
    uint8_t b = in.byte();
    ctf_id_t sid = om.count() == 0 || b % 16 == 15 ? 0 : 1 + b % om.count();
    if (!om.exists(sid)) return expect_id("copy of no type", ctf_add_type(fp, src, sid), CTF_ERR);
    copied.push_back(sid);
    for (ctf_id_t again : std::set<ctf_id_t>(copied.begin(), copied.end())) {
      if (!om.exists(again)) continue;
      ctf_id_t got = ctf_add_type(fp, src, again);
      take_in_copied_types();
      if (got == CTF_ERR) continue;  // a conflict, a refused name
      Desc want = describe(om, again, 0), have = describe(fp, got, 0);
      if (!covers(have, want))
        mismatch("ctf_add_type of type %lld (%s) gave %lld (%s), which is not it", (long long)again,
                 want.name.c_str(), (long long)got, have.name.c_str());
    }
  }

  void close_written() {
    ctf_file_close(written);
    free(written_bytes);
    written = nullptr;
    written_bytes = nullptr;
  }

  // A copy from the other container's written data opened read-only, in
  // place of the data opened last time: the new container most likely gets
  // the memory of the one it replaces, and must not find the copies made
  // from that one.
  void copy_written() {
    size_t size = 0;
    unsigned char *buf = ctf_write_mem(ofp, &size, static_cast<size_t>(-1));
    if (!buf) mismatch("the other container cannot be written: %s", ctf_errmsg(ctf_errno(ofp)));
    serialised(om);
    close_written();
    if (__sanitizer_purge_allocator) __sanitizer_purge_allocator();
    int err = 0;
    written = ctf_simple_open(reinterpret_cast<const char *>(buf), size, nullptr, 0, 0, external_strtab,
                              sizeof external_strtab, &err);
    written_bytes = buf;
    if (!written) mismatch("the other container's data does not reopen: %s", ctf_errmsg(err));
    copy(written);
  }

  // Every variable of a link's output has a type that it has in one of the
  // inputs.
  void check_linked(const unsigned char *buf, size_t size, const char *stage) {
    ctf_sect sect{".ctf", buf, size, 1};
    int err = 0;
    ctf_archive_handle *arc = ctf_arc_bufopen(&sect, nullptr, nullptr, &err);
    if (!arc) mismatch("%s: the output does not open: %s", stage, ctf_errmsg(err));
    struct Ctx {
      Harness *h;
      const char *stage;
      ctf_file *main;
    } ctx{this, stage, ctf_arc_open_by_name(arc, nullptr, &err)};
    if (!ctx.main) mismatch("%s: no shared container: %s", stage, ctf_errmsg(err));
    ctf_archive_iter(
        arc,
        [](ctf_file *member, const char *name, void *arg) {
          auto *x = static_cast<Ctx *>(arg);
          if (strcmp(name, ".ctf") != 0) ctf_import(member, x->main);
          struct VarCtx {
            Ctx *x;
            ctf_file *member;
            const char *name;
          } v{x, member, name};
          return ctf_variable_iter(
              member,
              [](const char *var, ctf_id_t type, void *arg) {
                auto *v = static_cast<VarCtx *>(arg);
                Desc got = describe(v->member, type, 0);
                for (const Model *src : {&v->x->h->m, &v->x->h->om}) {
                  auto it = src->vars.find(var);
                  if (it != src->vars.end() && covers(got, describe(*src, it->second.type, 0))) return 0;
                }
                mismatch("%s: variable %s of member %s is of type %s, which it is in no input", v->x->stage, var,
                         v->name, got.name.c_str());
              },
              &v);
        },
        &ctx);
    ctf_file_close(ctx.main);
    ctf_arc_close(arc);
  }

  // Both containers written and linked, and the output linked once more,
  // as a relocatable link's output is linked again.
  void link() {
    size_t sizes[2] = {0, 0};
    unsigned char *bufs[2] = {ctf_write_mem(fp, &sizes[0], static_cast<size_t>(-1)),
                              ctf_write_mem(ofp, &sizes[1], static_cast<size_t>(-1))};
    if (!bufs[0] || !bufs[1]) mismatch("a link input cannot be written");
    serialised(m);
    serialised(om);
    ctf_sect strsect{".strtab", external_strtab, sizeof external_strtab, 1};
    int err = 0;
    ctf_file *out = ctf_create(&err);
    for (int i = 0; i < 2; i++) {
      ctf_sect sect{".ctf", bufs[i], sizes[i], 1};
      ctf_archive_handle *arc = ctf_arc_bufopen(&sect, nullptr, &strsect, &err);
      if (!arc) mismatch("a written link input does not open: %s", ctf_errmsg(err));
      if (ctf_link_add_ctf(out, arc, i ? "b.o" : "a.o") != 0) mismatch("ctf_link_add_ctf failed");
    }
    if (ctf_link(out, CTF_SHARE_UNCONFLICTED) != 0) mismatch("ctf_link: %s", ctf_errmsg(ctf_errno(out)));
    size_t linked_size = 0;
    unsigned char *linked = ctf_link_write(out, &linked_size, 4096);
    if (!linked) mismatch("ctf_link_write: %s", ctf_errmsg(ctf_errno(out)));
    ctf_file_close(out);
    free(bufs[0]);
    free(bufs[1]);
    check_linked(linked, linked_size, "linked");

    out = ctf_create(&err);
    ctf_sect sect{".ctf", linked, linked_size, 1};
    ctf_archive_handle *arc = ctf_arc_bufopen(&sect, nullptr, nullptr, &err);
    if (!arc) mismatch("the link output does not open as an input: %s", ctf_errmsg(err));
    if (ctf_link_add_ctf(out, arc, "ab.o") != 0) mismatch("ctf_link_add_ctf failed");
    if (ctf_link(out, CTF_SHARE_UNCONFLICTED) != 0) mismatch("relink: %s", ctf_errmsg(ctf_errno(out)));
    size_t relinked_size = 0;
    unsigned char *relinked = ctf_link_write(out, &relinked_size, 4096);
    if (!relinked) mismatch("ctf_link_write of the relink: %s", ctf_errmsg(ctf_errno(out)));
    ctf_file_close(out);
    free(linked);
    check_linked(relinked, relinked_size, "relinked");
    free(relinked);
  }

  void step() {
    static const char *const ops[] = {
        "integer/float", "integer/float", "reference", "reference", "array",    "function", "struct/union/enum",
        "struct/union/enum", "forward", "slice (plain, member, enum)", "enumerator", "member", "member", "member at an offset", "variable",
        "snapshot", "snapshot", "rollback", "rollback", "update", "discard", "serialise", "write and reopen", "check",
        "switch containers", "copy from the other", "copy from the other, written", "external strings",
        "replace the other", "link and link again"};
    // CTF_WRITE_FUZZ_TRACE in the environment lists the calls as they run.
    static const bool trace = getenv("CTF_WRITE_FUZZ_TRACE") != nullptr;
    uint8_t op = in.byte() % (two_containers ? 30 : 24);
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
      case 23:
        return check(fp, "live", false, false);
      case 24:
        return switch_containers();
      case 25:
        copy(ofp);
        return check(fp, "after a copy", false, false);
      case 26:
        copy_written();
        return check(fp, "after a copy", false, false);
      case 27:
        return add_externals();
      case 28:
        return replace_other();
      default:
        return link();
    }
  }
};

inline int run(const uint8_t *data, size_t size) {
  int err = 0;
  ctf_file *fp = ctf_create(&err), *ofp = ctf_create(&err);
  if (!fp || !ofp) mismatch("ctf_create: %s", ctf_errmsg(err));
  bool old = size > 0 && data[0] == 'O';
  auto h = std::make_unique<Harness>(Harness{{data + old, data + size}, data, {}, fp, {}, {}, ofp, {}, {}, {}, {}, !old});
  for (int steps = 0; !h->in.empty() && steps < 400; steps++) h->step();
  h->check(h->fp, "live at the end", false, false);
  h->write_and_reopen();
  h->close_written();
  ctf_file_close(h->fp);
  ctf_file_close(h->ofp);
  return 0;
}

}  // namespace ctf_write_fuzz

#ifndef CTF_WRITE_FUZZ_NO_MAIN
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) { return ctf_write_fuzz::run(data, size); }
#endif
