// Program properties (.note.gnu.property): parsing an object's note into
// its sorted property list, merging the lists of a link's inputs, and
// writing the merged note into the first input that carries one, so that
// the output gets exactly one note.
//
// Notes of inputs are parsed when the link first asks for them; every
// length inside a note is checked against what remains of it.
#include <cstdlib>
#include <cstring>

#include "olib/elf/elf_properties.h"
#include "olib/elf/elflink_private.h"

using namespace elfc;

namespace {

// Every property in a note is padded to this many bytes, and a stack size property's data is
// exactly this long. Callers pass the input to read a note and the output to lay one out.
unsigned property_align(olib *obj) { return get_elf_backend_data(obj)->s->elf_class == ELFCLASS64 ? 8 : 4; }

// Assigning the absolute section as output section keeps S out of the output. Null is accepted so
// that callers can pass the result of a section lookup directly.
void discard(olib_section *s) {
  if (s != nullptr) s->output_section = olib_abs_section_ptr;
}

// Merges property B of OTHER into A of FIRST, changing A in place. Either may be null, but not
// both, as the type is taken from whichever is there. True means that A changed or, when A is
// null, that B is to be added to FIRST's list.
bool elf_merge_gnu_properties(olib_link_info *info, olib *first, olib *other, elf_property *a, elf_property *b) {
  const unsigned type = a != nullptr ? a->pr_type : b->pr_type;
  const elf_backend_data *bed = get_elf_backend_data(info->output);
  auto merge = elf_hook_as<elf_merge_gnu_properties_fn>(bed->merge_gnu_properties);
  // Processor-specific types belong to the back end. One that parses such types must supply this
  // hook as well, because the switch below aborts on them.
  if (type >= GNU_PROPERTY_LOPROC && type < GNU_PROPERTY_LOUSER && merge != nullptr)
    return merge(info, first, other, a, b);
  switch (type) {
    case GNU_PROPERTY_STACK_SIZE:
      if (a != nullptr && b != nullptr) {
        // The larger stack size wins: 0x100000 in A and 0x200000 in B leave 0x200000 in A. If only
        // one side has the property, its value is kept.
        if (b->u.number > a->u.number) {
          a->u.number = b->u.number;
          return true;
        }
        return false;
      }
      return a == nullptr;
    // This property has no value, only presence, so one input carrying it is enough: true with a
    // null A makes merge_one add it.
    case GNU_PROPERTY_NO_COPY_ON_PROTECTED:
      return a == nullptr;
    default:
      _olib_abort("elf-properties", __LINE__, __func__);
  }
}

// Parses the .note.gnu.property section of an input not parsed yet.
void parse_input_notes(olib *obj) {
  olib_section *s = olib_get_section_by_name(obj, ".note.gnu.property");
  // The note is parsed once for each object, however often the link or a copy asks. The mark is
  // set before the contents are read, so a section that cannot be read is not tried again.
  if (s == nullptr || elf_tdata(obj)->properties_read) return;
  elf_tdata(obj)->properties_read = true;
  uint8_t *contents = nullptr;
  if (!olib_malloc_and_get_section(obj, s, &contents)) return;
  const olib_target *t = obj->target;
  const uint64_t size = s->size;
  uint64_t off = 0;
  // 16 bytes are the 12-byte note header and the 4-byte name "GNU" with its terminator. Testing
  // size first keeps size - 16 from wrapping below zero.
  while (size >= 16 && off <= size - 16) {
    elf_internal_note note{};
    note.namesz = t->get_32(contents + off);
    note.descsz = t->get_32(contents + off + 4);
    note.type = t->get_32(contents + off + 8);
    // Offset of the descriptor from the start of the note, with the name padded to 4 bytes: a
    // namesz of 4 gives 16.
    const uint64_t descoff = (12 + note.namesz + 3) & ~uint64_t(3);
    // Each length is compared with the bytes left, and descoff is checked before it is subtracted,
    // so no difference here can wrap. A note that does not fit ends the walk.
    if (note.namesz > size - off - 12 || descoff > size - off || note.descsz > size - off - descoff) break;
    note.namedata = reinterpret_cast<char *>(contents + off + 12);
    note.descdata = reinterpret_cast<char *>(contents + off + descoff);
    // Four bytes are compared, so the terminator must match too. A note that fails to parse marks
    // the object corrupt, which later makes the link drop its section, and the walk goes on with
    // the next note.
    if (note.namesz == 4 && std::memcmp(note.namedata, "GNU", 4) == 0 && note.type == NT_GNU_PROPERTY_TYPE_0)
      if (!_olib_elf_parse_gnu_properties(obj, &note)) elf_tdata(obj)->properties_corrupt = true;
    const unsigned align = property_align(obj);
    // The next note starts at the class's alignment: a descriptor of 12 bytes at offset 16 ends at
    // 28, which a 64-bit object rounds up to 32 and a 32-bit one leaves at 28.
    const uint64_t next = (descoff + note.descsz + align - 1) & ~uint64_t(align - 1);
    if (next == 0 || next > size - off) break;
    off += next;
  }
  std::free(contents);
}

bool is_number(const elf_property *p) { return p->pr_kind == property_number; }

// Bytes of a note holding LIST's properties with alignment ALIGN.
uint64_t note_size(const elf_property_list *list, unsigned align) {
  // Starts with the header and name, then adds 8 bytes of type and length and the padded data for
  // each property not removed. In a 64-bit note a stack size takes it from 16 to 32, and a
  // property without data then to 40. The steps must match those of elf_write_gnu_properties,
  // which aborts if the space runs out.
  uint64_t size = 16;
  for (const elf_property_list *l = list; l != nullptr; l = l->next) {
    if (l->property.pr_kind == property_remove) continue;
    const unsigned datasz = l->property.pr_type == GNU_PROPERTY_STACK_SIZE ? align : l->property.pr_datasz;
    size = (size + 8 + datasz + align - 1) & ~uint64_t(align - 1);
  }
  return size;
}

}  // namespace

void _olib_elf_read_input_properties(olib *obj) { parse_input_notes(obj); }

// Returns the address of the list head, not the head itself, so that callers can insert in front,
// unlink the first entry or empty the list.
elf_property_list **elf_properties(olib *obj) {
  return reinterpret_cast<elf_property_list **>(&elf_tdata(obj)->properties);
}

// Finds the property of the given type or inserts one, keeping the list sorted by ascending type
// with one entry for each type. It never returns null: running out of memory ends the program.
// Callers recognise a fresh entry by its kind, property_unknown, and must set kind and value
// themselves.
elf_property *_olib_elf_get_property(olib *obj, unsigned type, unsigned datasz) {
  if (obj->target->flavour != olib_target_elf_flavour) _olib_abort("elf-properties", __LINE__, __func__);
  elf_property_list **pp = elf_properties(obj);
  // pp walks the links instead of the entries, so inserting at the head, in the middle and at the
  // end is the same step. Looking for type 2 in a list of 1 and 5 stops at the link to 5.
  for (; *pp != nullptr; pp = &(*pp)->next) {
    elf_property *p = &(*pp)->property;
    if (p->pr_type == type) {
      // The data size of an existing entry only grows, so it has room for the largest size asked
      // for.
      if (datasz > p->pr_datasz) p->pr_datasz = datasz;
      return p;
    }
    if (p->pr_type > type) break;
  }
  auto *l = static_cast<elf_property_list *>(olib_zalloc(obj, sizeof(elf_property_list)));
  if (l == nullptr) {
    _olib_error_handler("%pB: out of memory in _olib_elf_get_property", obj);
    std::exit(1);
  }
  l->property.pr_type = type;
  l->property.pr_datasz = datasz;
  l->next = *pp;
  *pp = l;
  return &l->property;
}

// Adds the properties of one note to the object's list. False means the note is corrupt, and the
// caller records that; a type that is merely unknown is warned about and skipped.
bool _olib_elf_parse_gnu_properties(olib *obj, elf_internal_note *note) {
  const unsigned align = property_align(obj);
  const auto *ptr = reinterpret_cast<const uint8_t *>(note->descdata);
  const auto *end = ptr + note->descsz;
  const olib_target *t = obj->target;
  const elf_backend_data *bed = get_elf_backend_data(obj);
  // A descriptor holds at least one 8-byte property header, and as every property is padded, its
  // length is a multiple of the alignment.
  if (note->descsz < 8 || note->descsz % align != 0) {
  bad_size:
    _olib_error_handler("warning: %pB: corrupt GNU_PROPERTY_TYPE (%ld) size: %#lx", obj, long(note->type),
                        (unsigned long)note->descsz);
    return false;
  }
  while (ptr != end) {
    if (end - ptr < 8) goto bad_size;
    const unsigned type = unsigned(t->get_32(ptr));
    const unsigned datasz = unsigned(t->get_32(ptr + 4));
    ptr += 8;
    // The data must lie inside the descriptor before anything reads it. On failure the whole list
    // is emptied, including what earlier properties had added.
    if (datasz > uint64_t(end - ptr)) {
      _olib_error_handler("warning: %pB: corrupt GNU_PROPERTY_TYPE (%ld) type (0x%x) datasz: 0x%x", obj,
                          long(note->type), type, datasz);
      *elf_properties(obj) = nullptr;
      return false;
    }
    bool unsupported = false;
    if (type >= GNU_PROPERTY_LOPROC) {
      if (bed->elf_machine_code == 0) {
        // A generic back end knows no processor's properties.
      } else if (type < GNU_PROPERTY_LOUSER && bed->parse_gnu_properties != nullptr) {
        auto parse = elf_hook_as<elf_parse_gnu_properties_fn>(bed->parse_gnu_properties);
        // The back end judges its own types. A corrupt one empties the list and fails the note,
        // while an ignored one only leads to the warning below.
        elf_property_kind kind = parse(obj, type, ptr, datasz);
        if (kind == property_corrupt) {
          *elf_properties(obj) = nullptr;
          return false;
        }
        unsupported = kind == property_ignored;
      } else {
        unsupported = true;
      }
    } else if (type == GNU_PROPERTY_STACK_SIZE) {
      // The stack size is one word of the object's class, 8 bytes in a 64-bit object and 4 in a
      // 32-bit one, so the read below has just these two widths to choose from.
      if (datasz != align) {
        _olib_error_handler("warning: %pB: corrupt stack size: 0x%x", obj, datasz);
        *elf_properties(obj) = nullptr;
        return false;
      }
      elf_property *p = _olib_elf_get_property(obj, type, datasz);
      p->u.number = datasz == 8 ? t->get_64(ptr) : t->get_32(ptr);
      p->pr_kind = property_number;
    } else if (type == GNU_PROPERTY_NO_COPY_ON_PROTECTED) {
      if (datasz != 0) {
        _olib_error_handler("warning: %pB: corrupt no copy on protected size: 0x%x", obj, datasz);
        *elf_properties(obj) = nullptr;
        return false;
      }
      // There is no data to store, but the kind must still be property_number, or the writer would
      // abort on the entry. The flag set next is what the link setup reads at its end.
      _olib_elf_get_property(obj, type, datasz)->pr_kind = property_number;
      elf_tdata(obj)->has_no_copy_on_protected = true;
    } else {
      unsupported = true;
    }
    if (unsupported)
      _olib_error_handler("warning: %pB: unsupported GNU_PROPERTY_TYPE (%ld) type: 0x%x", obj, long(note->type),
                          type);
    // Steps over the data with its padding: 4 bytes of data in a 64-bit note take 8.
    const uint64_t step = (uint64_t(datasz) + align - 1) & ~uint64_t(align - 1);
    if (step > uint64_t(end - ptr)) break;
    ptr += step;
  }
  return true;
}

namespace {

// Merges OTHER's list into FIRST's.
void merge_one(olib_link_info *info, olib *first, olib *other, elf_property_list **other_list) {
  // Works in two passes. The first goes through FIRST's properties and unlinks each one's
  // counterpart from OTHER's list; what remains there exists only in OTHER and is handled by the
  // second. OTHER_LIST may be empty, which lets the merge see that OTHER lacks a property.
  const bool map = info->has_map_file;
  elf_property_list **pp = elf_properties(first);
  while (*pp != nullptr) {
    elf_property *p = &(*pp)->property;
    if (p->pr_kind == property_remove) {
      pp = &(*pp)->next;
      continue;
    }
    const bool number = is_number(p);
    // Saved because the merge overwrites the value in place and the map file reports both the old
    // and the new one.
    const uint64_t old = p->u.number;
    elf_property *b = nullptr;
    for (elf_property_list **q = other_list; *q != nullptr; q = &(*q)->next)
      if ((*q)->property.pr_type == p->pr_type) {
        b = &(*q)->property;
        *q = (*q)->next;
        break;
      }
    (void)elf_merge_gnu_properties(info, first, other, p, b);
    // Only a back end's merge hook marks a property as removed; the generic rules do not. The
    // entry is unlinked, and pp stays where it is because it already leads to the next one.
    if (p->pr_kind == property_remove) {
      if (map) {
        if (number && b != nullptr)
          info->callbacks->minfo("Removed property %W to merge %pB (0x%v) and %pB (0x%v)\n", (uint64_t)p->pr_type,
                                 first, old, other, b->u.number);
        else if (number)
          info->callbacks->minfo("Removed property %W to merge %pB (0x%v) and %pB (not found)\n",
                                 (uint64_t)p->pr_type, first, old, other);
        else if (b != nullptr)
          info->callbacks->minfo("Removed property %W to merge %pB and %pB\n", (uint64_t)p->pr_type, first, other);
        else
          info->callbacks->minfo("Removed property %W to merge %pB and %pB (not found)\n", (uint64_t)p->pr_type,
                                 first, other);
      }
      *pp = (*pp)->next;
      continue;
    }
    // The map mentions a number if the merge changed it or if the two inputs disagreed, even when
    // FIRST's value stands. Equal values pass silently.
    if (number && map) {
      if (b != nullptr && (p->u.number != old || p->u.number != b->u.number))
        info->callbacks->minfo("Updated property %W (0x%v) to merge %pB (0x%v) and %pB (0x%v)\n",
                               (uint64_t)p->pr_type, p->u.number, first, old, other, b->u.number);
      else if (b == nullptr && p->u.number != old)
        info->callbacks->minfo("Updated property %W (%v) to merge %pB (0x%v) and %pB (not found)\n",
                               (uint64_t)p->pr_type, p->u.number, first, old, other);
    }
    pp = &(*pp)->next;
  }
  for (elf_property_list *q = *other_list; q != nullptr; q = q->next) {
    elf_property *b = &q->property;
    // A null first property asks whether one found only in OTHER should be taken over.
    if (elf_merge_gnu_properties(info, first, other, nullptr, b)) {
      if (b->pr_type == GNU_PROPERTY_NO_COPY_ON_PROTECTED) elf_tdata(first)->has_no_copy_on_protected = true;
      elf_property *added = _olib_elf_get_property(first, b->pr_type, b->pr_datasz);
      // The entry must be a fresh one. Any other kind would mean that the first pass missed a pair
      // of the same type, and the copy would overwrite a merged value.
      if (added->pr_kind != property_unknown) _olib_abort("elf-properties", __LINE__, __func__);
      *added = *b;
    } else {
      elf_property_list *f = *elf_properties(first);
      while (f != nullptr && f->property.pr_type != b->pr_type) f = f->next;
      // When the merge refuses OTHER's property, FIRST may hold that type only as a removed entry.
      if (f != nullptr && f->property.pr_kind != property_remove) _olib_abort("elf-properties", __LINE__, __func__);
      if (f == nullptr && map) {
        if (is_number(b))
          info->callbacks->minfo("Removed property %W to merge %pB (not found) and %pB (0x%v)\n",
                                 (uint64_t)b->pr_type, first, other, b->u.number);
        else
          info->callbacks->minfo("Removed property %W to merge %pB and %pB\n", (uint64_t)b->pr_type, first, other);
      }
    }
  }
}

// The flavour has to be tested before an input's ELF data is used, since inputs of a link may have
// other formats.
bool elf_input(olib *in) { return in->target->flavour == olib_target_elf_flavour && in->format == olib_object; }

}  // namespace

// Collects the inputs' properties, merges them into one input and replaces that input's note
// section with the result. Returns the input holding the note, or null if the output gets none.
// The first loop must finish before the second starts, because the merge needs every input parsed
// and the receiving input chosen.
olib *_olib_elf_link_setup_gnu_properties(olib_link_info *info) {
  const elf_backend_data *obed = get_elf_backend_data(info->output);
  const unsigned out_class = obed->s->elf_class;
  olib *first = nullptr;
  bool present = false;
  for (olib *in = info->inputs; in != nullptr; in = in->link_next) {
    if (!elf_input(in) || (in->flags & OLIB_DYNAMIC) != 0) continue;
    parse_input_notes(in);
    if (*elf_properties(in) == nullptr) {
      // A note reported corrupt is not copied into the output as it is.
      if (elf_tdata(in)->properties_corrupt) discard(olib_get_section_by_name(in, ".note.gnu.property"));
      continue;
    }
    // Set even for an input of another machine or class, which cannot become the receiver. The
    // second loop then still runs to discard such notes, although there may be nothing to merge
    // into.
    present = true;
    const elf_backend_data *ibed = get_elf_backend_data(in);
    // The receiver must match the output's machine and class and own a note section, since that
    // section carries the merged note.
    if (first == nullptr && ibed->elf_machine_code == obed->elf_machine_code && ibed->s->elf_class == out_class &&
        olib_get_section_by_name(in, ".note.gnu.property") != nullptr)
      first = in;
  }
  if (!present) return nullptr;
  info->callbacks->minfo("\n");
  info->callbacks->minfo("Merging program properties\n");
  info->callbacks->minfo("\n");
  for (olib *in = info->inputs; in != nullptr; in = in->link_next) {
    if (in == first || (in->flags & (OLIB_DYNAMIC | OLIB_PLUGIN | OLIB_LINKER_CREATED)) != 0) continue;
    // A local copy of the list head. Matching entries may be unlinked through it, while the
    // input's own head stays non-null and still tells the test below that its note has to be
    // discarded.
    elf_property_list *other = nullptr;
    const bool same_machine = elf_input(in) && get_elf_backend_data(in)->elf_machine_code == obed->elf_machine_code;
    if (same_machine) other = *elf_properties(in);
    // Also called for inputs without properties or of another format: a back end may have to drop
    // a property that not every input has.
    if (first != nullptr) merge_one(info, first, in, &other);
    if (elf_input(in) && (*elf_properties(in) != nullptr || elf_tdata(in)->properties_corrupt))
      discard(olib_get_section_by_name(in, ".note.gnu.property"));
  }
  if (first == nullptr) return nullptr;
  olib_section *sec = olib_get_section_by_name(first, ".note.gnu.property");
  OLIB_ASSERT(sec != nullptr);
  if (sec == nullptr) return nullptr;
  const unsigned align = property_align(info->output);
  // A stack size given for the link creates the property or raises it, but never lowers a larger
  // one from the inputs.
  if (info->stack_size > 0) {
    elf_property *p = _olib_elf_get_property(first, GNU_PROPERTY_STACK_SIZE, align);
    if (p->pr_kind == property_unknown || p->u.number < uint64_t(info->stack_size)) {
      p->u.number = uint64_t(info->stack_size);
      p->pr_kind = property_number;
    }
  } else if (*elf_properties(first) == nullptr) {
    discard(sec);
    return nullptr;
  }
  // The back end gets the address of the list head and may change or empty the list, which is why
  // emptiness is tested again afterwards.
  if (auto fixup = elf_hook_as<elf_fixup_gnu_properties_fn>(obed->fixup_gnu_properties))
    fixup(info, elf_properties(first));
  if (*elf_properties(first) == nullptr) {
    discard(sec);
    return nullptr;
  }
  const uint64_t size = note_size(*elf_properties(first), align);
  auto *contents = static_cast<uint8_t *>(olib_zalloc(first, size));
  if (contents == nullptr) return nullptr;
  elf_write_gnu_properties(first, contents, *elf_properties(first), unsigned(size), align);
  // The merged note can be longer or shorter than the one read, so both sizes follow the new
  // buffer, and the flag marks the contents as held in memory instead of in the input file.
  sec->size = size;
  sec->rawsize = size;
  sec->contents = contents;
  sec->flags |= SEC_IN_MEMORY;
  if (elf_tdata(first)->has_no_copy_on_protected) info->extern_protected_data = 0;
  return first;
}

// Writes the note in OBJ's byte order. SIZE must come from note_size for the same list and
// alignment, and CONTENTS must be zeroed, because padding is skipped and not written.
void elf_write_gnu_properties(olib *obj, uint8_t *contents, elf_property_list *list, unsigned size,
                              unsigned align_size) {
  const olib_target *t = obj->target;
  t->put_32(4, contents);
  // The descriptor length leaves out the header and name: a 32-bit note with only a stack size has
  // 28 bytes in all and a descriptor of 12.
  t->put_32(size - 16, contents + 4);
  t->put_32(NT_GNU_PROPERTY_TYPE_0, contents + 8);
  std::memcpy(contents + 12, "GNU", 4);
  uint64_t off = 16;
  for (elf_property_list *l = list; l != nullptr; l = l->next) {
    const elf_property &p = l->property;
    if (p.pr_kind == property_remove) continue;
    const unsigned datasz = p.pr_type == GNU_PROPERTY_STACK_SIZE ? align_size : p.pr_datasz;
    // Only numbers of 0, 4 or 8 bytes can be written. The last test stops before a property would
    // run past the buffer.
    if (p.pr_kind != property_number || (datasz != 0 && datasz != 4 && datasz != 8) || off + 8 + datasz > size)
      _olib_abort("elf-properties", __LINE__, __func__);
    t->put_32(p.pr_type, contents + off);
    t->put_32(datasz, contents + off + 4);
    if (datasz == 4) t->put_32(p.u.number, contents + off + 8);
    if (datasz == 8) t->put_64(p.u.number, contents + off + 8);
    off = (off + 8 + datasz + align_size - 1) & ~uint64_t(align_size - 1);
  }
}

// A copy into an object of the other class rewrites the note: a stack size
// and the padding of every property follow the output's word size.
uint64_t _olib_elf_convert_gnu_property_size(olib *input, olib *output) {
  // The properties come from the input and the alignment from the output: a note with only a stack
  // size shrinks from 32 to 28 bytes when copied from 64-bit to 32-bit.
  parse_input_notes(input);
  return note_size(*elf_properties(input), property_align(output));
}

// Replaces the section contents in *PTR with the note laid out for OUTPUT. The buffer must come
// from malloc, as it may be freed and replaced here; the caller owns whichever one *PTR holds
// afterwards.
bool _olib_elf_convert_gnu_properties(olib *input, olib_section *isec, olib *output, uint8_t **ptr,
                                      uint64_t *ptr_size) {
  parse_input_notes(input);
  // Kept as a power of two because the section stores its alignment that way; 1 << 3 gives the 8
  // bytes of a 64-bit note.
  const unsigned align_shift = get_elf_backend_data(output)->s->elf_class == ELFCLASS64 ? 3 : 2;
  olib_section *osec = isec->output_section;
  if (osec == nullptr) {
    olib_set_error(olib_error_invalid_operation);
    return false;
  }
  osec->alignment_power = align_shift;
  const uint64_t size = osec->size;
  elf_property_list *list = *elf_properties(input);
  // The output section was sized for this note; anything smaller could not
  // hold it.
  if (size < note_size(list, 1u << align_shift) || size > UINT32_MAX) {
    olib_set_error(olib_error_bad_value);
    return false;
  }
  uint8_t *contents = *ptr;
  // The old buffer is reused if the new note fits into the input section's size. Otherwise the new
  // one is allocated before the old is freed, so a failed allocation leaves *PTR as it was.
  if (size > isec->size || contents == nullptr) {
    contents = static_cast<uint8_t *>(olib_malloc(size));
    if (contents == nullptr) return false;
    std::free(*ptr);
    *ptr = contents;
  }
  // The old bytes can go because the values were already parsed into the list. Clearing them also
  // zeroes the padding the writer skips and any room after the last property.
  std::memset(contents, 0, size);
  *ptr_size = size;
  elf_write_gnu_properties(output, contents, list, unsigned(size), 1u << align_shift);
  return true;
}
