// Shared state of the AArch64 target's parts: the processor feature
// selection, the lookup tables built at start-up, the register table, the
// instruction record the operand parser fills, and the operand-error report
// that decides which message a failing instruction gets.
#pragma once

#include "kiv/as.h"
#include "kiv/expr.h"
#include "olib/olib.h"
#include "opcodes/aarch64.h"

struct asm_hash_table;

// ---- Processor selection (options and directives) ----
extern int target_big_endian;
extern int aarch64_abi;  // 0 none chosen, 1 LP64, 2 ILP32
extern int verbose_error_p;
extern const aarch64_feature_set* mcpu_cpu_opt;
extern const aarch64_feature_set* march_cpu_opt;
extern aarch64_feature_set cpu_variant;
extern const aarch64_feature_set cpu_default;

enum : int { AARCH64_ABI_NONE = 0, AARCH64_ABI_LP64 = 1, AARCH64_ABI_ILP32 = 2 };

// Option codes of the long options -EB and -EL.
enum : int { OPTION_EB = 290, OPTION_EL = 291 };

int aarch64_parse_abi(const char* name);
int aarch64_parse_cpu(const char* text);
int aarch64_parse_arch(const char* text);
int aarch64_parse_features(const char* text, const aarch64_feature_set** where, int single);

void s_aarch64_arch(int);
void s_aarch64_cpu(int);
void s_aarch64_arch_extension(int);

// ---- Lookup tables ----
struct templates {
  const aarch64_opcode* opcode;
  templates* next;
};

extern asm_hash_table* aarch64_ops_hsh;
extern asm_hash_table* aarch64_cond_hsh;
extern asm_hash_table* aarch64_shift_hsh;
extern asm_hash_table* aarch64_sys_regs_hsh;
extern asm_hash_table* aarch64_pstatefield_hsh;
extern asm_hash_table* aarch64_sys_regs_ic_hsh;
extern asm_hash_table* aarch64_sys_regs_dc_hsh;
extern asm_hash_table* aarch64_sys_regs_at_hsh;
extern asm_hash_table* aarch64_sys_regs_tlbi_hsh;
extern asm_hash_table* aarch64_sys_regs_sr_hsh;
extern asm_hash_table* aarch64_reg_hsh;
extern asm_hash_table* aarch64_barrier_opt_hsh;
extern asm_hash_table* aarch64_nzcv_hsh;
extern asm_hash_table* aarch64_pldop_hsh;
extern asm_hash_table* aarch64_hint_opt_hsh;

extern const aarch64_name_value_pair nzcv_names[16];

// ---- Registers ----
enum reg_type : int {
  REG_TYPE_W,
  REG_TYPE_X,
  REG_TYPE_WSP,
  REG_TYPE_SP,
  REG_TYPE_WZR,
  REG_TYPE_XZR,
  REG_TYPE_B,
  REG_TYPE_H,
  REG_TYPE_S,
  REG_TYPE_D,
  REG_TYPE_Q,
  REG_TYPE_V,
  REG_TYPE_Z,
  REG_TYPE_P,
  REG_TYPE_X_SP,
  REG_TYPE_SVE_ADDR_BASE,
  REG_TYPE_INT_ZR,
  REG_TYPE_SVE_ADDR_OFFSET,
  REG_TYPE_INT_SP,
  REG_TYPE_INT_ZR_SP,
  REG_TYPE_FP_SCALAR,
  REG_TYPE_INT_ZR_FP_V,
  REG_TYPE_ANY,
  REG_TYPE_INT_ZR_SP_2,
  REG_TYPE_NONE,
  REG_TYPE_MAX
};

extern const uint32_t reg_type_masks[REG_TYPE_MAX];

struct register_entry {
  const char* name;
  uint8_t number;
  uint8_t type;
  uint8_t builtin;
};

extern const register_entry reg_names[];
extern const size_t reg_names_count;

// Element types of a register shape.
enum vector_el_type : int {
  NT_invtype = -1,
  NT_b = 0,
  NT_h,
  NT_s,
  NT_d,
  NT_q,
  NT_zero,
  NT_merge
};

enum : unsigned { NTA_HASTYPE = 1, NTA_HASINDEX = 2, NTA_HASVARWIDTH = 4 };

struct register_shape {
  int type;
  unsigned defined;
  int width;
  int64_t index;
};

const register_entry* parse_reg(char** text);
const register_entry* aarch64_addr_reg_parse(char** text, int expected,
                                             aarch64_opnd_qualifier* qualifier);
int parse_typed_reg(char** text, int expected, int* found_type, register_shape* shape,
                    bool in_list);
bool reg_name_p(const char* text, int expected);
const char* get_reg_expected_msg(int type);
const register_entry* insert_reg_alias(const char* name, int number, int type);
bool create_register_alias(char* newname, char* p);
int parse_vector_reg_list(char** text, int type, register_shape* shape);
void s_req(int);
void s_unreq(int);
int tc_aarch64_regname_to_dw2regnum(const char* name);
void aarch64_insert_register_table();

// ---- Instruction record and parse errors ----
struct aarch64_parse_error {
  aarch64_operand_error_kind kind;
  const char* error;
};

struct aarch64_reloc_request {
  olib_reloc_code type;
  asm_expression exp;
  int pc_rel;
  aarch64_opnd opnd;
  uint32_t flags;
  unsigned needs_inst_copy : 1;
};

// Bit of aarch64_reloc_request::flags: the immediate carried an explicit shift.
enum : uint32_t { FIXUP_F_HAS_EXPLICIT_SHIFT = 1 };

struct aarch64_instruction {
  aarch64_inst base;
  aarch64_parse_error parsing_error;
  int cond;
  aarch64_reloc_request reloc;
  unsigned gen_lit_pool : 1;
};

extern aarch64_instruction inst;

void set_syntax_error(const char* error);
void set_fatal_syntax_error(const char* error);
void set_recoverable_error(const char* error);
void set_default_error();
void first_error(const char* error);
void first_error_fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
void clear_error();
bool error_p();

bool parse_operands(char* text, const aarch64_opcode* opcode);
// Whether an operand of KIND fails at once on a register of REG_TYPE (a
// plain register operand of another class).
bool operand_refuses_register(aarch64_opnd kind, int reg_type);
bool my_get_expression(asm_expression* exp, char** text, int prefix_mode, int reject_absent);

// ---- Operand-error report ----
struct operand_error_record {
  const aarch64_opcode* opcode;
  aarch64_operand_error detail;
  operand_error_record* next;
};

void init_operand_error_report();
void add_operand_error_record(const operand_error_record* record);
void record_operand_error_info(const aarch64_opcode* opcode, aarch64_operand_error* detail);
void output_operand_error_report(const char* str, bool non_fatal_only);
void output_info(const char* format, ...) __attribute__((format(printf, 1, 2)));

// An address offset as the operand holds it (an int).  A value beyond the
// int range is held as the nearest int, which no encoding accepts, so that
// it is reported out of range instead of wrapping into range.
inline int address_offset_value(int64_t value) {
  return value < INT32_MIN ? INT32_MIN : value > INT32_MAX ? INT32_MAX : (int)value;
}

// Completes the field of an ADD/SUB immediate in an encoded word: a
// negative value flips ADD and SUB, a multiple of 4096 up to 0xfff000
// (without an explicit shift) takes LSL #12.  False when the value does not
// fit; the field is written anyway.
bool aarch64_apply_aimm(uint32_t* word, int64_t value, bool explicit_shift);
// Sets the immediate offset of the address operand at index of an
// instruction copy and encodes it: the scaled form when the offset fits,
// else the unscaled twin of a scaled unsigned-offset load or store.
// A null section encodes outside any instruction sequence.
bool aarch64_complete_address_offset(aarch64_inst* copy, int index, int64_t value, uint32_t* word,
                                     olib_section* section);
// Encodes MOV #value for the instruction copy as its first fitting alias.
// A null section encodes outside any instruction sequence.
bool aarch64_encode_mov_immediate(aarch64_inst* copy, int64_t value, uint32_t* word,
                                  olib_section* section);

// A fix-up of an instruction or marker: plain constant, symbol, sum and
// difference expressions go to the core directly, anything else through an
// expression symbol.
struct asm_fix;
struct asm_frag;
asm_fix* fix_new_aarch64(asm_frag* frag, int where, int size, asm_expression* exp, int pc_rel,
                         olib_reloc_code reloc);

// Whether the text (after a ':') starts with a relocation modifier this
// target knows, such as "lo12:".
bool aarch64_reloc_modifier_known(const char* text);

// Statement text of the current instruction (for messages).
const char* get_mnemonic_name(const char* str);

// ---- Literal pools and mapping symbols ----
enum aarch64_mapping_state : int { mapping_undefined = 0, mapping_data = 1, mapping_insn = 2 };

// Places a literal-load value in the pool of the current section and
// subsection for entries of `size` bytes and rewrites the expression to the
// pool symbol plus the entry's offset.  False when the pool is full.
bool insert_pool_literal(asm_expression* exp, unsigned size);
void s_ltorg(int);
void mapping_state(aarch64_mapping_state state);
void align_code_after_data();
void mapping_state_2(aarch64_mapping_state state, int back);
void make_mapping_symbol(aarch64_mapping_state state, valueT value, asm_frag* frag);
void make_mapping_symbol_in(olib_section* section, aarch64_mapping_state state, valueT value,
                            asm_frag* frag);
// For the code-alignment padding hook: marks the 1-3 zero bytes that go in
// front of the NOP words of `frag` (before they are appended to its fixed
// part) as data, and the NOPs after them as instructions.
void aarch64_mark_align_padding(olib_section* section, asm_frag* frag, offsetT zero_bytes);
void check_mapping_symbols(olib* obj, olib_section* sec, void* unused);
