/*
 * Holds what both event engines share: a queue of waiting events, a sorted list of coming times, a
 * list of events to resume after a restart, and the trigger bits. Entries reach the waiting queue
 * from the wake-up reason in init, from the resume file, and from the time thread; the
 * microcontroller thread reports its triggers through insertEvent. pop_waiting then hands entries
 * out in arrival order. Each of the three lists has its own mutex, and m_time_mutex is taken
 * before m_waiting_mutex where both are needed. The edition decides where the two engines differ.
 */
#include "merid_events/event_core.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "aux_utils.h"
#include "cmd_runner.h"
#include "merid/merid_log.h"
#include "merid_files/merid_time.h"
#include "os_thread.h"
#include "systemlog.h"
#include "unit_paths.h"

namespace merid_events {

// Turns the time specifications into one list of occurrences from now on, earliest first. A
// repeating start in the past is moved forward in one step, rounded up to a whole interval: start
// 100, interval 60 and now 250 add (150 + 59) / 60 = 3 intervals, giving 280.
std::vector<next_event_time_t> build_occurrences(const std::vector<time_spec_t>& specs, int64_t now) {
  std::vector<next_event_time_t> out;
  const int64_t limit = now + TIME_LIST_AHEAD_S;
  for (const time_spec_t& s : specs) {
    // A repeat with interval 0 counts as a single event; otherwise the step below would divide by
    // zero and the loop would never advance.
    const bool repeats = s.repeats && s.interval != 0;
    int64_t t = s.start;
    int n = 0;
    if (t < 0) {
      systemlog_print(SYSTEMLOG_MERID_DEBUG, "%s.%d invalid time val\n\r", __FUNCTION__, __LINE__);
      continue;
    }
    // Occurrences before now add nothing: step over them at once.
    if (repeats && t < now) t += (now - t + s.interval - 1) / s.interval * static_cast<int64_t>(s.interval);
    for (;;) {
      // The end is inclusive: an occurrence exactly at s.end is still listed.
      if (repeats && s.has_end && s.end < t) break;
      if (t >= now) {
        out.push_back({s.id, t});
        ++n;
      }
      if (!repeats) {
        systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d no repeat event[%s] count(%d)\n\r", __FUNCTION__, __LINE__,
                        merid_log::printable(s.name).c_str(), n);
        break;
      }
      t += s.interval;
      // Both conditions are needed to stop. A frequent event is listed up to the limit, while a
      // rare one goes past it until TIME_LIST_MIN_FOUND occurrences are found or its end is
      // reached.
      if (n >= TIME_LIST_MIN_FOUND && t > limit) break;
    }
  }
  // Stable, so events due in the same second keep the order of specs.
  std::stable_sort(out.begin(), out.end(),
                   [](const next_event_time_t& a, const next_event_time_t& b) { return a.time_sec < b.time_sec; });
  return out;
}

// The seconds are converted but not sent, so two times within the same minute give the same
// message for one id.
void schedule_message(const next_event_time_t& next, uint8_t out[SCHEDULE_BYTES]) {
  uint8_t h, mi, s, d, mo, y;
  convertSecondsToTime(static_cast<int>(next.time_sec), h, mi, s, d, mo, y);
  out[0] = static_cast<uint8_t>(next.id);
  out[1] = h;
  out[2] = mi;
  out[3] = d;
  out[4] = mo;
  out[5] = y;
}

EventCore::EventCore(merid_edition edition, Facade* facade, Link* link, MeridLog* log)
    : edition_(edition), facade_(facade), link_(link), log_(log), resume_path_(unit_path(RESUME_FILE)) {}

// A last resort only. The threads call functions the engine overrides, and by now the engine part
// is already destroyed, so an engine must stop them earlier.
EventCore::~EventCore() { stop_core_threads(); }

// resume is 1 for an entry read from the resume file and 0 for a new one.
void EventCore::push_waiting(int32_t selector, int32_t resume) {
  std::lock_guard<std::mutex> lk(m_waiting_mutex);
  m_waiting_q.push_back({selector, resume});
}

// Does not block: on an empty queue it returns false and leaves out unchanged.
bool EventCore::pop_waiting(waiting_event_t& out) {
  std::lock_guard<std::mutex> lk(m_waiting_mutex);
  if (m_waiting_q.empty()) return false;
  out = m_waiting_q.front();
  m_waiting_q.pop_front();
  return true;
}

std::vector<waiting_event_t> EventCore::waiting_snapshot() {
  std::lock_guard<std::mutex> lk(m_waiting_mutex);
  return {m_waiting_q.begin(), m_waiting_q.end()};
}

std::vector<next_event_time_t> EventCore::time_queue_snapshot() {
  std::lock_guard<std::mutex> lk(m_time_mutex);
  return m_time_event_q;
}

std::vector<int32_t> EventCore::resume_snapshot() {
  std::lock_guard<std::mutex> lk(m_resume_mutex);
  return m_resume_list;
}

// Recomputes the trigger bits from the stored events and sends them to the microcontroller.
// Without a link Pyrrin returns -1 and keeps its old bits, while Kolvet still stores the new ones
// and returns 0.
int EventCore::updateSTMEventsBits() {
  bool any = false;
  int bits = stored_trigger_bits(any);
  // With nothing reported through any, only bit 0, the accelerometer, stays armed.
  if (!any) bits = 1;
  int ret = 0;
  if (!link_) {
    if (edition_ == merid_edition::PYRRIN) return -1;
    m_events_bits.store(bits);
  } else {
    // Stored before sending, so the triggers checked in this process follow the new bits even if
    // the microcontroller refuses them.
    m_events_bits.store(bits);
    ret = link_->updateEventsBits(bits);
  }
  std::printf("%s.%d update events bits(%d) ret(%d)\n\r", __FUNCTION__, __LINE__, bits, ret);
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d update events bits(%d) ret(%d)\n\r", __FUNCTION__, __LINE__, bits, ret);
  return ret;
}

// Relies on the bits last set by updateSTMEventsBits, so that call has to follow a change of the
// stored events. An SMS nobody has an event for is logged and still returns 0.
int EventCore::setSMSEvent() {
  const int bits = m_events_bits.load();
  if (edition_ == merid_edition::KOLVET)
    std::fprintf(stderr, "%s.%d get SMS m_events_bits(%d)\n\r", __FUNCTION__, __LINE__, bits);
  if (bits & (1 << WAKEUP_EVENT_SMS)) {
    systemlog_print(SYSTEMLOG_MERID_DEBUG, "%s.%d get SMS\n\r", __FUNCTION__, __LINE__);
    if (edition_ == merid_edition::KOLVET) std::fprintf(stderr, "%s.%d get SMS\n\r", __FUNCTION__, __LINE__);
    insertEvent(WAKEUP_EVENT_SMS);
  } else {
    systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d get SMS  - No SMS event has been defined m_events_bits(%d) \n\r",
                    __FUNCTION__, __LINE__, bits);
  }
  return 0;
}

// Queues the event that woke the system. Pyrrin carries on when the reason cannot be read: it
// queues nothing, but still updates the bits and returns 0. Kolvet returns -1 for a failed read or
// an unknown reason, and 0 at once when no stored event matches.
int EventCore::init() {
  int reason = -1;
  const int ret = link_ ? link_->getEventType(reason) : -1;
  if (ret != 0) reason = -1;
  const std::string name = getEventText(edition_, reason);
  if (edition_ == merid_edition::PYRRIN) {
    std::fprintf(stderr, "%s.%d event_id(%d)\n\r", __FUNCTION__, __LINE__, reason);
    if (log_) log_->write(merid_log::INFO, "The system woke up from an event:%s", name.c_str());
    systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d The system woke up from an event:%s\n\r", __FUNCTION__, __LINE__,
                    name.c_str());
    // Pyrrin queues the reason number itself, whereas Kolvet below queues the id of the matching
    // event. 255 means unknown and is left out.
    if (reason >= 0 && reason <= 254) push_waiting(reason, 0);
  } else {
    std::fprintf(stderr, "%s.%d event_type(%d)\n\r", __FUNCTION__, __LINE__, reason);
    if (ret != 0) {
      systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d getEventType() faield.ret(%d)\n\r", __FUNCTION__, __LINE__, ret);
      return -1;
    }
    systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d The system woke up from an event:%s type(%d) ret(%d)\n\r",
                    __FUNCTION__, __LINE__, name.c_str(), reason, ret);
    if (log_) log_->write(merid_log::INFO, "The system woke up from an event:%s", name.c_str());
    if (name == "unknown") return -1;
    int id = -1;
    std::lock_guard<std::mutex> lk(m_waiting_mutex);
    // Runs with m_waiting_mutex held, so an engine's isEventExists must not push to or pop from
    // the waiting queue: the mutex is not recursive.
    if (!isEventExists(reason, id)) return 0;
    std::fprintf(stderr, "%s.%d event_id(%d)\n\r", __FUNCTION__, __LINE__, id);
    m_waiting_q.push_back({id, 0});
    // Clears the pending bit so that checkSTMEvents does not report the same trigger a second
    // time.
    if (link_) link_->clearEvents(1 << reason);
  }
  updateSTMEventsBits();
  sleep_ms(WAKE_REASON_WAIT_MS);
  return 0;
}

// The caller holds m_resume_mutex, since the list is read here without locking. A failed write is
// only logged, and the list in memory stays as it is.
int EventCore::saveResumeEvents() {
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d save resume list count(%d)\n\r", __FUNCTION__, __LINE__,
                  static_cast<int>(m_resume_list.size()));
  const std::vector<uint8_t> bytes = encode_resume(m_resume_list);
  if (write_file_durably(resume_path_, bytes.data(), bytes.size(), 0644) != 0)
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d resume file write failed\n\r", __FUNCTION__, __LINE__);
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d end save resume list count(%d)\n\r", __FUNCTION__, __LINE__,
                  static_cast<int>(m_resume_list.size()));
  return 0;
}

// Moves the saved ids into the waiting queue, marked with resume 1; m_resume_list itself is not
// filled here. Ids rejected by decode_resume are printed and dropped.
int EventCore::loadResumeEvents() {
  std::string bytes;
  if (!read_whole_file(resume_path_, bytes)) {
    std::fprintf(stderr, "%s.%d no resume file\n", __FUNCTION__, __LINE__);
    return -1;
  }
  std::vector<int32_t> good, bad;
  decode_resume(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), good, bad);
  for (int32_t v : bad) std::fprintf(stderr, "%s.%d bad id(%d)\n\r", __FUNCTION__, __LINE__, v);
  {
    std::lock_guard<std::mutex> lk(m_waiting_mutex);
    for (int32_t v : good) m_waiting_q.push_back({v, 1});
  }
  std::fprintf(stderr, "%s.%d size(%d)\n\r", __FUNCTION__, __LINE__, static_cast<int>(resume_snapshot().size()));
  return 0;
}

// The engine passes its own clear, which empties its stored list and returns whether the deletion
// should be logged. The resume list goes first, so no deleted event is left in it to be resumed.
int EventCore::delete_all_events(const std::string& path, const std::function<bool()>& clear) {
  std::fprintf(stderr, "%s.%d remove [%s] \n\r", "deleteAllEvents", __LINE__, path.c_str());
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d delete [%s]\n\r", "deleteAllEvents", __LINE__, path.c_str());
  deleteResumeEvents();
  if (clear() && log_) log_->write(merid_log::INFO, "Delete all events list");
  // The file goes in both modes: a factory default's events must not return.
  ::remove(path.c_str());
  // Only a running engine with a link disarms the triggers and empties the schedule; the result is
  // that of the schedule update.
  if (m_running.load() && link_) {
    link_->updateEventsBits(0);
    return link_->updateSchedule(nullptr, 0);
  }
  return 0;
}

int EventCore::deleteResumeEvents() {
  // The file and the list are cleared under one lock, so append_resume cannot write the old
  // entries back in between.
  std::lock_guard<std::mutex> lk(m_resume_mutex);
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d delete file\n\r", __FUNCTION__, __LINE__);
  ::remove(resume_path_.c_str());
  m_resume_list.clear();
  return 0;
}

void EventCore::append_resume(int32_t id) {
  std::lock_guard<std::mutex> lk(m_resume_mutex);
  m_resume_list.push_back(id);
  saveResumeEvents();
}

// With every set all entries of the id go, otherwise just the first: removing 5 from 5, 7, 5
// leaves 7 or 7, 5. The file is rewritten even if the id was not found.
void EventCore::remove_resume(int32_t id, bool every) {
  std::lock_guard<std::mutex> lk(m_resume_mutex);
  if (every) {
    m_resume_list.erase(std::remove(m_resume_list.begin(), m_resume_list.end(), id), m_resume_list.end());
  } else {
    auto it = std::find(m_resume_list.begin(), m_resume_list.end(), id);
    if (it != m_resume_list.end()) m_resume_list.erase(it);
  }
  saveResumeEvents();
}

// Rounds down to the full minute, because build_occurrences drops times before now: at 12:34:56 an
// event set for 12:34:00 is still listed.
int64_t EventCore::current_minute() {
  int h = 0, mi = 0, s = 0, d = 0, mo = 0, y = 0;
  if (link_ && link_->getRTC(h, mi, s, d, mo, y) == 0) return convertTimeToSeconds(h, mi, 0, d, mo, y);
  // Without the microcontroller the system clock is now.
  const int64_t wall = now_sec();
  // For example, 1000 becomes 1000 - 40 = 960.
  return wall - wall % 60;
}

// The caller holds m_time_mutex. The queue is replaced as a whole, so nothing of the previous list
// survives.
void EventCore::updateEventTimeList() {
  const int64_t now = current_minute();
  std::vector<time_spec_t> specs;
  time_specs(specs);
  m_time_event_q = build_occurrences(specs, now);
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d next_occurrences count(%d)\n\r", __FUNCTION__, __LINE__,
                  static_cast<int>(m_time_event_q.size()));
  if (edition_ == merid_edition::PYRRIN)
    std::fprintf(stderr, "%s.%d next_occurrences(%d)\n\r", __FUNCTION__, __LINE__,
                 static_cast<int>(m_time_event_q.size()));
}

int EventCore::updateSTMTimeEvents(next_event_time_t& next) {
  if (!link_) return -1;
  uint8_t msg[SCHEDULE_BYTES];
  schedule_message(next, msg);
  // The size test covers the first call, when nothing has been sent yet and there is nothing to
  // compare.
  if (m_last_schedule.size() == SCHEDULE_BYTES && std::memcmp(m_last_schedule.data(), msg, SCHEDULE_BYTES) == 0) {
    std::printf("%s.%d schedule unchanged, skipping update\n\r", __FUNCTION__, __LINE__);
    systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d schedule unchanged, skipping update\n\r", __FUNCTION__, __LINE__);
    return 0;
  }
  uint8_t h, mi, s, d, mo, y;
  convertSecondsToTime(static_cast<int>(next.time_sec), h, mi, s, d, mo, y);
  std::printf("%s.%d stm update  Next Event secs(%d) h(%d),min(%d) sec(%d) day(%d) mon(%d),y(%d)\n\r", __FUNCTION__,
              __LINE__, static_cast<int>(next.time_sec), h, mi, s, d, mo, y);
  systemlog_print(SYSTEMLOG_MERID_INFO,
                  "%s.%d stm update  Next Event secs(%d) h(%d),min(%d) sec(%d) day(%d) mon(%d),y(%d)\n\r", __FUNCTION__,
                  __LINE__, static_cast<int>(next.time_sec), h, mi, s, d, mo, y);
  const int ret = link_->updateSchedule(msg, SCHEDULE_BYTES);
  if (ret == 0) {
    // Remembered only after success, so a message that failed is sent again at the next call
    // instead of being skipped as unchanged.
    m_last_schedule.assign(msg, msg + SCHEDULE_BYTES);
    return 0;
  }
  std::printf("%s.%d update events ret(%d) size(%d)\n\r", __FUNCTION__, __LINE__, ret, SCHEDULE_BYTES);
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d update events ret(%d) size(%d)\n\r", __FUNCTION__, __LINE__, ret,
                  SCHEDULE_BYTES);
  return ret;
}

// Polls the microcontroller's pending bits and starts an event for those that are armed. Bit n is
// cleared with the mask 1 << n, so trigger 2 uses 4. Bits 3 (SMS) and 4 (time) are only
// acknowledged here, since setSMSEvent and manageTimeEvents queue those events.
void EventCore::checkSTMEvents() {
  while (m_running.load()) {
    if (!sleep_ms(THREAD_STEP_MS)) break;
    if (!link_) continue;
    int pending = 0;
    if (link_->getEventsStatus(pending) != 0 || pending == 0) continue;
    // Read once per pass, so one set of bits decides the whole pass even if the events are edited
    // meanwhile.
    const int e = m_events_bits.load();
    const auto has = [](int bits, int n) { return (bits & (1 << n)) != 0; };
    if (edition_ == merid_edition::PYRRIN) {
      if (has(pending, 1)) {
        std::fprintf(stderr, "%s.%d status(%d) bits(%d)\n\r", __FUNCTION__, __LINE__, pending, e);
        // The comma joins both calls under the if: an unarmed trigger is neither inserted nor
        // cleared.
        if (has(e, 1)) insertEvent(1), link_->clearEvents(2);
      }
      if (has(pending, 2)) {
        std::fprintf(stderr, "%s.%d status(%d) bits(%d)\n\r", __FUNCTION__, __LINE__, pending, e);
        if (has(e, 2)) insertEvent(2), link_->clearEvents(4);
      }
      if (has(pending, 0) && has(e, 0)) insertEvent(0), link_->clearEvents(1);
      if (has(pending, 3) && has(e, 3)) {
        std::printf("%s.%d stm sms event\n", __FUNCTION__, __LINE__);
        link_->clearEvents(8);
      }
      if (has(pending, 4) && has(e, 4)) {
        std::printf("%s.%d stm time events\n", __FUNCTION__, __LINE__);
        link_->clearEvents(16);
      }
    } else {
      if (has(pending, 0)) {
        if (has(e, 0)) insertEvent(0);
        // Kolvet clears this bit even when the trigger is not armed, so a stale one does not
        // return on each pass.
        link_->clearEvents(1);
      }
      if (has(pending, 1)) {
        std::fprintf(stderr, "%s.%d status(%d) bits(%d)\n\r", __FUNCTION__, __LINE__, pending, e);
        if (has(e, 1)) insertEvent(1);
        link_->clearEvents(2);
      }
      if (has(pending, 2) && has(e, 2)) insertEvent(2), link_->clearEvents(4);
      if (has(pending, 3)) {
        if (has(e, 3)) std::printf("%s.%d stm sms event\n", __FUNCTION__, __LINE__);
        link_->clearEvents(8);
      }
      if (has(pending, 4) && has(e, 4)) link_->clearEvents(16);
    }
  }
}

// Takes the earliest occurrence off the list, announces it to the microcontroller and holds it in
// next until its time has passed, then queues it. This works without a link too, as the queueing
// depends only on the system clock.
void EventCore::manageTimeEvents() {
  bool first = true, pending = false;
  next_event_time_t next;
  uint32_t sum = 0, step = 0, last = now_ms();
  while (m_running.load()) {
    if (!sleep_ms(THREAD_STEP_MS)) break;
    {
      std::lock_guard<std::mutex> lk(m_time_mutex);
      bool skip_count = false;
      if (m_time_list_changed.load() || first || sum > TIME_LIST_REBUILD_MS) {
        std::fprintf(stderr, "%s.%d update time\n\r", __FUNCTION__, __LINE__);
        systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d update time list\n\r", __FUNCTION__, __LINE__);
        updateEventTimeList();
        m_time_list_changed.store(false);
        first = false;
        last = now_ms();
        sum = 0;
        step = 0;
        // Drops the occurrence in hand: the new list starts at the current minute and contains it
        // again if it is still valid.
        pending = false;
      } else if (pending) {
        const int64_t t = now_sec();
        if (t == 0) {
          skip_count = true;
        } else if (next.time_sec < t) {
          cmdr_run({"date"});
          // Taken while m_time_mutex is held, so code holding m_waiting_mutex must never ask for
          // m_time_mutex.
          std::lock_guard<std::mutex> wl(m_waiting_mutex);
          systemlog_print(SYSTEMLOG_MERID_INFO,
                          "%s.%d Time event insert to waiting list. m_time_event_q size(%d)\n\r", __FUNCTION__,
                          __LINE__, static_cast<int>(m_time_event_q.size()));
          std::fprintf(stderr, "%s.%d insert to waiting list next_e_sec(%d) curr_time_ms(%d) id(%d)\n\r",
                       __FUNCTION__, __LINE__, static_cast<int>(next.time_sec), static_cast<int>(t), next.id);
          m_waiting_q.push_back({next.id, 0});
          pending = false;
        }
        goto counted;
      }
      if (skip_count) continue;
      if (!pending && !m_time_event_q.empty()) {
        next = m_time_event_q.front();
        m_time_event_q.erase(m_time_event_q.begin());
        pending = true;
        systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d updateSTMTimeEvents\n\r", __FUNCTION__, __LINE__);
        // The result is not needed: a failed update does not stop this thread from queueing the
        // event.
        updateSTMTimeEvents(next);
      }
    }
  counted:
    const uint32_t now = now_ms();
    // Unsigned subtraction survives the wrap of the millisecond counter: from 4294967000 to 704 is
    // 1000.
    const uint32_t e = now - last;
    // A gap outside 500 to 9999 ms is replaced by the last normal step. After steps of 1000, a gap
    // of 60000 adds 1000 to sum, so one odd reading does not force a rebuild.
    if (e >= 500 && e <= 9999) step = e;
    sum += step;
    last = now;
  }
}

void EventCore::start_core_threads() {
  // Undoes an earlier stop, so the new threads can sleep. m_running must already be true, or both
  // loops end at once.
  waker_.reset();
  stm_thread_ = OS_StartThread("merid_ev_stm", [this] {
    // An exception leaving a thread function would end the whole process; here it ends only this
    // thread.
    try {
      checkSTMEvents();
    } catch (...) {
      std::fprintf(stderr, "%s.%d microcontroller thread ended by an exception\n\r", __FUNCTION__, __LINE__);
    }
  });
  time_thread_ = OS_StartThread("merid_ev_time", [this] {
    try {
      manageTimeEvents();
    } catch (...) {
      std::fprintf(stderr, "%s.%d time thread ended by an exception\n\r", __FUNCTION__, __LINE__);
    }
  });
}

void EventCore::stop_core_threads() {
  // Wakes the sleeping threads first, so the joins need not wait out a full step. The joinable
  // tests allow a second call, as from the destructor.
  waker_.stop();
  if (time_thread_.joinable()) time_thread_.join();
  if (stm_thread_.joinable()) stm_thread_.join();
}

}  // namespace merid_events
