// Format recognition: deciding which target and format (object, archive,
// core) a file opened for reading has, and the writing side's format choice.
//
// Every target of the list is asked in turn. Each recogniser works on a
// clean handle: before a try the handle's private data, sections, flags and
// architecture are reset and the pool is released back to a marker, so a
// failed or dropped try leaves nothing behind. The state of the first match
// is kept aside (its sections, private data and pool contents) so that when
// it wins it need not be recognised again. Priorities decide between several
// matches (a machine-specific ELF vector beats the generic one); matches of
// equal priority make the file ambiguous, and the caller may ask for the list
// of candidate names for its message.
#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "olib/olib.h"

namespace {

// The parts of a handle that a recogniser builds.
struct saved_state {
  void *private_data = nullptr;
  const olib_arch_info *arch_info = nullptr;
  uint32_t flags = 0;
  olib_section *sections = nullptr;
  olib_section *section_last = nullptr;
  uint32_t section_count = 0;
  olib_hash_table section_table{};
  olib_build_id *build_id = nullptr;
  unsigned section_id = 0;
  void *marker = nullptr;
  olib_cleanup cleanup = nullptr;
  bool valid = false;
};

// Moves the handle's state into `saved` and gives the handle an empty
// section table.
bool save_state(olib *obj, saved_state &saved, olib_cleanup cleanup) {
  saved.marker = olib_alloc(obj, 1);
  if (saved.marker == nullptr) return false;
  saved.private_data = obj->private_data;
  saved.arch_info = obj->arch_info;
  saved.flags = obj->flags;
  saved.sections = obj->sections;
  saved.section_last = obj->section_last;
  saved.section_count = obj->section_count;
  saved.section_table = obj->section_table;
  saved.build_id = obj->build_id;
  saved.section_id = _olib_section_id;
  if (!olib_hash_table_init_n(&obj->section_table, saved.section_table.newfunc, saved.section_table.entsize,
                              saved.section_table.size)) {
    obj->section_table = saved.section_table;
    olib_release(obj, saved.marker);
    return false;
  }
  obj->sections = nullptr;
  obj->section_last = nullptr;
  obj->section_count = 0;
  saved.cleanup = cleanup;
  saved.valid = true;
  return true;
}

// Puts a saved state back on the handle, dropping the handle's table.
void restore_state(olib *obj, saved_state &saved) {
  olib_hash_table_free(&obj->section_table);
  obj->private_data = saved.private_data;
  obj->arch_info = saved.arch_info;
  obj->flags = saved.flags;
  obj->sections = saved.sections;
  obj->section_last = saved.section_last;
  obj->section_count = saved.section_count;
  obj->section_table = saved.section_table;
  obj->build_id = saved.build_id;
  _olib_section_id = saved.section_id;
  saved.valid = false;
}

// Drops a kept match that did not win: its clean-up sees its own private
// data.
void finish_state(olib *obj, saved_state &saved) {
  if (!saved.valid) return;
  if (saved.cleanup != nullptr) {
    void *current = obj->private_data;
    obj->private_data = saved.private_data;
    saved.cleanup(obj);
    obj->private_data = current;
  }
  olib_hash_table_free(&saved.section_table);
  saved.valid = false;
}

bool readable(const olib *obj) { return obj->direction == read_direction || obj->direction == both_direction; }

// Each message of one recognition is said once: the generic vectors read
// again a file whose machine has a vector of its own, and a vector that
// wins after another matched reads the file once more, each meeting the
// same faults. The outermost recognition in progress keeps the texts said.
struct recognition_messages {
  olib_error_handler_type outer;
  std::vector<std::string> said;
};
recognition_messages *recognition_in_progress;

void say_once(const char *format, va_list args) {
  recognition_messages *m = recognition_in_progress;
  va_list copy;
  va_copy(copy, args);
  char *text = olib_format_error_message(format, copy);
  va_end(copy);
  if (text != nullptr) {
    const bool said = std::find(m->said.begin(), m->said.end(), text) != m->said.end();
    if (!said) m->said.emplace_back(text);
    std::free(text);
    if (said) return;
  }
  m->outer(format, args);
}

class messages_once {
 public:
  messages_once() {
    if (recognition_in_progress != nullptr) return;
    mine_.outer = olib_set_error_handler(say_once);
    recognition_in_progress = &mine_;
  }
  ~messages_once() {
    if (recognition_in_progress != &mine_) return;
    recognition_in_progress = nullptr;
    olib_set_error_handler(mine_.outer);
  }
  messages_once(const messages_once &) = delete;
  messages_once &operator=(const messages_once &) = delete;

 private:
  recognition_messages mine_;
};

}  // namespace

bool olib_check_format_matches(olib *obj, olib_format format, char ***matching) {
  if (matching != nullptr) *matching = nullptr;
  if (!readable(obj)) {
    olib_set_error(olib_error_invalid_operation);
    return false;
  }
  if (obj->format != olib_unknown) return obj->format == format;

  const size_t entries = _olib_target_vector_entries;
  const olib_target **matching_vector = nullptr;
  if (matching != nullptr || *olib_associated_vector != nullptr) {
    matching_vector = static_cast<const olib_target **>(olib_malloc(2 * entries * sizeof(*matching_vector)));
    if (matching_vector == nullptr) return false;
  }

  const messages_once once;
  obj->format = format;
  const olib_target *const save_targ = obj->target;
  saved_state orig, first;
  olib_cleanup cleanup = nullptr;  // of the latest try, when not kept
  const olib_target *right_targ = nullptr;
  const olib_target *first_match_targ = nullptr;
  int match_count = 0;
  int best_count = 0;
  int best_match = 256;
  size_t partial_index = entries;
  const olib_target *partial_targ = nullptr;
  const unsigned initial_section_id = _olib_section_id;

  // Gives the next try a clean handle.
  auto reset = [&]() {
    _olib_section_id = initial_section_id;
    if (cleanup != nullptr) {
      cleanup(obj);
      cleanup = nullptr;
    }
    obj->private_data = nullptr;
    obj->arch_info = &olib_default_arch_struct;
    obj->flags &= OLIB_FLAGS_SAVED;
    olib_section_list_clear(obj);
  };
  auto release_to = [&](saved_state &state) -> bool {
    olib_release(obj, state.marker);
    state.marker = olib_alloc(obj, 1);
    return state.marker != nullptr;
  };

  if (!save_state(obj, orig, nullptr)) {
    obj->format = olib_unknown;
    std::free(matching_vector);
    return false;
  }

  if (!obj->target_defaulted) {
    if (olib_seek(obj, 0, SEEK_SET) != 0) goto err_ret;
    cleanup = obj->target->check_format[format](obj);
    if (cleanup != nullptr) goto ok_ret;
    if (obj->target == &binary_vec && format == olib_archive) {
      olib_set_error(olib_error_file_not_recognized);
      goto err_ret;
    }
  }

  for (const olib_target *const *target = _olib_target_vector; *target != nullptr; target++) {
    const olib_target *v = *target;
    if (v == &binary_vec || (v == &plugin_vec && match_count != 0) || (!obj->target_defaulted && v == save_targ))
      continue;
    reset();
    if (!release_to(first.valid ? first : orig)) goto err_ret;
    obj->target = v;
    if (olib_seek(obj, 0, SEEK_SET) != 0) goto err_ret;
    olib_cleanup temp = v->check_format[format](obj);
    if (temp == nullptr) continue;

    const int priority = v == &plugin_vec ? plugin_vec.match_priority : obj->target->match_priority;
    const bool full = format != olib_archive || (obj->has_armap && olib_get_error() != olib_error_wrong_object_format);
    if (full) {
      if (obj->target == olib_default_vector[0]) {
        cleanup = temp;
        goto ok_ret;
      }
      if (matching_vector != nullptr) matching_vector[match_count] = obj->target;
      match_count++;
      if (priority < best_match) {
        best_match = priority;
        best_count = 1;
        right_targ = obj->target;
      } else if (priority == best_match) {
        best_count++;
        right_targ = obj->target;
      }
    } else {
      if (partial_targ != olib_default_vector[0] || partial_targ == nullptr) partial_targ = v;
      if (matching_vector != nullptr && partial_index < 2 * entries) matching_vector[partial_index] = v;
      partial_index++;
    }
    if (!first.valid) {
      if (!save_state(obj, first, temp)) {
        cleanup = temp;
        goto err_ret;
      }
      first_match_targ = obj->target;
    } else {
      cleanup = temp;
    }
  }

  if (best_count == 1) match_count = 1;
  if (match_count == 0) {
    right_targ = partial_targ;
    if (right_targ != nullptr && right_targ == olib_default_vector[0]) {
      match_count = 1;
    } else {
      match_count = static_cast<int>(partial_index - entries);
      if (matching_vector != nullptr && match_count > 0)
        std::memmove(matching_vector, matching_vector + entries, match_count * sizeof(*matching_vector));
    }
  }
  if (match_count > 1) {
    for (const olib_target *const *assoc = olib_associated_vector; *assoc != nullptr; assoc++) {
      bool found = false;
      for (int i = 0; matching_vector != nullptr && i < match_count; i++) {
        if (matching_vector[i] == *assoc && (*assoc)->match_priority <= best_match) found = true;
      }
      if (found) {
        right_targ = *assoc;
        match_count = 1;
        break;
      }
    }
  }
  if (match_count > 1 && matching_vector != nullptr && best_count != match_count) {
    for (int i = 0; i < match_count; i++) {
      if (matching_vector[i]->match_priority <= best_match) {
        right_targ = matching_vector[i];
        match_count = 1;
        break;
      }
    }
  }

  if (first.valid) {
    if (cleanup != nullptr) {
      cleanup(obj);
      cleanup = nullptr;
    }
    restore_state(obj, first);
    cleanup = first.cleanup;
  }

  if (match_count == 1) {
    obj->target = right_targ;
    if (right_targ != first_match_targ) {
      reset();
      if (!release_to(orig)) goto err_ret;
      if (olib_seek(obj, 0, SEEK_SET) != 0) goto err_ret;
      cleanup = right_targ->check_format[format](obj);
      if (cleanup == nullptr) olib_assert("format", __LINE__);
    }
    goto ok_ret;
  }

  if (match_count == 0) {
    olib_set_error(olib_error_file_not_recognized);
    goto err_ret;
  }

  // Ambiguous.
  obj->target = save_targ;
  obj->format = olib_unknown;
  olib_set_error(olib_error_file_ambiguously_recognized);
  if (matching != nullptr && matching_vector != nullptr) {
    auto **names = reinterpret_cast<char **>(const_cast<olib_target **>(matching_vector));
    for (int i = 0; i < match_count; i++) names[i] = const_cast<char *>(matching_vector[i]->name);
    names[match_count] = nullptr;
    *matching = names;
    matching_vector = nullptr;
  }
  std::free(matching_vector);
  if (cleanup != nullptr) cleanup(obj);
  finish_state(obj, first);
  restore_state(obj, orig);
  olib_release(obj, orig.marker);
  return false;

err_ret:
  if (cleanup != nullptr) cleanup(obj);
  obj->target = save_targ;
  obj->format = olib_unknown;
  std::free(matching_vector);
  finish_state(obj, first);
  restore_state(obj, orig);
  olib_release(obj, orig.marker);
  return false;

ok_ret:
  if (obj->direction == both_direction) obj->output_has_begun = 1;
  std::free(matching_vector);
  finish_state(obj, first);
  olib_hash_table_free(&orig.section_table);
  return true;
}

bool olib_check_format(olib *obj, olib_format format) { return olib_check_format_matches(obj, format, nullptr); }

bool olib_set_format(olib *obj, olib_format format) {
  if (readable(obj)) {
    olib_set_error(olib_error_invalid_operation);
    return false;
  }
  if (obj->format != olib_unknown) return obj->format == format;
  obj->format = format;
  if (!obj->target->set_format[format](obj)) {
    obj->format = olib_unknown;
    return false;
  }
  return true;
}

const char *olib_format_string(olib_format format) {
  switch (format) {
    case olib_unknown: return "unknown";
    case olib_object: return "object";
    case olib_archive: return "archive";
    case olib_core: return "core";
    default: return "invalid";
  }
}
