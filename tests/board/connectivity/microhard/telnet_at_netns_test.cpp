// Telnet console client and AT command layer against the python3 console.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include "mh_console.h"
#include "microhard/microhard_at.h"
#include "microhard/telnet.h"

namespace {

using mh_test::Console;
using mh_test::kRadioAddr;

const char* kLogin = R"({"user":"admin","password":"secret")";

std::string ctl(const std::string& extra = "") { return std::string(kLogin) + extra + "}"; }

int64_t ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

class Telnet : public ::testing::Test {
 protected:
  void SetUp() override {
    UNIT_REQUIRE_NETNS();
    if (!unit_test::have_tool("python3")) GTEST_SKIP() << "python3 missing";
    g_telnet_login_bound_ms = 3000;
  }
  void TearDown() override { g_telnet_login_bound_ms = TELNET_LOGIN_BOUND_MS; }
};

TEST_F(Telnet, LoginSendsTwoLinesAndLineGetsNewline) {
  Console c(ctl());
  ASSERT_TRUE(c.ready());
  telnet_t* h = telnet_connect(kRadioAddr, "admin", "secret");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->state, TELNET_LOGGED_IN);
  EXPECT_EQ(c.lines(), (std::vector<std::string>{"user:admin", "password-line"}));
  EXPECT_EQ(telnet_transmit(h, "AT+MWTXPOWER", 12), 13);
  char buf[512];
  EXPECT_GT(telnet_request(h, buf, sizeof buf, ">", 5000), 0);
  EXPECT_NE(std::strstr(buf, "Txpower : 1"), nullptr) << buf;
  EXPECT_EQ(telnet_transmit(h, "AT+MWRADIO\n", 11), 11);
  ASSERT_TRUE(unit_test::wait_until([&] { return c.commands().size() == 2; }));
  EXPECT_EQ(c.commands(), (std::vector<std::string>{"AT+MWTXPOWER", "AT+MWRADIO"}));
  telnet_term(h);
  EXPECT_EQ(h, nullptr);
}

// Every failed login ends with a null handle within the login bound.
TEST_F(Telnet, FailedLoginsGiveNullWithinBound) {
  struct Case {
    const char* control;
    const char* password;
  } cases[] = {
      {R"({"user":"admin","password":"secret"})", "wrong"},       // Login incorrect, new prompt
      {R"({"login":"refuse"})", "secret"},                        // refused again and again
      {R"({"login":"silent"})", "secret"},                        // never prompts
      {R"({"login":"repeat"})", "secret"},                        // only ever "login:"
      {R"({"login":"drop"})", "secret"},                          // closes during login
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.control);
    Console c(k.control);
    ASSERT_TRUE(c.ready());
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(telnet_connect(kRadioAddr, "admin", k.password), nullptr);
    EXPECT_LT(ms_since(t0), g_telnet_login_bound_ms + 2000);
    EXPECT_LE(c.count("user:"), 2u);
  }
}

TEST_F(Telnet, RequestEndsAtPatternOrFullBuffer) {
  Console c(ctl(R"(,"status":["Network ID: abcdefghijklmnopqrstuvwxyz"])"));
  ASSERT_TRUE(c.ready());
  telnet_t* h = telnet_connect("127.0.0.1", "admin", "secret");
  ASSERT_NE(h, nullptr);
  ASSERT_GT(telnet_transmit(h, "AT+MWRADIO", 10), 0);
  char buf[4096];
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_GT(telnet_request(h, buf, sizeof buf, ">", 60000), 0);
  EXPECT_LT(ms_since(t0), 30000);
  EXPECT_NE(std::strstr(buf, "UserDevice>"), nullptr);

  ASSERT_GT(telnet_transmit(h, "AT+MWSTATUS", 11), 0);
  char small[16];
  std::memset(small, 'x', sizeof small);
  EXPECT_EQ(telnet_request(h, small, sizeof small, "never", 5000), -2);
  EXPECT_EQ(std::strlen(small), 15u);
  telnet_term(h);
}

TEST_F(Telnet, TransmitAfterDropLogsInAgainAndSendsOnce) {
  Console c(ctl(R"(,"reply":"drop")"));
  ASSERT_TRUE(c.ready());
  telnet_t* h = telnet_connect(kRadioAddr, "admin", "secret");
  ASSERT_NE(h, nullptr);
  ASSERT_GT(telnet_transmit(h, "AT+MWRADIO", 10), 0);
  char buf[256];
  EXPECT_EQ(telnet_request(h, buf, sizeof buf, ">", 5000), -3);  // console closed
  EXPECT_EQ(h->socket, 0);
  c.set(ctl());
  EXPECT_EQ(telnet_transmit(h, "AT+MWVMODE", 10), -1);  // logs in, sends nothing
  EXPECT_GT(h->socket, 0);
  EXPECT_EQ(telnet_transmit(h, "AT+MWVMODE", 10), 11);
  EXPECT_GT(telnet_request(h, buf, sizeof buf, ">", 5000), 0);
  EXPECT_EQ(c.count("user:"), 2u);
  EXPECT_EQ(c.count("AT+MWVMODE"), 1u);
  telnet_term(h);
}

// telnet_state reads the console's answer to an empty line.
TEST(TelnetState, StateByAnswer) {
  struct Case {
    const char* answer;
    int result;
    int state;
  } cases[] = {{"\r\nUserDevice> ", 3, 3}, {"login: ", 1, 1}, {"Password: ", 2, 2}, {"", 0, 0}, {"hello", 4, 0}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.answer);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    telnet_t h;
    h.socket = sv[0];
    if (k.answer[0]) {
      ASSERT_EQ(::write(sv[1], k.answer, std::strlen(k.answer)), (ssize_t)std::strlen(k.answer));
    }
    EXPECT_EQ(telnet_state(&h), k.result);
    EXPECT_EQ(h.state, k.state);
    char got[8] = {0};
    EXPECT_EQ(::read(sv[1], got, sizeof got), 2);  // the empty line went out
    EXPECT_STREQ(got, "\r\n");
    telnet_stop(&h);
    ::close(sv[1]);
  }
  telnet_t none;
  EXPECT_EQ(telnet_state(&none), 0);
  EXPECT_EQ(telnet_stop(&none), -1);
}

// ---- AT command layer ----

microhardcmd_t set(uint8_t id, int first, int second = 0) {
  microhardcmd_t c{};
  c.id = id;
  c.op = MH_OP_SET;
  c.v.first = first;
  c.v.second = second;
  return c;
}

microhardcmd_t set_text(const char* text) {
  microhardcmd_t c{};
  c.id = MH_AT_NETWORKID;
  std::memcpy(c.text, text, std::min(std::strlen(text), sizeof c.text - 1));
  return c;
}

microhardcmd_t query(uint8_t id) {
  microhardcmd_t c{};
  c.id = id;
  c.op = MH_OP_QUERY;
  return c;
}

TEST(MicrohardAt, LineOfEveryRowAndOperation) {
  struct Case {
    microhardcmd_t cmd;
    const char* line;
  } cases[] = {
      {set(MH_AT_RADIO, 1), "AT+MWRADIO=1\n"},          {set(MH_AT_DISTANCE, 3000), "AT+MWDISTANCE=3000\n"},
      {set(MH_AT_TXPOWER, 20), "AT+MWTXPOWER=20\n"},     {set(MH_AT_TXPOWERQ, 7), "AT+MWTXPOWERQ=7\n"},
      {set(MH_AT_BAND, 1), "AT+MWBAND=1\n"},             {set(MH_AT_BANDQ, 2), "AT+MWBANDQ=2\n"},
      {set(MH_AT_FREQ2400, 42), "AT+MWFREQ2400=42\n"},   {set(MH_AT_MIMO, 1, 0), "AT+MWMIMO=1,0\n"},
      {set(MH_AT_MCASTRT, 5), "AT+MWMCASTRT\n"},         {set(MH_AT_VMODE, 2), "AT+MWVMODE=2\n"},
      {set(MH_AT_VRATE, -4), "AT+MWVRATE=-4\n"},         {set(MH_AT_VRATEQ, 6), "AT+MWVRATEQ=6\n"},
      {set_text("net_1"), "AT+MWNETWORKID=net_1\n"},     {set(MH_AT_INTFSCAN, 1), "AT+MWINTFSCAN\n"},
      {set(MH_AT_STATUS, 1), "AT+MWSTATUS\n"},           {set(MH_AT_SNR, 9), "AT+MWSNR=9\n"},
      {set(MH_AT_NOISEFLOOR, -9), "AT+MWNOISEFLOOR=-9\n"}, {set(MH_AT_RSSI, -50), "AT+MWRSSI=-50\n"},
      {set(MH_AT_SAVE, 1), "AT&W\n"},                    {query(MH_AT_TXPOWER), "AT+MWTXPOWER\n"},
      {query(MH_AT_MIMO), "AT+MWMIMO\n"},                {query(MH_AT_NETWORKID), "AT+MWNETWORKID\n"},
  };
  EXPECT_EQ(at_cmd_pair.size(), 19u);
  for (const Case& k : cases) {
    std::string line;
    ASSERT_TRUE(microhard_build_line(k.cmd, line)) << k.line;
    EXPECT_EQ(line, k.line);
  }
  // Network ids that would add console commands or are empty or too long.
  for (const char* bad : {"net\nAT+MSREB", "", "a\rb", "caf\xc3\xa9"}) {
    std::string line;
    EXPECT_FALSE(microhard_build_line(set_text(bad), line)) << bad;
  }
  std::string line;
  EXPECT_TRUE(microhard_build_line(set_text("abcdefghijklmnopqrstuvw"), line));  // 23
  EXPECT_FALSE(microhard_build_line(set(99, 1), line));
  EXPECT_EQ(get_at_info(99).id, 0);
}

TEST(MicrohardAt, ValuesFromAnswers) {
  microhardcmd_t c = query(MH_AT_BAND);
  ASSERT_TRUE(microhard_extract("AT+MWBAND\r\nChannel Bandwidth: Current : 1\r\nOK", c, nullptr));
  EXPECT_EQ(c.v.first, 1);
  c = query(MH_AT_MIMO);
  ASSERT_TRUE(microhard_extract("MIMO: Tx mode : +1 Rx mode : 0\r\nOK", c, nullptr));
  EXPECT_EQ(c.v.first, 1);
  EXPECT_EQ(c.v.second, 0);
  c = query(MH_AT_MIMO);
  ASSERT_TRUE(microhard_extract("MIMO: Tx mode : 0 Rx mode : +1\r\nOK", c, nullptr));
  EXPECT_EQ(c.v.first, 0);
  EXPECT_EQ(c.v.second, 1);
  c = query(MH_AT_NETWORKID);
  ASSERT_TRUE(microhard_extract(" ID : abcdefghijklmnopqrstuvwxyz0123\r\nOK", c, nullptr));
  EXPECT_STREQ(c.text, "abcdefghijklmnopqrstuvw");
  c = query(MH_AT_TXPOWER);
  ASSERT_TRUE(microhard_extract("Tx Power : 27 dBm\r\nOK", c, nullptr));
  EXPECT_EQ(c.v.first, 27);
  EXPECT_EQ(c.op, MH_OP_QUERY);
  c = query(MH_AT_NOISEFLOOR);
  ASSERT_TRUE(microhard_extract("NOISEFLOOR=-95\r\nOK", c, nullptr));
  EXPECT_EQ(c.v.first, -95);
  c = query(MH_AT_TXPOWER);
  EXPECT_FALSE(microhard_extract("nothing\r\nOK", c, nullptr));
  std::vector<microhardscan_item_t> scan;
  c = query(MH_AT_INTFSCAN);
  ASSERT_TRUE(microhard_extract("Freq RSSI\r\n2412 -95 -97 3\r\njunk\r\n2437 -300 -80 1\r\nOK", c, &scan));
  ASSERT_EQ(scan.size(), 2u);
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&scan[0]);
  EXPECT_EQ(b[0], 95);
  EXPECT_EQ(b[1], 97);
  EXPECT_EQ(b[2], 3);
  EXPECT_EQ(b[3], 12);
  EXPECT_EQ(scan[1] & 0xFF, 300u & 0xFF);
}

class MicrohardCmd : public Telnet {
 protected:
  microhardcmd_ctx_t* open() {
    microhardcmd_open_t o{kRadioAddr, "", "admin", "secret", nullptr, nullptr};
    return microhardcmd_open(&o);
  }
};

TEST_F(MicrohardCmd, ConsoleGetsLinesAndQueriesReadBack) {
  Console c(ctl());
  ASSERT_TRUE(c.ready());
  microhardcmd_ctx_t* h = open();
  microhardcmd_t t = set(MH_AT_TXPOWER, 20);
  EXPECT_EQ(microhardcmd_cmd(h, &t, 1), 0);
  microhardcmd_t m = set(MH_AT_MIMO, 1, 0);
  EXPECT_EQ(microhardcmd_cmd(h, &m, 1), 0);
  microhardcmd_t n = set_text("net_1");
  EXPECT_EQ(microhardcmd_cmd(h, &n, 1), 0);
  microhardcmd_t bad = set_text("x\nAT+MSREB");
  EXPECT_EQ(microhardcmd_cmd(h, &bad, 1), -1);
  microhardcmd_t q = query(MH_AT_TXPOWER);
  EXPECT_EQ(microhardcmd_cmd(h, &q, 1), 0);
  EXPECT_EQ(q.v.first, 20);
  q = query(MH_AT_MIMO);
  EXPECT_EQ(microhardcmd_cmd(h, &q, 1), 0);
  EXPECT_EQ(q.v.first, 1);
  EXPECT_EQ(q.v.second, 0);
  q = query(MH_AT_NETWORKID);
  EXPECT_EQ(microhardcmd_cmd(h, &q, 1), 0);
  EXPECT_STREQ(q.text, "net_1");
  EXPECT_EQ(c.commands(), (std::vector<std::string>{"AT+MWTXPOWER=20", "AT+MWMIMO=1,0", "AT+MWNETWORKID=net_1",
                                                    "AT+MWTXPOWER", "AT+MWMIMO", "AT+MWNETWORKID"}));
  EXPECT_EQ(c.count("user:"), 1u);
  EXPECT_GT(microhardcmd_reboot(h), 0);
  ASSERT_TRUE(unit_test::wait_until([&] { return c.count("AT+MSREB") == 1; }));
  microhardcmd_close(h);
  EXPECT_EQ(h, nullptr);
}

TEST_F(MicrohardCmd, FailuresGiveMinusOneAndPatternMissLogsInAgain) {
  Console c(ctl(R"(,"reply":"no_ok")"));
  ASSERT_TRUE(c.ready());
  microhardcmd_ctx_t* h = open();
  microhardcmd_t t = set(MH_AT_TXPOWER, 20);
  EXPECT_EQ(microhardcmd_cmd(h, &t, 1), -1);
  c.set(ctl(R"(,"reply":"garbage")"));
  microhardcmd_t q = query(MH_AT_TXPOWER);
  q.v.first = 77;
  EXPECT_EQ(microhardcmd_cmd(h, &q, 1), -1);
  EXPECT_EQ(q.v.first, 77);  // the record keeps its input
  EXPECT_EQ(c.count("user:"), 1u);
  c.set(ctl());
  q = query(MH_AT_TXPOWER);
  EXPECT_EQ(microhardcmd_cmd(h, &q, 1), 0);
  EXPECT_EQ(c.count("user:"), 2u);  // logged in again after the miss
  c.set(ctl(R"(,"reply":"silent")"));
  t = set(MH_AT_RADIO, 1);
  EXPECT_EQ(microhardcmd_cmd(h, &t, 1), -1);
  microhardcmd_close(h);

  microhardcmd_open_t o{"127.0.0.1", "", "admin", "wrong", nullptr, nullptr};
  h = microhardcmd_open(&o);
  t = set(MH_AT_RADIO, 1);
  EXPECT_EQ(microhardcmd_cmd(h, &t, 1), -1);
  char page[256];
  EXPECT_EQ(microhardcmd_get_status(h, page, sizeof page), -1);
  microhardcmd_close(h);
}

// A console answering after 3 s: a setting (1000 ms) fails, the save (10 s)
// succeeds; the scan reads a 16 KiB answer whole.
TEST_F(MicrohardCmd, SaveAndScanWaitLonger) {
  std::string scan = R"(,"reply":"late","late_ms":3000,"scan":[)";
  for (int i = 0; i < 600; ++i) scan += std::string(i ? "," : "") + "\"" + std::to_string(2400 + i) + " -9" +
                                        std::to_string(i % 10) + " -80 " + std::to_string(i % 7) + "\"";
  Console c(ctl(scan + "]"));
  ASSERT_TRUE(c.ready());
  microhardcmd_ctx_t* h = open();
  microhardcmd_t t = set(MH_AT_TXPOWER, 20);
  EXPECT_EQ(microhardcmd_cmd(h, &t, 1), -1);
  // The late answer of the failed command is still on its way; the telnet
  // layer reads until the prompt, so the next command sees the old answer
  // with "OK" first: start again on a fresh console state.
  microhardcmd_close(h);
  h = open();
  microhardcmd_t s = set(MH_AT_SAVE, 0);
  EXPECT_EQ(microhardcmd_cmd(h, &s, 1), 0);
  std::vector<microhardscan_item_t> items;
  EXPECT_EQ(microhardcmd_scan(h, items), 0);
  ASSERT_EQ(items.size(), 600u);
  EXPECT_EQ(items[599] & 0xFF, 99u);
  EXPECT_EQ(items[599] >> 24, (uint32_t)((2999 - 96) & 0xFF));
  microhardcmd_close(h);
}

TEST_F(MicrohardCmd, StatusPageReadWhole) {
  Console c(ctl(R"(,"status":["Network ID: abc","Noise Floor: -95"])"));
  ASSERT_TRUE(c.ready());
  microhardcmd_ctx_t* h = open();
  char page[8192];
  EXPECT_EQ(microhardcmd_get_status(h, page, sizeof page), 0);
  EXPECT_NE(std::strstr(page, "Network ID: abc\r\n"), nullptr);
  EXPECT_GT(h->last_status_ms, 0);
  microhardcmd_close(h);
}

}  // namespace
