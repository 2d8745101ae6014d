// ipu_resize of a 1920x1080 NV12 frame into 1280x720 YUYV (the 2D engine
// stand-in, on libyuv) against sws_scale bilinear called directly, on
// ordinary heap buffers and on frame-memory buffers. Prints frames per second
// of each and the ratio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

#include "../bench_load.h"
#include "framemem.h"
#include "ipu.h"

namespace {

// Times one conversion, NV12 1920x1080 to YUYV 1280x720, in two independent ways. First Google
// Benchmark runs three cases, and FpsReporter collects their median rates and prints a summary.
// Then paired_run times ipu_resize and sws_scale in alternating rounds with its own clock and
// takes the ratio within each round. Both parts use the same fill pattern and sizes, so their
// figures can be set side by side.
constexpr int kSw = 1920, kSh = 1080, kDw = 1280, kDh = 720;

// Needs room for 3110400 bytes: 2073600 of luma followed by 1036800 of interleaved chroma. Luma is
// a diagonal ramp from 16 to 235 and chroma runs from 64 to 191.
void fill_nv12(uint8_t* p) {
  for (int y = 0; y < kSh; ++y)
    for (int x = 0; x < kSw; ++x) p[y * kSw + x] = uint8_t(16 + (x + y) % 220);
  for (int i = 0; i < kSw * kSh / 2; ++i) p[kSw * kSh + i] = uint8_t(64 + i % 128);
}

void BM_IpuResize(benchmark::State& state) {
  void* h = ipu_open();
  // NV12 takes one and a half bytes per pixel, and the YUYV target below takes two.
  ipu_buff_t* src = ipu_alloc(kSw * kSh * 3 / 2, 0);
  ipu_buff_t* dst = ipu_alloc(kDw * kDh * 2, 0);
  if (!h || !src || !dst) {
    state.SkipWithError("no frame memory");
    return;
  }
  fill_nv12(static_cast<uint8_t*>(src->buf_vaddr));
  ipu_dim_t sd{ipu_fourcc('N', 'V', '1', '2'), kSw, kSh, 0, 0, kSw, kSh};
  ipu_dim_t dd{ipu_fourcc('Y', 'U', 'Y', 'V'), kDw, kDh, 0, 0, kDw, kDh};
  for (auto _ : state) {
    // The resize is given the buffers' buf_paddr, while the fill above writes the same source
    // through buf_vaddr.
    if (ipu_resize(h, src->buf_paddr, &sd, dst->buf_paddr, &dd, 0) != 0) {
      state.SkipWithError("ipu_resize failed");
      // SkipWithError does not leave the loop by itself. Breaking out still reaches the frees
      // below.
      break;
    }
    // Makes the compiler treat memory as read and written here, so the output counts as used in
    // each pass.
    benchmark::ClobberMemory();
  }
  // One item is one frame. This produces the items_per_second counter that FpsReporter looks up,
  // and without it the summary would show 0.
  state.SetItemsProcessed(state.iterations());
  ipu_free(src);
  ipu_free(dst);
  ipu_close(h);
}

void BM_SwsScaleDirect(benchmark::State& state) {
  auto* src = static_cast<uint8_t*>(av_malloc(kSw * kSh * 3 / 2));
  auto* dst = static_cast<uint8_t*>(av_malloc(kDw * kDh * 2));
  SwsContext* sws = sws_getContext(kSw, kSh, AV_PIX_FMT_NV12, kDw, kDh, AV_PIX_FMT_YUYV422, SWS_BILINEAR, nullptr,
                                   nullptr, nullptr);
  fill_nv12(src);
  // NV12 has two planes. The chroma plane starts right after the luma and has the same 1920-byte
  // stride, because each U and V pair covers two pixels.
  const uint8_t* sd[4] = {src, src + kSw * kSh, nullptr, nullptr};
  const int sl[4] = {kSw, kSw, 0, 0};
  uint8_t* dd[4] = {dst, nullptr, nullptr, nullptr};
  // YUYV is a single packed plane, so one row is 1280 x 2 = 2560 bytes.
  const int dl[4] = {kDw * 2, 0, 0, 0};
  for (auto _ : state) {
    // The slice starts at row 0 and spans all 1080 source rows, so each call converts a whole
    // picture.
    sws_scale(sws, sd, sl, 0, kSh, dd, dl);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  sws_freeContext(sws);
  av_free(src);
  av_free(dst);
}

// The same scaler call as BM_SwsScaleDirect with only the buffers changed, so a gap between the
// two shows the effect of the memory rather than of the scaler.
void BM_SwsOnFrameMem(benchmark::State& state) {
  ipu_buff_t* s = ipu_alloc(kSw * kSh * 3 / 2, 0);
  ipu_buff_t* d = ipu_alloc(kDw * kDh * 2, 0);
  auto* src = static_cast<uint8_t*>(s->buf_vaddr);
  auto* dst = static_cast<uint8_t*>(d->buf_vaddr);
  SwsContext* sws = sws_getContext(kSw, kSh, AV_PIX_FMT_NV12, kDw, kDh, AV_PIX_FMT_YUYV422, SWS_BILINEAR, nullptr,
                                   nullptr, nullptr);
  fill_nv12(src);
  const uint8_t* sd[4] = {src, src + kSw * kSh, nullptr, nullptr};
  const int sl[4] = {kSw, kSw, 0, 0};
  uint8_t* dd[4] = {dst, nullptr, nullptr, nullptr};
  const int dl[4] = {kDw * 2, 0, 0, 0};
  for (auto _ : state) {
    sws_scale(sws, sd, sl, 0, kSh, dd, dl);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  sws_freeContext(sws);
  ipu_free(s);
  ipu_free(d);
}
// Repeated and reported by median: the machine may be shared with builds.
BENCHMARK(BM_IpuResize)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_SwsScaleDirect)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_SwsOnFrameMem)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(9)->ReportAggregatesOnly(true);

// Console output plus a summary of frames per second and the ratio.
class FpsReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      // Repetitions also report other aggregates, such as mean and stddev. Only the median may
      // reach fps_, or a later aggregate would overwrite it.
      if (r.aggregate_name != "median") continue;
      auto it = r.counters.find("items_per_second");
      // function_name is the bare name without the suffixes for minimum time and repetitions, so
      // Finalize can look it up by the plain function name.
      if (it != r.counters.end()) fps_[r.run_name.function_name] = it->second.value;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    // Indexing the map creates a missing entry as 0. A benchmark left out by a filter therefore
    // prints 0.0 fps, and the peer check below avoids dividing by zero.
    const double ours = fps_["BM_IpuResize"], peer = fps_["BM_SwsScaleDirect"];
    std::printf("\nNV12 1920x1080 -> YUYV 1280x720, medians of 9 runs\n");
    std::printf("  ipu_resize                      %8.1f fps\n", ours);
    std::printf("  sws_scale direct (heap buffers) %8.1f fps\n", peer);
    std::printf("  sws_scale direct (frame memory) %8.1f fps\n", fps_["BM_SwsOnFrameMem"]);
    if (peer > 0) std::printf("  ratio ipu_resize / sws_scale = %.3f\n", ours / peer);
  }

 private:
  std::map<std::string, double> fps_;
};

// Both paths called in alternating rounds on this thread, so that load from
// other work on the machine falls on both alike; medians of the thread CPU
// per frame.
void paired_run(int frames) {
  void* h = ipu_open();
  ipu_buff_t* src = ipu_alloc(kSw * kSh * 3 / 2, 0);
  ipu_buff_t* dst = ipu_alloc(kDw * kDh * 2, 0);
  auto* hsrc = static_cast<uint8_t*>(av_malloc(kSw * kSh * 3 / 2));
  auto* hdst = static_cast<uint8_t*>(av_malloc(kDw * kDh * 2));
  SwsContext* sws = sws_getContext(kSw, kSh, AV_PIX_FMT_NV12, kDw, kDh, AV_PIX_FMT_YUYV422, SWS_BILINEAR, nullptr,
                                   nullptr, nullptr);
  if (!h || !src || !dst || !hsrc || !hdst || !sws) {
    std::printf("paired run: setup failed\n");
    return;
  }
  fill_nv12(static_cast<uint8_t*>(src->buf_vaddr));
  fill_nv12(hsrc);
  ipu_dim_t sd{ipu_fourcc('N', 'V', '1', '2'), kSw, kSh, 0, 0, kSw, kSh};
  ipu_dim_t dd{ipu_fourcc('Y', 'U', 'Y', 'V'), kDw, kDh, 0, 0, kDw, kDh};
  const uint8_t* sdat[4] = {hsrc, hsrc + kSw * kSh, nullptr, nullptr};
  const int sl[4] = {kSw, kSw, 0, 0};
  uint8_t* ddat[4] = {hdst, nullptr, nullptr, nullptr};
  const int dl[4] = {kDw * 2, 0, 0, 0};
  // Rounds of `per_round` frames, ours first in even rounds and the peer
  // first in odd ones; per round the ratio of frame rates (peer time / ours).
  constexpr int per_round = 60;
  // 600 frames give 600 / 60 = 10 rounds, unless kBenchMinRounds asks for more.
  const int n_rounds = std::max(kBenchMinRounds, frames / per_round);
  std::vector<double> ours, peer, ratio;
  // Returns CPU seconds per frame of the calling thread. Averaging over 60 calls keeps the cost of
  // reading the clock small.
  auto time_ours = [&] {
    const double t0 = bench_thread_cpu();
    for (int i = 0; i < per_round; ++i) ipu_resize(h, src->buf_paddr, &sd, dst->buf_paddr, &dd, 0);
    return (bench_thread_cpu() - t0) / per_round;
  };
  auto time_peer = [&] {
    const double t0 = bench_thread_cpu();
    for (int i = 0; i < per_round; ++i) sws_scale(sws, sdat, sl, 0, kSh, ddat, dl);
    return (bench_thread_cpu() - t0) / per_round;
  };
  for (int r = 0; r < n_rounds; ++r) {
    double o, p;
    // Swapping the order keeps either side from always running on caches the other has just
    // filled.
    if (r % 2 == 0) {
      o = time_ours();
      p = time_peer();
    } else {
      p = time_peer();
      o = time_ours();
    }
    ours.push_back(o);
    peer.push_back(p);
    // Time per frame is the inverse of frame rate, so peer over ours is the ratio of rates: 4 ms
    // against 2 ms gives 2.0, meaning ipu_resize is twice as fast.
    ratio.push_back(p / o);
  }
  const double mo = bench_median(ours), mp = bench_median(peer);
  std::printf("\nAlternating rounds, %d frames per round, median thread CPU per frame\n", per_round);
  std::printf("  ipu_resize        %8.1f fps (%.3f ms)\n", 1 / mo, mo * 1e3);
  std::printf("  sws_scale direct  %8.1f fps (%.3f ms)\n", 1 / mp, mp * 1e3);
  // Gets the ratios of the single rounds rather than mp / mo, so each compares two timings taken
  // right after one another.
  bench_print_ratio("  ratio ipu_resize / sws_scale (frame rates)", ratio);
  sws_freeContext(sws);
  av_free(hsrc);
  av_free(hdst);
  ipu_free(src);
  ipu_free(dst);
  ipu_close(h);
}

}  // namespace

int main(int argc, char** argv) {
  // A private frame-memory region for this run.
  const std::string name = "unit_framemem_bench_" + std::to_string(getpid());
  // Set before any benchmark allocates frame memory. The process id in the name keeps runs going
  // on at the same time apart.
  setenv("UNIT_FRAMEMEM", name.c_str(), 1);
  benchmark::Initialize(&argc, argv);
  FpsReporter rep;
  bench_print_load("before");
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();
  // Runs after the library has shut down, since it does its own timing and needs no benchmark
  // state.
  paired_run(600);
  bench_print_load("after");
  // Comes last because both the benchmarks and paired_run use the region.
  framemem_remove();
  return 0;
}
