// A stream monitor without a notification callback logs its alarm and its
// return to normal; the lines are caught as datagrams on the collector's port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ringb.h"
#include "systemlog.h"
#include "unit_test_support.h"

namespace {

class Collector {
 public:
  Collector() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(SYSTEMLOG_PORT);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Collector() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }
  // Texts of the datagrams that arrive within `ms` of quiet.
  std::vector<std::string> texts(int ms = 300) {
    std::vector<std::string> out;
    pollfd p{fd_, POLLIN, 0};
    while (poll(&p, 1, ms) == 1) {
      uint8_t buf[8192];
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n > SYSTEMLOG_HEADER_SIZE) {
        EXPECT_EQ(buf[2], SYSTEMLOG_LOWLEVEL_INFO) << "class byte";
        out.emplace_back(reinterpret_cast<char*>(buf) + SYSTEMLOG_HEADER_SIZE,
                         static_cast<size_t>(n - SYSTEMLOG_HEADER_SIZE));
      }
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

void age(StreamMonitor& m, int ms) { m.last -= static_cast<int64_t>(ms) * 1000000; }

TEST(StreamMonitorLog, AlarmAndBackToNormalLines) {
  UNIT_REQUIRE_NETNS();
  Collector col;
  ASSERT_TRUE(col.ok());
  const uint64_t old_mask = systemlog_get_mask();
  systemlog_set_mask(uint64_t{1} << SYSTEMLOG_LOWLEVEL_INFO);

  StreamMonitor m(100, 3, 4, "capture_task", 321);
  for (int i = 0; i < 5; ++i) {
    age(m, 150);
    m.update(1);
  }
  m.update(1);
  m.update(1);
  // The log client drops CR and LF from the line.
  EXPECT_EQ(col.texts(), (std::vector<std::string>{
                             "capture_task.321 worng stream time mux_id(4) delta_ms(100) count(3)",
                             "capture_task.321 back to normal mux_id(4) ",
                         }));

  // Nothing is logged for a class that the mask leaves out.
  systemlog_set_mask(0);
  for (int i = 0; i < 3; ++i) {
    age(m, 150);
    m.update(1);
  }
  m.update(1);
  EXPECT_TRUE(col.texts().empty());
  systemlog_set_mask(old_mask);
}

}  // namespace
