// The facade's files, format, events-mode, log, factory-default and
// device-control operations: the catalogue and the event engines are doubles
// that journal what they are asked; the settings store, the user log, the
// board configuration (read back by libconfig) and the command runner's log
// are real; the Pelco-D head and the NextVision gimbal are python3 emulators
// on pseudo-terminals.
#include <gtest/gtest.h>

#include <libconfig.h++>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>

#include "board_storage.h"
#include "cfg_records.h"
#include "cmd_runner.h"
#include "cfg_side_records.h"
#include "devices/next_vision.h"
#include "merid/merid_imp.h"
#include "merid/merid_log.h"
#include "merid/merid_manager.h"
#include "merid_devices/merid_pelco_d.h"
#include "merid_edition/merid_edition.h"
#include "merid_events/event_adapters.h"
#include "merid_cfg/merid_cfg.h"
#include "merid_cfg/merid_cfg_groups.h"
#include "merid_command/merid_msg_manager.h"
#include "merid_doubles.h"
#include "merid_test_util.h"
#include "nextvision_gimbal.h"
#include "pelcod_head.h"
#include "qbrx_imp.h"
#include "qbxr_cfg.h"
#include "storage_test_util.h"
#include "unit_test_support.h"

using namespace merid_test;
using pty_test::NextVisionGimbal;
using pty_test::PelcoDHead;
using unit_test::wait_until;

namespace {

// Packs the names as the file commands expect them: one slot of MERID_FILE_SLOT bytes for each,
// filled up with zeros. A name has to be shorter than its slot, so that a zero ends it and it does
// not run into the next one.
std::vector<char> slots_of(const std::vector<std::string>& names) {
  std::vector<char> s(names.size() * MERID_FILE_SLOT, 0);
  for (size_t k = 0; k < names.size(); ++k) std::memcpy(&s[k * MERID_FILE_SLOT], names[k].data(), names[k].size());
  return s;
}

// Storage device 0 mounted at "/sd1".
int sd1_mounted(int, char name[8], int* status, int* fs, uint32_t* size, uint32_t* total, uint32_t* used,
                uint32_t* fre) {
  std::snprintf(name, 8, "/sd1");
  *status = 3, *fs = 3, *size = *total = 1000000, *used = 0, *fre = 1000000;
  return 0;
}
// The call succeeds and reports an empty name with status 0, so the caller has to notice the
// missing medium by the status and not by an error.
int no_device(int, char name[8], int* status, int*, uint32_t*, uint32_t*, uint32_t*, uint32_t*) {
  name[0] = 0;
  *status = 0;
  return 0;
}

// A board core whose format the test drives.
struct ScriptedFormat {
  // The operations are plain function pointers without a context, so the script lives in static
  // members. They keep their values between tests, so a test sets all three before it starts a
  // format. They are atomic because the facade uses them from another thread while the test
  // changes them.
  static inline std::atomic<int> start_result{0};
  static inline std::atomic<int> active{1};
  static inline std::atomic<int> result{0};
  // The call is journaled before the result is given, so a start that fails is counted too.
  static int start() { return note("board format"), start_result.load(); }
  static int status(int* a) { return *a = active.load(), 0; }
  static int last() { return result.load(); }
  static const merid_format_ops_t* ops() {
    static const merid_format_ops_t o = {start, status, last};
    return &o;
  }
};

// Takes a request the way a message arrives: parse, read the id and length from the header, run
// the command. The facade is taken from m->m_imp as it stands, so a test must have called imp()
// before. The caller owns the result, which is null when the command gives no answer.
json_t* run(MeridManager* m, const std::string& request) {
  json_t* req = json_loads(request.c_str(), 0, nullptr);
  int id = 0, len = 0;
  decodeHeaderFromJson(req, id, len);
  json_t* out = merid_run_command(m, m->m_imp, id, req);
  json_decref(req);
  return out;
}
std::string answer(MeridManager* m, const std::string& request) {
  json_t* out = run(m, request);
  if (!out) return "NOANSWER";
  // Compact output in insertion order makes the text comparable as a whole. jansson allocates it
  // with malloc, hence the free() below.
  char* t = json_dumps(out, JSON_COMPACT | JSON_PRESERVE_ORDER);
  std::string s = t;
  std::free(t);
  json_decref(out);
  return s;
}

class FacadeFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("UNIT_CMD_LOG", root.at("/cmd.log").c_str(), 1);
    setenv("UNIT_CMD_DRY", "1", 1);
    root.write("/management/.keep", "");
    testing::internal::CaptureStderr();
    cfg = std::make_unique<qbxr_cfg>();
    cfg->read_cfg();
    testing::internal::GetCapturedStderr();
    ex_qbrx_cfg = cfg.get();
    mgr.m_cfg = new MeridCFG();
    mgr.m_cfg->load();
    mgr.m_log = new MeridLog();
    mgr.m_log->init();
    // The catalogue double is in place before the first imp(), so the facade finds it when it is
    // built. The manager's pointer is the one TearDown deletes.
    files = new FilesDouble;
    mgr.m_files = files;
    // The journal is shared by the whole process, so entries of earlier tests have to go.
    Journal::get().clear();
    merid_components() = merid_components_t{};
  }
  void TearDown() override {
    // The facade works with the catalogue, the log and the settings, so it is deleted first. A
    // test that did not call imp() leaves a null pointer here, which delete accepts. m_events and
    // m_modem are not freed, because the test that sets them lends objects from its own stack.
    delete mgr.m_imp;
    mgr.m_imp = nullptr;
    delete mgr.m_files;
    mgr.m_files = nullptr;
    delete mgr.m_log;
    mgr.m_log = nullptr;
    delete mgr.m_cfg;
    mgr.m_cfg = nullptr;
    merid_set_format_ops(nullptr);
    merid_set_device_info(nullptr);
    merid_set_clock(nullptr);
    merid_components() = merid_default_components();
    ex_qbrx_cfg = nullptr;
    unsetenv("UNIT_CMD_LOG");
    unsetenv("UNIT_CMD_DRY");
  }
  // The facade is built at the first call and not in SetUp, so a test can still change settings,
  // components and ports that init() is to see. Later calls return the same object.
  MeridImp& imp() {
    if (!mgr.m_imp) {
      mgr.m_imp = new MeridImp(&mgr);
      mgr.m_imp->init();
    }
    return *mgr.m_imp;
  }
  // Cuts the text in front of the level from each line of the user log: a line ending in "] [info]
  // Format disk" becomes "[info] Format disk", since the cut is two characters after the start of
  // "] [". The tests then need not know the time.
  std::vector<std::string> user_lines() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(root.at("/management/log"), ec))
      for (auto& l : lines_of(read_file(e.path().string()))) out.push_back(l.substr(l.find("] [") + 2));
    return out;
  }
  int count_lines(const std::string& text) const {
    int n = 0;
    for (const auto& l : user_lines()) n += l.find(text) != std::string::npos;
    return n;
  }
  // The commands run, without the stores' "sync".
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    for (auto& l : lines_of(read_file(root.at("/cmd.log"))))
      if (l != "sync") out.push_back(l);
    return out;
  }
  // Gives the live settings record, so a write through it takes effect without a save; null when
  // the group is unknown or of another type.
  template <class T>
  T* grp(const std::string& name) {
    CfgItem* it = nullptr;
    return mgr.m_cfg->getCFGGroupPTR(name, it) == 0 ? dynamic_cast<T*>(it) : nullptr;
  }

  unit_test::TempRoot root;
  std::unique_ptr<qbxr_cfg> cfg;
  MeridManager mgr;
  FilesDouble* files = nullptr;
};

TEST_F(FacadeFiles, SizeText) {
  const std::pair<uint64_t, const char*> rows[] = {
      {0, "0 bytes"},          {1023, "1023 bytes"},         {1024, "1.00 KB"},
      {1536, "1.50 KB"},       {1048576, "1.00 MB"},         {1073741824, "1.00 GB"},
      {5368709120, "5.00 GB"}, {1099511627776ull, "1024.00 GB"},
  };
  for (const auto& [bytes, want] : rows) {
    std::string text;
    EXPECT_EQ(imp().convertSizeToString(bytes, text), 0);
    EXPECT_EQ(text, want) << bytes;
  }
}

TEST_F(FacadeFiles, FileActions) {
  files->remove_results["b.ts"] = -3;
  auto s = slots_of({"a.ts", "b.ts", "c.ts"});
  // The second of three files fails with -3. The third is removed all the same, and the error is
  // still what the caller gets.
  EXPECT_EQ(imp().applyActionFiles(0, 1, 3, s.data()), -3);
  EXPECT_EQ(Journal::get().events(),
            (std::vector<std::string>{"files remove 1 a.ts", "files remove 1 b.ts", "files remove 1 c.ts"}));
  EXPECT_EQ(imp().applyActionFiles(0, 1, 0, s.data()), 0);
  Journal::get().clear();
  // Lock and send pass their names to the catalogue in one call, unlike removal, which makes one
  // call per file. Action 3 takes no names, so a count of 0 does not stop it. The unknown action 7
  // returns 0 and journals nothing.
  EXPECT_EQ(imp().applyActionFiles(1, 2, 2, s.data()), 0);
  EXPECT_EQ(imp().applyActionFiles(2, 3, 1, s.data()), 0);
  EXPECT_EQ(imp().applyActionFiles(3, 4, 0, s.data()), 0);
  EXPECT_EQ(imp().applyActionFiles(7, 4, 3, s.data()), 0);
  EXPECT_EQ(Journal::get().events(),
            (std::vector<std::string>{"files lock 2 a.ts,b.ts", "files send 3 a.ts", "files deleteAll 4"}));
  // Pages of ten records; the upload state as it stands.
  files->list.resize(23);
  int total = 0;
  std::vector<file_data_t> page;
  // Starting at 20, a page of ten finds only records 20 to 22, so it holds 3, while the total
  // still counts all 23.
  EXPECT_EQ(imp().getFilesByIDX(1, 20, total, page), 0);
  EXPECT_EQ(total, 23);
  EXPECT_EQ(page.size(), 3u);
  EXPECT_EQ(Journal::get().events().back(), "files list 1 20 10");
  files->upload_state = 2;
  int state = -1;
  EXPECT_EQ(imp().getStatusActionFiles(state), 0);
  EXPECT_EQ(state, 2);
  // Without a catalogue.
  imp().m_files = nullptr;
  EXPECT_EQ(imp().getFilesByIDX(1, 0, total, page), -1);
  EXPECT_EQ(imp().applyActionFiles(0, 1, 3, s.data()), -1);
  EXPECT_EQ(imp().getStatusActionFiles(state), -1);
}

TEST_F(FacadeFiles, UploadRequestsWhileOneRunsAreMergedIntoOneMorePass) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> passes{0};
  // The double blocks inside the upload until the test lets it go, which keeps the first pass
  // running for as long as the requests below need.
  files->on_send = [&] {
    ++passes;
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return release; });
  };
  EXPECT_EQ(imp().unloadingFTP(), 0);  // returns while the upload waits
  ASSERT_TRUE(wait_until([&] { return passes.load() == 1; }));
  // These three requests and the one from the adapter all arrive during the first pass. They leave
  // a single mark for more work, so four requests cost one further pass.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(imp().unloadingFTP(), 0);
  // The event engines ask through their adapter: the same worker takes it,
  // and the engine's thread does not wait for the running batch.
  merid_events::ImpFacade engines(&mgr);
  EXPECT_EQ(engines.unloadingFTP(), 0);
  EXPECT_EQ(passes.load(), 1);
  {
    // The flag changes under the mutex that the waiting upload holds while it tests it, so the
    // wake-up cannot fall between its test and its wait.
    std::lock_guard<std::mutex> lk(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(wait_until([&] { return passes.load() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // no third pass follows
  EXPECT_EQ(passes.load(), 2);
  EXPECT_EQ(imp().unloadingFTP(), 0);  // a later request starts a new worker
  ASSERT_TRUE(wait_until([&] { return passes.load() == 3; }));
  // The upload callback refers to the mutex, the condition and the counter on this stack, so the
  // facade is stopped while they still exist.
  imp().stop();
}

TEST_F(FacadeFiles, FormatWithAScriptedBoard) {
  merid_set_format_ops(ScriptedFormat::ops());
  ScriptedFormat::start_result = 0;
  ScriptedFormat::active = 1;
  ScriptedFormat::result = 0;
  imp();
  // The answer comes at once and says only that the format was accepted: 187, the command's id and
  // 0. A refused command has 204 in the first place, as other tests here show.
  EXPECT_EQ(answer(&mgr, R"({"id":82,"len":0})"), R"({"id":82,"len":3,"data":[187,82,0]})");
  ASSERT_TRUE(wait_until([&] { return Journal::get().count("board format") == 1; }));
  EXPECT_EQ(answer(&mgr, R"({"id":83,"len":0})"), R"({"id":83,"len":1,"data":[1]})");
  // While the format runs, a request to start recording is refused with 10, and the catalogue must
  // not be reloaded yet.
  EXPECT_EQ(answer(&mgr, R"({"id":9,"len":2,"data":[0,1]})"), R"({"id":9,"len":1,"data":[10]})");
  EXPECT_EQ(Journal::get().count("files load"), 0);
  ScriptedFormat::active = 0;
  ASSERT_TRUE(wait_until([&] { return answer(&mgr, R"({"id":83,"len":0})") == R"({"id":83,"len":1,"data":[0]})"; }));
  // The count is read without waiting, so the catalogue has to be loaded before command 83 reports
  // the format as finished.
  EXPECT_EQ(Journal::get().count("files load"), 1);
  EXPECT_EQ(count_lines("[info] Format disk"), 1);
  EXPECT_EQ(count_lines("Format disk failed"), 0);

  // A format that does not start, and one whose task fails: the disk is
  // given back (catalogue reloaded, recording allowed) and the failure logged.
  for (int round = 0; round < 2; ++round) {
    // Round 0 fails at the start, round 1 starts well but ends with the result -1. active is
    // already 0, so the second round finds its task finished at the first look.
    ScriptedFormat::start_result = round == 0 ? -1 : 0;
    ScriptedFormat::result = round == 0 ? 0 : -1;
    ScriptedFormat::active = 0;
    const int loads = Journal::get().count("files load");
    // The return value is 0 in both rounds because the work goes on in the background; a failure
    // shows only in the log.
    EXPECT_EQ(imp().formatDisk(), 0);
    ASSERT_TRUE(wait_until([&] { return Journal::get().count("files load") == loads + 1; }));
    // The next round may begin only when the flag has dropped, or it would meet a format still
    // running. The error line has to be in the log by then, since it is counted without a further
    // wait.
    ASSERT_TRUE(wait_until([&] { return imp().m_format_active.load() == 0; }));
    EXPECT_EQ(count_lines("[error] Format disk failed"), round + 1);
  }
  imp().stop();
}

// The board core's real format of a loop image linked as the SD card: a
// read-only medium makes mkfs fail; the facade gives the disk back.
TEST_F(FacadeFiles, FormatOfAReadOnlyMediumGivesTheDiskBack) {
  std::string why;
  // Real block devices and mounts need tools and rights that a machine may lack, so the test is
  // skipped with the reason instead of failing.
  if (!st::have_tools({"losetup", "blkid", "blockdev", "mkfs.ext4", "mkfs.exfat", "e2fsck"}, &why)) GTEST_SKIP() << why;
  if (!st::private_mounts(&why)) GTEST_SKIP() << why;
  st::link_unit("/etc/mtab", "/proc/self/mounts");
  unsetenv("UNIT_CMD_DRY");  // losetup, mkfs, mount and blockdev run for real on the image
  st::DiskImage img(64, {{2048, 2048 * 30}});
  if (!img.ok()) GTEST_SKIP() << img.why();
  cmdr_opts quiet{CMDR_QUIET};
  // The image gets a file system first, so that the mount task has something to mount at /sd1.
  ASSERT_EQ(cmdr_run({"mkfs.ext4", "-q", "-F", img.part(1)}, quiet), 0);
  img.link_disk("mmcblk1");
  Storage_SetTimeDivisor(20);
  qbrx_imp board;
  merid_bind_board(&board);
  Start_Mount_Task(nullptr);
  ASSERT_TRUE(wait_until([] { return is_mounted("/dev/mmcblk1p1", "/sd1") != 0; }, 30000));
  // The device becomes read-only only after it was made and mounted. The format then starts from a
  // normal disk and fails at the point where mkfs has to write.
  ASSERT_EQ(cmdr_run({"blockdev", "--setro", img.part(1)}, quiet), 0);
  imp();
  EXPECT_EQ(answer(&mgr, R"({"id":82,"len":0})"), R"({"id":82,"len":3,"data":[187,82,0]})");
  // The reload of the catalogue is the sign that the facade has finished with the disk, so the
  // results below are read after it.
  ASSERT_TRUE(wait_until([&] { return Journal::get().count("files load") == 1; }, 120000));
  cmdr_run({"blockdev", "--setrw", img.part(1)}, quiet);
  EXPECT_EQ(StorageFormatLastResult(), -1);
  EXPECT_EQ(answer(&mgr, R"({"id":83,"len":0})"), R"({"id":83,"len":1,"data":[0]})");
  EXPECT_EQ(count_lines("[error] Format disk failed"), 1);
  // Recording is no longer refused for a running format (no video control here: 17).
  EXPECT_EQ(answer(&mgr, R"({"id":9,"len":2,"data":[0,1]})"), R"({"id":9,"len":1,"data":[17]})");
  imp().stop();
  // The format task is joined and the mount task stopped before the mounts are undone, so that
  // neither mounts the disk again. The image goes last, at the end of the scope.
  StorageFormatJoin();
  Stop_Mount_Task();
  st::unmount_below(root.path());
  Storage_SetTimeDivisor(1);
  // The board object is a local of this test, so the binding has to go before it does.
  merid_bind_board(nullptr);
}

TEST_F(FacadeFiles, RecordingFolders) {
  merid_set_device_info(sd1_mounted);
  root.write("/sd1/mux0/D2026_01_01T00_00_00_mux1.ts", "x");
  // A recording folder without files: mux1 must be missing from the list, just as mux2 with its
  // text file is.
  std::filesystem::create_directories(root.at("/sd1/mux1"));
  root.write("/sd1/gps/D2026_01_01T00_00_00.gpx", "x");
  root.write("/sd1/mux2/notes.txt", "x");           // no media file
  root.write("/sd1/other/D2026_01_01T00_00_00.ts", "x");  // not a recording folder
  root.write("/sd1/mux3/a.jpeg", "x");
  std::vector<std::string> list;
  EXPECT_EQ(imp().getExistRecFoldersList(list), 0);
  // The mux folders come first in the order of their numbers, then gps.
  EXPECT_EQ(list, (std::vector<std::string>{"mux0", "mux3", "gps"}));
  EXPECT_EQ(answer(&mgr, R"({"id":74,"len":0})"), R"({"id":74,"len":3,"data":["mux0","mux3","gps"]})");
  merid_set_device_info(no_device);
  list.clear();
  EXPECT_EQ(imp().getExistRecFoldersList(list), -1);
  EXPECT_EQ(answer(&mgr, R"({"id":74,"len":0})"), R"({"id":74,"len":3,"data":[204,74,0]})");
}

TEST_F(FacadeFiles, EventsModeSwitchesOnlyOnAChange) {
  // The mode starts at 1, so the first request below, which asks for 0, is a real change. The
  // second finds 0 already set: it is answered like the first but adds no line to the log.
  grp<eventCfg>("event")->working_mode = 1;
  imp();
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(answer(&mgr, R"({"id":45,"len":2,"data":[0,30]})"), R"({"id":45,"len":3,"data":[187,45,0]})");
  EXPECT_EQ(count_lines("Start operation in manual mode"), 1);
  EXPECT_EQ(answer(&mgr, R"({"id":46,"len":0})"), R"({"id":46,"len":2,"data":[0,30]})");
  // Read back from the saved file.
  MeridCFG again;
  again.load();
  CfgItem* it = nullptr;
  ASSERT_EQ(again.getCFGGroupPTR("event", it), 0);
  EXPECT_EQ(dynamic_cast<eventCfg*>(it)->wait_time, 30);
}

// The doubles of the reset note how many commands the runner had seen.
struct ResetEngine : MeridEvents {
  // Takes a function that counts the commands run so far, so that its journal entry also gives its
  // place among them: "@1" means one command came before.
  explicit ResetEngine(std::function<size_t()> f) : commands(std::move(f)) {}
  int deleteAllEvents() override { return note("events deleteAll @" + std::to_string(commands())), 0; }
  std::function<size_t()> commands;
};
struct ResetModem : MeridModem {
  int resetAPN() override { return note("resetAPN"), 0; }
};
struct ResetVpn : MeridVpn {
  int reset() override { return note("vpn reset"), 0; }
};

TEST_F(FacadeFiles, FactoryDefault) {
  // The application name is on disk before the reset; afterwards the board configuration must hold
  // the id 8.
  root.write("/management/APP_RUN", "KOLVET");
  // The component table has to be filled before imp() builds the facade, or the reset would find
  // no VPN.
  merid_components().vpn = [](MeridManager*) -> MeridVpn* { return new ResetVpn; };
  qbrx_imp board;
  merid_bind_board(&board);
  ResetEngine engine([this] { return commands().size(); });
  ResetModem modem;
  mgr.m_events = &engine;
  mgr.m_modem = &modem;
  grp<eventCfg>("event")->working_mode = 1;
  // Saved, so that the file also holds mode 1 and the default 0 found after the reset cannot come
  // from an old file.
  mgr.m_cfg->save();
  imp();
  // The argument is a set of bits, and with none set nothing is run, journaled or logged.
  EXPECT_EQ(imp().factoryDefault(0), 0);
  EXPECT_TRUE(Journal::get().events().empty());
  EXPECT_TRUE(commands().empty());
  EXPECT_EQ(count_lines("set factory default"), 0);

  // 15 = 1 + 2 + 4 + 8 asks for all four parts at once: configuration, events, APN and encryption.
  // The log lines below give their order.
  EXPECT_EQ(answer(&mgr, R"({"id":40,"len":1,"data":[15]})"), R"({"id":40,"len":3,"data":[187,40,0]})");
  // Store reset, board reset, the application id stored and read again.
  EXPECT_EQ(grp<eventCfg>("event")->working_mode, 0);
  auto* app = ex_qbrx_cfg->at<app_in_board>(SLOT_app_in_board);
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->app, 8);
  libconfig::Config doc;
  ASSERT_NO_THROW(doc.readFile(root.at(ex_qbrx_cfg->file_path).c_str()));
  // The first-start marker, then the keys.
  const auto cmds = commands();
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(cmds[0], "rm " + root.at("/hdmilow.cfg"));
  EXPECT_EQ(cmds[1], "rm -r " + root.at("/management/enryption_files"));
  EXPECT_EQ(Journal::get().events(), (std::vector<std::string>{"events deleteAll @1", "resetAPN", "vpn reset"}));
  const std::vector<std::string> want = {"set factory default - config", "set factory default - events",
                                         "set factory default - apn", "set factory default - encryption"};
  std::vector<std::string> got;
  for (const auto& l : user_lines())
    if (l.find("set factory default") != std::string::npos) got.push_back(l.substr(l.find("set factory")));
  EXPECT_EQ(got, want);
  // The engine and the modem live on this stack, so the facade ends and the manager's pointers are
  // cleared before they go out of scope.
  imp().term();
  mgr.m_events = nullptr;
  mgr.m_modem = nullptr;
  merid_bind_board(nullptr);
}

TEST_F(FacadeFiles, LogParamsAreStoredInTheBoardConfiguration) {
  imp();
  EXPECT_EQ(answer(&mgr, R"({"id":126,"len":2,"data":[1,"192.0.2.7"]})"), R"({"id":126,"len":3,"data":[187,126,0]})");
  EXPECT_EQ(answer(&mgr, R"({"id":127,"len":0})"), R"({"id":127,"len":2,"data":[1,"192.0.2.7"]})");
  libconfig::Config doc;
  // The file is read by libconfig itself, so the test sees what was written to disk and not what
  // the configuration object holds in memory.
  ASSERT_NO_THROW(doc.readFile(root.at(ex_qbrx_cfg->file_path).c_str()));
  int flag = 0;
  std::string ip;
  ASSERT_TRUE(doc.lookupValue("qbrx.log_params.send_log_flag", flag));
  ASSERT_TRUE(doc.lookupValue("qbrx.log_params.dest_ip", ip));
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(ip, "192.0.2.7");
  // Only the global is cleared; the fixture still owns the object. Without a board configuration
  // the command has to answer with a refusal.
  ex_qbrx_cfg = nullptr;
  EXPECT_EQ(answer(&mgr, R"({"id":127,"len":0})"), R"({"id":127,"len":3,"data":[204,127,0]})");
}

TEST_F(FacadeFiles, PelcoD) {
  // The test clock is set before the facade and its link exist, so that the waits of the link run
  // on it.
  merid_set_clock(FastClock::clock());
  PelcoDHead head(root);
  ASSERT_TRUE(head.ready());
  auto* g = grp<pelcoDCfg>("pelcodsetup");
  g->enabled_flag = 1, g->baud_rate = 9600, g->address = 3;
  ASSERT_NE(imp().m_pelcoD, nullptr);
  ASSERT_EQ(imp().m_pelcoD->start(), 0);
  EXPECT_EQ(answer(&mgr, R"({"id":151,"len":0})"), R"({"id":151,"len":1,"data":[1]})");
  // Disabled: stored, the link keeps running.
  EXPECT_EQ(answer(&mgr, R"({"id":105,"len":3,"data":[0,4800,9]})"), R"({"id":105,"len":3,"data":[187,105,0]})");
  EXPECT_EQ(g->enabled_flag, 0);
  EXPECT_EQ(imp().m_pelcoD->state.load(), 1);
  // The request carried 4800 and 9, but with the flag at 0 only the flag is taken; speed and
  // address keep their old values.
  EXPECT_EQ(answer(&mgr, R"({"id":106,"len":0})"), R"({"id":106,"len":3,"data":[0,9600,3]})");
  EXPECT_EQ(answer(&mgr, R"({"id":109,"len":2,"data":[1,0]})"), R"({"id":109,"len":3,"data":[187,109,0]})");
  ASSERT_TRUE(wait_until([&] { return !head.frames().empty(); }, 10000));
  // A Pelco-D frame is FF, the address, two command bytes, two data bytes and a checksum, the sum
  // of the five bytes before it modulo 256: 03 + 00 + 04 + 20 + 20 = 47 in hex.
  EXPECT_EQ(head.frames().back(), "FF030004202047");
  // Enabled again with a new address: the link restarts after its pause.
  const uint32_t before = FastClock::mono.load();
  EXPECT_EQ(answer(&mgr, R"({"id":105,"len":3,"data":[1,9600,7]})"), R"({"id":105,"len":3,"data":[187,105,0]})");
  // The unsigned difference stays right even if the counter wraps. The request is answered only
  // after the pause, so the time can be measured around it.
  EXPECT_GE(FastClock::mono.load() - before, static_cast<uint32_t>(MERID_PELCOD_RESTART_MS));
  EXPECT_EQ(answer(&mgr, R"({"id":106,"len":0})"), R"({"id":106,"len":3,"data":[1,9600,7]})");
  EXPECT_EQ(answer(&mgr, R"({"id":151,"len":0})"), R"({"id":151,"len":1,"data":[1]})");
  // Frames from before the restart are still in the list, so the wait asks for more than there
  // were.
  const size_t seen = head.frames().size();
  EXPECT_EQ(answer(&mgr, R"({"id":109,"len":2,"data":[1,2]})"), R"({"id":109,"len":3,"data":[187,109,0]})");
  ASSERT_TRUE(wait_until([&] { return head.frames().size() > seen; }, 10000));
  // The new address 7 is in the second byte and in the checksum: 07 + 00 + 08 + 20 + 20 = 4F in
  // hex.
  EXPECT_EQ(head.frames().back(), "FF07000820204F");
  EXPECT_EQ(count_lines("start Pelco-D speed(9600) address(7)"), 1);
  imp().m_pelcoD->stop();
  EXPECT_EQ(answer(&mgr, R"({"id":151,"len":0})"), R"({"id":151,"len":1,"data":[0]})");
  imp().term();
  // After term() there is no link object left, so the state can no longer be read, which differs
  // from the 0 of a stopped link.
  EXPECT_EQ(answer(&mgr, R"({"id":151,"len":0})"), R"({"id":151,"len":3,"data":[204,151,0]})");
}

TEST_F(FacadeFiles, NextVision) {
  NextVisionGimbal gimbal(root, "/dev/ttymxc3");
  ASSERT_TRUE(gimbal.ready());
  auto* port = ex_qbrx_cfg->at<uart_config>(SLOT_uart_config + 3);
  ASSERT_NE(port, nullptr);
  port->valid = 1;
  port->uart_name = "ttymxc3";
  // Port 4 is made invalid to show the refusal: both reading its name and choosing it for the
  // gimbal must fail.
  ex_qbrx_cfg->at<uart_config>(SLOT_uart_config + 4)->valid = 0;
  imp();
  EXPECT_EQ(answer(&mgr, R"({"id":144,"len":1,"data":[3]})"), R"({"id":144,"len":2,"data":[3,"ttymxc3"]})");
  EXPECT_EQ(answer(&mgr, R"({"id":144,"len":1,"data":[4]})"), R"({"id":144,"len":3,"data":[204,144,0]})");
  // A port number sent as text is refused and not converted.
  EXPECT_EQ(answer(&mgr, R"({"id":144,"len":1,"data":["3"]})"), R"({"id":144,"len":3,"data":[204,144,0]})");
  EXPECT_EQ(imp().setNVisionCfgParams(12), -1);
  EXPECT_EQ(imp().setNVisionCfgParams(4), -1);
  EXPECT_EQ(answer(&mgr, R"({"id":145,"len":1,"data":[3]})"), R"({"id":145,"len":3,"data":[187,145,0]})");
  ASSERT_NE(g_next_viosio, nullptr);
  // The configuration holds the bare name ttymxc3; the link adds the /dev/ in front.
  EXPECT_EQ(g_next_viosio->device(), "/dev/ttymxc3");
  EXPECT_EQ(answer(&mgr, R"({"id":146,"len":0})"), R"({"id":146,"len":1,"data":[3]})");

  // 142: the gimbal on the configured port decodes the values in the record's
  // order. The first row is values 1 to 16: the frame does not carry values 6
  // and 16, nor 8 (tilt_mode is only 1, 2 or neither); value 11 sets the
  // switch 32; the flags and clear bits show as 0 or 1; zoom keeps 3 bits and
  // range 2 (12 gives 0); value 7's bit 2 is the bit that says clear_bit2 is
  // 0, so the gimbal reads flags 3 and clear_bit2 0. The other rows use values
  // the frame carries whole, each flag with its own pattern over the rows, so
  // a value put into another field shows.
  struct Row {
    // The sixteen values of the record as they go into the request. The 1 put before them makes
    // the length 17.
    const char* values;
    const char* decoded;
  } rows[] = {
      {"1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16",
       "mode_select=1 zoom_code=2 command_code=3 tilt_x=4 tilt_y=5 flags_byte=3 tilt_mode=0 high_flag=1 "
       "toggle_flag=1 mode_value=32 range_code=0 clear_bit6=1 clear_bit5=1 clear_bit2=0"},
      {"1,5,42,2748,291,77,153,2,0,0,0,3,1,1,0,55",
       "mode_select=1 zoom_code=5 command_code=42 tilt_x=2748 tilt_y=291 flags_byte=153 tilt_mode=2 high_flag=0 "
       "toggle_flag=0 mode_value=0 range_code=3 clear_bit6=1 clear_bit5=1 clear_bit2=0"},
      {"0,1,21,291,4077,0,18,1,1,0,1,1,1,0,1,0",
       "mode_select=0 zoom_code=1 command_code=21 tilt_x=291 tilt_y=4077 flags_byte=18 tilt_mode=1 high_flag=1 "
       "toggle_flag=0 mode_value=32 range_code=1 clear_bit6=1 clear_bit5=0 clear_bit2=1"},
      {"0,6,63,4095,0,9,139,5,0,1,0,2,0,1,1,9",
       "mode_select=0 zoom_code=6 command_code=63 tilt_x=4095 tilt_y=0 flags_byte=139 tilt_mode=0 high_flag=0 "
       "toggle_flag=1 mode_value=0 range_code=2 clear_bit6=0 clear_bit5=1 clear_bit2=1"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(answer(&mgr, std::string(R"({"id":142,"len":17,"data":[1,)") + r.values + "]}"),
              R"({"id":142,"len":3,"data":[187,142,0]})");
    // The last command is compared as a whole. The four decoded texts all differ, so a command
    // left from the row before cannot satisfy the wait.
    ASSERT_TRUE(wait_until([&] {
      auto c = gimbal.commands();
      return !c.empty() && c.back() == r.decoded;
    }, 10000)) << r.values << "\n" << (gimbal.commands().empty() ? "" : gimbal.commands().back());
  }
  EXPECT_TRUE(gimbal.bad().empty());
  // Two values instead of sixteen: an incomplete record is refused.
  EXPECT_EQ(answer(&mgr, R"({"id":142,"len":3,"data":[1,1,2]})"), R"({"id":142,"len":3,"data":[204,142,0]})");

  // 143 with the camera off stops the link and fails.
  EXPECT_EQ(answer(&mgr, R"({"id":143,"len":1,"data":[0]})"), R"({"id":143,"len":3,"data":[204,143,0]})");
  EXPECT_EQ(g_next_viosio, nullptr);
  int mode = 0, flag = 0;
  double v[8];
  // Without a link there is nothing to read from, so the call fails.
  EXPECT_EQ(imp().getNextVisionParams(0, mode, flag, v), -1);
  next_vision_enable(0);
}

}  // namespace
