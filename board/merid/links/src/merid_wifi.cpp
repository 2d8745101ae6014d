/*
 * Connects the stored Wi-Fi settings to the wifi object that does the work. Starting copies the
 * "wifi" group out of the configuration store under its guard, picks hotspot or client values by
 * mode, and hands them over after the guard is released. The hotspot name is not taken from that
 * group but from a small text file, which is filled with a generated name on first use. The status
 * and scan calls pass straight through to the wifi object.
 */
#include "merid_links/merid_wifi.h"

#include <cstdio>
#include <fstream>
#include <random>

#include "merid/merid_manager.h"
#include "merid_cfg/merid_cfg.h"
#include "merid_cfg/merid_cfg_groups.h"
#include "systemlog.h"
#include "unit_clock.h"
#include "unit_paths.h"
#include "wifi/wifi_files.h"

namespace {
constexpr const char* kHotspotNameFile = "/management/hs_ssid.txt";
}

// A null manager is accepted: m_cfg is then null and start() fails with -1. m_cfg is built from
// m_manager, so m_manager has to be declared before it in the class.
MeridWiFiImp::MeridWiFiImp(void* manager)
    : m_manager(static_cast<MeridManager*>(manager)),
      m_cfg(m_manager ? m_manager->m_cfg : nullptr),
      m_wifi(std::make_unique<wifi>()) {}

MeridWiFiImp::~MeridWiFiImp() = default;

int MeridWiFiImp::enable(int on) {
  if (!m_wifi) return -1;
  if (on)
    m_wifi->enable();
  else
    m_wifi->disable();
  return 0;
}

int MeridWiFiImp::start() {
  if (!m_cfg) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d get wifi config params failed\n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  if (!m_wifi) {
    systemlog_event(SYSTEMLOG_MERID_ERROR, "%s.%d wifi handle not initialize\n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  int mode = 0;
  std::string ip, mask, gateway, ssid, pass, range_min, range_max;
  {
    // The guard covers the lookup and the copies into local strings, so no pointer into the group
    // is used once the block ends.
    auto lock = m_cfg->guard();
    CfgItem* item = nullptr;
    if (m_cfg->getCFGGroupPTR("wifi", item) != 0 || !item) {
      systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d get wifi config params failed\n\r", __FUNCTION__, __LINE__);
      return -1;
    }
    // A group stored under "wifi" with another type gives null here and ends in -1 instead of
    // being misread.
    auto* w = dynamic_cast<wifiCfg*>(item);
    if (!w) {
      systemlog_event(SYSTEMLOG_MERID_ERROR, "%s.%d wifi cfg not initialize\n\r", __FUNCTION__, __LINE__);
      return -1;
    }
    if (w->enable == 0) {
      std::printf("wifi is not enabled\n\r");
      return -1;
    }
    mode = w->mode;
    range_min = w->hotspot_range_min;
    range_max = w->hotspot_range_max;
    if (mode == WIFI_MODE_HOTSPOT) {
      ip = w->hotspot_ip;
      mask = w->hotspot_mask;
      gateway = w->hotspot_gateway;
      pass = w->hotspot_password;
    } else {
      ip = w->ip;
      mask = w->mask;
      gateway = w->gateway;
      ssid = w->ssid;
      pass = w->password;
    }
  }
  // The hotspot name file is read with the store unlocked.
  if (mode == WIFI_MODE_HOTSPOT) ssid = getHotspotSSID();
  return m_wifi->start2(mode, ip, mask, gateway, ssid, pass, range_min, range_max);
}

int MeridWiFiImp::stop() {
  if (!m_wifi) return -1;
  std::printf("------ wifi stop ------\n\r");
  return m_wifi->stop2();
}

int MeridWiFiImp::getStatus(int& status, std::string& ip, std::string& ssid) {
  return m_wifi ? m_wifi->getStatus(status, ip, ssid) : -1;
}

std::string MeridWiFiImp::getIPAddress() { return m_wifi ? m_wifi->getIPAddress() : std::string(); }

int MeridWiFiImp::getScanWiFiNetworksStatus() { return m_wifi ? m_wifi->m_scan_status.load() : -1; }

int MeridWiFiImp::getScanWiFiNetworksCount() { return m_wifi ? m_wifi->getScanWiFiNetworksCount() : -1; }

int MeridWiFiImp::getWiFiNetworksList(std::vector<wifi_net_t>& out) {
  return m_wifi ? m_wifi->getWiFiNetworksList(out) : -1;
}

int MeridWiFiImp::setHotspotSSID(const std::string& ssid) {
  if (!m_wifi) return -1;
  const std::string path = unit_path(kHotspotNameFile);
  if (wifi_write_file(kHotspotNameFile, ssid + "\n", 0644) != 0) {
    std::fprintf(stderr, "Error: Unable to write to file: %s\n", path.c_str());
    return -1;
  }
  std::printf("SSID updated successfully: %s\n", ssid.c_str());
  return 0;
}

// Only the first line counts. An existing file with an empty first line, as setHotspotSSID("")
// leaves it, gives "drova"; a file that cannot be opened gets a generated name. That name is
// returned even when saving it fails, so the next call may then produce a different one.
std::string MeridWiFiImp::getHotspotSSID() {
  if (!m_wifi) return {};
  const std::string path = unit_path(kHotspotNameFile);
  std::ifstream f(path);
  if (f.is_open()) {
    std::string line;
    std::getline(f, line);
    return line.empty() ? std::string("drova") : line;
  }
  const std::string name = generateRandomSSID();
  if (wifi_write_file(kHotspotNameFile, name + "\n", 0644) != 0)
    std::fprintf(stderr, "Error: Unable to create file: %s\n", path.c_str());
  return name;
}

// Adds the last four decimal digits of the time to the draw and wraps at 10000, without zero
// padding. With t = 1700001234 and draw = 9000, 1234 + 9000 = 10234 wraps to 234, giving
// "drova234".
std::string MeridWiFiImp::ssid_from(time_t t, int draw) {
  const long long tm = static_cast<long long>(t) % 10000;
  return "drova" + std::to_string((tm + draw) % 10000);
}

std::string MeridWiFiImp::generateRandomSSID() {
  const time_t t = unit_clock().wall();
  std::mt19937 gen(static_cast<uint32_t>(t));
  std::uniform_int_distribution<int> dist(1000, 9999);
  return ssid_from(t, dist(gen));
}

// The object comes from plain new, so whoever receives the pointer has to delete it.
MeridWiFi* merid_new_wifi(MeridManager* manager) { return new MeridWiFiImp(manager); }
