/*
 * Opens, configures and drives serial ports through opaque handles. Both open functions build a
 * zeroed uart_handle_t, let make_raw fill its settings and apply them; the read, write and wait
 * calls then work on its descriptor until UART_Close frees it. Descriptor 0 means "no port"
 * throughout, and uart_state holds a mark for each port index.
 */
#include "uart.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "unit_paths.h"

int32_t uart_state[UART_COUNT] = {};

namespace {

// UART_readChar keeps its byte in one place shared by every handle.
std::atomic<unsigned char> g_last_char{255};

struct speed_row {
  int bps;
  speed_t code;
};
constexpr speed_row k_speeds[] = {
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {921600, B921600},   {1000000, B1000000},
    {1152000, B1152000}, {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

bool mark_index(int index, int32_t v) {
  if (index < 0 || index >= UART_COUNT) return false;
  // An atomic store because uart_state is a plain global; relaxed order publishes no other data
  // along with the mark.
  __atomic_store_n(&uart_state[index], v, __ATOMIC_RELAXED);
  return true;
}

int open_device(const char* path) {
  if (!path) return -1;
  int fd = ::open(unit_path(path).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd == 0) {
    // Descriptor 0 counts as a failed open; do not keep it.
    ::close(fd);
    return -1;
  }
  return fd;
}

// Raw polled mode: no input, output or local processing, VMIN = VTIME = 0.
void make_raw(struct termios& t, speed_t code, bool seven_bits, int parity, bool two_stop, bool rtscts) {
  // c_iflag is not set here: input processing is off because the handle's settings start zeroed by
  // calloc.
  t.c_oflag = 0;
  t.c_lflag = 0;
  // VMIN and VTIME lie in c_cc, so a read with nothing waiting returns 0 at once instead of
  // blocking.
  std::memset(t.c_cc, 0, sizeof t.c_cc);
  tcflag_t c = CREAD | CLOCAL | (seven_bits ? CS7 : CS8);
  // 1 is odd, 2 even, 3 mark and 4 space parity; with CMSPAR, PARODD chooses mark over space.
  // Other values mean no parity.
  switch (parity) {
    case 1: c |= PARENB | PARODD; break;
    case 2: c |= PARENB; break;
    case 3: c |= CMSPAR | PARENB | PARODD; break;
    case 4: c |= CMSPAR | PARENB; break;
    default: break;
  }
  if (two_stop) c |= CSTOPB;
  if (rtscts) c |= CRTSCTS;
  t.c_cflag = c;
  cfsetispeed(&t, code);
  cfsetospeed(&t, code);
}

int wait_readable(int fd, int ms) {
  struct pollfd p = {fd, POLLIN, 0};
  for (;;) {
    int r = ::poll(&p, 1, ms);
    // A signal restarts the wait with the full ms, so the total can exceed it.
    if (r < 0 && errno == EINTR) continue;
    if (r > 0 && (p.revents & POLLNVAL)) return -1;  // not an open descriptor
    return r;
  }
}

}  // namespace

speed_t uart_speed_code(int speed) {
  for (const auto& r : k_speeds)
    if (r.bps == speed) return r.code;
  // A speed missing from the table falls back to 9600 without an error.
  return B9600;
}

void* Uart_Open(const char* path, int speed, int flow) {
  int fd = open_device(path);
  if (fd <= 0) return nullptr;
  auto* h = static_cast<uart_handle_t*>(std::calloc(1, sizeof(uart_handle_t)));
  if (!h) {
    ::close(fd);
    return nullptr;
  }
  make_raw(h->settings, uart_speed_code(speed), false, 0, false, flow == 1);
  ::tcsetattr(fd, TCSANOW, &h->settings);
  h->fd = fd;
  return h;
}

void* Uart_Open_Params(const uart_params_t* p) {
  if (!p) return nullptr;
  // One byte more than the field, so a device name that fills it without a NUL still ends
  // properly.
  char path[sizeof p->device + 1];
  std::memcpy(path, p->device, sizeof p->device);
  path[sizeof p->device] = 0;
  int fd = open_device(path);
  if (fd <= 0) return nullptr;
  mark_index(p->index, 1);
  auto* h = static_cast<uart_handle_t*>(std::calloc(1, sizeof(uart_handle_t)));
  if (!h) {
    ::close(fd);
    return nullptr;
  }
  make_raw(h->settings, uart_speed_code(p->speed), p->data_bits == 7, p->parity, p->stop_bits == 2,
           p->flow_control == 1);
  ::tcsetattr(fd, TCSANOW, &h->settings);
  h->index = p->index;
  h->fd = fd;
  h->parity = p->parity;
  return h;
}

int Uart_set_speed(void* handle, int speed) {
  auto* h = static_cast<uart_handle_t*>(handle);
  if (!h) return -1;
  tcflag_t iflag = h->settings.c_iflag;
  // The port goes to 8 data bits, no parity, one stop bit and no flow control, whatever it was
  // opened with.
  make_raw(h->settings, uart_speed_code(speed), false, 0, false, false);
  h->settings.c_iflag = iflag;
  return ::tcsetattr(h->fd, TCSANOW, &h->settings) == 0 ? 0 : -1;
}

// The handle is freed here and must not be used again; null is ignored.
void UART_Close(void* handle) {
  auto* h = static_cast<uart_handle_t*>(handle);
  if (!h) return;
  mark_index(h->index, 0);
  if (h->fd > 0) ::close(h->fd);
  std::free(h);
}

int UART_isHaveChar(void* handle) { return UART_isHaveChar_ms(handle, 1); }

int UART_isHaveChar_ms(void* handle, int ms) {
  auto* h = static_cast<uart_handle_t*>(handle);
  if (!h) return -1;
  if (h->fd == 0) return 0;
  if (ms == -1) ms = 1;
  // poll would take a negative time as an endless wait, so -1 becomes 1 ms and other negatives are
  // refused.
  if (ms < 0) return -1;
  return wait_readable(h->fd, ms);
}

int UART_readChar(void* handle) {
  auto* h = static_cast<uart_handle_t*>(handle);
  if (!h) return 255;
  if (h->fd == 0) return g_last_char.load();
  unsigned char c = 0;
  ssize_t n = ::read(h->fd, &c, 1);
  // 255 stands for no data or a failed read, but a received 0xFF looks the same.
  if (n != 1) return 255;
  g_last_char.store(c);
  return c;
}

int UART_readBuf(void* handle, unsigned char* buf, int size) {
  auto* h = static_cast<uart_handle_t*>(handle);
  if (!h || !buf || size < 0) return -1;
  if (h->fd == 0 || size == 0) return 0;
  ssize_t n = ::read(h->fd, buf, (size_t)size);
  // "Nothing to read yet" is reported as 0, so -1 is left for bad arguments and real errors.
  if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
  return (int)n;
}

int UART_writeBuf(void* handle, const unsigned char* data, int len) {
  auto* h = static_cast<uart_handle_t*>(handle);
  if (!h || !data || len < 0) return -1;
  if (h->fd == 0 || len == 0) return 0;
  ssize_t n = ::write(h->fd, data, (size_t)len);
  // May be less than len; the caller must send the rest.
  return n < 0 ? -1 : (int)n;
}

// Marks the port as taken without opening it; an index out of range is ignored.
void set_console_uart(int index) { mark_index(index, 1); }
