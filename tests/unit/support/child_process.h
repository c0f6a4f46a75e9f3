// Runs a piece of code in a forked child and collects what it writes on
// standard error and how it ends, for the paths that end the process.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>

namespace support_test {

struct ChildResult {
  bool exited = false;   // ended through exit (not a signal)
  int status = -1;       // exit status when exited
  std::string err;       // everything written on standard error
};

inline ChildResult run_in_child(const std::function<void()> &body) {
  int fds[2];
  if (pipe(fds) != 0)
    std::abort();
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], 2);
    close(fds[1]);
    // Leave straight from the first exit handler with the status given:
    // the child's memory is the parent's copy, and a leak check run over it
    // at exit would only report the parent's live objects.
    on_exit([](int status, void *) {
      std::fflush(nullptr);
      _exit(status);
    }, nullptr);
    body();
    std::fflush(nullptr);
    _exit(0);
  }
  close(fds[1]);
  ChildResult result;
  char buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
    result.err.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  result.exited = WIFEXITED(wstatus);
  result.status = result.exited ? WEXITSTATUS(wstatus) : -1;
  return result;
}

// The text without the lines a sanitizer adds (they start with "=="), so
// that the program's own bytes can be compared.
inline std::string without_sanitizer_lines(const std::string &text) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    std::string_view line(text.data() + start, end - start);
    if (!line.starts_with("=="))
      out.append(line);
    start = end;
  }
  return out;
}

}  // namespace support_test
