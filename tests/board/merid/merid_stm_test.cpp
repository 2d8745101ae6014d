// The microcontroller link against a python3 emulator of the microcontroller
// (its own frame code) on the pseudo-terminal at "/dev/ttymxc2".
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "merid/merid_stm.h"
#include "merid_test_util.h"

using namespace merid_test;
using pty_test::PyPeer;
using unit_test::wait_until;

namespace {

class StmLink : public ::testing::Test {
 protected:
  void start(const std::string& handle) {
    peer = std::make_unique<PyPeer>(root, "/dev/ttymxc2", stm_body(handle));
    ASSERT_TRUE(peer->ready()) << peer->log();
    stm = std::make_unique<MeridSTM>(nullptr);
  }
  std::vector<std::string> requests() const { return peer->lines("req"); }
  unit_test::TempRoot root;
  std::unique_ptr<PyPeer> peer;
  std::unique_ptr<MeridSTM> stm;
};

TEST_F(StmLink, RequestsCarryTheirExactBytes) {
  start(kEchoHandle);
  std::vector<uint8_t> d252(252, 0x11);
  struct row {
    const char* what;
    std::function<int(MeridSTM&)> call;
    const char* frame;  // what the microcontroller must receive
  } rows[] = {
      {"empty schedule", [](MeridSTM& s) { return s.updateSchedule(nullptr, 0); }, "A578D300"},
      {"schedule record",
       [](MeridSTM& s) {
         unsigned char r[6] = {7, 13, 45, 15, 6, 26};
         return s.updateSchedule(r, 6);
       },
       "A5EED306070D2D0F061A"},
      {"accelerometer 1/150", [](MeridSTM& s) { return s.setAccelerometer(1, 150); }, "A51FE00319FF7F"},
      {"accelerometer 0/1", [](MeridSTM& s) { return s.setAccelerometer(0, 1); }, "A59EE003090D00"},
      {"clear events 5", [](MeridSTM& s) { return s.clearEvents(5); }, "A583E301FA"},
      {"rtc 10:20:30 15/6/26", [](MeridSTM& s) { return s.updateRTC(10, 20, 30, 15, 6, 26); }, "A5EAD4060F061A0A141E"},
      {"events bits", [](MeridSTM& s) { return s.updateEventsBits(1); }, "A583DC0101"},
      {"external power", [](MeridSTM& s) { return s.setExtPower(1, 0, 1); }, "A588DE03010001"},
      {"modem on", [](MeridSTM& s) { return s.enableModem(1); }, "A586DF0101"},
      {"gpio", [](MeridSTM& s) { return s.setGPIO(1, 2, 3, 4); }, "A597E40401020304"},
      {"gpio trigger", [](MeridSTM& s) { return s.setGPIOTrigger(2, 1); }, "A58FE5020201"},
      {"shutdown", [](MeridSTM& s) { return s.shutdownIMX8(); }, "A57CD700"},
      {"deep shutdown", [](MeridSTM& s) { return s.deepShutdownIMX8(); }, "A57ED900"},
  };
  for (const row& r : rows) {
    const size_t before = requests().size();
    EXPECT_EQ(r.call(*stm), 0) << r.what;
    const auto req = requests();
    ASSERT_EQ(req.size(), before + 1) << r.what;
    EXPECT_EQ(req.back(), std::string(r.frame) + " ok") << r.what;
  }
  // The largest request is sent whole; one byte more is not sent at all.
  EXPECT_EQ(stm->updateSchedule(d252.data(), 252), 0);
  ASSERT_FALSE(requests().empty());
  EXPECT_EQ(requests().back().size(), 2 * 256 + 3) << "a 256-byte frame, checked ok";
  const size_t sent = requests().size();
  std::vector<uint8_t> d253(253, 0x11);
  EXPECT_EQ(stm->updateSchedule(d253.data(), 253), -1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // nothing more may arrive
  EXPECT_EQ(requests().size(), sent);
}

TEST_F(StmLink, RepliesAreDecoded) {
  start(R"PY(
def handle(cid, data):
    table = {0xD5: [15, 6, 26, 10, 20, 30], 0xD6: [3], 0xE2: [0x15], 0xE6: [45, 7, 2, 3, 26], 0xD8: [1, 2]}
    return frame(cid, table.get(cid, [cid]))
)PY");
  int h = 0, mi = 0, s = 0, d = 0, mo = 0, y = 0;
  EXPECT_EQ(stm->getRTC(h, mi, s, d, mo, y), 0);
  EXPECT_EQ(std::vector<int>({h, mi, s, d, mo, y}), std::vector<int>({10, 20, 30, 15, 6, 26}));
  int reason = -5;
  EXPECT_EQ(stm->getEventType(reason), 0);
  EXPECT_EQ(reason, 3);
  int bits = 0;
  EXPECT_EQ(stm->getEventsStatus(bits), 0);
  EXPECT_EQ(bits, 0x15);
  int a[5] = {};
  EXPECT_EQ(stm->getRTCAlarmTime(a[0], a[1], a[2], a[3], a[4]), 0);
  EXPECT_EQ(std::vector<int>(a, a + 5), std::vector<int>({45, 7, 2, 3, 26}));
  int version = 0;
  EXPECT_EQ(stm->getVersion(version), 0);
  EXPECT_EQ(version, 258);
  // Read commands put no data on the line.
  for (const auto& r : requests()) EXPECT_EQ(r.substr(6, 2), "00") << r;
}

TEST_F(StmLink, OneByteVersionAndNoiseBeforeSync) {
  start(R"PY(
def handle(cid, data):
    return bytes([0x00, 0x13, 0xFF, 0x5A]) + frame(cid, [7])
)PY");
  int version = 0;
  EXPECT_EQ(stm->getVersion(version), 0);
  EXPECT_EQ(version, 7);
}

TEST_F(StmLink, BadChecksumMeansAnotherWaitNotAResend) {
  start(R"PY(
n = [0]
def handle(cid, data):
    good = frame(cid, [9])
    bad = good[:1] + bytes([(good[1] + 1) & 0xFF]) + good[2:]
    return bad + good
)PY");
  testing::internal::CaptureStderr();
  int version = 0;
  EXPECT_EQ(stm->getVersion(version), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(version, 9);
  EXPECT_NE(err.find("checksum is invalid"), std::string::npos) << err;
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(StmLink, EmptyReplyNamesItsId) {
  start(R"PY(
def handle(cid, data):
    return bytes([0xA5, (0xA5 + 0x77) & 0xFF, 0x77, 0x00])
)PY");
  stm->rx_timeout_ms = 300;
  testing::internal::CaptureStderr();
  int bits = 0;
  EXPECT_EQ(stm->getEventsStatus(bits), -1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("error rx msg(119) with no data"), std::string::npos) << err;
  EXPECT_NE(err.find("[0xa5,0x1c,0x77,0x0,]"), std::string::npos) << err;
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(StmLink, SilenceGivesFailure) {
  start(R"PY(
def handle(cid, data):
    return b''
)PY");
  stm->rx_timeout_ms = 300;
  int reason = 5;
  EXPECT_EQ(stm->getEventType(reason), -1);
  EXPECT_EQ(reason, -1);
  EXPECT_EQ(requests().size(), 1u);
}

// A reply 1.5 s late falls into the second of three waits, and after the
// only wait of the deep shutdown.
TEST(StmLinkWaits, ShutdownWaitsThreeTimesDeepShutdownOnce) {
  struct row {
    const char* id;
    std::function<int(MeridSTM&)> call;
    int result;
  } rows[] = {{"D7", [](MeridSTM& s) { return s.shutdownIMX8(); }, 0},
              {"D9", [](MeridSTM& s) { return s.deepShutdownIMX8(); }, -1}};
  for (const row& r : rows) {
    unit_test::TempRoot root;
    PyPeer peer(root, "/dev/ttymxc2", stm_body(R"PY(
def handle(cid, data):
    time.sleep(1.5)
    return frame(cid, [cid])
)PY"));
    ASSERT_TRUE(peer.ready());
    MeridSTM stm(nullptr);
    EXPECT_EQ(r.call(stm), r.result) << r.id;
    const auto req = peer.lines("req");
    ASSERT_EQ(req.size(), 1u) << r.id;
    EXPECT_EQ(req[0].substr(4, 2), r.id);
  }
}

TEST_F(StmLink, SafeClockUpdateWithASilentClockRead) {
  start(R"PY(
def handle(cid, data):
    if cid == 0xD5:
        return b''
    return frame(cid, [cid])
)PY");
  stm->rx_timeout_ms = 200;
  EXPECT_EQ(stm->safeUpdateRTC(10, 20, 30, 15, 6, 26), -1);
  int d4 = 0, d5 = 0;
  for (const auto& r : requests()) {
    d4 += r.substr(4, 2) == "D4";
    d5 += r.substr(4, 2) == "D5";
  }
  EXPECT_EQ(d4, 3);
  EXPECT_EQ(d5, 3);
}

TEST_F(StmLink, SafeClockUpdateReadsTheClockBack) {
  start(R"PY(
def handle(cid, data):
    if cid == 0xD5:
        return frame(cid, [15, 6, 26, 10, 20, 31])
    return frame(cid, [cid])
)PY");
  EXPECT_EQ(stm->safeUpdateRTC(10, 20, 30, 15, 6, 26), 0);
  EXPECT_EQ(requests().size(), 2u);
}

TEST_F(StmLink, TwoThreadsGetTheirOwnReplies) {
  start(R"PY(
def handle(cid, data):
    if cid == 0xD8:
        time.sleep(0.2)
        return frame(cid, [0x12, 0x34])
    return frame(cid, [0x2A])
)PY");
  for (int round = 0; round < 5; ++round) {
    int version = 0, bits = 0, rv = -1, rb = -1;
    std::thread a([&] { rv = stm->getVersion(version); });
    std::thread b([&] { rb = stm->getEventsStatus(bits); });
    a.join();
    b.join();
    EXPECT_EQ(rv, 0);
    EXPECT_EQ(rb, 0);
    EXPECT_EQ(version, 0x1234);
    EXPECT_EQ(bits, 0x2A);
  }
}

TEST(StmLinkPort, ALatePortOpensAtTheNextExchange) {
  unit_test::TempRoot root;
  testing::internal::CaptureStderr();
  MeridSTM stm(nullptr);
  stm.rx_timeout_ms = 200;
  int version = 0;
  EXPECT_EQ(stm.getVersion(version), -1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Error: open uart fail"), std::string::npos);
  PyPeer peer(root, "/dev/ttymxc2", stm_body(kEchoHandle));
  ASSERT_TRUE(peer.ready());
  EXPECT_EQ(stm.getVersion(version), 0);
  EXPECT_EQ(version, 0xD8);
}

}  // namespace
