// The Tavin personality in the whole board program: the real qbrx.out
// (application "QUAD_DVR") in this test's private network namespace, driven
// by the independent python3 client on TCP 5678 and, through the real socat
// bridge, on UDP 5679.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "qbrx_program.h"
#include "test_peer.h"

extern "C" char** environ;

namespace {

using unit_test::QbrxProgram;
using unit_test::wait_until;

constexpr int kTcpPort = 5678;
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizer = true;
#else
constexpr bool kSanitizer = false;
#endif

class TavinProgram : public QbrxProgram {
 protected:
  // Both camera ports 0 unless a test asks for the reload: the personality
  // then leaves the camera drivers alone (the start-up test covers the reload).
  void start_tavin(bool camera_reload = false) {
    if (!camera_reload) {
      auto* cam = cfg_->at<camera_setup>(SLOT_camera_setup);
      cam->csi1 = 0;
      cam->csi2 = 0;
      ASSERT_EQ(cam->Write(), 0);
    }
    root_.write("/management/APP_RUN", "QUAD_DVR");
    install_library();
    start();
  }
  // Runs the python3 client; its exit status, -1 when it ran past ms.
  int client(const std::vector<std::string>& args, int ms = 90000) {
    pid_t pid = spawn_client(args);
    if (pid < 0) return -1;
    int st = 0;
    if (!wait_until([&] { return ::waitpid(pid, &st, WNOHANG) == pid; }, ms, 20)) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      return -1;
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  pid_t spawn_client(const std::vector<std::string>& args) {
    const std::string script = std::string(UNIT_TEST_DIR) + "/tavin_client.py";
    std::vector<std::string> all = {"python3", script};
    all.insert(all.end(), args.begin(), args.end());
    return unit_test::start_peer(all);
  }
  // Whether the unit still holds a client connection on its TCP port: a
  // socket of the port established, or closed by the client and not yet by
  // the unit (the test's namespace holds only this unit).
  static bool unit_holds_clients() {
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      std::ifstream in(table);
      std::string line;
      std::getline(in, line);  // heading
      while (std::getline(in, line)) {
        char local[64] = {}, remote[64] = {};
        unsigned state = 0;
        if (std::sscanf(line.c_str(), "%*d: %63s %63s %x", local, remote, &state) != 3) continue;
        const char* colon = std::strrchr(local, ':');
        if (!colon || std::strtoul(colon + 1, nullptr, 16) != static_cast<unsigned long>(kTcpPort)) continue;
        if (state == 0x01 || state == 0x08) return true;  // ESTABLISHED, CLOSE_WAIT
      }
    }
    return false;
  }
  // A TCP connection to the unit once it serves; -1 after ms.
  int connect_unit(int ms = 90000) {
    int fd = -1;
    wait_until(
        [&] {
          fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_in a{};
          a.sin_family = AF_INET;
          a.sin_port = htons(kTcpPort);
          a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
          ::close(fd);
          fd = -1;
          return false;
        },
        ms, 50);
    return fd;
  }
  // Reads until the unit closes the connection; false when it stays open past ms.
  static bool sees_eof(int fd, int ms) {
    return wait_until(
        [&] {
          pollfd p{fd, POLLIN, 0};
          if (::poll(&p, 1, 20) != 1) return false;
          char buf[4096];
          return ::recv(fd, buf, sizeof buf, 0) <= 0;
        },
        ms, 1);
  }
  // The socat processes that are children of the program.
  std::vector<int> socat_children() {
    std::vector<int> out;
    DIR* d = ::opendir("/proc");
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
      const int pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      std::ifstream in("/proc/" + std::string(e->d_name) + "/stat");
      std::string stat;
      std::getline(in, stat);
      const size_t close = stat.rfind(')');
      if (close == std::string::npos || stat.find("(socat)") == std::string::npos) continue;
      int ppid = 0;
      char state = 0;
      std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid);
      if (ppid == pid_) out.push_back(pid);
    }
    ::closedir(d);
    return out;
  }
  // A field of /proc/<pid>/status in its own unit (VmRSS in kB, Threads).
  long proc_status(const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(in, line))
      if (line.compare(0, key.size(), key) == 0) return std::atol(line.c_str() + key.size());
    return -1;
  }
  void sigterm_exits_cleanly(int ms = 20000) {
    ASSERT_EQ(::kill(pid_, SIGTERM), 0);
    EXPECT_EQ(wait_exit(ms), 0) << err();
  }
};

TEST_F(TavinProgram, NoMediumRowsKeepAliveAndStop) {
  UNIT_REQUIRE_NETNS();
  if (!unit_test::have_tool("python3")) GTEST_SKIP() << "python3 missing";
  start_tavin();
  // Served within about 5 s (the medium wait gives up after 4 s).
  const auto t0 = std::chrono::steady_clock::now();
  const int fd = connect_unit();
  ASSERT_GE(fd, 0) << err();
  // The sanitizer build starts the whole program several times slower.
  if (!kSanitizer) {
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(12));
  }
  EXPECT_EQ(client({"nomedium", "127.0.0.1", "5678"}), 0) << "the client printed what differed";
  EXPECT_TRUE(wait_until([&] { return log().find("socat UDP4-LISTEN:5679,reuseaddr,fork TCP:localhost:5678 &\n") !=
                                      std::string::npos; }, 5000)) << log();
  EXPECT_NE(log().find("killall socat\n"), std::string::npos);
  // A connection open at the stop sees its end; the program exits 0.
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_TRUE(sees_eof(fd, 10000));
  ::close(fd);
  EXPECT_EQ(wait_exit(20000), 0) << err();
}

TEST_F(TavinProgram, FramingTable) {
  UNIT_REQUIRE_NETNS();
  if (!unit_test::have_tool("python3")) GTEST_SKIP() << "python3 missing";
  start_tavin();
  const int fd = connect_unit();  // served once start-up is done
  ASSERT_GE(fd, 0) << err();
  ::close(fd);
  EXPECT_EQ(client({"framing", "127.0.0.1", "5678"}), 0);
  sigterm_exits_cleanly();
}

TEST_F(TavinProgram, ShutdownWithRebootLogsTheRebootLater) {
  UNIT_REQUIRE_NETNS();
  start_tavin();
  const int fd = connect_unit();
  ASSERT_GE(fd, 0) << err();
  uint8_t req[29] = {0xA5};
  const int32_t type = 4017, size = 29;
  std::memcpy(req + 9, &type, 4);
  std::memcpy(req + 13, &size, 4);
  req[27] = 1;  // send_ack
  req[28] = 1;  // reboot after the shutdown
  ASSERT_EQ(::send(fd, req, sizeof req, MSG_NOSIGNAL), (ssize_t)sizeof req);
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until([&] { return log().find("\nreboot\n") != std::string::npos; }, 10000)) << log();
  const auto waited = std::chrono::steady_clock::now() - sent;
  EXPECT_GE(waited, std::chrono::milliseconds(2500));
  ::close(fd);
  sigterm_exits_cleanly();
}

TEST_F(TavinProgram, TwentyClientsTheTwentyFirstAndASilentFlood) {
  UNIT_REQUIRE_NETNS();
  if (!unit_test::have_tool("python3")) GTEST_SKIP() << "python3 missing";
  start_tavin();
  const int fd = connect_unit();
  ASSERT_GE(fd, 0) << err();
  ::close(fd);
  EXPECT_EQ(client({"clients", "127.0.0.1", "5678"}), 0);
  // The unit frees a closed client's slot when that client's receive task
  // ends; the flood starts once every slot is free again (a loaded machine
  // otherwise gives it a unit still full, which closes every connection).
  EXPECT_TRUE(wait_until([] { return !unit_holds_clients(); }, 10000));
  EXPECT_EQ(client({"flood", "127.0.0.1", "5678"}), 0);
  sigterm_exits_cleanly();
}

TEST_F(TavinProgram, ClientThatNeverReadsHoldsNobody) {
  UNIT_REQUIRE_NETNS();
  if (!unit_test::have_tool("python3")) GTEST_SKIP() << "python3 missing";
  start_tavin();
  const int fd = connect_unit();
  ASSERT_GE(fd, 0) << err();
  ::close(fd);
  const std::string ready = root_.at("/stuck_ready");
  const pid_t py = spawn_client({"stuck", "127.0.0.1", "5678", ready});
  ASSERT_GT(py, 0);
  ASSERT_TRUE(wait_until([&] { return root_.exists("/stuck_ready"); }, 60000));
  EXPECT_EQ(root_.read("/stuck_ready"), "ok\n");
  // The stuck client is still connected: the stop does not wait for it.
  const auto t0 = std::chrono::steady_clock::now();
  sigterm_exits_cleanly(20000);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  ::kill(py, SIGKILL);
  int st = 0;
  ::waitpid(py, &st, 0);
}

// Whatever a connection took is given back when it ends: after a run of
// short hostile connections (each ended on both sides) the program's
// resident memory is back within 10 % of its level before them.
TEST_F(TavinProgram, MemoryComesBackAfterHostileConnections) {
  UNIT_REQUIRE_NETNS();
  // The sanitizer's allocator keeps freed memory in its quarantine.
  if (kSanitizer) GTEST_SKIP() << "the sanitizer build replaces malloc";
  if (!unit_test::have_tool("python3")) GTEST_SKIP() << "python3 missing";
  constexpr int kHostile = 500;
  start_tavin();
  const int fd = connect_unit();
  ASSERT_GE(fd, 0) << err();
  ::shutdown(fd, SHUT_WR);
  EXPECT_TRUE(sees_eof(fd, 10000));  // the unit has ended this connection too
  ::close(fd);
  const long threads = proc_status("Threads");
  const long before = proc_status("VmRSS");
  ASSERT_GT(before, 0);
  ASSERT_EQ(client({"hostile", "127.0.0.1", "5678", std::to_string(kHostile)}, 600000), 0);
  // The last receive tasks leave within moments of their sockets' close, and
  // memory handed back after connections end may lag them a moment too.
  wait_until([&] { return proc_status("Threads") <= threads; }, 5000);
  long after = proc_status("VmRSS");
  wait_until([&] { return (after = proc_status("VmRSS")) <= before + before / 10; }, 5000, 100);
  std::printf("RSS before %ld kB, after %d hostile connections %ld kB (threads %ld, then %ld)\n", before, kHostile,
              after, threads, proc_status("Threads"));
  EXPECT_LE(after, before + before / 10);
  sigterm_exits_cleanly();
}

TEST_F(TavinProgram, UdpBridgeAnswersAndEndsWithTheProgram) {
  UNIT_REQUIRE_NETNS();
  if (!unit_test::have_tool("python3") || !unit_test::have_tool("socat")) GTEST_SKIP() << "python3 or socat missing";
  extra_env_.push_back("UNIT_CMD_REAL=socat");
  start_tavin();
  ASSERT_TRUE(wait_until([&] { return !socat_children().empty(); }, 90000)) << err() << log();
  EXPECT_EQ(client({"udp", "127.0.0.1", "5679"}), 0);
  const std::vector<int> bridges = socat_children();
  ASSERT_FALSE(bridges.empty());
  sigterm_exits_cleanly();
  for (int pid : bridges) EXPECT_NE(::kill(pid, 0), 0) << "socat " << pid << " left running";
}

TEST_F(TavinProgram, StartUpResetsCamerasAndCleansTheMedium) {
  UNIT_REQUIRE_NETNS();
  std::filesystem::create_directories(root_.at("/sd1"));
  root_.write("/etc/mtab", "/dev/mmcblk1p1 " + root_.at("/sd1") + " vfat rw,sync 0 0\n");
  root_.write("/sd1/zero_file.bin", std::string(4096, '\0'));
  root_.write("/dev/mmcblk1p1", "");  // the card's partition is present
  auto* cam = cfg_->at<camera_setup>(SLOT_camera_setup);
  cam->csi1 = 1;
  ASSERT_EQ(cam->Write(), 0);
  start_tavin(true);
  const int fd = connect_unit();
  ASSERT_GE(fd, 0) << err();
  ::close(fd);
  EXPECT_FALSE(root_.exists("/sd1/zero_file.bin")) << err();
  qbxr_cfg again;
  again.read_cfg();
  EXPECT_EQ(again.at<camera_setup>(SLOT_camera_setup)->csi1, 0);
  EXPECT_EQ(again.at<camera_setup>(SLOT_camera_setup)->csi2, 0);
  sigterm_exits_cleanly();
}

}  // namespace
