// The call-backs through which the object-file library reports what it finds
// during a link: archive members to add, multiple definitions, commons,
// set and constructor entries, warnings, undefined symbols, relocation
// troubles and traced symbols. Each turns the event into the linker's
// message or records what the link needs.
#pragma once

#include <cstdint>

#include "olib/olib.h"
#include "olib/olib_link.h"

// The table `link_info.callbacks` points at for the whole link.
extern const olib_link_callbacks link_callbacks;

bool add_archive_element(olib_link_info *info, olib *member, const char *name, olib **substitute);
void multiple_definition(olib_link_info *info, olib_link_hash_entry *h, olib *new_obj, olib_section *nsec,
                         uint64_t nval);
void multiple_common(olib_link_info *info, olib_link_hash_entry *h, olib *new_obj, olib_link_hash_type ntype,
                     uint64_t nsize);
void add_to_set(olib_link_info *info, olib_link_hash_entry *h, olib_reloc_code reloc, olib *obj,
                olib_section *sec, uint64_t value);
void constructor_callback(olib_link_info *info, bool constructor, const char *name, olib *obj,
                          olib_section *sec, uint64_t value);
void warning_callback(olib_link_info *info, const char *warning, const char *symbol, olib *obj,
                      olib_section *sec, uint64_t address);
void undefined_symbol(olib_link_info *info, const char *name, olib *obj, olib_section *sec, uint64_t address,
                      bool is_error);
void reloc_overflow(olib_link_info *info, olib_link_hash_entry *entry, const char *name, const char *reloc_name,
                    int64_t addend, olib *obj, olib_section *sec, uint64_t address);
void reloc_dangerous(olib_link_info *info, const char *message, olib *obj, olib_section *sec, uint64_t address);
void unattached_reloc(olib_link_info *info, const char *name, olib *obj, olib_section *sec, uint64_t address);
bool notice(olib_link_info *info, olib_link_hash_entry *h, olib_link_hash_entry *inh, olib *obj,
            olib_section *sec, uint64_t value, uint32_t flags);
