// Page sizes of ELF targets by name, for the linker's defaults: the
// maximum page size aligns segments in the file, the common (or relro)
// page size is the one the data segment is laid out for.  The linker may
// override both for the run ("-z max-page-size", "-z common-page-size"):
// the back-end records are constant, so an override is kept beside them,
// keyed by record, and the layout reads the page sizes through here.
#include <vector>

#include "olib/elf/elf_olib.h"
#include "olib/olib.h"
#include "olib/targets.h"

namespace {

struct page_sizes {
  const elf_backend_data *bed;
  uint64_t maxpagesize;     // 0: the record's
  uint64_t commonpagesize;  // 0: the record's
};

std::vector<page_sizes> &overrides() {
  static std::vector<page_sizes> list;
  return list;
}

page_sizes *override_of(const elf_backend_data *bed, bool create) {
  for (page_sizes &p : overrides())
    if (p.bed == bed) return &p;
  if (!create) return nullptr;
  overrides().push_back({bed, 0, 0});
  return &overrides().back();
}

// Stores SIZE for the named target and every ELF target of its chain of
// alternatives (the other byte order).
void set_page_size(const char *target_name, uint64_t size, uint64_t page_sizes::*field) {
  const olib_target *first = olib_find_target(target_name, nullptr);
  for (const olib_target *t = first; t != nullptr;) {
    if (t->flavour == olib_target_elf_flavour && t->backend_data != nullptr)
      override_of(static_cast<const elf_backend_data *>(t->backend_data), true)->*field = size;
    t = t->alternative_target;
    if (t == first) break;
  }
}

const elf_backend_data *elf_backend_of(const char *target_name) {
  const olib_target *target = olib_find_target(target_name, nullptr);
  if (target == nullptr || target->flavour != olib_target_elf_flavour || target->backend_data == nullptr)
    return nullptr;
  return static_cast<const elf_backend_data *>(target->backend_data);
}

}  // namespace

uint64_t _olib_elf_maxpagesize(const elf_backend_data *bed) {
  const page_sizes *p = override_of(bed, false);
  return p != nullptr && p->maxpagesize != 0 ? p->maxpagesize : bed->maxpagesize;
}

uint64_t _olib_elf_commonpagesize(const elf_backend_data *bed) {
  const page_sizes *p = override_of(bed, false);
  return p != nullptr && p->commonpagesize != 0 ? p->commonpagesize : bed->commonpagesize;
}

uint64_t olib_emul_get_maxpagesize(const char *target_name) {
  const elf_backend_data *bed = elf_backend_of(target_name);
  return bed != nullptr ? _olib_elf_maxpagesize(bed) : 0;
}

uint64_t olib_emul_get_commonpagesize(const char *target_name, bool relro) {
  const elf_backend_data *bed = elf_backend_of(target_name);
  if (bed == nullptr) return 0;
  return relro ? bed->relropagesize : _olib_elf_commonpagesize(bed);
}

void olib_emul_set_maxpagesize(const char *target_name, uint64_t size) {
  set_page_size(target_name, size, &page_sizes::maxpagesize);
}

void olib_emul_set_commonpagesize(const char *target_name, uint64_t size) {
  set_page_size(target_name, size, &page_sizes::commonpagesize);
}
