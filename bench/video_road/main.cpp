// Video main road: a simulated 1920x1080 30 fps camera through the capture
// element, the encoder element and the MPEG-TS streaming output, against the
// ffmpeg command line encoding the same frames at the same pace with the
// same x264 settings.
//
// Phase A (ours): camera -> capture -> encoder -> TS chunks, for the run time.
// Phase B (peer): camera -> capture -> pipe -> ffmpeg (rawvideo in, x264,
//                 mpegts out to /dev/null); its CPU is this process's (camera,
//                 capture, pipe feed) plus ffmpeg's.
// Phase C: camera -> capture alone.
// Phase D (peer from a file): ffmpeg reading one GOP of the camera's frames,
//                 recorded once to a raw file, looped at the camera's pace;
//                 compared with ours less phase C (like for like, no pipe).
// The phases run in rounds in a rotating order; figures are medians.
//
//   bench_video_road [seconds per phase = 10] [rounds = 5, at least 5]
//
// Figures: frames per second, CPU seconds per frame, capture-to-TS latency
// (median and 99th percentile, from the frame's capture time to the last TS
// chunk that carries it, and to the first).
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../bench_load.h"
#include "block.h"
#include "capture/capture.h"
#include "stream_out/ff_stream.h"
#include "framemem.h"
#include "oslite.h"
#include "v4l2sim.h"
#include "encoder/vpu_encode.h"
#include "vpuenc.h"

namespace {

constexpr int W = 1920, H = 1080, FPS = 30, GOP = 30, KBPS = 4000, CPB = 10;
constexpr int kDev = 5;

double cpu_self() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

double pct(std::vector<int64_t> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
  return static_cast<double>(v[i]) / 1000.0;
}

video_capture_t* open_camera() {
  capture_video_open_t r{};
  r.devid = kDev;
  r.buf_count = 8;
  r.width = W;
  r.height = H;
  r.fps = FPS;
  r.fourcc = 0x56595559;  // "YUYV"
  r.vf_back_color = 0x80;
  r.vf_text = "No Input Video";
  return capture_open(&r);
}

void close_camera(video_capture_t*& v, block_fifo_t* f) {
  v->capture_stop(v);
  v->capture_disconnect(v, f);
  video_capture_t* keep = v;
  v->capture_close(v);
  if (!v) delete keep;
}

struct PhaseA {
  int frames = 0;
  double cpu = 0, secs = 0;
  std::vector<int64_t> lat_last, lat_first;
  uint32_t ts_bytes = 0;
};

PhaseA run_ours(int seconds) {
  PhaseA a;
  block_fifo_t* raw = block_FifoNew();
  block_fifo_t* es = block_FifoNew();
  block_fifo_t* ts = block_FifoNew();
  vpu_encode_open_t eo{raw, nullptr, nullptr, 0, 0};
  vpu_encode_t* enc = vpu_encode_open(&eo);
  vpu_encoder_setup_t s{};
  s.frame_rate = FPS;
  s.bitrate = KBPS;
  s.gop = GOP;
  s.cpb_size = CPB;
  s.rc_enable = 1;
  s.codec = 1;
  enc->setup(enc, s);
  enc->connect(enc, es);
  ff_stream_open_t fo{};
  fo.protocol = FF_PROTOCOL_MPEGTS;
  fo.fifo_in = es;
  fo.streams = {ff_stream_info_t{0, 0, W, H, 1, 0, 0, 0, 0, 0}};
  ff_stream_t* out = ff_stream_open(&fo);
  out->connect(out, ts);

  std::atomic<bool> run{true};
  std::map<int64_t, std::pair<int64_t, int64_t>> seen;  // capture time -> first, last arrival
  std::thread sink([&] {
    while (run) {
      block_t* b = block_FifoGetTimeout(ts, 50);
      if (!b) continue;
      const int64_t now = OS_GetSystemTime();
      a.ts_bytes += static_cast<uint32_t>(b->i_buffer);
      if (b->capture_time) {
        auto it = seen.find(b->capture_time);
        if (it == seen.end())
          seen[b->capture_time] = {now, now};
        else
          it->second.second = now;
      }
      block_Release(b);
    }
  });

  video_capture_t* cam = open_camera();
  if (!cam) {
    std::fprintf(stderr, "camera open failed\n");
    std::exit(1);
  }
  out->start(out);
  enc->start(enc);
  cam->capture_connect(cam, raw);
  OS_MSleep(1500);  // settle: encoder open, muxer header
  vpu_encode_status_t st0{};
  enc->status(enc, st0);
  const double c0 = cpu_self();
  const uint64_t t0 = OS_GetMHClock();
  cam->capture_start(cam);
  OS_MSleep(static_cast<unsigned>(seconds) * 1000);
  vpu_encode_status_t st1{};
  enc->status(enc, st1);
  a.cpu = cpu_self() - c0;
  a.secs = static_cast<double>(OS_GetMHClock() - t0) / 1e6;
  a.frames = st1.encoded - st0.encoded;
  close_camera(cam, raw);
  enc->close(enc);
  out->close(out);
  run = false;
  sink.join();
  // skip the first second (encoder start-up) when reading latencies
  int skip = FPS;
  for (auto& [cap, t] : seen) {
    if (skip-- > 0) continue;
    a.lat_first.push_back(t.first - cap);
    a.lat_last.push_back(t.second - cap);
  }
  while (block_t* b = block_FifoGetTimeout(ts, 0)) block_Release(b);
  block_FifoRelease(raw);
  block_FifoRelease(es);
  block_FifoRelease(ts);
  return a;
}

struct PhaseB {
  int frames = 0;
  double self_cpu = 0, ffmpeg_cpu = 0, secs = 0;
  bool ok = false;
};

// The ffmpeg command line of the peer, reading raw YUYV frames from `input`
// with `in_opts` before it.
std::vector<std::string> ffmpeg_argv(const std::vector<std::string>& in_opts, const std::string& input) {
  const std::string size = std::to_string(W) + "x" + std::to_string(H);
  const std::string params = std::string("scenecut=0:bframes=0:keyint=infinite");
  const std::string keys = "expr:eq(mod(n," + std::to_string(GOP) + "),0)";
  const std::string rate = std::to_string(KBPS) + "k";
  const std::string buf = std::to_string(KBPS * CPB * 100);
  const std::string threads = std::to_string(VPUENC_THREADS);
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error"};
  argv.insert(argv.end(), in_opts.begin(), in_opts.end());
  const std::vector<std::string> rest = {"-f", "rawvideo", "-pix_fmt", "yuyv422",
                                   "-s", size, "-framerate", std::to_string(FPS), "-i", input, "-c:v", "libx264",
                                   "-preset", VPUENC_X264_PRESET, "-tune", VPUENC_TUNE, "-threads", threads,
                                   "-x264-params", params, "-forced-idr", "1", "-force_key_frames", keys, "-b:v", rate,
                                   "-maxrate", rate, "-bufsize", buf, "-qmin", "10", "-qmax", "51", "-pix_fmt",
                                   "yuv420p", "-f", "mpegts", "-y", "/dev/null"};
  argv.insert(argv.end(), rest.begin(), rest.end());
  return argv;
}

PhaseB run_peer(int seconds) {
  PhaseB b;
  int fds[2];
  if (pipe(fds) != 0) return b;
  fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
  std::vector<std::string> argv = ffmpeg_argv({}, "pipe:0");
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[0], 0);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> av;
    for (auto& s : argv) av.push_back(s.data());
    av.push_back(nullptr);
    execvp(av[0], av.data());
    _exit(127);
  }
  close(fds[0]);
  signal(SIGPIPE, SIG_IGN);
  block_fifo_t* raw = block_FifoNew();
  video_capture_t* cam = open_camera();
  if (!cam) return b;
  cam->capture_connect(cam, raw);
  const double c0 = cpu_self();
  const uint64_t t0 = OS_GetMHClock();
  cam->capture_start(cam);
  const uint64_t end = t0 + static_cast<uint64_t>(seconds) * 1000000ULL;
  bool ok = true;
  while (OS_GetMHClock() < end && ok) {
    block_t* f = block_FifoGetTimeout(raw, 100);
    if (!f) continue;
    const uint8_t* p = f->p_buffer;
    if (!p && f->phys_addr) p = static_cast<const uint8_t*>(framemem_phys_to_virt(static_cast<uint32_t>(f->phys_addr), W * H * 2));
    if (p && f->width == W && f->height == H) {
      size_t left = static_cast<size_t>(W) * H * 2;
      while (left > 0) {
        ssize_t n = write(fds[1], p, left);
        if (n <= 0) {
          ok = false;
          break;
        }
        p += n;
        left -= static_cast<size_t>(n);
      }
      b.frames++;
    }
    block_Release(f);
  }
  b.self_cpu = cpu_self() - c0;
  b.secs = static_cast<double>(OS_GetMHClock() - t0) / 1e6;
  close_camera(cam, raw);
  close(fds[1]);
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  b.ffmpeg_cpu = ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  b.ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  while (block_t* f = block_FifoGetTimeout(raw, 0)) block_Release(f);
  block_FifoRelease(raw);
  return b;
}

// The camera's frames as the capture element hands them on, written once to
// a raw YUYV file (one GOP's worth, played in a loop by the file peer).
bool record_frames(const std::string& path, int count) {
  block_fifo_t* raw = block_FifoNew();
  video_capture_t* cam = open_camera();
  if (!cam) return false;
  cam->capture_connect(cam, raw);
  FILE* out = std::fopen(path.c_str(), "wb");
  bool ok = out != nullptr;
  cam->capture_start(cam);
  int got = 0;
  const uint64_t end = OS_GetMHClock() + 30000000ULL;
  while (ok && got < count && OS_GetMHClock() < end) {
    block_t* f = block_FifoGetTimeout(raw, 100);
    if (!f) continue;
    const uint8_t* p = f->p_buffer;
    if (!p && f->phys_addr) p = static_cast<const uint8_t*>(framemem_phys_to_virt(static_cast<uint32_t>(f->phys_addr), W * H * 2));
    if (p && f->width == W && f->height == H) {
      ok = std::fwrite(p, 1, static_cast<size_t>(W) * H * 2, out) == static_cast<size_t>(W) * H * 2;
      got++;
    }
    block_Release(f);
  }
  if (out && std::fclose(out) != 0) ok = false;
  close_camera(cam, raw);
  while (block_t* f = block_FifoGetTimeout(raw, 0)) block_Release(f);
  block_FifoRelease(raw);
  return ok && got == count;
}

// Phase D (peer from a file): ffmpeg reads the recorded frames from the file
// at the camera's pace (-re, looped), with no pipe feed on our side; its CPU
// is ffmpeg's alone.
PhaseB run_peer_file(const std::string& path, int seconds) {
  PhaseB b;
  std::vector<std::string> argv =
      ffmpeg_argv({"-re", "-stream_loop", "-1", "-t", std::to_string(seconds)}, path);
  const uint64_t t0 = OS_GetMHClock();
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> av;
    for (auto& s : argv) av.push_back(s.data());
    av.push_back(nullptr);
    execvp(av[0], av.data());
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  b.secs = static_cast<double>(OS_GetMHClock() - t0) / 1e6;
  b.ffmpeg_cpu = ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  b.frames = seconds * FPS;  // -t cuts the looped input at that many frames
  b.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return b;
}

// Phase C: the camera and capture alone, frames taken and released. Both
// other phases carry this cost; it is shown so that the encoders can be
// compared with it taken off both sides alike.
double run_camera_only(int seconds, int& frames) {
  frames = 0;
  block_fifo_t* raw = block_FifoNew();
  video_capture_t* cam = open_camera();
  if (!cam) return 0;
  cam->capture_connect(cam, raw);
  const double c0 = cpu_self();
  const uint64_t t0 = OS_GetMHClock();
  cam->capture_start(cam);
  const uint64_t end = t0 + static_cast<uint64_t>(seconds) * 1000000ULL;
  while (OS_GetMHClock() < end) {
    block_t* f = block_FifoGetTimeout(raw, 100);
    if (!f) continue;
    frames++;
    block_Release(f);
  }
  const double cpu = cpu_self() - c0;
  close_camera(cam, raw);
  while (block_t* f = block_FifoGetTimeout(raw, 0)) block_Release(f);
  block_FifoRelease(raw);
  return cpu;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  const int rounds = argc > 2 ? std::max(kBenchMinRounds, std::atoi(argv[2])) : kBenchMinRounds;
  char tmpl[] = "/tmp/video_road.XXXXXX";
  const char* root = mkdtemp(tmpl);
  if (!root) return 1;
  setenv("UNIT_ROOT", root, 1);
  v4l2sim_camera_desc_t d;
  d.driver = "uvcvideo";
  d.card = "Bench Camera";
  d.bus = "usb-bench";
  d.modes = {v4l2sim_mode_t{0x56595559, W, H, FPS}};
  if (v4l2sim_write_camera(kDev, d) != 0) {
    std::fprintf(stderr, "cannot write the simulated camera\n");
    return 1;
  }
  std::printf("video_road: %dx%d %d fps YUYV camera, H.264 %d kbit/s GOP %d, x264 preset %s tune %s threads %d, %d s per phase\n",
              W, H, FPS, KBPS, GOP, VPUENC_X264_PRESET, VPUENC_TUNE, VPUENC_THREADS, seconds);
  // Rounds of the three phases, in a rotating order; every figure is the
  // median over the rounds. Both sides are measured the same way: all CPU
  // that turns camera frames into H.264 in MPEG-TS (our process; our process
  // plus ffmpeg), so the camera and capture count on both sides alike.
  const std::string frames_file = std::string(root) + "/camera.yuyv";
  if (!record_frames(frames_file, GOP)) {
    std::fprintf(stderr, "cannot record the camera's frames\n");
    return 1;
  }
  bench_print_load("before");
  std::vector<double> d_cpu, ratio_file;
  std::vector<double> a_cpu, a_fps, b_cpu, b_self, c_cpu, lat_last, lat_first, lat_last99, ratio_whole, ratio_enc;
  bool peer_ok = true;
  for (int round = 0; round < rounds; ++round) {
    PhaseA a;
    PhaseB b, pf;
    int c_frames = 0;
    double c = 0;
    for (int k = 0; k < 4; ++k) {
      switch ((round + k) % 4) {
        case 0: a = run_ours(seconds); break;
        case 1: b = run_peer(seconds); break;
        case 2: pf = run_peer_file(frames_file, seconds); break;
        default: c = run_camera_only(seconds, c_frames); break;
      }
    }
    peer_ok = peer_ok && b.ok && pf.ok;
    const double ac = a.frames ? a.cpu / a.frames : 0;
    const double bs = b.frames ? b.self_cpu / b.frames : 0;
    const double bc = b.frames ? (b.self_cpu + b.ffmpeg_cpu) / b.frames : 0;
    const double cc = c_frames ? c / c_frames : 0;
    a_cpu.push_back(ac);
    a_fps.push_back(a.secs > 0 ? a.frames / a.secs : 0);
    b_cpu.push_back(bc);
    b_self.push_back(bs);
    c_cpu.push_back(cc);
    lat_last.push_back(pct(a.lat_last, 0.5));
    lat_last99.push_back(pct(a.lat_last, 0.99));
    lat_first.push_back(pct(a.lat_first, 0.5));
    if (bc > 0) ratio_whole.push_back(ac / bc);
    if (bc - cc > 0) ratio_enc.push_back((ac - cc) / (bc - cc));
    const double dc = pf.frames ? pf.ffmpeg_cpu / pf.frames : 0;
    d_cpu.push_back(dc);
    if (dc > 0) ratio_file.push_back((ac - cc) / dc);
    std::printf("round %d: ours %d frames %.4f s/frame; peer %d frames %.4f s/frame (ffmpeg %.4f, feeding %.4f); "
                "camera alone %.4f s/frame; ffmpeg from the frames file %.4f s/frame\n",
                round + 1, a.frames, ac, b.frames, bc, b.frames ? b.ffmpeg_cpu / b.frames : 0, bs, cc, dc);
  }
  bench_print_load("after");
  framemem_remove();
  std::string rm = std::string("rm -rf ") + root;
  if (std::strncmp(root, "/tmp/video_road.", 16) == 0) std::system(rm.c_str());

  // The headline is like for like: both sides only encode and write TS, and
  // neither pays for a pipe.
  if (!peer_ok) std::printf("a peer run FAILED: the ratios below are not valid\n");
  bench_print_ratio("ratio ours / peer CPU per frame, like for like (ours without camera + capture / ffmpeg from "
                    "the frames file, no pipe)",
                    ratio_file);
  std::printf("medians of %d interleaved rounds:\n", rounds);
  std::printf("ours : %.2f fps, CPU %.4f s/frame (camera + capture + encoder + TS output)\n", bench_median(a_fps),
              bench_median(a_cpu));
  std::printf("       latency capture -> last TS chunk of the frame: median %.1f ms, p99 %.1f ms\n", bench_median(lat_last),
              bench_median(lat_last99));
  std::printf("       latency capture -> first TS chunk of the frame: median %.1f ms; frame interval %.1f ms\n",
              bench_median(lat_first), 1000.0 / FPS);
  std::printf("peer from file: ffmpeg reading the camera's frames from a raw file at the camera's pace, CPU %.4f s/frame\n",
              bench_median(d_cpu));
  std::printf("camera + capture alone: %.4f s/frame\n", bench_median(c_cpu));
  std::printf("peer through a pipe (diagnostic only: the peer pays for the pipe feed, ours does not): ffmpeg %s, "
              "CPU %.4f s/frame (camera + capture + pipe feed + ffmpeg; feed %.4f)\n",
              peer_ok ? "ok" : "FAILED", bench_median(b_cpu), bench_median(b_self));
  bench_print_ratio("  pipe ratio ours / piped peer, whole (diagnostic)", ratio_whole);
  bench_print_ratio("  pipe ratio ours / piped peer, camera alone taken off both (diagnostic)", ratio_enc);
  return 0;
}
