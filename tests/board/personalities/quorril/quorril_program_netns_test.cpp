// The board program qbrx.out started with "QUORRIL" in its run file, over the
// real media library and a simulated camera on channel 0, with a 1 GiB ext4
// loop image mounted as the USB disk under the short root "/srv" (private
// mount and network namespaces): cyclic recording writes ".yuv" frames that
// ffprobe reads, and a save from it makes a folder with its id and text.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "cfg_records.h"
#include "cmd_runner.h"
#include "qbxr_cfg.h"
#include "storage_test_util.h"
#include "unit_test_support.h"
#include "unit_wait.h"
#include "v4l2sim.h"

namespace fs = std::filesystem;

namespace {

constexpr int kCamera = 8;  // the simulated camera /dev/video5 (1280x720)

std::string run_station(const std::vector<std::string>& args) {
  std::string out;
  cmdr_opts o;
  o.flags = CMDR_CAPTURE;
  o.out = &out;
  o.timeout_ms = 120000;
  std::vector<std::string> argv{"python3", std::string(UNIT_TEST_DIR) + "/quorril_client.py", "127.0.0.1"};
  argv.insert(argv.end(), args.begin(), args.end());
  cmdr_run(argv, o);
  return out;
}

// The first ".yuv" file below dir ("" when none).
std::string first_yuv(const std::string& dir) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->path().extension() == ".yuv" && it->file_size(ec) >= 1280u * 720 * 2) return it->path().string();
  return "";
}

// Whole 1280x720 YUYV frames that ffprobe counts in a raw file.
int probe_frames(const std::string& file) {
  std::string out;
  cmdr_opts o;
  o.flags = CMDR_CAPTURE;
  o.out = &out;
  o.timeout_ms = 60000;
  if (cmdr_run({"ffprobe", "-v", "error", "-f", "rawvideo", "-pixel_format", "yuyv422", "-video_size", "1280x720",
                "-count_frames", "-select_streams", "v:0", "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0",
                file},
               o) != 0)
    return -1;
  return std::atoi(out.c_str());
}

uint64_t yuv_bytes(const std::string& dir) {
  uint64_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->path().extension() == ".yuv") n += it->file_size(ec);
  return n;
}

TEST(QuorrilProgram, CyclicRecordingAndSave) {
  UNIT_REQUIRE_NETNS();
  std::string why;
  if (!unit_test::have_tool("python3") || !unit_test::have_tool("ffprobe")) GTEST_SKIP() << "python3 or ffprobe missing";
  if (!st::have_tools({"losetup", "sfdisk", "mkfs.ext4", "blkid"}, &why)) GTEST_SKIP() << why;
  if (!st::private_mounts(&why)) GTEST_SKIP() << why;
  ASSERT_EQ(::mount("tmpfs", "/srv", "tmpfs", 0, "size=64m"), 0) << std::strerror(errno);
  ::setenv("UNIT_ROOT", "/srv", 1);
  ASSERT_EQ(v4l2sim_make_default_set(), 0);
  st::link_unit("/etc/mtab", "/proc/self/mounts");
  st::DiskImage img(1024, {{2048, 2048 * 1020}});
  if (!img.ok()) GTEST_SKIP() << img.why();
  img.link_disk("sda");
  cmdr_opts q{CMDR_QUIET};
  ASSERT_EQ(cmdr_run({"mkfs.ext4", "-q", "-F", img.part(1)}, q), 0);
  fs::create_directories("/srv/sda1");
  ASSERT_EQ(cmdr_run({"mount", img.part(1), "/srv/sda1"}, q), 0);
  fs::remove_all("/srv/sda1/lost+found");
  fs::create_directories("/srv/management");
  std::ofstream("/srv/management/APP_RUN") << "QUORRIL";
  // Channel 0 alone on the simulated camera, 4 frames a second.
  std::ofstream("/srv/management/qbrx_1.cfg") << "";
  {
    qbxr_cfg cfg;
    cfg.read_cfg();
    for (int m = 0; m < 8; ++m) {
      auto* ch = cfg.at<streaming_channel>(SLOT_streaming_channel + m);
      ch->video_uuid = m == 0 ? kCamera : -1;
      ch->auto_activ = 0;
      ASSERT_EQ(ch->Write(), 0);
    }
    auto* fr = cfg.at<video_frame_rate>(SLOT_video_frame_rate);
    fr->frame_rate = 1;
    fr->time_laps = 4;
    ASSERT_EQ(fr->Write(), 0);
  }
  fs::create_symlink(VEXADVR_PATH, "/srv/libvexadvr.so");
  const std::string framemem = "qbrx_qrl_test_" + std::to_string(::getpid());
  pid_t pid = unit_test::spawn_program(QBRX_PATH,
                                       {"UNIT_CMD_LOG=/srv/cmd.log", "UNIT_CMD_DRY=1", "UNIT_FRAMEMEM=" + framemem},
                                       "/srv", "/srv/stdout.txt", "/srv/stderr.txt");
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(unit_test::wait_until([] { return unit_test::udp_port_bound(2020); }, 60000));
  EXPECT_NE(run_station({"1", "int", "5"}).find("REPLY a5640c02000100"), std::string::npos);
  EXPECT_TRUE(unit_test::wait_until([] { return yuv_bytes("/srv/sda1") >= 3 * 1280 * 720 * 2; }, 60000));
  const std::string st = run_station({"4", "none"});
  EXPECT_NE(st.find("REPLY a504"), std::string::npos) << st;
  // rec_stat 1 (bytes 5..8 of the status reply).
  EXPECT_NE(st.find("1c0001000000"), std::string::npos) << st;
  const std::string cyclic = first_yuv("/srv/sda1");
  ASSERT_FALSE(cyclic.empty());
  EXPECT_GE(probe_frames(cyclic), 1) << cyclic;
  // Save from the cyclic recording: the folder with its id, its text and frames.
  const std::string saved = run_station({"2", "save", "0", "0", "fold1", "a,b"});
  EXPECT_NE(saved.find("REPLY a5640d02000200"), std::string::npos) << saved;
  std::ifstream id("/srv/sda1/fold1/ID.txt"), csv("/srv/sda1/fold1/app_data.csv");
  std::stringstream ids, csvs;
  ids << id.rdbuf();
  csvs << csv.rdbuf();
  EXPECT_EQ(ids.str(), "1\n");
  EXPECT_EQ(csvs.str(), "a,b\n");
  EXPECT_TRUE(unit_test::wait_until([] { return !first_yuv("/srv/sda1/fold1").empty(); }, 60000));
  const std::string kept = first_yuv("/srv/sda1/fold1");
  if (!kept.empty()) {
    EXPECT_GE(probe_frames(kept), 1) << kept;
  }
  ::kill(pid, SIGTERM);
  EXPECT_EQ(unit_test::wait_program(pid, 60000), 0);
  unit_test::kill_program(pid);
  ::shm_unlink(("/" + framemem).c_str());
  st::unmount_below("/srv");
}

}  // namespace
