// The ".note.gnu.build-id" note of ELF outputs: made in an input object
// while the link is set up, so that the script places and sizes it like
// any input section, and filled in once the whole output is written,
// because the id of the hashing styles covers the finished file.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "olib/elf/elf_common.h"
#include "olib/elf/elf_eh_frame.h"
#include "olib/elf/elf_internal.h"
#include "olib/elf/elf_link.h"
#include "olib/elf/elf_olib.h"
#include "olib/elf/elf_properties.h"
#include "olib/olib.h"
#include "olib/olib_link.h"
#include "olib/targets.h"
#include "support/filenames.h"
#include "support/xmalloc.h"
#include "tarq/emul/tarqelfopts.h"
#include "tarq/tarqbuildid.h"
#include "tarq/tarqelf_alloc.h"
#include "tarq/tarqemul.h"
#include "tarq/tarqlang.h"
#include "tarq/tarqlang_map.h"
#include "tarq/tarqmain.h"
#include "tarq/tarqmisc.h"

namespace {

constexpr uint32_t build_id_note_flags =
    SEC_ALLOC | SEC_LOAD | SEC_READONLY | SEC_DATA | SEC_IN_MEMORY | SEC_LINKER_CREATED;
constexpr uint64_t note_header_size = 16;

// Hung on the output's ELF data between set-up and writing.
struct build_id_record {
  const char *style;
  olib_section *sec;
  uint64_t id_size;  // the descriptor, before its padding to 4 bytes
};

bool write_build_id(olib *output) {
  const auto *record = static_cast<const build_id_record *>(elf_tdata(output)->o->build_id);
  olib_section *sec = record->sec;
  olib_section *osec = sec->output_section;
  if (osec == nullptr || olib_is_abs_section(osec)) {
    einfo(_("%P: warning: .note.gnu.build-id section discarded, --build-id ignored\n"));
    return true;
  }

  const uint64_t size = sec->size;
  elf_internal_shdr *ohdr = &elf_section_data_of(osec)->this_hdr;
  unsigned char *note;
  if (ohdr->contents != nullptr) {
    note = ohdr->contents + sec->output_offset;
  } else {
    if (sec->contents == nullptr) sec->contents = static_cast<uint8_t *>(olib_zalloc(output, size));
    if (sec->contents == nullptr) return false;
    note = sec->contents;
  }

  void (*put_32)(uint64_t, void *) = output->target->h_put_32;
  put_32(4, note);
  put_32(record->id_size, note + 4);
  put_32(elfc::NT_GNU_BUILD_ID, note + 8);
  memcpy(note + 12, "GNU", 4);
  // A note's descriptor is padded to 4 bytes; the padding is zero.
  memset(note + note_header_size, 0, size - note_header_size);

  // An id that cannot be produced must not leave an output whose note
  // claims one: the link fails instead.
  if (!generate_build_id(output, record->style, get_elf_backend_data(output)->s->checksum_contents,
                         note + note_header_size, int(record->id_size)))
    einfo(_("%F%P: %pB: cannot compute the --build-id identifier: %E\n"), output);

  const int64_t position = int64_t(ohdr->sh_offset + sec->output_offset);
  return olib_seek(output, position, SEEK_SET) == 0 && olib_bwrite(note, int64_t(size), output) == int64_t(size);
}

bool input_is_just_syms(const olib *obj) {
  auto *entry = static_cast<const lang_input_statement *>(obj->user_data);
  return entry != nullptr && entry->flags.just_syms;
}

}  // namespace

bool tarqelf_setup_build_id(olib *input) {
  const uint64_t size = compute_build_id_size(tarqelf_emit_note_gnu_build_id);
  if (size == 0) {
    einfo(_("%P: warning: unrecognized --build-id style ignored\n"));
    return false;
  }
  olib_section *sec = olib_make_section_with_flags(input, ".note.gnu.build-id", build_id_note_flags);
  if (sec == nullptr) {
    einfo(_("%P: warning: cannot create .note.gnu.build-id section, --build-id ignored\n"));
    return false;
  }
  sec->alignment_power = 2;
  auto *record = static_cast<build_id_record *>(olib_zalloc(link_info.output, sizeof(build_id_record)));
  if (record == nullptr) einfo(_("%F%P: cannot create .note.gnu.build-id section: %E\n"));
  record->style = tarqelf_emit_note_gnu_build_id;
  record->sec = sec;
  record->id_size = size;
  elf_output_data *o = elf_tdata(link_info.output)->o;
  o->build_id = record;
  o->after_write_object_contents = write_build_id;
  elf_section_data_of(sec)->this_hdr.sh_type = elfc::SHT_NOTE;
  sec->size = note_header_size + ((size + 3) & ~uint64_t(3));
  return true;
}

namespace {

// The .eh_frame_hdr section, made in the first ELF input when
// "--eh-frame-hdr" asks for it; the ELF linker fills in its search table.
// (A dynamic program's unwinder finds the frame tables only through it.)
void setup_eh_frame_hdr(void) {
  if (link_info.traditional_format) return;
  olib *creator = nullptr;
  bool wanted = false;
  int first_kind = 0;  // 1: DWARF .eh_frame, 2: compact entries
  olib *compact = nullptr;
  // The inputs' frame sections come from the section index in input order,
  // rather than from a walk over every input section.
  const std::vector<olib_section *> frames = sections_named_with_prefix(".eh_frame");
  size_t next = 0;
  for (olib *in = link_info.inputs; in != nullptr; in = in->link_next) {
    int kind = 0;
    for (; next < frames.size() && frames[next]->owner == in; ++next) {
      olib_section *s = frames[next];
      if (s->output_section != nullptr && olib_is_abs_section(s->output_section)) continue;
      if (std::strncmp(s->name, ".eh_frame_entry", 15) == 0)
        kind = 2;
      else if (kind == 0 && std::strcmp(s->name, ".eh_frame") == 0 && s->size > 8)
        kind = 1;
    }
    if (input_is_just_syms(in)) continue;
    if (kind == 2 && compact == nullptr) compact = in;
    if (kind != 0) {
      if (first_kind == 0) first_kind = kind;
      else if (kind != first_kind)
        einfo(_("%F%P: compact frame descriptions incompatible with DWARF2 .eh_frame from %pB\n"),
              kind == 1 ? in : compact);
    }
    if (creator == nullptr && (kind == 2 || link_info.eh_frame_hdr_type != EH_FRAME_HDR_NONE)) {
      wanted = true;
      // Not the linker's own stub object, which has no ELF class of its own.
      if (olib_is_elf(in) && !(in->flags & OLIB_LINKER_CREATED)) creator = in;
    }
  }
  if (first_kind == 2) link_info.eh_frame_hdr_type = EH_FRAME_HDR_COMPACT;
  if (creator != nullptr) {
    const elf_backend_data *bed = get_elf_backend_data(creator);
    olib_section *s =
        olib_make_section_anyway_with_flags(creator, ".eh_frame_hdr", bed->dynamic_sec_flags | SEC_READONLY);
    if (s != nullptr) {
      s->alignment_power = 2;
      if (eh_hdr_state *hdr = elf_eh_hdr_info(&link_info)) hdr->hdr_sec = s;
      return;
    }
  }
  if (wanted) einfo(_("%P: warning: cannot create .eh_frame_hdr section, --eh-frame-hdr ignored\n"));
}

}  // namespace

namespace {

// A failed link leaves no import library, as it leaves no output: a file
// under that name would pass for the library of a good image.
void remove_import_library_of_failed_link() {
  if (output_filename != nullptr && command_line.out_implib_filename != nullptr)
    unlink_if_ordinary(command_line.out_implib_filename);
}

}  // namespace

void tarqelf_after_open(void) {
  after_open_default();
  // Only an ELF output has the hook that fills the note in.
  if (link_info.output == nullptr || !olib_is_elf(link_info.output) || !is_elf_hash_table(link_info.hash)) return;
  if (const char *implib = command_line.out_implib_filename) {
    unlink_if_ordinary(implib);
    link_info.import_library = olib_openw(implib, link_info.output->target->name);
    if (link_info.import_library == nullptr) einfo(_("%F%P: %s: can't open for writing: %E\n"), implib);
    xatexit(remove_import_library_of_failed_link);
  }
  if (tarqelf_emit_note_gnu_build_id != nullptr) {
    olib *input = link_info.inputs;
    while (input != nullptr && (!olib_is_elf(input) || input->section_count == 0 || input_is_just_syms(input)))
      input = input->link_next;
    if (input == nullptr || !tarqelf_setup_build_id(input)) {
      free(tarqelf_emit_note_gnu_build_id);
      tarqelf_emit_note_gnu_build_id = nullptr;
    }
  }
  const elf_backend_data *bed = get_elf_backend_data(link_info.output);
  if (auto setup = elf_hook_as<elf_setup_gnu_properties_fn>(bed->setup_gnu_properties)) setup(&link_info);
  for (olib *in = link_info.inputs; in != nullptr; in = in->link_next)
    if (!input_is_just_syms(in) && olib_is_elf(in) && elf_elfheader(in)->e_type == elfc::ET_EXEC)
      einfo(_(note_executable_input), in);
  if (olib_link_relocatable(&link_info)) {
    // The stack note of a relocatable output says what -z execstack or
    // -z noexecstack asked for, when exactly one was given.
    if (link_info.execstack != link_info.noexecstack && link_info.inputs != nullptr &&
        olib_get_section_by_name(link_info.inputs, ".note.GNU-stack") == nullptr)
      olib_make_section_with_flags(link_info.inputs, ".note.GNU-stack",
                                   SEC_READONLY | (link_info.execstack ? SEC_CODE : SEC_NO_FLAGS));
    return;
  }
  setup_eh_frame_hdr();
  tarqelf_load_needed_libraries(bed->s->arch_size);
  if (link_info.eh_frame_hdr_type == EH_FRAME_HDR_COMPACT && !olib_elf_parse_eh_frame_entries(nullptr, &link_info))
    einfo(_("%F%P: failed to parse EH frame entries\n"));
}
