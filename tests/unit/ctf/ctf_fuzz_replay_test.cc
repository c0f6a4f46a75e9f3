// Inputs the CTF fuzz targets once failed on, replayed through the same
// harnesses (tools/fuzz/ctf_fuzz.cc for the opener, ctf_write_fuzz.cc for
// the writable interface, which aborts where the container and its model
// disagree) under the sanitizers of the normal build: each must run to its
// end.
#include "tools/fuzz/ctf_fuzz.cc"
#define CTF_WRITE_FUZZ_NO_MAIN
#include "tools/fuzz/ctf_write_fuzz.cc"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <iterator>
#include <string>

namespace {

void replay(const char *folder, int (*one_input)(const uint8_t *, size_t)) {
  std::string dir = std::string(TEST_SOURCE_DIR) + "/tests/unit/ctf/" + folder;
  DIR *d = opendir(dir.c_str());
  ASSERT_NE(d, nullptr) << dir;
  int replayed = 0;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(dir + "/" + e->d_name, std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(e->d_name);
    EXPECT_EQ(one_input(data.data(), data.size()), 0);
    replayed++;
  }
  closedir(d);
  EXPECT_GT(replayed, 0) << "no regression inputs found in " << dir;
}

}  // namespace

TEST(CtfFuzzRegressions, ReplayWithoutFailure) { replay("fuzz_regressions", LLVMFuzzerTestOneInput); }

TEST(CtfFuzzRegressions, WritableCallSequencesAgreeWithTheModel) {
  replay("write_fuzz_regressions", ctf_write_fuzz::run);
}

TEST(CtfFuzzRegressions, ClaimedCompressedSizeBeyondInflationIsCorrupt) {
  // A compressed body claiming 4 GiB from a hundred bytes is refused as
  // corrupt before anything of that size is allocated.
  std::string path = std::string(TEST_SOURCE_DIR) + "/tests/unit/ctf/fuzz_regressions/compressed-size-4g";
  std::ifstream in(path, std::ios::binary);
  std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(data.empty());
  int err = 0;
  EXPECT_EQ(ctf_simple_open(data.data(), data.size(), nullptr, 0, 0, nullptr, 0, &err), nullptr);
  EXPECT_EQ(err, CTF_E_CORRUPT);
}
