// Object attributes: the per-object tables of the processor vendor and of
// the "gnu" vendor, the attribute section they are written to, and the
// parser that fills them from an input's attribute section.
//
// Section layout: "A", then per vendor with non-default attributes a
// subsection { u32 length, vendor name NUL, ULEB128 Tag_File, u32 size,
// attributes }, where each attribute is a ULEB128 tag followed by a ULEB128
// integer and/or a NUL-terminated string, as the tag's kind says.
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "olib/elf/elf_olib.h"
#include "olib/olib_link.h"

namespace {

// The processor vendor's name comes from the backend and can be null. vendor_obj_attr_size then
// reports 0, and that makes write_vendor_section return before it measures the name.
const char *vendor_name(olib *obj, int vendor) {
  return vendor == OBJ_ATTR_PROC ? get_elf_backend_data(obj)->obj_attrs_vendor : "gnu";
}

// Counts one byte for each started group of seven bits, so it must agree with write_uleb128. For
// 300, the first shift leaves 2 and the second leaves 0, giving 2 bytes; 0 still takes 1 byte.
unsigned uleb128_size(uint64_t value) {
  unsigned size = 1;
  while (value >>= 7) ++size;
  return size;
}

// Emits the low seven bits first and sets the top bit on every byte but the last. 300 becomes 0xac
// 0x02. The test comes after the store so that 0 is written as one zero byte. Returns the position
// just past the number.
unsigned char *write_uleb128(unsigned char *p, uint64_t value) {
  do {
    unsigned char byte = value & 0x7f;
    value >>= 7;
    if (value != 0) byte |= 0x80;
    *p++ = byte;
  } while (value != 0);
  return p;
}

// Decides which attributes are left out of the section; the size pass and the write pass both ask
// here, which keeps them in step. An attribute flagged as an error is dropped whatever its value.
// ATTR_TYPE_FLAG_NO_DEFAULT keeps one that is zero or empty, and an attribute with no type flags
// counts as default.
bool is_default_attr(const elf_obj_attribute *attr) {
  if (attr->type & ATTR_TYPE_FLAG_ERROR) return true;
  if ((attr->type & ATTR_TYPE_FLAG_INT_VAL) && attr->i != 0) return false;
  if ((attr->type & ATTR_TYPE_FLAG_STR_VAL) && attr->s && *attr->s) return false;
  if (attr->type & ATTR_TYPE_FLAG_NO_DEFAULT) return false;
  return true;
}

// Has to mirror write_obj_attribute byte for byte, because the buffer is sized from this sum. Tag
// 4 with integer 300 takes 1 + 2 = 3 bytes.
uint64_t obj_attr_size(unsigned tag, const elf_obj_attribute *attr) {
  if (is_default_attr(attr)) return 0;
  uint64_t size = uleb128_size(tag);
  if (attr->type & ATTR_TYPE_FLAG_INT_VAL) size += uleb128_size(attr->i);
  if (attr->type & ATTR_TYPE_FLAG_STR_VAL) size += std::strlen(attr->s) + 1;
  return size;
}

unsigned char *write_obj_attribute(unsigned char *p, unsigned tag, const elf_obj_attribute *attr) {
  if (is_default_attr(attr)) return p;
  p = write_uleb128(p, tag);
  if (attr->type & ATTR_TYPE_FLAG_INT_VAL) p = write_uleb128(p, attr->i);
  // When a tag carries both values, the integer precedes the string. The parser reads them back in
  // that same order.
  if (attr->type & ATTR_TYPE_FLAG_STR_VAL) {
    size_t length = std::strlen(attr->s) + 1;
    std::memcpy(p, attr->s, length);
    p += length;
  }
  return p;
}

// Returns the whole subsection length, header included, or 0 when each attribute is default so
// that no empty header appears. For "gnu" with one two-byte attribute, that is 2 + 10 + 3 = 15.
uint64_t vendor_obj_attr_size(olib *obj, int vendor) {
  const char *name = vendor_name(obj, vendor);
  if (!name) return 0;
  elf_obj_data *t = elf_tdata(obj);
  uint64_t size = 0;
  // Slots 0 and 1 of a row are never counted or written; write_vendor_section and the copy loop
  // start at 2 as well.
  for (int tag = 2; t->known_obj_attributes != nullptr && tag < NUM_KNOWN_OBJ_ATTRIBUTES; ++tag)
    size += obj_attr_size(unsigned(tag), &t->known_obj_attributes[vendor][tag]);
  for (elf_obj_attribute_list *node = t->other_obj_attributes[vendor]; node; node = node->next)
    size += obj_attr_size(node->tag, &node->attr);
  // <size> <vendor_name> NUL 0x1 <size>
  return size ? size + 10 + std::strlen(name) : 0;
}

unsigned char *write_vendor_section(olib *obj, unsigned char *p, int vendor) {
  uint64_t size = vendor_obj_attr_size(obj, vendor);
  if (size == 0) return p;
  const char *name = vendor_name(obj, vendor);
  size_t name_size = std::strlen(name) + 1;
  obj->target->put_32(size, p);
  std::memcpy(p + 4, name, name_size);
  p += 4 + name_size;
  *p++ = Tag_File;
  // The inner size counts from the Tag_File byte, so it leaves out the outer length word and the
  // vendor name. With a 15-byte "gnu" subsection it is 15 - 4 - 4 = 7: one byte of tag, four of
  // size and two of attributes.
  obj->target->put_32(size - 4 - name_size, p);
  p += 4;

  elf_obj_data *t = elf_tdata(obj);
  const elf_backend_data *bed = get_elf_backend_data(obj);
  for (int i = 2; t->known_obj_attributes != nullptr && i < NUM_KNOWN_OBJ_ATTRIBUTES; ++i) {
    // A backend may choose its own output order. The hook has to map the indices from 2 upward
    // onto the same set of tags, each once, since sizes were added up in plain tag order and a
    // repeated or omitted tag could change the total.
    int tag = bed->obj_attrs_order ? bed->obj_attrs_order(i) : i;
    if (tag < 0 || tag >= NUM_KNOWN_OBJ_ATTRIBUTES) OLIB_FAIL();
    p = write_obj_attribute(p, unsigned(tag), &t->known_obj_attributes[vendor][tag]);
  }
  for (elf_obj_attribute_list *node = t->other_obj_attributes[vendor]; node; node = node->next)
    p = write_obj_attribute(p, node->tag, &node->attr);
  return p;
}

// The attribute of a tag, made (zeroed, in tag order) when it is a listed
// tag not seen before; null when the node cannot be allocated.
elf_obj_attribute *elf_new_obj_attr(olib *obj, int vendor, unsigned tag) {
  elf_obj_data *t = elf_tdata(obj);
  // Low tags live in the fixed rows, where a repeated tag yields the same slot and later values
  // overwrite earlier ones. Higher tags go to the vendor's linked list.
  if (tag < unsigned(NUM_KNOWN_OBJ_ATTRIBUTES)) {
    elf_obj_attribute *known = _olib_elf_known_obj_attributes(obj, vendor);
    return known != nullptr ? &known[tag] : nullptr;
  }
  auto *node = static_cast<elf_obj_attribute_list *>(olib_zalloc(obj, sizeof(elf_obj_attribute_list)));
  if (!node) return nullptr;
  node->tag = tag;
  // Walks by the address of each link, so inserting at the head needs no special case. Equal tags
  // are passed over, which places a repeated tag after the earlier ones. The ascending order
  // matters: olib_elf_get_obj_attr_int stops early and the list merge walks two lists in step.
  elf_obj_attribute_list **link = &t->other_obj_attributes[vendor];
  while (*link && (*link)->tag <= tag) link = &(*link)->next;
  node->next = *link;
  *link = node;
  return &node->attr;
}

// Sets the type along with finding the slot, since the size, write and copy code all read the type
// flags to know which of the two values are meaningful.
elf_obj_attribute *attr_for(olib *obj, int vendor, unsigned tag) {
  elf_obj_attribute *attr = elf_new_obj_attr(obj, vendor, tag);
  if (attr) attr->type = _olib_elf_obj_attrs_arg_type(obj, vendor, tag);
  return attr;
}

}  // namespace

// Most objects have no attributes: the rows, more than two kilobytes, are
// made for those that do.
elf_obj_attribute *_olib_elf_known_obj_attributes(olib *obj, int vendor) {
  // Both vendors' rows come from a single zeroed allocation, so asking for either one creates
  // both. Callers that only read should test the pointer themselves, as known_attr does, to avoid
  // making rows.
  elf_obj_data *t = elf_tdata(obj);
  if (t->known_obj_attributes == nullptr) {
    t->known_obj_attributes =
        static_cast<elf_obj_attribute(*)[NUM_KNOWN_OBJ_ATTRIBUTES]>(olib_zalloc(obj, 2 * sizeof *t->known_obj_attributes));
    if (t->known_obj_attributes == nullptr) return nullptr;
  }
  return t->known_obj_attributes[vendor];
}

// Gives the value kinds of a tag, which the parser needs to know how many bytes to step over.
// Returns 0 for a processor tag when the backend has no hook.
int _olib_elf_obj_attrs_arg_type(olib *obj, int vendor, unsigned tag) {
  switch (vendor) {
    case OBJ_ATTR_PROC: {
      const elf_backend_data *bed = get_elf_backend_data(obj);
      return bed->obj_attrs_arg_type ? bed->obj_attrs_arg_type(int(tag)) : 0;
    }
    case OBJ_ATTR_GNU:
      // Tag_compatibility carries both an integer and a string, so it must be tested before the
      // parity rule. Otherwise odd "gnu" tags hold strings and even ones integers: 5 is a string,
      // 4 an integer.
      if (tag == unsigned(Tag_compatibility)) return ATTR_TYPE_FLAG_INT_VAL | ATTR_TYPE_FLAG_STR_VAL;
      return (tag & 1) != 0 ? ATTR_TYPE_FLAG_STR_VAL : ATTR_TYPE_FLAG_INT_VAL;
    default:
      OLIB_FAIL();
  }
}

// The add functions store this copy, not the caller's pointer. The parser depends on that, as it
// passes text from a local string that is gone after each attribute.
char *_olib_elf_attr_strdup(olib *obj, const char *s) {
  size_t length = std::strlen(s) + 1;
  auto *copy = static_cast<char *>(olib_alloc(obj, length));
  if (copy) std::memcpy(copy, s, length);
  return copy;
}

// An absent attribute reads as 0, the same as one explicitly set to 0. Reading never allocates the
// rows.
uint32_t olib_elf_get_obj_attr_int(olib *obj, int vendor, unsigned tag) {
  elf_obj_data *t = elf_tdata(obj);
  if (tag < unsigned(NUM_KNOWN_OBJ_ATTRIBUTES))
    return t->known_obj_attributes != nullptr ? t->known_obj_attributes[vendor][tag].i : 0;
  for (elf_obj_attribute_list *node = t->other_obj_attributes[vendor]; node; node = node->next) {
    if (node->tag == tag) return node->attr.i;
    // The list is in ascending tag order, so a larger tag means the wanted one is not there.
    if (node->tag > tag) break;
  }
  return 0;
}

void olib_elf_add_obj_attr_int(olib *obj, int vendor, unsigned tag, unsigned value) {
  if (elf_obj_attribute *attr = attr_for(obj, vendor, tag)) attr->i = value;
}

void olib_elf_add_obj_attr_string(olib *obj, int vendor, unsigned tag, const char *s) {
  if (elf_obj_attribute *attr = attr_for(obj, vendor, tag)) attr->s = _olib_elf_attr_strdup(obj, s);
}

void olib_elf_add_obj_attr_int_string(olib *obj, int vendor, unsigned tag, unsigned value, const char *s) {
  if (elf_obj_attribute *attr = attr_for(obj, vendor, tag)) {
    attr->i = value;
    attr->s = _olib_elf_attr_strdup(obj, s);
  }
}

// The extra byte is the leading 'A', counted only if some vendor has something to write. Two
// vendors of 15 bytes each would give 31.
uint64_t olib_elf_obj_attr_size(olib *obj) {
  uint64_t size = vendor_obj_attr_size(obj, OBJ_ATTR_PROC) +
                  vendor_obj_attr_size(obj, OBJ_ATTR_GNU);
  return size ? size + 1 : 0;
}

// The size must be the result of olib_elf_obj_attr_size, with no attribute changed in between. The
// final check compares it with the bytes written, after the writing is done, so the buffer must
// already be large enough.
void olib_elf_set_obj_attr_contents(olib *obj, unsigned char *buffer, uint64_t size) {
  unsigned char *p = buffer;
  *p++ = 'A';
  p = write_vendor_section(obj, p, OBJ_ATTR_PROC);
  p = write_vendor_section(obj, p, OBJ_ATTR_GNU);
  if (uint64_t(p - buffer) != size) OLIB_FAIL();
}

void _olib_elf_copy_obj_attributes(olib *input, olib *output) {
  if (!olib_is_elf(input) || !olib_is_elf(output)) return;
  elf_obj_data *in = elf_tdata(input);
  elf_obj_data *out = elf_tdata(output);
  for (int vendor = OBJ_ATTR_PROC; vendor <= OBJ_ATTR_GNU; ++vendor) {
    // An input without listed attributes copies as all zero.
    elf_obj_attribute *to_row = in->known_obj_attributes != nullptr || out->known_obj_attributes != nullptr
                                    ? _olib_elf_known_obj_attributes(output, vendor)
                                    : nullptr;
    for (int tag = 2; to_row != nullptr && tag < NUM_KNOWN_OBJ_ATTRIBUTES; ++tag) {
      static const elf_obj_attribute none{};
      const elf_obj_attribute &from = in->known_obj_attributes != nullptr ? in->known_obj_attributes[vendor][tag] : none;
      elf_obj_attribute &to = to_row[tag];
      // Type and integer are overwritten even when the input has no rows, in which case they
      // become zero.
      to.type = from.type;
      to.i = from.i;
      if (from.s && *from.s) to.s = _olib_elf_attr_strdup(output, from.s);
    }
    for (elf_obj_attribute_list *node = in->other_obj_attributes[vendor]; node; node = node->next) {
      // The mask removes flags that do not describe a value, so that only the integer, string or
      // combined kind selects a case. The add functions then derive the type afresh from the
      // output's backend.
      switch (node->attr.type & (ATTR_TYPE_FLAG_INT_VAL | ATTR_TYPE_FLAG_STR_VAL)) {
        case ATTR_TYPE_FLAG_INT_VAL:
          olib_elf_add_obj_attr_int(output, vendor, node->tag, node->attr.i);
          break;
        case ATTR_TYPE_FLAG_STR_VAL:
          olib_elf_add_obj_attr_string(output, vendor, node->tag, node->attr.s ? node->attr.s : "");
          break;
        case ATTR_TYPE_FLAG_INT_VAL | ATTR_TYPE_FLAG_STR_VAL:
          olib_elf_add_obj_attr_int_string(output, vendor, node->tag, node->attr.i, node->attr.s ? node->attr.s : "");
          break;
        default:
          OLIB_FAIL();
      }
    }
  }
}

void _olib_elf_parse_attributes(olib *obj, elf_internal_shdr *hdr) {
  if (hdr->sh_size == 0) return;
  uint64_t file_size = olib_get_file_size(obj);
  // Checked before the allocation so that a corrupt header cannot demand a huge buffer. A file
  // size of 0 turns the check off.
  if (file_size != 0 && hdr->sh_size > file_size) {
    _olib_error_handler("%pB: error: attribute section '%pA' too big: %#llx", obj, hdr->olib_section,
                        static_cast<unsigned long long>(hdr->sh_size));
    olib_set_error(olib_error_invalid_operation);
    return;
  }
  if (!hdr->olib_section) return;
  // One byte more than the section, holding a NUL, so that every string
  // can be measured without a bound of its own.
  auto *contents = static_cast<unsigned char *>(olib_malloc(hdr->sh_size + 1));
  if (!contents) return;
  if (!olib_get_section_contents(obj, hdr->olib_section, contents, 0, hdr->sh_size)) {
    std::free(contents);
    return;
  }
  const unsigned char *const end = contents + hdr->sh_size;
  contents[hdr->sh_size] = 0;
  const unsigned char *p = contents;
  const char *proc_vendor = get_elf_backend_data(obj)->obj_attrs_vendor;

  if (*p++ == 'A') {
    uint64_t len = hdr->sh_size - 1;
    // len counts the bytes left for subsections, their length words included. A stated length
    // beyond it is cut to what remains.
    while (len > 0 && end - p >= 4) {
      uint64_t section_len = obj->target->get_32(p);
      p += 4;
      if (section_len == 0) break;
      if (section_len > len) section_len = len;
      len -= section_len;
      if (section_len <= 4) {
        _olib_error_handler("%pB: error: attribute section length too small: %ld", obj, long(section_len));
        break;
      }
      section_len -= 4;
      const unsigned char *section_end = p + section_len;
      size_t name_size = strnlen(reinterpret_cast<const char *>(p), section_len) + 1;
      // Catches a name with no NUL inside the subsection, as well as one that leaves no bytes
      // after it. Past this point the name is known to be terminated, so the strcmp calls stay in
      // bounds.
      if (name_size >= section_len) break;
      int vendor = -1;
      const char *name = reinterpret_cast<const char *>(p);
      if (proc_vendor && std::strcmp(name, proc_vendor) == 0)
        vendor = OBJ_ATTR_PROC;
      else if (std::strcmp(name, "gnu") == 0)
        vendor = OBJ_ATTR_GNU;
      if (vendor < 0) {
        p = section_end;
        continue;
      }
      p += name_size;
      section_len -= name_size;
      while (section_len > 0 && p < section_end) {
        unsigned n;
        const unsigned char *tag_start = p;
        unsigned tag = unsigned(_olib_safe_read_leb128(obj, p, &n, false, section_end));
        p += n;
        if (section_end - p < 4) break;
        uint64_t subsection_len = obj->target->get_32(p);
        p += 4;
        if (subsection_len == 0) break;
        if (subsection_len > section_len) subsection_len = section_len;
        section_len -= subsection_len;
        // The size counts from the tag; one too small for its own header
        // leaves an empty body.
        const unsigned char *body_end = tag_start + subsection_len;
        if (body_end < p) body_end = p;
        if (body_end > section_end) body_end = section_end;
        // Only file-wide attributes are kept. Sub-subsections with another tag are stepped over by
        // their size.
        if (tag != unsigned(Tag_File)) {
          p = body_end;
          continue;
        }
        while (p < body_end) {
          unsigned attr_tag = unsigned(_olib_safe_read_leb128(obj, p, &n, false, body_end));
          p += n;
          int kind = _olib_elf_obj_attrs_arg_type(obj, vendor, attr_tag);
          unsigned value = 0;
          if (kind & ATTR_TYPE_FLAG_INT_VAL) {
            value = unsigned(_olib_safe_read_leb128(obj, p, &n, false, body_end));
            p += n;
          }
          if (kind & ATTR_TYPE_FLAG_STR_VAL) {
            // A string running past the sub-subsection is cut at its end.
            size_t room = size_t(body_end - p);
            size_t length = strnlen(reinterpret_cast<const char *>(p), room);
            std::string text(reinterpret_cast<const char *>(p), length);
            // Steps over the terminator only if one was found within the room left.
            p += length < room ? length + 1 : room;
            if (kind & ATTR_TYPE_FLAG_INT_VAL)
              olib_elf_add_obj_attr_int_string(obj, vendor, attr_tag, value, text.c_str());
            else
              olib_elf_add_obj_attr_string(obj, vendor, attr_tag, text.c_str());
          } else if (kind & ATTR_TYPE_FLAG_INT_VAL) {
            olib_elf_add_obj_attr_int(obj, vendor, attr_tag, value);
          } else {
            // A tag of unknown kind cannot be stepped over.
            p = body_end;
          }
        }
        p = body_end;
      }
      // Resynchronises on the next subsection even when the inner loop stopped early.
      p = section_end;
    }
  }
  std::free(contents);
}

// ---------------------------------------------------------------------------
// Merging an input's attributes into the output's.

namespace {

// The attribute of TAG of a vendor's fixed array, or null for an object
// that has no rows (all its attributes are defaults).
elf_obj_attribute *known_attr(olib *obj, int vendor, int tag) {
  auto *rows = elf_tdata(obj)->known_obj_attributes;
  return rows != nullptr ? &rows[vendor][tag] : nullptr;
}

// Compares values only, not types. A null string and an empty one count as different here.
bool same_value(const elf_obj_attribute &a, const elf_obj_attribute &b) {
  return a.i == b.i && (a.s == nullptr) == (b.s == nullptr) && (a.s == nullptr || std::strcmp(a.s, b.s) == 0);
}

// A backend without a hook accepts unknown tags. Otherwise its answer becomes the merge result.
bool handle_unknown(olib *obj, int tag) {
  auto hook = get_elf_backend_data(obj)->obj_attrs_handle_unknown;
  return hook == nullptr || hook(obj, tag);
}

}  // namespace

// Merges nothing: it only checks Tag_compatibility for each vendor, and the first conflict ends
// the link step with false. An object without rows is treated as having 0 and no string.
bool _olib_elf_merge_object_attributes(olib *input, olib_link_info *info) {
  static const elf_obj_attribute none{};
  for (int vendor = OBJ_ATTR_PROC; vendor <= OBJ_ATTR_GNU; ++vendor) {
    const elf_obj_attribute *in = known_attr(input, vendor, Tag_compatibility);
    const elf_obj_attribute *out = known_attr(info->output, vendor, Tag_compatibility);
    if (in == nullptr) in = &none;
    if (out == nullptr) out = &none;
    if (in->i != 0 && (in->s == nullptr || std::strcmp(in->s, "gnu") != 0)) {
      _olib_error_handler("error: %pB: object has vendor-specific contents that must be processed by the '%s' toolchain",
                          input, in->s != nullptr ? in->s : "");
      return false;
    }
    const bool strings_differ = (in->s == nullptr ? "" : in->s) != std::string_view(out->s == nullptr ? "" : out->s);
    // Strings matter only when the integer is nonzero. An input with 1, "gnu" is refused against
    // an output with 0, and so is the reverse.
    if (in->i != out->i || (in->i != 0 && strings_differ)) {
      _olib_error_handler("error: %pB: object tag '%d, %s' is incompatible with tag '%d, %s'", input, int(in->i),
                          in->s != nullptr ? in->s : "", int(out->i), out->s != nullptr ? out->s : "");
      return false;
    }
  }
  return true;
}

bool _olib_elf_merge_unknown_attribute_low(olib *input, olib *output, int tag) {
  static const elf_obj_attribute none{};
  const elf_obj_attribute *in = known_attr(input, OBJ_ATTR_PROC, tag);
  elf_obj_attribute *out = known_attr(output, OBJ_ATTR_PROC, tag);
  if (in == nullptr) in = &none;
  bool result = true;
  // The hook is asked once at most, about the output if it has a value, else about the input.
  if (out != nullptr && (out->i != 0 || out->s != nullptr))
    result = handle_unknown(output, tag);
  else if (in->i != 0 || in->s != nullptr)
    result = handle_unknown(input, tag);
  // Only a value on which both sides agree survives, whatever the hook answered. With no output
  // rows there is nothing to clear, and the input's value is not taken.
  if (out != nullptr && !same_value(*in, *out)) {
    out->i = 0;
    out->s = nullptr;
  }
  return result;
}

// Walks both tag-ordered lists together and leaves in the output only entries that match in tag
// and value. With input tags 70, 80 and output tags 70, 90, only 70 can remain. After a first
// refusal the hook is no longer called, but the walk goes on so that the output is still pruned.
bool _olib_elf_merge_unknown_attribute_list(olib *input, olib *output) {
  bool result = true;
  const elf_obj_attribute_list *in = elf_tdata(input)->other_obj_attributes[OBJ_ATTR_PROC];
  elf_obj_attribute_list **outp = &elf_tdata(output)->other_obj_attributes[OBJ_ATTR_PROC];
  while (in != nullptr || *outp != nullptr) {
    elf_obj_attribute_list *out = *outp;
    if (out != nullptr && (in == nullptr || out->tag < in->tag)) {
      // Only the output has it: it goes.
      if (result) result = handle_unknown(output, int(out->tag));
      *outp = out->next;
    } else if (out == nullptr || in->tag < out->tag) {
      // Only the input has it: it is not taken.
      if (result) result = handle_unknown(input, int(in->tag));
      in = in->next;
    } else {
      if (result) result = handle_unknown(output, int(out->tag));
      if (same_value(in->attr, out->attr))
        outp = &out->next;
      else
        *outp = out->next;
      in = in->next;
    }
  }
  return result;
}
