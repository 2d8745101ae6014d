// TRVX video path per 1920x1080 frame, as the input thread runs it: UYVY ->
// RGBA converted into the first drawing path's buffer, one copy of it for the
// second, both overlays drawn (texts, reticle, rectangles, one picture) and
// both RGBA -> YUYV output conversions, against
// ffmpeg doing UYVY -> RGBA, split into two outputs, each with drawbox
// filters and RGBA -> YUYV, on the same rawvideo frame in the same run.
//
// Both sides are measured by CPU time of the work only: ours is this
// process's CPU over the frame loop (after one untimed frame); ffmpeg's is
// its whole process's CPU for 2N frames less that for N frames, divided by
// N, which leaves out its start-up. ffmpeg reads one frame from a small file
// looped (-stream_loop), not a file of every frame. The sides alternate in
// rounds; figures are medians of the rounds, the ratio with min and max.
//   trvx_overlay_bench [frames per round = 100] [rounds = 5, at least 5]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "../bench_load.h"
#include "framemem.h"
#include "kyb_overlay.h"
#include "kyb_shared.h"

namespace {

constexpr int W = 1920, H = 1080;

// CPU seconds of an ffmpeg process drawing `frames` frames into two outputs; -1 on failure.
double ffmpeg_two_outputs(const std::string& raw, int frames) {
  const std::string boxes =
      "drawbox=x=100:y=700:w=300:h=200:color=white:t=2,drawbox=x=100:y=840:w=300:h=60:color=white:t=fill,"
      "drawbox=x=1400:y=700:w=300:h=200:color=white:t=2,drawbox=x=740:y=540:w=200:h=2:color=white:t=fill,"
      "drawbox=x=980:y=540:w=200:h=2:color=white:t=fill,format=yuyv422";
  const std::string graph = "[0:v]format=rgba,split=2[a][b];[a]" + boxes + "[o1];[b]" + boxes + "[o2]";
  const std::string loops = std::to_string(frames - 1);
  const std::vector<std::string> args = {"ffmpeg", "-nostdin", "-v", "error", "-filter_complex_threads", "1",
                                         "-stream_loop", loops, "-f", "rawvideo", "-pix_fmt", "uyvy422", "-s",
                                         "1920x1080", "-i", raw, "-filter_complex", graph, "-map", "[o1]", "-f",
                                         "null", "-", "-map", "[o2]", "-f", "null", "-"};
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> av;
    for (const auto& a : args) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    execvp(av[0], av.data());
    _exit(127);
  }
  if (pid < 0) return -1;
  int st = 0;
  rusage ru{};
  if (wait4(pid, &st, 0, &ru) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0) return -1;
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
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
  const int frames = argc > 1 ? std::max(10, std::atoi(argv[1])) : 100;
  const int rounds = argc > 2 ? std::max(kBenchMinRounds, std::atoi(argv[2])) : kBenchMinRounds;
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
    out.write(reinterpret_cast<const char*>(uyvy.data()), static_cast<long>(uyvy.size()));
  }

  kyb_buf_pool_t* in = kby_buf_pool_alloc(1, W, H, 16);
  kyb_buf_pool_t* rgb[2] = {kby_buf_pool_alloc(4, W, H, 32), kby_buf_pool_alloc(4, W, H, 32)};
  kyb_buf_pool_t* yuv[2] = {kby_buf_pool_alloc(4, W, H, 16), kby_buf_pool_alloc(4, W, H, 16)};
  if (!in || !rgb[0] || !rgb[1] || !yuv[0] || !yuv[1]) {
    std::fprintf(stderr, "no frame memory\n");
    return 1;
  }
  std::memcpy(in->entries[0].vaddr, uyvy.data(), uyvy.size());
  KYBOverlay ov;
  const auto cmd = overlay_command();
  ov.saveLastOverlayCommand(cmd.data(), static_cast<int>(cmd.size()));
  void* h = kyb_buf_task_open();
  const uint32_t uyvy_cc = ipu_fourcc('U', 'Y', 'V', 'Y'), rgba_cc = ipu_fourcc('R', 'G', 'B', '4');

  auto one_frame = [&] {
    ipu_dim_t s{uyvy_cc, W, H, 0, 0, W, H}, d{rgba_cc, W, H, 0, 0, W, H};
    kyb_buf_t* c[2] = {kby_buf_get(rgb[0]), kby_buf_get(rgb[1])};
    ipu_resize(h, static_cast<uint32_t>(in->entries[0].paddr), &s, static_cast<uint32_t>(c[0]->paddr), &d, 0);
    kyb_buf_convert(h, W, H, c[0]->paddr, KYB_FMT_RGBA, W, H, c[1]->paddr, KYB_FMT_RGBA);
    for (int o = 0; o < 2; ++o) {
      ov.drawOverlay(o + 1, static_cast<uint8_t*>(c[o]->vaddr), W, H);
      kyb_buf_t* y = kby_buf_get(yuv[o]);
      kyb_buf_convert(h, W, H, c[o]->paddr, KYB_FMT_RGBA, W, H, y->paddr, KYB_FMT_YUYV);
    }
  };
  one_frame();  // untimed: buffers touched, the picture loaded

  bench_print_load("before");
  std::vector<double> ours_ms, peer_ms, ratio;
  bool peer_failed = false;
  for (int round = 0; round < rounds; ++round) {
    double o = 0, p = -1;
    for (int k = 0; k < 2; ++k) {
      if ((round + k) % 2 == 0) {
        const double c0 = bench_process_cpu();
        for (int i = 0; i < frames; ++i) one_frame();
        o = (bench_process_cpu() - c0) * 1000.0 / frames;
      } else {
        const double c1 = ffmpeg_two_outputs(raw, frames);
        const double c2 = ffmpeg_two_outputs(raw, 2 * frames);
        if (c1 >= 0 && c2 > c1) p = (c2 - c1) * 1000.0 / frames;
      }
    }
    ours_ms.push_back(o);
    if (p > 0) {
      peer_ms.push_back(p);
      ratio.push_back(o / p);
    } else {
      peer_failed = true;
    }
  }
  std::printf("TRVX path, 1920x1080, one input and two outputs per frame on both sides; %d frames per round, %d rounds\n",
              frames, rounds);
  std::printf("  ours (convert, 1 copy, 2 overlays, 2 YUYV)              %8.3f ms CPU per frame\n", bench_median(ours_ms));
  std::printf("  ffmpeg UYVY->RGBA, split, 2 x (drawbox x5 ->YUYV)       %8.3f ms CPU per frame%s\n",
              bench_median(peer_ms), peer_failed ? " (ffmpeg failed in some rounds)" : "");
  bench_print_ratio("  ratio ours / ffmpeg CPU per frame", ratio);
  bench_print_load("after");
  kyb_buf_task_close(h);
  for (auto* p : {in, rgb[0], rgb[1], yuv[0], yuv[1]}) kby_buf_pool_free(p);
  framemem_remove();
  std::filesystem::remove_all(root);
  return 0;
}
