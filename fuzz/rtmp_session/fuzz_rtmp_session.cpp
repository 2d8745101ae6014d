// One RTMP client connection per input: a plain handshake, then the input as
// the client's chunk stream, then end of stream. The server must answer the
// handshake, survive any chunk stream and close the connection when the
// client goes. Authentication is on, so play names go through the credential
// query; the live-name hook accepts "mux1" without media.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "rtsp_kit.h"

namespace {

int g_port = 0;

int parse_name(rtsp_live_session* /*session*/, const char* name) {
  return std::strcmp(name, "mux1") == 0 ? 1 : 0;
}
int no_streams() { return 0; }

bool write_all(int fd, const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t w = ::send(fd, c, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    c += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Reads until `want` bytes arrived (want 0: until end of stream) or the wait
// runs out; true when that happened in time.
bool read_until(int fd, size_t want, int timeout_ms, std::string* out) {
  char buf[8192];
  for (;;) {
    if (want > 0 && out->size() >= want) return true;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r == 0) return want == 0;
    if (r < 0) return want == 0;  // reset by the server counts as closed
    out->append(buf, static_cast<size_t>(r));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static rtsp_live_hooks_t hooks{};
  hooks.rtmp_parse_live_url = parse_name;
  hooks.stream_nums = no_streams;
  rtsp_kit_set_live_hooks(&hooks);
  if (network_init() != 0) std::abort();
  rtsp_set_auth_information(1, "admin", "secret");
  for (int port = 41935; port < 42035 && g_port == 0; ++port)
    if (rtmp_start(nullptr, port)) g_port = port;
  if (g_port == 0) std::abort();
  // The server's thread must be stopped before the process exits.
  std::atexit(rtmp_stop);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  // Small writes go out at once (no wait for the delayed acknowledgement).
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(g_port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();

  std::string c01(1 + 1536, '\0');
  c01[0] = 3;
  std::string s012;
  if (!write_all(fd, c01.data(), c01.size())) __builtin_trap();
  if (!read_until(fd, 1 + 2 * 1536, 10000, &s012)) __builtin_trap();  // no handshake answer
  std::string c2 = s012.substr(1, 1536);                               // echo of S1
  c2.append(reinterpret_cast<const char*>(data), size);                // and the input, in one write
  write_all(fd, c2.data(), c2.size());
  ::shutdown(fd, SHUT_WR);
  // Whatever the server sends back is read and dropped; it must close.
  std::string rest;
  if (!read_until(fd, 0, 30000, &rest)) __builtin_trap();
  ::close(fd);
  return 0;
}
