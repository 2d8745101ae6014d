// GPS receiver on a serial line: powered through GPIO 0, read by one thread
// that cuts the stream into bursts (one burst per fix, then a pause), queues
// each raw burst for a recorder and parses it into the last fix.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "block.h"
#include "devices/nmea.h"

namespace gpsrx {
constexpr int POWER_GPIO = 0;
constexpr int BURST_MAX = 1024;
constexpr int RAW_QUEUE_MAX = 4;
constexpr int DEFAULT_SPEED = 115200;
constexpr int DEFAULT_BURST_GAP_MS = 100;
// UBX-RXM-PMREQ: power the receiver down (class, id, length 8, payload, checksum).
constexpr unsigned char UBX_PMREQ[16] = {0xB5, 0x62, 0x02, 0x41, 0x08, 0x00, 0x00, 0x00,
                                         0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x4D, 0x35};
}  // namespace gpsrx

class gps {
 public:
  gps();
  ~gps();
  gps(const gps&) = delete;
  gps& operator=(const gps&) = delete;

  // Settings, set by the owner before start().
  std::string device;
  int speed = gpsrx::DEFAULT_SPEED;
  int flow_control = 0;
  int data_bits = 8;
  int parity = 0;
  int burst_gap_ms = gpsrx::DEFAULT_BURST_GAP_MS;

  // Makes the raw-burst FIFO, powers the receiver, starts the reader. A
  // running receiver is left as it is.
  void start();
  // Joins the reader, drops the queued bursts, powers the receiver off.
  void stop();
  int is_running() const { return running_ ? 1 : 0; }
  int get_info(GPSData& out);
  // The oldest raw burst (caller releases it), or null on time-out / not running.
  block_t* get_rawdata(int timeout, int& len);
  // Asks the reader to send the power-down request once.
  void fullStop() { power_down_ = true; }

  // KML track file (unit path). 0 also when one is open already; -1 when it
  // cannot be created.
  int start_recording(const char* path, int interval);
  int stop_recording();
  int is_recording();

 private:
  void reader();

  std::atomic<bool> running_{false};
  std::atomic<bool> power_down_{false};
  std::thread thread_;
  std::mutex fifo_mutex_;
  std::condition_variable fifo_cv_;
  block_fifo_t* fifo_ = nullptr;
  int fifo_users_ = 0;  // get_rawdata calls waiting on fifo_
  std::mutex data_mutex_;
  GPSData data_{};
  std::mutex kml_mutex_;
  FILE* kml_ = nullptr;
  int kml_interval_ = 0;
};

// The description written into new KML files (process-wide).
extern char g_kml_description[256];
