// The Wi-Fi manager of the board: detects the USB adapter (lsusb), loads its
// driver, brings "wlan0" up, scans every 30 s (iw), and on request joins a
// network as a client (wpa_supplicant, DHCP or a static address) or offers a
// hotspot (hostapd and dhcpd). Requests are posted from any thread; the one
// manager thread "wifi_manage" carries them out one at a time.
//
// Used by the editions' Wi-Fi wrapper and by the board console's
// "wifistart", "wifiscan" and "wifistatus" commands; it needs no edition code.
// Times run on the unit clock (unit_clock.h), every command goes through the
// command runner as an argument vector, every path through unit_path().
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "unit_clock.h"
#include "wifi/wifi_net.h"
#include "wifi/wifi_scan.h"

// m_status codes.
enum : int {
  WIFI_STATUS_IDLE = 0,        // adapter present, no network running ("DISABLED")
  WIFI_STATUS_REQUESTED = 1,   // a start waits for the manager thread
  WIFI_STATUS_SEARCH = 2,      // searching ("SEARCH")
  WIFI_STATUS_ACTIVE = 3,      // joined or hotspot running ("CONNECTED")
  WIFI_STATUS_FAILED = 4,      // the last start failed ("FAILED")
  WIFI_STATUS_NO_ADAPTER = 5,  // the USB adapter was not found
  WIFI_STATUS_STOPPING = 6,    // a stop waits for the manager thread
};

// m_mode values.
enum : int { WIFI_MODE_CLIENT_DHCP = 0, WIFI_MODE_CLIENT_STATIC = 1, WIFI_MODE_HOTSPOT = 2 };

// m_adapter_type values.
enum : int { WIFI_ADAPTER_NONE = -1, WIFI_ADAPTER_BRCM = 0, WIFI_ADAPTER_REALTEK = 1 };

class wifi {
 public:
  wifi();
  ~wifi();
  wifi(const wifi&) = delete;
  wifi& operator=(const wifi&) = delete;

  // ---- requests (any thread) ----
  // Starts the manager thread once.
  void enable();
  // Stops every Wi-Fi program, ends the thread and takes wlan0 down.
  wifi& disable();
  void term();
  // Stops every Wi-Fi program at once in the caller's thread; status 0.
  int64_t stop();
  // The editions' request: mode 0 DHCP client, 1 static client, 2 hotspot. 0, or
  // -1 for a client request without SSID (nothing posted). A hotspot request
  // with an empty passphrase keeps this object's previous hotspot passphrase.
  int start2(int mode, const std::string& ip, const std::string& mask, const std::string& gateway,
             const std::string& ssid, const std::string& pass, const std::string& range_min,
             const std::string& range_max);
  // The console request: stores the parameters (mode 2 or more: hotspot),
  // stops what runs and marks a start requested without posting it. 0.
  int64_t start(int mode, const std::string& ip, const std::string& mask, const std::string& gateway,
                const std::string& ssid, const std::string& pass, const std::string& range_min,
                const std::string& range_max);
  // The editions' stop request: posted to the manager thread. 1.
  int stop2();
  // status = m_status; ip and ssid as the status shows them. 0.
  int getStatus(int& status, std::string& ip, std::string& ssid);
  // The address of wlan0 once a network is up ("" before).
  std::string getIPAddress();

  // ---- the network list ----
  // Copy of the list with the status column filled; its length.
  int getWiFiNetworksList(std::vector<wifi_net_t>& out);
  int getScanWiFiNetworksCount();
  // One scan: 0 when it found at least one network, -1 otherwise.
  int scanNetworks();
  // Runs the scan tool on iface: the parser's result (-1 also when the tool
  // could not be started).
  int scan_with_iw(const std::string& iface, std::vector<wifi_scan::Net>& nets, int& err);
  // Prints the error; "-100" (network down) brings wlan0 up.
  int checkScanErr(int err);

  // ---- adapter ----
  // 1 with type 0 (Broadcom) or 1 (Realtek) when the adapter is on the USB bus.
  int isUSBConnected(int& type);
  int loadDriver();

  // ---- bring-up (manager thread) ----
  int startWiFiClient();
  int startHotspot();
  int run_dhcpd();
  int killWiFi();
  int64_t stopWiFi();
  int createOrUpdateHostapdConfig(const std::string& ssid, const std::string& pass);
  int createDHCPConfig(const std::string& subnet, const std::string& netmask, const std::string& range_min,
                       const std::string& range_max, const std::string& router);
  int create_dhcpd_lease();
  // 1 when the SSID is in the list (secured set from the entry), else 0.
  int isScanfindSSID(const std::string& ssid, int& secured);
  // 1 when wlan0 is up and running with an IPv4 address (ip set), else 0.
  int isExistWLANNet(std::string& ip);
  // The first default route whose gateway lies in ip's subnet on wlan0, or "".
  std::string getDefaultGateway(const std::string& ip);
  int bounceEth0();

  // ---- state shared with the callers ----
  std::atomic<int> m_status{0};
  std::atomic<int> m_mode{0};
  std::atomic<int> m_adapter_type{WIFI_ADAPTER_NONE};
  std::atomic<int> m_is_active{0};
  std::atomic<int> m_scan_status{0};
  std::atomic<int> m_action{0};

 private:
  struct Params {
    std::string ip, mask, gateway;
    std::string client_ssid, client_pass;
    std::string hs_ssid, hs_pass;
    std::string dhcp_subnet, range_min, range_max, dhcp_router, dhcp_netmask;
  };
  void manageWiFi2();
  void store_common(int mode, const std::string& ip, const std::string& mask, const std::string& gateway);
  void store_hotspot(const std::string& ssid, const std::string& pass, const std::string& mask,
                     const std::string& range_min, const std::string& range_max);
  Params params();
  void set_address(const std::string& ip);
  bool sleep_ms(int ms);

  std::mutex m_dhcp_lock;
  std::mutex m_list_lock;
  std::mutex m_param_lock;
  std::atomic<int> m_enabled{0};
  std::atomic<int> m_run{0};
  std::thread m_thread;
  UnitWaker m_waker;
  Params m_params;
  std::string m_address;
  std::vector<wifi_net_t> m_list;
  std::vector<std::string> m_list_names;  // whole SSIDs of m_list (the entries may hold cut ones)
  // Scan bookkeeping for the grace rule and its logging (the console may
  // scan beside the manager thread).
  std::atomic<uint32_t> m_last_success_ms{0};
  std::atomic<bool> m_had_success{false};
  std::atomic<int> m_is_success{0};
};
