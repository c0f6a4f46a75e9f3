#include "tests/unit/kivtc/harness.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "kiv/as.h"
#include "kiv/config/tc-aarch64.h"
#include "kiv/expr.h"
#include "kiv/frags.h"
#include "kiv/input.h"
#include "kiv/obj.h"
#include "kiv/read.h"
#include "kiv/symbols.h"
#include "kiv/write.h"

namespace {

std::string temp_path(const char* stem) {
  return std::string(testing::TempDir()) + stem + std::to_string(getpid());
}

int next_subsection = 1;

// Operands the assembler completes itself (constant offsets and ADD/SUB
// immediates among them) are fix-ups until the object is written; the
// harness writes no object, so it applies those whose value is known by now,
// in order, as the writer would.
void complete_known_operands() {
  for (asm_fix* fix = frchain_now->fix_head; fix; fix = fix->fx_next) {
    if (fix->fx_done || fix->fx_r_type != OLIB_RELOC_AARCH64_KIV_INTERNAL_FIXUP) continue;
    offsetT value = fix->fx_offset;
    if (fix->fx_addsy) {
      resolve_symbol_value(fix->fx_addsy);
      if (S_GET_SEGMENT(fix->fx_addsy) == absolute_section) {
        value += S_GET_VALUE(fix->fx_addsy);
        fix->fx_addsy = nullptr;
      }
    }
    if (fix->fx_addsy) continue;  // left to a real object's writer
    md_apply_fix(fix, &value, text_section);
  }
}

}  // namespace

void kivtc_init() {
  static bool done = false;
  if (done) return;
  done = true;
  myname = "kiv";
  obj_init(myname);
  // Every feature on, as the reference is run; tests of the processor
  // selection set their own.
  md_parse_option('m', "cpu=all");
  aarch64_after_parse_args();
  symbol_begin();
  frag_init();
  subsegs_begin();
  read_begin();
  input_scrub_begin();
  expr_begin();
  bool invalid_target;
  stdoutput = obj_open_output(temp_path("kivtc-out").c_str(), elf64_aarch64_target_format(),
                              &invalid_target);
  ASSERT_NE(stdoutput, nullptr);
  absolute_section = obj_absolute_section();
  undefined_section = obj_undefined_section();
  abs_symbol.bsym = absolute_section->symbol;
  dot_symbol_init();
  text_section = subseg_new(".text", 0);
  reg_section = subseg_new("*KIV `reg' section*", 0);
  expr_section = subseg_new("*KIV `expr' section*", 0);
  subseg_set(text_section, 0);
  md_begin();
}

assembly_result kivtc_assemble(const std::string& text) {
  kivtc_init();
  // The core keeps the name for its messages, as it keeps the program's
  // arguments: the string must outlive the run.
  static const std::string path = temp_path("kivtc-src") + ".s";
  {
    std::ofstream out(path);
    out << text << "\n";
  }
  // A subsection of its own gives a frag chain that holds only these words.
  int subsection = next_subsection++;
  subseg_set(text_section, subsection);
  // KIVTC_SHOW=1 leaves the messages on standard error, for debugging.
  bool capture = getenv("KIVTC_SHOW") == nullptr;
  if (capture) testing::internal::CaptureStderr();
  read_a_source_file(path.c_str());
  complete_known_operands();
  assembly_result result;
  if (capture) result.messages = testing::internal::GetCapturedStderr();
  unlink(path.c_str());

  std::string bytes;
  for (asm_frag* frag = frchain_now->root; frag; frag = frag->next) {
    size_t size = frag == frag_now ? size_t(frag_now_fix()) : size_t(frag->fixed_size);
    bytes.append(frag->bytes, size);
    if (frag == frag_now) break;
  }
  for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    uint32_t word = 0;
    for (int b = 0; b < 4; ++b) word |= uint32_t(uint8_t(bytes[i + b])) << (8 * b);
    result.words.push_back(word);
  }
  // Messages start with "file:line: "; keep the line number only.
  std::string header = path + ": Assembler messages:\n";
  if (result.messages.rfind(header, 0) == 0) result.messages.erase(0, header.size());
  std::string needle = path + ":";
  for (size_t at; (at = result.messages.find(needle)) != std::string::npos;)
    result.messages.erase(at, needle.size());
  return result;
}

std::vector<int64_t> reference_words(const std::vector<std::string>& lines) {
  std::vector<int64_t> out;
  const char* tool = nullptr;
  for (const char* candidate : {"/usr/bin/llvm-mc-14", "/usr/bin/llvm-mc"})
    if (access(candidate, X_OK) == 0) {
      tool = candidate;
      break;
    }
  if (!tool) return out;
  std::string input = temp_path("kivtc-ref") + ".s";
  std::string errors = temp_path("kivtc-ref") + ".err";
  {
    std::ofstream file(input);
    for (const auto& line : lines) file << line << "\n";
  }
  std::string command = std::string(tool) +
                        " -triple=aarch64 -mattr=+v8.6a,+sve2,+bf16,+i8mm,+mte,+tme,+fp16fml,"
                        "+sha3,+sm4,+aes,+sha2,+crc,+lse,+rdm,+rcpc,+dotprod,+fullfp16,"
                        "+complxnum,+jsconv,+flagm,+fptoint,+sb,+predres,+ssbs,+rand,+spe,"
                        "+ccdp,+lor,+pan,+sve2-aes,+sve2-sm4,+sve2-sha3,+sve2-bitperm,+f32mm,"
                        "+f64mm -show-encoding " +
                        input + " 2>" + errors;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  std::string output;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  pclose(pipe);
  std::ifstream error_file(errors);
  std::stringstream error_text;
  error_text << error_file.rdbuf();
  unlink(input.c_str());
  unlink(errors.c_str());
  EXPECT_EQ(error_text.str().find("is not a recognized feature"), std::string::npos);

  // Lines the reference refuses: "<file>:<line>:<column>: error:".
  std::set<size_t> failed;
  std::istringstream error_lines(error_text.str());
  for (std::string line; std::getline(error_lines, line);) {
    size_t at = line.find(": error:");
    if (at == std::string::npos || line.rfind(input, 0) != 0) continue;
    failed.insert(std::stoul(line.substr(input.size() + 1)));
  }
  std::vector<int64_t> words;
  std::istringstream stream(output);
  for (std::string line; std::getline(stream, line);) {
    size_t at = line.find("encoding: [");
    if (at == std::string::npos) continue;
    std::string bytes = line.substr(at + 11, line.find(']', at) - at - 11);
    uint32_t word = 0;
    int index = 0;
    bool exact = true;
    std::istringstream parts(bytes);
    for (std::string part; std::getline(parts, part, ',');) {
      size_t start = part.find_first_not_of(' ');
      part = part.substr(start);
      if (part.rfind("0x", 0) != 0) {
        exact = false;  // a fix-up leaves bits open
        break;
      }
      word |= uint32_t(std::stoul(part, nullptr, 16)) << (8 * index++);
    }
    words.push_back(exact ? int64_t(word) : -2);
  }
  size_t next = 0;
  for (size_t i = 1; i <= lines.size(); ++i)
    out.push_back(failed.count(i) ? -1 : (next < words.size() ? words[next++] : -1));
  return out;
}
