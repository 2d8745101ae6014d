// Any content of the Merid credential store "/management/bin/data.bin"
// through loadCredsWithKey: only 0, -1 (and -11 without a file) come back, and
// a store written by saveCredsWithGeneratedKey reads back the same pair.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz_scratch.h"
#include "merid_login/merid_login.h"

namespace {
std::string g_file;
MeridLoginStore* g_login = nullptr;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string root = fuzz_scratch_dir("fzmcred");
  ::setenv("UNIT_ROOT", root.c_str(), 1);
  std::filesystem::create_directories(root + MERID_CREDS_DIR);
  g_file = root + MERID_CREDS_FILE;
  g_login = new MeridLoginStore(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* f = std::fopen(g_file.c_str(), "wb");
  if (!f) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
  std::string user, password;
  const int r = g_login->loadCredsWithKey(user, password);
  if (r != 0 && r != -1) std::abort();
  // The input's first bytes as a credential pair round-trip through the store.
  const size_t cut = size / 2;
  std::string u(reinterpret_cast<const char*>(data), cut), p(reinterpret_cast<const char*>(data) + cut, size - cut);
  u = u.substr(0, u.find('\0'));
  p = p.substr(0, p.find('\0'));
  if (g_login->saveCredsWithGeneratedKey(1, u.c_str(), p.c_str()) != 0) std::abort();
  if (g_login->loadCredsWithKey(user, password) != 0 || user != u || password != p) std::abort();
  return 0;
}
