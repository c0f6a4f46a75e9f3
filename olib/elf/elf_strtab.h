// Reference-counted ELF string table with suffix merging, the builder of
// .strtab, .shstrtab and .dynstr contents.  Every added string gets a stable
// index at once; finalising drops strings nobody references any more, stores
// a string that is the tail of a longer one inside it, and assigns byte
// offsets.  Each user then takes its offset exactly once.
#pragma once
#include <cstddef>
#include <cstdint>

struct olib;
struct elf_strtab;

elf_strtab *_olib_elf_strtab_init();
void _olib_elf_strtab_free(elf_strtab *table);
// Index of the string (0 for ""), or all ones on failure.  Without copy the
// text must outlive the table.
size_t _olib_elf_strtab_add(elf_strtab *table, const char *str, bool copy);
// A new index for STR (0 for ""), or all ones on failure, without looking
// for the text among those added before: for texts that are nearly all
// distinct.  An equal text's bytes are shared all the same once the table
// is final.  The text is copied.
size_t _olib_elf_strtab_append(elf_strtab *table, const char *str);
// Sizes the lookup table for COUNT more texts added, so that a caller that
// knows how many are coming spares the table its growth on the way.
void _olib_elf_strtab_expect(elf_strtab *table, size_t count);
void _olib_elf_strtab_addref(elf_strtab *table, size_t idx);
void _olib_elf_strtab_delref(elf_strtab *table, size_t idx);
unsigned int _olib_elf_strtab_refcount(elf_strtab *table, size_t idx);
void _olib_elf_strtab_clear_all_refs(elf_strtab *table);
void *_olib_elf_strtab_save(elf_strtab *table);
void _olib_elf_strtab_restore(elf_strtab *table, void *saved);
uint64_t _olib_elf_strtab_size(elf_strtab *table);
uint64_t _olib_elf_strtab_len(elf_strtab *table);
uint64_t _olib_elf_strtab_offset(elf_strtab *table, size_t idx);
// For each of COUNT records STRIDE bytes apart from RECORDS: the 32-bit
// index that begins it, in the byte order BIG_ENDIAN gives, is replaced by
// its string's offset as _olib_elf_strtab_offset gives it (0 stays 0).
void _olib_elf_strtab_offsets_32(elf_strtab *table, uint8_t *records, uint64_t stride, uint64_t count,
                                 bool big_endian);
const char *_olib_elf_strtab_str(elf_strtab *table, size_t idx, uint64_t *offset);
void _olib_elf_strtab_finalize(elf_strtab *table);
bool _olib_elf_strtab_emit(olib *obj, elf_strtab *table);
