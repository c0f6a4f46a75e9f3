// File names and paths on a POSIX host. Separator "/", search-path separator
// ":". The functions that resolve paths allocate with the platform allocator
// and report failure by a null result; only getpwd uses xmalloc.
#include "support/filenames.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/char_class.h"
#include "support/xmalloc.h"

// Compares, hashes and splits path strings, and works out where a program and its companion
// directories lie. Relocation runs from find_program through lrealpath and split_directories to
// relative_prefix, which joins components back into one path. The base name functions return
// pointers into their argument, while lrealpath and the prefix functions return memory the caller
// frees. getpwd keeps its answer in two static variables without locking, so its result is shared
// between callers.
int filename_cmp(const char *a, const char *b) { return std::strcmp(a, b); }

int filename_ncmp(const char *a, const char *b, size_t n) { return std::strncmp(a, b, n); }

int filename_eq(const void *a, const void *b) {
  return filename_cmp(static_cast<const char *>(a), static_cast<const char *>(b)) == 0;
}

// Folds case and turns backslashes into slashes before hashing. Names equal under filename_eq
// still hash alike; "A" and "a" merely share a hash, and filename_eq tells them apart.
hashval_t filename_hash(const void *name) {
  hashval_t r = 0;
  for (const auto *p = static_cast<const unsigned char *>(name); *p != 0; ++p) {
    unsigned char c = *p == '\\' ? '/' : *p;
    r = r * 67 + _sch_tolower[c] - 113;
  }
  return r;
}

// lrealpath falls back to a copy of the name, so two paths that cannot be resolved are equal when
// spelled alike. A null from either side counts as unequal.
int canonical_filename_eq(const char *a, const char *b) {
  char *real_a = lrealpath(a);
  char *real_b = lrealpath(b);
  int equal = real_a != nullptr && real_b != nullptr && std::strcmp(real_a, real_b) == 0;
  std::free(real_a);
  std::free(real_b);
  return equal;
}

const char *lbasename(const char *name) {
  const char *slash = std::strrchr(name, '/');
  return slash != nullptr ? slash + 1 : name;
}

const char *unix_lbasename(const char *name) { return lbasename(name); }

// Skips a drive prefix first, so "c:foo" gives "foo". A trailing separator gives an empty string.
const char *dos_lbasename(const char *name) {
  if (support::is_alpha(name[0]) && name[1] == ':')
    name += 2;
  const char *base = name;
  for (const char *p = name; *p != 0; ++p)
    if (*p == '/' || *p == '\\')
      base = p + 1;
  return base;
}

char *lrealpath(const char *name) {
  if (char *real = realpath(name, nullptr); real != nullptr)
    return real;
  return strdup(name);
}

namespace {

// At most one of these is set: the directory once found, or the errno of the failed attempt, which
// later calls report again without retrying.
char *pwd_cached = nullptr;
int pwd_failure = 0;

// Path components, each with the separator run that follows it; a leading
// "/" is a component of its own.
std::vector<std::string> split_directories(const char *path) {
  std::vector<std::string> parts;
  const char *start = path;
  const char *p = path;
  while (*p != 0) {
    if (*p == '/') {
      while (*p == '/')
        ++p;
      // Separators stay attached, so "/usr//bin/gcc" becomes "/", "usr//", "bin/", "gcc" and
      // joining the parts restores the path exactly.
      parts.emplace_back(start, p);
      start = p;
    } else {
      ++p;
    }
  }
  if (p != start)
    parts.emplace_back(start, p);
  return parts;
}

bool is_regular_executable(const std::string &path) {
  struct stat st;
  // access also succeeds for searchable directories, hence the check for a regular file.
  return access(path.c_str(), X_OK) == 0 && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The program as found: itself when it names a directory, else the first
// executable regular file of that name on PATH, else the bare name.
std::string find_program(const char *program) {
  if (std::strchr(program, '/') != nullptr)
    return program;
  const char *path = std::getenv("PATH");
  if (path == nullptr)
    return program;
  for (const char *entry = path;;) {
    const char *end = std::strchr(entry, ':');
    std::string dir = end != nullptr ? std::string(entry, end) : std::string(entry);
    // An empty PATH entry means the current directory.
    if (dir.empty())
      dir = "./";
    else if (dir.back() != '/')
      dir += '/';
    std::string candidate = dir + program;
    if (is_regular_executable(candidate))
      return candidate;
    if (end == nullptr)
      break;
    entry = end + 1;
  }
  return program;
}

char *relative_prefix(const char *program, const char *bin_dir, const char *target_dir,
                      bool resolve_links) {
  if (program == nullptr || bin_dir == nullptr || target_dir == nullptr)
    return nullptr;
  std::string found = find_program(program);
  std::string full;
  if (resolve_links) {
    char *real = lrealpath(found.c_str());
    if (real == nullptr)
      return nullptr;
    full = real;
    std::free(real);
  } else {
    full = found;
  }
  if (full.empty())
    return nullptr;

  std::vector<std::string> prog_dirs = split_directories(full.c_str());
  std::vector<std::string> bin_dirs = split_directories(bin_dir);
  if (prog_dirs.empty() || bin_dirs.empty())
    return nullptr;
  prog_dirs.pop_back();  // the program's own name

  if (prog_dirs.size() == bin_dirs.size() &&
      (prog_dirs.empty() || prog_dirs == bin_dirs))
    return nullptr;

  std::vector<std::string> target_dirs = split_directories(target_dir);
  if (target_dirs.empty())
    return nullptr;
  // Worked example: program /opt/x/bin/cc, bin_dir /usr/local/bin/ and target_dir /usr/local/lib/
  // share three components. One bin component remains, giving one "../", and the result is
  // /opt/x/bin/../lib/.
  size_t common = 0;
  size_t limit = std::min(bin_dirs.size(), target_dirs.size());
  while (common < limit && bin_dirs[common] == target_dirs[common])
    ++common;
  // With no shared start, such as an absolute against a relative path, no number of "../" steps is
  // known to connect them.
  if (common == 0)
    return nullptr;

  std::string result;
  for (const std::string &part : prog_dirs)
    result += part;
  for (size_t i = common; i < bin_dirs.size(); ++i)
    result += "../";
  for (size_t i = common; i < target_dirs.size(); ++i)
    result += target_dirs[i];
  auto *out = static_cast<char *>(std::malloc(result.size() + 1));
  if (out == nullptr)
    return nullptr;
  std::memcpy(out, result.c_str(), result.size() + 1);
  return out;
}

}  // namespace

// The result may point into the environment or at an allocated buffer, so callers must not free
// it. A later chdir does not refresh it.
char *getpwd(void) {
  if (pwd_cached != nullptr)
    return pwd_cached;
  errno = pwd_failure;
  if (pwd_failure != 0)
    return nullptr;

  // The shell's idea of the directory keeps the names of symbolic links the
  // user went through; use it when it really is this directory.
  char *env = std::getenv("PWD");
  struct stat env_st, dot_st;
  // Inode numbers are unique only within one device, so both must match.
  if (env != nullptr && env[0] == '/' && stat(env, &env_st) == 0 && stat(".", &dot_st) == 0 &&
      env_st.st_ino == dot_st.st_ino && env_st.st_dev == dot_st.st_dev) {
    pwd_cached = env;
    return pwd_cached;
  }

  for (size_t size = 1025;; size *= 2) {
    auto *buffer = static_cast<char *>(xmalloc(size));
    if (getcwd(buffer, size) != nullptr) {
      pwd_cached = buffer;
      return pwd_cached;
    }
    // Saved before free, which may change errno.
    int failure = errno;
    std::free(buffer);
    // ERANGE means the buffer was too small, so the size doubles from 1025 to 2050 and onwards;
    // other errors end the search.
    if (failure != ERANGE) {
      pwd_failure = failure;
      errno = failure;
      return nullptr;
    }
  }
}

char *make_relative_prefix(const char *program, const char *bin_dir, const char *target_dir) {
  return relative_prefix(program, bin_dir, target_dir, true);
}

// Starts from the directory where the program was found, even if its name there is a symbolic
// link; make_relative_prefix starts from the link's target.
char *make_relative_prefix_ignore_links(const char *program, const char *bin_dir,
                                        const char *target_dir) {
  return relative_prefix(program, bin_dir, target_dir, false);
}

int unlink_if_ordinary(const char *name) {
  struct stat st;
  // lstat examines a link itself, so a link to a directory or device can be removed without
  // touching its target.
  if (lstat(name, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)))
    return 1;
  return unlink(name);
}
