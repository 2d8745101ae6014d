// Encoder, picture, layout, overlay, panorama, motion-detection and AI
// detection/tracking commands.
#include <cstdio>
#include <cstring>
#include <string>

#include "cmd_media_util.h"
#include "ctl_cmd_media.h"
#include "minor_services.h"
#include "qbrx_imp.h"
#include "vexa_codes.h"
#include "vexa_control.h"

using namespace ctl_media;

namespace {

// The per-channel record of a command whose payload byte 0 is the channel.
template <class T>
T* chan_rec(const ctl_ctx& c, int first_slot) {
  // Channels run from 0 to kMuxMax inclusive. The range test comes before the slot sum, so a
  // larger payload byte can't index past this record type's run of slots. Callers get null for a
  // bad channel and for a null result from rec, so one null check covers both cases.
  return c.p[0] <= kMuxMax ? rec<T>(first_slot + c.p[0]) : nullptr;
}

// Pushes one changed setting to the running encoder after a caller has stored it. The kind goes
// into the first member, the mask, and callers pass 0 for the values that kind doesn't cover. With
// no media layer it returns quietly, and the result of the push is dropped, so the command still
// answers ok because its record is already written.
void apply_fast(int mux, uint32_t kind, int32_t bitrate, int32_t fps, int32_t w, int32_t h) {
  const ctl_media_ops* m = control_media();
  if (!m) return;
  enc_fast_params_t f{kind, bitrate, fps, w, h};
  m->set_fast_enc_params(mux, &f);
}

// Entry n of a model list: n, the name and its NUL, one more 0 byte.
void model_name(ctl_ctx& c, bool reid) {
  // The index is a single payload byte and two limits apply: at most 9, and below the size of the
  // chosen list. A client can therefore walk the list from 0 upwards until the command fails.
  const int n = c.p[0];
  auto* cat = rec<model_ai_config>(SLOT_model_ai_config);
  if (!cat || n > 9) return c.fail();
  const std::vector<model_ai_t>& list = reid ? cat->reid_models : cat->ai_models;
  if (static_cast<size_t>(n) >= list.size()) return c.fail();
  const std::string& name = list[static_cast<size_t>(n)].model_name;
  // Three bytes of the reply are spoken for by the index and the two trailing zeros, so a long
  // name is cut to what remains. The name "abc" gives k = 3: index at 0, letters at 1 to 3, zeros
  // at 4 and 5, and a reply length of 6.
  const size_t k = std::min<size_t>(name.size(), CTL_REPLY_ROOM - 3);
  c.out[0] = static_cast<uint8_t>(n);
  std::memcpy(c.out + 1, name.data(), k);
  c.out[k + 1] = 0;
  c.out[k + 2] = 0;
  c.data(static_cast<int>(k) + 3);
}

}  // namespace

// ---- encoder and picture ---------------------------------------------------------

void cmd_set_fast_enc_params(ctl_ctx& c) {
  // Works on the encoder directly and touches no stored record, unlike the commands below that
  // write their record first and then call apply_fast.
  const int mux = c.p[0];
  const ctl_media_ops* m = control_media();
  if (mux > kMuxMax || !m) return c.fail();
  // The wire carries scaled single bytes: bitrate in steps of 100, width and height in steps of 8.
  // A payload of 45, 30, 240, 135 after the mask byte becomes bitrate 4500, 30 frames, 1920 by
  // 1080.
  enc_fast_params_t f{c.p[1], c.p[2] * 100, c.p[3], c.p[4] * 8, c.p[5] * 8};
  m->set_fast_enc_params(mux, &f) == -1 ? c.fail() : c.ok();
}

void cmd_get_fast_enc_params(ctl_ctx& c) {
  const int mux = c.p[0];
  const ctl_media_ops* m = control_media();
  if (mux > kMuxMax || !m) return c.fail();
  enc_fast_params_t f{};
  // The struct starts zeroed and -1 is the one result treated as failure. Any other result is
  // encoded as it stands.
  if (m->get_fast_enc_params(mux, &f) == -1) return c.fail();
  c.out[0] = static_cast<uint8_t>(mux);
  c.out[1] = static_cast<uint8_t>(f.mask);
  // Undoes the scaling of the set command by integer division, so remainders are lost: 4550 is
  // reported as 45, which reads as 4500. One byte can express a bitrate up to 25500 and a side up
  // to 2040.
  c.out[2] = static_cast<uint8_t>(f.bitrate / 100);
  c.out[3] = static_cast<uint8_t>(f.frame_rate);
  c.out[4] = static_cast<uint8_t>(f.width / 8);
  c.out[5] = static_cast<uint8_t>(f.height / 8);
  c.data(6);
}

void cmd_set_encoding_quality(ctl_ctx& c) {
  auto* q = chan_rec<video_encoding_quality>(c, SLOT_video_encoding_quality);
  if (!q) return c.fail();
  // Carries the merged bitrate out of the locked block, so the media layer is called without the
  // configuration lock held.
  int32_t bitrate = 0;
  {
    std::lock_guard<std::mutex> lock(ctl_cfg_lock());
    q->encodemode = c.p[1];
    // The payload has room for 16 bits only, so they replace the low half and the stored high half
    // survives. A stored 0x00012345 with 0x1000 on the wire becomes 0x00011000, and that full
    // value is what the encoder receives.
    q->bitrate = static_cast<int32_t>((static_cast<uint32_t>(q->bitrate) & 0xFFFF0000u) | ctl_u16(c.p + 2));
    q->gop = c.p[4];
    q->low_latency_enable = c.p[5];
    // These five values aren't in the payload. Each set command puts them back to the same
    // constants, so a different value held in the record doesn't outlast the next call.
    q->qFrame = 26;
    q->PBQpMax = 50;
    q->PBQpMin = 10;
    q->RcIntraQp = 26;
    q->IfreshCyclic = 30;
    q->Write();
    bitrate = q->bitrate;
  }
  apply_fast(c.p[0], ENC_FAST_BITRATE, bitrate, 0, 0, 0);
  c.ok();
}

void cmd_get_encoding_quality(ctl_ctx& c) {
  auto* q = chan_rec<video_encoding_quality>(c, SLOT_video_encoding_quality);
  if (!q) return c.fail();
  c.out[0] = c.p[0];
  c.out[1] = static_cast<uint8_t>(q->encodemode);
  // A 16-bit field: the high half that the set command preserves has no place in this reply.
  ctl_put16(c.out + 2, static_cast<uint32_t>(q->bitrate));
  c.out[4] = static_cast<uint8_t>(q->gop);
  c.out[5] = static_cast<uint8_t>(q->low_latency_enable);
  c.data(6);
}

void cmd_set_frame_rate(ctl_ctx& c) {
  auto* f = chan_rec<video_frame_rate>(c, SLOT_video_frame_rate);
  if (!f) return c.fail();
  int fps = 0;
  {
    std::lock_guard<std::mutex> lock(ctl_cfg_lock());
    f->frame_rate = c.p[1];
    f->time_laps = c.p[2];
    // Belongs to the frame rate record and is separate from the level that cmd_set_deinterlace
    // keeps in its own record.
    f->deinterlace = c.p[3];
    f->Write();
    // Payload byte 1 works as a switch here and byte 2 supplies the number sent to the encoder.
    // Bytes 1, 25 send 25, while 0, 25 send 0, though both bytes are stored either way.
    fps = f->frame_rate != 0 ? f->time_laps : 0;
  }
  apply_fast(c.p[0], ENC_FAST_FRAME_RATE, 0, fps, 0, 0);
  c.ok();
}

void cmd_get_frame_rate(ctl_ctx& c) {
  auto* f = chan_rec<video_frame_rate>(c, SLOT_video_frame_rate);
  if (!f) return c.fail();
  c.out[0] = c.p[0];
  c.out[1] = static_cast<uint8_t>(f->frame_rate);
  c.out[2] = static_cast<uint8_t>(f->time_laps);
  c.out[3] = static_cast<uint8_t>(f->deinterlace);
  c.data(4);
}

void cmd_set_roi(ctl_ctx& c) {
  auto* z = chan_rec<zoom>(c, SLOT_zoom);
  if (!z) return c.fail();
  int w = 0, h = 0;
  {
    std::lock_guard<std::mutex> lock(ctl_cfg_lock());
    z->mode = c.p[1];
    // Sizes and offsets travel in units of 8, so 240 stands for 1920 and the largest value a byte
    // can ask for is 2040.
    z->source_width = c.p[2] * 8;
    z->source_height = c.p[3] * 8;
    z->source_x = c.p[4] * 8;
    z->source_y = c.p[5] * 8;
    z->dist_width = c.p[6] * 8;
    z->dist_height = c.p[7] * 8;
    z->Write();
    // Only the destination size concerns the encoder. With mode 0 it is sent as 0 by 0, whatever
    // sizes the payload held, while the record keeps the sizes as given.
    if (z->mode != 0) w = z->dist_width, h = z->dist_height;
  }
  apply_fast(c.p[0], ENC_FAST_SIZE, 0, 0, w, h);
  c.ok();
}

void cmd_get_roi(ctl_ctx& c) {
  auto* z = chan_rec<zoom>(c, SLOT_zoom);
  if (!z) return c.fail();
  // The order of this array is the wire order of reply bytes 2 to 7 and must match the payload
  // order in cmd_set_roi. A stored value that isn't a multiple of 8 is rounded down: 1084 is sent
  // as 135, which reads as 1080.
  const int32_t v[6] = {z->source_width, z->source_height, z->source_x, z->source_y, z->dist_width, z->dist_height};
  c.out[0] = c.p[0];
  c.out[1] = static_cast<uint8_t>(z->mode);
  for (int i = 0; i < 6; ++i) c.out[2 + i] = static_cast<uint8_t>(v[i] / 8);
  c.data(8);
}

void cmd_set_deinterlace(ctl_ctx& c) {
  auto* d = chan_rec<deinterlaced>(c, SLOT_deinterlaced);
  if (!d) return c.fail();
  std::lock_guard<std::mutex> lock(ctl_cfg_lock());
  d->level = c.p[1];
  d->Write();
  c.ok();
}

void cmd_get_deinterlace(ctl_ctx& c) {
  auto* d = chan_rec<deinterlaced>(c, SLOT_deinterlaced);
  if (!d) return c.fail();
  c.out[0] = c.p[0];
  c.out[1] = static_cast<uint8_t>(d->level);
  c.data(23);
}

void cmd_set_jitter_buffer(ctl_ctx& c) {
  printf("%s.%d QBRX_SET_JITTER_BUFFER \n\r", __FUNCTION__, __LINE__);
  auto* j = chan_rec<jitter_buffer>(c, SLOT_jitter_buffer);
  if (!j) return c.fail();
  std::lock_guard<std::mutex> lock(ctl_cfg_lock());
  j->mode = c.p[1];
  j->bitrate = ctl_u16(c.p + 2);
  j->buff_size_ms = ctl_u16(c.p + 4);
  printf("%s.%d mode(%d),bitrate(%d) ,buff_size(%d)\n\r", __FUNCTION__, __LINE__, j->mode, j->bitrate,
         j->buff_size_ms);
  j->Write();
  c.ok();
}

void cmd_get_jitter_buffer(ctl_ctx& c) {
  auto* j = chan_rec<jitter_buffer>(c, SLOT_jitter_buffer);
  if (!j) return c.fail();
  c.out[0] = c.p[0];
  c.out[1] = static_cast<uint8_t>(j->mode);
  ctl_put16(c.out + 2, static_cast<uint32_t>(j->bitrate));
  ctl_put16(c.out + 4, static_cast<uint32_t>(j->buff_size_ms));
  c.data(6);
}

void cmd_set_codec_ext(ctl_ctx& c) {
  auto* x = chan_rec<video_extended_codec>(c, SLOT_video_extended_codec);
  if (!x) return c.fail();
  std::lock_guard<std::mutex> lock(ctl_cfg_lock());
  x->codec = c.p[1] <= 3 ? c.p[1] + 1 : VEXA_VCODEC_H265;  // wire code + 1, anything above H.265
  x->color = c.p[2];
  x->ts_flush = c.p[3];
  x->mirror = c.p[4];
  x->rotate = c.p[5];
  x->Write();
  c.ok();
}

void cmd_get_codec_ext(ctl_ctx& c) {
  auto* x = chan_rec<video_extended_codec>(c, SLOT_video_extended_codec);
  if (!x) return c.fail();
  c.out[0] = c.p[0];
  // Reverses the + 1 of the set command, so codes 0 to 3 read back as sent. A higher code such as
  // 7 was stored as VEXA_VCODEC_H265 and reads back as that constant minus 1.
  c.out[1] = static_cast<uint8_t>(x->codec - 1);
  c.out[2] = static_cast<uint8_t>(x->color);
  c.out[3] = static_cast<uint8_t>(x->ts_flush);
  c.out[4] = static_cast<uint8_t>(x->mirror);
  c.out[5] = static_cast<uint8_t>(x->rotate);
  c.data(6);
}

void cmd_set_snapshot_quality(ctl_ctx& c) {
  auto* s = chan_rec<snapshot_params>(c, SLOT_snapshot_params);
  if (!s) return c.fail();
  std::lock_guard<std::mutex> lock(ctl_cfg_lock());
  s->quality = c.p[1];
  s->Write();
  c.ok();
}

void cmd_get_snapshot_quality(ctl_ctx& c) {
  auto* s = chan_rec<snapshot_params>(c, SLOT_snapshot_params);
  if (!s) return c.fail();
  c.out[0] = c.p[0];
  c.out[1] = static_cast<uint8_t>(s->quality);
  c.data(2);
}

// ---- layout --------------------------------------------------------------------

void cmd_set_pip(ctl_ctx& c) {
  auto* p = chan_rec<pip_setup>(c, SLOT_pip_setup);
  if (!p) return c.fail();
  std::lock_guard<std::mutex> lock(ctl_cfg_lock());
  p->mode = c.p[1];
  // The three 32-bit fields sit at offsets 2, 6 and 10, which aren't multiples of four, so they go
  // through the byte helpers and aren't read through a cast pointer. cmd_get_pip uses the same
  // 15-byte layout.
  p->pip_mux_mask = ctl_i32(c.p + 2);
  p->width = ctl_i32(c.p + 6);
  p->height = ctl_i32(c.p + 10);
  p->fps = c.p[14];
  p->Write();
  c.ok();
}

void cmd_get_pip(ctl_ctx& c) {
  auto* p = chan_rec<pip_setup>(c, SLOT_pip_setup);
  if (!p) return c.fail();
  c.out[0] = c.p[0];
  c.out[1] = static_cast<uint8_t>(p->mode);
  ctl_put32(c.out + 2, static_cast<uint32_t>(p->pip_mux_mask));
  ctl_put32(c.out + 6, static_cast<uint32_t>(p->width));
  ctl_put32(c.out + 10, static_cast<uint32_t>(p->height));
  c.out[14] = static_cast<uint8_t>(p->fps);
  c.data(15);
}

void cmd_set_split(ctl_ctx& c) {
  auto* s = chan_rec<split_setup>(c, SLOT_split_setup);
  if (!s) return c.fail();
  std::lock_guard<std::mutex> lock(ctl_cfg_lock());
  s->x_overlay = c.p[1];
  s->y_overlay = c.p[2];
  s->w_count = c.p[3];
  s->h_count = c.p[4];
  s->net_protocol = c.p[5];
  s->Write();
  // A bad channel ends in the same reply, so the answer alone doesn't tell whether the record
  // changed; cmd_get_split shows the stored values.
  c.fail();  // clients read no success from this command: the change is made
}

void cmd_get_split(ctl_ctx& c) {
  auto* s = chan_rec<split_setup>(c, SLOT_split_setup);
  if (!s) return c.fail();
  c.out[0] = c.p[0];
  c.out[1] = static_cast<uint8_t>(s->x_overlay);
  c.out[2] = static_cast<uint8_t>(s->y_overlay);
  c.out[3] = static_cast<uint8_t>(s->w_count);
  c.out[4] = static_cast<uint8_t>(s->h_count);
  c.out[5] = static_cast<uint8_t>(s->net_protocol);
  c.data(6);
}

void cmd_set_virtual_video(ctl_ctx& c) {
  auto* v = chan_rec<virtual_video>(c, SLOT_virtual_video);
  if (!v) return c.fail();
  std::lock_guard<std::mutex> lock(ctl_cfg_lock());
  v->resolution = c.p[1];
  v->fps = c.p[2];
  v->Write();
  c.ok();
}

void cmd_get_virtual_video(ctl_ctx& c) {
  auto* v = chan_rec<virtual_video>(c, SLOT_virtual_video);
  if (!v) return c.fail();
  c.out[0] = c.p[0];
  c.out[1] = static_cast<uint8_t>(v->resolution);
  c.out[2] = static_cast<uint8_t>(v->fps);
  c.data(3);
}

void cmd_set_overlay(ctl_ctx& c) {
  const int mux = c.p[0], item = c.p[1];
  if (mux > kMuxMax || item > 3) return c.fail();
  overlay_mode* items[4];
  // Each channel owns four consecutive slots: channel 2, item 1 is first slot + 9. All four are
  // looked up before anything is changed, so one missing record fails the command with no partial
  // update.
  for (int i = 0; i < 4; ++i)
    if (!(items[i] = rec<overlay_mode>(SLOT_overlay_mode + 4 * mux + i))) return c.fail();
  overlay_mode* o = items[item];
  std::lock_guard<std::mutex> lock(ctl_cfg_lock());
  o->mode = c.p[2];
  o->position = c.p[3];
  o->type = c.p[4];
  o->color = c.p[5];
  o->font_size = c.p[6];
  o->h_pixel = c.p[7];
  o->v_pixel = c.p[8];
  o->order_by = c.p[9];
  // Items that share a position share one order value, and the newest one wins. If items 0 and 2
  // both sit at position 3 and item 2 is set with order 1, item 0 takes order 1 too. The new
  // position must be stored before this loop, since the comparison uses it.
  for (overlay_mode* other : items)
    if (other->position == o->position) other->order_by = o->order_by;
  // Text starts at payload byte 11, and byte 10 isn't read here. In the reply of cmd_get_overlay
  // the text starts one byte earlier, at 10, so the two layouts can't be swapped.
  o->text = field_text(c.p + 11, 99);
  o->Write();
  c.ok();
}

void cmd_get_overlay(ctl_ctx& c) {
  const int mux = c.p[0], item = c.p[1];
  if (item > 3) {
    log_msg(16, "%s.%d overlay idx(%d) is wrong\n\r", __FUNCTION__, __LINE__, item);
    return c.fail();
  }
  // The channel is tested before the slot is computed; item was already limited to 3 above, which
  // keeps the sum inside the channel's own four slots.
  auto* o = mux <= kMuxMax ? rec<overlay_mode>(SLOT_overlay_mode + 4 * mux + item) : nullptr;
  if (!o) return c.fail();
  // Held while reading because the text is a string that cmd_set_overlay replaces under the same
  // lock; an unlocked read could meet it halfway through the change.
  std::lock_guard<std::mutex> lock(ctl_cfg_lock());
  const int32_t v[8] = {o->mode, o->position, o->type, o->color, o->font_size, o->h_pixel, o->v_pixel, o->order_by};
  c.out[0] = static_cast<uint8_t>(mux);
  c.out[1] = static_cast<uint8_t>(item);
  for (int i = 0; i < 8; ++i) c.out[2 + i] = static_cast<uint8_t>(v[i]);
  ctl_put_text(c.out + 10, o->text.c_str(), 79);
  c.data(90);
}

void cmd_set_panorama(ctl_ctx& c) {
  // One record serves the whole device, so the payload has no channel byte and the fields start at
  // offset 0.
  auto* p = rec<panorama_setup>(SLOT_panorama_setup);
  if (!p) return c.fail();
  int16_t pos[4];
  uint8_t muxes[3];
  int w = 0, h = 0, color = 0;
  uint8_t active = 0;
  {
    std::lock_guard<std::mutex> lock(ctl_cfg_lock());
    p->bg_width = ctl_i32(c.p);
    p->bg_hight = ctl_i32(c.p + 4);
    p->bg_color = ctl_i32(c.p + 8);
    // Positions are signed: the wire value 0xFFF0 is stored as -16. Four of them fill bytes 12 to
    // 19, the three channel numbers take 20 to 22, and the active flag is byte 23.
    for (int i = 0; i < 4; ++i) p->cameras_position[i] = static_cast<int16_t>(ctl_u16(c.p + 12 + 2 * i));
    for (int i = 0; i < 3; ++i) p->muxes[i] = c.p[20 + i];
    p->active = c.p[23];
    p->Write();
    // Local copies let the media call below run after the lock is released with one consistent set
    // of values. The lengths come from the local arrays, so the record's arrays must not become
    // smaller than these.
    std::memcpy(pos, p->cameras_position, sizeof pos);
    std::memcpy(muxes, p->muxes, sizeof muxes);
    w = p->bg_width, h = p->bg_hight, color = p->bg_color, active = p->active;
  }
  if (const ctl_media_ops* m = control_media()) m->update_panorama_params(w, h, color, pos, muxes, active);
  c.fail();  // clients read no success from this command: the change is made and applied
}

void cmd_get_panorama(ctl_ctx& c) {
  auto* p = rec<panorama_setup>(SLOT_panorama_setup);
  if (!p) return c.fail();
  std::lock_guard<std::mutex> lock(ctl_cfg_lock());
  ctl_put32(c.out, static_cast<uint32_t>(p->bg_width));
  ctl_put32(c.out + 4, static_cast<uint32_t>(p->bg_hight));
  ctl_put32(c.out + 8, static_cast<uint32_t>(p->bg_color));
  for (int i = 0; i < 4; ++i) ctl_put16(c.out + 12 + 2 * i, static_cast<uint16_t>(p->cameras_position[i]));
  for (int i = 0; i < 3; ++i) c.out[20 + i] = p->muxes[i];
  c.out[23] = p->active;
  c.data(24);
}

// ---- motion detection ----------------------------------------------------------------

void cmd_set_vmd(ctl_ctx& c) {
  auto* v = chan_rec<vmd_params>(c, SLOT_vmd_params);
  if (!v) return c.fail();
  {
    std::lock_guard<std::mutex> lock(ctl_cfg_lock());
    v->size_sensitivity = c.p[1];
    v->motion_sensitivity = c.p[2];
    v->frame_distance = c.p[3];
    v->start_action_ms = ctl_u16(c.p + 4);
    v->stop_action_sec = c.p[6];
    v->events_flag = c.p[7];
    v->show_rect = c.p[8];
    printf("%s.%d mux[%d],start_action_ms(%d),stop_action_sec(%d)\n\r", __FUNCTION__, __LINE__, c.p[0],
           v->start_action_ms, v->stop_action_sec);
    v->Write();
  }
  // Only the channel number is handed over, without the new values, so this call has to stay after
  // the record is updated and the lock is released.
  if (const ctl_media_ops* m = control_media()) m->update_vmd(c.p[0]);
  c.fail();  // clients read no success from this command: the change is made and applied
}

void cmd_get_vmd(ctl_ctx& c) {
  auto* v = chan_rec<vmd_params>(c, SLOT_vmd_params);
  if (!v) return c.fail();
  c.out[0] = c.p[0];
  c.out[1] = static_cast<uint8_t>(v->size_sensitivity);
  c.out[2] = static_cast<uint8_t>(v->motion_sensitivity);
  c.out[3] = static_cast<uint8_t>(v->frame_distance);
  ctl_put16(c.out + 4, static_cast<uint32_t>(v->start_action_ms));
  c.out[6] = static_cast<uint8_t>(v->stop_action_sec);
  c.out[7] = static_cast<uint8_t>(v->events_flag);
  c.out[8] = static_cast<uint8_t>(v->show_rect);
  c.data(9);
}

// ---- AI detection and tracking ----------------------------------------------------------

void cmd_set_ai_params(ctl_ctx& c) {
  auto* a = chan_rec<ai_mux_params>(c, SLOT_ai_mux_params);
  if (!a) return c.fail();
  std::lock_guard<std::mutex> lock(ctl_cfg_lock());
  a->enable = c.p[1];
  a->level = c.p[2];
  a->ai_model = c.p[3];
  a->draw_rec = c.p[4];
  a->send_msg = c.p[5];
  a->ai_port = ctl_u16(c.p + 6);
  // Four address bytes are kept as dotted text in the record; cmd_get_ai_params turns the text
  // back into bytes 8 to 11 of its reply.
  a->ai_ip = dotted(ctl_ip(c.p + 8));
  a->msg_type = c.p[12];
  a->Detect_info_flag = c.p[13];
  a->ai_enable_gpio = c.p[14];
  a->pin_number = c.p[15];
  a->ai_gpio_on_period_ms = ctl_i32(c.p + 16);
  a->ai_gpio_ignore_sec = c.p[20];
  a->Write();
  c.ok();
}

void cmd_get_ai_params(ctl_ctx& c) {
  auto* a = chan_rec<ai_mux_params>(c, SLOT_ai_mux_params);
  if (!a) return c.fail();
  // Needed for the address string, which cmd_set_ai_params assigns under this lock.
  std::lock_guard<std::mutex> lock(ctl_cfg_lock());
  uint8_t* o = c.out;
  o[0] = c.p[0];
  o[1] = static_cast<uint8_t>(a->enable);
  o[2] = static_cast<uint8_t>(a->level);
  o[3] = static_cast<uint8_t>(a->ai_model);
  o[4] = static_cast<uint8_t>(a->draw_rec);
  o[5] = static_cast<uint8_t>(a->send_msg);
  ctl_put16(o + 6, static_cast<uint32_t>(a->ai_port));
  ctl_put_ip_text(o + 8, a->ai_ip.c_str());
  o[12] = static_cast<uint8_t>(a->msg_type);
  o[13] = static_cast<uint8_t>(a->Detect_info_flag);
  o[14] = static_cast<uint8_t>(a->ai_enable_gpio);
  o[15] = static_cast<uint8_t>(a->pin_number);
  ctl_put32(o + 16, static_cast<uint32_t>(a->ai_gpio_on_period_ms));
  o[20] = static_cast<uint8_t>(a->ai_gpio_ignore_sec);
  c.data(21);
}

void cmd_set_ai_tracking(ctl_ctx& c) {
  auto* a = chan_rec<ai_mux_params>(c, SLOT_ai_mux_params);
  if (!a) return c.fail();
  {
    std::lock_guard<std::mutex> lock(ctl_cfg_lock());
    // Shares its record with cmd_set_ai_params. Each command assigns its own group of fields and
    // leaves the other group as it was.
    a->stabilizer_enable = c.p[1];
    a->stabilizer_frames_until_givesup = ctl_i32(c.p + 2);
    a->stabilizer_matching_accurary = c.p[6];
    a->stabilizer_prev_weight = c.p[7];
    a->tracker_enable = c.p[8];
    // A 16-bit count at the odd offset 9, so the single-byte fields resume at 11.
    a->track_frames_until_give_up = ctl_u16(c.p + 9);
    a->track_low_detection_conf = c.p[11];
    a->track_strong_detection_limit = c.p[12];
    a->track_matching_accuracy = c.p[13];
    a->tracker_type = c.p[14];
    a->botsort_reIdEnable = c.p[15];
    a->botsort_reIDModel = c.p[16];
    a->botsort_newTrackThresh = c.p[17];
    a->botsort_minimumBoxOverlap = c.p[18];
    a->botsort_minimumVisualMatch = c.p[19];
    a->botsort_motionVsReIdWeight = c.p[20];
    a->botsort_displayAfterLost = c.p[21];
    a->draw_type = c.p[22];
    a->Write();
  }
  // For application 8 the channel to refresh comes from the encode record, not from the payload.
  // Only the notification is redirected: the settings above stay stored under the payload's
  // channel. If that record is missing, the payload's channel is used.
  int mux = c.p[0];
  if (app_id() == 8)
    if (auto* enc = rec<ai_encode_config>(SLOT_ai_encode_config)) mux = enc->mux;
  if (const ctl_media_ops* m = control_media()) m->update_hailo_params(mux);
  c.ok();
}

void cmd_get_ai_tracking(ctl_ctx& c) {
  // chan_rec would reject this channel as well; testing it first adds the console message.
  if (c.p[0] > kMuxMax) {
    printf("%s.%d mux (%d) \n\r", __FUNCTION__, __LINE__, c.p[0]);
    return c.fail();
  }
  auto* a = chan_rec<ai_mux_params>(c, SLOT_ai_mux_params);
  if (!a) return c.fail();
  std::lock_guard<std::mutex> lock(ctl_cfg_lock());
  uint8_t* o = c.out;
  o[0] = c.p[0];
  o[1] = static_cast<uint8_t>(a->stabilizer_enable);
  ctl_put32(o + 2, static_cast<uint32_t>(a->stabilizer_frames_until_givesup));
  o[6] = static_cast<uint8_t>(a->stabilizer_matching_accurary);
  o[7] = static_cast<uint8_t>(a->stabilizer_prev_weight);
  o[8] = static_cast<uint8_t>(a->tracker_enable);
  ctl_put16(o + 9, static_cast<uint32_t>(a->track_frames_until_give_up));
  // Position decides the meaning: entry i goes to reply byte 11 + i, so entry 0 is byte 11 and
  // entry 11 is byte 22. The order has to follow the payload offsets read in cmd_set_ai_tracking.
  const int32_t rest[12] = {a->track_low_detection_conf,   a->track_strong_detection_limit,
                            a->track_matching_accuracy,    a->tracker_type,
                            a->botsort_reIdEnable,         a->botsort_reIDModel,
                            a->botsort_newTrackThresh,     a->botsort_minimumBoxOverlap,
                            a->botsort_minimumVisualMatch, a->botsort_motionVsReIdWeight,
                            a->botsort_displayAfterLost,   a->draw_type};
  for (int i = 0; i < 12; ++i) o[11 + i] = static_cast<uint8_t>(rest[i]);
  c.data(23);
}

// Both name queries share one helper and one reply format; the flag selects ai_models here and
// reid_models in the next command.
void cmd_get_ai_model_name(ctl_ctx& c) { model_name(c, false); }
void cmd_get_reid_model_name(ctl_ctx& c) { model_name(c, true); }
