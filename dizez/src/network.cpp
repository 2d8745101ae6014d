/*
 * Brings the unit's network interfaces up by running the system's network commands, and changes
 * one of them later on request. init_network reads the settings and passes them to
 * init_network_with, which either builds a bridge in the caller's thread or starts a set_network
 * thread for each interface to be used. A thread works on its copy of an entry in g_net_params and
 * at the end pushes its index to a queue that pop_enabled_interface empties. network_stop cancels
 * the waits, joins the threads and resets the state, after which the set-up can run again.
 * update_network_interface works apart from this, straight from the configuration records.
 */
#include "dizez/network.h"

#include "dizez/config.h"
#include "dizez/mac.h"
#include "dizez/merid_settings.h"

#include "application.h"
#include "cmd_runner.h"
#include "network.h"
#include "qbxr_cfg.h"
#include "socket_layer.h"
#include "systemlog.h"
#include "unit_paths.h"
#include "os_thread.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

namespace dz {

namespace {

namespace fs = std::filesystem;

std::mutex g_net_mtx;  // guards the fields below
net_params_t g_net_params;
// Set once per set-up and cleared by network_stop; further calls of init_network do nothing in
// between.
bool g_net_built = false;
std::thread m_net_thread[NET_IF_COUNT];
int is_net_sucsses[NET_IF_COUNT] = {};

std::mutex interface_list_mtx;
std::deque<int> enabled_interface_list;

// Stop of every wait of the set-up threads.
std::mutex g_stop_mtx;
std::condition_variable g_stop_cv;
// Stays true after network_stop until the next init_network_with, so a wait in between ends at
// once.
bool g_stop = false;

std::mutex g_ftp_mtx;
bool g_ftp_started = false;

// Waits up to ms; false when the set-up is being stopped.
bool net_wait_ms(int ms) {
  std::unique_lock<std::mutex> lk(g_stop_mtx);
  return !g_stop_cv.wait_for(lk, std::chrono::milliseconds(ms), [] { return g_stop; });
}
bool net_stopping() {
  std::lock_guard<std::mutex> lk(g_stop_mtx);
  return g_stop;
}

int run(const std::vector<std::string>& argv) { return cmdr_run(argv, cmdr_opts{.flags = CMDR_QUIET}); }

bool valid_mode(int mode) {
  // Only the low seven bits name the mode; 0x81 is judged as 1.
  const int m = mode & 0x7F;
  return m == NET_MODE_DHCP_CLIENT || m == NET_MODE_STATIC || m == NET_MODE_DHCP_SERVER;
}

int eth_spd() {
  qbxr_cfg* cfg = config();
  auto* q = cfg ? cfg->at<quad_setup>(SLOT_quad_setup) : nullptr;
  return q ? q->eth_spd : 0;
}

void loopback_and_multicast_routes(const std::string& name) {
  run({"route", "add", "-net", "127.0.0.0", "netmask", "255.0.0.0", "lo"});
  run({"route", "add", "-net", "224.0.0.0/4", "dev", name});
}

// Mode 1: address and netmask must be addresses; the gateway route is added for eth0 and eth1.
int apply_static(int index, const std::string& name, const net_entry& e, int mtu_enable, int mtu_val) {
  const std::string addr = clean_ipv4(e.address), mask = clean_ipv4(e.netmask), gw = clean_ipv4(e.gateway);
  if (addr.empty() || mask.empty()) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR %s: address or netmask is not an IPv4 address, not set\n",
                    __FUNCTION__, __LINE__, name.c_str());
    return -1;
  }
  std::vector<std::string> cmd = {"ifconfig", name, addr, "netmask", mask};
  // The MTU is set on eth0 only, and a value outside the limits is left out without a message.
  if (index == 0 && mtu_enable && mtu_val >= NET_MTU_MIN && mtu_val <= NET_MTU_MAX) {
    cmd.push_back("mtu");
    cmd.push_back(std::to_string(mtu_val));
  }
  run(cmd);
  // A missing gateway is logged but the result is still 0; the address has been handed to ifconfig
  // by then.
  if (index == 0 || index == 3) {
    if (gw.empty())
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR %s: gateway is not an IPv4 address, no route\n", __FUNCTION__,
                      __LINE__, name.c_str());
    else
      run({"route", "add", "default", "gw", gw, name});
  }
  return 0;
}

int set_network_mode(int index, int mode, const net_entry& e, int mtu_enable, int mtu_val) {
  const std::string name = get_interface_string(index);
  switch (mode & 0x7F) {
    case NET_MODE_STATIC: return apply_static(index, name, e, mtu_enable, mtu_val);
    case NET_MODE_DHCP_SERVER: {
      const std::string addr = clean_ipv4(e.address), mask = clean_ipv4(e.netmask), gw = clean_ipv4(e.gateway);
      // Old addresses are removed before the new one is set; an entry refused below therefore
      // leaves the interface down and without an address.
      run({"ip", "address", "flush", "dev", name});
      run({"ifconfig", name, "down"});
      if (addr.empty() || mask.empty()) {
        systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR %s: address or netmask is not an IPv4 address, not set\n",
                        __FUNCTION__, __LINE__, name.c_str());
        return -1;
      }
      run({"ifconfig", name, addr, "netmask", mask});
      if (!gw.empty()) run({"route", "add", "default", "gw", gw, name});
      return start_dhcp_server(name, e);
    }
    case NET_MODE_DHCP_CLIENT: {
      // The client runs in the background, so its status says nothing of a lease; set_network
      // polls for the address.
      int st = cmdr_run({"udhcpc", "-b", "-i", name}, cmdr_opts{.flags = CMDR_QUIET | CMDR_BACKGROUND});
      if (st != 0) systemlog_print(SYSTEMLOG_ERROR, "%s.%d error make dhcp ret(%d)\n", __FUNCTION__, __LINE__, st);
      return st;
    }
    default: return 0;
  }
}

void set_network(int index) {
  name_this_thread(("net_set_" + std::to_string(index)).c_str());
  net_entry e;
  int mtu_enable = 0, mtu_val = 0;
  {
    std::lock_guard<std::mutex> lk(g_net_mtx);
    // Repairs are made in the shared copy, then the entry is copied so that the slow commands
    // below run without g_net_mtx.
    if (!valid_mode(g_net_params.e[index].mode)) g_net_params.e[index].mode = NET_MODE_STATIC;
    if (index == 1 && g_net_params.e[1].type != 1) g_net_params.e[1].type = 0;
    e = g_net_params.e[index];
    mtu_enable = g_net_params.mtu_enable;
    mtu_val = g_net_params.mtu_val;
  }
  const std::string name = get_interface_string(index);
  bool offer = true;
  if (index == 1) {
    if (e.type == 0) {
      run({"rmmod", "g_ether"});
      run({"modprobe", "g_ether"});
    } else {
      bool found = false;
      // The device is looked for every 500 ms, NET_USB_CHECKS times. If it does not show up the
      // set-up still goes on, but the index is not offered in the queue.
      for (int i = 0; i < NET_USB_CHECKS && !found; ++i) {
        found = fs::exists(unit_path("/sys/class/net/usb0"));
        if (!found && !net_wait_ms(500)) return;
      }
      if (found) {
        systemlog_print(SYSTEMLOG_INFO, "%s.%d find usb0 gadet network [%d]\n\r", "init_usb_interface", __LINE__, 0);
      } else {
        systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR to find usb0 gadet network [%d]\n\r", "init_usb_interface",
                        __LINE__, -1);
        offer = false;
      }
    }
  }
  const std::string mac = mac_get(index);
  if (mac.empty()) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR Create MAC (if=%d)\n\r", __FUNCTION__, __LINE__, index);
    return;
  }
  // Set before the mode, so that a DHCP request already carries this hardware address.
  run({"ifconfig", name, "hw", "ether", mac});
  const bool nfs = is_nfs();
  // In NFS mode eth0 keeps the address it has and gets only the default route; a change could cut
  // the mounted file system off.
  if (index == 0 && nfs) {
    const std::string gw = clean_ipv4(e.gateway);
    if (!gw.empty()) run({"route", "add", "default", "gw", gw, "eth0"});
  } else {
    set_network_mode(index, e.mode, e, mtu_enable, mtu_val);
    if ((e.mode & 0x7F) == NET_MODE_DHCP_CLIENT) {
      // Real time is measured instead of counting 50 ms steps, since the address query takes time
      // too; the steady clock is not moved by a change of the date.
      const auto t0 = std::chrono::steady_clock::now();
      int elapsed = 0;
      while (elapsed < NET_DHCP_WAIT_MS) {
        if (Socket_hasIPAddress(name.c_str()) > 0) {
          systemlog_print(SYSTEMLOG_INFO, "********** %s.%d dhcp has ip after ms(%d)\n\r", __FUNCTION__, __LINE__,
                          elapsed);
          std::lock_guard<std::mutex> lk(g_net_mtx);
          is_net_sucsses[index] = 1;
          break;
        }
        if (!net_wait_ms(50)) return;
        elapsed = (int)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
                      .count();
      }
      bool got = false;
      {
        std::lock_guard<std::mutex> lk(g_net_mtx);
        got = is_net_sucsses[index] != 0;
      }
      // No lease in time: the same entry's address, netmask and gateway are applied as static
      // settings.
      if (!got) set_network_mode(index, NET_MODE_STATIC, e, mtu_enable, mtu_val);
    }
  }
  run({"ifconfig", "lo", "127.0.0.1"});
  loopback_and_multicast_routes(name);
  const int app = get_app_id();
  if (!is_merid_app(app) && !nfs) {
    systemlog_print(SYSTEMLOG_INFO, "%s.%d run tcpsvd!!!\n", __FUNCTION__, __LINE__);
    start_ftp_service();
  }
  if (app == APP_ID_QUAD_DVR && eth_spd() == 1)
    run({"ethtool", "-s", "eth0", "autoneg", "on", "speed", "100", "duplex", "full"});
  // Comes last, so an index taken from the queue belongs to an interface whose set-up commands
  // have been run.
  if (offer) push_enabled_interface(index);
}

bool valid_if_name(const std::string& n) {
  if (n.empty() || n.size() > 15) return false;
  for (char c : n)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_')) return false;
  return true;
}

// Joins the enabled interfaces into br0 and gives the bridge interface 0's address. It runs in the
// caller's thread, ends early on a stop and queues no interface.
void set_bridge_network(const net_params_t& p) {
  run({"modprobe", "fec"});
  if (!net_wait_ms(200)) return;
  // br0 is added only when it is not there yet, so a second run reuses it.
  if (run({"ip", "link", "show", "br0"}) != 0) run({"ip", "link", "add", "name", "br0", "type", "bridge"});
  if (!net_wait_ms(200)) return;
  run({"ip", "addr", "flush", "dev", "br0"});
  for (int i = 0; i < NET_IF_COUNT; ++i) {
    // Interface 0 is held to this test too; init_network_with forces its enabled flag only on the
    // path with threads.
    if (p.e[i].enabled != 1) continue;
    const std::string n = get_interface_string(i);
    if (!valid_if_name(n)) {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR invalid interface name: '%s'\n", __FUNCTION__, __LINE__, n.c_str());
      continue;
    }
    // A bridge port carries no address of its own; br0 holds it for all ports.
    run({"ip", "addr", "flush", "dev", n});
    run({"ip", "link", "set", n, "down"});
    if (run({"ip", "link", "set", n, "master", "br0"}) != 0)
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR failed: ip link set %s master br0\n", __FUNCTION__, __LINE__,
                      n.c_str());
    else
      systemlog_print(SYSTEMLOG_INFO, "%s.%d ip link set %s master br0\n", __FUNCTION__, __LINE__, n.c_str());
    run({"ip", "link", "set", n, "up"});
  }
  if (run({"ip", "link", "set", "br0", "up"}) != 0) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR failed to bring br0 up\n", __FUNCTION__, __LINE__);
    return;
  }
  if (!net_wait_ms(200)) return;
  // Interface 0's address with an optional "/0..32"; "/24" when it has none.
  std::string text = p.e[0].address, prefix = "24";
  if (auto slash = text.find('/'); slash != std::string::npos) {
    prefix = text.substr(slash + 1);
    text = text.substr(0, slash);
  }
  const std::string addr = clean_ipv4(text);
  // The order of the tests matters: std::stoi sees one or two digits only and so cannot throw.
  // "/33" and a bare "/" are refused.
  bool prefix_ok = !prefix.empty() && prefix.size() <= 2 &&
                   prefix.find_first_not_of("0123456789") == std::string::npos && std::stoi(prefix) <= 32;
  if (addr.empty() || !prefix_ok) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR failed to assign IP: not an IPv4 address\n", __FUNCTION__,
                    __LINE__);
  } else {
    // Converting back from a number drops a leading zero, so "/08" becomes "/8".
    const std::string cidr = addr + "/" + std::to_string(std::stoi(prefix));
    if (run({"ip", "addr", "replace", cidr, "dev", "br0"}) != 0)
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR failed to assign IP: %s\n", __FUNCTION__, __LINE__, cidr.c_str());
    else
      systemlog_print(SYSTEMLOG_INFO, "%s.%d ip addr replace %s dev br0\n", __FUNCTION__, __LINE__, cidr.c_str());
  }
  run({"ip", "addr", "replace", "127.0.0.1/8", "dev", "lo"});
  run({"ip", "link", "set", "lo", "up"});
  run({"ip", "route", "replace", "224.0.0.0/4", "dev", "br0"});
  const int app = get_app_id();
  if (!is_merid_app(app) && !proc_running("tcpsvd"))
    systemlog_print(SYSTEMLOG_INFO, "%s.%d tcpsvd not running\n", __FUNCTION__, __LINE__);
  if (app == APP_ID_QUAD_DVR && eth_spd() == 1) {
    run({"ethtool", "-s", "eth0", "autoneg", "on", "speed", "100", "duplex", "full"});
    run({"ethtool", "-s", "eth1", "autoneg", "on", "speed", "100", "duplex", "full"});
  }
}

net_entry entry_of(const networking_interface* r) {
  net_entry e;
  if (!r) return e;
  e.type = r->type;
  e.enabled = r->is_enabled;
  e.mode = r->mode;
  e.address = r->ip;
  e.netmask = r->mask;
  e.gateway = r->gateway;
  e.subnet = r->subnet;
  e.range_min = r->range_min;
  e.range_max = r->range_max;
  return e;
}

// Writes text under a temporary name, syncs and renames it into place.
int write_file_atomic(const std::string& path, const std::string& text) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  bool ok = ::write(fd, text.data(), text.size()) == (ssize_t)text.size() && ::fsync(fd) == 0;
  // The file is closed whether or not the write worked, and only a complete, synced one is
  // renamed, so dhcpd does not read a half-written configuration.
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return -1;
  }
  return 0;
}

}  // namespace

const char* get_interface_string(int index) {
  switch (index) {
    case 0: return "eth0";
    case 1: return "usb0";
    case 2: return "wlan0";
    case 3: return "eth1";
    default: return "eth0";
  }
}

net_params_t get_network_params_by_app(int app_id) {
  net_params_t p;
  if (is_merid_app(app_id)) {
    merid_net_settings m;
    // When the store cannot be read or has no mtu group, default parameters are returned and the
    // interface groups are not used.
    if (read_merid_network_settings(app_id, &m) != 0 || !m.have_mtu) return p;
    p.mtu_enable = m.mtu_enable;
    p.mtu_val = m.mtu;
    for (int i = 0; i < m.groups && i < NET_IF_COUNT; ++i) p.e[i] = m.e[i];
    return p;
  }
  qbxr_cfg* cfg = config();
  if (!cfg) return p;
  for (int i = 0; i < NET_IF_COUNT; ++i)
    p.e[i] = entry_of(cfg->at<networking_interface>(SLOT_networking_interface + i));
  if (auto* m = cfg->at<mtu_params>(SLOT_mtu_params)) {
    p.mtu_enable = m->mtu_enable;
    p.mtu_val = m->mtu;
  }
  return p;
}

void init_network() {
  net_params_t p;
  {
    // A first look only, to spare reading the settings; init_network_with tests again under the
    // same lock in which it sets the flag, so of two callers one does the work.
    std::lock_guard<std::mutex> lk(g_net_mtx);
    if (g_net_built) return;
  }
  p = get_network_params_by_app(get_app_id());
  init_network_with(p);
}

void init_network_with(const net_params_t& params) {
  {
    std::lock_guard<std::mutex> lk(g_net_mtx);
    if (g_net_built) return;
    // Must be in place before the first thread starts, since the threads take their settings from
    // here.
    g_net_params = params;
    g_net_built = true;
  }
  {
    std::lock_guard<std::mutex> lk(g_stop_mtx);
    g_stop = false;
  }
  // In NFS mode the bridge flag is passed over and the interfaces are set up singly.
  if ((params.e[0].mode & NET_MODE_BRIDGE) && !is_nfs()) {
    set_bridge_network(params);
    return;
  }
  {
    std::lock_guard<std::mutex> lk(g_net_mtx);
    g_net_params.e[0].enabled = 1;
  }
  for (int i = 0; i < NET_IF_COUNT; ++i) {
    if (i > 0 && !params.e[i].enabled) continue;
    if (net_stopping()) return;
    {
      std::lock_guard<std::mutex> lk(g_net_mtx);
      if (!m_net_thread[i].joinable()) m_net_thread[i] = OS_StartThread("set_network", set_network, i);
    }
    net_wait_ms(100);
  }
}

void network_stop() {
  {
    std::lock_guard<std::mutex> lk(g_stop_mtx);
    g_stop = true;
  }
  g_stop_cv.notify_all();
  for (auto& t : m_net_thread) {
    std::thread mine;
    {
      // The thread is moved out and joined without g_net_mtx: set_network takes that mutex, so
      // joining under it would deadlock.
      std::lock_guard<std::mutex> lk(g_net_mtx);
      mine = std::move(t);
    }
    if (mine.joinable()) mine.join();
  }
  // The three state locks are nested here in the order g_net_mtx, interface_list_mtx, g_ftp_mtx;
  // code that nests them elsewhere must keep this order.
  std::lock_guard<std::mutex> lk(g_net_mtx);
  g_net_built = false;
  for (auto& f : is_net_sucsses) f = 0;
  std::lock_guard<std::mutex> lk2(interface_list_mtx);
  enabled_interface_list.clear();
  std::lock_guard<std::mutex> lk3(g_ftp_mtx);
  g_ftp_started = false;
}

void push_enabled_interface(int index) {
  std::lock_guard<std::mutex> lk(interface_list_mtx);
  enabled_interface_list.push_back(index);
}

// Does not wait: false means the queue is empty right now. With a null index the entry is still
// removed.
bool pop_enabled_interface(int* index) {
  std::lock_guard<std::mutex> lk(interface_list_mtx);
  if (enabled_interface_list.empty()) return false;
  if (index) *index = enabled_interface_list.front();
  enabled_interface_list.pop_front();
  return true;
}

void start_ftp_service() {
  // Several set_network threads may come here; the lock makes the check and the start one step, so
  // that two do not start the server at once.
  std::lock_guard<std::mutex> lk(g_ftp_mtx);
  // In a recording-only run the recorded start counts as running.
  if (proc_running("tcpsvd") || (g_ftp_started && cmdr_dry_run() && !cmdr_runs_real("tcpsvd"))) return;
  if (cmdr_run({"tcpsvd", "-vE", "0.0.0.0", "21", "ftpd", "-w", "/"},
               cmdr_opts{.flags = CMDR_QUIET | CMDR_BACKGROUND}) == 0)
    g_ftp_started = true;
}

int start_dhcp_server(const std::string& name, const net_entry& e) {
  systemlog_print(SYSTEMLOG_INFO, "%s.%d set dhcp server\n", __FUNCTION__, __LINE__);
  uint32_t subnet = 0, mask = 0, rmin = 0, rmax = 0, gw = 0;
  // All five values must parse, the gateway too, or nothing is written and a running server is
  // left alone.
  if (!parse_ipv4(e.subnet, &subnet) || !parse_ipv4(e.netmask, &mask) || !parse_ipv4(e.range_min, &rmin) ||
      !parse_ipv4(e.range_max, &rmax) || !parse_ipv4(e.gateway, &gw)) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR %s: DHCP server settings are not IPv4 addresses, not started\n",
                    __FUNCTION__, __LINE__, name.c_str());
    return -1;
  }
  // Sets the host bits to one: netmask 0xFFFFFF00 and subnet 0x0A000000 give 0x0A0000FF.
  const std::string bcast = ipv4_text(~mask | subnet);
  char text[1024];
  std::snprintf(text, sizeof text,
                "ddns-update-style none;\ndefault-lease-time 600;\nmax-lease-time 7200;\nauthoritative;\n"
                "log-facility local7;\nsubnet %s netmask %s {\nrange %s %s;\noption broadcast-address %s;\n"
                "option routers %s;\noption domain-name \"local\";\ninterface %s;\n}",
                ipv4_text(subnet).c_str(), ipv4_text(mask).c_str(), ipv4_text(rmin).c_str(), ipv4_text(rmax).c_str(),
                bcast.c_str(), ipv4_text(gw).c_str(), name.c_str());
  systemlog_print(SYSTEMLOG_INFO, "%s.%d subnet[%s] range_min[%s] max[%s] bcast[%s]\n", __FUNCTION__, __LINE__,
                  ipv4_text(subnet).c_str(), ipv4_text(rmin).c_str(), ipv4_text(rmax).c_str(), bcast.c_str());
  const std::string conf = unit_path("/etc/dhcp/dhcpd_" + name + ".conf");
  if (write_file_atomic(conf, text) != 0) {
    systemlog_print(SYSTEMLOG_WARNING, "%s.%d open dhcpd file failed", __FUNCTION__, __LINE__);
    return -1;
  }
  systemlog_print(SYSTEMLOG_INFO, "%s.%d write dhcpd file[%s]\n", __FUNCTION__, __LINE__, conf.c_str());
  // killall ends each dhcpd, whichever interface it serves. The new one starts only once the old
  // is gone, as both use the same leases and pid file; after about a second, or on a stop, the
  // start is given up.
  if (proc_running("dhcpd")) {
    run({"killall", "dhcpd"});
    int waited = 0;
    while (proc_running("dhcpd")) {
      if (waited >= 1000 || !net_wait_ms(10)) {
        systemlog_print(SYSTEMLOG_ERROR, "killall dhcpd");
        systemlog_print(SYSTEMLOG_ERROR, "%s.%d error killall dhcpd \n", __FUNCTION__, __LINE__);
        return -1;
      }
      waited += 10;
    }
  }
  net_wait_ms(100);
  const std::string leases = unit_path("/var/lib/dhcp/dhcpd.leases");
  std::error_code ec;
  fs::create_directories(fs::path(leases).parent_path(), ec);
  // dhcpd does not start without a leases file. It is opened without O_TRUNC, so that leases
  // already given out are kept.
  int fd = ::open(leases.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
  const std::string pidfile = unit_path("/var/run/dhcpd.pid");
  fs::create_directories(fs::path(pidfile).parent_path(), ec);
  systemlog_print(SYSTEMLOG_INFO, "run dhcp server");
  return run({"dhcpd", "-cf", conf, "-lf", leases, "-pf", pidfile}) == 0 ? 0 : -1;
}

int run_dhcpd(int index) {
  if (index < 0 || index > 3) return 0;
  qbxr_cfg* cfg = config();
  auto* r = cfg ? cfg->at<networking_interface>(SLOT_networking_interface + index) : nullptr;
  if (!r) return -1;
  net_entry e;
  {
    // Copied under the lock, so that starting the server, which can take a second or more, does
    // not hold up other users of the records.
    std::lock_guard<std::mutex> lk(records_mutex());
    e = entry_of(r);
  }
  return start_dhcp_server(get_interface_string(index), e);
}

// Applies one interface's record again while the unit runs. Returns 0 on every path, also when an
// address is refused or NFS mode forbids the change.
int update_network_interface(int index) {
  if (is_nfs()) {
    systemlog_print(SYSTEMLOG_WARNING, "%s.%d NFS mode can't set network\n", __FUNCTION__, __LINE__);
    return 0;
  }
  qbxr_cfg* cfg = config();
  auto* r0 = cfg ? cfg->at<networking_interface>(SLOT_networking_interface) : nullptr;
  const int slot = (index >= 0 && index < NET_IF_COUNT) ? index : 0;
  auto* r = cfg ? cfg->at<networking_interface>(SLOT_networking_interface + slot) : nullptr;
  if (!r) return 0;
  std::string name = get_interface_string(index == 2 ? 0 : index);
  // On a bridge the address belongs to br0, not to eth0.
  if (index == 0 && r0 && (r0->mode & NET_MODE_BRIDGE)) name = "br0";
  // mac_get locks records_mutex(), so it must be called outside the block below that holds it.
  const std::string stored = mac_get(index);
  char cur[32] = {};
  Socket_GetMacAddr(name.c_str(), cur);
  if (!stored.empty() && stored != cur) run({"ifconfig", name, "hw", "ether", stored});
  net_entry e;
  {
    std::lock_guard<std::mutex> lk(records_mutex());
    // The repaired mode is written into the configuration record itself, not just the copy.
    if (!valid_mode(r->mode)) r->mode = NET_MODE_STATIC;
    e = entry_of(r);
  }
  switch (e.mode & 0x7F) {
    case NET_MODE_DHCP_CLIENT:
      cmdr_run({"udhcpc", "-b", "-i", name}, cmdr_opts{.flags = CMDR_QUIET | CMDR_BACKGROUND});
      loopback_and_multicast_routes(name);
      return 0;
    case NET_MODE_STATIC: {
      const std::string addr = clean_ipv4(e.address), mask = clean_ipv4(e.netmask), gw = clean_ipv4(e.gateway);
      if (addr.empty() || mask.empty()) {
        systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR %s: address or netmask is not an IPv4 address, not set\n",
                        __FUNCTION__, __LINE__, name.c_str());
        return 0;
      }
      // Unlike apply_static this sets no MTU, and it adds the gateway route for whichever
      // interface is named.
      run({"ifconfig", name, addr, "netmask", mask});
      if (!gw.empty()) run({"route", "add", "default", "gw", gw, name});
      loopback_and_multicast_routes(name);
      return 0;
    }
    // Only NET_MODE_DHCP_SERVER gets here, as valid_mode has turned other values into static.
    // Unusable addresses are replaced by defaults, where set_network_mode would refuse them.
    default: {
      run({"ip", "address", "flush", "dev", name});
      run({"ifconfig", name, "down"});
      uint32_t a = 0;
      std::string addr = (parse_ipv4(e.address, &a) && is_valid_ip_i(a)) ? ipv4_text(a) : get_default_ip(index);
      std::string mask = (parse_ipv4(e.netmask, &a) && is_valid_mask_i(a)) ? ipv4_text(a) : "255.255.255.0";
      std::string gw = (parse_ipv4(e.gateway, &a) && is_valid_ip_i(a)) ? ipv4_text(a) : get_default_gw(index);
      run({"ifconfig", name, addr, "netmask", mask});
      run({"route", "add", "default", "gw", gw, name});
      // Reads the record again and not the defaults chosen above, so a netmask or gateway that
      // does not parse means no server.
      run_dhcpd(index);
      loopback_and_multicast_routes(name);
      return 0;
    }
  }
}

}  // namespace dz
