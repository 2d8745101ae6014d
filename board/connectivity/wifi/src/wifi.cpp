// The Wi-Fi manager: requests, the manager thread, adapter detection and the
// network scan. The start sequences are in wifi_bringup.cpp.
#include "wifi/wifi.h"

#include <unistd.h>

#include <cstdio>
#include <exception>

#include "cmd_runner.h"
#include "os_thread.h"
#include "systemlog.h"
#include "unit_paths.h"
#include "wifi_internal.h"

namespace {

// The adapter type last reported by a detection (a detection is logged once per change).
std::atomic<int> wifitype{WIFI_ADAPTER_NONE};

uint32_t now_ms() { return unit_clock().mono_ms(); }

// Milliseconds since mark on the 32-bit clock (differences unsigned).
uint32_t since(uint32_t mark) { return now_ms() - mark; }

}  // namespace

int wifi_run(const std::vector<std::string>& argv) {
  cmdr_opts o;
  o.flags = CMDR_QUIET;
  return cmdr_run(argv, o);
}

wifi::wifi() = default;

wifi::~wifi() { disable(); }

bool wifi::sleep_ms(int ms) { return unit_clock().sleep(m_waker, ms); }

void wifi::enable() {
  if (m_enabled.exchange(1) != 0) return;
  m_waker.reset();
  m_run = 1;
  // No adapter until the thread's first detection finds one (the thread's
  // first step says the same; set here, a caller that asks at once never
  // sees the idle state of an adapter nobody has looked for).
  m_status = WIFI_STATUS_NO_ADAPTER;
  m_thread = OS_StartThread("wifi_manage", [this] {
    try {
      manageWiFi2();
    } catch (const std::exception& e) {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d wifi manager ended: %s\n\r", __FUNCTION__, __LINE__, e.what());
    } catch (...) {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d wifi manager ended\n\r", __FUNCTION__, __LINE__);
    }
  });
}

wifi& wifi::disable() {
  if (m_enabled.load() != 0) {
    term();
    m_enabled = 0;
  }
  return *this;
}

void wifi::term() {
  stop();
  m_run = 0;
  m_waker.stop();
  if (m_thread.joinable()) m_thread.join();
  wifi_run({"ip", "link", "set", "wlan0", "down"});
}

int64_t wifi::stop() {
  m_is_active = 0;
  return stopWiFi();
}

void wifi::store_common(int mode, const std::string& ip, const std::string& mask, const std::string& gateway) {
  m_params.ip = ip;
  m_params.mask = mask;
  m_params.gateway = gateway;
  m_mode = mode;
}

void wifi::store_hotspot(const std::string& ssid, const std::string& pass, const std::string& mask,
                         const std::string& range_min, const std::string& range_max) {
  m_params.hs_ssid = ssid;
  // No open hotspot: an empty passphrase keeps the one of the previous
  // hotspot request (none: the start fails).
  if (!pass.empty()) m_params.hs_pass = pass;
  m_params.dhcp_netmask = mask;
  m_params.range_min = range_min;
  m_params.range_max = range_max;
  const size_t dot = range_min.rfind('.');
  if (dot != std::string::npos) {
    m_params.dhcp_router = range_min.substr(0, dot) + ".1";
    m_params.dhcp_subnet = range_min.substr(0, dot) + ".0";
  }
}

int wifi::start2(int mode, const std::string& ip, const std::string& mask, const std::string& gateway,
                 const std::string& ssid, const std::string& pass, const std::string& range_min,
                 const std::string& range_max) {
  std::lock_guard<std::mutex> lk(m_param_lock);
  store_common(mode, ip, mask, gateway);
  systemlog_print(SYSTEMLOG_INFO, "%s.%d mode(%d) ip[%s] mask[%s] gateway[%s] ssid[%s] range[%s - %s]\n\r",
                  __FUNCTION__, __LINE__, mode, ip.c_str(), mask.c_str(), gateway.c_str(), ssid.c_str(),
                  range_min.c_str(), range_max.c_str());
  if (mode == WIFI_MODE_CLIENT_DHCP || mode == WIFI_MODE_CLIENT_STATIC) {
    m_params.client_ssid = ssid;
    m_params.client_pass = pass;
    if (ssid.empty()) return -1;
    m_status = WIFI_STATUS_REQUESTED;
    m_is_active = 1;
    m_action = WIFI_ACTION_CLIENT;
  } else if (mode == WIFI_MODE_HOTSPOT) {
    store_hotspot(ssid, pass, mask, range_min, range_max);
    m_status = WIFI_STATUS_REQUESTED;
    m_is_active = 1;
    m_action = WIFI_ACTION_HOTSPOT;
  } else {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d error mode(%d)\n\r", __FUNCTION__, __LINE__, mode);
  }
  return 0;
}

int64_t wifi::start(int mode, const std::string& ip, const std::string& mask, const std::string& gateway,
                    const std::string& ssid, const std::string& pass, const std::string& range_min,
                    const std::string& range_max) {
  {
    std::lock_guard<std::mutex> lk(m_param_lock);
    const int m = mode >= WIFI_MODE_HOTSPOT ? WIFI_MODE_HOTSPOT : mode;
    store_common(m, ip, mask, gateway);
    systemlog_print(SYSTEMLOG_INFO, "%s.%d mode(%d) ip[%s] mask[%s] gateway[%s] ssid[%s] range[%s - %s]\n\r",
                    __FUNCTION__, __LINE__, mode, ip.c_str(), mask.c_str(), gateway.c_str(), ssid.c_str(),
                    range_min.c_str(), range_max.c_str());
    if (m == WIFI_MODE_HOTSPOT) {
      store_hotspot(ssid, pass, mask, range_min, range_max);
    } else {
      m_params.client_ssid = ssid;
      m_params.client_pass = pass;
    }
  }
  stop();
  m_status = WIFI_STATUS_REQUESTED;
  m_is_active = 1;
  return 0;
}

int wifi::stop2() {
  {
    std::lock_guard<std::mutex> lk(m_param_lock);
    m_params.client_ssid.clear();
  }
  m_status = WIFI_STATUS_STOPPING;
  m_action = WIFI_ACTION_STOP;
  return 1;
}

int wifi::getStatus(int& status, std::string& ip, std::string& ssid) {
  std::lock_guard<std::mutex> lk(m_param_lock);
  status = m_status.load();
  ip.clear();
  ssid.clear();
  const bool client = m_mode.load() <= WIFI_MODE_CLIENT_STATIC;
  if (status == WIFI_STATUS_ACTIVE) {
    ip = m_address;
    if (client) ssid = m_params.client_ssid;
  } else if ((status == WIFI_STATUS_SEARCH || status == WIFI_STATUS_FAILED) && client) {
    ssid = m_params.client_ssid;
  }
  return 0;
}

std::string wifi::getIPAddress() {
  std::lock_guard<std::mutex> lk(m_param_lock);
  return m_address;
}

void wifi::set_address(const std::string& ip) {
  std::lock_guard<std::mutex> lk(m_param_lock);
  m_address = ip;
}

wifi::Params wifi::params() {
  std::lock_guard<std::mutex> lk(m_param_lock);
  return m_params;
}

// ---- adapter ----

int wifi::isUSBConnected(int& type) {
  type = WIFI_ADAPTER_NONE;
  std::string out;
  cmdr_opts o;
  o.flags = CMDR_CAPTURE | CMDR_DISCARD_ERR;
  o.out = &out;
  // The bus listing once, searched for each family's ids.
  if (cmdr_run({"lsusb"}, o) != 0) {
    std::printf("check USB failed\n\r");
    return 0;
  }
  if (out.size() > 65536) out.resize(65536);
  if (out.find("04b4") != std::string::npos) {
    type = WIFI_ADAPTER_BRCM;
    if (wifitype.load() != WIFI_ADAPTER_BRCM)
      systemlog_print(SYSTEMLOG_INFO, "%s.%d WiFi USB detect type BRC\n\r", __FUNCTION__, __LINE__);
  } else if (out.find("2357:0107") != std::string::npos) {
    type = WIFI_ADAPTER_REALTEK;
    if (wifitype.load() != WIFI_ADAPTER_REALTEK)
      systemlog_print(SYSTEMLOG_INFO, "%s.%d WiFi USB detect type REALTEC\n\r", __FUNCTION__, __LINE__);
  }
  wifitype = type;
  return type == WIFI_ADAPTER_NONE ? 0 : 1;
}

int wifi::loadDriver() {
  if (m_adapter_type.load() == WIFI_ADAPTER_BRCM) {
    if (wifi_run({"modprobe", "brcmfmac"}) != 0) std::fprintf(stderr, "load brcmfmac\n\r");
  } else if (m_adapter_type.load() == WIFI_ADAPTER_REALTEK) {
    if (wifi_run({"modprobe", "8192eu"}) != 0) std::fprintf(stderr, "load 8192eu\n\r");
  }
  return 0;
}

// ---- manager thread ----

void wifi::manageWiFi2() {
  m_status = WIFI_STATUS_NO_ADAPTER;
  std::printf("WiFi start!!!\n\r");
  int step = 0;
  uint32_t adapter_mark = now_ms() - 10000;
  uint32_t scan_mark = now_ms() - 1000;
  uint32_t scan_period = 1000;
  while (m_run.load()) {
    switch (step) {
      case 0: {
        int type = WIFI_ADAPTER_NONE;
        if (!isUSBConnected(type)) {
          m_status = WIFI_STATUS_NO_ADAPTER;
          break;
        }
        if (type == m_adapter_type.load()) {
          step = 2;
        } else {
          m_adapter_type = type;
          step = 1;
        }
        int was = WIFI_STATUS_NO_ADAPTER;
        m_status.compare_exchange_strong(was, WIFI_STATUS_IDLE);
        adapter_mark = now_ms();
        break;
      }
      case 1:
        systemlog_print(SYSTEMLOG_INFO, "%s.%d load WiFi driver\n\r", __FUNCTION__, __LINE__);
        std::fprintf(stderr, "load driver!!!\n\r");
        loadDriver();
        sleep_ms(1000);
        step = 2;
        break;
      case 2:
        wifi_run({"ip", "link", "set", "wlan0", "up"});
        step = 3;
        break;
      case 3:
        if (::access(unit_path("/sys/class/net/wlan0").c_str(), F_OK) == 0) {
          systemlog_print(SYSTEMLOG_INFO, "%s.%d WiFi is ready\n\r", __FUNCTION__, __LINE__);
          step = 4;
        }
        break;
      default: {
        if (since(adapter_mark) > 9999) {
          int type = WIFI_ADAPTER_NONE;
          if (!isUSBConnected(type)) {
            systemlog_print(SYSTEMLOG_ERROR, "%s.%d WiFi USB not detect\n\r", __FUNCTION__, __LINE__);
            std::printf("WiFi USB not detect!!\n\r");
            sleep_ms(100);
            step = 0;
            break;
          }
          adapter_mark = now_ms();
        }
        if (since(scan_mark) >= scan_period) {
          const bool ok = scanNetworks() == 0 && getScanWiFiNetworksCount() > 0;
          scan_period = ok ? 30000 : 2000;
          scan_mark = now_ms();
        }
        const int action = m_action.exchange(WIFI_ACTION_NONE);
        switch (action) {
          case WIFI_ACTION_NONE:
            break;
          case WIFI_ACTION_STOP:
            killWiFi();
            m_status = WIFI_STATUS_IDLE;
            break;
          case WIFI_ACTION_CLIENT:
            killWiFi();
            m_status = startWiFiClient() == -1 ? WIFI_STATUS_FAILED : WIFI_STATUS_ACTIVE;
            break;
          case WIFI_ACTION_HOTSPOT:
            killWiFi();
            m_status = startHotspot() == -1 ? WIFI_STATUS_FAILED : WIFI_STATUS_ACTIVE;
            break;
          default:
            systemlog_print(SYSTEMLOG_ERROR, "%s.%d bad wifi action(%d)\n\r", __FUNCTION__, __LINE__, action);
            break;
        }
        break;
      }
    }
    sleep_ms(100);
  }
}

// ---- scan ----

int wifi::scan_with_iw(const std::string& iface, std::vector<wifi_scan::Net>& nets, int& err) {
  err = 0;
  nets.clear();
  std::string out;
  cmdr_opts o;
  o.flags = CMDR_CAPTURE | CMDR_MERGE_ERR;
  o.out = &out;
  o.timeout_ms = 30000;
  if (cmdr_run({"iw", "dev", iface, "scan"}, o) < 0 && out.empty()) return -1;
  return wifi_scan::parse_iw_scan(out, nets, err);
}

int wifi::checkScanErr(int err) {
  std::printf("scan err(%d)\n\r", err);
  if (err == -100) wifi_run({"ip", "link", "set", "wlan0", "up"});
  return 0;
}

int wifi::scanNetworks() {
  std::vector<wifi_scan::Net> nets;
  int err = 0;
  if (scan_with_iw("wlan0", nets, err) < 0) {
    checkScanErr(err);
    if (!m_had_success.load() || since(m_last_success_ms.load()) > 5999) {
      if (m_is_success.exchange(0) == 1) {
        systemlog_print(SYSTEMLOG_ERROR, "%s.%d scan failed\n\r", __FUNCTION__, __LINE__);
        std::printf(" scan failed\n\r");
      }
      {
        std::lock_guard<std::mutex> lk(m_list_lock);
        m_list.clear();
        m_list_names.clear();
      }
      m_scan_status = -1;
    }
    return -1;
  }
  if (m_is_success.exchange(1) == 0) {
    std::printf(" scan successed\n\r");
    systemlog_print(SYSTEMLOG_INFO, "%s.%d scan successed\n\r", __FUNCTION__, __LINE__);
  }
  m_last_success_ms = now_ms();
  m_had_success = true;
  wifi_scan::dedupe_by_ssid_keep_best(nets);
  std::vector<wifi_net_t> list;
  std::vector<std::string> names;
  for (size_t i = 0; i < nets.size(); ++i) {
    wifi_net_t e;
    e.index = static_cast<int32_t>(i);
    e.secured = nets[i].secured ? 1 : 0;
    e.quality = wifi_scan::get_wifi_quality(nets[i].signal);
    e.status = 0;
    wifi_scan::copy_ssid_field(e.ssid, nets[i].ssid);
    list.push_back(e);
    names.push_back(nets[i].ssid);
  }
  {
    std::lock_guard<std::mutex> lk(m_list_lock);
    m_list = std::move(list);
    m_list_names = std::move(names);
  }
  m_scan_status = 0;
  return 0;
}

int wifi::getWiFiNetworksList(std::vector<wifi_net_t>& out) {
  const std::string client = params().client_ssid;
  std::lock_guard<std::mutex> lk(m_list_lock);
  out = m_list;
  // The client network is found by its whole name (an entry may hold a cut one).
  for (size_t i = 0; i < out.size(); ++i) out[i].status = m_list_names[i] == client ? m_status.load() : 0;
  return static_cast<int>(out.size());
}

int wifi::getScanWiFiNetworksCount() {
  std::lock_guard<std::mutex> lk(m_list_lock);
  std::printf("list count(%d)\n\r", static_cast<int>(m_list.size()));
  return static_cast<int>(m_list.size());
}
