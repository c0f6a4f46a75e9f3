// The readable dump of an ELF object's private data: its program headers,
// its dynamic section (string-valued entries shown as strings from the
// dynamic string table) and its version definitions and references.  Back
// ends print their own e_flags after it.
#include <libintl.h>

#include <cstdio>
#include <cstdlib>

#include "olib/elf/elf_link.h"
#include "olib/elf/elf_olib.h"
#include "olib/elf/elf_segments.h"
#include "olib/elf/elf_versions.h"

// Looking texts up in the "olib" catalogue by name keeps the messages independent of whatever text
// domain the calling program has selected.
#define _(text) dgettext("olib", text)

namespace {

// One row maps a dynamic tag to its printed name. string_valued says that the entry's value is an
// offset into the dynamic string table, to be shown as text instead of as a hexadecimal number.
struct dtag_name {
  uint64_t tag;
  const char *name;
  bool string_valued;
};

// The table is searched from the top and the first match wins, so rows need no order. A tag
// missing here, such as 31, goes to the back end's hook and then to a plain number. Tag 0 needs no
// row because the dump stops at it.
constexpr dtag_name dtag_names[] = {
    {1, "NEEDED", true},          {2, "PLTRELSZ", false},        {3, "PLTGOT", false},
    {4, "HASH", false},           {5, "STRTAB", false},          {6, "SYMTAB", false},
    {7, "RELA", false},           {8, "RELASZ", false},          {9, "RELAENT", false},
    {10, "STRSZ", false},         {11, "SYMENT", false},         {12, "INIT", false},
    {13, "FINI", false},          {14, "SONAME", true},          {15, "RPATH", true},
    {16, "SYMBOLIC", false},      {17, "REL", false},            {18, "RELSZ", false},
    {19, "RELENT", false},        {20, "PLTREL", false},         {21, "DEBUG", false},
    {22, "TEXTREL", false},       {23, "JMPREL", false},         {24, "BIND_NOW", false},
    {25, "INIT_ARRAY", false},    {26, "FINI_ARRAY", false},     {27, "INIT_ARRAYSZ", false},
    {28, "FINI_ARRAYSZ", false},  {29, "RUNPATH", true},         {30, "FLAGS", false},
    {32, "PREINIT_ARRAY", false}, {33, "PREINIT_ARRAYSZ", false},
    {0x6ffffdf8, "CHECKSUM", false},  {0x6ffffdf9, "PLTPADSZ", false},  {0x6ffffdfa, "MOVEENT", false},
    {0x6ffffdfb, "MOVESZ", false},    {0x6ffffdfc, "FEATURE", false},   {0x6ffffdfd, "POSFLAG_1", false},
    {0x6ffffdfe, "SYMINSZ", false},   {0x6ffffdff, "SYMINENT", false},  {0x6ffffef5, "GNU_HASH", false},
    {0x6ffffefa, "CONFIG", true},     {0x6ffffefb, "DEPAUDIT", true},   {0x6ffffefc, "AUDIT", true},
    {0x6ffffefd, "PLTPAD", false},    {0x6ffffefe, "MOVETAB", false},   {0x6ffffeff, "SYMINFO", false},
    {0x6ffffff0, "VERSYM", false},    {0x6ffffff9, "RELACOUNT", false}, {0x6ffffffa, "RELCOUNT", false},
    {0x6ffffffb, "FLAGS_1", false},   {0x6ffffffc, "VERDEF", false},    {0x6ffffffd, "VERDEFNUM", false},
    {0x6ffffffe, "VERNEED", false},   {0x6fffffff, "VERNEEDNUM", false}, {0x7ffffffd, "AUXILIARY", true},
    {0x7ffffffe, "USED", false},      {0x7fffffff, "FILTER", true},
};

// Segment permission bits as the ELF standard defines them in p_flags.
constexpr uint64_t PF_X = 1, PF_W = 2, PF_R = 4;

// Prints two lines for each header from the table already held in the object's ELF data; nothing
// is read here, so there is no failure to report. An object without program headers gets no
// heading either.
void print_program_headers(olib *obj, FILE *f) {
  const elf_internal_phdr *p = elf_tdata(obj)->phdr;
  const unsigned count = elf_elfheader(obj)->e_phnum;
  if (p == nullptr || count == 0) return;
  std::fputs(_("\nProgram Header:\n"), f);
  for (unsigned i = 0; i < count; i++, p++) {
    char number[32];
    const char *type = get_segment_type(p->p_type);
    if (type == nullptr) {
      // An unnamed type is shown in hexadecimal. The buffer is declared in the loop body because
      // type may point into it until the line is printed; 32 bytes hold "0x" and 16 digits.
      std::snprintf(number, sizeof number, "0x%lx", static_cast<unsigned long>(p->p_type));
      type = number;
    }
    std::fprintf(f, "%8s off    0x", type);
    olib_fprintf_vma(obj, f, p->p_offset);
    std::fputs(" vaddr 0x", f);
    olib_fprintf_vma(obj, f, p->p_vaddr);
    std::fputs(" paddr 0x", f);
    olib_fprintf_vma(obj, f, p->p_paddr);
    // The alignment is shown as an exponent, so 0x1000 is printed as 2**12.
    std::fprintf(f, " align 2**%u\n", olib_log2(p->p_align));
    std::fputs("         filesz 0x", f);
    olib_fprintf_vma(obj, f, p->p_filesz);
    std::fputs(" memsz 0x", f);
    olib_fprintf_vma(obj, f, p->p_memsz);
    std::fprintf(f, " flags %c%c%c", (p->p_flags & PF_R) ? 'r' : '-', (p->p_flags & PF_W) ? 'w' : '-',
                 (p->p_flags & PF_X) ? 'x' : '-');
    // Bits beyond the three permissions follow as a hexadecimal number: p_flags 0x100005 prints
    // "r-x 100000".
    if ((p->p_flags & ~(PF_R | PF_W | PF_X)) != 0)
      std::fprintf(f, " %lx", static_cast<unsigned long>(p->p_flags & ~(PF_R | PF_W | PF_X)));
    std::fputc('\n', f);
  }
}

// Having no .dynamic section counts as success, since static objects have none. False means that
// the section or one of its strings could not be read; what was printed before that stays in the
// stream.
bool print_dynamic_section(olib *obj, FILE *f) {
  olib_section *s = olib_get_section_by_name(obj, ".dynamic");
  if (s == nullptr) return true;
  std::fputs(_("\nDynamic Section:\n"), f);
  uint8_t *contents = nullptr;
  if (!olib_malloc_and_get_section(obj, s, &contents)) return false;
  // Frees the contents on every way out from here on, including the false returns in the middle of
  // the loop.
  struct releaser {
    uint8_t *p;
    ~releaser() { std::free(p); }
  } release{contents};
  const unsigned elfsec = _olib_elf_section_from_olib_section(obj, s);
  if (elfsec == elfc::SHN_BAD) return false;
  // The sh_link field of a dynamic section's header is the index of its string table, which the
  // string-valued entries below are looked up in.
  const unsigned link = elf_elfsections(obj)[elfsec]->sh_link;
  const elf_size_info *size_info = get_elf_backend_data(obj)->s;
  const uint64_t entry_size = size_info->dyn_size;
  const uint64_t size = s->size;
  // An entry size of zero would never advance, so it ends the loop at once. Comparing with the
  // bytes left also drops an incomplete last entry: with size 40 and entries of 16, offsets 0 and
  // 16 are read and the last 8 bytes are ignored.
  for (uint64_t off = 0; entry_size != 0 && size - off >= entry_size && off <= size; off += entry_size) {
    elf_internal_dyn dyn;
    size_info->swap_dyn_in(obj, contents + off, &dyn);
    // Tag 0 is DT_NULL, the end of the table; whatever follows it in the section is spare room and
    // is not shown.
    if (dyn.d_tag == 0) break;
    const char *name = nullptr;
    bool string_valued = false;
    for (const dtag_name &row : dtag_names)
      if (row.tag == dyn.d_tag) {
        name = row.name;
        string_valued = row.string_valued;
        break;
      }
    char number[32];
    if (name == nullptr) {
      using target_dtag_fn = const char *(*)(olib *, uint64_t);
      // The back end is asked only about tags the table lacks, so it cannot rename a common one. A
      // missing hook, a null name and an empty name all end in the tag's number.
      auto hook = elf_hook_as<target_dtag_fn>(get_elf_backend_data(obj)->elf_backend_get_target_dtag);
      if (hook != nullptr) name = hook(obj, dyn.d_tag);
      if (name == nullptr || *name == '\0') {
        std::snprintf(number, sizeof number, "%#lx", static_cast<unsigned long>(dyn.d_tag));
        name = number;
      }
    }
    std::fprintf(f, "  %-20s ", name);
    if (string_valued) {
      const char *text = "";
      // Offset 0 is shown as an empty string without a lookup. The lookup takes a 32-bit offset,
      // so a larger value is refused here, as the cast would cut it down to some other string's
      // offset.
      if (dyn.d_un != 0) {
        if (dyn.d_un > UINT32_MAX) return false;
        text = olib_elf_string_from_elf_section(obj, link, static_cast<unsigned>(dyn.d_un));
        if (text == nullptr) return false;
      }
      std::fprintf(f, "%s", text);
    } else {
      std::fputs("0x", f);
      olib_fprintf_vma(obj, f, dyn.d_un);
    }
    std::fputc('\n', f);
  }
  return true;
}

// Names may be null, and passing null to a %s conversion is undefined, so every version name
// printed below goes through here.
const char *or_corrupt(const char *name) { return name != nullptr ? name : "<corrupt>"; }

bool print_versions(olib *obj, FILE *f) {
  elf_obj_data *t = elf_tdata(obj);
  // The version tables are parsed only if a section for one exists and its parsed form is still
  // missing; tables that were already loaded are used as they are.
  if (((t->dynverdef_section != 0 && t->verdef == nullptr) || (t->dynverref_section != 0 && t->verref == nullptr)) &&
      !_olib_elf_slurp_version_tables(obj, false))
    return false;
  if (t->verdef != nullptr && t->cverdefs != 0) {
    std::fputs(_("\nVersion definitions:\n"), f);
    for (auto *d = static_cast<elf_internal_verdef *>(t->verdef); d != nullptr; d = d->vd_nextdef) {
      std::fprintf(f, "%d 0x%2.2x 0x%8.8lx %s\n", d->vd_ndx, d->vd_flags, static_cast<unsigned long>(d->vd_hash),
                   or_corrupt(d->vd_nodename));
      // By the ELF format the first auxiliary entry repeats the definition's own name, printed
      // above, and the others name its parents. The loop therefore starts at 1: a vd_cnt of 3
      // prints two parents on a tabbed line.
      if (d->vd_auxptr != nullptr && d->vd_cnt > 1) {
        std::fputc('\t', f);
        for (unsigned i = 1; i < d->vd_cnt; i++) std::fprintf(f, "%s ", or_corrupt(d->vd_auxptr[i].vda_nodename));
        std::fputc('\n', f);
      }
    }
  }
  if (t->verref != nullptr) {
    std::fputs(_("\nVersion References:\n"), f);
    for (auto *n = static_cast<elf_internal_verneed *>(t->verref); n != nullptr; n = n->vn_nextref) {
      std::fprintf(f, _("  required from %s:\n"), or_corrupt(n->vn_filename));
      // Each needed version shows its hash, its flags, its version index (vna_other) and its name.
      for (const elf_internal_vernaux *a = n->vn_auxptr; a != nullptr; a = a->vna_nextptr)
        std::fprintf(f, "    0x%8.8lx 0x%2.2x %2.2d %s\n", static_cast<unsigned long>(a->vna_hash), a->vna_flags,
                     a->vna_other, or_corrupt(a->vna_nodename));
    }
  }
  return true;
}

}  // namespace

// The stream arrives as void * and must be a FILE *. A failure in the dynamic section ends the
// dump before the versions are tried.
bool _olib_elf_print_private_olib_data(olib *obj, void *stream) {
  FILE *f = static_cast<FILE *>(stream);
  print_program_headers(obj, f);
  if (!print_dynamic_section(obj, f)) return false;
  return print_versions(obj, f);
}
