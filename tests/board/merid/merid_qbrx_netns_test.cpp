// The Kolvet edition inside the real qbrx.out with the real libvexadvr.so, as
// a child in this test's private network namespace, on a temporary root with
// every outside command only logged: board 10 finds the microcontroller (the
// python3 emulator), the control server answers through the Merid entry
// points, the video control opens its eight channels (seen through the
// library's recording stand-in), and a stop signal closes them and ends the
// program cleanly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "control_test_util.h"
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
    start();
  }
  void TearDown() override {
    unit_test::kill_program(pid_);
    shm_unlink(("/" + framemem_).c_str());
  }
  void start() {
    const std::vector<std::string> env = {"UNIT_CMD_LOG=" + unit.root.at("/cmd.log"), "UNIT_CMD_DRY=1",
                                          "UNIT_FRAMEMEM=" + framemem_, "UNIT_ROOT=" + unit.root.path(),
                                          "QBRX_SHIM_LOG=" + unit.root.at("/shim.log"),
                                          std::string("QBRX_SHIM_REAL=") + VEXADVR_PATH};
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

}  // namespace
