// Start and stop requests on all eight muxes from four threads while RTSP
// clients come and go and the streams are shut down now and then, for about
// 30 s: nothing deadlocks, the sanitizers stay silent, and at the end the
// library's active stages (Control 106) match the wanted bits.
#include <atomic>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "imp_fixture.h"

namespace {

using namespace imp_test;

TEST_F(Imp, ConcurrentRequestsAndClientsSettleOnTheWantedBits) {
  if (!have_tool("ffprobe")) GTEST_SKIP() << "ffprobe is missing";
  auto* rs = at<rtsp_setup>(SLOT_rtsp_setup);
  rs->mode = 1;
  rs->RTSP_port = 554;
  rs->RTMP_port = 556;
  for (int m = 0; m < QBRX_MUX_COUNT; ++m) {
    channel(m, 3);
    at<video_extended_codec>(SLOT_video_extended_codec + m)->codec = 1;
    at<video_encoding_quality>(SLOT_video_encoding_quality + m)->bitrate = 300;
  }
  start_imp();

  std::atomic<bool> run{true};
  std::atomic<int> requests{0}, clients{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&, t] {
      std::mt19937 rng(1234u + static_cast<unsigned>(t));
      while (run) {
        const int mux = static_cast<int>(rng() % QBRX_MUX_COUNT);
        switch (rng() % 8) {
          case 0: case 1: imp_->start_streaming(mux); break;
          case 2: case 3: imp_->stop_streaming(mux); break;
          case 4: imp_->vmd_mux_enable(mux, 1); break;
          case 5: imp_->vmd_mux_enable(mux, 0); break;
          case 6: imp_->start_jpeg(mux, "s"); break;
          default: (void)imp_->is_streaming(mux); (void)imp_->get_active_mux_action(mux); break;
        }
        requests++;
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 80));
      }
    });
  }
  for (int c = 0; c < 2; ++c) {
    workers.emplace_back([&, c] {
      std::mt19937 rng(99u + static_cast<unsigned>(c));
      while (run) {
        const int n = 1 + static_cast<int>(rng() % QBRX_MUX_COUNT);
        std::string out;
        run_peer({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-rw_timeout", "8000000", "-show_entries",
                  "stream=codec_name", "-of", "csv=p=0", "rtsp://127.0.0.1:554/mux" + std::to_string(n)},
                 &out, 20000);
        clients++;
      }
    });
  }
  // Now and then every live stream is shut down behind the scheduler.
  workers.emplace_back([&] {
    while (run) {
      for (int i = 0; i < 40 && run; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (run) imp_->stop_all_live();
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(30));  // the traffic runs for its fixed time
  run = false;
  for (auto& w : workers) w.join();
  RecordProperty("requests", requests.load());
  RecordProperty("rtsp_clients", clients.load());
  EXPECT_GT(clients.load(), 0);
  // Every client session is over before the requests below: a client's
  // last request still being served could otherwise start or stop a stream
  // after them.
  EXPECT_TRUE(wait_for([] { return rtsp_clients_open() == 0; }, 60000)) << rtsp_clients_open() << " still open";

  // With nobody asking any more, the scheduler settles on the wanted bits.
  auto settled = [&] {
    for (int m = 0; m < QBRX_MUX_COUNT; ++m) {
      if (imp_->get_active_mux_action(m) != (imp_->get_wanted_mux_action(m) & (MUX_ACT_STREAM | MUX_ACT_VMD)))
        return false;
    }
    return true;
  };
  // What every mux wants and has, for the record when a wait below fails.
  auto state = [&] {
    std::string s = camera_locked() ? "camera locked;" : "camera NOT locked;";
    for (int m = 0; m < QBRX_MUX_COUNT; ++m) {
      char b[96];
      std::snprintf(b, sizeof b, " mux %d wanted 0x%x active 0x%x raw 0x%x;", m, imp_->get_wanted_mux_action(m),
                    imp_->get_active_mux_action(m), active_raw(m));
      s += b;
    }
    return s;
  };
  // The bounds are wide: on a loaded two-core machine under the sanitizers a
  // full turn over eight channels that each rebuild an encoder takes seconds.
  EXPECT_TRUE(wait_for(settled, 60000)) << state();

  // A last set of requests: every mux ends up as asked.
  for (int m = 0; m < QBRX_MUX_COUNT; ++m) {
    if (m % 2 == 0) imp_->start_streaming(m); else imp_->stop_streaming(m);
    imp_->vmd_mux_enable(m, m % 3 == 0);
  }
  auto as_asked = [&] {
    for (int m = 0; m < QBRX_MUX_COUNT; ++m) {
      const uint32_t want = (m % 2 == 0 ? MUX_ACT_STREAM : 0u) | (m % 3 == 0 ? MUX_ACT_VMD : 0u);
      if (imp_->get_active_mux_action(m) != want) return false;
    }
    return true;
  };
  EXPECT_TRUE(wait_for(as_asked, 60000)) << state();
  for (int m = 0; m < QBRX_MUX_COUNT; ++m) {
    SCOPED_TRACE("mux " + std::to_string(m));
    uint32_t raw = 0;
    if (m_mux[m].load() != 0) api_->Control(m_mux[m].load(), LIVE_CTRL_GET_ACTIVE, &raw);
    EXPECT_EQ((raw & LIVE_STREAM) != 0, m % 2 == 0);
    EXPECT_EQ((raw & LIVE_VMD) != 0, m % 3 == 0);
  }
  imp_.reset();
  EXPECT_EQ(api_->GetStreamCount(), 0);
}

}  // namespace
