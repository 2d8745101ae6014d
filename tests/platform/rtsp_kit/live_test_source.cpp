#include "live_test_source.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "cmd_runner.h"

namespace live_test {
namespace {

std::mutex g_cfg_mu;
ChannelConfig g_cfg[8];
bool g_have[8] = {};
std::atomic<int> g_start_mux[8], g_stop_mux[8], g_packets[8];
std::atomic<bool> g_stopping[8];

ChannelConfig config_of(int index) {
  std::lock_guard<std::mutex> lk(g_cfg_mu);
  return g_have[index] ? g_cfg[index] : ChannelConfig{0, 0};
}

// A feed of one channel: counts its users like the channel's demux task,
// starting on the first and stopping with the last (which takes the
// channel's `stop_ms`).
void feed_start(int index) { g_start_mux[index]++; }
void feed_stop(int index, int stop_ms) {
  g_stopping[index] = true;
  if (stop_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(stop_ms));
  g_stop_mux[index]++;
  g_stopping[index] = false;
}

template <typename Fn>
struct CallbackList {
  std::mutex mu;
  std::vector<std::pair<Fn, void*>> list;
  void add(Fn fn, void* ctx) {
    std::lock_guard<std::mutex> lk(mu);
    for (auto& e : list)
      if (e.first == fn && e.second == ctx) return;
    list.emplace_back(fn, ctx);
  }
  void del(Fn fn, void* ctx) {
    std::lock_guard<std::mutex> lk(mu);
    for (auto it = list.begin(); it != list.end(); ++it)
      if (it->first == fn && it->second == ctx) {
        list.erase(it);
        return;
      }
  }
  int size() {
    std::lock_guard<std::mutex> lk(mu);
    return static_cast<int>(list.size());
  }
};

class VideoSource;
class AudioSource;
std::mutex g_inst_mu;
VideoSource* g_video[8] = {};
AudioSource* g_audio[8] = {};

class VideoSource : public LiveVideoSource {
 public:
  explicit VideoSource(int index) : index_(index) {}
  ~VideoSource() override { stopCapture(); }
  void freeInstance(int index) override;
  bool initCapture(int codec, int, int, double fps, int) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (!init_) {
      codec_ = codec;
      fps_ = fps;
      init_ = true;
    }
    return true;
  }
  bool startCapture() override {
    std::lock_guard<std::mutex> lk(mu_);
    if (thread_.joinable()) return true;
    run_ = true;
    thread_ = std::thread([this] { captureThread(); });
    return true;
  }
  void addCallback(live_video_cb_t fn, void* ctx) override { cbs_.add(fn, ctx); }
  void delCallback(live_video_cb_t fn, void* ctx) override { cbs_.del(fn, ctx); }
  char* getAuxSDPLine(int) override { return nullptr; }
  void captureThread() override {
    ChannelConfig cfg = config_of(index_);
    feed_start(index_);
    double fps = cfg.pace > 0 ? cfg.pace : cfg.fps > 0 ? cfg.fps : 25.0;
    auto period = std::chrono::microseconds(static_cast<int64_t>(1e6 / fps));
    auto next = std::chrono::steady_clock::now();
    size_t i = 0;
    while (run_) {
      if (!cfg.video.empty()) {
        std::vector<uint8_t>& au = cfg.video[i++ % cfg.video.size()];
        g_packets[index_]++;
        std::lock_guard<std::mutex> lk(cbs_.mu);
        for (auto& e : cbs_.list) e.first(au.data(), static_cast<int>(au.size()), e.second);
      }
      next += period;
      std::this_thread::sleep_until(next);
    }
    feed_stop(index_, cfg.stop_ms);
  }
  void stopCapture() override {
    run_ = false;
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lk(mu_);
    init_ = false;
  }
  int refs = 1;
  int callbacks() { return cbs_.size(); }
  bool running() const { return run_; }

 private:
  int index_;
  std::mutex mu_;
  bool init_ = false;
  int codec_ = 0;
  double fps_ = 0;
  std::atomic<bool> run_{false};
  std::thread thread_;
  CallbackList<live_video_cb_t> cbs_;
};

class AudioSource : public LiveAudioSource {
 public:
  explicit AudioSource(int index) : index_(index) {}
  ~AudioSource() override { stopCapture(); }
  void freeInstance(int index) override;
  bool initCapture(int codec, int rate, int channels, int) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (!init_) {
      codec_ = codec;
      rate_ = rate;
      channels_ = channels;
      init_ = true;
    }
    return true;
  }
  bool startCapture() override {
    std::lock_guard<std::mutex> lk(mu_);
    if (thread_.joinable()) return true;
    run_ = true;
    thread_ = std::thread([this] { captureThread(); });
    return true;
  }
  // The AAC line as the media library writes it.
  char* getAuxSDPLine(int pt) override {
    if (codec_ != RTSP_KIT_AUDIO_AAC) return nullptr;
    static const int rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
    int idx = 4;
    for (int i = 0; i < 13; ++i)
      if (rates[i] == rate_) idx = i;
    unsigned b0 = 0x10 | (idx >> 1), b1 = ((idx & 1) << 7 | (channels_ << 3)) & 0xff;
    char* s = new char[160];
    std::snprintf(s, 160,
                  "a=fmtp:%d streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;"
                  "indexdeltalength=3;config=%02X%02X",
                  pt, b0, b1);
    return s;
  }
  void addCallback(live_audio_cb_t fn, void* ctx) override { cbs_.add(fn, ctx); }
  void delCallback(live_audio_cb_t fn, void* ctx) override { cbs_.del(fn, ctx); }
  void captureThread() override {
    ChannelConfig cfg = config_of(index_);
    int rate = cfg.srate > 0 ? cfg.srate : 8000;
    auto period = std::chrono::microseconds(static_cast<int64_t>(1e6 * cfg.audio_samples / rate));
    auto next = std::chrono::steady_clock::now();
    size_t i = 0;
    while (run_) {
      if (!cfg.audio.empty()) {
        std::vector<uint8_t>& f = cfg.audio[i++ % cfg.audio.size()];
        std::lock_guard<std::mutex> lk(cbs_.mu);
        for (auto& e : cbs_.list) e.first(f.data(), static_cast<int>(f.size()), cfg.audio_samples, e.second);
      }
      next += period;
      std::this_thread::sleep_until(next);
    }
  }
  void stopCapture() override {
    run_ = false;
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lk(mu_);
    init_ = false;
  }
  int refs = 1;

 private:
  int index_;
  std::mutex mu_;
  bool init_ = false;
  int codec_ = 0, rate_ = 0, channels_ = 0;
  std::atomic<bool> run_{false};
  std::thread thread_;
  CallbackList<live_audio_cb_t> cbs_;
};

void VideoSource::freeInstance(int index) {
  if (index < 0 || index >= 8) return;
  std::lock_guard<std::mutex> lk(g_inst_mu);
  if (!g_video[index]) return;
  if (--g_video[index]->refs <= 0) {
    delete g_video[index];  // its capture thread ends before the slot empties
    g_video[index] = nullptr;
  }
}

void AudioSource::freeInstance(int index) {
  if (index < 0 || index >= 8) return;
  std::lock_guard<std::mutex> lk(g_inst_mu);
  if (!g_audio[index]) return;
  if (--g_audio[index]->refs <= 0) {
    delete g_audio[index];  // its capture thread ends before the slot empties
    g_audio[index] = nullptr;
  }
}

LiveVideoSource* get_video(int index) {
  if (index < 0 || index >= 8) return nullptr;
  std::lock_guard<std::mutex> lk(g_inst_mu);
  if (!g_video[index]) g_video[index] = new VideoSource(index);
  else g_video[index]->refs++;
  return g_video[index];
}

LiveAudioSource* get_audio(int index) {
  if (index < 0 || index >= 8) return nullptr;
  std::lock_guard<std::mutex> lk(g_inst_mu);
  if (!g_audio[index]) g_audio[index] = new AudioSource(index);
  else g_audio[index]->refs++;
  return g_audio[index];
}

int channel_number(const char* name) {
  char first[9] = {};
  std::strncpy(first, name, 8);
  if (std::strlen(first) < 4) return -1;
  return std::atoi(first + 3);
}

int parse_rtsp(rtsp_live_session* s, const char* suffix) {
  int n = channel_number(suffix);
  if (n - 1 < 0 || n - 1 > 7) return 0;
  ChannelConfig c = config_of(n - 1);
  if (c.mux_e != 1) return 0;
  s->rtp_size_limit = c.mtu;
  if (c.video_e) {
    s->live_video = 1;
    s->video_codec = c.video_codec;
    s->video_fps = c.fps > 0 ? c.fps : 30.0;
    s->video_index = n - 1;
  }
  if (c.audio_e) {
    s->live_audio = 1;
    s->audio_codec = c.audio_codec;
    s->audio_samplerate = c.srate;
    s->audio_channels = c.channels;
    s->audio_index = n - 1;
  }
  if (c.data_e) {
    rtsp_setup_metadata(s);
    s->live_metadata = 1;
    s->metadata_index = n - 1;
    s->data_type = 1;
  }
  return 1;
}

int parse_rtmp(rtsp_live_session* s, const char* name) {
  if (std::strlen(name) != 4) return 0;
  int n = channel_number(name);
  if (n - 1 < 0 || n - 1 > 7) return 0;
  ChannelConfig c = config_of(n - 1);
  if (c.mux_e != 1) return 0;
  if (c.video_e) {
    s->live_video = 1;
    s->video_index = n - 1;
    s->video_codec = c.video_codec;
    s->video_fps = 25.0;
  }
  if (c.audio_e) {
    s->live_audio = 1;
    s->audio_index = n - 1;
    s->audio_codec = c.audio_codec;
    s->audio_samplerate = c.srate;
    s->audio_channels = c.channels;
  }
  return 1;
}

void metadata_thread(rtsp_live_session* s) {
  ChannelConfig c = config_of(s->metadata_index);
  size_t i = 0;
  while (rtsp_session_playing(s)) {
    if (!c.metadata.empty()) {
      auto& m = c.metadata[i++ % c.metadata.size()];
      rtp_metadata_tx(s, m.data(), static_cast<int>(m.size()), rtsp_get_timestamp(90000));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  s->metadata_thread = 0;
}

int stream_nums() { return 8; }

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

}  // namespace

void configure(int index, const ChannelConfig& cfg) {
  std::lock_guard<std::mutex> lk(g_cfg_mu);
  g_cfg[index] = cfg;
  g_have[index] = true;
}

void install() {
  {
    std::lock_guard<std::mutex> lk(g_cfg_mu);
    for (int i = 0; i < 8; ++i) {
      g_have[i] = false;
      g_cfg[i] = ChannelConfig{};
      g_start_mux[i] = g_stop_mux[i] = g_packets[i] = 0;
    }
  }
  rtsp_live_hooks_t h = hooks();
  rtsp_kit_set_live_hooks(&h);
}

rtsp_live_hooks_t hooks() {
  rtsp_live_hooks_t h{};
  h.rtsp_parse_live_suffix = parse_rtsp;
  h.rtmp_parse_live_url = parse_rtmp;
  h.stream_nums = stream_nums;
  h.get_video_instance = get_video;
  h.get_audio_instance = get_audio;
  h.metadata_thread = metadata_thread;
  return h;
}

bool feed_stopping(int index) { return g_stopping[index].load(); }

Counters counters(int index) {
  Counters c;
  {
    std::lock_guard<std::mutex> lk(g_inst_mu);
    if (g_video[index]) {
      c.video_instances = 1;
      c.video_refs = g_video[index]->refs;
      c.video_callbacks = g_video[index]->callbacks();
      c.capture_running = g_video[index]->running();
    }
  }
  c.packets = g_packets[index];
  c.start_mux = g_start_mux[index];
  c.stop_mux = g_stop_mux[index];
  return c;
}

int run(const std::vector<std::string>& argv, std::string* out, int timeout_ms) {
  std::string local;
  cmdr_opts o;
  o.flags = CMDR_CAPTURE | CMDR_MERGE_ERR;
  o.out = out ? out : &local;
  o.timeout_ms = timeout_ms;
  return cmdr_run(argv, o);
}

Frames split_access_units(const std::vector<uint8_t>& s, bool h265) {
  Frames out;
  std::vector<size_t> cuts;
  for (size_t i = 0; i + 4 <= s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      int type = h265 ? (s[i + 3] >> 1) & 0x3f : s[i + 3] & 0x1f;
      if (type == (h265 ? 35 : 9)) cuts.push_back(i > 0 && s[i - 1] == 0 ? i - 1 : i);
      i += 2;
    }
  }
  for (size_t k = 0; k < cuts.size(); ++k) {
    size_t e = k + 1 < cuts.size() ? cuts[k + 1] : s.size();
    out.emplace_back(s.begin() + static_cast<long>(cuts[k]), s.begin() + static_cast<long>(e));
  }
  return out;
}

Frames split_adts(const std::vector<uint8_t>& s) {
  Frames out;
  size_t i = 0;
  while (i + 7 <= s.size() && s[i] == 0xff && (s[i + 1] & 0xf0) == 0xf0) {
    size_t len = ((s[i + 3] & 3u) << 11) | (s[i + 4] << 3) | (s[i + 5] >> 5);
    if (len < 7 || i + len > s.size()) break;
    out.emplace_back(s.begin() + static_cast<long>(i), s.begin() + static_cast<long>(i + len));
    i += len;
  }
  return out;
}

Frames make_video(const std::string& dir, bool h265, int width, int height, int fps, double seconds,
                  std::string* why, bool noisy, int keyint) {
  const std::string gop = std::to_string(keyint > 0 ? keyint : fps);
  std::string path = dir + (h265 ? "/clip.h265" : "/clip.h264");
  char src[128];
  std::snprintf(src, sizeof src, "testsrc=size=%dx%d:rate=%d%s", width, height, fps,
                noisy ? ",noise=alls=60:allf=t" : "");
  std::vector<std::string> argv = {"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i", src, "-t",
                                   std::to_string(seconds), "-pix_fmt", "yuv420p"};
  if (h265) {
    argv.insert(argv.end(), {"-c:v", "libx265", "-x265-params", "aud=1:keyint=" + gop +
                                                                    ":log-level=error",
                             "-f", "hevc", path});
  } else {
    argv.insert(argv.end(), {"-c:v", "libx264", "-preset", "veryfast", "-g", gop, "-bf", "0",
                             "-x264-params", "aud=1", "-f", "h264", path});
  }
  std::string out;
  if (run(argv, &out) != 0) {
    if (why) *why = "ffmpeg failed: " + out;
    return {};
  }
  return split_access_units(read_file(path), h265);
}

Frames make_raw_audio(const std::string& dir, int rate, const std::vector<std::string>& args, size_t frame_bytes,
                      std::string* why) {
  std::string path = dir + "/clip.raw";
  std::vector<std::string> argv = {"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i",
                                   "sine=frequency=440:sample_rate=" + std::to_string(rate), "-t", "2", "-ac", "1"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(path);
  std::string out;
  if (run(argv, &out) != 0) {
    if (why) *why = "ffmpeg failed: " + out;
    return {};
  }
  std::vector<uint8_t> all = read_file(path);
  Frames f;
  for (size_t i = 0; i + frame_bytes <= all.size(); i += frame_bytes)
    f.emplace_back(all.begin() + static_cast<long>(i), all.begin() + static_cast<long>(i + frame_bytes));
  return f;
}

Frames make_aac(const std::string& dir, int rate, int channels, double seconds, std::string* why) {
  std::string path = dir + "/clip.aac";
  std::vector<std::string> argv = {"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i",
                                   "sine=frequency=440:sample_rate=" + std::to_string(rate), "-t",
                                   std::to_string(seconds), "-ac", std::to_string(channels), "-c:a", "aac",
                                   "-f", "adts", path};
  std::string out;
  if (run(argv, &out) != 0) {
    if (why) *why = "ffmpeg failed: " + out;
    return {};
  }
  return split_adts(read_file(path));
}

}  // namespace live_test
