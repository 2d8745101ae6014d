// decode_msg on the input text (NUL-terminated), then encode_msg of the
// decoded record read as a reply: the text it writes must parse as JSON.
#include <jansson.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "json_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > static_cast<size_t>(CTL_JSON_RX_MAX)) return 0;
  std::vector<unsigned char> text(data, data + size);
  text.push_back(0);
  std::vector<uint8_t> rec(CTL_JSON_REPLY_RECORD, 0);
  auto* r = reinterpret_cast<cmdmsg_t*>(rec.data());
  decode_msg(r, text.data());
  // The same record as a reply, and as a reply under its length byte's id.
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) r->id = r->length;
    std::vector<char> out(CTL_JSON_OUT_SIZE, 0);
    encode_msg(r, out.data());
    if (out[0] == 0) continue;
    if (std::memchr(out.data(), 0, out.size()) == nullptr) abort();
    json_error_t err;
    json_t* v = json_loads(out.data(), 0, &err);
    if (!v) abort();
    json_decref(v);
  }
  return 0;
}
