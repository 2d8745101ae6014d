// NextVision gimbal driver against an emulated gimbal on a pseudo-terminal.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>

#include "devices/next_vision.h"
#include "nextvision_gimbal.h"

using namespace pty_test;

namespace {

// Every field and padding byte starts at 0, so a test sets just the fields it checks and whatever
// differs from the baseline frame comes from them.
next_vision_cam::user_command_t zero_cmd() {
  next_vision_cam::user_command_t c;
  std::memset(&c, 0, sizeof c);
  return c;
}

}  // namespace

TEST(nextvision_frames, command_frames) {
  unsigned char f[nextvision::FRAME_SIZE];
  next_vision_cam::encode(zero_cmd(), f);
  // The last byte is the low byte of the sum of the other 19: B0 + 3B + 77 + 64 + 01 + 80 = 0x247,
  // so 0x47.
  EXPECT_EQ(to_hex(std::string(reinterpret_cast<char*>(f), 20)), "B03B7700640000000001000000000000008000" "47");

  auto c = zero_cmd();
  c.tilt_x = 0xABC;
  c.tilt_y = 0x123;
  c.tilt_mode = 2;
  next_vision_cam::encode(c, f);
  // The 12-bit tilt values are split across bytes: the upper eight bits of 0xABC and 0x123 fill
  // bytes 15 and 16, and the low nibble 0xC of tilt_x ends up in byte 18.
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
  // This byte is 0x64 in the all-zero command, which is bits 2, 5 and 6. The three clear flags
  // take those bits away and flags_byte adds 0x01.
  EXPECT_EQ(f[4], 0x01);
  EXPECT_EQ(f[5], 0x83);  // 0x13 ^ 0x10 | 2 << 6
  EXPECT_EQ(f[7], 0x60);  // (0x0B & 7) << 5
}

TEST(nextvision_frames, status_decoding) {
  unsigned char f[20] = {0xB0, 0x3B, 0x77, 0x85, 0x40, 0, 0, 0x80, 0x80};
  next_vision_cam::nv_responce_t r{};
  next_vision_cam::decode_status(f, r);
  EXPECT_EQ(r.mode, 5);
  // The flag keeps its bit weight: 0x85 splits into mode 5 and 0x80, so a set flag reads 128, not
  // 1.
  EXPECT_EQ(r.flag, 128);
  EXPECT_DOUBLE_EQ(r.horizontal_view, 100.0);
  // The vertical view is 9/16 of the horizontal one: 100 * 9 / 16 = 56.25.
  EXPECT_DOUBLE_EQ(r.vertical_view, 56.25);
  EXPECT_DOUBLE_EQ(r.first_angle, 180.0);
  EXPECT_NEAR(r.third_angle, -179.978, 0.001);
}

class nextvision_link : public ::testing::Test {
 protected:
  // The driver is reached through a global switch, so it is turned off here even when an ASSERT
  // ends the test early; otherwise the next test would inherit a running instance.
  void TearDown() override { next_vision_enable(0); }
  unit_test::TempRoot root;
};

TEST_F(nextvision_link, repeats_the_command_and_reads_the_status) {
  NextVisionGimbal gimbal(root, "/dev/ttymxc0", true);
  ASSERT_TRUE(gimbal.ready());
  next_vision_cam* cam = next_vision_enable(1);
  ASSERT_NE(cam, nullptr);
  EXPECT_EQ(next_vision_enable(1), cam);
  next_vision_cam::nv_responce_t r{};
  cam->building_user_struct(zero_cmd());
  ASSERT_TRUE(wait_until([&] { return gimbal.frames().size() >= 6; }, 10000));
  // One snapshot serves the checks below, as frames keep arriving. With 6 frames the spacing bound
  // is 40 * (6 - 2) = 160 ms, well under the 250 ms of five 50 ms gaps.
  const auto frames = gimbal.frames();
  for (const auto& f : frames) EXPECT_EQ(f.hex, "B03B7700640000000001000000000000008000" "47");
  // Repeated about every 50 ms: never faster.
  EXPECT_GE(frames.back().ms - frames.front().ms, 40L * static_cast<long>(frames.size() - 2));
  // The gimbal reads back a command with every field 0.
  EXPECT_EQ(gimbal.commands().front(),
            "mode_select=0 zoom_code=0 command_code=0 tilt_x=0 tilt_y=0 flags_byte=0 tilt_mode=0 high_flag=0 "
            "toggle_flag=0 mode_value=0 range_code=0 clear_bit6=0 clear_bit5=0 clear_bit2=0");
  EXPECT_TRUE(gimbal.bad().empty());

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
  // The count after disabling is read with no wait, so next_vision_enable(0) has to close both
  // descriptors before it returns.
  EXPECT_EQ(open_count(tty), 2);
  next_vision_enable(0);
  EXPECT_EQ(open_count(tty), 0);
}

TEST_F(nextvision_link, another_device_serves_both_directions) {
  NextVisionGimbal gimbal(root, "/dev/ttymxc3", true);
  ASSERT_TRUE(gimbal.ready());
  next_vision_cam* cam = next_vision_enable(1);
  cam->set_device("/dev/ttymxc3");
  cam->building_user_struct(zero_cmd());
  next_vision_cam::nv_responce_t r{};
  // Each wait proves one direction: frames at the gimbal show the sender uses the new device, and
  // a decoded view shows the receiver does.
  ASSERT_TRUE(wait_until([&] { return !gimbal.frames().empty(); }, 10000));
  ASSERT_TRUE(wait_until([&] { cam->ret_info_nv_cam(r); return r.horizontal_view == 100.0; }, 10000));
}

TEST_F(nextvision_link, missing_port_sends_nothing_and_reports_zeros) {
  next_vision_cam* cam = next_vision_enable(1);
  cam->building_user_struct(zero_cmd());
  next_vision_cam::nv_responce_t r;
  // The 0xAA fill makes the zeros below meaningful: they can only come from the call writing the
  // struct.
  std::memset(&r, 0xAA, sizeof r);
  cam->ret_info_nv_cam(r);
  EXPECT_EQ(r.mode, 0);
  EXPECT_EQ(r.horizontal_view, 0.0);
}
