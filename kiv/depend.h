// The make-style dependency file: every file read is registered; with
// "--MD FILE" the list is written at the end of a successful run.
#pragma once

void start_dependencies(char* filename);
// The file named by "--MD", or null.
const char* dependency_file_name();
void register_dependency(const char* filename);
void print_dependencies();
