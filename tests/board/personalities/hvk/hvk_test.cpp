// HVK in-process: the network-stream URL check, the status bytes and the
// display rule over a scripted board.
#include <gtest/gtest.h>

#include <cstring>

#include "hvk_fake_board.h"

namespace {

using hvk_fake::the;

TEST(HvkUrl, OnlyUdpWithADottedAddressAndAPortInRange) {
  struct row {
    const char* url;
    bool valid;
    const char* address;
    int port;
  } rows[] = {
      {"udp://@239.1.2.3:5000", true, "239.1.2.3", 5000},
      {"udp://239.1.2.3:5000", true, "239.1.2.3", 5000},
      {"udp://10.0.0.7:1", true, "10.0.0.7", 1},
      {"udp://@239.1.2.3:65535", true, "239.1.2.3", 65535},
      {"udp://@239.1.2.3:0", false, "239.1.2.3", 0},
      {"udp://@239.1.2.3:65536", false, "239.1.2.3", 65536},
      {"udp://@239.1.2.3:123456789012", false, "", 0},
      {"rtsp://10.0.0.7:554", false, "", 0},
      {"rtp://@239.1.2.3:5000", false, "", 0},
      {"udp://@239.1.2:5000", false, "239.1.2", 5000},
      {"udp://@300.1.2.3:5000", false, "300.1.2.3", 5000},
      {"udp://@239.1.2.3:5000/x", false, "", 0},
      {"udp://@@239.1.2.3:5000", false, "", 0},
      {"", false, "", 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.url);
    const hvk_url_t u = parse_udp_url(r.url);
    EXPECT_EQ(u.valid, r.valid);
    if (u.valid) {
      EXPECT_EQ(u.protocol, "udp");
      EXPECT_EQ(u.address, r.address);
      EXPECT_EQ(u.port, r.port);
    }
  }
}

class HvkBoard : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& b = the();
    std::lock_guard<std::mutex> g(b.m);
    b.cameras = {{0, {1, 0}}, {4, {1, 1}}};
    b.mux_camera = {{0, 0}, {1, 4}};
    b.mux_url.clear();
    b.calls.clear();
    b.active[0] = b.active[1] = 0;
    b.temperature = 47;
    b.gpio = {{120, 1}, {121, 0}, {151, 1}};
  }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> g(the().m);
    return the().calls;
  }
};

TEST_F(HvkBoard, StatusBytes) {
  hvk_main h(hvk_fake::ops());
  hvk_periodic_message_t m{};
  h.update_message(m);
  const auto* raw = reinterpret_cast<const uint8_t*>(&m);
  const uint8_t want[22] = {0x34, 0x6A, 0xC9, 0x01, 0x00, 2, 0, 0, 0, 47, 0x05, 0, 0, 0, 0, 0xEF, 0xBE, 0xAD, 0xDE, 0, 1, 0};
  EXPECT_EQ(std::vector<uint8_t>(raw, raw + 22), std::vector<uint8_t>(want, want + 22));
  for (int i = 22; i < 59; ++i) EXPECT_EQ(raw[i], 0) << i;

  // Unreadable temperature and an unreadable pin.
  {
    std::lock_guard<std::mutex> g(the().m);
    the().temperature = -1;
    the().gpio.erase(151);
  }
  h.update_message(m);
  EXPECT_EQ(m.temperature, 0);
  EXPECT_EQ(m.inputs, 0xFF);
}

TEST_F(HvkBoard, DisplayRule) {
  struct row {
    int c, n;
    uint32_t shows0, shows1;
    std::vector<std::string> calls;
  } rows[] = {
      {1, 0, 8, 0, {"stop 0", "start 1"}},
      {1, 0, 0, 8, {}},
      {0, 1, 0, 8, {"start 0", "stop 1"}},
      {0, 1, 8, 0, {}},
      {1, 1, 8, 8, {}},
      {1, 1, 0, 0, {}},
      {0, 0, 8, 8, {"stop 0", "stop 1"}},
      {0, 0, 8, 0, {"stop 0"}},
      {0, 0, 0, 0, {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << "C=" << r.c << " N=" << r.n << " shows " << r.shows0 << "/" << r.shows1);
    {
      std::lock_guard<std::mutex> g(the().m);
      the().cameras[0].present = r.c;
      the().active[0] = r.shows0 | 1;  // other action bits do not count
      the().active[1] = r.shows1;
      the().calls.clear();
    }
    hvk_main h(hvk_fake::ops());
    h.first_scan = 0;
    h.network_alive.store(r.n);
    hvk_periodic_message_t m{};
    h.update_message(m);
    EXPECT_EQ(m.camera0, r.c);
    EXPECT_EQ(m.network, r.n);
    EXPECT_EQ(calls(), r.calls);
  }
}

}  // namespace
