// Argument vectors split and written the way a simple shell would, and
// response files: every argument @file is replaced by the words of the file,
// recursively.
//
// A vector is an array of separately allocated texts ended by a null pointer.
#pragma once

#include <cstdio>

char **buildargv(const char *text);
char **dupargv(char *const *argv);
void freeargv(char **argv);
int countargv(char *const *argv);
// 0 on success, 1 when the stream is null or a write fails.
int writeargv(char *const *argv, FILE *stream);
// Replaces @file arguments in place (the vector is copied before the first
// change). Ends the program on a directory or on the 2000th @-argument.
void expandargv(int *argcp, char ***argvp);
