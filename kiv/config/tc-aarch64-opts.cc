// Start-up of the AArch64 target: command-line options, the ABI and byte
// order, the processor feature set every instruction is checked against,
// the output format name, the lookup tables built from the opcode library,
// and the .arch/.cpu/.arch_extension directives that change the feature set
// in the middle of a source.
//
// A feature set chosen by name points at a constant table row; extensions
// ("+crc", "+nofp") work on a fresh copy that lives to the end of the run.
#include <cctype>
#include <forward_list>
#include <string>

#include "kiv/config/tc-aarch64-target.h"
#include "kiv/config/tc-aarch64.h"
#include "kiv/hash.h"
#include "kiv/read.h"
#include "olib/archures.h"
#include "olib/targets.h"
#include "support/xmalloc.h"

// Keeps the processor, ABI and byte-order choices of a run and turns option or directive text into
// them. The option parsers move pointers (mcpu_cpu_opt, march_cpu_opt) or set small integers;
// md_begin later settles which pointer wins and copies its set into cpu_variant, the value that
// support checks read. The directives move mcpu_cpu_opt and then refresh cpu_variant themselves,
// so they build on what md_begin left. The order is therefore options, aarch64_after_parse_args,
// md_begin, then directives. md_begin also fills the hash tables in which the operand parser looks
// up names.
int target_big_endian = 0;
int aarch64_abi = AARCH64_ABI_NONE;
int verbose_error_p = 1;
// Null until -mcpu= or md_begin sets it. It points either at the value inside a constant table row
// or at a copy made by aarch64_parse_features, so it must not be written through or freed.
const aarch64_feature_set* mcpu_cpu_opt;
const aarch64_feature_set* march_cpu_opt;
// A copy of *mcpu_cpu_opt, taken by md_begin and after each successful directive. Moving the
// pointer alone changes nothing in the checks until this copy is refreshed.
aarch64_feature_set cpu_variant;
// The same bits as the "armv8-a" and "generic" rows below; md_begin uses it when neither -mcpu=
// nor -march= was given.
const aarch64_feature_set cpu_default = 0x60001;

asm_hash_table* aarch64_ops_hsh;
asm_hash_table* aarch64_cond_hsh;
asm_hash_table* aarch64_shift_hsh;
asm_hash_table* aarch64_sys_regs_hsh;
asm_hash_table* aarch64_pstatefield_hsh;
asm_hash_table* aarch64_sys_regs_ic_hsh;
asm_hash_table* aarch64_sys_regs_dc_hsh;
asm_hash_table* aarch64_sys_regs_at_hsh;
asm_hash_table* aarch64_sys_regs_tlbi_hsh;
asm_hash_table* aarch64_sys_regs_sr_hsh;
asm_hash_table* aarch64_reg_hsh;
asm_hash_table* aarch64_barrier_opt_hsh;
asm_hash_table* aarch64_nzcv_hsh;
asm_hash_table* aarch64_pldop_hsh;
asm_hash_table* aarch64_hint_opt_hsh;

// Each letter is upper case when its flag bit (N=3 .. V=0) is set.
const aarch64_name_value_pair nzcv_names[16] = {
    {"nzcv", 0},  {"nzcV", 1},  {"nzCv", 2},  {"nzCV", 3},  {"nZcv", 4},  {"nZcV", 5},
    {"nZCv", 6},  {"nZCV", 7},  {"Nzcv", 8},  {"NzcV", 9},  {"NzCv", 10}, {"NzCV", 11},
    {"NZcv", 12}, {"NZcV", 13}, {"NZCv", 14}, {"NZCV", 15},
};

namespace {

// An option that must match as a whole and stores a fixed value. The first letter of the name is
// compared with the option code and the rest with the argument: "mbig-endian" arrives as 'm' and
// "big-endian".
struct aarch64_option_table {
  const char* option;
  const char* help;
  int* var;
  int value;
  // Text for the warning shown when the option is used; null or empty means no warning.
  const char* deprecated;
};

const aarch64_option_table aarch64_opts[] = {
    {"mbig-endian", N_("assemble for big-endian"), &target_big_endian, 1, nullptr},
    {"mlittle-endian", N_("assemble for little-endian"), &target_big_endian, 0, nullptr},
    {"mverbose-error", N_("output verbose error messages"), &verbose_error_p, 1, nullptr},
    {"mno-verbose-error", N_("do not output verbose error messages"), &verbose_error_p, 0, nullptr},
    {nullptr, nullptr, nullptr, 0, nullptr},
};

struct aarch64_long_option_table {
  const char* option;
  const char* help;
  // Receives the text after the '=' and returns 1 when it was accepted, or 0 after reporting the
  // error.
  int (*func)(const char* subopt);
  const char* deprecated;
};

const aarch64_long_option_table aarch64_long_opts[] = {
    {"mabi=", N_("<abi name>\t  specify for ABI <abi name>"), aarch64_parse_abi, nullptr},
    {"mcpu=", N_("<cpu name>\t  assemble for CPU <cpu name>"), aarch64_parse_cpu, nullptr},
    {"march=", N_("<arch name>\t  assemble for architecture <arch name>"), aarch64_parse_arch,
     nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};

// One extension: its own bits, and the bits it needs directly. Indirect needs are not spelled out
// here, because the two closure functions below follow the rows until nothing changes.
struct aarch64_option_cpu_value_table {
  const char* name;
  aarch64_feature_set value;
  aarch64_feature_set require;
};

constexpr aarch64_feature_set F(uint64_t bits) { return bits; }

// Order matters: an abbreviated extension selects the first row it prefixes.
const aarch64_option_cpu_value_table aarch64_features[] = {
    {"crc", 0x80000, 0},
    {"crypto", 0xa00000000, AARCH64_FEATURE_SIMD},
    {"fp", 0x20000, 0},
    {"lse", 0x100000, 0},
    {"simd", 0x40000, AARCH64_FEATURE_FP},
    {"pan", 0x200000, 0},
    {"lor", 0x400000, 0},
    {"ras", 0x4000000, 0},
    {"rdma", 0x800000, AARCH64_FEATURE_SIMD},
    {"fp16", 0x2000000, AARCH64_FEATURE_FP},
    {"fp16fml", 0x1000000000, AARCH64_FEATURE_FP | AARCH64_FEATURE_F16},
    {"profile", 0x8000000, 0},
    {"sve", 0x10000000, AARCH64_FEATURE_SIMD | AARCH64_FEATURE_F16 | AARCH64_FEATURE_COMPNUM},
    {"tme", 0x2000000000000, 0},
    {"compnum", 0x40000000, AARCH64_FEATURE_SIMD | AARCH64_FEATURE_F16},
    {"rcpc", 0x20000000, 0},
    {"dotprod", 0x80000000, 0},
    {"sha2", 0x200000000, 0},
    {"sb", 0x10000000000, 0},
    {"predres", 0x20000000000, 0},
    {"aes", 0x800000000, 0},
    {"sm4", 0x100000000, 0},
    {"sha3", 0x400000000, AARCH64_FEATURE_SHA2},
    {"rng", 0x80000000000, 0},
    {"ssbs", 0x800000000000, 0},
    {"memtag", 0x1000000000000, 0},
    {"sve2", 0x10, AARCH64_FEATURE_SVE},
    {"sve2-sm4", 0x200, AARCH64_FEATURE_SVE2 | AARCH64_FEATURE_SM4},
    {"sve2-aes", 0x80, AARCH64_FEATURE_SVE2 | AARCH64_FEATURE_AES},
    {"sve2-sha3", 0x400, AARCH64_FEATURE_SVE2 | AARCH64_FEATURE_SHA3},
    {"sve2-bitperm", 0x100, AARCH64_FEATURE_SVE2},
    {"bf16", 0x4, 0},
    {"i8mm", 0x10000000000000, 0},
    {"f32mm", 0x20000000000000, AARCH64_FEATURE_SVE},
    {"f64mm", 0x40000000000000, AARCH64_FEATURE_SVE},
    {nullptr, 0, 0},
};

// A name with its complete feature set. In both tables "all" must remain the first row, since
// find_named_set leaves it out by position, and a row with a null name must end the table.
struct aarch64_named_feature_set {
  const char* name;
  aarch64_feature_set value;
};

const aarch64_named_feature_set aarch64_archs[] = {
    {"all", F(0xffffffffffffffff)},     {"armv8-a", F(0x60001)},
    {"armv8.1-a", F(0x1fe0001)},        {"armv8.2-a", F(0x5fe0021)},
    {"armv8.3-a", F(0x65fe0061)},       {"armv8.4-a", F(0x10e5fe0861)},
    {"armv8.5-a", F(0xf7f0e5fe0861)},   {"armv8.6-a", F(0x10f7f0e5fe0867)},
    {nullptr, 0},
};

const aarch64_named_feature_set aarch64_cpus[] = {
    {"all", F(0xffffffffffffffff)},
    {"cortex-a34", F(0xe0001)},
    {"cortex-a35", F(0xe0001)},
    {"cortex-a53", F(0xe0001)},
    {"cortex-a57", F(0xe0001)},
    {"cortex-a72", F(0xe0001)},
    {"cortex-a73", F(0xe0001)},
    {"cortex-a55", F(0xa7fe0021)},
    {"cortex-a75", F(0xa7fe0021)},
    {"cortex-a76", F(0xa7fe0021)},
    {"cortex-a76ae", F(0x8000a7fe0021)},
    {"cortex-a77", F(0x8000a7fe0021)},
    {"cortex-a65", F(0x8000a7fe0021)},
    {"cortex-a65ae", F(0x8000a7fe0021)},
    {"ares", F(0xaffe0021)},
    {"exynos-m1", F(0xa000e0001)},
    {"falkor", F(0xa008e0001)},
    {"neoverse-e1", F(0x8000a7fe0021)},
    {"neoverse-n1", F(0xaffe0021)},
    {"neoverse-n2", F(0x11fff0f7fe0975)},
    {"neoverse-v1", F(0x108c10fffe0865)},
    {"qdf24xx", F(0xa008e0001)},
    {"saphira", F(0x1aedfe0861)},
    {"thunderx", F(0xa000e0001)},
    {"vulcan", F(0xa01fe0001)},
    {"xgene-1", F(0x60001)},
    {"xgene1", F(0x60001)},
    {"xgene2", F(0xe0001)},
    {"generic", F(0x60001)},
    {nullptr, 0},
};

// Closure of a set under the requirements of its features: adding a feature
// adds everything it requires.
aarch64_feature_set feature_enable_set(aarch64_feature_set set) {
  // Rows may require features whose own rows come earlier, so one pass is not enough. Starting
  // from rdma (0x800000), the first pass adds SIMD (0x840000), the second lets the simd row add FP
  // (0x860000), and the third changes nothing and ends the loop. A row with several bits, such as
  // crypto, counts only when all of its bits are in the set.
  aarch64_feature_set previous;
  do {
    previous = set;
    for (const auto* row = aarch64_features; row->name; ++row)
      if ((row->value & set) == row->value) set |= row->require;
  } while (set != previous);
  return set;
}

// Closure the other way: removing a feature removes everything that needs it.
aarch64_feature_set feature_disable_set(aarch64_feature_set set) {
  // Here one shared bit is enough to pull a row in. Starting from fp, the simd row joins because
  // it requires FP, and then rdma joins because it requires SIMD. The result includes the starting
  // bits and is the mask to clear, not the set that remains.
  aarch64_feature_set previous;
  do {
    previous = set;
    for (const auto* row = aarch64_features; row->name; ++row)
      if (row->require & set) set |= row->value;
  } while (set != previous);
  return set;
}

// The name is a view because it is usually the part of a longer text before a '+', with no
// terminator of its own. The match is exact and case-sensitive; no match gives null.
const aarch64_named_feature_set* find_named_set(const aarch64_named_feature_set* table,
                                                std::string_view name, bool allow_all) {
  for (const auto* row = table; row->name; ++row) {
    if (!allow_all && row == table) continue;
    if (name == row->name) return row;
  }
  return nullptr;
}

// Handles "name" or "name+ext+noext". For "armv8-a+crc" the name is the first 7 characters, the
// row gives 0x60001, and the extension list turns a copy of it into 0xe0001. An empty name, as in
// "+crc", is reported as missing.
int parse_named_set(const char* text, const aarch64_named_feature_set* table,
                    const aarch64_feature_set** where, const char* missing, const char* unknown) {
  const char* plus = strchr(text, '+');
  size_t length = plus ? size_t(plus - text) : strlen(text);
  if (length == 0) {
    as_bad(missing, text);
    return 0;
  }
  const auto* row = find_named_set(table, std::string_view(text, length), true);
  if (!row) {
    as_bad(unknown, text);
    return 0;
  }
  *where = &row->value;
  // The pointer already names the table row at this point, and that is the set
  // aarch64_parse_features copies before it applies the list. The constant row itself is not
  // modified.
  if (plus) return aarch64_parse_features(plus, where, 0);
  return 1;
}

// A failed insertion is printed and the run goes on. The cast is needed because the table takes
// plain void pointers, while the rows are constants.
void hash_insert_checked(asm_hash_table* table, const char* key, const void* value) {
  if (hash_insert(table, key, const_cast<void*>(value)))
    printf(_("Internal Error:  Can't hash %s\n"), key);
}

// Inserts a name and, when it differs, a heap copy of its upper-case form.
void hash_insert_both_cases(asm_hash_table* table, const char* name, const void* value,
                            bool upper_only_if_different) {
  hash_insert_checked(table, name, value);
  char* upper = xstrdup(name);
  for (char* p = upper; *p; ++p) *p = (char)toupper((unsigned char)*p);
  // With the flag set, a name without lower-case letters is entered once. Without it the second
  // insertion is made unconditionally, so such callers should pass names that do contain
  // lower-case letters.
  if (upper_only_if_different && strcmp(upper, name) == 0) {
    free(upper);
    return;
  }
  hash_insert_checked(table, upper, value);
}

// Runs a directive handler with its operand (up to the first white space)
// cut out of the buffer; returns the operand, the saved character and its
// position for restore.
char* cut_operand(char*& end, char& saved) {
  char* name = input_line_pointer;
  end = name;
  while (*end && !isspace((unsigned char)*end)) ++end;
  // The terminator stays in the line buffer until the caller writes the saved character back. Both
  // callers do so on each of their exits, before the rest of the line is read; a new exit must do
  // the same or the line appears to end here.
  saved = *end;
  *end = 0;
  return name;
}

// Shared body of .arch and .cpu. Unlike the command line, a directive may not name "all". While
// the operand is being examined input_line_pointer stays at its start, so on an error
// ignore_rest_of_line skips the operand too.
void s_named_set(const aarch64_named_feature_set* table, const char* unknown) {
  char* end;
  char saved;
  char* name = cut_operand(end, saved);
  const char* plus = strchr(name, '+');
  size_t length = plus ? size_t(plus - name) : strlen(name);
  const auto* row = find_named_set(table, std::string_view(name, length), false);
  if (!row) {
    as_bad(unknown, name);
    *end = saved;
    ignore_rest_of_line();
    return;
  }
  // Both .arch and .cpu store here, even though -march= has its own variable: after md_begin this
  // is the pointer that counts, and a following .arch_extension starts from it.
  mcpu_cpu_opt = &row->value;
  if (plus && !aarch64_parse_features(plus, &mcpu_cpu_opt, 0)) {
    *end = saved;
    ignore_rest_of_line();
    return;
  }
  // Reached only once the extension list has been accepted, so a rejected list leaves the set used
  // for checking as it was.
  cpu_variant = *mcpu_cpu_opt;
  *end = saved;
  input_line_pointer = end;
  demand_empty_rest_of_line();
}

// Every extension list works on a fresh set that lives for the whole run
// (the option variables, and later directives, go on pointing at it); one
// owner keeps them all, so that none is lost when a variable moves on.
// At namespace scope, like all run state: a function's static would be
// constructed during a run, and again after a reset of the run's data.
std::forward_list<aarch64_feature_set> feature_sets;

aarch64_feature_set* new_feature_set(const aarch64_feature_set& from) {
  // A forward_list does not move its elements when another is added, so addresses handed out
  // earlier stay valid. A vector would break the option pointers as it grew.
  feature_sets.push_front(from);
  return &feature_sets.front();
}

}  // namespace

// Applies an extension list to a copy of **where and leaves *where pointing at that copy, also
// when the list is null or turns out to be wrong. From 0x60001, "+crc+nofp" first gives 0xe0001;
// removing fp then clears FP and SIMD, leaving 0x80001. Returns 0 after reporting an error.
int aarch64_parse_features(const char* text, const aarch64_feature_set** where, int single) {
  aarch64_feature_set* copy = new_feature_set(**where);
  *where = copy;
  if (!text) return 1;

  // Additions must come before removals. "+crc+nofp" passes, while "+nofp+crc" is refused, because
  // once an item has been removed the state no longer allows adding.
  enum class mode { either, adding, removing } state = mode::either;
  while (*text) {
    const char* item;
    const char* next;
    if (!single) {
      if (*text != '+') {
        as_bad(_("invalid architectural extension"));
        return 0;
      }
      item = text + 1;
      next = strchr(item, '+');
      if (!next) next = item + strlen(item);
    } else {
      // In single mode, used by .arch_extension, the whole operand is one item without a leading
      // '+'.
      item = text;
      next = text + strlen(text);
    }
    size_t length = size_t(next - item);
    bool removing = false;
    // Anything that starts with "no" is taken as a removal, so a new extension whose own name
    // began with these letters could not be added by name.
    if (length >= 2 && strncmp(item, "no", 2) == 0) {
      removing = true;
      item += 2;
      length -= 2;
      if (length == 0) {
        as_bad(_("missing architectural extension"));
        return 0;
      }
    } else if (length > 0) {
      if (state == mode::removing) {
        as_bad(_("must specify extensions to add before specifying those to remove"));
        return 0;
      }
    }
    if (length == 0) {
      as_bad(_("missing architectural extension"));
      return 0;
    }
    // The comparison covers only the length of the item, so "sha" selects sha2. For the same
    // reason a name must precede longer names that begin with it: were fp16 placed before fp,
    // "+fp" would select fp16.
    const aarch64_option_cpu_value_table* row = aarch64_features;
    for (; row->name; ++row)
      if (strncmp(row->name, item, length) == 0) break;
    if (!row->name) {
      as_bad(_("unknown architectural extension `%s'"), item);
      return 0;
    }
    if (removing) {
      *copy &= ~feature_disable_set(row->value);
      state = mode::removing;
    } else {
      *copy |= feature_enable_set(row->value);
      state = mode::adding;
    }
    text = next;
  }
  return 1;
}

// Each use replaces an earlier choice, so the last -mabi= wins. The names are case-sensitive, and
// on an error the earlier choice stands.
int aarch64_parse_abi(const char* name) {
  if (!*name) {
    as_bad(_("missing abi name `%s'"), name);
    return 0;
  }
  if (strcmp(name, "ilp32") == 0) {
    aarch64_abi = AARCH64_ABI_ILP32;
    return 1;
  }
  if (strcmp(name, "lp64") == 0) {
    aarch64_abi = AARCH64_ABI_LP64;
    return 1;
  }
  as_bad(_("unknown abi `%s'\n"), name);
  return 0;
}

// The CPU and the architecture are kept in separate variables, so the order of -mcpu= and -march=
// on the command line does not matter; md_begin prefers the CPU.
int aarch64_parse_cpu(const char* text) {
  return parse_named_set(text, aarch64_cpus, &mcpu_cpu_opt, _("missing cpu name `%s'"),
                         _("unknown cpu `%s'"));
}

int aarch64_parse_arch(const char* text) {
  return parse_named_set(text, aarch64_archs, &march_cpu_opt, _("missing architecture name `%s'"),
                         _("unknown architecture `%s'\n"));
}

// Returns 1 for an option it has dealt with and 0 for one it does not know or whose value was
// wrong. For -mcpu=cortex-a53 the code is 'm' and the argument "cpu=cortex-a53"; the long table
// matches "cpu=" and passes on "cortex-a53".
int md_parse_option(int code, const char* arg) {
  switch (code) {
    case OPTION_EB:
      target_big_endian = 1;
      return 1;
    case OPTION_EL:
      target_big_endian = 0;
      return 1;
    // Returned as not handled without searching the tables.
    case 'a':
      return 0;
    default:
      break;
  }
  for (const auto* row = aarch64_opts; row->option; ++row) {
    if (code != row->option[0]) continue;
    const char* rest = row->option + 1;
    // An option of a single letter has no argument, so a null argument matches only a row whose
    // name ends after its first letter.
    bool match = arg ? strcmp(arg, rest) == 0 : *rest == 0;
    if (!match) continue;
    if (row->deprecated && *row->deprecated)
      as_tsktsk(_("option `-%c%s' is deprecated: %s"), code, arg ? arg : "", _(row->deprecated));
    if (row->var) *row->var = row->value;
    return 1;
  }
  for (const auto* row = aarch64_long_opts; row->option; ++row) {
    if (code != row->option[0] || !arg) continue;
    size_t prefix = strlen(row->option + 1);
    if (strncmp(arg, row->option + 1, prefix) != 0) continue;
    if (row->deprecated && *row->deprecated)
      as_tsktsk(_("option `-%c%s' is deprecated: %s"), code, arg, _(row->deprecated));
    return row->func(arg + prefix);
  }
  return 0;
}

void md_show_usage(FILE* stream) {
  fprintf(stream, _(" AArch64-specific assembler options:\n"));
  for (const auto* row = aarch64_opts; row->option; ++row)
    if (row->help) fprintf(stream, "  -%-23s%s\n", row->option, _(row->help));
  // These names are printed without padding, because their help text starts with the placeholder
  // that belongs directly after the '='.
  for (const auto* row = aarch64_long_opts; row->option; ++row)
    if (row->help) fprintf(stream, "  -%s%s\n", row->option, _(row->help));
  fprintf(stream, _("  -EB                     assemble code for a big-endian cpu\n"));
  fprintf(stream, _("  -EL                     assemble code for a little-endian cpu\n"));
}

// Fills in the default only after the options have been read, so that an explicit -mabi= is kept.
void aarch64_after_parse_args() {
  if (aarch64_abi == AARCH64_ABI_NONE) aarch64_abi = AARCH64_ABI_LP64;
}

const char* elf64_aarch64_target_format() {
  // Anything other than ILP32 counts as 64-bit here, including an ABI that has not been chosen
  // yet.
  bool ilp32 = aarch64_abi == AARCH64_ABI_ILP32;
  if (target_big_endian) return ilp32 ? "elf32-bigaarch64" : "elf64-bigaarch64";
  return ilp32 ? "elf32-littleaarch64" : "elf64-littleaarch64";
}

void aarch64_create_tables() {
  asm_hash_table** tables[] = {
      &aarch64_ops_hsh,         &aarch64_cond_hsh,        &aarch64_shift_hsh,
      &aarch64_sys_regs_hsh,    &aarch64_pstatefield_hsh, &aarch64_sys_regs_ic_hsh,
      &aarch64_sys_regs_dc_hsh, &aarch64_sys_regs_at_hsh, &aarch64_sys_regs_tlbi_hsh,
      &aarch64_sys_regs_sr_hsh, &aarch64_reg_hsh,         &aarch64_barrier_opt_hsh,
      &aarch64_nzcv_hsh,        &aarch64_pldop_hsh,       &aarch64_hint_opt_hsh,
  };
  for (auto* table : tables) {
    *table = hash_new();
    if (!*table) as_fatal(_("virtual memory exhausted"));
  }

  // The first row of a mnemonic heads its list; later rows are linked right
  // after the head, so they are tried in reverse table order.
  for (const aarch64_opcode* opcode = aarch64_opcode_table; opcode->name; ++opcode) {
    // For three rows A, B and C of one mnemonic the list becomes A, C, B: A stays the entry in the
    // hash table, and each later node is put directly behind it. The nodes are not freed here.
    auto* node = static_cast<templates*>(xmalloc(sizeof(templates)));
    node->opcode = opcode;
    node->next = nullptr;
    auto* head = static_cast<templates*>(hash_find(aarch64_ops_hsh, opcode->name));
    if (!head) {
      hash_insert_checked(aarch64_ops_hsh, opcode->name, node);
    } else {
      node->next = head->next;
      head->next = node;
    }
  }

  for (const auto* row = aarch64_sys_regs; row->name; ++row)
    hash_insert_checked(aarch64_sys_regs_hsh, row->name, row);
  for (const auto* row = aarch64_pstatefields; row->name; ++row)
    hash_insert_checked(aarch64_pstatefield_hsh, row->name, row);
  const std::pair<asm_hash_table*, const aarch64_sys_ins_reg*> ins_tables[] = {
      {aarch64_sys_regs_ic_hsh, aarch64_sys_regs_ic},
      {aarch64_sys_regs_dc_hsh, aarch64_sys_regs_dc},
      {aarch64_sys_regs_at_hsh, aarch64_sys_regs_at},
      {aarch64_sys_regs_tlbi_hsh, aarch64_sys_regs_tlbi},
      {aarch64_sys_regs_sr_hsh, aarch64_sys_regs_sr},
  };
  for (const auto& [table, rows] : ins_tables)
    for (const auto* row = rows; row->name; ++row) hash_insert_checked(table, row->name, row);

  aarch64_insert_register_table();
  for (const auto& row : nzcv_names) hash_insert_checked(aarch64_nzcv_hsh, row.name, &row);

  for (const auto* row = aarch64_operand_modifiers; row->name; ++row)
    hash_insert_both_cases(aarch64_shift_hsh, row->name, row, false);

  for (const auto& cond : aarch64_conds)
    for (const char* name : cond.names) {
      // The names of a condition are synonyms that lead to the same row. The list ends at the
      // first null or empty name, and the break leaves only the inner loop.
      if (!name || !*name) break;
      hash_insert_both_cases(aarch64_cond_hsh, name, &cond, false);
    }

  // Rows 0, 4, 8 and 12 are unnamed encodings written as "#0x..".
  for (int i = 1; i < 16; ++i) {
    if (i % 4 == 0) continue;
    hash_insert_both_cases(aarch64_barrier_opt_hsh, aarch64_barrier_options[i].name,
                           &aarch64_barrier_options[i], false);
  }
  for (const auto& row : aarch64_prfops)
    if (row.name) hash_insert_both_cases(aarch64_pldop_hsh, row.name, &row, false);
  for (const auto* row = aarch64_hint_options; row->name; ++row)
    hash_insert_both_cases(aarch64_hint_opt_hsh, row->name, row, true);
}

void md_begin() {
#ifdef TOOLCHAIN_IN_PROCESS_RUNS
  // A process that assembles many sources (the fuzz target) builds the
  // tables once, before its first assembly, and puts back after each one
  // whatever the assembly changed in them (`.req` names, lookup order).
  if (!aarch64_ops_hsh)
#endif
    aarch64_create_tables();

  // The order of these lines sets the priority: -mcpu=, then -march=, then the default. Afterwards
  // the pointer is not null, which the directives rely on when they copy the set behind it.
  if (!mcpu_cpu_opt) mcpu_cpu_opt = march_cpu_opt;
  if (!mcpu_cpu_opt) mcpu_cpu_opt = &cpu_default;
  cpu_variant = *mcpu_cpu_opt;

  if (stdoutput && stdoutput->target && stdoutput->target->set_arch_mach)
    stdoutput->target->set_arch_mach(stdoutput, olib_arch_aarch64,
                                     aarch64_abi == AARCH64_ABI_ILP32 ? 32 : 0);
}

void s_aarch64_arch(int) { s_named_set(aarch64_archs, _("unknown architecture `%s'\n")); }

void s_aarch64_cpu(int) { s_named_set(aarch64_cpus, _("unknown cpu `%s'")); }

// Takes one extension name and applies it to the current set, so successive directives add up.
// Each use makes a new copy, and cpu_variant follows only when the name was accepted.
void s_aarch64_arch_extension(int) {
  char* end;
  char saved;
  char* name = cut_operand(end, saved);
  if (!aarch64_parse_features(name, &mcpu_cpu_opt, 1)) {
    *end = saved;
    ignore_rest_of_line();
    return;
  }
  cpu_variant = *mcpu_cpu_opt;
  *end = saved;
  input_line_pointer = end;
  demand_empty_rest_of_line();
}
