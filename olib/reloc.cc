// Relocation howtos and the generic relocation machinery.
//
// A howto says how wide the patched field is, how the value is shifted and
// masked into it and how overflow is judged. On top of the records sit the
// routines that patch contents: for the assembler writing a relocatable
// object (install), for a canonical relocation against its symbol (perform),
// and the primitives of the back ends' relocate-section routines (final link
// relocate, relocate contents, clear contents). Field sizes are size codes:
// 0 = 1 byte, 1 = 2, 2 = 4, 3 = no field, 4 = 8, 5 = 3 bytes.
#include <cstdlib>
#include <cstring>

#include "olib/olib.h"
#include "olib/olib_link.h"

namespace {

// The caller must have checked that the field lies inside the contents, since nothing here tests
// bounds. The 2, 4 and 8 byte fields go through the target's accessors, while the 3-byte field
// picks its routine by the target's byte order.
uint64_t read_reloc(olib *obj, const uint8_t *data, const olib_howto *howto) {
  switch (howto->size) {
    case 0: return *data;
    case 1: return obj->target->get_16(data);
    case 2: return obj->target->get_32(data);
    // A howto without a field reads as 0 and leaves data untouched, and write_reloc likewise
    // writes nothing for it.
    case 3: return 0;
    case 4: return obj->target->get_64(data);
    case 5: return obj->target->byteorder == OLIB_ENDIAN_BIG ? olib_getb24(data) : olib_getl24(data);
    default: _olib_abort("reloc", __LINE__, "read_reloc");
  }
}

void write_reloc(olib *obj, uint64_t value, uint8_t *data, const olib_howto *howto) {
  switch (howto->size) {
    case 0: *data = static_cast<uint8_t>(value); break;
    case 1: obj->target->put_16(value, data); break;
    case 2: obj->target->put_32(value, data); break;
    case 3: break;
    case 4: obj->target->put_64(value, data); break;
    case 5:
      if (obj->target->byteorder == OLIB_ENDIAN_BIG)
        olib_putb24(value, data);
      else
        olib_putl24(value, data);
      break;
    default: _olib_abort("reloc", __LINE__, "write_reloc");
  }
}

// Adds an already shifted relocation to the addend held in the field. src_mask selects the old
// bits that count as addend, and dst_mask selects the bits that may change. With both masks
// 0x00ffffff, a field of 0x12000010 and a relocation of 0x20 give 0x12000030: the top byte
// survives, and a carry out of the low 24 bits is dropped.
void apply_reloc(olib *obj, uint8_t *data, const olib_howto *howto, uint64_t relocation) {
  uint64_t val = read_reloc(obj, data, howto);
  if (howto->negate) relocation = 0 - relocation;
  val = (((val & howto->src_mask) + relocation) & howto->dst_mask) | (val & ~howto->dst_mask);
  write_reloc(obj, val, data, howto);
}

// A mask of the lowest bits, built by shifting one less and doubling, because shifting a 64-bit
// value by 64 is undefined. For 8 it computes 127 * 2 + 1 = 255, and for 64 it gives all ones.
constexpr uint64_t low_bits(unsigned bits) {
  return bits == 0 ? 0 : ((uint64_t{1} << (bits - 1)) - 1) * 2 + 1;
}

bool is_coff_other_than_intel(const olib *obj) {
  return obj->target->flavour == olib_target_coff_flavour && std::strcmp(obj->target->name, "coff-Intel-little") != 0 &&
         std::strcmp(obj->target->name, "coff-Intel-big") != 0;
}

// Gives the address that the symbol's value counts from, without the value itself. When
// use_output_vma is false the result is only the section's offset within its output section.
uint64_t symbol_output_base(olib *obj, const olib_symbol *symbol, bool use_output_vma) {
  const olib_section *symsec = symbol->section;
  if (symsec == nullptr) return 0;
  uint64_t base = 0;
  if (use_output_vma && symsec->output_section != nullptr) base = symsec->output_section->vma;
  base += symsec->output_offset;
  // Values in such a section count octets, so the whole base, output address included, is scaled
  // to match.
  if (obj->target->flavour == olib_target_elf_flavour && (symsec->flags & SEC_ELF_OCTETS) != 0)
    base *= olib_octets_per_byte(obj, symsec);
  return base;
}

// Where an input section lands: its output section's address plus its offset
// there (a section not yet placed counts from 0).
uint64_t place_base(const olib_section *sec) {
  return (sec->output_section != nullptr ? sec->output_section->vma : 0) + sec->output_offset;
}

// Relocatable output keeps the addend in the record (or, for partial-in-place
// howtos, in the contents); returns false when the contents stay untouched.
bool move_to_output(olib *obj, olib_reloc *reloc, const olib_howto *howto, olib_section *input_section,
                    uint64_t &relocation, bool keep_addend) {
  // From here on the record's address counts from the output section. Callers must therefore work
  // out the octet offset and any pc-relative distance first, as both still need the input
  // section's address.
  reloc->address += input_section->output_offset;
  if (!howto->partial_inplace) {
    reloc->addend = static_cast<int64_t>(relocation);
    return false;
  }
  // For these targets the addend is taken back out of the value bound for the contents: a
  // relocation of 0x110 with an addend of 0x10 patches in 0x100. The record's addend then becomes
  // 0 unless keep_addend is set.
  if (is_coff_other_than_intel(obj)) {
    relocation -= static_cast<uint64_t>(reloc->addend);
    if (!keep_addend) reloc->addend = 0;
  } else {
    // Here the full value goes both into the record and, through the caller, into the contents.
    reloc->addend = static_cast<int64_t>(relocation);
  }
  return true;
}

}  // namespace

// Judges the relocation before it is shifted into place. For a signed 16-bit field with 32-bit
// addresses, 0x7fff and 0xffff8000 fit, while 0x8000 overflows because its bits from 15 up are
// neither all clear nor all set.
olib_reloc_status olib_check_overflow(complain_overflow how, unsigned bitsize, unsigned rightshift,
                                      unsigned addrsize, uint64_t relocation) {
  const uint64_t fieldmask = low_bits(bitsize);
  // Bits above the address width are ignored, so a value that wrapped around the address space is
  // not an overflow by itself. Adding the shifted field mask keeps every field bit in view when
  // the field reaches beyond an address.
  const uint64_t addrmask = low_bits(addrsize) | (fieldmask << rightshift);
  const uint64_t a = (relocation & addrmask) >> rightshift;
  uint64_t signmask;
  switch (how) {
    case complain_overflow_dont:
      return olib_reloc_ok;
    case complain_overflow_signed:
      signmask = bitsize == 0 ? 0 : ~uint64_t{0} << (bitsize - 1);
      break;
    // Only the bits above the field must agree, so a 16-bit bitfield accepts anything from -65536
    // to 65535, whether it is meant as signed or unsigned.
    case complain_overflow_bitfield:
      signmask = ~fieldmask;
      break;
    case complain_overflow_unsigned:
      return (a & ~fieldmask) != 0 ? olib_reloc_overflow : olib_reloc_ok;
    default:
      _olib_abort("reloc", __LINE__, "olib_check_overflow");
  }
  // The bits under signmask must be all zero (a small positive value) or all one up to the address
  // width (a small negative one).
  if ((a & signmask) != 0 && (a & signmask) != ((addrmask >> rightshift) & signmask)) return olib_reloc_overflow;
  return olib_reloc_ok;
}

// Compares against the room left after octet, since octet plus the field size could wrap around.
// With a limit of 16, a 4-byte field fits at 12 but not at 13.
bool olib_reloc_offset_in_range(const olib_howto *howto, olib *obj, olib_section *sec, uint64_t octet) {
  const uint64_t limit = olib_get_section_limit_octets(obj, sec);
  const uint64_t bytes = olib_get_reloc_size(howto);
  return octet <= limit && bytes <= limit - octet;
}

// A null output_obj asks for final values in the contents; otherwise the output stays relocatable
// and the record is updated too. An undefined symbol does not stop the work: the field is still
// patched and the status returned at the end.
olib_reloc_status olib_perform_relocation(olib *obj, olib_reloc *reloc, void *data, olib_section *input_section,
                                          olib *output_obj, const char **error_message) {
  olib_symbol *symbol = *reloc->sym_ptr_ptr;
  olib_reloc_status flag = olib_reloc_ok;
  if (olib_is_und_section(symbol->section) && (symbol->flags & SYM_WEAK) == 0 && output_obj == nullptr)
    flag = olib_reloc_undefined;
  const olib_howto *howto = reloc->howto;
  // The howto's own function goes first. Only olib_reloc_continue leads on to the generic steps
  // below; any other status is the final answer.
  if (howto != nullptr && howto->special_function != nullptr) {
    const olib_reloc_status cont =
        howto->special_function(obj, reloc, symbol, data, input_section, output_obj, error_message);
    if (cont != olib_reloc_continue) return cont;
  }
  // An absolute symbol does not move with any section, so in relocatable output only the record's
  // position changes.
  if (olib_is_abs_section(symbol->section) && output_obj != nullptr) {
    reloc->address += input_section->output_offset;
    return olib_reloc_ok;
  }
  if (howto == nullptr) return olib_reloc_undefined;
  const uint64_t octets = reloc->address * olib_octets_per_byte(obj, input_section);
  if (!olib_reloc_offset_in_range(howto, obj, input_section, octets)) return olib_reloc_outofrange;

  // A common symbol has no address yet, so its value is left out of the sum.
  uint64_t relocation = olib_is_com_section(symbol->section) ? 0 : symbol->value;
  // When the addend stays in the record of a relocatable output, the base is the offset within the
  // output section alone; the output section's address comes in only for values patched into the
  // contents.
  const bool use_output_vma = !(output_obj != nullptr && !howto->partial_inplace);
  relocation += symbol_output_base(obj, symbol, use_output_vma) + static_cast<uint64_t>(reloc->addend);

  // Turns the address into a distance from the patched place. A target of 0x2000 with addend -4,
  // in a section placed at 0x1000 and at address 0x10, gives 0xffc, and 0xfec once pcrel_offset
  // takes off the address.
  if (howto->pc_relative) {
    relocation -= place_base(input_section);
    if (howto->pcrel_offset) relocation -= reloc->address;
  }

  if (output_obj != nullptr && !move_to_output(obj, reloc, howto, input_section, relocation, false)) return flag;

  // Overflow is not judged for an undefined symbol, so that the undefined status is what the
  // caller sees.
  if (howto->complain_on_overflow != complain_overflow_dont && flag == olib_reloc_ok)
    flag = olib_check_overflow(static_cast<complain_overflow>(howto->complain_on_overflow), howto->bitsize,
                               howto->rightshift, olib_arch_bits_per_address(obj), relocation);

  // The shifts come after the overflow check, which needs the unshifted value. With a rightshift
  // of 2 and a bitpos of 0, a distance of 0x100 is stored as 0x40.
  relocation >>= howto->rightshift;
  relocation <<= howto->bitpos;
  apply_reloc(obj, static_cast<uint8_t *>(data) + octets, howto, relocation);
  return flag;
}

// Follows olib_perform_relocation with obj as its own relocatable output, but reports no undefined
// symbols and works on a piece of the section: data_start holds the octets from data_start_offset
// on, and must cover the field, since the range check is against the whole section.
olib_reloc_status olib_install_relocation(olib *obj, olib_reloc *reloc, void *data_start,
                                          uint64_t data_start_offset, olib_section *input_section,
                                          const char **error_message) {
  olib_symbol *symbol = *reloc->sym_ptr_ptr;
  olib_reloc_status flag = olib_reloc_ok;
  const olib_howto *howto = reloc->howto;
  if (howto != nullptr && howto->special_function != nullptr) {
    // Backing up by data_start_offset gives the howto's function a pointer that can be indexed
    // from the start of the section.
    const olib_reloc_status cont = howto->special_function(
        obj, reloc, symbol, static_cast<uint8_t *>(data_start) - data_start_offset, input_section, obj, error_message);
    if (cont != olib_reloc_continue) return cont;
  }
  if (olib_is_abs_section(symbol->section)) {
    reloc->address += input_section->output_offset;
    return olib_reloc_ok;
  }
  const uint64_t octets = reloc->address * olib_octets_per_byte(obj, input_section);
  if (!olib_reloc_offset_in_range(howto, obj, input_section, octets)) return olib_reloc_outofrange;

  uint64_t relocation = olib_is_com_section(symbol->section) ? 0 : symbol->value;
  relocation += symbol_output_base(obj, symbol, howto->partial_inplace) + static_cast<uint64_t>(reloc->addend);

  if (howto->pc_relative) {
    relocation -= place_base(input_section);
    // Unlike in olib_perform_relocation, the address is taken off only when the value goes into
    // the contents; an addend kept in the record leaves it out.
    if (howto->pcrel_offset && howto->partial_inplace) relocation -= reloc->address;
  }

  if (!move_to_output(obj, reloc, howto, input_section, relocation, std::strcmp(obj->target->name, "coff-z8k") == 0))
    return flag;

  if (howto->complain_on_overflow != complain_overflow_dont)
    flag = olib_check_overflow(static_cast<complain_overflow>(howto->complain_on_overflow), howto->bitsize,
                               howto->rightshift, olib_arch_bits_per_address(obj), relocation);

  relocation >>= howto->rightshift;
  relocation <<= howto->bitpos;
  // octets counts from the section's start, so with a data_start_offset of 0x100 a field at 0x120
  // is patched at octet 0x20 of the buffer.
  apply_reloc(obj, static_cast<uint8_t *>(data_start) + (octets - data_start_offset), howto, relocation);
  return flag;
}

// Here value is the symbol's final address, while address counts from the start of the input
// section, as contents does. Out of range leaves the contents unchanged.
olib_reloc_status _olib_final_link_relocate(const olib_howto *howto, olib *input_obj, olib_section *input_section,
                                            uint8_t *contents, uint64_t address, uint64_t value, int64_t addend) {
  const uint64_t octets = address * olib_octets_per_byte(input_obj, input_section);
  if (!olib_reloc_offset_in_range(howto, input_obj, input_section, octets)) return olib_reloc_outofrange;
  uint64_t relocation = value + static_cast<uint64_t>(addend);
  if (howto->pc_relative) {
    relocation -= place_base(input_section);
    if (howto->pcrel_offset) relocation -= address;
  }
  return _olib_relocate_contents(howto, input_obj, relocation, contents + octets);
}

// Overflow is judged on the sum of the relocation and the addend already in the field, not on the
// relocation alone. The field is written even when overflow is returned. The caller must have
// checked that location has room for it.
olib_reloc_status _olib_relocate_contents(const olib_howto *howto, olib *input_obj, uint64_t relocation,
                                          uint8_t *location) {
  if (howto->negate) relocation = 0 - relocation;
  uint64_t x = read_reloc(input_obj, location, howto);
  olib_reloc_status flag = olib_reloc_ok;
  if (howto->complain_on_overflow != complain_overflow_dont) {
    const unsigned rightshift = howto->rightshift;
    const unsigned bitpos = howto->bitpos;
    const uint64_t fieldmask = low_bits(howto->bitsize);
    uint64_t signmask = ~fieldmask;
    uint64_t addrmask = low_bits(olib_arch_bits_per_address(input_obj)) | (fieldmask << rightshift);
    const uint64_t a = (relocation & addrmask) >> rightshift;
    // Now a and b are on the same scale: a has lost the bits the howto drops, and b has been moved
    // down from its position in the field.
    uint64_t b = (x & howto->src_mask & addrmask) >> bitpos;
    addrmask >>= rightshift;
    switch (howto->complain_on_overflow) {
      case complain_overflow_signed:
        // The signed case adds the field's own top bit to the mask, then shares the bitfield test.
        signmask = howto->bitsize == 0 ? 0 : ~uint64_t{0} << (howto->bitsize - 1);
        [[fallthrough]];
      case complain_overflow_bitfield: {
        if ((a & signmask) != 0 && (a & signmask) != (addrmask & signmask)) flag = olib_reloc_overflow;
        // Sign-extends the in-place addend. ss is the top bit of src_mask: for 0xffff it is
        // 0x8000, so b = 0xfffc becomes 0x7ffc - 0x8000 = -4.
        const uint64_t ss = (((~howto->src_mask) >> 1) & howto->src_mask) >> bitpos;
        b = (b ^ ss) - ss;
        const uint64_t sum = a + b;
        // The sum overflows when a and b agree in a sign bit and the sum differs from them. In a
        // signed 16-bit field, 0x7000 + 0x2000 = 0x9000 flips bit 15 and is caught.
        if ((~(a ^ b) & (a ^ sum) & signmask & addrmask) != 0) flag = olib_reloc_overflow;
        break;
      }
      case complain_overflow_unsigned: {
        // Testing a and b along with the sum catches operands that are too large by themselves but
        // whose sum wraps back to a small number.
        const uint64_t sum = (a + b) & addrmask;
        if (((a | b | sum) & signmask) != 0) flag = olib_reloc_overflow;
        break;
      }
      default:
        _olib_abort("reloc", __LINE__, "_olib_relocate_contents");
    }
  }
  relocation >>= howto->rightshift;
  relocation <<= howto->bitpos;
  x = (x & ~howto->dst_mask) | (((x & howto->src_mask) + relocation) & howto->dst_mask);
  write_reloc(input_obj, x, location, howto);
  return flag;
}

// Unlike the address of _olib_final_link_relocate, off is already in octets.
olib_reloc_status _olib_clear_contents(const olib_howto *howto, olib *input_obj, olib_section *input_section,
                                       uint8_t *buf, uint64_t off) {
  if (!olib_reloc_offset_in_range(howto, input_obj, input_section, off)) return olib_reloc_outofrange;
  uint8_t *location = buf + off;
  // Only the relocated bits are cleared, so instruction bits sharing the field with them survive.
  uint64_t x = read_reloc(input_obj, location, howto) & ~howto->dst_mask;
  // A zero in .debug_ranges would end the range list early.
  if (std::strcmp(input_section->name, ".debug_ranges") == 0 && (howto->dst_mask & 1) != 0) x |= 1;
  write_reloc(input_obj, x, location, howto);
  return olib_reloc_ok;
}

const olib_howto *olib_reloc_type_lookup(olib *obj, olib_reloc_code code) {
  return obj->target->reloc_type_lookup(obj, code);
}

const olib_howto *olib_reloc_name_lookup(olib *obj, const char *name) {
  return obj->target->reloc_name_lookup(obj, name);
}

namespace {
constexpr olib_howto constructor_howto = {
    0, 2, 32, 0, 0, complain_overflow_dont, 0, 0, 0, 1, 0xffffffff, 0xffffffff, nullptr, "VRT32",
};
}  // namespace

// Knows just the constructor relocation, and that only for 32-bit addresses. Anything else gives
// null without setting an error.
const olib_howto *olib_default_reloc_type_lookup(olib *obj, olib_reloc_code code) {
  if (code == OLIB_RELOC_CTOR && olib_arch_bits_per_address(obj) == 32) return &constructor_howto;
  return nullptr;
}

const char *olib_get_reloc_code_name(olib_reloc_code code) {
  // The unsigned conversion turns a negative code into a huge index, which the bound then refuses.
  const unsigned index = static_cast<unsigned>(code);
  if (index >= olib_reloc_code_count) return nullptr;
  return olib_reloc_code_real_names[index];
}

// ---------------------------------------------------------------------------
// Generic and refusing slot fillers.

bool olib_generic_relax_section(olib *, olib_section *, olib_link_info *info, bool *again) {
  if (olib_link_relocatable(info)) info->callbacks->einfo("%P%F: --relax and -r may not be used together\n");
  *again = false;
  return true;
}

// The input section's own target does the work, as an input's format may differ from that of the
// output. Orders without an owned input section fall back on obj's target.
uint8_t *olib_get_relocated_section_contents(olib *obj, olib_link_info *info, olib_link_order *order, uint8_t *data,
                                             bool relocatable, olib_symbol **symbols) {
  olib *owner = obj;
  if (order->type == olib_indirect_link_order && order->u.indirect.section != nullptr &&
      order->u.indirect.section->owner != nullptr)
    owner = order->u.indirect.section->owner;
  return owner->target->get_relocated_section_contents(obj, info, order, data, relocatable, symbols);
}

namespace {
// Replaces the howto of a relocation against a discarded section: it
// patches nothing.
constexpr olib_howto unused_howto = {0, 0, 0, 0, 0, complain_overflow_dont, 0, 0, 0, 0, 0, 0, nullptr, "unused"};

// A relocation whose symbol lies in a section left out of the link, or (in
// a debugging section relocated outside a link) is undefined: the field is
// cleared instead of pointing somewhere meaningless.
bool reloc_to_drop(olib_link_info *info, olib_section *input_section, const olib_symbol *sym) {
  const olib_section *symsec = sym->section;
  // This test must come first: the absolute section is its own output section, so its symbols
  // would otherwise look discarded below.
  if (symsec == nullptr || olib_is_abs_section(symsec)) return false;
  // A section left out of the link has the absolute section as its output. Merged and symbols-only
  // sections can look the same without being discarded, so they are excepted.
  const bool discarded = olib_is_abs_section(symsec->output_section) && symsec->info_type != SEC_INFO_TYPE_MERGE &&
                         symsec->info_type != SEC_INFO_TYPE_JUST_SYMS;
  if (discarded) return true;
  return olib_is_und_section(symsec) && (input_section->flags & SEC_DEBUGGING) != 0 &&
         info->output == info->inputs;
}
}  // namespace

// Reads the section into data, applies each relocation to it and returns the buffer, or null on
// failure. The relocs array is only a list of pointers and is freed on every way out once
// allocated; the records it points to live on, which lets relocatable output keep them.
uint8_t *olib_generic_get_relocated_section_contents(olib *output, olib_link_info *info, olib_link_order *order,
                                                     uint8_t *data, bool relocatable, olib_symbol **symbols) {
  olib_section *input_section = order->u.indirect.section;
  olib *input = input_section->owner;
  const int64_t reloc_size = olib_get_reloc_upper_bound(input, input_section);
  if (reloc_size < 0) return nullptr;
  if (!olib_get_full_section_contents(input, input_section, &data) || data == nullptr) return nullptr;
  if (reloc_size == 0) return data;

  auto **relocs = static_cast<olib_reloc **>(olib_malloc(static_cast<uint64_t>(reloc_size)));
  if (relocs == nullptr) return nullptr;
  const int64_t reloc_count = olib_canonicalize_reloc(input, input_section, relocs, symbols);
  if (reloc_count < 0) {
    std::free(relocs);
    return nullptr;
  }
  const unsigned opb = olib_octets_per_byte(input, input_section);
  for (int64_t i = 0; i < reloc_count && relocs[i] != nullptr; i++) {
    olib_reloc *reloc = relocs[i];
    // Both pointers are followed below, so a relocation without a symbol ends the work here.
    if (reloc->sym_ptr_ptr == nullptr || *reloc->sym_ptr_ptr == nullptr) {
      info->callbacks->einfo("%X%P: %pB(%pA): error: relocation for offset %V has no value\n", output,
                             input_section, reloc->address);
      std::free(relocs);
      return nullptr;
    }
    olib_symbol *sym = *reloc->sym_ptr_ptr;
    const char *error_message = nullptr;
    olib_reloc_status status;
    if (reloc_to_drop(info, input_section, sym)) {
      // Clearing needs the real howto for the field's size and mask, so it must come before the
      // howto is replaced.
      if (reloc->howto != nullptr)
        _olib_clear_contents(reloc->howto, input, input_section, data, reloc->address * opb);
      // Aimed at the absolute symbol with no addend, the record stays harmless if relocatable
      // output carries it along.
      reloc->sym_ptr_ptr = &olib_abs_section_ptr->symbol;
      reloc->addend = 0;
      reloc->howto = &unused_howto;
      status = olib_reloc_ok;
    } else {
      status = olib_perform_relocation(input, reloc, data, input_section, relocatable ? output : nullptr,
                                       &error_message);
    }
    if (relocatable) {
      olib_section *os = input_section->output_section;
      // reloc_count doubles as the fill index, so the output section's array must already have
      // room for the relocations of all its inputs. The record is added before its status is
      // looked at.
      olib_rare(os).orelocation[os->reloc_count++] = reloc;
    }
    switch (status) {
      case olib_reloc_ok: break;
      // Undefined, dangerous and overflowing relocations are reported and the loop goes on, so one
      // pass can show several. Out of range and unsupported ones give up the section.
      case olib_reloc_undefined:
        info->callbacks->undefined_symbol(info, sym->name, input, input_section, reloc->address, true);
        break;
      case olib_reloc_dangerous:
        OLIB_ASSERT(error_message != nullptr);
        info->callbacks->reloc_dangerous(info, error_message != nullptr ? error_message : "", input, input_section,
                                         reloc->address);
        break;
      case olib_reloc_overflow:
        info->callbacks->reloc_overflow(info, nullptr, sym->name, reloc->howto->name, reloc->addend, input,
                                        input_section, reloc->address);
        break;
      case olib_reloc_outofrange:
        info->callbacks->einfo("%X%P: %pB(%pA): relocation \"%pR\" goes out of range\n", input, input_section,
                               reloc);
        std::free(relocs);
        return nullptr;
      case olib_reloc_notsupported:
        info->callbacks->einfo("%X%P: %pB(%pA): relocation \"%pR\" is not supported\n", input, input_section,
                               reloc);
        std::free(relocs);
        return nullptr;
      default:
        info->callbacks->einfo("%X%P: %pB(%pA): relocation \"%pR\" returns an unrecognized value %x\n", input,
                               input_section, reloc, status);
        break;
    }
  }
  std::free(relocs);
  return data;
}

bool olib_generic_gc_sections(olib *, olib_link_info *) { return true; }
bool olib_generic_merge_sections(olib *, olib_link_info *) { return true; }

// A null finfo means no flags were asked for, which succeeds; a request for flags is refused with
// a message.
bool olib_generic_lookup_section_flags(olib_link_info *, olib_flag_info *finfo, olib_section *) {
  if (finfo != nullptr) {
    _olib_error_handler("INPUT_SECTION_FLAGS are not supported");
    return false;
  }
  return true;
}

// The section keeps the caller's array rather than a copy, so the array must outlive that use.
// Null relocs for a section without a rare record allocate nothing and leave the count at 0.
void _olib_generic_set_reloc(olib *, olib_section *sec, olib_reloc **relocs, unsigned count) {
  // Without memory for the record the section keeps no relocations (the
  // error is set).
  olib_section_rare *rare = relocs != nullptr || sec->rare != nullptr ? olib_section_rare_make(sec) : nullptr;
  if (rare != nullptr) rare->orelocation = relocs;
  sec->reloc_count = rare != nullptr ? count : 0;
}

// Returns false in every case, after setting the error, so a caller can pass the result straight
// on.
bool _olib_unrecognized_reloc(olib *obj, olib_section *sec, unsigned type) {
  _olib_error_handler("%pB: unrecognized relocation type %#x in section `%pA'", obj, type, sec);
  _olib_error_handler("is this version of the linker - %s - out of date ?", olib_version_string);
  olib_set_error(olib_error_bad_value);
  return false;
}

const olib_howto *_olib_norelocs_olib_reloc_type_lookup(olib *, olib_reloc_code) {
  olib_set_error(olib_error_invalid_operation);
  return nullptr;
}

const olib_howto *_olib_norelocs_olib_reloc_name_lookup(olib *, const char *) {
  olib_set_error(olib_error_invalid_operation);
  return nullptr;
}

int64_t _olib_nodynamic_canonicalize_dynamic_reloc(olib *, olib_reloc **, olib_symbol **) {
  olib_set_error(olib_error_invalid_operation);
  return -1;
}

// Even with no relocations there must be room for one pointer, because
// _olib_norelocs_canonicalize_reloc stores a terminating null.
int64_t _olib_norelocs_get_reloc_upper_bound(olib *, olib_section *) { return sizeof(olib_reloc *); }

int64_t _olib_norelocs_canonicalize_reloc(olib *, olib_section *, olib_reloc **relocs, olib_symbol **) {
  *relocs = nullptr;
  return 0;
}

void _olib_norelocs_set_reloc(olib *, olib_section *, olib_reloc **, unsigned) {}
