// The board program's side of the streaming-server callbacks for the tests:
// channel descriptions per mux and a record of every start, stop and packet
// callback.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "rtsp_api.h"
#include "unit_wait.h"

namespace rtsp_test {

struct PacketCall {
  int mux;
  int zero;
  int codec;
  uint64_t pts;
};

struct Board {
  mux_config_s config[8] = {};
  std::atomic<int> starts[8] = {};
  std::atomic<int> stops[8] = {};
  std::atomic<int> info_calls{0};
  std::atomic<int> last_info_mux{-1};
  std::atomic<int> last_protocol{-1};
  std::mutex mu;
  std::vector<PacketCall> packets;
  const char* local_ip = nullptr;
  // Optional actions run on the server's threads after the counters moved.
  std::function<void(int)> on_start, on_stop;

  static void info_cb(void* ctx, int mux, mux_config_s* c) {
    auto* b = static_cast<Board*>(ctx);
    b->info_calls++;
    b->last_info_mux = mux;
    b->last_protocol = c->protocol;
    if (mux < 0 || mux > 7) return;
    const int protocol = c->protocol;
    *c = b->config[mux];
    c->protocol = protocol;
  }
  static int start_cb(void* ctx, int mux) {
    auto* b = static_cast<Board*>(ctx);
    if (mux >= 0 && mux < 8) b->starts[mux]++;
    if (b->on_start) b->on_start(mux);
    return 0;
  }
  static int stop_cb(void* ctx, int mux) {
    auto* b = static_cast<Board*>(ctx);
    if (mux >= 0 && mux < 8) b->stops[mux]++;
    if (b->on_stop) b->on_stop(mux);
    return 0;
  }
  static void packet_cb(void* ctx, int mux, int zero, int codec, uint64_t pts) {
    auto* b = static_cast<Board*>(ctx);
    std::lock_guard<std::mutex> g(b->mu);
    b->packets.push_back(PacketCall{mux, zero, codec, pts});
  }
  static const char* ip_cb(void* ctx) { return static_cast<Board*>(ctx)->local_ip; }

  // The start record as the board builds it (zero-filled, word 96 = 100).
  rtsp_configure_t configure(uint32_t rtsp_port, uint32_t rtmp_port, bool with_ip = false) {
    rtsp_configure_t c{};
    c.rtsp_port = rtsp_port;
    c.rtmp_port = rtmp_port;
    c.word96 = 100;
    c.get_mux_info_callback = info_cb;
    c.start_mux_callback = start_cb;
    c.stop_mux_callback = stop_cb;
    c.rtsp_packet_callback = packet_cb;
    c.p_mux_callback_param = this;
    if (with_ip) {
      c.get_local_ip_callback = ip_cb;
      c.get_local_ip_callback_param = this;
    }
    return c;
  }

  std::vector<PacketCall> packet_calls() {
    std::lock_guard<std::mutex> g(mu);
    return packets;
  }
};

// Bounded polling of a condition: the shared helper.
inline bool wait_for(const std::function<bool()>& cond, int ms) { return unit_test::wait_until(cond, ms); }

}  // namespace rtsp_test
