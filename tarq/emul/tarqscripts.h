// The default linker scripts of the emulations: the choice of a variant
// from the kind of output and the "-z" layout options, and the compiled-in
// texts (generated from one template by tools/tarq/gen_scripts.py).
#pragma once

// The compiled-in text of a variant ("xc", "xdw", ...) of an emulation, or
// null when the emulation has no compiled-in texts.
const char *tarq_builtin_script(const char *emulation, const char *variant);

// The variant the current settings ask for. The file-name rule (emulations
// that read their scripts from files) differs from the compiled-in rule in
// one case: with combreloc, separate code and "-z now" but without relro it
// keeps the combreloc variant.
const char *tarq_script_variant(bool file_rule);

// The get_script result of an emulation: a compiled-in text, or the name
// "tarqscripts/EMULATION.VARIANT" with *is_file set.
char *tarq_emulation_script(const char *emulation, bool compiled_in, int *is_file);
