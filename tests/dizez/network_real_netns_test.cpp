// Network set-up applied for real to veth interfaces named eth0 and eth1 in
// the test's private network namespace: static address, default route, MTU,
// stored MAC address, and the DHCP server answering a client in a peer namespace.
#include "dizez/mac.h"
#include "dizez/mac_store.h"
#include "dizez/network.h"
#include "dizez/utils.h"

#include "dizez_test_util.h"
#include "unit_test_support.h"
#include "unit_wait.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <vector>
#include <cstdio>
#include <cstring>
#include <fstream>

using unit_test::TempRoot;
using unit_test::wait_until;

namespace {

std::string output_of(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 512> buf;
  for (size_t n; (n = std::fread(buf.data(), 1, buf.size(), p)) > 0;) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

bool veth(const std::string& a, const std::string& b) {
  return std::system(("ip link add " + a + " type veth peer name " + b + " && ip link set " + a +
                      " up && ip link set " + b + " up")
                         .c_str()) == 0;
}

bool have(const char* tool) { return std::system(("command -v " + std::string(tool) + " >/dev/null 2>&1").c_str()) == 0; }

std::string file_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

// The machine's resolver file and ours. A lease makes udhcpc's default script
// rewrite /etc/resolv.conf from the lease's options; the test program's mount
// namespace has a private copy of its own. The machine's file is read through
// the root of the process that started the test program (ctest), which is in
// the machine's mount namespace: the machine's first process is not readable
// here. The root is opened once, before a sandbox with its own /proc hides
// that process; -1 when it cannot be opened.
struct MachineRoot {
  int fd = ::open(("/proc/" + std::to_string(::getppid()) + "/root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ~MachineRoot() {
    if (fd >= 0) ::close(fd);
  }
};
// The file's text, or "(unreadable)" (never equal to a text read before).
std::string machine_resolver_at(int root_fd) {
  const int fd = ::openat(root_fd, "etc/resolv.conf", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "(unreadable)";
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}
std::string our_resolver() { return file_text("/etc/resolv.conf"); }
// The test support binds an unlinked copy over it.
bool resolver_is_private() {
  struct stat st {};
  return ::stat("/etc/resolv.conf", &st) == 0 && st.st_nlink == 0;
}

void run_setup(const dz::net_params_t& p) {
  dz::mac_cache_reset();
  dz::init_network_with(p);
  int i;
  EXPECT_TRUE(wait_until([&] { return dz::pop_enabled_interface(&i); }, 15000));
  dz::network_stop();
}

}  // namespace

TEST(DizezNetworkReal, StaticAddressRouteMtuAndStoredMac) {
  UNIT_REQUIRE_NETNS();
  if (!have("ifconfig") || !have("route")) GTEST_SKIP() << "net-tools missing";
  ASSERT_TRUE(veth("eth0", "peer0"));
  TempRoot root;
  dztest::DryCommands cmds(root, "ifconfig,route");
  dz::net_params_t p;
  p.e[0].enabled = 1;
  p.e[0].mode = 1;
  p.e[0].address = "192.168.0.30";
  p.e[0].netmask = "255.255.255.0";
  p.e[0].gateway = "192.168.0.1";
  p.mtu_enable = 1;
  p.mtu_val = 1400;
  run_setup(p);
  std::string mac;
  ASSERT_EQ(mac_store::read_or_create(0, mac), 0);
  const std::string link = output_of("ip link show dev eth0");
  EXPECT_NE(link.find("mtu 1400"), std::string::npos) << link;
  EXPECT_NE(link.find("link/ether " + mac), std::string::npos) << link;
  EXPECT_NE(output_of("ip -4 addr show dev eth0").find("inet 192.168.0.30/24"), std::string::npos);
  EXPECT_NE(output_of("ip route show default").find("default via 192.168.0.1 dev eth0"), std::string::npos)
      << output_of("ip route");
}

TEST(DizezNetworkReal, MacUpdateChangesEth1) {
  UNIT_REQUIRE_NETNS();
  if (!have("ifconfig")) GTEST_SKIP() << "net-tools missing";
  ASSERT_TRUE(veth("eth1", "peer1"));
  TempRoot root;
  dztest::DryCommands cmds(root, "ifconfig");
  dz::mac_cache_reset();
  dz::mac_update("0a:1b:2c:3d:4e:5f", 3);
  const std::string link = output_of("ip link show dev eth1");
  EXPECT_NE(link.find("link/ether 0a:1b:2c:3d:4e:5f"), std::string::npos) << link;
  EXPECT_NE(link.find(",UP"), std::string::npos) << "brought up again: " << link;
  dz::mac_cache_reset();
}

namespace {
// The lease test's body, run in the sandbox: false when the client's own
// namespace could not be made. Failures are gtest's (a fatal one ends it).
bool dhcp_server_lease_body(int machine_root, const std::string& machine_before) {
  bool peer_namespace = true;
  [&] {
    ASSERT_TRUE(veth("eth0", "peer0"));
    ASSERT_TRUE(resolver_is_private());
    std::ofstream("/etc/resolv.conf") << "# before the lease\n";
    // The client lives in a namespace of its own, at the other end of the pair.
    int go[2], res[2];
    // Close-on-exec, so the DHCP server started below holds no end of them.
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(res, O_CLOEXEC), 0);
    pid_t client = ::fork();
    ASSERT_GE(client, 0);
    if (client == 0) {
      char b;
      ::close(go[1]);
      ::close(res[0]);
      if (::unshare(CLONE_NEWNET) != 0) ::_exit(77);
      if (::write(res[1], "n", 1) != 1) ::_exit(1);
      if (::read(go[0], &b, 1) != 1) ::_exit(1);  // peer0 has been moved here
      std::system("ip link set lo up; ip link set peer0 up");
      // 5 s between packets: after the offer the client gives up (-n) once
      // three selects went unanswered, and the server commits the lease to its
      // file (fsync) before it answers, which on a machine busy with I/O can
      // take seconds; six discovers keep the 30 s for the offer.
      int st = std::system("udhcpc -i peer0 -n -q -t 6 -T 5 >/dev/null 2>&1");
      std::string addr = output_of("ip -4 -o addr show dev peer0");
      (void)!::write(res[1], addr.data(), addr.size());
      ::_exit(st == 0 ? 0 : 2);
    }
    ::close(go[0]);
    ::close(res[1]);
    // Whatever happens below, the client and the server do not outlive the test.
    struct Cleanup {
      pid_t client;
      int server;
      ~Cleanup() {
        if (client > 0 && ::waitpid(client, nullptr, WNOHANG) == 0) {
          ::kill(client, SIGKILL);
          ::waitpid(client, nullptr, 0);
        }
        if (server > 0) ::kill(server, SIGTERM);
      }
    } cleanup{client, 0};
    char b;
    ASSERT_EQ(::read(res[0], &b, 1), 1);
    if (b != 'n') {
      peer_namespace = false;
      return;
    }
    ASSERT_EQ(std::system(("ip link set peer0 netns " + std::to_string(client)).c_str()), 0);

    TempRoot root;
    dztest::DryCommands cmds(root, "ifconfig,route,ip,dhcpd");
    dz::net_params_t p;
    p.e[0].enabled = 1;
    p.e[0].mode = 2;
    p.e[0].address = "192.168.0.30";
    p.e[0].netmask = "255.255.255.0";
    p.e[0].gateway = "192.168.0.1";
    p.e[0].subnet = "192.168.0.0";
    p.e[0].range_min = "192.168.0.100";
    p.e[0].range_max = "192.168.0.120";
    run_setup(p);
    const std::string pidfile = root.at("/var/run/dhcpd.pid");
    // The server may be slow to start when the whole suite shares the cores.
    ASSERT_TRUE(wait_until(
        [&] {
          std::ifstream pf(pidfile);
          return pf >> cleanup.server && cleanup.server > 0;
        },
        20000))
        << dztest::join(cmds.lines());

    ASSERT_EQ(::write(go[1], "g", 1), 1);
    std::string addr;
    char buf[512];
    for (ssize_t n; (n = ::read(res[0], buf, sizeof buf)) > 0;) addr.append(buf, (size_t)n);
    int st = 0;
    ::waitpid(client, &st, 0);
    cleanup.client = 0;
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0) << "no lease; commands:\n" << dztest::join(cmds.lines());
    EXPECT_NE(addr.find("inet 192.168.0.1"), std::string::npos) << addr;
    const auto pos = addr.find("inet 192.168.0.");
    ASSERT_NE(pos, std::string::npos) << addr;
    const int last = std::atoi(addr.c_str() + pos + 15);
    EXPECT_GE(last, 100);
    EXPECT_LE(last, 120);
    EXPECT_NE(our_resolver(), "# before the lease\n") << "the lease's script wrote the namespace's resolver file";
    EXPECT_EQ(machine_resolver_at(machine_root), machine_before) << "the machine's resolver file is untouched";
  }();
  return peer_namespace;
}
}  // namespace

// The DHCP server is started in a PID namespace of the test's own: the set-up
// stops a running dhcpd before it starts its own, and on the machine's /proc
// it would see (and fail to stop) the dhcpd of a test running beside it.
TEST(DizezNetworkReal, DhcpServerGivesAPeerALeaseInRange) {
  UNIT_REQUIRE_NETNS();
  for (const char* t : {"ifconfig", "route", "dhcpd", "udhcpc"})
    if (!have(t)) GTEST_SKIP() << t << " missing";
  const MachineRoot machine;
  ASSERT_GE(machine.fd, 0) << std::strerror(errno);
  const int machine_root = machine.fd;
  const std::string machine_before = machine_resolver_at(machine_root);
  ASSERT_NE(machine_before, "(unreadable)");
  constexpr int kNoPeerNamespace = 77;
  unit_test::SandboxOptions o;
  o.own_pid = true;
  std::string why;
  const int rc = unit_test::run_in_sandbox(
      [&]() -> int {
        if (!dhcp_server_lease_body(machine_root, machine_before)) return kNoPeerNamespace;
        return ::testing::Test::HasFailure() ? 1 : 0;
      },
      o, &why);
  if (rc == -1) GTEST_SKIP() << why;
  if (rc == kNoPeerNamespace) GTEST_SKIP() << "no peer namespace";
  EXPECT_EQ(rc, 0) << "failures in the sandbox (above)";
}

namespace {
// Processes of this network namespace whose command line begins with `prefix`.
std::vector<int> pids_here(const std::string& prefix) {
  std::vector<int> out;
  struct stat self {};
  if (::stat("/proc/self/ns/net", &self) != 0) return out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat ns {};
    if (::stat((e.path() / "ns/net").c_str(), &ns) != 0 || ns.st_ino != self.st_ino) continue;
    std::ifstream in(e.path() / "cmdline", std::ios::binary);
    std::string cl((std::istreambuf_iterator<char>(in)), {});
    for (char& c : cl)
      if (c == '\0') c = ' ';
    if (cl.rfind(prefix, 0) == 0) out.push_back(std::stoi(name));
  }
  return out;
}
}  // namespace

TEST(DizezNetworkReal, DhcpClientGetsALeaseFromAPeerServer) {
  UNIT_REQUIRE_NETNS();
  for (const char* t : {"ifconfig", "route", "dhcpd", "udhcpc"})
    if (!have(t)) GTEST_SKIP() << t << " missing";
  ASSERT_TRUE(veth("eth0", "peer0"));
  const MachineRoot machine;
  ASSERT_GE(machine.fd, 0) << std::strerror(errno);
  const std::string machine_before = machine_resolver_at(machine.fd);
  ASSERT_NE(machine_before, "(unreadable)");
  ASSERT_TRUE(resolver_is_private());
  std::ofstream("/etc/resolv.conf") << "# before the lease\n";
  TempRoot root;
  root.write("/peer/dhcpd.conf",
             "ddns-update-style none;\ndefault-lease-time 600;\nmax-lease-time 7200;\nauthoritative;\n"
             "subnet 192.168.0.0 netmask 255.255.255.0 {\nrange 192.168.0.150 192.168.0.160;\n}\n");
  root.write("/peer/leases", "");
  int go[2], res[2];
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(res, O_CLOEXEC), 0);
  pid_t server = ::fork();
  ASSERT_GE(server, 0);
  if (server == 0) {
    char b;
    ::close(go[1]);
    ::close(res[0]);
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(77);
    if (::write(res[1], "n", 1) != 1) ::_exit(1);
    if (::read(go[0], &b, 1) != 1) ::_exit(1);  // peer0 has been moved here
    const std::string p = root.at("/peer");
    int st = std::system(("ip link set lo up && ip link set peer0 up && ip addr add 192.168.0.1/24 dev peer0 && "
                          "dhcpd -q -cf " + p + "/dhcpd.conf -lf " + p + "/leases -pf " + p + "/pid peer0")
                             .c_str());
    (void)!::write(res[1], st == 0 ? "s" : "f", 1);
    (void)!::read(go[0], &b, 1);  // the test is done
    std::ifstream pf(p + "/pid");
    int pid = 0;
    if (pf >> pid && pid > 0) ::kill(pid, SIGTERM);
    ::_exit(0);
  }
  ::close(go[0]);
  ::close(res[1]);
  struct Cleanup {
    int go_fd;
    pid_t server;
    ~Cleanup() {
      ::close(go_fd);  // ends the server side
      ::waitpid(server, nullptr, 0);
      for (int pid : pids_here("udhcpc ")) ::kill(pid, SIGTERM);
    }
  } cleanup{go[1], server};
  char b;
  ASSERT_EQ(::read(res[0], &b, 1), 1);
  if (b != 'n') GTEST_SKIP() << "no peer namespace";
  ASSERT_EQ(std::system(("ip link set peer0 netns " + std::to_string(server)).c_str()), 0);
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  ASSERT_EQ(::read(res[0], &b, 1), 1);
  ASSERT_EQ(b, 's') << "peer dhcpd did not start";

  dztest::DryCommands cmds(root, "ifconfig,route,udhcpc");
  dz::net_params_t p;
  p.e[0].enabled = 1;
  p.e[0].mode = 0;
  p.e[0].address = "192.168.0.30";
  p.e[0].netmask = "255.255.255.0";
  p.e[0].gateway = "192.168.0.1";
  run_setup(p);
  const std::string addr = output_of("ip -4 -o addr show dev eth0");
  const auto pos = addr.find("inet 192.168.0.");
  ASSERT_NE(pos, std::string::npos) << addr << dztest::join(cmds.lines());
  const int last = std::atoi(addr.c_str() + pos + 15);
  EXPECT_GE(last, 150);
  EXPECT_LE(last, 160);
  for (const auto& l : cmds.lines())
    EXPECT_EQ(l.find("192.168.0.30"), std::string::npos) << "static address applied despite a lease: " << l;
  EXPECT_TRUE(wait_until([] { return our_resolver() != "# before the lease\n"; }, 5000)) << "the lease's script ran";
  EXPECT_EQ(machine_resolver_at(machine.fd), machine_before) << "the machine's resolver file is untouched";
}
