// Page sizes of ELF targets by name, for the linker's defaults: the
// maximum page size aligns segments in the file, the common (or relro)
// page size is the one the data segment is laid out for.
#include "olib/elf/elf_olib.h"
#include "olib/olib.h"
#include "olib/targets.h"

namespace {

const elf_backend_data *elf_backend_of(const char *target_name) {
  const olib_target *target = olib_find_target(target_name, nullptr);
  if (target == nullptr || target->flavour != olib_target_elf_flavour || target->backend_data == nullptr)
    return nullptr;
  return static_cast<const elf_backend_data *>(target->backend_data);
}

}  // namespace

uint64_t olib_emul_get_maxpagesize(const char *target_name) {
  const elf_backend_data *bed = elf_backend_of(target_name);
  return bed != nullptr ? bed->maxpagesize : 0;
}

uint64_t olib_emul_get_commonpagesize(const char *target_name, bool relro) {
  const elf_backend_data *bed = elf_backend_of(target_name);
  if (bed == nullptr) return 0;
  return relro ? bed->relropagesize : bed->commonpagesize;
}
