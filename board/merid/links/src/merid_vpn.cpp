// MeridVpn: lifecycle, the IPsec and OpenVPN status threads, the firewall of
// the cellular interface and the IPsec files.
#include "merid_links/merid_vpn.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <fstream>
#include <set>
#include <sstream>

#include "cmd_runner.h"
#include "merid/merid_log.h"
#include "merid/merid_manager.h"
#include "net_utils.h"
#include "os_thread.h"
#include "socket_layer.h"
#include "systemlog.h"
#include "unit_paths.h"
#include "vpn/ipsec_files.h"
#include "vpn/vpn_parse.h"

namespace merid_vpn {

using namespace vpn;  // the readers and the IPsec files of the link

namespace {

// The one instance, for the static callback.
std::atomic<MeridVpn*> pThis{nullptr};

// Address texts handed to the RTSP server stay valid for the life of the
// process: each distinct text is kept once (a handful of addresses at most).
const char* interned(const std::string& text) {
  static std::mutex mu;
  static std::set<std::string> pool;
  std::lock_guard<std::mutex> lk(mu);
  // Elements of a std::set do not move when others are inserted, and none is erased here, so the
  // pointer stays good. A text seen before returns the pointer handed out the first time.
  return pool.insert(text).first->c_str();
}

// Comes first in both lists. Flushing keeps rules from piling up when a list is applied again, and
// user chains can only be deleted once their rules are gone.
const std::vector<std::string> kFirewallHead[] = {
    {"-F"}, {"-t", "nat", "-F"}, {"-X"}, {"-P", "OUTPUT", "ACCEPT"}};
// The first matching rule decides, so the final DROP for wwan0 has to stay behind the exceptions:
// traffic that arrived through IPsec, UDP 500 and 4500 for the key exchange, ICMP and replies to
// existing connections. An exception added after it would have no effect on wwan0. Input on other
// interfaces that matches nothing falls to the DROP policy.
const std::vector<std::string> kFirewallClosed[] = {
    {"-P", "INPUT", "DROP"},
    {"-P", "FORWARD", "DROP"},
    {"-A", "INPUT", "-i", "lo", "-j", "ACCEPT"},
    {"-A", "INPUT", "-m", "conntrack", "--ctstate", "ESTABLISHED,RELATED", "-j", "ACCEPT"},
    {"-A", "INPUT", "-i", "eth0", "-j", "ACCEPT"},
    {"-A", "INPUT", "-i", "wwan0", "-m", "policy", "--dir", "in", "--pol", "ipsec", "--proto", "esp", "-j", "ACCEPT"},
    {"-A", "INPUT", "-i", "wwan0", "-p", "udp", "--dport", "500", "-j", "ACCEPT"},
    {"-A", "INPUT", "-i", "wwan0", "-p", "udp", "--dport", "4500", "-j", "ACCEPT"},
    {"-A", "INPUT", "-p", "icmp", "-j", "ACCEPT"},
    {"-A", "INPUT", "-i", "wwan0", "-j", "DROP"}};
// With the rules flushed by the head, the two policies alone let everything through.
const std::vector<std::string> kFirewallOpen[] = {{"-P", "INPUT", "ACCEPT"}, {"-P", "FORWARD", "ACCEPT"}};

// Standard output of a command; empty when it cannot run.
std::string command_output(const std::vector<std::string>& argv, int* rc = nullptr) {
  // A negative result means the command did not run, and the output is emptied. A command that ran
  // and failed keeps its output; a caller that must tell the cases apart passes rc.
  std::string out;
  cmdr_opts o;
  o.flags = CMDR_CAPTURE;
  o.out = &out;
  const int r = cmdr_run(argv, o);
  if (rc) *rc = r;
  if (r < 0) out.clear();
  return out;
}

// A failure is only logged, and the callers carry on.
void enable_ip_forward() {
  const std::string path = unit_path(IP_FORWARD);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, "1\n", 2) != 2)
    systemlog_print(SYSTEMLOG_MERID_DEBUG, "%s.%d cannot write %s\n\r", __FUNCTION__, __LINE__, IP_FORWARD);
  if (fd >= 0) ::close(fd);
}

}  // namespace

// The names are indexed by the state value, so a new state needs its name at the same position and
// a wider range check. Values outside 0 to 3 give "VPN_STATE_UNKNOWN".
const char* vpn_state_name(int state) {
  static const char* const kNames[] = {"VPN_STATE_DISABLE", "VPN_STATE_CONNECTING", "VPN_STATE_CONNECTED",
                                       "VPN_STATE_FAILED"};
  return state >= 0 && state < 4 ? kNames[state] : "VPN_STATE_UNKNOWN";
}

// on selects the closed list, off the open one. Both are built once, at the first call, and handed
// out by reference; they stay valid for the life of the process.
const std::vector<std::vector<std::string>>& firewall_lists(bool on) {
  static const auto make = [](bool closed) {
    std::vector<std::vector<std::string>> all(std::begin(kFirewallHead), std::end(kFirewallHead));
    if (closed)
      all.insert(all.end(), std::begin(kFirewallClosed), std::end(kFirewallClosed));
    else
      all.insert(all.end(), std::begin(kFirewallOpen), std::end(kFirewallOpen));
    return all;
  };
  static const std::vector<std::vector<std::string>> closed = make(true), open = make(false);
  return on ? closed : open;
}

// The name is appended to OPENVPN_DIR and must stay a single entry in it: "client.ovpn" passes,
// "../client.ovpn" fails on the slash. A NUL character is refused because it would cut the path
// short where it is used as a C string.
bool openvpn_name_ok(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// ---- lifecycle ----

MeridVpn::MeridVpn(MeridManager* manager) {
  // The log pointer is taken once here. Without a manager it is null, and the user log messages
  // are left out.
  log_ = manager ? manager->m_log : nullptr;
  vpn_state = VPN_STATE_DISABLE;
  pThis.store(this);
}

MeridVpn::~MeridVpn() {
  MeridVpn* self = this;
  // Clears the pointer only if it still names this object, so a newer instance stays registered.
  pThis.compare_exchange_strong(self, nullptr);
  std::lock_guard<std::mutex> lk(life_mu_);
  // The status thread works on this object's members and must have ended before they are
  // destroyed.
  stop_locked_thread();
}

void MeridVpn::user_log(int level, const char* text) {
  // Passed as an argument and not as the format, so a percent sign in the text is printed as it
  // is.
  if (log_) log_->write(level, "%s", text);
}

// Returns false once the waker is stopped, which the status loops take as their signal to leave.
bool MeridVpn::sleep_ms(int ms) { return merid_clock().sleep(waker_, ms); }

// Both addresses change under one lock, so get_vpn_ips() cannot return one old and one new.
void MeridVpn::set_ips(const std::string& local, const std::string& server) {
  std::lock_guard<std::mutex> lk(ip_mu_);
  client_vpn_ip_ = local;
  server_ip_ = server;
}

std::string MeridVpn::server_ip_copy() {
  std::lock_guard<std::mutex> lk(ip_mu_);
  return server_ip_;
}

// The caller holds life_mu_ and must not be the status thread, which cannot join itself. The flag
// drops first, then the waker cuts a running sleep short, then the join waits for any command
// still in progress. The waker is reset only after the join: earlier, the old thread could go back
// to sleep, and without it the next thread would leave at its first pause.
void MeridVpn::stop_locked_thread() {
  run_ = 0;
  waker_.stop();
  if (status_thread_.joinable()) status_thread_.join();
  waker_.reset();
}

// Stops whatever is running, starts the chosen service and then its status thread, all under
// life_mu_, so two calls cannot interleave. For both VPN types the result is that of the stop; a
// refused OpenVPN name or a failed connection shows in vpn_state.
int MeridVpn::init_vpn(int type, const std::string& data, const std::string& server) {
  std::lock_guard<std::mutex> lk(life_mu_);
  vpn_state = VPN_STATE_CONNECTING;
  if (type == VPN_TYPE_OPENVPN) {
    const int rc = stop_vpn_locked();
    if (!openvpn_name_ok(data)) {
      systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d refused OpenVPN configuration name\n\r", __FUNCTION__, __LINE__);
      vpn_state = VPN_STATE_FAILED;
      return rc;
    }
    // Built only to measure its length; start_openvpn() passes the words separately.
    const std::string command = "openvpn --config " + unit_path(std::string(OPENVPN_DIR) + "/" + data);
    if (command.size() > kMaxCommandChars) {
      systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d OpenVPN configuration name too long\n\r", __FUNCTION__,
                      __LINE__);
      vpn_state = VPN_STATE_FAILED;
      return rc;
    }
    // Set before the thread starts, because the stop above cleared it and the status loop runs
    // only while it is set.
    run_ = 1;
    start_openvpn(data);
    if (!status_thread_.joinable())
      status_thread_ = OS_StartThread("vpn_ovpn", [this] {
        // An exception ends the status loop with a log entry and does not leave the thread
        // function.
        try {
          status_connection_openvpn();
        } catch (const std::exception& e) {
          systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d %s\n\r", __FUNCTION__, __LINE__, e.what());
        }
      });
    return rc;
  }
  if (type == VPN_TYPE_IPSEC) {
    const int rc = stop_vpn_locked();
    start_ipsec_vpn();
    if (!status_thread_.joinable()) {
      run_ = 1;
      // The server text is captured by value, since the caller's string may be gone while the
      // thread still runs.
      status_thread_ = OS_StartThread("vpn_ipsec", [this, server] {
        try {
          status_ipsec_vpn(server);
        } catch (const std::exception& e) {
          systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d %s\n\r", __FUNCTION__, __LINE__, e.what());
        }
      });
    }
    return rc;
  }
  return 0;
}

// Takes the lock for outside callers. init_vpn() already holds it and calls the locked variant, as
// a std::mutex cannot be locked twice by one thread.
int MeridVpn::stop_vpn() {
  std::lock_guard<std::mutex> lk(life_mu_);
  return stop_vpn_locked();
}

// The caller holds life_mu_. Ends the status thread and then both services, whichever was in use,
// and returns the result of "ipsec stop". The result of killall is ignored because often no
// openvpn process is there.
int MeridVpn::stop_vpn_locked() {
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d begining stop vpn connection\n\r", __FUNCTION__, __LINE__);
  run_ = 0;
  // Cleared before the join as well, which may take a while, so readers lose the old addresses at
  // once.
  set_ips("", "");
  stop_locked_thread();
  // A check that was running when the flag dropped may have found addresses again.
  set_ips("", "");
  // Set after the join, since the status thread writes the state too and could overwrite it.
  vpn_state = VPN_STATE_DISABLE;
  cmdr_run({"killall", "openvpn"});
  const int rc = cmdr_run({"ipsec", "stop"});
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d end stop vpn connection\n\r", __FUNCTION__, __LINE__);
  user_log(merid_log::INFO, "Stop VPN");
  return rc;
}

// Ends the status thread and deletes the stored OpenVPN configurations. The result is that of rm,
// so a directory that is already gone gives a failure.
int MeridVpn::reset() {
  std::lock_guard<std::mutex> lk(life_mu_);
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d reset VPN\n\r", __FUNCTION__, __LINE__);
  stop_locked_thread();
  vpn_state = VPN_STATE_DISABLE;
  return cmdr_run({"rm", "-r", unit_path(OPENVPN_DIR)});
}

// Only drops the flag and the state: it takes no lock, does not wake the thread and does not wait
// for it. The loop notices at its next test of run_, after the current pause. Use stop_vpn() to
// end the services.
int64_t MeridVpn::stop() {
  run_ = 0;
  vpn_state = VPN_STATE_DISABLE;
  return 0;
}

// Both texts are empty while no address is known.
int MeridVpn::get_vpn_ips(std::string& local, std::string& server) {
  std::lock_guard<std::mutex> lk(ip_mu_);
  local = client_vpn_ip_;
  server = server_ip_;
  return 0;
}

// Returns null without an address. The pointer comes from the pool, so it outlives later changes
// of client_vpn_ip_ and needs no freeing.
const char* MeridVpn::vpn_get_local_ip() {
  std::lock_guard<std::mutex> lk(ip_mu_);
  return client_vpn_ip_.empty() ? nullptr : interned(client_vpn_ip_);
}

const char* MeridVpn::vpn_get_local_ip(void* context) {
  (void)context;
  // The callback has no object of its own, so it goes through the registered instance; after its
  // destruction the answer is null.
  MeridVpn* self = pThis.load();
  return self ? self->vpn_get_local_ip() : nullptr;
}

// ---- IPsec ----

void MeridVpn::start_ipsec_vpn() {
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d start ipsec\n\r", __FUNCTION__, __LINE__);
  user_log(merid_log::INFO, "Start IPSec");
  enable_ip_forward();
  if (cmdr_run({"ipsec", "restart"}) != 0) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d ERROR Failed to start IPsec\n\r", __FUNCTION__, __LINE__);
    return;
  }
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d start ipsec Finished\n\r", __FUNCTION__, __LINE__);
  // A waker of its own, which nothing else can stop, so the daemon gets the full settling time
  // before its status is first read.
  MeridWaker pause;
  merid_clock().sleep(pause, kIpsecSettleMs);
}

void MeridVpn::restart_ipsec_vpn() {
  // Whole minutes for the messages only, rounded down: 90000 ms shows as 1.
  const unsigned minutes = restart_period_ms.load() / 60000u;
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d restart ipsec every (%u) minutes\n\r", __FUNCTION__, __LINE__,
                  minutes);
  if (log_) log_->write(merid_log::INFO, "restart ipsec every (%u) minutes", minutes);
  if (cmdr_run({"ipsec", "restart"}) == 0) {
    // Uses the shared waker, so a stop cuts this pause short, unlike the one in start_ipsec_vpn().
    sleep_ms(kIpsecSettleMs);
  } else {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d Restart IPsec Failed\n\r", __FUNCTION__, __LINE__);
    user_log(merid_log::ERROR, "Restart IPsec Failed");
  }
}

// Applies the list one iptables call per entry, in list order. Results are ignored, so a rule the
// system refuses does not hold back the rest.
void MeridVpn::ipsec_wwan0_iptable(bool on) {
  for (const auto& words : firewall_lists(on)) {
    std::vector<std::string> argv{"iptables"};
    argv.insert(argv.end(), words.begin(), words.end());
    (void)run_cmd(argv);
  }
}

// Reads the daemon's status once and brings vpn_state and the stored addresses in line with it.
// Returns 0 when up or connecting and -1 otherwise. ip and subnet are filled only when the tunnel
// is up and both could be read from the output.
int MeridVpn::status_ipsec_is_connect(const std::string& server, std::string& ip, std::string& subnet) {
  ip.clear();
  subnet.clear();
  const std::string out = command_output({"ipsec", "status"});
  // The state before this check, so that most messages appear on a change and not on each pass.
  const int was = vpn_state.load();
  switch (ipsec_summary(out)) {
    case IpsecSummary::NO_OUTPUT:
      set_ips("", "");
      if (was != VPN_STATE_FAILED)
        systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d IPsec connection failed (no status output)\n\r", __FUNCTION__,
                        __LINE__);
      vpn_state = VPN_STATE_FAILED;
      return -1;
    case IpsecSummary::UP: {
      if (was != VPN_STATE_CONNECTED) {
        systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d IPsec connection successful\n\r", __FUNCTION__, __LINE__);
        user_log(merid_log::INFO, "IPSec connection successful");
      }
      vpn_state = VPN_STATE_CONNECTED;
      std::string local, remote;
      // A tunnel that is up without readable addresses still counts as connected; the stored
      // addresses are then left alone.
      if (extract_ipsec_ip_and_subnet(out, local, remote) && !local.empty() && !remote.empty()) {
        ip = local;
        subnet = remote;
        // The server address comes from the caller, not from the status output.
        set_ips(local, server);
      }
      return 0;
    }
    case IpsecSummary::CONNECTING:
      if (was == VPN_STATE_CONNECTING) {
        systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d Still trying to connect (credentials / server IP?)\n\r",
                        __FUNCTION__, __LINE__);
      } else {
        systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d Connecting...\n\r", __FUNCTION__, __LINE__);
        vpn_state = VPN_STATE_CONNECTING;
      }
      set_ips("", "");
      return 0;
    case IpsecSummary::DOWN:
      if (was != VPN_STATE_FAILED)
        systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d IPsec disconnected\n\r", __FUNCTION__, __LINE__);
      // Leaves the switch for the common end, which clears the addresses and sets the failed
      // state.
      break;
    case IpsecSummary::UNKNOWN:
      systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d Unknown IPsec status\n\r", __FUNCTION__, __LINE__);
      break;
  }
  set_ips("", "");
  vpn_state = VPN_STATE_FAILED;
  return -1;
}

// Polls the daemon until stopped and ties the firewall to the result. connected records that the
// closed rules are in force: they are applied once when the tunnel comes up, and opened again when
// it is lost, followed by a restart. A second reason to restart is the elapsed time in sum, if
// restart_enabled is set.
void MeridVpn::status_ipsec_vpn(std::string server) {
  const merid_clock_t& clock = merid_clock();
  int connected = 0;
  uint32_t sum = 0, last = 0, mark = clock.mono_ms();
  std::string last_server;
  while (run_.load()) {
    if (restart_enabled.load() != 0 && sum >= restart_period_ms.load()) {
      restart_ipsec_vpn();
      // Time counting starts again after the restart, so the seconds it took are not part of the
      // next period. connected goes back to 0 so that the rules are applied afresh.
      mark = clock.mono_ms();
      connected = 0;
      last = 0;
      sum = 0;
    }
    std::string ip, subnet;
    status_ipsec_is_connect(server, ip, subnet);
    const int state = vpn_state.load();
    if (connected == 1) {
      if (state != VPN_STATE_CONNECTED) {
        systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d ipsec disconnect state[%s]\n\r", __FUNCTION__, __LINE__,
                        vpn_state_name(state));
        // The firewall is opened before the restart; the next pass that finds the tunnel up closes
        // it again.
        ipsec_wwan0_iptable(false);
        restart_ipsec_vpn();
        connected = 0;
      }
    } else if (state == VPN_STATE_CONNECTED) {
      // The server does not change during the thread, so its address is logged at the first
      // connection and not after each reconnect.
      if (server != last_server) {
        systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d IPSec server ip(%s)\n\r", __FUNCTION__, __LINE__,
                        server.c_str());
        if (log_) log_->write(merid_log::INFO, "IPSec server ip(%s)", server.c_str());
        last_server = server;
      }
      ipsec_wwan0_iptable(true);
      connected = 1;
    }
    const uint32_t now = clock.mono_ms();
    // The unsigned difference stays right when the millisecond counter wraps: from 0xFFFFFFF0 to
    // 0x10 it is 32.
    const uint32_t d = now - mark;
    // A pass shorter or longer than the limits, as after a jump of the clock, is not counted with
    // its own length. The last plausible one is added instead: if that was 5000 ms, sum grows by
    // 5000.
    if (d >= kPassMinMs && d <= kPassMaxMs) last = d;
    sum += last;
    mark = now;
    if (!sleep_ms(kIpsecPassMs)) break;
  }
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d Exit Loop check Status\n\r", __FUNCTION__, __LINE__);
  // The closed rules must not outlive the thread that maintains them. A new status thread starts
  // only after this one was joined, so this call cannot undo its rules.
  ipsec_wwan0_iptable(false);
}

// ---- OpenVPN ----

void MeridVpn::start_openvpn(const std::string& name) {
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d start openvpn\n\r", __FUNCTION__, __LINE__);
  const std::vector<std::string> argv = {"openvpn", "--config", unit_path(std::string(OPENVPN_DIR) + "/" + name)};
  // The quoted form is for the log; the command itself runs from the separate words.
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d command(%s)\n\r", __FUNCTION__, __LINE__, cmdr_quote(argv).c_str());
  cmdr_opts o;
  // openvpn keeps running, so it goes to the background and the status thread finds out from its
  // log and a ping whether it works.
  o.flags = CMDR_BACKGROUND;
  cmdr_run(argv, o);
}

// Takes the first line of the OpenVPN log that yields a server address. A missing log and a log
// without such a line both return false, and the caller tries again, since the process may not
// have written it yet.
bool MeridVpn::extract_ovpn_server_ip() {
  std::ifstream f(unit_path(OPENVPN_LOG));
  if (!f.is_open()) {
    std::fprintf(stderr, "Error: Unable to open log file\n");
    return false;
  }
  std::string line, server;
  while (std::getline(f, line)) {
    // The qualifier is needed: the member of the same name would hide the parser.
    if (vpn::extract_ovpn_server_ip(line, server)) {
      systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d Server IP:(%s)\n\r", __FUNCTION__, __LINE__, server.c_str());
      std::lock_guard<std::mutex> lk(ip_mu_);
      server_ip_ = server;
      return true;
    }
  }
  return false;
}

// Returns 1 when the address was found and stored, 0 when the routes hold none, and -1 when the ip
// command could not run.
int MeridVpn::extract_ovpn_client_ip() {
  int rc = 0;
  const std::string routes = command_output({"ip", "route"}, &rc);
  if (rc < 0) {
    std::fprintf(stderr, "popen() failed.\n");
    return -1;
  }
  // Leaves only the tunnel's routes that name a source address, so the address of another
  // interface is not picked up.
  const std::string lines = filter_tun_src_lines(routes);
  std::printf("Command Output:\n%s", lines.c_str());
  std::string client;
  if (!vpn::extract_ovpn_client_ip(lines, client)) {
    std::printf("Client IP not found in the output.\n");
    return 0;
  }
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d Client IP:(%s)\n\r", __FUNCTION__, __LINE__, client.c_str());
  std::lock_guard<std::mutex> lk(ip_mu_);
  client_vpn_ip_ = client;
  return 1;
}

// Works in three steps: wait for the server address in the log, read the client address from the
// routes, then ping the server until stopped. Failing to find either address sets the failed state
// and ends the thread, so only another init_vpn() starts the check again.
void MeridVpn::status_connection_openvpn() {
  bool found = false;
  for (int attempt = 0; attempt < kOvpnServerTries && !found; ++attempt) {
    found = extract_ovpn_server_ip();
    if (!found && !sleep_ms(kOvpnServerPauseMs)) return;  // stopped
  }
  if (!found) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d Failed to extract VPN server IP after %d attempts\n\r",
                    __FUNCTION__, __LINE__, kOvpnServerTries);
    vpn_state = VPN_STATE_FAILED;
    return;
  }
  // The server address can be logged before the tunnel's routes exist, so they get time to appear.
  if (!sleep_ms(kOvpnRouteWaitMs)) return;
  if (extract_ovpn_client_ip() == 0) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d Failed to extract VPN client IP\n\r", __FUNCTION__, __LINE__);
    vpn_state = VPN_STATE_FAILED;
    return;
  }
  while (run_.load()) {
    // A copy, so that ip_mu_ is not held for the duration of the ping.
    const std::string server = server_ip_copy();
    if (server.empty()) {
      systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d ip serevr is NULL\n\r", __FUNCTION__, __LINE__);
    } else if (ping(server.c_str(), kPingPayload, kPingTimeoutMs, &ping_seq_) == 0) {
      // exchange() returns the state before, so a message is written on a change only. A failed
      // ping does not end the loop, and a later success brings the state back to connected.
      if (vpn_state.exchange(VPN_STATE_CONNECTED) != VPN_STATE_CONNECTED)
        systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d ping succeeded(%s)\n\r", __FUNCTION__, __LINE__, server.c_str());
    } else {
      if (vpn_state.exchange(VPN_STATE_FAILED) != VPN_STATE_FAILED)
        systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d faild ping (%s)\n\r", __FUNCTION__, __LINE__, server.c_str());
    }
    if (!sleep_ms(kOvpnPassMs)) break;
  }
}

// ---- IPsec files ----

int MeridVpn::edit_ipsec_conf_file(const std::string& server_ip, const std::string& id, const std::string& psk) {
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d edit ipsec config file\n\r", __FUNCTION__, __LINE__);
  // The server text must be longer than kIpsecServerMinChars and the key must not be empty;
  // nothing is written otherwise.
  if (server_ip.size() <= kIpsecServerMinChars || psk.empty()) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d ERROR: server_ip, username, or password is NULL\n\r", __FUNCTION__,
                    __LINE__);
    return -1;
  }
  const std::string identity = ipsec_identity(id);
  // Names the first field that is refused, in the order server, user name, password. The id is
  // checked only when ipsec_identity() returned it unchanged; a replaced one is not the caller's
  // text. The log gets the field's name and not its value.
  const char* bad = !ipsec_server_ok(server_ip)                       ? "server_ip"
                    : (identity != id || ipsec_id_ok(identity)) ? nullptr
                                                                      : "username";
  if (!bad && !ipsec_psk_ok(psk)) bad = "password";
  if (bad) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d ERROR: %s refused (not allowed in the IPsec files)\n\r",
                    __FUNCTION__, __LINE__, bad);
    return -1;
  }
  enable_ip_forward();
  const std::string conf = unit_path(IPSEC_CONF);
  if (::access(conf.c_str(), F_OK) == 0)
    systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d File exists: %s will overwrite\n\r", __FUNCTION__, __LINE__,
                    IPSEC_CONF);
  else
    systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d File does not exist: %swill create\n\r", __FUNCTION__, __LINE__,
                    IPSEC_CONF);
  // The configuration is written before the secrets, so if the second write fails, the new
  // configuration is already in place and the result is -1.
  if (!write_unit_file(IPSEC_CONF, ipsec_conf_text(server_ip, identity), 0644)) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d Error writing /etc/ipsec.conf\n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d Successfully wrote to /etc/ipsec.conf\n\r", __FUNCTION__, __LINE__);
  // Mode 0600, since this file holds the key and must be readable by its owner alone.
  if (!write_unit_file(IPSEC_SECRETS, ipsec_secrets_text(identity, psk), 0600)) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d Error opening ipsec.secrets\n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  ensure_strongswan_conf();
  // The stored server address changes only after both files were written. IPsec is not restarted
  // here; the new files count from its next start.
  std::lock_guard<std::mutex> lk(ip_mu_);
  server_ip_ = server_ip;
  return 0;
}

// ---- unused route helper ----

int MeridVpn::set_route_vpn_route(const std::string& server_ip, const std::string& client_vpn_ip,
                                  const std::string& server_vpn_subnet) {
  uint32_t a = 0;
  const size_t slash = server_vpn_subnet.find('/');
  const std::string net = server_vpn_subnet.substr(0, slash);
  const std::string len = slash == std::string::npos ? "" : server_vpn_subnet.substr(slash + 1);
  const bool len_ok = slash == std::string::npos ||
                      (!len.empty() && len.size() <= 2 && len.find_first_not_of("0123456789") == std::string::npos &&
                       std::stoi(len) <= 32);
  if (!parse_ipv4_strict(server_ip.c_str(), &a) || !parse_ipv4_strict(client_vpn_ip.c_str(), &a) ||
      !parse_ipv4_strict(net.c_str(), &a) || !len_ok) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d [ERROR] not an address\n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  // The interface of the route to the server: "... dev <name> ...".
  const std::string route = command_output({"ip", "route", "get", server_ip});
  std::istringstream words(route);
  std::string w, iface;
  while (words >> w)
    if (w == "dev" && (words >> iface)) break;
  if (iface.empty() || iface.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-@") !=
                           std::string::npos) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d [ERROR] Could not determine interface\n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  const bool zero_net = net.size() >= 2 && net.compare(net.size() - 2, 2, ".0") == 0;
  const std::string subnet = slash != std::string::npos ? server_vpn_subnet : net + (zero_net ? "/24" : "/32");
  const std::string gateway = zero_net ? net.substr(0, net.size() - 1) + "1" : net;
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d route %s dev %s, SNAT %s to %s\n\r", __FUNCTION__, __LINE__,
                  subnet.c_str(), iface.c_str(), gateway.c_str(), client_vpn_ip.c_str());
  cmdr_run({"ip", "route", "del", subnet});
  cmdr_run({"ip", "route", "add", subnet, "dev", iface});
  const std::vector<std::string> rule = {"POSTROUTING", "-d", gateway, "-o", iface, "-j", "SNAT", "--to-source",
                                         client_vpn_ip};
  std::vector<std::string> del = {"iptables", "-t", "nat", "-D"}, add = {"iptables", "-t", "nat", "-A"};
  del.insert(del.end(), rule.begin(), rule.end());
  add.insert(add.end(), rule.begin(), rule.end());
  cmdr_run(del);
  cmdr_run(add);
  return 0;
}

}  // namespace merid_vpn
