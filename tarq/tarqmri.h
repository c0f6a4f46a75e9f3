// MRI-style command files: the commands only record requests;
// `mri_draw_tree` turns them into ordinary statements at the end of the file.
#pragma once

#include "tarq/tarqexp.h"

void mri_output_section(const char *name, exp_tree *exp);
void mri_only_load(const char *name);
void mri_base(exp_tree *exp);
void mri_load(const char *name);
void mri_order(const char *name);
void mri_alias(const char *want, const char *is, int isn);
void mri_name(const char *name);
void mri_format(const char *name);
void mri_public(const char *src, exp_tree *exp);
void mri_align(const char *name, exp_tree *exp);
void mri_alignmod(const char *name, exp_tree *exp);
void mri_truncate(unsigned int exp);
void mri_draw_tree(void);
// Forgets every request, for a new link in the same process.
void mri_reset(void);
