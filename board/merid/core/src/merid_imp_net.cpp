// The facade's network, cellular and web operations: wired network and MTU
// settings, the modem, VPN, Wi-Fi and object-store settings, camera port
// forwarding, the web server with its self-signed certificate, and the web
// credentials.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cmd_runner.h"
#include "merid/merid_imp.h"
#include "merid/merid_log.h"
#include "merid/merid_manager.h"
#include "merid_cfg/merid_cfg.h"
#include "merid_cfg/merid_cfg_groups.h"
#include "merid_helpers.h"
#include "merid_login/merid_login.h"
#include "net_utils.h"
#include "systemlog.h"
#include "unit_paths.h"

namespace {

using merid_detail::get_group;
using merid_detail::group;
using merid_detail::set_group;

// Stored as net_mode whenever bridging is on, in place of the mode the caller asked for.
constexpr int kBridgeNetMode = 128;
constexpr int kMsPerMinute = 60000;
// Bounds the delete loop in disableCameraPortForwarding, which would otherwise run for as long as
// the check keeps finding the rule.
constexpr int kDeleteRepeatMax = 16;  // copies of one forwarding rule removed at most

namespace web {
// The file and directory paths in this namespace go through unit_path() where they are used, and a
// new path should do the same. MODULES is the exception and is passed to lighttpd as written.
constexpr const char* CERT_DIR = "/etc/lighttpd/cert";
constexpr const char* KEY = "/etc/lighttpd/cert/lighttpd.key";
constexpr const char* CSR = "/etc/lighttpd/cert/lighttpd.csr";
constexpr const char* CRT = "/etc/lighttpd/cert/lighttpd.crt";
constexpr const char* PEM = "/etc/lighttpd/cert/lighttpd.pem";
// Given to openssl with -subj so that it does not stop to ask for the fields. As the certificate
// is self-signed, this is its issuer as well as its subject.
constexpr const char* SUBJECT = "/C=XX/ST=State/L=City/O=Video Unit/OU=Web/CN=videounit.local";
constexpr const char* LOG_DIR = "/var/log/lighttpd";
constexpr const char* CONF_LOGIN = "/etc/lighttpd/lighttpd_pyrrin_pass.conf";
constexpr const char* CONF_PLAIN = "/etc/lighttpd/lighttpd_pyrrin.conf";
constexpr const char* MODULES = "/usr/lib/lighttpd";
// Compared with whole days left, so a certificate with 7 days and 20 hours to run is already due.
constexpr int RENEW_DAYS = 7;
}  // namespace web

// Selector 1 means the second wired group; every other value falls back to network_setup0.
const char* network_group(int selector) { return selector == 1 ? "network_setup3" : "network_setup0"; }

void set_vpn_reset(MeridVpn* vpn, int enabled, int minutes) {
  // Both restart fields are set before the callers go on to init_vpn or edit_ipsec_conf_file. The
  // pointer is used unchecked, so callers test m_vpn first.
  vpn->restart_enabled = enabled;
  // The cast makes this a 32-bit unsigned product: 30 minutes gives 1800000 ms, and the largest
  // value that fits is 71582 minutes.
  vpn->restart_period_ms = static_cast<uint32_t>(minutes) * kMsPerMinute;
}

// A dotted-decimal IPv4 address and nothing else.
bool dotted_ipv4(const std::string& text) {
  struct in_addr a;
  // INET_ADDRSTRLEN is 16 and includes the terminator, so at most 15 characters pass, the length
  // of the longest dotted address. inet_pton refuses host names, port suffixes and trailing text,
  // which keeps anything but an address out of the iptables arguments.
  return !text.empty() && text.size() < INET_ADDRSTRLEN && ::inet_pton(AF_INET, text.c_str(), &a) == 1;
}

// Port 0 is refused along with values above 16 bits, since neither can name a port to forward.
bool port_ok(int port) { return port >= 1 && port <= 65535; }

// The four forwarding rules of one camera: table and rule words after the chain operation.
struct fw_rule {
  const char* table;  // null: filter
  const char* chain;
  // Each word is a separate argument, because the list is handed to cmdr_run as a vector and not
  // as a command line to be split.
  std::vector<std::string> spec;
};

// Used for both adding and removing, so the words are identical each time; iptables finds a rule
// to check or delete by matching its full specification.
std::vector<fw_rule> forwarding_rules(const std::string& camera, int board_port, int camera_port) {
  const std::string bp = std::to_string(board_port), cp = std::to_string(camera_port);
  // With board port 8080 and camera port 80, the first rule rewrites the destination from 8080 to
  // 80. The later rules therefore match port 80, because the packet has been rewritten before it
  // reaches them. The two FORWARD rules cover the request and the reply, and MASQUERADE makes the
  // camera answer to the board, so that replies return the same way.
  return {
      {"nat", "PREROUTING", {"-p", "tcp", "--dport", bp, "-j", "DNAT", "--to-destination", camera + ":" + cp}},
      {nullptr, "FORWARD",
       {"-p", "tcp", "-d", camera, "--dport", cp, "-m", "state", "--state", "NEW,ESTABLISHED,RELATED", "-j", "ACCEPT"}},
      {nullptr, "FORWARD",
       {"-p", "tcp", "-s", camera, "--sport", cp, "-m", "state", "--state", "ESTABLISHED,RELATED", "-j", "ACCEPT"}},
      {"nat", "POSTROUTING", {"-d", camera, "-p", "tcp", "--dport", cp, "-j", "MASQUERADE"}},
  };
}

// Puts the words in the order table, operation, chain, specification, as in "iptables -t nat -A
// PREROUTING -p tcp ...". With a null table the -t pair is left out and iptables uses its filter
// table.
int iptables(const fw_rule& r, const char* op) {
  std::vector<std::string> argv = {"iptables"};
  if (r.table) argv.insert(argv.end(), {"-t", r.table});
  argv.insert(argv.end(), {op, r.chain});
  argv.insert(argv.end(), r.spec.begin(), r.spec.end());
  cmdr_opts o;
  // A -C check for an absent rule prints an error, and here that is an ordinary outcome, so the
  // error output is dropped and the exit code carries the answer.
  o.flags = CMDR_DISCARD_ERR;
  return cmdr_run(argv, o);
}

// Text after the first '=' of an openssl date line, as seconds since the epoch (UTC).
bool cert_time(const std::string& out, time_t& t) {
  // openssl prints a label such as "notAfter" before the equals sign; output without one is
  // rejected.
  const size_t eq = out.find('=');
  if (eq == std::string::npos) return false;
  struct tm tm{};
  if (!strptime(out.c_str() + eq + 1, "%b %d %H:%M:%S %Y %Z", &tm)) return false;
  // timegm reads the fields as UTC. mktime would apply the board's local time zone and shift the
  // result by its offset.
  t = timegm(&tm);
  return true;
}

// which is the openssl option that selects the date, "-enddate" or "-startdate". A missing
// certificate, a failed command and unreadable output all come back as false, and certNeedsRenewal
// treats each of them as a reason to renew.
bool cert_date(const char* which, time_t& t) {
  std::string out;
  cmdr_opts o;
  o.flags = CMDR_CAPTURE | CMDR_DISCARD_ERR;
  o.out = &out;
  if (cmdr_run({"openssl", "x509", "-in", unit_path(web::CRT), "-noout", which}, o) != 0) return false;
  return cert_time(out, t);
}

// Writes data to path through a temporary owner-only file, synced and renamed.
bool write_private(const std::string& path, const std::string& data) {
  // The temporary file sits beside the target, so the rename stays within one directory and
  // replaces the old file in a single step.
  const std::string tmp = path + ".tmp";
  // The mode given to open() applies only when the file is created. The fchmod that follows also
  // covers a temporary file left by an earlier run with a wider mode.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::fchmod(fd, 0600);
  // A short write counts as a failure. The fsync comes before the rename, so that after a power
  // cut the final name does not refer to data that had not reached the disk.
  bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()) && ::fsync(fd) == 0;
  ::close(fd);
  ok = ok && ::rename(tmp.c_str(), path.c_str()) == 0;
  // On failure the temporary file goes, and whatever was at path before is still there.
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

// A file that cannot be opened gives an empty string, with no separate error.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Each step uses the file made by the one before: the directory, the key, the signing request, the
// certificate, and last the PEM that joins key and certificate.
void create_certificate() {
  cmdr_opts q;
  q.flags = CMDR_QUIET;
  cmdr_run({"mkdir", "-p", unit_path(web::CERT_DIR)}, q);
  const std::string key = unit_path(web::KEY);
  // The private key is owner-only from its creation: openssl writes into this file.
  const int fd = ::open(key.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // The descriptor is closed at once because the open was needed just to create the file with its
  // mode. The fchmod covers a key file that already existed, whose mode open() leaves alone.
  if (fd >= 0) {
    ::fchmod(fd, 0600);
    ::close(fd);
  }
  // The -nodes option leaves the key without a passphrase, so the server can start with nobody
  // there to type one.
  cmdr_run({"openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", unit_path(web::CSR),
            "-subj", web::SUBJECT},
           q);
  // Signing the request with its own key makes the certificate self-signed. It lasts 365 days, and
  // with RENEW_DAYS at 7 a web server start later than day 357 makes a new one.
  cmdr_run({"openssl", "x509", "-req", "-days", "365", "-in", unit_path(web::CSR), "-signkey", key, "-out",
            unit_path(web::CRT)},
           q);
  // As "cat key crt > pem", joined here.
  if (!cmdr_dry_run() || cmdr_runs_real("openssl"))
    write_private(unit_path(web::PEM), slurp(key) + slurp(unit_path(web::CRT)));
}

}  // namespace

// ---- wired network ----

int MeridImp::setNetworkParams(int selector, int bridge, int net_type, int net_enable, int net_mode,
                               const std::string& ip, const std::string& mask, const std::string& gateway,
                               const std::string& subnet, const std::string& range_min, const std::string& range_max,
                               int mtu_enable, int mtu) {
  if (!m_cfg) return -1;
  // Held to the end of the function, so the changes to up to three groups and the save appear as
  // one to other holders of the guard.
  auto lock = m_cfg->guard();
  auto* net = group<networkCfg>(m_cfg, network_group(selector));
  // With selector 1 this is the same group as net. Both uses of second below depend on that.
  auto* second = group<networkCfg>(m_cfg, "network_setup3");
  auto* m = group<mtuCfg>(m_cfg, "mtu");
  // Tested before the first assignment, so a failure changes nothing. A missing second group is
  // tolerated and handled where it is used.
  if (!net || !m) return -1;
  net->bridge = bridge;
  net->net_type = net_type;
  // The caller's net_enable counts only for selector 1; the first network is stored as enabled
  // whatever was passed.
  net->net_enable = selector == 1 ? net_enable : 1;
  net->net_mode = bridge ? kBridgeNetMode : net_mode;
  net->ip_address = ip;
  net->mask_address = mask;
  net->gateway_address = gateway;
  net->subnet = subnet;
  net->range_min = range_min;
  net->range_max = range_max;
  // Bit 1 of bridge decides whether the second network is on: bridge 1 gives 0, bridge 2 or 3
  // gives 1. With selector 1 this replaces the net_enable set above, because second and net are
  // then the same object. A bridge of 0 leaves the second network as it was.
  if (bridge && second) second->net_enable = (bridge >> 1) & 1;
  m->enable = mtu_enable;
  m->mtu = mtu;
  net->write();
  // The comparison avoids writing the same group twice when selector is 1.
  if (second && second != net) second->write();
  m->write();
  m_cfg->save();
  return 0;
}

int MeridImp::getNetworkParams(int selector, int& bridge, int& net_type, int& net_enable, int& net_mode,
                               std::string& ip, std::string& mask, std::string& gateway, std::string& subnet,
                               std::string& range_min, std::string& range_max, int& mtu_enable, int& mtu) {
  if (!m_cfg) return -1;
  auto lock = m_cfg->guard();
  auto* net = group<networkCfg>(m_cfg, network_group(selector));
  auto* m = group<mtuCfg>(m_cfg, "mtu");
  // Both groups are needed; when either is missing, no output is touched.
  if (!net || !m) return -1;
  bridge = net->bridge;
  net_type = net->net_type;
  net_enable = net->net_enable;
  // For a bridged network this reads back as kBridgeNetMode, not as the mode that was passed to
  // setNetworkParams.
  net_mode = net->net_mode;
  ip = net->ip_address;
  mask = net->mask_address;
  gateway = net->gateway_address;
  subnet = net->subnet;
  range_min = net->range_min;
  range_max = net->range_max;
  mtu_enable = m->enable;
  mtu = m->mtu;
  return 0;
}

// ---- cellular ----

int MeridImp::enableCellular(int enable) {
  int disable_eth = 0, src = 0;
  const bool have =
      get_group<cellularCfg>(m_cfg, "cellular", [&](cellularCfg& g) { disable_eth = g.is_disable_eth; }) == 0;
  // This lookup is optional: if it fails src stays 0, and no time update is requested from the
  // modem below.
  get_group<timeCfg>(m_cfg, "time", [&](timeCfg& g) { src = g.src; });
  if (!have) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d set enable failed - error in config\n\r", __FUNCTION__, __LINE__);
    if (m_log) m_log->write(merid_log::ERROR, "set enable failed");
    return -1;
  }
  // Refuses to turn the modem off while Ethernet is disabled, as that would take away both links.
  // The refusal does not apply when is_nfs() is true.
  if (enable == 0 && !is_nfs() && disable_eth) {
    systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d cannot disable modem - ethernet is disable\n\r", __FUNCTION__,
                    __LINE__);
    std::fprintf(stderr, "%s.%d cannot disable modem - ethernet is disable\n\r", __FUNCTION__, __LINE__);
    if (m_log) m_log->write(merid_log::INFO, "cannot disable modem - ethernet is disable");
    return -1;
  }
  // The setting is stored even when there is no modem object, and before the modem is told.
  set_group<cellularCfg>(m_cfg, "cellular", [&](cellularCfg& g) { g.enable = enable; });
  if (m_modem) {
    if (enable) {
      m_modem->setEnable(enable);
      // With time source 1, switching the modem on also sets its flag for updating the time.
      if (src == 1) m_modem->m_update_time_flag = 1;
    } else {
      m_modem->setEnable(0);
    }
  }
  return 0;
}

int MeridImp::isEnableCellular() {
  // The answer is the stored setting and not the state of the modem; -1 means it could not be
  // read.
  int enable = -1;
  if (get_group<cellularCfg>(m_cfg, "cellular", [&](cellularCfg& g) { enable = g.enable; }) != 0) return -1;
  return enable;
}

int MeridImp::setCellularNetParams(const std::string& apn, int is_disable_eth) {
  if (!m_cfg || !m_modem) return -1;
  // The APN is handed to the modem and is not part of the cellular group, which is why
  // getCellularNetParams also asks the modem for it. This runs before the store is changed, so it
  // stands even if the call then returns -1.
  m_modem->setAPN(apn);
  int enable = 0;
  if (set_group<cellularCfg>(m_cfg, "cellular", [&](cellularCfg& g) {
        g.is_disable_eth = is_disable_eth;
        enable = g.enable;
      }) != 0)
    return -1;
  // Ethernet is switched here only while cellular is enabled; otherwise the choice is just stored.
  if (enable) m_modem->disableEth(is_disable_eth);
  return 0;
}

int MeridImp::getCellularNetParams(std::string& apn, int& is_disable_eth) {
  if (!m_cfg || !m_modem) return -1;
  apn = m_modem->apn();
  return get_group<cellularCfg>(m_cfg, "cellular", [&](cellularCfg& g) { is_disable_eth = g.is_disable_eth; });
}

int MeridImp::cellularSelectNetwork(int net_type) {
  if (!m_cfg || !m_modem) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d p_cfg or m_modem is NULL\n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  int enable = 0;
  if (set_group<cellularCfg>(m_cfg, "cellular", [&](cellularCfg& g) {
        // The choice is stored and the enable flag read in one callback. If cellular turns out to
        // be off, the call returns -1 below but the stored choice remains.
        g.select_cel_net = net_type;
        enable = g.enable;
      }) != 0) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d read config failed\n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  if (!enable) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d cellular is disable - cannot select network\n\r", __FUNCTION__,
                    __LINE__);
    return -1;
  }
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d net_type(%d)\n\r", __FUNCTION__, __LINE__, net_type);
  m_modem->setNetworkTech(net_type);
  return 0;
}

int MeridImp::cellularGetNetwork(int& net_type) {
  if (!m_cfg) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d p_cfg is NULL\n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  if (get_group<cellularCfg>(m_cfg, "cellular", [&](cellularCfg& g) { net_type = g.select_cel_net; }) != 0) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d read config failed\n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  return 0;
}

int MeridImp::CellularGetStatus(int& state, int& changed) {
  // Both outputs are cleared before the modem check, so they hold 0 and not stale values when the
  // answer is -1.
  state = 0;
  changed = 0;
  if (!m_modem) return -1;
  return m_modem->getStatus(state, changed);
}

int MeridImp::getCellularBandsList(std::vector<band_params_t>& bands) {
  if (!m_modem) return -1;
  return m_modem->getBandsList(bands);
}

int MeridImp::setSelectedCellularBands(int is_select_bands, int enable_all_bands_if_fail,
                                       const std::vector<int>& bands) {
  if (!m_cfg || !m_modem) {
    // The two numbers show whether each pointer is set, 1 for present and 0 for null; they are not
    // addresses.
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d p_cfg(0x%x) or m_modem(0x%x) is NULL\n\r", __FUNCTION__, __LINE__,
                    m_cfg ? 1u : 0u, m_modem ? 1u : 0u);
    return -1;
  }
  // The order is the band list, then the stored flags, then setBands, so the list is already with
  // the modem when setBands is called. If storing fails in between, setBands is not reached.
  m_modem->setEnabledBandsList(bands);
  if (set_group<cellularCfg>(m_cfg, "cellular", [&](cellularCfg& g) {
        g.is_select_bands = is_select_bands;
        g.enable_all_bands_if_fail = enable_all_bands_if_fail;
      }) != 0) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d read config failed\n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  m_modem->setBands(is_select_bands, enable_all_bands_if_fail);
  return 0;
}

int MeridImp::getSelectedCellularBands(int& is_select_bands, int& second, std::vector<int>& bands) {
  (void)second;  // not filled
  if (!m_cfg || !m_modem) return -1;
  // The flag comes from the store and the band list from the modem, so both have to be present.
  if (get_group<cellularCfg>(m_cfg, "cellular", [&](cellularCfg& g) { is_select_bands = g.is_select_bands; }) != 0)
    return -1;
  return m_modem->getSelectedBands(bands);
}

// ---- VPN ----

int MeridImp::setActionVpn(int mode, const std::string& file) {
  if (!m_cfg || !m_vpn) return -1;
  // Mode 0 is stored before the tunnel is stopped, and the rest of the group keeps its values.
  // That way onCellularReady does not bring the VPN back up.
  if (mode == 0) {
    if (set_group<vpnSetupCfg>(m_cfg, "vpnsetup", [&](vpnSetupCfg& g) { g.mode = 0; }) != 0) return -1;
    m_vpn->stop_vpn();
    return 0;
  }
  int reset_enabled = 0, reset_min = 0;
  std::string server;
  // Stores the new mode and file name and, in the same callback, picks up the server and restart
  // values saved earlier by setVpnSetup. The VPN calls come afterwards, outside the callback.
  if (set_group<vpnSetupCfg>(m_cfg, "vpnsetup", [&](vpnSetupCfg& g) {
        g.mode = mode;
        g.filename = file;
        reset_enabled = g.reset_enabled;
        reset_min = g.reset_min;
        server = g.server_ip;
      }) != 0)
    return -1;
  set_vpn_reset(m_vpn, reset_enabled, reset_min);
  // In NFS mode the settings are stored but the VPN is not started. The answer is still 0, so the
  // caller learns of it only from the log.
  if (is_nfs()) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d cannot apply VPN - NFS mode\n\r", __FUNCTION__, __LINE__);
    std::fprintf(stderr, "%s.%d cannot apply VPN - NFS mode\n\r", __FUNCTION__, __LINE__);
    return 0;
  }
  m_vpn->init_vpn(mode, file, server);
  return 0;
}

int MeridImp::setVpnSetup(int mode, const std::string& server_ip, const std::string& username,
                          const std::string& password, int reset_enabled, int reset_min) {
  if (!m_cfg || !m_vpn) return -1;
  if (mode == 0) {
    // Only the mode changes: the server, user name, password and restart values passed with mode 0
    // are ignored and the stored ones kept.
    if (set_group<vpnSetupCfg>(m_cfg, "vpnsetup", [&](vpnSetupCfg& g) { g.mode = 0; }) != 0) return -1;
    m_vpn->stop_vpn();
    return 0;
  }
  if (set_group<vpnSetupCfg>(m_cfg, "vpnsetup", [&](vpnSetupCfg& g) {
        g.mode = mode;
        g.server_ip = server_ip;
        g.username = username;
        g.password = password;
        g.reset_enabled = reset_enabled;
        g.reset_min = reset_min;
      }) != 0)
    return -1;
  set_vpn_reset(m_vpn, reset_enabled, reset_min);
  // Rewrites the IPsec configuration without starting the tunnel, which is what setActionVpn does
  // through init_vpn. A nonzero result comes after the settings have been stored.
  return m_vpn->edit_ipsec_conf_file(server_ip, username, password);
}

int MeridImp::getVpnSetup(int& mode, std::string& server_ip, std::string& username, std::string& password,
                          int& reset_enabled, int& reset_min) {
  return get_group<vpnSetupCfg>(m_cfg, "vpnsetup", [&](vpnSetupCfg& g) {
    mode = g.mode;
    server_ip = g.server_ip;
    username = g.username;
    password = g.password;
    reset_enabled = g.reset_enabled;
    reset_min = g.reset_min;
  });
}

// -1 stands for no VPN object; otherwise the value is an atomic read of the current state.
int MeridImp::getVpnState() { return m_vpn ? m_vpn->vpn_state.load() : -1; }

int MeridImp::getIpsVpn(std::string& local, std::string& remote) {
  if (!m_vpn) {
    std::printf("%s.%d VPN handle not init\n\r", __FUNCTION__, __LINE__);
    // A missing VPN object also answers 0 and leaves both strings unchanged.
    return 0;
  }
  m_vpn->get_vpn_ips(local, remote);
  return 0;
}

// Restores the VPN from the stored settings once the modem is up. It takes the same steps as
// setActionVpn with a nonzero mode, but changes nothing in the store, and it does nothing when the
// stored mode is 0.
void MeridImp::onCellularReady() {
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d modem is ready\n\r", __FUNCTION__, __LINE__);
  if (!m_vpn) return;
  int mode = 0, reset_enabled = 0, reset_min = 0;
  std::string file, server;
  if (get_group<vpnSetupCfg>(m_cfg, "vpnsetup", [&](vpnSetupCfg& g) {
        mode = g.mode;
        reset_enabled = g.reset_enabled;
        reset_min = g.reset_min;
        file = g.filename;
        server = g.server_ip;
      }) != 0 ||
      mode == 0)
    return;
  set_vpn_reset(m_vpn, reset_enabled, reset_min);
  if (is_nfs()) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d cannot apply VPN - NFS mode\n\r", __FUNCTION__, __LINE__);
    std::fprintf(stderr, "%s.%d cannot apply VPN - NFS mode\n\r", __FUNCTION__, __LINE__);
    return;
  }
  m_vpn->init_vpn(mode, file, server);
}

// ---- object store ----

int MeridImp::setS3Params(const merid_s3_params_t& p) {
  if (set_group<s3SetupCfg>(m_cfg, "s3setup", [&](s3SetupCfg& g) {
        g.url = p.url;
        g.access_key = p.access_key;
        g.secret_key = p.secret_key;
        g.bucket_name = p.bucket_name;
        g.ip = p.ip;
        g.port = p.port;
        g.vhost = p.vhost;
        g.user_name = p.user_name;
        g.password = p.password;
        g.notif_ex_name = p.notif_ex_name;
        g.data_ex_name = p.data_ex_name;
        g.exchange_type = p.exchange_type;
        g.vid_notif_route_key = p.vid_notif_route_key;
        g.loc_notif_route_key = p.loc_notif_route_key;
        g.loc_route_key = p.loc_route_key;
        g.device_id = p.device_id;
      }) != 0)
    return -1;
  // The settings are stored either way; the upload tool's configuration
  // follows them when the catalogue can write it.
  if (!m_files) {
    systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d no recording catalogue: upload settings stored only\n\r",
                    __FUNCTION__, __LINE__);
    return 0;
  }
  // Just the address, the two keys and the bucket reach the upload tool; the remaining fields live
  // in the store alone.
  const int rc = m_files->setupS3Params(p.url, p.access_key, p.secret_key, p.bucket_name);
  // A failure here is logged and not returned, because the settings are already stored and 0
  // reports that.
  if (rc != 0) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d upload tool configuration not written ret(%d)\n\r", __FUNCTION__,
                    __LINE__, rc);
    if (m_log) m_log->write(merid_log::ERROR, "Object store settings stored but not applied");
  }
  return 0;
}

int MeridImp::getS3Params(merid_s3_params_t& p) {
  return get_group<s3SetupCfg>(m_cfg, "s3setup", [&](s3SetupCfg& g) {
    p.url = g.url;
    p.access_key = g.access_key;
    // The secret key, like the password below, is blanked and not returned. Passing this structure
    // straight back to setS3Params would store both as empty, so a caller has to fill them in
    // again first.
    p.secret_key.clear();
    p.bucket_name = g.bucket_name;
    p.ip = g.ip;
    p.port = g.port;
    p.vhost = g.vhost;
    p.user_name = g.user_name;
    p.password.clear();
    p.notif_ex_name = g.notif_ex_name;
    p.data_ex_name = g.data_ex_name;
    p.exchange_type = g.exchange_type;
    p.vid_notif_route_key = g.vid_notif_route_key;
    p.loc_notif_route_key = g.loc_notif_route_key;
    p.loc_route_key = g.loc_route_key;
    p.device_id = g.device_id;
  });
}

// ---- Wi-Fi ----

int MeridImp::WiFiSetParams(int enable, int mode, int state, const std::string& ip, const std::string& mask,
                            const std::string& gateway, const std::string& ssid, const std::string& password,
                            const std::string& hotspot_ssid, const std::string& hotspot_password,
                            const std::string& hotspot_ip, const std::string& hotspot_mask,
                            const std::string& hotspot_gateway, const std::string& hotspot_range_min,
                            const std::string& hotspot_range_max) {
  if (!m_cfg || !m_wifi) return -1;
  std::printf("%s.%d enable(%d) mode(%d) state(%d) ip[%s] mask[%s]  gateway[%s]\n\r", __FUNCTION__, __LINE__, enable,
              mode, state, ip.c_str(), mask.c_str(), gateway.c_str());
  // One lock serves the whole call but is dropped around each call to the Wi-Fi manager. The
  // pointer w is fetched once and used again after each relock, so it relies on the group object
  // staying in place.
  auto lock = m_cfg->guard();
  auto* w = group<wifiCfg>(m_cfg, "wifi");
  if (!w) return -1;
  // Must be called with the lock held, since it works on the group directly.
  auto save = [&] {
    w->write();
    m_cfg->save();
  };
  // The Wi-Fi manager reads the store from its own threads: it is called
  // with the store unlocked.
  auto call = [&](auto&& f) {
    // The lock is taken again before returning, so the code after each call can go on using w.
    lock.unlock();
    const int r = f();
    lock.lock();
    return r;
  };
  w->enable = enable;
  // Switching off stores the flag first and ignores the other arguments, so the saved network and
  // hotspot settings survive.
  if (enable == 0) {
    save();
    call([&] { return m_wifi->enable(0); });
    return 0;
  }
  // The manager is enabled before the mode is dealt with. At this point the enable flag is set in
  // the group but not yet saved; each path below saves it.
  call([&] { return m_wifi->enable(1); });
  w->mode = mode;
  if (mode == 0 || mode == 1) {
    if (state) {
      // Only mode 1 takes the address, mask and gateway. Mode 0 leaves the stored ones alone.
      if (mode == 1) {
        w->ip = ip;
        w->mask = mask;
        w->gateway = gateway;
      }
      w->ssid = ssid;
      w->password = password;
      // Saved before start(), because the manager reads its settings from the store.
      save();
      const int r = call([&] { return m_wifi->start(); });
      // The result of start() is printed and not returned; 0 tells the caller that the settings
      // were stored.
      std::printf("%s.%d ret(%d)\n\r", __FUNCTION__, __LINE__, r);
      return 0;
    }
    // A state of 0 also forgets the network: the name and password are cleared and saved before
    // the manager is stopped.
    w->ssid.clear();
    w->password.clear();
    save();
    std::printf("%s.%d stop wifi\n\r", __FUNCTION__, __LINE__);
    call([&] { return m_wifi->stop(); });
    return 0;
  }
  if (mode == 2) {
    // The hotspot name goes to the manager and not into the group, and WiFiGetParams reads it back
    // from there.
    call([&] { return m_wifi->setHotspotSSID(hotspot_ssid); });
    // An empty address field means keep the stored value. The hotspot password has no such test
    // and is replaced even by an empty one.
    if (!hotspot_ip.empty()) w->hotspot_ip = hotspot_ip;
    if (!hotspot_mask.empty()) w->hotspot_mask = hotspot_mask;
    if (!hotspot_gateway.empty()) w->hotspot_gateway = hotspot_gateway;
    if (!hotspot_range_min.empty()) w->hotspot_range_min = hotspot_range_min;
    if (!hotspot_range_max.empty()) w->hotspot_range_max = hotspot_range_max;
    w->hotspot_password = hotspot_password;
  }
  // Mode 2 arrives here, and so does any mode other than 0 and 1, for which just the enable flag
  // and the mode have changed.
  save();
  call([&] { return state ? m_wifi->start() : m_wifi->stop(); });
  return 0;
}

int MeridImp::WiFiGetParams(int& enable, int& mode, std::string& ip, std::string& mask, std::string& gateway,
                            std::string& ssid, std::string& hotspot_ssid, std::string& hotspot_password,
                            std::string& hotspot_ip, std::string& hotspot_mask, std::string& hotspot_gateway,
                            std::string& hotspot_range_min, std::string& hotspot_range_max) {
  // The password of the joined network is not among the outputs, while the hotspot's is.
  if (get_group<wifiCfg>(m_cfg, "wifi", [&](wifiCfg& g) {
        enable = g.enable;
        mode = g.mode;
        ip = g.ip;
        mask = g.mask;
        gateway = g.gateway;
        ssid = g.ssid;
        hotspot_password = g.hotspot_password;
        hotspot_ip = g.hotspot_ip;
        hotspot_mask = g.hotspot_mask;
        hotspot_gateway = g.hotspot_gateway;
        hotspot_range_min = g.hotspot_range_min;
        hotspot_range_max = g.hotspot_range_max;
      }) != 0)
    return -1;
  // Comes from the manager; without one the caller's string is left as it was and the result is
  // still 0.
  if (m_wifi) hotspot_ssid = m_wifi->getHotspotSSID();
  return 0;
}

int MeridImp::WiFiGetNetworkList(std::vector<wifi_net_t>& list) {
  return m_wifi ? m_wifi->getWiFiNetworksList(list) : -1;
}

int MeridImp::WiFiGetStatus(int& status, std::string& text1, std::string& text2) {
  return m_wifi ? m_wifi->getStatus(status, text1, text2) : -1;
}

// ---- camera port forwarding ----

int MeridImp::setCameraIpParams(int mode, const std::string& camera, int camera_port, int board_port) {
  // The settings are stored before any rule is touched, so they remain even if the forwarding call
  // then returns an error.
  if (set_group<cameraIpCfg>(m_cfg, "camera_ip", [&](cameraIpCfg& g) {
        g.mode = mode;
        g.ip_camera = camera;
        g.camera_port = camera_port;
        g.board_port = board_port;
      }) != 0)
    return -1;
  // Turning forwarding off removes the rules built from the values passed in this call. They must
  // be the camera and ports that were used to turn it on, or no rule will match.
  return mode ? enableCameraPortForwarding(camera, board_port, camera_port)
              : disableCameraPortForwarding(camera, board_port, camera_port);
}

int MeridImp::getCameraIpParams(int& mode, std::string& camera, int& camera_port, int& board_port) {
  return get_group<cameraIpCfg>(m_cfg, "camera_ip", [&](cameraIpCfg& g) {
    mode = g.mode;
    camera = g.ip_camera;
    camera_port = g.camera_port;
    board_port = g.board_port;
  });
}

// Each rule is added only when its check does not find it, so a second
// enable adds nothing.
int MeridImp::enableCameraPortForwarding(const std::string& camera, int board_port, int camera_port) {
  // All three values are checked before the first command runs, so bad input changes nothing on
  // the system.
  if (!dotted_ipv4(camera) || !port_ok(board_port) || !port_ok(camera_port)) return -1;
  // The kernel passes packets between interfaces only with this switch on; without it the rules
  // below would have no traffic to act on.
  if (cmdr_shell("echo 1 > /proc/sys/net/ipv4/ip_forward") != 0) return -1;
  for (const fw_rule& r : forwarding_rules(camera, board_port, camera_port)) {
    // The -C operation exits with 0 when the exact rule is already present.
    if (iptables(r, "-C") == 0) continue;
    // A failure part-way leaves the earlier rules in place. Calling again is enough to finish,
    // since the check skips those already added.
    if (iptables(r, "-A") != 0) return -1;
  }
  return 0;
}

// Every copy of each rule is removed (an older build could add FORWARD and
// POSTROUTING rules more than once).
int MeridImp::disableCameraPortForwarding(const std::string& camera, int board_port, int camera_port) {
  if (!dotted_ipv4(camera) || !port_ok(board_port) || !port_ok(camera_port)) return -1;
  // Checks and deletes in turn until the check fails. With two copies of a rule the sequence is
  // check, delete, check, delete, then a failing check that moves on to the next rule. An absent
  // rule is not an error, and the kernel's forwarding switch is left on.
  for (const fw_rule& r : forwarding_rules(camera, board_port, camera_port))
    for (int i = 0; i < kDeleteRepeatMax && iptables(r, "-C") == 0; ++i)
      if (iptables(r, "-D") != 0) return -1;
  return 0;
}

// ---- web server ----

bool certNeedsRenewal(int days) {
  time_t end = 0, start = 0;
  // If either date cannot be read, which includes a missing certificate, a new one is wanted.
  if (!cert_date("-enddate", end) || !cert_date("-startdate", start)) return true;
  const time_t now = merid_clock().wall();
  // A start date ahead of the clock can follow from the board's clock having been set back;
  // clients sharing that time would refuse the certificate.
  if (now < start) {
    std::fprintf(stderr, "Certificate is not valid yet (notBefore in the future)\n");
    return true;
  }
  // Integer division drops the part day: 8 days exactly gives 8 and is kept when days is 7, while
  // one second less gives 7 and is renewed. An expired certificate gives 0 or less and is renewed
  // too.
  const long long left_days = (static_cast<long long>(end) - now) / 86400;
  return left_days <= days;
}

// Prepares the certificate, the password file and the log directory, stops the running server and
// starts a new one. It serves as a restart too: setLoginParams calls it after each change.
int MeridImp::startWebServer() {
  int login = 0;
  get_group<loginCfg>(m_cfg, "login", [&](loginCfg& g) { login = g.enable; });
  // Done before lighttpd is launched, because the server loads its certificate when it starts.
  if (certNeedsRenewal(web::RENEW_DAYS)) {
    std::printf("%s.%d create certificate\n\r", __FUNCTION__, __LINE__);
    create_certificate();
  }
  // The password file is made before the server comes up with the configuration that requires a
  // login.
  if (login && m_login) {
    m_login->createPassFile();
    m_login->saveCredsWithGeneratedKey(0, MERID_LOGIN_DEFAULT_USER, m_login->defaultPassword());
  }
  cmdr_opts q;
  q.flags = CMDR_QUIET;
  cmdr_run({"mkdir", "-p", unit_path(web::LOG_DIR)}, q);
  // As "rm /var/log/lighttpd/*".
  std::error_code ec;
  // Subdirectories are kept, as plain rm would do. A directory that cannot be opened sets ec and
  // gives an empty loop instead of an exception, and a file that cannot be removed is passed over.
  for (const auto& e : std::filesystem::directory_iterator(unit_path(web::LOG_DIR), ec)) {
    std::error_code ec2;
    if (!e.is_directory(ec2)) std::filesystem::remove(e.path(), ec2);
  }
  // The old process has to go first, since it holds the listening port and was started with the
  // previous configuration.
  cmdr_run({"killall", "lighttpd"}, q);
  std::printf("%s.%d is_enable_login(%d)\n\r", __FUNCTION__, __LINE__, login);
  const char* conf = web::CONF_LOGIN;
  if (!login) {
    std::printf("%s.%d no password!!!***\n\r", __FUNCTION__, __LINE__);
    conf = web::CONF_PLAIN;
  }
  const std::string conf_path = unit_path(conf);
  struct stat st{};
  // The old server has already been told to stop by now, so -1 here means that no new one takes
  // its place.
  if (::stat(conf_path.c_str(), &st) != 0) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d Cannot run web server - no lighttpd config file\n\r", __FUNCTION__,
                    __LINE__);
    if (m_log) m_log->write(merid_log::ERROR, "Cannot run web server - no lighttpd config file");
    std::printf("%s.%d no lighttpd config file\n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  // The 0 returned after this says that the launch was attempted; the command's own result is not
  // looked at.
  cmdr_run({"lighttpd", "-f", conf_path, "-m", web::MODULES});
  return 0;
}

int MeridImp::setLoginParams(int enable) {
  if (set_group<loginCfg>(m_cfg, "login", [&](loginCfg& g) { g.enable = enable; }) != 0) return -1;
  // The login flag selects the lighttpd configuration file, so a change takes effect only through
  // a restart. The restart's result is not passed on: 0 means the flag was stored.
  startWebServer();
  return 0;
}

int MeridImp::getLoginParams(int& enable) {
  return get_group<loginCfg>(m_cfg, "login", [&](loginCfg& g) { enable = g.enable; });
}

int MeridImp::verifyLogin(const std::string& user, const std::string& password) {
  if (!m_manager || !m_login) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d set login - username & password failed \n\r", __FUNCTION__,
                    __LINE__);
    return -1;
  }
  // 0 means the credentials were accepted. The messages below record the outcome without the user
  // name or password, and the result goes back unchanged.
  const int r = m_login->verifyLogin(user.c_str(), password.c_str());
  if (r == 0) {
    systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d verify login - username & password successed\n\r", __FUNCTION__,
                    __LINE__);
    if (m_log) m_log->write(merid_log::INFO, "verify login - username & password successed");
  } else {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d verify login - username & password failed \n\r", __FUNCTION__,
                    __LINE__);
    if (m_log) m_log->write(merid_log::INFO, "verify login - username & password failed");
  }
  return r;
}

int MeridImp::changePassword(const std::string& user, const std::string& password, const std::string& confirmation) {
  if (!m_login) return -1;
  // The login object judges the new password and its confirmation. If it refuses, nothing further
  // is stored and the RTSP server is left running.
  const int r = m_login->changePassword(user.c_str(), password.c_str(), confirmation.c_str());
  if (r != 0) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d set login - username & password failed \n\r", __FUNCTION__,
                    __LINE__);
    if (m_log) m_log->write(merid_log::INFO, "set login - username & password failed");
    return r;
  }
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d set login - username & password successed\n\r", __FUNCTION__, __LINE__);
  if (m_log) m_log->write(merid_log::INFO, "set login - username & password successed");
  // Reached only after the change was accepted. Its result is what the caller finally gets, so a
  // nonzero answer can also mean that the password changed but this copy was not saved.
  const int stored = m_login->saveCredsWithGeneratedKey(1, user.c_str(), password.c_str());
  // The RTSP server is restarted after the new credentials have been saved, so that it does not go
  // on running from before the change. The order matters: restarting first would bring it up ahead
  // of the save.
  if (m_video) {
    m_video->term_rtspserver();
    m_video->init_rtspserver();
  }
  return stored;
}

int MeridImp::setAccBoardParams(int acc_board) {
  return set_group<AccessBoardCfg>(m_cfg, "access_board", [&](AccessBoardCfg& g) { g.acc_board = acc_board; });
}

int MeridImp::getAccBoardParams(int& acc_board) {
  return get_group<AccessBoardCfg>(m_cfg, "access_board", [&](AccessBoardCfg& g) { acc_board = g.acc_board; });
}
