// Shared helpers of the opcode engine tests: building instruction records,
// finding rows of the generated table, and running the reference assembler
// once over many lines.
#ifndef TESTS_UNIT_OPCODES_ENGINE_HELPERS_H
#define TESTS_UNIT_OPCODES_ENGINE_HELPERS_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "opcodes/aarch64.h"

namespace engine_test {

// A zeroed record whose operand types follow the row.
inline aarch64_inst make_inst(const aarch64_opcode *row) {
  aarch64_inst inst;
  std::memset(static_cast<void *>(&inst), 0, sizeof inst);
  inst.opcode = row;
  for (int i = 0; i < 6; ++i) {
    inst.operands[i].type = row->operands[i];
    inst.operands[i].idx = i;
  }
  return inst;
}

// The first row of the generated table with this name and operand list.
inline const aarch64_opcode *find_row(const char *name, std::initializer_list<aarch64_opnd> operands) {
  for (const aarch64_opcode *row = aarch64_opcode_table; row->name; ++row) {
    if (std::strcmp(row->name, name) != 0) continue;
    int i = 0;
    bool same = true;
    for (aarch64_opnd op : operands) {
      if (row->operands[i++] != op) {
        same = false;
        break;
      }
    }
    if (same && (i == 6 || row->operands[i] == AARCH64_OPND_NIL)) return row;
  }
  return nullptr;
}

inline const char *const kBaseAttrs = "+v8.6a,+sve2,+bf16,+i8mm,+mte,+tme";

// Assembles every line with one run of the reference assembler.  Result i is
// the word of line i, or nothing when the reference refused the line or the
// line is a directive.
inline std::vector<std::optional<uint32_t>> llvm_mc_words(const std::vector<std::string> &lines,
                                                          const std::string &attrs) {
  char in_name[] = "/tmp/engine_mc_in_XXXXXX";
  const int fd = mkstemp(in_name);
  if (fd < 0) return {};
  close(fd);
  {
    std::ofstream out(in_name);
    for (const std::string &line : lines) out << line << '\n';
  }
  const std::string err_name = std::string(in_name) + ".err";
  const std::string cmd = "llvm-mc -triple=aarch64 -mattr=" + attrs + " -show-encoding " + in_name + " 2>" + err_name;
  std::string output;
  if (FILE *pipe = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
    pclose(pipe);
  }
  std::string errors;
  {
    std::ifstream err(err_name);
    std::stringstream ss;
    ss << err.rdbuf();
    errors = ss.str();
  }
  std::remove(in_name);
  std::remove(err_name.c_str());

  std::vector<bool> refused(lines.size() + 1, false);
  const std::regex err_re(":(\\d+):\\d+: error:");
  for (auto it = std::sregex_iterator(errors.begin(), errors.end(), err_re); it != std::sregex_iterator(); ++it) {
    const size_t line = std::stoul((*it)[1]);
    if (line >= 1 && line <= lines.size()) refused[line] = true;
  }
  std::vector<uint32_t> words;
  const std::regex enc_re("encoding: \\[0x([0-9a-f]{2}),0x([0-9a-f]{2}),0x([0-9a-f]{2}),0x([0-9a-f]{2})\\]");
  for (auto it = std::sregex_iterator(output.begin(), output.end(), enc_re); it != std::sregex_iterator(); ++it) {
    uint32_t w = 0;
    for (int b = 0; b < 4; ++b) w |= uint32_t(std::stoul((*it)[b + 1], nullptr, 16)) << (8 * b);
    words.push_back(w);
  }
  std::vector<std::optional<uint32_t>> result;
  size_t next = 0;
  for (size_t i = 1; i <= lines.size(); ++i) {
    // Directives (such as .arch) give no word.
    if (refused[i] || lines[i - 1].rfind(".", 0) == 0 || next >= words.size())
      result.push_back(std::nullopt);
    else
      result.push_back(words[next++]);
  }
  return result;
}

// Reviewed differences from the reference: "key | reason" lines of the
// exceptions file next to the tests.
inline std::map<std::string, std::string> load_exceptions() {
  std::map<std::string, std::string> result;
  std::ifstream in(std::string(TEST_SOURCE_DIR) + "/tests/unit/opcodes/engine_exceptions.txt");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t bar = line.find(" | ");
    if (bar == std::string::npos) continue;
    result[line.substr(0, bar)] = line.substr(bar + 3);
  }
  return result;
}

}  // namespace engine_test

#endif  // TESTS_UNIT_OPCODES_ENGINE_HELPERS_H
