// The extended commands of id 3: network-stream inputs, GigE capture, KLV,
// monitor counters, MTU and NTP, flags, WebRTC, DEF STAN 00-82 sources, the AI
// encoder, the Varnok algorithm and the thermal core.
#include <cstdio>
#include <cstring>
#include <string>

#include "ai_encode_cfg.h"
#include "cmd_media_util.h"
#include "ctl_cmd_media.h"
#include "qbrx_imp.h"
#include "sys_info.h"
#include "systemlog.h"
#include "vexa_control.h"

using namespace ctl_media;

namespace {

// Bytes 0 and 1 of the payload hold the 16-bit sub-id, so every fixed request offset below counts
// from the sub-id, not from the first argument.
constexpr int kExtArg = 2;  // first byte after the sub-id

// A data reply of n bytes that begins with the sub-id.
void ext_data(ctl_ctx& c, int n) {
  // The sub-id is copied back from the request, so callers fill c.out from index 2 and count these
  // two bytes in n: ext_data(c, 3) carries one byte of value.
  ctl_put16(c.out, ctl_u16(c.p));
  c.data(n);
}

// The per-channel record of a sub-command whose byte 2 is the channel.
template <class T>
T* ext_chan(const ctl_ctx& c, int first_slot) {
  // The bound is tested before the slot is formed, so channel 8 yields nullptr instead of the
  // record in some neighbouring slot. A bad channel and an absent configuration look the same to
  // the caller, which needs one null test.
  return c.p[kExtArg] <= kMuxMax ? rec<T>(first_slot + c.p[kExtArg]) : nullptr;
}

// The AI channel: `mux` of ai_encode_config.
int ai_channel() {
  // The request of ext_save_ai_stills names no channel, so it is taken from here.
  // cmd_set_stream_setup writes this field when a channel is given the AI encode protocol; with no
  // record the answer is channel 0.
  auto* enc = rec<ai_encode_config>(SLOT_ai_encode_config);
  return enc ? enc->mux : 0;
}

// dynamic_cast yields nullptr both for a null pointer and for an object of another type, so the
// callers' null test covers an absent configuration and an unexpected record alike.
discovery_boards_mode_cfg* discovery() {
  return ex_qbrx_cfg ? dynamic_cast<discovery_boards_mode_cfg*>(ex_qbrx_cfg->discovery_mode) : nullptr;
}

// A pending operation that was the whole effect: its result decides.
void status_of(ctl_ctx& c, int r) { r < 0 ? c.fail() : c.ok(); }

}  // namespace

// ---- inputs and cameras -------------------------------------------------------------

void ext_set_net_stream(ctl_ctx& c) {
  auto* n = ext_chan<net_streaming>(c, SLOT_net_streaming);
  // The request is sub-id, channel at 2, convert at 3, URL length at 4 and the URL from 5. The
  // length is checked against CTL_URL_MAX before any URL byte is read.
  const int k = c.p[4];
  if (!n || k > CTL_URL_MAX) return c.fail();
  const std::string url = field_text(c.p + 5, static_cast<size_t>(k));
  // Checked before the lock and before any field is assigned, so a refused URL leaves the stored
  // input as it was. An empty URL passes and clears the input.
  if (!url_ok(url)) {
    // Both log lines of this handler print the masked form, because a stream URL may carry a user
    // name and password.
    systemlog_print(SYSTEMLOG_WARNING, "%s.%d mux %d: URL refused (%s)\n\r", __FUNCTION__, __LINE__, c.p[2],
                    url_masked(url).c_str());
    return c.fail();
  }
  // Held until return, so convert, url and the Write belong to one command and ext_get_net_stream
  // cannot pair the new flag with the old URL.
  std::lock_guard<std::mutex> lock(ctl_cfg_lock());
  n->convert = c.p[3];
  n->url = url;
  n->Write();
  systemlog_print(SYSTEMLOG_INFO, "%s.%d mux %d input %s\n\r", __FUNCTION__, __LINE__, c.p[2], url_masked(url).c_str());
  c.ok();
}

void ext_get_net_stream(ctl_ctx& c) {
  auto* n = ext_chan<net_streaming>(c, SLOT_net_streaming);
  if (!n) return c.fail();
  // The lock matters even for reading: a setter that assigns url at the same time could release
  // the buffer that memcpy is copying from.
  std::lock_guard<std::mutex> lock(ctl_cfg_lock());
  // One clamped value is used for the length byte, the copy and the reply size, so the three agree
  // even if the stored URL is longer than CTL_URL_MAX.
  const size_t k = std::min<size_t>(n->url.size(), CTL_URL_MAX);
  c.out[2] = c.p[2];
  c.out[3] = static_cast<uint8_t>(n->convert);
  c.out[4] = static_cast<uint8_t>(k);
  std::memcpy(c.out + 5, n->url.data(), k);
  // Five bytes precede the URL: sub-id, channel, convert and length. A 20-byte URL gives a 25-byte
  // reply; no NUL follows, so the reader must use the length byte.
  ext_data(c, static_cast<int>(k) + 5);
}

namespace {
// Sub-commands that store or answer one byte of a single record.
template <class T, int32_t T::*field>
void set_one(ctl_ctx& c, int slot) {
  // The slot is a plain number, so the compiler cannot tie it to T. Each wrapper below has to pass
  // the slot that belongs to the record type it names.
  T* r = rec<T>(slot);
  if (!r) return c.fail();
  std::lock_guard<std::mutex> lock(ctl_cfg_lock());
  // The member pointer is a template argument, so the field is fixed at compile time. The request
  // byte is widened as it stands and gives a value from 0 to 255.
  r->*field = c.p[2];
  r->Write();
  c.ok();
}
// Counterpart of set_one with the value in the same place, byte 2. The field is narrowed to its
// low byte, so a stored -1 would be answered as 255.
template <class T, int32_t T::*field>
void get_one(ctl_ctx& c, int slot) {
  T* r = rec<T>(slot);
  if (!r) return c.fail();
  c.out[2] = static_cast<uint8_t>(r->*field);
  ext_data(c, 3);
}
}  // namespace

// These wrappers only bind a field and a slot. Their settings belong to the whole board, so byte 2
// is the value and not a channel as in the ext_chan handlers.
void ext_set_gige_capture(ctl_ctx& c) { set_one<gige_capture, &gige_capture::mode>(c, SLOT_gige_capture); }
void ext_get_gige_capture(ctl_ctx& c) { get_one<gige_capture, &gige_capture::mode>(c, SLOT_gige_capture); }
void ext_set_sony_control(ctl_ctx& c) { set_one<sony_params, &sony_params::external_control>(c, SLOT_sony_params); }
void ext_get_sony_control(ctl_ctx& c) { get_one<sony_params, &sony_params::external_control>(c, SLOT_sony_params); }
void ext_set_cfg_permission(ctl_ctx& c) {
  set_one<cfg_permission, &cfg_permission::permission>(c, SLOT_cfg_permission);
}
void ext_get_cfg_permission(ctl_ctx& c) {
  get_one<cfg_permission, &cfg_permission::permission>(c, SLOT_cfg_permission);
}
void ext_set_mount_internal(ctl_ctx& c) { set_one<mount_disc, &mount_disc::mount_internal_mem>(c, SLOT_mount_disc); }
void ext_get_mount_internal(ctl_ctx& c) { get_one<mount_disc, &mount_disc::mount_internal_mem>(c, SLOT_mount_disc); }

void ext_set_discovery_mode(ctl_ctx& c) {
  auto* d = discovery();
  // The discovery record is reached through a pointer in the configuration rather than a slot,
  // which is why set_one and get_one cannot serve this pair.
  if (!d) return c.fail();
  std::lock_guard<std::mutex> lock(ctl_cfg_lock());
  d->mode = c.p[2];
  d->Write();
  c.ok();
}

void ext_get_discovery_mode(ctl_ctx& c) {
  auto* d = discovery();
  if (!d) return c.fail();
  c.out[2] = static_cast<uint8_t>(d->mode);
  ext_data(c, 3);
}

void ext_set_gige_camera(ctl_ctx& c) {
  auto* g = ext_chan<gige_camera>(c, SLOT_gige_camera);
  if (!g) return c.fail();
  std::lock_guard<std::mutex> lock(ctl_cfg_lock());
  g->no_control = c.p[3];
  // Packet size takes bytes 4 and 5, so it ranges from 0 to 65535. ext_get_gige_camera puts it at
  // the same offsets, which makes its reply 6 bytes.
  g->packet_size = ctl_u16(c.p + 4);
  g->Write();
  c.ok();
}

void ext_get_gige_camera(ctl_ctx& c) {
  auto* g = ext_chan<gige_camera>(c, SLOT_gige_camera);
  if (!g) return c.fail();
  c.out[2] = c.p[2];
  c.out[3] = static_cast<uint8_t>(g->no_control);
  ctl_put16(c.out + 4, static_cast<uint32_t>(g->packet_size));
  ext_data(c, 6);
}

void ext_set_klv_mode(ctl_ctx& c) {
  auto* k = ext_chan<fake_Klv>(c, SLOT_fake_Klv);
  if (!k) return c.fail();
  std::lock_guard<std::mutex> lock(ctl_cfg_lock());
  k->fake_klv_mode = c.p[3];
  k->Write();
  c.ok();
}

void ext_get_klv_mode(ctl_ctx& c) {
  auto* k = ext_chan<fake_Klv>(c, SLOT_fake_Klv);
  if (!k) return c.fail();
  c.out[2] = c.p[2];
  c.out[3] = static_cast<uint8_t>(k->fake_klv_mode);
  ext_data(c, 4);
}

void ext_set_capture_to_memory(ctl_ctx& c) {
  auto* m = ext_chan<capture2mem>(c, SLOT_capture2mem);
  if (!m) return c.fail();
  std::lock_guard<std::mutex> lock(ctl_cfg_lock());
  // Mode is byte 3, width 4 and 5, height 6 and 7, format 8, the return flag 9 and the wait in
  // milliseconds 10 and 11. ext_get_capture_to_memory answers with the same offsets and 12 bytes
  // in all, so a layout change has to be made in both.
  m->mode = c.p[3];
  m->dest_w = ctl_u16(c.p + 4);
  m->dest_h = ctl_u16(c.p + 6);
  m->dest_fmt = c.p[8];
  m->is_return = c.p[9];
  m->wait_return_ms = ctl_u16(c.p + 10);
  m->Write();
  c.ok();
}

void ext_get_capture_to_memory(ctl_ctx& c) {
  auto* m = ext_chan<capture2mem>(c, SLOT_capture2mem);
  if (!m) return c.fail();
  c.out[2] = c.p[2];
  c.out[3] = static_cast<uint8_t>(m->mode);
  ctl_put16(c.out + 4, static_cast<uint32_t>(m->dest_w));
  ctl_put16(c.out + 6, static_cast<uint32_t>(m->dest_h));
  c.out[8] = static_cast<uint8_t>(m->dest_fmt);
  c.out[9] = static_cast<uint8_t>(m->is_return);
  ctl_put16(c.out + 10, static_cast<uint32_t>(m->wait_return_ms));
  ext_data(c, 12);
}

void ext_get_monitor_info(ctl_ctx& c) {
  const int mux = c.p[2];
  const ctl_media_ops* m = control_media();
  if (mux > kMuxMax || !m) return c.fail();
  // Zeroed first, so a counter that the media call does not fill in goes out as 0 and not as stack
  // contents.
  monitor_info_t info{};
  m->get_monitor_info(mux, &info);
  // The code below treats the structure as 33 words of 4 bytes. If a field is added or removed,
  // this stops the build before the reply layout can drift.
  static_assert(sizeof(monitor_info_t) == 132);
  uint32_t words[33];
  // Copying into an array avoids reading the structure through a uint32_t pointer, and lets
  // ctl_put32 set the byte order of each word.
  std::memcpy(words, &info, sizeof words);
  c.out[2] = static_cast<uint8_t>(mux);
  // The words start at offset 3, after the sub-id and the channel. The last one, i = 32, fills
  // bytes 131 to 134, hence the reply of 135 bytes.
  for (int i = 0; i < 33; ++i) ctl_put32(c.out + 3 + 4 * i, words[i]);
  ext_data(c, 135);
}

// Answers with the sub-id alone. It touches neither the configuration nor the media module, so it
// succeeds even when both are absent.
void ext_ext_ping(ctl_ctx& c) { ext_data(c, 2); }

// ---- network services and flags ---------------------------------------------------

void ext_set_mtu(ctl_ctx& c) {
  auto* m = rec<mtu_params>(SLOT_mtu_params);
  if (!m) return c.fail();
  std::lock_guard<std::mutex> lock(ctl_cfg_lock());
  m->mtu_enable = c.p[2];
  m->mtu = ctl_u16(c.p + 3);
  m->Write();
  c.ok();
}

void ext_get_mtu(ctl_ctx& c) {
  auto* m = rec<mtu_params>(SLOT_mtu_params);
  if (!m) return c.fail();
  c.out[2] = static_cast<uint8_t>(m->mtu_enable);
  ctl_put16(c.out + 3, static_cast<uint32_t>(m->mtu));
  ext_data(c, 5);
}

void ext_set_ntp(ctl_ctx& c) {
  auto* n = rec<ntp_params>(SLOT_ntp_params);
  if (!n) return c.fail();
  std::lock_guard<std::mutex> lock(ctl_cfg_lock());
  n->ntp_enable = c.p[2];
  // The address arrives as four bytes at 3 to 6 but is stored as dotted text; ext_get_ntp turns
  // the text back into four bytes.
  n->ip = dotted(ctl_ip(c.p + 3));
  n->Write();
  c.ok();
}

void ext_get_ntp(ctl_ctx& c) {
  auto* n = rec<ntp_params>(SLOT_ntp_params);
  if (!n) return c.fail();
  std::lock_guard<std::mutex> lock(ctl_cfg_lock());
  c.out[2] = static_cast<uint8_t>(n->ntp_enable);
  ctl_put_ip_text(c.out + 3, n->ip.c_str());
  ext_data(c, 7);
}

void ext_set_webrtc_mux(ctl_ctx& c) {
  auto* w = ext_chan<web_rtc_per_mux>(c, SLOT_web_rtc_per_mux);
  if (!w) return c.fail();
  {
    // The inner block drops the lock before setup_web_rtc is called. std::mutex is not recursive,
    // so a callback that took the same lock while it was held here would never return.
    std::lock_guard<std::mutex> lock(ctl_cfg_lock());
    w->mode = c.p[3];
    w->Write();
  }
  // The call takes no arguments, so the record has to be up to date first. With no media module
  // the setting is still stored and the command succeeds.
  if (const ctl_media_ops* m = control_media()) m->setup_web_rtc();
  c.ok();
}

void ext_get_webrtc_mux(ctl_ctx& c) {
  auto* w = ext_chan<web_rtc_per_mux>(c, SLOT_web_rtc_per_mux);
  if (!w) return c.fail();
  c.out[2] = c.p[2];
  c.out[3] = static_cast<uint8_t>(w->mode);
  ext_data(c, 4);
}

void ext_set_webrtc(ctl_ctx& c) {
  auto* w = rec<web_rtc>(SLOT_web_rtc);
  if (!w) return c.fail();
  {
    std::lock_guard<std::mutex> lock(ctl_cfg_lock());
    w->mode = c.p[2];
    // The port is bytes 3 and 4, directly after the mode, because this command has no channel
    // byte. As in ext_set_webrtc_mux, the lock ends before the media call.
    w->port = ctl_u16(c.p + 3);
    w->Write();
  }
  if (const ctl_media_ops* m = control_media()) m->setup_web_rtc();
  c.ok();
}

void ext_get_webrtc(ctl_ctx& c) {
  auto* w = rec<web_rtc>(SLOT_web_rtc);
  if (!w) return c.fail();
  char ip[32] = {};
  // The address in the reply is looked up at request time and is not part of the stored record.
  // The buffer starts zeroed, so it is an empty string if the lookup writes nothing.
  get_ip_interface(0, ip);
  c.out[2] = static_cast<uint8_t>(w->mode);
  ctl_put16(c.out + 3, static_cast<uint32_t>(w->port));
  ctl_put_ip_text(c.out + 5, ip);
  // Nine bytes: sub-id 2, mode 1, port 2 and address 4.
  ext_data(c, 9);
}

// ---- DEF STAN 00-82 sources -----------------------------------------------------------

void ext_set_stan_sap_address(ctl_ctx& c) {
  auto* s = ext_chan<stan_params>(c, SLOT_stan_params);
  if (!s) return c.fail();
  std::lock_guard<std::mutex> lock(ctl_cfg_lock());
  s->tx_sap_ip = dotted(ctl_ip(c.p + 3));
  s->Write();
  c.ok();
}

void ext_get_stan_sap_address(ctl_ctx& c) {
  auto* s = ext_chan<stan_params>(c, SLOT_stan_params);
  if (!s) return c.fail();
  std::lock_guard<std::mutex> lock(ctl_cfg_lock());
  c.out[2] = c.p[2];
  ctl_put_ip_text(c.out + 3, s->tx_sap_ip.c_str());
  ext_data(c, 7);
}

void ext_get_stan_list_count(ctl_ctx& c) {
  const ctl_media_ops* m = control_media();
  // An absent media module is mapped to -1, so the test below handles it together with a failed
  // count.
  const int n = m ? m->get_stan0082_list_count() : -1;
  if (n < 0) return c.fail();
  c.out[2] = static_cast<uint8_t>(n);
  ext_data(c, 3);
}

void ext_get_stan_list_entry(ctl_ctx& c) {
  const ctl_media_ops* m = control_media();
  std::string name;
  if (!m || m->get_stan0082_list_idx(c.p[2], name) < 0) return c.fail();
  // The name is cut to 30 bytes and closed with a NUL at index 3 + n. The longest reply is
  // therefore 34 bytes: sub-id, index, 30 characters and the NUL.
  const size_t n = std::min<size_t>(name.size(), 30);
  c.out[2] = c.p[2];
  std::memcpy(c.out + 3, name.data(), n);
  c.out[3 + n] = 0;
  ext_data(c, static_cast<int>(n) + 4);
}

void ext_update_stan_list(ctl_ctx& c) {
  const ctl_media_ops* m = control_media();
  // No media module counts as a failed update, and status_of turns any negative result into a
  // failure reply.
  const int r = m ? m->update_stan0082_list() : -1;
  fprintf(stderr, "%s.%d \n\r", __FUNCTION__, __LINE__);
  status_of(c, r);
}

void ext_set_stan_mux_camera(ctl_ctx& c) {
  const int mux = c.p[2], k = c.p[3];
  const ctl_media_ops* m = control_media();
  // The name length in byte 3 may be 29 at most. The limit is tested before the text is read, and
  // field_text may still shorten it at an embedded NUL.
  if (mux > kMuxMax || k > 29 || !m) return c.fail();
  const std::string name = field_text(c.p + 4, static_cast<size_t>(k));
  fprintf(stderr, "%s.%d mux(%d) cam[%s]\n\r", __FUNCTION__, __LINE__, mux, name.c_str());
  status_of(c, m->set_stan0082_mux_cam(mux, name));
}

void ext_get_stan_mux_camera(ctl_ctx& c) {
  const int mux = c.p[2];
  const ctl_media_ops* m = control_media();
  if (mux > kMuxMax || !m) return c.fail();
  std::string name;
  const int r = m->get_stan0082_mux_cam(mux, name);
  fprintf(stderr, "%s.%d mux(%d) cam[%s]\n\r", __FUNCTION__, __LINE__, mux, name.c_str());
  // The result is tested after the log line, so a failed lookup is also traced, with whatever name
  // came back.
  if (r < 0) return c.fail();
  // At 200 bytes the NUL lands at index 203 and the reply is 204 bytes, the longest this command
  // sends.
  const size_t n = std::min<size_t>(name.size(), 200);
  c.out[2] = static_cast<uint8_t>(mux);
  std::memcpy(c.out + 3, name.data(), n);
  c.out[3 + n] = 0;
  ext_data(c, static_cast<int>(n) + 4);
}

// ---- AI encoding ---------------------------------------------------------------------

void ext_get_ai_encode(ctl_ctx& c) {
  auto* a = rec<ai_encode_config>(SLOT_ai_encode_config);
  if (!a) return c.fail();
  // One lock spans the whole record, so the reply cannot mix values from before and after an
  // ext_set_ai_encode.
  std::lock_guard<std::mutex> lock(ctl_cfg_lock());
  uint8_t* o = c.out;
  o[2] = static_cast<uint8_t>(a->bg_quality);
  o[3] = static_cast<uint8_t>(a->bg_mode);
  o[4] = static_cast<uint8_t>(a->fg_quality);
  o[5] = static_cast<uint8_t>(a->fg_frame_rate);
  o[6] = static_cast<uint8_t>(a->bg_frame_rate);
  ctl_put32(o + 7, static_cast<uint32_t>(a->fg_bitrate));
  ctl_put32(o + 11, static_cast<uint32_t>(a->bg_bitrate));
  // The channel is reported here, but ext_set_ai_encode does not take it back from the same
  // position.
  o[15] = static_cast<uint8_t>(a->mux);
  o[16] = static_cast<uint8_t>(a->model_index);
  o[17] = static_cast<uint8_t>(a->track_fps);
  o[18] = static_cast<uint8_t>(a->send_bg_each_minute);
  ctl_put16(o + 19, static_cast<uint32_t>(a->send_bg_duration_seconds));
  o[21] = static_cast<uint8_t>(a->record_to_disk);
  o[22] = static_cast<uint8_t>(a->enable_jitter_buffer);
  ctl_put32(o + 23, static_cast<uint32_t>(a->jitter_buffer_bitrate));
  ctl_put32(o + 27, static_cast<uint32_t>(a->jitter_buffer_delay));
  // The last field is 4 bytes at offset 27, which ends the reply at 31.
  ext_data(c, 31);
}

void ext_set_ai_encode(ctl_ctx& c) {
  auto* a = rec<ai_encode_config>(SLOT_ai_encode_config);
  if (!a) return c.fail();
  int mux = 0;
  {
    std::lock_guard<std::mutex> lock(ctl_cfg_lock());
    a->bg_quality = c.p[2];
    a->bg_mode = c.p[3];
    a->fg_quality = c.p[4];
    a->fg_frame_rate = c.p[5];
    a->bg_frame_rate = c.p[6];
    a->fg_bitrate = ctl_i32(c.p + 7);
    a->bg_bitrate = ctl_i32(c.p + 11);
    // Byte 15, where the getter reports the channel, is skipped on purpose of the layout: this
    // command leaves mux alone, and the offsets after it still match the getter.
    a->model_index = c.p[16];
    a->track_fps = c.p[17];
    a->send_bg_each_minute = c.p[18];
    a->send_bg_duration_seconds = ctl_u16(c.p + 19);
    a->record_to_disk = c.p[21];
    a->enable_jitter_buffer = c.p[22];
    a->jitter_buffer_bitrate = ctl_i32(c.p + 23);
    a->jitter_buffer_delay = ctl_i32(c.p + 27);
    a->Write();
    // The channel is copied while the lock is held, so the encoder call after the block needs
    // neither the lock nor the shared record.
    mux = a->mux;
  }
  if (const ctl_media_ops* m = control_media()) m->set_ai_enc_params(mux);
  c.ok();
}

void ext_get_ai_class(ctl_ctx& c) {
  const class_data_t* cls = get_class(c.p[2], c.p[3]);
  if (!cls) return c.fail();
  // strnlen stops one byte short of the array, so a name without a NUL is still bounded; the
  // terminator is then written at 6 + n.
  const size_t n = strnlen(cls->name, sizeof cls->name - 1);
  // Only the second of the two lookup bytes is echoed. A client that queries with several values
  // of byte 2 has to remember which one it sent.
  c.out[2] = c.p[3];
  c.out[3] = static_cast<uint8_t>(cls->enabled);
  c.out[4] = static_cast<uint8_t>(cls->quality);
  c.out[5] = static_cast<uint8_t>(cls->confidence);
  std::memcpy(c.out + 6, cls->name, n);
  c.out[6 + n] = 0;
  ext_data(c, static_cast<int>(n) + 7);
}

void ext_update_ai_class(ctl_ctx& c) {
  const int mux = c.p[7];
  // The class must already exist before the encoder is told anything. The channel is the last
  // argument, byte 7, behind the five bytes that fill update_class_t.
  if (mux > kMuxMax || !get_class(c.p[2], c.p[3])) return c.fail();
  update_class_t u{c.p[2], c.p[3], c.p[4], c.p[5], c.p[6]};
  if (const ctl_media_ops* m = control_media()) m->update_ai_enc_class(mux, &u);
  // The encoder is informed first, but the reply depends only on whether update_class accepted the
  // change.
  update_class(&u) == -1 ? c.fail() : c.ok();
}

void ext_save_ai_stills(ctl_ctx& c) {
  const ctl_media_ops* m = control_media();
  if (!m) return c.fail();
  // Zeroing also terminates the path: the copy below stops at sizeof s.path - 1. A payload of
  // exactly 7 bytes carries no text and leaves the path empty.
  ai_encode_stills_params_t s{};
  s.stills_mode = c.p[2];
  s.mode2 = ctl_i32(c.p + 3);
  // The text comes only from the bytes the frame carries (at most 255).
  if (c.len > 7) std::memcpy(s.path, c.p + 7, std::min<size_t>(c.len - 7u, sizeof s.path - 1));
  status_of(c, m->save_stills_ai_enc_cmd(ai_channel(), &s));
}

// The length byte claims more payload than the datagram carried.
void short_payload(ctl_ctx& c) {
  systemlog_print(SYSTEMLOG_ERROR, "%s.%d payload of %d bytes, %d received\n\r", __FUNCTION__, __LINE__, c.len,
                  c.received);
  c.fail();
}

void ext_set_ai_region(ctl_ctx& c) {
  const int len = c.len;
  // The header is 8 bytes: sub-id 2, region id 4 and two flags. Each class adds 12. A length of 32
  // gives two classes, 8 gives a valid empty list, and 30 is refused because 22 is not a multiple
  // of 12.
  if (len < 8 || (len - 8) % 12 != 0) {
    printf("%s.%d Invalid class list size! len (%d) \n\r", __FUNCTION__, __LINE__, len - 8);
    return c.fail();
  }
  // The loop reads up to the declared length, so that many bytes must really have arrived. This
  // test has to stay ahead of the first read.
  if (c.received < len) return short_payload(c);
  ai_enc_region_t region;
  region.region_id = ctl_i32(c.p + 2);
  for (int at = 8; at < len; at += 12)
    region.classes.push_back({ctl_i32(c.p + at), ctl_i32(c.p + at + 4), ctl_i32(c.p + at + 8)});
  process_received_region(region, c.p[6] != 0, c.p[7] != 0);
  c.ok();
}

void ext_set_ai_polygon(ctl_ctx& c) {
  const int len = c.len;
  // The header is 11 bytes here: sub-id 2, polygon id 4, region id 4 and one flag. Each point adds
  // two 32-bit values, so a length of 27 means two points.
  if (len < 11 || (len - 11) % 8 != 0) {
    printf("%s.%d Invalid class list size! len (%d) \n\r", __FUNCTION__, __LINE__, len - 11);
    return c.fail();
  }
  if (c.received < len) return short_payload(c);
  ai_enc_polygon_t polygon;
  polygon.polygon_id = ctl_i32(c.p + 2);
  polygon.region_id = ctl_i32(c.p + 6);
  // The length test above guarantees whole points, so the last read ends exactly at len.
  for (int at = 11; at < len; at += 8) polygon.points.push_back({ctl_i32(c.p + at), ctl_i32(c.p + at + 4)});
  process_received_polygon(polygon, c.p[10] != 0);
  c.ok();
}

void ext_set_ai_region_mode(ctl_ctx& c) {
  const ctl_media_ops* m = control_media();
  // Unlike ext_save_ai_stills, this command names its channel itself, so ai_channel is not
  // consulted.
  if (c.p[2] > kMuxMax || !m) return c.fail();
  status_of(c, m->set_region_ai_enc_cmd(c.p[2], c.p[3]));
}

void ext_set_ai_debug(ctl_ctx& c) {
  const ctl_media_ops* m = control_media();
  if (c.p[2] > kMuxMax || !m) return c.fail();
  status_of(c, m->set_debug_ai_enc_cmd(c.p[2], c.p[3]));
}

// ---- Varnok detection algorithm ------------------------------------------------------------

void ext_get_varnok_algo(ctl_ctx& c) {
  auto* v = ext_chan<varnok_algo>(c, SLOT_varnok_algo);
  if (!v) return c.fail();
  // Needed because the record holds ip as a string, which ext_set_varnok_algo may replace at any
  // moment.
  std::lock_guard<std::mutex> lock(ctl_cfg_lock());
  uint8_t* o = c.out;
  o[2] = c.p[2];
  o[3] = static_cast<uint8_t>(v->enable);
  o[4] = static_cast<uint8_t>(v->enable_detect);
  o[5] = static_cast<uint8_t>(v->draw_rec_flag);
  o[6] = static_cast<uint8_t>(v->send_rect_list_flag);
  ctl_put16(o + 7, static_cast<uint32_t>(v->port));
  ctl_put_ip_text(o + 9, v->ip.c_str());
  o[13] = static_cast<uint8_t>(v->fps);
  o[14] = static_cast<uint8_t>(v->r);
  o[15] = static_cast<uint8_t>(v->g);
  o[16] = static_cast<uint8_t>(v->b);
  o[17] = static_cast<uint8_t>(v->thickness);
  ext_data(c, 18);
}

void ext_set_varnok_algo(ctl_ctx& c) {
  auto* v = ext_chan<varnok_algo>(c, SLOT_varnok_algo);
  if (!v) return c.fail();
  int detect = 0, fps = 0;
  {
    std::lock_guard<std::mutex> lock(ctl_cfg_lock());
    v->enable = c.p[3];
    v->enable_detect = c.p[4];
    v->draw_rec_flag = c.p[5];
    v->send_rect_list_flag = c.p[6];
    v->port = ctl_u16(c.p + 7);
    v->ip = dotted(ctl_ip(c.p + 9));
    v->fps = c.p[13];
    v->r = c.p[14];
    v->g = c.p[15];
    v->b = c.p[16];
    v->thickness = c.p[17];
    v->Write();
    // Copies of the two values that the media module is told about, taken under the lock for use
    // after it is released.
    detect = v->enable_detect, fps = v->fps;
  }
  if (const ctl_media_ops* m = control_media()) {
    // Only the detect flag and the frame rate are passed on here; the port, address, colour and
    // thickness are just stored.
    m->update_varnok_enable_detect_params(c.p[2], detect);
    m->update_varnok_fps_params(c.p[2], fps);
  }
  c.ok();
}

void ext_set_varnok_detect(ctl_ctx& c) {
  auto* v = ext_chan<varnok_algo>(c, SLOT_varnok_algo);
  if (!v) return c.fail();
  {
    std::lock_guard<std::mutex> lock(ctl_cfg_lock());
    // Changes the detect flag alone, so a client can switch detection without resending the full
    // set of ext_set_varnok_algo.
    v->enable_detect = c.p[3];
    v->Write();
  }
  if (const ctl_media_ops* m = control_media()) m->update_varnok_enable_detect_params(c.p[2], c.p[3]);
  c.ok();
}

void ext_get_varnok_detect(ctl_ctx& c) {
  auto* v = ext_chan<varnok_algo>(c, SLOT_varnok_algo);
  if (!v) return c.fail();
  // This reply carries no sub-id: the channel is at byte 0 and the flag at byte 1. It must go
  // through c.data, since ext_data would overwrite both bytes.
  c.out[0] = c.p[2];
  c.out[1] = static_cast<uint8_t>(v->enable_detect);
  c.data(2);
}

// ---- thermal camera core ---------------------------------------------------------------------

void ext_thermal_control(ctl_ctx& c) {
  const int op = c.p[2];
  const ctl_media_ops* m = control_media();
  // An operation above 6 is acknowledged without any action. The test comes before the media
  // check, so the answer is the same with no media module.
  if (op > 6) return c.ok();
  if (!m) return c.fail();
  status_of(c, m->thermal_control(op, ctl_u16(c.p + 3)));
}
