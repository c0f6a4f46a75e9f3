// Stabs sections in the link.
//
// Each input's .stab entries (12 bytes: string index, type, other, desc,
// value) index its own .stabstr. The link merges all string tables into one
// linker-made .stabstr with shared strings, keeps only the first unit
// header, replaces the entries of a header file whose stabs were already
// seen by one N_EXCL entry (the header's identity is the sum and text of its
// strings, file numbers in type references left out), drops entries of
// functions and variables whose code was discarded, and maps offsets of the
// old entries to the new ones.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "olib/olib.h"
#include "olib/olib_link.h"

namespace {

constexpr uint64_t STABSIZE = 12;
constexpr unsigned STRDXOFF = 0, TYPEOFF = 4, DESCOFF = 6, VALOFF = 8;
constexpr int N_FUN = 0x24, N_STSYM = 0x26, N_LCSYM = 0x28, N_BINCL = 0x82, N_EINCL = 0xa2, N_EXCL = 0xc2;
constexpr uint64_t removed = ~uint64_t{0};

struct stab_link_includes_totals {
  stab_link_includes_totals *next;
  uint64_t sum_chars;
  uint64_t num_chars;
  const char *symb;
};

struct stab_link_includes_entry {
  olib_hash_entry root;
  stab_link_includes_totals *totals;
};

struct stab_excl_list {
  stab_excl_list *next;
  uint64_t offset;  // of the N_BINCL entry
  uint64_t val;     // the character sum stored in its value
  int type;         // N_BINCL, or N_EXCL for a repeated header
};

struct stab_section_info {
  stab_excl_list *excls;
  uint64_t *cumulative_skips;  // per entry, bytes of removed entries before it
  uint64_t stridxs[1];         // per entry: new string index, 0 not yet seen, all ones removed
};

olib_hash_entry *stab_link_includes_newfunc(olib_hash_entry *entry, olib_hash_table *table, const char *string) {
  auto *ret = reinterpret_cast<stab_link_includes_entry *>(entry);
  if (ret == nullptr) ret = static_cast<stab_link_includes_entry *>(olib_hash_allocate(table, sizeof *ret));
  if (ret == nullptr) return nullptr;
  ret = reinterpret_cast<stab_link_includes_entry *>(olib_hash_newfunc(&ret->root, table, string));
  if (ret != nullptr) ret->totals = nullptr;
  return &ret->root;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool rebuild_skips(olib *obj, stab_section_info *secinfo, uint64_t count) {
  if (secinfo->cumulative_skips == nullptr) {
    secinfo->cumulative_skips = static_cast<uint64_t *>(olib_alloc(obj, count * sizeof(uint64_t)));
    if (secinfo->cumulative_skips == nullptr) return false;
  }
  uint64_t offset = 0;
  for (uint64_t i = 0; i < count; i++) {
    secinfo->cumulative_skips[i] = offset;
    if (secinfo->stridxs[i] == removed) offset += STABSIZE;
  }
  return true;
}

// The string section's bytes with a NUL after them, so that a last string
// without its own terminator still ends inside the buffer.
// Where the walks from each N_BINCL entry end: the index of its N_EINCL, or
// of the unit header that ends it first (in_unit, the walk that stops at
// headers), or the count when nothing ends it.  One pass pairs them as the
// walks' nesting counts would.
struct include_ends {
  std::vector<uint64_t> in_unit, across_units;
};

include_ends pair_includes(const uint8_t *stabbuf, uint64_t count) {
  include_ends ends{std::vector<uint64_t>(count, count), std::vector<uint64_t>(count, count)};
  std::vector<uint64_t> open_in_unit, open;
  for (uint64_t i = 0; i < count; i++) {
    const int type = stabbuf[i * STABSIZE + TYPEOFF];
    if (type == 0) {
      for (uint64_t o : open_in_unit) ends.in_unit[o] = i;
      open_in_unit.clear();
    } else if (type == N_BINCL) {
      open_in_unit.push_back(i);
      open.push_back(i);
    } else if (type == N_EINCL) {
      if (!open_in_unit.empty()) {
        ends.in_unit[open_in_unit.back()] = i;
        open_in_unit.pop_back();
      }
      if (!open.empty()) {
        ends.across_units[open.back()] = i;
        open.pop_back();
      }
    }
  }
  return ends;
}

bool read_strings(olib *obj, olib_section *sec, std::vector<char> &out) {
  uint8_t *buf = nullptr;
  if (!olib_malloc_and_get_section(obj, sec, &buf)) return false;
  const uint64_t size = olib_get_section_limit_octets(obj, sec);
  out.assign(reinterpret_cast<char *>(buf), reinterpret_cast<char *>(buf) + size);
  out.push_back('\0');
  std::free(buf);
  return true;
}

}  // namespace

bool _olib_link_section_stabs(olib *obj, olib_stab_info *sinfo, olib_section *stabsec, olib_section *stabstrsec,
                              void **psecinfo, uint64_t *pstring_offset) {
  if (stabsec->size == 0 || stabstrsec->size == 0) return true;
  if (stabsec->size % STABSIZE != 0) return true;
  if ((stabstrsec->flags & SEC_RELOC) != 0) return true;
  if (olib_is_abs_section(stabsec->output_section) || olib_is_abs_section(stabstrsec->output_section)) return true;

  bool first = false;
  if (sinfo->stabstr == nullptr) {
    first = true;
    sinfo->strings = _olib_stringtab_init();
    if (sinfo->strings == nullptr) return false;
    _olib_stringtab_add(sinfo->strings, "", true, true);  // offset 0 is the empty string
    if (!olib_hash_table_init(&sinfo->includes, stab_link_includes_newfunc, sizeof(stab_link_includes_entry)))
      return false;
    sinfo->stabstr = olib_make_section_anyway_with_flags(
        obj, ".stabstr", SEC_HAS_CONTENTS | SEC_READONLY | SEC_DEBUGGING | SEC_LINKER_CREATED);
    if (sinfo->stabstr == nullptr) return false;
  }

  const uint64_t count = stabsec->size / STABSIZE;
  auto *secinfo = static_cast<stab_section_info *>(
      olib_alloc(obj, sizeof(stab_section_info) + (count - 1) * sizeof(uint64_t)));
  *psecinfo = secinfo;
  if (secinfo == nullptr) return false;
  secinfo->excls = nullptr;
  secinfo->cumulative_skips = nullptr;
  std::memset(secinfo->stridxs, 0, count * sizeof(uint64_t));
  stabsec->rawsize = stabsec->size;

  uint8_t *stabbuf = nullptr;
  std::vector<char> strbuf;
  if (!olib_malloc_and_get_section(obj, stabsec, &stabbuf)) return false;
  if (!read_strings(obj, stabstrsec, strbuf)) {
    std::free(stabbuf);
    return false;
  }
  const uint64_t strsize = strbuf.size() - 1;
  const olib_target *t = obj->target;
  auto fail = [&](const uint8_t *sym) {
    _olib_error_handler("%pB(%pA+%#lx): stabs entry has invalid string index", obj, stabsec,
                        static_cast<long>(sym - stabbuf));
    olib_set_error(olib_error_bad_value);
    std::free(stabbuf);
    return false;
  };

  uint64_t stroff = 0;
  uint64_t next_stroff = pstring_offset != nullptr ? *pstring_offset : 0;
  uint64_t skip = 0;
  const uint8_t *symend = stabbuf + stabsec->size;
  uint64_t *pstridx = secinfo->stridxs;
  const include_ends ends = pair_includes(stabbuf, count);
  for (const uint8_t *sym = stabbuf; sym < symend; sym += STABSIZE, ++pstridx) {
    if (*pstridx != 0) continue;  // handled with an earlier header block
    const int type = sym[TYPEOFF];
    if (type == 0) {
      // A unit header gives the size of its unit's strings; only the very
      // first header of the link is kept.
      stroff = next_stroff;
      next_stroff += t->get_32(sym + VALOFF);
      if (pstring_offset != nullptr) *pstring_offset = next_stroff;
      if (!first) {
        *pstridx = removed;
        ++skip;
        continue;
      }
      first = false;
    }
    const uint64_t symstroff = stroff + t->get_32(sym + STRDXOFF);
    if (symstroff >= strsize) return fail(sym);
    const char *string = strbuf.data() + symstroff;
    *pstridx = _olib_stringtab_add(sinfo->strings, string, true, true);
    if (*pstridx == removed) {
      std::free(stabbuf);
      return false;
    }

    if (type != N_BINCL) continue;

    // The header's identity: the characters of the strings of its own
    // entries (not of nested headers), file numbers after "(" left out.
    // Nested headers are stepped over whole: walking their entries would
    // take each header of a deep nest through all the ones inside it.
    std::vector<char> symb;
    uint64_t sum_chars = 0;
    for (const uint8_t *incl_sym = sym + STABSIZE; incl_sym < symend; incl_sym += STABSIZE) {
      const int incl_type = incl_sym[TYPEOFF];
      if (incl_type == 0) break;
      if (incl_type == N_EXCL) continue;
      if (incl_type == N_EINCL) break;
      if (incl_type == N_BINCL) {
        // To its N_EINCL, or to the unit header or the end that ends it.
        incl_sym = stabbuf + ends.in_unit[uint64_t(incl_sym - stabbuf) / STABSIZE] * STABSIZE;
        if (incl_sym >= symend || incl_sym[TYPEOFF] == 0) break;
      } else {
        const uint64_t off = stroff + t->get_32(incl_sym + STRDXOFF);
        if (off >= strsize) return fail(incl_sym);
        for (const char *str = strbuf.data() + off; *str != '\0'; str++) {
          symb.push_back(*str);
          sum_chars += static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(*str)));
          if (*str == '(') {
            while (is_digit(str[1])) ++str;
          }
        }
      }
    }
    const uint64_t num_chars = symb.size();

    auto *incl_entry =
        reinterpret_cast<stab_link_includes_entry *>(olib_hash_lookup(&sinfo->includes, string, true, true));
    if (incl_entry == nullptr) {
      std::free(stabbuf);
      return false;
    }
    stab_link_includes_totals *tot = incl_entry->totals;
    for (; tot != nullptr; tot = tot->next)
      if (tot->sum_chars == sum_chars && tot->num_chars == num_chars &&
          (num_chars == 0 || std::memcmp(tot->symb, symb.data(), num_chars) == 0))
        break;

    auto *ne = static_cast<stab_excl_list *>(olib_alloc(obj, sizeof(stab_excl_list)));
    if (ne == nullptr) {
      std::free(stabbuf);
      return false;
    }
    ne->offset = static_cast<uint64_t>(sym - stabbuf);
    ne->val = sum_chars;
    ne->type = N_BINCL;
    ne->next = secinfo->excls;
    secinfo->excls = ne;

    if (tot == nullptr) {
      // First time this header is seen with these strings.
      tot = static_cast<stab_link_includes_totals *>(
          olib_hash_allocate(&sinfo->includes, sizeof(stab_link_includes_totals)));
      char *kept = static_cast<char *>(olib_hash_allocate(&sinfo->includes, static_cast<unsigned>(num_chars + 1)));
      if (tot == nullptr || kept == nullptr || num_chars > UINT32_MAX) {
        std::free(stabbuf);
        return false;
      }
      if (num_chars != 0) std::memcpy(kept, symb.data(), num_chars);
      tot->sum_chars = sum_chars;
      tot->num_chars = num_chars;
      tot->symb = kept;
      tot->next = incl_entry->totals;
      incl_entry->totals = tot;
    } else {
      // Seen before: the final pass turns this entry into N_EXCL and the
      // header's own entries go.
      ne->type = N_EXCL;
      for (uint64_t j = uint64_t(sym - stabbuf) / STABSIZE + 1; j < count; j++) {
        uint64_t *incl_pstridx = secinfo->stridxs + j;
        const int incl_type = stabbuf[j * STABSIZE + TYPEOFF];
        bool drop = false;
        bool last = false;
        if (incl_type == N_EINCL) {
          drop = true;
          last = true;
        } else if (incl_type == N_BINCL) {
          // A nested header stays whole, its N_EINCL too.
          j = ends.across_units[j];
          continue;
        } else if (incl_type == N_EXCL) {
          continue;  // exclusions already there stay
        } else {
          drop = true;
        }
        // An entry is counted once even in a malformed section where blocks
        // overlap.
        if (drop && *incl_pstridx != removed) {
          *incl_pstridx = removed;
          ++skip;
        }
        if (last) break;
      }
    }
  }
  std::free(stabbuf);

  stabsec->size = (count - skip) * STABSIZE;
  if (stabsec->size == 0) stabsec->flags |= SEC_EXCLUDE | SEC_KEEP;
  stabstrsec->flags |= SEC_EXCLUDE | SEC_KEEP;
  sinfo->stabstr->size = _olib_stringtab_size(sinfo->strings);
  if (skip != 0 && !rebuild_skips(obj, secinfo, count)) return false;
  return true;
}

bool _olib_discard_section_stabs(olib *obj, olib_section *stabsec, void *psecinfo,
                                 bool (*reloc_symbol_deleted_p)(uint64_t offset, void *cookie), void *cookie) {
  if (stabsec->size == 0 || stabsec->size % STABSIZE != 0) return false;
  if (olib_is_abs_section(stabsec->output_section)) return false;
  if (psecinfo == nullptr) return false;
  auto *secinfo = static_cast<stab_section_info *>(psecinfo);
  const uint64_t count = stabsec->rawsize / STABSIZE;

  uint8_t *stabbuf = nullptr;
  if (!olib_malloc_and_get_section(obj, stabsec, &stabbuf)) return false;

  uint64_t skip = 0;
  int deleting = -1;  // -1 outside a function, 1 inside a discarded one
  for (uint64_t i = 0; i < count; i++) {
    uint64_t *pstridx = &secinfo->stridxs[i];
    if (*pstridx == removed) continue;
    const uint8_t *sym = stabbuf + i * STABSIZE;
    const int type = sym[TYPEOFF];
    if (type == N_FUN) {
      if (obj->target->get_32(sym + STRDXOFF) == 0) {
        // A function's end, or an end outside any function.
        if (deleting != 0) {
          ++skip;
          *pstridx = removed;
        }
        deleting = -1;
        continue;
      }
      deleting = reloc_symbol_deleted_p(i * STABSIZE + VALOFF, cookie) ? 1 : 0;
    }
    if (deleting == 1) {
      *pstridx = removed;
      ++skip;
    } else if (deleting == -1 && (type == N_STSYM || type == N_LCSYM) &&
               reloc_symbol_deleted_p(i * STABSIZE + VALOFF, cookie)) {
      *pstridx = removed;
      ++skip;
    }
  }
  std::free(stabbuf);

  stabsec->size -= skip * STABSIZE;
  if (stabsec->size == 0) stabsec->flags |= SEC_EXCLUDE | SEC_KEEP;
  if (skip != 0 && !rebuild_skips(obj, secinfo, count)) return false;
  return skip > 0;
}

bool _olib_write_section_stabs(olib *output, olib_stab_info *sinfo, olib_section *stabsec, void **psecinfo,
                               uint8_t *contents) {
  auto *secinfo = static_cast<stab_section_info *>(*psecinfo);
  if (secinfo == nullptr)
    return olib_set_section_contents(output, stabsec->output_section, contents,
                                     static_cast<int64_t>(stabsec->output_offset), stabsec->size);

  for (stab_excl_list *e = secinfo->excls; e != nullptr; e = e->next) {
    OLIB_ASSERT(e->offset < stabsec->rawsize);
    if (e->offset + STABSIZE > stabsec->rawsize) continue;
    uint8_t *excl_sym = contents + e->offset;
    output->target->put_32(e->val, excl_sym + VALOFF);
    excl_sym[TYPEOFF] = static_cast<uint8_t>(e->type);
  }

  uint8_t *tosym = contents;
  const uint64_t count = stabsec->rawsize / STABSIZE;
  for (uint64_t i = 0; i < count; i++) {
    if (secinfo->stridxs[i] == removed) continue;
    uint8_t *sym = contents + i * STABSIZE;
    if (tosym != sym) std::memmove(tosym, sym, STABSIZE);
    output->target->put_32(secinfo->stridxs[i], tosym + STRDXOFF);
    if (tosym[TYPEOFF] == 0) {
      // The one header left describes the merged strings and entries.
      OLIB_ASSERT(sym == contents);
      output->target->put_32(_olib_stringtab_size(sinfo->strings), tosym + VALOFF);
      // Formats that pad their sections on output keep the size of the
      // entries as the raw size.
      const olib_section *osec = stabsec->output_section;
      const uint64_t osize = osec->rawsize != 0 && osec->rawsize < osec->size ? osec->rawsize : osec->size;
      output->target->put_16(osize / STABSIZE - 1, tosym + DESCOFF);
    }
    tosym += STABSIZE;
  }
  OLIB_ASSERT(static_cast<uint64_t>(tosym - contents) == stabsec->size);
  return olib_set_section_contents(output, stabsec->output_section, contents,
                                   static_cast<int64_t>(stabsec->output_offset), stabsec->size);
}

bool _olib_write_stab_strings(olib *output, olib_stab_info *sinfo) {
  if (sinfo->stabstr == nullptr || olib_is_abs_section(sinfo->stabstr->output_section)) return true;
  olib_section *osec = sinfo->stabstr->output_section;
  OLIB_ASSERT(sinfo->stabstr->output_offset + _olib_stringtab_size(sinfo->strings) <= osec->size);
  if (olib_seek(output, osec->filepos + static_cast<int64_t>(sinfo->stabstr->output_offset), SEEK_SET) != 0)
    return false;
  if (!_olib_stringtab_emit(output, sinfo->strings)) return false;
  _olib_stringtab_free(sinfo->strings);
  sinfo->strings = nullptr;
  olib_hash_table_free(&sinfo->includes);
  return true;
}

uint64_t _olib_stab_section_offset(olib_section *stabsec, void *psecinfo, uint64_t offset) {
  auto *secinfo = static_cast<stab_section_info *>(psecinfo);
  if (secinfo == nullptr) return offset;
  if (offset >= stabsec->rawsize) return offset - stabsec->rawsize + stabsec->size;
  if (secinfo->cumulative_skips != nullptr) {
    const uint64_t i = offset / STABSIZE;
    if (secinfo->stridxs[i] == removed) return removed;
    return offset - secinfo->cumulative_skips[i];
  }
  return offset;
}
