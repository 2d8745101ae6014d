#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <spawn.h>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "cmd_runner.h"
#include "framemem.h"
#include "unit_test_support.h"

extern char** environ;

namespace {

uint64_t fnv(const unsigned char* p, size_t n) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 1099511628211ull;
  }
  return h;
}

std::string hex(uint32_t v) {
  char b[16];
  snprintf(b, sizeof b, "0x%x", v);
  return b;
}

// Each test gets its own root, hence its own region, and removes it at the end.
class FrameMem : public ::testing::Test {
 protected:
  void SetUp() override { framemem_close(); }
  void TearDown() override {
    framemem_remove();
    unsetenv("UNIT_FRAMEMEM_MB");
  }
  int peer(const std::vector<std::string>& args, std::string* out = nullptr) {
    std::vector<std::string> argv{FRAMEMEM_PEER};
    argv.insert(argv.end(), args.begin(), args.end());
    cmdr_opts o;
    std::string tmp;
    o.flags = CMDR_CAPTURE;
    o.out = out ? out : &tmp;
    o.timeout_ms = 60000;
    int r = cmdr_run(argv, o);
    if (out && !out->empty() && out->back() == '\n') out->pop_back();
    return r;
  }
  unit_test::TempRoot root_;
};

TEST_F(FrameMem, SecondProcessReadsAndWritesByPhysicalAddress) {
  framemem_buf_t b{};
  ASSERT_EQ(framemem_alloc(3 * 1024 * 1024 + 5, &b), 0);
  struct Case {
    const char* what;
    uint32_t phys;
    size_t len;
  } cases[] = {
      {"allocated buffer", b.phys, 3 * 1024 * 1024 + 5},
      {"decode slot 2 of channel 3", framemem_decode_slot(3, 2), FRAMEMEM_DECODE_SLOT},
      {"last bytes of the outside-process area", 0x43801000u + 0x7FFF000u - 4096u, 4096},
      {"return-direction area of channel 7", 0x44801000u + 7u * 0x1000000u, 0x1000000u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto* p = static_cast<unsigned char*>(framemem_phys_to_virt(c.phys, c.len));
    ASSERT_NE(p, nullptr);
    for (size_t i = 0; i < c.len; ++i) p[i] = static_cast<unsigned char>(i * 31 + 7 + (i >> 12));
    std::string out;
    ASSERT_EQ(peer({"read", hex(c.phys), std::to_string(c.len)}, &out), 0);
    char want[20];
    snprintf(want, sizeof want, "%016llx", static_cast<unsigned long long>(fnv(p, c.len)));
    EXPECT_EQ(out, want);
    ASSERT_EQ(peer({"fill", hex(c.phys), std::to_string(c.len), "165"}), 0);
    EXPECT_EQ(p[0], 165);
    EXPECT_EQ(p[c.len - 1], 165);
  }
  EXPECT_EQ(framemem_free(b.phys), 0);
}

TEST_F(FrameMem, ConcurrentProcessesGetDisjointBuffers) {
  // Three processes allocate, fill with their own id, check and free at the
  // same time; a shared or overlapping buffer shows up as a foreign byte.
  const int kPeers = 3;
  std::vector<pid_t> pids;
  for (int id = 1; id <= kPeers; ++id) {
    std::string ids = std::to_string(id);
    const char* argv[] = {FRAMEMEM_PEER, "stress", ids.c_str(), "400", nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, FRAMEMEM_PEER, nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    pids.push_back(pid);
  }
  // This process takes part too, holding buffers across the peers' run.
  std::vector<framemem_buf_t> mine;
  for (int i = 0; i < 50; ++i) {
    framemem_buf_t b{};
    ASSERT_EQ(framemem_alloc(65536, &b), 0);
    std::memset(b.virt, 0xEE, b.size);
    mine.push_back(b);
  }
  for (pid_t pid : pids) {
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0) << "peer found a foreign byte or failed (see framemem_peer exit codes)";
  }
  for (const auto& b : mine) {
    auto* p = static_cast<unsigned char*>(b.virt);
    for (uint32_t i = 0; i < b.size; ++i) ASSERT_EQ(p[i], 0xEE);
    EXPECT_EQ(framemem_free(b.phys), 0);
  }
  framemem_info_t info{};
  ASSERT_EQ(framemem_info(&info), 0);
  EXPECT_EQ(info.buffers, 0u);
  EXPECT_EQ(info.pool_used, 0u);
}

TEST_F(FrameMem, AddressMapKeepsFixedAreaOutOfThePool) {
  framemem_info_t info{};
  ASSERT_EQ(framemem_info(&info), 0);
  EXPECT_EQ(info.base, FRAMEMEM_PHYS_BASE);
  EXPECT_EQ(uint64_t{info.end} - info.base, uint64_t{FRAMEMEM_DEFAULT_MB} << 20);

  std::vector<framemem_buf_t> bufs;
  for (size_t sz : {1u, 4096u, 4097u, 3110400u, 4147200u, 8u << 20}) {
    framemem_buf_t b{};
    ASSERT_EQ(framemem_alloc(sz, &b), 0);
    EXPECT_GE(b.phys, FRAMEMEM_POOL_BASE);
    EXPECT_EQ(b.phys % FRAMEMEM_ALIGN, 0u);
    EXPECT_GE(b.size, sz);
    EXPECT_LE(uint64_t{b.phys} + b.size, info.end);
    EXPECT_EQ(framemem_virt_to_phys(b.virt), b.phys);
    EXPECT_TRUE(framemem_range_valid(b.phys, b.size));
    EXPECT_FALSE(framemem_range_valid(b.phys, b.size + 1));  // one byte into the neighbour
    bufs.push_back(b);
  }
  struct Range {
    uint32_t phys;
    size_t len;
    bool mapped;
    bool valid;
  } ranges[] = {
      {FRAMEMEM_PHYS_BASE - 1, 1, false, false},
      {framemem_decode_slot(0, 0), FRAMEMEM_DECODE_AREA * 8, true, true},
      {FRAMEMEM_FIXED_END - 16, 32, true, false},  // leaves the fixed area
      {info.end - 1, 1, true, false},              // pool, not allocated
      {info.end - 1, 2, false, false},
      {info.end, 1, false, false},
  };
  for (const auto& r : ranges) {
    SCOPED_TRACE(hex(r.phys));
    EXPECT_EQ(framemem_phys_to_virt(r.phys, r.len) != nullptr, r.mapped);
    EXPECT_EQ(framemem_range_valid(r.phys, r.len), r.valid);
  }
  EXPECT_EQ(framemem_free(bufs[2].phys + 4096), -1);  // not the start of a buffer
  EXPECT_EQ(framemem_free(framemem_decode_slot(1, 0)), -1);
  const uint32_t freed = bufs[1].phys;
  EXPECT_EQ(framemem_free(freed), 0);
  EXPECT_EQ(framemem_free(freed), -1);  // twice
  EXPECT_FALSE(framemem_range_valid(freed, 1));
  framemem_buf_t again{};
  ASSERT_EQ(framemem_alloc(4096, &again), 0);
  EXPECT_EQ(again.phys, freed);  // first fit reuses the hole
  for (auto& b : bufs) {
    if (b.phys == freed) continue;
    EXPECT_EQ(framemem_free(b.phys), 0);
  }
  EXPECT_EQ(framemem_free(again.phys), 0);
}

TEST_F(FrameMem, BuffersOfExitedProcessesAreReclaimedWhenThePoolRunsShort) {
  setenv("UNIT_FRAMEMEM_MB", "256", 1);  // pool of 48 MiB
  const size_t big = 40u << 20;
  std::string out;
  ASSERT_EQ(peer({"leak", std::to_string(big)}, &out), 0);
  const uint32_t leaked = static_cast<uint32_t>(std::strtoul(out.c_str(), nullptr, 0));
  EXPECT_TRUE(framemem_range_valid(leaked, big));

  framemem_buf_t b{};
  ASSERT_EQ(framemem_alloc(big, &b), 0) << "the exited peer's buffer was not reclaimed";
  // A live owner keeps its buffer: no room for a second one.
  framemem_buf_t c{};
  EXPECT_EQ(framemem_alloc(big, &c), -1);
  EXPECT_EQ(framemem_free(b.phys), 0);
}

// Pages of [p, p + len) that are in memory.
size_t resident_pages(const void* p, size_t len) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> v((len + page - 1) / page);
  if (mincore(const_cast<void*>(p), len, v.data()) != 0) return SIZE_MAX;
  size_t n = 0;
  for (unsigned char c : v) n += c & 1;
  return n;
}

// A freed buffer holds no memory any more, while the buffers beside it keep
// their pages and their bytes.
TEST_F(FrameMem, FreedBufferGivesItsPagesBack) {
  const size_t len = 1u << 20;
  framemem_buf_t before{}, freed{}, after{};
  ASSERT_EQ(framemem_alloc(len, &before), 0);
  ASSERT_EQ(framemem_alloc(len, &freed), 0);
  ASSERT_EQ(framemem_alloc(len, &after), 0);
  ASSERT_EQ(freed.phys, before.phys + len);
  ASSERT_EQ(after.phys, freed.phys + len);
  for (framemem_buf_t* b : {&before, &freed, &after}) std::memset(b->virt, 0x5A, len);
  const size_t pages = len / static_cast<size_t>(sysconf(_SC_PAGESIZE));
  ASSERT_EQ(resident_pages(freed.virt, len), pages);

  ASSERT_EQ(framemem_free(freed.phys), 0);
  EXPECT_EQ(resident_pages(freed.virt, len), 0u);
  for (framemem_buf_t* b : {&before, &after}) {
    EXPECT_EQ(resident_pages(b->virt, len), pages);
    const auto* p = static_cast<const unsigned char*>(b->virt);
    EXPECT_EQ(p[0], 0x5A);
    EXPECT_EQ(p[len - 1], 0x5A);
  }
  // A buffer made in the freed place starts from fresh pages.
  framemem_buf_t again{};
  ASSERT_EQ(framemem_alloc(len, &again), 0);
  EXPECT_EQ(again.phys, freed.phys);
  EXPECT_EQ(static_cast<const unsigned char*>(again.virt)[len / 2], 0);
  for (framemem_buf_t* b : {&before, &again, &after}) EXPECT_EQ(framemem_free(b->phys), 0);
}

// The allocation table at the start of the region holds room for thousands
// of buffers; a process that creates the region and makes a few buffers has
// only the pages of the entries in use in memory, not the whole table.
TEST_F(FrameMem, NewRegionHoldsOnlyTheTablePagesInUse) {
  std::vector<framemem_buf_t> bufs(8);
  for (auto& b : bufs) ASSERT_EQ(framemem_alloc(4096, &b), 0);
  const size_t table_area = FRAMEMEM_FIXED_BASE - FRAMEMEM_PHYS_BASE;
  const void* table = framemem_phys_to_virt(FRAMEMEM_PHYS_BASE, table_area);
  ASSERT_NE(table, nullptr);
  EXPECT_LE(resident_pages(table, table_area), 2u);
  for (auto& b : bufs) EXPECT_EQ(framemem_free(b.phys), 0);
}

// A region whose header is not this layout's (left by another version, or
// torn) starts again as an empty table: entries it still holds past the new
// table's end are never taken for buffers.
TEST_F(FrameMem, RegionWithForeignHeaderStartsEmpty) {
  std::vector<framemem_buf_t> bufs(3);
  for (auto& b : bufs) ASSERT_EQ(framemem_alloc(1u << 20, &b), 0);
  std::memset(framemem_phys_to_virt(FRAMEMEM_PHYS_BASE, 8), 0xA5, 8);  // the header's magic word
  framemem_close();

  framemem_info_t info{};
  ASSERT_EQ(framemem_info(&info), 0);
  EXPECT_EQ(info.buffers, 0u);
  EXPECT_EQ(info.pool_used, 0u);
  EXPECT_FALSE(framemem_range_valid(bufs[1].phys, 1));
  framemem_buf_t b{};
  ASSERT_EQ(framemem_alloc(3u << 20, &b), 0);
  EXPECT_EQ(b.phys, FRAMEMEM_POOL_BASE);  // over the stale buffers: the pool is free again
  ASSERT_EQ(framemem_info(&info), 0);
  EXPECT_EQ(info.buffers, 1u);
  EXPECT_EQ(framemem_free(b.phys), 0);
  EXPECT_EQ(framemem_free(bufs[2].phys), -1);
}

TEST_F(FrameMem, SeparateRootsDoNotShareFrames) {
  const std::string first = framemem_name();
  {
    unit_test::TempRoot other;
    EXPECT_NE(framemem_name(), first);
  }
  setenv("UNIT_FRAMEMEM", "/some/name", 1);
  EXPECT_EQ(framemem_name(), "some_name");
  unsetenv("UNIT_FRAMEMEM");
  EXPECT_EQ(framemem_name(), first);
}

}  // namespace
