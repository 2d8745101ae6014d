// Log collector: real datagrams to 127.0.0.1:4100 in a private network
// namespace, line format, rotation by size and count, delete and copy
// requests, forwarding, and no reception from outside the loopback.
#include "dizez/config.h"
#include "dizez/log_collector.h"

#include "dizez_test_util.h"
#include "qbxr_cfg.h"
#include "systemlog.h"
#include "unit_test_support.h"
#include "unit_wait.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>

using unit_test::TempRoot;
using unit_test::wait_until;
namespace fs = std::filesystem;

namespace {

std::string datagram(int kind, int cls, const std::string& text, uint64_t secs = 0, uint16_t ms = 0) {
  std::string d;
  d += (char)0xA5;
  d += (char)kind;
  d += (char)cls;
  d += (char)(text.size() & 0xFF);
  d += (char)(text.size() >> 8);
  for (int i = 0; i < 8; ++i) d += (char)(secs >> (8 * i));
  d += (char)(ms & 0xFF);
  d += (char)(ms >> 8);
  return d + text;
}

void send_to(const std::string& d, const char* addr = "127.0.0.1", int port = SYSTEMLOG_PORT) {
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  ::inet_pton(AF_INET, addr, &a.sin_addr);
  ::sendto(s, d.data(), d.size(), 0, (sockaddr*)&a, sizeof a);
  ::close(s);
}

// A collector over a temporary root, with an optional configuration holder.
class Collector {
 public:
  explicit Collector(const TempRoot& root, const std::string& groups = "") : root_(root) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    if (!groups.empty()) {
      dztest::write_main_cfg(root, groups);
      cfg_ = std::make_unique<qbxr_cfg>();
      cfg_->read_cfg();
      dz::publish_config(cfg_.get());
    }
    h_ = dz::logfile_init();
    EXPECT_TRUE(h_);
    EXPECT_TRUE(wait_until([&] { return dz::logfile_ready(h_); })) << "collector did not bind 127.0.0.1:4100";
  }
  ~Collector() {
    dz::logfile_term(h_);
    dz::publish_config(nullptr);
  }
  std::string file(int n) const { return root_.at("/management/log/qbrx_log" + std::to_string(n)); }
  std::string read(int n) const { return root_.read("/management/log/qbrx_log" + std::to_string(n)); }
  // Sends a text line and waits until it is in some file.
  void line_and_wait(const std::string& text, int n) {
    send_to(datagram(2, 2, text));
    EXPECT_TRUE(wait_until([&] { return read(n).find(text) != std::string::npos; })) << text << " in file " << n;
  }
  size_t files() const {
    size_t c = 0;
    for (const auto& e : fs::directory_iterator(root_.at("/management/log"))) c += e.path().filename().string().rfind("qbrx_log", 0) == 0;
    return c;
  }

 private:
  const TempRoot& root_;
  std::unique_ptr<qbxr_cfg> cfg_;
  dz::log_handle_t* h_ = nullptr;
};

}  // namespace

TEST(DizezLogCollector, LineFormatAndLevelNames) {
  UNIT_REQUIRE_NETNS();
  TempRoot root;
  Collector c(root);
  send_to(datagram(2, 2, "abc", 0, 7));
  send_to(datagram(2, 255, "boot"));
  send_to(datagram(2, 30, "odd"));
  send_to(std::string(1, '\x01'));                    // not a log datagram
  std::string cut = datagram(2, 0, "truncated text"); // length says more than arrives
  cut.resize(cut.size() - 5);
  send_to(cut);
  ASSERT_TRUE(wait_until([&] { return c.read(1).find("truncated") != std::string::npos; }));
  EXPECT_EQ(c.read(1),
            "01/01/70-00:00:00:007 | INFO: abc\n"
            "01/01/70-00:00:00:000 | START: boot\n"
            "01/01/70-00:00:00:000 | UNKNOWN: odd\n"
            "01/01/70-00:00:00:000 | ERROR: truncated\n");
}

TEST(DizezLogCollector, LinesOfAnotherProcessArrive) {
  UNIT_REQUIRE_NETNS();
  TempRoot root;
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  pid_t pid = ::fork();  // before the collector's thread exists
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    char b;
    ::close(go[1]);
    if (::read(go[0], &b, 1) != 1) ::_exit(1);
    systemlog_set_mask(7);
    systemlog_print(SYSTEMLOG_WARNING, "%s.%d hello from pid %d\n\r", __FUNCTION__, __LINE__, (int)::getpid());
    ::_exit(0);
  }
  ::close(go[0]);
  Collector c(root);
  ASSERT_EQ(::write(go[1], "x", 1), 1);
  ::close(go[1]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  ASSERT_TRUE(wait_until([&] { return c.read(1).find("hello from pid") != std::string::npos; }));
  const std::string l = c.read(1);
  EXPECT_NE(l.find(" | WARNING: TestBody."), std::string::npos) << l;
  EXPECT_EQ(l.find('\r'), std::string::npos);
  EXPECT_EQ(l.back(), '\n');
}

TEST(DizezLogCollector, RotationBySizeAndCount) {
  UNIT_REQUIRE_NETNS();
  TempRoot root;
  Collector c(root, "log_setup : { level = 2; max_files_count = 3; file_size_kb = 1; };");
  const std::string pad(300, 'x');
  // Each line is about 335 bytes. A file takes lines while it is below 1 KiB,
  // so four lines fill one (the fourth overshoots by at most one line).
  for (int n = 0; n < 12; ++n) c.line_and_wait("L" + std::to_string(n) + " " + pad, n / 4 + 1);
  EXPECT_EQ(c.files(), 3u);
  EXPECT_EQ(c.read(1).rfind("01/01/70-00:00:00:000 | INFO: L0 ", 0), 0u);
  // Three full files: the next line drops the oldest and moves the others down.
  c.line_and_wait("L12 " + pad, 3);
  EXPECT_EQ(c.files(), 3u);
  EXPECT_EQ(c.read(1).find("L0 "), std::string::npos) << "oldest file was not dropped";
  EXPECT_NE(c.read(1).find("L4 "), std::string::npos);
  EXPECT_NE(c.read(2).find("L8 "), std::string::npos);
  EXPECT_NE(c.read(3).find("L12 "), std::string::npos);
  EXPECT_EQ(c.read(3).find("L11 "), std::string::npos) << "new newest file holds only the new line";
  for (int i = 1; i <= 3; ++i) EXPECT_LE(fs::file_size(c.file(i)), 1024u + 400u);
}

TEST(DizezLogCollector, DeleteRequestRemovesEveryLogFile) {
  UNIT_REQUIRE_NETNS();
  TempRoot root;
  root.write("/management/log/other.txt", "kept");
  root.write("/management/log/qbrx_log1", "old\n");
  root.write("/management/log/qbrx_log2", "old\n");
  Collector c(root);
  c.line_and_wait("before", 2);
  send_to(std::string("\xA5\x03", 2) + std::string(14, '\0'));  // what systemlog_delete sends
  ASSERT_TRUE(wait_until([&] {
    return !root.exists("/management/log/qbrx_log1") && !root.exists("/management/log/qbrx_log2");
  }));
  EXPECT_TRUE(root.exists("/management/log/other.txt"));
  c.line_and_wait("after", 1);
  EXPECT_EQ(c.read(1).find("before"), std::string::npos);
}

TEST(DizezLogCollector, LinesAreForwardedWhenConfigured) {
  UNIT_REQUIRE_NETNS();
  struct Case {
    int port;
    bool forwarded;
  } cases[] = {{5656, true}, {0, false}};
  for (const auto& k : cases) {
    TempRoot root;
    int rx = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5656);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(rx, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ASSERT_EQ(::bind(rx, (sockaddr*)&a, sizeof a), 0);
    Collector c(root, "log_params : { log_bits = 1; send_log_flag = 1; dest_ip = \"127.0.0.1\"; dest_port = " +
                          std::to_string(k.port) + "; };");
    c.line_and_wait("forward me", 1);
    pollfd p{rx, POLLIN, 0};
    // Either the datagram is already there, or (nothing forwarded) a short look finds none.
    int r = ::poll(&p, 1, k.forwarded ? 5000 : 300);
    if (k.forwarded) {
      ASSERT_EQ(r, 1);
      char buf[512] = {};
      ssize_t n = ::recv(rx, buf, sizeof buf - 1, 0);
      ASSERT_GT(n, 0);
      EXPECT_EQ(std::string(buf, (size_t)n), "01/01/70-00:00:00:000 | INFO: forward me\n");
    } else {
      EXPECT_EQ(r, 0) << "a line was forwarded to port 0";
    }
    ::close(rx);
  }
}

TEST(DizezLogCollector, NothingArrivesFromOutsideTheLoopback) {
  UNIT_REQUIRE_NETNS();
  ASSERT_EQ(unit_test::add_test_interface("dz0", "10.77.0.1/24", false), 0);
  TempRoot root;
  Collector c(root);
  send_to(datagram(2, 2, "from outside"), "10.77.0.1");
  c.line_and_wait("from loopback", 1);
  EXPECT_EQ(c.read(1).find("from outside"), std::string::npos);
}

TEST(DizezLogCollector, CopyRequestWithTheCardMounted) {
  UNIT_REQUIRE_NETNS();
  // The card is a tmpfs in a mount namespace of a child process of its own.
  TempRoot root;
  root.write("/management/log/qbrx_log1", "one\n");
  root.write("/management/log/qbrx_log2", "two\n");
  root.write("/management/log/notes", "not a log\n");
  root.write("/sd1/log/stale.txt", "old\n");
  fs::create_directories(root.at("/sd1"));
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
    if (::mount("tmpfs", root.at("/sd1").c_str(), "tmpfs", 0, "size=4m") != 0) ::_exit(77);
    fs::create_directories(root.at("/sd1/log"));
    { std::ofstream(root.at("/sd1/log/stale.txt")) << "old\n"; }
    dz::log_handle_t* h = dz::logfile_init();
    if (!wait_until([&] { return dz::logfile_ready(h); })) ::_exit(2);
    send_to(datagram(4, 0xFE, "copy"));
    const bool copied = wait_until([&] { return fs::exists(root.at("/sd1/log/qbrx_log2")); });
    dz::logfile_term(h);
    if (!copied) ::_exit(3);
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(root.at("/sd1/log"))) {
      (void)e;
      ++n;
    }
    std::ifstream in(root.at("/sd1/log/qbrx_log1"));
    std::string s((std::istreambuf_iterator<char>(in)), {});
    ::_exit(n == 2 && s == "one\n" ? 0 : 4);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  if (WEXITSTATUS(st) == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(WEXITSTATUS(st), 0) << "2 no collector, 3 nothing copied, 4 wrong contents";
  // Without a mounted card the request does nothing.
  Collector c(root);
  send_to(datagram(4, 0xFE, "copy"));
  c.line_and_wait("after copy", 2);  // appended to the newest file
  EXPECT_FALSE(root.exists("/sd1/log/qbrx_log1"));
}
