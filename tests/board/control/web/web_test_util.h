// Small helpers of the web login tests.
#pragma once

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace web_test {

inline bool have_tool(const char* name) {
  const std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Output and exit status of a fixed shell text; `input` goes to its stdin.
inline int run(const std::string& cmd, std::string* out = nullptr, const std::string& input = "") {
  std::string full = cmd;
  std::string in_file;
  if (!input.empty()) {
    char tmpl[] = "/tmp/web_test_inXXXXXX";
    const int fd = mkstemp(tmpl);
    if (fd < 0) return -1;
    FILE* f = fdopen(fd, "w");
    fwrite(input.data(), 1, input.size(), f);
    fclose(f);
    in_file = tmpl;
    full += " < " + in_file;
  }
  FILE* p = popen(full.c_str(), "r");
  if (!p) return -1;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0)
    if (out) out->append(buf.data(), n);
  const int st = pclose(p);
  if (!in_file.empty()) std::remove(in_file.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace web_test
