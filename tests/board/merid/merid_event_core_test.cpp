// The shared event machinery of both engines with a fake microcontroller link
// and the compressed seam clock: enabled bits, pending microcontroller bits,
// the wake-up reason, the occurrence list of time events, the time thread
// queuing occurrences, the schedule; and the schedule and clear frames on the
// real link against the python3 microcontroller emulator.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "merid/merid_stm.h"
#include "merid_event_fakes.h"
#include "merid_events/event_adapters.h"
#include "merid_events/merid_events_imp.h"
#include "merid_events/merid_events_new_imp.h"
#include "merid_files/merid_time.h"
#include "merid_test_util.h"
#include "unit_test_support.h"
#include "unit_wait.h"

namespace {

using namespace merid_events;
using merid_event_test::FakeFacade;
using merid_event_test::FakeLink;
using merid_event_test::FastClock;
using unit_test::wait_until;

event_params_t pyrrin(int id, int trigger) {
  event_params_t e{};
  e.id = id;
  std::snprintf(e.name, sizeof e.name, "ev%d", id);
  e.trigger_type = trigger;
  e.end_time = -1;
  return e;
}

event_params_new_t kolvet(int trigger, int state = 1) {
  event_params_new_t e;
  e.state = state;
  e.trigger_method = trigger;
  std::snprintf(e.name, sizeof e.name, "k%d", trigger);
  return e;
}

class EventCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    ::setenv("UNIT_CMD_DRY", "1", 1);
    ::mkdir(root_.at("/management").c_str(), 0755);
    FastClock::set_wall(convertTimeToSeconds(12, 30, 0, 15, 6, 24));
  }
  void TearDown() override { ::unsetenv("UNIT_CMD_DRY"); }
  template <class E>
  std::unique_ptr<E> engine() {
    auto e = std::make_unique<E>(&facade_, &link_, nullptr);
    e->clock = FastClock::clock();
    return e;
  }
  unit_test::TempRoot root_;
  FakeFacade facade_;
  FakeLink link_;
};

TEST_F(EventCoreTest, NoStoredEventsMeansAccelerometerOnly) {
  {
    auto p = engine<MeridEventsImp>();
    EXPECT_EQ(p->updateSTMEventsBits(), 0);
    EXPECT_EQ(link_.last_bits(), 1);
    event_params_t a = pyrrin(1, 2), b = pyrrin(120, 4);
    p->addEvent(&a);
    p->addEvent(&b);
    EXPECT_EQ(link_.last_bits(), (1 << 2) | (1 << 4));
  }
  {
    auto k = engine<MeridEventsNewImp>();
    EXPECT_EQ(k->updateSTMEventsBits(), 0);
    EXPECT_EQ(link_.last_bits(), 1);
    event_params_new_t off = kolvet(3, 0);
    k->addEvent(&off);  // disabled events count too
    EXPECT_EQ(link_.last_bits(), 1 << 3);
  }
  // Without the link Pyrrin keeps its bits and fails; Kolvet keeps the new ones.
  MeridEventsImp p(&facade_, nullptr, nullptr);
  EXPECT_EQ(p.updateSTMEventsBits(), -1);
  EXPECT_EQ(p.events_bits(), 0);
  MeridEventsNewImp k(&facade_, nullptr, nullptr);
  EXPECT_EQ(k.updateSTMEventsBits(), 0);
  EXPECT_EQ(k.events_bits(), 1 << 3);
}

TEST_F(EventCoreTest, PendingGpioBitWithoutItsEvent) {
  {  // Pyrrin: printed every second, never cleared.
    auto p = engine<MeridEventsImp>();
    link_.set_pending(1 << 1);
    testing::internal::CaptureStderr();
    p->start();
    // 6 passes of the microcontroller thread.
    std::this_thread::sleep_for(std::chrono::milliseconds(6 * 1000 / FastClock::kSpeed + 100));
    p->stop();
    const std::string err = testing::internal::GetCapturedStderr();
    size_t lines = 0;
    for (size_t at = 0; (at = err.find("status(2) bits(1)", at)) != std::string::npos; ++at) ++lines;
    EXPECT_GE(lines, 3u) << err;
    EXPECT_EQ(link_.get_pending(), 2);
    EXPECT_EQ(link_.journal.count("clearEvents(2)"), 0);
    EXPECT_EQ(p->activeCount(), 0);
  }
  {  // Kolvet clears it at once.
    auto k = engine<MeridEventsNewImp>();
    link_.set_pending(1 << 1);
    k->start();
    EXPECT_TRUE(wait_until([&] { return link_.get_pending() == 0; }, 5000));
    EXPECT_EQ(link_.journal.count("clearEvents(2)"), 1);
    k->stop();
    EXPECT_EQ(k->runningCount(), 0);
  }
}

TEST_F(EventCoreTest, WakeUpReason) {
  {  // Pyrrin queues the reason as its selector.
    link_.reason = 1;
    auto p = engine<MeridEventsImp>();
    EXPECT_EQ(p->init(), 0);
    const auto w = p->waiting_snapshot();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].selector, 1);
    EXPECT_EQ(w[0].is_resume, 0);
    EXPECT_EQ(link_.journal.count("clearEvents(2)"), 0);
  }
  {  // Kolvet queues the enabled event's id and clears 1 << reason.
    link_.reason = 2;
    auto k = engine<MeridEventsNewImp>();
    event_params_new_t off = kolvet(1), gpio2 = kolvet(2);
    k->addEvent(&off);    // id 6
    k->addEvent(&gpio2);  // id 7
    EXPECT_EQ(k->init(), 0);
    const auto w = k->waiting_snapshot();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].selector, 7);
    EXPECT_EQ(link_.journal.count("clearEvents(4)"), 1);
  }
  {  // A range event only when now lies in its range.
    const int64_t now = FastClock::wall();
    for (bool inside : {false, true}) {
      link_.reason = 0;
      link_.journal.clear();
      ::remove(root_.at(KOLVET_EVENTS_FILE).c_str());
      auto k = engine<MeridEventsNewImp>();
      event_params_new_t r = kolvet(0);
      r.trigger_range = 1;
      r.min_start_date = static_cast<int32_t>(inside ? now - 3600 : now + 3600);
      r.max_start_date = static_cast<int32_t>(now + 7200);
      k->addEvent(&r);
      EXPECT_EQ(k->init(), 0);
      EXPECT_EQ(k->waiting_snapshot().size(), inside ? 1u : 0u) << inside;
      EXPECT_EQ(link_.journal.count("clearEvents(1)"), inside ? 1 : 0) << inside;
    }
  }
  {  // A failed link call ends Kolvet's init with -1.
    link_.reason_ret = -1;
    auto k = engine<MeridEventsNewImp>();
    EXPECT_EQ(k->init(), -1);
  }
}

std::vector<std::string> clock_texts(const std::vector<next_event_time_t>& occ) {
  std::vector<std::string> out;
  for (const auto& o : occ) {
    uint8_t h, mi, s, d, mo, y;
    convertSecondsToTime(static_cast<int>(o.time_sec), h, mi, s, d, mo, y);
    char b[32];
    std::snprintf(b, sizeof b, "%d:%02d/%d", h, mi, o.id);
    out.push_back(b);
  }
  return out;
}

TEST_F(EventCoreTest, OccurrenceTable) {
  const int64_t t1230 = convertTimeToSeconds(12, 30, 0, 15, 6, 24);
  const int64_t t1000 = convertTimeToSeconds(10, 0, 0, 15, 6, 24);
  const int64_t t1200 = convertTimeToSeconds(12, 0, 0, 15, 6, 24);
  struct Row {
    const char* what;
    time_spec_t spec;
    std::vector<std::string> expect;
  } rows[] = {
      {"hourly from 10:00", {100, "h", t1000, true, 3600, false, 0}, {"13:00/100", "14:00/100", "15:00/100"}},
      {"every 10 minutes",
       {101, "m", t1000, true, 600, false, 0},
       {"12:30/101", "12:40/101", "12:50/101", "13:00/101", "13:10/101", "13:20/101", "13:30/101"}},
      {"past, not repeating", {102, "p", t1000, false, 0, false, 0}, {}},
      {"coming, not repeating", {103, "c", t1230 + 600, false, 0, false, 0}, {"12:40/103"}},
      {"interval 0 repeats not", {104, "z", t1230 + 60, true, 0, true, t1230 + 9999}, {"12:31/104"}},
      {"ended", {105, "e", t1000, true, 600, true, t1200}, {}},
      {"ends at 12:45", {106, "e", t1000, true, 600, true, t1230 + 15 * 60}, {"12:30/106", "12:40/106"}},
      {"negative start", {107, "n", -5, true, 60, false, 0}, {}},
  };
  for (const Row& r : rows) EXPECT_EQ(clock_texts(build_occurrences({r.spec}, t1230)), r.expect) << r.what;

  // Through the engines' own lists, now from the microcontroller's clock (12:30:41 -> 12:30).
  link_.rtc[2] = 41;
  auto k = engine<MeridEventsNewImp>();
  event_params_new_t q = kolvet(4);
  q.start_time = static_cast<int32_t>(t1200);
  q.repeat = 1;  // minutes
  q.interval = 15;
  q.end_date = 0;  // never ends
  k->addEvent(&q);
  event_params_new_t once = kolvet(4);
  once.start_time = static_cast<int32_t>(t1230 + 120);
  once.repeat = 1;
  once.interval = 0;  // one occurrence
  k->addEvent(&once);
  event_params_new_t off = kolvet(4, 0);
  off.start_time = static_cast<int32_t>(t1230 + 60);
  k->addEvent(&off);  // disabled: none
  k->updateEventTimeList();
  EXPECT_EQ(clock_texts(k->time_queue_snapshot()),
            (std::vector<std::string>{"12:30/6", "12:32/7", "12:45/6", "13:00/6", "13:15/6", "13:30/6"}));

  auto p = engine<MeridEventsImp>();
  event_params_t a = pyrrin(120, 4), bad = pyrrin(3, 4), big = pyrrin(300, 4);
  a.start_time = bad.start_time = big.start_time = static_cast<int32_t>(t1230 + 60);
  p->addEvent(&a);
  p->addEvent(&bad);  // would be queued as selector 3 (the SMS event): none
  p->addEvent(&big);  // would act as 44: none
  p->updateEventTimeList();
  EXPECT_EQ(clock_texts(p->time_queue_snapshot()), (std::vector<std::string>{"12:31/120"}));
}

TEST_F(EventCoreTest, TimeThreadQueuesOccurrencesTwoPassesApart) {
  link_.rtc_from_wall = true;
  ::setenv("UNIT_CMD_LOG", root_.at("/cmd.log").c_str(), 1);
  auto p = engine<MeridEventsImp>();
  const int64_t now = FastClock::wall();
  const int32_t at = static_cast<int32_t>(now - now % 60 + 120);
  event_params_t a = pyrrin(100, 4), b = pyrrin(101, 4);
  a.start_time = b.start_time = at;
  a.mux0 = MUX_ACTION_STREAM;
  b.mux1 = MUX_ACTION_STREAM;
  p->addEvent(&a);
  p->addEvent(&b);
  p->start();
  ASSERT_TRUE(wait_until([&] { return facade_.journal.count("setStreaming(1,1)") == 1; }, 20000));
  p->stop();
  const int64_t first = facade_.journal.at("setStreaming(0,1)"), second = facade_.journal.at("setStreaming(1,1)");
  ASSERT_GE(first, 0);
  // Queued two time-thread passes apart; the active-events thread takes
  // each within its own pass of 1 s, so they start at least a pass apart.
  EXPECT_GE(second - first, 900) << "the pass that queues one occurrence takes no other";
  EXPECT_LE(second - first, 4500);
  // Started after their time, not before.
  EXPECT_GE(static_cast<int64_t>(FastClock::wall()), at);
  // The schedule carried each occurrence once: id, hour, minute, day, month, year.
  std::lock_guard<std::mutex> lk(link_.mu);
  ASSERT_GE(link_.schedules.size(), 2u);
  uint8_t h, mi, s, d, mo, y;
  convertSecondsToTime(at, h, mi, s, d, mo, y);
  EXPECT_EQ(link_.schedules[0], (std::vector<uint8_t>{100, h, mi, d, mo, y}));
  EXPECT_EQ(link_.schedules[1], (std::vector<uint8_t>{101, h, mi, d, mo, y}));
  // "date" ran (through the runner, dry here) once per queued occurrence.
  ::unsetenv("UNIT_CMD_LOG");
  EXPECT_EQ(root_.read("/cmd.log"), "date\ndate\n");
}

TEST_F(EventCoreTest, ScheduleSentOnceUnlessItFailed) {
  auto p = engine<MeridEventsImp>();
  next_event_time_t n{356, convertTimeToSeconds(13, 5, 0, 15, 6, 24)};
  EXPECT_EQ(p->updateSTMTimeEvents(n), 0);
  EXPECT_EQ(p->updateSTMTimeEvents(n), 0);
  {
    std::lock_guard<std::mutex> lk(link_.mu);
    ASSERT_EQ(link_.schedules.size(), 1u);
    EXPECT_EQ(link_.schedules[0], (std::vector<uint8_t>{100, 13, 5, 15, 6, 24}));  // 356 carries 100
  }
  link_.schedule_result = -1;
  next_event_time_t m{101, n.time_sec};
  EXPECT_EQ(p->updateSTMTimeEvents(m), -1);
  link_.schedule_result = 0;
  EXPECT_EQ(p->updateSTMTimeEvents(m), 0);
  std::lock_guard<std::mutex> lk(link_.mu);
  EXPECT_EQ(link_.schedules.size(), 3u);
  // Without the link nothing is sent.
  MeridEventsImp none(&facade_, nullptr, nullptr);
  EXPECT_EQ(none.updateSTMTimeEvents(n), -1);
}

TEST_F(EventCoreTest, RealLinkOnTheEmulator) {
  pty_test::PyPeer peer(root_, "/dev/ttymxc2", merid_test::stm_body(merid_test::kEchoHandle));
  ASSERT_TRUE(peer.ready()) << peer.log();
  MeridSTM stm(nullptr);
  StmLink link(&stm);
  MeridEventsImp p(&facade_, &link, nullptr);
  next_event_time_t n{120, convertTimeToSeconds(13, 5, 0, 15, 6, 24)};
  EXPECT_EQ(p.updateSTMTimeEvents(n), 0);
  EXPECT_EQ(link.clearEvents(2), 0);
  const auto req = peer.lines("req");
  ASSERT_GE(req.size(), 2u) << peer.log();
  // A5, checksum, D3, 06, id 0x78, 13:05 on 15/6/24.
  uint8_t sum = 0;
  for (int b : {0xA5, 0xD3, 0x06, 0x78, 13, 5, 15, 6, 24}) sum = static_cast<uint8_t>(sum + b);
  char expect[64];
  std::snprintf(expect, sizeof expect, "A5%02XD306780D050F0618 ok", sum);
  EXPECT_EQ(req[req.size() - 2], expect);
  EXPECT_EQ(req.back(), "A586E301FD ok");  // clear mask 2 goes as its complement FD
}

}  // namespace
