// Streaming output element in MPEG-TS mode into FIFOs: chunking, the
// transport stream read back by ffprobe, telemetry, packet times, capped
// outputs, use counting; the stream-description datagram.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "clip.h"
#include "stream_out/ff_stream.h"
#include "unit_test_support.h"

namespace {

class FfStream : public ::testing::Test {
 protected:
  void SetUp() override {
    in = block_FifoNew();
    out = block_FifoNew();
  }
  void TearDown() override {
    if (s) {
      while (s) s->close(s);
    }
    block_FifoRelease(in);
    block_FifoRelease(out);
    framemem_remove();
  }
  void open(int telemetry, std::vector<ff_stream_info_t> streams) {
    ff_stream_open_t op{};
    op.use_block_pts = 1;
    op.protocol = FF_PROTOCOL_MPEGTS;
    op.fifo_in = in;
    op.streams = std::move(streams);
    op.telemetry = telemetry;
    op.mux_id = 1;
    s = ff_stream_open(&op);
    ASSERT_NE(s, nullptr);
    s->connect(s, out);
    s->connect(s, out);  // listed once
    s->start(s);
  }
  struct Chunk {
    std::vector<uint8_t> data;
    uint32_t flags;
    int64_t pts;
  };
  // Takes chunks until the output stays empty for 500 ms.
  std::vector<Chunk> chunks() {
    std::vector<Chunk> v;
    while (block_t* b = block_FifoGetTimeout(out, 500)) {
      v.push_back({std::vector<uint8_t>(b->p_buffer, b->p_buffer + b->i_buffer), b->flags, b->pts});
      block_Release(b);
    }
    return v;
  }
  std::string save(const std::vector<Chunk>& v, const std::string& name) {
    std::string f = root.at("/" + name);
    std::ofstream o(f, std::ios::binary);
    for (const Chunk& c : v) o.write(reinterpret_cast<const char*>(c.data.data()), static_cast<std::streamsize>(c.data.size()));
    return f;
  }
  static std::vector<std::string> lines(const std::string& s) {
    std::vector<std::string> v;
    std::istringstream is(s);
    for (std::string l; std::getline(is, l);)
      if (!l.empty()) v.push_back(l);
    return v;
  }

  unit_test::TempRoot root;
  block_fifo_t* in = nullptr;
  block_fifo_t* out = nullptr;
  ff_stream_t* s = nullptr;
};

TEST_F(FfStream, TransportStreamChunksDecodeWithTelemetry) {
  const int w = 320, h = 240;
  std::vector<clip::AU> au = clip::encode(1, w, h, 30, 10);
  ASSERT_EQ(au.size(), 31u);
  // The stream's codec and size come from the first video block.
  open(1, {ff_stream_info_t{0, 0, 0, 0, 0, 0, 0, 0, 0, 0}});
  block_fifo_t* second = block_FifoNew();  // a second reader gets the same chunks
  s->connect(s, second);
  for (const clip::AU& a : au) block_FifoPut(in, clip::block_of(a, 1, w, h));
  std::vector<Chunk> v = chunks();
  ASSERT_FALSE(v.empty());
  std::vector<Chunk> v2;
  while (block_t* b = block_FifoGetTimeout(second, 0)) {
    v2.push_back({std::vector<uint8_t>(b->p_buffer, b->p_buffer + b->i_buffer), b->flags, b->pts});
    block_Release(b);
  }
  s->disconnect(s, second);
  block_FifoRelease(second);
  ASSERT_EQ(v2.size(), v.size());
  for (size_t i = 0; i < v.size(); i++) {
    EXPECT_EQ(v2[i].data, v[i].data) << i;
    EXPECT_EQ(v2[i].flags, v[i].flags) << "chunk " << i << ": each reader sees the key frames";
    EXPECT_EQ(v2[i].pts, v[i].pts) << i;
  }
  int flagged = 0;
  std::string where;
  for (size_t i = 0; i < v.size(); i++) if (v[i].flags) where += std::to_string(i) + " ";
  for (const Chunk& c : v) {
    EXPECT_LE(c.data.size(), 1316u);
    EXPECT_EQ(c.data.size() % 188, 0u);
    EXPECT_EQ(c.data[0], 0x47);
    flagged += c.flags ? 1 : 0;
  }
  // key frames: the first picture after the header, then every GOP start (the
  // header call advanced the GOP position by one)
  EXPECT_EQ(flagged, 4) << "the first chunk of each key frame carries its flag: " << where;
  ff_counters_t cn{};
  s->get_counters(s, &cn);
  EXPECT_EQ(cn.packets, 30);
  EXPECT_EQ(cn.chunks, static_cast<int>(v.size()));
  EXPECT_EQ(cn.n_outputs, 1);

  std::string f = save(v, "out.ts");
  std::vector<std::string> st = lines(clip::run({"ffprobe", "-v", "error", "-show_entries",
                                                 "stream=codec_type,codec_name,width,height", "-of", "csv=p=0", f}));
  // (the program section repeats the streams)
  EXPECT_EQ(std::set<std::string>(st.begin(), st.end()), (std::set<std::string>{"h264,video,320,240", "klv,data"}));
  std::vector<std::string> keys = lines(clip::run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                                   "frame=key_frame", "-of", "csv=p=0", f}));
  ASSERT_EQ(keys.size(), 30u);
  for (size_t i = 0; i < keys.size(); i++) EXPECT_EQ(keys[i].substr(0, 1), (i % 10 == 9 || i == 0) ? "1" : "0") << i;
  std::vector<std::string> klv = lines(clip::run({"ffprobe", "-v", "error", "-select_streams", "d:0", "-show_entries",
                                                  "packet=size,stream_index", "-of", "csv=p=0", f}));
  EXPECT_EQ(klv.size(), 30u) << "one telemetry packet per video packet";
  for (const std::string& k : klv) EXPECT_EQ(k.substr(0, 4), "1,3,") << k;
}

// Raw AAC frames (no ADTS headers) can only be carried with the stream's
// AudioSpecificConfig, which the element derives from rate and channels.
TEST_F(FfStream, RawAacFramesCarriedWithDerivedConfig) {
  const std::string adts = root.at("/tone.aac");
  clip::run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-ac", "2", "-t",
             "1", "-c:a", "aac", "-b:a", "64k", "-f", "adts", adts});
  std::ifstream f(adts, std::ios::binary);
  std::vector<uint8_t> all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::vector<uint8_t>> frames;
  for (size_t i = 0; i + 7 <= all.size();) {
    ASSERT_EQ(all[i], 0xFF);
    const size_t len = static_cast<size_t>((all[i + 3] & 3) << 11 | all[i + 4] << 3 | all[i + 5] >> 5);
    const size_t hdr = (all[i + 1] & 1) ? 7 : 9;
    ASSERT_LE(i + len, all.size());
    frames.emplace_back(all.begin() + static_cast<long>(i + hdr), all.begin() + static_cast<long>(i + len));
    i += len;
  }
  ASSERT_GT(frames.size(), 40u);
  std::vector<clip::AU> au = clip::encode(1, 160, 120, 25, 25);
  open(0, {ff_stream_info_t{0, 0, 160, 120, 1, 0, 0, 0, 0, 0}, ff_stream_info_t{1, 1, 0, 0, 7, 48000, 64000, 2, 2, 1024}});
  block_FifoPut(in, clip::block_of(au[0], 1, 160, 120));  // header block: gives the video format
  size_t v = 1, a = 0;
  while (v < au.size() || a < frames.size()) {
    const int64_t ta = static_cast<int64_t>(a) * 1024 * 1000000 / 48000 + 40000;
    if (v < au.size() && (a >= frames.size() || au[v].pts <= ta)) {
      block_FifoPut(in, clip::block_of(au[v++], 1, 160, 120));
    } else {
      block_t* b = block_Alloc(static_cast<int>(frames[a].size()));
      std::memcpy(b->p_buffer, frames[a].data(), frames[a].size());
      b->i_buffer = static_cast<int32_t>(frames[a].size());
      b->stream_type = 1;
      b->stream_id = 1;
      b->pts = ta;
      block_FifoPut(in, b);
      a++;
    }
  }
  std::string file = save(chunks(), "av.ts");
  std::vector<std::string> st = lines(clip::run({"ffprobe", "-v", "error", "-select_streams", "a:0", "-count_frames",
                                                 "-show_entries", "stream=codec_name,sample_rate,channels,nb_read_frames",
                                                 "-of", "csv=p=0", file}));
  ASSERT_FALSE(st.empty());
  // Every frame decodes but the last: the muxer holds the last audio PES
  // open until more audio comes, and the element writes no trailer.
  EXPECT_EQ(st[0], "aac,48000,2," + std::to_string(frames.size() - 1));
}

// Packets with the same time go out at t and t + 1; chunks carry the time
// of their packet in 1/90000 s.
TEST_F(FfStream, EqualTimesAreRaisedByOne) {
  std::vector<clip::AU> au = clip::encode(1, 160, 120, 3, 0);
  ASSERT_EQ(au.size(), 4u);
  au[2].pts = au[1].pts;
  open(0, {ff_stream_info_t{0, 0, 160, 120, 1, 0, 0, 0, 0, 0}});
  for (const clip::AU& a : au) block_FifoPut(in, clip::block_of(a, 1, 160, 120));
  std::set<int64_t> times;
  for (const Chunk& c : chunks()) times.insert(c.pts);
  const int64_t t1 = au[1].pts * 9 / 100, t3 = au[3].pts * 9 / 100;
  EXPECT_EQ(times, (std::set<int64_t>{t1, t1 + 1, t3}));
}

// An output that nobody empties stops growing; the rest is dropped and counted.
TEST_F(FfStream, UnreadOutputIsCapped) {
  open(0, {ff_stream_info_t{2, 3, 0, 0, 20, 0, 0, 0, 0, 0}});
  block_fifo_t* second = block_FifoNew();
  s->connect(s, second);
  std::vector<uint8_t> payload(65536, 0x42);
  for (int n = 0; n < 300; n++) {
    block_t* b = block_Alloc(static_cast<int>(payload.size()));
    std::memcpy(b->p_buffer, payload.data(), payload.size());
    b->i_buffer = static_cast<int32_t>(payload.size());
    b->stream_type = 3;
    b->stream_id = 2;
    b->pts = n * 40000LL;
    block_FifoPut(in, b);
    while (block_t* c = block_FifoGetTimeout(out, 0)) block_Release(c);  // the first output is read
  }
  uint64_t end = OS_GetMHClock() + 20000000;
  while (block_FifoCount(in) > 0 && OS_GetMHClock() < end) {
    while (block_t* c = block_FifoGetTimeout(out, 10)) block_Release(c);
  }
  OS_MSleep(200);
  EXPECT_LE(block_FifoSize(second), FF_STREAM_OUTPUT_CAP);
  EXPECT_GT(block_FifoSize(second), FF_STREAM_OUTPUT_CAP - 2000);
  EXPECT_GT(ff_stream_dropped(s), 0u);
  ff_status_t st{};
  s->status(s, st);
  EXPECT_EQ(st.n_outputs, 2);
  s->disconnect(s, second);
  s->close(s);
  block_FifoRelease(second);
}

TEST_F(FfStream, UsesAreCountedAndStatusWithoutOutputs) {
  ff_stream_open_t op{};
  op.fifo_in = in;
  op.streams = {ff_stream_info_t{0, 0, 160, 120, 1, 0, 0, 0, 0, 0}};
  s = ff_stream_open(&op);
  ff_status_t st{7, 99, 5};
  block_FifoPut(in, block_Alloc(10));
  EXPECT_EQ(s->status(s, st), 0);
  EXPECT_EQ(st.in_count, 1);
  EXPECT_EQ(st.out_count, 99) << "left as it was without an output";
  EXPECT_EQ(st.n_outputs, 0);
  s->start(s);
  s->start(s);
  s->close(s);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->is_running(s), 1);
  s->stop(s);
  EXPECT_EQ(s->is_running(s), 0);
  s->stop(s);  // not below zero
  s->start(s);
  EXPECT_EQ(s->is_running(s), 1);
  s->close(s);
  EXPECT_EQ(s, nullptr);
  ff_stream_t* none = nullptr;
  EXPECT_EQ(ff_stream_open(nullptr), nullptr);
  none = nullptr;
  s = none;
}

TEST(FfStreamDescription, Datagram) {
  struct Case {
    const char* what;
    std::vector<ff_stream_info_t> streams;
    int port;
    std::vector<uint8_t> want;
  };
  const Case cases[] = {
      {"H.264 only", {{0, 0, 1280, 720, 1, 0, 0, 0, 0, 0}}, 5000, {0x01, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x88, 0x13}},
      {"H.265, AAC, KLV",
       {{0, 0, 1280, 720, 4, 0, 0, 0, 0, 0}, {1, 1, 0, 0, 7, 48000, 64000, 2, 2, 1024}, {2, 3, 0, 0, 20, 0, 0, 0, 0, 0}},
       6000,
       {0x07, 0x08, 0x14, 0x00, 0xFA, 0x00, 0x00, 0x80, 0xBB, 0x00, 0x00, 0x02, 0x70, 0x17}},
      {"MJPEG, G.711, other data",
       {{0, 0, 640, 480, 3, 0, 0, 0, 0, 0}, {1, 1, 0, 0, 1, 8000, 64000, 1, 1, 160}, {2, 2, 0, 0, 5, 0, 0, 0, 0, 0}},
       1234,
       {0x07, 0x15, 0x00, 0x00, 0xFA, 0x00, 0x00, 0x40, 0x1F, 0x00, 0x00, 0x01, 0xD2, 0x04}},
      {"other video codec, audio codec 9", {{0, 0, 1, 1, 27, 0, 0, 0, 0, 0}, {1, 1, 0, 0, 9, 16000, 32000, 1, 2, 1}}, 2,
       {0x03, 0x01, 0x00, 0x00, 0x7D, 0x00, 0x00, 0x80, 0x3E, 0x00, 0x00, 0x01, 0x02, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint8_t d[14];
    ff_stream_describe(c.streams, c.port, d);
    EXPECT_EQ(std::vector<uint8_t>(d, d + 14), c.want);
  }
}

}  // namespace
