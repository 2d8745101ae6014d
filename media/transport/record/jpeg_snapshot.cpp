// JPEG snapshot of one frame (see jpeg_snapshot.h).
#include "record/jpeg_snapshot.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

#include "cmd_runner.h"
#include "systemlog.h"
#include "record/ts_writer.h"

namespace {

// BGR picture of the frame, or empty for an unsupported format.
cv::Mat to_bgr(const uint8_t* pixels, int w, int h, uint32_t fourcc) {
  cv::Mat bgr;
  auto* p = const_cast<uint8_t*>(pixels);
  if (fourcc == snapshot_fourcc('Y', 'V', '1', '2')) {
    cv::cvtColor(cv::Mat(h * 3 / 2, w, CV_8UC1, p), bgr, cv::COLOR_YUV2BGR_YV12);
  } else if (fourcc == snapshot_fourcc('Y', 'U', '1', '2')) {
    cv::cvtColor(cv::Mat(h * 3 / 2, w, CV_8UC1, p), bgr, cv::COLOR_YUV2BGR_I420);
  } else if (fourcc == snapshot_fourcc('N', 'V', '1', '2')) {
    cv::cvtColor(cv::Mat(h * 3 / 2, w, CV_8UC1, p), bgr, cv::COLOR_YUV2BGR_NV12);
  } else if (fourcc == snapshot_fourcc('Y', 'U', 'Y', 'V')) {
    cv::cvtColor(cv::Mat(h, w, CV_8UC2, p), bgr, cv::COLOR_YUV2BGR_YUY2);
  } else if (fourcc == snapshot_fourcc('V', 'Y', 'U', 'Y')) {
    // V Y U Y: swap the chroma bytes to U Y V Y, which the converter knows.
    cv::Mat uyvy(h, w, CV_8UC2);
    const size_t n = (size_t)w * (size_t)h * 2;
    uint8_t* d = uyvy.data;
    for (size_t i = 0; i + 3 < n; i += 4) {
      d[i] = pixels[i + 2];
      d[i + 1] = pixels[i + 1];
      d[i + 2] = pixels[i];
      d[i + 3] = pixels[i + 3];
    }
    cv::cvtColor(uyvy, bgr, cv::COLOR_YUV2BGR_UYVY);
  }
  return bgr;
}

}  // namespace

int snapshot_save_jpeg(const uint8_t* pixels, int width, int height, uint32_t fourcc, const snapshot_target_t& t) {
  if (!pixels || width <= 0 || height <= 0 || (width & 1) || (height & 1) || t.path.empty()) return -1;
  std::vector<uchar> jpeg;
  try {
    cv::Mat bgr = to_bgr(pixels, width, height, fourcc);
    if (bgr.empty()) {
      std::fprintf(stderr, "%s.%d Unsupported format: 0x%x\n", __FUNCTION__, __LINE__, fourcc);
      return -1;
    }
    if (!cv::imencode(".jpg", bgr, jpeg, {cv::IMWRITE_JPEG_QUALITY, 90})) return -1;
  } catch (const std::exception& e) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d %s\n\r", __FUNCTION__, __LINE__, e.what());
    return -1;
  }
  if (!t.encrypt) {
    FILE* f = std::fopen(t.path.c_str(), "wb");
    if (!f) {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d cannot open %s\n\r", __FUNCTION__, __LINE__, t.path.c_str());
      return -2;
    }
    bool ok = std::fwrite(jpeg.data(), 1, jpeg.size(), f) == jpeg.size();
    ok = std::fclose(f) == 0 && ok;
    cmdr_opts q;
    q.flags = CMDR_QUIET;
    cmdr_run({"sync"}, q);
    return ok ? 0 : -2;
  }
  if (t.key_path.size() >= (size_t)ACCESS_KEY_LEN) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d key path too long\n\r", __FUNCTION__, __LINE__);
    return -2;
  }
  access_t* a = static_cast<access_t*>(std::calloc(1, sizeof(access_t)));
  if (!a) return -2;
  a->encrypt_enable = 1;
  std::snprintf(a->key_path, sizeof a->key_path, "%s", t.key_path.c_str());
  a->buffer_size = 4096;
  a->file_type = RECORD_FILE_JPEG;
  int rc = -2;
  if (file_io_open(a, t.path.c_str(), 0, 2, 0) != 0) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d cannot open the encrypted snapshot %s\n\r", __FUNCTION__, __LINE__,
                    t.path.c_str());
  } else {
    systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d jpg buff-size(%d) \n\r", __FUNCTION__, __LINE__, (int)jpeg.size());
    rc = file_io_write(a, jpeg.data(), (uint32_t)jpeg.size()) == 0 ? 0 : -2;
  }
  file_io_close(a, 1);
  std::free(a);
  return rc;
}
