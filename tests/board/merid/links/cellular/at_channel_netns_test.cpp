// The AT channel against the python3 module emulator on a pseudo-terminal at
// "/dev/ttyUSB3": the port search, the line settings, the end of an answer,
// retries, the receive buffer, serialised exchanges and the password kept out
// of every log. Runs in a private network namespace to collect the system log.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <thread>

#include "merid_links/merid_modem.h"
#include "cellular/modem_at.h"
#include "cellular_build.h"
#include "cellular_test_util.h"
#include "modem_at_peer.h"
#include "unit_test_support.h"
#include "unit_wait.h"

using namespace cellular;
using namespace cellular_test;
using modem_test::modem_at_body;
using modem_test::received_lines;
using pty_test::PyPeer;
using unit_test::wait_until;

namespace {

const std::string kPassword = CELLULAR_AT_UNLOCK_PASSWORD;

class AtChannel : public ::testing::Test {
 protected:
  void SetUp() override { UNIT_REQUIRE_NETNS(); }
  // The emulator on ttyUSB3 with a script, and a modem whose AT port is open.
  void open(const std::string& script = "") {
    peer = std::make_unique<PyPeer>(root, "/dev/ttyUSB3", modem_at_body(kPassword, script));
    ASSERT_TRUE(peer->ready());
    modem = std::make_unique<MeridModemImp>(nullptr);
    int n = -1;
    ASSERT_EQ(findFirstExistUSB(n), 0);
    ASSERT_EQ(n, 3);
    modem->m_at_port = n;
    ASSERT_EQ(modem->openAT(), 0);
  }
  unit_test::TempRoot root;
  std::unique_ptr<PyPeer> peer;
  std::unique_ptr<MeridModemImp> modem;
};

TEST_F(AtChannel, FindsThePortAndSpeaksItsLineSettings) {
  ASSERT_NO_FATAL_FAILURE(open());
  EXPECT_EQ(unit_test::open_count(peer->tty()), 2) << "a write and a read handle";
  std::string a;
  EXPECT_EQ(modem->txData("AT", a), 0);
  EXPECT_NE(a.find("OK"), std::string::npos);
  a.clear();
  EXPECT_EQ(modem->txData("AT!BAND?\n", a), 0);  // a command with its own line feed ends in two
  ASSERT_TRUE(wait_until([&] { return received_lines(*peer).size() >= 3; }));
  const std::vector<std::string> expect = {"AT", "AT!BAND?", ""};
  EXPECT_EQ(received_lines(*peer), expect);
  for (const std::string& l : peer->lines("line")) EXPECT_NE(l.find(" ok lf "), std::string::npos) << l;
  modem->closeUART();
  EXPECT_EQ(unit_test::open_count(peer->tty()), 0);
  std::string none = "kept";
  EXPECT_EQ(modem->txData("AT", none), -1) << "closed port";
  EXPECT_EQ(none, "kept");
}

TEST_F(AtChannel, AnswersAndTheirEnds) {
  ASSERT_NO_FATAL_FAILURE(open(R"PY(
REPLY['AT+ERR'] = '\r\nERROR\r\n'
REPLY['AT+SMS'] = '\r\n+CMTI: "SM",1\r\n'
REPLY['AT+LATE'] = [None, '\r\n+LATE: {n}\r\nOK\r\n']
REPLY['AT+MUTE'] = None
REPLY['AT+CGSN'] = '\r\n+CGSN: 356938035643809\r\nOK\r\n'
)PY"));
  struct Case {
    const char* cmd;
    const char* expected;  // for setATCommand
    int rc;
    const char* in_answer;
    int receipts;
  } cases[] = {
      {"AT+OK", "", 0, "OK", 1},
      {"AT+ERR", "", 0, "ERROR", 1},                  // a final result, complete
      {"AT+SMS", "", 0, "+CMTI: \"SM\",1", 1},        // a new-SMS line alone ends it
      {"AT+LATE", "", 0, "+LATE: 2", 2},              // silent once: sent again, the second answer
      {"AT+MUTE", "", -1, nullptr, 3},                // silence: three tries
      {"AT+CGSN", "CESQ", -1, "356938035643809", 1},  // "OK" but not the expected word
      {"AT+CGSN", "CGSN", 0, "356938035643809", 2},
  };
  for (const auto& c : cases) {
    std::string a;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(modem->setATCommand(c.cmd, a, c.expected), c.rc) << c.cmd;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    if (c.in_answer) {
      EXPECT_NE(a.find(c.in_answer), std::string::npos) << c.cmd << " [" << a << "]";
    }
    if (c.rc == -1 && !c.in_answer) {
      EXPECT_TRUE(a.empty());
      EXPECT_GE(ms, 3 * kAtSilenceMs) << "three silent attempts";
    }
    int seen = 0;
    for (const std::string& l : received_lines(*peer)) seen += l == c.cmd;
    EXPECT_EQ(seen, c.receipts) << c.cmd;
  }
}

TEST_F(AtChannel, StaleBytesAreDiscardedAndLogged) {
  SyslogCollector syslog;
  ASSERT_TRUE(syslog.ok());
  ASSERT_NO_FATAL_FAILURE(open());
  peer->send_hex(pty_test::to_hex("\r\nRING\r\n+STALE: 1\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // lets the bytes reach the line
  std::string a;
  EXPECT_EQ(modem->txData("AT+FRESH", a), 0);
  EXPECT_EQ(a.find("STALE"), std::string::npos) << a;
  EXPECT_NE(a.find("AT+FRESH"), std::string::npos);
  ASSERT_TRUE(wait_until([&] { return syslog.text().find("clear the buffer's contents[") != std::string::npos; }));
  EXPECT_NE(syslog.text().find("+STALE: 1"), std::string::npos);
}

TEST_F(AtChannel, AnAnswerBeyondTheBufferIsCutAndStillEnds) {
  // 20 KiB of lines, then "OK": 8191 bytes kept, the rest read and dropped.
  ASSERT_NO_FATAL_FAILURE(open(R"PY(
REPLY['AT+BIG'] = ''.join('\r\n+BIG: %05d ' % i + 'x' * 40 for i in range(400)) + '\r\nOK\r\n'
)PY"));
  std::string a;
  EXPECT_EQ(modem->txData("AT+BIG", a), 0);
  EXPECT_EQ(a.size(), static_cast<size_t>(kAtBufferSize - 1));
  EXPECT_EQ(a.find("OK"), std::string::npos) << "the final result lay beyond the kept bytes";
  // The next exchange starts clean: nothing of the long answer is left over.
  a.clear();
  EXPECT_EQ(modem->txData("AT", a), 0);
  EXPECT_EQ(a.find("+BIG"), std::string::npos);
}

TEST_F(AtChannel, ExchangesOfTwoThreadsNeverInterleave) {
  ASSERT_NO_FATAL_FAILURE(open(R"PY(
for w in ('A', 'B'):
    REPLY['AT+' + w] = '\r\n+' + w + ': ' + w * 30 + '\r\nOK\r\n'
    DELAY['AT+' + w] = 5
)PY"));
  std::atomic<int> bad{0};
  auto run = [&](char w) {
    const std::string cmd = std::string("AT+") + w, other = std::string("+") + (w == 'A' ? 'B' : 'A') + ":";
    for (int i = 0; i < 25; ++i) {
      std::string a;
      if (modem->setATCommand(cmd, a, std::string("+") + w + ":") != 0 || a.find(other) != std::string::npos) ++bad;
    }
  };
  std::thread ta(run, 'A'), tb(run, 'B');
  ta.join();
  tb.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST_F(AtChannel, ThePasswordIsInNoLogEvenWhenEchoed) {
  SyslogCollector syslog;
  ASSERT_TRUE(syslog.ok());
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  ASSERT_NO_FATAL_FAILURE(open());
  std::string a;
  EXPECT_EQ(modem->setATCommand(at_unlock_command(), a, ""), 0);
  EXPECT_NE(a.find(kPassword), std::string::npos) << "the module echoes it";
  a.clear();
  EXPECT_EQ(modem->setATCommand(at_unlock_command(), a, "NEVER"), -1);  // logs cmd and resp
  // An echo of the unlock left on the line is discarded (and logged) by the next exchange.
  peer->send_hex(pty_test::to_hex(at_unlock_command() + "\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  a.clear();
  EXPECT_EQ(modem->txData("AT", a), 0);
  ASSERT_TRUE(wait_until([&] { return syslog.text().find("clear the buffer's contents[") != std::string::npos; }));
  ASSERT_TRUE(wait_until([&] { return syslog.text().find("is invalid") != std::string::npos; }));
  const std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  EXPECT_EQ(syslog.text().find(kPassword), std::string::npos) << syslog.text();
  EXPECT_EQ(out.find(kPassword), std::string::npos);
  EXPECT_NE(syslog.text().find("AT!ENTERCND=\"****\""), std::string::npos);
  EXPECT_EQ(peer->lines("unlock").size(), 2u);
  for (const std::string& l : peer->lines("unlock")) EXPECT_EQ(l, "ok");
}

TEST_F(AtChannel, AVanishedPortIsSeenAndTheNextNodeTaken) {
  ASSERT_NO_FATAL_FAILURE(open());
  PyPeer second(root, "/dev/ttyUSB5", modem_at_body(kPassword));
  ASSERT_TRUE(second.ready());
  EXPECT_EQ(modem->checkUSBState(), 0);
  ASSERT_EQ(::unlink(root.at("/dev/ttyUSB3").c_str()), 0);
  EXPECT_EQ(modem->checkUSBState(), -1);
  int n = 0;
  EXPECT_EQ(findFirstExistUSB(n), 0);
  EXPECT_EQ(n, 5);
  // A node that is not a character device does not count.
  root.write("/dev/ttyUSB2", "");
  EXPECT_EQ(findFirstExistUSB(n), 0);
  EXPECT_EQ(n, 5);
  ASSERT_EQ(::unlink(root.at("/dev/ttyUSB5").c_str()), 0);
  EXPECT_EQ(findFirstExistUSB(n), -1);
  EXPECT_EQ(n, 0);
}

TEST(CellularAt, AnswerEndsAndCardStatus) {
  EXPECT_TRUE(at_answer_complete("AT\r\n\r\nOK\r\n"));
  EXPECT_TRUE(at_answer_complete("+CME ERROR: 10\r\n"));
  EXPECT_TRUE(at_answer_complete("+CMTI: \"ME\",3\r\n"));
  EXPECT_FALSE(at_answer_complete("AT+CSQ\r\n+CSQ: 20,99\r\n"));
  const struct {
    std::string report;
    bool ready;
  } cards[] = {
      {card_report("present", "ready", "disabled"), true},
      {card_report("present", "ready", "enabled-verified"), true},
      {card_report("present", "ready", "enabled-not-verified"), false},
      {card_report("present", "detected", "disabled"), false},
      {card_report("absent", "", ""), false},
      {"", false},
  };
  for (const auto& c : cards) EXPECT_EQ(sim_card_ready(c.report), c.ready) << c.report;
  EXPECT_EQ(mask_secret("x" + at_unlock_command() + kPassword), "xAT!ENTERCND=\"****\"****");
}

}  // namespace
