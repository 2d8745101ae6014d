// The Kolvet edition inside the real qbrx.out with the real libvexadvr.so, as
// a child in this test's private network namespace, on a temporary root with
// every outside command only logged: board 10 finds the microcontroller (the
// python3 emulator), the control server answers through the Merid entry
// points, the video control opens its eight channels (seen through the
// library's recording stand-in), and a stop signal closes them and ends the
// program cleanly. On a recording card the Pyrrin edition records, lists,
// formats and uploads to a real object store and message broker.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "amqp_broker.h"
#include "control_test_util.h"
#include "proc_tree.h"
#include "s3_peer.h"
#include "test_peer.h"
#include "storage_test_util.h"
#include "udp_asker.h"
#include "v4l2sim.h"
#include "merid_test_util.h"

using namespace ctl_test;

namespace {

class QbrxKolvet : public ::testing::Test {
 protected:
  void SetUp() override {
    UNIT_REQUIRE_NETNS();
    framemem_ = "merid_test_" + std::to_string(getpid());
    unit.root.write("/management/APP_RUN", app());
    const unsigned char id[4] = {0, 0, 0, 10};
    unit.root.write("/proc/device-tree/drova_board_info/board-id", std::string(reinterpret_cast<const char*>(id), 4));
    unit.root.write("/sys/class/thermal/thermal_zone0/temp", "42000\n");
    // The recording stand-in in front of the real library.
    std::filesystem::create_symlink(QBRX_SHIM_PATH, unit.root.at("/libvexadvr.so"));
    for (int i = 1; i < 4; ++i) unit.root.write(qbxr_main_files[i], "");
    peer_ = std::make_unique<pty_test::PyPeer>(unit.root, "/dev/ttymxc2", merid_test::stm_body(R"PY(
def handle(cid, data):
    return frame(cid, [0x03, 0x07] if cid == 0xD8 else [cid])
)PY"));
    ASSERT_TRUE(peer_->ready()) << peer_->log();
    before_start();
    if (IsSkipped() || HasFatalFailure()) return;
    start();
  }
  void TearDown() override {
    unit_test::kill_program(pid_);
    shm_unlink(("/" + framemem_).c_str());
  }
  void start() {
    std::vector<std::string> env = {"UNIT_CMD_LOG=" + unit.root.at("/cmd.log"), "UNIT_CMD_DRY=1",
                                          "UNIT_FRAMEMEM=" + framemem_, "UNIT_ROOT=" + unit.root.path(),
                                          "QBRX_SHIM_LOG=" + unit.root.at("/shim.log"),
                                          std::string("QBRX_SHIM_REAL=") + VEXADVR_PATH};
    env.insert(env.end(), extra_env_.begin(), extra_env_.end());
    pid_ = unit_test::spawn_program(QBRX_PATH, env, unit.root.path(), unit.root.at("/stdout.txt"),
                                    unit.root.at("/stderr.txt"));
    ASSERT_GT(pid_, 0);
  }
  int wait_exit(int ms) { return unit_test::wait_program(pid_, ms); }
  virtual const char* app() const { return "KOLVET"; }
  virtual void before_start() {}
  std::string err() const { return unit.root.exists("/stderr.txt") ? unit.root.read("/stderr.txt") : ""; }
  std::vector<std::string> shim() const {
    return merid_test::lines_of(unit.root.exists("/shim.log") ? unit.root.read("/shim.log") : "");
  }
  // Position of the first line starting with `head` at or after `from`, or -1.
  static int find_line(const std::vector<std::string>& lines, const std::string& head, int from = 0) {
    for (int i = from; i < static_cast<int>(lines.size()); ++i)
      if (lines[static_cast<size_t>(i)].rfind(head, 0) == 0) return i;
    return -1;
  }

  Unit unit;
  std::vector<std::string> extra_env_;  // more NAME=value for the program
  std::string framemem_;
  std::unique_ptr<pty_test::PyPeer> peer_;
  pid_t pid_ = -1;
};

TEST_F(QbrxKolvet, StartsWithTheMicrocontrollerAnswersAndStops) {
  ASSERT_TRUE(wait_for([&] { return err().find("STM version(775) ms(") != std::string::npos; }, 60000)) << err();
  ASSERT_TRUE(wait_for([&] { return err().find("Start Kolvet version(") != std::string::npos; }, 60000)) << err();
  // Frame 59 of application 8 asks the Merid entry point for each mux.
  UdpSocket client;
  bytes r;
  ASSERT_TRUE(wait_for([&] {
    client.send(CTL_UDP_PORT, frame(59, {}));
    return client.recv(r, 200) && r == frame(59, {0, 0, 0});
  }, 60000)) << hex(r) << "\n" << err();
  // The user log of the edition, once the start has come to its end.
  auto user = [&] {
    std::string all;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(unit.root.at("/management/log"), ec))
      if (e.path().filename().string().rfind("merid_", 0) == 0) all += merid_test::read_file(e.path().string());
    return all;
  };
  ASSERT_TRUE(wait_for([&] { return user().find("Working mode: manual") != std::string::npos; }, 60000)) << user();
  EXPECT_NE(user().find("[info] STM version(775)"), std::string::npos) << user();
  // Manual mode tells the microcontroller the event bits 1.
  EXPECT_TRUE(wait_for([&] { return peer_->received().find("A583DC0101") != std::string::npos; }, 20000));
  // The video control opened one live channel per mux after the library's start.
  std::vector<std::string> lines = shim();
  const int started = find_line(lines, "lib InitVexaApi 1");
  ASSERT_GE(started, 0);
  std::vector<std::string> ids;
  for (int mux = 0; mux < 8; ++mux) {
    const int at = find_line(lines, "lib StreamOpen 0 " + std::to_string(mux) + " -> 0 id ", started);
    ASSERT_GT(at, started) << "mux " << mux;
    const std::string& l = lines[static_cast<size_t>(at)];
    ids.push_back(l.substr(l.rfind(' ') + 1));
    EXPECT_NE(ids.back(), "0");
  }
  kill(pid_, SIGTERM);
  EXPECT_EQ(wait_exit(10000), 0) << err();
  EXPECT_NE(err().find("*****stop!!!!!!*****"), std::string::npos);
  // ... and closed them before the library was stopped.
  lines = shim();
  const int stopped = find_line(lines, "lib InitVexaApi 0");
  ASSERT_GE(stopped, 0);
  for (const std::string& id : ids) {
    const int at = find_line(lines, "lib StreamClose " + id, started);
    EXPECT_GE(at, 0) << "stream " << id << " never closed";
    EXPECT_LT(at, stopped) << "stream " << id;
  }
}

// The Pyrrin edition answers the web back end's JSON commands on UDP 8899
// (the independent python3 client).
class QbrxPyrrin : public QbrxKolvet {
 protected:
  const char* app() const override { return "PYRRIN"; }
  void before_start() override { ASSERT_EQ(v4l2sim_make_default_set(), 0); }
};

TEST_F(QbrxPyrrin, CommandServerAnswersStatusAndGpsSettings) {
  ASSERT_TRUE(wait_for([&] { return err().find("Start Pyrrin version(") != std::string::npos; }, 60000)) << err();
  std::string out;
  ASSERT_TRUE(wait_for([&] {
    out.clear();
    run_text("python3 " MERID_CLIENT " --timeout 0.5 '{\"id\":8,\"len\":0}' '{\"id\":1,\"len\":0}'", out);
    return out.rfind("{\"id\":8,", 0) == 0;
  }, 60000)) << out << "\n" << err();
  const auto lines = merid_test::lines_of(out);
  ASSERT_EQ(lines.size(), 2u) << out;
  EXPECT_EQ(lines[0], "{\"id\":8,\"len\":4,\"data\":[0,1,1000,5]}\tiiii");
  EXPECT_EQ(lines[1].substr(lines[1].find('\t') + 1), "iiiiffffisiiiiissssssiisissii") << lines[1];
  // The board program's version number (element 11).
  EXPECT_NE(lines[1].find(",117098,"), std::string::npos) << lines[1];
  // Sensors and cameras through the board core and the simulated cameras
  // (five of them; the first offers four modes, 1280x720 at 30 first).
  out.clear();
  run_text("python3 " MERID_CLIENT " --timeout 2 '{\"id\":27,\"len\":0}' '{\"id\":29,\"len\":2,\"data\":[0,0]}' "
           "'{\"id\":29,\"len\":2,\"data\":[0,99]}' '{\"id\":110,\"len\":2,\"data\":[0,1]}' "
           "'{\"id\":28,\"len\":1,\"data\":[0]}' '{\"id\":28,\"len\":1,\"data\":[99]}' "
           "'{\"id\":26,\"len\":2,\"data\":[5,0]}'", out);
  const std::vector<std::string> want = {
      "{\"id\":27,\"len\":1,\"data\":[5]}\ti",
      "{\"id\":29,\"len\":7,\"data\":[0,0,0,1280,720,30,1]}\tiiiiiii",
      "{\"id\":29,\"len\":3,\"data\":[204,29,0]}\tiii",
      "{\"id\":110,\"len\":3,\"data\":[187,110,0]}\tiii",
      "{\"id\":28,\"len\":3,\"data\":[0,4,1]}\tiii",
      "{\"id\":28,\"len\":3,\"data\":[204,28,0]}\tiii",
      "{\"id\":26,\"len\":3,\"data\":[204,26,0]}\tiii",
  };
  EXPECT_EQ(merid_test::lines_of(out), want) << out;
  kill(pid_, SIGTERM);
  EXPECT_EQ(wait_exit(10000), 0) << err();
}

// Event and system commands in the whole program: an event added and counted,
// the format and pan-tilt states, a Kolvet command refused on Pyrrin, and the
// factory reset of the events, which removes the event file.
TEST_F(QbrxPyrrin, EventAndSystemCommands) {
  ASSERT_TRUE(wait_for([&] { return err().find("Start Pyrrin version(") != std::string::npos; }, 60000)) << err();
  std::string out;
  ASSERT_TRUE(wait_for([&] {
    out.clear();
    run_text("python3 " MERID_CLIENT " --timeout 0.5 '{\"id\":83,\"len\":0}'", out);
    return out.rfind("{\"id\":83,", 0) == 0;
  }, 60000)) << out << "\n" << err();
  EXPECT_EQ(out, "{\"id\":83,\"len\":1,\"data\":[0]}\ti\n");
  out.clear();
  run_text("python3 " MERID_CLIENT " --timeout 2 "
           "'{\"id\":12,\"len\":22,\"data\":[1,\"door\",1,1,0,1,0,0,0,0,0,0,0,0,0,0,0,1,0,0,0,-1]}' "
           "'{\"id\":15,\"len\":0}' '{\"id\":151,\"len\":0}' '{\"id\":122,\"len\":0}' "
           "'{\"id\":16,\"len\":1,\"data\":[0]}'",
           out);
  const std::vector<std::string> want = {
      "{\"id\":12,\"len\":3,\"data\":[187,12,0]}\tiii",
      "{\"id\":15,\"len\":1,\"data\":[1]}\ti",
      "{\"id\":151,\"len\":1,\"data\":[0]}\ti",
      "{\"id\":122,\"len\":3,\"data\":[204,122,0]}\tiii",
      "{\"id\":16,\"len\":22,\"data\":[1,\"door\",1,1,0,1,0,0,0,0,0,0,0,0,0,0,0,1,0,0,0,-1]}\tisiiiiiiiiiiiiiiiiiiii",
  };
  EXPECT_EQ(merid_test::lines_of(out), want) << out;
  EXPECT_TRUE(unit.root.exists("/management/event_data.bin"));
  out.clear();
  run_text("python3 " MERID_CLIENT " --timeout 2 '{\"id\":40,\"len\":1,\"data\":[2]}' '{\"id\":15,\"len\":0}'", out);
  EXPECT_EQ(merid_test::lines_of(out), (std::vector<std::string>{"{\"id\":40,\"len\":3,\"data\":[187,40,0]}\tiii",
                                                                 "{\"id\":15,\"len\":1,\"data\":[0]}\ti"}))
      << out;
  EXPECT_FALSE(unit.root.exists("/management/event_data.bin"));
  kill(pid_, SIGTERM);
  EXPECT_EQ(wait_exit(10000), 0) << err();
}

// ---- the whole program on a recording medium ----

// The card: an ext4 partition of a sparse image on a loop device, linked as
// "mmcblk1"/"mmcblk1p1" under the root; the board's mount thread mounts it at
// "/sd1". The test runs in its own mount namespace (the child inherits it),
// and only mount, umount and mkfs.exfat run for real (on that partition):
// every other outside command stays logged only.
template <class Edition>
class OnMedium : public Edition {
 protected:
  void before_start() override {
    std::string why;
    if (!st::have_tools({"losetup", "sfdisk", "mkfs.ext4", "blkid", "ffprobe", "python3"}, &why)) GTEST_SKIP() << why;
    if (!st::private_mounts(&why)) GTEST_SKIP() << why;
    ASSERT_EQ(v4l2sim_make_default_set(), 0);
    // The test's own commands run for real; the program's stay dry.
    ::unsetenv("UNIT_CMD_DRY");
    img_ = std::make_unique<st::DiskImage>(kMediumMb, std::vector<std::pair<uint64_t, uint64_t>>{
                                                          {2048, (uint64_t{kMediumMb} << 11) - 2048}});
    if (!img_->ok()) {
      ::setenv("UNIT_CMD_DRY", "1", 1);
      GTEST_SKIP() << img_->why();
    }
    std::string out;
    const int made = run_text("mkfs.ext4 -q -F " + img_->part(1), out);
    ::setenv("UNIT_CMD_DRY", "1", 1);
    ASSERT_EQ(made, 0) << out;
    img_->link_disk("mmcblk1");
    st::link_unit("/etc/mtab", "/proc/self/mounts");
    this->extra_env_ = {"TZ=UTC", "UNIT_CMD_REAL=mount,umount,mkfs.exfat"};
    // The unit's mkfs.exfat takes sectors per cluster with "-s"; exfatprogs
    // takes a cluster size with "-c" instead. There the program finds a
    // front of the unit's syntax on its PATH that runs exfatprogs with the
    // same cluster size, for this test's partition only.
    std::string help;
    run_text("mkfs.exfat --help", help);
    if (help.find(" -s") == std::string::npos) {
      const std::string bin = this->unit.root.at("/test_bin");
      std::filesystem::create_directories(bin);
      const std::string real_part = std::filesystem::canonical(img_->part(1)).string();
      std::string tool;
      ASSERT_EQ(run_text("command -v mkfs.exfat", tool), 0);
      tool = tool.substr(0, tool.find('\n'));
      {
        std::ofstream f(bin + "/mkfs.exfat");
        f << "#!/bin/sh\n"
             "[ \"$1\" = -s ] && [ $# -eq 3 ] || exit 2\n"
             "[ \"$(readlink -f \"$3\")\" = '" << real_part << "' ] || exit 3\n"
             "exec " << tool << " -c $(($2 * 512)) \"$3\"\n";
      }
      std::filesystem::permissions(bin + "/mkfs.exfat", std::filesystem::perms::owner_all);
      this->extra_env_.push_back("PATH=" + bin + ":" + std::getenv("PATH"));
      exfat_front_ = true;
    }
  }
  void TearDown() override {
    Edition::TearDown();
    // The card is unmounted and its loop device detached for real.
    ::unsetenv("UNIT_CMD_DRY");
    st::unmount_below(this->unit.root.path());
    img_.reset();
    ::setenv("UNIT_CMD_DRY", "1", 1);
  }

  bool medium_mounted() {
    std::ifstream f("/proc/self/mounts");
    const std::string sd1 = " " + this->unit.root.at("/sd1") + " ";
    for (std::string l; std::getline(f, l);)
      if (l.find(sd1) != std::string::npos) return true;
    return false;
  }
  // The client's answer lines to the requests.
  std::vector<std::string> ask(const std::string& requests, double timeout = 2) {
    std::string out;
    run_text("python3 " MERID_CLIENT " --timeout " + std::to_string(timeout) + " " + requests, out);
    return merid_test::lines_of(out);
  }
  std::string ask1(const std::string& request, double timeout = 2) {
    const auto l = ask("'" + request + "'", timeout);
    return l.empty() ? std::string() : l[0];
  }
  // Waits for the edition's start, the command server's answers and the
  // card mounted by the mount thread.
  void wait_ready(const char* edition) {
    ASSERT_TRUE(wait_for([&] { return this->err().find(std::string("Start ") + edition + " version(") != std::string::npos; },
                         60000))
        << this->err();
    ASSERT_TRUE(wait_for([&] { return ask1(R"({"id":83,"len":0})", 0.5).rfind("{\"id\":83,", 0) == 0; }, 60000))
        << this->err();
    ASSERT_TRUE(wait_for([&] { return medium_mounted(); }, 30000)) << "the mount thread never mounted /sd1\n"
                                                                   << this->err();
  }

  struct listed_t {
    int mux = -1, index = -1;
    std::string name, size;
    long long length = 0;
    int flag1 = 0, flag2 = 0;
  };
  struct page_t {
    bool answered = false;
    std::vector<listed_t> files;
    long total = -1;
  };
  // Command 67's answer for [mux, first].
  page_t page(int mux, int first) {
    page_t p;
    const std::string l = ask1("{\"id\":67,\"len\":2,\"data\":[" + std::to_string(mux) + "," + std::to_string(first) + "]}");
    if (l.rfind("{\"id\":67,", 0) != 0) return p;
    const std::string json = l.substr(0, l.find('\t'));
    static const std::regex entry(R"re(\[(-?\d+),(-?\d+),"([^"]*)",(-?\d+),"([^"]*)",(-?\d+),(-?\d+)\])re");
    for (std::sregex_iterator it(json.begin(), json.end(), entry), end; it != end; ++it) {
      const std::smatch& m = *it;
      listed_t f;
      f.mux = std::stoi(m[1]);
      f.index = std::stoi(m[2]);
      f.name = m[3];
      f.length = std::stoll(m[4]);
      f.size = m[5];
      f.flag1 = std::stoi(m[6]);
      f.flag2 = std::stoi(m[7]);
      p.files.push_back(f);
    }
    static const std::regex total(R"re(\],(-?\d+)\]\}$)re");
    std::smatch m;
    if (std::regex_search(json, m, total)) p.total = std::stol(m[1]);
    p.answered = true;
    return p;
  }
  // A main recording's name "D%Y_%m_%dT%H_%M_%S_mux<N>.ts" ('#' a digit).
  static bool recording_of(const std::string& name, int folder) {
    const std::string pattern = "D####_##_##T##_##_##_mux" + std::to_string(folder) + ".ts";
    if (name.size() != pattern.size()) return false;
    for (size_t i = 0; i < name.size(); ++i)
      if (pattern[i] == '#' ? !std::isdigit(static_cast<unsigned char>(name[i])) : name[i] != pattern[i]) return false;
    return true;
  }
  // The recorder writes a recording in 64 KiB units, so a main recording with
  // data holds encoded pictures. Its pictures come from the encoder stand-in's
  // software H.265 (some two cores' work at 1280x720, 30 a second): the first
  // unit takes about 4 s on an idle machine and 30 to 40 s on one running
  // three times more work than it has cores.
  static constexpr int kFirstUnitMs = 120000;
  // The main recordings in "/sd1/mux<folder>" with their first unit written.
  std::set<std::string> recordings_with_data(int folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(this->unit.root.at("/sd1/mux" + std::to_string(folder)), ec))
      if (recording_of(e.path().filename().string(), folder) && e.file_size(ec) > 0)
        names.insert(e.path().filename().string());
    return names;
  }
  // The size text a user reads: bytes below 1 KB, else two decimals of KB,
  // MB or GB.
  static std::string size_text(uintmax_t bytes) {
    char b[64];
    if (bytes < 1024) {
      std::snprintf(b, sizeof b, "%ju bytes", bytes);
      return b;
    }
    const double kb = static_cast<double>(bytes) / 1024;
    if (kb < 1024)
      std::snprintf(b, sizeof b, "%.2f KB", kb);
    else if (kb < 1024 * 1024)
      std::snprintf(b, sizeof b, "%.2f MB", kb / 1024);
    else
      std::snprintf(b, sizeof b, "%.2f GB", kb / (1024 * 1024));
    return b;
  }
  // The bytes of a recording before its zero padding: the largest whole
  // number of 188-byte TS packets after which, less than 512 bytes before the
  // end, only zeros follow (a packet starts with the sync byte 0x47, so no
  // packet is taken for padding); 0 when the file does not end that way.
  static uintmax_t ts_data_bytes(const std::string& file) {
    const size_t size = file.size();
    for (size_t n = size - size % 188;; n -= 188) {
      if (size - n >= 512) return 0;
      if (file.find_first_not_of('\0', n) == std::string::npos && (n == 0 || file[n - 188] == 0x47)) return n;
      if (n < 188) return 0;
    }
  }
  std::string stream_kinds(const std::string& unit_file) {
    std::string out;
    run_text("ffprobe -v error -show_entries stream=codec_type -of csv=p=0 '" + this->unit.root.at(unit_file) + "'", out);
    return out;
  }
  std::string blkid_type() {
    std::string out;
    run_text("blkid -p -o value -s TYPE " + img_->part(1), out);
    return out.substr(0, out.find('\n'));
  }

  // SIGTERM: the program ends with 0, nothing of its process tree lives on,
  // the card is unmounted, and once the test's microcontroller peer is gone
  // no python3 peer of the test is left.
  void stop_and_check_clean() {
    const pid_t pid = this->pid_;
    const std::vector<pid_t> tree = unit_test::process_tree(pid);
    ASSERT_FALSE(tree.empty());
    ::kill(pid, SIGTERM);
    EXPECT_EQ(this->wait_exit(20000), 0) << this->err();
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid))) << "the program still runs";
    for (const pid_t p : tree) EXPECT_FALSE(unit_test::process_alive(p)) << "process " << p << " outlived the program";
    EXPECT_FALSE(medium_mounted()) << "/sd1 stays mounted after the stop";
    this->peer_.reset();
    EXPECT_TRUE(unit_test::children_named(::getpid(), "python3").empty()) << "a python3 peer of the test is left";
  }

  static constexpr int kMediumMb = 512;
  std::unique_ptr<st::DiskImage> img_;
  bool exfat_front_ = false;  // the unit's mkfs.exfat syntax in front of exfatprogs
};

using QbrxPyrrinMedium = OnMedium<QbrxPyrrin>;
using QbrxKolvetMedium = OnMedium<QbrxKolvet>;

// Pyrrin on the card: command 9 records mux index 0 into "/sd1/mux1", the
// catalogue (67) lists the finished recording with its true size and ffprobe
// reads it; then the format (82, 83) turns the card into exFAT with no
// recording left; SIGTERM ends everything.
TEST_F(QbrxPyrrinMedium, RecordingListedThenFormatThenStop) {
  wait_ready("Pyrrin");
  if (HasFatalFailure()) return;
  EXPECT_EQ(blkid_type(), "ext4");
  EXPECT_TRUE(wait_for([&] { return page(0, 0).total == 0; }, 20000)) << "the empty card's catalogue";

  EXPECT_EQ(ask1(R"({"id":9,"len":2,"data":[0,1]})", 30), "{\"id\":9,\"len\":1,\"data\":[0]}\ti") << this->err();
  std::string ts;
  ASSERT_TRUE(wait_for([&] {
    for (const std::string& n : recordings_with_data(1)) ts = n;
    return !ts.empty();
  }, kFirstUnitMs)) << "no recording grows in /sd1/mux1\n" << err();
  EXPECT_EQ(ask1(R"({"id":9,"len":2,"data":[0,0]})", 30), "{\"id\":9,\"len\":1,\"data\":[0]}\ti") << err();

  // The page lists the file once under its own name, with the size of its
  // recorded data: the recorder writes whole 512-byte units, so the file
  // ends in zero padding after its last TS packet.
  page_t p;
  std::string want;
  const bool listed = wait_for([&] {
    want = size_text(ts_data_bytes(unit.root.read("/sd1/mux1/" + ts)));
    p = page(0, 0);
    const auto n = std::count_if(p.files.begin(), p.files.end(), [&](const listed_t& f) { return f.name == ts; });
    const auto it = std::find_if(p.files.begin(), p.files.end(), [&](const listed_t& f) { return f.name == ts; });
    return n == 1 && it->size == want;
  }, 20000);
  std::string shown;
  for (const auto& f : p.files) shown += f.name + " " + f.size + "\n";
  ASSERT_TRUE(listed) << "want " << ts << " " << want << ", listed:\n" << shown;
  const auto main_files =
      std::count_if(p.files.begin(), p.files.end(), [](const listed_t& f) { return recording_of(f.name, 1); });
  EXPECT_EQ(main_files, 1) << shown;
  EXPECT_EQ(p.total, static_cast<long>(p.files.size())) << shown;
  for (const auto& f : p.files) {
    EXPECT_EQ(f.mux, 0) << f.name;
    EXPECT_TRUE(unit.root.exists("/sd1/mux1/" + f.name)) << f.name;
  }
  EXPECT_NE(stream_kinds("/sd1/mux1/" + ts).find("video"), std::string::npos) << stream_kinds("/sd1/mux1/" + ts);

  // The format: acknowledged at once, ended within a bound.
  EXPECT_EQ(ask1(R"({"id":82,"len":0})"), "{\"id\":82,\"len\":3,\"data\":[187,82,0]}\tiii");
  EXPECT_TRUE(wait_for([&] { return ask1(R"({"id":83,"len":0})", 0.5) == "{\"id\":83,\"len\":1,\"data\":[0]}\ti"; },
                       120000))
      << err();
  if (exfat_front_) std::printf("mkfs.exfat of exfatprogs behind the unit's \"-s\" syntax\n");
  // The unit's command on the card's partition (64 KB clusters above 4 MB).
  const std::string mkfs = "mkfs.exfat -s 128 " + unit.root.at("/dev/mmcblk1p1");
  const std::vector<std::string> commands = merid_test::lines_of(unit.cmd_log());
  EXPECT_EQ(std::count(commands.begin(), commands.end(), mkfs), 1) << unit.cmd_log();
  EXPECT_EQ(blkid_type(), "exfat") << err();
  const std::string lacks = st::kernel_lacks_fs("exfat");
  if (!lacks.empty()) {
    std::printf("exFAT remount rows skipped: %s\n", lacks.c_str());
  } else {
    EXPECT_TRUE(wait_for([&] { return medium_mounted(); }, 30000));
    EXPECT_TRUE(wait_for([&] {
      const page_t q = page(0, 0);
      return q.answered && q.total == 0 && q.files.empty();
    }, 20000));
  }
  stop_and_check_clean();
}

// Kolvet on the card: an AI event (command 120) recording mux index 1 for
// 10 s, events mode (45), one AI datagram from python3 to 127.0.0.1:9099 starts
// it (104 shows it running, then nothing), the recording is listed (67), its
// upload (69 action 2) fails without S3 (81 answers 2); SIGTERM ends it all.
TEST_F(QbrxKolvetMedium, AiEventRecordsThenUploadFailsWithoutS3) {
  wait_ready("Kolvet");
  if (HasFatalFailure()) return;
  EXPECT_EQ(ask1(R"({"id":120,"len":16,"data":[0,1,1,"ai rec",0,5,0,0,0,0,0,0,0,0,2,[[1,1,10,0,[0,1,0,0,0,0,0,0],0]]]})"),
            "{\"id\":120,\"len\":3,\"data\":[187,120,0]}\tiii")
      << err();
  EXPECT_EQ(ask1(R"({"id":45,"len":2,"data":[1,0]})"), "{\"id\":45,\"len\":3,\"data\":[187,45,0]}\tiii") << err();
  ASSERT_TRUE(wait_for([&] { return unit_test::udp_port_bound(9099); }, 30000)) << err();
  // The engine takes AI datagrams once its event bits hold the AI trigger:
  // the datagram is sent again until the event runs (a running event is not
  // started twice).
  // The status is polled from one client kept for the whole test (a process
  // per question can miss the action's 10 s on a loaded machine).
  unit_test::UdpAsker commands(8899), ai(9099);
  const std::string running = "{\"id\":104,\"len\":1,";
  std::string status;
  ASSERT_TRUE(wait_for([&] {
    ai.send(R"({"event":"ai","mux":1,"class":3,"confidence":80})");
    status = commands.ask(R"({"id":104,"len":0})");
    return status.rfind(running, 0) == 0;
  }, 30000)) << status << "\n" << err();
  EXPECT_NE(status.find("\"name\":\"ai rec\""), std::string::npos) << status;
  // Its action waits (0) until the engine starts it, then runs (1) for 10 s;
  // the running copy numbers its actions by their position.
  const std::string action_runs = "\"actions\":[{\"id\":0,\"type\":1,\"status\":1,\"duration_sec\":10,";
  EXPECT_TRUE(wait_for([&] {
    if (status.find(action_runs) != std::string::npos) return true;
    status = commands.ask(R"({"id":104,"len":0})");
    return status.find(action_runs) != std::string::npos;
  }, 20000)) << status;
  // Done: the event leaves the list of running events.
  EXPECT_TRUE(wait_for([&] {
    status = commands.ask(R"({"id":104,"len":0})");
    return status.rfind("{\"id\":104,\"len\":0,", 0) == 0;
  }, 30000)) << status;

  // The recording of mux index 1 in "/sd1/mux2", listed on its page.
  std::string name;
  ASSERT_TRUE(wait_for([&] {
    const page_t p = page(1, 0);
    for (const auto& f : p.files)
      if (recording_of(f.name, 2) && unit.root.exists("/sd1/mux2/" + f.name)) name = f.name;
    return !name.empty();
  }, 20000)) << err();
  EXPECT_NE(stream_kinds("/sd1/mux2/" + name).find("video"), std::string::npos);

  // Kolvet has no S3 store: the upload batch ends with a failed file.
  const std::string request = "{\"id\":69,\"len\":4,\"data\":[2,1,1,[\"" + name + "\"]]}";
  EXPECT_EQ(ask1(request), "{\"id\":69,\"len\":3,\"data\":[187,69,0]}\tiii");
  std::string state;
  EXPECT_TRUE(wait_for([&] {
    state = ask1(R"({"id":81,"len":0})");
    return state == "{\"id\":81,\"len\":1,\"data\":[2]}\ti";
  }, 30000)) << state << "\n" << err();
  stop_and_check_clean();
}

// ---- uploads in the whole program ----

// Pyrrin on the card with the real upload peers in the test's own network
// namespace: s3rver on 127.0.0.1:9000 and rabbitmq-server on 127.0.0.1:5672,
// an independent pika consumer for the notices and the test's own s3cmd
// configuration for reading objects back. The program's runner stays dry
// except for mount, umount, mkfs.exfat and s3cmd.
class QbrxPyrrinUpload : public QbrxPyrrinMedium {
 protected:
  static constexpr const char* kAccess = "unitaccess";
  static constexpr const char* kSecret = "unit+secret/key";
  static constexpr const char* kBucket = "b";
  static constexpr const char* kUser = "unit";
  static constexpr const char* kPass = "unit-pw";
  static inline const char* const kPython = unit_test::python3();  // the one with python3-pika

  void before_start() override {
    if (!unit_test::have_tool("s3cmd")) GTEST_SKIP() << "s3cmd is missing (scripts/install-deps.sh installs it)";
    if (const std::string m = unit_test::S3Peer::missing(MERID_PEERS_DIR); !m.empty()) GTEST_SKIP() << m;
    std::string missing;
    if (!unit_test::AmqpBroker::tools_present(&missing))
      GTEST_SKIP() << "missing:" << missing << " (scripts/install-deps.sh installs rabbitmq-server)";
    std::string out;
    if (run_text(std::string(kPython) + " -c 'import pika'", out) != 0)
      GTEST_SKIP() << "python3-pika is missing (scripts/install-deps.sh installs it)";
    QbrxPyrrinMedium::before_start();
    if (IsSkipped() || HasFatalFailure()) return;
    for (std::string& e : extra_env_)
      if (e.rfind("UNIT_CMD_REAL=", 0) == 0) e += ",s3cmd";
    store_ = std::make_unique<unit_test::S3Peer>(MERID_PEERS_DIR);
    ASSERT_TRUE(store_->start(kBucket, kAccess, kSecret)) << store_->why();
    broker_ = std::make_unique<unit_test::AmqpBroker>();
    ASSERT_TRUE(broker_->start(kUser, kPass)) << broker_->why();
    unit.root.write("/own.s3cfg", std::string("[default]\naccess_key = ") + kAccess + "\nsecret_key = " + kSecret +
                                      "\nhost_base = 127.0.0.1:9000\nhost_bucket = 127.0.0.1:9000\n"
                                      "use_https = False\nsignature_v2 = True\n");
  }

  // The object's bytes read back with the test's own configuration, or
  // "<no object>".
  std::string object(const std::string& key) {
    const std::string local = unit.root.at("/readback");
    std::error_code ec;
    std::filesystem::remove(local, ec);
    std::string out;
    if (run_text("s3cmd -c '" + unit.root.at("/own.s3cfg") + "' --force get 's3://" + std::string(kBucket) + "/" + key +
                     "' '" + local + "'",
                 out) != 0)
      return "<no object>";
    return merid_test::read_file(local);
  }
  // The object keys of the bucket.
  std::set<std::string> keys() {
    std::string out;
    std::set<std::string> k;
    const std::string prefix = std::string("s3://") + kBucket + "/";
    if (run_text("s3cmd -c '" + unit.root.at("/own.s3cfg") + "' ls " + prefix, out) != 0) return {"<ls failed>"};
    for (const std::string& line : merid_test::lines_of(out))
      if (const size_t at = line.find(prefix); at != std::string::npos) k.insert(line.substr(at + prefix.size()));
    return k;
  }

  // Records mux index 0 (folder "/sd1/mux1") until a new main recording has
  // data, stops it and waits until the catalogue lists it; its name.
  std::string record_once() {
    const std::set<std::string> before = recordings_with_data(1);
    EXPECT_EQ(ask1(R"({"id":9,"len":2,"data":[0,1]})", 30), "{\"id\":9,\"len\":1,\"data\":[0]}\ti") << err();
    std::string name;
    EXPECT_TRUE(wait_for([&] {
      for (const std::string& n : recordings_with_data(1))
        if (!before.count(n)) name = n;
      return !name.empty();
    }, kFirstUnitMs)) << "no new recording grows in /sd1/mux1\n" << err();
    EXPECT_EQ(ask1(R"({"id":9,"len":2,"data":[0,0]})", 30), "{\"id\":9,\"len\":1,\"data\":[0]}\ti") << err();
    if (name.empty()) return name;
    // Listed once the recorder has ended the file, behind the encoder's last
    // pictures: seconds on a loaded machine.
    EXPECT_TRUE(wait_for([&] { return listed(name) != nullptr; }, 60000)) << name << " never listed";
    return name;
  }
  // The entry of `name` on the first page of mux index 0, or null.
  std::unique_ptr<listed_t> listed(const std::string& name) {
    const page_t p = page(0, 0);
    for (const listed_t& f : p.files)
      if (f.name == name) return std::make_unique<listed_t>(f);
    return nullptr;
  }
  // The upload flag (catalogue value at byte 8) of `name`, -1 when not listed.
  int upload_flag(const std::string& name) {
    const auto f = listed(name);
    return f ? f->flag2 : -1;
  }

  // The notice consumer (amqp_consume.py): a queue bound to the exchange
  // "notices" with the routing key "vid.rk", `count` messages or `timeout_s`.
  class Consumer {
   public:
    Consumer(int count, int timeout_s)
        : peer_({kPython, MERID_AMQP_CONSUME_PY, kUser, kPass, "notices", "vid.rk", std::to_string(count),
                 std::to_string(timeout_s)}) {}
    void close() { peer_.close(); }
    bool ready() { return next().rfind("ready\t", 0) == 0; }
    // The next line (bounded by the consumer's own time-out); empty at its end.
    std::string next() { return peer_.next(); }

   private:
    unit_test::LinePeer peer_;
  };
  static std::string notice(const std::string& key) {
    return "vid.rk\tapplication/json\tNone\t{\"bucket\":\"b\",\"object_key\":\"" + key + "\"}";
  }

  std::unique_ptr<unit_test::S3Peer> store_;
  std::unique_ptr<unit_test::AmqpBroker> broker_;
};

// A recording sent by hand (79 points the program at the peers, 69 action
// 2, 81 polled) reaches the bucket unchanged and is announced; a second one
// stays unsent until a time event with the upload flag runs in events mode,
// which sends every unsent file, and only those. SIGTERM then ends the program cleanly and
// the peers stop with nothing left.
TEST_F(QbrxPyrrinUpload, RecordingUploadedByHandThenByTimeEvent) {
  wait_ready("Pyrrin");
  if (HasFatalFailure()) return;
  Consumer consumer(1, 90);
  ASSERT_TRUE(consumer.ready());

  const std::string first = record_once();
  ASSERT_FALSE(first.empty());
  {
    const page_t p = page(0, 0);
    const auto main_files =
        std::count_if(p.files.begin(), p.files.end(), [](const listed_t& f) { return recording_of(f.name, 1); });
    EXPECT_EQ(main_files, 1);
    EXPECT_TRUE(unit.root.exists("/sd1/mux1/" + first));
  }
  EXPECT_EQ(upload_flag(first), 0);

  // Command 79 drops the first character of the texts that the web back end
  // sends with a leading character (url, keys, bucket, broker login,
  // exchange names).
  EXPECT_EQ(ask1(std::string(R"({"id":79,"len":16,"data":["x127.0.0.1","x)") + kAccess + "\",\"x" + kSecret +
                 "\",\"x" + kBucket + "\",\"127.0.0.1\",5672,\"/\",\"x" + kUser + "\",\"x" + kPass +
                 R"(","xnotices","xdata","topic","vid.rk","loc.rk","loc",0]})"),
            "{\"id\":79,\"len\":3,\"data\":[187,79,0]}\tiii")
      << err();
  EXPECT_EQ(ask1("{\"id\":69,\"len\":4,\"data\":[2,0,1,[\"" + first + "\"]]}"),
            "{\"id\":69,\"len\":3,\"data\":[187,69,0]}\tiii");
  std::string state;
  EXPECT_TRUE(wait_for([&] {
    state = ask1(R"({"id":81,"len":0})");
    return state == "{\"id\":81,\"len\":1,\"data\":[1]}\ti";
  }, 90000)) << state << "\n" << err();
  EXPECT_EQ(object(first), unit.root.read("/sd1/mux1/" + first)) << "the object differs from the file";
  EXPECT_EQ(consumer.next(), notice(first));
  EXPECT_EQ(upload_flag(first), 1);

  // A second recording stays unsent, as does every other file not sent by
  // hand (the recorder's "_LOW" companions are catalogued too).
  const std::string second = record_once();
  ASSERT_FALSE(second.empty());
  ASSERT_NE(second, first);
  std::set<std::string> unsent, all;
  for (const listed_t& f : page(0, 0).files) {
    all.insert(f.name);
    if (f.flag2 == 0) unsent.insert(f.name);
  }
  EXPECT_TRUE(unsent.count(second)) << second;
  EXPECT_FALSE(unsent.count(first));
  EXPECT_EQ(keys(), std::set<std::string>{first});
  consumer.close();

  // A time event 5 s from now with the upload flag, in events mode: every
  // unsent file is sent once and announced, the first one not again.
  Consumer later(static_cast<int>(unsent.size()), 90);
  ASSERT_TRUE(later.ready());
  const long start = static_cast<long>(::time(nullptr)) + 5;
  EXPECT_EQ(ask1("{\"id\":12,\"len\":22,\"data\":[120,\"upload\",4,1," + std::to_string(start) +
                 ",0,0,0,0,0,0,0,0,0,1,0,0,0,0,0,0,-1]}"),
            "{\"id\":12,\"len\":3,\"data\":[187,12,0]}\tiii")
      << err();
  EXPECT_EQ(ask1(R"({"id":45,"len":2,"data":[1,0]})"), "{\"id\":45,\"len\":3,\"data\":[187,45,0]}\tiii") << err();
  const auto t0 = std::chrono::steady_clock::now();
  const std::string want = unit.root.read("/sd1/mux1/" + second);
  EXPECT_TRUE(wait_for([&] { return object(second) == want; }, 30000)) << "the event never uploaded " << second << "\n"
                                                                       << err();
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  std::printf("second file in the bucket %lld ms after events mode (event due after 5 s)\n",
              static_cast<long long>(ms));
  std::set<std::string> got, announced;
  for (size_t i = 0; i < unsent.size(); ++i) got.insert(later.next());
  for (const std::string& n : unsent) announced.insert(notice(n));
  EXPECT_EQ(got, announced);
  later.close();
  EXPECT_TRUE(wait_for([&] {
    for (const listed_t& f : page(0, 0).files)
      if (f.flag2 != 1) return false;
    return true;
  }, 20000));
  EXPECT_EQ(keys(), all);
  for (const std::string& n : unsent) EXPECT_EQ(object(n), unit.root.read("/sd1/mux1/" + n)) << n;

  stop_and_check_clean();
  // The peers end with nothing of theirs left.
  const pid_t store_pid = store_->pid();
  store_.reset();
  broker_.reset();
  EXPECT_FALSE(unit_test::process_alive(store_pid));
  for (const pid_t p : unit_test::process_tree(::getpid())) {
    if (p == ::getpid()) continue;
    for (const auto& e : unit_test::list_processes())
      if (e.pid == p && e.state != 'Z') {
        EXPECT_TRUE(e.comm != "node" && e.comm != "beam.smp" && e.comm != "epmd" && e.comm != "erl_child_setup")
            << e.comm << " " << p << " left over";
      }
  }
}

}  // namespace
