/*
 * Keeps a persistent list of events for the PYRRIN edition and runs them. A trigger puts a
 * selector in the waiting queue, and one worker thread copies the matching stored event, starts
 * its actions through the facade and stops them once its duration has passed. The stored list is
 * guarded by list_mutex_ and the running copies by m_active_mutex; where both are held,
 * m_active_mutex is taken first. Changes to the stored list go to the events file and then through
 * updateSTMEventsBits(). stop() discards the resume entries, while shutdown() leaves them for a
 * later start().
 */
#include "merid_events/merid_events_imp.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "aux_utils.h"
#include "merid/merid_log.h"
#include "merid_files/merid_time.h"
#include "os_thread.h"
#include "systemlog.h"
#include "unit_paths.h"

namespace merid_events {

namespace {
constexpr int kStopWaitMs = 10;

// Prints only the ids that decode_resume() puts in good; those in bad are dropped. If the file
// cannot be read, nothing is printed.
void print_resume_file(const std::string& path) {
  std::string bytes;
  if (!read_whole_file(path, bytes)) return;
  std::vector<int32_t> good, bad;
  decode_resume(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), good, bad);
  for (int32_t v : good) std::fprintf(stderr, "%s.%d resume event id(%d)\n\r", "printResumeFileContent", __LINE__, v);
}
}  // namespace

// The result of the load is not checked: without a usable file the object still works and can be
// given events later.
MeridEventsImp::MeridEventsImp(Facade* facade, Link* link, MeridLog* log)
    : EventCore(merid_edition::PYRRIN, facade, link, log), path_(unit_path(PYRRIN_EVENTS_FILE)) {
  loadEventsfile();
}

// The threads use members of this object, so they must be joined before those members are
// destroyed.
MeridEventsImp::~MeridEventsImp() { end_threads(); }

// The flag is cleared before the waker is stopped, so a thread woken from its sleep finds
// m_running false and leaves its loop. The joinable() test allows a second call, as when the
// destructor follows stop(). It must not run on the active thread, because a thread cannot join
// itself.
void MeridEventsImp::end_threads() {
  m_running.store(false);
  waker_.stop();
  if (active_thread_.joinable()) active_thread_.join();
  stop_core_threads();
}

// On failure size keeps the value the caller gave it. Every stat() error is reported as not found,
// not just a missing file.
int MeridEventsImp::isExistEventsFile(int& size) {
  struct stat st;
  if (::stat(path_.c_str(), &st) == 0) {
    size = static_cast<int>(st.st_size);
    return 1;
  }
  std::fprintf(stderr, "%s.%d Events binary file[%s] not found\n\r", __FUNCTION__, __LINE__, path_.c_str());
  systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d Events binary file[%s] not found\n\r", __FUNCTION__, __LINE__,
                  path_.c_str());
  return 0;
}

// Returns the number of bytes written, or -1. The list is encoded under the lock but written after
// its release, so a slow disk does not hold up event lookups. Callers must not hold list_mutex_,
// which is not recursive.
int MeridEventsImp::saveEventsFile() {
  std::vector<uint8_t> bytes;
  {
    std::lock_guard<std::mutex> lk(list_mutex_);
    bytes = encode_events_bin(events_);
  }
  if (write_file_durably(path_, bytes.data(), bytes.size(), PYRRIN_EVENTS_FILE_MODE) != 0) return -1;
  return static_cast<int>(bytes.size());
}

// The list is cleared first, so old entries do not survive a failed read. A missing file counts as
// an empty list and returns 0; a file that exists but cannot be read or decoded returns -1.
int MeridEventsImp::loadEventsfile() {
  std::lock_guard<std::mutex> lk(list_mutex_);
  events_.clear();
  int size = 0;
  if (!isExistEventsFile(size)) return 0;
  std::string bytes;
  if (!read_whole_file(path_, bytes)) {
    std::fprintf(stderr, "%s.%d file[%s] open fail\n\r", __FUNCTION__, __LINE__, path_.c_str());
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d file[%s] open fail\n\r", __FUNCTION__, __LINE__, path_.c_str());
    return -1;
  }
  bin_check_t c;
  if (decode_events_bin(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), events_, c) != 0) {
    std::fprintf(stderr,
                 "%s.%d error bad file[%s] data_size(%d) rec_count(%d) wrong crc32 file(0x%x) calck(0x%x) \n\r",
                 __FUNCTION__, __LINE__, path_.c_str(), c.data_size, c.rec_count, c.computed_crc, c.stored_crc);
    systemlog_print(SYSTEMLOG_MERID_ERROR,
                    "%s.%d error bad file[%s] data_size(%d) rec_count(%d) wrong crc32 file(0x%x) calck(0x%x) \n\r",
                    __FUNCTION__, __LINE__, path_.c_str(), c.data_size, c.rec_count, c.computed_crc, c.stored_crc);
    return -1;
  }
  return 0;
}

int MeridEventsImp::stored_trigger_bits(bool& any) {
  std::lock_guard<std::mutex> lk(list_mutex_);
  int bits = 0;
  // One bit per trigger type: types 1 and 3 give 0x2 | 0x8 = 0xa. Masking with 31 keeps the shift
  // count within a 32-bit int.
  for (const event_params_t& e : events_) bits |= 1 << (e.trigger_type & 31);
  any = !events_.empty();
  return bits;
}

// Appends to out without clearing it, so the caller decides what it holds beforehand.
void MeridEventsImp::time_specs(std::vector<time_spec_t>& out) {
  std::lock_guard<std::mutex> lk(list_mutex_);
  for (const event_params_t& e : events_) {
    if (e.trigger_type != WAKEUP_EVENT_SPECIFIC_TIME) continue;
    if (e.id < MERID_FIRST_TIME_EVENT_ID || e.id > MERID_LAST_TIME_EVENT_ID) {
      // Its occurrences would be queued as a selector of another event.
      systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d time event id(%d) outside %d..%d: no occurrences\n\r",
                      __FUNCTION__, __LINE__, e.id, MERID_FIRST_TIME_EVENT_ID, MERID_LAST_TIME_EVENT_ID);
      continue;
    }
    time_spec_t s;
    s.id = e.id;
    s.name.assign(e.name, strnlen(e.name, sizeof e.name));
    s.start = e.start_time;
    // An end_time of -1 means no end. An interval_count of 0 with end_time -1 is therefore a
    // single occurrence, while an interval_count of 2 with end_time -1 repeats without limit.
    s.repeats = e.interval_count != 0 || e.end_time != -1;
    s.interval = calculate_interval_in_sec(static_cast<uint8_t>(e.interval_units), static_cast<uint8_t>(e.interval_count));
    s.has_end = e.end_time != -1;
    s.end = e.end_time;
    out.push_back(s);
  }
}

// Only queues the number. Whether a stored event answers to it is settled later by createEvent()
// on the active thread, which drops unknown selectors.
void MeridEventsImp::insertEvent(int number) { push_waiting(number, 0); }

// The arguments are only logged. Each motion report queues the same selector, so find_selector()
// picks the first stored VMD event whatever mux was reported.
int MeridEventsImp::vmd_trigger_callback(int mux, int event) {
  std::fprintf(stderr, "%s.%d get motion event(%d) mux(%d)\n\r", __FUNCTION__, __LINE__, event, mux);
  insertEvent(WAKEUP_EVENT_VMD);
  return 0;
}

// Selectors below MERID_FIRST_TIME_EVENT_ID name a trigger type, the others a stored id. The first
// match in list order wins, so of two events with the same trigger type only the earlier one is
// reached. The pointer leads into events_: the caller must hold list_mutex_ for as long as it uses
// it, since an insert or erase can invalidate it.
const event_params_t* MeridEventsImp::find_selector(int selector) const {
  const int s = selector & 0xff;
  for (const event_params_t& e : events_) {
    if (selector < MERID_FIRST_TIME_EVENT_ID ? e.trigger_type == s : e.id == s) return &e;
  }
  return nullptr;
}

int MeridEventsImp::createEvent(const waiting_event_t& w, event_params_t& e) {
  std::lock_guard<std::mutex> lk(list_mutex_);
  const event_params_t* found = find_selector(w.selector);
  if (!found) return -1;
  e = *found;
  // A trigger-type selector replaces the stored id in the copy, so the copy's id can itself be
  // used as a selector. checkActiveAction() finds the stored event again with it, and the
  // duplicate test in manageActiveEvents() compares the same number.
  if (w.selector < MERID_FIRST_TIME_EVENT_ID) e.id = w.selector;
  e.remaining_sec = 0;
  e.is_resume = w.is_resume ? 1 : 0;
  return 0;
}

// Reports which actions of the stored event the facade says are active now. The outputs are zeroed
// first, so for an unknown selector they are 0 and the result is -1. The event is copied under the
// lock so that the facade is called without list_mutex_.
int MeridEventsImp::checkActiveAction(int selector, int32_t (&mux)[MERID_EVENT_MUXES], int& ftp_unload, int& gps) {
  std::fill(std::begin(mux), std::end(mux), 0);
  ftp_unload = 0;
  gps = 0;
  event_params_t stored;
  {
    std::lock_guard<std::mutex> lk(list_mutex_);
    const event_params_t* found = find_selector(selector);
    if (!found) return -1;
    stored = *found;
  }
  for (int m = 0; m < MERID_EVENT_MUXES; ++m) {
    if (event_mux(stored, m) == 0) continue;
    int bits = 0;
    facade_->getActiveMuxAction(m, bits);
    // Translates the facade's bits into MUX_ACTION_ values; bits of 3 set both stream and record.
    if (bits & 1) mux[m] |= MUX_ACTION_STREAM;
    if (bits & 2) mux[m] |= MUX_ACTION_RECORD;
  }
  if (stored.ftp_unload) {
    // Only state 0 counts as unloading, so the initial -1 gives 0 if the query leaves it
    // untouched.
    int state = -1;
    facade_->getStatusActionFiles(state);
    ftp_unload = state == 0 ? 1 : 0;
  }
  if (stored.gps) gps = facade_->isGPSRecordActive();
  return 0;
}

// Runs on the active thread before the event enters active_, so no lock is held during the facade
// calls. The id is passed to append_resume() before the first action starts; stopEvent() takes it
// out again at the end.
void MeridEventsImp::applyEvent(const event_params_t& e) {
  const std::string type = getEventText(merid_edition::PYRRIN, e.id);
  // strnlen() bounds the read, because a name that fills its whole field has no terminating zero.
  const std::string name = merid_log::printable({e.name, strnlen(e.name, sizeof e.name)});
  if (log_) log_->write(merid_log::INFO, "Apply event: name:%s type:%s", name.c_str(), type.c_str());
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d Apply event: name:%s type:%s\n\r", __FUNCTION__, __LINE__, name.c_str(),
                  type.c_str());
  append_resume(e.id);
  int32_t m[MERID_EVENT_MUXES];
  for (int i = 0; i < MERID_EVENT_MUXES; ++i) m[i] = event_mux(e, i);
  if (log_)
    log_->write(merid_log::INFO,
                "Start event ID(%d) name[%s] type[%s] dur_m(%d) mux(0x%x,0x%x,0x%x,0x%x,0x%x,0x%x,0x%x,0x%x) gps_rec(%d)",
                e.id, name.c_str(), type.c_str(), e.duration_min, m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], e.gps);
  systemlog_print(SYSTEMLOG_MERID_INFO,
                  "%s.%d Start event ID(%d) name[%s] type[%s] dur_m(%d) mux(0x%x,0x%x,0x%x,0x%x,0x%x,0x%x,0x%x,0x%x) "
                  "gps_rec(%d)\n\r",
                  __FUNCTION__, __LINE__, e.id, name.c_str(), type.c_str(), e.duration_min, m[0], m[1], m[2], m[3],
                  m[4], m[5], m[6], m[7], e.gps);
  std::fprintf(stderr, "%s.%d Start event ID(%d)\n\r", __FUNCTION__, __LINE__, e.id);
  for (int i = 0; i < MERID_EVENT_MUXES; ++i) {
    if (m[i] & MUX_ACTION_RECORD) facade_->setRecording(i, 1);
    if (m[i] & MUX_ACTION_STREAM) facade_->setStreaming(i, 1);
    if (m[i] & MUX_ACTION_STILLS) facade_->setImageCapture(i, 1);
  }
  if (e.ftp_unload) {
    std::printf("%s.%d ****************ftp_unloading**************\n\r", __FUNCTION__, __LINE__);
    facade_->unloadingFTP();
  }
  if (e.gps) facade_->setGPSRecording(1);
  // 0 leaves the modem alone; other values are the mode plus one, so 1 calls enableCellular(0) and
  // 2 calls enableCellular(1).
  if (e.cellular_mode) facade_->enableCellular(e.cellular_mode - 1);
  for (int n = 1; n <= 2; ++n) {
    // Bit n - 1 selects pin n: gpio_bits of 2 skips pin 1 and handles pin 2.
    if (!(e.gpio_bits & (1 << (n - 1)))) continue;
    int dir = 0, pull = 0, init = 0, trigger = 0;
    if (facade_->getGPIOParams(n, dir, pull, init, trigger) == 0 && link_) link_->setGPIOTrigger(n, trigger);
  }
}

// Works on a copy whose masks checkActiveAction() has just refreshed, so it switches off recording
// and streaming only where the facade still reported them. It must be called without
// m_active_mutex, which would otherwise stay locked through facade calls, logging and resume file
// work.
void MeridEventsImp::stopEvent(const event_params_t& e) {
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d Stop event ID(%d) actions\n\r", __FUNCTION__, __LINE__, e.id);
  if (log_) log_->write(merid_log::INFO, "Stop event ID(%d) actions", e.id);
  for (int i = 0; i < MERID_EVENT_MUXES; ++i) {
    const int32_t bits = event_mux(e, i);
    if (bits & MUX_ACTION_RECORD) {
      systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d Event action mux%d: stop recording\n\r", __FUNCTION__, __LINE__, i + 1);
      if (log_) log_->write(merid_log::INFO, "Event action mux%d: stop recording", i + 1);
      facade_->setRecording(i, 0);
    }
    if (bits & MUX_ACTION_STREAM) {
      systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d Event action mux%d: stop streaming\n\r", __FUNCTION__, __LINE__, i + 1);
      if (log_) log_->write(merid_log::INFO, "Event action mux%d: stop streaming", i + 1);
      facade_->setStreaming(i, 0);
    }
  }
  if (e.gps) facade_->setGPSRecording(0);
  {
    const std::string name = merid_log::printable({e.name, strnlen(e.name, sizeof e.name)});
    systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d remove event(%d,%s) from active list\n\r", __FUNCTION__, __LINE__,
                    e.id, name.c_str());
    remove_resume(e.id, false);
    print_resume_file(resume_path_);
  }
  if (e.power_off_at_end) {
    // The resume entries have to go before powerOff(), or a later start could take up events that
    // have ended. The clock values are read only for the log and stay 0 without a link.
    deleteResumeEvents();
    int am = 0, ah = 0, ad = 0, amo = 0, ay = 0, h = 0, mi = 0, s = 0, d = 0, mo = 0, y = 0;
    if (link_) {
      link_->getRTCAlarmTime(am, ah, ad, amo, ay);
      link_->getRTC(h, mi, s, d, mo, y);
    }
    std::fprintf(stderr, "%s.%d next stm time:  h(%d) min(%d) d(%d) mon(%d) y(%d)!!!!!!!!!!!!!!!!!\n\r", __FUNCTION__,
                 __LINE__, ah, am, ad, amo, ay);
    systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d next stm time event: h(%d) min(%d) d(%d) mon(%d) y(%d)\n\r",
                    __FUNCTION__, __LINE__, ah, am, ad, amo, ay);
    std::fprintf(stderr, "%s.%d stm current time: h(%d) min(%d) sec(%d) d(%d) mon(%d) y(%d)\n\r", __FUNCTION__,
                 __LINE__, h, mi, s, d, mo, y);
    systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d stm current time: h(%d) min(%d) sec(%d) d(%d) mon(%d) y(%d)\n\r",
                    __FUNCTION__, __LINE__, h, mi, s, d, mo, y);
    systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d go to sleep - end event\n\r", __FUNCTION__, __LINE__);
    facade_->powerOff();
  }
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d Stop event ID(%d)\n\r", __FUNCTION__, __LINE__, e.id);
}

// Each pass drains the waiting queue, checks every running event for expiry and then sleeps. While
// this thread lives, no other code here adds to or removes from active_, so the duplicate test
// still holds at push_back() although the lock is released in between.
void MeridEventsImp::manageActiveEvents() {
  while (m_running.load()) {
    waiting_event_t w;
    while (pop_waiting(w)) {
      {
        std::lock_guard<std::mutex> lk(m_active_mutex);
        // A request for an event that is already running is dropped; it neither restarts the event
        // nor extends its duration.
        const bool dup = std::any_of(active_.begin(), active_.end(),
                                     [&](const event_params_t& a) { return a.id == (w.selector & 0xff); });
        if (dup) continue;
      }
      event_params_t copy;
      if (createEvent(w, copy) != 0) continue;
      applyEvent(copy);
      std::lock_guard<std::mutex> lk(m_active_mutex);
      // Taken after applyEvent() returns, so the time spent starting the actions does not count
      // towards the duration.
      copy.start_sec = static_cast<int32_t>(now_sec());
      copy.start_ms = now_ms();
      active_.push_back(copy);
    }
    // The index advances only when an event stays: erasing moves the next one into slot i. The
    // lock is taken anew for each event, with the size tested under it.
    for (size_t i = 0;;) {
      std::unique_lock<std::mutex> lk(m_active_mutex);
      if (i >= active_.size()) break;
      event_params_t& a = active_[i];
      const uint32_t now = now_ms();
      const int64_t dur = static_cast<int64_t>(a.duration_min) * 60000;
      // Unsigned subtraction survives the wrap of the millisecond counter: start 4294967000 and
      // now 704 give 1000. With a duration of 2 minutes, 120000 ms, and 90500 elapsed,
      // remaining_sec becomes 29500 / 1000 = 29.
      const int64_t elapsed = static_cast<uint32_t>(now - a.start_ms);
      a.remaining_sec = static_cast<int32_t>((dur - elapsed) / 1000);
      int32_t mux[MERID_EVENT_MUXES];
      int ftp = 0, gps = 0;
      // Takes list_mutex_ while m_active_mutex is held. Locking the two in the opposite order
      // elsewhere could deadlock.
      checkActiveAction(a.id, mux, ftp, gps);
      for (int m = 0; m < MERID_EVENT_MUXES; ++m) set_event_mux(a, m, mux[m]);
      a.ftp_unload = ftp;
      a.gps = gps;
      // A duration of 0 qualifies at once, so such an event is started and stopped in the same
      // pass.
      if (elapsed >= dur) {
        a.remaining_sec = 0;
        // The reference a may be used only under the lock, so the rest of the branch works on this
        // copy.
        const event_params_t copy = a;
        lk.unlock();
        systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d stop event ID(%d) during_ms(%lld) start_action(%u)\n\r",
                        __FUNCTION__, __LINE__, copy.id, static_cast<long long>(dur), copy.start_ms);
        std::fprintf(stderr, "%s.%d stop event ID(%d) during_ms(%lld) start_action(%u)\n\r", __FUNCTION__, __LINE__,
                     copy.id, static_cast<long long>(dur), copy.start_ms);
        stopEvent(copy);
        std::lock_guard<std::mutex> relock(m_active_mutex);
        // The lock was released in between, so the entry is looked up again; id and start_ms
        // together identify this run.
        auto it = std::find_if(active_.begin(), active_.end(), [&](const event_params_t& x) {
          return x.id == copy.id && x.start_ms == copy.start_ms;
        });
        if (it != active_.end()) active_.erase(it);
        continue;
      }
      ++i;
    }
    if (!sleep_ms(THREAD_STEP_MS)) break;
  }
  std::fprintf(stderr, "%s.%d end manage active events\n\r", __FUNCTION__, __LINE__);
}

int MeridEventsImp::activeCount() {
  std::lock_guard<std::mutex> lk(m_active_mutex);
  return static_cast<int>(active_.size());
}

// Does nothing when already running. m_running must be set before the active thread is created,
// because its loop tests the flag on entry and would end at once.
int MeridEventsImp::start() {
  if (m_running.load()) return 0;
  if (log_) log_->write(merid_log::INFO, "Set operation in events mode");
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d Set operation in events mode\n\r", __FUNCTION__, __LINE__);
  loadResumeEvents();
  updateSTMEventsBits();
  int vmd_mux = -1;
  {
    // The first VMD event in the list decides the mux for motion detection. It is noted under the
    // lock and startVMD() is called after the release; -1 means there is none.
    std::lock_guard<std::mutex> lk(list_mutex_);
    for (const event_params_t& e : events_)
      if (e.trigger_type == WAKEUP_EVENT_VMD) {
        vmd_mux = e.trigger_mux;
        break;
      }
  }
  if (vmd_mux >= 0) facade_->startVMD(vmd_mux);
  m_running.store(true);
  start_core_threads();
  active_thread_ = OS_StartThread("merid_ev_active", [this] {
    // An exception leaving a thread function would call std::terminate() and end the process;
    // caught here, it ends only this thread.
    try {
      manageActiveEvents();
    } catch (...) {
      std::fprintf(stderr, "%s.%d active-events thread ended by an exception\n\r", __FUNCTION__, __LINE__);
    }
  });
  return 0;
}

// Unlike stop(), leaves the resume entries in place. active_ is cleared after the join, when the
// active thread can no longer touch it.
void MeridEventsImp::shutdown() {
  if (!m_running.load()) return;
  end_threads();
  std::lock_guard<std::mutex> lk(m_active_mutex);
  active_.clear();
}

// The threads are ended before the resume entries are deleted; otherwise the active thread could
// start another event and append its id after the deletion.
int MeridEventsImp::stop() {
  if (!m_running.load()) return 0;
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d Stop events working mode\n\r", __FUNCTION__, __LINE__);
  std::fprintf(stderr, "%s.%d Stop events working mode\n\r", __FUNCTION__, __LINE__);
  sleep_ms(kStopWaitMs);
  end_threads();
  std::fprintf(stderr, "%s.%d Stop events working mode\n\r", __FUNCTION__, __LINE__);
  {
    std::lock_guard<std::mutex> lk(m_active_mutex);
    active_.clear();
  }
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d delete resume events\n\r", __FUNCTION__, __LINE__);
  deleteResumeEvents();
  return 0;
}

// The caller chooses the id, which is not compared with those already stored. The caller's record
// is changed as well: start_sec and is_resume are set to 0.
int MeridEventsImp::addEvent(event_params_t* e) {
  if (!e) return -1;
  const std::string type = getEventText(merid_edition::PYRRIN, e->id);
  const std::string name = merid_log::printable({e->name, strnlen(e->name, sizeof e->name)});
  e->start_sec = 0;
  e->is_resume = 0;
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d Update event list: add event name[%s] type[%s]\n\r", __FUNCTION__,
                  __LINE__, name.c_str(), type.c_str());
  if (log_) log_->write(merid_log::INFO, "Update event list: add event name[%s] type[%s]", name.c_str(), type.c_str());
  {
    std::lock_guard<std::mutex> lk(list_mutex_);
    events_.push_back(*e);
  }
  // Called outside the block above because saveEventsFile() locks list_mutex_ itself.
  saveEventsFile();
  updateSTMEventsBits();
  if (e->trigger_type == WAKEUP_EVENT_SPECIFIC_TIME) m_time_list_changed.store(true);
  if (e->trigger_type == WAKEUP_EVENT_VMD) facade_->startVMD(e->trigger_mux);
  return 0;
}

// Replaces the whole record, so fields the caller left unset overwrite the stored ones. A copy
// already running keeps its old duration, but its action masks are refreshed from the new record.
// An unknown id returns -1 and nothing is saved.
int MeridEventsImp::editEvent(event_params_t* e) {
  if (!e) return -1;
  const std::string type = getEventText(merid_edition::PYRRIN, e->id);
  const std::string name = merid_log::printable({e->name, strnlen(e->name, sizeof e->name)});
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d Update event list: change event name[%s] type[%s]\n\r", __FUNCTION__,
                  __LINE__, name.c_str(), type.c_str());
  if (log_) log_->write(merid_log::INFO, "Update event list: change event name[%s] type[%s]", name.c_str(), type.c_str());
  bool found = false;
  {
    std::lock_guard<std::mutex> lk(list_mutex_);
    for (event_params_t& s : events_)
      if (s.id == (e->id & 0xff)) {
        s = *e;
        found = true;
        break;
      }
  }
  if (!found) {
    std::fprintf(stderr, "%s.%d Error cannot edit event(%d)- not found \n\r", __FUNCTION__, __LINE__, e->id);
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d Error cannot edit event(%d)- not found\n\r", __FUNCTION__, __LINE__,
                    e->id);
    return -1;
  }
  saveEventsFile();
  updateSTMEventsBits();
  if (e->trigger_type == WAKEUP_EVENT_SPECIFIC_TIME) m_time_list_changed.store(true);
  if (e->trigger_type == WAKEUP_EVENT_VMD) facade_->startVMD(e->trigger_mux);
  return 0;
}

// Compares the low byte of id, so 300 would match a stored 44. The record is copied before the
// erase because the log lines below still need its name.
int MeridEventsImp::deleteEvent(int id) {
  event_params_t removed{};
  bool found = false;
  {
    std::lock_guard<std::mutex> lk(list_mutex_);
    for (auto it = events_.begin(); it != events_.end(); ++it)
      if (it->id == (id & 0xff)) {
        removed = *it;
        events_.erase(it);
        found = true;
        break;
      }
  }
  if (!found) {
    std::fprintf(stderr, "%s.%d Error cannot delete event(%d)- not found \n\r", __FUNCTION__, __LINE__, id);
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d Error cannot delete event(%d)- not found\n\r", __FUNCTION__,
                    __LINE__, id);
    return -1;
  }
  const std::string type = getEventText(merid_edition::PYRRIN, removed.id);
  const std::string name = merid_log::printable({removed.name, strnlen(removed.name, sizeof removed.name)});
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d Update event list: delete event name[%s] type[%s]\n\r", __FUNCTION__,
                  __LINE__, name.c_str(), type.c_str());
  if (log_) log_->write(merid_log::INFO, "Update event list: delete event name[%s] type[%s]", name.c_str(), type.c_str());
  std::fprintf(stderr, "%s.%d Delete sucsseful(%d)\n\r", __FUNCTION__, __LINE__, id);
  saveEventsFile();
  updateSTMEventsBits();
  // Decided by the id, with the same limit that find_selector() uses to tell time events from
  // trigger types.
  if (id >= MERID_FIRST_TIME_EVENT_ID) m_time_list_changed.store(true);
  return 0;
}

int MeridEventsImp::getEventsCount() {
  std::lock_guard<std::mutex> lk(list_mutex_);
  return static_cast<int>(events_.size());
}

// Gives a copy that stays valid after later changes. An index is a position from 0 to count - 1
// and shifts when an earlier event is deleted.
int MeridEventsImp::getEventInfo(int index, event_params_t& e) {
  std::lock_guard<std::mutex> lk(list_mutex_);
  if (index < 0 || index >= static_cast<int>(events_.size())) {
    std::fprintf(stderr, "%s.%d Error not found event index(%d) \n\r", __FUNCTION__, __LINE__, index);
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d Error not found event index(%d)\n\r", __FUNCTION__, __LINE__, index);
    return -1;
  }
  e = events_[static_cast<size_t>(index)];
  return 0;
}

// The list can shrink between activeCount() and this call, so -1 is an ordinary result. The
// remaining time and masks date from the active thread's last pass.
int MeridEventsImp::getActiveEventInfo(int index, event_params_t& e) {
  std::lock_guard<std::mutex> lk(m_active_mutex);
  if (index < 0 || index >= static_cast<int>(active_.size())) return -1;
  e = active_[static_cast<size_t>(index)];
  return 0;
}

int MeridEventsImp::deleteAllEvents() {
  // The callback empties the list and tells whether it held anything. It locks list_mutex_ itself,
  // so it must not be invoked with that lock held.
  return delete_all_events(path_, [this] {
    std::lock_guard<std::mutex> lk(list_mutex_);
    const bool had = !events_.empty();
    events_.clear();
    return had;
  });
}

}  // namespace merid_events
