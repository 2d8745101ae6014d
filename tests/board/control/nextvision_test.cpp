// NextVision gimbal driver against an emulated gimbal on a pseudo-terminal.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>

#include "nextvision/next_vision.h"
#include "pty_peer.h"

using namespace pty_test;

namespace {

// Cuts what arrives into 20-byte frames (logged "frame <ms> <hex>") and
// sends status frames: a valid one (view byte 0, angles 0x2000 and 0x2001)
// and one with a wrong checksum and other values, in turns.
const char* k_gimbal = R"PY(
buf = b''
def status(view, bad):
    f = bytearray(20)
    f[0], f[1], f[2] = 0xB0, 0x3B, 0x77
    f[3] = 0x85
    f[4] = 0x40
    f[5] = view
    f[7] = 0x80
    f[8] = 0x80
    f[19] = sum(f[:19]) & 0xFF
    if bad:
        f[19] ^= 0x55
    return bytes(f)
last = 0
def on_rx(data):
    global buf
    buf += data
    while len(buf) >= 20:
        i = buf.find(b'\xb0\x3b')
        if i < 0:
            buf = buf[-1:]
            return
        buf = buf[i:]
        if len(buf) < 20:
            return
        log('frame', now_ms(), hexs(buf[:20]))
        buf = buf[20:]
def on_tick():
    global last
    if now_ms() - last >= 20:
        last = now_ms()
        send(status(10, True) + status(0, False))
)PY";

next_vision_cam::user_command_t zero_cmd() {
  next_vision_cam::user_command_t c;
  std::memset(&c, 0, sizeof c);
  return c;
}

}  // namespace

TEST(nextvision_frames, command_frames) {
  unsigned char f[nextvision::FRAME_SIZE];
  next_vision_cam::encode(zero_cmd(), f);
  EXPECT_EQ(to_hex(std::string(reinterpret_cast<char*>(f), 20)), "B03B7700640000000001000000000000008000" "47");

  auto c = zero_cmd();
  c.tilt_x = 0xABC;
  c.tilt_y = 0x123;
  c.tilt_mode = 2;
  next_vision_cam::encode(c, f);
  EXPECT_EQ(f[14], 0x70);
  EXPECT_EQ(f[15], 0xAB);
  EXPECT_EQ(f[16], 0x12);
  EXPECT_EQ(f[18], 0x0C);
  EXPECT_TRUE(next_vision_cam::is_valid_command(f));

  c = zero_cmd();
  c.command_code = 0x05;
  c.mode_select = 1;
  c.high_flag = 1;
  c.clear_bit2 = 1;
  c.clear_bit5 = 1;
  c.clear_bit6 = 1;
  c.flags_byte = 0x01;
  c.mode_value = 0x13;
  c.toggle_flag = 1;
  c.range_code = 2;
  c.zoom_code = 0x0B;
  next_vision_cam::encode(c, f);
  EXPECT_EQ(f[3], 0xC5);
  EXPECT_EQ(f[4], 0x01);
  EXPECT_EQ(f[5], 0x83);  // 0x13 ^ 0x10 | 2 << 6
  EXPECT_EQ(f[7], 0x60);  // (0x0B & 7) << 5
}

TEST(nextvision_frames, status_decoding) {
  unsigned char f[20] = {0xB0, 0x3B, 0x77, 0x85, 0x40, 0, 0, 0x80, 0x80};
  next_vision_cam::nv_responce_t r{};
  next_vision_cam::decode_status(f, r);
  EXPECT_EQ(r.mode, 5);
  EXPECT_EQ(r.flag, 128);
  EXPECT_DOUBLE_EQ(r.horizontal_view, 100.0);
  EXPECT_DOUBLE_EQ(r.vertical_view, 56.25);
  EXPECT_DOUBLE_EQ(r.first_angle, 180.0);
  EXPECT_NEAR(r.third_angle, -179.978, 0.001);
}

class nextvision_link : public ::testing::Test {
 protected:
  void TearDown() override { next_vision_enable(0); }
  unit_test::TempRoot root;
};

TEST_F(nextvision_link, repeats_the_command_and_reads_the_status) {
  PyPeer gimbal(root, "/dev/ttymxc0", k_gimbal);
  ASSERT_TRUE(gimbal.ready());
  next_vision_cam* cam = next_vision_enable(1);
  ASSERT_NE(cam, nullptr);
  EXPECT_EQ(next_vision_enable(1), cam);
  next_vision_cam::nv_responce_t r{};
  cam->building_user_struct(zero_cmd());
  ASSERT_TRUE(wait_until([&] { return gimbal.lines("frame").size() >= 6; }, 10000));
  auto frames = gimbal.lines("frame");
  std::vector<long> at;
  for (const auto& l : frames) {
    at.push_back(std::stol(l.substr(0, l.find(' '))));
    EXPECT_EQ(l.substr(l.find(' ') + 1), "B03B7700640000000001000000000000008000" "47");
  }
  // Repeated about every 50 ms: never faster.
  EXPECT_GE(at.back() - at.front(), 40L * static_cast<long>(at.size() - 2));

  // The status: all zero until the receiver has a valid frame, then only
  // valid frames count (the bad ones carry a view of 74.4).
  cam->ret_info_nv_cam(r);
  ASSERT_TRUE(wait_until([&] { cam->ret_info_nv_cam(r); return r.horizontal_view != 0.0; }, 10000));
  for (int i = 0; i < 20; ++i) {
    cam->ret_info_nv_cam(r);
    EXPECT_DOUBLE_EQ(r.horizontal_view, 100.0);
    EXPECT_DOUBLE_EQ(r.first_angle, 180.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string tty = gimbal.tty();
  EXPECT_EQ(open_count(tty), 2);
  next_vision_enable(0);
  EXPECT_EQ(open_count(tty), 0);
}

TEST_F(nextvision_link, another_device_serves_both_directions) {
  PyPeer gimbal(root, "/dev/ttymxc3", k_gimbal);
  ASSERT_TRUE(gimbal.ready());
  next_vision_cam* cam = next_vision_enable(1);
  cam->set_device("/dev/ttymxc3");
  cam->building_user_struct(zero_cmd());
  next_vision_cam::nv_responce_t r{};
  ASSERT_TRUE(wait_until([&] { return !gimbal.lines("frame").empty(); }, 10000));
  ASSERT_TRUE(wait_until([&] { cam->ret_info_nv_cam(r); return r.horizontal_view == 100.0; }, 10000));
}

TEST_F(nextvision_link, missing_port_sends_nothing_and_reports_zeros) {
  next_vision_cam* cam = next_vision_enable(1);
  cam->building_user_struct(zero_cmd());
  next_vision_cam::nv_responce_t r;
  std::memset(&r, 0xAA, sizeof r);
  cam->ret_info_nv_cam(r);
  EXPECT_EQ(r.mode, 0);
  EXPECT_EQ(r.horizontal_view, 0.0);
}
