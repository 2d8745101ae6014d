// VISCA block camera link against an emulated camera on a pseudo-terminal.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "devices/sonyblock.h"
#include "pty_peer.h"

using namespace pty_test;

namespace {

// A camera that answers the address-set ping only at 9600 bit/s, acknowledges
// and completes every command (then sends a broadcast), and answers two
// inquiries: the zoom position (after a stray completion and a broadcast) and
// a power inquiry preceded by garbage bytes.
const char* k_camera = R"PY(
buf = b''
def on_rx(data):
    global buf
    buf += data
    while b'\xff' in buf:
        i = buf.index(b'\xff')
        msg, buf = buf[:i + 1], buf[i + 1:]
        at9600 = ospeed() == termios.B9600
        log('rx', now_ms(), hexs(msg))
        log('speed', 9600 if at9600 else ospeed())
        if msg == bytes.fromhex('883001FF'):
            if at9600:
                send(bytes.fromhex('883002FF'))
        elif msg == bytes.fromhex('8109042472FF'):
            send(bytes.fromhex('9051FF883002FF'))
            send(bytes.fromhex('9050000AFF'))
        elif msg == bytes.fromhex('81090400FF'):
            send(bytes.fromhex('0012347F'))
            send(bytes.fromhex('905002FF'))
        elif msg[:4] == bytes.fromhex('81010407'):
            send(bytes.fromhex('883002FF'))
        else:
            send(bytes.fromhex('9041FF'))
            send(bytes.fromhex('9051FF883002FF'))
)PY";

const char* k_silent = R"PY(
)PY";

}  // namespace

TEST(visca_text, conversions) {
  struct Row {
    const char* text;
    bool hex;
    std::string bytes;
  };
  const Row rows[] = {
      {"81 01 04 38 02 ff", true, std::string("\x81\x01\x04\x38\x02\xFF", 6)},
      {"8109042472FF", true, std::string("\x81\x09\x04\x24\x72\xFF", 6)},
      {"", false, ""},
      {"81G1", false, "81G1"},
      {"810", true, "810"},  // odd digit count: unchanged
      {"\xC3\xA9", false, "\xC3\xA9"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(sonyblock::is_hex_string(r.text), r.hex) << r.text;
    EXPECT_EQ(sonyblock::hex2visca(r.text), r.bytes) << r.text;
  }
  EXPECT_EQ(sonyblock::visca2hex(std::string("\x90\x50\x00\x0A\xFF", 5)), "9050000AFF");
  EXPECT_TRUE(sonyblock::is_visca_complete(std::string("\x90\x41\xFF", 3)));
  EXPECT_FALSE(sonyblock::is_visca_complete(std::string("\x41\xFF", 2)));
}

TEST(visca_text, answers_each_command_accepts) {
  const std::string zoom = sonyblock::hex2visca("8101040702FF");
  const std::string inquiry = sonyblock::hex2visca("8109042472FF");
  const std::string other = sonyblock::hex2visca("8101043802FF");
  struct Row {
    const std::string* cmd;
    const char* msg;
    bool ok;
  };
  const Row rows[] = {
      {&zoom, "883002FF", false},   {&zoom, "9041FF", true},        {&zoom, "9051FF", true},
      {&zoom, "906002FF", true},    {&inquiry, "9051FF", false},    {&inquiry, "9041FF", false},
      {&inquiry, "883002FF", false}, {&inquiry, "9050000AFF", true}, {&inquiry, "906002FF", true},
      {&other, "9041FF", true},     {&other, "883002FF", true},
  };
  for (const auto& r : rows)
    EXPECT_EQ(sonyblock::accepts(*r.cmd, sonyblock::hex2visca(r.msg)), r.ok)
        << sonyblock::visca2hex(*r.cmd) << " <- " << r.msg;
}

TEST(visca_text, assembler_skips_garbage_and_overlong) {
  visca_assembler a;
  std::string in = std::string("\x00\x12\x34", 3) + std::string("\x90\x50\x02\xFF", 4) +
                   std::string(16, '\x90') + std::string("\x88\x30\x02\xFF", 4);
  std::vector<std::string> got;
  for (unsigned char c : in) {
    std::string m;
    if (a.push(c, m)) got.push_back(sonyblock::visca2hex(m));
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "905002FF");
  EXPECT_EQ(got[1], "883002FF");
  EXPECT_GE(a.dropped(), 4u);
}

TEST(visca_link, probes_starts_and_answers_each_query) {
  unit_test::TempRoot root;
  PyPeer cam(root, "/dev/ttymxc2", k_camera);
  ASSERT_TRUE(cam.ready());
  sonyblock link("/dev/ttymxc2");
  ASSERT_EQ(link.start(), 0);
  EXPECT_EQ(link.speed(), 9600);

  // One ping at 115200 (unanswered), one at 9600 (answered), then the nine
  // start-up commands in order.
  std::vector<std::string> rx;
  for (const auto& l : cam.lines("rx")) rx.push_back(l.substr(l.find(' ') + 1));
  std::vector<std::string> speeds = cam.lines("speed");
  ASSERT_GE(rx.size(), 2u + sonyblock::CMD_RESTART_COUNT);
  EXPECT_EQ(rx[0], "883001FF");
  EXPECT_NE(speeds[0], "9600");
  EXPECT_EQ(rx[1], "883001FF");
  EXPECT_EQ(speeds[1], "9600");
  for (int i = 0; i < sonyblock::CMD_RESTART_COUNT; ++i) EXPECT_EQ(rx[2 + i], sonyblock::cmd_restart[i]);

  // A completion and a broadcast are queued from the last start-up command;
  // the inquiry still gets its own reply.
  std::string reply;
  EXPECT_TRUE(link.query_msg("8109042472FF", reply, 1000));
  EXPECT_EQ(reply, "9050000AFF");

  // Text with spaces and lower case goes out as bytes; the answer is its own ack.
  EXPECT_TRUE(link.query_msg("81 01 04 38 02 ff", reply, 1000));
  EXPECT_EQ(reply, "9041FF");
  auto count = [&](const std::string& hex) {
    int n = 0;
    for (const auto& l : cam.lines("rx")) n += l.substr(l.find(' ') + 1) == hex;
    return n;
  };
  EXPECT_EQ(count("8101043802FF"), 2);  // once at start-up, once now

  // Garbage before a reply is skipped.
  EXPECT_TRUE(link.query_msg("81090400FF", reply, 1000));
  EXPECT_EQ(reply, "905002FF");

  // A zoom command does not take a broadcast for its answer.
  EXPECT_FALSE(link.query_msg("8101040702FF", reply, 300));
  EXPECT_EQ(reply, "");

  // Not hexadecimal: nothing is sent.
  const std::string before = cam.received();
  EXPECT_FALSE(link.query_msg("hello", reply, 100));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(cam.received(), before);
  link.stop();
}

TEST(visca_link, stop_ends_start_against_a_silent_camera) {
  unit_test::TempRoot root;
  PyPeer cam(root, "/dev/ttymxc2", k_silent);
  ASSERT_TRUE(cam.ready());
  sonyblock link("/dev/ttymxc2");
  std::atomic<int> rc{1};
  std::atomic<bool> done{false};
  std::thread t([&] {
    rc = link.start();
    done = true;
  });
  // Let it probe for a while.
  ASSERT_TRUE(wait_until([&] { return cam.lines("rx").size() >= 2; }, 10000));
  const auto t0 = std::chrono::steady_clock::now();
  link.stop();
  ASSERT_TRUE(wait_until([&] { return done.load(); }, 5000));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  t.join();
  EXPECT_EQ(rc, -1);
  EXPECT_LT(ms, 1500);
  EXPECT_EQ(open_count(cam.tty()), 0);
}

TEST(visca_link, missing_device_fails_without_waiting_for_a_camera) {
  unit_test::TempRoot root;
  sonyblock link("/dev/ttymxc2");
  std::string reply;
  EXPECT_FALSE(link.query_msg("8109042472FF", reply, 100));
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    link.stop();
  });
  EXPECT_EQ(link.start(), -1);
  stopper.join();
}
