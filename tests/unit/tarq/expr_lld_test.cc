// Script expression values against ld.lld: every expression is assigned to
// a symbol in one script that ld.lld links, and the symbol values it gives
// are compared with what our parser and evaluator compute. Only forms both
// linkers define the same way are listed: ld.lld reads 010 as decimal and
// knows no $ prefix or radix letters other than h, divides unsigned, and
// gives all comparison operators one precedence, so octal numbers, negative
// quotients and chained comparisons of mixed kinds stay out of the table;
// ld.lld 14 has no "^" operator either.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>

#include "script_fixture.h"

namespace {

const char *const expressions[] = {
    "2 + 3 * 4",
    "(2 + 3) * 4",
    "1 + 2 << 3",
    "1 << 2 + 3",
    "100 - 1 - 2",
    "64 / 4 / 2",
    "7 % 3 + 64 / 4 / 2",
    "1 << 63",
    "-1 >> 60",
    "-8 >> 1",
    "0xff & 0x0f | 0x30",
    "1 | 2 & 0",
    "~0",
    "~0x55",
    "!5 + !0",
    "-(3)",
    "-3 + 10",
    "3 == 3",
    "3 != 3",
    "-1 < 1",
    "-1 > 1",
    "2 <= 2",
    "1 >= 2",
    "1 < 2 == 1",
    "2 && 0",
    "2 && 3",
    "0 || 7",
    "5 && 0 || 1",
    "1 || 0 && 0",
    "1 ? 0 : 1 ? 3 : 4",
    "0 ? 1 : 0 ? 3 : 4",
    "(1 ? 2 : 3) + 1",
    "MAX(3, 9) - MIN(3, 9)",
    "MAX(-1, 1)",
    "LOG2CEIL(0)",
    "LOG2CEIL(1)",
    "LOG2CEIL(2)",
    "LOG2CEIL(3)",
    "LOG2CEIL(4096)",
    "LOG2CEIL(4097)",
    "ALIGN(5, 4)",
    "ALIGN(0x1001, 0x1000)",
    "ALIGN(8, 8)",
    "ABSOLUTE(5)",
    "16k + 1M + 0x10 + 10h",
    "4K * 4",
    "0x7fffffffffffffff + 1",
    "0xffffffffffffffff * 2",
    "1000000 * 1000000 * 1000000",
    "0x1234 / 0x10 % 7",
    "(0x12345678 >> 8) & 0xff",
};

std::string find_tool(std::initializer_list<const char *> names) {
  for (const char *name : names) {
    std::string command = std::string("command -v ") + name + " >/dev/null 2>&1";
    if (std::system(command.c_str()) == 0)
      return name;
  }
  return "";
}

using ExprLldTest = ScriptTest;

TEST_F(ExprLldTest, ValuesAgreeWithLld) {
  std::string lld = find_tool({"ld.lld", "ld.lld-14"});
  std::string mc = find_tool({"llvm-mc", "llvm-mc-14"});
  std::string nm = find_tool({"llvm-nm", "llvm-nm-14"});
  ASSERT_FALSE(lld.empty()) << "ld.lld is missing (Debian package lld)";
  ASSERT_FALSE(mc.empty()) << "llvm-mc is missing (Debian package llvm)";
  ASSERT_FALSE(nm.empty()) << "llvm-nm is missing (Debian package llvm)";

  char dir_template[] = "/tmp/tarq_expr_lldXXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;

  std::ofstream(dir + "/empty.s") << "\n";
  std::ofstream script(dir + "/values.t");
  const size_t count = sizeof expressions / sizeof expressions[0];
  for (size_t i = 0; i < count; i++)
    script << "e" << i << " = " << expressions[i] << ";\n";
  script.close();

  std::string run = mc + " -triple=aarch64-linux-gnu -filetype=obj " + dir + "/empty.s -o " + dir +
                    "/empty.o && " + lld + " -T " + dir + "/values.t " + dir + "/empty.o -o " + dir +
                    "/out 2>/dev/null && " + nm + " " + dir + "/out > " + dir + "/nm.txt";
  ASSERT_EQ(std::system(run.c_str()), 0) << run;

  std::map<std::string, uint64_t> lld_values;
  std::ifstream nm_out(dir + "/nm.txt");
  std::string value;
  std::string kind;
  std::string name;
  while (nm_out >> value >> kind >> name)
    lld_values[name] = std::strtoull(value.c_str(), nullptr, 16);

  size_t compared = 0;
  for (size_t i = 0; i < count; i++) {
    SetUp();
    std::string text = std::string("x = ") + expressions[i] + ";";
    parse_text(text.c_str());
    exp_tree *tree = statements(statement_list).back()->assignment_statement.exp->assign.src;
    uint64_t ours = exp_get_vma(tree, 0xdeadbeef, nullptr);
    auto found = lld_values.find("e" + std::to_string(i));
    ASSERT_NE(found, lld_values.end()) << "ld.lld gave no value for " << expressions[i];
    EXPECT_EQ(ours, found->second) << expressions[i];
    compared++;
  }
  EXPECT_EQ(compared, count);

  std::system(("rm -rf " + dir).c_str());
}

}  // namespace
