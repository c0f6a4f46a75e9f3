// A temporary directory for a test, removed with everything in it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace support_test {

// Makes a uniquely named directory on construction and deletes the whole tree on destruction, so
// paths from write() go stale with the object. Copying is off because two owners would delete one
// tree.
class TempDir {
 public:
  TempDir() {
    // mkdtemp fills in the X's in place, so this must be a writable array.
    char pattern[] = "/tmp/support_test_XXXXXX";
    const char *made = mkdtemp(pattern);
    path_ = made != nullptr ? made : "";
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }
  std::string write(const std::string &name, const std::string &contents) const {
    std::string full = file(name);
    std::ofstream(full, std::ios::binary) << contents;
    return full;
  }

 private:
  std::string path_;
};

}  // namespace support_test
