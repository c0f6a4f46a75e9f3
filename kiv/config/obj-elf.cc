// The ELF layer of the assembler, sections half: the ELF directive table,
// `.section` with its flag letters, types, entity sizes, groups, link-order
// symbols and unique ids, the section stack of `.pushsection`/`.popsection`,
// `.previous`, `.subsection`, `.ident` and `.version`, and the hooks that
// finish the object: section groups, `.size` expressions, `.symver` renaming
// and aliases, and the stab section headers.
//
// A section is identified by more than its name: two `.section` directives
// with the same name but different groups, link-order symbols or unique ids
// make two sections.  That identity is kept per section in a match record.
#include "kiv/config/obj-elf.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kiv/config/tc-aarch64.h"
#include "kiv/data.h"
#include "kiv/dwarf2dbg.h"
#include "kiv/frags.h"
#include "kiv/hash.h"
#include "kiv/input.h"
#include "kiv/read.h"
#include "kiv/stabs.h"
#include "kiv/symbols.h"
#include "olib/elf/elf_olib.h"
#include "olib/targets.h"
#include "support/xmalloc.h"

using namespace elfc;

// Maps directive names to handlers and turns the section directives into ELF sections. A
// `.section` line is parsed by obj_elf_section into a type, a flag word and an asm_section_match;
// obj_elf_change_section then finds or makes the section and switches to it. The handlers share
// the current section (now_seg, now_subseg), the previous pair and the push stack, so the order in
// which these are saved and overwritten matters. When the object is finished,
// elf_frob_file_before_adjust settles the version names that elf_frob_symbol later applies, and
// elf_adjust_symtab builds the group list that elf_frob_file_after_relocs sizes and then frees.
const asm_pseudo_op elf_pseudo_table[] = {
    {"comm",             obj_elf_common,                   0},
    {"common",           obj_elf_common,                   1},
    {"ident",            obj_elf_ident,                    0},
    {"lcomm",            obj_elf_lcomm,                    0},
    {"local",            obj_elf_local,                    0},
    {"previous",         obj_elf_previous,                 0},
    {"section",          obj_elf_section,                  0},
    {"section.s",        obj_elf_section,                  0},
    {"sect",             obj_elf_section,                  0},
    {"sect.s",           obj_elf_section,                  0},
    {"pushsection",      obj_elf_section,                  1},
    {"popsection",       obj_elf_popsection,               0},
    {"size",             obj_elf_size,                     0},
    {"type",             obj_elf_type,                     0},
    {"version",          obj_elf_version,                  0},
    {"weak",             obj_elf_weak,                     0},
    {"internal",         obj_elf_visibility,               1},
    {"hidden",           obj_elf_visibility,               2},
    {"protected",        obj_elf_visibility,               3},
    {"line",             obj_elf_line,                     0},
    {"symver",           obj_elf_symver,                   0},
    {"subsection",       obj_elf_subsection,               0},
    {"vtable_inherit",   obj_elf_vtable_inherit,           0},
    {"vtable_entry",     obj_elf_vtable_entry,             0},
    {"gnu_attribute",    obj_elf_gnu_attribute,            0},
    {"2byte",            cons,                             2},
    {"4byte",            cons,                             4},
    {"8byte",            cons,                             8},
    {"file",             dwarf2_directive_file,            0},
    {"loc",              dwarf2_directive_loc,             0},
    {"loc_mark_labels",  dwarf2_directive_loc_mark_labels, 0},
    {"data",             obj_elf_data,                     0},
    {"offset",           obj_elf_struct,                   0},
    {"struct",           obj_elf_struct,                   0},
    {"text",             obj_elf_text,                     0},
    {"tls_common",       obj_elf_tls_common,               0},
    {nullptr,            nullptr,                          0},
};

// Null until elf_begin fills it in.
olib_section* elf_com_section_ptr;

namespace {

// The section's records of its rarely set fields (an entry size; its group
// and linked-to section), made at the first of them.
olib_section_rare& section_rare(olib_section* sec) {
  // A failure here ends the run, so callers may use the returned reference without a check.
  olib_section_rare* rare = olib_section_rare_make(sec);
  if (rare == nullptr) as_fatal(_("can't record section: %s"), obj_error_text());
  return *rare;
}

elf_section_links& section_links(olib_section* sec) {
  elf_section_links* links = elf_links_make(sec);
  if (links == nullptr) as_fatal(_("can't record section links: %s"), obj_error_text());
  return *links;
}

// One `.pushsection` level. It holds the previous pair as well as the current one, so that
// `.previous` works after the pop as it did before the push.
struct asm_section_stack_entry {
  asm_section_stack_entry* next;
  olib_section* section;
  olib_section* prev_section;
  int subsection;
  int prev_subsection;
};

// The sections of each group in order of first appearance, with the group
// section made for each.
struct asm_group_list {
  // head[i] is the member of group i seen last; earlier members hang off it through next_in_group,
  // so the chain runs from newest to oldest. group_section[i] belongs to the same group, and both
  // vectors must keep the same order.
  std::vector<olib_section*> head;
  std::vector<olib_section*> group_section;
  // Maps a group's name to its position in head. The keys are views and own no text, so the name
  // strings must stay alive and unchanged while the map is searched.
  std::unordered_map<std::string_view, size_t> index;
};

// The section and subsection that `.previous` returns to. Null means no switch has been recorded
// yet, which obj_elf_previous answers with a warning.
olib_section* previous_section;
int previous_subsection;
// The innermost push comes first; null when no push is open.
asm_section_stack_entry* section_stack;
// Exists only between elf_adjust_symtab and elf_frob_file_after_relocs, and is null otherwise.
asm_group_list* groups;

// The identity each section was made with (see asm_section_match).
std::unordered_map<const olib_section*, asm_section_match> section_match_table;

std::unordered_map<const olib_section*, asm_section_match>& section_matches() {
  return section_match_table;
}

// Stands in for a section without a record, such as one made by subseg_new. All its fields are
// empty, so a plain `.section` with no group, link-order symbol, info or id still finds such a
// section by name.
const asm_section_match no_match{};

const asm_section_match& match_of(const olib_section* section) {
  auto& matches = section_matches();
  auto found = matches.find(section);
  return found == matches.end() ? no_match : found->second;
}

// Copies exactly the view's length and adds a NUL, so the view itself need not end in one. The
// copy lives on the notes obstack and must not be passed to free.
char* save_string(std::string_view text) {
  return static_cast<char*>(obstack_copy_object_zero(&notes, text.data(), text.size()));
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Two missing names are equal, but a missing name differs from a present one, even an empty one.
bool same_name(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return strcmp(a, b) == 0;
}

// Callback for the lookup by name in obj_elf_change_section, where DATA is the wanted
// asm_section_match. The id-given flag is compared besides the id itself: `unique,0` and no id at
// all both hold section_id 0, yet they name two different sections.
bool section_matches_request(olib*, olib_section* section, void* data) {
  const auto* want = static_cast<const asm_section_match*>(data);
  const asm_section_match& have = match_of(section);
  return have.info == want->info &&
         (have.flags & section_match_id_given) == (want->flags & section_match_id_given) &&
         have.section_id == want->section_id && same_name(have.group_name, want->group_name) &&
         same_name(have.linked_to_symbol_name, want->linked_to_symbol_name);
}

// Flag letters of the quoted form.
uint64_t parse_section_letters(const char* text, size_t length, bool* is_clone, uint64_t* gnu_attr) {
  uint64_t attr = 0;
  *is_clone = false;
  for (size_t i = 0; i < length; ++i) {
    switch (text[i]) {
      case 'a':
        attr |= SHF_ALLOC;
        // "am" and "ams": mergeable (strings).
        if (i + 1 < length && text[i + 1] == 'm') {
          attr |= SHF_MERGE;
          ++i;
          if (i + 1 < length && text[i + 1] == 's') {
            attr |= SHF_STRINGS;
            ++i;
          }
        }
        break;
      case 'e': attr |= SHF_EXCLUDE; break;
      case 'o': attr |= SHF_LINK_ORDER; break;
      case 'w': attr |= SHF_WRITE; break;
      case 'x': attr |= SHF_EXECINSTR; break;
      case 'M': attr |= SHF_MERGE; break;
      case 'S': attr |= SHF_STRINGS; break;
      case 'G': attr |= SHF_GROUP; break;
      case 'T': attr |= SHF_TLS; break;
      // Kept out of the returned flags; obj_elf_section adds it to the header once the section has
      // been chosen.
      case 'd': *gnu_attr |= SHF_GNU_MBIND; break;
      case '?': *is_clone = true; break;
      default:
        if (is_digit(text[i])) {
          char* end;
          attr |= strtoul(text + i, &end, 0);
          // Leaves i on the number's last character, because the loop's ++i then steps past it.
          // For "a16" the number starts at i = 1, end is at offset 3, i becomes 2, and the loop
          // stops at 3.
          i = (size_t)(end - text) - 1;
          break;
        }
        as_fatal(_("unrecognized .section attribute: want a,e,o,w,x,M,S,G,T or number"));
    }
  }
  return attr;
}

// A word of the "#" form: a flag, or else a section type.
uint64_t section_word(const char* text, size_t length, unsigned* type) {
  std::string_view word(text, length);
  if (word == "write") return SHF_WRITE;
  if (word == "alloc") return SHF_ALLOC;
  if (word == "execinstr") return SHF_EXECINSTR;
  if (word == "exclude") return SHF_EXCLUDE;
  if (word == "tls") return SHF_TLS;
  int found = obj_elf_section_type(text, length, false);
  if (found != 0)
    *type = (unsigned)found;
  else
    as_warn(_("unrecognized section attribute"));
  return 0;
}

// Must run before now_seg changes. Afterwards it would record the new section as its own
// predecessor, and `.previous` would go nowhere.
void set_previous_to_current() {
  previous_section = now_seg;
  previous_subsection = now_subseg;
}

// The os/processor-specific part of section flags, which the special-section
// rows never constrain.
constexpr uint64_t os_and_processor_flags = 0xfff00000;

// The directive table keeps pointers to these rows for the whole run.  At
// namespace scope, like all run state: a function's static would be
// constructed during a run, and again after a reset of the run's data.
std::vector<asm_pseudo_op> entered_pseudo_ops;

}  // namespace

// Enters the table's rows that have a handler and leaves out those with a null one.
void elf_pop_insert() {
  std::vector<asm_pseudo_op> present;
  for (const asm_pseudo_op* row = elf_pseudo_table; row->poc_name; ++row)
    if (row->poc_handler) present.push_back(*row);
  present.push_back({nullptr, nullptr, 0});
  // The rows must be in their final place before pop_insert sees them. Changing entered_pseudo_ops
  // after that call could move or free rows the directive table still points to.
  entered_pseudo_ops = std::move(present);
  pop_insert(entered_pseudo_ops.data());
}

void elf_obj_read_begin_hook() {}

// Enters the symbols of the three standard sections under their names, so that obj_elf_section
// finds a section symbol there and not a clash with an ordinary one.
void elf_begin() {
  for (olib_section* section : {text_section, data_section, bss_section})
    symbol_table_insert(section_symbol(section));
  elf_com_section_ptr = obj_common_section();
}

void obj_elf_section_change_hook() { set_previous_to_current(); }

// Reads a section or group name, quoted or bare, and leaves the input at the next character that
// is not white space. On failure it has already skipped the rest of the line and returns null, so
// callers only need to stop. The "%S" substitution applies to the bare form alone.
const char* obj_elf_section_name() {
  SKIP_WHITESPACE();
  char* name;
  if (*input_line_pointer == '"') {
    int length;
    name = demand_copy_C_string(&length);
    if (name == nullptr) {
      ignore_rest_of_line();
      return nullptr;
    }
  } else {
    // A bare name ends at a newline, tab, comma, semicolon, space or the NUL. The NUL needs its
    // own test, because strchr also finds the terminator of its list.
    char* end = input_line_pointer;
    while (*end != 0 && strchr("\n\t,; ", *end) == nullptr) ++end;
    if (end == input_line_pointer) {
      as_bad(_("missing name"));
      ignore_rest_of_line();
      return nullptr;
    }
    std::string text(input_line_pointer, end);
    input_line_pointer = end;
    if (flag_sectname_subst) {
      // Each "%S" becomes the current section's name; the search goes on
      // after the inserted name, so a name that itself holds "%S" cannot make
      // this loop forever.
      size_t from = 0;
      for (;;) {
        // With ".text" current, ".init%S" has its percent at 5 and becomes ".init.text"; the
        // search resumes at 5 + 5 = 10. A percent sign not followed by `S` ends the substitution.
        size_t percent = text.find('%', from);
        if (percent == std::string::npos || percent + 1 >= text.size() || text[percent + 1] != 'S')
          break;
        std::string_view current = now_seg->name;
        text.replace(percent, 2, current);
        from = percent + current.size();
      }
    }
    name = save_string(text);
  }
  SKIP_WHITESPACE();
  return name;
}

// Turns a type word or number into a section type. Zero means "not recognized" and is also
// SHT_NULL, so callers treat both as no type given. WARN is false when the caller has its own
// message.
int obj_elf_section_type(const char* text, size_t length, bool warn) {
  static const struct {
    std::string_view name;
    int type;
  } types[] = {
      {"progbits",      SHT_PROGBITS},
      {"nobits",        SHT_NOBITS},
      {"note",          SHT_NOTE},
      {"init_array",    SHT_INIT_ARRAY},
      {"fini_array",    SHT_FINI_ARRAY},
      {"preinit_array", SHT_PREINIT_ARRAY},
  };
  std::string_view word(text, length);
  for (const auto& row : types)
    if (word == row.name) return row.type;
  if (length > 0 && is_digit(*text)) {
    std::string digits(word);
    char* end;
    // strtoul reports overflow through errno and returns ULONG_MAX. Where long has 32 bits that
    // equals UINT32_MAX and would pass the size test alone, so errno must be cleared here and
    // checked below.
    errno = 0;
    unsigned long type = strtoul(digits.c_str(), &end, 0);
    // Section types are 32 bits wide; a larger number names no type.
    if (type > UINT32_MAX || errno == ERANGE) {
      if (warn) as_warn(_("unrecognized section type"));
      return 0;
    }
    if (warn && (size_t)(end - digits.c_str()) != length)
      as_warn(_("extraneous characters at end of numeric section type"));
    // Numbers from 0x80000000 up turn negative in the int; callers cast back to unsigned and get
    // the same 32 bits.
    return (int)type;
  }
  if (warn) as_warn(_("unrecognized section type"));
  return 0;
}

// Handles `.section` and, with PUSH set by the directive table, `.pushsection`. The operands are
// optional but come in a fixed order: subsection (push only), flags, type, entity size, link-order
// symbol, group, mbind info, unique id. Nothing is switched until the statement has been parsed,
// so a return on a bad operand leaves the current section and the stack as they were.
void obj_elf_section(int push) {
  if (flag_mri) {
    set_previous_to_current();
    s_mri_sect(nullptr);
    return;
  }

  const char* name = obj_elf_section_name();
  if (name == nullptr) return;

  // A section name may match an existing symbol if that is a section's symbol, is undefined so
  // far, or may still be redefined. Any other defined symbol would clash with the section symbol
  // made later.
  if (asm_symbol* symbol = symbol_find(name)) {
    if (!symbol_section_p(symbol) && S_IS_DEFINED(symbol) && !S_IS_VOLATILE(symbol) &&
        !S_CAN_BE_REDEFINED(symbol)) {
      as_bad(_("section name '%s' already defined as another symbol"), name);
      ignore_rest_of_line();
      return;
    }
  }

  unsigned type = SHT_NULL;
  uint64_t attr = 0;
  uint64_t gnu_attr = 0;
  offsetT entsize = 0;
  int linkonce = 0;
  // -1 means no subsection was given; 0 is a real subsection number.
  int new_subsection = -1;
  asm_section_match match{};

  if (*input_line_pointer == ',') {
    ++input_line_pointer;
    SKIP_WHITESPACE();

    // `.pushsection name,2` ends here, while `.pushsection name,2,"aw"` goes on to the flags after
    // the second comma.
    if (push && is_digit(*input_line_pointer)) {
      if (!get_subsection_number(&new_subsection, 0)) return;
      SKIP_WHITESPACE();
      if (*input_line_pointer != ',') goto done;
      ++input_line_pointer;
      SKIP_WHITESPACE();
    }

    if (*input_line_pointer == '"') {
      int length;
      char* letters = demand_copy_C_string(&length);
      if (letters == nullptr) {
        ignore_rest_of_line();
        return;
      }
      bool is_clone;
      attr |= parse_section_letters(letters, (size_t)length, &is_clone, &gnu_attr);

      if (*input_line_pointer == ',') {
        // The comma may belong to a later operand. In `"aM",4` no type follows, so the input goes
        // back to the comma and the entity size is read from there.
        char* save = input_line_pointer;
        ++input_line_pointer;
        SKIP_WHITESPACE();
        char c = *input_line_pointer;
        if (c == '"') {
          int type_length;
          char* text = demand_copy_C_string(&type_length);
          if (text == nullptr) {
            ignore_rest_of_line();
            return;
          }
          type = (unsigned)obj_elf_section_type(text, strlen(text), true);
        } else if (c == '@' || c == '%') {
          ++input_line_pointer;
          if (is_digit(*input_line_pointer)) {
            errno = 0;
            unsigned long number = strtoul(input_line_pointer, &input_line_pointer, 0);
            if (number > UINT32_MAX || errno == ERANGE) {
              as_warn(_("unrecognized section type"));
              number = SHT_NULL;
            }
            type = (unsigned)number;
          } else {
            char* start;
            char end = get_symbol_name(&start);
            restore_line_pointer(end);
            type = (unsigned)obj_elf_section_type(start, (size_t)(input_line_pointer - start), true);
          }
        } else {
          input_line_pointer = save;
        }
      }

      SKIP_WHITESPACE();
      // A mergeable section needs an entity size. Without a usable one the flag is dropped with a
      // warning and the section is made as an ordinary one.
      if ((attr & SHF_MERGE) != 0 && *input_line_pointer == ',') {
        ++input_line_pointer;
        SKIP_WHITESPACE();
        entsize = get_absolute_expression();
        SKIP_WHITESPACE();
        // The upper limit is INT_MAX because the size is passed on as an int.
        if (entsize < 0 || entsize > INT_MAX) {
          as_warn(_("invalid merge entity size"));
          attr &= ~SHF_MERGE;
          entsize = 0;
        }
      } else if ((attr & SHF_MERGE) != 0) {
        as_warn(_("entity size for SHF_MERGE not specified"));
        attr &= ~SHF_MERGE;
      }

      if ((attr & SHF_LINK_ORDER) != 0 && *input_line_pointer == ',') {
        ++input_line_pointer;
        SKIP_WHITESPACE();
        char* start;
        char end = get_symbol_name(&start);
        restore_line_pointer(end);
        size_t length_read = (size_t)(input_line_pointer - start);
        // A missing symbol name leaves the field null, so the section then matches as one without
        // a link-order symbol.
        if (length_read != 0) match.linked_to_symbol_name = save_string({start, length_read});
      }

      // An explicit group wins over `?`, which would otherwise replace its name with the current
      // section's group below.
      if ((attr & SHF_GROUP) != 0 && is_clone) {
        as_warn(_("? section flag ignored with G present"));
        is_clone = false;
      }

      if ((attr & SHF_GROUP) != 0 && *input_line_pointer == ',') {
        ++input_line_pointer;
        match.group_name = obj_elf_section_name();
        if (match.group_name == nullptr) {
          // obj_elf_section_name has already reported the bad name; without the flag the section
          // is made outside any group.
          attr &= ~SHF_GROUP;
        } else if (*input_line_pointer == ',') {
          ++input_line_pointer;
          SKIP_WHITESPACE();
          if (strncmp(input_line_pointer, "comdat", 6) == 0) {
            input_line_pointer += 6;
            linkonce = 1;
          }
        } else if (strncmp(name, ".gnu.linkonce", 13) == 0) {
          linkonce = 1;
        }
      } else if ((attr & SHF_GROUP) != 0) {
        as_warn(_("group name for SHF_GROUP not specified"));
        attr &= ~SHF_GROUP;
      }

      // The absolute section (after .struct) and the like carry no ELF data,
      // and so no group to take over.
      if (is_clone && elf_section_data_of(now_seg) != nullptr) {
        const char* now_group = elf_group_name(now_seg);
        if (now_group != nullptr) {
          match.group_name = save_string(now_group);
          // The new section joins the same group, so it takes over the link-once state too;
          // members that differ in it are warned about in elf_adjust_symtab.
          linkonce = (now_seg->flags & SEC_LINK_ONCE) != 0;
        }
      }

      if ((gnu_attr & SHF_GNU_MBIND) != 0 && *input_line_pointer == ',') {
        // As with the type, a comma not followed by a digit is given back, since `unique` may come
        // next.
        char* save = input_line_pointer;
        ++input_line_pointer;
        SKIP_WHITESPACE();
        if (is_digit(*input_line_pointer)) {
          char* text = input_line_pointer;
          match.info = (uint32_t)strtoul(input_line_pointer, &input_line_pointer, 0);
          if (match.info == 0xffffffffu) {
            // The message shows the statement's text, not the rest of the
            // input buffer that follows it.
            std::string shown(text, strcspn(text, "\n"));
            as_warn(_("unsupported mbind section info: %s"), shown.c_str());
            match.info = 0;
          }
        } else {
          input_line_pointer = save;
        }
      }

      if (*input_line_pointer == ',') {
        char* save = input_line_pointer;
        ++input_line_pointer;
        SKIP_WHITESPACE();
        if (strncmp(input_line_pointer, "unique", 6) == 0) {
          input_line_pointer += 6;
          SKIP_WHITESPACE();
          if (*input_line_pointer == ',') {
            ++input_line_pointer;
            SKIP_WHITESPACE();
            if (is_digit(*input_line_pointer)) {
              char* text = input_line_pointer;
              // errno is cleared so that ERANGE below can only come from this conversion. Ids from
              // 0 to 0xffffffff are accepted.
              errno = 0;
              unsigned long long id = strtoull(input_line_pointer, &input_line_pointer, 0);
              bool overflow = errno == ERANGE;
              if (overflow || id > 0xffffffffull) {
                std::string shown(text, strcspn(text, "\n"));
                as_bad(_("unsupported section id: %s"), shown.c_str());
                ignore_rest_of_line();
                return;
              }
              match.section_id = (uint32_t)id;
              // Zero is a valid id, so the flag and not the value tells that one was given.
              match.flags |= section_match_id_given;
            }
          }
        } else {
          input_line_pointer = save;
        }
      }
    } else {
      // The unquoted form: words such as `#alloc, #write`, each with its own `#`. Flags add up,
      // while a later type word replaces an earlier one.
      do {
        SKIP_WHITESPACE();
        if (*input_line_pointer != '#') {
          as_bad(_("character following name is not '#'"));
          ignore_rest_of_line();
          return;
        }
        ++input_line_pointer;
        char* start;
        char end = get_symbol_name(&start);
        restore_line_pointer(end);
        attr |= section_word(start, (size_t)(input_line_pointer - start), &type);
        SKIP_WHITESPACE();
      } while (*input_line_pointer++ == ',');
      // The loop condition steps past the character it tests even when that is no comma, so the
      // last step is undone to let the end-of-line check see it.
      --input_line_pointer;
    }
  }

done:
  demand_empty_rest_of_line();
  // From here on now_seg is the named section; the code below relies on that.
  obj_elf_change_section(name, type, attr, (int)entsize, &match, linkonce, push);

  if ((gnu_attr & SHF_GNU_MBIND) != 0) {
    if ((attr & SHF_ALLOC) == 0) as_bad(_("SHF_ALLOC isn't set for GNU_MBIND section: %s"), name);
    elf_internal_ehdr* header = elf_elfheader(stdoutput);
    uint8_t osabi = header->e_ident[EI_OSABI];
    // The header's ABI decides first, then the target's default. Only if both are ELFOSABI_NONE is
    // the header itself changed, to ELFOSABI_GNU.
    if (osabi == ELFOSABI_NONE) osabi = (uint8_t)get_elf_backend_data(stdoutput)->elf_osabi;
    if (osabi == ELFOSABI_NONE) {
      osabi = ELFOSABI_GNU;
      header->e_ident[EI_OSABI] = osabi;
    }
    if (osabi != ELFOSABI_GNU && osabi != ELFOSABI_FREEBSD)
      as_bad(_("GNU_MBIND section is supported only by GNU and FreeBSD targets"));
    elf_tdata(stdoutput)->has_gnu_osabi |= elf_gnu_osabi_mbind;
  }
  // Has to follow obj_elf_change_section, which may assign sh_flags afresh and would wipe out a
  // flag added earlier.
  elf_section_data_of(now_seg)->this_hdr.sh_flags |= gnu_attr;

  // obj_elf_change_section selects subsection 0, so the requested number is applied in a second
  // step.
  if (push && new_subsection != -1) subseg_set(now_seg, new_subsection);
}

// Finds the section with this name and identity or makes it, switches to its subsection 0, and
// settles type and flags. A new section takes the request merged with the special-section row for
// its name, if there is one; an existing one mostly keeps what it has, and differences are
// reported. A null MATCH_P means a section without group, link-order symbol or id.
void obj_elf_change_section(const char* name, unsigned type, uint64_t attr, int entsize,
                            asm_section_match* match_p, int linkonce, int push) {
  asm_section_match match = match_p ? *match_p : asm_section_match{};

  // The entry must be filled before set_previous_to_current overwrites the previous pair, or the
  // pop could not bring the old pair back.
  if (push) {
    auto* entry = static_cast<asm_section_stack_entry*>(xmalloc(sizeof(asm_section_stack_entry)));
    *entry = {section_stack, now_seg, previous_section, now_subseg, previous_subsection};
    section_stack = entry;
  }
  set_previous_to_current();

  olib_section* old_sec = olib_get_section_by_name_if(stdoutput, name, section_matches_request, &match);
  olib_section* sec;
  if (old_sec) {
    sec = old_sec;
    subseg_set(sec, 0);
  } else {
    // Makes a new section even if one of the same name exists, which sections with different
    // identities need. The call also makes it current, so no subseg_set follows.
    sec = subseg_force_new(name, 0);
  }

  // A row here gives the type and flags expected for a well-known section name; null means the
  // name has no such expectations.
  const elf_special_section* ssect = _olib_elf_get_sec_type_attr(stdoutput, sec);
  if (ssect != nullptr) {
    bool override = false;
    if (type == SHT_NULL) {
      type = ssect->type;
    } else if (type != ssect->type) {
      // For a new section the directive's type normally wins over the row's. The array types are
      // the exception: a section whose row says SHT_INIT_ARRAY but which is given @progbits stays
      // SHT_INIT_ARRAY. An existing section also falls back to the row's type.
      if (old_sec == nullptr && ssect->type != SHT_INIT_ARRAY && ssect->type != SHT_FINI_ARRAY &&
          ssect->type != SHT_PREINIT_ARRAY) {
        // A note of another name or a processor-specific type is what the
        // programmer meant; anything else is worth a word.
        if (ssect->type != SHT_NOTE && type < SHT_LOPROC)
          as_warn(_("setting incorrect section type for %s"), name);
      } else {
        as_warn(_("ignoring incorrect section type for %s"), name);
        type = ssect->type;
      }
    }

    // Looks for flags asked for beyond the row's. If a row has SHF_ALLOC and SHF_WRITE and the
    // directive says "ax", SHF_EXECINSTR is left over; unless an exception below applies, override
    // is set and the section gets just "ax", without SHF_WRITE.
    if (old_sec == nullptr && (attr & ~ssect->attr & ~os_and_processor_flags) != 0) {
      if (ssect->type == SHT_NOTE && (attr == SHF_ALLOC || attr == SHF_EXECINSTR)) {
        // Notes may be allocated or, for the stack marker, executable.
      } else if (ssect->suffix_length == -2 && name[ssect->prefix_length] == '.' &&
                 (attr & ~ssect->attr & ~(SHF_MERGE | SHF_STRINGS)) == 0) {
        // A suffixed name of a special section may be mergeable.
      } else if (attr == SHF_ALLOC &&
                 (strcmp(name, ".interp") == 0 || strcmp(name, ".strtab") == 0 ||
                  strcmp(name, ".symtab") == 0)) {
        override = true;
      } else if (attr == SHF_EXECINSTR && strcmp(name, ".note.GNU-stack") == 0) {
        override = true;
      } else {
        if (match.group_name == nullptr)
          as_warn(_("setting incorrect section attributes for %s"), name);
        override = true;
      }
    }
    // Without an override the row's flags are added, so a bare `.section` line gets the usual
    // ones. For an existing section attr stays as written, which lets attr == 0 below mean that no
    // flags were given.
    if (!override && old_sec == nullptr) attr |= ssect->attr;
  }

  // Translates the ELF flags into the library's. For example, "aw" with SHT_PROGBITS gives
  // SEC_RELOC, SEC_ALLOC and SEC_LOAD, while SHT_NOBITS leaves out SEC_LOAD. A type still unknown
  // at this point counts as loaded.
  uint32_t flags = SEC_RELOC;
  if ((attr & SHF_WRITE) == 0) flags |= SEC_READONLY;
  if ((attr & SHF_ALLOC) != 0) {
    flags |= SEC_ALLOC;
    if (type != SHT_NOBITS) flags |= SEC_LOAD;
  }
  if ((attr & SHF_EXECINSTR) != 0) flags |= SEC_CODE;
  if ((attr & SHF_MERGE) != 0) flags |= SEC_MERGE;
  if ((attr & SHF_STRINGS) != 0) flags |= SEC_STRINGS;
  if ((attr & SHF_EXCLUDE) != 0) flags |= SEC_EXCLUDE;
  if ((attr & SHF_TLS) != 0) flags |= SEC_THREAD_LOCAL;
  if (linkonce) flags |= SEC_LINK_ONCE;

  elf_section_data* data = elf_section_data_of(sec);
  if (old_sec == nullptr) {
    // Needs the finished flags, since the default type is derived from them.
    if (type == SHT_NULL) type = olib_elf_get_default_section_type(flags);
    data->this_hdr.sh_type = type;
    data->this_hdr.sh_flags = attr;
    data->this_hdr.sh_info = match.info;
    if (type == SHT_NOBITS) seg_info(sec)->bss = 1;
    // Later directives find this section only through this record. It copies the name pointers and
    // not their text, so the strings must last as long as the section.
    section_matches()[sec] = match;
    obj_set_section_flags(sec, flags);
    if ((flags & SEC_MERGE) != 0) section_rare(sec).entsize = (uint32_t)entsize;
    if (match.group_name != nullptr) section_links(sec).group.name = match.group_name;

    if (asm_symbol* existing = symbol_find(name)) {
      // A symbol already named like the section (for instance referred to
      // before the section was made) becomes the section's symbol; one set
      // to an expression (`a = b`) does not: resolving it would move the
      // section's symbol out of its section.
      if (!symbol_section_p(existing) && symbol_constant_p(existing) && sec->symbol)
        symbol_set_olibsym(existing, sec->symbol);
    } else {
      symbol_table_insert(section_symbol(sec));
    }
  } else {
    // A type on a reopened section is only compared, never applied. The difference is an error for
    // ordinary names and a warning for names with a special-section row.
    if (type != SHT_NULL && type != data->this_hdr.sh_type) {
      if (ssect != nullptr)
        as_warn(_("ignoring changed section type for %s"), name);
      else
        as_bad(_("changed section type for %s"), name);
    }
    if (attr != 0) {
      constexpr uint32_t compared = SEC_ALLOC | SEC_LOAD | SEC_READONLY | SEC_CODE | SEC_EXCLUDE |
                                    SEC_SORT_ENTRIES | SEC_MERGE | SEC_STRINGS | SEC_LINK_ONCE |
                                    SEC_THREAD_LOCAL;
      // The XOR keeps the flags that differ, and the mask drops those not worth comparing, such as
      // SEC_RELOC. Reopening an "aw" section as "a" differs in SEC_READONLY and is reported.
      if (((old_sec->flags ^ flags) & compared) != 0) {
        if (ssect != nullptr)
          as_warn(_("ignoring changed section attributes for %s"), name);
        else
          as_bad(_("changed section attributes for %s"), name);
      } else {
        // Still needed when the compared flags agree: attr can hold numeric bits that have no SEC_
        // counterpart and would otherwise be lost.
        data->this_hdr.sh_flags = attr;
      }
      if ((flags & SEC_MERGE) != 0 && olib_rare(old_sec).entsize != (uint32_t)entsize)
        as_bad(_("changed section entity size for %s"), name);
    }
  }
}

// Swaps the current and previous pairs, so two `.previous` in a row return to the starting point.
// The target is copied to locals first because set_previous_to_current overwrites it.
void obj_elf_previous(int) {
  if (previous_section == nullptr) {
    as_warn(_(".previous without corresponding .section; ignored"));
    return;
  }
  olib_section* new_section = previous_section;
  int new_subsection = previous_subsection;
  set_previous_to_current();
  subseg_set(new_section, new_subsection);
}

// Restores both pairs that the matching `.pushsection` saved. Any `.section` or `.previous` in
// between has no effect on the result.
void obj_elf_popsection(int) {
  asm_section_stack_entry* top = section_stack;
  if (top == nullptr) {
    as_warn(_(".popsection without corresponding .pushsection; ignored"));
    return;
  }
  section_stack = top->next;
  previous_section = top->prev_section;
  previous_subsection = top->prev_subsection;
  subseg_set(top->section, top->subsection);
  free(top);
}

// Stays in the current section and changes only the subsection. The old pair is recorded, so
// `.previous` leads back to the former subsection; if the number can't be read, nothing changes.
void obj_elf_subsection(int) {
  int subsection;
  if (!get_subsection_number(&subsection, 0)) return;
  set_previous_to_current();
  subseg_set(now_seg, subsection);
  demand_empty_rest_of_line();
}

// The generic handler changes the current section, so the old pair is recorded before the call.
// The `.data` and `.struct` handlers below keep the same order.
void obj_elf_text(int argument) {
  set_previous_to_current();
  s_text(argument);
}

void obj_elf_data(int argument) {
  set_previous_to_current();
  s_data(argument);
}

void obj_elf_struct(int argument) {
  set_previous_to_current();
  s_struct(argument);
}

// Emits each string of a comma-separated list with a terminating NUL.
static void emit_nul_terminated_strings() {
  for (;;) {
    int length;
    char* text = demand_copy_string(&length);
    if (text == nullptr) return;
    // One byte more than the string holds, for the NUL. The copy goes by length, so a NUL inside
    // the string doesn't cut it short.
    char* bytes = frag_more((size_t)length + 1);
    memcpy(bytes, text, (size_t)length);
    bytes[length] = 0;
    SKIP_WHITESPACE();
    if (*input_line_pointer != ',') break;
    ++input_line_pointer;
  }
  demand_empty_rest_of_line();
}

// Collects the strings in `.comment`, then returns to the section that was current, also when a
// string is malformed.
void obj_elf_ident(int) {
  static olib_section* comment_section;
  olib_section* old_section = now_seg;
  int old_subsection = now_subseg;
  // On first use the section is made as mergeable strings with entity size 1, and starts with a
  // single NUL, that is, an empty string. Later calls only append.
  if (comment_section == nullptr) {
    comment_section = subseg_new(".comment", 0);
    obj_set_section_flags(comment_section, SEC_READONLY | SEC_HAS_CONTENTS | SEC_MERGE | SEC_STRINGS);
    section_rare(comment_section).entsize = 1;
    *frag_more(1) = 0;
  } else {
    subseg_set(comment_section, 0);
  }
  emit_nul_terminated_strings();
  subseg_set(old_section, old_subsection);
}

// Writes an ELF note into `.note`: three 4-byte words (name size, descriptor size 0, type 1), then
// the name with its NUL, padded to a 4-byte boundary. "01.01" gives name size 6 and 2 bytes of
// padding, 20 bytes in all.
void obj_elf_version(int) {
  SKIP_WHITESPACE();
  if (*input_line_pointer != '"') {
    as_bad(_("expected quoted string"));
    ignore_rest_of_line();
    return;
  }
  ++input_line_pointer;
  char* start = input_line_pointer;
  // Run only to move input_line_pointer past the string; values from 256 up mark its end. The name
  // is then taken from the input as it was written.
  while (next_char_of_string() < 256) {
  }
  char* end = input_line_pointer;
  // The pointer has normally passed the closing quote, which isn't part of the name. The test
  // covers a string that ended without one.
  if (end > start && end[-1] == '"') --end;
  std::string name(start, end);

  olib_section* old_section = now_seg;
  int old_subsection = now_subseg;
  olib_section* note_section = subseg_new(".note", 0);
  obj_set_section_flags(note_section, SEC_HAS_CONTENTS | SEC_READONLY);
  record_alignment(note_section, 2);

  // The name size counts the NUL but not the padding after it.
  size_t name_size = name.size() + 1;
  md_number_to_chars(frag_more(4), name_size, 4);
  md_number_to_chars(frag_more(4), 0, 4);
  md_number_to_chars(frag_more(4), 1, 4);  // NT_VERSION
  memcpy(frag_more(name_size), name.c_str(), name_size);
  // The first argument is a power of two, so this pads to 4 bytes, matching the section alignment
  // recorded above.
  frag_align(2, 0, 0);

  subseg_set(old_section, old_subsection);
  demand_empty_rest_of_line();
}

// Reserves the 12-byte header entry at the start of a stab section, which must be the current
// section because frag_more writes there. Only the file name's string offset is known now;
// elf_frob_file fills in the count and string size through the pointer kept in stab_word.
void obj_elf_init_stab_section(olib_section* section) {
  record_alignment(section, 2);
  char* entry = frag_more(12);
  memset(entry, 0, 12);
  unsigned line;
  const char* file = as_where(&line);
  std::string string_section = std::string(section->name) + "str";
  unsigned offset = get_stab_string_offset(file, xstrdup(string_section.c_str()), true);
  md_number_to_chars(entry, offset, 4);
  seg_info(section)->stab_word = entry;
}

// ---- Object finishing ----

void elf_frob_file_before_adjust() {
  for (asm_symbol* symbol = symbol_rootP; symbol;) {
    // Fetched before the body runs, since symbol_remove may take the symbol off the chain.
    asm_symbol* next = symbol_next(symbol);
    elf_obj_sy* obj = symbol_get_obj(symbol);
    bool defined = S_IS_DEFINED(symbol);
    if (obj->versioned_name != nullptr) {
      if (obj->rename) {
        // "name@@@ver" becomes "name@@ver" for a definition and "name@ver"
        // for a reference.
        char* versioned = obj->versioned_name->name;
        // For "foo@@@V1" a definition keeps two signs and gives "foo@@V1", while a reference keeps
        // one and gives "foo@V1". The shift includes the NUL, and memmove is needed because source
        // and target can overlap.
        char* at = strstr(versioned, "@@@");
        if (at != nullptr) memmove(at + (defined ? 2 : 1), at + 3, strlen(at + 3) + 1);
      }
      if (!defined) {
        if (!obj->rename && strstr(obj->versioned_name->name, "@@") != nullptr) {
          as_bad(_("invalid attempt to declare external version name as default in symbol `%s'"),
                 obj->versioned_name->name);
          return;
        }
        // A reference can carry one version only, because it is renamed; there is no definition
        // that further names could be aliases of.
        if (obj->versioned_name->next != nullptr) {
          as_bad(_("multiple versions [`%s'|`%s'] for symbol `%s'"), obj->versioned_name->name,
                 obj->versioned_name->next->name, S_GET_NAME(symbol));
          return;
        }
        // Makes elf_frob_symbol rename the reference instead of adding an alias at a place that
        // doesn't exist.
        obj->rename = 1;
      }
    }
    if (!defined && (obj->versioned_name != nullptr || S_IS_WEAK(symbol)) &&
        !symbol_used_p(symbol) && !symbol_used_in_reloc_p(symbol))
      symbol_remove(symbol, &symbol_rootP, &symbol_lastP);
    symbol = next;
  }
}

// Resolves link-order symbols to their sections, chains the members of each group, and makes one
// `.group` section per group. The group sections get their size and contents space later, in
// elf_frob_file_after_relocs.
void elf_adjust_symtab() {
  delete groups;
  groups = new asm_group_list;
  for (olib_section* section = stdoutput->sections; section; section = section->next) {
    const asm_section_match& match = match_of(section);
    if (match.linked_to_symbol_name != nullptr) {
      asm_symbol* linked = symbol_find(match.linked_to_symbol_name);
      if (linked == nullptr || !S_IS_DEFINED(linked))
        as_bad(_("undefined linked-to symbol `%s' on section `%s'"), match.linked_to_symbol_name,
               section->name);
      else
        section_links(section).linked_to = S_GET_SEGMENT(linked);
    }
    const char* group_name = elf_group_name(section);
    // A group section is not a member of a group and must not be chained into one.
    if (group_name == nullptr || (section->flags & SEC_GROUP) != 0) continue;
    auto found = groups->index.find(group_name);
    if (found != groups->index.end()) {
      // The new member goes in front of the chain: for sections A, B and C of one group, the head
      // ends as C, followed by B and A.
      section_links(section).next_in_group = groups->head[found->second];
      groups->head[found->second] = section;
    } else {
      groups->index.emplace(group_name, groups->head.size());
      groups->head.push_back(section);
    }
  }

  for (size_t i = 0; i < groups->head.size(); ++i) {
    olib_section* first = groups->head[i];
    const char* group_name = elf_group_name(first);
    uint32_t flags = SEC_READONLY | SEC_HAS_CONTENTS | SEC_IN_MEMORY | SEC_GROUP;
    for (olib_section* member = first; member; member = elf_next_in_group(member)) {
      // The XOR is set when a member and the group differ in SEC_LINK_ONCE. If the first member
      // has it, the group takes it silently; any later difference, in either direction, makes the
      // whole group link-once with a warning, and one warning is enough.
      if (((member->flags ^ flags) & SEC_LINK_ONCE) != 0) {
        flags |= SEC_LINK_ONCE;
        if (member != first) {
          as_warn(_("assuming all members of group `%s' are COMDAT"), group_name);
          break;
        }
      }
    }

    olib_section* group = subseg_force_new(".group", 0);
    if (!obj_set_section_flags(group, flags) || (group->flags & SEC_GROUP) == 0)
      as_fatal(_("can't create group: %s"), obj_error_text());
    record_alignment(group, 2);
    elf_section_data_of(group)->this_hdr.sh_type = SHT_GROUP;
    section_links(group).next_in_group = first;
    section_links(first).sec_group = group;
    groups->group_section.push_back(group);

    asm_symbol* id = symbol_find_exact(group_name);
    // A name can be in the symbol table without being on the output chain. Such a symbol can't
    // serve as the group's signature, so a new one is made.
    if (id == nullptr || !symbol_on_chain(id, symbol_rootP, symbol_lastP)) {
      // subseg_force_new has just made the group section current, so the signature symbol is
      // placed there, and it is marked local.
      id = symbol_new(group_name, now_seg, 0, frag_now);
      symbol_get_obj(id)->local = 1;
      symbol_table_insert(id);
    }
    section_links(group).group.id = symbol_get_olibsym(id);
  }
}

// Makes an alias of SYMBOL, at its place and with its attributes, for
// every version name from NAMES on.
static void add_version_aliases(asm_symbol* symbol, asm_versioned_name* names) {
  for (asm_versioned_name* name = names; name; name = name->next) {
    asm_symbol* alias = symbol_find_or_make(name->name);
    S_SET_SEGMENT(alias, S_GET_SEGMENT(symbol));
    // S_GET_VALUE includes the frag's address, while the alias needs the offset within the frag:
    // value 0x48 in a frag at 0x40 gives 8. Without the subtraction the address would count twice.
    S_SET_VALUE(alias, S_GET_VALUE(symbol) - symbol_get_frag(symbol)->address);
    symbol_set_frag(alias, symbol_get_frag(symbol));
    copy_symbol_attributes(alias, symbol);
    elf_set_symbol_other(alias, elf_symbol_other(symbol));
    if (S_IS_WEAK(symbol)) S_SET_WEAK(alias);
    if (S_IS_EXTERNAL(symbol)) S_SET_EXTERNAL(alias);
  }
}

// Applies what `.size` and `.symver` left on the symbol. Setting PUNT asks the caller to leave the
// symbol out.
void elf_frob_symbol(asm_symbol* symbol, int* punt) {
  elf_obj_sy* obj = symbol_get_obj(symbol);

  if (obj->size != nullptr) {
    // The expression is evaluated only now, when label distances can be reduced to a constant. If
    // that fails, flag_allow_nonconst_size chooses between a warning and an error, and no size is
    // set.
    if (resolve_expression(obj->size) && obj->size->op == op_constant) {
      elf_set_symbol_size(symbol, (uint64_t)obj->size->add_number);
    } else if (flag_allow_nonconst_size) {
      as_warn(_(".size expression for %s does not evaluate to a constant"), S_GET_NAME(symbol));
    } else {
      as_bad(_(".size expression for %s does not evaluate to a constant"), S_GET_NAME(symbol));
    }
    // The expression belongs to the symbol's record; clearing the pointer keeps a second call from
    // using or freeing it again.
    free(obj->size);
    obj->size = nullptr;
  }

  if (obj->versioned_name != nullptr) {
    if (obj->bad_version_symbol) {
      *punt = 1;
    } else if (obj->rename) {
      // The symbol takes its "@@@" name (the head of the list); any other
      // version names of a definition are aliases of it.
      S_SET_NAME(symbol, obj->versioned_name->name);
      add_version_aliases(symbol, obj->versioned_name->next);
    } else if (S_IS_COMMON(symbol)) {
      as_bad(_("`%s' can't be versioned to common symbol '%s'"), obj->versioned_name->name,
             S_GET_NAME(symbol));
      *punt = 1;
    } else {
      // The aliases must come before the visibility change below, because they copy the symbol's
      // visibility and external state. In the other order they would become hidden or local along
      // with it.
      add_version_aliases(symbol, obj->versioned_name);
      switch (obj->visibility) {
        case elf_symver_visibility_hidden:
          // The low two bits of st_other hold the visibility, and 2 is STV_HIDDEN; the other bits
          // are kept.
          elf_set_symbol_other(symbol, (elf_symbol_other(symbol) & ~3u) | 2u);
          break;
        case elf_symver_visibility_remove:
          symbol_remove(symbol, &symbol_rootP, &symbol_lastP);
          break;
        case elf_symver_visibility_local:
          S_CLEAR_EXTERNAL(symbol);
          break;
        default:
          break;
      }
    }
  }

  if (S_IS_WEAK(symbol) && S_IS_COMMON(symbol))
    as_bad(_("symbol `%s' can not be both weak and common"), S_GET_NAME(symbol));
}

// Completes the header entry of each stab section once the sizes are known. Names that end in
// "str" are the string sections and have no header.
void elf_frob_file() {
  for (olib_section* section = stdoutput->sections; section; section = section->next) {
    std::string_view name = section->name;
    if (name.substr(0, 5) != ".stab" || (name.size() >= 3 && name.substr(name.size() - 3) == "str"))
      continue;
    asm_segment_info* info = seg_info(section);
    if (info == nullptr) continue;
    char* entry = static_cast<char*>(info->stab_word);
    // A section the source named like a stab section (`.section .stabx`)
    // has no header from the stab directives to fill in.
    if (entry == nullptr) continue;
    std::string string_name = std::string(name) + "str";
    olib_section* strings = olib_get_section_by_name(stdoutput, string_name.c_str());
    uint64_t string_size = strings ? strings->size : 0;
    // The header itself is not counted: 60 bytes hold five 12-byte entries, so the count is 4.
    uint64_t count = section->size / 12 - 1;
    // Within the entry, offset 6 is the 16-bit descriptor field and offset 8 the 32-bit value
    // field.
    stdoutput->target->put_16(count, entry + 6);
    stdoutput->target->put_32(string_size, entry + 8);
  }
}

// Gives each group section its size and zeroed space for the library to fill. It has to wait until
// relocations are done, since a member's SEC_RELOC flag affects the size.
void elf_frob_file_after_relocs() {
  if (groups == nullptr) return;
  for (size_t i = 0; i < groups->head.size(); ++i) {
    olib_section* group = groups->group_section[i];
    // Starts with the 4-byte flag word. Each member adds a 4-byte section index, and one with
    // relocations adds another for its relocation section: two members, one of them with
    // SEC_RELOC, give 4 + 8 + 4 = 16.
    uint64_t size = 4;
    for (olib_section* member = groups->head[i]; member; member = elf_next_in_group(member))
      size += (member->flags & SEC_RELOC) != 0 ? 8 : 4;
    olib_set_section_size(group, size);
    olib_section* old_section = now_seg;
    int old_subsection = now_subseg;
    subseg_set(group, 0);
    char* contents = frag_more(size);
    memset(contents, 0, size);
    // Close the frag so that the bytes the library fills are written with
    // the section.
    frag_now->fixed_size = (offsetT)frag_now_fix_octets();
    frag_wane(frag_now);
    subseg_set(old_section, old_subsection);
    // The section and its ELF header share the frag's memory, so what the library writes there is
    // what the frag outputs.
    group->contents = reinterpret_cast<uint8_t*>(contents);
    elf_section_data_of(group)->this_hdr.contents = group->contents;
  }
  // Frees only the lists, not the sections they name. The null pointer makes a further call return
  // at once.
  delete groups;
  groups = nullptr;
}
