// The DT_NEEDED names of one shared object, read from its .dynamic and the
// string table .dynamic links to.  The linker asks for them when it weighs
// a candidate library (which other libraries would it bring?).
#include "olib/elf/elf_link.h"
#include "olib/elf/elf_olib.h"

#include <cstdlib>

using namespace elfc;
using namespace elf_dt;

bool olib_elf_get_olib_needed_list(olib *obj, olib_link_needed_list **pneeded) {
  *pneeded = nullptr;
  if (obj->target->flavour != olib_target_elf_flavour || obj->format != olib_object) return true;
  olib_section *s = olib_get_section_by_name(obj, ".dynamic");
  if (s == nullptr || s->size == 0) return true;
  uint8_t *dynbuf = nullptr;
  if (!olib_malloc_and_get_section(obj, s, &dynbuf)) {
    std::free(dynbuf);
    return false;
  }
  const unsigned link = elf_section_data_of(s)->this_hdr.sh_link;
  if (link == 0 || link >= elf_numsections(obj)) {
    std::free(dynbuf);
    olib_set_error(olib_error_bad_value);
    return false;
  }
  const elf_backend_data *bed = get_elf_backend_data(obj);
  const uint64_t size = bed->s->dyn_size;
  bool ok = true;
  for (uint64_t at = 0; size != 0 && at + size <= s->size; at += size) {
    elf_internal_dyn dyn;
    bed->s->swap_dyn_in(obj, dynbuf + at, &dyn);
    if (dyn.d_tag == DT_NULL) break;
    if (dyn.d_tag != DT_NEEDED) continue;
    const char *name = dyn.d_un > 0xffffffffu ? nullptr
                                              : olib_elf_string_from_elf_section(obj, link, unsigned(dyn.d_un));
    auto *rec = name ? static_cast<olib_link_needed_list *>(olib_alloc(obj, sizeof(olib_link_needed_list))) : nullptr;
    if (rec == nullptr) {
      ok = false;
      break;
    }
    rec->by = obj;
    rec->name = name;
    rec->next = *pneeded;
    *pneeded = rec;
  }
  std::free(dynbuf);
  return ok;
}
