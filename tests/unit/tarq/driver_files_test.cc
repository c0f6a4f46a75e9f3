// Input search and the dependency file: where "-l", "-l:" and plain names
// are found, what a missing library reports, "-L=" under the system root,
// scripts named twice, and the make quoting of the dependency file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "olib/olib.h"
#include "tarq/tarqfile.h"
#include "tarq/tarqlang.h"
#include "tarq/tarqmain.h"

extern bool delete_output_file_on_failure;

namespace {

void remove_tree(const std::string &path) { std::system(("rm -rf '" + path + "'").c_str()); }

// The directory of the test now running.  A death test's child runs the
// test again from the start and leaves by exit or _exit, past the
// destructor: it removes its own directory on the way out.
std::string current_temp_dir;
void remove_current_temp_dir() {
  if (!current_temp_dir.empty()) remove_tree(current_temp_dir);
}

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/tarq-files-XXXXXX";
    path_ = mkdtemp(pattern);
    static const bool registered = std::atexit(remove_current_temp_dir) == 0;
    (void)registered;
    current_temp_dir = path_;
  }
  ~TempDir() {
    remove_tree(path_);
    current_temp_dir.clear();
  }
  const std::string &path() const { return path_; }
  std::string file(const std::string &name, const std::string &text = "!<arch>\n") const {
    std::string full = path_ + "/" + name;
    std::ofstream(full) << text;
    return full;
  }
  std::string dir(const std::string &name) const {
    std::string full = path_ + "/" + name;
    mkdir(full.c_str(), 0755);
    return full;
  }

 private:
  std::string path_;
};

// A death test's child leaving by _exit.
[[noreturn]] void leave_child(int status) {
  fflush(stdout);
  fflush(stderr);
  remove_current_temp_dir();
  _exit(status);
}

// The driver's start-up with these options, then `body`; the child exits 0
// when body returns true.
[[noreturn]] void run_child(const std::vector<std::string> &args, const std::function<bool()> &body) {
  std::vector<char *> argv;
  argv.push_back(strdup("tarq"));
  for (const std::string &a : args) argv.push_back(strdup(a.c_str()));
  argv.push_back(nullptr);
  tarq_setup(int(argv.size() - 1), argv.data());
  leave_child(body() ? 0 : 3);
}

// The first input statement named on the command line, opened.
lang_input_statement *open_first_input() {
  lang_input_statement *entry = &input_file_chain.head->input_statement;
  while (entry->filename == nullptr) entry = &entry->next_real_file->input_statement;  // the start marker
  tarqfile_open_file(entry);
  return entry;
}

class DriverFiles : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  TempDir tmp;
};

TEST_F(DriverFiles, LibrarySearchOrder) {
  std::string first = tmp.dir("first"), second = tmp.dir("second");
  tmp.file("second/libfoo.a");
  tmp.file("first/libboth.a");
  tmp.file("second/libboth.a");
  tmp.file("first/foo.a");
  struct row {
    const char *name;
    std::vector<std::string> args;
    std::string want;
  };
  const row rows[] = {
      {"lib prefix in the second directory", {"-L", first, "-L", second, "-lfoo"}, second + "/libfoo.a"},
      {"first directory wins", {"-L", first, "-L", second, "-lboth"}, first + "/libboth.a"},
      {"-l: takes the name as written", {"-L", second, "-L", first, "-l:foo.a"}, first + "/foo.a"},
      {"-L joined", {"-L" + second, "-lfoo"}, second + "/libfoo.a"},
      {"--library-path and --library", {"--library-path=" + second, "--library=foo"}, second + "/libfoo.a"},
  };
  for (const row &r : rows) {
    EXPECT_EXIT(run_child(r.args,
                          [&r] {
                            lang_input_statement *entry = open_first_input();
                            return entry->the_olib != nullptr && entry->filename == r.want &&
                                   !entry->flags.missing_file;
                          }),
                ::testing::ExitedWithCode(0), "")
        << r.name;
  }
}

TEST_F(DriverFiles, MissingLibraryNamesTheColonForm) {
  std::string dir = tmp.dir("lib");
  tmp.file("lib/bar.a");
  // The child makes its own folder: the expected text matches any.
  std::string want = "^tarq: cannot find -lbar\ntarq: note to link with /tmp/[^ ]*/lib/bar.a use -l:bar.a "
                     "or rename it to libbar.a\n$";
  EXPECT_EXIT(run_child({"-L", dir, "-lbar"},
                        [] {
                          lang_input_statement *entry = open_first_input();
                          return entry->the_olib == nullptr && entry->flags.missing_file;
                        }),
              ::testing::ExitedWithCode(0), want);
}

TEST_F(DriverFiles, MissingPlainFile) {
  EXPECT_EXIT(run_child({tmp.path() + "/none.o"},
                        [] { return open_first_input()->flags.missing_file; }),
              ::testing::ExitedWithCode(0), "^tarq: cannot find .*/none.o: No such file or directory\n$");
}

TEST_F(DriverFiles, SysrootRelativeSearchDirectory) {
  std::string root = tmp.dir("sr");
  tmp.dir("sr/usr");
  tmp.dir("sr/usr/lib");
  tmp.file("sr/usr/lib/libz9.a");
  EXPECT_EXIT(run_child({"--sysroot=" + root, "-L=/usr/lib", "-lz9"},
                        [&root] {
                          lang_input_statement *entry = open_first_input();
                          return strcmp(search_head->name, (root + "/usr/lib").c_str()) == 0 &&
                                 entry->the_olib != nullptr;
                        }),
              ::testing::ExitedWithCode(0), "");
}

TEST_F(DriverFiles, ScriptNamedTwice) {
  std::string script = tmp.file("s.ld", "ENTRY(main)\n");
  EXPECT_EXIT(run_child({"-T", script, "-T", script}, [] { return true; }), ::testing::ExitedWithCode(1),
              "linker script file '.*s.ld' appears multiple times");
}

TEST_F(DriverFiles, MissingScript) {
  EXPECT_EXIT(run_child({"-T", tmp.path() + "/none.ld"}, [] { return true; }), ::testing::ExitedWithCode(1),
              "cannot open linker script file .*none.ld: ");
}

std::string read_file(const std::string &name) {
  std::ifstream in(name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST_F(DriverFiles, DependencyFileQuotesForMake) {
  std::string deps = tmp.path() + "/out.d";
  EXPECT_EXIT(
      {
        config.dependency_file = strdup(deps.c_str());
        output_filename = "out put";
        track_dependency_files("a b.o");
        track_dependency_files("cost$1.o");
        track_dependency_files("c:/x#1.o");
        write_dependency_file();
        std::string want =
            "out\\ put: \\\n  a\\ b.o \\\n  cost$$1.o \\\n  c\\:/x\\#1.o\n"
            "\na\\ b.o:\n\ncost$$1.o:\n\nc\\:/x\\#1.o:\n";
        leave_child(read_file(deps) == want ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(DriverFiles, DependencyFileRefusesWhatMakeCannotRead) {
  std::string deps = tmp.path() + "/bad.d";
  EXPECT_EXIT(
      {
        program_name = "tarq";
        config.make_executable = 1;
        config.dependency_file = strdup(deps.c_str());
        output_filename = "out";
        track_dependency_files("a;b.o");
        write_dependency_file();
        leave_child(access(deps.c_str(), F_OK) != 0 && config.make_executable == 0 ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "file name `a;b.o' can't be written to the dependency file");
}

// The library's internal-error abort skips the exit handlers; the output
// it leaves unfinished goes all the same.
TEST_F(DriverFiles, InternalAbortLeavesNoOutput) {
  // The child is a fork, so that the file it removes is this test's.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "fast");
  std::string out = tmp.file("half.out", "");
  EXPECT_EXIT(run_child({"-o", out},
                        []() -> bool {
                          delete_output_file_on_failure = true;
                          _olib_abort("unit", 1, "abort_test");
                        }),
              ::testing::ExitedWithCode(1), "internal error, aborting at unit:1 in abort_test");
  GTEST_FLAG_SET(death_test_style, style);
  EXPECT_NE(access(out.c_str(), F_OK), 0) << out << " was left behind";
}

}  // namespace
