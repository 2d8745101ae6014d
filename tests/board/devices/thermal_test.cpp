// Thermal core commands against an emulated core on a pseudo-terminal.
#include <gtest/gtest.h>

#include <chrono>

#include "devices/lightpath.h"
#include "pty_peer.h"

using namespace pty_test;

namespace {

// Logs each frame and answers it with as many bytes as the file "answer_len"
// beside the log says (6 when missing).
const char* k_core = R"PY(
def on_rx(data):
    log('rx', now_ms(), hexs(data))
    n = 6
    try:
        with open(os.path.join(os.path.dirname(logpath), 'answer_len')) as f:
            n = int(f.read())
    except OSError:
        pass
    if n:
        send(bytes([0x01, data[1] if len(data) > 1 else 0, 0x02, 0x00, 0x00, 0x00])[:n])
)PY";

std::string frame_hex(unsigned char code, bool arg, int value) {
  const auto f = lightpath_frame(code, arg, value);
  return to_hex(std::string(f.begin(), f.end()));
}

}  // namespace

TEST(thermal_frames, table) {
  struct Row {
    unsigned char code;
    bool arg;
    int value;
    const char* hex;
  };
  const Row rows[] = {
      {thermal::CMD_NUC, true, 0x0ABC, "0127020ABC10"},
      {thermal::CMD_MANUAL_GAIN, true, 300, "013202012C9E"},
      {thermal::CMD_BLACK_HOT, false, 0, "012800D7"},
      {thermal::CMD_WHITE_HOT, false, 0, "012900D6"},
      {thermal::CMD_NUC, true, 0x1ABCD, "012702ABCD5E"},  // low 16 bits only
  };
  for (const auto& r : rows) EXPECT_EQ(frame_hex(r.code, r.arg, r.value), r.hex);
}

class thermal_core : public ::testing::Test {
 protected:
  void TearDown() override { lightpath_stop(); }
  unit_test::TempRoot root;
};

TEST_F(thermal_core, commands_reach_the_core_and_six_bytes_succeed) {
  PyPeer core(root, "/dev/ttyUSB0", k_core);
  ASSERT_TRUE(core.ready());
  EXPECT_EQ(lightpath_nuc(0x0ABC), 0);
  EXPECT_EQ(lightpath_manual_gain(300), 0);
  EXPECT_EQ(lightpath_black_hot_polarity(), 0);
  EXPECT_EQ(lightpath_white_hot_polarity(), 0);
  EXPECT_EQ(lightpath_gain_bias(0x10005), 0);
  EXPECT_EQ(core.received(), "0127020ABC10" "013202012C9E" "012800D7" "012900D6" + frame_hex(0x82, true, 5));
  // The port is closed between commands.
  EXPECT_EQ(open_count(core.tty()), 0);
}

TEST_F(thermal_core, short_answer_fails_within_the_caller_wait_and_stop_ends_it) {
  PyPeer core(root, "/dev/ttyUSB0", k_core);
  ASSERT_TRUE(core.ready());
  root.write("/peer/dev/ttyUSB0/answer_len", "5");
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(lightpath_manual_level(7), -1);
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, std::chrono::milliseconds(thermal::CALLER_WAIT_MS - 100));
  EXPECT_LT(waited, std::chrono::milliseconds(thermal::CALLER_WAIT_MS + 2000));
  // The worker still waits for the sixth byte with the port open.
  EXPECT_EQ(open_count(core.tty()), 1);
  const auto t1 = std::chrono::steady_clock::now();
  lightpath_stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::milliseconds(2000));
  EXPECT_EQ(open_count(core.tty()), 0);

  // A later command starts a new worker.
  root.write("/peer/dev/ttyUSB0/answer_len", "6");
  EXPECT_EQ(lightpath_ice_mode_high_freq_threshold(1), 0);
}

TEST_F(thermal_core, missing_device_fails) { EXPECT_EQ(lightpath_nuc(1), -1); }
