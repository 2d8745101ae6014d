// TS recording writer on a real ext4 file system, fed with real H.264 TS and
// checked with ffprobe and the openssl command line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cmd_runner.h"
#include "record/sdx_file.h"
#include "ts_fixture.h"
#include "record/ts_writer.h"
#include "unit_test_support.h"

namespace {

using namespace rec_test;

struct Event {
  int event, mux;
  std::string file;
  int seconds;
  int64_t bytes;
};

void on_event(void* ctx, int event, int mux, const char* file, int seconds, int64_t bytes) {
  static_cast<std::vector<Event>*>(ctx)->push_back({event, mux, file ? file : "", seconds, bytes});
}

class TsWriter : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!have_tool("ffmpeg") || !have_tool("ffprobe")) return;
    src_dir_ = new unit_test::TempRoot();
    // 8 s at 25 frames per second, a key frame every second.
    if (make_ts(src_dir_->path() + "/src.ts", 8, 25, 25)) ts_ = read_file(src_dir_->path() + "/src.ts");
  }
  static void TearDownTestSuite() {
    delete src_dir_;
    src_dir_ = nullptr;
  }
  void SetUp() override {
    if (ts_.empty()) GTEST_SKIP() << "ffmpeg with libx264 and ffprobe are needed";
    if (!img_.ok()) GTEST_SKIP() << img_.why();
    mnt_ = img_.mountpoint();
    chunks_ = cut_chunks(ts_);
  }
  void open_writer(access_t* a, const std::string& fn, uint64_t split, int mode, int fn_mode, int unit = 65536) {
    std::memset(a, 0, sizeof *a);
    a->buffer_size = unit;
    a->index_enable = 1;
    a->event_cb = on_event;
    a->event_ctx = &events_;
    a->mux_id = 3;
    ASSERT_EQ(file_io_open(a, fn.c_str(), split, mode, fn_mode), 0) << fn;
  }
  void feed(access_t* a, const std::vector<Chunk>& chunks, bool paced = false) {
    auto t0 = std::chrono::steady_clock::now();
    for (const auto& c : chunks) {
      if (paced) std::this_thread::sleep_until(t0 + std::chrono::microseconds(c.time_us));
      a->block_flags = c.flags;
      a->time_us = c.time_us;
      ASSERT_EQ(a->pf_write(a, reinterpret_cast<const uint8_t*>(c.bytes.data()), (uint32_t)c.bytes.size()), 0);
    }
  }
  // Every part must hold a run of whole chunks beginning at a key-frame chunk,
  // open cleanly in ffprobe, and carry an index that matches ffprobe's key frames.
  void check_part(const std::string& path, int64_t data_len) {
    SCOPED_TRACE(path);
    std::string err;
    EXPECT_TRUE(ffprobe_clean(path, &err)) << err;
    auto pk = probe_video_packets(path, &err);
    ASSERT_FALSE(pk.empty()) << err;
    EXPECT_TRUE(pk.front().key) << "first video packet is not a key frame";
    EXPECT_EQ(file_size(path), (data_len + 511) / 512 * 512);
    std::vector<ProbePacket> keys;
    for (const auto& p : pk)
      if (p.key) keys.push_back(p);
    auto recs = read_sdx(path.substr(0, path.size() - 3) + ".sdx");
    ASSERT_EQ(recs.size(), keys.size());
    for (size_t i = 0; i < recs.size(); i++) {
      EXPECT_LE(recs[i].offset, keys[i].pos) << i;
      EXPECT_LT(keys[i].pos, recs[i].offset + 2 * 1316) << i;
      double rel = keys[i].pts_time - keys[0].pts_time;
      EXPECT_LE(std::abs(recs[i].sec - rel), 1.001) << i;
      EXPECT_EQ(recs[i].reserved, 0);
    }
  }

  static unit_test::TempRoot* src_dir_;
  static std::string ts_;
  static std::string long_ts_;
  unit_test::LoopImage img_{96};
  std::string mnt_;
  std::vector<Chunk> chunks_;
  std::vector<Event> events_;
};
unit_test::TempRoot* TsWriter::src_dir_ = nullptr;
std::string TsWriter::ts_;
std::string TsWriter::long_ts_;

TEST_F(TsWriter, ShortRecordingIsPaddedToSectors) {
  for (int len : {1, 511, 512, 1000, 65535}) {
    access_t a;
    std::string fn = mnt_ + "/s" + std::to_string(len) + ".ts";
    open_writer(&a, fn, 0, 0, 0);
    std::string d(len, '\x5a');
    a.block_flags = 0;
    ASSERT_EQ(file_io_write(&a, reinterpret_cast<const uint8_t*>(d.data()), (uint32_t)len), 0);
    EXPECT_EQ(file_io_write(&a, nullptr, 0), 0);
    file_io_close(&a, 1);
    EXPECT_EQ(a.p_sys, nullptr);
    std::string got = read_file(fn);
    ASSERT_EQ((int)got.size(), (len + 511) / 512 * 512) << len;
    EXPECT_EQ(got.substr(0, len), d);
    EXPECT_EQ(got.substr(len), std::string(got.size() - len, '\0'));
  }
}

// Recorded three times under the same name: every part of every round holds
// its own index only (a reused part name starts its index empty).
TEST_F(TsWriter, SplitBySizeStartsEveryPartAtAKeyFrame) {
  const int64_t split = (int64_t)ts_.size() / 3;
  std::string base = mnt_ + "/mux1/rec";
  ASSERT_EQ(::mkdir((mnt_ + "/mux1").c_str(), 0755), 0);
  for (int round = 0; round < 3; ++round) {
  SCOPED_TRACE(round);
  events_.clear();
  access_t a;
  open_writer(&a, base + ".ts", (uint64_t)split, 2, 0);
  feed(&a, chunks_);
  file_io_close(&a, 1);

  // Expected parts from the rule: a part ends before the first key-frame chunk
  // that would take it past the split size.
  std::vector<std::string> expect(1);
  for (const auto& c : chunks_) {
    if (c.flags && split - (int64_t)expect.back().size() < (int64_t)c.bytes.size()) expect.emplace_back();
    expect.back() += c.bytes;
  }
  ASSERT_GE(expect.size(), 3u);
  std::vector<std::string> names = {base + ".ts"};
  for (size_t i = 1; i < expect.size(); i++) {
    char n[32];
    std::snprintf(n, sizeof n, "_%04zu.ts", i);
    names.push_back(base + n);
  }
  char extra[32];
  std::snprintf(extra, sizeof extra, "_%04zu.ts", expect.size());
  EXPECT_FALSE(file_exists(base + extra));
  for (size_t i = 0; i < expect.size(); i++) {
    std::string got = read_file(names[i]);
    ASSERT_GE(got.size(), expect[i].size()) << names[i];
    EXPECT_TRUE(got.compare(0, expect[i].size(), expect[i]) == 0) << names[i];
    check_part(names[i], (int64_t)expect[i].size());
  }
  // Events: a split (4) per finished part, then the close (5) of the last.
  ASSERT_EQ(events_.size(), expect.size());
  for (size_t i = 0; i < expect.size(); i++) {
    EXPECT_EQ(events_[i].event, i + 1 < expect.size() ? 4 : 5);
    EXPECT_EQ(events_[i].mux, 3);
    EXPECT_EQ(events_[i].file, names[i]);
    EXPECT_EQ(events_[i].bytes, (int64_t)expect[i].size());
  }
  }
}

// An index record reaches the disk only after the data it points to: at any
// moment of a recording (a kill can come at any moment), every record on
// disk points inside the part's data on disk.
TEST_F(TsWriter, IndexRecordsNeverPointPastTheDataOnDisk) {
  access_t a;
  std::string base = mnt_ + "/w";
  open_writer(&a, base + ".ts", 0, 0, 0, 16384);
  size_t checked = 0;
  for (const auto& c : chunks_) {
    a.block_flags = c.flags;
    a.time_us = c.time_us;
    ASSERT_EQ(file_io_write(&a, reinterpret_cast<const uint8_t*>(c.bytes.data()), (uint32_t)c.bytes.size()), 0);
    auto recs = read_sdx(base + ".sdx");
    int64_t on_disk = file_size(base + ".ts");
    for (const auto& r : recs) ASSERT_LT(r.offset, on_disk) << "record written before its data";
    checked = recs.size();
  }
  file_io_close(&a, 1);
  EXPECT_GE(checked, 6u);
  check_part(base + ".ts", (int64_t)ts_.size());
}

TEST_F(TsWriter, SplitByTimeAtKeyFrames) {
  // Four seconds fed at their own pace with one-second parts.
  std::vector<Chunk> part;
  for (const auto& c : chunks_)
    if (c.time_us < 3500000) part.push_back(c);
  access_t a;
  std::string base = mnt_ + "/t";
  open_writer(&a, base + ".ts", 1, 1, 0);
  feed(&a, part, true);
  file_io_close(&a, 1);
  std::string all;
  for (const auto& c : part) all += c.bytes;
  std::vector<std::string> names = {base + ".ts"};
  for (int i = 1; i < 100; i++) {
    char n[32];
    std::snprintf(n, sizeof n, "_%04d.ts", i);
    if (!file_exists(base + n)) break;
    names.push_back(base + n);
  }
  EXPECT_GE(names.size(), 2u);
  ASSERT_EQ(events_.size(), names.size());
  std::string joined;
  for (size_t i = 0; i < names.size(); i++) {
    std::string got = read_file(names[i]);
    int64_t len = events_[i].bytes;
    check_part(names[i], len);
    joined += got.substr(0, (size_t)len);
  }
  EXPECT_TRUE(joined == all) << "parts do not add up to the stream";
}

TEST_F(TsWriter, DatedPartNamesSkipTakenSeconds) {
  access_t a;
  std::string base = mnt_ + "/D2020_01_01T00_00_00";
  // Occupy the next few seconds' names so the writer must look further.
  std::set<std::string> taken;
  time_t now = std::time(nullptr);
  for (int i = 0; i < 4; i++) {
    time_t t = now + i;
    struct tm tmv;
    gmtime_r(&t, &tmv);
    char n[64];
    std::strftime(n, sizeof n, "/D%Y_%m_%dT%H_%M_%S.ts", &tmv);
    write_file(mnt_ + n, "taken");
    taken.insert(mnt_ + n);
  }
  open_writer(&a, base + ".ts", (uint64_t)ts_.size() / 3, 2, 1);
  feed(&a, chunks_);
  file_io_close(&a, 1);
  ASSERT_GE(events_.size(), 3u);
  std::set<std::string> seen;
  for (const auto& e : events_) {
    EXPECT_EQ(taken.count(e.file), 0u) << e.file;
    EXPECT_TRUE(seen.insert(e.file).second) << e.file;
    std::string name = e.file.substr(mnt_.size());
    EXPECT_EQ(name.size(), std::string("/D2020_01_01T00_00_00.ts").size()) << name;
    EXPECT_EQ(name.rfind("/D", 0), 0u) << name;
    check_part(e.file, e.bytes);
  }
  EXPECT_EQ(events_.front().file, base + ".ts");
}

// A local run puts its root in front of every path of the unit: the parts of
// a recording named as the board names it ("/sda1/mux1/<stamp>_mux1", with
// and without the number prefix) keep their index although the root makes
// their paths longer than an index name may be on the board.
TEST_F(TsWriter, EveryPartUnderARootPrefixGetsItsIndex) {
  const std::string root = mnt_ + "/run";
  ASSERT_GT(root.size() + std::string("/sda1/mux1/D2026_06_25T14_03_09_mux1").size(), (size_t)SDX_BASE_MAX);
  const char* old = std::getenv("UNIT_ROOT");
  const std::string saved = old ? old : "";
  ::setenv("UNIT_ROOT", root.c_str(), 1);
  for (const char* name : {"D2026_06_25T14_03_09_mux1", "N0041_D2026_06_25T14_03_09_mux1"}) {
    SCOPED_TRACE(name);
    const std::string dir = root + "/sda1/mux1";
    std::filesystem::create_directories(dir);
    events_.clear();
    access_t a;
    open_writer(&a, dir + "/" + name + ".ts", (uint64_t)ts_.size() / 3, 2, 1);
    EXPECT_NE(a.p_sdx, nullptr);
    feed(&a, chunks_);
    file_io_close(&a, 1);
    ASSERT_GE(events_.size(), 3u);
    for (const auto& e : events_) check_part(e.file, e.bytes);
  }
  if (old) ::setenv("UNIT_ROOT", saved.c_str(), 1);
  else ::unsetenv("UNIT_ROOT");
}

TEST_F(TsWriter, DatedModeUsesOnlyTheFileNamesOwnStamp) {
  // The folder has an upper-case D, the file name has none: no dated name can
  // be made and the recording stays in one part inside its folder.
  ASSERT_EQ(::mkdir((mnt_ + "/Dx").c_str(), 0755), 0);
  access_t a;
  std::string fn = mnt_ + "/Dx/rec.ts";
  open_writer(&a, fn, (uint64_t)ts_.size() / 3, 2, 1);
  feed(&a, chunks_);
  file_io_close(&a, 1);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].event, 5);
  EXPECT_EQ(events_[0].bytes, (int64_t)ts_.size());
  check_part(fn, (int64_t)ts_.size());
}

TEST_F(TsWriter, TagsAppendTheLastIndexSecond) {
  access_t a;
  std::string base = mnt_ + "/g";
  open_writer(&a, base + ".ts", 0, 0, 0);
  std::vector<uint32_t> expect;
  int64_t first_key_us = -1;
  for (const auto& c : chunks_) {
    a.block_flags = c.flags;
    a.time_us = c.time_us;
    ASSERT_EQ(file_io_write(&a, reinterpret_cast<const uint8_t*>(c.bytes.data()), (uint32_t)c.bytes.size()), 0);
    if (c.flags && first_key_us < 0) first_key_us = c.time_us;
    if (c.flags && (c.time_us / 1000000) % 3 == 2) {
      ASSERT_EQ(file_io_set_tag(&a), 0);
      expect.push_back((uint32_t)((c.time_us - first_key_us) / 1000000));  // the newest key frame's second
    }
  }
  file_io_close(&a, 1);
  ASSERT_GE(expect.size(), 2u);
  std::string raw = read_file(base + ".tag");
  ASSERT_EQ(raw.size(), expect.size() * 4);
  EXPECT_EQ(0, std::memcmp(raw.data(), expect.data(), raw.size()));
  auto recs = read_sdx(base + ".sdx");
  EXPECT_EQ((uint32_t)recs.back().sec, 7u);

  // Without an index there is nothing to tag.
  access_t b;
  std::memset(&b, 0, sizeof b);
  b.buffer_size = 4096;
  ASSERT_EQ(file_io_open(&b, (mnt_ + "/noidx.ts").c_str(), 0, 0, 0), 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(file_io_set_tag(&b), -1);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("!!!"), std::string::npos);
  EXPECT_EQ(file_io_set_tag(nullptr), -1);
  file_io_close(&b, 1);
  EXPECT_FALSE(file_exists(mnt_ + "/noidx.sdx"));
}

TEST_F(TsWriter, RewritingAnOldRecordingReplacesFileAndIndex) {
  std::string base = mnt_ + "/o";
  write_file(base + ".ts", std::string(300000, 'o'));
  write_file(base + ".sdx", std::string(160, '\x01'));
  write_file(base + ".tag", std::string(8, '\x01'));
  access_t a;
  open_writer(&a, base + ".ts", 0, 0, 0);
  feed(&a, std::vector<Chunk>(chunks_.begin(), chunks_.begin() + 60));
  file_io_close(&a, 1);
  int64_t len = 0;
  for (int i = 0; i < 60; i++) len += (int64_t)chunks_[(size_t)i].bytes.size();
  check_part(base + ".ts", len);
  EXPECT_FALSE(file_exists(base + ".tag"));
}

TEST_F(TsWriter, OpenFailuresLeaveNoWriter) {
  struct Case {
    std::string fn;
    int unit;
  } cases[] = {
      {mnt_ + "/missing/dir/x.ts", 65536},
      {mnt_ + "/u.ts", 1000},
      {mnt_ + "/u.ts", 0},
      {mnt_ + "/" + std::string(120, 'n') + ".ts", 4096},
  };
  for (const auto& c : cases) {
    access_t a;
    std::memset(&a, 0, sizeof a);
    a.buffer_size = c.unit;
    a.index_enable = 1;
    EXPECT_EQ(file_io_open(&a, c.fn.c_str(), 0, 0, 0), -1) << c.fn;
    EXPECT_EQ(a.p_sys, nullptr);
    EXPECT_EQ(a.p_sdx, nullptr);
    EXPECT_EQ(file_io_write(&a, reinterpret_cast<const uint8_t*>("x"), 1), -1);
    file_io_close(&a, 1);
  }
}

class TsWriterEncrypted : public TsWriter {
 protected:
  void SetUp() override {
    TsWriter::SetUp();
    if (IsSkipped()) return;
    priv_ = src_dir_->path() + "/priv.pem";
    pub_ = src_dir_->path() + "/pub.pem";
    cmdr_opts q;
    q.flags = CMDR_QUIET;
    if (!file_exists(pub_)) {
      ASSERT_EQ(cmdr_run({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", priv_},
                         q),
                0);
      ASSERT_EQ(cmdr_run({"openssl", "pkey", "-in", priv_, "-pubout", "-out", pub_}, q), 0);
    }
  }
  void open_enc(access_t* a, const std::string& fn, int unit, uint64_t split = 0, int mode = 0) {
    std::memset(a, 0, sizeof *a);
    a->buffer_size = unit;
    a->index_enable = 1;
    a->encrypt_enable = 1;
    std::snprintf(a->key_path, sizeof a->key_path, "%s", pub_.c_str());
    a->event_cb = on_event;
    a->event_ctx = &events_;
    ASSERT_EQ(file_io_open(a, fn.c_str(), split, mode, 0), 0);
  }
  // Decrypts with the openssl command line only (see decrypt_with_openssl_cli).
  std::string decrypt_cli(const std::string& first, const std::vector<std::string>& later = {}) {
    std::string out = src_dir_->path() + "/dec.bin";
    EXPECT_EQ(decrypt_with_openssl_cli(priv_, out, first, later), 0);
    return read_file(out);
  }
  std::string priv_, pub_;
};

TEST_F(TsWriterEncrypted, RoundTripThroughOpensslCommandLine) {
  const int unit = 65536;
  access_t p, e;
  open_writer(&p, mnt_ + "/plain.ts", 0, 0, 0);
  feed(&p, chunks_);
  file_io_close(&p, 1);
  open_enc(&e, mnt_ + "/enc.ts", unit);
  feed(&e, chunks_);
  file_io_close(&e, 1);

  const int64_t n = (int64_t)ts_.size();
  EXPECT_EQ(file_size(mnt_ + "/enc.ts"), unit + (int64_t)unit * ((n + unit - 17) / (unit - 16)));
  std::string enc = read_file(mnt_ + "/enc.ts");
  EXPECT_EQ(enc.substr(256, unit - 256), std::string(unit - 256, '\0'));
  EXPECT_NE(enc.substr(0, 256), std::string(256, '\0'));

  std::string dec = decrypt_cli(mnt_ + "/enc.ts");
  std::string plain = read_file(mnt_ + "/plain.ts");
  ASSERT_GE(dec.size(), (size_t)n);
  EXPECT_TRUE(dec.compare(0, (size_t)n, plain, 0, (size_t)n) == 0);
  EXPECT_EQ(dec.substr((size_t)n), std::string(dec.size() - (size_t)n, '\0'));
  write_file(src_dir_->path() + "/dec.ts", dec);
  std::string err;
  EXPECT_TRUE(ffprobe_clean(src_dir_->path() + "/dec.ts", &err)) << err;
  // The index counts plaintext positions, as in the plain recording.
  EXPECT_EQ(read_file(mnt_ + "/enc.sdx"), read_file(mnt_ + "/plain.sdx"));

  // Every recording draws its own key.
  access_t e2;
  open_enc(&e2, mnt_ + "/enc2.ts", unit);
  feed(&e2, std::vector<Chunk>(chunks_.begin(), chunks_.begin() + 10));
  file_io_close(&e2, 1);
  EXPECT_NE(read_file(mnt_ + "/enc2.ts").substr(unit, 4096), enc.substr(unit, 4096));
}

TEST_F(TsWriterEncrypted, LaterPartsUseTheFirstPartsKey) {
  const int unit = 8192;
  access_t e;
  open_enc(&e, mnt_ + "/es.ts", unit, (uint64_t)ts_.size() / 2, 2);
  feed(&e, chunks_);
  file_io_close(&e, 1);
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[1].file, mnt_ + "/es_0001.ts");
  EXPECT_EQ(file_size(mnt_ + "/es_0001.ts") % unit, 0);
  std::string dec = decrypt_cli(mnt_ + "/es.ts", {mnt_ + "/es_0001.ts"});
  // Each part's tail unit is zero-completed; take each part's own bytes.
  const size_t cap = unit - 16;
  size_t first_units = (size_t)((events_[0].bytes + (int64_t)cap - 1) / (int64_t)cap);
  std::string joined = dec.substr(0, (size_t)events_[0].bytes) + dec.substr(first_units * cap, (size_t)events_[1].bytes);
  EXPECT_TRUE(joined == ts_);
}

TEST_F(TsWriterEncrypted, MissingOrUnusableKeyFailsTheFirstWrite) {
  std::string small_priv = src_dir_->path() + "/small.pem", small_pub = src_dir_->path() + "/small_pub.pem";
  cmdr_opts q;
  q.flags = CMDR_QUIET;
  ASSERT_EQ(cmdr_run({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out",
                      small_priv},
                     q),
            0);
  ASSERT_EQ(cmdr_run({"openssl", "pkey", "-in", small_priv, "-pubout", "-out", small_pub}, q), 0);
  std::string big_priv = src_dir_->path() + "/big.pem", big_pub = src_dir_->path() + "/big_pub.pem";
  ASSERT_EQ(cmdr_run({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:3072", "-out", big_priv},
                     q),
            0);
  ASSERT_EQ(cmdr_run({"openssl", "pkey", "-in", big_priv, "-pubout", "-out", big_pub}, q), 0);
  write_file(src_dir_->path() + "/junk.pem", "no key here\n");
  std::string mid_priv = src_dir_->path() + "/mid.pem", mid_pub = src_dir_->path() + "/mid_pub.pem";
  ASSERT_EQ(cmdr_run({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1536", "-out", mid_priv},
                     q),
            0);
  ASSERT_EQ(cmdr_run({"openssl", "pkey", "-in", mid_priv, "-pubout", "-out", mid_pub}, q), 0);
  // A 1024-bit key cannot carry the 120-byte header with OAEP; a 3072-bit
  // key's output does not fit the 256-byte area; 1536 bits do both.
  struct Case {
    std::string key;
    int result;
  } cases[] = {{src_dir_->path() + "/none.pem", -1},
               {src_dir_->path() + "/junk.pem", -1},
               {small_pub, -1},
               {big_pub, -1},
               {mid_pub, 0}};
  int i = 0;
  for (const auto& c : cases) {
    access_t e;
    std::memset(&e, 0, sizeof e);
    e.buffer_size = 4096;
    e.encrypt_enable = 1;
    std::snprintf(e.key_path, sizeof e.key_path, "%s", c.key.c_str());
    std::string fn = mnt_ + "/k" + std::to_string(i++) + ".ts";
    ASSERT_EQ(file_io_open(&e, fn.c_str(), 0, 0, 0), 0);
    EXPECT_EQ(file_io_write(&e, reinterpret_cast<const uint8_t*>(ts_.data()), 1316), c.result) << c.key;
    file_io_close(&e, 1);
    EXPECT_EQ(file_size(fn), c.result == 0 ? 8192 : 0) << c.key;
  }
}

// A keep turns the cyclic file with the longer history into the recording and
// the stream goes on into it. The recording's index reads as any part's: one
// record per key frame at its place in the file, with the seconds from the
// part's first key frame by the stream's own time stamps, for the history
// and for the key frames that come after the keep alike.
TEST_F(TsWriter, CyclicKeepTurnsTheLongerHistoryIntoARecording) {
  // 12 s: at least five seconds come after each keep.
  if (long_ts_.empty()) {
    ASSERT_TRUE(make_ts(src_dir_->path() + "/long.ts", 12, 25, 25));
    long_ts_ = read_file(src_dir_->path() + "/long.ts");
  }
  const std::vector<Chunk> chunks = cut_chunks(long_ts_);
  std::string whole;
  for (const auto& c : chunks) whole += c.bytes;
  constexpr int kCyclicSec = 2;
  struct Case {
    const char* what;
    int64_t keep_us;         // the keep is asked for before this second's key frame
    bool paced;              // at the stream's own pace the cyclic files restart
    bool from_stream_start;  // the kept history is the stream's beginning
  } cases[] = {
      // Each file restarts once: the first after three or four seconds.
      {"kept after restarts", 7000000, true, false},
      // Fed at once: no file restarts, the first one is kept.
      {"kept before any restart", 3000000, false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = mnt_ + "/cyc" + std::to_string(n);
    const std::string fn = mnt_ + "/kept" + std::to_string(n++) + ".ts";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    access_t a;
    std::memset(&a, 0, sizeof a);
    a.buffer_size = 65536;
    a.index_enable = 1;
    a.cyclic_enable = 1;
    a.cyclic_sec = kCyclicSec;
    std::snprintf(a.cyclic_dir, sizeof a.cyclic_dir, "%s", dir.c_str());
    ASSERT_EQ(file_io_open(&a, fn.c_str(), 0, 0, 0), 0);
    EXPECT_TRUE(file_exists(dir + "/cyclic_1.ts"));
    EXPECT_TRUE(file_exists(dir + "/cyclic_2.ts"));
    std::vector<Chunk> pre, post;
    for (const auto& ch : chunks) (ch.time_us < c.keep_us ? pre : post).push_back(ch);
    feed(&a, pre, c.paced);
    a.cyclic_keep = 1;
    feed(&a, post);
    EXPECT_EQ(a.cyclic_enable, 0);
    EXPECT_EQ(a.cyclic_keep, 0);
    file_io_close(&a, 1);
    EXPECT_FALSE(file_exists(dir + "/cyclic_1.ts"));
    EXPECT_FALSE(file_exists(dir + "/cyclic_2.ts"));
    std::string got = read_file(fn);
    // The kept file holds a tail of the stream that begins at a key frame (or
    // the stream's own start) and runs to the end, and nothing else.
    size_t start = 0, first = 0;
    bool found = false;
    for (; first < chunks.size(); ++first) {
      const auto& ch = chunks[first];
      if ((ch.flags || start == 0) && whole.size() - start <= got.size() &&
          got.size() - (whole.size() - start) < 512 &&
          got.compare(0, whole.size() - start, whole, start, std::string::npos) == 0) {
        found = true;
        break;
      }
      start += ch.bytes.size();
    }
    ASSERT_TRUE(found) << "kept file is not a key-frame tail of the stream: " << got.size() << " of " << whole.size();
    EXPECT_EQ(start == 0, c.from_stream_start) << "kept history begins at byte " << start;
    check_part(fn, (int64_t)(whole.size() - start));

    // The key frames of the kept tail: where each begins in the file, and its time.
    std::vector<std::pair<int64_t, int64_t>> keys;
    int64_t pos = 0;
    for (size_t i = first; i < chunks.size(); ++i) {
      if (chunks[i].flags) keys.emplace_back(pos, chunks[i].time_us);
      pos += (int64_t)chunks[i].bytes.size();
    }
    ASSERT_FALSE(keys.empty());
    EXPECT_LE(keys.front().second, c.keep_us - kCyclicSec * 1000000) << "history shorter than the cyclic length";
    auto recs = read_sdx(fn.substr(0, fn.size() - 3) + ".sdx");
    ASSERT_EQ(recs.size(), keys.size());
    int after_keep = 0;
    for (size_t i = 0; i < recs.size(); ++i) {
      const int64_t t = keys[i].second;
      after_keep += t > c.keep_us;
      EXPECT_EQ(recs[i].offset, keys[i].first) << "key frame at " << t << " us";
      EXPECT_EQ(recs[i].sec, (t - keys.front().second) / 1000000)
          << "key frame at " << t << " us" << (t > c.keep_us ? " (after the keep)" : "");
    }
    EXPECT_GE(after_keep, 4);
  }
}

}  // namespace

namespace {

TEST(TsWriterLimits, SplitAfterTheLastNumberFailsTheWrite) {
  unit_test::LoopImage img(192);  // room for ten thousand small parts
  if (!img.ok()) GTEST_SKIP() << img.why();
  access_t a;
  std::memset(&a, 0, sizeof a);
  a.buffer_size = 512;
  std::string base = img.mountpoint() + "/m";
  // Every 188-byte key-frame chunk after the first is due for a split.
  ASSERT_EQ(file_io_open(&a, (base + ".ts").c_str(), 188, 2, 0), 0);
  std::string pkt(188, '\x47');
  a.block_flags = 1;
  int last = 0;
  for (int i = 0; i <= FILE_IO_MAX_SPLIT + 1; i++) {
    last = file_io_write(&a, reinterpret_cast<const uint8_t*>(pkt.data()), 188);
    if (last != 0) {
      EXPECT_EQ(i, FILE_IO_MAX_SPLIT + 1) << "write failed before the last split number was used";
      break;
    }
  }
  EXPECT_EQ(last, -1);
  EXPECT_EQ(std::string(a.file_name), base + "_9999.ts");
  file_io_close(&a, 1);
  EXPECT_TRUE(rec_test::file_exists(base + "_9999.ts"));
  EXPECT_FALSE(rec_test::file_exists(base + "_10000.ts"));
}

}  // namespace
