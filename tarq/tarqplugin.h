// The compiler plug-in host: -plugin loads a shared object, -plugin-opt
// passes it arguments, and the transfer vector gives it the services through
// which it claims input files, reports their symbols, learns how each was
// resolved and adds the real objects it makes once all symbols were read.
// A claimed file is replaced in the link by a dummy object holding the
// symbols the plug-in reported.
#pragma once

#include "olib/olib.h"
#include "olib/olib_link.h"
#include "tarq/tarqlang.h"

// Set once every plug-in was told that all symbols were read.
extern bool no_more_claiming;

void plugin_opt_plugin(const char *name);
int plugin_opt_plugin_arg(const char *arg);
void plugin_load_plugins(void);
bool plugin_maybe_claim(lang_input_statement *entry);
int plugin_call_all_symbols_read(void);
void plugin_call_cleanup(void);
const char *plugin_error_plugin(void);
bool plugin_notice(olib_link_info *info, olib_link_hash_entry *h, olib_link_hash_entry *inh, olib *obj,
                   olib_section *section, uint64_t value, uint32_t flags);
