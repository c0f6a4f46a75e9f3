// Symbol versions of shared inputs: converting the records of
// .gnu.version_d / .gnu.version_r / .gnu.version, reading the definitions
// and needs of an object into linked host records, and the version string
// of a dynamic symbol.
//
// The chains inside the sections are followed through offsets read from the
// file; every offset is checked against the section before it is used, and
// the walks are bounded by the record counts the headers give, and those by
// the section's size, so a hostile object cannot make them loop, read outside
// what was read or allocate far more than its size.
#include <libintl.h>

#include <cstring>
#include <memory>

#include "olib/elf/elf_versions.h"
#include "olib/elf/elflink_private.h"

using namespace elfc;

// Reads the 20 bytes of one record in the object's byte order; the caller has checked that they
// lie inside the section. The host-only members, such as vd_auxptr and vd_nodename, are not
// touched, so the caller passes a zeroed record if it relies on them.
void _olib_elf_swap_verdef_in(olib *obj, const uint8_t *src, elf_internal_verdef *dst) {
  const olib_target *t = obj->target;
  dst->vd_version = uint16_t(t->get_16(src));
  dst->vd_flags = uint16_t(t->get_16(src + 2));
  dst->vd_ndx = uint16_t(t->get_16(src + 4));
  dst->vd_cnt = uint16_t(t->get_16(src + 6));
  dst->vd_hash = t->get_32(src + 8);
  dst->vd_aux = t->get_32(src + 12);
  dst->vd_next = t->get_32(src + 16);
}

// Writes the file fields alone. The host links are not turned into offsets, so vd_aux and vd_next
// must already hold the right distances.
void _olib_elf_swap_verdef_out(olib *obj, const elf_internal_verdef *src, uint8_t *dst) {
  const olib_target *t = obj->target;
  t->put_16(src->vd_version, dst);
  t->put_16(src->vd_flags, dst + 2);
  t->put_16(src->vd_ndx, dst + 4);
  t->put_16(src->vd_cnt, dst + 6);
  t->put_32(src->vd_hash, dst + 8);
  t->put_32(src->vd_aux, dst + 12);
  t->put_32(src->vd_next, dst + 16);
}

// An entry takes 8 bytes, and vda_next counts from the start of this entry, not of the section.
void _olib_elf_swap_verdaux_in(olib *obj, const uint8_t *src, elf_internal_verdaux *dst) {
  dst->vda_name = obj->target->get_32(src);
  dst->vda_next = obj->target->get_32(src + 4);
}

void _olib_elf_swap_verdaux_out(olib *obj, const elf_internal_verdaux *src, uint8_t *dst) {
  obj->target->put_32(src->vda_name, dst);
  obj->target->put_32(src->vda_next, dst + 4);
}

// Both offsets, vn_aux and vn_next, count from the start of this record; slurp_needs adds them to
// the record's own offset.
void _olib_elf_swap_verneed_in(olib *obj, const uint8_t *src, elf_internal_verneed *dst) {
  const olib_target *t = obj->target;
  dst->vn_version = uint16_t(t->get_16(src));
  dst->vn_cnt = uint16_t(t->get_16(src + 2));
  dst->vn_file = t->get_32(src + 4);
  dst->vn_aux = t->get_32(src + 8);
  dst->vn_next = t->get_32(src + 12);
}

void _olib_elf_swap_verneed_out(olib *obj, const elf_internal_verneed *src, uint8_t *dst) {
  const olib_target *t = obj->target;
  t->put_16(src->vn_version, dst);
  t->put_16(src->vn_cnt, dst + 2);
  t->put_32(src->vn_file, dst + 4);
  t->put_32(src->vn_aux, dst + 8);
  t->put_32(src->vn_next, dst + 12);
}

// vna_other holds the version index that symbols refer to. It is kept raw here, and the readers
// mask it with VERSYM_VERSION where they need the bare index.
void _olib_elf_swap_vernaux_in(olib *obj, const uint8_t *src, elf_internal_vernaux *dst) {
  const olib_target *t = obj->target;
  dst->vna_hash = t->get_32(src);
  dst->vna_flags = uint16_t(t->get_16(src + 4));
  dst->vna_other = uint16_t(t->get_16(src + 6));
  dst->vna_name = t->get_32(src + 8);
  dst->vna_next = t->get_32(src + 12);
}

void _olib_elf_swap_vernaux_out(olib *obj, const elf_internal_vernaux *src, uint8_t *dst) {
  const olib_target *t = obj->target;
  t->put_32(src->vna_hash, dst);
  t->put_16(src->vna_flags, dst + 4);
  t->put_16(src->vna_other, dst + 6);
  t->put_32(src->vna_name, dst + 8);
  t->put_32(src->vna_next, dst + 12);
}

// The value keeps its hidden bit; splitting it from the index is left to the user of the value.
void _olib_elf_swap_versym_in(olib *obj, const uint8_t *src, uint16_t *dst) { *dst = uint16_t(obj->target->get_16(src)); }
void _olib_elf_swap_versym_out(olib *obj, uint16_t src, uint8_t *dst) { obj->target->put_16(src, dst); }

namespace {

// Sizes in the file, for example 4 * 2 + 3 * 4 = 20 for a definition. sizeof the host records
// would not do, as those also hold pointers.
constexpr uint64_t verdef_size = 20, verdaux_size = 8, verneed_size = 16, vernaux_size = 16;

// The whole contents of the section HDR describes, or null.
std::unique_ptr<uint8_t[]> read_section(olib *obj, const elf_internal_shdr *hdr) {
  // Tested before the buffer is made, so that a header that fails the test costs no allocation.
  if (!elf_section_in_file(obj, hdr)) return nullptr;
  if (olib_seek(obj, int64_t(hdr->sh_offset), SEEK_SET) != 0) return nullptr;
  // An empty section still gets one byte. The nothrow form turns a failed allocation into a null
  // result with an error set, instead of an exception.
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[hdr->sh_size == 0 ? 1 : hdr->sh_size]);
  if (buf == nullptr) {
    olib_set_error(olib_error_no_memory);
    return nullptr;
  }
  // The buffer starts out uninitialised, so a short read counts as failure rather than leaving
  // bytes that were never read.
  if (olib_bread(buf.get(), int64_t(hdr->sh_size), obj) != int64_t(hdr->sh_size)) return nullptr;
  return buf;
}

// A zero-filled array taken from obj; nothing here frees it. The zeros matter: a link that is
// never set is null and ends its chain.
template <class T>
T *alloc_array(olib *obj, uint64_t n) {
  // Keeps the product from wrapping: with a 16-byte T, 2^60 elements would come out as 0 bytes.
  // The extra byte for n == 0 below keeps a null result meaning failure.
  if (n > UINT64_MAX / sizeof(T)) {
    olib_set_error(olib_error_file_too_big);
    return nullptr;
  }
  return static_cast<T *>(olib_zalloc(obj, n * sizeof(T) + (n == 0 ? 1 : 0)));
}

// Returns false in every case, so that a reader can report and give up in one statement.
bool invalid(olib *obj, const char *section) {
  _olib_error_handler("%pB: %s invalid entry", obj, section);
  olib_set_error(olib_error_bad_value);
  return false;
}

// The string lookup takes an unsigned offset; a larger one is refused here, as narrowing it would
// name a different string.
const char *name_or_null(olib *obj, unsigned strndx, uint64_t off) {
  if (off > UINT32_MAX) return nullptr;
  return olib_elf_string_from_elf_section(obj, strndx, unsigned(off));
}

// Each record and the entries it counts take room of their own in the
// section, and counts that add up to more than the section holds are
// refused: the entries' arrays are made before the chains are followed, and
// a few hundred records that each claim 65535 entries through one shared
// entry took gigabytes.
bool take_room(uint64_t &room, uint64_t record_size, unsigned count, uint64_t entry_size) {
  // The product is 64 bits wide, so even 65535 entries cannot overflow it. With 64 bytes of room,
  // a need with two entries takes 16 + 32 = 48 and leaves 16; a second need with one entry asks
  // for 32 and is refused, with the room unchanged.
  uint64_t need = record_size + count * entry_size;
  if (need > room) return false;
  room -= need;
  return true;
}

// Reads the needs; the largest vna_other seen goes to *MAXIDX.
bool slurp_needs(olib *obj, unsigned *maxidx) {
  elf_obj_data *t = elf_tdata(obj);
  const elf_internal_shdr *hdr = &t->dynamic_headers->dynverref_hdr;
  // Dividing avoids an overflow and also proves that the section holds at least one record, so
  // size - verneed_size below cannot wrap. A section of 40 bytes allows at most two needs.
  if (hdr->sh_info == 0 || hdr->sh_info > hdr->sh_size / verneed_size) return invalid(obj, ".gnu.version_r");
  auto contents = read_section(obj, hdr);
  if (contents == nullptr) return false;
  auto *needs = alloc_array<elf_internal_verneed>(obj, hdr->sh_info);
  if (needs == nullptr) return false;
  const uint64_t size = hdr->sh_size;
  const unsigned strndx = hdr->sh_link;
  uint64_t off = 0;
  uint64_t room = size;
  for (uint64_t i = 0; i < hdr->sh_info; ++i) {
    if (off > size - verneed_size) return invalid(obj, ".gnu.version_r");
    elf_internal_verneed *need = &needs[i];
    _olib_elf_swap_verneed_in(obj, contents.get() + off, need);
    need->vn_olib = obj;
    need->vn_filename = name_or_null(obj, strndx, need->vn_file);
    if (need->vn_filename == nullptr) return invalid(obj, ".gnu.version_r");
    // Has to come before the entry array is allocated, since vn_cnt is the file's claim and
    // nothing has tested it yet.
    if (!take_room(room, verneed_size, need->vn_cnt, vernaux_size)) return invalid(obj, ".gnu.version_r");
    if (need->vn_cnt != 0) {
      need->vn_auxptr = alloc_array<elf_internal_vernaux>(obj, need->vn_cnt);
      if (need->vn_auxptr == nullptr) return false;
    }
    // off is at most size - 16 here, so the subtraction cannot go below zero.
    if (need->vn_aux > size - vernaux_size - off) return invalid(obj, ".gnu.version_r");
    uint64_t aoff = off + need->vn_aux;
    for (unsigned j = 0; j < need->vn_cnt; ++j) {
      if (aoff > size - vernaux_size) return invalid(obj, ".gnu.version_r");
      elf_internal_vernaux *aux = &need->vn_auxptr[j];
      _olib_elf_swap_vernaux_in(obj, contents.get() + aoff, aux);
      aux->vna_nodename = name_or_null(obj, strndx, aux->vna_name);
      if (aux->vna_nodename == nullptr) return invalid(obj, ".gnu.version_r");
      if ((aux->vna_other & VERSYM_VERSION) > *maxidx) *maxidx = aux->vna_other & VERSYM_VERSION;
      // A zero offset ends the list even if the count promised more. With vn_cnt 5 and a zero in
      // the third entry, the count becomes 3, and the two unused elements stay zeroed and
      // unlinked.
      if (aux->vna_next == 0) {
        need->vn_cnt = uint16_t(j + 1);
        break;
      }
      // The last counted entry gets no link even when its offset is not zero; otherwise the
      // pointer would lead past the array.
      if (j + 1 < need->vn_cnt) aux->vna_nextptr = aux + 1;
      // Keeps aoff within the section without overflow. Whether a whole entry fits there is tested
      // at the top of the loop.
      if (aux->vna_next > size - aoff) return invalid(obj, ".gnu.version_r");
      aoff += aux->vna_next;
    }
    // The chain may end before sh_info records. The rest of the array then stays zeroed while
    // cverrefs still holds the header's count, so walk the needs by vn_nextref.
    if (need->vn_next == 0) break;
    if (i + 1 < hdr->sh_info) need->vn_nextref = need + 1;
    if (need->vn_next > size - off) return invalid(obj, ".gnu.version_r");
    off += need->vn_next;
  }
  // Each symbol's version asks for its need's name: a walk of the chain
  // per symbol took the product of the symbols and the needs.
  auto *names = alloc_array<const char *>(obj, uint64_t(*maxidx) + 1);
  if (names == nullptr) return false;
  // The table has one slot more than the largest index, so the index itself can be the subscript.
  // If two entries carry the same index, the first in chain order keeps the name.
  for (elf_internal_verneed *need = needs; need != nullptr; need = need->vn_nextref)
    for (elf_internal_vernaux *aux = need->vn_auxptr; aux != nullptr; aux = aux->vna_nextptr)
      if (aux->vna_other <= *maxidx && names[aux->vna_other] == nullptr) names[aux->vna_other] = aux->vna_nodename;
  t->verref = needs;
  t->cverrefs = hdr->sh_info;
  t->needed_names = names;
  t->needed_names_count = *maxidx + 1;
  return true;
}

// Works in two passes, because definitions are stored by index and the largest index must be known
// before the array is made. On entry *maxidx is the largest index of the needs; with
// default_imported it returns as the number of slots, the last of them reserved for the caller.
bool slurp_defs(olib *obj, bool default_imported, unsigned *maxidx) {
  elf_obj_data *t = elf_tdata(obj);
  const elf_internal_shdr *hdr = &t->dynamic_headers->dynverdef_hdr;
  if (hdr->sh_info == 0 || hdr->sh_size < verdef_size) return invalid(obj, ".gnu.version_d");
  auto contents = read_section(obj, hdr);
  if (contents == nullptr) return false;
  const uint64_t size = hdr->sh_size;
  const unsigned strndx = hdr->sh_link;
  // First pass: the largest index, so that the array can be indexed by it.
  unsigned maxdef = 0;
  uint64_t off = 0;
  for (uint64_t i = 0; i < hdr->sh_info; ++i) {
    if (off > size - verdef_size) return invalid(obj, ".gnu.version_d");
    elf_internal_verdef def{};
    _olib_elf_swap_verdef_in(obj, contents.get() + off, &def);
    const unsigned ndx = def.vd_ndx & VERSYM_VERSION;
    // Index n lives in slot n - 1, so index 0 has no slot.
    if (ndx == 0) return invalid(obj, ".gnu.version_d");
    if (ndx > maxdef) maxdef = ndx;
    if (def.vd_next == 0) break;
    if (def.vd_next > size - off) return invalid(obj, ".gnu.version_d");
    // A step that is not zero moves forward, so the walk ends at the section's end at the latest,
    // however large sh_info is.
    off += def.vd_next;
  }
  unsigned count = maxdef;
  // The extra slot must lie above the indexes of both definitions and needs. Needs up to 5 with
  // definitions up to 3 give 6 slots; needs up to 3 with definitions up to 4 give 5.
  if (default_imported) {
    if (*maxidx > maxdef)
      count = *maxidx + 1, *maxidx = count;
    else
      count = maxdef + 1, *maxidx = count;
  }
  auto *defs = alloc_array<elf_internal_verdef>(obj, count);
  if (defs == nullptr) return false;
  off = 0;
  uint64_t room = size;
  for (uint64_t i = 0; i < hdr->sh_info; ++i) {
    if (off > size - verdef_size) return invalid(obj, ".gnu.version_d");
    elf_internal_verdef def{};
    _olib_elf_swap_verdef_in(obj, contents.get() + off, &def);
    const unsigned ndx = def.vd_ndx & VERSYM_VERSION;
    if (ndx == 0 || ndx > count) return invalid(obj, ".gnu.version_d");
    // Records go where their index says, not in file order: index 3 fills defs[2]. A later record
    // with the same index replaces the earlier one, and an index nobody defines leaves a zeroed
    // slot with a null name.
    elf_internal_verdef *slot = &defs[ndx - 1];
    *slot = def;
    slot->vd_olib = obj;
    if (!take_room(room, verdef_size, def.vd_cnt, verdaux_size)) return invalid(obj, ".gnu.version_d");
    if (def.vd_cnt != 0) {
      slot->vd_auxptr = alloc_array<elf_internal_verdaux>(obj, def.vd_cnt);
      if (slot->vd_auxptr == nullptr) return false;
    }
    if (def.vd_aux > size - verdaux_size - off) return invalid(obj, ".gnu.version_d");
    uint64_t aoff = off + def.vd_aux;
    for (unsigned j = 0; j < def.vd_cnt; ++j) {
      if (aoff > size - verdaux_size) return invalid(obj, ".gnu.version_d");
      elf_internal_verdaux *aux = &slot->vd_auxptr[j];
      _olib_elf_swap_verdaux_in(obj, contents.get() + aoff, aux);
      aux->vda_nodename = name_or_null(obj, strndx, aux->vda_name);
      if (aux->vda_nodename == nullptr) return invalid(obj, ".gnu.version_d");
      if (aux->vda_next == 0) {
        // Trims the stored count to the entries really read, as for the needs.
        slot->vd_cnt = uint16_t(j + 1);
        break;
      }
      if (j + 1 < def.vd_cnt) aux->vda_nextptr = aux + 1;
      if (aux->vda_next > size - aoff) return invalid(obj, ".gnu.version_d");
      aoff += aux->vda_next;
    }
    // The first entry names the version itself; further ones name the versions it inherits from. A
    // definition without entries keeps a null name.
    if (slot->vd_auxptr != nullptr) slot->vd_nodename = slot->vd_auxptr[0].vda_nodename;
    if (def.vd_next == 0) break;
    // Links to the slot of the next index, which need not be the next record in the file. The
    // highest slot gets no link, as there is nothing after it.
    if (ndx < count) slot->vd_nextdef = &defs[ndx];
    off += def.vd_next;
  }
  t->verdef = defs;
  // Counts slots, including gaps and the reserved one, so it is the bound for an index and not the
  // number of definitions in the file.
  t->cverdefs = count;
  return true;
}

}  // namespace

// Reads the needs before the definitions, because the largest needed index decides where the extra
// definition of default_imported can go. A table that is already set makes the call return at
// once.
bool _olib_elf_slurp_version_tables(olib *obj, bool default_imported) {
  elf_obj_data *t = elf_tdata(obj);
  if (t->verdef != nullptr || t->verref != nullptr) return true;
  // Refuses an object already marked corrupt without reading it, or printing its errors, a second
  // time.
  if (t->version_tables_corrupt) {
    olib_set_error(olib_error_bad_value);
    return false;
  }
  unsigned maxidx = 0;
  if (t->dynverref_section != 0 && !slurp_needs(obj, &maxidx)) {
    t->verref = nullptr;
    t->cverrefs = 0;
    t->needed_names = nullptr;
    t->needed_names_count = 0;
    t->version_tables_corrupt = true;
    return false;
  }
  unsigned freeidx = 0;
  if (t->dynverdef_section != 0) {
    if (!slurp_defs(obj, default_imported, &maxidx)) {
      t->verdef = nullptr;
      t->cverdefs = 0;
      t->version_tables_corrupt = true;
      return false;
    }
    freeidx = maxidx;
  } else if (default_imported) {
    // Without definitions the array is made just to hold the extra one. Its index is at least 3
    // and above those of the needs: a largest index of 2 gives 3, and 5 gives 6.
    freeidx = maxidx < 3 ? 3 : maxidx + 1;
    t->verdef = alloc_array<elf_internal_verdef>(obj, freeidx);
    if (t->verdef == nullptr) return false;
    t->cverdefs = freeidx;
  }
  if (default_imported) {
    const char *soname = olib_elf_get_dt_soname(obj);
    // The extra definition is named after the object's soname, so there is none without a soname.
    // The range test guards the subscript below.
    if (soname == nullptr || freeidx == 0 || freeidx > t->cverdefs) return false;
    auto *def = &static_cast<elf_internal_verdef *>(t->verdef)[freeidx - 1];
    // Allocated before the slot is cleared, so that a failure leaves the slot as it was.
    auto *aux = alloc_array<elf_internal_verdaux>(obj, 1);
    if (aux == nullptr) return false;
    *def = {};
    def->vd_version = 1;
    // The index matches the slot, which keeps the rule that index n is found at defs[n - 1].
    def->vd_ndx = uint16_t(freeidx);
    def->vd_cnt = 1;
    def->vd_olib = obj;
    def->vd_nodename = soname;
    def->vd_auxptr = aux;
    aux->vda_nodename = soname;
  }
  return true;
}

// Null means that no version information applies, and an empty string that there is no version to
// show. *hidden is written just after the early returns, so a caller must set it beforehand if it
// reads it after a null result.
const char *_olib_elf_get_symbol_version_string(olib *obj, olib_symbol *symbol, bool base, bool *hidden) {
  elf_obj_data *t = elf_tdata(obj);
  if (t->dynversym_section == 0 || (t->dynverdef_section == 0 && t->dynverref_section == 0)) return nullptr;
  // The cast below reads a field that exists in ELF symbols alone, so the symbol's owner has to be
  // an ELF object; the owner may differ from obj.
  if (symbol == nullptr || symbol->owner == nullptr || !olib_is_elf(symbol->owner)) return nullptr;
  // The tables are read on the first question: without them every index
  // past the base would look corrupt.
  if (t->verdef == nullptr && t->verref == nullptr) _olib_elf_slurp_version_tables(obj, false);
  const uint64_t version = reinterpret_cast<const elf_symbol_type *>(symbol)->version;
  const char *sym_name = symbol->name;
  *hidden = (version & VERSYM_HIDDEN) != 0;
  const unsigned i = unsigned(version & VERSYM_VERSION);
  auto *defs = static_cast<elf_internal_verdef *>(t->verdef);
  if (i == 0) return "";
  // Index 1 is the base version unless the object's first definition carries other flags; in that
  // case it is looked up below like any other index.
  if (i == 1 && (t->cverdefs == 0 || defs == nullptr || defs[0].vd_flags == VER_FLG_BASE)) return base ? "Base" : "";
  if (i <= t->cverdefs && defs != nullptr) {
    const char *name = defs[i - 1].vd_nodename;
    // The symbol that stands for a version has the version's own name; unless base is set, the
    // repeated name is dropped.
    if (name != nullptr && !base && sym_name != nullptr && std::strcmp(name, sym_name) == 0) return "";
    return name;
  }
  // Indexes past the definitions belong to needs. One found in neither place still yields a text,
  // so that the listing can go on.
  const char *found = _olib_elf_needed_version_name(obj, i);
  return found != nullptr ? found : dgettext("olib", "<corrupt>");
}

const char *_olib_elf_needed_version_name(olib *obj, unsigned version) {
  const elf_obj_data *t = elf_tdata(obj);
  // The table answers in one step and is bounded by its count, the largest index plus one. An
  // index within it that no need uses gives null, which the function above shows as corrupt.
  if (t->needed_names != nullptr) return version < t->needed_names_count ? t->needed_names[version] : nullptr;
  // Needs made for an output have no table: they are few.
  for (auto *need = static_cast<elf_internal_verneed *>(t->verref); need != nullptr; need = need->vn_nextref)
    for (elf_internal_vernaux *aux = need->vn_auxptr; aux != nullptr; aux = aux->vna_nextptr)
      if (aux->vna_other == version) return aux->vna_nodename;
  return nullptr;
}
