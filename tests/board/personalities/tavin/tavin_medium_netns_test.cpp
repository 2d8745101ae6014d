// The Tavin personality on a recording medium in the whole board program:
// the real qbrx.out with the real media library in this test's private
// network and mount namespaces, an ext4 loop image as the SD card at
// "/sd1", the simulated camera (id 8) on muxes 0 and 1, and the independent
// python3 clients (tavin_medium_client.py, ftp_peer.py), ffprobe and busybox
// ftpput as peers. The root is a tmpfs at "/srv": index base names of the
// recordings hold at most 50 characters.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cfg_records.h"
#include "cmd_runner.h"
#include "qbxr_cfg.h"
#include "storage_test_util.h"
#include "test_peer.h"
#include "unit_test_support.h"
#include "unit_wait.h"
#include "v4l2sim.h"

extern "C" char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kCamera = 8;  // the simulated camera /dev/video5
constexpr int kTcpPort = 5678;
constexpr int kLogPort = 4100;
constexpr const char* kMedium = "/srv/sd1";
constexpr const char* kFtpRoot = "/srv/ftp";
constexpr uint32_t kGuard = 0x3C1B7D4C;  // the board's default guard setting

std::string slurp(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Collects the datagrams sent to the log collector's port.
class LogPort {
 public:
  LogPort() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int big = 8 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kLogPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    reader_ = std::thread([this] {
      char buf[65536];
      while (run_.load()) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) != 1) continue;
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) continue;
        std::lock_guard<std::mutex> g(mu_);
        text_.append(buf, (size_t)n).push_back('\n');
      }
    });
  }
  ~LogPort() {
    run_.store(false);
    reader_.join();
    ::close(fd_);
  }
  bool ok() const { return ok_; }
  std::string text() {
    std::lock_guard<std::mutex> g(mu_);
    return text_;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> run_{true};
  std::thread reader_;
  std::mutex mu_;
  std::string text_;
};

// The lines of a text that contain `what`.
std::string lines_with(const std::string& text, const std::string& what) {
  std::istringstream in(text);
  std::string out;
  for (std::string l; std::getline(in, l);)
    if (l.find(what) != std::string::npos) out += l + "\n";
  return out;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

class TavinMedium : public ::testing::Test {
 protected:
  void SetUp() override {
    UNIT_REQUIRE_NETNS();
    std::string why;
    if (!unit_test::have_tool("python3") || !unit_test::have_tool("ffprobe")) GTEST_SKIP() << "python3 or ffprobe missing";
    if (!st::have_tools({"losetup", "sfdisk", "mkfs.ext4"}, &why)) GTEST_SKIP() << why;
    if (!st::private_mounts(&why)) GTEST_SKIP() << why;
    ASSERT_EQ(::mount("tmpfs", "/srv", "tmpfs", 0, "size=256m"), 0) << std::strerror(errno);
    mounted_ = true;
    ::setenv("UNIT_ROOT", "/srv", 1);
    ASSERT_EQ(v4l2sim_make_default_set(), 0);
    st::link_unit("/etc/mtab", "/proc/self/mounts");
    // 6 GiB, sparse: more than the 5000 MB below which the keep-alive warns.
    img_ = std::make_unique<st::DiskImage>(6144, std::vector<std::pair<uint64_t, uint64_t>>{{2048, 2048 * 6140}});
    if (!img_->ok()) GTEST_SKIP() << img_->why();
    img_->link_disk("mmcblk1");
    cmdr_opts q{CMDR_QUIET};
    ASSERT_EQ(cmdr_run({"mkfs.ext4", "-q", "-F", img_->part(1)}, q), 0);
    fs::create_directories(kMedium);
    ASSERT_EQ(cmdr_run({"mount", img_->part(1), kMedium}, q), 0);
    fs::remove_all(std::string(kMedium) + "/lost+found");
    fs::create_directories("/srv/management");
    fs::create_directories(kFtpRoot);
    fs::create_directories("/srv/bin");
    fs::create_symlink("/usr/bin/busybox", "/srv/bin/ftpput");
    std::ofstream("/srv/management/APP_RUN") << "QUAD_DVR";
    std::ofstream("/srv/management/qbrx_1.cfg") << "";
    fs::create_symlink(VEXADVR_PATH, "/srv/libvexadvr.so");
    framemem_ = "qbrx_tavin_test_" + std::to_string(::getpid());
  }
  void TearDown() override {
    stop_program();
    unit_test::stop_peer(ftp_);
    if (!framemem_.empty()) ::shm_unlink(("/" + framemem_).c_str());
    if (mounted_) st::unmount_below("/srv");
  }

  // Settings: muxes 0 and 1 on the simulated camera, mux 2 on a camera id
  // that does not exist; indexes on; H.264.
  void configure(int new_tavin = 1) {
    qbxr_cfg cfg;
    cfg.read_cfg();
    for (int m = 0; m < 8; ++m) {
      auto* ch = cfg.at<streaming_channel>(SLOT_streaming_channel + m);
      ch->video_uuid = m <= 1 ? kCamera : m == 2 ? 99 : -1;
      ch->audio_src = -1;
      ch->data_src = data_src_[m];
      ch->auto_activ = 0;
      ASSERT_EQ(ch->Write(), 0);
      auto* rm = cfg.at<record_mode>(SLOT_record_mode + m);
      rm->index_mode = 1;
      rm->protocol = 0;
      rm->split_mode = 0;
      ASSERT_EQ(rm->Write(), 0);
      auto* vec = cfg.at<video_extended_codec>(SLOT_video_extended_codec + m);
      vec->codec = 1;
      ASSERT_EQ(vec->Write(), 0);
    }
    for (int s = 0; s < 4; ++s) {
      auto* ds = cfg.at<data_source>(SLOT_data_source + s);
      ds->source_type = s == 1 ? 1 : 0;  // source 1: multicast
      ds->ip = s == 1 ? "239.5.5.5" : "";
      ds->net_protocol = 0;
      ds->port = 7000 + s;
      ds->record_opt = 0x03;
      ASSERT_EQ(ds->Write(), 0);
    }
    auto* qs = cfg.at<quad_setup>(SLOT_quad_setup);
    qs->TCP_server_port = kTcpPort;
    qs->UDP_server_port = 0;
    qs->camera_src = 0;
    qs->auto_delete = 0;
    qs->new_tavin = new_tavin;
    qs->telemetry_ip = "0.0.0.0";
    qs->telemetry_port = 7070;
    ASSERT_EQ(qs->Write(), 0);
    auto* cam = cfg.at<camera_setup>(SLOT_camera_setup);
    cam->csi1 = 0;
    cam->csi2 = 0;
    ASSERT_EQ(cam->Write(), 0);
  }

  void start_program() {
    const std::string path = std::string("PATH=/srv/bin:") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin");
    pid_ = unit_test::spawn_program(QBRX_PATH,
                                    {"UNIT_CMD_LOG=/srv/cmd.log", "UNIT_CMD_DRY=1", "UNIT_CMD_REAL=ftpput",
                                     "UNIT_FRAMEMEM=" + framemem_, path},
                                    "/srv", "/srv/stdout.txt", "/srv/stderr.txt");
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(unit_test::wait_until([&] { return serves(); }, 90000)) << slurp("/srv/stderr.txt");
  }
  void stop_program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      const int st = unit_test::wait_program(pid_, 60000);
      const std::string e = slurp("/srv/stderr.txt");
      const size_t asan = e.find("ERROR: AddressSanitizer");
      EXPECT_EQ(st, 0) << (asan != std::string::npos ? e.substr(asan, 12000) : e.substr(e.size() > 4000 ? e.size() - 4000 : 0));
      unit_test::kill_program(pid_);
    }
  }
  static bool serves() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kTcpPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }
  // Runs a python3 script of this folder; its exit status (-1 past ms).
  static int python(const std::string& script, const std::vector<std::string>& args, int ms = 180000,
                    pid_t* background = nullptr) {
    std::vector<std::string> all = {"python3", std::string(UNIT_TEST_DIR) + "/" + script};
    all.insert(all.end(), args.begin(), args.end());
    pid_t pid = unit_test::start_peer(all);
    if (pid < 0) return -1;
    if (background) {
      *background = pid;
      return 0;
    }
    const int rc = unit_test::wait_peer(pid, ms);
    unit_test::stop_peer(pid);
    return rc;
  }
  int client(const std::vector<std::string>& args, int ms = 180000) {
    return python("tavin_medium_client.py", args, ms);
  }
  void start_ftp() {
    ASSERT_EQ(python("ftp_peer.py", {kFtpRoot, "record", "record", "21", "/srv/ftp_ready"}, 0, &ftp_), 0);
    ASSERT_TRUE(unit_test::wait_until([&] { return fs::exists("/srv/ftp_ready") || unit_test::wait_peer(ftp_, 0) >= 0; },
                                      unit_test::kPeerStartMs) &&
                fs::exists("/srv/ftp_ready"))
        << "the FTP peer ended before it listened";
  }
  std::string cmd_log() { return slurp("/srv/cmd.log"); }

  int32_t data_src_[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
  std::unique_ptr<st::DiskImage> img_;
  pid_t pid_ = -1;
  pid_t ftp_ = -1;
  std::string framemem_;
  bool mounted_ = false;
};

// A recording of muxes 0 and 1 (mux 2's camera does not exist): refusals,
// the acknowledgement entries, the fixed-size replies, the files on the
// medium read by ffprobe, the list files read by python; the display of
// camera_src started with the first message.
TEST_F(TavinMedium, RecordingListFilesPlaybackStreamingExportDeleteAndFormat) {
  LogPort logs;
  ASSERT_TRUE(logs.ok());
  configure();
  start_program();
  ASSERT_EQ(client({"record", "127.0.0.1", std::to_string(kTcpPort), kMedium, "5"}), 0) << slurp("/srv/stderr.txt");
  EXPECT_TRUE(unit_test::wait_until([] { return fs::exists("/srv/var/run/display/card1.png"); }, 20000));
  for (const char* mux : {"mux1", "mux2"}) {
    std::string ts;
    for (const auto& e : fs::directory_iterator(std::string(kMedium) + "/" + mux))
      if (e.path().extension() == ".ts") ts = e.path().string();
    ASSERT_FALSE(ts.empty()) << mux;
    EXPECT_TRUE(fs::exists(ts.substr(0, ts.size() - 3) + ".sdx")) << ts;
    std::string out;
    cmdr_opts cap;
    cap.flags = CMDR_CAPTURE | CMDR_MERGE_ERR;
    cap.out = &out;
    ASSERT_EQ(cmdr_run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name:format=duration", "-of",
                        "csv=p=0", ts}, cap), 0) << out;
    EXPECT_NE(out.find("h264"), std::string::npos) << out;
    const size_t nl = out.rfind('\n', out.size() - 2);
    const double seconds = std::atof(out.c_str() + (nl == std::string::npos ? 0 : nl + 1));
    EXPECT_GT(seconds, 3.0) << out;
    EXPECT_LT(seconds, 8.0) << out;
  }

  // Record 2, long enough for the playback rows.
  ASSERT_EQ(client({"more", "127.0.0.1", std::to_string(kTcpPort), "14"}), 0);
  EXPECT_EQ(client({"list", kMedium, "2"}), 0);
  EXPECT_EQ(client({"play", "127.0.0.1", std::to_string(kTcpPort), "2"}), 0) << lines_with(logs.text(), "lay");
  EXPECT_EQ(client({"stream", "127.0.0.1", std::to_string(kTcpPort)}), 0);

  start_ftp();
  EXPECT_EQ(client({"export", "127.0.0.1", std::to_string(kTcpPort), kFtpRoot, kMedium}), 0);
  EXPECT_TRUE(unit_test::wait_until(
      [&] { return logs.text().find("ERROR: export to 127.0.0.1, file 1_nothere/") != std::string::npos; }, 30000))
      << logs.text();
  for (const std::string& where : {logs.text(), slurp("/srv/stderr.txt"), slurp("/srv/stdout.txt"), cmd_log()})
    EXPECT_EQ(where.find("-precord"), std::string::npos) << "the FTP password shows";

  EXPECT_EQ(client({"delete", "127.0.0.1", std::to_string(kTcpPort), kMedium}), 0);
  EXPECT_TRUE(unit_test::wait_until([&] { return cmd_log().find("date -s 2024.01.02-03:04:05\n") != std::string::npos; },
                                    10000)) << cmd_log();
  // Types 2 and 3 go to the board core's format (its commands only logged
  // here) and are waited for; type 1 empties the folders and the list.
  EXPECT_EQ(client({"format", "127.0.0.1", std::to_string(kTcpPort), kMedium, std::to_string(kGuard)}), 0);
  EXPECT_NE(logs.text().find("Format device ended"), std::string::npos);
  EXPECT_NE(logs.text().find("Wipe device ended"), std::string::npos);
}

// The list files across a kill -9 in the middle of a recording, a damaged
// first copy and recordings whose files are gone; the directory pages; the
// medium watch of the keep-alive with the card in place and pulled.
TEST_F(TavinMedium, ListFilesSurviveKillDamageAndAPulledCard) {
  configure();
  start_program();
  const std::string port = std::to_string(kTcpPort);
  EXPECT_EQ(client({"empty", kMedium}), 0) << "the empty list as saved at start-up";
  ASSERT_EQ(client({"more", "127.0.0.1", port, "2"}), 0);  // record 1: mux 0 only
  ASSERT_EQ(client({"start", "127.0.0.1", port}), 0);      // record 2: muxes 0 and 1, never stopped
  auto index_bytes = [] {
    uintmax_t n = 0;
    for (const auto& e : fs::directory_iterator(std::string(kMedium) + "/mux2"))
      if (e.path().extension() == ".sdx") n = fs::file_size(e.path());
    return n;
  };
  ASSERT_TRUE(unit_test::wait_until([&] { return index_bytes() >= 3 * 16; }, 30000));
  ::kill(pid_, SIGKILL);
  ASSERT_GE(unit_test::wait_program(pid_, 20000), 0);
  EXPECT_EQ(client({"ids", kMedium, "1"}), 0) << "a running recording is listed only once stopped";

  start_program();
  EXPECT_EQ(client({"ids", kMedium, "1", "2"}), 0);
  EXPECT_EQ(client({"rebuilt", kMedium, "2"}), 0);
  stop_program();
  // Record 1's files go (the names in mux1 that mux2 lacks); copy 1 is damaged.
  std::vector<std::string> in_mux2;
  for (const auto& e : fs::directory_iterator(std::string(kMedium) + "/mux2"))
    in_mux2.push_back(e.path().stem().string());
  for (const auto& e : fs::directory_iterator(std::string(kMedium) + "/mux1"))
    if (std::find(in_mux2.begin(), in_mux2.end(), e.path().stem().string()) == in_mux2.end()) fs::remove(e.path());
  ASSERT_EQ(client({"damage", kMedium}), 0);

  start_program();
  EXPECT_EQ(client({"ids", kMedium, "2"}), 0) << "copy 2 loaded, record 1 dropped, both copies equal";
  for (int i = 0; i < 3; ++i) ASSERT_EQ(client({"more", "127.0.0.1", port, "1.5"}), 0);
  EXPECT_EQ(client({"ids", kMedium, "2", "3", "4", "5"}), 0) << "new ids continue above the largest";
  ASSERT_EQ(client({"start", "127.0.0.1", port}), 0);  // record 6 runs
  EXPECT_EQ(client({"dirtable", "127.0.0.1", port, kMedium, "0"}), 0);
  EXPECT_EQ(client({"quota", "127.0.0.1", port, "none", kMedium, "/srv/dev/mmcblk1p1"}), 0);
  EXPECT_EQ(client({"quota", "127.0.0.1", port, "pulled", kMedium, "/srv/dev/mmcblk1p1"}), 0);
}

// Telemetry of the data-source form: datagrams sent while recording become
// the recording's KLV data stream and the start of its ".dat" file; two muxes
// on one source share one capture thread; a multicast source likewise. The
// export of such a recording carries the ".dat" files.
TEST_F(TavinMedium, TelemetryFromAUdpAndAMulticastSource) {
  LogPort logs;
  ASSERT_TRUE(logs.ok());
  ASSERT_EQ(unit_test::add_test_interface("tlm0", "10.77.0.1/24", true), 0);
  const std::string port = std::to_string(kTcpPort);
  data_src_[0] = 0;
  data_src_[1] = 0;
  configure();
  start_program();
  EXPECT_EQ(client({"telemetry", "127.0.0.1", port, kMedium, "7000", "mux1,mux2", "-", "padded", "0", "1"}), 0);
  EXPECT_EQ(count(logs.text(), "capture data port(7000)"), 1u) << "two muxes on one source: one capture thread";
  // The export sends each channel's ".dat" beside its ".ts" (data bit 11).
  start_ftp();
  EXPECT_EQ(client({"dataexport", "127.0.0.1", port, kFtpRoot, kMedium, "mux1:1.ts,mux1:1.dat,mux2:2.ts,mux2:2.dat",
                    "0", "1"}), 0);
  stop_program();

  data_src_[1] = -1;
  data_src_[0] = 1;
  configure();
  start_program();
  EXPECT_EQ(client({"telemetry", "127.0.0.1", port, kMedium, "7001", "mux1", "239.5.5.5", "padded", "0"}), 0);
  EXPECT_NE(logs.text().find("set multicast, ip(239.5.5.5)"), std::string::npos);
}

// The first generation (new_tavin 0): the 39-byte camera reply with ids 8
// to 12, whose flag drops when a camera goes; the legacy telemetry file
// "/sd1/mux6/<name>.dat" equal to the datagrams; its export as "..._5.dat";
// format type 1 over mux1 to mux6.
TEST_F(TavinMedium, FirstGenerationCamerasLegacyTelemetryAndItsExport) {
  const std::string port = std::to_string(kTcpPort);
  configure(0);
  start_ftp();
  start_program();
  // Cameras 8, 9 and 10 are the simulated USB cameras /dev/video5, 7 and 9.
  EXPECT_EQ(client({"cameras", "127.0.0.1", port, "39", "8,9,10,11,12", "1,1,1,0,0"}), 0);
  // Codes 8 (mux 0) and 24 (data).
  EXPECT_EQ(client({"telemetry", "127.0.0.1", port, kMedium, "7070", "mux6", "-", "exact", "8", "24"}), 0);
  EXPECT_EQ(client({"dataexport", "127.0.0.1", port, kFtpRoot, kMedium, "mux1:1.ts,mux6:5.dat", "8", "24"}), 0);
  ASSERT_EQ(v4l2sim_remove_camera(5), 0);
  EXPECT_EQ(client({"cameras", "127.0.0.1", port, "39", "8,9,10,11,12", "0,1,1,0,0"}), 0);
  // Format type 1 empties mux1 to mux6 only.
  fs::create_directories(std::string(kMedium) + "/mux7");
  std::ofstream(std::string(kMedium) + "/mux7/kept.bin") << "x";
  EXPECT_EQ(client({"format1", "127.0.0.1", port, kMedium, std::to_string(kGuard), "mux1,mux2,mux3,mux4,mux5,mux6"}),
            0);
  EXPECT_TRUE(fs::exists(std::string(kMedium) + "/mux7/kept.bin"));
}

}  // namespace
