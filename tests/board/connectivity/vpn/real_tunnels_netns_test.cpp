// The real tunnel programs, where they are installed (skipped otherwise):
// - OpenVPN: certificates made with openssl, a server (net30, 10.8.0.0/24) in
//   a namespace of its own joined by a veth pair; the unit starts the client
//   from "client.conf", which logs to the root's "/var/log/openvpn.log".
// - strongSwan: the unit's generated files bind-mounted over /etc/ipsec.conf,
//   /etc/ipsec.secrets and /etc/strongswan.conf in the unit's own mount
//   namespace (with a private /run); a responder charon ("@vpnserver", PSK,
//   a source-address pool) in a second namespace pair.
// Each scenario runs in a forked child (its own mount namespace), so no
// daemon, mount or rule outlives it; nothing leaves the test's namespaces.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "unit_test_support.h"
#include "unit_wait.h"
#include "vpn/merid_vpn.h"
#include "vpn_test_util.h"

extern char** environ;

using namespace merid_vpn;
using Vpn = merid_vpn::MeridVpn;
using unit_test::wait_until;
using vpn_test::run_real;

namespace {

// Failures inside a child: printed, and the child's exit status says so.
int g_failures = 0;
#define CHILD_CHECK(cond)                                                      \
  do {                                                                         \
    if (!(cond)) {                                                             \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++g_failures;                                                            \
    }                                                                          \
  } while (0)

// Runs body in a forked child with its own mount namespace (private
// propagation, a fresh /run); its exit status (0 when every check held).
int in_child(void (*body)(void*), void* arg) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0)
      ::_exit(98);
    body(arg);
    std::fflush(nullptr);
    ::_exit(g_failures == 0 ? 0 : 1);
  }
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

pid_t spawn(const std::vector<std::string>& argv) {
  std::vector<char*> a;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, a[0], nullptr, nullptr, a.data(), environ) != 0) return -1;
  return pid;
}

void end(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 100 && ::waitpid(pid, nullptr, WNOHANG) == 0; ++i) ::usleep(50000);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

// A peer: a process holding a network and a mount namespace of its own
// (private /run), joined to the caller's namespace by a veth pair
// <ours> <-> <theirs>; commands run in it through nsenter.
class Peer {
 public:
  Peer(const std::string& ours, const std::string& ours_cidr, const std::string& theirs,
       const std::string& theirs_cidr) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      const bool ok = ::unshare(CLONE_NEWNET | CLONE_NEWNS) == 0 &&
                      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                      ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") == 0;
      const char c = ok ? '1' : '0';
      (void)!::write(ready[1], &c, 1);
      ::close(ready[1]);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char c = 0;
    ok_ = ::read(ready[0], &c, 1) == 1 && c == '1';
    ::close(ready[0]);
    if (!ok_) return;
    const std::string ns = std::to_string(pid_);
    run_real({"ip", "link", "add", ours, "type", "veth", "peer", "name", theirs});
    run_real({"ip", "link", "set", theirs, "netns", ns});
    run_real({"ip", "addr", "add", ours_cidr, "dev", ours});
    run_real({"ip", "link", "set", ours, "up"});
    in({"ip", "link", "set", "lo", "up"});
    in({"ip", "addr", "add", theirs_cidr, "dev", theirs});
    in({"ip", "link", "set", theirs, "up"});
  }
  ~Peer() {
    for (pid_t& p : started_) end(p);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return ok_; }
  std::vector<std::string> enter(const std::vector<std::string>& argv) const {
    std::vector<std::string> a = {"nsenter", "-t", std::to_string(pid_), "-n", "-m", "--"};
    a.insert(a.end(), argv.begin(), argv.end());
    return a;
  }
  // Runs a command in the peer and returns its output.
  std::string in(const std::vector<std::string>& argv) const { return run_real(enter(argv)); }
  // Starts a long-running program in the peer (ended with the peer).
  void start(const std::vector<std::string>& argv) { started_.push_back(spawn(enter(argv))); }
  void stop_started() {
    for (pid_t& p : started_) end(p);
    started_.clear();
  }

 private:
  pid_t pid_ = -1;
  bool ok_ = false;
  std::vector<pid_t> started_;
};

// ---- OpenVPN ----

struct OvpnCase {
  unit_test::TempRoot* root;
};

void make_certificates(const std::string& dir) {
  auto ssl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    run_real(args);
  };
  ssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + "/ca.key", "-out", dir + "/ca.crt", "-days",
       "2", "-subj", "/CN=test-ca"});
  for (const std::string who : {"server", "client"}) {
    ssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + "/" + who + ".key", "-out", dir + "/" + who + ".csr",
         "-subj", "/CN=" + who});
    const std::string ext = dir + "/" + who + ".ext";
    std::FILE* f = std::fopen(ext.c_str(), "w");
    if (f) {
      std::fputs(who == "server" ? "extendedKeyUsage=serverAuth\nkeyUsage=digitalSignature,keyEncipherment\n"
                                 : "extendedKeyUsage=clientAuth\nkeyUsage=digitalSignature\n",
                 f);
      std::fclose(f);
    }
    ssl({"x509", "-req", "-in", dir + "/" + who + ".csr", "-CA", dir + "/ca.crt", "-CAkey", dir + "/ca.key",
         "-CAcreateserial", "-out", dir + "/" + who + ".crt", "-days", "2", "-extfile", ext});
  }
}

void openvpn_body(void* arg) {
  auto& root = *static_cast<OvpnCase*>(arg)->root;
  const std::string pki = root.at("/pki");
  root.write("/pki/.keep", "");
  make_certificates(pki);
  Peer server("vu0", "172.30.0.2/24", "vs0", "172.30.0.1/24");
  CHILD_CHECK(server.ok());
  if (!server.ok()) return;
  root.write("/pki/server.conf", "dev tun\nproto udp\nlocal 172.30.0.1\nport 1194\ntopology net30\n"
                                 "server 10.8.0.0 255.255.255.0\nca " + pki + "/ca.crt\ncert " + pki +
                                     "/server.crt\nkey " + pki + "/server.key\ndh none\nkeepalive 2 10\nverb 3\n");
  server.start({"openvpn", "--config", pki + "/server.conf"});
  root.write("/management/openvpn/client.conf",
             "client\ndev tun\nproto udp\nremote 172.30.0.1 1194\nnobind\nca " + pki + "/ca.crt\ncert " + pki +
                 "/client.crt\nkey " + pki + "/client.key\nverb 3\nlog " + root.at("/var/log/openvpn.log") +
                 "\nwritepid " + root.at("/run/client.pid") + "\n");
  root.write("/run/.keep", "");
  setenv("UNIT_CMD_LOG", root.at("/cmd.log").c_str(), 1);
  setenv("UNIT_CMD_DRY", "1", 1);
  setenv("UNIT_CMD_REAL", "openvpn,ip", 1);  // killall stays recorded: the test ends the client itself
  {
    Vpn vpn(nullptr);
    vpn.init_vpn(VPN_TYPE_OPENVPN, "client.conf", "");
    CHILD_CHECK(wait_until([&] { return vpn.vpn_state.load() == VPN_STATE_CONNECTED; }, 90000));
    CHILD_CHECK(root.read("/var/log/openvpn.log").find("route 10.8.0.1") != std::string::npos);
    CHILD_CHECK(run_real({"ip", "route"}).find("src 10.8.0.6") != std::string::npos);
    std::string local, remote;
    vpn.get_vpn_ips(local, remote);
    CHILD_CHECK(local == "10.8.0.6");
    CHILD_CHECK(remote == "10.8.0.1");
    const char* cb = Vpn::vpn_get_local_ip(nullptr);
    CHILD_CHECK(cb && std::string(cb) == "10.8.0.6");
    // The server stops: the pings go unanswered.
    server.stop_started();
    CHILD_CHECK(wait_until([&] { return vpn.vpn_state.load() == VPN_STATE_FAILED; }, 60000));
    vpn.stop_vpn();
  }
  const std::string pid = root.read("/run/client.pid");
  if (!pid.empty()) {
    pid_t p = static_cast<pid_t>(std::stol(pid));
    ::kill(p, SIGTERM);
  }
  CHILD_CHECK(Vpn::vpn_get_local_ip(nullptr) == nullptr);
}

// ---- strongSwan ----

struct SwanCase {
  unit_test::TempRoot* root;
  std::string psk_unit, psk_server;
};

void bind_over(const std::string& file, const std::string& target) {
  ::mount(file.c_str(), target.c_str(), nullptr, MS_BIND, nullptr);
}

const char* const kClosedRules =
    "-P INPUT DROP\n-P FORWARD DROP\n-P OUTPUT ACCEPT\n-A INPUT -i lo -j ACCEPT\n"
    "-A INPUT -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT\n-A INPUT -i eth0 -j ACCEPT\n"
    "-A INPUT -i wwan0 -m policy --dir in --pol ipsec --proto esp -j ACCEPT\n"
    "-A INPUT -i wwan0 -p udp -m udp --dport 500 -j ACCEPT\n-A INPUT -i wwan0 -p udp -m udp --dport 4500 -j ACCEPT\n"
    "-A INPUT -p icmp -j ACCEPT\n-A INPUT -i wwan0 -j DROP\n";
const char* const kOpenRules = "-P INPUT ACCEPT\n-P FORWARD ACCEPT\n-P OUTPUT ACCEPT\n";

void strongswan_body(void* arg) {
  auto& c = *static_cast<SwanCase*>(arg);
  auto& root = *c.root;
  // The responder in its own namespaces, the unit's default route through it.
  Peer server("wwan0", "172.31.0.2/24", "vr0", "172.31.0.1/24");
  CHILD_CHECK(server.ok());
  if (!server.ok()) return;
  run_real({"ip", "route", "add", "default", "via", "172.31.0.1"});
  root.write("/srv/ipsec.conf", "config setup\n\nconn rw\n\tauto=add\n\tkeyexchange=ikev2\n\tleft=172.31.0.1\n"
                                "\tleftid=@vpnserver\n\tleftauth=psk\n\tleftsubnet=0.0.0.0/0\n\tright=%any\n"
                                "\trightauth=psk\n\trightsourceip=10.10.10.0/24\n");
  root.write("/srv/ipsec.secrets", "@vpnserver %any : PSK \"" + c.psk_server + "\"\n");
  server.in({"mount", "--bind", root.at("/srv/ipsec.conf"), "/etc/ipsec.conf"});
  server.in({"mount", "--bind", root.at("/srv/ipsec.secrets"), "/etc/ipsec.secrets"});
  // In the foreground (a daemon would hold the output pipe open); ended with the peer.
  server.start({"ipsec", "start", "--nofork"});
  CHILD_CHECK(wait_until(
      [&] { return server.in({"ipsec", "status"}).find("Security Associations") != std::string::npos; }, 60000));
  // The unit's files, exactly as it writes them, where strongSwan reads them.
  root.write("/management/.keep", "");
  root.write("/proc/sys/net/ipv4/ip_forward", "0\n");
  setenv("UNIT_CMD_LOG", root.at("/cmd.log").c_str(), 1);
  setenv("UNIT_CMD_DRY", "1", 1);
  setenv("UNIT_CMD_REAL", "ipsec,iptables", 1);
  {
    Vpn vpn(nullptr);
    CHILD_CHECK(vpn.edit_ipsec_conf_file("172.31.0.1", "@vpnserver", c.psk_unit) == 0);
    bind_over(root.at("/management/ipsec.conf"), "/etc/ipsec.conf");
    bind_over(root.at("/management/ipsec.secrets"), "/etc/ipsec.secrets");
    bind_over(root.at("/management/strongswan.conf"), "/etc/strongswan.conf");
    vpn.init_vpn(VPN_TYPE_IPSEC, "", "172.31.0.1");
    if (c.psk_unit == c.psk_server) {
      CHILD_CHECK(wait_until([&] { return vpn.vpn_state.load() == VPN_STATE_CONNECTED; }, 90000));
      CHILD_CHECK(run_real({"ipsec", "status"}).find("1 up, 0 connecting") != std::string::npos);
      CHILD_CHECK(wait_until([&] { return run_real({"iptables", "-S"}) == kClosedRules; }, 30000));
    } else {
      CHILD_CHECK(wait_until([&] { return vpn.vpn_state.load() == VPN_STATE_FAILED; }, 90000));
    }
    vpn.stop_vpn();
    CHILD_CHECK(run_real({"iptables", "-S"}) == kOpenRules);
    // charon is gone: its pid file with it.
    CHILD_CHECK(wait_until([] { return ::access("/run/charon.pid", F_OK) != 0; }, 30000));
  }
  server.stop_started();
}

// Both scenarios are disabled: openvpn and strongSwan could not be installed
// where they were written, so they have never run. Enable them (drop the
// DISABLED_ prefix) once they pass on a machine with the tools; until then
// --gtest_also_run_disabled_tests runs them by hand.
class RealTunnels : public ::testing::Test {
 protected:
  void SetUp() override { UNIT_REQUIRE_NETNS(); }
  unit_test::TempRoot root;
};

TEST_F(RealTunnels, DISABLED_OpenVpnClientConnectsAndFailsWhenTheServerStops) {
  for (const char* tool : {"openvpn", "openssl", "nsenter"})
    if (!unit_test::have_tool(tool)) GTEST_SKIP() << tool << " is not installed (scripts/install-deps.sh)";
  if (::access("/dev/net/tun", F_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
  OvpnCase c{&root};
  EXPECT_EQ(in_child(openvpn_body, &c), 0);
}

TEST_F(RealTunnels, DISABLED_StrongSwanBringsTheTunnelUpFromTheUnitsFiles) {
  for (const char* tool : {"ipsec", "iptables", "nsenter"})
    if (!unit_test::have_tool(tool)) GTEST_SKIP() << tool << " is not installed (scripts/install-deps.sh)";
  SwanCase right{&root, "testkey123", "testkey123"};
  EXPECT_EQ(in_child(strongswan_body, &right), 0);
  SwanCase wrong{&root, "wrongkey456", "testkey123"};
  EXPECT_EQ(in_child(strongswan_body, &wrong), 0);
}

}  // namespace
