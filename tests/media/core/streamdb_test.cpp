// Stream database invariants that the entry table cannot show from outside.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "streamdb.h"

namespace {

void close_all() {
  while (streamdb_count() > 0) ASSERT_EQ(streamdb_delete(streamdb_id_by_index(0)), 0);
}

TEST(StreamDb, RefusedDeletesLeaveTheIdStackIntact) {
  streamdb_init();
  close_all();
  EXPECT_EQ(streamdb_delete(3), -1) << "no id open";
  int a = streamdb_new();
  int b = streamdb_new();
  ASSERT_EQ(a, 1);
  ASSERT_EQ(b, 2);
  for (int bad : {0, 5, 21, -4, 3}) EXPECT_EQ(streamdb_delete(bad), -1) << bad;
  EXPECT_EQ(streamdb_count(), 2);
  // Had a bad delete pushed an id, the next opens would hand out a duplicate.
  std::vector<int> ids;
  while (int id = streamdb_new()) ids.push_back(id);
  EXPECT_EQ(ids.size(), 18u);
  std::vector<bool> seen(21, false);
  seen[1] = seen[2] = true;
  for (int id : ids) {
    ASSERT_GE(id, 1);
    ASSERT_LE(id, 20);
    EXPECT_FALSE(seen[id]) << "id " << id << " handed out twice";
    seen[id] = true;
  }
  close_all();
}

// Ids opened and closed from several threads at once: no id is ever held
// twice, none is lost, and the stack is whole again at the end.
TEST(StreamDb, IdsOpenAndCloseFromSeveralThreads) {
  streamdb_init();
  close_all();
  std::atomic<int> holders[21] = {};
  std::atomic<int> faults{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 3000; i++) {
        const int id = streamdb_new();
        if (id == 0) continue;  // all twenty in use at this moment
        if (id < 1 || id > 20 || holders[id].fetch_add(1) != 0) faults++;
        if (!streamdb_is_open(id)) faults++;
        holders[id].fetch_sub(1);
        if (streamdb_delete(id) != 0) faults++;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_EQ(streamdb_count(), 0);
  std::vector<int> ids;
  while (int id = streamdb_new()) ids.push_back(id);
  EXPECT_EQ(ids.size(), 20u) << "every id is back on the stack";
  close_all();
}

TEST(StreamDb, SlotKeepsItsFirstSizeAndNeverOverflows) {
  streamdb_init();
  close_all();
  int id = streamdb_new();
  unsigned char small[4] = {1, 2, 3, 4};
  ASSERT_EQ(streamdb_set_control(id, 12, 4, small), 0);
  // A larger later store or fetch copies only what the slot holds.
  std::vector<unsigned char> big(64, 0x77);
  EXPECT_EQ(streamdb_set_control(id, 12, 64, big.data()), 0);
  std::vector<unsigned char> out(64, 0);
  EXPECT_EQ(streamdb_get_control(id, 12, 64, out.data()), 0);
  EXPECT_EQ(out[3], 0x77);
  EXPECT_EQ(out[4], 0) << "bytes past the slot must not be read";
  // Codes outside the table are refused.
  EXPECT_EQ(streamdb_set_control(id, 41, 4, small), -1);
  EXPECT_EQ(streamdb_set_control(id, -1, 4, small), -1);
  EXPECT_EQ(streamdb_get_control(id, 41, 4, out.data()), -1);
  close_all();
}

}  // namespace
