// Status, quality, data rates and the network scan of the cellular module.
#include <cmath>
#include <cstdio>
#include <vector>

#include "merid_links/merid_modem.h"
#include "cellular/modem_parse.h"
#include "cellular/modem_power.h"
#include "cellular/radio_quality.h"
#include "merid_cfg/merid_cfg.h"
#include "merid_cfg/merid_cfg_groups.h"
#include "net_utils.h"
#include "systemlog.h"

using namespace cellular;

namespace {

// Quality codes of cell_status_t.
constexpr int kQualityNoSim = 255;
// These codes share the field with the 0 to 100 score of getInfo() and lie above it, so the two
// cannot be confused.
constexpr int kQualityNotRunning = 256;
constexpr int kQualityDisconnected = 257;
constexpr int kQualityStarting = 258;
constexpr int kQualityNotDetected = 259;

// Takes the size from the array itself. A longer text is cut and still terminated: "Unknown" in a
// 4-byte field becomes "Unk".
template <size_t N>
void put(char (&dst)[N], const std::string& src) {
  std::snprintf(dst, N, "%s", src.c_str());
}

// Turns KiB per second into Kibit per second with two decimals, so 12.5 gives "100.00". Negative
// values and NaN fail the comparison and print as "0.00".
template <size_t N>
void put_rate(char (&dst)[N], double kib_per_s) {
  const double kbit = kib_per_s * 8;
  std::snprintf(dst, N, "%.2f", kbit > 0 ? kbit : 0.0);
}

// Cuts toward zero, so -95.7 becomes -95. A missing value becomes 0.
int truncated(const std::optional<double>& v) { return v ? static_cast<int>(std::trunc(*v)) : 0; }

}  // namespace

// Returns a copy made under the lock, so its fields belong together and can be read at leisure.
MeridModemImp::LinkValues MeridModemImp::link() {
  std::lock_guard<std::mutex> lk(m_link_mu);
  return m_link;
}

// Both rates are read under one lock and so come from the same sample.
void MeridModemImp::rates(double& rx, double& tx) {
  std::lock_guard<std::mutex> lk(m_link_mu);
  rx = m_rx_rate;
  tx = m_tx_rate;
}

// The emptied address, IMEI and IMSI make updateStatus() fetch them again on its next connected
// pass. Quality score and data rates are not touched.
void MeridModemImp::clearCellValues() {
  std::lock_guard<std::mutex> lk(m_link_mu);
  m_link.net_type.clear();
  m_link.operator_name.clear();
  m_link.imei.clear();
  m_link.imsi.clear();
  m_link.band.clear();
  m_link.cell_id.clear();
  m_link.ip.clear();
  m_link.rssi = m_link.rsrp = m_link.rsrq = 0;
}

// Returns -1 only when the GSTATUS query fails; a disconnected network is a 0 with is_connected at
// 0. In both cases the stored link values stay as they were. Each AT command runs without
// m_link_mu, which is taken just to read or store values, so getInfo() does not wait for the
// module.
int MeridModemImp::updateStatus(int& is_connected) {
  is_connected = 0;
  std::string gstatus;
  if (setATCommand("AT!GSTATUS?", gstatus, "GSTATUS") != 0) {
    std::printf("%s.%d Not Connected *************\n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  if (isNetworkDisconnected(gstatus)) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d GSTATUS is_connected(%d)", __FUNCTION__, __LINE__, 0);
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d resp[%s]", __FUNCTION__, __LINE__, gstatus.c_str());
    return 0;
  }
  is_connected = 1;
  bool need_ip;
  {
    std::lock_guard<std::mutex> lk(m_link_mu);
    need_ip = m_link.ip.empty();
  }
  // The address is looked up only while none is stored, not on each pass.
  if (need_ip) {
    const std::string ip = findIPAddress();
    std::lock_guard<std::mutex> lk(m_link_mu);
    m_link.ip = ip;
  }
  std::string cesq, lteinfo;
  if (setATCommand("AT+CESQ", cesq, "CESQ") != 0) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d AT+CESQ cmd failed\n\r", __FUNCTION__, __LINE__);
    // An answer left by a failed command must not reach the quality calculation.
    cesq.clear();
  }
  if (setATCommand("AT!LTEINFO?", lteinfo, "LTEINFO") != 0) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d AT!LTEINFO? cmd failed\n\r", __FUNCTION__, __LINE__);
    lteinfo.clear();
  }
  // Without a CESQ answer the default-constructed values are used. A missing LTEINFO answer only
  // leaves that input empty.
  const RadioQuality q = cesq.empty() ? RadioQuality{} : compute_quality(gstatus, cesq, lteinfo);
  m_quality = static_cast<int32_t>(std::trunc(q.score));
  bool need_imei, need_imsi;
  {
    std::lock_guard<std::mutex> lk(m_link_mu);
    m_link.band = q.band ? *q.band : "Unknown";
    m_link.rsrp = truncated(q.rsrp_dbm);
    m_link.rsrq = truncated(q.rsrq_db);
    m_link.rssi = truncated(q.rssi_dbm);
    m_link.cell_id = q.cell_id_hex ? *q.cell_id_hex : "Unknown";
    // The identity numbers are asked for until a usable one is stored; an "N/A" counts as not yet
    // known.
    need_imei = m_link.imei.empty() || m_link.imei.find("N/A") != std::string::npos;
    need_imsi = m_link.imsi.empty() || m_link.imsi.find("N/A") != std::string::npos;
  }
  std::string a;
  if (need_imei && setATCommand("AT+CGSN", a, "CGSN") == 0) {
    const std::string imei = extractIMEI(a);
    std::lock_guard<std::mutex> lk(m_link_mu);
    m_link.imei = imei;
  }
  // Emptied between commands so that no text of the previous answer is left for the next parser.
  a.clear();
  if (need_imsi && setATCommand("AT+CIMI", a, "CIMI") == 0) {
    const std::string imsi = extractIMSI(a);
    std::lock_guard<std::mutex> lk(m_link_mu);
    m_link.imsi = imsi;
  }
  a.clear();
  if (setATCommand("AT+COPS?", a, "COPS") == 0) {
    std::string net_type, op;
    // Network type and operator are replaced together, and only after a successful parse;
    // otherwise the last ones remain.
    if (extractCellNetworkType(a, net_type, op) == 0) {
      std::lock_guard<std::mutex> lk(m_link_mu);
      m_link.net_type = net_type;
      m_link.operator_name = op;
    }
  }
  return 0;
}

// Reports from stored values and sends no command to the module. When it is not running, has no
// SIM or is in one of the unconnected states below, only quality is written and the other fields
// of out keep what the caller put there. The result is 0 in every case.
int MeridModemImp::getInfo(cell_status_t& out) {
  if (!m_is_running.load()) {
    out.quality = kQualityNotRunning;
    return 0;
  }
  const int status = m_status.load();
  const int quality = m_quality.load();
  if (status == MODEM_STATUS_NO_SIM || quality == kQualityNoSim) {
    out.quality = kQualityNoSim;
    return 0;
  }
  // The comma operator stores the code first and then yields 0 as the return value.
  if (status == MODEM_STATUS_DISCONNECTED) return out.quality = kQualityDisconnected, 0;
  if (status == MODEM_STATUS_STARTING) return out.quality = kQualityStarting, 0;
  if (status == MODEM_STATUS_NOT_DETECTED) return out.quality = kQualityNotDetected, 0;
  // A score outside 0 to 100 is reported as 0, so it cannot be taken for one of the codes above.
  out.quality = quality >= 0 && quality <= 100 ? quality : 0;
  const LinkValues v = link();
  double rx = 0, tx = 0;
  rates(rx, tx);
  out.rssi = v.rssi;
  out.rsrp = v.rsrp;
  out.rsrq = v.rsrq;
  put_rate(out.tx_rate, tx);
  put_rate(out.rx_rate, rx);
  put(out.ip, v.ip);
  put(out.net_type, v.net_type);
  put(out.cell_hex, v.cell_id);
  put(out.operator_name, v.operator_name);
  put(out.imei, v.imei);
  put(out.imsi, v.imsi);
  put(out.band, v.band);
  return 0;
}

// mismatch is a sum: 1 for a network type other than the configured one, 2 for bands other than
// the selected ones, 3 for both. It stays 0 unless the module is connected.
int MeridModemImp::getStatus(int& status, int& mismatch) {
  mismatch = 0;
  status = m_status.load();
  if (status != MODEM_STATUS_CONNECTED) return 0;
  const int type = m_type.load();
  if (m_cfg) {
    auto g = m_cfg->guard();
    CfgItem* item = nullptr;
    auto* c = m_cfg->getCFGGroupPTR("cellular", item) == 0 ? dynamic_cast<cellularCfg*>(item) : nullptr;
    // A configuration group that cannot be read counts as no mismatch.
    if (c && c->select_cel_net != type) mismatch += 1;
  }
  if (m_is_select_bands.load()) {
    // Held until the comparison is done, so the selection cannot change while the bands are read.
    std::lock_guard<std::mutex> lk(m_selected_mu);
    if (!m_selected_bands.empty()) {
      uint64_t want_gw = 0, want_lte = 0, gw = 0, lte = 0;
      getRequestMask(m_selected_bands, want_gw, want_lte);
      // If the module's bands cannot be read, nothing is added to mismatch.
      if (getActualBands(gw, lte) == 0) {
        bool differ = false;
        // The network type decides which masks count: 0 compares both, 3 only the LTE mask, 1 and
        // 2 only the other one. With type 3, a differing gw is ignored.
        if (type == 0) differ = gw != want_gw || lte != want_lte;
        else if (type == 3) differ = lte != want_lte;
        else if (type == 1 || type == 2) differ = gw != want_gw;
        if (differ) mismatch += 2;
      }
    }
  }
  return 0;
}

// Derives the rates from the growth of the byte counters between two calls. The first call only
// stores a baseline. If either counter cannot be read, the old rates and baseline stay, so the
// next sample covers the longer interval.
void MeridModemImp::updateRate() {
  unsigned long long rx = 0, tx = 0;
  if (!read_rx_bytes(kCellIf, rx)) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d %s read rx_bytes failed\n\r", __FUNCTION__, __LINE__, kCellIf);
    return;
  }
  if (!read_tx_bytes(kCellIf, tx)) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d %s read tx_bytes failed\n\r", __FUNCTION__, __LINE__, kCellIf);
    return;
  }
  const uint32_t now = merid_clock().mono_ms();
  std::lock_guard<std::mutex> lk(m_link_mu);
  if (!m_rate_first) {
    m_prev_rx = rx;
    m_prev_tx = tx;
    m_prev_ms = now;
    m_rate_first = true;
    return;
  }
  // Seconds since the baseline. With 1,024,000 more bytes in 2 seconds the rate below is 500 KiB
  // per second, which getInfo() shows as "4000.00".
  const double d = static_cast<double>(now - m_prev_ms) / 1000.0;
  // Prevents a division by zero. The baseline is kept, so these bytes count in the next sample.
  if (d <= 0) return;
  // A counter below the stored one (the interface was restarted) gives no
  // rate for this sample, only a new baseline.
  m_rx_rate = rx >= m_prev_rx ? static_cast<double>(rx - m_prev_rx) / d / 1024.0 : 0.0;
  m_tx_rate = tx >= m_prev_tx ? static_cast<double>(tx - m_prev_tx) / d / 1024.0 : 0.0;
  m_prev_rx = rx;
  m_prev_tx = tx;
  m_prev_ms = now;
}

// ---- network scan ----------------------------------------------------------

int MeridModemImp::searchNetworks() {
  std::vector<char> out(kToolOutputMax);
  const int ret = set_system_cmd({"qmicli", "-d", qmi_device(), "--nas-network-scan"}, out.data(),
                                 static_cast<int>(out.size()));
  // After a failed command the buffer is made an empty text, so no partial output is printed or
  // parsed.
  if (ret != 0) out[0] = 0;
  std::fprintf(stderr, "%s.%d resp[%s]\n\r", __FUNCTION__, __LINE__, out.data());
  std::vector<Network> list;
  const int n = initNetworkList(out.data(), list);
  // The scan and the parsing are done before the lock, so a reader waits only for the list to be
  // moved in.
  std::lock_guard<std::mutex> lk(m_scan_mu);
  m_networks = std::move(list);
  return n;
}

// idx is both input and output. The entry at idx supplies an id, and the entry at that id is the
// one returned: if entry 2 holds id 0, entry 0 is returned and idx becomes 0. An index or id out
// of range gives -1 and leaves the outputs unchanged.
int MeridModemImp::getNetworkInfoByIndex(int& idx, std::string& name, int& current_serving, int& preferred,
                                         int& generation) {
  std::lock_guard<std::mutex> lk(m_scan_mu);
  const int size = static_cast<int>(m_networks.size());
  if (idx < 0 || idx >= size) return -1;
  const int id = m_networks[static_cast<size_t>(idx)].id;
  if (id < 0 || id >= size) return -1;
  // A reference into the shared list, valid only while m_scan_mu is held; a new scan replaces the
  // list.
  const Network& e = m_networks[static_cast<size_t>(id)];
  idx = id;
  name = e.name;
  current_serving = e.current_serving;
  preferred = e.preferred;
  generation = e.generation;
  std::printf("%s.%d  net_id(%d) cel_net_name(%s) status(%d) generation(%d)\n\r", __FUNCTION__, __LINE__, idx,
              e.name, preferred, generation);
  return 0;
}
