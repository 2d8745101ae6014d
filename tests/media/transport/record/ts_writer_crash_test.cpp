// A recording process killed mid-write: finished parts stay playable and the
// torn part gets its index back through index repair.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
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

}  // namespace
