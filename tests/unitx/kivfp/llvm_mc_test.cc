// Ordinary single and double values against the reference assembler: the
// same literals assembled by llvm-mc into .data give the same bytes.  The
// values are in range and none is a rounding tie, so correct rounding and
// this conversion agree on every one of them.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kiv/config/atof_ieee.h"
#include "tests/unitx/kivfp/core_doubles.h"

namespace {

// Checks ieee_md_atof byte for byte against llvm-mc. The tools are looked up in PATH, and a
// missing one fails the test instead of skipping it. For each precision the literals go into one
// source file, which is assembled and dumped as hex, and the dump is turned back into bytes. Each
// literal is then converted here and compared with its own slice of those bytes, so the order of
// the literals ties the two sides together.
std::string find_tool(const std::vector<std::string>& names) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':'))
    for (const std::string& name : names) {
      const std::string candidate = dir + "/" + name;
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
  return "";
}

// Runs a shell command, collecting its standard output; true when it
// exited with status 0.
bool run(const std::string& command, std::string& output) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return false;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  // The pipe was read to its end first, so the command can't block on a full pipe while pclose
  // waits for it. A command killed by a signal counts as failed.
  const int status = pclose(pipe);
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The bytes of .data from `llvm-objdump -s`: after each line's offset come
// 35 columns of hex in groups of eight digits.
std::vector<unsigned char> data_bytes(const std::string& dump) {
  std::vector<unsigned char> bytes;
  std::istringstream lines(dump);
  std::string line;
  bool in_data = false;
  while (std::getline(lines, line)) {
    if (line.rfind("Contents of section ", 0) == 0) {
      // Each section header sets this afresh, so the lines of a following section are not
      // collected.
      in_data = line.find(".data") != std::string::npos;
      continue;
    }
    if (!in_data || line.size() < 2 || line[0] != ' ') continue;
    // The search starts at 1 to skip the space that opens the line; the space found is the one
    // after the offset.
    const std::size_t offset_end = line.find(' ', 1);
    if (offset_end == std::string::npos) continue;
    // Four groups of eight digits and three spaces make 35. The cut keeps the text column further
    // right from being read as hex.
    const std::string hex_columns = line.substr(offset_end + 1, 35);
    std::string digits;
    for (char c : hex_columns)
      if (c != ' ') digits.push_back(c);
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
      bytes.push_back(static_cast<unsigned char>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// Literals: a fixed list of common values and subnormals, plus decimal
// strings from a fixed pseudo-random sequence.
std::vector<std::string> literals(bool is_double) {
  std::vector<std::string> list = {
      "0",        "-0.0",      "1",           "-1",          "0.5",         "0.1",
      "0.2",      "0.3",       "0.7",         "3.14159265",  "2.718281828", "1e10",
      "1e-10",    "123456.789", "-98765.4321", "6.02214076e23", "1.602176634e-19",
      "299792458", "9.81",     "1e-5",        "1.17549435e-38", "1e-40",   "3e-44",
  };
  if (is_double) {
    for (const char* more : {"1e300", "1e-300", "2.2250738585072014e-308", "4.9406564584124654e-324",
                             "1.7976931348623157e308", "1e-320", "2.5e-310", "0.1e-5"})
      list.push_back(more);
  }
  // The fixed start gives the same literals in every run, so a failure can be repeated.
  unsigned long state = 12345;
  auto next = [&state](unsigned long bound) {
    state = state * 6364136223846793005UL + 1442695040888963407UL;
    // The low bits of such a generator repeat after short periods, so the result is taken from the
    // high ones.
    return (state >> 33) % bound;
  };
  for (int i = 0; i < 200; ++i) {
    std::string digits;
    const unsigned long count = 1 + next(is_double ? 16 : 8);
    for (unsigned long d = 0; d < count; ++d) digits.push_back(static_cast<char>('0' + next(10)));
    const long range = is_double ? 600 : 70;
    // The exponent runs from -300 to 299 for doubles and from -35 to 34 for singles. With one
    // digit before the point, the values stay below 1e300 and 1e35, inside each format's range.
    const long exponent = static_cast<long>(next(static_cast<unsigned long>(range))) - range / 2;
    list.push_back((next(2) ? "-" : "") + digits.substr(0, 1) + "." + digits.substr(1) + "e" +
                   std::to_string(exponent));
  }
  return list;
}

TEST(AgreesWithLlvmMc, SingleAndDouble) {
  const std::string llvm_mc = find_tool({"llvm-mc-14", "llvm-mc"});
  const std::string llvm_objdump = find_tool({"llvm-objdump-14", "llvm-objdump"});
  ASSERT_FALSE(llvm_mc.empty()) << "reference tool missing: llvm-mc";
  ASSERT_FALSE(llvm_objdump.empty()) << "reference tool missing: llvm-objdump";

  // A writable array, because mkdtemp replaces the X characters in place.
  char dir_template[] = "/tmp/kivfp-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;

  for (bool is_double : {false, true}) {
    const std::vector<std::string> values = literals(is_double);
    const char* directive = is_double ? ".double" : ".single";
    const std::string source = dir + "/values.s";
    const std::string object = dir + "/values.o";
    {
      // The enclosing block closes the stream, so the text is on disk before the assembler reads
      // it.
      std::ofstream out(source);
      out << ".data\n";
      for (const std::string& v : values) out << directive << " " << v << "\n";
    }
    std::string ignored;
    ASSERT_TRUE(run(llvm_mc + " -triple=aarch64 -filetype=obj " + source + " -o " + object + " 2>&1",
                    ignored))
        << ignored;
    std::string dump;
    ASSERT_TRUE(run(llvm_objdump + " -s -j .data " + object, dump)) << dump;
    const std::vector<unsigned char> reference = data_bytes(dump);
    const std::size_t size = is_double ? 8 : 4;
    // The slices taken below rely on this count, so a mismatch must end the test here.
    ASSERT_EQ(reference.size(), values.size() * size) << directive;

    for (std::size_t i = 0; i < values.size(); ++i) {
      // This restores little-endian output, the order of the aarch64 reference, and clears the
      // errors, so the check at the end of the loop concerns this literal alone.
      kivfp_test::reset();
      std::string text = values[i];
      input_line_pointer = text.data();
      char bytes[16] = {};
      int length = 0;
      EXPECT_EQ(ieee_md_atof(is_double ? 'd' : 'f', bytes, &length, false), nullptr);
      ASSERT_EQ(length, static_cast<int>(size));
      EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + size),
                std::vector<unsigned char>(reference.begin() + i * size, reference.begin() + (i + 1) * size))
          << directive << " " << values[i];
      EXPECT_TRUE(kivfp_test::errors().empty()) << directive << " " << values[i];
    }
    std::remove(source.c_str());
    std::remove(object.c_str());
  }
  // rmdir removes only an empty directory, so both files are deleted first.
  rmdir(dir.c_str());
}

}  // namespace
