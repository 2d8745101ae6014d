// Settings files and box selection of the AI encode stage.
#include "ai_encode/ai_settings.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>

#include "aux_utils.h"
#include "systemlog.h"
#include "vexa_control.h"

namespace aienc {

std::atomic<int32_t> is_region{0};
std::atomic<int32_t> update_region_polygon_lists_flag{0};

std::mutex& settings_mutex() {
  static std::mutex m;
  return m;
}

settings_t& settings() {
  static settings_t s;
  return s;
}

namespace {

// Little-endian cursor over a byte range; every read checks the bytes left.
struct reader {
  const uint8_t* p;
  size_t left;
  bool i32(int32_t& v) {
    uint32_t u = 0;
    if (!u32(u)) return false;
    v = static_cast<int32_t>(u);
    return true;
  }
  bool u32(uint32_t& v) {
    if (left < 4) return false;
    v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    p += 4;
    left -= 4;
    return true;
  }
  bool u64(uint64_t& v) {
    uint32_t lo = 0, hi = 0;
    if (left < 8) return false;
    u32(lo);
    u32(hi);
    v = uint64_t(hi) << 32 | lo;
    return true;
  }
  bool bytes(char* dst, size_t n) {
    if (left < n) return false;
    std::memcpy(dst, p, n);
    p += n;
    left -= n;
    return true;
  }
};

void sleep_ms_resuming(int ms) {
  timespec t{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

template <typename Parse, typename Out>
int load_locked(const char* name, const char* what, const char* What, Parse parse, Out& target) {
  if (!wait_for_file_unlock(name, kLockWaitMs)) {
    std::cerr << "File is still locked. Skipping loading " << what << ".\n";
    return -1;
  }
  const int fd = ::open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::cerr << "File '" << name << "' does not exist. " << What << " list will remain empty.\n";
    return -1;
  }
  if (::flock(fd, LOCK_SH) != 0) {
    std::cerr << "Failed to acquire shared lock on '" << name << "'.\n";
    ::close(fd);
    return -1;
  }
  int rc = -1;
  std::string bytes;
  int err = 0;
  if (!read_whole_fd(fd, bytes, &err)) {
    // A directory in its place, an I/O error: what was loaded stays.
    systemlog_event(SYSTEMLOG_ERROR, "File '%s' cannot be read (%s). No %s loaded.\n", name, std::strerror(err), what);
  } else {
    Out fresh;
    if (!parse(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), fresh)) {
      std::cerr << "File '" << name << "' is empty or corrupted. No " << what << " loaded.\n";
    } else {
      std::lock_guard<std::mutex> g(settings_mutex());
      target = std::move(fresh);
      rc = 0;
    }
  }
  ::flock(fd, LOCK_UN);
  ::close(fd);
  return rc;
}

}  // namespace

bool parse_class_cfg(const uint8_t* data, size_t size, std::vector<model_data_t>& out) {
  reader r{data, size};
  uint64_t models = 0;
  if (!r.u64(models)) return false;
  // A count never sizes anything before the bytes for it are known to exist.
  if (models > r.left / kModelHeadBytes) return false;
  std::vector<model_data_t> list;
  list.reserve(static_cast<size_t>(models));
  for (uint64_t m = 0; m < models; ++m) {
    model_data_t md;
    uint64_t classes = 0;
    if (!r.i32(md.model_index) || !r.bytes(md.model_name, kModelNameLen) || !r.u64(classes)) return false;
    if (classes > r.left / kClassBytes) return false;
    md.classes.resize(static_cast<size_t>(classes));
    for (class_data_t& c : md.classes) {
      if (!r.i32(c.class_id) || !r.bytes(c.name, kClassNameLen) || !r.i32(c.enabled) || !r.i32(c.quality) ||
          !r.i32(c.min_confidence))
        return false;
    }
    list.push_back(std::move(md));
  }
  out = std::move(list);
  return true;
}

bool parse_regions(const uint8_t* data, size_t size, std::map<int32_t, ai_enc_region_t>& out) {
  reader r{data, size};
  int32_t count = 0;
  if (!r.i32(count)) return false;
  out.clear();
  for (int32_t i = 0; i < count; ++i) {
    ai_enc_region_t reg;
    int32_t n = 0;
    if (!r.i32(reg.region_id) || !r.i32(n)) break;
    if (n > 0 && static_cast<size_t>(n) > r.left / sizeof(ai_enc_reion_class_t)) break;  // cut short
    bool whole = true;
    for (int32_t k = 0; k < n; ++k) {
      ai_enc_reion_class_t c{};
      if (!r.i32(c.class_id) || !r.i32(c.quality) || !r.i32(c.confidence)) {
        whole = false;
        break;
      }
      reg.classes.push_back(c);
    }
    if (!whole) break;
    out[reg.region_id] = std::move(reg);
  }
  return true;
}

bool parse_polygons(const uint8_t* data, size_t size, std::vector<ai_enc_polygon_t>& out) {
  reader r{data, size};
  int32_t count = 0;
  if (!r.i32(count)) return false;
  out.clear();
  for (int32_t i = 0; i < count; ++i) {
    ai_enc_polygon_t pg;
    int32_t n = 0;
    if (!r.i32(pg.polygon_id) || !r.i32(pg.region_id) || !r.i32(n)) break;
    if (n > 0 && static_cast<size_t>(n) > r.left / sizeof(position_t)) break;
    for (int32_t k = 0; k < n; ++k) {
      position_t pt{};
      r.i32(pt.x);
      r.i32(pt.y);
      pg.points.push_back(pt);
    }
    out.push_back(std::move(pg));
  }
  return true;
}

int loadFromFile() {
  std::string bytes;
  int err = 0;
  if (!read_whole_file(kClassFile, bytes, &err)) {
    if (err != ENOENT)
      systemlog_event(SYSTEMLOG_ERROR, "File '%s' cannot be read (%s). Class settings kept.\n", kClassFile,
                      std::strerror(err));
    return -1;
  }
  std::vector<model_data_t> list;
  if (!parse_class_cfg(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), list)) {
    std::cerr << "File '" << kClassFile << "' is empty or corrupted. Class settings kept.\n";
    return -1;
  }
  std::lock_guard<std::mutex> g(settings_mutex());
  settings().class_cfg_vect = std::move(list);
  return 0;
}

bool wait_for_file_unlock(const std::string& path, int timeout_ms) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      ::flock(fd, LOCK_UN);
      ::close(fd);
      return true;
    }
    ::close(fd);
    const auto spent =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    if (spent >= timeout_ms) {
      std::cerr << "Timeout waiting for file: " << path << "\n";
      return false;
    }
    sleep_ms_resuming(100);
  }
}

int load_regions_from_file() {
  return load_locked(kRegionFile, "regions", "Regions", parse_regions, settings().region_map);
}

int load_polygons_from_file() {
  return load_locked(kPolygonFile, "polygons", "Polygons", parse_polygons, settings().polygon_list);
}

int class_update(const update_class_t& upd) {
  std::lock_guard<std::mutex> g(settings_mutex());
  auto& models = settings().class_cfg_vect;
  if (upd.model_index < 0 || static_cast<size_t>(upd.model_index) >= models.size()) return -1;
  auto& classes = models[static_cast<size_t>(upd.model_index)].classes;
  if (upd.class_index < 0 || static_cast<size_t>(upd.class_index) >= classes.size()) return -1;
  class_data_t& c = classes[static_cast<size_t>(upd.class_index)];
  c.enabled = upd.enabled;
  c.quality = upd.quality;
  c.min_confidence = upd.min_confidence;
  return 0;
}

void print_ai_encoder_data() {
  std::lock_guard<std::mutex> g(settings_mutex());
  const settings_t& s = settings();
  std::cout << "=== AI Encoder Data ===\n" << "\n=== Regions (region_map) ===\n";
  for (const auto& [id, reg] : s.region_map) {
    std::cout << "Region ID: " << id << " (Total Classes: " << reg.classes.size() << ")\n";
    for (const auto& c : reg.classes)
      std::cout << "  - Class ID: " << c.class_id << ", Quality: " << c.quality << ", Confidence: " << c.confidence
                << "\n";
  }
  std::cout << "\n=== Polygons (polygon_list) ===\n";
  for (const auto& pg : s.polygon_list) {
    std::cout << "Polygon ID: " << pg.polygon_id << ", Region ID: " << pg.region_id
              << " (Total Points: " << pg.points.size() << ")\n";
    for (const auto& pt : pg.points) std::cout << "  - Point (X: " << pt.x << ", Y: " << pt.y << ")\n";
  }
  std::cout << "=============================\n";
}

bool is_valid_box(const yolo_res_t& d) {
  const uint32_t x = static_cast<uint32_t>(d.x), y = static_cast<uint32_t>(d.y);
  if (x > uint32_t(kMaxFrameW) || y > uint32_t(kMaxFrameH)) {
    std::printf("%s.%d p_box[i].x = (%d) \n\rp_box[i].y = (%d) \n\r p_box[i].w = (%d) \n\rp_box[i].h = (%d) \n\r",
                "is_valid_box", __LINE__, d.x, d.y, d.w, d.h);
    return false;
  }
  if (d.w < 1 || d.h < 1) return false;
  return int64_t(x) + d.w <= kMaxFrameW && int64_t(y) + d.h <= kMaxFrameH;
}

bool point_in_polygon(const std::vector<position_t>& pts, int cx, int cy) {
  const size_t n = pts.size();
  bool inside = false;
  for (size_t i = 0; i < n; ++i) {
    const position_t& a = pts[i];
    const position_t& b = pts[(i + 1) % n];
    if ((a.y > cy) == (b.y > cy)) continue;
    // In double: the corners come from a file and may lie anywhere in the int range.
    const double xc = double(a.x) + (double(b.x) - a.x) * (double(cy) - a.y) / (double(b.y) - a.y);
    if (cx < xc) inside = !inside;
  }
  return inside;
}

bool select_box(const settings_t& s, bool region_mode, const yolo_res_t& d, int& out_w, int& out_h) {
  if (!is_valid_box(d)) return false;
  int quality = 0;
  bool decided = false;
  if (region_mode && !s.polygon_list.empty()) {
    const int cx = d.x + d.w / 2, cy = d.y + d.h / 2;
    for (const ai_enc_polygon_t& pg : s.polygon_list) {
      if (!point_in_polygon(pg.points, cx, cy)) continue;
      auto it = s.region_map.find(pg.region_id);
      if (it == s.region_map.end()) continue;
      for (const ai_enc_reion_class_t& c : it->second.classes) {
        // Thresholds in single precision, like the detector's own value:
        // a confidence equal to the set threshold is sent.
        if (c.class_id == d.class_id && d.confidence >= static_cast<float>(c.confidence) / 100.0f) {
          quality = c.quality;
          decided = true;
          break;
        }
      }
      if (!decided) return false;
      break;
    }
  }
  if (!decided) {
    if (s.class_cfg_vect.empty()) return false;
    const auto& classes = s.class_cfg_vect.front().classes;
    if (d.class_id < 0 || static_cast<size_t>(d.class_id) >= classes.size()) return false;
    const class_data_t& c = classes[static_cast<size_t>(d.class_id)];
    if (c.enabled == 0 || d.confidence < static_cast<float>(c.min_confidence) / 10.0f) return false;
    quality = c.quality;
  }
  const float scale = static_cast<float>(quality) / 100.0f;
  const float sw = scale * static_cast<float>(d.w), sh = scale * static_cast<float>(d.h);
  if (sw >= kMinScaledSide && sh >= kMinScaledSide) {
    // A quality above 100 never draws beyond the frame area.
    out_w = static_cast<int>(std::min(sw, static_cast<float>(kMaxFrameW)));
    out_h = static_cast<int>(std::min(sh, static_cast<float>(kMaxFrameH)));
  } else {
    out_w = d.w;
    out_h = d.h;
  }
  return true;
}

}  // namespace aienc
