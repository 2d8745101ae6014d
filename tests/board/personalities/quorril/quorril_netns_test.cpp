// The Quorril personality in-process: its UDP control on port 2020 in a
// private network namespace against the python3 station, over a scripted
// media library (raw recorder state, busy files, copies) and a 1 GiB ext4
// loop image mounted as the USB disk under the short root "/srv" in a private
// mount namespace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "cfg_records.h"
#include "cmd_runner.h"
#include "qbxr_cfg.h"
#include "quorril/quorril.h"
#include "quorril_station.h"
#include "storage_test_util.h"
#include "unit_test_support.h"
#include "unit_wait.h"
#include "vexa_control.h"

extern char** environ;
namespace fs = std::filesystem;

namespace {

constexpr const char* kRoot = "/srv";
constexpr const char* kDisk = "/srv/sda1";

// ---- scripted media library -------------------------------------------------
struct channel_t {
  int param = 0;
  int state = 0;  // 1 cyclic, 2 linear
  int paused = 0;
  record_params_t rec{};
  video_capture_params_t cap{};
};
struct media_t {
  std::mutex m;
  std::map<int, channel_t> streams;  // id -> channel
  std::vector<std::string> log;      // "open P", "set ID CODE", "ctl ID CODE [event]"
  raw_busy_files_t busy;
  int online = 0;
  int copy_state = 0;
  std::string copy_name;
  int start_result = 0;
  int lagging = 0;  // a stream that has not applied its events yet (0: none)
};
media_t g_media;

void note(const std::string& s) { g_media.log.push_back(s); }

int fake_open(const stream_open_params_t* p, int* id) {
  std::lock_guard<std::mutex> g(g_media.m);
  const int n = static_cast<int>(g_media.streams.size()) + 1;
  g_media.streams[n].param = p->param;
  *id = n;
  note("open " + std::to_string(p->param));
  return 0;
}

int fake_set(int id, int code, ...) {
  va_list ap;
  va_start(ap, code);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  std::lock_guard<std::mutex> g(g_media.m);
  note("set " + std::to_string(id) + " " + std::to_string(code));
  if (code == VEXA_REC_RECORD) std::memcpy(&g_media.streams[id].rec, arg, sizeof(record_params_t));
  if (code == VEXA_REC_VIDEO_CAPTURE) std::memcpy(&g_media.streams[id].cap, arg, sizeof(video_capture_params_t));
  return 0;
}

int fake_control(int id, int code, ...) {
  va_list ap;
  va_start(ap, code);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  std::lock_guard<std::mutex> g(g_media.m);
  channel_t& c = g_media.streams[id];
  switch (code) {
    case LIVE_CTRL_START:
      note("ctl " + std::to_string(id) + " 101 " + std::to_string(reinterpret_cast<uintptr_t>(arg)));
      if (g_media.start_result == 0) c.state = c.rec.raw_cyclic ? 1 : 2;
      return g_media.start_result;
    case LIVE_CTRL_RAW_EVENT: {
      const auto* e = static_cast<const raw_event_params_t*>(arg);
      note("ctl " + std::to_string(id) + " 132 " + std::to_string(e->event_id) + " " + e->dir + " " +
           std::to_string(e->seconds));
      if (id == g_media.lagging) return 0;
      switch (e->event_id) {
        case QRL_EV_STOP: c.state = 0; c.paused = 0; break;
        case QRL_EV_START_CYCLIC: c.state = 1; break;
        case QRL_EV_START_LINEAR: c.state = 2; break;
        case QRL_EV_STOP_KEEP: c.state = 0; break;
        case QRL_EV_PAUSE: c.paused = 1; break;
        case QRL_EV_RESUME: c.paused = 0; break;
        default: break;
      }
      return 0;
    }
    case LIVE_CTRL_RAW_MULTI_PLAYER:
      note("ctl " + std::to_string(id) + " 133 " + std::to_string(reinterpret_cast<intptr_t>(arg)));
      return 0;
    case LIVE_CTRL_RAW_GET_STATE: {
      auto* r = static_cast<raw_state_reply_t*>(arg);
      std::memset(r, 0, sizeof *r);
      r->words[0] = c.state;
      r->words[1] = c.paused;
      r->words[2] = g_media.copy_state ? 1 : 0;
      r->words[8] = g_media.online;
      return 0;
    }
    case LIVE_CTRL_RAW_BUSY_FILES:
      *static_cast<raw_busy_files_t*>(arg) = g_media.busy;
      return 0;
    case LIVE_CTRL_RAW_ONLINE_COPY:
      g_media.online = static_cast<int>(reinterpret_cast<intptr_t>(arg));
      note("ctl " + std::to_string(id) + " 140 " + std::to_string(g_media.online));
      return 0;
    case LIVE_CTRL_RAW_OFFLINE_COPY:
      note(std::string("ctl ") + std::to_string(id) + " 141 " + static_cast<const char*>(arg));
      g_media.copy_state = 1;
      g_media.copy_name = "fold1";
      return 0;
    case LIVE_CTRL_RAW_COPY_STATUS: {
      auto* r = static_cast<raw_copy_status_reply_t*>(arg);
      std::memset(r, 0, sizeof *r);
      r->words[0] = g_media.copy_state;
      r->words[1] = g_media.copy_state ? 40 : 0;
      std::strncpy(r->text, g_media.copy_name.c_str(), sizeof r->text - 1);
      return 0;
    }
    default:
      return -1;
  }
}

const vexaapi_t* fake_api() {
  static vexaapi_t t = [] {
    vexaapi_t a{};
    a.StreamOpen = fake_open;
    a.Set = fake_set;
    a.Control = fake_control;
    return a;
  }();
  return &t;
}

std::atomic<int> g_camera_present{1};
std::atomic<int> g_second_camera{0};  // camera 51, on channel 1
int fake_cam(int camera, cam_info_t* info) {
  *info = cam_info_t{};
  info->id = camera;
  if (camera != 0 && !(camera == 51 && g_second_camera.load())) return -1;
  info->present = g_camera_present.load();
  info->width = 1280;
  info->height = 720;
  return 0;
}
const quorril_board_t kFakeBoard = {fake_api, fake_cam};

// ---- the station ------------------------------------------------------------------
using quorril_test::code_of;
using quorril_test::datagram_hex;
using quorril_test::station_t;
station_t* g_station = nullptr;

std::vector<uint8_t> station(const std::vector<std::string>& args) { return g_station->ask(args); }

int cmd_int(int command, int value) { return code_of(station({std::to_string(command), "int", std::to_string(value)}), command); }
int cmd_none(int command) { return code_of(station({std::to_string(command), "none"}), command); }
int cmd_name(int command, const std::string& n) { return code_of(station({std::to_string(command), "name", n}), command); }
int save(int task, int option, const std::string& n, const std::string& text) {
  return code_of(station({"2", "save", std::to_string(task), std::to_string(option), n, text}), 2);
}
int32_t i32(const std::vector<uint8_t>& r, size_t off) {
  int32_t v = 0;
  if (off + 4 <= r.size()) std::memcpy(&v, r.data() + off, 4);
  return v;
}
// The status reply's fields, read out of the packed record.
struct status_view {
  int command, length, rec_stat, is_pause, bg_tasks, active, freeMG, online_copy, auto_delete;
};
status_view status() {
  const auto r = station({"4", "none"});
  recorder_stateus_t s{};
  EXPECT_EQ(r.size(), sizeof s);
  if (r.size() == sizeof s) std::memcpy(&s, r.data(), sizeof s);
  return {s.hdr.command, s.hdr.length, s.rec_stat, s.is_pause, s.bg_tasks, s.active, s.freeMG, s.online_copy,
          s.auto_delete};
}

std::string slurp(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}
std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}
std::vector<std::string> media_log() {
  std::lock_guard<std::mutex> g(g_media.m);
  return g_media.log;
}
void clear_media_log() {
  std::lock_guard<std::mutex> g(g_media.m);
  g_media.log.clear();
}

class Quorril : public ::testing::Test {
 protected:
  void SetUp() override {
    UNIT_REQUIRE_NETNS();
    std::string why;
    if (::access(quorril_test::kPython, X_OK) != 0) GTEST_SKIP() << quorril_test::kPython << " missing";
    if (!st::have_tools({"losetup", "sfdisk", "mkfs.ext4", "blkid"}, &why)) GTEST_SKIP() << why;
    if (!st::private_mounts(&why)) GTEST_SKIP() << why;
    ASSERT_EQ(::mount("tmpfs", kRoot, "tmpfs", 0, "size=64m"), 0) << std::strerror(errno);
    ::setenv("UNIT_ROOT", kRoot, 1);
    st::link_unit("/etc/mtab", "/proc/self/mounts");
    img_ = std::make_unique<st::DiskImage>(1024, std::vector<std::pair<uint64_t, uint64_t>>{{2048, 2048 * 1020}});
    if (!img_->ok()) GTEST_SKIP() << img_->why();
    img_->link_disk("sda");
    cmdr_opts q{CMDR_QUIET};
    ASSERT_EQ(cmdr_run({"mkfs.ext4", "-q", "-F", img_->part(1)}, q), 0);
    fs::create_directories(kDisk);
    ASSERT_EQ(cmdr_run({"mount", img_->part(1), kDisk}, q), 0);
    fs::remove_all(std::string(kDisk) + "/lost+found");

    fs::create_directories("/srv/management");
    std::ofstream("/srv/management/qbrx_1.cfg") << "qbrx = {};\n";
    cfg_ = std::make_unique<qbxr_cfg>();
    cfg_->read_cfg();
    ex_qbrx_cfg = cfg_.get();
    for (int n = 0; n < QUORRIL_CHANNELS; ++n) cfg_->at<streaming_channel>(SLOT_streaming_channel + n)->video_uuid = n == 0 ? 0 : 50 + n;
    cfg_->at<video_frame_rate>(SLOT_video_frame_rate)->time_laps = 4;
    cfg_->at<quorril_params>(SLOT_quorril_params)->multy_player = 7;
    quorril_set_board(&kFakeBoard);
    g_station = &station_;
  }
  void start() {
    quorril_start_app();
    ASSERT_TRUE(unit_test::wait_until([] { return unit_test::udp_port_bound(QUORRIL_PORT); }));
  }
  void TearDown() override {
    station_.close();
    g_station = nullptr;
    quorril_stop_app();
    ex_qbrx_cfg = nullptr;
    if (fs::exists(kDisk)) st::unmount_below(kRoot);
  }
  std::unique_ptr<st::DiskImage> img_;
  std::unique_ptr<qbxr_cfg> cfg_;
  station_t station_;
};

TEST_F(Quorril, CyclicRecordingSaveFoldersAndCopies) {
  start();
  // Start cyclic recording: one channel opened, capture and record written, start mask 0x20.
  EXPECT_EQ(cmd_int(QUORRIL_CMD_START_CYCLIC, 30), 0);
  {
    std::lock_guard<std::mutex> g(g_media.m);
    ASSERT_EQ(g_media.streams.count(1), 1u);
    const record_params_t& rp = g_media.streams[1].rec;
    EXPECT_STREQ(rp.root, "/sda1");  // the board's path: the library adds the root prefix
    EXPECT_EQ(rp.protocol, 1);
    EXPECT_EQ(rp.raw_cyclic, 1);
    EXPECT_EQ(rp.raw_cyclic_sec, 30);
    // The capture record: the camera's size, one frame per 250 ms (time_laps 4), mode value 5.
    const video_capture_params_t& vc = g_media.streams[1].cap;
    EXPECT_EQ(vc.width, 1280);
    EXPECT_EQ(vc.height, 720);
    EXPECT_EQ(vc.interval_ms, 250);
    EXPECT_EQ(vc.buf_count, 5);
  }
  EXPECT_EQ(media_log(), (std::vector<std::string>{"open 0", "set 1 5", "set 1 0", "ctl 1 101 32"}));
  status_view s = status();
  EXPECT_EQ(s.command, 4);
  EXPECT_EQ(s.length, 28);
  EXPECT_EQ(s.rec_stat, 1);
  EXPECT_EQ(s.active, 1);
  struct statvfs v{};
  ASSERT_EQ(::statvfs(kDisk, &v), 0);
  const int64_t free_mib = static_cast<int64_t>(v.f_bavail) * v.f_frsize / 1024 >> 10;
  EXPECT_NEAR(s.freeMG, free_mib, 1);
  EXPECT_EQ(cmd_int(QUORRIL_CMD_START_CYCLIC, 30), 6);
  EXPECT_EQ(save(1, 0, "lin", "x"), 6);  // refused before the recorder is touched
  EXPECT_FALSE(fs::exists("/srv/sda1/lin"));

  // Save from the cyclic recording into "fold1".
  clear_media_log();
  EXPECT_EQ(save(0, 0, "fold1", "a,b"), 0);
  EXPECT_EQ(media_log(), (std::vector<std::string>{"ctl 1 133 7", "ctl 1 132 5 fold1 30"}));
  EXPECT_EQ(slurp("/srv/sda1/fold1/ID.txt"), "1\n");
  EXPECT_EQ(slurp("/srv/sda1/fold1/app_data.csv"), "a,b\n");
  clear_media_log();
  EXPECT_EQ(save(0, 0, "fold1", "again"), 9);
  EXPECT_TRUE(media_log() == std::vector<std::string>{"ctl 1 133 7"});  // no event
  EXPECT_EQ(slurp("/srv/sda1/fold1/app_data.csv"), "a,b\n");
  EXPECT_EQ(save(0, 2, "fold2", ""), 2);

  // Names that are not one folder under the root.
  const auto before = listing(kDisk);
  EXPECT_EQ(save(0, 0, "..", "x"), 2);
  EXPECT_EQ(save(0, 0, ".", "x"), 2);
  EXPECT_EQ(save(0, 0, "a/b", "x"), 2);
  EXPECT_EQ(save(1, 0, "../srv", "x"), 2);
  EXPECT_EQ(code_of(station({"2", "hex", "0000" + std::string(60, '4')}), 2), 2);  // 30 bytes, no zero
  EXPECT_EQ(cmd_name(QUORRIL_CMD_DELETE_DIRECTORY, ".."), 2);
  EXPECT_EQ(code_of(station({"7", "hex", std::string(60, '4')}), 7), 2);
  EXPECT_EQ(listing(kDisk), before);

  // Folder list: a plain file is listed, not counted; "mux" folders neither.
  std::ofstream("/srv/sda1/zz_note.txt") << "n";
  fs::create_directories("/srv/sda1/mux1");
  std::ofstream("/srv/sda1/fold1/clip.yuv") << std::string(5000, 'y');
  auto r = station({"5", "none"});
  ASSERT_EQ(r.size(), 10u);
  EXPECT_EQ(r[5], 0);
  EXPECT_EQ(i32(r, 6), 1);
  r = station({"6", "int", "0"});
  ASSERT_EQ(r.size(), 42u);
  EXPECT_EQ(r[5], 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(r.data() + 6), "fold1");
  EXPECT_EQ(r[36], 0);
  uint64_t sum = 0;
  for (const auto& e : fs::recursive_directory_iterator("/srv/sda1/fold1"))
    if (e.is_regular_file()) sum += e.file_size();
  EXPECT_EQ(i32(r, 38), static_cast<int32_t>(sum >> 10));
  EXPECT_EQ(station({"6", "int", "1"})[5], 0);  // the plain file
  EXPECT_EQ(station({"6", "int", "5"})[5], 12);
  EXPECT_EQ(station({"6", "int", "-1"})[5], 12);

  // Pause, resume, stop.
  EXPECT_EQ(cmd_int(QUORRIL_CMD_EVENT, 1), 0);
  EXPECT_EQ(status().is_pause, 1);
  EXPECT_EQ(cmd_int(QUORRIL_CMD_EVENT, 1), 8);
  EXPECT_EQ(cmd_int(QUORRIL_CMD_EVENT, 2), 0);
  EXPECT_EQ(cmd_int(QUORRIL_CMD_EVENT, 2), 2);
  EXPECT_EQ(cmd_int(QUORRIL_CMD_EVENT, 9), 2);
  EXPECT_EQ(cmd_int(QUORRIL_CMD_EVENT, 0), 0);
  EXPECT_EQ(status().rec_stat, 0);
  EXPECT_EQ(cmd_int(QUORRIL_CMD_EVENT, 0), 8);
  EXPECT_EQ(save(0, 0, "fold3", ""), 8);

  // Option 1 saves and ends cyclic recording.
  EXPECT_EQ(cmd_int(QUORRIL_CMD_START_CYCLIC, 20), 0);
  EXPECT_EQ(save(0, 1, "fold2", "c"), 0);
  EXPECT_EQ(status().rec_stat, 0);
  EXPECT_EQ(slurp("/srv/sda1/fold2/ID.txt"), "2\n");

  // Record into a new folder.
  EXPECT_EQ(save(1, 0, "lin", "l"), 0);
  EXPECT_EQ(status().rec_stat, 2);
  EXPECT_EQ(slurp("/srv/sda1/lin/ID.txt"), "3\n");
  EXPECT_EQ(cmd_int(QUORRIL_CMD_OFFLINE_COPY, 0), 6);
  EXPECT_EQ(cmd_int(QUORRIL_CMD_EVENT, 0), 0);

  // Delete: gone with its id; again 10; busy 11; empty name 10.
  EXPECT_EQ(cmd_name(QUORRIL_CMD_DELETE_DIRECTORY, "fold1"), 0);
  EXPECT_FALSE(fs::exists("/srv/sda1/fold1"));
  {
    std::lock_guard<std::mutex> g(list_mutex);
    for (const auto& [id, p] : id_list) EXPECT_NE(p, "/srv/sda1/fold1");
  }
  EXPECT_EQ(cmd_name(QUORRIL_CMD_DELETE_DIRECTORY, "fold1"), 10);
  EXPECT_EQ(cmd_name(QUORRIL_CMD_DELETE_DIRECTORY, ""), 10);
  {
    std::lock_guard<std::mutex> g(g_media.m);
    g_media.busy["/srv/sda1/fold2/a.yuv"] = FileData{30, 120};
  }
  EXPECT_EQ(cmd_name(QUORRIL_CMD_DELETE_DIRECTORY, "fold2"), 11);
  EXPECT_TRUE(fs::exists("/srv/sda1/fold2"));
  r = station({"6", "int", "0"});
  EXPECT_STREQ(reinterpret_cast<const char*>(r.data() + 6), "fold2");
  EXPECT_EQ(r[36], 1);
  EXPECT_EQ(r[37], 25);

  // Copies.
  EXPECT_EQ(cmd_int(QUORRIL_CMD_SET_ONLINE_COPY, 1), 0);
  EXPECT_EQ(status().online_copy, 1);
  EXPECT_EQ(cmd_int(QUORRIL_CMD_SET_ONLINE_COPY, 2), 2);
  r = station({"10", "none"});
  ASSERT_EQ(r.size(), 43u);
  EXPECT_EQ(std::vector<uint8_t>(r.begin() + 5, r.end()), std::vector<uint8_t>(38, 0));
  EXPECT_EQ(cmd_none(QUORRIL_CMD_OFFLINE_COPY), 0);
  EXPECT_EQ(cmd_none(QUORRIL_CMD_OFFLINE_COPY), 13);
  r = station({"10", "none"});
  ASSERT_EQ(r.size(), 43u);
  EXPECT_EQ(i32(r, 5), 1);
  EXPECT_EQ(i32(r, 9), 40);
  EXPECT_STREQ(reinterpret_cast<const char*>(r.data() + 13), "fold1");
  EXPECT_EQ(r[42], 0);

  // Auto-delete mode toggles only.
  EXPECT_EQ(cmd_int(QUORRIL_CMD_SET_AUTO_DELETE_MODE, 0), 2);
  EXPECT_EQ(cmd_int(QUORRIL_CMD_SET_AUTO_DELETE_MODE, 1), 0);
  EXPECT_EQ(status().auto_delete, 1);
  EXPECT_EQ(cmd_int(QUORRIL_CMD_SET_AUTO_DELETE_MODE, 1), 2);
  EXPECT_EQ(cmd_int(QUORRIL_CMD_SET_AUTO_DELETE_MODE, 7), 2);
  EXPECT_EQ(cmd_int(QUORRIL_CMD_SET_AUTO_DELETE_MODE, 0), 0);
}

// Two cameras recording, the second channel slower to apply its events:
// the pause of the first counts, so a second pause is refused and a resume
// reaches both.
TEST_F(Quorril, PauseStateOfAnyRecordingChannel) {
  g_second_camera.store(1);
  start();
  ASSERT_EQ(cmd_int(QUORRIL_CMD_START_CYCLIC, 30), 0);
  ASSERT_EQ(status().active, 3);
  {
    std::lock_guard<std::mutex> g(g_media.m);
    g_media.lagging = 2;  // the stream of channel 1
  }
  EXPECT_EQ(cmd_int(QUORRIL_CMD_EVENT, 1), 0);
  EXPECT_EQ(status().is_pause, 1);
  EXPECT_EQ(cmd_int(QUORRIL_CMD_EVENT, 1), 8);
  clear_media_log();
  EXPECT_EQ(cmd_int(QUORRIL_CMD_EVENT, 2), 0);
  EXPECT_EQ(media_log(), (std::vector<std::string>{"ctl 1 132 7  0", "ctl 2 132 7  0"}));
  EXPECT_EQ(status().is_pause, 0);
  g_second_camera.store(0);
}

TEST_F(Quorril, FramingFaults) {
  start();
  // Every byte of header and payload counts in the checksum: a sum over the
  // header alone, or one off, is refused with 2 and nothing is carried out.
  const std::vector<uint8_t> copy_on{1, 0, 0, 0}, cycle30{30, 0, 0, 0};
  struct row {
    const char* what;
    std::vector<std::string> args;
    int command;
  };
  const row refused[] = {
      {"status, sum one off", {"4", "--bad-sum", "none"}, 4},
      {"start, sum one off", {"1", "--bad-sum", "int", "30"}, 1},
      {"start, sum over the header only", {"raw", datagram_hex(1, cycle30, 5)}, 1},
      {"online copy, sum over the header only", {"raw", datagram_hex(8, copy_on, 5)}, 8},
      {"command 0", {"0", "none"}, 0},
      {"command 12", {"12", "none"}, 12},
      {"command 255", {"255", "none"}, 255},
      // Shorter than a header, and shorter than its length field says.
      {"two bytes", {"raw", "a501"}, 1},
      {"status announcing 10 bytes", {"raw", "a5043b0a00"}, 4},
      {"online copy announcing 4 bytes, 3 sent", {"raw", "a508e80400010000"}, 8},
  };
  for (const row& r : refused) EXPECT_EQ(code_of(station(r.args), r.command), 2) << r.what;
  EXPECT_TRUE(media_log().empty()) << ::testing::PrintToString(media_log());  // not carried out
  {
    std::lock_guard<std::mutex> g(g_media.m);
    EXPECT_EQ(g_media.online, 0);
  }
  // The same message summed over all its bytes is carried out.
  EXPECT_EQ(code_of(station({"raw", datagram_hex(8, copy_on)}), 8), 0);
  std::lock_guard<std::mutex> g(g_media.m);
  EXPECT_EQ(g_media.online, 1);
}

TEST_F(Quorril, NoCameraAndNoDisk) {
  g_camera_present.store(0);
  start();
  EXPECT_EQ(cmd_int(QUORRIL_CMD_START_CYCLIC, 30), 5);
  EXPECT_EQ(cmd_int(QUORRIL_CMD_EVENT, 0), 2);
  EXPECT_EQ(save(0, 0, "f", ""), 1);
  g_camera_present.store(1);
  cmdr_opts q{CMDR_QUIET};
  ASSERT_EQ(cmdr_run({"umount", kDisk}, q), 0);
  const status_view s = status();
  EXPECT_EQ(s.freeMG, 0);
  EXPECT_EQ(station({"10", "none"}).size(), 43u);
  EXPECT_EQ(cmd_int(QUORRIL_CMD_START_CYCLIC, 30), 3);
  EXPECT_EQ(save(1, 0, "f", ""), 3);
  // The empty mount-point folder left behind is no disk: folder commands answer 3.
  ASSERT_TRUE(fs::is_directory(kDisk));
  fs::create_directories(std::string(kDisk) + "/f");
  EXPECT_EQ(station({"5", "none"})[5], 3);
  EXPECT_EQ(station({"6", "int", "0"})[5], 3);
  EXPECT_EQ(cmd_name(QUORRIL_CMD_DELETE_DIRECTORY, "f"), 3);
  EXPECT_TRUE(fs::is_directory(std::string(kDisk) + "/f"));
  fs::remove_all(kDisk);  // the mount point gone too
  EXPECT_EQ(station({"5", "none"})[5], 3);
  EXPECT_EQ(station({"6", "int", "0"})[5], 3);
  EXPECT_EQ(cmd_name(QUORRIL_CMD_DELETE_DIRECTORY, "f"), 3);
}

TEST_F(Quorril, LongRootPrefixStillRecords) {
  // A root prefix longer than the record's 10-byte root field: the field
  // holds the board's own path, and the recording starts.
  ASSERT_EQ(::mount("tmpfs", "/srv/management", "tmpfs", 0, "size=1m"), 0);
  fs::create_directories("/srv/management/longer");
  ASSERT_EQ(::mount("/srv", "/srv/management/longer", nullptr, MS_BIND | MS_REC, nullptr), 0);
  ::setenv("UNIT_ROOT", "/srv/management/longer", 1);
  start();
  EXPECT_EQ(cmd_int(QUORRIL_CMD_START_CYCLIC, 30), 0);
  EXPECT_EQ(media_log(), (std::vector<std::string>{"open 0", "set 1 5", "set 1 0", "ctl 1 101 32"}));
  {
    std::lock_guard<std::mutex> g(g_media.m);
    EXPECT_STREQ(g_media.streams[1].rec.root, "/sda1");
  }
  EXPECT_EQ(status().rec_stat, 1);
  ::setenv("UNIT_ROOT", kRoot, 1);
}

// The recording precondition tests in their order: storage, then an existing
// path, then free space (a save needs more than 499999 kB).
TEST_F(Quorril, RecordingChecksInTheirOrder) {
  quorril_control control;
  const std::string exists = "/srv/sda1/there";
  fs::create_directories(exists);
  const std::string fresh = "/srv/sda1/new";
  EXPECT_EQ(control.is_validate_record(7, fresh), 0);
  // Leave well under 500 MB free.
  struct statvfs v{};
  ASSERT_EQ(::statvfs(kDisk, &v), 0);
  const uint64_t free_bytes = static_cast<uint64_t>(v.f_bavail) * v.f_frsize;
  ASSERT_GT(free_bytes, 600ull << 20);
  const int fd = ::open("/srv/sda1/filler", O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::posix_fallocate(fd, 0, static_cast<off_t>(free_bytes - (300ull << 20))), 0);
  ::close(fd);
  struct row {
    int checks;
    const std::string& path;
    int code;
  } rows[] = {
      {7, exists, 9},  // the path before the space
      {7, fresh, 4},
      {6, fresh, 4},
      {5, fresh, 0},  // no space check asked for
      {5, exists, 9},
      {4, exists, 0},
  };
  for (const row& r : rows) EXPECT_EQ(control.is_validate_record(r.checks, r.path), r.code) << r.checks << " " << r.path;
  cmdr_opts q{CMDR_QUIET};
  ASSERT_EQ(cmdr_run({"umount", kDisk}, q), 0);
  fs::create_directories(exists);  // on the bare mount point now
  EXPECT_EQ(control.is_validate_record(7, exists), 3);  // storage first
  EXPECT_EQ(control.is_validate_record(3, exists), 9);
}

// Ids rebuilt from "ID.txt" and automatic deletion, oldest first, busy kept.
TEST_F(Quorril, IdsFromFilesAndAutomaticDeletion) {
  auto folder = [](const std::string& n, const std::string& id, int mib) {
    fs::create_directories("/srv/sda1/" + n);
    std::ofstream("/srv/sda1/" + n + "/ID.txt") << id;
    std::ofstream("/srv/sda1/" + n + "/v.yuv") << std::string(static_cast<size_t>(mib) << 20, 'v');
  };
  folder("old", "4\n", 30);
  folder("busy", "5\n", 30);
  folder("newer", "6\n", 30);
  folder("junk", "abc\n", 1);
  ASSERT_EQ(initialize_id_list(), 0);
  {
    std::lock_guard<std::mutex> g(list_mutex);
    EXPECT_EQ(id_list, (std::map<int, std::string>{{4, "/srv/sda1/old"}, {5, "/srv/sda1/busy"}, {6, "/srv/sda1/newer"}}));
  }
  {
    std::lock_guard<std::mutex> g(g_media.m);
    g_media.busy["/srv/sda1/busy/v.yuv"] = FileData{1, 2};
  }
  // A threshold that the removal of the oldest folder alone satisfies.
  std::atomic<int> run{1};
  quorril_recorder& rec = quorril_handler_recorder();
  const uint32_t fre = quorril_get_free_memory();
  EXPECT_EQ(auto_delete_pass(rec, fre + 10 * 1024, run), 1);
  EXPECT_FALSE(fs::exists("/srv/sda1/old"));
  EXPECT_TRUE(fs::exists("/srv/sda1/busy"));
  EXPECT_TRUE(fs::exists("/srv/sda1/newer"));
  // The folder being recorded into is never picked, nor a busy one: the turn
  // ends when nothing more can go.
  ASSERT_EQ(rec.start(QRL_EV_SAVE_FILE, "newer", 0), 0);
  recorder_stateus_t st{};
  rec.get_running_status(&st);
  EXPECT_EQ(auto_delete_pass(rec, 0xFFFFFFFFu, run), 0);
  EXPECT_TRUE(fs::exists("/srv/sda1/newer"));
  ASSERT_EQ(rec.event(QRL_EV_STOP, "", 0), 0);
  EXPECT_EQ(auto_delete_pass(rec, 0xFFFFFFFFu, run), 1);
  EXPECT_TRUE(fs::exists("/srv/sda1/busy"));
  EXPECT_FALSE(fs::exists("/srv/sda1/newer"));
  EXPECT_TRUE(fs::exists("/srv/sda1/junk"));
  {
    std::lock_guard<std::mutex> g(list_mutex);
    EXPECT_EQ(id_list, (std::map<int, std::string>{{5, "/srv/sda1/busy"}}));
  }
  // Two folders with one id: the one read last keeps it; a new save takes the next.
  folder("dup1", "9\n", 0);
  folder("dup2", "9\n", 0);
  {
    std::lock_guard<std::mutex> g(list_mutex);
    id_list.clear();
  }
  ASSERT_EQ(initialize_id_list(), 0);
  std::string last;
  for (const auto& e : fs::directory_iterator("/srv/sda1"))
    if (e.path().filename().string().rfind("dup", 0) == 0) last = e.path().string();
  {
    std::lock_guard<std::mutex> g(list_mutex);
    EXPECT_EQ(id_list.at(9), last);
  }
  EXPECT_EQ(rec.save_id("next"), 0);
  EXPECT_EQ(slurp("/srv/sda1/next/ID.txt"), "10\n");
}

// A start after a restart builds the id map from the "ID.txt" files; with
// the mode switched on by the station, the auto-delete thread's turn (30 s,
// shortened through its seam) removes the oldest folders first and skips a
// busy one until its copy ends.
TEST_F(Quorril, AutoDeleteModeRemovesOldestFirstAfterARestart) {
  auto folder = [](const std::string& n, const std::string& id) {
    fs::create_directories("/srv/sda1/" + n);
    std::ofstream("/srv/sda1/" + n + "/ID.txt") << id;
    std::ofstream("/srv/sda1/" + n + "/v.yuv") << std::string(4096, 'v');
  };
  // Names and ids in different orders: the id decides, not the name.
  folder("c_oldest", "3\n");
  folder("a_busy", "4\n");
  folder("b_newer", "7\n");
  folder("dup1", "9\n");
  folder("dup2", "9\n");
  folder("junk", "abc\n");
  // The two folders with one id, in the order the disk lists them.
  std::vector<std::string> dups;
  for (const auto& e : fs::directory_iterator(kDisk))
    if (e.path().filename().string().rfind("dup", 0) == 0) dups.push_back(e.path().filename().string());
  ASSERT_EQ(dups.size(), 2u);
  const std::string dup_first = dups[0], dup_last = dups[1];
  {
    std::lock_guard<std::mutex> g(list_mutex);
    id_list.clear();  // a new process: the map comes from the files alone
  }
  {
    std::lock_guard<std::mutex> g(g_media.m);
    g_media.busy["/srv/sda1/a_busy/v.yuv"] = FileData{2, 8};
  }
  quorril_set_auto_delete_turn_ms(100);
  start();
  {
    std::lock_guard<std::mutex> g(list_mutex);
    EXPECT_EQ(id_list, (std::map<int, std::string>{{3, "/srv/sda1/c_oldest"},
                                                   {4, "/srv/sda1/a_busy"},
                                                   {7, "/srv/sda1/b_newer"},
                                                   {9, "/srv/sda1/" + dup_last}}));
  }
  const int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(in, 0);
  ASSERT_GE(::inotify_add_watch(in, kDisk, IN_DELETE), 0);
  std::vector<std::string> removed;
  auto drain = [&] {
    alignas(inotify_event) char buf[4096];
    for (;;) {
      const ssize_t n = ::read(in, buf, sizeof buf);
      if (n <= 0) return;
      for (ssize_t o = 0; o < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + o);
        if ((ev->mask & IN_ISDIR) && ev->len) removed.push_back(ev->name);
        o += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
  };
  // Nothing goes while the mode is off.
  ::usleep(300 * 1000);
  drain();
  EXPECT_TRUE(removed.empty());

  EXPECT_EQ(cmd_int(QUORRIL_CMD_SET_AUTO_DELETE_MODE, 1), 0);
  EXPECT_TRUE(unit_test::wait_until([&] {
    drain();
    return removed.size() >= 3;
  }, 20000));
  EXPECT_EQ(removed, (std::vector<std::string>{"c_oldest", "b_newer", dup_last}));
  EXPECT_TRUE(fs::exists("/srv/sda1/a_busy/v.yuv"));
  EXPECT_TRUE(fs::exists("/srv/sda1/" + dup_first));  // no id: never picked
  EXPECT_TRUE(fs::exists("/srv/sda1/junk"));
  {
    std::lock_guard<std::mutex> g(list_mutex);
    EXPECT_EQ(id_list, (std::map<int, std::string>{{4, "/srv/sda1/a_busy"}}));
  }
  // Its copy done, the busy folder goes at the next turn.
  {
    std::lock_guard<std::mutex> g(g_media.m);
    g_media.busy.clear();
  }
  EXPECT_TRUE(unit_test::wait_until([] { return !fs::exists("/srv/sda1/a_busy"); }, 20000));
  drain();
  EXPECT_EQ(removed.back(), "a_busy");
  ::close(in);
  quorril_set_auto_delete_turn_ms(0);
}

}  // namespace
