// MeridVpn: the VPN client tunnel of the Merid editions, an OpenVPN client
// (type 1) or a strongSwan IKEv2 tunnel with a pre-shared key (type 2). It
// starts the tunnel program, watches the tunnel from one status thread,
// reports the state and the tunnel's addresses, closes the cellular interface
// wwan0 to all but IPsec traffic while an IPsec tunnel is up, and restarts
// IPsec periodically when the facade asks for it.
//
// The facade creates the one instance through merid_components() and calls it
// through the MeridVpn interface (merid/merid_neighbours.h); the RTSP server
// asks the static vpn_get_local_ip for the address to announce.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "merid/merid_clock.h"
#include "merid/merid_neighbours.h"

class MeridManager;
class MeridLog;

namespace merid_vpn {

enum VpnState : int32_t {
  VPN_STATE_DISABLE = 0,
  VPN_STATE_CONNECTING = 1,
  VPN_STATE_CONNECTED = 2,
  VPN_STATE_FAILED = 3,
};
// "VPN_STATE_DISABLE" ... for 0..3, "VPN_STATE_UNKNOWN" otherwise.
const char* vpn_state_name(int state);

enum VpnType : int { VPN_TYPE_OPENVPN = 1, VPN_TYPE_IPSEC = 2 };

constexpr const char* OPENVPN_DIR = "/management/openvpn";
constexpr const char* OPENVPN_LOG = "/var/log/openvpn.log";

// Timings in Merid clock milliseconds (merid_clock()).
constexpr int kIpsecPassMs = 5000;        // one IPsec status pass
constexpr int kIpsecSettleMs = 1000;      // after a successful (re)start
constexpr uint32_t kPassMinMs = 500;      // a measured pass outside
constexpr uint32_t kPassMaxMs = 9999;     //   these bounds counts as the last one
constexpr int kOvpnServerTries = 5;       // reads of the OpenVPN log
constexpr int kOvpnServerPauseMs = 4000;  // after each failed read
constexpr int kOvpnRouteWaitMs = 5000;    // before reading the tunnel's address
constexpr int kOvpnPassMs = 5000;         // one ping pass
// The server ping (real time): one echo with a 16-byte payload, 1000 ms.
constexpr int kPingPayload = 16;
constexpr int kPingTimeoutMs = 1000;
// The OpenVPN start command is at most this long.
constexpr size_t kMaxCommandChars = 255;

// The iptables argument lists of the cellular interface's firewall (each list
// one run of "iptables"): always the common head, then the closed or the open
// tail.
const std::vector<std::vector<std::string>>& firewall_lists(bool on);

// Whether name may name a configuration file in "/management/openvpn": not
// empty, not "." or "..", no "/" or NUL.
bool openvpn_name_ok(const std::string& name);

class MeridVpn final : public ::MeridVpn {
 public:
  explicit MeridVpn(MeridManager* manager);
  ~MeridVpn() override;
  MeridVpn(const MeridVpn&) = delete;
  MeridVpn& operator=(const MeridVpn&) = delete;

  // Starts a tunnel of the type (stopping any first); the stop's result.
  int init_vpn(int type, const std::string& data, const std::string& server) override;
  // Stops the tunnel; the exit status of "ipsec stop".
  int stop_vpn() override;
  // Ends the status thread and removes "/management/openvpn"; the removal's status.
  int reset() override;
  // Writes the strongSwan files; 0 or -1.
  int edit_ipsec_conf_file(const std::string& server_ip, const std::string& id, const std::string& psk) override;
  // The tunnel's local address and the server address; 0.
  int get_vpn_ips(std::string& local, std::string& server) override;
  // The tunnel's local address, null while unknown. The text stays valid for
  // the life of the process.
  const char* vpn_get_local_ip();
  // The same for the one instance; null without one. The RTSP server's
  // get-local-address callback (context unused).
  static const char* vpn_get_local_ip(void* context);
  // Clears the run flag and reports disabled, joining and killing nothing; 0.
  int64_t stop();
  // Routes the server subnet through the interface that reaches server_ip and
  // source-NATs the subnet's gateway to client_vpn_ip; 0, or -1 when the
  // interface cannot be found or a value is not an address. Nothing calls it.
  int set_route_vpn_route(const std::string& server_ip, const std::string& client_vpn_ip,
                          const std::string& server_vpn_subnet);

  // One IPsec status check (also the tests' entry): fills ip and subnet when
  // the tunnel is up and the addresses were found; 0, or -1 for no output,
  // nothing up or an unknown status.
  int status_ipsec_is_connect(const std::string& server, std::string& ip, std::string& subnet);
  // Runs the firewall lists (results not checked).
  static void ipsec_wwan0_iptable(bool on);

 private:
  void stop_locked_thread();
  int stop_vpn_locked();
  void start_ipsec_vpn();
  void restart_ipsec_vpn();
  void start_openvpn(const std::string& name);
  void status_ipsec_vpn(std::string server);
  void status_connection_openvpn();
  bool extract_ovpn_server_ip();
  // 1 found, 0 not found, -1 the command could not run.
  int extract_ovpn_client_ip();
  void set_ips(const std::string& local, const std::string& server);
  std::string server_ip_copy();
  bool sleep_ms(int ms);
  void user_log(int level, const char* text);

  std::mutex life_mu_;  // init_vpn, stop_vpn, reset and the destructor, one at a time
  std::thread status_thread_;
  std::atomic<int> run_{0};
  MeridWaker waker_;  // ends the status thread's sleeps at a stop
  std::mutex ip_mu_;
  std::string server_ip_;
  std::string client_vpn_ip_;
  MeridLog* log_ = nullptr;
  int ping_seq_ = 0;
};

}  // namespace merid_vpn
