// Uploads with the real s3cmd (the unit's tool at /usr/bin/s3cmd) against a
// real S3-compatible store, s3rver (tests/support/s3_peer.h), in this
// program's own network namespace. Every object is read back with the test's
// own s3cmd configuration, never the one the unit wrote; record files are read
// by merid_catalogue.py. Rows about the batch state send their notices to a
// real rabbitmq-server (when it is installed and starts); rows about the
// store alone, to a closed port, so a batch whose files all reached the
// store ends with state 3 (notice failed) instead of 1. The notices themselves are tested in merid_upload_netns_test.
#include "merid_catalogue_fixture.h"

#include <set>

#include "amqp_broker.h"
#include "cmd_runner.h"
#include "s3_peer.h"

using namespace merid_catalogue_test;

namespace {

constexpr const char* kAccess = "unitaccess";
constexpr const char* kSecret = "unit+secret/key";
constexpr const char* kBucket = "b";
constexpr const char* kAmqpUser = "unit";
constexpr const char* kAmqpPass = "unit-pw";
constexpr int kClosedPort = 5673;

// The peers, each started once for the program at the first row that needs
// it.
struct Peers {
  unit_test::S3Peer* store = nullptr;
  std::string store_why;
  bool store_tried = false;
  unit_test::AmqpBroker* broker = nullptr;
  std::string broker_why;
  bool broker_tried = false;
};

Peers& peers() {
  static Peers p;
  return p;
}

unit_test::S3Peer* store(std::string* why) {
  Peers& q = peers();
  if (!q.store_tried) {
    q.store_tried = true;
    if (const std::string m = unit_test::S3Peer::missing(MERID_PEERS_DIR); !m.empty()) {
      q.store_why = m;
    } else {
      q.store = new unit_test::S3Peer(MERID_PEERS_DIR);
      if (!q.store->start(kBucket, kAccess, kSecret)) {
        q.store_why = "s3rver did not start: " + q.store->why();
        delete q.store;
        q.store = nullptr;
      }
    }
  }
  *why = q.store_why;
  return q.store;
}

// Null when no broker can run (the notices then go to a closed port).
unit_test::AmqpBroker* broker() {
  Peers& q = peers();
  if (!q.broker_tried) {
    q.broker_tried = true;
    std::string missing;
    if (!unit_test::AmqpBroker::tools_present(&missing)) {
      q.broker_why = "missing:" + missing;
    } else {
      q.broker = new unit_test::AmqpBroker();
      if (!q.broker->start(kAmqpUser, kAmqpPass)) {
        q.broker_why = "rabbitmq-server did not start: " + q.broker->why();
        delete q.broker;
        q.broker = nullptr;
      }
    }
    if (!q.broker) std::fprintf(stderr, "notices go to a closed port (%s)\n", q.broker_why.c_str());
  }
  return q.broker;
}

// Nothing is left running after the program.
class PeersEnv : public ::testing::Environment {
 public:
  void TearDown() override {
    Peers& p = peers();
    delete p.store;
    p.store = nullptr;
    delete p.broker;
    p.broker = nullptr;
  }
};
const auto* kEnv = ::testing::AddGlobalTestEnvironment(new PeersEnv);

// Bytes that differ from file to file (a swapped or cut object shows).
std::string content(size_t size, unsigned seed) {
  std::string s(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : s) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

class RealTool : public CatalogueFixture {
 protected:
  void SetUp() override {
    CatalogueFixture::SetUp();
    if (IsSkipped()) return;
    UNIT_REQUIRE_NETNS();
    if (!unit_test::have_tool("s3cmd")) GTEST_SKIP() << "s3cmd is missing (scripts/install-deps.sh installs it)";
  }
  // The store and the notice settings; skips when the store cannot run.
  // Rows about the batch state take a broker (when one can run); rows about
  // the store alone send their notices to a closed port (state 3 after a
  // batch whose files all landed).
  void withStore(bool notices) {
    std::string why;
    if (!store(&why)) GTEST_SKIP() << why;
    notices_ = notices && broker();
    // The test's own s3cmd configuration, for reading back.
    own_cfg = root.at("/own.s3cfg");
    root.write("/own.s3cfg", std::string("[default]\naccess_key = ") + kAccess + "\nsecret_key = " + kSecret +
                                 "\nhost_base = 127.0.0.1:9000\nhost_bucket = 127.0.0.1:9000\n"
                                 "use_https = False\nsignature_v2 = True\n");
    auto* s3 = grp<s3SetupCfg>("s3setup");
    ASSERT_NE(s3, nullptr);
    s3->bucket_name = kBucket;
    s3->ip = "127.0.0.1";
    s3->port = notices_ ? unit_test::AmqpBroker::kPort : kClosedPort;
    s3->user_name = kAmqpUser;
    s3->password = kAmqpPass;
    s3->notif_ex_name = "notices";
    s3->vid_notif_route_key = "vid.rk";
    s3->loc_notif_route_key = "loc.rk";
  }
  // Batch state of a batch whose every file reached the store.
  int32_t stored_state() const { return notices_ ? MERID_BATCH_OK : MERID_BATCH_NOTICE_FAILED; }

  // One batch of names of a folder, waited for; its state.
  int32_t send(int mux, const std::vector<std::string>& n) {
    std::string s(n.size() * MERID_NAME_SLOT, '\0');
    for (size_t i = 0; i < n.size(); ++i) std::memcpy(&s[i * MERID_NAME_SLOT], n[i].data(), n[i].size());
    EXPECT_EQ(files->sendFiles(mux, static_cast<int>(n.size()), s.data()), 0);
    files->waitBatch();
    return state();
  }
  int32_t state() { return std::atomic_ref<int32_t>(files->upload_state).load(); }

  // The object's bytes read back with the test's own configuration, or
  // "<no object>".
  std::string object(const std::string& key, const std::string& bucket = kBucket) {
    const std::string local = root.at("/readback");
    std::error_code ec;
    fs::remove(local, ec);
    if (unit_test::run_for_real({"s3cmd", "-c", own_cfg, "--force", "get", "s3://" + bucket + "/" + key, local}) != 0)
      return "<no object>";
    return merid_test::read_file(local);
  }
  // The object keys of the bucket.
  std::set<std::string> keys(const std::string& bucket = kBucket) {
    std::string out;
    cmdr_opts o;
    o.flags = CMDR_CAPTURE | CMDR_DISCARD_ERR;
    o.out = &out;
    std::set<std::string> k;
    if (cmdr_run({"s3cmd", "-c", own_cfg, "ls", "s3://" + bucket + "/"}, o) != 0) {
      k.insert("<ls failed>");
      return k;
    }
    const std::string prefix = "s3://" + bucket + "/";
    for (const std::string& line : merid_test::lines_of(out)) {
      const size_t at = line.find(prefix);
      if (at != std::string::npos) k.insert(line.substr(at + prefix.size()));
    }
    return k;
  }
  std::string medium(const std::string& unit_file) { return root.read(unit_file); }

  std::string own_cfg;
  bool notices_ = false;
};

// Nothing answers at the store's address: s3cmd's put writes nothing on its
// output (after its own retries), the file stays at 2 and the batch ends at 2.
TEST_F(RealTool, StoreUnreachable) {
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

// The configuration the unit writes is the one the real tool then works
// with: three recordings land in the bucket byte for byte, both record copies
// say uploaded (1).
TEST_F(RealTool, ThreeRecordingsReachTheStore) {
  withStore(true);
  if (IsSkipped() || HasFatalFailure()) return;
  auto& f = make(MERID_APP_ID_PYRRIN);
  ASSERT_EQ(f.setupS3Params("127.0.0.1", kAccess, kSecret, kBucket), 0);
  EXPECT_EQ(root.read("/etc/.s3cfg"), std::string("[default]\n"
                                                  "access_key = unitaccess\n"
                                                  "secret_key = unit+secret/key\n"
                                                  "host_base = 127.0.0.1:9000\n"
                                                  "host_bucket =127.0.0.1:9000 /%(b)s\n"
                                                  "use_https = False\n"
                                                  "signature_v2 = True\n"));
  struct stat st;
  ASSERT_EQ(::stat(root.at("/etc/.s3cfg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::vector<std::pair<std::string, size_t>> recs = {{"D2024_05_01T10_00_00_mux1.ts", 1},
                                                            {"D2024_05_01T10_05_00_mux1.ts", 70001},
                                                            {"D2024_05_01T10_10_00_mux1.ts", 1500000}};
  unsigned seed = 1;
  for (const auto& [n, size] : recs) root.write("/sd1/mux1/" + n, content(size, seed++));
  ASSERT_EQ(f.loadFiles(), 0);
  std::vector<std::string> names;
  for (const auto& r : recs) names.push_back(r.first);
  EXPECT_EQ(send(0, names), stored_state());
  for (const auto& [n, size] : recs) {
    SCOPED_TRACE(n);
    const std::string got = object(n);
    EXPECT_EQ(got.size(), size);
    EXPECT_TRUE(got == medium("/sd1/mux1/" + n));
  }
  for (int copy : {1, 2}) {
    const auto lines = py_read("mux1", copy);
    ASSERT_EQ(lines.size(), 3u);
    for (const auto& line : lines) EXPECT_EQ(line.substr(0, 6), "0 0 1 ") << line;
  }
}

// Wrong secret, missing bucket: the tool fails, nothing lands, the file stays
// at 2 in both copies and the batch ends at 2.
TEST_F(RealTool, StoreRefusesTheFile) {
  withStore(false);
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string name = "D2024_05_02T00_00_00_mux1.ts";
  root.write("/sd1/mux1/" + name, content(5000, 7));
  auto& f = make(MERID_APP_ID_PYRRIN);
  ASSERT_EQ(f.loadFiles(), 0);
  struct Row {
    const char* what;
    const char* secret;
    const char* bucket;
  } rows[] = {{"wrong secret", "not-the-secret", kBucket}, {"missing bucket", kSecret, "nob"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const auto before = keys();
    ASSERT_EQ(f.setupS3Params("127.0.0.1", kAccess, r.secret, r.bucket), 0);
    grp<s3SetupCfg>("s3setup")->bucket_name = r.bucket;
    EXPECT_EQ(send(0, {name}), MERID_BATCH_FILE_FAILED);
    EXPECT_EQ(keys(), before);
    EXPECT_EQ(object(name, r.bucket), "<no object>");
    for (int copy : {1, 2}) EXPECT_EQ(py_read("mux1", copy), (std::vector<std::string>{"0 0 2 5000 0 " + name}));
  }
}

// Names reach the store as they are: a name with blanks, a quote and a
// semicolon is the object key; a file in the folder that the catalogue does
// not hold is uploaded (its state cannot be kept: batch 2); names that would
// leave the folder never reach the store.
TEST_F(RealTool, NamesReachTheStoreAsGiven) {
  withStore(true);
  if (IsSkipped() || HasFatalFailure()) return;
  auto& f = make(MERID_APP_ID_PYRRIN);
  ASSERT_EQ(f.setupS3Params("127.0.0.1", kAccess, kSecret, kBucket), 0);
  const std::string odd = "D2024_05_03T00_00_00 it's; \"odd\" name.ts";
  root.write("/sd1/mux1/" + odd, content(3000, 11));
  root.write("/sd1/mux2/x.ts", content(10, 12));
  root.write("/sd1/mux1/a/b.ts", content(10, 13));
  ASSERT_EQ(f.loadFiles(), 0);

  EXPECT_EQ(send(0, {odd}), stored_state());
  EXPECT_TRUE(object(odd) == medium("/sd1/mux1/" + odd));
  for (int copy : {1, 2}) EXPECT_EQ(py_read("mux1", copy), (std::vector<std::string>{"0 0 1 3000 0 " + odd}));

  // Put into the folder after the load: not catalogued.
  const std::string late = "D2024_05_03T01_00_00_mux1.ts";
  root.write("/sd1/mux1/" + late, content(4000, 14));
  EXPECT_EQ(send(0, {late}), notices_ ? MERID_BATCH_FILE_FAILED : MERID_BATCH_NOTICE_FAILED);
  EXPECT_TRUE(object(late) == medium("/sd1/mux1/" + late));
  EXPECT_EQ(names(0), (std::vector<std::string>{odd}));

  const auto before = keys();
  EXPECT_EQ(send(0, {"../mux2/x.ts", "a/b.ts"}), MERID_BATCH_FILE_FAILED);
  EXPECT_EQ(keys(), before);
  EXPECT_EQ(object("x.ts"), "<no object>");
  EXPECT_EQ(object("b.ts"), "<no object>");
}

// A catalogued name of 60 characters goes to the store whole (not cut to the
// 55 characters of a command slot).
TEST_F(RealTool, LongNameSentWhole) {
  withStore(false);
  if (IsSkipped() || HasFatalFailure()) return;
  auto& f = make(MERID_APP_ID_PYRRIN);
  ASSERT_EQ(f.setupS3Params("127.0.0.1", kAccess, kSecret, kBucket), 0);
  const std::string name = "D2024_05_04T00_00_00_mux1_" + std::string(31, 'L') + ".ts";
  ASSERT_EQ(name.size(), 60u);
  root.write("/sd1/mux1/" + name, content(2500, 21));
  ASSERT_EQ(f.loadFiles(), 0);
  ASSERT_EQ(f.sendUnsentFiles(), 0);
  f.waitBatch();
  EXPECT_EQ(state(), stored_state());
  EXPECT_TRUE(object(name) == medium("/sd1/mux1/" + name));
  EXPECT_EQ(object(name.substr(0, 55)), "<no object>");
  for (int copy : {1, 2}) EXPECT_EQ(py_read("mux1", copy), (std::vector<std::string>{"0 0 1 2500 0 " + name}));
}

}  // namespace
