// Camera device interface: every V4L2 call of the capture code goes through
// these six functions.
//
// vdev_open decides by file type. A character device at the path is the
// kernel's driver and every later call goes straight to the system. A regular
// file at the path (below UNIT_ROOT) describes a simulated camera: the
// descriptor is an eventfd (never 0, pollable), the V4L2 requests are answered
// by the simulation and its buffers are filled with a moving test pattern at
// the configured rate. Several opens of one path share one simulated camera.
//
// Description file of a camera ("/dev/videoN"), one "key = value" per line:
//   driver = uvcvideo          (or mxc-isi-cap: multi-planar, buffers in frame memory)
//   card = USB Camera
//   bus = usb-sim-5
//   mode = YUYV 1280x720 30    (one line per mode: FourCC, size, frames per second)
//   stop = 0                   (1: the camera stops delivering; poll times out)
//   picture = /pics/scene.ppm  (optional: a binary PPM below UNIT_ROOT shown as a
//                               still picture instead of the moving pattern; the
//                               counter strip is still drawn; reread while running)
// Description file of a camera bridge ("/dev/v4l_bridge0" or "1"):
//   width, height, out_width, out_height, fps, mode, channel_mask, lock
//   (mode 2 with lock: camera 3 or 4 behind it sends the inputs of
//   channel_mask line-multiplexed, out_height rows a picture each)
// Removing a camera's file makes new opens fail (ENOENT) and stops delivery
// on the open ones, as an unplugged device does.
//
// The pattern: colour bars and a diagonal ramp that scroll down 4 rows per
// frame, the frame number in large digits at the top left, and the frame
// number as a 32-cell binary strip along the bottom (most significant bit
// first, light = 1) that survives lossy encoding; v4l2sim_read_counter
// decodes it from a luma plane.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The bridge's lock request and its answer size.
constexpr unsigned long VDEV_BRIDGE_GET_INFO = 0xC0644902ul;
constexpr int VDEV_BRIDGE_INFO_SIZE = 100;
// A bridge in mode 2 sends its inputs line-multiplexed: row records of an
// 8-byte header and one 720-pixel YUYV row (see vdev.cpp).
constexpr int V4L2SIM_MUX_ROW_BYTES = 1448;
// --- mem ---
// Name of the memory files behind the simulated single-planar cameras'
// buffers (a mapping shows as "/memfd:" + this name in /proc/<pid>/maps).
constexpr char V4L2SIM_DRIVER_BUFFER_NAME[] = "v4l2sim-driver-buffer";
// Name of the memory file behind a camera's test pattern (its base picture):
// the picture a camera draws from is the camera's memory, not its user's.
constexpr char V4L2SIM_PATTERN_NAME[] = "v4l2sim-pattern";
// --- end mem ---
// Name of the thread that fills a streaming simulated camera's buffers (one
// per camera), so CPU figures can tell the simulation's drawing, which a
// camera does in hardware, apart from the capture code's own work.
constexpr char V4L2SIM_CAMERA_THREAD_NAME[] = "v4l2sim_camera";

// dev_path is the board path ("/dev/video5"); it is resolved under UNIT_ROOT.
// Returns a descriptor above 0, or -1 with errno set.
int vdev_open(const char* dev_path, int flags);
int vdev_close(int fd);
int vdev_ioctl(int fd, unsigned long request, void* arg);
void* vdev_mmap(void* start, size_t length, int prot, int flags, int fd, off_t offset);
int vdev_munmap(void* start, size_t length);
int vdev_poll(struct pollfd* fds, nfds_t nfds, int timeout_ms);
// Whether fd is a simulated device of this library copy.
bool vdev_is_simulated(int fd);

// --- description files ---
struct v4l2sim_mode_t {
  uint32_t fourcc;
  int width;
  int height;
  int fps;
};

// --- therm: planted warm spots of a simulated thermal camera ---
// "background = V" (a raw 16-bit value) makes a "Y16 " camera deliver a flat
// field of V instead of the test pattern; each "spot = X Y W H V" line plants
// a W x H rectangle of raw value V at (X, Y) on that field, on every frame.
struct v4l2sim_spot_t {
  int x, y, w, h;
  int value;
};
// --- end therm ---

struct v4l2sim_camera_desc_t {
  std::string driver = "uvcvideo";
  std::string card = "USB Camera";
  std::string bus;
  std::vector<v4l2sim_mode_t> modes;
  bool stop = false;
  // --- therm ---
  int background = -1;  // -1: the test pattern
  std::vector<v4l2sim_spot_t> spots;
  // --- end therm ---
  std::string picture;  // still picture (binary PPM below UNIT_ROOT); empty: the pattern
};

struct v4l2sim_bridge_desc_t {
  int width = 0;
  int height = 0;
  int out_width = 0;
  int out_height = 0;
  int fps = 0;
  int mode = 0;
  uint32_t channel_mask = 1;
  int lock = 0;
};

// Parses a description; false when the text is not one (unknown key, bad mode).
bool v4l2sim_parse_camera(const std::string& text, v4l2sim_camera_desc_t& out);
bool v4l2sim_parse_bridge(const std::string& text, v4l2sim_bridge_desc_t& out);
std::string v4l2sim_format_camera(const v4l2sim_camera_desc_t& d);
std::string v4l2sim_format_bridge(const v4l2sim_bridge_desc_t& d);

// Writes "/dev/video<devid>" (or the bridge file) below UNIT_ROOT, through a
// temporary name and a rename so a reader never sees half a file. 0 or -1.
int v4l2sim_write_camera(int devid, const v4l2sim_camera_desc_t& d);
int v4l2sim_write_bridge(int bridge, const v4l2sim_bridge_desc_t& d);
// Flips the stop switch of an existing camera file. 0 or -1.
int v4l2sim_set_stop(int devid, bool stop);
// Removes the camera file (unplug). 0 or -1.
int v4l2sim_remove_camera(int devid);
// The default set: "mxc-isi-cap" cameras on devices 3 and 4 with locked
// 1280x720 bridges, "uvcvideo" cameras on devices 5, 7 and 9. 0 or -1.
int v4l2sim_make_default_set();

// --- pattern ---
// Draws frame `counter` of a width x height picture in `fourcc` into the
// planes (plane 1 only for "NM12"). Formats: YUYV, UYVY, NV12, NM12, GREY, "Y16 ".
// Returns the bytes of the picture, 0 for an unknown format.
// The moving pattern scrolls this many rows a frame (it repeats, but for the
// frame number, every height / V4L2SIM_SCROLL_ROWS frames).
constexpr int V4L2SIM_SCROLL_ROWS = 4;
size_t v4l2sim_frame_bytes(uint32_t fourcc, int width, int height);
// Decodes the counter strip from a luma plane: luma sample (x, y) lies at
// y_plane[y * stride + x * step]. Returns false when the strip is not there.
bool v4l2sim_read_counter(const uint8_t* y_plane, int width, int height, int step, int stride, uint32_t* counter);

class v4l2sim_pattern {
 public:
  v4l2sim_pattern(uint32_t fourcc, int width, int height);
  bool ok() const { return bytes_ != 0; }
  size_t bytes() const { return bytes_; }
  // Draws into one contiguous picture of bytes() bytes (NM12: Y then UV).
  void draw(uint8_t* dst, uint32_t counter) const;
  // --- therm: a flat "Y16 " field with warm spots instead of the pattern ---
  void set_warm_spots(int background, const std::vector<v4l2sim_spot_t>& spots);
  // --- end therm ---
  // Shows the binary PPM (P6, 8-bit) at ppm_path (a host path), scaled to the
  // picture size, as a still picture with the counter strip; an empty path
  // goes back to the moving pattern. False (pattern kept) when the file is
  // not such a picture.
  bool set_picture(const std::string& ppm_path);
  bool still() const { return still_; }

 private:
  void fill_base();
  void draw_digits(uint8_t* dst, uint32_t counter) const;
  void draw_strip(uint8_t* dst, uint32_t counter) const;
  void fill_rect(uint8_t* dst, int x, int y, int w, int h, uint8_t luma) const;

  uint32_t fourcc_;
  int width_;
  int height_;
  size_t bytes_ = 0;
  bool still_ = false;
  size_t luma_row_ = 0;  // bytes per row of the first plane
  // The base picture, one frame (first plane, then the NV12/NM12 chroma
  // plane) in a shared mapping of a memory file named V4L2SIM_PATTERN_NAME
  // (anonymous memory when none can be made); a scrolled frame is copied
  // out of it in two parts.
  struct base_mem {
    uint8_t* p = nullptr;
    size_t size = 0;
    base_mem() = default;
    base_mem(const base_mem&) = delete;
    base_mem& operator=(const base_mem&) = delete;
    ~base_mem();
    bool resize(size_t n);  // contents zeroed; false when no memory
  } base_;
  uint8_t* chroma_ = nullptr;  // inside base_, null for single-plane formats
  // --- therm ---
  bool draw_warm_field(uint8_t* dst) const;
  int background_ = -1;
  std::vector<v4l2sim_spot_t> spots_;
  // --- end therm ---
};
