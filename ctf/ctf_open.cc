// Opening CTF data: header validation, byte-order conversion, inflation,
// the upgrade of version-1 type records, the type translation, pointer and
// name tables, and the symbol translation table; plus the life cycle of a
// container (reference counts, closing), parent import and data models.
//
// Every offset and count in the data is checked before use: the body must
// lie inside the buffer, each type record and its variable-length data must
// lie inside the type section, and strings must end inside their table.
#include "ctf/ctf_impl.h"

#include <zlib.h>

#include <algorithm>

#include <cerrno>
#include <cstdlib>
#include <cstring>

// Turns raw CTF bytes into a ctf_file that can be queried. Both public openers end in
// ctf_bufopen_internal, which normalises the header to the newest layout, settles where the body
// lives, and then runs flip_ctf, ctf_set_base, init_types and init_symtab in that order, because
// each step reads what the one before it put right. A failure after the container is allocated
// goes through ctf_file_close, so that function must cope with a half-built container. Later calls
// share containers by reference count, and a child imported onto a parent holds one reference to
// it.
static const char ctf_empty_name[] = "";

static uint32_t bswap32(uint32_t v) { return __builtin_bswap32(v); }
static uint16_t bswap16(uint16_t v) { return __builtin_bswap16(v); }

// Reverses the u32 words of [p, p + len) in place; a trailing part shorter
// than a word is left alone. The section may sit at any byte offset.
static void swap_words(unsigned char *p, size_t len) {
  // The bound i + 4 <= len leaves a tail alone: with len 10 the words at 0 and 4 are reversed and
  // bytes 8 and 9 stay. Going through memcpy avoids an unaligned load.
  for (size_t i = 0; i + 4 <= len; i += 4) {
    uint32_t v;
    memcpy(&v, p + i, 4);
    v = bswap32(v);
    memcpy(p + i, &v, 4);
  }
}

// Size and record length of the type record at `off` of a type section that
// ends at `end`, checking that the record and its variable-length data fit.
// Returns false for a record that does not fit or has an invalid kind.
static bool ctf_walk_record(const ctf_fileops_row *ops, const unsigned char *buf, size_t off, size_t end,
                            bool v1, uint32_t *kindp, uint32_t *vlenp, ssize_t *sizep, ssize_t *incrementp,
                            ssize_t *vbytesp) {
  // The checks go from small to large: the short header must fit before its info and size fields
  // are read, and the long one before the accessor may read the split size. off > end is tested
  // first because end - off is unsigned and would wrap.
  size_t small = v1 ? 8 : CTF_SMALL_TYPE_LEN;
  size_t large = v1 ? 16 : CTF_LARGE_TYPE_LEN;
  if (off > end || end - off < small) return false;
  uint32_t info;
  bool sent;
  if (v1) {
    auto *tp = reinterpret_cast<const ctf_type_record_v1 *>(buf + off);
    info = tp->ctt_info;
    sent = tp->ctt_size == CTF_LSIZE_SENT_V1;
  } else {
    auto *tp = reinterpret_cast<const ctf_type_record *>(buf + off);
    info = tp->ctt_info;
    sent = tp->ctt_size == CTF_LSIZE_SENT;
  }
  if (sent && end - off < large) return false;
  ssize_t size, increment;
  // The accessor gives both the size described and the header length to step over. That length is
  // the one just checked against end, so the subtraction in the last test cannot go below zero.
  ops->ctfo_get_ctt_size(nullptr, buf + off, &size, &increment);
  uint32_t kind = ops->ctfo_get_kind(info);
  uint32_t vlen = ops->ctfo_get_vlen(info);
  ssize_t vbytes = ops->ctfo_get_vbytes(kind, size, vlen);
  // A negative length must be caught before the cast below, which would turn it into a huge
  // unsigned value. The outputs are written only on success, so a caller must not read them after
  // false.
  if (vbytes < 0) return false;
  if (static_cast<size_t>(vbytes) > end - off - static_cast<size_t>(increment)) return false;
  *kindp = kind;
  *vlenp = vlen;
  *sizep = size;
  *incrementp = increment;
  *vbytesp = vbytes;
  return true;
}

// Reverses every field of the body of foreign-order version-4 data.
static int flip_ctf(ctf_header_t *cth, unsigned char *buf) {
  swap_words(buf + cth->cth_lbloff, cth->cth_objtoff - cth->cth_lbloff);
  swap_words(buf + cth->cth_objtoff, cth->cth_funcoff - cth->cth_objtoff);
  swap_words(buf + cth->cth_funcoff, cth->cth_objtidxoff - cth->cth_funcoff);
  swap_words(buf + cth->cth_objtidxoff, cth->cth_funcidxoff - cth->cth_objtidxoff);
  swap_words(buf + cth->cth_funcidxoff, cth->cth_varoff - cth->cth_funcidxoff);
  // The length of the variable section is rounded down to whole words. The string table is never
  // touched, as it holds single bytes.
  swap_words(buf + cth->cth_varoff, (cth->cth_typeoff - cth->cth_varoff) & ~3u);

  size_t off = cth->cth_typeoff, end = cth->cth_stroff;
  while (off < end) {
    if (end - off < CTF_SMALL_TYPE_LEN) return CTF_E_CORRUPT;
    auto *tp = reinterpret_cast<ctf_type_record *>(buf + off);
    // The three fixed words are reversed before anything is decoded from them: the sentinel test,
    // the kind and the vlen all need native values. The two extra size words are reversed only
    // once the sentinel shows they exist and the long header is known to fit.
    tp->ctt_name = bswap32(tp->ctt_name);
    tp->ctt_info = bswap32(tp->ctt_info);
    tp->ctt_size = bswap32(tp->ctt_size);
    size_t increment = CTF_SMALL_TYPE_LEN;
    if (tp->ctt_size == CTF_LSIZE_SENT) {
      if (end - off < CTF_LARGE_TYPE_LEN) return CTF_E_CORRUPT;
      tp->ctt_lsizehi = bswap32(tp->ctt_lsizehi);
      tp->ctt_lsizelo = bswap32(tp->ctt_lsizelo);
      increment = CTF_LARGE_TYPE_LEN;
    }
    // Row 4 is used directly because foreign-order data is accepted only in version 4.
    ssize_t size = ctf_fileops[4].ctfo_get_ctt_size(nullptr, tp, nullptr, nullptr);
    uint32_t kind = ctf_fileops[4].ctfo_get_kind(tp->ctt_info);
    uint32_t vlen = ctf_fileops[4].ctfo_get_vlen(tp->ctt_info);
    if (kind > CTF_KIND_MAX) {
      ctf_dprintf("unhandled CTF kind in endianness conversion -- %x\n", kind);
      return CTF_E_CORRUPT;
    }
    ssize_t vbytes = ctf_fileops[4].ctfo_get_vbytes(kind, size, vlen);
    if (vbytes < 0 || static_cast<size_t>(vbytes) > end - off - increment) return CTF_E_CORRUPT;
    unsigned char *v = buf + off + increment;
    switch (kind) {
      case CTF_KIND_INTEGER:
      case CTF_KIND_FLOAT:
      case CTF_KIND_ARRAY:
      case CTF_KIND_STRUCT:
      case CTF_KIND_UNION:
      case CTF_KIND_ENUM:
        swap_words(v, static_cast<size_t>(vbytes));
        break;
      case CTF_KIND_FUNCTION:
        // The padding word of an odd argument count is left as it is.
        swap_words(v, 4 * size_t{vlen});
        break;
      // A slice mixes one 32-bit field with two 16-bit ones, so a plain word swap would exchange
      // cts_offset and cts_bits.
      case CTF_KIND_SLICE: {
        auto *slice = reinterpret_cast<ctf_slice_t *>(v);
        slice->cts_type = bswap32(slice->cts_type);
        slice->cts_offset = bswap16(slice->cts_offset);
        slice->cts_bits = bswap16(slice->cts_bits);
        break;
      }
      default:
        break;
    }
    // The step uses the lengths decoded after the swap. Since vbytes was checked against the room
    // left, off can reach end but not pass it.
    off += increment + static_cast<size_t>(vbytes);
  }
  return 0;
}

void ctf_set_base(ctf_file *fp, const ctf_header_t *hp, const unsigned char *base) {
  // Keeps the distance between ctf_base and ctf_buf: the header length when the data is read in
  // place, zero for a private copy. The old ctf_base is needed for this, so it is replaced only
  // afterwards.
  fp->ctf_buf = base + (fp->ctf_buf - fp->ctf_base);
  fp->ctf_base = base;
  fp->ctf_vars = reinterpret_cast<const ctf_variable_record *>(fp->ctf_buf + hp->cth_varoff);
  // The division drops a remainder too short for a whole variable record.
  fp->ctf_nvars = (hp->cth_typeoff - hp->cth_varoff) / sizeof(ctf_variable_record);
  // The string table must be set before the ctf_strptr calls below, which resolve header offsets
  // into names. Those names point into the buffer, so this function has to run again whenever the
  // buffer is replaced.
  fp->ctf_str[0].cts_strs = reinterpret_cast<const char *>(fp->ctf_buf + hp->cth_stroff);
  fp->ctf_str[0].cts_len = hp->cth_strlen;
  if (hp->cth_parent_label) fp->ctf_parlabel = ctf_strptr(fp, hp->cth_parent_label);
  if (hp->cth_parent_name) fp->ctf_parname = ctf_strptr(fp, hp->cth_parent_name);
  if (hp->cth_cuname) fp->ctf_cuname = ctf_strptr(fp, hp->cth_cuname);
  if (fp->ctf_cuname) ctf_dprintf("ctf_set_base: CU name %s\n", fp->ctf_cuname);
  if (fp->ctf_parname)
    ctf_dprintf("ctf_set_base: parent name %s (label %s)\n", fp->ctf_parname,
                fp->ctf_parlabel ? fp->ctf_parlabel : "<NULL>");
}

// Fills the prefix table used for name lookups: each row holds a keyword, its length and the table
// to search. The empty prefix matches anything and so comes after the three keywords, and the null
// row ends the list. The rows point into fp itself.
void ctf_set_ctl_hashes(ctf_file *fp) {
  fp->ctf_lookups[0] = {"struct", 6, &fp->ctf_structs};
  fp->ctf_lookups[1] = {"union", 5, &fp->ctf_unions};
  fp->ctf_lookups[2] = {"enum", 4, &fp->ctf_enums};
  fp->ctf_lookups[3] = {"", 0, &fp->ctf_names_other};
  fp->ctf_lookups[4] = {nullptr, 0, nullptr};
}

// Rewrites version-1 type records in the version-2 encoding. Returns 0, or
// an error code; data that cannot be measured is refused.
static int upgrade_types_v1(ctf_file *fp, ctf_header_t *cth) {
  const ctf_fileops_row *ops = &ctf_fileops[1];
  const unsigned char *buf = fp->ctf_buf;
  size_t off = cth->cth_typeoff, end = cth->cth_stroff;
  size_t increase = 0;

  while (off < end) {
    uint32_t kind, vlen;
    ssize_t size, increment, vbytes;
    if (!ctf_walk_record(ops, buf, off, end, true, &kind, &vlen, &size, &increment, &vbytes))
      return CTF_E_CORRUPT;
    // A record whose size does not fit a signed 64-bit number cannot be
    // described; the whole container is refused.
    if (size < 0) return CTF_E_CORRUPT;
    // The new header is long only if the size exceeds CTF_MAX_SIZE, whatever form the old record
    // used. Thus a long old header can become a short new one, and the difference may be negative.
    ssize_t v2size = size > static_cast<ssize_t>(CTF_MAX_SIZE) ? CTF_LARGE_TYPE_LEN : CTF_SMALL_TYPE_LEN;
    ssize_t v2bytes = ctf_fileops[2].ctfo_get_vbytes(kind, size, vlen);
    if (v2bytes < 0) return CTF_E_CORRUPT;
    // Negative differences are added as unsigned values and cancel out modulo the width of size_t.
    // If the records shrink by 8 bytes in all, increase is 8 below the wrap point, and a body of
    // 1000 bytes comes out as 992.
    increase += static_cast<size_t>(v2size - increment) + static_cast<size_t>(v2bytes - vbytes);
    off += static_cast<size_t>(increment + vbytes);
  }
  // Offsets in the header are 32 bits wide, so an upgraded body that no longer fits them is
  // refused before any allocation.
  if (fp->ctf_size + increase > 0xffffffffu) return CTF_E_CORRUPT;

  size_t newsize = fp->ctf_size + increase;
  // Zeroed memory leaves padding in the new records defined. At least one byte is requested, so a
  // null result can only mean failure.
  auto *ctf_base = static_cast<unsigned char *>(calloc(1, newsize ? newsize : 1));
  if (!ctf_base) return ENOMEM;
  // Everything before the type section keeps its offset and is copied unchanged. Only the type
  // section is rewritten, and the string table moves as a block; name offsets stay valid because
  // they count from the start of that table.
  memcpy(ctf_base, buf, cth->cth_typeoff);
  // A record the old form wrote larger than the new one needs makes the
  // increase wrap below zero: the string table's new offset is summed as a
  // plain index, where that wrap is well defined.
  const size_t new_stroff = cth->cth_stroff + increase;
  memcpy(ctf_base + new_stroff, buf + cth->cth_stroff, cth->cth_strlen);

  unsigned char *t2p = ctf_base + cth->cth_typeoff;
  off = cth->cth_typeoff;
  while (off < end) {
    uint32_t kind, vlen;
    ssize_t size, increment, vbytes;
    // The result can be ignored here: the first pass accepted the same records with the same
    // arguments, and the old buffer has not changed since.
    ctf_walk_record(ops, buf, off, end, true, &kind, &vlen, &size, &increment, &vbytes);
    auto *tp = reinterpret_cast<const ctf_type_record_v1 *>(buf + off);
    auto *t2 = reinterpret_cast<ctf_type_record *>(t2p);
    t2->ctt_name = tp->ctt_name;
    // The info word is rebuilt rather than copied, because kind, root flag and vlen are packed
    // differently in the two versions.
    t2->ctt_info = ctf_type_info(kind, ops->ctfo_get_root(tp->ctt_info), vlen);
    size_t v2increment = CTF_SMALL_TYPE_LEN;
    // For the kinds listed first the third word is carried over as it stands, since it is a type
    // reference or, for a forward, a kind and not a byte count. The others get their size encoded
    // anew.
    switch (kind) {
      case CTF_KIND_FUNCTION:
      case CTF_KIND_FORWARD:
      case CTF_KIND_TYPEDEF:
      case CTF_KIND_POINTER:
      case CTF_KIND_VOLATILE:
      case CTF_KIND_CONST:
      case CTF_KIND_RESTRICT:
        t2->ctt_size = tp->ctt_size;
        break;
      default:
        if (static_cast<size_t>(size) <= CTF_MAX_SIZE) {
          t2->ctt_size = static_cast<uint32_t>(size);
        } else {
          // The sentinel says that the real size is in the two words after it. A size of
          // 0x100000002 is stored as high word 1 and low word 2.
          t2->ctt_size = CTF_LSIZE_SENT;
          t2->ctt_lsizehi = static_cast<uint32_t>(static_cast<uint64_t>(size) >> 32);
          t2->ctt_lsizelo = static_cast<uint32_t>(size);
          v2increment = CTF_LARGE_TYPE_LEN;
        }
        break;
    }
    const unsigned char *vdata = buf + off + increment;
    unsigned char *dvdata = t2p + v2increment;
    ssize_t v2bytes = ctf_fileops[2].ctfo_get_vbytes(kind, size, vlen);
    switch (kind) {
      case CTF_KIND_ARRAY: {
        auto *oarn = reinterpret_cast<const ctf_array_v1 *>(vdata);
        auto *arn = reinterpret_cast<ctf_array_t *>(dvdata);
        arn->cta_contents = oarn->cta_contents;
        arn->cta_index = oarn->cta_index;
        arn->cta_nelems = oarn->cta_nelems;
        break;
      }
      // Arguments grow from 16 to 32 bits each, and an odd count is padded to an even number of
      // words. With vlen 3, six bytes are read and four words written, the last of them zero.
      case CTF_KIND_FUNCTION: {
        auto *args = reinterpret_cast<uint32_t *>(dvdata);
        for (uint32_t i = 0; i < vlen; i++) {
          uint16_t a;
          memcpy(&a, vdata + 2 * i, 2);
          args[i] = a;
        }
        if (vlen & 1) args[vlen] = 0;
        break;
      }
      case CTF_KIND_STRUCT:
      case CTF_KIND_UNION: {
        // The two versions switch to the large member layout at different sizes, so reading and
        // writing are decided separately. A structure can be read with split offsets and written
        // with a single 32-bit one.
        bool old_large = size >= static_cast<ssize_t>(CTF_LSTRUCT_THRESH_V1);
        bool new_large = size >= static_cast<ssize_t>(CTF_LSTRUCT_THRESH);
        for (uint32_t i = 0; i < vlen; i++) {
          uint32_t name, type;
          uint64_t offset;
          if (old_large) {
            auto *m = reinterpret_cast<const ctf_large_member_record_v1 *>(vdata) + i;
            name = m->ctlm_name;
            type = m->ctlm_type;
            offset = (static_cast<uint64_t>(m->ctlm_offsethi) << 32) | m->ctlm_offsetlo;
          } else {
            auto *m = reinterpret_cast<const ctf_member_record_v1 *>(vdata) + i;
            name = m->ctm_name;
            type = m->ctm_type;
            offset = m->ctm_offset;
          }
          if (new_large) {
            auto *d = reinterpret_cast<ctf_large_member_record *>(dvdata) + i;
            d->ctlm_name = name;
            d->ctlm_type = type;
            d->ctlm_offsethi = static_cast<uint32_t>(offset >> 32);
            d->ctlm_offsetlo = static_cast<uint32_t>(offset);
          } else {
            auto *d = reinterpret_cast<ctf_member_record *>(dvdata) + i;
            d->ctm_name = name;
            d->ctm_type = type;
            d->ctm_offset = static_cast<uint32_t>(offset);
          }
        }
        break;
      }
      default:
        memcpy(dvdata, vdata, static_cast<size_t>(vbytes));
        break;
    }
    // The two cursors advance by their own lengths: t2p by the new header and data, off by the old
    // ones. The first pass summed the same differences, so t2p ends at the moved string table.
    t2p += v2increment + static_cast<size_t>(v2bytes);
    off += static_cast<size_t>(increment + vbytes);
  }

  // The header must carry the new string offset before ctf_set_base runs, which derives the string
  // table and the names from it.
  cth->cth_stroff += static_cast<uint32_t>(increase);
  fp->ctf_size += increase;
  // The old buffer can go only now, since buf may point into it. When the data was read in place
  // ctf_dynbase is null and the caller's memory is left alone.
  free(fp->ctf_dynbase);
  fp->ctf_dynbase = ctf_base;
  fp->ctf_base = ctf_base;
  fp->ctf_buf = ctf_base;
  ctf_set_base(fp, cth, ctf_base);
  // From here on the container counts as version 2, so that init_types walks the rewritten records
  // with the matching accessors.
  fp->ctf_version = 2;
  cth->cth_preamble.ctp_version = 2;
  fp->ctf_fileops = &ctf_fileops[2];
  return 0;
}

// Makes two passes over the type section: one to validate and count, so the tables can be sized,
// and one to number the types and enter their names. Tables allocated before an error stay
// attached to fp and are released when the caller closes it.
static int init_types(ctf_file *fp, ctf_header_t *cth) {
  unsigned long pop[CTF_KIND_MAX + 1] = {0};
  unsigned long typemax = 0, nlstructs = 0, nlunions = 0;
  bool child = cth->cth_parent_name != 0;
  int err;

  if (fp->ctf_version == 1) {
    // The upgrade may replace the buffer and move the string table, so buf and end are read only
    // after it. Version-1 ids split parent from child types at a lower limit, hence the smaller
    // ctf_parmax.
    if ((err = upgrade_types_v1(fp, cth)) != 0) return err;
    fp->ctf_parmax = CTF_MAX_PTYPE_V1;
  }

  const unsigned char *buf = fp->ctf_buf;
  size_t end = cth->cth_stroff;
  for (size_t off = cth->cth_typeoff; off < end;) {
    uint32_t kind, vlen;
    ssize_t size, increment, vbytes;
    if (!ctf_walk_record(fp->ctf_fileops, buf, off, end, false, &kind, &vlen, &size, &increment, &vbytes))
      return CTF_E_CORRUPT;
    // A forward will be entered in the name table of the kind it announces, so it is counted there
    // as well as under its own kind. A value out of range counts as a structure.
    if (kind == CTF_KIND_FORWARD) {
      auto *tp = reinterpret_cast<const ctf_type_record *>(buf + off);
      if (tp->ctt_size >= 1 && tp->ctt_size <= 62 && tp->ctt_size <= CTF_KIND_MAX)
        pop[tp->ctt_size]++;
      else
        pop[CTF_KIND_STRUCT]++;
    }
    pop[kind]++;
    off += static_cast<size_t>(increment + vbytes);
    typemax++;
    // Indexes above ctf_parmax would run into the part of the id that tells child from parent
    // types, so too many records make the data unusable.
    if (typemax > fp->ctf_parmax) return CTF_E_CORRUPT;
  }

  if (child) {
    ctf_dprintf("CTF container %p is a child\n", static_cast<void *>(fp));
    fp->ctf_flags |= LCTF_CHILD;
  } else {
    ctf_dprintf("CTF container %p is a parent\n", static_cast<void *>(fp));
  }

  fp->ctf_structs.ctn_readonly = ctf_hash_create(pop[CTF_KIND_STRUCT], ctf_hash_string, ctf_hash_eq_string);
  fp->ctf_unions.ctn_readonly = ctf_hash_create(pop[CTF_KIND_UNION], ctf_hash_string, ctf_hash_eq_string);
  fp->ctf_enums.ctn_readonly = ctf_hash_create(pop[CTF_KIND_ENUM], ctf_hash_string, ctf_hash_eq_string);
  fp->ctf_names_other.ctn_readonly = ctf_hash_create(
      pop[CTF_KIND_INTEGER] + pop[CTF_KIND_FLOAT] + pop[CTF_KIND_FUNCTION] + pop[CTF_KIND_TYPEDEF] +
          pop[CTF_KIND_POINTER] + pop[CTF_KIND_VOLATILE] + pop[CTF_KIND_CONST] + pop[CTF_KIND_RESTRICT],
      ctf_hash_string, ctf_hash_eq_string);
  // Types are numbered from 1, so both tables need one entry more than there are types and slot 0
  // stays unused. The zero fill matters in ctf_ptrtab, where 0 means that no pointer to the type
  // is known.
  fp->ctf_txlate = static_cast<uint32_t *>(calloc(typemax + 1, sizeof(uint32_t)));
  fp->ctf_ptrtab = static_cast<uint32_t *>(calloc(typemax + 1, sizeof(uint32_t)));
  fp->ctf_ptrtab_len = typemax + 1;
  if (!fp->ctf_txlate || !fp->ctf_ptrtab) return ENOMEM;
  // Must be set before the loop below, because the pointer case uses it to bound references,
  // including those to records further on.
  fp->ctf_typemax = typemax;

  uint32_t id = 1;
  for (size_t off = cth->cth_typeoff; off < end; id++) {
    uint32_t kind, vlen;
    ssize_t size, increment, vbytes;
    ctf_walk_record(fp->ctf_fileops, buf, off, end, false, &kind, &vlen, &size, &increment, &vbytes);
    auto *tp = reinterpret_cast<const ctf_type_record *>(buf + off);
    uint32_t isroot = lctf_info_isroot(fp, tp->ctt_info);
    // The id carries the child mark when the container is a child, while id alone is the plain
    // index used for ctf_txlate and ctf_ptrtab.
    uint32_t typeid_ = static_cast<uint32_t>(lctf_index_to_type(fp, id, child));
    const char *name = ctf_strraw(fp, tp->ctt_name);
    err = 0;
    switch (kind) {
      case CTF_KIND_INTEGER:
      case CTF_KIND_FLOAT:
        // A root type is always entered. A non-root one is entered only when its name is not yet
        // in the table, so a base type that is hidden at top level can still be found if nothing
        // else has claimed the name.
        if (isroot || !name || !ctf_hash_lookup_type(fp->ctf_names_other.ctn_readonly, fp, name))
          err = ctf_hash_insert_type(fp->ctf_names_other.ctn_readonly, fp, typeid_, tp->ctt_name);
        break;
      case CTF_KIND_POINTER:
        // Only a target in this same container has a slot here, so a child's pointer to a parent
        // type is skipped. If type 3 points to type 1, ctf_ptrtab[1] becomes 3; with several
        // pointers to one type the last wins. This is done for non-root pointers too.
        if (lctf_type_ischild(fp, tp->ctt_size) == child &&
            lctf_type_to_index(fp, tp->ctt_size) <= fp->ctf_typemax)
          fp->ctf_ptrtab[lctf_type_to_index(fp, tp->ctt_size)] = id;
        [[fallthrough]];
      case CTF_KIND_FUNCTION:
      case CTF_KIND_TYPEDEF:
      case CTF_KIND_VOLATILE:
      case CTF_KIND_CONST:
      case CTF_KIND_RESTRICT:
        if (isroot) err = ctf_hash_insert_type(fp->ctf_names_other.ctn_readonly, fp, typeid_, tp->ctt_name);
        break;
      case CTF_KIND_STRUCT:
      case CTF_KIND_UNION:
        // Counts the types that use the large member layout, for the debug output alone.
        if (size >= static_cast<ssize_t>(CTF_LSTRUCT_THRESH)) {
          if (kind == CTF_KIND_STRUCT)
            nlstructs++;
          else
            nlunions++;
        }
        if (isroot)
          err = ctf_hash_define_type(
              kind == CTF_KIND_STRUCT ? fp->ctf_structs.ctn_readonly : fp->ctf_unions.ctn_readonly, fp, typeid_,
              tp->ctt_name);
        break;
      case CTF_KIND_ENUM:
        if (isroot) err = ctf_hash_define_type(fp->ctf_enums.ctn_readonly, fp, typeid_, tp->ctt_name);
        break;
      case CTF_KIND_FORWARD: {
        // The third word of a forward names the kind it stands for and so selects the table. The
        // forward is entered only if the name is still free, so it does not displace a definition
        // read earlier.
        ctf_names *np = ctf_name_table(fp, static_cast<int>(tp->ctt_size));
        if (isroot && (!name || !ctf_hash_lookup_type(np->ctn_readonly, fp, name)))
          err = ctf_hash_insert_type(np->ctn_readonly, fp, typeid_, tp->ctt_name);
        break;
      }
      // Arrays and slices get no name entry, but still receive an index and an offset below.
      case CTF_KIND_ARRAY:
      case CTF_KIND_SLICE:
        break;
      default:
        ctf_dprintf("unhandled CTF kind in endianness conversion -- %x\n", kind);
        return CTF_E_CORRUPT;
    }
    if (err != 0) return err;
    // Offsets count from ctf_buf, not from ctf_base, so they hold whether or not a header precedes
    // the body.
    fp->ctf_txlate[id] = static_cast<uint32_t>(off);
    off += static_cast<size_t>(increment + vbytes);
  }

  ctf_dprintf("%lu total types processed\n", fp->ctf_typemax);
  ctf_dprintf("%u enum names hashed\n", ctf_hash_size(fp->ctf_enums.ctn_readonly));
  ctf_dprintf("%u struct names hashed (%d long)\n", ctf_hash_size(fp->ctf_structs.ctn_readonly),
              static_cast<int>(nlstructs));
  ctf_dprintf("%u union names hashed (%d long)\n", ctf_hash_size(fp->ctf_unions.ctn_readonly),
              static_cast<int>(nlunions));
  ctf_dprintf("%u base type names hashed\n", ctf_hash_size(fp->ctf_names_other.ctn_readonly));

  // A pointer to an anonymous typedef also points to the typedef's target.
  for (unsigned long i = 1; i <= fp->ctf_typemax; i++) {
    // Example: type 1 is an int, type 2 an unnamed typedef of it and type 3 a pointer to type 2.
    // The loop above set ctf_ptrtab[2] to 3, and this one copies 3 to ctf_ptrtab[1]. It is a
    // separate loop because it needs ctf_txlate and ctf_ptrtab complete.
    if (!fp->ctf_ptrtab[i]) continue;
    auto *tp = reinterpret_cast<const ctf_type_record *>(buf + fp->ctf_txlate[i]);
    if (lctf_info_kind(fp, tp->ctt_info) != CTF_KIND_TYPEDEF) continue;
    const char *name = ctf_strraw(fp, tp->ctt_name);
    if (!name || name[0] != '\0') continue;
    if (lctf_type_ischild(fp, tp->ctt_size) == child && lctf_type_to_index(fp, tp->ctt_size) <= fp->ctf_typemax)
      fp->ctf_ptrtab[lctf_type_to_index(fp, tp->ctt_size)] = fp->ctf_ptrtab[i];
  }
  return 0;
}

// The object and function sections hold no symbol numbers; their entries follow the order of the
// symbol table. Two cursors therefore advance as symbols are met, and ctf_sxlate records for each
// symbol the offset of its data, or 0xffffffff for none.
static int init_symtab(ctf_file *fp, const ctf_header_t *hp, const ctf_sect *sp, const ctf_sect *strp) {
  // The division relies on ctf_bufopen_internal having accepted only entry sizes of 16 and 24.
  size_t n = sp->cts_size / sp->cts_entsize;
  uint32_t objtoff = hp->cth_objtoff, funcoff = hp->cth_funcoff;
  fp->ctf_sxlate = static_cast<uint32_t *>(malloc((n ? n : 1) * sizeof(uint32_t)));
  if (!fp->ctf_sxlate) return ENOMEM;
  fp->ctf_nsyms = n;
  ctf_strs strtab{static_cast<const char *>(strp->cts_data), strp->cts_size};

  for (size_t i = 0; i < n; i++) {
    elf64_sym_rec sym;
    const unsigned char *raw = static_cast<const unsigned char *>(sp->cts_data) + i * sp->cts_entsize;
    // Entries of 16 bytes are 32-bit ELF symbols and are widened, so the rest of the loop handles
    // one form. Copying them out first puts no alignment demand on the section.
    if (sp->cts_entsize == 16) {
      elf32_sym_rec s32;
      memcpy(&s32, raw, sizeof(s32));
      ctf_sym_to_elf64(&s32, &sym);
    } else {
      memcpy(&sym, raw, sizeof(sym));
    }
    const char *name = "";
    // The name is used only if it starts inside the string table and has its terminator there;
    // otherwise it stays empty and strcmp has a valid string either way.
    if (sym.st_name < strtab.cts_len && strtab.cts_strs &&
        memchr(strtab.cts_strs + sym.st_name, '\0', strtab.cts_len - sym.st_name))
      name = strtab.cts_strs + sym.st_name;
    uint32_t &entry = fp->ctf_sxlate[i];
    // Unnamed and undefined symbols and the two markers have no data in the sections. They must
    // not move a cursor, or every later symbol would be paired with the wrong entry.
    if (sym.st_name == 0 || sym.st_shndx == 0 || strcmp(name, "_START_") == 0 || strcmp(name, "_END_") == 0) {
      entry = 0xffffffff;
      continue;
    }
    switch (sym.st_info & 0xf) {
      case 1:  // object
        // Section index 0xfff1 is SHN_ABS in ELF: an absolute symbol with value 0 is passed over
        // without using up an entry. Each object that counts takes one 4-byte type id.
        if (objtoff < hp->cth_funcoff && !(sym.st_shndx == 0xfff1 && sym.st_value == 0)) {
          entry = objtoff;
          objtoff += 4;
        } else {
          entry = 0xffffffff;
        }
        break;
      case 2:  // function
        // At least one word must be left before the info word is read. Functions beyond the end of
        // the section simply get no data.
        if (funcoff < hp->cth_objtidxoff && hp->cth_objtidxoff - funcoff >= 4) {
          entry = funcoff;
          uint32_t info;
          memcpy(&info, fp->ctf_buf + funcoff, 4);
          uint32_t kind = lctf_info_kind(fp, info), vlen = lctf_info_vlen(fp, info);
          // An info word of unknown kind without arguments is a placeholder and takes 4 bytes.
          // Otherwise the entry is two words plus one per argument, so vlen 2 moves the cursor by
          // 16. The sum is made in 64 bits and capped, and a capped cursor fails the bounds test
          // for all later functions.
          if (kind == CTF_KIND_UNKNOWN && vlen == 0)
            funcoff += 4;
          else
            funcoff = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{funcoff} + 4 * (uint64_t{vlen} + 2),
                                                               0xffffffffu));
        } else {
          entry = 0xffffffff;
        }
        break;
      default:
        entry = 0xffffffff;
        break;
    }
  }
  ctf_dprintf("loaded %lu symtab entries\n", static_cast<unsigned long>(n));
  return 0;
}

// A null name maps to the shared static string, so a null result can only mean that strdup failed.
// ctf_free_sect_name recognises that static string by its address.
static char *ctf_copy_sect_name(const char *name) {
  if (!name) return const_cast<char *>(ctf_empty_name);
  return strdup(name);
}

ctf_file *ctf_bufopen(const ctf_sect *ctfsect, const ctf_sect *symsect, const ctf_sect *strsect, int *errp) {
  if (!ctfsect || (symsect && !strsect)) return ctf_set_open_errno(errp, EINVAL);
  return ctf_bufopen_internal(ctfsect, symsect, strsect, nullptr, 0, errp);
}

// Native, aligned, uncompressed data is used in place, and the string section is always referenced
// rather than copied, so those buffers must outlive the container. On success the container also
// takes over syn_strtab and destroys it when closed; on failure it remains the caller's.
ctf_file *ctf_bufopen_internal(const ctf_sect *ctfsect, const ctf_sect *symsect, const ctf_sect *strsect,
                               ctf_dynhash *syn_strtab, int writable, int *errp) {
  dazuva_init_debug();
  if (!ctfsect || (symsect && !strsect && !syn_strtab)) return ctf_set_open_errno(errp, EINVAL);
  // The symbol translation needs the string section itself.
  if (symsect && !strsect) return ctf_set_open_errno(errp, EINVAL);

  // Clearing bit 3 maps both 16 and 24 to 16, the sizes of 32-bit and 64-bit ELF symbols, and no
  // other value passes.
  if (symsect && (symsect->cts_entsize & ~size_t{8}) != 16) return ctf_set_open_errno(errp, CTF_E_SYMTAB_ENTSIZE);
  if (symsect && !symsect->cts_data) return ctf_set_open_errno(errp, CTF_E_SYMTAB_DATA);
  if (strsect && !strsect->cts_data) return ctf_set_open_errno(errp, CTF_E_STRTAB_DATA);
  if (ctfsect->cts_size < sizeof(ctf_preamble) || !ctfsect->cts_data)
    return ctf_set_open_errno(errp, CTF_E_NO_CTF_BUFFER);

  ctf_preamble pp;
  memcpy(&pp, ctfsect->cts_data, sizeof(pp));
  ctf_dprintf("ctf_bufopen: magic=0x%x version=%u\n", pp.ctp_magic, pp.ctp_version);

  bool foreign_endian = false;
  size_t hdrsz;
  // The magic number also reveals the byte order. Only version 4 has the full header; older
  // versions are read through ctf_header_v2. Foreign order is limited to version 4 because
  // flip_ctf knows no other layout.
  if (pp.ctp_magic == CTF_MAGIC) {
    if (pp.ctp_version < 1 || pp.ctp_version > CTF_VERSION) return ctf_set_open_errno(errp, CTF_E_VERSION);
    if (symsect && pp.ctp_version <= 2) {
      ctf_dprintf("ctf_bufopen: CTF version %d symsect not supported\n", pp.ctp_version);
      return ctf_set_open_errno(errp, CTF_E_NOT_SUPPORTED);
    }
    hdrsz = pp.ctp_version == 4 ? sizeof(ctf_header_t) : sizeof(ctf_header_v2);
  } else if (pp.ctp_magic == bswap16(CTF_MAGIC)) {
    if (pp.ctp_version != 4) return ctf_set_open_errno(errp, CTF_E_VERSION);
    foreign_endian = true;
    hdrsz = sizeof(ctf_header_t);
  } else {
    return ctf_set_open_errno(errp, CTF_E_NO_CTF_BUFFER);
  }
  if (ctfsect->cts_size < hdrsz) return ctf_set_open_errno(errp, CTF_E_NO_CTF_BUFFER);

  // The zero fill lets ctf_file_close run on the container at any later point: tables not yet
  // built are null.
  auto *fp = static_cast<ctf_file *>(calloc(1, sizeof(ctf_file)));
  if (!fp) return ctf_set_open_errno(errp, ENOMEM);
  fp->ctf_serial = ctf_next_serial();
  if (writable) fp->ctf_flags |= LCTF_RDWR;
  fp->ctf_header = static_cast<ctf_header_t *>(calloc(1, sizeof(ctf_header_t)));
  if (!fp->ctf_header) {
    free(fp);
    return ctf_set_open_errno(errp, ENOMEM);
  }
  // With a count of 1, the close on the error path really frees the container.
  fp->ctf_refcnt = 1;
  fp->ctf_data.cts_name = ctf_empty_name;
  fp->ctf_symtab.cts_name = ctf_empty_name;
  fp->ctf_strtab.cts_name = ctf_empty_name;
  ctf_header_t *hp = fp->ctf_header;
  int err = 0;

  const auto *data = static_cast<const unsigned char *>(ctfsect->cts_data);
  if (hdrsz == sizeof(ctf_header_t)) {
    memcpy(hp, data, sizeof(ctf_header_t));
  } else {
    ctf_header_v2 h2;
    memcpy(&h2, data, sizeof(h2));
    hp->cth_preamble = h2.cth_preamble;
    hp->cth_parent_label = h2.cth_parent_label;
    hp->cth_parent_name = h2.cth_parent_name;
    hp->cth_cuname = 0;
    hp->cth_lbloff = h2.cth_lbloff;
    hp->cth_objtoff = h2.cth_objtoff;
    hp->cth_funcoff = h2.cth_funcoff;
    // The older header has no index sections. Giving both the offset of the variable section makes
    // them empty and keeps the offsets in ascending order for the checks below.
    hp->cth_objtidxoff = h2.cth_varoff;
    hp->cth_funcidxoff = h2.cth_varoff;
    hp->cth_varoff = h2.cth_varoff;
    hp->cth_typeoff = h2.cth_typeoff;
    hp->cth_stroff = h2.cth_stroff;
    hp->cth_strlen = h2.cth_strlen;
  }
  if (foreign_endian) {
    hp->cth_preamble.ctp_magic = bswap16(hp->cth_preamble.ctp_magic);
    // Treats the header from cth_parent_label to cth_strlen as one run of 32-bit words, so every
    // field between those two must keep that width.
    for (uint32_t *f = &hp->cth_parent_label; f <= &hp->cth_strlen; f++) *f = bswap32(*f);
  }

  fp->ctf_size = static_cast<uint32_t>(hp->cth_stroff + hp->cth_strlen);
  // Saves the flags as they were in the data, because the compression bit is cleared from the
  // header once the body has been inflated.
  fp->ctf_openflags = hp->cth_preamble.ctp_flags;
  ctf_dprintf("ctf_bufopen: uncompressed size=%lu\n", static_cast<unsigned long>(fp->ctf_size));

  {
    size_t size = fp->ctf_size;
    if (hp->cth_lbloff > size || hp->cth_objtoff > size || hp->cth_funcoff > size || hp->cth_objtidxoff > size ||
        hp->cth_funcidxoff > size || hp->cth_typeoff > size || hp->cth_stroff > size ||
        // The 32-bit sum of string offset and length must not wrap.
        uint64_t{hp->cth_stroff} + hp->cth_strlen > 0xffffffffu) {
      err = CTF_E_CORRUPT;
      goto bad;
    }
    // Section lengths are computed elsewhere as the next offset minus this one, so the offsets
    // must not decrease. This order also bounds cth_varoff, which the size test above does not
    // name.
    if (hp->cth_lbloff > hp->cth_objtoff || hp->cth_objtoff > hp->cth_funcoff ||
        hp->cth_funcoff > hp->cth_typeoff || hp->cth_funcoff > hp->cth_objtidxoff ||
        hp->cth_objtidxoff > hp->cth_funcidxoff || hp->cth_funcidxoff > hp->cth_varoff ||
        hp->cth_varoff > hp->cth_typeoff || hp->cth_typeoff > hp->cth_stroff) {
      err = CTF_E_CORRUPT;
      goto bad;
    }
    if ((hp->cth_lbloff & 3) || (hp->cth_varoff & 3) || (hp->cth_typeoff & 3) || (hp->cth_objtoff & 2) ||
        (hp->cth_funcoff & 2) || (hp->cth_objtidxoff & 2) || (hp->cth_funcidxoff & 2)) {
      err = CTF_E_CORRUPT;
      goto bad;
    }
  }

  {
    size_t avail = ctfsect->cts_size - hdrsz;
    const unsigned char *body = data + hdrsz;
    if (hp->cth_preamble.ctp_flags & CTF_COMPRESSED_FLAG) {
      // Deflate shrinks data at most about 1032 to 1: a body claimed to be
      // larger than that could ever inflate to cannot be right, and is
      // refused before a buffer of its claimed size is allocated.
      if (fp->ctf_size / 1032 > avail + 64) {
        err = CTF_E_CORRUPT;
        goto bad;
      }
      fp->ctf_dynbase = static_cast<unsigned char *>(malloc(fp->ctf_size ? fp->ctf_size : 1));
      if (!fp->ctf_dynbase) {
        err = CTF_E_ZALLOC;
        goto bad;
      }
      hp->cth_preamble.ctp_flags &= static_cast<uint8_t>(~CTF_COMPRESSED_FLAG);
      uLongf dstlen = fp->ctf_size;
      int rc = uncompress(fp->ctf_dynbase, &dstlen, body, avail);
      // Output that would exceed the claimed size also ends here, since uncompress reports a full
      // buffer as an error. A result that is too short succeeds in zlib and needs the separate
      // length test below.
      if (rc != Z_OK) {
        ctf_dprintf("zlib inflate err: %s\n", zError(rc));
        err = CTF_E_DECOMPRESS;
        goto bad;
      }
      if (dstlen != fp->ctf_size) {
        ctf_dprintf("zlib inflate short -- got %lu of %lu bytes\n", static_cast<unsigned long>(dstlen),
                    static_cast<unsigned long>(fp->ctf_size));
        err = CTF_E_CORRUPT;
        goto bad;
      }
    } else {
      // The body read in place (or copied) must be all there.
      if (avail < fp->ctf_size) {
        err = CTF_E_CORRUPT;
        goto bad;
      }
      // Records are read as 32-bit words: data at an odd address, like data
      // of the other byte order, gets an aligned private copy.
      if (foreign_endian || (reinterpret_cast<uintptr_t>(body) & 3) != 0) {
        fp->ctf_dynbase = static_cast<unsigned char *>(malloc(fp->ctf_size ? fp->ctf_size : 1));
        if (!fp->ctf_dynbase) {
          err = CTF_E_ZALLOC;
          goto bad;
        }
        memcpy(fp->ctf_dynbase, body, fp->ctf_size);
      }
    }
    // A private copy holds only the body, so base and buffer coincide. Data read in place keeps
    // its header in front, and ctf_set_base preserves that distance.
    if (fp->ctf_dynbase) {
      fp->ctf_base = fp->ctf_dynbase;
      fp->ctf_buf = fp->ctf_dynbase;
    } else {
      fp->ctf_base = data;
      fp->ctf_buf = body;
    }
  }

  fp->ctf_fileops = &ctf_fileops[hp->cth_preamble.ctp_version];
  fp->ctf_version = hp->cth_preamble.ctp_version;
  if (ctf_str_create_atoms(fp) < 0) {
    err = ENOMEM;
    goto bad;
  }
  // Copying the whole descriptor brings in the caller's name pointer, which is at once replaced by
  // the static one. Without that, a failed strdup below would lead ctf_file_close to free a name
  // the container does not own.
  fp->ctf_data = *ctfsect;
  fp->ctf_data.cts_name = ctf_empty_name;
  fp->ctf_parmax = CTF_MAX_PTYPE;
  if (symsect) {
    fp->ctf_symtab = *symsect;
    fp->ctf_strtab = *strsect;
    fp->ctf_symtab.cts_name = ctf_empty_name;
    fp->ctf_strtab.cts_name = ctf_empty_name;
  }
  if (!(fp->ctf_data.cts_name = ctf_copy_sect_name(ctfsect->cts_name)) ||
      (symsect && !(fp->ctf_symtab.cts_name = ctf_copy_sect_name(symsect->cts_name))) ||
      (symsect && !(fp->ctf_strtab.cts_name = ctf_copy_sect_name(strsect->cts_name)))) {
    err = ENOMEM;
    goto bad;
  }
  // The external string table is attached even when no symbol table was given.
  if (strsect) {
    fp->ctf_str[1].cts_strs = static_cast<const char *>(strsect->cts_data);
    fp->ctf_str[1].cts_len = strsect->cts_size;
  }
  fp->ctf_syn_ext_strtab = syn_strtab;

  // Foreign data always has ctf_dynbase, from inflation or from the copy above, so the caller's
  // bytes are not altered. It has to come before init_types, which reads the records as native
  // words.
  if (foreign_endian && (err = flip_ctf(hp, fp->ctf_dynbase)) != 0) goto bad;

  ctf_set_base(fp, hp, fp->ctf_base);

  // A writable container leaves here without name tables, type or symbol translation, lookup list
  // or data model. A symbol section passed with it is recorded but not translated.
  if (writable) return fp;

  if ((err = init_types(fp, hp)) != 0) goto bad;
  if (symsect && (err = init_symtab(fp, hp, symsect, strsect)) != 0) goto bad;
  ctf_set_ctl_hashes(fp);
  // Symbols of 16 bytes select row 0 of the model table; 64-bit symbols, or no symbol table at
  // all, select row 1.
  fp->ctf_dmodel = &_dazuva_models[symsect && symsect->cts_entsize == 16 ? 0 : 1];
  return fp;

bad:
  // The caller's synthetic table stays the caller's.
  fp->ctf_syn_ext_strtab = nullptr;
  // Releases whatever had been set up so far, so the steps above need no cleanup of their own.
  ctf_file_close(fp);
  return ctf_set_open_errno(errp, err);
}

ctf_file *ctf_simple_open_internal(const char *ctfdata, size_t ctfsize, const char *symdata, size_t symsize,
                                   size_t symentsize, const char *strdata, size_t strsize,
                                   ctf_dynhash *syn_strtab, int writable, int *errp) {
  // The descriptors can live on the stack because the opener copies them and their names. The data
  // they point to is not always copied and must stay valid. A null data pointer turns into an
  // absent section, whatever size came with it.
  ctf_sect ctfsect{_CTF_SECTION, ctfdata, ctfsize, 1};
  ctf_sect symsect{_CTF_SECTION, symdata, symsize, symentsize};
  ctf_sect strsect{_CTF_SECTION, strdata, strsize, 1};
  return ctf_bufopen_internal(ctfdata ? &ctfsect : nullptr, symdata ? &symsect : nullptr,
                              strdata ? &strsect : nullptr, syn_strtab, writable, errp);
}

ctf_file *ctf_simple_open(const char *ctfdata, size_t ctfsize, const char *symdata, size_t symsize,
                          size_t symentsize, const char *strdata, size_t strsize, int *errp) {
  // Builds the same descriptors as ctf_simple_open_internal, but enters through ctf_bufopen and so
  // opens read-only and without a synthetic string table.
  ctf_sect ctfsect{_CTF_SECTION, ctfdata, ctfsize, 1};
  ctf_sect symsect{_CTF_SECTION, symdata, symsize, symentsize};
  ctf_sect strsect{_CTF_SECTION, strdata, strsize, 1};
  return ctf_bufopen(ctfdata ? &ctfsect : nullptr, symdata ? &symsect : nullptr, strdata ? &strsect : nullptr,
                     errp);
}

static void ctf_free_sect_name(const char *name) {
  // Compares addresses, not contents: a copied name that happens to be empty is heap memory and
  // must be freed.
  if (name && name != ctf_empty_name) free(const_cast<char *>(name));
}

static void ctf_free_dtd_data(ctf_dtd *dtd) {
  // The kind decides which extra data the definition owns: a member list for structures, unions
  // and enums, an argument array for functions. Row 4 decodes it whatever version the container
  // was opened from.
  uint32_t kind = ctf_fileops[4].ctfo_get_kind(dtd->dtd_data.ctt_info);
  switch (kind) {
    case CTF_KIND_STRUCT:
    case CTF_KIND_UNION:
    case CTF_KIND_ENUM: {
      ctf_dmd *dmd, *nmd;
      for (dmd = static_cast<ctf_dmd *>(dtd->dtd_members.l_next); dmd; dmd = nmd) {
        // The next node is fetched before the current one is freed, as the link is inside it.
        nmd = static_cast<ctf_dmd *>(ctf_list_next(dmd));
        free(dmd->dmd_name);
        free(dmd);
      }
      break;
    }
    case CTF_KIND_FUNCTION:
      free(dtd->dtd_argv);
      break;
    default:
      break;
  }
}

// Frees the definition and what it owns but does not unlink it, so the caller must take it off any
// list or table first or be discarding those as well.
void ctf_dtd_free(ctf_dtd *dtd) {
  ctf_free_dtd_data(dtd);
  free(dtd);
}

// Gives up one reference, and frees the container only when the last one goes. A null pointer is
// accepted, which lets a container without a parent pass its null ctf_parent straight back in.
void ctf_file_close(ctf_file *fp) {
  if (!fp) return;
  ctf_dprintf("ctf_file_close(%p) refcnt=%u\n", static_cast<void *>(fp), fp->ctf_refcnt);
  if (fp->ctf_refcnt > 1) {
    fp->ctf_refcnt--;
    return;
  }
  free(fp->ctf_dyncuname);
  free(fp->ctf_dynparname);
  // Drops the reference taken by ctf_import, which may in turn free the parent. A parent marked as
  // unreferenced was not counted for this child and is left alone.
  if (!fp->ctf_parent_unreffed) ctf_file_close(fp->ctf_parent);

  ctf_dtd *dtd, *ntd;
  for (dtd = static_cast<ctf_dtd *>(fp->ctf_dtdefs.l_next); dtd; dtd = ntd) {
    ntd = static_cast<ctf_dtd *>(ctf_list_next(dtd));
    ctf_dtd_free(dtd);
  }
  ctf_dynhash_destroy(fp->ctf_dthash);
  // Writable and read-only containers keep their names in different table types, so LCTF_RDWR must
  // still say what it did when the tables were made, or the wrong destructor would run.
  if (lctf_rdwr(fp)) {
    ctf_dynhash_destroy(fp->ctf_structs.ctn_writable);
    ctf_dynhash_destroy(fp->ctf_unions.ctn_writable);
    ctf_dynhash_destroy(fp->ctf_enums.ctn_writable);
    ctf_dynhash_destroy(fp->ctf_names_other.ctn_writable);
  } else {
    ctf_hash_destroy(fp->ctf_structs.ctn_readonly);
    ctf_hash_destroy(fp->ctf_unions.ctn_readonly);
    ctf_hash_destroy(fp->ctf_enums.ctn_readonly);
    ctf_hash_destroy(fp->ctf_names_other.ctn_readonly);
  }
  ctf_dvd *dvd, *nvd;
  for (dvd = static_cast<ctf_dvd *>(fp->ctf_dvdefs.l_next); dvd; dvd = nvd) {
    nvd = static_cast<ctf_dvd *>(ctf_list_next(dvd));
    free(dvd->dvd_name);
    free(dvd);
  }
  ctf_dynhash_destroy(fp->ctf_dvhash);
  ctf_str_free_atoms(fp);
  free(fp->ctf_tmp_typeslice);
  ctf_free_sect_name(fp->ctf_data.cts_name);
  ctf_free_sect_name(fp->ctf_symtab.cts_name);
  ctf_free_sect_name(fp->ctf_strtab.cts_name);
  if (fp->ctf_data_mmapped) ctf_munmap(fp->ctf_data_mmapped, fp->ctf_data_mmapped_len);
  // Null when the body was read in place; that memory belongs to whoever opened the container.
  free(fp->ctf_dynbase);
  ctf_dynhash_destroy(fp->ctf_syn_ext_strtab);
  ctf_dynhash_destroy(fp->ctf_link_inputs);
  ctf_dynhash_destroy(fp->ctf_link_outputs);
  ctf_dynhash_destroy(fp->ctf_link_type_mapping);
  ctf_dynhash_destroy(fp->ctf_link_cu_mapping);
  ctf_dynhash_destroy(fp->ctf_add_processing);
  free(fp->ctf_sxlate);
  free(fp->ctf_txlate);
  free(fp->ctf_ptrtab);
  free(fp->ctf_header);
  free(fp);
}

// Attaches pfp as the parent of fp, or only detaches the present one when pfp is null. Both must
// have the same data model; since the pointers are compared, each has to refer to a row of the
// shared table.
int ctf_import(ctf_file *fp, ctf_file *pfp) {
  if (!fp) return -1;
  if (fp == pfp || (pfp && pfp->ctf_refcnt == 0)) return ctf_set_errno(fp, EINVAL);
  if (pfp && pfp->ctf_dmodel != fp->ctf_dmodel) return ctf_set_errno(fp, CTF_E_DATA_MODEL);
  if (fp->ctf_parent) {
    if (!fp->ctf_parent_unreffed) ctf_file_close(fp->ctf_parent);
    fp->ctf_parent = nullptr;
    fp->ctf_parent_unreffed = false;
  }
  if (pfp) {
    // A child needs a parent name, so a fixed one is supplied if the data gave none. If that
    // fails, the earlier parent is already gone and fp is left without any.
    if (!fp->ctf_parname && ctf_parent_name_set(fp, "PARENT") < 0) return -1;
    fp->ctf_flags |= LCTF_CHILD;
    // This reference is the one ctf_file_close or the next ctf_import gives back.
    pfp->ctf_refcnt++;
  }
  fp->ctf_parent = pfp;
  return 0;
}

// Looks the code up in the model table, which ends at a row with a null name. An unknown code sets
// EINVAL and keeps the current model.
int ctf_setmodel(ctf_file *fp, int model) {
  for (const ctf_dmodel_row *dp = _dazuva_models; dp->ctd_name; dp++) {
    if (dp->ctd_code == model) {
      fp->ctf_dmodel = dp;
      return 0;
    }
  }
  return ctf_set_errno(fp, EINVAL);
}

// Returns 0 while no model is set, as in a writable container fresh from ctf_bufopen_internal.
int ctf_getmodel(ctf_file *fp) { return fp->ctf_dmodel ? fp->ctf_dmodel->ctd_code : 0; }

const char *ctf_parent_name(ctf_file *fp) { return fp->ctf_parname; }

// The new copy is made before the old one is freed, so a failed allocation keeps the current name,
// and name may even be the string ctf_parent_name returned. ctf_parname may point into the string
// table, so only ctf_dynparname is ever freed.
int ctf_parent_name_set(ctf_file *fp, const char *name) {
  char *copy = strdup(name);
  if (!copy) return ctf_set_errno(fp, ENOMEM);
  free(fp->ctf_dynparname);
  fp->ctf_dynparname = copy;
  fp->ctf_parname = copy;
  return 0;
}

const char *ctf_cuname(ctf_file *fp) { return fp->ctf_cuname; }

// Follows the same order as ctf_parent_name_set: copy, then free the old copy, then switch both
// pointers. A string obtained earlier from ctf_cuname may be invalid afterwards.
int ctf_cuname_set(ctf_file *fp, const char *name) {
  char *copy = strdup(name);
  if (!copy) return ctf_set_errno(fp, ENOMEM);
  free(fp->ctf_dyncuname);
  fp->ctf_dyncuname = copy;
  fp->ctf_cuname = copy;
  return 0;
}

// Hands out the pointer without raising the count, so it is good only as long as something else
// keeps the parent open.
ctf_file *ctf_parent_file(ctf_file *fp) { return fp->ctf_parent; }
ctf_archive_handle *ctf_get_arc(const ctf_file *fp) { return fp->ctf_archive; }
// The descriptor is returned by value, but its name and data pointers are still those of the
// container and must not be freed.
ctf_sect ctf_getdatasect(const ctf_file *fp) { return fp->ctf_data; }
// The pointer is only stored; closing the container does not free it.
void ctf_setspecific(ctf_file *fp, void *data) { fp->ctf_specific = data; }
void *ctf_getspecific(ctf_file *fp) { return fp->ctf_specific; }
