// The fake input "linker stubs", whose object owns the code the linker
// makes (branch stubs, and on ARM the interworking glue and erratum
// veneers), and the placing of the stub sections a back end's stub sizer
// asks for: each is made in that object and its statement is linked into
// the statement tree right after the input section its group ends with.
#include "olib/archures.h"
#include "olib/olib.h"
#include "tarq/emul/tarqemuls.h"
#include "tarq/tarqlang.h"
#include "tarq/tarqlang_process.h"
#include "tarq/tarqmain.h"
#include "tarq/tarqmisc.h"

bool tarqelf_hook_in_stub(lang_statement_list *list, olib_section *section, lang_statement_union **lp) {
  for (lang_statement_union *s = *lp; s != nullptr; s = s->header.next) {
    switch (s->header.type) {
      case lang_input_section_enum:
        if (s->input_section.section == section) {
          *list->tail = s->header.next;
          s->header.next = list->head;
          return true;
        }
        break;
      case lang_output_section_statement_enum:
        if (tarqelf_hook_in_stub(list, section, &s->output_section_statement.children.head)) return true;
        break;
      case lang_group_statement_enum:
        if (tarqelf_hook_in_stub(list, section, &s->group_statement.children.head)) return true;
        break;
      case lang_wild_statement_enum:
        if (tarqelf_hook_in_stub(list, section, &s->wild_statement.children.head)) return true;
        break;
      case lang_constructors_statement_enum:
        if (tarqelf_hook_in_stub(list, section, &constructor_list.head)) return true;
        break;
      case lang_insert_statement_enum: FAIL(); break;
      default: break;
    }
  }
  return false;
}

bool tarqelf_stub_group_member(const olib_section *sec) {
  auto *input = static_cast<lang_input_statement *>(sec->owner->user_data);
  return (input == nullptr || !input->flags.just_syms) && (sec->flags & SEC_EXCLUDE) == 0 &&
         sec->output_section != nullptr && sec->output_section->owner == link_info.output;
}

lang_input_statement *tarqelf_make_stub_file() {
  lang_input_statement *stub_file = lang_add_input_file("linker stubs", lang_input_file_is_fake_enum, nullptr);
  stub_file->the_olib = olib_create("linker stubs", link_info.output);
  if (stub_file->the_olib == nullptr ||
      !stub_file->the_olib->target->set_arch_mach(stub_file->the_olib, olib_get_arch(link_info.output),
                                                  olib_get_mach(link_info.output)))
    einfo(_("%F%P: can not create OLIB: %E\n"));
  stub_file->the_olib->flags |= OLIB_LINKER_CREATED;
  tarqlang_add_file(stub_file);
  return stub_file;
}
