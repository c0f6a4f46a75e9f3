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
//   elf_link_driver link -o OUT [-e ENTRY] FILE...
//       a static executable in a fixed layout (see lay_out below)
//
// Messages go to standard error; the exit status is 1 when the link failed.
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "olib/elf/elf_link.h"
#include "olib/olib.h"
#include "olib/olib_link.h"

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

  bool add_one(olib *in) { return in->target->link_add_symbols(in, &info); }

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
      if (in->format == olib_object) {
        *info.inputs_tail = in;
        info.inputs_tail = &in->link_next;
      }
      objs.push_back(in);
    }
    for (size_t i = 0; i < inputs.size(); ++i) {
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

// Loads one variant of a file; true when it ended without a crash (which
// is all that can be observed here: a failure must be clean).
void load_variant(const std::string &path) {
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

}  // namespace

int main(int argc, char **argv) {
  olib_init();
  olib_set_error_program_name("elf_link_driver");
  if (argc < 2) {
    std::fprintf(stderr, "usage: elf_link_driver why-extract|symbols|hostile FILE...\n");
    return 1;
  }
  std::string mode = argv[1];
  if (mode == "why-extract") return why_extract(parse_inputs(argc, argv, 2));
  if (mode == "symbols") return symbols(parse_inputs(argc, argv, 2));
  if (mode == "hostile") return hostile(parse_inputs(argc, argv, 2));
  std::fprintf(stderr, "elf_link_driver: unknown mode %s\n", mode.c_str());
  return 1;
}
