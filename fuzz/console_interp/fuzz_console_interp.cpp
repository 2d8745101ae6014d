// Lines into the test console's interpreter: tokens, expressions,
// assignments, comparisons and the control statements, over three recording
// commands. Every input starts on a fresh symbol table.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "console/cli.h"
#include "console/cli_io.h"

namespace {

int g_calls = 0;

long nums_cmd(parse* p, char*) {
  int a = 0, b = 0, c = 0;
  cget_integer(p, 1, &a);
  cget_integer(p, 2, &b);
  cget_integer(p, 3, &c);
  ++g_calls;
  return (a ^ b ^ c) & 1;
}

long text_cmd(parse* p, char*) {
  char s[60];
  std::memset(s, 0x7F, sizeof s);
  cget_string(p, "dflt", s, sizeof s);
  // The reader never writes past its size and always terminates.
  if (strnlen(s, sizeof s) >= sizeof s) std::abort();
  ++g_calls;
  return 0;
}

long mixed_cmd(parse* p, char*) {
  char s[20];
  int v = 0;
  cget_string(p, "", s, sizeof s);
  cget_integer(p, 0, &v);
  cget_string(p, "", s, sizeof s);
  ++g_calls;
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool once = [] {
    cli_io_set_fds(-1, ::open("/dev/null", O_WRONLY | O_CLOEXEC));
    return true;
  }();
  (void)once;
  cli_init(nullptr, 1000, 16);
  register_command("record", nums_cmd, "<a> <b> <c>");
  register_command("recsetup", nums_cmd, "<a>");
  register_command("text", text_cmd, "<t>");
  register_command("mixed", mixed_cmd, "<t><n><t>");
  // One statement per line, as the line editor would hand them over (at
  // most 79 characters, no line ends).
  std::string line;
  for (size_t i = 0; i <= size; ++i) {
    if (i == size || data[i] == '\n' || data[i] == '\r' || data[i] == 0) {
      if (line.size() > 79) line.resize(79);
      cli_execute(line.c_str());
      line.clear();
      if (cli_symbol_count() > 1099) std::abort();  // the table's capacity
    } else {
      line.push_back(static_cast<char>(data[i]));
    }
  }
  // The evaluators on the whole input as one text.
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.substr(0, std::strlen(text.c_str()));
  int32_t v = 0;
  double d = 0;
  char s[80];
  int truth = 0;
  evaluate_integer(text.c_str(), 16, &v);
  evaluate_float(text.c_str(), &d);
  if (evaluate_string(text.c_str(), s, sizeof s) == 0 && strnlen(s, sizeof s) >= sizeof s) std::abort();
  if (evaluate_comparison(text.c_str(), &truth) == 0 && truth != 0 && truth != 1) std::abort();
  return 0;
}
