/*
 * Sets the clock from an NTP server with chronyd, first once and then as a daemon. setup_ntp stops
 * a running chronyd before either start, so the instances don't compete.
 */
#include "time_sync.h"

#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "cmd_runner.h"
#include "net_utils.h"
#include "oslite.h"
#include "systemlog.h"

int setup_ntp(const char* server, int offset_seconds) {
  uint32_t addr = 0;
  if (!parse_ipv4_strict(server, &addr)) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d ntp server[%s] is not an address, time not set\n\r", __FUNCTION__,
                    __LINE__, server ? server : "");
    return -1;
  }
  char host[16];
  ipv4_to_text(addr, host);

  cmdr_opts quiet_err;
  quiet_err.flags = CMDR_DISCARD_ERR;
  cmdr_run({"killall", "chronyd"}, quiet_err);
  OS_MSleep(1000);

  const std::string offset = offset_seconds != 0 ? " offset " + std::to_string(offset_seconds) : "";
  // With -q chronyd sets the clock once and exits, so the daemon starts from a corrected time.
  const std::vector<std::string> once = {"chronyd", "-q",
                                         std::string("server ") + host + " iburst maxdelay 1" + offset};
  std::printf("%s.%d Running: %s\n", __FUNCTION__, __LINE__, cmdr_quote(once).c_str());
  cmdr_run(once);

  const std::vector<std::string> daemon = {"chronyd", std::string("server ") + host + " iburst" + offset};
  std::printf("%s.%d Starting daemon: %s\n", __FUNCTION__, __LINE__, cmdr_quote(daemon).c_str());
  cmdr_run(daemon);
  return 0;
}

// True for directories too; a dangling link gives false because stat follows it.
bool file_exists(const char* path) {
  struct stat st;
  return path && ::stat(path, &st) == 0;
}
