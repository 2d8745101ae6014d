// Tracker glue: the frame's detections in, the trackers' tracks back.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "block.h"
#include "context.h"
#include "ipu.h"

namespace detrak {

bool class_passes(uint32_t class_id, uint64_t mask1, uint64_t mask2) {
  if (class_id == 0) return false;
  if (class_id < 64) return (mask1 >> class_id) & 1u;
  return (mask2 >> ((class_id - 64) % 64)) & 1u;
}

int run_tracking(byte_track::BYTETracker& tracker, int n, uint32_t* track_ids, uint32_t* class_ids, float boxes[][4],
                 float* scores, uint64_t mask1, uint64_t mask2, float level) {
  const double thresh = double(level) / 10.0;
  std::vector<byte_track::Object> objects;
  for (int i = 0; i < n; ++i) {
    if (class_ids[i] == 0 || double(scores[i]) < thresh || !class_passes(class_ids[i], mask1, mask2)) continue;
    byte_track::Rect<float> r(boxes[i][1], boxes[i][0], boxes[i][3] - boxes[i][1], boxes[i][2] - boxes[i][0]);
    objects.emplace_back(r, int(class_ids[i]), scores[i], int(class_ids[i]));
  }
  auto tracks = tracker.update(objects);
  int m = 0;
  for (const auto& t : tracks) {
    if (m >= kMaxDetections) break;
    const auto& r = t->getRect();
    boxes[m][0] = r.y();
    boxes[m][1] = r.x();
    boxes[m][2] = r.y() + r.height();
    boxes[m][3] = r.x() + r.width();
    scores[m] = t->getScore();
    track_ids[m] = uint32_t(t->getTrackId() & 0xffffffffu);
    class_ids[m] = uint32_t(t->getClassId());
    ++m;
  }
  return m;
}

int run_botsort(hailo_imp_t* p, const reid_crop_t* crop, block_t* b, BoTSORT& tracker, int n, uint32_t* track_ids,
                float level, uint32_t* class_ids, float boxes[][4], float* scores, uint64_t mask1, uint64_t mask2,
                int mux, int features) {
  const double thresh = double(level) / 10.0;
  const bool with_features = features == 1 && crop && p->botsort_params[mux].enable_reid && p->vstreams.size() > 1;
  size_t reid_out_size = 0;
  airt::Shape3d reid_shape{0, 0, 0};
  std::vector<float> reid_out;
  if (with_features) {
    p->current_vstreams = &p->vstreams[1];
    reid_out_size = p->current_vstreams->second[0].get_frame_size();
    reid_shape = p->current_vstreams->first[0].get_info().shape;
    reid_out.resize(std::max<size_t>(reid_out_size / sizeof(float), kReidFeatureFloats));
  }
  const int W = b->width, H = b->height;
  std::vector<std::shared_ptr<Track>> dets;
  for (int i = 0; i < n; ++i) {
    if (class_ids[i] == 0 || double(scores[i]) < thresh || !class_passes(class_ids[i], mask1, mask2)) continue;
    float left = std::max(boxes[i][1], 0.f), top = std::max(boxes[i][0], 0.f);
    float right = left + std::min(boxes[i][3] - boxes[i][1], float(W) - left);
    float bottom = top + std::min(boxes[i][2] - boxes[i][0], float(H) - top);
    boxes[i][0] = top;
    boxes[i][1] = left;
    boxes[i][2] = bottom;
    boxes[i][3] = right;
    std::optional<FeatureVector> feat;
    if (with_features) {
      auto** surfaces = reinterpret_cast<ipu_buff_t**>(crop->surfaces);
      ipu_buff_t* surf = surfaces[*crop->surface_index];
      ipu_dim_t src{b->fourcc,
                    uint32_t(W),
                    uint32_t(H),
                    uint32_t(left * W / kNetSize),
                    uint32_t(top * H / kNetSize),
                    uint32_t((right - left) * W / kNetSize),
                    uint32_t((bottom - top) * H / kNetSize)};
      ipu_dim_t dst{ipu_fourcc('R', 'G', 'B', '3'), reid_shape.width, reid_shape.height, 0, 0, reid_shape.width,
                    reid_shape.height};
      if (ipu_resize(crop->ipu, uint32_t(b->phys_addr), &src, surf->buf_paddr, &dst, 0) != 0)
        std::printf("%s.%d resize failed\n\r", __FUNCTION__, __LINE__);
      *crop->surface_index = (*crop->surface_index + 1) % kSurfaceCount;
      size_t in_size = size_t(reid_shape.width) * reid_shape.height * reid_shape.features;
      if (p->current_vstreams->first[0].write(surf->buf_vaddr, in_size) != airt::AIRT_SUCCESS) {
        std::printf("write failed\n\r");
        continue;
      }
      if (p->current_vstreams->second[0].read(reid_out.data(), reid_out_size) != airt::AIRT_SUCCESS) {
        std::printf("read failed\n\r");
        continue;
      }
      FeatureVector f;
      std::memcpy(f.data(), reid_out.data(), kReidFeatureFloats * sizeof(float));
      feat = f;
    }
    std::vector<float> tlwh{left, top, right - left, bottom - top};
    dets.push_back(std::make_shared<Track>(tlwh, scores[i], uint8_t(class_ids[i] & 0xff), mux, feat, kFeatureHistory));
  }
  auto tracks = tracker.track2(dets);
  int m = 0;
  for (const auto& t : tracks) {
    if (!t) continue;
    if (m >= kMaxDetections) break;
    auto tlwh = t->get_tlwh();
    boxes[m][0] = tlwh[1];
    boxes[m][1] = tlwh[0];
    boxes[m][2] = tlwh[1] + tlwh[3];
    boxes[m][3] = tlwh[0] + tlwh[2];
    scores[m] = t->get_score();
    class_ids[m] = t->get_class_id();
    track_ids[m] = uint32_t(t->track_id);
    ++m;
  }
  return m;
}

}  // namespace detrak
