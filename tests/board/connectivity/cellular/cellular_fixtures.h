// qmicli reports in the layouts of Debian libqmi-utils' qmicli, for the
// cellular tests (there is no module here to record them from).
#pragma once

#include <string>

namespace cellular_test {

inline std::string wds_settings(const std::string& addr, const std::string& gw) {
  std::string r = "[/dev/cdc-wdm0] Current settings retrieved:\n"
                  "           IP Family: IPv4\n"
                  "        IPv4 address: " + addr + "\n"
                  "    IPv4 subnet mask: 255.255.255.252\n";
  if (!gw.empty()) r += "IPv4 gateway address: " + gw + "\n";
  r += "    IPv4 primary DNS: 8.8.8.8\n"
       "  IPv4 secondary DNS: 8.8.4.4\n"
       "                 MTU: 1500\n"
       "             Domains: none\n";
  return r;
}

inline const char* kNetworkScan =
    "[/dev/cdc-wdm0] Successfully scanned networks\n"
    "Network [0]:\n"
    "\tMCC: '425'\n"
    "\tMNC: '01'\n"
    "\tStatus: 'current-serving, roaming-unknown, forbidden-unknown, preferred-unknown'\n"
    "\tDescription: 'Partner'\n"
    "Network [1]:\n"
    "\tMCC: '425'\n"
    "\tMNC: '02'\n"
    "\tStatus: 'available, roaming-unknown, not-forbidden, not-preferred'\n"
    "\tDescription: 'Cellcom'\n"
    "Network [2]:\n"
    "\tMCC: '425'\n"
    "\tMNC: '03'\n"
    "\tStatus: 'available, roaming-unknown, not-forbidden, preferred'\n"
    "\tDescription: 'Pelephone'\n"
    "Network [0]:\n"
    "\tMCC: '425'\n"
    "\tMNC: '01'\n"
    "\tRAT: 'lte'\n"
    "Network [1]:\n"
    "\tMCC: '425'\n"
    "\tMNC: '02'\n"
    "\tRAT: 'umts'\n"
    "Network [2]:\n"
    "\tMCC: '425'\n"
    "\tMNC: '03'\n"
    "\tRAT: 'gsm'\n";

// System information with the services given as "<name>:<status>" pairs.
inline std::string system_info(const std::string& services) {
  std::string r = "[/dev/cdc-wdm0] Successfully got system info:\n";
  size_t from = 0;
  while (from < services.size()) {
    size_t end = services.find(' ', from);
    if (end == std::string::npos) end = services.size();
    const std::string item = services.substr(from, end - from);
    const size_t colon = item.find(':');
    r += "\t" + item.substr(0, colon) + " service:\n"
         "\t\tStatus: '" + item.substr(colon + 1) + "'\n"
         "\t\tTrue Status: '" + item.substr(colon + 1) + "'\n"
         "\t\tPreferred data path: 'no'\n"
         "\t\tDomain: 'cs-ps'\n";
    from = end + 1;
  }
  return r;
}

}  // namespace cellular_test
