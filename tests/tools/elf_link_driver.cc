// Test-only driver of the ELF linker at library level, standing in for the
// linker front end until it exists: it fills the link information and the
// call-backs, opens the inputs, adds their symbols (archives member by
// member, groups until nothing new is loaded), and reports or links.
//
//   elf_link_driver why-extract FILE... [--start-group FILE... --end-group]
//       loads the inputs and prints one "ARCHIVE(MEMBER)<TAB>SYMBOL" line
//       per archive member loaded, in load order
//   elf_link_driver symbols FILE...
//       loads the inputs and prints "NAME TYPE" for every global symbol
//       (TYPE: U undefined, w weak undefined, D defined, W weak defined,
//       C common, I indirect), sorted by name
//   elf_link_driver hostile FILE...
//       loads every prefix and many word-corrupted copies of each FILE (an
//       object or an archive) in this process, each in a link of its own;
//       each must end in a clean failure or success; prints the count
//   elf_link_driver hostile-link FILE...
//       the same, each variant linked as a whole (link mode)
//   elf_link_driver link -o OUT [-e ENTRY] FILE...
//       a static executable in a fixed layout (see lay_out below)
//
// Messages go to standard error; the exit status is 1 when the link failed.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "olib/elf/elf_eh_frame.h"
#include "olib/elf/elf_link.h"
#include "olib/olib.h"
#include "olib/olib_link.h"
#include "olib/archures.h"

// The segment map of an executable is built by the ELF layout, which may
// not be in this build yet.
bool _olib_elf_map_sections_to_segments(olib *obj, olib_link_info *info) __attribute__((weak));

namespace {

bool link_failed = false;
std::vector<std::string> extracted;  // "ARCHIVE(MEMBER)\tSYMBOL"
bool quiet = false;

void vmessage(const char *fmt, va_list ap) {
  // The library's own directives (%pB, %pA) are printed by its handler; the
  // linker-only ones are handled here: %P program, %X failed, %F fatal, %E
  // the library's error.
  std::string out;
  bool fatal = false;
  for (const char *p = fmt; *p != '\0'; ++p) {
    if (*p != '%') {
      out += *p;
      continue;
    }
    ++p;
    switch (*p) {
      case 'P':
        out += "elf_link_driver";
        break;
      case 'X':
        link_failed = true;
        break;
      case 'F':
        link_failed = true;
        fatal = true;
        break;
      case 'E':
        out += olib_errmsg(olib_get_error());
        break;
      case 's':
        out += va_arg(ap, const char *);
        break;
      case 'd':
        out += std::to_string(va_arg(ap, int));
        break;
      case 'p': {
        char kind = p[1];
        void *arg = va_arg(ap, void *);
        if (kind == 'B') {
          ++p;
          auto *obj = static_cast<olib *>(arg);
          out += obj != nullptr && obj->filename != nullptr ? obj->filename : "(null)";
        } else if (kind == 'A') {
          ++p;
          auto *sec = static_cast<olib_section *>(arg);
          out += sec != nullptr && sec->name != nullptr ? sec->name : "(null)";
        } else if (kind == 'T') {
          ++p;
          out += static_cast<const char *>(arg);
        }
        break;
      }
      case '%':
        out += '%';
        break;
      default:
        out += '%';
        out += *p;
        break;
    }
  }
  if (!quiet) std::fputs(out.c_str(), stderr);
  if (fatal) std::exit(1);
}

void einfo(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vmessage(fmt, ap);
  va_end(ap);
}
void minfo(const char *, ...) {}

std::string member_name(olib *member) {
  std::string name = member->filename != nullptr ? member->filename : "?";
  if (member->parent_archive != nullptr && member->parent_archive->filename != nullptr)
    return std::string(member->parent_archive->filename) + "(" + name + ")";
  return name;
}

bool add_archive_element(olib_link_info *, olib *member, const char *name, olib **) {
  extracted.push_back(member_name(member) + "\t" + name);
  return true;
}
void multiple_definition(olib_link_info *, olib_link_hash_entry *h, olib *obj, olib_section *, uint64_t) {
  if (!quiet)
    std::fprintf(stderr, "elf_link_driver: %s: multiple definition of `%s'\n", obj ? member_name(obj).c_str() : "?",
                 h->root.string);
  link_failed = true;
}
void multiple_common(olib_link_info *, olib_link_hash_entry *, olib *, olib_link_hash_type, uint64_t) {}
void warning(olib_link_info *, const char *text, const char *, olib *, olib_section *, uint64_t) {
  if (!quiet) std::fprintf(stderr, "elf_link_driver: warning: %s\n", text);
}
void undefined_symbol(olib_link_info *, const char *name, olib *obj, olib_section *sec, uint64_t off, bool err) {
  if (!quiet)
    std::fprintf(stderr, "elf_link_driver: %s: %s: undefined reference to `%s' at %s+%#lx\n",
                 obj ? member_name(obj).c_str() : "?", err ? "error" : "warning", name, sec ? sec->name : "?",
                 (unsigned long)off);
  if (err) link_failed = true;
}
void reloc_overflow(olib_link_info *, olib_link_hash_entry *, const char *name, const char *reloc, int64_t,
                    olib *obj, olib_section *sec, uint64_t off) {
  if (!quiet)
    std::fprintf(stderr, "elf_link_driver: %s: relocation %s against `%s' out of range at %s+%#lx\n",
                 obj ? member_name(obj).c_str() : "?", reloc, name ? name : "", sec ? sec->name : "?",
                 (unsigned long)off);
  link_failed = true;
}
void reloc_dangerous(olib_link_info *, const char *msg, olib *, olib_section *, uint64_t) {
  if (!quiet) std::fprintf(stderr, "elf_link_driver: dangerous relocation: %s\n", msg);
  link_failed = true;
}
void unattached_reloc(olib_link_info *, const char *, olib *, olib_section *, uint64_t) { link_failed = true; }
bool notice(olib_link_info *, olib_link_hash_entry *, olib_link_hash_entry *, olib *, olib_section *, uint64_t,
            uint32_t) {
  return true;
}

const olib_link_callbacks callbacks = [] {
  olib_link_callbacks cb{};
  cb.add_archive_element = add_archive_element;
  cb.multiple_definition = multiple_definition;
  cb.multiple_common = multiple_common;
  cb.warning = warning;
  cb.undefined_symbol = undefined_symbol;
  cb.reloc_overflow = reloc_overflow;
  cb.reloc_dangerous = reloc_dangerous;
  cb.unattached_reloc = unattached_reloc;
  cb.notice = notice;
  cb.einfo = einfo;
  cb.info = einfo;
  cb.minfo = minfo;
  return cb;
}();

void drop_duplicates(olib *in, olib_link_info *info) {
  for (olib_section *s = in->sections; s != nullptr; s = s->next)
    in->target->section_already_linked(in, s, info);
}

struct input_arg {
  std::string path;
  int group;  // inputs of one --start-group ... --end-group share a number; 0 none
};

// One link: the output, the link information and the opened inputs.
struct link_run {
  olib *output = nullptr;
  olib_link_info info{};
  std::vector<olib *> opened;

  bool start(const char *out_path) {
    output = olib_openw(out_path, "elf64-littleaarch64");
    if (output == nullptr || !olib_set_format(output, olib_object)) return false;
    info.output_type = type_pde;
    info.static_link = 1;
    info.callbacks = &callbacks;
    info.output = output;
    info.inputs_tail = &info.inputs;
    info.strip_discarded = 1;
    info.unresolved_in_objects = RM_DIAGNOSE;
    info.unresolved_in_shared_libs = RM_DIAGNOSE;
    info.extern_protected_data = -1;
    info.dynamic_undefined_weak = -1;
    info.init_function = "_init";
    info.fini_function = "_fini";
    const olib_target *t = output->target;
    info.hash = t->link_hash_table_create != _olib_nolink_olib_link_hash_table_create
                    ? t->link_hash_table_create(output)
                    : _olib_elf_link_hash_table_create(output);
    return info.hash != nullptr && _olib_section_already_linked_table_init();
  }

  void finish(bool keep_output) {
    for (olib *in : opened) olib_close(in);
    opened.clear();
    if (output != nullptr) {
      if (info.hash != nullptr) info.hash->hash_table_free(output);
      info.hash = nullptr;
      if (keep_output)
        olib_close(output);
      else
        olib_close_all_done(output);
    }
    output = nullptr;
    _olib_section_already_linked_table_free();
  }

  // Duplicate sections go before the object's symbols are added, so that
  // a symbol of a dropped COMDAT copy becomes a reference to the kept one.
  bool add_one(olib *in) {
    if (in->format == olib_object) drop_duplicates(in, &info);
    return in->target->link_add_symbols(in, &info);
  }

  // Opens and adds every input; archives of a group are searched again
  // until a pass over the group loads nothing new.
  bool add_inputs(const std::vector<input_arg> &inputs) {
    std::vector<olib *> objs;
    for (const input_arg &a : inputs) {
      olib *in = olib_openr(a.path.c_str(), nullptr);
      if (in == nullptr) {
        einfo("%P: %s: cannot open: %E\n", a.path.c_str());
        return false;
      }
      opened.push_back(in);
      if (!olib_check_format(in, olib_archive) && !olib_check_format(in, olib_object)) {
        einfo("%P: %s: not an object or archive: %E\n", a.path.c_str());
        return false;
      }
      objs.push_back(in);
    }
    // Objects join the input chain as their symbols are added, so that
    // archive members loaded on the way sit where their archive stands
    // (the terminator of the unwind tables in the last object must stay
    // last).
    for (size_t i = 0; i < inputs.size(); ++i) {
      if (objs[i]->format == olib_object) {
        *info.inputs_tail = objs[i];
        info.inputs_tail = &objs[i]->link_next;
      }
      if (!add_one(objs[i])) {
        einfo("%P: %s: error adding symbols: %E\n", inputs[i].path.c_str());
        return false;
      }
      // At the end of a group, search its archives again while that loads.
      if (inputs[i].group != 0 && (i + 1 == inputs.size() || inputs[i + 1].group != inputs[i].group)) {
        for (;;) {
          olib_link_hash_entry *tail = info.hash->undefs_tail;
          size_t loaded = extracted.size();
          for (size_t j = 0; j <= i; ++j)
            if (inputs[j].group == inputs[i].group && objs[j]->format == olib_archive && !add_one(objs[j])) {
              einfo("%P: %s: error adding symbols: %E\n", inputs[j].path.c_str());
              return false;
            }
          if (tail == info.hash->undefs_tail && loaded == extracted.size()) break;
        }
      }
    }
    return true;
  }
};

// Archive members join the input chain as they are loaded, so that the
// final link visits them.
bool add_archive_element_and_chain(olib_link_info *info, olib *member, const char *name, olib **sub) {
  add_archive_element(info, member, name, sub);
  drop_duplicates(member, info);
  *info->inputs_tail = member;
  info->inputs_tail = &member->link_next;
  return true;
}

std::vector<input_arg> parse_inputs(int argc, char **argv, int first) {
  std::vector<input_arg> inputs;
  int group = 0, groups = 0;
  for (int i = first; i < argc; ++i) {
    if (std::strcmp(argv[i], "--start-group") == 0)
      group = ++groups;
    else if (std::strcmp(argv[i], "--end-group") == 0)
      group = 0;
    else
      inputs.push_back({argv[i], group});
  }
  return inputs;
}

int why_extract(const std::vector<input_arg> &inputs) {
  link_run run;
  if (!run.start("/dev/null")) return 1;
  olib_link_callbacks cb = callbacks;
  cb.add_archive_element = add_archive_element_and_chain;
  run.info.callbacks = &cb;
  bool ok = run.add_inputs(inputs);
  for (const std::string &line : extracted) std::printf("%s\n", line.c_str());
  run.finish(false);
  return ok && !link_failed ? 0 : 1;
}

bool print_symbol(olib_link_hash_entry *h, void *data) {
  auto *out = static_cast<std::vector<std::string> *>(data);
  static const char kinds[] = "?UwDWCIx";
  out->push_back(std::string(h->root.string) + " " + kinds[h->type]);
  return true;
}

int symbols(const std::vector<input_arg> &inputs) {
  link_run run;
  if (!run.start("/dev/null")) return 1;
  bool ok = run.add_inputs(inputs);
  std::vector<std::string> lines;
  if (ok) olib_link_hash_traverse(run.info.hash, print_symbol, &lines);
  std::sort(lines.begin(), lines.end());
  for (const std::string &l : lines) std::printf("%s\n", l.c_str());
  run.finish(false);
  return ok && !link_failed ? 0 : 1;
}

int do_link(const char *out_path, const char *entry, const std::vector<input_arg> &inputs);
bool hostile_links = false;

// Loads one variant of a file; true when it ended without a crash (which
// is all that can be observed here: a failure must be clean).
void load_variant(const std::string &path) {
  if (hostile_links) {
    std::string out = path + ".out";
    link_failed = false;
    do_link(out.c_str(), "_start", {{path, 0}});
    std::remove(out.c_str());
    return;
  }
  link_run run;
  extracted.clear();
  if (run.start("/dev/null")) {
    olib_link_callbacks cb = callbacks;
    cb.add_archive_element = add_archive_element_and_chain;
    run.info.callbacks = &cb;
    if (run.add_inputs({{path, 0}})) {
      // The relocations of every loaded object are read and checked as the
      // relocation scan and the final link read them.
      for (olib *in = run.info.inputs; in != nullptr; in = in->link_next)
        for (olib_section *s = in->sections; s != nullptr; s = s->next)
          if ((s->flags & SEC_RELOC) != 0 && s->reloc_count != 0) {
            elf_internal_rela *r = _olib_elf_link_read_relocs(in, s, nullptr, nullptr, false);
            std::free(r);
          }
    }
  }
  run.finish(false);
}

int hostile(const std::vector<input_arg> &inputs) {
  quiet = true;
  olib_error_handler_type old = olib_set_error_handler([](const char *, va_list) {});
  size_t count = 0;
  std::string tmp = std::string(std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "/tmp") +
                    "/elf_link_hostile." + std::to_string(getpid());
  for (const input_arg &a : inputs) {
    std::ifstream f(a.path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto write = [&](const std::vector<char> &data, size_t n) {
      std::ofstream(tmp, std::ios::binary | std::ios::trunc).write(data.data(), std::streamsize(n));
    };
    // Every prefix.
    for (size_t n = 0; n < bytes.size(); ++n) {
      write(bytes, n);
      load_variant(tmp);
      ++count;
    }
    // Every aligned 32-bit word set to values that break sizes, offsets and
    // indices.
    static const uint32_t poison[] = {0xffffffffu, 0x7fffffffu, 0x80000000u, 0x00010000u, 0x00000001u};
    for (size_t off = 0; off + 4 <= bytes.size(); off += 4) {
      for (uint32_t v : poison) {
        std::vector<char> copy = bytes;
        std::memcpy(copy.data() + off, &v, 4);
        write(copy, copy.size());
        load_variant(tmp);
        ++count;
      }
    }
  }
  std::remove(tmp.c_str());
  olib_set_error_handler(old);
  std::printf("%zu\n", count);
  return count != 0 ? 0 : 1;
}


// ---------------------------------------------------------------------------
// The link mode: a fixed layout standing in for the default linker script.
// Notes and code from 0x401000, after the headers (.init, .text with .iplt, .fini),
// read-only data after it, writable data (TLS first, then the arrays,
// .data with the GOTs, then .bss) on the next 64 KiB page.  A section whose
// name is a C identifier gets an output section of its own (with
// __start_NAME and __stop_NAME); other allocated sections join the slot of
// their kind, sections that take no memory are dropped.

const uint32_t CODE = SEC_ALLOC | SEC_LOAD | SEC_READONLY | SEC_CODE | SEC_HAS_CONTENTS;
const uint32_t RODATA = SEC_ALLOC | SEC_LOAD | SEC_READONLY | SEC_DATA | SEC_HAS_CONTENTS;
const uint32_t DATA = SEC_ALLOC | SEC_LOAD | SEC_DATA | SEC_HAS_CONTENTS;

// Output sections by rank; inputs go to the first slot one of whose
// prefixes names them (a prefix matches the whole name or up to a dot).
enum rank : int {
  R_NOTE,
  R_INIT,
  R_TEXT,
  R_FINI,
  R_RODATA,
  R_RO_NAMED,
  R_EH_FRAME_HDR,
  R_EH_FRAME,
  R_EXCEPT,
  R_RELA_IPLT,
  R_TDATA,
  R_TBSS,
  R_PREINIT,
  R_INIT_ARRAY,
  R_FINI_ARRAY,
  R_DATA,
  R_DATA_NAMED,
  R_BSS,
  R_BSS_NAMED,
};

struct fixed_slot {
  const char *output;
  const char *prefixes[6];
  uint32_t flags;
  rank order;
};

const fixed_slot fixed_slots[] = {
    {".init", {".init"}, CODE, R_INIT},
    {".text", {".text", ".iplt"}, CODE, R_TEXT},
    {".fini", {".fini"}, CODE, R_FINI},
    {".rodata", {".rodata"}, RODATA, R_RODATA},
    {".eh_frame_hdr", {".eh_frame_hdr"}, RODATA, R_EH_FRAME_HDR},
    {".eh_frame", {".eh_frame"}, RODATA, R_EH_FRAME},
    {".gcc_except_table", {".gcc_except_table"}, RODATA, R_EXCEPT},
    {".rela.iplt", {".rela.iplt"}, RODATA, R_RELA_IPLT},
    {".tdata", {".tdata"}, DATA | SEC_THREAD_LOCAL, R_TDATA},
    {".tbss", {".tbss", ".tcommon"}, SEC_ALLOC | SEC_THREAD_LOCAL, R_TBSS},
    {".preinit_array", {".preinit_array"}, DATA, R_PREINIT},
    {".init_array", {".init_array", ".ctors"}, DATA, R_INIT_ARRAY},
    {".fini_array", {".fini_array", ".dtors"}, DATA, R_FINI_ARRAY},
    {".data", {".data", ".got", ".igot", ".got.plt"}, DATA, R_DATA},
    {".bss", {".bss", "COMMON", ".dynbss"}, SEC_ALLOC, R_BSS},
};

bool matches(const char *name, const char *prefix) {
  size_t n = std::strlen(prefix);
  return std::strncmp(name, prefix, n) == 0 && (name[n] == '\0' || name[n] == '.');
}

bool c_identifier(const char *name) {
  if (*name == '\0' || std::isdigit(static_cast<unsigned char>(*name))) return false;
  for (const char *p = name; *p != '\0'; ++p)
    if (!std::isalnum(static_cast<unsigned char>(*p)) && *p != '_') return false;
  return true;
}

// One output section of the link and its inputs, in link order.
struct out_slot {
  std::string name;
  uint32_t flags;
  int order;
  olib_section *out = nullptr;
  std::vector<olib_section *> inputs;
};

out_slot *slot_of_name(std::vector<out_slot> &slots, const std::string &name, uint32_t flags, int order) {
  for (out_slot &o : slots)
    if (o.name == name) return &o;
  slots.push_back({name, flags, order, nullptr, {}});
  return &slots.back();
}

// The slot an input section goes to, made on first use; null: dropped.
out_slot *slot_of(std::vector<out_slot> &slots, const olib_section *s) {
  if ((s->flags & SEC_ALLOC) == 0 || (s->flags & SEC_GROUP) != 0) return nullptr;
  std::string name;
  uint32_t flags = 0;
  int order = 0;
  for (const fixed_slot &f : fixed_slots)
    for (const char *p : f.prefixes)
      if (name.empty() && p != nullptr && matches(s->name, p)) {
        name = f.output;
        flags = f.flags;
        order = f.order;
      }
  const bool note = (s->flags & SEC_LOAD) != 0 && matches(s->name, ".note");
  if (note) {
    // Notes keep their names: each is a note of its own kind.
    name = s->name;
    flags = RODATA;
    order = R_NOTE;
  } else if (name.empty() && c_identifier(s->name)) {
    name = s->name;
    flags = s->flags & (SEC_ALLOC | SEC_LOAD | SEC_READONLY | SEC_CODE | SEC_DATA | SEC_HAS_CONTENTS);
    order = (s->flags & SEC_LOAD) == 0 ? R_BSS_NAMED : (s->flags & SEC_READONLY) != 0 ? R_RO_NAMED : R_DATA_NAMED;
  } else if (name.empty()) {
    // Any other allocated section joins the slot its kind of contents
    // belongs to.
    rank r = (s->flags & SEC_THREAD_LOCAL) != 0 ? ((s->flags & SEC_LOAD) != 0 ? R_TDATA : R_TBSS)
             : (s->flags & SEC_LOAD) == 0       ? R_BSS
             : (s->flags & SEC_CODE) != 0       ? R_TEXT
             : (s->flags & SEC_READONLY) != 0   ? R_RODATA
                                                : R_DATA;
    for (const fixed_slot &f : fixed_slots)
      if (f.order == r) return slot_of_name(slots, f.output, f.flags, f.order);
  }
  if (name.empty()) return nullptr;
  return slot_of_name(slots, name, flags, order);
}


// The priority of an init or fini array input: the number after the last
// dot of ".init_array.NNNNN"; inputs without one run after all that have.
unsigned long array_priority(const char *name) {
  const char *dot = std::strrchr(name, '.');
  if (dot == nullptr || dot == name || !std::isdigit(static_cast<unsigned char>(dot[1]))) return 65536;
  return std::strtoul(dot + 1, nullptr, 10);
}

// Defines NAME at VALUE in output section OSEC when the link refers to it.
void provide(link_run &run, const char *name, olib_section *osec, uint64_t value) {
  auto *h = reinterpret_cast<elf_link_hash_entry *>(olib_link_hash_lookup(run.info.hash, name, false, false, true));
  if (h == nullptr || (h->root.type != olib_link_hash_undefined && h->root.type != olib_link_hash_undefweak)) return;
  h->root.type = olib_link_hash_defined;
  h->root.u.def.section = osec;
  h->root.u.def.value = value;
  h->def_regular = 1;
  h->root.linker_def = 1;
}

bool define_commons(olib_link_hash_entry *h, void *data) {
  auto *run = static_cast<link_run *>(data);
  if (h->type == olib_link_hash_common) olib_generic_define_common_symbol(run->output, &run->info, h);
  return true;
}

int do_link(const char *out_path, const char *entry, const std::vector<input_arg> &inputs) {
  link_run run;
  if (!run.start(out_path)) {
    einfo("%P: %s: cannot create the output: %E\n", out_path);
    return 1;
  }
  olib_link_callbacks cb = callbacks;
  cb.add_archive_element = add_archive_element_and_chain;
  run.info.callbacks = &cb;
  run.info.keep_memory = 1;  // as tarq links
  if (!run.add_inputs(inputs)) {
    run.finish(false);
    return 1;
  }
  olib *output = run.output;
  const olib_target *t = output->target;

  // Sections outside every slot are dropped before the relocation scan.
  std::vector<out_slot> slots;
  for (olib *in = run.info.inputs; in != nullptr; in = in->link_next)
    for (olib_section *s = in->sections; s != nullptr; s = s->next)
      if (s->output_section == nullptr && slot_of(slots, s) == nullptr) s->output_section = olib_abs_section_ptr;
  for (olib *in = run.info.inputs; in != nullptr; in = in->link_next)
    if (!t->link_check_relocs(in, &run.info)) {
      einfo("%P: %s: relocation scan failed: %E\n", in->filename);
      run.finish(false);
      return 1;
    }
  olib_link_hash_traverse(run.info.hash, define_commons, &run);

  // The unwind tables' search header, made as a compiler driver asks for it.
  if (run.info.inputs != nullptr) {
    olib_section *hdr = olib_make_section_anyway_with_flags(
        run.info.inputs, ".eh_frame_hdr", SEC_ALLOC | SEC_LOAD | SEC_READONLY | SEC_HAS_CONTENTS | SEC_LINKER_CREATED);
    eh_hdr_state *hdr_info = elf_eh_hdr_info(&run.info);
    if (hdr == nullptr || hdr_info == nullptr) {
      run.finish(false);
      return 1;
    }
    hdr->alignment_power = 2;
    hdr_info->hdr_sec = hdr;
    run.info.eh_frame_hdr_type = EH_FRAME_HDR_SEARCH;
  }

  // Every kept input to its slot (the back end's sections included, now
  // that the scan made them); a slot without inputs gets no output
  // section: an empty TLS section would still count as the link's TLS
  // segment when the back end sizes.
  for (olib *in = run.info.inputs; in != nullptr; in = in->link_next)
    for (olib_section *s = in->sections; s != nullptr; s = s->next)
      if (s->output_section == nullptr)
        if (out_slot *o = slot_of(slots, s)) o->inputs.push_back(s);
  std::stable_sort(slots.begin(), slots.end(), [](const out_slot &a, const out_slot &b) { return a.order < b.order; });
  for (out_slot &o : slots) {
    if (o.inputs.empty()) continue;
    if (o.order == R_INIT_ARRAY || o.order == R_FINI_ARRAY || o.order == R_PREINIT)
      std::stable_sort(o.inputs.begin(), o.inputs.end(), [](const olib_section *a, const olib_section *b) {
        return array_priority(a->name) < array_priority(b->name);
      });
    o.out = olib_make_section_with_flags(output, o.name.c_str(), o.flags);
    if (o.out == nullptr) {
      run.finish(false);
      return 1;
    }
    o.out->output_section = o.out;
    // Until link orders replace it, an output section's map list holds its
    // inputs in output order, as a linker keeps it.
    olib_section **tail = &o.out->map_head.s;
    for (olib_section *s : o.inputs) {
      s->output_section = o.out;
      // The unwind editor pads each piece to the output's alignment.
      if (s->alignment_power > o.out->alignment_power && s->alignment_power < 64)
        o.out->alignment_power = s->alignment_power;
      s->map_head.s = nullptr;
      *tail = s;
      tail = &s->map_head.s;
    }
  }
  if (!t->merge_sections(output, &run.info)) {
    einfo("%P: merging sections failed: %E\n");
    run.finish(false);
    return 1;
  }
  if (!olib_set_file_flags(output, OLIB_EXECUTABLE | OLIB_DEMAND_PAGED)) return 1;
  if (run.info.inputs != nullptr &&
      !t->set_arch_mach(output, olib_get_arch(run.info.inputs), olib_get_mach(run.info.inputs)))
    return 1;
  _olib_elf_tls_setup(output, &run.info);
  if (!olib_elf_size_dynamic_sections(output, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &run.info,
                                      nullptr)) {
    einfo("%P: sizing failed: %E\n");
    run.finish(false);
    return 1;
  }

  // Unwind tables edited, the header sized.
  olib_elf_discard_info(output, &run.info);

  // Link orders and offsets, slot by slot: the map lists give way to them.
  for (out_slot &slot : slots)
    if (slot.out != nullptr) slot.out->map_head.s = slot.out->map_tail.s = nullptr;
  for (out_slot &slot : slots)
    for (olib_section *s : slot.inputs) {
      olib_section *o = s->output_section;
      if (o == nullptr || olib_is_abs_section(o) || o->owner != output || (s->flags & SEC_EXCLUDE) != 0) continue;
      if (s->alignment_power >= 64) {
        einfo("%P: %s: section %s: alignment too large\n", s->owner->filename, s->name);
        run.finish(false);
        return 1;
      }
      uint64_t align = uint64_t(1) << s->alignment_power;
      o->size = (o->size + align - 1) & ~(align - 1);
      if (s->alignment_power > o->alignment_power) o->alignment_power = s->alignment_power;
      s->output_offset = o->size;
      olib_link_order *lo = olib_new_link_order(output, o);
      if (lo == nullptr) return 1;
      lo->type = olib_indirect_link_order;
      lo->u.indirect.section = s;
      lo->offset = s->output_offset;
      lo->size = s->size;
      o->size += s->size;
    }

  // Addresses: the headers open the first page, the sections follow.
  const uint64_t base = 0x400000;
  uint64_t addr = base + 0x1000;
  bool writable = false;
  for (out_slot &slot : slots) {
    olib_section *o = slot.out;
    if (o == nullptr) continue;
    if (o->size == 0) {
      o->flags |= SEC_EXCLUDE;
      continue;
    }
    if (!writable && (o->flags & SEC_READONLY) == 0) {
      writable = true;
      addr = (addr + 0xffff) & ~uint64_t(0xffff);
    }
    uint64_t align = uint64_t(1) << o->alignment_power;
    addr = (addr + align - 1) & ~(align - 1);
    o->vma = o->lma = addr;
    o->user_set_vma = 1;
    // .tbss takes no address space of its own.
    if (!((o->flags & SEC_THREAD_LOCAL) != 0 && (o->flags & SEC_LOAD) == 0)) addr += o->size;
  }
  // Empty output sections are not written.
  for (olib_section **pp = &output->sections; *pp != nullptr;) {
    if (((*pp)->flags & SEC_EXCLUDE) != 0) {
      olib_section *o = *pp;
      *pp = o->next;
      if (o->next != nullptr) o->next->prev = o->prev;
      if (output->section_last == o) output->section_last = o->prev;
      --output->section_count;
    } else {
      pp = &(*pp)->next;
    }
  }
  _olib_elf_tls_setup(output, &run.info);

  // Symbols a default script would define.
  auto find = [&](const char *name) -> olib_section * {
    olib_section *o = olib_get_section_by_name(output, name);
    return o != nullptr && (o->flags & SEC_EXCLUDE) == 0 ? o : nullptr;
  };
  olib_section *first = output->sections;
  for (const char *arr : {"preinit_array", "init_array", "fini_array"}) {
    std::string sec = std::string(".") + arr;
    olib_section *o = find(sec.c_str());
    olib_section *at = o != nullptr ? o : first;
    provide(run, ("__" + std::string(arr) + "_start").c_str(), at, 0);
    provide(run, ("__" + std::string(arr) + "_end").c_str(), at, o != nullptr ? o->size : 0);
  }
  olib_section *iplt = find(".rela.iplt");
  provide(run, "__rela_iplt_start", iplt != nullptr ? iplt : first, 0);
  provide(run, "__rela_iplt_end", iplt != nullptr ? iplt : first, iplt != nullptr ? iplt->size : 0);
  for (out_slot &slot : slots)
    if (slot.out != nullptr && (slot.out->flags & SEC_EXCLUDE) == 0 && c_identifier(slot.name.c_str())) {
      provide(run, ("__start_" + slot.name).c_str(), slot.out, 0);
      provide(run, ("__stop_" + slot.name).c_str(), slot.out, slot.out->size);
    }
  // The end of everything is the end of the last section that takes
  // address space (.tbss takes none).
  olib_section *last = nullptr;
  for (olib_section *o = output->sections; o != nullptr; o = o->next)
    if (!((o->flags & SEC_THREAD_LOCAL) != 0 && (o->flags & SEC_LOAD) == 0)) last = o;
  if (last != nullptr)
    for (const char *name : {"_end", "end", "__end__"}) provide(run, name, last, last->size);
  olib_section *last_loaded = nullptr;
  for (olib_section *o = output->sections; o != nullptr; o = o->next)
    if ((o->flags & SEC_LOAD) != 0) last_loaded = o;
  if (last_loaded != nullptr)
    for (const char *name : {"_edata", "edata"}) provide(run, name, last_loaded, last_loaded->size);
  if (olib_section *bss = find(".bss")) provide(run, "__bss_start", bss, 0);
  olib_section *last_code = nullptr;
  for (olib_section *o = output->sections; o != nullptr; o = o->next)
    if ((o->flags & SEC_CODE) != 0) last_code = o;
  if (last_code != nullptr)
    for (const char *name : {"etext", "_etext", "__etext"}) provide(run, name, last_code, last_code->size);
  if (first != nullptr) provide(run, "__ehdr_start", first, base - first->vma);

  auto *h = reinterpret_cast<elf_link_hash_entry *>(olib_link_hash_lookup(run.info.hash, entry, false, false, true));
  if (h != nullptr && h->root.type == olib_link_hash_defined) {
    olib_section *s = h->root.u.def.section;
    olib_set_start_address(output, h->root.u.def.value + s->output_offset + s->output_section->vma);
  } else {
    einfo("%P: warning: cannot find entry symbol %s\n", entry);
  }

  if (_olib_elf_map_sections_to_segments != nullptr && !_olib_elf_map_sections_to_segments(output, &run.info)) {
    einfo("%P: segment map failed: %E\n");
    run.finish(false);
    return 1;
  }
  bool ok = t->final_link(output, &run.info) && !link_failed;
  if (!ok) einfo("%P: final link failed: %E\n");
  // The relocations the link kept are given back once the final link has
  // applied them, input by input.
  for (olib *in = run.info.inputs; ok && in != nullptr; in = in->link_next) {
    if (!in->output_has_begun || in->format != olib_object || !olib_is_elf(in)) continue;
    bool kept = elf_tdata(in)->kept_relocs != nullptr;
    for (olib_section *s = in->sections; s != nullptr; s = s->next) kept |= elf_section_data_of(s)->relocs != nullptr;
    if (kept) {
      einfo("%P: %pB: relocations still kept after the final link\n", in);
      ok = false;
    }
  }
  run.finish(ok);
  if (!ok) std::remove(out_path);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  olib_init();
  olib_set_error_program_name("elf_link_driver");
  if (argc < 2) {
    std::fprintf(stderr, "usage: elf_link_driver why-extract|symbols|hostile|link [-o OUT] [-e ENTRY] FILE...\n");
    return 1;
  }
  std::string mode = argv[1];
  if (mode == "why-extract") return why_extract(parse_inputs(argc, argv, 2));
  if (mode == "symbols") return symbols(parse_inputs(argc, argv, 2));
  if (mode == "hostile") return hostile(parse_inputs(argc, argv, 2));
  if (mode == "hostile-link") {
    hostile_links = true;
    return hostile(parse_inputs(argc, argv, 2));
  }
  if (mode == "link") {
    const char *out = "a.out";
    const char *entry = "_start";
    int i = 2;
    for (; i + 1 < argc; i += 2) {
      if (std::strcmp(argv[i], "-o") == 0)
        out = argv[i + 1];
      else if (std::strcmp(argv[i], "-e") == 0)
        entry = argv[i + 1];
      else
        break;
    }
    return do_link(out, entry, parse_inputs(argc, argv, i));
  }
  std::fprintf(stderr, "elf_link_driver: unknown mode %s\n", mode.c_str());
  return 1;
}
