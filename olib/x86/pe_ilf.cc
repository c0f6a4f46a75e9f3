// Import Library Format members: a 20-byte header and two names (the
// imported symbol and its DLL) that stand for a small COFF object. This
// builds that object in memory when a PE vector's format check meets such a
// member: the import lookup and address table entries (".idata$4",
// ".idata$5"), the hint/name entry (".idata$6"), for code imports a jump
// stub in ".text", and the symbols "__imp_" + name, the name itself and
// "__IMPORT_DESCRIPTOR_" + DLL that the linker resolves.
//
// The sections keep their contents in memory (SEC_IN_MEMORY) and the symbol
// and relocation tables are installed ready-made; the handle then reads from
// an in-memory file holding the symbols' file form and the string table, so
// the member is never read again after the header and names.
#include <cstring>
#include <string>
#include <string_view>

#include "olib/x86/coff_internal.h"

using namespace coff;

namespace {

constexpr unsigned max_symbols = 8;
constexpr unsigned max_relocs = 8;

// The jump stub of a code import, one row per machine, ended by an empty
// row: the code, its size and where its address field lies.
struct jump_table {
  unsigned machine;
  uint8_t data[32];
  unsigned size;
  unsigned offset;
};

constexpr jump_table jtab[] = {
    // jmp *[address field]; nop; nop
    {i386_magic, {0xff, 0x25, 0x00, 0x00, 0x00, 0x00, 0x90, 0x90}, 8, 2},
    {amd64_magic, {0xff, 0x25, 0x00, 0x00, 0x00, 0x00, 0x90, 0x90}, 8, 2},
    {0, {}, 0, 0},
};

struct pe_ILF_vars {
  olib *obj;
  coff_symbol_type *sym_cache;
  combined_entry_type *native;
  uint8_t *esym_table;  // the symbols' 18-byte file form
  uint32_t *sym_table;
  olib_symbol **sym_ptr_table;
  unsigned sym_index;
  olib_reloc *reltab;
  internal_reloc *int_reltab;
  unsigned relcount;
  int next_section_index;
  std::string strings;  // the string table being built; offsets from its start
};

// A section with contents in memory and a local symbol of its name.
olib_section *pe_ILF_make_a_section(pe_ILF_vars *vars, const char *name, unsigned size, uint32_t extra_flags);

bool pe_ILF_make_a_symbol(pe_ILF_vars *vars, const char *prefix, const char *name, olib_section *sec,
                          uint32_t extra_flags) {
  if (vars->sym_index >= max_symbols) return false;
  olib *obj = vars->obj;
  const std::string full = std::string(prefix) + name;
  auto *copy = static_cast<char *>(olib_alloc(obj, full.size() + 1));
  if (copy == nullptr) return false;
  std::memcpy(copy, full.c_str(), full.size() + 1);
  const unsigned index = vars->sym_index++;
  const uint8_t sclass = (extra_flags & SYM_LOCAL) != 0 ? C_STAT : C_EXT;
  combined_entry_type *ent = &vars->native[index];
  ent->is_sym = true;
  ent->u.syment.n.n_n.n_zeroes = 0;
  ent->u.syment.n.n_n.n_offset = static_cast<uint32_t>(vars->strings.size() + 4);
  ent->u.syment.n_strptr = copy;
  ent->u.syment.n_sclass = sclass;
  ent->u.syment.n_scnum = sec != nullptr ? sec->target_index : 0;
  uint8_t *raw = vars->esym_table + index * symesz;
  olib_putl32(0, raw);
  olib_putl32(ent->u.syment.n.n_n.n_offset, raw + 4);
  olib_putl16(static_cast<uint16_t>(ent->u.syment.n_scnum), raw + 12);
  raw[16] = sclass;
  vars->strings += full;
  vars->strings.push_back('\0');
  coff_symbol_type *sym = &vars->sym_cache[index];
  sym->symbol.owner = obj;
  sym->symbol.name = copy;
  sym->symbol.flags = SYM_GLOBAL | extra_flags;
  if ((extra_flags & SYM_LOCAL) != 0) sym->symbol.flags &= ~SYM_GLOBAL;
  sym->symbol.section = sec != nullptr ? sec : olib_und_section_ptr;
  sym->native = ent;
  vars->sym_table[index] = index;
  vars->sym_ptr_table[index] = &sym->symbol;
  return true;
}

olib_section *pe_ILF_make_a_section(pe_ILF_vars *vars, const char *name, unsigned size, uint32_t extra_flags) {
  olib *obj = vars->obj;
  olib_section *sec = olib_make_section_old_way(obj, name);
  if (sec == nullptr) return nullptr;
  sec->flags = SEC_HAS_CONTENTS | SEC_ALLOC | SEC_LOAD | SEC_KEEP | SEC_IN_MEMORY | extra_flags;
  sec->alignment_power = 2;
  sec->size = size;
  sec->contents = static_cast<uint8_t *>(olib_zalloc(obj, size != 0 ? size : 1));
  if (sec->contents == nullptr) return nullptr;
  sec->target_index = ++vars->next_section_index;
  if (!pe_ILF_make_a_symbol(vars, "", name, sec, SYM_LOCAL)) return nullptr;
  section_record *rec = section_data(sec);
  if (rec != nullptr) rec->coff.comdat_symbol = static_cast<long>(vars->sym_index - 1);
  return sec;
}

void pe_ILF_make_a_symbol_reloc(pe_ILF_vars *vars, uint64_t address, olib_reloc_code code, unsigned symbol_index) {
  if (vars->relcount >= max_relocs) return;
  olib *obj = vars->obj;
  olib_reloc &r = vars->reltab[vars->relcount];
  internal_reloc &ir = vars->int_reltab[vars->relcount];
  r.address = address;
  r.addend = 0;
  r.howto = obj->target->reloc_type_lookup(obj, code);
  r.sym_ptr_ptr = &vars->sym_ptr_table[symbol_index];
  ir.r_vaddr = address;
  ir.r_symndx = symbol_index;
  ir.r_type = r.howto != nullptr ? static_cast<uint16_t>(r.howto->type) : 0;
  vars->relcount++;
}

void pe_ILF_save_relocs(pe_ILF_vars *vars, olib_section *sec) {
  olib_section_rare *rare = olib_section_rare_make(sec);
  if (rare != nullptr) rare->relocation = vars->reltab;
  sec->reloc_count = rare != nullptr ? vars->relcount : 0;
  sec->flags |= SEC_RELOC;
  section_record *rec = section_data(sec);
  if (rec != nullptr) {
    rec->coff.relocs = vars->int_reltab;
    rec->coff.keep_relocs = true;
  }
  vars->reltab += vars->relcount;
  vars->int_reltab += vars->relcount;
  vars->relcount = 0;
}

// The member is never read again: the handle lets go of its file and reads
// from memory what the object's file would hold, the symbol table (at
// position 0) and the string table after it.
bool pe_ILF_read_from_memory(olib *obj, const uint8_t *syms, size_t syms_size, const char *strings,
                             size_t strings_size) {
  auto *mem = static_cast<olib_in_memory *>(olib_malloc(sizeof(olib_in_memory)));
  auto *buffer = static_cast<uint8_t *>(olib_malloc(syms_size + strings_size));
  if (mem == nullptr || buffer == nullptr) {
    std::free(mem);
    std::free(buffer);
    return false;
  }
  std::memcpy(buffer, syms, syms_size);
  std::memcpy(buffer + syms_size, strings, strings_size);
  mem->size = syms_size + strings_size;
  mem->buffer = buffer;
  // A member of an archive shares the archive's file, which stays open; a
  // file of its own is closed.
  const bool member = obj->parent_archive != nullptr && !obj->parent_archive->is_thin_archive;
  if (!member && obj->iovec != nullptr) obj->iovec->bclose(obj);
  obj->stream = mem;
  obj->iovec = &_olib_memory_iovec;
  obj->origin = 0;
  obj->position = 0;
  obj->cached_size = 0;
  obj->flags |= OLIB_IN_MEMORY;
  return true;
}

bool pe_ILF_build_a_olib(olib *obj, uint16_t magic, std::string_view symbol_name, std::string_view source_dll,
                         unsigned ordinal, unsigned types) {
  const unsigned import_type = types & 0x3;
  const unsigned import_name_type = (types & 0x1c) >> 2;
  switch (import_type) {
    case 0:
    case 1:
      break;
    case 2:
      _olib_error_handler("%pB: unhandled import type; %x", obj, import_type);
      return false;
    default:
      _olib_error_handler("%pB: unrecognized import type; %x", obj, import_type);
      return false;
  }
  if (import_name_type > 3) {
    _olib_error_handler("%pB: unrecognized import name type; %x", obj, import_name_type);
    return false;
  }
  const bool x64 = magic == amd64_magic;
  pe_ILF_vars vars{};
  vars.obj = obj;
  vars.sym_cache = static_cast<coff_symbol_type *>(olib_zalloc(obj, max_symbols * sizeof(coff_symbol_type)));
  vars.native = static_cast<combined_entry_type *>(olib_zalloc(obj, max_symbols * sizeof(combined_entry_type)));
  vars.esym_table = static_cast<uint8_t *>(olib_zalloc(obj, max_symbols * symesz));
  vars.sym_table = static_cast<uint32_t *>(olib_zalloc(obj, max_symbols * sizeof(uint32_t)));
  vars.sym_ptr_table = static_cast<olib_symbol **>(olib_zalloc(obj, (max_symbols + 1) * sizeof(olib_symbol *)));
  vars.reltab = static_cast<olib_reloc *>(olib_zalloc(obj, max_relocs * sizeof(olib_reloc)));
  vars.int_reltab = static_cast<internal_reloc *>(olib_zalloc(obj, max_relocs * sizeof(internal_reloc)));
  if (vars.sym_cache == nullptr || vars.native == nullptr || vars.esym_table == nullptr || vars.sym_table == nullptr ||
      vars.sym_ptr_table == nullptr || vars.reltab == nullptr || vars.int_reltab == nullptr)
    return false;
  // The private data first: the sections' records hang on them.
  internal_filehdr f{};
  f.f_magic = magic;
  f.f_flags = F_AR32WR | F_LNNO;
  obj->start_address = 0;
  if (coff_backend(obj)->mkobject_hook(obj, &f, nullptr) == nullptr) return false;
  coff_backend(obj)->set_arch_mach_hook(obj, &f);
  const unsigned entry_size = x64 ? 8 : 4;
  olib_section *id4 = pe_ILF_make_a_section(&vars, ".idata$4", entry_size, 0);
  olib_section *id5 = pe_ILF_make_a_section(&vars, ".idata$5", entry_size, 0);
  if (id4 == nullptr || id5 == nullptr) return false;
  const std::string sym(symbol_name);
  if (import_name_type == 0) {
    if (ordinal == 0) return false;
    if (x64) {
      olib_putl32(ordinal, id4->contents);
      olib_putl32(0x80000000, id4->contents + 4);
      olib_putl32(ordinal, id5->contents);
      olib_putl32(0x80000000, id5->contents + 4);
    } else {
      olib_putl32(ordinal | 0x80000000, id4->contents);
      olib_putl32(ordinal | 0x80000000, id5->contents);
    }
  } else {
    olib_section *id6 = pe_ILF_make_a_section(&vars, ".idata$6", static_cast<unsigned>(sym.size() + 4), 0);
    if (id6 == nullptr) return false;
    std::string_view name = sym;
    if (import_name_type != 1) {
      // Undecorated names lose the prefix the compiler gave them.
      if (!name.empty() && (name[0] == '?' || name[0] == '@' ||
                            (name[0] == '_' && obj->target->symbol_leading_char == '_')))
        name.remove_prefix(1);
      if (import_name_type == 3) name = name.substr(0, name.find('@'));
    }
    olib_putl16(ordinal, id6->contents);
    std::memcpy(id6->contents + 2, name.data(), name.size());
    id6->contents[2 + name.size()] = '\0';
    const unsigned id6_sym = vars.sym_index - 1;
    pe_ILF_make_a_symbol_reloc(&vars, 0, OLIB_RELOC_RVA, id6_sym);
    pe_ILF_save_relocs(&vars, id4);
    pe_ILF_make_a_symbol_reloc(&vars, 0, OLIB_RELOC_RVA, id6_sym);
    pe_ILF_save_relocs(&vars, id5);
  }
  if (!pe_ILF_make_a_symbol(&vars, "__imp_", sym.c_str(), id5, 0)) return false;
  const unsigned imp_index = vars.sym_index - 1;
  if (import_type == 0) {
    const jump_table *stub = jtab;
    while (stub->size != 0 && stub->machine != magic) stub++;
    if (stub->size == 0) return false;
    olib_section *text = pe_ILF_make_a_section(&vars, ".text", stub->size, SEC_CODE);
    if (text == nullptr) return false;
    std::memcpy(text->contents, stub->data, stub->size);
    pe_ILF_make_a_symbol_reloc(&vars, stub->offset, x64 ? OLIB_RELOC_32_PCREL : OLIB_RELOC_32, imp_index);
    pe_ILF_save_relocs(&vars, text);
    if (!pe_ILF_make_a_symbol(&vars, "", sym.c_str(), text, SYM_NOT_AT_END | SYM_FUNCTION)) return false;
  }
  // The descriptor is named after the DLL without its extension.
  const std::string dll(source_dll.substr(0, source_dll.rfind('.')));
  if (!pe_ILF_make_a_symbol(&vars, "__IMPORT_DESCRIPTOR_", dll.c_str(), nullptr, 0)) return false;
  coff_tdata *cd = coff_data(obj);
  auto *strings = static_cast<char *>(olib_zalloc(obj, vars.strings.size() + 5));
  if (strings == nullptr) return false;
  olib_putl32(vars.strings.size() + 4, strings);
  std::memcpy(strings + 4, vars.strings.data(), vars.strings.size());
  cd->strings = strings;
  cd->strings_len = vars.strings.size() + 4;
  cd->keep_strings = true;
  cd->symbols = vars.sym_cache;
  cd->raw_syments = vars.native;
  cd->raw_syment_count = vars.sym_index;
  // The file form too: nothing is ever read from the member for them.
  cd->external_syms = vars.esym_table;
  cd->conversion_table = vars.sym_table;
  cd->canonical_count = vars.sym_index;
  cd->symbols_slurped = true;
  cd->keep_syms = true;
  cd->sym_filepos = 0;
  obj->symbol_count = vars.sym_index;
  obj->flags |= OLIB_HAS_SYMS;
  return pe_ILF_read_from_memory(obj, vars.esym_table, vars.sym_index * symesz, strings, cd->strings_len);
}

}  // namespace

olib_cleanup pe_ILF_object_p(olib *obj) {
  uint8_t hdr[14];
  if (olib_bread(hdr, sizeof hdr, obj) != static_cast<int64_t>(sizeof hdr)) return nullptr;
  // hdr holds the header from its machine field (offset 6) on: the
  // signature words and the version were read by the caller.
  const uint16_t machine = static_cast<uint16_t>(olib_getl16(hdr));
  const uint64_t size = olib_getl32(hdr + 6);
  const unsigned ordinal = static_cast<unsigned>(olib_getl16(hdr + 10));
  const unsigned types = static_cast<unsigned>(olib_getl16(hdr + 12));
  const uint16_t own = coff_backend(obj)->machine;
  if (machine != own) {
    static constexpr uint16_t known[] = {0,     0x14c, 0x162, 0x166, 0x168, 0x184, 0x1a2, 0x1a6,
                                        0x1c0, 0x1c2, 0x200, 0x266, 0x284, 0x366, 0x466, 0x8664};
    bool recognised = false;
    for (uint16_t m : known) recognised |= m == machine;
    if (recognised) {
      _olib_error_handler("%pB: recognised but unhandled machine type (0x%x) in Import Library Format archive", obj,
                          machine);
      olib_set_error(olib_error_wrong_format);
    } else {
      _olib_error_handler("%pB: unrecognised machine type (0x%x) in Import Library Format archive", obj, machine);
      olib_set_error(olib_error_malformed_archive);
    }
    return nullptr;
  }
  if (size == 0) {
    // A zero-length record would otherwise be walked without advancing.
    _olib_error_handler("%pB: size field is zero in Import Library Format header", obj);
    olib_set_error(olib_error_malformed_archive);
    return nullptr;
  }
  const uint64_t file_size = olib_get_file_size(obj);
  if (file_size < 20 || size > file_size - 20) {
    olib_set_error(olib_error_file_truncated);
    return nullptr;
  }
  std::string data(size, '\0');
  if (olib_bread(data.data(), static_cast<int64_t>(size), obj) != static_cast<int64_t>(size)) {
    olib_set_error(olib_error_file_truncated);
    return nullptr;
  }
  const size_t name_end = data.find('\0');
  if (data.back() != '\0' || name_end == std::string::npos || name_end + 1 >= size) {
    _olib_error_handler("%pB: string not null terminated in ILF object file", obj);
    olib_set_error(olib_error_malformed_archive);
    return nullptr;
  }
  const std::string_view symbol_name(data.data(), name_end);
  const std::string_view dll(data.data() + name_end + 1);
  void *saved = obj->private_data;
  if (!pe_ILF_build_a_olib(obj, machine, symbol_name, dll, ordinal, types)) {
    olib_section_list_clear(obj);
    obj->private_data = saved;
    return nullptr;
  }
  return _olib_void_olib;
}
