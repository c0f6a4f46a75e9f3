// Shared by the section-mapping tests: a link run up to the end of section
// mapping in a child process (the linker's state is one link per process),
// and a dump of where every input section went.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "support/filenames.h"
#include "tarq/tarqcallbacks.h"
#include "tarq/tarqemul.h"
#include "tarq/tarqlang.h"
#include "tarq/tarqlang_map.h"
#include "tarq/tarqlang_process.h"
#include "tarq/tarqlex.h"
#include "tarq/tarqmain.h"
#include "tests/unit/elf/link_test_support.h"

namespace map_test {

// "FILE(SECTION)" with the file's base name, "ARCHIVE(MEMBER)(SECTION)"
// for archive members.
inline std::string section_label(const olib_section *s) {
  std::string file = s->owner != nullptr && s->owner->filename != nullptr ? lbasename(s->owner->filename) : "?";
  if (s->owner != nullptr && s->owner->parent_archive != nullptr)
    file = std::string(lbasename(s->owner->parent_archive->filename)) + "(" + file + ")";
  return file + "(" + s->name + ")";
}

inline void dump_children(const lang_statement_list &list, std::string &out) {
  for (lang_statement_union *s = list.head; s != nullptr; s = s->header.next) {
    if (s->header.type == lang_input_section_enum)
      out += " " + section_label(s->input_section.section);
    else if (s->header.type == lang_wild_statement_enum)
      dump_children(s->wild_statement.children, out);
    else if (s->header.type == lang_group_statement_enum)
      dump_children(s->group_statement.children, out);
  }
}

// One line per output section statement in list order: "NAME:" and the
// placed input sections in statement order; statements that were dropped
// or got no output section are left out. Then "sections:" and the output
// object's section list, "discarded:" with the inputs that went to the
// absolute section and "kept:" with the inputs marked to be kept.
inline std::string dump_mapping(void) {
  std::string out;
  for (auto *os = reinterpret_cast<lang_output_section_statement *>(lang_os_list.head); os != nullptr;
       os = os->next) {
    if (os == abs_output_section || os->constraint < 0 || os->olib_section == nullptr) continue;
    out += std::string(os->name) + ":";
    dump_children(os->children, out);
    out += "\n";
  }
  out += "sections:";
  for (olib_section *s = link_info.output->sections; s != nullptr; s = s->next) out += std::string(" ") + s->name;
  out += "\ndiscarded:";
  for (olib *obj = link_info.inputs; obj != nullptr; obj = obj->link_next)
    for (olib_section *s = obj->sections; s != nullptr; s = s->next)
      if (s->output_section != nullptr && olib_is_abs_section(s->output_section) &&
          (s->flags & SEC_GROUP) == 0)
        out += " " + section_label(s);
  out += "\nkept:";
  for (olib *obj = link_info.inputs; obj != nullptr; obj = obj->link_next)
    for (olib_section *s = obj->sections; s != nullptr; s = s->next)
      if ((s->flags & SEC_KEEP) != 0) out += " " + section_label(s);
  out += "\n";
  return out;
}

// The link phases up to the end of section mapping, as the link process
// runs them.
inline void link_until_mapped(void) {
  link_info.callbacks = &link_callbacks;
  current_target = default_target;
  lang_for_each_statement(tarqlang_open_output);
  init_opb(nullptr);
  tarqemul_create_output_section_statements();
  for (olib_sym_chain *u = entry_symbol.next; u != nullptr; u = u->next) insert_undefined(u->name);
  ASSERT_TRUE(_olib_section_already_linked_table_init());
  current_target = default_target;
  ++lang_statement_iteration;
  open_input_olibs(statement_list.head, OPEN_OLIB_NORMAL);
  tarqemul_after_open();
  _olib_section_already_linked_table_free();
  lang_gc_sections();
  tarqlang_map_sections();
}

// The tree's state that earlier tests in this process may have left.
inline void reset_link_state(void) {
  tarqlex_reset();
  lang_memory_region_list = nullptr;
  lang_memory_region_list_tail = &lang_memory_region_list;
  lang_phdr_list = nullptr;
  entry_symbol = olib_sym_chain{};
  entry_from_cmdline = false;
  undef_from_cmdline = false;
  require_defined_symbol_list = nullptr;
  excluded_libs = nullptr;
  segments = nullptr;
  input_flags = lang_input_statement_flags{};
  current_section = nullptr;
  nocrossref_list = nullptr;
  unique_section_list = nullptr;
  output_target = nullptr;
  constructors_sorted = false;
  had_output_filename = false;
  saved_script_handle = nullptr;
  previous_script_handle = nullptr;
  lang_list_init(&constructor_list);
  output_filename = nullptr;
  std::memset(&expld, 0, sizeof expld);
}

struct run_result {
  int status = -1;     // exit status of the child
  std::string dump;    // dump_mapping() of a link that got through
  std::string errors;  // what it printed on standard error
};

inline std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, size_t(n));
  return out;
}

// Runs tarq's option parsing with ARGS ("-o" and an output name are added),
// the built-in script when no -T was given, and the link up to the end of
// mapping, in a child process; REPORT (the mapping dump unless another is
// given) runs there afterwards and its text comes back as the dump.
inline run_result map_link(std::vector<std::string> args, std::string (*report)(void) = dump_mapping) {
  args.insert(args.begin(), "tarq");
  args.push_back("-o");
  args.push_back(elf_test::temp_path("map_test.out"));
  int dump_pipe[2], err_pipe[2];
  EXPECT_EQ(pipe(dump_pipe), 0);
  EXPECT_EQ(pipe(err_pipe), 0);
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(dump_pipe[0]);
    close(err_pipe[0]);
    dup2(err_pipe[1], 2);
    reset_link_state();
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    tarq_setup(int(args.size()), argv.data());
    if (saved_script_handle == nullptr) {
      int is_file = 0;
      char *text = tarqemul_get_script(&is_file);
      lex_redirect(text, "built in linker script", 1);
      parser_input = input_script;
      yyparse();
    }
    link_info.resolve_section_groups = command_line.force_group_allocation || !olib_link_relocatable(&link_info);
    lang_final();
    tarqemul_after_parse();
    link_until_mapped();
    std::string dump = report();
    if (write(dump_pipe[1], dump.data(), dump.size()) != ssize_t(dump.size())) _exit(3);
    std::fflush(nullptr);
    _exit(config.make_executable ? 0 : 1);
  }
  close(dump_pipe[1]);
  close(err_pipe[1]);
  run_result r;
  r.dump = read_all(dump_pipe[0]);
  r.errors = read_all(err_pipe[0]);
  close(dump_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// The line of one output section in a dump ("" when it is missing).
inline std::string line_of(const std::string &dump, const std::string &name) {
  std::string key = name + ":";
  for (size_t pos = 0; pos < dump.size();) {
    size_t end = dump.find('\n', pos);
    if (end == std::string::npos) end = dump.size();
    std::string line = dump.substr(pos, end - pos);
    if (line.compare(0, key.size(), key) == 0) return line;
    pos = end + 1;
  }
  return "";
}

inline std::string write_script(const std::string &name, const std::string &text) {
  std::string path = elf_test::temp_path(name);
  std::ofstream(path) << text;
  return path;
}

}  // namespace map_test
