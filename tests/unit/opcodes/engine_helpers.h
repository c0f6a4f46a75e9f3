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

// A row of the tests' own, for behaviours that must not depend on the
// generated table.
inline aarch64_opcode test_row(std::initializer_list<aarch64_opnd> operands,
                               std::initializer_list<std::initializer_list<aarch64_opnd_qualifier>> seqs = {},
                               aarch64_insn_class iclass = AARCH64_ICLASS_MISC, uint64_t flags = 0,
                               const aarch64_feature_set *features = &aarch64_feature_v8) {
  aarch64_opcode row{};
  row.name = "test";
  row.iclass = iclass;
  row.avariant = features;
  row.flags = flags;
  int i = 0;
  for (aarch64_opnd op : operands) row.operands[i++] = op;
  int s = 0;
  for (const auto &seq : seqs) {
    int j = 0;
    for (aarch64_opnd_qualifier q : seq) row.qualifiers_list[s][j++] = q;
    ++s;
  }
  return row;
}

// Operand setters, in the shapes the assembler's parser fills in.
inline void reg(aarch64_inst &inst, int i, unsigned regno, aarch64_opnd_qualifier q = AARCH64_OPND_QLF_NIL) {
  inst.operands[i].reg.regno = regno;
  inst.operands[i].qualifier = q;
}

inline void imm(aarch64_inst &inst, int i, int64_t value, aarch64_opnd_qualifier q = AARCH64_OPND_QLF_NIL) {
  inst.operands[i].imm.value = value;
  inst.operands[i].qualifier = q;
}

inline void shift(aarch64_inst &inst, int i, aarch64_modifier_kind kind, int64_t amount, bool written = true) {
  inst.operands[i].shifter.kind = kind;
  inst.operands[i].shifter.amount = amount;
  inst.operands[i].shifter.operator_present = written;
  inst.operands[i].shifter.amount_present = written && amount != 0;
}

inline void addr(aarch64_inst &inst, int i, unsigned base, int offset, bool writeback = false, bool pre = false) {
  inst.operands[i].addr.base_regno = base;
  inst.operands[i].addr.offset.imm = offset;
  inst.operands[i].addr.writeback = writeback;
  inst.operands[i].addr.preind = pre;
  inst.operands[i].addr.postind = writeback && !pre;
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

  // "FILE:LINE:COLUMN: error: ..." marks a refused line.
  std::vector<bool> refused(lines.size() + 1, false);
  {
    std::istringstream in(errors);
    std::string line;
    while (std::getline(in, line)) {
      const size_t err = line.find(": error:");
      if (err == std::string::npos) continue;
      const size_t col = line.rfind(':', err - 1);
      if (col == std::string::npos || col == 0) continue;
      const size_t ln = line.rfind(':', col - 1);
      if (ln == std::string::npos) continue;
      const size_t number = std::strtoul(line.c_str() + ln + 1, nullptr, 10);
      if (number >= 1 && number <= lines.size()) refused[number] = true;
    }
  }
  // "encoding: [0x.., 0x.., 0x.., 0x..]" gives the word, least significant
  // byte first.
  std::vector<uint32_t> words;
  for (size_t pos = output.find("encoding: ["); pos != std::string::npos;
       pos = output.find("encoding: [", pos + 1)) {
    const char *p = output.c_str() + pos + std::strlen("encoding: [");
    uint32_t w = 0;
    for (int b = 0; b < 4; ++b) {
      char *end = nullptr;
      w |= uint32_t(std::strtoul(p, &end, 16)) << (8 * b);
      p = end + 1;  // past the comma
    }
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
