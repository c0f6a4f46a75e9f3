// Listing entry points (see listing.h): no listing is produced yet, so they
// record nothing.
#include "kiv/listing.h"

void listing_error(const char*) {}
void listing_warning(const char*) {}
void listing_newline(char*) {}
void listing_file(const char*) {}
void listing_list(int) {}
void* listing_tail() { return nullptr; }
void listing_print(const char*, char**) {}
void listing_source_line(unsigned) {}
