// The streaming, recording and extended commands through the real servers on
// UDP 3100 and JSON on UDP 3030, inside a private network namespace, with a
// board core that only records.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <jansson.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "control_remote.h"
#include "control_test_util.h"
#include "media_test_board.h"
#include "systemlog.h"

using namespace ctl_test;

namespace {

struct Udp : UdpSocket {
  using UdpSocket::UdpSocket;
  // The reply to one request frame ("<none>" on time-out).
  bytes ask(const bytes& f) const {
    send(CTL_UDP_PORT, f.data(), f.size());
    bytes r;
    return recv(r, 10000) ? r : bytes{};
  }
  std::string ask_json(const std::string& text) const {
    send(CTL_JSON_PORT, text.data(), text.size());
    bytes r;
    return recv(r, 10000) ? std::string(r.begin(), r.end()) : "<none>";
  }
};

constexpr int kQuietMs = 300;

class MediaServers : public ::testing::Test {
 protected:
  void SetUp() override {
    UNIT_REQUIRE_NETNS();
    install_recording_media();
  }
  void TearDown() override { control_set_media_ops(nullptr); }
  Unit unit;
};

TEST_F(MediaServers, BinaryFramesOnUdp3100) {
  ctl_server_t* h = init_control_remote(0);
  ASSERT_NE(h, nullptr);
  Udp client;
  const bytes setup = {3, 0x0D, 1, 255, 255, 0, 2, 0, 127, 0, 0, 1, 0x88, 0x13, 0, 0};
  EXPECT_EQ(client.ask(frame(41, setup)), ok(41));
  EXPECT_EQ(client.ask(frame(42, {3})), frame(42, {3, 0x0D, 1, 255, 255, 0, 2, 0, 127, 0, 0, 1, 0x88, 0x13, 0, 0}));
  EXPECT_EQ(client.ask(frame(43, {3, 1})), ok(43));
  EXPECT_EQ(client.ask(frame(59, {})), frame(59, {1, 3, 0, 8, 64, 0, 0, 2}));
  EXPECT_EQ(client.ask(frame(3, {0x18, 0x01})), frame(3, {0x18, 0x01}));
  const bytes mon = client.ask(frame(3, {0x06, 0x01, 2}));
  ASSERT_EQ(mon.size(), 139u);
  EXPECT_EQ(mon[1], 3);
  EXPECT_EQ(media_recorded().only("start_streaming"), "start_streaming 3");
  term_control_remote(h);
}

// A region or polygon whose length byte claims more payload than the datagram
// carried is refused; the same request sent whole is taken.
TEST_F(MediaServers, RegionListsMustArriveWhole) {
  ctl_server_t* h = init_control_remote(0);
  ASSERT_NE(h, nullptr);
  Udp client;
  auto cut = [](bytes f, size_t drop) {
    f.resize(f.size() - drop);
    f[2] = 0;
    f[2] = ctl_checksum(f.data(), f.size());  // the sum covers what is sent
    return f;
  };
  const bytes region = {0x1A, 0x01, 9, 0, 0, 0, 0, 0, 1, 0, 0, 0, 80, 0, 0, 0, 5, 0, 0, 0};     // length 20
  const bytes polygon = {0x1B, 0x01, 4, 0, 0, 0, 9, 0, 0, 0, 0, 10, 0, 0, 0, 20, 0, 0, 0};      // length 19
  testing::internal::CaptureStdout();
  for (const bytes& p : {region, polygon}) {
    EXPECT_EQ(client.ask(cut(frame(3, p), 4)), fail(3)) << int(p[0]);
    EXPECT_EQ(client.ask(cut(frame(3, p), 1)), fail(3)) << int(p[0]);
    EXPECT_EQ(client.ask(frame(3, p)), ok(3)) << int(p[0]);
  }
  testing::internal::GetCapturedStdout();
  term_control_remote(h);
}

TEST_F(MediaServers, JsonOn3030) {
  ctl_server_t* h = init_jason_control_remote();
  ASSERT_NE(h, nullptr);
  Udp client;
  EXPECT_EQ(client.ask_json(R"({"id": 97, "len": 2, "data": [4, 9]})"), R"({"id": 255, "len": 3, "data": [187, 97, 0]})");
  EXPECT_EQ(client.ask_json(R"({"id": 98, "len": 1, "data": [4]})"), R"({"id": 98, "len": 2, "data": [4, 9]})");
  EXPECT_EQ(client.ask_json(R"({"id": 43, "len": 2, "data": [9, 1]})"), R"({"id": 255, "len": 3, "data": [204, 43, 0]})");
  const std::string mon = client.ask_json(R"({"id": 3, "len": 3, "data": [262, 1]})");
  json_error_t err;
  json_t* root = json_loads(mon.c_str(), 0, &err);
  ASSERT_NE(root, nullptr) << mon;
  json_t* obj = json_array_get(json_object_get(root, "data"), 2);
  EXPECT_EQ(json_object_size(obj), 11u);
  const char* last = nullptr;
  const char* k;
  json_t* v;
  json_object_foreach(obj, k, v) last = k;
  ASSERT_NE(last, nullptr);
  EXPECT_STREQ(last, "muxer_cnt");
  json_decref(root);
  term_jason_control_remote(h);
}

TEST_F(MediaServers, RefusedUrlIsLoggedMasked) {
  Udp collector(SYSTEMLOG_PORT);
  ASSERT_GE(collector.fd, 0);
  systemlog_set_mask(~0ull);
  ctl_server_t* h = init_control_remote(0);
  ASSERT_NE(h, nullptr);
  Udp client;
  const std::string bad = "file://user:hunter2@host/etc/passwd";
  bytes req = {0x00, 0x01, 1, 1, static_cast<uint8_t>(bad.size())};
  req.insert(req.end(), bad.begin(), bad.end());
  testing::internal::CaptureStdout();
  EXPECT_EQ(client.ask(frame(3, req)), fail(3));
  const std::string good = "rtsp://user:hunter2@10.1.1.1/mux1";
  req = {0x00, 0x01, 1, 1, static_cast<uint8_t>(good.size())};
  req.insert(req.end(), good.begin(), good.end());
  EXPECT_EQ(client.ask(frame(3, req)), ok(3));
  std::string logs;
  bytes r;
  while (collector.recv(r, kQuietMs)) logs.append(r.begin(), r.end());
  systemlog_set_mask(0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(logs.find("file://***@host/etc/passwd"), std::string::npos) << logs;
  EXPECT_NE(logs.find("rtsp://***@10.1.1.1/mux1"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("hunter2"), std::string::npos);
  EXPECT_EQ(out.find("hunter2"), std::string::npos);
  term_control_remote(h);
}

}  // namespace
