// Argument vectors and response files.
//
// buildargv splits a text the way a simple shell would: whitespace separates
// words, single and double quotes group, a backslash takes the next character
// literally (also inside quotes). writeargv writes a vector back so that
// buildargv reads the same words. expandargv replaces every @file argument by
// the words of the file, again and again, so a response file may name others;
// a budget of @-arguments stops a file that names itself.
#include "support/argv.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "support/char_class.h"
#include "support/xmalloc.h"

namespace {

constexpr int kAtFileBudget = 2000;

bool only_whitespace(const char *text) {
  for (; *text != 0; ++text)
    if (!support::is_space(*text))
      return false;
  return true;
}

// The whole contents of a regular file, or null when it cannot be opened,
// measured or read. *size receives the number of bytes read.
char *read_whole_file(const char *name, size_t *size) {
  FILE *file = std::fopen(name, "r");
  if (file == nullptr)
    return nullptr;
  long length = -1;
  if (std::fseek(file, 0, SEEK_END) == 0)
    length = std::ftell(file);
  if (length < 0 || std::fseek(file, 0, SEEK_SET) != 0) {
    std::fclose(file);
    return nullptr;
  }
  auto *buffer = static_cast<char *>(xmalloc(static_cast<size_t>(length) + 1));
  size_t got = std::fread(buffer, 1, static_cast<size_t>(length), file);
  if (std::ferror(file)) {
    std::free(buffer);
    std::fclose(file);
    return nullptr;
  }
  std::fclose(file);
  buffer[got] = 0;
  *size = got;
  return buffer;
}

}  // namespace

char **buildargv(const char *text) {
  if (text == nullptr)
    return nullptr;
  char *scratch = static_cast<char *>(xmalloc(std::strlen(text) + 1));
  char **argv = nullptr;
  int argc = 0;
  int capacity = 0;
  bool squote = false, dquote = false, bsquote = false;
  const char *p = text;
  do {
    while (support::is_space(*p))
      ++p;
    if (capacity == 0 || argc == capacity - 1) {
      capacity = capacity == 0 ? 8 : capacity * 2;
      argv = static_cast<char **>(xrealloc(argv, static_cast<size_t>(capacity) * sizeof(char *)));
    }
    argv[argc] = nullptr;

    char *out = scratch;
    for (; *p != 0; ++p) {
      char c = *p;
      if (support::is_space(c) && !squote && !dquote && !bsquote)
        break;
      if (bsquote) {
        bsquote = false;
        *out++ = c;
      } else if (c == '\\') {
        bsquote = true;
      } else if (squote) {
        if (c == '\'')
          squote = false;
        else
          *out++ = c;
      } else if (dquote) {
        if (c == '"')
          dquote = false;
        else
          *out++ = c;
      } else if (c == '\'') {
        squote = true;
      } else if (c == '"') {
        dquote = true;
      } else {
        *out++ = c;
      }
    }
    *out = 0;
    argv[argc++] = xstrdup(scratch);
    argv[argc] = nullptr;
    while (support::is_space(*p))
      ++p;
  } while (*p != 0);
  std::free(scratch);
  return argv;
}

char **dupargv(char *const *argv) {
  if (argv == nullptr)
    return nullptr;
  int argc = countargv(argv);
  auto **copy = static_cast<char **>(xmalloc((static_cast<size_t>(argc) + 1) * sizeof(char *)));
  for (int i = 0; i < argc; ++i)
    copy[i] = xstrdup(argv[i]);
  copy[argc] = nullptr;
  return copy;
}

void freeargv(char **argv) {
  if (argv == nullptr)
    return;
  for (char **p = argv; *p != nullptr; ++p)
    std::free(*p);
  std::free(argv);
}

int countargv(char *const *argv) {
  int argc = 0;
  if (argv != nullptr)
    while (argv[argc] != nullptr)
      ++argc;
  return argc;
}

int writeargv(char *const *argv, FILE *stream) {
  if (stream == nullptr)
    return 1;
  for (; argv != nullptr && *argv != nullptr; ++argv) {
    const char *arg = *argv;
    if (*arg == 0 && std::fputs("\"\"", stream) == EOF)
      return 1;
    for (; *arg != 0; ++arg) {
      char c = *arg;
      if ((support::is_space(c) || c == '\'' || c == '"' || c == '\\') &&
          std::fputc('\\', stream) == EOF)
        return 1;
      if (std::fputc(c, stream) == EOF)
        return 1;
    }
    if (std::fputc('\n', stream) == EOF)
      return 1;
  }
  return 0;
}

void expandargv(int *argcp, char ***argvp) {
  char **const original = *argvp;
  int budget = kAtFileBudget;
  for (int i = 1; i < *argcp;) {
    const char *arg = (*argvp)[i];
    if (arg[0] != '@') {
      ++i;
      continue;
    }
    if (--budget == 0) {
      std::fprintf(stderr, "%s: error: too many @-files encountered\n", (*argvp)[0]);
      xexit(1);
    }
    const char *name = arg + 1;
    struct stat st;
    if (stat(name, &st) != 0) {
      ++i;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      std::fprintf(stderr, "%s: error: @-file refers to a directory\n", (*argvp)[0]);
      xexit(1);
    }
    size_t size = 0;
    char *contents = read_whole_file(name, &size);
    if (contents == nullptr) {
      ++i;
      continue;
    }
    char **file_argv = only_whitespace(contents) ? nullptr : buildargv(contents);
    int file_argc = countargv(file_argv);

    if (*argvp == original)
      *argvp = dupargv(*argvp);
    char **argv = *argvp;
    std::free(argv[i]);
    argv = static_cast<char **>(
        xrealloc(argv, (static_cast<size_t>(*argcp) + file_argc + 1) * sizeof(char *)));
    // Move the arguments after the @-argument (and the terminator) up.
    std::memmove(argv + i + file_argc, argv + i + 1,
                 static_cast<size_t>(*argcp - i) * sizeof(char *));
    for (int k = 0; k < file_argc; ++k)
      argv[i + k] = file_argv[k];
    *argvp = argv;
    *argcp += file_argc - 1;

    std::free(contents);
    std::free(file_argv);  // its texts now belong to the vector
  }
}
