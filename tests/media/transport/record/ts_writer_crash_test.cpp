// A recording process killed mid-write: finished parts stay playable and the
// torn part gets its index back through index repair.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "record/index_repair.h"
#include "ts_fixture.h"
#include "record/ts_writer.h"
#include "unit_test_support.h"
#include "unit_wait.h"

namespace {

using namespace rec_test;

TEST(TsWriterCrash, KilledWriterLeavesPlayablePartsAndARepairableTail) {
  if (!have_tool("ffmpeg") || !have_tool("ffprobe")) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
  unit_test::LoopImage img(64);
  if (!img.ok()) GTEST_SKIP() << img.why();
  unit_test::TempRoot src;
  ASSERT_TRUE(make_ts(src.path() + "/src.ts", 20, 25, 25, "320x240"));
  std::string ts = read_file(src.path() + "/src.ts");
  std::vector<Chunk> chunks = cut_chunks(ts);
  const std::string base = img.mountpoint() + "/k";
  const uint64_t split = ts.size() / 6;

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    access_t a;
    std::memset(&a, 0, sizeof a);
    a.buffer_size = 16384;
    a.index_enable = 1;
    if (file_io_open(&a, (base + ".ts").c_str(), split, 2, 0) != 0) _exit(2);
    // Loop over the stream until killed, a little slower than the medium.
    for (;;) {
      for (const auto& c : chunks) {
        a.block_flags = c.flags;
        a.time_us = c.time_us;
        if (file_io_write(&a, reinterpret_cast<const uint8_t*>(c.bytes.data()), (uint32_t)c.bytes.size()) != 0)
          _exit(3);
        usleep(200);
      }
    }
  }
  // Kill it while the fourth part is being written.
  std::string fourth = base + "_0003.ts";
  unit_test::wait_until([&] { return file_size(fourth) >= 65536; }, 60000, 5);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended on its own: " << status;
  ASSERT_GE(file_size(fourth), 65536);

  std::vector<std::string> done = {base + ".ts", base + "_0001.ts", base + "_0002.ts"};
  for (const auto& f : done) {
    std::string err;
    EXPECT_TRUE(ffprobe_clean(f, &err)) << f << ": " << err;
    auto pk = probe_video_packets(f);
    ASSERT_FALSE(pk.empty()) << f;
    EXPECT_TRUE(pk.front().key) << f;
  }
  // The torn part: whole units only, a partial index; repair rebuilds it.
  EXPECT_EQ(file_size(fourth) % 16384, 0);
  std::string sdx = base + "_0003.sdx";
  ::unlink(sdx.c_str());
  make_index_fix_enable(1);
  EXPECT_EQ(make_index_file_from_ts(fourth.c_str()), 0);
  make_index_fix_enable(0);
  auto recs = read_sdx(sdx);
  std::vector<int64_t> keys;
  for (const auto& p : probe_video_packets(fourth))
    if (p.key) keys.push_back(p.pos);
  ASSERT_FALSE(keys.empty());
  ASSERT_EQ(recs.size(), keys.size());
  for (size_t i = 0; i < recs.size(); i++) EXPECT_EQ(recs[i].offset, keys[i]);
  EXPECT_EQ(recs.front().sec, 0);
}

// Twenty recordings killed at different moments, some right after a new part
// was opened: the repair of each torn last part leaves no ".BAD" behind (a
// part that held nothing is removed), and every part that is left plays.
TEST(TsWriterCrash, KillLoopLeavesNoBadPartsAndEveryPartPlays) {
  if (!have_tool("ffmpeg") || !have_tool("ffprobe")) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
  unit_test::LoopImage img(128);
  if (!img.ok()) GTEST_SKIP() << img.why();
  unit_test::TempRoot src;
  ASSERT_TRUE(make_ts(src.path() + "/src.ts", 4, 25, 25, "320x240"));
  const std::string ts = read_file(src.path() + "/src.ts");
  const std::vector<Chunk> chunks = cut_chunks(ts);
  const uint64_t split = 4 * 16384;  // a few write units per part
  int removed = 0, repaired = 0;
  for (int cycle = 0; cycle < 20; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    const std::string base = img.mountpoint() + "/c" + std::to_string(cycle);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      access_t a;
      std::memset(&a, 0, sizeof a);
      a.buffer_size = 16384;
      a.index_enable = 1;
      if (file_io_open(&a, (base + ".ts").c_str(), split, 2, 0) != 0) _exit(2);
      for (;;) {
        for (const auto& c : chunks) {
          a.block_flags = c.flags;
          a.time_us = c.time_us;
          if (file_io_write(&a, reinterpret_cast<const uint8_t*>(c.bytes.data()), (uint32_t)c.bytes.size()) != 0)
            _exit(3);
        }
      }
    }
    // Even cycles: killed the moment the second part exists (nothing written
    // into it yet, or very little); odd cycles: somewhere inside a part.
    const std::string second = base + "_0001.ts";
    if (cycle % 2 == 0) {
      unit_test::wait_until([&] { return file_exists(second); }, 60000, 1);
    } else {
      unit_test::wait_until([&] { return file_size(second) >= 16384 * (cycle % 3 + 1); }, 60000, 1);
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended on its own: " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    // The torn part is the last one; the repair runs on it as after a restart.
    std::vector<std::string> parts = {base + ".ts"};
    for (int i = 1; file_exists(base + "_" + (i < 10 ? "000" : "00") + std::to_string(i) + ".ts"); ++i)
      parts.push_back(base + "_" + (i < 10 ? "000" : "00") + std::to_string(i) + ".ts");
    const std::string torn = parts.back();
    const int64_t torn_size = file_size(torn);
    make_index_fix_enable(1);
    EXPECT_EQ(make_index_file_from_ts(torn.c_str()), 0) << torn << " (" << torn_size << " bytes)";
    make_index_fix_enable(0);
    if (file_exists(torn)) {
      ++repaired;
    } else {
      ++removed;
      parts.pop_back();
    }
    for (const auto& e : std::filesystem::directory_iterator(img.mountpoint()))
      EXPECT_EQ(e.path().string().find(".BAD"), std::string::npos) << e.path();
    for (const auto& f : parts) {
      auto pk = probe_video_packets(f);
      EXPECT_FALSE(pk.empty()) << f << " does not play (" << file_size(f) << " bytes)";
    }
  }
  std::printf("kill loop: %d torn parts repaired, %d that held nothing removed\n", repaired, removed);
}

}  // namespace
