// Stream commands through the real qbrx.out with the real libvexadvr.so, as a
// child in this test's private network namespace on a temporary root, the
// simulated camera on mux 0 and every outside command only logged (dry mode).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cfg_records.h"
#include "control_test_util.h"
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

// Runs a shell command line of the test (fixed text); its exit status and output.
int run_text(const std::string& line, std::string& out) {
  FILE* p = popen((line + " 2>&1").c_str(), "r");
  if (!p) return -1;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  const int st = pclose(p);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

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
    const std::vector<std::string> env = {"UNIT_CMD_LOG=" + unit.root.at("/cmd.log"), "UNIT_CMD_DRY=1",
                                          "UNIT_FRAMEMEM=" + framemem_, "UNIT_ROOT=" + unit.root.path()};
    const std::string err = unit.root.at("/stderr.txt"), out = unit.root.at("/stdout.txt");
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      for (auto& kv : env) putenv(const_cast<char*>(kv.c_str()));
      if (chdir(unit.root.path().c_str()) != 0) _exit(127);
      const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(o, 1);
      dup2(e, 2);
      char* argv[] = {const_cast<char*>(QBRX_PATH), nullptr};
      execv(QBRX_PATH, argv);
      _exit(127);
    }
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int st = 0;
      waitpid(pid_, &st, 0);
    }
    shm_unlink(("/" + framemem_).c_str());
  }
  int wait_exit(int ms) {
    int st = 0;
    if (!wait_for([&] { return waitpid(pid_, &st, WNOHANG) == pid_; }, ms)) return -1;
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  std::string err() const { return unit.root.exists("/stderr.txt") ? unit.root.read("/stderr.txt") : ""; }

  Unit unit;
  std::string framemem_;
  pid_t pid_ = -1;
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

}  // namespace
