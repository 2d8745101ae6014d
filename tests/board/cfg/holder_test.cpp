// The holder: main-file choice, first start, CRC, damaged files, file switch,
// the read pass and serialised writes.
#include "cfg_side_records.h"
#include "cfg_table.h"
#include "cmd_runner.h"
#include "qbxr_cfg.h"
#include "serial_data.h"
#include "unit_test_support.h"

#include <gtest/gtest.h>
#include <libconfig.h++>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

const char* const k_side_files[] = {"/camera2.cfg", "/model_ai.cfg", "/uart.cfg", "/codec.cfg", "/vcodec.cfg",
                                    "/storage.cfg", "/encoding_quality_8mh.cfg", "/encoding_quality_4mh.cfg",
                                    "/wifi.cfg"};

struct Unit {
  unit_test::TempRoot root;
  Unit() { root.write("/management/.keep", ""); }
  std::unique_ptr<qbxr_cfg> start(std::string* err = nullptr) {
    testing::internal::CaptureStderr();
    auto c = std::make_unique<qbxr_cfg>();
    c->read_cfg();
    const std::string e = testing::internal::GetCapturedStderr();
    if (err) *err = e;
    return c;
  }
};

// A plain main-file record of the test's own, for writes through a holder.
struct probe_rec : cfg_record {
  probe_rec(libconfig::Config* c, int inst);
  int32_t ch = 0;
  int32_t value = 0;
  std::string text;
};
constexpr cfg_key probe_keys[] = {k_int<&probe_rec::value>("value", 1), k_str<&probe_rec::text>("text", "t")};
const cfg_class_desc probe_desc{.class_name = "probe_rec",
                                .path = cfg_path::mux,
                                .group = "probe",
                                .keys = probe_keys,
                                .instance = f_int<&probe_rec::ch>()};
probe_rec::probe_rec(libconfig::Config* c, int inst) : cfg_record(c, probe_desc) { init(inst); }

// CRC-32 of a file as zlib computes it, from an independent implementation.
long long zlib_crc(const std::string& path) {
  std::string out;
  cmdr_opts o;
  o.flags = CMDR_CAPTURE;
  o.out = &out;
  if (cmdr_run({"python3", "-c", "import sys,zlib;print(zlib.crc32(open(sys.argv[1],'rb').read()))", path}, o) != 0)
    return -1;
  return std::stoll(out);
}

}  // namespace

TEST(cfg_holder, FirstStartCreatesTheFilesWithDefaults) {
  Unit u;
  std::string err;
  auto c = u.start(&err);
  EXPECT_NE(err.find("Error: Could not open file /management/qbrx_1.cfg"), std::string::npos) << err;
  EXPECT_EQ(c->file_crc, 0xFFFFFFFFu);  // taken before the file was created
  EXPECT_EQ(c->file_index, 0);
  EXPECT_STREQ(c->file_path, "/management/qbrx_1.cfg");
  EXPECT_EQ(u.root.read("/management/cfg.txt"), "/management/qbrx_1.cfg");
  EXPECT_TRUE(u.root.exists("/management/qbrx_1.cfg"));
  EXPECT_EQ(u.root.read("/management/qbrx_1.cfg"), "");
  for (const char* f : k_side_files) {
    EXPECT_TRUE(u.root.exists(f)) << f;
    EXPECT_EQ(u.root.read(f), "") << f;
  }
  EXPECT_EQ(is_cfg_success, 1);
  EXPECT_EQ(c->setup_result, 0);
  // Slots that no family fills stay empty.
  const std::pair<int, int> unused[] = {{83, 88}, {91, 150}, {303, 310}, {313, 316}, {330, 335}, {380, 380}};
  for (auto [a, b] : unused)
    for (int s = a; s <= b; ++s) EXPECT_EQ(c->slots[s], nullptr) << s;
  // Every family's class exists and its records are in place.
  const cfg_registry& reg = cfg_registry::get();
  int n = 0;
  const qbxr_family* fam = qbxr_cfg::families(&n);
  int records = 0;
  for (int f = 0; f < n; ++f) records += fam[f].instances * fam[f].items;
  EXPECT_EQ(records, 372);  // 371 in slots plus discovery mode
  for (int f = 0; f < n; ++f) {
    ASSERT_NE(reg.find(fam[f].class_name), nullptr) << fam[f].class_name;
    if (fam[f].first_slot < 0) {
      EXPECT_NE(c->discovery_mode, nullptr);
      continue;
    }
    for (int s = 0; s < fam[f].instances * fam[f].items; ++s)
      EXPECT_NE(c->slots[fam[f].first_slot + s], nullptr) << fam[f].class_name << " " << s;
  }
}

TEST(cfg_holder, LaterStartTakesTheCrcOfTheMainFile) {
  Unit u;
  u.root.write("/management/qbrx_1.cfg", "qbrx = { application = { app = 4; }; };\n");
  auto c = u.start();
  const long long want = zlib_crc(u.root.at("/management/qbrx_1.cfg"));
  if (want < 0) GTEST_SKIP() << "python3 is needed for the reference CRC";
  EXPECT_EQ(static_cast<long long>(c->file_crc), want);
  u.root.write("/management/qbrx_1.cfg", "");
  EXPECT_EQ(qbxr_cfg::calc_crc("/management/qbrx_1.cfg"), 0u);
}

TEST(cfg_holder, CfgTxtChoosesTheMainFile) {
  const struct {
    const char* content;  // nullptr: no cfg.txt
    int index;
  } cases[] = {
      {nullptr, 0},
      {"/management/qbrx_3.cfg\n", 2},
      {"/management/qbrx_4.cfg", 3},
      {"/management/qbrx_2.cfg\nsecond line\n", 1},
      {"/management/qbrx_3.cfg\r\n", 0},
      {"/management/qbrx_3.cfg \n", 0},
      {"/management/qbrx_5.cfg", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "(none)");
    Unit u;
    if (c.content) u.root.write("/management/cfg.txt", c.content);
    auto h = u.start();
    EXPECT_EQ(h->file_index, c.index);
    EXPECT_EQ(std::string(h->file_path), qbxr_main_files[c.index]);
    EXPECT_EQ(u.root.read("/management/cfg.txt"), qbxr_main_files[c.index]);
    EXPECT_TRUE(u.root.exists(qbxr_main_files[c.index]));
  }
}

TEST(cfg_holder, DamagedMainFileIsMovedAsideAndDefaultsApply) {
  Unit u;
  u.root.write("/management/qbrx_1.cfg", "qbrx = { probe = ");
  u.root.write("/uart.cfg", "uart = { uart_1 = { uart_name = \"COM2\"; }; };");
  std::string err;
  auto c = u.start(&err);
  EXPECT_NE(err.find("Last file: /management/qbrx_1.cfg"), std::string::npos) << err;
  EXPECT_FALSE(u.root.exists("/management/qbrx_1.cfg"));
  EXPECT_EQ(u.root.read("/management/qbrx_1.cfg.BAD"), "qbrx = { probe = ");
  // The side files are still read.
  EXPECT_EQ(c->at<uart_config>(SLOT_uart_config + 1)->uart_name, "COM2");
  EXPECT_EQ(c->docs[DOC_MAIN].getRoot().getLength(), 0);
  // The next write makes a new main file from the document in memory.
  probe_rec r(&c->docs[DOC_MAIN], 1);
  r.value = 9;
  EXPECT_EQ(r.Write(), 0);
  libconfig::Config back;
  back.readFile(u.root.at("/management/qbrx_1.cfg").c_str());
  int v = 0;
  EXPECT_TRUE(back.lookupValue("qbrx.mux_1.probe.value", v));
  EXPECT_EQ(v, 9);
}

// Main files that cannot be used are set aside like a damaged one (above):
// defaults apply, the holder starts, the next write makes a new file.
TEST(cfg_holder, UnusableMainFilesAreSetAsideLikeDamagedOnes) {
  struct Case {
    const char* what;
    std::function<void(Unit&)> make;
  } cases[] = {
      {"a directory in its place (unreadable)",
       [](Unit& u) { u.root.write("/management/qbrx_1.cfg/inside", "qbrx = { };"); }},
      {"a FIFO in its place (opening it would wait for a writer for ever)",
       [](Unit& u) { ASSERT_EQ(::mkfifo(u.root.at("/management/qbrx_1.cfg").c_str(), 0644), 0); }},
      {"a socket in its place",
       [](Unit& u) {
         const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_un a{};
         a.sun_family = AF_UNIX;
         const std::string path = u.root.at("/management/qbrx_1.cfg");
         ASSERT_LT(path.size(), sizeof a.sun_path);
         std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
         ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
         ::close(s);
       }},
      {"larger than any file the unit writes",
       [](Unit& u) { u.root.write("/management/qbrx_1.cfg", "qbrx = { };\n#" + std::string(5u << 20, 'x') + "\n"); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Unit u;
    k.make(u);
    u.root.write("/uart.cfg", "uart = { uart_1 = { uart_name = \"COM2\"; }; };");
    std::string err;
    auto c = u.start(&err);
    EXPECT_NE(err.find("Last file: /management/qbrx_1.cfg"), std::string::npos) << err.substr(0, 2000);
    EXPECT_TRUE(u.root.exists("/management/qbrx_1.cfg.BAD"));
    EXPECT_EQ(c->at<uart_config>(SLOT_uart_config + 1)->uart_name, "COM2");
    EXPECT_EQ(c->docs[DOC_MAIN].getRoot().getLength(), 0);
    EXPECT_EQ(c->at<uart_cmd_cfg>(SLOT_uart_cmd_cfg)->speed, 115200);
    probe_rec r(&c->docs[DOC_MAIN], 1);
    r.value = 9;
    EXPECT_EQ(r.Write(), 0);
    libconfig::Config back;
    EXPECT_NO_THROW(back.readFile(u.root.at("/management/qbrx_1.cfg").c_str()));
  }
}

// A value of the wrong type keeps the default; the setting's path is
// reported once, its value never.
TEST(cfg_holder, WrongTypeKeepsTheDefaultAndIsReportedOnce) {
  Unit u;
  u.root.write("/management/qbrx_1.cfg",
               "qbrx = { uart_0 = { uart = 0; speed = \"hunter2\"; data_size = 7; }; };");
  std::string err;
  auto c = u.start(&err);
  EXPECT_EQ(c->at<uart_cmd_cfg>(SLOT_uart_cmd_cfg)->speed, 115200);
  EXPECT_EQ(c->at<uart_cmd_cfg>(SLOT_uart_cmd_cfg)->data_size, 7);
  testing::internal::CaptureStderr();
  c->read_cfg();
  err += testing::internal::GetCapturedStderr();
  const std::string path = "qbrx.uart_0.speed";
  size_t at = err.find(path);
  EXPECT_NE(at, std::string::npos) << err;
  EXPECT_EQ(err.find(path, at + 1), std::string::npos) << "reported more than once: " << err;
  EXPECT_EQ(err.find("hunter2"), std::string::npos) << "the value was shown: " << err;
  EXPECT_TRUE(u.root.exists("/management/qbrx_1.cfg")) << "a wrong type does not set the file aside";
}

TEST(cfg_holder, DamagedSideFileCostsOnlyItsOwnRecords) {
  Unit u;
  u.root.write("/camera2.cfg", "camera = { board1 = ");
  u.root.write("/uart.cfg", "uart = { uart_0 = { uart_name = \"COM1\"; }; };");
  u.root.write("/storage.cfg", "storage = { storage_0 = { storage_name = ; }; };");
  u.root.write("/encoding_quality_4mh.cfg", "dyn_enc_tbl = { id_0 = { bitrate = 700; }; };");
  std::string err;
  auto c = u.start(&err);
  EXPECT_NE(err.find("Last file: /camera2.cfg"), std::string::npos) << err;
  EXPECT_NE(err.find("Last file: /storage.cfg"), std::string::npos) << err;
  EXPECT_TRUE(u.root.exists("/camera2.cfg.BAD"));
  EXPECT_TRUE(u.root.exists("/storage.cfg.BAD"));
  EXPECT_FALSE(u.root.exists("/camera2.cfg"));
  EXPECT_EQ(c->at<uart_config>(SLOT_uart_config)->uart_name, "COM1");
  EXPECT_EQ(c->at<storage_config>(SLOT_storage_config)->valid, 0);
  EXPECT_EQ(c->at<mh_encoding_quality>(SLOT_mh_encoding_quality + 6)->bitrate, 700);
  EXPECT_EQ(c->at<camera_config>(SLOT_camera_config)->valid, 0);
}

TEST(cfg_holder, FileSwitchKeepsOldRecordsAliveAndShowsTheNewFile) {
  Unit u;
  u.root.write("/uart.cfg", "uart = { uart_0 = { uart_name = \"A\"; }; };");
  auto c = u.start();
  uart_config* old = c->at<uart_config>(SLOT_uart_config);
  ASSERT_NE(old, nullptr);
  const size_t main_before = c->lists[LIST_MAIN].size();
  const size_t uart_before = c->lists[LIST_UART].size();

  u.root.write("/uart.cfg", "uart = { uart_0 = { uart_name = \"B\"; }; };");
  const struct {
    int index;
    const char* path;
  } cases[] = {{2, "/management/qbrx_3.cfg"}, {0, "/management/qbrx_1.cfg"}, {200, "/management/qbrx_1.cfg"}};
  int runs = 1;
  for (const auto& s : cases) {
    SCOPED_TRACE(s.index);
    c->file_index = s.index;
    testing::internal::CaptureStderr();
    EXPECT_EQ(c->setup_cfg(), 0);
    c->read_cfg();
    testing::internal::GetCapturedStderr();
    ++runs;
    EXPECT_EQ(c->file_index, s.index);
    EXPECT_STREQ(c->file_path, s.path);
    EXPECT_EQ(u.root.read("/management/cfg.txt"), s.path);
    EXPECT_EQ(cfg_list::main_path(), s.path);
    EXPECT_EQ(c->lists[LIST_MAIN].size(), main_before * runs);
    EXPECT_EQ(c->lists[LIST_UART].size(), uart_before * runs);
    EXPECT_NE(c->at<uart_config>(SLOT_uart_config), old);
    EXPECT_EQ(c->at<uart_config>(SLOT_uart_config)->uart_name, "B");
    EXPECT_EQ(old->uart_name, "B");  // the old record is still read
  }
}

TEST(cfg_holder, WriteBeforeSetUpChangesOnlyTheDocument) {
  Unit u;
  auto c = u.start();
  probe_rec r(&c->docs[DOC_MAIN], 0);
  r.value = 5;
  is_cfg_success = 0;
  const int rc = r.Write();
  is_cfg_success = 1;
  EXPECT_EQ(rc, -1);
  EXPECT_TRUE(c->docs[DOC_MAIN].exists("qbrx.mux_0.probe.value"));
  EXPECT_EQ(u.root.read("/management/qbrx_1.cfg"), "");
  c->read_cfg();  // with the flag cleared read_cfg is a no-op; set again it reads
}

// Writes from many threads are serialised: every record's last value is in
// the file and the file always parses.
TEST(cfg_holder, ConcurrentWritesAreSerialised) {
  Unit u;
  auto c = u.start();
  constexpr int kThreads = 8, kRounds = 40;
  std::vector<std::unique_ptr<probe_rec>> recs;
  for (int i = 0; i < kThreads; ++i) recs.push_back(std::make_unique<probe_rec>(&c->docs[DOC_MAIN], i));
  std::vector<std::thread> th;
  std::atomic<int> failures{0};
  for (int i = 0; i < kThreads; ++i)
    th.emplace_back([&, i] {
      for (int k = 1; k <= kRounds; ++k) {
        recs[i]->value = k;
        recs[i]->text = std::string("r").append(std::to_string(k));
        if (recs[i]->Write() != 0) ++failures;
      }
    });
  for (auto& t : th) t.join();
  EXPECT_EQ(failures.load(), 0);
  libconfig::Config back;
  ASSERT_NO_THROW(back.readFile(u.root.at("/management/qbrx_1.cfg").c_str()));
  for (int i = 0; i < kThreads; ++i) {
    int v = 0;
    std::string t;
    EXPECT_TRUE(back.lookupValue("qbrx.mux_" + std::to_string(i) + ".probe.value", v));
    EXPECT_TRUE(back.lookupValue("qbrx.mux_" + std::to_string(i) + ".probe.text", t));
    EXPECT_EQ(v, kRounds);
    EXPECT_EQ(t, "r" + std::to_string(kRounds));
  }
  EXPECT_FALSE(u.root.exists("/management/qbrx_1.cfg.tmp"));
}
