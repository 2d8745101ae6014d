// Recording and snapshots of a live channel through the built libvexadvr.so,
// driven the way the board program drives them: records 5 and 7 for a
// simulated camera, record 0 or 25, Control 101/102. The recordings land on
// an ext4 loop image (direct I/O) and are read back with ffprobe; the JPEG
// snapshots are compared with the camera's own test pattern.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "live_harness.h"
#include "ts_fixture.h"
#include "unit_test_support.h"
#include "unit_wait.h"
#include "v4l2sim.h"

// libx265, loaded with the media library, keeps encoder allocations it never frees.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libx265.so\n";
}

namespace {

using namespace rec_test;
namespace fs = std::filesystem;

constexpr uint32_t fourcc_of(const char* s) {
  return (uint32_t)(uint8_t)s[0] | ((uint32_t)(uint8_t)s[1] << 8) | ((uint32_t)(uint8_t)s[2] << 16) |
         ((uint32_t)(uint8_t)s[3] << 24);
}
constexpr uint32_t kYUYV = fourcc_of("YUYV");

using unit_test::wait_until;

// What the record callback of record 0 received.
struct RecordEvent {
  int event;
  int mux;
  std::string file;
  int seconds;
  int64_t bytes;
};

struct EventLog {
  std::mutex m;
  std::vector<RecordEvent> v;
};

void record_callback(void* ctx, int event, int mux, ...) {
  RecordEvent e{event, mux, "", 0, 0};
  if (event == 4 || event == 5) {
    va_list ap;
    va_start(ap, mux);
    const char* f = va_arg(ap, const char*);
    e.file = f ? f : "";
    e.seconds = va_arg(ap, int);
    e.bytes = va_arg(ap, int64_t);
    va_end(ap);
  }
  auto* log = static_cast<EventLog*>(ctx);
  std::lock_guard<std::mutex> g(log->m);
  log->v.push_back(e);
}

std::string utc_stamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char b[32];
  std::strftime(b, sizeof b, "D%Y_%m_%dT%H_%M_%S", &tm);
  return b;
}

// "D%04d_%02d_%02dT%02d_%02d_%02d.ts"
bool is_dated_name(const std::string& n) {
  const std::string form = "D####_##_##T##_##_##.ts";
  if (n.size() != form.size()) return false;
  for (size_t i = 0; i < n.size(); i++) {
    if (form[i] == '#' ? !std::isdigit((unsigned char)n[i]) : n[i] != form[i]) return false;
  }
  return true;
}

std::string without_ext(const std::string& p) { return p.substr(0, p.rfind('.')); }

class LiveRecord : public unit_test::LiveChannelTest {
 protected:
  void SetUp() override {
    std::string lib = unit_test::vexadvr_path();
    if (!file_exists(lib)) GTEST_SKIP() << "libvexadvr.so is not built next to this test (" << lib << ")";
    if (!have_tool("ffprobe")) GTEST_SKIP() << "ffprobe is missing";
    if (!img_.ok()) GTEST_SKIP() << img_.why();
    ASSERT_EQ(v4l2sim_make_default_set(), 0);
    // A short path to the medium keeps the parts' base names within the
    // index's limit.
    char tmpl[] = "/tmp/rXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    link_dir_ = tmpl;
    medium_ = link_dir_ + "/m";
    ASSERT_EQ(::symlink(img_.mountpoint().c_str(), medium_.c_str()), 0);
    fs::create_directories(medium_ + "/mux1");
    load_library();
  }
  void TearDown() override {
    LiveChannelTest::TearDown();
    if (!link_dir_.empty()) {
      std::error_code ec;
      fs::remove_all(link_dir_, ec);  // the medium's link, not what it points at
    }
  }

  // Mux 1 on simulated camera 5 in the given mode; H.264 with a GOP of 15.
  int open_mux1(uint32_t fourcc, int w, int h) {
    const int id = open_live(1);
    video_capture_params_t vc = unit_test::camera_record(5, w, h, 30, fourcc);
    EXPECT_EQ(api_->Set(id, VEXA_REC_VIDEO_CAPTURE, &vc), 0);
    video_encoder_params_t ve = unit_test::h264_record(w, h, 30, 1500, 15, 30, 10, 45);
    EXPECT_EQ(api_->Set(id, VEXA_REC_VIDEO_ENCODER, &ve), 0);
    return id;
  }

  bool wait_bit(int id, unsigned bit, bool on, int ms) { return wait_active(id, bit, on, ms); }
  void start(int id, unsigned mask) { ASSERT_EQ(LiveChannelTest::start(id, mask), 0); }
  void stop(int id, unsigned mask) { ASSERT_EQ(LiveChannelTest::stop(id, mask), 0); }

  // The .ts parts in <medium>/mux1, in recording order (numbered and dated
  // names both sort that way).
  std::vector<std::string> parts() {
    std::vector<std::string> v;
    for (const auto& e : fs::directory_iterator(medium_ + "/mux1"))
      if (e.path().extension() == ".ts") v.push_back(e.path().string());
    std::sort(v.begin(), v.end());
    return v;
  }

  unit_test::LoopImage img_{64};
  std::string link_dir_, medium_;
};

// Every index record points at a key frame: offset <= pos < offset + 2 x 1316
// (the flagged chunk may still carry the end of the previous frame and the
// tables), and its second is the packet's time in whole seconds.
void check_index(const std::string& part) {
  SCOPED_TRACE(part);
  std::string errors;
  // Every picture decodes: a stop or a split never cuts one.
  EXPECT_TRUE(decodes_clean(part, &errors)) << errors;
  std::vector<ProbePacket> pk = probe_video_packets(part, &errors);
  EXPECT_EQ(errors, "");
  ASSERT_FALSE(pk.empty());
  EXPECT_TRUE(pk.front().key) << "the part does not begin with a key frame";
  std::vector<ProbePacket> keys;
  for (const ProbePacket& p : pk)
    if (p.key) keys.push_back(p);
  std::vector<IndexRecord> idx = read_sdx(without_ext(part) + ".sdx");
  ASSERT_FALSE(idx.empty());
  // A key frame cut off by the end of the recording may miss its record.
  EXPECT_GE(idx.size() + 1, keys.size());
  EXPECT_LE(idx.size(), keys.size());
  const double t0 = keys.front().pts_time;
  for (const IndexRecord& r : idx) {
    auto k = std::find_if(keys.begin(), keys.end(),
                          [&](const ProbePacket& p) { return r.offset <= p.pos && p.pos < r.offset + 2 * 1316; });
    ASSERT_NE(k, keys.end()) << "no key frame near offset " << r.offset;
    // The index keeps whole seconds of the recording task's clock; the packet
    // times come from the muxer's clock, a scheduling delay apart.
    const double t = k->pts_time - t0;
    EXPECT_LE(r.sec, t + 0.1) << "offset " << r.offset;
    EXPECT_LT(t, r.sec + 1.1) << "offset " << r.offset;
    EXPECT_EQ(r.reserved, 0);
  }
}

struct SplitCase {
  const char* name;
  int split_mode;  // 1 by time, 2 by size
  int split_size;  // seconds or bytes
  int fn_mode;     // 0 numbered, 1 dated
  int run_ms;
};

TEST_F(LiveRecord, SplitPartsOpenAtKeyFramesWithTheirIndexAndEvents) {
  const SplitCase cases[] = {
      {"by size, numbered", 2, 100000, 0, 6500},
      {"by time, dated", 1, 2, 1, 7500},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& p : parts()) fs::remove(p);
    EventLog events;
    int id = open_mux1(kYUYV, 640, 480);
    ASSERT_GT(id, 0);
    const std::string first = medium_ + "/mux1/" + utc_stamp() + ".ts";
    record_params_t rp{};
    rp.source = 0;
    rp.protocol = 0;
    std::snprintf(rp.root, sizeof rp.root, "/sd1");
    std::snprintf(rp.path, sizeof rp.path, "%s", first.c_str());
    rp.split_mode = c.split_mode;
    rp.split_size = c.split_size;
    rp.fn_mode = c.fn_mode;
    rp.index_enable = 1;
    rp.callback = record_callback;
    rp.callback_ctx = &events;
    ASSERT_EQ(api_->Set(id, VEXA_REC_RECORD, &rp), 0);
    start(id, LIVE_VIDEO_SOURCE | LIVE_ENCODER | LIVE_RECORD);
    ASSERT_TRUE(wait_bit(id, LIVE_RECORD, true, 2000));
    std::this_thread::sleep_for(std::chrono::milliseconds(c.run_ms));  // the recording's length
    // A loaded machine encodes slower: the third part is open before the stop.
    EXPECT_TRUE(wait_until([&] { return parts().size() >= 3; }, 30000, 50));
    stop(id, LIVE_VIDEO_SOURCE | LIVE_ENCODER | LIVE_RECORD);
    EXPECT_TRUE(wait_bit(id, LIVE_RECORD, false, 3000));
    api_->StreamClose(id);

    std::vector<std::string> v = parts();
    ASSERT_GE(v.size(), 3u);
    EXPECT_EQ(v.front(), first);
    std::vector<RecordEvent> ev;
    {
      std::lock_guard<std::mutex> g(events.m);
      ev = events.v;
    }
    // One split event per finished part, in order, and one close event for the last.
    ASSERT_EQ(ev.size(), v.size());
    for (size_t i = 0; i < v.size(); i++) {
      SCOPED_TRACE(v[i]);
      const bool last = i + 1 == v.size();
      EXPECT_EQ(ev[i].event, last ? 5 : 4);
      EXPECT_EQ(ev[i].mux, 1);
      EXPECT_EQ(ev[i].file, v[i]);
      // The tail is padded with zeros to whole 512-byte sectors.
      EXPECT_EQ(file_size(v[i]), (ev[i].bytes + 511) / 512 * 512);
      if (!last && c.split_mode == 2) {
        EXPECT_GT(ev[i].bytes, c.split_size - 1316);
      }
      if (!last && c.split_mode == 1) {
        EXPECT_GE(ev[i].seconds, c.split_size);
      }
      if (i > 0) {
        const std::string name = fs::path(v[i]).filename().string();
        const std::string base = fs::path(without_ext(first)).filename().string();
        if (c.fn_mode == 0) {
          char num[16];
          std::snprintf(num, sizeof num, "_%04d.ts", (int)i);
          EXPECT_EQ(name, base + num);
        } else {
          EXPECT_TRUE(is_dated_name(name)) << name;
        }
      }
      check_index(v[i]);
    }
  }
}

TEST_F(LiveRecord, SnapshotWhileRecordingLeavesTheSourceRunning) {
  EventLog events;
  int id = open_mux1(kYUYV, 640, 480);
  ASSERT_GT(id, 0);
  record_params_t rp{};
  std::snprintf(rp.path, sizeof rp.path, "%s/mux1/%s.ts", medium_.c_str(), utc_stamp().c_str());
  rp.index_enable = 1;
  rp.callback = record_callback;
  rp.callback_ctx = &events;
  ASSERT_EQ(api_->Set(id, VEXA_REC_RECORD, &rp), 0);
  start(id, LIVE_VIDEO_SOURCE | LIVE_ENCODER | LIVE_RECORD);
  ASSERT_TRUE(wait_bit(id, LIVE_RECORD, true, 2000));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));

  snapshot_params_t sp{};
  const std::string jpeg = root_.path() + "/guest.jpeg";
  std::snprintf(sp.path, sizeof sp.path, "%s", jpeg.c_str());
  ASSERT_EQ(api_->Set(id, VEXA_REC_SNAPSHOT, &sp), 0);
  start(id, LIVE_SNAPSHOT);
  EXPECT_TRUE(wait_bit(id, LIVE_SNAPSHOT, false, 12000));
  EXPECT_GT(file_size(jpeg), 0);
  // The guest left: the source keeps running and the recording keeps growing.
  EXPECT_EQ(active(id) & (LIVE_VIDEO_SOURCE | LIVE_RECORD), LIVE_VIDEO_SOURCE | LIVE_RECORD);
  const std::vector<std::string> v = parts();
  ASSERT_EQ(v.size(), 1u);
  const int64_t before = file_size(v[0]);
  EXPECT_TRUE(wait_until([&] { return file_size(v[0]) > before; }, 10000, 50));
  stop(id, LIVE_VIDEO_SOURCE | LIVE_ENCODER | LIVE_RECORD);
  EXPECT_TRUE(wait_bit(id, LIVE_RECORD | LIVE_VIDEO_SOURCE | LIVE_ENCODER, false, 3000));
  api_->StreamClose(id);
  check_index(v[0]);
  std::lock_guard<std::mutex> g(events.m);
  ASSERT_EQ(events.v.size(), 1u);
  EXPECT_EQ(events.v[0].event, 5);
}

TEST_F(LiveRecord, EncryptedRecordingDecryptsToATransportStream) {
  if (!have_tool("openssl")) GTEST_SKIP() << "openssl is missing";
  // Keys next to the medium's short link, so that a path of 80 characters
  // and more can still be given in record 0's 84 bytes.
  const std::string priv = link_dir_ + "/priv.pem", pub = link_dir_ + "/pub.pem";
  cmdr_opts q;
  q.flags = CMDR_QUIET;
  ASSERT_EQ(cmdr_run({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", priv}, q),
            0);
  ASSERT_EQ(cmdr_run({"openssl", "pkey", "-in", priv, "-pubout", "-out", pub}, q), 0);
  struct KeyCase {
    const char* name;
    std::string key;
    bool records;
  };
  // A key path that does not fit the writer's 80 bytes is refused, not cut.
  std::string long_key = link_dir_ + "/" + std::string(80 - link_dir_.size(), 'k');
  ASSERT_EQ(::symlink(pub.c_str(), long_key.c_str()), 0);
  const KeyCase cases[] = {{"key fits", pub, true}, {"key path too long", long_key, false}};
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& p : parts()) fs::remove(p);
    EventLog events;
    int id = open_mux1(kYUYV, 640, 480);
    ASSERT_GT(id, 0);
    record_params_t rp{};
    const std::string first = medium_ + "/mux1/" + utc_stamp() + ".ts";
    std::snprintf(rp.path, sizeof rp.path, "%s", first.c_str());
    rp.encrypt_enable = 1;
    ASSERT_LT(c.key.size(), sizeof rp.key_path);
    std::snprintf(rp.key_path, sizeof rp.key_path, "%s", c.key.c_str());
    rp.callback = record_callback;
    rp.callback_ctx = &events;
    ASSERT_EQ(api_->Set(id, VEXA_REC_RECORD, &rp), 0);
    start(id, LIVE_VIDEO_SOURCE | LIVE_ENCODER | LIVE_RECORD);
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));  // the recording's length
    // A loaded machine encodes slower: more than 30 frames' worth is written
    // (the header unit and four units of data) before the stop.
    if (c.records) wait_until([&] { return file_size(first) >= 65536 * 5; }, 30000, 50);
    stop(id, LIVE_VIDEO_SOURCE | LIVE_ENCODER | LIVE_RECORD);
    EXPECT_TRUE(wait_bit(id, LIVE_RECORD | LIVE_VIDEO_SOURCE | LIVE_ENCODER, false, 3000));
    api_->StreamClose(id);
    if (!c.records) {
      EXPECT_TRUE(parts().empty());
      continue;
    }
    ASSERT_EQ(parts(), std::vector<std::string>{first});
    std::vector<RecordEvent> ev;
    {
      std::lock_guard<std::mutex> g(events.m);
      ev = events.v;
    }
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].event, 5);
    // The header unit, then one 65536-byte unit per 65520 plaintext bytes.
    const int64_t units = (ev[0].bytes + 65519) / 65520;
    EXPECT_EQ(file_size(first), 65536 * (1 + units));
    const std::string plain = root_.path() + "/plain.ts";
    ASSERT_EQ(decrypt_with_openssl_cli(priv, plain, first), 0);
    std::string d = read_file(plain);
    ASSERT_GE((int64_t)d.size(), ev[0].bytes);
    // The zero completion of the last unit is not part of the stream.
    ASSERT_EQ(d.find_first_not_of('\0', (size_t)ev[0].bytes), std::string::npos);
    d.resize((size_t)ev[0].bytes);
    write_file(plain, d);
    std::string errors;
    EXPECT_TRUE(decodes_clean(plain, &errors)) << errors;
    std::vector<ProbePacket> pk = probe_video_packets(plain, &errors);
    ASSERT_GT(pk.size(), 30u);
    EXPECT_TRUE(pk.front().key);
  }
}

TEST_F(LiveRecord, FullMediumRaisesTheWriteErrorEventOnceAndEndsTheRecording) {
  // Fill the medium, then free a few units of room.
  auto fill = [&](const std::string& prefix, off_t size) {
    std::vector<std::string> made;
    for (int i = 0;; i++) {
      std::string f = medium_ + "/" + prefix + std::to_string(i);
      int fd = ::open(f.c_str(), O_WRONLY | O_CREAT, 0600);
      if (fd < 0) break;
      const int r = ::posix_fallocate(fd, 0, size);
      ::close(fd);
      if (r != 0) {
        ::unlink(f.c_str());
        break;
      }
      made.push_back(f);
    }
    return made;
  };
  fill("big", 1 << 20);
  std::vector<std::string> small = fill("small", 64 << 10);
  ASSERT_GE(small.size(), 4u);
  for (size_t i = 0; i < 4; i++) ::unlink(small[i].c_str());

  EventLog events;
  int id = open_mux1(kYUYV, 640, 480);
  ASSERT_GT(id, 0);
  record_params_t rp{};
  std::snprintf(rp.path, sizeof rp.path, "%s/mux1/%s.ts", medium_.c_str(), utc_stamp().c_str());
  rp.index_enable = 1;
  rp.callback = record_callback;
  rp.callback_ctx = &events;
  ASSERT_EQ(api_->Set(id, VEXA_REC_RECORD, &rp), 0);
  start(id, LIVE_VIDEO_SOURCE | LIVE_ENCODER | LIVE_RECORD);
  // The task ends by itself once a write fails.
  ASSERT_TRUE(wait_bit(id, LIVE_RECORD, true, 2000));
  EXPECT_TRUE(wait_bit(id, LIVE_RECORD, false, 30000));
  // It also released its share of the pipeline.
  EXPECT_TRUE(wait_bit(id, LIVE_VIDEO_SOURCE | LIVE_ENCODER, false, 3000));
  stop(id, LIVE_VIDEO_SOURCE | LIVE_ENCODER | LIVE_RECORD);
  api_->StreamClose(id);
  std::lock_guard<std::mutex> g(events.m);
  int write_errors = 0;
  for (const RecordEvent& e : events.v) {
    if (e.event != 3) continue;
    write_errors++;
    EXPECT_EQ(e.mux, 1);
  }
  EXPECT_EQ(write_errors, 1);
  ASSERT_FALSE(events.v.empty());
  EXPECT_EQ(events.v.front().event, 3);
}

// BT.601 video-range YCbCr to RGB, independent of the library's converter.
cv::Vec3d expected_rgb(int y, int u, int v) {
  const double c = 1.164 * (y - 16), d = u - 128, e = v - 128;
  auto clip = [](double x) { return std::clamp(x, 0.0, 255.0); };
  return {clip(c + 1.596 * e), clip(c - 0.392 * d - 0.813 * e), clip(c + 2.017 * d)};
}

// The camera's picture for frame `counter` as RGB.
cv::Mat pattern_rgb(uint32_t fourcc, int w, int h, uint32_t counter) {
  v4l2sim_pattern pat(fourcc, w, h);
  std::vector<uint8_t> buf(pat.bytes());
  pat.draw(buf.data(), counter);
  cv::Mat out(h, w, CV_64FC3);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      int Y, U, V;
      if (fourcc == kYUYV) {
        const uint8_t* p = &buf[(size_t)y * w * 2 + (size_t)(x & ~1) * 2];
        Y = (x & 1) ? p[2] : p[0];
        U = p[1];
        V = p[3];
      } else {  // NV12
        Y = buf[(size_t)y * w + x];
        const uint8_t* uv = &buf[(size_t)w * h + (size_t)(y / 2) * w + (size_t)(x & ~1)];
        U = uv[0];
        V = uv[1];
      }
      out.at<cv::Vec3d>(y, x) = expected_rgb(Y, U, V);
    }
  return out;
}

struct SnapCase {
  const char* fourcc;
  int w, h;
};

TEST_F(LiveRecord, SnapshotShowsTheCameraPictureInItsColours) {
  for (const SnapCase& c : {SnapCase{"YUYV", 640, 480}, SnapCase{"NV12", 1280, 720}}) {
    SCOPED_TRACE(c.fourcc);
    const uint32_t fcc = fourcc_of(c.fourcc);
    int id = open_mux1(fcc, c.w, c.h);
    ASSERT_GT(id, 0);
    snapshot_params_t sp{};
    const std::string jpeg = root_.path() + "/snap_" + c.fourcc + ".jpeg";
    std::snprintf(sp.path, sizeof sp.path, "%s", jpeg.c_str());
    ASSERT_EQ(api_->Set(id, VEXA_REC_SNAPSHOT, &sp), 0);
    start(id, LIVE_SNAPSHOT);
    EXPECT_TRUE(wait_bit(id, LIVE_SNAPSHOT, false, 12000));
    // The task opened the source itself and closed it again.
    EXPECT_EQ(active(id) & LIVE_VIDEO_SOURCE, 0u);
    api_->StreamClose(id);

    cv::Mat got = cv::imread(jpeg, cv::IMREAD_COLOR);
    ASSERT_FALSE(got.empty()) << "no picture at " << jpeg;
    ASSERT_EQ(got.cols, c.w);
    ASSERT_EQ(got.rows, c.h);
    cv::Mat gray;
    cv::cvtColor(got, gray, cv::COLOR_BGR2GRAY);
    uint32_t counter = 0;
    ASSERT_TRUE(v4l2sim_read_counter(gray.data, c.w, c.h, 1, (int)gray.step, &counter));
    const cv::Mat want = pattern_rgb(fcc, c.w, c.h, counter);

    // Every 16x16 block that is one flat colour in the camera's picture must
    // show that colour; the flat blocks must include saturated colours.
    int flat = 0;
    std::set<int> hues;
    for (int by = 0; by + 16 <= c.h; by += 16)
      for (int bx = 0; bx + 16 <= c.w; bx += 16) {
        cv::Rect r(bx, by, 16, 16);
        cv::Mat w = want(r);
        double lo[3] = {255, 255, 255}, hi[3] = {0, 0, 0};
        for (int y = 0; y < 16; y++)
          for (int x = 0; x < 16; x++)
            for (int k = 0; k < 3; k++) {
              lo[k] = std::min(lo[k], w.at<cv::Vec3d>(y, x)[k]);
              hi[k] = std::max(hi[k], w.at<cv::Vec3d>(y, x)[k]);
            }
        if (hi[0] - lo[0] > 2 || hi[1] - lo[1] > 2 || hi[2] - lo[2] > 2) continue;
        // Neighbouring blocks of another colour bleed through the chroma
        // subsampling of the JPEG: look at the inner 8x8 only.
        cv::Scalar m = cv::mean(got(cv::Rect(bx + 4, by + 4, 8, 8)));  // B, G, R
        const double rgb[3] = {m[2], m[1], m[0]};
        for (int k = 0; k < 3; k++)
          EXPECT_NEAR(rgb[k], (lo[k] + hi[k]) / 2, 14.0) << "block " << bx << "," << by << " channel " << k;
        flat++;
        const double mx = std::max({hi[0], hi[1], hi[2]}), mn = std::min({lo[0], lo[1], lo[2]});
        if (mx - mn > 100) {
          int hue = (hi[0] > 128 ? 1 : 0) | (hi[1] > 128 ? 2 : 0) | (hi[2] > 128 ? 4 : 0);
          hues.insert(hue);
        }
        if (HasFailure()) return;
      }
    EXPECT_GT(flat, 20);
    EXPECT_GE(hues.size(), 3u) << "too few saturated colours in the pattern to check";
  }
}

TEST_F(LiveRecord, SnapshotFailuresEndWithoutAFile) {
  struct FailCase {
    const char* name;
    bool camera;       // records 5 and 7 written
    const char* file;  // below the test root
  };
  const FailCase cases[] = {
      // Frames keep coming, so a task that retried would run into its 10 s
      // time-out; a failed file open ends it at the first stored frame.
      {"file cannot be opened", true, "/missing_dir/snap.jpeg"},
      {"no camera configured", false, "/nocam.jpeg"},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.name);
    int id = -1;
    if (c.camera) {
      id = open_mux1(kYUYV, 640, 480);
    } else {
      stream_open_params_t p{VEXA_STREAM_LIVE, 1};
      ASSERT_EQ(api_->StreamOpen(&p, &id), 0);
    }
    ASSERT_GT(id, 0);
    snapshot_params_t sp{};
    const std::string jpeg = root_.path() + c.file;
    std::snprintf(sp.path, sizeof sp.path, "%s", jpeg.c_str());
    ASSERT_EQ(api_->Set(id, VEXA_REC_SNAPSHOT, &sp), 0);
    start(id, LIVE_SNAPSHOT);
    EXPECT_TRUE(wait_bit(id, LIVE_SNAPSHOT, false, 8000));
    EXPECT_FALSE(file_exists(jpeg));
    EXPECT_EQ(active(id) & LIVE_VIDEO_SOURCE, 0u);
    api_->StreamClose(id);
  }
}

TEST_F(LiveRecord, EncryptedSnapshotDecryptsToTheCameraPicture) {
  if (!have_tool("openssl")) GTEST_SKIP() << "openssl is missing";
  const std::string priv = link_dir_ + "/priv.pem", pub = link_dir_ + "/pub.pem";
  cmdr_opts q;
  q.flags = CMDR_QUIET;
  ASSERT_EQ(cmdr_run({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", priv}, q),
            0);
  ASSERT_EQ(cmdr_run({"openssl", "pkey", "-in", priv, "-pubout", "-out", pub}, q), 0);
  int id = open_mux1(kYUYV, 640, 480);
  ASSERT_GT(id, 0);
  snapshot_params_t sp{};
  const std::string jpeg = medium_ + "/enc.jpeg";
  std::snprintf(sp.path, sizeof sp.path, "%s", jpeg.c_str());
  sp.encrypt = 1;
  std::snprintf(sp.key_path, sizeof sp.key_path, "%s", pub.c_str());
  ASSERT_EQ(api_->Set(id, VEXA_REC_SNAPSHOT, &sp), 0);
  start(id, LIVE_SNAPSHOT);
  EXPECT_TRUE(wait_bit(id, LIVE_SNAPSHOT, false, 12000));
  api_->StreamClose(id);
  // A header unit and data units of 4096 bytes.
  const int64_t size = file_size(jpeg);
  ASSERT_GT(size, 4096);
  EXPECT_EQ(size % 4096, 0);
  EXPECT_EQ(cv::imread(jpeg, cv::IMREAD_COLOR).rows, 0) << "stored in the clear";
  const std::string plain = root_.path() + "/dec.jpeg";
  ASSERT_EQ(decrypt_with_openssl_cli(priv, plain, jpeg), 0);
  // The zero completion of the last unit follows the JPEG's end marker.
  cv::Mat got = cv::imread(plain, cv::IMREAD_COLOR);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.cols, 640);
  EXPECT_EQ(got.rows, 480);
  cv::Mat gray;
  cv::cvtColor(got, gray, cv::COLOR_BGR2GRAY);
  uint32_t counter = 0;
  EXPECT_TRUE(v4l2sim_read_counter(gray.data, got.cols, got.rows, 1, (int)gray.step, &counter));
}

}  // namespace
