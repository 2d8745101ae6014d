// Device glue of the board core: GPS receiver, Pelco-D head, DEF STAN 00-82
// source binding and the link-quality table.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "block.h"
#include "cfg_side_records.h"
#include "devices/gps.h"
#include "devices/pelco_d.h"
#include "imp_internal.h"
#include "oslite.h"
#include "qbrx_imp.h"
#include "vexa_control.h"

using imp::api;
using imp::rec;

namespace {
constexpr const char* PELCO_DEVICE = "/dev/ttymxc2";
// The longest wait for one GPS burst. gps_get_raw_data and gps_push_raw_burst hold dev_mu_ during
// it, so other GPS calls can be delayed by as much.
constexpr int RAW_WAIT_MS = 1000;
constexpr int QUALITY_ROWS = 6;
constexpr int QUALITY_TABLES = 2;
// How far a value must exceed the current row's upper bound before a higher row is taken; this
// keeps a value near a threshold from switching back and forth.
constexpr int QUALITY_UP_MARGIN = 3;

// Pelco-D command bits by direction 0..5 (left, right, up, down, zoom in, zoom out).
static const int kPelcoBits[] = {0x04, 0x02, 0x08, 0x10, 0x20, 0x40};

// One NMEA value (ddmm.mmmm) as degrees, minutes and seconds of its magnitude.
void split_nmea(double v, int& deg, int& min, double& sec) {
  // Works on the magnitude, since the sign is turned into a letter elsewhere. 12345.75 gives 123
  // degrees and 45 minutes, and the fraction 0.75 becomes 45 seconds.
  const double a = std::fabs(v);
  const long i = static_cast<long>(a);
  deg = static_cast<int>(i / 100);
  min = static_cast<int>(i % 100);
  // The fraction is cut to five decimals before scaling, so the seconds stay below 60: 0.99999
  // gives 59.9994.
  sec = static_cast<double>(static_cast<long>((a - static_cast<double>(i)) * 100000.0)) / 100000.0 * 60.0;
}

void time_text(const struct tm& t, char* out) {
  // strftime returns 0 when the text does not fit and leaves the buffer undefined, so it is made
  // an empty string. The caller's buffer must hold GPS_TIME_TEXT bytes.
  if (strftime(out, GPS_TIME_TEXT, "%d-%B-%Y %H:%M:%S", &t) == 0) out[0] = 0;
}
}  // namespace

// Takes signed ddmm.mmmm values, and the sign picks the hemisphere letter; zero counts as N and E.
// 5130.25 and -12345.75 give "51 30 15.00000 N 123 45 45.00000 W ".
int get_cordinate_gps_string(double latitude, double longitude, int /*form*/, char* text) {
  int ld, lm, gd, gm;
  double ls, gs;
  split_nmea(latitude, ld, lm, ls);
  split_nmea(longitude, gd, gm, gs);
  snprintf(text, GPS_COORD_TEXT, "%02d %02d %.5f %c %03d %02d %.5f %c ", ld, lm, ls, latitude < 0 ? 'S' : 'N', gd, gm,
           gs, longitude < 0 ? 'W' : 'E');
  return 0;
}

int get_gps_speed_string(double value, int /*form*/, char* text) {
  snprintf(text, GPS_SPEED_TEXT, "%f KT ", value);
  return 0;
}

// The discovery is started in each case, while the head and the receiver need their record to be
// present and switched on.
void qbrx_imp::start_devices() {
  stan0082_discover_.start();
  auto* pelco = rec<pelco_d>(SLOT_pelco_d);
  if (pelco && pelco->enabled != 0) pelcoD_start();
  auto* g = rec<gps_device>(SLOT_gps_device);
  if (g && g->state != 0) gps_start();
}

void qbrx_imp::stop_devices() {
  stan0082_discover_.stop();
  gps_stop();
  std::lock_guard<std::mutex> lk(pelco_mu_);
  if (pelco_) {
    pelco_->stop();
    delete pelco_;
    pelco_ = nullptr;
  }
}

// Creates the receiver once; a second call keeps the running one, so changed settings take effect
// only after gps_stop.
int qbrx_imp::gps_start() {
  std::lock_guard<std::mutex> lk(dev_mu_);
  if (gps_) return 0;
  gps_ = new gps();
  // The receiver takes the serial settings of gps_device as they are stored.
  if (auto* cfg = rec<gps_device>(SLOT_gps_device)) {
    gps_->device = cfg->uart;
    gps_->speed = cfg->speed;
    gps_->data_bits = cfg->data_size;
    gps_->parity = cfg->parity;
    gps_->flow_control = cfg->flow_control;
    // A delay of 0 or less keeps the receiver's own default gap.
    if (cfg->delay > 0) gps_->burst_gap_ms = cfg->delay;
  }
  systemlog_print(SYSTEMLOG_INFO, "%s.%d GPS receiver on %s\n\r", __FUNCTION__, __LINE__, gps_->device.c_str());
  gps_->start();
  return 0;
}

// The pointer is taken out under the lock and the receiver is stopped outside it, so other GPS
// calls find no receiver at once and need not wait for the stop. No call can still be using it,
// because each use happens under dev_mu_.
int qbrx_imp::gps_stop() {
  gps* g = nullptr;
  {
    std::lock_guard<std::mutex> lk(dev_mu_);
    g = gps_;
    gps_ = nullptr;
  }
  if (!g) return 0;
  g->stop();
  delete g;
  return 0;
}

// Returns -1 and leaves data untouched when no receiver runs, so callers should clear it first, as
// get_gps_status does.
int qbrx_imp::gps_get_info(GPSData& data) {
  std::lock_guard<std::mutex> lk(dev_mu_);
  if (!gps_ || !gps_->is_running()) return -1;
  gps_->get_info(data);
  return 0;
}

// Fetches one burst. When none arrives in time it returns 0 and leaves size as it was, so the
// caller should set size to 0 first. The buffer must have room for a whole burst; with a null
// buffer only the length is reported.
int qbrx_imp::gps_get_raw_data(void* buffer, int& size) {
  std::lock_guard<std::mutex> lk(dev_mu_);
  if (!gps_ || !gps_->is_running()) return -1;
  int len = 0;
  block_t* b = gps_->get_rawdata(RAW_WAIT_MS, len);
  if (!b) return 0;
  if (buffer) memcpy(buffer, b->p_buffer, static_cast<size_t>(len));
  size = len;
  b->pf_release(b);
  return 0;
}

// Sends one burst to the muxes in user_mask that have an open stream; mask 0x5 means mux 0 and mux
// 2. It returns -1 only when no receiver runs; a wait without a burst counts as success.
int qbrx_imp::gps_push_raw_burst(uint32_t user_mask) {
  block_t* b = nullptr;
  int len = 0;
  {
    std::lock_guard<std::mutex> lk(dev_mu_);
    if (!gps_ || !gps_->is_running()) return -1;
    // The block belongs to this function from here on, so the lock can be dropped before the
    // pushes and a gps_stop need not wait for them.
    b = gps_->get_rawdata(RAW_WAIT_MS, len);
  }
  if (!b) return 0;
  user_data_t r{};
  r.size = len;
  r.data = b->p_buffer;
  r.stream_id = QBRX_USER_DATA_GPS;
  r.pts = static_cast<int64_t>(OS_GetMHClock());
  for (int mux = 0; mux < QBRX_MUX_COUNT; ++mux) {
    const int id = m_mux[mux].load();
    if ((user_mask >> mux & 1u) && id && api() && api()->Control) api()->Control(id, LIVE_CTRL_USER_DATA, &r);
  }
  // Control 112 copies the burst.
  b->pf_release(b);
  return 0;
}

void qbrx_imp::tx_gps_info_task(int source) {
  // Runs on the GPS data source's thread while any mux uses the source; each
  // turn waits for one burst of the receiver (at most about a second).
  while (const uint32_t users = imp::data_source_users(source)) {
    if (gps_push_raw_burst(users) < 0) OS_MSleep(100);  // no receiver runs (yet)
  }
}

int qbrx_imp::get_gps_status(int& fix, int& satellites, char* local_time, char* gps_time, char* speed,
                             char* coordinates) {
  satellites = 0;
  local_time[0] = gps_time[0] = speed[0] = coordinates[0] = 0;
  // Cleared first, so a failed gps_get_info reads as fix 0: the function then returns 0 with empty
  // texts and no satellites.
  GPSData d{};
  (void)gps_get_info(d);
  fix = d.fix;
  if (!fix) return 0;
  struct tm t {};
  t.tm_year = d.year;
  t.tm_mon = d.month;
  t.tm_mday = d.day;
  t.tm_hour = d.hour;
  t.tm_min = d.minute;
  t.tm_sec = d.second;
  time_text(t, gps_time);
  const time_t now = time(nullptr);
  struct tm lt {};
  localtime_r(&now, &lt);
  time_text(lt, local_time);
  satellites = d.satellites_in_use;
  // The fix holds unsigned ddmm values and the hemisphere letters.
  const double lat = d.north_south == 'S' ? -std::fabs(d.latitude) : std::fabs(d.latitude);
  const double lon = d.east_west == 'W' ? -std::fabs(d.longitude) : std::fabs(d.longitude);
  get_cordinate_gps_string(lat, lon, 0, coordinates);
  // The receiver reports knots; the text says knots.
  get_gps_speed_string(d.speed, 0, speed);
  return 0;
}

// Opens the head once and keeps it. Without a record it uses 9600 baud and address 1.
int qbrx_imp::pelcoD_start() {
  std::lock_guard<std::mutex> lk(pelco_mu_);
  if (pelco_) return 0;
  pelco_ = new pelco_d_control();
  auto* cfg = rec<pelco_d>(SLOT_pelco_d);
  pelco_->start(PELCO_DEVICE, cfg ? cfg->uart_speed : 9600, cfg ? cfg->address : 1);
  return 0;
}

int qbrx_imp::pelcoD_control(int action, int direction) {
  std::lock_guard<std::mutex> lk(pelco_mu_);
  if (!pelco_) return -1;
  // A direction outside 0 to 5 sends the action with no direction bit set; direction 2 gives 0x08.
  const int bits = direction >= 0 && direction < static_cast<int>(sizeof kPelcoBits / sizeof kPelcoBits[0])
                       ? kPelcoBits[direction]
                       : 0;
  pelco_->control_pelco_d_cmd(action, bits, 0, 0);
  return 0;
}

int qbrx_imp::update_stan0082_list() {
  printf("%s.%d update stan list...\n\r", __FUNCTION__, __LINE__);
  return 0;
}

int qbrx_imp::get_stan0082_list_count() {
  std::vector<stan_params_t> list;
  stan0082_discover_.get_stan_list(list);
  return static_cast<int>(list.size());
}

// Takes its own copy of the list, which may have changed since get_stan0082_list_count. An index
// that is no longer there gives -1 and leaves name alone.
int qbrx_imp::get_stan0082_list_idx(int index, std::string& name) {
  std::vector<stan_params_t> list;
  stan0082_discover_.get_stan_list(list);
  if (index < 0 || index >= static_cast<int>(list.size())) return -1;
  name = list[index].name;
  return 0;
}

// Returns the source bound to a mux and repairs the binding on the way: a stored name that is not
// in the list is replaced by the first listed source, and that choice is saved. Reading can
// therefore write the configuration.
int qbrx_imp::get_stan0082_mux_cam(int mux, std::string& name) {
  if (mux < 0 || mux >= QBRX_MUX_COUNT) return -1;
  std::vector<stan_params_t> list;
  stan0082_discover_.get_stan_list(list);
  auto* r = rec<src_stan_cam>(SLOT_src_stan_cam + mux);
  name = r ? r->src_cam_name : std::string();
  for (const auto& e : list)
    if (name == e.name) return 0;
  // With nothing discovered the caller gets an empty name, but the stored binding is kept and
  // matches again once its source is back.
  if (list.empty()) {
    name.clear();
    printf("%s.%d cam[%s]\n\r", __FUNCTION__, __LINE__, name.c_str());
    return 0;
  }
  name = list.front().name;
  set_stan0082_mux_cam(mux, name);
  printf("%s.%d cam[%s]\n\r", __FUNCTION__, __LINE__, name.c_str());
  return 0;
}

// Stores the name without comparing it to the discovered list, so a source that is absent at the
// moment can be bound too.
int qbrx_imp::set_stan0082_mux_cam(int mux, std::string name) {
  if (mux < 0 || mux >= QBRX_MUX_COUNT) return -1;
  printf("%s.%d cam[%s]\n\r", __FUNCTION__, __LINE__, name.c_str());
  auto* r = rec<src_stan_cam>(SLOT_src_stan_cam + mux);
  if (!r) return -1;
  r->src_cam_name = name;
  r->Write();
  return 0;
}

// Picks the row of a quality table for a measured value, with hysteresis around the row in use.
// The thresholds of the rows have to rise; a threshold of 0 or less ends the table.
int qbrx_imp::get_current_qualty(int table, int value, int current, int& index) {
  if (!ex_qbrx_cfg) {
    printf("%s.%d ex_qbrx_cfg doesn't exsit\n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  if (table < 0 || table >= QUALITY_TABLES) return -1;
  int T[QUALITY_ROWS];
  for (int r = 0; r < QUALITY_ROWS; ++r) {
    auto* row = rec<mh_encoding_quality>(SLOT_mh_encoding_quality + table * QUALITY_ROWS + r);
    T[r] = row ? row->snr : 0;
  }
  int c = 0;
  // c becomes the last row whose threshold the value reaches. With 5, 10, 15, 20, 25, 30 and value
  // 17 that is row 2; below 5 it stays row 0.
  for (int r = 0; r < QUALITY_ROWS && T[r] > 0 && T[r] <= value; ++r) c = r;
  // Without a valid current row there is nothing to hold on to, so the computed row is taken
  // directly.
  if (current < 0 || current >= QUALITY_ROWS || c == current) {
    index = c;
    return 0;
  }
  const int lower = current == 0 ? 0 : T[current];
  const int upper = current == QUALITY_ROWS - 1 ? T[current] : T[current + 1] - 1;
  // With those thresholds and current row 1 the upper bound is 14: 17 keeps row 1, and 18 moves to
  // row 2. Going down has no margin, so from row 2 a value of 14 falls to row 1 at once.
  if (upper < value)
    index = value > upper + QUALITY_UP_MARGIN ? c : current;
  else
    index = lower > value ? c : current;
  return 0;
}

int qbrx_imp::set_sim_snr(int value) {
  fprintf(stderr, "%s.%d sim_snr(%d)\n\r", __FUNCTION__, __LINE__, value);
  return 0;
}
