// Register API and the radio link object against the python3 console (and
// the framed peer for the remote path), without the board core.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "frame_peer.h"
#include "gpio_leds.h"
#include "mh_console.h"
#include "microhard/mapi.h"
#include "microhard/microhard_api_2.h"

class qbrx_imp;
qbrx_imp* m_qbrximp = nullptr;  // no board core in these tests

namespace {

using mh_test::Console;
using mh_test::kRadioAddr;

const std::string kCtl = R"({"user":"admin","password":"secret")";

class Mapi : public ::testing::Test {
 protected:
  void SetUp() override {
    UNIT_REQUIRE_NETNS();
    if (!unit_test::have_tool("python3")) GTEST_SKIP() << "python3 missing";
    g_telnet_login_bound_ms = 3000;
  }
  void TearDown() override {
    if (h_) mapi_close(h_);
    init_app_regs(nullptr, nullptr, nullptr);
    g_telnet_login_bound_ms = TELNET_LOGIN_BOUND_MS;
  }
  mapi_t* open(int device = 1, const char* password = "secret") {
    mapi_open_t o{device, kRadioAddr, "admin", password};
    h_ = mapi_open(&o);
    return h_;
  }
  mapi_t* h_ = nullptr;
};

int wr(int reg, uint32_t v) { return write_app_regs(reg, &v, 4); }

TEST_F(Mapi, RegisterWindowDrivesTheConsole) {
  Console c(kCtl + R"(,"scan":["2412 -95 -97 3","2437 -90 -91 2","2462 -80 -81 1"]})");
  ASSERT_TRUE(c.ready());
  ASSERT_NE(open(), nullptr);
  EXPECT_EQ(wr(19, 0x0101), 0);
  EXPECT_EQ(wr(19, 0x0100), 0);
  for (int reg : {5, 12, 13}) EXPECT_EQ(wr(reg, 7), 0) << reg;
  EXPECT_EQ(wr(16, 20), 0);
  EXPECT_EQ(wr(28, 4), 0);
  EXPECT_EQ(wr(32, 0), 0);
  const char bad_id[] = "ab\nAT+MSREB";
  EXPECT_EQ(write_app_regs(23, const_cast<char*>(bad_id), sizeof bad_id), -1);
  char id[20] = "net_9";
  EXPECT_EQ(write_app_regs(23, id, sizeof id), 0);
  EXPECT_EQ(c.commands(), (std::vector<std::string>{"AT+MWMIMO=1,1", "AT+MWMIMO=0,1", "AT+MWTXPOWER=20",
                                                    "AT+MWVRATEQ=4", "AT&W", "AT+MWNETWORKID=net_9"}));
  uint32_t v = 0;
  EXPECT_EQ(read_app_regs(16, &v, 4), 0);
  EXPECT_EQ(v, 20u);
  EXPECT_EQ(read_app_regs(19, &v, 4), 0);
  EXPECT_EQ(v, 0x0100u);
  char got[20] = {0};
  EXPECT_EQ(read_app_regs(23, got, sizeof got), 0);
  EXPECT_STREQ(got, "net_9");
  // Not a radio register: the window keeps the word.
  EXPECT_EQ(wr(10, 0xABCD), APP_REG_NOT_HANDLED);
  v = 0;
  EXPECT_EQ(read_app_regs(10, &v, 4), APP_REG_NOT_HANDLED);
  EXPECT_EQ(v, 0xABCDu);
  // The scan: count, then as many items as fit.
  uint32_t words[3] = {0, 0, 0};
  EXPECT_EQ(write_app_regs(20, words, sizeof words), 0);
  EXPECT_EQ(words[0], 2u);
  EXPECT_EQ(words[1], 95u | 97u << 8 | 3u << 16 | 12u << 24);
  uint32_t all[8] = {};
  EXPECT_EQ(write_app_regs(31, all, sizeof all), 0);
  EXPECT_EQ(all[0], 3u);
  // A failed command.
  c.set(kCtl + R"(,"reply":"no_ok"})");
  EXPECT_EQ(wr(14, 1), -1);
  c.set(kCtl + "}");
  // Detached: the callback writes the value to register 7 and 3 to register 6.
  microhardcmd_t q{};
  q.id = MH_AT_TXPOWER;
  q.op = MH_OP_QUERY;
  wr(6, 0);
  ASSERT_EQ(microhardcmd_cmd(h_->at, &q, 0), 0);
  EXPECT_TRUE(unit_test::wait_until([] { return get_app_reg_value(6) == 3; }));
  EXPECT_EQ(get_app_reg_value(7), 20u);
  EXPECT_EQ(wr(33, 0), 0);
  EXPECT_TRUE(unit_test::wait_until([&] { return c.count("AT+MSREB") == 1; }));
}

TEST_F(Mapi, RemotePathReadsThroughTheFramedLink) {
  mh_test::FramePeerServer peer(TCPL_REMOTE_PORT);
  ASSERT_TRUE(peer.ready());
  ASSERT_NE(open(1), nullptr);
  EXPECT_EQ(is_remote_init(h_), 0);
  EXPECT_EQ(mapi_remote_init(h_, "127.0.0.1"), 0);
  EXPECT_EQ(is_remote_init(h_), 1);
  EXPECT_EQ(mapi_remote_init(h_, "127.0.0.1"), -1);
  uint32_t w = 0;
  EXPECT_EQ(mapi_get_reg(h_, 2, 5, &w, 4), TCPL_REQUEST);
  EXPECT_EQ(w, 0x1005u);
  mapi_close(h_);

  mh_test::FramePeerServer dev0(TCPL_REMOTE_PORT_DEV0);
  ASSERT_TRUE(dev0.ready());
  ASSERT_NE(open(0), nullptr);
  EXPECT_EQ(mapi_remote_init(h_, "127.0.0.1"), 0);
  EXPECT_EQ(mapi_get_reg(h_, 3, 9, &w, 4), TCPL_REQUEST);
  EXPECT_EQ(w, 0x1009u);
}

class Api2 : public Mapi {
 protected:
  void TearDown() override {
    if (api_) micrhrd_api2_enable(0);
    Mapi::TearDown();
  }
  microhard_api_2* api_ = nullptr;
};

TEST_F(Api2, ConnectReadWriteAndStatus) {
  EXPECT_EQ(micrhrd_api2_enable(2), nullptr);
  api_ = micrhrd_api2_enable(1);
  ASSERT_NE(api_, nullptr);
  EXPECT_EQ(micrhrd_api2_enable(1), api_);
  EXPECT_EQ(micrhrd_api2_enable(2), api_);

  // No radio yet: a zeroed record reads busy; an earlier success keeps 2.
  microhard_api_2::microhard_connect_params_t p{kRadioAddr, "admin", "secret"};
  EXPECT_EQ(api_->connect(p), 0);
  microhard_api_2::microhard_rf_params_t rf{};
  EXPECT_EQ(api_->get_rf_params(&rf), MH_RF_BUSY);
  rf.valid = 1;
  EXPECT_EQ(api_->get_rf_params(&rf), MH_RF_READ);

  Console c(kCtl + R"(,"values":{"RADIO":"1","BAND":"1","FREQ2400":"40","TXPOWER":"27","DISTANCE":"3000",
    "MIMO":"1,0","VMODE":"2","VRATE":"5","NETWORKID":"abcdefghijklmnopqrstuvw"},
    "status":["MAC: 00:11","Operation Mode: Master","Network ID: abc","Tx Power: 30 dBm",
              "MAC Address: 00:22","Noise Floor: -95","no separator here","RSSI (dBm): 1234567890123456789012345"]})");
  ASSERT_TRUE(c.ready());
  p.password = "wrong";
  EXPECT_EQ(api_->connect(p), 0);
  p.password = "secret";
  EXPECT_EQ(api_->connect(p), 1);
  rf = {};
  ASSERT_EQ(api_->get_rf_params(&rf), MH_RF_READ);
  EXPECT_EQ(rf.radio, 1);
  EXPECT_EQ(rf.band, 1);
  EXPECT_EQ(rf.frequency, 40);
  EXPECT_EQ(rf.tx_power, 27);
  EXPECT_EQ(rf.distance, 3000);
  EXPECT_EQ(rf.mimo_first, 1);
  EXPECT_EQ(rf.mimo_second, 0);
  EXPECT_EQ(rf.video_mode, 2);
  EXPECT_EQ(rf.video_rate, 5);
  EXPECT_STREQ(rf.network_id, "abcdefghijklmnopqrst");  // 20 bytes
  EXPECT_EQ(rf.valid, 1);

  const size_t before = c.commands().size();
  microhard_api_2::microhard_rf_params_t w{1, 0, 9, 20, 500, 1, 1, 3, 4, "net_1", 0};
  EXPECT_EQ(api_->set_rf_params(&w), 0);
  const std::vector<std::string> all = c.commands();
  std::vector<std::string> sent(all.begin() + (long)before, all.end());
  EXPECT_EQ(sent, (std::vector<std::string>{"AT+MWRADIO=1", "AT+MWBAND=0", "AT+MWFREQ2400=9", "AT+MWTXPOWER=20",
                                            "AT+MWDISTANCE=500", "AT+MWMIMO=1,1", "AT+MWVMODE=3", "AT+MWVRATE=4",
                                            "AT+MWNETWORKID=net_1", "AT&W"}));

  microhard_api_2::microhard_rf_status_t st{};
  ASSERT_EQ(api_->get_status(&st), MH_RF_READ);
  EXPECT_STREQ(st.text[0], "00:11");
  EXPECT_STREQ(st.text[1], "Master");
  EXPECT_STREQ(st.text[2], "abc");
  EXPECT_STREQ(st.text[5], "30 dBm");
  EXPECT_STREQ(st.text[13], "00:22");
  EXPECT_STREQ(st.text[18], "-95");
  EXPECT_STREQ(st.text[17], "1234567890123456789");  // 25 characters cut to 19
  EXPECT_EQ(st.valid, 1);

  microhard_api_2::stream_info_mh info{};
  EXPECT_EQ(api_->microhard_get_stream_status(info, 0), -1);
  EXPECT_EQ(micrhrd_api2_enable(0), nullptr);
  EXPECT_EQ(micrhrd_api2_enable(2), nullptr);
  api_ = nullptr;
}

TEST(MicrohardStatus, SplitterTable) {
  microhard_api_2::microhard_rf_status_t st;
  EXPECT_EQ(microhard_split_status("no separators\nat all\n", &st), 0);
  EXPECT_EQ(st.valid, 0);
  EXPECT_EQ(microhard_split_status("SNR (dB): 27\r\nNetwork ID: x\r", &st), 2);
  EXPECT_STREQ(st.text[16], "27");
  EXPECT_STREQ(st.text[2], "x");
  EXPECT_EQ(microhard_split_status("Unknown: 1\r\n", &st), 1);
  EXPECT_EQ(st.valid, 1);
}

}  // namespace
