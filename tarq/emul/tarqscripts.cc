// Choice of the default script variant (see tarqscripts.h).
#include "tarq/emul/tarqscripts.h"

#include <string>

#include "olib/olib_link.h"
#include "support/xmalloc.h"
#include "tarq/tarqmain.h"

namespace {
// Turns the link settings into a script variant such as "xdwe", then into either a compiled-in
// text or a file name. tarq_emulation_script picks the source and passes the matching rule to
// tarq_script_variant, which reads the globals link_info and config, so both must be settled
// before the call.
constexpr uint64_t DF_BIND_NOW = 0x8;
}

const char *tarq_script_variant(bool file_rule) {
  if (olib_link_relocatable(&link_info)) return config.build_constructors ? "xu" : "xr";
  if (!config.text_read_only) return "xbn";
  if (!config.magic_demand_paged) return "xn";
  const char *kind = olib_link_pie(&link_info) ? "d" : olib_link_dll(&link_info) ? "s" : "";
  bool combreloc = link_info.combreloc;
  bool separate = link_info.separate_code;
  bool now = (link_info.dt_flags & DF_BIND_NOW) != 0;
  bool relro_now = combreloc && link_info.relro && now;
  std::string variant = std::string("x") + kind;
  if (file_rule) {
    variant += relro_now ? "w" : combreloc ? "c" : "";
    if (separate) variant += "e";
  } else if (combreloc && separate) {
    // With "-z now" but no relro, a plain executable gets "xwe" here, where the file rule gives
    // "xce".
    variant += now ? "we" : "ce";
  } else {
    variant += relro_now ? "w" : combreloc ? "c" : separate ? "e" : "";
  }
  // Returning an entry of this static table, not the local string, keeps the result valid after
  // the call.
  static const char *const names[] = {"xdwe", "xdw", "xdce", "xdc", "xde", "xd", "xswe", "xsw",
                                      "xsce", "xsc", "xse", "xs", "xwe", "xw", "xce", "xc", "xe", "x"};
  for (const char *name : names)
    if (variant == name) return name;
  return "x";
}

char *tarq_emulation_script(const char *emulation, bool compiled_in, int *is_file) {
  *is_file = compiled_in ? 0 : 1;
  if (compiled_in)
    return const_cast<char *>(tarq_builtin_script(emulation, tarq_script_variant(false)));
  // Asked for once per link; the name lives to the end of the run.
  return concat("tarqscripts/", emulation, ".", tarq_script_variant(true), nullptr);
}
