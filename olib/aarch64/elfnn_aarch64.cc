// The AArch64 ELF back end, one description for the LP64 (ELFCLASS64) and
// ILP32 (ELFCLASS32) ABIs: relocation lookups over the two tables, the
// back-end records, the four target vectors, and the object hooks the
// assembler and the reader need.  Inside the back end relocations are named
// by generic code; the ELF type is only the file's spelling.
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "olib/aarch64/elf_aarch64.h"
#include "olib/aarch64/elf_aarch64_link.h"
#include "olib/aarch64/elfnn_aarch64_stubs.h"
#include "olib/elf/elf_target.h"
#include "olib/elf/elf_link.h"

using namespace elfc;

namespace {

// Sizes the reverse index in class_tables, which has one slot more so that type 1032 itself is a
// valid subscript. The ILP32 record carries the same array, although its types stop at 188.
constexpr unsigned MAX_TYPE = 1032;  // R_AARCH64_IRELATIVE

// One ABI's relocations, reached from two sides. `table` is indexed by generic code minus
// OLIB_RELOC_AARCH64_RELOC_START, and `type_index` leads from an ELF type number back to that
// index, 0 meaning that no entry has the type. The index is built by the first call of
// reloc_from_type, so code that needs it must take the record by non-const reference.
struct class_tables {
  const olib_howto *table;
  const olib_howto *none;
  unsigned max_type;
  unsigned type_index[MAX_TYPE + 1];
  bool filled;
};

// The max_type here decides which ELF types reloc_from_type accepts: up to 1032 for LP64 and up to
// 188 for ILP32, whose relocations have only eight bits for the type.
class_tables lp64 = {elf64_aarch64_howto_table, &elf64_aarch64_howto_none, MAX_TYPE, {}, false};
class_tables ilp32_tables = {elf32_aarch64_howto_table, &elf32_aarch64_howto_none, 188, {}, false};

// Target-independent codes and the AArch64 codes they stand for. howto_from_code searches this for
// codes outside the AArch64 range, whichever ABI is asked for.
constexpr struct {
  olib_reloc_code from, to;
} elf_aarch64_reloc_map[] = {
    {OLIB_RELOC_NONE, OLIB_RELOC_AARCH64_NONE},       {OLIB_RELOC_CTOR, OLIB_RELOC_AARCH64_64},
    {OLIB_RELOC_64, OLIB_RELOC_AARCH64_64},           {OLIB_RELOC_32, OLIB_RELOC_AARCH64_32},
    {OLIB_RELOC_16, OLIB_RELOC_AARCH64_16},           {OLIB_RELOC_64_PCREL, OLIB_RELOC_AARCH64_64_PCREL},
    {OLIB_RELOC_32_PCREL, OLIB_RELOC_AARCH64_32_PCREL}, {OLIB_RELOC_16_PCREL, OLIB_RELOC_AARCH64_16_PCREL},
};

// Finds the howto of a generic code by position: a code of RELOC_START + 7 reads table[7]. Codes
// outside the AArch64 range are first translated, so OLIB_RELOC_32 is looked up as
// OLIB_RELOC_AARCH64_32. Null means that this ABI has no such relocation; no error is set here,
// which is left to the callers.
const olib_howto *howto_from_code(const class_tables &c, olib_reloc_code code) {
  if (code < OLIB_RELOC_AARCH64_RELOC_START || code > OLIB_RELOC_AARCH64_RELOC_END) {
    bool found = false;
    for (const auto &m : elf_aarch64_reloc_map)
      if (m.from == code) {
        code = m.to;
        found = true;
        break;
      }
    if (!found) return nullptr;
  }
  // The AArch64 range is wider than the part backed by the table, so this second check must stand
  // between the translation and the subscript.
  if (code < OLIB_RELOC_AARCH64_NULL || code > OLIB_RELOC_AARCH64_IRELATIVE) return nullptr;
  const olib_howto *h = &c.table[code - OLIB_RELOC_AARCH64_RELOC_START];
  // Type 0 marks a slot this ABI leaves empty. NONE has type 0 too and would look empty, which is
  // why its howto is kept apart from the table and is tested for by code.
  if (h->type != 0) return h;
  if (code == OLIB_RELOC_AARCH64_NONE) return c.none;
  return nullptr;
}

// Turns the type number of a file into a generic code through type_index. A type within bounds
// that has no table entry gives RELOC_START + 0, which info_to_howto then has to pass through
// howto_from_code.
olib_reloc_code reloc_from_type(class_tables &c, olib *obj, unsigned r_type) {
  if (!c.filled) {
    // Slots 1 to 114 are the relocations; slot 0 stays out because index 0 means "no entry". The
    // max_type test keeps the write inside type_index. If two slots had the same type, the later
    // one would win.
    for (int r = 1; r <= 114; r++)
      if (c.table[r].type != 0 && c.table[r].type <= c.max_type) c.type_index[c.table[r].type] = unsigned(r);
    c.filled = true;
  }
  // LP64 has a second number, 256, for no relocation. In ILP32 the same number is above 188 and is
  // reported as unsupported below.
  if (r_type == 0 || (&c == &lp64 && r_type == 256)) return OLIB_RELOC_AARCH64_NONE;
  // r_type comes from the input file and may be any number, so it has to be checked before it is
  // used as a subscript.
  if (r_type > c.max_type) {
    _olib_error_handler("%pB: unsupported relocation type %#x", obj, r_type);
    olib_set_error(olib_error_bad_value);
    return OLIB_RELOC_AARCH64_NONE;
  }
  return olib_reloc_code(OLIB_RELOC_AARCH64_RELOC_START + c.type_index[r_type]);
}

// Compares without regard to case and passes over slots that have no name. The separate NONE howto
// is not searched, and a miss returns null without setting an error.
const olib_howto *name_lookup(const class_tables &c, const char *name) {
  for (int r = 1; r <= 114; r++)
    if (c.table[r].name && strcasecmp(c.table[r].name, name) == 0) return &c.table[r];
  return nullptr;
}

// Fills in the howto of a relocation read from a file. The type is the low 32 bits of r_info in
// ELF64 and the low 8 in ELF32: an ELF32 r_info of 0x502 is type 2 against symbol 5. With a null
// howto the error is set and the caller gets false.
bool info_to_howto(class_tables &c, olib *obj, olib_reloc *reloc, elf_internal_rela *rela, bool class64) {
  unsigned r_type = class64 ? unsigned(rela->r_info & 0xffffffff) : unsigned(rela->r_info & 0xff);
  if (r_type == 0) {
    reloc->howto = c.none;
    return true;
  }
  olib_reloc_code code = reloc_from_type(c, obj, r_type);
  reloc->howto = howto_from_code(c, code);
  if (!reloc->howto) {
    olib_set_error(olib_error_bad_value);
    _olib_error_handler("%pB: unsupported relocation type %#x", obj, r_type);
    return false;
  }
  return true;
}

// The reverse of howto_from_code, worked out from the address: &table[7] gives RELOC_START + 7.
// The howto must therefore point into the table of the same ABI; a copy, or one from the other
// ABI's table, gives RELOC_START, which stands for "not found".
olib_reloc_code code_from_howto(const class_tables &c, const olib_howto *howto) {
  if (howto == c.none) return OLIB_RELOC_AARCH64_NONE;
  if (howto >= &c.table[1] && howto <= &c.table[114])
    return olib_reloc_code(OLIB_RELOC_AARCH64_RELOC_START + (howto - c.table));
  return OLIB_RELOC_AARCH64_RELOC_START;
}

}  // namespace

const olib_howto *elf64_aarch64_howto_from_olib_reloc(olib_reloc_code code) { return howto_from_code(lp64, code); }
const olib_howto *elf32_aarch64_howto_from_olib_reloc(olib_reloc_code code) { return howto_from_code(ilp32_tables, code); }

// Unlike the plain conversion above, the lookup given to the target vector also sets
// olib_error_bad_value when there is no howto.
const olib_howto *elf64_aarch64_reloc_type_lookup(olib *, olib_reloc_code code) {
  const olib_howto *h = howto_from_code(lp64, code);
  if (!h) olib_set_error(olib_error_bad_value);
  return h;
}
const olib_howto *elf32_aarch64_reloc_type_lookup(olib *, olib_reloc_code code) {
  const olib_howto *h = howto_from_code(ilp32_tables, code);
  if (!h) olib_set_error(olib_error_bad_value);
  return h;
}
const olib_howto *elf64_aarch64_reloc_name_lookup(olib *, const char *name) { return name_lookup(lp64, name); }
const olib_howto *elf32_aarch64_reloc_name_lookup(olib *, const char *name) { return name_lookup(ilp32_tables, name); }
olib_reloc_code elf64_aarch64_olib_reloc_from_type(olib *obj, unsigned r_type) {
  return reloc_from_type(lp64, obj, r_type);
}
olib_reloc_code elf32_aarch64_olib_reloc_from_type(olib *obj, unsigned r_type) {
  return reloc_from_type(ilp32_tables, obj, r_type);
}
olib_reloc_code elf64_aarch64_olib_reloc_from_howto(const olib_howto *howto) { return code_from_howto(lp64, howto); }
olib_reloc_code elf32_aarch64_olib_reloc_from_howto(const olib_howto *howto) { return code_from_howto(ilp32_tables, howto); }
bool elf64_aarch64_info_to_howto(olib *obj, olib_reloc *reloc, elf_internal_rela *rela) {
  return info_to_howto(lp64, obj, reloc, rela, true);
}
bool elf32_aarch64_info_to_howto(olib *obj, olib_reloc *reloc, elf_internal_rela *rela) {
  return info_to_howto(ilp32_tables, obj, reloc, rela, false);
}

// This and the two functions after it let code shared by both ABIs choose the table at run time,
// where the target vectors have the choice built in.
olib_reloc_code elf_aarch64_reloc_from_type_of_any(bool ilp32, olib *obj, unsigned r_type) {
  return reloc_from_type(ilp32 ? ilp32_tables : lp64, obj, r_type);
}
const olib_howto *elf_aarch64_howto_of_any(bool ilp32, olib_reloc_code code) {
  return howto_from_code(ilp32 ? ilp32_tables : lp64, code);
}
// Gives 0 both for NONE and for a code the ABI lacks, so a caller that must tell them apart has to
// ask for the howto.
unsigned elf_aarch64_type_of(bool ilp32, olib_reloc_code code) {
  const olib_howto *h = howto_from_code(ilp32 ? ilp32_tables : lp64, code);
  return h ? h->type : 0;
}

// ---------------------------------------------------------------------------
// Object hooks.

bool elf64_aarch64_mkobject(olib *obj) {
  // Allocates the larger AArch64 private data and tags it AARCH64_ELF_DATA. That tag is what
  // recording_data and is_aarch64_elf_object check before the data is treated as AArch64's.
  return olib_elf_allocate_object(obj, sizeof(elf_aarch64_obj_data), AARCH64_ELF_DATA);
}

// Machine 0 is the default LP64 machine; the ILP32 hook below sets 32 instead. Neither hook turns
// a file down.
bool elf64_aarch64_object_p(olib *obj) {
  olib_default_set_arch_mach(obj, olib_arch_aarch64, 0);
  return true;
}
bool elf32_aarch64_object_p(olib *obj) {
  olib_default_set_arch_mach(obj, olib_arch_aarch64, 32);
  return true;
}

// Every section that has AArch64 section data, newest first: the objects
// that have such sections, newest first, each holding its own (see
// elf_aarch64_obj_data). An object's part leaves as a whole when its
// memory is about to go: at close, when its cached data is released, and
// when a recognition try that made it is refused or dropped. Sections an
// object no longer shows (a shared object's cleared list, a section taken
// off the chain) stay in their part until then, as their memory does.
namespace {

// Head of the doubly linked list of objects, joined through recorded_prev and recorded_next. An
// object is on it exactly while its recorded_sections is not null.
elf_aarch64_obj_data *sections_with_aarch64_elf_section_data;

// The cast holds for sections whose format_data was allocated by elf64_aarch64_new_section_hook,
// or by a caller at that size beforehand.
elf_aarch64_section_data *aarch64_section_data(const olib_section *sec) {
  return static_cast<elf_aarch64_section_data *>(sec->format_data);
}

// The object's AArch64 private data, when its private data is that (an
// archive's is its archive state; a handle not yet given a format has none).
elf_aarch64_obj_data *recording_data(olib *obj) {
  // The order matters: an archive's private data has another layout, so object_id may be read only
  // after the archive and null cases are ruled out.
  if (obj->format == olib_archive || obj->private_data == nullptr || elf_tdata(obj)->object_id != AARCH64_ELF_DATA)
    return nullptr;
  return reinterpret_cast<elf_aarch64_obj_data *>(obj->private_data);
}

void record_section_with_aarch64_elf_section_data(olib *obj, olib_section *sec) {
  elf_aarch64_obj_data *t = recording_data(obj);
  if (t == nullptr) return;
  // The first section puts the object at the head of the list. Later sections find
  // recorded_sections set and leave the object's links alone.
  if (t->recorded_sections == nullptr) {
    t->recorded_prev = nullptr;
    t->recorded_next = sections_with_aarch64_elf_section_data;
    if (t->recorded_next != nullptr) t->recorded_next->recorded_prev = t;
    sections_with_aarch64_elf_section_data = t;
  }
  // The section is pushed without a search for duplicates. Recording one twice would make the
  // chain loop, so each section is to be recorded once.
  aarch64_section_data(sec)->next_recorded = t->recorded_sections;
  t->recorded_sections = sec;
}

// Takes the object out of the list together with its whole section chain, in constant time however
// many sections it has. A second call finds recorded_sections null and does nothing, so the paths
// that release an object may overlap.
void unrecord_sections_of(olib *obj) {
  elf_aarch64_obj_data *t = recording_data(obj);
  if (t == nullptr || t->recorded_sections == nullptr) return;
  // An object without a predecessor is the head, so the head pointer itself has to move on.
  if (t->recorded_prev != nullptr)
    t->recorded_prev->recorded_next = t->recorded_next;
  else
    sections_with_aarch64_elf_section_data = t->recorded_next;
  if (t->recorded_next != nullptr) t->recorded_next->recorded_prev = t->recorded_prev;
  // Clearing this is what marks the object as off the list; a section recorded afterwards links it
  // in afresh.
  t->recorded_sections = nullptr;
  t->recorded_prev = t->recorded_next = nullptr;
}

// The clean-up of a recognition try whose state is dropped (it matched,
// then another target won or the file proved ambiguous): it runs with the
// try's private data in place.
void forget_dropped_try(olib *obj) { unrecord_sections_of(obj); }

// Recognition through the generic ELF readers. A try that fails leaves its
// sections to be released with the handle's memory: they leave the list
// here, with the try's private data still in place.
template <bool Class64>
olib_cleanup aarch64_object_p(olib *obj) {
  // A match returns this back end's own clean-up in place of the one the generic reader gave, so
  // that dropping the try later also takes its sections off the list.
  if ((Class64 ? olib_elf64_object_p(obj) : olib_elf32_object_p(obj)) != nullptr) return forget_dropped_try;
  unrecord_sections_of(obj);
  return nullptr;
}

template <bool Class64>
olib_cleanup aarch64_core_file_p(olib *obj) {
  // Core files make sections through the same hook, so they need the same handling on a match and
  // on a refusal.
  if ((Class64 ? olib_elf64_core_file_p(obj) : olib_elf32_core_file_p(obj)) != nullptr) return forget_dropped_try;
  unrecord_sections_of(obj);
  return nullptr;
}

}  // namespace

// Prepares a new section: AArch64 data first, then the generic ELF set-up, then the recording. The
// recording comes last so that a section whose set-up failed does not get on the list.
bool elf64_aarch64_new_section_hook(olib *obj, olib_section *sec) {
  // Data that is already there is kept. New data is zeroed and has the AArch64 size, which
  // aarch64_section_data relies on for its cast.
  if (!sec->format_data) {
    sec->format_data = olib_zalloc(obj, sizeof(elf_aarch64_section_data));
    if (!sec->format_data) return false;
  }
  if (!_olib_elf_new_section_hook(obj, sec)) return false;
  // A standard section (common, absolute ...) is no object's own.
  if (sec->owner == obj) record_section_with_aarch64_elf_section_data(obj, sec);
  return true;
}

// The list links live in the object's private data and in its sections' data, so they must be
// undone before the generic close releases that memory.
bool elf64_aarch64_close_and_cleanup(olib *obj) {
  unrecord_sections_of(obj);
  return _olib_elf_close_and_cleanup(obj);
}

// Releasing the cached data can take the sections with it, so the object leaves the list first, as
// it does on close.
bool elf64_aarch64_olib_free_cached_info(olib *obj) {
  unrecord_sections_of(obj);
  return _olib_free_cached_info(obj);
}

// Searches all recorded objects by comparing addresses. SEC itself is not read, so the question
// can be asked of a pointer whose section may already be gone. The cost grows with the number of
// recorded sections.
bool elf_aarch64_section_recorded(const olib_section *sec) {
  for (const elf_aarch64_obj_data *t = sections_with_aarch64_elf_section_data; t; t = t->recorded_next)
    for (const olib_section *s = t->recorded_sections; s; s = aarch64_section_data(s)->next_recorded)
      if (s == sec) return true;
  return false;
}

size_t elf_aarch64_recorded_section_count() {
  size_t count = 0;
  for (const elf_aarch64_obj_data *t = sections_with_aarch64_elf_section_data; t; t = t->recorded_next)
    for (const olib_section *s = t->recorded_sections; s; s = aarch64_section_data(s)->next_recorded) count++;
  return count;
}

// Claims just the AArch64 attributes section; false tells the generic reader that the type is not
// handled here.
static bool elf64_aarch64_section_from_shdr(olib *obj, elf_internal_shdr *hdr, const char *name, int index) {
  if (hdr->sh_type != SHT_AARCH64_ATTRIBUTES) return false;
  return _olib_elf_make_section_from_shdr(obj, hdr, name, index);
}

// The first call fixes the flags. After flags of 0 have been set, a call with 4 leaves the header
// at 0 and still returns true. An object without output data has nowhere to note the first call,
// so there each call takes effect.
bool elf64_aarch64_set_private_flags(olib *obj, unsigned flags) {
  elf_output_data *o = elf_tdata(obj)->o;
  bool init = o ? o->flags_init : false;
  if (!init || elf_elfheader(obj)->e_flags == flags) {
    elf_elfheader(obj)->e_flags = flags;
    if (o) o->flags_init = true;
  }
  return true;
}

static bool is_aarch64_elf_object(const olib *obj) {
  return olib_is_elf(obj) && elf_tdata(obj) != nullptr && elf_tdata(obj)->object_id == AARCH64_ELF_DATA;
}

// The first input that says anything about itself (flags, or a machine
// other than the default) decides the output's flags and machine; later
// inputs are taken as they come.
bool elf64_aarch64_merge_private_olib_data(olib *input, olib_link_info *info) {
  olib *output = info->output;
  // Byte order is compared before anything else, so a mismatch fails the merge even for an input
  // that is not AArch64 ELF.
  if (!_olib_generic_verify_endian_match(input, info)) return false;
  // With another kind of object on either side there are no AArch64 flags to carry over, which is
  // no error.
  if (!is_aarch64_elf_object(input) || !is_aarch64_elf_object(output)) return true;
  elf_output_data *o = elf_tdata(output)->o;
  if (o != nullptr && o->flags_init) return true;
  unsigned in_flags = elf_elfheader(input)->e_flags;
  // An input with the default machine and no flags leaves flags_init unset, so a later input can
  // still decide.
  if (input->arch_info->is_default && in_flags == 0) return true;
  elf_elfheader(output)->e_flags = in_flags;
  if (o != nullptr) o->flags_init = true;
  // The machine is copied only while the output still has the default one; a machine chosen
  // explicitly for the output stays. For example, an ILP32 input (machine 32) makes a default
  // output ILP32.
  if (input->arch_info->arch == output->arch_info->arch && output->arch_info->is_default)
    return output->target->set_arch_mach(output, input->arch_info->arch, input->arch_info->mach);
  return true;
}

// The ABI version is written after the generic set-up, so that 0 stands whatever that put there.
bool elf64_aarch64_init_file_header(olib *obj, olib_link_info *info) {
  if (!_olib_elf_init_file_header(obj, info)) return false;
  elf_elfheader(obj)->e_ident[EI_ABIVERSION] = 0;
  return true;
}

bool elf64_aarch64_is_target_special_symbol(olib *, olib_symbol *sym) {
  return olib_is_aarch64_special_symbol_name(sym->name, OLIB_SPECIAL_SYM_TYPE_ALL);
}

// Returns the size of the function SYM may start in SEC, or 0 when it starts none. *code_off is
// written only when the result is not 0.
uint64_t elf64_aarch64_maybe_function_sym(const olib_symbol *sym, olib_section *sec, uint64_t *code_off) {
  if ((sym->flags & (SYM_SECTION_SYM | SYM_FILE | SYM_OBJECT | SYM_THREAD_LOCAL | SYM_RELC | SYM_SRELC)) != 0 ||
      sym->section != sec)
    return 0;
  // These values stand for a symbol whose owner is not ELF: its size is unknown, and NOTYPE lets
  // it pass the type test below.
  uint64_t size = 0;
  unsigned type = STT_NOTYPE;
  if (sym->owner && olib_is_elf(sym->owner)) {
    auto *es = reinterpret_cast<const elf_symbol_type *>(sym);
    size = es->internal_elf_sym.st_size;
    type = st_type(es->internal_elf_sym.st_info);
  }
  if (!(sym->flags & SYM_SYNTHETIC) && type != STT_FUNC && type != STT_NOTYPE) return 0;
  // Local mapping symbols mark stretches of code and data rather than functions. They are often
  // NOTYPE, so the type test above lets them through and the name has to decide.
  if ((sym->flags & SYM_LOCAL) && olib_is_aarch64_special_symbol_name(sym->name, OLIB_SPECIAL_SYM_TYPE_ALL))
    return 0;
  *code_off = sym->value;
  // An unknown size is returned as 1, since 0 would mean "no function": a function with st_size 0
  // gives 1, one with st_size 64 gives 64. Synthetic symbols give 1 whatever size was read.
  if (size == 0 || (sym->flags & SYM_SYNTHETIC)) return 1;
  return size;
}

static bool elf64_aarch64_print_private_olib_data(olib *obj, void *ptr) {
  FILE *file = static_cast<FILE *>(ptr);
  _olib_elf_print_private_olib_data(obj, ptr);
  // No flag bit has a meaning to this back end, so any value but 0 is printed as unrecognised.
  uint64_t flags = elf_elfheader(obj)->e_flags;
  std::fprintf(file, "private flags = %lx:", (unsigned long)flags);
  if (flags) std::fprintf(file, "<Unrecognised flag bits set>");
  std::fputc('\n', file);
  return true;
}

// ---------------------------------------------------------------------------
// Back-end records and vectors.

namespace {

// The part of a back-end record that can be computed at compile time, which lets the static_assert
// below check its flags. It starts from the generic ELF record, so a field not set here keeps the
// generic value.
constexpr elf_backend_data aarch64_backend_data(bool class64) {
  elf_backend_data b = elf_generic_backend_data(class64);
  b.arch = olib_arch_aarch64;
  b.target_id = GENERIC_ELF_DATA;
  b.elf_machine_code = EM_AARCH64;
  // Segments are laid out for pages of up to 64 KiB, the largest AArch64 page size, while 4 KiB is
  // the common size. A smaller maximum could give files that systems with 64 KiB pages cannot
  // load.
  b.maxpagesize = 0x10000;
  b.minpagesize = b.commonpagesize = b.relropagesize = 0x1000;
  b.dynamic_sec_flags = 0x104103;
  b.elf_info_to_howto = class64 ? elf64_aarch64_info_to_howto : elf32_aarch64_info_to_howto;
  // One function serves REL and RELA alike, because info_to_howto looks at r_info and not at the
  // addend.
  b.elf_info_to_howto_rel = b.elf_info_to_howto;
  b.elf_backend_object_p = class64 ? elf64_aarch64_object_p : elf32_aarch64_object_p;
  b.elf_backend_section_from_shdr = elf64_aarch64_section_from_shdr;
  b.elf_backend_symbol_processing = elf64_aarch64_backend_symbol_processing;
  b.elf_backend_init_file_header = elf64_aarch64_init_file_header;
  b.maybe_function_sym = elf64_aarch64_maybe_function_sym;
  // Three reserved GOT words: 3 * 8 = 24 bytes in LP64 and 3 * 4 = 12 in ILP32.
  b.got_header_size = class64 ? 24 : 12;
  b.obj_attrs_section = ".ARM.attributes";
  b.obj_attrs_section_type = SHT_GNU_ATTRIBUTES;
  using namespace elf_bed_flag;
  // The PLT alignment is a small number packed into the same word as the flag bits, hence the
  // shift among the plain flags.
  b.flags = may_use_rela_p | default_use_rela_p | rela_plts_and_copies_p | rela_normal | dtrel_excludes_plt |
            want_got_plt | plt_readonly | (2u << plt_alignment_shift) | can_gc_sections | can_refcount |
            want_got_sym | want_dynbss | want_dynrelro | extern_protected_data;
  return b;
}

// The linker hooks are stored untyped, which a constant expression cannot
// do: they are added when the records are initialised.
elf_backend_data with_link_hooks(elf_backend_data b) {
  // LP64 and ILP32 get the same linker functions despite the elf64 in their names. What differs
  // between the ABIs at link time, such as GOT entry and relocation sizes, is kept in the link
  // hash table.
  b.check_relocs = elf_hook_of(elf64_aarch64_check_relocs);
  b.uncount_relocs = elf_hook_of(elf64_aarch64_uncount_relocs);
  b.elf_backend_create_dynamic_sections = elf_hook_of(elf64_aarch64_create_dynamic_sections);
  b.elf_backend_adjust_dynamic_symbol = elf_hook_of(elf64_aarch64_adjust_dynamic_symbol);
  b.elf_backend_copy_indirect_symbol = elf_hook_of(elf64_aarch64_copy_indirect_symbol);
  b.elf_backend_always_size_sections = elf_hook_of(elf64_aarch64_always_size_sections);
  b.elf_backend_size_dynamic_sections = elf_hook_of(elf64_aarch64_size_dynamic_sections);
  b.elf_backend_discard_info = elf_hook_of(elf64_aarch64_discard_info);
  b.elf_backend_relocate_section = elf_hook_of(elf64_aarch64_relocate_section);
  b.elf_backend_finish_dynamic_symbol = elf_hook_of(elf64_aarch64_finish_dynamic_symbol);
  b.elf_backend_finish_dynamic_sections = elf_hook_of(elf64_aarch64_finish_dynamic_sections);
  b.elf_backend_merge_symbol_attribute = elf_hook_of(elf64_aarch64_merge_symbol_attribute);
  b.plt_sym_val = elf64_aarch64_plt_sym_val;
  b.elf_backend_output_arch_local_syms = elf_hook_of(elf64_aarch64_output_arch_local_syms);
  b.elf_backend_write_section = elf_hook_of(elf64_aarch64_write_section);
  // Relocation and the erratum branches edit only the bytes they are given.
  b.flags |= elf_bed_flag::relocates_in_place;
  b.elf_backend_omit_section_dynsym = elf_hook_of(_olib_elf_omit_section_dynsym_default);
  b.elf_backend_init_index_section = elf_hook_of(_olib_elf_init_2_index_sections);
  b.elf_backend_reloc_type_class = elf_hook_of(elf64_aarch64_reloc_type_class);
  b.elf_hash_symbol = elf_hook_of(elf_aarch64_hash_symbol);
  b.parse_gnu_properties = elf_hook_of(_olib_aarch64_elf_parse_gnu_properties);
  b.merge_gnu_properties = elf_hook_of(elf64_aarch64_merge_gnu_properties);
  b.setup_gnu_properties = elf_hook_of(elf64_aarch64_link_setup_gnu_properties);
  b.fixup_gnu_properties = elf_hook_of(_olib_aarch64_elf_link_fixup_gnu_properties);
  return b;
}

// Both records read and write Linux core notes in the 64-bit layout.
elf_backend_data with_core_hooks(elf_backend_data b) {
  b.elf_backend_grok_prstatus = elf_hook_of(_olib_aarch64_elf_grok_prstatus);
  b.elf_backend_grok_psinfo = elf_hook_of(_olib_aarch64_elf_grok_psinfo);
  b.elf_backend_write_core_note = elf_hook_of(_olib_aarch64_elf_write_core_note);
  return b;
}

// Pins the packed flag word, so a change to the list above or to the bit positions stops the build
// until this value is changed too. relocates_in_place is not part of it, as with_link_hooks adds
// that bit later.
static_assert(aarch64_backend_data(true).flags == 0x043e46f8);
// These records may be filled in during start-up rather than at compile time, so static
// initialisers in other source files must not count on their contents.
const elf_backend_data elf64_aarch64_bed = with_core_hooks(with_link_hooks(aarch64_backend_data(true)));
const elf_backend_data elf32_aarch64_bed = with_core_hooks(with_link_hooks(aarch64_backend_data(false)));

// The CloudABI records differ only in the OS ABI of the file header.
elf_backend_data with_cloudabi_osabi(elf_backend_data b) {
  b.elf_osabi = 17;  // ELFOSABI_CLOUDABI
  return b;
}
// Copies of the finished records above. Initialisation within a source file runs from top to
// bottom, so these must stay below the records they copy.
const elf_backend_data elf64_aarch64_cloudabi_bed = with_cloudabi_osabi(elf64_aarch64_bed);
const elf_backend_data elf32_aarch64_cloudabi_bed = with_cloudabi_osabi(elf32_aarch64_bed);

// Builds a target vector at compile time. It takes the address of the back-end record without
// reading it, which is what allows a constinit vector to refer to a record filled in later.
constexpr olib_target aarch64_vector(const char *name, olib_endian order, const olib_target *alt, bool class64,
                                     bool cloudabi = false) {
  const elf_backend_data *bed = cloudabi ? (class64 ? &elf64_aarch64_cloudabi_bed : &elf32_aarch64_cloudabi_bed)
                                         : (class64 ? &elf64_aarch64_bed : &elf32_aarch64_bed);
  olib_target t = elf_target_vector(name, order, cloudabi ? 0 : 1, alt, bed, class64);
  t.check_format[olib_object] = class64 ? aarch64_object_p<true> : aarch64_object_p<false>;
  t.check_format[olib_core] = class64 ? aarch64_core_file_p<true> : aarch64_core_file_p<false>;
  t.set_format[olib_object] = elf64_aarch64_mkobject;
  // This hook puts sections on the recorded list, and the next two take them off again. The three
  // belong together: replacing one of the latter without unrecording would leave links into
  // released memory.
  t.new_section_hook = elf64_aarch64_new_section_hook;
  t.close_and_cleanup = elf64_aarch64_close_and_cleanup;
  t.free_cached_info = elf64_aarch64_olib_free_cached_info;
  t.merge_private_olib_data = elf64_aarch64_merge_private_olib_data;
  t.set_private_flags = elf64_aarch64_set_private_flags;
  t.print_private_olib_data = elf64_aarch64_print_private_olib_data;
  t.get_synthetic_symtab = elf64_aarch64_get_synthetic_symtab;
  t.is_target_special_symbol = elf64_aarch64_is_target_special_symbol;
  // Apart from the back-end record and the format checks, the relocation lookups are the only
  // entries set here that depend on the class.
  t.reloc_type_lookup = class64 ? elf64_aarch64_reloc_type_lookup : elf32_aarch64_reloc_type_lookup;
  t.reloc_name_lookup = class64 ? elf64_aarch64_reloc_name_lookup : elf32_aarch64_reloc_name_lookup;
  return elf_link_target(t, elf64_aarch64_link_hash_table_create, _olib_elf_link_check_relocs);
}

}  // namespace

// Each vector names its twin of the other byte order as the alternative. The pair can refer to
// each other because just the addresses are needed, and those are constants before either vector
// is initialised.
constinit const olib_target aarch64_elf64_le_vec =
    aarch64_vector("elf64-littleaarch64", OLIB_ENDIAN_LITTLE, &aarch64_elf64_be_vec, true);
constinit const olib_target aarch64_elf64_be_vec =
    aarch64_vector("elf64-bigaarch64", OLIB_ENDIAN_BIG, &aarch64_elf64_le_vec, true);
// The ILP32 pair: passing false selects the ELF32 readers, the 32-bit record and the ILP32
// relocation table.
constinit const olib_target aarch64_elf32_le_vec =
    aarch64_vector("elf32-littleaarch64", OLIB_ENDIAN_LITTLE, &aarch64_elf32_be_vec, false);
constinit const olib_target aarch64_elf32_be_vec =
    aarch64_vector("elf32-bigaarch64", OLIB_ENDIAN_BIG, &aarch64_elf32_le_vec, false);

// Made for CloudABI; in no target list, so nothing selects or recognises
// them.
constinit const olib_target aarch64_elf64_le_cloudabi_vec = aarch64_vector(
    "elf64-littleaarch64-cloudabi", OLIB_ENDIAN_LITTLE, &aarch64_elf64_be_cloudabi_vec, true, true);
// The alternative stays within the CloudABI set, so changing the byte order keeps the OS ABI of
// the file header.
constinit const olib_target aarch64_elf64_be_cloudabi_vec =
    aarch64_vector("elf64-bigaarch64-cloudabi", OLIB_ENDIAN_BIG, &aarch64_elf64_le_cloudabi_vec, true, true);
constinit const olib_target aarch64_elf32_le_cloudabi_vec = aarch64_vector(
    "elf32-littleaarch64-cloudabi", OLIB_ENDIAN_LITTLE, &aarch64_elf32_be_cloudabi_vec, false, true);
constinit const olib_target aarch64_elf32_be_cloudabi_vec =
    aarch64_vector("elf32-bigaarch64-cloudabi", OLIB_ENDIAN_BIG, &aarch64_elf32_le_cloudabi_vec, false, true);
