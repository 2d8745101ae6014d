// In-process tests of the start-up pieces: the application id read from
// "/management/APP_RUN", the reset-button watcher driven through its seams,
// and the audio codec set-up.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app_names.h"
#include "audio_patch.h"
#include "cmd_runner.h"
#include "heartbeat.h"
#include "reset_button.h"
#include "startup.h"
#include "unit_test_support.h"
#include "v4l2sim.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

namespace {

struct AppIdCase {
  const char* name;
  bool present;
  std::string content;
  int id;
};

TEST(app_startup, AppIdFromTheRunFile) {
  const std::string fifty(50, 'Q');
  const std::vector<AppIdCase> cases = {
      {"PYRRIN", true, "PYRRIN", 6},
      {"PYRRIN plus line feed", true, "PYRRIN\n", 0},
      {"COUNT (end mark)", true, "COUNT", 0},
      {"TRACKING (highest id)", true, "TRACKING", 10},
      {"NONE", true, "NONE", 0},
      {"HVK then a NUL and more", true, std::string("HVK\0junk", 8), 7},
      {"50-byte word", true, fifty, 0},
      {"KOLVET padded past 50 bytes", true, "KOLVET" + std::string(60, '\0'), 8},
      {"lower case", true, "pyrrin", 0},
      {"empty file", true, "", 0},
      {"missing file", false, "", 0},
  };
  for (const auto& c : cases) {
    unit_test::TempRoot root;
    if (c.present) root.write("/management/APP_RUN", c.content);
    EXPECT_EQ(get_app_id(), c.id) << c.name;
  }
}

// The board program reads the run file at every start step: one that is a
// directory (or a FIFO, which must not stop the start) reads as no
// application and is reported once per process, on the error stream and in
// the system log by the same call.
TEST(app_startup, RunFileThatIsNoFileIsReportedOnce) {
  unit_test::TempRoot root;
  std::filesystem::create_directories(root.at("/management/APP_RUN/inside"));
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(get_app_id(), 0);
  std::string err = testing::internal::GetCapturedStderr();
  const std::string said = "/management/APP_RUN is a directory, not a file: read as no application (id 0)";
  ASSERT_NE(err.find(said), std::string::npos) << err;
  EXPECT_EQ(err.find(said), err.rfind(said)) << "more than once: " << err;
  // A FIFO in its place later in the same process: no wait for a writer, and
  // the report is not repeated.
  std::filesystem::remove_all(root.at("/management/APP_RUN"));
  ASSERT_EQ(::mkfifo(root.at("/management/APP_RUN").c_str(), 0644), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(get_app_id(), 0);
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("APP_RUN"), std::string::npos) << err;
}

TEST(app_startup, ReportedNameOfEachApplication) {
  const char* expect[] = {"QBRX", "quad_dvr", "trvx", "nas_control", "Quorril", nullptr,
                          "Pyrrin", "hvk", "Kolvet", "Panorama", nullptr, nullptr};
  for (int id = 0; id < APP_NAMES_COUNT; ++id) {
    const char* got = app_report_name(id);
    if (!expect[id]) {
      EXPECT_EQ(got, nullptr) << id;
    } else {
      ASSERT_NE(got, nullptr) << id;
      EXPECT_STREQ(got, expect[id]) << id;
    }
  }
}

// A button, a clock and a recorder of what the watcher asks for.
struct FakeBoard {
  uint32_t now = 0x10000000u;
  bool pressed = false;
  std::vector<std::string> actions;
  bool run = true;

  reset_button_io io() {
    return reset_button_io{
        [](void* u) { return static_cast<FakeBoard*>(u)->pressed ? 1 : 0; },
        [](void* u) { return static_cast<FakeBoard*>(u)->now; },
        [](void* u, unsigned ms) { static_cast<FakeBoard*>(u)->now += ms; },
        [](void* u) {
          auto* b = static_cast<FakeBoard*>(u);
          b->actions.push_back("factory_default@" + std::to_string(b->now));
        },
        [](void* u) {
          auto* b = static_cast<FakeBoard*>(u);
          b->actions.push_back("reboot@" + std::to_string(b->now));
        },
        [](void* u) { return static_cast<FakeBoard*>(u)->run; },
        this};
  }
};

// Presses the button for `hold_ms`, then releases it and polls one second more.
std::vector<std::string> press(uint32_t hold_ms, uint32_t start = 0x10000000u) {
  FakeBoard b;
  b.now = start;
  reset_button btn(b.io());
  for (int i = 0; i < 5; ++i) {  // idle polls
    btn.step();
    b.now += RESET_POLL_MS;
  }
  const uint32_t t0 = b.now;
  b.pressed = true;
  while (b.now - t0 < hold_ms && b.actions.size() < 3) {
    btn.step();
    b.now += RESET_POLL_MS;
  }
  b.pressed = false;
  for (int i = 0; i < 10; ++i) {
    btn.step();
    b.now += RESET_POLL_MS;
  }
  std::vector<std::string> kinds;
  for (auto& a : b.actions) kinds.push_back(a.substr(0, a.find('@')));
  return kinds;
}

TEST(app_startup, ResetButtonPresses) {
  using V = std::vector<std::string>;
  EXPECT_EQ(press(500), V{}) << "a tap does nothing";
  EXPECT_EQ(press(1500), V{"reboot"});
  EXPECT_EQ(press(3500), V{"reboot"});
  EXPECT_EQ(press(5000), V{}) << "released between four and seven seconds";
  EXPECT_EQ(press(8000), (V{"factory_default", "reboot"}));
  // The millisecond clock wraps; the comparisons do not care.
  EXPECT_EQ(press(1500, 0xFFFFFC00u), V{"reboot"});
  EXPECT_EQ(press(5000, 0xFFFFFC00u), V{});
}

TEST(app_startup, ResetButtonFactoryDefaultWhileStillHeld) {
  FakeBoard b;
  reset_button btn(b.io());
  const uint32_t t0 = b.now;
  b.pressed = true;
  while (b.actions.empty()) {
    btn.step();
    b.now += RESET_POLL_MS;
    ASSERT_LT(b.now - t0, 10000u);
  }
  // After the 7 s mark, not on release; the reboot follows the 2 s pause.
  ASSERT_EQ(b.actions.size(), 2u);
  const uint32_t fd_at = std::stoul(b.actions[0].substr(b.actions[0].find('@') + 1));
  const uint32_t rb_at = std::stoul(b.actions[1].substr(b.actions[1].find('@') + 1));
  EXPECT_GT(fd_at - t0, RESET_FACTORY_MS);
  EXPECT_LE(fd_at - t0, RESET_FACTORY_MS + 2 * RESET_POLL_MS);
  EXPECT_EQ(rb_at - fd_at, RESET_FACTORY_PAUSE_MS);
  EXPECT_TRUE(b.pressed);
}

TEST(app_startup, ResetButtonLoopEndsWithItsRunFlag) {
  FakeBoard b;
  int polls = 0;
  reset_button_io io = b.io();
  struct Ctx {
    FakeBoard* b;
    int* polls;
  } ctx{&b, &polls};
  io.user = &ctx;
  io.read_gpio = [](void*) { return 0; };
  io.now_ms = [](void* u) { return static_cast<Ctx*>(u)->b->now; };
  io.sleep_ms = [](void* u, unsigned ms) {
    auto* c = static_cast<Ctx*>(u);
    c->b->now += ms;
    if (++*c->polls == 20) c->b->run = false;
  };
  io.running = [](void* u) { return static_cast<Ctx*>(u)->b->run; };
  reset_button(io).run();
  EXPECT_EQ(polls, 20);
}

// The audio set-up: the command log of the runner in dry mode.
class AudioPatch : public testing::Test {
 protected:
  void SetUp() override {
    ::setenv("UNIT_CMD_LOG", root_.at("/cmd.log").c_str(), 1);
    ::setenv("UNIT_CMD_DRY", "1", 1);
  }
  void TearDown() override {
    ::unsetenv("UNIT_CMD_LOG");
    ::unsetenv("UNIT_CMD_DRY");
  }
  static void no_sleep(unsigned) {}
  std::string modules =
      "modprobe snd_soc_fsl_micfil\nmodprobe snd_soc_fsl_aud2htx\nmodprobe snd_soc_fsl_easrc\n"
      "modprobe snd_soc_fsl_sai\nmodprobe snd_soc_fsl_asoc_card\n";
  unit_test::TempRoot root_;
};

TEST_F(AudioPatch, NoHelperDeviceWritesNothingAndStillLoadsTheModules) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(audio_patch_run(no_sleep), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(root_.read("/cmd.log"), modules);
}

TEST_F(AudioPatch, ARegularFileFailsTheFirstRequest) {
  root_.write("/dev/imxhlp", "");
  testing::internal::CaptureStderr();
  EXPECT_EQ(audio_patch_run(no_sleep), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("audio_patch_thread ERROR Iindex(0) w reg(0xf) val(0x0)"), std::string::npos) << err;
  EXPECT_EQ(err.find("Iindex(1)"), std::string::npos) << "the remaining rows are skipped";
  EXPECT_EQ(root_.read("/cmd.log"), modules);
  EXPECT_EQ(root_.read("/dev/imxhlp"), "") << "nothing written into the file";
}

// The heartbeat loop with a scripted socket and clock.
struct FakeNet {
  int turn = 0;
  int opens = 0;
  std::vector<std::vector<uint8_t>> sent;
  std::vector<unsigned> waits;
  std::vector<int> closed;
};

TEST(app_startup, HeartbeatRetriesTheSocketAndSendsTheRecordEveryTurn) {
  FakeNet net;
  const dizez_io io{
      [](void* u, unsigned ms) {
        auto* n = static_cast<FakeNet*>(u);
        n->waits.push_back(ms);
        if (++n->turn == 3) set_app_name("Microhard");
        return n->turn < 5;
      },
      [](void* u) {
        auto* n = static_cast<FakeNet*>(u);
        return ++n->opens <= 2 ? -1 : 7;  // the first two attempts fail
      },
      [](void* u, int sock, const void* data, int len) {
        auto* n = static_cast<FakeNet*>(u);
        EXPECT_EQ(sock, 7);
        const auto* b = static_cast<const uint8_t*>(data);
        n->sent.emplace_back(b, b + len);
        return len;
      },
      [](void* u, int sock) { static_cast<FakeNet*>(u)->closed.push_back(sock); },
      &net};
  set_app_name("QBRX");
  g_discover_me_task_active.store(1);
  testing::internal::CaptureStderr();
  dizez_run(dizez_info_make(117098, "A-board-name-longer-than-twenty"), io);
  const std::string err = testing::internal::GetCapturedStderr();
  g_discover_me_task_active.store(0);

  size_t failures = 0;
  for (size_t p = err.find("zoved_aravar_task.301 socket udp failed\n"); p != std::string::npos;
       p = err.find("zoved_aravar_task.301", p + 1))
    ++failures;
  EXPECT_EQ(failures, 2u) << err;
  EXPECT_EQ(net.opens, 3) << "one socket once it could be made";
  EXPECT_EQ(net.waits, std::vector<unsigned>(5, 1000u));
  ASSERT_EQ(net.sent.size(), 3u);
  std::vector<uint8_t> want(52, 0);
  const uint8_t head[] = {0x78, 0x56, 0x34, 0x12, 0x6a, 0xc9, 0x01, 0x00};
  std::memcpy(want.data(), head, sizeof head);
  std::memcpy(&want[8], "A-board-name-longer-", 20);  // 20 bytes, no terminator
  std::memcpy(&want[32], "QBRX", 4);
  EXPECT_EQ(net.sent[0], want);
  std::memset(&want[32], 0, 20);
  std::memcpy(&want[32], "Microhard", 9);
  EXPECT_EQ(net.sent[2], want) << "the name is refreshed every turn";
  EXPECT_EQ(net.closed, std::vector<int>{7});
  set_app_name("QBRX");
}

// The local run's root gets the mount table the storage code reads, as the
// board has it, on the first run and on a run that keeps the configuration.
TEST(SandboxSetup, RootGetsTheMountTable) {
  unit_test::TempRoot root;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    std::string out;
    cmdr_opts o;
    o.flags = CMDR_CAPTURE | CMDR_MERGE_ERR;
    o.out = &out;
    ASSERT_EQ(cmdr_run({QBRX_SANDBOX_SETUP}, o), 0) << out;
    const std::filesystem::path mtab = root.at("/etc/mtab");
    ASSERT_TRUE(std::filesystem::is_symlink(mtab)) << out;
    EXPECT_EQ(std::filesystem::read_symlink(mtab), "/proc/self/mounts");
    std::ifstream table(mtab);
    std::string first;
    EXPECT_TRUE(std::getline(table, first) && !first.empty()) << "the mount table cannot be read";
    EXPECT_TRUE(root.exists("/management/cfg.txt")) << out;
  }
}


// run.sh's picture with a face: the script it calls writes a binary PPM that
// the simulated camera loads, filling its 1280x720 frame, in which the
// frontal-face cascade of run.sh's model finds the face; a picture already
// there (the user's own) is kept.
TEST(SandboxSetup, FacePictureForTheSimulatedCamera) {
  const char* photo = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";
  const char* cascade = "/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml";
  if (::access(photo, R_OK) != 0) GTEST_SKIP() << "python3-skimage is not installed";
  if (::access(cascade, R_OK) != 0) GTEST_SKIP() << "opencv-data is not installed";
  if (cmdr_run({"ffmpeg", "-version"}, cmdr_opts{CMDR_QUIET}) != 0) GTEST_SKIP() << "ffmpeg is not installed";
  unit_test::TempRoot root;
  auto run = [&] {
    std::string out;
    cmdr_opts o;
    o.flags = CMDR_CAPTURE | CMDR_MERGE_ERR;
    o.out = &out;
    o.timeout_ms = 60000;
    const int rc = cmdr_run({"bash", SANDBOX_PICTURE_SCRIPT, root.path()}, o);
    return std::make_pair(rc, out);
  };
  const auto [rc, out] = run();
  ASSERT_EQ(rc, 0) << out;
  const std::string ppm = root.at("/face.ppm");
  ASSERT_TRUE(root.exists("/face.ppm")) << out;
  // What the camera of run/dev/video5 loads for "picture = /face.ppm".
  v4l2sim_pattern camera(0x56595559, 1280, 720);  // YUYV
  EXPECT_TRUE(camera.set_picture(ppm));
  const cv::Mat pic = cv::imread(ppm, cv::IMREAD_COLOR);
  ASSERT_EQ(pic.cols, 1280);
  ASSERT_EQ(pic.rows, 720);
  // The face marked by hand at (175, 80, 100, 105) in the 512 x 512
  // photograph, enlarged 2.5 times.
  const cv::Rect face(437, 200, 250, 262);
  cv::CascadeClassifier faces;
  ASSERT_TRUE(faces.load(cascade));
  cv::Mat gray;
  cv::cvtColor(pic, gray, cv::COLOR_BGR2GRAY);
  std::vector<cv::Rect> found;
  faces.detectMultiScale(gray, found, 1.1, 3, 0, cv::Size(80, 80));
  bool on_face = false;
  for (const cv::Rect& f : found) on_face = on_face || (f & face).area() * 2 > f.area();
  EXPECT_TRUE(on_face) << found.size() << " faces found, none on the face";
  // A picture that is there stays.
  root.write("/face.ppm", "P6\n2 1\n255\nabcdef");
  EXPECT_EQ(run().first, 0);
  EXPECT_EQ(root.read("/face.ppm"), "P6\n2 1\n255\nabcdef");
}

}  // namespace

