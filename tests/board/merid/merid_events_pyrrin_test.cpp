// The Pyrrin event engine with a journaling facade, a fake microcontroller
// link and the compressed seam clock (one minute lasts 1.5 s).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "merid_event_fakes.h"
#include "merid_events/merid_events_imp.h"
#include "merid_files/merid_time.h"
#include "unit_test_support.h"
#include "unit_wait.h"

namespace {

using namespace merid_events;
using merid_event_test::FakeFacade;
using merid_event_test::FakeLink;
using merid_event_test::FastClock;
using unit_test::wait_until;

event_params_t ev(int id, int trigger, int dur_min = 1) {
  event_params_t e{};
  e.id = id;
  std::snprintf(e.name, sizeof e.name, "ev%d", id);
  e.trigger_type = trigger;
  e.end_time = -1;
  e.duration_min = dur_min;
  return e;
}

class Pyrrin : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    ::setenv("UNIT_CMD_DRY", "1", 1);
    ::mkdir(root_.at("/management").c_str(), 0755);
    FastClock::set_wall(convertTimeToSeconds(12, 30, 0, 15, 6, 24));
    make();
  }
  void TearDown() override {
    p_.reset();
    ::unsetenv("UNIT_CMD_DRY");
  }
  void make() {
    p_.reset();
    p_ = std::make_unique<MeridEventsImp>(&facade_, &link_, nullptr);
    p_->clock = FastClock::clock();
  }
  void add(event_params_t e) { ASSERT_EQ(p_->addEvent(&e), 0); }
  std::vector<int> active_ids() {
    std::vector<int> out;
    event_params_t e{};
    for (int i = 0; p_->getActiveEventInfo(i, e) == 0; ++i) out.push_back(e.id);
    return out;
  }
  bool wait_active(std::vector<int> ids, int ms = 10000) {
    return wait_until([&] { return active_ids() == ids; }, ms);
  }
  unit_test::TempRoot root_;
  FakeFacade facade_;
  FakeLink link_;
  std::unique_ptr<MeridEventsImp> p_;
};

TEST_F(Pyrrin, TriggersSelectorsAndDuplicates) {
  event_params_t first = ev(40, 1, 1), second = ev(41, 1, 1), timed = ev(120, 4, 1);
  first.mux0 = MUX_ACTION_RECORD;
  first.ftp_unload = 1;
  second.mux1 = MUX_ACTION_RECORD;
  timed.mux2 = MUX_ACTION_STREAM;
  timed.start_time = 0;  // no occurrence of its own
  add(first);
  add(second);
  add(timed);
  p_->start();
  p_->insertEvent(1);
  ASSERT_TRUE(wait_active({1}));  // the first GPIO 1 event, reported under its wake-up number
  EXPECT_EQ(facade_.journal.count("setRecording(0,1)"), 1);
  EXPECT_EQ(facade_.journal.count("setRecording(1,1)"), 0);
  EXPECT_EQ(facade_.journal.count("unloadingFTP()"), 1);  // the unsent recordings go to the upload worker
  p_->insertEvent(1);  // dropped while it runs
  p_->insertEvent(120);
  ASSERT_TRUE(wait_active({1, 120}));
  EXPECT_EQ(facade_.journal.count("setStreaming(2,1)"), 1);
  EXPECT_EQ(p_->resume_snapshot(), (std::vector<int32_t>{1, 120}));
  // After its minute it ends; the next trigger starts it again.
  ASSERT_TRUE(wait_active({}, 20000));
  EXPECT_EQ(facade_.journal.count("setRecording(0,1)"), 1);
  EXPECT_EQ(facade_.journal.count("setRecording(0,0)"), 1);
  EXPECT_TRUE(p_->resume_snapshot().empty());
  p_->insertEvent(1);
  ASSERT_TRUE(wait_active({1}));
  EXPECT_EQ(facade_.journal.count("setRecording(0,1)"), 2);
  EXPECT_EQ(facade_.journal.count("unloadingFTP()"), 2);  // the timed event uploads nothing
  // A trigger without a stored event is dropped; motion queues number 5.
  p_->insertEvent(2);
  EXPECT_EQ(p_->vmd_trigger_callback(6, 1), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(3 * 1000 / FastClock::kSpeed));
  EXPECT_EQ(active_ids(), (std::vector<int>{1}));
}

TEST_F(Pyrrin, DurationRefreshAndEnd) {
  // Four minutes (six seconds of real time): the steps below run while the
  // event is on, also when this thread is late on a loaded machine.
  event_params_t e = ev(50, 2, 4);
  e.mux2 = MUX_ACTION_RECORD;
  e.mux3 = MUX_ACTION_RECORD;
  add(e);
  p_->start();
  p_->insertEvent(2);
  ASSERT_TRUE(wait_active({2}));
  const uint32_t t0 = FastClock::mono();
  // remaining_sec counts down from 240.
  event_params_t a{};
  ASSERT_TRUE(wait_until([&] { return p_->getActiveEventInfo(0, a) == 0 && a.remaining_sec < 230; }, 10000));
  EXPECT_GT(+a.remaining_sec, 0);
  EXPECT_EQ(+a.mux2, MUX_ACTION_RECORD);
  // Mux 2's recording ends early: reported 0; mux 3 also streams now.
  facade_.end_activity(2, 2);
  facade_.setStreaming(3, 1);
  ASSERT_TRUE(wait_until([&] { return p_->getActiveEventInfo(0, a) == 0 && a.mux2 == 0; }, 10000));
  EXPECT_EQ(+a.mux3, MUX_ACTION_RECORD | MUX_ACTION_STREAM);
  ASSERT_TRUE(wait_active({}, 30000));
  const int64_t stop_at = facade_.journal.at("setRecording(3,0)");
  ASSERT_GE(stop_at, 0);
  EXPECT_GE(stop_at - t0, 240000 - 1500);
  EXPECT_LE(stop_at - t0, 240000 + 4000);
  EXPECT_EQ(facade_.journal.count("setStreaming(3,0)"), 1);
  EXPECT_EQ(facade_.journal.count("setRecording(2,0)"), 0);
}

TEST_F(Pyrrin, PowerOffAtEndAndStop) {
  event_params_t off = ev(60, 0, 0);
  off.power_off_at_end = 1;
  off.mux0 = MUX_ACTION_RECORD;
  event_params_t rec = ev(61, 2, 5);
  rec.mux1 = MUX_ACTION_RECORD;
  add(off);
  add(rec);
  p_->start();
  p_->insertEvent(2);
  ASSERT_TRUE(wait_active({2}));
  EXPECT_TRUE(root_.exists(RESUME_FILE));
  p_->insertEvent(0);
  ASSERT_TRUE(wait_until([&] { return facade_.journal.count("powerOff()") == 1; }, 10000));
  // Started, stopped and powered off in the same pass; the resume file went first.
  EXPECT_FALSE(root_.exists(RESUME_FILE));
  // (Seam time magnifies scheduling delays 40 times: a bound below the next pass.)
  EXPECT_LT(facade_.journal.at("powerOff()") - facade_.journal.at("setRecording(0,1)"), 2500);
  EXPECT_LT(facade_.journal.at("setRecording(0,0)"), facade_.journal.at("powerOff()"));
  // stop leaves the recording of the running event going and forgets it.
  p_->stop();
  EXPECT_EQ(facade_.journal.count("setRecording(1,0)"), 0);
  EXPECT_TRUE(active_ids().empty());
  EXPECT_FALSE(root_.exists(RESUME_FILE));
  EXPECT_EQ(unit_test::threads_named("merid_ev_active"), 0);
}

TEST_F(Pyrrin, DeletedActiveEventAndSharedMux) {
  event_params_t ten = ev(70, 1, 10), two = ev(71, 3, 2), gone = ev(72, 2, 1);
  ten.mux0 = two.mux0 = gone.mux4 = MUX_ACTION_RECORD;
  add(ten);
  add(two);
  add(gone);
  // Bit 3 enabled: SMS queues its event.
  p_->start();
  p_->insertEvent(1);
  ASSERT_TRUE(wait_active({1}));
  EXPECT_EQ(p_->setSMSEvent(), 0);
  p_->insertEvent(2);
  ASSERT_TRUE(wait_active({1, 3, 2}));
  EXPECT_EQ(p_->deleteEvent(72), 0);  // stays active, refresh reads nothing
  // The SMS event ends after 2 minutes and stops mux 0 for both.
  ASSERT_TRUE(wait_active({1}, 30000));
  EXPECT_EQ(facade_.journal.count("setRecording(0,0)"), 1);
  EXPECT_EQ(facade_.journal.count("setRecording(4,0)"), 0);
  event_params_t a{};
  ASSERT_TRUE(wait_until([&] { return p_->getActiveEventInfo(0, a) == 0 && a.mux0 == 0; }, 5000));
}

TEST_F(Pyrrin, SmsNeedsItsBit) {
  add(ev(80, 1));
  EXPECT_EQ(p_->setSMSEvent(), 0);
  EXPECT_TRUE(p_->waiting_snapshot().empty());
  add(ev(81, 3));
  EXPECT_EQ(p_->setSMSEvent(), 0);
  ASSERT_EQ(p_->waiting_snapshot().size(), 1u);
  EXPECT_EQ(p_->waiting_snapshot()[0].selector, 3);
  // Motion of any mux queues wake-up event 5.
  EXPECT_EQ(p_->vmd_trigger_callback(6, 1), 0);
  ASSERT_EQ(p_->waiting_snapshot().size(), 2u);
  EXPECT_EQ(p_->waiting_snapshot()[1].selector, 5);
  // Without the link the bits are never computed: SMS does nothing.
  MeridEventsImp none(&facade_, nullptr, nullptr);
  EXPECT_EQ(none.setSMSEvent(), 0);
  EXPECT_TRUE(none.waiting_snapshot().empty());
}

TEST_F(Pyrrin, ListDecisions) {
  event_params_t g = ev(90, 1);
  add(g);
  EXPECT_EQ(link_.last_bits(), 1 << 1);
  // Edit of id 300 looks for 44: none -> -1.
  event_params_t e300 = ev(300, 1);
  EXPECT_EQ(p_->editEvent(&e300), -1);
  EXPECT_EQ(p_->deleteEvent(300), -1);
  // An edit from trigger 1 to 2 sends the new bits; to 5 arms motion detection.
  g.trigger_type = 2;
  EXPECT_EQ(p_->editEvent(&g), 0);
  EXPECT_EQ(link_.last_bits(), 1 << 2);
  g.trigger_type = 5;
  g.trigger_mux = 3;
  EXPECT_EQ(p_->editEvent(&g), 0);
  EXPECT_EQ(facade_.journal.count("startVMD(3)"), 1);
  // Duplicate ids are accepted; an edit changes the first.
  add(ev(90, 0));
  EXPECT_EQ(p_->getEventsCount(), 2);
  // deleteAllEvents in manual mode removes the file too; no microcontroller calls.
  link_.journal.clear();
  EXPECT_TRUE(root_.exists(PYRRIN_EVENTS_FILE));
  EXPECT_EQ(p_->deleteAllEvents(), 0);
  EXPECT_FALSE(root_.exists(PYRRIN_EVENTS_FILE));
  EXPECT_EQ(link_.journal.count("updateEventsBits(0)"), 0);
  make();
  EXPECT_EQ(p_->getEventsCount(), 0);
  // In events mode: bits 0 and an empty schedule.
  add(ev(91, 1));
  p_->start();
  EXPECT_EQ(p_->deleteAllEvents(), 0);
  EXPECT_EQ(link_.journal.count("updateEventsBits(0)"), 1);
  std::lock_guard<std::mutex> lk(link_.mu);
  ASSERT_FALSE(link_.schedules.empty());
  EXPECT_TRUE(link_.schedules.back().empty());
}

TEST_F(Pyrrin, TimeEventWithASmallIdStartsNothing) {
  link_.rtc_from_wall = true;
  event_params_t sms = ev(9, 3);
  sms.mux5 = MUX_ACTION_RECORD;
  event_params_t t3 = ev(3, 4);
  const int64_t now = FastClock::wall();
  t3.start_time = static_cast<int32_t>(now - now % 60 + 60);
  add(sms);
  add(t3);
  p_->start();
  std::this_thread::sleep_for(std::chrono::milliseconds(150 * 1000 / FastClock::kSpeed));
  EXPECT_EQ(facade_.journal.count("setRecording(5,1)"), 0);
  EXPECT_TRUE(active_ids().empty());
  EXPECT_EQ(p_->getEventsCount(), 2);  // still stored and listed
}

TEST_F(Pyrrin, ResumedEventsCarryTheFlag) {
  event_params_t e = ev(95, 1, 1);
  add(e);
  {
    const uint8_t bytes[] = {1, 0, 0, 0};
    ASSERT_EQ(write_file_durably(root_.at(RESUME_FILE), bytes, sizeof bytes, 0644), 0);
  }
  p_->start();
  ASSERT_TRUE(wait_active({1}));
  event_params_t a{};
  ASSERT_EQ(p_->getActiveEventInfo(0, a), 0);
  EXPECT_EQ(+a.is_resume, 1);
  // Personality shutdown keeps the resume file for the next start.
  p_->shutdown();
  EXPECT_TRUE(root_.exists(RESUME_FILE));
}

}  // namespace
