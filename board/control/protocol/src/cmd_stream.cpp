// Streaming, recording, snapshot, audio input, player, streaming-server,
// storage and display commands.
#include <cstdio>
#include <cstring>
#include <string>

#include "audio_codec_codes.h"
#include "board_storage.h"
#include "cmd_media_util.h"
#include "ctl_cmd_media.h"
#include "minor_services.h"
#include "live_tuning.h"
#include "qbrx_imp.h"
#include "systemlog.h"

using namespace ctl_media;

namespace {

// The stored value of a byte field where 255 means "none" (-1).
int32_t byte_or_none(uint8_t v) { return v == 255 ? -1 : v; }

// A stream file path: no control character and no ".." component.
bool path_ok(const std::string& path) {
  // Reading the bytes as unsigned keeps those from 0x80 up, as in UTF-8 names, from looking
  // negative and being refused as control characters.
  for (unsigned char ch : path)
    if (ch < 0x20 || ch == 0x7F) return false;
  size_t at = 0;
  // Walks the parts between slashes. In "a/../b" the second pass compares bytes 2 and 3, finds
  // ".." and refuses; "a..b" is a single part and passes. An empty path makes one pass and is
  // accepted.
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    if (path.compare(at, end - at, "..") == 0) return false;
    at = end + 1;
  }
  return true;
}

}  // namespace

// ---- live streaming and recording ------------------------------------------

void cmd_set_stream_setup(ctl_ctx& c) {
  const int mux = c.p[0];
  auto* sc = rec<streaming_channel>(SLOT_streaming_channel + mux);
  if (mux > kMuxMax || !sc) return c.fail();
  int start_mode = 0, protocol = 0;
  {
    std::lock_guard<std::mutex> lock(ctl_cfg_lock());
    // Byte 1 packs two fields: bits 0 to 2 are auto_activ and bit 3 is start_mode. The value 13
    // gives 5 and 1, and cmd_get_stream_setup joins them again as 5 | 8.
    sc->auto_activ = c.p[1] & 7;
    sc->start_mode = (c.p[1] >> 3) & 1;
    // For the three source fields 255 means none and is stored as -1. The getter's cast to uint8_t
    // turns -1 back into 255, so the value survives the round trip.
    sc->video_uuid = byte_or_none(c.p[2]);
    sc->audio_src = byte_or_none(c.p[3]);
    sc->data_src = byte_or_none(c.p[4]);
    sc->interface = c.p[5];
    sc->protocol = c.p[6];
    sc->netmode = c.p[7];
    sc->ip = dotted(ctl_ip(c.p + 8));
    sc->port = ctl_u16(c.p + 12);
    sc->uart_no = c.p[14];
    sc->display = c.p[15];
    sc->Write();
    // Copies for use after the lock is gone, because the media calls and the second lock below
    // must run without it.
    start_mode = sc->start_mode;
    protocol = sc->protocol;
  }
  const ctl_media_ops* m = control_media();
  if (m) m->vmd_mux_enable(mux, start_mode == 1 ? 1 : 0);
  auto* onvif = rec<onvif_setup>(SLOT_onvif_setup);
  // The ONVIF service is refreshed only when it is enabled, and after the record is stored, so
  // that it can pick up the new stream settings.
  if (m && onvif && onvif->enable == 1) {
    m->onvif_set_params();
    m->onvif_update();
  }
  if (protocol == QBRX_STREAM_AI_ENCODE) {
    if (auto* ai = rec<ai_encode_config>(SLOT_ai_encode_config)) {
      // Locks again, which works only because the first lock ended with its block; locking a
      // std::mutex twice in one thread is undefined and usually hangs.
      std::lock_guard<std::mutex> lock(ctl_cfg_lock());
      // There is a single AI channel, so the last channel set to this protocol wins. Moving a
      // channel to another protocol does not reset the value, which ext_save_ai_stills and
      // ext_set_ai_encode use.
      ai->mux = mux;
      ai->Write();
    }
  }
  c.ok();
}

void cmd_get_stream_setup(ctl_ctx& c) {
  const int mux = c.p[0];
  auto* sc = rec<streaming_channel>(SLOT_streaming_channel + mux);
  if (mux > kMuxMax || !sc) return c.fail();
  std::lock_guard<std::mutex> lock(ctl_cfg_lock());
  uint8_t* o = c.out;
  o[0] = static_cast<uint8_t>(mux);
  o[1] = static_cast<uint8_t>(sc->auto_activ | (sc->start_mode << 3));
  o[2] = static_cast<uint8_t>(sc->video_uuid);
  o[3] = static_cast<uint8_t>(sc->audio_src);
  o[4] = static_cast<uint8_t>(sc->data_src);
  o[5] = static_cast<uint8_t>(sc->interface);
  o[6] = static_cast<uint8_t>(sc->protocol);
  o[7] = static_cast<uint8_t>(sc->netmode);
  ctl_put_ip_text(o + 8, sc->ip.c_str());
  ctl_put16(o + 12, static_cast<uint32_t>(sc->port));
  o[14] = static_cast<uint8_t>(sc->uart_no);
  o[15] = static_cast<uint8_t>(sc->display);
  c.data(16);
}

void cmd_stream(ctl_ctx& c) {
  const int mux = c.p[0];
  const bool start = c.p[1] != 0;
  const ctl_media_ops* m = control_media();
  if (mux > kMuxMax || !m) return c.fail();
  // Application 8 has its own streaming entry point. Its result is not examined, so this branch
  // answers OK for start and stop.
  if (app_id() == 8) {
    m->merid_streaming_operation(mux, start ? 1 : 0);
    return c.ok();
  }
  auto* radio_lan = rec<microhard_lan>(SLOT_microhard_lan);
  // The radio link follows one channel only, the one named in its record; other channels never
  // reach the microhard calls.
  const bool radio_mux = radio_lan && radio_lan->mux == mux;
  if (start) {
    int r = m->start_streaming(mux);
    if (radio_mux) {
      const int rr = m->microhard_start_streaming(mux);
      // A result of -2 leaves the outcome of start_streaming in force, while any other value
      // replaces it. With r = 0, a radio result of -1 makes the command fail and -2 lets it
      // succeed.
      if (rr != -2) r = rr;
    }
    return r == -1 ? c.fail() : c.ok();
  }
  // Stopping reports success whatever the calls do, so a client may repeat it.
  m->stop_streaming(mux);
  if (radio_mux) m->microhard_stop_streaming(mux);
  c.ok();
}

void cmd_get_mux_status(ctl_ctx& c) {
  const ctl_media_ops* m = control_media();
  if (!m) return c.fail();
  // The reply length depends on the application: three status bytes for application 8, otherwise
  // one byte for each of the QBRX_MUX_COUNT channels.
  if (app_id() == 8) {
    for (int i = 0; i < 3; ++i) c.out[i] = static_cast<uint8_t>(m->merid_streaming_status(i));
    return c.data(3);
  }
  for (int i = 0; i < QBRX_MUX_COUNT; ++i) c.out[i] = static_cast<uint8_t>(m->get_active_mux_action(i));
  c.data(QBRX_MUX_COUNT);
}

void cmd_set_stream_ttl(ctl_ctx& c) {
  const int mux = c.p[0];
  auto* sc = rec<streaming_channel>(SLOT_streaming_channel + mux);
  if (mux > kMuxMax || !sc) return c.fail();
  std::lock_guard<std::mutex> lock(ctl_cfg_lock());
  sc->ttl = c.p[1];
  sc->Write();
  c.ok();
}

void cmd_get_stream_ttl(ctl_ctx& c) {
  const int mux = c.p[0];
  auto* sc = rec<streaming_channel>(SLOT_streaming_channel + mux);
  if (mux > kMuxMax || !sc) return c.fail();
  c.out[0] = static_cast<uint8_t>(mux);
  c.out[1] = static_cast<uint8_t>(sc->ttl);
  c.data(2);
}

void cmd_record(ctl_ctx& c) {
  const int mux = c.p[0];
  const ctl_media_ops* m = control_media();
  if (mux > kMuxMax || !m) return c.fail();
  int r = 0;
  // 1 and 2 start the two kinds of recording and 0 stops both. Another value does nothing and
  // leaves r at 0, so it is answered with OK.
  switch (c.p[1]) {
    case 1: r = m->start_record(mux); break;
    case 2: r = m->start_record_ts(mux); break;
    case 0:
      m->stop_record(mux);
      // Only the result of the second stop decides the reply; both stops are issued because the
      // request does not say which kind is running.
      r = m->stop_record_ts(mux);
      break;
    default: break;
  }
  r == -1 ? c.fail() : c.ok();
}

void cmd_set_record_event(ctl_ctx& c) {
  const int mux = c.p[0];
  const ctl_media_ops* m = control_media();
  if (mux > kMuxMax || !m) return c.fail();
  m->set_record_event(mux, c.p[1]) == -1 ? c.fail() : c.ok();
}

void cmd_set_record_mode(ctl_ctx& c) {
  const int mux = c.p[0];
  auto* r = rec<record_mode>(SLOT_record_mode + mux);
  if (mux > kMuxMax || !r) return c.fail();
  std::lock_guard<std::mutex> lock(ctl_cfg_lock());
  // The layout is not uniform: split_time_min takes bytes 4 to 7, sync_cycle_ms 10 and 11, and
  // cycle_sec 13 to 16, while the rest are single bytes. cmd_get_record_mode uses the same
  // offsets, so the two must change together.
  r->index_mode = c.p[1];
  r->encryption_mode = c.p[2];
  r->split_mode = c.p[3];
  r->split_time_min = ctl_i32(c.p + 4);
  r->split_naming = c.p[8];
  r->protocol = c.p[9];
  r->sync_cycle_ms = ctl_u16(c.p + 10);
  r->cycle_mode = c.p[12];
  r->cycle_sec = ctl_i32(c.p + 13);
  r->before_event = c.p[17];
  r->after_event = c.p[18];
  r->space_between_event = c.p[19];
  r->delete_auto = c.p[20];
  r->Write();
  c.ok();
}

void cmd_get_record_mode(ctl_ctx& c) {
  const int mux = c.p[0];
  auto* r = rec<record_mode>(SLOT_record_mode + mux);
  if (mux > kMuxMax || !r) return c.fail();
  std::lock_guard<std::mutex> lock(ctl_cfg_lock());
  uint8_t* o = c.out;
  o[0] = static_cast<uint8_t>(mux);
  o[1] = static_cast<uint8_t>(r->index_mode);
  o[2] = static_cast<uint8_t>(r->encryption_mode);
  o[3] = static_cast<uint8_t>(r->split_mode);
  ctl_put32(o + 4, static_cast<uint32_t>(r->split_time_min));
  o[8] = static_cast<uint8_t>(r->split_naming);
  o[9] = static_cast<uint8_t>(r->protocol);
  ctl_put16(o + 10, static_cast<uint32_t>(r->sync_cycle_ms));
  o[12] = static_cast<uint8_t>(r->cycle_mode);
  ctl_put32(o + 13, static_cast<uint32_t>(r->cycle_sec));
  o[17] = static_cast<uint8_t>(r->before_event);
  o[18] = static_cast<uint8_t>(r->after_event);
  o[19] = static_cast<uint8_t>(r->space_between_event);
  o[20] = static_cast<uint8_t>(r->delete_auto);
  c.data(22);
}

void cmd_take_snapshot(ctl_ctx& c) {
  const int mux = c.p[0];
  const ctl_media_ops* m = control_media();
  if (mux > kMuxMax || !m) return c.fail();
  // Bytes after the channel are the file name. With a payload of one byte there is none, and
  // nullptr tells start_jpeg so.
  if (c.len > 1) {
    // The buffer is zeroed because the payload text need not end in a NUL; the bytes after the
    // copy then end the string.
    char name[CTL_PAYLOAD_MAX] = {};
    std::memcpy(name, c.p + 1, static_cast<size_t>(c.len - 1));
    m->start_jpeg(mux, name);
  } else {
    m->start_jpeg(mux, nullptr);
  }
  c.ok();
}

void cmd_set_stream_file_path(ctl_ctx& c) {
  auto* fp = rec<stream_file_path>(SLOT_stream_file_path);
  // Reads one byte less than the field, so a path that fills the field completely loses its last
  // byte.
  const std::string path = field_text(c.p, CTL_FILE_PATH_FIELD - 1);
  // The path is checked before the record is locked or changed, so a refused path keeps the old
  // setting.
  if (!fp || !path_ok(path)) return c.fail();
  printf("%s.%d path(%s)\n\r", __FUNCTION__, __LINE__, path.c_str());
  std::lock_guard<std::mutex> lock(ctl_cfg_lock());
  fp->file_path = path;
  printf("%s.%d path(%s)\n\r", __FUNCTION__, __LINE__, fp->file_path.c_str());
  fp->Write();
  c.ok();
}

// ---- audio input ----------------------------------------------------------------

void cmd_set_audio_params(ctl_ctx& c) {
  // The channel is byte 1 here and byte 0 is the gain, whereas cmd_get_audio_params takes its
  // channel from byte 0. The setter's order matches the getter's reply.
  const int ch = c.p[1];
  const ctl_media_ops* m = control_media();
  if (ch > 1) {
    fprintf(stderr, "%s.%d undefined ch(%d)\n\r", __FUNCTION__, __LINE__, ch);
    return c.fail();
  }
  if (!m) return c.fail();
  audio_channel_params_t a{};
  a.channel = ch;
  a.adc_gain = c.p[0];
  // The wire uses its own codec numbers. enum2acodec converts on the way in and acodec2enum on the
  // way out, so both tables must know a new codec.
  a.codec = enum2acodec(c.p[2]);
  a.sample_rate = c.p[3];
  a.bitrate = ctl_i32(c.p + 4);
  a.bits_per_sample = c.p[8];
  // The wire holds the channel count less one: 0 means mono and 1 means two channels. The getter
  // subtracts the 1 again.
  a.channels = c.p[9] + 1;
  a.input = c.p[10];
  a.sterio_enable = c.p[11];
  a.cap_gain = c.p[12];
  a.left_mixer_gain = c.p[13];
  m->set_audio_params(&a) == -1 ? c.fail() : c.ok();
}

void cmd_get_audio_params(ctl_ctx& c) {
  int ch = c.p[0];
  const ctl_media_ops* m = control_media();
  if (ch > 1) {
    fprintf(stderr, "%s.%d undefined ch(%d)\n\r", __FUNCTION__, __LINE__, ch);
    // The setter refuses an unknown channel, but the getter falls back to channel 0 and still
    // answers. Byte 1 of the reply tells which channel the values belong to.
    ch = 0;
  }
  if (!m) return c.fail();
  audio_channel_params_t a{};
  // The structure works both ways: the channel goes in to select the input and the other fields
  // come back filled.
  a.channel = ch;
  if (m->get_audio_params(&a) == -1) return c.fail();
  printf("%s.%d audio codec %d\n\r", __FUNCTION__, __LINE__, a.codec);
  uint8_t* o = c.out;
  o[0] = static_cast<uint8_t>(a.adc_gain);
  o[1] = static_cast<uint8_t>(a.channel);
  o[2] = static_cast<uint8_t>(acodec2enum(a.codec));
  o[3] = static_cast<uint8_t>(a.sample_rate);
  ctl_put32(o + 4, static_cast<uint32_t>(a.bitrate));
  o[8] = static_cast<uint8_t>(a.bits_per_sample);
  o[9] = static_cast<uint8_t>(a.channels - 1);
  o[10] = static_cast<uint8_t>(a.input);
  o[11] = static_cast<uint8_t>(a.sterio_enable);
  o[12] = static_cast<uint8_t>(a.cap_gain);
  o[13] = static_cast<uint8_t>(a.left_mixer_gain);
  c.data(14);
}

namespace {
template <class T>
void codec_name(ctl_ctx& c, int first_slot) {
  const int n = c.p[0];
  // Ten entries, 0 to 9. The index is tested before the slot is formed, so 10 does not reach the
  // record of another type; an entry not marked valid is treated as absent.
  T* r = n <= 9 ? rec<T>(first_slot + n) : nullptr;
  if (!r || !r->valid) return c.fail();
  c.out[0] = 0;
  // The reply has a fixed size of 21 bytes: a zero, a 19-byte text field at 1 to 19 and a closing
  // zero at 20.
  ctl_put_text(c.out + 1, r->codec_name.c_str(), 19);
  c.out[20] = 0;
  c.data(21);
}
}  // namespace

void cmd_get_audio_codec_name(ctl_ctx& c) { codec_name<audio_codec_config>(c, SLOT_audio_codec_config); }
void cmd_get_video_codec_name(ctl_ctx& c) { codec_name<video_codec_config>(c, SLOT_video_codec_config); }

// ---- players and playback set-up -----------------------------------------------

void cmd_player(ctl_ctx& c) {
  const int n = c.p[0];
  const ctl_media_ops* m = control_media();
  if (n > 7 || !m) return c.fail();
  // Only the value 1 starts the player; any other value, not just 0, stops it.
  const int r = c.p[1] == 1 ? m->start_stream_player(n) : m->stop_stream_player(n);
  r == -1 ? c.fail() : c.ok();
}

void cmd_get_player_state(ctl_ctx& c) {
  const ctl_media_ops* m = control_media();
  if (!m || m->get_player_state(c.out) == -1) return c.fail();
  c.data(1);
}

void cmd_set_playback(ctl_ctx& c) {
  const int n = c.p[0];
  const int k = c.p[4];
  if (n > 7) {
    printf("%s.%d demux(%d) not available\n\r", __FUNCTION__, __LINE__, n);
    return c.fail();
  }
  auto* pd = rec<playback_demux>(SLOT_playback_demux + n);
  // The length byte is checked before the URL is read, as in ext_set_net_stream, which has the
  // same URL position and rules.
  if (!pd || k > CTL_URL_MAX) return c.fail();
  const std::string url = field_text(c.p + 5, static_cast<size_t>(k));
  // Printed before the URL is validated, so refused input is traced too, but masked so that
  // credentials stay out of the output.
  printf("%s.%d len(%d),temp(%s)\n\r", __FUNCTION__, __LINE__, k, url_masked(url).c_str());
  if (!url_ok(url)) {
    systemlog_print(SYSTEMLOG_WARNING, "%s.%d playback %d: URL refused (%s)\n\r", __FUNCTION__, __LINE__, n,
                    url_masked(url).c_str());
    return c.fail();
  }
  {
    std::lock_guard<std::mutex> lock(ctl_cfg_lock());
    pd->auto_mode = c.p[1];
    pd->stream_enable_mask = c.p[2];
    pd->volume = c.p[3];
    pd->url = url;
    pd->Write();
  }
  // Called once the record is stored and the lock released. Without a media module the settings
  // are kept and the reply is still OK.
  if (const ctl_media_ops* m = control_media()) m->set_audio_output(n);
  c.ok();
}

void cmd_get_playback(ctl_ctx& c) {
  const int n = c.p[0];
  if (n > 7) {
    log_msg(32, "%s.%d mux(%d) not available\n\r", __FUNCTION__, __LINE__, n);
    return c.fail();
  }
  auto* pd = rec<playback_demux>(SLOT_playback_demux + n);
  if (!pd) return c.fail();
  std::lock_guard<std::mutex> lock(ctl_cfg_lock());
  // The clamped length is used for the length byte, the copy and the reply size, so the client can
  // trust byte 4 as the number of URL bytes.
  const size_t k = std::min<size_t>(pd->url.size(), CTL_URL_MAX);
  c.out[0] = static_cast<uint8_t>(n);
  c.out[1] = static_cast<uint8_t>(pd->auto_mode);
  c.out[2] = static_cast<uint8_t>(pd->stream_enable_mask);
  c.out[3] = static_cast<uint8_t>(pd->volume);
  c.out[4] = static_cast<uint8_t>(k);
  std::memcpy(c.out + 5, pd->url.data(), k);
  c.data(static_cast<int>(k) + 5);
}

// ---- streaming server ---------------------------------------------------------

void cmd_set_rtsp_setup(ctl_ctx& c) {
  auto* rs = rec<rtsp_setup>(SLOT_rtsp_setup);
  const ctl_media_ops* m = control_media();
  if (!rs) return c.fail();
  // Two fixed fields of 32 bytes, user name at 4 to 35 and password at 36 to 67, with the second
  // port behind them at 68. field_text copes with a field that is full and has no NUL.
  const std::string user = field_text(c.p + 4, 32);
  const std::string password = field_text(c.p + 36, 32);
  int mode = 0;
  {
    std::lock_guard<std::mutex> lock(ctl_cfg_lock());
    rs->mode = c.p[0];
    rs->RTSP_port = ctl_u16(c.p + 1);
    rs->need_auth = c.p[3];
    rs->user_name = user;
    rs->password = password;
    rs->RTMP_port = ctl_u16(c.p + 68);
    // The credentials are handed over before init_rtspserver, so the server does not come up with
    // the old ones. This call runs with the configuration lock held, so rtsp_set_auth_info must
    // not take that lock itself.
    if (m) m->rtsp_set_auth_info(rs->need_auth, user.c_str(), password.c_str());
    rs->Write();
    mode = rs->mode;
  }
  // Any mode other than 0 starts the server and 0 ends it. This happens after the block, on a copy
  // of the mode, so starting or ending the server does not hold up other configuration users.
  if (m) mode != 0 ? m->init_rtspserver() : m->term_rtspserver();
  c.ok();
}

void cmd_get_rtsp_setup(ctl_ctx& c) {
  auto* rs = rec<rtsp_setup>(SLOT_rtsp_setup);
  if (!rs) return c.fail();
  std::lock_guard<std::mutex> lock(ctl_cfg_lock());
  c.out[0] = static_cast<uint8_t>(rs->mode);
  ctl_put16(c.out + 1, static_cast<uint32_t>(rs->RTSP_port));
  c.out[3] = static_cast<uint8_t>(rs->need_auth);
  ctl_put_text(c.out + 4, rs->user_name.c_str(), 31);
  ctl_put_text(c.out + 36, rs->password.c_str(), 31);
  ctl_put16(c.out + 68, static_cast<uint32_t>(rs->RTMP_port));
  c.data(70);
}

// ---- storage -------------------------------------------------------------------

void cmd_set_disk_limit(ctl_ctx& c) {
  auto* d = rec<disk_limit>(SLOT_disk_limit);
  if (!d) return c.fail();
  std::lock_guard<std::mutex> lock(ctl_cfg_lock());
  d->auto_delete = c.p[0];
  // The limit is a 32-bit value at the unaligned offset 1, so it goes through ctl_i32 here and
  // ctl_put32 in the getter.
  d->limit_size = ctl_i32(c.p + 1);
  d->prefix_num = c.p[5];
  d->Write();
  c.ok();
}

void cmd_get_disk_limit(ctl_ctx& c) {
  auto* d = rec<disk_limit>(SLOT_disk_limit);
  if (!d) return c.fail();
  c.out[0] = static_cast<uint8_t>(d->auto_delete);
  ctl_put32(c.out + 1, static_cast<uint32_t>(d->limit_size));
  c.out[5] = static_cast<uint8_t>(d->prefix_num);
  c.data(6);
}

void cmd_get_current_device(ctl_ctx& c) {
  const ctl_media_ops* m = control_media();
  if (!m) return c.fail();
  int code = 0;
  // A failed lookup is not a failed command: the reply still arrives, with 255 in place of a
  // device code.
  c.out[0] = m->get_current_device(&code) == -1 ? 255 : static_cast<uint8_t>(code);
  c.data(1);
}

void cmd_get_storage_info(ctl_ctx& c) {
  const int n = c.p[0];
  const ctl_media_ops* m = control_media();
  // The index is limited to 9 before the slot is formed, and an entry that is not marked valid is
  // refused before the media module is asked.
  auto* sc = n <= 9 ? rec<storage_config>(SLOT_storage_config + n) : nullptr;
  if (!m || !sc || !sc->valid) return c.fail();
  char name[10] = {};
  int status = 0, fs = 0;
  uint32_t size = 0, total = 0, used = 0, free_kb = 0;
  if (m->get_device_info(n, name, &status, &fs, &size, &total, &used, &free_kb) == -1) return c.fail();
  c.out[0] = static_cast<uint8_t>(n);
  // Copies a fixed 8 bytes rather than a string. The buffer was zeroed, so a shorter name is
  // padded with zeros; a name of 8 characters has no NUL in this field.
  std::memcpy(c.out + 1, name, 8);
  c.out[11] = static_cast<uint8_t>(status);
  c.out[12] = static_cast<uint8_t>(fs);
  ctl_put32(c.out + 13, size);
  ctl_put32(c.out + 17, total);
  ctl_put32(c.out + 21, used);
  ctl_put32(c.out + 25, free_kb);
  c.data(29);
}

void cmd_set_usb_to_disk(ctl_ctx& c) {
  const int mode = c.p[0];
  auto* u = rec<usb_to_disk>(SLOT_usb_to_disk);
  const ctl_media_ops* m = control_media();
  // Checked before storing, so the record only receives 0 or 1 from this command.
  if (mode > 1 || !u) return c.fail();
  {
    std::lock_guard<std::mutex> lock(ctl_cfg_lock());
    u->mode = mode;
    u->Write();
  }
  // The mode is already stored at this point, so a failure reply means that the switch was not
  // carried out, not that the setting was rejected.
  if (!m || m->usb_to_disk(mode) == -1) return c.fail();
  c.ok();
}

void cmd_get_usb_to_disk(ctl_ctx& c) {
  auto* u = rec<usb_to_disk>(SLOT_usb_to_disk);
  if (!u) return c.fail();
  c.out[0] = static_cast<uint8_t>(u->mode);
  c.data(1);
}

void cmd_format_device(ctl_ctx& c) {
  const ctl_media_ops* m = control_media();
  fprintf(stderr, "%s.%d dev (%d) ,format_i (%d) ,init_disk(%d) ,wipe_flag(%d)\n\r", __FUNCTION__, __LINE__, c.p[0],
          c.p[1], c.p[2], c.p[3]);
  // The four request bytes are device, format, disk initialisation and wipe flag, passed on in
  // that order. Progress is asked for separately with cmd_get_format_status.
  if (!m || m->format_device(c.p[0], c.p[1], c.p[2], c.p[3]) == -1) return c.fail();
  c.ok();
}

void cmd_get_format_status(ctl_ctx& c) {
  const ctl_media_ops* m = control_media();
  // Starts at 0, so the answer is "not formatting" if the media call leaves it untouched.
  int active = 0;
  if (!m) return c.fail();
  m->get_format_device_status(&active);
  c.out[0] = active ? 1 : 0;
  c.data(1);
}

void cmd_partition_action(ctl_ctx& c) {
  const ctl_media_ops* m = control_media();
  if (!m) return c.fail();
  action_on_part_t req;
  req.action = c.p[0];
  req.part_number = c.p[1];
  req.size_gb = ctl_u16(c.p + 2);
  // The two names are 25-byte fields at 4 to 28 and 29 to 53, each of which may be full without a
  // NUL.
  req.name = field_text(c.p + 4, 25);
  req.new_name = field_text(c.p + 29, 25);
  info_of_disk_t disk;
  info_part_t part;
  const int r = m->action_on_partition(req, disk, part);
  uint8_t* o = c.out;
  // Only the parts that fit the action are filled below, so the whole reply is cleared first and
  // unused fields read as 0.
  std::memset(o, 0, 32);
  // The result is sent as data instead of being turned into a failure reply, so the client has to
  // look at byte 0.
  o[0] = static_cast<uint8_t>(r);
  // Action 5 returns the partition: size at 7 and 8, name from 9 to the end of the 32 bytes.
  // Action 6 returns three disk sizes at 1 to 6. Result 2 suppresses both and leaves zeros.
  if (r != 2 && req.action == 5) {
    ctl_put16(o + 7, static_cast<uint32_t>(part.size_gb));
    ctl_put_text(o + 9, part.name.c_str(), 23);
  } else if (r != 2 && req.action == 6) {
    ctl_put16(o + 1, static_cast<uint32_t>(disk.disk_size));
    ctl_put16(o + 3, static_cast<uint32_t>(disk.free_size));
    ctl_put16(o + 5, static_cast<uint32_t>(disk.max_free_range));
  }
  c.data(32);
}

// ---- displays ---------------------------------------------------------------------

void cmd_display(ctl_ctx& c) {
  const int mux = c.p[0];
  const ctl_media_ops* m = control_media();
  if (mux > kMuxMax || !m) return c.fail();
  // As with the players, 1 starts and every other value stops. Neither call's result affects the
  // reply.
  c.p[1] == 1 ? m->start_display(mux) : m->stop_display(mux);
  c.ok();
}

void cmd_get_display_name(ctl_ctx& c) {
  const ctl_media_ops* m = control_media();
  // An absent media module gives an empty text, so one test covers it and an index that has no
  // display name.
  const std::string text = m ? m->get_display_by_i(c.p[0]) : std::string();
  if (text.empty()) return c.fail();
  c.out[0] = c.p[0];
  ctl_put_text(c.out + 1, text.c_str(), 31);
  c.data(32);
}

void cmd_set_display_mode(ctl_ctx& c) {
  auto* d = rec<display_params_cfg>(SLOT_display_params_cfg);
  if (!d) return c.fail();
  {
    std::lock_guard<std::mutex> lock(ctl_cfg_lock());
    d->mode_index = c.p[0];
    d->Write();
  }
  // The choice is stored first and applied after the lock is released; with no media module it is
  // only stored.
  if (const ctl_media_ops* m = control_media()) m->set_display_by_i(c.p[0]);
  c.ok();
}

void cmd_get_display_mode(ctl_ctx& c) {
  auto* d = rec<display_params_cfg>(SLOT_display_params_cfg);
  if (!d) return c.fail();
  c.out[0] = static_cast<uint8_t>(d->mode_index);
  c.data(1);
}

void cmd_get_display_mode_name(ctl_ctx& c) {
  const ctl_media_ops* m = control_media();
  if (!m) return c.fail();
  char text[256] = {};
  int display = c.p[0], mode = c.p[1];
  if (m->get_display_mode(text, display, mode) == -1) return c.fail();
  c.out[0] = c.p[0];
  c.out[1] = c.p[1];
  ctl_put_text(c.out + 2, text, 40);
  c.data(93);
}

void cmd_get_current_display(ctl_ctx& c) {
  const int n = c.p[0];
  // There are two display outputs, 0 and 1. The test precedes the lookup, so 2 gives nullptr and a
  // failure, not the record in the next slot.
  auto* d = n <= 1 ? rec<display_setup>(SLOT_display_setup + n) : nullptr;
  if (!d) return c.fail();
  c.out[0] = static_cast<uint8_t>(n);
  c.out[1] = static_cast<uint8_t>(d->mode);
  // Only mode 2 asks for the text of the current display mode. The buffer is zeroed, so without a
  // media module an empty text is written.
  if (d->mode == 2) {
    char text[256] = {};
    int display = n;
    if (const ctl_media_ops* m = control_media()) m->get_current_display_mode(display, text);
    ctl_put_text(c.out + 2, text, 50);
  }
  c.data(92);
}

void cmd_set_display_output(ctl_ctx& c) {
  const int n = c.p[0];
  auto* d = n <= 1 ? rec<display_setup>(SLOT_display_setup + n) : nullptr;
  if (!d) return c.fail();
  std::lock_guard<std::mutex> lock(ctl_cfg_lock());
  // Rotate, mirror and output are bytes 1 to 3, in the order that cmd_get_display_output returns
  // them. They are only stored; no media call follows.
  d->rotate = c.p[1];
  d->mirror = c.p[2];
  d->output = c.p[3];
  fprintf(stderr, "%s.%d (%d,%d,%d)\n\r", __FUNCTION__, __LINE__, d->rotate, d->mirror, d->output);
  d->Write();
  c.ok();
}

void cmd_get_display_output(ctl_ctx& c) {
  const int n = c.p[0];
  auto* d = n <= 1 ? rec<display_setup>(SLOT_display_setup + n) : nullptr;
  if (!d) return c.fail();
  c.out[0] = static_cast<uint8_t>(n);
  c.out[1] = static_cast<uint8_t>(d->rotate);
  c.out[2] = static_cast<uint8_t>(d->mirror);
  c.out[3] = static_cast<uint8_t>(d->output);
  c.data(4);
}
