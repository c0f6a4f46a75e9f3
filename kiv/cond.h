// Conditional assembly: the .if family, .else, .elseif and .endif, and the
// question the statement reader asks before every statement: skip it?
#pragma once

void s_if(int op);
void s_elseif(int op);
void s_ifdef(int test_defined);
void s_ifb(int test_blank);
void s_ifc(int negate);
void s_ifeqs(int negate);
void s_else(int);
void s_endif(int);
int ignore_input();
void cond_finish_check(int nest);
void cond_exit_macro(int nest);
char* get_mri_string(int terminator, int* length);
