// The x86 ELF and PE vectors of the target list. The x86 back ends are not
// built: these vectors keep their names, byte orders and priorities in the
// list and recognise nothing.
#include "olib/olib.h"

namespace {
constexpr uint32_t pe_object_flags = 0xc1bf;
constexpr uint32_t pe_section_flags = 0xea13f;

constexpr olib_target x86_elf(const char *name) {
  return olib_filler_elf_target(name, OLIB_ENDIAN_LITTLE, 1, nullptr);
}
constexpr olib_target x86_pe(const char *name, char leading_char) {
  return olib_archive_target(olib_filler_target(name, olib_target_coff_flavour, OLIB_ENDIAN_LITTLE,
                                                pe_object_flags, pe_section_flags, leading_char, '/', 15, 0,
                                                nullptr));
}
}  // namespace

constinit const olib_target x86_64_elf64_vec = x86_elf("elf64-x86-64");
constinit const olib_target i386_elf32_vec = x86_elf("elf32-i386");
constinit const olib_target iamcu_elf32_vec = x86_elf("elf32-iamcu");
constinit const olib_target x86_64_elf32_vec = x86_elf("elf32-x86-64");
constinit const olib_target l1om_elf64_vec = x86_elf("elf64-l1om");
constinit const olib_target k1om_elf64_vec = x86_elf("elf64-k1om");
constinit const olib_target i386_pei_vec = x86_pe("pei-i386", '_');
constinit const olib_target x86_64_pei_vec = x86_pe("pei-x86-64", 0);
