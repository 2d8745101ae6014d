/*
 * Keeps each interface's hardware address in a cache in front of mac_store and applies a changed
 * one to its network device. mac_get fills the cache on first use; mac_update stores a new text,
 * then resets the device with it. Cache and valid bits are guarded by records_mutex().
 */
#include "dizez/mac.h"

#include "dizez/mac_store.h"
#include "dizez/utils.h"

#include "cmd_runner.h"
#include "systemlog.h"

#include <cstdio>
#include <mutex>

namespace dz {

namespace {
std::string g_mac_addr[mac_store::MAC_IF_COUNT];
// Bit n set means g_mac_addr[n] holds the stored address.
uint32_t is_valid_mac_addr = 0;

// Index 2 has no name here, so its address is stored but not applied.
const char* applied_name(int index) {
  switch (index) {
    case 0: return "eth0";
    case 1: return "usb0";
    case 3: return "eth1";
    default: return nullptr;
  }
}
}  // namespace

std::string mac_get(int index) {
  if (index < 0 || index >= mac_store::MAC_IF_COUNT) return {};
  std::lock_guard<std::mutex> lk(records_mutex());
  if (is_valid_mac_addr & (1u << index)) return g_mac_addr[index];
  std::string text;
  if (mac_store::read_or_create(index, text) != 0) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d open fail %s ERROR \n\r", __FUNCTION__, __LINE__,
                    mac_store::file_path(index).c_str());
    return {};
  }
  g_mac_addr[index] = text;
  is_valid_mac_addr |= 1u << index;
  return text;
}

void mac_update(const std::string& text, int index) {
  if (index < 0 || index >= mac_store::MAC_IF_COUNT) return;
  {
    std::lock_guard<std::mutex> lk(records_mutex());
    if (!mac_store::text_is_valid(text)) {
      // The text is not shown: it may be anything a peer sent.
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR: update worng mac (%zu characters) \n\r", __FUNCTION__,
                      __LINE__, text.size());
      return;
    }
    // The cache is changed only after a successful store.
    if (mac_store::store(index, text) != 0) {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR: cannot store mac of if %d \n\r", __FUNCTION__, __LINE__,
                      index);
      return;
    }
    g_mac_addr[index] = text;
    is_valid_mac_addr |= 1u << index;
    std::fprintf(stderr, "dizez update MAC\n\r");
  }
  const char* name = applied_name(index);
  if (!name) return;
  // mac_get takes records_mutex() itself, so the lock above had to be released first.
  const std::string mac = mac_get(index);
  if (mac.empty()) return;
  // The link goes down first, as many drivers refuse a new address while it is up.
  cmdr_run({"ifconfig", name, "down"});
  systemlog_print(SYSTEMLOG_INFO, "%s.%d mac cmd[ifconfig %s hw ether %s]\n", __FUNCTION__, __LINE__, name,
                  mac.c_str());
  cmdr_run({"ifconfig", name, "hw", "ether", mac});
  cmdr_run({"ifconfig", name, "up"});
}

void mac_cache_reset() {
  std::lock_guard<std::mutex> lk(records_mutex());
  is_valid_mac_addr = 0;
  for (auto& m : g_mac_addr) m.clear();
}

}  // namespace dz
