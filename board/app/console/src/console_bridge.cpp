// The serial bridge test (bstart / bstop): copies bytes both ways between
// the cellular modem's serial port and the USB device-side serial port, after
// sending the modem a fixed set of canned frames once.
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "console/console_commands.h"
#include "oslite.h"
#include "os_thread.h"
#include "uart.h"

namespace {

constexpr uint8_t kFrameStart = 0x8E;
constexpr uint8_t kFrameEnd = 0xAE;
constexpr uint16_t kCrcInit = 0x1D0F;  // CRC-16/AUG-CCITT
constexpr uint16_t kCrcPoly = 0x1021;
constexpr int kFrameGapMs = 100;
constexpr int kSuperviseStepMs = 100;
constexpr int kDirModemToUsb = 1;
constexpr int kDirUsbToModem = 2;

struct canned_row {
  uint8_t group, item;
  bool has_value;
  uint8_t value[4];
};
// Sequence number = row index.
constexpr canned_row kCanned[BRIDGE_FRAME_COUNT] = {
    {0x09, 0x06, false, {}},
    {0x09, 0x0A, false, {}},
    {0x09, 0x09, true, {0x3F, 0xB0, 0xA3, 0xD7}},
    {0x09, 0x0C, false, {}},
    {0x09, 0x0B, true, {0x42, 0xAA, 0x00, 0x00}},
    {0x09, 0x0E, false, {}},
    {0x09, 0x0D, true, {0x3F, 0x78, 0x51, 0xEC}},
    {0x09, 0x02, false, {}},
    {0x09, 0x01, true, {0x40, 0xE0, 0x00, 0x00}},
    {0x09, 0x04, false, {}},
    {0x09, 0x03, true, {0x41, 0xA0, 0x00, 0x00}},
    {0x09, 0x14, false, {}},
    {0x09, 0x13, true, {0x41, 0x40, 0x00, 0x00}},
    {0x09, 0x16, false, {}},
    {0x09, 0x15, true, {0x3F, 0x86, 0x66, 0x66}},
    {0x09, 0x18, false, {}},
    {0x09, 0x17, true, {0x45, 0x9C, 0x40, 0x00}},
    {0x09, 0x1F, false, {}},
    {0x09, 0x1E, true, {0x00, 0x00, 0x00, 0x01}},
    {0x0B, 0x01, true, {0x00, 0x00, 0x00, 0x01}},
    {0x0E, 0x02, false, {}},
    {0x0D, 0x01, false, {}},
    {0x0D, 0x03, false, {}},
    {0x0E, 0x07, false, {}},
    {0x00, 0x0C, false, {}},
    {0x00, 0x0B, true, {0x00, 0x00, 0x00, 0x00}},
};

// Works bit by bit, most significant bit first: each byte enters at the top of the register and
// eight shifts follow, with no reflection and no final XOR.
uint16_t crc_aug_ccitt(const uint8_t* p, size_t n) {
  uint16_t c = kCrcInit;
  for (size_t i = 0; i < n; ++i) {
    c = static_cast<uint16_t>(c ^ (p[i] << 8));
    for (int b = 0; b < 8; ++b) c = (c & 0x8000) ? static_cast<uint16_t>((c << 1) ^ kCrcPoly) : static_cast<uint16_t>(c << 1);
  }
  return c;
}

// Builds all frames back to back in one vector. A frame is the start byte, a 13-byte body, an
// optional 4-byte value, two CRC bytes and the end byte, so it takes 17 or 21 bytes.
struct canned_t {
  std::vector<uint8_t> bytes;
  std::array<size_t, BRIDGE_FRAME_COUNT + 1> start{};  // frame k: [start[k], start[k+1])
  canned_t() {
    for (int seq = 0; seq < BRIDGE_FRAME_COUNT; ++seq) {
      const canned_row& r = kCanned[seq];
      start[static_cast<size_t>(seq)] = bytes.size();
      // The row index goes into the fifth body byte, so reordering kCanned changes the sequence
      // numbers and with them the CRCs.
      std::vector<uint8_t> body = {0, 0, 0, 0, static_cast<uint8_t>(seq), 0, r.group, 0, r.item, 0xFF, 0xFF, 0xFF, 0xFF};
      if (r.has_value) body.insert(body.end(), r.value, r.value + 4);
      // The CRC covers the body alone, without the start and end bytes, and is stored high byte
      // first.
      const uint16_t crc = crc_aug_ccitt(body.data(), body.size());
      bytes.push_back(kFrameStart);
      bytes.insert(bytes.end(), body.begin(), body.end());
      bytes.push_back(static_cast<uint8_t>(crc >> 8));
      bytes.push_back(static_cast<uint8_t>(crc & 0xFF));
      bytes.push_back(kFrameEnd);
    }
    // The extra entry closes the last frame, so that start[k + 1] is valid for it too.
    start[BRIDGE_FRAME_COUNT] = bytes.size();
  }
};

// Built once, on first use; the static object then lives until the program ends, which keeps the
// pointer from bridge_canned_frames valid.
const canned_t& canned() {
  static const canned_t c;
  return c;
}

// 1 while the bridge should run. The supervisor, both copy loops and send_canned poll it;
// cli_sierra_stop clears it and the threads then leave by themselves.
std::atomic<int> g_run{0};
std::atomic<int> g_threads{0};
std::mutex g_bridge_lock;

// Counts a thread from inside its own function, so the number falls on early returns and
// exceptions too. A thread just started is not counted until it begins to run.
struct thread_count {
  thread_count() { ++g_threads; }
  ~thread_count() { --g_threads; }
};

std::string port_path(const char* base, int n) { return std::string(base) + std::to_string(n); }

// g_run is tested before each frame, so a stop cuts the sequence short after the current frame and
// its 100 ms gap.
void send_canned(void* out) {
  const canned_t& c = canned();
  for (int k = 0; k < BRIDGE_FRAME_COUNT && g_run; ++k) {
    const size_t a = c.start[static_cast<size_t>(k)], b = c.start[static_cast<size_t>(k) + 1];
    std::fprintf(stderr, "PC->SB");
    std::fprintf(stderr, "(%d)[", static_cast<int>(b - a));
    for (size_t i = a; i < b; ++i) std::fprintf(stderr, "0x%x,", c.bytes[i]);
    std::fprintf(stderr, "]\n\r");
    UART_writeBuf(out, c.bytes.data() + a, static_cast<int>(b - a));
    OS_MSleep(kFrameGapMs);
  }
}

// Each of the two threads opens both ports for itself and closes them after its loop; direction
// only picks which handle is read and which is written.
void copy_loop(int direction) {
  thread_count tc;
  try {
    void* modem = Uart_Open(port_path(BRIDGE_MODEM_PORT, 2).c_str(), BRIDGE_SPEED, 0);
    void* usb = Uart_Open(port_path(BRIDGE_USB_PORT, 0).c_str(), BRIDGE_SPEED, 0);
    if (!modem || !usb) {
      std::fprintf(stderr, "%s.%d ERROR open fail sb_fd(%d) pc_fd(%d)\n\r", __FUNCTION__, __LINE__,
                   modem ? static_cast<uart_handle_t*>(modem)->fd : -1, usb ? static_cast<uart_handle_t*>(usb)->fd : -1);
      if (modem) UART_Close(modem);
      if (usb) UART_Close(usb);
      return;
    }
    void* in = direction == kDirModemToUsb ? modem : usb;
    void* out = direction == kDirModemToUsb ? usb : modem;
    std::vector<unsigned char> buf(BRIDGE_BUFFER);
    std::fprintf(stderr, "%s.%d  start(%d) r(%d) w(%d) \n\r ", __FUNCTION__, __LINE__, direction,
                 static_cast<uart_handle_t*>(in)->fd, static_cast<uart_handle_t*>(out)->fd);
    bool first = true;
    while (g_run) {
      // One lock serves both directions and is held for a whole turn. While send_canned runs, the
      // modem-to-USB loop therefore waits until the frames are out.
      std::lock_guard<std::mutex> lk(g_bridge_lock);
      if (direction == kDirUsbToModem && first) send_canned(out);
      first = false;
      // UART_isHaveChar waits up to 1 ms, so the loop turns while stopped.
      if (UART_isHaveChar(in) == 1) {
        const int n = UART_readBuf(in, buf.data(), BRIDGE_BUFFER);
        if (n > 0) UART_writeBuf(out, buf.data(), n);
      }
    }
    UART_Close(modem);
    UART_Close(usb);
    std::fprintf(stderr, "%s.%d exit \n\r ", __FUNCTION__, __LINE__);
  } catch (...) {
    std::fprintf(stderr, "%s.%d bridge copy ended by an exception\n\r", __FUNCTION__, __LINE__);
  }
}

// Starts the two copy loops detached and does not join them, so it may leave before or after they
// do; bridge_threads_running counts all three.
void supervisor() {
  thread_count tc;
  try {
    std::fprintf(stderr, "%s.%d sierra speed(%d)*****************************\n\r", __FUNCTION__, __LINE__,
                 BRIDGE_SPEED);
    OS_StartThread("bridge_rx", copy_loop, kDirModemToUsb).detach();
    OS_StartThread("bridge_tx", copy_loop, kDirUsbToModem).detach();
    while (g_run) OS_MSleep(kSuperviseStepMs);
    std::fprintf(stderr, "exit ");
  } catch (...) {
    std::fprintf(stderr, "%s.%d bridge supervisor ended by an exception\n\r", __FUNCTION__, __LINE__);
  }
}

}  // namespace

// The frames belong to the static object and must not be freed by the caller; count_bytes may be
// null.
const unsigned char* bridge_canned_frames(int* count_bytes) {
  if (count_bytes) *count_bytes = static_cast<int>(canned().bytes.size());
  return canned().bytes.data();
}

int bridge_threads_running() { return g_threads.load(); }

long cli_sierra_start(parse*, char*) {
  print("%s.%d enable(%d)\n\r", __FUNCTION__, __LINE__, 1);
  int expected = 0;
  // The exchange from 0 to 1 succeeds for one caller, so a second bstart while g_run is 1 starts
  // no further supervisor.
  if (g_run.compare_exchange_strong(expected, 1)) OS_StartThread("bridge_sup", supervisor).detach();
  return 0;
}

// Returns without waiting for the threads; console_commands_stop polls bridge_threads_running when
// it needs them gone.
long cli_sierra_stop(parse*, char*) {
  print("Stop test \n\r");
  print("%s.%d enable(%d)\n\r", __FUNCTION__, __LINE__, 0);
  g_run = 0;
  return 0;
}
