/*
 * Runs a GPS receiver from power-up to power-down and keeps a KML track file beside it. start
 * powers the receiver and launches the reader thread, which collects serial bytes until the line
 * falls quiet, queues a copy of the burst for get_rawdata and parses the same bytes into the
 * record that get_info copies out. Three mutexes guard separate things: the FIFO pointer with its
 * user count, the last fix, and the KML file. The serial settings are read when the reader begins,
 * so they have to be set before start.
 */
#include "devices/gps.h"

#include <pthread.h>

#include <cstring>
#include <vector>

#include "gpio_leds.h"
#include "oslite.h"
#include "systemlog.h"
#include "uart.h"
#include "unit_paths.h"
#include "os_thread.h"

using namespace gpsrx;

char g_kml_description[256] = "kml recording";

gps::gps() = default;

// The reader is joined before the members it uses go away, and an open track still gets its
// closing tags.
gps::~gps() {
  stop();
  if (is_recording()) stop_recording();
}

void gps::start() {
  if (thread_.joinable()) {
    if (running_) return;
    thread_.join();
  }
  {
    std::lock_guard<std::mutex> lk(fifo_mutex_);
    if (!fifo_) fifo_ = block_FifoNew();
  }
  configure_gpio(POWER_GPIO, "out", 1, "write");
  running_ = true;
  thread_ = OS_StartThread("gps", [this] {
    pthread_setname_np(pthread_self(), "gps_reader");
    try {
      reader();
    } catch (...) {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d gps reader ended by an exception\n\r", __FUNCTION__, __LINE__);
    }
  });
}

void gps::stop() {
  running_ = false;
  const bool had_thread = thread_.joinable();
  if (had_thread) thread_.join();
  block_fifo_t* f = nullptr;
  {
    // Taking fifo_ away under the lock keeps new get_rawdata calls out. Those already counted
    // still hold the old pointer, so they are woken, and the FIFO is released only after the count
    // has dropped to zero.
    std::unique_lock<std::mutex> lk(fifo_mutex_);
    f = fifo_;
    fifo_ = nullptr;
    if (f) {
      block_FifoWake(f);
      fifo_cv_.wait(lk, [this, f] {
        if (fifo_users_ > 0) block_FifoWake(f);
        return fifo_users_ == 0;
      });
    }
  }
  if (f) block_FifoRelease(f);
  // Power is switched off only when there was a reader to join, so a second stop, such as the one
  // in the destructor, leaves the GPIO alone.
  if (had_thread) configure_gpio(POWER_GPIO, "out", 0, "write");
}

int gps::get_info(GPSData& out) {
  std::lock_guard<std::mutex> lk(data_mutex_);
  out = data_;
  return 0;
}

block_t* gps::get_rawdata(int timeout, int& len) {
  block_fifo_t* f;
  {
    std::lock_guard<std::mutex> lk(fifo_mutex_);
    if (!fifo_ || !running_) return nullptr;
    f = fifo_;
    // Counted under the same lock that stop uses to take the pointer away; this keeps the FIFO
    // alive during the wait below, which must run unlocked because the reader needs this mutex to
    // queue a burst.
    ++fifo_users_;
  }
  block_t* b = block_FifoGetTimeout(f, timeout);
  {
    std::lock_guard<std::mutex> lk(fifo_mutex_);
    --fifo_users_;
  }
  fifo_cv_.notify_all();
  // len is written only when a burst is returned; on null it keeps the caller's value.
  if (b) len = b->i_buffer;
  return b;
}

void gps::reader() {
  {
    std::lock_guard<std::mutex> lk(data_mutex_);
    // A restarted receiver begins with an empty record, so get_info does not report the fix of an
    // earlier run.
    data_ = GPSData{};
  }
  uart_params_t p{};
  p.index = 0;
  std::snprintf(p.device, sizeof p.device, "%s", device.c_str());
  p.speed = speed;
  p.data_bits = data_bits;
  p.parity = parity;
  p.stop_bits = 1;
  p.flow_control = flow_control;

  void* rd = nullptr;
  void* wr = nullptr;
  std::vector<unsigned char> buf(8192);
  bool collecting = false;
  int len = 0;
  uint32_t last_data = 0;
  bool wr_failed = false;

  while (running_) {
    if (!rd) {
      rd = Uart_Open_Params(&p);
      if (!rd) {
        // Waits about one second before the next attempt, in 10 ms slices so that stop does not
        // have to sit out the whole pause.
        for (int i = 0; i < 100 && running_; ++i) OS_MSleep(10);
        continue;
      }
      systemlog_print(SYSTEMLOG_INFO, "%s.%d open gps uart success\n\r", __FUNCTION__, __LINE__);
    }
    if (!wr) {
      // Tried again on every pass; reported once until it opens.
      wr = Uart_Open_Params(&p);
      if (!wr && !wr_failed) {
        systemlog_print(SYSTEMLOG_ERROR, "%s.%d open gps uart failed\n\r", __FUNCTION__, __LINE__);
        std::printf("%s.%d open gps uart fail\n", __FUNCTION__, __LINE__);
      }
      wr_failed = !wr;
    }
    // A request made before the write handle is open stays pending and goes out on the first pass
    // that has one.
    if (power_down_ && wr) {
      std::printf("%s.%d UBX-RXM-PMREQ command\n\r", __FUNCTION__, __LINE__);
      UART_writeBuf(wr, UBX_PMREQ, sizeof UBX_PMREQ);
      power_down_ = false;
    }
    if (!collecting) {
      collecting = true;
      len = 0;
      last_data = 0;
      continue;
    }
    const int r = UART_isHaveChar(rd);
    if (r > 0) {
      last_data = OS_GetKHClock();
      // The read is limited to the room left below BURST_MAX, not to the larger buffer. With 1000
      // bytes collected, at most 24 more are taken.
      const int n = UART_readBuf(rd, buf.data() + len, BURST_MAX - len);
      if (n > 0) len += n;
    } else {
      if (r < 0) std::printf("%s.%d ret(%d)\n\r", __FUNCTION__, __LINE__, r);
      OS_MSleep(1);
    }
    // A burst ends when it is full or when the line has been silent for longer than the gap. With
    // a gap of 100 ms and the last data at 5000, it closes once the clock reads 5101.
    if (len > 0 && (len >= BURST_MAX || OS_GetKHClock() - last_data > static_cast<uint32_t>(burst_gap_ms))) {
      {
        std::lock_guard<std::mutex> lk(fifo_mutex_);
        // With four bursts waiting, the new one is not queued, so a slow or absent recorder cannot
        // make memory grow; the fix below is still updated from it.
        if (fifo_ && block_FifoCount(fifo_) < RAW_QUEUE_MAX) {
          block_t* b = block_Alloc(len);
          if (b) {
            std::memcpy(b->p_buffer, buf.data(), static_cast<size_t>(len));
            b->i_buffer = len;
            block_FifoPut(fifo_, b);
          }
        }
      }
      const std::string text(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(len));
      {
        // Parsing happens under the lock, so get_info never copies a half-updated fix.
        std::lock_guard<std::mutex> lk(data_mutex_);
        gps_parseNMEA(text, data_);
      }
      collecting = false;
    }
  }
  if (rd) UART_Close(rd);
  if (wr) UART_Close(wr);
}

// ---------------------------------------------------------------- KML track

int gps::start_recording(const char* path, int interval) {
  std::lock_guard<std::mutex> lk(kml_mutex_);
  // A second start keeps the open file and its interval; the new path and interval are ignored.
  if (kml_) return 0;
  if (!path) return -1;
  FILE* f = std::fopen(unit_path(path).c_str(), "w");
  if (!f) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d cannot create %s\n\r", __FUNCTION__, __LINE__, path);
    return -1;
  }
  // The description is text of ours, but keep it well-formed XML whatever it holds.
  std::string desc;
  for (const char* c = g_kml_description; *c; ++c) {
    switch (*c) {
      case '<': desc += "&lt;"; break;
      case '>': desc += "&gt;"; break;
      case '&': desc += "&amp;"; break;
      default: desc += *c; break;
    }
  }
  std::fprintf(f,
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<kml xmlns=\"http://www.opengis.net/kml/2.2\">\n"
               "  <Document>\n"
               "    <name>VEXA-Path</name>\n"
               "    <description>%s</description>\n"
               "    <Style id=\"yellowLineGreenPoly\">\n"
               "      <LineStyle>\n"
               "        <color>7f00ffff</color>\n"
               "        <width>4</width>\n"
               "      </LineStyle>\n"
               "      <PolyStyle>\n"
               "        <color>7f00ff00</color>\n"
               "      </PolyStyle>\n"
               "    </Style>\n"
               "    <Placemark>\n"
               "      <name>Path Playback</name>\n"
               "      <description>Replay Path</description>\n"
               "      <styleUrl>#yellowLineGreenPoly</styleUrl>\n"
               "      <LineString>\n"
               "        <extrude>1</extrude>\n"
               "        <tessellate>1</tessellate>\n"
               "        <altitudeMode>absolute</altitudeMode>\n"
               "        <coordinates>\n",
               desc.c_str());
  std::fflush(f);
  kml_ = f;
  kml_interval_ = interval;
  return 0;
}

int gps::stop_recording() {
  FILE* f;
  {
    std::lock_guard<std::mutex> lk(kml_mutex_);
    f = kml_;
    // Once the pointer is taken, is_recording answers 0 and the file belongs to this call alone,
    // so the pause and the closing tags need no lock.
    kml_ = nullptr;
  }
  if (!f) return 0;
  OS_MSleep(100);
  std::fprintf(f,
               "        </coordinates>\n"
               "      </LineString>\n"
               "    </Placemark>\n"
               "  </Document>\n"
               "</kml>\n");
  std::fclose(f);
  return 0;
}

int gps::is_recording() {
  std::lock_guard<std::mutex> lk(kml_mutex_);
  return kml_ ? 1 : 0;
}
