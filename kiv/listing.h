// The assembly listing: while the source is read one record is kept per
// source line (with the frags holding its bytes, its messages and page
// directives); at the end of the run the source files are read a second time
// and printed, paged, beside the address and bytes of each line, followed by
// the symbol table and, on request, general information about the run.
#pragma once

enum listing_edict : int {
  edict_none = 0,
  edict_sbttl = 1,
  edict_title = 2,
  edict_nolist = 3,
  edict_list = 4,
  edict_nolist_next = 5,
  edict_eject = 6,
};

void listing_error(const char* message);
void listing_warning(const char* message);
void listing_newline(char* line);
void listing_file(const char* name);
// The line record current now (null when no listing is made); each new frag
// remembers it so that the bytes of a line can be found again.
void* listing_tail();
void listing_print(const char* name, char** argv);
void listing_source_line(unsigned line);
void listing_source_file(const char* name);

// Directive handlers: .list/.nolist (and 2 from conditional assembly),
// .eject/.page, .psize/.plen/.llen, .nopage, .title/.ttl/.sbttl.
void listing_list(int on);
void listing_eject(int);
void listing_psize(int width_only);
void listing_nopage(int);
void listing_title(int depth);
