// Parsers of what the cellular module and the libqmi tools answer, and the
// small file formats of the modem manager. Free functions without state,
// callable from any thread: every regular expression runs line by line on
// lines of at most kRegexLineMax bytes (std::regex recurses per character),
// so a whole AT answer (8 KiB) or tool output (64 KiB) is safe on a thread
// of any stack size.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cellular/cell_records.h"

namespace cellular {

// Longest line a regular expression is run on; longer lines never match.
constexpr size_t kRegexLineMax = 2048;
// Captured output of a libqmi tool.
constexpr int kToolOutputMax = 64 * 1024;

// ---- APN -------------------------------------------------------------------
constexpr const char* kDefaultApn = "internet";
constexpr size_t kApnMax = 100;
// 1 to 100 letters, digits, dots and hyphens: the only APNs that may reach
// qmi-network's profile (which that script sources as shell) and qmicli's
// apn='...' value.
bool apn_is_valid(const std::string& apn);
// The profile qmi-network reads: "APN=<apn>\nIP_TYPE=4\n".
std::string qmi_network_profile(const std::string& apn);

// ---- data connection -------------------------------------------------------
// "IPv4 address:" and "IPv4 gateway address:" of qmicli's current settings;
// true when both were found.
bool parse_wds_settings(const std::string& text, std::string& address, std::string& gateway);

// ---- status --------------------------------------------------------------------
// The "AT!GSTATUS?" answer shows the module detached (1) or attached (0);
// `why` gets the reason line when detached.
int isNetworkDisconnected(const std::string& answer, std::string* why = nullptr);
// Operator and access technology of a "+COPS:" answer; 0, or -1 (texts left).
int extractCellNetworkType(const std::string& answer, std::string& net_type, std::string& operator_name);
// The access technology text of a "+COPS:" technology number.
const char* access_technology_text(int act);
// The first run of 15 decimal digits, or "N/A".
std::string extractIMEI(const std::string& answer);
std::string extractIMSI(const std::string& answer);

// One entry of the network scan.
struct Network {
  int id = 0;
  char name[50] = {};
  int current_serving = 0;
  int preferred = 0;
  int generation = 0;
};
// qmicli's network-scan report into `list`; the count, or -1 (list empty)
// when the first line lacks "Successfully".
int initNetworkList(const std::string& text, std::vector<Network>& list);

// ---- technology and bands --------------------------------------------------
// Whether qmicli's system information reports the service of `type` (1 GSM,
// 2 WCDMA, 3 LTE) available: 1, 0, or -1 (another type, or no status line).
int network_type_available(const std::string& text, int type);
// The radio state of a "+CFUN:" answer, -1 when there is none.
int parseCFUN(const std::string& answer);
// Start positions of the three 16-digit mask columns of the band table's
// header line; 0, or -1 when the line has fewer than three runs.
int findBandsIndexes(const std::string& line, int c[3]);
// One band line of the table into `band` (index given); 0 or -1.
int insertBandToList(const std::string& line, int index, const int c[3], band_params_t& band);
// The supported bands of an "AT!BAND=?" answer, in the module's order.
std::vector<band_params_t> parse_band_table(const std::string& answer);
// The 2G/3G and LTE masks of an "AT!BAND?" answer; 0 or -1.
int parse_band_masks(const std::string& answer, uint64_t& gw, uint64_t& lte);
// "AT!BAND=10,\"MyBands\",<gw>,<lte>\n" (16 upper-case hexadecimal digits each).
std::string band_profile_command(uint64_t gw, uint64_t lte);
// 16 upper-case hexadecimal digits.
std::string mask_text(uint64_t mask);

// The bands file: an 8-byte little-endian count N, then N 32-bit indexes.
std::string encode_bands_file(const std::vector<int>& bands);
// The indexes of a bands file; false (list untouched) when the length is not
// 8 + 4 x N for the count N it holds.
bool decode_bands_file(const std::string& bytes, std::vector<int>& bands);

// ---- SMS and time ----------------------------------------------------------
// A used count above 0 in any of the three stores of a "+CPMS:" answer.
bool hasMessagesInStorage(const std::string& answer);
// The network time of a "+CCLK:" answer (two-digit year plus 2000); 0 or -1.
int parse_cclk(const std::string& answer, int& h, int& min, int& s, int& day, int& month, int& year);

// The pause after a number that cannot be read (100 ms; fuzz targets may
// install their own).
void set_parse_pause(void (*pause)());

// The card-status report of qmicli shows a SIM ready for use (no PIN pending).
bool sim_card_ready(const std::string& report);

}  // namespace cellular
