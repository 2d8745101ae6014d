// A journaling facade and microcontroller link for the event engines, and a
// compressed clock: seam time runs kSpeed times faster than real time.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "merid/merid_clock.h"
#include "merid_events/event_ports.h"

namespace merid_event_test {

// One entry per call: its name and arguments, and the seam time it came at.
struct Call {
  std::string text;
  // Seam milliseconds, not real ones: a gap of 900 between two entries is about 22 ms of real
  // time.
  uint32_t at_ms;
};

// Engine threads add entries while the test thread reads them, so access to the list goes through
// mu_.
class Journal {
 public:
  void add(const std::string& s, uint32_t at) {
    std::lock_guard<std::mutex> lk(mu_);
    calls_.push_back({s, at});
  }
  // Hands out a copy, so count and at walk their snapshot without holding the lock and engine
  // threads can go on adding.
  std::vector<Call> calls() {
    std::lock_guard<std::mutex> lk(mu_);
    return calls_;
  }
  // Matches the whole text, so "clearEvents(2)" does not count "clearEvents(24)".
  int count(const std::string& s) {
    auto c = calls();
    return static_cast<int>(std::count_if(c.begin(), c.end(), [&](const Call& x) { return x.text == s; }));
  }
  // Seam time of the first call s, or -1.
  int64_t at(const std::string& s) {
    // The copy lives until the loop ends. The 64-bit return type keeps -1 apart from every 32-bit
    // stamp.
    for (const Call& c : calls())
      if (c.text == s) return c.at_ms;
    return -1;
  }
  void clear() {
    std::lock_guard<std::mutex> lk(mu_);
    calls_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<Call> calls_;
};

// Seam time: kSpeed times real time; sleeps last 1/kSpeed of their length.
struct FastClock {
  static constexpr int kSpeed = 40;
  // Set on first use and fixed from then on, so all threads measure from one starting point.
  static std::chrono::steady_clock::time_point& origin() {
    static auto t = std::chrono::steady_clock::now();
    return t;
  }
  static std::atomic<int64_t>& wall_base() {
    static std::atomic<int64_t> b{1718454600};  // 2024-06-15 12:30:00
    return b;
  }
  static uint64_t ms64() {
    using namespace std::chrono;
    // Counts in microseconds before scaling to keep resolution: 25 us of real time is already 1
    // seam ms, where whole real milliseconds would move the clock in steps of 40.
    return static_cast<uint64_t>(duration_cast<microseconds>(steady_clock::now() - origin()).count()) * kSpeed / 1000;
  }
  // Keeps the low 32 bits, so it wraps after about 4.29 billion seam ms, some 30 real hours.
  static uint32_t mono() { return static_cast<uint32_t>(ms64() + 1000000); }
  static time_t wall() { return static_cast<time_t>(wall_base().load() + static_cast<int64_t>(ms64() / 1000)); }
  // Integer division turns anything under 40 ms into 0, so the floor of 1 keeps a short sleep from
  // becoming a busy loop. 1000 ms becomes 25.
  static bool sleep(MeridWaker& w, int ms) { return w.sleep_real(std::max(1, ms / kSpeed)); }
  static int real_wait(int ms) { return std::max(1, ms / kSpeed); }
  static const merid_clock_t* clock() {
    // Filled by position, so the order must follow the struct. Static, because engines keep the
    // pointer while their threads run.
    static const merid_clock_t c{mono, wall, sleep, real_wait};
    return &c;
  }
  // Sets the wall clock so that it reads `sec` now.
  static void set_wall(int64_t sec) { wall_base().store(sec - static_cast<int64_t>(ms64() / 1000)); }
};

// Builds the exact text the tests look up: commas without spaces, as in "setStreaming(1,1)", and
// "powerOff()" for an empty list.
inline std::string args(const char* name, std::initializer_list<int> a) {
  std::string s = name;
  s += "(";
  bool first = true;
  for (int v : a) {
    if (!first) s += ",";
    s += std::to_string(v);
    first = false;
  }
  return s + ")";
}

// Calls that act leave a journal entry; plain queries answer from the fields below and leave none.
// mu guards activity alone, so the other settings belong in place before engine threads start.
class FakeFacade : public merid_events::Facade {
 public:
  Journal journal;
  std::mutex mu;
  int start_result = 0;                 // result of every start (on = 1)
  std::map<int, int> activity;          // mux -> activity bits (bit 0 stream, bit 1 record)
  int upload_state = 4;
  int gps_active = 0;
  int gpio_trigger[3] = {0, 5, 6};
  int rails[6] = {1, 1, 1, 1, 1, 1};
  int ai_error = 0;

  uint32_t now() { return FastClock::mono(); }
  // Returns r, so an override can log and answer in one statement.
  int note(const char* n, std::initializer_list<int> a, int r = 0) {
    journal.add(args(n, a), now());
    return r;
  }
  int setRecording(int mux, int on) override {
    {
      std::lock_guard<std::mutex> lk(mu);
      // A failed start sets no bit, so getActiveMuxAction goes on reporting the mux as not
      // recording. Switching off clears the bit and returns 0 whatever start_result holds.
      if (on && start_result == 0) activity[mux] |= 2;
      if (!on) activity[mux] &= ~2;
    }
    return note("setRecording", {mux, on}, on ? start_result : 0);
  }
  int setStreaming(int mux, int on) override {
    {
      std::lock_guard<std::mutex> lk(mu);
      if (on && start_result == 0) activity[mux] |= 1;
      if (!on) activity[mux] &= ~1;
    }
    return note("setStreaming", {mux, on}, on ? start_result : 0);
  }
  int setImageCapture(int mux, int on) override { return note("setImageCapture", {mux, on}, on ? start_result : 0); }
  int setGPSRecording(int on) override { return note("setGPSRecording", {on}, on ? start_result : 0); }
  int isGPSRecordActive() override { return gps_active; }
  int unloadingFTP() override { return note("unloadingFTP", {}); }
  // The comma expression stores the state first and then returns 0.
  int getStatusActionFiles(int& state) override { return state = upload_state, 0; }
  int enableCellular(int on) override { return note("enableCellular", {on}); }
  int getGPIOParams(int gpio, int& d, int& p, int& i, int& t) override {
    d = p = i = 0;
    // Odd gpio numbers read slot 1 and even ones slot 2, so gpio 1 gives 5 and gpio 2 gives 6 by
    // default.
    t = gpio_trigger[gpio & 1 ? 1 : 2];
    return 0;
  }
  int getActiveMuxAction(int mux, int& bits) override {
    std::lock_guard<std::mutex> lk(mu);
    // Indexing inserts 0 for a mux not seen before, so even this read changes the map and needs
    // the lock.
    bits = activity[mux];
    return 0;
  }
  int startVMD(int mux) override { return note("startVMD", {mux}); }
  int startAiEventStream(int mux, int& error) override {
    error = ai_error;
    return note("startAiEventStream", {mux});
  }
  int stopAiEventStream(int mux) override { return note("stopAiEventStream", {mux}); }
  int setAI(int mode) override { return note("setAI", {mode}); }
  int getExternalPowerKolvat(int& a, int& b, int& c, int& d, int& e, int& f) override {
    a = rails[0], b = rails[1], c = rails[2], d = rails[3], e = rails[4], f = rails[5];
    return 0;
  }
  int setExternalPowerKolvat(int a, int b, int c, int d, int e, int f) override {
    return note("setExternalPowerKolvat", {a, b, c, d, e, f});
  }
  int powerOff() override { return note("powerOff", {}); }
  int deepPowerOff() override { return note("deepPowerOff", {}); }
  int reboot() override { return note("reboot", {}); }
  // Something else stops the recording of a mux.
  void end_activity(int mux, int bits) {
    std::lock_guard<std::mutex> lk(mu);
    // Drops only the given bits: 2 ends the recording and keeps a running stream. No journal entry
    // is made, so the change can't be mistaken for a stop by the engine.
    activity[mux] &= ~bits;
  }
};

// Tests lock mu themselves to look at schedules. It is not recursive, so last_bits, get_pending
// and set_pending must not be called while it is held.
class FakeLink : public merid_events::Link {
 public:
  Journal journal;
  std::mutex mu;
  // By default the call succeeds with reason -1; reason_ret makes the call itself fail.
  int reason = -1, reason_ret = 0;
  int pending = 0;
  int rtc[6] = {12, 30, 0, 15, 6, 24};  // h, min, s, d, mon, y
  int schedule_result = 0;
  bool rtc_from_wall = false;  // the clock reads the seam's wall clock
  std::vector<std::vector<uint8_t>> schedules;
  std::vector<int> bits_sent;

  int note(const char* n, std::initializer_list<int> a, int r = 0) {
    journal.add(args(n, a), FastClock::mono());
    return r;
  }
  int getEventType(int& r) override {
    r = reason;
    return reason_ret;
  }
  int getEventsStatus(int& bits) override {
    std::lock_guard<std::mutex> lk(mu);
    bits = pending;
    return 0;
  }
  int clearEvents(int mask) override {
    {
      std::lock_guard<std::mutex> lk(mu);
      // Other bits stay pending: with 6 pending, mask 2 leaves 4.
      pending &= ~mask;
    }
    return note("clearEvents", {mask});
  }
  int updateEventsBits(int bits) override {
    {
      std::lock_guard<std::mutex> lk(mu);
      bits_sent.push_back(bits);
    }
    return note("updateEventsBits", {bits});
  }
  int updateSchedule(unsigned char* data, int len) override {
    std::lock_guard<std::mutex> lk(mu);
    // Copies the bytes, so the caller may reuse its buffer. A frame is kept even when
    // schedule_result reports failure, so the size counts attempts, not successes.
    schedules.emplace_back(data, data + len);
    // Taken while mu is held; this cannot deadlock because Journal never takes mu.
    journal.add("updateSchedule", FastClock::mono());
    return schedule_result;
  }
  int getRTC(int& h, int& mi, int& s, int& d, int& mo, int& y) override {
    std::lock_guard<std::mutex> lk(mu);
    if (rtc_from_wall) {
      const time_t now = FastClock::wall();
      struct tm t {};
      gmtime_r(&now, &t);
      // tm_mon counts from 0 and tm_year from 1900, so June 2024 (5 and 124) is reported as 6 and
      // 24.
      h = t.tm_hour, mi = t.tm_min, s = t.tm_sec, d = t.tm_mday, mo = t.tm_mon + 1, y = t.tm_year % 100;
      return 0;
    }
    h = rtc[0], mi = rtc[1], s = rtc[2], d = rtc[3], mo = rtc[4], y = rtc[5];
    return 0;
  }
  int getRTCAlarmTime(int& mi, int& h, int& d, int& mo, int& y) override {
    mi = h = d = mo = y = 0;
    return 0;
  }
  int setGPIOTrigger(int gpio, int value) override { return note("setGPIOTrigger", {gpio, value}); }
  void set_pending(int bits) {
    std::lock_guard<std::mutex> lk(mu);
    pending = bits;
  }
  int get_pending() {
    std::lock_guard<std::mutex> lk(mu);
    return pending;
  }
  int last_bits() {
    std::lock_guard<std::mutex> lk(mu);
    // -1 means nothing was sent yet, which a sent mask of 0 must not look like.
    return bits_sent.empty() ? -1 : bits_sent.back();
  }
};

}  // namespace merid_event_test
