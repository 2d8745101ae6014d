// Background block writer on a real ext4 file system (direct I/O does not
// work on tmpfs).
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "record/block_write.h"
#include "ts_fixture.h"
#include "unit_test_support.h"
#include "unit_wait.h"

namespace {

using rec_test::file_size;
using rec_test::read_file;

std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = (char)((i * 131 + seed) >> 3);
  return s;
}

class BlockWrite : public testing::Test {
 protected:
  void SetUp() override {
    if (!img_.ok()) GTEST_SKIP() << img_.why();
  }
  unit_test::LoopImage img_{32};
};

TEST_F(BlockWrite, WholeUnitsThenPaddedTail) {
  struct Case {
    int unit;
    std::vector<int> writes;
    int64_t file_len;
  } cases[] = {
      {65536, {100000}, 65536 + 34816},
      {65536, {1, 65535, 512}, 65536 + 512},
      {4096, {4096, 4096}, 8192},
      {512, {100, 100, 100}, 512},
      {4096, {}, -1},  // nothing written: no file at all
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string path = img_.mountpoint() + "/f" + std::to_string(n++) + ".bin";
    block_write_t* w = block_write_open(path.c_str(), c.unit);
    ASSERT_NE(w, nullptr);
    std::string all;
    for (int len : c.writes) {
      std::string d = pattern((size_t)len, (unsigned)all.size());
      EXPECT_EQ(w->block_write(w, reinterpret_cast<const uint8_t*>(d.data()), len), len);
      all += d;
    }
    w->block_close(&w);
    EXPECT_EQ(w, nullptr);
    ASSERT_EQ(file_size(path), c.file_len) << path;
    if (c.file_len < 0) continue;
    std::string got = read_file(path);
    EXPECT_EQ(got.substr(0, all.size()), all) << path;
    EXPECT_EQ(got.substr(all.size()), std::string(got.size() - all.size(), '\0')) << path;
  }
}

TEST_F(BlockWrite, CreatesTheMissingFolder) {
  std::string path = img_.mountpoint() + "/new/data.bin";
  block_write_t* w = block_write_open(path.c_str(), 4096);
  ASSERT_NE(w, nullptr);
  std::string d = pattern(5000, 1);
  w->block_write(w, reinterpret_cast<const uint8_t*>(d.data()), (int)d.size());
  w->block_close(&w);
  EXPECT_EQ(file_size(path), 4096 + 1024);
  EXPECT_EQ(read_file(path).substr(0, 5000), d);
}

TEST_F(BlockWrite, CloseWritesEverythingAlreadyQueued) {
  // Many small blocks queued faster than the medium takes them, then an
  // immediate close: every byte handed over must reach the file.
  std::string path = img_.mountpoint() + "/burst.bin";
  block_write_t* w = block_write_open(path.c_str(), 4096);
  ASSERT_NE(w, nullptr);
  std::string all;
  for (int i = 0; i < 2000; i++) {
    std::string d = pattern(1316, (unsigned)i);
    ASSERT_EQ(w->block_write(w, reinterpret_cast<const uint8_t*>(d.data()), (int)d.size()), 1316);
    all += d;
  }
  w->block_close(&w);
  std::string got = read_file(path);
  ASSERT_EQ((int64_t)got.size(), ((int64_t)all.size() + 511) / 512 * 512);
  EXPECT_TRUE(got.compare(0, all.size(), all) == 0);
}

TEST_F(BlockWrite, UnopenableFileDropsLaterWritesAndClosesCleanly) {
  std::string path = img_.mountpoint() + "/no/such/deep/file.bin";  // only one level is created
  block_write_t* w = block_write_open(path.c_str(), 512);
  ASSERT_NE(w, nullptr);
  std::string d = pattern(700, 2);
  w->block_write(w, reinterpret_cast<const uint8_t*>(d.data()), (int)d.size());
  block_write_stats_t st{};
  // Writes go on until the writer has failed its open and drops them.
  unit_test::wait_until(
      [&] {
        w->block_write(w, reinterpret_cast<const uint8_t*>(d.data()), (int)d.size());
        block_write_get_stats(w, &st);
        return st.dropped > 0;
      },
      10000, 5);
  EXPECT_GT(st.dropped, 0);
  w->block_close(&w);
  EXPECT_FALSE(rec_test::file_exists(path));
}

TEST(BlockWriteArgs, RejectsBadArguments) {
  EXPECT_EQ(block_write_open(nullptr, 512), nullptr);
  EXPECT_EQ(block_write_open("/x", 0), nullptr);
  EXPECT_EQ(block_write_open("/x", 1000), nullptr);
  block_write_t* w = block_write_open("/x", 1024);
  ASSERT_NE(w, nullptr);
  w->block_close(&w);  // never written: no thread, no file
  EXPECT_EQ(w, nullptr);
}

}  // namespace
