// The linker's command line: what each option does to the setting records,
// the emulation's options and "-z" keywords, the option combinations that
// are refused, and the choice of the default script.
//
// Each case runs the driver's start-up and option parsing in a child process
// (a death test), since the settings are process-wide and parsing may end
// the process; the child reports whether the settings came out as expected.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "olib/olib_link.h"
#include "tarq/emul/tarqelfopts.h"
#include "tarq/emul/tarqemuls.h"
#include "tarq/emul/tarqscripts.h"
#include "tarq/tarqemul.h"
#include "tarq/tarqlang.h"
#include "tarq/tarqmain.h"

namespace {

// Turns lists of options into an argv, hands it to tarq_setup in a death-test child, and judges
// the outcome by exit status and standard error. The tables of settings, refusals, warnings and
// script choices go through parse_and_check, where status 0 means parsing returned and the
// predicate held, and 3 that it did not hold. Refused options are expected to end the child with 1
// before the predicate runs. Predicates read process-wide records such as link_info and config, so
// they mean something only after tarq_setup. The last test looks up built-in scripts directly,
// without a child.
std::vector<char *> make_argv(const std::vector<std::string> &args) {
  std::vector<char *> argv;
  argv.push_back(strdup("tarq"));
  // argv needs writable char arrays, which c_str() cannot supply, and the copies do not depend on
  // the lifetime of args.
  for (const std::string &a : args) argv.push_back(strdup(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Parses args in a child and exits 0 when check() holds, 3 otherwise.
[[noreturn]] void parse_and_check(const std::vector<std::string> &args, const std::function<bool()> &check) {
  std::vector<char *> argv = make_argv(args);
  // The closing null is in the vector but not in the count: "-z defs" gives four entries and an
  // argc of 3.
  tarq_setup(int(argv.size() - 1), argv.data());
  // _exit does not flush stdio buffers, so text still held there would be lost to the parent,
  // which matches standard error.
  fflush(stdout);
  fflush(stderr);
  // Leaving by _exit skips exit handlers and static destructors. Status 3 keeps a false predicate
  // apart from the 1 expected of a refused option.
  _exit(check() ? 0 : 3);
}

// args leaves out the program name, which make_argv adds. check runs in the child, so it can
// report only through its return value.
struct settings_case {
  const char *name;
  std::vector<std::string> args;
  std::function<bool()> check;
};

class DriverOptions : public ::testing::Test {
 protected:
  // In this style the child starts the test binary again and runs the test up to its own
  // EXPECT_EXIT. The tables are therefore built afresh there, and settings changed by one row do
  // not reach the next.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Where a row gives two opposite keywords, the later one must win, as with "-z norelro -z relro".
// Run paths are compared as whole entries: a second "/a" is dropped from -rpath, but "/a" after
// "/ab" is kept as a new entry. -rpath-link keeps duplicates, giving "/a:/a".
TEST_F(DriverOptions, SettingsTable) {
  // Numbers follow the C prefixes: 0x10000 is 65536 and 010000 is octal, 4096. A stack-size of 0
  // is stored as -1, not as 0. Flag words are compared whole instead of being masked, so a stray
  // bit fails the row: "-z origin" must leave exactly 0x1 in dt_flags and 0x80 in dt_flags_1, and
  // "-z lazy" after "-z now" must clear both words.
  const settings_case cases[] = {
      {"defaults", {}, [] {
         // This is the baseline for the other rows. relaxation starts at -1, which differs from
         // both the 0 of --relax and the 2 of --no-relax, and check_section_addresses starts at -1
         // until an option such as -r sets it.
         return link_info.combreloc && link_info.relro && !link_info.separate_code && link_info.emit_hash &&
                link_info.emit_gnu_hash && config.has_shared && link_info.relaxation == -1 &&
                config.maxpagesize == 0 && command_line.check_section_addresses == -1;
       }},
      {"-z defs", {"-z", "defs"}, [] { return link_info.unresolved_in_objects == RM_DIAGNOSE; }},
      {"-z undefs", {"-z", "undefs"}, [] { return link_info.unresolved_in_objects == RM_IGNORE; }},
      {"-z muldefs", {"-z", "muldefs"}, [] { return link_info.allow_multiple_definition == 1; }},
      {"-z max-page-size hex", {"-z", "max-page-size=0x10000"}, [] { return config.maxpagesize == 65536; }},
      {"-z max-page-size zero", {"-z", "max-page-size=0"}, [] { return config.maxpagesize == 0; }},
      {"-z max-page-size one", {"-z", "max-page-size=1"}, [] { return config.maxpagesize == 1; }},
      {"-z common-page-size octal", {"-z", "common-page-size=010000"},
       [] { return config.commonpagesize == 4096; }},
      {"-z stack-size zero", {"-z", "stack-size=0"}, [] { return link_info.stack_size == -1; }},
      {"-z stack-size 8M", {"-z", "stack-size=0x800000"}, [] { return link_info.stack_size == 0x800000; }},
      {"-z execstack", {"-z", "noexecstack", "-z", "execstack"},
       [] { return link_info.execstack && !link_info.noexecstack; }},
      {"-z noexecstack", {"-z", "execstack", "-z", "noexecstack"},
       [] { return !link_info.execstack && link_info.noexecstack; }},
      {"-z globalaudit", {"-z", "globalaudit"}, [] { return link_info.dt_flags_1 == 0x1000000; }},
      {"-z start-stop-visibility", {"-z", "start-stop-visibility=hidden"},
       [] { return link_info.start_stop_visibility == 2; }},
      {"-z global", {"-z", "global"}, [] { return link_info.dt_flags_1 == 0x2; }},
      {"-z initfirst", {"-z", "initfirst"}, [] { return link_info.dt_flags_1 == 0x20; }},
      {"-z interpose", {"-z", "interpose"}, [] { return link_info.dt_flags_1 == 0x400; }},
      {"-z loadfltr", {"-z", "loadfltr"}, [] { return link_info.dt_flags_1 == 0x10; }},
      {"-z nodefaultlib", {"-z", "nodefaultlib"}, [] { return link_info.dt_flags_1 == 0x800; }},
      {"-z nodelete", {"-z", "nodelete"}, [] { return link_info.dt_flags_1 == 0x8; }},
      {"-z nodlopen", {"-z", "nodlopen"}, [] { return link_info.dt_flags_1 == 0x40; }},
      {"-z nodump", {"-z", "nodump"}, [] { return link_info.dt_flags_1 == 0x1000; }},
      {"-z now", {"-z", "now"}, [] { return link_info.dt_flags == 0x8 && link_info.dt_flags_1 == 0x1; }},
      {"-z now then lazy", {"-z", "now", "-z", "lazy"},
       [] { return link_info.dt_flags == 0 && link_info.dt_flags_1 == 0; }},
      {"-z origin", {"-z", "origin"}, [] { return link_info.dt_flags == 0x1 && link_info.dt_flags_1 == 0x80; }},
      {"-z nocombreloc", {"-z", "nocombreloc"}, [] { return link_info.combreloc == 0; }},
      {"-z nocopyreloc", {"-z", "nocopyreloc"}, [] { return link_info.no_copy_relocs == 1; }},
      {"-z norelro", {"-z", "norelro"}, [] { return link_info.relro == 0; }},
      {"-z norelro then relro", {"-z", "norelro", "-z", "relro"}, [] { return link_info.relro == 1; }},
      {"-z separate-code", {"-z", "separate-code"}, [] { return link_info.separate_code == 1; }},
      {"-z noseparate-code", {"-z", "separate-code", "-z", "noseparate-code"},
       [] { return link_info.separate_code == 0; }},
      {"-z common", {"-z", "common"}, [] { return link_info.common_symbol_type == 1; }},
      {"-z nocommon", {"-z", "nocommon"}, [] { return link_info.common_symbol_type == 2; }},
      {"-z text", {"-z", "text"}, [] { return link_info.textrel_check == textrel_check_error; }},
      {"-z notext", {"-z", "text", "-z", "notext"}, [] { return link_info.textrel_check == 0; }},
      {"-z textoff", {"-z", "text", "-z", "textoff"}, [] { return link_info.textrel_check == 0; }},
      {"-z force-bti", {"-z", "force-bti"}, [] {
         // plt_type works as a set of bits: force-bti gives 1, pac-plt gives 2, and the row with
         // both expects 3. Only a joined value passes that row; the last keyword winning would
         // leave 1.
         aarch64_option_state *s = aarch64_current_option_state();
         return s->plt_type == 1 && s->bti_type == 1;
       }},
      {"-z pac-plt", {"-z", "pac-plt"}, [] {
         // pac-plt changes the PLT kind alone, so bti_type must stay 0.
         aarch64_option_state *s = aarch64_current_option_state();
         return s->plt_type == 2 && s->bti_type == 0;
       }},
      {"both PLT keywords", {"-z", "pac-plt", "-z", "force-bti"},
       [] { return aarch64_current_option_state()->plt_type == 3; }},
      {"unknown keyword only warns", {"-z", "bogus"}, [] { return true; }},
      {"-p is accepted", {"-p", "-m", "armelf"}, [] { return true; }},
      {"Bgroup", {"-Bgroup"}, [] {
         // Besides its own flag bit, -Bgroup makes unresolved symbols an error in objects and in
         // shared libraries alike.
         return link_info.dt_flags_1 == 0x4 && link_info.unresolved_in_objects == RM_DIAGNOSE &&
                link_info.unresolved_in_shared_libs == RM_DIAGNOSE;
       }},
      {"hash-style sysv", {"--hash-style=sysv"}, [] { return link_info.emit_hash && !link_info.emit_gnu_hash; }},
      {"hash-style gnu", {"--hash-style=gnu"}, [] { return !link_info.emit_hash && link_info.emit_gnu_hash; }},
      {"compress ZLIB", {"--compress-debug-sections=ZLIB"}, [] { return link_info.compress_debug == 5; }},
      {"compress zlib-gnu", {"--compress-debug-sections=zlib-gnu"}, [] { return link_info.compress_debug == 3; }},
      {"eh-frame-hdr", {"--eh-frame-hdr"}, [] { return link_info.eh_frame_hdr_type == 1; }},
      {"enable-new-dtags", {"--enable-new-dtags"}, [] { return link_info.new_dtags == 1; }},
      {"build-id default", {"--build-id"},
       [] { return tarqelf_emit_note_gnu_build_id && strcmp(tarqelf_emit_note_gnu_build_id, "sha1") == 0; }},
      {"build-id then none", {"--build-id", "--build-id=none"}, [] { return !tarqelf_emit_note_gnu_build_id; }},
      {"build-id none then md5", {"--build-id=none", "--build-id=md5"},
       [] { return tarqelf_emit_note_gnu_build_id && strcmp(tarqelf_emit_note_gnu_build_id, "md5") == 0; }},
      {"build-id hex", {"--build-id=0x0123abcd"},
       [] { return strcmp(tarqelf_emit_note_gnu_build_id, "0x0123abcd") == 0; }},
      {"build-id uuid", {"--build-id=uuid"}, [] { return strcmp(tarqelf_emit_note_gnu_build_id, "uuid") == 0; }},
      {"stub-group-size hex", {"--stub-group-size=0x100000"},
       [] { return aarch64_current_option_state()->group_size == 0x100000; }},
      {"stub-group-size -1", {"--stub-group-size=-1"},
       [] { return aarch64_current_option_state()->group_size == -1; }},
      {"843419 default", {}, [] { return aarch64_current_option_state()->fix_erratum_843419 == 1; }},
      {"843419 bare", {"--fix-cortex-a53-843419"}, [] { return aarch64_current_option_state()->fix_erratum_843419 == 6; }},
      {"843419 full", {"--fix-cortex-a53-843419=full"},
       [] { return aarch64_current_option_state()->fix_erratum_843419 == 6; }},
      {"843419 adr", {"--fix-cortex-a53-843419=adr"},
       [] { return aarch64_current_option_state()->fix_erratum_843419 == 2; }},
      {"843419 adrp", {"--fix-cortex-a53-843419=adrp"},
       [] { return aarch64_current_option_state()->fix_erratum_843419 == 4; }},
      {"843419 unknown word", {"--fix-cortex-a53-843419=most"},
       [] { return aarch64_current_option_state()->fix_erratum_843419 == 6; }},
      {"push/pop state", {"--push-state", "--as-needed", "-Bstatic", "--pop-state"}, [] {
         // --as-needed and -Bstatic change the flags after the push, so the pop must bring back
         // both old values and leave the stack empty. The next row omits the pop and sees the
         // inner flag with one state still saved.
         return input_flags.dynamic && !input_flags.add_DT_NEEDED_for_regular && input_flags.pushed == nullptr;
       }},
      {"push state keeps inner flags", {"--push-state", "--as-needed"},
       [] { return input_flags.add_DT_NEEDED_for_regular && input_flags.pushed != nullptr; }},
      {"rpath kept once", {"-rpath", "/a", "-rpath", "/a", "-rpath", "/b"},
       [] { return strcmp(command_line.rpath, "/a:/b") == 0; }},
      {"rpath prefix is another entry", {"-rpath", "/ab", "-rpath", "/a"},
       [] { return strcmp(command_line.rpath, "/ab:/a") == 0; }},
      {"rpath-link kept twice", {"-rpath-link", "/a", "-rpath-link", "/a"},
       [] { return strcmp(command_line.rpath_link, "/a:/a") == 0; }},
      {"-s with -r", {"-r", "-s"}, [] { return link_info.strip == 1 && link_info.discard == 3; }},
      {"-r", {"-r"}, [] {
         // -r changes more than the output type: it turns off constructor building, address checks
         // and the search for shared libraries. The -Ur row differs in that constructors are
         // built.
         return link_info.output_type == type_relocatable && !config.build_constructors &&
                command_line.check_section_addresses == 0 && !input_flags.dynamic;
       }},
      {"-Ur", {"-Ur"}, [] { return link_info.output_type == type_relocatable && config.build_constructors; }},
      {"-shared", {"-shared"}, [] {
         // A shared library may leave symbols for others to supply, so both settings are ignore,
         // while the -pie row expects objects to be diagnosed.
         return link_info.output_type == type_dll && link_info.unresolved_in_objects == RM_IGNORE &&
                link_info.unresolved_in_shared_libs == RM_IGNORE;
       }},
      {"-pie", {"-pie"}, [] {
         return link_info.output_type == type_pie && link_info.unresolved_in_objects == RM_DIAGNOSE;
       }},
      {"unresolved ignore-in-object-files", {"--unresolved-symbols=ignore-in-object-files"}, [] {
         // The keyword names the side that is ignored, and the other side must still be diagnosed.
         // The next row is the mirror image.
         return link_info.unresolved_in_objects == RM_IGNORE && link_info.unresolved_in_shared_libs == RM_DIAGNOSE;
       }},
      {"unresolved ignore-in-shared-libs", {"--unresolved-symbols=ignore-in-shared-libs"}, [] {
         return link_info.unresolved_in_objects == RM_DIAGNOSE && link_info.unresolved_in_shared_libs == RM_IGNORE;
       }},
      {"-G 8", {"-G", "8"}, [] { return g_switch_value == 8 && link_info.output_type == type_pde; }},
      {"-G 16", {"-G", "16"}, [] { return g_switch_value == 16; }},
      {"-G last means shared", {"-G"}, [] { return link_info.output_type == type_dll; }},
      {"sort-common bare", {"--sort-common"}, [] { return config.sort_common == 2; }},
      {"sort-common ascending", {"--sort-common=ascending"}, [] { return config.sort_common == 1; }},
      {"orphan-handling any case", {"--orphan-handling=WARN"}, [] { return config.orphan_handling == 2; }},
      {"reduce-memory-overheads", {"--reduce-memory-overheads"}, [] { return config.hash_table_size == 1021; }},
      {"hash-size", {"--hash-size=31"}, [] { return config.hash_table_size == 31; }},
      {"split-by-reloc bare", {"--split-by-reloc"}, [] { return config.split_by_reloc == 32768; }},
      {"split-by-file bare", {"--split-by-file"}, [] { return config.split_by_file == 1; }},
      {"gc-sections", {"--gc-sections"}, [] { return link_info.gc_sections == 1; }},
      {"export-dynamic letter", {"-E"}, [] { return link_info.export_dynamic == 1; }},
      {"dynamic-linker letter", {"-I", "/lib/ld.so"},
       [] { return strcmp(command_line.interpreter, "/lib/ld.so") == 0 && !link_info.no_interpreter; }},
      {"soname letter", {"-h", "libx.so.1"}, [] { return strcmp(command_line.soname, "libx.so.1") == 0; }},
      {"empty soname keeps the previous", {"-soname", "libx.so", "-soname", ""},
       [] { return strcmp(command_line.soname, "libx.so") == 0; }},
      {"-Map directory", {"-o", "prog", "-Map", "/tmp"},
       [] { return strcmp(config.map_filename, "/tmp/prog.map") == 0; }},
      {"-Map directory with a slash", {"-o", "prog", "-Map", "/tmp/"},
       [] { return strcmp(config.map_filename, "/tmp//prog.map") == 0; }},
      {"-Map file", {"-Map", "/tmp/none/out.map"}, [] { return strcmp(config.map_filename, "/tmp/none/out.map") == 0; }},
      {"-M", {"-M"}, [] { return strcmp(config.map_filename, "-") == 0; }},
      {"-R directory is a run path", {"-R", "/tmp"}, [] { return strcmp(command_line.rpath, "/tmp") == 0; }},
      {"-R file reads symbols", {"-R", "/etc/passwd"}, [] {
         // -R has two meanings, chosen by what the path is. The row above gives a directory and
         // gets a run path; a regular file counts as an input and leaves rpath null. Both rows
         // need their paths to exist on the machine.
         return command_line.rpath == nullptr && lang_has_input_file;
       }},
      {"relax", {"--relax"}, [] { return link_info.relaxation == 0; }},
      {"no-relax", {"--no-relax"}, [] { return link_info.relaxation == 2; }},
      {"omagic", {"--omagic"}, [] { return !config.text_read_only && !config.magic_demand_paged; }},
      {"nmagic", {"-n"}, [] { return config.text_read_only && !config.magic_demand_paged; }},
      {"verbose level", {"--verbose=2"}, [] { return verbose && report_plugin_symbols && overflow_cutoff_limit == -2; }},
      {"sysroot slash is none", {"--sysroot=/"}, [] { return tarq_sysroot[0] == '\0' && tarq_canon_sysroot_len == -1; }},
      {"sysroot last wins", {"--sysroot=/nonexistent-a", "--sysroot=/tmp"},
       [] { return strcmp(tarq_sysroot, "/tmp") == 0; }},
      {"emulation joined", {"-maarch64elf"},
       [] { return strcmp(tarq_emulation->emulation_name, "aarch64elf") == 0; }},
      {"emulation separate", {"-m", "elf_x86_64"},
       [] { return strcmp(tarq_emulation->emulation_name, "elf_x86_64") == 0; }},
      {"emulation prefix", {"-m", "otarqaarch64linuxb"},
       [] { return strcmp(tarq_emulation->emulation_name, "aarch64linuxb") == 0; }},
      {"mips words skipped", {"-mips2"},
       [] { return strcmp(tarq_emulation->emulation_name, "aarch64linux") == 0; }},
      {"default target", {"-m", "armelfb"}, [] { return strcmp(default_target, "elf32-bigarm") == 0; }},
  };
  for (const settings_case &c : cases) {
    EXPECT_EXIT(parse_and_check(c.args, c.check), ::testing::ExitedWithCode(0), "") << c.name;
  }
}

// message is searched for anywhere in the child's standard error, so a row may give just part of
// the line. Characters special in a regular expression need escaping, as in "argument\\(s\\)".
struct fatal_case {
  const char *name;
  std::vector<std::string> args;
  const char *message;  // regular expression on standard error
};

// The clash of -r with -shared is tried in both orders, since the refusal must not depend on which
// comes first. An ambiguous abbreviation is refused in the same words as an unknown option.
TEST_F(DriverOptions, FatalTable) {
  // Numbers must be read to their end, so "4k", "8M" and "0x10g" are refused instead of being cut
  // short. 3000 lies between the powers 2048 and 4096. 0x8000000000000000 has bit 63 set, which
  // does not fit a signed 64-bit value. Hash style words are matched by case, unlike the
  // --orphan-handling and compression words accepted in the table above.
  const fatal_case cases[] = {
      {"max-page-size not a power of two", {"-z", "max-page-size=3000"}, "invalid maximum page size `3000'"},
      {"common-page-size trailing", {"-z", "common-page-size=4k"}, "invalid common page size `4k'"},
      {"stack-size with a unit", {"-z", "stack-size=8M"}, "invalid stack size `8M'"},
      {"stack-size top bit", {"-z", "stack-size=0x8000000000000000"}, "invalid stack size"},
      {"visibility", {"-z", "start-stop-visibility=public"},
       "invalid visibility in `-z start-stop-visibility=public'; must be default, internal, hidden, or protected"},
      {"hash-style case matters", {"--hash-style=SYSV"}, "invalid hash style `SYSV'"},
      {"compress word", {"--compress-debug-sections=lzma"}, "invalid --compress-debug-sections option: `lzma'"},
      {"stub-group-size suffix", {"--stub-group-size=12k"}, "invalid number `12k'"},
      {"-shared then -r", {"-shared", "-r"}, "-r and -shared may not be used together"},
      {"-r then -shared", {"-r", "-shared"}, "-r and -shared may not be used together"},
      {"-pie then -r", {"-pie", "-r"}, "-r and -pie may not be used together"},
      {"pop without push", {"--pop-state"}, "no state pushed before popping"},
      {"end-group first", {"--end-group"}, "group ended before it began"},
      {"-m last", {"-m"}, "missing argument to -m"},
      {"unknown emulation", {"-m", "pdp11"}, "unrecognised emulation mode: pdp11"},
      {"unknown -a keyword", {"-a", "both"}, "unrecognized -a option `both'"},
      {"unknown -assert keyword", {"-assert", "x"}, "unrecognized -assert option `x'"},
      {"sort-section", {"--sort-section=size"}, "invalid section sorting option: size"},
      {"sort-common", {"--sort-common=up"}, "invalid common section sorting option: up"},
      {"orphan-handling", {"--orphan-handling=keep"}, "invalid argument to option \"--orphan-handling\""},
      {"unresolved-symbols", {"--unresolved-symbols=some"}, "bad --unresolved-symbols option: some"},
      {"section-start without =", {"--section-start", ".text"}, "invalid argument to option \"--section-start\""},
      {"section-start empty address", {"--section-start", ".text="}, "missing argument\\(s\\) to option"},
      {"Ttext not hex", {"-Ttext", "0x10g"}, "invalid hex number `0x10g'"},
      {"-G not a number", {"-G", "8x"}, "invalid number `8x'"},
      {"verbose level", {"--verbose=2x"}, "invalid number `2x'"},
      {"-F without -shared", {"-F", "libf.so"}, "-F may not be used without -shared"},
      {"-f without -shared", {"-f", "libf.so"}, "-f may not be used without -shared"},
      {"missing argument of an exactly-two-dash option", {"--output"}, "--output: missing argument"},
      {"missing argument of a two-dash option", {"--script"}, "--script: missing argument"},
      {"one-dash option written with two", {"--rpath"}, "unrecognized option '--rpath'"},
      {"unknown option", {"--frobnicate"}, "unrecognized option '--frobnicate'"},
      {"ambiguous abbreviation", {"--no-warn"}, "unrecognized option '--no-warn'"},
      {"-r inside a longer word", {"-rq"}, "unrecognised option: -rq"},
      {"x86 has no -p", {"-m", "elf_x86_64", "-p"}, "unrecognized option '-p'"},
      {"x86 call-nop number", {"-m", "elf_x86_64", "-z", "call-nop=prefix-1x"},
       "invalid number for -z call-nop=prefix-: 1x"},
      {"x86 call-nop kind", {"-m", "elf_i386", "-z", "call-nop=middle-nop"},
       "unsupported option: -z call-nop=middle-nop"},
      {"x86 cet-report", {"-m", "elf32_x86_64", "-z", "cet-report=fatal"}, "invalid option for -z cet-report=: fatal"},
  };
  for (const fatal_case &c : cases) {
    // The predicate returns true, so an option that is wrongly accepted ends the child with 0 and
    // fails the row.
    EXPECT_EXIT(parse_and_check(c.args, [] { return true; }), ::testing::ExitedWithCode(1), c.message) << c.name;
  }
}

// Keywords an emulation does not know only warn, and the run goes on.
TEST_F(DriverOptions, KeywordsOfOtherEmulationsWarn) {
  struct row {
    std::vector<std::string> args;
    const char *message;
  };
  // The anchors make each pattern cover the whole of standard error, so an extra warning fails the
  // row and "^$" demands silence. The same keyword can go either way: ibt is ignored by elf_iamcu
  // but taken by elf_x86_64, and relro is ignored by aarch64elf but taken by armelf_linux_eabi.
  // The last two rows are bad option words that are reported without stopping the run.
  const row rows[] = {
      {{"-m", "elf_iamcu", "-z", "ibt"}, "^tarq: warning: -z ibt ignored\n$"},
      {{"-m", "elf_i386", "-z", "noreloc-overflow"}, "^tarq: warning: -z noreloc-overflow ignored\n$"},
      {{"-m", "elf_x86_64", "-z", "ibt", "-z", "noreloc-overflow", "-z", "call-nop=suffix-0x90"}, "^$"},
      {{"-m", "aarch64elf", "-z", "relro"}, "^tarq: warning: -z relro ignored\n$"},
      {{"-m", "armelf_linux_eabi", "-z", "relro", "-z", "force-bti"}, "^tarq: warning: -z force-bti ignored\n$"},
      {{"-m", "armelf", "--vfp11-denorm-fix=wide"}, "^tarq: unrecognized VFP11 fix type 'wide'\n$"},
      {{"-m", "aarch64linux", "--fix-cortex-a53-843419=most"},
       "^tarq: error: unrecognized option for --fix-cortex-a53-843419: most\n$"},
  };
  for (const row &r : rows) {
    std::string name;
    // These rows have no name, so the joined options identify a failure.
    for (const std::string &a : r.args) name += a + " ";
    EXPECT_EXIT(parse_and_check(r.args, [] { return true; }), ::testing::ExitedWithCode(0), r.message) << name;
  }
}

struct variant_case {
  const char *emulation;
  std::vector<std::string> args;
  const char *compiled;  // the compiled-in rule
  // The two rules part in one row: with -z now and -z norelro together the file rule falls back
  // from w to c, giving "xdce" where the compiled-in rule keeps "xdwe".
  const char *file;      // the file-name rule
};

TEST_F(DriverOptions, ScriptVariants) {
  // The letters add up from the options: d for -pie or s for -shared, then c, which -z now turns
  // into w, then e for separate-code. So -pie, now and separate-code give "xdwe". nocombreloc
  // drops the c and also keeps now from adding w, leaving "x". -N and -n take over from -pie and
  // -shared, giving "xbn" and "xn". On aarch64elf, now does not lead to w and the result stays
  // "xc".
  const variant_case cases[] = {
      {"aarch64linux", {}, "xc", "xc"},
      {"aarch64linux", {"-pie"}, "xdc", "xdc"},
      {"aarch64linux", {"-shared"}, "xsc", "xsc"},
      {"aarch64linux", {"-z", "now"}, "xw", "xw"},
      {"aarch64linux", {"-pie", "-z", "now"}, "xdw", "xdw"},
      {"aarch64linux", {"-shared", "-z", "now"}, "xsw", "xsw"},
      {"aarch64linux", {"-r"}, "xr", "xr"},
      {"aarch64linux", {"-Ur"}, "xu", "xu"},
      {"aarch64linux", {"-N", "-pie"}, "xbn", "xbn"},
      {"aarch64linux", {"-n", "-shared"}, "xn", "xn"},
      {"aarch64linux", {"-pie", "-z", "separate-code", "-z", "now"}, "xdwe", "xdwe"},
      {"aarch64linux", {"-pie", "-z", "separate-code", "-z", "now", "-z", "norelro"}, "xdwe", "xdce"},
      {"aarch64linux", {"-z", "nocombreloc", "-z", "now"}, "x", "x"},
      {"aarch64linux", {"-z", "nocombreloc", "-z", "now", "-z", "separate-code"}, "xe", "xe"},
      {"aarch64linux", {"-z", "separate-code"}, "xce", "xce"},
      {"aarch64linux", {"-shared", "-z", "nocombreloc"}, "xs", "xs"},
      {"aarch64linux", {"-shared", "-z", "nocombreloc", "-z", "separate-code"}, "xse", "xse"},
      {"aarch64elf", {"-z", "now"}, "xc", "xc"},
  };
  for (const variant_case &c : cases) {
    std::vector<std::string> args = {"-m", c.emulation};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string name = std::string(c.emulation);
    for (const std::string &a : c.args) name += " " + a;
    EXPECT_EXIT(parse_and_check(args,
                                [&c] {
                                  // The argument picks the rule: false for compiled-in texts, true
                                  // for file names. Both are asked in one child because they read
                                  // the same settings.
                                  return strcmp(tarq_script_variant(false), c.compiled) == 0 &&
                                         strcmp(tarq_script_variant(true), c.file) == 0;
                                }),
                ::testing::ExitedWithCode(0), "")
        << name;
  }
}

// This emulation has no compiled-in text to return, so the result is a file name made of the
// folder, the emulation, a dot and the variant; with no other options the variant is "xc".
TEST_F(DriverOptions, BareEmulationAsksForAScriptFile) {
  EXPECT_EXIT(parse_and_check({"-m", "aarch64elf32"},
                              [] {
                                // Starting at 0 means the 1 checked below must have been written
                                // by the call.
                                int is_file = 0;
                                char *name = tarqemul_get_script(&is_file);
                                return is_file == 1 && strcmp(name, "tarqscripts/aarch64elf32.xc") == 0;
                              }),
              ::testing::ExitedWithCode(0), "");
}

TEST_F(DriverOptions, EveryLinuxEmulationHasItsTexts) {
  const char *compiled[] = {"aarch64linux",      "aarch64linuxb", "aarch64linux32", "aarch64linux32b",
                            "armelf_linux_eabi", "armelfb_linux_eabi", "elf_x86_64", "elf32_x86_64",
                            "elf_i386",          "elf_iamcu",     "elf_l1om",       "elf_k1om"};
  // Four names stand alone: xu, xr, xbn and xn. The other 18 are three output kinds (d, s or
  // neither) times six endings (we, w, ce, c, e or none). With twelve emulations that makes 264
  // lookups, and a new variant needs adding here to be covered.
  const char *variants[] = {"xu",  "xr",   "xbn", "xn",  "xdwe", "xdw", "xdce", "xdc", "xde", "xd", "xswe",
                            "xsw", "xsce", "xsc", "xse", "xs",   "xwe", "xw",   "xce", "xc",  "xe", "x"};
  for (const char *e : compiled)
    for (const char *v : variants) EXPECT_NE(tarq_builtin_script(e, v), nullptr) << e << "." << v;
  // A bare emulation must give null, not another emulation's text; that is the case in which a
  // script file is asked for.
  EXPECT_EQ(tarq_builtin_script("aarch64elf", "x"), nullptr);
}

}  // namespace
