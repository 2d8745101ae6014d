/*
 * Keeps the latest GPS fix and records it as a GPX track. A poll thread reads the receiver,
 * converts positions to decimal degrees and publishes each reading under fix_mu_; status calls and
 * the record thread work on copies of it. The record thread writes header, points and footer to a
 * plain file or, with encryption on, sends them as UDP datagrams to a loopback port whose number,
 * track path and key path are handed to the media library. start() must come before startRecord(),
 * and stop() ends recording before polling.
 */
#include "merid/merid_gps.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "media_binding.h"
#include "merid/merid_manager.h"
#include "merid_cfg/merid_cfg.h"
#include "merid_cfg/merid_cfg_groups.h"
#include "merid_helpers.h"
#include "os_thread.h"
#include "socket_layer.h"
#include "systemlog.h"
#include "uart.h"
#include "unit_paths.h"
#include "vexa_control.h"

namespace merid_gps {

namespace {

using merid_detail::group;

constexpr uint32_t kLoopback = 0x7F000001;
// Wait between asking the library to stop encrypting and closing the stream and socket.
constexpr int kEncryptStopWaitMs = 1000;

// Thread bodies run inside this, so an exception ends that one thread with a line on stderr. No
// flag is reset here: the thread must still be joined as usual.
template <class F>
void guarded(const char* name, F&& f) {
  try {
    f();
  } catch (...) {
    std::fprintf(stderr, "%s.%d thread ended by an exception\n\r", name, __LINE__);
  }
}

// A speed code of the "gps" group in bit/s; a code outside the table is taken as bit/s.
int speed_of(int code) {
  if (code >= 0 && code < UART_SPEED_CODES_A) return UART_SPEED_TABLE_A[code];
  return code;
}

// A key file name from the network may only name a file of the key folder.
bool key_name_ok(const std::string& name) {
  // With no slash and not being a dot entry, the name cannot lead the joined path out of the key
  // folder.
  return name.find('/') == std::string::npos && name != "." && name != "..";
}

std::string fixed6(double v) {
  char b[64];
  std::snprintf(b, sizeof b, "%.6f", v);
  return b;
}

}  // namespace

// Degrees and minutes packed as ddmm.mmmm become decimal degrees: 4807.038 gives whole 48, leaves
// 7.038 minutes, and 48 + 7.038 / 60 is 48.1173. trunc, unlike floor, treats negative input the
// same way, so -4807.038 gives -48.1173.
double convertDMMToDecimal(double value) {
  const double whole = std::trunc(value / 100);
  return whole + (value - whole * 100) / 60;
}

// Leaves gpx, trk and trkseg open; the document is well formed only once gpx_footer() has followed
// the points.
std::string gpx_header() {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n") +
         "<gpx version=\"1.1\" creator=\"GPS Logger\" xmlns=\"" + GPX_NS + "\">\n" +
         "  <trk>\n"
         "    <name>GPS Track</name>\n"
         "    <trkseg>\n";
}

// The time stamp comes from the clock value passed in, not from the date fields of the fix. South
// and west turn negative here, so 48.1173 with 'S' is written as -48.117300.
std::string gpx_point(const fix_t& f, time_t now) {
  struct tm t{};
  gmtime_r(&now, &t);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &t);
  const double lat = f.ns == 'S' ? -f.latitude : f.latitude;
  const double lon = f.ew == 'W' ? -f.longitude : f.longitude;
  return "      <trkpt lat=\"" + fixed6(lat) + "\" lon=\"" + fixed6(lon) + "\">\n" +
         "        <ele>" + fixed6(f.altitude) + "</ele>\n" +
         "        <time>" + when + "</time>\n" +
         "        <extensions>\n" +
         "          <sat>" + std::to_string(f.satellites) + "</sat>\n" +
         "          <speed>" + fixed6(f.speed) + "</speed>\n" +
         "        </extensions>\n" +
         "      </trkpt>\n";
}

std::string gpx_footer() { return "    </trkseg>\n  </trk>\n</gpx>\n"; }

// UTC name with a resolution of one second; time 0 gives D1970_01_01T00_00_00.gpx. Empty when
// gmtime_r cannot convert the time, which startRecord() reports as 4.
std::string track_name(time_t now) {
  struct tm t{};
  if (!gmtime_r(&now, &t)) return {};
  char name[64];
  std::snprintf(name, sizeof name, "D%04d_%02d_%02dT%02d_%02d_%02d.gpx", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec);
  return name;
}

MeridGPS::MeridGPS(MeridManager* manager) : manager_(manager) {
  if (manager) settings = manager->m_cfg;
}

// Both threads capture this, so they have to be joined before the members go away.
MeridGPS::~MeridGPS() { stop(); }

// A second call while running changes nothing. The port parameters are set before the receiver
// starts, and the waker is reset before the thread can sleep on it, so that an earlier stop() does
// not end the first sleep.
int MeridGPS::start() {
  if (started.load()) return 0;
  fix_state = 1;
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d start gps\n\r", __FUNCTION__, __LINE__);
  initGPS();
  receiver.start();
  polling = 1;
  poll_waker_.reset();
  poll_thread_ = OS_StartThread("merid_gps_poll", [this] { guarded("getInfo", [this] { getInfo(); }); });
  started = 1;
  return 0;
}

// The order matters: the track gets its footer while fix_ still holds the last reading, then the
// poll thread is joined, and only then are fix_ cleared and the receiver stopped. Otherwise a
// zeroed point could be recorded, or the poll thread could refill fix_.
int MeridGPS::stop() {
  std::fprintf(stderr, "%s.%d stop gps.\n\r", __FUNCTION__, __LINE__);
  if (record_thread_.joinable()) stopRecord();
  polling = 0;
  started = 0;
  // Clearing the flag alone would leave the join waiting for the rest of a poll interval.
  poll_waker_.stop();
  if (poll_thread_.joinable()) poll_thread_.join();
  uint8_t flag;
  {
    std::lock_guard<std::mutex> lk(fix_mu_);
    flag = fix_.fix;
    fix_ = fix_t{};
  }
  receiver.stop();
  fix_state = 0;
  std::fprintf(stderr, "%s.%d stop gps.isValid(%d)\n\r", __FUNCTION__, __LINE__, flag);
  return 0;
}

// fix is the running state, not the receiver's own value: 0 stopped, 1 running without a fix,
// higher with one. Year counts from 1900 and month from 0, so 124, 0, 5 at 9:07 reads "2024-01-05
// : 09:07".
int MeridGPS::getStatus(double& lon, double& lat, double& alt, double& speed, int& satellites, int& fix,
                        std::string& time) {
  const fix_t f = fix_copy();
  lon = f.longitude;
  lat = f.latitude;
  alt = f.altitude;
  speed = f.speed;
  satellites = f.satellites;
  fix = fix_state.load();
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d : %02d:%02d", f.year + 1900, f.month + 1, f.day, f.hour, f.minute);
  time = text;
  return 0;
}

// Copying under the lock keeps readers from mixing fields of two readings.
fix_t MeridGPS::fix_copy() {
  std::lock_guard<std::mutex> lk(fix_mu_);
  return fix_;
}

void MeridGPS::initGPS() {
  int sampling = 0, flow = 0, baud = 0;
  std::string device;
  bool ok = false;
  if (settings) {
    auto g = settings->guard();
    if (auto* p = group<gpsCfg>(settings, "gps")) {
      // Device and speed follow the running application and replace whatever the group held; both
      // are saved before use.
      const bool kolvet = manager_ && manager_->currApplication() == MERID_APP_ID_KOLVET;
      p->device = kolvet ? "/dev/ttyUSB1" : "/dev/ttymxc0";
      p->baud_rate = kolvet ? SPEED_CODE_USB : SPEED_CODE_MXC;
      p->write();
      settings->save();
      device = p->device;
      baud = p->baud_rate;
      flow = p->flow_control;
      sampling = p->sampling_rate;
      ok = true;
    }
  }
  // Without the group the receiver settings and both intervals keep their earlier values.
  if (!ok) {
    std::printf("%s.%d get GPS config params failed\n\r", __FUNCTION__, __LINE__);
    return;
  }
  receiver.device = device;
  receiver.speed = speed_of(baud);
  receiver.flow_control = flow;
  receiver.data_bits = 8;
  receiver.parity = 0;
  // Raises small, zero or negative sampling rates to the minimum, so the poll loop cannot spin.
  poll_interval_ms = sampling < POLL_MIN_MS ? POLL_MIN_MS : sampling;
  record_interval_ms = RECORD_INTERVAL_MS;
}

void MeridGPS::getInfo() {
  const merid_clock_t& clock = merid_clock();
  while (polling.load()) {
    GPSData d{};
    receiver.get_info(d);
    fix_t f;
    f.altitude = d.altitude;
    f.latitude = convertDMMToDecimal(d.latitude);
    // Any letter other than 'S' counts as north, and below any other than 'W' as east, so an unset
    // letter leaves the coordinate's sign alone in gpx_point().
    f.ns = d.north_south == 'S' ? 'S' : 'N';
    f.longitude = convertDMMToDecimal(d.longitude);
    f.ew = d.east_west == 'W' ? 'W' : 'E';
    f.satellites = d.satellites_in_use;
    f.year = d.year;
    f.month = d.month;
    f.day = d.day;
    f.hour = d.hour;
    f.minute = d.minute;
    f.second = d.second;
    f.fix = d.fix;
    f.speed = d.speed;
    {
      std::lock_guard<std::mutex> lk(fix_mu_);
      fix_ = f;
    }
    // Shifted by one so that 0 stays free for "stopped": a receiver value of 0 becomes 1.
    fix_state = d.fix + 1;
    if (poll_interval_ms > 0 && !clock.sleep(poll_waker_, poll_interval_ms)) break;
  }
}

// Returns -1 when GPS is not started, 4 without a file name, 7 without a storage device. 0 means
// only that the thread was launched; opening the track happens there, and a failure is just
// logged.
int MeridGPS::startRecord() {
  if (!started.load()) {
    std::printf("%s.%d gps in disabled\n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  const std::string name = track_name(merid_clock().wall());
  if (name.empty()) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d  can't create record name \n\r", __FUNCTION__, __LINE__);
    std::printf("%s.%d error create GPS filename\n\r", __FUNCTION__, __LINE__);
    return 4;
  }
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d GPS Recorded file name[%s]\n\r", __FUNCTION__, __LINE__, name.c_str());
  char device[8] = {};
  const int rc = manager_ ? manager_->getDeviceName(device) : -1;
  if (rc != 0) {
    std::printf("%s.%d: get_device_name ret(%d)\n\r", __FUNCTION__, __LINE__, rc);
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d  No device was found\n\r", __FUNCTION__, __LINE__);
    return 7;
  }
  // A name filling all eight bytes would otherwise have no terminating zero.
  device[sizeof device - 1] = 0;
  // One record thread: a running (or failed) track is ended first.
  if (record_thread_.joinable()) stopRecord();
  const std::string dir = std::string(device) + "/gps";
  const std::string real_dir = unit_path(dir);
  struct stat st{};
  if (::stat(real_dir.c_str(), &st) != 0) {
    if (::mkdir(real_dir.c_str(), 0755) != 0)
      std::fprintf(stderr, "%s.%d mkdir: %s\n\r", __FUNCTION__, __LINE__, std::strerror(errno));
    else
      ::chmod(real_dir.c_str(), 0755);  // whatever the process's mask
  }
  track_path = dir + "/" + name;
  // Path and flag must be set before the thread starts: it reads both, and a zero flag would end
  // the track after its header.
  recording = 1;
  record_waker_.reset();
  record_thread_ =
      OS_StartThread("merid_gps_rec", [this] { guarded("recordGPSData", [this] { recordGPSData(); }); });
  return 0;
}

// Returns only after the thread has written the footer; an encrypted track adds the stop wait.
// Without a thread it does nothing harmful and returns 0.
int MeridGPS::stopRecord() {
  recording = 0;
  record_waker_.stop();
  if (record_thread_.joinable()) record_thread_.join();
  return 0;
}

void MeridGPS::recordGPSData() {
  int encrypt = 0;
  std::string key;
  bool have_key = false;
  if (settings) {
    auto g = settings->guard();
    if (auto* r = group<recordCfg>(settings, "record")) encrypt = r->enable_encrypt_record;
    if (auto* k = group<publicKeyCfg>(settings, "publickey")) {
      key = k->file_name;
      have_key = true;
    }
  }
  // The key group must exist even for a plain track, but its file name is checked only when it
  // will be used.
  if (!have_key || (encrypt && !key_name_ok(key))) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d get public key params from cfg failed\n\r", __FUNCTION__,
                    __LINE__);
    return;
  }
  // The library opens both paths as given: they go to it as this system
  // sees them.
  const std::string real_track = unit_path(track_path);
  const std::string real_key = unit_path(std::string(KEY_DIR) + "/" + key);
  encrypt_file_params_t ep{};
  // A field of N bytes holds N - 1 characters and the zero, hence >=. A cut path would name
  // another file.
  if (encrypt && (real_track.size() >= sizeof ep.enc_fn || real_key.size() >= sizeof ep.enc_pubkey_path)) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d track or key path too long: %s %s\n\r", __FUNCTION__, __LINE__,
                    real_track.c_str(), real_key.c_str());
    return;
  }
  ep.port = TRACK_PORT;
  std::snprintf(ep.enc_fn, sizeof ep.enc_fn, "%s", real_track.c_str());
  std::snprintf(ep.enc_pubkey_path, sizeof ep.enc_pubkey_path, "%s", real_key.c_str());
  ep.buffer_size = TRACK_DATAGRAM_MAX;
  ep.file_type = TRACK_FILE_TYPE;

  const merid_clock_t& clock = merid_clock();
  const vexaapi_t* api = g_board_media.api;
  int sock = -1, stream = 0;
  bool opened = false;
  FILE* file = nullptr;
  if (encrypt) {
    sock = Socket_UDPSocket();
    if (api) {
      const int n = api->GetStreamCount ? api->GetStreamCount() : 0;
      // Takes the first stream the library already has; one is opened only if there is none, and
      // opened marks that it must be closed here.
      for (int i = 0; i < n && stream == 0; ++i) stream = api->GetStreamByIndex(i);
      if (stream == 0) {
        stream_open_params_t op{VEXA_STREAM_LIVE, STREAM_PARAM};
        int id = 0;
        if (api->StreamOpen(&op, &id) == 0 && id != 0) {
          stream = id;
          opened = true;
        }
      }
    }
    // Also covers a missing api, so the calls through it below need no check of their own.
    if (stream == 0) {
      systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d MeridGPS::recordGPSData Fail to Open Mux(%d)  \n\r",
                      __FUNCTION__, __LINE__, STREAM_PARAM);
      if (sock >= 0) Socket_Close(sock);
      return;
    }
    api->Control(stream, LIVE_CTRL_ENCRYPT_START, &ep);
  } else {
    file = std::fopen(real_track.c_str(), "wb");
    if (!file) {
      systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d open faile %s \n\r", __FUNCTION__, __LINE__, track_path.c_str());
      return;
    }
  }
  // Plain: false after a short write (the file is closed and the track ends).
  auto put = [&](const std::string& text, const char* what, const char* size_name) {
    if (encrypt) {
      if (sock >= 0) Socket_SendTo(sock, text.data(), static_cast<int>(text.size()), kLoopback, TRACK_PORT);
      return true;
    }
    const size_t n = std::fwrite(text.data(), 1, text.size(), file);
    // Flushing each piece brings a full disk to light at once and keeps earlier points out of the
    // process's buffer if it dies.
    if (n == text.size() && std::fflush(file) == 0) return true;
    std::perror("fwrite failed");
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d write %s fail written(%d) != %s.size(%d) \n\r", "recordGPSData",
                    __LINE__, what, static_cast<int>(n), size_name, static_cast<int>(text.size()));
    std::fclose(file);
    file = nullptr;
    return false;
  };
  // Early returns after put() happen only for a plain track, where put() has already closed the
  // file; the encrypted branch always returns true, so its stream and socket still reach the
  // cleanup below.
  if (!put(gpx_header(), "header", "header")) return;
  while (recording.load()) {
    if (!put(gpx_point(fix_copy(), clock.wall()), "data", "point")) return;
    if (!clock.sleep(record_waker_, record_interval_ms)) break;
  }
  if (encrypt) {
    put(gpx_footer(), "footer", "footer");
    api->Control(stream, LIVE_CTRL_ENCRYPT_STOP);
    // A fresh waker is needed because stopRecord() has already stopped record_waker_, which would
    // cut this wait short.
    MeridWaker pause;
    clock.sleep(pause, kEncryptStopWaitMs);
    if (opened) api->StreamClose(stream);
    if (sock >= 0) Socket_Close(sock);
  } else {
    if (put(gpx_footer(), "footer", "footer")) std::fclose(file);
  }
}

}  // namespace merid_gps
