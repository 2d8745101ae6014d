// The board program qbrx.out started with "QUORRIL" in its run file, over the
// real media library and a simulated camera on channel 0, with a 1 GiB ext4
// loop image mounted as the USB disk under the short root "/srv" (private
// mount and network namespaces): cyclic recording writes ".yuv" frames that
// ffprobe reads, a save from it makes a folder with its id and text, and the
// station's other commands answer from the running program.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cfg_records.h"
#include "cmd_runner.h"
#include "qbrx_program.h"
#include "quorril_station.h"
#include "qbxr_cfg.h"
#include "storage_test_util.h"
#include "unit_test_support.h"
#include "unit_wait.h"
#include "v4l2sim.h"

namespace fs = std::filesystem;

namespace {


// The station of the running test: one client for every command and poll.
quorril_test::station_t* g_station = nullptr;

std::string run_station(const std::vector<std::string>& args) { return g_station->ask_line(args); }

// The first ".yuv" file below dir ("" when none).
std::string first_yuv(const std::string& dir) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->path().extension() == ".yuv" && it->file_size(ec) >= 1280u * 720 * 2) return it->path().string();
  return "";
}

// Whole 1280x720 YUYV frames that ffprobe counts in a raw file.
int probe_frames(const std::string& file) {
  std::string out;
  cmdr_opts o;
  o.flags = CMDR_CAPTURE;
  o.out = &out;
  o.timeout_ms = 60000;
  if (cmdr_run({"ffprobe", "-v", "error", "-f", "rawvideo", "-pixel_format", "yuyv422", "-video_size", "1280x720",
                "-count_frames", "-select_streams", "v:0", "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0",
                file},
               o) != 0)
    return -1;
  return std::atoi(out.c_str());
}

uint64_t yuv_bytes(const std::string& dir) {
  uint64_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->path().extension() == ".yuv") n += it->file_size(ec);
  return n;
}

// The reply's bytes from a station line ("REPLY <hex>"); empty for anything else.
std::vector<uint8_t> reply_bytes(const std::string& line) {
  std::vector<uint8_t> bytes;
  if (line.rfind("REPLY ", 0) != 0) return bytes;
  for (size_t i = 6; i + 1 < line.size() && std::isxdigit(static_cast<unsigned char>(line[i])); i += 2)
    bytes.push_back(static_cast<uint8_t>(std::stoi(line.substr(i, 2), nullptr, 16)));
  return bytes;
}
std::vector<uint8_t> ask(const std::vector<std::string>& args) { return reply_bytes(run_station(args)); }

// Reply 100's code for a command; -1 for any other answer.
int code_of(const std::vector<uint8_t>& r, int command) {
  if (r.size() != 7 || r[1] != 100 || r[3] != 2 || r[4] != 0 || r[5] != command) return -1;
  return r[6];
}
int code(const std::vector<std::string>& args) { return code_of(ask(args), args[0] == "raw" ? -1 : std::stoi(args[0])); }
int save(int task, int option, const std::string& name, const std::string& text) {
  return code({"2", "save", std::to_string(task), std::to_string(option), name, text});
}

int32_t le32(const std::vector<uint8_t>& r, size_t off) {
  if (off + 4 > r.size()) return INT32_MIN;
  return static_cast<int32_t>(r[off] | r[off + 1] << 8 | r[off + 2] << 16 | static_cast<uint32_t>(r[off + 3]) << 24);
}

// The status reply's fields by their wire offsets (33 bytes, command 4).
struct status_t {
  bool ok = false;
  int rec_stat = -1, is_pause = -1, bg_tasks = -1, active = -1, freeMG = -1, online_copy = -1, auto_delete = -1;
};
status_t status() {
  const auto r = ask({"4", "none"});
  status_t s;
  if (r.size() != 33 || r[1] != 4 || r[3] != 28 || r[4] != 0) return s;
  s.ok = true;
  s.rec_stat = le32(r, 5);
  s.is_pause = le32(r, 9);
  s.bg_tasks = le32(r, 13);
  s.active = le32(r, 17);
  s.freeMG = le32(r, 21);
  s.online_copy = le32(r, 25);
  s.auto_delete = le32(r, 29);
  return s;
}

std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Bytes of the regular files below dir, as a station's os.walk would add them up.
uint64_t tree_bytes(const std::string& dir) {
  std::string out;
  cmdr_opts o;
  o.flags = CMDR_CAPTURE;
  o.out = &out;
  o.timeout_ms = 30000;
  cmdr_run({quorril_test::kPython, "-c",
            "import os,sys\n"
            "print(sum(os.path.getsize(os.path.join(r, f)) for r, _, fs in os.walk(sys.argv[1]) for f in fs "
            "if os.path.isfile(os.path.join(r, f)) and not os.path.islink(os.path.join(r, f))))",
            dir},
           o);
  return std::strtoull(out.c_str(), nullptr, 10);
}

std::string slurp(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// qbrx.out with "QUORRIL" in its run file, channel 0 on the simulated camera
// at 4 frames a second, the loop image mounted as the USB disk.
class QuorrilProgram : public unit_test::UsbDiskProgram {
 protected:
  void SetUp() override {
    if (::access(quorril_test::kPython, X_OK) != 0 || !unit_test::have_tool("ffprobe"))
      GTEST_SKIP() << quorril_test::kPython << " or ffprobe missing";
    ASSERT_NO_FATAL_FAILURE(prepare_root("QUORRIL", true));
    if (IsSkipped()) return;
    std::string root = "/srv";
    ASSERT_NO_FATAL_FAILURE(program_root(root));
    std::vector<std::string> env = program_env();
    env.push_back("UNIT_ROOT=" + root);
    root_ = root;
    pid_ = unit_test::spawn_program(QBRX_PATH, env, root, root + "/stdout.txt", root + "/stderr.txt");
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(unit_test::wait_until([] { return unit_test::udp_port_bound(2020); }, 60000));
    g_station = &station_;
  }
  // The program's root prefix; "/srv" unless a test gives another view of it.
  virtual void program_root(std::string&) {}
  void TearDown() override {
    station_.close();
    g_station = nullptr;
    stop_program(pid_, [&](int ms) { return unit_test::wait_program(pid_, ms); }, root_);
    unit_test::kill_program(pid_);
    UsbDiskProgram::TearDown();
  }
  pid_t pid_ = -1;
  std::string root_;  // the program's root prefix
  quorril_test::station_t station_;
};

// The program under a root prefix longer than the record's 10-byte root
// field, as a local run gives it: "/srv" seen through a longer path.
class QuorrilProgramLongRoot : public QuorrilProgram {
 protected:
  void program_root(std::string& root) override {
    root = "/srv/unit_root_of_a_local_run";
    fs::create_directories(root);
    ASSERT_EQ(::mount("/srv", root.c_str(), nullptr, MS_BIND | MS_REC, nullptr), 0) << std::strerror(errno);
  }
};

TEST_F(QuorrilProgram, CyclicRecordingAndSave) {
  EXPECT_NE(run_station({"1", "int", "30"}).find("REPLY a5640c02000100"), std::string::npos);
  // The cyclic recording's files grow under the channel's folder.
  EXPECT_TRUE(unit_test::wait_until([] { return yuv_bytes("/srv/sda1/mux1") >= 3 * 1280 * 720 * 2; }, 60000));
  const uint64_t first_bytes = yuv_bytes("/srv/sda1/mux1");
  EXPECT_TRUE(unit_test::wait_until([&] { return yuv_bytes("/srv/sda1/mux1") > first_bytes; }, 60000));
  const std::string st = run_station({"4", "none"});
  EXPECT_NE(st.find("REPLY a504"), std::string::npos) << st;
  const status_t s = status();
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(s.rec_stat, 1);
  EXPECT_EQ(s.active, 1);
  const std::string cyclic = first_yuv("/srv/sda1/mux1");
  ASSERT_FALSE(cyclic.empty());
  EXPECT_GE(probe_frames(cyclic), 1) << cyclic;
  // Save from the cyclic recording: the folder with its id, its text and frames.
  const std::string saved = run_station({"2", "save", "0", "0", "fold1", "a,b"});
  EXPECT_NE(saved.find("REPLY a5640d02000200"), std::string::npos) << saved;
  EXPECT_EQ(slurp("/srv/sda1/fold1/ID.txt"), "1\n");
  EXPECT_EQ(slurp("/srv/sda1/fold1/app_data.csv"), "a,b\n");
  EXPECT_TRUE(unit_test::wait_until([] { return !first_yuv("/srv/sda1/fold1").empty(); }, 60000));
  const std::string kept = first_yuv("/srv/sda1/fold1");
  if (!kept.empty()) {
    EXPECT_GE(probe_frames(kept), 1) << kept;
  }
}

// Commands refused while the cyclic recording runs leave it as it was.
TEST_F(QuorrilProgram, RefusalsWhileRecordingAndStateChanges) {
  ASSERT_EQ(code({"1", "int", "30"}), 0);
  ASSERT_EQ(save(0, 0, "fold1", "a,b"), 0);
  // The save restarts the cyclic recording: it records on, also while the
  // library has not yet begun the next file.
  const status_t before = status();
  ASSERT_EQ(before.rec_stat, 1);
  struct row {
    const char* what;
    std::vector<std::string> args;
    int code;
  };
  const row rows[] = {
      {"START_CYCLIC while recording", {"1", "int", "30"}, 6},
      {"record into a new folder while cyclic", {"2", "save", "1", "0", "lin", "x"}, 6},
      {"save into an existing folder", {"2", "save", "0", "0", "fold1", "again"}, 9},
      {"cyclic option 2", {"2", "save", "0", "2", "fold2", ""}, 2},
      {"resume while not paused", {"3", "int", "2"}, 2},
      {"unknown event task", {"3", "int", "9"}, 2},
  };
  for (const row& r : rows) {
    EXPECT_EQ(code(r.args), r.code) << r.what;
    const status_t now = status();
    EXPECT_EQ(now.rec_stat, before.rec_stat) << r.what;
    EXPECT_EQ(now.is_pause, before.is_pause) << r.what;
  }
  EXPECT_FALSE(fs::exists("/srv/sda1/lin"));
  EXPECT_FALSE(fs::exists("/srv/sda1/fold2"));
  EXPECT_EQ(slurp("/srv/sda1/fold1/app_data.csv"), "a,b\n");
  EXPECT_EQ(slurp("/srv/sda1/fold1/ID.txt"), "1\n");

  // Pause, pause again, resume, stop.
  EXPECT_EQ(code({"3", "int", "1"}), 0);
  EXPECT_EQ(status().is_pause, 1);
  EXPECT_EQ(code({"3", "int", "1"}), 8);
  EXPECT_EQ(code({"3", "int", "2"}), 0);
  EXPECT_EQ(status().is_pause, 0);
  EXPECT_EQ(code({"3", "int", "0"}), 0);
  EXPECT_EQ(status().rec_stat, 0);
  EXPECT_EQ(code({"3", "int", "0"}), 8);
  EXPECT_EQ(save(0, 0, "fold3", ""), 8);

  // Option 1 saves and ends the cyclic recording.
  EXPECT_EQ(code({"1", "int", "20"}), 0);
  EXPECT_EQ(status().rec_stat, 1);
  EXPECT_EQ(save(0, 1, "fold2", "c"), 0);
  EXPECT_EQ(status().rec_stat, 0);
  EXPECT_EQ(slurp("/srv/sda1/fold2/ID.txt"), "2\n");
  EXPECT_EQ(slurp("/srv/sda1/fold2/app_data.csv"), "c\n");
}

// The folder list, deletion and the station's argument faults.
TEST_F(QuorrilProgram, FoldersAndFaults) {
  ASSERT_EQ(code({"1", "int", "30"}), 0);
  ASSERT_EQ(save(0, 1, "fold1", "a,b"), 0);  // saved, cyclic recording ended
  ASSERT_EQ(status().rec_stat, 0);
  std::ofstream("/srv/sda1/zz_note.txt") << "n";
  fs::create_directories("/srv/sda1/mux1");

  // Count: "fold1" alone (a plain file and "mux1" are no folders of the list).
  auto r = ask({"5", "none"});
  ASSERT_EQ(r.size(), 10u);
  EXPECT_EQ(r[1], 5);
  EXPECT_EQ(r[5], 0);
  EXPECT_EQ(le32(r, 6), 1);
  const uint64_t low = tree_bytes("/srv/sda1/fold1");
  r = ask({"6", "int", "0"});
  const uint64_t high = tree_bytes("/srv/sda1/fold1");
  ASSERT_EQ(r.size(), 42u);
  EXPECT_EQ(r[5], 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data() + 6), strnlen(reinterpret_cast<const char*>(r.data() + 6), 30)),
            "fold1");
  EXPECT_EQ(r[35], 0);
  EXPECT_EQ(r[36], 0);  // not busy
  EXPECT_GT(high, 0u);
  EXPECT_GE(le32(r, 38), static_cast<int32_t>(low >> 10));
  EXPECT_LE(le32(r, 38), static_cast<int32_t>(high >> 10));
  EXPECT_EQ(ask({"6", "int", "5"}).at(5), 12);
  EXPECT_EQ(ask({"6", "int", "-1"}).at(5), 12);

  // Names that are not one folder under the disk: 2, nothing touched.
  const auto before = listing(kDisk);
  const auto root_before = listing("/srv");
  const std::string no_zero(60, '4');  // 30 bytes of "D", no zero inside the field
  struct row {
    const char* what;
    std::vector<std::string> args;
  };
  const row names[] = {
      {"save \"..\"", {"2", "save", "0", "0", "..", "x"}},
      {"save \".\"", {"2", "save", "0", "0", ".", "x"}},
      {"save \"a/b\"", {"2", "save", "0", "0", "a/b", "x"}},
      {"record \"..\"", {"2", "save", "1", "0", "..", "x"}},
      {"record \"../srv\"", {"2", "save", "1", "0", "../srv", "x"}},
      {"save without a zero", {"2", "hex", "0000" + no_zero}},
      {"delete \"..\"", {"7", "name", ".."}},
      {"delete \".\"", {"7", "name", "."}},
      {"delete \"a/b\"", {"7", "name", "a/b"}},
      {"delete without a zero", {"7", "hex", no_zero}},
  };
  for (const row& n : names) EXPECT_EQ(code(n.args), 2) << n.what;
  EXPECT_EQ(listing(kDisk), before);
  EXPECT_EQ(listing("/srv"), root_before);

  // Framing faults and unassigned commands.
  const row faults[] = {
      {"status with a bad sum", {"4", "--bad-sum", "none"}},
      {"start with a bad sum", {"1", "--bad-sum", "int", "30"}},
      {"command 0", {"0", "none"}},
      {"command 12", {"12", "none"}},
      {"command 255", {"255", "none"}},
  };
  for (const row& f : faults) EXPECT_EQ(code(f.args), 2) << f.what;
  EXPECT_EQ(status().rec_stat, 0);  // the spoiled start was not carried out

  // Delete: gone; again 10; an empty name 10.
  EXPECT_EQ(code({"7", "name", "fold1"}), 0);
  EXPECT_FALSE(fs::exists("/srv/sda1/fold1"));
  EXPECT_EQ(code({"7", "name", "fold1"}), 10);
  EXPECT_EQ(code({"7", "name", ""}), 10);
  EXPECT_EQ(le32(ask({"5", "none"}), 6), 0);
  // Its id went with it: the next folder takes id 1 again.
  ASSERT_EQ(code({"1", "int", "30"}), 0);
  ASSERT_EQ(save(0, 1, "fold2", ""), 0);
  EXPECT_EQ(slurp("/srv/sda1/fold2/ID.txt"), "1\n");
}

// Modes, copy status and free space.
TEST_F(QuorrilProgram, ModesCopyStatusAndFreeSpace) {
  ASSERT_EQ(code({"1", "int", "30"}), 0);
  // Automatic deletion only toggles.
  struct row {
    int value, code, mode;
  };
  const row toggles[] = {{0, 2, 0}, {1, 0, 1}, {1, 2, 1}, {7, 2, 1}, {0, 0, 0}, {-1, 2, 0}};
  for (const row& t : toggles) {
    EXPECT_EQ(code({"11", "int", std::to_string(t.value)}), t.code) << t.value;
    EXPECT_EQ(status().auto_delete, t.mode) << t.value;
  }
  EXPECT_EQ(code({"8", "int", "1"}), 0);
  EXPECT_EQ(status().online_copy, 1);
  EXPECT_EQ(code({"8", "int", "2"}), 2);
  EXPECT_EQ(status().online_copy, 1);
  EXPECT_EQ(code({"8", "int", "0"}), 0);
  EXPECT_EQ(status().online_copy, 0);
  const auto r = ask({"10", "none"});
  ASSERT_EQ(r.size(), 43u);
  EXPECT_EQ(r[1], 10);
  EXPECT_EQ(r[3], 38);
  EXPECT_EQ(std::vector<uint8_t>(r.begin() + 5, r.end()), std::vector<uint8_t>(38, 0));
  // Free space in MiB as statvfs gives it (the recording writes on: read it on both sides).
  struct statvfs v{};
  ASSERT_EQ(::statvfs(kDisk, &v), 0);
  const int64_t hi = static_cast<int64_t>(v.f_bavail) * v.f_frsize / 1024 >> 10;
  const status_t s = status();
  ASSERT_EQ(::statvfs(kDisk, &v), 0);
  const int64_t lo = static_cast<int64_t>(v.f_bavail) * v.f_frsize / 1024 >> 10;
  EXPECT_GT(s.freeMG, 500);
  EXPECT_LE(s.freeMG, hi + 1);
  EXPECT_GE(s.freeMG, lo - 1);
}

// A save from the cyclic recording with online copy off keeps the cyclic
// file under its kept name; the offline copy turns it into the folder's
// recording while the station watches.
TEST_F(QuorrilProgram, OfflineCopy) {
  ASSERT_EQ(code({"1", "int", "30"}), 0);
  ASSERT_TRUE(unit_test::wait_until([] { return yuv_bytes("/srv/sda1") >= 40ull * 1280 * 720 * 2; }, 60000));
  EXPECT_EQ(code({"9", "none"}), 6);  // while recording
  ASSERT_EQ(save(0, 1, "fold1", "k"), 0);
  ASSERT_EQ(status().rec_stat, 0);
  auto kept = [] {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/srv/sda1/fold1", ec)) {
      const std::string n = e.path().filename().string();
      if (n.find("_video_mux1") != std::string::npos && std::isdigit(static_cast<unsigned char>(n[0]))) return n;
    }
    return std::string();
  };
  ASSERT_TRUE(unit_test::wait_until([&] { return !kept().empty(); }, 30000));
  // Start the copy, delete the folder being copied, start the copy again and
  // read the copy reply, each request right after the last reply. The folder counts as busy from the moment the copy is accepted.
  std::vector<std::vector<uint8_t>> r;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"9", "none"}, {"7", "name", "fold1"}, {"9", "none"}, {"10", "none"}})
    r.push_back(ask(args));
  EXPECT_EQ(code_of(r[0], 9), 0);
  EXPECT_EQ(code_of(r[1], 7), 11);
  EXPECT_EQ(code_of(r[2], 9), 13);
  ASSERT_EQ(r[3].size(), 43u);
  EXPECT_EQ(r[3][1], 10);
  EXPECT_EQ(le32(r[3], 5), 1);
  EXPECT_GE(le32(r[3], 9), 0);
  EXPECT_LE(le32(r[3], 9), 100);
  // The folder being copied by its name (not the disk's).
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r[3].data() + 13), strnlen(reinterpret_cast<const char*>(r[3].data() + 13), 30)),
            "fold1");
  EXPECT_EQ(r[3][42], 0);
  EXPECT_TRUE(fs::is_directory("/srv/sda1/fold1")) << ::testing::PrintToString(listing("/srv/sda1"));
  // Done: the copy reply is all zero again and the folder's recording reads as frames.
  EXPECT_TRUE(unit_test::wait_until([] { return le32(ask({"10", "none"}), 5) == 0; }, 120000, 200));
  EXPECT_TRUE(fs::exists("/srv/sda1/fold1/video_mux1.yuv"));
  EXPECT_GE(probe_frames("/srv/sda1/fold1/video_mux1.yuv"), 1);
  EXPECT_EQ(code({"7", "name", "fold1"}), 0);
  EXPECT_FALSE(fs::exists("/srv/sda1/fold1"));
}

// The disk unmounted, its empty mount-point folder left behind.
TEST_F(QuorrilProgram, DiskUnmounted) {
  cmdr_opts q{CMDR_QUIET};
  ASSERT_EQ(cmdr_run({"umount", kDisk}, q), 0);
  ASSERT_TRUE(fs::is_directory(kDisk));
  fs::create_directories(std::string(kDisk) + "/fold1");
  const status_t s = status();
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(s.freeMG, 0);
  EXPECT_EQ(ask({"10", "none"}).size(), 43u);
  auto r = ask({"5", "none"});
  ASSERT_EQ(r.size(), 10u);
  EXPECT_EQ(r[5], 3);
  r = ask({"6", "int", "0"});
  ASSERT_EQ(r.size(), 42u);
  EXPECT_EQ(r[5], 3);
  EXPECT_EQ(code({"7", "name", "fold1"}), 3);
  EXPECT_TRUE(fs::is_directory(std::string(kDisk) + "/fold1"));
  EXPECT_EQ(code({"1", "int", "30"}), 3);
  EXPECT_EQ(save(1, 0, "lin", ""), 3);
  EXPECT_FALSE(fs::exists(std::string(kDisk) + "/lin"));
}

// Under a root prefix longer than the record's root field, commands back to
// back from one station: a save and a pause within one frame time (a quarter
// of a second here) are both carried out, in order, and every answer and
// status follows the state the station has just set.
TEST_F(QuorrilProgramLongRoot, SaveThenPauseBothCarriedOutAndAnswersFollowTheState) {
  ASSERT_EQ(code({"1", "int", "30"}), 0);
  EXPECT_EQ(status().rec_stat, 1);
  ASSERT_TRUE(unit_test::wait_until([] { return yuv_bytes("/srv/sda1/mux1") >= 3 * 1280 * 720 * 2; }, 60000));

  ASSERT_EQ(save(0, 0, "fold1", "a"), 0);
  struct step {
    const char* what;
    std::vector<std::string> args;
    int code;
    int rec_stat, is_pause;  // the status right after
  };
  const step steps[] = {
      {"pause right after the save", {"3", "int", "1"}, 0, 1, 1},
      {"pause again", {"3", "int", "1"}, 8, 1, 1},
      {"resume", {"3", "int", "2"}, 0, 1, 0},
      {"resume again", {"3", "int", "2"}, 2, 1, 0},
      {"pause", {"3", "int", "1"}, 0, 1, 1},
      {"resume", {"3", "int", "2"}, 0, 1, 0},
      {"stop", {"3", "int", "0"}, 0, 0, 0},
      {"stop again", {"3", "int", "0"}, 8, 0, 0},
      {"pause when stopped", {"3", "int", "1"}, 8, 0, 0},
  };
  for (const step& st : steps) {
    EXPECT_EQ(code(st.args), st.code) << st.what;
    const status_t now = status();
    EXPECT_EQ(now.rec_stat, st.rec_stat) << st.what;
    EXPECT_EQ(now.is_pause, st.is_pause) << st.what;
  }
  // The save kept the cyclic stretch in its folder as pictures ffprobe reads.
  EXPECT_EQ(slurp("/srv/sda1/fold1/ID.txt"), "1\n");
  EXPECT_TRUE(unit_test::wait_until([] { return !first_yuv("/srv/sda1/fold1").empty(); }, 60000))
      << ::testing::PrintToString(listing("/srv/sda1/fold1"));
  const std::string kept = first_yuv("/srv/sda1/fold1");
  if (!kept.empty()) {
    EXPECT_GE(probe_frames(kept), 1) << kept;
  }
  // Nothing was written to the root the prefix stands for.
  EXPECT_FALSE(fs::exists("/sda1/mux1"));
}

}  // namespace
