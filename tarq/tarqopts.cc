// The linker's command line (see tarqopts.h).
//
// Options are read with the support library's long-option parser in two
// tables: options that may be written with one or two dashes, and the few
// that only two dashes reach ("--output", "--omagic"...), tried when the
// first table fails so that "-o" stays the short option. The emulation sees
// every position first (its parse_args) and every option code before the
// core's switch (its handle_option). Input files, "-T" scripts, version
// scripts and MRI scripts are handled as they come, so that the statements
// they make interleave in command-line order.
#include "tarq/tarqopts.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>

#include "olib/olib.h"
#include "olib/olib_link.h"
#include "olib/targets.h"
#include "support/char_class.h"
#include "support/demangle.h"
#include "support/xmalloc.h"
#include "tarq/tarqemul.h"
#include "tarq/tarqexp.h"
#include "tarq/tarqfile.h"
#include "tarq/tarqlang.h"
#include "tarq/tarqlex.h"
#include "tarq/tarqmain.h"
#include "tarq/tarqmisc.h"

using support::long_option;

// Turns the command line into linker settings and prints the help text, both from the one option
// table here. parse_args builds its getopt tables from the rows, then applies options as they are
// met to the shared globals config, command_line, link_info and input_flags; choices that depend
// on the whole line wait until its loop ends. tarq_help walks the same rows, and a row without
// help text is shown as a synonym of the nearest documented row above it, so row order matters.
// Fatal checks rely on %F in einfo ending the process, because the code after them uses the
// checked value.
const tarq_option tarq_options[tarq_option_count] = {
    {{nullptr, support::OPTION_REQUIRED_ARGUMENT, nullptr, 0}, 'a', N_("KEYWORD"), N_("Shared library control for HP/UX compatibility"), ONE_DASH},
    {{"architecture", support::OPTION_REQUIRED_ARGUMENT, nullptr, 'A'}, 'A', N_("ARCH"), N_("Set architecture"), TWO_DASHES},
    {{"format", support::OPTION_REQUIRED_ARGUMENT, nullptr, 'b'}, 'b', N_("TARGET"), N_("Specify target for following input files"), TWO_DASHES},
    {{"mri-script", support::OPTION_REQUIRED_ARGUMENT, nullptr, 'c'}, 'c', N_("FILE"), N_("Read MRI format linker script"), TWO_DASHES},
    {{"dc", support::OPTION_NO_ARGUMENT, nullptr, 'd'}, 'd', nullptr, N_("Force common symbols to be defined"), ONE_DASH},
    {{"dp", support::OPTION_NO_ARGUMENT, nullptr, 'd'}, 0, nullptr, nullptr, ONE_DASH},
    {{"dependency-file", support::OPTION_REQUIRED_ARGUMENT, nullptr, OPTION_DEPENDENCY_FILE}, 0, N_("FILE"), N_("Write dependency file"), TWO_DASHES},
    {{"force-group-allocation", support::OPTION_NO_ARGUMENT, nullptr, OPTION_FORCE_GROUP_ALLOCATION}, 0, nullptr, N_("Force group members out of groups"), TWO_DASHES},
    {{"entry", support::OPTION_REQUIRED_ARGUMENT, nullptr, 'e'}, 'e', N_("ADDRESS"), N_("Set start address"), TWO_DASHES},
    {{"export-dynamic", support::OPTION_NO_ARGUMENT, nullptr, OPTION_EXPORT_DYNAMIC}, 'E', nullptr, N_("Export all dynamic symbols"), TWO_DASHES},
    {{"no-export-dynamic", support::OPTION_NO_ARGUMENT, nullptr, OPTION_NO_EXPORT_DYNAMIC}, 0, nullptr, N_("Undo the effect of --export-dynamic"), TWO_DASHES},
    {{"enable-non-contiguous-regions", support::OPTION_NO_ARGUMENT, nullptr, OPTION_NON_CONTIGUOUS_REGIONS}, 0, nullptr, N_("Enable support of non-contiguous memory regions"), TWO_DASHES},
    {{"enable-non-contiguous-regions-warnings", support::OPTION_NO_ARGUMENT, nullptr, OPTION_NON_CONTIGUOUS_REGIONS_WARNINGS}, 0, nullptr, N_("Enable warnings when --enable-non-contiguous-regions may cause unexpected behaviour"), TWO_DASHES},
    {{"EB", support::OPTION_NO_ARGUMENT, nullptr, OPTION_EB}, 0, nullptr, N_("Link big-endian objects"), ONE_DASH},
    {{"EL", support::OPTION_NO_ARGUMENT, nullptr, OPTION_EL}, 0, nullptr, N_("Link little-endian objects"), ONE_DASH},
    {{"auxiliary", support::OPTION_REQUIRED_ARGUMENT, nullptr, 'f'}, 'f', N_("SHLIB"), N_("Auxiliary filter for shared object symbol table"), TWO_DASHES},
    {{"filter", support::OPTION_REQUIRED_ARGUMENT, nullptr, 'F'}, 'F', N_("SHLIB"), N_("Filter for shared object symbol table"), TWO_DASHES},
    {{nullptr, support::OPTION_NO_ARGUMENT, nullptr, 0}, 'g', nullptr, N_("Ignored"), ONE_DASH},
    {{"gpsize", support::OPTION_REQUIRED_ARGUMENT, nullptr, 'G'}, 'G', N_("SIZE"), N_("Small data size (if no size, same as --shared)"), TWO_DASHES},
    {{"soname", support::OPTION_REQUIRED_ARGUMENT, nullptr, OPTION_SONAME}, 'h', N_("FILENAME"), N_("Set internal name of shared library"), ONE_DASH},
    {{"dynamic-linker", support::OPTION_REQUIRED_ARGUMENT, nullptr, OPTION_DYNAMIC_LINKER}, 'I', N_("PROGRAM"), N_("Set PROGRAM as the dynamic linker to use"), TWO_DASHES},
    {{"no-dynamic-linker", support::OPTION_NO_ARGUMENT, nullptr, OPTION_NO_DYNAMIC_LINKER}, 0, nullptr, N_("Produce an executable with no program interpreter header"), TWO_DASHES},
    {{"library", support::OPTION_REQUIRED_ARGUMENT, nullptr, 'l'}, 'l', N_("LIBNAME"), N_("Search for library LIBNAME"), TWO_DASHES},
    {{"library-path", support::OPTION_REQUIRED_ARGUMENT, nullptr, 'L'}, 'L', N_("DIRECTORY"), N_("Add DIRECTORY to library search path"), TWO_DASHES},
    {{"sysroot=<DIRECTORY>", support::OPTION_REQUIRED_ARGUMENT, nullptr, OPTION_SYSROOT}, 0, nullptr, N_("Override the default sysroot location"), TWO_DASHES},
    {{nullptr, support::OPTION_REQUIRED_ARGUMENT, nullptr, 0}, 'm', N_("EMULATION"), N_("Set emulation"), ONE_DASH},
    {{"print-map", support::OPTION_NO_ARGUMENT, nullptr, 'M'}, 'M', nullptr, N_("Print map file on standard output"), TWO_DASHES},
    {{"nmagic", support::OPTION_NO_ARGUMENT, nullptr, 'n'}, 'n', nullptr, N_("Do not page align data"), TWO_DASHES},
    {{"omagic", support::OPTION_NO_ARGUMENT, nullptr, 'N'}, 'N', nullptr, N_("Do not page align data, do not make text readonly"), EXACTLY_TWO_DASHES},
    {{"no-omagic", support::OPTION_NO_ARGUMENT, nullptr, OPTION_NO_OMAGIC}, 0, nullptr, N_("Page align data, make text readonly"), EXACTLY_TWO_DASHES},
    {{"output", support::OPTION_REQUIRED_ARGUMENT, nullptr, 'o'}, 'o', N_("FILE"), N_("Set output file name"), EXACTLY_TWO_DASHES},
    {{nullptr, support::OPTION_REQUIRED_ARGUMENT, nullptr, 0}, 'O', nullptr, N_("Optimize output file"), ONE_DASH},
    {{"out-implib", support::OPTION_REQUIRED_ARGUMENT, nullptr, OPTION_OUT_IMPLIB}, 0, N_("FILE"), N_("Generate import library"), TWO_DASHES},
    {{"plugin", support::OPTION_REQUIRED_ARGUMENT, nullptr, OPTION_PLUGIN}, 0, N_("PLUGIN"), N_("Load named plugin"), ONE_DASH},
    {{"plugin-opt", support::OPTION_REQUIRED_ARGUMENT, nullptr, OPTION_PLUGIN_OPT}, 0, N_("ARG"), N_("Send arg to last-loaded plugin"), ONE_DASH},
    {{"flto", support::OPTION_OPTIONAL_ARGUMENT, nullptr, OPTION_IGNORE}, 0, nullptr, N_("Ignored for HARL LTO option compatibility"), ONE_DASH},
    {{"flto-partition=", support::OPTION_REQUIRED_ARGUMENT, nullptr, OPTION_IGNORE}, 0, nullptr, N_("Ignored for HARL LTO option compatibility"), ONE_DASH},
    {{"fuse-tarq=", support::OPTION_REQUIRED_ARGUMENT, nullptr, OPTION_IGNORE}, 0, nullptr, N_("Ignored for HARL linker option compatibility"), ONE_DASH},
    {{"map-whole-files", support::OPTION_OPTIONAL_ARGUMENT, nullptr, OPTION_IGNORE}, 0, nullptr, N_("Ignored for quarn option compatibility"), TWO_DASHES},
    {{"no-map-whole-files", support::OPTION_OPTIONAL_ARGUMENT, nullptr, OPTION_IGNORE}, 0, nullptr, N_("Ignored for quarn option compatibility"), TWO_DASHES},
    {{"Qy", support::OPTION_NO_ARGUMENT, nullptr, OPTION_IGNORE}, 0, nullptr, N_("Ignored for SVR4 compatibility"), ONE_DASH},
    {{"emit-relocs", support::OPTION_NO_ARGUMENT, nullptr, 'q'}, 'q', nullptr, N_("Generate relocations in final output"), TWO_DASHES},
    {{"relocatable", support::OPTION_NO_ARGUMENT, nullptr, 'r'}, 'r', nullptr, N_("Generate relocatable output"), TWO_DASHES},
    {{nullptr, support::OPTION_NO_ARGUMENT, nullptr, 0}, 'i', nullptr, nullptr, ONE_DASH},
    {{"just-symbols", support::OPTION_REQUIRED_ARGUMENT, nullptr, 'R'}, 'R', N_("FILE"), N_("Just link symbols (if directory, same as --rpath)"), TWO_DASHES},
    {{"strip-all", support::OPTION_NO_ARGUMENT, nullptr, 's'}, 's', nullptr, N_("Strip all symbols"), TWO_DASHES},
    {{"strip-debug", support::OPTION_NO_ARGUMENT, nullptr, 'S'}, 'S', nullptr, N_("Strip debugging symbols"), TWO_DASHES},
    {{"strip-discarded", support::OPTION_NO_ARGUMENT, nullptr, OPTION_STRIP_DISCARDED}, 0, nullptr, N_("Strip symbols in discarded sections"), TWO_DASHES},
    {{"no-strip-discarded", support::OPTION_NO_ARGUMENT, nullptr, OPTION_NO_STRIP_DISCARDED}, 0, nullptr, N_("Do not strip symbols in discarded sections"), TWO_DASHES},
    {{"trace", support::OPTION_NO_ARGUMENT, nullptr, 't'}, 't', nullptr, N_("Trace file opens"), TWO_DASHES},
    {{"script", support::OPTION_REQUIRED_ARGUMENT, nullptr, 'T'}, 'T', N_("FILE"), N_("Read linker script"), TWO_DASHES},
    {{"default-script", support::OPTION_REQUIRED_ARGUMENT, nullptr, OPTION_DEFAULT_SCRIPT}, 0, N_("FILE"), N_("Read default linker script"), TWO_DASHES},
    {{"dT", support::OPTION_REQUIRED_ARGUMENT, nullptr, OPTION_DEFAULT_SCRIPT}, 0, nullptr, nullptr, ONE_DASH},
    {{"undefined", support::OPTION_REQUIRED_ARGUMENT, nullptr, 'u'}, 'u', N_("SYMBOL"), N_("Start with undefined reference to SYMBOL"), TWO_DASHES},
    {{"require-defined", support::OPTION_REQUIRED_ARGUMENT, nullptr, OPTION_REQUIRE_DEFINED_SYMBOL}, 0, N_("SYMBOL"), N_("Require SYMBOL be defined in the final output"), TWO_DASHES},
    {{"unique", support::OPTION_OPTIONAL_ARGUMENT, nullptr, OPTION_UNIQUE}, 0, N_("[=SECTION]"), N_("Don't merge input [SECTION | orphan] sections"), TWO_DASHES},
    {{"Ur", support::OPTION_NO_ARGUMENT, nullptr, OPTION_UR}, 0, nullptr, N_("Build global constructor/destructor tables"), ONE_DASH},
    {{"version", support::OPTION_NO_ARGUMENT, nullptr, OPTION_VERSION}, 'v', nullptr, N_("Print version information"), TWO_DASHES},
    {{nullptr, support::OPTION_NO_ARGUMENT, nullptr, 0}, 'V', nullptr, N_("Print version and emulation information"), ONE_DASH},
    {{"discard-all", support::OPTION_NO_ARGUMENT, nullptr, 'x'}, 'x', nullptr, N_("Discard all local symbols"), TWO_DASHES},
    {{"discard-locals", support::OPTION_NO_ARGUMENT, nullptr, 'X'}, 'X', nullptr, N_("Discard temporary local symbols (default)"), TWO_DASHES},
    {{"discard-none", support::OPTION_NO_ARGUMENT, nullptr, OPTION_DISCARD_NONE}, 0, nullptr, N_("Don't discard any local symbols"), TWO_DASHES},
    {{"trace-symbol", support::OPTION_REQUIRED_ARGUMENT, nullptr, 'y'}, 'y', N_("SYMBOL"), N_("Trace mentions of SYMBOL"), TWO_DASHES},
    {{nullptr, support::OPTION_REQUIRED_ARGUMENT, nullptr, 0}, 'Y', N_("PATH"), N_("Default search path for Solaris compatibility"), ONE_DASH},
    {{"start-group", support::OPTION_NO_ARGUMENT, nullptr, '('}, '(', nullptr, N_("Start a group"), TWO_DASHES},
    {{"end-group", support::OPTION_NO_ARGUMENT, nullptr, ')'}, ')', nullptr, N_("End a group"), TWO_DASHES},
    {{"accept-unknown-input-arch", support::OPTION_NO_ARGUMENT, nullptr, OPTION_ACCEPT_UNKNOWN_INPUT_ARCH}, 0, nullptr, N_("Accept input files whose architecture cannot be determined"), TWO_DASHES},
    {{"no-accept-unknown-input-arch", support::OPTION_NO_ARGUMENT, nullptr, OPTION_NO_ACCEPT_UNKNOWN_INPUT_ARCH}, 0, nullptr, N_("Reject input files whose architecture is unknown"), TWO_DASHES},
    {{"add-needed", support::OPTION_NO_ARGUMENT, nullptr, OPTION_ADD_DT_NEEDED_FOR_DYNAMIC}, 0, nullptr, nullptr, NO_HELP},
    {{"no-add-needed", support::OPTION_NO_ARGUMENT, nullptr, OPTION_NO_ADD_DT_NEEDED_FOR_DYNAMIC}, 0, nullptr, nullptr, NO_HELP},
    {{"as-needed", support::OPTION_NO_ARGUMENT, nullptr, OPTION_ADD_DT_NEEDED_FOR_REGULAR}, 0, nullptr, N_("Only set DT_NEEDED for following dynamic libs if used"), TWO_DASHES},
    {{"no-as-needed", support::OPTION_NO_ARGUMENT, nullptr, OPTION_NO_ADD_DT_NEEDED_FOR_REGULAR}, 0, nullptr, N_("Always set DT_NEEDED for dynamic libraries mentioned on\n                                the command line"), TWO_DASHES},
    {{"assert", support::OPTION_REQUIRED_ARGUMENT, nullptr, OPTION_ASSERT}, 0, N_("KEYWORD"), N_("Ignored for SunOS compatibility"), ONE_DASH},
    {{"Bdynamic", support::OPTION_NO_ARGUMENT, nullptr, OPTION_CALL_SHARED}, 0, nullptr, N_("Link against shared libraries"), ONE_DASH},
    {{"dy", support::OPTION_NO_ARGUMENT, nullptr, OPTION_CALL_SHARED}, 0, nullptr, nullptr, ONE_DASH},
    {{"call_shared", support::OPTION_NO_ARGUMENT, nullptr, OPTION_CALL_SHARED}, 0, nullptr, nullptr, ONE_DASH},
    {{"Bstatic", support::OPTION_NO_ARGUMENT, nullptr, OPTION_NON_SHARED}, 0, nullptr, N_("Do not link against shared libraries"), ONE_DASH},
    {{"dn", support::OPTION_NO_ARGUMENT, nullptr, OPTION_NON_SHARED}, 0, nullptr, nullptr, ONE_DASH},
    {{"non_shared", support::OPTION_NO_ARGUMENT, nullptr, OPTION_NON_SHARED}, 0, nullptr, nullptr, ONE_DASH},
    {{"static", support::OPTION_NO_ARGUMENT, nullptr, OPTION_NON_SHARED}, 0, nullptr, nullptr, ONE_DASH},
    {{"Bsymbolic", support::OPTION_NO_ARGUMENT, nullptr, OPTION_SYMBOLIC}, 0, nullptr, N_("Bind global references locally"), ONE_DASH},
    {{"Bsymbolic-functions", support::OPTION_NO_ARGUMENT, nullptr, OPTION_SYMBOLIC_FUNCTIONS}, 0, nullptr, N_("Bind global function references locally"), ONE_DASH},
    {{"check-sections", support::OPTION_NO_ARGUMENT, nullptr, OPTION_CHECK_SECTIONS}, 0, nullptr, N_("Check section addresses for overlaps (default)"), TWO_DASHES},
    {{"no-check-sections", support::OPTION_NO_ARGUMENT, nullptr, OPTION_NO_CHECK_SECTIONS}, 0, nullptr, N_("Do not check section addresses for overlaps"), TWO_DASHES},
    {{"copy-dt-needed-entries", support::OPTION_NO_ARGUMENT, nullptr, OPTION_ADD_DT_NEEDED_FOR_DYNAMIC}, 0, nullptr, N_("Copy DT_NEEDED links mentioned inside DSOs that follow"), TWO_DASHES},
    {{"no-copy-dt-needed-entries", support::OPTION_NO_ARGUMENT, nullptr, OPTION_NO_ADD_DT_NEEDED_FOR_DYNAMIC}, 0, nullptr, N_("Do not copy DT_NEEDED links mentioned inside DSOs that follow"), TWO_DASHES},
    {{"cref", support::OPTION_NO_ARGUMENT, nullptr, OPTION_CREF}, 0, nullptr, N_("Output cross reference table"), TWO_DASHES},
    {{"defsym", support::OPTION_REQUIRED_ARGUMENT, nullptr, OPTION_DEFSYM}, 0, N_("SYMBOL=EXPRESSION"), N_("Define a symbol"), TWO_DASHES},
    {{"demangle", support::OPTION_OPTIONAL_ARGUMENT, nullptr, OPTION_DEMANGLE}, 0, N_("[=STYLE]"), N_("Demangle symbol names [using STYLE]"), TWO_DASHES},
    {{"disable-multiple-abs-defs", support::OPTION_NO_ARGUMENT, nullptr, OPTION_DISABLE_MULTIPLE_DEFS_ABS}, 0, nullptr, N_("Do not allow multiple definitions with symbols included\n           in filename invoked by -R or --just-symbols"), TWO_DASHES},
    {{"embedded-relocs", support::OPTION_NO_ARGUMENT, nullptr, OPTION_EMBEDDED_RELOCS}, 0, nullptr, N_("Generate embedded relocs"), TWO_DASHES},
    {{"fatal-warnings", support::OPTION_NO_ARGUMENT, nullptr, OPTION_WARN_FATAL}, 0, nullptr, N_("Treat warnings as errors"), TWO_DASHES},
    {{"no-fatal-warnings", support::OPTION_NO_ARGUMENT, nullptr, OPTION_NO_WARN_FATAL}, 0, nullptr, N_("Do not treat warnings as errors (default)"), TWO_DASHES},
    {{"fini", support::OPTION_REQUIRED_ARGUMENT, nullptr, OPTION_FINI}, 0, N_("SYMBOL"), N_("Call SYMBOL at unload-time"), ONE_DASH},
    {{"force-exe-suffix", support::OPTION_NO_ARGUMENT, nullptr, OPTION_FORCE_EXE_SUFFIX}, 0, nullptr, N_("Force generation of file with .exe suffix"), TWO_DASHES},
    {{"gc-sections", support::OPTION_NO_ARGUMENT, nullptr, OPTION_GC_SECTIONS}, 0, nullptr, N_("Remove unused sections (on some targets)"), TWO_DASHES},
    {{"no-gc-sections", support::OPTION_NO_ARGUMENT, nullptr, OPTION_NO_GC_SECTIONS}, 0, nullptr, N_("Don't remove unused sections (default)"), TWO_DASHES},
    {{"print-gc-sections", support::OPTION_NO_ARGUMENT, nullptr, OPTION_PRINT_GC_SECTIONS}, 0, nullptr, N_("List removed unused sections on stderr"), TWO_DASHES},
    {{"no-print-gc-sections", support::OPTION_NO_ARGUMENT, nullptr, OPTION_NO_PRINT_GC_SECTIONS}, 0, nullptr, N_("Do not list removed unused sections"), TWO_DASHES},
    {{"gc-keep-exported", support::OPTION_NO_ARGUMENT, nullptr, OPTION_GC_KEEP_EXPORTED}, 0, nullptr, N_("Keep exported symbols when removing unused sections"), TWO_DASHES},
    {{"hash-size=<NUMBER>", support::OPTION_REQUIRED_ARGUMENT, nullptr, OPTION_HASH_SIZE}, 0, nullptr, N_("Set default hash table size close to <NUMBER>"), TWO_DASHES},
    {{"help", support::OPTION_NO_ARGUMENT, nullptr, OPTION_HELP}, 0, nullptr, N_("Print option help"), TWO_DASHES},
    {{"init", support::OPTION_REQUIRED_ARGUMENT, nullptr, OPTION_INIT}, 0, N_("SYMBOL"), N_("Call SYMBOL at load-time"), ONE_DASH},
    {{"Map", support::OPTION_REQUIRED_ARGUMENT, nullptr, OPTION_MAP}, 0, N_("FILE/DIR"), N_("Write a linker map to FILE or DIR/<outputname>.map"), ONE_DASH},
    {{"no-define-common", support::OPTION_NO_ARGUMENT, nullptr, OPTION_NO_DEFINE_COMMON}, 0, nullptr, N_("Do not define Common storage"), TWO_DASHES},
    {{"no-demangle", support::OPTION_NO_ARGUMENT, nullptr, OPTION_NO_DEMANGLE}, 0, nullptr, N_("Do not demangle symbol names"), TWO_DASHES},
    {{"no-keep-memory", support::OPTION_NO_ARGUMENT, nullptr, OPTION_NO_KEEP_MEMORY}, 0, nullptr, N_("Use less memory and more disk I/O"), TWO_DASHES},
    {{"no-undefined", support::OPTION_NO_ARGUMENT, nullptr, OPTION_NO_UNDEFINED}, 0, nullptr, N_("Do not allow unresolved references in object files"), TWO_DASHES},
    {{"allow-shlib-undefined", support::OPTION_NO_ARGUMENT, nullptr, OPTION_ALLOW_SHLIB_UNDEFINED}, 0, nullptr, N_("Allow unresolved references in shared libraries"), TWO_DASHES},
    {{"no-allow-shlib-undefined", support::OPTION_NO_ARGUMENT, nullptr, OPTION_NO_ALLOW_SHLIB_UNDEFINED}, 0, nullptr, N_("Do not allow unresolved references in shared libs"), TWO_DASHES},
    {{"allow-multiple-definition", support::OPTION_NO_ARGUMENT, nullptr, OPTION_ALLOW_MULTIPLE_DEFINITION}, 0, nullptr, N_("Allow multiple definitions"), TWO_DASHES},
    {{"no-undefined-version", support::OPTION_NO_ARGUMENT, nullptr, OPTION_NO_UNDEFINED_VERSION}, 0, nullptr, N_("Disallow undefined version"), TWO_DASHES},
    {{"default-symver", support::OPTION_NO_ARGUMENT, nullptr, OPTION_DEFAULT_SYMVER}, 0, nullptr, N_("Create default symbol version"), TWO_DASHES},
    {{"default-imported-symver", support::OPTION_NO_ARGUMENT, nullptr, OPTION_DEFAULT_IMPORTED_SYMVER}, 0, nullptr, N_("Create default symbol version for imported symbols"), TWO_DASHES},
    {{"no-warn-mismatch", support::OPTION_NO_ARGUMENT, nullptr, OPTION_NO_WARN_MISMATCH}, 0, nullptr, N_("Don't warn about mismatched input files"), TWO_DASHES},
    {{"no-warn-search-mismatch", support::OPTION_NO_ARGUMENT, nullptr, OPTION_NO_WARN_SEARCH_MISMATCH}, 0, nullptr, N_("Don't warn on finding an incompatible library"), TWO_DASHES},
    {{"no-whole-archive", support::OPTION_NO_ARGUMENT, nullptr, OPTION_NO_WHOLE_ARCHIVE}, 0, nullptr, N_("Turn off --whole-archive"), TWO_DASHES},
    {{"noinhibit-exec", support::OPTION_NO_ARGUMENT, nullptr, OPTION_NOINHIBIT_EXEC}, 0, nullptr, N_("Create an output file even if errors occur"), TWO_DASHES},
    {{"noinhibit_exec", support::OPTION_NO_ARGUMENT, nullptr, OPTION_NOINHIBIT_EXEC}, 0, nullptr, nullptr, NO_HELP},
    {{"nostdlib", support::OPTION_NO_ARGUMENT, nullptr, OPTION_NOSTDLIB}, 0, nullptr, N_("Only use library directories specified on\n                                the command line"), ONE_DASH},
    {{"oformat", support::OPTION_REQUIRED_ARGUMENT, nullptr, OPTION_OFORMAT}, 0, N_("TARGET"), N_("Specify target of output file"), EXACTLY_TWO_DASHES},
    {{"print-output-format", support::OPTION_NO_ARGUMENT, nullptr, OPTION_PRINT_OUTPUT_FORMAT}, 0, nullptr, N_("Print default output format"), TWO_DASHES},
    {{"print-sysroot", support::OPTION_NO_ARGUMENT, nullptr, OPTION_PRINT_SYSROOT}, 0, nullptr, N_("Print current sysroot"), TWO_DASHES},
    {{"qmagic", support::OPTION_NO_ARGUMENT, nullptr, OPTION_IGNORE}, 0, nullptr, N_("Ignored for Linux compatibility"), ONE_DASH},
    {{"reduce-memory-overheads", support::OPTION_NO_ARGUMENT, nullptr, OPTION_REDUCE_MEMORY_OVERHEADS}, 0, nullptr, N_("Reduce memory overheads, possibly taking much longer"), TWO_DASHES},
    {{"relax", support::OPTION_NO_ARGUMENT, nullptr, OPTION_RELAX}, 0, nullptr, N_("Reduce code size by using target specific optimizations"), TWO_DASHES},
    {{"no-relax", support::OPTION_NO_ARGUMENT, nullptr, OPTION_NO_RELAX}, 0, nullptr, N_("Do not use relaxation techniques to reduce code size"), TWO_DASHES},
    {{"retain-symbols-file", support::OPTION_REQUIRED_ARGUMENT, nullptr, OPTION_RETAIN_SYMBOLS_FILE}, 0, N_("FILE"), N_("Keep only symbols listed in FILE"), TWO_DASHES},
    {{"rpath", support::OPTION_REQUIRED_ARGUMENT, nullptr, OPTION_RPATH}, 0, N_("PATH"), N_("Set runtime shared library search path"), ONE_DASH},
    {{"rpath-link", support::OPTION_REQUIRED_ARGUMENT, nullptr, OPTION_RPATH_LINK}, 0, N_("PATH"), N_("Set link time shared library search path"), ONE_DASH},
    {{"shared", support::OPTION_NO_ARGUMENT, nullptr, OPTION_SHARED}, 0, nullptr, N_("Create a shared library"), ONE_DASH},
    {{"Bshareable", support::OPTION_NO_ARGUMENT, nullptr, OPTION_SHARED}, 0, nullptr, nullptr, ONE_DASH},
    {{"pie", support::OPTION_NO_ARGUMENT, nullptr, OPTION_PIE}, 0, nullptr, N_("Create a position independent executable"), ONE_DASH},
    {{"pic-executable", support::OPTION_NO_ARGUMENT, nullptr, OPTION_PIE}, 0, nullptr, nullptr, TWO_DASHES},
    {{"sort-common", support::OPTION_OPTIONAL_ARGUMENT, nullptr, OPTION_SORT_COMMON}, 0, N_("[=ascending|descending]"), N_("Sort common symbols by alignment [in specified order]"), TWO_DASHES},
    {{"sort_common", support::OPTION_NO_ARGUMENT, nullptr, OPTION_SORT_COMMON}, 0, nullptr, nullptr, NO_HELP},
    {{"sort-section", support::OPTION_REQUIRED_ARGUMENT, nullptr, OPTION_SORT_SECTION}, 0, N_("name|alignment"), N_("Sort sections by name or maximum alignment"), TWO_DASHES},
    {{"spare-dynamic-tags", support::OPTION_REQUIRED_ARGUMENT, nullptr, OPTION_SPARE_DYNAMIC_TAGS}, 0, N_("COUNT"), N_("How many tags to reserve in .dynamic section"), TWO_DASHES},
    {{"split-by-file", support::OPTION_OPTIONAL_ARGUMENT, nullptr, OPTION_SPLIT_BY_FILE}, 0, N_("[=SIZE]"), N_("Split output sections every SIZE octets"), TWO_DASHES},
    {{"split-by-reloc", support::OPTION_OPTIONAL_ARGUMENT, nullptr, OPTION_SPLIT_BY_RELOC}, 0, N_("[=COUNT]"), N_("Split output sections every COUNT relocs"), TWO_DASHES},
    {{"stats", support::OPTION_NO_ARGUMENT, nullptr, OPTION_STATS}, 0, nullptr, N_("Print memory usage statistics"), TWO_DASHES},
    {{"target-help", support::OPTION_NO_ARGUMENT, nullptr, OPTION_TARGET_HELP}, 0, nullptr, N_("Display target specific options"), TWO_DASHES},
    {{"task-link", support::OPTION_REQUIRED_ARGUMENT, nullptr, OPTION_TASK_LINK}, 0, N_("SYMBOL"), N_("Do task level linking"), TWO_DASHES},
    {{"traditional-format", support::OPTION_NO_ARGUMENT, nullptr, OPTION_TRADITIONAL_FORMAT}, 0, nullptr, N_("Use same format as native linker"), TWO_DASHES},
    {{"section-start", support::OPTION_REQUIRED_ARGUMENT, nullptr, OPTION_SECTION_START}, 0, N_("SECTION=ADDRESS"), N_("Set address of named section"), TWO_DASHES},
    {{"Tbss", support::OPTION_REQUIRED_ARGUMENT, nullptr, OPTION_TBSS}, 0, N_("ADDRESS"), N_("Set address of .bss section"), ONE_DASH},
    {{"Tdata", support::OPTION_REQUIRED_ARGUMENT, nullptr, OPTION_TDATA}, 0, N_("ADDRESS"), N_("Set address of .data section"), ONE_DASH},
    {{"Ttext", support::OPTION_REQUIRED_ARGUMENT, nullptr, OPTION_TTEXT}, 0, N_("ADDRESS"), N_("Set address of .text section"), ONE_DASH},
    {{"Ttext-segment", support::OPTION_REQUIRED_ARGUMENT, nullptr, OPTION_TTEXT_SEGMENT}, 0, N_("ADDRESS"), N_("Set address of text segment"), ONE_DASH},
    {{"Trodata-segment", support::OPTION_REQUIRED_ARGUMENT, nullptr, OPTION_TRODATA_SEGMENT}, 0, N_("ADDRESS"), N_("Set address of rodata segment"), ONE_DASH},
    {{"Tldata-segment", support::OPTION_REQUIRED_ARGUMENT, nullptr, OPTION_TLDATA_SEGMENT}, 0, N_("ADDRESS"), N_("Set address of ldata segment"), ONE_DASH},
    {{"unresolved-symbols=<method>", support::OPTION_REQUIRED_ARGUMENT, nullptr, OPTION_UNRESOLVED_SYMBOLS}, 0, nullptr, N_("How to handle unresolved symbols.  <method> is:\n                                ignore-all, report-all, ignore-in-object-files,\n                                ignore-in-shared-libs"), TWO_DASHES},
    {{"verbose", support::OPTION_OPTIONAL_ARGUMENT, nullptr, OPTION_VERBOSE}, 0, N_("[=NUMBER]"), N_("Output lots of information during link"), TWO_DASHES},
    {{"dll-verbose", support::OPTION_NO_ARGUMENT, nullptr, OPTION_VERBOSE}, 0, nullptr, nullptr, NO_HELP},
    {{"version-script", support::OPTION_REQUIRED_ARGUMENT, nullptr, OPTION_VERSION_SCRIPT}, 0, N_("FILE"), N_("Read version information script"), TWO_DASHES},
    {{"version-exports-section", support::OPTION_REQUIRED_ARGUMENT, nullptr, OPTION_VERSION_EXPORTS_SECTION}, 0, N_("SYMBOL"), N_("Take export symbols list from .exports, using\n                                SYMBOL as the version."), TWO_DASHES},
    {{"dynamic-list-data", support::OPTION_NO_ARGUMENT, nullptr, OPTION_DYNAMIC_LIST_DATA}, 0, nullptr, N_("Add data symbols to dynamic list"), TWO_DASHES},
    {{"dynamic-list-cpp-new", support::OPTION_NO_ARGUMENT, nullptr, OPTION_DYNAMIC_LIST_CPP_NEW}, 0, nullptr, N_("Use C++ operator new/delete dynamic list"), TWO_DASHES},
    {{"dynamic-list-cpp-typeinfo", support::OPTION_NO_ARGUMENT, nullptr, OPTION_DYNAMIC_LIST_CPP_TYPEINFO}, 0, nullptr, N_("Use C++ typeinfo dynamic list"), TWO_DASHES},
    {{"dynamic-list", support::OPTION_REQUIRED_ARGUMENT, nullptr, OPTION_DYNAMIC_LIST}, 0, N_("FILE"), N_("Read dynamic list"), TWO_DASHES},
    {{"export-dynamic-symbol", support::OPTION_REQUIRED_ARGUMENT, nullptr, OPTION_EXPORT_DYNAMIC_SYMBOL}, 0, N_("SYMBOL"), N_("Export the specified symbol"), EXACTLY_TWO_DASHES},
    {{"export-dynamic-symbol-list", support::OPTION_REQUIRED_ARGUMENT, nullptr, OPTION_EXPORT_DYNAMIC_SYMBOL_LIST}, 0, N_("FILE"), N_("Read export dynamic symbol list"), EXACTLY_TWO_DASHES},
    {{"warn-common", support::OPTION_NO_ARGUMENT, nullptr, OPTION_WARN_COMMON}, 0, nullptr, N_("Warn about duplicate common symbols"), TWO_DASHES},
    {{"warn-constructors", support::OPTION_NO_ARGUMENT, nullptr, OPTION_WARN_CONSTRUCTORS}, 0, nullptr, N_("Warn if global constructors/destructors are seen"), TWO_DASHES},
    {{"warn-multiple-gp", support::OPTION_NO_ARGUMENT, nullptr, OPTION_WARN_MULTIPLE_GP}, 0, nullptr, N_("Warn if the multiple GP values are used"), TWO_DASHES},
    {{"warn-once", support::OPTION_NO_ARGUMENT, nullptr, OPTION_WARN_ONCE}, 0, nullptr, N_("Warn only once per undefined symbol"), TWO_DASHES},
    {{"warn-section-align", support::OPTION_NO_ARGUMENT, nullptr, OPTION_WARN_SECTION_ALIGN}, 0, nullptr, N_("Warn if start of section changes due to alignment"), TWO_DASHES},
    {{"warn-textrel", support::OPTION_NO_ARGUMENT, nullptr, OPTION_WARN_TEXTREL}, 0, nullptr, N_("Warn if outpout has DT_TEXTREL"), TWO_DASHES},
    {{"warn-shared-textrel", support::OPTION_NO_ARGUMENT, nullptr, OPTION_WARN_TEXTREL}, 0, nullptr, nullptr, NO_HELP},
    {{"warn-alternate-em", support::OPTION_NO_ARGUMENT, nullptr, OPTION_WARN_ALTERNATE_EM}, 0, nullptr, N_("Warn if an object has alternate ELF machine code"), TWO_DASHES},
    {{"warn-unresolved-symbols", support::OPTION_NO_ARGUMENT, nullptr, OPTION_WARN_UNRESOLVED_SYMBOLS}, 0, nullptr, N_("Report unresolved symbols as warnings"), TWO_DASHES},
    {{"error-unresolved-symbols", support::OPTION_NO_ARGUMENT, nullptr, OPTION_ERROR_UNRESOLVED_SYMBOLS}, 0, nullptr, N_("Report unresolved symbols as errors"), TWO_DASHES},
    {{"whole-archive", support::OPTION_NO_ARGUMENT, nullptr, OPTION_WHOLE_ARCHIVE}, 0, nullptr, N_("Include all objects from following archives"), TWO_DASHES},
    {{"wrap", support::OPTION_REQUIRED_ARGUMENT, nullptr, OPTION_WRAP}, 0, N_("SYMBOL"), N_("Use wrapper functions for SYMBOL"), TWO_DASHES},
    {{"ignore-unresolved-symbol", support::OPTION_REQUIRED_ARGUMENT, nullptr, OPTION_IGNORE_UNRESOLVED_SYMBOL}, 0, N_("SYMBOL"), N_("Unresolved SYMBOL will not cause an error or warning"), TWO_DASHES},
    {{"push-state", support::OPTION_NO_ARGUMENT, nullptr, OPTION_PUSH_STATE}, 0, nullptr, N_("Push state of flags governing input file handling"), TWO_DASHES},
    {{"pop-state", support::OPTION_NO_ARGUMENT, nullptr, OPTION_POP_STATE}, 0, nullptr, N_("Pop state of flags governing input file handling"), TWO_DASHES},
    {{"print-memory-usage", support::OPTION_NO_ARGUMENT, nullptr, OPTION_PRINT_MEMORY_USAGE}, 0, nullptr, N_("Report target memory usage"), TWO_DASHES},
    {{"orphan-handling", support::OPTION_REQUIRED_ARGUMENT, nullptr, OPTION_ORPHAN_HANDLING}, 0, N_("=MODE"), N_("Control how orphan sections are handled."), TWO_DASHES},
    {{"print-map-discarded", support::OPTION_NO_ARGUMENT, nullptr, OPTION_PRINT_MAP_DISCARDED}, 0, nullptr, N_("Show discarded sections in map file output (default)"), TWO_DASHES},
    {{"no-print-map-discarded", support::OPTION_NO_ARGUMENT, nullptr, OPTION_NO_PRINT_MAP_DISCARDED}, 0, nullptr, N_("Do not show discarded sections in map file output"), TWO_DASHES},
};

// How input sections are sorted when a script does not say ("--sort-section").
lang_sort_kind sort_section;

// The compiler plug-in host lives with the link process; until it is part
// of the program, "-plugin" is refused with a clear message.
void plugin_opt_plugin(const char *plugin) __attribute__((weak));
// Weak like plugin_opt_plugin above: with no definition linked in, the address is null, so the
// option cases compare it with nullptr before calling. A nonzero result is reported as a bad
// "-plugin-opt".
int plugin_opt_plugin_arg(const char *arg) __attribute__((weak));

namespace {

// Holds the last of "-Bsymbolic" and "-Bsymbolic-functions" seen. It is applied after the option
// loop, because it matters only for a shared library and "-shared" may come later on the line.
enum class symbolic_request { none, all, functions };
// The strongest dynamic list request seen. The list options leave data in place while
// "--dynamic-list-data" overwrites list, so data wins whatever the order of the options.
enum class dynamic_list_request { none, data, list };

// Codes returned for a short letter whose row has a long option with a code
// of its own.
int long_code_of_letter(int code) {
  // getopt returns the letter itself for "-E" but OPTION_EXPORT_DYNAMIC for "--export-dynamic";
  // mapping the letter lets the emulation and the switch deal with one code per option. 'v' is
  // left out on purpose of its behaviour: "-v" prints the version and goes on, while "--version"
  // exits.
  switch (code) {
    case 'E': return OPTION_EXPORT_DYNAMIC;
    case 'I': return OPTION_DYNAMIC_LINKER;
    case 'h': return OPTION_SONAME;
    default: return code;
  }
}

// "-rpath": a value already present as a whole entry is not added again.
void add_rpath(const char *path) {
  // The first value is copied to the heap, as later calls free the old string when they extend it.
  if (command_line.rpath == nullptr) {
    command_line.rpath = xstrdup(path);
    return;
  }
  // The length of the new path alone decides how much of an entry is compared, so a path that
  // itself contains separators is matched against a run of several entries.
  size_t length = strlen(path);
  for (const char *entry = command_line.rpath; entry != nullptr;) {
    // A match counts only if the entry ends right after it. With ':' as separator and
    // "/lib64:/usr/lib" stored, adding "/lib" agrees with the first four characters of "/lib64",
    // but the next one is '6', so "/lib" is still added. Reading entry[length] stays inside the
    // string because the characters before it were equal.
    if (strncmp(entry, path, length) == 0 &&
        (entry[length] == '\0' || entry[length] == config.rpath_separator))
      return;
    // Moves to the start of the next entry. When no separator is left, entry becomes null and the
    // loop ends without a duplicate found.
    entry = strchr(entry, config.rpath_separator);
    if (entry != nullptr) ++entry;
  }
  // concat takes strings and stops at a null pointer, so the one separator character is wrapped in
  // a string of its own.
  char separator[2] = {config.rpath_separator, '\0'};
  char *joined = concat(command_line.rpath, separator, path, nullptr);
  // The old value is freed only after concat has read it into the new string.
  free(command_line.rpath);
  command_line.rpath = joined;
}

// Appends to the link-time search path in command-line order. Unlike add_rpath it does not look
// for duplicates, so a directory given twice is stored twice.
void add_rpath_link(const char *path) {
  if (command_line.rpath_link == nullptr) {
    command_line.rpath_link = xstrdup(path);
    return;
  }
  char separator[2] = {config.rpath_separator, '\0'};
  char *joined = concat(command_line.rpath_link, separator, path, nullptr);
  free(command_line.rpath_link);
  command_line.rpath_link = joined;
}

// A number in C notation with nothing after it.
bool parse_c_number(const char *text, unsigned long *value) {
  // strtoul sets end to the first character it did not use; the return below judges the text by
  // that position, not by the number.
  char *end;
  errno = 0;
  *value = strtoul(text, &end, 0);
  // The first test rejects text without digits, such as an empty argument, and the second rejects
  // leftovers: "12k" leaves end at 'k' and fails. Base 0 picks the radix from the prefix, so
  // "0x10" gives 16 and "010" gives 8. The value is stored even when the result is false, so
  // callers must test the result first.
  return end != text && *end == '\0';
}

// Common path of "-r", "-i", "-Ur" and "--task-link". It refuses an output type chosen earlier on
// the line; the "-shared" and "-pie" cases make the opposite check, so the conflict is caught in
// either order.
void relocatable_output(bool build_constructors) {
  if (olib_link_pie(&link_info)) einfo(_("%F%P: -r and %s may not be used together\n"), "-pie");
  if (olib_link_dll(&link_info)) einfo(_("%F%P: -r and %s may not be used together\n"), "-shared");
  // Assigned, not accumulated, so the last of these options decides: "-Ur -r" ends with false and
  // "-r -Ur" with true.
  config.build_constructors = build_constructors;
  config.magic_demand_paged = 0;
  config.text_read_only = 0;
  // Takes effect from this point of the command line on. Inputs named before the option were added
  // while the old value was in force, and a later "-Bdynamic" turns the flag on again.
  input_flags.dynamic = false;
  link_info.output_type = type_relocatable;
}

// Opens a script file given by an option and parses it with the given
// entry; the file does not count as the linker script.
void parse_side_script(const char *name, input_type entry) {
  // The handle is taken before the open and put back right after it, before parsing starts. A
  // later "-T" copies saved_script_handle into previous_script_handle, and would otherwise pick up
  // a version script or dynamic list there.
  FILE *hold = saved_script_handle;
  tarqfile_open_command_file(name);
  saved_script_handle = hold;
  // yyparse takes no argument; this global selects what kind of text it should expect, so it has
  // to be set before each parse.
  parser_input = entry;
  yyparse();
}

// Handles "--section-start SECTION=ADDRESS". For ".text=1000" the name is ".text" and the address
// 0x1000, since the number is read in base 16 even without a prefix. The first '=' is the one that
// splits the argument.
void section_start_option(const char *argument) {
  const char *equals = strchr(argument, '=');
  if (equals == nullptr) einfo(_("%F%P: invalid argument to option \"--section-start\"\n"));
  // equals is not null here, because the %F message above does not return. An empty name ("=1000")
  // and an empty address (".text=") are both refused.
  if (equals == argument || equals[1] == '\0')
    einfo(_("%F%P: missing argument(s) to option \"--section-start\"\n"));
  const char *end;
  uint64_t address = olib_scan_vma(equals + 1, &end, 16);
  // Anything left after the number is fatal, so ".text=10zz" is refused instead of being taken as
  // 0x10.
  if (*end != '\0') einfo(_("%F%P: invalid hex number `%s'\n"), equals + 1);
  // The name is copied because in the argument it is followed by '=' and not by a terminator. The
  // null segment sets this apart from set_segment_start, which ties the address to a segment
  // record.
  lang_section_start(xstrndup(argument, size_t(equals - argument)), exp_intop(address), nullptr);
}

// Every accepted method sets both fields, so it overrides whatever earlier options said about
// either side; a later "--no-undefined" or "--allow-shlib-undefined" can still change one of them.
// As neither is RM_NOT_YET_SET afterwards, a following "-shared" leaves the choice alone.
void unresolved_symbols_option(const char *method) {
  if (strcmp(method, "ignore-all") == 0) {
    link_info.unresolved_in_objects = RM_IGNORE;
    link_info.unresolved_in_shared_libs = RM_IGNORE;
  } else if (strcmp(method, "report-all") == 0) {
    link_info.unresolved_in_objects = RM_DIAGNOSE;
    link_info.unresolved_in_shared_libs = RM_DIAGNOSE;
  } else if (strcmp(method, "ignore-in-object-files") == 0) {
    link_info.unresolved_in_objects = RM_IGNORE;
    link_info.unresolved_in_shared_libs = RM_DIAGNOSE;
  } else if (strcmp(method, "ignore-in-shared-libs") == 0) {
    link_info.unresolved_in_objects = RM_DIAGNOSE;
    link_info.unresolved_in_shared_libs = RM_IGNORE;
  } else {
    einfo(_("%F%P: bad --unresolved-symbols option: %s\n"), method);
  }
}

// The row that a word naming an option without its argument stands for:
// the last row with a required argument whose name, with the dashes the
// help shows, is the word.
const tarq_option *row_missing_argument(const char *word) {
  // Called only to choose between two error messages, after both getopt tables have rejected the
  // word. Walking from the end makes the last of several rows with the same name win.
  for (int i = tarq_option_count - 1; i >= 0; --i) {
    const tarq_option &row = tarq_options[i];
    // Rows with just a letter have no name to compare, and an option whose argument is optional or
    // absent cannot fail for want of one.
    if (row.opt.name == nullptr || row.opt.has_arg != support::OPTION_REQUIRED_ARGUMENT) continue;
    // The count of dashes must fit the spelling in the help. "-rpath" matches its one-dash row,
    // and "--output" its two-dash row; "--rpath" leaves "-rpath" to be compared with "rpath" and
    // finds nothing.
    size_t dashes = row.control == ONE_DASH ? 1 : 2;
    // A word with too few leading dashes is skipped before word + dashes is used, so that pointer
    // stays within the string.
    if (strlen(word) < dashes || strspn(word, "-") < dashes) continue;
    if (strcmp(word + dashes, row.opt.name) == 0) return &row;
  }
  return nullptr;
}

}  // namespace

// Serves "-Ttext", "-Tbss", "-Ttext-segment" and the like. "-Ttext 400000" makes or updates a
// segment record named "text" with value 0x400000 and sets the start of section ".text". The
// record keeps a pointer into section, so the caller must pass a string that lives as long as the
// list; the callers here pass literals.
void set_segment_start(const char *section, char *address) {
  const char *end;
  uint64_t value = olib_scan_vma(address, &end, 16);
  // A trailing character that is not part of the hexadecimal number ends the link before any
  // record is made or changed.
  if (*end != '\0') einfo(_("%F%P: invalid hex number `%s'\n"), address);
  const char *name = section + 1;  // without its leading '.'
  // Looks for a record of the same name first, so a repeated option reuses it and the list holds
  // one record per name.
  segment_type *segment = segments;
  while (segment != nullptr && strcmp(segment->name, name) != 0) segment = segment->next;
  if (segment == nullptr) {
    // A new record goes to the front of the list and starts as unused. It comes from stat_alloc
    // and is not freed in this code.
    segment = static_cast<segment_type *>(stat_alloc(sizeof(segment_type)));
    segment->name = name;
    segment->used = false;
    segment->next = segments;
    segments = segment;
  }
  // Set for found and new records alike, so the last of several "-Ttext" options gives the value.
  segment->value = value;
  lang_section_start(section, exp_intop(value), segment);
}

void parse_args(unsigned argc, char **argv) {
  // Short letters, then ':' or "::" for required or optional arguments; a
  // leading '-' returns words that are not options in order, as code 1.
  char *short_options = static_cast<char *>(xmalloc(2 + 3 * tarq_option_count));
  // One entry more than there are rows, for the all-null entry that ends a getopt table. The
  // letter string is sized in the same spirit: up to three characters per row (letter and two
  // colons), plus the leading '-' and the final terminator.
  auto *long_options = static_cast<long_option *>(xmalloc(sizeof(long_option) * (tarq_option_count + 1)));
  auto *really_long_options =
      static_cast<long_option *>(xmalloc(sizeof(long_option) * (tarq_option_count + 1)));
  // The three counts are tracked apart because a row may feed the letter string, one of the long
  // tables, or both; they are also handed to the emulation, which needs to know where its own
  // entries start.
  int short_count = 0, long_count = 0, really_long_count = 0;
  short_options[short_count++] = '-';
  for (const tarq_option &row : tarq_options) {
    // The letter and the long name of a row share one has_arg value. The "output" row adds "o:"
    // here and "output" with a required argument below, so both spellings treat their argument
    // alike.
    if (row.shortopt != 0) {
      short_options[short_count++] = row.shortopt;
      if (row.opt.has_arg == support::OPTION_REQUIRED_ARGUMENT) {
        short_options[short_count++] = ':';
      } else if (row.opt.has_arg == support::OPTION_OPTIONAL_ARGUMENT) {
        short_options[short_count++] = ':';
        short_options[short_count++] = ':';
      }
    }
    if (row.opt.name != nullptr) {
      // The main table is searched with getopt_long_only, which also accepts long names after one
      // dash. Keeping "omagic" out of it makes "-omagic" mean "-o" with the file name "magic",
      // while "--omagic" is found in the second table.
      if (row.control == EXACTLY_TWO_DASHES)
        really_long_options[really_long_count++] = row.opt;
      else
        long_options[long_count++] = row.opt;
    }
  }
  short_options[short_count] = '\0';
  // The tables are ended before the emulation gets them, so they are valid even if it adds
  // nothing.
  long_options[long_count] = long_option{nullptr, 0, nullptr, 0};
  really_long_options[really_long_count] = long_option{nullptr, 0, nullptr, 0};
  // The addresses of the pointers are passed, so the emulation can put other arrays in their
  // place. Nothing may keep the old pointers past this call; the parsing and the frees below use
  // the updated ones.
  tarqemul_add_options(short_count, &short_options, long_count, &long_options, really_long_count,
                       &really_long_options);

  // "-G" without a number after it means "--shared"; "-lNAME" is always a
  // library, never an abbreviation of a long option beginning with "l".
  for (unsigned i = 1; i < argc; ++i) {
    // Only the exact word "-G" is looked at. "-G 8" stays a size, "-G foo.o" and a final "-G"
    // become "--shared", and "-G8" is not touched.
    if (strcmp(argv[i], "-G") == 0 && (i + 1 >= argc || !support::is_digit(argv[i + 1][0])))
      argv[i] = const_cast<char *>("--shared");
    // "-lc" becomes "--library=c", while a bare "-l" with its name in the next word is left to the
    // short option. The new string is not freed, because the option's argument points into it.
    if (strncmp(argv[i], "-l", 2) == 0 && argv[i][2] != '\0') argv[i] = concat("--library=", argv[i] + 2, nullptr);
  }

  // Counts groups still open, so that a stray ')' can be refused and missing ends supplied after
  // the loop.
  int group_depth = 0;
  // The position in argv at which the current word was first looked at. Starting at -1 makes the
  // first pass differ from optind, so the emulation is asked about the first word too.
  int last_optind = -1;
  // The "-Y" directory list. It is held back until the loop ends so that its directories are added
  // after those of every "-L" option, wherever "-Y" stood.
  char *default_dirlist = nullptr;
  symbolic_request symbolic = symbolic_request::none;
  dynamic_list_request dynamic_list = dynamic_list_request::none;
  // Symbols from the "--export-dynamic-symbol" options gather here and not in
  // link_info.dynamic_list, because whether they are used depends on the final output type.
  olib_elf_dynamic_list *export_list = nullptr;
  // Incremented before use, so the "--defsym" texts are numbered from 1 when passed to
  // lex_redirect.
  unsigned defsym_count = 0;

  // The scanner keeps its position in a global; this puts it on the first word after the program
  // name.
  support::optind = 1;
  for (;;) {
    // Within a cluster such as "-sx" getopt returns 's' without moving optind, so the emulation is
    // asked once per word and not once per letter. When it takes a word itself, the loop starts
    // over without recording the position, and the next word is offered to it in turn.
    if (support::optind != last_optind) {
      if (tarqemul_parse_args(int(argc), argv)) continue;
      last_optind = support::optind;
    }
    // getopt's own messages are silenced, since a word that fails in the first table may still be
    // found in the second. The '?' case reports what both reject.
    support::opterr = 0;
    int longind;
    int code = support::getopt_long_only(int(argc), argv, short_options, long_options, &longind);
    // The failed attempt may have moved past the word, so the position is set back before the
    // second table is tried. "--output=a" takes this route: it is unknown to the main table and
    // comes back as 'o' from this one. The letter string holds just '-', so no short option can
    // match here.
    if (code == '?') {
      support::optind = last_optind;
      code = support::getopt_long(int(argc), argv, "-", really_long_options, &longind);
    }
    // Must come before the emulation sees the code, so that "-E" and "--export-dynamic" look the
    // same to its handler.
    code = long_code_of_letter(code);
    // The emulation is also offered -1 and '?', before the core acts on them. Its handler has to
    // return false for codes it does not own; a true result for -1 would keep the loop from ending
    // at the next line.
    if (tarqemul_handle_option(code)) continue;
    if (code == -1) break;

    const char *arg = support::optarg;
    switch (code) {
      case '?': {
        // Both tables failed on the word at the previous position.
        const char *word = argv[last_optind];
        // Both messages return, as they carry no %F; the hint that follows them is what ends the
        // process.
        if (row_missing_argument(word) != nullptr)
          einfo(_("%P: %s: missing argument\n"), word);
        else
          einfo(_("%P: unrecognized option '%s'\n"), word);
        einfo(_("%F%P: use the --help option for usage information\n"));
        break;
      }
      // Code 1 is getopt's answer for a word that is not an option, and optarg is then the word
      // itself. Adding the file at once keeps it in order with the options around it.
      case 1:
        lang_add_input_file(arg, lang_input_file_is_file_enum, nullptr);
        break;
      case 'a':
        // "shared" and "default" mean the same here. The setting is the one "-Bstatic" and
        // "-Bdynamic" change, so the last of all these options applies.
        if (strcmp(arg, "archive") == 0)
          input_flags.dynamic = false;
        else if (strcmp(arg, "shared") == 0 || strcmp(arg, "default") == 0)
          input_flags.dynamic = true;
        else
          einfo(_("%F%P: unrecognized -a option `%s'\n"), arg);
        break;
      case 'A': tarqfile_add_arch(arg); break;
      case 'b': lang_add_target(arg); break;
      case 'c':
        // In contrast to parse_side_script, saved_script_handle is not put back, so whatever the
        // open leaves in it stays.
        tarqfile_open_command_file(arg);
        parser_input = input_mri_script;
        yyparse();
        break;
      case 'd': command_line.force_common_definition = 1; break;
      case OPTION_DEPENDENCY_FILE: config.dependency_file = xstrdup(arg); break;
      case OPTION_FORCE_GROUP_ALLOCATION: command_line.force_group_allocation = 1; break;
      case 'e': lang_add_entry(arg, true); break;
      case OPTION_EXPORT_DYNAMIC: link_info.export_dynamic = 1; break;
      case OPTION_NO_EXPORT_DYNAMIC: link_info.export_dynamic = 0; break;
      case OPTION_NON_CONTIGUOUS_REGIONS: link_info.non_contiguous_regions = 1; break;
      case OPTION_NON_CONTIGUOUS_REGIONS_WARNINGS: link_info.non_contiguous_regions_warnings = 1; break;
      case OPTION_EB: command_line.endian = ENDIAN_BIG; break;
      case OPTION_EL: command_line.endian = ENDIAN_LITTLE; break;
      // The filters form an array ended by a null pointer. Its length is counted anew on each use,
      // and two slots beyond the count are requested: one for the new name, one for the
      // terminator. On the first use the count is 0 and two slots are allocated.
      case 'f': {
        size_t count = 0;
        if (command_line.auxiliary_filters != nullptr)
          while (command_line.auxiliary_filters[count] != nullptr) ++count;
        command_line.auxiliary_filters = static_cast<char **>(
            xrealloc(command_line.auxiliary_filters, (count + 2) * sizeof(char *)));
        command_line.auxiliary_filters[count] = const_cast<char *>(arg);
        command_line.auxiliary_filters[count + 1] = nullptr;
        break;
      }
      case 'F': command_line.filter_shlib = const_cast<char *>(arg); break;
      case 'g': break;
      // A separate word after "-G" starts with a digit by now, because the loop over argv turned
      // the other cases into "--shared". Text such as "-Gx" or "-G 8x" still gets here and is
      // fatal.
      case 'G': {
        unsigned long value;
        if (!parse_c_number(arg, &value)) einfo(_("%F%P: invalid number `%s'\n"), arg);
        g_switch_value = int(value);
        break;
      }
      // An empty name does not replace a good one. An empty name given first is stored for now, so
      // that a later real name can replace it; if none comes, it is dropped with a message after
      // the loop.
      case OPTION_SONAME:
        if (arg[0] == '\0' && command_line.soname != nullptr && command_line.soname[0] != '\0')
          einfo(_("%P: SONAME must not be empty string; keeping previous one\n"));
        else
          command_line.soname = const_cast<char *>(arg);
        break;
      // Naming an interpreter also cancels an earlier "--no-dynamic-linker", so the last of the
      // two options wins.
      case OPTION_DYNAMIC_LINKER:
        command_line.interpreter = const_cast<char *>(arg);
        link_info.no_interpreter = 0;
        break;
      case OPTION_NO_DYNAMIC_LINKER: link_info.no_interpreter = 1; break;
      case 'l': lang_add_input_file(arg, lang_input_file_is_l_enum, nullptr); break;
      case 'L': tarqfile_add_library_path(arg, 1); break;
      case OPTION_SYSROOT: break;  // read before parsing
      case 'm': break;             // read before parsing
      // The name "-" stands for standard output. It shares the field with "-Map", so whichever
      // option comes last decides where the map goes.
      case 'M': config.map_filename = const_cast<char *>("-"); break;
      // Differs from "-N" just in keeping text read-only; both give up demand paging and turn off
      // input_flags.dynamic for what follows.
      case 'n':
        config.text_read_only = 1;
        config.magic_demand_paged = 0;
        input_flags.dynamic = false;
        break;
      case 'N':
        config.text_read_only = 0;
        config.magic_demand_paged = 0;
        input_flags.dynamic = false;
        break;
      // Restores paging and read-only text but not input_flags.dynamic. After "-N --no-omagic"
      // shared libraries stay off until "-Bdynamic" or an equivalent option.
      case OPTION_NO_OMAGIC:
        config.text_read_only = 1;
        config.magic_demand_paged = 1;
        break;
      // The second argument tells the command line from a script: the MRI NAME command passes 1 to
      // the same function.
      case 'o': lang_add_output(arg, 0); break;
      // Any nonzero number turns optimization on, so "-O1" and "-O2" are equal. "-O0" turns it
      // off, and so does text without a leading number such as "-Os", for which strtoul gives 0.
      case 'O': link_info.optimize = strtoul(arg, nullptr, 0) != 0; break;
      case OPTION_OUT_IMPLIB: command_line.out_implib_filename = xstrdup(arg); break;
      case OPTION_PLUGIN:
        // Without a plug-in host the function's address is null; the %F message ends the process
        // before the call below would go through it.
        if (plugin_opt_plugin == nullptr) einfo(_("%F%P: %s: plugin support is not built in\n"), arg);
        plugin_opt_plugin(arg);
        break;
      case OPTION_PLUGIN_OPT:
        // The null test comes first so that the call is skipped when there is no host. A missing
        // host and a refused argument give the same message.
        if (plugin_opt_plugin_arg == nullptr || plugin_opt_plugin_arg(arg) != 0)
          einfo(_("%F%P: bad -plugin-opt option\n"));
        break;
      case OPTION_IGNORE: break;
      case 'q': link_info.emit_relocs = 1; break;
      // getopt moves optind past a word only when it has read the last letter. A plain "-r" or the
      // end of "-sr" therefore passes the test below, while "-rs" leaves optind at the word and is
      // refused as an unknown option.
      case 'i':
      case 'r':
        // A letter from inside a longer word ("-rpathX" read as -r -p ...).
        if (support::optind == last_optind) einfo(_("%F%P: unrecognised option: %s\n"), argv[support::optind]);
        relocatable_output(false);
        break;
      // An existing path that is not a directory is read for its symbols only. A directory, and
      // also a path that does not exist, is taken as a runtime search path instead.
      case 'R': {
        struct stat st;
        if (stat(arg, &st) == 0 && !S_ISDIR(st.st_mode))
          lang_add_input_file(arg, lang_input_file_is_symbols_only_enum, nullptr);
        else
          add_rpath(arg);
        break;
      }
      // The last strip option wins. With a relocatable output strip_all is weakened after the
      // loop, once the output type is known.
      case 's': link_info.strip = strip_all; break;
      case 'S': link_info.strip = strip_debugger; break;
      case OPTION_STRIP_DISCARDED: link_info.strip_discarded = 1; break;
      case OPTION_NO_STRIP_DISCARDED: link_info.strip_discarded = 0; break;
      // A counter, not a flag, so repeating "-t" raises the level.
      case 't': ++trace_files; break;
      // The earlier script's handle has to be copied before the open, which can change
      // saved_script_handle. It is available through previous_script_handle while the new script
      // is opened and parsed, and is cleared afterwards so that no later parse sees it.
      case 'T':
        previous_script_handle = saved_script_handle;
        tarqfile_open_script_file(arg);
        parser_input = input_script;
        yyparse();
        previous_script_handle = nullptr;
        break;
      // Just remembers the name, unlike "-T", which reads its file at this point of the line. The
      // last one given is kept.
      case OPTION_DEFAULT_SCRIPT: command_line.default_script = const_cast<char *>(arg); break;
      case 'u': tarqlang_add_undef(arg, true); break;
      case OPTION_REQUIRE_DEFINED_SYMBOL: tarqlang_add_require_defined(arg); break;
      // With a name, that section is added to those kept separate; without one, the flag for
      // orphan sections is set instead. The two forms are stored apart and do not cancel each
      // other.
      case OPTION_UNIQUE:
        if (arg != nullptr)
          lang_add_unique(arg);
        else
          config.unique_orphan_sections = 1;
        break;
      // Goes on into the "-Ur" case: task linking is a relocatable link that also builds the
      // constructor tables.
      case OPTION_TASK_LINK:
        link_info.task_link = 1;
        [[fallthrough]];
      case OPTION_UR:
        relocatable_output(true);
        break;
      // Prints and leaves at once, so options after it are not read. "-v" and "-V" below carry on
      // and set version_printed.
      case OPTION_VERSION:
        tarqversion(2);
        exit_success();
      case 'v':
        tarqversion(0);
        version_printed = 1;
        break;
      case 'V':
        tarqversion(1);
        version_printed = 1;
        break;
      case 'x': link_info.discard = discard_all; break;
      case 'X': link_info.discard = discard_l; break;
      case OPTION_DISCARD_NONE: link_info.discard = discard_none; break;
      case 'y': add_ysym(arg); break;
      // An argument such as "P,/usr/ccs/lib:/usr/lib" loses its "P," prefix and the rest is
      // copied. An earlier list is freed and replaced, not extended; free accepts the initial null
      // pointer.
      case 'Y':
        if (strncmp(arg, "P,", 2) == 0) arg += 2;
        free(default_dirlist);
        default_dirlist = xstrdup(arg);
        break;
      case '(':
        lang_enter_group();
        ++group_depth;
        break;
      case ')':
        // Refusing an end without a start keeps the depth from going below zero, which the closing
        // loop after the options relies on.
        if (group_depth == 0) einfo(_("%F%P: group ended before it began (--help for usage)\n"));
        lang_leave_group();
        --group_depth;
        break;
      case OPTION_ACCEPT_UNKNOWN_INPUT_ARCH: command_line.accept_unknown_input_arch = 1; break;
      case OPTION_NO_ACCEPT_UNKNOWN_INPUT_ARCH: command_line.accept_unknown_input_arch = 0; break;
      case OPTION_ADD_DT_NEEDED_FOR_DYNAMIC: input_flags.add_DT_NEEDED_for_dynamic = true; break;
      case OPTION_NO_ADD_DT_NEEDED_FOR_DYNAMIC: input_flags.add_DT_NEEDED_for_dynamic = false; break;
      case OPTION_ADD_DT_NEEDED_FOR_REGULAR: input_flags.add_DT_NEEDED_for_regular = true; break;
      case OPTION_NO_ADD_DT_NEEDED_FOR_REGULAR: input_flags.add_DT_NEEDED_for_regular = false; break;
      // The listed keywords are accepted and have no effect; any other word is fatal.
      case OPTION_ASSERT:
        if (strcmp(arg, "definitions") != 0 && strcmp(arg, "nodefinitions") != 0 &&
            strcmp(arg, "nosymbolic") != 0 && strcmp(arg, "pure-text") != 0)
          einfo(_("%F%P: unrecognized -assert option `%s'\n"), arg);
        break;
      // Like "--as-needed" and "--whole-archive", this changes input_flags, so it is part of what
      // "--push-state" saves and "--pop-state" brings back.
      case OPTION_CALL_SHARED: input_flags.dynamic = true; break;
      case OPTION_NON_SHARED: input_flags.dynamic = false; break;
      case OPTION_SYMBOLIC: symbolic = symbolic_request::all; break;
      case OPTION_SYMBOLIC_FUNCTIONS: symbolic = symbolic_request::functions; break;
      // The setting has three states: 1 and 0 are explicit choices, and a negative value means
      // that no option has spoken, which is resolved after the loop for relocatable output.
      case OPTION_CHECK_SECTIONS: command_line.check_section_addresses = 1; break;
      case OPTION_NO_CHECK_SECTIONS: command_line.check_section_addresses = 0; break;
      case OPTION_CREF:
        command_line.cref = 1;
        link_info.notice_all = 1;
        break;
      case OPTION_DEFSYM:
        // The argument itself becomes the parser's input in place of a file, with "--defsym" and
        // the running number to name it. It must be in place, and the entry chosen, before yyparse
        // runs.
        lex_redirect(arg, "--defsym", ++defsym_count);
        parser_input = input_defsym;
        yyparse();
        break;
      // "--demangle" and "--demangle=" both keep the current style. A named style is set globally,
      // and a later "--no-demangle" clears the flag without touching the style.
      case OPTION_DEMANGLE:
        demangling = 1;
        if (arg != nullptr && *arg != '\0') {
          demangling_style style = cplus_demangle_name_to_style(arg);
          if (style == demangling_unknown) einfo(_("%F%P: unknown demangling style `%s'\n"), arg);
          cplus_demangle_set_style(style);
        }
        break;
      case OPTION_DISABLE_MULTIPLE_DEFS_ABS: link_info.prohibit_multiple_absolute = 1; break;
      case OPTION_EMBEDDED_RELOCS: command_line.embedded_relocs = 1; break;
      case OPTION_WARN_FATAL: config.fatal_warnings = 1; break;
      case OPTION_NO_WARN_FATAL: config.fatal_warnings = 0; break;
      case OPTION_FINI: link_info.fini_function = arg; break;
      case OPTION_FORCE_EXE_SUFFIX: command_line.force_exe_suffix = 1; break;
      case OPTION_GC_SECTIONS: link_info.gc_sections = 1; break;
      case OPTION_NO_GC_SECTIONS: link_info.gc_sections = 0; break;
      case OPTION_PRINT_GC_SECTIONS: link_info.print_gc_sections = 1; break;
      case OPTION_NO_PRINT_GC_SECTIONS: link_info.print_gc_sections = 0; break;
      case OPTION_GC_KEEP_EXPORTED: link_info.gc_keep_exported = 1; break;
      // Zero is refused because a hash_table_size of 0 means that no size was chosen, as the
      // "--reduce-memory-overheads" case shows. %X marks the link as failed but returns, so the
      // remaining options are still read and the old size is kept.
      case OPTION_HASH_SIZE: {
        unsigned long value;
        if (!parse_c_number(arg, &value) || value == 0)
          einfo(_("%X%P: --hash-size needs a numeric argument\n"));
        else
          config.hash_table_size = value;
        break;
      }
      // No break is needed, since tarq_help ends with exit_success; if it ever returned, control
      // would run into the "-init" case.
      case OPTION_HELP: tarq_help();
      case OPTION_INIT: link_info.init_function = arg; break;
      // The name may be a directory, but it is not looked at until the output name is known after
      // the loop.
      case OPTION_MAP: config.map_filename = xstrdup(arg); break;
      case OPTION_NO_DEFINE_COMMON: link_info.inhibit_common_definition = 1; break;
      case OPTION_NO_DEMANGLE: demangling = 0; break;
      case OPTION_NO_KEEP_MEMORY: link_info.keep_memory = 0; break;
      case OPTION_NO_UNDEFINED: link_info.unresolved_in_objects = RM_DIAGNOSE; break;
      case OPTION_ALLOW_SHLIB_UNDEFINED: link_info.unresolved_in_shared_libs = RM_IGNORE; break;
      case OPTION_NO_ALLOW_SHLIB_UNDEFINED: link_info.unresolved_in_shared_libs = RM_DIAGNOSE; break;
      case OPTION_ALLOW_MULTIPLE_DEFINITION: link_info.allow_multiple_definition = 1; break;
      case OPTION_NO_UNDEFINED_VERSION: link_info.allow_undefined_version = 0; break;
      case OPTION_DEFAULT_SYMVER: link_info.create_default_symver = 1; break;
      case OPTION_DEFAULT_IMPORTED_SYMVER: link_info.default_imported_symver = 1; break;
      case OPTION_NO_WARN_MISMATCH: command_line.warn_mismatch = 0; break;
      case OPTION_NO_WARN_SEARCH_MISMATCH: command_line.warn_search_mismatch = 0; break;
      case OPTION_NO_WHOLE_ARCHIVE: input_flags.whole_archive = false; break;
      case OPTION_WHOLE_ARCHIVE: input_flags.whole_archive = true; break;
      case OPTION_NOINHIBIT_EXEC: force_make_executable = 1; break;
      case OPTION_NOSTDLIB: config.only_cmd_line_lib_dirs = 1; break;
      case OPTION_OFORMAT: lang_add_output_format(arg, nullptr, nullptr, 0); break;
      case OPTION_PRINT_OUTPUT_FORMAT: command_line.print_output_format = 1; break;
      // A configured sysroot is printed, an empty one prints nothing; both end the run
      // successfully without reading further options.
      case OPTION_PRINT_SYSROOT:
        if (*tarq_sysroot != '\0') printf("%s\n", tarq_sysroot);
        exit_success();
      case OPTION_REDUCE_MEMORY_OVERHEADS:
        link_info.reduce_memory_overheads = 1;
        // 1021 is a default used when no size has been set. An explicit "--hash-size" survives in
        // either order: given earlier it is not zero here, given later it overwrites 1021.
        if (config.hash_table_size == 0) config.hash_table_size = 1021;
        break;
      case OPTION_RELAX: link_info.relaxation = 0; break;
      case OPTION_NO_RELAX: link_info.relaxation = 2; break;
      case OPTION_RETAIN_SYMBOLS_FILE: add_keepsyms_file(arg); break;
      case OPTION_RPATH: add_rpath(arg); break;
      case OPTION_RPATH_LINK: add_rpath_link(arg); break;
      // Besides the output type, this fills in the policy for unresolved symbols, but only where
      // it is still RM_NOT_YET_SET. "--no-undefined -shared" and "-shared --no-undefined"
      // therefore both end with RM_DIAGNOSE for object files.
      case OPTION_SHARED:
        if (!config.has_shared) einfo(_("%F%P: -shared not supported\n"));
        if (olib_link_relocatable(&link_info)) einfo(_("%F%P: -r and %s may not be used together\n"), "-shared");
        link_info.output_type = type_dll;
        if (link_info.unresolved_in_objects == RM_NOT_YET_SET) link_info.unresolved_in_objects = RM_IGNORE;
        if (link_info.unresolved_in_shared_libs == RM_NOT_YET_SET)
          link_info.unresolved_in_shared_libs = RM_IGNORE;
        break;
      // Leaves the unresolved-symbol policy alone; if nothing else sets it, the step after the
      // loop makes it RM_DIAGNOSE.
      case OPTION_PIE:
        if (!config.has_shared) einfo(_("%F%P: -pie not supported\n"));
        if (olib_link_relocatable(&link_info)) einfo(_("%F%P: -r and %s may not be used together\n"), "-pie");
        link_info.output_type = type_pie;
        break;
      // The codes are 2 for descending and 1 for ascending. Descending is what the option means
      // without an argument, which is also how the "sort_common" spelling arrives, as its row
      // takes none.
      case OPTION_SORT_COMMON:
        if (arg == nullptr || strcmp(arg, "descending") == 0)
          config.sort_common = 2;
        else if (strcmp(arg, "ascending") == 0)
          config.sort_common = 1;
        else
          einfo(_("%F%P: invalid common section sorting option: %s\n"), arg);
        break;
      case OPTION_SORT_SECTION:
        if (strcmp(arg, "name") == 0)
          sort_section = lang_sort_by_name;
        else if (strcmp(arg, "alignment") == 0)
          sort_section = lang_sort_by_alignment;
        else
          einfo(_("%F%P: invalid section sorting option: %s\n"), arg);
        break;
      case OPTION_SPARE_DYNAMIC_TAGS: link_info.spare_dynamic_tags = unsigned(strtoul(arg, nullptr, 0)); break;
      // Without a size the limit is 1. Base 0 is passed here, where the section address options
      // pass 16.
      case OPTION_SPLIT_BY_FILE:
        config.split_by_file = arg != nullptr ? olib_scan_vma(arg, nullptr, 0) : 1;
        break;
      // Without a count the limit is 32768 relocations.
      case OPTION_SPLIT_BY_RELOC:
        config.split_by_reloc = arg != nullptr ? uint32_t(strtoul(arg, nullptr, 0)) : 32768;
        break;
      case OPTION_STATS: config.stats = 1; break;
      case OPTION_TARGET_HELP:
        tarqemul_list_emulation_options(stdout);
        exit_success();
      case OPTION_TRADITIONAL_FORMAT: link_info.traditional_format = 1; break;
      case OPTION_SECTION_START: section_start_option(arg); break;
      case OPTION_TBSS: set_segment_start(".bss", const_cast<char *>(arg)); break;
      case OPTION_TDATA: set_segment_start(".data", const_cast<char *>(arg)); break;
      case OPTION_TTEXT: set_segment_start(".text", const_cast<char *>(arg)); break;
      case OPTION_TTEXT_SEGMENT: set_segment_start(".text-segment", const_cast<char *>(arg)); break;
      case OPTION_TRODATA_SEGMENT: set_segment_start(".rodata-segment", const_cast<char *>(arg)); break;
      case OPTION_TLDATA_SEGMENT: set_segment_start(".ldata-segment", const_cast<char *>(arg)); break;
      case OPTION_UNRESOLVED_SYMBOLS: unresolved_symbols_option(arg); break;
      // report_plugin_symbols changes only when a number is given: "--verbose=2" turns it on,
      // "--verbose=1" turns it off, and plain "--verbose" leaves it as it was.
      case OPTION_VERBOSE:
        tarqversion(1);
        version_printed = 1;
        verbose = 1;
        overflow_cutoff_limit = -2;
        if (arg != nullptr) {
          unsigned long level;
          if (!parse_c_number(arg, &level)) einfo(_("%F%P: invalid number `%s'\n"), arg);
          report_plugin_symbols = level > 1;
        }
        break;
      case OPTION_VERSION_SCRIPT: parse_side_script(arg, input_version_script); break;
      case OPTION_VERSION_EXPORTS_SECTION: command_line.version_exports_section = const_cast<char *>(arg); break;
      // Overwrites a weaker list request without a test, whereas the list cases below check for
      // data first and leave it in place.
      case OPTION_DYNAMIC_LIST_DATA: dynamic_list = dynamic_list_request::data; break;
      case OPTION_DYNAMIC_LIST_CPP_TYPEINFO:
        lang_append_dynamic_list_cpp_typeinfo();
        if (dynamic_list != dynamic_list_request::data) dynamic_list = dynamic_list_request::list;
        break;
      case OPTION_DYNAMIC_LIST_CPP_NEW:
        lang_append_dynamic_list_cpp_new();
        if (dynamic_list != dynamic_list_request::data) dynamic_list = dynamic_list_request::list;
        break;
      case OPTION_DYNAMIC_LIST:
        // Tells the parser which list its entries go to. The same grammar entry serves two
        // options, so this must be set before each parse; "--export-dynamic-symbol-list" points it
        // at export_list instead.
        current_dynamic_list_p = &link_info.dynamic_list;
        parse_side_script(arg, input_dynamic_list);
        if (dynamic_list != dynamic_list_request::data) dynamic_list = dynamic_list_request::list;
        break;
      case OPTION_EXPORT_DYNAMIC_SYMBOL:
        // The one-symbol form builds its pattern directly, without the parser, and adds it to the
        // same list that the file form fills.
        lang_append_dynamic_list(&export_list, lang_new_vers_pattern(nullptr, xstrdup(arg), nullptr, false));
        break;
      case OPTION_EXPORT_DYNAMIC_SYMBOL_LIST:
        current_dynamic_list_p = &export_list;
        parse_side_script(arg, input_dynamic_list);
        break;
      case OPTION_WARN_COMMON: config.warn_common = 1; break;
      case OPTION_WARN_CONSTRUCTORS: config.warn_constructors = 1; break;
      case OPTION_WARN_MULTIPLE_GP: config.warn_multiple_gp = 1; break;
      case OPTION_WARN_ONCE: config.warn_once = 1; break;
      case OPTION_WARN_SECTION_ALIGN: config.warn_section_align = 1; break;
      case OPTION_WARN_TEXTREL: link_info.textrel_check = textrel_check_warning; break;
      case OPTION_WARN_ALTERNATE_EM: link_info.warn_alternate_machine = 1; break;
      case OPTION_WARN_UNRESOLVED_SYMBOLS: link_info.warn_unresolved = 1; break;
      case OPTION_ERROR_UNRESOLVED_SYMBOLS: link_info.warn_unresolved = 0; break;
      case OPTION_WRAP: add_wrap(arg); break;
      case OPTION_IGNORE_UNRESOLVED_SYMBOL: add_ignoresym(&link_info, arg); break;
      // The whole structure is copied, including its pushed pointer, before that pointer is set to
      // the copy. The saved states thus form a stack linked through pushed, and nested pushes need
      // no other bookkeeping.
      case OPTION_PUSH_STATE: {
        auto *saved = static_cast<lang_input_statement_flags *>(xmalloc(sizeof input_flags));
        *saved = input_flags;
        input_flags.pushed = saved;
        break;
      }
      case OPTION_POP_STATE: {
        lang_input_statement_flags *saved = input_flags.pushed;
        if (saved == nullptr) einfo(_("%F%P: no state pushed before popping\n"));
        // Copying the saved state back also restores its own pushed pointer, which makes the next
        // older state the top of the stack. The copy has to be made before the record is freed.
        input_flags = *saved;
        free(saved);
        break;
      }
      case OPTION_PRINT_MEMORY_USAGE: command_line.print_memory_usage = 1; break;
      // The words are compared without regard to case and stored as 0 for place, 1 for discard, 2
      // for warn and 3 for error.
      case OPTION_ORPHAN_HANDLING:
        if (strcasecmp(arg, "place") == 0)
          config.orphan_handling = 0;
        else if (strcasecmp(arg, "discard") == 0)
          config.orphan_handling = 1;
        else if (strcasecmp(arg, "warn") == 0)
          config.orphan_handling = 2;
        else if (strcasecmp(arg, "error") == 0)
          config.orphan_handling = 3;
        else
          einfo(_("%F%P: invalid argument to option \"--orphan-handling\"\n"));
        break;
      case OPTION_PRINT_MAP_DISCARDED: config.print_map_discarded = 1; break;
      case OPTION_NO_PRINT_MAP_DISCARDED: config.print_map_discarded = 0; break;
      // Reached by a code that getopt returned but that neither the emulation nor a case above
      // handles.
      default:
        einfo(_("%F%P: use the --help option for usage information\n"));
    }
  }

  // These may be the arrays the emulation put in place. Saved arguments point into the argv words
  // and not into these tables, so they outlive the frees.
  free(short_options);
  free(long_options);
  free(really_long_options);

  // Done after the loop because a later "-o" can still change output_filename. With an existing
  // directory "maps" and output "prog", "-Map=maps" becomes "maps/prog.map"; any other name is
  // used as given.
  if (config.map_filename != nullptr) {
    struct stat st;
    if (config.map_filename[0] == '\0') {
      einfo(_("%P: no file/directory name provided for map output; ignored\n"));
      config.map_filename = nullptr;
    } else if (stat(config.map_filename, &st) == 0 && S_ISDIR(st.st_mode)) {
      config.map_filename = concat(config.map_filename, "/", output_filename, ".map", nullptr);
    }
  }

  // An empty name is left here only if every "-soname" given was empty, since a real one replaces
  // it or is kept over it. Null then means that no name was requested.
  if (command_line.soname != nullptr && command_line.soname[0] == '\0') {
    einfo(_("%P: SONAME must not be empty string; ignored\n"));
    command_line.soname = nullptr;
  }

  // Closes open groups one by one, with a message for each. Two unmatched "(" options give two
  // messages and two calls, so the nesting in the statement list is complete.
  while (group_depth-- > 0) {
    einfo(_("%P: missing --end-group; added as last command line option\n"));
    lang_leave_group();
  }

  if (default_dirlist != nullptr) {
    // Splits the private copy in place at its colons. Empty parts are skipped, so "/a::/b" adds
    // "/a" and "/b"; a list without a colon is handled as a single part.
    for (char *part = default_dirlist;;) {
      char *colon = strchr(part, ':');
      if (colon != nullptr) *colon = '\0';
      // The part is copied because default_dirlist is freed right after the loop.
      if (*part != '\0') tarqfile_add_library_path(xstrdup(part), 1);
      if (colon == nullptr) break;
      part = colon + 1;
    }
    free(default_dirlist);
  }

  // What neither "-shared" nor an explicit option settled becomes an error report. This cannot be
  // done before the loop: "-shared" recognises an unset policy by RM_NOT_YET_SET.
  if (link_info.unresolved_in_objects == RM_NOT_YET_SET) link_info.unresolved_in_objects = RM_DIAGNOSE;
  if (link_info.unresolved_in_shared_libs == RM_NOT_YET_SET) link_info.unresolved_in_shared_libs = RM_DIAGNOSE;

  // For relocatable output the address check defaults to off, though an explicit
  // "--check-sections" is kept, and the collected export symbols are dropped.
  if (olib_link_relocatable(&link_info)) {
    if (command_line.check_section_addresses < 0) command_line.check_section_addresses = 0;
    export_list = nullptr;
  } else if (export_list != nullptr) {
    // An executable takes the export symbols as its dynamic list. A shared library does so only if
    // "-Bsymbolic", "-Bsymbolic-functions" or a dynamic list option was given as well; otherwise
    // the collected list is ignored.
    if (olib_link_executable(&link_info) ||
        (olib_link_dll(&link_info) &&
         (symbolic != symbolic_request::none || dynamic_list != dynamic_list_request::none))) {
      if (link_info.dynamic_list == nullptr)
        link_info.dynamic_list = export_list;
      else
        lang_append_dynamic_list(&link_info.dynamic_list, export_list->head.list);
      // Raises none to list so that the switch below turns the dynamic list on. For a shared
      // library this also means that "-Bsymbolic" combined with "--export-dynamic-symbol" works
      // through the list and does not set the symbolic flag.
      if (dynamic_list == dynamic_list_request::none) dynamic_list = dynamic_list_request::list;
    }
    export_list = nullptr;
  }

  // A dynamic list request takes precedence over both symbolic options, which are looked at only
  // in the last case.
  switch (dynamic_list) {
    case dynamic_list_request::data:
      link_info.dynamic_data = 1;
      link_info.dynamic = 1;
      break;
    case dynamic_list_request::list:
      link_info.dynamic = 1;
      break;
    case dynamic_list_request::none:
      // Outside a shared library the symbolic options are accepted and have no effect here.
      if (olib_link_dll(&link_info)) {
        if (symbolic == symbolic_request::all) {
          link_info.symbolic = 1;
          link_info.dynamic_list = nullptr;
        } else if (symbolic == symbolic_request::functions) {
          // Sets the same two flags as "--dynamic-list-data": data symbols stay on the dynamic
          // list, which leaves function references as the ones bound locally.
          link_info.dynamic_data = 1;
          link_info.dynamic = 1;
        }
      }
      break;
  }

  // Checked here and not when the options are read, because "-shared" may follow "-f" or "-F" on
  // the line.
  if (!olib_link_dll(&link_info)) {
    if (command_line.filter_shlib != nullptr) einfo(_("%F%P: -F may not be used without -shared\n"));
    if (command_line.auxiliary_filters != nullptr) einfo(_("%F%P: -f may not be used without -shared\n"));
  }

  // "-r -s" keeps the symbols relocations need: it strips debugging
  // symbols and, unless a discard option says otherwise, all locals.  A
  // plain "-r" keeps its locals (function names, mapping symbols).
  if (olib_link_relocatable(&link_info) && link_info.strip == strip_all) {
    link_info.strip = strip_debugger;
    // discard_sec_merge is the value that stands when none of "-x", "-X" and "--discard-none" was
    // given, since those set three other values. An explicit choice is therefore respected even
    // with "-s".
    if (link_info.discard == discard_sec_merge) link_info.discard = discard_all;
  }
}

// ---------------------------------------------------------------------------
// Help.

namespace {

// Prints one help entry for the rows from first up to but not including end: all their letters,
// then all their long names, then the text of the first row, which has to be the documented one.
// The help text starts at column 30.
void print_option_group(int first, int end) {
  int width = 2;
  printf("  ");
  const char *separator = "";
  for (int j = first; j < end; ++j) {
    const tarq_option &row = tarq_options[j];
    if (row.shortopt == 0 || row.control == NO_HELP) continue;
    // printf returns the number of characters written, which keeps the running width. For "  -s,
    // --strip-all" it goes from 2 to 4 to 17, so 13 spaces follow.
    width += printf("%s-%c", separator, row.shortopt);
    if (row.arg != nullptr) {
      if (row.opt.has_arg != support::OPTION_OPTIONAL_ARGUMENT) width += printf(" ");
      width += printf("%s", _(row.arg));
    }
    separator = ", ";
  }
  for (int j = first; j < end; ++j) {
    const tarq_option &row = tarq_options[j];
    if (row.opt.name == nullptr || row.control == NO_HELP) continue;
    // One dash comes from the format and the second is added for rows not marked ONE_DASH, giving
    // "-soname" but "--output".
    width += printf("%s-%s%s", separator, row.control == ONE_DASH ? "" : "-", row.opt.name);
    if (row.arg != nullptr) width += printf(" %s", _(row.arg));
    separator = ", ";
  }
  // An entry that already reaches column 30 gets its text on the next line; resetting the width
  // makes the padding below fill that line from its start.
  if (width >= 30) {
    printf("\n");
    width = 0;
  }
  for (; width < 30; ++width) putchar(' ');
  printf("%s\n", _(tarq_options[first].doc));
}

void print_elf_emulation_help(void) {
  // N_ only marks the strings for the message catalog and leaves them unchanged; the lookup
  // happens when they are printed, through _.
  static const char *const lines[] = {
      N_("  --tarq-generated-unwind-info  Generate exception handling info for PLT\n"),
      N_("  --no-tarq-generated-unwind-info\n"
         "                              Don't generate exception handling info for PLT\n"),
      N_("  --build-id[=STYLE]          Generate build ID note\n"),
      N_("  --compress-debug-sections=[none|zlib|zlib-gnu|zlib-gabi]\n"
         "                              Compress DWARF debug sections using zlib\n"),
      N_("                                Default: none\n"),
      N_("  -z common-page-size=SIZE    Set common page size to SIZE\n"),
      N_("  -z max-page-size=SIZE       Set maximum page size to SIZE\n"),
      N_("  -z defs                     Report unresolved symbols in object files\n"),
      N_("  -z muldefs                  Allow multiple definitions\n"),
      N_("  -z execstack                Mark executable as requiring executable stack\n"),
      N_("  -z noexecstack              Mark executable as not requiring executable stack\n"),
      N_("  -z globalaudit              Mark executable requiring global auditing\n"),
      N_("  --audit=AUDITLIB            Specify a library to use for auditing\n"),
      N_("  -Bgroup                     Selects group name lookup rules for DSO\n"),
      N_("  --disable-new-dtags         Disable new dynamic tags\n"),
      N_("  --enable-new-dtags          Enable new dynamic tags\n"),
      N_("  --eh-frame-hdr              Create .eh_frame_hdr section\n"),
      N_("  --no-eh-frame-hdr           Do not create .eh_frame_hdr section\n"),
      N_("  --exclude-libs=LIBS         Make all symbols in LIBS hidden\n"),
      N_("  --hash-style=STYLE          Set hash style to sysv/gnu/both.  Default: "),
  };
  for (const char *line : lines) printf("%s", _(line));
  // Completes the last line of the first array, which ends after "Default: " without a newline.
  // That entry must stay last if lines are added.
  printf("both\n");
  static const char *const z_lines[] = {
      N_("  -P AUDITLIB, --depaudit=AUDITLIB\n"
         "                              Specify a library to use for auditing dependencies\n"),
      N_("  -z combreloc                Merge dynamic relocs into one section and sort\n"),
      N_("  -z nocombreloc              Don't merge dynamic relocs into one section\n"),
      N_("  -z global                   Make symbols in DSO available for subsequently\n"
         "                                loaded objects\n"),
      N_("  -z initfirst                Mark DSO to be initialized first at runtime\n"),
      N_("  -z interpose                Mark object to interpose all DSOs but executable\n"),
      N_("  -z lazy                     Mark object lazy runtime binding (default)\n"),
      N_("  -z loadfltr                 Mark object requiring immediate process\n"),
      N_("  -z nocopyreloc              Don't create copy relocs\n"),
      N_("  -z nodefaultlib             Mark object not to use default search paths\n"),
      N_("  -z nodelete                 Mark DSO non-deletable at runtime\n"),
      N_("  -z nodlopen                 Mark DSO not available to dlopen\n"),
      N_("  -z nodump                   Mark DSO not available to dldump\n"),
      N_("  -z now                      Mark object non-lazy runtime binding\n"),
      N_("  -z origin                   Mark object requiring immediate $ORIGIN\n"
         "                                processing at runtime\n"),
      N_("  -z relro                    Create RELRO program header (default)\n"),
      N_("  -z norelro                  Don't create RELRO program header\n"),
      N_("  -z separate-code            Create separate code program header\n"),
      N_("  -z noseparate-code          Don't create separate code program header (default)\n"),
      N_("  -z common                   Generate common symbols with STT_COMMON type\n"),
      N_("  -z nocommon                 Generate common symbols with STT_OBJECT type\n"),
      N_("  -z stack-size=SIZE          Set size of stack segment\n"),
  };
  for (const char *line : z_lines) printf("%s", _(line));
  // The "(default)" marks follow the current setting, so options read before "--help" can move
  // them. After "--warn-textrel" the value is textrel_check_warning and none of the three lines
  // carries the mark.
  if (link_info.textrel_check == textrel_check_error)
    printf(_("  -z text                     Treat DT_TEXTREL in output as error (default)\n"));
  else
    printf(_("  -z text                     Treat DT_TEXTREL in output as error\n"));
  if (link_info.textrel_check == textrel_check_none) {
    printf(_("  -z notext                   Don't treat DT_TEXTREL in output as error (default)\n"));
    printf(_("  -z textoff                  Don't treat DT_TEXTREL in output as error (default)\n"));
  } else {
    printf(_("  -z notext                   Don't treat DT_TEXTREL in output as error\n"));
    printf(_("  -z textoff                  Don't treat DT_TEXTREL in output as error\n"));
  }
}

}  // namespace

// Called from the middle of option parsing, so it shows the state left by the options before
// "--help". It ends the process itself, and the caller counts on that.
void tarq_help(void) {
  printf(_("Usage: %s [options] file...\n"), program_name);
  printf(_("Options:\n"));
  for (int i = 0; i < tarq_option_count;) {
    // Can apply only to undocumented rows at the very start of the table, because later ones are
    // taken into the group of the documented row before them.
    if (tarq_options[i].doc == nullptr) {
      ++i;
      continue;
    }
    // The group runs to the next row with help text. For example, "Bdynamic", "dy" and
    // "call_shared" are consecutive rows, the first alone has text, and the three are printed as
    // one entry.
    int end = i + 1;
    while (end < tarq_option_count && tarq_options[end].doc == nullptr) ++end;
    print_option_group(i, end);
    i = end;
  }
  printf("  @FILE");
  // "  @FILE" takes 7 columns, so 23 spaces bring the text to column 30, in line with the entries
  // from print_option_group.
  for (int width = 7; width < 30; ++width) putchar(' ');
  printf(_("Read options from FILE\n"));

  printf(_("%s: supported targets:"), program_name);
  const char **targets = olib_target_list();
  // A null list is printed as no targets at all. Only the array is freed afterwards, not the names
  // it points to.
  for (const char **name = targets; name != nullptr && *name != nullptr; ++name) printf(" %s", *name);
  free(targets);
  printf("\n");

  printf(_("%s: supported emulations: "), program_name);
  tarqemul_list_emulations(stdout);
  printf("\n");

  printf(_("%s: emulation specific options:\n"), program_name);
  printf(_("ELF emulations:\n"));
  print_elf_emulation_help();
  tarqemul_list_emulation_options(stdout);
  printf("\n");
  printf(_("Report bugs to %s\n"), "<https://bugs.orvyn.example/tarq>");
  exit_success();
}
