// Compiler-generated code: the instructions of a C source compiled for
// AArch64 under several code models and options assemble without a
// message, one word each, equal to the reference's word wherever the
// reference encodes the word completely (words that wait for a fix-up are
// compared by count only).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "tests/unit/kivtc/harness.h"

namespace {

const char* const c_source = R"(
#include <stdatomic.h>
#include <stdint.h>
#include <string.h>

static _Thread_local int tls_counter;
extern _Thread_local int tls_extern;
double table[64];
struct node { struct node* next; long value; float weight; };

long sum_list(const struct node* n) {
  long total = 0;
  for (; n; n = n->next) total += n->value * 3 + (long)n->weight;
  return total;
}

int classify(int x) {
  switch (x) {
    case 0: return 7; case 1: return 9; case 2: return -4; case 3: return 12;
    case 4: return 100; case 5: return 3; default: return x * x;
  }
}

void saxpy(float* restrict y, const float* restrict x, float a, int n) {
  for (int i = 0; i < n; ++i) y[i] += a * x[i];
}

uint64_t mix(uint64_t v, unsigned shift) {
  v ^= v >> 33; v *= 0xff51afd7ed558ccdULL; v ^= v >> (shift & 63);
  return (v << 7) | (v >> 57);
}

double poly(double x) { return table[3] * x * x + table[2] * x + 1.5; }

int bump(void) { tls_extern += 2; return ++tls_counter; }

long atomics(_Atomic long* p, long v) {
  atomic_fetch_add(p, v);
  long expected = 5;
  atomic_compare_exchange_strong(p, &expected, v);
  return atomic_exchange(p, 3);
}

int copy_and_compare(char* dst, const char* src, unsigned n) {
  memcpy(dst, src, n);
  return memcmp(dst, src, n) == 0 && dst[n / 2] > 'a';
}

float convert(int i, unsigned u, double d) { return (float)i + (float)u - (float)d; }

int bits(uint32_t v) { return __builtin_popcount(v) + __builtin_clz(v | 1) + __builtin_ctz(v | 256); }
)";

std::string run(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return output;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  pclose(pipe);
  return output;
}

// The instruction lines of an assembly listing: a tab, then a mnemonic.
std::vector<std::string> instruction_lines(const std::string& assembly) {
  std::vector<std::string> lines;
  std::istringstream stream(assembly);
  for (std::string line; std::getline(stream, line);) {
    if (line.size() < 2 || line[0] != '\t' || !islower((unsigned char)line[1])) continue;
    size_t comment = line.find("//");
    if (comment != std::string::npos) line.erase(comment);
    while (!line.empty() && isspace((unsigned char)line.back())) line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

TEST(CompilerOutput, AssemblesLikeTheReference) {
  ASSERT_EQ(access("/usr/bin/clang", X_OK), 0) << "reference compiler missing: /usr/bin/clang";
  std::string source = std::string(testing::TempDir()) + "kivtc-c" + std::to_string(getpid()) + ".c";
  {
    std::ofstream out(source);
    out << c_source;
  }
  const char* const variants[] = {
      "-O0",
      "-O2",
      "-Os -fPIC",
      "-O2 -mcmodel=large -ftls-model=local-exec",
      "-O2 -mcmodel=tiny",
      "-O2 -ftls-model=initial-exec -fPIC",
      "-O2 -ftls-model=local-dynamic -fPIC",
      "-O2 -mbranch-protection=standard",
      "-O3 -march=armv8.2-a+sve",
      "-O2 -march=armv8.1-a",
  };
  for (const char* flags : variants) {
    std::string assembly = run(std::string("clang --target=aarch64-linux-gnu -S -o - ") + flags +
                               " " + source + " 2>/dev/null");
    ASSERT_FALSE(assembly.empty()) << flags;
    std::vector<std::string> lines = instruction_lines(assembly);
    std::vector<int64_t> expected = reference_words(lines);
    ASSERT_FALSE(expected.empty()) << "reference assembler missing: llvm-mc";
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    assembly_result got = kivtc_assemble(text);
    EXPECT_EQ(got.messages, "") << flags;
    ASSERT_EQ(got.words.size(), lines.size()) << flags;
    for (size_t i = 0; i < lines.size(); ++i) {
      ASSERT_NE(expected[i], -1) << "reference refuses " << lines[i];
      if (expected[i] >= 0) {
        EXPECT_EQ(got.words[i], uint32_t(expected[i])) << flags << ": " << lines[i];
      }
    }
  }
  unlink(source.c_str());
}

}  // namespace
