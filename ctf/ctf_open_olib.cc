// The CTF of a file: from an object opened through the object-file library
// (its ".ctf" section, with the ELF symbol and string tables attached so
// that symbol-indexed data and external strings resolve), from a descriptor
// or from a file name holding raw CTF, a CTF archive or an object.
#include "ctf/ctf_impl.h"

#include "olib/elf/elf_olib.h"
#include "olib/olib.h"
#include "olib/targets.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Probes the first bytes of a file to choose how to open it, and wraps what it finds in a
// ctf_archive_handle, even when that is a single container. ctf_open passes its descriptor to
// ctf_fdopen, which deals with raw CTF and archives itself and gives other input to the object
// library and then to ctf_olibopen. That function loads the CTF section and lets
// ctf_olibopen_ctfsect add the symbol and string tables. The mapping, heap copy or open object
// behind the data is recorded in the result, while failures return null and report through errp.
ctf_archive_handle *ctf_olibopen(olib *obj, int *errp) {
  dazuva_init_debug();
  olib_section *ctf_asect = olib_get_section_by_name(obj, _CTF_SECTION);
  if (!ctf_asect) return static_cast<ctf_archive_handle *>(ctf_set_open_errno_null(errp, CTF_E_NO_CTF_DATA));

  uint8_t *contents = nullptr;
  if (!olib_malloc_and_get_section(obj, ctf_asect, &contents)) {
    ctf_dprintf("ctf_olibopen(): cannot malloc CTF section: %s\n", olib_errmsg(olib_get_error()));
    return static_cast<ctf_archive_handle *>(ctf_set_open_errno_null(errp, CTF_E_FORMAT));
  }
  ctf_sect ctfsect{_CTF_SECTION, contents, static_cast<size_t>(ctf_asect->size), 1};
  ctf_archive_handle *arc = ctf_olibopen_ctfsect(obj, &ctfsect, errp);
  if (!arc) {
    free(contents);
    return nullptr;
  }
  arc->ctfi_data = contents;
  return arc;
}

// Copies the raw symbol table to the heap, finds its string table through the section link and
// passes both to ctf_arc_bufopen with the CTF section. An object that is not ELF, or whose symbol
// header has a zero entry size, is opened without them rather than refused. The section contents
// remain the caller's to free when this returns null.
ctf_archive_handle *ctf_olibopen_ctfsect(olib *obj, const ctf_sect *ctfsect, int *errp) {
  ctf_sect symsect{}, strsect{};
  unsigned char *symtab = nullptr;
  const char *strtab = nullptr;
  const char *errstr = nullptr;

  // Only ELF objects carry the symbol and string tables attached here.
  elf_internal_shdr *symhdr =
      olib_get_flavour(obj) == olib_target_elf_flavour ? &elf_tdata(obj)->symtab_hdr : nullptr;
  // The entry size is a divisor below, so zero must be excluded. A table of 96 bytes with 24-byte
  // entries holds 4 symbols.
  if (symhdr && symhdr->sh_entsize != 0) {
    size_t symcount = symhdr->sh_size / symhdr->sh_entsize;
    // Asks for at least one byte because malloc(0) may return null, which would make an empty
    // table look like a lack of memory.
    symtab = static_cast<unsigned char *>(malloc(symhdr->sh_size ? symhdr->sh_size : 1));
    if (!symtab) {
      errstr = "Cannot malloc symbol table";
      goto err;
    }
    // Called for its effect of filling symtab with the symbols in their file form; the decoded
    // array it returns is not needed and is freed below. A null result counts as an error only if
    // there were symbols to read.
    elf_internal_sym *isymbuf = olib_elf_get_elf_syms(obj, symhdr, symcount, 0, nullptr, symtab, nullptr);
    if (!isymbuf && symcount != 0) {
      errstr = "Cannot read symbol table";
      goto err_free_sym;
    }
    free(isymbuf);

    // In ELF, sh_link of a symbol table is the section index of its string table, so it is checked
    // against the section count before it indexes the header array.
    if (elf_elfsections(obj) && symhdr->sh_link < elf_numsections(obj)) {
      elf_internal_shdr *strhdr = elf_elfsections(obj)[symhdr->sh_link];
      if (strhdr) {
        if (strhdr->contents) {
          strtab = reinterpret_cast<const char *>(strhdr->contents);
        } else if (!(strtab = olib_elf_get_str_section(obj, symhdr->sh_link))) {
          errstr = "Cannot read string table";
          goto err_free_sym;
        }
        strsect = {".strtab", strtab, static_cast<size_t>(strhdr->sh_size), 1};
        symsect = {".symtab", symtab, static_cast<size_t>(symhdr->sh_size), static_cast<size_t>(symhdr->sh_entsize)};
      }
    }
  }

  {
    ctf_archive_handle *arci =
        ctf_arc_bufopen(ctfsect, strtab ? &symsect : nullptr, strtab ? &strsect : nullptr, errp);
    if (arci) {
      // The symbol table copy lives as long as the handle.
      if (strtab) {
        arci->ctfi_free_symsect = 1;
      } else {
        // Without a string table the copy was not passed on, so it is released here instead of
        // being tied to the handle.
        free(symtab);
      }
      return arci;
    }
    free(symtab);
    return nullptr;
  }

err_free_sym:
  free(symtab);
err:
  ctf_dprintf("ctf_olibopen(): %s: %s\n", errstr, olib_errmsg(olib_get_error()));
  return static_cast<ctf_archive_handle *>(ctf_set_open_errno_null(errp, CTF_E_FORMAT));
}

// Close hook that ctf_fdopen installs for objects it opened itself. An object handed directly to
// ctf_olibopen gets no hook there and stays the caller's to close.
static void ctf_olibclose(ctf_archive_handle *arc) {
  if (arc->ctfi_olib && !olib_close_all_done(arc->ctfi_olib))
    ctf_dprintf("Cannot close OLIB: %s\n", olib_errmsg(olib_get_error()));
}

ctf_archive_handle *ctf_fdopen(int fd, const char *filename, const char *target, int *errp) {
  dazuva_init_debug();
  struct stat st;
  if (fstat(fd, &st) < 0) return static_cast<ctf_archive_handle *>(ctf_set_open_errno_null(errp, errno));

  ctf_preamble ctfhdr;
  ssize_t nbytes = ctf_pread(fd, &ctfhdr, sizeof(ctfhdr), 0);
  // An empty file gives 0 bytes without setting errno, so it is reported as a format error, unlike
  // a failed read.
  if (nbytes <= 0)
    return static_cast<ctf_archive_handle *>(ctf_set_open_errno_null(errp, nbytes < 0 ? errno : CTF_E_FORMAT));

  // The length is tested first, since a shorter file leaves part of the preamble unset. A
  // byte-swapped magic is accepted as well, so data of the other byte order also takes this path.
  if (static_cast<size_t>(nbytes) >= sizeof(ctf_preamble) &&
      (ctfhdr.ctp_magic == CTF_MAGIC || ctfhdr.ctp_magic == __builtin_bswap16(CTF_MAGIC))) {
    void *data = ctf_mmap(static_cast<size_t>(st.st_size), 0, fd);
    if (!data) return static_cast<ctf_archive_handle *>(ctf_set_open_errno_null(errp, errno ? errno : EIO));
    ctf_file *fp = ctf_simple_open(static_cast<const char *>(data), static_cast<size_t>(st.st_size), nullptr, 0,
                                   0, nullptr, 0, errp);
    if (!fp) {
      ctf_munmap(data, static_cast<size_t>(st.st_size));
      return nullptr;
    }
    // The container reads directly from the mapping, so it has to carry the address and length
    // needed to unmap it later.
    fp->ctf_data_mmapped = data;
    fp->ctf_data_mmapped_len = static_cast<size_t>(st.st_size);
    return ctf_new_archive_internal(0, nullptr, 0, fp, nullptr, nullptr, errp);
  }

  unsigned char arcmagic[8];
  nbytes = ctf_pread(fd, arcmagic, sizeof(arcmagic), 0);
  if (nbytes <= 0)
    return static_cast<ctf_archive_handle *>(ctf_set_open_errno_null(errp, nbytes < 0 ? errno : CTF_E_FORMAT));
  if (nbytes == 8 && ctf_read_le64(arcmagic) == CTF_ARCHIVE_MAGIC) {
    size_t size = 0;
    // The archive is loaded by name and not through fd, which is why a descriptor without a name
    // ends in EINVAL here.
    unsigned char *arc = filename ? ctf_arc_open_internal(filename, &size, errp) : nullptr;
    if (!filename) ctf_set_open_errno(errp, EINVAL);
    if (!arc) return nullptr;
    ctf_archive_handle *h = ctf_new_archive_internal(1, arc, size, nullptr, nullptr, nullptr, errp);
    if (!h) {
      free(arc);
      return nullptr;
    }
    h->ctfi_archive_owned = arc;
    return h;
  }

  // Without a name the object is known as "(unknown file)"; it cannot be
  // reopened by name, so the file cache must leave its descriptor open.
  const char *shown_name = filename ? filename : "(unknown file)";
  // The library gets its own duplicate, so closing the object later does not close the caller's
  // descriptor.
  int nfd = dup(fd);
  if (nfd < 0) return static_cast<ctf_archive_handle *>(ctf_set_open_errno_null(errp, errno));
  olib *obj = olib_fdopenr(shown_name, target, nfd);
  if (!obj) {
    ctf_dprintf("Cannot open OLIB from %s: %s\n", shown_name, olib_errmsg(olib_get_error()));
    return static_cast<ctf_archive_handle *>(ctf_set_open_errno_null(errp, CTF_E_FORMAT));
  }
  if (filename) obj->cacheable = 1;
  if (!olib_check_format(obj, olib_object)) {
    ctf_dprintf("OLIB format problem in %s: %s\n", shown_name, olib_errmsg(olib_get_error()));
    // The code is chosen before the object is closed, as closing may change the library's last
    // error.
    int err = olib_get_error() == olib_error_file_ambiguously_recognized ? CTF_E_OLIB_AMBIGUOUS : CTF_E_FORMAT;
    if (!olib_close_all_done(obj)) ctf_dprintf("Cannot close OLIB: %s\n", olib_errmsg(olib_get_error()));
    return static_cast<ctf_archive_handle *>(ctf_set_open_errno_null(errp, err));
  }
  ctf_archive_handle *arci = ctf_olibopen(obj, errp);
  if (!arci) {
    if (!olib_close_all_done(obj)) ctf_dprintf("Cannot close OLIB: %s\n", olib_errmsg(olib_get_error()));
    return nullptr;
  }
  arci->ctfi_olib = obj;
  arci->ctfi_olib_close = ctf_olibclose;
  return arci;
}

// The descriptor can be closed at once whatever the outcome: a mapping outlives it, an archive is
// held in memory and an object uses its duplicate.
ctf_archive_handle *ctf_open(const char *filename, const char *target, int *errp) {
  int fd = open(filename, O_RDONLY);
  if (fd < 0) return static_cast<ctf_archive_handle *>(ctf_set_open_errno_null(errp, errno));
  ctf_archive_handle *arc = ctf_fdopen(fd, filename, target, errp);
  close(fd);
  return arc;
}

ctf_archive_handle *ctf_arc_open(const char *filename, int *errp) { return ctf_open(filename, nullptr, errp); }
