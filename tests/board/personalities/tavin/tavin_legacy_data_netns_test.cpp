// The legacy telemetry form in process (quad_setup new_tavin 0): datagrams
// sent to the telemetry port while the capture runs end up in
// "/sd1/mux6/<recording>.dat" byte for byte, although the writer writes in
// direct, synchronous blocks (its tail is padded for the write and the file
// cut back to its true length). A medium that stalls (its file system
// frozen) leaves the writer blocked: the queue holds at most 101 blocks and
// every further datagram is dropped and counted.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "cfg_records.h"
#include "cmd_runner.h"
#include "qbxr_cfg.h"
#include "short_root.h"
#include "storage_test_util.h"
#include "tavin/tavin_recorder.h"
#include "unit_paths.h"
#include "unit_test_support.h"
#include "unit_wait.h"

namespace {

namespace fs = std::filesystem;
using namespace tavin;

// Bytes waiting in the receive queue of the UDP socket bound to `port`
// (-1 when there is none).
long udp_rx_queue(int port) {
  std::ifstream in("/proc/net/udp");
  char want[8];
  std::snprintf(want, sizeof want, ":%04X", port);
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string sl, local, remote, st, queues;
    f >> sl >> local >> remote >> st >> queues;
    if (local.size() > 5 && local.compare(local.size() - 5, 5, want) == 0)
      return std::strtol(queues.substr(queues.find(':') + 1).c_str(), nullptr, 16);
  }
  return -1;
}

TEST(TavinLegacyData, DatagramsStoredByteForByte) {
  UNIT_REQUIRE_NETNS();
  unit_test::TempRoot root;
  std::string why;
  if (!unit_test::enter_short_root(root.path(), &why)) GTEST_SKIP() << why;
  fs::create_directories(root.at("/sd1"));
  root.write("/etc/mtab", "/dev/mmcblk1p1 " + unit_path("/sd1") + " ext4 rw 0 0\n");
  root.write("/management/qbrx_1.cfg", "");
  qbxr_cfg cfg;
  cfg.read_cfg();
  ex_qbrx_cfg = &cfg;
  auto* qs = cfg.at<quad_setup>(SLOT_quad_setup);
  qs->new_tavin = 0;
  qs->telemetry_ip = "0.0.0.0";
  qs->telemetry_port = 7070;
  std::string sent;
  {
    Recorder rec;
    rec.set_file_name("D2024_01_02T03_04_05.ts");
    cmd_start_record_t cmd{};
    std::memset(cmd.channel_codes, 0xFF, sizeof cmd.channel_codes);
    cmd.channel_codes[0] = 0;
    rec.start_data_capture(cmd);
    ASSERT_TRUE(unit_test::wait_until([] { return unit_test::udp_port_bound(7070); }, 10000));
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(7070);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // 900 kB in datagrams of uneven sizes: below the writer's 1 MiB batch, so
    // the whole file is the padded tail write, cut back to its true length.
    // (During a 1 MiB synchronous write a fast feeder fills the 100-block
    // queue and datagrams are dropped, as the queue's bound asks.)
    for (int i = 0; sent.size() < 900000; ++i) {
      std::string d(700 + (i * 37) % 900, '\0');
      for (size_t j = 0; j < d.size(); ++j) d[j] = (char)((i * 13 + j) & 0xFF);
      ASSERT_EQ(::sendto(s, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), (ssize_t)d.size());
      sent += d;
      // Paces the feeder: 25 datagrams fill a quarter of the queue, and the
      // writer gets 20 ms to take them even on a loaded machine.
      if (i % 25 == 24) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::close(s);
    const std::string path = root.at("/sd1/mux6/D2024_01_02T03_04_05.dat");
    ASSERT_TRUE(unit_test::wait_until([&] { return fs::exists(path); }, 20000));
    // The receiver has taken every datagram from its socket (the writer then
    // drains its queue at the stop).
    ASSERT_TRUE(unit_test::wait_until([] { return udp_rx_queue(7070) == 0; }, 20000));
    rec.stop_data_capture();
    EXPECT_EQ(rec.legacy_dropped(), 0u);
  }
  std::ifstream f(root.at("/sd1/mux6/D2024_01_02T03_04_05.dat"), std::ios::binary);
  const std::string got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent) << "the file differs from the datagrams";
  ex_qbrx_cfg = nullptr;
  unit_test::leave_short_root(root.path());
}

// Freezes a mounted file system (writes block until it is thawed); thawed
// again at the latest when it goes.
class Frozen {
 public:
  explicit Frozen(const std::string& mount) : fd_(::open(mount.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    frozen_ = fd_ >= 0 && ::ioctl(fd_, FIFREEZE, 0) == 0;
  }
  ~Frozen() {
    thaw();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return frozen_; }
  void thaw() {
    if (frozen_) ::ioctl(fd_, FITHAW, 0);
    frozen_ = false;
  }

 private:
  int fd_;
  bool frozen_ = false;
};

TEST(TavinLegacyData, AStalledMediumDropsDatagramsBeyondAHundredQueuedBlocks) {
  UNIT_REQUIRE_NETNS();
  unit_test::TempRoot root;
  std::string why;
  if (!unit_test::enter_short_root(root.path(), &why)) GTEST_SKIP() << why;
  if (!st::have_tools({"losetup", "mkfs.ext4"}, &why)) GTEST_SKIP() << why;
  const std::string sd1 = unit_path("/sd1");  // below the short root, where the unit looks
  fs::create_directories(sd1);
  {
    st::DiskImage img(64);
    if (!img.ok()) GTEST_SKIP() << img.why();
    cmdr_opts q{CMDR_QUIET};
    ASSERT_EQ(cmdr_run({"mkfs.ext4", "-q", "-F", img.device()}, q), 0);
    ASSERT_EQ(::mount(img.device().c_str(), sd1.c_str(), "ext4", 0, nullptr), 0) << std::strerror(errno);
    root.write("/etc/mtab", "/dev/mmcblk1p1 " + unit_path("/sd1") + " ext4 rw 0 0\n");
    root.write("/management/qbrx_1.cfg", "");
    qbxr_cfg cfg;
    cfg.read_cfg();
    ex_qbrx_cfg = &cfg;
    auto* qs = cfg.at<quad_setup>(SLOT_quad_setup);
    qs->new_tavin = 0;
    qs->telemetry_ip = "0.0.0.0";
    qs->telemetry_port = 7070;
    constexpr int kSent = 300, kSize = 1000, kKept = kLegacyQueueMax + 1;
    auto datagram = [](int i) {
      std::string d(kSize, '\0');
      std::memcpy(d.data(), &i, sizeof i);
      for (int j = (int)sizeof i; j < kSize; ++j) d[j] = (char)((i * 31 + j) & 0xFF);
      return d;
    };
    {
      Recorder rec;  // before the freeze: the thaw comes first when the scope ends
      rec.set_file_name("D2024_01_02T03_04_05.ts");
      Frozen frozen(sd1);
      ASSERT_TRUE(frozen.ok()) << std::strerror(errno);
      cmd_start_record_t cmd{};
      std::memset(cmd.channel_codes, 0xFF, sizeof cmd.channel_codes);
      cmd.channel_codes[0] = 0;
      rec.start_data_capture(cmd);
      ASSERT_TRUE(unit_test::wait_until([] { return unit_test::udp_port_bound(7070); }, 10000));
      const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(7070);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // In batches that the socket's buffer holds whole: every datagram
      // reaches the receiver, which queues or drops it.
      for (int i = 0; i < kSent; ++i) {
        const std::string d = datagram(i);
        ASSERT_EQ(::sendto(s, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), (ssize_t)d.size());
        if (i % 25 == 24) {
          ASSERT_TRUE(unit_test::wait_until([] { return udp_rx_queue(7070) == 0; }, 10000));
        }
      }
      ::close(s);
      ASSERT_TRUE(unit_test::wait_until([&] { return rec.legacy_dropped() == (uint64_t)(kSent - kKept); }, 10000))
          << rec.legacy_dropped() << " dropped";
      // The medium comes back: the writer stores what was queued.
      frozen.thaw();
      const std::string path = unit_path("/sd1/mux6/D2024_01_02T03_04_05.dat");
      ASSERT_TRUE(unit_test::wait_until([&] { return fs::exists(path); }, 20000));
      rec.stop_data_capture();
      EXPECT_EQ(rec.legacy_dropped(), (uint64_t)(kSent - kKept));
    }
    std::ifstream f(unit_path("/sd1/mux6/D2024_01_02T03_04_05.dat"), std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::string want;
    for (int i = 0; i < kKept; ++i) want += datagram(i);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "the file is not the first " << kKept << " datagrams in order";
    ex_qbrx_cfg = nullptr;
    ::umount2(sd1.c_str(), MNT_DETACH);
  }
  unit_test::leave_short_root(root.path());
}

}  // namespace
