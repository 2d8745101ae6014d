// Detection decoding, overlap suppression, stabiliser, result list and the
// two detection datagrams.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "block.h"
#include "context.h"
#include "socket_layer.h"

namespace detrak {

int fill_boxes(float level, float* output, size_t out_floats, float boxes[][4], uint32_t* class_ids, float* scores,
               int class_count) {
  const double thresh = double(level) / 10.0;
  int n = 0;
  size_t pos = 0;
  for (int c = 1; c <= class_count; ++c) {
    if (pos >= out_floats) break;  // the walk never passes the end of the output frame
    float kf = output[pos];
    size_t k = 0;
    // Compared before the conversion: a float beyond size_t's range does not convert.
    if (std::isfinite(kf) && kf > 0) k = kf >= float(out_floats) ? out_floats : size_t(kf);
    k = std::min(k, (out_floats - pos - 1) / 5);  // a count is bounded by the rest of the frame
    const float* rec = output + pos + 1;
    for (size_t i = 0; i < k; ++i, rec += 5) {
      if (!(double(rec[4]) > thresh) || n >= kMaxDetections) continue;
      boxes[n][0] = rec[0] * float(kNetSize);
      boxes[n][1] = rec[1] * float(kNetSize);
      boxes[n][2] = rec[2] * float(kNetSize);
      boxes[n][3] = rec[3] * float(kNetSize);
      class_ids[n] = uint32_t(c);
      scores[n] = rec[4];
      ++n;
    }
    std::fill(output + pos, output + pos + 1 + 5 * k, 0.f);
    pos += 1 + 5 * k;
  }
  return n;
}

float iou_calc_c(const float* a, const float* b) {
  // boxes: top, left, bottom, right; inclusive pixel edges
  float ow = std::max(0.f, std::min(a[3], b[3]) - std::max(a[1], b[1]) + 1.f);
  float oh = std::max(0.f, std::min(a[2], b[2]) - std::max(a[0], b[0]) + 1.f);
  float inter = ow * oh;
  float area_a = (a[3] - a[1] + 1.f) * (a[2] - a[0] + 1.f);
  float area_b = (b[3] - b[1] + 1.f) * (b[2] - b[0] + 1.f);
  float uni = area_a + area_b - inter;
  return uni > 0.f ? inter / uni : 0.f;
}

void fix_overlap_boxes(int n, float* scores, float boxes[][4], uint32_t* class_ids) {
  for (int i = 0; i < n; ++i) {
    for (int j = i + 1; j < n; ++j) {
      if (class_ids[i] == 0 || class_ids[j] != class_ids[i]) continue;
      if (!(double(iou_calc_c(boxes[i], boxes[j])) >= 0.1)) continue;
      if (scores[j] >= scores[i]) {
        class_ids[i] = 0;
        scores[i] = 0;
      } else {
        class_ids[j] = 0;
        scores[j] = 0;
      }
    }
  }
}

namespace {
struct stab_entry_t {
  uint32_t class_id;
  float score;
  float box[4];
  int32_t age;
};
constexpr int kStabMax = 999;
struct stab_memory_t {
  int count = 0;
  stab_entry_t e[kMaxDetections];
};
stab_memory_t g_stab[kMuxCount];
}  // namespace

void stabilizer_reset() {
  for (auto& m : g_stab) m.count = 0;
}

int stabilizer(int n, int max_age, uint32_t* class_ids, float boxes[][4], float* scores, int level, float match_iou,
               float prev_weight, int mux) {
  if (mux < 0 || mux >= kMuxCount) return n;
  stab_memory_t& mem = g_stab[mux];
  static thread_local stab_entry_t F[kMaxDetections];
  static thread_local bool seen[kMaxDetections];
  int nf = 0;
  std::fill(seen, seen + mem.count, false);
  const double thresh = double(level) / 10.0;
  int live = 0;
  for (int i = 0; i < n; ++i) {
    if (class_ids[i] == 0 || double(scores[i]) < thresh || nf >= kStabMax) continue;
    ++live;
    int found = -1;
    for (int r = 0; r < mem.count; ++r) {
      if (mem.e[r].class_id == class_ids[i] && iou_calc_c(boxes[i], mem.e[r].box) > match_iou) {
        found = r;
        break;
      }
    }
    if (found >= 0) {
      stab_entry_t& r = mem.e[found];
      for (int k = 0; k < 4; ++k) r.box[k] = boxes[i][k] * (1.f - prev_weight) + r.box[k] * prev_weight;
      r.score = scores[i];
      seen[found] = true;
      F[nf] = r;
      F[nf].age = 0;
      ++nf;
    } else {
      F[nf++] = stab_entry_t{class_ids[i], scores[i], {boxes[i][0], boxes[i][1], boxes[i][2], boxes[i][3]}, 0};
    }
  }
  if (live == 0 && mem.count == 0) return 0;
  for (int r = 0; r < mem.count; ++r) {
    stab_entry_t& e = mem.e[r];
    if (e.age < max_age) {
      e.age += 1;
      if (!seen[r] && nf < kStabMax) F[nf++] = e;
    }
  }
  mem.count = nf;
  std::copy(F, F + nf, mem.e);
  for (int i = 0; i < nf; ++i) {
    class_ids[i] = F[i].class_id;
    scores[i] = F[i].score;
    std::copy(F[i].box, F[i].box + 4, boxes[i]);
  }
  return nf;
}

namespace {
// A box edge in frame pixels, held inside [0, limit]: the network's output may
// hold any float (infinities, NaN, values far outside the frame), and such a
// value does not convert to int.
int32_t frame_pixel(double v, int limit) {
  if (!(v > 0)) return 0;
  return v >= double(limit) ? limit : int32_t(v);
}
}  // namespace

std::vector<yolo_res_t> fill_user_detact_regions(int n, int W, int H, const uint32_t* class_ids, float boxes[][4],
                                                 const float* scores, float level) {
  std::vector<yolo_res_t> res;
  const double thresh = double(level) / 10.0;
  const double sx = double(W) / kNetSize, sy = double(H) / kNetSize;
  for (int i = 0; i < n; ++i) {
    if (double(scores[i]) < thresh) continue;
    yolo_res_t r{};
    r.class_id = int32_t(class_ids[i] >= 64 ? class_ids[i] - 64 : class_ids[i]);
    r.x = frame_pixel(boxes[i][1] * sx, W);
    r.y = frame_pixel(boxes[i][0] * sy, H);
    r.w = frame_pixel(boxes[i][3] * sx, W) - r.x;
    r.h = frame_pixel(boxes[i][2] * sy, H) - r.y;
    r.confidence = scores[i];
    res.push_back(r);
  }
  return res;
}

int Worn(hailo_imp_t* p, int mux, int& raise_cnt, int& clear_cnt, detect_msg_t& msg) {
  msg.sync[0] = uint8_t(kDetectSync & 0xff);
  msg.sync[1] = uint8_t(kDetectSync >> 8);
  msg.mux = uint8_t(mux);
  msg.zero = 0;
  bool change = false;
  if (msg.state == 0 && raise_cnt == p->raise_count) {
    msg.state = 1;
    change = true;
  } else if (msg.state == 1 && clear_cnt == p->clear_count) {
    msg.state = 0;
    change = true;
  }
  if (!change) return 0;
  raise_cnt = 0;
  clear_cnt = 0;
  if (p->msg_socket[mux] == 0) {
    int s = Socket_UDPSocket();
    if (s <= 0) {
      std::printf("%s.%d open socket failed \n\r", __FUNCTION__, __LINE__);
      return -1;
    }
    Socket_SetBrodcast(s);
    p->msg_socket[mux] = s;
    std::printf("%s.%d open socket success \n\r", __FUNCTION__, __LINE__);
  }
  return Socket_SendTo(p->msg_socket[mux], &msg, int(sizeof msg), p->ai_ip[mux], p->ai_port[mux]);
}

std::vector<uint8_t> build_detect_list(uint32_t frame_number, int64_t pts, const std::vector<yolo_res_t>& res) {
  std::vector<uint8_t> d(6 + 9 * res.size());
  d[0] = uint8_t(frame_number & 0xff);
  uint32_t t = uint32_t(uint64_t(pts) & 0xffffffffu);
  for (int i = 0; i < 4; ++i) d[1 + i] = uint8_t(t >> (8 * i));
  d[5] = uint8_t(res.size() & 0xff);
  for (size_t i = 0; i < res.size(); ++i) {
    uint8_t* r = &d[6 + 9 * i];
    const int32_t v[4] = {res[i].x, res[i].y, res[i].w, res[i].h};
    for (int k = 0; k < 4; ++k) {
      r[2 * k] = uint8_t(v[k] & 0xff);
      r[2 * k + 1] = uint8_t((v[k] >> 8) & 0xff);
    }
    r[8] = uint8_t(res[i].class_id & 0xff);
  }
  return d;
}

void send_detect_list(hailo_imp_t* p, int mux, const block_t* b, const std::vector<yolo_res_t>& res) {
  if (p->msg_socket[mux] == 0) {
    int s = Socket_UDPSocket();
    if (s <= 0) return;
    // The target may be a broadcast address (the default of the setting).
    Socket_SetBrodcast(s);
    p->msg_socket[mux] = s;
  }
  std::vector<uint8_t> d = build_detect_list(uint32_t(b->frame_id), b->pts, res);
  Socket_SendTo(p->msg_socket[mux], d.data(), int(d.size()), p->ai_ip[mux], p->ai_port[mux]);
}

}  // namespace detrak
