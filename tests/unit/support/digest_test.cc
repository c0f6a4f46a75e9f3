// MD5 and SHA-1 against Python's hashlib: every length from 0 to 200 and
// one mebibyte, fed whole and in random pieces from unaligned addresses.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "support/md5.h"
#include "support/sha1.h"

namespace {

// Serves both as the size of the reference message and as its last tested length, which sits at
// row 201 after the lengths 0 to 200.
constexpr size_t kMebibyte = 1 << 20;

// Writes two lower-case digits per byte, high half first, so 0x0a becomes "0a" and keeps its
// leading zero. That is the form of Python's hexdigest(), which lets digests be compared as plain
// strings.
std::string hex(const unsigned char *bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

struct Expected {
  std::string md5, sha1;
};

// The message bytes and hashlib's digests of each prefix length tested.
class Reference {
 public:
  // Builds the rows by writing random bytes to a temporary file and letting a Python child digest
  // it. The checks are EXPECT and not ASSERT because a fatal assertion returns from the enclosing
  // function, which a constructor does not allow.
  Reference() {
    // The fixed seed gives the same bytes on each run, so a failing length can be reproduced.
    std::mt19937 rng(20261212);
    data_.resize(kMebibyte);
    for (auto &b : data_)
      b = static_cast<unsigned char>(rng());
    // This must be a writable array: mkstemp replaces the X characters in place, and the resulting
    // name is used for the command and for unlink below.
    char path[] = "/tmp/digest_ref_XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, data_.data(), data_.size()), static_cast<ssize_t>(data_.size()));
    close(fd);
    // Prints one line per length, "n md5 sha1", for 0 to 200 and then the full size: 202 lines. Up
    // to 200 the row index equals the length. The single quotes keep the script one shell
    // argument, and the space after the closing quote separates it from the path, which arrives as
    // sys.argv[1].
    std::string command =
        "/usr/bin/python3 -c 'import hashlib,sys\n"
        "d=open(sys.argv[1],\"rb\").read()\n"
        "for n in list(range(201))+[len(d)]:\n"
        " print(n, hashlib.md5(d[:n]).hexdigest(), hashlib.sha1(d[:n]).hexdigest())' ";
    command += path;
    FILE *pipe = popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    // The longest line takes 82 characters: 7 for the length, 32 and 40 for the digests, two
    // spaces and a newline.
    char line[256];
    while (pipe != nullptr && std::fgets(line, sizeof line, pipe) != nullptr) {
      std::istringstream in(line);
      size_t n;
      Expected e;
      in >> n >> e.md5 >> e.sha1;
      lengths_.push_back(n);
      expected_.push_back(e);
    }
    // pclose waits for the child to exit, so the file is removed after Python has finished with
    // it.
    if (pipe != nullptr)
      pclose(pipe);
    unlink(path);
  }
  const std::vector<unsigned char> &data() const { return data_; }
  const std::vector<size_t> &lengths() const { return lengths_; }
  // Takes a row index, not a message length: the mebibyte digest is at 201.
  const Expected &expected(size_t i) const { return expected_[i]; }

 private:
  std::vector<unsigned char> data_;
  std::vector<size_t> lengths_;
  std::vector<Expected> expected_;
};

// The static local runs Python once, on first use by whichever test comes first. Later calls share
// the same constant object.
const Reference &reference() {
  static const Reference ref;
  return ref;
}

// Feeds the message in pieces chosen by `next_piece`, starting at
// `offset` bytes into a fresh buffer so the input is unaligned.
template <typename Ctx>
std::string digest_in_pieces(const unsigned char *message, size_t n, size_t offset,
                             const std::function<size_t()> &next_piece,
                             void (*init)(Ctx *), void (*feed)(const void *, size_t, Ctx *),
                             void *(*finish)(Ctx *, void *), size_t digest_size) {
  // The allocation starts on an aligned address, so adding the offset moves the message off it. It
  // also ends exactly at the last message byte.
  std::vector<unsigned char> copy(n + offset);
  std::copy(message, message + n, copy.begin() + static_cast<long>(offset));
  Ctx ctx;
  init(&ctx);
  // An empty message makes no feed call at all, so its digest comes from init and finish alone. A
  // piece of zero is still passed to feed but makes no progress, so `next_piece` has to return
  // something larger sooner or later.
  for (size_t done = 0; done < n;) {
    // Clips the last piece: 200 bytes in pieces of 63 are fed as 63, 63, 63 and 11.
    size_t piece = std::min(next_piece(), n - done);
    feed(copy.data() + offset + done, piece, &ctx);
    done += piece;
  }
  // Sized for SHA-1, the longer of the two digests; `digest_size` limits the text to 16 bytes for
  // MD5.
  unsigned char out[20];
  finish(&ctx, out);
  return hex(out, digest_size);
}

std::string md5_pieces(const unsigned char *m, size_t n, size_t offset,
                       const std::function<size_t()> &next) {
  return digest_in_pieces<md5_ctx>(m, n, offset, next, md5_init_ctx, md5_process_bytes,
                                   md5_finish_ctx, 16);
}
std::string sha1_pieces(const unsigned char *m, size_t n, size_t offset,
                        const std::function<size_t()> &next) {
  return digest_in_pieces<sha1_ctx>(m, n, offset, next, sha1_init_ctx, sha1_process_bytes,
                                    sha1_finish_ctx, 20);
}

// The tests that loop over lengths() would pass without comparing anything if Python produced no
// rows, so the row count is asserted here.
TEST(Digest, ReferenceIsAvailable) {
  ASSERT_EQ(reference().lengths().size(), 202u) << "python3 hashlib did not answer";
}

TEST(Digest, OneShotMatchesHashlib) {
  const Reference &ref = reference();
  for (size_t i = 0; i < ref.lengths().size(); ++i) {
    size_t n = ref.lengths()[i];
    unsigned char out[20];
    md5_buffer(reinterpret_cast<const char *>(ref.data().data()), n, out);
    EXPECT_EQ(hex(out, 16), ref.expected(i).md5) << "md5 length " << n;
    sha1_buffer(reinterpret_cast<const char *>(ref.data().data()), n, out);
    EXPECT_EQ(hex(out, 20), ref.expected(i).sha1) << "sha1 length " << n;
  }
}

TEST(Digest, FixedPieceSizesFromEveryAlignment) {
  const Reference &ref = reference();
  // Both algorithms work on 64-byte blocks: the sizes are a single byte, one short of a block, a
  // block, one over, and three blocks plus 8 bytes.
  for (size_t piece : {1, 63, 64, 65, 200}) {
    // Offsets 0 to 3 cover each position within a 32-bit word.
    for (size_t offset = 0; offset < 4; ++offset) {
      for (size_t i = 0; i < ref.lengths().size(); ++i) {
        size_t n = ref.lengths()[i];
        if (n == kMebibyte && piece < 63)
          continue;  // a mebibyte byte by byte says nothing new
        auto next = [piece] { return piece; };
        EXPECT_EQ(md5_pieces(ref.data().data(), n, offset, next), ref.expected(i).md5)
            << "md5 length " << n << " piece " << piece << " offset " << offset;
        EXPECT_EQ(sha1_pieces(ref.data().data(), n, offset, next), ref.expected(i).sha1)
            << "sha1 length " << n << " piece " << piece << " offset " << offset;
      }
    }
  }
}

TEST(Digest, RandomPieceSizes) {
  const Reference &ref = reference();
  std::mt19937 rng(99);
  for (int round = 0; round < 4; ++round) {
    for (size_t i = 0; i < ref.lengths().size(); ++i) {
      size_t n = ref.lengths()[i];
      // Between 1 and 7, so the offset is never zero here.
      size_t offset = 1 + rng() % 7;
      // Mostly small pieces, sometimes several blocks, sometimes none.
      auto next = [&rng] {
        unsigned pick = rng() % 10;
        // One pick in ten gives an empty piece, seven give 0 to 69 bytes and two give 0 to 4999.
        // The generator is captured by reference, so MD5 and SHA-1 see different cuts of the same
        // message.
        return pick == 0 ? size_t{0} : pick < 8 ? size_t{rng() % 70} : size_t{rng() % 5000};
      };
      EXPECT_EQ(md5_pieces(ref.data().data(), n, offset, next), ref.expected(i).md5)
          << "md5 length " << n << " round " << round;
      EXPECT_EQ(sha1_pieces(ref.data().data(), n, offset, next), ref.expected(i).sha1)
          << "sha1 length " << n << " round " << round;
    }
  }
}

// Bytes waiting in the buffer must survive a call whose input they absorb
// entirely.
TEST(Digest, BufferedBytesAreKept) {
  unsigned char out[20];
  md5_ctx m;
  md5_init_ctx(&m);
  md5_process_bytes("ab", 2, &m);
  md5_process_bytes("c", 1, &m);
  md5_finish_ctx(&m, out);
  // The well-known digest of "abc"; losing the held "ab" would give the digest of another message.
  EXPECT_EQ(hex(out, 16), "900150983cd24fb0d6963f7d28e17f72");
  sha1_ctx s;
  sha1_init_ctx(&s);
  sha1_process_bytes("ab", 2, &s);
  sha1_process_bytes("c", 1, &s);
  sha1_finish_ctx(&s, out);
  EXPECT_EQ(hex(out, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

// MD5 stores its state words least significant byte first, SHA-1 most.
TEST(Digest, ReadCtxGivesTheState) {
  unsigned char out[20];
  md5_ctx m;
  md5_init_ctx(&m);
  // Read straight after init, the state is the algorithm's starting constants: the first word,
  // 0x67452301, comes out here as 01234567 and for SHA-1 as 67452301.
  md5_read_ctx(&m, out);
  EXPECT_EQ(hex(out, 16), "0123456789abcdeffedcba9876543210");
  sha1_ctx s;
  sha1_init_ctx(&s);
  sha1_read_ctx(&s, out);
  EXPECT_EQ(hex(out, 20), "67452301efcdab8998badcfe10325476c3d2e1f0");
}

TEST(Digest, Streams) {
  const Reference &ref = reference();
  struct Case {
    size_t length;
    size_t row;
  };
  for (Case c : {Case{0, 0}, Case{200, 200}, Case{kMebibyte, 201}}) {
    FILE *file = tmpfile();
    ASSERT_NE(file, nullptr);
    fwrite(ref.data().data(), 1, c.length, file);
    // Besides going back to the start, this is the positioning call the C library requires between
    // writing and reading one stream.
    rewind(file);
    unsigned char out[20];
    EXPECT_EQ(md5_stream(file, out), 0) << c.length;
    EXPECT_EQ(hex(out, 16), ref.expected(c.row).md5) << c.length;
    rewind(file);
    EXPECT_EQ(sha1_stream(file, out), 0) << c.length;
    EXPECT_EQ(hex(out, 20), ref.expected(c.row).sha1) << c.length;
    fclose(file);
  }
}

TEST(Digest, StreamReadErrorIsReported) {
  // Reading a directory fails with an error, not an end of file.
  FILE *dir = fopen("/", "r");
  ASSERT_NE(dir, nullptr);
  unsigned char out[20];
  EXPECT_EQ(md5_stream(dir, out), 1);
  // Clears the error left by the first read, so that the SHA-1 call has to meet the failure
  // itself.
  clearerr(dir);
  EXPECT_EQ(sha1_stream(dir, out), 1);
  fclose(dir);
}

}  // namespace
