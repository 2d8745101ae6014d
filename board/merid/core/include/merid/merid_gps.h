// The GPS unit of the Merid editions: it polls the serial receiver (class
// gps) at the "gps" group's sampling rate, keeps the last fix in decimal
// degrees and records a GPX 1.1 track, as a file under "<device>/gps" or, when
// recordings are encrypted, as datagrams to the media library's encrypted
// writer on 127.0.0.1:44334 (Control 153/154).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "devices/gps.h"
#include "merid/merid_clock.h"
#include "merid/merid_neighbours.h"

class MeridCFG;

namespace merid_gps {

constexpr int TRACK_PORT = 44334;
constexpr int TRACK_DATAGRAM_MAX = 1024;  // the largest datagram the library takes
constexpr int TRACK_FILE_TYPE = 1;        // a GPS track
constexpr int RECORD_INTERVAL_MS = 1000;
constexpr int POLL_MIN_MS = 100;          // lower bound of the sampling rate
constexpr int STREAM_PARAM = 8;           // live stream opened for the encrypted track
constexpr const char* KEY_DIR = "/management/enryption_files";
constexpr const char* GPX_NS = "http://www.topografix.com/GPX/1/1";
// Serial speed codes of the "gps" group (the control protocol's table A).
constexpr int SPEED_CODE_MXC = 2;  // "/dev/ttymxc0"
constexpr int SPEED_CODE_USB = 6;  // "/dev/ttyUSB1" (Kolvet)

// The last fix, degrees without sign plus hemispheres.
struct fix_t {
  double altitude = 0, latitude = 0;
  char ns = 'N';
  double longitude = 0;
  char ew = 'E';
  int satellites = 0, year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  uint8_t fix = 0;
  double speed = 0;
};

// NMEA ddmm.mmmm to degrees.
double convertDMMToDecimal(double value);
// The track's text pieces.
std::string gpx_header();
std::string gpx_point(const fix_t& f, time_t now);
std::string gpx_footer();
// "D%04d_%02d_%02dT%02d_%02d_%02d.gpx" of a UTC time; empty when it cannot be converted.
std::string track_name(time_t t);

class MeridGPS : public ::MeridGPS {
 public:
  explicit MeridGPS(MeridManager* manager);
  ~MeridGPS() override;
  MeridGPS(const MeridGPS&) = delete;
  MeridGPS& operator=(const MeridGPS&) = delete;

  int start() override;
  int stop() override;
  int isActive() override { return started.load(); }
  int getStatus(double& lon, double& lat, double& alt, double& speed, int& satellites, int& fix,
                std::string& time) override;
  // 0 started; -1 not started; 4 no file name; 7 no device.
  int startRecord() override;
  int stopRecord() override;
  int isRecording() override { return recording.load(); }

  MeridCFG* settings = nullptr;
  gps receiver;
  std::atomic<int> recording{0};
  std::atomic<int> polling{0};
  std::atomic<int> started{0};
  std::atomic<int> fix_state{0};
  std::string track_path;
  int poll_interval_ms = 0;
  int record_interval_ms = RECORD_INTERVAL_MS;

 private:
  void initGPS();
  void getInfo();
  void recordGPSData();
  fix_t fix_copy();

  MeridManager* manager_;
  std::thread poll_thread_, record_thread_;
  MeridWaker poll_waker_, record_waker_;
  std::mutex fix_mu_;
  fix_t fix_;
};

}  // namespace merid_gps
