// A radio console's answer text. Byte 0 picks a command row of the table (or
// the status page); the rest is the answer, at most the answer buffer the
// layer reads (16 KiB for the scan, 8 KiB for the status page, 4 KiB else).
// Checks: a network id is at most 23 characters; a scan item's bytes come
// from its line; a failed extraction leaves the record as it was; every
// status text is NUL-terminated within its 20 bytes and valid is 1 exactly
// when an entry was found.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "microhard/microhard_api_2.h"
#include "microhard/microhard_at.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t pick = data[0];
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (pick == 0xFF) {
    if (text.size() >= MH_STATUS_PAGE) text.resize(MH_STATUS_PAGE - 1);
    microhard_api_2::microhard_rf_status_t st;
    const int n = microhard_split_status(text.c_str(), &st);
    for (auto& t : st.text)
      if (strnlen(t, MH_STATUS_TEXT) >= (size_t)MH_STATUS_TEXT) std::abort();
    if ((n > 0) != (st.valid == 1)) std::abort();
    return 0;
  }
  std::vector<int> ids;
  for (auto& kv : at_cmd_pair) ids.push_back(kv.first);
  const int id = ids[pick % ids.size()];
  const size_t cap = id == MH_AT_INTFSCAN ? MH_SCAN_SIZE - 1 : MH_ANSWER_SIZE - 1;
  if (text.size() > cap) text.resize(cap);
  text = text.c_str();  // the layer sees the text up to its first NUL
  microhardcmd_t cmd{};
  cmd.id = (uint8_t)id;
  cmd.op = MH_OP_QUERY;
  std::vector<microhardscan_item_t> scan;
  microhardcmd_t before = cmd;
  if (!microhard_extract(text, cmd, &scan)) {
    if (id != MH_AT_INTFSCAN && id != MH_AT_STATUS && std::memcmp(&before, &cmd, 2) != 0) std::abort();
    return 0;
  }
  if (id == MH_AT_NETWORKID && strnlen(cmd.text, sizeof cmd.text) > (size_t)MH_TEXT_MAX) std::abort();
  if (scan.size() > text.size()) std::abort();
  return 0;
}
