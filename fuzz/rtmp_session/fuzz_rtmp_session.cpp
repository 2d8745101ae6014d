// One RTMP client connection per input: a plain handshake, then the input as
// the client's chunk stream, then end of stream. The server must answer the
// handshake, survive any chunk stream and close the connection when the
// client goes. Authentication is on, so play names go through the credential
// query; the live-name hook accepts "mux1" without media.
//
// The connection runs on the fuzzer's own thread over a socket pair: the
// whole client stream (C0, C1, C2 and the input) is written and ended first,
// then the server's connection code serves it exactly as its connection
// thread does, and its answer is read back. No listening socket, no thread
// and no scheduling hand-off per input.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kit_internal.h"
#include "rtsp_kit.h"

namespace {

// What a socket pair holds without a reader: the client stream must fit
// (libFuzzer's inputs are far smaller unless -max_len says otherwise), and
// so must the server's answers, which are read only after it ended.
constexpr int kPairBuffer = 4 << 20;
constexpr size_t kMaxInput = 128 << 10;
constexpr size_t kHandshakeAnswer = 1 + 2 * 1536;  // S0, S1, S2
constexpr uint32_t kPeer = 0x7f000001;

int parse_name(rtsp_live_session* /*session*/, const char* name) {
  return std::strcmp(name, "mux1") == 0 ? 1 : 0;
}
int no_streams() { return 0; }

void set_buffer(int fd, int opt_force, int opt) {
  if (::setsockopt(fd, SOL_SOCKET, opt_force, &kPairBuffer, sizeof kPairBuffer) != 0)
    ::setsockopt(fd, SOL_SOCKET, opt, &kPairBuffer, sizeof kPairBuffer);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static rtsp_live_hooks_t hooks{};
  hooks.rtmp_parse_live_url = parse_name;
  hooks.stream_nums = no_streams;
  rtsp_kit_set_live_hooks(&hooks);
  if (network_init() != 0) std::abort();
  rtsp_set_auth_information(1, "admin", "secret");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
  const int client = sv[0], server = sv[1];
  for (int fd : sv) {
    set_buffer(fd, SO_SNDBUFFORCE, SO_SNDBUF);
    set_buffer(fd, SO_RCVBUFFORCE, SO_RCVBUF);
  }
  // C0 C1, then C2 (the server only warns when C2 is not its S1), then the input.
  std::string stream(1 + 2 * 1536, '\0');
  stream[0] = 3;
  stream.append(reinterpret_cast<const char*>(data), size);
  ::fcntl(client, F_SETFL, O_NONBLOCK);
  if (::send(client, stream.data(), stream.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(stream.size()))
    std::abort();  // the pair cannot hold the stream: the buffer above is too small for this machine
  ::shutdown(client, SHUT_WR);

  rtsp_kit::rtmp_serve_connection(server, kPeer);  // closes its end when the connection is over

  // The server answered the handshake and closed: everything it sent is in
  // the pair, followed by end of stream.
  std::string answer;
  char buf[16384];
  for (;;) {
    ssize_t r = ::recv(client, buf, sizeof buf, 0);
    if (r > 0) {
      answer.append(buf, static_cast<size_t>(r));
      continue;
    }
    if (r == 0) break;  // closed by the server
    __builtin_trap();   // the server ended without closing its end
  }
  if (answer.size() < kHandshakeAnswer || answer[0] != 3) __builtin_trap();  // no handshake answer
  ::close(client);
  return 0;
}
