// The link hash table: symbol resolution through the action table, wrapped
// names, commons, warnings, indirections, link-once sections, common
// placement, start/stop symbols, excluded sections and version lookup.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "olib/olib.h"
#include "olib/olib_link.h"
#include "test_util.h"

namespace {

using olib_test::bare_handle;

// What the call-backs were told, one line per call.
std::vector<std::string> g_log;

// Indexes the array by the enumerator's value, so the names must stay in the order of
// olib_link_hash_type, and t must be one of these eight types.
std::string type_name(olib_link_hash_type t) {
  static const char *const names[] = {"new",    "undef",  "undefweak", "defined",
                                      "defweak", "common", "indirect",  "warning"};
  return names[t];
}

void cb_multiple_definition(olib_link_info *, olib_link_hash_entry *, olib *, olib_section *, uint64_t) {
  g_log.push_back("mdef");
}
// Logs the type and size passed to the call-back, which are those of the incoming symbol: a common
// of 8 bytes over a definition gives "mcom:common:8", a definition over a common "mcom:defined:0".
void cb_multiple_common(olib_link_info *, olib_link_hash_entry *, olib *, olib_link_hash_type type, uint64_t size) {
  g_log.push_back("mcom:" + type_name(type) + ":" + std::to_string(size));
}
void cb_add_to_set(olib_link_info *, olib_link_hash_entry *, olib_reloc_code, olib *, olib_section *, uint64_t) {
  g_log.push_back("set");
}
void cb_constructor(olib_link_info *, bool ctor, const char *name, olib *, olib_section *, uint64_t) {
  g_log.push_back(std::string(ctor ? "ctor:" : "dtor:") + name);
}
void cb_warning(olib_link_info *, const char *text, const char *, olib *, olib_section *, uint64_t) {
  g_log.push_back(std::string("warn:") + text);
}
// Logs the format string as it is and never reads the arguments, so expected messages keep their
// %pB and %pA.
void cb_einfo(const char *fmt, ...) { g_log.push_back(std::string("einfo:") + fmt); }
// Returning true lets the link go on after the notice.
bool cb_notice(olib_link_info *, olib_link_hash_entry *h, olib_link_hash_entry *, olib *, olib_section *, uint64_t,
               uint32_t) {
  g_log.push_back(std::string("notice:") + h->root.string);
  return true;
}
void cb_unattached(olib_link_info *, const char *name, olib *, olib_section *, uint64_t) {
  g_log.push_back(std::string("unattached:") + name);
}

// Built once by a lambda called on the spot and shared by all fixtures. Call-backs not set here
// stay null, so a test that reaches another one has to add it.
const olib_link_callbacks kCallbacks = [] {
  olib_link_callbacks c{};
  c.multiple_definition = cb_multiple_definition;
  c.multiple_common = cb_multiple_common;
  c.add_to_set = cb_add_to_set;
  c.constructor = cb_constructor;
  c.warning = cb_warning;
  c.notice = cb_notice;
  c.einfo = cb_einfo;
  c.unattached_reloc = cb_unattached;
  return c;
}();

// Puts a comma between entries: two calls give "mdef,set", and an empty log gives "", which the
// tests use to check that nothing was reported.
std::string joined(const std::vector<std::string> &v) {
  std::string s;
  for (const auto &x : v) s += (s.empty() ? "" : ",") + x;
  return s;
}

// An input object with a .text section.
struct input {
  bare_handle h{&binary_vec};
  olib_section *text;
  explicit input(const char *name) {
    h.obj->filename = name;
    h.obj->format = olib_object;
    text = olib_make_section_with_flags(h.obj, ".text", SEC_CODE | SEC_HAS_CONTENTS);
  }
};

// A link into a generic table of a bare output.
struct link_fixture {
  // The destructor's body runs before the members are destroyed, so the link table is freed while
  // the output handle still exists.
  bare_handle out{&binary_vec};
  olib_link_info info{};
  input a{"a.o"}, b{"b.o"};
  olib_hash_table wrap{};

  link_fixture() {
    // Each new fixture empties the shared log. A test that makes a second fixture therefore loses
    // the reports of the first and must check them before that.
    g_log.clear();
    info.callbacks = &kCallbacks;
    info.output = out.obj;
    info.hash = _olib_generic_link_hash_table_create(out.obj);
  }
  ~link_fixture() {
    // The table hangs on the output handle, so that pointer tells whether there is one to free.
    // wrap has memory only if wrap_names was called.
    if (out.obj->link_hash != nullptr) _olib_generic_link_hash_table_free(out.obj);
    if (wrap.memory != nullptr) olib_hash_table_free(&wrap);
  }
  void wrap_names(std::initializer_list<const char *> names) {
    olib_hash_table_init(&wrap, olib_hash_newfunc, sizeof(olib_hash_entry));
    for (const char *n : names) olib_hash_lookup(&wrap, n, true, true);
    info.wrap_hash = &wrap;
  }
  // Adds one symbol as an input's symbol reader would. The value is an offset for a definition and
  // the size for a common; string is the target of an indirection or the text of a warning.
  bool add(olib *obj, const char *name, uint32_t flags, olib_section *sec, uint64_t value = 0,
           const char *string = nullptr) {
    return _olib_generic_link_add_one_symbol(&info, obj, name, flags, sec, value, string, false, false, nullptr);
  }
  // Never creates an entry, so an unknown name gives null. With follow set, the result is the
  // entry at the end of any indirections or warnings instead of the one stored under the name.
  olib_link_hash_entry *lookup(const char *name, bool follow = false) {
    return olib_link_hash_lookup(info.hash, name, false, false, follow);
  }
  // Gives the type of the entry itself, then the type reached by following it. An indirection to
  // an undefined target reads "indirect/undef", and a plain definition "defined/defined".
  std::string state(const char *name) {
    olib_link_hash_entry *top = lookup(name);
    if (top == nullptr) return "absent";
    return type_name(top->type) + "/" + type_name(lookup(name, true)->type);
  }
};

// The kinds of symbol the table distinguishes, as (flags, section, value,
// string) of an input symbol named "sym".
enum kind { K_NEW, K_UNDEF, K_UNDEFWEAK, K_DEF, K_DEFWEAK, K_COMMON, K_INDIRECT, K_WARNING, K_SET };

// Adds "sym" as the given kind. The last three arguments matter only to indirections, warnings and
// commons, so the caller can pass different ones for the two objects and tell from the log whose
// symbol was reported.
bool add_kind(link_fixture &f, input &in, kind k, const char *indirect_target, const char *warning_text,
              uint64_t common_size) {
  switch (k) {
    // Nothing is added, so a row with this existing kind tests the incoming symbol against a name
    // the table has not seen.
    case K_NEW: return true;
    case K_UNDEF: return f.add(in.h.obj, "sym", 0, olib_und_section_ptr);
    case K_UNDEFWEAK: return f.add(in.h.obj, "sym", SYM_WEAK, olib_und_section_ptr);
    case K_DEF: return f.add(in.h.obj, "sym", SYM_GLOBAL, in.text, 0x10);
    case K_DEFWEAK: return f.add(in.h.obj, "sym", SYM_WEAK, in.text, 0x10);
    case K_COMMON: return f.add(in.h.obj, "sym", SYM_GLOBAL, olib_com_section_ptr, common_size);
    case K_INDIRECT: return f.add(in.h.obj, "sym", SYM_INDIRECT, olib_ind_section_ptr, 0, indirect_target);
    case K_WARNING: return f.add(in.h.obj, "sym", SYM_WARNING, olib_abs_section_ptr, 0, warning_text);
    case K_SET: return f.add(in.h.obj, "sym", SYM_CONSTRUCTOR, in.text, 0x30);
  }
  return false;
}

// Every pair of an entry's kind (made by a first object) and an incoming
// symbol's kind (from a second object): the entry's kind afterwards, as
// seen without and with following indirections, and what was reported.
struct action_row {
  // The incoming kind is written first, although the existing one is added first: {K_DEF, K_UNDEF}
  // is a definition that arrives at an undefined entry.
  kind incoming;
  kind existing;
  const char *state;
  const char *calls;
};

// Eight incoming kinds against eight existing ones, 64 rows. A warning stored first is given when
// a reference arrives ("warn:first") and its entry stays. A warning that arrives at an undefined
// name is given at once ("warn:second") and leaves the entry undefined.
const action_row kActionRows[] = {
    {K_UNDEF, K_NEW, "undef/undef", ""},
    {K_UNDEF, K_UNDEF, "undef/undef", ""},
    {K_UNDEF, K_UNDEFWEAK, "undef/undef", ""},
    {K_UNDEF, K_DEF, "defined/defined", ""},
    {K_UNDEF, K_DEFWEAK, "defweak/defweak", ""},
    {K_UNDEF, K_COMMON, "common/common", ""},
    {K_UNDEF, K_INDIRECT, "indirect/undef", ""},
    {K_UNDEF, K_WARNING, "warning/undef", "warn:first"},
    {K_UNDEFWEAK, K_NEW, "undefweak/undefweak", ""},
    {K_UNDEFWEAK, K_UNDEF, "undef/undef", ""},
    {K_UNDEFWEAK, K_UNDEFWEAK, "undefweak/undefweak", ""},
    {K_UNDEFWEAK, K_DEF, "defined/defined", ""},
    {K_UNDEFWEAK, K_DEFWEAK, "defweak/defweak", ""},
    {K_UNDEFWEAK, K_COMMON, "common/common", ""},
    {K_UNDEFWEAK, K_INDIRECT, "indirect/undef", ""},
    {K_UNDEFWEAK, K_WARNING, "warning/undefweak", "warn:first"},
    {K_DEF, K_NEW, "defined/defined", ""},
    {K_DEF, K_UNDEF, "defined/defined", ""},
    {K_DEF, K_UNDEFWEAK, "defined/defined", ""},
    {K_DEF, K_DEF, "defined/defined", "mdef"},
    {K_DEF, K_DEFWEAK, "defined/defined", ""},
    {K_DEF, K_COMMON, "defined/defined", "mcom:defined:0"},
    {K_DEF, K_INDIRECT, "indirect/undef", "mdef"},
    {K_DEF, K_WARNING, "warning/defined", ""},
    {K_DEFWEAK, K_NEW, "defweak/defweak", ""},
    {K_DEFWEAK, K_UNDEF, "defweak/defweak", ""},
    {K_DEFWEAK, K_UNDEFWEAK, "defweak/defweak", ""},
    {K_DEFWEAK, K_DEF, "defined/defined", ""},
    {K_DEFWEAK, K_DEFWEAK, "defweak/defweak", ""},
    {K_DEFWEAK, K_COMMON, "common/common", ""},
    {K_DEFWEAK, K_INDIRECT, "indirect/undef", ""},
    {K_DEFWEAK, K_WARNING, "warning/defweak", ""},
    {K_COMMON, K_NEW, "common/common", ""},
    {K_COMMON, K_UNDEF, "common/common", ""},
    {K_COMMON, K_UNDEFWEAK, "common/common", ""},
    {K_COMMON, K_DEF, "defined/defined", "mcom:common:8"},
    {K_COMMON, K_DEFWEAK, "common/common", ""},
    {K_COMMON, K_COMMON, "common/common", "mcom:common:8"},
    {K_COMMON, K_INDIRECT, "indirect/common", ""},
    {K_COMMON, K_WARNING, "warning/common", "warn:first"},
    {K_INDIRECT, K_NEW, "indirect/undef", ""},
    {K_INDIRECT, K_UNDEF, "indirect/undef", ""},
    {K_INDIRECT, K_UNDEFWEAK, "indirect/undef", ""},
    {K_INDIRECT, K_DEF, "defined/defined", "mdef"},
    {K_INDIRECT, K_DEFWEAK, "indirect/undef", ""},
    {K_INDIRECT, K_COMMON, "indirect/undef", "mcom:indirect:0"},
    {K_INDIRECT, K_INDIRECT, "indirect/undef", "mdef"},
    {K_INDIRECT, K_WARNING, "warning/undef", ""},
    {K_WARNING, K_NEW, "warning/new", ""},
    {K_WARNING, K_UNDEF, "undef/undef", "warn:second"},
    {K_WARNING, K_UNDEFWEAK, "warning/undefweak", ""},
    {K_WARNING, K_DEF, "warning/defined", ""},
    {K_WARNING, K_DEFWEAK, "warning/defweak", ""},
    {K_WARNING, K_COMMON, "common/common", "warn:second"},
    {K_WARNING, K_INDIRECT, "warning/undef", ""},
    {K_WARNING, K_WARNING, "warning/new", ""},
    {K_SET, K_NEW, "new/new", "set"},
    {K_SET, K_UNDEF, "undef/undef", "set"},
    {K_SET, K_UNDEFWEAK, "undefweak/undefweak", "set"},
    {K_SET, K_DEF, "defined/defined", "set"},
    {K_SET, K_DEFWEAK, "defweak/defweak", "set"},
    {K_SET, K_COMMON, "common/common", "set"},
    {K_SET, K_INDIRECT, "indirect/undef", "set"},
    {K_SET, K_WARNING, "warning/new", "set"},
};

TEST(LinkHash, ActionTableCoversEveryPairOfKinds) {
  // Indexed by kind for the failure message, so the order must follow the enum.
  const char *const kinds[] = {"new", "undef", "undefweak", "def", "defweak", "common", "indirect", "warning", "set"};
  for (const action_row &row : kActionRows) {
    // A fresh table for each row, so that no entry or undefined list carries over from the row
    // before.
    link_fixture f;
    ASSERT_TRUE(add_kind(f, f.a, row.existing, "tgt", "first", 4));
    // Drops whatever the first symbol reported; only the calls caused by the incoming one are
    // compared.
    g_log.clear();
    // A second indirection (to another target) is a multiple definition.
    EXPECT_TRUE(add_kind(f, f.b, row.incoming, "tgt2", "second", 8));
    const std::string where = std::string(kinds[row.incoming]) + " over " + kinds[row.existing];
    EXPECT_EQ(f.state("sym"), row.state) << where;
    EXPECT_EQ(joined(g_log), row.calls) << where;
  }
}

// Repeating an indirection to the same target is accepted silently. Only the third symbol, which
// names another target, is reported as a multiple definition.
TEST(LinkHash, SameIndirectionTwiceIsNoMultipleDefinition) {
  link_fixture f;
  ASSERT_TRUE(f.add(f.a.h.obj, "sym", SYM_INDIRECT, olib_ind_section_ptr, 0, "tgt"));
  ASSERT_TRUE(f.add(f.b.h.obj, "sym", SYM_INDIRECT, olib_ind_section_ptr, 0, "tgt"));
  EXPECT_EQ(joined(g_log), "");
  ASSERT_TRUE(f.add(f.b.h.obj, "sym", SYM_INDIRECT, olib_ind_section_ptr, 0, "other"));
  EXPECT_EQ(joined(g_log), "mdef");
}

TEST(LinkHash, DefinitionsTakeTheirSectionAndValue) {
  link_fixture f;
  ASSERT_TRUE(f.add(f.a.h.obj, "sym", SYM_WEAK, f.a.text, 0x10));
  ASSERT_TRUE(f.add(f.b.h.obj, "sym", SYM_GLOBAL, f.b.text, 0x20));
  // The pointer is kept across the next add on purpose: the entry is expected to be updated in
  // place, not replaced.
  olib_link_hash_entry *h = f.lookup("sym");
  EXPECT_EQ(h->u.def.section, f.b.text);
  EXPECT_EQ(h->u.def.value, 0x20u);
  // A weak definition after the strong one changes nothing.
  ASSERT_TRUE(f.add(f.a.h.obj, "sym", SYM_WEAK, f.a.text, 0x30));
  EXPECT_EQ(h->u.def.section, f.b.text);
  EXPECT_EQ(h->u.def.value, 0x20u);
}

// Sizes of successive commons: the final size and alignment power.
struct common_row {
  // Sizes are added in this order from one object. The expected power is the size's base-2
  // logarithm rounded up, but at most 4: 3 gives 2, 5 gives 3, and 1000 gives 4 where the size
  // alone would ask for 10.
  std::vector<uint64_t> sizes;
  uint64_t size;
  unsigned power;
};

TEST(LinkHash, CommonsKeepTheLargestSize) {
  const common_row rows[] = {
      {{4, 16}, 16, 4}, {{16, 4}, 16, 4}, {{3}, 3, 2}, {{1000}, 1000, 4}, {{1}, 1, 0}, {{2, 5}, 5, 3},
  };
  for (const common_row &row : rows) {
    link_fixture f;
    std::string name;
    for (uint64_t s : row.sizes) {
      name += std::to_string(s) + " ";
      ASSERT_TRUE(f.add(f.a.h.obj, "c", SYM_GLOBAL, olib_com_section_ptr, s));
    }
    olib_link_hash_entry *h = f.lookup("c");
    ASSERT_EQ(h->type, olib_link_hash_common) << name;
    EXPECT_EQ(h->u.c.size, row.size) << name;
    EXPECT_EQ(h->u.c.p->alignment_power, row.power) << name;
    EXPECT_STREQ(h->u.c.p->section->name, "COMMON") << name;
    // The common is given a section named COMMON in the object that brought it, not in the output.
    EXPECT_EQ(h->u.c.p->section->owner, f.a.h.obj) << name;
    EXPECT_NE(h->u.c.p->section->flags & SEC_ALLOC, 0u) << name;
  }
}

TEST(LinkHash, CommonsGoOnTheUndefinedList) {
  link_fixture f;
  ASSERT_TRUE(f.add(f.a.h.obj, "u", 0, olib_und_section_ptr));
  ASSERT_TRUE(f.add(f.a.h.obj, "c", SYM_GLOBAL, olib_com_section_ptr, 4));
  ASSERT_TRUE(f.add(f.a.h.obj, "w", SYM_WEAK, olib_und_section_ptr));
  std::string list;
  // Walks the list from its head and stops at the recorded tail, so the test checks that both ends
  // agree.
  for (olib_link_hash_entry *h = f.info.hash->undefs; h != nullptr; h = h->u.undef.next) {
    list += h->root.string;
    if (h == f.info.hash->undefs_tail) break;
  }
  // The list keeps the order of arrival. The weak reference added last is not on it, while the
  // common is, next to the strong reference.
  EXPECT_EQ(list, "uc");
}

TEST(LinkHash, RepairDropsWeakAndNewEntriesFromTheUndefinedList) {
  link_fixture f;
  for (const char *n : {"a", "b", "c"}) ASSERT_TRUE(f.add(f.a.h.obj, n, 0, olib_und_section_ptr));
  // The types are changed behind the table's back, which leaves two stale entries on the list for
  // the repair to find.
  f.lookup("b")->type = olib_link_hash_undefweak;
  f.lookup("c")->type = olib_link_hash_new;
  olib_link_repair_undef_list(f.info.hash);
  EXPECT_EQ(f.info.hash->undefs, f.lookup("a"));
  // The tail must move back to a as well; if it stayed on a dropped entry, later additions would
  // be chained behind an entry that is off the list.
  EXPECT_EQ(f.info.hash->undefs_tail, f.lookup("a"));
  EXPECT_EQ(f.lookup("a")->u.undef.next, nullptr);
}

// A name looked up as a reference (undefined) or as a definition, with
// "foo" in the wrap list: the entry it lands on.
struct wrap_row {
  // A wrap_char of '\0' means that names carry no prefix. The entry field is the full name under
  // which the symbol must be found afterwards.
  char wrap_char;
  const char *name;
  bool reference;
  const char *entry;
};

// Only references are redirected; definitions keep their own names. With '_' as the prefix,
// "___real_foo" loses one underscore, "__real_foo" becomes "foo", and the prefix is put back to
// give "_foo".
TEST(LinkHash, WrappedLookups) {
  const wrap_row rows[] = {
      {'\0', "foo", true, "__wrap_foo"},
      {'\0', "__real_foo", true, "foo"},
      {'\0', "foo", false, "foo"},
      {'\0', "__real_foo", false, "__real_foo"},
      {'\0', "bar", true, "bar"},
      {'\0', "__real_bar", true, "__real_bar"},
      {'\0', "__wrap_foo", true, "__wrap_foo"},
      {'\0', "", true, ""},
      // A prefix character is skipped and kept in front of the result.
      {'_', "_foo", true, "___wrap_foo"},
      {'_', "___real_foo", true, "_foo"},
      {'_', "_foo", false, "_foo"},
      {'_', "_", true, "_"},
  };
  for (const wrap_row &row : rows) {
    link_fixture f;
    f.wrap_names({"foo"});
    f.info.wrap_char = row.wrap_char;
    const uint32_t flags = row.reference ? 0u : uint32_t{SYM_GLOBAL};
    ASSERT_TRUE(f.add(f.a.h.obj, row.name, flags, row.reference ? olib_und_section_ptr : f.a.text)) << row.name;
    olib_link_hash_entry *h = f.lookup(row.entry);
    ASSERT_NE(h, nullptr) << row.name;
    EXPECT_EQ(h->type, row.reference ? olib_link_hash_undefined : olib_link_hash_defined) << row.name;
    // A count of one shows that the symbol went to the expected entry only and that no second
    // entry was made under the name as written.
    EXPECT_EQ(f.info.hash->table.count, 1u) << row.name;
  }
}

TEST(LinkHash, UnwrapFindsTheWrappedName) {
  link_fixture f;
  f.wrap_names({"foo"});
  for (const char *n : {"foo", "__wrap_foo", "__wrap_bar"}) ASSERT_TRUE(f.add(f.a.h.obj, n, SYM_GLOBAL, f.a.text));
  // Only __wrap_foo leads to another entry. bar is not in the wrap list, and foo has no __wrap_ in
  // front, so both of those come back unchanged.
  EXPECT_EQ(unwrap_hash_lookup(&f.info, f.a.h.obj, f.lookup("__wrap_foo")), f.lookup("foo"));
  EXPECT_EQ(unwrap_hash_lookup(&f.info, f.a.h.obj, f.lookup("__wrap_bar")), f.lookup("__wrap_bar"));
  EXPECT_EQ(unwrap_hash_lookup(&f.info, f.a.h.obj, f.lookup("foo")), f.lookup("foo"));
  // With a prefix character: skipped, then put back in front of the name.
  link_fixture g;
  g.wrap_names({"foo"});
  g.info.wrap_char = '_';
  for (const char *n : {"_foo", "___wrap_foo"}) ASSERT_TRUE(g.add(g.a.h.obj, n, SYM_GLOBAL, g.a.text));
  EXPECT_EQ(unwrap_hash_lookup(&g.info, g.a.h.obj, g.lookup("___wrap_foo")), g.lookup("_foo"));
  // The entry's own string must read the same after the lookup, since the table finds entries by
  // it.
  EXPECT_STREQ(g.lookup("___wrap_foo")->root.string, "___wrap_foo");
}

TEST(LinkHash, StoredWarningIsGivenOnceAtTheFirstReference) {
  link_fixture f;
  ASSERT_TRUE(f.add(f.a.h.obj, "sym", SYM_GLOBAL, f.a.text));
  ASSERT_TRUE(f.add(f.a.h.obj, "sym", SYM_WARNING, olib_abs_section_ptr, 0, "do not use"));
  // Nothing has referred to sym yet, so the text is only stored with the entry.
  EXPECT_EQ(joined(g_log), "");
  ASSERT_TRUE(f.add(f.b.h.obj, "sym", 0, olib_und_section_ptr));
  // The second reference must stay silent: the text is given once and not again for each
  // reference.
  ASSERT_TRUE(f.add(f.b.h.obj, "sym", 0, olib_und_section_ptr));
  EXPECT_EQ(joined(g_log), "warn:do not use");
  EXPECT_EQ(f.lookup("sym", true)->type, olib_link_hash_defined);
}

TEST(LinkHash, WarningForAReferencedNameIsGivenAtOnce) {
  link_fixture f;
  ASSERT_TRUE(f.add(f.a.h.obj, "sym", SYM_GLOBAL, f.a.text));
  ASSERT_TRUE(f.add(f.b.h.obj, "sym", 0, olib_und_section_ptr));
  ASSERT_TRUE(f.add(f.a.h.obj, "sym", SYM_WARNING, olib_abs_section_ptr, 0, "do not use"));
  EXPECT_EQ(joined(g_log), "warn:do not use");
  // Once the text has been given there is nothing left to store, so the entry stays a plain
  // definition and does not turn into a warning entry.
  EXPECT_EQ(f.lookup("sym")->type, olib_link_hash_defined);
  // With the compiler plug-in active, only a reference from real code counts.
  link_fixture g;
  g.info.plugin_active = 1;
  ASSERT_TRUE(g.add(g.a.h.obj, "sym", SYM_GLOBAL, g.a.text));
  ASSERT_TRUE(g.add(g.b.h.obj, "sym", 0, olib_und_section_ptr));
  ASSERT_TRUE(g.add(g.a.h.obj, "sym", SYM_WARNING, olib_abs_section_ptr, 0, "do not use"));
  EXPECT_EQ(joined(g_log), "");
  // The same three symbols now leave a warning entry, because the reference seen so far does not
  // count and the text is kept for a later one.
  EXPECT_EQ(g.lookup("sym")->type, olib_link_hash_warning);
}

// Indirections that would lead back to themselves.
TEST(LinkHash, IndirectionLoopsAreRefused) {
  const std::vector<std::pair<const char *, const char *>> chains[] = {
      {{"a", "b"}, {"b", "a"}},
      {{"a", "a"}},
      {{"a", "b"}, {"b", "c"}, {"c", "a"}},
  };
  for (const auto &chain : chains) {
    link_fixture f;
    bool last = true;
    std::string name;
    for (const auto &[from, to] : chain) {
      name += std::string(from) + ">" + to + " ";
      // Only the result of the last add is kept, because the earlier links of a chain do not yet
      // close the loop. In a>b, b>c, c>a it is the third that must be refused.
      last = f.add(f.a.h.obj, from, SYM_INDIRECT, olib_ind_section_ptr, 0, to);
    }
    EXPECT_FALSE(last) << name;
    EXPECT_EQ(olib_get_error(), olib_error_invalid_operation) << name;
    // Cleared so that the next chain cannot pass on the error left by this one.
    olib_set_error(olib_error_no_error);
  }
}

TEST(LinkHash, NoticeTableNamesAreReported) {
  link_fixture f;
  olib_hash_table notice{};
  olib_hash_table_init(&notice, olib_hash_newfunc, sizeof(olib_hash_entry));
  olib_hash_lookup(&notice, "watched", true, false);
  // Names in this table are reported when a symbol of that name is added; "other" is not in it and
  // leaves no trace in the log.
  f.info.notice_hash = &notice;
  ASSERT_TRUE(f.add(f.a.h.obj, "watched", 0, olib_und_section_ptr));
  ASSERT_TRUE(f.add(f.a.h.obj, "other", 0, olib_und_section_ptr));
  EXPECT_EQ(joined(g_log), "notice:watched");
  olib_hash_table_free(&notice);
}

TEST(LinkHash, CollectReportsConstructorShapedNames) {
  const std::pair<const char *, const char *> rows[] = {
      {"_GLOBAL_$I$main", "ctor:_GLOBAL_$I$main"}, {"__GLOBAL_.D.x", "dtor:__GLOBAL_.D.x"},
      {"_GLOBAL_$I.", ""},                          {"_GLOBAL_", ""},
      {"_GLOBAL_$", ""},                            {"GLOBAL_$I$", ""},
  };
  for (const auto &[name, expected] : rows) {
    link_fixture f;
    // Called directly, not through the fixture's add, because the second flag, which asks for
    // constructor names to be collected, is off there.
    ASSERT_TRUE(_olib_generic_link_add_one_symbol(&f.info, f.a.h.obj, name, SYM_GLOBAL, f.a.text, 0, nullptr, false,
                                                  true, nullptr));
    EXPECT_EQ(joined(g_log), expected) << name;
  }
}

TEST(LinkHash, TraversePassesWarningsAsTheirRealEntry) {
  link_fixture f;
  ASSERT_TRUE(f.add(f.a.h.obj, "sym", SYM_GLOBAL, f.a.text));
  ASSERT_TRUE(f.add(f.a.h.obj, "sym", SYM_WARNING, olib_abs_section_ptr, 0, "w"));
  std::vector<olib_link_hash_type> seen;
  olib_link_hash_traverse(
      f.info.hash,
      [](olib_link_hash_entry *h, void *data) {
        static_cast<std::vector<olib_link_hash_type> *>(data)->push_back(h->type);
        return true;
      },
      &seen);
  // The warning entry and the real entry behind it count as one symbol, so the visitor must be
  // called once, with the definition.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], olib_link_hash_defined);
}

// ---------------------------------------------------------------------------
// Link-once sections.

struct once_row {
  // The mode says how a second section of the same name is judged; first and second are the
  // contents of the two sections, and their lengths are the section sizes.
  uint32_t mode;
  std::string first, second;  // contents
  const char *message;        // the einfo format, or "" for none
};

// Two objects each bring a section of the same name. The mode decides only whether a message is
// given; in each row the first section is kept and the second dropped. Sizes are compared before
// contents, so "ab" against "abc" reports a different size.
TEST(AlreadyLinked, DuplicateLinkOnceSections) {
  const once_row rows[] = {
      {SEC_LINK_DUPLICATES_DISCARD, "ab", "xyz", ""},
      {SEC_LINK_DUPLICATES_ONE_ONLY, "ab", "ab", "einfo:%pB: ignoring duplicate section `%pA'\n"},
      {SEC_LINK_DUPLICATES_SAME_SIZE, "ab", "xy", ""},
      {SEC_LINK_DUPLICATES_SAME_SIZE, "ab", "xyz", "einfo:%pB: duplicate section `%pA' has different size\n"},
      {SEC_LINK_DUPLICATES_SAME_CONTENTS, "", "", ""},
      {SEC_LINK_DUPLICATES_SAME_CONTENTS, "ab", "ab", ""},
      {SEC_LINK_DUPLICATES_SAME_CONTENTS, "ab", "ac",
       "einfo:%pB: duplicate section `%pA' has different contents\n"},
      {SEC_LINK_DUPLICATES_SAME_CONTENTS, "ab", "abc", "einfo:%pB: duplicate section `%pA' has different size\n"},
  };
  for (const once_row &row : rows) {
    link_fixture f;
    // The table is shared by all links, so it is set up and freed for each row; otherwise a later
    // row would meet the sections of an earlier one.
    ASSERT_TRUE(_olib_section_already_linked_table_init());
    olib_section *secs[2];
    const std::string *data[2] = {&row.first, &row.second};
    input *owners[2] = {&f.a, &f.b};
    for (int i = 0; i < 2; i++) {
      secs[i] = olib_make_section_with_flags(owners[i]->h.obj, ".gnu.linkonce.t.x",
                                             SEC_LINK_ONCE | row.mode | SEC_HAS_CONTENTS | SEC_IN_MEMORY);
      // The section points straight into the row's string, which outlives the link, and
      // SEC_IN_MEMORY marks the contents as already loaded.
      secs[i]->contents = reinterpret_cast<uint8_t *>(const_cast<char *>(data[i]->data()));
      secs[i]->size = data[i]->size();
    }
    const std::string name = std::to_string(row.mode >> 18) + " " + row.first + "/" + row.second;
    // False means that the section is the first of its name and stays in the link; true means that
    // it was dropped as a duplicate.
    EXPECT_FALSE(_olib_generic_section_already_linked(f.a.h.obj, secs[0], &f.info)) << name;
    EXPECT_TRUE(_olib_generic_section_already_linked(f.b.h.obj, secs[1], &f.info)) << name;
    EXPECT_EQ(joined(g_log), row.message) << name;
    // A dropped section is sent to the absolute section and remembers the one kept in its place,
    // while the kept section is still unplaced.
    EXPECT_EQ(secs[1]->output_section, olib_abs_section_ptr) << name;
    EXPECT_EQ(olib_rare(secs[1]).kept_section, secs[0]) << name;
    EXPECT_EQ(secs[0]->output_section, nullptr) << name;
    _olib_section_already_linked_table_free();
  }
}

// Two flag sets that must be ignored: sections without SEC_LINK_ONCE, and those that have it but
// are groups. Both sections of each pair stay, although they share a name.
TEST(AlreadyLinked, OnlyLinkOnceSectionsOutsideGroupsTakePart) {
  link_fixture f;
  ASSERT_TRUE(_olib_section_already_linked_table_init());
  for (uint32_t flags : {uint32_t{0}, uint32_t{SEC_LINK_ONCE | SEC_GROUP}}) {
    // The second round needs new sections in objects that already have a .x from the first, hence
    // the call that makes one even if the name exists.
    olib_section *s1 = olib_make_section_anyway_with_flags(f.a.h.obj, ".x", flags);
    olib_section *s2 = olib_make_section_anyway_with_flags(f.b.h.obj, ".x", flags);
    EXPECT_FALSE(_olib_generic_section_already_linked(f.a.h.obj, s1, &f.info)) << flags;
    EXPECT_FALSE(_olib_generic_section_already_linked(f.b.h.obj, s2, &f.info)) << flags;
  }
  _olib_section_already_linked_table_free();
}

// ---------------------------------------------------------------------------
// Commons, start/stop symbols, excluded sections.

TEST(LinkSymbols, CommonIsPlacedAtItsAlignment) {
  link_fixture f;
  ASSERT_TRUE(f.add(f.a.h.obj, "c", SYM_GLOBAL, olib_com_section_ptr, 8));
  olib_link_hash_entry *h = f.lookup("c");
  // The section already holds 5 bytes. Alignment 2^3 moves the symbol up to offset 8, and its 8
  // bytes bring the section to 16.
  h->u.c.p->alignment_power = 3;
  olib_section *sec = h->u.c.p->section;
  sec->size = 5;
  // Both flags are set so that the last check can see them cleared: once the symbol has its place,
  // the section is plain allocated space without contents.
  sec->flags |= SEC_IS_COMMON | SEC_HAS_CONTENTS;
  ASSERT_TRUE(olib_generic_define_common_symbol(f.out.obj, &f.info, h));
  EXPECT_EQ(h->type, olib_link_hash_defined);
  EXPECT_EQ(h->u.def.section, sec);
  EXPECT_EQ(h->u.def.value, 8u);
  EXPECT_EQ(sec->size, 16u);
  EXPECT_EQ(sec->alignment_power, 3u);
  EXPECT_EQ(sec->flags & (SEC_IS_COMMON | SEC_HAS_CONTENTS | SEC_ALLOC), uint32_t{SEC_ALLOC});
}

TEST(LinkSymbols, StartStopDefinesOnlyUndefinedNames) {
  link_fixture f;
  ASSERT_TRUE(f.add(f.a.h.obj, "__start_x", 0, olib_und_section_ptr));
  ASSERT_TRUE(f.add(f.a.h.obj, "__stop_x", SYM_WEAK, olib_und_section_ptr));
  ASSERT_TRUE(f.add(f.a.h.obj, "__start_y", SYM_GLOBAL, f.a.text, 4));
  olib_link_hash_entry *h = olib_generic_define_start_stop(&f.info, "__start_x", f.b.text);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->type, olib_link_hash_defined);
  EXPECT_EQ(h->u.def.section, f.b.text);
  EXPECT_EQ(h->u.def.value, 0u);
  // A weak reference counts as undefined too, so it is given the definition.
  EXPECT_NE(olib_generic_define_start_stop(&f.info, "__stop_x", f.b.text), nullptr);
  // Null tells the caller that nothing was defined. A name that is already defined keeps its
  // section, and a name nobody mentioned is not added to the table.
  EXPECT_EQ(olib_generic_define_start_stop(&f.info, "__start_y", f.b.text), nullptr);
  EXPECT_EQ(f.lookup("__start_y")->u.def.section, f.a.text);
  EXPECT_EQ(olib_generic_define_start_stop(&f.info, "__start_z", f.b.text), nullptr);
}

// An output section list with one excluded section between two others; a
// symbol defined in it moves to the neighbour that matches it best.
struct nearby_row {
  // Flags of the three output sections in address order, then the symbol's offset in its input
  // section and the name of the neighbour it must move to.
  uint32_t prev_flags, excluded_flags, next_flags;
  uint64_t value;
  const char *expected;
};

// Flags decide before addresses. With equal flags the address does: 0x14 lies below next at 0x20
// and goes to prev, 0x24 goes to next. In the row with two SEC_ALLOC sections prev wins, although
// next matches the excluded section exactly, because prev is loaded.
TEST(LinkSymbols, SymbolsOfExcludedSectionsMoveToANeighbour) {
  constexpr uint32_t data = SEC_ALLOC | SEC_LOAD;
  constexpr uint32_t rodata = SEC_ALLOC | SEC_LOAD | SEC_READONLY;
  constexpr uint32_t text = rodata | SEC_CODE;
  const nearby_row rows[] = {
      {data, rodata, rodata, 0, "next"},
      {rodata, data, data, 0, "next"},
      {data, data, rodata, 0x10, "prev"},
      {rodata, rodata, data, 0x10, "prev"},
      {text, rodata, rodata, 0, "next"},
      {rodata, text, text, 0, "next"},
      {rodata, rodata, text, 0x10, "prev"},
      {data, data, data, 0, "prev"},
      {data, data, data, 0x10, "next"},
      {data, SEC_ALLOC, SEC_ALLOC, 0, "prev"},
      {0, data, data, 0, "next"},
  };
  for (const nearby_row &row : rows) {
    link_fixture f;
    olib_section *prev = olib_make_section_with_flags(f.out.obj, "prev", row.prev_flags);
    olib_section *excl = olib_make_section_with_flags(f.out.obj, "excl", row.excluded_flags | SEC_EXCLUDE);
    olib_section *next = olib_make_section_with_flags(f.out.obj, "next", row.next_flags);
    prev->vma = 0x0;
    excl->vma = 0x10;
    next->vma = 0x20;
    // Take the excluded section out of the list.
    prev->next = next;
    // Only the neighbours are joined to each other. The excluded section keeps its own prev and
    // next pointers, which still show where it used to be.
    next->prev = prev;
    olib_section *in = olib_make_section_with_flags(f.a.h.obj, ".in", SEC_ALLOC);
    in->output_section = excl;
    // Puts the symbol's section at 0x10 + 4 = 0x14. If a symbol at 0x14 moves to next at 0x20, its
    // value becomes -0xc, and the sum must still be 0x14.
    in->output_offset = 4;
    ASSERT_TRUE(f.add(f.a.h.obj, "sym", SYM_GLOBAL, in, row.value));
    _olib_fix_excluded_sec_syms(f.out.obj, &f.info);
    olib_link_hash_entry *h = f.lookup("sym");
    const std::string name = std::to_string(row.prev_flags) + "/" + std::to_string(row.excluded_flags) + "/" +
                             std::to_string(row.next_flags) + "@" + std::to_string(row.value);
    ASSERT_NE(h->u.def.section, nullptr) << name;
    EXPECT_STREQ(h->u.def.section->name, row.expected) << name;
    // The address stays the same.
    EXPECT_EQ(h->u.def.section->vma + h->u.def.value, 0x14 + row.value) << name;
  }
}

// ---------------------------------------------------------------------------
// Version-script lookup.

olib_elf_version_expr *match_patterns(olib_elf_version_expr_head *head, olib_elf_version_expr *prev,
                                      const char *name) {
  // Returns one match per call, starting after prev or at the head of the list when prev is null,
  // so a caller can step through all matches. A pattern matches if it is "*" or equals the name;
  // null ends the search.
  for (olib_elf_version_expr *e = prev != nullptr ? prev->next : head->list; e != nullptr; e = e->next) {
    if (std::strcmp(e->pattern, "*") == 0 || std::strcmp(e->pattern, name) == 0) return e;
  }
  return nullptr;
}

TEST(VersionLookup, LiteralGlobalsBeatStarLocals) {
  // The third value marks literal patterns: 1 for plain names and 0 for the wildcard. The lookup
  // prefers the former, so it has to agree with the pattern text.
  olib_elf_version_expr foo{nullptr, "foo", 1, 0, 0, 0};
  olib_elf_version_expr star{nullptr, "*", 0, 0, 0, 0};
  olib_elf_version_tree node{};
  node.name = "V1";
  node.globals.list = &foo;
  node.locals.list = &star;
  node.match = match_patterns;
  // Starts as true, so that the false expected for foo can only have been written by the lookup.
  bool hide = true;
  EXPECT_EQ(olib_find_version_for_sym(&node, "foo", &hide), &node);
  EXPECT_FALSE(hide);
  // The lookup also marks the expression that matched, which records that the script's entry was
  // used.
  EXPECT_TRUE(foo.script);
  // bar matches only the local "*", so the node is still returned, but with the symbol to be
  // hidden.
  EXPECT_EQ(olib_find_version_for_sym(&node, "bar", &hide), &node);
  EXPECT_TRUE(hide);
  EXPECT_TRUE(olib_hide_sym_by_version(&node, "bar"));
  EXPECT_FALSE(olib_hide_sym_by_version(&node, "foo"));
  // A literal local name wins over a global wildcard of another node.
  olib_elf_version_expr gstar{nullptr, "*", 0, 0, 0, 0};
  olib_elf_version_expr lbar{nullptr, "bar", 1, 0, 0, 0};
  olib_elf_version_tree second{};
  second.globals.list = &gstar;
  second.locals.list = &lbar;
  second.match = match_patterns;
  // Without its local wildcard the first node matches nothing but foo, so the lookups of bar and
  // baz have to go on to the second node.
  node.locals.list = nullptr;
  node.next = &second;
  EXPECT_EQ(olib_find_version_for_sym(&node, "bar", &hide), &second);
  EXPECT_TRUE(hide);
  // baz matches only the second node's global wildcard, so it stays visible, unlike bar, which the
  // same node lists by name as local.
  EXPECT_EQ(olib_find_version_for_sym(&node, "baz", &hide), &second);
  EXPECT_FALSE(hide);
  // An empty version tree gives no version at all.
  EXPECT_EQ(olib_find_version_for_sym(nullptr, "baz", &hide), nullptr);
}

}  // namespace
