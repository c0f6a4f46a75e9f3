// Copying a type, with every type it refers to, from one container into a
// writable one. The copier decides when a source type is the same as a type
// the destination already has (and may be shared), when it clashes with a
// different type of the same name (a conflict, which the link resolves by
// moving the type into a per-unit container), and copies self-referential
// types without looping: a type whose copy is under way maps to its
// half-built destination. The recursion through referenced types is bounded.
#include "ctf/ctf_impl.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {
struct ctf_copy_target {
  ctf_file *ctb_file;
  ctf_id_t ctb_type;
  ctf_dtd *ctb_dtd;
};
}  // namespace

static int enumcmp(const char *name, int value, void *arg) {
  auto *ctb = static_cast<ctf_copy_target *>(arg);
  int bvalue;
  if (ctf_enum_value(ctb->ctb_file, ctb->ctb_type, name, &bvalue) < 0) {
    ctf_dprintf("Conflict due to member %s iteration error: %s.\n", name, ctf_errmsg(ctf_errno(ctb->ctb_file)));
    return 1;
  }
  if (value != bvalue) {
    ctf_dprintf("Conflict due to value change: %i versus %i\n", value, bvalue);
    return 1;
  }
  return 0;
}

static int enumadd(const char *name, int value, void *arg) {
  auto *ctb = static_cast<ctf_copy_target *>(arg);
  return ctf_add_enumerator(ctb->ctb_file, ctb->ctb_type, name, value) < 0;
}

static int membcmp(const char *name, ctf_id_t, unsigned long offset, void *arg) {
  auto *ctb = static_cast<ctf_copy_target *>(arg);
  // An unnamed member has no namesake to compare with; its place is the
  // struct's size and its neighbours'.
  if (!name || name[0] == '\0') return 0;
  ctf_member_desc ctm;
  if (ctf_member_info(ctb->ctb_file, ctb->ctb_type, name, &ctm) < 0) {
    ctf_dprintf("Conflict due to member %s iteration error: %s.\n", name, ctf_errmsg(ctf_errno(ctb->ctb_file)));
    return 1;
  }
  if (ctm.ctm_offset != offset) {
    ctf_dprintf("Conflict due to member %s offset change: %lx versus %lx\n", name,
                static_cast<unsigned long>(ctm.ctm_offset), offset);
    return 1;
  }
  return 0;
}

static int membadd(const char *name, ctf_id_t type, unsigned long offset, void *arg) {
  auto *ctb = static_cast<ctf_copy_target *>(arg);
  auto *dmd = static_cast<ctf_dmd *>(malloc(sizeof(ctf_dmd)));
  if (!dmd) return ctf_set_errno(ctb->ctb_file, EAGAIN);
  char *s = nullptr;
  if (name && !(s = strdup(name))) {
    free(dmd);
    return ctf_set_errno(ctb->ctb_file, EAGAIN);
  }
  dmd->dmd_name = s;
  dmd->dmd_type = type;
  dmd->dmd_offset = offset;
  dmd->dmd_value = -1;
  ctf_list_append(&ctb->ctb_dtd->dtd_members, dmd);
  ctb->ctb_file->ctf_flags |= LCTF_DIRTY;
  return 0;
}

static bool ctf_encodings_equal(const ctf_encoding_info &a, const ctf_encoding_info &b) {
  return a.cte_format == b.cte_format && a.cte_offset == b.cte_offset && a.cte_bits == b.cte_bits;
}

// Whether a type of the source has the shape of a type of the destination
// that has its name: the same kind, name, size and encoding, and, a few
// levels down, the same shape of what it refers to and of its named
// members' types (the destination's may have more members).  A same-named
// struct whose member has since become another type (a member added to an
// unnamed union it holds) is then a conflict, not a copy.  A pair met again
// is taken as alike: that ends cycles, and a wide type is walked once.
namespace {
struct shape_walk {
  static constexpr int max_depth = 3;
  ctf_file *src_fp, *dst_fp;
  std::set<std::pair<ctf_id_t, ctf_id_t>> seen;

  static const char *raw_name(ctf_file *fp, ctf_id_t type) {
    const ctf_type_record *tp = ctf_lookup_by_id(&fp, type);
    const char *name = tp ? ctf_strptr(fp, tp->ctt_name) : nullptr;
    return name ? name : "";
  }

  bool alike(ctf_id_t src, ctf_id_t dst, int depth) {
    if (src == 0 || dst == 0) return src == dst;
    if (depth > max_depth || !seen.insert({src, dst}).second) return true;
    int kind = ctf_type_kind_unsliced(src_fp, src), dst_kind = ctf_type_kind_unsliced(dst_fp, dst);
    if (kind < 0 || dst_kind < 0 || strcmp(raw_name(src_fp, src), raw_name(dst_fp, dst)) != 0) return false;
    if (kind == CTF_KIND_FORWARD || dst_kind == CTF_KIND_FORWARD || kind == CTF_KIND_TYPEDEF) return true;
    if (kind != dst_kind || ctf_type_size(src_fp, src) != ctf_type_size(dst_fp, dst)) return false;
    switch (kind) {
      case CTF_KIND_INTEGER:
      case CTF_KIND_FLOAT:
      case CTF_KIND_SLICE: {
        ctf_encoding_info src_en{}, dst_en{};
        if (ctf_type_encoding(src_fp, src, &src_en) != 0 || ctf_type_encoding(dst_fp, dst, &dst_en) != 0 ||
            !ctf_encodings_equal(src_en, dst_en))
          return false;
        return kind != CTF_KIND_SLICE ||
               alike(ctf_type_reference(src_fp, src), ctf_type_reference(dst_fp, dst), depth + 1);
      }
      case CTF_KIND_ENUM: {
        ctf_copy_target src_target{src_fp, src, nullptr}, dst_target{dst_fp, dst, nullptr};
        return ctf_enum_iter(src_fp, src, enumcmp, &dst_target) == 0 &&
               ctf_enum_iter(dst_fp, dst, enumcmp, &src_target) == 0;
      }
      case CTF_KIND_STRUCT:
      case CTF_KIND_UNION: {
        struct members_walk {
          shape_walk *walk;
          ctf_id_t dst;
          int depth;
        } members{this, dst, depth};
        return ctf_member_iter(
                   src_fp, src,
                   [](const char *name, ctf_id_t type, unsigned long offset, void *arg) {
                     auto *m = static_cast<members_walk *>(arg);
                     if (!name || name[0] == '\0') return 0;
                     ctf_member_desc dst_member;
                     if (ctf_member_info(m->walk->dst_fp, m->dst, name, &dst_member) != 0 ||
                         dst_member.ctm_offset != offset || !m->walk->alike(type, dst_member.ctm_type, m->depth + 1))
                       return 1;
                     return 0;
                   },
                   &members) == 0;
      }
      case CTF_KIND_ARRAY: {
        ctf_array_desc src_ar, dst_ar;
        return ctf_array_info(src_fp, src, &src_ar) == 0 && ctf_array_info(dst_fp, dst, &dst_ar) == 0 &&
               src_ar.ctr_nelems == dst_ar.ctr_nelems && alike(src_ar.ctr_contents, dst_ar.ctr_contents, depth + 1);
      }
      case CTF_KIND_FUNCTION: {
        ctf_function_desc src_fn, dst_fn;
        return ctf_func_type_info(src_fp, src, &src_fn) == 0 && ctf_func_type_info(dst_fp, dst, &dst_fn) == 0 &&
               alike(src_fn.ctc_return, dst_fn.ctc_return, depth + 1);
      }
      default:
        return alike(ctf_type_reference(src_fp, src), ctf_type_reference(dst_fp, dst), depth + 1);
    }
  }
};
}  // namespace

// A source type marked as under way in the copy for as long as the scope
// that marked it lasts, whichever way that scope is left.  Only while its
// copy runs may a cycle back to the type take its mapping unchecked: a
// copy that failed (a conflict further down), or one that ended, leaves no
// mark behind for a later reach of the type in the same call to find.  A
// type copied anew because its earlier copy no longer is one carries that
// stale copy in its mark, and a cycle back to it never takes the stale
// copy.  A type already under way (a nested copy of it) is left to the
// outer mark.
namespace {
class under_way_mark {
 public:
  under_way_mark(ctf_file *tracking_fp, ctf_id_t type)
      : processing_(tracking_fp->ctf_add_processing), key_(reinterpret_cast<void *>(static_cast<uintptr_t>(type))) {}
  under_way_mark(const under_way_mark &) = delete;
  under_way_mark &operator=(const under_way_mark &) = delete;
  ~under_way_mark() {
    if (owned_) ctf_dynhash_remove(processing_, key_);
  }
  // False when the mark cannot be made.
  bool set(ctf_id_t stale_copy) {
    if (!processing_) return false;
    if (ctf_dynhash_lookup(processing_, key_)) return true;
    void *value = reinterpret_cast<void *>(static_cast<uintptr_t>(stale_copy) << 1 | 1);
    if (ctf_dynhash_insert(processing_, key_, value) != 0) return false;
    owned_ = true;
    return true;
  }
  // Whether the type is under way; *stale_copy is the earlier copy it is
  // being copied anew in place of, or 0.
  static bool under_way(ctf_file *tracking_fp, ctf_id_t type, ctf_id_t *stale_copy) {
    if (!tracking_fp->ctf_add_processing) return false;
    auto value = reinterpret_cast<uintptr_t>(ctf_dynhash_lookup(
        tracking_fp->ctf_add_processing, reinterpret_cast<void *>(static_cast<uintptr_t>(type))));
    *stale_copy = static_cast<ctf_id_t>(value >> 1);
    return value != 0;
  }

 private:
  ctf_dynhash *processing_;
  void *key_;
  bool owned_ = false;
};
}  // namespace

// What one call of ctf_add_type keeps while it runs: where the under-way
// marks are, and the source types whose copy the call has made or found
// still to be one, in the order it did so.  A type confirmed once is not
// walked again in the same call, which keeps a type reached along many
// paths from being walked once for each.  A confirmation may rest on a
// type under way being what it is taken for; when that type's earlier copy
// proves stale, the confirmations made since its check began are taken
// back.  A copy that fails makes every copy it is part of fail, up to such
// a check or to the call's end, and what it confirmed goes with them.
namespace {
struct copy_call {
  ctf_file *tracking_fp;
  std::unordered_set<ctf_id_t> confirmed;
  std::vector<ctf_id_t> order;
  // Source types whose copy failed in this call, with the error: what made
  // one fail (a conflict with the destination, a broken record) stays for
  // the rest of the call, so a type reached again along another path fails
  // at once instead of being built, and left half built, once per path.
  std::unordered_map<ctf_id_t, int> failed;

  void confirm(ctf_id_t type) {
    if (confirmed.insert(type).second) order.push_back(type);
  }
  void take_back(size_t since) {
    for (; order.size() > since; order.pop_back()) confirmed.erase(order.back());
  }
};
}  // namespace

// The types a type refers to, in order: what a pointer, typedef, qualifier
// or slice names, an array's contents and index, a function's return type,
// each member's type.
static std::vector<ctf_id_t> referenced_types(ctf_file *fp, ctf_id_t type, uint32_t kind) {
  std::vector<ctf_id_t> refs;
  switch (kind) {
    case CTF_KIND_POINTER:
    case CTF_KIND_TYPEDEF:
    case CTF_KIND_VOLATILE:
    case CTF_KIND_CONST:
    case CTF_KIND_RESTRICT:
    case CTF_KIND_SLICE:
      refs.push_back(ctf_type_reference(fp, type));
      break;
    case CTF_KIND_ARRAY: {
      ctf_array_desc ar;
      if (ctf_array_info(fp, type, &ar) != 0) return {CTF_ERR};
      refs = {ar.ctr_contents, ar.ctr_index};
      break;
    }
    case CTF_KIND_FUNCTION: {
      ctf_function_desc fn;
      if (ctf_func_type_info(fp, type, &fn) != 0) return {CTF_ERR};
      refs.push_back(fn.ctc_return);
      break;
    }
    case CTF_KIND_STRUCT:
    case CTF_KIND_UNION:
      if (ctf_member_iter(
              fp, type,
              [](const char *, ctf_id_t member_type, unsigned long, void *arg) {
                static_cast<std::vector<ctf_id_t> *>(arg)->push_back(member_type);
                return 0;
              },
              &refs) != 0)
        return {CTF_ERR};
      break;
    default:
      break;
  }
  return refs;
}

static ctf_id_t copy_type_once(ctf_file *dst_fp, ctf_file *src_fp, ctf_id_t src_type, copy_call &call, int depth);

// The one type TYPE refers to when it refers to a single next one (a
// pointer, typedef, qualifier or slice; an array by its contents, a
// function by its return type), or 0.
static ctf_id_t single_reference(ctf_file *fp, ctf_id_t type) {
  int kind = ctf_type_kind_unsliced(fp, type);
  if (kind < 0 || kind == CTF_KIND_STRUCT || kind == CTF_KIND_UNION) return 0;
  std::vector<ctf_id_t> refs = referenced_types(fp, type, static_cast<uint32_t>(kind));
  return refs.empty() || refs[0] == CTF_ERR ? 0 : refs[0];
}

// Whether the chain of single references from TYPE comes back on itself
// (within the depth bound) before it reaches any other kind: with no
// struct or union on the way to take a copy's place, copying it would
// follow the cycle to the depth bound.  The chain is walked at two speeds,
// so that a cycle is met whatever type it comes back to.
static bool reference_cycle(ctf_file *fp, ctf_id_t type) {
  ctf_id_t slow = type, fast = type;
  for (int steps = 0; steps < CTF_MAX_TYPE_DEPTH; steps++) {
    if ((fast = single_reference(fp, fast)) == 0 || (fast = single_reference(fp, fast)) == 0) return false;
    slow = single_reference(fp, slow);
    if (slow == fast) return true;
  }
  return false;
}

// A failure for want of memory or of depth is no property of the type: a
// shorter path may reach it, so such a failure is not kept.
static ctf_id_t copy_type(ctf_file *dst_fp, ctf_file *src_fp, ctf_id_t src_type, copy_call &call, int depth) {
  if (auto it = call.failed.find(src_type); it != call.failed.end())
    return static_cast<ctf_id_t>(ctf_set_errno(dst_fp, it->second));
  ctf_id_t id = copy_type_once(dst_fp, src_fp, src_type, call, depth);
  int err = ctf_errno(dst_fp);
  if (id == CTF_ERR && err != EOVERFLOW && err != ENOMEM && err != EAGAIN) call.failed.emplace(src_type, err);
  return id;
}

static ctf_id_t copy_type_once(ctf_file *dst_fp, ctf_file *src_fp, ctf_id_t src_type, copy_call &call, int depth) {
  if (!lctf_rdwr(dst_fp)) return static_cast<ctf_id_t>(ctf_set_errno(dst_fp, CTF_E_READ_ONLY));
  // A chain of referenced types deeper than any real program has is refused
  // rather than followed until the stack runs out.
  if (depth >= CTF_MAX_WALK_DEPTH) return static_cast<ctf_id_t>(ctf_set_errno(dst_fp, EOVERFLOW));

  ctf_file *tmp_fp = src_fp;
  const ctf_type_record *src_tp = ctf_lookup_by_id(&tmp_fp, src_type);
  if (!src_tp) return static_cast<ctf_id_t>(ctf_set_errno(dst_fp, ctf_errno(src_fp)));
  src_fp = tmp_fp;

  if (ctf_type_resolve(src_fp, src_type) == CTF_ERR && ctf_errno(src_fp) == CTF_E_NOT_REPRESENTABLE)
    return static_cast<ctf_id_t>(ctf_set_errno(dst_fp, CTF_E_NOT_REPRESENTABLE));
  // Refused here, the cycle's refusal is kept for the rest of the call;
  // followed, it would fail only at the depth bound, a failure kept for no
  // path, and be followed again along every path that reaches it.
  if (reference_cycle(src_fp, src_type)) return static_cast<ctf_id_t>(ctf_set_errno(dst_fp, CTF_E_CORRUPT));

  const char *name = ctf_strptr(src_fp, src_tp->ctt_name);
  uint32_t kind = lctf_info_kind(src_fp, src_tp->ctt_info);
  uint32_t flag = lctf_info_isroot(src_fp, src_tp->ctt_info);
  uint32_t vlen = lctf_info_vlen(src_fp, src_tp->ctt_info);

  // An earlier copy of this very type.
  ctf_file *mapped_fp = dst_fp;
  ctf_id_t dst_type = ctf_type_mapping(src_fp, src_type, &mapped_fp);
  ctf_id_t stale_copy = 0;
  if (dst_type != 0) {
    ctf_id_t stale_under_way = 0;
    if (under_way_mark::under_way(call.tracking_fp, src_type, &stale_under_way)) {
      if (dst_type != stale_under_way) return dst_type;
      stale_copy = dst_type;
    } else if (call.confirmed.count(src_type)) {
      return dst_type;
    }
  }
  if (dst_type != 0 && stale_copy == 0) {
    // The copy's own kind is compared, not the kind seen through slices:
    // a slice met again (a struct member's, then the walk over all types)
    // is the copy already made, so the output has no duplicate slices.
    // The earlier copy is still one only while what it refers to is still
    // the copy of what the source type refers to: the destination may have
    // changed since (a member added to the struct a copied pointer names),
    // and then the type is copied anew.  The type is marked under way
    // first, so that a cycle through it ends at its earlier copy; when the
    // earlier copy proves stale, the copies made while it was taken for one
    // are forgotten, since they may hold it.
    ctf_file *hfp = mapped_fp;
    const ctf_type_record *dtp = ctf_lookup_by_id(&hfp, dst_type);
    bool same = false;
    if (dtp && lctf_info_kind(hfp, dtp->ctt_info) == kind &&
        (!(kind == CTF_KIND_STRUCT || kind == CTF_KIND_UNION || kind == CTF_KIND_ENUM) ||
         lctf_info_vlen(hfp, dtp->ctt_info) == vlen)) {
      std::vector<ctf_id_t> src_refs = referenced_types(src_fp, src_type, kind);
      std::vector<ctf_id_t> dst_refs = referenced_types(hfp, dst_type, kind);
      same = src_refs.size() == dst_refs.size();
      if (same && !src_refs.empty()) {
        unsigned long typemax_before = dst_fp->ctf_typemax;
        size_t confirmed_before = call.order.size();
        under_way_mark checking(call.tracking_fp, src_type);
        if (!checking.set(0)) return static_cast<ctf_id_t>(ctf_set_errno(dst_fp, ENOMEM));
        for (size_t i = 0; same && i < src_refs.size(); i++)
          same = src_refs[i] == 0 ? dst_refs[i] == 0
                 : src_refs[i] != CTF_ERR &&
                       copy_type(dst_fp, src_fp, src_refs[i], call, depth + 1) == dst_refs[i];
        if (!same) {
          ctf_forget_type_mappings_past(dst_fp, typemax_before);
          call.take_back(confirmed_before);
        }
      }
    }
    if (same) {
      call.confirm(src_type);
      return dst_type;
    }
    stale_copy = dst_type;
  }

  uint32_t forward_kind = kind == CTF_KIND_FORWARD ? src_tp->ctt_size : kind;

  // A type of the same name in the destination.
  dst_type = 0;
  int dst_kind = CTF_KIND_UNKNOWN;
  if (flag && name[0] != '\0') {
    ctf_id_t found = ctf_lookup_by_rawname(dst_fp, static_cast<int>(forward_kind), name);
    if (found != 0) {
      dst_type = found;
      dst_kind = ctf_type_kind_unsliced(dst_fp, dst_type);
    }
  }

  if (dst_type != 0 && dst_kind != static_cast<int>(kind)) {
    if (kind == CTF_KIND_FORWARD &&
        (dst_kind == CTF_KIND_ENUM || dst_kind == CTF_KIND_STRUCT || dst_kind == CTF_KIND_UNION)) {
      ctf_add_type_mapping(src_fp, src_type, dst_fp, dst_type);
      return dst_type;
    }
    if (!(dst_kind == CTF_KIND_FORWARD &&
          (kind == CTF_KIND_ENUM || kind == CTF_KIND_STRUCT || kind == CTF_KIND_UNION))) {
      ctf_dprintf("Conflict for type %s: kinds differ, new: %i; old (ID %lx): %i\n", name, kind, dst_type,
                  dst_kind);
      return static_cast<ctf_id_t>(ctf_set_errno(dst_fp, CTF_E_CONFLICT));
    }
  }

  ctf_encoding_info src_en{}, dst_en{};
  if (kind == CTF_KIND_INTEGER || kind == CTF_KIND_FLOAT || kind == CTF_KIND_SLICE) {
    if (ctf_type_encoding(src_fp, src_type, &src_en) != 0)
      return static_cast<ctf_id_t>(ctf_set_errno(dst_fp, ctf_errno(src_fp)));
    if (dst_type != 0) {
      ctf_file *hfp = dst_fp;
      const ctf_type_record *dtp = ctf_lookup_by_id(&hfp, dst_type);
      if (!dtp) return CTF_ERR;
      if (ctf_type_encoding(dst_fp, dst_type, &dst_en) != 0) return CTF_ERR;
      bool same = ctf_encodings_equal(src_en, dst_en);
      if (lctf_info_isroot(hfp, dtp->ctt_info)) {
        if (same && kind != CTF_KIND_SLICE) {
          ctf_add_type_mapping(src_fp, src_type, dst_fp, dst_type);
          return dst_type;
        }
        if (!same) return static_cast<ctf_id_t>(ctf_set_errno(dst_fp, CTF_E_CONFLICT));
      } else if (same && kind != CTF_KIND_SLICE) {
        ctf_add_type_mapping(src_fp, src_type, dst_fp, dst_type);
        return dst_type;
      }
    }
  }

  under_way_mark copying(call.tracking_fp, src_type);
  if (!copying.set(stale_copy)) return static_cast<ctf_id_t>(ctf_set_errno(dst_fp, ENOMEM));
  ctf_id_t result = CTF_ERR;
  ctf_id_t src_ref;
  switch (kind) {
    case CTF_KIND_INTEGER:
    case CTF_KIND_FLOAT:
      result = kind == CTF_KIND_INTEGER ? ctf_add_integer(dst_fp, flag, name, &src_en)
                                        : ctf_add_float(dst_fp, flag, name, &src_en);
      break;

    case CTF_KIND_SLICE:
    case CTF_KIND_POINTER:
    case CTF_KIND_VOLATILE:
    case CTF_KIND_CONST:
    case CTF_KIND_RESTRICT: {
      src_ref = ctf_type_reference(src_fp, src_type);
      if (src_ref == CTF_ERR) return static_cast<ctf_id_t>(ctf_set_errno(dst_fp, ctf_errno(src_fp)));
      ctf_id_t ref = copy_type(dst_fp, src_fp, src_ref, call, depth + 1);
      if (ref == CTF_ERR) return CTF_ERR;
      result = kind == CTF_KIND_SLICE ? ctf_add_slice(dst_fp, flag, ref, &src_en)
                                      : ctf_add_reftype(dst_fp, flag, ref, kind);
      break;
    }

    case CTF_KIND_ARRAY: {
      ctf_array_desc src_ar, dst_ar;
      if (ctf_array_info(src_fp, src_type, &src_ar) != 0)
        return static_cast<ctf_id_t>(ctf_set_errno(dst_fp, ctf_errno(src_fp)));
      src_ar.ctr_contents = copy_type(dst_fp, src_fp, src_ar.ctr_contents, call, depth + 1);
      if (src_ar.ctr_contents == CTF_ERR) return CTF_ERR;
      src_ar.ctr_index = copy_type(dst_fp, src_fp, src_ar.ctr_index, call, depth + 1);
      if (src_ar.ctr_index == CTF_ERR) return CTF_ERR;
      if (dst_type != 0) {
        if (ctf_array_info(dst_fp, dst_type, &dst_ar) != 0) return CTF_ERR;
        if (src_ar.ctr_contents == dst_ar.ctr_contents && src_ar.ctr_index == dst_ar.ctr_index &&
            src_ar.ctr_nelems == dst_ar.ctr_nelems) {
          ctf_add_type_mapping(src_fp, src_type, dst_fp, dst_type);
          return dst_type;
        }
        ctf_dprintf("Conflict for type %s against ID %lx: array info differs, old %lx/%lx/%x; new: %lx/%lx/%x\n",
                    name, dst_type, src_ar.ctr_contents, src_ar.ctr_index, src_ar.ctr_nelems, dst_ar.ctr_contents,
                    dst_ar.ctr_index, dst_ar.ctr_nelems);
        return static_cast<ctf_id_t>(ctf_set_errno(dst_fp, CTF_E_CONFLICT));
      }
      result = ctf_add_array(dst_fp, flag, &src_ar);
      break;
    }

    case CTF_KIND_FUNCTION: {
      ctf_function_desc ctc{};
      ctc.ctc_return = copy_type(dst_fp, src_fp, src_tp->ctt_size, call, depth + 1);
      if (ctc.ctc_return == CTF_ERR) return CTF_ERR;
      result = ctf_add_function(dst_fp, flag, &ctc, nullptr);
      break;
    }

    case CTF_KIND_STRUCT:
    case CTF_KIND_UNION: {
      if (dst_type != 0 && dst_kind != CTF_KIND_FORWARD) {
        long ssize = ctf_type_size(src_fp, src_type), dsize = ctf_type_size(dst_fp, dst_type);
        if (ssize != dsize) {
          ctf_dprintf("Conflict for type %s against ID %lx: union size differs, old %li, new %li\n", name,
                      dst_type, ssize, dsize);
          return static_cast<ctf_id_t>(ctf_set_errno(dst_fp, CTF_E_CONFLICT));
        }
        ctf_copy_target dst{dst_fp, dst_type, nullptr};
        if (ctf_member_iter(src_fp, src_type, membcmp, &dst) != 0) {
          ctf_dprintf("Conflict for type %s against ID %lx: members differ, see above\n", name, dst_type);
          return static_cast<ctf_id_t>(ctf_set_errno(dst_fp, CTF_E_CONFLICT));
        }
        if (!shape_walk{src_fp, dst_fp, {}}.alike(src_type, dst_type, 0)) {
          ctf_dprintf("Conflict for type %s against ID %lx: member types differ\n", name, dst_type);
          return static_cast<ctf_id_t>(ctf_set_errno(dst_fp, CTF_E_CONFLICT));
        }
        ctf_add_type_mapping(src_fp, src_type, dst_fp, dst_type);
        return dst_type;
      }

      ctf_dtd *dtd;
      dst_type = ctf_add_generic(dst_fp, flag, name, static_cast<int>(kind), &dtd);
      if (dst_type == CTF_ERR) return CTF_ERR;
      // Members that refer back to this type find it through the mapping.
      ctf_add_type_mapping(src_fp, src_type, dst_fp, dst_type);

      // A copy that fails stays as far as it was built, but is no copy of
      // the source type: a later variable of the type, or a later copy of
      // it, must not find it.
      auto forget = [&] {
        uintptr_t idx = lctf_type_to_index(dst_fp, dst_type);
        if (dst_fp->ctf_link_type_mapping)
          ctf_dynhash_iter_remove(
              dst_fp->ctf_link_type_mapping,
              [](void *, void *value, void *arg) {
                return static_cast<int>(reinterpret_cast<uintptr_t>(value) == *static_cast<uintptr_t *>(arg));
              },
              &idx);
        return CTF_ERR;
      };
      ctf_copy_target dst{dst_fp, dst_type, dtd};
      int errs = 0;
      if (ctf_member_iter(src_fp, src_type, membadd, &dst) != 0) errs++;
      long size = ctf_type_size(src_fp, src_type);
      if (size < 0) return forget();
      if (static_cast<uint64_t>(size) > CTF_MAX_SIZE) {
        dtd->dtd_data.ctt_size = CTF_LSIZE_SENT;
        dtd->dtd_data.ctt_lsizehi = static_cast<uint32_t>(static_cast<uint64_t>(size) >> 32);
        dtd->dtd_data.ctt_lsizelo = static_cast<uint32_t>(size);
      } else {
        dtd->dtd_data.ctt_size = static_cast<uint32_t>(size);
      }
      dtd->dtd_data.ctt_info = ctf_type_info(kind, flag, vlen);

      for (auto *dmd = static_cast<ctf_dmd *>(dtd->dtd_members.l_next); dmd;
           dmd = static_cast<ctf_dmd *>(ctf_list_next(dmd))) {
        // Through the copier, not the mapping alone: an earlier copy of the
        // member's type is taken only while it still is one.
        ctf_id_t memb_type = copy_type(dst_fp, src_fp, dmd->dmd_type, call, depth + 1);
        if (memb_type == CTF_ERR && ctf_errno(dst_fp) != CTF_E_NOT_REPRESENTABLE) errs++;
        dmd->dmd_type = memb_type;
      }
      if (errs) return forget();
      result = dst_type;
      break;
    }

    case CTF_KIND_ENUM: {
      if (dst_type != 0 && dst_kind != CTF_KIND_FORWARD) {
        ctf_copy_target src{src_fp, src_type, nullptr};
        ctf_copy_target dst{dst_fp, dst_type, nullptr};
        if (ctf_enum_iter(src_fp, src_type, enumcmp, &dst) || ctf_enum_iter(dst_fp, dst_type, enumcmp, &src)) {
          ctf_dprintf("Conflict for enum %s against ID %lx: members differ, see above\n", name, dst_type);
          return static_cast<ctf_id_t>(ctf_set_errno(dst_fp, CTF_E_CONFLICT));
        }
        ctf_add_type_mapping(src_fp, src_type, dst_fp, dst_type);
        return dst_type;
      }
      dst_type = ctf_add_enum(dst_fp, flag, name);
      if (dst_type == CTF_ERR) return CTF_ERR;
      ctf_copy_target dst{dst_fp, dst_type, nullptr};
      if (ctf_enum_iter(src_fp, src_type, enumadd, &dst)) return CTF_ERR;
      result = dst_type;
      break;
    }

    case CTF_KIND_FORWARD:
      if (dst_type != 0) {
        ctf_add_type_mapping(src_fp, src_type, dst_fp, dst_type);
        return dst_type;
      }
      result = ctf_add_forward(dst_fp, flag, name, forward_kind);
      break;

    case CTF_KIND_TYPEDEF: {
      src_ref = ctf_type_reference(src_fp, src_type);
      if (src_ref == CTF_ERR) return static_cast<ctf_id_t>(ctf_set_errno(dst_fp, ctf_errno(src_fp)));
      ctf_id_t ref = copy_type(dst_fp, src_fp, src_ref, call, depth + 1);
      if (ref == CTF_ERR) return CTF_ERR;
      // A typedef of the same name is taken as the same typedef, whatever it
      // names: C allows no second typedef of a name in one scope.
      if (dst_type != 0) {
        ctf_add_type_mapping(src_fp, src_type, dst_fp, dst_type);
        return dst_type;
      }
      result = ctf_add_typedef(dst_fp, flag, name, ref);
      break;
    }

    default:
      return static_cast<ctf_id_t>(ctf_set_errno(dst_fp, CTF_E_CORRUPT));
  }

  if (result != CTF_ERR) {
    ctf_add_type_mapping(src_fp, src_type, dst_fp, result);
    call.confirm(src_type);
  }
  return result;
}

ctf_id_t ctf_add_type(ctf_file *dst_fp, ctf_file *src_fp, ctf_id_t src_type) {
  if (!src_fp->ctf_add_processing)
    src_fp->ctf_add_processing = ctf_dynhash_create(ctf_hash_integer, ctf_hash_eq_integer, nullptr, nullptr);
  if (!src_fp->ctf_add_processing) return static_cast<ctf_id_t>(ctf_set_errno(dst_fp, ENOMEM));
  copy_call call{src_fp, {}, {}, {}};
  ctf_id_t id = copy_type(dst_fp, src_fp, src_type, call, 0);
  ctf_dynhash_empty(src_fp->ctf_add_processing);
  return id;
}
