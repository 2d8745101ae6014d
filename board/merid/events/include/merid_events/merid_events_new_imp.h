// The Kolvet event engine: events with an ordered list of actions, each
// running event executed by a thread of its own that reports the state of
// every action; AI detections arrive as datagrams on 127.0.0.1 UDP 9099.
#pragma once

#include <atomic>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "merid/merid_neighbours.h"
#include "merid_events/event_core.h"

namespace merid_events {

constexpr const char* KOLVET_EVENTS_FILE = "/management/event_data.cfg";
constexpr unsigned KOLVET_EVENTS_FILE_MODE = 0644;
constexpr int AI_EVENT_PORT = 9099;
constexpr const char* AI_EVENT_ADDR = "127.0.0.1";
constexpr int AI_DATAGRAM_MAX = 255;
constexpr int AI_WAIT_MS = 100;
constexpr int ACTION_STEP_MS = 100;
constexpr int EVENT_LINGER_MS = 4000;

class MeridEventsNewImp : public MeridEventsNew, public EventCore {
 public:
  MeridEventsNewImp(Facade* facade, Link* link, MeridLog* log);
  ~MeridEventsNewImp() override;

  int init() override { return EventCore::init(); }
  int setSMSEvent() override { return EventCore::setSMSEvent(); }
  int start() override;
  int stop() override;
  void shutdown() override;
  int addEvent(event_params_new_t* e) override;
  int editEvent(event_params_new_t* e) override;
  int deleteEvent(int id) override;
  int getEventsCount() override;
  int getEventsInfo(int index, event_params_new_t& e) override;
  int getActiceEventsInfo(std::list<events_status_t>& list) override;
  int deleteAllEvents() override;
  void insertEvent(int number) override;
  void insertAiEvent(int number, int mux);
  int getEventID(int number, int& enabled, int mux);  // the caller holds no list lock

  void saveEventsFile(const std::vector<event_params_new_t>& list);
  int loadEventsFile();
  void waitingAITrigger(int mux);
  int createEvent(const waiting_event_t& w, event_params_new_t& e);
  void applyEvent(event_params_new_t event);
  void manageActiveEvents();
  void detectAIEvent();
  // Events whose threads have not been reaped yet.
  int runningCount();

 protected:
  int stored_trigger_bits(bool& any) override;
  void time_specs(std::vector<time_spec_t>& out) override;
  bool isEventExists(int number, int& id) override;

 private:
  struct timer_t_ {
    size_t action;
    uint32_t start;
    uint64_t duration;
  };
  void start_action(event_params_new_t& ev, size_t index, uint32_t now, std::vector<timer_t_>& timers,
                    bool& delay_waiting, size_t& delay_index, uint64_t& delay_ms, uint32_t& delay_start);
  void set_action_status(int32_t event_id, size_t index, int status, bool finish);
  void end_threads();
  void reap(bool all);
  bool range_contains_now(const event_params_new_t& e);

  std::string path_;
  std::mutex list_mutex_;
  std::vector<event_params_new_t> events_;
  std::mutex run_mutex_;  // running copies and their threads
  std::list<event_params_new_t> running_;
  std::map<int32_t, std::thread> threads_;
  std::mutex m_status_mutex;
  std::list<events_status_t> status_;
  std::thread active_thread_, ai_thread_;
  MeridWaker event_waker_;  // ends the linger of event threads at shutdown
  std::atomic<bool> shutting_down_{false};
};

}  // namespace merid_events
