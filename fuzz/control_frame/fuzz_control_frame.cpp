// First input byte: 0 one UDP datagram (frame check, then the dispatcher on a
// cleared receive buffer), 1 a byte stream through the serial state machine
// (each complete frame dispatched). Commands run against a configuration in a
// temporary root with the command runner in dry mode and a board core that
// only counts what it was asked.
//
// The interface look-ups of some commands pause 100 ms on every call by design
// (board/core/services, get_ip_interface), and a pause only costs time: on the
// fuzzing thread, during an input, a relative sleep on the monotonic clock
// returns at once (fuzz_skip_pause.h; the static libraries bind to its
// `clock_nanosleep`).
// Every other sleep, and every other thread's, is the C library's.
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "control_board.h"
#include "control_protocol.h"
#include "qbxr_cfg.h"
#include "serial_frame_parser.h"
#include "sys_info.h"
#include "fuzz_scratch.h"
#include "fuzz_skip_pause.h"

namespace {

int g_calls = 0;

const ctl_board_ops kRecording = {
    [] { return ++g_calls, 0; },
    [] { return ++g_calls, 0; },
    [] { return ++g_calls, 0; },
    [](unsigned char* r) { return std::memset(r, 1, 6), 0; },
    [](int* v) { return *v = 1, 0; },
    [] { return 1; },
    [](int, int& a, int& b, char* t) { return a = b = 0, std::strcpy(t, "e"), 0; },
    [] { return 0; },
    [](int& d) { return d = 40, 0; },
    [](system_info_t* s) { return std::memset(s, 0, sizeof *s), 0; },
    [](int) { return ++g_calls, 0; },
    [](int) { return 0; },
    [](int) { return 0; },
};

void setup_once() {
  static bool done = false;
  if (done) return;
  done = true;
  static const std::string scratch = fuzz_scratch_dir("fuzz_ctl");
  const char* dir = scratch.c_str();
  setenv("UNIT_ROOT", dir, 1);
  setenv("UNIT_CMD_DRY", "1", 1);
  if (chdir(dir) != 0) abort();
  mkdir((std::string(dir) + "/management").c_str(), 0755);
  static qbxr_cfg cfg;
  cfg.read_cfg();
  ex_qbrx_cfg = &cfg;
  control_set_board_ops(&kRecording);
}

// Every setter stores its record's group and rewrites the whole document's
// file through libconfig's writer: with all defaults in the main document
// (830 lines) that writer took nine tenths of the time. Each input starts on
// empty documents instead, as a unit whose files hold only what was set since;
// the records keep their values, the setters add their groups and the file is
// rewritten all the same, only shorter.
void clear_documents() {
  for (int d = 0; d < DOC_COUNT; ++d) {
    libconfig::Config& doc = ex_qbrx_cfg->doc(d);
    doc.readString("");
    (void)doc.getRoot();
  }
}

void check_reply(int len, int id) {
  if (len < 0 || len > 400) abort();
  if (id < 0 || id > 255) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  setup_once();
  if (size < 1) return 0;
  fuzz_skip_pause::in_input in_input;
  clear_documents();
  const uint8_t mode = data[0];
  ++data, --size;
  std::vector<uint8_t> reply(CTL_REPLY_ROOM);
  int len = 0, id = 0;
  if (mode == 0) {
    if (size > static_cast<size_t>(CTL_UDP_RX_MAX)) size = CTL_UDP_RX_MAX;
    std::vector<uint8_t> rx(1024, 0);
    std::memcpy(rx.data(), data, size);
    const uint8_t cmd = size > 1 ? rx[1] : 0;
    // Commands that reconfigure the holder or write files are covered by tests.
    if (cmd == QBRX_SELECT_CFG_FILE) return 0;
    if (!ctl_frame_ok(rx.data(), size)) return 0;
    callFunc(rx.data(), reply.data(), &len, &id);
    check_reply(len, id);
    return 0;
  }
  serial_frame_parser p(9600);
  int64_t t = 0;
  for (size_t i = 0; i < size; ++i) {
    t += data[i] & 0x0F ? 1 : 3000;  // some pauses over the gap
    p.timed_out(t);
    if (!p.feed(data[i], t)) continue;
    if (p.frame[1] == QBRX_SELECT_CFG_FILE) continue;
    callFunc(p.frame, reply.data(), &len, &id);
    check_reply(len, id);
  }
  return 0;
}
