// The Kolvet event engine with a journaling facade, a fake microcontroller
// link and the compressed seam clock, in a private network namespace: AI
// datagrams come from python3 over real UDP to 127.0.0.1:9099.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <sys/stat.h>

#include "merid_event_fakes.h"
#include "merid_events/merid_events_imp.h"
#include "merid_events/merid_events_new_imp.h"
#include "merid_files/merid_time.h"
#include "unit_test_support.h"
#include "unit_wait.h"

namespace {

using namespace merid_events;
using merid_event_test::FakeFacade;
using merid_event_test::FakeLink;
using merid_event_test::FastClock;
using unit_test::wait_until;

event_params_new_t kev(int trigger, std::vector<event_action_t> actions, int state = 1) {
  event_params_new_t e;
  e.state = state;
  e.trigger_method = trigger;
  std::snprintf(e.name, sizeof e.name, "k%d", trigger);
  e.actions = std::move(actions);
  return e;
}
action_delay_t delay_s(int n) {
  action_delay_t d;
  d.duration_num = n;
  d.duration_units = 0;
  return d;
}
action_delay_t delay_min(int n) {
  action_delay_t d;
  d.duration_num = n;
  d.duration_units = 1;
  return d;
}
// The AI action only reaches the facade: its mode marks which event ran.
action_ai_t mark(int mode) {
  action_ai_t a;
  a.mode = mode;
  return a;
}
action_record_stream_t record0(int minutes) {
  action_record_stream_t r;
  r.duration_num = minutes;
  r.duration_units = 1;
  r.mux0 = MUX_ACTION_RECORD;
  return r;
}

class Kolvet : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    ::setenv("UNIT_CMD_DRY", "1", 1);
    ::mkdir(root_.at("/management").c_str(), 0755);
    FastClock::set_wall(convertTimeToSeconds(12, 30, 0, 15, 6, 24));
    k_ = std::make_unique<MeridEventsNewImp>(&facade_, &link_, nullptr);
    k_->clock = FastClock::clock();
  }
  void TearDown() override {
    k_.reset();
    ::unsetenv("UNIT_CMD_DRY");
  }
  int add(event_params_new_t e) {
    EXPECT_EQ(k_->addEvent(&e), 0);
    return e.id;
  }
  std::list<events_status_t> status() {
    std::list<events_status_t> s;
    k_->getActiceEventsInfo(s);
    return s;
  }
  // Status of action i of the running event id, or -1.
  int action_status(int id, size_t i) {
    for (const auto& s : status())
      if (s.id == id && i < s.actions.size()) return s.actions[i].status;
    return -1;
  }
  uint32_t action_start(int id, size_t i) {
    for (const auto& s : status())
      if (s.id == id && i < s.actions.size()) return s.actions[i].start_ms;
    return 0;
  }
  void send(const std::string& payload, const char* host = "127.0.0.1") {
    std::string cmd = "/usr/bin/python3 -c 'import socket,sys; s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); "
                      "s.sendto(sys.argv[1].encode(), (sys.argv[2], 9099))' '" +
                      payload + "' " + host;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  unit_test::TempRoot root_;
  FakeFacade facade_;
  FakeLink link_;
  std::unique_ptr<MeridEventsNewImp> k_;
};

TEST_F(Kolvet, IdsAndArmingAi) {
  EXPECT_EQ(add(kev(1, {})), 6);
  EXPECT_EQ(add(kev(5, {}, 1)), 7);
  EXPECT_EQ(facade_.journal.count("startAiEventStream(0)"), 1);  // an added AI event arms its mux
  EXPECT_EQ(add(kev(2, {})), 8);
  EXPECT_EQ(k_->deleteEvent(7), 0);
  EXPECT_EQ(facade_.journal.count("stopAiEventStream(0)"), 1);
  EXPECT_EQ(k_->deleteEvent(7), -1);
  event_params_new_t ai3 = kev(5, {}, 1);
  ai3.ai_trigger_mux = 3;
  EXPECT_EQ(add(ai3), 7);
  event_params_new_t off = kev(5, {}, 0);
  off.ai_trigger_mux = 4;
  EXPECT_EQ(add(off), 9);
  event_params_new_t unknown = kev(1, {});
  unknown.id = 77;
  EXPECT_EQ(k_->editEvent(&unknown), -1);
  facade_.journal.clear();
  k_->start();
  EXPECT_EQ(facade_.journal.count("startAiEventStream(2)"), 1);
  EXPECT_EQ(facade_.journal.count("startAiEventStream(3)"), 0);  // disabled
  // An edit disabling the AI event stops its stream; enabling arms it.
  ai3.id = 7;
  ai3.state = 0;
  EXPECT_EQ(k_->editEvent(&ai3), 0);
  EXPECT_EQ(facade_.journal.count("stopAiEventStream(2)"), 1);
  // Edit recomputes the bits.
  event_params_new_t e8 = kev(3, {});
  e8.id = 8;
  EXPECT_EQ(k_->editEvent(&e8), 0);
  EXPECT_EQ(link_.last_bits(), (1 << 1) | (1 << 3) | (1 << 5));
}

TEST_F(Kolvet, DelayRecordPowerOff) {
  action_power_off_t off;
  off.power_type = 0;
  const int id = add(kev(1, {delay_s(5), record0(1), off}));
  k_->start();
  k_->insertEvent(1);
  ASSERT_TRUE(wait_until([&] { return facade_.journal.count("powerOff()") == 1; }, 20000));
  const uint32_t delay_start = action_start(id, 0);
  ASSERT_NE(delay_start, 0u);
  const int64_t rec = facade_.journal.at("setRecording(0,1)");
  const int64_t pw = facade_.journal.at("powerOff()");
  EXPECT_GE(rec - delay_start, 5000);
  EXPECT_LE(rec - delay_start, 6500);  // a pass is 100 ms; the compressed clock magnifies scheduling delays
  EXPECT_GE(pw - rec, 50);
  EXPECT_LE(pw - rec, 1500);
  // The recording's timer is still pending: nothing stopped, its action running.
  EXPECT_EQ(facade_.journal.count("setRecording(0,0)"), 0);
  EXPECT_EQ(action_status(id, 0), ACTION_DONE);
  EXPECT_EQ(action_status(id, 1), ACTION_RUNNING);
  EXPECT_EQ(action_status(id, 2), ACTION_DONE);
  EXPECT_FALSE(root_.exists(RESUME_FILE));  // removed before powering off
}

TEST_F(Kolvet, RecordMinuteThenDelayAndTheLinger) {
  const int id = add(kev(2, {record0(1), delay_s(10)}));
  k_->start();
  k_->insertEvent(2);
  // The minute counts from the action's start, taken before the action is
  // logged and the recording switched on, so the switch-on itself may come a
  // little later than the start.
  ASSERT_TRUE(wait_until([&] { return facade_.journal.count("setRecording(0,1)") == 1; }, 10000));
  const int64_t started = action_start(id, 0);
  ASSERT_NE(started, 0);
  ASSERT_TRUE(wait_until([&] { return facade_.journal.count("setRecording(0,0)") == 1; }, 30000));
  const int64_t on = facade_.journal.at("setRecording(0,1)"), off = facade_.journal.at("setRecording(0,0)");
  EXPECT_LE(started, on);
  EXPECT_GE(off - started, 60000);
  EXPECT_LE(off - on, 63000);
  // Listed during the linger with every action done; gone about 4 s later.
  EXPECT_EQ(action_status(id, 0), ACTION_DONE);
  EXPECT_EQ(action_status(id, 1), ACTION_DONE);
  ASSERT_TRUE(wait_until([&] { return status().empty(); }, 10000));
  const int64_t gone = FastClock::mono();
  EXPECT_GE(gone - off, 3500);
  EXPECT_LE(gone - off, 8000);
  EXPECT_TRUE(wait_until([&] { return k_->runningCount() == 0; }, 5000));
  EXPECT_TRUE(k_->resume_snapshot().empty());
}

TEST_F(Kolvet, ActionResults) {
  action_record_stream_t zero = record0(0);
  zero.mux0 = 0;
  zero.mux1 = MUX_ACTION_STREAM;
  action_gpio_t no_gpio;
  no_gpio.gpio_bits = 0;
  action_gpio_t gpio1;
  gpio1.gpio_bits = 1;
  action_ext_dev_power_t rails;
  rails.vcam1 = 1;
  rails.usb1 = 2;
  action_ftp_unload_t upload;
  upload.ftp_unload = 1;
  const int id = add(kev(0, {zero, no_gpio, gpio1, rails, action_modem_t{0, 2, 1}, action_ai_t{0, 4, 2}, upload}));
  k_->start();
  k_->insertEvent(0);
  ASSERT_TRUE(wait_until([&] { return action_status(id, 6) == ACTION_DONE; }, 10000));
  EXPECT_EQ(action_status(id, 0), ACTION_RUNNING);  // no duration: never stopped
  EXPECT_EQ(action_status(id, 1), ACTION_DONE);
  EXPECT_EQ(action_status(id, 2), ACTION_DONE);
  EXPECT_EQ(link_.journal.count("setGPIOTrigger(1,5)"), 1);
  EXPECT_EQ(facade_.journal.count("setExternalPowerKolvat(0,1,1,1,1,1)"), 1);
  EXPECT_EQ(facade_.journal.count("enableCellular(1)"), 1);
  EXPECT_EQ(facade_.journal.count("setAI(2)"), 1);
  EXPECT_EQ(facade_.journal.count("unloadingFTP()"), 1);  // the unsent recordings go to the upload worker
  EXPECT_EQ(action_status(id, 5), ACTION_DONE);
  ASSERT_TRUE(wait_until([&] { return status().empty(); }, 10000));
  EXPECT_EQ(facade_.journal.count("setStreaming(1,0)"), 0);

  // Every start refused: failed, no timer.
  facade_.start_result = 10;
  const int refused = add(kev(2, {record0(1)}));
  k_->insertEvent(2);
  ASSERT_TRUE(wait_until([&] { return action_status(refused, 0) == ACTION_FAILED; }, 10000));
  ASSERT_TRUE(wait_until([&] { return status().empty(); }, 10000));
  EXPECT_EQ(facade_.journal.count("setRecording(0,0)"), 0);
}

TEST_F(Kolvet, StopDuringADelay) {
  const int id = add(kev(1, {delay_s(30), record0(1)}));
  k_->start();
  k_->insertEvent(1);
  ASSERT_TRUE(wait_until([&] { return action_status(id, 0) == ACTION_RUNNING; }, 10000));
  const uint32_t stop_at = FastClock::mono();
  k_->stop();
  ASSERT_TRUE(wait_until([&] { return status().empty(); }, 10000));
  EXPECT_GE(FastClock::mono() - stop_at, 3900u);  // it lingered 4 s after leaving its loop
  std::this_thread::sleep_for(std::chrono::milliseconds(40 * 1000 / FastClock::kSpeed));
  EXPECT_EQ(facade_.journal.count("setRecording(0,1)"), 0);
}

TEST_F(Kolvet, SmsAndDuplicates) {
  EXPECT_EQ(k_->setSMSEvent(), 0);
  EXPECT_TRUE(k_->waiting_snapshot().empty());
  const int id = add(kev(3, {delay_s(20)}));
  EXPECT_EQ(k_->setSMSEvent(), 0);
  ASSERT_EQ(k_->waiting_snapshot().size(), 1u);
  EXPECT_EQ(k_->waiting_snapshot()[0].selector, id);
  k_->start();
  ASSERT_TRUE(wait_until([&] { return status().size() == 1; }, 10000));
  k_->setSMSEvent();  // dropped while it runs
  std::this_thread::sleep_for(std::chrono::milliseconds(3 * 1000 / FastClock::kSpeed));
  EXPECT_EQ(k_->runningCount(), 1);
  ASSERT_TRUE(wait_until([&] { return k_->runningCount() == 0; }, 20000));
  k_->setSMSEvent();  // accepted once reaped
  EXPECT_TRUE(wait_until([&] { return status().size() == 1; }, 10000));
}

TEST_F(Kolvet, RangeEventsWhileRunning) {
  const int64_t now = FastClock::wall();
  event_params_new_t later = kev(1, {});
  later.trigger_range = 1;
  later.min_start_date = static_cast<int32_t>(now + 3600);
  later.max_start_date = static_cast<int32_t>(now + 7200);
  event_params_new_t inside = kev(1, {});
  inside.trigger_range = 1;
  inside.min_start_date = static_cast<int32_t>(now - 3600);
  inside.max_start_date = static_cast<int32_t>(now + 7200);
  add(later);                      // 6: passed over
  const int id = add(inside);      // 7: now lies in its range
  k_->insertEvent(1);
  ASSERT_EQ(k_->waiting_snapshot().size(), 1u);
  EXPECT_EQ(k_->waiting_snapshot()[0].selector, id);
  // A disabled first event of the trigger ends the lookup.
  add(kev(2, {}, 0));
  add(kev(2, {}));
  k_->insertEvent(2);
  EXPECT_EQ(k_->waiting_snapshot().size(), 1u);
}

// Every AI event marks the facade with its own mode before it waits, so an
// event that should not have started shows in the journal whenever it ran.
TEST_F(Kolvet, AiDatagrams) {
  UNIT_REQUIRE_NETNS();
  const int on1 = add(kev(5, {mark(1), delay_min(20)}));  // ai_trigger_mux 1
  event_params_new_t m2 = kev(5, {mark(2), delay_min(20)});
  m2.ai_trigger_mux = 2;
  const int on2 = add(m2);
  event_params_new_t m3 = kev(5, {mark(3), delay_min(20)}, 0);
  m3.ai_trigger_mux = 3;
  add(m3);
  ::unsetenv("UNIT_CMD_DRY");  // the interface is made for real
  ASSERT_EQ(unit_test::add_test_interface("evdummy0", "10.77.0.1/24", false), 0);
  ::setenv("UNIT_CMD_DRY", "1", 1);
  k_->start();
  ASSERT_TRUE(wait_until([&] { return unit_test::udp_port_bound(9099); }, 10000));
  // A valid datagram of exactly `total` bytes, padded in a member of its own.
  const auto sized = [](int mux, size_t total) {
    const std::string head = "{\"event\":\"ai\",\"mux\":" + std::to_string(mux) + ",\"class\":3,\"confidence\":80,\"pad\":\"";
    const std::string tail = "\"}";
    return head + std::string(total - head.size() - tail.size(), 'p') + tail;
  };
  const std::string for_mux1 = R"({"event":"ai","mux":1,"class":3,"confidence":80})";
  struct Row {
    const char* what;
    std::string payload;
    const char* host;
  } ignored[] = {
      {"another event word", R"({"event":"vmd","mux":1,"class":3,"confidence":80})", "127.0.0.1"},
      {"the disabled event of mux 2", R"({"event":"ai","mux":2,"class":3,"confidence":80})", "127.0.0.1"},
      {"a member missing", R"({"event":"ai","mux":1,"class":3})", "127.0.0.1"},
      {"mux as text", R"({"event":"ai","mux":"1","class":3,"confidence":80})", "127.0.0.1"},
      {"class not an integer", R"({"event":"ai","mux":1,"class":3.5,"confidence":80})", "127.0.0.1"},
      // Only 255 bytes are read: the closing brace is cut off.
      {"256 bytes", sized(1, 256), "127.0.0.1"},
      {"300 bytes", sized(1, 300), "127.0.0.1"},
      {"the second address", for_mux1, "10.77.0.1"},
  };
  for (const Row& r : ignored) {
    SCOPED_TRACE(r.what);
    send(r.payload, r.host);
  }
  // 255 bytes are whole: mux 0 starts its event. One receiver handles the
  // datagrams in order, so every earlier one has been handled by then.
  send(sized(0, 255));
  ASSERT_TRUE(wait_until([&] { return facade_.journal.count("setAI(1)") == 1; }, 10000)) << "255 bytes refused";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(facade_.journal.count("setAI(2)"), 0) << "an ignored datagram started mux 1's event";
  EXPECT_EQ(facade_.journal.count("setAI(3)"), 0) << "the disabled event started";
  // mux 1 starts the first enabled AI event of ai_trigger_mux 2, once while it runs.
  send(for_mux1);
  ASSERT_TRUE(wait_until([&] { return facade_.journal.count("setAI(2)") == 1; }, 10000));
  std::set<int> running;
  for (const auto& st : status()) running.insert(st.id);
  EXPECT_EQ(running, (std::set<int>{on1, on2}));
  send(for_mux1);  // runs already
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(k_->runningCount(), 2);
  EXPECT_EQ(facade_.journal.count("setAI(2)"), 1);
  EXPECT_EQ(facade_.journal.count("setAI(3)"), 0);
  k_.reset();
  EXPECT_FALSE(unit_test::udp_port_bound(9099));
}

// Datagrams are taken only while AI events are among the enabled event bits.
TEST_F(Kolvet, AiBitRequired) {
  UNIT_REQUIRE_NETNS();
  add(kev(1, {}));
  k_->start();
  ASSERT_TRUE(wait_until([&] { return unit_test::udp_port_bound(9099); }, 10000));
  EXPECT_EQ(link_.last_bits(), 1 << 1);
  // Bit 5 clear: the datagram is dropped, not kept for an AI event added later.
  send(R"({"event":"ai","mux":0,"class":1,"confidence":50})");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  event_params_new_t ai = kev(5, {mark(7), delay_s(30)});
  ai.ai_trigger_mux = 1;
  const int id = add(ai);
  EXPECT_EQ(link_.last_bits(), (1 << 1) | (1 << 5));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(status().empty()) << "a datagram from before bit 5 was set started the event";
  EXPECT_EQ(facade_.journal.count("setAI(7)"), 0);
  // Added while running: bit 5 is set now, so the next datagram is taken.
  send(R"({"event":"ai","mux":0,"class":1,"confidence":50})");
  ASSERT_TRUE(wait_until([&] { return status().size() == 1; }, 10000));
  EXPECT_EQ(status().front().id, id);
  EXPECT_TRUE(wait_until([&] { return facade_.journal.count("setAI(7)") == 1; }, 10000));
}

// Add, edit and delete from one thread while triggers fire, then destroy each
// engine right after its start: no thread is left.
TEST_F(Kolvet, ChurnThenDestroy) {
  UNIT_REQUIRE_NETNS();
  k_->start();
  auto p = std::make_unique<MeridEventsImp>(&facade_, &link_, nullptr);
  p->clock = FastClock::clock();
  p->start();
  std::atomic<bool> run{true};
  std::thread triggers([&] {
    while (run.load()) {
      for (int n = 0; n < 6; ++n) {
        k_->insertEvent(n);
        p->insertEvent(n);
      }
      k_->setSMSEvent();
      p->vmd_trigger_callback(0, 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
    event_params_new_t e = kev(i % 6, {delay_s(1), record0(0)});
    k_->addEvent(&e);
    e.state = i % 2;
    k_->editEvent(&e);
    if (i % 3 == 0) k_->deleteEvent(e.id);
    event_params_t pe{};
    pe.id = 100 + i % 50;
    pe.trigger_type = i % 6;
    pe.end_time = -1;
    pe.mux0 = MUX_ACTION_RECORD;
    p->addEvent(&pe);
    p->editEvent(&pe);
    if (i % 2) p->deleteEvent(pe.id);
    std::list<events_status_t> s;
    k_->getActiceEventsInfo(s);
    event_params_t a{};
    p->getActiveEventInfo(0, a);
  }
  run.store(false);
  triggers.join();
  p.reset();
  k_.reset();
  for (int round = 0; round < 2; ++round) {
    auto k2 = std::make_unique<MeridEventsNewImp>(&facade_, &link_, nullptr);
    k2->clock = FastClock::clock();
    auto p2 = std::make_unique<MeridEventsImp>(&facade_, &link_, nullptr);
    p2->clock = FastClock::clock();
    k2->start();
    p2->start();
    k2->insertEvent(1);
    k2.reset();
    p2.reset();
  }
  EXPECT_EQ(unit_test::threads_named("merid_ev_active") + unit_test::threads_named("merid_ev_time") +
                unit_test::threads_named("merid_ev_stm") + unit_test::threads_named("merid_ev_ai") +
                unit_test::threads_named("merid_ev_run"),
            0);
}

}  // namespace
