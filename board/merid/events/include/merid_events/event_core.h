// The machinery both event engines share: the waiting queue of triggers, the
// resume list mirrored to "resume_events.bin", the enabled event bits, the
// microcontroller thread, the occurrence list of time events with the
// schedule sent to the microcontroller, and the time thread.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "merid/merid_clock.h"
#include "merid_events/event_ports.h"
#include "merid_events/event_records.h"

class MeridLog;

namespace merid_events {

constexpr const char* RESUME_FILE = "/management/resume_events.bin";
constexpr int TIME_LIST_AHEAD_S = 3600;     // occurrences up to an hour ahead
constexpr int TIME_LIST_MIN_FOUND = 3;      // and at least three
constexpr uint32_t TIME_LIST_REBUILD_MS = 3599999;
constexpr int SCHEDULE_BYTES = 6;
constexpr int THREAD_STEP_MS = 1000;
constexpr int WAKE_REASON_WAIT_MS = 2000;

// One time event as the occurrence list sees it.
struct time_spec_t {
  int32_t id = 0;
  std::string name;
  int64_t start = 0;
  bool repeats = false;
  uint32_t interval = 0;
  bool has_end = false;
  int64_t end = 0;
};

// Occurrences of the events from now (start of the current minute) to an
// hour ahead, at least three per repeating event when it has them; sorted.
// A repeating event whose interval is 0 s counts as non-repeating.
std::vector<next_event_time_t> build_occurrences(const std::vector<time_spec_t>& specs, int64_t now);

// The 6-byte schedule of an occurrence: id (low 8 bits), hour, minute, day,
// month, year modulo 100, in UTC.
void schedule_message(const next_event_time_t& next, uint8_t out[SCHEDULE_BYTES]);

class EventCore {
 public:
  EventCore(merid_edition edition, Facade* facade, Link* link, MeridLog* log);
  virtual ~EventCore();
  EventCore(const EventCore&) = delete;
  EventCore& operator=(const EventCore&) = delete;

  // Queue a trigger (wake-up event number).
  virtual void insertEvent(int number) = 0;
  int updateSTMEventsBits();
  int setSMSEvent();
  int init();
  int saveResumeEvents();  // the caller holds the resume mutex
  int loadResumeEvents();
  int deleteResumeEvents();
  // Both engines' deleteAllEvents: the resume list, the stored list (`clear`
  // empties it under the engine's lock and tells whether it held events) and
  // the event file at `path` in both modes; in events mode the enabled bits
  // and the schedule are cleared on the microcontroller.
  int delete_all_events(const std::string& path, const std::function<bool()>& clear);
  void updateEventTimeList();  // the caller holds the time mutex
  int updateSTMTimeEvents(next_event_time_t& next);
  void checkSTMEvents();
  void manageTimeEvents();

  // The clock seam of this engine (monotonic ms, wall seconds, sleep).
  const merid_clock_t* clock = &merid_clock();
  int events_bits() const { return m_events_bits.load(); }
  std::vector<waiting_event_t> waiting_snapshot();
  std::vector<next_event_time_t> time_queue_snapshot();
  std::vector<int32_t> resume_snapshot();
  bool running() const { return m_running.load(); }

 protected:
  // Edition hooks: the OR of the stored triggers (0 when none is stored),
  // the stored time events, the wake-up lookup (Kolvet).
  virtual int stored_trigger_bits(bool& any) = 0;
  virtual void time_specs(std::vector<time_spec_t>& out) = 0;
  virtual bool isEventExists(int number, int& id) {
    (void)number;
    return id = -1, false;
  }
  uint32_t now_ms() const { return clock->mono_ms(); }
  int64_t now_sec() const { return static_cast<int64_t>(clock->wall()); }
  bool sleep_ms(int ms) { return clock->sleep(waker_, ms); }
  int64_t current_minute();
  void start_core_threads();
  void stop_core_threads();
  void append_resume(int32_t id);
  void remove_resume(int32_t id, bool every);
  void push_waiting(int32_t selector, int32_t resume);
  bool pop_waiting(waiting_event_t& out);

  merid_edition edition_;
  Facade* facade_;
  Link* link_;
  MeridLog* log_;
  std::string resume_path_;

  std::mutex m_waiting_mutex;
  std::deque<waiting_event_t> m_waiting_q;
  std::mutex m_resume_mutex;
  std::vector<int32_t> m_resume_list;
  std::mutex m_time_mutex;
  std::vector<next_event_time_t> m_time_event_q;
  std::atomic<bool> m_time_list_changed{false};
  std::atomic<int> m_events_bits{0};
  std::vector<uint8_t> m_last_schedule;
  std::atomic<bool> m_running{false};
  MeridWaker waker_;

 private:
  std::thread stm_thread_, time_thread_;
};

}  // namespace merid_events
