// The AT channel: module presence, the AT port, stale input and one exchange.
#include "cellular/modem_at.h"

#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "cellular_build.h"
#include "systemlog.h"
#include "uart.h"
#include "unit_paths.h"

namespace cellular {
namespace {

bool is_char_device(const std::string& path) {
  struct stat st;
  return ::stat(unit_path(path).c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

}  // namespace

std::string at_port_path(int n) { return "/dev/ttyUSB" + std::to_string(n); }

bool isSierraWirelessModemPresent() {
  const std::string dir = unit_path("/sys/bus/usb/devices");
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(dir + "/" + e->d_name + "/idVendor");
    if (!f.is_open()) continue;
    std::string line;
    while (std::getline(f, line))
      if (line.find("1199") != std::string::npos) found = true;
    if (found) break;
  }
  ::closedir(d);
  return found;
}

int findFirstExistUSB(int& n) {
  n = 0;
  for (int i = kFirstAtPort; i <= kLastAtPort; ++i) {
    if (is_char_device(at_port_path(i))) {
      n = i;
      return 0;
    }
  }
  systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d USB device disconnected - not found any exist ttyUSBx\n\r", __FUNCTION__,
                  __LINE__);
  std::printf("%s.%d USB device disconnected - not found any exist ttyUSBx\n\r", __FUNCTION__, __LINE__);
  return -1;
}

void AtAnswerWatch::add(char c) {
  tail_ += c;
  if (tail_.size() > 5) tail_.erase(0, tail_.size() - 5);
  auto ends = [&](const char* w) {
    const size_t n = std::strlen(w);
    return tail_.size() >= n && tail_.compare(tail_.size() - n, n, w) == 0;
  };
  if (ends("OK") || ends("ERROR") || ends("CMTI")) found_ = true;
}

bool at_answer_complete(const std::string& text) {
  return text.find("OK") != std::string::npos || text.find("ERROR") != std::string::npos ||
         text.find("CMTI") != std::string::npos;
}

int clearUARTBuff(void* handle, std::string& buffer) {
  buffer.clear();
  int count = 0;
  while (UART_isHaveChar_ms(handle, kAtDiscardGapMs) == 1) {
    unsigned char c = 0;
    const int r = UART_readBuf(handle, &c, 1);
    if (r != 1) break;
    ++count;
    if (static_cast<int>(buffer.size()) < kAtBufferSize - 1) buffer += static_cast<char>(c);
  }
  return count;
}

std::string at_unlock_command() { return std::string("AT!ENTERCND=\"") + CELLULAR_AT_UNLOCK_PASSWORD + "\""; }

std::string mask_secret(const std::string& text) {
  static const std::string secret = CELLULAR_AT_UNLOCK_PASSWORD;
  std::string out = text;
  for (size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + 4))
    out.replace(at, secret.size(), "****");
  return out;
}

}  // namespace cellular
