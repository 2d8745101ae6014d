// TRVX video path per 1920x1080 frame: UYVY -> RGBA input conversion, the
// copies for both drawing paths, both overlays drawn (texts, reticle,
// rectangles, one picture) and both RGBA -> YUYV output conversions, against
// ffmpeg doing UYVY -> RGBA -> YUYV with drawbox filters on the same rawvideo
// frames in the same run. Prints frames per second of each and the ratio.
//   trvx_overlay_bench [frames]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "cmd_runner.h"
#include "framemem.h"
#include "kyb_overlay.h"
#include "kyb_shared.h"

namespace {

constexpr int W = 1920, H = 1080;

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::vector<uint8_t> overlay_command() {
  std::vector<overlay_object_t> objs;
  auto o = [](uint8_t shape) {
    overlay_object_t x;
    std::memset(&x, 0, sizeof x);
    x.shape = shape;
    x.color = 1;
    x.thickness = 2;
    x.dest_mask = 3;
    return x;
  };
  auto t = o(KYB_SHAPE_TEXT_ID);
  t.text_id = 15;
  t.x = 200;
  t.y = 60;
  objs.push_back(t);
  auto f = o(KYB_SHAPE_FREE_TEXT);
  std::strcpy(f.text, "RANGE 1234 M");
  f.x = 1600;
  f.y = 60;
  objs.push_back(f);
  auto r = o(KYB_SHAPE_RETICLE);
  r.x = 960;
  r.y = 540;
  r.gap_x = 20;
  r.gap_y = 20;
  r.rect_h = 200;
  r.arm_right = 200;
  r.arm_lower = 150;
  objs.push_back(r);
  auto b = o(KYB_SHAPE_RECT);
  b.x = 100;
  b.y = 700;
  b.rect_w = 300;
  b.rect_h = 200;
  b.fill_pct = 30;
  objs.push_back(b);
  auto b2 = o(KYB_SHAPE_RECT);
  b2.x = 1400;
  b2.y = 700;
  b2.rect_w = 300;
  b2.rect_h = 200;
  b2.dashed = 1;
  objs.push_back(b2);
  auto p = o(KYB_SHAPE_PICTURE);
  p.bmp_index = 0;
  p.x = 900;
  p.y = 900;
  objs.push_back(p);
  std::vector<uint8_t> cmd(1 + objs.size() * sizeof(overlay_object_t));
  cmd[0] = static_cast<uint8_t>(objs.size());
  for (size_t i = 0; i < objs.size(); ++i) {
    KYBOverlay::convertOverlayObj2LittleEndian(objs[i]);
    std::memcpy(&cmd[1 + i * sizeof(overlay_object_t)], &objs[i], sizeof(overlay_object_t));
  }
  return cmd;
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
  char tmpl[] = "/tmp/trvx_bench.XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string root = tmpl;
  ::setenv("UNIT_ROOT", root.c_str(), 1);
  std::filesystem::create_directories(root + "/record/bmp/lr1");
  cv::imwrite(root + "/record/bmp/lr1/00_eICON_HOT_ENGLISH.bmp", cv::Mat(64, 128, CV_8UC3, cv::Scalar(0, 0, 255)));

  // One UYVY frame, used for every iteration and written for ffmpeg.
  std::vector<uint8_t> uyvy(static_cast<size_t>(W) * H * 2);
  for (size_t i = 0; i < uyvy.size(); ++i) uyvy[i] = static_cast<uint8_t>(i % 2 ? 16 + (i / 2) % 219 : 128);
  const std::string raw = root + "/in.uyvy";
  {
    std::ofstream out(raw, std::ios::binary);
    for (int i = 0; i < frames; ++i) out.write(reinterpret_cast<const char*>(uyvy.data()), static_cast<long>(uyvy.size()));
  }

  kyb_buf_pool_t* in = kby_buf_pool_alloc(1, W, H, 16);
  kyb_buf_pool_t* conv = kby_buf_pool_alloc(1, W, H, 32);
  kyb_buf_pool_t* rgb[2] = {kby_buf_pool_alloc(4, W, H, 32), kby_buf_pool_alloc(4, W, H, 32)};
  kyb_buf_pool_t* yuv[2] = {kby_buf_pool_alloc(4, W, H, 16), kby_buf_pool_alloc(4, W, H, 16)};
  if (!in || !conv || !rgb[0] || !rgb[1] || !yuv[0] || !yuv[1]) {
    std::fprintf(stderr, "no frame memory\n");
    return 1;
  }
  std::memcpy(in->entries[0].vaddr, uyvy.data(), uyvy.size());
  KYBOverlay ov;
  const auto cmd = overlay_command();
  ov.saveLastOverlayCommand(cmd.data(), static_cast<int>(cmd.size()));
  void* h = kyb_buf_task_open();
  const uint32_t uyvy_cc = ipu_fourcc('U', 'Y', 'V', 'Y'), rgba_cc = ipu_fourcc('R', 'G', 'B', '4');

  const double t0 = now_s();
  for (int i = 0; i < frames; ++i) {
    ipu_dim_t s{uyvy_cc, W, H, 0, 0, W, H}, d{rgba_cc, W, H, 0, 0, W, H};
    ipu_resize(h, static_cast<uint32_t>(in->entries[0].paddr), &s, static_cast<uint32_t>(conv->entries[0].paddr), &d, 0);
    for (int o = 0; o < 2; ++o) {
      kyb_buf_t* c = kby_buf_get(rgb[o]);
      kyb_buf_convert(h, W, H, conv->entries[0].paddr, KYB_FMT_RGBA, W, H, c->paddr, KYB_FMT_RGBA);
      ov.drawOverlay(o + 1, static_cast<uint8_t*>(c->vaddr), W, H);
      kyb_buf_t* y = kby_buf_get(yuv[o]);
      kyb_buf_convert(h, W, H, c->paddr, KYB_FMT_RGBA, W, H, y->paddr, KYB_FMT_YUYV);
    }
  }
  const double ours = frames / (now_s() - t0);

  const double t1 = now_s();
  const std::string vf =
      "format=rgba,drawbox=x=100:y=700:w=300:h=200:color=white:t=2,drawbox=x=100:y=840:w=300:h=60:color=white:t=fill,"
      "drawbox=x=1400:y=700:w=300:h=200:color=white:t=2,drawbox=x=740:y=540:w=200:h=2:color=white:t=fill,"
      "drawbox=x=980:y=540:w=200:h=2:color=white:t=fill,format=yuyv422";
  const int r = cmdr_run({"ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "uyvy422", "-s", "1920x1080",
                          "-i", raw, "-vf", vf, "-f", "null", "-"});
  const double peer = frames / (now_s() - t1);
  std::printf("TRVX path, %d frames of 1920x1080 (one input, two outputs per frame)\n", frames);
  std::printf("  ours (convert, 2 copies, 2 overlays, 2 YUYV)   %8.1f fps\n", ours);
  std::printf("  ffmpeg UYVY->RGBA drawbox x5 ->YUYV (1 output) %8.1f fps%s\n", peer, r == 0 ? "" : " (ffmpeg failed)");
  std::printf("  ratio ours / ffmpeg                            %8.2f\n", ours / peer);
  kyb_buf_task_close(h);
  for (auto* p : {in, conv, rgb[0], rgb[1], yuv[0], yuv[1]}) kby_buf_pool_free(p);
  framemem_remove();
  std::filesystem::remove_all(root);
  return 0;
}
