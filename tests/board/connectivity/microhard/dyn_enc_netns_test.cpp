// The radio link's dynamic-encoding task against the board core over the
// built media library (simulated camera, mux 0 streaming) and the python3
// console serving a series of SNR values.
#include <dirent.h>

#include <fstream>

#include "../../core/imp/imp_fixture.h"
#include "mh_console.h"
#include "microhard/microhard_api_2.h"

qbrx_imp* m_qbrximp = nullptr;

namespace {

using imp_test::Imp;
using mh_test::Console;

// Threads of this process with the given name.
int threads_named(const std::string& name) {
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string comm;
    std::getline(f, comm);
    n += comm == name;
  }
  ::closedir(d);
  return n;
}

std::vector<std::string> rate_lines(const Console& c) {
  std::vector<std::string> out;
  for (auto& l : c.commands())
    if (l.rfind("AT+MWVRATEQ=", 0) == 0) out.push_back(l);
  return out;
}

class DynEnc : public Imp {
 protected:
  void SetUp() override {
    Imp::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!unit_test::have_tool("python3")) GTEST_SKIP() << "python3 missing";
    // Band 0: thresholds 5..30, tx_rate 10..15, bitrate 100..600.
    for (int r = 0; r < 6; ++r) {
      auto* q = at<mh_encoding_quality>(SLOT_mh_encoding_quality + r);
      q->row = r;
      q->snr = 5 * (r + 1);
      q->tx_rate = 10 + r;
      q->bitrate = 100 * (r + 1);
      q->fps = 5 + r;
      q->res_div = 1.0;
    }
    at<microhard_lan>(SLOT_microhard_lan)->mux = 0;
  }
  void TearDown() override {
    if (api_) api_->stop_streaming();
    micrhrd_api2_enable(0);
    m_qbrximp = nullptr;
    Imp::TearDown();
  }
  microhard_api_2* api_ = nullptr;
};

TEST_F(DynEnc, SnrSeriesMovesTheRowAndReachesTheChannel) {
  Console c(R"({"user":"admin","password":"secret","values":{"BAND":"0"},"snr":["12","40","abc"]})",
            false);
  ASSERT_TRUE(c.ready());
  channel(0, 2, 5004);
  at<streaming_channel>(SLOT_streaming_channel + 0)->auto_activ = 1;
  start_imp();
  m_qbrximp = imp_.get();
  ASSERT_TRUE(unit_test::wait_until([&] { return imp_->is_streaming(0) == 1; }, 20000));

  api_ = micrhrd_api2_enable(1);
  microhard_api_2::microhard_connect_params_t p{"127.0.0.1", "admin", "secret"};
  ASSERT_EQ(api_->connect(p), 1);
  api_->task_pause_ms = 50;
  microhard_api_2::stream_info_mh info{};
  EXPECT_EQ(api_->microhard_get_stream_status(info, 0), -1);  // before any start

  imp_->microhard_band = 7;
  EXPECT_EQ(api_->start_streaming(0), 0);
  EXPECT_EQ(api_->start_streaming(0), 0);
  ASSERT_TRUE(unit_test::wait_until([] { return threads_named("mh_dyn_enc") >= 1; }));
  // No second task shows up. A thread the task starts carries its name for a
  // moment, until it names itself; a second task would stay.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(unit_test::wait_until([] { return threads_named("mh_dyn_enc") == 1; }, 5000))
      << threads_named("mh_dyn_enc");
  // 12 -> row 1; 40 -> row 5 (above the next threshold by more than 3);
  // "abc" counts 0 -> row 0.
  ASSERT_TRUE(unit_test::wait_until([&] { return rate_lines(c).size() >= 3; }, 30000));
  EXPECT_EQ(rate_lines(c), (std::vector<std::string>{"AT+MWVRATEQ=11", "AT+MWVRATEQ=15", "AT+MWVRATEQ=10"}));
  EXPECT_EQ(imp_->microhard_band.load(), 0);
  ASSERT_TRUE(unit_test::wait_until([&] {
    return api_->microhard_get_stream_status(info, 0) == 0 && info.valid == 1 && info.row == 0;
  }));
  EXPECT_EQ(info.channel, 0);
  EXPECT_EQ(info.enc.mask, 7u);
  EXPECT_EQ(info.enc.bitrate, 100);
  EXPECT_EQ(info.enc.frame_rate, 5);
  enc_fast_params_t applied{};
  imp_->get_dynamic_encoding(0, &applied);
  EXPECT_EQ(applied.bitrate, 100);

  // Stop, then start: the fresh task applies its first row at once.
  api_->stop_streaming();
  EXPECT_EQ(threads_named("mh_dyn_enc"), 0);
  const size_t before = rate_lines(c).size();
  EXPECT_EQ(api_->start_streaming(0), 0);
  ASSERT_TRUE(unit_test::wait_until([&] { return rate_lines(c).size() == before + 1; }, 30000));
  EXPECT_EQ(rate_lines(c).back(), "AT+MWVRATEQ=10");

  // Band 2 ends every pass after storing the band.
  c.set(R"({"user":"admin","password":"secret","values":{"BAND":"2"},"snr":["40"]})");
  ASSERT_TRUE(unit_test::wait_until([&] { return imp_->microhard_band.load() == 2; }, 30000));
  const size_t status_reads = c.count("AT+MWSTATUS");
  const size_t band_reads = c.count("AT+MWBAND");
  ASSERT_TRUE(unit_test::wait_until([&] { return c.count("AT+MWBAND") >= band_reads + 3; }, 30000));
  EXPECT_LE(c.count("AT+MWSTATUS"), status_reads + 1);
  api_->stop_streaming();
}

}  // namespace
