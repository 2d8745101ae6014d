// Stream database invariants that the entry table cannot show from outside.
#include <gtest/gtest.h>

#include <cstring>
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
