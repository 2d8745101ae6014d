// Display device interface: every DRM/KMS call of the display output goes
// through these functions.
//
// drmdev_open decides by file type. A character device at the path is the
// kernel's DRM driver and every later call goes to it through libdrm. A
// regular file at the path (below UNIT_ROOT) describes a simulated card with
// one monitor; when nothing exists at the path and UNIT_ROOT is set, the
// default simulated card is used (a display without a DRM card). The
// simulated card keeps its dumb buffers in frame memory (so they have a
// physical address the 2D engine can draw into), completes a page flip one
// refresh period after it was requested, and writes the picture it scans out
// to an image file (PNG, 24-bit) below UNIT_ROOT:
//   - at most every `write_ms` milliseconds while flips go on (0: never),
//   - at once when a request file (the image path + ".req") exists; the card
//     removes the request after writing,
//   - when the card is closed.
// Every image is written to a temporary name and renamed, so a reader never
// sees half a file.
//
// Description file of a card ("/dev/dri/card1"), one "key = value" per line:
//   connected = 1                    (0: no monitor on the connector)
//   mode = 1920x1080 60              (one line per mode: size, refresh in Hz; the
//                                     name is "<w>x<h>" unless given as a third word)
//   output = /var/run/display/card1.png
//   write_ms = 500
//   dumb = 1                         (0: the card does not offer dumb buffers)
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct drmdev_mode_t {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t vrefresh = 0;
  std::string name;
  // Opaque kernel mode (drmModeModeInfo) for the kernel path.
  std::vector<uint8_t> raw;
};

// The first connected connector of the card, its current encoder and CRTC,
// and its modes in the connector's order.
struct drmdev_output_t {
  uint32_t connector_id = 0;
  uint32_t encoder_id = 0;
  uint32_t crtc_id = 0;
  std::vector<drmdev_mode_t> modes;
};

// A dumb buffer: the 40-byte creation request of the board's driver, which
// also returns the buffer's physical address (0 when the driver does not).
struct drmdev_dumb_t {
  uint32_t height;
  uint32_t width;
  uint32_t bpp;
  uint32_t flags;
  uint32_t handle;
  uint32_t pitch;
  uint64_t size;
  uint64_t phys;
};
static_assert(sizeof(drmdev_dumb_t) == 40);
static_assert(offsetof(drmdev_dumb_t, handle) == 16);
static_assert(offsetof(drmdev_dumb_t, size) == 24);
static_assert(offsetof(drmdev_dumb_t, phys) == 32);

constexpr unsigned long DRMDEV_IOCTL_CREATE_DUMB = 0xC02864B2ul;

// Results of drmdev_get_output.
enum : int {
  DRMDEV_NO_RESOURCES = -1,
  DRMDEV_NO_CONNECTOR = -2,
  DRMDEV_NO_ENCODER = -3,
};

typedef void (*drmdev_flip_handler_t)(int fd, unsigned frame, unsigned sec, unsigned usec, void* data);

// dev_path is the board path ("/dev/dri/card1"), resolved under UNIT_ROOT.
// Returns a descriptor above 0, or -1 with errno set.
int drmdev_open(const char* dev_path);
int drmdev_close(int fd);
bool drmdev_is_simulated(int fd);
// Whether the card offers dumb buffers (DRM capability 1).
bool drmdev_has_dumb_buffers(int fd);
// 0, or DRMDEV_NO_RESOURCES / DRMDEV_NO_CONNECTOR / DRMDEV_NO_ENCODER.
int drmdev_get_output(int fd, drmdev_output_t* out);

// Fills handle, pitch, size and phys of `d` from height, width and bpp. 0 or -1.
int drmdev_create_dumb(int fd, drmdev_dumb_t* d);
int drmdev_destroy_dumb(int fd, uint32_t handle);
// Adds a frame buffer (depth 24, 32 bits per pixel) over a dumb buffer. 0 or -1.
int drmdev_add_fb(int fd, const drmdev_dumb_t& d, uint32_t* fb_id);
int drmdev_rm_fb(int fd, uint32_t fb_id);
// Maps a dumb buffer; null on failure. drmdev_unmap undoes it.
void* drmdev_map_dumb(int fd, const drmdev_dumb_t& d);
void drmdev_unmap(void* addr, size_t size);
int drmdev_set_crtc(int fd, uint32_t crtc_id, uint32_t fb_id, uint32_t connector_id, const drmdev_mode_t& mode);
// Requests a flip to fb with a flip event carrying `data`. 0 or -1.
int drmdev_page_flip(int fd, uint32_t crtc_id, uint32_t fb_id, void* data);
// Whether an event is ready within timeout_ms.
bool drmdev_wait_event(int fd, int timeout_ms);
// Dispatches the ready events: `handler` runs for every completed flip. 0 or -1.
int drmdev_handle_event(int fd, drmdev_flip_handler_t handler);

// --- simulated cards ---
struct drmsim_card_desc_t {
  bool connected = true;
  bool dumb = true;
  std::vector<drmdev_mode_t> modes;
  std::string output = "/var/run/display/card1.png";
  int write_ms = 500;
};

// The description used when no file exists: one monitor offering
// 1920x1080 and 1280x720 at 60 Hz.
drmsim_card_desc_t drmsim_default_card();
bool drmsim_parse_card(const std::string& text, drmsim_card_desc_t& out);
std::string drmsim_format_card(const drmsim_card_desc_t& d);
// Writes "/dev/dri/card<n>" below UNIT_ROOT (temporary name and rename). 0 or -1.
int drmsim_write_card(int card, const drmsim_card_desc_t& d);
