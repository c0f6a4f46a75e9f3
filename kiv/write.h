// Object writing as the driver calls it.
#pragma once

#include <cstdio>

void write_object_file();
void write_print_statistics(FILE* file);
