// Merid video control: the channel parameter records (video capture and
// encoder, capture device and extension, overlay, audio, data) and the
// sound-card mixer set-up.
#include <cstdio>
#include <cstring>
#include <string>

#include <opencv2/imgproc.hpp>

#include "cmd_runner.h"
#include "live_tuning.h"
#include "media_binding.h"
#include "merid/merid_manager.h"
#include "merid_cfg/merid_cfg_groups.h"
#include "merid_helpers.h"
#include "merid_video/merid_video.h"
#include "merid_video_capture.h"
#include "qbrx_imp.h"
#include "systemlog.h"
#include "vexa_codes.h"
#include "vexaapi.h"

namespace merid_video {

namespace {

// Encoder constants: intra QP, QP range, intra refresh, frame QP, I frame on GOP.
constexpr int k_intra_qp = 26, k_qp_min = 10, k_qp_max = 50, k_intra_refresh = 30, k_frame_qp = 26, k_force_i = 1;
// The twin's bit rate: a third, at least this much (below the limit it is the floor).
constexpr int k_twin_min_bitrate = 30;
// The division by 3 starts at 90 because that is where it first reaches the floor: 90 / 3 is 30,
// while 89 / 3 would give 29.
constexpr int k_twin_bitrate_limit = 90;
// Overlay.
constexpr const char* k_overlay_template = "00/00/0000 00:00:00";
constexpr int k_overlay_x = 10;
// Both y values end up in y_pct. A configured position other than 0 or 1 uses neither of them and
// gets 0.
constexpr int k_overlay_y_top = 10;
constexpr int k_overlay_y_bottom = 90;
constexpr int k_overlay_kind_datetime = 1;
// Audio.
constexpr int k_audio_bitrate_base = 4096;
constexpr int k_audio_max_shift = 18;  // 4096 << 18 still fits a 32-bit int
constexpr int k_opus_rate = 48000;
constexpr int k_mp2_bitrate = 32000;
// Data record.
constexpr int k_data_codec = 20;
constexpr int k_data_rate = 1000;

// The size counts the terminating zero, so a 16-byte field keeps at most 15 characters. A longer
// source is cut without a report, so a caller that can't accept a shortened text has to compare
// lengths first.
void copy_text(char* dst, size_t size, const std::string& src) {
  std::snprintf(dst, size, "%s", src.c_str());
}

}  // namespace

// The row is the configured size 0 to 2 and the column is the width class, with each limit
// belonging to the smaller class. Size 1 at width 1280 gives 0.8, and at 1281 it gives 0.9. A size
// outside the table returns 0.25 before any indexing.
double overlay_font_scale(int font_size, int width) {
  static const double k_scales[3][4] = {{0.2, 0.4, 0.6, 0.7}, {0.4, 0.6, 0.8, 0.9}, {0.6, 0.8, 1.0, 1.2}};
  if (font_size < 0 || font_size > 2) return 0.25;
  const int col = width <= 320 ? 0 : width <= 720 ? 1 : width <= 1280 ? 2 : 3;
  return k_scales[font_size][col];
}

// Writes the records in the order capture, encoder, capture device, capture extension, then
// overlay. A non-zero still replaces the configured codec with JPEG, which is how
// startImageCapture prepares a mux. Some failures are found late, so an error return doesn't mean
// that no record was written.
int MeridVideo::setVideoParams(int mux, int still) {
  if (!valid_mux(mux)) return -1;
  const vexaapi_t* api = g_board_media.api;
  const int id = m_mux[mux].load();
  const int tw = twin(mux);
  // twin_id stays 0 for a mux without a twin, and the later blocks use that as their test. When a
  // twin does exist, both handles must be open, or nothing is written to either channel.
  const int twin_id = tw >= 0 ? m_mux[tw].load() : 0;
  if (!api || id == 0 || (tw >= 0 && twin_id == 0)) {
    std::printf("%s.%d error handle not initialize \n\r", __FUNCTION__, __LINE__);
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d error handle not initialize \n\r", __FUNCTION__, __LINE__);
    return ERR_INIT_FAILED;
  }
  capture_settings cs;
  int codec = 0, bitrate = 0, gop = 0, encode_mode = 0, cap2mem_enable = 0, cap2mem_wait = 0, cap2mem_wait_ms = 0;
  // The lambda copies the encoder and cap2mem fields out of the video group into locals, so the
  // code below works on plain values and doesn't keep a pointer into the configuration.
  const int read = read_capture_settings(m_cfg, mux, __FUNCTION__, cs, [&](const videoCfg& vc) {
    codec = vc.codec;
    bitrate = vc.bitrate;
    gop = vc.gop;
    encode_mode = vc.encode_mode;
    cap2mem_enable = vc.cap2mem_enable;
    cap2mem_wait = vc.cap2mem_wait;
    cap2mem_wait_ms = vc.cap2mem_wait_ms;
  });
  if (read != 0) return read;
  cam_info_t cam;
  if (getCameraInfo(cs.video_src, cam) != 0) {
    std::printf("%s.%d Error get_camera_info, mux(%d) uuid(%d)\n\r", __FUNCTION__, __LINE__, mux, cs.video_src);
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d ERROR: Get_camera_info failed\n\r", __FUNCTION__, __LINE__);
    return ERR_SET_PARAMS_FAILED;
  }
  // A devid of -1 is only logged at this point, because a network camera with a URL can still go
  // on without a local device. The else branch near the end turns it into an error for other
  // sources.
  if (cam.devid == -1) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d Error mux(%d) devid(%d)\n\r", __FUNCTION__, __LINE__, mux, cam.devid);
  }
  const capture_mode mode = selected_mode(cam);

  const video_capture_params_t cap = capture_record(cam, mode, cs);
  api->Set(id, VEXA_REC_VIDEO_CAPTURE, &cap);
  // The twin takes the same source at half size, with the width rounded down to a multiple of 16.
  // A 1366x768 mode gives 683, then 672, by 384.
  if (twin_id) {
    video_capture_params_t low = cap;
    low.fit = 1;
    low.out_width = (mode.width / 2) & ~15;
    low.out_height = mode.height / 2;
    api->Set(twin_id, VEXA_REC_VIDEO_CAPTURE, &low);
  }

  video_encoder_params_t enc{};
  // The still flag is tested first, so a JPEG request wins over the configured codec. Otherwise 0
  // selects H.264 and any other value H.265.
  enc.codec = still ? VEXA_VCODEC_JPEG : (codec != 0 ? VEXA_VCODEC_H265 : VEXA_VCODEC_H264);
  enc.width = mode.width;
  enc.height = mode.height;
  enc.frame_rate = mode.fps;
  enc.bitrate = bitrate;
  enc.gop = gop;
  enc.intra_qp = k_intra_qp;
  enc.qp_min = k_qp_min;
  enc.qp_max = k_qp_max;
  enc.intra_refresh = k_intra_refresh;
  enc.frame_qp = k_frame_qp;
  enc.force_i_on_gop = k_force_i;
  enc.word96 = static_cast<int32_t>(mode.fourcc);
  enc.rc_enable = encode_mode;
  api->Set(id, VEXA_REC_VIDEO_ENCODER, &enc);
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d mux(%d), codec(%d) \n\r", __FUNCTION__, __LINE__, mux, enc.codec);
  if (twin_id) {
    video_encoder_params_t low = enc;
    // A main rate of 3000 gives the twin 1000. Anything below 90, including 0, gives 30.
    low.bitrate = enc.bitrate >= k_twin_bitrate_limit ? enc.bitrate / 3 : k_twin_min_bitrate;
    api->Set(twin_id, VEXA_REC_VIDEO_ENCODER, &low);
  }

  // An empty device record goes out first. The network camera branch below fills the same variable
  // and sends it again, so a local source is left with the blank one.
  capture_device_params_t dev{};
  api->Set(id, VEXA_REC_CAPTURE_DEVICE, &dev);
  capture_ext_params_t ext{};
  ext.mode = cap2mem_enable;
  ext.is_return = cap2mem_wait;
  ext.wait_return_ms = cap2mem_wait_ms;
  // The result of this call is what the method returns on success. The overlay call at the end has
  // no influence on it.
  const int result = api->Set(id, VEXA_REC_CAPTURE_EXT, &ext);

  // The source number alone isn't enough: with an empty URL the code falls through to the devid
  // test and is treated like a local device.
  if (cs.video_src == NET_CAMERA_SOURCE && !cs.url.empty()) {
    copy_text(dev.url, sizeof dev.url, cs.url);
    dev.is_net_camera = 1;
    if (!cs.have_convert) {
      systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d get convert params from cfg failed \n\r", __FUNCTION__, __LINE__);
      return ERR_CFG_ERROR;
    }
    dev.source = cs.convert;
    systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d decode net camera enable(%d)\n\r", __FUNCTION__, __LINE__, cs.convert);
    api->Set(id, VEXA_REC_CAPTURE_DEVICE, &dev);
    if (twin_id) api->Set(twin_id, VEXA_REC_CAPTURE_DEVICE, &dev);
  } else if (cam.devid == -1) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d Error mux(%d) devid(%d)\n\r", __FUNCTION__, __LINE__, mux, cam.devid);
    return ERR_SET_PARAMS_FAILED;
  }
  // This comes last because the font scale depends on the selected mode's width. Its -1 is
  // ignored, so a disabled overlay doesn't make the video set-up fail.
  setOverlay(mux, mode.width, mode.height);
  return result;
}

// Returns -1 both for a disabled overlay and for a missing group, API or handle, so callers can't
// tell these cases apart. On success one date and time item is described and its array is handed
// to the library.
int MeridVideo::setOverlay(int mux, int width, int /*height*/) {
  if (!valid_mux(mux)) return -1;
  const vexaapi_t* api = g_board_media.api;
  const int id = m_mux[mux].load();
  int position = 0, color = 0, font_size = 0;
  {
    // The lock covers just the lookup and the three copies. The group pointer must not be used
    // after this block, since the configuration may change once the lock is released.
    auto guard = m_cfg ? m_cfg->guard() : std::unique_lock<std::recursive_mutex>();
    auto* ov = merid_detail::group<overlayCfg>(m_cfg, "overlay");
    if (!ov || ov->enable == 0 || !api || id == 0) return -1;
    position = ov->position;
    color = ov->color;
    font_size = ov->font_size;
  }
  systemlog_print(SYSTEMLOG_MERID_DEBUG, "%s.%d frame_w(%d) \n\r", __FUNCTION__, __LINE__, width);
  overlay_item_t item{};
  item.position = position;
  item.x_pct = k_overlay_x;
  item.y_pct = position == 0 ? k_overlay_y_top : position == 1 ? k_overlay_y_bottom : 0;
  item.type = k_overlay_kind_datetime;
  item.font_scale = overlay_font_scale(font_size, width);
  int baseline = 0;
  // The text is measured with the same font face, scale and thickness that go into the records
  // below. If one of them changes in only one place, the stored width and height no longer match
  // the drawn text.
  const cv::Size size =
      cv::getTextSize(k_overlay_template, QBRX_OVERLAY_FONT_FACE, item.font_scale, QBRX_OVERLAY_THICKNESS, &baseline);
  item.text_width = size.width;
  item.text_height = size.height;
  item.color = overlay_color(color);
  copy_text(item.text, sizeof item.text, k_overlay_template);

  overlay_item_t* items = nullptr;
  {
    // The library may still read an older array: every array stays until the
    // channel closes, and an unchanged layout reuses the last one.
    std::lock_guard<std::mutex> lk(overlay_mu_);
    auto& kept = m_overlays[mux];
    // Only the newest array is compared. Switching from layout A to B and back to A therefore
    // keeps three arrays, not two.
    if (!kept.empty() && std::memcmp(&kept.back()[0], &item, sizeof item) == 0) {
      items = kept.back();
    } else {
      // The array has its full fixed length and starts zeroed, although just element 0 is filled
      // and count is set to 1.
      items = new overlay_item_t[QBRX_OVERLAY_ITEMS]();
      items[0] = item;
      kept.push_back(items);
    }
  }
  overlay_params_t op{};
  op.font_face = QBRX_OVERLAY_FONT_FACE;
  op.thickness = QBRX_OVERLAY_THICKNESS;
  op.count = 1;
  op.items = items;
  api->Set(id, VEXA_REC_OVERLAY, &op);
  return 0;
}

// The pointer stays usable after the lock is released because arrays are kept until the channel
// closes. It is null for a bad mux or before the first overlay.
const overlay_item_t* MeridVideo::overlay_items(int mux) const {
  if (!valid_mux(mux)) return nullptr;
  std::lock_guard<std::mutex> lk(overlay_mu_);
  return m_overlays[mux].empty() ? nullptr : m_overlays[mux].back();
}

size_t MeridVideo::overlay_arrays(int mux) const {
  if (!valid_mux(mux)) return 0;
  std::lock_guard<std::mutex> lk(overlay_mu_);
  return m_overlays[mux].size();
}

// The error argument is written only when the audioSetup group is missing; for the other failures
// the return value is what counts.
int MeridVideo::setAudioParams(int mux, int& error) {
  if (!valid_mux(mux)) return -1;
  const vexaapi_t* api = g_board_media.api;
  const int id = m_mux[mux].load();
  if (!api || id == 0) return ERR_INIT_FAILED;
  struct {
    int sample_rate, channel_mode, bit_depth, bitrate, codec_format;
  } au{};
  {
    auto guard = m_cfg ? m_cfg->guard() : std::unique_lock<std::recursive_mutex>();
    auto* g = merid_detail::group<audioSetupCfg>(m_cfg, "audioSetup");
    if (!g) {
      systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d get audio params from cfg failed \n\r", __FUNCTION__, __LINE__);
      return error = ERR_CFG_ERROR;
    }
    au.sample_rate = g->sample_rate;
    au.channel_mode = g->channel_mode;
    au.bit_depth = g->bit_depth;
    au.bitrate = g->bitrate;
    au.codec_format = g->codec_format;
  }
  // The settings are codes, not real values: rate 0 is 8000, 2 is 48000 and the rest 44100. The
  // Opus case below may still replace this rate.
  int rate = au.sample_rate == 0 ? 8000 : au.sample_rate == 2 ? 48000 : 44100;
  const int channels = au.channel_mode == 0 ? 1 : 2;
  const int bits = au.bit_depth == 0 ? 8 : 16;
  // A shift outside 0..18 would overflow; such a value takes the base rate.
  const int shift = (au.bitrate >= 0 && au.bitrate <= k_audio_max_shift) ? au.bitrate : 0;
  // The setting is an exponent: 0 gives 4096 and 5 gives 131072.
  int bitrate = k_audio_bitrate_base << shift;
  int codec = VEXA_AENC_AAC_7;
  switch (au.codec_format) {
    case 0: codec = VEXA_AENC_G711A; break;
    case 1: codec = VEXA_AENC_AAC; break;
    case 2:
      codec = VEXA_AENC_OPUS;
      // The rate is changed before either record is filled, so capture and encoder both get 48000
      // and stay in step.
      rate = k_opus_rate;
      break;
    case 3:
      codec = VEXA_AENC_MP2;
      bitrate = k_mp2_bitrate;
      break;
    default: break;
  }
  audio_capture_params_t ac{};
  ac.sample_rate = rate;
  ac.channels = channels;
  ac.bits = bits;
  // The mux index serves as the ALSA card number, so mux 2 opens "hw:2,0".
  std::snprintf(ac.device, sizeof ac.device, "hw:%d,0", mux);
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d acapture srate(%d),ch(%d),bps(%d),psz(%s)\n\r", __FUNCTION__, __LINE__,
                  ac.sample_rate, ac.channels, ac.bits, ac.device);
  api->Set(id, VEXA_REC_AUDIO_CAPTURE, &ac);
  audio_encoder_params_t ae{};
  ae.channels = channels;
  ae.bitrate = bitrate;
  ae.sample_rate = rate;
  ae.bits = bits;
  ae.codec = codec;
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d aencode ch(%d),bitrate(%d),bps(%d),codec(%d)\n\r", __FUNCTION__, __LINE__,
                  ae.channels, ae.bitrate, ae.bits, ae.codec);
  api->Set(id, VEXA_REC_AUDIO_ENCODER, &ae);
  return 0;
}

int MeridVideo::setDataParams(int mux) {
  if (!valid_mux(mux)) return -1;
  const vexaapi_t* api = g_board_media.api;
  const int id = m_mux[mux].load();
  if (!api || id == 0) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d error handle not initialize \n\r", __FUNCTION__, __LINE__);
    return ERR_INIT_FAILED;
  }
  data_params_t dp{};
  dp.codec = k_data_codec;
  dp.rate = k_data_rate;
  api->Set(id, VEXA_REC_DATA, &dp);
  return 0;
}

int MeridVideo::get_audio_card_no() {
  qbrx_imp* board = merid_board();
  return board ? board->get_audio_card_no() : -1;
}

// Copies the gains and the input choice under the lock, then runs the mixer commands after
// releasing it, so slow commands don't block other users of the configuration.
int MeridVideo::setAudioInput() {
  const int card = get_audio_card_no();
  if (card < 0) {
    std::fprintf(stderr, "%s.%d ERROR: No AUDIO chip found\n", __FUNCTION__, __LINE__);
    return -1;
  }
  int analog = 0, digital = 0, mixer = 0, input = 0;
  {
    auto guard = m_cfg ? m_cfg->guard() : std::unique_lock<std::recursive_mutex>();
    auto* au = merid_detail::group<audioSetupCfg>(m_cfg, "audioSetup");
    if (!au) {
      systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d get audio params from cfg failed \n\r", __FUNCTION__, __LINE__);
      return ERR_CFG_ERROR;
    }
    analog = au->analog_gain;
    digital = au->digital_gain;
    mixer = au->mixer_gain;
    input = au->input;
  }
  int result = 0;
  for (const auto& cmd : audio_input_commands(card, analog, digital, mixer, input, 0)) {
    // Results are combined with OR, so one failing command doesn't stop the rest. The sum is zero
    // only if every command returned zero; otherwise it is a mixture, as 1 and 2 give 3, and not a
    // code to look up.
    result |= cmdr_run(cmd, {CMDR_QUIET});
  }
  return result;
}

}  // namespace merid_video
