// Helpers of the CTF unit tests: containers closed when they go out of
// scope, printed names, and RawCtf, which builds version-4 CTF data word by
// word: hostile shapes (cycles, long chains, odd sizes) that the library's
// own adders refuse to make, and symbol-indexed sections.
#pragma once

#include "ctf/ctf.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

struct CtfCloser {
  void operator()(ctf_file *fp) const { ctf_file_close(fp); }
};
using Ctf = std::unique_ptr<ctf_file, CtfCloser>;

inline Ctf create() {
  int err = 0;
  Ctf fp(ctf_create(&err));
  EXPECT_TRUE(fp) << ctf_errmsg(err);
  return fp;
}

// The declaration of a type as the library prints it, "<null>" on failure.
inline std::string aname(ctf_file *fp, ctf_id_t type) {
  char *s = ctf_type_aname(fp, type);
  std::string r = s ? s : "<null>";
  free(s);
  return r;
}

struct RawCtf {
  std::string strs{std::string(1, '\0')};
  std::vector<uint32_t> objects, functions, vars, types;
  uint32_t parent_name = 0;

  uint32_t str(const std::string &s) {
    uint32_t off = static_cast<uint32_t>(strs.size());
    strs += s;
    strs += '\0';
    return off;
  }
  static uint32_t info(uint32_t kind, bool root, uint32_t vlen) {
    return (kind << 26) | ((root ? 1u : 0u) << 25) | vlen;
  }
  // A type record and its variable-length words; returns nothing, IDs are
  // positions counted by the caller.
  void type(uint32_t name, uint32_t kind, uint32_t vlen, uint32_t size_or_type,
            std::initializer_list<uint32_t> vdata = {}, bool root = true) {
    types.push_back(name);
    types.push_back(info(kind, root, vlen));
    types.push_back(size_or_type);
    types.insert(types.end(), vdata);
  }
  void integer(const std::string &name, uint32_t bytes, uint32_t bits, uint32_t format = 1) {
    type(str(name), CTF_KIND_INTEGER, 0, bytes, {(format << 24) | bits});
  }
  void var(const std::string &name, uint32_t type_id) {
    vars.push_back(str(name));
    vars.push_back(type_id);
  }
  std::vector<unsigned char> bytes() const {
    uint32_t objtoff = 0;
    uint32_t funcoff = objtoff + 4 * static_cast<uint32_t>(objects.size());
    uint32_t idxoff = funcoff + 4 * static_cast<uint32_t>(functions.size());
    uint32_t typeoff = idxoff + 4 * static_cast<uint32_t>(vars.size());
    uint32_t stroff = typeoff + 4 * static_cast<uint32_t>(types.size());
    uint32_t header[13] = {0x0004dff2u, 0, parent_name, 0, 0, objtoff, funcoff, idxoff, idxoff, idxoff,
                           typeoff, stroff, static_cast<uint32_t>(strs.size())};
    std::vector<unsigned char> out(sizeof(header));
    memcpy(out.data(), header, sizeof(header));
    auto put = [&](const std::vector<uint32_t> &w) {
      size_t at = out.size();
      out.resize(at + 4 * w.size());
      if (!w.empty()) memcpy(out.data() + at, w.data(), 4 * w.size());
    };
    put(objects);
    put(functions);
    put(vars);
    put(types);
    out.insert(out.end(), strs.begin(), strs.end());
    return out;
  }
};

// Opens raw data; the vector must outlive the container.
inline ctf_file *open_raw(const std::vector<unsigned char> &data, int *err) {
  return ctf_simple_open(reinterpret_cast<const char *>(data.data()), data.size(), nullptr, 0, 0, nullptr, 0, err);
}
