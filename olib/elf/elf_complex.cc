// Complex relocations.  An input may carry symbols of type STT_RELC or
// STT_SRELC whose "names" are expressions in prefix form: the value a
// relocation needs is computed at final-link time from other symbols,
// output section addresses, constants and the relocation's own address
// ("dot").  The final link evaluates such a symbol before the back end
// relocates the section and makes it absolute with the result.
//
// Grammar, read left to right with a cursor:
//   "."                     dot
//   "#" hex digits          a number
//   "s" len ":" name        a symbol (else a section) of that many characters
//   "S" len ":" name        a section (else a symbol)
//   unary  [":"] operand                  "0-", "~", "!"
//   binary [":"] operand sep operand      "<<" ">>" "==" "!=" "<=" ">=" "&&"
//                                         "||" "*" "/" "%" "^" "|" "&" "+"
//                                         "-" "<" ">"
// Values are 64-bit; STT_SRELC makes comparisons, ">>", "/" and "%" signed.
// Expressions come from input files: every length is checked against the
// text, the nesting (one level of recursion each) is bounded, and no
// operation traps (a zero divisor gives 0, shifts of 64 or more shift
// everything out).
//
// Also here: the writer of self-describing relocation fields,
// olib_elf_perform_complex_relocation, whose addend says where the field is.
#include <cctype>
#include <cstring>
#include <string>

#include "olib/archures.h"
#include "olib/elf/elf_complex.h"
#include "olib/elf/elf_link.h"

using namespace elfc;

namespace {

constexpr size_t MAX_EXPRESSION = 4096;
// An operand of an operator is read one level deeper: a text of 4096 "~"
// would take that many frames, more than a small stack holds.
constexpr int MAX_NESTING = 256;

struct complex_context {
  olib *input;
  olib_link_info *info;
  uint64_t dot;
  elf_internal_sym *locals;
  uint64_t local_count;
  olib_section **sections;
  bool signed_p;
  // Weighing only (before addresses are known): no value is looked up.
  bool weigh_only;
};

bool invalid_operation() {
  olib_set_error(olib_error_invalid_operation);
  return false;
}

bool resolve_symbol(const std::string &name, const complex_context &c, uint64_t *result) {
  const elf_internal_shdr &symtab_hdr = elf_tdata(c.input)->symtab_hdr;
  for (uint64_t i = 0; c.locals != nullptr && i < c.local_count; i++) {
    elf_internal_sym *sym = &c.locals[i];
    if (st_bind(sym->st_info) != STB_LOCAL) continue;
    const char *candidate = olib_elf_string_from_elf_section(c.input, symtab_hdr.sh_link, sym->st_name);
    if (candidate == nullptr || name != candidate) continue;
    olib_section *sec = c.sections != nullptr ? c.sections[i] : nullptr;
    if (sec == nullptr || sec->output_section == nullptr) return false;
    *result = _olib_elf_rel_local_sym(c.info->output, sym, &sec, 0);
    *result += sec->output_offset + sec->output_section->vma;
    return true;
  }
  elf_link_hash_entry *h = elf_link_hash_lookup(elf_hash_table(c.info), name.c_str(), false, false, true);
  if (h == nullptr) return false;
  h = elf_follow_link(h);
  if (h->root.type != olib_link_hash_defined && h->root.type != olib_link_hash_defweak) return false;
  olib_section *sec = h->root.u.def.section;
  if (sec == nullptr || sec->output_section == nullptr) return false;
  *result = h->root.u.def.value + sec->output_section->vma + sec->output_offset;
  return true;
}

bool resolve_section(const std::string &name, olib *output, uint64_t *result) {
  for (olib_section *s = output->sections; s != nullptr; s = s->next)
    if (name == s->name) {
      *result = s->vma;
      return true;
    }
  // "NAME.end": the end address of output section NAME.
  for (olib_section *s = output->sections; s != nullptr; s = s->next) {
    const size_t len = std::strlen(s->name);
    if (name.size() == len + 4 && name.compare(0, len, s->name) == 0 && name.compare(len, 4, ".end") == 0) {
      *result = s->vma + s->size / olib_octets_per_byte(output, s);
      return true;
    }
  }
  return false;
}

enum class op { neg, bnot, lnot, shl, shr, eq, ne, le, ge, land, lor, mul, div, mod, bxor, bor, band, add, sub, lt, gt };

struct op_row {
  const char *text;
  op code;
  bool unary;
};

// Longer spellings first: "<<" and "<=" win over "<", "&&" over "&", "!="
// over "!".
constexpr op_row operators[] = {
    {"0-", op::neg, true},  {"<<", op::shl, false}, {">>", op::shr, false}, {"==", op::eq, false},
    {"!=", op::ne, false},  {"<=", op::le, false},  {">=", op::ge, false},  {"&&", op::land, false},
    {"||", op::lor, false}, {"*", op::mul, false},  {"/", op::div, false},  {"%", op::mod, false},
    {"^", op::bxor, false}, {"|", op::bor, false},  {"&", op::band, false}, {"+", op::add, false},
    {"-", op::sub, false},  {"<", op::lt, false},   {">", op::gt, false},   {"~", op::bnot, true},
    {"!", op::lnot, true},
};

// How many load addresses an expression's value holds: 0 for a constant of
// the link (a difference of two addresses among them), 1 for an address of
// the output; NONLINEAR for a value that no relocation of a
// position-independent output can move along (an address shifted,
// multiplied, compared ...).
constexpr int64_t NONLINEAR = INT64_MIN / 2;

int64_t combine_weights(op code, int64_t a, int64_t b, bool unary) {
  if (a == NONLINEAR || b == NONLINEAR) return NONLINEAR;
  switch (code) {
    case op::neg: return -a;
    case op::add: return a + b;
    case op::sub: return a - b;
    default: return a == 0 && (unary || b == 0) ? 0 : NONLINEAR;
  }
}

uint64_t apply(op code, uint64_t a, uint64_t b, bool signed_p) {
  const int64_t sa = int64_t(a), sb = int64_t(b);
  switch (code) {
    case op::neg: return 0 - a;
    case op::bnot: return ~a;
    case op::lnot: return a == 0;
    case op::shl: return b >= 64 ? 0 : a << b;
    case op::shr:
      if (!signed_p) return b >= 64 ? 0 : a >> b;
      if (b >= 64) return sa < 0 ? ~uint64_t(0) : 0;
      return sa < 0 ? ~(~a >> b) : a >> b;
    case op::eq: return a == b;
    case op::ne: return a != b;
    case op::le: return signed_p ? sa <= sb : a <= b;
    case op::ge: return signed_p ? sa >= sb : a >= b;
    case op::lt: return signed_p ? sa < sb : a < b;
    case op::gt: return signed_p ? sa > sb : a > b;
    case op::land: return a != 0 && b != 0;
    case op::lor: return a != 0 || b != 0;
    case op::mul: return a * b;
    case op::div:
      if (b == 0) return 0;
      if (!signed_p) return a / b;
      if (sb == -1) return 0 - a;  // also the most negative value, without trapping
      return uint64_t(sa / sb);
    case op::mod:
      if (b == 0) return 0;
      if (!signed_p) return a % b;
      if (sb == -1) return 0;
      return uint64_t(sa % sb);
    case op::bxor: return a ^ b;
    case op::bor: return a | b;
    case op::band: return a & b;
    case op::add: return a + b;
    case op::sub: return a - b;
  }
  return 0;
}

bool eval(const char *&cursor, const char *end, const complex_context &c, uint64_t *result, int64_t *weight,
          int depth = 0) {
  const size_t left = size_t(end - cursor);
  if (left < 1 || left > MAX_EXPRESSION) return invalid_operation();
  if (depth == MAX_NESTING) {
    if (!c.weigh_only) _olib_error_handler("complex symbol nested too deeply");
    return invalid_operation();
  }
  const char first = *cursor;
  *weight = 0;
  if (first == '.') {
    *result = c.dot;
    *weight = 1;
    cursor++;
    return true;
  }
  if (first == '#') {
    cursor++;
    uint64_t value = 0;
    while (cursor < end && std::isxdigit(static_cast<unsigned char>(*cursor))) {
      const char d = *cursor++;
      value = value << 4 | uint64_t(d <= '9' ? d - '0' : (d | 0x20) - 'a' + 10);
    }
    *result = value;
    return true;
  }
  if (first == 's' || first == 'S') {
    cursor++;
    size_t len = 0;
    while (cursor < end && *cursor >= '0' && *cursor <= '9') {
      len = len * 10 + size_t(*cursor++ - '0');
      if (len >= MAX_EXPRESSION) return invalid_operation();
    }
    if (cursor >= end) return invalid_operation();
    cursor++;  // the ':' after the length
    if (len + 1 > MAX_EXPRESSION || size_t(end - cursor) < len) return invalid_operation();
    const std::string name(cursor, len);
    cursor += len;
    if (c.weigh_only) {
      // An address, unless it names an absolute symbol (not one a script
      // set from the location counter, which moves with the output).
      elf_link_hash_entry *h = elf_link_hash_lookup(elf_hash_table(c.info), name.c_str(), false, false, true);
      if (h != nullptr) h = elf_follow_link(h);
      *weight = h != nullptr && olib_elf_abs_symbol_p(h) ? 0 : 1;
      return true;
    }
    bool found = first == 's' ? resolve_symbol(name, c, result) || resolve_section(name, c.info->output, result)
                              : resolve_section(name, c.info->output, result) || resolve_symbol(name, c, result);
    if (!found) {
      _olib_error_handler("undefined %s reference in complex symbol: %s", first == 's' ? "symbol" : "section",
                          name.c_str());
      return false;
    }
    return true;
  }
  for (const op_row &row : operators) {
    const size_t n = std::strlen(row.text);
    if (left < n || std::memcmp(cursor, row.text, n) != 0) continue;
    cursor += n;
    if (cursor < end && *cursor == ':') cursor++;
    uint64_t a = 0, b = 0;
    int64_t weight_a = 0, weight_b = 0;
    if (!eval(cursor, end, c, &a, &weight_a, depth + 1)) return false;
    if (!row.unary) {
      if (cursor >= end) return invalid_operation();
      cursor++;  // the separator, whatever it is
      if (!eval(cursor, end, c, &b, &weight_b, depth + 1)) return false;
    }
    *result = apply(row.code, a, b, c.signed_p);
    *weight = combine_weights(row.code, weight_a, weight_b, row.unary);
    return true;
  }
  if (!c.weigh_only) _olib_error_handler("unknown operator '%c' in complex symbol", first);
  return invalid_operation();
}

}  // namespace

bool eval_symbol(uint64_t *result, const char **cursor, olib *input, olib_link_info *info, uint64_t dot,
                 elf_internal_sym *locals, uint64_t local_count, olib_section **sections, bool signed_p) {
  const complex_context c{input, info, dot, locals, local_count, sections, signed_p, false};
  const char *p = *cursor;
  const char *end = p + std::strlen(p);
  int64_t weight = 0;
  const bool ok = eval(p, end, c, result, &weight);
  *cursor = p;
  return ok;
}

bool _olib_elf_complex_symbol_moves(olib *input, olib_link_info *info, const char *name) {
  const complex_context c{input, info, 0, nullptr, 0, nullptr, false, true};
  const char *end = name + std::strlen(name);
  uint64_t value = 0;
  int64_t weight = 0;
  // A broken expression is the final link's to report.
  return eval(name, end, c, &value, &weight) && weight != 0;
}

bool _olib_elf_resolve_complex_symbol(olib *input, olib_link_info *info, olib_section *section,
                                      const elf_internal_rela *rel, elf_internal_sym *locals, uint64_t local_count,
                                      olib_section **sections, uint64_t r_symndx, elf_link_hash_entry *h) {
  const elf_internal_shdr &symtab_hdr = elf_tdata(input)->symtab_hdr;
  const unsigned type = h != nullptr ? h->type : st_type(locals[r_symndx].st_info);
  const char *name = h != nullptr ? h->root.root.string
                                  : olib_elf_string_from_elf_section(input, symtab_hdr.sh_link,
                                                                     locals[r_symndx].st_name);
  if (name == nullptr) return invalid_operation();
  const uint64_t dot = rel->r_offset + section->output_offset + section->output_section->vma;
  uint64_t value = 0;
  if (!eval_symbol(&value, &name, input, info, dot, locals, local_count, sections, type == STT_SRELC))
    return false;
  if (h == nullptr) {
    locals[r_symndx].st_shndx = SHN_ABS;
    locals[r_symndx].st_value = value;
    sections[r_symndx] = olib_abs_section_ptr;
  } else {
    h->root.type = olib_link_hash_defined;
    h->root.u.def.section = olib_abs_section_ptr;
    h->root.u.def.value = value;
  }
  return true;
}

olib_reloc_status olib_elf_perform_complex_relocation(olib *input, olib_section *, uint8_t *contents,
                                                      const elf_internal_rela *rel, uint64_t value) {
  const uint64_t addend = uint64_t(rel->r_addend);
  const unsigned start = unsigned(addend & 0x3f);
  const unsigned length = unsigned(addend >> 6 & 0x3f);
  const unsigned word_size = unsigned(addend >> 18 & 0xf);
  const unsigned chunk_size = unsigned(addend >> 22 & 0xf);
  const bool lsb0 = (addend >> 27 & 1) != 0;
  const bool signed_field = (addend >> 28 & 1) != 0;
  const bool truncate = (addend >> 29 & 1) != 0;
  if (chunk_size == 0 || chunk_size > 8 || word_size % chunk_size != 0 || word_size > 8 ||
      (chunk_size & (chunk_size - 1)) != 0) {
    olib_assert(__FILE__, __LINE__);
    return olib_reloc_notsupported;
  }
  const uint64_t mask = length >= 64 ? ~uint64_t(0) : (uint64_t(1) << length) - 1;
  const int shift = lsb0 ? int(start) + 1 - int(length) : int(8 * word_size) - int(start + length);
  if (shift < 0 || shift >= 64) return olib_reloc_outofrange;
  const uint64_t offset = rel->r_offset * olib_octets_per_byte(input, nullptr);
  uint8_t *at = contents + offset;
  auto get_chunk = [&](const uint8_t *p) -> uint64_t {
    switch (chunk_size) {
      case 1: return *p;
      case 2: return input->target->get_16(p);
      case 4: return input->target->get_32(p);
      default: return input->target->get_64(p);
    }
  };
  auto put_chunk = [&](uint64_t v, uint8_t *p) {
    switch (chunk_size) {
      case 1: *p = uint8_t(v); break;
      case 2: input->target->put_16(v, p); break;
      case 4: input->target->put_32(v, p); break;
      default: input->target->put_64(v, p); break;
    }
  };
  // Most significant chunk first.
  uint64_t word = 0;
  for (unsigned i = 0; i < word_size; i += chunk_size)
    word = (chunk_size == 8 ? 0 : word << (8 * chunk_size)) | get_chunk(at + i);
  olib_reloc_status status = olib_reloc_ok;
  if (!truncate)
    status = olib_check_overflow(signed_field ? complain_overflow_signed : complain_overflow_unsigned, length, 0,
                                 8 * word_size, value);
  word = (word & ~(mask << shift)) | ((value & mask) << shift);
  // Least significant chunk at the highest address.
  for (unsigned i = word_size; i >= chunk_size; i -= chunk_size) {
    put_chunk(word, at + i - chunk_size);
    word = chunk_size == 8 ? 0 : word >> (8 * chunk_size);
  }
  return truncate ? olib_reloc_ok : status;
}
