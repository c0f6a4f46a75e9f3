// The ELF layer of the assembler, symbols half: the ELF data kept with each
// symbol and the directives that set it (`.type`, `.size`, `.symver`,
// `.weak`, `.local`, visibility, the ELF forms of the common-symbol
// directives, `.line`, the vtable directives and object attributes), and
// the file symbol.  What is recorded here is read back when the object is
// finished (see obj-elf.cc).
#include <cstring>
#include <string>
#include <vector>

#include "kiv/config/obj-elf.h"
#include "kiv/frags.h"
#include "kiv/input.h"
#include "kiv/read.h"
#include "kiv/symbols.h"
#include "kiv/write.h"
#include "olib/elf/elf_olib.h"
#include "support/xmalloc.h"

using namespace elfc;

namespace {

// The ELF record behind a symbol's library symbol; null for the library's
// own symbols of its standard sections, which carry no ELF data.
elf_symbol_type* elf_symbol_or_null(asm_symbol* symbol) {
  // The cast at the end relies on an ELF-owned library symbol being the leading part of an
  // elf_symbol_type, so it is made only after the owner is known to be ELF. A missing library
  // symbol or a missing owner gives null as well.
  olib_symbol* bsym = symbol_get_olibsym(symbol);
  if (bsym == nullptr || bsym->owner == nullptr || !olib_is_elf(bsym->owner)) return nullptr;
  return reinterpret_cast<elf_symbol_type*>(bsym);
}

// For callers that cannot do without the record: a symbol with no ELF data is an internal error
// here, whereas the size accessors go through elf_symbol_or_null and tolerate it.
elf_symbol_type* elf_symbol_of(asm_symbol* symbol) {
  elf_symbol_type* elf = elf_symbol_or_null(symbol);
  if (elf == nullptr) as_internal_error();
  return elf;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// After a name: a closing double quote, then one blank.
void skip_whitespace_after_name() {
  if (*input_line_pointer == '"') ++input_line_pointer;
  SKIP_WHITESPACE();
}

// The output's OS ABI as it will be written.
uint8_t output_osabi() {
  // An ABI already set in the header wins; the backend's default counts only while the header
  // still says ELFOSABI_NONE.
  uint8_t osabi = elf_elfheader(stdoutput)->e_ident[EI_OSABI];
  if (osabi == ELFOSABI_NONE) osabi = (uint8_t)get_elf_backend_data(stdoutput)->elf_osabi;
  return osabi;
}

// Notes that a GNU extension is used: the ABI becomes GNU when none is set.
uint8_t use_gnu_extension(unsigned feature) {
  // Returns the ABI in force after the change, so the caller can tell whether the extension is
  // allowed. With no ABI set the header becomes GNU and GNU is returned; a FreeBSD output keeps
  // its own value, and the caller decides whether that will do.
  uint8_t osabi = output_osabi();
  if (osabi == ELFOSABI_NONE) {
    osabi = ELFOSABI_GNU;
    elf_elfheader(stdoutput)->e_ident[EI_OSABI] = osabi;
  }
  elf_tdata(stdoutput)->has_gnu_osabi |= feature;
  return osabi;
}

// Runs an action on each symbol of a comma-separated list.
template <typename Action>
void for_each_listed_symbol(Action action) {
  // The loop goes on only while a comma follows a name. For "a, b" it runs twice; for "a," at the
  // end of a line the newline replaces the comma in c, so the action is not run on an empty name.
  char c;
  do {
    asm_symbol* symbol = get_sym_from_input_line_and_check();
    action(symbol);
    c = *input_line_pointer;
    if (c == ',') {
      ++input_line_pointer;
      SKIP_WHITESPACE();
      if (*input_line_pointer == '\n') c = '\n';
    }
  } while (c == ',');
  demand_empty_rest_of_line();
}

// Which object-attribute tags were given, per vendor and block of 64 tags.
struct recorded_attribute_info {
  recorded_attribute_info* next;
  int vendor;
  // The tag divided by 64: base 1 covers tags 64 to 127, and bit n of the mask stands for tag base
  // * 64 + n.
  unsigned base;
  uint64_t mask;
};
// Head of the list, newest record first. record_attribute keeps at most one record per vendor and
// base, which lets obj_elf_seen_attribute stop at the first match.
recorded_attribute_info* recorded_attributes;

void record_attribute(int vendor, unsigned tag) {
  // Tag 70, for example, gives base 1 and bit 6. An existing record for that vendor and base gains
  // the bit; otherwise a new record goes to the front of the list.
  unsigned base = tag / 64;
  uint64_t bit = (uint64_t)1 << (tag % 64);
  for (recorded_attribute_info* r = recorded_attributes; r; r = r->next)
    if (r->vendor == vendor && r->base == base) {
      r->mask |= bit;
      return;
    }
  recorded_attributes = new recorded_attribute_info{recorded_attributes, vendor, base, bit};
}

}  // namespace

// ---- ELF symbol data ----

uint64_t elf_symbol_size(asm_symbol* symbol) {
  // A symbol without ELF data reads as size 0, and elf_set_symbol_size ignores it, so
  // aarch64_elf_copy_symbol_attributes can be used on such symbols without an internal error.
  elf_symbol_type* elf = elf_symbol_or_null(symbol);
  return elf ? elf->internal_elf_sym.st_size : 0;
}

void elf_set_symbol_size(asm_symbol* symbol, uint64_t size) {
  if (elf_symbol_type* elf = elf_symbol_or_null(symbol)) elf->internal_elf_sym.st_size = size;
}

unsigned elf_symbol_other(asm_symbol* symbol) { return elf_symbol_of(symbol)->internal_elf_sym.st_other; }

void elf_set_symbol_other(asm_symbol* symbol, unsigned other) {
  elf_symbol_of(symbol)->internal_elf_sym.st_other = (unsigned char)other;
}

// In ELF a common symbol's st_value holds its alignment, not an address. elf_common_parse
// therefore puts the size in the assembler's own symbol value and the alignment here.
void elf_set_symbol_align(asm_symbol* symbol, uint64_t align) {
  elf_symbol_of(symbol)->internal_elf_sym.st_value = align;
}

void elf_obj_symbol_new_hook(asm_symbol* symbol) {
  symbol->obj.size = nullptr;
  symbol->obj.versioned_name = nullptr;
}

// Gives OBJ a copy of SIZE as its size expression, or none for null; the
// expression is OBJ's own.
static void set_size_expression(elf_obj_sy* obj, const asm_expression* size) {
  // The expression is allocated with xmalloc and so must be released with free, not delete.
  // Releasing it also resets the pointer, so a second call with null does no harm.
  if (size == nullptr) {
    free(obj->size);
    obj->size = nullptr;
    return;
  }
  // An expression the symbol already owns is overwritten in place, so repeated `.size` directives
  // neither leak nor allocate again.
  if (obj->size == nullptr) obj->size = static_cast<asm_expression*>(xmalloc(sizeof(asm_expression)));
  *obj->size = *size;
}

// The pointer must be cleared before the copy. Otherwise set_size_expression would take the
// original's expression for the clone's own, and both symbols would share it: a later change or
// free through one would hit the other.
void elf_obj_symbol_clone_hook(asm_symbol* clone, const asm_symbol* symbol) {
  // The clone's record is a copy of the original's: the pointer it holds
  // is the original's expression.
  clone->obj.size = nullptr;
  set_size_expression(&clone->obj, symbol->obj.size);
}

// A size lives either in st_size or in an expression, so both are copied. When the source has no
// expression, the destination's old one is freed, so that it cannot outlive the size it belonged
// to.
void aarch64_elf_copy_symbol_attributes(asm_symbol* dest, asm_symbol* src) {
  elf_obj_sy* to = symbol_get_obj(dest);
  const elf_obj_sy* from = symbol_get_obj(src);
  set_size_expression(to, from->size);
  elf_set_symbol_size(dest, elf_symbol_size(src));
}

asm_symbol* get_sym_from_input_line_and_check() {
  char* name;
  // get_symbol_name ends the name in place inside the input line and returns the character it
  // replaced. The lookup has to come before that character is put back, since afterwards the name
  // no longer ends where it should.
  char c = get_symbol_name(&name);
  asm_symbol* symbol = symbol_find_or_make(name);
  *input_line_pointer = c;
  skip_whitespace_after_name();
  // Nothing was read when the position has not moved.
  if (name == input_line_pointer) as_bad(_("Missing symbol name in directive"));
  return symbol;
}

// Makes a file symbol and moves it to the head of the symbol list, unless a file symbol is already
// there. With appfile set, an existing one at the head suffices and nothing is created; with
// appfile 0 a further file symbol is still made, but stays where symbol_new put it.
void elf_file_symbol(const char* name, int appfile) {
  // Read before symbol_new runs, because in an empty list the new symbol itself becomes the root;
  // it then needs no moving.
  asm_symbol* first = symbol_rootP;
  bool first_is_file = first != nullptr && (symbol_get_olibsym(first)->flags & SYM_FILE) != 0;
  if (appfile && first_is_file) return;
  asm_symbol* symbol = symbol_new(name, absolute_section, 0, &zero_address_frag);
  symbol_get_olibsym(symbol)->flags |= SYM_FILE;
  if (symbol_rootP != symbol && !first_is_file) {
    symbol_remove(symbol, &symbol_rootP, &symbol_lastP);
    symbol_insert(symbol, symbol_rootP, &symbol_rootP, &symbol_lastP);
  }
}

// ---- Name-list directives ----

void obj_elf_weak(int) {
  for_each_listed_symbol([](asm_symbol* symbol) { S_SET_WEAK(symbol); });
}

void obj_elf_local(int) {
  for_each_listed_symbol([](asm_symbol* symbol) {
    S_CLEAR_EXTERNAL(symbol);
    symbol_get_obj(symbol)->local = 1;
  });
}

void obj_elf_visibility(int visibility) {
  for_each_listed_symbol([visibility](asm_symbol* symbol) {
    // Visibility is the low two bits of st_other; the remaining bits are kept. With st_other 0x80
    // and visibility 2 the result is 0x82.
    elf_set_symbol_other(symbol, (elf_symbol_other(symbol) & ~3u) | (unsigned)visibility);
  });
}

// ---- .type ----

void obj_elf_type(int) {
  asm_symbol* symbol = get_sym_from_input_line_and_check();
  if (*input_line_pointer == ',') ++input_line_pointer;
  SKIP_WHITESPACE();
  char lead = *input_line_pointer;
  // The type may be written as #function, @function, %function or "function". A closing quote is
  // skipped after the word has been used.
  if (lead == '#' || lead == '@' || lead == '"' || lead == '%') ++input_line_pointer;

  char* word;
  char end;
  if (is_digit(*input_line_pointer)) {
    // A numeric type such as 2 is cut out by hand and ended in place, as get_symbol_name does for
    // words. Either way word points into the input line, so it is valid only until end is written
    // back below.
    word = input_line_pointer;
    while (is_digit(*input_line_pointer)) ++input_line_pointer;
    end = *input_line_pointer;
    *input_line_pointer = 0;
  } else {
    end = get_symbol_name(&word);
  }

  struct type_row {
    // The accepted spellings: the word, its ELF number and its STT_ name. An empty string means
    // there is no such spelling, and the search skips it. The first word also identifies the
    // "common" row, whose flags equal those of "object".
    const char* words[3];
    uint32_t flags;
  };
  static const type_row rows[] = {
      {{"function",              "2",  "STT_FUNC"},      SYM_FUNCTION},
      {{"object",                "1",  "STT_OBJECT"},    SYM_OBJECT},
      {{"tls_object",            "6",  "STT_TLS"},       SYM_OBJECT | SYM_THREAD_LOCAL},
      {{"notype",                "0",  "STT_NOTYPE"},    0},
      {{"common",                "5",  "STT_COMMON"},    SYM_OBJECT},
      {{"gnu_indirect_function", "10", "STT_GNU_IFUNC"}, SYM_FUNCTION | SYM_GNU_INDIRECT_FUNCTION},
      {{"gnu_unique_object",     "",   ""},              SYM_OBJECT | SYM_GNU_UNIQUE},
  };
  const type_row* found = nullptr;
  for (const type_row& row : rows)
    for (const char* name : row.words)
      if (*name != 0 && strcmp(word, name) == 0) found = &row;

  uint32_t type = 0;
  if (found == nullptr) {
    as_bad(_("unrecognized symbol type \"%s\""), word);
  } else {
    type = found->flags;
    if ((type & SYM_GNU_INDIRECT_FUNCTION) != 0) {
      uint8_t osabi = use_gnu_extension(elf_gnu_osabi_ifunc);
      if (osabi != ELFOSABI_GNU && osabi != ELFOSABI_FREEBSD)
        as_bad(_("symbol type \"%s\" is supported only by GNU and FreeBSD targets"), word);
    } else if ((type & SYM_GNU_UNIQUE) != 0) {
      uint8_t osabi = use_gnu_extension(elf_gnu_osabi_unique);
      if (osabi != ELFOSABI_GNU)
        as_bad(_("symbol type \"%s\" is supported only by GNU targets"), word);
    } else if (strcmp(found->words[0], "common") == 0 && !S_IS_COMMON(symbol)) {
      // A volatile symbol is replaced by a clone, and from here on the directive works on that
      // clone, so the type flags below go to it too. The symbol that earlier uses refer to keeps
      // its value.
      if (S_IS_VOLATILE(symbol)) {
        symbol = symbol_clone(symbol, 1);
        S_SET_SEGMENT(symbol, elf_com_section_ptr);
        S_SET_VALUE(symbol, 0);
        S_SET_EXTERNAL(symbol);
        symbol_set_frag(symbol, &zero_address_frag);
        S_CLEAR_VOLATILE(symbol);
      } else if (S_IS_DEFINED(symbol) || symbol_equated_p(symbol)) {
        as_bad(_("symbol '%s' is already defined"), S_GET_NAME(symbol));
      } else {
        S_SET_SEGMENT(symbol, elf_com_section_ptr);
        S_SET_VALUE(symbol, 0);
        S_SET_EXTERNAL(symbol);
      }
    }
  }

  *input_line_pointer = end;
  if (*input_line_pointer == '"') ++input_line_pointer;

  olib_symbol* bsym = symbol_get_olibsym(symbol);
  // The mask collects the type flags that the new type displaces. Plain "function" leaves an
  // indirect-function flag alone, and plain "object" leaves the unique and thread-local flags
  // alone, so a less specific `.type` does not undo a more specific one.
  uint32_t mask = SYM_FUNCTION | SYM_OBJECT;
  if (type != SYM_FUNCTION) mask |= SYM_GNU_INDIRECT_FUNCTION;
  if (type != SYM_OBJECT) {
    mask |= SYM_GNU_UNIQUE | SYM_THREAD_LOCAL;
    if (S_IS_COMMON(symbol)) {
      as_bad(_("cannot change type of common symbol '%s'"), S_GET_NAME(symbol));
      // Clearing both makes the update below a no-op, so the common symbol keeps its flags after
      // the error.
      mask = type = 0;
    }
  }
  if (type != 0) {
    // The two values differ exactly when the mask removes a flag that the new type does not set
    // again. Going from object to function gives SYM_FUNCTION against SYM_FUNCTION | SYM_OBJECT
    // and warns; repeating the same type changes nothing and stays silent.
    uint32_t changed = (bsym->flags & ~mask) | type;
    if (changed != (bsym->flags | type))
      as_warn(_("symbol '%s' already has its type set"), S_GET_NAME(symbol));
    bsym->flags = changed;
  } else {
    bsym->flags &= ~mask;
  }
  demand_empty_rest_of_line();
}

// ---- .size ----

void obj_elf_size(int) {
  char* start;
  char c = get_symbol_name(&start);
  // The name is copied because the symbol is looked up only after the comma and the expression
  // have been read, by which time the terminator in the input line is gone. A statement without
  // the comma thus creates no symbol.
  std::string name(start);
  *input_line_pointer = c;
  skip_whitespace_after_name();
  if (*input_line_pointer != ',') {
    as_bad(_("expected comma after name `%s' in .size directive"), name.c_str());
    ignore_rest_of_line();
    return;
  }
  ++input_line_pointer;
  asm_expression size;
  expression(&size);
  if (size.op == op_absent) {
    as_bad(_("missing expression in .size directive"));
    size.op = op_constant;
    size.add_number = 0;
  }
  asm_symbol* symbol = symbol_find_or_make(name.c_str());
  elf_obj_sy* obj = symbol_get_obj(symbol);
  // `.size f, 16` stores 16 in st_size at once and drops any earlier expression, which would
  // otherwise still be attached to the symbol. Anything not yet constant, such as `.-f`, is kept
  // as an expression until the object is finished.
  if (size.op == op_constant) {
    elf_set_symbol_size(symbol, (uint64_t)size.add_number);
    set_size_expression(obj, nullptr);
  } else {
    set_size_expression(obj, &size);
  }
  demand_empty_rest_of_line();
}

// ---- .symver ----

void obj_elf_symver(int) {
  asm_symbol* symbol = get_sym_from_input_line_and_check();
  if (*input_line_pointer != ',') {
    as_bad(_("expected comma after name in .symver"));
    ignore_rest_of_line();
    return;
  }
  ++input_line_pointer;
  SKIP_WHITESPACE();

  // The version part follows an "@", which is not otherwise a name
  // character.
  char saved_lex = lex_type[(unsigned char)'@'];
  lex_type[(unsigned char)'@'] |= LEX_NAME;
  char* start;
  char c = get_symbol_name(&start);
  // Restored at once, since the table is shared by all name reading: left changed, "@" would
  // become part of names in later statements.
  lex_type[(unsigned char)'@'] = saved_lex;
  std::string name(start);
  *input_line_pointer = c;
  skip_whitespace_after_name();

  elf_obj_sy* obj = symbol_get_obj(symbol);
  if (S_IS_COMMON(symbol)) {
    as_bad(_("`%s' can't be versioned to common symbol '%s'"), name.c_str(), S_GET_NAME(symbol));
    ignore_rest_of_line();
    return;
  }
  size_t at = name.find('@');
  if (at == std::string::npos) {
    as_bad(_("missing version name in `%s' for symbol `%s'"), name.c_str(), S_GET_NAME(symbol));
    ignore_rest_of_line();
    return;
  }
  // Counts the run of "@" from the first one: "foo@@V2" has at 3 and ats 2. One or two are taken
  // as written, three ask for the symbol itself to be renamed, and more are refused.
  size_t ats = 0;
  while (at + ats < name.size() && name[at + ats] == '@') ++ats;
  if (ats == 3) {
    // This comparison needs the "@@@" name to be the head of the list, which the insertion below
    // maintains. Repeating the same "@@@" name is accepted.
    if (obj->rename && obj->versioned_name != nullptr && name != obj->versioned_name->name) {
      as_bad(_("only one version name with `@@@' is allowed for symbol `%s'"), S_GET_NAME(symbol));
      obj->bad_version_symbol = 1;
      ignore_rest_of_line();
      return;
    }
    obj->rename = 1;
  } else if (ats > 3) {
    as_bad(_("invalid version name '%s' for symbol `%s'"), name.c_str(), S_GET_NAME(symbol));
    obj->bad_version_symbol = 1;
    ignore_rest_of_line();
    return;
  }

  // A name given twice is kept once, so a repeated directive adds no second alias.
  bool known = false;
  for (asm_versioned_name* v = obj->versioned_name; v; v = v->next)
    if (name == v->name) known = true;
  if (!known) {
    // The "@@@" name, which the symbol itself takes, stays at the head of
    // the list; the other names become aliases of the renamed symbol.
    if (obj->rename && ats != 3 && obj->versioned_name != nullptr)
      obj->versioned_name->next = new asm_versioned_name{xstrdup(name.c_str()), obj->versioned_name->next};
    else
      obj->versioned_name = new asm_versioned_name{xstrdup(name.c_str()), obj->versioned_name};
  }

  if (*input_line_pointer == ',') {
    char* save = input_line_pointer;
    ++input_line_pointer;
    SKIP_WHITESPACE();
    static const struct {
      const char* word;
      unsigned visibility;
    } words[] = {
        {"local",  elf_symver_visibility_local},
        {"hidden", elf_symver_visibility_hidden},
        {"remove", elf_symver_visibility_remove},
    };
    bool matched = false;
    for (const auto& w : words) {
      size_t length = strlen(w.word);
      if (strncmp(input_line_pointer, w.word, length) == 0) {
        input_line_pointer += length;
        obj->visibility = w.visibility & 3;
        matched = true;
        break;
      }
    }
    // An unknown word puts the position back on the comma, leaving the text for the
    // end-of-statement check to deal with.
    if (!matched) input_line_pointer = save;
  }
  demand_empty_rest_of_line();
}

// ---- Common symbols ----

asm_symbol* elf_common_parse(int, asm_symbol* symbol, addressT size) {
  // Parses what follows the size in a common-symbol directive, as a callback of s_comm_internal.
  // Null means the statement was refused; otherwise the symbol has been either allocated in bss or
  // made a global common symbol.
  bool is_local = symbol_get_obj(symbol)->local;
  offsetT align = 0;
  if (*input_line_pointer == ',') {
    char* save = input_line_pointer;
    ++input_line_pointer;
    SKIP_WHITESPACE();
    if (*input_line_pointer == '"') {
      char* quote = input_line_pointer;
      ++input_line_pointer;
      // The segment may be written with or without its dot: ".bss" and "bss" are both accepted,
      // likewise for data. The closing quote is part of the comparison, so a longer name does not
      // match.
      if (*input_line_pointer == '.') ++input_line_pointer;
      if (strncmp(input_line_pointer, "bss\"", 4) == 0) {
        input_line_pointer += 4;
      } else if (strncmp(input_line_pointer, "data\"", 5) == 0) {
        input_line_pointer += 5;
      } else {
        while (!is_end_of_stmt(*input_line_pointer))
          if (*input_line_pointer++ == '"') break;
        std::string shown(quote, input_line_pointer);
        as_bad(_("bad .common segment %s"), shown.c_str());
        ignore_rest_of_line();
        return nullptr;
      }
      // A named segment makes the symbol global whatever `.local` said.
      is_local = false;
    } else {
      input_line_pointer = save;
      // The unit depends on is_local: a power of two's exponent for a local symbol, bytes for a
      // global one. An alignment of 16 bytes is thus 4 in the local case and 16 in the global one,
      // which is why only the global value goes through olib_log2 before alignment_fits.
      align = parse_align(is_local);
      if (align == -1) return nullptr;
      // A global common keeps its alignment in bytes as the symbol's value,
      // where linkers accept only powers of two.
      if (!is_local && (align & (align - 1)) != 0) {
        as_bad(_("alignment not a power of 2"));
        ignore_rest_of_line();
        return nullptr;
      }
      if (!alignment_fits(is_local ? (uint64_t)align : olib_log2((uint64_t)align))) return nullptr;
    }
  }
  if (is_local) {
    bss_alloc(symbol, size, (unsigned)align);
    S_CLEAR_EXTERNAL(symbol);
  } else {
    S_SET_VALUE(symbol, size);
    elf_set_symbol_align(symbol, (uint64_t)align);
    S_SET_EXTERNAL(symbol);
    S_SET_SEGMENT(symbol, elf_com_section_ptr);
  }
  symbol_get_olibsym(symbol)->flags |= SYM_OBJECT;
  return symbol;
}

// Only a directive registered with a non-zero argument switches to the MRI form; with 0 the ELF
// parsing is used even in MRI mode.
void obj_elf_common(int is_common) {
  if (flag_mri && is_common) {
    s_mri_common(0);
    return;
  }
  s_comm_internal(0, elf_common_parse);
}

void obj_elf_tls_common(int) {
  // The thread-local flag is added to the SYM_OBJECT that elf_common_parse has already set. A null
  // result means the statement failed and there is no symbol to mark.
  if (asm_symbol* symbol = s_comm_internal(0, elf_common_parse))
    symbol_get_olibsym(symbol)->flags |= SYM_THREAD_LOCAL;
}

void obj_elf_lcomm(int) {
  if (asm_symbol* symbol = s_comm_internal(0, s_lcomm_internal))
    symbol_get_olibsym(symbol)->flags |= SYM_OBJECT;
}

// ---- .line, vtables, attributes ----

void obj_elf_line(int) {
  new_logical_line(nullptr, (int)get_absolute_expression());
  demand_empty_rest_of_line();
}

void obj_elf_vtable_inherit(int) {
  if (*input_line_pointer == '#') ++input_line_pointer;
  char* start;
  char c = get_symbol_name(&start);
  std::string child_name(start);
  // symbol_find, not symbol_find_or_make: the child must already exist and have a frag, because
  // the relocation is placed at its address.
  asm_symbol* child = symbol_find(start);
  *input_line_pointer = c;
  skip_whitespace_after_name();
  if (child == nullptr || symbol_get_frag(child) == nullptr) {
    as_bad(_("expected `%s' to have already been set for .vtable_inherit"), child_name.c_str());
    // Parsing goes on after this error so that the rest of the statement is still consumed and
    // checked; the null child then prevents the relocation at the end.
    child = nullptr;
  }
  if (*input_line_pointer != ',') {
    as_bad(_("expected comma after name in .vtable_inherit"));
    ignore_rest_of_line();
    return;
  }
  ++input_line_pointer;
  SKIP_WHITESPACE();
  if (*input_line_pointer == '#') ++input_line_pointer;

  asm_symbol* parent;
  // Tells a lone "0" from a name or number that merely starts with it: "0" before a blank or the
  // end of the statement means no parent, while "0x" does not. The 'x' is just a character that
  // fails the test when the operand does not start with 0.
  char after_zero = input_line_pointer[0] == '0' ? input_line_pointer[1] : 'x';
  if (after_zero == ' ' || after_zero == '\t' || is_end_of_stmt(after_zero)) {
    // "0" names no parent: the relocation is against the absolute section.
    ++input_line_pointer;
    parent = section_symbol(absolute_section);
  } else {
    char* parent_start;
    char pc = get_symbol_name(&parent_start);
    parent = symbol_find_or_make(parent_start);
    *input_line_pointer = pc;
    skip_whitespace_after_name();
  }
  demand_empty_rest_of_line();

  if (child == nullptr) return;
  // The child's value is used as an offset within its frag, which makes sense only if it is a
  // plain constant and not still an expression.
  if (symbol_get_value_expression(child)->op != op_constant) as_internal_error();
  fix_new(symbol_get_frag(child), (unsigned long)S_GET_VALUE(child), 0, parent, 0, 0,
          OLIB_RELOC_VTABLE_INHERIT);
}

void obj_elf_vtable_entry(int) {
  if (*input_line_pointer == '#') ++input_line_pointer;
  asm_symbol* symbol = get_sym_from_input_line_and_check();
  if (*input_line_pointer != ',') {
    as_bad(_("expected comma after name in .vtable_entry"));
    ignore_rest_of_line();
    return;
  }
  ++input_line_pointer;
  if (*input_line_pointer == '#') ++input_line_pointer;
  offsetT offset = get_absolute_expression();
  demand_empty_rest_of_line();
  // The fixup has size 0 and so covers no bytes: it marks the current position as using the table
  // entry at the given offset from the symbol.
  fix_new(frag_now, (unsigned long)frag_now_fix(), 0, symbol, offset, 0, OLIB_RELOC_VTABLE_ENTRY);
}

int obj_elf_vendor_attribute(int vendor) {
  // Every refusal reports, drops the statement and answers 0.
  auto refuse = [](const char* message) {
    as_bad("%s", message);
    ignore_rest_of_line();
    return 0;
  };
  // Stores add_number whatever was read, so the value may be used only when the result is true.
  auto read_constant = [](offsetT* value) {
    asm_expression e;
    expression(&e);
    *value = e.add_number;
    return e.op == op_constant;
  };

  SKIP_WHITESPACE();
  offsetT value;
  if (!is_digit(*input_line_pointer)) {
    char* start = input_line_pointer;
    while ((*input_line_pointer >= 'a' && *input_line_pointer <= 'z') ||
           (*input_line_pointer >= 'A' && *input_line_pointer <= 'Z') || is_digit(*input_line_pointer) ||
           *input_line_pointer == '_')
      ++input_line_pointer;
    std::string name(start, input_line_pointer);
    // No attribute is known by name.
    if (name.empty()) return refuse(_("expected <tag> , <value>"));
    as_bad(_("Attribute name not recognised: %s"), name.c_str());
    ignore_rest_of_line();
    return 0;
  }
  if (!read_constant(&value)) return refuse(_("expected numeric constant"));
  unsigned tag = (unsigned)value;

  // The tag decides which operands must follow: bit 1 asks for a number, bit 2 for a string, and 3
  // for a number, a comma and a string.
  int kind = _olib_elf_obj_attrs_arg_type(stdoutput, vendor, tag);
  SKIP_WHITESPACE();
  if (*input_line_pointer != ',') return refuse(_("expected <tag> , <value>"));
  ++input_line_pointer;
  offsetT number = 0;
  if ((kind & 1) != 0) {
    if (!read_constant(&number)) return refuse(_("expected numeric constant"));
    if (kind == 3) {
      SKIP_WHITESPACE();
      if (*input_line_pointer != ',') return refuse(_("expected comma"));
      ++input_line_pointer;
    }
  }
  char* text = nullptr;
  if ((kind & 2) != 0) {
    SKIP_WHITESPACE();
    int length;
    if (*input_line_pointer != '"' || (text = demand_copy_C_string(&length)) == nullptr)
      return refuse(_("bad string constant"));
  }
  // Recorded only once every operand has been read, so a refused statement does not make
  // obj_elf_seen_attribute report the tag as given.
  record_attribute(vendor, tag);
  switch (kind & 3) {
    case 1:
      olib_elf_add_obj_attr_int(stdoutput, vendor, tag, (unsigned)number);
      break;
    case 2:
      olib_elf_add_obj_attr_string(stdoutput, vendor, tag, text);
      break;
    case 3:
      olib_elf_add_obj_attr_int_string(stdoutput, vendor, tag, (unsigned)number, text);
      break;
    default:
      // Reached when the kind has neither bit set, that is, when no operand type is known for the
      // tag.
      as_internal_error();
  }
  demand_empty_rest_of_line();
  return (int)tag;
}

bool obj_elf_seen_attribute(int vendor, unsigned tag) {
  for (recorded_attribute_info* r = recorded_attributes; r; r = r->next)
    if (r->vendor == vendor && r->base == tag / 64) return (r->mask >> (tag % 64)) & 1;
  return false;
}

void obj_elf_gnu_attribute(int) { obj_elf_vendor_attribute(1); }
