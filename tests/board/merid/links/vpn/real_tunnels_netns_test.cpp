// The real tunnel programs against the unit's own files (skipped where a tool
// is not installed):
// - OpenVPN: certificates made with openssl, a server (net30, 10.8.0.0/24) in
//   a namespace of its own joined by a veth pair; the unit starts the client
//   from "client.conf", which logs to the root's "/var/log/openvpn.log".
// - strongSwan: the unit's generated files bind-mounted over /etc/ipsec.conf,
//   /etc/ipsec.secrets and /etc/strongswan.conf in the unit's own mount
//   namespace (with a private /run); a responder charon ("@vpnserver", PSK,
//   a source-address pool) in a second namespace pair. This kernel has no
//   ESP, so only the IKE SA comes up (the CHILD SA is refused); the address
//   lines of "ipsec status" are covered by fixtures (ipsec_state_netns_test).
// Each scenario runs in the sandbox (own network, mount and PID namespaces),
// so no daemon, mount or rule outlives it; nothing leaves its namespaces.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "unit_test_support.h"
#include "unit_wait.h"
#include "merid_links/merid_vpn.h"
#include "vpn_test_util.h"

extern char** environ;

using namespace merid_vpn;
using Vpn = merid_vpn::MeridVpn;
using unit_test::wait_until;
using vpn_test::run_real;

namespace {

// The test's own deadline for one scenario, below the ctest time-out of the
// program (600 s per test): a tool that hangs fails the scenario, and the
// namespace it ran in ends with every process in it.
constexpr int kScenarioMs = 240000;

// Runs body in the sandbox (own network, mount and PID namespaces, private
// /run). Process 1 there only reaps: strongSwan's starter detaches and is
// handed to it, and "ipsec stop" waits until the starter is gone, zombie
// included. The body runs in a child of process 1; when it ends, or the
// deadline passes, process 1 returns and every process left in the namespace
// (charon, openvpn, a peer) ends with it. "" when it ran, else why no
// sandbox could be made.
std::string sandboxed(const std::function<void()>& body) {
  unit_test::SandboxOptions o;
  o.own_pid = true;
  std::string why;
  const int rc = unit_test::run_in_sandbox(
      [&]() -> int {
        std::fflush(nullptr);
        const pid_t worker = ::fork();
        if (worker < 0) return 97;
        if (worker == 0) {
          body();
          std::fflush(nullptr);
          ::_exit(::testing::Test::HasFailure() ? 1 : 0);
        }
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kScenarioMs);
        for (;;) {
          int st = 0;
          const pid_t p = ::waitpid(-1, &st, WNOHANG);
          if (p == worker) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
          if (p < 0 && errno != EINTR) return 96;
          if (p == 0) {
            if (std::chrono::steady_clock::now() >= end) {
              std::fprintf(stderr, "scenario still running after %d ms: ended\n", kScenarioMs);
              return 124;
            }
            ::usleep(20000);
          }
        }
      },
      o, &why);
  if (rc == -1) return why.empty() ? std::string("no sandbox") : why;
  EXPECT_EQ(rc, 0) << "failures in the sandbox (above)";
  return {};
}
#define IN_SANDBOX(...)                                  \
  do {                                                   \
    const std::string why_ = sandboxed([&] __VA_ARGS__); \
    if (!why_.empty()) GTEST_SKIP() << why_;             \
  } while (0)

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

// Processes of this PID namespace named `comm` that still run (zombies not counted).
int running(const std::string& comm) {
  int n = 0;
  DIR* d = ::opendir("/proc");
  if (!d) return -1;
  while (const dirent* e = ::readdir(d)) {
    const std::string pid = e->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f("/proc/" + pid + "/stat");
    std::string line;
    std::getline(f, line);
    const size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= line.size()) continue;
    n += line.compare(open + 1, close - open - 1, comm) == 0 && line[close + 2] != 'Z';
  }
  ::closedir(d);
  return n;
}

// Exit status of a child (128 + signal), -1 when it cannot be waited for.
int wait_status(pid_t pid) {
  if (pid <= 0) return -1;
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Runs body in a child that is process 1 of a PID namespace of its own
// (nested in the sandbox's, with its own /proc; same network): process
// look-ups and killall there see only what body starts. The child's pid (its
// exit status says whether body's checks held), -1 when it cannot start.
pid_t in_own_pids(const std::function<void()>& body) {
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child != 0) return child;
  if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    ::_exit(95);
  const pid_t init = ::fork();
  if (init == 0) {
    if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) ::_exit(94);
    body();
    std::fflush(nullptr);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  ::_exit(wait_status(init));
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
    auto here = [](const std::vector<std::string>& argv) { return unit_test::run_for_real(argv) == 0; };
    ok_ = here({"ip", "link", "add", ours, "type", "veth", "peer", "name", theirs}) &&
          here({"ip", "link", "set", theirs, "netns", ns}) && here({"ip", "addr", "add", ours_cidr, "dev", ours}) &&
          here({"ip", "link", "set", ours, "up"}) && quiet({"ip", "link", "set", "lo", "up"}) == 0 &&
          quiet({"ip", "addr", "add", theirs_cidr, "dev", theirs}) == 0 &&
          quiet({"ip", "link", "set", theirs, "up"}) == 0;
  }
  ~Peer() {
    stop_started();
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
  // Runs a command in the peer, its output discarded (a daemon it starts
  // would hold an output pipe open): its exit status.
  int quiet(const std::vector<std::string>& argv) const { return unit_test::run_for_real(enter(argv)); }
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

// A CA and the server's and client's certificates (EC keys: made in
// milliseconds, also on a loaded machine).
bool make_certificates(const std::string& dir) {
  auto ssl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    return unit_test::run_for_real(args) == 0;
  };
  const std::vector<std::string> key = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  auto req = [&](std::vector<std::string> args) {
    args.insert(args.begin() + 1, key.begin(), key.end());
    return ssl(args);
  };
  bool ok = req({"req", "-x509", "-keyout", dir + "/ca.key", "-out", dir + "/ca.crt", "-days", "2", "-subj",
                 "/CN=test-ca"});
  for (const std::string who : {"server", "client"}) {
    ok = ok && req({"req", "-keyout", dir + "/" + who + ".key", "-out", dir + "/" + who + ".csr", "-subj",
                    "/CN=" + who});
    const std::string ext = dir + "/" + who + ".ext";
    std::ofstream(ext) << (who == "server" ? "extendedKeyUsage=serverAuth\nkeyUsage=digitalSignature,keyEncipherment\n"
                                           : "extendedKeyUsage=clientAuth\nkeyUsage=digitalSignature\n");
    ok = ok && ssl({"x509", "-req", "-in", dir + "/" + who + ".csr", "-CA", dir + "/ca.crt", "-CAkey",
                    dir + "/ca.key", "-CAcreateserial", "-out", dir + "/" + who + ".crt", "-days", "2", "-extfile",
                    ext});
  }
  return ok;
}

// ---- strongSwan ----

void bind_over(const std::string& file, const std::string& target) {
  ASSERT_EQ(::mount(file.c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0) << target;
}

const char* const kClosedRules =
    "-P INPUT DROP\n-P FORWARD DROP\n-P OUTPUT ACCEPT\n-A INPUT -i lo -j ACCEPT\n"
    "-A INPUT -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT\n-A INPUT -i eth0 -j ACCEPT\n"
    "-A INPUT -i wwan0 -m policy --dir in --pol ipsec --proto esp -j ACCEPT\n"
    "-A INPUT -i wwan0 -p udp -m udp --dport 500 -j ACCEPT\n-A INPUT -i wwan0 -p udp -m udp --dport 4500 -j ACCEPT\n"
    "-A INPUT -p icmp -j ACCEPT\n-A INPUT -i wwan0 -j DROP\n";
const char* const kOpenRules = "-P INPUT ACCEPT\n-P FORWARD ACCEPT\n-P OUTPUT ACCEPT\n";

class RealTunnels : public ::testing::Test {
 protected:
  void SetUp() override { UNIT_REQUIRE_NETNS(); }
  void TearDown() override {
    unsetenv("UNIT_CMD_LOG");
    unsetenv("UNIT_CMD_DRY");
    unsetenv("UNIT_CMD_REAL");
  }
  // One strongSwan scenario: the unit's files with psk_unit, the responder's
  // key psk_server.
  void strongswan(const std::string& psk_unit, const std::string& psk_server);
  unit_test::TempRoot root;
};

TEST_F(RealTunnels, OpenVpnClientConnectsAndFailsWhenTheServerStops) {
  for (const char* tool : {"openvpn", "openssl", "nsenter", "killall"})
    if (!unit_test::have_tool(tool)) GTEST_SKIP() << tool << " is not installed (scripts/install-deps.sh)";
  if (::access("/dev/net/tun", F_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
  const std::string pki = root.at("/pki");
  root.write("/pki/.keep", "");
  ASSERT_TRUE(make_certificates(pki));
  root.write("/pki/server.conf", "dev tun\nproto udp\nlocal 172.30.0.1\nport 1194\ntopology net30\n"
                                 "server 10.8.0.0 255.255.255.0\nca " + pki + "/ca.crt\ncert " + pki +
                                     "/server.crt\nkey " + pki + "/server.key\ndh none\nkeepalive 2 10\nverb 3\n"
                                     "log " + pki + "/server.log\n");
  // The unit's configuration: its log where the unit reads it.
  root.write("/management/openvpn/client.conf",
             "client\ndev tun\nproto udp\nremote 172.30.0.1 1194\nnobind\nremote-cert-tls server\nca " + pki +
                 "/ca.crt\ncert " + pki + "/client.crt\nkey " + pki + "/client.key\nverb 3\nlog " +
                 root.at("/var/log/openvpn.log") + "\n");
  root.write("/var/log/.keep", "");
  IN_SANDBOX({
    Peer server("vu0", "172.30.0.2/24", "vs0", "172.30.0.1/24");
    ASSERT_TRUE(server.ok());
    server.start({"openvpn", "--config", pki + "/server.conf"});
    // The unit runs in a PID namespace of its own, where its real "killall
    // openvpn" sees its client only; it asks this side to stop the server.
    int ask[2], done[2];
    ASSERT_EQ(::pipe(ask), 0);
    ASSERT_EQ(::pipe(done), 0);
    const pid_t unit = in_own_pids([&] {
      ::close(ask[0]);
      ::close(done[1]);
      setenv("UNIT_CMD_LOG", root.at("/cmd.log").c_str(), 1);
      setenv("UNIT_CMD_DRY", "1", 1);
      setenv("UNIT_CMD_REAL", "openvpn,ip,killall", 1);
      {
        Vpn vpn(nullptr);
        vpn.init_vpn(VPN_TYPE_OPENVPN, "client.conf", "");
        EXPECT_TRUE(wait_until([&] { return vpn.vpn_state.load() == VPN_STATE_CONNECTED; }, 90000))
            << "state " << vpn.vpn_state.load() << "\nclient:\n"
            << root.read("/var/log/openvpn.log") << "\nserver:\n"
            << root.read("/pki/server.log");
        EXPECT_NE(root.read("/var/log/openvpn.log").find("route 10.8.0.1"), std::string::npos);
        EXPECT_NE(run_real({"ip", "route"}).find("src 10.8.0.6"), std::string::npos);
        std::string local, remote;
        vpn.get_vpn_ips(local, remote);
        EXPECT_EQ(local, "10.8.0.6");
        EXPECT_EQ(remote, "10.8.0.1");
        EXPECT_STREQ(Vpn::vpn_get_local_ip(nullptr), "10.8.0.6");
        // The server stops: the pings go unanswered.
        char c = 's';
        EXPECT_EQ(::write(ask[1], &c, 1), 1);
        EXPECT_EQ(::read(done[0], &c, 1), 1);
        EXPECT_TRUE(wait_until([&] { return vpn.vpn_state.load() == VPN_STATE_FAILED; }, 60000))
            << "state " << vpn.vpn_state.load();
        EXPECT_EQ(running("openvpn"), 1);
        EXPECT_EQ(vpn.stop_vpn(), 0);
        EXPECT_EQ(vpn.vpn_state.load(), VPN_STATE_DISABLE);
        // "killall openvpn" ended the client for real.
        EXPECT_TRUE(wait_until([] { return running("openvpn") == 0; }, 30000));
      }
      EXPECT_EQ(Vpn::vpn_get_local_ip(nullptr), nullptr);
    });
    ::close(ask[1]);
    ::close(done[0]);
    char c = 0;
    if (::read(ask[0], &c, 1) == 1) {
      server.stop_started();
      c = 'd';
      EXPECT_EQ(::write(done[1], &c, 1), 1);
    }
    ::close(ask[0]);
    ::close(done[1]);
    EXPECT_EQ(wait_status(unit), 0) << "failures of the unit's side (above)";
  });
}

void RealTunnels::strongswan(const std::string& psk_unit, const std::string& psk_server) {
  SCOPED_TRACE(psk_unit == psk_server ? "same key" : "wrong key");
  root.write("/srv/ipsec.conf", "config setup\n\nconn rw\n\tauto=add\n\tkeyexchange=ikev2\n\tleft=172.31.0.1\n"
                                "\tleftid=@vpnserver\n\tleftauth=psk\n\tleftsubnet=0.0.0.0/0\n\tright=%any\n"
                                "\trightauth=psk\n\trightsourceip=10.10.10.0/24\n");
  root.write("/srv/ipsec.secrets", "@vpnserver %any : PSK \"" + psk_server + "\"\n");
  ::chmod(root.at("/srv/ipsec.secrets").c_str(), 0600);
  root.write("/management/.keep", "");
  root.write("/proc/sys/net/ipv4/ip_forward", "0\n");
  IN_SANDBOX({
    // The responder in its own namespaces, the unit's default route through it.
    Peer server("wwan0", "172.31.0.2/24", "vr0", "172.31.0.1/24");
    ASSERT_TRUE(server.ok());
    ASSERT_EQ(unit_test::run_for_real({"ip", "route", "add", "default", "via", "172.31.0.1"}), 0);
    ASSERT_EQ(server.quiet({"mount", "--bind", root.at("/srv/ipsec.conf"), "/etc/ipsec.conf"}), 0);
    ASSERT_EQ(server.quiet({"mount", "--bind", root.at("/srv/ipsec.secrets"), "/etc/ipsec.secrets"}), 0);
    ASSERT_EQ(server.quiet({"ipsec", "start"}), 0);
    ASSERT_TRUE(wait_until(
        [&] { return server.in({"ipsec", "status"}).find("Security Associations") != std::string::npos; }, 60000));
    setenv("UNIT_CMD_LOG", root.at("/cmd.log").c_str(), 1);
    setenv("UNIT_CMD_DRY", "1", 1);
    setenv("UNIT_CMD_REAL", "ipsec,iptables", 1);
    {
      Vpn vpn(nullptr);
      ASSERT_EQ(vpn.edit_ipsec_conf_file("172.31.0.1", "@vpnserver", psk_unit), 0);
      // The unit's files, exactly as it wrote them, where strongSwan reads them.
      bind_over(root.at("/management/ipsec.conf"), "/etc/ipsec.conf");
      bind_over(root.at("/management/ipsec.secrets"), "/etc/ipsec.secrets");
      bind_over(root.at("/management/strongswan.conf"), "/etc/strongswan.conf");
      vpn.init_vpn(VPN_TYPE_IPSEC, "", "172.31.0.1");
      EXPECT_NE(vpn_test::slurp(root.at("/cmd.log")).find("ipsec restart\n"), std::string::npos);
      if (psk_unit == psk_server) {
        EXPECT_TRUE(wait_until([&] { return vpn.vpn_state.load() == VPN_STATE_CONNECTED; }, 60000))
            << "state " << vpn.vpn_state.load() << "\n" << run_real({"ipsec", "statusall"});
        EXPECT_NE(run_real({"ipsec", "status"}).find("1 up, 0 connecting"), std::string::npos);
        EXPECT_TRUE(wait_until([&] { return run_real({"iptables", "-S"}) == kClosedRules; }, 30000))
            << run_real({"iptables", "-S"});
        // The tunnel is the unit's: the responder holds the same IKE SA.
        EXPECT_NE(server.in({"ipsec", "status"}).find("1 up, 0 connecting"), std::string::npos);
      } else {
        EXPECT_TRUE(wait_until([&] { return vpn.vpn_state.load() == VPN_STATE_FAILED; }, 60000))
            << "state " << vpn.vpn_state.load() << "\n" << run_real({"ipsec", "statusall"});
        // The responder refused the key: no later pass finds a tunnel up
        // (a fixed wait: it shows that nothing more happens).
        EXPECT_FALSE(wait_until([&] { return vpn.vpn_state.load() != VPN_STATE_FAILED; }, 12000));
        EXPECT_NE(run_real({"ipsec", "status"}).find("0 up, 0 connecting"), std::string::npos);
        EXPECT_EQ(run_real({"iptables", "-S"}), kOpenRules);
      }
      EXPECT_EQ(vpn.stop_vpn(), 0);
      EXPECT_EQ(run_real({"iptables", "-S"}), kOpenRules);
      // The unit's charon is gone (its pid file with it); the responder's runs on.
      EXPECT_TRUE(wait_until([] { return ::access("/run/charon.pid", F_OK) != 0; }, 30000));
      EXPECT_EQ(running("charon"), 1);
    }
    server.quiet({"ipsec", "stop"});
    EXPECT_TRUE(wait_until([] { return running("charon") == 0 && running("starter") == 0; }, 30000));
  });
}

TEST_F(RealTunnels, StrongSwanBringsTheTunnelUpFromTheUnitsFiles) {
  for (const char* tool : {"ipsec", "iptables", "nsenter"})
    if (!unit_test::have_tool(tool)) GTEST_SKIP() << tool << " is not installed (scripts/install-deps.sh)";
  strongswan("testkey123", "testkey123");
  if (IsSkipped()) return;
  strongswan("wrongkey456", "testkey123");
}

}  // namespace
