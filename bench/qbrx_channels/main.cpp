// Board program channels against ffmpeg: CPU time per second, resident
// memory and output bit rate per channel, for 1 to 4 channels, measured in
// the same run on the same pictures (the simulated camera's pattern, which
// ffmpeg reads from a raw file of the frames the camera draws).
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../bench_load.h"
#include "cfg_records.h"
#include "qbxr_cfg.h"
#include "v4l2sim.h"
#include "vpuenc.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int FPS = 30, GOP = 30, KBPS = 5000;
int W = 1280, H = 720;  // the memory mode also runs 1920x1080
// Cameras of the channels: USB-style simulated cameras (ids 8..13 are
// /dev/video5, 7, 9, 11, 13, 15) and the two capture-bridge cameras (0, 4).
constexpr int kCameras[8] = {8, 9, 10, 11, 12, 13, 0, 4};
constexpr uint32_t kYUYV = 0x56595559u;
constexpr int kMaxChannels = 4;
constexpr double kRateTolerance = 0.10;
// The rate-control buffer of the unit's encoder: the channels set no CPB size,
// so the encoder element gives the engine 1,000,000 bits; the peer's x264 gets
// the same buffer.
constexpr int kRcBufferBits = 1000000;  // each side's output within 10 % of the configured rate

struct Sample {
  double cpu_s;   // utime + stime so far
  double rss_mb;  // resident set
  double anon_mb = 0, shmem_mb = 0, file_mb = 0;  // its split (RssAnon, RssShmem, RssFile)
  // Of the shared memory: the simulated cameras' driver buffers (on the board
  // the driver's own memory) and the frame memory (the frame-memory stand-in).
  double driver_mb = 0, framemem_mb = 0;
  // The simulated cameras' pattern pictures (a camera on the board draws
  // from no memory of ours).
  double pattern_mb = 0;
};

// Resident shared memory by mapping, from /proc/<pid>/smaps: the driver
// buffers and pattern pictures of the simulated cameras and the frame-memory
// object.
void split_shared(pid_t pid, Sample& s) {
  std::ifstream sm("/proc/" + std::to_string(pid) + "/smaps");
  std::string line;
  int kind = 0;  // of the current mapping: 1 driver buffer, 2 frame memory, 3 camera pattern
  while (std::getline(sm, line)) {
    if (line.empty()) continue;
    if (std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ')) {
      kind = line.find(std::string("/memfd:") + V4L2SIM_DRIVER_BUFFER_NAME) != std::string::npos ? 1
             : line.find("/dev/shm/") != std::string::npos                                      ? 2
             : line.find(std::string("/memfd:") + V4L2SIM_PATTERN_NAME) != std::string::npos    ? 3
                                                                                                 : 0;
      continue;
    }
    if (kind == 0 || line.rfind("Rss:", 0) != 0) continue;
    const double kb = std::atof(line.c_str() + 4);
    (kind == 1 ? s.driver_mb : kind == 2 ? s.framemem_mb : s.pattern_mb) += kb / 1024;
  }
}

// The resident set's split from /proc/<pid>/status, in MB.
void split(pid_t pid, Sample& s) {
  std::ifstream st("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  double kb = 0;
  std::string line;
  while (std::getline(st, line)) {
    std::istringstream in(line);
    if (!(in >> key >> kb)) continue;
    if (key == "RssAnon:") s.anon_mb = kb / 1024;
    if (key == "RssShmem:") s.shmem_mb = kb / 1024;
    if (key == "RssFile:") s.file_mb = kb / 1024;
  }
}

// CPU seconds (utime + stime) in a /proc stat file of a process or thread;
// negative when it cannot be read.
double stat_cpu_s(const std::filesystem::path& stat) {
  std::ifstream st(stat);
  std::string text((std::istreambuf_iterator<char>(st)), std::istreambuf_iterator<char>());
  const size_t rp = text.rfind(')');
  if (rp == std::string::npos) return -1;
  std::istringstream in(text.substr(rp + 2));
  std::string f;
  unsigned long long ut = 0, stt = 0;
  for (int i = 3; i <= 15 && in >> f; ++i) {
    if (i == 14) ut = std::stoull(f);
    if (i == 15) stt = std::stoull(f);
  }
  return static_cast<double>(ut + stt) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

Sample sample(pid_t pid) {
  Sample s{0, 0};
  const double cpu = stat_cpu_s("/proc/" + std::to_string(pid) + "/stat");
  if (cpu >= 0) s.cpu_s = cpu;
  std::ifstream sm("/proc/" + std::to_string(pid) + "/statm");
  long pages = 0, res = 0;
  if (sm >> pages >> res) s.rss_mb = static_cast<double>(res) * sysconf(_SC_PAGESIZE) / (1024.0 * 1024.0);
  split(pid, s);
  split_shared(pid, s);
  return s;
}

// Name and CPU seconds (utime + stime) of each thread of a process, by thread id.
using ThreadTable = std::map<long, std::pair<std::string, double>>;

ThreadTable thread_table(pid_t pid) {
  ThreadTable out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::ifstream cn(e.path() / "comm");
    std::string name;
    if (!std::getline(cn, name)) continue;
    const double cpu = stat_cpu_s(e.path() / "stat");
    if (cpu < 0) continue;
    out[std::atol(e.path().filename().c_str())] = {name, cpu};
  }
  return out;
}

pid_t spawn(const std::vector<std::string>& argv, const std::string& cwd, const std::vector<std::string>& env,
            const std::string& out) {
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);  // a bench stopped early leaves no encoder running
    for (auto& kv : env) putenv(const_cast<char*>(kv.c_str()));
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    const int nul = open("/dev/null", O_RDONLY);
    if (nul >= 0) dup2(nul, 0);
    std::vector<char*> av;
    for (auto& s : argv) av.push_back(const_cast<char*>(s.c_str()));
    av.push_back(nullptr);
    execvp(av[0], av.data());
    _exit(127);
  }
  return pid;
}

void stop(pid_t pid, int sig) {
  if (pid <= 0) return;
  kill(pid, sig);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Drains UDP sockets bound to ports the kernel picks (so that runs of this
// bench side by side never receive each other's streams) and counts bytes
// per socket; `ports` are the ports the senders are pointed at.
struct Receivers {
  std::vector<int> fds;
  std::vector<int> ports;
  std::vector<std::atomic<uint64_t>> bytes;
  std::atomic<bool> run{true};
  std::thread t;
  explicit Receivers(int count) : bytes(static_cast<size_t>(count)) {
    for (int i = 0; i < count; ++i) {
      int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      int big = 4 << 20;
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = 0;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t alen = sizeof a;
      if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
          getsockname(fd, reinterpret_cast<sockaddr*>(&a), &alen) != 0)
        std::perror("bind");
      fds.push_back(fd);
      ports.push_back(ntohs(a.sin_port));
    }
    t = std::thread([this] {
      std::vector<pollfd> pf;
      for (int fd : fds) pf.push_back({fd, POLLIN, 0});
      std::vector<char> buf(65536);
      while (run) {
        if (poll(pf.data(), pf.size(), 100) <= 0) continue;
        for (size_t i = 0; i < pf.size(); ++i) {
          if (!(pf[i].revents & POLLIN)) continue;
          const ssize_t n = recv(pf[i].fd, buf.data(), buf.size(), MSG_DONTWAIT);
          if (n > 0) bytes[i] += static_cast<uint64_t>(n);
        }
      }
    });
  }
  ~Receivers() {
    run = false;
    t.join();
    for (int fd : fds) close(fd);
  }
};

struct Root {
  std::string path;
  std::string framemem;
  Root() {
    char tmpl[] = "/tmp/bench_qbrx.XXXXXX";
    path = mkdtemp(tmpl);
    framemem = "bench_qbrx_" + std::to_string(getpid());
    setenv("UNIT_ROOT", path.c_str(), 1);
  }
  ~Root() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    std::filesystem::remove("/dev/shm/" + framemem, ec);
  }
};

// A still picture of random pixels (binary PPM): a scene that needs more
// than the configured bit rate at the quantiser floor, so the rate control
// has to hold the rate.
constexpr const char* kNoisePicture = "/pics/noise.ppm";  // below the unit's root
void write_noise_picture(const std::string& path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << W << " " << H << "\n255\n";
  std::vector<char> rgb(static_cast<size_t>(W) * static_cast<size_t>(H) * 3);
  uint32_t x = 2463534242u;  // fixed seed: the same picture every run
  for (char& c : rgb) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x & 0xFF);
  }
  out.write(rgb.data(), static_cast<std::streamsize>(rgb.size()));
}

// Writes the cameras and a configuration with one UDP channel to each of
// `ports`; with `noise`, every camera shows the noise picture instead of its
// pattern.
void lay_out(const Root& root, const std::vector<int>& ports, bool noise = false) {
  const int n = static_cast<int>(ports.size());
  std::error_code ec;
  std::filesystem::create_directories(root.path + "/management", ec);
  std::filesystem::remove(root.path + "/management/qbrx_1.cfg", ec);
  std::filesystem::remove(root.path + "/management/cfg.txt", ec);
  { std::ofstream(root.path + "/management/qbrx_1.cfg"); }
  v4l2sim_make_default_set();
  if (noise) write_noise_picture(root.path + kNoisePicture);
  for (int dev : noise ? std::vector<int>{5, 7, 9, 11, 13, 15} : std::vector<int>{5, 11, 13, 15}) {
    v4l2sim_camera_desc_t cam;
    cam.card = "USB Camera " + std::to_string(dev);
    cam.bus = "usb-sim-" + std::to_string(dev);
    cam.modes = {{kYUYV, W, H, FPS}};
    if (noise) cam.picture = kNoisePicture;
    v4l2sim_write_camera(dev, cam);
  }
  std::filesystem::create_symlink(VEXADVR_PATH, root.path + "/libvexadvr.so", ec);
  qbxr_cfg cfg;
  cfg.read_cfg();
  auto* rtsp = cfg.at<rtsp_setup>(SLOT_rtsp_setup);
  rtsp->mode = 0;  // no streaming server: nothing binds host ports but the UDP senders
  rtsp->Write();
  for (int m = 0; m < 8; ++m) {
    auto* ch = cfg.at<streaming_channel>(SLOT_streaming_channel + m);
    ch->audio_src = -1;
    ch->data_src = -1;
    ch->video_uuid = m < n ? kCameras[m] : -1;
    ch->auto_activ = m < n ? 1 : 0;
    ch->start_mode = 0;
    ch->protocol = 1;
    ch->ip = "127.0.0.1";
    ch->port = m < n ? ports[static_cast<size_t>(m)] : 0;
    ch->ttl = 1;
    ch->Write();
    auto* codec = cfg.at<video_extended_codec>(SLOT_video_extended_codec + m);
    codec->codec = 1;  // H.264
    codec->Write();
    auto* q = cfg.at<video_encoding_quality>(SLOT_video_encoding_quality + m);
    q->bitrate = KBPS;
    q->gop = GOP;
    q->IfreshCyclic = 0;  // key frames every GOP, as the peer's
    q->Write();
  }
}

// A raw YUYV file of the frames the simulated camera draws at W x H: one
// whole scroll of the pattern (the picture repeats after it but for the
// frame number), or with `noise` the noise picture as the camera shows it,
// so the peer encodes the pictures the unit's channels encode.
struct PatternFile {
  std::string dir, path;
  explicit PatternFile(bool noise = false) {
    char tmpl[] = "/tmp/bench_qbrx_frames.XXXXXX";
    dir = mkdtemp(tmpl);
    path = dir + "/pattern.yuyv";
    v4l2sim_pattern pattern(kYUYV, W, H);
    if (noise) {
      write_noise_picture(dir + kNoisePicture);
      pattern.set_picture(dir + kNoisePicture);
    }
    std::vector<uint8_t> frame(pattern.bytes());
    std::ofstream out(path, std::ios::binary);
    const int frames = H / V4L2SIM_SCROLL_ROWS;
    for (int i = 1; i <= frames; ++i) {  // the camera's first frame is number 1
      pattern.draw(frame.data(), static_cast<uint32_t>(i));
      out.write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
    }
  }
  ~PatternFile() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

std::vector<std::string> ffmpeg_argv(int port, const std::string& frames) {
  const std::string size = std::to_string(W) + "x" + std::to_string(H);
  const std::string rate = std::to_string(KBPS) + "k";
  std::vector<std::string> in = {"ffmpeg", "-nostdin", "-v", "error", "-re", "-stream_loop", "-1", "-f", "rawvideo",
                                 "-pix_fmt", "yuyv422", "-video_size", size, "-framerate", std::to_string(FPS), "-i",
                                 frames};
  std::vector<std::string> out = {"-c:v", "libx264",
          "-preset", VPUENC_X264_PRESET, "-tune", VPUENC_TUNE, "-threads", std::to_string(VPUENC_THREADS),
          "-x264-params", "scenecut=0:bframes=0:keyint=infinite", "-forced-idr", "1", "-force_key_frames",
          "expr:eq(mod(n," + std::to_string(GOP) + "),0)", "-b:v", rate, "-maxrate", rate, "-bufsize", std::to_string(kRcBufferBits),
          "-qmin", "10", "-qmax", "50", "-pix_fmt", "yuv420p", "-f", "mpegts",
          "udp://127.0.0.1:" + std::to_string(port) + "?pkt_size=1316"};
  in.insert(in.end(), out.begin(), out.end());
  return in;
}

struct Figures {
  double cpu_per_s = 0;    // whole process(es), per second
  int secs = 0;
  std::vector<ThreadTable> threads0, threads1;  // per process, at the start and the end
  double rss_first = 0;    // mean over the first window
  double rss_last = 0;     // mean over the last window
  Sample last;             // the split, means over the last window
};

// Samples `pids` (summed) every second for `secs`, the windows `win` long,
// and keeps each process's threads at the start and the end.
Figures measure(const std::vector<pid_t>& pids, int secs, int win) {
  std::vector<Sample> series;
  std::vector<ThreadTable> tables0;
  for (pid_t p : pids) tables0.push_back(thread_table(p));
  const auto t0 = Clock::now();
  for (int i = 0; i <= secs; ++i) {
    std::this_thread::sleep_until(t0 + std::chrono::seconds(i));
    Sample s{0, 0};
    for (pid_t p : pids) {
      const Sample x = sample(p);
      s.cpu_s += x.cpu_s;
      s.rss_mb += x.rss_mb;
      s.anon_mb += x.anon_mb;
      s.shmem_mb += x.shmem_mb;
      s.file_mb += x.file_mb;
      s.driver_mb += x.driver_mb;
      s.framemem_mb += x.framemem_mb;
      s.pattern_mb += x.pattern_mb;
    }
    series.push_back(s);
  }
  Figures f;
  f.secs = secs;
  f.threads0 = std::move(tables0);
  for (pid_t p : pids) f.threads1.push_back(thread_table(p));
  f.cpu_per_s = (series.back().cpu_s - series.front().cpu_s) / secs;
  for (int i = 0; i < win; ++i) {
    f.rss_first += series[i].rss_mb / win;
    f.rss_last += series[series.size() - win + i].rss_mb / win;
    const Sample& x = series[series.size() - win + i];
    f.last.anon_mb += x.anon_mb / win;
    f.last.shmem_mb += x.shmem_mb / win;
    f.last.file_mb += x.file_mb / win;
    f.last.driver_mb += x.driver_mb / win;
    f.last.framemem_mb += x.framemem_mb / win;
    f.last.pattern_mb += x.pattern_mb / win;
  }
  return f;
}

// CPU seconds per second over a measure of the threads of process `i` (in
// the order measure() was given them) that `pick` selects; a thread started
// meanwhile counts from 0.
double threads_cpu_per_s(const Figures& f, size_t i, const std::function<bool(long, const std::string&)>& pick) {
  if (i >= f.threads1.size() || f.secs <= 0) return 0;
  double sum = 0;
  for (const auto& [tid, t] : f.threads1[i]) {
    if (!pick(tid, t.first)) continue;
    auto it = f.threads0[i].find(tid);
    sum += t.second - (it == f.threads0[i].end() ? 0.0 : it->second.second);
  }
  return sum / f.secs;
}

// ffmpeg's encoder workers carry no name of their own: libx264 starts them
// when the encoder opens, after the first frame has gone through the filter
// graph (whose threads start first), so they are the `k` threads with the
// highest ids (thread ids only grow within a run unless the kernel's pid
// space wraps).
std::set<long> last_started(const ThreadTable& t, size_t k, long main_tid) {
  std::set<long> out;
  for (auto it = t.rbegin(); it != t.rend() && out.size() < k; ++it)
    if (it->first != main_tid) out.insert(it->first);
  return out;
}

double kbps(uint64_t bytes, int secs) { return static_cast<double>(bytes) * 8.0 / 1000.0 / secs; }

// Beside a measured bit rate: whether it is within the tolerance of the configured one.
const char* rate_note(double kbit_s) {
  const double off = kbit_s / KBPS - 1.0;
  return off < -kRateTolerance ? " -- BELOW the configured rate by more than 10 %"
         : off > kRateTolerance ? " -- ABOVE the configured rate by more than 10 %"
                                : " (configured rate within 10 %)";
}

pid_t start_unit(const Root& root) {
  const std::vector<std::string> env = {"UNIT_CMD_LOG=" + root.path + "/cmd.log", "UNIT_CMD_DRY=1",
                                        "UNIT_FRAMEMEM=" + root.framemem};
  return spawn({QBRX_PATH}, root.path, env, root.path + "/qbrx.txt");
}

}  // namespace

// ffmpeg with no channel: the same command line started on a FIFO that is
// held open but never written, so it loads everything and waits for its
// first frame; what an encoding ffmpeg adds is measured against this, as
// a channel of qbrx.out is against qbrx.out with no channel.
Figures idle_peer(const std::string& dir) {
  const std::string fifo = dir + "/idle_peer.fifo";
  Figures f;
  if (mkfifo(fifo.c_str(), 0600) != 0) return f;
  const int hold = open(fifo.c_str(), O_RDWR);
  const Receivers rx(1);  // nothing arrives: it never gets a frame
  const pid_t peer = spawn(ffmpeg_argv(rx.ports[0], fifo), "", {}, dir + "/ffmpeg_idle.txt");
  std::this_thread::sleep_for(std::chrono::seconds(5));
  f = measure({peer}, 15, 5);
  stop(peer, SIGTERM);
  if (hold >= 0) close(hold);
  unlink(fifo.c_str());
  return f;
}

// One channel at 1280x720 and at 1920x1080: the resident memory it adds,
// split into anonymous memory, frame memory and the simulated camera's driver
// buffers (shared mappings, printed beside: on the board they are the
// driver's), against one ffmpeg doing the same encode, in the same run.
int memory_mode(int secs, int win, int rounds) {
  std::printf("memory of one live channel vs ffmpeg (%d fps H.264 %d kbit/s to UDP), %d s, windows of %d s, %d rounds\n",
              FPS, KBPS, secs, win, rounds);
  const std::pair<int, int> sizes[] = {{1280, 720}, {1920, 1080}};
  std::vector<double> ratios[2];
  for (int round = 0; round < rounds; ++round)
  for (int si = 0; si < 2; ++si) {
    W = sizes[si].first, H = sizes[si].second;
    Figures idle;
    {
      Root root;
      lay_out(root, {});
      const pid_t unit = start_unit(root);
      std::this_thread::sleep_for(std::chrono::seconds(5));
      idle = measure({unit}, 15, 5);
      stop(unit, SIGTERM);
    }
    const PatternFile frames;
    const Figures idle_ff = idle_peer(frames.dir);
    Root root;
    Receivers rx(2);  // the unit's channel, the peer
    lay_out(root, {rx.ports[0]});
    const pid_t unit = start_unit(root);
    const pid_t peer = spawn(ffmpeg_argv(rx.ports[1], frames.path), "", {}, root.path + "/ffmpeg.txt");
    const auto until = Clock::now() + std::chrono::seconds(30);
    while ((rx.bytes[0].load() == 0 || rx.bytes[1].load() == 0) && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const uint64_t u0 = rx.bytes[0].load(), p0 = rx.bytes[1].load();
    Figures u, p;
    std::thread tu([&] { u = measure({unit}, secs, win); });
    p = measure({peer}, secs, win);
    tu.join();
    const bool flowing = rx.bytes[0].load() > u0 && rx.bytes[1].load() > p0;
    const double unit_kbps = kbps(rx.bytes[0].load() - u0, secs), peer_kbps = kbps(rx.bytes[1].load() - p0, secs);
    stop(unit, SIGTERM);
    stop(peer, SIGTERM);
    const double anon = u.last.anon_mb - idle.last.anon_mb;
    const double driver = u.last.driver_mb - idle.last.driver_mb;
    const double shm = u.last.framemem_mb - idle.last.framemem_mb;
    const double pattern = u.last.pattern_mb - idle.last.pattern_mb;
    const double other = (u.last.shmem_mb - idle.last.shmem_mb) - driver - pattern - shm;
    std::printf("\nround %d, %dx%d%s\n", round + 1, W, H, flowing ? "" : " -- A STREAM SENT NOTHING");
    bench_print_load("during the run");
    std::printf("  channel adds : RSS %.1f MB = anon %.1f + frame memory %.1f + camera driver buffers %.1f + camera "
                "pattern %.1f + other shared %.1f + files %.1f (RSS first minute %.1f, last %.1f); %.0f kbit/s%s\n",
                u.rss_last - idle.rss_last, anon, shm, driver, pattern, other, u.last.file_mb - idle.last.file_mb,
                u.rss_first, u.rss_last, unit_kbps, rate_note(unit_kbps));
    std::printf("  ffmpeg       : RSS %.1f MB = anon %.1f + files %.1f (first minute %.1f); %.0f kbit/s%s\n", p.rss_last,
                p.last.anon_mb, p.last.file_mb, p.rss_first, peer_kbps, rate_note(peer_kbps));
    const double peer_anon = p.last.anon_mb - idle_ff.last.anon_mb;
    std::printf("  ffmpeg adds  : RSS %.1f MB, anon %.1f (over ffmpeg waiting for its first frame)\n",
                p.rss_last - idle_ff.rss_last, peer_anon);
    std::printf("  ratio added (anon + frame memory) / ffmpeg added anon: %.2f\n",
                peer_anon > 0 ? (anon + shm) / peer_anon : 0);
    if (flowing && peer_anon > 0) ratios[si].push_back((anon + shm) / peer_anon);
    std::fflush(stdout);
  }
  std::printf("\n");
  for (int si = 0; si < 2; ++si) {
    const std::string label = "ratio added (anon + frame memory) / ffmpeg added anon, " + std::to_string(sizes[si].first) +
                              "x" + std::to_string(sizes[si].second);
    bench_print_ratio(label.c_str(), ratios[si]);
  }
  return 0;
}

// One live channel alone, for a profiler: prints qbrx.out's pid, waits
// until the stream flows, and after `secs` prints the CPU of its threads by
// name (the attribution a profile of the channel starts from).
int threads_mode(int secs, bool noise) {
  Root root;
  Receivers rx(1);
  lay_out(root, {rx.ports[0]}, noise);
  const pid_t unit = start_unit(root);
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (rx.bytes[0].load() == 0 && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::this_thread::sleep_for(std::chrono::seconds(5));
  std::printf("qbrx.out pid %d, one channel of %s, %d s\n", static_cast<int>(unit),
              noise ? "the noise picture" : "the moving pattern", secs);
  std::fflush(stdout);
  const auto a = thread_table(unit);
  const Sample s0 = sample(unit);
  const uint64_t b0 = rx.bytes[0].load();
  std::this_thread::sleep_for(std::chrono::seconds(secs));
  const auto b = thread_table(unit);
  const Sample s1 = sample(unit);
  const double total = s1.cpu_s - s0.cpu_s;
  std::map<std::string, double> by_name;  // a thread started meanwhile counts from 0
  for (const auto& [tid, t] : b) {
    auto it = a.find(tid);
    by_name[t.first] += t.second - (it == a.end() ? 0.0 : it->second.second);
  }
  std::vector<std::pair<double, std::string>> rows;
  for (const auto& [name, c] : by_name) rows.push_back({c, name});
  std::sort(rows.rbegin(), rows.rend());
  bench_print_load("during the run");
  std::printf("process CPU %.3f s/s, %.0f kbit/s; by thread name:\n", total / secs,
              kbps(rx.bytes[0].load() - b0, secs));
  for (const auto& [c, name] : rows)
    if (c > 0) std::printf("  %-16s %.3f s/s  %5.1f %%\n", name.c_str(), c / secs, total > 0 ? 100.0 * c / total : 0);
  stop(unit, SIGTERM);
  return 0;
}

int main(int argc, char** argv) {
  const int secs = argc > 1 ? std::max(30, std::atoi(argv[1])) : 180;
  const int win = std::min(60, secs / 3);
  signal(SIGPIPE, SIG_IGN);
  if (system("command -v ffmpeg >/dev/null") != 0) {
    std::fprintf(stderr, "ffmpeg is not installed\n");
    return 1;
  }
  if (argc > 2 && std::string(argv[2]) == "memory")
    return memory_mode(secs, win, argc > 3 ? std::max(kBenchMinRounds, std::atoi(argv[3])) : kBenchMinRounds);
  if (argc > 2 && std::string(argv[2]) == "threads")
    return threads_mode(secs, argc > 3 && std::string(argv[3]) == "noise");
  const bool noise = argc > 2 && std::string(argv[2]) == "noise";
  const int rounds = argc > 3 ? std::max(kBenchMinRounds, std::atoi(argv[3])) : kBenchMinRounds;
  std::printf("qbrx.out channels vs ffmpeg, both encoding %s: 1280x720 %d fps H.264 %d "
              "kbit/s to UDP; %d s per configuration, memory windows of %d s\n",
              noise ? "a still picture of random pixels" : "the simulated camera's pattern", FPS, KBPS, secs, win);
  std::printf("who pays what: qbrx.out pays its simulated cameras drawing every picture (threads \"%s\"; a board "
              "camera writes its buffers by DMA), each ffmpeg its read of the raw frames from a file (in its main "
              "thread, not measured apart)\n",
              V4L2SIM_CAMERA_THREAD_NAME);
  const PatternFile frames(noise);

  // The program with no channel: what every channel is compared against.
  Figures idle;
  {
    Root root;
    lay_out(root, {});
    const pid_t unit = start_unit(root);
    std::this_thread::sleep_for(std::chrono::seconds(5));
    idle = measure({unit}, 15, 5);
    stop(unit, SIGTERM);
  }
  const Figures idle_ff = idle_peer(frames.dir);
  std::printf("idle : qbrx.out CPU %.3f s/s, RSS %.1f MB; ffmpeg waiting for its first frame CPU %.3f s/s, RSS %.1f MB\n",
              idle.cpu_per_s, idle.rss_last, idle_ff.cpu_per_s, idle_ff.rss_last);

  // Rounds go over every configuration in turn; the ratios per configuration
  // are medians of the rounds.
  std::vector<std::vector<double>> cpu_ratio(kMaxChannels + 1), mem_ratio(kMaxChannels + 1);
  std::vector<std::vector<double>> cpu_ratio_nocam(kMaxChannels + 1), camera_share(kMaxChannels + 1);
  std::vector<std::vector<double>> enc_ratio(kMaxChannels + 1), rest_ratio(kMaxChannels + 1);
  for (int round = 0; round < rounds; ++round)
  for (int n = 1; n <= kMaxChannels; ++n) {
    Root root;
    Receivers rx(2 * n);  // the unit's channels, then the peers
    lay_out(root, std::vector<int>(rx.ports.begin(), rx.ports.begin() + n), noise);
    const pid_t unit = start_unit(root);
    std::vector<pid_t> peers;
    for (int i = 0; i < n; ++i)
      peers.push_back(spawn(ffmpeg_argv(rx.ports[static_cast<size_t>(n + i)], frames.path), "", {},
                            root.path + "/ffmpeg" + std::to_string(i) + ".txt"));
    // Warm-up: every stream flowing, then 5 s more.
    const auto until = Clock::now() + std::chrono::seconds(30);
    auto flowing = [&] {
      for (auto& b : rx.bytes)
        if (b.load() == 0) return false;
      return true;
    };
    while (!flowing() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::this_thread::sleep_for(std::chrono::seconds(5));
    std::vector<uint64_t> b0;
    for (auto& b : rx.bytes) b0.push_back(b.load());
    Figures unit_f, peer_f;
    std::thread tu([&] { unit_f = measure({unit}, secs, win); });
    peer_f = measure(peers, secs, win);
    tu.join();
    int dead = 0;
    for (int i = 0; i < n; ++i)
      if (rx.bytes[i].load() == b0[i]) ++dead;
    // Per channel: the mean, and the channel furthest from the configured rate.
    double unit_kbps = 0, peer_kbps = 0, unit_worst = KBPS, peer_worst = KBPS;
    auto further = [](double a, double b) { return std::abs(a - KBPS) > std::abs(b - KBPS) ? a : b; };
    for (int i = 0; i < n; ++i) {
      const double u = kbps(rx.bytes[i].load() - b0[i], secs), p = kbps(rx.bytes[n + i].load() - b0[n + i], secs);
      unit_kbps += u / n;
      peer_kbps += p / n;
      unit_worst = further(unit_worst, u);
      peer_worst = further(peer_worst, p);
    }
    stop(unit, SIGTERM);
    for (pid_t p : peers) stop(p, SIGTERM);

    const double unit_cpu = (unit_f.cpu_per_s - idle.cpu_per_s) / n;
    const double peer_cpu = (peer_f.cpu_per_s - n * idle_ff.cpu_per_s) / n;
    // The simulated cameras' threads draw every picture into the driver
    // buffers; on the board the camera writes them by DMA at no CPU cost.
    const double camera_cpu =
        threads_cpu_per_s(unit_f, 0, [](long, const std::string& name) { return name == V4L2SIM_CAMERA_THREAD_NAME; }) / n;
    // Memory compared as in the memory mode: what the channels add in
    // anonymous memory and frame memory (the camera's driver buffers are the
    // driver's on the board, as ffmpeg's input file is the page cache's),
    // against the anonymous memory the encoding ffmpegs add.
    const double unit_mem = ((unit_f.last.anon_mb + unit_f.last.framemem_mb) - (idle.last.anon_mb + idle.last.framemem_mb)) / n;
    const double peer_mem = (peer_f.last.anon_mb - n * idle_ff.last.anon_mb) / n;
    // CPU is compared only between sides that put out the same stream: a
    // side that fell behind and sent fewer frames did less work.
    const bool rates_match = peer_kbps > 0 && std::abs(unit_kbps / peer_kbps - 1.0) <= kRateTolerance;
    std::printf("\nround %d, %d channel(s)%s%s\n", round + 1, n, dead ? " -- SOME UNIT CHANNELS SENT NOTHING" : "",
                rates_match ? "" : " -- THE SIDES' RATES DIFFER BY MORE THAN 10 %, CPU ratio left out of the medians");
    bench_print_load("during the run");
    std::printf("  qbrx.out per channel: CPU %.3f s/s, anon + frame memory added %.1f MB, RSS added %.1f MB (process RSS "
                "first %.1f, last %.1f MB), %.0f kbit/s (furthest channel %.0f)%s\n",
                unit_cpu, unit_mem, (unit_f.rss_last - idle.rss_last) / n, unit_f.rss_first, unit_f.rss_last, unit_kbps,
                unit_worst, rate_note(unit_worst));
    std::printf("  ffmpeg per channel  : CPU %.3f s/s, anon added %.1f MB, RSS added %.1f MB (process RSS first %.1f, last "
                "%.1f MB), %.0f kbit/s (furthest %.0f)%s\n",
                peer_cpu, peer_mem, (peer_f.rss_last - n * idle_ff.rss_last) / n, peer_f.rss_first / n,
                peer_f.rss_last / n, peer_kbps, peer_worst, rate_note(peer_worst));
    std::printf("  ratio qbrx/ffmpeg   : CPU %.2f, memory added/added %.2f; qbrx RSS last/first minute %.3f\n",
                peer_cpu > 0 ? unit_cpu / peer_cpu : 0, peer_mem > 0 ? unit_mem / peer_mem : 0,
                unit_f.rss_first > 0 ? unit_f.rss_last / unit_f.rss_first : 0);
    std::printf("  camera stand-in     : CPU %.3f s/s per channel (threads \"%s\" drawing the pictures, %.1f %% of qbrx.out's "
                "channel CPU); ratio qbrx/ffmpeg without it %.2f\n",
                camera_cpu, V4L2SIM_CAMERA_THREAD_NAME, unit_cpu > 0 ? 100.0 * camera_cpu / unit_cpu : 0,
                peer_cpu > 0 ? (unit_cpu - camera_cpu) / peer_cpu : 0);
    // The encoder's own worker threads on each side (the same library with
    // the same settings), and everything else: on ours the capture, the
    // conversion, the caller's part of the encode, the mux and the send, the
    // camera stand-in left out; on ffmpeg its main thread (read, conversion,
    // the caller's part of the encode, mux, send) and its filter threads.
    size_t workers = 0;
    for (const auto& [tid, t] : unit_f.threads1[0])
      if (t.first == VPUENC_X264_THREAD_NAME) ++workers;
    workers /= static_cast<size_t>(n);
    const double unit_enc =
        threads_cpu_per_s(unit_f, 0, [](long, const std::string& name) { return name == VPUENC_X264_THREAD_NAME; }) / n;
    double peer_enc = 0;
    for (size_t i = 0; i < peers.size(); ++i) {
      const std::set<long> w = last_started(peer_f.threads1[i], workers, peers[i]);
      peer_enc += threads_cpu_per_s(peer_f, i, [&](long tid, const std::string&) { return w.count(tid) > 0; }) / n;
    }
    const double unit_rest = unit_cpu - unit_enc - camera_cpu, peer_rest = peer_cpu - peer_enc;
    std::printf("  encoder's workers   : qbrx %.3f, ffmpeg %.3f s/s per channel (%zu threads each; ffmpeg's the %zu it "
                "started last, of %zu), ratio %.2f\n",
                unit_enc, peer_enc, workers, workers, peer_f.threads1.empty() ? size_t{0} : peer_f.threads1[0].size(),
                peer_enc > 0 ? unit_enc / peer_enc : 0);
    std::printf("  the rest            : qbrx %.3f (without the camera stand-in), ffmpeg %.3f s/s per channel, ratio %.2f\n",
                unit_rest, peer_rest, peer_rest > 0 ? unit_rest / peer_rest : 0);
    if (!dead && rates_match && peer_enc > 0) enc_ratio[n].push_back(unit_enc / peer_enc);
    if (!dead && rates_match && peer_rest > 0) rest_ratio[n].push_back(unit_rest / peer_rest);
    if (!dead && rates_match && peer_cpu > 0) cpu_ratio[n].push_back(unit_cpu / peer_cpu);
    if (!dead && rates_match && peer_cpu > 0) cpu_ratio_nocam[n].push_back((unit_cpu - camera_cpu) / peer_cpu);
    if (!dead && rates_match) camera_share[n].push_back(unit_cpu > 0 ? camera_cpu / unit_cpu : 0);
    if (!dead && peer_mem > 0) mem_ratio[n].push_back(unit_mem / peer_mem);
    std::fflush(stdout);
  }
  std::printf("\n");
  for (int n = 1; n <= kMaxChannels; ++n) {
    const std::string c = "ratio qbrx/ffmpeg CPU per channel, " + std::to_string(n) + " channel(s)";
    const std::string m = "ratio qbrx/ffmpeg memory added per channel (anon + frame memory / anon), " + std::to_string(n) + " channel(s)";
    const std::string cn = c + " without the camera stand-in's threads";
    const std::string cs = "  camera stand-in's share of qbrx.out's channel CPU, " + std::to_string(n) + " channel(s)";
    bench_print_ratio(c.c_str(), cpu_ratio[n]);
    bench_print_ratio(cn.c_str(), cpu_ratio_nocam[n]);
    bench_print_ratio(cs.c_str(), camera_share[n]);
    const std::string ce = "  ratio qbrx/ffmpeg CPU of the encoder's worker threads, " + std::to_string(n) + " channel(s)";
    const std::string cr = "  ratio qbrx/ffmpeg CPU of the rest (qbrx without the camera stand-in), " + std::to_string(n) + " channel(s)";
    bench_print_ratio(ce.c_str(), enc_ratio[n]);
    bench_print_ratio(cr.c_str(), rest_ratio[n]);
    bench_print_ratio(m.c_str(), mem_ratio[n]);
  }
  return 0;
}
