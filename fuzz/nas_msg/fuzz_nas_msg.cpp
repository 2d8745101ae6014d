// A byte stream into the NAS server's session body (`tcp_get_msg`, as a
// session thread runs it: the time owed for a request starts there) over a
// socket pair; the partition calls are recorded. Every name that reaches the
// partition manager must be one it accepts for a path or a command.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "fuzz_scratch.h"
#include "nas/nas_server.h"

namespace {

void check(const std::string& name) {
  if (!storage_valid_part_name(name)) std::abort();
}

const nas_partition_ops_t kRecorded = {
    [](uint64_t, const std::string& n, const std::string&) {
      check(n);
      return 0;
    },
    [](const std::string& n, const std::string&) {
      check(n);
      return 4;
    },
    [](const std::string&) { return 0; },
    [](const std::string& n, const std::string&) {
      check(n);
      return 3;
    },
    [](const std::string& o, const std::string& n, const std::string&) {
      check(o);
      check(n);
      return 0;
    },
    [] {
      partition_t p{};
      p.name[0] = 'a';
      p.size_gb = 1;
      return std::vector<partition_t>{p, p, p, p, p};
    },
    [](get_info_response_t* r, const std::string&) {
      r->disk_size_gb = 2;
      return 0;
    },
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    const std::string root = fuzz_scratch_dir("fuzz_nas_msg");
    ::setenv("UNIT_ROOT", root.c_str(), 1);
    std::filesystem::create_directories(root + "/dev");
    std::ofstream(root + "/dev/sda") << "";
    return true;
  }();
  (void)ready;
  if (size > 8192) return 0;
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  const int big = 1 << 20;
  ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  ::setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  if (size && ::send(sv[1], data, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) {
    ::close(sv[0]);
    ::close(sv[1]);
    return 0;
  }
  ::shutdown(sv[1], SHUT_WR);  // the peer has said everything
  // Nobody reads the replies: those that do not fit the socket are dropped
  // (a failed send) instead of stalling the only thread.
  ::fcntl(sv[0], F_SETFL, ::fcntl(sv[0], F_GETFL) | O_NONBLOCK);
  std::atomic<uint32_t> slots{1};
  nas_session_t s{sv[0], 0x7F000001u, 0, &slots, &kRecorded};
  // Every turn reads or ends the session; the peer's end of input ends it.
  tcp_get_msg(&s);  // closes sv[0]
  ::close(sv[1]);
  return 0;
}
