// Message formats that need no source file: the value-range wordings and the
// crash handler's report.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "kiv/as.h"

namespace {

// Checks texts the assembler writes to standard error. Range warnings are captured in this process
// and cut to start at the message line, or returned whole if that line is missing. The crash
// report comes from a forked child that raises the signal, with its standard error read through a
// pipe.
std::string warn_range(offsetT value, offsetT min, offsetT max) {
  testing::internal::CaptureStderr();
  as_warn_value_out_of_range("shift count", value, min, max, "f.s", 3);
  std::string text = testing::internal::GetCapturedStderr();
  // Only the message line; the header appears once per process.
  size_t start = text.find("f.s:3: ");
  return start == std::string::npos ? text : text.substr(start);
}

TEST(Messages, ValueOutOfRangeWordings) {
  // The last row is within its limits: 6 lies between -16 and 8 but is no multiple of 8, which
  // selects the other wording.
  struct Row {
    offsetT value, min, max;
    const char* text;
  } rows[] = {
      {70, 0, 63, "f.s:3: Warning: shift count out of range (70 is not between 0 and 63)\n"},
      {2048, 0, 63,
       "f.s:3: Warning: shift count out of range (0x0000000000000800 is not between "
       "0x0000000000000000 and 0x000000000000003f)\n"},
      {-2000, -16, 8,
       "f.s:3: Warning: shift count out of range (0xfffffffffffff830 is not between "
       "0xfffffffffffffff0 and 0x0000000000000008)\n"},
      {6, -16, 8, "f.s:3: Warning: shift count out of domain (6 is not a multiple of 8)\n"},
  };
  for (const Row& row : rows) EXPECT_EQ(warn_range(row.value, row.min, row.max), row.text) << row.value;
}

TEST(Messages, CrashReportUsesOnlyPreparedText) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(pipe_fds[1], STDERR_FILENO);
    signal_init();
    raise(SIGSEGV);
    // Reached only if raise returns, and 99 cannot be mistaken for the expected status 1.
    _exit(99);
  }
  // While the parent holds this write end open, its read loop would never see end of file.
  close(pipe_fds[1]);
  std::string text;
  char buffer[256];
  ssize_t n;
  while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, (size_t)n);
  close(pipe_fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  // The header line may already have been printed by this process.
  std::string expected =
      std::string("Internal error (") + strsignal(SIGSEGV) + ").\nPlease report this bug.\n";
  // Guards the subtraction below, which would wrap for a shorter text.
  ASSERT_GE(text.size(), expected.size());
  EXPECT_EQ(text.substr(text.size() - expected.size()), expected);
}

}  // namespace
