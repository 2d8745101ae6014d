// Live tuning of the board core: the dynamic-encoding sizes, the overlay
// layout measured with OpenCV, the motion callbacks, and the data sources
// whose bytes reach Control 112 of every user mux (UDP, TCP, multicast and
// serial peers). A recording wrapper around the real library's table shows
// what the board core sends.
#include <fcntl.h>
#include <termios.h>
#include <stdlib.h>
#include <unistd.h>

#include <opencv2/imgproc.hpp>

#include <cstdarg>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "imp_fixture.h"
#include "cfg_side_records.h"
#include "live_tuning.h"
#include "pty_peer.h"
#include "unit_wait.h"

namespace imp_test {
namespace {

// ---------------------------------------------------------------------------
// Recording wrapper: forwards every entry to the real table and keeps the
// Control 112 pushes and the Set records it saw.

struct push_t {
  int id;
  std::string bytes;
  int64_t kind;
  int64_t pts;
};

struct recorder_t {
  std::mutex mu;
  const vexaapi_t* real = nullptr;
  std::vector<push_t> pushes;
  std::map<std::pair<int, int>, std::string> sets;  // (id, code) -> last record bytes
  std::vector<std::pair<int, int>> controls;        // (id, code)
} g_rec;

int rec_control(int id, int code, ...) {
  va_list ap;
  va_start(ap, code);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  {
    std::lock_guard<std::mutex> g(g_rec.mu);
    g_rec.controls.push_back({id, code});
    if (code == LIVE_CTRL_USER_DATA && arg) {
      const auto* d = static_cast<const uint8_t*>(arg);
      int32_t size = 0;
      const char* data = nullptr;
      int64_t kind = 0, pts = 0;
      std::memcpy(&size, d, 4);
      std::memcpy(&data, d + 8, sizeof data);
      std::memcpy(&kind, d + 16, 8);
      std::memcpy(&pts, d + 24, 8);
      g_rec.pushes.push_back({id, std::string(data, static_cast<size_t>(size)), kind, pts});
    }
  }
  return g_rec.real->Control(id, code, arg);
}

int rec_set(int id, int code, ...) {
  va_list ap;
  va_start(ap, code);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  const int n = vexa_record_size(code);
  if (arg && n > 0) {
    std::lock_guard<std::mutex> g(g_rec.mu);
    g_rec.sets[{id, code}] = std::string(static_cast<const char*>(arg), static_cast<size_t>(n));
  }
  return g_rec.real->Set(id, code, arg);
}

vexaapi_t g_wrapped;

class Tuning : public Imp {
 protected:
  void SetUp() override {
    Imp::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    {
      std::lock_guard<std::mutex> g(g_rec.mu);
      g_rec.real = api_;
      g_rec.pushes.clear();
      g_rec.sets.clear();
      g_rec.controls.clear();
    }
    g_wrapped = *api_;
    g_wrapped.Control = rec_control;
    g_wrapped.Set = rec_set;
    g_board_media.api = &g_wrapped;
  }
  // Opens a live stream for the mux as the live start would (no stage runs).
  int open_mux(int mux) {
    stream_open_params_t p{VEXA_STREAM_LIVE, mux};
    int id = 0;
    EXPECT_EQ(api_->StreamOpen(&p, &id), 0);
    m_mux[mux] = id;
    return id;
  }
  std::vector<push_t> pushes() {
    std::lock_guard<std::mutex> g(g_rec.mu);
    return g_rec.pushes;
  }
  // The bytes pushed to stream `id`, joined in order.
  std::string pushed_to(int id) {
    std::string all;
    for (const push_t& p : pushes())
      if (p.id == id) all += p.bytes;
    return all;
  }
  void data_source(int src, int type, int port, int proto = 0, const std::string& ip = "") {
    auto* ds = at<::data_source>(SLOT_data_source + src);
    ds->source_type = type;
    ds->port = port;
    ds->net_protocol = proto;
    ds->ip = ip;
  }
  // Muxes 1 and 2 use data source `src`, with streams open.
  void two_users(int src) {
    imp_ = std::make_unique<qbrx_imp>();
    for (int mux : {1, 2}) {
      at<streaming_channel>(SLOT_streaming_channel + mux)->data_src = src;
      open_mux(mux);
      ASSERT_EQ(imp_->start_tx_data(mux), 0);
    }
  }
  void release_users() {
    for (int mux : {1, 2}) {
      imp_->stop_tx_data(mux);
      const int id = m_mux[mux].exchange(0);
      if (id) api_->StreamClose(id);
    }
  }
  // Every push carries kind 2 and time stamps that never go back.
  void expect_kind_and_time() {
    int64_t last = 0;
    for (const push_t& p : pushes()) {
      EXPECT_EQ(p.kind, 2);
      EXPECT_GE(p.pts, last);
      last = p.pts;
    }
  }
};

// ---------------------------------------------------------------------------
// Plain tables

TEST(TuningTables, DynamicEncodingSizes) {
  struct row_t {
    int w, h;
    double div;
    int ow, oh;
  } const rows[] = {
      {1920, 1080, 2.0, 960, 544},   // 540 rounds up to a multiple of 8
      {1920, 1080, 1.0, 1920, 1080},  // no division at 1.0
      {1920, 1080, 0.5, 1920, 1080},  // nor below it
      {1280, 720, 3.0, 432, 240},     // 426 truncated, then rounded up
      {642, 482, 1.0, 648, 488},
  };
  for (const row_t& r : rows) {
    int32_t w = 0, h = 0;
    dyn_enc_size(r.w, r.h, r.div, &w, &h);
    EXPECT_EQ(w, r.ow) << r.w << "/" << r.div;
    EXPECT_EQ(h, r.oh) << r.h << "/" << r.div;
  }
}

cv::Size measure(const std::string& text, double scale) {
  int base = 0;
  return cv::getTextSize(text, 2, scale, 1, &base);
}

TEST(TuningTables, OverlayLayoutStacksMeasuresAndColours) {
  // Two items at position 1 in a row on a 1280-wide picture.
  overlay_request_t in[QBRX_OVERLAY_ITEMS];
  in[0] = {1, 1, 0, 2, 1, 0, 0, 0, "CAM ONE"};
  in[1] = {0, 1, 0, 1, 1, 0, 0, 0, "unused"};
  in[2] = {1, 1, 0, 7, 1, 0, 0, 0, "second text"};
  overlay_item_t out[QBRX_OVERLAY_ITEMS] = {};
  ASSERT_EQ(overlay_layout(in, 1280, 720, out), 2);
  const cv::Size a = measure("CAM ONE", 0.8), b = measure("second text", 0.8);
  EXPECT_EQ(out[0].text_width, a.width);
  EXPECT_EQ(out[0].text_height, a.height);
  EXPECT_EQ(out[1].text_width, b.width);
  EXPECT_DOUBLE_EQ(out[0].font_scale, 0.8);
  EXPECT_EQ(out[0].x_pct, 20);
  EXPECT_EQ(out[1].x_pct, 20 + a.width + 20);
  EXPECT_EQ(out[0].y_pct, 10);
  EXPECT_EQ(out[0].color, 0xFF0000u);
  EXPECT_EQ(out[1].color, 0u) << "colour 7 is black";
  EXPECT_STREQ(out[1].text, "second text");

  // The same row at position 0 ends at the middle of the picture.
  in[0].position = in[2].position = 0;
  overlay_item_t row0[QBRX_OVERLAY_ITEMS] = {};
  ASSERT_EQ(overlay_layout(in, 1280, 720, row0), 2);
  EXPECT_EQ(row0[1].x_pct + row0[1].text_width, 640);
  EXPECT_EQ(row0[1].x_pct - row0[0].x_pct, a.width + 20);

  // Column at position 3 ends at the middle height; types give their
  // placeholders; size 0 on a narrow picture; an unknown size keeps the scale.
  overlay_request_t col[QBRX_OVERLAY_ITEMS];
  col[0] = {1, 3, 1, 3, 0, 0, 0, 1, "ignored"};
  col[1] = {1, 3, 3, 4, 9, 0, 0, 1, ""};
  col[2] = {1, 4, 2, 5, 2, 255, 255, 0, "x"};
  overlay_item_t c[QBRX_OVERLAY_ITEMS] = {};
  ASSERT_EQ(overlay_layout(col, 320, 240, c), 3);
  EXPECT_STREQ(c[0].text, "00/00/0000 00:00:00");
  EXPECT_STREQ(c[1].text, "0000");
  EXPECT_STREQ(c[2].text, "") << "type 2 has no text";
  EXPECT_DOUBLE_EQ(c[0].font_scale, 0.2);
  EXPECT_DOUBLE_EQ(c[1].font_scale, 0.2);
  EXPECT_EQ(c[1].y_pct - c[0].y_pct, c[0].text_height + 10);
  EXPECT_EQ(c[1].y_pct + c[1].text_height, 120);
  EXPECT_EQ(c[0].color, 0x00FF00u);
  EXPECT_EQ(c[1].color, 0x0000FFu);
  // Position 4 at the far corner is pulled back inside the upper-left quarter.
  EXPECT_EQ(c[2].x_pct, 160 - c[2].text_width);
  EXPECT_EQ(c[2].y_pct, 120 - c[2].text_height);

  const uint32_t colours[] = {0, 0xFFFFFF, 0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00, 0xFFA500, 0, 0};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(overlay_color(i), colours[i]) << i;
}

// ---------------------------------------------------------------------------
// Overlay through the library, dynamic encoding on a streaming mux

TEST_F(Tuning, OverlayRecordAndDynamicEncodingReachTheStream) {
  auto* o0 = at<overlay_mode>(SLOT_overlay_mode + 4 * 3 + 0);
  o0->mode = 1;
  o0->position = 1;
  o0->text = "left";
  o0->font_size = 1;
  auto* o1 = at<overlay_mode>(SLOT_overlay_mode + 4 * 3 + 2);
  o1->mode = 1;
  o1->position = 1;
  o1->text = "right";
  o1->font_size = 1;
  imp_ = std::make_unique<qbrx_imp>();
  EXPECT_EQ(imp_->set_overlay(3, nullptr), 0) << "no stream: nothing sent";
  const int id = open_mux(3);
  video_capture_params_t vc{};
  vc.width = 1280;
  vc.height = 720;
  ASSERT_EQ(imp_->set_overlay(3, &vc), 2);
  std::string bytes;
  {
    std::lock_guard<std::mutex> g(g_rec.mu);
    bytes = g_rec.sets[{id, VEXA_REC_OVERLAY}];
  }
  ASSERT_EQ(bytes.size(), sizeof(overlay_params_t));
  overlay_params_t op;
  std::memcpy(&op, bytes.data(), sizeof op);
  EXPECT_EQ(op.font_face, 2);
  EXPECT_EQ(op.thickness, 1);
  ASSERT_EQ(op.count, 2);
  EXPECT_STREQ(op.items[0].text, "left");
  EXPECT_EQ(op.items[1].x_pct, 20 + op.items[0].text_width + 20);
  // A second layout replaces the array; both stay readable until then.
  o1->mode = 0;
  EXPECT_EQ(imp_->set_overlay(3, &vc), 1);
  imp_->stop_mux_action(3, MUX_ACT_STREAM);
  EXPECT_EQ(m_mux[3].load(), 0) << "nothing active: the stream closes and its overlay goes";

  // Dynamic encoding: a table that does not exist is refused; a mux that
  // does not stream is left alone.
  EXPECT_EQ(imp_->set_dynamic_encoding(2, 0, 1), -1);
  EXPECT_EQ(imp_->set_dynamic_encoding(-1, 0, 1), -1);
  EXPECT_EQ(imp_->set_dynamic_encoding(0, 0, 9), 0);
  enc_fast_params_t last{};
  imp_->get_dynamic_encoding(0, &last);
  EXPECT_EQ(last.mask, 0u) << "nothing applied to a mux that does not stream";
}

TEST_F(Tuning, DynamicEncodingOnAStreamingMux) {
  channel(0, 2, 5004);
  at<streaming_channel>(SLOT_streaming_channel + 0)->auto_activ = 1;
  auto* row0 = at<mh_encoding_quality>(SLOT_mh_encoding_quality + 0);
  row0->bitrate = 700;
  row0->fps = 10;
  row0->res_div = 2.0;
  auto* row7 = at<mh_encoding_quality>(SLOT_mh_encoding_quality + 6 + 1);
  row7->bitrate = 300;
  row7->fps = 5;
  row7->res_div = 1.0;
  start_imp();
  ASSERT_TRUE(unit_test::wait_until([&] { return imp_->is_streaming(0) == 1; }, 20000));
  const int id = m_mux[0].load();
  // Quality 9 is out of the table: row 0 of table 0 is used (320 x 240 / 2).
  ASSERT_EQ(imp_->set_dynamic_encoding(0, 0, 9), 0);
  enc_fast_params_t p{};
  imp_->get_dynamic_encoding(5, &p);
  EXPECT_EQ(p.mask, 7u);
  EXPECT_EQ(p.bitrate, 700);
  EXPECT_EQ(p.frame_rate, 10);
  EXPECT_EQ(p.width, 160);
  EXPECT_EQ(p.height, 120);
  ASSERT_EQ(imp_->set_dynamic_encoding(1, 0, 1), 0);
  imp_->get_dynamic_encoding(0, &p);
  EXPECT_EQ(p.bitrate, 300);
  EXPECT_EQ(p.width, 320);
  EXPECT_EQ(p.height, 240);
  int sent = 0;
  {
    std::lock_guard<std::mutex> g(g_rec.mu);
    for (const auto& c : g_rec.controls)
      if (c.first == id && c.second == LIVE_CTRL_SET_FAST_ENC) ++sent;
  }
  EXPECT_EQ(sent, 2);
}

// ---------------------------------------------------------------------------
// Motion callbacks

TEST_F(Tuning, MotionCallbacksQueueWhatTheChannelAsksFor) {
  // A medium, so recording requests are taken.
  std::filesystem::create_directories(root_.at("/sd1"));
  root_.write("/etc/mtab", "/dev/mmcblk1p1 " + root_.at("/sd1") + " vfat rw,sync 0 0\n");
  imp_ = std::make_unique<qbrx_imp>();
  struct case_t {
    int auto_activ, cycle, event;
    uint32_t before, after;  // wanted bits before the event, and then
    int result;
  } const cases[] = {
      {1, 0, 1, 0, MUX_ACT_STREAM, 0},
      {1, 0, 2, MUX_ACT_STREAM, 0, 0},
      {1, 0, 3, MUX_ACT_STREAM, MUX_ACT_STREAM, 1},  // other events: nothing
      {2, 0, 1, 0, MUX_ACT_RECORD, 0},
      {2, 0, 2, MUX_ACT_RECORD, 0, 0},
      {2, 1, 1, 0, 0, 0},                            // cycle mode: motion start records nothing
      {4, 0, 1, 0, MUX_ACT_DISPLAY, 0},
      {4, 1, 2, MUX_ACT_DISPLAY, 0, 0},
      {7, 0, 1, 0, MUX_ACT_STREAM | MUX_ACT_RECORD | MUX_ACT_DISPLAY, 0},
      {0, 0, 1, 0, 0, 0},
  };
  for (const case_t& c : cases) {
    const int mux = 4;
    at<streaming_channel>(SLOT_streaming_channel + mux)->auto_activ = c.auto_activ;
    at<record_mode>(SLOT_record_mode + mux)->cycle_mode = c.cycle;
    {
      std::lock_guard<std::mutex> g(auto_task_sem);
      imp_->stop_gen_action(mux, ~0u);
      imp_->start_gen_action(mux, c.before, nullptr);
    }
    EXPECT_EQ(qbrx_imp::vmd_trigger_callback(imp_.get(), mux, c.event), c.result);
    EXPECT_EQ(imp_->get_wanted_mux_action(mux), c.after)
        << "auto_activ " << c.auto_activ << " cycle " << c.cycle << " event " << c.event;
    // Nothing records here, so permission is never given.
    EXPECT_EQ(qbrx_imp::vmd_alow_callback(imp_.get(), mux, c.event), 1);
  }
  // Cycle mode: a motion end stops the recording and starts a new one once
  // the old one has ended.
  at<streaming_channel>(SLOT_streaming_channel + 4)->auto_activ = 2;
  at<record_mode>(SLOT_record_mode + 4)->cycle_mode = 1;
  {
    std::lock_guard<std::mutex> g(auto_task_sem);
    imp_->start_gen_action(4, MUX_ACT_RECORD | MUX_ACT_STREAM, nullptr);
  }
  EXPECT_EQ(qbrx_imp::vmd_trigger_callback(imp_.get(), 4, 2), 0);
  EXPECT_TRUE(unit_test::wait_until([&] { return imp_->get_wanted_mux_action(4) & MUX_ACT_RECORD; }, 10000));
  EXPECT_EQ(qbrx_imp::vmd_trigger_callback(imp_.get(), 4, 2), 0);
  EXPECT_EQ(qbrx_imp::vmd_trigger_callback(nullptr, 4, 1), 1);
  EXPECT_EQ(qbrx_imp::vmd_trigger_callback(imp_.get(), 9, 1), 1);
  imp_.reset();  // joins the pending re-record wait
}

// ---------------------------------------------------------------------------
// Data sources

TEST_F(Tuning, UdpSourceReachesBothUserMuxes) {
  if (!have_tool("socat")) GTEST_SKIP() << "socat is not installed";
  data_source(0, 0, 47001);
  two_users(0);
  ASSERT_TRUE(unit_test::wait_until([] { return unit_test::udp_port_bound(47001); }, 10000));
  const std::string msg = std::string("\x01\x02 udp bytes \xff\x00 end", 19);
  const std::string path = root_.at("/udp.bin");
  { std::ofstream(path, std::ios::binary) << msg; }
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(run_peer({"socat", "-u", "OPEN:" + path, "UDP4-SENDTO:127.0.0.1:47001"}), 0);
  }
  const int id1 = m_mux[1].load(), id2 = m_mux[2].load();
  ASSERT_TRUE(unit_test::wait_until([&] { return pushed_to(id1).size() >= 3 * msg.size() && pushed_to(id2).size() >= 3 * msg.size(); }, 10000));
  EXPECT_EQ(pushed_to(id1), msg + msg + msg);
  EXPECT_EQ(pushed_to(id2), msg + msg + msg);
  expect_kind_and_time();
  release_users();
  EXPECT_FALSE(unit_test::udp_port_bound(47001)) << "the last user's stop ends the source";
}

TEST_F(Tuning, TcpSourceServesAClientThatComesBack) {
  if (!have_tool("socat")) GTEST_SKIP() << "socat is not installed";
  data_source(1, 0, 47002, 1);
  two_users(1);
  const int id1 = m_mux[1].load(), id2 = m_mux[2].load();
  std::string want;
  for (const char* text : {"first connection\n", "second connection\n"}) {
    const std::string path = root_.at("/tcp.txt");
    { std::ofstream(path) << text; }
    // The server may still be opening again after the last client left.
    ASSERT_TRUE(unit_test::wait_until(
        [&] { return run_peer({"socat", "-u", "OPEN:" + path, "TCP4:127.0.0.1:47002"}) == 0; }, 10000));
    want += text;
    ASSERT_TRUE(unit_test::wait_until([&] { return pushed_to(id1) == want && pushed_to(id2) == want; }, 10000))
        << pushed_to(id1);
  }
  expect_kind_and_time();
  release_users();
  EXPECT_NE(run_peer({"socat", "-u", "OPEN:/dev/null", "TCP4:127.0.0.1:47002"}), 0) << "nothing listens after the stop";
}

TEST_F(Tuning, SerialSourceReadsItsPseudoTerminal) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string slave = ::ptsname(master);
  {
    // Raw from the start: bytes queued before the source sets the port up
    // are not translated either.
    const int fd = ::open(slave.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    termios t{};
    ASSERT_EQ(::tcgetattr(fd, &t), 0);
    ::cfmakeraw(&t);
    ASSERT_EQ(::tcsetattr(fd, TCSANOW, &t), 0);
    ::close(fd);
  }
  std::filesystem::create_directories(root_.at("/dev"));
  ASSERT_EQ(::symlink(slave.c_str(), root_.at("/dev/ttymxc3").c_str()), 0);
  auto* ds = at<::data_source>(SLOT_data_source + 2);
  ds->source_type = 2;
  ds->uart_number = 3;
  ds->buad_rate = 6;
  two_users(2);
  const std::string msg = "$GPGGA,serial bytes*00\r\n";
  const int id1 = m_mux[1].load();
  // The port opens on the source's thread; bytes written before that are lost.
  ASSERT_TRUE(unit_test::wait_until(
      [&] {
        EXPECT_EQ(::write(master, msg.data(), msg.size()), static_cast<ssize_t>(msg.size()));
        return unit_test::wait_until([&] { return !pushed_to(id1).empty(); }, 300);
      },
      10000));
  ASSERT_TRUE(unit_test::wait_until([&] { return pushed_to(id1).size() % msg.size() == 0; }, 5000));
  const std::string got = pushed_to(id1);
  EXPECT_EQ(got.substr(0, msg.size()), msg);
  // Mux 2 gets each chunk right after mux 1.
  const int id2 = m_mux[2].load();
  EXPECT_TRUE(unit_test::wait_until([&] { return pushed_to(id2).size() >= msg.size(); }, 5000));
  EXPECT_EQ(pushed_to(id2).substr(0, msg.size()), msg);
  release_users();
  ::close(master);
}

// A GPS source hands the receiver's raw NMEA bursts to both user muxes; the
// source's thread ends with its last user.
TEST_F(Tuning, GpsSourcePushesTheReceiversBursts) {
  for (const char* f : {"/sys/class/gpio/export", "/sys/class/gpio/unexport", "/sys/class/gpio/gpio0/direction",
                        "/sys/class/gpio/gpio0/value"})
    root_.write(f, "");
  pty_test::PyPeer rx(root_, "/dev/ttymxc1", R"PY(
LAST = [0.0]
def on_tick():
    if time.monotonic() - LAST[0] > 0.3:
        LAST[0] = time.monotonic()
        send(b'$GPRMC,225446,A,4916.5,S,12311.25,W,005.5,054.7,150324,020.3,E*68\r\n')
)PY");
  ASSERT_TRUE(rx.ready());
  auto* g = at<gps_device>(SLOT_gps_device);
  g->uart = "/dev/ttymxc1";
  g->speed = 9600;
  at<::data_source>(SLOT_data_source + 1)->source_type = 5;
  two_users(1);
  ASSERT_EQ(imp_->gps_start(), 0);
  for (int mux : {1, 2}) {
    const int id = m_mux[mux].load();
    EXPECT_TRUE(unit_test::wait_until([&] { return pushed_to(id).find("$GPRMC,225446") != std::string::npos; }, 20000))
        << "mux " << mux << ": " << pushed_to(id) << rx.log();
  }
  release_users();
  // No user left: nothing more is pushed.
  const size_t n = pushes().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(pushes().size(), n);
  imp_->gps_stop();
}

TEST_F(Tuning, MulticastSourceTakesItsGroup) {
  if (!have_tool("socat")) GTEST_SKIP() << "socat is not installed";
  ::unsetenv("UNIT_CMD_DRY");  // the interface is made for real in this namespace
  const int made = unit_test::add_test_interface("dum7", "10.77.0.1/24", true);
  ::setenv("UNIT_CMD_DRY", "1", 1);
  ASSERT_EQ(made, 0);
  data_source(3, 1, 47003, 0, "239.7.7.7");
  two_users(3);
  auto send = [&](const std::string& text, const char* group) {
    const std::string path = root_.at("/mc.txt");
    { std::ofstream(path) << text; }
    return run_peer({"socat", "-u", "OPEN:" + path, std::string("UDP4-DATAGRAM:") + group + ":47003,ip-multicast-loop=1"});
  };
  const int id1 = m_mux[1].load(), id2 = m_mux[2].load();
  // The source re-joins every second until its first datagram: keep sending
  // until one arrives.
  ASSERT_TRUE(unit_test::wait_until(
      [&] {
        send("multicast datagram", "239.7.7.7");
        return !pushed_to(id1).empty();
      },
      15000, 200));
  // Each datagram goes to mux 1, then to mux 2.
  ASSERT_TRUE(unit_test::wait_until([&] { return !pushed_to(id2).empty(); }, 5000));
  EXPECT_EQ(pushed_to(id1).substr(0, 18), "multicast datagram");
  EXPECT_EQ(pushed_to(id2).substr(0, 18), "multicast datagram");
  // Another group's datagram does not arrive: the source reads its socket in
  // order, so a datagram of its own group sent after it comes with nothing
  // of the other group before it. (Datagrams of the sending loop above that
  // were still queued may come first; they are of the source's group.)
  ASSERT_EQ(send("other group", "239.7.7.8"), 0);
  ASSERT_EQ(send("own group again", "239.7.7.7"), 0);
  ASSERT_TRUE(unit_test::wait_until([&] { return pushed_to(id2).find("own group again") != std::string::npos; }, 10000))
      << pushed_to(id2);
  for (int id : {id1, id2}) {
    const std::string got = pushed_to(id);
    EXPECT_EQ(got.find("other group"), std::string::npos) << got;
    EXPECT_NE(got.find("own group again"), std::string::npos) << got;
  }
  release_users();
}

// Through the scheduler: the live start of a mux with a data source starts
// the source; the stop that closes the stream ends it.
TEST_F(Tuning, LiveStartAndStopDriveTheDataSource) {
  if (!have_tool("socat")) GTEST_SKIP() << "socat is not installed";
  data_source(0, 0, 47010);
  auto* ch = channel(1, 2, 5010);
  ch->auto_activ = 1;
  ch->data_src = 0;
  start_imp();
  ASSERT_TRUE(unit_test::wait_until([&] { return imp_->is_streaming(1) == 1; }, 20000));
  ASSERT_TRUE(unit_test::wait_until([] { return unit_test::udp_port_bound(47010); }, 10000));
  const int id = m_mux[1].load();
  const std::string path = root_.at("/d.txt");
  { std::ofstream(path) << "through the live start"; }
  ASSERT_TRUE(unit_test::wait_until(
      [&] {
        run_peer({"socat", "-u", "OPEN:" + path, "UDP4-SENDTO:127.0.0.1:47010"});
        return !pushed_to(id).empty();
      },
      10000, 100));
  EXPECT_EQ(pushed_to(id).substr(0, 22), "through the live start");
  ASSERT_EQ(imp_->stop_streaming(1), 0);
  ASSERT_TRUE(unit_test::wait_until([&] { return m_mux[1].load() == 0; }, 10000));
  EXPECT_TRUE(unit_test::wait_until([] { return !unit_test::udp_port_bound(47010); }, 5000));
}

}  // namespace
}  // namespace imp_test
