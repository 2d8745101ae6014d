// Plays the board program against the built libvexadvr.so: load it with
// local binding, bind m_vexaapi by name and drive streams through it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "unit_test_support.h"
#include "vexaapi.h"

namespace {

class Vexadvr : public ::testing::Test {
 protected:
  void SetUp() override {
    // The board program never unloads the library; neither does this test
    // (unloading would unmap the static state of its FFmpeg and OpenCV).
    handle_ = dlopen(VEXADVR_PATH, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    ASSERT_NE(handle_, nullptr) << dlerror();
    api_ = static_cast<const vexaapi_t*>(dlsym(handle_, "m_vexaapi"));
    ASSERT_NE(api_, nullptr);
    api_->Term();  // the library stays loaded between tests: start from no stream
  }
  void TearDown() override {
    if (api_) api_->Term();
    if (handle_) dlclose(handle_);
  }
  int open_live(int mux) {
    stream_open_params_t p{VEXA_STREAM_LIVE, mux};
    int id = -77;
    EXPECT_EQ(api_->StreamOpen(&p, &id), 0);
    return id;
  }
  unit_test::TempRoot root_;  // the library sees an empty unit: no devices, no media
  void* handle_ = nullptr;
  const vexaapi_t* api_ = nullptr;
};

TEST_F(Vexadvr, VersionTextAndEntriesBound) {
  EXPECT_STREQ(api_->version, "2.9.9.4");
  const void* const* entries = reinterpret_cast<const void* const*>(api_);
  for (int i = 0; i < 17; i++) EXPECT_NE(entries[i], nullptr) << "entry " << i + 1;
}

TEST_F(Vexadvr, TwentyIdsThenNoFreeIdAndStackReuse) {
  std::vector<int> ids;
  for (int i = 0; i < 20; i++) ids.push_back(open_live(i % 8));
  for (int i = 0; i < 20; i++) EXPECT_EQ(ids[i], i + 1);
  EXPECT_EQ(api_->GetStreamCount(), 20);

  stream_open_params_t p{VEXA_STREAM_LIVE, 0};
  int id = 12345;
  EXPECT_EQ(api_->StreamOpen(&p, &id), -4);
  EXPECT_EQ(id, 12345) << "a failed open must leave the id variable alone";

  api_->StreamClose(7);
  EXPECT_EQ(api_->GetStreamCount(), 19);
  EXPECT_EQ(open_live(3), 7) << "the id freed last is handed out next";

  // Term closes lowest id first, so id 20 is the one freed last.
  api_->Term();
  EXPECT_EQ(api_->GetStreamCount(), 0);
  EXPECT_EQ(open_live(0), 20);
}

TEST_F(Vexadvr, StreamByIndexWalksOpenIdsInOrder) {
  for (int i = 0; i < 9; i++) open_live(0);
  for (int id : {1, 3, 4, 6, 7, 8}) api_->StreamClose(id);  // 2, 5, 9 stay
  EXPECT_EQ(api_->GetStreamCount(), 3);
  EXPECT_EQ(api_->GetStreamByIndex(0), 2);
  EXPECT_EQ(api_->GetStreamByIndex(1), 5);
  EXPECT_EQ(api_->GetStreamByIndex(2), 9);
  EXPECT_EQ(api_->GetStreamByIndex(3), 0);
  EXPECT_EQ(api_->GetStreamByIndex(-1), 0);
}

// Every stored record code with the size the board program writes.
struct StoredCode {
  int code;
  int size;
};
constexpr StoredCode kStored[] = {
    {0, 760}, {1, 96},  {2, 272},  {3, 20},  {5, 120},  {7, 272},  {8, 152},  {9, 888},  {10, 36},
    {11, 48}, {12, 4},  {16, 24},  {17, 304}, {19, 280}, {20, 40}, {25, 348}, {27, 132}, {28, 104},
    {29, 88}, {30, 72}, {31, 24},  {32, 48}, {33, 352}, {34, 184}, {36, 268}, {37, 12},  {39, 300},
    {40, 24},
};

TEST_F(Vexadvr, EveryStoredRecordRoundTripsWithItsExactSize) {
  const int id = open_live(2);
  const int other = open_live(3);
  for (const StoredCode& c : kStored) {
    SCOPED_TRACE(c.code);
    std::vector<unsigned char> in(c.size + 16), out(c.size + 16, 0xEE);
    for (size_t i = 0; i < in.size(); i++) in[i] = static_cast<unsigned char>(i * 7 + c.code);
    ASSERT_EQ(api_->Set(id, c.code, in.data()), 0);
    ASSERT_EQ(api_->Get(id, c.code, out.data()), 0);
    EXPECT_EQ(0, memcmp(in.data(), out.data(), c.size));
    // exactly `size` bytes travel: the guard bytes behind stay untouched
    for (size_t i = c.size; i < out.size(); i++) ASSERT_EQ(out[i], 0xEE) << "byte " << i;
    // records are per id
    std::vector<unsigned char> fresh(c.size, 0x5A);
    EXPECT_EQ(api_->Get(other, c.code, fresh.data()), 0);
    EXPECT_EQ(fresh, std::vector<unsigned char>(c.size, 0x5A));
  }
  // A later store overwrites in place.
  std::array<unsigned char, 184> a{}, b{};
  a.fill(1);
  ASSERT_EQ(api_->Set(id, 34, a.data()), 0);
  ASSERT_EQ(api_->Get(id, 34, b.data()), 0);
  EXPECT_EQ(a, b);

  // Null record pointers: Set refuses; Get refuses only when a record exists.
  EXPECT_EQ(api_->Set(id, 7, nullptr), -1);
  EXPECT_EQ(api_->Get(id, 7, nullptr), -1);
  EXPECT_EQ(api_->Get(other, 25, nullptr), 0);

  // After close, the id's records are gone.
  api_->StreamClose(id);
  EXPECT_EQ(open_live(2), id);
  std::vector<unsigned char> after(760, 0x33);
  EXPECT_EQ(api_->Get(id, 0, after.data()), 0);
  EXPECT_EQ(after, std::vector<unsigned char>(760, 0x33));
}

TEST_F(Vexadvr, ForwardedCodesReachTheLiveChannel) {
  const int id = open_live(1);
  panorama_setup_params_t pan{};
  pan.bg_width = 3000;
  pan.muxes[1] = 2;
  ASSERT_EQ(api_->Set(id, 38, &pan), 0);
  panorama_setup_params_t back;
  memset(&back, 0x44, sizeof(back));
  // Get 38 goes to the channel's get operation, which copies nothing.
  EXPECT_EQ(api_->Get(id, 38, &back), 0);
  EXPECT_EQ(back.bg_width, 0x44444444);

  int dummy = 9;
  for (int code : {4, 6, 13, 14, 15, 18, 21, 22, 23, 24, 26, 35, 41, 200, -3}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(api_->Set(id, code, &dummy), 0);
    EXPECT_EQ(api_->Get(id, code, &dummy, &dummy), 0);
    EXPECT_EQ(dummy, 9);
  }
  // Code 18 is never overwritten through Set: the channel stays reachable.
  uint32_t active = 0xFFFF;
  EXPECT_EQ(api_->Control(id, 106, &active), 0);
  EXPECT_EQ(active, 0u);
}

TEST_F(Vexadvr, LiveChannelStartStopByMask) {
  const int id = open_live(0);
  stream_params_t sp{};
  record_params_t rp{};
  const uint32_t mask = 0x1u | 0x4u | 0x8u | 0x10u | 0x20u | 0x1000u | 0x4000u | 0x800u;
  for (int protocol : {0, 2, 3, 6, 8, 9}) {
    for (int rec_protocol : {0, 1, 2, 7}) {
      SCOPED_TRACE(testing::Message() << "stream protocol " << protocol << " record protocol " << rec_protocol);
      sp.protocol = protocol;
      rp.protocol = rec_protocol;
      ASSERT_EQ(api_->Set(id, 1, &sp), 0);
      ASSERT_EQ(api_->Set(id, 0, &rp), 0);
      EXPECT_EQ(api_->Control(id, 101, mask), 0);
      uint32_t active = 0xFFFFFFFF;
      EXPECT_EQ(api_->Control(id, 106, &active), 0);
      // Stages that are not built, or cannot run on this machine, never show as running.
      EXPECT_EQ(active & ~(mask | 0x8000u), 0u);
      EXPECT_EQ(api_->Control(id, 102, 0xFFFFFFFFu), 0);
      EXPECT_EQ(api_->Control(id, 106, &active), 0);
      EXPECT_EQ(active & (0x8u | 0x10u | 0x20u | 0x4000u), 0u) << "stop returned with a stage still running";
    }
  }
  // Codes without a case, and codes whose stage is absent, answer 0.
  for (int code : {103, 104, 105, 107, 109, 128, 131, 138, 145, 149, 152, 154, 155, 156, 200, 0}) {
    EXPECT_EQ(api_->Control(id, code, 0), 0) << code;
  }
  EXPECT_EQ(api_->Control(id, 129, 0), 0);
  EXPECT_EQ(api_->Control(id, 137, 0), 0) << "no capture sensors in an empty unit";
  int32_t zero = 5;
  EXPECT_EQ(api_->Control(id, 122, &zero), 0);
  EXPECT_EQ(zero, 0);
}

TEST_F(Vexadvr, BadIdsAreRefusedNotFatal) {
  const int id = open_live(0);
  int rec[200] = {};
  for (int bad : {0, 21, 22, -1, 1000, -2147483647}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(api_->Set(bad, 1, rec), -1);
    EXPECT_EQ(api_->Get(bad, 1, rec), -1);
    EXPECT_EQ(api_->Control(bad, 101, 0x10u), -1);
    EXPECT_EQ(api_->RegisterEvent(bad, 1, nullptr, nullptr), -1);
    api_->StreamClose(bad);
  }
  // Closing an id that is not open neither crashes nor corrupts the id stack.
  api_->StreamClose(5);
  api_->StreamClose(id);
  api_->StreamClose(id);
  EXPECT_EQ(api_->GetStreamCount(), 0);
  EXPECT_EQ(open_live(0), id);
  EXPECT_EQ(open_live(0), 2);
  EXPECT_EQ(api_->GetStreamCount(), 2);
}

TEST_F(Vexadvr, OtherStreamTypes) {
  // Any type but 0 and 1 gives an id without a stream object.
  stream_open_params_t p{5, 0};
  int id = 0;
  ASSERT_EQ(api_->StreamOpen(&p, &id), 0);
  EXPECT_EQ(api_->GetStreamCount(), 1);
  EXPECT_EQ(api_->Control(id, 101, 0x10u), 0);
  EXPECT_EQ(api_->RegisterEvent(id, 1, nullptr, nullptr), -1);
  int v = 3;
  EXPECT_EQ(api_->Set(id, 12, &v), 0) << "stored records are kept for any open id";
  api_->StreamClose(id);
  EXPECT_EQ(api_->GetStreamCount(), 0);

  // A live channel keeps no callback but answers 0.
  const int live = open_live(0);
  EXPECT_EQ(api_->RegisterEvent(live, 1, nullptr, nullptr), 0);

  // The player is built by another module: without it the open fails but
  // the id stays allocated until StreamClose.
  stream_open_params_t pp{VEXA_STREAM_PLAYER, 0};
  int pid = 0;
  int r = api_->StreamOpen(&pp, &pid);
  EXPECT_NE(pid, 0);
  EXPECT_EQ(api_->GetStreamCount(), 2);
  if (r != 0) {
    EXPECT_EQ(api_->Control(pid, 101, 0u), 0);
  }
  api_->StreamClose(pid);
  EXPECT_EQ(api_->GetStreamCount(), 1);
}

TEST_F(Vexadvr, ServiceEntriesAnswerWithoutFakedSuccess) {
  EXPECT_EQ(api_->InitVexaApi(1), 0);
  EXPECT_EQ(api_->InitVexaApi(0), 0);
  EXPECT_EQ(api_->EnableCapDevice(0, 1), 0);
  EXPECT_GE(api_->GetRawRecordCpState(), 0);
  api_->SetDisplayIndex(0);
  api_->EnableFixIndexFile(1);
  api_->EnableFixIndexFile(0);
  // Index of a file that does not exist is never reported as built.
  EXPECT_NE(api_->CreateIndexFile("/nonexistent/dir/none.ts"), 0);
  display_list_t* l = api_->GetDisplayList();
  if (l) {  // only with a connected display
    for (int i = 0; i < l->count; i++) free(l->names[i]);
    EXPECT_EQ(l->names[l->count], nullptr);
    free(l->names);
    free(l);
  }
  api_->SetSystemMask(0xFFFFFFFFu);
}

TEST_F(Vexadvr, IndexEntriesReachTheIndexBuilder) {
  if (system("command -v ffmpeg >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg is not installed";
  unit_test::TempRoot root;
  const std::string ts = root.at("/rec.ts");
  const std::string cmd = "ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc=size=160x120:rate=25 -t 3 "
                          "-c:v mpeg2video -g 25 -f mpegts -y '" + ts + "'";
  ASSERT_EQ(system(cmd.c_str()), 0);
  const std::string sdx = root.at("/rec.sdx");

  api_->EnableFixIndexFile(0);
  EXPECT_NE(api_->CreateIndexFile(ts.c_str()), 0) << "repair switched off";
  api_->EnableFixIndexFile(1);
  EXPECT_EQ(api_->CreateIndexFile(ts.c_str()), 0);
  api_->EnableFixIndexFile(0);
  struct stat st{};
  ASSERT_EQ(stat(sdx.c_str(), &st), 0) << "no index written";
  EXPECT_GT(st.st_size, 0);
  EXPECT_EQ(st.st_size % 16, 0) << "index records are 16 bytes";
}

std::string run(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[512];
  while (fgets(buf, sizeof(buf), f)) out += buf;
  pclose(f);
  return out;
}

TEST(VexadvrExports, OnlyTheUnitsExportedNamesAreDefined) {
  std::string out = run(std::string("nm -D --defined-only ") + VEXADVR_PATH + " 2>&1");
  ASSERT_FALSE(out.empty());
  std::set<std::string> names;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::vector<std::string> f;
    std::string w;
    while (ls >> w) f.push_back(w);
    ASSERT_GE(f.size(), 2u) << line;
    std::string name = f.back();
    if (f[f.size() - 2] == "A") continue;  // version node
    names.insert(name.substr(0, name.find('@')));
  }
  const std::set<std::string> allowed = {"m_vexaapi",          "m_rtspserver",        "sdx_get",
                                         "sdx_remove",         "sdx_is_use_file",     "make_index_file_from_ts",
                                         "make_index_fix_enable", "panorama_active_mask", "mux_get_video_counter"};
  for (const std::string& n : names) EXPECT_TRUE(allowed.count(n)) << "unexpected export " << n;
  for (const char* must : {"m_vexaapi", "panorama_active_mask", "mux_get_video_counter"}) {
    EXPECT_TRUE(names.count(must)) << must;
  }
  EXPECT_FALSE(names.count("g_block_fifo_count"));
  EXPECT_FALSE(names.count("jpeg_resync_to_restart"));
}

}  // namespace
