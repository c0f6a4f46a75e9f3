// Shared by the text formats (Intel hex, S-records, Tektronix hex, Verilog
// hex): a buffered byte reader over a handle for the recognisers' scans, the
// list of output blocks ordered by address that the writers collect section
// contents into, and hexadecimal digit output.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "olib/olib.h"
#include "support/char_class.h"

// Reads a handle byte by byte from a start position through a small buffer.
struct hex_reader {
  olib *obj;
  uint64_t offset;  // file offset of the next byte get() returns
  bool error;       // a read failed for another reason than the end of the file
  uint8_t buf[4096];
  size_t pos, len;

  hex_reader(olib *o, uint64_t start) : obj(o), offset(start), error(false), pos(0), len(0) {
    if (olib_seek(obj, static_cast<int64_t>(start), SEEK_SET) != 0) error = true;
  }
  int get() {
    if (error) return EOF;
    if (pos == len) {
      const int64_t n = olib_bread(buf, sizeof buf, obj);
      if (n <= 0) {
        if (n < 0 && olib_get_error() != olib_error_file_truncated && olib_get_error() != olib_error_invalid_operation)
          error = true;
        return EOF;
      }
      len = static_cast<size_t>(n);
      pos = 0;
    }
    offset++;
    return buf[pos++];
  }
};

// Reports a character a text format does not allow at that place, printable
// as itself, anything else as an octal escape; sets the bad-value error.
inline void hex_report_bad_char(olib *obj, unsigned line, int c, const char *format_name) {
  char text[8];
  if (support::is_print(c)) {
    text[0] = static_cast<char>(c);
    text[1] = 0;
  } else {
    std::snprintf(text, sizeof text, "\\%03o", static_cast<unsigned>(c) & 0xff);
  }
  _olib_error_handler("%pB:%d: unexpected character `%s' in %s file", obj, line, text, format_name);
  olib_set_error(olib_error_bad_value);
}

// One run of contents to write, and the list of them by address.
struct hex_block {
  hex_block *next;
  uint8_t *data;
  uint64_t where;
  uint64_t size;
};
struct hex_block_list {
  hex_block *head;
  hex_block *tail;
};

// Copies the bytes into the handle's pool and files them by address: after
// the tail when not below it, else before the first block not below it.
inline bool hex_block_insert(olib *obj, hex_block_list *list, const void *data, uint64_t where, uint64_t size) {
  auto *block = static_cast<hex_block *>(olib_alloc(obj, sizeof(hex_block)));
  auto *copy = static_cast<uint8_t *>(olib_alloc(obj, size));
  if (block == nullptr || copy == nullptr) return false;
  std::memcpy(copy, data, size);
  *block = hex_block{nullptr, copy, where, size};
  if (list->tail == nullptr) {
    list->head = list->tail = block;
  } else if (where >= list->tail->where) {
    list->tail->next = block;
    list->tail = block;
  } else {
    hex_block **pp = &list->head;
    while (*pp != nullptr && (*pp)->where < where) pp = &(*pp)->next;
    block->next = *pp;
    *pp = block;
  }
  return true;
}

inline constexpr char hex_digits[] = "0123456789ABCDEF";
// Two upper-case hexadecimal digits of a byte.
inline char *hex_put2(char *p, unsigned byte) {
  *p++ = hex_digits[(byte >> 4) & 0xf];
  *p++ = hex_digits[byte & 0xf];
  return p;
}
