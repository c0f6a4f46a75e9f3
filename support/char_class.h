// Locale-independent character classes, case mapping and hexadecimal digit
// values. Every character test of the toolchain goes through these tables so
// that results never depend on the host's locale; bytes 128-255 belong to no
// class.
#pragma once

#include <cstdint>

extern const uint16_t _sch_istable[256];
extern const unsigned char _sch_toupper[256];
extern const unsigned char _sch_tolower[256];
// 0-15 for a hexadecimal digit, 99 for any other byte.
extern const unsigned char _hex_value[256];

// Does nothing: the table is constant. Kept for callers that initialise it.
void hex_init(void);

// Class bits of _sch_istable.
enum : uint16_t {
  _sch_isblank = 0x0001,   // space, tab
  _sch_iscntrl = 0x0002,   // 0-31, 127
  _sch_isdigit = 0x0004,   // 0-9
  _sch_islower = 0x0008,   // a-z
  _sch_isprint = 0x0010,   // space and 33-126
  _sch_ispunct = 0x0020,   // printable, not alphanumeric, not space
  _sch_isspace = 0x0040,   // space, tab, newline, vertical tab, form feed, CR
  _sch_isupper = 0x0080,   // A-Z
  _sch_isxdigit = 0x0100,  // 0-9, A-F, a-f
  _sch_isidst = 0x0200,    // A-Z, a-z, underscore
  _sch_isvsp = 0x0400,     // newline, CR
  _sch_isnvsp = 0x0800,    // space, tab, vertical tab, form feed, zero byte

  _sch_isalpha = _sch_isupper | _sch_islower,
  _sch_isalnum = _sch_isalpha | _sch_isdigit,
  _sch_isidnum = _sch_isidst | _sch_isdigit,
  _sch_isgraph = _sch_isalnum | _sch_ispunct,
};

// hex_value(c) and hex_value[c] both give _hex_value of the byte c (a plain
// char is taken as unsigned).
struct hex_value_table {
  unsigned operator()(int c) const { return _hex_value[static_cast<unsigned char>(c)]; }
  unsigned operator[](int c) const { return _hex_value[static_cast<unsigned char>(c)]; }
};
inline constexpr hex_value_table hex_value{};

namespace support {

inline bool char_in_class(int c, uint16_t bits) {
  return (_sch_istable[static_cast<unsigned char>(c)] & bits) != 0;
}
inline bool is_blank(int c) { return char_in_class(c, _sch_isblank); }
inline bool is_cntrl(int c) { return char_in_class(c, _sch_iscntrl); }
inline bool is_digit(int c) { return char_in_class(c, _sch_isdigit); }
inline bool is_lower(int c) { return char_in_class(c, _sch_islower); }
inline bool is_print(int c) { return char_in_class(c, _sch_isprint); }
inline bool is_punct(int c) { return char_in_class(c, _sch_ispunct); }
inline bool is_space(int c) { return char_in_class(c, _sch_isspace); }
inline bool is_upper(int c) { return char_in_class(c, _sch_isupper); }
inline bool is_xdigit(int c) { return char_in_class(c, _sch_isxdigit); }
inline bool is_idstart(int c) { return char_in_class(c, _sch_isidst); }
inline bool is_vspace(int c) { return char_in_class(c, _sch_isvsp); }
inline bool is_nvspace(int c) { return char_in_class(c, _sch_isnvsp); }
inline bool is_alpha(int c) { return char_in_class(c, _sch_isalpha); }
inline bool is_alnum(int c) { return char_in_class(c, _sch_isalnum); }
inline bool is_idchar(int c) { return char_in_class(c, _sch_isidnum); }
inline bool is_graph(int c) { return char_in_class(c, _sch_isgraph); }
inline int to_upper(int c) { return _sch_toupper[static_cast<unsigned char>(c)]; }
inline int to_lower(int c) { return _sch_tolower[static_cast<unsigned char>(c)]; }

}  // namespace support
