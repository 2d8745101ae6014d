// Hardware video encoder element over the software engine: the output read
// back by ffprobe, key-frame placement by GOP and forcing, re-opens, throw
// mode, pass-through, conversions into the element's own buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "block.h"
#include "cmd_runner.h"
#include "framemem.h"
#include "ipu.h"
#include "oslite.h"
#include "unit_test_support.h"
#include "encoder/vpu_encode.h"
#include "encoder/vpu_stall_watch.h"

namespace {

constexpr uint32_t kYUYV = ipu_fourcc('Y', 'U', 'Y', 'V');
constexpr uint32_t kNV12 = ipu_fourcc('N', 'V', '1', '2');
constexpr uint32_t kGREY = ipu_fourcc('G', 'R', 'E', 'Y');
constexpr uint32_t kRGB3 = ipu_fourcc('R', 'G', 'B', '3');


// NAL unit types of an Annex B buffer.
std::vector<int> nal_types(const std::vector<uint8_t>& b, bool hevc) {
  std::vector<int> t;
  for (size_t i = 0; i + 3 < b.size(); i++)
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      t.push_back(hevc ? (b[i + 3] >> 1) & 0x3F : b[i + 3] & 0x1F);
      i += 2;
    }
  return t;
}
bool is_slice(int t, bool hevc) { return hevc ? t <= 21 : (t == 1 || t == 5); }
bool is_param_set(int t, bool hevc) { return hevc ? (t >= 32 && t <= 34) : (t == 7 || t == 8); }

struct Out {
  uint32_t flags;
  int width, height, stream_type, codec_id, frame_count;
  int64_t pts;
  std::vector<uint8_t> data;
};

class VpuEncode : public ::testing::Test {
 protected:
  void SetUp() override {
    in = block_FifoNew();
    out = block_FifoNew();
  }
  void TearDown() override {
    if (enc) enc->close(enc);
    drain();
    block_FifoRelease(in);
    block_FifoRelease(out);
    for (auto& b : pool) framemem_free(b.phys);
    framemem_remove();
  }

  void open(int codec, int gop, int twice = 0, int stream_type = 0) {
    vpu_encode_open_t op{in, nullptr, nullptr, stream_type, 2};
    enc = vpu_encode_open(&op);
    ASSERT_NE(enc, nullptr);
    vpu_encoder_setup_t s{};
    s.frame_rate = 25;
    s.bitrate = 1500;
    s.gop = gop;
    s.cpb_size = 10;
    s.rc_enable = 1;
    s.codec = codec;
    s.encode_twice = twice;
    ASSERT_EQ(enc->setup(enc, s), 0);
    enc->connect(enc, out);
    enc->start(enc);
  }

  // A frame in pool buffer `slot` (the buffers are reused round robin, as
  // the capture's are).
  block_t* frame(int w, int h, int n, uint32_t fourcc = kYUYV) {
    const size_t bytes = static_cast<size_t>(ipu_frame_bytes(fourcc, w, h));
    while (pool.size() < 3) {
      framemem_buf_t b{};
      EXPECT_EQ(framemem_alloc(1922 * 1082 * 2, &b), 0);
      pool.push_back(b);
    }
    framemem_buf_t& buf = pool[static_cast<size_t>(n) % pool.size()];
    uint8_t* d = static_cast<uint8_t*>(buf.virt);
    for (size_t i = 0; i < bytes; i++) d[i] = static_cast<uint8_t>((i * 7 + static_cast<size_t>(n) * 13) & 0xFF);
    block_t* b = block_Alloc(0);
    b->fourcc = fourcc;
    b->width = w;
    b->height = h;
    b->phys_addr = buf.phys;
    b->p_buffer = d;
    b->i_buffer = static_cast<int32_t>(bytes);
    b->pts = 1000000 + n * 40000;
    b->capture_time = b->pts;
    return b;
  }

  // Waits until `want` blocks came out (or 10 s), returns all taken so far.
  std::vector<Out> take(size_t want) {
    uint64_t end = OS_GetMHClock() + 10000000;
    while (got.size() < want && OS_GetMHClock() < end) {
      block_t* b = block_FifoGetTimeout(out, 100);
      if (!b) continue;
      got.push_back({b->flags, b->width, b->height, b->stream_type, b->codec_id, b->frame_count, b->pts,
                     std::vector<uint8_t>(b->p_buffer, b->p_buffer + b->i_buffer)});
      block_Release(b);
    }
    return got;
  }
  void drain() {
    while (block_t* b = block_FifoGetTimeout(out, 0)) block_Release(b);
  }
  // Feeds frames one at a time (each after the previous output).
  void feed(int w, int h, int first, int count, uint32_t fourcc = kYUYV) {
    for (int n = first; n < first + count; n++) {
      size_t before = got.size();
      block_FifoPut(in, frame(w, h, n, fourcc));
      take(before + 1);
    }
  }
  std::string write(const std::vector<Out>& v, const std::string& name) {
    std::string file = root.at("/" + name);
    std::ofstream f(file, std::ios::binary);
    for (const Out& o : v) f.write(reinterpret_cast<const char*>(o.data.data()), static_cast<std::streamsize>(o.data.size()));
    return file;
  }
  static std::string run(std::vector<std::string> argv) {
    std::string s;
    cmdr_opts o;
    o.flags = CMDR_CAPTURE | CMDR_DISCARD_ERR;
    o.out = &s;
    cmdr_run(argv, o);
    return s;
  }
  static std::vector<int> key_frames(const std::string& file) {
    std::istringstream ks(run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "frame=key_frame",
                               "-of", "csv=p=0", file}));
    std::vector<int> keys;
    for (std::string line; std::getline(ks, line);)
      if (!line.empty() && (line[0] == '0' || line[0] == '1')) keys.push_back(line[0] - '0');
    return keys;
  }

  unit_test::TempRoot root;
  block_fifo_t* in = nullptr;
  block_fifo_t* out = nullptr;
  vpu_encode_t* enc = nullptr;
  std::vector<framemem_buf_t> pool;
  std::vector<Out> got;
};

// Header-only first output; the next frame is a key frame; afterwards key
// frames at every GOP start. The header call advances the GOP position, so
// the first distance is one shorter.
TEST_F(VpuEncode, HeaderThenKeyFramesAtGopDecodable) {
  struct Case {
    int codec;
    const char* name;
    bool hevc;
  };
  for (const Case& c : {Case{1, "h264", false}, Case{4, "hevc", true}}) {
    SCOPED_TRACE(c.name);
    got.clear();
    open(c.codec, 5);
    feed(320, 240, 0, 12);
    std::vector<Out> v = take(12);
    ASSERT_EQ(v.size(), 12u);
    // block 0: parameter sets only, marked
    std::vector<int> t0 = nal_types(v[0].data, c.hevc);
    EXPECT_NE(v[0].flags, 0u);
    ASSERT_FALSE(t0.empty());
    for (int t : t0) EXPECT_FALSE(is_slice(t, c.hevc)) << t;
    std::vector<int> flags;
    for (size_t i = 1; i < v.size(); i++) {
      flags.push_back(v[i].flags ? 1 : 0);
      EXPECT_EQ(v[i].width, 320);
      EXPECT_EQ(v[i].codec_id, c.codec);
      EXPECT_EQ(v[i].frame_count, static_cast<int>(i));
      EXPECT_EQ(v[i].pts, 1000000 + static_cast<int64_t>(i) * 40000) << "frame 0 went into the header call";
      bool ps = false;
      for (int t : nal_types(v[i].data, c.hevc)) ps = ps || is_param_set(t, c.hevc);
      EXPECT_EQ(ps, v[i].flags != 0) << "parameter sets exactly in front of key frames, block " << i;
    }
    const std::vector<int> want = {1, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    EXPECT_EQ(flags, want);
    std::string file = write(v, std::string("gop.") + c.name);
    EXPECT_EQ(key_frames(file), want);
    std::string s = run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height,pix_fmt", "-of",
                         "default=nw=1", file});
    EXPECT_NE(s.find(std::string("codec_name=") + c.name), std::string::npos) << s;
    EXPECT_NE(s.find("width=320"), std::string::npos) << s;
    EXPECT_NE(s.find("pix_fmt=yuv420p"), std::string::npos) << s;
    vpu_encode_status_t st{};
    enc->status(enc, st);
    EXPECT_EQ(st.frames, 12);
    EXPECT_EQ(st.encoded, 12);
    EXPECT_EQ(st.failed, 0);
    EXPECT_EQ(st.width, 320);
    enc->close(enc);
    EXPECT_EQ(enc, nullptr);
  }
}

TEST_F(VpuEncode, EncodeTwiceEncodesTheFirstFrameAsKeyFrame) {
  open(1, 0, 1);
  feed(320, 240, 0, 1);
  std::vector<Out> v = take(2);
  ASSERT_EQ(v.size(), 2u);
  bool slice = false;
  for (int t : nal_types(v[1].data, false)) slice = slice || t == 5;
  EXPECT_TRUE(slice) << "IDR slice in the second block";
  EXPECT_NE(v[1].flags, 0u);
  EXPECT_EQ(v[1].pts, 1000000);
}

// gop 0: every frame is requested as a key frame.
TEST_F(VpuEncode, GopZeroMakesEveryFrameKey) {
  open(1, 0);
  feed(160, 120, 0, 6);
  std::vector<Out> v = take(6);
  ASSERT_EQ(v.size(), 6u);
  EXPECT_EQ(key_frames(write(v, "all.h264")), (std::vector<int>{1, 1, 1, 1, 1}));
}

// A new size or a pending bit rate re-opens the encoder: a header block
// again, then a key frame. fast_encode(0) changes nothing.
TEST_F(VpuEncode, ReopenOnSizeAndBitRateChange) {
  open(1, 100);
  feed(320, 240, 0, 3);
  feed(160, 120, 3, 3);
  enc->fast_encode(enc, 0);
  feed(160, 120, 6, 2);
  enc->fast_encode(enc, 500);
  feed(160, 120, 8, 3);
  std::vector<Out> v = take(11);
  ASSERT_EQ(v.size(), 11u);
  auto header = [&](size_t i) {
    for (int t : nal_types(v[i].data, false))
      if (is_slice(t, false)) return false;
    return v[i].flags != 0;
  };
  std::vector<size_t> headers;
  for (size_t i = 0; i < v.size(); i++)
    if (header(i)) headers.push_back(i);
  EXPECT_EQ(headers, (std::vector<size_t>{0, 3, 8}));
  EXPECT_EQ(v[4].width, 160);
  EXPECT_NE(v[4].flags, 0u) << "first picture after a re-open is a key frame";
  EXPECT_EQ(v[6].flags, 0u);
  EXPECT_NE(v[9].flags, 0u);
  // Each re-open starts a stream that decodes on its own.
  std::vector<Out> tail(v.begin() + 8, v.end());
  std::string s = run({"ffprobe", "-v", "error", "-count_frames", "-show_entries", "stream=width,nb_read_frames", "-of",
                       "default=nw=1", write(tail, "tail.h264")});
  EXPECT_NE(s.find("width=160"), std::string::npos) << s;
  EXPECT_NE(s.find("nb_read_frames=2"), std::string::npos) << s;
}

TEST_F(VpuEncode, ThrowModeDropsButCounts) {
  open(1, 10);
  feed(160, 120, 0, 2);
  take(2);
  enc->set_throw_frame(enc, 1, 12345);
  EXPECT_EQ(enc->is_throw_frame(enc), 1);
  for (int n = 2; n < 6; n++) block_FifoPut(in, frame(160, 120, n));
  OS_MSleep(300);
  vpu_encode_counters_t c{};
  enc->get_counters(enc, &c);
  EXPECT_EQ(c.in_blocks, 6);
  EXPECT_EQ(c.n_outputs, 1);
  EXPECT_EQ(take(2).size(), 2u);
  EXPECT_EQ(block_FifoCount(out), 0);
  enc->set_throw_frame(enc, 0, 0);
  feed(160, 120, 6, 1);
  std::vector<Out> v = take(3);
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[2].pts, 1000000 + 6 * 40000);
}

// Oversized frames are released unencoded; a compressed packet passes
// through with a fresh sequence number.
TEST_F(VpuEncode, OversizedFramesDroppedPacketsPassThrough) {
  open(1, 10, 0, 7);
  feed(160, 120, 0, 2);
  struct Case {
    int w, h;
    bool encoded;
  };
  for (const Case& c : {Case{1921, 1080, false}, Case{1920, 1081, false}, Case{1920, 1080, true}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    size_t before = got.size();
    block_FifoPut(in, frame(c.w, c.h, 2));
    if (c.encoded) {
      // new size: header, then the first picture of the next frame
      block_FifoPut(in, frame(c.w, c.h, 3));
      EXPECT_EQ(take(before + 2).size(), before + 2);
    } else {
      OS_MSleep(150);
      EXPECT_EQ(take(before).size(), before);
      EXPECT_EQ(block_FifoCount(out), 0);
    }
  }
  block_t* pkt = block_Alloc(5);
  std::memcpy(pkt->p_buffer, "\x01\x02\x03\x04\x05", 5);
  pkt->stream_type = 3;
  pkt->stream_id = 2;
  pkt->codec_id = 20;
  pkt->flags = 0;
  pkt->pts = 777;
  size_t before = got.size();
  block_FifoPut(in, pkt);
  std::vector<Out> v = take(before + 1);
  ASSERT_EQ(v.size(), before + 1);
  EXPECT_EQ(v.back().data, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(v.back().stream_type, 3);
  EXPECT_EQ(v.back().codec_id, 20);
  EXPECT_EQ(v.back().pts, 777);
  EXPECT_EQ(v.back().frame_count, static_cast<int>(before));
}

// NV12, GREY and RGB3 frames are converted through the 2D engine into the
// element's own buffers; frames without a physical address are copied. The
// producer's buffer is never written.
TEST_F(VpuEncode, ConvertedAndCopiedFramesEncodeWithoutTouchingTheProducer) {
  struct Case {
    uint32_t fourcc;
    size_t bytes_per_px_x2;  // bytes per pixel times two
    const char* name;
  };
  const int w = 160, h = 120;
  for (const Case& c : {Case{kGREY, 2, "GREY"}, Case{kRGB3, 6, "RGB3"}, Case{kNV12, 3, "NV12"}, Case{kYUYV, 4, "YUYV"}}) {
    SCOPED_TRACE(c.name);
    got.clear();
    open(1, 1);
    const size_t bytes = static_cast<size_t>(w * h) * c.bytes_per_px_x2 / 2;
    std::vector<std::vector<uint8_t>> bufs;
    for (int n = 0; n < 3; n++) {
      // heap frame, no physical address, with a guard area behind it
      std::vector<uint8_t> mem(bytes + 4096, 0x5A);
      for (size_t i = 0; i < bytes; i++) mem[i] = static_cast<uint8_t>(100 + (i % 50));
      bufs.push_back(mem);
    }
    for (int n = 0; n < 3; n++) {
      block_t* b = block_Alloc(0);
      b->fourcc = c.fourcc;
      b->width = w;
      b->height = h;
      b->p_buffer = bufs[static_cast<size_t>(n)].data();
      b->i_buffer = static_cast<int32_t>(bytes);
      b->pts = n;
      size_t before = got.size();
      block_FifoPut(in, b);
      take(before + 1);
    }
    std::vector<Out> v = take(3);
    ASSERT_EQ(v.size(), 3u);
    for (auto& m : bufs)
      for (size_t i = bytes; i < m.size(); i++) ASSERT_EQ(m[i], 0x5A) << "written past the producer's frame at " << i;
    std::string s = run({"ffprobe", "-v", "error", "-count_frames", "-show_entries", "stream=width,nb_read_frames", "-of",
                         "default=nw=1", write(v, std::string("conv_") + c.name + ".h264")});
    EXPECT_NE(s.find("nb_read_frames=2"), std::string::npos) << s;
    enc->close(enc);
  }
}

// A frame the 2D engine cannot convert is released and counted only as taken.
TEST_F(VpuEncode, UnconvertibleFrameIsDroppedAndOnlyCountedAsTaken) {
  open(1, 10);
  feed(160, 120, 0, 2);
  block_t* b = block_Alloc(0);  // NV12 without any payload address
  b->fourcc = kNV12;
  b->width = 160;
  b->height = 120;
  b->i_buffer = 160 * 120 * 3 / 2;
  b->p_buffer = nullptr;
  b->phys_addr = 0;
  block_FifoPut(in, b);
  feed(160, 120, 2, 1);
  vpu_encode_counters_t c{};
  enc->get_counters(enc, &c);
  vpu_encode_status_t st{};
  enc->status(enc, st);
  EXPECT_EQ(c.in_blocks, 4);
  EXPECT_EQ(st.frames, 3);
  EXPECT_EQ(take(3).size(), 3u);
}

TEST_F(VpuEncode, StartsAndStopsAreCounted) {
  open(1, 10);
  enc->start(enc);  // a second user
  enc->close(enc);
  ASSERT_NE(enc, nullptr) << "the other user still runs it";
  EXPECT_EQ(enc->is_running(enc), 1);
  feed(160, 120, 0, 1);
  EXPECT_EQ(got.size(), 1u);
  enc->stop(enc);
  EXPECT_EQ(enc->is_running(enc), 0);
  block_FifoPut(in, frame(160, 120, 1));
  OS_MSleep(150);
  EXPECT_EQ(block_FifoCount(out), 0);
  enc->close(enc);
  EXPECT_EQ(enc, nullptr);
  EXPECT_EQ(vpu_encode_open(nullptr), nullptr);
}

// Without setup, or with a codec the engine refuses, nothing comes out and
// the element still stops and closes.
TEST_F(VpuEncode, NoOutputWithoutSetupOrWithRefusedCodec) {
  vpu_encode_open_t op{in, nullptr, nullptr, 0, 0};
  enc = vpu_encode_open(&op);
  enc->connect(enc, out);
  enc->start(enc);
  block_FifoPut(in, frame(160, 120, 0));
  OS_MSleep(200);
  EXPECT_EQ(block_FifoCount(out), 0);
  enc->close(enc);
  ASSERT_EQ(enc, nullptr);
  open(3, 10);
  block_FifoPut(in, frame(160, 120, 1));
  block_FifoPut(in, frame(160, 120, 2));
  OS_MSleep(300);
  EXPECT_EQ(block_FifoCount(out), 0);
  EXPECT_EQ(enc->is_running(enc), 1) << "the running flag stays set after a failed open";
}

TEST_F(VpuEncode, SynchronousEncode) {
  vpu_encode_open_t op{in, nullptr, nullptr, 0, 0};
  enc = vpu_encode_open(&op);
  vpu_encoder_setup_t s{};
  s.bitrate = 800;
  s.gop = 3;
  s.codec = 1;
  enc->setup(enc, s);
  std::vector<uint8_t> buf(VPU_ENCODE_OUT_SIZE);
  std::vector<Out> v;
  for (int n = 0; n < 7; n++) {
    block_t* f = frame(160, 120, n);
    uint8_t key = 0;
    int32_t len = -1;
    ASSERT_EQ(enc->encode(enc, 160, 120, kYUYV, static_cast<uint32_t>(f->phys_addr), &key, buf.data(), &len, n == 5), 0);
    block_Release(f);
    v.push_back({key, 160, 120, 0, 1, n, 0, std::vector<uint8_t>(buf.begin(), buf.begin() + len)});
  }
  // call 0 header, 1 forced (first picture), then GOP position 0 at calls 3 and 6, forced at 5
  std::vector<int> keys;
  for (size_t i = 1; i < v.size(); i++) keys.push_back(v[i].flags ? 1 : 0);
  EXPECT_EQ(keys, (std::vector<int>{1, 0, 1, 0, 1, 1}));
  EXPECT_EQ(key_frames(write(v, "sync.h264")), keys);
}

// The synchronous path re-opens on the same changes as the task: a new size
// or a positive bit rate. A rate of 0 or below is no request.
TEST_F(VpuEncode, SynchronousEncodeReopensOnNewSizeOrPositiveRateOnly) {
  vpu_encode_open_t op{in, nullptr, nullptr, 0, 0};
  enc = vpu_encode_open(&op);
  vpu_encoder_setup_t s{};
  s.bitrate = 800;
  s.gop = 100;
  s.codec = 1;
  enc->setup(enc, s);
  std::vector<uint8_t> buf(VPU_ENCODE_OUT_SIZE);
  int n = 0;
  // True when the call produced only a header: the encoder was (re-)opened.
  auto header_only = [&](int w, int h) {
    block_t* f = frame(w, h, n++);
    uint8_t key = 0;
    int32_t len = -1;
    EXPECT_EQ(enc->encode(enc, w, h, kYUYV, static_cast<uint32_t>(f->phys_addr), &key, buf.data(), &len, 0), 0);
    block_Release(f);
    if (len <= 0) return false;
    for (int t : nal_types(std::vector<uint8_t>(buf.begin(), buf.begin() + len), false))
      if (is_slice(t, false)) return false;
    return true;
  };
  ASSERT_TRUE(header_only(160, 120));
  ASSERT_FALSE(header_only(160, 120));
  struct Case {
    const char* what;
    int w, h;
    bool rate_request;
    int kbps;
    bool reopens;
  };
  const Case cases[] = {
      {"same size", 160, 120, false, 0, false},  {"rate 0", 160, 120, true, 0, false},
      {"negative rate", 160, 120, true, -5, false}, {"new size", 320, 240, false, 0, true},
      {"positive rate", 320, 240, true, 500, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.rate_request) enc->fast_encode(enc, c.kbps);
    EXPECT_EQ(header_only(c.w, c.h), c.reopens);
    EXPECT_FALSE(header_only(c.w, c.h)) << "the request is used up";
  }
}

// Rate control off: the initial quantiser holds the whole stream; on: the
// bit rate rules, bounded by qp_max (60 is out of range and means none).
TEST_F(VpuEncode, RateControlAndQuantiserLimitsReachTheEncoder) {
  struct Case {
    int rc_enable, bitrate, intra_qp, qp_max;
  };
  auto bytes = [&](const Case& c) {
    got.clear();
    vpu_encode_open_t op{in, nullptr, nullptr, 0, 0};
    enc = vpu_encode_open(&op);
    vpu_encoder_setup_t s{};
    s.frame_rate = 25;
    s.bitrate = c.bitrate;
    s.gop = 100;
    s.cpb_size = 10;
    s.rc_enable = c.rc_enable;
    s.intra_qp = c.intra_qp;
    s.qp_max = c.qp_max;
    s.codec = 1;
    enc->setup(enc, s);
    enc->connect(enc, out);
    enc->start(enc);
    feed(320, 240, 0, 16);
    size_t n = 0;
    for (const Out& o : take(16)) n += o.data.size();
    enc->close(enc);
    return n;
  };
  const size_t qp45 = bytes({0, 2000, 45, 51}), qp12 = bytes({0, 2000, 12, 51});
  EXPECT_GT(qp12, qp45 * 3) << "rate control off: qp 12 " << qp12 << " bytes, qp 45 " << qp45;
  const size_t capped = bytes({1, 30, 0, 20}), free_qp = bytes({1, 30, 0, 60});
  EXPECT_GT(capped, free_qp * 3) << "30 kbit/s with qp_max 20: " << capped << " bytes, qp_max 60: " << free_qp;
}

// The crash watch: only a heartbeat that stands still while frames wait.
TEST(VpuStallWatch, RebootOnlyAfterSixStillChecksWithWaitingFrames) {
  struct Case {
    const char* what;
    std::vector<std::pair<int32_t, int>> checks;  // heartbeat, waiting blocks
    int reboot_at;                                 // index of the check that reboots, -1 none
  };
  const std::vector<std::pair<int32_t, int>> seven_still = {{4, 1}, {4, 1}, {4, 1}, {4, 1}, {4, 1}, {4, 1}, {4, 1}};
  const Case cases[] = {
      {"still with waiting frames", seven_still, 6},
      {"never before a first frame", {{0, 3}, {0, 3}, {0, 3}, {0, 3}, {0, 3}, {0, 3}, {0, 3}, {0, 3}}, -1},
      {"empty input resets", {{4, 1}, {4, 1}, {4, 1}, {4, 1}, {4, 0}, {4, 1}, {4, 1}, {4, 1}, {4, 1}}, -1},
      {"progress resets", {{4, 1}, {4, 1}, {4, 1}, {4, 1}, {5, 1}, {5, 1}, {5, 1}, {5, 1}, {5, 1}, {5, 1}, {5, 1}}, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vpu_stall_watch w;
    int at = -1;
    for (size_t i = 0; i < c.checks.size() && at < 0; i++)
      if (w.check(c.checks[i].first, c.checks[i].second)) at = static_cast<int>(i);
    EXPECT_EQ(at, c.reboot_at);
  }
}

}  // namespace
