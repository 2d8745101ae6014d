// The Pyrrin edition inside the real qbrx.out with the real libvexadvr.so, in
// this test's private network and mount namespaces: the medium is a tmpfs on
// UNIT_ROOT/sd1 with the device links "mmcblk1"/"mmcblk1p1" on a loop device
// of the same size (the manager's storage watch reads the partition size
// from it). The independent python3 client drives recording (command 9) and
// still images (command 97) over UDP 8899 and reads the activity (19).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "control_test_util.h"
#include "merid_test_util.h"
#include "v4l2sim.h"

using namespace ctl_test;
namespace fs = std::filesystem;

namespace {

constexpr int kMediumMb = 400;

const std::string& private_mounts() {
  static const std::string why = [] {
    if (!unit_test::is_root()) return std::string("mounting a tmpfs needs root");
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::string("making / private: ") + std::strerror(errno);
    return std::string();
  }();
  return why;
}

class PyrrinMedia : public ::testing::Test {
 protected:
  void SetUp() override {
    UNIT_REQUIRE_NETNS();
    if (!private_mounts().empty()) GTEST_SKIP() << private_mounts();
    if (!unit_test::have_tool("losetup")) GTEST_SKIP() << "losetup is not installed";
    framemem_ = "merid_media_" + std::to_string(getpid());
    unit.root.write("/management/APP_RUN", "PYRRIN");
    const unsigned char id[4] = {0, 0, 0, 10};
    unit.root.write("/proc/device-tree/drova_board_info/board-id", std::string(reinterpret_cast<const char*>(id), 4));
    unit.root.write("/sys/class/thermal/thermal_zone0/temp", "42000\n");
    fs::create_symlink(QBRX_SHIM_PATH, unit.root.at("/libvexadvr.so"));
    for (int i = 1; i < 4; ++i) unit.root.write(qbxr_main_files[i], "");
    ASSERT_EQ(v4l2sim_make_default_set(), 0);
    peer_ = std::make_unique<pty_test::PyPeer>(unit.root, "/dev/ttymxc2", merid_test::stm_body(R"PY(
def handle(cid, data):
    return frame(cid, [0x03, 0x07] if cid == 0xD8 else [cid])
)PY"));
    ASSERT_TRUE(peer_->ready()) << peer_->log();
    // The medium: a sparse image on a loop device gives the partition size.
    image_ = unit.root.at("/sd.img");
    { std::ofstream(image_).close(); }
    fs::resize_file(image_, static_cast<uintmax_t>(kMediumMb) << 20);
    std::string out;
    ASSERT_EQ(run_text("losetup --find --show " + image_, out), 0) << out;
    loop_ = out.substr(0, out.find('\n'));
    fs::create_directories(unit.root.at("/dev"));
    fs::create_symlink(loop_, unit.root.at("/dev/mmcblk1"));
    fs::create_symlink(loop_, unit.root.at("/dev/mmcblk1p1"));
    fs::create_directories(unit.root.at("/sd1"));
    const std::string opts = "size=" + std::to_string(kMediumMb) + "m";
    ASSERT_EQ(::mount("tmpfs", unit.root.at("/sd1").c_str(), "tmpfs", 0, opts.c_str()), 0) << std::strerror(errno);
    mounted_ = true;
    const std::vector<std::string> env = {"UNIT_CMD_LOG=" + unit.root.at("/cmd.log"), "UNIT_CMD_DRY=1",
                                          "UNIT_FRAMEMEM=" + framemem_, "UNIT_ROOT=" + unit.root.path(),
                                          "QBRX_SHIM_LOG=" + unit.root.at("/shim.log"),
                                          std::string("QBRX_SHIM_REAL=") + VEXADVR_PATH};
    pid_ = unit_test::spawn_program(QBRX_PATH, env, unit.root.path(), unit.root.at("/stdout.txt"),
                                    unit.root.at("/stderr.txt"));
    ASSERT_GT(pid_, 0);
  }
  void TearDown() override {
    unit_test::kill_program(pid_);
    if (mounted_) ::umount2(unit.root.at("/sd1").c_str(), MNT_DETACH);
    if (!loop_.empty()) {
      std::string out;
      run_text("losetup -d " + loop_, out);
    }
    shm_unlink(("/" + framemem_).c_str());
  }
  std::string err() const { return unit.root.exists("/stderr.txt") ? unit.root.read("/stderr.txt") : ""; }
  // The client's answer lines to the requests.
  std::vector<std::string> ask(const std::string& requests, double timeout = 2) {
    std::string out;
    run_text("python3 " MERID_CLIENT " --timeout " + std::to_string(timeout) + " " + requests, out);
    return merid_test::lines_of(out);
  }
  // Files of the medium's mux1 folder ending in `ext`, with their sizes.
  std::vector<std::pair<std::string, uintmax_t>> files(const std::string& ext) {
    std::vector<std::pair<std::string, uintmax_t>> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(unit.root.at("/sd1/mux1"), ec)) {
      const std::string n = e.path().filename().string();
      if (n.size() > ext.size() && n.compare(n.size() - ext.size(), ext.size(), ext) == 0)
        out.emplace_back(n, e.file_size(ec));
    }
    return out;
  }
  int activity() {
    const auto lines = ask("'{\"id\":19,\"len\":1,\"data\":[0]}'");
    if (lines.empty()) return -1;
    const std::string& l = lines[0];
    const size_t comma = l.find(',', l.find("\"data\":[") + 8);
    return comma == std::string::npos ? -1 : std::atoi(l.c_str() + comma + 1);
  }

  Unit unit;
  std::string framemem_, image_, loop_;
  bool mounted_ = false;
  std::unique_ptr<pty_test::PyPeer> peer_;
  pid_t pid_ = -1;
};

TEST_F(PyrrinMedia, RecordingAndStillsThroughTheCommandServer) {
  ASSERT_TRUE(wait_for([&] { return err().find("Start Pyrrin version(") != std::string::npos; }, 60000)) << err();
  ASSERT_TRUE(wait_for([&] {
    const auto l = ask("'{\"id\":19,\"len\":1,\"data\":[0]}'", 0.5);
    return !l.empty() && l[0].rfind("{\"id\":19,", 0) == 0;
  }, 60000)) << err();

  // Recording: [0], a growing file and its low-resolution copy in "/sd1/mux1".
  auto lines = ask("'{\"id\":9,\"len\":2,\"data\":[0,1]}'", 30);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "{\"id\":9,\"len\":1,\"data\":[0]}\ti") << err();
  // The recorder writes 64 KiB units of the encoder stand-in's software
  // H.265 (1280x720, 30 a second, and its low copy): a unit takes about 4 s
  // on an idle machine and 30 to 40 s on one running three times more work
  // than it has cores.
  constexpr int kUnitMs = 120000;
  std::string ts;
  ASSERT_TRUE(wait_for([&] {
    for (const auto& [n, size] : files(".ts"))
      if (n.find("_LOW") == std::string::npos && size > 0) ts = n;
    return !ts.empty();
  }, kUnitMs)) << "no recording grows in /sd1/mux1\n" << err();
  const uintmax_t first = fs::file_size(unit.root.at("/sd1/mux1/" + ts));
  EXPECT_TRUE(wait_for([&] { return fs::file_size(unit.root.at("/sd1/mux1/" + ts)) > first; }, kUnitMs));
  EXPECT_TRUE(wait_for([&] {
    for (const auto& [n, size] : files("_LOW.ts"))
      if (size > 0) return true;
    return false;
  }, kUnitMs)) << "no low-resolution copy";

  // A still image: [0], a JPEG file on the medium.
  lines = ask("'{\"id\":97,\"len\":2,\"data\":[0,1]}'", 30);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "{\"id\":97,\"len\":1,\"data\":[0]}\ti") << err();
  std::string jpeg;
  ASSERT_TRUE(wait_for([&] {
    for (const auto& [n, size] : files(".jpeg"))
      if (size > 0) jpeg = n;
    return !jpeg.empty();
  }, 30000)) << "no JPEG in /sd1/mux1\n" << err();
  const std::string head = unit.root.read("/sd1/mux1/" + jpeg).substr(0, 3);
  EXPECT_EQ(head, std::string("\xFF\xD8\xFF")) << jpeg;

  // The activity: recording (0x002); the still's bit ends with the image.
  EXPECT_TRUE(wait_for([&] { return activity() >= 0 && (activity() & 0x006) == 0x002; }, 20000)) << activity();

  // Stop: [0], the file ends, the activity has no recording bit.
  lines = ask("'{\"id\":9,\"len\":2,\"data\":[0,0]}'", 30);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "{\"id\":9,\"len\":1,\"data\":[0]}\ti") << err();
  EXPECT_TRUE(wait_for([&] { return activity() >= 0 && (activity() & 0x002) == 0; }, 20000)) << activity();
  kill(pid_, SIGTERM);
  EXPECT_EQ(unit_test::wait_program(pid_, 20000), 0) << err();
}

}  // namespace
