// Helpers shared by the object-file library's unit tests: scratch files in a
// per-process temporary directory and handles over the simple targets.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "olib/olib.h"

namespace olib_test {

inline std::string scratch_dir() {
  static std::string dir = [] {
    std::string templ = ::testing::TempDir() + "olibXXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    const char *made = mkdtemp(buf.data());
    return std::string(made != nullptr ? made : "/tmp");
  }();
  return dir;
}

inline std::string scratch_path(const std::string &name) { return scratch_dir() + "/" + name; }

inline std::string write_file(const std::string &name, const std::vector<uint8_t> &bytes) {
  const std::string path = scratch_path(name);
  FILE *f = std::fopen(path.c_str(), "wb");
  if (f != nullptr) {
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  return path;
}

inline std::vector<uint8_t> read_file(const std::string &path) {
  std::vector<uint8_t> bytes;
  FILE *f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return bytes;
  int c;
  while ((c = std::fgetc(f)) != EOF) bytes.push_back(static_cast<uint8_t>(c));
  std::fclose(f);
  return bytes;
}

// Runs a shell command; true when it exits with status 0.
inline bool run(const std::string &cmd) { return std::system(cmd.c_str()) == 0; }

// Assembles AArch64 source text with llvm-mc into the scratch object
// NAME.o; its path, or "" when that fails.
inline std::string assemble(const std::string &name, const std::string &source) {
  write_file(name + ".s", std::vector<uint8_t>(source.begin(), source.end()));
  const std::string obj = scratch_path(name + ".o");
  if (!run("llvm-mc -triple=aarch64-linux-gnu -filetype=obj -o " + obj + " " + scratch_path(name + ".s"))) return "";
  return obj;
}

// Bytes that differ from position to position (and from seed to seed).
inline std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 3));
  return v;
}

// A handle without a file, for the byte order and architecture of a target.
struct bare_handle {
  olib *obj;
  explicit bare_handle(const olib_target *target, const olib_arch_info *arch = nullptr) : obj(_olib_new_olib()) {
    obj->target = target;
    if (arch != nullptr) obj->arch_info = arch;
  }
  ~bare_handle() { _olib_delete_olib(obj); }
  bare_handle(const bare_handle &) = delete;
  bare_handle &operator=(const bare_handle &) = delete;
};

}  // namespace olib_test
