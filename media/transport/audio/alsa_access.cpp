// ALSA access for the audio elements.
#include "audio/alsa_access.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "oslite.h"
#include "systemlog.h"

namespace {

struct pcm_format_t {
  int32_t codec_id;
  snd_pcm_format_t format;
  int bytes;
};

// FFmpeg PCM codec ids and the ALSA sample formats they stand for.
constexpr pcm_format_t kFormats[] = {
    {65536, SND_PCM_FORMAT_S16_LE, 2},     {65537, SND_PCM_FORMAT_S16_BE, 2},
    {65538, SND_PCM_FORMAT_U16_LE, 2},     {65539, SND_PCM_FORMAT_U16_BE, 2},
    {65540, SND_PCM_FORMAT_S8, 1},         {65541, SND_PCM_FORMAT_U8, 1},
    {65542, SND_PCM_FORMAT_MU_LAW, 1},     {65543, SND_PCM_FORMAT_A_LAW, 1},
    {65544, SND_PCM_FORMAT_S32_LE, 4},     {65545, SND_PCM_FORMAT_S32_BE, 4},
    {65546, SND_PCM_FORMAT_U32_LE, 4},     {65547, SND_PCM_FORMAT_U32_BE, 4},
    {65548, SND_PCM_FORMAT_S24_3LE, 3},    {65549, SND_PCM_FORMAT_S24_3BE, 3},
    {65550, SND_PCM_FORMAT_U24_3LE, 3},    {65551, SND_PCM_FORMAT_U24_3BE, 3},
    {65556, SND_PCM_FORMAT_FLOAT_BE, 4},   {65557, SND_PCM_FORMAT_FLOAT_LE, 4},
    {65558, SND_PCM_FORMAT_FLOAT64_BE, 8}, {65559, SND_PCM_FORMAT_FLOAT64_LE, 8},
};

constexpr int32_t kS16LE = 65536;
constexpr int32_t kU8 = 65541;

const pcm_format_t* find_format(int32_t codec_id) {
  for (const pcm_format_t& f : kFormats)
    if (f.codec_id == codec_id) return &f;
  return nullptr;
}

int32_t get_read_size(alsa_stream_s* s) {
  if (!s || !s->handle) return 0;
  return s->handle->frame_size * s->handle->sample_rate;
}

int32_t stream_read(alsa_stream_s* s, void* buffer, int32_t, int64_t& time) {
  if (!s || !s->handle || !s->handle->pcm) return 0;
  alsa_handle_t* h = s->handle;
  for (;;) {
    snd_pcm_sframes_t n = snd_pcm_readi(h->pcm, buffer, static_cast<snd_pcm_uframes_t>(h->sample_rate));
    if (n < 0) {
      if (n == -EAGAIN || alsa_recover(h, static_cast<int>(n)) < 0) {
        OS_MSleep(20);
        return 0;
      }
      std::fprintf(stderr, "%s.%d ]\n\r", "alsa_read", __LINE__);
      continue;
    }
    const int64_t now = static_cast<int64_t>(OS_GetMHClock());
    snd_pcm_sframes_t delay = 0;
    if (snd_pcm_delay(h->pcm, &delay) < 0) delay = 0;
    time = now - (static_cast<int64_t>(delay) + n) * 1000000 / h->sample_rate;
    // The estimate jitters with the moment the delay is read; the first frame
    // of a chunk was captured after the last frame of the one before, so its
    // time never goes back past that (nor beyond now).
    if (time < h->next_capture_time) time = std::min(h->next_capture_time, now);
    h->next_capture_time = time + static_cast<int64_t>(n) * 1000000 / h->sample_rate;
    return static_cast<int32_t>(n) * h->frame_size;
  }
}

int32_t stream_write(alsa_stream_s* s, const void* data, int32_t bytes) {
  if (!s || !s->handle || !s->handle->pcm || s->handle->frame_size <= 0) return -1;
  alsa_handle_t* h = s->handle;
  const snd_pcm_uframes_t frames = static_cast<snd_pcm_uframes_t>(bytes / h->frame_size);
  snd_pcm_sframes_t r = snd_pcm_writei(h->pcm, data, frames);
  if (r >= 0) return static_cast<int32_t>(r);
  if (r == -EAGAIN) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d error exit size(%d)\n", __FUNCTION__, __LINE__, bytes);
    return 0;
  }
  systemlog_print(SYSTEMLOG_ERROR, "%s.%d recover size(%d)\n", __FUNCTION__, __LINE__, bytes);
  if (alsa_recover(h, static_cast<int>(r)) >= 0) return 0;
  systemlog_print(SYSTEMLOG_ERROR, "ALSA write error: %s\n", snd_strerror(static_cast<int>(r)));
  return -1;
}

void stream_close(alsa_stream_s*& s) {
  if (!s) return;
  alsa_handle_t* h = s->handle;
  if (!h || !h->pcm) return;
  snd_pcm_close(h->pcm);
  delete h;
  delete s;
  s = nullptr;
}

// The stream's operations, copied into each stream at open.
const alsa_stream_s kOps = {get_read_size, stream_write, stream_read, stream_close, nullptr};

}  // namespace

int alsa_bytes_per_sample(int32_t codec_id) {
  const pcm_format_t* f = find_format(codec_id == 0 ? kS16LE : codec_id);
  return f ? f->bytes : 0;
}

int alsa_open(alsa_open_t* request, alsa_handle_t** out) {
  if (!request || !out) return -1;
  alsa_open_t req = *request;
  req.device[sizeof(req.device) - 1] = 0;
  if (!req.device[0]) std::snprintf(req.device, sizeof(req.device), "default");
  if (req.codec_id == 0) req.codec_id = kS16LE;
  const pcm_format_t* f = find_format(req.codec_id);
  std::printf("%s.%d  id(0x%04x)  sample format(0x%x) device(%s) fn(%s)\n\r", __FUNCTION__, __LINE__,
              static_cast<unsigned>(req.codec_id), f ? static_cast<unsigned>(f->format) : 0xFFFFFFFFu, req.device,
              req.stream == SND_PCM_STREAM_CAPTURE ? "capture" : "playback");
  if (!f) {
    systemlog_print(SYSTEMLOG_ERROR, "sample format 0x%04x is not supported\n", static_cast<unsigned>(req.codec_id));
    return -1;
  }
  const int32_t frame_size = req.channels * f->bytes;

  snd_pcm_t* pcm = nullptr;
  snd_pcm_hw_params_t* hw = nullptr;
  int err = 0;
  int line = 0;
  auto fail = [&](int at) {
    line = at;
    std::printf("**************** %s.%d ****************\n", __FUNCTION__, line);
    if (hw) snd_pcm_hw_params_free(hw);
    if (pcm) snd_pcm_close(pcm);
    return -1;
  };
  const snd_pcm_stream_t dir = req.stream == 1 ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK;
  if ((err = snd_pcm_open(&pcm, req.device, dir, req.nonblock ? SND_PCM_NONBLOCK : 0)) < 0) {
    pcm = nullptr;
    systemlog_print(SYSTEMLOG_ERROR, "cannot open audio device %s (%s)\n", req.device, snd_strerror(err));
    std::printf("cannot open audio device %s (%s)\n", req.device, snd_strerror(err));
    return fail(__LINE__);
  }
  if ((err = snd_pcm_hw_params_malloc(&hw)) < 0) {
    hw = nullptr;
    systemlog_print(SYSTEMLOG_ERROR, "cannot allocate hardware parameter structure (%s)\n", snd_strerror(err));
    return fail(__LINE__);
  }
  if ((err = snd_pcm_hw_params_any(pcm, hw)) < 0) {
    systemlog_print(SYSTEMLOG_ERROR, "cannot initialize hardware parameter structure (%s)\n", snd_strerror(err));
    return fail(__LINE__);
  }
  if ((err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0) {
    systemlog_print(SYSTEMLOG_ERROR, "cannot set access type (%s)\n", snd_strerror(err));
    return fail(__LINE__);
  }
  if ((err = snd_pcm_hw_params_set_format(pcm, hw, f->format)) < 0) {
    systemlog_print(SYSTEMLOG_ERROR, "cannot set sample format 0x%04x %d (%s)\n", static_cast<unsigned>(req.codec_id),
                    static_cast<int>(f->format), snd_strerror(err));
    return fail(__LINE__);
  }
  unsigned rate = req.sample_rate > 0 ? static_cast<unsigned>(req.sample_rate) : 0u;
  if ((err = snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, nullptr)) < 0) {
    systemlog_print(SYSTEMLOG_ERROR, "cannot set sample rate (%s)\n", snd_strerror(err));
    return fail(__LINE__);
  }
  if ((err = snd_pcm_hw_params_set_channels(pcm, hw, req.channels > 0 ? static_cast<unsigned>(req.channels) : 0u)) < 0) {
    systemlog_print(SYSTEMLOG_ERROR, "cannot set channel count to %d (%s)\n", req.channels, snd_strerror(err));
    return fail(__LINE__);
  }
  snd_pcm_uframes_t buffer = 0;
  if ((err = snd_pcm_hw_params_get_buffer_size_max(hw, &buffer)) >= 0) {
    if (buffer > 65536) buffer = 65536;
    err = snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer);
  }
  if (err < 0) {
    systemlog_print(SYSTEMLOG_ERROR, "cannot set ALSA buffer size (%s)\n", snd_strerror(err));
    return fail(__LINE__);
  }
  snd_pcm_uframes_t period = 0;
  int sub = 0;
  if ((err = snd_pcm_hw_params_get_period_size_min(hw, &period, &sub)) >= 0) {
    if (period == 0) period = buffer / 4;
    sub = 0;
    err = snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, &sub);
  }
  if (err < 0) {
    systemlog_print(SYSTEMLOG_ERROR, "cannot set ALSA period size (%s)\n", snd_strerror(err));
    return fail(__LINE__);
  }
  if ((err = snd_pcm_hw_params(pcm, hw)) < 0) {
    systemlog_print(SYSTEMLOG_ERROR, "cannot set parameters (%s)\n", snd_strerror(err));
    return fail(__LINE__);
  }
  snd_pcm_hw_params_free(hw);
  auto* h = new (std::nothrow) alsa_handle_t{};
  if (!h) {
    snd_pcm_close(pcm);
    return -1;
  }
  h->frame_size = frame_size;
  h->period_size = static_cast<int32_t>(period);
  h->sample_rate = static_cast<int32_t>(rate);
  h->pcm = pcm;
  h->request = req;
  *out = h;
  return 0;
}

alsa_stream_s* alsa_stream_open(int32_t direction, alsa_stream_param_t& params) {
  alsa_open_t req{};
  std::snprintf(req.device, sizeof(req.device), "%s", params.device.c_str());
  req.sample_rate = params.sample_rate;
  if (direction == ALSA_STREAM_CAPTURE) {
    req.codec_id = params.bits == 8 ? kU8 : kS16LE;
    req.nonblock = 1;
    req.channels = params.channels ? params.channels : 1;
    req.stream = SND_PCM_STREAM_CAPTURE;
  } else if (direction == ALSA_STREAM_PLAYBACK) {
    req.codec_id = kS16LE;
    req.nonblock = 0;
    req.channels = params.channels;
    req.stream = SND_PCM_STREAM_PLAYBACK;
    std::printf("%s.%d sr(%d) ch(%d)\n\r", __FUNCTION__, __LINE__, params.sample_rate, params.channels);
  } else {
    std::printf("%s.%d ERROR open fail\n\r", __FUNCTION__, __LINE__);
    return nullptr;
  }
  alsa_handle_t* h = nullptr;
  if (alsa_open(&req, &h) != 0) {
    std::printf("%s.%d ERROR open fail\n\r", __FUNCTION__, __LINE__);
    return nullptr;
  }
  OS_MSleep(50);
  auto* s = new (std::nothrow) alsa_stream_s(kOps);
  if (!s) {
    snd_pcm_close(h->pcm);
    delete h;
    return nullptr;
  }
  s->handle = h;
  return s;
}

int alsa_recover(alsa_handle_t* handle, int err) {
  if (!handle || !handle->pcm) return -1;
  if (err == -EPIPE) {
    int r = snd_pcm_prepare(handle->pcm);
    if (r < 0) {
      systemlog_print(SYSTEMLOG_ERROR, "cannot recover from underrun (snd_pcm_prepare failed: %s)\n", snd_strerror(r));
      return -1;
    }
    return r;
  }
  if (err == -ESTRPIPE) {
    systemlog_print(SYSTEMLOG_ERROR, "-ESTRPIPE... Unsupported!\n");
    return -1;
  }
  return err;
}

int alsa_get_device_name(int32_t direction, int32_t index, std::string& name) {
  void** hints = nullptr;
  if (snd_device_name_hint(-1, "pcm", &hints) < 0 || !hints) return -1;
  const char* want = direction == 1 ? "Output" : "Input";
  int pos = 0;
  int result = -1;
  for (void** h = hints; *h; ++h) {
    char* n = snd_device_name_get_hint(*h, "NAME");
    char* io = snd_device_name_get_hint(*h, "IOID");
    const bool counts = !io || std::strcmp(io, want) == 0;
    if (counts && n) {
      if (pos == index) {
        name = n;
        result = 0;
      }
      pos++;
    }
    std::free(n);
    std::free(io);
    if (result == 0) break;
  }
  snd_device_name_free_hint(hints);
  return result;
}
