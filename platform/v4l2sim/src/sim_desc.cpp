// Description files of simulated cameras and bridges: parse, format, write.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "unit_paths.h"
#include "v4l2sim.h"

namespace {

// Strips blanks at both ends and gives "" for a string of blanks alone. Because '\r' counts as a
// blank, files with CRLF line ends parse too.
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Packs the first character into the lowest byte, as V4L2 does: "YUYV" becomes 0x56595559. Shorter
// text is padded with spaces, so "Y16" gives the same code as "Y16 "; characters after the fourth
// are ignored.
uint32_t fourcc_of(const std::string& t) {
  char c[4] = {' ', ' ', ' ', ' '};
  for (size_t i = 0; i < 4 && i < t.size(); ++i) c[i] = t[i];
  return static_cast<uint32_t>(static_cast<unsigned char>(c[0])) |
         static_cast<uint32_t>(static_cast<unsigned char>(c[1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(c[2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(c[3])) << 24;
}

// Reverses fourcc_of, lowest byte first. Padding spaces are kept, so the result has 4 characters,
// as the mode parser expects.
std::string fourcc_text(uint32_t f) {
  std::string s;
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((f >> (8 * i)) & 0xFF));
  return s;
}

// "key = value" lines; '#' starts a comment. Calls fn(key, value) and stops
// at the first line it refuses.
template <typename F>
bool each_line(const std::string& text, F fn) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // The comment is cut before the line is split, so a '#' inside a value ends that value.
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    line = trim(line);
    if (line.empty()) continue;
    // Splits at the first '=', so a value may itself contain one. A non-blank line without '='
    // makes the whole text invalid.
    size_t eq = line.find('=');
    if (eq == std::string::npos) return false;
    if (!fn(trim(line.substr(0, eq)), trim(line.substr(eq + 1)))) return false;
  }
  // Text with no entries at all also succeeds, which leaves the caller's defaults in place.
  return true;
}

// Accepts a whole number with nothing after it. Base 0 lets a file use hexadecimal, so "0x10" is
// 16, but a leading zero means octal, so "010" is 8. errno is cleared first because strtoll sets
// it on overflow and does not reset it on success. On failure out may already have been changed.
bool to_int(const std::string& v, long long& out) {
  if (v.empty()) return false;
  char* end = nullptr;
  errno = 0;
  out = std::strtoll(v.c_str(), &end, 0);
  return errno == 0 && end && *end == '\0';
}

// Writes the content to a temporary file beside the target, then renames it over the target. Both
// names lie in one directory, so the rename stays on one file system and replaces the old file in
// one step. On a failed write or rename the temporary file is removed and the old target stays.
int write_file_atomic(const std::string& abs, const std::string& content) {
  std::string path = unit_path(abs);
  size_t slash = path.rfind('/');
  if (slash != std::string::npos) {
    std::string dir = path.substr(0, slash);
    // Create the parents one by one.
    for (size_t p = 1; p <= dir.size(); ++p) {
      // For "/a/dev" this makes "/a" at p = 2 and "/a/dev" at p = 6. The result is ignored because
      // a parent usually exists already; a directory that could not be made shows up as a failed
      // open below.
      if (p == dir.size() || dir[p] == '/') ::mkdir(dir.substr(0, p).c_str(), 0755);
    }
  }
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  size_t off = 0;
  // write may take only part of the data, so the loop goes on from off until everything is
  // written.
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n <= 0) {
      ::close(fd);
      ::unlink(tmp.c_str());
      return -1;
    }
    off += static_cast<size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return -1;
  }
  return 0;
}

// ok tells whether the file could be opened, so an empty file gives "" with ok true, while a
// missing one gives "" with ok false.
std::string read_file(const std::string& abs, bool& ok) {
  std::ifstream in(unit_path(abs), std::ios::binary);
  ok = static_cast<bool>(in);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// Collects into a local description and copies it to out only when every line was accepted, so a
// refused text leaves out untouched. Keys that are absent keep the struct's defaults. A repeated
// single-value key takes its last value, while each mode or spot line adds an entry in file order.
bool v4l2sim_parse_camera(const std::string& text, v4l2sim_camera_desc_t& out) {
  v4l2sim_camera_desc_t d;
  d.modes.clear();
  bool ok = each_line(text, [&](const std::string& k, const std::string& v) {
    if (k == "driver") {
      d.driver = v;
    } else if (k == "card") {
      d.card = v;
    } else if (k == "bus") {
      d.bus = v;
    } else if (k == "picture") {
      d.picture = v;
    } else if (k == "stop") {
      long long n;
      if (!to_int(v, n)) return false;
      d.stop = n != 0;
    } else if (k == "mode") {
      // FourCC WxH FPS; the FourCC may end in spaces ("Y16 "), so take 4 characters.
      if (v.size() < 6) return false;
      std::string fcc = v.substr(0, 4);
      int w = 0, h = 0, f = 0;
      // Parsing starts after the four FourCC characters; the size check above keeps that offset
      // inside the string. The leading space in the format skips any number of blanks, including
      // none, so both "Y16 640x480 30" and "Y16  640x480 30" work.
      if (std::sscanf(v.c_str() + 4, " %dx%d %d", &w, &h, &f) != 3) return false;
      if (w <= 0 || h <= 0 || f <= 0 || w > 8192 || h > 8192 || f > 1000) return false;
      d.modes.push_back({fourcc_of(fcc), w, h, f});
    // --- therm: warm spots ---
    } else if (k == "background") {
      long long n;
      // The raw value must fit 16 bits. A negative one is refused, so -1, which means no warm
      // field, is expressed by leaving the key out.
      if (!to_int(v, n) || n < 0 || n > 65535) return false;
      d.background = static_cast<int>(n);
    } else if (k == "spot") {
      v4l2sim_spot_t sp{};
      if (std::sscanf(v.c_str(), "%d %d %d %d %d", &sp.x, &sp.y, &sp.w, &sp.h, &sp.value) != 5) return false;
      // The position may be negative or beyond the picture, since draw_warm_field clips each spot;
      // only size and value are limited here.
      if (sp.w <= 0 || sp.h <= 0 || sp.value < 0 || sp.value > 65535) return false;
      d.spots.push_back(sp);
    // --- end therm ---
    } else {
      return false;
    }
    return true;
  });
  if (!ok) return false;
  out = d;
  return true;
}

// As with cameras, out changes only on full success. Each value must be a number, but its range is
// not checked, and it is narrowed to the field's type.
bool v4l2sim_parse_bridge(const std::string& text, v4l2sim_bridge_desc_t& out) {
  v4l2sim_bridge_desc_t d;
  bool ok = each_line(text, [&](const std::string& k, const std::string& v) {
    long long n;
    if (!to_int(v, n)) return false;
    if (k == "width") d.width = static_cast<int>(n);
    else if (k == "height") d.height = static_cast<int>(n);
    else if (k == "out_width") d.out_width = static_cast<int>(n);
    else if (k == "out_height") d.out_height = static_cast<int>(n);
    else if (k == "fps") d.fps = static_cast<int>(n);
    else if (k == "mode") d.mode = static_cast<int>(n);
    else if (k == "channel_mask") d.channel_mask = static_cast<uint32_t>(n);
    else if (k == "lock") d.lock = static_cast<int>(n);
    else return false;
    return true;
  });
  if (!ok) return false;
  out = d;
  return true;
}

// Writes text that v4l2sim_parse_camera reads back. Bus, background and picture are left out when
// unset, because their absence parses to the same defaults.
std::string v4l2sim_format_camera(const v4l2sim_camera_desc_t& d) {
  std::ostringstream o;
  o << "# simulated camera\n";
  o << "driver = " << d.driver << "\n";
  o << "card = " << d.card << "\n";
  if (!d.bus.empty()) o << "bus = " << d.bus << "\n";
  for (const auto& m : d.modes) o << "mode = " << fourcc_text(m.fourcc) << " " << m.width << "x" << m.height << " " << m.fps << "\n";
  o << "stop = " << (d.stop ? 1 : 0) << "\n";
  // --- therm ---
  if (d.background >= 0) o << "background = " << d.background << "\n";
  for (const auto& sp : d.spots) o << "spot = " << sp.x << " " << sp.y << " " << sp.w << " " << sp.h << " " << sp.value << "\n";
  // --- end therm ---
  if (!d.picture.empty()) o << "picture = " << d.picture << "\n";
  return o.str();
}

std::string v4l2sim_format_bridge(const v4l2sim_bridge_desc_t& d) {
  std::ostringstream o;
  o << "# simulated camera bridge\n";
  o << "width = " << d.width << "\nheight = " << d.height << "\nout_width = " << d.out_width
    << "\nout_height = " << d.out_height << "\nfps = " << d.fps << "\nmode = " << d.mode << "\nchannel_mask = " << d.channel_mask
    << "\nlock = " << d.lock << "\n";
  return o.str();
}

int v4l2sim_write_camera(int devid, const v4l2sim_camera_desc_t& d) {
  return write_file_atomic("/dev/video" + std::to_string(devid), v4l2sim_format_camera(d));
}

int v4l2sim_write_bridge(int bridge, const v4l2sim_bridge_desc_t& d) {
  return write_file_atomic("/dev/v4l_bridge" + std::to_string(bridge), v4l2sim_format_bridge(d));
}

// Reads, parses and rewrites the whole file, so hand-written comments and layout are lost and only
// the parsed fields survive. A missing or invalid file gives -1 and is not created or replaced.
int v4l2sim_set_stop(int devid, bool stop) {
  bool ok = false;
  std::string text = read_file("/dev/video" + std::to_string(devid), ok);
  v4l2sim_camera_desc_t d;
  if (!ok || !v4l2sim_parse_camera(text, d)) return -1;
  d.stop = stop;
  return v4l2sim_write_camera(devid, d);
}

int v4l2sim_remove_camera(int devid) {
  return ::unlink(unit_path("/dev/video" + std::to_string(devid)).c_str()) == 0 ? 0 : -1;
}

// Writes every file even after one fails; or-ing the results keeps any -1, so rc is 0 only when
// all writes succeeded.
int v4l2sim_make_default_set() {
  const uint32_t yuyv = fourcc_of("YUYV");
  const uint32_t nv12 = fourcc_of("NV12");
  int rc = 0;
  for (int b = 0; b < 2; ++b) {
    v4l2sim_bridge_desc_t br;
    br.width = br.out_width = 1280;
    br.height = br.out_height = 720;
    br.fps = 30;
    br.lock = 1;
    br.channel_mask = 1;
    rc |= v4l2sim_write_bridge(b, br);
    v4l2sim_camera_desc_t cam;
    cam.driver = "mxc-isi-cap";
    cam.card = "mxc-isi-cap";
    cam.bus = "platform:32e00000.isi:cap_device" + std::to_string(b);
    cam.modes = {{yuyv, 1280, 720, 30}, {yuyv, 1920, 1080, 30}, {nv12, 1280, 720, 30}, {yuyv, 720, 576, 25}};
    // Bridge b belongs to camera 3 + b, so bridges 0 and 1 go with devices 3 and 4.
    rc |= v4l2sim_write_camera(3 + b, cam);
  }
  for (int dev : {5, 7, 9}) {
    v4l2sim_camera_desc_t cam;
    cam.driver = "uvcvideo";
    // Numbers the cards from 1: devices 5, 7 and 9 become cameras 1, 2 and 3.
    cam.card = "USB Camera " + std::to_string((dev - 5) / 2 + 1);
    cam.bus = "usb-sim-" + std::to_string(dev);
    cam.modes = {{yuyv, 1280, 720, 30}, {yuyv, 640, 480, 30}, {yuyv, 1920, 1080, 30}, {nv12, 1280, 720, 30}};
    rc |= v4l2sim_write_camera(dev, cam);
  }
  return rc == 0 ? 0 : -1;
}
