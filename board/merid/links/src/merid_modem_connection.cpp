// The data connection of the cellular module (qmi-network, qmicli, ifconfig
// and ip through the command runner) and the APN.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include "merid_links/merid_modem.h"
#include "cellular/modem_parse.h"
#include "cellular/modem_power.h"
#include "cmd_runner.h"
#include "merid/merid_log.h"
#include "merid_cfg/merid_cfg.h"
#include "merid_cfg/merid_cfg_groups.h"
#include "net_utils.h"
#include "systemlog.h"
#include "unit_paths.h"

using namespace cellular;

namespace cellular {

// Writes the bytes to path.tmp, syncs them, then renames over the target, so a reader finds either
// the old content or the whole new one. On failure the temporary file is removed, the old file
// stays and the result is false. With no bytes the loop is skipped and the target becomes an empty
// file.
bool write_file_replace(const std::string& abs, const std::string& bytes) {
  const std::string path = unit_path(abs);
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  bool ok = true;
  while (ok && done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // An interrupted write has stored nothing, so the same range is tried again.
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    // A short write is continued from where it stopped: if 4 of 10 bytes went out, the next call
    // writes 6 from offset 4.
    if (ok) done += static_cast<size_t>(n);
  }
  // The data must be on disk before the rename, or a power cut could leave the new name on an
  // incomplete file.
  ok = ok && ::fsync(fd) == 0;
  // The close below may change errno, so the value of a failed write or fsync is kept first.
  const int saved = errno;
  // The close stands on the left of && so that it runs even after an earlier failure and the
  // descriptor does not leak.
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    // With ok still true it was the rename that failed and errno is current.
    const int e = ok ? errno : saved;
    ::unlink(tmp.c_str());
    // The unlink may have changed errno, and write_qmi_network_conf() prints it with perror.
    errno = e;
    return false;
  }
  return true;
}

// Returns 1 when the profile was written and 0 otherwise, unlike the methods below, where 0 means
// success. On a refusal the profile already on disk stays as it was.
int write_qmi_network_conf(const std::string& apn) {
  if (apn.empty()) {
    std::fprintf(stderr, "APN is empty\n");
    return 0;
  }
  // The script sources this file as shell: only a checked APN goes in.
  if (!apn_is_valid(apn)) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d APN refused for the profile\n\r", __FUNCTION__, __LINE__);
    return 0;
  }
  if (!write_file_replace(kQmiNetworkConf, qmi_network_profile(apn))) {
    std::perror("open /etc/qmi-network.conf");
    return 0;
  }
  return 1;
}

// Looks for the IPv4 address of kCellIf in the system's interface list. The result is never an
// empty string: without an address, or when the list cannot be read, it is "unknown".
std::string findIPAddress() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    std::fprintf(stderr, "%s.%d Error getting network interfaces\n\r", __FUNCTION__, __LINE__);
    return "unknown";
  }
  std::string found = "unknown";
  for (struct ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface can be listed with no address at all, so the pointer is tested before the
    // family is read. The same name also comes back for other address families, which are passed
    // over.
    if (!i->ifa_name || !i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if (std::strcmp(i->ifa_name, kCellIf) != 0) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    // The loop goes on after a match, so with several IPv4 addresses on the interface the last one
    // listed is returned.
    if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) found = text;
  }
  ::freeifaddrs(list);
  return found;
}

}  // namespace cellular

namespace {

// Drops the result of the command. It serves steps whose success is judged later or not at all;
// where the result decides the flow, set_system_cmd() is used instead.
void run(const std::vector<std::string>& argv) { cmdr_run(argv); }

}  // namespace

// ---- APN -------------------------------------------------------------------

std::string MeridModemImp::apn() {
  // The caller gets its own copy, so commands can be built from it without holding the lock.
  std::lock_guard<std::mutex> lk(m_apn_mu);
  return m_apn;
}

// Takes the first line of the stored file if it is a valid APN, else kDefaultApn. A missing or
// empty file gives the default silently, a refused line is logged as well. The file is read before
// the lock is taken, so apn() does not wait for the disk.
int MeridModemImp::loadAPN() {
  std::string line;
  std::ifstream f(unit_path(kApnFile));
  const bool read = f.is_open() && static_cast<bool>(std::getline(f, line));
  if (read && !apn_is_valid(line))
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d stored APN refused - default APN\n\r", __FUNCTION__, __LINE__);
  std::lock_guard<std::mutex> lk(m_apn_mu);
  m_apn = read && apn_is_valid(line) ? line : kDefaultApn;
  return 0;
}

// A refused APN returns -1 and changes neither memory nor file. An accepted one takes effect in
// memory first; if the file cannot be written the result is still 0, and a later loadAPN() goes by
// what the file holds. A running connection is not restarted here.
int MeridModemImp::setAPN(const std::string& apn) {
  if (!apn_is_valid(apn)) {
    systemlog_print(SYSTEMLOG_MERID_ERROR,
                    "%s.%d APN refused: 1 to %zu letters, digits, dots and hyphens\n\r", __FUNCTION__, __LINE__,
                    kApnMax);
    return -1;
  }
  {
    // The lock covers the assignment alone and is released before the file is written and synced.
    std::lock_guard<std::mutex> lk(m_apn_mu);
    m_apn = apn;
  }
  if (!write_file_replace(kApnFile, apn))
    std::fprintf(stderr, "Error opening file for writing: %s\n", unit_path(kApnFile).c_str());
  return 0;
}

// The file has to go before loadAPN() runs, since that call falls back to kDefaultApn when there
// is nothing to read. If the delete fails, the stored APN is loaded again.
int MeridModemImp::resetAPN() {
  const std::string path = unit_path(kApnFile);
  struct stat st;
  // The stat keeps a file that does not exist from being reported as a failed delete.
  if (::stat(path.c_str(), &st) == 0 && ::unlink(path.c_str()) != 0)
    std::fprintf(stderr, "Error deleting file: %s\n", std::strerror(errno));
  loadAPN();
  return 0;
}

// ---- Ethernet ----------------------------------------------------------------

int MeridModemImp::disableEth(int off) {
  // Stored in every case, also under NFS where the interface stays up, because
  // createCellularNetwork() reads it again once the cellular link has an address. Zero means up,
  // any other value down.
  m_is_disable_eth = off;
  if (off == 0) {
    std::fprintf(stderr, "%s.%d enable ethernet\n\r", __FUNCTION__, __LINE__);
    run({"ifconfig", kEthIf, "up"});
  } else if (is_nfs()) {
    std::fprintf(stderr, "%s.%d cannot disable eth - it's nfs\n\r", __FUNCTION__, __LINE__);
  } else {
    std::fprintf(stderr, "%s.%d disable ethernet\n\r", __FUNCTION__, __LINE__);
    run({"ifconfig", kEthIf, "down"});
  }
  return 0;
}

// ---- data connection -----------------------------------------------------------

void MeridModemImp::startPacketData() {
  // The single quotes are part of the argument: for the APN internet it reads
  // --wds-start-network=apn='internet'. The result is not looked at here; createCellularNetwork()
  // judges by the settings query that follows.
  run({"qmicli", "-d", qmi_device(), "--wds-start-network=apn='" + apn() + "'"});
}

void MeridModemImp::stopCellularNetwork() {
  // The data session is ended first, then the interface it used is taken down.
  run({"qmi-network", qmi_device(), "stop"});
  run({"ifconfig", kCellIf, "down"});
}

// Blocks until the link has an address, the attempts are used up or the modem is stopping. Each
// pass pauses, makes sure the QMI state file exists, starts the data session and asks for its
// settings. Once an address is found, the interface and the default route are set. Returns 0 on
// success and -1 otherwise; a missing MTU setting or a refused profile does not end the bring-up.
int MeridModemImp::createCellularNetwork() {
  int mtu = 0;
  if (m_cfg) {
    // The guard is held while the group is looked up and read, and is gone before the slow
    // commands start.
    auto g = m_cfg->guard();
    CfgItem* item = nullptr;
    // A failed lookup and a group of another type both end as a null pointer, which is logged, and
    // mtu stays 0.
    auto* c = m_cfg->getCFGGroupPTR("mtu", item) == 0 ? dynamic_cast<mtuCfg*>(item) : nullptr;
    if (c)
      mtu = c->enable ? c->mtu : 0;
    else
      systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d get wwan0 MTU fail\n\r", __FUNCTION__, __LINE__);
  } else {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d get wwan0 MTU fail\n\r", __FUNCTION__, __LINE__);
  }
  selectNetworkType();
  const std::string the_apn = apn();
  write_qmi_network_conf(the_apn);
  if (m_log) m_log->write(merid_log::INFO, "cellular network APN[%s]", the_apn.c_str());
  // Raw-IP mode of the QMI network device.
  {
    std::ofstream raw(unit_path(kRawIpFile));
    if (raw.is_open()) raw << "Y\n";
  }
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d create_state -> wait create network \n\r", __FUNCTION__, __LINE__);

  int attempts = kBringUpAttempts;
  int result = 0;
  bool ready = false;
  std::vector<char> out(kToolOutputMax);
  for (;;) {
    // A false return means the modem is stopping. If the link was already up, its result of 0 is
    // kept.
    if (!sleep_ms(kBringUpPassMs)) {
      if (!ready) result = -1;  // stopping
      break;
    }
    // After success the loop takes one more pause before it ends here.
    if (ready) break;
    struct stat st;
    // Without the state file there is no session to query, so the network is started and the file
    // is looked for again on the next pass.
    if (::stat(unit_path(kQmiStateFile).c_str(), &st) != 0) {
      run({"qmi-network", qmi_device(), "stop"});
      sleep_ms(kQmiStopPauseMs);
      // Tested before the start, so the last start still gets its check. With 3 attempts and no
      // state file ever, there are three starts, and the fourth pass stops the network and gives
      // up.
      if (attempts <= 0) {
        systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d network not created", __FUNCTION__, __LINE__);
        result = -1;
        break;
      }
      ::unlink(unit_path(kQmiStateFile).c_str());
      run({"qmi-network", qmi_device(), "start"});
      --attempts;
      continue;
    }
    startPacketData();
    const int ret = set_system_cmd({"qmicli", "-d", qmi_device(), "--wds-get-current-settings"}, out.data(),
                                   static_cast<int>(out.size()));
    systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d ret(%d)\n\r", __FUNCTION__, __LINE__, ret);
    // A failed query costs no attempt; the next pass starts the data session again.
    if (ret != 0) continue;
    std::string address, gateway;
    if (parse_wds_settings(out.data(), address, gateway)) {
      systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d Extracted IPv4 Address:[%s] IPv4 gateway:[%s]\n\r", __FUNCTION__,
                      __LINE__, address.c_str(), gateway.c_str());
      std::vector<std::string> ifc = {"ifconfig", kCellIf, address};
      // A value outside the range, such as the 0 of a disabled setting, leaves the MTU out of the
      // command.
      if (mtu >= kMtuMin && mtu <= kMtuMax) {
        ifc.push_back("mtu");
        ifc.push_back(std::to_string(mtu));
      }
      run(ifc);
      // With replace, the command works whether or not a default route exists already.
      run({"ip", "route", "replace", "default", "via", address, "dev", kCellIf});
      if (m_log) m_log->write(merid_log::INFO, "create cellular network sucssesed IPv4[%s]", address.c_str());
      systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d success\n\r", __FUNCTION__, __LINE__);
      result = 0;
      ready = true;
      continue;
    }
    std::printf("%s.%d Try again get IPv4 Address\n\r", __FUNCTION__, __LINE__);
    systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d Try again get IPv4 Address\n\r", __FUNCTION__, __LINE__);
    // Shares its counter with the starts above, so both kinds of failure use up the same budget.
    if (--attempts <= 0) {
      std::printf("%s.%d IPv4 Address not found!!!!\n\r", __FUNCTION__, __LINE__);
      systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d Worning IPv4 Address not found\n\r", __FUNCTION__, __LINE__);
      result = -1;
      break;
    }
    run({"qmi-network", qmi_device(), "stop"});
  }
  if (ready && result == 0) {
    // Ethernet goes down only now that the cellular link has an address, so a failed bring-up
    // leaves it alone. Under NFS it stays up.
    if (m_is_disable_eth.load() && !is_nfs()) {
      systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d disable ethernet\n\r", __FUNCTION__, __LINE__);
      run({"ifconfig", kEthIf, "down"});
    }
    {
      // The interface walk is done before the lock, so readers of m_link do not wait for it.
      const std::string ip = findIPAddress();
      std::lock_guard<std::mutex> lk(m_link_mu);
      m_link.ip = ip;
    }
    std::string a;
    setATCommand("AT+WWAKESET=16", a, "");
    if (m_is_select_bands.load()) update_bands_flag = 1;
  }
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d exit %d\n\r", __FUNCTION__, __LINE__, result);
  return result;
}
