// Register names of the AArch64 target: the built-in table, the register
// types and the sets of types an operand accepts, typed registers with their
// vector shape, predication or element index, register lists, aliases made
// by "NAME .req REG" and removed by .unreq, and DWARF register numbers.
//
// Every register spelling is a key of its own (lower and upper case), so
// "Sp" is no register while "sp" and "SP" are.  Parse problems are recorded
// in the instruction record under the first-error rule; they end the
// current template but never the statement's search for a fitting one.
#include <array>
#include <cctype>
#include <cstring>
#include <string>

#include "kiv/config/tc-aarch64-target.h"
#include "kiv/hash.h"
#include "kiv/read.h"
#include "support/xmalloc.h"

#define BIT(t) (1u << REG_TYPE_##t)
// A single type's number serves as both row index and bit position, so the rows must stay in the
// order of the REG_TYPE_ values. The rows after the first fourteen are sets that an operand may
// ask for; no register has such a type as its own.
const uint32_t reg_type_masks[REG_TYPE_MAX] = {
    BIT(W),
    BIT(X),
    BIT(WSP),
    BIT(SP),
    BIT(WZR),
    BIT(XZR),
    BIT(B),
    BIT(H),
    BIT(S),
    BIT(D),
    BIT(Q),
    BIT(V),
    BIT(Z),
    BIT(P),
    BIT(X) | BIT(SP),
    BIT(X) | BIT(SP) | BIT(Z),
    BIT(W) | BIT(X) | BIT(WZR) | BIT(XZR),
    BIT(W) | BIT(X) | BIT(WZR) | BIT(XZR) | BIT(Z),
    BIT(W) | BIT(X) | BIT(WSP) | BIT(SP),
    BIT(W) | BIT(X) | BIT(WSP) | BIT(SP) | BIT(WZR) | BIT(XZR),
    BIT(B) | BIT(H) | BIT(S) | BIT(D) | BIT(Q),
    BIT(W) | BIT(X) | BIT(WZR) | BIT(XZR) | BIT(B) | BIT(H) | BIT(S) | BIT(D) | BIT(Q) | BIT(V),
    0x3fff,
    BIT(W) | BIT(X) | BIT(WSP) | BIT(SP) | BIT(WZR) | BIT(XZR),
    1u << 24,
};
#undef BIT

#define REGDEF(s, n, t) {#s, n, REG_TYPE_##t, 1}
// The last field is 0 here, so insert_reg_alias and s_unreq do not see these rows as built-in.
// Only is_builtin_row tells them apart from entries on the heap.
#define REGDEF_ALIAS(s, n, t) {#s, n, REG_TYPE_##t, 0}
// Pastes the number onto the prefix before the name is made a string: REGNUM(x, 3, X) becomes
// {"x3", 3, REG_TYPE_X, 1}.
#define REGNUM(p, n, t) REGDEF(p##n, n, t)
#define REGSET16(p, t)                                                                        \
  REGNUM(p, 0, t), REGNUM(p, 1, t), REGNUM(p, 2, t), REGNUM(p, 3, t), REGNUM(p, 4, t),       \
      REGNUM(p, 5, t), REGNUM(p, 6, t), REGNUM(p, 7, t), REGNUM(p, 8, t), REGNUM(p, 9, t),   \
      REGNUM(p, 10, t), REGNUM(p, 11, t), REGNUM(p, 12, t), REGNUM(p, 13, t), REGNUM(p, 14, t), \
      REGNUM(p, 15, t)
// Stops at 30 because number 31 of the general registers is either the stack pointer or the zero
// register. Both have rows of their own below, told apart by type and not by number.
#define REGSET31(p, t)                                                                         \
  REGSET16(p, t), REGNUM(p, 16, t), REGNUM(p, 17, t), REGNUM(p, 18, t), REGNUM(p, 19, t),     \
      REGNUM(p, 20, t), REGNUM(p, 21, t), REGNUM(p, 22, t), REGNUM(p, 23, t), REGNUM(p, 24, t), \
      REGNUM(p, 25, t), REGNUM(p, 26, t), REGNUM(p, 27, t), REGNUM(p, 28, t), REGNUM(p, 29, t), \
      REGNUM(p, 30, t)
#define REGSET(p, t) REGSET31(p, t), REGNUM(p, 31, t)

// The rows must stay in one array, since is_builtin_row recognises them by address. A new spelling
// needs a row for each letter case that is to be accepted.
const register_entry reg_names[] = {
    REGSET31(x, X),          REGSET31(X, X),          REGSET31(w, W),
    REGSET31(W, W),          REGDEF_ALIAS(ip0, 16, X), REGDEF_ALIAS(IP0, 16, X),
    REGDEF_ALIAS(ip1, 17, X), REGDEF_ALIAS(IP1, 17, X), REGDEF_ALIAS(fp, 29, X),
    REGDEF_ALIAS(FP, 29, X), REGDEF_ALIAS(lr, 30, X), REGDEF_ALIAS(LR, 30, X),
    REGDEF(wsp, 31, WSP),    REGDEF(WSP, 31, WSP),    REGDEF(sp, 31, SP),
    REGDEF(SP, 31, SP),      REGDEF(wzr, 31, WZR),    REGDEF(WZR, 31, WZR),
    REGDEF(xzr, 31, XZR),    REGDEF(XZR, 31, XZR),    REGSET(s, S),
    REGSET(S, S),            REGSET(d, D),            REGSET(D, D),
    REGSET(h, H),            REGSET(H, H),            REGSET(b, B),
    REGSET(B, B),            REGSET(q, Q),            REGSET(Q, Q),
    REGSET(v, V),            REGSET(V, V),            REGSET(z, Z),
    REGSET(Z, Z),            REGSET16(p, P),          REGSET16(P, P),
};
const size_t reg_names_count = sizeof reg_names / sizeof reg_names[0];

#undef REGSET
#undef REGSET31
#undef REGSET16
#undef REGNUM
#undef REGDEF_ALIAS
#undef REGDEF

// The hash table gets the address of each row, not a copy. The rows are const objects despite the
// cast, so nothing may write through an entry found by lookup unless it is known to be an alias. A
// failed insertion is printed and the loop goes on.
void aarch64_insert_register_table() {
  for (const auto& row : reg_names)
    if (hash_insert(aarch64_reg_hsh, row.name, const_cast<register_entry*>(&row)))
      printf(_("Internal Error:  Can't hash %s\n"), row.name);
}

namespace {

// The builtin field is not enough for this test: ip0, ip1, fp and lr have it at 0 and yet live in
// static storage, where free must not be called on them.
bool is_builtin_row(const register_entry* entry) {
  return entry >= reg_names && entry < reg_names + reg_names_count;
}

// own_type must be the single type from a register's entry, while expected may be a single type or
// a set. A W register passes for any set whose row has the W bit.
bool type_accepted(int own_type, int expected) {
  return (reg_type_masks[expected] & (1u << own_type)) != 0;
}

// The default error of a failed register: a syntax error without text,
// kept only when no error is recorded yet.
void record_default_error() {
  if (!error_p()) set_default_error();
}

// Element size letter of a shape suffix.
bool parse_element_letter(char** text, int reg_type, int width, int* element) {
  // The cast to unsigned char matters because tolower is undefined for negative values other than
  // EOF. The original character stays in the text for the messages below.
  char c = (char)tolower((unsigned char)**text);
  switch (c) {
    case 'b':
      *element = NT_b;
      break;
    case 'h':
      *element = NT_h;
      break;
    case 's':
      *element = NT_s;
      break;
    case 'd':
      *element = NT_d;
      break;
    case 'q':
      // A 128-bit element is accepted as "z0.q" or "v0.1q". "v0.q", "v0.2q" and "p0.q" fall
      // through to the error.
      if (reg_type == REG_TYPE_Z || width == 1) {
        *element = NT_q;
        break;
      }
      [[fallthrough]];
    default:
      if (**text == 0 || is_end_of_stmt(**text)) {
        first_error(N_("missing element size"));
      } else {
        first_error_fmt(_("unexpected character `%c' in element size"), **text);
      }
      return false;
  }
  ++*text;
  return true;
}

// Reads ".<count><letter>" after a V, Z or P register.
bool parse_vector_type_for_operand(int reg_type, register_shape* shape, char** text) {
  char* p = *text + 1;  // past '.'
  int width = 0;
  // Only V registers take an element count. In "z0.4s" the digit is left in place, and
  // parse_element_letter rejects it as an unexpected character.
  if (reg_type == REG_TYPE_V && isdigit((unsigned char)*p)) {
    unsigned long count = strtoul(p, &p, 10);
    // Zero is refused here too, which lets a width of 0 mean "no count written" in the rest of the
    // function.
    if (count != 1 && count != 2 && count != 4 && count != 8 && count != 16) {
      first_error_fmt(_("bad size %lu in vector width specifier"), count);
      return false;
    }
    width = (int)count;
  }
  int element;
  // Saved for the message below, because parse_element_letter moves p past the letter.
  char letter = *p;
  if (!parse_element_letter(&p, reg_type, width, &element)) return false;
  if (width != 0) {
    // Indexed by the element type, so NT_b, NT_h, NT_s, NT_d and NT_q must be 0 to 4 in this
    // order.
    static const int element_bits[] = {8, 16, 32, 64, 128};
    int total = width * element_bits[element];
    // The shape must fill 64 or 128 bits: "4s" gives 4 * 32 = 128 and passes, "8s" gives 256 and
    // fails. The 32-bit shapes "2h" and "4b" are the two exceptions.
    if (total != 64 && total != 128 && !(width == 2 && element == NT_h) &&
        !(width == 4 && element == NT_b)) {
      first_error_fmt(_("invalid element size %d and vector size combination %c"), width, letter);
      return false;
    }
  }
  shape->type = element;
  if (reg_type == REG_TYPE_Z || reg_type == REG_TYPE_P) {
    // The length of these registers is not fixed by the name, so the width stays 0 and a flag says
    // that it varies.
    shape->defined = NTA_HASTYPE | NTA_HASVARWIDTH;
    shape->width = 0;
  } else if (width != 0) {
    shape->defined = NTA_HASTYPE;
    shape->width = width;
  } else {
    // A V register with a letter but no count, such as "v0.s", names one element. Setting only
    // this flag makes parse_typed_reg insist on an index, or parse_vector_reg_list insist on one
    // after the closing brace.
    shape->defined = NTA_HASINDEX;
    shape->width = 0;
  }
  *text = p;
  return true;
}

// The predication kind goes into the same type field as element sizes. That is why parse_typed_reg
// has to exclude NT_merge and NT_zero by name before it accepts an index.
bool parse_predication_for_operand(register_shape* shape, char** text) {
  char* p = *text + 1;  // past '/'
  char c = (char)tolower((unsigned char)*p);
  if (c == 'm') {
    shape->type = NT_merge;
  } else if (c == 'z') {
    shape->type = NT_zero;
  } else if (*p == ',' || *p == 0 || is_end_of_stmt(*p)) {
    first_error(N_("missing predication type"));
    return false;
  } else {
    first_error_fmt(_("unexpected character `%c' in predication type"), *p);
    return false;
  }
  shape->defined = NTA_HASTYPE | NTA_HASVARWIDTH;
  shape->width = 0;
  *text = p + 1;
  return true;
}

// Reads the expression between the brackets and leaves the closing one to the caller. The value is
// passed on as written; its range is not checked at this level.
bool parse_constant_index(char** text, int64_t* value) {
  asm_expression exp;
  if (!my_get_expression(&exp, text, 0, 1)) return false;
  if (exp.op != op_constant) {
    first_error(N_("constant expression required"));
    return false;
  }
  *value = exp.add_number;
  return true;
}

}  // namespace

namespace {

// Operands name the same few registers over and over, and many operands
// that are no register are tried as one first: the last answers for short
// names, found by the name's bytes, spare the table lookup.  Making or
// removing an alias forgets them all.
struct register_lookup {
  uint64_t key;
  size_t length;  // 0: empty
  // Null is an answer too: it records that the name is no register. Such slots go stale when an
  // alias is made, just as the others do when one is removed.
  const register_entry* entry;
};
// Each name has exactly one slot it can use, and a newer name simply replaces the older one there.
// Static storage starts zeroed, so all slots begin empty.
register_lookup register_lookups[256];

// The ASCII characters of a register name after its first: letters, digits
// and the underscore (other bytes ask the C library, as the locale decides).
constexpr auto register_name_char = [] {
  std::array<bool, 128> table{};
  for (int c = 0; c < 128; ++c)
    table[c] = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
  return table;
}();

// Zeroing sets every length to 0. A scanned name has at least one character, so a cleared slot can
// never match.
void forget_register_lookups() { memset(register_lookups, 0, sizeof register_lookups); }

// KEY holds the first eight bytes of the name, the first in the low byte.
const register_entry* find_register(const char* name, size_t length, uint64_t key) {
  // The key covers only eight bytes, so longer names with the same beginning and length would be
  // confused in the cache. They go straight to the table.
  if (length > sizeof(uint64_t))
    return static_cast<const register_entry*>(hash_find_n(aarch64_reg_hsh, name, length));
  // The top eight bits of the 64-bit product give an index from 0 to 255, which fits the array
  // exactly.
  register_lookup& slot = register_lookups[((key + length) * 0x9e3779b97f4a7c15ull) >> 56];
  // Different names can share a slot, so the length and the whole key are compared before the
  // entry is used.
  if (slot.length != length || slot.key != key)
    slot = {key, length, static_cast<const register_entry*>(hash_find_n(aarch64_reg_hsh, name, length))};
  return slot.entry;
}

}  // namespace

// Looks up the longest run of name characters as a whole, so "x1foo" is never read as x1 followed
// by something else. On failure the text pointer stays put and no error is recorded, which leaves
// callers free to try another reading.
const register_entry* parse_reg(char** text) {
  char* start = *text;
  if (!is_name_beginner(*start)) return nullptr;
  // The name's bytes are gathered into the lookup key as they are scanned.
  uint64_t key = (unsigned char)*start;
  char* p = start + 1;
  for (unsigned shift = 8;; ++p, shift += 8) {
    const unsigned char c = (unsigned char)*p;
    // The dot, slash, bracket and terminating null are not name characters: "v0.4s" yields the
    // name "v0" and leaves p at the dot for the shape parser.
    if (!(c < 128 ? register_name_char[c] : isalnum(c) != 0)) break;
    // For "x1" the key is 0x78 | 0x31 << 8 = 0x3178. The test also avoids shifting by 64 or more,
    // which is undefined; names that long do not use the cache.
    if (shift < 64) key |= uint64_t(c) << shift;
  }
  const register_entry* entry = find_register(start, size_t(p - start), key);
  if (!entry) return nullptr;
  *text = p;
  return entry;
}

// Parses a register that may take part in an address and derives the operand qualifier from its
// type. The expected set is consulted only for Z registers, so a caller that must rule out, say,
// SP has to look at the returned entry. Failure records no error and leaves the text where it was.
const register_entry* aarch64_addr_reg_parse(char** text, int expected,
                                             aarch64_opnd_qualifier* qualifier) {
  char* p = *text;
  const register_entry* reg = parse_reg(&p);
  if (!reg) return nullptr;
  switch (reg->type) {
    case REG_TYPE_W:
    case REG_TYPE_WSP:
    case REG_TYPE_WZR:
      *qualifier = AARCH64_OPND_QLF_W;
      break;
    case REG_TYPE_X:
    case REG_TYPE_SP:
    case REG_TYPE_XZR:
      *qualifier = AARCH64_OPND_QLF_X;
      break;
    case REG_TYPE_Z:
      // A vector in an address needs an explicit element size, and only .s and .d are accepted.
      if ((reg_type_masks[expected] & (1u << REG_TYPE_Z)) == 0 || p[0] != '.') return nullptr;
      switch (tolower((unsigned char)p[1])) {
        case 's':
          *qualifier = AARCH64_OPND_QLF_S_S;
          break;
        case 'd':
          *qualifier = AARCH64_OPND_QLF_S_D;
          break;
        default:
          return nullptr;
      }
      p += 2;
      break;
    default:
      return nullptr;
  }
  *text = p;
  return reg;
}

// Returns the register number, or -1 with the text pointer unmoved. The shape is written on
// success and when no acceptable register is found, but not when a suffix or index fails, so
// callers must not read it after -1. For "v0.s[1]" the result is 0, with type NT_s and index 1.
int parse_typed_reg(char** text, int expected, int* found_type, register_shape* shape,
                    bool in_list) {
  char* p = *text;
  register_shape atype = {NT_invtype, 0, -1, 0};
  const register_entry* reg = parse_reg(&p);
  if (!reg || !type_accepted(reg->type, expected)) {
    if (shape) *shape = atype;
    record_default_error();
    return -1;
  }
  int type = reg->type;
  if ((type == REG_TYPE_V || type == REG_TYPE_Z || type == REG_TYPE_P) && *p == '.') {
    if (!parse_vector_type_for_operand(type, &atype, &p)) return -1;
  } else if (type == REG_TYPE_P && *p == '/') {
    if (!parse_predication_for_operand(&atype, &p)) return -1;
  }

  if (*p == '[') {
    // Indexing needs an element size. "d0[1]" has no shape at all, and "p0/z[1]" carries a
    // predication kind instead of a size.
    if (!(atype.defined & (NTA_HASTYPE | NTA_HASINDEX)) || atype.type == NT_zero ||
        atype.type == NT_merge) {
      first_error(N_("this type of register can't be indexed"));
      return -1;
    }
    // In a list the index follows the closing brace and applies to all registers, so
    // parse_vector_reg_list reads it.
    if (in_list) {
      first_error(N_("index not allowed inside register list"));
      return -1;
    }
    ++p;
    int64_t index;
    if (!parse_constant_index(&p, &index)) return -1;
    if (*p != ']') return -1;
    ++p;
    atype.defined |= NTA_HASINDEX;
    // No index was written. "v0.s" outside a list is incomplete without one, while in a list it
    // may still come after the brace.
    atype.index = index;
  } else if (!in_list && (atype.defined & NTA_HASINDEX) != 0) {
    first_error(N_("indexed vector register expected"));
    return -1;
  }

  // Inside a list the caller reports a shapeless V register itself.
  if (type == REG_TYPE_V && atype.defined == 0 && !in_list)
    first_error(N_("invalid use of vector register"));

  // A result other than -1 does not prove that no error is recorded: a bare "v0" outside a list
  // gets here with the error set just above.
  if (found_type) *found_type = type;
  if (shape) *shape = atype;
  *text = p;
  return reg->number;
}

bool reg_name_p(const char* text, int expected) {
  // The trial parse below ends by clearing the error record, so an error that is already there
  // must not be put at risk.
  if (error_p()) return false;
  char* p = const_cast<char*>(text);
  register_shape shape;
  int reg = parse_typed_reg(&p, expected, nullptr, &shape, false);
  // A failed trial records an error that would otherwise end the template, although the caller
  // only asked a question.
  clear_error();
  if (reg == -1) return false;
  skip_whitespace(p);
  // The register has to be the whole operand; text such as "x0 + 1" begins with a register but
  // does not count.
  return *p == ',' || *p == 0 || is_end_of_stmt(*p);
}

// N_ marks the strings for translation without translating them, so the result is still the
// untranslated message.
const char* get_reg_expected_msg(int type) {
  switch (type) {
    case REG_TYPE_Z:
      return N_("SVE vector register expected");
    case REG_TYPE_P:
      return N_("SVE predicate register expected");
    case REG_TYPE_X_SP:
      return N_("64-bit integer or SP register expected");
    case REG_TYPE_SVE_ADDR_BASE:
      return N_("base register expected");
    case REG_TYPE_INT_ZR:
      return N_("integer or zero register expected");
    case REG_TYPE_SVE_ADDR_OFFSET:
      return N_("offset register expected");
    default:
      return N_("vector register expected");
  }
}

// Register lists: "{v0.4s-v3.4s}", "{v1.s, v2.s}[1]".  Returns the packed
// list (numbers from bit 2, five bits each; count - 1 in bits 0-1) or -1.
int parse_vector_reg_list(char** text, int type, register_shape* shape) {
  char* p = *text;
  if (*p != '{') {
    set_syntax_error(N_("expecting {"));
    return -1;
  }
  ++p;
  // Errors in a single item only set this flag, so that the scan can go on to the closing brace.
  // With such an error the function returns -1 but still moves the text past the list; a missing
  // brace or index returns at once and leaves the text alone.
  bool error = false;
  bool in_range = false;
  bool first_item = true;
  int previous = -1;
  int count = 0;
  uint32_t packed = 0;
  register_shape first = {NT_invtype, 0, -1, 0};
  for (;;) {
    skip_whitespace(p);
    register_shape item;
    int number = parse_typed_reg(&p, type, nullptr, &item, true);
    if (number == -1) {
      // The default error for a failed register has no text, so a more specific one takes its
      // place. An error that already has a message is kept.
      if (!inst.parsing_error.error) set_syntax_error(N_("invalid vector register in list"));
      error = true;
      // The remaining items are still read, so skip to the next separator.
      while (*p && *p != ',' && *p != '-' && *p != '}' && !is_end_of_stmt(*p)) ++p;
    } else {
      if (type == REG_TYPE_V && item.defined == 0) {
        first_error(N_("invalid scalar register in list"));
        error = true;
      } else if (first_item) {
        // The first item's shape becomes the shape of the list, and all later items must agree
        // with it in every field.
        first = item;
      } else if (item.type != first.type || item.defined != first.defined ||
                 item.width != first.width || item.index != first.index) {
        first_error(N_("type mismatch in vector register list"));
        error = true;
      }
      int start = number;
      if (in_range) {
        if (number < previous) {
          first_error(N_("invalid range in vector register list"));
          error = true;
        }
        // The left end of the range was added as an item of its own. For "v0.4s-v3.4s" the first
        // pass adds 0 and this one adds 1, 2 and 3. A reversed range adds nothing.
        start = previous + 1;
      }
      for (int r = start; r <= number; ++r) {
        // The packed form has room for four numbers. Further registers are only counted, which is
        // enough for the check after the loop to reject the list.
        if (count < 4) packed |= uint32_t(r) << (5 * count + 2);
        ++count;
      }
      previous = number;
    }
    first_item = false;
    if (*p == '-') {
      in_range = true;
      ++p;
      continue;
    }
    in_range = false;
    if (*p == ',') {
      ++p;
      continue;
    }
    break;
  }

  skip_whitespace(p);
  if (*p != '}') {
    set_syntax_error(N_("end of vector register list not found"));
    return -1;
  }
  ++p;
  skip_whitespace(p);

  // "{v1.s, v2.s}" must be followed by an index, because its items name single elements. Shapes
  // with a full arrangement, such as "4s", do not have the flag and need none.
  if (!error && (first.defined & NTA_HASINDEX) && first.type != NT_invtype) {
    if (*p != '[') {
      set_syntax_error(N_("expected index"));
      return -1;
    }
    ++p;
    int64_t index;
    if (!parse_constant_index(&p, &index)) return -1;
    if (*p != ']') {
      set_syntax_error(N_("expected index"));
      return -1;
    }
    ++p;
    first.index = index;
  }

  if (count > 4) {
    first_error(N_("too many registers in vector register list"));
    error = true;
  } else if (count == 0 && !error) {
    first_error(N_("empty vector register list"));
    error = true;
  }
  *text = p;
  if (shape) *shape = first;
  if (error) return -1;
  // The count is 1 to 4 here, so count - 1 fits in two bits. {v1.s, v2.s} packs to 1 << 2 | 2 << 7
  // | 1 = 261. The highest bit in use is 21, so a valid list cannot be mistaken for -1.
  return int(packed | uint32_t(count - 1));
}

// Returns null whenever the name already exists. Repeating an alias with the same register and
// type is silent; a conflicting one warns and the old meaning stays.
const register_entry* insert_reg_alias(const char* name, int number, int type) {
  auto* existing = static_cast<const register_entry*>(hash_find(aarch64_reg_hsh, name));
  if (existing) {
    if (existing->builtin) {
      as_warn(_("ignoring attempt to redefine built-in register '%s'"), name);
    } else if (existing->number != number || existing->type != type) {
      as_warn(_("ignoring redefinition of register alias '%s'"), name);
    }
    return nullptr;
  }
  // The entry and its copy of the name belong to the register table until remove_alias frees both.
  auto* entry = static_cast<register_entry*>(xmalloc(sizeof(register_entry)));
  entry->name = xstrdup(name);
  entry->number = (uint8_t)number;
  entry->type = (uint8_t)type;
  entry->builtin = 0;
  // An earlier operand may have cached this very name as no register, and that answer would hide
  // the new alias.
  forget_register_lookups();
  if (hash_insert(aarch64_reg_hsh, entry->name, entry))
    printf(_("Internal Error:  Can't hash %s\n"), entry->name);
  return entry;
}

// "NEWNAME .req OLDREG": p points just after the (failed) mnemonic.
bool create_register_alias(char* newname, char* p) {
  // Expects exactly one space on either side of .req. False means that this is not an alias
  // statement, so the caller can go on with its own error; true means it was dealt with, even if
  // only by a warning.
  if (strncmp(p, " .req ", 6) != 0 || p[6] == 0) return false;
  const char* old_name = p + 6;
  // Everything after the second space is taken as the register name, so trailing text makes the
  // lookup fail. The old name may itself be an alias.
  auto* old = static_cast<const register_entry*>(hash_find(aarch64_reg_hsh, old_name));
  if (!old) {
    as_warn(_("unknown register '%s' -- .req ignored"), old_name);
    return true;
  }
  // The statement reader lowered the first word; the alias keeps the
  // spelling of the source.
  size_t length = size_t(p - newname);
  std::string name(original_case_string, strnlen(original_case_string, length));
  // If the saved source text is shorter than the name, the lowered statement text is used instead.
  if (name.size() != length) name.assign(newname, length);
  if (!insert_reg_alias(name.c_str(), old->number, old->type)) return true;
  std::string upper = name;
  for (char& c : upper) c = (char)toupper((unsigned char)c);
  // "Foo .req x3" defines Foo, FOO and foo. Stopping at the first spelling that exists avoids a
  // second warning: after "foo .req x0", the line "Foo .req x1" adds Foo, warns about FOO and
  // leaves foo untried.
  if (upper != name && !insert_reg_alias(upper.c_str(), old->number, old->type)) return true;
  std::string lower = name;
  for (char& c : lower) c = (char)tolower((unsigned char)c);
  if (lower != name) insert_reg_alias(lower.c_str(), old->number, old->type);
  return true;
}

// In the valid form the new name comes first and create_register_alias handles it, so this handler
// has nothing to do but report the error.
void s_req(int) {
  as_bad(_("invalid syntax for .req directive"));
  ignore_rest_of_line();
}

namespace {

// Removes one alias spelling; rows of the built-in table are not heap
// entries and stay where they are.
void remove_alias(const char* name) {
  auto* entry = static_cast<register_entry*>(hash_find(aarch64_reg_hsh, name));
  if (!entry || entry->builtin || is_builtin_row(entry)) return;
  // Cached slots may hold a pointer to this entry, which is about to be freed.
  forget_register_lookups();
  // The table was given entry->name as its key, so the entry has to leave the table before that
  // string is freed.
  hash_delete(aarch64_reg_hsh, name, 0);
  free(const_cast<char*>(entry->name));
  free(entry);
}

}  // namespace

void s_unreq(int) {
  char* name = input_line_pointer;
  char* end = name;
  while (*end && *end != ' ' && *end != '\t' && *end != '\n') ++end;
  // The name is ended in place by a null written over its delimiter. The saved character must be
  // put back before the rest of the line is read.
  char saved = *end;
  *end = 0;
  if (!*name) {
    as_bad(_("invalid syntax for .unreq directive"));
  } else {
    auto* entry = static_cast<register_entry*>(hash_find(aarch64_reg_hsh, name));
    if (!entry) {
      as_bad(_("unknown register alias '%s'"), name);
    } else if (entry->builtin) {
      as_warn(_("ignoring attempt to undefine built-in register '%s'"), name);
    } else {
      // Mirrors create_register_alias by removing the spelling as written and its upper and lower
      // case forms. Spellings that do not exist are skipped silently by remove_alias.
      std::string spelling = name;
      remove_alias(spelling.c_str());
      std::string upper = spelling;
      for (char& c : upper) c = (char)toupper((unsigned char)c);
      if (upper != spelling) remove_alias(upper.c_str());
      std::string lower = spelling;
      for (char& c : lower) c = (char)tolower((unsigned char)c);
      if (lower != spelling) remove_alias(lower.c_str());
    }
  }
  *end = saved;
  input_line_pointer = end;
  demand_empty_rest_of_line();
}

// General registers keep their number, with SP and WSP as 31. The scalar views of a vector
// register share one number from 64 up, so b3, s3, d3 and q3 all give 67. Zero registers and names
// of type V, Z or P give -1, as does an unknown name.
int tc_aarch64_regname_to_dw2regnum(const char* name) {
  auto* reg = static_cast<const register_entry*>(hash_find(aarch64_reg_hsh, name));
  if (!reg) return -1;
  switch (reg->type) {
    case REG_TYPE_W:
    case REG_TYPE_X:
    case REG_TYPE_WSP:
    case REG_TYPE_SP:
      return reg->number;
    case REG_TYPE_B:
    case REG_TYPE_H:
    case REG_TYPE_S:
    case REG_TYPE_D:
    case REG_TYPE_Q:
      return reg->number + 64;
    default:
      return -1;
  }
}
