// Upload notices against a real rabbitmq-server started in this program's
// private network namespace (tests/support/amqp_broker.h), read by an
// independent pika consumer (amqp_consume.py). The object-store side is the
// s3cmd stand-in, so these rows test the notices alone. Skipped, with the
// reason, when the build has no librabbitmq or the broker, epmd or pika are
// missing (scripts/install-deps.sh installs them).
#include "merid_catalogue_fixture.h"

#include <cstdio>

#include "amqp_broker.h"

using namespace merid_catalogue_test;

namespace {

constexpr const char* kUser = "unit";
constexpr const char* kPass = "unit-pw";

// One broker for the program, started at the first row that needs it.
unit_test::AmqpBroker* broker(std::string* why) {
  static unit_test::AmqpBroker* b = nullptr;
  static std::string reason;
  static bool tried = false;
  if (!tried) {
    tried = true;
    std::string missing;
    if (!merid_amqp_built()) {
      reason = "AMQP notices not built (MERID_AMQP off or librabbitmq missing): no notice can be sent";
    } else if (!unit_test::AmqpBroker::tools_present(&missing)) {
      reason = "missing:" + missing + " (scripts/install-deps.sh installs rabbitmq-server)";
    } else if (run("python3 -c 'import pika' 2>&1; echo $?").find('0') != 0) {
      reason = "python3-pika is missing (scripts/install-deps.sh installs it)";
    } else {
      b = new unit_test::AmqpBroker();
      if (!b->start(kUser, kPass)) {
        reason = "rabbitmq-server did not start: " + b->why();
        delete b;
        b = nullptr;
      }
    }
  }
  if (why) *why = reason;
  return b;
}

class BrokerEnv : public ::testing::Environment {
 public:
  void TearDown() override {
    std::string why;
    if (auto* b = broker(&why)) b->stop();
  }
};
const auto* kEnv = ::testing::AddGlobalTestEnvironment(new BrokerEnv);

// The consumer, running while the batch runs.
class Consumer {
 public:
  Consumer(const std::string& exchange, const std::string& keys, int count) {
    const std::string cmd = "python3 " MERID_AMQP_CONSUME_PY " " + std::string(kUser) + " " + kPass + " '" +
                            exchange + "' '" + keys + "' " + std::to_string(count) + " 60";
    pipe_ = ::popen(cmd.c_str(), "r");
  }
  ~Consumer() {
    if (pipe_) ::pclose(pipe_);
  }
  bool ready() { return next() == "ready"; }
  std::string next() {
    char line[2048];
    if (!pipe_ || !std::fgets(line, sizeof line, pipe_)) return "";
    std::string s = line;
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

 private:
  FILE* pipe_ = nullptr;
};

class Notices : public CatalogueFixture {
 protected:
  void SetUp() override {
    CatalogueFixture::SetUp();
    if (IsSkipped()) return;
    std::string why;
    b = broker(&why);
    if (!b) GTEST_SKIP() << why;
    fs::create_directories(root.at("/stub"));
    fs::copy_file(MERID_S3CMD_STUB, root.at("/stub/s3cmd"));
    fs::permissions(root.at("/stub/s3cmd"), fs::perms::owner_all);
    auto* s3 = grp<s3SetupCfg>("s3setup");
    ASSERT_NE(s3, nullptr);
    s3->bucket_name = "b";
    s3->ip = "127.0.0.1";
    s3->port = unit_test::AmqpBroker::kPort;
    s3->vhost = "";          // "/"
    s3->exchange_type = "";  // "topic"
    s3->user_name = kUser;
    s3->password = kPass;
    s3->notif_ex_name = "notices";
    s3->vid_notif_route_key = "vid.rk";
    s3->loc_notif_route_key = "loc.rk";
    auto& f = make(MERID_APP_ID_PYRRIN);
    f.s3()->tool_path = root.at("/stub/s3cmd");
  }
  int32_t state() { return std::atomic_ref<int32_t>(files->upload_state).load(); }
  static std::string slots(const std::vector<std::string>& n) {
    std::string s(n.size() * MERID_NAME_SLOT, '\0');
    for (size_t i = 0; i < n.size(); ++i) std::memcpy(&s[i * MERID_NAME_SLOT], n[i].data(), n[i].size());
    return s;
  }
  size_t connections() {
    const std::string log = b->log();
    size_t n = 0;
    for (size_t p = log.find("accepting AMQP connection"); p != std::string::npos;
         p = log.find("accepting AMQP connection", p + 1))
      ++n;
    return n;
  }
  unit_test::AmqpBroker* b = nullptr;
};

TEST_F(Notices, OnePerFileOneConnectionPerBatch) {
  const std::vector<std::string> recs = {"D2024_01_01T00_00_00_mux1.ts", "D2024_01_02T00_00_00_mux1.ts",
                                         "D2024_01_03T00_00_00_mux1.ts"};
  for (const auto& n : recs) put("/sd1/mux1/" + n, 10);
  put("/sd1/gps/D2024_01_04T00_00_00.gpx", 10);
  ASSERT_EQ(files->loadFiles(), 0);
  Consumer c("notices", "vid.rk,loc.rk", 4);
  ASSERT_TRUE(c.ready());
  const size_t before = connections();
  ASSERT_EQ(files->sendFiles(0, 3, slots(recs).data()), 0);
  files->waitBatch();
  EXPECT_EQ(state(), MERID_BATCH_OK);
  ASSERT_EQ(files->sendFiles(MERID_GPS_INDEX, 1, slots({"D2024_01_04T00_00_00.gpx"}).data()), 0);
  files->waitBatch();
  EXPECT_EQ(state(), MERID_BATCH_OK);
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) got.push_back(c.next());
  std::vector<std::string> want;
  for (const auto& n : recs) want.push_back("vid.rk\tapplication/json\tNone\t{\"bucket\":\"b\",\"object_key\":\"" + n + "\"}");
  want.push_back("loc.rk\tapplication/json\tNone\t{\"bucket\":\"b\",\"object_key\":\"D2024_01_04T00_00_00.gpx\"}");
  EXPECT_EQ(got, want);
  EXPECT_TRUE(unit_test::wait_until([&] { return connections() == before + 2; }, 10000)) << b->log();
  // The empty type declared a topic exchange.
  EXPECT_NE(b->ctl("list_exchanges name type").find("notices\ttopic"), std::string::npos);
  for (int copy : {1, 2})
    for (const auto& line : py_read("mux1", copy)) EXPECT_EQ(line.substr(0, 6), "0 0 1 ") << line;
}

TEST_F(Notices, LongRoutingKeyAndFailures) {
  put("/sd1/mux1/D2024_01_01T00_00_00_mux1.ts", 10);
  ASSERT_EQ(files->loadFiles(), 0);
  const std::string key(200, 'k');
  grp<s3SetupCfg>("s3setup")->vid_notif_route_key = key;
  {
    Consumer c("notices", key.substr(0, 127), 1);
    ASSERT_TRUE(c.ready());
    ASSERT_EQ(files->sendFiles(0, 1, slots({"D2024_01_01T00_00_00_mux1.ts"}).data()), 0);
    files->waitBatch();
    EXPECT_EQ(state(), MERID_BATCH_OK);
    EXPECT_EQ(c.next().substr(0, 128), key.substr(0, 127) + "\t");
  }
  // No exchange name, or a closed broker port: uploaded (1), notice failed (3).
  struct Row {
    const char* what;
    std::string exchange;
    int port;
  } rows[] = {{"empty exchange", "", unit_test::AmqpBroker::kPort}, {"port closed", "notices", 5673}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    grp<s3SetupCfg>("s3setup")->notif_ex_name = r.exchange;
    grp<s3SetupCfg>("s3setup")->port = r.port;
    ASSERT_EQ(files->sendFiles(0, 1, slots({"D2024_01_01T00_00_00_mux1.ts"}).data()), 0);
    files->waitBatch();
    EXPECT_EQ(state(), MERID_BATCH_NOTICE_FAILED);
    EXPECT_EQ(py_read("mux1", 2), (std::vector<std::string>{"0 0 1 10 0 D2024_01_01T00_00_00_mux1.ts"}));
  }
}

}  // namespace

namespace {

// The real s3cmd against a store address where nothing answers (inside this
// program's namespace): the put fails, the file stays at 2, the batch at 2.
// Rows against a running store (s3rver) are not written yet.
// Disabled: s3cmd could not be installed where this was written, so it has
// never run against the real tool. Drop the DISABLED_ prefix once it passes
// on a machine with the tool.
class RealTool : public CatalogueFixture {};

TEST_F(RealTool, DISABLED_StoreUnreachable) {
  if (!unit_test::have_tool("s3cmd")) GTEST_SKIP() << "s3cmd is missing (scripts/install-deps.sh installs it)";
  put("/sd1/mux1/D2024_01_01T00_00_00_mux1.ts", 10);
  auto& f = make(MERID_APP_ID_PYRRIN);
  ASSERT_EQ(f.loadFiles(), 0);
  ASSERT_EQ(f.setupS3Params("127.0.0.2", "AK", "SK", "b"), 0);
  grp<s3SetupCfg>("s3setup")->bucket_name = "b";
  std::string slot(MERID_NAME_SLOT, '\0');
  std::memcpy(slot.data(), "D2024_01_01T00_00_00_mux1.ts", 28);
  ASSERT_EQ(f.sendFiles(0, 1, slot.data()), 0);
  f.waitBatch();
  EXPECT_EQ(std::atomic_ref<int32_t>(f.upload_state).load(), MERID_BATCH_FILE_FAILED);
  for (int copy : {1, 2})
    EXPECT_EQ(py_read("mux1", copy), (std::vector<std::string>{"0 0 2 10 0 D2024_01_01T00_00_00_mux1.ts"}));
}

}  // namespace
