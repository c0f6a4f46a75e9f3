// Symbols, the symbol table, value resolution and numeric local labels.
//
// Local-label names (".L..." and friends) get a small `asm_local_symbol`
// that holds only section, frag and value; anything that needs more converts
// it into a full `asm_symbol`.  Lookups never allocate: the target's name
// canonicalisation (dropping a "/data" suffix) is done by looking up a prefix
// of the name.  Resolution is provisional until the object writer sets
// `finalize_syms`; only then are values stored and errors reported.
#include "kiv/symbols.h"

#include <cinttypes>
#include <unordered_map>

#include "kiv/config/tc-aarch64.h"
#include "kiv/frags.h"
#include "kiv/hash.h"
#include "kiv/read.h"
#include "support/xmalloc.h"

// Head and tail of the chain of full symbols, linked both ways through next and previous.
// Unconverted mini symbols are not on it; they are reached through the table of local names or
// through whoever holds a pointer to them. Both are null while the chain is empty.
asm_symbol* symbol_rootP;
asm_symbol* symbol_lastP;
asm_symbol abs_symbol;
// Stands for the current location. dot_symbol_init gives it SYMF_FORWARD_REF, so that
// symbol_clone_if_forward_ref swaps it for a temporary symbol fixed at the place where the
// expression is used; symbol_clone aborts on it.
asm_symbol dot_symbol;
// While zero, resolve_symbol_value gives provisional answers that it works out anew, because frag
// addresses may still change. Once nonzero, the same function stores values, sets SYMF_RESOLVED
// and reports errors.
int finalize_syms;
// Once nonzero, symbol_new aborts. As local_symbol_convert goes through symbol_new, a mini symbol
// that is still unconverted at that point can no longer become a full one, so setters that need a
// full symbol must have run on it before.
int symbol_table_frozen;

static asm_hash_table* sy_hash;
// Counts of mini symbols made and converted, for symbol_print_statistics; no decision rests on
// them.
static unsigned long local_symbol_count;
static unsigned long local_symbol_conversion_count;
// Depth of the recursive walks over symbol values.
static int resolution_depth;

// While addresses still move a symbol's value is worked out afresh each
// time it is asked for, but no address moves within one outermost walk: in
// it, the value of an operator symbol that several others use is worked out
// once.  Without that a chain a1 = a0 + a0, a2 = a1 + a1, ... would take
// 2^n steps on every pass of relaxation.  Copying an expression that uses
// such symbols (symbol_clone_if_forward_ref) likewise copies each once,
// by whether it was reached through a forward reference.
static std::unordered_map<const asm_symbol*, valueT> values_this_walk;
// Indexed by whether the caller asked for a forward copy (0 or 1). The two must stay apart because
// a forward copy looks volatile operands up again by name, so one original can give different
// copies for the two cases.
static std::unordered_map<const asm_symbol*, asm_symbol*> copies_this_walk[2];

namespace {
// Placed at the top of each recursive walk. It counts one level of nesting against a limit of 2000
// and, on the outermost level, empties what the previous walk remembered, since addresses or
// definitions may have changed in between.
struct resolution_guard : nesting_guard {
  resolution_guard()
      : nesting_guard(resolution_depth, 2000, N_("symbol definitions nested too deeply")) {
    // The base has already counted this level, so 1 means the outermost walk. Clearing on an inner
    // level would throw away the results that the walk in progress relies on to stay short.
    if (resolution_depth != 1) return;
    if (!values_this_walk.empty()) values_this_walk.clear();
    for (auto& copies : copies_this_walk)
      if (!copies.empty()) copies.clear();
  }
};
}  // namespace

// The \001 in the name marks a symbol as made by the assembler: S_IS_LOCAL treats a full symbol
// whose name holds that character as local, even when flag_keep_locals is set.
static const char temporary_name[] = {'L', '0', '\001', 0};
// Expression, line and other temporary symbols all bear the one temporary
// name; they share a single copy of it, made by the first of them.
static const char* saved_temporary_name;

// ---- Mini symbols and the table of local names ----

// Debug-heavy input defines hundreds of thousands of local labels.  Their
// table's chains run through the mini symbols themselves (see
// asm_local_symbol), so a name has no entry of its own; a bucket holds the
// head of its chain and the head's hash, so that a name that is absent
// (every global name looked up, every label met first) is usually told so
// without a visit to a symbol.  A name found moves to the head of its
// chain.  The table grows as the general tables do, when it holds more
// names than buckets.  Beside the head's hash a bucket keeps one bit for
// each other name of its chain (picked by the low five bits of the name's
// hash; the high bits choose the bucket), so that an absent name is
// usually told so without a visit to the chain either; a bit may stay set
// for a name that has moved to the head or left.
namespace {
// An empty bucket has a null head, and then hash and others are 0. The others bits may claim too
// much but must not claim too little: a clear bit makes local_names_find give up, so a chained
// name without its bit would be lost.
struct local_name_bucket {
  asm_local_symbol* head;
  uint32_t hash;    // of the head's name
  uint32_t others;  // chain_bit of each name after the head
};
// Maps the low five bits of a hash to one of 32 bits; a hash ending in 00101, for example, gives 1
// << 5, which is 32. Names that share those bits share the bit, which costs a needless walk but no
// wrong answer.
uint32_t chain_bit(uint32_t hash) { return uint32_t{1} << (hash & 31); }
struct local_name_table {
  local_name_bucket* buckets;
  uint32_t size;
  uint64_t count;
};
local_name_table local_names;
// The size goes from 61 to 123, 247 and so on, doubling and adding one, so it stays odd.
constexpr uint32_t local_names_starting_size = 61;

// The first two characters of every name each table has held, one bit per
// pair (8 KiB, which stays in the cache).  A name whose pair a table never
// held is not looked for in it: global names are never local labels, and
// a label met first is not in the general table, so each lookup usually
// fetches one bucket from memory instead of two.  Bits are set as names
// go in and cleared only when the tables are made anew.
struct name_prefixes {
  // One bit for each of the 65536 pairs, held in 1024 words of 64 bits.
  uint64_t bits[(1u << 16) / 64];
};
name_prefixes local_prefixes;
name_prefixes general_prefixes;

// A one-character name counts as having 0 for its second character. The length is tested instead
// of reading on because a lookup may pass a name with more text after it: "a/data" looked up with
// length 1 must give the same pair as the stored name "a". For "foo" the result is 0x66 << 8 |
// 0x6f, which is 0x666f.
unsigned prefix_of(const char* name, size_t length) {
  unsigned first = length > 0 ? (unsigned char)name[0] : 0;
  unsigned second = length > 1 ? (unsigned char)name[1] : 0;
  return first << 8 | second;
}
// Must run for each name put in the matching table, or find_exact_n would skip that table and miss
// the name. Pair 0x666f is 26223, which sets bit 47 of word 409.
void note_prefix(name_prefixes& prefixes, const char* name) {
  unsigned prefix = prefix_of(name, strlen(name));
  prefixes.bits[prefix / 64] |= uint64_t{1} << (prefix % 64);
}
// False proves the name absent from that table; true means no more than that some name with the
// same pair was entered at one time, since removing a name leaves its bit set.
bool may_hold(const name_prefixes& prefixes, unsigned prefix) {
  return (prefixes.bits[prefix / 64] >> (prefix % 64)) & 1;
}
}  // namespace

// The new buckets are used without being filled in here, so hash_bucket_array has to hand back
// zeroed memory: a stray head pointer would be followed by the first lookup.
static void local_names_begin() {
  local_names.size = local_names_starting_size;
  local_names.count = 0;
  local_names.buckets = static_cast<local_name_bucket*>(
      hash_bucket_array(local_names.size * sizeof(local_name_bucket)));
}

static local_name_bucket* local_names_bucket(uint32_t hash) {
  return &local_names.buckets[hash_bucket_index(hash, local_names.size)];
}

// Puts a name in front of the chain. The old head becomes one of the others, so its bit is set
// from the bucket's hash before that hash is overwritten; swapping those steps would set the new
// head's bit instead and hide the old head from local_names_find.
static void push_head(local_name_bucket* bucket, asm_local_symbol* local) {
  if (bucket->head) bucket->others |= chain_bit(bucket->hash);
  local->next_in_table = bucket->head;
  bucket->head = local;
  bucket->hash = local->hash;
}

// Chains keep their order in the new array: each name goes to the tail of
// its new chain, which is as short as the old ones.
static void local_names_grow() {
  // With local_names_add refusing to grow beyond 2^30 buckets, the doubled size still fits 32
  // bits.
  uint32_t size = local_names.size * 2 + 1;
  auto* buckets = static_cast<local_name_bucket*>(hash_bucket_array(size * sizeof(local_name_bucket)));
  for (uint32_t b = 0; b < local_names.size; ++b) {
    asm_local_symbol* next;
    for (asm_local_symbol* local = local_names.buckets[b].head; local; local = next) {
      // The link is read before it is cleared, because the name joins its new chain through the
      // same field.
      next = local->next_in_table;
      local_name_bucket* bucket = &buckets[hash_bucket_index(local->hash, size)];
      local->next_in_table = nullptr;
      if (!bucket->head) {
        bucket->head = local;
        bucket->hash = local->hash;
        continue;
      }
      // A name that is not the head needs its bit in the new bucket. The masks start from zero
      // here, so bits left by names that had moved or been removed disappear when the table grows.
      bucket->others |= chain_bit(local->hash);
      asm_local_symbol* tail = bucket->head;
      while (tail->next_in_table) tail = tail->next_in_table;
      tail->next_in_table = local;
    }
  }
  hash_free_bucket_array(local_names.buckets, local_names.size * sizeof(local_name_bucket));
  local_names.buckets = buckets;
  local_names.size = size;
}

// Adds a name without checking for one already there: the caller must have looked it up first. The
// hash must be that of the saved, canonical name, as growing and removing use the stored copy
// instead of computing it again.
static void local_names_add(asm_local_symbol* local, uint32_t hash) {
  note_prefix(local_prefixes, local->name);
  local->hash = hash;
  push_head(local_names_bucket(hash), local);
  // The check comes after the insertion, so the 62nd name in a table of 61 buckets makes it grow
  // to 123. Above 2^30 buckets the chains simply get longer.
  if (++local_names.count > local_names.size && local_names.size <= (1u << 30)) local_names_grow();
}

// The test for a terminator at LENGTH keeps a longer stored name from matching: looking for the
// first 3 characters of "foo/data" accepts "foo" but not "foobar", though both agree on those 3.
static bool has_name(const asm_local_symbol* local, const char* name, size_t length) {
  return strncmp(local->name, name, length) == 0 && local->name[length] == 0;
}

// The mini symbol whose name is the first LENGTH characters of NAME.
static asm_local_symbol* local_names_find(const char* name, size_t length, uint32_t hash) {
  // A hit moves the symbol to the head of its chain, so even a lookup changes the table. Do not
  // look names up while walking a chain, and note that local_names_remove depends on the move.
  local_name_bucket* bucket = local_names_bucket(hash);
  asm_local_symbol* head = bucket->head;
  if (!head) return nullptr;
  if (bucket->hash == hash && has_name(head, name, length)) return head;
  // Neither the head nor, by this mask, any later name of the chain can match, so the chain is not
  // visited.
  if (!(bucket->others & chain_bit(hash))) return nullptr;
  for (asm_local_symbol *previous = head, *local = head->next_in_table; local;
       previous = local, local = local->next_in_table) {
    if (local->hash != hash || !has_name(local, name, length)) continue;
    // The name is unlinked before push_head, which overwrites its link; in the other order the
    // rest of the chain behind it would be lost. The bit it had as one of the others stays set,
    // which is harmless.
    previous->next_in_table = local->next_in_table;
    push_head(bucket, local);
    return local;
  }
  return nullptr;
}

// Takes the mini symbol named NAME out of the table; returns it.
static asm_local_symbol* local_names_remove(const char* name) {
  size_t length = strlen(name);
  asm_local_symbol* local = local_names_find(name, length, hash_key(name, length));
  if (local) {
    // Found, so at the head of its chain.
    local_name_bucket* bucket = local_names_bucket(local->hash);
    bucket->head = local->next_in_table;
    bucket->hash = bucket->head ? bucket->head->hash : 0;
    // Bits cannot be cleared one at a time, because two names may share one. The mask is rebuilt
    // from the names that follow the new head, which also drops stale bits.
    bucket->others = 0;
    if (bucket->head)
      for (asm_local_symbol* other = bucket->head->next_in_table; other; other = other->next_in_table)
        bucket->others |= chain_bit(other->hash);
    --local_names.count;
  }
  return local;
}

// Enters LOCAL under its name, in place of any other mini symbol of that
// name.
static void local_names_enter(asm_local_symbol* local) {
  // An older mini symbol of the same name is taken out first, so the table holds one symbol for a
  // name. The older one stays valid for those who already point to it. Entering a symbol that is
  // already present changes nothing.
  size_t length = strlen(local->name);
  uint32_t hash = hash_key(local->name, length);
  asm_local_symbol* present = local_names_find(local->name, length, hash);
  if (present == local) return;
  if (present) local_names_remove(present->name);
  local_names_add(local, hash);
}

// Both kinds of symbol travel as asm_symbol pointers, and this flag tells them apart. It must be
// tested before a field of either kind is used, since beyond the flags the two structures hold
// different things.
static bool is_mini(const asm_symbol* symbol) { return (symbol->flags & SYMF_LOCAL) != 0; }
static asm_local_symbol* as_mini(asm_symbol* symbol) {
  return reinterpret_cast<asm_local_symbol*>(symbol);
}
// reg_section serves as the mark of conversion, so an unconverted mini symbol must not be given
// that section. S_SET_SEGMENT keeps the rule by converting the symbol first.
static bool mini_converted(const asm_local_symbol* local) { return local->section == reg_section; }

// A converted mini symbol stands for its full symbol; an unconverted one
// gives null.
static asm_symbol* full_symbol(asm_symbol* symbol) {
  // Callers have to deal with the null result: the clearing setters take it to mean that there is
  // nothing to clear, while the getters test for an unconverted mini symbol before calling.
  if (!is_mini(symbol)) return symbol;
  asm_local_symbol* local = as_mini(symbol);
  return mini_converted(local) ? local->u.symbol : nullptr;
}

static const char* save_symbol_name(const char* name) {
  // Gives back a copy on the notes obstack, so the caller's text may be reused at once. The copy
  // is made canonical in place, and the tables are therefore keyed by canonical names; a null name
  // aborts.
  if (!name) as_abort(__FILE__, __LINE__, __func__);
  bool temporary = strcmp(name, temporary_name) == 0;
  if (temporary && saved_temporary_name) return saved_temporary_name;
  size_t length = strlen(name);
  char* copy = static_cast<char*>(obstack_copy_object_zero(&notes, name, length));
  aarch64_canonicalize_symbol_name(copy);
  if (temporary) saved_temporary_name = copy;
  return copy;
}

// `absent_hash`, when given, is the hash of the saved name, which a lookup
// in both tables has just missed: the new entry then goes straight in.
static asm_symbol* make_local(const char* name, olib_section* section, valueT value, asm_frag* frag,
                              const uint32_t* absent_hash) {
  // The obstack memory is not cleared, so the fields are set one by one; the table code below
  // fills in the hash and the link. Without absent_hash the name is looked up, and a mini symbol
  // already bearing it is replaced in the table.
  ++local_symbol_count;
  const char* saved = save_symbol_name(name);
  auto* local = static_cast<asm_local_symbol*>(obstack_allocate(&notes, sizeof(asm_local_symbol)));
  local->flags = SYMF_LOCAL;
  local->name = saved;
  local->section = section;
  local->u.frag = frag;
  local->value = value;
  if (absent_hash)
    local_names_add(local, *absent_hash);
  else
    local_names_enter(local);
  return reinterpret_cast<asm_symbol*>(local);
}

asm_symbol* local_symbol_make(const char* name, olib_section* section, valueT value, asm_frag* frag) {
  return make_local(name, section, value, frag, nullptr);
}

// Turns a mini symbol into a full one and leaves the mini symbol behind as a pointer to it, so
// that expressions and other holders of the old pointer keep working. A second call returns the
// same full symbol.
static asm_symbol* local_symbol_convert(asm_symbol* symbol) {
  if (!is_mini(symbol)) as_abort(__FILE__, __LINE__, __func__);
  asm_local_symbol* local = as_mini(symbol);
  if (mini_converted(local)) return local->u.symbol;
  ++local_symbol_conversion_count;
  // Section, value and frag are read here, before the section is overwritten below with the mark
  // of conversion.
  asm_symbol* converted = symbol_new(local->name, local->section, local->value, local->u.frag);
  if (local->flags & SYMF_RESOLVED) converted->flags |= SYMF_RESOLVED;
  // symbol_used_p answers 1 for an unconverted mini symbol, so the full symbol starts out as used
  // and the answer does not change with the conversion.
  converted->flags |= SYMF_USED;
  symbol_table_insert(converted);
  local->u.symbol = converted;
  local->section = reg_section;
  // The full symbol is in the general table by now. If the mini symbol stayed in the local table,
  // lookups would go on finding it there, since find_exact_n asks that table first.
  local_names_remove(local->name);
  return converted;
}

// For operations that a mini symbol has no room for, such as flags, attributes or an expression.
// The result replaces the caller's pointer; the conversion puts a new symbol on the chain and is
// not undone.
static asm_symbol* need_full(asm_symbol* symbol) {
  return is_mini(symbol) ? local_symbol_convert(symbol) : symbol;
}

// ---- Creation ----

static void fb_label_reset();

// Must run before a name is looked up or a symbol made, as it creates both tables. The prefix sets
// are emptied together with the tables, and the shared temporary name is dropped so that the next
// temporary symbol makes a new copy.
void symbol_begin() {
  symbol_rootP = symbol_lastP = nullptr;
  sy_hash = hash_new();
  local_names_begin();
  local_prefixes = {};
  general_prefixes = {};
  saved_temporary_name = nullptr;
  memset(&abs_symbol, 0, sizeof abs_symbol);
  abs_symbol.value.op = op_constant;
  abs_symbol.frag = &zero_address_frag;
  fb_label_reset();
}

// Separate from symbol_begin because it needs an object symbol made from stdoutput. The name is
// set directly and the symbol is put neither on the chain nor in a table.
void dot_symbol_init() {
  dot_symbol.bsym = obj_make_empty_symbol(stdoutput);
  if (!dot_symbol.bsym) as_fatal("olib_make_empty_symbol: %s", obj_error_text());
  dot_symbol.bsym->name = ".";
  dot_symbol.flags = SYMF_FORWARD_REF;
  dot_symbol.value.op = op_constant;
}

static asm_symbol* create_symbol(const char* name, olib_section* section, valueT value, asm_frag* frag,
                                 const asm_symbol_origin* origin) {
  const char* saved = save_symbol_name(name);
  // An origin record is stored directly behind the symbol in the same allocation, with SYMF_ORIGIN
  // as the sign that it is there; symbols without one pay nothing for it. symbol_origin finds it
  // at symbol + 1.
  size_t size = sizeof(asm_symbol) + (origin ? sizeof(asm_symbol_origin) : 0);
  auto* symbol = static_cast<asm_symbol*>(obstack_allocate(&notes, size));
  memset(symbol, 0, sizeof *symbol);
  if (origin) {
    symbol->flags = SYMF_ORIGIN;
    memcpy(symbol + 1, origin, sizeof *origin);
  }
  symbol->bsym = obj_make_empty_symbol(stdoutput);
  if (!symbol->bsym) as_fatal("olib_make_empty_symbol: %s", obj_error_text());
  symbol->bsym->name = saved;
  // The object symbol must be in place first, since setting the section writes to it. The hook
  // comes last and so sees name, section, value and frag already set.
  S_SET_SEGMENT(symbol, section);
  S_SET_VALUE(symbol, value);
  symbol->frag = frag;
  elf_obj_symbol_new_hook(symbol);
  return symbol;
}

// Makes a full symbol that is neither on the chain nor in a table; symbol_new adds the chain, and
// symbol_table_insert makes the name findable.
asm_symbol* symbol_create(const char* name, olib_section* section, valueT value, asm_frag* frag) {
  return create_symbol(name, section, value, frag, nullptr);
}

asm_symbol* symbol_create_with_origin(const char* name, olib_section* section, valueT value,
                                      asm_frag* frag, const asm_symbol_origin& origin) {
  return create_symbol(name, section, value, frag, &origin);
}

const asm_symbol_origin* symbol_origin(const asm_symbol* symbol) {
  if (is_mini(symbol) || !(symbol->flags & SYMF_ORIGIN)) return nullptr;
  return reinterpret_cast<const asm_symbol_origin*>(symbol + 1);
}

asm_symbol* symbol_new(const char* name, olib_section* section, valueT value, asm_frag* frag) {
  asm_symbol* symbol = symbol_create(name, section, value, frag);
  // Appends at the tail, so the chain keeps the order of creation. The name is not entered in a
  // table here, which lets many temporary symbols share one name.
  if (symbol_table_frozen) as_abort(__FILE__, __LINE__, __func__);
  symbol_append(symbol, symbol_lastP, &symbol_rootP, &symbol_lastP);
  return symbol;
}

// The target is asked first and may supply a symbol of its own for a special name; otherwise a new
// undefined symbol is put on the chain. The caller enters it in the table, as symbol_find_or_make
// does.
asm_symbol* symbol_make(const char* name) {
  asm_symbol* symbol = md_undefined_symbol(name);
  if (symbol) return symbol;
  return symbol_new(name, undefined_section, 0, &zero_address_frag);
}

asm_symbol* symbol_temp_new(olib_section* section, valueT value, asm_frag* frag) {
  return symbol_new(temporary_name, section, value, frag);
}

asm_symbol* symbol_temp_new_now() { return symbol_temp_new(now_seg, frag_now_fix(), frag_now); }

asm_symbol* symbol_temp_new_now_octets() {
  return symbol_temp_new(now_seg, frag_now_fix_octets(), frag_now);
}

asm_symbol* symbol_temp_make() { return symbol_make(temporary_name); }

// In these sections symbol_temp_label makes a full symbol straight away instead of a mini one.
bool temp_label_needs_symbol(const olib_section* section) {
  return (section->flags & (SEC_THREAD_LOCAL | SEC_MERGE)) != 0;
}

// A cheap anonymous label for a place in a section. The allocation stops short of next_in_table,
// so the mini symbol made here must not be entered in the table of local names: linking it would
// write past its memory. It has no need to be found by name.
asm_symbol* symbol_temp_label(olib_section* section, valueT value, asm_frag* frag) {
  if (temp_label_needs_symbol(section)) return symbol_temp_new(section, value, frag);
  ++local_symbol_count;
  auto* local = static_cast<asm_local_symbol*>(
      obstack_allocate(&notes, offsetof(asm_local_symbol, next_in_table)));
  local->flags = SYMF_LOCAL;
  local->hash = 0;
  local->name = save_symbol_name(temporary_name);
  local->section = section;
  local->u.frag = frag;
  local->value = value;
  return reinterpret_cast<asm_symbol*>(local);
}

// ---- Tables ----

void symbol_table_insert(asm_symbol* symbol) {
  // An unconverted mini symbol goes to the local table and everything else to the general one. A
  // converted mini symbol is entered as its full symbol.
  if (is_mini(symbol) && !mini_converted(as_mini(symbol))) {
    local_names_enter(as_mini(symbol));
    return;
  }
  symbol = full_symbol(symbol);
  // The prefix is noted for the same name that goes into the table, as otherwise find_exact_n
  // would not look for it.
  note_prefix(general_prefixes, S_GET_NAME(symbol));
  hash_jam(sy_hash, S_GET_NAME(symbol), symbol);
}

// A new name misses in both tables, so both buckets are fetched before
// either is walked.  The hash goes back to a caller that adds the name.
static asm_symbol* find_exact_n(const char* name, size_t length, int noref,
                                uint32_t* hash_out = nullptr) {
  // LENGTH limits the name, so a suffix can be left out without copying the text. The same hash
  // serves both tables and, through hash_out, the later insertion.
  uint32_t hash = hash_key(name, length);
  if (hash_out) *hash_out = hash;
  const unsigned prefix = prefix_of(name, length);
  const bool local_may_hold = may_hold(local_prefixes, prefix);
  const bool general_may_hold = may_hold(general_prefixes, prefix);
  if (local_may_hold) __builtin_prefetch(local_names_bucket(hash));
  if (general_may_hold) hash_prefetch(sy_hash, hash);
  // The local table is asked first. A converted local label has left it, so its name leads to the
  // full symbol in the general table.
  if (local_may_hold) {
    if (asm_local_symbol* local = local_names_find(name, length, hash))
      return reinterpret_cast<asm_symbol*>(local);
  }
  if (!general_may_hold) return nullptr;
  auto* symbol = static_cast<asm_symbol*>(hash_find_hashed(sy_hash, name, length, hash));
  // An ordinary lookup counts as a real reference and takes back the weakness that a weak
  // reference alone had given the symbol. Callers that only want to look pass noref nonzero.
  if (symbol && !noref) S_CLEAR_WEAKREFD(symbol);
  return symbol;
}

asm_symbol* symbol_find_exact_noref(const char* name, int noref) {
  return find_exact_n(name, strlen(name), noref);
}

asm_symbol* symbol_find_exact(const char* name) { return symbol_find_exact_noref(name, 0); }

asm_symbol* symbol_find_noref(const char* name, int noref) {
  return find_exact_n(name, aarch64_canonical_name_length(name), noref);
}

asm_symbol* symbol_find(const char* name) { return symbol_find_noref(name, 0); }

// The target is asked before a local label is made as well. make_local gets the hash of the
// canonical name and may skip its own lookup, because the search above has just missed in both
// tables.
asm_symbol* symbol_find_or_make(const char* name) {
  uint32_t hash;
  asm_symbol* symbol = find_exact_n(name, aarch64_canonical_name_length(name), 0, &hash);
  if (symbol) return symbol;
  if (!flag_keep_locals && obj_is_local_label_name(stdoutput, name)) {
    symbol = md_undefined_symbol(name);
    if (symbol) return symbol;
    return make_local(name, undefined_section, 0, &zero_address_frag, &hash);
  }
  symbol = symbol_make(name);
  symbol_table_insert(symbol);
  return symbol;
}

// Takes the undefined symbols put on the chain after MARK (the chain's last
// symbol when the attempt began, null when the chain was empty) off the
// chain and out of the table: an attempt that came to nothing, such as an
// instruction template that did not fit, leaves no symbol behind.  Kept are
// a symbol the target holds on to (its global offset table symbol) and the
// full symbol of a local label, which its mini symbol now stands for.
void symbol_forget_since(asm_symbol* mark) {
  asm_symbol* symbol = mark ? mark->next : symbol_rootP;
  while (symbol) {
    // Read before the symbol is unlinked, since its list pointers are cleared below.
    asm_symbol* next = symbol->next;
    const char* name = S_GET_NAME(symbol);
    const bool kept = !name || S_GET_SEGMENT(symbol) != undefined_section ||
                      (!flag_keep_locals && obj_is_local_label_name(stdoutput, name)) ||
                      md_undefined_symbol(name) == symbol;
    if (!kept) {
      // The table may hold another symbol under this name, and that entry must stay; the name is
      // deleted only when it leads to this very symbol.
      if (hash_find(sy_hash, name) == symbol) hash_delete(sy_hash, name, 0);
      symbol_remove(symbol, &symbol_rootP, &symbol_lastP);
      symbol_clear_list_pointers(symbol);
    }
    symbol = next;
  }
}

// ---- Labels ----

static void define_at_dot(asm_symbol* symbol) {
  // The value is an offset within the frag, not an address; resolve_symbol_value adds the frag's
  // address later. At offset 8 in a frag that ends up at 0x40 the label resolves to 0x48.
  symbol_set_frag(symbol, frag_now);
  S_SET_VALUE(symbol, frag_now_fix());
  S_SET_SEGMENT(symbol, now_seg);
}

// Defines a label at the current location. An unknown name gets a new symbol, an undefined one is
// filled in, a common or volatile one is taken over under the conditions below, and repeating a
// definition at exactly the same place is accepted.
asm_symbol* colon(const char* name) {
  uint32_t hash;
  asm_symbol* symbol = find_exact_n(name, aarch64_canonical_name_length(name), 0, &hash);
  // A local label met earlier as a forward reference is filled in where it stands, so expressions
  // already pointing to it see the definition. On a real redefinition the first one stays and the
  // function returns at once, without the steps at the end.
  if (symbol && is_mini(symbol) && !mini_converted(as_mini(symbol))) {
    asm_local_symbol* local = as_mini(symbol);
    if (local->section == undefined_section ||
        (local->u.frag == frag_now && local->section == now_seg &&
         local->value == frag_now_fix())) {
      local->u.frag = frag_now;
      local->value = frag_now_fix();
      local->section = now_seg;
    } else {
      as_bad(_("symbol `%s' is already defined"), name);
      return symbol;
    }
  } else if (symbol) {
    symbol = full_symbol(symbol);
    S_CLEAR_WEAKREFR(symbol);
    // A symbol equated to another may sit in the undefined section because its target does, yet it
    // already has a definition; the test of op keeps it from being taken for a free name.
    bool undefined = S_GET_SEGMENT(symbol) == undefined_section && symbol->value.op != op_symbol;
    if (undefined || S_IS_COMMON(symbol) || S_IS_VOLATILE(symbol)) {
      if (S_IS_VOLATILE(symbol)) {
        // A volatile symbol may be assigned again, and earlier expressions must keep the old
        // value. The old symbol therefore stays with them, while a clone takes over its place on
        // the chain and in the table and becomes the label.
        symbol = symbol_clone(symbol, 1);
        S_SET_VALUE(symbol, 0);
        S_CLEAR_VOLATILE(symbol);
      }
      if (S_GET_VALUE(symbol) == 0) {
        define_at_dot(symbol);
      } else {
        olib_section* section = S_GET_SEGMENT(symbol);
        // A nonzero value means there is something to lose, such as the size of a common symbol.
        // The label is accepted when the symbol is external, not a debugging symbol and undefined
        // or common, or when it lies in bss_section, and the current section must fit too.
        bool acceptable = ((!S_IS_DEBUG(symbol) &&
                            (section == undefined_section || S_IS_COMMON(symbol)) &&
                            S_IS_EXTERNAL(symbol)) ||
                           section == bss_section) &&
                          (now_seg == data_section || now_seg == bss_section || now_seg == section);
        if (acceptable) {
          // In the data section the label is defined at the current location. Elsewhere the value
          // is raised to the current offset if that is larger, with the low 32 bits compared: 16
          // against an offset of 24 becomes 24, and 32 stays.
          if (now_seg == data_section)
            define_at_dot(symbol);
          else if ((uint32_t)S_GET_VALUE(symbol) < (uint32_t)frag_now_fix())
            S_SET_VALUE(symbol, frag_now_fix());
        } else {
          as_bad(_("symbol `%s' is already defined as \"%s\"/%s%" PRId64), name,
                 S_GET_SEGMENT(symbol)->name, "", (int64_t)S_GET_VALUE(symbol));
        }
      }
    } else if (!(symbol->frag == frag_now && S_GET_VALUE(symbol) == frag_now_fix() &&
                 S_GET_SEGMENT(symbol) == now_seg)) {
      as_bad(_("symbol `%s' is already defined"), name);
      // After the error a clone outside the chain and the tables takes the new location, so that
      // the caller has a label to go on with while the first definition stays intact.
      symbol = symbol_clone(symbol, 0);
      define_at_dot(symbol);
    }
  } else if (!flag_keep_locals && obj_is_local_label_name(stdoutput, name)) {
    symbol = make_local(name, now_seg, frag_now_fix(), frag_now, &hash);
  } else {
    symbol = symbol_new(name, now_seg, frag_now_fix(), frag_now);
    symbol_table_insert(symbol);
  }
  if (mri_common_symbol) {
    // Inside an MRI common block the label is not a location but an expression: the common symbol
    // plus the value that symbol has now. A mini symbol cannot hold an expression, hence the
    // conversion. The offset is copied, so later growth of the block does not move the label.
    symbol = need_full(symbol);
    symbol->value.op = op_symbol;
    symbol->value.add_symbol = mri_common_symbol;
    symbol->value.add_number = (offsetT)S_GET_VALUE(mri_common_symbol);
    symbol->frag = &zero_address_frag;
    S_SET_SEGMENT(symbol, expr_section);
    symbol->flags |= SYMF_MRI_COMMON;
  }
  aarch64_frob_label(symbol);
  return symbol;
}

// ---- Chains ----

static void require_chainable(asm_symbol*& symbol) {
  // Replaces the caller's pointer through the reference when it names a converted mini symbol, and
  // aborts on an unconverted one, which has no chain links. Null passes through, because
  // symbol_append takes a null target.
  if (!symbol) return;
  if (is_mini(symbol)) {
    if (!mini_converted(as_mini(symbol))) as_abort(__FILE__, __LINE__, __func__);
    symbol = as_mini(symbol)->u.symbol;
  }
}

void symbol_append(asm_symbol* add, asm_symbol* target, asm_symbol** root, asm_symbol** last) {
  require_chainable(add);
  require_chainable(target);
  // A null target starts a new chain and overwrites both ends, so it may be passed only when the
  // chain is empty.
  if (!target) {
    add->next = add->previous = nullptr;
    *root = *last = add;
    return;
  }
  add->next = target->next;
  if (target->next)
    target->next->previous = add;
  else
    *last = add;
  target->next = add;
  add->previous = target;
}

// Puts ADD in front of TARGET, which must not be null. The tail cannot change this way, so the
// last argument goes unused.
void symbol_insert(asm_symbol* add, asm_symbol* target, asm_symbol** root, asm_symbol**) {
  require_chainable(add);
  require_chainable(target);
  if (target->previous)
    target->previous->next = add;
  else
    *root = add;
  add->previous = target->previous;
  add->next = target;
  target->previous = add;
}

void symbol_remove(asm_symbol* symbol, asm_symbol** root, asm_symbol** last) {
  require_chainable(symbol);
  // The ends are moved before the neighbours are joined. The removed symbol keeps its own links;
  // the caller clears them with symbol_clear_list_pointers if it must no longer look chained.
  if (symbol == *root) *root = symbol->next;
  if (symbol == *last) *last = symbol->previous;
  if (symbol->next) symbol->next->previous = symbol->previous;
  if (symbol->previous) symbol->previous->next = symbol->next;
}

void symbol_clear_list_pointers(asm_symbol* symbol) {
  require_chainable(symbol);
  symbol->next = symbol->previous = nullptr;
}

asm_symbol* symbol_next(asm_symbol* symbol) {
  require_chainable(symbol);
  return symbol->next;
}

asm_symbol* symbol_previous(asm_symbol* symbol) {
  require_chainable(symbol);
  return symbol->previous;
}

// True when both neighbours point back to the symbol, or when it is the end on that side. A
// shadow, which symbol_clone links to itself, fails the tests, and an unconverted mini symbol is
// never on a chain.
int symbol_on_chain(asm_symbol* symbol, asm_symbol* root, asm_symbol* last) {
  if (is_mini(symbol)) {
    if (!mini_converted(as_mini(symbol))) return 0;
    symbol = as_mini(symbol)->u.symbol;
  }
  bool next_ok = (symbol->next != nullptr && symbol->next != symbol &&
                  symbol->next->previous == symbol) ||
                 symbol == last;
  bool previous_ok = (symbol->previous != nullptr && symbol->previous != symbol &&
                      symbol->previous->next == symbol) ||
                     symbol == root;
  return next_ok && previous_ok;
}

void verify_symbol_chain(asm_symbol* root, asm_symbol* last) {
  asm_symbol* symbol = root;
  if (!symbol) return;
  // Aborts on a link that does not point back, on a mini symbol and on a missing object symbol,
  // and finally when the walk does not end at LAST. An empty chain passes without LAST being
  // looked at.
  for (; symbol->next; symbol = symbol->next) {
    if (!symbol->bsym || is_mini(symbol) || symbol->next->previous != symbol)
      as_abort(__FILE__, __LINE__, __func__);
  }
  if (symbol != last) as_abort(__FILE__, __LINE__, __func__);
}

// ---- Queries ----

const char* S_GET_NAME(asm_symbol* symbol) {
  if (is_mini(symbol) && !mini_converted(as_mini(symbol))) return as_mini(symbol)->name;
  return full_symbol(symbol)->bsym->name;
}

olib_section* S_GET_SEGMENT(asm_symbol* symbol) {
  if (is_mini(symbol) && !mini_converted(as_mini(symbol))) return as_mini(symbol)->section;
  return full_symbol(symbol)->bsym->section;
}

int S_IS_DEFINED(asm_symbol* symbol) { return S_GET_SEGMENT(symbol) != undefined_section; }

// Gives the fixed answer for an unconverted mini symbol by returning from the calling function,
// and otherwise leaves SYMBOL pointing to the full one. The answer is evaluated before SYMBOL is
// reassigned, so it may itself use the mini symbol, as symbol_get_frag does.
#define MINI_ANSWER(symbol, answer)                                           \
  do {                                                                        \
    if (is_mini(symbol)) {                                                    \
      if (!mini_converted(as_mini(symbol))) return answer;                    \
      symbol = as_mini(symbol)->u.symbol;                                     \
    }                                                                         \
  } while (0)

int S_IS_COMMON(asm_symbol* symbol) {
  MINI_ANSWER(symbol, 0);
  olib_section* section = symbol->bsym->section;
  return section && (section->flags & SEC_IS_COMMON) != 0;
}

int S_IS_EXTERNAL(asm_symbol* symbol) {
  MINI_ANSWER(symbol, 0);
  uint32_t flags = symbol->bsym->flags;
  // Local and global exclude each other; the setters clear one when they set the other, so finding
  // both means the flags were damaged.
  if ((flags & SYM_LOCAL) && (flags & SYM_GLOBAL)) as_abort(__FILE__, __LINE__, __func__);
  return (flags & SYM_GLOBAL) != 0;
}

int S_IS_WEAK(asm_symbol* symbol) {
  MINI_ANSWER(symbol, 0);
  // A symbol that is a weak reference to another is as weak as its target, whatever its own flags
  // say.
  if (symbol->flags & SYMF_WEAKREFR) return S_IS_WEAK(symbol->value.add_symbol);
  return (symbol->bsym->flags & SYM_WEAK) != 0;
}

int S_IS_WEAKREFR(asm_symbol* symbol) {
  MINI_ANSWER(symbol, 0);
  return (symbol->flags & SYMF_WEAKREFR) != 0;
}

int S_IS_WEAKREFD(asm_symbol* symbol) {
  MINI_ANSWER(symbol, 0);
  return (symbol->flags & SYMF_WEAKREFD) != 0;
}

int S_IS_VOLATILE(asm_symbol* symbol) {
  MINI_ANSWER(symbol, 0);
  return (symbol->flags & SYMF_VOLATILE) != 0;
}

int S_IS_FORWARD_REF(asm_symbol* symbol) {
  MINI_ANSWER(symbol, 0);
  return (symbol->flags & SYMF_FORWARD_REF) != 0;
}

int S_IS_FUNCTION(asm_symbol* symbol) {
  MINI_ANSWER(symbol, 0);
  return (symbol->bsym->flags & SYM_FUNCTION) != 0;
}

int S_IS_DEBUG(asm_symbol* symbol) {
  MINI_ANSWER(symbol, 0);
  return (symbol->bsym->flags & SYM_DEBUGGING) != 0;
}

int S_IS_STABD(asm_symbol* symbol) { return S_GET_NAME(symbol) == nullptr; }

// Tells whether the symbol counts as local to the assembly. The order matters: register symbols
// come first, then absolute ones that are to be stripped; names made by the assembler come before
// flag_keep_locals, so that option does not keep them.
int S_IS_LOCAL(asm_symbol* symbol) {
  MINI_ANSWER(symbol, 1);
  uint32_t flags = symbol->bsym->flags;
  if ((flags & SYM_LOCAL) && (flags & SYM_GLOBAL)) as_abort(__FILE__, __LINE__, __func__);
  olib_section* section = symbol->bsym->section;
  if (section == reg_section) return 1;
  if (flag_strip_local_absolute && section == absolute_section &&
      !(flags & (SYM_GLOBAL | SYM_FILE)))
    return 1;
  const char* name = symbol->bsym->name;
  if (!name || (flags & SYM_DEBUGGING)) return 0;
  // These characters occur in generated names: \001 in temporary ones and \002 in the numeric
  // labels built by fb_label_name.
  if (strchr(name, '\001') || strchr(name, '\002')) return 1;
  if (flag_keep_locals) return 0;
  if (!(flags & (SYM_GLOBAL | SYM_WEAK | SYM_SECTION_SYM | SYM_FILE)) &&
      obj_is_local_label_name(stdoutput, name))
    return 1;
  return flag_mri && name[0] == '?' && name[1] == '?';
}

int S_CAN_BE_REDEFINED(asm_symbol* symbol) {
  // For a mini symbol the frag it was made with marks it as predefined, because its section cannot
  // tell; a full symbol qualifies by lying in reg_section.
  if (is_mini(symbol) && !mini_converted(as_mini(symbol)))
    return as_mini(symbol)->u.frag == &predefined_address_frag;
  return S_GET_SEGMENT(symbol) == reg_section;
}

int S_FORCE_RELOC(asm_symbol* symbol, int strict) {
  olib_section* section;
  if (is_mini(symbol) && !mini_converted(as_mini(symbol))) {
    section = as_mini(symbol)->section;
  } else {
    symbol = full_symbol(symbol);
    uint32_t flags = symbol->bsym->flags;
    // With strict set, a weak or global symbol needs a relocation even if it is defined here. An
    // indirect function needs one regardless of strict, and so, below, does a symbol that is
    // undefined or common.
    if ((strict && (flags & (SYM_WEAK | SYM_GLOBAL))) || (flags & SYM_GNU_INDIRECT_FUNCTION))
      return 1;
    section = symbol->bsym->section;
  }
  return section == undefined_section || (section && (section->flags & SEC_IS_COMMON));
}

int symbol_used_p(asm_symbol* symbol) {
  MINI_ANSWER(symbol, 1);
  return (symbol->flags & SYMF_USED) != 0;
}
int symbol_used_in_reloc_p(asm_symbol* symbol) {
  MINI_ANSWER(symbol, 0);
  return (symbol->flags & SYMF_USED_IN_RELOC) != 0;
}
int symbol_mri_common_p(asm_symbol* symbol) {
  MINI_ANSWER(symbol, 0);
  return (symbol->flags & SYMF_MRI_COMMON) != 0;
}
int symbol_written_p(asm_symbol* symbol) {
  MINI_ANSWER(symbol, 0);
  return (symbol->flags & SYMF_WRITTEN) != 0;
}
int symbol_resolved_p(asm_symbol* symbol) {
  if (is_mini(symbol) && !mini_converted(as_mini(symbol)))
    return (symbol->flags & SYMF_RESOLVED) != 0;
  return (full_symbol(symbol)->flags & SYMF_RESOLVED) != 0;
}
int symbol_section_p(asm_symbol* symbol) {
  MINI_ANSWER(symbol, 0);
  return (symbol->bsym->flags & SYM_SECTION_SYM) != 0;
}
int symbol_equated_p(asm_symbol* symbol) {
  MINI_ANSWER(symbol, 0);
  return symbol->value.op == op_symbol;
}
int symbol_equated_reloc_p(asm_symbol* symbol) {
  MINI_ANSWER(symbol, 0);
  // In a resolved symbol a non-null op_symbol means that the equate was kept in symbolic form:
  // resolve_symbol_value stores the target there in that case and clears the field before it looks
  // at an equate.
  return symbol->value.op == op_symbol &&
         (((symbol->flags & SYMF_RESOLVED) && symbol->value.op_symbol != nullptr) ||
          !S_IS_DEFINED(symbol) || S_IS_COMMON(symbol));
}
int symbol_constant_p(asm_symbol* symbol) {
  MINI_ANSWER(symbol, 1);
  return symbol->value.op == op_constant;
}
int symbol_shadow_p(asm_symbol* symbol) {
  MINI_ANSWER(symbol, 0);
  // symbol_clone links a symbol that is off the chain to itself, and this tests for that link.
  return symbol->next == symbol;
}
asm_frag* symbol_get_frag(asm_symbol* symbol) {
  MINI_ANSWER(symbol, as_mini(symbol)->u.frag);
  return symbol->frag;
}
// The pointer leads into the symbol itself. For an unconverted mini symbol it leads to the mini
// value, which is no longer the live one after a conversion, so do not keep it across calls that
// may convert.
offsetT* symbol_X_add_number(asm_symbol* symbol) {
  MINI_ANSWER(symbol, reinterpret_cast<offsetT*>(&as_mini(symbol)->value));
  return &symbol->value.add_number;
}
asm_symbol* symbol_symbolS(asm_symbol* symbol) {
  MINI_ANSWER(symbol, nullptr);
  return symbol;
}
// A converted mini symbol and its full symbol count as one; an unconverted mini symbol equals only
// itself.
int symbol_same_p(asm_symbol* a, asm_symbol* b) {
  asm_symbol* fa = full_symbol(a);
  asm_symbol* fb = full_symbol(b);
  return (fa ? fa : a) == (fb ? fb : b);
}

// ---- Setters ----

void S_SET_NAME(asm_symbol* symbol, const char* name) {
  if (is_mini(symbol) && !mini_converted(as_mini(symbol))) {
    as_mini(symbol)->name = name;
    return;
  }
  full_symbol(symbol)->bsym->name = name;
}

void S_SET_SEGMENT(asm_symbol* symbol, olib_section* section) {
  if (is_mini(symbol) && !mini_converted(as_mini(symbol))) {
    // Storing reg_section in a mini symbol would make it look converted, with its frag then read
    // as a symbol. It is therefore turned into a full symbol before it goes into that section.
    if (section != reg_section) {
      as_mini(symbol)->section = section;
      return;
    }
    symbol = local_symbol_convert(symbol);
  }
  symbol = full_symbol(symbol);
  // A section symbol belongs to its section for good: naming the same section again is accepted, a
  // different one aborts.
  if (symbol->bsym->flags & SYM_SECTION_SYM) {
    if (symbol->bsym->section != section) as_abort(__FILE__, __LINE__, __func__);
    return;
  }
  symbol->bsym->section = section;
}

void S_SET_VALUE(asm_symbol* symbol, valueT value) {
  if (is_mini(symbol) && !mini_converted(as_mini(symbol))) {
    as_mini(symbol)->value = value;
    return;
  }
  // Makes the symbol a plain constant offset, whatever expression it held, and ends its role as a
  // weak reference.
  symbol = full_symbol(symbol);
  symbol->value.op = op_constant;
  symbol->value.add_number = (offsetT)value;
  symbol->value.is_unsigned = 0;
  symbol->flags &= ~SYMF_WEAKREFR;
}

void symbol_set_value_expression(asm_symbol* symbol, const asm_expression* expression) {
  symbol = need_full(symbol);
  symbol->value = *expression;
  symbol->flags &= ~SYMF_WEAKREFR;
}

void symbol_set_value_now(asm_symbol* symbol) {
  // A full symbol that is not a section's (the location counter, set for
  // every statement) is set in place, as the three setters below set it.
  if (!is_mini(symbol) && !(symbol->bsym->flags & SYM_SECTION_SYM)) {
    symbol->bsym->section = now_seg;
    symbol->value.op = op_constant;
    symbol->value.add_number = (offsetT)frag_now_fix();
    symbol->value.is_unsigned = 0;
    symbol->frag = frag_now;
    symbol->flags &= ~SYMF_WEAKREFR;
    return;
  }
  S_SET_SEGMENT(symbol, now_seg);
  S_SET_VALUE(symbol, frag_now_fix());
  symbol_set_frag(symbol, frag_now);
}

void symbol_set_frag(asm_symbol* symbol, asm_frag* frag) {
  if (is_mini(symbol) && !mini_converted(as_mini(symbol))) {
    as_mini(symbol)->u.frag = frag;
    return;
  }
  symbol = full_symbol(symbol);
  symbol->frag = frag;
  symbol->flags &= ~SYMF_WEAKREFR;
}

asm_expression* symbol_get_value_expression(asm_symbol* symbol) {
  return &need_full(symbol)->value;
}

void S_SET_EXTERNAL(asm_symbol* symbol) {
  symbol = need_full(symbol);
  olib_symbol* bsym = symbol->bsym;
  // Weakness wins: a weak symbol stays weak when it is also declared global. S_CLEAR_EXTERNAL
  // leaves weak symbols alone in the same way.
  if (bsym->flags & SYM_WEAK) return;
  if (bsym->flags & SYM_SECTION_SYM) {
    as_warn(_("section symbols are already global"));
    return;
  }
  if (bsym->section == reg_section) {
    as_bad("can't make register symbol `%s' global", bsym->name);
    return;
  }
  bsym->flags |= SYM_GLOBAL;
  bsym->flags &= ~(SYM_LOCAL | SYM_WEAK);
}

void S_CLEAR_EXTERNAL(asm_symbol* symbol) {
  symbol = full_symbol(symbol);
  if (!symbol) return;
  if (symbol->bsym->flags & SYM_WEAK) return;
  symbol->bsym->flags |= SYM_LOCAL;
  symbol->bsym->flags &= ~(SYM_GLOBAL | SYM_WEAK);
}

void S_SET_WEAK(asm_symbol* symbol) {
  symbol = need_full(symbol);
  symbol->bsym->flags |= SYM_WEAK;
  symbol->bsym->flags &= ~(SYM_LOCAL | SYM_GLOBAL);
}

void S_SET_WEAKREFR(asm_symbol* symbol) {
  symbol = need_full(symbol);
  symbol->flags |= SYMF_WEAKREFR;
  // Use of the alias is use of its target, so if the alias was already used before it became a
  // weak reference, the mark is passed on now.
  if ((symbol->flags & SYMF_USED) && symbol->value.add_symbol)
    symbol_mark_used(symbol->value.add_symbol);
}

void S_CLEAR_WEAKREFR(asm_symbol* symbol) {
  symbol = full_symbol(symbol);
  if (symbol) symbol->flags &= ~SYMF_WEAKREFR;
}

void S_SET_WEAKREFD(asm_symbol* symbol) {
  symbol = need_full(symbol);
  symbol->flags |= SYMF_WEAKREFD;
  // The target of a weak reference starts weak. S_CLEAR_WEAKREFD makes it local again at the first
  // ordinary lookup; a weak symbol without the flag returns early there and keeps its weakness.
  S_SET_WEAK(symbol);
}

void S_CLEAR_WEAKREFD(asm_symbol* symbol) {
  symbol = full_symbol(symbol);
  if (!symbol || !(symbol->flags & SYMF_WEAKREFD)) return;
  symbol->flags &= ~SYMF_WEAKREFD;
  if (symbol->bsym->flags & SYM_WEAK) {
    symbol->bsym->flags &= ~SYM_WEAK;
    symbol->bsym->flags |= SYM_LOCAL;
  }
}

void S_SET_THREAD_LOCAL(asm_symbol* symbol) {
  symbol = need_full(symbol);
  olib_symbol* bsym = symbol->bsym;
  // A common symbol already marked needs no further check. For others the flag is set first and
  // the checks only report: a function, or a symbol defined in a section that is not thread-local,
  // gives an error but keeps the flag.
  if (S_IS_COMMON(symbol) && (bsym->flags & SYM_THREAD_LOCAL)) return;
  bsym->flags |= SYM_THREAD_LOCAL;
  if (bsym->flags & SYM_FUNCTION)
    as_bad(_("Accessing function `%s' as thread-local object"), bsym->name);
  else if (S_IS_DEFINED(symbol) && !(bsym->section->flags & SEC_THREAD_LOCAL))
    as_bad(_("Accessing `%s' as thread-local object"), bsym->name);
}

void S_SET_VOLATILE(asm_symbol* symbol) { need_full(symbol)->flags |= SYMF_VOLATILE; }
void S_CLEAR_VOLATILE(asm_symbol* symbol) {
  if ((symbol = full_symbol(symbol))) symbol->flags &= ~SYMF_VOLATILE;
}
void S_SET_FORWARD_REF(asm_symbol* symbol) { need_full(symbol)->flags |= SYMF_FORWARD_REF; }

void symbol_mark_used(asm_symbol* symbol) {
  symbol = full_symbol(symbol);
  // Follows weak references, so that using an alias also marks what it names. The walk ends at the
  // first symbol that is not an alias, at an unconverted mini symbol, which counts as used anyway,
  // or at a symbol that refers to itself.
  while (symbol) {
    symbol->flags |= SYMF_USED;
    if (!(symbol->flags & SYMF_WEAKREFR) || !symbol->value.add_symbol) break;
    asm_symbol* aliased = full_symbol(symbol->value.add_symbol);
    if (aliased == symbol) break;
    symbol = aliased;
  }
}
void symbol_clear_used(asm_symbol* symbol) { need_full(symbol)->flags &= ~SYMF_USED; }
void symbol_mark_used_in_reloc(asm_symbol* symbol) {
  need_full(symbol)->flags |= SYMF_USED_IN_RELOC;
}
void symbol_clear_used_in_reloc(asm_symbol* symbol) {
  if ((symbol = full_symbol(symbol))) symbol->flags &= ~SYMF_USED_IN_RELOC;
}
void symbol_mark_mri_common(asm_symbol* symbol) { need_full(symbol)->flags |= SYMF_MRI_COMMON; }
void symbol_clear_mri_common(asm_symbol* symbol) {
  if ((symbol = full_symbol(symbol))) symbol->flags &= ~SYMF_MRI_COMMON;
}
void symbol_mark_written(asm_symbol* symbol) {
  if ((symbol = full_symbol(symbol))) symbol->flags |= SYMF_WRITTEN;
}
void symbol_clear_written(asm_symbol* symbol) {
  if ((symbol = full_symbol(symbol))) symbol->flags &= ~SYMF_WRITTEN;
}
void symbol_mark_resolved(asm_symbol* symbol) {
  if (is_mini(symbol) && !mini_converted(as_mini(symbol))) {
    symbol->flags |= SYMF_RESOLVED;
    return;
  }
  full_symbol(symbol)->flags |= SYMF_RESOLVED;
}

olib_symbol* symbol_get_olibsym(asm_symbol* symbol) { return need_full(symbol)->bsym; }
void symbol_set_olibsym(asm_symbol* symbol, olib_symbol* bsym) {
  symbol = need_full(symbol);
  // A section symbol keeps its own object symbol, and the request is silently ignored.
  if (!(symbol->bsym->flags & SYM_SECTION_SYM)) symbol->bsym = bsym;
}
elf_obj_sy* symbol_get_obj(asm_symbol* symbol) { return &need_full(symbol)->obj; }
void symbol_set_obj(asm_symbol* symbol, const elf_obj_sy* obj) { need_full(symbol)->obj = *obj; }
uint32_t* symbol_get_tc(asm_symbol* symbol) { return &need_full(symbol)->tc; }
void symbol_set_tc(asm_symbol* symbol, const uint32_t* tc) { need_full(symbol)->tc = *tc; }

void copy_symbol_attributes(asm_symbol* dest, asm_symbol* src) {
  dest = need_full(dest);
  src = need_full(src);
  // The type bits are added to those DEST has; bits it already had are not cleared here.
  dest->bsym->flags |=
      src->bsym->flags & (SYM_FUNCTION | SYM_OBJECT | SYM_GNU_INDIRECT_FUNCTION);
  aarch64_elf_copy_symbol_attributes(dest, src);
  aarch64_copy_symbol_attributes(dest, src);
}

// ---- Cloning ----

asm_symbol* symbol_clone(asm_symbol* symbol, int replace) {
  // Copies a symbol with an object symbol of its own. With replace the copy takes the original's
  // place on the chain and in the table and the original becomes a shadow; without it the copy is
  // the shadow and the original stays as it was.
  if (symbol == &dot_symbol) as_abort(__FILE__, __LINE__, __func__);
  symbol = need_full(symbol);
  // There is no room behind the clone for an origin record, so SYMF_ORIGIN must be cleared below:
  // symbol_origin would otherwise read past the allocation.
  auto* clone = static_cast<asm_symbol*>(obstack_allocate(&notes, sizeof(asm_symbol)));
  *clone = *symbol;
  elf_obj_symbol_clone_hook(clone, symbol);
  clone->flags &= ~SYMF_ORIGIN;  // the origin record stays with the original
  olib_symbol* owner_bsym = symbol->bsym;
  clone->bsym = obj_make_empty_symbol(owner_bsym->owner ? owner_bsym->owner : stdoutput);
  if (!clone->bsym) as_fatal("olib_make_empty_symbol: %s", obj_error_text());
  clone->bsym->name = owner_bsym->name;
  // A clone of a section symbol is an ordinary symbol, so that its section may be changed;
  // S_SET_SEGMENT would abort otherwise.
  clone->bsym->flags = owner_bsym->flags & ~SYM_SECTION_SYM;
  clone->bsym->section = owner_bsym->section;
  clone->bsym->udata = owner_bsym->udata;
  if (replace) {
    if (symbol_rootP == symbol) symbol_rootP = clone;
    if (symbol_lastP == symbol) symbol_lastP = clone;
    // The links were copied with the structure, so the clone knows its neighbours and they are
    // pointed at it. This has to come before the original is linked to itself.
    if (clone->previous) clone->previous->next = clone;
    if (clone->next) clone->next->previous = clone;
    S_CLEAR_EXTERNAL(symbol);
    symbol->next = symbol->previous = symbol;
    symbol_table_insert(clone);
  } else {
    S_CLEAR_EXTERNAL(clone);
    clone->next = clone->previous = clone;
  }
  return clone;
}

asm_symbol* symbol_clone_if_forward_ref(asm_symbol* symbol, int is_forward) {
  // No symbol and a local label not made a full symbol return at once,
  // before counting a level of nesting.
  if (!symbol) return symbol;
  if (is_mini(symbol)) {
    if (!mini_converted(as_mini(symbol))) return symbol;
    symbol = as_mini(symbol)->u.symbol;
  }
  resolution_guard guard;
  // The map is chosen by the flag as the caller passed it, before the symbol's own forward mark
  // can raise it, so the lookup and the store at the end use the same map.
  auto& copies = copies_this_walk[is_forward != 0];
  const asm_symbol* original = symbol;
  if (resolution_depth > 1) {
    auto found = copies.find(original);
    if (found != copies.end()) return found->second;
  }
  asm_symbol* add_symbol = symbol->value.add_symbol;
  asm_symbol* right_symbol = symbol->value.op_symbol;
  if (add_symbol && is_mini(add_symbol) && mini_converted(as_mini(add_symbol)))
    add_symbol = as_mini(add_symbol)->u.symbol;
  if (right_symbol && is_mini(right_symbol) && mini_converted(as_mini(right_symbol)))
    right_symbol = as_mini(right_symbol)->u.symbol;
  // Remembered after converted mini symbols were replaced by their full ones, so that this
  // replacement alone does not count as a change and cause a clone.
  asm_symbol* original_add = add_symbol;
  asm_symbol* original_op = right_symbol;
  if (symbol->flags & SYMF_FORWARD_REF) is_forward = 1;
  // A volatile operand may have been assigned again since the expression was written. Looking its
  // name up gives the symbol that bears the name now, which is what a forward reference asks for.
  if (is_forward) {
    if (add_symbol && !is_mini(add_symbol) && (add_symbol->flags & SYMF_VOLATILE))
      add_symbol = symbol_find_exact(S_GET_NAME(add_symbol));
    if (right_symbol && !is_mini(right_symbol) && (right_symbol->flags & SYMF_VOLATILE))
      right_symbol = symbol_find_exact(S_GET_NAME(right_symbol));
  }
  // Only expressions and forward references have operands worth copying. SYMF_RESOLVING marks the
  // symbol while its operands are visited, so a definition that leads back to itself ends here
  // instead of recursing on.
  if ((S_GET_SEGMENT(symbol) == expr_section || (symbol->flags & SYMF_FORWARD_REF)) &&
      !(symbol->flags & SYMF_RESOLVING)) {
    symbol->flags |= SYMF_RESOLVING;
    add_symbol = symbol_clone_if_forward_ref(add_symbol, is_forward);
    right_symbol = symbol_clone_if_forward_ref(right_symbol, is_forward);
    symbol->flags &= ~SYMF_RESOLVING;
  }
  // A copy is made only if the symbol is itself a forward reference or an operand changed;
  // otherwise the original is returned. If b in a = b + 1 was copied, a is copied too and points
  // to the new b, while the old a still uses the old b.
  if ((symbol->flags & SYMF_FORWARD_REF) || add_symbol != original_add ||
      right_symbol != original_op) {
    if (symbol != &dot_symbol) {
      symbol = symbol_clone(symbol, 0);
      // In a loop an outer call may have marked this symbol, and the clone inherits the mark.
      // Nobody would clear it there, and the clone would look like a definition loop for good.
      symbol->flags &= ~SYMF_RESOLVING;
    } else {
      symbol = symbol_temp_new_now();
    }
  }
  symbol->value.add_symbol = add_symbol;
  symbol->value.op_symbol = right_symbol;
  // The outermost result is not kept, since the maps are emptied before the next outermost walk
  // could use it.
  if (resolution_depth > 1) copies[original] = symbol;
  return symbol;
}

// ---- Statistics and dumps ----

void symbol_print_statistics(FILE* file) {
  hash_print_statistics(file, "symbol table", sy_hash);
  fprintf(file, "%lu mini local symbols created, %lu converted\n", local_symbol_count,
          local_symbol_conversion_count);
}

void print_symbol_value(asm_symbol* symbol) {
  fprintf(stderr, "sym %p %s", (void*)symbol,
          S_GET_NAME(symbol) ? S_GET_NAME(symbol) : "(unnamed)");
  if (!is_mini(symbol)) fprintf(stderr, " op %u", symbol->value.op);
  fprintf(stderr, " seg %s\n", S_GET_SEGMENT(symbol) ? S_GET_SEGMENT(symbol)->name : "?");
}

void print_expr(asm_expression* expression) {
  fprintf(stderr, "expr %p op %u add %" PRId64 "\n", (void*)expression, expression->op,
          (int64_t)expression->add_number);
}

// ---- Value resolution ----

static void report_op_error(asm_symbol* symbol, asm_symbol* left, int op, asm_symbol* right) {
  const char* op_text;
  switch (op) {
    case op_uminus:
    case op_subtract: op_text = "-"; break;
    case op_bit_not: op_text = "~"; break;
    case op_logical_not: op_text = "!"; break;
    case op_multiply: op_text = "*"; break;
    case op_divide: op_text = "/"; break;
    case op_modulus: op_text = "%"; break;
    case op_lshift: op_text = "<<"; break;
    case op_rshift: op_text = ">>"; break;
    case op_bit_ior: op_text = "|"; break;
    case op_bit_or_not: op_text = "|~"; break;
    case op_bit_xor: op_text = "^"; break;
    case op_bit_and: op_text = "&"; break;
    case op_add: op_text = "+"; break;
    case op_eq: op_text = "=="; break;
    case op_ne: op_text = "!="; break;
    case op_lt: op_text = "<"; break;
    case op_le: op_text = "<="; break;
    case op_ge: op_text = ">="; break;
    case op_gt: op_text = ">"; break;
    case op_logical_and: op_text = "&&"; break;
    case op_logical_or: op_text = "||"; break;
    default: as_abort(__FILE__, __LINE__, __func__);
  }
  const char* left_name = left ? S_GET_SEGMENT(left)->name : nullptr;
  const char* right_name = S_GET_SEGMENT(right)->name;
  const char* file;
  unsigned line;
  // An expression symbol has a recorded source position, and the error is placed there. Otherwise
  // the message names the symbol that was being set.
  if (expr_symbol_where(symbol, &file, &line)) {
    if (left)
      as_bad_where(file, line, _("invalid operands (%s and %s sections) for `%s'"), left_name,
                   right_name, op_text);
    else
      as_bad_where(file, line, _("invalid operand (%s section) for `%s'"), right_name, op_text);
  } else {
    if (left)
      as_bad(_("invalid operands (%s and %s sections) for `%s' when setting `%s'"), left_name,
             right_name, op_text, S_GET_NAME(symbol));
    else
      as_bad(_("invalid operand (%s section) for `%s' when setting `%s'"), right_name, op_text,
             S_GET_NAME(symbol));
  }
}

static bool is_expr_or_undefined(olib_section* section) {
  // Tells that a symbol's section is not settled yet, so resolution may replace it with one worked
  // out from the operands; a section already settled is kept.
  return section == expr_section || section == undefined_section;
}

// Signed division that never traps: the one quotient that does not fit
// (most negative value by -1) wraps, and its remainder is 0.
static offsetT safe_divide(offsetT left, offsetT right) {
  // The divisor must not be 0; resolve_symbol_value puts 1 in its place before calling.
  if (right == -1) return (offsetT)(0 - (valueT)left);
  return left / right;
}
static offsetT safe_modulus(offsetT left, offsetT right) {
  if (right == -1) return 0;
  return left % right;
}

// Works out a difference of two mini labels before addresses are final, when the distance between
// their frags can already be told. It changes neither symbol, and on false *value is not written.
bool local_label_difference_now(const asm_expression* expression, valueT* value) {
  if (expression->op != op_subtract) return false;
  asm_symbol* left_symbol = expression->add_symbol;
  asm_symbol* right_symbol = expression->op_symbol;
  if (!left_symbol || !right_symbol || !is_mini(left_symbol) || !is_mini(right_symbol))
    return false;
  const asm_local_symbol* left = as_mini(left_symbol);
  const asm_local_symbol* right = as_mini(right_symbol);
  olib_section* section = left->section;
  // A converted mini symbol fails the test for reg_section. Resolved labels are refused because
  // their values are addresses, not offsets in a frag, and the sum below would count the frag
  // addresses twice.
  if (section != right->section || section == reg_section || section == undefined_section ||
      section == absolute_section || section == expr_section ||
      ((left->flags | right->flags) & SYMF_RESOLVED) || !left->u.frag || !right->u.frag)
    return false;
  // With the left frag 32 bytes after the right one, a left offset of 10 and a right offset of 4,
  // the difference is 32 + (10 - 4), which is 38, plus the constant of the expression.
  offsetT distance;
  if (!frag_align_run_distance(right->u.frag, left->u.frag, &distance)) return false;
  // As resolution would give it: the operands' addresses subtracted, the
  // constant added.
  *value = (valueT)expression->add_number + (valueT)distance + (left->value - right->value);
  return true;
}

bool symbol_converted_local_p(asm_symbol* symbol) {
  return is_mini(symbol) && mini_converted(as_mini(symbol));
}

bool local_label_in_frag(asm_symbol* symbol, const asm_frag* frag, valueT* value) {
  // Answers without converting the symbol or resolving it; false leaves *value as it was.
  if (!is_mini(symbol)) return false;
  const asm_local_symbol* local = as_mini(symbol);
  if (mini_converted(local) || local->section == undefined_section || local->u.frag != frag)
    return false;
  *value = local->value;
  return true;
}

// Works out the value of a symbol by first resolving its operands through recursive calls. Until
// finalize_syms is set the result is provisional and not stored, though the symbol's section may
// already be settled; afterwards value and section are stored, errors reported and the symbol
// marked resolved.
valueT resolve_symbol_value(asm_symbol* symbol) {
  resolution_guard guard;
  if (is_mini(symbol)) {
    asm_local_symbol* local = as_mini(symbol);
    if (!mini_converted(local)) {
      // The flag decides what the value field means: an offset in the frag before, the full
      // address after. Storing the address without setting the flag would add the frag's address a
      // second time on the next call.
      if (local->flags & SYMF_RESOLVED) return local->value;
      valueT value = local->value + local->u.frag->address;
      if (finalize_syms) {
        local->value = value;
        local->flags |= SYMF_RESOLVED;
      }
      return value;
    }
    symbol = local->u.symbol;
  }

  if (symbol->flags & SYMF_RESOLVED) {
    // A resolved symbol may still be an equate, kept for the relocation. The constants along the
    // equates are added up: with a = b + 4, b = c + 2 and c = 0x10 the result for a is 0x16. A
    // full symbol on the way that is not resolved makes the answer 0.
    valueT sum = 0;
    asm_symbol* current = symbol;
    while (current->value.op == op_symbol) {
      sum += (valueT)current->value.add_number;
      asm_symbol* next = current->value.add_symbol;
      if (is_mini(next)) {
        if (!mini_converted(as_mini(next))) return sum + as_mini(next)->value;
        next = as_mini(next)->u.symbol;
      }
      if (!(next->flags & SYMF_RESOLVED)) return 0;
      current = next;
    }
    if (current->value.op == op_constant) return sum + (valueT)current->value.add_number;
    return 0;
  }

  // While addresses are still moving, the difference of two local labels of
  // one section (LEB128 operands of debug information, mostly) is worked out
  // directly, with the value and the section the general path below gives.
  if (!finalize_syms && symbol->value.op == op_subtract && !(symbol->flags & SYMF_RESOLVING)) {
    asm_symbol* left_symbol = symbol->value.add_symbol;
    asm_symbol* right_symbol = symbol->value.op_symbol;
    if (is_mini(left_symbol) && is_mini(right_symbol) && !mini_converted(as_mini(left_symbol)) &&
        !mini_converted(as_mini(right_symbol))) {
      const asm_local_symbol* left = as_mini(left_symbol);
      const asm_local_symbol* right = as_mini(right_symbol);
      olib_section* section = left->section;
      if (section == right->section && section != undefined_section &&
          section != absolute_section && section != expr_section && section != reg_section) {
        auto value_of = [](const asm_local_symbol* local) {
          return (local->flags & SYMF_RESOLVED) ? local->value
                                                : local->value + local->u.frag->address;
        };
        // The difference of two places in one section is a plain number, so an unsettled section
        // becomes absolute. With the left label at 0x110 and the right one at 0x104 the result is
        // 0xc, plus the symbol's constant and its frag's address.
        if (is_expr_or_undefined(symbol->bsym->section)) S_SET_SEGMENT(symbol, absolute_section);
        return (valueT)symbol->value.add_number + symbol->frag->address +
               (value_of(left) - value_of(right));
      }
    }
  }

  // The range test takes in the operators between op_uminus and op_logical_or and so depends on
  // the order of the op values. After finalize_syms is set there is nothing to remember, as values
  // are then stored in the symbols.
  const bool remembered = !finalize_syms && symbol->value.op >= op_uminus &&
                          symbol->value.op <= op_logical_or;
  if (remembered && resolution_depth > 1) {
    auto found = values_this_walk.find(symbol);
    if (found != values_this_walk.end()) return found->second;
  }

  valueT final_val = 0;
  int resolved = 0;
  olib_section* final_seg = symbol->bsym->section;
  bool store_value = true;
  bool keep_resolving_mark = false;

  // The walk has come back to a symbol whose operands are still being resolved, so its definition
  // is circular. It counts as 0, and as resolved so that no second error follows here. The mark
  // belongs to the outer call and is left for that call to clear.
  if (symbol->flags & SYMF_RESOLVING) {
    if (finalize_syms)
      as_bad(_("symbol definition loop encountered at `%s'"), S_GET_NAME(symbol));
    final_val = 0;
    resolved = 1;
    keep_resolving_mark = true;
  } else {
    symbol->flags |= SYMF_RESOLVING;
    asm_symbol* add_symbol = symbol->value.add_symbol;
    asm_symbol* right_symbol = symbol->value.op_symbol;
    final_val = (valueT)symbol->value.add_number;
    int op = symbol->value.op;
    valueT left = 0, right = 0;
    olib_section *seg_left = nullptr, *seg_right = nullptr;

    // Shared by plain equates and by additions and subtractions with an absolute operand. On entry
    // final_val holds the constant part, left the value of add_symbol and seg_left its section;
    // the result goes back through the captured variables.
    auto do_equate = [&]() {
      // Equating: the symbol takes the value of its add symbol plus the
      // running result.
      if (symbol->flags & SYMF_WEAKREFR) {
        // A weak reference carries no offset. If its target is itself a weak reference, the symbol
        // is pointed one step further, straight at the real symbol; a second alias behind that
        // aborts.
        if (final_val != 0) as_abort(__FILE__, __LINE__, __func__);
        asm_symbol* target = full_symbol(add_symbol);
        if (target && (target->flags & SYMF_WEAKREFR)) {
          if (target->value.op != op_symbol || target->value.add_number != 0)
            as_abort(__FILE__, __LINE__, __func__);
          add_symbol = target->value.add_symbol;
          if (S_IS_WEAKREFR(add_symbol)) as_abort(__FILE__, __LINE__, __func__);
          symbol->value.add_symbol = add_symbol;
        }
      }
      if (symbol->flags & SYMF_MRI_COMMON) {
        resolved = symbol_resolved_p(add_symbol);
        return;
      }
      // The target is still being resolved further out, so this equate is part of a loop and is
      // left unresolved.
      asm_symbol* add_full = full_symbol(add_symbol);
      if (finalize_syms && add_full && (add_full->flags & SYMF_RESOLVING)) {
        resolved = 0;
        return;
      }
      // A pure alias takes over the type of its target, such as being a function. With an offset,
      // as in a = b + 4, it names another place and does not.
      if (finalize_syms && final_val == 0) copy_symbol_attributes(symbol, add_symbol);
      // The final address is not known here if the target is undefined or common, so the symbol
      // has to stay "target plus offset" for a relocation. With a = ext + 8 it ends as op_symbol
      // with ext and 8.
      if (seg_left == undefined_section || (seg_left && (seg_left->flags & SEC_IS_COMMON)) ||
          (finalize_syms && final_seg == expr_section && seg_left != expr_section &&
           seg_left != absolute_section) ||
          symbol_shadow_p(symbol)) {
        if (finalize_syms) {
          symbol->value.op = op_symbol;
          symbol->value.add_symbol = add_symbol;
          symbol->value.add_number = (offsetT)final_val;
          // A non-null op_symbol is the sign by which symbol_equated_reloc_p recognises an equate
          // kept in this form.
          symbol->value.op_symbol = add_symbol;
        }
        final_seg = seg_left;
        final_val += symbol->frag->address + left;
        resolved = symbol_resolved_p(add_symbol);
        // Storing the value would turn the equate into a constant, so the common ending is told
        // not to. That ending is also where the mark is usually cleared, so it has to be cleared
        // here.
        symbol->flags &= ~SYMF_RESOLVING;
        store_value = false;
        return;
      }
      final_val += symbol->frag->address + left;
      if (is_expr_or_undefined(final_seg)) final_seg = seg_left;
      resolved = symbol_resolved_p(add_symbol);
      // A weak reference keeps its expression too, since S_SET_VALUE would drop both the alias and
      // its flag.
      if (S_IS_WEAKREFR(symbol)) {
        symbol->flags &= ~SYMF_RESOLVING;
        store_value = false;
      }
    };

    switch (op) {
      case op_absent:
        final_val = 0;
        [[fallthrough]];
      // The constant is an offset in the symbol's frag, so the frag's address turns it into an
      // address. A constant still in expr_section becomes absolute, while a label keeps the
      // section it lies in.
      case op_constant:
        final_val += symbol->frag->address;
        if (final_seg == expr_section) final_seg = absolute_section;
        resolved = 1;
        break;
      case op_register:
        final_val = (valueT)symbol->value.add_number;
        resolved = 1;
        store_value = false;
        break;
      case op_illegal:
      case op_big:
        resolved = 0;
        break;
      case op_symbol:
      case op_symbol_rva:
        left = resolve_symbol_value(add_symbol);
        seg_left = S_GET_SEGMENT(add_symbol);
        if (finalize_syms) symbol->value.op_symbol = nullptr;
        do_equate();
        break;
      case op_uminus:
      case op_bit_not:
      case op_logical_not:
        left = resolve_symbol_value(add_symbol);
        seg_left = S_GET_SEGMENT(add_symbol);
        // Negating or complementing an address has no meaning that a relocation could express, so
        // the operand must be absolute. Logical not is accepted for other sections as well and
        // gives 1 for a value of 0, otherwise 0.
        if (finalize_syms && op != op_logical_not && seg_left != absolute_section)
          report_op_error(symbol, nullptr, op, add_symbol);
        if (is_expr_or_undefined(final_seg)) final_seg = absolute_section;
        if (op == op_uminus)
          left = 0 - left;
        else if (op == op_logical_not)
          left = left == 0;
        else
          left = ~left;
        final_val += left + symbol->frag->address;
        resolved = symbol_resolved_p(add_symbol);
        break;
      case op_multiply:
      case op_divide:
      case op_modulus:
      case op_lshift:
      case op_rshift:
      case op_bit_ior:
      case op_bit_or_not:
      case op_bit_xor:
      case op_bit_and:
      case op_add:
      case op_subtract:
      case op_eq:
      case op_ne:
      case op_lt:
      case op_le:
      case op_ge:
      case op_gt:
      case op_logical_and:
      case op_logical_or: {
        left = resolve_symbol_value(add_symbol);
        right = resolve_symbol_value(right_symbol);
        seg_left = S_GET_SEGMENT(add_symbol);
        seg_right = S_GET_SEGMENT(right_symbol);
        // Adding a plain number moves a symbol without changing its section, so this is handled as
        // an equate with a larger offset. That keeps sym + 4 usable when sym is undefined, where a
        // computed sum would not be.
        if (op == op_add && seg_right == absolute_section) {
          final_val += right;
          do_equate();
          break;
        }
        if (op == op_add && seg_left == absolute_section) {
          // The case 4 + sym: the operands change roles, so that do_equate finds the symbol and
          // its section on the left and the number already in final_val.
          final_val += left;
          add_symbol = right_symbol;
          left = right;
          seg_left = seg_right;
          do_equate();
          break;
        }
        if (op == op_subtract && seg_right == absolute_section) {
          // The case sym - 4, an equate whose offset is reduced. A number minus a symbol does not
          // come here and has to pass the test below.
          final_val -= right;
          do_equate();
          break;
        }
        // Two absolute operands allow every operator here, and equality may be asked of any two
        // symbols. Differences and order need one common section, because the distance within it
        // is fixed. Two undefined symbols have no known distance unless they are the same symbol,
        // so x - x is allowed and x - y is not.
        bool allowed = (seg_left == absolute_section && seg_right == absolute_section) ||
                       op == op_eq || op == op_ne ||
                       ((op == op_subtract || op == op_lt || op == op_le || op == op_ge ||
                         op == op_gt) &&
                        seg_left == seg_right &&
                        (seg_left != undefined_section || symbol_same_p(add_symbol, right_symbol)));
        if (!allowed && finalize_syms) report_op_error(symbol, add_symbol, op, right_symbol);
        if ((allowed || finalize_syms) && is_expr_or_undefined(final_seg))
          final_seg = absolute_section;
        // The divisor becomes 1 so that the division cannot trap. While addresses move, a 0 may be
        // provisional and is passed over; an error is reported only at the end and only for an
        // absolute divisor.
        if ((op == op_divide || op == op_modulus) && right == 0) {
          if (seg_right == absolute_section && finalize_syms) {
            const char* file;
            unsigned line;
            if (expr_symbol_where(symbol, &file, &line))
              as_bad_where(file, line, _("division by zero"));
            else
              as_bad(_("division by zero when setting `%s'"), S_GET_NAME(symbol));
          }
          right = 1;
        }
        // Read again because resolving the operands can have changed this symbol: in a definition
        // loop at the final stage the inner call has already stored 0 in it and made it
        // op_constant. The result would then be computed from a definition that no longer exists,
        // so an error is given instead.
        int own_op = symbol->value.op;
        if (own_op == op_illegal || own_op == op_absent || own_op == op_constant) {
          as_bad(_("Invalid operation on symbol"));
          store_value = false;
          keep_resolving_mark = true;
          break;
        }
        if (own_op >= op_symbol && own_op <= op_logical_not)
          as_abort(__FILE__, __LINE__, __func__);
        offsetT l = (offsetT)left, r = (offsetT)right;
        valueT result = 0;
        // Comparisons give all one bits, that is -1, for true, but && and || give 1. Shift counts
        // are taken modulo 64, so 1 << 65 is 2, and >> keeps the sign: -8 >> 1 is -4.
        switch (op) {
          case op_multiply: result = left * right; break;
          case op_divide: result = (valueT)safe_divide(l, r); break;
          case op_modulus: result = (valueT)safe_modulus(l, r); break;
          case op_lshift: result = left << (right & 63); break;
          case op_rshift:
            result = (valueT)(l >> (right & 63));
            break;
          case op_bit_ior: result = left | right; break;
          case op_bit_or_not: result = left | ~right; break;
          case op_bit_xor: result = left ^ right; break;
          case op_bit_and: result = left & right; break;
          case op_add: result = left + right; break;
          case op_subtract: result = left - right; break;
          case op_eq:
          case op_ne:
            // Equal offsets are not equal places: both must lie in the same section, and two
            // undefined symbols are equal only if they are the same symbol. The value for != is
            // the complement of this answer.
            result = (left == right && seg_left == seg_right &&
                      (seg_left != undefined_section || symbol_same_p(add_symbol, right_symbol)))
                         ? ~(valueT)0
                         : 0;
            if (op == op_ne) result = ~result;
            break;
          case op_lt: result = l < r ? ~(valueT)0 : 0; break;
          case op_le: result = l <= r ? ~(valueT)0 : 0; break;
          case op_ge: result = l >= r ? ~(valueT)0 : 0; break;
          case op_gt: result = l > r ? ~(valueT)0 : 0; break;
          case op_logical_and: result = left && right; break;
          case op_logical_or: result = left || right; break;
          default: as_abort(__FILE__, __LINE__, __func__);
        }
        final_val += symbol->frag->address + result;
        // Reached while the section is still open, as for an operation that is not allowed but may
        // become so later. An undefined operand makes the result undefined; otherwise the operand
        // that is not absolute gives the section.
        if (is_expr_or_undefined(final_seg)) {
          if (seg_left == undefined_section || seg_right == undefined_section)
            final_seg = undefined_section;
          else if (seg_left == absolute_section)
            final_seg = seg_right;
          else
            final_seg = seg_left;
        }
        resolved = symbol_resolved_p(add_symbol) && symbol_resolved_p(right_symbol);
        break;
      }
      default:
        as_fatal(_("Case value %ld unexpected at line %d of file \"%s\"\n"), (long)op, __LINE__,
                 __FILE__);
    }
  }

  if (store_value) {
    if (!keep_resolving_mark) symbol->flags &= ~SYMF_RESOLVING;
    if (finalize_syms) S_SET_VALUE(symbol, final_val);
  }
  // The section is stored even for a provisional result, because the callers resolving an
  // enclosing expression ask for it right after this call returns.
  S_SET_SEGMENT(symbol, final_seg);
  if (remembered && resolution_depth > 1 && !keep_resolving_mark) values_this_walk[symbol] = final_val;
  if (finalize_syms) {
    // Set even after an error, so that a later request reads the stored state instead of reporting
    // the same symbol again.
    if (!resolved && S_GET_SEGMENT(symbol) != expr_section)
      as_bad(_("can't resolve value for symbol `%s'"), S_GET_NAME(symbol));
    symbol->flags |= SYMF_RESOLVED;
  }
  return final_val;
}

void resolve_local_symbol_values() {
  // Visits the mini symbols in the table. Converted ones have left it, and those from
  // symbol_temp_label were never entered, so both are resolved only when someone asks for their
  // value.
  for (uint32_t b = 0; b < local_names.size; ++b)
    for (asm_local_symbol* local = local_names.buckets[b].head; local; local = local->next_in_table)
      resolve_symbol_value(reinterpret_cast<asm_symbol*>(local));
}

valueT S_GET_VALUE(asm_symbol* symbol) {
  if (is_mini(symbol)) {
    if (!mini_converted(as_mini(symbol))) return resolve_symbol_value(symbol);
    symbol = as_mini(symbol)->u.symbol;
  }
  if (!(symbol->flags & SYMF_RESOLVED)) {
    valueT value = resolve_symbol_value(symbol);
    // A provisional value has not been stored in the symbol, so it must be returned directly. At
    // the final stage the code goes on to read the stored one.
    if (!finalize_syms) return value;
  }
  while (S_IS_WEAKREFR(symbol)) symbol = need_full(symbol->value.add_symbol);
  // Apart from a constant, a resolved equate to an undefined or common symbol is accepted, and its
  // value is then the offset from that symbol. Anything else is an error, though the number is
  // still returned.
  if (symbol->value.op != op_constant &&
      (!(symbol->flags & SYMF_RESOLVED) || symbol->value.op != op_symbol ||
       (S_IS_DEFINED(symbol) && !S_IS_COMMON(symbol))))
    as_bad(_("attempt to get value of unresolved symbol `%s'"), S_GET_NAME(symbol));
  return (valueT)symbol->value.add_number;
}

// Reduces a symbol to a base symbol, value, section and frag without storing anything in it. On 0
// the outputs are not written; the caller must then keep the expression as it stands.
int snapshot_symbol(asm_symbol** symbol_in_out, valueT* value, olib_section** section, asm_frag** frag) {
  resolution_guard guard;
  asm_symbol* symbol = *symbol_in_out;
  if (is_mini(symbol)) {
    asm_local_symbol* local = as_mini(symbol);
    if (!mini_converted(local)) {
      *value = local->value;
      *section = local->section;
      *frag = local->u.frag;
      return 1;
    }
    symbol = local->u.symbol;
  }
  // Evaluation works on a copy, so the symbol keeps its definition and can be evaluated again
  // after addresses change.
  asm_expression copy = symbol->value;
  if (!(symbol->flags & SYMF_RESOLVED) && copy.op != op_illegal) {
    // The symbol is already being evaluated further out, so it is defined in terms of itself and
    // has no snapshot.
    if (symbol->flags & SYMF_RESOLVING) return 0;
    symbol->flags |= SYMF_RESOLVING;
    int ok = resolve_expression(&copy);
    symbol->flags &= ~SYMF_RESOLVING;
    if (!ok) return 0;
  }
  switch (copy.op) {
    case op_constant:
    case op_register:
      // An equate that came out as a constant or register goes on to the symbol left in the copy;
      // a symbol that was not an equate stands for itself.
      if (symbol->value.op != op_symbol) break;
      [[fallthrough]];
    case op_symbol:
    case op_symbol_rva:
      symbol = copy.add_symbol;
      break;
    default:
      return 0;
  }
  // The value returned is always the place in the frag returned.  An
  // evaluated symbol operand carries an add number relative to that symbol,
  // whose own place is added here.
  if (copy.op == op_symbol || copy.op == op_symbol_rva) {
    // If the symbol is b + 4 and b lies at offset 12 of its frag, the result is 16 in b's frag.
    // Section and frag are filled in by the inner call, so they describe the same base as the
    // value.
    valueT own = 0;
    if (!snapshot_symbol(&symbol, &own, section, frag)) return 0;
    *symbol_in_out = symbol;
    *value = (valueT)copy.add_number + own;
    return 1;
  }
  *symbol_in_out = symbol;
  *value = (valueT)copy.add_number;
  if (is_mini(symbol) && !mini_converted(as_mini(symbol))) {
    *section = as_mini(symbol)->section;
    *frag = as_mini(symbol)->u.frag;
  } else {
    asm_symbol* target = full_symbol(symbol);
    *section = target->bsym->section;
    *frag = target->frag;
    // expr_section says only that the symbol was an expression; the kind of the result gives the
    // section it really belongs to.
    if (*section == expr_section) {
      if (copy.op == op_constant)
        *section = absolute_section;
      else if (copy.op == op_register)
        *section = reg_section;
    }
  }
  return 1;
}

// ---- Numeric local labels ----

static int64_t fb_low_counter[10];
// Labels of 10 and above, with their instance counts beside them at the same index. Indexes 0 to 9
// are unused, as those labels have fb_low_counter, so the searches begin at 10 and find nothing
// while the count is still 0.
static long* fb_labels;
static int64_t* fb_label_instances;
static long fb_label_count;
static long fb_label_max;

static void fb_label_reset() {
  memset(fb_low_counter, 0, sizeof fb_low_counter);
  fb_label_count = fb_label_max = 0;
  free(fb_labels);
  free(fb_label_instances);
  fb_labels = nullptr;
  fb_label_instances = nullptr;
}

// Called when a numeric label is defined, so that the next reference names a new instance. Small
// labels are counted directly and the others by a linear search; a negative label aborts.
void fb_label_instance_inc(long label) {
  if (label < 0) as_abort(__FILE__, __LINE__, __func__);
  if (label < 10) {
    ++fb_low_counter[label];
    return;
  }
  for (long i = 10; i < fb_label_count; ++i)
    if (fb_labels[i] == label) {
      ++fb_label_instances[i];
      return;
    }
  // The first growth makes room for 26 entries and moves the count from 0 to 10, leaving 16 usable
  // places at indexes 10 to 25. Later steps add 16 each, so the next size is 42.
  if (fb_label_count >= fb_label_max) {
    fb_label_max = fb_label_max ? fb_label_max + 16 : 10 + 16;
    fb_labels = static_cast<long*>(xrealloc(fb_labels, fb_label_max * sizeof(long)));
    fb_label_instances =
        static_cast<int64_t*>(xrealloc(fb_label_instances, fb_label_max * sizeof(int64_t)));
    if (fb_label_count < 10) fb_label_count = 10;
  }
  fb_labels[fb_label_count] = label;
  fb_label_instances[fb_label_count] = 1;
  ++fb_label_count;
}

static int64_t fb_label_instance(long label) {
  // A label that was never defined counts as instance 0 and gets no entry.
  if (label < 0) as_abort(__FILE__, __LINE__, __func__);
  if (label < 10) return fb_low_counter[label];
  for (long i = 10; i < fb_label_count; ++i)
    if (fb_labels[i] == label) return fb_label_instances[i];
  return 0;
}

// Builds the internal name of one instance of a numeric label. The result lies in a static buffer
// that the next call overwrites, so it has to be used or copied before then.
const char* fb_label_name(long label, long augend) {
  static char name[64];
  char* p = name;
  *p++ = '.';
  *p++ = 'L';
  // A label or instance of 0 is written as no digits at all. Label 1 with instance 3 gives .L1,
  // the character \002 and 3, while label 0 with instance 0 gives .L and \002 alone.
  if (label != 0) p += sprintf(p, "%lu", (unsigned long)label);
  *p++ = '\002';
  // AUGEND picks an instance relative to the last one defined: 0 names that one and 1 the next to
  // come.
  int64_t instance = fb_label_instance(label) + augend;
  if (instance != 0) p += sprintf(p, "%" PRIu64, (uint64_t)instance);
  *p = 0;
  return name;
}

// Turns a generated label name into text for messages, the reverse of fb_label_name. A name of
// another form is returned as it came, so the result may be the argument itself or new text on the
// notes obstack.
char* decode_local_label_name(char* name) {
  const char* p = name;
  if (*p == '.') ++p;
  if (*p != 'L') return name;
  ++p;
  // Digits of any length may follow; the number wraps instead of overflowing.
  unsigned long label = 0;
  while (*p >= '0' && *p <= '9') label = label * 10 + (unsigned long)(*p++ - '0');
  const char* kind;
  // The character after the number tells the two kinds of label apart. Without one of them this is
  // an ordinary name that happens to begin with L, and it is returned unchanged.
  if (*p == '\001')
    kind = "dollar";
  else if (*p == '\002')
    kind = "fb";
  else
    return name;
  ++p;
  unsigned long instance = 0;
  while (*p >= '0' && *p <= '9') instance = instance * 10 + (unsigned long)(*p++ - '0');
  const char* format = _("\"%d\" (instance number %d of a %s label)");
  // The spare 30 bytes hold two numbers of up to 11 characters and the kind, together at most 28,
  // and snprintf keeps within the size in any case.
  size_t size = strlen(format) + 30;
  char* text = static_cast<char*>(obstack_allocate(&notes, size));
  snprintf(text, size, format, (int)label, (int)instance, kind);
  return text;
}
