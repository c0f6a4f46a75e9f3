// DWARF line programs (.debug_line, versions 2 to 5): a unit's program is
// decoded once into a line table of file and directory names and rows
// grouped in address sequences, which are then sorted and made disjoint so
// that an address is found by binary search.
//
// Rows mostly arrive in ascending address order, so each sequence is kept
// as a list from its highest row down, with a "local head" under which the
// last out-of-order row went: both common cases cost constant time.
//
// DWARF 5 numbers its file and directory entries from 0 (entry 0 being the
// primary source file and the compilation directory); earlier versions
// number files from 1 and use directory 0 for the compilation directory.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "olib/elf/dwarf2.h"

namespace {

// These numbers apply only below the opcode base of the program's header; decode_sequences tests
// for special opcodes first, so with a base of 4 the byte 5 is a special opcode and not
// DW_LNS_set_column.
enum : unsigned {
  DW_LNS_copy = 1, DW_LNS_advance_pc, DW_LNS_advance_line, DW_LNS_set_file, DW_LNS_set_column,
  DW_LNS_negate_stmt, DW_LNS_set_basic_block, DW_LNS_const_add_pc, DW_LNS_fixed_advance_pc,
};
enum : unsigned {
  DW_LNE_end_sequence = 1, DW_LNE_set_address = 2, DW_LNE_define_file = 3, DW_LNE_set_discriminator = 4,
  DW_LNE_HP_source_file_correlation = 0x80,
};
enum : unsigned {
  DW_LNCT_path = 1, DW_LNCT_directory_index, DW_LNCT_timestamp, DW_LNCT_size, DW_LNCT_MD5,
};
enum : unsigned {
  DW_FORM_data2 = 0x05, DW_FORM_data4 = 0x06, DW_FORM_data8 = 0x07, DW_FORM_data1 = 0x0b, DW_FORM_udata = 0x0f,
};


// A NUL-terminated string in place; without a NUL before the end the list
// it belongs to ends and the position moves to the end.
char *take_string(uint8_t *&p, uint8_t *end, bool *ok) {
  // With the position at or past the end, remaining gives 0, memchr finds nothing and the list
  // ends here too.
  auto *nul = static_cast<uint8_t *>(std::memchr(p, 0, remaining(p, end)));
  if (nul == nullptr) {
    *ok = false;
    p = std::max(p, end);
    return nullptr;
  }
  *ok = true;
  auto *s = reinterpret_cast<char *>(p);
  p = nul + 1;
  return s;
}

// Reports and sets the error but does not stop decoding; the caller must return its own failure
// afterwards.
void bad(const char *message) {
  _olib_error_handler(message);
  olib_set_error(olib_error_bad_value);
}

// Stores the pointer, not a copy, so the text must live as long as the table. The array grows by
// five slots whenever the count is a multiple of five (at 0, 5, 10), which is why no capacity is
// kept; the count must change only together with the array.
bool line_info_add_include_dir(dwarf2_line_table *table, char *name) {
  if (table->num_dirs % 5 == 0) {
    void *grown = std::realloc(table->dirs, (table->num_dirs + 5) * sizeof(char *));
    if (grown == nullptr) return false;
    table->dirs = static_cast<char **>(grown);
  }
  table->dirs[table->num_dirs++] = name;
  return true;
}

// Gives directories the signature of entry_callback, so read_formatted_entries serves both lists;
// a directory has no use for the three numbers.
bool line_info_add_include_dir_stub(dwarf2_line_table *table, char *name, unsigned, unsigned, unsigned) {
  return line_info_add_include_dir(table, name);
}

bool line_info_add_file_name(dwarf2_line_table *table, char *name, unsigned dir, unsigned time, unsigned size) {
  if (table->num_files % 5 == 0) {
    void *grown = std::realloc(table->files, (table->num_files + 5) * sizeof(dwarf2_file_entry));
    if (grown == nullptr) return false;
    table->files = static_cast<dwarf2_file_entry *>(grown);
  }
  table->files[table->num_files++] = {name, dir, time, size};
  return true;
}

using entry_callback = bool (*)(dwarf2_line_table *, char *, unsigned, unsigned, unsigned);

// Reads one DWARF 5 list: first the (content type, form) pairs, then the entries, each holding one
// value per pair. With the pairs path and directory index and a count of 3, six values are read
// and the callback runs three times. The caller's position moves only on success; entries added
// before a failure stay in the table for the caller to free.
bool read_formatted_entries(dwarf2_comp_unit *unit, uint8_t **bufp, uint8_t *buf_end, dwarf2_line_table *table,
                            entry_callback callback) {
  olib *obj = unit->obj;
  uint8_t *p = *bufp;
  unsigned format_count = unsigned(take_n(obj, p, buf_end, 1));
  std::vector<std::pair<uint64_t, unsigned>> formats(format_count);
  for (auto &f : formats) {
    f.first = take_leb(obj, p, buf_end, false);
    f.second = unsigned(take_leb(obj, p, buf_end, false));
  }
  uint64_t count = take_leb(obj, p, buf_end, false);
  // An empty list may come without formats, but entries without formats would have no content to
  // read.
  if (format_count == 0 && count != 0) {
    bad("DWARF error: zero format count");
    return false;
  }
  // Limits the loop below to the number of bytes left, so a huge count in a short section cannot
  // make the table grow without bound.
  if (count > remaining(p, buf_end)) {
    _olib_error_handler("DWARF error: data count (%lx) larger than buffer size", static_cast<unsigned long>(count));
    olib_set_error(olib_error_bad_value);
    return false;
  }
  for (uint64_t i = 0; i < count; i++) {
    char *name = nullptr;
    unsigned dir = 0, time = 0, size = 0;
    for (auto &[type, form] : formats) {
      unsigned *field = nullptr;
      bool is_name = false;
      switch (type) {
        case DW_LNCT_path: is_name = true; break;
        case DW_LNCT_directory_index: field = &dir; break;
        case DW_LNCT_timestamp: field = &time; break;
        case DW_LNCT_size: field = &size; break;
        // The checksum is not kept, but its value is still read below, since the position has to
        // move past it.
        case DW_LNCT_MD5: break;
        default:
          _olib_error_handler("DWARF error: unknown format content type %lu", static_cast<unsigned long>(type));
          olib_set_error(olib_error_bad_value);
          return false;
      }
      dwarf2_attr_value attr;
      attr.name = 0;
      p = read_attribute_value(&attr, form, 0, unit, p, buf_end);
      if (p == nullptr) return false;
      if (is_name) {
        // A path in a form that is not a string leaves the name null; the entry is still added so
        // that later indices stay right, and concat_filename copes with the null.
        if (is_str_form(&attr)) name = const_cast<char *>(attr_string(unit, &attr));
      } else if (field != nullptr) {
        // Only these integer forms set the field, cut to 32 bits; a value in another form is
        // passed over and the field stays 0.
        switch (attr.form) {
          case DW_FORM_data1: case DW_FORM_data2: case DW_FORM_data4: case DW_FORM_data8: case DW_FORM_udata:
            *field = unsigned(attr.u.val);
            break;
          default: break;
        }
      }
    }
    // Every entry is kept: DWARF 5 lines and DIEs name entry 0 too (the
    // primary source file, the compilation directory).
    if (!callback(table, name, dir, time, size)) return false;
  }
  *bufp = p;
  return true;
}

// Strict order by address, then by op_index within one address. Rows with equal keys sort after
// each other in neither direction, which add_line_info relies on when it negates the test.
bool sorts_after(const dwarf2_line_row *a, const dwarf2_line_row *b) {
  return a->address > b->address || (a->address == b->address && a->op_index > b->op_index);
}

// Adds one row to the newest sequence, or opens a new one. The list runs from last_line down
// through prev_line, so the usual ascending row simply goes on top. The cases are tried from
// cheapest to dearest, and the walk through the list comes last.
bool add_line_info(dwarf2_line_table *table, uint64_t address, unsigned op_index, char *filename, unsigned line,
                   unsigned column, unsigned discriminator, int end_sequence) {
  auto *info = static_cast<dwarf2_line_row *>(olib_zalloc(table->obj, sizeof(dwarf2_line_row)));
  if (info == nullptr) return false;
  info->address = address;
  info->op_index = uint8_t(op_index);
  info->line = line;
  info->column = column;
  info->discriminator = discriminator;
  info->end_sequence = uint8_t(end_sequence);
  info->filename = filename;  // the decoder's pool copy, shared by its rows

  dwarf2_line_sequence *seq = table->sequences;
  // The end flag is part of the key: an end row at the address of the last normal row does not
  // replace it but goes on top of it.
  if (seq != nullptr && seq->last_line->address == address && seq->last_line->op_index == op_index &&
      seq->last_line->end_sequence == end_sequence) {
    // Of rows with equal keys only the last one remains.
    if (table->lcl_head == seq->last_line) table->lcl_head = info;
    // The replaced row leaves the list, so the local head must have been moved off it first;
    // otherwise later rows would be linked under a row that nothing reaches.
    info->prev_line = seq->last_line->prev_line;
    seq->last_line = info;
  } else if (seq == nullptr || seq->last_line->end_sequence) {
    // Allocated with calloc, not from the pool, because sort_line_sequences and free_sequence_list
    // release these nodes with free.
    seq = static_cast<dwarf2_line_sequence *>(std::calloc(1, sizeof(dwarf2_line_sequence)));
    if (seq == nullptr) {
      olib_set_error(olib_error_no_memory);
      return false;
    }
    seq->low_pc = address;
    seq->prev_sequence = table->sequences;
    seq->last_line = info;
    table->lcl_head = info;
    table->sequences = seq;
    table->num_sequences++;
  } else if (info->end_sequence || sorts_after(info, seq->last_line)) {
    info->prev_line = seq->last_line;
    seq->last_line = info;
    if (table->lcl_head == nullptr) table->lcl_head = info;
  } else if (!sorts_after(info, table->lcl_head) &&
             (table->lcl_head->prev_line == nullptr || sorts_after(info, table->lcl_head->prev_line))) {
    info->prev_line = table->lcl_head->prev_line;
    table->lcl_head->prev_line = info;
  } else {
    // Walks down to the place where the row belongs and makes the row above it the new local head.
    // With rows 0x10, 0x20, 0x30 and then 0x18, the walk stops at 0x20 and links 0x18 below it; a
    // following 0x1c then fits directly under that head without a walk.
    dwarf2_line_row *li2 = seq->last_line, *li1 = li2->prev_line;
    while (li1 != nullptr) {
      if (!sorts_after(info, li2) && sorts_after(info, li1)) break;
      li2 = li1;
      li1 = li1->prev_line;
    }
    table->lcl_head = li2;
    info->prev_line = table->lcl_head->prev_line;
    table->lcl_head->prev_line = info;
    if (address < seq->low_pc) seq->low_pc = address;
  }
  return true;
}

// Turns the linked list into a sorted pool array and frees the list nodes. If the array cannot be
// allocated the list is still whole, so the caller may release it with free_sequence_list; after
// success it must not, because sequences then points into the pool.
bool sort_line_sequences(dwarf2_line_table *table) {
  unsigned num = table->num_sequences;
  if (num == 0) return true;
  auto *array = static_cast<dwarf2_line_sequence *>(olib_alloc(table->obj, sizeof(dwarf2_line_sequence) * num));
  if (array == nullptr) return false;
  dwarf2_line_sequence *seq = table->sequences;
  for (unsigned n = 0; n < num && seq != nullptr; n++) {
    // The last member, num_lines, holds the position in the list for now, only to break ties in
    // the sort; build_line_info_table later puts the real row count there.
    array[n] = {seq->low_pc, nullptr, seq->last_line, nullptr, n};
    dwarf2_line_sequence *prev = seq->prev_sequence;
    std::free(seq);
    seq = prev;
  }
  table->sequences = nullptr;
  // Among sequences with the same start the one reaching highest comes first, so the pass below
  // sees the others as nested in it.
  std::sort(array, array + num, [](const dwarf2_line_sequence &a, const dwarf2_line_sequence &b) {
    if (a.low_pc != b.low_pc) return a.low_pc < b.low_pc;
    if (a.last_line->address != b.last_line->address) return a.last_line->address > b.last_line->address;
    if (a.last_line->op_index != b.last_line->op_index) return a.last_line->op_index > b.last_line->op_index;
    return a.num_lines < b.num_lines;
  });
  // Nested sequences are dropped and overlapping ones cut, so the array is
  // ordered and disjoint.
  uint64_t last_high = array[0].last_line->address;
  // For example, 0x10-0x40, 0x10-0x20 and 0x30-0x60 become 0x10-0x40 and 0x40-0x60: the second
  // ends inside the first and is dropped, the third has its start raised. Only low_pc changes in a
  // cut; the rows below it stay in the list.
  unsigned kept = 1;
  for (unsigned n = 1; n < num; n++) {
    if (array[n].low_pc < last_high) {
      if (array[n].last_line->address <= last_high) continue;
      array[n].low_pc = last_high;
    }
    last_high = array[n].last_line->address;
    array[kept].low_pc = array[n].low_pc;
    array[kept].last_line = array[n].last_line;
    kept++;
  }
  table->sequences = array;
  table->num_sequences = kept;
  return true;
}

// Valid only while sequences is still the calloc'd list, that is, before sort_line_sequences has
// succeeded. The rows belong to the pool and are not freed here.
void free_sequence_list(dwarf2_line_table *table) {
  dwarf2_line_sequence *seq = table->sequences;
  while (seq != nullptr) {
    dwarf2_line_sequence *prev = seq->prev_sequence;
    std::free(seq);
    seq = prev;
  }
  table->sequences = nullptr;
}

// The current file name of the decoder as a pool copy that rows share.
char *pool_filename(dwarf2_line_table *table, unsigned file) {
  char *full = concat_filename(table, file);
  if (full == nullptr) return nullptr;
  size_t len = std::strlen(full);
  char *copy = nullptr;
  // An empty name becomes null, as does a failed allocation; the row is still added, with a null
  // filename.
  if (len != 0) {
    copy = static_cast<char *>(olib_alloc(table->obj, len + 1));
    if (copy != nullptr) std::memcpy(copy, full, len + 1);
  }
  std::free(full);
  return copy;
}

// Runs the line-number state machine. Each turn of the outer loop is one sequence with fresh
// registers, and the inner loop executes opcodes until an end_sequence or the end of the data. A
// false return makes the caller discard the whole table, including sequences already finished.
bool decode_sequences(dwarf2_comp_unit *unit, dwarf2_line_table *table, uint8_t *&p, uint8_t *end,
                      const unsigned char *opcode_lengths, unsigned opcode_base, unsigned min_inst, unsigned max_ops,
                      int line_base, unsigned line_range) {
  olib *obj = unit->obj;
  while (p < end) {
    uint64_t address = 0, low_pc = ~uint64_t(0), high_pc = 0;
    unsigned op_index = 0, line = 1, column = 0, discriminator = 0;
    // The file register starts at 1; its name is made when a row first
    // needs it, so a program that sets its file first never names file 1.
    unsigned file_index = 1;
    bool file_named = false, end_sequence = false;
    char *filename = nullptr;
    // Emits the current registers as a row. The discriminator holds for one row only, so it is
    // cleared afterwards, while low_pc and high_pc gather the bounds that end_sequence hands to
    // arange_add.
    auto append = [&](bool end_flag) {
      if (!file_named) {
        filename = table->num_files != 0 ? pool_filename(table, file_index) : nullptr;
        file_named = true;
      }
      if (!add_line_info(table, address, op_index, filename, line, column, discriminator, end_flag)) return false;
      discriminator = 0;
      if (address < low_pc) low_pc = address;
      if (address > high_pc) high_pc = address;
      return true;
    };
    // Moves the address by whole instructions and keeps the rest in op_index. With max_ops 3,
    // min_inst 16 and op_index 2, an advance of 2 gives 4 / 3 = 1 instruction, so the address
    // grows by 16 and op_index becomes 1.
    auto advance = [&](uint64_t adv) {
      if (max_ops == 1) {
        address += adv * min_inst;
      } else {
        address += ((op_index + adv) / max_ops) * min_inst;
        op_index = unsigned((op_index + adv) % max_ops);
      }
    };
    // If the data stops before an end_sequence, the rows read so far are kept, but no range is
    // added to the unit for them.
    while (!end_sequence && p < end) {
      unsigned op = unsigned(take_n(obj, p, end, 1));
      if (op >= opcode_base) {
        // One byte moves both address and line and emits a row. With opcode_base 13, line_base -5
        // and line_range 14, opcode 75 gives adj 62: an advance of 62 / 14 = 4 and a line change
        // of -5 + 6 = 1.
        unsigned adj = op - opcode_base;
        if (line_range == 0) return false;
        advance(adj / line_range);
        line += unsigned(line_base + int(adj % line_range));
        if (!append(false)) return false;
        continue;
      }
      switch (op) {
        case 0: {
          uint64_t len = take_leb(obj, p, end, false);
          // The sub-opcode below is read without a bound of its own, so one byte must be left.
          if (p >= end) {
            bad("DWARF error: mangled line number section");
            return false;
          }
          unsigned sub = *p++;
          switch (sub) {
            case DW_LNE_end_sequence:
              end_sequence = true;
              if (!append(true)) return false;
              if (!arange_add(unit, &unit->arange, low_pc, high_pc)) return false;
              break;
            case DW_LNE_set_address:
              address = read_address(unit, p, end);
              // read_address does not move the position, so the step is taken here, clamped to the
              // end.
              p += std::min<uint64_t>(unit->addr_size, remaining(p, end));
              op_index = 0;
              break;
            case DW_LNE_define_file: {
              bool ok;
              char *name = take_string(p, end, &ok);
              unsigned dir = unsigned(take_leb(obj, p, end, false));
              unsigned time = unsigned(take_leb(obj, p, end, false));
              unsigned size = unsigned(take_leb(obj, p, end, false));
              // The entry goes behind those of the header, so file numbers already in use keep
              // their meaning.
              if (!line_info_add_file_name(table, name, dir, time, size)) return false;
              break;
            }
            case DW_LNE_set_discriminator: discriminator = unsigned(take_leb(obj, p, end, false)); break;
            case DW_LNE_HP_source_file_correlation:
              // The length counts the sub-opcode byte, which is already consumed: a length of 5
              // leaves 4 bytes to skip.
              p += std::min<uint64_t>(len == 0 ? 0 : len - 1, remaining(p, end));
              break;
            default:
              bad("DWARF error: mangled line number section");
              return false;
          }
          break;
        }
        case DW_LNS_copy:
          if (!append(false)) return false;
          break;
        case DW_LNS_advance_pc: advance(take_leb(obj, p, end, false)); break;
        case DW_LNS_advance_line: line += unsigned(take_leb(obj, p, end, true)); break;
        case DW_LNS_set_file:
          // Only the number is stored; clearing file_named makes the next row build the name.
          file_index = unsigned(take_leb(obj, p, end, false));
          file_named = false;
          break;
        case DW_LNS_set_column: column = unsigned(take_leb(obj, p, end, false)); break;
        case DW_LNS_negate_stmt:  // is_stmt is not kept
        case DW_LNS_set_basic_block: break;
        case DW_LNS_const_add_pc:
          if (line_range == 0) return false;
          // Advances as far as special opcode 255 would, but leaves the line alone and emits no
          // row. With opcode_base 13 and line_range 14 that is 242 / 14 = 17.
          advance((255 - opcode_base) / line_range);
          break;
        case DW_LNS_fixed_advance_pc:
          // The operand is a plain two-byte number and is not multiplied by min_inst, unlike the
          // other advances.
          address += take_n(obj, p, end, 2);
          op_index = 0;
          break;
        default:
          // Reached by opcodes from 10 up to the base: as many LEB128 operands are skipped as the
          // header declares for the opcode.
          for (unsigned i = 0; i < opcode_lengths[op]; i++) take_leb(obj, p, end, false);
          break;
      }
    }
  }
  return true;
}

}  // namespace

// Builds the path of a file number as a malloc'd string that the caller must free. A number or
// entry without a name gives "<unknown>", so null is returned only when memory runs out.
char *concat_filename(dwarf2_line_table *table, unsigned file) {
  auto unknown = [] { return static_cast<char *>(olib_malloc(sizeof("<unknown>"))); };
  // Before DWARF 5, file 0 wraps to the largest 64-bit value and so fails the bounds test below;
  // it means "no file" there and gets no error message.
  uint64_t index = table != nullptr && table->zero_based ? uint64_t(file) : uint64_t(file) - 1;
  if (table == nullptr || index >= table->num_files) {
    if (file != 0 || (table != nullptr && table->zero_based))
      _olib_error_handler("DWARF error: mangled line number section (bad file number)");
    char *s = unknown();
    if (s != nullptr) std::strcpy(s, "<unknown>");
    return s;
  }
  const dwarf2_file_entry &entry = table->files[index];
  if (entry.name == nullptr) {
    char *s = unknown();
    if (s != nullptr) std::strcpy(s, "<unknown>");
    return s;
  }
  const char *filename = entry.name;
  const char *dir_name = nullptr, *subdir_name = nullptr;
  if (filename[0] != '/') {
    // Directory numbers follow the same base rule as files. In a version 4 table with comp_dir
    // "/src" and first directory "lib", file "a.c" in directory 1 becomes "/src/lib/a.c", and in
    // directory 0 "/src/a.c".
    uint64_t d = table->zero_based ? uint64_t(entry.dir) : uint64_t(entry.dir) - 1;
    bool has_subdir = table->dirs != nullptr && (table->zero_based || entry.dir != 0) && d < table->num_dirs;
    if (has_subdir) subdir_name = table->dirs[d];
    if (subdir_name == nullptr || subdir_name[0] != '/') dir_name = table->comp_dir;
    // Either the subdirectory is absolute or there is no compilation directory; the subdirectory
    // then takes the front place, so "/usr/include" and "stdio.h" are joined without a prefix.
    if (dir_name == nullptr) {
      dir_name = subdir_name;
      subdir_name = nullptr;
    }
  }
  // One byte for the NUL, and one more for the slash after each directory.
  size_t len = std::strlen(filename) + 1;
  if (dir_name != nullptr) len += std::strlen(dir_name) + 1;
  if (subdir_name != nullptr) len += std::strlen(subdir_name) + 1;
  auto *name = static_cast<char *>(olib_malloc(len));
  if (name == nullptr) return nullptr;
  if (dir_name == nullptr) std::strcpy(name, filename);
  else if (subdir_name != nullptr) std::snprintf(name, len, "%s/%s/%s", dir_name, subdir_name, filename);
  else std::snprintf(name, len, "%s/%s", dir_name, filename);
  return name;
}

dwarf2_line_table *decode_line_table(dwarf2_comp_unit *unit);

// The table of a unit.  Units may name one table, and each decoding it anew
// took time and memory for every unit: thousands of small units naming one
// large table made a 68 KiB input take half a gigabyte.  Every table is
// decoded once per file, and one found bad is not tried again.
dwarf2_line_table *decode_line_info(dwarf2_comp_unit *unit) {
  dwarf2_stash_file *file = unit->file;
  // The table at offset 0 has its own field, which decode_line_table fills on success; the map
  // serves the other offsets.
  if (unit->line_offset == 0 && file->line_table != nullptr) return file->line_table;
  if (unit->line_offset == 0) return decode_line_table(unit);
  if (file->line_tables == nullptr) file->line_tables = new std::unordered_map<uint64_t, dwarf2_line_table *>;
  // The null entry goes in before decoding, so a table that fails leaves null behind, and later
  // units with this offset get that null at once.
  auto [it, fresh] = file->line_tables->try_emplace(unit->line_offset, nullptr);
  if (!fresh) return it->second;
  dwarf2_line_table *table = decode_line_table(unit);
  (*file->line_tables)[unit->line_offset] = table;
  return table;
}

// Parses the header at the unit's line_offset, then the directory and file lists, then the
// program, and finally sorts the sequences; each step starts where the previous one left the
// position. The table and its rows come from the pool, while the dirs and files arrays are
// malloc'd.
dwarf2_line_table *decode_line_table(dwarf2_comp_unit *unit) {
  dwarf2_stash_file *file = unit->file;
  olib *obj = unit->obj;
  if (!read_section(file->obj, unit->stash, file, debug_line, unit->line_offset,
                    &file->dwarf_line_buffer, &file->dwarf_line_size))
    return nullptr;
  if (file->dwarf_line_size < 16) {
    _olib_error_handler("DWARF error: line info section is too small (%ld)", static_cast<long>(file->dwarf_line_size));
    olib_set_error(olib_error_bad_value);
    return nullptr;
  }
  uint8_t *p = file->dwarf_line_buffer + unit->line_offset;
  uint8_t *end = file->dwarf_line_buffer + file->dwarf_line_size;

  uint64_t length = take_n(obj, p, end, 4);
  unsigned offset_size = 4;
  // This value announces the 64-bit format, in which the real length follows in 8 bytes.
  if (length == 0xffffffff) {
    length = take_n(obj, p, end, 8);
    offset_size = 8;
  } else if (length == 0 && unit->addr_size == 8) {
    length = take_n(obj, p, end, 4);
    offset_size = 8;
  }
  if (length > remaining(p, end)) {
    _olib_error_handler("DWARF error: line info data is bigger (%#lx) than the space remaining in the section (%#lx)",
                        static_cast<unsigned long>(length), static_cast<unsigned long>(remaining(p, end)));
    olib_set_error(olib_error_bad_value);
    return nullptr;
  }
  // From here on the end is that of this one program, so no later read runs into the next one.
  end = p + length;
  unsigned version = unsigned(take_n(obj, p, end, 2));
  if (version < 2 || version > 5) {
    _olib_error_handler("DWARF error: unhandled .debug_line version %d", int(version));
    olib_set_error(olib_error_bad_value);
    return nullptr;
  }
  // Counts the single-byte header fields after the version: five at first, maximum operations
  // added in version 4, address size and segment selector size in version 5. With 4-byte offsets a
  // version 5 header needs more than 4 + 8 = 12 bytes here.
  unsigned fixed = version >= 5 ? 8 : version >= 4 ? 6 : 5;
  if (remaining(p, end) <= offset_size + fixed) {
    bad("DWARF error: ran out of room reading prologue");
    return nullptr;
  }
  if (version >= 5) {
    take_n(obj, p, end, 1);
    unsigned seg = unsigned(take_n(obj, p, end, 1));
    if (seg != 0) {
      _olib_error_handler("DWARF error: line info unsupported segment selector size %u", seg);
      olib_set_error(olib_error_bad_value);
      return nullptr;
    }
  }
  // The header length is read only to pass over it; the program is taken to start right after the
  // file list.
  take_n(obj, p, end, offset_size);
  unsigned min_inst = unsigned(take_n(obj, p, end, 1));
  unsigned max_ops = 1;
  if (version >= 4) {
    // Zero is refused because the advance step divides by this value.
    if (p >= end || (max_ops = unsigned(take_n(obj, p, end, 1))) == 0) {
      bad("DWARF error: invalid maximum operations per instruction");
      return nullptr;
    }
  }
  take_n(obj, p, end, 1);  // default is_stmt: rows do not keep it
  // The byte is signed: 0xfb means -5.
  int line_base = int(int8_t(take_n(obj, p, end, 1)));
  unsigned line_range = unsigned(take_n(obj, p, end, 1));
  unsigned opcode_base = unsigned(take_n(obj, p, end, 1));
  // The table has opcode_base - 1 entries, since opcode 0 has none; a base of 13 needs 12 bytes
  // and at least one more after them.
  if (opcode_base != 0 && remaining(p, end) <= opcode_base - 1) {
    bad("DWARF error: ran out of room reading opcodes");
    return nullptr;
  }
  // Every opcode below the base has a length entry (unknown ones are
  // skipped by their operand count); 256 covers any base.
  auto *opcode_lengths = static_cast<unsigned char *>(olib_zalloc(obj, 256));
  auto *table = static_cast<dwarf2_line_table *>(olib_zalloc(obj, sizeof(dwarf2_line_table)));
  if (opcode_lengths == nullptr || table == nullptr) return nullptr;
  opcode_lengths[0] = 1;
  for (unsigned i = 1; i < opcode_base; i++) opcode_lengths[i] = uint8_t(take_n(obj, p, end, 1));

  table->obj = obj;
  table->comp_dir = unit->comp_dir;
  table->zero_based = version >= 5;

  // Releases what the pool does not own. It may run only while the sequences are still a list, so
  // the sort is the last step that can fail.
  auto fail = [&]() -> dwarf2_line_table * {
    free_sequence_list(table);
    std::free(table->files);
    std::free(table->dirs);
    table->files = nullptr;
    table->dirs = nullptr;
    return nullptr;
  };

  if (version >= 5) {
    if (!read_formatted_entries(unit, &p, end, table, line_info_add_include_dir_stub) ||
        !read_formatted_entries(unit, &p, end, table, line_info_add_file_name))
      return fail();
  } else {
    // A string without a NUL ends both lists and leaves the position at the end, so the program is
    // empty and the result is a table without rows, not a failure.
    bool ok = true;
    for (;;) {
      char *name = take_string(p, end, &ok);
      if (!ok || *name == '\0') break;
      if (!line_info_add_include_dir(table, name)) return fail();
    }
    while (ok) {
      char *name = take_string(p, end, &ok);
      if (!ok || *name == '\0') break;
      unsigned dir = unsigned(take_leb(obj, p, end, false));
      unsigned time = unsigned(take_leb(obj, p, end, false));
      unsigned size = unsigned(take_leb(obj, p, end, false));
      if (!line_info_add_file_name(table, name, dir, time, size)) return fail();
    }
  }

  if (!decode_sequences(unit, table, p, end, opcode_lengths, opcode_base, min_inst, max_ops, line_base, line_range))
    return fail();
  if (!sort_line_sequences(table)) return fail();
  if (unit->line_offset == 0) file->line_table = table;
  return table;
}

// Makes the ascending row array for binary search on first use and keeps it in the sequence. The
// list runs from the highest row down, so the array is filled from the back: of three rows the
// highest goes to slot 2 and the lowest to slot 0.
bool build_line_info_table(dwarf2_line_table *table, dwarf2_line_sequence *seq) {
  if (seq->line_info_lookup != nullptr) return true;
  unsigned count = 0;
  for (dwarf2_line_row *r = seq->last_line; r != nullptr; r = r->prev_line) count++;
  auto **lookup = static_cast<dwarf2_line_row **>(olib_alloc(table->obj, sizeof(dwarf2_line_row *) * count));
  if (lookup == nullptr) return false;
  unsigned i = count;
  for (dwarf2_line_row *r = seq->last_line; r != nullptr; r = r->prev_line) lookup[--i] = r;
  seq->line_info_lookup = lookup;
  seq->num_lines = count;
  return true;
}

// Gets the unit's table once. Any failure, a missing line program included, sets the unit's error,
// and later calls then return false at once.
bool comp_unit_decode_line_table(dwarf2_comp_unit *unit) {
  if (unit->error) return false;
  if (unit->line_table != nullptr) return true;
  if (!unit->stmtlist) {
    unit->error = 1;
    return false;
  }
  unit->line_table = decode_line_info(unit);
  if (unit->line_table == nullptr) {
    unit->error = 1;
    return false;
  }
  return true;
}

// The table comes first, and a unit without one is not scanned at all.
bool comp_unit_maybe_decode_line_info(dwarf2_comp_unit *unit) {
  if (!comp_unit_decode_line_table(unit)) return false;
  // Marked before the scan: a reference back into this unit while it is
  // scanned finds its table and does not scan it again.
  if (unit->scanned) return true;
  unit->scanned = true;
  // A unit whose DIE has no room for children counts as scanned. If the scan fails, the unit is
  // marked bad as a whole, even though its line table was decoded.
  if (unit->first_child_die_ptr < unit->end_ptr && !scan_unit_for_symbols(unit)) {
    unit->error = 1;
    return false;
  }
  return true;
}
