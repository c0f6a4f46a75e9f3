// C declarations of CTF types. A type graph runs from the outermost type
// inward (pointer to array of int) while C binds array and function
// declarators tighter than "*": the declarator stack sorts the graph's nodes
// into precedence levels (base, pointer, array, function) and the printer
// adds parentheses where the graph's order and C's precedence disagree.
#include "ctf/ctf_impl.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {
// The numeric values matter twice: the printer walks the levels in this order, and ctf_type_aname
// compares them with the ranks in cd_order, so moving or adding a level affects both.
enum ctf_decl_prec { CTF_PREC_BASE, CTF_PREC_POINTER, CTF_PREC_ARRAY, CTF_PREC_FUNCTION, CTF_PREC_MAX };

struct ctf_decl_node {
  // Has to stay the first member, since the walks cast list links straight back to ctf_decl_node.
  ctf_list cd_list;
  ctf_id_t cd_type;
  uint32_t cd_kind;
  // Element count for an array node, 1 for the other kinds.
  uint32_t cd_n;
};

struct ctf_decl {
  ctf_list cd_nodes[CTF_PREC_MAX];
  // Rank at which each level received its first node, counted from 0, or -1 while the level is
  // empty.
  int cd_order[CTF_PREC_MAX];
  // Level that the next qualifier lands on: base until a pointer is pushed, pointer from then on.
  int cd_qualp;
  int cd_ordp;
  char *cd_buf;
  int cd_err;
  int cd_enomem;
};
}  // namespace

static void ctf_decl_init(ctf_decl *cd) {
  memset(cd, 0, sizeof(*cd));
  for (int i = CTF_PREC_BASE; i < CTF_PREC_MAX; i++) cd->cd_order[i] = -1;
  cd->cd_qualp = CTF_PREC_BASE;
  cd->cd_ordp = 0;
}

// Frees the nodes but leaves cd_buf alone, because ctf_type_aname hands that buffer to its caller.
static void ctf_decl_fini(ctf_decl *cd) {
  for (int i = CTF_PREC_BASE; i < CTF_PREC_MAX; i++) {
    ctf_decl_node *cdp, *ndp;
    for (cdp = static_cast<ctf_decl_node *>(cd->cd_nodes[i].l_next); cdp; cdp = ndp) {
      ndp = static_cast<ctf_decl_node *>(ctf_list_next(cdp));
      free(cdp);
    }
  }
}

// Recurses into the referenced type before adding its own node, so the innermost type is pushed
// first and ranks grow outward. For a pointer to an array of int, int gets rank 0, the array 1 and
// the pointer 2. Failures come back through cd_err, and nodes pushed before one stay listed until
// ctf_decl_fini.
static void ctf_decl_push(ctf_decl *cd, ctf_file *fp, ctf_id_t type, int depth) {
  ctf_file *hfp = fp;
  const ctf_type_record *tp = ctf_lookup_by_id(&hfp, type);
  if (!tp) {
    cd->cd_err = fp->ctf_errno;
    return;
  }
  // A pointer chain that loops back on itself would push forever.
  if (depth >= CTF_MAX_TYPE_DEPTH) {
    cd->cd_err = CTF_E_CORRUPT;
    return;
  }
  uint32_t kind = lctf_info_kind(hfp, tp->ctt_info);
  uint32_t n = 1;
  int prec;
  bool is_qual = false;
  ctf_array_desc ar;
  switch (kind) {
    case CTF_KIND_ARRAY:
      if (ctf_array_info(hfp, type, &ar) < 0) {
        cd->cd_err = hfp->ctf_errno;
        return;
      }
      ctf_decl_push(cd, fp, ar.ctr_contents, depth + 1);
      n = ar.ctr_nelems;
      prec = CTF_PREC_ARRAY;
      break;
    case CTF_KIND_TYPEDEF: {
      const char *name = ctf_strptr(hfp, tp->ctt_name);
      // An unnamed typedef has no text to print, so its target is pushed in its place and no node
      // is added.
      if (name[0] == '\0') {
        ctf_decl_push(cd, fp, tp->ctt_size, depth + 1);
        return;
      }
      prec = CTF_PREC_BASE;
      break;
    }
    case CTF_KIND_FUNCTION:
      ctf_decl_push(cd, fp, tp->ctt_size, depth + 1);
      prec = CTF_PREC_FUNCTION;
      break;
    case CTF_KIND_POINTER:
      ctf_decl_push(cd, fp, tp->ctt_size, depth + 1);
      prec = CTF_PREC_POINTER;
      break;
    case CTF_KIND_SLICE: {
      ctf_id_t ref = ctf_type_reference(hfp, type);
      if (ref == CTF_ERR) {
        cd->cd_err = hfp->ctf_errno;
        return;
      }
      ctf_decl_push(cd, fp, ref, depth + 1);
      prec = CTF_PREC_BASE;
      break;
    }
    case CTF_KIND_VOLATILE:
    case CTF_KIND_CONST:
    case CTF_KIND_RESTRICT:
      ctf_decl_push(cd, fp, tp->ctt_size, depth + 1);
      // Read only after the recursive push, which may have raised cd_qualp. A const over int lands
      // on the base level, a const over a pointer on the pointer level.
      prec = cd->cd_qualp;
      is_qual = true;
      break;
    default:
      prec = CTF_PREC_BASE;
      break;
  }
  // A nested push reports failure only through cd_err, so each enclosing call stops here before
  // adding its node.
  if (cd->cd_err) return;

  auto *cdp = static_cast<ctf_decl_node *>(malloc(sizeof(ctf_decl_node)));
  if (!cdp) {
    cd->cd_err = EAGAIN;
    return;
  }
  cdp->cd_type = type;
  cdp->cd_kind = kind;
  cdp->cd_n = n;
  // The rank is taken while the list is still empty, so this has to come before the node is linked
  // in.
  if (ctf_list_empty_p(&cd->cd_nodes[prec])) cd->cd_order[prec] = cd->cd_ordp++;
  if (prec > cd->cd_qualp && prec < CTF_PREC_ARRAY) cd->cd_qualp = prec;
  // Arrays arrive innermost first but C writes the outermost dimension first: for 2 arrays of 3
  // ints, [3] is pushed, then [2] goes in front, giving [2][3]. Base qualifiers go in front to
  // print "const int", while pointer qualifiers are appended to print "*const".
  if (kind == CTF_KIND_ARRAY || (is_qual && prec == CTF_PREC_BASE))
    ctf_list_prepend(&cd->cd_nodes[prec], cdp);
  else
    ctf_list_append(&cd->cd_nodes[prec], cdp);
}

static void ctf_decl_sprintf(ctf_decl *cd, const char *format, ...) __attribute__((format(printf, 2, 3)));
static void ctf_decl_sprintf(ctf_decl *cd, const char *format, ...) {
  // The failure flag is sticky, so the printer can make its calls without checking each one.
  if (cd->cd_enomem) return;
  va_list ap;
  va_start(ap, format);
  char *str = nullptr;
  int n = vasprintf(&str, format, ap);
  va_end(ap);
  if (n > 0) {
    char *newbuf = ctf_str_append(cd->cd_buf, str);
    if (newbuf) cd->cd_buf = newbuf;
  }
  if (n < 0 || !cd->cd_buf) {
    free(cd->cd_buf);
    cd->cd_buf = nullptr;
    cd->cd_enomem = 1;
  }
  // After a failed vasprintf the contents of str are undefined, so it is freed only on success.
  if (n >= 0) free(str);
}

// Returns a heap string that the caller must free. If building the declaration fails, the result
// is null and the error is set on fp.
char *ctf_type_aname(ctf_file *fp, ctf_id_t type) {
  if (!fp && type == CTF_ERR) return nullptr;
  ctf_decl cd;
  ctf_decl_init(&cd);
  ctf_decl_push(&cd, fp, type, 0);
  if (cd.cd_err != 0) {
    ctf_decl_fini(&cd);
    ctf_set_errno(fp, cd.cd_err);
    return nullptr;
  }

  // A rank above the level's own number means a tighter-binding level was filled earlier, so
  // parentheses are needed. A pointer to an array has pointer rank 2 > 1 and prints "int (*)[3]";
  // an array of pointers has ranks 1 and 2, and prints "int *[3]".
  int ptr = cd.cd_order[CTF_PREC_POINTER] > CTF_PREC_POINTER;
  int arr = cd.cd_order[CTF_PREC_ARRAY] > CTF_PREC_ARRAY;
  int rp = arr ? CTF_PREC_ARRAY : ptr ? CTF_PREC_POINTER : -1;
  // With both flags set, the parenthesis opens at the pointer level and closes after the array
  // level: an array of 3 pointers to functions prints "int (*[3])()".
  int lp = ptr ? CTF_PREC_POINTER : arr ? CTF_PREC_ARRAY : -1;
  // Starting as a pointer suppresses the blank before the first token.
  uint32_t k = CTF_KIND_POINTER;

  for (int prec = CTF_PREC_BASE; prec < CTF_PREC_MAX; prec++) {
    for (auto *cdp = static_cast<ctf_decl_node *>(cd.cd_nodes[prec].l_next); cdp;
         cdp = static_cast<ctf_decl_node *>(ctf_list_next(cdp))) {
      ctf_file *rfp = fp;
      const ctf_type_record *tp = ctf_lookup_by_id(&rfp, cdp->cd_type);
      const char *name = tp ? ctf_strptr(rfp, tp->ctt_name) : "";
      // A slice prints as the type it cuts: it adds neither text nor the
      // blank that would separate it from that type.
      if (cdp->cd_kind == CTF_KIND_SLICE) continue;
      if (k != CTF_KIND_POINTER && k != CTF_KIND_ARRAY) ctf_decl_sprintf(&cd, " ");
      if (lp == prec) {
        ctf_decl_sprintf(&cd, "(");
        // Cleared so that further nodes on the same level don't open a second parenthesis.
        lp = -1;
      }
      switch (cdp->cd_kind) {
        case CTF_KIND_INTEGER:
        case CTF_KIND_FLOAT:
        case CTF_KIND_TYPEDEF:
          ctf_decl_sprintf(&cd, "%s", name);
          break;
        case CTF_KIND_POINTER:
          ctf_decl_sprintf(&cd, "*");
          break;
        case CTF_KIND_ARRAY:
          ctf_decl_sprintf(&cd, "[%u]", cdp->cd_n);
          break;
        case CTF_KIND_FUNCTION:
          ctf_decl_sprintf(&cd, "()");
          break;
        case CTF_KIND_STRUCT:
        case CTF_KIND_FORWARD:
          ctf_decl_sprintf(&cd, "struct %s", name);
          break;
        case CTF_KIND_UNION:
          ctf_decl_sprintf(&cd, "union %s", name);
          break;
        case CTF_KIND_ENUM:
          ctf_decl_sprintf(&cd, "enum %s", name);
          break;
        case CTF_KIND_VOLATILE:
          ctf_decl_sprintf(&cd, "volatile");
          break;
        case CTF_KIND_CONST:
          ctf_decl_sprintf(&cd, "const");
          break;
        case CTF_KIND_RESTRICT:
          ctf_decl_sprintf(&cd, "restrict");
          break;
        default:
          break;
      }
      k = cdp->cd_kind;
    }
    if (rp == prec) ctf_decl_sprintf(&cd, ")");
  }
  if (cd.cd_enomem) ctf_set_errno(fp, ENOMEM);
  char *buf = cd.cd_buf;
  ctf_decl_fini(&cd);
  return buf;
}

// Returns the full length of the name even when buf is too small. With len 4, "int *" leaves "int"
// in buf, sets CTF_E_NAME_BUFFER and returns 5.
ssize_t ctf_type_lname(ctf_file *fp, ctf_id_t type, char *buf, size_t len) {
  char *str = ctf_type_aname(fp, type);
  if (!str) return -1;
  size_t slen = static_cast<size_t>(snprintf(buf, len, "%s", str));
  free(str);
  if (slen >= len) ctf_set_errno(fp, CTF_E_NAME_BUFFER);
  return static_cast<ssize_t>(slen);
}

// A length equal to len is also a failure, as the terminating zero needs a byte of its own.
char *ctf_type_name(ctf_file *fp, ctf_id_t type, char *buf, size_t len) {
  ssize_t rv = ctf_type_lname(fp, type, buf, len);
  return rv >= 0 && static_cast<size_t>(rv) < len ? buf : nullptr;
}

// Copies the stored name alone, without "struct", "*" or other declarator text; the caller frees
// it.
char *ctf_type_aname_raw(ctf_file *fp, ctf_id_t type) {
  const ctf_type_record *tp = ctf_lookup_by_id(&fp, type);
  if (!tp) return nullptr;
  const char *name = ctf_strraw(fp, tp->ctt_name);
  return name ? strdup(name) : nullptr;
}
