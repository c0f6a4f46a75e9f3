// Numbering the dynamic symbols and building the hash sections.
//
// Dynamic symbols are numbered section symbols first, then the symbols
// that must stay local, then every exported or imported symbol.  The GNU
// hash table needs its hashed symbols last and grouped by bucket, so its
// build renumbers those once more; everything that was given an index
// before (relocations are not written yet) follows the new numbers because
// the index lives in the symbol.  Strings of .dynstr are merged here, after
// which every recorded string index is replaced by its final offset.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "olib/elf/elflink_private.h"

using namespace elfc;
using namespace elf_dt;

namespace {

// Tells whether section P goes without a dynamic section symbol. Once a text index section is
// chosen, only it and the data index section keep one. Before that, an output section is omitted
// just when the linker's own section of the same name in DYNOBJ was placed in it; with no DYNOBJ
// nothing is omitted here.
bool defined_or_omitted(const elf_link_hash_table *htab, const olib_section *p, olib *dynobj) {
  if (htab->text_index_section != nullptr) return p != htab->text_index_section && p != htab->data_index_section;
  if (dynobj == nullptr) return false;
  olib_section *ip = olib_get_linker_section(dynobj, p->name);
  return ip != nullptr && ip->output_section == p;
}

elf_omit_section_dynsym_fn omit_hook(const elf_backend_data *bed) {
  auto fn = elf_hook_as<elf_omit_section_dynsym_fn>(bed->elf_backend_omit_section_dynsym);
  return fn != nullptr ? fn : _olib_elf_omit_section_dynsym_default;
}

// The default omit rule is called directly, not the backend's hook, and its answer changes as soon
// as text_index_section is set.
bool candidate_section(olib *output, olib_link_info *info, olib_section *s) {
  return (s->flags & (SEC_EXCLUDE | SEC_ALLOC)) == SEC_ALLOC &&
         !_olib_elf_omit_section_dynsym_default(output, info, s);
}

// The first section passing WANT, preferring one that is not thread-local.
template <class Want>
olib_section *first_index_section(olib *output, Want want) {
  olib_section *found = nullptr;
  for (olib_section *s = output->sections; s != nullptr; s = s->next) {
    if (!want(s)) continue;
    // Each match overwrites FOUND until one that is not thread-local ends the walk. If all matches
    // are thread-local the last one is returned, and null if nothing matches.
    found = s;
    if ((s->flags & SEC_THREAD_LOCAL) == 0) break;
  }
  return found;
}

// COUNT points at the caller's running total, so the numbers of one pass continue those of the
// pass before it.
struct renumber_state {
  uint64_t *count;
  bool forced_local;
};

bool renumber_step(olib_link_hash_entry *bh, void *data) {
  auto *st = static_cast<renumber_state *>(data);
  auto *h = reinterpret_cast<elf_link_hash_entry *>(bh);
  if (h->root.type == olib_link_hash_warning) return true;
  // The count is raised before it is stored, so no symbol gets index 0, which ELF reserves for the
  // null symbol. A dynindx of -1 means the symbol is not dynamic and is left alone, so numbering
  // can be repeated.
  if (bool(h->forced_local) == st->forced_local && h->dynindx != -1) h->dynindx = int64_t(++*st->count);
  return true;
}

// The name a dynamic symbol is hashed under: its name without a version.
std::string_view bare_name(const elf_link_hash_entry *h) {
  // The view points into the entry's own string and copies nothing: "foo@@V1" gives "foo".
  std::string_view name = h->root.root.string;
  size_t at = name.find('@');
  return at == std::string_view::npos ? name : name.substr(0, at);
}

// A shortened view has no terminator at its end, so it is copied into a std::string before the
// hash function reads it as a C string.
uint32_t sysv_hash_of(const elf_link_hash_entry *h) { return olib_elf_hash(std::string(bare_name(h)).c_str()); }
uint32_t gnu_hash_of(const elf_link_hash_entry *h) { return olib_elf_gnu_hash(std::string(bare_name(h)).c_str()); }

constexpr uint32_t bucket_table[] = {1, 3, 17, 37, 67, 97, 131, 197, 263, 521, 1031, 2053, 4099, 8209, 16411, 32771};

// When optimizing, sizes from a quarter of the symbol count up to just below twice the count are
// tried and the cheapest wins. Otherwise the largest bucket_table entry not above the count is
// taken: 20 symbols get 17 buckets. With no symbols the optimizing branch returns 0 for the SysV
// table, which the caller has to handle, and 1 for the GNU table.
uint64_t compute_bucket_count(olib_link_info *info, const std::vector<uint32_t> &hashes, bool for_gnu_hash,
                              unsigned hash_entry_size, uint64_t dynsymcount) {
  const uint64_t n = hashes.size();
  uint64_t best;
  if (info->optimize) {
    uint64_t minsize = std::max<uint64_t>(n / 4, 1);
    if (for_gnu_hash && minsize < 2) minsize = 2;
    uint64_t maxsize = 2 * n;
    best = maxsize;
    if (for_gnu_hash && best % 32 == 0) ++best;
    std::vector<uint64_t> counts;
    uint64_t best_cost = ~uint64_t(0);
    unsigned no_improvement = 0;
    for (uint64_t s = minsize; s < maxsize; ++s) {
      // A bucket count divisible by 32 would fix the low five bits of every hash in a bucket, the
      // same bits that choose a Bloom filter bit, so the two tests would overlap.
      if (for_gnu_hash && s % 32 == 0) continue;
      counts.assign(s, 0);
      for (uint32_t h : hashes) ++counts[h % s];
      // The cost starts from the part that does not depend on the bucket count and adds the square
      // of each chain length, which favours even spreading: four symbols in one bucket add 16, two
      // pairs add 8.
      uint64_t cost = (2 + dynsymcount) * hash_entry_size;
      for (uint64_t c : counts) cost += c * c;
      // Growth past each 4096 bytes of buckets is penalised. With 4-byte entries 1023 buckets give
      // factor 1, while 1024 give 2 and so four times the cost.
      uint64_t f = s / (4096 / hash_entry_size) + 1;
      cost *= f * f;
      if (cost < best_cost) {
        best_cost = cost;
        best = s;
        // The search stops after 100 tried sizes in a row without a gain. Each try walks all the
        // hashes, so this bounds the work for large symbol counts.
        no_improvement = 0;
      } else if (++no_improvement == 100) {
        break;
      }
    }
    return best;
  }
  best = 1;
  for (uint32_t b : bucket_table) {
    if (b > n) break;
    best = b;
  }
  if (for_gnu_hash && best < 2) best = 2;
  return best;
}

// The GNU hash table's second pass: hashed symbols move to the end,
// grouped by bucket; the others close up in front of them.
struct gnu_hash_state {
  olib *output;
  uint64_t nbuckets;
  // First dynamic index covered by the hash table; chain slot 0 belongs to it.
  uint64_t symndx;
  int64_t min_dynindx;
  // Next index for an unhashed symbol that has to close up; starts at min_dynindx.
  uint64_t local_indx;
  unsigned shift1, shift2, maskbits;
  uint64_t maskwords;
  std::vector<uint64_t> bloom;
  std::vector<uint64_t> remaining;  // per bucket
  std::vector<uint64_t> next_index;  // per bucket
  std::vector<bool> hashed;          // by old dynamic index
  std::vector<uint32_t> hash_by_index;
  uint8_t *chain;
};

// Gives one symbol its final index and, if it is hashed, enters it in the Bloom filter and the
// chain. The tables are looked up by the old index, which is therefore read before dynindx is
// overwritten.
bool gnu_hash_process(olib_link_hash_entry *bh, void *data) {
  auto *st = static_cast<gnu_hash_state *>(data);
  auto *h = reinterpret_cast<elf_link_hash_entry *>(bh);
  if (h->root.type == olib_link_hash_warning || h->dynindx == -1) return true;
  const uint64_t old = uint64_t(h->dynindx);
  if (old >= st->hashed.size() || !st->hashed[old]) {
    // Symbols below the first hashed index already sit right. For example, with indices 1 to 5 and
    // 2, 4 and 5 hashed, symbol 1 stays, 3 becomes 2, and the hashed ones take 3 to 5.
    if (st->min_dynindx >= 0 && h->dynindx >= st->min_dynindx) h->dynindx = int64_t(st->local_indx++);
    return true;
  }
  const uint32_t hv = st->hash_by_index[old];
  const uint64_t bucket = hv % st->nbuckets;
  // Masking works as a modulo because maskwords is a power of two.
  const uint64_t word = (hv >> st->shift1) & (st->maskwords - 1);
  st->bloom[word] |= uint64_t(1) << (hv & st->maskbits);
  st->bloom[word] |= uint64_t(1) << ((hv >> st->shift2) & st->maskbits);
  // The low bit of a chain value is the end marker, so the hash gives it up. It is set on the
  // symbol that brings the bucket's remaining count to zero.
  uint32_t chain_value = hv & ~1u;
  if (--st->remaining[bucket] == 0) chain_value |= 1;
  st->output->target->put_32(chain_value, st->chain + (st->next_index[bucket] - st->symndx) * 4);
  h->dynindx = int64_t(st->next_index[bucket]++);
  return true;
}

struct collect_state {
  olib *output;
  olib_link_info *info;
  std::vector<uint32_t> hashes;
  std::vector<uint32_t> by_index;
  std::vector<bool> hashed;
  int64_t min_dynindx = -1;
  bool gnu = false;
};

// For the SysV table every dynamic symbol is collected. For the GNU table the backend's hook, or
// the default, first decides whether the symbol is hashed, and its hash is also filed under its
// present index for gnu_hash_process.
bool collect_hashes(olib_link_hash_entry *bh, void *data) {
  auto *st = static_cast<collect_state *>(data);
  auto *h = reinterpret_cast<elf_link_hash_entry *>(bh);
  if (h->root.type == olib_link_hash_warning || h->dynindx == -1) return true;
  if (!st->gnu) {
    st->hashes.push_back(sysv_hash_of(h));
    return true;
  }
  const elf_backend_data *bed = get_elf_backend_data(st->output);
  auto hash_symbol = elf_hook_as<elf_hash_symbol_fn>(bed->elf_hash_symbol);
  if (!(hash_symbol != nullptr ? hash_symbol : _olib_elf_hash_symbol)(h)) return true;
  uint32_t hv = gnu_hash_of(h);
  st->hashes.push_back(hv);
  const uint64_t idx = uint64_t(h->dynindx);
  if (idx < st->by_index.size()) {
    st->by_index[idx] = hv;
    st->hashed[idx] = true;
  }
  if (st->min_dynindx == -1 || h->dynindx < st->min_dynindx) st->min_dynindx = h->dynindx;
  return true;
}

struct dynstr_state {
  elf_strtab *dynstr;
};

// Replaces the string index by its offset in the same field, so it must run exactly once, and only
// after the string table is finalized.
bool adjust_dynstr_offsets(olib_link_hash_entry *bh, void *data) {
  auto *st = static_cast<dynstr_state *>(data);
  auto *h = reinterpret_cast<elf_link_hash_entry *>(bh);
  if (h->dynindx != -1) h->dynstr_index = _olib_elf_strtab_offset(st->dynstr, h->dynstr_index);
  return true;
}

// Tags whose value is a .dynstr index and has to be turned into an offset.
bool string_tag(uint64_t tag) {
  return tag == DT_NEEDED || tag == DT_SONAME || tag == DT_RPATH || tag == DT_RUNPATH || tag == DT_FILTER ||
         tag == DT_AUXILIARY || tag == DT_AUDIT || tag == DT_DEPAUDIT;
}

// Sizes and fills the whole section, renumbering symbols on the way. The order is header, Bloom
// filter, buckets, chain. It relies on dynsymcount and the indices set by
// _olib_elf_link_renumber_dynsyms.
bool size_gnu_hash(olib *output, olib_link_info *info, olib_section *s) {
  elf_link_hash_table *htab = elf_hash_table(info);
  const elf_backend_data *bed = get_elf_backend_data(output);
  collect_state cs{output, info, {}, {}, {}, -1, true};
  cs.by_index.assign(htab->dynsymcount, 0);
  cs.hashed.assign(htab->dynsymcount, false);
  olib_link_hash_traverse(&htab->root, collect_hashes, &cs);
  const uint64_t n = cs.hashes.size();
  const uint64_t nbuckets = compute_bucket_count(info, cs.hashes, true, 4, htab->dynsymcount);
  if (nbuckets == 0) return false;
  const unsigned addr_bytes = bed->s->arch_size / 8;
  const auto put32 = output->target->put_32;
  // With nothing hashed the table still has one bucket and one filter word, both left zero by the
  // allocation, so every lookup fails at once.
  if (n == 0) {
    s->size = 5 * 4 + addr_bytes;
    s->contents = static_cast<uint8_t *>(olib_zalloc(output, s->size));
    if (s->contents == nullptr) return false;
    put32(1, s->contents);
    put32(1, s->contents + 4);
    put32(1, s->contents + 8);
    put32(0, s->contents + 12);
    return true;
  }
  // B becomes the base-2 logarithm of the filter size in bits. For 20 symbols it is first 5; bit 3
  // of 20 is clear, so it ends as 7, or 128 bits. For 24 that bit is set and it ends as 8, or 256
  // bits.
  unsigned b = 1;
  for (uint64_t v = n; v > 1; v >>= 1) ++b;
  if (b < 3)
    b = 5;
  else if ((n & (uint64_t(1) << (b - 2))) != 0)
    b += 3;
  else
    b += 2;
  unsigned shift1;
  if (bed->s->arch_size == 64) {
    // The filter needs at least one full word, so 64-bit targets cannot use 32 bits.
    if (b == 5) b = 6;
    shift1 = 6;
  } else {
    shift1 = 5;
  }
  gnu_hash_state gs{};
  gs.output = output;
  gs.nbuckets = nbuckets;
  gs.shift1 = shift1;
  gs.shift2 = b;
  gs.maskbits = (1u << shift1) - 1;
  gs.maskwords = uint64_t(1) << (b - shift1);
  gs.bloom.assign(gs.maskwords, 0);
  gs.remaining.assign(nbuckets, 0);
  gs.next_index.assign(nbuckets, 0);
  gs.symndx = htab->dynsymcount - n;
  gs.min_dynindx = cs.min_dynindx;
  gs.local_indx = uint64_t(cs.min_dynindx);
  for (uint32_t hv : cs.hashes) ++gs.remaining[hv % nbuckets];
  uint64_t next = gs.symndx;
  // Turns bucket sizes into first indices. With symndx 4 and sizes 2, 0 and 4 the buckets start at
  // 4, 6 and 6, and NEXT ends at 10, the symbol count.
  for (uint64_t i = 0; i < nbuckets; ++i) {
    gs.next_index[i] = next;
    next += gs.remaining[i];
  }
  OLIB_ASSERT(next == htab->dynsymcount);
  const uint64_t bloom_bytes = (uint64_t(1) << b) / 8;
  s->size = (4 + nbuckets + n) * 4 + bloom_bytes;
  s->contents = static_cast<uint8_t *>(olib_zalloc(output, s->size));
  if (s->contents == nullptr) return false;
  put32(nbuckets, s->contents);
  put32(gs.symndx, s->contents + 4);
  put32(gs.maskwords, s->contents + 8);
  put32(gs.shift2, s->contents + 12);
  // The buckets are written before the traversal because gnu_hash_process advances next_index and
  // counts remaining down to zero. An empty bucket holds 0.
  uint8_t *buckets = s->contents + 16 + bloom_bytes;
  for (uint64_t i = 0; i < nbuckets; ++i)
    put32(gs.remaining[i] != 0 ? gs.next_index[i] : 0, buckets + i * 4);
  gs.chain = buckets + nbuckets * 4;
  gs.hashed = std::move(cs.hashed);
  gs.hash_by_index = std::move(cs.by_index);
  olib_link_hash_traverse(&htab->root, gnu_hash_process, &gs);
  // The filter can be written only now, since the traversal sets its bits.
  for (uint64_t i = 0; i < gs.maskwords; ++i) {
    if (addr_bytes == 8)
      output->target->put_64(gs.bloom[i], s->contents + 16 + i * 8);
    else
      put32(gs.bloom[i], s->contents + 16 + i * 4);
  }
  return true;
}

}  // namespace

bool _olib_elf_omit_section_dynsym_default(olib *, olib_link_info *info, olib_section *p) {
  switch (elf_section_data_of(p)->this_hdr.sh_type) {
    case SHT_PROGBITS:
    case SHT_NOBITS:
    case SHT_NULL:
      return defined_or_omitted(elf_hash_table(info), p, elf_hash_table(info)->dynobj);
    default:
      return true;
  }
}

bool _olib_elf_omit_section_dynsym_all(olib *, olib_link_info *, olib_section *) { return true; }

// The search finishes before the assignment, so no candidate is judged by the narrower rule that a
// set text_index_section brings.
void _olib_elf_init_1_index_section(olib *output, olib_link_info *info) {
  elf_hash_table(info)->text_index_section =
      first_index_section(output, [&](olib_section *s) { return candidate_section(output, info, s); });
}

void _olib_elf_init_2_index_sections(olib *output, olib_link_info *info) {
  elf_link_hash_table *htab = elf_hash_table(info);
  // The data section is searched first: once text_index_section is set, the default omit rule
  // would reject the other candidates.
  htab->data_index_section = first_index_section(
      output, [&](olib_section *s) { return (s->flags & SEC_READONLY) == 0 && candidate_section(output, info, s); });
  olib_section *text = first_index_section(
      output, [&](olib_section *s) { return (s->flags & SEC_READONLY) != 0 && candidate_section(output, info, s); });
  htab->text_index_section = text != nullptr ? text : htab->data_index_section;
}

// Without SECTION_SYM_COUNT the sections' own indices stay untouched, but the symbols are still
// renumbered. With 2 sections, 1 forced-local symbol, 1 dynlocal entry and 3 others, indices 1 to
// 7 are given, local_dynsymcount is 4 and the result is 8.
uint64_t _olib_elf_link_renumber_dynsyms(olib *output, olib_link_info *info, uint64_t *section_sym_count) {
  elf_link_hash_table *htab = elf_hash_table(info);
  const elf_backend_data *bed = get_elf_backend_data(output);
  uint64_t count = 0;
  if ((olib_link_pic(info) || htab->is_relocatable_executable) && htab->dynamic_relocs) {
    auto omit = omit_hook(bed);
    for (olib_section *p = output->sections; p != nullptr; p = p->next) {
      if ((p->flags & (SEC_EXCLUDE | SEC_ALLOC)) == SEC_ALLOC && !omit(output, info, p)) {
        ++count;
        if (section_sym_count != nullptr) elf_section_data_of(p)->dynindx = int(count);
      } else if (section_sym_count != nullptr) {
        elf_section_data_of(p)->dynindx = 0;
      }
    }
  }
  if (section_sym_count != nullptr) *section_sym_count = count;
  renumber_state st{&count, true};
  olib_link_hash_traverse(&htab->root, renumber_step, &st);
  for (elf_link_local_dynamic_entry *p = htab->dynlocal; p != nullptr; p = p->next) p->dynindx = int64_t(++count);
  // ELF wants local symbols ahead of global ones, so this total is taken between the two passes.
  htab->local_dynsymcount = count;
  st.forced_local = false;
  olib_link_hash_traverse(&htab->root, renumber_step, &st);
  // Adds the null symbol at index 0, turning the last index into a count.
  ++count;
  htab->dynsymcount = count;
  return count;
}

bool olib_elf_size_dynsym_hash_dynstr(olib *output, olib_link_info *info) {
  if (!is_elf_hash_table(info->hash)) return true;
  elf_link_hash_table *htab = elf_hash_table(info);
  const elf_backend_data *bed = get_elf_backend_data(output);
  // The index sections must be chosen before numbering, because the default omit rule reads them.
  if (auto init = elf_hook_as<elf_init_index_section_fn>(bed->elf_backend_init_index_section)) init(output, info);
  olib *dynobj = htab->dynobj;
  if (dynobj == nullptr || !htab->dynamic_sections_created) return true;

  uint64_t section_sym_count = 0;
  const uint64_t dynsymcount = _olib_elf_link_renumber_dynsyms(output, info, &section_sym_count);

  olib_section *s = olib_get_linker_section(dynobj, ".gnu.version");
  OLIB_ASSERT(s != nullptr);
  if (s != nullptr && (s->flags & SEC_EXCLUDE) == 0) {
    s->size = 2 * dynsymcount;
    s->contents = static_cast<uint8_t *>(olib_zalloc(output, s->size));
    if (s->contents == nullptr) return false;
    if (!_olib_elf_add_dynamic_entry(info, DT_VERSYM, 0)) return false;
  }

  s = htab->dynsym;
  OLIB_ASSERT(s != nullptr);
  if (s == nullptr) return false;
  s->size = dynsymcount * bed->s->sym_size;
  s->contents = static_cast<uint8_t *>(olib_zalloc(output, s->size));
  if (s->contents == nullptr) return false;
  htab->bucketcount = 0;

  if (info->emit_hash) {
    collect_state cs{output, info, {}, {}, {}, -1, false};
    olib_link_hash_traverse(&htab->root, collect_hashes, &cs);
    const unsigned entsize = bed->s->hash_entry_size;
    uint64_t nbucket = compute_bucket_count(info, cs.hashes, false, entsize, dynsymcount);
    if (nbucket == 0 && !cs.hashes.empty()) return false;
    // An empty table would make every lookup divide by zero.
    if (nbucket == 0) nbucket = 1;
    htab->bucketcount = nbucket;
    s = olib_get_linker_section(dynobj, ".hash");
    OLIB_ASSERT(s != nullptr);
    if (s == nullptr) return false;
    // Two counts, the buckets, and one chain slot per dynamic symbol including the null one: 3
    // buckets and 10 symbols at 4 bytes take 60 bytes. Only the two counts are written here; the
    // rest stays zero.
    s->size = (2 + nbucket + dynsymcount) * entsize;
    s->contents = static_cast<uint8_t *>(olib_zalloc(output, s->size));
    if (s->contents == nullptr) return false;
    if (entsize == 8) {
      output->target->put_64(nbucket, s->contents);
      output->target->put_64(dynsymcount, s->contents + 8);
    } else {
      output->target->put_32(nbucket, s->contents);
      output->target->put_32(dynsymcount, s->contents + 4);
    }
  }

  if (info->emit_gnu_hash) {
    s = olib_get_linker_section(dynobj, ".gnu.hash");
    OLIB_ASSERT(s != nullptr);
    if (s == nullptr || !size_gnu_hash(output, info, s)) return false;
  }

  // .dynstr is final: recorded indices become offsets.
  s = olib_get_linker_section(dynobj, ".dynstr");
  OLIB_ASSERT(s != nullptr);
  if (s == nullptr) return false;
  elf_strtab *dynstr = htab->dynstr;
  // Offsets exist only from this point on, so each rewrite below has to follow it.
  _olib_elf_strtab_finalize(dynstr);
  // Symbols name their strings with 32-bit offsets.
  if (_olib_elf_strtab_size(dynstr) > UINT32_MAX) {
    olib_set_error(olib_error_file_too_big);
    return false;
  }
  olib_section *sdyn = olib_get_linker_section(dynobj, ".dynamic");
  OLIB_ASSERT(sdyn != nullptr);
  if (sdyn == nullptr) return false;
  const uint64_t dynent = bed->s->dyn_size;
  // Entries are rewritten in place; a partial entry at the end is not touched.
  for (uint64_t off = 0; sdyn->contents != nullptr && off + dynent <= sdyn->size; off += dynent) {
    elf_internal_dyn dyn;
    bed->s->swap_dyn_in(dynobj, sdyn->contents + off, &dyn);
    if (dyn.d_tag == DT_STRSZ)
      dyn.d_un = _olib_elf_strtab_size(dynstr);
    else if (string_tag(dyn.d_tag))
      dyn.d_un = _olib_elf_strtab_offset(dynstr, dyn.d_un);
    else
      continue;
    bed->s->swap_dyn_out(dynobj, &dyn, sdyn->contents + off);
  }
  for (elf_link_local_dynamic_entry *p = htab->dynlocal; p != nullptr; p = p->next)
    p->isym.st_name = _olib_elf_strtab_offset(dynstr, p->isym.st_name);
  dynstr_state ds{dynstr};
  olib_link_hash_traverse(&htab->root, adjust_dynstr_offsets, &ds);
  if (!_olib_elf_finalize_version_strings(output, info)) return false;
  s->size = _olib_elf_strtab_size(dynstr);

  // The terminator and the spare tags after it.
  return _olib_elf_add_dynamic_entry(info, DT_NULL, 0, uint64_t{info->spare_dynamic_tags} + 1);
}
