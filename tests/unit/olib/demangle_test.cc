// olib_demangle: the library's wrapper around cplus_demangle for messages,
// cross references and version scripts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "olib/olib.h"
#include "olib/targets.h"
#include "support/demangle.h"

namespace {

// Feeds symbol names to olib_demangle and compares the text that comes back, first without an
// object and then with one whose target puts an underscore before its symbols. Results pass
// through take, which copies the returned string, frees it, and turns a null result into "<null>",
// so a refusal can be compared like an answer.
std::string take(char *result) {
  if (result == nullptr) return "<null>";
  std::string text(result);
  std::free(result);
  return text;
}

constexpr int kParamsAnsi = DEMANGLE_PARAMS | DEMANGLE_ANSI;

TEST(OlibDemangle, PrefixesAndVersionSuffixes) {
  struct Case {
    const char *name;
    const char *expected;
  };
  const Case cases[] = {
      {"_Z3foov", "foo()"},
      {"_Z3foov@@VERS_1", "foo()@@VERS_1"},
      {"_Z3foov@plt", "foo()@plt"},
      {"._Z3foov", ".foo()"},
      {"$._Z3fooi@V", "$.foo(int)@V"},
      {"plain", "<null>"},
      {"plain@@V", "<null>"},
      {"", "<null>"},
  };
  for (const Case &c : cases) EXPECT_EQ(take(olib_demangle(nullptr, c.name, kParamsAnsi)), c.expected) << c.name;
}

TEST(OlibDemangle, LeadingCharacterOfTheTarget) {
  auto target = std::make_unique<olib_target>();
  target->symbol_leading_char = '_';
  auto obj = std::make_unique<olib>();
  obj->target = target.get();
  EXPECT_EQ(take(olib_demangle(obj.get(), "__Z3foov", kParamsAnsi)), "foo()");
  // A name that does not demangle comes back without the leading character.
  EXPECT_EQ(take(olib_demangle(obj.get(), "_main", kParamsAnsi)), "main");
  // With no underscore to strip and nothing to demangle the result is null, whereas "_main" above
  // still returned its shortened name.
  EXPECT_EQ(take(olib_demangle(obj.get(), "main", kParamsAnsi)), "<null>");
}

}  // namespace
