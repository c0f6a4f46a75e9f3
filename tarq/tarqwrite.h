// Output writing: every statement that puts bytes into an output section
// becomes a link order of that section, then the output target's final link
// relocates and writes them.
#pragma once

union lang_statement_union;

void tarqwrite(void);
void build_link_order(lang_statement_union *statement);
