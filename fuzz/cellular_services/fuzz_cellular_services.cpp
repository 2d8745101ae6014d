// Outside input of the cellular services at full size: one AT answer (up to
// 8 KiB) or one qmicli report (up to 64 KiB) through every parser, the bands
// file through its decoder, and the APN check.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cellular/modem_parse.h"

using namespace cellular;

namespace {
void no_pause() {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > static_cast<size_t>(kToolOutputMax)) return 0;
  set_parse_pause(no_pause);
  const std::string text(reinterpret_cast<const char*>(data), size);
  // qmicli reports (64 KiB).
  std::string a, g;
  if (parse_wds_settings(text, a, g) && (a.find_first_not_of("0123456789.") != std::string::npos ||
                                         g.find_first_not_of("0123456789.") != std::string::npos))
    std::abort();  // only digits and dots reach ifconfig and ip
  std::vector<Network> list;
  const int n = initNetworkList(text, list);
  if (n < -1 || list.size() > size) std::abort();
  for (const Network& e : list)
    if (std::string(e.name).size() > 49) std::abort();
  for (int type = 0; type <= 4; ++type) network_type_available(text, type);
  // AT answers (8 KiB).
  const std::string answer = text.substr(0, 8192);
  isNetworkDisconnected(answer);
  std::string type, op;
  extractCellNetworkType(answer, type, op);
  if (extractIMEI(answer).size() != 15 && extractIMEI(answer) != "N/A") std::abort();
  extractIMSI(answer);
  parseCFUN(answer);
  for (const band_params_t& b : parse_band_table(answer))
    if (b.column < 0 || b.column > 2 || b.name[sizeof b.name - 1] != 0) std::abort();
  uint64_t gw = 0, lte = 0;
  parse_band_masks(answer, gw, lte);
  hasMessagesInStorage(answer);
  int t[6];
  parse_cclk(answer, t[0], t[1], t[2], t[3], t[4], t[5]);
  // The bands file: decoded only when its length matches; what decodes encodes back the same.
  std::vector<int> bands;
  if (decode_bands_file(text, bands) && encode_bands_file(bands) != text) std::abort();
  // An accepted APN is one profile line.
  if (apn_is_valid(answer) && qmi_network_profile(answer).find_first_of("$`;'\"\\ \n", 4) !=
                                  qmi_network_profile(answer).size() - 11)
    std::abort();
  return 0;
}
