// The source-position operations of every ELF vector: file, function and
// line of a section offset (tried from DWARF 2-5, DWARF 1, stabs, and last
// the symbol table), the declaration position of a symbol, and the callers
// of inlined code.  The linker's messages name positions through these.
#include <cstring>

#include "olib/elf/dwarf2.h"
#include "olib/elf/elf_olib.h"

namespace {

// The last function found per object: consecutive messages usually name
// the same function.
struct elf_find_function_cache {
  // Part of the cache key: an offset says nothing without its section, so another section forces a
  // new scan.
  olib_section *last_section;
  // Null after a scan that found nothing, which makes the next call scan again.
  olib_symbol *func;
  // Null when the symbol table can't tie the function to one source file.
  const char *filename;
  uint64_t func_size;
};

}  // namespace

// Returns the function symbol with the highest start at or below the offset, or null if there is
// none. The scan doesn't compare the offset with the function's end, so an offset in a gap gets
// the function before it. Both out pointers may be null and are written only on success, the file
// name possibly with null.
olib_symbol *_olib_elf_find_function(olib *obj, olib_symbol **symbols, olib_section *section, uint64_t offset,
                                     const char **filename_ptr, const char **functionname_ptr) {
  if (symbols == nullptr || !olib_is_elf(obj)) return nullptr;
  elf_obj_data *tdata = elf_tdata(obj);
  auto *cache = static_cast<elf_find_function_cache *>(tdata->elf_find_function_cache);
  if (cache == nullptr) {
    // Zeroed memory leaves func null, so the first lookup always goes on to the scan.
    cache = static_cast<elf_find_function_cache *>(olib_zalloc(obj, sizeof(elf_find_function_cache)));
    if (cache == nullptr) return nullptr;
    tdata->elf_find_function_cache = cache;
  }
  // With a cached function at 0x40 of size 0x10, offset 0x4c is answered from the cache, while
  // 0x50 scans again. The test against the start comes first because the unsigned subtraction
  // would wrap below it.
  if (cache->last_section != section || cache->func == nullptr || offset < cache->func->value ||
      offset - cache->func->value >= cache->func_size) {
    const elf_backend_data *bed = get_elf_backend_data(obj);
    // Tracks whether a file symbol came after some other symbol. From then on the latest file
    // symbol can't be assumed to cover a global, since ELF puts globals after the locals of every
    // file.
    enum { nothing_seen, symbol_seen, file_after_symbol_seen } state = nothing_seen;
    olib_symbol *file = nullptr;
    uint64_t low_func = 0;
    cache->filename = nullptr;
    cache->func = nullptr;
    cache->func_size = 0;
    cache->last_section = section;
    for (olib_symbol **p = symbols; *p != nullptr; p++) {
      olib_symbol *sym = *p;
      if ((sym->flags & SYM_FILE) != 0) {
        file = sym;
        if (state == symbol_seen) state = file_after_symbol_seen;
        continue;
      }
      uint64_t code_off = 0;
      // A size of zero means the symbol is not a function in this section.
      uint64_t size = bed->maybe_function_sym(sym, section, &code_off);
      // On equal starts the larger size wins. This also admits a function at offset 0, where
      // low_func already is 0.
      if (size != 0 && code_off <= offset &&
          (code_off > low_func || (code_off == low_func && size > cache->func_size))) {
        cache->func = sym;
        cache->func_size = size;
        cache->filename = nullptr;
        low_func = code_off;
        if (file != nullptr && ((sym->flags & SYM_LOCAL) != 0 || state != file_after_symbol_seen))
          cache->filename = file->name;
      }
      if (state == nothing_seen) state = symbol_seen;
    }
  }
  if (cache->func == nullptr) return nullptr;
  if (filename_ptr != nullptr) *filename_ptr = cache->filename;
  if (functionname_ptr != nullptr) *functionname_ptr = cache->func->name;
  return cache->func;
}

// Tries each source in turn and stops at the first answer. The file and line pointers must be
// valid, as they are dereferenced here; only the function name pointer may be null.
bool _olib_elf_find_nearest_line(olib *obj, olib_symbol **symbols, olib_section *section, uint64_t offset,
                                 const char **filename_ptr, const char **functionname_ptr, unsigned *line_ptr,
                                 unsigned *discriminator_ptr) {
  const char *function_dummy = nullptr;
  if (functionname_ptr == nullptr) functionname_ptr = &function_dummy;
  elf_obj_data *tdata = elf_tdata(obj);
  if (_olib_dwarf2_find_nearest_line(obj, symbols, nullptr, section, offset, filename_ptr, functionname_ptr,
                                     line_ptr, discriminator_ptr, dwarf_debug_sections,
                                     &tdata->dwarf2_find_line_info) != 0)
    return true;
  if (_olib_dwarf1_find_nearest_line(obj, symbols, section, offset, filename_ptr, functionname_ptr, line_ptr)) {
    // DWARF 1 may give a line without a function. The symbol table then fills in the name, and the
    // file name only if it is still null.
    if (*functionname_ptr == nullptr)
      _olib_elf_find_function(obj, symbols, section, offset, *filename_ptr != nullptr ? nullptr : filename_ptr,
                              functionname_ptr);
    return true;
  }
  bool found = false;
  // A false return ends the whole lookup, without trying the symbol table; finding nothing is
  // reported through found instead.
  if (!_olib_stab_section_find_nearest_line(obj, symbols, section, offset, &found, filename_ptr, functionname_ptr,
                                            line_ptr, &tdata->line_info))
    return false;
  // A stabs match with only a file name isn't enough and falls through to the symbol table.
  if (found && (*functionname_ptr != nullptr || *line_ptr != 0)) return true;
  if (symbols == nullptr) return false;
  if (_olib_elf_find_function(obj, symbols, section, offset, filename_ptr, functionname_ptr) == nullptr)
    return false;
  *line_ptr = 0;
  return true;
}

// Looks up by symbol, so section and offset stay empty. It shares the DWARF 2 state with the
// lookup by address.
bool _olib_elf_find_line(olib *obj, olib_symbol **symbols, olib_symbol *symbol, const char **filename_ptr,
                         unsigned *line_ptr) {
  return _olib_dwarf2_find_nearest_line(obj, symbols, symbol, nullptr, 0, filename_ptr, nullptr, line_ptr, nullptr,
                                        dwarf_debug_sections, &elf_tdata(obj)->dwarf2_find_line_info) != 0;
}

// Takes no address: the answer depends on what an earlier lookup left in dwarf2_find_line_info.
bool _olib_elf_find_inliner_info(olib *obj, const char **filename_ptr, const char **functionname_ptr,
                                 unsigned *line_ptr) {
  return _olib_dwarf2_find_inliner_info(obj, filename_ptr, functionname_ptr, line_ptr,
                                        &elf_tdata(obj)->dwarf2_find_line_info);
}
