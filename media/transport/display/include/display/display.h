// Display output: shows the frames of one channel full-screen on the DRM
// display. A display task sets the card up (first connected connector, the
// selected mode, two dumb frame buffers) and then, on every completed page
// flip, takes the next frame from its input FIFO, scales and converts it with
// the 2D engine into the back buffer and flips to it. Only one display can be
// open in the process.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "drmdev.h"
#include "oslite.h"

struct block_fifo_t;

struct display_open_t {
  block_fifo_t* input;
};

// Set-up record: accepted and not used (every frame fills the whole screen).
struct display_setup_t {
  int32_t w[10];
};
static_assert(sizeof(display_setup_t) == 40);

struct display_status_t {
  int32_t w0;
  int32_t w1;
  block_fifo_t* input;
};
static_assert(sizeof(display_status_t) == 16);

struct display_t;

// One buffer of the frame-buffer record.
struct display_buffer_t {
  uint32_t width;
  uint32_t height;
  uint32_t stride;
  uint32_t size;
  uint32_t handle;
  uint64_t phys;
  uint32_t fb_id;
  void* map;               // mapping of the dumb buffer
  struct g2de_buf* stage;  // 2D buffer drawn into when the dumb buffer has no usable address
};

struct display_fb_t {
  display_buffer_t buf[2];
  uint32_t connector_id;
  uint32_t crtc_id;
  int32_t pending;
  int32_t front;  // index of the buffer to draw next
  struct display_sys_t* sys;
};

struct display_sys_t {
  volatile int32_t run;
  OS_TASK task;
  block_fifo_t* input;
  int fd;
  void* h_ipu;
  display_fb_t fb;
  drmdev_output_t* resources;
  drmdev_mode_t* connector;  // the mode in use
  void* encoder;
  uint32_t drawn;
  uint32_t flipped;
  struct g2de_buf* src_stage;  // copy of a frame that is not in frame memory
};

struct display_t {
  void* slot0;
  int (*setup)(display_t*, display_setup_t&);
  int (*start)(display_t*);
  void (*stop)(display_t*);
  int (*status)(display_t*, display_status_t&);
  void (*close)(display_t*&);
  int (*is_running)(display_t*);
  void (*get_counters)(display_t*, void*);
  display_sys_t* p_sys;
};

display_t* display_open(display_open_t* req);
void disp_set_display_index(int index);
int disp_get_display_index();
// The modes of the first connected connector: "<name> @ <Hz> Hz". 0 or -1.
int disp_get_display_list(std::list<std::string>& list);
// The same list for the entry table: malloc'ed texts; 0 or -1.
int display_list_service(char*** names, int* count);
bool is_vsync(int fd, int timeout_ms);
void draw_page_flip_event(int fd, unsigned frame, unsigned sec, unsigned usec, void* data);
