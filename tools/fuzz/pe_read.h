// Reads one PE image or import library held in memory through everything
// the PE vectors read: recognition, sections and their contents, symbols,
// relocations, archive members, and the private-data printer (imports,
// exports, base relocations, unwind data, debug directory, resources) into
// a sink. Shared by the PE fuzz target and the test tool that replays its
// findings and reads truncated and bit-flipped images.
#pragma once

#include <cstdio>

#include "tools/fuzz/olib_read_all.h"

namespace pe_read {

inline bool is_pe(const olib *obj) { return obj->target == &i386_pei_vec || obj->target == &x86_64_pei_vec; }

inline void read_pe_object(olib *obj, FILE *sink) { olib_read_all::read_object(obj, sink); }

// True when the bytes were recognised as an object or an archive.
inline bool read_pe(const uint8_t *data, size_t size, FILE *sink) {
  olib_read_all::memory_file file{data, size};
  bool recognised = false;
  for (const olib_format format : {olib_object, olib_archive}) {
    olib *obj = olib_openr_iovec("input", nullptr, olib_read_all::memory_open, &file, olib_read_all::memory_pread,
                                 olib_read_all::memory_close, olib_read_all::memory_stat);
    if (obj == nullptr) return recognised;
    if (olib_check_format(obj, format)) {
      recognised = true;
      if (format == olib_object) {
        read_pe_object(obj, sink);
      } else {
        olib *member = nullptr;
        for (unsigned n = 0; n < olib_read_all::max_members; n++) {
          member = olib_openr_next_archived_file(obj, member);
          if (member == nullptr) break;
          if (olib_check_format(member, olib_object)) read_pe_object(member, sink);
        }
      }
    }
    olib_close(obj);
  }
  return recognised;
}

}  // namespace pe_read
