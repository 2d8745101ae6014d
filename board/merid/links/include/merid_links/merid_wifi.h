// The Merid editions' Wi-Fi: owns one Wi-Fi manager (wifi.h), starts it from
// the "wifi" settings group, keeps the hotspot's name in
// "/management/hs_ssid.txt" (a random "drova<N>" on first use) and answers
// the facade's status and scan queries. Created by MeridManager through the
// component list (board/merid/edition/src/merid_edition.cpp).
#pragma once

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "merid/merid_neighbours.h"
#include "wifi/wifi.h"

class MeridCFG;
class MeridManager;

class MeridWiFiImp : public MeridWiFi {
 public:
  explicit MeridWiFiImp(void* manager);
  ~MeridWiFiImp() override;

  int enable(int on) override;
  int start() override;
  int stop() override;
  int getStatus(int& status, std::string& ip, std::string& ssid) override;
  std::string getIPAddress();
  int getScanWiFiNetworksStatus();
  int getScanWiFiNetworksCount();
  int getWiFiNetworksList(std::vector<wifi_net_t>& out) override;
  int setHotspotSSID(const std::string& ssid) override;
  std::string getHotspotSSID() override;

  // "drova" + ((t mod 10000) + draw) mod 10000 (one to four digits).
  static std::string ssid_from(time_t t, int draw);
  // A name from the wall clock: MT19937 seeded with the seconds, draw 1000..9999.
  static std::string generateRandomSSID();

  wifi* handle() { return m_wifi.get(); }

 private:
  MeridManager* m_manager = nullptr;
  MeridCFG* m_cfg = nullptr;
  std::unique_ptr<wifi> m_wifi;
};
