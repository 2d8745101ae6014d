// The event and system commands of the Merid command server on its real port
// 8899 in this test's private network namespace, asked by the independent
// python3 client (merid_client.py): the real event engine of the edition, the
// real AI event rules over a model catalogue, the real web login, a real
// settings store and user log; the recording catalogue is a double.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "merid/merid_components.h"
#include "merid_edition/merid_edition.h"
#include "merid/merid_imp.h"
#include "merid/merid_log.h"
#include "merid/merid_manager.h"
#include "merid_cfg/merid_cfg.h"
#include "merid_cfg/merid_cfg_groups.h"
#include "merid_command/merid_msg_manager.h"
#include "merid_client.h"
#include "merid_doubles.h"
#include "merid_test_util.h"
#include "qbxr_cfg.h"
#include "syslog_collector.h"
#include "unit_test_support.h"
#include "unit_wait.h"

using namespace merid_test;
using unit_test::wait_until;

MeridLogin* merid_new_login(MeridManager* manager);
AiEventSetup* merid_new_ai_event_setup(MeridManager* manager);
MeridEvents* merid_new_events(MeridManager* manager);
MeridEventsNew* merid_new_events_new(MeridManager* manager);

namespace {

int app_id = MERID_APP_ID_PYRRIN;
int current_app() { return app_id; }

class Commands : public MeridClientTest {
 protected:
  Commands() : MeridClientTest(2.0) {}
  void SetUp() override {
    MeridClientTest::SetUp();
    if (IsSkipped()) return;
    unsetenv("UNIT_CMD_REAL");
    root.write("/models/people.hef", "model");
    root.write("/models/people.txt", "0 person\n1 bicycle\n2 car\n");
    root.write("/model_ai.cfg",
               "ai_models = { model_0 = { model_file_path = \"/models/people.hef\"; model_name = \"people\"; }; };\n");
    testing::internal::CaptureStderr();
    cfg = std::make_unique<qbxr_cfg>();
    cfg->read_cfg();
    testing::internal::GetCapturedStderr();
    ex_qbrx_cfg = cfg.get();
    Journal::get().clear();
  }
  void boot(int app) {
    app_id = app;
    merid_cfg_set_app_id_provider(current_app);
    mgr.m_app_id = app;
    mgr.m_cfg = new MeridCFG();
    mgr.m_cfg->load();
    mgr.m_log = new MeridLog();
    mgr.m_log->init();
    files = new FilesDouble;
    mgr.m_files = files;
    mgr.m_login = merid_new_login(&mgr);
    merid_components() = merid_components_t{};
    merid_components().ai_event_setup = merid_new_ai_event_setup;
    mgr.m_imp = new MeridImp(&mgr);
    mgr.m_imp->init();
    if (app == MERID_APP_ID_PYRRIN) {
      mgr.m_events = merid_new_events(&mgr);
      mgr.m_events->init();
    } else {
      mgr.m_events_new = merid_new_events_new(&mgr);
      mgr.m_events_new->init();
    }
    Journal::get().clear();
    serve();
  }
  void release() override {
    if (mgr.m_events) mgr.m_events->shutdown();
    if (mgr.m_events_new) mgr.m_events_new->shutdown();
    delete mgr.m_events;
    mgr.m_events = nullptr;
    delete mgr.m_events_new;
    mgr.m_events_new = nullptr;
    delete mgr.m_imp;
    mgr.m_imp = nullptr;
    delete mgr.m_login;
    mgr.m_login = nullptr;
    delete mgr.m_files;
    mgr.m_files = nullptr;
    delete mgr.m_log;
    mgr.m_log = nullptr;
    delete mgr.m_cfg;
    mgr.m_cfg = nullptr;
    merid_components() = merid_default_components();
    merid_cfg_set_app_id_provider(nullptr);
    merid_set_clock(nullptr);
    ex_qbrx_cfg = nullptr;
    unsetenv("UNIT_CMD_REAL");
  }
  static std::string ack(int id, int status = 187) {
    return "{\"id\":" + std::to_string(id) + ",\"len\":3,\"data\":[" + std::to_string(status) + "," +
           std::to_string(id) + ",0]}";
  }
  int count_lines(const std::string& text) const {
    int n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(root.at("/management/log"), ec))
      for (auto& l : lines_of(read_file(e.path().string()))) n += l.find(text) != std::string::npos;
    return n;
  }

  std::unique_ptr<qbxr_cfg> cfg;
  FilesDouble* files = nullptr;
};

int32_t i32_at(const std::string& bytes, size_t off) {
  int32_t v = 0;
  std::memcpy(&v, bytes.data() + off, sizeof v);
  return v;
}

TEST_F(Commands, PyrrinEvents) {
  boot(MERID_APP_ID_PYRRIN);
  const std::string name30(30, 'N');
  const std::string ev = R"([1,")" + name30 + R"(",1,5,3600,1,0,0,0,0,0,0,2,1,1,0,0,10,0,7,9,-1])";
  EXPECT_EQ(one(R"({"id":12,"len":22,"data":)" + ev + "}"), ack(12));
  // The stored record: mux 4 at 42, the crossed interval fields, a terminated name.
  const std::string bin = read_file(root.at("/management/event_data.bin"));
  ASSERT_GE(bin.size(), 134u);
  EXPECT_EQ(i32_at(bin, 42), 4);
  EXPECT_EQ(i32_at(bin, 110), 7);
  EXPECT_EQ(i32_at(bin, 106), 9);
  EXPECT_EQ(bin.substr(4, 30), std::string(29, 'N') + '\0');
  const std::string want = R"({"id":16,"len":22,"data":[1,")" + std::string(29, 'N') +
                           R"(",1,5,3600,1,0,0,0,0,0,0,2,1,1,0,0,10,0,7,9,-1]})";
  EXPECT_EQ(one(R"({"id":16,"len":1,"data":[0]})"), want);
  EXPECT_EQ(one(R"({"id":15,"len":0})"), R"({"id":15,"len":1,"data":[1]})");
  // Unpacking checked by 13, 14, 16 and 58; an index past the list.
  auto l = ask({R"({"id":13,"len":22,"data":[1,2,1,5]})", R"({"id":14,"len":1,"data":["1"]})",
                R"({"id":16,"len":1,"data":["0"]})", R"({"id":16,"len":1,"data":[4]})",
                R"({"id":58,"len":1,"data":[0]})", R"({"id":58,"len":0})"});
  ASSERT_EQ(l.size(), 6u);
  EXPECT_EQ(l[0].substr(0, l[0].find('\t')), ack(13, 204));
  EXPECT_EQ(l[1].substr(0, l[1].find('\t')), ack(14, 204));
  EXPECT_EQ(l[2].substr(0, l[2].find('\t')), ack(16, 204));
  EXPECT_EQ(l[3].substr(0, l[3].find('\t')), ack(16, 204));
  EXPECT_EQ(l[4].substr(0, l[4].find('\t')), ack(58, 204));
  EXPECT_EQ(l[5].substr(0, l[5].find('\t')), ack(58, 204));
  // Edit, then delete.
  const std::string edited = R"([1,"gate",1,2,0,0,1,0,0,0,0,0,0,0,0,0,0,5,0,1,2,-1])";
  EXPECT_EQ(one(R"({"id":13,"len":22,"data":)" + edited + "}"), ack(13));
  EXPECT_EQ(one(R"({"id":16,"len":1,"data":[0]})"), R"({"id":16,"len":22,"data":)" + edited + "}");
  EXPECT_EQ(one(R"({"id":14,"len":1,"data":[1]})"), ack(14));
  EXPECT_EQ(one(R"({"id":15,"len":0})"), R"({"id":15,"len":1,"data":[0]})");
  // The Kolvet commands have no engine here.
  EXPECT_EQ(one(R"({"id":122,"len":0})"), ack(122, 204));
  EXPECT_EQ(one(R"({"id":104,"len":0})"), ack(104, 204));
  EXPECT_EQ(one(R"({"id":121,"len":1,"data":[6]})"), ack(121, 204));
}

// An event name is the web user's text: in a log line its control characters
// are escapes, so it can neither end the line nor fake another one.
TEST_F(Commands, EventNamesCannotForgeLogLines) {
  unit_test::SyslogCollector syslog;
  ASSERT_TRUE(syslog.ok());
  boot(MERID_APP_ID_PYRRIN);
  struct row {
    const char* json;  // the name as JSON text
    const char* shown;
  } rows[] = {
      {R"(a\nMARK=1)", R"(a\nMARK=1)"},
      {R"(b\r\n[2026-01-01] [error] MARK)", R"(b\r\n[2026-01-01] [error] MARK)"},
      {R"(c\u001b[2J\tMARK\\n)", R"(c\x1b[2J\tMARK\\n)"},
      {R"(d\u007fMARK \u00e9t\u00e9)", "d\\x7fMARK \u00e9t\u00e9"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.shown);
    EXPECT_EQ(one(R"({"id":12,"len":22,"data":[1,")" + std::string(r.json) +
                  R"(",1,5,3600,1,0,0,0,0,0,0,2,1,1,0,0,10,0,7,9,-1]})"),
              ack(12));
    EXPECT_EQ(one(R"({"id":14,"len":1,"data":[1]})"), ack(14));
    const std::string shown = r.shown;
    EXPECT_EQ(count_lines("add event name[" + shown + "]"), 1);
    EXPECT_EQ(count_lines("delete event name[" + shown + "]"), 1);
    EXPECT_TRUE(wait_until([&] { return syslog.text().find("delete event name[" + shown + "]") != std::string::npos; },
                           5000));
  }
  // Every line of the user log is one entry of its own.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(root.at("/management/log"), ec))
    for (const auto& l : lines_of(read_file(e.path().string()))) {
      EXPECT_EQ(l.rfind("[20", 0), 0u) << l;
      EXPECT_EQ(l.find('\x1b'), std::string::npos) << l;
    }
  // Each system log datagram stays one line.
  for (const auto& l : lines_of(syslog.text())) EXPECT_NE(l.rfind("MARK", 0), 0u) << l;
}

TEST_F(Commands, KolvetEvents) {
  boot(MERID_APP_ID_KOLVET);
  auto event = [](int sub, int id, int trig, const std::string& actions) {
    return R"({"id":120,"len":16,"data":[)" + std::to_string(sub) + "," + std::to_string(id) +
           R"(,1,"ev",2,3,0,0,0,0,0,0,0,0,)" + std::to_string(trig) + "," + actions + "]}";
  };
  testing::internal::CaptureStderr();
  EXPECT_EQ(one(event(0, 6, 0, R"([[1,1,10,2,[1,0,0,0,0,0,0,1],1],"x"])")), ack(120));
  const std::string err = testing::internal::GetCapturedStderr();
  size_t hits = 0;
  for (size_t p = err.find("invalid action element"); p != std::string::npos;
       p = err.find("invalid action element", p + 1))
    ++hits;
  EXPECT_EQ(hits, 1u) << err;
  EXPECT_EQ(one(event(0, 7, 5, R"([[2,1,5,0,[1,1,1,1,1,1,1],0]])")), ack(120));
  EXPECT_EQ(one(event(0, 8, 3, R"([[1,0,3,0],[2,7,5],[3,2,1],[4,9,1],[5,5,1,0,1,0,1,0]])")), ack(120));
  EXPECT_EQ(one(R"({"id":122,"len":0})"), R"({"id":122,"len":1,"data":[3]})");
  EXPECT_EQ(one(R"({"id":123,"len":1,"data":[0]})"),
            R"({"id":123,"len":15,"data":[6,1,"ev",2,3,0,0,0,0,0,0,0,0,1,[[1,1,10,2,[1,0,0,0,0,0,0,1],1]]]})");
  EXPECT_EQ(one(R"({"id":123,"len":1,"data":[1]})"),
            R"({"id":123,"len":15,"data":[7,1,"ev",2,3,0,0,0,0,0,0,0,0,1,[[2,1,5,0,[0,0,0,0,0,0,0,0],0]]]})");
  EXPECT_EQ(one(R"({"id":123,"len":1,"data":[2]})"),
            R"({"id":123,"len":15,"data":[8,1,"ev",2,3,0,0,0,0,0,0,0,0,3,[[1,0,3,0],[2,7,5],[3,2,1],)"
            R"([5,5,1,0,1,0,1,0]]]})");
  // Edit in place; a long name is cut to 29 characters.
  const std::string long_name(40, 'k');
  EXPECT_EQ(one(R"({"id":120,"len":16,"data":[1,6,0,")" + long_name + R"(",0,0,0,0,0,0,0,0,0,0,4,[]]})"), ack(120));
  EXPECT_EQ(one(R"({"id":123,"len":1,"data":[0]})"),
            R"({"id":123,"len":15,"data":[6,0,")" + std::string(29, 'k') + R"(",0,0,0,0,0,0,0,0,0,0,4,[]]})");
  // Malformed requests make no answer; a bad index is refused.
  auto l = ask({R"({"id":120,"len":0})", R"({"id":120,"len":2,"data":[0,9]})",
                R"({"id":123,"len":1,"data":[9]})", R"({"id":123,"len":1,"data":["0"]})"},
               0.5);
  ASSERT_EQ(l.size(), 4u);
  EXPECT_EQ(l[0], "NOANSWER");
  EXPECT_EQ(l[1], "NOANSWER");
  EXPECT_EQ(l[2].substr(0, l[2].find('\t')), ack(123, 204));
  EXPECT_EQ(l[3].substr(0, l[3].find('\t')), ack(123, 204));
  EXPECT_EQ(one(R"({"id":104,"len":0})"), R"({"id":104,"len":0,"data":[]})");
  EXPECT_EQ(one(R"({"id":121,"len":1,"data":[7]})"), ack(121));
  EXPECT_EQ(one(R"({"id":122,"len":0})"), R"({"id":122,"len":1,"data":[2]})");
  // The Pyrrin commands have no engine here.
  EXPECT_EQ(one(R"({"id":15,"len":0})"), ack(15, 204));
  EXPECT_EQ(one(R"({"id":12,"len":22,"data":[1,"a",1,1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,-1]})"), ack(12, 204));
  EXPECT_EQ(one(R"({"id":16,"len":1,"data":[0]})"), ack(16, 204));
}

TEST_F(Commands, AiEventRules) {
  boot(MERID_APP_ID_KOLVET);
  EXPECT_EQ(one(R"({"id":157,"len":0})"), R"({"id":157,"len":1,"data":[0]})");
  EXPECT_EQ(one(R"({"id":152,"len":1,"data":[0]})"), R"({"id":152,"len":2,"data":[0,"people"]})");
  EXPECT_EQ(one(R"({"id":152,"len":1,"data":[5]})"), R"({"id":152,"len":1,"data":[204]})");
  EXPECT_EQ(one(R"({"id":152,"len":1,"data":["0"]})"), ack(152, 204));
  EXPECT_EQ(one(R"({"id":154,"len":4,"data":[0,2,1,70]})"), ack(154));
  EXPECT_EQ(one(R"({"id":153,"len":2,"data":[0,2]})"), R"({"id":153,"len":4,"data":[2,1,70,"car"]})");
  EXPECT_EQ(one(R"({"id":153,"len":2,"data":[0,9]})"), R"({"id":153,"len":1,"data":[204]})");
  EXPECT_EQ(one(R"({"id":154,"len":2,"data":[0,2]})"), ack(154, 204));
  EXPECT_EQ(one(R"({"id":156,"len":1,"data":[0]})"), ack(156));
  EXPECT_EQ(one(R"({"id":155,"len":0})"), R"({"id":155,"len":1,"data":[0]})");
  EXPECT_EQ(one(R"({"id":156,"len":0})"), ack(156, 204));
  EXPECT_EQ(one(R"({"id":157,"len":0})"), R"({"id":157,"len":1,"data":[1]})");
}

TEST_F(Commands, EventsMode) {
  boot(MERID_APP_ID_PYRRIN);
  CfgItem* it = nullptr;
  ASSERT_EQ(mgr.m_cfg->getCFGGroupPTR("event", it), 0);
  dynamic_cast<eventCfg*>(it)->working_mode = 1;
  auto l = ask({R"({"id":45,"len":2,"data":[0,15]})", R"({"id":45,"len":2,"data":[0,15]})", R"({"id":46,"len":0})"});
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0].substr(0, l[0].find('\t')), ack(45));
  EXPECT_EQ(l[2].substr(0, l[2].find('\t')), R"({"id":46,"len":2,"data":[0,15]})");
  EXPECT_EQ(count_lines("Start operation in manual mode"), 1);
}

TEST_F(Commands, FilesAndStorage) {
  boot(MERID_APP_ID_PYRRIN);
  // 69: the names fill count slots; a missing one is empty, a long one cut at 55.
  EXPECT_EQ(one(R"({"id":69,"len":4,"data":[1,2,2,["D2026_01_01T00_00_00_mux3.ts"]]})"), ack(69));
  EXPECT_EQ(Journal::get().events().back(), "files lock 2 D2026_01_01T00_00_00_mux3.ts,");
  const std::string long_name(80, 'a');
  EXPECT_EQ(one(R"({"id":69,"len":4,"data":[0,1,1,[")" + long_name + R"("]]})"), R"({"id":69,"len":1,"data":[0]})");
  EXPECT_EQ(Journal::get().events().back(), "files remove 1 " + std::string(55, 'a'));
  files->remove_results["gone.ts"] = -2;
  EXPECT_EQ(one(R"({"id":69,"len":4,"data":[0,1,2,["gone.ts","x.ts"]]})"), R"({"id":69,"len":1,"data":[-2]})");
  EXPECT_EQ(one(R"({"id":69,"len":4,"data":[3,4,1000000000,[]]})"), ack(69));
  EXPECT_EQ(Journal::get().events().back(), "files deleteAll 4");
  // 67: a page numbered from the first index, sizes as text.
  files->list.resize(22);
  for (int k = 0; k < 22; ++k) {
    file_data_t& f = files->list[static_cast<size_t>(k)];
    f.mux = 1;
    f.locked = k == 21;
    f.upload_state = k == 20 ? 1 : 0;
    f.size = k == 20 ? 1536 : 5368709120ull;
    f.duration = 60 + k;
    std::snprintf(f.name, sizeof f.name, "D2026_01_01T00_00_%02d_mux2.ts", k);
  }
  EXPECT_EQ(one(R"({"id":67,"len":2,"data":[1,20]})"),
            R"({"id":67,"len":2,"data":[[[1,20,"D2026_01_01T00_00_20_mux2.ts",80,"1.50 KB",0,1],)"
            R"([1,21,"D2026_01_01T00_00_21_mux2.ts",81,"5.00 GB",1,0]],22]})");
  EXPECT_EQ(one(R"({"id":67,"len":2,"data":[1,30]})"), R"({"id":67,"len":0,"data":[[],22]})");
  auto l = ask({R"({"id":68,"len":0})"}, 0.5);
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0], "NOANSWER");
  files->upload_state = 1;
  EXPECT_EQ(one(R"({"id":81,"len":0})"), R"({"id":81,"len":1,"data":[1]})");
  EXPECT_EQ(one(R"({"id":83,"len":0})"), R"({"id":83,"len":1,"data":[0]})");
}

TEST_F(Commands, LoginTimeAndLogArchive) {
  boot(MERID_APP_ID_PYRRIN);
  EXPECT_EQ(one(R"({"id":103,"len":3,"data":["admin",123456,123456]})"), R"({"id":103,"len":1,"data":[0]})");
  EXPECT_EQ(one(R"({"id":113,"len":2,"data":["admin",123456]})"), R"({"id":113,"len":1,"data":[0]})");
  EXPECT_EQ(one(R"({"id":113,"len":2,"data":["admin","123456"]})"), R"({"id":113,"len":1,"data":[0]})");
  EXPECT_EQ(one(R"({"id":103,"len":3,"data":["admin","abc12345","abc12346"]})"), R"({"id":103,"len":1,"data":[1]})");
  EXPECT_EQ(one(R"({"id":103,"len":3,"data":["admin",[1],2]})"), ack(103, 204));
  EXPECT_EQ(one(R"({"id":113,"len":1,"data":[5]})"), ack(113, 204));
  // 44 at a fixed time.
  static const merid_clock_t fixed = {[]() -> uint32_t { return 1000; }, []() -> time_t { return 1797178085; },
                                      [](MeridWaker& w, int ms) { return w.sleep_real(ms); }, nullptr};
  merid_set_clock(&fixed);  // 2026-12-13 16:08:05 UTC
  CfgItem* it = nullptr;
  ASSERT_EQ(mgr.m_cfg->getCFGGroupPTR("time", it), 0);
  dynamic_cast<timeCfg*>(it)->src = 2;
  dynamic_cast<timeCfg*>(it)->offset = 3;
  EXPECT_EQ(one(R"({"id":44,"len":0})"), R"({"id":44,"len":8,"data":[16,8,5,13,12,26,2,3]})");
  merid_set_clock(nullptr);
  // 100: the archive is started (real tar), then its state and path.
  setenv("UNIT_CMD_REAL", "tar", 1);
  EXPECT_EQ(one(R"({"id":100,"len":1,"data":[0]})"), R"({"id":100,"len":3,"data":[0,0,""]})");
  std::string got;
  ASSERT_TRUE(wait_until([&] {
    got = one(R"({"id":100,"len":1,"data":[1]})");
    return got.find("\"data\":[1,1,") != std::string::npos;
  }, 30000)) << got;
  const size_t at = got.find("[1,1,\"") + 6;
  const std::string path = got.substr(at, got.find('"', at) - at);
  EXPECT_NE(path.find(".tar.bz2"), std::string::npos) << got;
  EXPECT_TRUE(std::filesystem::exists(path) || root.exists(path)) << path;
  auto l = ask({R"({"id":100,"len":1,"data":[7]})"}, 0.5);
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0], "NOANSWER");
}

std::atomic<int> g_reboots{0};
void count_reboot() { ++g_reboots; }

// Sends each request from `from` to `to`:8899 and waits up to `wait_ms` for
// its answer; the answers that came ("" for none).
std::vector<std::string> ask_from(const char* from, const char* to, const std::vector<std::string>& requests,
                                  int wait_ms) {
  std::vector<std::string> out;
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in me{}, server{};
  me.sin_family = server.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &me.sin_addr);
  ::inet_pton(AF_INET, to, &server.sin_addr);
  server.sin_port = htons(MERID_CMD_PORT);
  if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0) {
    if (s >= 0) ::close(s);
    return out;
  }
  timeval tv{wait_ms / 1000, (wait_ms % 1000) * 1000};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (const auto& r : requests) {
    ::sendto(s, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&server), sizeof server);
    char buf[8192];
    const ssize_t n = ::recv(s, buf, sizeof buf, 0);
    out.push_back(n > 0 ? std::string(buf, static_cast<size_t>(n)) : "");
  }
  ::close(s);
  return out;
}

// No command asks for a login: only the unit itself may send them. From an
// address of another interface nothing is answered and nothing is done; the
// same requests from 127.0.0.1 still work.
TEST_F(Commands, OnlyTheUnitItselfIsServed) {
  boot(MERID_APP_ID_PYRRIN);
  setenv("UNIT_CMD_REAL", "ip", 1);
  const int added = unit_test::add_test_interface("mcmd0", "10.88.0.1/24", false);
  unsetenv("UNIT_CMD_REAL");
  ASSERT_EQ(added, 0);
  merid_set_reboot(count_reboot);
  g_reboots = 0;
  mgr.m_log->write(merid_log::INFO, "before the requests");
  const std::vector<std::string> attack = {
      R"({"id":103,"len":3,"data":["admin","Hijack99x","Hijack99x"]})",
      R"({"id":113,"len":2,"data":["admin","Hijack99x"]})",
      R"({"id":39,"len":0})",
      R"({"id":35,"len":0})",
      R"({"id":1,"len":0})",
  };
  // Nothing answering is the promise: the wait only bounds how long to look.
  const auto got = ask_from("10.88.0.1", "10.88.0.1", attack, 300);
  ASSERT_EQ(got.size(), attack.size());
  int answered = 0;
  for (size_t k = 0; k < got.size(); ++k) {
    answered += !got[k].empty();
    EXPECT_EQ(got[k], "") << attack[k];
  }
  EXPECT_EQ(answered, 0) << "requests answered from the second address";
  EXPECT_EQ(g_reboots.load(), 0);
  EXPECT_EQ(count_lines("before the requests"), 1) << "the user log was deleted";
  // The unit itself: the password it sets is the one that logs in.
  const auto local = ask_from("127.0.0.1", "127.0.0.1",
                              {R"({"id":113,"len":2,"data":["admin","Hijack99x"]})",
                               R"({"id":103,"len":3,"data":["admin","Loopback7","Loopback7"]})",
                               R"({"id":113,"len":2,"data":["admin","Loopback7"]})"},
                              2000);
  ASSERT_EQ(local.size(), 3u);
  EXPECT_NE(local[0], R"({"id":113,"len":1,"data":[0]})") << "the password sent from the second address took";
  EXPECT_EQ(local[1], R"({"id":103,"len":1,"data":[0]})");
  EXPECT_EQ(local[2], R"({"id":113,"len":1,"data":[0]})");
  merid_set_reboot(nullptr);
}

TEST_F(Commands, ToggleSystemPower) {
  boot(MERID_APP_ID_PYRRIN);
  merid_set_reboot(count_reboot);
  // Full power (no low-power mark in the device tree): low power is set and the unit restarts.
  EXPECT_EQ(one(R"({"id":42,"len":0})"), R"({"id":42,"len":1,"data":[0]})");
  EXPECT_EQ(one(R"({"id":41,"len":1,"data":[0]})"), ack(41));
  merid_set_reboot(nullptr);
  EXPECT_EQ(g_reboots.load(), 1);
  bool set = false;
  for (const auto& l : lines_of(read_file(root.at("/cmd.log")))) set = set || l == "fw_setenv is_dtb_low_power 1";
  EXPECT_TRUE(set);
}

}  // namespace
