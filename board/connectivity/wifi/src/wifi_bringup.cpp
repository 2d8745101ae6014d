// The Wi-Fi start sequences (client and hotspot), the hotspot's DHCP server
// and the stop. Every value from the settings that reaches a file or a command
// is checked first (wifi_texts.h); a refused value fails the start with one
// log line and writes nothing.
#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "aux_utils.h"
#include "cmd_runner.h"
#include "net_utils.h"
#include "socket_layer.h"
#include "systemlog.h"
#include "unit_paths.h"
#include "wifi/wifi.h"
#include "wifi/wifi_texts.h"
#include "wifi_internal.h"

namespace {

constexpr const char* kWpaConf = "/etc/wpa_supplicant.conf";
constexpr const char* kHostapdConf = "/etc/hostapd.conf";
constexpr const char* kDhcpdConf = "/etc/dhcp/dhcpd_wlan.conf";
constexpr const char* kDhcpdLeases = "/var/lib/dhcp/dhcpd.leases";
constexpr const char* kDhcpdPid = "/var/run/dhcpd_wlan.pid";
constexpr uint32_t kClientLimitMs = 90000;
constexpr uint32_t kHotspotLimitMs = 60000;
constexpr int kDhcpdStopMs = 5000;

// Callers only subtract two of these readings, and unsigned 32-bit subtraction keeps the elapsed
// time right even when the counter wraps between them.
uint32_t now_ms() { return unit_clock().mono_ms(); }

// Interface flags through an ioctl socket; -1 when the interface is unknown.
int if_flags(const char* name) {
  // The socket only gives the ioctl a descriptor to work on; nothing is sent through it.
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  ifreq r{};
  std::snprintf(r.ifr_name, sizeof r.ifr_name, "%s", name);
  const int ok = ::ioctl(s, SIOCGIFFLAGS, &r);
  ::close(s);
  return ok == 0 ? r.ifr_flags : -1;
}

// Takes ownership of t and frees it, so t must be null or come from malloc. Null becomes an empty
// string, which lets callers test a single case.
std::string take_text(char* t) {
  std::string s = t ? t : "";
  std::free(t);
  return s;
}

}  // namespace

// Writes the bytes to a ".tmp" neighbour and renames it over the target, so a reader finds either
// the old content or the complete new one. Returns 0, or -1 after removing the temporary file;
// errno is restored after that clean-up because startWiFiClient puts it in its log line.
int wifi_write_file(const std::string& abs, const std::string& bytes, mode_t mode) {
  const std::string path = unit_path(abs);
  const std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  // O_EXCL demands that the name is free, which is why a leftover from an interrupted write is
  // unlinked first. It also keeps open from following a symbolic link at that name.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  size_t done = 0;
  // The mode given to open is reduced by the umask, so it is set again here: with umask 077 a
  // requested 0644 would otherwise end up as 0600.
  bool ok = ::fchmod(fd, mode) == 0;
  while (ok && done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // A signal before any byte was written is no failure. A short write is none either: done
    // advances by n and the loop sends the rest.
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as a failure too, otherwise a write that makes no progress would loop forever.
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename, or a power cut could leave the final name
  // pointing at an empty or partial file.
  ok = ok && ::fsync(fd) == 0;
  // Kept now because close may overwrite errno.
  const int saved = errno;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    // If ok still holds, it was the rename that failed and errno is its own; otherwise the value
    // saved before close applies. Either way it is read before unlink can change it.
    const int e = ok ? errno : saved;
    ::unlink(tmp.c_str());
    errno = e;
    return -1;
  }
  return 0;
}

// Looks the name up in the last scan result under m_list_lock. m_list_names and m_list run in
// parallel, so the same index must mean the same network in both. The first match wins, and
// secured is written only on a match.
int wifi::isScanfindSSID(const std::string& ssid, int& secured) {
  std::lock_guard<std::mutex> lk(m_list_lock);
  for (size_t i = 0; i < m_list.size(); ++i)
    if (m_list_names[i] == ssid) {
      secured = m_list[i].secured;
      return 1;
    }
  return 0;
}

// Returns 1 only when wlan0 is up, running and has an address other than 0.0.0.0. Both start
// sequences poll this as their sign of success. ip is left alone when the result is 0.
int wifi::isExistWLANNet(std::string& ip) {
  const int f = if_flags("wlan0");
  if (f < 0 || !(f & IFF_UP) || !(f & IFF_RUNNING)) return 0;
  const std::string a = take_text(Socket_getIPAddress("wlan0"));
  if (a.empty() || a == "0.0.0.0") return 0;
  ip = a;
  return 1;
}

// Works out the gateway from the given address and the current netmask of wlan0. The text may be
// empty, so startWiFiClient passes it through ipv4_canonical before using it in a command.
std::string wifi::getDefaultGateway(const std::string& ip) {
  const std::string mask = take_text(Socket_getNetmask("wlan0"));
  if (mask.empty()) return {};
  return take_text(Socket_getGateway(ip.c_str(), mask.c_str()));
}

// Takes eth0 down and up again, but only if it was up: an interface that is already down stays
// down and the result is still 0. A failing ioctl gives -1.
int wifi::bounceEth0() {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  ifreq r{};
  std::snprintf(r.ifr_name, sizeof r.ifr_name, "eth0");
  int res = 0;
  if (::ioctl(s, SIOCGIFFLAGS, &r) != 0) {
    std::printf("get flags\n\r");
    res = -1;
  } else if (r.ifr_flags & IFF_UP) {
    // Only IFF_UP changes in the flags just read, so the other flags are written back as they
    // were.
    r.ifr_flags = static_cast<short>(r.ifr_flags & ~IFF_UP);
    if (::ioctl(s, SIOCSIFFLAGS, &r) != 0) {
      std::printf("set down\n\r");
      res = -1;
    } else {
      r.ifr_flags = static_cast<short>(r.ifr_flags | IFF_UP);
      if (::ioctl(s, SIOCSIFFLAGS, &r) != 0) {
        std::printf("set up\n\r");
        res = -1;
      }
    }
  }
  ::close(s);
  return res;
}

// Runs the client start as a small state machine: step 0 waits for the network in the scan list
// and writes the configuration, step 1 starts wpa_supplicant and waits for the link, step 2 sets
// the address and step 3 waits until it is there. Returns 0 only from step 3. A failed start
// leaves the programs it launched running; killWiFi is what ends them.
int wifi::startWiFiClient() {
  // A copy taken once, so settings changed during the start cannot mix with the values already
  // checked.
  const Params p = params();
  const int mode = m_mode.load();
  systemlog_print(SYSTEMLOG_INFO, "%s.%d Activate WIFI client SSID[%s]\n\r", __FUNCTION__, __LINE__,
                  p.client_ssid.c_str());
  const uint32_t t0 = now_ms();
  int result = -1;
  // Filled with the canonical forms in static mode only; the commands in step 2 use these, not the
  // raw settings.
  std::string ip, mask, gateway;
  if (!wifi_texts::ssid_ok(p.client_ssid)) {
    systemlog_event(SYSTEMLOG_ERROR, "%s.%d refused client SSID (1-32 bytes, no control character or quote)\n\r",
                    __FUNCTION__, __LINE__);
  } else if (mode == WIFI_MODE_CLIENT_STATIC &&
             (!wifi_texts::ipv4_canonical(p.ip, ip) || !wifi_texts::ipv4_canonical(p.mask, mask) ||
              !wifi_texts::ipv4_canonical(p.gateway, gateway))) {
    systemlog_event(SYSTEMLOG_ERROR, "%s.%d refused client address, netmask or gateway (dotted IPv4 expected)\n\r",
                    __FUNCTION__, __LINE__);
  } else {
    int step = 0;
    // The three checks at the top run before each pass, so a stop request, a mode change or the
    // time limit ends the start in any step. The 90 seconds cover all steps together, not each
    // one.
    for (;;) {
      if (!m_is_active.load()) break;
      // Only a mode above WIFI_MODE_CLIENT_STATIC ends the loop. A change among the lower values
      // goes unnoticed, and the sequence finishes with the mode read at the start.
      if (m_mode.load() > WIFI_MODE_CLIENT_STATIC) {
        std::printf("m_mode(%d)\n\r", m_mode.load());
        break;
      }
      if (now_ms() - t0 > kClientLimitMs) {
        systemlog_print(SYSTEMLOG_ERROR, "%s.%d create WiFi client network failed\n\r", __FUNCTION__, __LINE__);
        std::printf("failed :( \n\r");
        break;
      }
      if (step == 0) {
        int secured = 0;
        // The list is filled by scans elsewhere, so this retries every 100 ms until the name
        // appears. A false result from sleep_ms ends the start, here and in the later steps.
        if (!isScanfindSSID(p.client_ssid, secured)) {
          if (!sleep_ms(100)) break;
          continue;
        }
        // The password can be judged only now, because the scan entry tells whether the network
        // needs one. For an open network it is not looked at.
        if (secured && p.client_pass.empty()) {
          std::printf("ERROR No WiFi net password\n\r");
          systemlog_print(SYSTEMLOG_ERROR, "%s.%d No WiFi net password\n\r", __FUNCTION__, __LINE__);
          break;
        }
        if (secured && !wifi_texts::passphrase_ok(p.client_pass)) {
          systemlog_event(SYSTEMLOG_ERROR, "%s.%d refused WiFi net password (8-63 printable characters)\n\r",
                          __FUNCTION__, __LINE__);
          break;
        }
        systemlog_print(SYSTEMLOG_INFO, "%s.%d set wpa config is_protected(%d)\n\r", __FUNCTION__, __LINE__,
                        secured);
        std::string conf;
        if (secured) {
          cmdr_opts o;
          o.flags = CMDR_CAPTURE | CMDR_DISCARD_ERR | CMDR_SECRET;
          o.out = &conf;
          // Exit status 0 alone is not enough: the captured output must also hold a network block,
          // since it becomes the configuration file as it is.
          if (cmdr_run({"wpa_passphrase", p.client_ssid, p.client_pass}, o) != 0 ||
              conf.find("network={") == std::string::npos) {
            systemlog_event(SYSTEMLOG_ERROR, "%s.%d wpa_passphrase failed\n\r", __FUNCTION__, __LINE__);
            break;
          }
        } else {
          conf = wifi_texts::open_network_conf(p.client_ssid);
        }
        // Mode 0600 because the text holds the key of a secured network.
        if (wifi_write_file(kWpaConf, conf, 0600) != 0) {
          systemlog_event(SYSTEMLOG_ERROR, "%s.%d cannot write %s: %s\n\r", __FUNCTION__, __LINE__, kWpaConf,
                          std::strerror(errno));
          break;
        }
        step = 1;
        continue;
      }
      if (step == 1) {
        // This step is repeated every 100 ms, so the process check keeps a second wpa_supplicant
        // from being started. It also starts a new one if the first has exited.
        if (proc_find("wpa_supplicant") < 0) {
          std::printf("run wpa_supplicant\n\r");
          wifi_run({"wpa_supplicant", "-B", "-i", "wlan0", "-c", unit_path(kWpaConf)});
        }
        char state[64];
        const std::string operstate = unit_path("/sys/class/net/wlan0/operstate");
        // Only the exact text "up" leads on. A failed read is printed and tried again like any
        // other state, until the time limit.
        if (set_info_cmd(operstate.c_str(), state, sizeof state) != 0) std::printf("err up wifi\n\r");
        else if (std::strcmp(state, "up") == 0) {
          std::printf("wifi is up!\n\r");
          systemlog_print(SYSTEMLOG_INFO, "%s.%d wifi is up\n\r", __FUNCTION__, __LINE__);
          step = 2;
          continue;
        }
        if (!sleep_ms(100)) break;
        continue;
      }
      if (step == 2) {
        // Many drivers refuse a new hardware address while the interface is up. No explicit "up"
        // follows in the static case, because ifconfig raises the interface when it sets an
        // address.
        wifi_run({"ifconfig", "wlan0", "down"});
        const std::string mac = mac_get(2);
        std::printf("mac[%s]\n\r", mac.c_str());
        // A malformed MAC is skipped and wlan0 keeps the address it has; the start goes on.
        if (is_strict_mac(mac.c_str())) wifi_run({"ifconfig", "wlan0", "hw", "ether", mac});
        if (mode == WIFI_MODE_CLIENT_STATIC) {
          systemlog_print(SYSTEMLOG_INFO, "%s.%d set WiFi client as manual:ip[%s] mask[%s]\n\r", __FUNCTION__,
                          __LINE__, ip.c_str(), mask.c_str());
          wifi_run({"ifconfig", "wlan0", ip, "netmask", mask});
          // The kernel prefers the lowest metric, so a default route with a metric below 200 keeps
          // priority over this one. The command runs from the separate arguments; the quoted form
          // is only for the console.
          const std::vector<std::string> route = {"ip", "route", "add", "default", "via", gateway,
                                                  "dev", "wlan0", "metric", "200"};
          std::printf("cmd[%s]\n\r", cmdr_quote(route).c_str());
          wifi_run(route);
          bounceEth0();
        } else {
          systemlog_print(SYSTEMLOG_INFO, "%s.%d set WiFi client as dhcp\n\r", __FUNCTION__, __LINE__);
          cmdr_opts o;
          // Started in the background so that this loop keeps checking for a stop or the time
          // limit while step 3 polls for the lease.
          o.flags = CMDR_BACKGROUND | CMDR_QUIET;
          cmdr_run({"dhclient", "wlan0"}, o);
        }
        step = 3;
        continue;
      }
      std::string addr;
      if (isExistWLANNet(addr)) {
        // With DHCP the gateway can be found only once an address exists, whereas the static route
        // was already added in step 2. Without a usable gateway the route and the eth0 restart are
        // left out, but the start still succeeds.
        if (mode == WIFI_MODE_CLIENT_DHCP) {
          const std::string gw = getDefaultGateway(addr);
          std::string gw_text;
          if (wifi_texts::ipv4_canonical(gw, gw_text)) {
            std::printf("gateway[%s]\n\r", gw_text.c_str());
            wifi_run({"ip", "route", "add", "default", "via", gw_text, "dev", "wlan0", "metric", "200"});
            bounceEth0();
          }
        }
        set_address(addr);
        systemlog_print(SYSTEMLOG_INFO, "%s.%d create WiFi client network successed ssid[%s]\n\r", __FUNCTION__,
                        __LINE__, p.client_ssid.c_str());
        result = 0;
        break;
      }
      if (!sleep_ms(1000)) break;
    }
  }
  std::printf("end start wifi m_status(%d)\n\r", m_status.load());
  return result;
}

// Rewrites the whole file whether or not it existed; the existence test only picks the word
// printed. SSID and passphrase are both checked before anything is written, so a refusal leaves
// the old file in place.
int wifi::createOrUpdateHostapdConfig(const std::string& ssid, const std::string& pass) {
  const std::string path = unit_path(kHostapdConf);
  std::printf("%s /etc/hostapd.conf\n\r", ::access(path.c_str(), F_OK) == 0 ? "Updating existing" : "Creating new");
  if (!wifi_texts::ssid_ok(ssid)) {
    systemlog_event(SYSTEMLOG_ERROR, "%s.%d refused hotspot SSID (1-32 bytes, no control character or quote)\n\r",
                    __FUNCTION__, __LINE__);
    return -1;
  }
  // No open hotspot: without a passphrase nothing is offered.
  if (!wifi_texts::passphrase_ok(pass)) {
    systemlog_event(SYSTEMLOG_ERROR, "%s.%d refused hotspot password (8-63 printable characters; a hotspot needs one)\n\r",
                    __FUNCTION__, __LINE__);
    return -1;
  }
  // Mode 0600 because the passphrase is in the text.
  if (wifi_write_file(kHostapdConf, wifi_texts::hostapd_conf(ssid, pass), 0600) != 0) {
    std::fprintf(stderr, "Error: Failed to create/update /etc/hostapd.conf\n\r");
    return -1;
  }
  std::printf("hostapd.conf updated successfully\n\r");
  return 0;
}

// Builds the dhcpd configuration from the canonical forms of the five addresses, so the raw
// strings never reach the file. Returns -1 if one is refused or the write fails.
int wifi::createDHCPConfig(const std::string& subnet, const std::string& netmask, const std::string& range_min,
                           const std::string& range_max, const std::string& router) {
  std::string s, m, lo, hi, r;
  if (!wifi_texts::ipv4_canonical(subnet, s) || !wifi_texts::ipv4_canonical(netmask, m) ||
      !wifi_texts::ipv4_canonical(range_min, lo) || !wifi_texts::ipv4_canonical(range_max, hi) ||
      !wifi_texts::ipv4_canonical(router, r)) {
    systemlog_event(SYSTEMLOG_ERROR, "%s.%d refused DHCP subnet, netmask, range or router (dotted IPv4 expected)\n\r",
                    __FUNCTION__, __LINE__);
    return -1;
  }
  if (wifi_write_file(kDhcpdConf, wifi_texts::dhcpd_conf(s, m, lo, hi, r), 0644) != 0) {
    std::fprintf(stderr, "Error: Failed to create /etc/dhcp/dhcpd_wlan.conf\n\r");
    return -1;
  }
  std::printf("DHCP configuration file created successfully.\n\r");
  return 0;
}

// The DHCP server does not start without a lease file, so an empty one is created when none is
// readable. There is no O_TRUNC, so leases already recorded are not wiped.
int wifi::create_dhcpd_lease() {
  const std::string path = unit_path(kDhcpdLeases);
  if (::access(path.c_str(), R_OK) == 0) return 0;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  ::close(fd);
  return 0;
}

// Replaces a running DHCP server: stop the old one, wait until it is gone, write the
// configuration, start the new one. m_dhcp_lock keeps two callers from interleaving these steps. A
// result of 0 means the start command was issued; its exit status is not taken into account.
int wifi::run_dhcpd() {
  std::lock_guard<std::mutex> lk(m_dhcp_lock);
  if (proc_find("dhcpd") >= 0) wifi_run({"killall", "dhcpd"});
  const uint32_t t0 = now_ms();
  // killall returns once the signal is sent, so the end of the process has to be polled. After
  // more than 5000 ms, or when sleep_ms returns false, the start is given up rather than run
  // beside the old server.
  while (proc_find("dhcpd") >= 0) {
    if (now_ms() - t0 > static_cast<uint32_t>(kDhcpdStopMs) || !sleep_ms(10)) {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d killall dhcpd\n\r", __FUNCTION__, __LINE__);
      std::printf("error killall dhcpd\n\r");
      return -1;
    }
  }
  sleep_ms(100);
  create_dhcpd_lease();
  // Read afresh, not handed over by startHotspot, so createDHCPConfig has to check the values
  // again.
  const Params p = params();
  if (createDHCPConfig(p.dhcp_subnet, p.dhcp_netmask, p.range_min, p.range_max, p.dhcp_router) != 0) return -1;
  wifi_run({"dhcpd", "-cf", unit_path(kDhcpdConf), "-lf", unit_path(kDhcpdLeases), "-pf", unit_path(kDhcpdPid),
            "wlan0"});
  return 0;
}

// Brings the hotspot up in a fixed order: check the settings, write hostapd.conf, give wlan0 its
// address, start dhcpd, start hostapd, then wait for the interface to run. The 60 seconds count
// from entry, so the time spent on stopping an old dhcpd is included.
int wifi::startHotspot() {
  const uint32_t t0 = now_ms();
  systemlog_print(SYSTEMLOG_INFO, "%s.%d Activate WIFI hotspot\n\r", __FUNCTION__, __LINE__);
  const Params p = params();
  std::string ip, mask;
  if (!wifi_texts::ipv4_canonical(p.ip, ip) || !wifi_texts::ipv4_canonical(p.mask, mask)) {
    systemlog_event(SYSTEMLOG_ERROR, "%s.%d refused hotspot address or netmask (dotted IPv4 expected)\n\r",
                    __FUNCTION__, __LINE__);
    return -1;
  }
  // Checked before the first write, so a bad DHCP value fails while hostapd.conf and wlan0 are
  // still untouched instead of halfway through in run_dhcpd. dhcp_text is only scratch space here.
  std::string dhcp_text;
  for (const std::string* v : {&p.dhcp_subnet, &p.dhcp_netmask, &p.range_min, &p.range_max, &p.dhcp_router})
    if (!wifi_texts::ipv4_canonical(*v, dhcp_text)) {
      systemlog_event(SYSTEMLOG_ERROR, "%s.%d refused DHCP subnet, netmask, range or router (dotted IPv4 expected)\n\r",
                      __FUNCTION__, __LINE__);
      return -1;
    }
  if (createOrUpdateHostapdConfig(p.hs_ssid, p.hs_pass) != 0) {
    std::printf("failed\n\r");
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d create hostapd config failed\n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  wifi_run({"ifconfig", "wlan0", "down"});
  const std::string mac = mac_get(2);
  if (is_strict_mac(mac.c_str())) wifi_run({"ifconfig", "wlan0", "hw", "ether", mac});
  // The address must be set before run_dhcpd, because dhcpd serves an interface only if its
  // address lies in a configured subnet.
  wifi_run({"ifconfig", "wlan0", "up", ip, "netmask", mask});
  sleep_ms(1000);
  if (run_dhcpd() != 0) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d run hostapd dhcpd failed\n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  sleep_ms(100);
  // With -B hostapd goes to the background and the command returns, so the loop below can watch
  // for the result.
  wifi_run({"hostapd", "-B", unit_path(kHostapdConf)});
  for (;;) {
    // Gives up once 60000 ms have passed: 59999 still continues, 60000 returns -1. The client
    // loop, by contrast, still continues at exactly 90000.
    if (!m_is_active.load() || now_ms() - t0 > kHotspotLimitMs - 1) return -1;
    std::string addr;
    if (isExistWLANNet(addr)) {
      set_address(addr);
      return 0;
    }
    if (!sleep_ms(100)) return -1;
  }
}

// Stops the programs of both client and hotspot without asking which was active, and goes on
// whatever each command returns. The result is that of the last killall alone, so it is normally
// non-zero when no hostapd was running.
int wifi::killWiFi() {
  std::printf("---- kill wifi ----\n\r");
  wifi_run({"killall", "wpa_supplicant"});
  // Besides releasing the lease, -r ends the dhclient that startWiFiClient left in the background.
  wifi_run({"dhclient", "-r", "wlan0"});
  wifi_run({"ifconfig", "wlan0", "down"});
  wifi_run({"killall", "dhcpd"});
  return wifi_run({"killall", "hostapd"});
}

// Sets the status to idle whatever killWiFi returned; the caller gets that result only as
// information.
int64_t wifi::stopWiFi() {
  const int r = killWiFi();
  m_status = WIFI_STATUS_IDLE;
  return r;
}
