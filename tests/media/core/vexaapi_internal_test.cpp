// Entry-table behaviour that needs a stand-in service behind it.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "liveimp.h"
#include "systemlog.h"
#include "vexaapi.h"

namespace {

class EntryTable : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = vexa_services();
    m_vexaapi.Term();
  }
  void TearDown() override {
    m_vexaapi.Term();
    vexa_services() = saved_;
  }
  vexa_services_t saved_{};
};

TEST_F(EntryTable, SystemMaskIsWidenedWithoutSign) {
  // All 64 bits are set first, so the upper half must be cleared by the call. Widening through a
  // signed int would turn 0x80000001 into 0xFFFFFFFF80000001.
  systemlog_set_mask(~0ull);
  m_vexaapi.SetSystemMask(0xFFFFFFFFu);
  EXPECT_EQ(systemlog_get_mask(), 0xFFFFFFFFull);
  m_vexaapi.SetSystemMask(0x80000001u);
  EXPECT_EQ(systemlog_get_mask(), 0x80000001ull);
}

std::vector<std::string> g_modes;
int g_list_result = 0;
// Allocates one pointer more than there are names; calloc leaves it null, which ends the array
// even when it is empty. On failure the outputs stay untouched.
int fake_display_list(char*** names, int* count) {
  if (g_list_result < 0) return g_list_result;
  *count = static_cast<int>(g_modes.size());
  *names = static_cast<char**>(calloc(g_modes.size() + 1, sizeof(char*)));
  for (size_t i = 0; i < g_modes.size(); i++) (*names)[i] = strdup(g_modes[i].c_str());
  return 0;
}

// The caller owns the strings, the pointer array and the list itself, and all come from the C
// allocator.
void free_list(display_list_t* l) {
  for (int i = 0; i < l->count; i++) free(l->names[i]);
  free(l->names);
  free(l);
}

TEST_F(EntryTable, DisplayListIsBuiltForTheCaller) {
  EXPECT_EQ(m_vexaapi.GetDisplayList(), nullptr) << "no display output built";
  vexa_services().disp_get_display_list = fake_display_list;
  g_list_result = -1;
  EXPECT_EQ(m_vexaapi.GetDisplayList(), nullptr);
  g_list_result = 0;
  g_modes = {};
  display_list_t* l = m_vexaapi.GetDisplayList();
  // No modes is not a failure: the caller gets a list with count 0 and a null first name, whereas
  // a failing service gives a null list.
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->count, 0);
  EXPECT_EQ(l->names[0], nullptr);
  free_list(l);
  g_modes = {"1920x1080@60", "1280x720@60"};
  l = m_vexaapi.GetDisplayList();
  ASSERT_NE(l, nullptr);
  ASSERT_EQ(l->count, 2);
  EXPECT_STREQ(l->names[0], "1920x1080@60");
  EXPECT_STREQ(l->names[1], "1280x720@60");
  EXPECT_EQ(l->names[2], nullptr);
  free_list(l);
}

// A player stand-in: records what it was opened with and answers controls.
struct FakePlayer {
  int index;
  std::vector<int> codes;
  std::vector<void*> args;
};
std::vector<FakePlayer*> g_players;
// The two parts are allocated differently: the player with new, the interface with calloc.
void player_close(StreamAPI_t* api) {
  delete static_cast<FakePlayer*>(api->impl);
  free(api);
}
int player_control(StreamAPI_t* api, int code, ...) {
  va_list ap;
  va_start(ap, code);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  auto* p = static_cast<FakePlayer*>(api->impl);
  p->codes.push_back(code);
  p->args.push_back(arg);
  // Depends on the code, so 45 for code 5 shows that the result came from here.
  return 40 + code;
}
int player_get(StreamAPI_t* api, int code, ...) {
  va_list ap;
  va_start(ap, code);
  void* a = va_arg(ap, void*);
  // A second argument may be read for code 22 alone; reading one that was not passed is undefined.
  void* b = code == 22 ? va_arg(ap, void*) : nullptr;
  va_end(ap);
  auto* p = static_cast<FakePlayer*>(api->impl);
  // Stored negated to keep gets apart from controls in the same list.
  p->codes.push_back(-code);
  p->args.push_back(a);
  if (b) p->args.push_back(b);
  return 7;
}
int fake_demuxer_open(int id, int index) {
  // The zeroed structure leaves the set and register operations null, which the test uses to check
  // how the entry table answers without them.
  auto* api = static_cast<StreamAPI_t*>(calloc(1, sizeof(StreamAPI_t)));
  auto* p = new FakePlayer{index, {}, {}};
  g_players.push_back(p);
  api->close = player_close;
  api->control = player_control;
  api->get = player_get;
  api->stream_id = id;
  api->impl = p;
  // What is stored is the pointer, not the structure, so its size is that of a pointer.
  return streamdb_set_control(id, VEXA_REC_STREAM_API, sizeof(api), &api) == 0 ? 0 : -1;
}

TEST_F(EntryTable, PlayerStreamsReachTheirOwnOperations) {
  stream_open_params_t p{VEXA_STREAM_PLAYER, 3};
  int id = 0;
  EXPECT_EQ(m_vexaapi.StreamOpen(&p, &id), -1) << "player not built";
  // The failed open still hands out an id, so it has to be closed like any other.
  EXPECT_NE(id, 0);
  m_vexaapi.StreamClose(id);

  vexa_services().demuxer_open = fake_demuxer_open;
  g_players.clear();
  ASSERT_EQ(m_vexaapi.StreamOpen(&p, &id), 0);
  ASSERT_EQ(g_players.size(), 1u);
  FakePlayer* pl = g_players[0];
  EXPECT_EQ(pl->index, 3);
  int rec = 0, second = 0;
  EXPECT_EQ(m_vexaapi.Control(id, 5, &rec), 45);
  EXPECT_EQ(pl->args.back(), &rec);
  EXPECT_EQ(m_vexaapi.Get(id, 21, &rec), 7) << "code 21 Get passes the result on";
  EXPECT_EQ(m_vexaapi.Get(id, 23, &rec), 0) << "codes 23, 24, 26 answer 0";
  EXPECT_EQ(m_vexaapi.Get(id, 22, &rec, &second), 0);
  EXPECT_EQ(pl->args.back(), &second) << "Get 22 passes both arguments";
  EXPECT_EQ(m_vexaapi.Set(id, 21, &rec), 0) << "no set operation";
  EXPECT_EQ(m_vexaapi.RegisterEvent(id, 1, nullptr, nullptr), -1) << "no register operation";
  // Term closes the player through its own close operation (ASan checks it).
  m_vexaapi.Term();
  EXPECT_EQ(m_vexaapi.GetStreamCount(), 0);
}

TEST_F(EntryTable, WithNoStageBuiltNothingStarts) {
  stream_open_params_t p{VEXA_STREAM_LIVE, 0};
  int id = 0;
  ASSERT_EQ(m_vexaapi.StreamOpen(&p, &id), 0);
  stream_params_t sp{};
  record_params_t rp{};
  // Six stream and four record protocols give 24 rounds on the same stream. Code 101 starts, 106
  // reads the active word and 102 stops everything before the next round.
  for (int protocol : {0, 2, 3, 6, 8, 9}) {
    for (int rec_protocol : {0, 1, 2, 7}) {
      SCOPED_TRACE(testing::Message() << "stream protocol " << protocol << " record protocol " << rec_protocol);
      sp.protocol = protocol;
      rp.protocol = rec_protocol;
      ASSERT_EQ(m_vexaapi.Set(id, 1, &sp), 0);
      ASSERT_EQ(m_vexaapi.Set(id, 0, &rp), 0);
      EXPECT_EQ(m_vexaapi.Control(id, 101, 0x1u | 0x4u | 0x8u | 0x10u | 0x20u | 0x1000u | 0x4000u | 0x800u), 0);
      // All bits set beforehand, so a call that wrote nothing would fail the check.
      uint32_t active = 0xFFFFFFFF;
      EXPECT_EQ(m_vexaapi.Control(id, 106, &active), 0);
      EXPECT_EQ(active, 0u) << "a stage that is not built must never show as running";
      EXPECT_EQ(m_vexaapi.Control(id, 102, 0xFFFFFFFFu), 0);
    }
  }
}

TEST_F(EntryTable, TermClosesLowestIdFirst) {
  stream_open_params_t p{VEXA_STREAM_LIVE, 0};
  int ids[3];
  for (int& id : ids) ASSERT_EQ(m_vexaapi.StreamOpen(&p, &id), 0);
  m_vexaapi.Term();
  EXPECT_EQ(m_vexaapi.GetStreamCount(), 0);
  // Closing 1, 2, 3 in that order leaves 3 on top of the free-id stack.
  int next = 0;
  ASSERT_EQ(m_vexaapi.StreamOpen(&p, &next), 0);
  // Closing from the highest id down would leave 1 on top, and the next open would return 1
  // instead.
  EXPECT_EQ(next, 3);
}

}  // namespace
