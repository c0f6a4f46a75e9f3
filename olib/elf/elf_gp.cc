// The small-data size and the global pointer of an object, and the
// alternative machine codes of its ELF header. The small-data size and gp
// belong to the ELF private data; objects of other formats have neither.
#include "olib/elf/elf_internal.h"
#include "olib/elf/elf_olib.h"
#include "olib/olib.h"

namespace {

elf_obj_data *gp_data(const olib *obj) {
  if (obj == nullptr || obj->format != olib_object || !olib_is_elf(obj)) return nullptr;
  return elf_tdata(obj);
}

}  // namespace

unsigned olib_get_gp_size(olib *obj) {
  const elf_obj_data *data = gp_data(obj);
  return data != nullptr ? data->gp_size : 0;
}

void olib_set_gp_size(olib *obj, unsigned size) {
  if (elf_obj_data *data = gp_data(obj)) data->gp_size = size;
}

uint64_t _olib_get_gp_value(olib *obj) {
  const elf_obj_data *data = gp_data(obj);
  return data != nullptr ? data->gp : 0;
}

void _olib_set_gp_value(olib *obj, uint64_t value) {
  if (obj == nullptr) _olib_abort("olib", __LINE__, "_olib_set_gp_value");
  if (elf_obj_data *data = gp_data(obj)) data->gp = value;
}

bool olib_alt_mach_code(olib *obj, int alternative) {
  if (obj == nullptr || !olib_is_elf(obj) || obj->private_data == nullptr) return false;
  const elf_backend_data *bed = get_elf_backend_data(obj);
  int code;
  switch (alternative) {
    case 0: code = bed->elf_machine_code; break;
    case 1: code = bed->elf_machine_alt1; break;
    case 2: code = bed->elf_machine_alt2; break;
    default: return false;
  }
  // The back end's own code always goes in; an alternative only when the
  // back end has one.
  if (alternative != 0 && code == 0) return false;
  elf_elfheader(obj)->e_machine = uint16_t(code);
  return true;
}
