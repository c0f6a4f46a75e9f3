// The listing as the rest of the assembler calls it.  Listings are not
// produced yet; these calls keep their places in the flow of the assembler.
#pragma once

void listing_error(const char* message);
void listing_warning(const char* message);
void listing_newline(char* line);
void listing_file(const char* name);
void listing_list(int on);
void* listing_tail();
void listing_print(const char* name, char** argv);
void listing_source_line(unsigned line);
