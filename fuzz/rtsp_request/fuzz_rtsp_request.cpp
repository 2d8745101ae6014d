// Feeds arbitrary bytes to the RTSP request parser, and the values it
// accepts to the transport, digest and URI parsers, as a connection would.
#include <cstddef>
#include <cstdint>
#include <string>

#include "rtsp_kit_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* p = reinterpret_cast<const char*>(data);
  size_t left = size;
  // Requests arrive back to back on one connection.
  for (int i = 0; i < 8 && left > 0; ++i) {
    rtsp_kit::Request rq;
    size_t used = 0;
    rtsp_kit::ParseResult r = rtsp_kit::parse_request(p, left, &rq, &used);
    if (r != rtsp_kit::ParseResult::kOk) break;
    if (used == 0 || used > left) __builtin_trap();
    (void)rtsp_kit::uri_path(rq.uri);
    if (const std::string* t = rq.header("Transport")) {
      rtsp_kit::Transport tr;
      if (rtsp_kit::parse_transport(*t, &tr)) {
        if (tr.interleaved[0] > 255 || tr.client_port[0] > 65535) __builtin_trap();
      }
    }
    if (const std::string* a = rq.header("Authorization")) {
      rtsp_kit::DigestFields d;
      (void)rtsp_kit::parse_digest(*a, &d);
    }
    p += used;
    left -= used;
  }
  std::string whole(reinterpret_cast<const char*>(data), size);
  rtsp_kit::Transport tr;
  (void)rtsp_kit::parse_transport(whole, &tr);
  rtsp_kit::DigestFields d;
  (void)rtsp_kit::parse_digest(whole, &d);
  (void)rtsp_kit::uri_path(whole);
  return 0;
}
