// Diagnostics of the AI encode stage: the file source (a media file made by
// the ffmpeg command line, decoded into the stage's input and compared with
// ffmpeg's own decode), the raw frame writers, and the image copy, channel
// split and image saves on the vision graph library.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ai_encode/ai_diag.h"
#include "ai_encode/ai_encode.h"
#include "block.h"
#include "cmd_runner.h"
#include "framemem.h"
#include "unit_test_support.h"

namespace {

// A file that cannot be opened gives an empty vector instead of an error, so callers notice it
// through their size or content checks.
std::vector<uint8_t> read_file(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// ---- file source ----

constexpr int kW = 320, kH = 240, kFrames = 12;

// Luma PSNR of a picture against a reference luma plane.
double luma_psnr(const uint8_t* y, const uint8_t* ref, int w, int h) {
  // Both planes are read as w * h consecutive bytes, so rows must be packed without padding.
  double se = 0;
  for (int i = 0; i < w * h; ++i) {
    const double d = double(y[i]) - double(ref[i]);
    se += d * d;
  }
  const double mse = se / (w * h);
  // Identical planes would divide by zero, so they get a fixed 99. Otherwise a mean squared error
  // of 20 gives 10 * log10(65025 / 20), about 35.1 dB.
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// Each test gets an open stage whose input FIFO belongs to the fixture. The source is handed the
// stage, and the test looks at the other end, taking or counting blocks in in_.
class AiFileSource : public testing::Test {
 protected:
  void SetUp() override {
    // Skipping here leaves stage_ null and the test body does not run, but TearDown still does.
    if (!unit_test::have_tool("ffmpeg")) GTEST_SKIP() << "ffmpeg is missing";
    ASSERT_EQ(framemem_open(), 0);
    in_ = block_FifoNew();
    ai_encode_open_t o{};
    o.stream_id = 1;
    std::snprintf(o.dst_addr, sizeof o.dst_addr, "127.0.0.1");
    o.dst_port = 9;
    o.fifo_in = in_;
    stage_ = ai_encode_open(&o);
    ASSERT_NE(stage_, nullptr);
  }
  void TearDown() override {
    // The stage goes first because it was opened with a pointer to in_. Frame memory closes last,
    // since blocks in the FIFO refer to it by physical address.
    if (stage_) stage_->aiclose(stage_);
    block_FifoRelease(in_);
    framemem_close();
  }
  unit_test::TempRoot root_;
  block_fifo_t* in_ = nullptr;
  ai_encode_t* stage_ = nullptr;
};

// Every picture of the file's first video stream (and nothing of its other
// streams) reaches the stage's input, in order, decoded as ffmpeg decodes
// it, and the source returns at the end of the file.
TEST_F(AiFileSource, DecodesTheFilesVideoIntoTheStagesInput) {
  // Twelve frames at 25 per second last 0.48 s, so the frame limit and the time limit in the
  // command below agree, and the audio ends with the video.
  const std::string clip = root_.at("/clip.ts"), ref_path = root_.at("/ref.yuv");
  // The first video stream, a second one of another picture, and audio.
  ASSERT_EQ(cmdr_run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-f",
                      "lavfi", "-i", "smptebars=size=320x240:rate=25", "-f", "lavfi", "-i",
                      "sine=frequency=440:sample_rate=48000", "-map", "0:v", "-map", "1:v", "-map", "2:a",
                      "-frames:v", std::to_string(kFrames), "-t", "0.48", "-c:v", "libx264", "-preset", "ultrafast",
                      "-bf", "0", "-pix_fmt", "yuv420p", "-c:a", "aac", clip}),
            0);
  // The map option picks only the first video stream, so a source that played the second one would
  // match none of these reference pictures well.
  ASSERT_EQ(cmdr_run({"ffmpeg", "-v", "error", "-y", "-i", clip, "-map", "0:v:0", "-f", "rawvideo", "-pix_fmt",
                      "nv12", ref_path}),
            0);
  const std::vector<uint8_t> ref = read_file(ref_path);
  // NV12 has a full luma plane plus half as many chroma bytes: 320 * 240 * 3 / 2 = 115200 bytes a
  // picture, with the luma first.
  const size_t frame_bytes = size_t(kW) * kH * 3 / 2;
  ASSERT_EQ(ref.size(), frame_bytes * kFrames);

  // The value 1 means the source is still running, as the tests expect only 0 or -1 from it. It is
  // atomic because the source thread writes it while the loop below reads it.
  std::atomic<int> result{1};
  // The source runs on its own thread so that the loop can take pictures out of the FIFO while
  // decoding goes on.
  std::thread source([&] { result = ai_encode_file_source(stage_, clip.c_str()); });
  std::vector<int> order;
  bool done = false;
  while (!done) {
    block_t* f = block_FifoGetTimeout(in_, 100);
    if (!f) {
      // An empty FIFO alone does not end the loop, since the source may just be slow; its result
      // must have changed as well.
      done = result != 1;
      continue;
    }
    ASSERT_EQ(f->width, kW);
    ASSERT_EQ(f->height, kH);
    // The block carries a physical address, which has to be translated before the test can read
    // the pixels.
    const auto* y = static_cast<const uint8_t*>(framemem_phys_to_virt(static_cast<uint32_t>(f->phys_addr), frame_bytes));
    ASSERT_NE(y, nullptr);
    // The received picture is matched against all twelve references and the index of the closest
    // is recorded. Lost, repeated or swapped pictures then show up in order, which a comparison
    // with the expected picture alone would not explain.
    int best = -1;
    double best_psnr = 0;
    for (int k = 0; k < kFrames; ++k) {
      const double p = luma_psnr(y, ref.data() + frame_bytes * k, kW, kH);
      if (p > best_psnr) best_psnr = p, best = k;
    }
    // 35 dB corresponds to a mean squared error of about 20.6, so small decoder differences pass
    // while a wrong picture should not.
    EXPECT_GE(best_psnr, 35.0) << "picture " << order.size();
    order.push_back(best);
    // The block is given back only after the last read through y, which must not be used from here
    // on.
    block_Release(f);
  }
  source.join();
  EXPECT_EQ(result, 0);
  // The count is asserted first, so the index check below runs only on a complete sequence.
  ASSERT_EQ(order.size(), size_t(kFrames)) << "pictures of the file were lost";
  for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], static_cast<int>(i)) << "picture " << i;
}

// Files that cannot be played give -1 and put nothing into the stage.
TEST_F(AiFileSource, RefusesWhatItCannotPlay) {
  // This file exists and holds a playable tone, so it reaches a different refusal from the missing
  // file: there is media, but no video stream in it.
  const std::string audio = root_.at("/tone.ts");
  ASSERT_EQ(cmdr_run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
                      "-t", "0.5", "-c:a", "mp2", audio}),
            0);
  const struct {
    const char* what;
    std::string path;
  } rows[] = {{"missing file", root_.at("/none.clip")}, {"no video stream", audio}};
  for (const auto& r : rows) {
    EXPECT_EQ(ai_encode_file_source(stage_, r.path.c_str()), -1) << r.what;
    // Counting after each row ties a stray block to the input that caused it.
    EXPECT_EQ(block_FifoCount(in_), 0) << r.what;
  }
  EXPECT_EQ(ai_encode_file_source(nullptr, audio.c_str()), -1);
  EXPECT_EQ(ai_encode_file_source(stage_, nullptr), -1);
}

// ---- raw frame writers ----

class failing_buf : public std::streambuf {
 protected:
  // Refusing both single characters and bulk writes makes any output through the stream fail,
  // whichever way a writer sends its bytes.
  int_type overflow(int_type) override { return traits_type::eof(); }
  std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

TEST(AiDiag, RawFrameWritersWriteRowsWithoutTheStridePadding) {
  // 4 x 3 pixels of three bytes in rows of 16 bytes (4 bytes padding).
  std::vector<uint8_t> buf(16 * 3, 0xEE);
  // Each pixel byte holds its own buffer offset, at most 2 * 16 + 11 = 43, while the padding stays
  // 0xEE. A padding byte in the output is therefore easy to recognise.
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 12; ++x) buf[size_t(y * 16 + x)] = uint8_t(y * 16 + x);
  // Both writers share one signature and get the same buffer, width, height and stride. Only the
  // bytes taken from each row differ: 4 pixels * 3 = 12, or 4 for one channel.
  const struct {
    const char* what;
    bool (*fn)(std::ostream&, const uint8_t*, int, int, int);
    int row_bytes;
  } rows[] = {{"three bytes a pixel", write_raw_frame, 12}, {"one channel", write_raw_frame_one_channle, 4}};
  for (const auto& r : rows) {
    std::ostringstream out;
    EXPECT_TRUE(r.fn(out, buf.data(), 4, 3, 16)) << r.what;
    std::string want;
    // The expected rows start at offsets 0, 16 and 32, giving 36 bytes in total for the first
    // writer and 12 for the second.
    for (int y = 0; y < 3; ++y) want.append(reinterpret_cast<const char*>(buf.data() + y * 16), size_t(r.row_bytes));
    EXPECT_EQ(out.str(), want) << r.what;
    failing_buf fb;
    std::ostream bad(&fb);
    // With valid pixels and a dead stream, false can only come from the writer noticing the failed
    // output.
    EXPECT_FALSE(r.fn(bad, buf.data(), 4, 3, 16)) << r.what;
  }
}

// ---- vision graph diagnostics ----

class AiDiagVx : public testing::Test {
 protected:
  void SetUp() override { ctx_ = vxCreateContext(); }
  // Images are released before the context they were created from.
  void TearDown() override {
    for (vx_image& i : images_) vxReleaseImage(&i);
    vxReleaseContext(&ctx_);
  }
  // The fixture keeps the handle and releases it in TearDown, so tests must not release what they
  // get here.
  vx_image image(vx_uint32 w, vx_uint32 h, vx_df_image f) {
    images_.push_back(vxCreateImage(ctx_, w, h, f));
    return images_.back();
  }
  // Writes `fill(x, y, c)` into every byte of an image through a mapping.
  template <class F>
  void fill(vx_image img, vx_uint32 w, vx_uint32 h, int bpp, F fn) {
    vx_rectangle_t r{0, 0, w, h};
    vx_map_id id = 0;
    vx_imagepatch_addressing_t a{};
    void* p = nullptr;
    // A write-only mapping does not promise the old contents, so the loops below set every byte of
    // every pixel. The address arithmetic uses the strides reported by the mapping, because the
    // library chooses the row layout.
    ASSERT_EQ(vxMapImagePatch(img, &r, 0, &id, &a, &p, VX_WRITE_ONLY, VX_MEMORY_TYPE_HOST, VX_NOGAP_X), VX_SUCCESS);
    for (vx_uint32 y = 0; y < h; ++y)
      for (vx_uint32 x = 0; x < w; ++x)
        for (int c = 0; c < bpp; ++c)
          static_cast<uint8_t*>(p)[y * vx_uint32(a.stride_y) + x * vx_uint32(a.stride_x) + vx_uint32(c)] = fn(x, y, c);
    ASSERT_EQ(vxUnmapImagePatch(img, id), VX_SUCCESS);
  }
  // The result is packed, w * h * bpp bytes without row padding, so it can be compared directly
  // with a saved file. A failed mapping gives an empty vector, which some tests use as a probe.
  std::vector<uint8_t> bytes(vx_image img, vx_uint32 w, vx_uint32 h, int bpp) {
    vx_rectangle_t r{0, 0, w, h};
    vx_map_id id = 0;
    vx_imagepatch_addressing_t a{};
    void* p = nullptr;
    std::vector<uint8_t> out;
    if (vxMapImagePatch(img, &r, 0, &id, &a, &p, VX_READ_ONLY, VX_MEMORY_TYPE_HOST, VX_NOGAP_X) != VX_SUCCESS)
      return out;
    for (vx_uint32 y = 0; y < h; ++y)
      for (vx_uint32 x = 0; x < w; ++x)
        for (int c = 0; c < bpp; ++c)
          out.push_back(static_cast<uint8_t*>(p)[y * vx_uint32(a.stride_y) + x * vx_uint32(a.stride_x) + vx_uint32(c)]);
    // Every successful mapping needs its unmap, or the image would stay mapped for later calls.
    vxUnmapImagePatch(img, id);
    return out;
  }
  vx_context ctx_ = nullptr;
  std::vector<vx_image> images_;
  unit_test::TempRoot root_;
};

TEST_F(AiDiagVx, CopyImageWithGraph) {
  vx_image src = image(40, 30, VX_DF_IMAGE_U8), dst = image(40, 30, VX_DF_IMAGE_U8);
  vx_image wide = image(41, 30, VX_DF_IMAGE_U8), rgb = image(40, 30, VX_DF_IMAGE_RGB);
  // Values wrap at 256: the last pixel is 39 * 7 + 29 * 3 = 360, stored as 104.
  fill(src, 40, 30, 1, [](vx_uint32 x, vx_uint32 y, int) { return uint8_t(x * 7 + y * 3); });
  ASSERT_EQ(copy_image_with_graph(ctx_, src, dst), VX_SUCCESS);
  EXPECT_EQ(bytes(dst, 40, 30, 1), bytes(src, 40, 30, 1));
  // Refused copies leave the destination as it was.
  const std::vector<uint8_t> before = bytes(wide, 41, 30, 1);
  // The third row pairs the same mismatched images as the first but without a context, and expects
  // the resource error. That fixes the order of the checks: a missing graph is reported ahead of a
  // size mismatch.
  const struct {
    const char* what;
    vx_context ctx;
    vx_image from, to;
    vx_status want;
  } rows[] = {{"other size", ctx_, src, wide, VX_ERROR_INVALID_DIMENSION},
              {"other format", ctx_, src, rgb, VX_ERROR_INVALID_FORMAT},
              {"no context: no graph", nullptr, src, wide, VX_ERROR_NO_RESOURCES},
              {"no source: no node", ctx_, nullptr, wide, VX_ERROR_NO_RESOURCES}};
  for (const auto& r : rows) EXPECT_EQ(copy_image_with_graph(r.ctx, r.from, r.to), r.want) << r.what;
  EXPECT_EQ(bytes(wide, 41, 30, 1), before);
}

TEST_F(AiDiagVx, ExtractChannelsSplitsEveryPixel) {
  constexpr vx_uint32 w = 33, h = 17;
  vx_image rgb = image(w, h, VX_DF_IMAGE_RGB);
  vx_image c[3] = {image(w, h, VX_DF_IMAGE_U8), image(w, h, VX_DF_IMAGE_U8), image(w, h, VX_DF_IMAGE_U8)};
  // Channels lie 80 apart, so swapped planes differ at every pixel: at x = 1, y = 1 the three
  // values are 16, 96 and 176.
  auto value = [](vx_uint32 x, vx_uint32 y, int ch) { return uint8_t(x * 5 + y * 11 + vx_uint32(ch) * 80); };
  fill(rgb, w, h, 3, value);
  ASSERT_EQ(extract_channels(rgb, c[0], c[1], c[2], w, h), VX_SUCCESS);
  for (int ch = 0; ch < 3; ++ch) {
    const std::vector<uint8_t> got = bytes(c[ch], w, h, 1);
    // This must hold before the loops index got, which is empty if the mapping failed.
    ASSERT_EQ(got.size(), size_t(w * h));
    for (vx_uint32 y = 0; y < h; ++y)
      for (vx_uint32 x = 0; x < w; ++x) ASSERT_EQ(got[y * w + x], value(x, y, ch)) << ch << " " << x << "," << y;
  }
  // A plane that cannot be mapped (here: the same image twice) fails the
  // split and leaves no image mapped.
  EXPECT_NE(extract_channels(rgb, c[0], c[0], c[2], w, h), VX_SUCCESS);
  // Width 34 reaches one column beyond the 33 pixel image, so the mapping is refused.
  EXPECT_NE(extract_channels(rgb, c[0], c[1], c[2], w + 1, h), VX_SUCCESS);
  // Mapping a single pixel is the probe here: an empty result means the image could not be mapped
  // again.
  for (vx_image i : {rgb, c[0], c[1], c[2]}) EXPECT_FALSE(bytes(i, 1, 1, 1).empty()) << "left mapped";
}

TEST_F(AiDiagVx, SavesWriteTheImageRowsOrSayWhyNot) {
  constexpr vx_uint32 w = 9, h = 5;
  vx_image gray = image(w, h, VX_DF_IMAGE_U8), rgb = image(w, h, VX_DF_IMAGE_RGB);
  // Each byte equals its position in the packed file, 0 to 44 here and 0 to 134 for the RGB image
  // below, so a shifted or missing row is visible.
  fill(gray, w, h, 1, [](vx_uint32 x, vx_uint32 y, int) { return uint8_t(x + y * 9); });
  fill(rgb, w, h, 3, [](vx_uint32 x, vx_uint32 y, int c) { return uint8_t(x * 3 + y * 27 + vx_uint32(c)); });
  const struct {
    const char* what;
    bool (*fn)(vx_image, vx_uint32, vx_uint32, const std::string&);
    vx_image img;
    int bpp;
    const char *saved, *map_failed;
  } rows[] = {
      {"channel", save_channel_to_file, gray, 1, "Saved channel to: ", "Failed to map image patch for saving: "},
      {"channel p", save_channel_to_file_p, gray, 1, "Channel saved to: ", "Failed to map image patch for channel: "},
      {"rgb", save_rgb_frame, rgb, 3, "RGB frame saved to: ", "Failed to map RGB image patch for saving."},
  };
  for (const auto& r : rows) {
    const std::string path = root_.at(std::string("/") + r.what + ".raw");
    // Capturing starts just before the call and ends right after it, so the text compared is what
    // the save printed.
    testing::internal::CaptureStdout();
    EXPECT_TRUE(r.fn(r.img, w, h, path)) << r.what;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), r.saved + path + "\n") << r.what;
    EXPECT_EQ(read_file(path), bytes(r.img, w, h, r.bpp)) << r.what;

    // The parent directory does not exist, so opening fails although the image itself is fine.
    const std::string nowhere = root_.at("/no/such/dir/x.raw");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(r.fn(r.img, w, h, nowhere)) << r.what;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to open file: " + nowhere + "\n") << r.what;

    testing::internal::CaptureStderr();
    // Now the path is good and the width is one too large, which leaves the mapping as the reason
    // for failure.
    EXPECT_FALSE(r.fn(r.img, w + 1, h, path)) << r.what;
    // Searching only at position 0 makes this a prefix test, so anything printed after the fixed
    // text is left open.
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind(r.map_failed, 0), 0u) << r.what;
    // The save has to map the image before it opens the file, because opening for output would
    // already empty the earlier one.
    EXPECT_EQ(read_file(path), bytes(r.img, w, h, r.bpp)) << r.what << ": the earlier file stays";
  }
}

}  // namespace
