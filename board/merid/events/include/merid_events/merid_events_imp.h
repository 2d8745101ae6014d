// The Pyrrin event engine: a flat event record (event_params_t) started by a
// wake-up event, an SMS, motion or a time of day, kept active for its
// duration while reporting what really runs, stopped at its end.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "merid/merid_neighbours.h"
#include "merid_events/event_core.h"

namespace merid_events {

constexpr const char* PYRRIN_EVENTS_FILE = "/management/event_data.bin";
constexpr unsigned PYRRIN_EVENTS_FILE_MODE = 0200;

class MeridEventsImp : public MeridEvents, public EventCore {
 public:
  MeridEventsImp(Facade* facade, Link* link, MeridLog* log);
  ~MeridEventsImp() override;

  int init() override { return EventCore::init(); }
  int setSMSEvent() override { return EventCore::setSMSEvent(); }
  int start() override;
  int stop() override;
  void shutdown() override;
  int vmd_trigger_callback(int mux, int event) override;
  int addEvent(event_params_t* e) override;
  int editEvent(event_params_t* e) override;
  int deleteEvent(int id) override;
  int getEventsCount() override;
  int getEventInfo(int index, event_params_t& e) override;
  int getActiveEventInfo(int index, event_params_t& e) override;
  int deleteAllEvents() override;
  void insertEvent(int number) override;

  int saveEventsFile();
  int loadEventsfile();
  int isExistEventsFile(int& size);
  void manageActiveEvents();
  int createEvent(const waiting_event_t& w, event_params_t& e);
  int checkActiveAction(int selector, int32_t (&mux)[MERID_EVENT_MUXES], int& ftp_unload, int& gps);
  void applyEvent(const event_params_t& e);
  void stopEvent(const event_params_t& e);
  int activeCount();

 protected:
  int stored_trigger_bits(bool& any) override;
  void time_specs(std::vector<time_spec_t>& out) override;

 private:
  // The stored event of a selector (caller holds list_mutex_), or null.
  const event_params_t* find_selector(int selector) const;
  void end_threads();

  std::string path_;
  std::mutex list_mutex_;  // the stored list
  std::vector<event_params_t> events_;
  std::mutex m_active_mutex;
  std::vector<event_params_t> active_;
  std::thread active_thread_;
};

}  // namespace merid_events
