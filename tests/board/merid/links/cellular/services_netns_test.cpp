// The cellular services against the python3 module emulator on
// "/dev/ttyUSB3", fake qmicli and a stub qmi-network first on PATH, and a
// private network namespace with a TUN device "wwan0" (point-to-point, no
// ARP, like the raw-IP interface) and a veth "eth0", where ifconfig and ip
// run for real: APN, bring-up, status and rates, SMS and time, technology and
// bands, and the network scan. The fast Merid clock runs the pauses.
#include <gtest/gtest.h>

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <memory>

#include "merid_links/merid_modem.h"
#include "cellular_build.h"
#include "../../../connectivity/cellular/cellular_fixtures.h"
#include "cellular_test_util.h"
#include "cmd_runner.h"
#include "merid/merid_log.h"
#include "merid/merid_manager.h"
#include "merid_cfg/merid_cfg.h"
#include "merid_cfg/merid_cfg_groups.h"
#include "module_emulator.h"
#include "net_utils.h"
#include "test_peer.h"
#include "unit_test_support.h"
#include "unit_wait.h"

using namespace cellular;
using namespace cellular_test;
using modem_test::json_text;
using modem_test::module_set;
using modem_test::received_lines;
using pty_test::PyPeer;
using unit_test::wait_until;

namespace {

// Installed in SetUp as the configuration's application id provider and taken out again in
// TearDown, because the provider is global and would otherwise outlive the test.
int kolvet_id() { return 8; }

// Counts the SMS events the modem raises. The comma expression increments the counter and returns
// 0. The counter is atomic because the machine tests run the modem in the background while the
// test body reads.
class FakeKolvet : public MeridEventsNew {
 public:
  int setSMSEvent() override { return ++sms, 0; }
  std::atomic<int> sms{0};
};

// Interface values read from the namespace's kernel.
int if_mtu(const char* name) {
  // The datagram socket carries no traffic; it is just a handle for the interface ioctl. If the
  // socket or the interface is missing, the ioctl fails and the result is -1, which no real MTU
  // equals.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq r{};
  std::snprintf(r.ifr_name, sizeof r.ifr_name, "%s", name);
  const int ok = ::ioctl(fd, SIOCGIFMTU, &r);
  ::close(fd);
  return ok == 0 ? r.ifr_mtu : -1;
}
// IFF_UP is the administrative flag, not the carrier. A missing interface gives false just like
// one that is down, so EXPECT_FALSE(if_up(...)) alone does not prove that the interface exists.
bool if_up(const char* name) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq r{};
  std::snprintf(r.ifr_name, sizeof r.ifr_name, "%s", name);
  const int ok = ::ioctl(fd, SIOCGIFFLAGS, &r);
  ::close(fd);
  return ok == 0 && (r.ifr_flags & IFF_UP);
}
// Goes through the unit's own runner, so the command has to be named in UNIT_CMD_REAL to produce
// output; "ip" is added there in SetUp. The exit status is dropped: a failing command shows up as
// missing text.
std::string capture(const std::vector<std::string>& argv) {
  std::string out;
  cmdr_opts o;
  o.flags = CMDR_CAPTURE | CMDR_DISCARD_ERR;
  o.out = &out;
  cmdr_run(argv, o);
  return out;
}
// A python3 script run for real (the runner records only in these tests) as a
// peer of the test: its standard output.
std::string python3_output(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"python3"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  unit_test::run_peer(argv, &out);
  return out;
}
// Matches a substring, not a whole word. Callers therefore put enough context into the word, such
// as the space that ends "ifconfig wwan0 ". The returned lines have no line end.
std::vector<std::string> lines_with(const std::string& text, const std::string& word) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l))
    if (l.find(word) != std::string::npos) out.push_back(l);
  return out;
}
// Compares whole lines, so counting "AT!BAND=10" leaves out the longer line
// AT!BAND=10,"MyBands",... that defines the profile.
size_t count_lines(const std::vector<std::string>& lines, const std::string& text) {
  size_t n = 0;
  for (const auto& l : lines) n += l == text;
  return n;
}

// Fixture for calling the modem's services one by one. SetUp builds a machine out of files under
// root, two kernel interfaces and the python3 emulator; make_modem then opens the AT port on it.
// The tests steer the emulator through set(), the tools through their fixture files, and compare
// the AT lines, the command log, the user log and the kernel's interface state.
class Services : public ::testing::Test {
 protected:
  void SetUp() override {
    // GoogleTest calls TearDown after a skip as well, so TearDown has to cope with a modem and a
    // peer that were never made.
    if (!unit_test::in_private_netns()) GTEST_SKIP() << unit_test::netns_skip_reason();
    // At 20 times real speed a pause of 1000 ms takes 50 ms. The clock is global, so TearDown puts
    // the standard one back.
    ScaledClock::install(20);
    // Replaces the shorter list that the constructor of tools has set. From here on the
    // qmi-network stub, ifconfig and ip run for real too, which the tests need to see addresses,
    // routes and flags in the kernel.
    setenv("UNIT_CMD_REAL", "qmicli,qmi-firmware-update,qmi-network,ifconfig,ip", 1);
    // The interfaces of the namespace (fixed text, no outside values).
    if (std::system("ip link del wwan0 2>/dev/null; ip link del eth0 2>/dev/null;"
                    "ip tuntap add dev wwan0 mode tun && ip link add eth0 type veth peer name eth0p &&"
                    "ip link set eth0 up") != 0)
      GTEST_SKIP() << "no TUN or veth device in this namespace";
    // Starting value of the raw-IP switch; the bring-up has to turn it into "Y". The kernel
    // command line below names no NFS root, so Ethernet may be taken down unless a test rewrites
    // it.
    root.write("/sys/class/net/wwan0/qmi/raw_ip", "N\n");
    counters(0, 0);
    root.write("/proc/cmdline", "console=ttymxc1,115200 root=/dev/mmcblk2p1 rootwait\n");
    root.write("/etc/.keep", "");
    root.write("/tmp/.keep", "");
    merid_cfg_set_app_id_provider(kolvet_id);
    // Has to be written before load() reads it. The values make the plain case: automatic
    // technology, Ethernet down while cellular is up, no band selection and an MTU of 1400. Tests
    // change single values later through group().
    root.write("/management/kolvat1.cfg",
               R"({"cellular": {"enable": 1, "select_cel_net": 0, "is_disable_eth": 1, "is_select_bands": 0,
                   "enable_all_bands_if_fail": 1}, "mtu": {"enable": 1, "mtu": 1400}})");
    mgr.m_cfg = new MeridCFG();
    mgr.m_cfg->load();
    mgr.m_log = new MeridLog();
    mgr.m_log->init();
    // The engine is a member of the fixture and not made with new like the configuration and the
    // log, so TearDown takes the pointer back before it stops the manager.
    mgr.m_events_new = &engine;
    peer = std::make_unique<PyPeer>(root, "/dev/ttyUSB3", modem_test::module_body(CELLULAR_AT_UNLOCK_PASSWORD));
    ASSERT_TRUE(peer->ready());
  }
  // The order matters: the modem goes first because it holds a pointer to mgr and may still use
  // the engine, then the manager lets go of the engine and stops. The global provider and clock
  // are restored last, when nothing of this test needs them any more.
  void TearDown() override {
    modem.reset();
    mgr.m_events_new = nullptr;
    mgr.stop();
    merid_cfg_set_app_id_provider(nullptr);
    merid_set_clock(nullptr);
  }
  // Opens the port without setEnable(1), so the test body calls the services itself, in its own
  // order. Port 3 stands for /dev/ttyUSB3, where the emulator listens. The ASSERT inside leaves
  // just this helper when it fails, not the calling test.
  void make_modem() {
    modem = std::make_unique<MeridModemImp>(&mgr);
    modem->watchdog_action = [] {};
    modem->m_at_port = 3;
    ASSERT_EQ(modem->openAT(), 0);
  }
  void counters(unsigned long long rx, unsigned long long tx) {
    root.write("/sys/class/net/wwan0/statistics/rx_bytes", std::to_string(rx) + "\n");
    root.write("/sys/class/net/wwan0/statistics/tx_bytes", std::to_string(tx) + "\n");
  }
  // Returns the live group of the loaded configuration, so an assignment through it is seen by the
  // modem's next read without saving or loading a file. The result is nullptr when the name is
  // unknown or the group has another type; callers dereference it at once, so name and type must
  // fit.
  template <class G>
  G* group(const char* name) {
    CfgItem* item = nullptr;
    return mgr.m_cfg->getCFGGroupPTR(name, item) == 0 ? dynamic_cast<G*>(item) : nullptr;
  }
  // Returns after the emulator has confirmed the value, so the next AT command already gets the
  // new answer. Setting a key also restarts its receipt count, which means a list of answers
  // begins again at its first entry.
  void set(const std::string& key, const std::string& json) { ASSERT_TRUE(module_set(*peer, key, json)); }
  std::vector<std::string> at() const { return received_lines(*peer); }
  // Joins the log files in whatever order the directory yields them. Search it for texts or count
  // them, but do not rely on positions across files. Without a log directory the result is empty.
  std::string user_log() const {
    std::string all;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(root.at("/management/log"), ec))
      all += slurp(e.path().string());
    return all;
  }
  // qmi-network calls and current-settings queries of the command log, in order.
  std::vector<std::string> bring_up_steps() const {
    // Reduces the command log to one word per step. A line that begins with qmi-network gives its
    // last word, "start" or "stop"; a qmicli line asking for the current settings gives "query".
    // Other qmi commands are left out, so tests compare just the order of the connection steps.
    std::vector<std::string> out;
    for (const auto& l : lines_with(tools.cmds(), "qmi")) {
      if (l.rfind("qmi-network", 0) == 0) out.push_back(l.substr(l.rfind(' ') + 1));
      if (l.find("--wds-get-current-settings") != std::string::npos) out.push_back("query");
    }
    return out;
  }

  // Declared before tools, which keeps a reference to it. Members are destroyed in reverse order,
  // so the old PATH is back before the directory with the fake tools goes away.
  unit_test::TempRoot root;
  FakeQmiTools tools{root};
  MeridManager mgr;
  FakeKolvet engine;
  std::unique_ptr<PyPeer> peer;
  std::unique_ptr<MeridModemImp> modem;
};

// ---- APN ------------------------------------------------------------------

TEST_F(Services, ApnFileDefaultAndFirstLine) {
  make_modem();
  EXPECT_EQ(modem->apn(), "internet");
  // The result tells whether the profile was written: 1 here, and 0 for the empty APN below, where
  // the previous file has to stay byte for byte.
  EXPECT_EQ(write_qmi_network_conf(modem->apn()), 1);
  EXPECT_EQ(root.read("/etc/qmi-network.conf"), "APN=internet\nIP_TYPE=4\n");
  // An empty APN never touches the profile.
  EXPECT_EQ(write_qmi_network_conf(""), 0);
  EXPECT_EQ(root.read("/etc/qmi-network.conf"), "APN=internet\nIP_TYPE=4\n");

  root.write("/management/MODEMAPN", "web.op-1\nsecond\n");
  EXPECT_EQ(modem->loadAPN(), 0);
  EXPECT_EQ(modem->apn(), "web.op-1");
  // A stored APN that may not reach the profile counts as no file.
  root.write("/management/MODEMAPN", "a$(touch /tmp/x)");
  modem->loadAPN();
  EXPECT_EQ(modem->apn(), "internet");
}

TEST_F(Services, SetAndResetApnAndTheRefusedTexts) {
  make_modem();
  ASSERT_EQ(modem->setAPN("net.example-2"), 0);
  EXPECT_EQ(root.read("/management/MODEMAPN"), "net.example-2") << "no line end";
  EXPECT_EQ(modem->m_apn, "net.example-2");
  // Shell characters, a quote, a space, a line break, the empty text and 101 characters are
  // refused. The profile is run as shell by qmi-network, so a refused text must change neither the
  // stored file nor the APN in memory. The longest accepted length is 100, tested after the loop.
  for (const std::string& bad : std::vector<std::string>{"a$(id)", "a;b", "a'b", "a b", "a\nb", "", std::string(101, 'a')}) {
    EXPECT_EQ(modem->setAPN(bad), -1) << bad;
    EXPECT_EQ(root.read("/management/MODEMAPN"), "net.example-2") << bad;
    EXPECT_EQ(modem->apn(), "net.example-2") << bad;
  }
  EXPECT_EQ(modem->setAPN(std::string(100, 'a')), 0);
  EXPECT_EQ(modem->resetAPN(), 0);
  EXPECT_FALSE(root.exists("/management/MODEMAPN"));
  EXPECT_EQ(modem->apn(), "internet");
  EXPECT_EQ(modem->resetAPN(), 0) << "no file: nothing to delete";
}

// ---- bring-up ----------------------------------------------------------------

TEST_F(Services, BringUpConfiguresTheInterfaceAndTheRoute) {
  tools.output("wds-get-current-settings", wds_settings("10.64.1.2", "10.64.1.1"));
  make_modem();
  ASSERT_EQ(modem->setAPN("apn.test"), 0);
  // The bring-up does not select bands itself. With this flag set it raises update_bands_flag at
  // its end, checked below, and the state machine carries the selection out later.
  modem->m_is_select_bands = 1;
  ASSERT_EQ(modem->createCellularNetwork(), 0);
  // No state file at first: stop, then start; then the query.
  const auto steps = bring_up_steps();
  // Just the last three steps are compared, so further stops ahead of them would not fail the
  // test.
  ASSERT_GE(steps.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(steps.end() - 3, steps.end()), (std::vector<std::string>{"stop", "start", "query"}));
  // The qmi-network stub never calls qmicli, so this line comes from the unit's own call. The
  // closing "'>]" shows that the APN ends the argument and that no other argument follows it.
  EXPECT_NE(tools.qmicli_log().find("<--wds-start-network=apn='apn.test'>]"), std::string::npos)
      << "the APN in one argument";
  EXPECT_EQ(root.read("/etc/qmi-network.conf"), "APN=apn.test\nIP_TYPE=4\n");
  EXPECT_EQ(root.read("/sys/class/net/wwan0/qmi/raw_ip").substr(0, 1), "Y");
  EXPECT_EQ(lines_with(tools.cmds(), "ifconfig wwan0 10.64.1.2"), std::vector<std::string>{"ifconfig wwan0 10.64.1.2 mtu 1400"});
  EXPECT_EQ(if_mtu("wwan0"), 1400);
  EXPECT_NE(capture({"ip", "route", "show", "default"}).find("default via 10.64.1.2 dev wwan0"), std::string::npos);
  EXPECT_TRUE(is_default_gw("wwan0"));
  EXPECT_EQ(modem->link().ip, "10.64.1.2");
  EXPECT_FALSE(if_up("eth0")) << "Ethernet down while cellular is up";
  // Sent once after a successful bring-up; the test with the missing gateway line expects none.
  EXPECT_EQ(count_lines(at(), "AT+WWAKESET=16"), 1u);
  EXPECT_EQ(modem->update_bands_flag.load(), 1);
  EXPECT_NE(user_log().find("cellular network APN[apn.test]"), std::string::npos);
  EXPECT_NE(user_log().find("create cellular network sucssesed IPv4[10.64.1.2]"), std::string::npos);
}

TEST_F(Services, MtuOutsideItsRangeIsLeftOut) {
  tools.output("wds-get-current-settings", wds_settings("10.64.1.2", "10.64.1.1"));
  make_modem();
  for (int mtu : {100, 10000}) {
    // The log is deleted so that the comparison below sees the ifconfig line of this round alone.
    // Both values, one too small and one too large, must give the same command without the mtu
    // words.
    std::filesystem::remove(root.at("/cmd.log"));
    group<mtuCfg>("mtu")->mtu = mtu;
    ASSERT_EQ(modem->createCellularNetwork(), 0) << mtu;
    EXPECT_EQ(lines_with(tools.cmds(), "ifconfig wwan0 10.64.1.2"), std::vector<std::string>{"ifconfig wwan0 10.64.1.2"})
        << mtu;
  }
  // 1500 is what the TUN device started with: leaving the value out keeps the interface's MTU
  // instead of forcing some default.
  EXPECT_EQ(if_mtu("wwan0"), 1500);
}

TEST_F(Services, WithoutTheGatewayLineTheBringUpGivesUp) {
  tools.output("wds-get-current-settings", wds_settings("10.64.1.2", ""));
  make_modem();
  EXPECT_EQ(modem->createCellularNetwork(), -1);
  const auto steps = bring_up_steps();
  // Two attempts, each stop, start, query, with one more stop between them that ends the failed
  // first one. In the stub that stop also removes the state file, so the second attempt begins
  // exactly like the first.
  EXPECT_EQ(steps, (std::vector<std::string>{"stop", "start", "query", "stop", "stop", "start", "query"}));
  EXPECT_LE(count_lines(steps, "start"), 3u);
  // The trailing space limits the search to commands on wwan0 itself. A bring-up that gives up
  // must leave no trace: no address, no default route, Ethernet still up and no wake command sent.
  EXPECT_TRUE(lines_with(tools.cmds(), "ifconfig wwan0 ").empty());
  EXPECT_FALSE(is_default_gw("wwan0"));
  EXPECT_TRUE(if_up("eth0"));
  EXPECT_EQ(count_lines(at(), "AT+WWAKESET=16"), 0u);
}

TEST_F(Services, EthernetStaysUpOnAnNfsRoot) {
  tools.output("wds-get-current-settings", wds_settings("10.64.1.2", "10.64.1.1"));
  root.write("/proc/cmdline", "root=/dev/nfs nfsroot=192.168.0.2:/srv/rootfs\n");
  make_modem();
  ASSERT_EQ(modem->createCellularNetwork(), 0);
  EXPECT_TRUE(if_up("eth0"));
  // On an NFS root the call succeeds and remembers the wish in m_is_disable_eth, but leaves eth0
  // alone, since taking it down would cut off the root file system.
  EXPECT_EQ(modem->disableEth(1), 0);
  EXPECT_TRUE(if_up("eth0"));
  EXPECT_EQ(modem->m_is_disable_eth.load(), 1);
  // The same modem object now follows the new command line, so it is read at the call and not once
  // at construction.
  root.write("/proc/cmdline", "root=/dev/mmcblk2p2\n");
  modem->disableEth(1);
  EXPECT_FALSE(if_up("eth0"));
  modem->disableEth(0);
  EXPECT_TRUE(if_up("eth0"));
  EXPECT_EQ(modem->m_is_disable_eth.load(), 0);
}

// ---- status, quality and rates --------------------------------------------------

TEST_F(Services, StatusValuesAndGetInfo) {
  ASSERT_EQ(std::system("ip addr add 10.64.1.2/30 dev wwan0"), 0);
  make_modem();
  // The address is taken from the interface when the text is empty (after
  // a disconnection); "unknown" before any bring-up stays.
  int connected = -1;
  // The first of three updates, with the values cleared after it. The IMEI and IMSI are asked for
  // when they are missing: in the first update, again in the second because of the clearing, but
  // not in the third. That makes the two requests counted below.
  ASSERT_EQ(modem->updateStatus(connected), 0);
  EXPECT_EQ(modem->link().ip, "unknown");
  modem->clearCellValues();
  ASSERT_EQ(modem->updateStatus(connected), 0);
  EXPECT_EQ(connected, 1);
  ASSERT_EQ(modem->updateStatus(connected), 0);
  EXPECT_EQ(count_lines(at(), "AT+CGSN"), 2u) << "IMEI read once, and again after the values were cleared";
  EXPECT_EQ(count_lines(at(), "AT+CIMI"), 2u);
  EXPECT_EQ(modem->m_quality.load(), 55);

  // Set by hand because setEnable(1) is not called here. While it is 0, getInfo reports code 256
  // in place of the quality, as the table below shows.
  modem->m_is_running = 1;
  modem->m_status = MODEM_STATUS_CONNECTED;
  cell_status_t s;
  ASSERT_EQ(modem->getInfo(s), 0);
  EXPECT_EQ(s.quality, 55);
  // The RSSI follows the -65.3 of the LTEINFO answer. RSRP does not follow the -95.2 there but
  // fits the last CESQ field: 50 - 140 = -90.
  EXPECT_EQ(s.rssi, -65);
  EXPECT_EQ(s.rsrp, -90);
  EXPECT_EQ(s.rsrq, -9);
  EXPECT_STREQ(s.ip, "10.64.1.2");
  // From the access technology 7 at the end of the COPS answer. This is why the shorter answer
  // "+COPS: 0" below could lose both the operator and the network type if missing fields were
  // stored as empty.
  EXPECT_STREQ(s.net_type, "E-UTRAN (4G LTE)");
  EXPECT_STREQ(s.operator_name, "Partner IL");
  EXPECT_STREQ(s.cell_hex, "01A2B3C4");
  EXPECT_STREQ(s.imei, "356789012345678");
  EXPECT_STREQ(s.imsi, "425010123456789");
  EXPECT_STREQ(s.band, "B20");
  EXPECT_STREQ(s.rx_rate, "0.00");

  // A COPS answer with the selection mode only keeps the texts.
  set("cops", json_text("+COPS: 0\r\n\r\nOK\r\n"));
  ASSERT_EQ(modem->updateStatus(connected), 0);
  ASSERT_EQ(modem->getInfo(s), 0);
  EXPECT_STREQ(s.operator_name, "Partner IL");
  EXPECT_STREQ(s.net_type, "E-UTRAN (4G LTE)");

  // Quality codes.
  struct {
    // A modem that is not running gives 256 whatever its status. While running, status 5, 2 and 1
    // give 257, 258 and 259 even with a stored quality of 55. When connected, 100 is passed
    // through, 120 is out of range and becomes 0, and the value 255 stays 255.
    int running, status, quality, want;
  } codes[] = {{0, 3, 55, 256}, {1, 6, 55, 255}, {1, 3, 255, 255}, {1, 5, 55, 257}, {1, 2, 55, 258},
               {1, 1, 55, 259}, {1, 3, 120, 0},  {1, 7, -1, 0},    {1, 9, -1, 0},   {1, 3, 100, 100}};
  for (const auto& c : codes) {
    modem->m_is_running = c.running;
    modem->m_status = c.status;
    modem->m_quality = c.quality;
    cell_status_t out;
    modem->getInfo(out);
    EXPECT_EQ(out.quality, c.want) << c.running << " " << c.status << " " << c.quality;
  }
  modem->m_is_running = 0;

  // Detached and silent answers.
  set("gstatus", json_text("!GSTATUS: \r\nSystem mode:   NO SERVICE   PS state:    Attached\r\n\r\nOK\r\n"));
  // The PS state in this answer is still "Attached"; the system mode NO SERVICE alone makes it
  // disconnected. Silence, tested next, is an error (-1) and not a disconnection.
  ASSERT_EQ(modem->updateStatus(connected), 0);
  EXPECT_EQ(connected, 0);
  set("gstatus", "null");
  EXPECT_EQ(modem->updateStatus(connected), -1);
  EXPECT_EQ(connected, 0);
}

TEST_F(Services, RatesAndACounterThatGoesBack) {
  make_modem();
  modem->m_is_running = 1;
  modem->m_status = MODEM_STATUS_CONNECTED;
  // The first sample has nothing to compare with and serves as the baseline; a rate needs two
  // samples and the clock time between them.
  counters(1000000, 500000);
  modem->updateRate();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // 2 s of unit time
  counters(1000000 + 2 * 1024 * 100, 500000 + 2 * 1024 * 10);
  modem->updateRate();
  cell_status_t s;
  modem->getInfo(s);
  // 200 KiB are 1638400 bits, so two seconds give about 819 kbit/s. The limits are wide because
  // the real sleep may run long: at 20 times the clock, the lower limit of 200 is reached after
  // about 0.4 s of real time instead of 0.1 s.
  const double rx = std::atof(s.rx_rate), tx = std::atof(s.tx_rate);
  // 200 KiB and 20 KiB over about two seconds: about 800 and 80 kbit/s.
  EXPECT_GT(rx, 200);
  EXPECT_LT(rx, 1700);
  EXPECT_GT(tx, 20);
  EXPECT_LT(tx, 170);
  // The interface restarted: its received counter is below the stored one.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The received counter falls from 1204800 to 4096 while the sent one grows by 20 KiB. An
  // unsigned difference would be enormous, so the received rate must be 0.00; the sent rate is
  // computed as usual because the directions are handled separately.
  counters(4096, 500000 + 2 * 1024 * 20);
  modem->updateRate();
  modem->getInfo(s);
  EXPECT_STREQ(s.rx_rate, "0.00");
  EXPECT_GT(std::atof(s.tx_rate), 20);
  // The next sample counts from the new baseline.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // 100 KiB above the new baseline of 4096 give about 410 kbit/s. The sent counter did not move,
  // hence exactly 0.00.
  counters(4096 + 1024 * 100, 500000 + 2 * 1024 * 20);
  modem->updateRate();
  modem->getInfo(s);
  EXPECT_GT(std::atof(s.rx_rate), 100);
  EXPECT_LT(std::atof(s.rx_rate), 900);
  EXPECT_STREQ(s.tx_rate, "0.00");
  modem->m_is_running = 0;
}

TEST_F(Services, GetStatusReportsTechnologyAndBandMismatch) {
  make_modem();
  modem->m_status = MODEM_STATUS_CONNECTED;
  // The mismatch is a sum of two bits: 1 when the configured technology differs from m_type, 2
  // when the selected bands differ from the module's masks. The steps below go through 0, 1, 3
  // (both), 1 after the bands are set and 0 after the type fits.
  int status = 0, mismatch = -1;
  ASSERT_EQ(modem->getStatus(status, mismatch), 0);
  EXPECT_EQ(status, 3);
  EXPECT_EQ(mismatch, 0);
  group<cellularCfg>("cellular")->select_cel_net = 3;
  modem->getStatus(status, mismatch);
  EXPECT_EQ(mismatch, 1);
  // Selected bands LTE B1 and B20 while the module holds all bands.
  modem->setEnabledBandsList({2, 5});
  // Reads the band table, without which the indexes 2 and 5 have no masks to compare or to send.
  ASSERT_EQ(modem->findBands(), 0);
  modem->m_is_select_bands = 1;
  modem->getStatus(status, mismatch);
  EXPECT_EQ(mismatch, 3);
  ASSERT_EQ(modem->selectBands(), 0);
  modem->getStatus(status, mismatch);
  EXPECT_EQ(mismatch, 1);
  modem->m_type = 3;
  modem->getStatus(status, mismatch);
  EXPECT_EQ(mismatch, 0);
  modem->m_status = MODEM_STATUS_DISCONNECTED;
  modem->getStatus(status, mismatch);
  EXPECT_EQ(status, 5);
  EXPECT_EQ(mismatch, 0) << "computed only while connected";
}

// ---- SMS and time ----------------------------------------------------------------

TEST_F(Services, MessagesTriggerOneSmsEventAndAreDeleted) {
  make_modem();
  modem->waitSMSMsg();
  EXPECT_EQ(engine.sms.load(), 0);
  ASSERT_TRUE(modem_test::module_sms(*peer, "ME", 2));
  const size_t before = at().size();
  modem->waitSMSMsg();
  EXPECT_EQ(engine.sms.load(), 1) << "two messages, one event";
  const auto lines = at();
  // AT+CMGD=1,4 deletes the messages of the store selected at that moment, so each deletion needs
  // its own AT+CPMS before it. Both stores are emptied although just ME held messages.
  const std::vector<std::string> want = {"AT+CPMS?", "AT+CPMS=\"SM\",\"SM\",\"SM\"", "AT+CMGD=1,4",
                                         "AT+CPMS=\"ME\",\"ME\",\"ME\"", "AT+CMGD=1,4"};
  std::vector<std::string> got;
  for (size_t i = before; i < lines.size(); ++i)
    if (!lines[i].empty()) got.push_back(lines[i]);
  EXPECT_EQ(got, want);
  modem->waitSMSMsg();
  EXPECT_EQ(engine.sms.load(), 1) << "the stores are empty";
  // Only the third store holds a message.
  set("cpms", json_text("+CPMS: \"ME\",0,50,\"ME\",0,50,\"MT\",1,80\r\n\r\nOK\r\n"));
  // The first two counts are 0 and the third is 1, which must be enough for an event. This fixed
  // answer does not change with the deletion, so another call would raise another event.
  modem->waitSMSMsg();
  EXPECT_EQ(engine.sms.load(), 2);
}

TEST_F(Services, AnEngineMadeAfterTheModemIsFound) {
  // The modem is built while the manager has no engine. The event arrives all the same, so the
  // pointer is fetched from the manager when a message is found and not kept from construction.
  mgr.m_events_new = nullptr;
  make_modem();
  ASSERT_TRUE(modem_test::module_sms(*peer, "ME", 1));
  mgr.m_events_new = &engine;
  modem->waitSMSMsg();
  EXPECT_EQ(engine.sms.load(), 1);
}

TEST_F(Services, NetworkTimeAndItsCallback) {
  make_modem();
  std::vector<std::vector<int>> calls;
  modem->on_time = [&](int h, int mi, int s, int d, int mo, int y) { calls.push_back({h, mi, s, d, mo, y}); };
  modem->m_update_time_flag = 1;
  set("cclk", json_text("ERROR\r\n"));
  modem->updateTime();
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(modem->m_update_time_flag.load(), 1) << "a failed read keeps the request";
  set("cclk", json_text("+CCLK: \"24/05/13,10:20:30+08\"\r\n\r\nOK\r\n"));
  modem->updateTime();
  ASSERT_EQ(calls.size(), 1u);
  // The module writes year, month, day and then the time; the callback gets hour, minute, second,
  // day, month, year, with 24 turned into 2024. The hour arrives as written, without the +08 of
  // the zone applied.
  EXPECT_EQ(calls[0], (std::vector<int>{10, 20, 30, 13, 5, 2024}));
  EXPECT_EQ(modem->m_update_time_flag.load(), 0);

  set("creg", json_text("ERROR\r\n"));
  // The registration is asked before the clock. With an error there, getUTCTime gives up without
  // sending AT+CCLK?, which the unchanged count proves.
  const size_t clk = count_lines(at(), "AT+CCLK?");
  int h, mi, s, d, mo, y;
  EXPECT_EQ(modem->getUTCTime(h, mi, s, d, mo, y), -1);
  EXPECT_EQ(count_lines(at(), "AT+CCLK?"), clk) << "no clock reading";
}

// ---- technology and bands ------------------------------------------------------------

TEST_F(Services, TechnologyFallsBackToAutomatic) {
  make_modem();
  // Types 1, 2 and 3 are GSM, WCDMA and LTE, and their AT!SELRAT codes 02, 01 and 06 do not follow
  // that order. "limited" still counts as available; "none" or a missing entry does not. An
  // unavailable or unknown type falls back to 00 and also resets m_type to 0, so the modem does
  // not go on claiming the refused type.
  struct {
    int type;
    std::string info;
    const char* selrat;
    int after;
  } cases[] = {
      {3, system_info("WCDMA:available"), "00", 0},
      {3, system_info("WCDMA:available LTE:none"), "00", 0},
      {3, system_info("LTE:available"), "06", 3},
      {2, system_info("WCDMA:limited"), "01", 2},
      {1, system_info("GSM:available"), "02", 1},
      {7, system_info("LTE:available"), "00", 0},
      {0, "", "00", 0},
  };
  for (const auto& c : cases) {
    tools.output("nas-get-system-info", c.info);
    modem->m_type = c.type;
    testing::internal::CaptureStderr();
    ASSERT_EQ(modem->selectNetworkType(), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(peer->lines("selrat").back(), c.selrat) << c.type << c.info;
    EXPECT_EQ(modem->m_type.load(), c.after) << c.type;
    if (c.type == 7) {
      EXPECT_NE(err.find("Invalid network type."), std::string::npos);
    }
  }
  EXPECT_NE(user_log().find("set 4G cellular network"), std::string::npos);
  EXPECT_NE(user_log().find("network type(3) not available - set auto mode"), std::string::npos);
}

TEST_F(Services, RadioIsConfirmedWithinFiveQueries) {
  make_modem();
  set("cfun_settle_ms", "120");
  size_t q0 = count_lines(at(), "AT+CFUN?");
  EXPECT_EQ(modem->setRadio(0), 0);
  const size_t used = count_lines(at(), "AT+CFUN?") - q0;
  EXPECT_GE(used, 1u);
  EXPECT_LE(used, 5u);
  EXPECT_EQ(modem->setRadio(1), 0);
  EXPECT_NE(tools.qmicli_log().find("<--wds-start-network=apn='internet'>]"), std::string::npos)
      << "radio on starts the packet data connection";
  set("cfun_settle_ms", "-1");
  q0 = count_lines(at(), "AT+CFUN?");
  const size_t s0 = count_lines(at(), "AT+CFUN=0");
  // The module never reports the new state. Five queries and six commands fit together as the
  // first AT+CFUN=0 plus one repeat for each query that did not confirm it.
  EXPECT_EQ(modem->setRadio(0), -1);
  EXPECT_EQ(count_lines(at(), "AT+CFUN?") - q0, 5u);
  EXPECT_EQ(count_lines(at(), "AT+CFUN=0") - s0, 6u);
}

TEST_F(Services, SupportedBandsAndTheBandsFile) {
  make_modem();
  std::vector<band_params_t> list;
  EXPECT_EQ(modem->getBandsList(list), 0) << "not read yet, not connected";
  ASSERT_EQ(modem->findBands(), 0);
  ASSERT_EQ(modem->getBandsList(list), static_cast<int>(std::size(modem_test::kEmuBands)));
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].index, static_cast<int>(i));
    EXPECT_EQ(list[i].column, modem_test::kEmuBands[i].column);
    EXPECT_EQ(list[i].mask, std::stoull(modem_test::kEmuBands[i].mask, nullptr, 16));
    EXPECT_STREQ(list[i].name, modem_test::kEmuBands[i].name);
  }
  // The file as python3's struct reads it.
  modem->setEnabledBandsList({2, 5, 40});
  const std::string script = "import struct,sys\nb=open(sys.argv[1],'rb').read()\n(n,)=struct.unpack_from('<Q',b)\n"
                             "print(n, list(struct.unpack_from('<%di' % n, b, 8)), len(b))\n";
  // The file holds a 64-bit little-endian count followed by 32-bit indexes without padding: 8 + 3
  // * 4 = 20 bytes. Index 40 is stored as given and is dropped later, when it is compared with the
  // six known bands.
  root.write("/fake/read_bands.py", script);
  EXPECT_EQ(python3_output({root.at("/fake/read_bands.py"), root.at("/management/bands.bin")}),
            "3 [2, 5, 40] 20\n");
  // The next band read drops the indexes beyond the list.
  ASSERT_EQ(modem->findBands(), 0);
  std::vector<int> sel;
  EXPECT_EQ(modem->getSelectedBands(sel), 2);
  EXPECT_EQ(sel, (std::vector<int>{2, 5}));
  // A damaged file counts as none.
  for (const std::string& bad : {std::string("\x01\0\0\0", 4), std::string("\x02\0\0\0\0\0\0\0\x01\0\0\0", 12)}) {
    // The first text is shorter than the count itself; the second promises two indexes but holds
    // one, 12 bytes instead of 16. The explicit lengths are needed because the texts contain zero
    // bytes. The caller's vector must stay untouched in both cases.
    root.write("/management/bands.bin", bad);
    std::vector<int> keep = {7};
    EXPECT_EQ(modem->loadBandsListFromBinaryFile(keep), 0);
    EXPECT_EQ(keep, std::vector<int>{7});
  }
  // A count of zero without indexes is a valid file, unlike the damaged ones: it replaces the
  // earlier selection of two bands with an empty one.
  root.write("/management/bands.bin", std::string(8, '\0'));
  ASSERT_EQ(modem->findBands(), 0);
  EXPECT_EQ(modem->getSelectedBands(sel), 0);
}

TEST_F(Services, SelectBandsSetsTheProfileUntilTheMasksMatch) {
  make_modem();
  // Before findBands there are no masks to work with, so the call fails before anything goes to
  // the module.
  EXPECT_EQ(modem->selectBands(), -1) << "no lists";
  EXPECT_TRUE(at().empty()) << "nothing sent";
  ASSERT_EQ(modem->findBands(), 0);
  set("band_lag", "1");
  modem->setEnabledBandsList({2, 5});
  const size_t before = at().size();
  ASSERT_EQ(modem->selectBands(), 0);
  auto lines = at();
  const std::vector<std::string> sent(lines.begin() + static_cast<long>(before), lines.end());
  // The LTE mask is the OR of B1 (1) and B20 (80000), giving 80001. No WCDMA or GSM band is
  // chosen, so the first mask is zero. With band_lag 1 the emulator ignores the first AT!BAND=10,
  // which forces the second one.
  EXPECT_EQ(count_lines(sent, "AT!BAND=10,\"MyBands\",0000000000000000,0000000000080001"), 1u);
  EXPECT_EQ(count_lines(sent, "AT!BAND=10"), 2u) << "once more after the first selection did not hold";
  EXPECT_EQ(count_lines(sent, "AT+CFUN=0"), 1u);
  EXPECT_EQ(count_lines(sent, "AT+CFUN=1"), 1u);
  std::vector<int> sel;
  EXPECT_EQ(modem->getSelectedBands(sel), 2);
  EXPECT_NE(user_log().find("set bands: GW[0000000000000000] L1[0000000000080001]"), std::string::npos);
  // The module already holds the masks: only the query.
  modem->setEnabledBandsList({5, 2});
  const size_t again = at().size();
  ASSERT_EQ(modem->selectBands(), 0);
  lines = at();
  for (size_t i = again; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind("AT!BAND=10", 0), std::string::npos) << lines[i];
  // All bands.
  modem->enableAllBands();
  EXPECT_EQ(count_lines(at(), "AT!BAND=0"), 1u);
  uint64_t gw = 0, lte = 0;
  ASSERT_EQ(modem->getActualBands(gw, lte), 0);
  // The masks of the whole emulator table: 400000 + 80 for WCDMA 2100 and GSM 900, and 1 + 4 + 80
  // + 80000 for the LTE bands.
  EXPECT_EQ(gw, 0x400080u);
  EXPECT_EQ(lte, 0x80085u);
}

// ---- network scan ----------------------------------------------------------------------

TEST_F(Services, ScanListAndItsEntries) {
  make_modem();
  tools.output("nas-network-scan", kNetworkScan);
  ASSERT_EQ(modem->searchNetworks(), 3);
  struct {
    int id;
    const char* name;
    int serving, preferred, generation;
  } want[] = {{0, "Partner 4G", 1, 1, 4}, {1, "Cellcom 3G", 0, 0, 3}, {2, "Pelephone 2G", 0, 1, 2}};
  for (int i = 0; i < 3; ++i) {
    // idx works in both directions: it goes in as the position in the list and comes back as the
    // network's id.
    int idx = i, cs = -1, pref = -1, gen = -1;
    std::string name;
    ASSERT_EQ(modem->getNetworkInfoByIndex(idx, name, cs, pref, gen), 0);
    EXPECT_EQ(idx, want[i].id);
    EXPECT_EQ(name, want[i].name);
    EXPECT_EQ(cs, want[i].serving);
    EXPECT_EQ(pref, want[i].preferred);
    EXPECT_EQ(gen, want[i].generation);
  }
  int idx = 3, cs, pref, gen;
  std::string name;
  EXPECT_EQ(modem->getNetworkInfoByIndex(idx, name, cs, pref, gen), -1);
  // A failed scan also drops the earlier result, so position 0, valid a moment ago, is refused
  // afterwards.
  tools.output("nas-network-scan", "error: couldn't scan networks\n");
  EXPECT_EQ(modem->searchNetworks(), -1);
  idx = 0;
  EXPECT_EQ(modem->getNetworkInfoByIndex(idx, name, cs, pref, gen), -1) << "the list is empty";
}

// ---- the whole state machine ---------------------------------------------------------

const char* kConnected =
    "!GSTATUS: \r\nSystem mode:   LTE             PS state:    Attached\r\nLTE band:      B20\r\n"
    "Cell ID:     01A2B3C4 (27403204)\r\n\r\nOK\r\n";
const char* kNoService = "!GSTATUS: \r\nSystem mode:   NO SERVICE      PS state:    Attached\r\n\r\nOK\r\n";
const char* kError = "ERROR\r\n";

// The machine from detection on: the module on USB, its QMI device, a ready
// SIM, the emulator on ttyUSB3 and a bring-up that gets an address. The
// clock runs 8 times faster: a module initialisation is one turn of many AT
// exchanges in real time (each at least the 100 ms discard window), which
// must stay inside the turn watchdog's 60 s of clock time on a loaded
// machine in the sanitizer build.
class Machine : public Services {
 protected:
  void SetUp() override {
    Services::SetUp();
    // A skip in Services::SetUp returns from that method alone, so it has to be asked for here
    // before going on.
    if (IsSkipped()) return;
    ScaledClock::install(8);
    // The vendor file is what makes the module appear on USB. A test that removes it before
    // start() holds the machine before detection.
    root.write("/sys/bus/usb/devices/1-1/idVendor", "1199\n");
    tools.card_status(card_report("present", "ready", "disabled"));
    tools.output("wds-get-current-settings", wds_settings("10.64.1.2", "10.64.1.1"));
    tools.output("nas-get-system-info", system_info("LTE:available"));
  }
  // The callbacks are set before setEnable(1), because the machine runs from that call on and may
  // use them. Unlike make_modem it sets no port: the machine has to find it.
  void start() {
    modem = std::make_unique<MeridModemImp>(&mgr);
    modem->watchdog_action = [this] { ++fired; };
    modem->on_ready = [this] { ++ready; };
    modem->setEnable(1);
  }
  // The count is checked before the base class destroys the modem. After a skip there is no modem
  // and nothing to check.
  void TearDown() override {
    if (modem) {
      EXPECT_EQ(fired.load(), 0) << "no turn hung";
    }
    Services::TearDown();
  }
  bool connected(int ms = 120000) {
    return wait_until([&] { return modem->m_status.load() == MODEM_STATUS_CONNECTED; }, ms);
  }
  size_t gstatus() const { return count_lines(at(), "AT!GSTATUS?"); }
  size_t resets() const { return count_of(user_log(), "critical error - reset modem"); }
  // Builds the JSON list by turning the last comma into the closing bracket, so it needs at least
  // one answer. The answers are used up one per query and the last one repeats: a single
  // kNoService means no service from now on.
  void gstatus_answers(const std::vector<std::string>& answers) {
    std::string json = "[";
    for (const auto& a : answers) json += json_text(a) + ",";
    json.back() = ']';
    set("gstatus", json);
  }

  // The callbacks reach these counters through this. Services::TearDown destroys the modem before
  // the fixture's members go away, so no late callback can touch them.
  std::atomic<int> fired{0};
  std::atomic<int> ready{0};
  SyslogCollector syslog;
};

TEST_F(Machine, ConnectsCallsReadyOnceAndResetsWhenTheRouteGoes) {
  start();
  ASSERT_TRUE(connected());
  EXPECT_EQ(modem->m_state.load(), WIRELESS_STATE_CONNECTED);
  const std::string log = syslog.text();
  // Looks for the five transitions from 0 to 1 up to 4 to 5; state 5 is the connected one.
  for (int s = 0; s < 5; ++s)
    EXPECT_NE(log.find("prev_state(" + std::to_string(s) + ") -> state(" + std::to_string(s + 1) + ")"),
              std::string::npos) << s;
  const size_t q = gstatus();
  ASSERT_TRUE(wait_until([&] { return gstatus() >= q + 2; }, 60000));
  EXPECT_EQ(ready.load(), 1) << "once, not at every status query";
  cell_status_t info;
  modem->getInfo(info);
  EXPECT_EQ(info.quality, 55);
  EXPECT_STREQ(info.ip, "10.64.1.2");
  // Another interface took the default route: the module is reset, and the
  // connection after it does not call the ready callback again.
  ASSERT_EQ(std::system("ip route del default"), 0);
  ASSERT_TRUE(wait_until([&] { return resets() == 1; }, 60000));
  EXPECT_NE(user_log().find("Not default GW do celluar reset"), std::string::npos);
  // Wait until the machine has left the connected state; otherwise connected() could be satisfied
  // by the connection from before the reset.
  ASSERT_TRUE(wait_until([&] { return modem->m_state.load() != WIRELESS_STATE_CONNECTED; }, 60000));
  ASSERT_TRUE(connected());
  ASSERT_TRUE(wait_until([&] { return is_default_gw("wwan0"); }, 60000));
  const size_t q2 = gstatus();
  ASSERT_TRUE(wait_until([&] { return gstatus() >= q2 + 1; }, 60000));
  EXPECT_EQ(ready.load(), 1);
  EXPECT_EQ(resets(), 1u);
}

TEST_F(Machine, ALostAtPortResetsTheModule) {
  start();
  ASSERT_TRUE(connected());
  // Keeps the emulator's terminal path. Removing the link makes the port vanish while the emulator
  // goes on running, and linking the same path again brings the module back.
  const std::string tty = peer->tty();
  ASSERT_FALSE(tty.empty());
  std::filesystem::remove(root.at("/dev/ttyUSB3"));
  ASSERT_TRUE(wait_until([&] { return resets() >= 1; }, 60000));
  EXPECT_NE(user_log().find("No ttyUSB do Reset"), std::string::npos);
  std::filesystem::create_symlink(tty, root.at("/dev/ttyUSB3"));
  ASSERT_TRUE(wait_until([&] { return modem->m_state.load() != WIRELESS_STATE_CONNECTED; }, 60000));
  ASSERT_TRUE(connected());
  const size_t q = gstatus();
  ASSERT_TRUE(wait_until([&] { return gstatus() >= q + 1; }, 60000));
  EXPECT_EQ(ready.load(), 1) << "not again after a reset for the AT port";
}

TEST_F(Machine, FourStatusErrorsInARowResetTheModule) {
  set("noecho", "[\"AT!GSTATUS?\"]");
  // Three errors stay below the limit and the success clears their count, so it takes four more to
  // reset: 3 + 1 + 4 = 8 queries. The ninth answer serves the connection after the reset.
  gstatus_answers({kError, kError, kError, kConnected, kError, kError, kError, kError, kConnected});
  start();
  ASSERT_TRUE(wait_until([&] { return resets() == 1; }, 120000));
  EXPECT_EQ(gstatus(), 8u) << "three errors, a success, then the fourth error in a row";
  EXPECT_EQ(ready.load(), 1);
  EXPECT_NE(syslog.text().find("Fail to get network status Do reset cellular"), std::string::npos);
  ASSERT_TRUE(wait_until([&] { return gstatus() >= 9 && modem->m_status.load() == MODEM_STATUS_CONNECTED; }, 120000));
  EXPECT_EQ(ready.load(), 1) << "not again after a reset for status errors";
}

TEST_F(Machine, NoServiceAfterAConnectionClearsTheValuesAndReconnects) {
  gstatus_answers({kConnected, kNoService, kConnected});
  start();
  ASSERT_TRUE(wait_until([&] { return ready.load() == 1; }, 120000));
  ASSERT_TRUE(wait_until([&] { return modem->m_status.load() == MODEM_STATUS_DISCONNECTED; }, 60000));
  const auto v = modem->link();
  EXPECT_EQ(v.imei, "");
  EXPECT_EQ(v.operator_name, "");
  EXPECT_EQ(v.ip, "");
  EXPECT_EQ(v.rsrp, 0);
  EXPECT_NE(user_log().find("Connection failed - cellular modem disconnected"), std::string::npos);
  // A plain disconnection arms the ready callback again, in contrast to the resets for the route,
  // the AT port and status errors in the tests above, where the count stays at 1.
  ASSERT_TRUE(wait_until([&] { return ready.load() == 2; }, 60000)) << "the callback again on reconnection";
  EXPECT_EQ(modem->m_status.load(), MODEM_STATUS_CONNECTED);
  EXPECT_EQ(modem->link().ip, "10.64.1.2") << "taken from the interface again";
  EXPECT_EQ(resets(), 0u);
}

TEST_F(Machine, DisconnectedForFourMinutesResets) {
  gstatus_answers({kNoService});
  start();
  ASSERT_TRUE(wait_until([&] { return modem->m_status.load() == MODEM_STATUS_DISCONNECTED; }, 120000));
  // Taken when the test notices the disconnection, which is somewhat later than the machine does.
  // The limit below is therefore 200000 ms and not the full 240000 of the four minutes, which last
  // about 30 s of real time at this speed.
  const uint32_t t = ScaledClock::mono_ms();
  ASSERT_TRUE(wait_until([&] { return resets() == 1; }, 120000));
  EXPECT_GE(ScaledClock::mono_ms() - t, 200000u);
  EXPECT_NE(user_log().find("modem disconnected more than 4 minutes - reset modem"), std::string::npos);
  EXPECT_EQ(ready.load(), 0);
}

TEST_F(Machine, AFailedBringUpWithFourGRetriesOnceInAuto) {
  // The longest turn of all: the initialisation and a whole failed bring-up.
  ScaledClock::install(4);
  // Asks for LTE, while the missing gateway line makes the bring-up fail in any technology. The
  // machine must try 06 first, change to 00 once, and reset when that fails too instead of
  // changing back and forth.
  group<cellularCfg>("cellular")->select_cel_net = 3;
  tools.output("wds-get-current-settings", wds_settings("10.64.1.2", ""));
  start();
  ASSERT_TRUE(wait_until([&] { return resets() == 1; }, 120000));
  EXPECT_EQ(count_of(user_log(), "Create net failed - try change to auto network mode"), 1u);
  EXPECT_EQ(modem->m_type.load(), 0);
  std::vector<std::string> rat = peer->lines("selrat");
  ASSERT_GE(rat.size(), 2u);
  EXPECT_EQ(rat[0], "06");
  EXPECT_EQ(rat[1], "00");
  EXPECT_NE(syslog.text().find("Fail to start network Do reset cellular"), std::string::npos);
}

TEST_F(Machine, RequestsRaisedBeforeTheConnectionWaitForIt) {
  // A long turn: the initialisation with a band selection and a change of
  // the network type, many exchanges of real time each; at 8 times the
  // clock its 60 s watchdog is 7.5 s, which a loaded machine overruns.
  ScaledClock::install(4);
  // Without the vendor file the machine waits for the module, which gives the test time to raise
  // both requests long before a connection exists.
  std::filesystem::remove(root.at("/sys/bus/usb/devices/1-1/idVendor"));
  // The count 2 and the indexes 2 and 5, LTE B1 and B20, in the layout of the bands file: 8 + 2 *
  // 4 = 16 bytes.
  root.write("/management/bands.bin", std::string("\x02\0\0\0\0\0\0\0\x02\0\0\0\x05\0\0\0", 16));
  start();
  modem->setNetworkTech(3);
  modem->setBands(1, 1);
  ASSERT_TRUE(wait_until([&] { return syslog.text().find("Start In  manageCellular") != std::string::npos; }, 60000));
  root.write("/sys/bus/usb/devices/1-1/idVendor", "1199\n");
  ASSERT_TRUE(wait_until([&] { return modem->m_state.load() == WIRELESS_STATE_INIT_NETWORK; }, 120000));
  // Still set while the network is being initialised: the requests are kept for the connected
  // state and not used up on the way there.
  EXPECT_EQ(modem->mchange_net_type_flag.load(), 1);
  EXPECT_EQ(modem->update_bands_flag.load(), 1);
  ASSERT_TRUE(wait_until([&] { return syslog.text().find("select bands successed!") != std::string::npos; }, 120000));
  const std::string log = syslog.text();
  const size_t to5 = log.find("prev_state(4) -> state(5)"), to6 = log.find("prev_state(5) -> state(6)");
  const size_t to7 = log.find("prev_state(5) -> state(7)");
  // A missing text gives npos, the largest value, which could pass the order checks below by
  // accident, so each position is checked first. The order is connected (5), the type change (6),
  // then from the connected state again the bands (7).
  ASSERT_NE(to5, std::string::npos);
  ASSERT_NE(to6, std::string::npos);
  ASSERT_NE(to7, std::string::npos);
  EXPECT_LT(to5, to6);
  EXPECT_LT(to6, to7);
  EXPECT_NE(log.find("change network type successed!"), std::string::npos);
  EXPECT_EQ(modem->mchange_net_type_flag.load(), 0);
  EXPECT_EQ(modem->m_type.load(), 3);
  uint64_t gw = 0, lte = 0;
  ASSERT_EQ(modem->getActualBands(gw, lte), 0);
  EXPECT_EQ(lte, 0x80001u) << "LTE B1 and B20";
}

TEST_F(Machine, ChangesThatDoNotConnectFallBack) {
  start();
  ASSERT_TRUE(connected());
  // From here on the module never reports service, so no change can succeed. LTE is still listed
  // as available, so the type is accepted first and fails for lack of a connection.
  gstatus_answers({kNoService});
  modem->setNetworkTech(3);
  ASSERT_TRUE(wait_until([&] { return user_log().find("change network type(3) failed - set auto mode") != std::string::npos; },
                         60000));
  // This is the machine's state, not the status: it goes back to its connected state even though
  // the answers still say no service.
  ASSERT_TRUE(wait_until([&] { return modem->m_state.load() == WIRELESS_STATE_CONNECTED; }, 60000));
  EXPECT_EQ(modem->m_type.load(), 0);
  EXPECT_EQ(peer->lines("selrat").back(), "00");
  // Bands with the fallback: all bands again.
  modem->setEnabledBandsList({3});
  const size_t all = count_lines(at(), "AT!BAND=0");
  modem->setBands(1, 1);
  ASSERT_TRUE(wait_until([&] { return user_log().find("Set bands failed - enable all bands") != std::string::npos; },
                         60000));
  ASSERT_TRUE(wait_until([&] { return count_lines(at(), "AT!BAND=0") > all; }, 60000));
  // Without it: only the message.
  modem->setEnabledBandsList({4});
  modem->setBands(1, 0);
  // Two matches are needed because the earlier message "Set bands failed - enable all bands"
  // contains this text as well.
  ASSERT_TRUE(wait_until([&] { return count_of(user_log(), "Set bands failed") >= 2; }, 60000));
  uint64_t gw = 0, lte = 0;
  ASSERT_EQ(modem->getActualBands(gw, lte), 0);
  EXPECT_EQ(lte, 0x80u) << "LTE B8 stays selected";
}

TEST_F(Machine, ATimeRequestIsRetriedUntilOneReadingSucceeds) {
  set("cclk", "[" + json_text("ERROR\r\n") + "," + json_text("ERROR\r\n") + "," +
                  json_text("+CCLK: \"24/05/13,10:20:30+08\"\r\n\r\nOK\r\n") + "]");
  std::atomic<int> calls{0};
  // Built here and not through start(), since on_time and the request flag have to be in place
  // before the machine runs.
  modem = std::make_unique<MeridModemImp>(&mgr);
  modem->watchdog_action = [this] { ++fired; };
  modem->on_time = [&](int h, int mi, int s, int d, int mo, int y) {
    // Counts a call just when the six values are the expected ones, so a wrong time shows up as a
    // timeout of the wait below.
    if (std::vector<int>{h, mi, s, d, mo, y} == std::vector<int>{10, 20, 30, 13, 5, 2024}) ++calls;
  };
  modem->m_update_time_flag = 1;
  modem->setEnable(1);
  ASSERT_TRUE(wait_until([&] { return calls.load() == 1; }, 120000));
  EXPECT_EQ(modem->m_update_time_flag.load(), 0);
  EXPECT_EQ(count_lines(at(), "AT+CCLK?"), 3u) << "two failed readings, one per turn, then the time";
  const size_t q = gstatus();
  ASSERT_TRUE(wait_until([&] { return gstatus() >= q + 2; }, 60000));
  EXPECT_EQ(count_lines(at(), "AT+CCLK?"), 3u) << "no request: no reading";
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
