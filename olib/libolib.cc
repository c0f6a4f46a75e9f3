// Small services used throughout the library: the initialisation check,
// allocation that reports failure through the library error code instead of
// ending the program, integers of 16 to 64 bits in either byte order, the
// generic way of reading and writing section contents through a file
// position, LEB128 decoding and a few small helpers.
#include <bit>
#include <cstdlib>
#include <cstring>

#include "olib/olib.h"

// Provides the allocation, byte-order, section I/O and LEB128 primitives that other library code
// calls directly. Failures of the allocators and section readers are reported by a null or false
// result, mostly with the library error code set beside it. Each fixed-width integer accessor is a
// thin wrapper over get_big, get_little, put_big or put_little, with sign_extend added for signed
// widths below 64 bits. Section reads check their range before seeking, because the seek moves the
// object's file position. The one piece of state kept between calls here is the mask of
// deprecation reports.
size_t olib_init(void) { return sizeof(olib_section); }

namespace {
// A size with its top bit set is taken to be a negative number converted to unsigned, such as the
// result of a subtraction that went below zero, so the allocators refuse it without asking the C
// library.
bool size_is_negative(uint64_t size) { return (size >> 63) != 0; }
}  // namespace

void *olib_malloc(uint64_t size) {
  if (size_is_negative(size)) {
    olib_set_error(olib_error_no_memory);
    return nullptr;
  }
  void *block = std::malloc(size);
  // malloc(0) may return null without having failed, so the error code is set only when bytes were
  // really asked for. A caller that can pass zero must not read null alone as an error.
  if (block == nullptr && size != 0) olib_set_error(olib_error_no_memory);
  return block;
}

void *olib_zmalloc(uint64_t size) {
  if (size_is_negative(size)) {
    olib_set_error(olib_error_no_memory);
    return nullptr;
  }
  void *block = std::calloc(size, 1);
  if (block == nullptr && size != 0) olib_set_error(olib_error_no_memory);
  return block;
}

// On failure null is returned and the old block still belongs to the caller. A null block turns
// the call into a plain allocation.
void *olib_realloc(void *block, uint64_t size) {
  if (block == nullptr) return olib_malloc(size);
  if (size_is_negative(size)) {
    olib_set_error(olib_error_no_memory);
    return nullptr;
  }
  if (size == 0) {
    // realloc(p, 0) frees p on this platform; keep the old block valid as
    // the contract of a failed reallocation says.
    return nullptr;
  }
  void *grown = std::realloc(block, size);
  if (grown == nullptr) olib_set_error(olib_error_no_memory);
  return grown;
}

// Frees the old block whenever olib_realloc yields null, so the caller may overwrite its only
// pointer with the result. Size zero takes this path too: olib_realloc leaves the block alone and
// it is freed here, once.
void *olib_realloc_or_free(void *block, uint64_t size) {
  void *grown = olib_realloc(block, size);
  if (grown == nullptr) std::free(block);
  return grown;
}

bool olib_write_bigendian_4byte_int(olib *obj, uint32_t value) {
  uint8_t buffer[4];
  olib_putb32(value, buffer);
  return olib_bwrite(buffer, 4, obj) == 4;
}

// ---------------------------------------------------------------------------
// Byte order. Bytes are assembled one by one: no alignment is required.

namespace {
const uint8_t *bytes(const void *p) { return static_cast<const uint8_t *>(p); }
uint8_t *bytes(void *p) { return static_cast<uint8_t *>(p); }

// The common widths are one unaligned load, byte-swapped when the host's
// order differs: these run for every header field of every input.
uint16_t swap(uint16_t w) { return __builtin_bswap16(w); }
uint32_t swap(uint32_t w) { return __builtin_bswap32(w); }
uint64_t swap(uint64_t w) { return __builtin_bswap64(w); }

template <std::endian Order, class Word>
uint64_t load(const void *p) {
  // The copy through memcpy lets p have any alignment and avoids aliasing trouble. The unsigned
  // word is then widened to 64 bits with zeros on top.
  Word w;
  std::memcpy(&w, p, sizeof w);
  return Order == std::endian::native ? w : swap(w);
}

template <std::endian Order>
uint64_t get_word(const void *p, int n) {
  switch (n) {
    case 2: return load<Order, uint16_t>(p);
    case 4: return load<Order, uint32_t>(p);
    case 8: return load<Order, uint64_t>(p);
    default: break;
  }
  // Widths without a load of their own, such as 3, are gathered from the most significant byte
  // down. The little-endian bytes 12 34 56 (hex) are visited as 56, 34, 12 and give 0x563412.
  uint64_t v = 0;
  for (int k = 0; k < n; k++) v = (v << 8) | bytes(p)[Order == std::endian::big ? k : n - 1 - k];
  return v;
}
uint64_t get_big(const void *p, int n) { return get_word<std::endian::big>(p, n); }
uint64_t get_little(const void *p, int n) { return get_word<std::endian::little>(p, n); }
// Stores from the last byte back, taking the low eight bits each time, so bits of v above n bytes
// are dropped. Storing 0x12345 in two bytes writes 23 45.
void put_big(uint64_t v, void *p, int n) {
  for (int i = n - 1; i >= 0; i--, v >>= 8) bytes(p)[i] = static_cast<uint8_t>(v);
}
void put_little(uint64_t v, void *p, int n) {
  for (int i = 0; i < n; i++, v >>= 8) bytes(p)[i] = static_cast<uint8_t>(v);
}
// Flipping the sign bit and subtracting it again spreads it upwards. For 0xfffe and 16 bits, the
// flip gives 0x7ffe and taking away 0x8000 leaves -2, while 5 comes back as 5. The bits of v above
// the given width must be zero, as get_big and get_little leave them.
int64_t sign_extend(uint64_t v, int bits) {
  const uint64_t sign = uint64_t{1} << (bits - 1);
  return static_cast<int64_t>((v ^ sign) - sign);
}
}  // namespace

int64_t olib_getb_signed_64(const void *p) { return static_cast<int64_t>(get_big(p, 8)); }
void olib_putb64(uint64_t value, void *p) { put_big(value, p, 8); }
uint64_t olib_getl64(const void *p) { return get_little(p, 8); }
int64_t olib_getl_signed_64(const void *p) { return static_cast<int64_t>(get_little(p, 8)); }
void olib_putl64(uint64_t value, void *p) { put_little(value, p, 8); }
uint64_t olib_getb32(const void *p) { return get_big(p, 4); }
int64_t olib_getb_signed_32(const void *p) { return sign_extend(get_big(p, 4), 32); }
void olib_putb32(uint64_t value, void *p) { put_big(value, p, 4); }
int64_t olib_getl_signed_32(const void *p) { return sign_extend(get_little(p, 4), 32); }
uint64_t olib_getb24(const void *p) { return get_big(p, 3); }
void olib_putb24(uint64_t value, void *p) { put_big(value, p, 3); }
uint64_t olib_getl24(const void *p) { return get_little(p, 3); }
void olib_putl24(uint64_t value, void *p) { put_little(value, p, 3); }
uint64_t olib_getb16(const void *p) { return get_big(p, 2); }
int64_t olib_getb_signed_16(const void *p) { return sign_extend(get_big(p, 2), 16); }
void olib_putb16(uint64_t value, void *p) { put_big(value, p, 2); }
uint64_t olib_getl16(const void *p) { return get_little(p, 2); }
int64_t olib_getl_signed_16(const void *p) { return sign_extend(get_little(p, 2), 16); }
void olib_putl16(uint64_t value, void *p) { put_little(value, p, 2); }

void olib_put_bits(uint64_t value, void *p, int bits, bool big_p) {
  // Only whole bytes can be stored, so a width such as 12 ends the program. Width zero passes this
  // test and then writes nothing.
  if (bits % 8 != 0) _olib_abort("libolib", __LINE__, "olib_put_bits");
  if (bits < 8) return;
  if (big_p)
    put_big(value, p, bits / 8);
  else
    put_little(value, p, bits / 8);
}

uint64_t olib_get_bits(const void *p, int bits, bool big_p) {
  if (bits % 8 != 0) _olib_abort("libolib", __LINE__, "olib_get_bits");
  if (bits < 8) return 0;
  return big_p ? get_big(p, bits / 8) : get_little(p, bits / 8);
}

// ---------------------------------------------------------------------------
// Section contents through a file position.

bool _olib_generic_get_section_contents(olib *obj, olib_section *sec, void *buffer, int64_t offset,
                                        uint64_t count) {
  if (count == 0) return true;
  // The bytes in the file are still in compressed form here, and offset and count refer to the
  // plain contents, so a direct read would return the wrong data.
  if (sec->compress_status != COMPRESS_SECTION_NONE) {
    _olib_error_handler("%pB: unable to get decompressed section %pA", obj, sec);
    olib_set_error(olib_error_invalid_operation);
    return false;
  }
  const uint64_t limit = olib_get_section_limit_octets(obj, sec);
  const uint64_t start = static_cast<uint64_t>(offset);
  // The middle test catches a sum that wraps round 64 bits, which would otherwise look small and
  // pass the limit. A negative offset is refused before its unsigned form can matter.
  if (offset < 0 || start + count < count || start + count > limit) {
    olib_set_error(olib_error_invalid_operation);
    return false;
  }
  // A member stored inside an archive shares the file with its neighbours, so the range must also
  // end within the member's own size or the read would run into the next one. Members of a thin
  // archive are files of their own and skip this.
  if (obj->member_data != nullptr && obj->parent_archive != nullptr && !obj->parent_archive->is_thin_archive) {
    const uint64_t member_size = static_cast<member_header_info *>(obj->member_data)->parsed_size;
    const uint64_t filepos = static_cast<uint64_t>(sec->filepos);
    if (sec->filepos < 0 || filepos + start < filepos || filepos + start + count < filepos + start ||
        filepos + start + count > member_size) {
      olib_set_error(olib_error_invalid_operation);
      return false;
    }
  }
  if (olib_seek(obj, sec->filepos + offset, SEEK_SET) != 0) return false;
  // A short read counts as failure, though part of the buffer may have been filled by then.
  return olib_bread(buffer, static_cast<int64_t>(count), obj) == static_cast<int64_t>(count);
}

bool _olib_generic_get_section_contents_in_window(olib *, olib_section *, olib_window *, int64_t, uint64_t) {
  _olib_abort("libolib", __LINE__, "_olib_generic_get_section_contents_in_window");
}

bool _olib_generic_set_section_contents(olib *obj, olib_section *sec, const void *data, int64_t offset,
                                        uint64_t count) {
  if (count == 0) return true;
  if (olib_seek(obj, sec->filepos + offset, SEEK_SET) != 0) return false;
  return olib_bwrite(data, static_cast<int64_t>(count), obj) == static_cast<int64_t>(count);
}

bool _olib_generic_init_private_section_data(olib *, olib_section *, olib *, olib_section *, olib_link_info *) {
  return true;
}

// Rounds up: the result is the smallest n for which 2 to the n is at least x. So 8 gives 3, 9
// gives 4, and both 0 and 1 give 0. Values above 2 to the 63 stop at 64, before the shift would
// become undefined.
unsigned olib_log2(uint64_t x) {
  unsigned n = 0;
  while (n < 64 && (uint64_t{1} << n) < x) n++;
  return n;
}

bool olib_generic_is_local_label_name(olib *obj, const char *name) {
  const char prefix = obj->target->symbol_leading_char == '_' ? 'L' : '.';
  return name[0] == prefix;
}

// ---------------------------------------------------------------------------
// LEB128.

uint64_t _olib_safe_read_leb128(olib *, const uint8_t *data, unsigned *length_return, bool sign,
                                const uint8_t *end) {
  uint64_t result = 0;
  unsigned num_read = 0;
  unsigned shift = 0;
  uint8_t byte = 0;
  while (data < end) {
    byte = *data++;
    num_read++;
    // Each byte adds seven bits, lowest group first: e5 8e 26 gives 101 + (14 << 7) + (38 << 14) =
    // 624485. Groups from bit 64 on are read and counted but not stored, since shifting that far
    // is undefined.
    if (shift < 64) result |= static_cast<uint64_t>(byte & 0x7f) << shift;
    shift += 7;
    if ((byte & 0x80) == 0) break;
  }
  if (length_return != nullptr) *length_return = num_read;
  // Bit 0x40 of the last byte is the sign. The single byte 7e leaves shift at 7, and filling the
  // bits from there up turns 126 into -2. With no bytes read the result stays zero.
  if (sign && shift < 64 && num_read > 0 && (byte & 0x40) != 0) result |= ~uint64_t{0} << shift;
  return result;
}

uint64_t _olib_read_unsigned_leb128(olib *obj, const uint8_t *data, unsigned *length_return) {
  // Unbounded: the sequence ends at its first byte without the high bit.
  const uint8_t *end = data;
  while (*end & 0x80) end++;
  // end rests on the terminating byte, so one is added to make the exclusive bound the bounded
  // reader expects.
  return _olib_safe_read_leb128(obj, data, length_return, false, end + 1);
}

int64_t _olib_read_signed_leb128(olib *obj, const uint8_t *data, unsigned *length_return) {
  const uint8_t *end = data;
  while (*end & 0x80) end++;
  return static_cast<int64_t>(_olib_safe_read_leb128(obj, data, length_return, true, end + 1));
}

void _olib_warn_deprecated(const char *what, const char *file, int line, const char *func) {
  // One report per distinct function, remembered by the bits of its address.
  static uintptr_t mask = 0;
  const uintptr_t key = ~reinterpret_cast<uintptr_t>(func);
  if (func != nullptr && (mask & key) == key) return;
  // Pushes out pending normal output first, so that the warning appears after the text that came
  // before it when both streams go to the same place.
  std::fflush(stdout);
  if (func != nullptr)
    std::fprintf(stderr, "Deprecated %s called at %s line %d in %s\n", what, file, line, func);
  else
    std::fprintf(stderr, "Deprecated %s called\n", what);
  mask |= key;
  std::fflush(stderr);
}
