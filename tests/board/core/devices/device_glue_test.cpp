// Device glue of the board core: GPS texts and status, link-quality index,
// Pelco-D control and the binding of DEF STAN 00-82 sources to muxes.
#include <gtest/gtest.h>

#include <cstring>

#include "cfg_records.h"
#include "cfg_side_records.h"
#include "devices_fixture.h"
#include "pty_peer.h"
#include "qbrx_imp.h"

using dev_test::Unit;

TEST(device_glue, coordinate_and_speed_texts) {
  struct Row {
    double lat, lon;
    const char* text;
  };
  const Row rows[] = {
      {3203.5, 3447.25, "32 03 30.00000 N 034 47 15.00000 E "},
      {-3203.5, 3447.25, "32 03 30.00000 S 034 47 15.00000 E "},
      {3203.5, -12311.25, "32 03 30.00000 N 123 11 15.00000 W "},
      {-4916.5, -12311.25, "49 16 30.00000 S 123 11 15.00000 W "},
      {0.0, 0.0, "00 00 0.00000 N 000 00 0.00000 E "},
  };
  for (const auto& r : rows) {
    char text[GPS_COORD_TEXT];
    EXPECT_EQ(get_cordinate_gps_string(r.lat, r.lon, 0, text), 0);
    EXPECT_STREQ(text, r.text);
  }
  char speed[GPS_SPEED_TEXT];
  get_gps_speed_string(5.5, 0, speed);
  EXPECT_STREQ(speed, "5.500000 KT ");
  get_gps_speed_string(1e300, 0, speed);  // bounded
  EXPECT_LT(strlen(speed), sizeof speed);
}

TEST(device_glue, link_quality_index) {
  Unit u;
  qbrx_imp imp;
  auto set_table = [&](int table, std::vector<int> snr) {
    for (int r = 0; r < 6; ++r)
      u.cfg->at<mh_encoding_quality>(SLOT_mh_encoding_quality + table * 6 + r)->snr = snr[r];
  };
  set_table(0, {5, 10, 15, 20, 25, 30});
  set_table(1, {5, 0, 15, 20, 25, 30});
  struct Row {
    int table, value, current, index;
  };
  const Row rows[] = {
      {0, 17, 2, 2},   // inside the band
      {0, 22, 2, 2},   // above the band, not by more than 3
      {0, 23, 2, 3},   // above by more than 3: up
      {0, 14, 2, 1},   // below the lower bound: down at once
      {0, 100, 5, 5},  // the top row stays
      {0, 3, 0, 0},    // below row 0
      {0, 40, 0, 5},   // far above row 0's band
      {1, 100, 0, 0},  // a zero row ends the table
      {0, 23, 9, 3},   // a current outside 0..5 takes the candidate
      {0, 23, -1, 3},
  };
  for (const auto& r : rows) {
    int index = -7;
    EXPECT_EQ(imp.get_current_qualty(r.table, r.value, r.current, index), 0);
    EXPECT_EQ(index, r.index) << r.table << " " << r.value << " " << r.current;
  }
  int index = -7;
  EXPECT_EQ(imp.get_current_qualty(2, 10, 0, index), -1);
  ex_qbrx_cfg = nullptr;
  EXPECT_EQ(imp.get_current_qualty(0, 10, 0, index), -1);
  ex_qbrx_cfg = u.cfg.get();
}

TEST(device_glue, pelco_d_moves_and_missing_controller) {
  Unit u;
  pty_test::PyPeer head(u.root, "/dev/ttymxc2", "");
  ASSERT_TRUE(head.ready());
  qbrx_imp imp;
  EXPECT_EQ(imp.pelcoD_control(1, 0), -1);  // no controller yet
  u.cfg->at<pelco_d>(SLOT_pelco_d)->address = 1;
  u.cfg->at<pelco_d>(SLOT_pelco_d)->uart_speed = 9600;
  imp.pelcoD_start();
  // Direction 7 is none of the six: a move with command bits 0 (default speeds).
  EXPECT_EQ(imp.pelcoD_control(1, 7), 0);
  ASSERT_TRUE(pty_test::wait_until([&] { return head.received().size() >= 14; }, 5000)) << head.received();
  EXPECT_EQ(head.received().substr(0, 14), "FF010000202041");
  EXPECT_EQ(imp.pelcoD_control(1, 4), 0);  // zoom in
  ASSERT_TRUE(pty_test::wait_until([&] { return head.received().size() >= 28; }, 5000)) << head.received();
  EXPECT_EQ(head.received().substr(14, 14), "FF010020202061");
}

TEST(device_glue, gps_status_of_a_southern_western_fix) {
  Unit u;
  u.root.write("/sys/class/gpio/export", "");
  u.root.write("/sys/class/gpio/unexport", "");
  u.root.write("/sys/class/gpio/gpio0/direction", "");
  u.root.write("/sys/class/gpio/gpio0/value", "");
  pty_test::PyPeer rx(u.root, "/dev/ttymxc1", R"PY(
LAST = [0.0]
BURST = (b'$GPRMC,225446,A,4916.5,S,12311.25,W,005.5,054.7,150324,020.3,E*68\r\n'
         b'$GPGGA,225446,4916.5,S,12311.25,W,1,08,0.9,545.4,M,46.9,M,,*47\r\n')
def on_tick():
    if time.monotonic() - LAST[0] > 0.3:
        LAST[0] = time.monotonic()
        send(BURST)
)PY");
  ASSERT_TRUE(rx.ready());
  qbrx_imp imp;
  int fix = -1, sats = -1;
  char lt[GPS_TIME_TEXT], gt[GPS_TIME_TEXT], sp[GPS_SPEED_TEXT], co[GPS_COORD_TEXT];
  // No receiver: no fix, empty texts.
  EXPECT_EQ(imp.get_gps_status(fix, sats, lt, gt, sp, co), 0);
  EXPECT_EQ(fix, 0);
  EXPECT_STREQ(co, "");
  auto* g = u.cfg->at<gps_device>(SLOT_gps_device);
  g->uart = "/dev/ttymxc1";
  g->speed = 9600;
  imp.gps_start();
  ASSERT_TRUE(pty_test::wait_until(
      [&] { return imp.get_gps_status(fix, sats, lt, gt, sp, co) == 0 && fix != 0 && sats == 8; }, 20000))
      << rx.log();
  EXPECT_STREQ(co, "49 16 30.00000 S 123 11 15.00000 W ");
  EXPECT_STREQ(sp, "5.500000 KT ");
  EXPECT_STREQ(gt, "15-March-2024 22:54:46");
  EXPECT_GT(strlen(lt), 15u);
  imp.gps_stop();
  EXPECT_EQ(imp.get_gps_status(fix, sats, lt, gt, sp, co), 0);
  EXPECT_EQ(fix, 0);
}

namespace {
raw_packet_t sap(const std::string& sdp) {
  raw_packet_t p;
  const uint8_t hdr[8] = {0x20, 0, 0, 0, 127, 0, 0, 1};
  p.bytes.assign(hdr, hdr + 8);
  const std::string type = "application/sdp";
  p.bytes.insert(p.bytes.end(), type.begin(), type.end());
  p.bytes.push_back(0);
  p.bytes.insert(p.bytes.end(), sdp.begin(), sdp.end());
  return p;
}
}  // namespace

TEST(device_glue, stan_sources_bind_to_muxes) {
  Unit u;
  qbrx_imp imp;
  std::string name = "x";
  // Empty list: the binding stays, the name is empty.
  u.cfg->at<src_stan_cam>(SLOT_src_stan_cam + 1)->src_cam_name = "gone";
  EXPECT_EQ(imp.get_stan0082_mux_cam(1, name), 0);
  EXPECT_EQ(name, "");
  EXPECT_EQ(u.cfg->at<src_stan_cam>(SLOT_src_stan_cam + 1)->src_cam_name, "gone");

  const uint32_t now = stan_now_s();
  imp.stan_discover().process_packet(sap("v=0\r\ns=b\r\nt=0 0\r\n"), now);
  imp.stan_discover().process_packet(sap("v=0\r\ns=a\r\nt=0 0\r\n"), now);
  EXPECT_EQ(imp.get_stan0082_list_count(), 2);
  ASSERT_EQ(imp.get_stan0082_list_idx(0, name), 0);
  EXPECT_EQ(name, "a");
  ASSERT_EQ(imp.get_stan0082_list_idx(1, name), 0);
  EXPECT_EQ(name, "b");
  EXPECT_EQ(imp.get_stan0082_list_idx(2, name), -1);
  EXPECT_EQ(imp.get_stan0082_list_idx(-1, name), -1);

  // A stored name that is not discovered is rebound to the first source and saved.
  EXPECT_EQ(imp.get_stan0082_mux_cam(1, name), 0);
  EXPECT_EQ(name, "a");
  EXPECT_EQ(u.cfg_value("qbrx.mux_1.src_stan_cam.src_cam_name"), "a");
  // A discovered binding stays.
  ASSERT_EQ(imp.set_stan0082_mux_cam(1, "b"), 0);
  EXPECT_EQ(imp.get_stan0082_mux_cam(1, name), 0);
  EXPECT_EQ(name, "b");
  EXPECT_EQ(u.cfg_value("qbrx.mux_1.src_stan_cam.src_cam_name"), "b");
  EXPECT_EQ(imp.get_stan0082_mux_cam(8, name), -1);
  EXPECT_EQ(imp.set_stan0082_mux_cam(8, "a"), -1);
}
