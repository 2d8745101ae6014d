// Strict, bounded parser of RTSP/1.0 requests (outside input).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rtsp_kit {

constexpr size_t kMaxRequestBytes = 8192;  // request line + headers + body
constexpr size_t kMaxLineBytes = 2048;
constexpr size_t kMaxHeaders = 48;
constexpr size_t kMaxBodyBytes = 4096;

struct Request {
  std::string method;
  std::string uri;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int cseq = -1;

  // Value of the first header with this name (case-insensitive), or null.
  const std::string* header(std::string_view name) const;
};

enum class ParseResult { kNeedMore, kOk, kBad };

// Parses one request from the start of `data`. kOk sets *consumed to the
// bytes it used; kNeedMore asks for more bytes; kBad rejects the input
// (answer 400 and close). Never reads past `len`.
ParseResult parse_request(const char* data, size_t len, Request* out, size_t* consumed);

// The path of a request URI without scheme, host, query and leading '/':
// "rtsp://h:554/mux1/trackID=0?x" gives "mux1/trackID=0". Empty on failure.
std::string uri_path(std::string_view uri);

// Transport header of SETUP.
struct Transport {
  bool tcp = false;
  bool multicast = false;
  int interleaved[2] = {-1, -1};
  int client_port[2] = {0, 0};
  int ttl = 0;
};
bool parse_transport(std::string_view value, Transport* out);

// Digest authorization fields.
struct DigestFields {
  std::string username, realm, nonce, uri, response, algorithm, qop, nc, cnonce;
};
bool parse_digest(std::string_view value, DigestFields* out);

}  // namespace rtsp_kit
