// Build-id styles (see tarqbuildid.h).
#include "tarq/tarqbuildid.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "support/md5.h"
#include "support/sha1.h"

namespace {

// Checks a build-id style, works out the id's size and fills in its bytes. The size must be asked
// for first: a size of 0 has to stop the caller, because generate_build_id aborts on a style it
// cannot use. Hex styles go through walk_hex_pairs twice, once to count and once to store, so both
// passes agree on the length.
constexpr const char hex_prefix[] = "0x";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_separator(char c) { return c == '-' || c == ':'; }

bool has_hex_prefix(const char *style) { return strncmp(style, hex_prefix, 2) == 0; }

// Walks the digit pairs after the prefix; each pair goes to `out` when it
// is not null. -1 when a character is neither a separator nor the first of
// two digits.
int64_t walk_hex_pairs(const char *p, unsigned char *out) {
  int64_t count = 0;
  // The body runs before the end test, so a bare prefix with nothing after it yields -1, not 0.
  do {
    const int high = hex_value(p[0]);
    // The second character is looked at only after a valid first digit, so the walk cannot step
    // past the terminator. "12:ab" stores 0x12 and 0xab and returns 2, while "12a" returns -1.
    const int low = high < 0 ? -1 : hex_value(p[1]);
    if (low >= 0) {
      if (out != nullptr) out[count] = static_cast<unsigned char>(high * 16 + low);
      count++;
      p += 2;
    } else if (is_separator(*p)) {
      p++;
    } else {
      return -1;
    }
  } while (*p != '\0');
  return count;
}

void feed_md5(const void *bytes, size_t length, void *context) {
  md5_process_bytes(bytes, length, static_cast<md5_ctx *>(context));
}

void feed_sha1(const void *bytes, size_t length, void *context) {
  sha1_process_bytes(bytes, length, static_cast<sha1_ctx *>(context));
}

bool read_random(unsigned char *id, int size) {
  const int fd = open("/dev/urandom", O_RDONLY);
  if (fd < 0) return false;
  const ssize_t got = read(fd, id, size > 0 ? static_cast<size_t>(size) : 0);
  close(fd);
  // A short read fails too, so a partly filled id is not reported as complete.
  return got >= size;
}

}  // namespace

bool validate_build_id_style(const char *style) {
  // Only the prefix of a hex style is checked: "0xzz" passes here but gets size 0 from
  // compute_build_id_size.
  return strcmp(style, "md5") == 0 || strcmp(style, "sha1") == 0 || strcmp(style, "uuid") == 0 ||
         has_hex_prefix(style);
}

uint64_t compute_build_id_size(const char *style) {
  if (strcmp(style, "md5") == 0 || strcmp(style, "uuid") == 0) return 16;
  if (strcmp(style, "sha1") == 0) return 20;
  if (!has_hex_prefix(style)) return 0;
  const int64_t count = walk_hex_pairs(style + 2, nullptr);
  return count > 0 ? static_cast<uint64_t>(count) : 0;
}

bool generate_build_id(olib *output, const char *style, build_id_checksum_fn checksum, unsigned char *id, int size) {
  if (strcmp(style, "md5") == 0) {
    md5_ctx ctx;
    md5_init_ctx(&ctx);
    if (!checksum(output, feed_md5, &ctx)) return false;
    md5_finish_ctx(&ctx, id);
    return true;
  }
  if (strcmp(style, "sha1") == 0) {
    sha1_ctx ctx;
    sha1_init_ctx(&ctx);
    if (!checksum(output, feed_sha1, &ctx)) return false;
    sha1_finish_ctx(&ctx, id);
    return true;
  }
  if (strcmp(style, "uuid") == 0) return read_random(id, size);
  // Callers only pass styles with a non-zero size; anything else here is a
  // broken caller.
  if (!has_hex_prefix(style) || walk_hex_pairs(style + 2, id) < 0) abort();
  return true;
}
