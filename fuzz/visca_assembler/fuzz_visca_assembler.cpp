// Camera bytes into messages: every message starts with 9n or 88, ends with
// FF and holds 3 to 16 bytes. The same input as command text: what converts
// must come back unchanged through the hexadecimal form.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "devices/sonyblock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  visca_assembler a;
  for (size_t i = 0; i < size; ++i) {
    std::string m;
    if (!a.push(data[i], m)) continue;
    const auto first = static_cast<unsigned char>(m[0]);
    if (m.size() < 3 || m.size() > visca::MAX_MESSAGE) std::abort();
    if ((first & 0xF0) != 0x90 && first != 0x88) std::abort();
    if (static_cast<unsigned char>(m.back()) != 0xFF) std::abort();
    (void)sonyblock::accepts(std::string("\x81\x09\x04\x47\xFF", 5), m);
  }
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string bytes = sonyblock::hex2visca(text);
  if (bytes != text) {
    std::string digits;
    for (char c : text)
      if (c != ' ') digits.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    if (sonyblock::visca2hex(bytes) != digits) std::abort();
  }
  return 0;
}
