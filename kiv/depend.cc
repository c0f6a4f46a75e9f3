// Dependency file (see depend.h): the target is the output object, followed
// by every distinct input file in the order first read.
#include "kiv/depend.h"

#include <cstdio>
#include <string>
#include <vector>

#include "kiv/as.h"
#include "support/filenames.h"
#include "support/xmalloc.h"

static char* dep_file;
static std::vector<std::string>* dependencies;

void start_dependencies(char* filename) {
  dep_file = filename;
  dependencies = new std::vector<std::string>;
}

void register_dependency(const char* filename) {
  if (!dep_file || !filename || !*filename) return;
  for (const std::string& known : *dependencies)
    if (filename_cmp(known.c_str(), filename) == 0) return;
  dependencies->emplace_back(filename);
}

void print_dependencies() {
  if (!dep_file) return;
  FILE* f = fopen(dep_file, "w");
  if (!f) {
    as_warn(_("can't open `%s' for writing"), dep_file);
    return;
  }
  fprintf(f, "%s:", out_file_name);
  for (const std::string& name : *dependencies) fprintf(f, " %s", name.c_str());
  fputc('\n', f);
  if (fclose(f) != 0) as_warn(_("can't close `%s'"), dep_file);
}
