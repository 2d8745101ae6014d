// Stream commands through the real qbrx.out with the real libvexadvr.so, as a
// child in this test's private network namespace on a temporary root, the
// simulated camera on mux 0 and every outside command only logged (dry mode).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <jansson.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/statfs.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "aux_utils.h"
#include "cfg_records.h"
#include "storage_test_util.h"
#include "unit_test_support.h"
#include "control_test_util.h"
#include "framemem.h"
#include "v4l2sim.h"

using namespace ctl_test;

namespace {

constexpr int kCamera = 8;  // the simulated camera (1280x720)
constexpr int kTsPort = 5000;

struct Udp : UdpSocket {
  using UdpSocket::UdpSocket;
  // One request, one reply (a slow command is never sent twice).
  bytes once(const bytes& req, int ms = 20000) const {
    send(CTL_UDP_PORT, req.data(), req.size());
    bytes reply;
    return recv(reply, ms) ? reply : bytes{};
  }
  // Waits until the program answers (it may still be starting), then drops
  // the replies to the repeated probes.
  bool ready(int ms = 60000) const {
    const bytes probe = frame(11, {});
    bytes reply;
    const bool up = wait_for([&] {
      send(CTL_UDP_PORT, probe.data(), probe.size());
      return recv(reply, 300);
    }, ms);
    while (recv(reply, 300)) {
    }
    return up;
  }
  // The mux-status byte of a mux (-1 without a reply).
  int mux_status(int mux) const {
    const bytes r = once(frame(59, {}));
    return r.size() == 12 ? r[4 + mux] : -1;
  }
};

class QbrxMedia : public ::testing::Test {
 protected:
  void SetUp() override {
    UNIT_REQUIRE_NETNS();
    framemem_ = "ctl_media_" + std::to_string(getpid());
    ASSERT_EQ(v4l2sim_make_default_set(), 0);
    for (int m = 0; m < 8; ++m) {
      auto* ch = unit.cfg->at<streaming_channel>(SLOT_streaming_channel + m);
      ch->video_uuid = -1;
      ch->auto_activ = 0;
      ASSERT_EQ(ch->Write(), 0);
      auto* x = unit.cfg->at<video_extended_codec>(SLOT_video_extended_codec + m);
      x->codec = 1;  // H.264
      ASSERT_EQ(x->Write(), 0);
    }
    std::filesystem::create_symlink(VEXADVR_PATH, unit.root.at("/libvexadvr.so"));
    if (!defer_launch_) launch(unit.root.path(), "");
  }
  // Starts qbrx.out on the unit root seen as `root`; `real` lists the outside
  // commands that run for real (all others are only logged).
  void launch(const std::string& root, const std::string& real) {
    before_launch();  // --- python3 control client ---
    std::vector<std::string> env = {"UNIT_CMD_LOG=" + unit.root.at("/cmd.log"), "UNIT_CMD_DRY=1",
                                    "UNIT_FRAMEMEM=" + framemem_, "UNIT_ROOT=" + root};
    if (!real.empty()) env.push_back("UNIT_CMD_REAL=" + real);
    pid_ = unit_test::spawn_program(QBRX_PATH, env, unit.root.path(), unit.root.at("/stdout.txt"),
                                    unit.root.at("/stderr.txt"));
    ASSERT_GT(pid_, 0);
  }
  void TearDown() override {
    unit_test::kill_program(pid_);
    shm_unlink(("/" + framemem_).c_str());
  }
  int wait_exit(int ms) { return unit_test::wait_program(pid_, ms); }
  std::string err() const { return unit.root.exists("/stderr.txt") ? unit.root.read("/stderr.txt") : ""; }
  virtual void before_launch() {}  // --- python3 control client ---

  Unit unit;
  std::string framemem_;
  pid_t pid_ = -1;
  bool defer_launch_ = false;  // a derived fixture prepares more first
};

TEST_F(QbrxMedia, StreamSetUpStartStatusAndStop) {
  Udp client;
  // MPEG-TS over UDP to 127.0.0.1:5000 from the simulated camera on mux 0
  const bytes setup = {0, 0x00, kCamera, 255, 255, 0, 1, 0, 127, 0, 0, 1, 0x88, 0x13, 0, 255};
  ASSERT_TRUE(client.ready()) << err();
  ASSERT_EQ(client.once(frame(41, setup)), ok(41));
  unit.reread();  // libconfig reads back what the program wrote
  auto* ch = unit.cfg->at<streaming_channel>(SLOT_streaming_channel + 0);
  EXPECT_EQ(ch->video_uuid, kCamera);
  EXPECT_EQ(ch->ip, "127.0.0.1");
  EXPECT_EQ(ch->port, kTsPort);
  EXPECT_EQ(client.once(frame(42, {0})), frame(42, {0, 0, kCamera, 255, 255, 0, 1, 0, 127, 0, 0, 1, 0x88, 0x13, 0, 255}));

  Udp ts(kTsPort);
  ASSERT_GE(ts.fd, 0);
  EXPECT_EQ(client.once(frame(43, {0, 1})), ok(43));
  bytes pkt;
  ASSERT_TRUE(ts.recv(pkt, 20000)) << err();
  EXPECT_EQ(pkt[0], 0x47) << "MPEG-TS sync byte";
  EXPECT_TRUE(wait_for([&] { return client.mux_status(0) >= 0 && (client.mux_status(0) & 1) == 1; }, 10000));
  ts.shut();
  if (std::system("command -v ffprobe >/dev/null") == 0) {
    // the runner of this process is in dry mode: ffprobe runs through popen
    FILE* p = popen("ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 "
                    "-analyzeduration 3000000 udp://127.0.0.1:5000 2>&1",
                    "r");
    ASSERT_NE(p, nullptr);
    std::string probe;
    char line[256];
    while (std::fgets(line, sizeof line, p)) probe += line;
    EXPECT_EQ(pclose(p), 0) << probe;
    EXPECT_NE(probe.find("1280,720"), std::string::npos) << "[" << probe << "]";
  } else {
    ADD_FAILURE() << "ffprobe missing (scripts/install-deps.sh installs it)";
  }

  // monitor counters of the running channel, extended ping
  const bytes mon = client.once(frame(3, {0x06, 0x01, 0}));
  ASSERT_EQ(mon.size(), 139u);
  EXPECT_EQ(client.once(frame(3, {0x18, 0x01})), frame(3, {0x18, 0x01}));
  // the record-event switch reaches the running channel
  EXPECT_EQ(client.once(frame(60, {0, 1})), ok(60));

  EXPECT_EQ(client.once(frame(43, {0, 0})), ok(43));
  EXPECT_TRUE(wait_for([&] { return client.mux_status(0) >= 0 && (client.mux_status(0) & 1) == 0; }, 10000));

  kill(pid_, SIGTERM);
  EXPECT_EQ(wait_exit(30000), 0) << err();
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

// The program's own resident memory in kB: its anonymous pages (heap, malloc
// arenas, thread stacks) and its shared pages (frame memory and capture
// buffers, whose pages go back to the system as each buffer is freed).
// Library code is left out. 0 when unreadable.
long own_resident_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  long anon = 0, shmem = 0;
  for (std::string l; std::getline(in, l);) {
    if (l.rfind("RssAnon:", 0) == 0) anon = std::stol(l.substr(8));
    if (l.rfind("RssShmem:", 0) == 0) shmem = std::stol(l.substr(9));
  }
  return anon + shmem;
}

// Buffers and bytes allocated now in the frame memory region `name`, read
// through this process's own mapping of the region's allocation table.
struct FrameMemUse {
  uint32_t buffers = UINT32_MAX, bytes = UINT32_MAX;
  bool operator==(const FrameMemUse&) const = default;
};
FrameMemUse frame_memory_use(const std::string& name) {
  const char* was = std::getenv("UNIT_FRAMEMEM");
  const std::string own = was ? was : "";
  ::setenv("UNIT_FRAMEMEM", name.c_str(), 1);
  framemem_close();  // the next call maps the program's region
  framemem_info_t i{};
  FrameMemUse use;
  if (framemem_info(&i) == 0) use = {i.buffers, i.pool_used};
  framemem_close();
  if (was) ::setenv("UNIT_FRAMEMEM", own.c_str(), 1);
  else ::unsetenv("UNIT_FRAMEMEM");
  return use;
}

// Rounds of four streams started together and stopped over the control port:
// what a stopped stream held is handed back, round after round.
//  - Frame memory (the encoders' output, staging and engine buffers) is
//    counted exactly: after every round the same buffers are allocated as
//    after the first single stream.
//  - The program's own resident memory does not climb from round to round.
//    That figure moves by itself: glibc keeps the free top of its thread
//    arena up to the trim threshold, which the encoder's large buffers raise
//    (malloc_trim shrinks only the main heap's top), and those buffers sit
//    on transparent huge pages, so a stop leaves 0 to some 14 MB behind,
//    whole 2 MB pages, different every round and never adding up. Buffers
//    that a stopped stream keeps add up instead. So no round may keep as
//    much as one running stream uses, and the least size after rounds 6-9
//    may exceed the least after rounds 2-5 by no more than half of what one
//    picture kept per stream and round comes to over four rounds.
TEST_F(QbrxMedia, ResidentSizeReturnsOnceTheStreamsStop) {
  if (kAddressSanitizer) GTEST_SKIP() << "the sanitizer build replaces malloc";
  constexpr int kMuxes = 4;
  constexpr int kRounds = 9;  // a warm-up round of four (the arenas), then four and four more
  constexpr long kPictureKb = 1280 * 720 * 3 / 2 / 1024;  // one encoder's input picture (4:2:0)
  Udp client;
  ASSERT_TRUE(client.ready()) << err();
  for (int m = 0; m < kMuxes; ++m) {
    const int port = kTsPort + 2 * m;
    const bytes setup = {static_cast<uint8_t>(m), 0x00, kCamera, 255, 255, 0, 1, 0, 127, 0, 0, 1,
                         static_cast<uint8_t>(port & 0xff), static_cast<uint8_t>(port >> 8), 0, 255};
    ASSERT_EQ(client.once(frame(41, setup)), ok(41));
  }
  auto running = [&](int m) {
    const int st = client.mux_status(m);
    return st >= 0 && (st & 1) == 1;
  };
  auto stopped_all = [&] {
    for (int m = 0; m < kMuxes; ++m) {
      const int st = client.mux_status(m);
      if (st < 0 || (st & 1) != 0) return false;
    }
    return true;
  };
  // The least size over four seconds once everything stopped (the last
  // stream's close may still be under way when its mux reports stopped).
  auto settled_kb = [&] {
    long least = own_resident_kb(pid_);
    for (int i = 0; i < 16; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));  // sampling, not waiting for an event
      least = std::min(least, own_resident_kb(pid_));
    }
    return least;
  };
  struct Round {
    long running_kb = 0, settled_kb = 0;
  };
  auto round = [&](int muxes, Round* out) {
    for (int m = 0; m < muxes; ++m) ASSERT_EQ(client.once(frame(43, {static_cast<uint8_t>(m), 1})), ok(43));
    for (int m = 0; m < muxes; ++m) ASSERT_TRUE(wait_for([&] { return running(m); }, 30000)) << "mux " << m;
    // Let the encoders reach their working size.
    Udp ts(kTsPort + 2 * (muxes - 1));
    bytes pkt;
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(ts.recv(pkt, 20000)) << err();
    out->running_kb = own_resident_kb(pid_);
    for (int m = 0; m < muxes; ++m) ASSERT_EQ(client.once(frame(43, {static_cast<uint8_t>(m), 0})), ok(43));
    ASSERT_TRUE(wait_for(stopped_all, 30000));
    out->settled_kb = settled_kb();
  };

  Round first;
  ASSERT_NO_FATAL_FAILURE(round(1, &first));
  const FrameMemUse frames_idle = frame_memory_use(framemem_);
  ASSERT_NE(frames_idle.buffers, UINT32_MAX) << "frame memory " << framemem_ << " unreadable";
  const long base = first.settled_kb;
  std::printf("after one stream: %ld kB (running %ld kB); frame memory %u buffers, %u bytes\n", base,
              first.running_kb, frames_idle.buffers, frames_idle.bytes);
  std::vector<Round> rounds(kRounds);
  for (int r = 0; r < kRounds; ++r) {
    ASSERT_NO_FATAL_FAILURE(round(kMuxes, &rounds[r]));
    FrameMemUse now;
    EXPECT_TRUE(wait_for([&] { return (now = frame_memory_use(framemem_)) == frames_idle; }, 10000))
        << "round " << r + 1 << ": frame memory " << now.buffers << " buffers, " << now.bytes
        << " bytes allocated after the streams stopped, " << frames_idle.buffers << ", " << frames_idle.bytes
        << " after one stream";
    std::printf("round %d of %d streams: running %ld kB, stopped %ld kB\n", r + 1, kMuxes, rounds[r].running_kb,
                rounds[r].settled_kb);
  }
  long least_running = rounds[0].running_kb;
  for (const Round& x : rounds) least_running = std::min(least_running, x.running_kb);
  const long per_stream = (least_running - base) / kMuxes;  // what one running stream adds
  ASSERT_GT(per_stream, 0) << "running " << least_running << " kB, idle " << base << " kB";
  for (int r = 0; r < kRounds; ++r)
    EXPECT_LT(rounds[r].settled_kb - base, per_stream)
        << "round " << r + 1 << " kept as much as one running stream uses (" << per_stream << " kB)";
  auto least = [&](int from, int to) {
    long kb = rounds[from].settled_kb;
    for (int r = from; r <= to; ++r) kb = std::min(kb, rounds[r].settled_kb);
    return kb;
  };
  const long early = least(1, 4), late = least(5, 8);
  std::printf("one stream uses %ld kB; least after rounds 2-5 %ld kB, after rounds 6-9 %ld kB\n", per_stream, early,
              late);
  EXPECT_LT(late - early, kMuxes * kPictureKb * 4 / 2) << "the stopped streams' memory adds up from round to round";
  kill(pid_, SIGTERM);
  EXPECT_EQ(wait_exit(30000), 0) << err();
}

TEST_F(QbrxMedia, RtspCredentialsFromTheSetupCommand) {
  if (std::system("command -v ffprobe >/dev/null") != 0) GTEST_SKIP() << "ffprobe is not installed";
  Udp client;
  // mux index 1 (served as "mux2") as an RTSP channel of the simulated camera
  const bytes setup = {1, 0x00, kCamera, 255, 255, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 255};
  ASSERT_TRUE(client.ready()) << err();
  ASSERT_EQ(client.once(frame(41, setup)), ok(41));
  bytes rtsp(70, 0);
  rtsp[0] = 1;
  rtsp[1] = 0x2A, rtsp[2] = 0x02;  // 554
  rtsp[3] = 1;                     // need_auth
  std::memcpy(&rtsp[4], "viewer", 6);
  std::memcpy(&rtsp[36], "pass1234", 8);
  rtsp[68] = 0x2C, rtsp[69] = 0x02;  // 556
  EXPECT_EQ(client.once(frame(111, rtsp)), ok(111));
  EXPECT_EQ(client.once(frame(112, {})), frame(112, rtsp));

  const std::string probe = "timeout 60 ffprobe -v error -rtsp_transport tcp -select_streams v:0 -show_entries "
                            "stream=width,height -of csv=p=0 ";
  std::string out;
  EXPECT_NE(run_text(probe + "rtsp://127.0.0.1:554/mux2", out), 0) << out;
  EXPECT_TRUE(wait_for([&] {
    out.clear();
    return run_text(probe + "rtsp://viewer:pass1234@127.0.0.1:554/mux2", out) == 0;
  }, 60000)) << out;
  EXPECT_NE(out.find("1280,720"), std::string::npos) << out;

  kill(pid_, SIGTERM);
  EXPECT_EQ(wait_exit(30000), 0) << err();
}

TEST_F(QbrxMedia, PlayerOfTheDefaultUrl) {
  if (std::system("command -v ffmpeg >/dev/null") != 0) GTEST_SKIP() << "ffmpeg is not installed";
  Udp client;
  ASSERT_TRUE(client.ready()) << err();
  ASSERT_EQ(client.once(frame(72, {})), frame(72, {0}));
  // an MPEG-TS source on the default URL of player 0 (udp://@:1235)
  const pid_t feed = fork();
  ASSERT_GE(feed, 0);
  if (feed == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execlp("ffmpeg", "ffmpeg", "-nostdin", "-v", "error", "-re", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25",
           "-t", "60", "-c:v", "libx264", "-g", "25", "-f", "mpegts", "udp://127.0.0.1:1235", static_cast<char*>(nullptr));
    _exit(127);
  }
  EXPECT_EQ(client.once(frame(70, {0, 1})), ok(70));
  EXPECT_TRUE(wait_for([&] { return client.once(frame(72, {})) == frame(72, {1}); }, 20000)) << err();
  EXPECT_EQ(client.once(frame(70, {0, 0})), ok(70));
  EXPECT_EQ(client.once(frame(72, {})), frame(72, {0}));
  EXPECT_EQ(client.once(frame(70, {0, 0})), fail(70));  // nothing left to stop
  kill(feed, SIGTERM);
  int st = 0;
  waitpid(feed, &st, 0);

  kill(pid_, SIGTERM);
  EXPECT_EQ(wait_exit(30000), 0) << err();
}


// The program on a short root ("/srv" in a private mount namespace: recording
// index names are bounded) with a loop image as the SD card; mount, umount and
// sync run for real, every other outside command is only logged. Processes the
// program leaves behind become this test's children (subreaper).
class QbrxCard : public QbrxMedia {
 protected:
  static constexpr const char* kRoot = "/srv";
  void SetUp() override {
    if (!unit_test::is_root()) GTEST_SKIP() << "needs root for a private mount namespace and a loop device";
    for (const char* t : {"ffprobe", "mkfs.ext4"})
      if (!unit_test::have_tool(t)) GTEST_SKIP() << t << " is not installed";
    std::error_code ec;
    if (!std::filesystem::is_directory(kRoot) || !std::filesystem::is_empty(kRoot, ec))
      GTEST_SKIP() << kRoot << " is missing or not empty";
    std::string why;
    if (!st::private_mounts(&why)) GTEST_SKIP() << why;
    defer_launch_ = true;
    QbrxMedia::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_EQ(::mount(unit.root.path().c_str(), kRoot, nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    // this process's runner is in dry mode: the image's own tools run for real
    ::setenv("UNIT_CMD_REAL", "sfdisk,losetup,partprobe,mount,umount", 1);
    // 1 GiB (sparse): below 100 MB free a recording is not started
    card_ = std::make_unique<st::DiskImage>(1024, std::vector<std::pair<uint64_t, uint64_t>>{{2048, 2095104}});
    if (!card_->ok()) GTEST_SKIP() << card_->why();
    std::string out;
    ASSERT_EQ(run_text("mkfs.ext4 -q -F " + card_->part(1), out), 0) << out;
    card_->link_disk("mmcblk1");
    if (with_usb_disk_) {
      usb_ = std::make_unique<st::DiskImage>(2048, std::vector<std::pair<uint64_t, uint64_t>>{}, true);
      if (!usb_->ok()) GTEST_SKIP() << usb_->why();
      usb_->link_disk("sda");
    }
    // the board's list of storage devices (read-only side file): the card first
    unit.root.write("/storage.cfg", "storage = { storage_0 = { storage_name = \"SD\"; }; };\n");
    // the mount table, as on the board
    std::filesystem::create_directories(unit.root.at("/etc"));
    std::filesystem::create_symlink("/proc/self/mounts", unit.root.at("/etc/mtab"));
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    launch(kRoot, "mount,umount,sync,parted,sfdisk,partprobe,mkfs.ext4,mkfs.vfat,e2fsck,blkid");
  }
  void TearDown() override {
    QbrxMedia::TearDown();
    st::unmount_below(kRoot);
    ::umount2(kRoot, MNT_DETACH);
    usb_.reset();
    card_.reset();
  }
  // Mount points strictly below the root but for the shares under "/nas":
  // the user partitions, which the start-up mounts when they are not yet
  // mounted and which stay mounted from one start of the program to the next.
  static std::vector<std::string> mounts_below_root() {
    std::vector<std::string> found;
    for (const std::string& dir : all_mounts_below_root())
      if (dir.rfind(std::string(kRoot) + "/nas/", 0) != 0) found.push_back(dir);
    return found;
  }
  static std::vector<std::string> all_mounts_below_root() {
    std::vector<std::string> found;
    std::ifstream in("/proc/self/mounts");
    std::string dev, dir, rest;
    while (in >> dev >> dir && std::getline(in, rest))
      if (dir.rfind(std::string(kRoot) + "/", 0) == 0) found.push_back(dir);
    return found;
  }
  static std::vector<std::string> files(const std::string& dir, const std::string& ext) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(std::string(kRoot) + dir, ec)) {
      const std::string n = e.path().filename().string();
      if (e.is_regular_file() && n.size() > ext.size() && n.compare(n.size() - ext.size(), ext.size(), ext) == 0)
        names.push_back(e.path().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  static uintmax_t size_of(const std::string& path) {
    std::error_code ec;
    const uintmax_t n = std::filesystem::file_size(path, ec);
    return ec ? 0 : n;
  }
  // What a directory holds, for failure messages.
  static std::string listing(const std::string& dir) {
    std::string text;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec))
      text += e.path().string() + " " + std::to_string(size_of(e.path().string())) + "\n";
    return text;
  }
  static uint32_t u32(const bytes& b, size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
  }
  std::unique_ptr<st::DiskImage> card_, usb_;
  bool with_usb_disk_ = false;  // a 2 GiB "/dev/sda" beside the card
};

// 58 records mux 0 into "/sd1/mux1" and ffprobe opens the file; operation 2
// (the network TS request) fails and opens no stream; 129 leaves a ".jpeg" of
// the channel's size; 100 for the card agrees with statfs; SIGTERM ends the
// program with status 0, no process of its own and no mount of its own left.
TEST_F(QbrxCard, RecordingSnapshotAndCardInformation) {
  Udp logs(4100);
  auto log_text = [&] {
    std::string t;
    bytes b;
    while (logs.recv(b, 50)) t += std::string(b.begin(), b.end()) + "\n";
    return t;
  };
  Udp client;
  ASSERT_TRUE(client.ready()) << err();
  ASSERT_TRUE(wait_for([] { return mounts_below_root() == std::vector<std::string>{"/srv/sd1"}; }, 30000))
      << "the card was not mounted\n" << err();
  const bytes setup = {0, 0x00, kCamera, 255, 255, 0, 1, 0, 127, 0, 0, 1, 0x88, 0x13, 0, 255};
  ASSERT_EQ(client.once(frame(41, setup)), ok(41));

  ASSERT_EQ(client.once(frame(58, {0, 1})), ok(58)) << err();
  std::string ts;
  ASSERT_TRUE(wait_for([&] {
    const auto v = files("/sd1/mux1", ".ts");
    if (!v.empty()) ts = v.back();
    return !ts.empty() && size_of(ts) > 64 * 1024;
  }, 60000)) << "no growing recording under /sd1/mux1\n" << listing("/srv/sd1") << err() << "LOG" << log_text();
  EXPECT_TRUE(wait_for([&] { return client.mux_status(0) >= 0 && (client.mux_status(0) & 2) == 2; }, 10000));
  ASSERT_EQ(client.once(frame(58, {0, 0})), ok(58));
  EXPECT_TRUE(wait_for([&] { return client.mux_status(0) >= 0 && (client.mux_status(0) & 2) == 0; }, 15000));
  std::string out;
  EXPECT_EQ(run_text("ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 " + ts, out), 0)
      << out;
  EXPECT_NE(out.find("1280,720"), std::string::npos) << out;

  EXPECT_EQ(client.once(frame(58, {0, 2})), fail(58));
  EXPECT_EQ(client.mux_status(0) & 1, 0) << "operation 2 opened a stream";

  ASSERT_EQ(client.once(frame(129, {0})), ok(129));
  std::string jpeg;
  ASSERT_TRUE(wait_for([&] {
    const auto v = files("/sd1/mux1", ".jpeg");
    if (!v.empty()) jpeg = v.back();
    return !jpeg.empty() && size_of(jpeg) > 0;
  }, 30000)) << "no .jpeg under /sd1/mux1\n" << err();
  out.clear();
  EXPECT_TRUE(wait_for([&] {
    out.clear();
    return run_text("ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 " + jpeg, out) == 0 &&
           out.find("mjpeg,1280,720") != std::string::npos;
  }, 10000)) << out;

  const bytes info = client.once(frame(100, {0}));
  ASSERT_EQ(info.size(), 4u + 29u) << hex(info);
  const bytes d(info.begin() + 4, info.end());
  struct statfs sf {};
  ASSERT_EQ(::statfs("/srv/sd1", &sf), 0);
  const uint64_t kib = static_cast<uint64_t>(sf.f_bsize) / 1024;
  EXPECT_EQ(u32(d, 17), sf.f_blocks * kib) << "total";
  EXPECT_NEAR(double(u32(d, 25)), double(sf.f_bavail * kib), 1024.0) << "free";
  EXPECT_NEAR(double(u32(d, 21)), double((sf.f_blocks - sf.f_bfree) * kib), 1024.0) << "used";

  kill(pid_, SIGTERM);
  EXPECT_EQ(wait_exit(30000), 0) << err();
  EXPECT_EQ(mounts_below_root(), std::vector<std::string>{}) << "a mount of the program was left";
  int st = 0;
  EXPECT_TRUE(wait_for([&] { return ::waitpid(-1, &st, WNOHANG) == -1 && errno == ECHILD; }, 5000))
      << "a process of the program was left";
}


class QbrxDisk : public QbrxCard {
 protected:
  void SetUp() override {
    for (const char* t : {"parted", "sfdisk", "partprobe", "blkid"})
      if (!unit_test::have_tool(t)) GTEST_SKIP() << t << " is not installed";
    with_usb_disk_ = true;
    QbrxCard::SetUp();
  }
  // Binary 235 request: action, number, size in GiB, name, new name.
  static bytes part_req(int action, int number, int size, const std::string& name, const std::string& new_name = "") {
    bytes p(54, 0);
    p[0] = static_cast<uint8_t>(action);
    p[1] = static_cast<uint8_t>(number);
    p[2] = static_cast<uint8_t>(size), p[3] = static_cast<uint8_t>(size >> 8);
    std::memcpy(&p[4], name.data(), std::min<size_t>(name.size(), 24));
    std::memcpy(&p[29], new_name.data(), std::min<size_t>(new_name.size(), 24));
    return p;
  }
  static std::string part_json(int action, int number, int size, const std::string& name,
                               const std::string& new_name = "") {
    return "{\"id\": 235, \"len\": 54, \"data\": [" + std::to_string(action) + ", " + std::to_string(number) + ", " +
           std::to_string(size) + ", \"" + name + "\", \"" + new_name + "\"]}";
  }
  // The JSON reply's data array as text ("" without a reply).
  static std::string json_data(const std::string& reply) {
    json_error_t e;
    json_t* root = json_loads(reply.c_str(), 0, &e);
    if (!root) return "";
    char* d = json_dumps(json_object_get(root, "data"), JSON_COMPACT);
    std::string text = d ? d : "";
    std::free(d);
    json_decref(root);
    return text;
  }
  std::string ask_json(const Udp& c, const std::string& text) const {
    c.send(CTL_JSON_PORT, text);
    bytes r;
    return c.recv(r, 120000) ? std::string(r.begin(), r.end()) : "<none>";
  }
  // Every path below the root outside "/nas" and the media.
  static std::set<std::string> outside_nas() {
    std::set<std::string> out;
    std::error_code ec;
    const std::string root = kRoot;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      const std::string rel = it->path().string().substr(root.size());
      if (rel.rfind("/nas", 0) == 0 || rel.rfind("/sd1", 0) == 0 || rel.rfind("/sda1", 0) == 0 ||
          rel.rfind("/proc", 0) == 0 || rel == "/nas_part" || rel == "/cmd.log" || rel == "/stderr.txt" ||
          rel == "/stdout.txt") {
        if (it->is_directory(ec) && !it->is_symlink(ec)) it.disable_recursion_pending();
        continue;
      }
      out.insert(rel);
    }
    return out;
  }
};

// Partition actions on the 2 GiB "/dev/sda" over UDP 3100 and JSON 3030: add,
// information, disk information, rename, format, delete, delete all; names
// that could leave "/nas" or split a command get 1 and change nothing.
TEST_F(QbrxDisk, PartitionActionsOverBothTransports) {
  Udp client;
  ASSERT_TRUE(client.ready()) << err();
  auto result = [&](const bytes& req) {
    const bytes r = client.once(frame(235, req), 120000);
    return r.size() == 4u + 32u && r[1] == 235 ? int(r[4]) : -1;
  };

  ASSERT_EQ(result(part_req(0, 1, 1, "video")), 0) << err();  // add, 1 GiB
  EXPECT_TRUE(wait_for([] { return ::is_mounted("/srv/nas/video") != 0; }, 10000));
  const bytes info = client.once(frame(235, part_req(5, 1, 0, "")));
  ASSERT_EQ(info.size(), 36u);
  EXPECT_EQ(info[4], 0);
  EXPECT_EQ(info[4 + 7] | (info[4 + 8] << 8), 1) << "size in GiB";
  EXPECT_STREQ(reinterpret_cast<const char*>(&info[4 + 9]), "video");
  const bytes disk = client.once(frame(235, part_req(6, 0, 0, "")));
  ASSERT_EQ(disk.size(), 36u);
  EXPECT_EQ(disk[4 + 1] | (disk[4 + 2] << 8), 2) << "disk size in GiB";

  const auto before = outside_nas();
  testing::internal::CaptureStdout();
  for (const std::string bad : {"../management", "a b", "a/b", "x;reboot"}) {
    EXPECT_EQ(result(part_req(0, 1, 1, bad)), 1) << bad;
    EXPECT_EQ(result(part_req(4, 0, 0, "video", bad)), 1) << bad;
  }
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(outside_nas(), before);
  EXPECT_TRUE(std::filesystem::is_directory("/srv/management"));
  EXPECT_TRUE(::is_mounted("/srv/nas/video") != 0);

  // the same over JSON
  EXPECT_EQ(json_data(ask_json(client, part_json(4, 0, 0, "video", "clips"))).rfind("[0,", 0), 0u);
  EXPECT_TRUE(wait_for([] { return ::is_mounted("/srv/nas/clips") != 0; }, 10000));
  EXPECT_FALSE(std::filesystem::exists("/srv/nas/video"));
  const std::string info_json = json_data(ask_json(client, part_json(5, 1, 0, "")));
  EXPECT_NE(info_json.find("\"clips\""), std::string::npos) << info_json;
  EXPECT_EQ(json_data(ask_json(client, part_json(3, 0, 0, "clips"))).rfind("[0,", 0), 0u);
  EXPECT_EQ(json_data(ask_json(client, part_json(1, 0, 0, "clips"))).rfind("[0,", 0), 0u);
  EXPECT_FALSE(std::filesystem::exists("/srv/nas/clips"));
  EXPECT_EQ(json_data(ask_json(client, part_json(0, 1, 1, "one"))).rfind("[0,", 0), 0u);
  EXPECT_EQ(json_data(ask_json(client, part_json(0, 2, 0, "two"))).rfind("[", 0), 0u);
  EXPECT_EQ(result(part_req(2, 0, 0, "")), 0);  // delete all
  EXPECT_FALSE(std::filesystem::exists("/srv/nas/one"));
  std::string table;
  run_text("sfdisk -d " + usb_->device() + " | grep -c start=", table);
  EXPECT_EQ(table, "0\n") << "partitions left on the disk";

  // The card's share under "/nas", mounted by the start-up because a user disk
  // is present, stays for the next start.
  kill(pid_, SIGTERM);
  EXPECT_EQ(wait_exit(30000), 0) << err();
  EXPECT_EQ(all_mounts_below_root(), std::vector<std::string>{"/srv/nas/mmcblk1p1"});
  int st = 0;
  EXPECT_TRUE(wait_for([&] { return ::waitpid(-1, &st, WNOHANG) == -1 && errno == ECHILD; }, 5000))
      << "a process of the program was left";
}


// 164 formats the card in its own task (kind 1: FAT) and 165 reports it until
// it ends; an unknown device fails and leaves the card as it was; a card that
// cannot be written still answers 164 with OK, 165 ends at 0 and the failure
// reaches the system log.
TEST_F(QbrxCard, FormatTheCardAndItsFailures) {
  if (!unit_test::have_tool("mkfs.vfat") || !unit_test::have_tool("blockdev"))
    GTEST_SKIP() << "mkfs.vfat or blockdev is not installed";
  Udp logs(4100);
  Udp client;
  ASSERT_TRUE(client.ready()) << err();
  ASSERT_TRUE(wait_for([] { return mounts_below_root() == std::vector<std::string>{"/srv/sd1"}; }, 30000)) << err();
  auto fs_id = [&] {
    std::string out;
    run_text("blkid -p -o value -s TYPE -s UUID " + card_->part(1), out);
    return out;
  };
  auto format_ends = [&] { return client.once(frame(165, {})) == frame(165, {0}); };

  const std::string before = fs_id();
  testing::internal::CaptureStderr();
  EXPECT_EQ(client.once(frame(164, {7, 1, 0, 0})), fail(164));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(fs_id(), before) << "an unknown device changed the card";

  ASSERT_EQ(client.once(frame(164, {0, 1, 0, 0})), ok(164)) << err();
  ASSERT_TRUE(wait_for(format_ends, 120000));
  std::string type;
  run_text("blkid -p -o value -s TYPE " + card_->part(1), type);
  EXPECT_EQ(type, "vfat\n") << unit.root.read("/cmd.log");

  std::string out;
  ASSERT_EQ(run_text("blockdev --setro " + card_->part(1), out), 0) << out;
  bytes drop;
  while (logs.recv(drop, 50)) {
  }
  ASSERT_EQ(client.once(frame(164, {0, 2, 0, 0})), ok(164)) << err();
  ASSERT_TRUE(wait_for(format_ends, 120000));
  std::string seen;
  EXPECT_TRUE(wait_for([&] {
    bytes b;
    while (logs.recv(b, 100)) seen += std::string(b.begin(), b.end());
    return seen.find("format of /dev/mmcblk1p1 failed") != std::string::npos;
  }, 10000)) << "no format failure in the system log";
  run_text("blockdev --setrw " + card_->part(1), out);
  type.clear();
  run_text("blkid -p -o value -s TYPE " + card_->part(1), type);
  EXPECT_EQ(type, "vfat\n") << "the read-only card was changed";

  kill(pid_, SIGTERM);
  EXPECT_EQ(wait_exit(30000), 0) << err();
}

// --- python3 control client ---
// An independent client (ctl_client.py: its own frame builder and JSON
// placement tables, nothing taken from this program) sends its table of rows
// over UDP 3100, then over JSON 3030, and checks every answer; what it set is
// then read back from the configuration file with libconfig.

// The read-only side files the client's rows rely on: codec names and the AI
// model lists (one listed model's file is missing).
void write_client_side_files(Unit& unit) {
  unit.root.write("/codec.cfg", "audio_codec = { codec_0 = { codec_name = \"AAC\"; }; };\n");
  unit.root.write("/vcodec.cfg", "video_codec = { codec_1 = { codec_name = \"H.265\"; }; };\n");
  unit.root.write("/models/yolo.hef", "model");
  unit.root.write("/models/osnet.hef", "model");
  unit.root.write("/model_ai.cfg",
                  "ai_models = { model_0 = { model_file_path = \"/models/yolo.hef\"; model_name = \"yolo\"; };\n"
                  "  model_1 = { model_file_path = \"/models/missing.hef\"; model_name = \"gone\"; }; };\n"
                  "reid_models = { model_2 = { model_file_path = \"/models/osnet.hef\"; model_name = \"osnet_x1\"; }; };\n");
}

// Runs the client over both transports ("extra": its environment arguments);
// every disagreement fails with the client's report, then libconfig reads
// back the settings the client names.
void run_client_over_both_transports(Unit& unit, const std::string& extra, const std::function<std::string()>& err) {
  for (const std::string transport : {"udp", "json"}) {
    std::string report;
    EXPECT_EQ(run_text("python3 -B " CTL_CLIENT_PY " --transport " + transport + extra, report), 0)
        << report << "\n---- program stderr\n" << err();
    std::istringstream lines(report);
    std::string line;
    int checked = 0;
    while (std::getline(lines, line)) {
      if (line.rfind("CFG ", 0) != 0) continue;
      const size_t sp = line.find(' ', 4);
      ASSERT_NE(sp, std::string::npos) << line;
      EXPECT_EQ(unit.cfg_value(line.substr(4, sp - 4)), line.substr(sp + 1)) << transport << ": " << line;
      ++checked;
    }
    EXPECT_GT(checked, 0) << "the client named no setting to read back\n" << report;
  }
  // The client's passwords (in URLs and of the RTSP server) all end in "-Zq".
  for (const char* f : {"/stdout.txt", "/stderr.txt"}) {
    const std::string text = unit.root.read(f);
    const size_t at = text.find("-Zq");
    EXPECT_EQ(at, std::string::npos) << "a password of the client in " << f << ": "
                                     << text.substr(text.rfind('\n', at) + 1, 160);
  }
}

// A unit configured to hand its card to a USB host (`usb_to_disk` mode 1).
class QbrxCardExportedAtStart : public QbrxCard {
 protected:
  void before_launch() override {
    auto* u = unit.cfg->at<::usb_to_disk>(SLOT_usb_to_disk);
    ASSERT_NE(u, nullptr);
    u->mode = 1;
    ASSERT_EQ(u->Write(), 0);
  }
};

// No command: the start-up applies the configured export once the mount
// thread has the card, and the board lets go of the card for the USB host.
TEST_F(QbrxCardExportedAtStart, TheCardIsHandedToTheUsbHostAtStartUp) {
  const std::string want = "modprobe g_mass_storage.ko file=/dev/mmcblk1p1 stall=0 removable=1\n";
  auto cmds = [this] { return unit.root.exists("/cmd.log") ? unit.root.read("/cmd.log") : std::string(); };
  ASSERT_TRUE(wait_for([&] { return cmds().find(want) != std::string::npos; }, 30000))
      << "the card was not exported\n" << cmds() << err();
  const std::string log = cmds();
  EXPECT_LT(log.find("umount /srv/sd1\n"), log.find(want)) << "exported before the board let go of it\n" << log;
  EXPECT_TRUE(mounts_below_root().empty()) << "the card is still mounted on the board";
  kill(pid_, SIGTERM);
  EXPECT_EQ(wait_exit(30000), 0) << err();
}

class QbrxClient : public QbrxMedia {
 protected:
  void SetUp() override {
    if (!unit_test::have_tool("python3")) GTEST_SKIP() << "python3 is not installed";
    QbrxMedia::SetUp();
  }
  void before_launch() override { write_client_side_files(unit); }
};

// No medium: the storage rows answer as a unit without card or disk does.
TEST_F(QbrxClient, EveryRowOverBothTransports) {
  Udp probe;
  ASSERT_TRUE(probe.ready()) << err();
  run_client_over_both_transports(unit, " --env media", [this] { return err(); });
  kill(pid_, SIGTERM);
  EXPECT_EQ(wait_exit(30000), 0) << err();
}

class QbrxDiskClient : public QbrxDisk {
 protected:
  void SetUp() override {
    if (!unit_test::have_tool("python3")) GTEST_SKIP() << "python3 is not installed";
    QbrxDisk::SetUp();
  }
  void before_launch() override { write_client_side_files(unit); }
};

// The card on "/sd1" and a 2 GiB "/dev/sda": the storage rows record,
// snapshot, report the card, manage user partitions and export the card.
TEST_F(QbrxDiskClient, EveryRowOverBothTransports) {
  Udp probe;
  ASSERT_TRUE(probe.ready()) << err();
  ASSERT_TRUE(wait_for([] { return ::is_mounted("/srv/sd1") != 0; }, 30000)) << "the card was not mounted\n" << err();
  run_client_over_both_transports(unit, std::string(" --env disk --root ") + kRoot, [this] { return err(); });
  kill(pid_, SIGTERM);
  EXPECT_EQ(wait_exit(30000), 0) << err();
  EXPECT_EQ(all_mounts_below_root(), std::vector<std::string>{"/srv/nas/mmcblk1p1"}) << "a mount of the program was left";
  int st = 0;
  EXPECT_TRUE(wait_for([&] { return ::waitpid(-1, &st, WNOHANG) == -1 && errno == ECHILD; }, 5000))
      << "a process of the program was left";
}
// --- end of python3 control client ---

}  // namespace
