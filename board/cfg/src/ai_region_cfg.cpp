// AI-encode regions and polygons and their flock-protected files.
#include "ai_encode_cfg.h"

#include "aux_utils.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

// The receive functions append to these two lists, the save functions write and empty them, and
// the load functions append what the files hold. The file locks cover only the files, not the
// vectors.
std::vector<ai_enc_region_t> region_list;
std::vector<ai_enc_polygon_t> polygon_list;

namespace {
// Appends four bytes in the host's byte order. reader32::get copies them back the same way, so
// writer and reader must share that order.
void put32(std::string& out, int32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }

// Stores the region count, then for each region its id, its class count and 12 bytes per class.
// One region with two classes takes 4 + 8 + 24 = 36 bytes. load_regions_from_file relies on these
// sizes and on the field order, so both must change together.
std::string encode_regions(const std::vector<ai_enc_region_t>& list) {
  std::string out;
  put32(out, static_cast<int32_t>(list.size()));
  for (const ai_enc_region_t& r : list) {
    put32(out, r.region_id);
    put32(out, static_cast<int32_t>(r.classes.size()));
    for (const ai_enc_reion_class_t& c : r.classes) {
      put32(out, c.class_id);
      put32(out, c.quality);
      put32(out, c.confidence);
    }
  }
  return out;
}

// Same scheme with a 12-byte polygon header and 8 bytes per point: one polygon with four points
// takes 4 + 12 + 32 = 48 bytes.
std::string encode_polygons(const std::vector<ai_enc_polygon_t>& list) {
  std::string out;
  put32(out, static_cast<int32_t>(list.size()));
  for (const ai_enc_polygon_t& p : list) {
    put32(out, p.polygon_id);
    put32(out, p.region_id);
    put32(out, static_cast<int32_t>(p.points.size()));
    for (const position_t& pt : p.points) {
      put32(out, pt.x);
      put32(out, pt.y);
    }
  }
  return out;
}

// Writer side of the lock protocol: exclusive lock on the file itself, held
// across the truncation and the whole rewrite.
int write_locked(const char* file, const std::string& bytes, const char* what) {
  // O_TRUNC is left out on purpose: the open comes before the lock, so truncating here would empty
  // the file under a reader that still holds its shared lock.
  const int fd = ::open(file, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::cerr << "Failed to open file for writing " << what << "!\n";
    return -1;
  }
  if (::flock(fd, LOCK_EX) != 0) {
    std::cerr << "Failed to acquire exclusive lock on '" << file << "'.\n";
    ::close(fd);
    return -1;
  }
  int rc = 0;
  if (::ftruncate(fd, 0) != 0) {
    std::cerr << "Failed to open file stream for writing " << what << "!\n";
    rc = -1;
  } else {
    size_t done = 0;
    // write() may take fewer bytes than asked, so the loop resumes at done. An error or a zero
    // result ends it, and the short total then turns into -1.
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    if (done != bytes.size()) rc = -1;
  }
  ::flock(fd, LOCK_UN);
  ::close(fd);
  return rc;
}

// Reader side: blocking shared lock, whole file, then decoded.
int read_locked(const char* file, std::string& bytes, const char* what) {
  const int fd = ::open(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::cerr << "Failed to open file for reading " << what << "!\n";
    return -1;
  }
  if (::flock(fd, LOCK_SH) != 0) {
    std::cerr << "Failed to acquire shared lock on '" << file << "'.\n";
    ::close(fd);
    return -1;
  }
  // The result is only kept here and judged after the unlock and close, so a failed read releases
  // the descriptor too.
  const bool ok = read_whole_fd(fd, bytes);
  ::flock(fd, LOCK_UN);
  ::close(fd);
  if (!ok) {
    std::cerr << "Failed to open file stream for reading " << what << "!\n";
    return -1;
  }
  return 0;
}

// Cursor over a byte string it does not own, so the string must outlive it. pos never passes
// b.size(), which keeps the unsigned subtractions from wrapping.
struct reader32 {
  const std::string& b;
  size_t pos = 0;
  bool get(int32_t& v) {
    // With fewer than four bytes left, neither v nor pos changes.
    if (b.size() - pos < 4) return false;
    std::memcpy(&v, b.data() + pos, 4);
    pos += 4;
    return true;
  }
  size_t left() const { return b.size() - pos; }
};
}  // namespace

int delete_file(const std::string& path) {
  // A file that is not there also gives -1; process_received_region ignores the result, since
  // there may be nothing to delete.
  if (std::remove(path.c_str()) != 0) {
    std::cerr << "Error deleting file '" + path + "'. File may not exist.\n";
    return -1;
  }
  return 0;
}

int save_regions_to_file() {
  // The list is emptied only after a complete write, so a failed save keeps the entries in memory.
  if (write_locked(AI_REGION_FILE, encode_regions(region_list), "regions") != 0) return -1;
  region_list.clear();
  std::cout << "Regions saved and list cleared.\n";
  return 0;
}

int save_polygons_to_file() {
  if (write_locked(AI_POLYGON_FILE, encode_polygons(polygon_list), "polygons") != 0) return -1;
  polygon_list.clear();
  std::cout << "Polygons saved and list cleared.\n";
  return 0;
}

void process_received_region(ai_enc_region_t& region, bool save, bool clear) {
  // Clearing comes before the append, so the incoming region becomes the first of the new set. The
  // polygons go as well, because they refer to regions by region_id.
  if (clear) {
    delete_file(AI_REGION_FILE);
    delete_file(AI_POLYGON_FILE);
    region_list.clear();
    polygon_list.clear();
  }
  region_list.push_back(region);
  std::cout << "Received Region ID: " << region.region_id << " (Total: " << region_list.size() << ")\n";
  for (const ai_enc_reion_class_t& c : region.classes)
    printf("%s.%d conf(%d) id(%d) quality(%d) \n\r", __FUNCTION__, __LINE__, c.confidence, c.class_id, c.quality);
  // A save replaces the file with the current list and then empties the list. Saving after each
  // region would therefore leave just the last one on disk; the flag belongs on the last region of
  // a batch.
  if (save) save_regions_to_file();
}

// There is no clear flag here: a region received with clear set drops the polygons, so that region
// has to arrive before the polygons of its set.
void process_received_polygon(ai_enc_polygon_t& polygon, bool save) {
  polygon_list.push_back(polygon);
  std::cout << "Received Polygon ID: " << polygon.polygon_id << " (Total: " << polygon_list.size() << ")\n";
  if (save) save_polygons_to_file();
}

// Counts are bounded by what the file holds; a record cut short ends the list.
int load_regions_from_file() {
  std::string bytes;
  if (read_locked(AI_REGION_FILE, bytes, "regions") != 0) return -1;
  reader32 r{bytes};
  int32_t count = 0;
  // A file too short to hold the count is read as an empty list, not as an error.
  if (!r.get(count)) return 0;
  // The 8 bytes are the region id and the class count, so both reads below succeed.
  for (int32_t i = 0; i < count && r.left() >= 8; ++i) {
    ai_enc_region_t reg;
    int32_t classes = 0;
    r.get(reg.region_id);
    r.get(classes);
    // Checked before the resize, so a damaged count cannot cause a huge allocation. Dividing
    // avoids an overflowing product: with 30 bytes left, 30 / 12 allows two classes and a count of
    // three ends the load, keeping the regions already added.
    if (classes < 0 || static_cast<size_t>(classes) > r.left() / 12) break;
    reg.classes.resize(static_cast<size_t>(classes));
    for (ai_enc_reion_class_t& c : reg.classes) {
      r.get(c.class_id);
      r.get(c.quality);
      r.get(c.confidence);
    }
    region_list.push_back(std::move(reg));
  }
  return 0;
}

int load_polygons_from_file() {
  std::string bytes;
  if (read_locked(AI_POLYGON_FILE, bytes, "polygons") != 0) return -1;
  reader32 r{bytes};
  int32_t count = 0;
  if (!r.get(count)) return 0;
  // The 12 bytes are polygon id, region id and point count.
  for (int32_t i = 0; i < count && r.left() >= 12; ++i) {
    ai_enc_polygon_t p;
    int32_t points = 0;
    r.get(p.polygon_id);
    r.get(p.region_id);
    r.get(points);
    // A point takes 8 bytes, so 20 bytes left allow at most two points.
    if (points < 0 || static_cast<size_t>(points) > r.left() / 8) break;
    p.points.resize(static_cast<size_t>(points));
    for (position_t& pt : p.points) {
      r.get(pt.x);
      r.get(pt.y);
    }
    polygon_list.push_back(std::move(p));
  }
  return 0;
}
