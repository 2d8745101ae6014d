// Event records and files against an independent python3 reader and writer
// (struct, zlib.crc32, json with member order) and jq: the Pyrrin binary list,
// the Kolvet JSON list, the resume file, the name tables; a writer killed with
// SIGKILL while it saves always leaves a list that loads.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "merid_event_fakes.h"
#include "merid_events/event_records.h"
#include "merid_events/merid_events_imp.h"
#include "merid_events/merid_events_new_imp.h"
#include "unit_test_support.h"

namespace {

using namespace merid_events;
using merid_event_test::FakeFacade;
using merid_event_test::FakeLink;

// Returns standard output only and drops the exit status, so a failed command shows up as missing
// or unexpected text. Trailing newlines are cut so that results compare with plain literals.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The arguments pass through a shell, so callers put JSON in single quotes.
std::string py(const std::string& args) { return run(std::string("python3 ") + MERID_EVENT_FILES_PY + " " + args); }

// A file that can't be opened gives an empty string, just like an empty file.
std::string bytes_of(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string hex(const std::string& b) {
  std::string out;
  char x[4];
  // The unsigned type matters: a plain char may be signed, and 0xE9 would then print as FFFFFFE9
  // and be cut by the 4-byte buffer.
  for (unsigned char c : b) {
    std::snprintf(x, sizeof x, "%02X ", c);
    out += x;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

// Starts from all zeros, so a test sets only the fields it cares about. An overlong name is cut to
// fit.
event_params_t pyrrin_event(int id, const char* name, int trigger) {
  event_params_t e{};
  e.id = id;
  std::snprintf(e.name, sizeof e.name, "%s", name);
  e.trigger_type = trigger;
  e.end_time = -1;
  return e;
}

// Engines read their list while being constructed, so a test must put the file in place before it
// creates the engine that should see it.
class EventFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir(root_.at("/management").c_str(), 0755);
    bin_ = root_.at(PYRRIN_EVENTS_FILE);
  }
  unit_test::TempRoot root_;
  std::string bin_;
  FakeFacade facade_;
  FakeLink link_;
};

// Rows in command order; positions 19 and 20 are the interval count and units.
const char* kRows =
    "[[7,\"gate\",1,1,0,1,2,0,0,0,0,0,4,1,0,2,3,5,0,0,0,-1],"
    "[120,\"morning\",4,1,1718445600,1,0,0,0,0,0,0,0,0,1,0,0,2,1,19,20,1718532000],"
    "[9,\"motion\",5,3,0,0,0,3,0,0,0,0,0,0,0,1,0,1,0,0,0,-1]]";

// The blocks share one path: each leaves its file behind and the next overwrites it, with a new
// engine to load it.
TEST_F(EventFiles, PyrrinListAgainstPython) {
  {  // No events: the CRC of nothing, mode 0200.
    MeridEventsImp engine(&facade_, &link_, nullptr);
    // The result equals the file's length: no records, only the 4-byte CRC.
    EXPECT_EQ(engine.saveEventsFile(), 4);
    EXPECT_EQ(hex(bytes_of(bin_)), "00 00 00 00");
    struct stat st;
    ASSERT_EQ(::stat(bin_.c_str(), &st), 0);
    // The mask strips the file type bits. Mode 0200 gives even the owner no read permission, so
    // the reads that follow need privileges that bypass file modes.
    EXPECT_EQ(st.st_mode & 07777, 0200u);
    EXPECT_EQ(py("bin-read " + bin_), "[]");
    MeridEventsImp again(&facade_, &link_, nullptr);
    EXPECT_EQ(again.getEventsCount(), 0);
  }
  {  // N records written by python load in order; positions 19/20 land at 110/106.
    py("bin-write " + bin_ + " '" + kRows + "'");
    MeridEventsImp engine(&facade_, &link_, nullptr);
    ASSERT_EQ(engine.getEventsCount(), 3);
    event_params_t e{};
    ASSERT_EQ(engine.getEventInfo(1, e), 0);
    // The unary plus makes a temporary copy. The assertion takes its arguments by reference, and a
    // field of a packed struct can't be bound to one.
    EXPECT_EQ(+e.id, 120);
    EXPECT_STREQ(e.name, "morning");
    EXPECT_EQ(+e.interval_count, 19);
    EXPECT_EQ(+e.interval_units, 20);
    EXPECT_EQ(+e.end_time, 1718532000);
    int32_t v;
    // Reads the raw bytes to pin the layout itself, independent of the field name. 110 is not a
    // multiple of 4, so memcpy is used instead of an int pointer.
    std::memcpy(&v, reinterpret_cast<const char*>(&e) + 110, 4);
    EXPECT_EQ(v, 19);
    ASSERT_EQ(engine.getEventInfo(2, e), 0);
    EXPECT_EQ(+e.trigger_mux, 2);  // carried 3, stored one lower
    EXPECT_EQ(event_mux(e, 2), 3);
    // The engine's own save is read back by python unchanged, in command order.
    const std::string before = py("bin-read " + bin_);
    // The save rewrites the file python has just read, so the text to compare with must be taken
    // first.
    EXPECT_GT(engine.saveEventsFile(), 0);
    EXPECT_EQ(py("bin-read " + bin_), before);
    // Two equal error texts would pass the comparison above; this makes sure real records were
    // read.
    EXPECT_NE(before.find("[120, \"morning\", 4, 1, 1718445600"), std::string::npos) << before;
  }
  {  // 5 extra bytes before the CRC: whole records load.
    py("bin-write " + bin_ + " '" + kRows + "' 5");
    MeridEventsImp engine(&facade_, &link_, nullptr);
    EXPECT_EQ(engine.getEventsCount(), 3);
  }
  {  // A flipped byte: the CRC line, no events, the file left as it was.
    py("bin-write " + bin_ + " '" + kRows + "'");
    std::string b = bytes_of(bin_);
    // Flips one bit inside the records, not in the CRC: a record takes at least 114 bytes (offset
    // 110 plus 4), so three reach past 340. CRC-32 detects any single-bit change.
    b[140] ^= 0x10;
    { std::ofstream(bin_, std::ios::binary) << b; }
    testing::internal::CaptureStderr();
    // Constructed while stderr is captured, because loading, and with it the complaint, happens in
    // the constructor.
    MeridEventsImp engine(&facade_, &link_, nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(engine.getEventsCount(), 0);
    EXPECT_NE(err.find("wrong crc32"), std::string::npos) << err;
    // A rejected list must not be rewritten or removed by the engine that refused it.
    EXPECT_EQ(bytes_of(bin_), b);
    // Shorter than 4 bytes is the same failure.
    { std::ofstream(bin_, std::ios::binary) << "ab"; }
    MeridEventsImp shortfile(&facade_, &link_, nullptr);
    EXPECT_EQ(shortfile.getEventsCount(), 0);
    EXPECT_EQ(bytes_of(bin_), "ab");
  }
}

TEST_F(EventFiles, PyrrinSaveKilledAlwaysLeavesALoadableList) {
  // A child empties the list and saves [a], [a], [a, b], [a, b, c] in turn
  // until it is killed; whatever moment the kill hits, the file is missing
  // (emptied) or holds one of the saved lists whole.
  for (int round = 0; round < 12; ++round) {
    // The delay before the kill differs by round, to hit different moments of the save: 20000 us
    // in round 0, 27919 in round 1, and 25433 in round 7, where 55433 wraps at 50000.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      FakeFacade f;
      // The child runs without a link and never calls saveEventsFile, so adding and deleting have
      // to update the file themselves. Its loop has no exit, so the child never returns into the
      // test framework.
      MeridEventsImp engine(&f, nullptr, nullptr);
      for (int i = 0;; ++i) {
        event_params_t a = pyrrin_event(1, "a", 1), b = pyrrin_event(2, "b", 2), c = pyrrin_event(3, "c", 0);
        engine.deleteAllEvents();
        engine.addEvent(&a);
        // Even passes stop at [a] and odd ones go on to [a, b, c], so the file keeps growing and
        // shrinking under the kill.
        if (i % 2) {
          engine.addEvent(&b);
          engine.addEvent(&c);
        }
      }
    }
    ::usleep(static_cast<useconds_t>(20000 + round * 7919 % 50000));
    ::kill(pid, SIGKILL);
    // The status is not examined. Waiting matters because it ensures the writer is gone before the
    // file is read.
    int st = 0;
    ::waitpid(pid, &st, 0);
    const std::string out = py("bin-read " + bin_);
    // A kill between emptying the list and the first save leaves no file, which is a valid
    // outcome. Python's answer for that case is ignored.
    if (!root_.exists(PYRRIN_EVENTS_FILE)) continue;
    EXPECT_EQ(out.find("error"), std::string::npos) << out;
    MeridEventsImp engine(&facade_, &link_, nullptr);
    const int n = engine.getEventsCount();
    // Zero is not accepted: an emptied list has no file, so a file that exists must hold at least
    // "a".
    EXPECT_TRUE(n >= 1 && n <= 3) << n;
    const char* names[] = {"a", "b", "c"};
    for (int i = 0; i < n; ++i) {
      event_params_t e{};
      engine.getEventInfo(i, e);
      // Every saved list is a prefix of a, b, c, so position i alone decides the name, and a mixed
      // or reordered list would fail.
      EXPECT_STREQ(e.name, names[i]);
    }
  }
}

TEST_F(EventFiles, KolvetListAgainstPythonAndJq) {
  event_params_new_t e;
  e.id = 6;
  e.state = 1;
  std::snprintf(e.name, sizeof e.name, "%s", "door");
  e.trigger_method = 5;
  e.ai_trigger_mux = 2;
  e.repeat = 1;
  e.interval = 15;
  action_delay_t d;
  d.duration_num = 5;
  action_record_stream_t r;
  r.duration_num = 1;
  r.duration_units = 1;
  r.mux0 = 1;
  r.mux3 = 6;
  r.gps = 1;
  action_ext_dev_power_t p;
  p.vcam1 = 2;
  p.usb1 = 1;
  action_power_off_t off;
  off.power_type = 2;
  // One action of each type, in type order 0 to 7. In the short braces the values are id, type and
  // the action's own setting, so {0, 2, 1} is a modem action with mode 1.
  e.actions = {d, r, action_modem_t{0, 2, 1}, action_ftp_unload_t{0, 3, 1}, action_ai_t{0, 4, 3}, p, off,
               action_gpio_t{0, 7, 3}};
  const std::string path = root_.at(KOLVET_EVENTS_FILE);
  const std::string text = encode_events_cfg({e});
  ASSERT_EQ(write_file_durably(path, text.data(), text.size(), 0644), 0);
  EXPECT_NE(text.find("\n    {\n        \"id\": 6,"), std::string::npos) << text;  // indented by 4
  const std::string out = py("cfg-read " + path);
  // Most JSON readers ignore member order, so the python side lists the names as it met them and
  // the order can be compared as text.
  EXPECT_NE(out.find("\"members\": [\"id\", \"state\", \"name\", \"color\", \"trigger_method\", \"ai_trigger_mux\", "
                     "\"start_time\", \"trigger_range\", \"min_start_date\", \"max_start_date\", \"repeat\", "
                     "\"interval\", \"end_action\", \"end_date\", \"actions\"]"),
            std::string::npos)
      << out;
  // Each text runs from the opening to the closing double bracket, so an added, missing or moved
  // member breaks the match as well as a wrong value.
  for (const char* a :
       {"[[\"action_type\", \"delay\"], [\"id\", 0], [\"type\", 0], [\"duration_num\", 5], [\"duration_units\", 0]]",
        "[[\"action_type\", \"record_and_stream\"], [\"id\", 0], [\"type\", 1], [\"duration_num\", 1], "
        "[\"duration_units\", 1], [\"mux0\", 1], [\"mux1\", 0], [\"mux2\", 0], [\"mux3\", 6], [\"mux4\", 0], "
        "[\"mux5\", 0], [\"mux6\", 0], [\"mux7\", 0], [\"gps\", 1]]",
        "[[\"action_type\", \"modem\"], [\"id\", 0], [\"type\", 2], [\"mode\", 1]]",
        "[[\"action_type\", \"ftp_unload\"], [\"id\", 0], [\"type\", 3], [\"ftp_unload\", 1]]",
        "[[\"action_type\", \"ai\"], [\"id\", 0], [\"type\", 4], [\"mode\", 3]]",
        "[[\"action_type\", \"ext_dev_power\"], [\"id\", 0], [\"type\", 5], [\"vcam1\", 2], [\"vpass\", 0], "
        "[\"vmezz\", 0], [\"vopass2\", 0], [\"hailopon\", 0], [\"usb1\", 1]]",
        "[[\"action_type\", \"power_off\"], [\"id\", 0], [\"type\", 6], [\"power_type\", 2]]",
        "[[\"action_type\", \"gpio\"], [\"id\", 0], [\"type\", 7], [\"gpio_bits\", 3]]"})
    EXPECT_NE(out.find(a), std::string::npos) << a << "\n" << out;
  // A second independent reader, which also shows that the actions stay in the order they were
  // given.
  EXPECT_EQ(run("jq -c '[.[0].name, .[0].ai_trigger_mux, [.[0].actions[].action_type]]' " + path),
            "[\"door\",2,[\"delay\",\"record_and_stream\",\"modem\",\"ftp_unload\",\"ai\",\"ext_dev_power\","
            "\"power_off\",\"gpio\"]]");
  // Read back whole.
  std::vector<event_params_new_t> back;
  ASSERT_EQ(decode_events_cfg(text, back), 0);
  ASSERT_EQ(back.size(), 1u);
  // Stops the test here if the count is wrong, since the next lines index into the list.
  ASSERT_EQ(back[0].actions.size(), 8u);
  // std::get throws if the variant holds another type, so this checks the kind of action as well
  // as the value.
  EXPECT_EQ(std::get<action_record_stream_t>(back[0].actions[1]).mux3, 6);
  EXPECT_EQ(std::get<action_ext_dev_power_t>(back[0].actions[5]).vcam1, 2);
  EXPECT_EQ(back[0].interval, 15);
}

TEST_F(EventFiles, KolvetReadingTable) {
  // Longer than the name field: 29 characters are expected to remain, followed by the terminator.
  const std::string name40(40, 'n');
  struct Row {
    const char* what;
    std::string text;
    int ret;
    // Its length is also the expected number of events, so an empty list stands for a failed
    // decode. A mux of 0, 5 or -1, or none at all, reads as 1, while 3 is kept.
    std::vector<int> mux;        // ai_trigger_mux per event
    // In the action row, six objects go in and 7, 0, 2 come out. Dropped are the unknown name, the
    // object without action_type, and the modem whose type is 1 instead of 2.
    std::vector<int> actions;    // action types of the first event
    size_t name_len;
  } rows[] = {
      {"mux 0, 5, -1 and 3", R"([{"ai_trigger_mux":0},{"ai_trigger_mux":5},{"ai_trigger_mux":-1},{"ai_trigger_mux":3}])", 0,
       {1, 1, 1, 3}, {}, 0},
      {"40-character name", "[{\"name\":\"" + name40 + "\"}]", 0, {1}, {}, 29},
      {"unknown action dropped, order kept",
       R"([{"actions":[{"action_type":"gpio","type":7,"gpio_bits":1},{"action_type":"unknown","type":0},{"type":0},)"
       R"({"action_type":"delay","type":0},{"action_type":"modem","type":1,"mode":1},{"action_type":"modem","type":2}]}])",
       0, {1}, {7, 0, 2}, 0},
      {"bad JSON", "[{\"id\":", -1, {}, {}, 0},
      {"not an array", "{\"id\":6}", -1, {}, {}, 0},
      {"empty text", "", -1, {}, {}, 0},
  };
  for (const Row& r : rows) {
    std::vector<event_params_new_t> list;
    EXPECT_EQ(decode_events_cfg(r.text, list), r.ret) << r.what;
    // Must hold before the loop below, which indexes both lists with the same i.
    ASSERT_EQ(list.size(), r.mux.size()) << r.what;
    for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].ai_trigger_mux, r.mux[i]) << r.what;
    // Failed decodes end here, as the checks below need a first event.
    if (list.empty()) continue;
    std::vector<int> types;
    for (const auto& a : list[0].actions) types.push_back(action_type(a));
    EXPECT_EQ(types, r.actions) << r.what;
    EXPECT_EQ(std::strlen(list[0].name), r.name_len) << r.what;
  }
  // A missing file: the engine starts with no events and says nothing.
  testing::internal::CaptureStderr();
  // This test has written no list file, and the capture begins before construction because that is
  // when the engine looks for one.
  MeridEventsNewImp engine(&facade_, &link_, nullptr);
  EXPECT_EQ(engine.getEventsCount(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(EventNames, Tables) {
  struct Row {
    int number;
    const char* pyrrin;
    const char* kolvet;
  } rows[] = {{255, "unknown", "unknown"},     {-1, "unknown", "unknown"},
              {7, "SPECIFIC_TIME", "SPECIFIC_TIME"}, {120, "SPECIFIC_TIME", "SPECIFIC_TIME"},
              {5, "VMD", "AI"},                {0, "ACCELEROMETER", "ACCELEROMETER"},
              {3, "SMS", "SMS"}};
  // 5 is the only row where the two editions differ. 120 gets the same text as 7, so the lookup
  // covers more than the small trigger numbers.
  for (const Row& r : rows) {
    EXPECT_EQ(getEventText(merid_edition::PYRRIN, r.number), r.pyrrin) << r.number;
    EXPECT_EQ(getEventText(merid_edition::KOLVET, r.number), r.kolvet) << r.number;
  }
  // 8 and -1 lie just outside the known range 0 to 7, so both ends of the table are checked.
  EXPECT_EQ(getActionText(8), "unknown");
  EXPECT_EQ(getActionText(-1), "unknown");
  EXPECT_EQ(getActionText(0), "DELAY");
  EXPECT_EQ(getActionText(5), "EXT_DEV_POWER");
  EXPECT_EQ(getActionText(7), "GPIO");
}

TEST_F(EventFiles, ResumeFile) {
  const std::string path = root_.at(RESUME_FILE);
  py("resume-write " + path + " 1 120 1001");
  // Bare little-endian 32-bit values with no header or checksum: 120 is 0x78, and 1001 is 0x3E9,
  // stored as E9 03 00 00.
  EXPECT_EQ(hex(bytes_of(path)), "01 00 00 00 78 00 00 00 E9 03 00 00");
  MeridEventsImp engine(&facade_, &link_, nullptr);
  testing::internal::CaptureStderr();
  // One bad id does not fail the load: it is reported and skipped, and the call still returns 0.
  EXPECT_EQ(engine.loadResumeEvents(), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("bad id(1001)"), std::string::npos) << err;
  const auto w = engine.waiting_snapshot();
  // The two accepted ids are queued in file order and flagged as resumed, which an entry queued
  // from a wake-up reason is not.
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].selector, 1);
  EXPECT_EQ(w[0].is_resume, 1);
  EXPECT_EQ(w[1].selector, 120);
  EXPECT_EQ(w[1].is_resume, 1);
  // Negative values are above 1000 unsigned.
  std::vector<int32_t> good, bad;
  // Nine bytes: -1, then 2, then a lone 07 that can't fill a 4-byte value and so appears in
  // neither list.
  const uint8_t neg[] = {0xff, 0xff, 0xff, 0xff, 0x02, 0, 0, 0, 0x07};
  decode_resume(neg, sizeof neg, good, bad);
  EXPECT_EQ(good, std::vector<int32_t>{2});
  // The range check treats the value as unsigned, but it is reported with its sign.
  EXPECT_EQ(bad, std::vector<int32_t>{-1});
  EXPECT_EQ(engine.deleteResumeEvents(), 0);
  EXPECT_FALSE(root_.exists(RESUME_FILE));
  // With the file gone the load fails, unlike a file with a bad id in it, which returned 0 above.
  EXPECT_EQ(engine.loadResumeEvents(), -1);
}

}  // namespace
