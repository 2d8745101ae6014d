/*
 * Keeps the event list for the KOLVET edition and runs each triggered event as a sequence of
 * actions on a thread of its own. Triggers, among them AI reports received over UDP, are resolved
 * to a stored id and queued; manageActiveEvents() copies the event and starts a thread in which
 * applyEvent() works through delays, timed recordings and one-shot actions. Stored events, running
 * threads and the progress shown to callers are guarded by list_mutex_, run_mutex_ and
 * m_status_mutex. A run reports its end through its done flag, and reap() then joins the thread.
 */
#include "merid_events/merid_events_new_imp.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "aux_utils.h"
#include "merid/merid_log.h"
#include "merid_files/merid_time.h"
#include "os_thread.h"
#include "socket_layer.h"
#include "systemlog.h"
#include "unit_paths.h"

namespace merid_events {

namespace {
constexpr int kStopWaitMs = 10;

// Forces a terminator into the last byte; a name that fills the field loses its last character,
// shorter ones are unchanged.
void cut_name(char (&name)[MERID_EVENT_NAME]) { name[MERID_EVENT_NAME - 1] = 0; }

// Only delays and record or stream actions carry a duration. The others give 0, for which
// start_action() sets no timer.
uint64_t action_duration_ms(const event_action_t& a) {
  if (const auto* d = std::get_if<action_delay_t>(&a))
    return calculate_duration_ms(static_cast<uint8_t>(d->duration_units), static_cast<uint8_t>(d->duration_num));
  if (const auto* r = std::get_if<action_record_stream_t>(&a))
    return calculate_duration_ms(static_cast<uint8_t>(r->duration_units), static_cast<uint8_t>(r->duration_num));
  return 0;
}
}  // namespace

MeridEventsNewImp::MeridEventsNewImp(Facade* facade, Link* link, MeridLog* log)
    : EventCore(merid_edition::KOLVET, facade, link, log), path_(unit_path(KOLVET_EVENTS_FILE)) {
  loadEventsFile();
}

// shutting_down_ is set first so that runs ending now keep their resume entries. The launching
// thread is ended before reap(true), so no new run can appear after the threads have been
// collected.
MeridEventsNewImp::~MeridEventsNewImp() {
  shutting_down_.store(true);
  end_threads();
  reap(true);
}

// The AI thread does not sleep on the waker; it notices the flag after its current wait for a
// packet. Event threads are not joined here: they see m_running false and finish by themselves,
// and reap() joins them.
void MeridEventsNewImp::end_threads() {
  m_running.store(false);
  waker_.stop();
  if (active_thread_.joinable()) active_thread_.join();
  if (ai_thread_.joinable()) ai_thread_.join();
  stop_core_threads();
}

// With all false it collects only runs whose done flag is set; with all true it asks every run to
// stop and waits for it. Threads are moved out under the lock and joined after its release, since
// a join can take a while and would block runningCount().
void MeridEventsNewImp::reap(bool all) {
  std::vector<std::thread> done;
  {
    std::lock_guard<std::mutex> lk(run_mutex_);
    if (all) {
      // Each entry shares its flags by pointer with the copy its thread works on, so the request
      // reaches applyEvent(). It is set before the waker is stopped, so a woken thread finds it.
      for (auto& ev : running_) ev.stop_request->store(true);
      event_waker_.stop();
    }
    for (auto it = running_.begin(); it != running_.end();) {
      if (all || it->done->load()) {
        auto t = threads_.find(it->id);
        if (t != threads_.end()) {
          done.push_back(std::move(t->second));
          threads_.erase(t);
        }
        it = running_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& t : done)
    if (t.joinable()) t.join();
}

int MeridEventsNewImp::runningCount() {
  std::lock_guard<std::mutex> lk(run_mutex_);
  return static_cast<int>(running_.size());
}

// Works on a copy that the caller took under list_mutex_, so the disk write needs no lock. A
// failed write is logged but not returned.
void MeridEventsNewImp::saveEventsFile(const std::vector<event_params_new_t>& list) {
  const std::string text = encode_events_cfg(list);
  if (write_file_durably(path_, text.data(), text.size(), KOLVET_EVENTS_FILE_MODE) != 0)
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d write [%s] failed\n\r", __FUNCTION__, __LINE__, path_.c_str());
}

// The list is cleared before reading, so a file that cannot be read leaves it empty and returns
// -1.
int MeridEventsNewImp::loadEventsFile() {
  std::lock_guard<std::mutex> lk(list_mutex_);
  events_.clear();
  std::string text;
  if (!read_whole_file(path_, text)) return -1;
  return decode_events_cfg(text, events_);
}

int MeridEventsNewImp::stored_trigger_bits(bool& any) {
  std::lock_guard<std::mutex> lk(list_mutex_);
  int bits = 0;
  // Disabled events count too, since state is not tested. Methods 0 and 2 give 0x1 | 0x4 = 0x5.
  for (const auto& e : events_) bits |= 1 << (e.trigger_method & 31);
  any = !events_.empty();
  return bits;
}

void MeridEventsNewImp::time_specs(std::vector<time_spec_t>& out) {
  std::lock_guard<std::mutex> lk(list_mutex_);
  for (const auto& e : events_) {
    if (e.trigger_method != WAKEUP_EVENT_SPECIFIC_TIME || e.state == 0) continue;
    time_spec_t s;
    s.id = e.id;
    s.name.assign(e.name, strnlen(e.name, sizeof e.name));
    s.start = e.start_time;
    // repeat holds the interval unit plus one, or 0 for none: 1 passes unit 0 and 3 passes unit 2.
    // For 0 the cast below yields 255, but repeats is then false.
    s.repeats = e.repeat != 0;
    s.interval = calculate_interval_in_sec(static_cast<uint8_t>(e.repeat - 1), static_cast<uint8_t>(e.interval));
    s.has_end = e.end_date > 0;
    s.end = e.end_date;
    out.push_back(s);
  }
}

// Both limits are inclusive, so equal dates cover exactly one second.
bool MeridEventsNewImp::range_contains_now(const event_params_new_t& e) {
  const int64_t now = now_sec();
  return e.min_start_date <= now && now <= e.max_start_date;
}

// Tells whether a trigger number would find an enabled event now. The first disabled event with
// that trigger ends the search with false, even if an enabled one follows; an enabled event
// outside its range is passed over. id is -1 whenever the result is false.
bool MeridEventsNewImp::isEventExists(int number, int& id) {
  id = -1;
  if (number < 0 || number > 5 || number == WAKEUP_EVENT_SPECIFIC_TIME) return false;
  std::lock_guard<std::mutex> lk(list_mutex_);
  for (const auto& e : events_) {
    if (e.trigger_method != number) continue;
    if (e.state == 0) return false;
    if (e.trigger_range == 0 || range_contains_now(e)) {
      id = e.id;
      return true;
    }
  }
  return false;
}

// Callers must test both results: an enabled event outside its range leaves enabled at 1 with a
// return of -1, while a disabled one returns its id with enabled 0 and ends the search. If the
// first match is out of range and the second has no range, the second is taken. For VMD the stored
// ai_trigger_mux must also equal mux.
int MeridEventsNewImp::getEventID(int number, int& enabled, int mux) {
  enabled = 0;
  std::lock_guard<std::mutex> lk(list_mutex_);
  for (const auto& e : events_) {
    if (e.trigger_method != number) continue;
    if (number == WAKEUP_EVENT_VMD && e.ai_trigger_mux != mux) continue;
    if (e.state == 0) {
      enabled = 0;
      return e.id;
    }
    enabled = 1;
    // A range event is taken while now lies within its range.
    if (e.trigger_range == 0 || range_contains_now(e)) return e.id;
  }
  return -1;
}

// Queues the stored id rather than the trigger number, because createEvent() looks events up by
// id. The lookup takes list_mutex_ while m_waiting_mutex is held, so code holding list_mutex_ must
// not lock m_waiting_mutex.
void MeridEventsNewImp::insertEvent(int number) {
  std::lock_guard<std::mutex> lk(m_waiting_mutex);
  int enabled = 0;
  const int id = getEventID(number, enabled, -1);
  if (id != -1 && enabled) m_waiting_q.push_back({id, 0});
}

// mux uses the numbering of ai_trigger_mux, which is one above the number given to the facade.
void MeridEventsNewImp::insertAiEvent(int number, int mux) {
  std::lock_guard<std::mutex> lk(m_waiting_mutex);
  int enabled = 0;
  const int id = getEventID(number, enabled, mux);
  if (id != -1 && enabled) m_waiting_q.push_back({id, 0});
}

// mux is the facade's number, so callers pass ai_trigger_mux - 1. A failure is only logged and the
// event stays stored.
void MeridEventsNewImp::waitingAITrigger(int mux) {
  int err = 0;
  facade_->startAiEventStream(mux, err);
  if (err != 0) {
    std::fprintf(stderr, "%s.%d failed to start AI event err(%d) \n\r", __FUNCTION__, __LINE__, err);
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d failed to start AI event err(%d) \n\r", __FUNCTION__, __LINE__, err);
  } else {
    std::fprintf(stderr, "%s.%d wait to AI trigger \n\r", __FUNCTION__, __LINE__);
    systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d wait to AI trigger \n\r", __FUNCTION__, __LINE__);
  }
}

// Returns -1 if the event was deleted while its request was waiting. The run works on this copy,
// so later edits or a deletion do not affect it.
int MeridEventsNewImp::createEvent(const waiting_event_t& w, event_params_new_t& e) {
  std::lock_guard<std::mutex> lk(list_mutex_);
  for (const auto& s : events_) {
    if (s.id != w.selector) continue;
    e = s;
    e.id = w.selector;
    e.is_resume = w.is_resume ? 1 : 0;
    e.reserved = 0;
    // The assignment above also copied the stored record's flag pointers. Each run needs its own
    // pair, or done and stop_request of one run would show up in the next.
    e.fresh_flags();
    return 0;
  }
  return -1;
}

// A negative status leaves the old one in place. finish sets the elapsed time to the full
// duration, so a completed action reads as complete; an unknown event or index is ignored. Callers
// must not hold m_status_mutex.
void MeridEventsNewImp::set_action_status(int32_t event_id, size_t index, int status, bool finish) {
  std::lock_guard<std::mutex> lk(m_status_mutex);
  for (auto& s : status_) {
    if (s.id != event_id || index >= s.actions.size()) continue;
    action_status_t& a = s.actions[index];
    if (status >= 0) a.status = status;
    if (finish) a.elapsed_time_sec = a.duration_sec;
    return;
  }
}

// Starts one action and returns without waiting for it. One-shot actions get their final status
// here. A delay only fills the delay_ variables and a timed recording only adds a timer;
// applyEvent() follows both up in later steps.
void MeridEventsNewImp::start_action(event_params_new_t& ev, size_t index, uint32_t now,
                                     std::vector<timer_t_>& timers, bool& delay_waiting, size_t& delay_index,
                                     uint64_t& delay_ms, uint32_t& delay_start) {
  event_action_t& act = ev.actions[index];
  const uint64_t dur = action_duration_ms(act);
  {
    std::lock_guard<std::mutex> lk(m_status_mutex);
    for (auto& s : status_)
      if (s.id == ev.id && index < s.actions.size()) {
        s.actions[index].status = ACTION_RUNNING;
        s.actions[index].duration_sec = static_cast<int32_t>(dur / 1000);
        s.actions[index].elapsed_time_sec = 0;
        s.actions[index].start_ms = now;
      }
  }
  const std::string text = getActionText(action_type(act));
  if (log_) log_->write(merid_log::INFO, "Set action:%s", text.c_str());
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d Set action:%s\n\r", __FUNCTION__, __LINE__, text.c_str());
  // The cases are compared with the variant's index, so the ACTION_TYPE_ constants must match the
  // order of its alternatives; on a mismatch std::get would throw std::bad_variant_access.
  switch (act.index()) {
    case ACTION_TYPE_DELAY:
      delay_waiting = true;
      delay_index = index;
      delay_ms = dur;
      delay_start = now;
      break;
    case ACTION_TYPE_VIDEO: {
      const auto& r = std::get<action_record_stream_t>(act);
      bool ok = false;
      for (int m = 0; m < MERID_EVENT_MUXES; ++m) {
        const int32_t bits = r.mux(m);
        // The |= operator still evaluates its right side once ok is true, so every requested
        // output is started; || would skip the rest after the first success. One accepted call is
        // enough for the action to count as started.
        if (bits & MUX_ACTION_RECORD) ok |= facade_->setRecording(m, 1) == 0;
        if (bits & MUX_ACTION_STREAM) ok |= facade_->setStreaming(m, 1) == 0;
        if (bits & MUX_ACTION_STILLS) ok |= facade_->setImageCapture(m, 1) == 0;
      }
      if (r.gps) ok |= facade_->setGPSRecording(1) == 0;
      std::fprintf(stderr, "%s.%d is_success(%d)\n\r", __FUNCTION__, __LINE__, ok ? 1 : 0);
      if (!ok) {
        set_action_status(ev.id, index, ACTION_FAILED, true);
      } else if (dur > 0) {
        std::fprintf(stderr, "%s.%d dur_ms(%llu)\n\r", __FUNCTION__, __LINE__, static_cast<unsigned long long>(dur));
        // Without a duration no timer is added: the outputs are left on and the status stays
        // running for as long as the event is listed.
        timers.push_back({index, now, dur});
      }
      break;
    }
    case ACTION_TYPE_MODEM:
      facade_->enableCellular(std::get<action_modem_t>(act).mode);
      set_action_status(ev.id, index, ACTION_DONE, true);
      break;
    case ACTION_TYPE_FTP:
      facade_->unloadingFTP();
      set_action_status(ev.id, index, ACTION_DONE, true);
      break;
    case ACTION_TYPE_AI:
      facade_->setAI(std::get<action_ai_t>(act).mode);
      set_action_status(ev.id, index, ACTION_DONE, true);
      break;
    case ACTION_TYPE_EXT_DEV_POWER: {
      const auto& p = std::get<action_ext_dev_power_t>(act);
      int cur[6] = {};
      // The setter takes all six values at once, so the current ones are read first. In want, 0
      // keeps the current value and other numbers are the target plus one: 1 sets 0 and 2 sets 1.
      if (facade_->getExternalPowerKolvat(cur[0], cur[1], cur[2], cur[3], cur[4], cur[5]) == 0) {
        const int32_t want[6] = {p.vcam1, p.vpass, p.vmezz, p.vopass2, p.hailopon, p.usb1};
        for (int i = 0; i < 6; ++i)
          if (want[i] != 0) cur[i] = want[i] - 1;
        facade_->setExternalPowerKolvat(cur[0], cur[1], cur[2], cur[3], cur[4], cur[5]);
      }
      set_action_status(ev.id, index, ACTION_DONE, true);
      break;
    }
    case ACTION_TYPE_POWER_OFF: {
      // Done before the power call, because an entry left behind could start this event again
      // after boot and lead to the same power action.
      deleteResumeEvents();
      int am = 0, ah = 0, ad = 0, amo = 0, ay = 0, h = 0, mi = 0, s = 0, d = 0, mo = 0, y = 0;
      if (link_) {
        link_->getRTCAlarmTime(am, ah, ad, amo, ay);
        link_->getRTC(h, mi, s, d, mo, y);
      }
      std::fprintf(stderr, "%s.%d next stm time: h(%d) min(%d) d(%d) mon(%d) y(%d)!!!!!!!!!!!!!!!!!\n\r",
                   __FUNCTION__, __LINE__, ah, am, ad, amo, ay);
      systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d next stm time event: h(%d) min(%d) d(%d) mon(%d) y(%d)\n\r",
                      __FUNCTION__, __LINE__, ah, am, ad, amo, ay);
      std::fprintf(stderr, "%s.%d stm current time: h(%d) min(%d) sec(%d) d(%d) mon(%d) y(%d)\n\r", __FUNCTION__,
                   __LINE__, h, mi, s, d, mo, y);
      systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d stm current time: h(%d) min(%d) sec(%d) d(%d) mon(%d) y(%d)\n\r",
                      __FUNCTION__, __LINE__, h, mi, s, d, mo, y);
      switch (std::get<action_power_off_t>(act).power_type) {
        case 0: facade_->powerOff(); break;
        case 1: facade_->deepPowerOff(); break;
        case 2: facade_->reboot(); break;
        default: break;
      }
      set_action_status(ev.id, index, ACTION_DONE, true);
      break;
    }
    case ACTION_TYPE_GPIO: {
      const int32_t bits = std::get<action_gpio_t>(act).gpio_bits;
      int last = 0;
      for (int n = 1; n <= 2; ++n) {
        // Bit n - 1 selects pin n, so a value of 3 handles both pins.
        if (!(bits & (1 << (n - 1)))) continue;
        int dir = 0, pull = 0, init = 0, trigger = 0;
        if (facade_->getGPIOParams(n, dir, pull, init, trigger) == 0 && link_) last = link_->setGPIOTrigger(n, trigger);
      }
      set_action_status(ev.id, index, last != 0 ? ACTION_FAILED : ACTION_DONE, true);
      break;
    }
    default:
      break;
  }
}

// Runs one event from start to finish on its own thread. Each step first ends expired recordings,
// then checks a pending delay, then starts at most one action. A delay holds back later actions
// but not running timers: with a 60 s recording, a 10 s delay and a modem action, the modem is
// switched after about 10 s while the recording goes on to 60 s.
void MeridEventsNewImp::applyEvent(event_params_new_t ev) {
  {
    events_status_t st;
    st.id = ev.id;
    std::memcpy(st.name, ev.name, sizeof st.name);
    cut_name(st.name);
    st.type = ev.trigger_method;
    st.start_time = static_cast<int32_t>(now_sec());
    st.is_resume = ev.is_resume;
    for (size_t i = 0; i < ev.actions.size(); ++i) {
      action_status_t a;
      a.id = static_cast<int32_t>(i);
      a.type = action_type(ev.actions[i]);
      st.actions.push_back(a);
      // The id equals the action's position, which is also its index in the status entry.
      set_action_id(ev.actions[i], static_cast<int32_t>(i));
    }
    std::lock_guard<std::mutex> lk(m_status_mutex);
    status_.push_back(st);
  }
  append_resume(ev.id);
  const std::string type = getEventText(merid_edition::KOLVET, ev.trigger_method);
  const std::string name = merid_log::printable({ev.name, strnlen(ev.name, sizeof ev.name)});
  if (log_) log_->write(merid_log::INFO, "Apply event: name:%s type:%s", name.c_str(), type.c_str());
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d Apply event: name:%s type:%s\n\r", __FUNCTION__, __LINE__, name.c_str(),
                  type.c_str());
  // If the mode has ended before this thread gets here, no action is started, but the status and
  // done handling below still runs.
  if (m_running.load()) {
    size_t next = 0, delay_index = 0;
    bool delay_waiting = false;
    uint64_t delay_ms = 0;
    uint32_t delay_start = 0;
    std::vector<timer_t_> timers;
    for (;;) {
      if (ev.stop_request->load()) break;
      clock->sleep(event_waker_, ACTION_STEP_MS);
      // Tested again because a stop request may have ended the sleep; no further action may start
      // then.
      if (ev.stop_request->load()) break;
      const uint32_t now = now_ms();
      for (auto it = timers.begin(); it != timers.end();) {
        // Unsigned subtraction survives the wrap of the counter: start 4294967290 and now 10 give
        // 16.
        const uint32_t elapsed = now - it->start;
        {
          std::lock_guard<std::mutex> lk(m_status_mutex);
          for (auto& s : status_)
            if (s.id == ev.id) s.actions[it->action].elapsed_time_sec = static_cast<int32_t>(elapsed / 1000);
        }
        if (elapsed >= it->duration) {
          // Only the video case adds timers, so the variant is sure to hold this type.
          const auto& r = std::get<action_record_stream_t>(ev.actions[it->action]);
          for (int m = 0; m < MERID_EVENT_MUXES; ++m) {
            if (r.mux(m) & MUX_ACTION_RECORD) facade_->setRecording(m, 0);
            if (r.mux(m) & MUX_ACTION_STREAM) facade_->setStreaming(m, 0);
            if (r.mux(m) & MUX_ACTION_STILLS) facade_->setImageCapture(m, 0);
          }
          if (r.gps) facade_->setGPSRecording(0);
          set_action_status(ev.id, it->action, ACTION_DONE, true);
          it = timers.erase(it);
        } else {
          ++it;
        }
      }
      bool hold = false;
      if (delay_waiting) {
        const uint32_t elapsed = now - delay_start;
        {
          std::lock_guard<std::mutex> lk(m_status_mutex);
          for (auto& s : status_)
            if (s.id == ev.id) s.actions[delay_index].elapsed_time_sec = static_cast<int32_t>(elapsed / 1000);
        }
        // A delay of 0 ends at the next step, and the action after a finished delay starts in that
        // same step.
        if (elapsed < delay_ms) {
          hold = true;
        } else {
          delay_waiting = false;
          set_action_status(ev.id, delay_index, ACTION_DONE, true);
        }
      }
      if (!hold) {
        // With every action started, the event still lasts until its last timer has run out.
        if (next >= ev.actions.size()) {
          if (timers.empty()) break;
        } else {
          start_action(ev, next, now, timers, delay_waiting, delay_index, delay_ms, delay_start);
          ++next;
        }
      }
      if (!m_running.load()) break;
    }
  }
  // Keeps the final status visible to getActiceEventsInfo() for a while before the entry is
  // removed.
  clock->sleep(event_waker_, EVENT_LINGER_MS);
  {
    std::lock_guard<std::mutex> lk(m_status_mutex);
    status_.remove_if([&](const events_status_t& s) { return s.id == ev.id; });
  }
  // At shutdown the resume file keeps the event for the next start.
  if (!shutting_down_.load()) remove_resume(ev.id, true);
  // Must come last: once done is set, reap() frees the id and the event may run again. Set before
  // remove_resume(), it would let this run delete the entry of the next one.
  ev.done->store(true);
}

void MeridEventsNewImp::manageActiveEvents() {
  while (m_running.load()) {
    waiting_event_t w;
    while (pop_waiting(w)) {
      std::lock_guard<std::mutex> lk(run_mutex_);
      // A request for an event still running is dropped. The test also protects threads_: running_
      // and threads_ lose an id together in reap(), so the assignment below does not overwrite a
      // joinable std::thread, which would call std::terminate().
      const bool dup =
          std::any_of(running_.begin(), running_.end(), [&](const event_params_new_t& r) { return r.id == w.selector; });
      if (dup) continue;
      event_params_new_t copy;
      if (createEvent(w, copy) != 0) continue;
      copy.stop_request->store(false);
      running_.push_back(copy);
      threads_[copy.id] = OS_StartThread("merid_ev_run", [this, copy] {
        try {
          applyEvent(copy);
        } catch (...) {
          std::fprintf(stderr, "%s.%d event thread ended by an exception\n\r", "applyEvent", __LINE__);
          // Without this the run would not be collected by reap(false), and its id would stay
          // blocked by the duplicate test.
          copy.done->store(true);
        }
      });
    }
    reap(false);
    if (!sleep_ms(THREAD_STEP_MS)) break;
  }
}

void MeridEventsNewImp::detectAIEvent() {
  const int s = Socket_UDPServer(AI_EVENT_PORT, Socket_Str2Addr(AI_EVENT_ADDR));
  if (s < 0) {
    std::fprintf(stderr, "%s.%d socket is null\n", __FUNCTION__, __LINE__);
    return;
  }
  // The extra byte holds the terminator written at buf[n], as n is at most AI_DATAGRAM_MAX.
  char buf[AI_DATAGRAM_MAX + 1];
  while (m_running.load()) {
    // The bounded wait lets the loop notice that m_running has turned false even when no packets
    // arrive.
    if (Socket_IsRxPacketMS(s, AI_WAIT_MS) <= 0) continue;
    uint32_t addr = 0;
    int port = 0;
    const int n = Socket_ReceiveFrom(s, buf, AI_DATAGRAM_MAX, &addr, &port);
    if (n <= 0) continue;
    buf[n] = 0;
    ai_datagram_t d;
    if (decode_ai_datagram(buf, static_cast<size_t>(n), d) != 0) continue;
    // Datagrams number the muxes one lower than ai_trigger_mux: mux 2 looks for an event with
    // ai_trigger_mux 3. Reports are dropped while the VMD bit is not set.
    if (d.event == "ai" && (m_events_bits.load() & (1 << WAKEUP_EVENT_VMD))) insertAiEvent(WAKEUP_EVENT_VMD, d.mux + 1);
  }
  Socket_Close(s);
}

// The AI muxes are gathered under list_mutex_ and their streams started after its release. Resume
// entries and event bits are handled before any thread runs, and m_running is set before the
// threads are created because their loops test it on entry.
int MeridEventsNewImp::start() {
  std::printf("%s.%d start mode events\n\t", __FUNCTION__, __LINE__);
  if (m_running.load()) return 0;
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d Start events working mode\n\r", __FUNCTION__, __LINE__);
  if (log_) log_->write(merid_log::INFO, "Start events working mode");
  std::vector<int> ai_muxes;
  {
    std::lock_guard<std::mutex> lk(list_mutex_);
    for (const auto& e : events_)
      if (e.trigger_method == WAKEUP_EVENT_VMD && e.state == 1) ai_muxes.push_back(e.ai_trigger_mux - 1);
  }
  for (int m : ai_muxes) waitingAITrigger(m);
  std::fprintf(stderr, "%s.%d Start events working mode waiting-size(%d)\n\r", __FUNCTION__, __LINE__,
               static_cast<int>(waiting_snapshot().size()));
  loadResumeEvents();
  updateSTMEventsBits();
  if (link_) link_->clearEvents(1);
  m_running.store(true);
  start_core_threads();
  active_thread_ = OS_StartThread("merid_ev_active", [this] {
    try {
      manageActiveEvents();
    } catch (...) {
      std::fprintf(stderr, "%s.%d active-events thread ended by an exception\n\r", "manageActiveEvents", __LINE__);
    }
  });
  ai_thread_ = OS_StartThread("merid_ev_ai", [this] {
    try {
      detectAIEvent();
    } catch (...) {
      std::fprintf(stderr, "%s.%d AI receiver ended by an exception\n\r", "detectAIEvent", __LINE__);
    }
  });
  return 0;
}

// shutting_down_ stays as it is, so after a plain stop() the runs take out their own resume
// entries as they wind down. They are not joined here; reap() does that later.
int MeridEventsNewImp::stop() {
  std::printf("%s.%d\n\t", __FUNCTION__, __LINE__);
  if (!m_running.load()) return 0;
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d Stop events working mode\n\r", __FUNCTION__, __LINE__);
  std::fprintf(stderr, "%s.%d Stop events working mode\n\r", __FUNCTION__, __LINE__);
  if (log_) log_->write(merid_log::INFO, "Stop events working mode");
  sleep_ms(kStopWaitMs);
  end_threads();
  std::fprintf(stderr, "%s.%d Stop events working mode\n\r", __FUNCTION__, __LINE__);
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d delete resume events\n\r", __FUNCTION__, __LINE__);
  deleteResumeEvents();
  return 0;
}

// Has no test of m_running, so runs left over from an earlier stop() are joined as well.
void MeridEventsNewImp::shutdown() {
  shutting_down_.store(true);
  end_threads();
  reap(true);
}

int MeridEventsNewImp::addEvent(event_params_new_t* e) {
  if (!e) return -1;
  cut_name(e->name);
  std::vector<event_params_new_t> copy;
  {
    std::lock_guard<std::mutex> lk(list_mutex_);
    // Finds the lowest free id: with the first, second and fourth ids in use, the third is given
    // out. It is also written to the caller's record.
    int id = MERID_FIRST_KOLVET_ID;
    while (std::any_of(events_.begin(), events_.end(), [id](const event_params_new_t& s) { return s.id == id; })) ++id;
    e->id = id;
    events_.push_back(*e);
    // Separates the flags of the stored record from those of the caller's record.
    events_.back().fresh_flags();
    copy = events_;
  }
  saveEventsFile(copy);
  updateSTMEventsBits();
  if (e->trigger_method == WAKEUP_EVENT_SPECIFIC_TIME) m_time_list_changed.store(true);
  if (e->trigger_method == WAKEUP_EVENT_VMD) waitingAITrigger(e->ai_trigger_mux - 1);
  return 0;
}

// The event must already exist, as it is found by the id in the caller's record; otherwise -1 is
// returned and nothing is saved.
int MeridEventsNewImp::editEvent(event_params_new_t* e) {
  if (!e) return -1;
  cut_name(e->name);
  std::vector<event_params_new_t> copy;
  {
    std::lock_guard<std::mutex> lk(list_mutex_);
    auto it = std::find_if(events_.begin(), events_.end(), [e](const event_params_new_t& s) { return s.id == e->id; });
    if (it == events_.end()) return -1;
    *it = *e;
    copy = events_;
  }
  saveEventsFile(copy);
  updateSTMEventsBits();
  if (e->trigger_method == WAKEUP_EVENT_SPECIFIC_TIME) m_time_list_changed.store(true);
  if (e->trigger_method == WAKEUP_EVENT_VMD) {
    // The stream follows the new state: 0 stops it, 1 starts it and other values leave it alone.
    if (e->state == 0) facade_->stopAiEventStream(e->ai_trigger_mux - 1);
    if (e->state == 1) waitingAITrigger(e->ai_trigger_mux - 1);
  }
  return 0;
}

// A run already under way continues on its own copy. The removed record is kept so that its
// trigger and mux are still known after the erase.
int MeridEventsNewImp::deleteEvent(int id) {
  event_params_new_t removed;
  std::vector<event_params_new_t> copy;
  {
    std::lock_guard<std::mutex> lk(list_mutex_);
    auto it = std::find_if(events_.begin(), events_.end(), [id](const event_params_new_t& s) { return s.id == id; });
    if (it == events_.end()) return -1;
    removed = *it;
    events_.erase(it);
    copy = events_;
  }
  if (removed.trigger_method == WAKEUP_EVENT_VMD) facade_->stopAiEventStream(removed.ai_trigger_mux - 1);
  saveEventsFile(copy);
  updateSTMEventsBits();
  if (removed.trigger_method == WAKEUP_EVENT_SPECIFIC_TIME) m_time_list_changed.store(true);
  return 0;
}

int MeridEventsNewImp::getEventsCount() {
  std::lock_guard<std::mutex> lk(list_mutex_);
  return static_cast<int>(events_.size());
}

int MeridEventsNewImp::getEventsInfo(int index, event_params_new_t& e) {
  std::lock_guard<std::mutex> lk(list_mutex_);
  if (index < 0 || index >= static_cast<int>(events_.size())) {
    std::fprintf(stderr, "%s.%d Error not found event index(%d) \n\r", __FUNCTION__, __LINE__, index);
    return -1;
  }
  e = events_[static_cast<size_t>(index)];
  return 0;
}

// Copies the whole list under the lock, so the caller can read it while runs go on. Finished
// events are included until their linger time is over.
int MeridEventsNewImp::getActiceEventsInfo(std::list<events_status_t>& list) {
  std::lock_guard<std::mutex> lk(m_status_mutex);
  list = status_;
  return 0;
}

int MeridEventsNewImp::deleteAllEvents() {
  // The callback locks list_mutex_ itself and returns whether there was anything to delete.
  return delete_all_events(path_, [this] {
    std::lock_guard<std::mutex> lk(list_mutex_);
    const bool had = !events_.empty();
    events_.clear();
    return had;
  });
}

}  // namespace merid_events
