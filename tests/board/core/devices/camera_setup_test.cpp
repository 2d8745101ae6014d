// Camera set-up in dry mode (exact module commands, capture-device switches)
// and the VISCA link against an emulated block camera on a pseudo-terminal.
#include <gtest/gtest.h>

#include <fstream>

#include "camera_setup.h"
#include "cfg_records.h"
#include "cfg_side_records.h"
#include "devices_fixture.h"
#include "pty_peer.h"
#include "sonyb_dev.h"

using dev_test::take_cap_calls;
using dev_test::Unit;

namespace {

const char* k_catalogue = R"(
camera = {
  board1 = {
    board_name = "test";
    board_id = 1;
    csi0 = { count = 2; cam1 = "sonyblock"; cam2 = "imx219"; };
    csi1 = { count = 1; cam1 = "imx219"; };
  };
  sonyblock = { driver_name = "sonyb_drv.ko"; type = 1; };
  imx219 = { driver_name = "imx219_drv.ko"; type = 2; };
};
)";

std::vector<std::pair<std::string, std::string>> catalogue_files() {
  return {{"/proc/device-tree/drova_board_info/board-id", std::string("\0\0\0\1", 4)}, {"/camera2.cfg", k_catalogue}};
}

void select(Unit& u, int csi1, int csi2) {
  auto* cs = u.cfg->at<camera_setup>(SLOT_camera_setup);
  cs->csi1 = csi1;
  cs->csi2 = csi2;
}

using caps = std::vector<std::pair<int, int>>;

}  // namespace

TEST(camera_setup, selections_give_exact_module_commands_and_capture_switches) {
  Unit u(catalogue_files());
  ASSERT_EQ(u.cfg->at<camera_config>(SLOT_camera_config)->cameras[0].size(), 2u);
  auto* g0 = u.cfg->at<generic_camera>(SLOT_generic_camera);
  g0->width = 1920;
  g0->height = 1080;
  g0->cap_width = 1280;  // the capture size wins when set
  g0->cap_height = 720;
  g0->fps = 30;
  g0->mode = 1;
  g0->toshiba_reg4 = 0x1ab;
  g0->interface = 2;
  g0->lanes = 4;
  g0->reset_gpio = 5;
  g0->power_gpio = 6;
  g0->switch_gpio = 7;
  auto* g1 = u.cfg->at<generic_camera>(SLOT_generic_camera + 1);
  g1->width = 640;
  g1->height = 480;
  g1->cap_width = 0;  // no capture size: the sensor size
  g1->cap_height = 0;
  g1->fps = 25;
  g1->mode = g1->interface = g1->lanes = g1->toshiba_reg4 = 0;
  g1->reset_gpio = g1->power_gpio = g1->switch_gpio = 0;
  const std::string r = u.root.path();
  const std::string generic0 = "insmod " + r +
                               "/generic_drv.ko g_csi=0 g_width=1280 g_height=720 g_fps=30 g_mode=1 g_toshiba=0x1ab "
                               "g_interface=2 g_lanes=4 g_reset_gpio=5 g_power_gpio=6 g_switch_gpio=7";
  const std::string generic1 = "insmod " + r +
                               "/generic_drv.ko g_csi=1 g_width=640 g_height=480 g_fps=25 g_mode=0 g_toshiba=0x0 "
                               "g_interface=0 g_lanes=0 g_reset_gpio=0 g_power_gpio=0 g_switch_gpio=0";

  struct Step {
    int csi1, csi2;
    std::vector<std::string> cmds;
    caps cap;
  };
  const Step steps[] = {
      // Generic on port 0 (index = list length), none on port 1: the bridge
      // and media modules once, then the generic driver for port 0 only.
      {2, -1,
       {"insmod " + r + "/mipi_bridge_drv.ko", "modprobe imx8-media-dev.ko", "modprobe uvcvideo", generic0},
       {{0, 0}, {1, 0}, {0, 1}}},
      // Unchanged selections: nothing at all.
      {2, -1, {}, {}},
      // A value beyond the list on port 1 is still "no camera": unchanged.
      {2, 9, {}, {}},
      // The same catalogue driver on both ports: one load.
      {1, 0, {"rmmod " + r + "/generic_drv.ko", "insmod " + r + "/imx219_drv.ko cam1=1 cam2=1"},
       {{0, 0}, {1, 0}, {0, 1}, {1, 1}}},
      // Catalogue on port 1 only.
      {-1, 0, {"rmmod imx219_drv.ko", "insmod " + r + "/imx219_drv.ko cam1=0 cam2=1"}, {{0, 0}, {1, 0}, {1, 1}}},
      // Generic on both ports: port 0 gets the generic driver, port 1 none.
      {2, 1, {"rmmod imx219_drv.ko", generic0}, {{0, 0}, {1, 0}, {0, 1}, {1, 1}}},
      // Different drivers: port 0's load, then port 1's.
      {1, 1, {"rmmod " + r + "/generic_drv.ko", "insmod " + r + "/imx219_drv.ko cam1=1 cam2=0", generic1},
       {{0, 0}, {1, 0}, {0, 1}, {1, 1}}},
  };
  int i = 0;
  for (const auto& s : steps) {
    select(u, s.csi1, s.csi2);
    setup_cameras();
    EXPECT_EQ(u.take_cmds(), s.cmds) << "step " << i;
    EXPECT_EQ(take_cap_calls(), s.cap) << "step " << i;
    ++i;
  }
  term_cameras();
  EXPECT_EQ(u.take_cmds(), (std::vector<std::string>{"rmmod imx219_drv.ko", "rmmod " + r + "/generic_drv.ko",
                                                     "rmmod " + r + "/mipi_bridge_drv.ko",
                                                     "modprobe -r imx8-media-dev.ko", "modprobe -r uvcvideo"}));
  EXPECT_EQ(take_cap_calls(), (caps{{0, 0}, {1, 0}}));
  // Nothing loaded any more: a second term does nothing, a new set-up starts over.
  term_cameras();
  EXPECT_TRUE(u.take_cmds().empty());
  select(u, -1, -1);
  setup_cameras();
  EXPECT_EQ(u.take_cmds().size(), 3u);
  term_cameras();
  u.take_cmds();
}

TEST(camera_setup, missing_selection_record_loads_only_the_bridge) {
  Unit u(catalogue_files());
  ex_qbrx_cfg = nullptr;
  setup_cameras();
  const auto cmds = u.take_cmds();
  EXPECT_EQ(cmds.size(), 3u);
  EXPECT_TRUE(take_cap_calls().empty());
  ex_qbrx_cfg = u.cfg.get();
  term_cameras();
}

namespace {

// A block camera: answers the address-set ping, acknowledges and completes
// commands, and answers the video-format inquiry with code 7. On a format
// write it logs how many records the capture device held at that moment.
std::string camera_body(const std::string& sonyb) {
  return "SONYB = '" + sonyb + R"PY('
buf = b''
def on_rx(data):
    global buf
    buf += data
    while b'\xff' in buf:
        i = buf.index(b'\xff')
        msg, buf = buf[:i + 1], buf[i + 1:]
        log('rx', now_ms(), hexs(msg))
        if msg == bytes.fromhex('883001FF'):
            send(bytes.fromhex('883002FF'))
        elif msg == bytes.fromhex('8109042472FF'):
            send(bytes.fromhex('90500007FF'))
        else:
            if msg[:5] == bytes.fromhex('8101042472'):
                log('records', os.path.getsize(SONYB) // 28)
            send(bytes.fromhex('9041FF'))
            send(bytes.fromhex('9051FF'))
)PY";
}

bool same(const sonyb_format_t& r, int w, int h, int fps) {
  return r.enable == 1 && r.width == w && r.height == h && r.fps == fps && r.rsv[0] == 0 && r.rsv[1] == 0 &&
         r.rsv[2] == 0;
}

}  // namespace

TEST(camera_setup, visca_link_polls_format_and_passes_commands_through) {
  Unit u(catalogue_files());
  u.root.write("/dev/sonyb0", "");
  pty_test::PyPeer cam(u.root, "/dev/ttymxc2", camera_body(u.root.at("/dev/sonyb0")));
  ASSERT_TRUE(cam.ready());

  char reply[camset::REPLY_SIZE];
  // Port 0's camera is the block camera: the link comes up on its own thread.
  select(u, 0, -1);
  setup_cameras();
  // The poller's inquiry (code 7) reprograms the capture device.
  ASSERT_TRUE(pty_test::wait_until([&] { return sonyb_sim_records("/dev/sonyb0").size() == 1; }, 30000))
      << cam.log();
  EXPECT_TRUE(same(sonyb_sim_records("/dev/sonyb0")[0], 1920, 1080, 30));
  ASSERT_TRUE(sony_link_ready());

  // A format write: the capture device first, then the command, then the apply command.
  char write_cmd[] = "8101042472000AFF";
  ASSERT_EQ(sony_reply(write_cmd, reply), 0);
  EXPECT_STREQ(reply, "9041FF");
  auto recs = sonyb_sim_records("/dev/sonyb0");
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_TRUE(same(recs[1], 1280, 720, 60));
  ASSERT_TRUE(pty_test::wait_until([&] { return !cam.lines("records").empty(); }, 5000));
  EXPECT_EQ(cam.lines("records").front(), "2");
  ASSERT_TRUE(pty_test::wait_until(
      [&] { return cam.received().find("8101042472000AFF8101041903FF") != std::string::npos; }, 5000))
      << cam.received();

  // Too short to hold the code: refused, nothing sent, nothing read beyond it.
  char short_cmd[] = "8101042472";
  const size_t before = cam.received().size();
  EXPECT_EQ(sony_reply(short_cmd, reply), -1);
  EXPECT_STREQ(reply, "");
  // An ordinary command is answered.
  char zoom[] = "8101040702FF";
  EXPECT_EQ(sony_reply(zoom, reply), 0);
  EXPECT_STREQ(reply, "9041FF");
  EXPECT_EQ(cam.received().substr(before), "8101040702FF");

  // An unsupported code is only logged: no record.
  set_sb_format(0x05);
  EXPECT_EQ(sonyb_sim_records("/dev/sonyb0").size(), 2u);

  // Another selection destroys the link.
  select(u, 1, -1);
  setup_cameras();
  EXPECT_FALSE(sony_link_ready());
  EXPECT_EQ(sony_reply(zoom, reply), -1);
  term_cameras();
}

TEST(camera_setup, link_without_camera_answers_at_once_and_stops_its_probe) {
  Unit u;
  pty_test::PyPeer silent(u.root, "/dev/ttymxc2", "");
  ASSERT_TRUE(silent.ready());
  char reply[camset::REPLY_SIZE];
  char cmd[] = "81090400FF";
  sony_task_enable(1);  // the probe runs on the link's thread: the caller goes on at once
  ASSERT_TRUE(pty_test::wait_until([&] { return !silent.lines("rx").empty(); }, 10000));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(sony_reply(cmd, reply), -1);  // still probing: no wait for the camera
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  sony_task_enable(0);  // ends the probe
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  EXPECT_FALSE(sony_link_ready());
  EXPECT_EQ(pty_test::open_count(silent.tty()), 0);
}

TEST(camera_setup, capture_device_absent_gets_nothing) {
  Unit u;
  set_sb_format(7);
  EXPECT_FALSE(u.root.exists("/dev/sonyb0"));
}
