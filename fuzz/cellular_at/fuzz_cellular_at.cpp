// Module bytes (up to 8 KiB) through the AT channel's end-of-answer test as
// the exchange runs it (byte by byte, checked at every line feed against the
// test of the whole text so far), the card-status check of qmicli's report,
// and the password mask of the log lines.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cellular/modem_at.h"
#include "cellular/modem_parse.h"

using namespace cellular;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  AtAnswerWatch watch;
  for (size_t i = 0; i < text.size(); ++i) {
    watch.add(text[i]);
    if (text[i] == '\n' && watch.found() != at_answer_complete(text.substr(0, i + 1))) std::abort();
  }
  sim_card_ready(text);
  const std::string masked = mask_secret(text + at_unlock_command());
  if (masked.find(at_unlock_command()) != std::string::npos) std::abort();
  return 0;
}
