// JPEG snapshots of frames in every accepted layout: the picture read back
// must show the source's colours where the source had them.
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstring>
#include <string>
#include <vector>

#include "cmd_runner.h"
#include "crypto/crypto_funcs.h"
#include "record/jpeg_snapshot.h"
#include "ts_fixture.h"
#include "unit_test_support.h"

namespace {

using namespace rec_test;

constexpr int W = 320, H = 240;

// Four coloured quadrants on a grey frame.
cv::Mat pattern() {
  cv::Mat m(H, W, CV_8UC3, cv::Scalar(128, 128, 128));
  m(cv::Rect(0, 0, W / 2, H / 2)).setTo(cv::Scalar(0, 0, 255));      // red (BGR)
  m(cv::Rect(W / 2, 0, W / 2, H / 2)).setTo(cv::Scalar(0, 255, 0));  // green
  m(cv::Rect(0, H / 2, W / 2, H / 2)).setTo(cv::Scalar(255, 0, 0));  // blue
  m(cv::Rect(W / 2, H / 2, W / 2, H / 2)).setTo(cv::Scalar(0, 255, 255));  // yellow
  return m;
}

// The frame in the given layout, made from planar I420.
std::vector<uint8_t> frame_in(uint32_t fourcc, const cv::Mat& bgr) {
  cv::Mat i420;
  cv::cvtColor(bgr, i420, cv::COLOR_BGR2YUV_I420);
  const uint8_t* y = i420.data;
  const uint8_t* u = y + W * H;
  const uint8_t* v = u + W * H / 4;
  std::vector<uint8_t> out;
  if (fourcc == snapshot_fourcc('Y', 'U', '1', '2')) {
    out.assign(i420.data, i420.data + W * H * 3 / 2);
  } else if (fourcc == snapshot_fourcc('Y', 'V', '1', '2')) {
    out.assign(y, y + W * H);
    out.insert(out.end(), v, v + W * H / 4);
    out.insert(out.end(), u, u + W * H / 4);
  } else if (fourcc == snapshot_fourcc('N', 'V', '1', '2')) {
    out.assign(y, y + W * H);
    for (int i = 0; i < W * H / 4; i++) {
      out.push_back(u[i]);
      out.push_back(v[i]);
    }
  } else {
    bool vyuy = fourcc == snapshot_fourcc('V', 'Y', 'U', 'Y');
    for (int r = 0; r < H; r++)
      for (int c = 0; c < W; c += 2) {
        uint8_t y0 = y[r * W + c], y1 = y[r * W + c + 1];
        uint8_t cu = u[(r / 2) * (W / 2) + c / 2], cv_ = v[(r / 2) * (W / 2) + c / 2];
        if (vyuy)
          out.insert(out.end(), {cv_, y0, cu, y1});
        else
          out.insert(out.end(), {y0, cu, y1, cv_});
      }
  }
  return out;
}

void expect_colours(const cv::Mat& got, const std::string& what) {
  ASSERT_EQ(got.cols, W) << what;
  ASSERT_EQ(got.rows, H) << what;
  cv::Mat want = pattern();
  for (cv::Point p : {cv::Point(W / 4, H / 4), cv::Point(3 * W / 4, H / 4), cv::Point(W / 4, 3 * H / 4),
                      cv::Point(3 * W / 4, 3 * H / 4)}) {
    cv::Vec3b g = got.at<cv::Vec3b>(p), w = want.at<cv::Vec3b>(p);
    for (int k = 0; k < 3; k++) EXPECT_NEAR(g[k], w[k], 40) << what << " at " << p << " channel " << k;
  }
}

TEST(JpegSnapshot, EveryLayoutKeepsItsColours) {
  unit_test::TempRoot root;
  for (const char* f : {"YU12", "YV12", "NV12", "YUYV", "VYUY"}) {
    uint32_t cc = snapshot_fourcc(f[0], f[1], f[2], f[3]);
    std::vector<uint8_t> frame = frame_in(cc, pattern());
    snapshot_target_t t;
    t.path = root.path() + "/" + f + ".jpeg";
    ASSERT_EQ(snapshot_save_jpeg(frame.data(), W, H, cc, t), 0) << f;
    expect_colours(cv::imread(t.path, cv::IMREAD_COLOR), f);
    std::string out;
    cmdr_opts o;
    o.flags = CMDR_CAPTURE | CMDR_DISCARD_ERR;
    o.out = &out;
    ASSERT_EQ(cmdr_run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0",
                        t.path},
                       o),
              0);
    EXPECT_EQ(out.substr(0, out.find('\n')), "mjpeg," + std::to_string(W) + "," + std::to_string(H)) << f;
  }
}

TEST(JpegSnapshot, RefusedFramesAndUnwritableFiles) {
  unit_test::TempRoot root;
  std::vector<uint8_t> frame = frame_in(snapshot_fourcc('N', 'V', '1', '2'), pattern());
  snapshot_target_t t;
  t.path = root.path() + "/grey.jpeg";
  EXPECT_EQ(snapshot_save_jpeg(frame.data(), W, H, snapshot_fourcc('G', 'R', 'E', 'Y'), t), -1);
  EXPECT_FALSE(file_exists(t.path));
  EXPECT_EQ(snapshot_save_jpeg(frame.data(), W + 1, H, snapshot_fourcc('N', 'V', '1', '2'), t), -1);
  t.path = root.path() + "/no/such/dir/x.jpeg";
  EXPECT_EQ(snapshot_save_jpeg(frame.data(), W, H, snapshot_fourcc('N', 'V', '1', '2'), t), -2);
}

TEST(JpegSnapshot, EncryptedThroughTheRecordingWriter) {
  unit_test::LoopImage img(32);
  if (!img.ok()) GTEST_SKIP() << img.why();
  unit_test::TempRoot keys;
  std::string priv = keys.path() + "/priv.pem", pub = keys.path() + "/pub.pem";
  cmdr_opts q;
  q.flags = CMDR_QUIET;
  ASSERT_EQ(cmdr_run({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", priv}, q),
            0);
  ASSERT_EQ(cmdr_run({"openssl", "pkey", "-in", priv, "-pubout", "-out", pub}, q), 0);
  std::vector<uint8_t> frame = frame_in(snapshot_fourcc('Y', 'U', 'Y', 'V'), pattern());
  snapshot_target_t t;
  t.path = img.mountpoint() + "/snap.jpeg";
  t.encrypt = true;
  t.key_path = pub;
  ASSERT_EQ(snapshot_save_jpeg(frame.data(), W, H, snapshot_fourcc('Y', 'U', 'Y', 'V'), t), 0);
  std::string file = read_file(t.path);
  ASSERT_GT(file.size(), 4096u);
  ASSERT_EQ(file.size() % 4096, 0u);
  FILE* f = std::fopen(priv.c_str(), "r");
  ASSERT_NE(f, nullptr);
  EVP_PKEY* pk = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  ASSERT_NE(pk, nullptr);
  unsigned char hdr[256];
  ASSERT_EQ(rsaDecryptHeader(reinterpret_cast<const unsigned char*>(file.data()), 256, pk, hdr), 120);
  EVP_PKEY_free(pk);
  std::vector<uchar> plain;
  std::vector<unsigned char> out(4096 + 16);
  for (size_t off = 4096; off < file.size(); off += 4096) {
    int n = aesDecrypt(reinterpret_cast<const unsigned char*>(file.data() + off), 4096, hdr, hdr + 32, out.data());
    ASSERT_EQ(n, 4080);
    plain.insert(plain.end(), out.begin(), out.begin() + n);
  }
  expect_colours(cv::imdecode(plain, cv::IMREAD_COLOR), "encrypted");
}

}  // namespace
