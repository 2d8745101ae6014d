// Thermal detection stage: sits between a channel's capture and its next
// stage, turns 16-bit gray frames into 8-bit "UYVY" pictures with an
// automatic contrast window, finds hot spots (hotspot::detect), frames them,
// reports them in a UDP datagram and records the frames around a detection
// into raw ".yuv" files, at a configurable frame rate.
//
// Lifetime: construct -> setInputFifo / setOutputFifo -> start ... stop ->
// destroy. The destructor stops a running stage.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "block.h"
#include "oslite.h"

// One detection as it goes into the datagram.
struct tx_detact_rect_t {
  int32_t id;
  float score;
  int32_t x, y, w, h;
};

// Datagram layout: 6-byte header, 9 bytes per box, 9 zero bytes.
constexpr int VARNOK_DGRAM_HEADER = 6;
constexpr int VARNOK_DGRAM_BOX = 9;
constexpr int VARNOK_DGRAM_TAIL = 9;
// Boxes one datagram carries (its count byte is 8 bits).
constexpr int VARNOK_DGRAM_MAX_BOXES = 255;
// The working buffer: one 1920 x 1080 frame of 2 bytes per pixel.
constexpr int VARNOK_WORK_BYTES = 4147200;
// Longest raw-recording file name (characters, without the terminator).
constexpr int VARNOK_MAX_NAME = 79;

class varnok_algo {
 public:
  varnok_algo();
  varnok_algo(int enable_detect, int draw_rec_flag, int send_rect_list_flag, int port, uint32_t ip, int fps, int r,
              int g, int b, int thickness, const char* rec_path, int mux = 0);  // mux: number in the raw file names
  ~varnok_algo();
  varnok_algo(const varnok_algo&) = delete;
  varnok_algo& operator=(const varnok_algo&) = delete;

  void setInputFifo(block_fifo_t* f);
  void setOutputFifo(block_fifo_t* f);
  block_fifo_t* inputFifo() const { return m_q_input; }
  int start();
  void stop();

  // Run-time changes (controls 155 and 156): applied by the thread at its next frame.
  void request_fps(int fps);
  void request_enable_detect(int enable);
  void updateParams();

  // One frame: detection, datagram, windowing to 8 bits, frames. `buffer`
  // holds the frame's width x height 16-bit values (rounded up to 8).
  void process_frame(block_t* frame, uint8_t* buffer);
  // Raw recording of one processed frame at monotonic time `now_ms`.
  void record_raw(const uint8_t* buffer, int size, uint32_t now_ms);
  void close_record_file();

  // Rate gate at monotonic time `now_ms`: whether the frame is processed.
  bool rate_gate(uint32_t now_ms);

  const std::string& record_dir() const { return m_rec_dir; }
  int thickness() const { return m_thickness; }
  bool has_detections() const { return m_has_detections; }
  bool recording() const { return m_recording; }
  // Processed frames dropped because the next stage had kOutputLimit waiting.
  uint32_t dropped() const { return m_dropped.load(); }

 private:
  static void* thread_entry(void* arg);
  void varnok_algo_thread();
  int open_record_file();
  int write_frame(const uint8_t* data, int length);

  // settings
  std::atomic<int> m_enable_detect{0};
  int m_draw_rec_flag = 0;
  int m_send_rect_list_flag = 0;
  int m_port = 0;
  uint32_t m_ip = 0;
  std::atomic<int> m_fps{0};
  int m_r = 0, m_g = 0, m_b = 0;
  int m_thickness = 0;
  int m_mux = 0;
  std::string m_rec_dir;

  uint32_t m_interval_ms = 0;
  uint32_t m_deadline = 0;
  uint8_t m_counter = 0;
  uint32_t m_wrap_time = 0;
  int m_sock = -1;
  block_fifo_t* m_q_input = nullptr;
  block_fifo_t* m_q_output = nullptr;
  OS_TASK m_task = 0;
  std::atomic<bool> running{false};
  std::atomic<bool> m_update{false};
  std::atomic<int> m_pending_enable_detect{0};
  bool m_has_detections = false;

  bool m_recording = false;
  uint32_t m_last_detect = 0;
  uint32_t m_last_write = 0;
  int m_rec_file = -1;
  bool m_name_logged = false;  // an overlong file name is logged once
  std::atomic<uint32_t> m_dropped{0};
};

// Portable forms of the board's vector routines (same results).
// The smallest and largest of `count` values; 65535 and 0 for count 0.
void find_min_max(const uint16_t* data, int count, uint16_t* min, uint16_t* max);
// Maps [min, max] to gray "UYVY" words (0x80, y); nothing when min >= max.
void gray16_to_8_window(const uint16_t* src, uint16_t* dst, int count, uint16_t min, uint16_t max);
// Fills a rectangle of a "UYVY" picture with a 32-bit colour word.
void draw_rect_yuyv_neon(uint8_t* buffer, int width, int height, int stride, int x, int y, int w, int h,
                         uint32_t colour);
// Four bars of thickness t outside the box.
void draw_rect_frame_yuyv_neon(uint8_t* buffer, int width, int height, int stride, int x, int y, int w, int h, int t,
                               uint32_t colour);
// The "UYVY" macro-pixel (bytes U, Y, V, Y) of an RGB colour.
uint32_t varnok_uyvy_colour(int r, int g, int b);
// Builds the detection datagram; returns its length (9 n + 15).
int varnok_build_datagram(uint8_t counter, uint32_t time, const std::vector<tx_detact_rect_t>& list,
                          std::vector<uint8_t>& out);
// Sends it to ip:port; the send's result, or -1 without a socket.
int udp_send_frame_detections(int socket, uint32_t ip, int port, uint8_t counter, uint32_t time,
                              const std::vector<tx_detact_rect_t>& list);
