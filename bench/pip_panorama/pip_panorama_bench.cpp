// Time per composed frame of the picture-in-picture element (four 1280x720
// "YUYV" frames scaled into the quarters of 1920x1080) and of the panorama
// merge (three 720x576 frames cropped and placed on a 1920x576 canvas),
// each running its own thread as in the unit, against an ffmpeg filter graph
// doing the same on the same raw frames (scale + xstack; crop + overlay).
//
// The ffmpeg side runs the graph over N and 2N composed frames; the
// difference divided by N is its time per frame without start-up and file
// set-up. Rounds of both sides alternate; medians of the rounds.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../bench_load.h"
#include "block.h"
#include "cmd_runner.h"
#include "framemem.h"
#include "ipu.h"
#include "panorama/panorama.h"
#include "pip/pip_mux.h"
#include "v4l2sim.h"

namespace {

using clk = std::chrono::steady_clock;
constexpr uint32_t kYUYV = 0x56595559u;
constexpr int kRounds = 7;
constexpr int kFrames = 60;  // composed frames per round

double ms_since(clk::time_point t0) { return std::chrono::duration<double, std::milli>(clk::now() - t0).count(); }

// One camera picture in frame memory and the same bytes in a raw file.
struct Source {
  ipu_buff_t* buf = nullptr;
  int w, h;
  Source(int w_, int h_, uint32_t counter, const std::string& file) : w(w_), h(h_) {
    v4l2sim_pattern pat(kYUYV, w, h);
    buf = ipu_alloc(static_cast<int>(pat.bytes()), 1);
    pat.draw(static_cast<uint8_t*>(buf->buf_vaddr), counter);
    std::ofstream out(file, std::ios::binary);
    out.write(static_cast<const char*>(buf->buf_vaddr), static_cast<std::streamsize>(pat.bytes()));
  }
  ~Source() { ipu_free(buf); }
  block_t* block(int mux) const {
    block_t* b = block_Alloc(0);
    b->fourcc = kYUYV;
    b->width = w;
    b->height = h;
    b->mux_id = mux;
    b->phys_addr = buf->buf_paddr;
    b->p_buffer = static_cast<uint8_t*>(buf->buf_vaddr);
    b->i_buffer = w * h * 2;
    return b;
  }
};

// Wall milliseconds of one ffmpeg run, -1 on failure.
double run_ffmpeg(const std::vector<std::string>& argv) {
  const auto t0 = clk::now();
  cmdr_opts o;
  o.flags = CMDR_DISCARD_ERR;
  o.timeout_ms = 120000;
  if (cmdr_run(argv, o) != 0) return -1;
  return ms_since(t0);
}

// ffmpeg time per composed frame: runs over n and 2n frames, difference / n.
double ffmpeg_per_frame(const std::vector<std::string>& inputs, int w, int h, const std::string& graph, int n) {
  auto argv_for = [&](int frames) {
    std::vector<std::string> a = {"ffmpeg", "-v", "error", "-nostdin", "-filter_threads", "1"};
    for (const std::string& f : inputs) {
      // Each input is one frame, looped.
      for (const char* s : {"-f", "rawvideo", "-pix_fmt", "yuyv422", "-s"}) a.push_back(s);
      a.push_back(std::to_string(w) + "x" + std::to_string(h));
      for (const char* s : {"-stream_loop", "-1", "-i"}) a.push_back(s);
      a.push_back(f);
    }
    for (const char* s : {"-filter_complex"}) a.push_back(s);
    a.push_back(graph);
    for (const char* s : {"-frames:v"}) a.push_back(s);
    a.push_back(std::to_string(frames));
    for (const char* s : {"-f", "null", "-"}) a.push_back(s);
    return a;
  };
  const double t1 = run_ffmpeg(argv_for(n)), t2 = run_ffmpeg(argv_for(2 * n));
  if (t1 < 0 || t2 < 0) return -1;
  return (t2 - t1) / n;
}

// Our PiP element: 4 x n frames through its thread; ms per composed frame.
double pip_per_frame(const std::vector<Source*>& src, int n) {
  block_fifo_t* in = block_FifoNew();
  block_fifo_t* out = block_FifoNew();
  pip_mux_open_t op{in, 0xF, 1920, 1080, 0, 30};
  pip_mux_t* p = pip_mux_open(&op);
  p->connect(p, out);
  p->start(p);
  // One frame first: the thread has made its buffers before the clock starts.
  block_FifoPut(in, src[0]->block(0));
  while (true) {
    pip_mux_counters_t c{};
    p->get_counters(p, &c);
    if (c.drawn + c.dropped >= 1) break;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const auto t0 = clk::now();
  for (int i = 0; i < n; ++i)
    for (int q = 0; q < 4; ++q) block_FifoPut(in, src[static_cast<size_t>(q)]->block(q));
  pip_mux_counters_t c{};
  do {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    p->get_counters(p, &c);
    block_FifoEmpty(out);
  } while (c.drawn + c.dropped < static_cast<uint32_t>(4 * n + 1));
  const double ms = ms_since(t0);
  if (c.dropped) std::printf("pip: %u frames refused\n", c.dropped);
  p->close(p);
  block_FifoRelease(in);
  block_FifoRelease(out);
  return ms / n;
}

// Our panorama merge: 3 x n frames through its thread; ms per composed frame.
double panorama_per_frame(const std::vector<Source*>& src, int n) {
  block_fifo_t* in = block_FifoNew();
  block_fifo_t* out = block_FifoNew();
  panorama pano(3, 2);
  pano.setInputFifo(in);
  pano.setOutputFifo(out);
  panorama_params_t p{};
  p.bg_width = 1920;
  p.bg_hight = 576;
  p.x1 = 600;
  p.x2 = 1200;
  p.muxes[0] = 0;
  p.muxes[1] = 1;
  p.muxes[2] = 2;
  pano.setNewParams(p);
  pano.setCanvasParams(1920, 576, 0);
  pano.updateParams();
  pano.start();
  block_FifoPut(in, src[0]->block(0));
  panorama::counters_t c{};
  do {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    pano.get_counters(&c);
  } while (c.in_frames < 1);
  const auto t0 = clk::now();
  for (int i = 0; i < n; ++i)
    for (int m = 0; m < 3; ++m) block_FifoPut(in, src[static_cast<size_t>(m)]->block(m));
  do {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    pano.get_counters(&c);
    block_FifoEmpty(out);
  } while (c.in_frames < static_cast<uint32_t>(3 * n + 1));
  const double ms = ms_since(t0);
  if (c.dropped) std::printf("panorama: %u frames refused\n", c.dropped);
  pano.stop();
  block_FifoRelease(in);
  block_FifoRelease(out);
  return ms / n;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/pip_panorama_bench.XXXXXX";
  const char* dir = mkdtemp(tmpl);
  if (!dir) return 1;
  setenv("UNIT_ROOT", dir, 1);  // the panorama creates its record directory below it
  std::string d(dir);
  mkdir((d + "/record").c_str(), 0755);  // the record partition's mount point
  std::vector<Source*> pip_src, pano_src;
  std::vector<std::string> pip_files, pano_files;
  for (int i = 0; i < 4; ++i) {
    pip_files.push_back(d + "/pip" + std::to_string(i) + ".yuv");
    pip_src.push_back(new Source(1280, 720, static_cast<uint32_t>(100 * i), pip_files.back()));
  }
  for (int i = 0; i < 3; ++i) {
    pano_files.push_back(d + "/pano" + std::to_string(i) + ".yuv");
    pano_src.push_back(new Source(720, 576, static_cast<uint32_t>(100 * i), pano_files.back()));
  }
  const std::string xstack =
      "[0]scale=960:540:flags=bilinear[a];[1]scale=960:540:flags=bilinear[b];"
      "[2]scale=960:540:flags=bilinear[c];[3]scale=960:540:flags=bilinear[d];"
      "[a][b][c][d]xstack=inputs=4:layout=0_0|w0_0|0_h0|w0_h0,format=yuyv422";
  const std::string overlay =
      "color=c=black:s=1920x576,format=yuyv422[bg];[0]crop=600:576:0:0[l];[1]crop=600:576:0:0[m];"
      "[bg][l]overlay=0:0[t1];[t1][m]overlay=600:0[t2];[t2][2]overlay=1200:0,format=yuyv422";
  bench_print_load("before");
  std::vector<double> pip_ours, pip_ff, pano_ours, pano_ff;
  for (int r = 0; r < kRounds; ++r) {
    pip_ours.push_back(pip_per_frame(pip_src, kFrames));
    pip_ff.push_back(ffmpeg_per_frame(pip_files, 1280, 720, xstack, kFrames));
    pano_ours.push_back(panorama_per_frame(pano_src, kFrames));
    pano_ff.push_back(ffmpeg_per_frame(pano_files, 720, 576, overlay, kFrames));
  }
  bench_print_load("after");
  const double po = bench_median(pip_ours), pf = bench_median(pip_ff), ao = bench_median(pano_ours), af = bench_median(pano_ff);
  std::printf("\nms per composed frame, medians of %d rounds of %d frames\n", kRounds, kFrames);
  std::printf("  PiP 4 x 1280x720 -> 1920x1080   pip_mux %7.2f   ffmpeg scale+xstack %7.2f   ratio ffmpeg/ours %.2f\n",
              po, pf, po > 0 ? pf / po : 0);
  std::printf("  panorama 3 x 720x576 -> 1920x576 merge %7.2f   ffmpeg crop+overlay %7.2f   ratio ffmpeg/ours %.2f\n",
              ao, af, ao > 0 ? af / ao : 0);
  for (Source* s : pip_src) delete s;
  for (Source* s : pano_src) delete s;
  framemem_remove();
  for (const std::string& f : pip_files) unlink(f.c_str());
  for (const std::string& f : pano_files) unlink(f.c_str());
  rmdir((d + "/record/panorama").c_str());
  rmdir((d + "/record").c_str());
  rmdir(dir);
  return 0;
}
