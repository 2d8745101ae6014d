/*
 * Sends Pelco-D frames to a camera mount from a timed queue. Public calls build a frame and append
 * it with a due time, and a writer thread takes at most one due frame per spacing interval from
 * the front. A timed move is a start frame followed by a stop frame with a later due time, so
 * callers do not block for the movement. Due times never decrease along the queue, which is why
 * checking the front entry is enough. The queue mutex guards both the entries and the last due
 * time.
 */
#include "devices/pelco_d.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "oslite.h"
#include "systemlog.h"
#include "uart.h"
#include "os_thread.h"

using namespace pelcod;

pelco_d_control::pelco_d_control() : pelco_d_control(clock_fn{}) {}

pelco_d_control::pelco_d_control(clock_fn clock) : clock_(std::move(clock)) {
  // An empty clock function is replaced here, so the other methods can call clock_ without a
  // check.
  if (!clock_) clock_ = [] { return static_cast<int64_t>(OS_GetKHClock()); };
}

pelco_d_control::~pelco_d_control() { stop(); }

int pelco_d_control::start(std::string device, int speed, int address) {
  address_ = address;
  systemlog_print(SYSTEMLOG_INFO, "%s.%d start Pelco-D dev[%s] speed(%d) address(%d)\n\r", __FUNCTION__, __LINE__,
                  device.c_str(), speed, address);
  // The old writer must finish and close its port before a new one is opened. Queued entries are
  // not discarded, so the next writer sends them with the address they were built with.
  stop();
  void* h = Uart_Open(device.c_str(), speed, 0);
  if (!h) {
    std::printf("%s.%d write_fd Open Uart Failed: uartdev = %s, speed = %d, flow_ctrl = 0\n\r", __FUNCTION__,
                __LINE__, device.c_str(), speed);
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d open pelcod UART failed\n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  running_ = true;
  writer_ = OS_StartThread("pelcod_writer", [this, h] {
    pthread_setname_np(pthread_self(), "pelcod_writer");
    writer(h);
  });
  return 1;
}

void pelco_d_control::stop() {
  running_ = false;
  if (writer_.joinable()) writer_.join();
}

void pelco_d_control::writer(void* h) {
  while (running_) {
    bool sent = false;
    {
      std::lock_guard<std::mutex> lk(queue_mutex_);
      // The lock is held through the serial write, so a caller that adds a frame may wait that
      // long.
      if (!queue_.empty() && queue_.front().due_ms <= clock_()) {
        UART_writeBuf(h, queue_.front().bytes, queue_.front().len);
        queue_.pop_front();
        sent = true;
      }
    }
    (void)sent;
    OS_MSleep(SEND_SPACING_MS);
  }
  UART_Close(h);
}

unsigned char pelco_d_control::build_command(pelco_d_command_t* f, int command1, int command2, int data1, int data2) {
  f->sync = SYNC;
  f->address = static_cast<unsigned char>(address_);
  f->command1 = static_cast<unsigned char>(command1);
  f->command2 = static_cast<unsigned char>(command2);
  f->data1 = static_cast<unsigned char>(data1);
  f->data2 = static_cast<unsigned char>(data2);
  // The sum leaves out the sync byte and keeps the low 8 bits: address 1, command2 0x02 and both
  // data bytes 0x20 give 0x43.
  f->checksum = static_cast<unsigned char>(f->address + f->command1 + f->command2 + f->data1 + f->data2);
  return f->checksum;
}

// Returns the length when the frame was queued, or 0 when its length does not fit or the queue is
// full.
int pelco_d_control::add_at(int64_t due_ms, const unsigned char* bytes, int len) {
  if (len <= 0 || len > static_cast<int>(sizeof(entry::bytes))) return 0;
  std::lock_guard<std::mutex> lk(queue_mutex_);
  if (queue_.size() >= QUEUE_CAP) {
    const uint64_t n = ++dropped_;
    systemlog_print(SYSTEMLOG_WARNING, "%s.%d queue full, frame dropped (%llu)\n\r", __FUNCTION__, __LINE__,
                    static_cast<unsigned long long>(n));
    return 0;
  }
  entry e{};
  // A due time of 0 means as soon as the earlier frames allow. If a stop is due at 5000, a frame
  // added now with 0 also gets 5000 and follows it.
  e.due_ms = std::max(due_ms, last_due_ms_);
  last_due_ms_ = e.due_ms;
  e.len = len;
  std::memcpy(e.bytes, bytes, static_cast<size_t>(len));
  queue_.push_back(e);
  return len;
}

int pelco_d_control::add_cmd_to_queue(const unsigned char* bytes, int len) { return add_at(0, bytes, len); }

void pelco_d_control::queue_frame(int64_t due_ms, int command2, int data1, int data2) {
  pelco_d_command_t f;
  build_command(&f, 0, command2, data1, data2);
  // The struct is sent as raw bytes, so its field order and packing are the wire format.
  add_at(due_ms, reinterpret_cast<const unsigned char*>(&f), FRAME_SIZE);
}

void pelco_d_control::stop_moving() { queue_frame(0, CMD_STOP, 0, 0); }

void pelco_d_control::start_moving(int command2, int pan_speed, int tilt_speed, int duration_ms) {
  queue_frame(0, command2, pan_speed ? pan_speed : DEFAULT_SPEED, tilt_speed ? tilt_speed : DEFAULT_SPEED);
  if (duration_ms > 0) {
    std::printf("%s.%d wait %d ms\n\r ", __FUNCTION__, __LINE__, duration_ms);
    int64_t base;
    {
      std::lock_guard<std::mutex> lk(queue_mutex_);
      // The duration counts from when the start frame can go out: at clock 1000 with a last due
      // time of 4000, a 500 ms move stops at 4500. The lock must end before queue_frame(), which
      // takes the same mutex.
      base = std::max(clock_(), last_due_ms_);
    }
    queue_frame(base + duration_ms, CMD_STOP, 0, 0);
  }
}

void pelco_d_control::reset() {
  // The tilt move takes over the due time of the pan's stop frame, so the two run one after the
  // other although this method returns at once.
  start_moving(PAN_RIGHT, 0, 0, HOME_PAN_MS);
  start_moving(TILT_UP, 0, 0, HOME_TILT_MS);
}

void pelco_d_control::control_pelco_d_cmd(int action, int command2, int pan_speed, int tilt_speed) {
  switch (action) {
    case 0: stop_moving(); break;
    case 1: start_moving(command2, pan_speed, tilt_speed, 0); break;
    case 2: reset(); break;
    default: break;
  }
}

void pelco_d_control::pelcod_set_preset(int command2, int preset) { queue_frame(0, command2, 0, preset); }

void pelco_d_control::set_abs_position(unsigned char command2, float fraction, int scale) {
  // Negated so that NaN, for which every comparison is false, also becomes 0.
  if (!(fraction >= 0.0f)) fraction = 0.0f;  // NaN as well
  if (fraction > 1.0f) fraction = 1.0f;
  // Adding 0.5 rounds to the nearest step. With a scale of 1000, a fraction of 0.5 gives 500, or
  // 0x01F4, sent as 0x01 and 0xF4. The scale must fit in 16 bits.
  const unsigned value = static_cast<unsigned>(static_cast<float>(scale) * fraction + 0.5f);
  queue_frame(0, command2, (value >> 8) & 0xFF, value & 0xFF);
}

void pelco_d_control::pelcod_set_pan(float fraction) { set_abs_position(SET_PAN, fraction, PAN_SCALE); }
void pelco_d_control::pelcod_set_tilt(float fraction) { set_abs_position(SET_TILT, fraction, TILT_SCALE); }

size_t pelco_d_control::queued() {
  std::lock_guard<std::mutex> lk(queue_mutex_);
  return queue_.size();
}
