// The board program qbrx.out started with "HVK" in its run file, in a private
// network namespace with a veth pair: a python3 listener on the far end reads
// its status datagram (board id and temperature from their fixtures, GPIO
// unreadable, the main settings file's CRC-32). Commands are only recorded.
// With the media library behind the recording stand-in and simulated
// cameras: the network stream probe as the listener sees it, and the display
// switch over camera 0 locked or not and the network stream alive or not;
// with an ffmpeg sender on the group and the decode server beside the
// program, the simulated display card's picture is the sender's.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "cfg_records.h"
#include "cmd_runner.h"
#include "qbxr_cfg.h"
#include "unit_test_support.h"
#include "unit_wait.h"
#include "v4l2sim.h"
#include "unit_paths.h"

namespace {

bool veth_pair() {
  cmdr_opts q;
  q.flags = CMDR_QUIET;
  return cmdr_run({"ip", "link", "add", "hvka", "type", "veth", "peer", "name", "hvkb"}, q) == 0 &&
         cmdr_run({"ip", "addr", "add", "10.79.0.1/24", "dev", "hvka"}, q) == 0 &&
         cmdr_run({"ip", "addr", "add", "10.79.0.2/24", "dev", "hvkb"}, q) == 0 &&
         cmdr_run({"ip", "link", "set", "hvka", "up"}, q) == 0 && cmdr_run({"ip", "link", "set", "hvkb", "up"}, q) == 0 &&
         cmdr_run({"ip", "route", "add", "224.0.0.0/4", "dev", "hvka"}, q) == 0 &&
         // Datagrams sent from the far end come back in on hvka with a local source.
         cmdr_run({"sysctl", "-qw", "net.ipv4.conf.all.rp_filter=0", "net.ipv4.conf.hvka.rp_filter=0",
                   "net.ipv4.conf.hvkb.rp_filter=0", "net.ipv4.conf.hvka.accept_local=1",
                   "net.ipv4.conf.hvkb.accept_local=1"},
                  q) == 0;
}

TEST(HvkProgram, StatusDatagramOfTheRunningProgram) {
  UNIT_REQUIRE_NETNS();
  if (!unit_test::have_tool("python3") || !unit_test::have_tool("ip")) GTEST_SKIP() << "python3 or ip missing";
  ASSERT_TRUE(veth_pair());
  unit_test::TempRoot root;
  root.write("/management/APP_RUN", "HVK");
  root.write("/management/qbrx_1.cfg", "qbrx = {};\n");
  root.write("/proc/device-tree/drova_board_info/board-id", std::string("\x00\x00\x01\x07", 4));
  root.write("/sys/class/thermal/thermal_zone0/temp", "45000\n");
  const std::string config = root.path() + "/config_at_start";
  root.write("/config_at_start", "qbrx = {};\n");
  std::string out;
  int rc = -1;
  std::thread peer([&] {
    cmdr_opts o;
    o.flags = CMDR_CAPTURE;
    o.out = &out;
    o.timeout_ms = 120000;
    rc = cmdr_run({"python3", std::string(UNIT_TEST_DIR) + "/hvk_peer.py", "listen", "10.79.0.2", config}, o);
  });
  ASSERT_TRUE(unit_test::wait_until([] { return unit_test::udp_port_bound(4441); }, unit_test::kPeerStartMs));
  const std::string framemem = "qbrx_hvk_test_" + std::to_string(::getpid());
  pid_t pid = unit_test::spawn_program(
      QBRX_PATH, {"UNIT_CMD_LOG=" + root.at("/cmd.log"), "UNIT_CMD_DRY=1", "UNIT_FRAMEMEM=" + framemem}, root.path(),
      root.at("/stdout.txt"), root.at("/stderr.txt"));
  ASSERT_GT(pid, 0);
  peer.join();
  EXPECT_EQ(rc, 0) << out;
  // No media library: no camera information, so no lock and no network stream.
  EXPECT_NE(out.find("board=7 temp=45 inputs=255 c0=0 c4=0 net=0"), std::string::npos) << out;
  ::kill(pid, SIGTERM);
  EXPECT_EQ(unit_test::wait_program(pid, 60000), 0);
  unit_test::kill_program(pid);
  ::shm_unlink(("/" + framemem).c_str());
}

// Display starts and stops (Control 101 and 102 with mask bit 8; a start also
// carries the stages the display needs) in the stand-in's log, as "101 m1"
// (mux from the stream's open line), in order.
std::vector<std::string> display_calls(const std::string& log) {
  std::vector<std::string> out;
  std::map<int, int> mux_of;  // stream id -> mux
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    int type = 0, param = 0, r = 0, id = 0, code = 0;
    unsigned mask = 0;
    if (std::sscanf(line.c_str(), "lib StreamOpen %d %d -> %d id %d", &type, &param, &r, &id) == 4) {
      if (r == 0 && type == 0) mux_of[id] = param;
    } else if (std::sscanf(line.c_str(), "lib Control %d %d 0x%x", &id, &code, &mask) == 3 && (mask & 8)) {
      out.push_back(std::to_string(code) + " m" + (mux_of.count(id) ? std::to_string(mux_of[id]) : "?"));
    }
  }
  return out;
}

// A child program with extra environment, its output in `log`; stopped by
// SIGTERM (then killed) however the test ends.
class child {
 public:
  child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& log) {
    pid_ = ::fork();
    if (pid_ == 0) {
      for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
  }
  ~child() { stop(); }
  bool ok() const { return pid_ > 0; }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    unit_test::wait_program(pid_, 10000);
    unit_test::kill_program(pid_);
  }

 private:
  pid_t pid_ = -1;
};

// The network camera: ffmpeg sending a red H.264 picture as MPEG-TS to the
// group (looped back to the members on the veth end the group route names).
std::vector<std::string> red_camera(const char* group, int port) {
  return {"ffmpeg", "-v", "error", "-re", "-f", "lavfi", "-i", "color=c=red:size=320x240:rate=25", "-t", "120",
          "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-pix_fmt", "yuv420p", "-f", "mpegts",
          "udp://" + std::string(group) + ":" + std::to_string(port) + "?pkt_size=1316&ttl=1"};
}

// Mux 0: the network camera on 239.1.2.3:5000; mux 1: camera 0 (a locked
// bridge of the simulated set); mux 2: a second multicast network camera.
TEST(HvkProgram, NetworkProbeAndDisplayTable) {
  UNIT_REQUIRE_NETNS();
  if (!unit_test::have_tool("python3") || !unit_test::have_tool("ip") || !unit_test::have_tool("ffmpeg"))
    GTEST_SKIP() << "python3, ip or ffmpeg missing";
  ASSERT_TRUE(veth_pair());
  unit_test::TempRoot root;
  ASSERT_EQ(v4l2sim_make_default_set(), 0);
  root.write("/management/APP_RUN", "HVK");
  root.write("/management/qbrx_1.cfg", "");
  root.write("/proc/device-tree/drova_board_info/board-id", std::string("\x00\x00\x01\x07", 4));
  root.write("/sys/class/thermal/thermal_zone0/temp", "45000\n");
  {
    qbxr_cfg cfg;
    cfg.read_cfg();
    const int camera[8] = {14, 0, 14, -1, -1, -1, -1, -1};
    for (int m = 0; m < 8; ++m) {
      auto* ch = cfg.at<streaming_channel>(SLOT_streaming_channel + m);
      ch->video_uuid = camera[m];
      ch->auto_activ = 0;
      ASSERT_EQ(ch->Write(), 0);
      auto* lose = cfg.at<camera_lose>(SLOT_camera_lose + m);
      lose->action = 0;
      ASSERT_EQ(lose->Write(), 0);
    }
    auto* net0 = cfg.at<net_streaming>(SLOT_net_streaming + 0);
    net0->url = "udp://@239.1.2.3:5000";
    net0->convert = 1;  // decoded, so the display can show it
    ASSERT_EQ(net0->Write(), 0);
    auto* net2 = cfg.at<net_streaming>(SLOT_net_streaming + 2);
    net2->url = "udp://@239.1.2.4:5001";
    ASSERT_EQ(net2->Write(), 0);
  }
  root.write("/config_at_start", root.read("/management/qbrx_1.cfg"));
  std::filesystem::create_symlink(QBRX_SHIM_PATH, root.at("/libvexadvr.so"));
  // The simulated display card writes its picture on request only.
  const char* image = "/var/run/display/card1.png";
  root.write("/dev/dri/card1", std::string("connected = 1\nmode = 960x720 60\noutput = ") + image + "\nwrite_ms = 0\n");
  const std::string framemem = "qbrx_hvk_test_" + std::to_string(::getpid());
  // The decode server, as the supervisor starts it; a queue left by a killed
  // one would be taken for its own.
  ::unlink(("/dev/shm/" + unit_shared_name("33333")).c_str());
  ::unlink(("/dev/shm/" + unit_shared_name("33334")).c_str());
  child codec({VEXA_CODEC_PATH, "-s", "aa"}, {"UNIT_FRAMEMEM=" + framemem}, root.at("/codec.log"));
  ASSERT_TRUE(codec.ok());
  ASSERT_TRUE(unit_test::wait_until([] { return ::access(("/dev/shm/" + unit_shared_name("33333")).c_str(), F_OK) == 0; }, 10000))
      << root.read("/codec.log");
  pid_t pid = unit_test::spawn_program(
      QBRX_PATH,
      {"UNIT_CMD_LOG=" + root.at("/cmd.log"), "UNIT_CMD_DRY=1", "UNIT_FRAMEMEM=" + framemem,
       "QBRX_SHIM_LOG=" + root.at("/shim.log"), std::string("QBRX_SHIM_REAL=") + VEXADVR_PATH},
      root.path(), root.at("/stdout.txt"), root.at("/stderr.txt"));
  ASSERT_GT(pid, 0);
  // Stopped by its signal however the test ends.
  struct stop_at_end {
    pid_t& pid;
    std::string framemem;
    ~stop_at_end() {
      ::kill(pid, SIGTERM);
      EXPECT_EQ(unit_test::wait_program(pid, 60000), 0);
      unit_test::kill_program(pid);
      ::shm_unlink(("/" + framemem).c_str());
    }
  } stopper{pid, framemem};
  auto calls = [&] { return display_calls(root.exists("/shim.log") ? root.read("/shim.log") : ""); };
  auto wait_calls = [&](const std::vector<std::string>& want) {
    const bool got = unit_test::wait_until([&] { return calls() == want; }, 60000, 100);
    auto tail = [&](const char* f) {
      const std::string t = root.exists(f) ? root.read(f) : "";
      return t.substr(t.size() > 3000 ? t.size() - 3000 : 0);
    };
    EXPECT_TRUE(got) << ::testing::PrintToString(calls()) << " want " << ::testing::PrintToString(want)
                     << "\n--- stand-in log\n" << tail("/shim.log") << "\n--- stdout\n" << tail("/stdout.txt");
    return got;
  };

  // Camera 0 locked, no network stream: mux 1 is shown.
  std::vector<std::string> want{"101 m1"};
  ASSERT_TRUE(wait_calls(want));
  // Only the first multicast network camera is probed.
  EXPECT_TRUE(unit_test::udp_port_bound(5000));
  EXPECT_FALSE(unit_test::udp_port_bound(5001));
  {
    // The listener's view: byte 21 follows a python3 sender on the group
    // (camera 0 and camera 4 locked, GPIO unreadable); both on: no change.
    std::string out;
    cmdr_opts o;
    o.flags = CMDR_CAPTURE;
    o.out = &out;
    o.timeout_ms = 120000;
    const std::string crc = [&] {
      std::string c;
      cmdr_opts q;
      q.flags = CMDR_CAPTURE;
      q.out = &c;
      cmdr_run({"python3", "-c",
                "import sys, zlib, struct\n"
                "print(struct.pack('<I', zlib.crc32(open(sys.argv[1], 'rb').read())).hex())",
                root.at("/config_at_start")},
               q);
      while (!c.empty() && c.back() == '\n') c.pop_back();
      return c;
    }();
    EXPECT_EQ(cmdr_run({"python3", std::string(UNIT_TEST_DIR) + "/hvk_peer.py", "probe", "10.79.0.2",
                        "076ac9010002000000" "2dff" "00000000" + crc + "0101", "239.1.2.3", "5000"},
                       o),
              0)
        << out;
  }
  EXPECT_EQ(calls(), want);

  // Camera 0 lost, no network stream: neither is shown.
  ASSERT_EQ(v4l2sim_remove_camera(3), 0);
  want.push_back("102 m1");
  ASSERT_TRUE(wait_calls(want));
  {
    // Network stream alive, camera 0 lost: mux 0 is shown, and the display
    // shows its picture (the centre of the screen is the sender's red).
    child sender(red_camera("239.1.2.3", 5000), {}, root.at("/sender.log"));
    ASSERT_TRUE(sender.ok());
    want.push_back("101 m0");
    ASSERT_TRUE(wait_calls(want));
    cv::Scalar centre(-1, -1, -1);
    auto red_shown = [&] {
      const std::string req = std::string(image) + ".req";
      root.write(req, "");
      if (!unit_test::wait_until([&] { return !root.exists(req); }, 3000)) return false;
      const cv::Mat img = cv::imread(root.at(image), cv::IMREAD_COLOR);
      if (img.empty()) return false;
      centre = cv::mean(img(cv::Rect(img.cols / 2 - 50, img.rows / 2 - 50, 100, 100)));
      return centre[2] > 150 && centre[1] < 80 && centre[0] < 80;
    };
    EXPECT_TRUE(unit_test::wait_until(red_shown, 30000, 200))
        << "centre of the display (BGR) " << centre << "\n--- decode server\n" << root.read("/codec.log");
    // Both: no change.
    ASSERT_EQ(v4l2sim_make_default_set(), 0);
    ::sleep(5);
    EXPECT_EQ(calls(), want);
    sender.stop();
  }
  // Camera 0 locked again, the stream gone: back to mux 1.
  want.push_back("102 m0");
  want.push_back("101 m1");
  wait_calls(want);
}

}  // namespace
