// Uploads with a stand-in for the s3cmd tool (s3cmd_stub.sh, which records
// its argument vectors): the put and query outcomes of S3FileTransfer, the
// tool's configuration file, and the states of upload batches. The notices
// go to a closed port of 127.0.0.1 (or, in a build without librabbitmq,
// fail at once): every uploaded file ends confirmed and the batch with the
// notice failure. Real s3cmd, store and broker rows: merid_upload_netns_test.
#include "merid_catalogue_fixture.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "unit_wait.h"

using namespace merid_catalogue_test;

namespace {

using unit_test::wait_until;

std::vector<std::vector<std::string>> split_calls(const std::string& text) {
  std::vector<std::vector<std::string>> calls;
  for (const std::string& line : merid_test::lines_of(text)) {
    std::vector<std::string> args;
    std::string cur;
    for (char c : line) {
      if (c == '\037') {
        args.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    calls.push_back(args);
  }
  return calls;
}

class Uploads : public CatalogueFixture {
 protected:
  void SetUp() override {
    CatalogueFixture::SetUp();
    if (IsSkipped()) return;
    fs::create_directories(root.at("/stub"));
    stub = root.at("/stub/s3cmd");
    fs::copy_file(MERID_S3CMD_STUB, stub);
    fs::permissions(stub, fs::perms::owner_all);
    auto* s3 = grp<s3SetupCfg>("s3setup");
    ASSERT_NE(s3, nullptr);
    s3->bucket_name = "b";
    s3->ip = "127.0.0.1";
    s3->port = 1;  // nothing listens: every notice fails
    s3->notif_ex_name = "notices";
    s3->vid_notif_route_key = "vid";
    s3->loc_notif_route_key = "loc";
  }
  // The tool runs recorded by the stand-in.
  std::vector<std::vector<std::string>> calls() { return split_calls(root.read("/stub/calls")); }
  std::vector<std::string> puts() {
    std::vector<std::string> p;
    for (const auto& c : calls())
      if (c.size() >= 5 && c[2] == "put") p.push_back(c[3]);
    return p;
  }
  merid_files::MeridFilesManager& ready(int app = MERID_APP_ID_PYRRIN) {
    auto& f = make(app);
    if (f.s3()) f.s3()->tool_path = stub;
    EXPECT_EQ(f.loadFiles(), 0);
    return f;
  }
  static std::string slots(const std::vector<std::string>& n) {
    std::string s(n.size() * MERID_NAME_SLOT, '\0');
    for (size_t i = 0; i < n.size(); ++i) std::memcpy(&s[i * MERID_NAME_SLOT], n[i].data(), n[i].size());
    return s;
  }
  int32_t state() { return std::atomic_ref<int32_t>(files->upload_state).load(); }
  bool batch_ended() { return state() != MERID_BATCH_RUNNING; }
  // Joins the batch; its tool runs are bounded by the stand-in's own limit.
  bool batch_done() {
    files->waitBatch();
    return batch_ended();
  }
  std::string stub;
};

TEST_F(Uploads, StubToolPutAndQueryOutcomes) {
  S3FileTransfer t;
  t.tool_path = stub;
  put("/sd1/mux1/a.ts", 10);
  const std::string path = root.at("/sd1/mux1/a.ts");
  // A missing local file: -1, the tool never runs.
  testing::internal::CaptureStdout();
  EXPECT_EQ(t.sendFile(root.at("/sd1/mux1/none.ts"), "b", "none.ts"), -1);
  std::fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("file " + root.at("/sd1/mux1/none.ts") + " not exist."), std::string::npos) << out;
  EXPECT_TRUE(calls().empty());
  // Put and query, each one argument vector; the configuration through UNIT_ROOT.
  EXPECT_EQ(t.sendFile(path, "b", "a.ts"), 0);
  const std::string cfg = root.at("/etc/.s3cfg");
  EXPECT_EQ(calls(), (std::vector<std::vector<std::string>>{{"-c", cfg, "put", path, "s3://b/"},
                                                            {"-c", cfg, "info", "s3://b/a.ts"}}));
  // The tool says nothing on its output: the put fails, no query.
  root.write("/stub/put_silent", "");
  root.write("/stub/calls", "");
  testing::internal::CaptureStdout();
  EXPECT_EQ(t.sendFile(path, "b", "a.ts"), -1);
  std::fflush(stdout);
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("upload file [" + path + "] failed"), std::string::npos) << out;
  EXPECT_EQ(calls().size(), 1u);
  // The put answers, the query exits 1: -1 with the verification line.
  fs::remove(root.at("/stub/put_silent"));
  root.write("/stub/info_rc", "1");
  testing::internal::CaptureStdout();
  EXPECT_EQ(t.sendFile(path, "b", "a.ts"), -1);
  std::fflush(stdout);
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Upload succeeded, but verification failed (file may not exist on server)."), std::string::npos)
      << out;
  // A name with blanks, a quote and a semicolon is one argument; an empty
  // bucket makes the destination "s3:///".
  fs::remove(root.at("/stub/info_rc"));
  root.write("/stub/calls", "");
  const std::string odd = "x y'z;rm -f q\".ts";
  put("/sd1/mux1/" + odd, 3);
  EXPECT_EQ(t.sendFile(root.at("/sd1/mux1/" + odd), "", odd), 0);
  EXPECT_EQ(calls(), (std::vector<std::vector<std::string>>{{"-c", cfg, "put", root.at("/sd1/mux1/" + odd), "s3:///"},
                                                            {"-c", cfg, "info", "s3:///" + odd}}));
  // A tool that cannot be started: the put fails.
  t.tool_path = root.at("/stub/none");
  EXPECT_EQ(t.sendFile(path, "b", "a.ts"), -1);
}

TEST_F(Uploads, ToolConfigurationFile) {
  auto& f = make(MERID_APP_ID_PYRRIN);
  ASSERT_NE(f.s3(), nullptr);
  ASSERT_EQ(f.setupS3Params("10.0.0.5", "K1", "K2", "B"), 0);
  const std::string golden =
      "[default]\n"
      "access_key = K1\n"
      "secret_key = K2\n"
      "host_base = 10.0.0.5:9000\n"
      "host_bucket =10.0.0.5:9000 /%(B)s\n"
      "use_https = False\n"
      "signature_v2 = True\n";
  EXPECT_EQ(root.read("/etc/.s3cfg"), golden);
  struct stat st;
  ASSERT_EQ(::stat(root.at("/etc/.s3cfg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A line break would add tool options: refused, the file unchanged.
  EXPECT_EQ(f.setupS3Params("10.0.0.5", "K1", "K2\ngpg_command = /bin/sh", "B"), -1);
  EXPECT_EQ(f.setupS3Params("10.0.0.5\r", "K1", "K2", "B"), -1);
  EXPECT_EQ(root.read("/etc/.s3cfg"), golden);
  // Not writable: -1.
  f.s3()->cfg_path = "/nowhere/.s3cfg";
  EXPECT_EQ(f.setupS3Params("10.0.0.6", "K1", "K2", "B"), -1);
  EXPECT_FALSE(fs::exists(root.at("/nowhere")));
  // No leftovers of the temporary files.
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(root.at("/etc"))) entries += e.path().filename() != ".keep";
  EXPECT_EQ(entries, 1u);
  // The Kolvet edition has no transfer: nothing written, 0.
  fs::remove(root.at("/etc/.s3cfg"));
  auto& k = make(MERID_APP_ID_KOLVET);
  EXPECT_EQ(k.s3(), nullptr);
  EXPECT_EQ(k.setupS3Params("10.0.0.5", "K1", "K2", "B"), 0);
  EXPECT_FALSE(fs::exists(root.at("/etc/.s3cfg")));
}

TEST_F(Uploads, StubToolBatchStates) {
  const std::vector<std::string> recs = {"D2024_01_01T00_00_00_mux1.ts", "D2024_01_02T00_00_00_mux1.ts",
                                         "D2024_01_03T00_00_00_mux1.ts"};
  for (const auto& n : recs) put("/sd1/mux1/" + n, 10);
  put("/sd1/mux1/loose.ts", 10);  // in the folder, not in the catalogue
  auto& f = ready();
  fs::remove(root.at("/sd1/mux1/loose.ts"));
  f.loadFiles();  // loose.ts no longer listed
  put("/sd1/mux1/loose.ts", 10);
  EXPECT_EQ(state(), MERID_BATCH_NONE);
  // Three recordings: uploaded and confirmed in both copies; the notices fail.
  std::string s = slots(recs);
  ASSERT_EQ(f.sendFiles(0, 3, s.data()), 0);
  ASSERT_TRUE(batch_done());
  EXPECT_EQ(state(), MERID_BATCH_NOTICE_FAILED);
  std::vector<std::string> want_puts;
  for (const auto& n : recs) want_puts.push_back(root.at("/sd1/mux1/" + n));
  EXPECT_EQ(puts(), want_puts);
  for (int copy : {1, 2})
    for (const auto& line : py_read("mux1", copy)) {
      if (line.find("loose") != std::string::npos) continue;
      EXPECT_EQ(line.substr(0, 6), "0 0 1 ") << line;
    }
  // Names leaving the folder never reach the tool; an uncatalogued file is
  // uploaded; a missing one fails last: state 2.
  root.write("/stub/calls", "");
  s = slots({"../mux2/x.ts", "a/b.ts", "..", "loose.ts", "gone.ts"});
  put("/sd1/mux2/x.ts", 10);
  ASSERT_EQ(f.sendFiles(0, 5, s.data()), 0);
  ASSERT_TRUE(batch_done());
  EXPECT_EQ(state(), MERID_BATCH_FILE_FAILED);
  EXPECT_EQ(puts(), (std::vector<std::string>{root.at("/sd1/mux1/loose.ts")}));
  // An empty request: state 1, no tool run.
  root.write("/stub/calls", "");
  ASSERT_EQ(f.sendFiles(0, 0, nullptr), 0);
  ASSERT_TRUE(batch_done());
  EXPECT_EQ(state(), MERID_BATCH_OK);
  EXPECT_TRUE(calls().empty());
  // A folder index outside 0..8: refused at once.
  ASSERT_EQ(f.sendFiles(9, 1, slots({recs[0]}).data()), 0);
  EXPECT_EQ(state(), MERID_BATCH_FILE_FAILED);
  EXPECT_TRUE(calls().empty());
  // A second request waits for the first batch.
  root.write("/stub/hold", "");
  ASSERT_EQ(f.sendFiles(0, 1, slots({recs[0]}).data()), 0);
  ASSERT_TRUE(wait_until([&] { return !calls().empty(); }, 30000));
  auto second = std::async(std::launch::async, [&] { return f.sendFiles(0, 1, slots({recs[1]}).data()); });
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  fs::remove(root.at("/stub/hold"));
  EXPECT_EQ(second.get(), 0);
  ASSERT_TRUE(batch_done());
  EXPECT_EQ(puts().size(), 2u);
  // A store without the "s3setup" group: the batch ends failed, not running.
  MeridCFG empty;
  MeridCFG* kept = mgr.m_cfg;
  mgr.m_cfg = &empty;
  f.loadFiles();
  ASSERT_EQ(f.sendFiles(0, 1, slots({recs[0]}).data()), 0);
  ASSERT_TRUE(batch_done());
  EXPECT_EQ(state(), MERID_BATCH_FILE_FAILED);
  mgr.m_cfg = kept;
  f.loadFiles();
}

TEST_F(Uploads, KolvetEditionUploadsNothing) {
  put("/sd1/mux1/D2024_01_01T00_00_00_mux1.ts", 10);
  auto& f = ready(MERID_APP_ID_KOLVET);
  ASSERT_EQ(f.sendUnsentFiles(), 0);
  ASSERT_TRUE(batch_done());
  EXPECT_EQ(state(), MERID_BATCH_FILE_FAILED);
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(py_read("mux1", 1), (std::vector<std::string>{"0 0 2 10 0 D2024_01_01T00_00_00_mux1.ts"}));
}

TEST_F(Uploads, ResumeAndUnsentHandOverWholeNames) {
  // After a power cut: records at 0, 2 and 1. The load resends exactly the 2s.
  const std::string n60 = "D2024_01_04T00_00_00_mux1_" + std::string(31, 'z') + ".ts";
  ASSERT_EQ(n60.size(), 60u);
  for (const char* n : {"D2024_01_01T00_00_00_mux1.ts", "D2024_01_02T00_00_00_mux1.ts",
                        "D2024_01_03T00_00_00_mux1.ts"})
    put(std::string("/sd1/mux1/") + n, 10);
  put("/sd1/mux1/" + n60, 10);
  put("/sd1/mux2/D2024_01_05T00_00_00_mux2.ts", 10);
  py_write("mux1", 1,
           "0,0,2,10,0," + n60 + " 0,0,1,10,0,D2024_01_03T00_00_00_mux1.ts 0,0,2,10,0,D2024_01_02T00_00_00_mux1.ts"
           " 0,0,0,10,0,D2024_01_01T00_00_00_mux1.ts");
  py_write("mux2", 1, "1,0,2,10,0,D2024_01_05T00_00_00_mux2.ts");
  auto& f = make(MERID_APP_ID_PYRRIN);
  f.s3()->tool_path = stub;
  ASSERT_EQ(f.loadFiles(), 0);
  ASSERT_TRUE(batch_done());
  EXPECT_EQ(puts(), (std::vector<std::string>{root.at("/sd1/mux1/" + n60),
                                              root.at("/sd1/mux1/D2024_01_02T00_00_00_mux1.ts"),
                                              root.at("/sd1/mux2/D2024_01_05T00_00_00_mux2.ts")}));
  EXPECT_EQ(record(0, n60).upload_state, MERID_UPLOAD_DONE);
  // The event engine's upload: the one file at 0.
  root.write("/stub/calls", "");
  ASSERT_EQ(f.sendUnsentFiles(), 0);
  ASSERT_TRUE(batch_done());
  EXPECT_EQ(puts(), (std::vector<std::string>{root.at("/sd1/mux1/D2024_01_01T00_00_00_mux1.ts")}));
  EXPECT_EQ(f.sendUnsentFiles(), 0);  // nothing left at 0
}

// A process killed in the middle of a batch (here while its second put runs)
// leaves the batch's files at 2 in the record file; the next load resends
// exactly the files left at 2, and nothing that was at 0 or 1.
TEST_F(Uploads, BatchOfAKilledProcessIsResentByTheNextLoad) {
  const std::string done = "D2024_01_01T00_00_00_mux1.ts", unsent = "D2024_01_02T00_00_00_mux1.ts";
  const std::vector<std::string> batch = {"D2024_01_03T00_00_00_mux1.ts", "D2024_01_04T00_00_00_mux1.ts",
                                          "D2024_01_05T00_00_00_mux1.ts"};
  for (const auto& n : batch) put("/sd1/mux1/" + n, 10);
  put("/sd1/mux1/" + done, 10);
  put("/sd1/mux1/" + unsent, 10);
  py_write("mux1", 1,
           "0,0,0,10,0," + batch[2] + " 0,0,0,10,0," + batch[1] + " 0,0,0,10,0," + batch[0] + " 0,0,0,10,0," + unsent +
               " 0,0,1,10,0," + done);
  auto states = [&] {
    std::map<std::string, std::string> m;
    for (const auto& line : py_read("mux1", 1)) {
      std::istringstream in(line);
      std::string lock, kind, state, size, duration, name;
      in >> lock >> kind >> state >> size >> duration >> name;
      m[name] = state;
    }
    return m;
  };
  auto pids = [&] {
    std::vector<pid_t> v;
    for (const auto& l : merid_test::lines_of(root.read("/stub/put_pids"))) v.push_back(std::stoi(l));
    return v;
  };
  // From its second put on, the stand-in holds until released.
  root.write("/stub/hold_from", "2");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto& f = make();
    f.s3()->tool_path = stub;
    if (f.loadFiles() == 0) {
      const std::string s = slots(batch);
      f.sendFiles(0, 3, s.data());
      f.waitBatch();
    }
    ::_exit(0);
  }
  const bool second_put = wait_until([&] { return pids().size() == 2; }, 30000);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The held stand-in outlives its parent; released, it ends at once.
  fs::remove(root.at("/stub/hold_from"));
  auto gone = [](pid_t p) {
    return ::kill(p, 0) != 0 ||
           merid_test::read_file("/proc/" + std::to_string(p) + "/stat").find(") Z ") != std::string::npos;
  };
  for (pid_t p : pids()) EXPECT_TRUE(wait_until([&] { return gone(p); }, 10000)) << p;
  ASSERT_TRUE(second_put);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(puts(), (std::vector<std::string>{root.at("/sd1/mux1/" + batch[0]), root.at("/sd1/mux1/" + batch[1])}));

  std::map<std::string, std::string> left = states();
  EXPECT_EQ(left[done], "1");
  EXPECT_EQ(left[unsent], "0");
  EXPECT_EQ(left[batch[1]], "2");  // being sent when killed
  EXPECT_EQ(left[batch[2]], "2");  // not reached
  std::vector<std::string> at2;
  for (const auto& [name, state] : left)
    if (state == "2") at2.push_back(root.at("/sd1/mux1/" + name));

  root.write("/stub/calls", "");
  auto& f = make();
  f.s3()->tool_path = stub;
  ASSERT_EQ(f.loadFiles(), 0);
  ASSERT_TRUE(batch_done());
  std::vector<std::string> resent = puts();
  std::sort(resent.begin(), resent.end());
  EXPECT_EQ(resent, at2);
  left = states();
  for (const auto& n : batch) EXPECT_EQ(left[n], "1") << n;
  EXPECT_EQ(left[unsent], "0");
  EXPECT_EQ(left[done], "1");
}

TEST_F(Uploads, DestructionEndsTheBatchAfterItsCurrentFile) {
  const std::vector<std::string> recs = {"D2024_01_01T00_00_00_mux1.ts", "D2024_01_02T00_00_00_mux1.ts"};
  for (const auto& n : recs) put("/sd1/mux1/" + n, 10);
  auto& f = ready();
  root.write("/stub/hold", "");
  ASSERT_EQ(f.sendFiles(0, 2, slots(recs).data()), 0);
  ASSERT_TRUE(wait_until([&] { return !calls().empty(); }, 30000));
  // The stand-in lets the first put end a moment after the destruction began.
  auto release = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    fs::remove(root.at("/stub/hold"));
  });
  files.reset();
  release.get();
  EXPECT_EQ(puts().size(), 1u);
}

}  // namespace

namespace {

TEST(UploadNotice, BodyAndNoHandle) {
  // Ordinary names: exactly the notice format; others JSON-escaped, read back
  // equal by python3's json module.
  EXPECT_EQ(merid_notice_body("b", "D2024_01_01T00_00_00_mux1.ts"),
            R"({"bucket":"b","object_key":"D2024_01_01T00_00_00_mux1.ts"})");
  const std::string odd = "a \"quoted\" \\ name;\t.ts";
  const std::string body = merid_notice_body("b\"", odd);
  if (unit_test::have_tool("python3")) {
    const std::string back = run("printf '%s' '" + body + "' | python3 -c 'import json,sys; d=json.load(sys.stdin); "
                                 "sys.stdout.write(d[\"bucket\"] + \"|\" + d[\"object_key\"])'");
    EXPECT_EQ(back, "b\"|" + odd);
  }
  // Without a connection nothing pretends to be published or closed.
  testing::internal::CaptureStderr();
  EXPECT_EQ(rabbitmq_send_video(nullptr, "ex", "", "rk", "b", "k"), -1);
  EXPECT_EQ(rabbitmq_disconnect(nullptr), -1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("no handle"), std::string::npos) << err;
}

}  // namespace
