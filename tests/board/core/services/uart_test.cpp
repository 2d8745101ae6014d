// Serial layer over a pseudo-terminal linked at UNIT_ROOT/dev/ttymxc2.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "services_test_util.h"
#include "uart.h"

namespace {

using clk = std::chrono::steady_clock;

// Exercises the UART calls over a pseudo-terminal: the test holds the master end and plays the
// peer, while the code under test opens the slave through a link at the board's device path. A
// test makes a PtyPort, takes a handle from Uart_Open or Uart_Open_Params, compares the stored
// settings or the bytes that cross, and closes the handle before the port goes away. uart_state is
// shared by the whole process, so the test that inspects it clears it first. Times are taken from
// the steady clock, which a change of the wall clock cannot upset.
long ms_since(clk::time_point t0) {
  return (long)std::chrono::duration_cast<std::chrono::milliseconds>(clk::now() - t0).count();
}

// A pseudo-terminal pair whose slave is linked at the board's device path.
struct PtyPort {
  unit_test::TempRoot root;
  int master = -1;
  std::string slave;

  explicit PtyPort(const char* dev = "/dev/ttymxc2") {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    // The slave can be opened only after both grantpt and unlockpt. On failure slave stays empty,
    // ok() turns false, and the destructor still closes a master that was opened.
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
    slave = ::ptsname(master);
    // The placeholder makes the dev directory exist; symlink creates no parent directories.
    root.write("/dev/.keep", "");
    EXPECT_EQ(::symlink(slave.c_str(), root.at(dev).c_str()), 0);
  }
  ~PtyPort() {
    if (master >= 0) ::close(master);
  }
  bool ok() const { return master >= 0 && !slave.empty(); }

  // Everything the master receives within ms.
  std::string drain(size_t want, int ms) const {
    std::string got;
    const auto t0 = clk::now();
    // Ends at want bytes or after ms, whichever comes first, so a lost byte gives a short string
    // and not a hang. The 50 ms poll slices let the deadline be checked while nothing arrives; the
    // wait can overrun by about one slice.
    while (got.size() < want && ms_since(t0) < ms) {
      struct pollfd p = {master, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[512];
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n > 0) got.append(buf, (size_t)n);
    }
    return got;
  }
};

uart_params_t params(int index, int speed, int data_bits, int parity, int stop_bits, int flow) {
  uart_params_t p{};
  p.index = index;
  // The path PtyPort links by default. A test that needs another device overwrites it in the
  // returned record.
  std::strcpy(p.device, "/dev/ttymxc2");
  p.speed = speed;
  p.data_bits = data_bits;
  p.parity = parity;
  p.stop_bits = stop_bits;
  p.flow_control = flow;
  return p;
}

TEST(Uart, OpenParamsAppliesTheFramingOfTheRecord) {
  PtyPort port;
  ASSERT_TRUE(port.ok());
  struct Case {
    // Parity codes as the flags below show: 0 none, 1 odd, 2 even, 3 mark, 4 space. With CMSPAR
    // set, PARODD chooses between mark and space.
    int speed, data_bits, parity, stop_bits, flow;
    speed_t want_speed;
    tcflag_t want_bits;  // size, parity, stop and flow bits of c_cflag
  } cases[] = {
      {115200, 8, 0, 1, 0, B115200, CS8},
      {9600, 7, 2, 1, 0, B9600, CS7 | PARENB},
      {19200, 8, 1, 1, 0, B19200, CS8 | PARENB | PARODD},
      {38400, 8, 3, 1, 0, B38400, CS8 | CMSPAR | PARENB | PARODD},
      {57600, 8, 4, 1, 0, B57600, CS8 | CMSPAR | PARENB},
      {2400, 8, 5, 2, 0, B2400, CS8 | CSTOPB},  // unknown parity code: none
      {4800, 5, 0, 1, 1, B4800, CS8 | CRTSCTS},  // only 7 gives seven bits
      {230400, 6, 0, 3, 2, B230400, CS8},       // only 2 gives two stop bits, only 1 gives flow
      {460800, 8, 0, 1, 0, B9600, CS8},         // not in the table
      {500000, 8, 0, 1, 0, B9600, CS8},
      {576000, 8, 0, 1, 0, B9600, CS8},
      {12345, 8, 0, 1, 0, B9600, CS8},
      {921600, 8, 0, 1, 0, B921600, CS8},
      {1152000, 8, 0, 1, 0, B1152000, CS8},
      {4000000, 8, 0, 2, 1, B4000000, CS8 | CSTOPB | CRTSCTS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "speed " << c.speed << " bits " << c.data_bits << " parity " << c.parity
                                      << " stop " << c.stop_bits << " flow " << c.flow);
    uart_params_t p = params(4, c.speed, c.data_bits, c.parity, c.stop_bits, c.flow);
    auto* h = static_cast<uart_handle_t*>(Uart_Open_Params(&p));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->index, 4);
    EXPECT_EQ(h->parity, c.parity);
    const termios& t = h->settings;
    // On Linux the speed sits in the CBAUD and CBAUDEX bits of c_cflag, so these are masked out
    // here and read back through cfgetospeed. The rest must match exactly, which makes a stray
    // flag fail as well as a missing one.
    EXPECT_EQ(t.c_cflag & ~CBAUD & ~CBAUDEX, CREAD | CLOCAL | c.want_bits);
    EXPECT_EQ(cfgetospeed(&t), c.want_speed);
    EXPECT_EQ(cfgetispeed(&t), c.want_speed);
    EXPECT_EQ(t.c_iflag, 0u);
    EXPECT_EQ(t.c_oflag, 0u);
    EXPECT_EQ(t.c_lflag, 0u);
    for (cc_t cc : t.c_cc) EXPECT_EQ(cc, 0);

    // What the device holds now (a pseudo-terminal forces CS8 and no parity).
    termios dev{};
    ASSERT_EQ(::tcgetattr(h->fd, &dev), 0);
    EXPECT_EQ(cfgetospeed(&dev), c.want_speed);
    EXPECT_EQ(dev.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(dev.c_oflag & OPOST, 0u);
    EXPECT_EQ(dev.c_iflag & (ICRNL | IXON), 0u);
    // A pseudo-terminal keeps the stop bit setting, so it can be compared on the device, unlike
    // size and parity.
    EXPECT_EQ(dev.c_cflag & CSTOPB, c.want_bits & CSTOPB);
    EXPECT_EQ(dev.c_cc[VMIN], 0);
    EXPECT_EQ(dev.c_cc[VTIME], 0);
    UART_Close(h);
  }
}

TEST(Uart, InUseTableFollowsOpenAndClose) {
  PtyPort port;
  ASSERT_TRUE(port.ok());
  // Marks left by earlier tests in this process would otherwise be counted here.
  std::memset(uart_state, 0, sizeof uart_state);
  uart_params_t p = params(3, 115200, 8, 0, 1, 0);
  void* h = Uart_Open_Params(&p);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(uart_state[3], 1);
  // The same device may be held twice at once (one reader, one writer).
  void* h2 = Uart_Open("/dev/ttymxc2", 9600, 0);
  ASSERT_NE(h2, nullptr);
  // Uart_Open takes no index, so its handle carries 0.
  EXPECT_EQ(static_cast<uart_handle_t*>(h2)->index, 0);
  UART_Close(h);
  // The mark follows the index of the closed handle, not the device: slot 3 is freed although h2
  // still holds the same port.
  EXPECT_EQ(uart_state[3], 0);
  UART_Close(h2);

  // No handle of this test stands behind slot 7, so no UART_Close here frees it; the memset
  // further down does.
  set_console_uart(7);
  EXPECT_EQ(uart_state[7], 1);

  // A device that does not exist: no handle, table unchanged.
  uart_params_t missing = params(5, 9600, 8, 0, 1, 0);
  std::strcpy(missing.device, "/dev/ttymxc9");
  EXPECT_EQ(Uart_Open_Params(&missing), nullptr);
  EXPECT_EQ(uart_state[5], 0);
  EXPECT_EQ(Uart_Open("/dev/ttymxc9", 9600, 0), nullptr);

  // An index outside the table opens the port and marks nothing.
  std::memset(uart_state, 0, sizeof uart_state);
  uart_params_t wide = params(12, 9600, 8, 0, 1, 0);
  void* hw = Uart_Open_Params(&wide);
  ASSERT_NE(hw, nullptr);
  for (int v : uart_state) EXPECT_EQ(v, 0);
  UART_Close(hw);
  std::memset(uart_state, 0, sizeof uart_state);
}

TEST(Uart, OpenAndSetSpeedUseRaw8N1) {
  PtyPort port;
  ASSERT_TRUE(port.ok());
  auto* h = static_cast<uart_handle_t*>(Uart_Open("/dev/ttymxc2", 57600, 1));
  ASSERT_NE(h, nullptr);
  // The third argument of 1 adds CRTSCTS to the plain 8N1 framing.
  EXPECT_EQ(h->settings.c_cflag & ~CBAUD & ~CBAUDEX, CREAD | CLOCAL | CS8 | CRTSCTS);
  EXPECT_EQ(cfgetospeed(&h->settings), B57600);

  h->settings.c_iflag = IGNBRK;  // kept across a speed change
  EXPECT_EQ(Uart_set_speed(h, 921600), 0);
  // A speed change builds c_cflag afresh as 8N1, so the flow control asked for at opening is gone,
  // while c_iflag stays.
  EXPECT_EQ(h->settings.c_cflag & ~CBAUD & ~CBAUDEX, CREAD | CLOCAL | CS8);
  EXPECT_EQ(cfgetospeed(&h->settings), B921600);
  EXPECT_EQ(h->settings.c_iflag, (tcflag_t)IGNBRK);
  termios dev{};
  ASSERT_EQ(::tcgetattr(h->fd, &dev), 0);
  EXPECT_EQ(cfgetospeed(&dev), B921600);
  // A speed outside the table falls back to 9600 as it does at opening, and the call still returns
  // 0.
  EXPECT_EQ(Uart_set_speed(h, 460800), 0);
  EXPECT_EQ(cfgetospeed(&h->settings), B9600);
  UART_Close(h);
}

TEST(Uart, EveryByteValueCrossesUnchangedBothWays) {
  PtyPort port;
  ASSERT_TRUE(port.ok());
  uart_params_t p = params(2, 115200, 8, 0, 1, 0);
  void* h = Uart_Open_Params(&p);
  ASSERT_NE(h, nullptr);

  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back((char)i);  // CR, LF, ^C, ^S, ^Q, DEL among them

  // Board to peer.
  ASSERT_EQ(UART_writeBuf(h, reinterpret_cast<const unsigned char*>(all.data()), (int)all.size()), 256);
  EXPECT_EQ(port.drain(256, 3000), all);

  // Peer to board.
  ASSERT_EQ(::write(port.master, all.data(), all.size()), 256);
  std::string got;
  const auto t0 = clk::now();
  // The bytes may come in several pieces, so pieces are joined until 256 have arrived or 3 seconds
  // are over.
  while (got.size() < 256 && ms_since(t0) < 3000) {
    if (UART_isHaveChar_ms(h, 200) <= 0) continue;
    unsigned char buf[300];
    int n = UART_readBuf(h, buf, sizeof buf);
    ASSERT_GE(n, 0);
    got.append(reinterpret_cast<char*>(buf), (size_t)n);
  }
  EXPECT_EQ(got, all);

  // Byte by byte.
  ASSERT_EQ(::write(port.master, "\xA5Z", 2), 2);
  ASSERT_EQ(UART_isHaveChar_ms(h, 2000), 1);
  EXPECT_EQ(UART_readChar(h), 0xA5);
  ASSERT_EQ(UART_isHaveChar_ms(h, 2000), 1);
  EXPECT_EQ(UART_readChar(h), 'Z');
  // 255 is also a valid data byte, so a caller has to ask UART_isHaveChar_ms first to tell the two
  // apart.
  EXPECT_EQ(UART_readChar(h), 255);  // nothing buffered
  UART_Close(h);
}

TEST(Uart, WaitsHonourTheirTimeOutsAndReadsNeverBlock) {
  PtyPort port;
  ASSERT_TRUE(port.ok());
  void* h = Uart_Open("/dev/ttymxc2", 9600, 0);
  ASSERT_NE(h, nullptr);

  unsigned char buf[16];
  auto t0 = clk::now();
  EXPECT_EQ(UART_readBuf(h, buf, sizeof buf), 0);  // VMIN = VTIME = 0
  EXPECT_LT(ms_since(t0), 1000);

  t0 = clk::now();
  EXPECT_EQ(UART_isHaveChar_ms(h, 150), 0);
  EXPECT_GE(ms_since(t0), 140);  // the wait did happen

  t0 = clk::now();
  EXPECT_EQ(UART_isHaveChar_ms(h, -1), 0);  // -1 means 1 ms, not for ever
  EXPECT_EQ(UART_isHaveChar(h), 0);
  EXPECT_LT(ms_since(t0), 1000);
  // Anything below -1 is not a wait at all: -2 gives the error -1, where -1 itself gave 0 for no
  // data.
  EXPECT_EQ(UART_isHaveChar_ms(h, -2), -1);

  // A byte arriving during a long wait ends it early.
  std::thread peer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (void)!::write(port.master, "x", 1);
  });
  t0 = clk::now();
  EXPECT_EQ(UART_isHaveChar_ms(h, 10000), 1);
  // Well above the peer's 100 ms delay and well below the 10 s time-out, so a slow machine passes
  // but a wait that runs its full length fails.
  EXPECT_LT(ms_since(t0), 5000);
  // The thread uses port by reference, so it has to end before port is destroyed.
  peer.join();
  EXPECT_EQ(UART_readBuf(h, buf, sizeof buf), 1);
  UART_Close(h);
}

TEST(Uart, HandleWithDescriptorZeroCountsAsNotOpen) {
  PtyPort port;
  ASSERT_TRUE(port.ok());
  void* real = Uart_Open("/dev/ttymxc2", 9600, 0);
  ASSERT_NE(real, nullptr);
  // Reading this byte through a real handle leaves 'q' behind for the last check of the test.
  ASSERT_EQ(::write(port.master, "q", 1), 1);
  ASSERT_EQ(UART_isHaveChar_ms(real, 2000), 1);
  ASSERT_EQ(UART_readChar(real), 'q');

  // Value-initialising gives descriptor 0, which would otherwise name standard input. The calls
  // must report no data and nothing written, even with a 1000 ms wait asked for.
  uart_handle_t closed{};
  unsigned char buf[4] = {1, 2, 3, 4};
  EXPECT_EQ(UART_isHaveChar_ms(&closed, 1000), 0);
  EXPECT_EQ(UART_isHaveChar(&closed), 0);
  EXPECT_EQ(UART_readBuf(&closed, buf, sizeof buf), 0);
  EXPECT_EQ(UART_writeBuf(&closed, buf, sizeof buf), 0);
  EXPECT_EQ(UART_readChar(&closed), 'q');  // the last byte read through any handle
  UART_Close(real);
}

}  // namespace
