// Upload notices against a real rabbitmq-server started once in this
// program's private network namespace (tests/support/amqp_broker.h), read by
// an independent pika consumer (amqp_consume.py, Debian's python3-pika under
// /usr/bin/python3). The object-store side is the s3cmd stand-in, so these
// rows test the notices alone. Skipped, with the reason, when the broker,
// epmd or pika are missing (scripts/install-deps.sh installs them).
#include "merid_catalogue_fixture.h"

#include <cstdio>
#include <memory>

#include "amqp_broker.h"
#include "test_peer.h"

using namespace merid_catalogue_test;

namespace {

constexpr const char* kUser = "unit";
constexpr const char* kPass = "unit-pw";
const char* const kPython = unit_test::python3();

// One broker for the program, started at the first row that needs it and
// stopped (nothing left running) when the program's tests end.
struct Broker {
  std::unique_ptr<unit_test::AmqpBroker> b;
  std::string why;
  bool tried = false;
};
Broker& shared_broker() {
  static Broker s;
  return s;
}
unit_test::AmqpBroker* broker(std::string* why) {
  Broker& s = shared_broker();
  if (!s.tried) {
    s.tried = true;
    std::string missing;
    if (!unit_test::AmqpBroker::tools_present(&missing)) {
      s.why = "missing:" + missing + " (scripts/install-deps.sh installs rabbitmq-server)";
    } else if (run(std::string(kPython) + " -c 'import pika' 2>/dev/null && echo ok") != "ok\n") {
      s.why = "python3-pika is missing (scripts/install-deps.sh installs it)";
    } else {
      s.b = std::make_unique<unit_test::AmqpBroker>();
      if (!s.b->start(kUser, kPass)) {
        s.why = "rabbitmq-server did not start: " + s.b->why();
        s.b.reset();
      }
    }
  }
  if (why) *why = s.why;
  return s.b.get();
}

class BrokerEnv : public ::testing::Environment {
 public:
  void TearDown() override { shared_broker().b.reset(); }
};
const auto* kEnv = ::testing::AddGlobalTestEnvironment(new BrokerEnv);

// The consumer, running while the batch runs: a queue bound to `keys` on the
// durable topic exchange, `count` messages or 60 s.
class Consumer {
 public:
  Consumer(const std::string& exchange, const std::string& keys, int count)
      : peer_({kPython, MERID_AMQP_CONSUME_PY, kUser, kPass, exchange, keys, std::to_string(count), "60"}) {}
  // Waits for "ready <local port>".
  bool ready() {
    const std::string s = next();
    if (s.rfind("ready\t", 0) != 0) return false;
    port_ = s.substr(6);
    return true;
  }
  std::string next() { return peer_.next(); }
  // How the broker's log names this consumer's connection.
  std::string peer() const { return "(127.0.0.1:" + port_ + " -> "; }

 private:
  unit_test::LinePeer peer_;
  std::string port_;
};

// The line of `log` around position `p`.
std::string line_at(const std::string& log, size_t p) {
  const size_t from = log.rfind('\n', p);
  const size_t start = from == std::string::npos ? 0 : from + 1;
  return log.substr(start, log.find('\n', p) - start);
}

// Lines of the broker's log holding `what`, after the line that accepted the
// consumer's connection and other than the consumer's own: the unit's
// connections while the consumer ran. 0 while the consumer's line is not
// written yet.
size_t log_lines_after(const std::string& log, const Consumer& c, const std::string& what) {
  const std::string accept = "accepting AMQP connection";
  size_t p = log.find(accept);
  while (p != std::string::npos && line_at(log, p).find(c.peer()) == std::string::npos) p = log.find(accept, p + 1);
  if (p == std::string::npos) return 0;
  size_t n = 0;
  for (size_t q = log.find(what, p + 1); q != std::string::npos; q = log.find(what, q + 1))
    if (line_at(log, q).find(c.peer()) == std::string::npos) ++n;
  return n;
}

class Notices : public CatalogueFixture {
 protected:
  void SetUp() override {
    CatalogueFixture::SetUp();
    if (IsSkipped()) return;
    UNIT_REQUIRE_NETNS();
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
  // One batch of names of a folder, waited for; its state.
  int32_t send(int mux, const std::vector<std::string>& n) {
    std::string s(n.size() * MERID_NAME_SLOT, '\0');
    for (size_t i = 0; i < n.size(); ++i) std::memcpy(&s[i * MERID_NAME_SLOT], n[i].data(), n[i].size());
    EXPECT_EQ(files->sendFiles(mux, static_cast<int>(n.size()), s.data()), 0);
    files->waitBatch();
    return state();
  }
  static std::string body(const std::string& key) { return "{\"bucket\":\"b\",\"object_key\":\"" + key + "\"}"; }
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
  EXPECT_EQ(send(0, recs), MERID_BATCH_OK);
  EXPECT_EQ(send(MERID_GPS_INDEX, {"D2024_01_04T00_00_00.gpx"}), MERID_BATCH_OK);
  // Routing key, content type, delivery mode (none set) and body.
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) got.push_back(c.next());
  std::vector<std::string> want;
  for (const auto& n : recs) want.push_back("vid.rk\tapplication/json\tNone\t" + body(n));
  want.push_back("loc.rk\tapplication/json\tNone\t" + body("D2024_01_04T00_00_00.gpx"));
  EXPECT_EQ(got, want);
  // Two batches: two connections, each closed once. The broker writes its
  // log a little later; once both are there, nothing more may follow.
  EXPECT_TRUE(unit_test::wait_until(
      [&] {
        const std::string log = b->log();
        return log_lines_after(log, c, "accepting AMQP connection") >= 2 &&
               log_lines_after(log, c, "closing AMQP connection") >= 2;
      },
      20000))
      << b->log();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const std::string log = b->log();
  EXPECT_EQ(log_lines_after(log, c, "accepting AMQP connection"), 2u) << log;
  EXPECT_EQ(log_lines_after(log, c, "closing AMQP connection"), 2u) << log;
  // Both logged in to "/" with the empty vhost.
  EXPECT_EQ(log_lines_after(log, c, "user 'unit' authenticated and granted access to vhost '/'"), 2u) << log;
  for (int copy : {1, 2}) {
    for (const auto& line : py_read("mux1", copy)) EXPECT_EQ(line.substr(0, 6), "0 0 1 ") << line;
    EXPECT_EQ(py_read("gps", copy), (std::vector<std::string>{"8 0 1 10 0 D2024_01_04T00_00_00.gpx"}));
  }
}

// The settings of each notice: exchange type, routing key, and every way
// the notice can fail while the file reached the store.
TEST_F(Notices, ExchangeRoutingKeyAndFailures) {
  put("/sd1/mux1/D2024_01_01T00_00_00_mux1.ts", 10);
  ASSERT_EQ(files->loadFiles(), 0);
  // An exchange nobody declared before: the empty type gives a durable topic
  // exchange, a set type is used as it is. Nothing is bound, so the broker
  // returns the notice: still published.
  struct Declared {
    const char* exchange;
    const char* type;
    const char* want;
  } declared[] = {{"fresh.default", "", "fresh.default\ttopic\ttrue\tfalse"},
                  {"fresh.fanout", "fanout", "fresh.fanout\tfanout\ttrue\tfalse"}};
  for (const Declared& r : declared) {
    SCOPED_TRACE(r.exchange);
    grp<s3SetupCfg>("s3setup")->notif_ex_name = r.exchange;
    grp<s3SetupCfg>("s3setup")->exchange_type = r.type;
    EXPECT_EQ(send(0, {"D2024_01_01T00_00_00_mux1.ts"}), MERID_BATCH_OK);
    const std::string list = b->ctl("list_exchanges -p / name type durable auto_delete");
    EXPECT_NE(list.find(std::string(r.want) + "\n"), std::string::npos) << list;
  }
  grp<s3SetupCfg>("s3setup")->notif_ex_name = "notices";
  grp<s3SetupCfg>("s3setup")->exchange_type = "";
  // A routing key of 200 characters arrives as its first 127.
  const std::string key(200, 'k');
  grp<s3SetupCfg>("s3setup")->vid_notif_route_key = key;
  {
    Consumer c("notices", key.substr(0, 127), 1);
    ASSERT_TRUE(c.ready());
    EXPECT_EQ(send(0, {"D2024_01_01T00_00_00_mux1.ts"}), MERID_BATCH_OK);
    EXPECT_EQ(c.next(), key.substr(0, 127) + "\tapplication/json\tNone\t" + body("D2024_01_01T00_00_00_mux1.ts"));
  }
  // The file reached the store (1) but its notice failed (3): no exchange
  // name, a closed broker port, a refused login, a declaration the broker
  // refuses ("notices" is a topic exchange).
  struct Row {
    const char* what;
    std::string exchange;
    int port;
    std::string password;
    std::string type;
  } rows[] = {{"empty exchange", "", unit_test::AmqpBroker::kPort, kPass, ""},
              {"port closed", "notices", 5673, kPass, ""},
              {"wrong password", "notices", unit_test::AmqpBroker::kPort, "not-the-pw", ""},
              {"type refused", "notices", unit_test::AmqpBroker::kPort, kPass, "direct"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    auto* s3 = grp<s3SetupCfg>("s3setup");
    s3->notif_ex_name = r.exchange;
    s3->port = r.port;
    s3->password = r.password;
    s3->exchange_type = r.type;
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_EQ(send(0, {"D2024_01_01T00_00_00_mux1.ts"}), MERID_BATCH_NOTICE_FAILED);
    const std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.find("not-the-pw"), std::string::npos) << out;
    for (int copy : {1, 2})
      EXPECT_EQ(py_read("mux1", copy), (std::vector<std::string>{"0 0 1 10 0 D2024_01_01T00_00_00_mux1.ts"}));
  }
  // The broker still serves the next batch.
  auto* s3 = grp<s3SetupCfg>("s3setup");
  s3->notif_ex_name = "notices";
  s3->port = unit_test::AmqpBroker::kPort;
  s3->password = kPass;
  s3->exchange_type = "";
  EXPECT_EQ(send(0, {"D2024_01_01T00_00_00_mux1.ts"}), MERID_BATCH_OK);
}

}  // namespace
