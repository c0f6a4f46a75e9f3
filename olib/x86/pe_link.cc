// What a COFF final link adds to a PE image: the header fields a loader
// needs when nothing in the link set them, and the postscript that runs
// after all sections are written: the import, import-address-table and TLS
// directories from the link's symbols, the sorted ".pdata" of an x86-64
// image and the merged ".rsrc" tree.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "olib/olib_link.h"
#include "olib/x86/coff_internal.h"

using namespace coff;

namespace {

// A symbol counts when it is defined in a section that reached the output.
const olib_link_hash_entry *counting(olib_link_info *info, const char *name) {
  const olib_link_hash_entry *h = olib_link_hash_lookup(info->hash, name, false, false, true);
  if (h == nullptr || (h->type != olib_link_hash_defined && h->type != olib_link_hash_defweak)) return nullptr;
  const olib_section *sec = h->u.def.section;
  if (sec == nullptr || sec->output_section == nullptr) return nullptr;
  return h;
}

uint64_t address_of(const olib_link_hash_entry *h) {
  return h->u.def.value + h->u.def.section->output_section->vma + h->u.def.section->output_offset;
}

// The data a section of the output got (its raw size: the padding up to
// the file alignment may not be in the file yet).
bool read_output(olib *obj, const olib_section *sec, std::vector<uint8_t> *data) {
  const uint64_t size = sec->rawsize != 0 ? std::min(sec->rawsize, sec->size) : sec->size;
  data->resize(size);
  if (size == 0) return true;
  return olib_seek(obj, sec->filepos, SEEK_SET) == 0 &&
         olib_bread(data->data(), static_cast<int64_t>(size), obj) == static_cast<int64_t>(size);
}

bool write_output(olib *obj, const olib_section *sec, const std::vector<uint8_t> &data) {
  return olib_seek(obj, sec->filepos, SEEK_SET) == 0 &&
         olib_bwrite(data.data(), static_cast<int64_t>(data.size()), obj) == static_cast<int64_t>(data.size());
}

// The ".rsrc" inputs were concatenated; a loader sees only the first tree.
// Each input's own ".rsrc" brought one tree; the padding the output put
// after a tree belongs to it. Other input sections the output placed in
// ".rsrc" are no trees: what follows the last tree is left alone.
bool merge_resources(olib *obj, olib_link_info *info) {
  olib_section *sec = olib_get_section_by_name(obj, ".rsrc");
  if (sec == nullptr || sec->rawsize == 0 || sec->filepos == 0 || !coff_data(obj)->pe) return true;
  struct piece {
    uint64_t offset, size;
  };
  std::vector<piece> pieces;
  for (olib *input = info->inputs; input != nullptr; input = input->link_next) {
    const olib_section *in = olib_get_section_by_name(input, ".rsrc");
    if (in == nullptr || in->output_section != sec || (in->flags & SEC_EXCLUDE) != 0) continue;
    pieces.push_back({in->output_offset, in->size});
  }
  if (pieces.size() < 2) return true;
  std::vector<uint64_t> sizes;
  for (size_t i = 0; i < pieces.size(); i++) {
    uint64_t size = pieces[i].size;
    if (i + 1 < pieces.size() && pieces[i + 1].offset > pieces[i].offset + size)
      size = pieces[i + 1].offset - pieces[i].offset;
    sizes.push_back(size);
  }
  std::vector<uint8_t> data;
  if (!read_output(obj, sec, &data)) return false;
  const uint64_t bias = sec->vma - pe_data(obj)->pe_opthdr.ImageBase;
  if (!rsrc_merge_trees(obj, data.data(), data.size(), bias, sizes.data(), static_cast<unsigned>(sizes.size())))
    return false;
  return write_output(obj, sec, data);
}

}  // namespace

// An image nobody gave a base, alignments or subsystem cannot be loaded:
// it gets page-sized section alignment, 512-byte file alignment, a base on
// the 64 KiB boundary that leaves room for the headers below its lowest
// section (image-relative addresses below the headers' size are not
// loadable) and the console subsystem.
void pe_link_image_defaults(olib *obj) {
  internal_extra_pe_aouthdr &e = pe_data(obj)->pe_opthdr;
  if (e.SectionAlignment == 0) e.SectionAlignment = 0x1000;
  if (e.FileAlignment == 0) e.FileAlignment = 0x200;
  if (e.Subsystem == 0) e.Subsystem = 3;
  if (e.ImageBase != 0) return;
  uint64_t lowest = UINT64_MAX;
  for (const olib_section *s = obj->sections; s != nullptr; s = s->next)
    if ((s->flags & SEC_ALLOC) != 0 && s->size != 0) lowest = std::min(lowest, s->vma);
  const olib_coff_backend_data *bd = coff_backend(obj);
  const uint64_t headers = bd->filhsz + bd->aoutsz + uint64_t{obj->section_count} * scnhsz;
  const uint64_t room = (headers + e.FileAlignment - 1) / e.FileAlignment * e.FileAlignment;
  if (lowest != UINT64_MAX && lowest >= room) e.ImageBase = (lowest - room) & ~uint64_t{0xffff};
}

bool _olib_pex64i_final_link_postscript(olib *obj, olib_link_info *info) {
  pe_tdata *pe = pe_data(obj);
  internal_extra_pe_aouthdr &e = pe->pe_opthdr;
  const uint64_t ib = e.ImageBase;
  bool result = true;
  auto missing = [&](const char *message) {
    _olib_error_handler(message, obj);
    result = false;
  };
  if (olib_link_hash_lookup(info->hash, ".idata$2", false, false, true) != nullptr) {
    // Directory addresses are image-relative, like every other address of
    // the optional header.
    const olib_link_hash_entry *h2 = counting(info, ".idata$2");
    if (h2 != nullptr)
      e.DataDirectory[1].VirtualAddress = address_of(h2) - ib;
    else
      missing("%pB: unable to fill in DataDictionary[1] because .idata$2 is missing");
    const olib_link_hash_entry *h4 = counting(info, ".idata$4");
    if (h4 != nullptr)
      e.DataDirectory[1].Size = address_of(h4) - (e.DataDirectory[1].VirtualAddress + ib);
    else
      missing("%pB: unable to fill in DataDictionary[1] because .idata$4 is missing");
    const olib_link_hash_entry *h5 = counting(info, ".idata$5");
    if (h5 != nullptr)
      e.DataDirectory[12].VirtualAddress = address_of(h5) - ib;
    else
      missing("%pB: unable to fill in DataDictionary[12] because .idata$5 is missing");
    const olib_link_hash_entry *h6 = counting(info, ".idata$6");
    if (h6 != nullptr)
      e.DataDirectory[12].Size = address_of(h6) - (e.DataDirectory[12].VirtualAddress + ib);
    else
      missing("%pB: unable to fill in DataDictionary[PE_IMPORT_ADDRESS_TABLE (12)] because .idata$6 is missing");
  } else if (const olib_link_hash_entry *start = counting(info, "__IAT_start__"); start != nullptr) {
    const olib_link_hash_entry *end = counting(info, "__IAT_end__");
    if (end != nullptr) {
      const uint64_t size = address_of(end) - address_of(start);
      e.DataDirectory[12].Size = size;
      if (size != 0) e.DataDirectory[12].VirtualAddress = address_of(start) - ib;
    } else {
      missing("%pB: unable to fill in DataDictionary[PE_IMPORT_ADDRESS_TABLE(12)] because .idata$6 is missing");
    }
  }
  const bool x64 = coff_backend(obj)->pe32plus;
  const char *tls = obj->target->symbol_leading_char == '_' ? "__tls_used" : "_tls_used";
  if (olib_link_hash_lookup(info->hash, tls, false, false, true) != nullptr) {
    const olib_link_hash_entry *h = counting(info, tls);
    if (h != nullptr)
      e.DataDirectory[9].VirtualAddress = address_of(h) - ib;
    else
      missing("%pB: unable to fill in DataDictionary[9] because __tls_used is missing");
    e.DataDirectory[9].Size = x64 ? 0x28 : 0x18;
  }
  if (x64) {
    olib_section *pdata = olib_get_section_by_name(obj, ".pdata");
    if (pdata != nullptr && pdata->rawsize != 0 && pdata->filepos != 0) {
      std::vector<uint8_t> data;
      if (read_output(obj, pdata, &data)) {
        const uint64_t rows = data.size() / 12;
        std::qsort(data.data(), rows, 12, sort_x64_pdata);
        if (!write_output(obj, pdata, data)) result = false;
      }
    }
  }
  if (!merge_resources(obj, info)) result = false;
  return result;
}

bool _olib_pei_final_link_postscript(olib *obj, olib_link_info *info) {
  return _olib_pex64i_final_link_postscript(obj, info);
}
