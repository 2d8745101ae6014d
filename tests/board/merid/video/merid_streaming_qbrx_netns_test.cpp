// Streaming end to end: the Pyrrin edition inside the real qbrx.out with the
// real libvexadvr.so and the simulated cameras, as a child in this test's
// private network namespace; the independent python3 client sends the web
// back end's commands on UDP 8899 (5 stream settings, 10 start and stop, 19
// activity) and ffprobe decodes what the mux sends to 127.0.0.1.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "control_test_util.h"
#include "merid_test_util.h"
#include "v4l2sim.h"

using namespace ctl_test;

namespace {

class QbrxStreaming : public ::testing::Test {
 protected:
  void SetUp() override {
    UNIT_REQUIRE_NETNS();
    if (!unit_test::have_tool("python3") || !unit_test::have_tool("ffprobe")) GTEST_SKIP() << "python3 or ffprobe missing";
    framemem_ = "merid_stream_test_" + std::to_string(getpid());
    unit.root.write("/management/APP_RUN", "PYRRIN");
    const unsigned char id[4] = {0, 0, 0, 10};
    unit.root.write("/proc/device-tree/drova_board_info/board-id", std::string(reinterpret_cast<const char*>(id), 4));
    unit.root.write("/sys/class/thermal/thermal_zone0/temp", "42000\n");
    std::filesystem::create_symlink(VEXADVR_PATH, unit.root.at("/libvexadvr.so"));
    for (int i = 1; i < 4; ++i) unit.root.write(qbxr_main_files[i], "");
    ASSERT_EQ(v4l2sim_make_default_set(), 0);
    const std::vector<std::string> env = {"UNIT_CMD_LOG=" + unit.root.at("/cmd.log"), "UNIT_CMD_DRY=1",
                                          "UNIT_FRAMEMEM=" + framemem_, "UNIT_ROOT=" + unit.root.path()};
    pid_ = unit_test::spawn_program(QBRX_PATH, env, unit.root.path(), unit.root.at("/stdout.txt"),
                                    unit.root.at("/stderr.txt"));
    ASSERT_GT(pid_, 0);
  }
  void TearDown() override {
    unit_test::kill_program(pid_);
    shm_unlink(("/" + framemem_).c_str());
  }
  std::string err() const { return unit.root.exists("/stderr.txt") ? unit.root.read("/stderr.txt") : ""; }
  // One answer line per request.
  std::vector<std::string> ask(const std::vector<std::string>& requests, double timeout = 5) {
    std::string line = "python3 " MERID_CLIENT " --timeout " + std::to_string(timeout);
    for (const std::string& r : requests) line += " '" + r + "'";
    std::string out;
    run_text(line, out);
    return merid_test::lines_of(out);
  }

  Unit unit;
  std::string framemem_;
  pid_t pid_ = -1;
};

TEST_F(QbrxStreaming, StartReportAndStopAStreamThroughTheCommandServer) {
  ASSERT_TRUE(wait_for([&] { return err().find("Start Pyrrin version(") != std::string::npos; }, 60000)) << err();
  ASSERT_TRUE(wait_for([&] { return ask({R"({"id":8,"len":0})"}, 0.5).front().rfind("{\"id\":8,", 0) == 0; }, 60000))
      << err();
  // Mux 0: the first USB camera (source 8) as MPEG-TS to 127.0.0.1:5800, no audio.
  auto a = ask({R"({"id":5,"len":9,"data":[0,0,"127.0.0.1",8,-1,0,0,"",5800]})", R"({"id":10,"len":2,"data":[0,1]})"});
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[1], "{\"id\":10,\"len\":1,\"data\":[0]}\ti") << err();
  std::string out;
  // Its findings only (the decoder's complaints about a stream joined
  // between key frames go to standard error).
  run_text("(ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height -of csv=p=0 "
           "'udp://127.0.0.1:5800?timeout=20000000' 2>/dev/null)",
           out);
  EXPECT_EQ(out.substr(0, out.find('\n')), "hevc,1280,720") << out;  // "codec" 1 by default
  a = ask({R"({"id":19,"len":1,"data":[0]})"});
  ASSERT_EQ(a.size(), 1u);
  const std::string bits = a[0].substr(a[0].find(",\"data\":[0,") + 11);
  EXPECT_EQ(std::stoi(bits) & 1, 1) << a[0];
  a = ask({R"({"id":10,"len":2,"data":[0,0]})", R"({"id":19,"len":1,"data":[0]})",
           R"({"id":10,"len":2,"data":[0,0]})"});
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0], "{\"id\":10,\"len\":1,\"data\":[0]}\ti");
  EXPECT_EQ(std::stoi(a[1].substr(a[1].find(",\"data\":[0,") + 11)) & 1, 0) << a[1];
  // Stopping a mux that does not stream is refused.
  EXPECT_NE(a[2], "{\"id\":10,\"len\":1,\"data\":[0]}\ti");
  kill(pid_, SIGTERM);
  EXPECT_EQ(unit_test::wait_program(pid_, 10000), 0) << err();
}

}  // namespace
