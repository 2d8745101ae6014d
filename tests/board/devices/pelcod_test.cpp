// Pelco-D driver against an emulated head on a pseudo-terminal.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "devices/pelco_d.h"
#include "pelcod_head.h"

using namespace pty_test;

TEST(pelcod_frames, commands_and_positions) {
  unit_test::TempRoot root;
  PelcoDHead head(root);
  ASSERT_TRUE(head.ready());
  pelco_d_control ptz;
  ASSERT_EQ(ptz.start("/dev/ttymxc2", 9600, 1), 1);
  // Speeds of 0 go out as 0x20 each, and the checksum is 01 + 04 + 20 + 20 = 0x45.
  ptz.control_pelco_d_cmd(1, pelcod::PAN_LEFT, 0, 0);
  ptz.control_pelco_d_cmd(0, 0, 0, 0);
  ptz.pelcod_set_pan(0.5f);
  // Both out-of-range tilts are expected at the ends of the range: 1.7 gives 0x2328 = 9000 and
  // -3.0 gives 0 instead of wrapping in the 16-bit field.
  ptz.pelcod_set_tilt(1.7f);
  ptz.pelcod_set_tilt(-3.0f);
  ptz.pelcod_set_preset(0x07, 12);
  ptz.control_pelco_d_cmd(1, pelcod::ZOOM_IN | pelcod::TILT_DOWN, 0xFF, 0xFF);
  const std::vector<std::string> want = {
      "FF010004202045", "FF010000000001", "FF01004B232897", "FF01004D232899",
      "FF01004D00004E", "FF010007000C14", "FF010030FFFF2F",  // 1+0x30+0xFF+0xFF keeps its low byte
  };
  ASSERT_TRUE(wait_until([&] { return head.frames().size() >= want.size(); }, 10000));
  EXPECT_EQ(head.frames(), want);
  ptz.stop();

  // Another address.
  ASSERT_EQ(ptz.start("/dev/ttymxc2", 2400, 7), 1);
  ptz.stop_moving();
  // The head's log survives the driver's restart, so the new frame is counted on top of the
  // earlier ones.
  ASSERT_TRUE(wait_until([&] { return head.frames().size() == want.size() + 1; }, 10000));
  EXPECT_EQ(head.frames().back(), "FF070000000007");
}

TEST(pelcod_frames, frames_go_out_at_least_5_ms_apart) {
  unit_test::TempRoot root;
  PelcoDHead head(root);
  ASSERT_TRUE(head.ready());
  pelco_d_control ptz;
  ASSERT_EQ(ptz.start("/dev/ttymxc2", 9600, 1), 1);
  constexpr int n = 20;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) ptz.stop_moving();
  ASSERT_TRUE(wait_until([&] { return head.frames().size() == n; }, 10000));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  // 20 frames have 19 gaps, so at 5 ms each the minimum is 95 ms. Only a lower bound is checked,
  // because the measured time also includes delivery and polling.
  EXPECT_GE(ms, (n - 1) * pelcod::SEND_SPACING_MS);
}

TEST(pelcod_frames, homing_returns_at_once_and_keeps_its_timing) {
  unit_test::TempRoot root;
  PelcoDHead head(root);
  ASSERT_TRUE(head.ready());
  std::atomic<int64_t> now{1000};
  // The driver reads this fake millisecond clock through a reference, so now is declared first and
  // outlives ptz.
  pelco_d_control ptz([&] { return now.load(); });
  ASSERT_EQ(ptz.start("/dev/ttymxc2", 9600, 1), 1);
  const auto t0 = std::chrono::steady_clock::now();
  // Action 2 queues the homing sequence: pan right for 20 s, stop, tilt up for 10 s, stop. The
  // call must return without waiting for any of it.
  ptz.control_pelco_d_cmd(2, 0, 0, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));

  ASSERT_TRUE(wait_until([&] { return head.frames().size() == 1; }, 10000));
  EXPECT_EQ(head.frames()[0], "FF010002202043");  // pan right
  // One millisecond short of the pan's end. The real sleep gives the writer time to send a stop
  // too early, which the count would show.
  now = 1000 + 19999;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(head.frames().size(), 1u);
  now = 1000 + 20000;
  ASSERT_TRUE(wait_until([&] { return head.frames().size() == 3; }, 10000));
  EXPECT_EQ(head.frames()[1], "FF010000000001");  // stop
  EXPECT_EQ(head.frames()[2], "FF010008202049");  // tilt up
  now = 1000 + 29999;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(head.frames().size(), 3u);
  // The tilt starts at 20000 and lasts 10000, so its stop is due at 30000 after the start.
  now = 1000 + 30000;
  ASSERT_TRUE(wait_until([&] { return head.frames().size() == 4; }, 10000));
  EXPECT_EQ(head.frames()[3], "FF010000000001");

  // A timed move: its stop follows after the duration.
  ptz.start_moving(pelcod::PAN_LEFT, 0x10, 0x11, 500);
  ASSERT_TRUE(wait_until([&] { return head.frames().size() == 5; }, 10000));
  // The move began with the fake clock at 31000, so its 500 ms end at 31500.
  now = 1000 + 30000 + 500;
  ASSERT_TRUE(wait_until([&] { return head.frames().size() == 6; }, 10000));
  EXPECT_EQ(head.frames()[4], "FF010004101126");
  EXPECT_EQ(head.frames()[5], "FF010000000001");
}

TEST(pelcod_frames, unopenable_port_and_restart) {
  unit_test::TempRoot root;
  pelco_d_control ptz;
  // No head exists yet, so the port cannot be opened.
  EXPECT_EQ(ptz.start("/dev/ttymxc2", 9600, 1), -1);
  ptz.stop_moving();
  EXPECT_EQ(ptz.queued(), 1u);  // kept for a later start
  // An empty command is refused with 0 and adds nothing to the queue, which is why a single frame
  // is expected further down.
  EXPECT_EQ(ptz.add_cmd_to_queue(nullptr, 0), 0);

  PelcoDHead head(root);
  ASSERT_TRUE(head.ready());
  ASSERT_EQ(ptz.start("/dev/ttymxc2", 9600, 1), 1);
  ASSERT_EQ(ptz.start("/dev/ttymxc2", 9600, 1), 1);  // the first writer is joined
  // Exactly one frame: the command held since the failed start is neither lost nor sent again by
  // the second start.
  ASSERT_TRUE(wait_until([&] { return head.frames().size() == 1; }, 10000));
  ptz.stop();
  EXPECT_EQ(open_count(head.tty()), 0);
}
