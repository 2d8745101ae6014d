// Cameras, sensors, displays and audio of the board core: sensor queries and
// the per-sensor mode choice kept in the configuration, the camera
// catalogue, the display list, the ALSA mixer set-up of the two audio inputs
// and the speaker, picture-in-picture sources and the serial bridges.
#include <alsa/asoundlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cfg_side_records.h"
#include "cmd_runner.h"
#include "imp_ai_params.h"
#include "imp_internal.h"
#include "live_tuning.h"
#include "qbrx_imp.h"
#include "uart2eth.h"

using imp::api;
using imp::rec;

namespace {

// The highest sensor number accepted, not a count: get_sensor_device_info lets 30 through.
constexpr int SENSOR_MAX = 30;
constexpr int SENSOR_MODE_RECORDS = 10;
constexpr int CAMERA_COUNT = 21;
constexpr int AUDIO_INPUTS = 2;

bool mux_ok(int mux) { return mux >= 0 && mux < QBRX_MUX_COUNT; }

// When set, this replaces the ALSA scan in get_audio_card_no.
int (*g_card_lookup)() = nullptr;

int clamp_gain(int v) { return std::clamp(v, 0, 100); }

std::string pct(int v) { return std::to_string(v) + "%"; }

// Runs the whole list even when a command fails. The results are combined with OR, so 0 means that
// each one succeeded, while another value is no single command's code.
int run_all(const std::vector<std::vector<std::string>>& cmds) {
  int r = 0;
  for (const auto& c : cmds) r |= cmdr_run(c, {CMDR_QUIET});
  return r;
}

}  // namespace

// ---------------------------------------------------------------------------
// Plain helpers

int get_video_format(uint32_t fourcc) {
  struct fmt_t {
    char code[5];
    int value;
  };
  static const fmt_t k_formats[] = {{"YUYV", 1}, {"UYVY", 2}, {"Y16 ", 3}, {"GREY", 4}, {"NV12", 5}};
  for (const fmt_t& f : k_formats) {
    uint32_t cc = 0;
    // A fourcc keeps its first character in the lowest byte, which a plain copy gives on a
    // little-endian processor: "YUYV" becomes 0x56595559. An unlisted code returns 0.
    std::memcpy(&cc, f.code, 4);
    if (cc == fourcc) return f.value;
  }
  return 0;
}

// Only builds the amixer calls; set_audio_input runs them. Each list element is one argument, so
// control names with spaces need no quotes. With -M, amixer applies percentages on its perceptual
// volume scale.
std::vector<std::vector<std::string>> audio_input_commands(int card, int adc_gain, int cap_gain, int left_mixer_gain,
                                                           int input, int sterio_enable) {
  const std::string c = "-c" + std::to_string(card);
  // Gains outside 0 to 100 are limited, so 130 becomes "100%" and -5 becomes "0%".
  const std::string mix = pct(clamp_gain(left_mixer_gain));
  std::vector<std::vector<std::string>> v = {
      {"amixer", c, "sset", "Left Output Mixer Boost Bypass", "off"},
      {"amixer", c, "-M", "sset", "ADC PCM", pct(clamp_gain(adc_gain))},
      {"amixer", c, "-M", "sset", "Capture", pct(clamp_gain(cap_gain))},
  };
  auto sw = [&](const char* name, const char* state) { v.push_back({"amixer", c, "-M", "sset", name, state}); };
  // Input 0 switches the second pair of pins on and the first pair off; input 1 does the reverse.
  // The unused pair is switched off so that it is not mixed in. Other values add no switch
  // commands and leave the routing as it is.
  if (input == 0) {
    sw("Left Boost Mixer LINPUT1", "off");
    sw("Right Boost Mixer RINPUT1", "off");
    sw("Left Boost Mixer LINPUT2", "on");
    sw("Right Boost Mixer RINPUT2", "on");
    v.push_back({"amixer", c, "-M", "sset", "Left Input Boost Mixer LINPUT2", mix});
  } else if (input == 1) {
    sw("Left Boost Mixer LINPUT1", "on");
    sw("Right Boost Mixer RINPUT1", "on");
    sw("Left Boost Mixer LINPUT2", "off");
    sw("Right Boost Mixer RINPUT2", "off");
    v.push_back({"amixer", c, "-M", "sset", "Left Input Boost Mixer LINPUT1", mix});
    // Input 1 needs a second boost control: the right pin in stereo, the third left pin otherwise.
    // Both get the same gain as LINPUT1.
    v.push_back({"amixer", c, "-M", "sset",
                 sterio_enable != 0 ? "Left Input Boost Mixer RINPUT1" : "Left Input Boost Mixer LINPUT3", mix});
  }
  return v;
}

// A volume below 1 gives a single command that sets the speaker to 0%. Otherwise the speaker gets
// the volume, at most 100%, and Playback is fixed at 80%.
std::vector<std::vector<std::string>> audio_output_commands(int card, int volume) {
  const std::string c = "-c" + std::to_string(card);
  if (volume < 1) return {{"amixer", c, "set", "Speaker", "0%", "unmute"}};
  return {{"amixer", c, "set", "-M", "Speaker", pct(std::min(volume, 100)), "unmute"},
          {"amixer", c, "-M", "set", "Playback", "80%", "unmute"}};
}

// ---------------------------------------------------------------------------
// Sensors and cameras

int qbrx_imp::get_cameras_count() { return CAMERA_COUNT; }

int qbrx_imp::get_sensors_devices_count() {
  const int h = cam_handle_.load();
  if (!api() || h == 0) return -1;
  return api()->Control(h, LIVE_CTRL_SENSOR_COUNT, nullptr);
}

// The sensor number is written into info before the call, because the same structure carries the
// question and the answer. The result is that of Control, or -1 when there is no camera handle or
// the number is out of range.
int qbrx_imp::get_sensor_device_info(int sensor, sensor_info_t* info) {
  const int h = cam_handle_.load();
  if (!info || !api() || h == 0 || sensor < 0 || sensor > SENSOR_MAX) return -1;
  info->index = sensor;
  return api()->Control(h, LIVE_CTRL_SENSOR_INFO, info);
}

// Reads the whole sensor description and picks one mode by its position in the list. Each output
// pointer may be null, and on -1 neither mode_info nor format is written.
int qbrx_imp::get_sensor_device_modes_info(int sensor, int mode, camera_mode_info_t* mode_info, int* format, int* out) {
  if (out) *out = 0;
  sensor_info_t si{};
  if (get_sensor_device_info(sensor, &si) != 0) return -1;
  if (mode < 0 || mode >= static_cast<int>(si.modes.size())) return -1;
  const camera_mode_info_t& m = si.modes[static_cast<size_t>(mode)];
  if (mode_info) *mode_info = m;
  if (format) *format = get_video_format(m.fourcc);
  return 0;
}

// Saves the chosen mode under the sensor's unique id instead of its number, so the choice follows
// the sensor when the numbering changes.
int qbrx_imp::select_sensor_device_mode(int sensor, int mode) {
  sensor_info_t si{};
  if (get_sensor_device_info(sensor, &si) != 0) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d sensor(%d) cannot be read\n\r", __FUNCTION__, __LINE__, sensor);
    return -1;
  }
  const uint32_t uid = si.uid;
  sensor_mode_setup* r = nullptr;
  int idx = -1;
  for (int i = 0; i < SENSOR_MODE_RECORDS; ++i) {
    auto* s = rec<sensor_mode_setup>(SLOT_sensor_mode_setup + i);
    // Takes the sensor's own record or the first free one, whichever comes first. Records are
    // filled from the front, so with ids A, B, 0 sensor B finds record 1 and a new sensor gets
    // record 2. The cast matters because the id is stored signed, and large ids are negative
    // there.
    if (s && (s->video_uuid == 0 || static_cast<uint32_t>(s->video_uuid) == uid)) {
      r = s;
      idx = i;
      break;
    }
  }
  std::fprintf(stderr, "%s.%d vid_i(%d) mode_i(%d) uinq(0x%x) idx(%d)\n\r", __FUNCTION__, __LINE__, sensor, mode, uid,
               idx);
  if (!r) return 0;  // every record belongs to another sensor
  r->device_no = idx;
  r->video_uuid = static_cast<int32_t>(uid);
  r->mode_no = mode;
  r->color_type = 1;
  // A mode that is not in the sensor's list still has its number saved, but the stored size, rate
  // and format keep their earlier values.
  if (mode >= 0 && mode < static_cast<int>(si.modes.size())) {
    const camera_mode_info_t& m = si.modes[static_cast<size_t>(mode)];
    r->res_width = static_cast<int32_t>(m.width);
    r->res_height = static_cast<int32_t>(m.height);
    r->fps = static_cast<int32_t>(m.fps);
    r->format = static_cast<int32_t>(m.fourcc);
  }
  r->Write();
  return 0;
}

// n counts catalogue entries only. The generic choice of camera_setup.cpp, whose index equals the
// list length, gives -1 here and in get_camera_driver.
int qbrx_imp::get_cam_sci(int port, int n, std::string& text) {
  auto* cc = rec<camera_config>(SLOT_camera_config);
  if (!cc || port < 0 || port > 1 || n < 0 || n >= static_cast<int>(cc->cameras[port].size())) return -1;
  text = cc->cameras[port][static_cast<size_t>(n)].name;
  return 0;
}

int qbrx_imp::get_camera_driver(int port, int n, cam_driver_t& driver) {
  auto* cc = rec<camera_config>(SLOT_camera_config);
  if (!cc || port < 0 || port > 1 || n < 0 || n >= static_cast<int>(cc->cameras[port].size())) return -1;
  driver = cc->cameras[port][static_cast<size_t>(n)];
  return 0;
}

// ---------------------------------------------------------------------------
// Displays

namespace {
// The names, their array and the list itself are separate heap blocks, freed from the inside out.
// A null list is accepted.
void free_display_list(display_list_t* l) {
  if (!l) return;
  if (l->names) {
    for (int i = 0; i < l->count; ++i) std::free(l->names[i]);
    std::free(l->names);
  }
  std::free(l);
}
}  // namespace

// Made for counting up from 0: index 0 fetches a fresh list, later indexes read that same list,
// and an empty string marks the end. The caller gets a copy, so a refresh cannot invalidate a name
// already returned.
std::string qbrx_imp::get_display_by_i(int i) {
  std::lock_guard<std::mutex> g(display_mu_);
  if (i == 0 || !display_list_) {
    free_display_list(display_list_);
    // Cleared before the early return below; otherwise the next call would free the same list
    // again.
    display_list_ = nullptr;
    if (!api() || !api()->GetDisplayList) return {};
    display_list_ = api()->GetDisplayList();
  }
  if (!display_list_ || !display_list_->names || i < 0 || i >= display_list_->count) return {};
  const char* t = display_list_->names[i];
  // A null name inside the list looks like its end to the caller.
  return t ? std::string(t) : std::string();
}

void qbrx_imp::set_display_by_i(int i) {
  if (api() && api()->SetDisplayIndex) api()->SetDisplayIndex(i);
}

// ---------------------------------------------------------------------------
// Audio

void qbrx_imp::set_audio_card_lookup(int (*lookup)()) { g_card_lookup = lookup; }

// Returns the first sound card that can be opened and described, or -1 when there is none. A
// lookup set through set_audio_card_lookup is used instead of the scan.
int qbrx_imp::get_audio_card_no() {
  if (g_card_lookup) return g_card_lookup();
  int card = -1;
  for (;;) {
    // ALSA takes the previous number and gives the next one: -1 asks for the first card and comes
    // back after the last.
    int err = snd_card_next(&card);
    if (err < 0) {
      std::fprintf(stderr, "Cannot get the next card number: %s\n", snd_strerror(err));
      return -1;
    }
    if (card < 0) return -1;
    const std::string name = "hw:" + std::to_string(card);
    snd_ctl_t* ctl = nullptr;
    err = snd_ctl_open(&ctl, name.c_str(), 0);
    if (err < 0) {
      std::fprintf(stderr, "Cannot open control for card %d: %s\n", card, snd_strerror(err));
      // A card that cannot be opened is passed over, and the scan goes on from its number.
      continue;
    }
    snd_ctl_card_info_t* info = nullptr;
    snd_ctl_card_info_malloc(&info);
    // A failed allocation is turned into an error code, so the control handle is closed on the
    // same path as in the other cases.
    err = info ? snd_ctl_card_info(ctl, info) : -ENOMEM;
    if (info) snd_ctl_card_info_free(info);
    snd_ctl_close(ctl);
    if (err < 0) {
      std::fprintf(stderr, "Cannot get info for card %d: %s\n", card, snd_strerror(err));
      continue;
    }
    return card;
  }
}

// The caller names the audio input in params->channel, and the other fields are filled from its
// record. The similar field channels is the number of sound channels.
int qbrx_imp::get_audio_params(audio_channel_params_t* params) {
  if (!params || params->channel < 0 || params->channel >= AUDIO_INPUTS) return -1;
  auto* as = rec<audio_source>(SLOT_audio_source + params->channel);
  if (!as) return -1;
  params->sterio_enable = as->sterio_enable;
  params->adc_gain = as->adc_gain;
  params->cap_gain = as->cap_gain;
  params->left_mixer_gain = as->left_mixer_gain;
  params->codec = as->codec;
  params->sample_rate = as->sample_rate;
  params->bitrate = as->bitrate;
  params->bits_per_sample = as->bits_per_sample;
  params->channels = as->channels;
  params->input = as->input;
  return 0;
}

// Saves the settings of one input and applies them to the mixer. The values a codec demands are
// forced on a copy, so the caller's structure keeps what was asked for and get_audio_params shows
// what was stored.
int qbrx_imp::set_audio_params(audio_channel_params_t* params) {
  if (!params || params->channel < 0 || params->channel >= AUDIO_INPUTS) return -1;
  auto* as = rec<audio_source>(SLOT_audio_source + params->channel);
  if (!as) return -1;
  audio_channel_params_t p = *params;
  if (p.codec == QBRX_ACODEC_G726) {
    p.sample_rate = 0;
    p.bitrate = 32000;
    p.bits_per_sample = 8;
    p.channels = 1;
  } else if (p.codec == QBRX_ACODEC_AAC_LC) {
    p.sample_rate = 1;
    // Raises a low AAC bit rate to 32000 and leaves higher ones alone: 16000 becomes 32000, 64000
    // stays.
    p.bitrate = std::max(p.bitrate, 32000);
  } else if (p.codec == QBRX_ACODEC_G711A) {
    p.bits_per_sample = 16;
  }
  as->sterio_enable = p.sterio_enable;
  as->adc_gain = p.adc_gain;
  as->cap_gain = p.cap_gain;
  as->left_mixer_gain = p.left_mixer_gain;
  as->codec = p.codec;
  as->sample_rate = p.sample_rate;
  as->bitrate = p.bitrate;
  as->channels = p.channels;
  as->input = p.input;
  as->bits_per_sample = p.bits_per_sample;
  as->Write();
  // The record is already written here, so a mixer failure is reported while the new settings stay
  // saved.
  return set_audio_input(p.channel);
}

// Applies what is stored, not what a caller passes, so it can also restore the mixer without a
// change of settings. It gives -1 without a card or a record, otherwise the combined result of the
// commands.
int qbrx_imp::set_audio_input(int channel) {
  if (channel < 0 || channel >= AUDIO_INPUTS) return -1;
  const int card = get_audio_card_no();
  if (card < 0) {
    std::fprintf(stderr, "%s.%d ERROR: No AUDIO chip found\n", __FUNCTION__, __LINE__);
    return -1;
  }
  auto* as = rec<audio_source>(SLOT_audio_source + channel);
  if (!as) return -1;
  return run_all(audio_input_commands(card, as->adc_gain, as->cap_gain, as->left_mixer_gain, as->input,
                                      as->sterio_enable));
}

int qbrx_imp::set_audio_output(int output) {
  const int card = get_audio_card_no();
  if (card < 0) {
    std::fprintf(stderr, "%s.%d ERROR No AUDIO chip found \n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  // A wrong output number or a missing record counts as volume 0, which silences the speaker
  // instead of failing.
  auto* pd = (output >= 0 && output < QBRX_PLAYER_COUNT) ? rec<playback_demux>(SLOT_playback_demux + output) : nullptr;
  run_all(audio_output_commands(card, pd ? pd->volume : 0));
  return 0;
}

// ---------------------------------------------------------------------------
// Picture-in-picture sources

int qbrx_imp::init_pip_master(int mux) {
  // The record of the master mux lists its picture sources as bits: mask 0x5 prepares mux 0 and
  // mux 2. A source that cannot be prepared does not stop the others, and the result is 0 in each
  // case.
  auto* pip = mux_ok(mux) ? rec<pip_setup>(SLOT_pip_setup + mux) : nullptr;
  if (!pip) return 0;
  for (int m = 0; m < QBRX_MUX_COUNT; ++m)
    if (pip->pip_mux_mask & (1 << m)) imp_init_pip_slave(m);
  return 0;
}

// Opens a live stream for the mux if it has none, then gives it the capture and AI settings, so
// that it can serve as a picture source. It does not start the stream.
int qbrx_imp::imp_init_pip_slave(int mux) {
  if (!mux_ok(mux) || !api()) return -1;
  // Held to the end, so that code taking the same lock cannot open or close this mux between the
  // steps.
  std::lock_guard<std::recursive_mutex> run(mux_run_sem);
  auto give_up = [&]() {
    const int id = m_mux[mux].load();
    // A stream is closed only when no action uses the mux; one that is in use stays open although
    // the set-up failed. The handle is cleared before the close because push_chunk reads it
    // without this lock.
    if (id != 0 && get_active_mux_action(mux) == 0) {
      m_mux[mux] = 0;
      api()->StreamClose(id);
    }
    return -1;
  };
  // A stream that is already open is reused and only gets its settings again.
  if (m_mux[mux].load() == 0) {
    stream_open_params_t op{VEXA_STREAM_LIVE, mux};
    int id = 0;
    if (api()->StreamOpen(&op, &id) != 0) {
      std::fprintf(stderr, "%s.%d: mux(%d) Open Live Fail \n\r", __FUNCTION__, __LINE__, mux);
      return -1;
    }
    m_mux[mux] = id;
  }
  const int id = m_mux[mux].load();
  auto* ch = rec<streaming_channel>(SLOT_streaming_channel + mux);
  if (!ch || ch->video_uuid == -1) {
    std::fprintf(stderr, "%s.%d: mux(%d) streaming uuid is 0  \n\r", __FUNCTION__, __LINE__, mux);
    return give_up();
  }
  cam_info_t cam;
  if (get_cam_info(ch->video_uuid, &cam) != 0) {
    std::fprintf(stderr, "%s.%d device not exist mux(%d) video_uuid(%d) \n\r", __FUNCTION__, __LINE__, mux,
                 ch->video_uuid);
    return give_up();
  }
  auto* zm = rec<zoom>(SLOT_zoom + mux);
  auto* vfr = rec<video_frame_rate>(SLOT_video_frame_rate + mux);
  auto* vec = rec<video_extended_codec>(SLOT_video_extended_codec + mux);
  video_capture_params_t vc{};
  vc.cam_word = cam.mode;
  if (zm && zm->mode != 0) {
    vc.fit = 1;
    // Rounds the width down to a multiple of 16, so 650 becomes 640; the height is passed on as
    // stored.
    vc.out_width = zm->dist_width & ~15;
    vc.out_height = zm->dist_height;
  }
  vc.fourcc = static_cast<uint32_t>(cam.fixed);
  vc.width = cam.width;
  vc.height = cam.height;
  vc.fps = cam.fps_or_format;
  // Time-lapse capture: 5 pictures a second give an interval of 200 ms. 0 means no interval, which
  // is also the result of a rate above 1000.
  vc.interval_ms = (vfr && vfr->frame_rate == 1 && vfr->time_laps > 0) ? 1000 / vfr->time_laps : 0;
  vc.rotate = vec ? vec->rotate : 0;
  vc.buf_count = 8;
  vc.devid = cam.devid;
  vc.mch_id = cam.channel;
  // Capture settings go first, and the AI settings are sent only once these were accepted. A
  // refusal of either ends in give_up.
  if (api()->Set(id, VEXA_REC_VIDEO_CAPTURE, &vc) != 0) return give_up();
  hailo_ai_param_t ha{};
  imp::fill_hailo_param(mux, app_id(), &ha, true);
  if (api()->Set(id, VEXA_REC_HAILO_AI, &ha) != 0) return give_up();
  std::fprintf(stderr, "%s.%d  \n\r", __FUNCTION__, __LINE__);
  return 0;
}

// ---------------------------------------------------------------------------
// Serial-to-network bridges

int qbrx_imp::start_uart_task(int n) { return uart2eth_start(n); }

int qbrx_imp::stop_uart_task(int n) {
  uart2eth_stop(n);
  return 0;
}
