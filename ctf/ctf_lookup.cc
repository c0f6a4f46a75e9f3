// Type queries: lookups by ID, name, symbol and variable, resolution through
// typedefs and qualifiers, sizes, alignments, encodings, compatibility,
// members, enumerators, function descriptions, and the walks over types,
// variables, members and enumerators. Read-only containers answer from their
// type section, writable ones from their dynamic definitions; a child asks
// its parent for parent types.
//
// Walks that follow type references carry a depth bound, so cyclic data
// (a typedef naming itself through a long chain, an array of itself, a
// struct containing itself) ends with "corrupt data" instead of looping.
#include "ctf/ctf_impl.h"

#include "support/utils.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <utility>

// On success *fpp is switched to the container that holds the record, and later calls that read
// the record's kind, size or data must use that one. On failure *fpp is left as it was, and the
// error is set on the container the caller passed in.
const ctf_type_record *ctf_lookup_by_id(ctf_file **fpp, ctf_id_t type) {
  ctf_file *fp = *fpp;
  if (lctf_child(fp) && !lctf_type_ischild(fp, type)) {
    if (!fp->ctf_parent) {
      ctf_set_errno(*fpp, CTF_E_NO_PARENT);
      return nullptr;
    }
    fp = fp->ctf_parent;
  }
  // A writable container has no type section to index, so the record comes from inside the dynamic
  // definition and lives only as long as that definition does.
  if (lctf_rdwr(fp)) {
    ctf_dtd *dtd = ctf_dynamic_type(fp, type);
    if (!dtd) {
      ctf_set_errno(*fpp, CTF_E_BAD_ID);
      return nullptr;
    }
    *fpp = fp;
    return &dtd->dtd_data;
  }
  // Index 0 is no type, so valid indexes run from 1 to ctf_typemax inclusive. ctf_txlate turns an
  // index into the record's byte offset from the start of ctf_buf.
  uint32_t idx = lctf_type_to_index(fp, type);
  if (idx >= 1 && idx <= fp->ctf_typemax) {
    *fpp = fp;
    return reinterpret_cast<const ctf_type_record *>(fp->ctf_buf + fp->ctf_txlate[idx]);
  }
  ctf_set_errno(*fpp, CTF_E_BAD_ID);
  return nullptr;
}

// The type of a member record. A struct copied from another container
// keeps the type -1 for a member whose type could not be copied, and the
// writer stores it as its low 32 bits; no type has the ID 0xffffffff (the
// highest index is 0x7ffffffe), so that word reads back as -1, as the
// container that wrote it has it.
static ctf_id_t ctf_member_type(uint32_t word) {
  return word == static_cast<uint32_t>(CTF_ERR) ? CTF_ERR : ctf_id_t{word};
}

// Calls fn for each member or enumerator in stored order and stops at the first nonzero result,
// which becomes the return value; 0 means the walk ran to its end. fp must be the container that
// holds tp, as left by ctf_lookup_by_id, because it selects the string table and the dynamic
// definitions.
int ctf_members_walk(ctf_file *fp, ctf_id_t type, const ctf_type_record *tp,
                     int (*fn)(const ctf_member_view *m, void *arg), void *arg) {
  uint32_t kind = lctf_info_kind(fp, tp->ctt_info);
  if (lctf_rdwr(fp)) {
    ctf_dtd *dtd = ctf_dynamic_type(fp, type);
    if (!dtd) return 0;
    // The next entry is read from dmd after fn returns, so fn must not unlink or free the entry it
    // was called for.
    for (auto *dmd = static_cast<ctf_dmd *>(dtd->dtd_members.l_next); dmd;
         dmd = static_cast<ctf_dmd *>(ctf_list_next(dmd))) {
      ctf_member_view m{dmd->dmd_name, dmd->dmd_type, dmd->dmd_offset, dmd->dmd_value};
      if (int rc = fn(&m, arg)) return rc;
    }
    return 0;
  }
  ssize_t size;
  ctf_get_ctt_size(fp, tp, &size, nullptr);
  uint32_t vlen = lctf_info_vlen(fp, tp->ctt_info);
  const unsigned char *vdata = ctf_vlen_data(fp, tp);
  for (uint32_t i = 0; i < vlen; i++) {
    ctf_member_view m{};
    // Enumerators have no type or offset and members have no value, so the unused fields get
    // CTF_ERR, 0 and -1. Callbacks must pick the fields that fit the kind being walked.
    if (kind == CTF_KIND_ENUM) {
      auto *ep = reinterpret_cast<const ctf_enum_record *>(vdata) + i;
      m = {ctf_strptr(fp, ep->cte_name), CTF_ERR, 0, ep->cte_value};
    } else if (size < static_cast<ssize_t>(CTF_LSTRUCT_THRESH)) {
      auto *mp = reinterpret_cast<const ctf_member_record *>(vdata) + i;
      m = {ctf_strptr(fp, mp->ctm_name), ctf_member_type(mp->ctm_type), mp->ctm_offset, -1};
    } else {
      auto *lmp = reinterpret_cast<const ctf_large_member_record *>(vdata) + i;
      m = {ctf_strptr(fp, lmp->ctlm_name), ctf_member_type(lmp->ctlm_type), ctf_lmem_offset(lmp), -1};
    }
    if (int rc = fn(&m, arg)) return rc;
  }
  return 0;
}

// Returns 0, not CTF_ERR, when the name is absent, and leaves the error for the caller to set. The
// writable table keeps the type ID itself in the pointer value, so a null result from the lookup
// turns into 0 by the same cast.
ctf_id_t ctf_lookup_by_rawhash(ctf_file *fp, ctf_names *np, const char *name) {
  if (lctf_rdwr(fp)) {
    if (!np->ctn_writable) return 0;
    return static_cast<ctf_id_t>(reinterpret_cast<uintptr_t>(ctf_dynhash_lookup(np->ctn_writable, name)));
  }
  if (!np->ctn_readonly) return 0;
  return ctf_hash_lookup_type(np->ctn_readonly, fp, name);
}

ctf_id_t ctf_lookup_by_rawname(ctf_file *fp, int kind, const char *name) {
  return ctf_lookup_by_rawhash(fp, ctf_name_table(fp, kind), name);
}

// Both tests only compare the ID with the boundary ctf_parmax; they don't check that such a type
// exists.
int ctf_type_isparent(ctf_file *fp, ctf_id_t id) { return id <= fp->ctf_parmax; }
int ctf_type_ischild(ctf_file *fp, ctf_id_t id) { return id > fp->ctf_parmax; }

// Follows typedefs and qualifiers until a record of another kind turns up and returns that type's
// ID, still valid for the fp passed in. Slices are not followed. A reference to type 0 ends in
// "not representable", and errors are set on the container the caller gave.
ctf_id_t ctf_type_resolve(ctf_file *fp, ctf_id_t type) {
  ctf_id_t prev = type, otype = type;
  ctf_file *ofp = fp;
  if (type == 0) return static_cast<ctf_id_t>(ctf_set_errno(ofp, CTF_E_NOT_REPRESENTABLE));
  for (int steps = 0;; steps++) {
    // The lookup may switch its container argument to the parent, so each step starts from a fresh
    // copy. Reusing the switched one would look up the next ID in the wrong container.
    ctf_file *hfp = fp;
    const ctf_type_record *tp = ctf_lookup_by_id(&hfp, type);
    if (!tp) {
      if (hfp != ofp) ofp->ctf_errno = hfp->ctf_errno;
      return CTF_ERR;
    }
    switch (lctf_info_kind(hfp, tp->ctt_info)) {
      case CTF_KIND_TYPEDEF:
      case CTF_KIND_VOLATILE:
      case CTF_KIND_CONST:
      case CTF_KIND_RESTRICT:
        // Besides the short cycles caught by comparison, a chain longer than
        // any real declaration is taken as a cycle too.
        if (tp->ctt_size == type || tp->ctt_size == otype || tp->ctt_size == prev ||
            steps >= CTF_MAX_TYPE_DEPTH) {
          ctf_dprintf("type %ld cycle detected\n", static_cast<long>(otype));
          return static_cast<ctf_id_t>(ctf_set_errno(ofp, CTF_E_CORRUPT));
        }
        if (tp->ctt_size == 0) return static_cast<ctf_id_t>(ctf_set_errno(ofp, CTF_E_NOT_REPRESENTABLE));
        prev = type;
        type = tp->ctt_size;
        break;
      default:
        return type;
    }
  }
}

// Gives the kind in the record itself, so a slice is reported as a slice. Use ctf_type_kind for
// the kind of the type beneath it.
int ctf_type_kind_unsliced(ctf_file *fp, ctf_id_t type) {
  const ctf_type_record *tp = ctf_lookup_by_id(&fp, type);
  if (!tp) return -1;
  return static_cast<int>(lctf_info_kind(fp, tp->ctt_info));
}

// Looks through slices only; a typedef still answers as a typedef. The depth bound ends a slice
// that leads back to itself.
int ctf_type_kind_depth(ctf_file *fp, ctf_id_t type, int depth) {
  int kind = ctf_type_kind_unsliced(fp, type);
  if (kind != CTF_KIND_SLICE) return kind;
  if (depth >= CTF_MAX_TYPE_DEPTH) return ctf_set_errno(fp, CTF_E_CORRUPT);
  ctf_id_t ref = ctf_type_reference(fp, type);
  if (ref == CTF_ERR) return -1;
  return ctf_type_kind_depth(fp, ref, depth + 1);
}

int ctf_type_kind(ctf_file *fp, ctf_id_t type) { return ctf_type_kind_depth(fp, type, 0); }

// Resolves first, since a typedef may name a slice, and then takes the slice off. An enum
// bit-field stored as a slice thus comes out as the enum.
ctf_id_t ctf_type_resolve_unsliced(ctf_file *fp, ctf_id_t type) {
  ctf_id_t resolved = ctf_type_resolve(fp, type);
  if (resolved == CTF_ERR) return CTF_ERR;
  if (ctf_type_kind_unsliced(fp, resolved) == CTF_KIND_SLICE) return ctf_type_reference(fp, resolved);
  return resolved;
}

// Takes one step along a reference and returns the ID as stored, which may be 0. Kinds that refer
// to nothing fail with CTF_E_NOT_REF, so callers can tell that from a bad ID.
ctf_id_t ctf_type_reference(ctf_file *fp, ctf_id_t type) {
  ctf_file *ofp = fp;
  const ctf_type_record *tp = ctf_lookup_by_id(&fp, type);
  if (!tp) return CTF_ERR;
  switch (lctf_info_kind(fp, tp->ctt_info)) {
    case CTF_KIND_POINTER:
    case CTF_KIND_TYPEDEF:
    case CTF_KIND_VOLATILE:
    case CTF_KIND_CONST:
    case CTF_KIND_RESTRICT:
      return tp->ctt_size;
    // A slice record needs its size word for other data, so its target is kept in the slice data
    // instead: in the dynamic definition or just after the record.
    case CTF_KIND_SLICE:
      if (lctf_rdwr(fp)) {
        ctf_dtd *dtd = ctf_dynamic_type(fp, type);
        return dtd ? dtd->dtd_slice.cts_type : static_cast<ctf_id_t>(ctf_set_errno(ofp, CTF_E_BAD_ID));
      }
      return reinterpret_cast<const ctf_slice_t *>(ctf_vlen_data(fp, tp))->cts_type;
    default:
      return static_cast<ctf_id_t>(ctf_set_errno(ofp, CTF_E_NOT_REF));
  }
}

// Finds an existing pointer to the type through ctf_ptrtab, which maps a type's index to the index
// of its pointer, with 0 for none. No type is created. Every failure is reported as
// CTF_E_NO_TYPE_NAME, whatever the inner lookup said.
ctf_id_t ctf_type_pointer(ctf_file *fp, ctf_id_t type) {
  ctf_file *ofp = fp;
  if (!ctf_lookup_by_id(&fp, type)) return static_cast<ctf_id_t>(ctf_set_errno(ofp, CTF_E_NO_TYPE_NAME));
  uint32_t idx = lctf_type_to_index(fp, type);
  if (idx < fp->ctf_ptrtab_len && fp->ctf_ptrtab[idx] != 0)
    return lctf_index_to_type(fp, fp->ctf_ptrtab[idx], lctf_child(fp));

  // No pointer to the type itself is known, so a pointer to what it resolves to is accepted. With
  // "typedef int num" and only "int *" present, asking for a pointer to num gives "int *".
  if ((type = ctf_type_resolve(fp, type)) == CTF_ERR) return static_cast<ctf_id_t>(ctf_set_errno(ofp, CTF_E_NO_TYPE_NAME));
  if (!ctf_lookup_by_id(&fp, type)) return static_cast<ctf_id_t>(ctf_set_errno(ofp, CTF_E_NO_TYPE_NAME));
  idx = lctf_type_to_index(fp, type);
  if (idx < fp->ctf_ptrtab_len && fp->ctf_ptrtab[idx] != 0)
    return lctf_index_to_type(fp, fp->ctf_ptrtab[idx], lctf_child(fp));
  return static_cast<ctf_id_t>(ctf_set_errno(ofp, CTF_E_NO_TYPE_NAME));
}

static int ctf_type_encoding_depth(ctf_file *fp, ctf_id_t type, ctf_encoding_info *ep, int depth) {
  ctf_file *ofp = fp;
  const ctf_type_record *tp = ctf_lookup_by_id(&fp, type);
  if (!tp) return -1;
  ctf_dtd *dtd = lctf_rdwr(fp) ? ctf_dynamic_type(fp, type) : nullptr;
  switch (lctf_info_kind(fp, tp->ctt_info)) {
    case CTF_KIND_INTEGER:
    case CTF_KIND_FLOAT:
      if (dtd) {
        *ep = dtd->dtd_enc;
      } else {
        // The three encoding fields are packed into one 32-bit word after the record, and the
        // ctf_int_* helpers take them apart.
        uint32_t data;
        memcpy(&data, ctf_vlen_data(fp, tp), 4);
        ep->cte_format = ctf_int_encoding(data);
        ep->cte_offset = ctf_int_offset(data);
        ep->cte_bits = ctf_int_bits(data);
      }
      return 0;
    case CTF_KIND_SLICE: {
      // Offset and width belong to the slice, while the format has to be fetched from the type it
      // cuts. The slice is copied out so that both container kinds share the code below.
      ctf_slice_t slice = dtd ? dtd->dtd_slice : *reinterpret_cast<const ctf_slice_t *>(ctf_vlen_data(fp, tp));
      ctf_encoding_info underlying{};
      // A chain of slices longer than the types there are must loop: stop
      // there rather than at the general depth bound, which a loop would
      // reach at every query.
      unsigned long types = ofp->ctf_typemax + (ofp->ctf_parent != nullptr ? ofp->ctf_parent->ctf_typemax : 0);
      if (depth >= CTF_MAX_TYPE_DEPTH || static_cast<unsigned long>(depth) > types)
        return ctf_set_errno(ofp, CTF_E_CORRUPT);
      // The format of a slice is that of the type it cuts; when that has no
      // encoding the format is reported as 0.
      if (ctf_type_encoding_depth(fp, slice.cts_type, &underlying, depth + 1) < 0) underlying.cte_format = 0;
      ep->cte_format = underlying.cte_format;
      ep->cte_offset = slice.cts_offset;
      ep->cte_bits = slice.cts_bits;
      return 0;
    }
    default:
      return ctf_set_errno(ofp, CTF_E_NOT_INT_FP);
  }
}

int ctf_type_encoding(ctf_file *fp, ctf_id_t type, ctf_encoding_info *ep) {
  return ctf_type_encoding_depth(fp, type, ep, 0);
}

// Sizes are measured on the resolved type. Pointer and enum sizes come from the data model of the
// container that holds the type, and a function counts as 0. A return of -1 means an error.
long ctf_type_size_depth(ctf_file *fp, ctf_id_t type, int depth) {
  ctf_file *ofp = fp;
  if ((type = ctf_type_resolve(fp, type)) == CTF_ERR) return -1;
  const ctf_type_record *tp = ctf_lookup_by_id(&fp, type);
  if (!tp) return -1;
  switch (lctf_info_kind(fp, tp->ctt_info)) {
    case CTF_KIND_POINTER:
      return static_cast<long>(fp->ctf_dmodel->ctd_pointer);
    case CTF_KIND_FUNCTION:
      return 0;
    case CTF_KIND_ENUM:
      return static_cast<long>(fp->ctf_dmodel->ctd_int);
    case CTF_KIND_ARRAY: {
      // A size stored in the array record wins. Otherwise it is worked out from the element: for
      // int[3][4] with a 4-byte int, the inner array gives 4 * 4 = 16 and the outer one 3 * 16 =
      // 48.
      ssize_t size = ctf_get_ctt_size(fp, tp, nullptr, nullptr);
      if (size > 0) return size;
      ctf_array_desc ar;
      if (ctf_array_info(fp, type, &ar) < 0) return -1;
      if (depth >= CTF_MAX_TYPE_DEPTH) return ctf_set_errno(ofp, CTF_E_CORRUPT);
      long elem = ctf_type_size_depth(fp, ar.ctr_contents, depth + 1);
      if (elem < 0) return -1;
      long size_of_all;
      // Nested arrays multiply quickly, and the product is checked because a wrapped one could
      // pass for a valid size.
      if (__builtin_mul_overflow(elem, static_cast<long>(ar.ctr_nelems), &size_of_all))
        return ctf_set_errno(ofp, EOVERFLOW);
      return size_of_all;
    }
    default:
      return ctf_get_ctt_size(fp, tp, nullptr, nullptr);
  }
}

long ctf_type_size(ctf_file *fp, ctf_id_t type) { return ctf_type_size_depth(fp, type, 0); }

namespace {
using ctf_type_key = std::pair<const ctf_file *, ctf_id_t>;

// One alignment query: the alignments of structs and unions found so far, so
// that shared member types are measured once. A struct or union met again
// while it is still being measured contains itself: corrupt data.
struct align_walk {
  // Shared by the whole query and counted down once per type measured, so it bounds the total work
  // where the depth bound limits only a single path.
  long steps = CTF_MAX_WALK_STEPS;
  std::map<ctf_type_key, long> memo;
};
// Differs from -1, which the memo can hold as the result of a failed measurement.
constexpr long ALIGN_IN_PROGRESS = -2;

struct align_state {
  ctf_file *fp;
  int depth;
  // Set for a struct, whose walk ends after its first member. A union visits all its members and
  // keeps the largest alignment.
  bool first_only;
  size_t align;
  align_walk *walk;
};
}  // namespace

static long ctf_type_align_depth(ctf_file *fp, ctf_id_t type, int depth, align_walk *walk);

static int ctf_align_member(const ctf_member_view *m, void *arg) {
  auto *st = static_cast<align_state *>(arg);
  // A failed measurement returns -1, which as size_t is the largest value there is. It therefore
  // wins the comparison, stays in align, and turns back into -1 when the struct or union casts the
  // result to long.
  size_t am = static_cast<size_t>(ctf_type_align_depth(st->fp, m->type, st->depth + 1, st->walk));
  if (am > st->align) st->align = am;
  return st->first_only ? 1 : 0;
}

// Arrays take the alignment of their element, and structs and unions that of their members through
// ctf_align_member, which calls back here one level deeper. Other kinds answer from the data model
// or from their own size.
static long ctf_type_align_depth(ctf_file *fp, ctf_id_t type, int depth, align_walk *walk) {
  ctf_file *ofp = fp;
  if (depth >= CTF_MAX_WALK_DEPTH || --walk->steps < 0) return ctf_set_errno(ofp, CTF_E_CORRUPT);
  if ((type = ctf_type_resolve(fp, type)) == CTF_ERR) return -1;
  const ctf_type_record *tp = ctf_lookup_by_id(&fp, type);
  if (!tp) return -1;
  switch (lctf_info_kind(fp, tp->ctt_info)) {
    case CTF_KIND_POINTER:
    case CTF_KIND_FUNCTION:
      return static_cast<long>(fp->ctf_dmodel->ctd_pointer);
    case CTF_KIND_ARRAY: {
      ctf_array_desc r;
      if (ctf_array_info(fp, type, &r) < 0) return -1;
      return ctf_type_align_depth(fp, r.ctr_contents, depth + 1, walk);
    }
    case CTF_KIND_STRUCT:
    case CTF_KIND_UNION: {
      // The marker goes in before the members are walked, so a nested visit to the same type finds
      // it and fails. The key uses the container that holds the type, so a parent type has one
      // entry however it was reached.
      auto [it, fresh] = walk->memo.try_emplace(ctf_type_key{fp, type}, ALIGN_IN_PROGRESS);
      if (!fresh) return it->second == ALIGN_IN_PROGRESS ? ctf_set_errno(ofp, CTF_E_CORRUPT) : it->second;
      align_state st{fp, depth, lctf_info_kind(fp, tp->ctt_info) == CTF_KIND_STRUCT, 0, walk};
      ctf_members_walk(fp, type, tp, ctf_align_member, &st);
      // Replaces the marker with the result, so a later member of the same type gets the answer
      // from the memo. Without this step that second use would look like a type containing itself.
      // A struct or union with no members yields 0.
      walk->memo[ctf_type_key{fp, type}] = static_cast<long>(st.align);
      return static_cast<long>(st.align);
    }
    case CTF_KIND_ENUM:
      return static_cast<long>(fp->ctf_dmodel->ctd_int);
    default:
      return ctf_get_ctt_size(fp, tp, nullptr, nullptr);
  }
}

long ctf_type_align(ctf_file *fp, ctf_id_t type) {
  align_walk walk;
  return ctf_type_align_depth(fp, type, 0, &walk);
}

// Gives an order as strcmp does, with 0 only for the same type in the same container. Across
// containers the order follows their addresses, so it holds within one run of the program and
// should not be stored.
int ctf_type_cmp(ctf_file *lfp, ctf_id_t ltype, ctf_file *rfp, ctf_id_t rtype) {
  if (lfp != rfp) {
    // A parent type seen through two children is one type, so each side is moved to the container
    // that owns it. ID 5 asked through two children of one parent compares equal once both sides
    // point to that parent.
    if (ctf_type_isparent(lfp, ltype) && lfp->ctf_parent) lfp = lfp->ctf_parent;
    if (ctf_type_isparent(rfp, rtype) && rfp->ctf_parent) rfp = rfp->ctf_parent;
    if (lfp < rfp) return -1;
    if (lfp > rfp) return 1;
  }
  if (ltype < rtype) return -1;
  if (ltype > rtype) return 1;
  return 0;
}

namespace {
// One comparison: the answers for pairs of types compared so far. An array
// compares both its element and its index type, so a chain of arrays that
// each use the next one for both would be compared once per path, twice as
// often at every step.
using compat_memo = std::map<std::pair<ctf_type_key, ctf_type_key>, int>;
}  // namespace

static int ctf_type_compat_pair(ctf_file *lfp, ctf_id_t ltype, ctf_file *rfp, ctf_id_t rtype, int depth,
                                compat_memo *memo);

// Answers the cheap cases and keeps the memo; ctf_type_compat_pair does the comparing. A pair
// enters the memo only once it is answered, so types that refer to themselves run down to the
// depth bound and count as not compatible.
static int ctf_type_compat_depth(ctf_file *lfp, ctf_id_t ltype, ctf_file *rfp, ctf_id_t rtype, int depth,
                                 compat_memo *memo) {
  if (ctf_type_cmp(lfp, ltype, rfp, rtype) == 0) return 1;
  if (depth >= CTF_MAX_TYPE_DEPTH) return 0;
  auto key = std::make_pair(ctf_type_key{lfp, ltype}, ctf_type_key{rfp, rtype});
  if (auto it = memo->find(key); it != memo->end()) return it->second;
  int compatible = ctf_type_compat_pair(lfp, ltype, rfp, rtype, depth, memo);
  (*memo)[key] = compatible;
  return compatible;
}

static int ctf_type_compat_pair(ctf_file *lfp, ctf_id_t ltype, ctf_file *rfp, ctf_id_t rtype, int depth,
                                compat_memo *memo) {
  ltype = ctf_type_resolve(lfp, ltype);
  int lkind = ctf_type_kind(lfp, ltype);
  rtype = ctf_type_resolve(rfp, rtype);
  int rkind = ctf_type_kind(rfp, rtype);
  // Separate copies, because the lookups may switch to the parent for the string table. The calls
  // below go on using lfp and rfp, for which the resolved IDs are valid.
  ctf_file *ltp_fp = lfp, *rtp_fp = rfp;
  const ctf_type_record *ltp = ctf_lookup_by_id(&ltp_fp, ltype);
  const ctf_type_record *rtp = ctf_lookup_by_id(&rtp_fp, rtype);
  bool same_names = ltp && rtp &&
                    strcmp(ctf_strptr(ltp_fp, ltp->ctt_name), ctf_strptr(rtp_fp, rtp->ctt_name)) == 0;

  // An enum and an integer are compatible whatever their sizes, so this has to come before the
  // test that rejects differing kinds.
  if ((lkind == CTF_KIND_ENUM && rkind == CTF_KIND_INTEGER) ||
      (rkind == CTF_KIND_ENUM && lkind == CTF_KIND_INTEGER))
    return 1;
  if (lkind != rkind) return 0;

  // Numbers must agree in format, offset and width, pointers in what they point to, and arrays in
  // element count, element type and index type. Structs and unions are compared by name and size
  // only; their members are not looked at.
  switch (lkind) {
    case CTF_KIND_INTEGER:
    case CTF_KIND_FLOAT: {
      ctf_encoding_info le, re;
      return ctf_type_encoding(lfp, ltype, &le) == 0 && ctf_type_encoding(rfp, rtype, &re) == 0 &&
             le.cte_format == re.cte_format && le.cte_offset == re.cte_offset && le.cte_bits == re.cte_bits;
    }
    case CTF_KIND_POINTER:
      return ctf_type_compat_depth(lfp, ctf_type_reference(lfp, ltype), rfp, ctf_type_reference(rfp, rtype),
                                   depth + 1, memo);
    case CTF_KIND_ARRAY: {
      ctf_array_desc la, ra;
      return ctf_array_info(lfp, ltype, &la) == 0 && ctf_array_info(rfp, rtype, &ra) == 0 &&
             la.ctr_nelems == ra.ctr_nelems &&
             ctf_type_compat_depth(lfp, la.ctr_contents, rfp, ra.ctr_contents, depth + 1, memo) &&
             ctf_type_compat_depth(lfp, la.ctr_index, rfp, ra.ctr_index, depth + 1, memo);
    }
    case CTF_KIND_STRUCT:
    case CTF_KIND_UNION:
      return same_names && ctf_type_size(lfp, ltype) == ctf_type_size(rfp, rtype);
    case CTF_KIND_ENUM: {
      ctf_encoding_info le, re;
      // ctf_type_kind looks through slices, so a slice of an enum arrives here as well. The
      // encoding query succeeds for the slice and fails for a plain enum, so one of each is not
      // compatible, and two slices must cut the same bits.
      bool lok = ctf_type_encoding(lfp, ltype, &le) == 0, rok = ctf_type_encoding(rfp, rtype, &re) == 0;
      if (lok != rok) return 0;
      if (lok && rok &&
          (le.cte_format != re.cte_format || le.cte_offset != re.cte_offset || le.cte_bits != re.cte_bits))
        return 0;
      return same_names;
    }
    case CTF_KIND_FORWARD:
      return same_names;
    default:
      return 0;
  }
}

int ctf_type_compat(ctf_file *lfp, ctf_id_t ltype, ctf_file *rfp, ctf_id_t rtype) {
  compat_memo memo;
  return ctf_type_compat_depth(lfp, ltype, rfp, rtype, 0, &memo);
}

namespace {
// What ctf_member_find looks for and where it writes the result. The result is written only on a
// match, so after a failed search the caller's structure is unchanged.
struct member_find {
  const char *name;
  ctf_member_desc *mip;
};
}  // namespace

static int ctf_member_find(const ctf_member_view *m, void *arg) {
  auto *st = static_cast<member_find *>(arg);
  if (!m->name || m->name[0] == '\0' || strcmp(m->name, st->name) != 0) return 0;
  st->mip->ctm_type = m->type;
  st->mip->ctm_offset = m->offset;
  return 1;
}

// Searches the direct members of a struct or union, after resolving typedefs, and takes the first
// with the given name. Members of nested structs are not searched.
int ctf_member_info(ctf_file *fp, ctf_id_t type, const char *name, ctf_member_desc *mip) {
  ctf_file *ofp = fp;
  // No member is found by the name of an unnamed one.
  if (!name || name[0] == '\0') return ctf_set_errno(ofp, CTF_E_BAD_MEMBER_NAME);
  if ((type = ctf_type_resolve(fp, type)) == CTF_ERR) return -1;
  const ctf_type_record *tp = ctf_lookup_by_id(&fp, type);
  if (!tp) return -1;
  uint32_t kind = lctf_info_kind(fp, tp->ctt_info);
  if (kind != CTF_KIND_STRUCT && kind != CTF_KIND_UNION) return ctf_set_errno(ofp, CTF_E_NOT_SOU);
  member_find st{name, mip};
  if (ctf_members_walk(fp, type, tp, ctf_member_find, &st) == 1) return 0;
  return ctf_set_errno(ofp, CTF_E_BAD_MEMBER_NAME);
}

// The type itself must be an array: typedefs are not followed here, so callers such as
// ctf_type_size_depth resolve the ID first.
int ctf_array_info(ctf_file *fp, ctf_id_t type, ctf_array_desc *arp) {
  ctf_file *ofp = fp;
  const ctf_type_record *tp = ctf_lookup_by_id(&fp, type);
  if (!tp) return -1;
  if (lctf_info_kind(fp, tp->ctt_info) != CTF_KIND_ARRAY) return ctf_set_errno(ofp, CTF_E_NOT_ARRAY);
  if (lctf_rdwr(fp)) {
    ctf_dtd *dtd = ctf_dynamic_type(fp, type);
    if (!dtd) return ctf_set_errno(ofp, CTF_E_BAD_ID);
    *arp = dtd->dtd_arr;
    return 0;
  }
  auto *ap = reinterpret_cast<const ctf_array_t *>(ctf_vlen_data(fp, tp));
  arp->ctr_contents = ap->cta_contents;
  arp->ctr_index = ap->cta_index;
  arp->ctr_nelems = ap->cta_nelems;
  return 0;
}

namespace {
struct enum_find {
  const char *name;  // find by name when set, else by value
  int value;
  const char *found_name;
  int found_value;
};
}  // namespace

static int ctf_enum_find(const ctf_member_view *m, void *arg) {
  auto *st = static_cast<enum_find *>(arg);
  // The first match ends the walk. With A = 1 and B = 1 in that order, a search for the value 1
  // finds A.
  if (st->name ? (m->name && strcmp(m->name, st->name) == 0) : m->value == st->value) {
    st->found_name = m->name;
    st->found_value = m->value;
    return 1;
  }
  return 0;
}

// Common start of the enum queries. On success both *fpp and *typep are replaced, by the container
// that holds the enum and by its resolved ID, which is the pair ctf_members_walk needs. The "not
// an enum" error goes to ofp because *fpp may already be the parent.
static const ctf_type_record *ctf_enum_lookup(ctf_file **fpp, ctf_id_t *typep) {
  ctf_file *ofp = *fpp;
  ctf_id_t type = ctf_type_resolve_unsliced(ofp, *typep);
  if (type == CTF_ERR) return nullptr;
  const ctf_type_record *tp = ctf_lookup_by_id(fpp, type);
  if (!tp) return nullptr;
  if (lctf_info_kind(*fpp, tp->ctt_info) != CTF_KIND_ENUM) {
    ctf_set_errno(ofp, CTF_E_NOT_ENUM);
    return nullptr;
  }
  *typep = type;
  return tp;
}

const char *ctf_enum_name(ctf_file *fp, ctf_id_t type, int value) {
  ctf_file *ofp = fp;
  const ctf_type_record *tp = ctf_enum_lookup(&fp, &type);
  if (!tp) return nullptr;
  enum_find st{nullptr, value, nullptr, 0};
  if (ctf_members_walk(fp, type, tp, ctf_enum_find, &st) == 1) return st.found_name;
  ctf_set_errno(ofp, CTF_E_BAD_ENUM_NAME);
  return nullptr;
}

int ctf_enum_value(ctf_file *fp, ctf_id_t type, const char *name, int *valp) {
  ctf_file *ofp = fp;
  const ctf_type_record *tp = ctf_enum_lookup(&fp, &type);
  if (!tp) return -1;
  enum_find st{name, 0, nullptr, 0};
  if (ctf_members_walk(fp, type, tp, ctf_enum_find, &st) == 1) {
    // valp may be null when the caller only wants to know whether the name exists.
    if (valp) *valp = st.found_value;
    return 0;
  }
  return ctf_set_errno(ofp, CTF_E_BAD_ENUM_NAME);
}

// Argument list of a function type: from the dynamic definition or from the
// words after the record.
static ctf_id_t ctf_func_arg(ctf_file *fp, ctf_id_t type, const ctf_type_record *tp, uint32_t i) {
  if (lctf_rdwr(fp)) {
    ctf_dtd *dtd = ctf_dynamic_type(fp, type);
    return dtd && dtd->dtd_argv ? dtd->dtd_argv[i] : 0;
  }
  return reinterpret_cast<const uint32_t *>(ctf_vlen_data(fp, tp))[i];
}

// The return type is in the record itself and the argument count in its vlen. The description is
// filled in after the type is resolved, so a typedef of a function works too.
int ctf_func_type_info(ctf_file *fp, ctf_id_t type, ctf_function_desc *fip) {
  if ((type = ctf_type_resolve(fp, type)) == CTF_ERR) return -1;
  const ctf_type_record *tp = ctf_lookup_by_id(&fp, type);
  if (!tp) return -1;
  if (lctf_info_kind(fp, tp->ctt_info) != CTF_KIND_FUNCTION) return ctf_set_errno(fp, CTF_E_NOT_FUNC);
  fip->ctc_return = tp->ctt_size;
  fip->ctc_flags = 0;
  fip->ctc_argc = lctf_info_vlen(fp, tp->ctt_info);
  // A trailing argument of type 0 stands for "..." and is not counted. For int f(char *, ...) the
  // vlen is 2 and the last word is 0, so the result is one argument with the variadic flag set.
  if (fip->ctc_argc != 0 && ctf_func_arg(fp, type, tp, fip->ctc_argc - 1) == 0) {
    fip->ctc_flags |= CTF_FUNC_VARIADIC;
    fip->ctc_argc--;
  }
  return 0;
}

int ctf_func_type_args(ctf_file *fp, ctf_id_t type, uint32_t argc, ctf_id_t *argv) {
  ctf_function_desc f;
  // Called for its checks and its count, which already leaves out the variadic marker. It works on
  // its own copy of fp, so the type has to be resolved and looked up again here.
  if (ctf_func_type_info(fp, type, &f) < 0) return -1;
  if ((type = ctf_type_resolve(fp, type)) == CTF_ERR) return -1;
  const ctf_type_record *tp = ctf_lookup_by_id(&fp, type);
  if (!tp) return -1;
  // Writes at most argc entries. A caller with a shorter array gets the leading arguments, and one
  // with a longer array finds the rest untouched.
  for (uint32_t i = 0; i < argc && i < f.ctc_argc; i++) argv[i] = ctf_func_arg(fp, type, tp, i);
  return 0;
}

// Symbol-indexed data.

static bool ctf_symbol(ctf_file *fp, unsigned long symidx, elf64_sym_rec *sym) {
  if (!fp->ctf_symtab.cts_data) {
    ctf_set_errno(fp, CTF_E_NO_SYMTAB);
    return false;
  }
  if (symidx >= fp->ctf_nsyms) {
    ctf_set_errno(fp, EINVAL);
    return false;
  }
  const unsigned char *raw = static_cast<const unsigned char *>(fp->ctf_symtab.cts_data) +
                             symidx * fp->ctf_symtab.cts_entsize;
  // 16 bytes is the size of a 32-bit ELF symbol. The entry is copied before use because raw table
  // bytes need not be aligned for the structure.
  if (fp->ctf_symtab.cts_entsize == 16) {
    elf32_sym_rec s32;
    memcpy(&s32, raw, sizeof(s32));
    ctf_sym_to_elf64(&s32, sym);
  } else {
    memcpy(sym, raw, sizeof(*sym));
  }
  return true;
}

// Returns an empty string on any failure, never null. The name points into the string table and is
// not the caller's to free.
const char *ctf_lookup_symbol_name(ctf_file *fp, unsigned long symidx) {
  elf64_sym_rec sym;
  if (!ctf_symbol(fp, symidx, &sym)) return "";
  const ctf_strs *strs = &fp->ctf_str[1];
  // An offset inside the table is not enough: the name must also end before the table does, or a
  // reader of the string would run past it.
  if (!strs->cts_strs || sym.st_name >= strs->cts_len ||
      !memchr(strs->cts_strs + sym.st_name, '\0', strs->cts_len - sym.st_name))
    return "";
  return strs->cts_strs + sym.st_name;
}

ctf_id_t ctf_lookup_by_symbol(ctf_file *fp, unsigned long symidx) {
  elf64_sym_rec sym;
  if (!ctf_symbol(fp, symidx, &sym)) return CTF_ERR;
  // The low four bits of st_info are the ELF symbol type, and 1 is a data object. Functions are
  // handled by ctf_func_info.
  if ((sym.st_info & 0xf) != 1) return static_cast<ctf_id_t>(ctf_set_errno(fp, CTF_E_NOT_DATA));
  uint32_t off = fp->ctf_sxlate[symidx];
  // 0xffffffff marks a symbol without an entry. The data object entries end where the function
  // section begins, and the sum is taken in 64 bits so that an offset near the top of the 32-bit
  // range can't wrap and pass.
  if (off == 0xffffffff || uint64_t{off} + 4 > fp->ctf_header->cth_funcoff)
    return static_cast<ctf_id_t>(ctf_set_errno(fp, CTF_E_NO_TYPE_DATA));
  uint32_t type;
  memcpy(&type, fp->ctf_buf + off, 4);
  if (type == 0) return static_cast<ctf_id_t>(ctf_set_errno(fp, CTF_E_NO_TYPE_DATA));
  return type;
}

// Words of a function entry of the function section; false when the entry
// runs past the section.
static bool ctf_func_words(ctf_file *fp, uint32_t off, uint32_t count, uint32_t *words) {
  uint64_t end = fp->ctf_header->cth_objtidxoff;
  if (uint64_t{off} + 4 * uint64_t{count} > end) return false;
  memcpy(words, fp->ctf_buf + off, 4 * size_t{count});
  return true;
}

// An entry is an info word, the return type and then n argument types, each 32 bits wide. The info
// word is read alone first, since it decides whether anything follows it.
int ctf_func_info(ctf_file *fp, unsigned long symidx, ctf_function_desc *fip) {
  elf64_sym_rec sym;
  if (!ctf_symbol(fp, symidx, &sym)) return -1;
  if ((sym.st_info & 0xf) != 2) return ctf_set_errno(fp, CTF_E_NOT_FUNC);
  uint32_t off = fp->ctf_sxlate[symidx];
  uint32_t head[2];
  if (off == 0xffffffff || !ctf_func_words(fp, off, 1, head)) return ctf_set_errno(fp, CTF_E_NO_FUNC_DATA);
  uint32_t kind = lctf_info_kind(fp, head[0]), n = lctf_info_vlen(fp, head[0]);
  // An info word of unknown kind with no arguments is a placeholder for a function without type
  // data. It is a single word and may be the last in the section, so asking for two words before
  // this test would report it as corrupt.
  if (kind == CTF_KIND_UNKNOWN && n == 0) return ctf_set_errno(fp, CTF_E_NO_FUNC_DATA);
  if (kind != CTF_KIND_FUNCTION) return ctf_set_errno(fp, CTF_E_CORRUPT);
  if (!ctf_func_words(fp, off, 2, head)) return ctf_set_errno(fp, CTF_E_CORRUPT);
  fip->ctc_return = head[1];
  fip->ctc_argc = n;
  fip->ctc_flags = 0;
  if (n != 0) {
    uint32_t last;
    // The whole entry takes n + 2 words, and its last argument starts at word n + 1. With n = 2
    // the entry is 16 bytes long and the last argument is at byte 12. ctf_func_args relies on this
    // range check.
    if (uint64_t{off} + 4 * (uint64_t{n} + 2) > fp->ctf_header->cth_objtidxoff)
      return ctf_set_errno(fp, CTF_E_CORRUPT);
    memcpy(&last, fp->ctf_buf + off + 4 * (uint64_t{n} + 1), 4);
    if (last == 0) {
      fip->ctc_flags |= CTF_FUNC_VARIADIC;
      fip->ctc_argc--;
    }
  }
  return 0;
}

int ctf_func_args(ctf_file *fp, unsigned long symidx, uint32_t argc, ctf_id_t *argv) {
  ctf_function_desc f;
  if (ctf_func_info(fp, symidx, &f) < 0) return -1;
  // Skips the info word and the return type, 4 bytes each. The reads below need no range check of
  // their own because ctf_func_info has checked the entry.
  uint32_t off = fp->ctf_sxlate[symidx] + 8;
  for (uint32_t i = 0; i < argc && i < f.ctc_argc; i++) {
    uint32_t a;
    memcpy(&a, fp->ctf_buf + off + 4 * i, 4);
    argv[i] = a;
  }
  return 0;
}

// Variables.

namespace {
struct var_key {
  ctf_file *fp;
  const char *name;
};
}  // namespace

// The key carries its container because the records hold only string references, which ctf_strptr
// resolves. The result's sign follows strcmp with the key first, as bsearch_r expects, so ctf_vars
// must be sorted by name in strcmp order.
static int ctf_lookup_var(const void *key_, const void *lookup_, void *) {
  auto *key = static_cast<const var_key *>(key_);
  auto *lookup = static_cast<const ctf_variable_record *>(lookup_);
  return strcmp(key->name, ctf_strptr(key->fp, lookup->ctv_name));
}

// Searches the container first and then its parents, so a variable in a child hides one of the
// same name in its parent. The depth bound ends the climb should the parent links form a loop.
ctf_id_t ctf_lookup_variable(ctf_file *fp, const char *name) {
  for (int depth = 0; fp && depth < CTF_MAX_TYPE_DEPTH; depth++) {
    var_key key{fp, name};
    auto *ent = static_cast<const ctf_variable_record *>(
        bsearch_r(&key, fp->ctf_vars, static_cast<int>(fp->ctf_nvars), sizeof(ctf_variable_record),
                  ctf_lookup_var, nullptr));
    if (ent) return ent->ctv_type;
    if (!fp->ctf_parent) break;
    fp = fp->ctf_parent;
  }
  return static_cast<ctf_id_t>(ctf_set_errno(fp, CTF_E_NO_TYPE_DATA));
}

// Walks.

static int ctf_type_iter_common(ctf_file *fp, ctf_type_all_f *func, ctf_type_f *rootfunc, void *arg) {
  bool child = lctf_child(fp);
  for (unsigned long id = 1; id <= fp->ctf_typemax; id++) {
    ctf_file *hfp = fp;
    ctf_id_t type = lctf_index_to_type(fp, id, child);
    const ctf_type_record *tp = ctf_lookup_by_id(&hfp, type);
    // A writable container can have gaps in its IDs, so an index without a type is passed over and
    // does not end the walk.
    if (!tp) continue;
    int root = static_cast<int>(lctf_info_isroot(hfp, tp->ctt_info));
    int rc;
    if (rootfunc) {
      if (!root) continue;
      rc = rootfunc(type, arg);
    } else {
      rc = func(type, root, arg);
    }
    if (rc != 0) return rc;
  }
  return 0;
}

int ctf_type_iter(ctf_file *fp, ctf_type_f *func, void *arg) { return ctf_type_iter_common(fp, nullptr, func, arg); }

int ctf_type_iter_all(ctf_file *fp, ctf_type_all_f *func, void *arg) {
  return ctf_type_iter_common(fp, func, nullptr, arg);
}

int ctf_variable_iter(ctf_file *fp, ctf_variable_f *func, void *arg) {
  if (lctf_child(fp) && !fp->ctf_parent) return CTF_E_NO_PARENT;
  if (!lctf_rdwr(fp)) {
    for (unsigned long i = 0; i < fp->ctf_nvars; i++) {
      if (int rc = func(ctf_strptr(fp, fp->ctf_vars[i].ctv_name), fp->ctf_vars[i].ctv_type, arg)) return rc;
    }
    return 0;
  }
  // As in the member walk, the next entry is read after the callback returns, so the callback must
  // not remove the variable it is given.
  for (auto *dvd = static_cast<ctf_dvd *>(fp->ctf_dvdefs.l_next); dvd;
       dvd = static_cast<ctf_dvd *>(ctf_list_next(dvd))) {
    if (int rc = func(dvd->dvd_name, dvd->dvd_type, arg)) return rc;
  }
  return 0;
}

namespace {
// Lets struct members and enumerators share one adapter. Only one of func and efunc is set, and
// efunc being null is what selects func.
struct member_iter_state {
  ctf_member_f *func;
  ctf_enum_f *efunc;
  void *arg;
};
}  // namespace

static int ctf_member_iter_cb(const ctf_member_view *m, void *arg) {
  auto *st = static_cast<member_iter_state *>(arg);
  if (st->efunc) return st->efunc(m->name, m->value, st->arg);
  return st->func(m->name, m->type, m->offset, st->arg);
}

// The result is the callback's own nonzero value, 0 after a full walk, or -1 with the error set. A
// callback that itself returns -1 can't be told from an error by the result alone.
int ctf_member_iter(ctf_file *fp, ctf_id_t type, ctf_member_f *func, void *arg) {
  ctf_file *ofp = fp;
  if ((type = ctf_type_resolve(fp, type)) == CTF_ERR) return -1;
  const ctf_type_record *tp = ctf_lookup_by_id(&fp, type);
  if (!tp) return -1;
  uint32_t kind = lctf_info_kind(fp, tp->ctt_info);
  if (kind != CTF_KIND_STRUCT && kind != CTF_KIND_UNION) return ctf_set_errno(ofp, CTF_E_NOT_SOU);
  member_iter_state st{func, nullptr, arg};
  return ctf_members_walk(fp, type, tp, ctf_member_iter_cb, &st);
}

int ctf_enum_iter(ctf_file *fp, ctf_id_t type, ctf_enum_f *func, void *arg) {
  const ctf_type_record *tp = ctf_enum_lookup(&fp, &type);
  if (!tp) return -1;
  member_iter_state st{nullptr, func, arg};
  return ctf_members_walk(fp, type, tp, ctf_member_iter_cb, &st);
}

namespace {
// What a struct or union hands down to its members: its own offset and depth, to which
// ctf_rvisit_member adds the member's, and the walk shared by the whole visit.
struct visit_state {
  ctf_file *fp;
  ctf_visit_f *func;
  void *arg;
  unsigned long offset;
  int depth;
  struct visit_walk *walk;
};

// One visit: its remaining steps and the structs and unions on the path
// from the outermost type; one met again on its own path contains itself.
struct visit_walk {
  long steps = CTF_MAX_WALK_STEPS;
  std::set<ctf_type_key> path;
};
}  // namespace

static int ctf_type_rvisit(ctf_file *fp, ctf_id_t type, ctf_visit_f *func, void *arg, const char *name,
                           unsigned long offset, int depth, visit_walk *walk);

static int ctf_rvisit_member(const ctf_member_view *m, void *arg) {
  auto *st = static_cast<visit_state *>(arg);
  // Offsets add up from the outermost type. A struct at offset 64 with a member at 32 reports that
  // member at 96. Unnamed members get an empty name, so the callback receives no null.
  return ctf_type_rvisit(st->fp, m->type, st->func, st->arg, m->name ? m->name : "", st->offset + m->offset,
                         st->depth + 1, st->walk);
}

// Calls func for the type before its members, with the ID as declared, so typedefs and qualifiers
// stay visible to the callback. A nonzero result anywhere, including a member type that can't be
// resolved, ends the whole visit.
static int ctf_type_rvisit(ctf_file *fp, ctf_id_t type, ctf_visit_f *func, void *arg, const char *name,
                           unsigned long offset, int depth, visit_walk *walk) {
  ctf_file *ofp = fp;
  if (depth >= CTF_MAX_WALK_DEPTH || --walk->steps < 0) return ctf_set_errno(ofp, CTF_E_CORRUPT);
  ctf_id_t otype = type;
  if ((type = ctf_type_resolve(fp, type)) == CTF_ERR) return -1;
  const ctf_type_record *tp = ctf_lookup_by_id(&fp, type);
  if (!tp) return -1;
  if (int rc = func(name, otype, offset, depth, arg)) return rc;
  uint32_t kind = lctf_info_kind(fp, tp->ctt_info);
  if (kind != CTF_KIND_STRUCT && kind != CTF_KIND_UNION) return 0;
  // Inserted after the callback and before the members. Keyed by the holding container and the
  // resolved ID, so the same struct is recognised through any typedef.
  if (!walk->path.insert(ctf_type_key{fp, type}).second) return ctf_set_errno(ofp, CTF_E_CORRUPT);
  // Members are visited through ofp, not the container that holds the struct, so the IDs passed to
  // func remain valid for the container the visit began with.
  visit_state st{ofp, func, arg, offset, depth, walk};
  int rc = ctf_members_walk(fp, type, tp, ctf_rvisit_member, &st);
  // The set holds only the current path. Without the erase, a struct with two members of the same
  // struct type would be taken for one that contains itself.
  walk->path.erase(ctf_type_key{fp, type});
  return rc;
}

int ctf_type_visit(ctf_file *fp, ctf_id_t type, ctf_visit_f *func, void *arg) {
  visit_walk walk;
  return ctf_type_rvisit(fp, type, func, arg, "", 0, 0, &walk);
}

// Name lookup: a small parser of C type names.

static const char *const ctf_qualifier_slots[21] = {
    "static", nullptr, nullptr, nullptr, "volatile", nullptr, nullptr, nullptr, nullptr, nullptr, "auto",
    "extern", nullptr, nullptr, nullptr, nullptr, "const", "register", nullptr, "restrict", "_Restrict",
};

static bool isqualifier(const char *s, size_t len) {
  if (len == 0) return false;
  int h = s[len - 1] + static_cast<int>(len) - 105;
  if (h < 0 || h > 20) return false;
  const char *q = ctf_qualifier_slots[h];
  // Other words can share a slot, so the text is compared too: "short" also gives 116 + 5 - 105 =
  // 16, the slot of "const". The length test keeps a mere beginning of a keyword from matching.
  return q && strlen(q) == len && strncmp(q, s, len) == 0;
}

static bool ctf_name_sep(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '*';
}

// Reads the name from left to right with type as the result so far: a name sets it, each '*'
// replaces it with its pointer type, and qualifiers are skipped, so "const int" gives the type of
// "int". If any step fails, the whole name is tried again in the parent.
static ctf_id_t ctf_lookup_by_name_depth(ctf_file *fp, const char *name, int depth) {
  if (!name) return static_cast<ctf_id_t>(ctf_set_errno(fp, EINVAL));
  ctf_id_t type = 0;
  const char *p = name, *end = name + strlen(name);

  while (true) {
    while (p < end && isspace(static_cast<unsigned char>(*p))) p++;
    if (p >= end) break;
    const char *q = p + 1;
    while (q < end && !ctf_name_sep(*q)) q++;

    // The pointer must already exist in this container's table. If the type has none, its resolved
    // and unsliced form is tried, so "num *" with "typedef int num" can answer with "int *".
    if (*p == '*') {
      ctf_id_t ntype = 0;
      uint32_t idx = lctf_type_to_index(fp, type);
      if (idx < fp->ctf_ptrtab_len) ntype = fp->ctf_ptrtab[idx];
      if (ntype == 0) {
        ctf_id_t rtype = ctf_type_resolve_unsliced(fp, type);
        if (rtype != CTF_ERR) {
          idx = lctf_type_to_index(fp, rtype);
          if (idx < fp->ctf_ptrtab_len) ntype = fp->ctf_ptrtab[idx];
        }
        if (ntype == 0) goto notype;
      }
      type = lctf_index_to_type(fp, ntype, lctf_child(fp));
      q = p + 1;
      p = q;
      continue;
    }
    if (isqualifier(p, static_cast<size_t>(q - p))) {
      p = q;
      continue;
    }
    {
      bool matched = false;
      // The table ends with a null prefix. An empty prefix accepts any token, so an entry placed
      // after it would never be reached.
      for (const ctf_lookup *lp = fp->ctf_lookups; lp->ctl_prefix; lp++) {
        // The whole token must be the keyword: "enum_t" or "structure"
        // is a plain type name, not "enum" or "struct" and a tag.
        size_t toklen = static_cast<size_t>(q - p);
        // The length test rejects a token shorter than the keyword, such as "str" for "struct".
        // Comparing over the token's full length makes a longer token fail at the keyword's
        // terminating null.
        if (lp->ctl_prefix[0] != '\0' &&
            !(toklen >= lp->ctl_len && strncmp(p, lp->ctl_prefix, toklen) == 0))
          continue;
        matched = true;
        const char *s = p + lp->ctl_len;
        while (s < end && isspace(static_cast<unsigned char>(*s))) s++;
        // Everything up to the next '*' is one name, with outer spaces trimmed, so "unsigned long
        // *" looks up "unsigned long". next keeps the place of the '*' before trimming, and
        // parsing goes on from there.
        const char *e = s;
        while (e < end && *e != '*') e++;
        const char *next = e;
        while (e > s && isspace(static_cast<unsigned char>(e[-1]))) e--;
        size_t len = static_cast<size_t>(e - s);
        // The hash lookup needs a terminated string, which the middle of name is not. The buffer
        // belongs to the container, is reused by later lookups and only ever grows; if realloc
        // fails, the old buffer and its length stay valid.
        if (len + 1 > fp->ctf_tmp_typeslicelen) {
          char *nbuf = static_cast<char *>(realloc(fp->ctf_tmp_typeslice, len + 1));
          if (!nbuf) return static_cast<ctf_id_t>(ctf_set_errno(fp, ENOMEM));
          fp->ctf_tmp_typeslice = nbuf;
          fp->ctf_tmp_typeslicelen = len + 1;
        }
        memcpy(fp->ctf_tmp_typeslice, s, len);
        fp->ctf_tmp_typeslice[len] = '\0';
        type = ctf_lookup_by_rawhash(fp, lp->ctl_hash, fp->ctf_tmp_typeslice);
        if (type == 0) goto notype;
        p = next;
        break;
      }
      if (!matched) goto notype;
    }
  }
  // Nothing but spaces or qualifiers was read, as in "" or "const", so there is no type to return.
  if (type == 0) return static_cast<ctf_id_t>(ctf_set_errno(fp, CTF_E_SYNTAX));
  return type;

notype:
  // The error is set here before the parent is asked, so the container the caller used has it when
  // the parent finds nothing either.
  ctf_set_errno(fp, CTF_E_NO_TYPE_NAME);
  if (fp->ctf_parent && depth < CTF_MAX_TYPE_DEPTH) return ctf_lookup_by_name_depth(fp->ctf_parent, name, depth + 1);
  return CTF_ERR;
}

ctf_id_t ctf_lookup_by_name(ctf_file *fp, const char *name) { return ctf_lookup_by_name_depth(fp, name, 0); }
