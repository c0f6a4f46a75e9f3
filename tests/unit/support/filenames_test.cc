// File names and paths: comparison, hashing, base names, canonical paths,
// the cached current directory, relative prefixes and unlink_if_ordinary.
#include "support/filenames.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/unit/support/child_process.h"
#include "tests/unit/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Takes ownership of a malloc'ed string and frees it after copying. A null pointer becomes
// "(null)", so tables can state an expected null as text; free accepts null.
std::string take(char *text) {
  std::string out = text != nullptr ? text : "(null)";
  free(text);
  return out;
}

// Each name goes through three functions, with `base` shared by the host and Unix versions and
// `dos_base` for the DOS one. Under DOS rules a backslash and a drive prefix also end the
// directory part, so "c:x" gives "x" there and stays whole elsewhere. A trailing slash leaves an
// empty base name.
TEST(Filenames, Basenames) {
  struct Case {
    const char *name;
    const char *base;
    const char *dos_base;
  };
  for (Case c : {Case{"/usr/lib/crt1.o", "crt1.o", "crt1.o"}, Case{"crt1.o", "crt1.o", "crt1.o"},
                 Case{"dir/", "", ""}, Case{"a\\b", "a\\b", "b"}, Case{"c:x", "c:x", "x"},
                 Case{"c:\\dir\\f.o", "c:\\dir\\f.o", "f.o"}, Case{"", "", ""}}) {
    EXPECT_STREQ(lbasename(c.name), c.base) << c.name;
    EXPECT_STREQ(unix_lbasename(c.name), c.base) << c.name;
    EXPECT_STREQ(dos_lbasename(c.name), c.dos_base) << c.name;
  }
  const char *path = "/a/b";
  // Compares addresses: the result points into the argument, here at the "b", and is not a new
  // string.
  EXPECT_EQ(lbasename(path), path + 3);
}

TEST(Filenames, CompareAndHash) {
  EXPECT_NE(filename_cmp("File.o", "file.o"), 0);
  EXPECT_NE(filename_cmp("a\\b", "a/b"), 0);
  EXPECT_EQ(filename_cmp("a/b", "a/b"), 0);
  EXPECT_LT(filename_cmp("a", "b"), 0);
  // The limit of 3 stops before the differing X and Y; the next line includes them.
  EXPECT_EQ(filename_ncmp("abcX", "abcY", 3), 0);
  EXPECT_NE(filename_ncmp("abcX", "abcY", 4), 0);
  // The result has the opposite sense to filename_cmp: 1 means equal.
  EXPECT_EQ(filename_eq("x.o", "x.o"), 1);
  EXPECT_EQ(filename_eq("x.o", "X.o"), 0);
  // The hash ignores case and the kind of separator although filename_cmp does not. Different
  // names may share a hash; what a hash table needs is that equal names never get different ones.
  EXPECT_EQ(filename_hash("Dir\\File.O"), filename_hash("dir/file.o"));
  EXPECT_NE(filename_hash("dir/file.o"), filename_hash("dir/file.a"));
  // The same arithmetic as the string hash once folded.
  EXPECT_EQ(filename_hash("abc"), htab_hash_string("abc"));
}

TEST(Filenames, Realpath) {
  support_test::TempDir dir;
  // The temporary directory may itself lie below a symbolic link, so the expected text has to
  // start from its resolved name.
  std::string real_dir = fs::canonical(dir.path());
  dir.write("target", "x");
  fs::create_symlink(dir.file("target"), dir.file("link"));
  EXPECT_EQ(take(lrealpath(dir.file("link").c_str())), real_dir + "/target");
  // A path that cannot be resolved comes back as it was given, not as null.
  EXPECT_EQ(take(lrealpath("/no/such/path/x")), "/no/such/path/x");
  EXPECT_EQ(canonical_filename_eq(dir.file("link").c_str(), dir.file("target").c_str()), 1);
  EXPECT_EQ(canonical_filename_eq(dir.file("link").c_str(), dir.path().c_str()), 0);
}

// PWD is believed when it is absolute and names the current directory, which preserves a symbolic
// link in the spelling. Otherwise the resolved directory is returned.
TEST(Filenames, Getpwd) {
  support_test::TempDir dir;
  std::string real_dir = fs::canonical(dir.path());
  fs::create_directory(real_dir + "/sub");
  fs::create_directory_symlink(real_dir + "/sub", real_dir + "/alias");
  struct Case {
    const char *name;
    std::string pwd;       // empty: unset
    std::string expected;
  };
  const Case cases[] = {
      {"relative PWD ignored", "sub", real_dir + "/sub"},
      {"PWD naming another directory ignored", "/", real_dir + "/sub"},
      {"PWD through a symbolic link kept", real_dir + "/alias", real_dir + "/alias"},
      {"no PWD", "", real_dir + "/sub"},
  };
  for (const Case &c : cases) {
    // getpwd keeps its answer for the life of the process, so each row needs its own child. The
    // child also keeps the changes to PWD and the current directory away from other tests.
    auto result = support_test::run_in_child([&] {
      // Returning early prints nothing, so a failed setup shows up as a mismatch in the comparison
      // below.
      if (chdir((real_dir + "/sub").c_str()) != 0)
        return;
      if (c.pwd.empty())
        unsetenv("PWD");
      else
        setenv("PWD", c.pwd.c_str(), 1);
      const char *first = getpwd();
      // The answer is cached: moving elsewhere changes nothing.
      if (chdir("/") != 0)
        return;
      const char *second = getpwd();
      // Tests the pointers and not the text: the second call must hand back the very same string.
      fprintf(stderr, "%s|%s", first ? first : "(null)", second == first ? "same" : "differs");
    });
    EXPECT_EQ(result.err, c.expected + "|same") << c.name;
  }
}

TEST(Filenames, GetpwdFailureIsRemembered) {
  support_test::TempDir dir;
  const std::string gone = dir.file("gone");
  auto result = support_test::run_in_child([&] {
    // Removing the directory while standing in it leaves the child without a valid current
    // directory, which makes the lookup fail with ENOENT.
    if (mkdir(gone.c_str(), 0700) != 0 || chdir(gone.c_str()) != 0 || rmdir(gone.c_str()) != 0)
      return;
    unsetenv("PWD");
    const char *first = getpwd();
    // Saved at once, before another call can change errno.
    int first_errno = errno;
    // Cleared so that the second ENOENT must have been set by the second getpwd call and is not
    // left over from the first.
    errno = 0;
    const char *second = getpwd();
    fprintf(stderr, "%s %d %s %d", first ? first : "(null)", first_errno == ENOENT,
            second ? second : "(null)", errno == ENOENT);
  });
  EXPECT_EQ(result.err, "(null) 1 (null) 1");
}

// Sets up an executable in opt/tc/bin and a symbolic link to it in links, so that tests can tell
// the directory of the link from that of the real program.
class RelativePrefix : public ::testing::Test {
 protected:
  void SetUp() override {
    // Results contain resolved paths, so the root has to be resolved as well.
    root = fs::canonical(dir.path());
    fs::create_directories(root + "/opt/tc/bin");
    fs::create_directories(root + "/links");
    program = root + "/opt/tc/bin/tarq";
    dir.write("opt/tc/bin/tarq", "#!/bin/sh\n");
    // Makes the script executable, as a program looked up on PATH has to be.
    chmod(program.c_str(), 0755);
    fs::create_symlink(program, root + "/links/tarq");
  }
  support_test::TempDir dir;
  std::string root;
  std::string program;
};

// The result is the program's directory, one ".." for each part of `bin` beyond what it shares
// with `target`, and then the rest of `target`. For /usr/local/bin and /usr/local/lib/olib-plugins
// the shared part is /usr/local, which leaves one ".." and lib/olib-plugins. With /usr/local/x/bin
// two parts remain, hence "../..".
TEST_F(RelativePrefix, Table) {
  struct Case {
    const char *name;
    std::string program, bin, target;
    std::string expected;
  };
  const std::string plugins = "/usr/local/lib/olib-plugins";
  const Case cases[] = {
      {"installed elsewhere", "/opt/tc/bin/tarq", "/usr/local/bin", plugins,
       "/opt/tc/bin/../lib/olib-plugins"},
      {"symbolic link followed", root + "/links/tarq", "/usr/local/bin", plugins,
       root + "/opt/tc/bin/../lib/olib-plugins"},
      {"running from the configured place", "/usr/local/bin/tarq", "/usr/local/bin/", plugins,
       "(null)"},
      {"final slash makes the last components differ", "/usr/local/bin/tarq", "/usr/local/bin",
       plugins, "/usr/local/bin/../lib/olib-plugins"},
      {"nothing shared", "/opt/tc/bin/tarq", "/usr/local/bin", "lib/olib-plugins", "(null)"},
      {"empty bin directory", "/opt/tc/bin/tarq", "", plugins, "(null)"},
      {"empty target directory", "/opt/tc/bin/tarq", "/usr/local/bin", "", "(null)"},
      {"repeated separators kept", "/opt//tc/bin/tarq", "/usr/local/bin", "/usr/local/lib//x",
       "/opt//tc/bin/../lib//x"},
      {"deeper bin directory", "/opt/tc/bin/tarq", "/usr/local/x/bin", plugins,
       "/opt/tc/bin/../../lib/olib-plugins"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(take(make_relative_prefix(c.program.c_str(), c.bin.c_str(), c.target.c_str())),
              c.expected)
        << c.name;
  // Compared directly and not through take, so a real null pointer is required.
  EXPECT_EQ(make_relative_prefix(nullptr, "/a", "/b"), nullptr);
  // Without following the link, the prefix is built from the links directory in which it was
  // found.
  EXPECT_EQ(take(make_relative_prefix_ignore_links((root + "/links/tarq").c_str(),
                                                   "/usr/local/bin", plugins.c_str())),
            root + "/links/../lib/olib-plugins");
}

// A bare program name has no directory of its own, so one is looked for in PATH and the link found
// there is followed. If the search fails the directory part stays empty and only
// "../lib/olib-plugins" is left.
TEST_F(RelativePrefix, SearchesPath) {
  const std::string plugins = "/usr/local/lib/olib-plugins";
  struct Case {
    const char *name;
    std::string path;   // value of PATH
    std::string cwd;
    std::string expected;
  };
  const Case cases[] = {
      {"found on PATH", "/nonexistent:" + root + "/links", "/",
       root + "/opt/tc/bin/../lib/olib-plugins"},
      {"empty entry is the current directory", "/nonexistent::", root + "/opt/tc/bin",
       root + "/opt/tc/bin/../lib/olib-plugins"},
      {"not found gives a relative result", "/nonexistent", "/", "../lib/olib-plugins"},
  };
  for (const Case &c : cases) {
    // PATH and the current directory are changed in a child, so the test process keeps its own.
    auto result = support_test::run_in_child([&] {
      setenv("PATH", c.path.c_str(), 1);
      if (chdir(c.cwd.c_str()) != 0)
        return;
      // The answer travels through standard error, which the parent compares as `result.err`.
      fputs(take(make_relative_prefix("tarq", "/usr/local/bin", plugins.c_str())).c_str(),
            stderr);
    });
    EXPECT_EQ(result.err, c.expected) << c.name;
  }
}

// A result of 1 means nothing was removed, as for a directory, a device or a missing name; 0 means
// the name is gone.
TEST(Filenames, UnlinkIfOrdinary) {
  support_test::TempDir dir;
  const std::string file = dir.write("file", "x");
  const std::string target = dir.write("target", "t");
  const std::string link = dir.file("link");
  fs::create_symlink(target, link);
  fs::create_directory(dir.file("sub"));
  EXPECT_EQ(unlink_if_ordinary(dir.file("sub").c_str()), 1);
  EXPECT_TRUE(fs::exists(dir.file("sub")));
  EXPECT_EQ(unlink_if_ordinary("/dev/null"), 1);
  EXPECT_EQ(unlink_if_ordinary(dir.file("missing").c_str()), 1);
  EXPECT_EQ(unlink_if_ordinary(file.c_str()), 0);
  EXPECT_FALSE(fs::exists(file));
  // The link itself is removed and its target must survive.
  EXPECT_EQ(unlink_if_ordinary(link.c_str()), 0);
  // symlink_status does not follow links; a check that did would look at the target instead.
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(link)));
  EXPECT_TRUE(fs::exists(target));
}

}  // namespace
