// The facade's network, cellular and web operations: settings groups,
// the modem, Wi-Fi and VPN doubles, camera port forwarding (dry log, and real
// iptables in this test's network namespace), the certificate made by the
// real openssl, lighttpd serving it on 127.0.0.1:8443 to openssl s_client.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

#include "cmd_runner.h"
#include "merid/merid_components.h"
#include "merid_edition/merid_edition.h"
#include "merid/merid_imp.h"
#include "merid/merid_log.h"
#include "merid/merid_manager.h"
#include "merid_cfg/merid_cfg.h"
#include "merid_cfg/merid_cfg_groups.h"
#include "merid_login/merid_login.h"
#include "merid_doubles.h"
#include "merid_test_util.h"
#include "unit_test_support.h"

using namespace merid_test;
using unit_test::wait_until;

namespace {

// Zero means real time; a nonzero value freezes the wall clock that the code under test sees, so
// certificate ages can be set without waiting.
std::atomic<time_t> g_wall{0};
const merid_clock_t* test_clock() {
  static merid_clock_t c = [] {
    // Starts from the stock clock and replaces wall alone, so the other time sources keep running
    // normally while a test moves the date.
    merid_clock_t s = merid_clock();
    s.wall = [] { return g_wall.load() ? g_wall.load() : ::time(nullptr); };
    return s;
  }();
  return &c;
}

// The doubles write each call to the journal and then, through the comma operator, return 0. Tests
// can thus check both that a call was made and its place among the others.
struct NetModem : MeridModem {
  int setEnable(int on) override { return note("modem enable " + std::to_string(on)), 0; }
  int setNetworkTech(int t) override { return note("modem tech " + std::to_string(t)), 0; }
};
struct NetWiFi : MeridWiFi {
  int enable(int on) override { return note("wifi enable " + std::to_string(on)), 0; }
  int start() override { return note("wifi start"), 0; }
  int stop() override { return note("wifi stop"), 0; }
  int setHotspotSSID(const std::string& s) override { return note("wifi hotspot " + s), 0; }
};
struct NetVpn : MeridVpn {
  int init_vpn(int mode, const std::string& file, const std::string& server) override {
    // The restart fields are journalled together with the arguments, so a test sees the values
    // they held at the moment of init. Settings assigned after the call would show up as a
    // mismatch.
    note("vpn init " + std::to_string(mode) + " " + file + " " + server + " " + std::to_string(restart_enabled) +
         " " + std::to_string(restart_period_ms));
    return 0;
  }
  int stop_vpn() override { return note("vpn stop"), 0; }
};
struct NetVideo : MeridVideo {
  int term_rtspserver() override { return note("rtsp term"), 0; }
  int init_rtspserver() override { return note("rtsp init"), 0; }
};
struct NetLogin : MeridLogin {
  int changePassword(const char* u, const char* p, const char* c) override {
    note(std::string("login change ") + u);
    // Stands in for the confirmation check: differing texts give 3, which lets a test tell this
    // refusal from a plain -1 and see that the facade passes the code on.
    return std::string(p) == c ? 0 : 3;
  }
  int saveCredsWithGeneratedKey(int mode, const char* u, const char*) override {
    return note("login save " + std::to_string(mode) + " " + u), 0;
  }
  void createPassFile() override { note("login passfile"); }
};

class Net : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("UNIT_CMD_LOG", root.at("/cmd.log").c_str(), 1);
    // Commands are logged rather than run by default. A test that needs a real tool names it in
    // UNIT_CMD_REAL, and TearDown unsets all three variables so that nothing leaks into the next
    // test.
    setenv("UNIT_CMD_DRY", "1", 1);
    root.write("/management/.keep", "");
    root.write("/cmd.log", "");
    // An ordinary block-device root. Several operations behave differently when this line says
    // /dev/nfs, so tests rewrite the file to switch between the two cases.
    root.write("/proc/cmdline", "root=/dev/mmcblk2p2 rw");
    // Emptied first, so that the factories set below are the sole ones the manager can find;
    // TearDown puts the defaults back because this table is shared by the whole process.
    merid_components() = merid_components_t{};
    merid_components().vpn = [](MeridManager*) -> MeridVpn* { return new NetVpn; };
    merid_components().video = [](MeridManager*) -> MeridVideo* { return new NetVideo; };
    merid_set_clock(test_clock());
    g_wall = 0;
    Journal::get().clear();
    m.m_cfg = new MeridCFG();
    m.m_cfg->load();
    m.m_log = new MeridLog();
    m.m_log->init();
    m.m_modem = new NetModem;
    m.m_wifi = wifi = new NetWiFi;
    m.m_login = login = new NetLogin;
    // Created after the configuration, log, modem, Wi-Fi and login are in place on the manager, so
    // init finds them all set.
    m.m_imp = new MeridImp(&m);
    m.m_imp->init();
    imp = m.m_imp;
  }
  void TearDown() override {
    m.stop();  // joins its threads and frees the components it owns
    // The pid must be positive: kill with 0 would signal the test's own process group. It is
    // nonzero here when a test stopped early, before it ended the server itself.
    if (lighttpd_pid > 0) ::kill(lighttpd_pid, SIGTERM);
    merid_set_clock(nullptr);
    merid_components() = merid_default_components();
    // Wi-Fi and login live for the process: the manager's stop leaves them.
    delete wifi;
    delete login;
    unsetenv("UNIT_CMD_LOG");
    unsetenv("UNIT_CMD_DRY");
    unsetenv("UNIT_CMD_REAL");
  }
  std::vector<std::string> commands() {
    std::vector<std::string> out;
    for (auto& l : lines_of(root.read("/cmd.log")))
      if (l != "sync") out.push_back(l);
    return out;
  }
  template <class T>
  T* grp(const std::string& name) {
    CfgItem* it = nullptr;
    if (m.m_cfg->getCFGGroupPTR(name, it) != 0) return nullptr;
    return dynamic_cast<T*>(it);
  }
  std::string user_log() const { return user_log_text(root.at("/management/log")); }
  int run(const std::vector<std::string>& argv, std::string* out = nullptr) {
    cmdr_opts o;
    // With an output string the text is captured into it; without one the run is quiet and the
    // return value is all the caller gets.
    o.flags = out ? CMDR_CAPTURE : CMDR_QUIET;
    o.out = out;
    return cmdr_run(argv, o);
  }
  // Declared before the manager, so it is constructed earlier and destroyed later: the temporary
  // root outlives everything that may still use files in it.
  unit_test::TempRoot root;
  PinnedZone zone;
  MeridManager m;
  MeridImp* imp = nullptr;
  int lighttpd_pid = 0;
  NetWiFi* wifi = nullptr;
  NetLogin* login = nullptr;
};

TEST_F(Net, WiredNetworkAndBridge) {
  ASSERT_EQ(imp->setNetworkParams(0, 0, 2, 0, 5, "10.0.0.2", "255.0.0.0", "10.0.0.1", "10.0.0.0", "10.0.0.10",
                                  "10.0.0.20", 1, 1400), 0);
  auto* n0 = grp<networkCfg>("network_setup0");
  auto* n3 = grp<networkCfg>("network_setup3");
  // The call passed 0 as its enable argument, yet group 0 comes out enabled.
  EXPECT_EQ(n0->net_enable, 1);
  EXPECT_EQ(n0->net_mode, 5);
  EXPECT_EQ(n0->ip_address, "10.0.0.2");
  EXPECT_EQ(grp<mtuCfg>("mtu")->mtu, 1400);
  // Each row gives the selector, bridge and enable arguments, then what network_setup3 must hold.
  // With selector 1, bridge 2 turns the group on although enable is 0, bridge 1 turns it off
  // although enable is 1, and both set mode 128. Without a bridge the requested mode 7 is stored.
  // With selector 3 and bridge 2 the group is enabled but its mode stays untouched.
  struct row {
    int selector, bridge, enable, n3_enable, n3_mode;
  } rows[] = {{1, 2, 0, 1, 128}, {1, 1, 1, 0, 128}, {1, 0, 0, 0, 7}, {3, 2, 0, 1, -1}};
  for (const row& r : rows) {
    // A marker no call passes in, so a mode that was left alone reads -1 instead of a value from
    // the previous row.
    n3->net_mode = -1;
    ASSERT_EQ(imp->setNetworkParams(r.selector, r.bridge, 0, r.enable, 7, "", "", "", "", "", "", 0, 0), 0);
    EXPECT_EQ(n3->net_enable, r.n3_enable) << r.selector << " " << r.bridge;
    EXPECT_EQ(n3->net_mode, r.n3_mode) << r.selector << " " << r.bridge;
  }
  int b, t, e, mo, me, mtu;
  std::string ip, mask, gw, sub, rmin, rmax;
  ASSERT_EQ(imp->getNetworkParams(0, b, t, e, mo, ip, mask, gw, sub, rmin, rmax, me, mtu), 0);
  EXPECT_EQ(mo, 128);  // the last row bridged group 0
}

TEST_F(Net, CellularEnableAndNetworkChoice) {
  auto* c = grp<cellularCfg>("cellular");
  c->enable = 1;
  // With ethernet disabled the modem may be the last way in, so turning it off is refused: -1, a
  // user-log line, no change in the settings and no call to the modem.
  c->is_disable_eth = 1;
  EXPECT_EQ(imp->enableCellular(0), -1);
  EXPECT_EQ(grp<cellularCfg>("cellular")->enable, 1);
  EXPECT_EQ(Journal::get().count("modem enable 0"), 0);
  EXPECT_NE(user_log().find("cannot disable modem - ethernet is disable"), std::string::npos);
  // With an NFS root the same request is accepted. The change takes effect in mid-test, so the
  // command line is read again on each call and not cached at init.
  root.write("/proc/cmdline", "root=/dev/nfs nfsroot=10.0.0.1:/srv");
  EXPECT_EQ(imp->enableCellular(0), 0);
  EXPECT_EQ(grp<cellularCfg>("cellular")->enable, 0);
  EXPECT_EQ(Journal::get().count("modem enable 0"), 1);
  // Disabled: the choice is stored and refused.
  EXPECT_EQ(imp->cellularSelectNetwork(3), -1);
  EXPECT_EQ(grp<cellularCfg>("cellular")->select_cel_net, 3);
  EXPECT_EQ(Journal::get().count("modem tech 3"), 0);
  // With this time source, enabling the modem also raises its flag for a time update.
  grp<timeCfg>("time")->src = 1;
  EXPECT_EQ(imp->enableCellular(1), 0);
  EXPECT_EQ(m.m_modem->m_update_time_flag.load(), 1);
  EXPECT_EQ(imp->cellularSelectNetwork(2), 0);
  EXPECT_EQ(Journal::get().count("modem tech 2"), 1);
  int net = 0;
  EXPECT_EQ(imp->cellularGetNetwork(net), 0);
  EXPECT_EQ(net, 2);
}

TEST_F(Net, WiFiHotspotAndStop) {
  auto* w = grp<wifiCfg>("wifi");
  // Set beforehand to show the merge: the call below passes empty strings for these two and they
  // survive, while the mask and upper range, which are given, are replaced.
  w->hotspot_ip = "192.168.7.1";
  w->hotspot_range_min = "192.168.7.10";
  ASSERT_EQ(imp->WiFiSetParams(1, 2, 1, "", "", "", "", "", "unit-ap", "secret1", "", "255.255.255.0", "", "",
                               "192.168.7.50"), 0);
  EXPECT_EQ(w->hotspot_ip, "192.168.7.1");
  EXPECT_EQ(w->hotspot_mask, "255.255.255.0");
  EXPECT_EQ(w->hotspot_range_min, "192.168.7.10");
  EXPECT_EQ(w->hotspot_range_max, "192.168.7.50");
  EXPECT_EQ(w->hotspot_password, "secret1");
  EXPECT_EQ(Journal::get().events(),
            (std::vector<std::string>{"wifi enable 1", "wifi hotspot unit-ap", "wifi start"}));
  Journal::get().clear();
  // Unlike the hotspot addresses above, the station name and password do not survive: the next
  // call leaves both empty.
  w->ssid = "home";
  w->password = "pw";
  ASSERT_EQ(imp->WiFiSetParams(1, 0, 0, "", "", "", "x", "y", "", "", "", "", "", "", ""), 0);
  EXPECT_EQ(w->ssid, "");
  EXPECT_EQ(w->password, "");
  EXPECT_EQ(Journal::get().events(), (std::vector<std::string>{"wifi enable 1", "wifi stop"}));
  // A second configuration object loads from storage, which proves that the cleared name was saved
  // and not just changed in memory.
  MeridCFG reread;
  reread.load();
  CfgItem* it = nullptr;
  ASSERT_EQ(reread.getCFGGroupPTR("wifi", it), 0);
  EXPECT_EQ(dynamic_cast<wifiCfg*>(it)->ssid, "");
}

TEST_F(Net, ForwardingRefusesBadInputBeforeAnyCommand) {
  // A shell metacharacter, a trailing space, an empty text, three octets, letters and a prefix
  // length: the address must be exactly a dotted quad. Both enabling and disabling check it.
  for (const char* addr : {"192.168.0.5;x", "192.168.0.5 ", "", "192.168.0", "x.y.z.w", "192.168.0.5/24"}) {
    EXPECT_EQ(imp->enableCameraPortForwarding(addr, 8080, 80), -1) << addr;
    EXPECT_EQ(imp->disableCameraPortForwarding(addr, 8080, 80), -1) << addr;
  }
  EXPECT_EQ(imp->setCameraIpParams(1, "192.168.0.5;reboot", 80, 8080), -1);
  // Just outside the valid range of 1 to 65535 at both ends, plus a negative value.
  for (int port : {0, -1, 65536})
    EXPECT_EQ(imp->enableCameraPortForwarding("192.168.0.5", port, 80), -1);
  // Refusal has to come before the first command, since a later one could leave half of the rules
  // installed.
  EXPECT_TRUE(commands().empty());
}

TEST_F(Net, ForwardingRulesInANamespace) {
  UNIT_REQUIRE_NETNS();
  if (!unit_test::have_tool("iptables")) GTEST_SKIP() << "iptables is not installed";
  // Only iptables becomes real; other commands are still just logged. The namespace required above
  // keeps the rules away from the host's firewall.
  setenv("UNIT_CMD_REAL", "iptables", 1);
  ASSERT_EQ(imp->setCameraIpParams(1, "192.168.0.5", 80, 8080), 0);
  // Repeated on purpose: a second identical call must not add duplicates, hence the counts of
  // exactly 1 below.
  ASSERT_EQ(imp->setCameraIpParams(1, "192.168.0.5", 80, 8080), 0);
  std::string filter, nat;
  run({"iptables", "-S"}, &filter);
  run({"iptables", "-t", "nat", "-S"}, &nat);
  auto count = [](const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; ++at) ++n;
    return n;
  };
  // Four rules make up one forwarding: the destination rewrite from port 8080 to the camera's port
  // 80, masquerading towards the camera, and one state-matching filter rule for each direction.
  EXPECT_EQ(count(nat, "--dport 8080 -j DNAT --to-destination 192.168.0.5:80"), 1) << nat;
  EXPECT_EQ(count(nat, "-A POSTROUTING -d 192.168.0.5/32 -p tcp -m tcp --dport 80 -j MASQUERADE"), 1) << nat;
  EXPECT_EQ(count(filter, "-d 192.168.0.5/32 -p tcp -m tcp --dport 80 -m state"), 1) << filter;
  EXPECT_EQ(count(filter, "-s 192.168.0.5/32 -p tcp -m tcp --sport 80 -m state"), 1) << filter;
  ASSERT_EQ(imp->setCameraIpParams(0, "192.168.0.5", 80, 8080), 0);
  filter.clear(), nat.clear();
  run({"iptables", "-S"}, &filter);
  run({"iptables", "-t", "nat", "-S"}, &nat);
  // After disabling, the camera's address must be gone from both tables, whatever form a leftover
  // rule might have.
  EXPECT_EQ(count(filter + nat, "192.168.0.5"), 0) << filter << nat;
}

TEST_F(Net, CertificateByOpenssl) {
  if (!unit_test::have_tool("openssl")) GTEST_SKIP() << "openssl is not installed";
  setenv("UNIT_CMD_REAL", "openssl", 1);
  EXPECT_TRUE(certNeedsRenewal(7));  // no certificate
  // Writing a placeholder creates the directory that openssl needs for its output files.
  root.write("/etc/lighttpd/cert/.keep", "");
  // Taken before openssl runs, so the certificate starts at this time or slightly later, and the
  // hour offsets below absorb the difference.
  const time_t before = ::time(nullptr);
  const std::string crt = root.at("/etc/lighttpd/cert/lighttpd.crt"), key = root.at("/etc/lighttpd/cert/t.key");
  ASSERT_EQ(run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", crt, "-days", "9",
                 "-subj", "/CN=t"}), 0);
  const time_t t0 = before;
  // One hour into nine days leaves 8 days and 23 hours, which counts as 8. Renewal is due when the
  // whole days left are at or below the limit: 8 is above 7 but not above 8.
  g_wall = t0 + 3600;  // 8 whole days left
  EXPECT_FALSE(certNeedsRenewal(7));
  EXPECT_TRUE(certNeedsRenewal(8));
  g_wall = t0 + 86400 + 3600;  // 7 whole days left
  EXPECT_TRUE(certNeedsRenewal(7));
  EXPECT_FALSE(certNeedsRenewal(6));
  // A certificate that is not valid yet also needs renewal, although it has more than nine days to
  // run.
  g_wall = t0 - 86400;  // before the start
  EXPECT_TRUE(certNeedsRenewal(7));
  // Back to real time, so that the next result comes from the unreadable file and not from the
  // date.
  g_wall = 0;
  root.write("/etc/lighttpd/cert/lighttpd.crt", "not a certificate");
  EXPECT_TRUE(certNeedsRenewal(7));
  // The web server start makes a new one: key and pem owner-only.
  setenv("UNIT_CMD_REAL", "openssl,mkdir", 1);
  // Empty is enough here: the start needs the file to exist, and lighttpd itself is not run in
  // this test.
  root.write("/etc/lighttpd/lighttpd_pyrrin.conf", "");
  grp<loginCfg>("login")->enable = 0;
  EXPECT_EQ(imp->startWebServer(), 0);
  struct stat st{};
  ASSERT_EQ(::stat(root.at("/etc/lighttpd/cert/lighttpd.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(root.at("/etc/lighttpd/cert/lighttpd.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string pem = root.read("/etc/lighttpd/cert/lighttpd.pem");
  // The pem is the key followed by the certificate, byte for byte, which is why it needs the same
  // owner-only mode as the key.
  EXPECT_EQ(pem, root.read("/etc/lighttpd/cert/lighttpd.key") + root.read("/etc/lighttpd/cert/lighttpd.crt"));
  EXPECT_FALSE(certNeedsRenewal(7));
  // The new certificate has at most 365 whole days left, so a limit of 365 already asks for
  // renewal.
  EXPECT_TRUE(certNeedsRenewal(365));
}

TEST_F(Net, WebServerStartServesTheCertificate) {
  UNIT_REQUIRE_NETNS();
  if (!unit_test::have_tool("openssl") || !unit_test::have_tool("lighttpd"))
    GTEST_SKIP() << "openssl and lighttpd are needed";
  if (!std::filesystem::exists("/usr/lib/lighttpd/mod_openssl.so")) GTEST_SKIP() << "lighttpd-mod-openssl is missing";
  // Missing configuration: -1 and a user-log line.
  EXPECT_EQ(imp->startWebServer(), -1);
  EXPECT_NE(user_log().find("Cannot run web server - no lighttpd config file"), std::string::npos);
  // Lighttpd now runs for real, but killall stays a log entry, so a server elsewhere on the
  // machine is not touched.
  setenv("UNIT_CMD_REAL", "openssl,mkdir,lighttpd", 1);
  root.write("/www/index.html", "unit\n");
  const std::string conf = "server.document-root = \"" + root.at("/www") + "\"\n" +
                           "server.bind = \"127.0.0.1\"\nserver.port = 8443\n" +
                           "server.pid-file = \"" + root.at("/lighttpd.pid") + "\"\n" +
                           "server.modules += (\"mod_openssl\")\nssl.engine = \"enable\"\n" +
                           "ssl.pemfile = \"" + root.at("/etc/lighttpd/cert/lighttpd.pem") + "\"\n";
  // The login setting selects the configuration file: the _pass one when it is on, the plain one
  // when it is off. Each round writes just the file it needs.
  for (int login : {1, 0}) {
    SCOPED_TRACE(login);
    root.write(login ? "/etc/lighttpd/lighttpd_pyrrin_pass.conf" : "/etc/lighttpd/lighttpd_pyrrin.conf", conf);
    grp<loginCfg>("login")->enable = login;
    Journal::get().clear();
    ASSERT_EQ(imp->startWebServer(), 0);
    if (login) {
      EXPECT_EQ(Journal::get().events(), (std::vector<std::string>{"login passfile", "login save 0 admin"}));
    }
    // The file can exist before the pid is written to it, so wait for content; an empty text would
    // turn into pid 0.
    ASSERT_TRUE(wait_until([&] { return root.exists("/lighttpd.pid") && !root.read("/lighttpd.pid").empty(); }));
    lighttpd_pid = std::atoi(root.read("/lighttpd.pid").c_str());
    std::string served, own;
    cmdr_opts o;
    o.flags = CMDR_CAPTURE | CMDR_DISCARD_ERR;
    o.out = &served;
    // Empty input makes s_client see end of file and exit after the handshake instead of waiting
    // for something to send.
    const std::string in;
    o.in = &in;
    // The pid file may appear before the server answers, so the connection is retried, with the
    // old output cleared each time.
    ASSERT_TRUE(wait_until([&] {
      served.clear();
      cmdr_run({"openssl", "s_client", "-connect", "127.0.0.1:8443"}, o);
      return served.find("BEGIN CERTIFICATE") != std::string::npos;
    }));
    const size_t a = served.find("-----BEGIN CERTIFICATE-----");
    const size_t b = served.find("-----END CERTIFICATE-----");
    // The END marker is 25 characters long, so the cut runs from the BEGIN line through the last
    // dash.
    root.write("/served.crt", served.substr(a, b + 25 - a) + "\n");
    std::string fp_served;
    run({"openssl", "x509", "-in", root.at("/served.crt"), "-noout", "-fingerprint", "-sha256"}, &fp_served);
    run({"openssl", "x509", "-in", root.at("/etc/lighttpd/cert/lighttpd.crt"), "-noout", "-fingerprint", "-sha256"},
        &own);
    // Without this, two failed openssl runs would give two empty fingerprints that compare equal.
    EXPECT_FALSE(own.empty());
    EXPECT_EQ(fp_served, own);
    ::kill(lighttpd_pid, SIGTERM);
    // Signal 0 only tests whether the process exists. The next round binds the same port, so the
    // old server must be gone first.
    ASSERT_TRUE(wait_until([&] { return ::kill(lighttpd_pid, 0) != 0; }));
    lighttpd_pid = 0;
    // Otherwise the next round's wait would succeed at once with the old pid.
    std::filesystem::remove(root.at("/lighttpd.pid"));
  }
  int killalls = 0;
  for (const auto& l : commands()) killalls += l == "killall lighttpd";
  // One for each start: the early one that failed for lack of a configuration, and the two in the
  // loop.
  EXPECT_EQ(killalls, 3);  // recorded, never run
}

TEST_F(Net, PasswordChangeRestartsTheRtspServer) {
  EXPECT_EQ(imp->changePassword("admin", "abcd", "abce"), 3);
  EXPECT_EQ(Journal::get().count("rtsp term"), 0);
  EXPECT_EQ(imp->changePassword("admin", "abcd", "abcd"), 0);
  // The refused change leaves just its own entry. The accepted one saves the credential before the
  // RTSP server is stopped and started, so the new server comes up with the new password already
  // stored.
  EXPECT_EQ(Journal::get().events(), (std::vector<std::string>{"login change admin", "login change admin",
                                                               "login save 1 admin", "rtsp term", "rtsp init"}));
}

// The same through the real login store: a refused change stores nothing and
// leaves the RTSP server alone; an accepted one is what the store verifies and
// holds, and the RTSP server restarts after it.
TEST_F(Net, PasswordChangeThroughTheLoginStore) {
  MeridLoginStore store(&m);
  imp->m_login = &store;
  // Gives the store a password file to begin with, so the comparison after the refused change is
  // made against real content.
  store.createPassFile();
  const std::string before = root.read("/management/pwd");
  EXPECT_EQ(imp->changePassword("operator", "n3w-pass", "n3w-pasX"), 1);
  EXPECT_EQ(root.read("/management/pwd"), before);
  EXPECT_FALSE(root.exists("/management/bin/data.bin"));
  EXPECT_EQ(Journal::get().count("rtsp term"), 0);
  EXPECT_EQ(imp->changePassword("operator", "n3w-pass", "n3w-pass"), 0);
  EXPECT_EQ(store.verifyLogin("operator", "n3w-pass"), 0);
  std::string user, password;
  EXPECT_EQ(store.loadCredsWithKey(user, password), 0);
  EXPECT_EQ(user + ":" + password, "operator:n3w-pass");
  EXPECT_EQ(Journal::get().events(), (std::vector<std::string>{"rtsp term", "rtsp init"}));
  // The store is local to this test and is destroyed before TearDown stops the manager, so the
  // facade must not keep pointing at it.
  imp->m_login = login;
}

// With the login on, the web server start stores the default credential
// through the real login store: the default user and the build's password.
TEST_F(Net, WebServerStartStoresTheDefaultCredential) {
  MeridLoginStore store(&m);
  imp->m_login = &store;
  grp<loginCfg>("login")->enable = 1;
  // The result is ignored because the start fails here; what matters is what it stored on the way.
  imp->startWebServer();  // no lighttpd configuration: the credential is stored first
  std::string user, password;
  EXPECT_EQ(store.loadCredsWithKey(user, password), 0);
  EXPECT_EQ(user + ":" + password, std::string("admin:") + merid_login_default_password());
  imp->m_login = login;
}

TEST_F(Net, VpnStartsAfterItsSettingsUnlessNfs) {
  auto* v = grp<vpnSetupCfg>("vpnsetup");
  v->server_ip = "203.0.113.9";
  v->reset_enabled = 1;
  v->reset_min = 5;
  EXPECT_EQ(imp->setActionVpn(1, "a.ovpn"), 0);
  EXPECT_EQ(grp<vpnSetupCfg>("vpnsetup")->filename, "a.ovpn");
  imp->onCellularReady();
  // Two starts, one from the action and one from the cellular link coming up. The 5 minutes in the
  // settings arrive as 5 * 60 * 1000 = 300000 ms.
  EXPECT_EQ(Journal::get().count("vpn init 1 a.ovpn 203.0.113.9 1 300000"), 2);
  Journal::get().clear();
  root.write("/proc/cmdline", "root=/dev/nfs");
  // With an NFS root the action still reports success, but neither path starts the VPN. Stopping
  // it, further down, works all the same.
  EXPECT_EQ(imp->setActionVpn(1, "a.ovpn"), 0);
  imp->onCellularReady();
  EXPECT_TRUE(Journal::get().events().empty());
  EXPECT_EQ(imp->setActionVpn(0, ""), 0);
  EXPECT_EQ(Journal::get().events(), (std::vector<std::string>{"vpn stop"}));
}

TEST_F(Net, ObjectStoreSecretsStayStored) {
  merid_s3_params_t p;
  p.url = "https://s3.example";
  p.access_key = "AK";
  p.secret_key = "SK-secret";
  p.password = "amqp-secret";
  p.port = 5672;
  p.device_id = 4;
  EXPECT_EQ(imp->setS3Params(p), 0);  // no catalogue here: the settings are only stored
  EXPECT_EQ(grp<s3SetupCfg>("s3setup")->secret_key, "SK-secret");
  merid_s3_params_t out;
  // Filled in beforehand to show that the getter actively blanks both secrets; had it merely
  // skipped them, these values would remain.
  out.secret_key = "x";
  out.password = "y";
  ASSERT_EQ(imp->getS3Params(out), 0);
  EXPECT_EQ(out.secret_key, "");
  EXPECT_EQ(out.password, "");
  EXPECT_EQ(out.access_key, "AK");
  EXPECT_EQ(out.device_id, 4);
}

}  // namespace
