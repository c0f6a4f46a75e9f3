// ELF before-allocation and segment mapping (see tarqelf_alloc.h).
#include "tarq/tarqelf_alloc.h"

#include "ctf/ctf.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "olib/elf/elf_link.h"
#include "olib/elf/elf_olib.h"
#include "olib/elf/elf_segments.h"
#include "olib/elf/elf_strtab.h"
#include "olib/olib.h"
#include "olib/olib_link.h"
#include "olib/targets.h"
#include "support/xmalloc.h"
#include "tarq/emul/tarqelfopts.h"
#include "tarq/tarqemul.h"
#include "tarq/tarqexp.h"
#include "tarq/tarqlang_process.h"
#include "tarq/tarqmain.h"
#include "tarq/tarqmisc.h"

void tarqelf_find_exp_assignment(exp_tree *exp) {
  switch (exp->type.node_class) {
    case etree_provide:
    case etree_provided:
    case etree_assign:
      if (std::strcmp(exp->assign.dst, ".") != 0 &&
          !olib_elf_record_link_assignment(link_info.output, &link_info, exp->assign.dst,
                                           exp->type.node_class != etree_assign, exp->assign.hidden))
        einfo(_("%F%P: failed to record assignment to %s: %E\n"), exp->assign.dst);
      tarqelf_find_exp_assignment(exp->assign.src);
      break;
    case etree_binary:
      tarqelf_find_exp_assignment(exp->binary.lhs);
      tarqelf_find_exp_assignment(exp->binary.rhs);
      break;
    case etree_trinary:
      tarqelf_find_exp_assignment(exp->trinary.cond);
      tarqelf_find_exp_assignment(exp->trinary.lhs);
      tarqelf_find_exp_assignment(exp->trinary.rhs);
      break;
    case etree_unary: tarqelf_find_exp_assignment(exp->unary.child); break;
    default: break;
  }
}

void tarqelf_find_statement_assignment(lang_statement_union *s) {
  if (s->header.type == lang_assignment_statement_enum) tarqelf_find_exp_assignment(s->assignment_statement.exp);
}

namespace {

// Looks at every assignment of the script's lists. A wild statement's
// children are the input sections it placed, never an assignment, and a
// large link has hundreds of thousands of them: the walk passes them by.
void find_script_assignments(lang_statement_union *s) {
  for (; s != nullptr; s = s->header.next) {
    tarqelf_find_statement_assignment(s);
    switch (s->header.type) {
      case lang_constructors_statement_enum: find_script_assignments(constructor_list.head); break;
      case lang_output_section_statement_enum:
        if (s->output_section_statement.constraint != -1)
          find_script_assignments(s->output_section_statement.children.head);
        break;
      case lang_group_statement_enum: find_script_assignments(s->group_statement.children.head); break;
      default: break;
    }
  }
}

// The state of `__ehdr_start` before it was made defined for sizing.
struct saved_symbol {
  elf_link_hash_entry *h = nullptr;
  olib_link_hash_type type = olib_link_hash_new;
  olib_section *section = nullptr;
  uint64_t value = 0;
};

saved_symbol define_ehdr_start_for_sizing(void) {
  saved_symbol saved;
  if (olib_link_relocatable(&link_info)) return saved;
  auto *h = reinterpret_cast<elf_link_hash_entry *>(
      olib_link_hash_lookup(link_info.hash, "__ehdr_start", false, false, true));
  if (h == nullptr) return saved;
  olib_link_hash_type type = h->root.type;
  if (type != olib_link_hash_new && type != olib_link_hash_undefined && type != olib_link_hash_undefweak &&
      type != olib_link_hash_common)
    return saved;
  const elf_backend_data *bed = get_elf_backend_data(link_info.output);
  auto hide = elf_hook_as<elf_hide_symbol_fn>(bed->elf_backend_hide_symbol);
  (hide != nullptr ? hide : _olib_elf_link_hash_hide_symbol)(&link_info, h, true);
  if ((h->other & 3) != STV_INTERNAL_VIS) h->other = uint8_t((h->other & ~3) | STV_HIDDEN_VIS);
  saved.h = h;
  saved.type = type;
  saved.section = h->root.u.def.section;
  saved.value = h->root.u.def.value;
  h->root.type = olib_link_hash_defined;
  h->root.u.def.section = olib_abs_section_ptr;
  h->root.u.def.value = 0;
  h->root.rel_from_abs = 1;
  return saved;
}

// A ".gnu.warning" section of an input is a warning about that input; its
// bytes do not reach the output.
void issue_gnu_warnings(void) {
  for (lang_statement_union *s = file_chain.head; s != nullptr; s = s->input_statement.next) {
    lang_input_statement *input = &s->input_statement;
    if (input->flags.just_syms || input->the_olib == nullptr) continue;
    olib_section *sec = olib_get_section_by_name(input->the_olib, ".gnu.warning");
    if (sec == nullptr) continue;
    std::vector<char> text(sec->size + 1);
    if (!olib_get_section_contents(input->the_olib, sec, text.data(), 0, sec->size))
      einfo(_("%F%P: %pB: can't read contents of section .gnu.warning: %E\n"), input->the_olib);
    text[sec->size] = '\0';
    link_info.callbacks->warning(&link_info, text.data(), nullptr, input->the_olib, nullptr, 0);
    if (sec->output_section != nullptr && sec->output_section->rawsize >= sec->size)
      sec->output_section->rawsize -= sec->size;
    sec->size = 0;
    sec->flags |= SEC_EXCLUDE | SEC_KEEP;
  }
}

// DEPAUDIT lengthened by the DT_AUDIT libraries of the ELF inputs. The
// caller's list stays as it is; the result lives as long as the link.
char *collect_dependency_audit(char *depaudit) {
  char *list = depaudit;
  bool copied = false;
  for (olib *in = link_info.inputs; in != nullptr; in = in->link_next) {
    if (in->format != olib_object || !olib_is_elf(in)) continue;
    const char *audit = elf_tdata(in)->dt_audit;
    if (audit == nullptr) continue;
    for (const char *piece = audit; *piece != '\0';) {
      const char *end = std::strchr(piece, config.rpath_separator);
      const size_t length = end != nullptr ? size_t(end - piece) : std::strlen(piece);
      if (length != 0) {
        if (!copied && list != nullptr) list = xstrdup(list);
        copied = true;
        const std::string name(piece, length);
        tarqelf_append_to_separated_string(&list, name.c_str());
      }
      piece += end != nullptr ? length + 1 : length;
    }
  }
  return list;
}

}  // namespace

void tarqelf_before_allocation(char *audit, char *depaudit, const char *default_interpreter) {
  saved_symbol ehdr_start;
  if (is_elf_hash_table(link_info.hash)) {
    _olib_elf_tls_setup(link_info.output, &link_info);
    ehdr_start = define_ehdr_start_for_sizing();
    find_script_assignments(statement_list.head);
  }

  const char *rpath = command_line.rpath;
  if (rpath == nullptr) rpath = std::getenv("LD_RUN_PATH");

  // The audit libraries a shared input was linked with audit its users:
  // they become dependency audit libraries of the output.
  depaudit = collect_dependency_audit(depaudit);

  olib_section *sinterp = nullptr;
  if (!olib_elf_size_dynamic_sections(link_info.output, command_line.soname, rpath, command_line.filter_shlib,
                                      audit, depaudit, command_line.auxiliary_filters, &link_info, &sinterp))
    einfo(_("%F%P: failed to set dynamic section sizes: %E\n"));

  if (sinterp != nullptr) {
    const char *name = command_line.interpreter != nullptr ? command_line.interpreter : default_interpreter;
    if (name != nullptr) {
      sinterp->contents = reinterpret_cast<uint8_t *>(const_cast<char *>(name));
      sinterp->size = std::strlen(name) + 1;
    }
  }

  issue_gnu_warnings();
  before_allocation_default();
  if (!olib_elf_size_dynsym_hash_dynstr(link_info.output, &link_info))
    einfo(_("%F%P: failed to set dynamic section sizes: %E\n"));

  if (ehdr_start.h != nullptr) {
    ehdr_start.h->root.type = ehdr_start.type;
    ehdr_start.h->root.u.def.section = ehdr_start.section;
    ehdr_start.h->root.u.def.value = ehdr_start.value;
  }
}

void tarqelf_map_segments(bool need_layout, bool inputs_as_before) {
  int tries = 10;
  const bool elf = link_info.output->target->flavour == olib_target_elf_flavour;
  do {
    // Mapping the sections to segments changes no input section.
    lang_relax_sections(need_layout, inputs_as_before);
    need_layout = false;
    if (elf && !olib_link_relocatable(&link_info)) {
      elf_output_data *out = elf_tdata(link_info.output)->o;
      uint64_t phdr_size = out->program_header_size;
      // Without PHDRS the linker's own segments are made afresh.
      if (lang_phdr_list == nullptr) elf_seg_map(link_info.output) = nullptr;
      if (!_olib_elf_map_sections_to_segments(link_info.output, &link_info))
        einfo(_("%F%P: map sections to segments failed: %E\n"));
      if (phdr_size != out->program_header_size) {
        if (tries > 6) {
          need_layout = true;
        } else if (phdr_size < out->program_header_size) {
          need_layout = true;
        } else {
          // A shrink late in the loop keeps the larger table.
          out->program_header_size = phdr_size;
        }
      }
    }
  } while (need_layout && --tries != 0);
  if (tries == 0) einfo(_("%F%P: looping in map_segments"));
  // A back end may drop the dynamic sections that stayed empty.
  if (elf && lang_phdr_list == nullptr) {
    using strip_fn = bool (*)(olib_link_info *);
    const elf_backend_data *bed = get_elf_backend_data(link_info.output);
    auto strip = elf_hook_as<strip_fn>(bed->elf_backend_strip_zero_sized_dynamic_sections);
    if (strip != nullptr && !strip(&link_info)) einfo(_("%F%P: failed to strip zero-sized dynamic sections"));
  }
}

// The CTF of an ELF output is written once its string table exists.
int tarqelf_emit_ctf_early(void) { return link_info.output->target->flavour != olib_target_elf_flavour; }

// Hands out the output's strings one by one with their final offsets; string
// 0 (the empty string) is never handed out.
const char *tarqelf_ctf_strtab_iter_cb(uint32_t *offset, void *arg_) {
  auto *arg = static_cast<tarqelf_ctf_strsym_iter_arg *>(arg_);
  if (arg->next_i == 0) arg->next_i = 1;
  if (arg->next_i >= _olib_elf_strtab_len(arg->strtab)) {
    arg->next_i = 0;
    return nullptr;
  }
  uint64_t off = 0;
  const char *str = _olib_elf_strtab_str(arg->strtab, arg->next_i++, &off);
  // CTF refers to strings by 31-bit offsets: a table this large is not shared.
  if (off > 0xffffffffu) return nullptr;
  *offset = static_cast<uint32_t>(off);
  return str;
}

// Hands out the output's symbols in the order of their output indexes.
ctf_link_sym *tarqelf_ctf_symbols_iter_cb(ctf_link_sym *dest, void *arg_) {
  auto *arg = static_cast<tarqelf_ctf_strsym_iter_arg *>(arg_);
  if (arg->next_i >= arg->symbol_count) {
    arg->next_i = 0;
    arg->next_idx = 0;
    return nullptr;
  }
  const elf_sym_strtab &symbol = arg->symbols[arg->next_i];
  OLIB_ASSERT(symbol.dest_index == arg->next_idx);
  dest->st_name = _olib_elf_strtab_str(arg->strtab, symbol.sym.st_name, nullptr);
  dest->st_shndx = symbol.sym.st_shndx;
  dest->st_type = int(symbol.sym.st_info & 0xf);
  dest->st_value = uint32_t(symbol.sym.st_value);
  arg->next_i++;
  arg->next_idx++;
  return dest;
}

void tarqelf_examine_strtab_for_ctf(ctf_file *ctf, elf_sym_strtab *symbols, uint64_t symbol_count,
                                    elf_strtab_hash *strtab) {
  if (ctf == nullptr || link_info.output->target->flavour != olib_target_elf_flavour ||
      olib_link_relocatable(&link_info))
    return;
  tarqelf_ctf_strsym_iter_arg arg{symbols, symbol_count, reinterpret_cast<elf_strtab *>(strtab), 0, 0};
  if (ctf_link_add_strtab(ctf, tarqelf_ctf_strtab_iter_cb, &arg) < 0)
    einfo(_("%F%P: warning: CTF strtab association failed; strings will not be shared: %s\n"),
          ctf_errmsg(ctf_errno(ctf)));
  if (ctf_link_shuffle_syms(ctf, tarqelf_ctf_symbols_iter_cb, &arg) < 0)
    einfo(_("%F%P: warning: CTF symbol shuffling failed; slight space cost: %s\n"), ctf_errmsg(ctf_errno(ctf)));
}
