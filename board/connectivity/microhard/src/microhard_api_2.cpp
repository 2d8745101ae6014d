#include "microhard/microhard_api_2.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cfg_side_records.h"
#include "qbrx_imp.h"
#include "qbxr_cfg.h"
#include "systemlog.h"

// The board core instance (null before it exists). It is defined by the
// program's start-up; programs without one (tests of the dispatcher) link
// without it and the radio link sees no board core.
extern qbrx_imp* m_qbrximp __attribute__((weak));

namespace {

qbrx_imp* board_core() { return &m_qbrximp != nullptr ? m_qbrximp : nullptr; }

std::mutex g_instance_mu;
microhard_api_2* g_instance = nullptr;
// Forgotten instances stay alive: a control call or task may still use one.
// The list itself is never destroyed, so they stay reachable to the end.
std::vector<microhard_api_2*>& retired() {
  static auto* r = new std::vector<microhard_api_2*>;
  return *r;
}

// Status-page keys in record order; the first "MAC" line only goes to text 1.
const char* const kStatusKeys[MH_STATUS_TEXTS] = {
    "MAC",          "Operation",       "Network",        "Bandwidth",        "Frequency",
    "Tx Power",     "Encryption",      "Tx Antenna",     "Rx Antenna",       "Receive Bytes",
    "Receive Packets", "Transmit Bytes", "Transmit Packets", "MAC Address",   "Tx Mod (MIMO)",
    "Rx Mod (MIMO)", "SNR",            "RSSI",           "Noise",
};
constexpr int kSnrText = 16;
constexpr int kStackBytes = 256 * 1024;

// Register numbers of the RF record's reads, with the number each failure
// names in the log.
struct rf_reg {
  int reg;
  int line;
};

int64_t now_ms() { return (int64_t)(OS_GetMHClock() / 1000u); }

}  // namespace

int microhard_split_status(const char* page, microhard_api_2::microhard_rf_status_t* st) {
  std::memset(st, 0, sizeof *st);
  const std::string text(page ? page : "");
  int entries = 0;
  bool mac_taken = false;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    const size_t sep = line.find(": ");
    if (sep == std::string::npos) {
      if (end == text.size()) break;
      continue;
    }
    const std::string key = line.substr(0, sep);
    const size_t vstart = sep + 2;
    const size_t vend = line.find(": ", vstart);
    std::string value = line.substr(vstart, vend == std::string::npos ? std::string::npos : vend - vstart);
    ++entries;
    if (value.size() >= 2) value.pop_back();
    for (int i = 0; i < MH_STATUS_TEXTS; ++i) {
      if (key.find(kStatusKeys[i]) == std::string::npos) continue;
      if (i == 0) {
        if (mac_taken) continue;
        mac_taken = true;
      }
      std::snprintf(st->text[i], MH_STATUS_TEXT, "%s", value.c_str());
      break;
    }
    if (end == text.size()) break;
  }
  st->valid = entries > 0 ? 1 : 0;
  return entries;
}

microhard_api_2* micrhrd_api2_enable(int mode) {
  std::lock_guard<std::mutex> g(g_instance_mu);
  if (mode == 1) {
    if (!g_instance) g_instance = new microhard_api_2;
    return g_instance;
  }
  if (mode == 0) {
    if (g_instance) retired().push_back(g_instance);
    g_instance = nullptr;
    return nullptr;
  }
  return g_instance;
}

microhard_api_2::connection_t::~connection_t() {
  telnet_term(telnet);
  if (api) mapi_close(api);
  OS_DeleteSemaphore(sem);
}

microhard_api_2::~microhard_api_2() { stop_streaming(); }

std::shared_ptr<microhard_api_2::connection_t> microhard_api_2::conn() {
  std::lock_guard<std::mutex> g(conn_mu_);
  return connection_;
}

int microhard_api_2::connect(microhard_connect_params_t& params) {
  auto c = std::make_shared<connection_t>();
  c->sem = OS_AllocSemaphore();
  OS_WaitSemaphore(c->sem);
  c->address = params.address;
  c->user = params.user;
  c->password = params.password;
  mapi_open_t o{MH_LOCAL_DEVICE, c->address.c_str(), c->user.c_str(), c->password.c_str()};
  c->api = mapi_open(&o);
  {
    std::lock_guard<std::mutex> g(conn_mu_);
    connection_ = c;  // an earlier record closes when its last user lets go
  }
  if (!c->api) {
    std::printf("%s.%d connected error\n\r", __FUNCTION__, __LINE__);
    OS_SetSemaphore(c->sem);
    return 0;
  }
  c->telnet = telnet_connect(c->address.c_str(), c->user.c_str(), c->password.c_str());
  if (c->telnet) {
    std::printf("%s.%d connected success!\n\r", __FUNCTION__, __LINE__);
  } else {
    std::printf("%s.%d connected error\n\r", __FUNCTION__, __LINE__);
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d telnet connect error\n\r", __FUNCTION__, __LINE__);
  }
  OS_SetSemaphore(c->sem);
  return c->telnet ? 1 : 0;
}

int microhard_api_2::write_reg(int reg, int value) {
  auto c = conn();
  if (!c || !c->api) return -1;
  return mapi_set_reg(c->api, MH_LOCAL_DEVICE, reg, (uint32_t)value, 4);
}

int microhard_api_2::write_reg(int reg, const void* data, int length) {
  auto c = conn();
  if (!c || !c->api) return -1;
  return mapi_set_reg(c->api, MH_LOCAL_DEVICE, reg, data, length);
}

int microhard_api_2::read_register(int reg, int& value) {
  auto c = conn();
  if (!c || !c->api) return -1;
  uint32_t w = (uint32_t)value;
  const int r = mapi_get_reg(c->api, MH_LOCAL_DEVICE, reg, w);
  value = (int)w;
  return r;
}

int microhard_api_2::read_register(int reg, void* data, int length) {
  auto c = conn();
  if (!c || !c->api) return -1;
  return mapi_get_reg(c->api, MH_LOCAL_DEVICE, reg, data, length);
}

int microhard_api_2::get_rf_params(microhard_rf_params_t* p) {
  if (!p) return 0;
  const rf_reg order[] = {{MAPI_REG_RADIO, 89}, {MAPI_REG_BAND, 91},  {MAPI_REG_FREQ, 93},
                          {MAPI_REG_TXPOWER, 95}, {MAPI_REG_DISTANCE, 97}, {MAPI_REG_MIMO, 99},
                          {MAPI_REG_VMODE, 103}, {MAPI_REG_VRATE, 105}};
  int32_t* fields[] = {&p->radio, &p->band, &p->frequency, &p->tx_power, &p->distance, nullptr, &p->video_mode,
                       &p->video_rate};
  int failed_line = 0;
  for (size_t i = 0; i < sizeof order / sizeof order[0] && !failed_line; ++i) {
    int v = 0;
    if (read_register(order[i].reg, v) < 0) {
      failed_line = order[i].line;
      break;
    }
    if (fields[i]) {
      *fields[i] = v;
    } else {
      p->mimo_first = v & 1;
      p->mimo_second = (v >> 8) & 1;
    }
  }
  if (!failed_line) {
    char id[MH_NETID_BYTES + 1] = {0};
    if (read_register(MAPI_REG_NETWORKID, id, MH_NETID_BYTES) < 0) {
      failed_line = 107;
    } else {
      std::memset(p->network_id, 0, sizeof p->network_id);
      std::memcpy(p->network_id, id, MH_NETID_BYTES);
    }
  }
  if (!failed_line) {
    p->valid = MH_RF_VALID;
    return MH_RF_READ;
  }
  systemlog_print(SYSTEMLOG_ERROR, "%s.%d fail read microhard registers failed\n\r", "get_rf_params", failed_line);
  if (p->valid == MH_RF_VALID) return MH_RF_READ;
  if (p->valid != 0) return 0;
  systemlog_print(SYSTEMLOG_DEBUG, "%s.%d busy\n\r", "get_rf_params", 119);
  return MH_RF_BUSY;
}

int microhard_api_2::set_rf_params(microhard_rf_params_t* p) {
  if (!p) return -1;
  write_reg(MAPI_REG_RADIO, p->radio);
  write_reg(MAPI_REG_BAND, p->band);
  write_reg(MAPI_REG_FREQ, p->frequency);
  write_reg(MAPI_REG_TXPOWER, p->tx_power);
  write_reg(MAPI_REG_DISTANCE, p->distance);
  write_reg(MAPI_REG_MIMO, (p->mimo_first & 1) | (p->mimo_second & 1) << 8);
  write_reg(MAPI_REG_VMODE, p->video_mode);
  write_reg(MAPI_REG_VRATE, p->video_rate);
  char id[MH_NETID_BYTES + 1] = {0};
  std::memcpy(id, p->network_id, MH_NETID_BYTES);
  write_reg(MAPI_REG_NETWORKID, id, MH_NETID_BYTES);
  return write_reg(MAPI_REG_SAVE, 0);
}

int microhard_api_2::get_status(microhard_rf_status_t* status) {
  if (!status) return -1;
  std::vector<char> page(MH_STATUS_PAGE, 0);
  const int r = read_register(MAPI_REG_STATUS, page.data(), MH_STATUS_PAGE);
  if (r < 0) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d fail get status ret = %d\n\r", __FUNCTION__, __LINE__, r);
    return r;
  }
  page.back() = 0;
  return microhard_split_status(page.data(), status) > 0 ? MH_RF_READ : 0;
}

void microhard_api_2::microhard_set_stream_status(enc_fast_params_t& params, int row, int channel) {
  std::lock_guard<std::mutex> g(stream_mu_);
  if (!stream_) stream_ = std::make_unique<stream_info_mh>();
  stream_->enc = params;
  stream_->row = row;
  stream_->channel = channel;
  stream_->valid = 1;
}

int microhard_api_2::microhard_get_stream_status(stream_info_mh& info, int channel) {
  qbrx_imp* core = board_core();
  if (!core || !core->is_streaming(channel)) return -1;
  std::lock_guard<std::mutex> g(stream_mu_);
  if (!stream_) return -1;
  info = *stream_;
  return 0;
}

int microhard_api_2::start_streaming(int channel) {
  std::lock_guard<std::mutex> g(task_mu_);
  {
    std::lock_guard<std::mutex> s(stream_mu_);
    if (!stream_) stream_ = std::make_unique<stream_info_mh>();
  }
  if (task_ && running_.load()) return 0;  // already running: leave it
  if (task_) {
    OS_TaskDelete(task_);
    task_ = 0;
  }
  running_ = 1;
  task_channel_ = channel;
  task_ = OS_TaskCreate(kStackBytes, "mh_dyn_enc", task_entry, 1, this);
  if (!task_) running_ = 0;
  return 0;
}

void microhard_api_2::stop_streaming() {
  std::lock_guard<std::mutex> g(task_mu_);
  if (!task_) return;
  running_ = 0;
  OS_TaskDelete(task_);  // joins
  task_ = 0;
}

void* microhard_api_2::task_entry(void* arg) {
  auto* self = static_cast<microhard_api_2*>(arg);
  try {
    self->task_loop(self->task_channel_);
  } catch (const std::exception& e) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d %s\n\r", __FUNCTION__, __LINE__, e.what());
  }
  return nullptr;
}

void microhard_api_2::task_loop(int channel) {
  int current = -1;
  int band = 0;
  std::string snr_text;
  while (running_.load()) {
    do {
      qbrx_imp* core = board_core();
      if (!core) break;
      int v = 0;
      if (core->is_streaming(channel) && read_register(MAPI_REG_BAND, v) >= 0) {
        band = v;
        core->microhard_band = v;
        if (band != 0 && band != 1) break;
      }
      microhard_rf_status_t st;
      if (get_status(&st) >= 0) snr_text = st.text[kSnrText];
      char* end = nullptr;
      long snr = std::strtol(snr_text.c_str(), &end, 10);
      if (end == snr_text.c_str()) snr = 0;
      int row = 0;
      if (core->get_current_qualty(band, (int)snr, current, row) == -1) break;
      if (row == current) break;
      auto* q = ex_qbrx_cfg ? ex_qbrx_cfg->at<mh_encoding_quality>(SLOT_mh_encoding_quality +
                                                                    band * MH_QUALITY_ROWS + row)
                            : nullptr;
      if (!q) break;
      write_reg(MAPI_REG_VRATEQ, q->tx_rate);
      core->set_dynamic_encoding(band, channel, row);
      enc_fast_params_t enc{};
      core->get_dynamic_encoding(channel, &enc);
      microhard_set_stream_status(enc, row, channel);
      current = row;
      std::printf(
          "%s.%d id: (%d)\n fps: (%d)\n snr: (%d)\n value:(%d)\n birate: (%d)\n res_div: (%f)\n tx_rate: (%d)\n "
          "bandwidth: (%d) \n\r",
          "set_mh_dynamik_encoding_task", __LINE__, q->row, q->fps, q->snr, q->value, q->bitrate, q->res_div,
          q->tx_rate, q->bandwidth);
    } while (false);
    // The pause, cut short by a stop.
    const int64_t until = now_ms() + task_pause_ms;
    while (running_.load() && now_ms() < until) OS_MSleep(10);
  }
}
