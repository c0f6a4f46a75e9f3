// Serialising a writable container: its dynamic definitions are packed into
// version-4 CTF data (header, variables, types, strings), which is reopened
// as the container's new body while every piece of dynamic state carries
// over, so the same object can be queried as packed data and still grow.
// The writers hand packed data out to memory (compressed above a size
// threshold) or to a file descriptor.
#include "ctf/ctf_impl.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

// Turns a container's linked lists of dynamic types and variables into one contiguous buffer, then
// exchanges the old state for the reopened buffer inside the same ctf_file object. ctf_dtd_vbytes
// supplies the size of each type's trailing data, and it must agree byte for byte with what
// ctf_serialize writes, because the buffer is allocated from that sum. ctf_write_mem,
// ctf_compress_write and ctf_write first run ctf_serialize if the container is dirty, then emit
// the header and body. ctf_gzwrite emits the current body without that step.
static size_t ctf_dtd_vbytes(const ctf_dtd *dtd) {
  uint32_t kind = ctf_fileops[4].ctfo_get_kind(dtd->dtd_data.ctt_info);
  uint32_t vlen = ctf_fileops[4].ctfo_get_vlen(dtd->dtd_data.ctt_info);
  switch (kind) {
    case CTF_KIND_INTEGER:
    case CTF_KIND_FLOAT:
      return 4;
    case CTF_KIND_ARRAY:
      return sizeof(ctf_array_t);
    case CTF_KIND_FUNCTION:
      return 4 * (size_t{vlen} + (vlen & 1));
    case CTF_KIND_STRUCT:
    case CTF_KIND_UNION:
      if (dtd->dtd_data.ctt_size < CTF_LSTRUCT_THRESH) return sizeof(ctf_member_record) * vlen;
      return sizeof(ctf_large_member_record) * vlen;
    case CTF_KIND_ENUM:
      return sizeof(ctf_enum_record) * vlen;
    case CTF_KIND_SLICE:
      return sizeof(ctf_slice_t);
    default:
      return 0;
  }
}

namespace {
struct sort_var_arg {
  ctf_file *fp;
  const ctf_strs *strtab;
};
}  // namespace

// Works in two passes over the same lists, one to measure and one to write, then appends the
// string table and reopens the result as nfp. The dynamic state moves to nfp, the two objects swap
// contents, and the old body is closed through nfp. Callers keep their fp pointer throughout. A
// container without changes returns 0 immediately; failures up to the reopening leave the lists
// with fp and the dirty flag set.
int ctf_serialize(ctf_file *fp) {
  if (!lctf_rdwr(fp)) return ctf_set_errno(fp, CTF_E_READ_ONLY);
  if (!(fp->ctf_flags & LCTF_DIRTY)) return 0;

  // A type whose size field holds CTF_LSIZE_SENT uses the long record form, and the writing pass
  // below must make the same choice.
  size_t type_size = 0, nvars = 0;
  for (auto *dtd = static_cast<ctf_dtd *>(fp->ctf_dtdefs.l_next); dtd;
       dtd = static_cast<ctf_dtd *>(ctf_list_next(dtd)))
    type_size += (dtd->dtd_data.ctt_size == CTF_LSIZE_SENT ? CTF_LARGE_TYPE_LEN : CTF_SMALL_TYPE_LEN) +
                 ctf_dtd_vbytes(dtd);
  for (auto *dvd = static_cast<ctf_dvd *>(fp->ctf_dvdefs.l_next); dvd;
       dvd = static_cast<ctf_dvd *>(ctf_list_next(dvd)))
    nvars++;

  ctf_header_t hdr{};
  hdr.cth_preamble.ctp_magic = CTF_MAGIC;
  hdr.cth_preamble.ctp_version = CTF_VERSION;
  // Section offsets count from the end of the header, with variables at 0. If variable records
  // take 8 bytes, 3 variables put the types at 24, and 100 bytes of types put the strings at 124.
  hdr.cth_typeoff = static_cast<uint32_t>(nvars * sizeof(ctf_variable_record));
  hdr.cth_stroff = static_cast<uint32_t>(hdr.cth_typeoff + type_size);
  size_t buf_size = sizeof(ctf_header_t) + hdr.cth_stroff;

  // Zeroed memory makes name fields that get no reference read as 0.
  auto *buf = static_cast<unsigned char *>(calloc(1, buf_size));
  if (!buf) return ctf_set_errno(fp, EAGAIN);
  memcpy(buf, &hdr, sizeof(hdr));
  auto *hp = reinterpret_cast<ctf_header_t *>(buf);
  unsigned char *t = buf + sizeof(ctf_header_t);

  // ctf_str_add_ref records the address of a name field so that its string offset can be filled in
  // later. Those addresses lie inside buf, which therefore must not move until the string table is
  // written and the references are purged.
  if ((fp->ctf_flags & LCTF_CHILD) && fp->ctf_parname) ctf_str_add_ref(fp, fp->ctf_parname, &hp->cth_parent_name);
  if (fp->ctf_cuname) ctf_str_add_ref(fp, fp->ctf_cuname, &hp->cth_cuname);

  auto *dvarents = reinterpret_cast<ctf_variable_record *>(t);
  size_t i = 0;
  for (auto *dvd = static_cast<ctf_dvd *>(fp->ctf_dvdefs.l_next); dvd;
       dvd = static_cast<ctf_dvd *>(ctf_list_next(dvd)), i++) {
    ctf_variable_record *var = &dvarents[i];
    ctf_str_add_ref(fp, dvd->dvd_name, &var->ctv_name);
    var->ctv_type = static_cast<uint32_t>(dvd->dvd_type);
  }
  t += sizeof(ctf_variable_record) * nvars;

  for (auto *dtd = static_cast<ctf_dtd *>(fp->ctf_dtdefs.l_next); dtd;
       dtd = static_cast<ctf_dtd *>(ctf_list_next(dtd))) {
    uint32_t kind = ctf_fileops[4].ctfo_get_kind(dtd->dtd_data.ctt_info);
    uint32_t vlen = ctf_fileops[4].ctfo_get_vlen(dtd->dtd_data.ctt_info);
    size_t len = dtd->dtd_data.ctt_size == CTF_LSIZE_SENT ? CTF_LARGE_TYPE_LEN : CTF_SMALL_TYPE_LEN;
    memcpy(t, &dtd->dtd_data, len);
    auto *copied = reinterpret_cast<ctf_type_record *>(t);
    const char *name;
    // The old name offset is turned back into text, since the new string table may place that
    // string elsewhere. Types with a zero name are left as they are.
    if (copied->ctt_name && (name = ctf_strraw(fp, copied->ctt_name)) != nullptr) {
      ctf_str_add_ref(fp, name, &copied->ctt_name);
      // The definition's own name word is patched too, so that it still
      // names the right string of the table written now.
      ctf_str_add_ref(fp, name, &dtd->dtd_data.ctt_name);
    }
    t += len;

    switch (kind) {
      case CTF_KIND_INTEGER:
      case CTF_KIND_FLOAT: {
        // Packs format, offset and width into one word: format 1, offset 0 and 32 bits give
        // 0x01000020.
        uint32_t encoding =
            (dtd->dtd_enc.cte_format << 24) | (dtd->dtd_enc.cte_offset << 16) | dtd->dtd_enc.cte_bits;
        memcpy(t, &encoding, 4);
        t += 4;
        break;
      }
      case CTF_KIND_SLICE:
        memcpy(t, &dtd->dtd_slice, sizeof(ctf_slice_t));
        t += sizeof(ctf_slice_t);
        break;
      case CTF_KIND_ARRAY: {
        ctf_array_t cta{static_cast<uint32_t>(dtd->dtd_arr.ctr_contents), static_cast<uint32_t>(dtd->dtd_arr.ctr_index),
                        dtd->dtd_arr.ctr_nelems};
        memcpy(t, &cta, sizeof(cta));
        t += sizeof(cta);
        break;
      }
      case CTF_KIND_FUNCTION: {
        auto *argv = reinterpret_cast<uint32_t *>(t);
        for (uint32_t argc = 0; argc < vlen; argc++) *argv++ = static_cast<uint32_t>(dtd->dtd_argv[argc]);
        // An odd argument count gets a zero word of padding, as counted in ctf_dtd_vbytes: 3
        // arguments take 16 bytes, the same as 4.
        if (vlen & 1) *argv++ = 0;
        t = reinterpret_cast<unsigned char *>(argv);
        break;
      }
      case CTF_KIND_STRUCT:
      case CTF_KIND_UNION: {
        // Must be the same test as in ctf_dtd_vbytes, or the members would not fit the space
        // measured for them.
        bool large = dtd->dtd_data.ctt_size >= CTF_LSTRUCT_THRESH;
        for (auto *dmd = static_cast<ctf_dmd *>(dtd->dtd_members.l_next); dmd;
             dmd = static_cast<ctf_dmd *>(ctf_list_next(dmd))) {
          if (!large) {
            auto *m = reinterpret_cast<ctf_member_record *>(t);
            m->ctm_name = 0;
            m->ctm_offset = static_cast<uint32_t>(dmd->dmd_offset);
            m->ctm_type = static_cast<uint32_t>(dmd->dmd_type);
            if (dmd->dmd_name) ctf_str_add_ref(fp, dmd->dmd_name, &m->ctm_name);
            t += sizeof(*m);
          } else {
            auto *m = reinterpret_cast<ctf_large_member_record *>(t);
            m->ctlm_name = 0;
            // The large form splits the offset into two 32-bit halves, so 0x100000008 is stored as
            // high 1 and low 8.
            m->ctlm_offsethi = static_cast<uint32_t>(uint64_t{dmd->dmd_offset} >> 32);
            m->ctlm_type = static_cast<uint32_t>(dmd->dmd_type);
            m->ctlm_offsetlo = static_cast<uint32_t>(dmd->dmd_offset);
            if (dmd->dmd_name) ctf_str_add_ref(fp, dmd->dmd_name, &m->ctlm_name);
            t += sizeof(*m);
          }
        }
        break;
      }
      case CTF_KIND_ENUM:
        for (auto *dmd = static_cast<ctf_dmd *>(dtd->dtd_members.l_next); dmd;
             dmd = static_cast<ctf_dmd *>(ctf_list_next(dmd))) {
          auto *e = reinterpret_cast<ctf_enum_record *>(t);
          e->cte_name = 0;
          e->cte_value = dmd->dmd_value;
          ctf_str_add_ref(fp, dmd->dmd_name, &e->cte_name);
          t += sizeof(*e);
        }
        break;
      default:
        break;
    }
  }

  // Fills in the recorded name fields, after which the references are dropped. Both steps have to
  // precede the sort and the realloc, which move the fields those references point at.
  ctf_strs_writable strtab = ctf_str_write_strtab(fp);
  ctf_str_purge_refs(fp);
  if (!strtab.cts_strs) {
    free(buf);
    return ctf_set_errno(fp, EAGAIN);
  }

  // Variables are found by binary search, so they are written sorted.
  ctf_strs written{strtab.cts_strs, strtab.cts_len};
  // Names are looked up in the newly written table, because the offsets in these records no longer
  // refer to the one fp still uses. A name that cannot be resolved sorts as an empty string.
  std::sort(dvarents, dvarents + nvars, [&](const ctf_variable_record &a, const ctf_variable_record &b) {
    const char *an = ctf_strraw_explicit(fp, a.ctv_name, &written);
    const char *bn = ctf_strraw_explicit(fp, b.ctv_name, &written);
    return strcmp(an ? an : "", bn ? bn : "") < 0;
  });

  // The block may move, so hp is derived again afterwards and dvarents and t must not be used any
  // more. On failure the old block is still allocated and is freed along with the strings.
  auto *newbuf = static_cast<unsigned char *>(ctf_realloc(fp, buf, buf_size + strtab.cts_len));
  if (!newbuf) {
    free(buf);
    free(strtab.cts_strs);
    return ctf_set_errno(fp, EAGAIN);
  }
  buf = newbuf;
  // The strings land exactly at cth_stroff, as buf_size was the header size plus that offset.
  memcpy(buf + buf_size, strtab.cts_strs, strtab.cts_len);
  hp = reinterpret_cast<ctf_header_t *>(buf);
  hp->cth_strlen = static_cast<uint32_t>(strtab.cts_len);
  buf_size += strtab.cts_len;
  free(strtab.cts_strs);

  int err = 0;
  ctf_file *nfp = ctf_simple_open_internal(reinterpret_cast<char *>(buf), buf_size, nullptr, 0, 0, nullptr, 0,
                                           fp->ctf_syn_ext_strtab, 1, &err);
  if (!nfp) {
    free(buf);
    return ctf_set_errno(fp, err);
  }

  (void)ctf_setmodel(nfp, ctf_getmodel(fp));
  // The same container with the same types: mappings from them stay valid.
  nfp->ctf_serial = fp->ctf_serial;
  // A container flagged ctf_parent_unreffed holds no count on its parent, so the count from the
  // import is given back and the flag carried over.
  if (fp->ctf_parent && ctf_import(nfp, fp->ctf_parent) == 0 && fp->ctf_parent_unreffed) {
    fp->ctf_parent->ctf_refcnt--;
    nfp->ctf_parent_unreffed = true;
  }
  nfp->ctf_refcnt = fp->ctf_refcnt;
  // Adds the old flags to those set by the reopening, except the dirty one, as the packed data now
  // matches the definitions.
  nfp->ctf_flags |= fp->ctf_flags & ~LCTF_DIRTY;
  if (!nfp->ctf_dynbase) nfp->ctf_dynbase = buf;
  // From here both objects share the same tables and lists. This lasts until the pointers in fp
  // are cleared below, so nothing may close either object in between.
  nfp->ctf_dthash = fp->ctf_dthash;
  nfp->ctf_dtdefs = fp->ctf_dtdefs;
  nfp->ctf_dvhash = fp->ctf_dvhash;
  nfp->ctf_dvdefs = fp->ctf_dvdefs;
  nfp->ctf_dtoldid = fp->ctf_dtoldid;
  nfp->ctf_add_processing = fp->ctf_add_processing;
  nfp->ctf_snapshots = fp->ctf_snapshots + 1;
  nfp->ctf_specific = fp->ctf_specific;
  nfp->ctf_ptrtab = fp->ctf_ptrtab;
  nfp->ctf_ptrtab_len = fp->ctf_ptrtab_len;
  nfp->ctf_link_inputs = fp->ctf_link_inputs;
  nfp->ctf_link_outputs = fp->ctf_link_outputs;
  nfp->ctf_str_prov_offset = fp->ctf_str_prov_offset;
  nfp->ctf_syn_ext_strtab = fp->ctf_syn_ext_strtab;
  nfp->ctf_link_type_mapping = fp->ctf_link_type_mapping;
  nfp->ctf_link_cu_mapping = fp->ctf_link_cu_mapping;
  nfp->ctf_link_memb_name_changer = fp->ctf_link_memb_name_changer;
  nfp->ctf_link_memb_name_changer_arg = fp->ctf_link_memb_name_changer_arg;
  // Stores the snapshot number from before the increment: if fp was at 4, the new state has
  // ctf_snapshots 5 and ctf_snapshot_lu 4.
  nfp->ctf_snapshot_lu = fp->ctf_snapshots;
  nfp->ctf_typemax = fp->ctf_typemax;
  nfp->ctf_structs = fp->ctf_structs;
  nfp->ctf_unions = fp->ctf_unions;
  nfp->ctf_enums = fp->ctf_enums;
  nfp->ctf_names_other = fp->ctf_names_other;
  ctf_set_ctl_hashes(nfp);
  // The atoms created by the reopening are released before fp's are taken over; in the reverse
  // order this would destroy the ones being kept.
  ctf_str_free_atoms(nfp);
  nfp->ctf_str_atoms = fp->ctf_str_atoms;
  nfp->ctf_prov_strtab = fp->ctf_prov_strtab;
  // The unit and parent names of the new state come from its own header;
  // an owned parent name set by the import above stays with it.

  fp->ctf_str_atoms = nullptr;
  fp->ctf_prov_strtab = nullptr;
  fp->ctf_dthash = nullptr;
  memset(&fp->ctf_dtdefs, 0, sizeof(ctf_list));
  fp->ctf_dvhash = nullptr;
  memset(&fp->ctf_dvdefs, 0, sizeof(ctf_list));
  fp->ctf_add_processing = nullptr;
  fp->ctf_ptrtab = nullptr;
  fp->ctf_link_inputs = nullptr;
  fp->ctf_link_outputs = nullptr;
  fp->ctf_syn_ext_strtab = nullptr;
  fp->ctf_link_type_mapping = nullptr;
  fp->ctf_link_cu_mapping = nullptr;
  fp->ctf_structs.ctn_writable = nullptr;
  fp->ctf_unions.ctn_writable = nullptr;
  fp->ctf_enums.ctn_writable = nullptr;
  fp->ctf_names_other.ctn_writable = nullptr;

  // Exchanging the bytes of the two structures puts the new state at the address callers already
  // hold and leaves the old one in nfp.
  ctf_file ofp;
  memcpy(&ofp, fp, sizeof(ctf_file));
  memcpy(fp, nfp, sizeof(ctf_file));
  memcpy(nfp, &ofp, sizeof(ctf_file));
  // The lookup table points into the object it lives in.
  ctf_set_ctl_hashes(fp);
  ctf_set_ctl_hashes(nfp);
  // Names resolved through the string table now point into the new body.
  if (fp->ctf_header->cth_parent_name == 0 && fp->ctf_dynparname) fp->ctf_parname = fp->ctf_dynparname;
  // After the swap nfp carries the old object's count, and with 3 holders a close would merely
  // lower it. Setting it to 1 makes the close release the old state.
  nfp->ctf_refcnt = 1;
  ctf_file_close(nfp);
  return 0;
}

// Returns a malloc'd block that the caller frees, and sets size only on success. The header is
// stored uncompressed in both forms. A body of 1000 bytes with a threshold of 4096 is copied
// plain, one equal to the threshold is compressed, and a threshold of 0 compresses everything.
unsigned char *ctf_write_mem(ctf_file *fp, size_t *size, size_t threshold) {
  if (!lctf_rdwr(fp)) {
    ctf_set_errno(fp, CTF_E_READ_ONLY);
    return nullptr;
  }
  if ((fp->ctf_flags & LCTF_DIRTY) && ctf_serialize(fp) < 0) return nullptr;

  size_t body = fp->ctf_size;
  // compressBound gives zlib's worst case, which can exceed the input size, so incompressible data
  // still fits.
  size_t cap = body < threshold ? body : compressBound(body);
  auto *buf = static_cast<unsigned char *>(malloc(cap + sizeof(ctf_header_t)));
  if (!buf) {
    ctf_set_errno(fp, ENOMEM);
    return nullptr;
  }
  // Flags are changed on a copy, because the container's own header describes the body as held in
  // memory.
  ctf_header_t hdr = *fp->ctf_header;
  if (body < threshold) {
    hdr.cth_preamble.ctp_flags &= static_cast<uint8_t>(~CTF_COMPRESSED_FLAG);
    memcpy(buf, &hdr, sizeof(hdr));
    memcpy(buf + sizeof(hdr), fp->ctf_buf, body);
    *size = sizeof(hdr) + body;
    return buf;
  }
  hdr.cth_preamble.ctp_flags |= CTF_COMPRESSED_FLAG;
  memcpy(buf, &hdr, sizeof(hdr));
  // On entry this is the room available, and on return the number of bytes compress produced.
  uLongf compress_len = cap;
  int rc = compress(buf + sizeof(hdr), &compress_len, fp->ctf_buf, body);
  if (rc != Z_OK) {
    ctf_dprintf("zlib deflate err: %s\n", zError(rc));
    ctf_set_errno(fp, CTF_E_COMPRESS);
    free(buf);
    return nullptr;
  }
  *size = sizeof(hdr) + compress_len;
  return buf;
}

// Writes all of [buf, buf + len) to fd, continuing after partial writes.
static int ctf_write_all(ctf_file *fp, int fd, const unsigned char *buf, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, buf, len);
    // A return of 0 is treated as a failure too, so the loop cannot spin without progress; EIO
    // stands in when errno is 0.
    if (n <= 0) return ctf_set_errno(fp, errno ? errno : EIO);
    buf += n;
    len -= static_cast<size_t>(n);
  }
  return 0;
}

// Compresses whatever the body size, with no threshold. The whole body is compressed before the
// first write, so a zlib error leaves the descriptor untouched, whereas a write error may leave
// partial output.
int ctf_compress_write(ctf_file *fp, int fd) {
  if (!lctf_rdwr(fp)) return ctf_set_errno(fp, CTF_E_READ_ONLY);
  if ((fp->ctf_flags & LCTF_DIRTY) && ctf_serialize(fp) < 0) return -1;
  ctf_header_t hdr = *fp->ctf_header;
  hdr.cth_preamble.ctp_flags |= CTF_COMPRESSED_FLAG;
  uLongf compress_len = compressBound(fp->ctf_size);
  auto *buf = static_cast<unsigned char *>(malloc(compress_len));
  if (!buf) return ctf_set_errno(fp, CTF_E_ZALLOC);
  int rc = compress(buf, &compress_len, fp->ctf_buf, fp->ctf_size);
  if (rc != Z_OK) {
    ctf_dprintf("zlib deflate err: %s\n", zError(rc));
    free(buf);
    return ctf_set_errno(fp, CTF_E_COMPRESS);
  }
  int result = ctf_write_all(fp, fd, reinterpret_cast<const unsigned char *>(&hdr), sizeof(hdr));
  if (result == 0) result = ctf_write_all(fp, fd, buf, compress_len);
  free(buf);
  return result;
}

// Writes the body exactly as it is held in memory, with the container's own header and its flags
// unchanged.
int ctf_write(ctf_file *fp, int fd) {
  if (!lctf_rdwr(fp)) return ctf_set_errno(fp, CTF_E_READ_ONLY);
  if ((fp->ctf_flags & LCTF_DIRTY) && ctf_serialize(fp) < 0) return -1;
  if (ctf_write_all(fp, fd, reinterpret_cast<const unsigned char *>(fp->ctf_header), sizeof(ctf_header_t)) < 0)
    return -1;
  return ctf_write_all(fp, fd, fp->ctf_buf, fp->ctf_size);
}

// Writes all of [buf, buf + len) through zlib's gzip writer.
static int ctf_gzwrite_all(ctf_file *fp, gzFile fd, const unsigned char *buf, size_t len) {
  while (len > 0) {
    // gzwrite takes an unsigned length but returns an int, so each call is capped at 1 GiB to keep
    // the count positive. A body of 2.5 GiB takes at least three calls.
    int n = gzwrite(fd, buf, static_cast<unsigned>(std::min<size_t>(len, 1u << 30)));
    if (n <= 0) return ctf_set_errno(fp, errno ? errno : EIO);
    buf += n;
    len -= static_cast<size_t>(n);
  }
  return 0;
}

// Neither checks for a writable container nor serialises, so definitions added since the last
// ctf_serialize are not in the output. The stream stays open, and zlib may hold data back until
// the caller flushes or closes it.
int ctf_gzwrite(ctf_file *fp, gzFile_s *fd) {
  if (ctf_gzwrite_all(fp, fd, reinterpret_cast<const unsigned char *>(fp->ctf_header), sizeof(ctf_header_t)) < 0)
    return -1;
  return ctf_gzwrite_all(fp, fd, fp->ctf_buf, fp->ctf_size);
}
