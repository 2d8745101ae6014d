// The tracking link (command frames, tracking state, objects update, UDP and
// MQTT output) and the AI event runtime (rule file, event datagram), linked
// in. Frames and rule files are checked and written by independent Python
// `struct` tools (tests/fixtures/detrak). Runs in a private network namespace:
// the AI event datagram goes to the fixed 127.0.0.1:9099.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ai_event_runtime.h"
#include "ai_link.h"
#include "cmd_runner.h"
#include "context.h"
#include "mqtt_broker.h"
#include "mqtt_mosquitto.h"
#include "tracking_link.h"
#include "unit_test_support.h"
#include "unit_wait.h"

using namespace detrak;
using Bytes = std::vector<uint8_t>;

namespace {

const std::string kTools = std::string(UNIT_FIXTURES_DIR) + "/detrak/";

// The system interpreter when there is one (a version-manager shim costs
// seconds per start on a loaded machine).
const char* python() { return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

bool have_python() {
  static const bool ok = cmdr_run({python(), "-c", "import struct"}, cmdr_opts{CMDR_QUIET}) == 0;
  return ok;
}

std::string py(const std::string& tool, std::vector<std::string> args) {
  std::string out;
  cmdr_opts o;
  o.flags = CMDR_CAPTURE | CMDR_MERGE_ERR;
  o.out = &out;
  args.insert(args.begin(), {python(), kTools + tool});
  cmdr_run(args, o);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}
std::string hex(const Bytes& b) { return hex(b.data(), b.size()); }
Bytes unhex(const std::string& s) {
  Bytes b;
  for (size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(uint8_t(std::stoi(s.substr(i, 2), nullptr, 16)));
  return b;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

// Command frames written by the independent tool, one per "ID:SEQ[:PAYLOAD[:LENFIELD]]"
// (one tool run for all: starting a process is slow under the sanitizers).
std::vector<Bytes> py_cmds(const std::vector<std::string>& layouts) {
  std::vector<std::string> a{"cmd"};
  a.insert(a.end(), layouts.begin(), layouts.end());
  std::vector<Bytes> out;
  for (const auto& l : lines(py("tracking_frames.py", a))) out.push_back(unhex(l));
  out.resize(layouts.size());
  return out;
}

// Updates read by the independent tool, one line each.
std::vector<std::string> py_parse(const std::vector<Bytes>& frames) {
  std::vector<std::string> a{"parse"};
  for (const auto& f : frames) a.push_back(hex(f));
  auto out = lines(py("tracking_frames.py", a));
  out.resize(frames.size());
  return out;
}

// Prints of the code under test, captured.
struct Stdout {
  Stdout() { testing::internal::CaptureStdout(); }
  std::string take() {
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }
};

// Detections of one frame in model-input pixels (top, left, bottom, right).
struct Det {
  uint32_t track, cls;
  float score;
  float box[4];
};

struct Built {
  int size = 0;
  Bytes bytes;
};

Built build(TrackingManager& tm, const std::vector<Det>& dets, int W = 1920, int H = 1080, float conf = 5.0f) {
  std::vector<uint32_t> ids, cls;
  std::vector<float> scores;
  std::vector<std::array<float, 4>> boxes;
  for (const auto& d : dets) {
    ids.push_back(d.track);
    cls.push_back(d.cls);
    scores.push_back(d.score);
    boxes.push_back({d.box[0], d.box[1], d.box[2], d.box[3]});
  }
  Built b;
  uint8_t* f = tm.buildObjectsUpdateMsg(int(dets.size()), W, H, ids.data(), cls.data(),
                                        reinterpret_cast<const float(*)[4]>(boxes.data()), scores.data(), conf,
                                        &b.size);
  if (!f) return b;
  b.bytes.assign(f, f + b.size);
  TrackingManager::freeObjectsUpdateMsg(f);
  return b;
}

int udp_receiver(uint16_t port, uint16_t* bound = nullptr) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  if (bound) *bound = ntohs(a.sin_port);
  timeval tv{0, 200000};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return s;
}

Bytes recv_one(int s, int tries = 25) {
  uint8_t buf[2048];
  for (int i = 0; i < tries; ++i) {
    ssize_t n = recv(s, buf, sizeof buf, 0);
    if (n >= 0) return Bytes(buf, buf + n);
  }
  return {};
}

// A recording MQTT client behind the seam.
struct FakeClient : MqttClient {
  struct Log {
    std::vector<std::string> calls;
    std::vector<Bytes> published;
    bool looping = false;
    bool published_before_loop = false;
    MqttClientCallbacks cb;
    MqttClient* client = nullptr;
    int destroyed = 0;
    int publish_rc = 0;
  };
  static Log* log;
  ~FakeClient() override {
    log->destroyed++;
    log->client = nullptr;
  }
  int connect(const char* host, int port, int ka) override {
    log->calls.push_back("connect " + std::string(host) + ":" + std::to_string(port) + " " + std::to_string(ka));
    return 0;
  }
  int subscribe(const char* topic, int qos) override {
    log->calls.push_back("subscribe " + std::string(topic) + " " + std::to_string(qos));
    return 0;
  }
  int publish(const char* topic, const void* p, int len, int qos, bool retain) override {
    if (!log->looping) log->published_before_loop = true;
    log->calls.push_back("publish " + std::string(topic) + " " + std::to_string(qos) + " " + std::to_string(retain));
    log->published.emplace_back(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + len);
    return log->publish_rc;
  }
  int loop_start() override {
    log->calls.push_back("loop_start");
    log->looping = true;
    return 0;
  }
  void loop_stop() override {
    log->calls.push_back("loop_stop");
    log->looping = false;
  }
  const char* error_text(int) const override { return "fake failure"; }
  static std::unique_ptr<MqttClient> make(const char* id, bool clean, const MqttClientCallbacks& cb) {
    log->calls.push_back(std::string("new ") + id + (clean ? " clean" : ""));
    log->cb = cb;
    auto c = std::make_unique<FakeClient>();
    log->client = c.get();
    return c;
  }
  // A message delivered as the client's network thread would.
  static void deliver(const Bytes& payload, const char* topic = "tracker/cmd") {
    MqttMessage m{topic, payload.data(), int(payload.size())};
    log->cb.on_message(log->client, log->cb.user, &m);
  }
};
FakeClient::Log* FakeClient::log = nullptr;

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_python()) GTEST_SKIP() << "python3 is needed for the independent frame tools";
    FakeClient::log = &log_;
  }
  void TearDown() override {
    set_mqtt_client_factory(default_mqtt_client_factory());
    FakeClient::log = nullptr;
  }
  FakeClient::Log log_;
};

}  // namespace

// ------------------------------------------------------------------ CRC-8

TEST_F(LinkTest, Crc8VectorsAgreeWithTheIndependentBitwiseCrc) {
  struct Case {
    std::string hex_bytes;
    uint8_t want;
  };
  const std::vector<Case> cases = {
      {"313233343536373839", 0x7C},                                    // "123456789"
      {"616263", 0x78},                                                // "abc"
      {"6A59000002000000", 0x08},                                      // STOP_TRACKING, CRC byte as 0
      {"6A590100030200000700", 0x31},                                  // SELECT_OBJECT 7
      {"6A590000811300000100010" "0FFFF0101050034B36566FF3F323300", 0xE7},  // the one-object update
      {"", 0x00},
  };
  std::vector<std::string> args{"crc"}, want;
  for (const auto& c : cases) {
    const Bytes b = unhex(c.hex_bytes);
    EXPECT_EQ(track_crc8(b.data(), b.size(), 0), c.want) << c.hex_bytes;
    if (b.empty()) continue;
    char w[3];
    std::snprintf(w, sizeof w, "%02X", c.want);
    args.push_back(c.hex_bytes);
    want.push_back(w);
  }
  auto got = lines(py("tracking_frames.py", args));
  got.resize(want.size());
  EXPECT_EQ(got, want);
  EXPECT_EQ(track_crc8_table(0), 0x00);
  EXPECT_EQ(track_crc8_table(1), 0xF7);
  EXPECT_EQ(track_crc8_table(2), 0xB9);
  EXPECT_EQ(track_crc8_table(3), 0x4E);
  EXPECT_EQ(track_crc8_table(0x80), 0xAB);
  // Chaining with an initial value equals one pass.
  const Bytes all = unhex("313233343536373839");
  EXPECT_EQ(track_crc8(all.data() + 4, 5, track_crc8(all.data(), 4, 0)), 0x7C);
  // The independent tool writes the worked command frames byte for byte.
  const auto worked = py_cmds({"2:0", "3:1:0700"});
  EXPECT_EQ(hex(worked[0]), "6A59000002000008");
  EXPECT_EQ(hex(worked[1]), "6A590100030200310700");
}

// ------------------------------------------------------------------ updates

TEST_F(LinkTest, WorkedUpdateIsByteExactAndParsesIndependently) {
  TrackingManager tm;
  tm.start(1, 0, 1, 3);
  const Built b = build(tm, {{5, 1, 0.9f, {64, 128, 320, 448}}});
  EXPECT_EQ(hex(b.bytes), "6A590000811300E701000100FFFF0101050034B36566FF3F323300");
  EXPECT_EQ(b.size, 27);
  EXPECT_EQ(py_parse({b.bytes})[0], "seq=0 active=1 filter=1 status=0 sel=65535 valid=1 R=1 recs=5,-19660,26213,16383,13106,0");
  const auto f = TrackingManager::normalizeBBox(384, 108, 960, 432, 1920, 1080);
  EXPECT_EQ(std::vector<int>({f.x, f.y, f.w, f.h}), std::vector<int>({-19660, 26213, 16383, 13106}));
}

TEST_F(LinkTest, FixedPointConversion) {
  struct Case {
    float v;
    int want;
  };
  for (const Case& c : std::vector<Case>{{1.0f, 32767},
                                         {-1.0f, -32767},
                                         {1.5f, 32767},
                                         {-7.0f, -32767},
                                         {0.0f, 0},
                                         {0.5f, 16383},
                                         {-0.6f, -19660},
                                         {0.99999f, 32766}})
    EXPECT_EQ(TrackingManager::toFix16(c.v), c.want) << c.v;
  EXPECT_EQ(TrackingManager::calcObjectsUpdateMsgSize(0), 16);
  EXPECT_EQ(TrackingManager::calcObjectsUpdateMsgSize(11), 137);
}

TEST_F(LinkTest, UpdateContentsFollowValidityClampingAndSelection) {
  const Det in{1, 1, 0.9f, {64, 128, 320, 448}};  // the worked box
  const Det full{2, 3, 0.6f, {0, 0, 640, 640}};
  const Det outside{3, 1, 0.9f, {700, 700, 800, 800}};  // counted, no record
  const Det cls0{4, 0, 0.9f, {64, 128, 320, 448}};      // not counted
  const Det low{6, 1, 0.49f, {64, 128, 320, 448}};      // below 5.0 / 10
  const Det edge{7, 1, 0.5f, {-10, -20, 320, 448}};     // at the level; clamped to the frame
  std::vector<Det> twelve;
  for (uint32_t i = 0; i < 12; ++i) twelve.push_back({100 + i, 1, 0.9f, {64, 128, 320, 448}});
  const std::string rec = "-19660,26213,16383,13106";
  struct Case {
    const char* name;
    std::vector<Det> dets;
    int select;  // -1: none
    int size;
    std::string parsed;
  };
  std::string twelve_recs;
  for (int i = 0; i < 11; ++i) twelve_recs += (i ? ";" : "") + std::to_string(100 + i) + "," + rec + ",0";
  const std::vector<Case> cases = {
      {"full frame", {full}, -1, 27, "seq=0 active=1 filter=1 status=0 sel=65535 valid=1 R=1 recs=2,-32767,32767,32767,32767,0"},
      {"invalid ones", {cls0, low, outside}, -1, 16, "seq=0 active=1 filter=1 status=0 sel=65535 valid=1 R=0 recs="},
      {"clamped at the level", {edge}, -1, 27,
       "seq=0 active=1 filter=1 status=0 sel=65535 valid=1 R=1 recs=7,-32767,32767,22936,16383,0"},
      {"twelve", twelve, -1, 137, "seq=0 active=1 filter=1 status=0 sel=65535 valid=12 R=11 recs=" + twelve_recs},
      {"selected marked", {in, full}, 2, 38,
       "seq=0 active=1 filter=1 status=1 sel=2 valid=2 R=2 recs=1," + rec + ",0;2,-32767,32767,32767,32767,1"},
      {"selected beyond eleven", twelve, 111, 137,
       "seq=0 active=1 filter=1 status=1 sel=111 valid=12 R=11 recs=" + twelve_recs},
      {"selected with empty box", {in, outside}, 3, 27,
       "seq=0 active=1 filter=1 status=1 sel=3 valid=2 R=1 recs=1," + rec + ",0"},
      {"selected absent", {in}, 9, 27, "seq=0 active=1 filter=1 status=2 sel=9 valid=1 R=1 recs=1," + rec + ",0"},
      {"wide track id", {{65536 + 9, 1, 0.9f, {64, 128, 320, 448}}}, 9, 27,
       "seq=0 active=1 filter=1 status=2 sel=9 valid=1 R=1 recs=9," + rec + ",0"},
  };
  std::vector<Bytes> frames;
  for (const auto& c : cases) {
    TrackingManager tm;
    tm.start(1, 0, 1, 3);
    if (c.select >= 0) tm.selectObject(uint16_t(c.select));
    const Built b = build(tm, c.dets);
    EXPECT_EQ(b.size, c.size) << c.name;
    frames.push_back(b.bytes);
  }
  const auto parsed = py_parse(frames);
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(parsed[i], cases[i].parsed) << cases[i].name;
}

TEST_F(LinkTest, SequenceRunsOnAndWrapsAndStateIsReported) {
  TrackingManager tm;
  const Det d{5, 1, 0.9f, {64, 128, 320, 448}};
  std::vector<Bytes> frames;
  // Idle at construction: active 0, filter 1.
  frames.push_back(build(tm, {d}).bytes);
  frames.push_back(build(tm, {d}).bytes);
  for (int i = 2; i < 65535; ++i) {
    int size = 0;
    TrackingManager::freeObjectsUpdateMsg(tm.buildObjectsUpdateMsg(0, 1920, 1080, nullptr, nullptr, nullptr, nullptr,
                                                                   5.0f, &size));
  }
  tm.start(7, 1, 2, 3);
  frames.push_back(build(tm, {d}).bytes);
  frames.push_back(build(tm, {d}).bytes);
  const auto parsed = py_parse(frames);
  EXPECT_EQ(parsed[0].substr(0, 45), "seq=0 active=0 filter=1 status=0 sel=65535 va");
  EXPECT_EQ(parsed[1].substr(0, 14), "seq=1 active=0");
  EXPECT_EQ(parsed[2].substr(0, 27), "seq=65535 active=1 filter=7");
  EXPECT_EQ(parsed[3].substr(0, 14), "seq=0 active=1");
}

// ------------------------------------------------------------------ commands

TEST_F(LinkTest, CommandsFollowTheStateTable) {
  struct Step {
    Bytes frame;
    std::string line;  // printed after the command's name line
  };
  const auto f = py_cmds({"1:0:09040506", "1:3:02000000", "2:0", "3:1:0700", "3:1:2C01", "4:0", "5:0:04"});
  const Bytes &start9 = f[0], &start2 = f[1], &stop = f[2], &sel7 = f[3], &sel300 = f[4], &desel = f[5],
              &filt4 = f[6];
  struct Want {
    int active, filter, selected, id;
    std::vector<int> settings;
  };
  struct Case {
    const char* name;
    std::vector<Bytes> frames;
    Want want;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"idle ignores select and filter", {sel7, filt4}, {0, 1, 0, -1, {0, 1, 3}},
       {"SELECT_OBJECT\n", "SELECT_OBJECT obj_id=7\n", "SET_DISPLAY_FILTER\n", "SET_DISPLAY_FILTER filter=4\n"}},
      {"idle deselect and stop", {desel, stop}, {0, 1, 0, -1, {0, 1, 3}}, {"DESELECT_OBJECT\n", "STOP_TRACKING\n"}},
      {"start stores filter and settings", {start9}, {1, 9, 0, -1, {4, 5, 6}}, {"START_TRACKING\n"}},
      {"select while tracking", {start9, sel7}, {1, 9, 1, 7, {4, 5, 6}}, {"SELECT_OBJECT obj_id=7\n"}},
      {"reselect replaces", {start9, sel7, sel300}, {1, 9, 1, 300, {4, 5, 6}}, {"SELECT_OBJECT obj_id=300\n"}},
      {"deselect keeps the id", {start9, sel7, desel}, {1, 9, 0, 7, {4, 5, 6}}, {"DESELECT_OBJECT\n"}},
      {"filter while tracking", {start9, filt4}, {1, 4, 0, -1, {4, 5, 6}}, {"SET_DISPLAY_FILTER filter=4\n"}},
      {"restart clears selection", {start9, sel7, start2}, {1, 2, 0, 7, {0, 0, 0}}, {}},
      {"stop clears selection, keeps filter", {start9, sel7, filt4, stop}, {0, 4, 0, 7, {4, 5, 6}},
       {"STOP_TRACKING\n"}},
  };
  for (const auto& c : cases) {
    TrackingManager tm;
    TrackerMqttCommandReceiver rx(nullptr, &tm, "tracker/cmd");
    Stdout out;
    for (const auto& f : c.frames) {
      MqttMessage m{"any/topic", f.data(), int(f.size())};
      rx.handleMessage(&m);
    }
    const std::string printed = out.take();
    const TrackingState s = tm.getState();
    EXPECT_EQ(s.active, c.want.active) << c.name;
    EXPECT_EQ(s.display_filter, c.want.filter) << c.name;
    EXPECT_EQ(s.object_selected, c.want.selected) << c.name;
    EXPECT_EQ(s.selected_track_id, c.want.id) << c.name;
    EXPECT_EQ(std::vector<int>({s.settings[0], s.settings[1], s.settings[2]}), c.want.settings) << c.name;
    EXPECT_EQ(s.reserved, -1) << c.name;
    for (const auto& l : c.lines) EXPECT_NE(printed.find(l), std::string::npos) << c.name << ": " << l << printed;
    EXPECT_EQ(printed.find("Invalid"), std::string::npos) << c.name << printed;
  }
}

TEST_F(LinkTest, MalformedFramesAreRefusedWithTheirLinesAndChangeNothing) {
  const auto f = py_cmds({"3:1:0700", "2:0", "6:0", "1:0:0102030405", "2:0:00", "3:0:07", "4:0:0000", "5:0"});
  const Bytes& sel7 = f[0];
  Bytes swapped = f[1];
  std::swap(swapped[0], swapped[1]);
  Bytes badcrc = sel7;
  badcrc[7] ^= 0x5A;
  Bytes longer = sel7;
  longer.push_back(0);  // one byte more than the length field says
  struct Case {
    const char* name;
    Bytes frame;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"short", Bytes(sel7.begin(), sel7.begin() + 7), {"Invalid MQTT message"}},
      {"empty", {}, {"Invalid MQTT message"}},
      {"swapped sync", swapped, {"Bad sync magic: 0x6A59", "Invalid command header"}},
      {"size mismatch", longer, {"Bad size. expected=10 actual=11", "Invalid command header"}},
      {"bad crc", badcrc, {"Bad CRC. calc=0x31 received=0x6B", "Invalid command header"}},
      {"unknown id", f[2], {"Unknown command id: 0x06"}},
      {"start with five payload bytes", f[3], {"START_TRACKING bad size"}},
      {"stop with payload", f[4], {"STOP_TRACKING bad size"}},
      {"select with one byte", f[5], {"SELECT_OBJECT bad size"}},
      {"deselect with payload", f[6], {"DESELECT_OBJECT bad size"}},
      {"filter without payload", f[7], {"SET_DISPLAY_FILTER bad size"}},
  };
  for (const auto& c : cases) {
    TrackingManager tm;
    tm.start(3, 0, 1, 3);
    tm.selectObject(11);
    TrackerMqttCommandReceiver rx(nullptr, &tm, "tracker/cmd");
    Stdout out;
    MqttMessage m{"tracker/cmd", c.frame.empty() ? nullptr : c.frame.data(), int(c.frame.size())};
    rx.handleMessage(&m);
    const std::string printed = out.take();
    for (const auto& l : c.lines) EXPECT_NE(printed.find(l), std::string::npos) << c.name << ": " << l << "\n" << printed;
    const TrackingState s = tm.getState();
    EXPECT_EQ(s.active, 1) << c.name;
    EXPECT_EQ(s.display_filter, 3) << c.name;
    EXPECT_EQ(s.object_selected, 1) << c.name;
    EXPECT_EQ(s.selected_track_id, 11) << c.name;
  }
  // A null message is refused the same way.
  TrackingManager tm;
  TrackerMqttCommandReceiver rx(nullptr, &tm, "tracker/cmd");
  Stdout out;
  rx.handleMessage(nullptr);
  EXPECT_NE(out.take().find("Invalid MQTT message"), std::string::npos);
}

// ------------------------------------------------------------------ output

TEST_F(LinkTest, UdpTargetReceivesTheBuiltBytesAndMqttOnlyWhileActive) {
  uint16_t port = 0;
  const int r = udp_receiver(0, &port);
  ASSERT_GT(r, 0);
  set_mqtt_client_factory(&FakeClient::make);
  // The broker wait needs something accepting TCP: a loopback listener.
  int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(l, 8), 0);
  socklen_t len = sizeof a;
  getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  const int broker_port = ntohs(a.sin_port);

  const auto cmds = py_cmds({"1:0:01000103", "2:0"});
  auto tm = std::make_unique<TrackingManager>();
  const Det d{5, 1, 0.9f, {64, 128, 320, 448}};
  // No target, no client: nothing goes out.
  {
    int size = 0;
    uint8_t* f = tm->buildObjectsUpdateMsg(1, 1920, 1080, &d.track, &d.cls, &d.box, &d.score, 5.0f, &size);
    Stdout out;
    EXPECT_EQ(tm->sendObjectsUpdateMsg(f, size, 1), -1);
    EXPECT_NE(out.take().find("MQTT publish skipped"), std::string::npos);
    EXPECT_EQ(tm->sendObjectsUpdateMsg(nullptr, size, 1), -1);
    TrackingManager::freeObjectsUpdateMsg(f);
  }
  ASSERT_TRUE(tm->startMqtt("127.0.0.1", broker_port, "tracker/cmd", "tracker/data"));
  EXPECT_TRUE(tm->startMqtt("127.0.0.1", broker_port, "tracker/cmd", "tracker/data"));  // already running
  EXPECT_EQ(log_.calls, (std::vector<std::string>{"new tracking_manager clean",
                                                  "connect 127.0.0.1:" + std::to_string(broker_port) + " 60",
                                                  "subscribe tracker/cmd 0", "loop_start"}));
  // Active, MQTT target only: published, send reports success.
  FakeClient::deliver(cmds[0]);
  ASSERT_EQ(tm->getState().active, 1);
  {
    int size = 0;
    uint8_t* f = tm->buildObjectsUpdateMsg(1, 1920, 1080, &d.track, &d.cls, &d.box, &d.score, 5.0f, &size);
    EXPECT_EQ(tm->sendObjectsUpdateMsg(f, size, tm->getState().active), 0);
    ASSERT_EQ(log_.published.size(), 1u);
    EXPECT_EQ(log_.published[0], Bytes(f, f + size));
    EXPECT_EQ(log_.calls.back(), "publish tracker/data 0 0");
    TrackingManager::freeObjectsUpdateMsg(f);
  }
  // A UDP target: the datagram carries the same bytes as the publish.
  EXPECT_FALSE(tm->isSenderInitialized());
  tm->setUdpTarget(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0), INADDR_LOOPBACK, port);
  EXPECT_TRUE(tm->isSenderInitialized());
  {
    int size = 0;
    uint8_t* f = tm->buildObjectsUpdateMsg(1, 1920, 1080, &d.track, &d.cls, &d.box, &d.score, 5.0f, &size);
    EXPECT_EQ(tm->sendObjectsUpdateMsg(f, size, 1), 0);
    EXPECT_EQ(recv_one(r), Bytes(f, f + size));
    EXPECT_EQ(log_.published.back(), Bytes(f, f + size));
    // A failed publish still reports the datagram that went out.
    log_.publish_rc = 7;
    Stdout out;
    EXPECT_EQ(tm->sendObjectsUpdateMsg(f, size, 1), 0);
    EXPECT_NE(out.take().find("Tracking MQTT publish failed: fake failure"), std::string::npos);
    EXPECT_EQ(recv_one(r), Bytes(f, f + size));
    log_.publish_rc = 0;
    TrackingManager::freeObjectsUpdateMsg(f);
  }
  // Idle after STOP_TRACKING: UDP only, parsed independently.
  FakeClient::deliver(cmds[1]);
  {
    const size_t published = log_.published.size();
    int size = 0;
    uint8_t* f = tm->buildObjectsUpdateMsg(1, 1920, 1080, &d.track, &d.cls, &d.box, &d.score, 5.0f, &size);
    EXPECT_EQ(tm->sendObjectsUpdateMsg(f, size, tm->getState().active), 0);
    const Bytes got = recv_one(r);
    EXPECT_EQ(py_parse({got})[0].substr(0, 14), "seq=3 active=0");
    EXPECT_EQ(log_.published.size(), published);
    TrackingManager::freeObjectsUpdateMsg(f);
  }
  EXPECT_FALSE(log_.published_before_loop);
  // Destroying the manager ends its client first: no callback can reach it.
  tm.reset();
  EXPECT_EQ(log_.destroyed, 1);
  EXPECT_EQ(log_.calls.back(), "loop_stop");
  close(l);
  close(r);
}

TEST_F(LinkTest, StartFailsCleanlyWithoutClientOrBroker) {
  TrackingManager tm;
  set_mqtt_client_factory(nullptr);
  {
    Stdout out;
    EXPECT_FALSE(tm.startMqtt("127.0.0.1", 1883, "tracker/cmd", "tracker/data"));
    EXPECT_NE(out.take().find("mosquitto_new failed"), std::string::npos);
  }
  set_mqtt_client_factory(&FakeClient::make);
  {
    // A port with no listener: the wait gives up, the client is destroyed.
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    const int unused = ntohs(a.sin_port);  // bound, never listening
    Stdout out;
    EXPECT_FALSE(tm.startMqtt("127.0.0.1", unused, "tracker/cmd", "tracker/data"));
    EXPECT_NE(out.take().find("MQTT broker is not ready on 127.0.0.1:" + std::to_string(unused)), std::string::npos);
    close(s);
  }
  EXPECT_EQ(log_.destroyed, 1);
  {
    Stdout out;
    EXPECT_FALSE(tm.startMqtt("localhost", 1883, "tracker/cmd", "tracker/data"));  // not a dotted address
    EXPECT_NE(out.take().find("MQTT broker is not ready on localhost:1883"), std::string::npos);
  }
  EXPECT_EQ(log_.destroyed, 2);
  // Commands without a receiver are dropped.
  const Bytes start = py_cmds({"1:0:01000103"})[0];
  MqttMessage m{"tracker/cmd", start.data(), int(start.size())};
  tm.handleMqttMessage(&m);
  EXPECT_EQ(tm.getState().active, 0);
}

// ------------------------------------------------------------------ real broker
// The libmosquitto client against a real mosquitto on 127.0.0.1:1883 (this
// program runs in its own network namespace), commands sent and updates read
// by mosquitto_pub and mosquitto_sub.

namespace {

// Standard output redirected into a file that the test reads while the code
// under test goes on printing (the MQTT network thread too).
class LiveStdout {
 public:
  LiveStdout() {
    std::fflush(stdout);
    char name[] = "/tmp/unit_stdout_XXXXXX";
    fd_ = mkstemp(name);
    path_ = name;
    saved_ = dup(1);
    dup2(fd_, 1);
  }
  // What was printed (the test's own failure lines among it) goes on to the
  // real standard output.
  ~LiveStdout() {
    const std::string printed = text();
    dup2(saved_, 1);
    std::fwrite(printed.data(), 1, printed.size(), stdout);
    std::fflush(stdout);
    close(saved_);
    close(fd_);
    unlink(path_.c_str());
  }
  LiveStdout(const LiveStdout&) = delete;
  LiveStdout& operator=(const LiveStdout&) = delete;
  std::string text() const {
    std::fflush(stdout);
    std::ifstream f(path_);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  size_t count(const std::string& needle) const {
    const std::string t = text();
    size_t n = 0;
    for (size_t at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  int fd_ = -1, saved_ = -1;
  std::string path_;
};

long rss_kb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

class RealBrokerTest : public LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    if (IsSkipped()) return;
    if (!unit_test::in_private_netns()) GTEST_SKIP() << unit_test::netns_skip_reason();
    if (!unit_test::MqttBroker::tools_present())
      GTEST_SKIP() << "mosquitto and mosquitto-clients are not installed (scripts/install-deps.sh)";
    ASSERT_TRUE(broker.start()) << broker.why();
  }
  // Sends updates of `tm` (alsoMqtt) every 50 ms until a mosquitto_sub has
  // received one; returns what it received (hex) and every frame sent.
  std::string update_seen_by_subscriber(TrackingManager& tm, std::vector<Bytes>* sent) {
    std::atomic<bool> done{false};
    std::string got;
    std::thread sub([&] {
      got = unit_test::mqtt_receive_one_hex(kTrackerDataTopic, 30);
      done = true;
    });
    const Det d{5, 1, 0.9f, {64, 128, 320, 448}};
    while (!done && sent->size() < 600) {
      const Built b = build(tm, {d});
      tm.sendObjectsUpdateMsg(b.bytes.data(), b.size, 1);
      sent->push_back(b.bytes);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // pacing of frames
    }
    sub.join();
    return got;
  }
  // Publishes `frame` on the command topic until `cond` holds (the link may
  // still be subscribing after a reconnect).
  template <class Cond>
  bool command_until(const Bytes& frame, Cond cond) {
    return unit_test::wait_until(
        [&] { return unit_test::mqtt_publish(kTrackerCmdTopic, as_text(frame)) == 0 && unit_test::wait_until(cond, 500); },
        20000, 1);
  }
  unit_test::MqttBroker broker;
};

}  // namespace

TEST_F(RealBrokerTest, CommandsAndUpdatesTravelThroughMosquitto) {
  LiveStdout out;
  TrackingManager tm;
  ASSERT_TRUE(tm.startMqtt(kBrokerHost, kBrokerPort, kTrackerCmdTopic, kTrackerDataTopic)) << out.text();
  const auto f = py_cmds({"3:1:0700", "1:0:09040506", "5:0:04", "3:1:2C01", "2:0", "6:0", "3:0:07", "4:0", "5:0:02"});
  const Bytes &sel7 = f[0], &start9 = f[1], &filt4 = f[2], &sel300 = f[3], &stop = f[4], &unknown = f[5],
              &sel_short = f[6], &desel = f[7], &filt2 = f[8];
  Bytes badcrc = sel300;
  badcrc[7] ^= 0x5A;
  Bytes swapped = stop;
  std::swap(swapped[0], swapped[1]);
  struct Step {
    const char* name;
    Bytes frame;
    std::vector<std::string> lines;
    int active, filter, selected, id;
  };
  const std::vector<Step> steps = {
      {"select while idle", sel7, {"SELECT_OBJECT obj_id=7"}, 0, 1, 0, -1},
      {"start", start9, {"START_TRACKING"}, 1, 9, 0, -1},
      {"select 7", sel7, {"SELECT_OBJECT obj_id=7"}, 1, 9, 1, 7},
      {"filter 4", filt4, {"SET_DISPLAY_FILTER filter=4"}, 1, 4, 1, 7},
      {"bad crc", badcrc, {"Bad CRC. calc=", "Invalid command header"}, 1, 4, 1, 7},
      {"swapped sync", swapped, {"Bad sync magic: 0x6A59", "Invalid command header"}, 1, 4, 1, 7},
      {"unknown id", unknown, {"Unknown command id: 0x06"}, 1, 4, 1, 7},
      {"select with one byte", sel_short, {"SELECT_OBJECT bad size"}, 1, 4, 1, 7},
      {"short payload", Bytes(sel7.begin(), sel7.begin() + 7), {"Invalid MQTT message"}, 1, 4, 1, 7},
      {"deselect", desel, {"DESELECT_OBJECT"}, 1, 4, 0, 7},
      {"select 300", sel300, {"SELECT_OBJECT obj_id=300"}, 1, 4, 1, 300},
      {"stop", stop, {"STOP_TRACKING"}, 0, 4, 0, 300},
      {"filter while idle", filt2, {"SET_DISPLAY_FILTER filter=2"}, 0, 4, 0, 300},
      {"start again", start9, {"START_TRACKING"}, 1, 9, 0, 300},
  };
  size_t seen = 0;
  for (const auto& st : steps) {
    const size_t from = out.text().size();
    ASSERT_EQ(unit_test::mqtt_publish(kTrackerCmdTopic, as_text(st.frame)), 0) << st.name;
    ++seen;
    // The command has been handled once its lines are printed and the state
    // is the step's (the name line comes before the change).
    const std::vector<int> want{st.active, st.filter, st.selected, st.id};
    auto state = [&] {
      const TrackingState s = tm.getState();
      return std::vector<int>({s.active, s.display_filter, s.object_selected, s.selected_track_id});
    };
    auto handled = [&] {
      if (out.count("Get new cmd from client") < seen) return false;
      const std::string printed = out.text().substr(from);
      for (const auto& l : st.lines)
        if (printed.find(l) == std::string::npos) return false;
      return state() == want;
    };
    EXPECT_TRUE(unit_test::wait_until(handled, 20000)) << st.name << "\n" << out.text().substr(from);
    EXPECT_EQ(state(), want) << st.name;
  }
  EXPECT_EQ(out.count("!!!onMessageStatic!!!!!"), steps.size());

  // Tracking: each update goes to the UDP target and to "tracker/data", the same bytes.
  uint16_t port = 0;
  const int r = udp_receiver(0, &port);
  ASSERT_GT(r, 0);
  tm.setUdpTarget(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0), INADDR_LOOPBACK, port);
  std::vector<Bytes> sent;
  const std::string got = update_seen_by_subscriber(tm, &sent);
  ASSERT_FALSE(got.empty()) << "no update on tracker/data";
  size_t k = 0;
  while (k < sent.size() && hex(sent[k]) != got) ++k;
  ASSERT_LT(k, sent.size()) << "the subscriber got bytes that were never sent: " << got;
  EXPECT_EQ(py_parse({unhex(got)})[0], "seq=" + std::to_string(k) +
                                           " active=1 filter=9 status=0 sel=65535 valid=1 R=1 "
                                           "recs=5,-19660,26213,16383,13106,0");
  std::vector<Bytes> datagrams;
  for (Bytes b = recv_one(r, 2); !b.empty(); b = recv_one(r, 2)) datagrams.push_back(b);
  EXPECT_EQ(datagrams, sent);

  // Idle: UDP only, nothing on the topic.
  ASSERT_TRUE(command_until(stop, [&] { return tm.getState().active == 0; }));
  std::atomic<bool> done{false};
  std::string idle_got;
  std::thread sub([&] {
    idle_got = unit_test::mqtt_receive_one_hex(kTrackerDataTopic, 2);
    done = true;
  });
  const Det d{5, 1, 0.9f, {64, 128, 320, 448}};
  while (!done) {
    const Built b = build(tm, {d});
    EXPECT_EQ(tm.sendObjectsUpdateMsg(b.bytes.data(), b.size, tm.getState().active), 0);
    EXPECT_EQ(recv_one(r), b.bytes);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // pacing of frames
  }
  sub.join();
  EXPECT_EQ(idle_got, "");
  close(r);
}

TEST_F(RealBrokerTest, LinkRidesOutTheBrokerGoingAwayOrStallingWithoutWaitingOrPilingUp) {
  LiveStdout out;
  TrackingManager tm;
  ASSERT_TRUE(tm.startMqtt(kBrokerHost, kBrokerPort, kTrackerCmdTopic, kTrackerDataTopic)) << out.text();
  const auto f = py_cmds({"1:0:01000103", "2:0"});
  ASSERT_TRUE(command_until(f[0], [&] { return tm.getState().active == 1; }));
  uint16_t port = 0;
  const int r = udp_receiver(0, &port);
  ASSERT_GT(r, 0);
  tm.setUdpTarget(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0), INADDR_LOOPBACK, port);
  const Built b = build(tm, {{5, 1, 0.9f, {64, 128, 320, 448}}});

  // Gone: the client notices; updates keep going out by UDP without waiting.
  broker.kill_now();
  ASSERT_TRUE(unit_test::wait_until([&] { return out.count("MQTT disconnected rc=") >= 1; }, 20000)) << out.text();
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(tm.sendObjectsUpdateMsg(b.bytes.data(), b.size, 1), 0);
    ASSERT_EQ(recv_one(r), b.bytes);
  }
  // 200 sends: far less than one reconnect attempt's pause each.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_NE(out.text().find("Tracking MQTT publish failed: The client is not currently connected."),
            std::string::npos);

  // Back: the link reconnects by itself and subscribes again.
  ASSERT_TRUE(broker.start()) << broker.why();
  ASSERT_TRUE(unit_test::wait_until([&] { return out.count("MQTT connected rc=0") >= 2; }, 30000)) << out.text();
  ASSERT_TRUE(command_until(f[1], [&] { return tm.getState().active == 0; }));
  ASSERT_TRUE(command_until(f[0], [&] { return tm.getState().active == 1; }));
  std::vector<Bytes> sent;
  const std::string got = update_seen_by_subscriber(tm, &sent);
  EXPECT_FALSE(got.empty()) << "no update on tracker/data after the reconnect";

  // Stalled (the connection stays open, nothing is read): publishes are
  // refused once a bounded number wait, memory does not grow with them.
  tm.setUdpTarget(0, 0, 0);  // MQTT only: send() reports the publish
  for (Bytes x = recv_one(r, 1); !x.empty(); x = recv_one(r, 1)) {
  }
  broker.pause();
  const long rss0 = rss_kb();
  int refused_at = -1;
  for (int i = 0; i < 400000 && refused_at < 0; ++i)
    if (tm.sendObjectsUpdateMsg(b.bytes.data(), b.size, 1) != 0) refused_at = i;
  const long grown_kb = rss_kb() - rss0;
  broker.resume();
  EXPECT_GE(refused_at, 0) << "400000 updates queued for a stalled broker";
  EXPECT_LT(grown_kb, 16 * 1024);
  EXPECT_NE(out.text().find("Tracking MQTT publish failed: Too many messages waiting for the broker."),
            std::string::npos);
  // Resumed, the link still carries commands.
  ASSERT_TRUE(command_until(f[1], [&] { return tm.getState().active == 0; }));
  close(r);
}

// ------------------------------------------------------------------ AI events

namespace {

class AiEventTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_python()) GTEST_SKIP() << "python3 is needed for the independent rule writer";
  }
  // Writes one rule file per layout text (one tool run) under /rules/<n>.bin.
  void write_rules(const std::vector<std::string>& layouts) {
    root.write("/rules/.keep", "");
    std::vector<std::string> a;
    for (size_t i = 0; i < layouts.size(); ++i) {
      a.push_back(root.at("/rules/" + std::to_string(i) + ".bin"));
      a.push_back(layouts[i]);
    }
    EXPECT_EQ(py("ai_event_rules.py", a), "");
  }
  // Makes rule file n the one the runtime reads.
  void use_rules(size_t n) { root.write(kAiEventSetupFile, root.read("/rules/" + std::to_string(n) + ".bin")); }
  unit_test::TempRoot root;
};

}  // namespace

TEST_F(AiEventTest, RulesDecideWhichDetectionsRaiseEvents) {
  struct Probe {
    int cls, conf;
    bool want;
  };
  struct Case {
    const char* name;
    std::string layout;
    bool enabled;
    std::vector<Probe> probes;
  };
  const std::vector<Case> cases = {
      {"minimum met, one below not", "0|7:people:1/1/60,2/1/0", true, {{1, 60, true}, {1, 59, false}, {1, 100, true}}},
      {"minimum 0 takes every detection", "0|7:people:1/1/60,2/1/0", true, {{2, 0, true}, {2, -1, false}, {3, 99, false}}},
      {"second model selected", "1|7:people:1/1/0|8:cars:5/1/30", true, {{1, 99, false}, {5, 30, true}}},
      {"index -1", "-1|7:people:1/1/0", false, {{1, 99, false}}},
      {"index equal to the count", "1|7:people:1/1/0", false, {{1, 99, false}}},
      {"all rules disabled", "0|7:people:1/0/0,2/0/0", false, {{1, 99, false}, {2, 99, false}}},
      {"model without rules", "0|7:people:", false, {{1, 99, false}}},
      {"later rule for the class", "0|7:people:1/0/0,1/1/90,1/1/40", true, {{1, 40, true}, {1, 39, false}}},
      {"only the index", "0", false, {{1, 99, false}}},
      {"index and a model count of 0", "0|#0", false, {{1, 99, false}}},
      {"index and half a count", "0|#", false, {{1, 99, false}}},
  };
  std::vector<std::string> layouts;
  for (const auto& c : cases) layouts.push_back(c.layout);
  layouts.push_back("1|7:people:1/1/60|8:cars:5/1/30,6/0/10");
  write_rules(layouts);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    use_rules(i);
    AiEventRuntime rt;
    EXPECT_EQ(rt.isEnabled(), c.enabled) << c.name;
    for (const auto& p : c.probes) EXPECT_EQ(rt.shouldTrigger(p.cls, p.conf), p.want) << c.name << " " << p.cls << "/" << p.conf;
  }
  // Names and ids are read as the writer stored them.
  use_rules(cases.size());
  AiEventRuntime rt;
  ASSERT_EQ(rt.rules().models.size(), 2u);
  EXPECT_EQ(rt.rules().models[1].model_id, 8);
  EXPECT_STREQ(rt.rules().models[1].model_name, "cars");
  ASSERT_EQ(rt.rules().models[1].classes.size(), 2u);
  EXPECT_STREQ(rt.rules().models[1].classes[1].class_name, "class6");
  EXPECT_EQ(rt.rules().models[1].classes[1].min_confidence, 10);
  // No file: disabled, and the reader says so.
  ASSERT_EQ(::unlink(root.at(kAiEventSetupFile).c_str()), 0);
  AiEventRuntime none;
  EXPECT_EQ(none.loadFromFile(), -1);
  EXPECT_FALSE(none.isEnabled());
  EXPECT_FALSE(none.shouldTrigger(1, 100));
}

TEST_F(AiEventTest, DamagedFilesAreRefusedWithoutACrash) {
  write_rules({"0|7:people:1/1/0,2/1/0|8:cars:5/1/0"});
  use_rules(0);
  const std::string good = root.read(kAiEventSetupFile);
  auto patch_u64 = [](std::string s, size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) s[at + size_t(i)] = char((v >> (8 * i)) & 0xff);
    return s;
  };
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"huge model count", patch_u64(good, 4, 0xFFFFFFFFFFFFFFFFull)},
      {"model count beyond the file", patch_u64(good, 4, 6)},
      {"huge class count", patch_u64(good, 4 + 8 + 68, 1ull << 40)},
      {"class count beyond the file", patch_u64(good, 4 + 8 + 68, 5)},
      {"cut inside a rule", good.substr(0, good.size() - 40)},
      {"cut inside the last model's name", good.substr(0, good.size() - 76 - 8 - 30)},
      {"first model's rules spill into the second", patch_u64(good, 4 + 8 + 68, 3)},
  };
  for (const auto& c : cases) {
    root.write(kAiEventSetupFile, c.bytes);
    Stdout out;
    AiEventRuntime rt;
    const std::string printed = out.take();
    EXPECT_NE(printed.find("refused"), std::string::npos) << c.name << printed;
    EXPECT_FALSE(rt.isEnabled()) << c.name;
    EXPECT_FALSE(rt.shouldTrigger(1, 100)) << c.name;
    EXPECT_TRUE(rt.rules().models.empty()) << c.name;
  }
  // Trailing bytes after the last rule are not read.
  root.write(kAiEventSetupFile, good + std::string(100, '\x7f'));
  AiEventRuntime longer;
  ASSERT_EQ(longer.rules().models.size(), 2u);
  EXPECT_TRUE(longer.shouldTrigger(2, 0));
}

TEST_F(AiEventTest, EventDatagramIsExactlyTheJsonTextOncePerFrame) {
  UNIT_REQUIRE_NETNS();
  const int r = udp_receiver(uint16_t(kAiEventPort));
  ASSERT_GT(r, 0);
  write_rules({"0|7:people:1/1/80,3/1/50"});
  use_rules(0);
  AiEventRuntime rt;
  EXPECT_EQ(rt.sendEventToLocalhost(2, 1, 87), 48);
  const Bytes got = recv_one(r);
  EXPECT_EQ(std::string(got.begin(), got.end()), "{\"event\":\"ai\",\"mux\":2,\"class\":1,\"confidence\":87}");
  // One frame: class 1 at 0.75 misses its 80 %, class 3 at 0.6 meets 50 %,
  // the later class 1 at 0.99 would meet its rule but the walk has ended.
  auto d = std::make_unique<detections_t>();
  const uint32_t cls[] = {1, 3, 1};
  const float score[] = {0.75f, 0.6f, 0.99f};
  for (int i = 0; i < 3; ++i) {
    d->class_ids[i] = cls[i];
    d->scores[i] = score[i];
  }
  raise_ai_event(rt, 5, *d, 3);
  const Bytes ev = recv_one(r);
  EXPECT_EQ(std::string(ev.begin(), ev.end()), "{\"event\":\"ai\",\"mux\":5,\"class\":3,\"confidence\":60}");
  EXPECT_TRUE(recv_one(r, 2).empty());
  // A frame without a matching detection sends nothing.
  raise_ai_event(rt, 5, *d, 1);
  EXPECT_TRUE(recv_one(r, 2).empty());
  close(r);
}
