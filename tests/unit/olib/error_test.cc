// Error codes and messages, the default error handler's format language and
// prefix, assertions and internal-error stops.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "olib/olib.h"
#include "test_util.h"

namespace {

// Checks the texts of error codes, the output of the default error handler and the exits taken on
// internal errors. Non-fatal output is gathered by handler_output, which runs a plain function
// while stderr is captured; fatal calls run under EXPECT_EXIT in a child process, so the test
// program survives them. The last error, the program name and the installed handler outlive a
// single call, so tests that change the name or the handler put the default back.
std::string handler_output(void (*emit)()) {
  ::testing::internal::CaptureStderr();
  emit();
  return ::testing::internal::GetCapturedStderr();
}

TEST(ErrorMessages, TableTexts) {
  const struct {
    olib_error_type code;
    const char *text;
  } rows[] = {
      {olib_error_no_error, "no error"},
      {olib_error_invalid_target, "invalid olib target"},
      {olib_error_wrong_format, "file in wrong format"},
      {olib_error_no_memory, "memory exhausted"},
      {olib_error_no_armap, "archive has no index; run ranlib to add one"},
      {olib_error_file_not_recognized, "file format not recognized"},
      {olib_error_file_ambiguously_recognized, "file format is ambiguous"},
      {olib_error_file_truncated, "file truncated"},
      {olib_error_sorry, "sorry, cannot handle this file"},
      {olib_error_invalid_error_code, "#<invalid error code>"},
      {static_cast<olib_error_type>(99), "#<invalid error code>"},
  };
  for (const auto &row : rows) EXPECT_STREQ(olib_errmsg(row.code), row.text) << row.code;
}

TEST(ErrorMessages, SystemCallGivesErrnoText) {
  // The text comes from errno at the time of the call, so nothing that might change errno may
  // stand between these two lines.
  errno = ENOENT;
  EXPECT_STREQ(olib_errmsg(olib_error_system_call), std::strerror(ENOENT));
}

TEST(ErrorMessages, ErrorOfAnotherInput) {
  olib_test::bare_handle input(&binary_vec);
  olib_set_filename(input.obj, "a.o");
  // Stores the object along with its own code; the current error becomes olib_error_on_input, and
  // the message is then built from the file name and the text of the inner code.
  olib_set_input_error(input.obj, olib_error_wrong_format);
  EXPECT_EQ(olib_get_error(), olib_error_on_input);
  const char *text = olib_errmsg(olib_error_on_input);
  EXPECT_STREQ(text, "error reading a.o: file in wrong format");
  std::free(const_cast<char *>(text));  // the library hands it over for good
}

TEST(ErrorMessages, CodesAtOrAboveOnInputAreInternalErrors) {
  EXPECT_EXIT(olib_set_error(olib_error_on_input), ::testing::ExitedWithCode(1),
              "OLIB: OLIB \\(Orvyn Tessik\\) 2.35.2 internal error, aborting at olib:[0-9]+ in olib_set_error");
  // The inner code must lie below olib_error_on_input too; the check stops the program even though
  // the object here is null.
  EXPECT_EXIT(olib_set_input_error(nullptr, olib_error_invalid_error_code), ::testing::ExitedWithCode(1),
              "in olib_set_input_error");
}

TEST(ErrorMessages, PerrorPrintsCallerAndMessage) {
  // Printing does not clear the error, so both calls below report it; an empty caller name also
  // drops the ": " separator.
  olib_set_error(olib_error_bad_value);
  EXPECT_EQ(handler_output([] { olib_perror("tarq"); }), "tarq: bad value\n");
  EXPECT_EQ(handler_output([] { olib_perror(""); }), "bad value\n");
}

TEST(ErrorHandler, FormatsAndPrefix) {
  olib_set_error_program_name(nullptr);
  // Expected texts include the prefix and the newline that the handler adds itself. In the star
  // width row, -5 acts as width 5, so 42 is padded on the left to "[   42]", where printf would
  // left-justify it. The positional row takes its arguments by number, not in the order they were
  // passed.
  const struct {
    const char *name;
    void (*emit)();
    const char *expected;
  } rows[] = {
      {"plain", [] { _olib_error_handler("hello"); }, "OLIB: hello\n"},
      {"percent", [] { _olib_error_handler("100%% sure"); }, "OLIB: 100% sure\n"},
      {"ints", [] { _olib_error_handler("%d %ld %lld %u %#x", -1, 2L, 3LL, 4u, 255); }, "OLIB: -1 2 3 4 0xff\n"},
      {"floats", [] { _olib_error_handler("%.2f %Lg", 1.5, 2.0L); }, "OLIB: 1.50 2\n"},
      {"string and char", [] { _olib_error_handler("%s-%c", "ab", 'z'); }, "OLIB: ab-z\n"},
      {"positional", [] { _olib_error_handler("%2$s then %1$d", 7, "x"); }, "OLIB: x then 7\n"},
      {"star width sign dropped", [] { _olib_error_handler("[%*d]", -5, 42); }, "OLIB: [   42]\n"},
      {"star precision", [] { _olib_error_handler("[%.*s]", 2, "abcdef"); }, "OLIB: [ab]\n"},
      {"flags", [] { _olib_error_handler("[%-4d|%+d|%05d]", 7, 3, 42); }, "OLIB: [7   |+3|00042]\n"},
  };
  for (const auto &row : rows) EXPECT_EQ(handler_output(row.emit), row.expected) << row.name;
}

TEST(ErrorHandler, ProgramNamePrefix) {
  olib_set_error_program_name("tarq");
  EXPECT_EQ(handler_output([] { _olib_error_handler("x"); }), "tarq: x\n");
  olib_set_error_program_name(nullptr);
}

TEST(ErrorHandler, ObjectsAndSections) {
  // Static because handler_output takes a plain function pointer: the lambdas below cannot
  // capture, yet can still name static locals.
  static olib_test::bare_handle archive(&binary_vec);
  static olib_test::bare_handle member(&binary_vec);
  static olib_test::bare_handle thin(&binary_vec);
  static olib_test::bare_handle thin_member(&binary_vec);
  olib_set_filename(archive.obj, "lib.a");
  olib_set_filename(member.obj, "m.o");
  member.obj->parent_archive = archive.obj;
  olib_set_filename(thin.obj, "thin.a");
  // Members of a thin archive are files of their own, so %pB prints only "dir/t.o" and not the
  // "lib.a(m.o)" form.
  thin.obj->is_thin_archive = 1;
  olib_set_filename(thin_member.obj, "dir/t.o");
  thin_member.obj->parent_archive = thin.obj;
  EXPECT_EQ(handler_output([] { _olib_error_handler("%pB: bad", member.obj); }), "OLIB: lib.a(m.o): bad\n");
  EXPECT_EQ(handler_output([] { _olib_error_handler("%pB", thin_member.obj); }), "OLIB: dir/t.o\n");
  EXPECT_EQ(handler_output([] { _olib_error_handler("%pB", archive.obj); }), "OLIB: lib.a\n");
  // How a null %p is spelled depends on the C library, so only the first 24 characters are
  // compared, which end right after " at ".
  EXPECT_EQ(handler_output([] {
              olib_section *sec = olib_make_section(archive.obj, ".text.f");
              _olib_error_handler("%pB(%pA) at %p", archive.obj, sec, nullptr);
            }).substr(0, 24),
            "OLIB: lib.a(.text.f) at ");
  EXPECT_EQ(handler_output([] { _olib_error_handler("%2$pA in %1$pB", member.obj, olib_und_section_ptr); }),
            "OLIB: *UND* in lib.a(m.o)\n");
}

TEST(ErrorHandler, MalformedFormatsStop) {
  EXPECT_EXIT(_olib_error_handler("%q", 1), ::testing::ExitedWithCode(1), "_olib_doprnt_scan");
  EXPECT_EXIT(_olib_error_handler("%9$d", 1), ::testing::ExitedWithCode(1), "internal error");
  // Argument 1 is never given a type here, and a va_list cannot be stepped past an argument whose
  // type is unknown.
  EXPECT_EXIT(_olib_error_handler("%2$d", 1), ::testing::ExitedWithCode(1), "error_handler_internal");
  EXPECT_EXIT(_olib_error_handler("%pA", nullptr), ::testing::ExitedWithCode(1), "_olib_doprnt");
}

TEST(ErrorHandler, ReplaceableHandlers) {
  static std::string seen;
  // Keeps the raw format without expanding it, which is why the checks below expect "%d" and "%s"
  // unfilled.
  const olib_error_handler_type previous = olib_set_error_handler([](const char *format, va_list) { seen = format; });
  _olib_error_handler("custom %d", 1);
  EXPECT_EQ(seen, "custom %d");
  olib_assert("file.cc", 12);
  EXPECT_EQ(seen, "OLIB %s assertion fail %s:%d");
  // Must come before the capture below, otherwise the assertion text would go to seen and stderr
  // would stay empty.
  olib_set_error_handler(previous);
  EXPECT_EQ(handler_output([] { olib_assert("file.cc", 12); }), "OLIB: OLIB (Orvyn Tessik) 2.35.2 assertion fail file.cc:12\n");
}

TEST(ErrorHandler, AbortReportsAndExits) {
  EXPECT_EXIT(_olib_abort("cache", 7, "worker"), ::testing::ExitedWithCode(1),
              "internal error, aborting at cache:7 in worker\n.*Please report this bug.");
  // A null function name leaves out the " in ..." part, so the newline follows the line number
  // directly.
  EXPECT_EXIT(_olib_abort("cache", 7, nullptr), ::testing::ExitedWithCode(1), "aborting at cache:7\n");
}

}  // namespace
