// Tavin client bytes: the stream, cut at points the input chooses, through
// the receive state machine; each whole message through handle_cmd over the
// scripted stand-in of the operations (a long-lived client of a long-lived
// unit, as on the board). Every reply that comes out on the client's socket
// is a whole message: sync 0xA5, msg_size that of a reply type, send_ack 0.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_scratch.h"
#include "qbxr_cfg.h"
#include "cfg_records.h"
#include "tavin/tavin_cmd.h"
#include "tavin/tavin_control.h"
#include "tavin/tavin_server.h"
#include "tavin_standin.h"

using namespace tavin;

namespace {

int g_sv[2] = {-1, -1};
control_task_handle_t* g_client = nullptr;
std::vector<uint8_t> g_out;  // reply bytes not yet checked

void setup_once() {
  static bool done = false;
  if (done) return;
  done = true;
  static const std::string scratch = fuzz_scratch_dir("fuzz_tavin");
  const char* dir = scratch.c_str();
  setenv("UNIT_ROOT", dir, 1);
  setenv("UNIT_CMD_DRY", "1", 1);
  if (chdir(dir) != 0) abort();
  mkdir((std::string(dir) + "/management").c_str(), 0755);
  static qbxr_cfg cfg;
  cfg.read_cfg();
  ex_qbrx_cfg = &cfg;
  tavin_set_ops(tavin_test::standin_ops());
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_sv) != 0) abort();
  int big = 1 << 22;
  ::setsockopt(g_sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  ::setsockopt(g_sv[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  g_client = new control_task_handle_t;
  g_client->socket = g_sv[0];
  g_client->client = 0x0A000001;
  g_client->status = fresh_status(0);
  // The display and reboot threads of the unit end before the program does.
  std::atexit([] { tavin_reset_unit(); });
}

int reply_size(int type) {
  switch (type) {
    case ACK_CMD:
    case SHUTDOWN_ACK: return kAckSize;
    case STATUS_RESPONSE: return kStatusResponseSize;
    case DIR_RESPONSE: return kDirResponseSize;
    case VERSION_RESPONSE: return kVersionResponseSize;
    case ACTIVE_CAMERAS_RESPONSE: return -1;  // 39 or 45 by generation
    case STATUS_FREE_MEMORY_RESPONSE: return kFreeMemoryResponseSize;
    default: return 0;
  }
}

// Takes the replies sent so far and checks each one.
void check_replies() {
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::recv(g_sv[1], buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    g_out.insert(g_out.end(), buf, buf + n);
  }
  size_t pos = 0;
  while (g_out.size() - pos >= (size_t)kHeaderSize) {
    hdrmsg_t h;
    std::memcpy(&h, g_out.data() + pos, sizeof h);
    if (h.sync != kMsgSync || h.send_ack != 0) abort();
    const int want = reply_size(h.msg_type);
    if (want == 0) abort();  // not a reply type
    if (want < 0 ? (h.msg_size != (uint32_t)kActiveCamerasSize1 && h.msg_size != (uint32_t)kActiveCamerasSize2)
                 : h.msg_size != (uint32_t)want)
      abort();
    if (g_out.size() - pos < h.msg_size) break;
    pos += h.msg_size;
  }
  g_out.erase(g_out.begin(), g_out.begin() + (long)pos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  setup_once();
  if (size < 2) return 0;
  // First byte: generation (bit 7), bridge peer (bit 6); second: seed of the cuts.
  ex_qbrx_cfg->at<quad_setup>(SLOT_quad_setup)->new_tavin = (data[0] & 0x80) ? 0 : 1;
  const uint32_t peer = (data[0] & 0x40) ? 0x7F000001 : 0x0A000001;
  uint32_t seed = data[1] * 2654435761u + 1;
  data += 2;
  size -= 2;
  msg_assembler rx;
  size_t at = 0;
  while (at < size) {
    seed = seed * 1103515245u + 12345u;
    size_t cut = 1 + (seed >> 16) % 64;  // one receive's worth
    if (cut > size - at) cut = size - at;
    while (cut > 0) {
      const size_t k = std::min<size_t>(cut, (size_t)rx.want());
      std::memcpy(rx.dst(), data + at, k);
      at += k;
      cut -= k;
      bool failed = false;
      block_t* msg = rx.advance((int)k, &failed);
      if (failed) abort();
      if (!msg) continue;
      hdrmsg_t h;
      std::memcpy(&h, msg->p_buffer, sizeof h);
      if (h.sync != kMsgSync || h.msg_size < (uint32_t)kHeaderSize || h.msg_size > (uint32_t)kMaxMsgSize ||
          msg->i_buffer != (int)h.msg_size)
        abort();
      msg_block_set(msg, g_sv[0], 5678, peer, tavin_clock_ms());
      handle_cmd(g_client, msg);
      block_Release(msg);
      check_replies();
    }
  }
  // The stand-in keeps its calls and players until told: forget them, with
  // the client's player.
  if (g_client->player) {
    tavin_ops().delete_player(g_client->player);
    g_client->player = nullptr;
  }
  tavin_test::standin_reset();
  return 0;
}
