// Target options, processor selection and the directives that change the
// feature set.
#include <gtest/gtest.h>

#include "kiv/config/tc-aarch64-target.h"
#include "kiv/config/tc-aarch64.h"
#include "tests/unit/kivtc/harness.h"

namespace {

// Saves the selection globals and restores them at the end of a test, so
// that the other tests keep every feature.
class Selection : public testing::Test {
 protected:
  void SetUp() override {
    // Initialising comes first: it parses cpu=all and runs md_begin, and both must be over before
    // the selection is saved, or TearDown would bring back the state from before the set-up.
    kivtc_init();
    saved_mcpu = mcpu_cpu_opt;
    saved_march = march_cpu_opt;
    saved_variant = cpu_variant;
    saved_abi = aarch64_abi;
    saved_endian = target_big_endian;
  }
  // GoogleTest calls this even after a failed ASSERT, so a test may leave early with the globals
  // changed.
  void TearDown() override {
    mcpu_cpu_opt = saved_mcpu;
    march_cpu_opt = saved_march;
    cpu_variant = saved_variant;
    aarch64_abi = saved_abi;
    target_big_endian = saved_endian;
  }
  // Starts from no option at all.
  void reset() {
    mcpu_cpu_opt = nullptr;
    march_cpu_opt = nullptr;
    // NONE rather than LP64, so that aarch64_after_parse_args, which parse calls, has to make the
    // choice that DefaultsAndFormats checks.
    aarch64_abi = AARCH64_ABI_NONE;
    target_big_endian = 0;
  }
  // Parses options ("-m..." or "-EB"/"-EL"); returns whether all were taken.
  bool parse(const std::vector<const char*>& options, std::string* messages = nullptr) {
    bool all = true;
    testing::internal::CaptureStderr();
    for (const char* option : options) {
      // Anything but -EB and -EL is split after its second character: -march=all becomes the
      // letter m and the argument arch=all.
      std::string text = option;
      int taken;
      if (text == "-EB")
        taken = md_parse_option(OPTION_EB, nullptr);
      else if (text == "-EL")
        taken = md_parse_option(OPTION_EL, nullptr);
      else
        taken = md_parse_option(text[1], text.c_str() + 2);
      // A refusal does not end the loop: later options are still parsed, and the result stays
      // false.
      all = all && taken;
    }
    std::string err = testing::internal::GetCapturedStderr();
    if (messages) *messages = err;
    // Runs after a refusal too, and outside the capture, so nothing it prints reaches messages.
    aarch64_after_parse_args();
    return all;
  }
  // The set md_begin settles on: the CPU's, else the architecture's.
  aarch64_feature_set selected() const {
    // The CPU is asked first, so -mcpu=cortex-a53 with -march=armv8.2-a gives 0xe0001 in either
    // order.
    if (mcpu_cpu_opt) return *mcpu_cpu_opt;
    if (march_cpu_opt) return *march_cpu_opt;
    return cpu_default;
  }

  // The two options are saved as pointers and cpu_variant by value; a change made inside a set
  // they point to would not be undone.
  const aarch64_feature_set* saved_mcpu;
  const aarch64_feature_set* saved_march;
  aarch64_feature_set saved_variant;
  int saved_abi;
  int saved_endian;
};

TEST_F(Selection, DefaultsAndFormats) {
  reset();
  ASSERT_TRUE(parse({}));
  EXPECT_EQ(aarch64_abi, AARCH64_ABI_LP64);
  EXPECT_STREQ(elf64_aarch64_target_format(), "elf64-littleaarch64");
  // Both pointers are still null here, so this is cpu_default.
  EXPECT_EQ(selected(), 0x60001u);
  reset();
  ASSERT_TRUE(parse({"-mabi=ilp32", "-EB"}));
  EXPECT_STREQ(elf64_aarch64_target_format(), "elf32-bigaarch64");
  reset();
  // The later byte-order option wins: -mlittle-endian undoes -EB.
  ASSERT_TRUE(parse({"-EB", "-mlittle-endian", "-mabi=lp64"}));
  EXPECT_STREQ(elf64_aarch64_target_format(), "elf64-littleaarch64");
  reset();
  ASSERT_TRUE(parse({"-mbig-endian"}));
  EXPECT_STREQ(elf64_aarch64_target_format(), "elf64-bigaarch64");
}

struct feature_case {
  std::vector<const char*> options;
  aarch64_feature_set expected;
};

TEST_F(Selection, FeatureSetsFromOptions) {
  // Whole sets are compared, so a stray bit fails a row. The crc bit is 0x80000: cortex-a53 loses
  // it with +nocrc (0xe0001 to 0x60001), and armv8-a gains it even from the shortened +cr.
  // Removing fp clears both bits of 0x60000, leaving 0x1.
  const feature_case cases[] = {
      {{"-march=armv8.2-a", "-mcpu=cortex-a53"}, 0xe0001},
      {{"-mcpu=cortex-a53", "-march=armv8.2-a"}, 0xe0001},
      {{"-mcpu=cortex-a53+nocrc"}, 0x60001},
      {{"-march=armv8-a+sve"}, 0x52060001},
      {{"-march=armv8-a+cr"}, 0xe0001},
      {{"-march=armv8.6-a"}, 0x10f7f0e5fe0867},
      {{"-mcpu=neoverse-n1+crypto"}, 0xaffe0021 | 0xa00000000},
      {{"-march=all"}, 0xffffffffffffffff},
      {{"-march=armv8-a+nofp"}, 0x1},
      {{"-march=armv8-a+sve2-bitperm"}, 0x52060001 | 0x10 | 0x100},
  };
  for (const auto& row : cases) {
    reset();
    std::string text;
    for (const char* option : row.options) text += std::string(option) + " ";
    EXPECT_TRUE(parse(row.options)) << text;
    EXPECT_EQ(selected(), row.expected) << std::hex << text;
  }
}

struct refused_case {
  const char* option;
  const char* message;
};

TEST_F(Selection, RefusedOptionsSayWhy) {
  // Each message need only occur somewhere in the output. The rows ending in a newline also fix
  // where the message stops: armv8-a-crc is reported whole, because a minus sign does not start an
  // extension.
  const refused_case cases[] = {
      {"-march=armv8-a+nosimd+crc",
       "must specify extensions to add before specifying those to remove"},
      {"-mcpu=cortex", "unknown cpu `cortex'"},
      {"-mcpu=+crc", "missing cpu name `+crc'"},
      {"-march=+crc", "missing architecture name `+crc'"},
      {"-march=armv8-a+", "missing architectural extension"},
      {"-march=armv8-a+no", "missing architectural extension"},
      {"-march=armv8-a+foo", "unknown architectural extension `foo'"},
      {"-march=armv8-a-crc", "unknown architecture `armv8-a-crc'\n"},
      {"-mabi=foo", "unknown abi `foo'\n"},
      {"-mabi=", "missing abi name `'"},
  };
  for (const auto& row : cases) {
    reset();
    std::string messages;
    EXPECT_FALSE(parse({row.option}, &messages)) << row.option;
    EXPECT_NE(messages.find(row.message), std::string::npos) << row.option << ": " << messages;
  }
  reset();
  EXPECT_FALSE(parse({"-mfoo"})) << "an unknown -m option is left to the driver";
}

TEST_F(Selection, DirectivesChangeTheFeatureSet) {
  // cpu_variant outlives each kivtc_assemble call, so the steps below build on one another and
  // their order matters.
  assembly_result got = kivtc_assemble(".arch armv8-a+crc");
  EXPECT_EQ(got.messages, "");
  EXPECT_EQ(cpu_variant, 0xe0001u);
  got = kivtc_assemble(".arch_extension nofp");
  EXPECT_EQ(cpu_variant, 0xe0001u & ~0x60000ull);
  // .cpu replaces the set instead of adding to it: the 0x60000 bits that nofp cleared are back in
  // 0xa7fe0021. The assembled crc32b shows that the new set is already in force for the next
  // statement.
  got = kivtc_assemble(".cpu cortex-a55\n.arch_extension crc\ncrc32b w0, w1, w2");
  EXPECT_EQ(cpu_variant, 0xa7fe0021u | 0x80000u);
  EXPECT_EQ(got.words.size(), 1u) << got.messages;
  // The directive refuses the name all, although -march=all is accepted. A refused directive
  // leaves cpu_variant as it was.
  got = kivtc_assemble(".arch all");
  EXPECT_EQ(got.messages, "1: Error: unknown architecture `all'\n\n");
  EXPECT_EQ(cpu_variant, 0xa7fe0021u | 0x80000u);
  // The extension list fails as a whole: neither the CPU nor +nosimd is applied before the error.
  got = kivtc_assemble(".cpu cortex-a53+nosimd+crc");
  EXPECT_EQ(got.messages,
            "1: Error: must specify extensions to add before specifying those to remove\n");
  EXPECT_EQ(cpu_variant, 0xa7fe0021u | 0x80000u);
}

TEST_F(Selection, InstructionsStayLittleEndianUnderBigEndianData) {
  target_big_endian = 1;
  // The harness puts the first byte lowest in the word, so 0x8b020020 means that the bytes 20 00
  // 02 8b were emitted in that order.
  assembly_result got = kivtc_assemble("add x0, x1, x2");
  EXPECT_EQ(got.words, std::vector<uint32_t>{0x8b020020});
}

TEST_F(Selection, OnlyExactSpellingsAreKeys) {
  // Conditions, modifiers and barrier options are keys in lower and upper
  // case only.
  struct spelling {
    const char* source;
    bool assembles;
  };
  const spelling cases[] = {
      {"csel x0, x1, x2, eq", true}, {"csel x0, x1, x2, EQ", true},
      {"csel x0, x1, x2, Eq", false}, {"add x0, x1, x2, LSL #1", true},
      {"add x0, x1, x2, Lsl #1", false}, {"dmb ISH", true},
      {"dmb Ish", false},
  };
  for (const auto& row : cases) {
    // Only the number of words decides; the message is shown just to explain a failure.
    assembly_result got = kivtc_assemble(row.source);
    EXPECT_EQ(got.words.size(), row.assembles ? 1u : 0u) << row.source << "\n" << got.messages;
  }
}

TEST(Registers, DwarfNumbers) {
  kivtc_init();
  // The b, d and q names share one range starting at 64, so d8 is 64 + 8 = 72 and q31 is 64 + 31 =
  // 95. Both sp and wsp are 31, while xzr and the v, z and p names give -1.
  const std::pair<const char*, int> cases[] = {
      {"sp", 31}, {"x0", 0}, {"w30", 30}, {"wsp", 31}, {"d8", 72}, {"q31", 95},
      {"b0", 64}, {"v8", -1}, {"xzr", -1}, {"z0", -1}, {"p1", -1}, {"nosuch", -1},
      {"lr", 30}, {"fp", 29},
  };
  for (const auto& [name, number] : cases)
    EXPECT_EQ(tc_aarch64_regname_to_dw2regnum(name), number) << name;
}

}  // namespace
