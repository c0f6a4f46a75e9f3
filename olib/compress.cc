// Compressed sections: the compression headers, decompression on demand,
// compression of input and output sections, and reading whole section
// contents.
//
// Two layouts exist. The ELF generic-ABI one marks the section with
// SHF_COMPRESSED and starts it with an ELF compression header (12 bytes for
// ELF32, 24 for ELF64); the older one names the section ".zdebug..." and
// starts it with "ZLIB" and the big-endian uncompressed size (12 bytes).
// Either is followed by one or more zlib streams.
//
// zlib counts bytes in 32 bits per call, so sections are inflated in pieces
// of at most 4 GiB - 1 bytes: a section of 4 GiB or more decompresses whole
// instead of being cut at a wrapped count.
#include <zlib.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "olib/olib.h"
#include "olib/elf/elf_properties.h"

namespace {

constexpr uint64_t SHF_COMPRESSED = 0x800;
constexpr unsigned ELFCOMPRESS_ZLIB = 1;

bool is_elf(const olib *obj) {
  return obj->target->flavour == olib_target_elf_flavour && _olib_elf_class_size != nullptr &&
         _olib_elf_section_header_flags != nullptr;
}

bool elf_section_compressed(olib_section *sec) {
  const uint64_t *flags = _olib_elf_section_header_flags(sec);
  return flags != nullptr && (*flags & SHF_COMPRESSED) != 0;
}

int elf_header_size(const olib *obj) { return _olib_elf_class_size(obj) == 32 ? 12 : 24; }

bool writable(const olib *obj) { return obj->direction == write_direction || obj->direction == both_direction; }

}  // namespace

// zlib before 1.2.9 could not compress more than 4 GiB in one compress()
// call; later versions split the work themselves.
static_assert(ZLIB_VERNUM >= 0x1290, "zlib 1.2.9 or later is needed for sections of 4 GiB and more");

// Inflates one zlib stream after another into out until the input is used
// up, handing zlib at most max_step bytes of each per call. True when the
// output is exactly full, the last stream ended cleanly and no input is
// left over.
bool _olib_inflate_contents(const uint8_t *in, uint64_t in_size, uint8_t *out, uint64_t out_size,
                            uint64_t max_step) {
  if (max_step == 0 || max_step > UINT_MAX) max_step = UINT_MAX;
  z_stream strm{};
  if (inflateInit(&strm) != Z_OK) return false;
  uint64_t in_left = in_size;
  uint64_t out_left = out_size;
  bool ended = false;
  int rc = Z_OK;
  // A stream may still need input (its check value) once the output is
  // full: keep going until it ends. Input left after that is a stream that
  // must put out nothing more; anything else means the size given for the
  // output was too small.
  while (in_left > 0) {
    strm.next_in = const_cast<Bytef *>(in + (in_size - in_left));
    strm.avail_in = static_cast<uInt>(in_left < max_step ? in_left : max_step);
    strm.next_out = out + (out_size - out_left);
    strm.avail_out = static_cast<uInt>(out_left < max_step ? out_left : max_step);
    const uInt in_before = strm.avail_in;
    const uInt out_before = strm.avail_out;
    rc = inflate(&strm, Z_NO_FLUSH);
    in_left -= in_before - strm.avail_in;
    out_left -= out_before - strm.avail_out;
    if (rc == Z_STREAM_END) {
      rc = inflateReset(&strm);
      ended = rc == Z_OK;
      if (!ended) break;
      continue;
    }
    ended = false;
    if (rc != Z_OK) break;
    if (in_before == strm.avail_in && out_before == strm.avail_out) {
      rc = Z_BUF_ERROR;
      break;
    }
  }
  const bool end_ok = inflateEnd(&strm) == Z_OK;
  return rc == Z_OK && ended && end_ok && out_left == 0;
}

namespace {

bool decompress_contents(const uint8_t *in, uint64_t in_size, uint8_t *out, uint64_t out_size) {
  return _olib_inflate_contents(in, in_size, out, out_size, UINT_MAX);
}

// Deflate output of `size` bytes never exceeds this many times its input:
// a claimed uncompressed size beyond it is a lie of a hostile file, refused
// before any memory is asked for.
constexpr uint64_t max_inflate_ratio = 2048;

bool plausible_uncompressed_size(uint64_t compressed, uint64_t uncompressed) {
  return uncompressed / max_inflate_ratio <= compressed;
}

// Whether the zlib streams after a compression header of `header_size`
// bytes inflate to nothing at all.
bool decompresses_to_nothing(olib *obj, olib_section *sec, uint64_t header_size) {
  uint8_t *stored = nullptr;
  if (!olib_get_full_section_contents(obj, sec, &stored)) return false;
  uint8_t none = 0;
  const bool empty = sec->size >= header_size &&
                     _olib_inflate_contents(stored + header_size, sec->size - header_size, &none, 0, UINT_MAX);
  std::free(stored);
  return empty;
}

// Said when stored contents do not decompress to the size their header
// gives: the one reader that meets it names the object and the section.
constexpr const char *decompress_failed = "%pB: unable to decompress section %pA";

}  // namespace

int olib_get_compression_header_size(olib *obj, olib_section *sec) {
  if (!is_elf(obj)) return 0;
  if (sec == nullptr) return (obj->flags & OLIB_COMPRESS_GABI) != 0 ? elf_header_size(obj) : 0;
  return elf_section_compressed(sec) ? elf_header_size(obj) : 0;
}

bool olib_check_compression_header(olib *obj, uint8_t *contents, olib_section *sec, uint64_t *uncompressed_size,
                                   unsigned *uncompressed_alignment_power) {
  if (!is_elf(obj) || !elf_section_compressed(sec)) return false;
  const olib_target *t = obj->target;
  uint64_t ch_type, ch_size, ch_addralign;
  if (_olib_elf_class_size(obj) == 32) {
    ch_type = t->get_32(contents);
    ch_size = t->get_32(contents + 4);
    ch_addralign = t->get_32(contents + 8);
  } else {
    ch_type = t->get_32(contents);
    ch_size = t->get_64(contents + 8);
    ch_addralign = t->get_64(contents + 16);
  }
  if (ch_type != ELFCOMPRESS_ZLIB || (ch_addralign & (ch_addralign - 1)) != 0 ||
      ch_addralign > (uint64_t{1} << olib_max_alignment_power))
    return false;
  *uncompressed_size = ch_size;
  *uncompressed_alignment_power = olib_log2(ch_addralign);
  return true;
}

void olib_update_compression_header(olib *obj, uint8_t *contents, olib_section *sec) {
  if ((obj->flags & OLIB_COMPRESS) == 0) _olib_abort("olib", __LINE__, "olib_update_compression_header");
  const olib_target *t = obj->target;
  if (is_elf(obj)) {
    uint64_t *flags = _olib_elf_section_header_flags(sec);
    if ((obj->flags & OLIB_COMPRESS_GABI) != 0) {
      if (flags != nullptr) *flags |= SHF_COMPRESSED;
      const uint64_t align = uint64_t{1} << sec->alignment_power;
      if (_olib_elf_class_size(obj) == 32) {
        t->put_32(ELFCOMPRESS_ZLIB, contents);
        t->put_32(sec->size, contents + 4);
        t->put_32(align, contents + 8);
        sec->alignment_power = 2;
      } else {
        t->put_32(ELFCOMPRESS_ZLIB, contents);
        t->put_32(0, contents + 4);
        t->put_64(sec->size, contents + 8);
        t->put_64(align, contents + 16);
        sec->alignment_power = 3;
      }
      return;
    }
    if (flags != nullptr) *flags &= ~SHF_COMPRESSED;
  }
  std::memcpy(contents, "ZLIB", 4);
  olib_putb64(sec->size, contents + 4);
  sec->alignment_power = 0;
}


uint64_t olib_convert_section_size(olib *input, olib_section *isec, olib *output, uint64_t size) {
  if (!is_elf(input) || !is_elf(output) || _olib_elf_class_size(input) == _olib_elf_class_size(output)) return size;
  // Property notes change size between ELF classes; the ELF linking
  // support converts them.
  if (std::strncmp(isec->name, ".note.gnu.property", 18) == 0) return _olib_elf_convert_gnu_property_size(input, output);
  if ((input->flags & OLIB_DECOMPRESS) != 0) return size;
  const int h = olib_get_compression_header_size(input, isec);
  if (h == 12) return size + 12;
  if (h == 24) return size - 12;
  return size;
}

bool olib_convert_section_contents(olib *input, olib_section *isec, olib *output, uint8_t **ptr,
                                   uint64_t *ptr_size) {
  if (!is_elf(input) || !is_elf(output) || _olib_elf_class_size(input) == _olib_elf_class_size(output)) return true;
  if (std::strncmp(isec->name, ".note.gnu.property", 18) == 0)
    return _olib_elf_convert_gnu_properties(input, isec, output, ptr, ptr_size);
  if ((input->flags & OLIB_DECOMPRESS) != 0) return true;
  const int h = olib_get_compression_header_size(input, isec);
  if (h == 0) return true;
  const uint64_t size = olib_get_section_limit_octets(input, isec);
  if (static_cast<uint64_t>(h) > size / olib_octets_per_byte(input, isec)) return false;
  uint8_t *contents = *ptr;
  const olib_target *in = input->target;
  const olib_target *out = output->target;
  if (h == 12) {
    const uint64_t ch_size = in->get_32(contents + 4);
    const uint64_t ch_addralign = in->get_32(contents + 8);
    auto *grown = static_cast<uint8_t *>(olib_malloc(size + 12));
    if (grown == nullptr) return false;
    out->put_32(ELFCOMPRESS_ZLIB, grown);
    out->put_32(0, grown + 4);
    out->put_64(ch_size, grown + 8);
    out->put_64(ch_addralign, grown + 16);
    std::memcpy(grown + 24, contents + 12, size - 12);
    std::free(contents);
    *ptr = grown;
    *ptr_size = size + 12;
  } else {
    const uint64_t ch_size = in->get_64(contents + 8);
    const uint64_t ch_addralign = in->get_64(contents + 16);
    out->put_32(ELFCOMPRESS_ZLIB, contents);
    out->put_32(ch_size, contents + 4);
    out->put_32(ch_addralign, contents + 8);
    std::memmove(contents + 12, contents + 24, size - 24);
    *ptr_size = size - 12;
  }
  return true;
}

bool olib_is_section_compressed_with_header(olib *obj, olib_section *sec, int *compression_header_size,
                                            uint64_t *uncompressed_size, unsigned *uncompressed_alignment_power) {
  *uncompressed_alignment_power = 0;
  int h = olib_get_compression_header_size(obj, sec);
  if (h > 24) _olib_abort("compress", __LINE__, "olib_is_section_compressed_with_header");
  uint8_t header[24];
  const unsigned saved_status = sec->compress_status;
  sec->compress_status = COMPRESS_SECTION_NONE;
  const bool read_ok = olib_get_section_contents(obj, sec, header, 0, h != 0 ? static_cast<uint64_t>(h) : 12);
  sec->compress_status = saved_status;
  if (!read_ok) return false;
  bool compressed;
  *uncompressed_size = sec->size;
  if (h == 0) {
    compressed = std::memcmp(header, "ZLIB", 4) == 0;
    if (compressed) {
      // Plain .debug_str contents may start with the text "ZLIB".
      if (std::strcmp(sec->name, ".debug_str") == 0 && header[4] >= 0x20 && header[4] < 0x7f)
        compressed = false;
      else
        *uncompressed_size = olib_getb64(header + 4);
    }
  } else {
    compressed = true;
    if (!olib_check_compression_header(obj, header, sec, uncompressed_size, uncompressed_alignment_power)) h = -1;
  }
  *compression_header_size = h;
  return compressed;
}

bool olib_is_section_compressed(olib *obj, olib_section *sec) {
  int h = 0;
  uint64_t size = 0;
  unsigned align = 0;
  return olib_is_section_compressed_with_header(obj, sec, &h, &size, &align) && h >= 0 && size != 0;
}

bool olib_init_section_decompress_status(olib *obj, olib_section *sec) {
  const int h = olib_get_compression_header_size(obj, sec);
  if (h > 24) _olib_abort("compress", __LINE__, "olib_init_section_decompress_status");
  uint8_t header[24];
  if (sec->rawsize != 0 || sec->contents != nullptr || sec->compress_status != COMPRESS_SECTION_NONE ||
      !olib_get_section_contents(obj, sec, header, 0, h != 0 ? static_cast<uint64_t>(h) : 12)) {
    olib_set_error(olib_error_invalid_operation);
    return false;
  }
  uint64_t uncompressed_size = 0;
  unsigned alignment_power = 0;
  if (h == 0) {
    if (std::memcmp(header, "ZLIB", 4) != 0) {
      olib_set_error(olib_error_wrong_format);
      return false;
    }
    uncompressed_size = olib_getb64(header + 4);
  } else if (!olib_check_compression_header(obj, header, sec, &uncompressed_size, &alignment_power)) {
    olib_set_error(olib_error_wrong_format);
    return false;
  }
  // The size every reader of the section allocates from here on: one its
  // compressed bytes cannot expand to is refused now.  Those bytes are in
  // the file, so a stored size past the file's end counts only what the
  // file holds.
  uint64_t stored_size = sec->size;
  const uint64_t file_size = olib_get_file_size(obj);
  if (file_size != 0 && stored_size > file_size) stored_size = file_size;
  if (!plausible_uncompressed_size(stored_size, uncompressed_size)) {
    olib_set_error(olib_error_bad_value);
    return false;
  }
  // Nobody reads a section of size 0, so a size of 0 is held to its
  // streams now: they must hold nothing either.
  if (uncompressed_size == 0 && !decompresses_to_nothing(obj, sec, h != 0 ? static_cast<uint64_t>(h) : 12)) {
    olib_set_error(olib_error_bad_value);
    return false;
  }
  olib_section_rare *rare = olib_section_rare_make(sec);
  if (rare == nullptr) return false;
  rare->compressed_size = sec->size;
  sec->size = uncompressed_size;
  sec->alignment_power = alignment_power;
  sec->compress_status = DECOMPRESS_SECTION_SIZED;
  return true;
}

namespace {

// Compresses `size` bytes of `data` (heap memory, taken over) into the
// section's contents. Returns the uncompressed size, 0 on failure.
uint64_t compress_section_contents(olib *obj, olib_section *sec, uint8_t *data, uint64_t size) {
  int header_size = olib_get_compression_header_size(obj, nullptr);
  if (header_size == 0) header_size = 12;
  int old_header_size = 0;
  uint64_t uncompressed_size = 0;
  unsigned alignment_power = 0;
  const bool compressed =
      olib_is_section_compressed_with_header(obj, sec, &old_header_size, &uncompressed_size, &alignment_power);
  if (compressed && old_header_size < 0) _olib_abort("compress", __LINE__, "olib_compress_section_contents");

  uint8_t *buffer;
  uint64_t compressed_size;
  if (compressed) {
    if (old_header_size == 0) old_header_size = 12;
    if (size < static_cast<uint64_t>(old_header_size)) {
      olib_set_error(olib_error_bad_value);
      return 0;
    }
    const uint64_t zlib_size = size - old_header_size;
    compressed_size = zlib_size + header_size;
    if (compressed_size > uncompressed_size) {
      // The new header makes it bigger than the data itself: store it plain.
      if (!plausible_uncompressed_size(zlib_size, uncompressed_size)) {
        olib_set_error(olib_error_bad_value);
        return 0;
      }
      buffer = static_cast<uint8_t *>(olib_alloc(obj, uncompressed_size));
      if (buffer == nullptr) return 0;
      if (!decompress_contents(data + old_header_size, zlib_size, buffer, uncompressed_size)) {
        olib_set_error(olib_error_bad_value);
        olib_release(obj, buffer);
        return 0;
      }
      std::free(data);
      sec->alignment_power = alignment_power;
      sec->contents = buffer;
      sec->compress_status = COMPRESS_SECTION_DONE;
      sec->size = uncompressed_size;
      return uncompressed_size;
    }
    sec->size = uncompressed_size;
    buffer = static_cast<uint8_t *>(olib_alloc(obj, compressed_size));
    if (buffer == nullptr) return 0;
    olib_update_compression_header(obj, buffer, sec);
    std::memcpy(buffer + header_size, data + old_header_size, zlib_size);
  } else {
    uncompressed_size = size;
    uLongf bound = compressBound(size);
    buffer = static_cast<uint8_t *>(olib_alloc(obj, bound + header_size));
    if (buffer == nullptr) return 0;
    if (compress(buffer + header_size, &bound, data, size) != Z_OK) {
      olib_release(obj, buffer);
      olib_set_error(olib_error_bad_value);
      return 0;
    }
    compressed_size = bound + header_size;
    if (compressed_size >= uncompressed_size) {
      // Incompressible: leave the section as it is.
      olib_release(obj, buffer);
      sec->contents = data;
      sec->compress_status = COMPRESS_SECTION_NONE;
      return uncompressed_size;
    }
    sec->size = uncompressed_size;
    olib_update_compression_header(obj, buffer, sec);
  }
  std::free(data);
  sec->contents = buffer;
  sec->size = compressed_size;
  sec->compress_status = COMPRESS_SECTION_DONE;
  return uncompressed_size;
}

}  // namespace

namespace {

// A section whose contents come from the file cannot be larger than the
// file: refuse before asking for the memory (with the message that names
// both sizes).
bool size_exceeds_file(olib *obj, olib_section *sec, uint64_t size) {
  const uint64_t filesize = olib_get_file_size(obj);
  if (filesize > 0 && filesize < size && (sec->flags & SEC_LINKER_CREATED) == 0 &&
      (sec->flags & SEC_HAS_CONTENTS) != 0 && obj->target->flavour != olib_target_mmo_flavour) {
    olib_set_error(olib_error_no_memory);
    _olib_error_handler("error: %pB(%pA) section size (%#lx bytes) is larger than file size (%#lx bytes)", obj, sec,
                        static_cast<unsigned long>(size), static_cast<unsigned long>(filesize));
    return true;
  }
  return false;
}

}  // namespace

bool olib_init_section_compress_status(olib *obj, olib_section *sec) {
  if (writable(obj) || sec->size == 0 || sec->rawsize != 0 || sec->contents != nullptr ||
      sec->compress_status != COMPRESS_SECTION_NONE) {
    olib_set_error(olib_error_invalid_operation);
    return false;
  }
  uint8_t *data = nullptr;
  if (!olib_get_full_section_contents(obj, sec, &data)) return false;
  return compress_section_contents(obj, sec, data, sec->size) != 0;
}

bool olib_compress_section(olib *obj, olib_section *sec, uint8_t *uncompressed_buffer) {
  if (!writable(obj) || sec->size == 0 || uncompressed_buffer == nullptr || sec->contents != nullptr ||
      olib_rare(sec).compressed_size != 0 || sec->compress_status != COMPRESS_SECTION_NONE) {
    olib_set_error(olib_error_invalid_operation);
    return false;
  }
  return compress_section_contents(obj, sec, uncompressed_buffer, sec->size) != 0;
}

bool olib_get_full_section_contents(olib *obj, olib_section *sec, uint8_t **ptr) {
  const uint64_t sz = !writable(obj) && sec->rawsize != 0 ? sec->rawsize : sec->size;
  if (sz == 0) {
    *ptr = nullptr;
    return true;
  }
  uint8_t *p = *ptr;
  switch (sec->compress_status) {
    case COMPRESS_SECTION_NONE: {
      if (p == nullptr) {
        if (size_exceeds_file(obj, sec, sz)) return false;
        p = static_cast<uint8_t *>(olib_malloc(sz));
        if (p == nullptr) {
          if (olib_get_error() == olib_error_no_memory)
            _olib_error_handler("error: %pB(%pA) is too large (%#lx bytes)", obj, sec, static_cast<unsigned long>(sz));
          return false;
        }
      }
      if (!olib_get_section_contents(obj, sec, p, 0, sz)) {
        if (*ptr != p) std::free(p);
        return false;
      }
      *ptr = p;
      return true;
    }
    case DECOMPRESS_SECTION_SIZED: {
      int header_size = olib_get_compression_header_size(obj, sec);
      if (header_size == 0) header_size = 12;
      const uint64_t compressed_size = olib_rare(sec).compressed_size;
      if (compressed_size < static_cast<uint64_t>(header_size) ||
          !plausible_uncompressed_size(compressed_size, sz)) {
        olib_set_error(olib_error_bad_value);
        _olib_error_handler(decompress_failed, obj, sec);
        return false;
      }
      if (size_exceeds_file(obj, sec, compressed_size)) return false;
      auto *compressed = static_cast<uint8_t *>(olib_malloc(compressed_size));
      if (compressed == nullptr) return false;
      const uint64_t saved_rawsize = sec->rawsize;
      const uint64_t saved_size = sec->size;
      sec->rawsize = 0;
      sec->size = compressed_size;
      sec->compress_status = COMPRESS_SECTION_NONE;
      const bool read_ok = olib_get_section_contents(obj, sec, compressed, 0, compressed_size);
      sec->compress_status = DECOMPRESS_SECTION_SIZED;
      sec->size = saved_size;
      sec->rawsize = saved_rawsize;
      if (!read_ok) {
        std::free(compressed);
        return false;
      }
      const bool allocated = p == nullptr;
      if (allocated) {
        p = static_cast<uint8_t *>(olib_malloc(sz));
        if (p == nullptr) {
          std::free(compressed);
          return false;
        }
      }
      const bool ok = decompress_contents(compressed + header_size, compressed_size - header_size, p, sz);
      std::free(compressed);
      if (!ok) {
        olib_set_error(olib_error_bad_value);
        _olib_error_handler(decompress_failed, obj, sec);
        if (allocated) std::free(p);
        return false;
      }
      *ptr = p;
      return true;
    }
    case COMPRESS_SECTION_DONE:
      if (sec->contents == nullptr) return false;
      if (p == nullptr) {
        p = static_cast<uint8_t *>(olib_malloc(sz));
        if (p == nullptr) return false;
      }
      if (p != sec->contents) std::memcpy(p, sec->contents, sz);
      *ptr = p;
      return true;
    default:
      _olib_abort("compress", __LINE__, "olib_get_full_section_contents");
  }
}

void olib_cache_section_contents(olib_section *sec, void *contents) {
  if (sec->compress_status == DECOMPRESS_SECTION_SIZED) sec->compress_status = COMPRESS_SECTION_DONE;
  sec->contents = static_cast<uint8_t *>(contents);
  sec->flags |= SEC_IN_MEMORY;
}
