// Log datagrams captured by a real UDP socket on the collector's port.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "aux_utils.h"
#include "oslite.h"
#include "socket_layer.h"
#include "systemlog.h"
#include "unit_test_support.h"

namespace {

// One received datagram, decoded by offset: byte 1 kind, byte 2 class, bytes 3..4 text length,
// bytes 5..12 seconds, bytes 13..14 milliseconds, text from byte 15. The numbers are low byte
// first, so 02 00 in bytes 3..4 is a length of 2.
struct Datagram {
  std::vector<uint8_t> bytes;
  int port = 0;
  uint8_t kind() const { return bytes.size() > 1 ? bytes[1] : 0; }
  uint8_t cls() const { return bytes.size() > 2 ? bytes[2] : 0; }
  uint16_t len() const { return bytes.size() >= 5 ? (uint16_t)(bytes[3] | (bytes[4] << 8)) : 0; }
  // Reads bytes 5..12 without looking at the size, as millis() does with 13..14. A test must
  // assert that the whole 15-byte header arrived before it calls either.
  int64_t secs() const {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= (uint64_t)bytes[5 + i] << (8 * i);
    return (int64_t)v;
  }
  uint16_t millis() const { return (uint16_t)(bytes[13] | (bytes[14] << 8)); }
  std::string text() const { return bytes.size() > 15 ? std::string(bytes.begin() + 15, bytes.end()) : ""; }
};

// The log socket lives as long as the process; tests about its creation
// need a process in which nothing was logged yet (CTest runs each test alone).
int g_tests_in_process = 0;

// Goes after COLLECTOR, whose constructor does the counting: a count of 2 means that an earlier
// test of this process may already have made the log socket.
#define REQUIRE_FRESH_PROCESS() \
  if (g_tests_in_process > 1) GTEST_SKIP() << "needs a fresh process: run this test on its own"

// Receiving end of the log. It is bound before the test prints, so datagrams wait in its receive
// queue until next() fetches them one at a time.
class Collector {
 public:
  Collector() {
    ++g_tests_in_process;
    s_ = Socket_UDPServer(SYSTEMLOG_PORT);
  }
  ~Collector() {
    if (s_ > 0) Socket_Close(s_);
  }
  bool ok() const { return s_ > 0; }
  // Next datagram within `ms`, or false.
  bool next(Datagram* d, int ms = 2000) {
    // A timeout and a poll error both come out as false, so a test cannot hang here.
    if (Socket_IsRxPacketMS(s_, ms) != 1) return false;
    // Larger than the biggest UDP payload, so a datagram is not cut by the reader and its size can
    // be compared exactly.
    std::vector<uint8_t> buf(70000);
    uint32_t addr = 0;
    int r = Socket_ReceiveFrom(s_, buf.data(), (int)buf.size(), &addr, &d->port);
    if (r < 0) return false;
    buf.resize((size_t)r);
    d->bytes = buf;
    return true;
  }

 private:
  int s_ = 0;
};

// A macro and not a function, because the object has to live in the test's own scope and a failed
// ASSERT_TRUE has to return from the test itself.
#define COLLECTOR(c)     \
  UNIT_REQUIRE_NETNS();  \
  Collector c;           \
  ASSERT_TRUE(c.ok())

TEST(SystemLog, HeaderMatchesByteForByte) {
  COLLECTOR(col);
  systemlog_set_mask(4);
  // The clock is read on both sides of the print, so the check also holds when a second ticks over
  // in between.
  int64_t before = time(nullptr);
  systemlog_print(SYSTEMLOG_DEFAULT, "a\r\nb");
  int64_t after = time(nullptr);
  Datagram d;
  ASSERT_TRUE(col.next(&d));
  // The four characters lose their two line breaks: 15 header bytes + 2 = 17, and the length field
  // holds 02 00.
  ASSERT_EQ(d.bytes.size(), 17u);
  const uint8_t head[5] = {0xA5, 0x02, 0x02, 0x02, 0x00};
  EXPECT_EQ(std::memcmp(d.bytes.data(), head, 5), 0);
  EXPECT_GE(d.secs(), before);
  EXPECT_LE(d.secs(), after);
  EXPECT_LT(d.millis(), 1000);
  EXPECT_EQ(d.text(), "ab");
}

TEST(SystemLog, ClassAndMaskRules) {
  COLLECTOR(col);
  // Classes below 31 test the bit of their own number, higher ones the bit of the class modulo 32:
  // 40 tests bit 8, and 300 tests bit 12 (300 - 9 * 32) with class byte 300 & 0xFF = 44. The
  // forced class gets through a mask of 0 and has a kind of its own, 4.
  struct Case {
    uint64_t mask;
    int cls;
    bool sent;
    uint8_t kind, cls_byte;
  } cases[] = {
      {0, SYSTEMLOG_ERROR, false, 0, 0},
      {0, SYSTEMLOG_FORCED, true, 4, 0xFE},
      {4, SYSTEMLOG_DEFAULT, true, 2, 2},
      {~4ull, SYSTEMLOG_DEFAULT, false, 0, 0},
      {1ull << 5, 5, true, 2, 5},
      {1ull << 5, 4, false, 0, 0},
      {0x1, 32, true, 2, 32},                    // class 32 tests bit 0
      {0x2, 33, true, 2, 33},
      {0x4, 33, false, 0, 0},
      {1ull << 40, 40, false, 0, 0},             // class 40 tests bit 8, not bit 40
      {1ull << 8, 40, true, 2, 40},
      {0x8000000000000000ull, 31, true, 2, 31},  // class 31 passes on any of bits 31..63
      {0x80000000ull, 31, true, 2, 31},
      {0x40000000ull, 31, false, 0, 0},
      {1ull << 12, 300, true, 2, 300 & 0xFF},    // class byte is the low 8 bits
      {1ull << SYSTEMLOG_MERID_DEBUG, SYSTEMLOG_MERID_DEBUG, true, 2, 23},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "mask=0x" << std::hex << c.mask << std::dec << " cls=" << c.cls);
    systemlog_set_mask(c.mask);
    EXPECT_EQ(systemlog_get_mask(), c.mask);
    systemlog_print(c.cls, "case");
    systemlog_print(SYSTEMLOG_FORCED, "marker");  // always sent, orders the check
    Datagram d;
    ASSERT_TRUE(col.next(&d));
    // If the case line was held back, the first datagram is already the marker, so its absence
    // shows without waiting for a timeout. Reading the marker in both branches also leaves the
    // queue empty for the next row.
    if (c.sent) {
      EXPECT_EQ(d.text(), "case");
      EXPECT_EQ(d.kind(), c.kind);
      EXPECT_EQ(d.cls(), c.cls_byte);
      ASSERT_TRUE(col.next(&d));
    }
    EXPECT_EQ(d.text(), "marker");
  }
}

TEST(SystemLog, ForcedPrintWithMaskZeroIsAKindFourDatagram) {
  COLLECTOR(col);
  systemlog_set_mask(0);
  systemlog_print(SYSTEMLOG_FORCED, "x");
  Datagram d;
  ASSERT_TRUE(col.next(&d));
  ASSERT_EQ(d.bytes.size(), 16u);
  EXPECT_EQ(d.bytes[0], 0xA5);
  EXPECT_EQ(d.kind(), 4);
  EXPECT_EQ(d.cls(), 0xFE);
  EXPECT_EQ(d.len(), 1);
  EXPECT_EQ(d.bytes[15], 'x');
}

TEST(SystemLog, LongTextIsCutBeforeLineBreaksAreRemoved) {
  COLLECTOR(col);
  systemlog_set_mask(1);
  std::string plain(5000, 'q');
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = (char)('a' + i % 26);
  std::string broken;  // a line break after every 9 letters
  // Breaks stand at positions 9, 19, 29 and so on, so the first 4080 characters hold 408 of them
  // and 3672 letters remain. Removing the breaks before the cut would leave 4500 letters and send
  // 4080 of them.
  for (size_t i = 0; i < 5000; ++i) broken += (i % 10 == 9) ? '\n' : 'z';
  struct Case {
    const std::string* in;
    size_t want_n;
  } cases[] = {{&plain, 4080}, {&broken, 4080 - 408}};
  for (const auto& c : cases) {
    systemlog_print(SYSTEMLOG_ERROR, "%s", c.in->c_str());
    Datagram d;
    ASSERT_TRUE(col.next(&d));
    EXPECT_EQ(d.bytes.size(), 15 + c.want_n);
    EXPECT_EQ(d.len(), c.want_n);
    // The expected text is made in the order under test: cut to 4080 first, then drop the breaks.
    std::string want;
    for (char ch : c.in->substr(0, 4080))
      if (ch != '\n' && ch != '\r') want += ch;
    EXPECT_EQ(d.text(), want);
  }
}

// Descriptors of the process's sockets.
std::set<int> socket_fds() {
  std::set<int> fds;
  DIR* d = opendir("/proc/self/fd");
  // If the folder cannot be opened, the loop ends at once and the set is empty.
  while (dirent* e = d ? readdir(d) : nullptr) {
    char link[256] = {};
    std::string p = std::string("/proc/self/fd/") + e->d_name;
    // readlink() adds no terminating zero; the zeroed buffer and the byte held back from it do.
    ssize_t r = readlink(p.c_str(), link, sizeof link - 1);
    if (r > 0 && std::strncmp(link, "socket:", 7) == 0) fds.insert(std::atoi(e->d_name));
  }
  if (d) closedir(d);
  return fds;
}

TEST(SystemLog, ConcurrentFirstPrintsShareOneSocket) {
  COLLECTOR(col);
  REQUIRE_FRESH_PROCESS();
  constexpr int kThreads = 8, kEach = 20;
  // Runs body(t) on kThreads threads released together.
  auto at_once = [&](const std::function<void(int)>& body) {
    std::atomic<int> ready{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
      ts.emplace_back([&, t] {
        // Each thread reports in and then spins until all 8 have, so the bodies start as close
        // together as possible and really compete for the first print.
        ready++;
        while (ready.load() < kThreads) {
        }
        body(t);
      });
    for (auto& t : ts) t.join();
  };
  // Taken with the collector's own socket already open, so that one drops out of the difference
  // below.
  const std::set<int> before = socket_fds();
  // First prints that the mask holds back still make the socket: exactly
  // one, with its own port before anything is sent through it (threads that
  // send at once through a socket still without one can send datagrams with
  // source port 0).
  systemlog_set_mask(0);
  at_once([](int) { systemlog_print(SYSTEMLOG_ERROR, "held back"); });
  const std::set<int> after = socket_fds();
  std::vector<int> made;
  // set_difference() needs sorted ranges, which std::set provides.
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(made));
  ASSERT_EQ(made.size(), 1u) << "one log socket for all threads";
  sockaddr_in own{};
  socklen_t len = sizeof own;
  ASSERT_EQ(getsockname(made[0], reinterpret_cast<sockaddr*>(&own), &len), 0);
  const int port = ntohs(own.sin_port);
  ASSERT_NE(port, 0) << "the log socket has no port of its own before its first datagram";

  // Now every thread's first datagram goes out at once, all through it.
  systemlog_set_mask(1);
  at_once([](int t) {
    for (int i = 0; i < kEach; ++i) systemlog_print(SYSTEMLOG_ERROR, "t%d i%d", t, i);
  });
  // The same descriptors as after the first round: sending 8 * 20 = 160 lines made no further
  // socket.
  EXPECT_EQ(socket_fds(), after);
  int got = 0;
  Datagram d;
  // Ends at 160 datagrams or at the first second without one, so a lost line fails the count below
  // instead of blocking the test.
  while (got < kThreads * kEach && col.next(&d, 1000)) {
    EXPECT_EQ(d.port, port) << "every line leaves through the log socket";
    ++got;
  }
  EXPECT_EQ(got, kThreads * kEach);
}

TEST(SystemLog, DeleteAndTermNeedASocket) {
  COLLECTOR(col);
  REQUIRE_FRESH_PROCESS();
  // The complaints about the missing socket go to stderr, so it is captured around both calls.
  testing::internal::CaptureStderr();
  systemlog_delete();
  systemlog_term();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("systemlog_delete."), std::string::npos) << err;
  EXPECT_NE(err.find("systemlog_term."), std::string::npos) << err;
  EXPECT_NE(err.find(" no socket\n\r"), std::string::npos);
  Datagram d;
  EXPECT_FALSE(col.next(&d, 200)) << "nothing may be sent without a socket";

  // The first print makes the socket, and from here on both calls send a datagram instead of
  // complaining.
  systemlog_print(SYSTEMLOG_FORCED, "up");
  ASSERT_TRUE(col.next(&d));
  systemlog_delete();
  ASSERT_TRUE(col.next(&d));
  // The delete message is 16 bytes: A5, 03 and 14 zeros. The term message that follows is the
  // single byte 01, and its arrival shows that systemlog_delete() leaves the socket usable.
  std::vector<uint8_t> del(16, 0);
  del[0] = 0xA5;
  del[1] = 0x03;
  EXPECT_EQ(d.bytes, del);
  systemlog_term();
  ASSERT_TRUE(col.next(&d));
  EXPECT_EQ(d.bytes, std::vector<uint8_t>{0x01});
}

TEST(SystemLog, FailedSocketCreationIsRetriedByTheNextPrint) {
  COLLECTOR(col);
  REQUIRE_FRESH_PROCESS();
  char errpath[] = "/tmp/unit_syslog_err.XXXXXX";
  int errfd = mkstemp(errpath);
  ASSERT_GE(errfd, 0);
  // Flushed before the fork, so the child does not inherit pending output and write it a second
  // time.
  fflush(stderr);
  // The descriptor limit is lowered in a child, which leaves the test process with its own limit
  // and without a log socket.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(errfd, 2);
    rlimit old{};
    getrlimit(RLIMIT_NOFILE, &old);
    rlimit none = old;
    // The soft limit bounds the number of a new descriptor and does not close those already open.
    // The hard limit stays as it was, so the old soft limit can be set again below.
    none.rlim_cur = 3;  // descriptors 0..2 are taken: no socket can be made
    setrlimit(RLIMIT_NOFILE, &none);
    systemlog_print(SYSTEMLOG_FORCED, "lost");
    setrlimit(RLIMIT_NOFILE, &old);
    systemlog_print(SYSTEMLOG_FORCED, "kept");
    // _exit() skips destructors and the test framework's own ending, which belong to the parent.
    _exit(0);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  Datagram d;
  ASSERT_TRUE(col.next(&d));
  EXPECT_EQ(d.text(), "kept");
  EXPECT_FALSE(col.next(&d, 200));
  char buf[512] = {};
  // The child's stderr shares its file offset with errfd and has moved it to the end of the text.
  // A plain read() would start there and find nothing, so pread() names offset 0.
  ssize_t n = pread(errfd, buf, sizeof buf - 1, 0);
  close(errfd);
  unlink(errpath);
  ASSERT_GT(n, 0);
  EXPECT_NE(std::string(buf).find("init_log."), std::string::npos) << buf;
  EXPECT_NE(std::string(buf).find(" log socket falied!!!! socket(0) \n\r"), std::string::npos) << buf;
}

TEST(SystemLog, FullMaskEchoesTheSendResult) {
  COLLECTOR(col);
  systemlog_set_mask(0xFFFF);
  testing::internal::CaptureStdout();
  systemlog_print(SYSTEMLOG_ERROR, "abcd");
  std::string out = testing::internal::GetCapturedStdout();
  // The echoed number is the size of the datagram: 15 header bytes + 4 letters = 19.
  EXPECT_NE(out.find(" ret(19)\n\r"), std::string::npos) << out;
  // This mask has its low four bits clear, and the echo stays away.
  systemlog_set_mask(0xFFFF0);
  testing::internal::CaptureStdout();
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "abcd");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// packet_dbg reports data outages through the log client.
TEST(PacketDbg, ReportsOutageAndRecovery) {
  COLLECTOR(col);
  systemlog_set_mask(1u << SYSTEMLOG_LOWLEVEL_DEBUG);
  packet_dbg_t st{};
  packet_dbg(&st, 1, "cam", 3);
  EXPECT_EQ(st.state, 1u);
  EXPECT_EQ(st.counter, 1u);
  // The second packet raises the counter to 2, the number that the PROB line reports below.
  packet_dbg(&st, 1, "cam", 3);
  // Quiet for 1.5 s: exactly one PROB line.
  for (int i = 0; i < 15; ++i) {
    // Fifteen steps of 100 ms go well past the one-second threshold, so a line repeated at each
    // later poll would show up as a second datagram.
    OS_MSleep(100);
    packet_dbg(&st, 0, "cam", 3);
  }
  Datagram d;
  ASSERT_TRUE(col.next(&d));
  EXPECT_EQ(d.cls(), SYSTEMLOG_LOWLEVEL_DEBUG);
  EXPECT_EQ(d.text(), "cam PROB mux(3): No Data for 1Sec counter(2)");
  EXPECT_FALSE(col.next(&d, 100));
  EXPECT_EQ(st.state, 2u);
  // Data again: one CONT line, then flowing quietly.
  packet_dbg(&st, 1, "cam", 3);
  packet_dbg(&st, 1, "cam", 3);
  ASSERT_TRUE(col.next(&d));
  // About 1.5 s passed without data and the line still says 0, so the seconds are not counted from
  // the last packet.
  EXPECT_EQ(d.text(), "cam CONT mux(3): Get Data after 0 Secs");
  EXPECT_FALSE(col.next(&d, 100));
  EXPECT_EQ(st.state, 1u);
  // Two packets came since the outage and the counter is 1: the one that ended the outage is not
  // counted.
  EXPECT_EQ(st.counter, 1u);
  // A further quiet second: PROB again.
  for (int i = 0; i < 12; ++i) {
    OS_MSleep(100);
    packet_dbg(&st, 0, "cam", 3);
  }
  ASSERT_TRUE(col.next(&d));
  EXPECT_EQ(d.text(), "cam PROB mux(3): No Data for 1Sec counter(1)");
}

TEST(PacketDbg, MinuteReportCountsPackets) {
  COLLECTOR(col);
  systemlog_set_mask(1u << SYSTEMLOG_LOWLEVEL_DEBUG);
  packet_dbg_t st{};
  packet_dbg(&st, 1, "net", 1);
  // Pretend the last report was more than a minute ago.
  st.last_report_ms = OS_GetKHClock() - 60001u;
  packet_dbg(&st, 1, "net", 1);
  Datagram d;
  ASSERT_TRUE(col.next(&d));
  // The packet that triggers the report is included, which makes 2. The counter then starts again
  // from 0.
  EXPECT_EQ(d.text(), "net OK mux(1):  1min counter(2)");
  EXPECT_EQ(st.counter, 0u);
}

}  // namespace

// --- one call per event ---
TEST(SystemLog, OneEventCallReachesTheConsoleAndTheLogAlike) {
  COLLECTOR(col);
  // Filtered out of the log by the mask, the console still shows the event.
  for (uint64_t mask : {uint64_t{1}, uint64_t{0}}) {
    SCOPED_TRACE(mask);
    systemlog_set_mask(mask);
    testing::internal::CaptureStderr();
    // The line ending \n\r stays on the console and is removed from the logged text.
    systemlog_event(SYSTEMLOG_ERROR, "%s.%d open failed (%d)\n\r", "opener", 12, -5);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "opener.12 open failed (-5)\n\r");
    Datagram d;
    if (mask & 1) {
      ASSERT_TRUE(col.next(&d));
      EXPECT_EQ(d.cls(), SYSTEMLOG_ERROR);
      EXPECT_EQ(d.text(), "opener.12 open failed (-5)");
    } else {
      EXPECT_FALSE(col.next(&d, 200)) << "a masked class must not reach the log";
    }
  }
}
// --- end one call per event ---
