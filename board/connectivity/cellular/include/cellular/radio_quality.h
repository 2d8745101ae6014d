// Radio-quality scoring of the cellular module: turns the answers of
// "AT!GSTATUS?", "AT+CESQ" and "AT!LTEINFO?" into the technology in use, the
// band, the cell identity, the signal values in physical units and one score
// from 0 to 100. Free functions without state, callable from any thread.
//
// The expressions run on whole answers: callers hand texts of at most one AT
// answer (8 KiB) on a thread with a stack of kQualityStackBytes (std::regex
// recurses per character: a run of 8000 blanks overflows 8 MiB in the
// sanitizer build).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace cellular {

// Radio access technology.
enum class Rat : int32_t { GSM = 0, WCDMA = 1, LTE = 2, UNKNOWN = 3 };

// The six indices of a "+CESQ:" answer in their wire order (-1 until parsed;
// 255 is the module's "not known").
struct Cesq {
  int32_t rxlev = -1;  // GSM level: dBm = index - 110
  int32_t ber = -1;    // GSM bit error class 0..7
  int32_t rscp = -1;   // WCDMA RSCP: dBm = index - 120
  int32_t ecno = -1;   // WCDMA Ec/No: dB = index * 0.5 - 24
  int32_t rsrq = -1;   // LTE RSRQ: dB = index * 0.5 - 19.5
  int32_t rsrp = -1;   // LTE RSRP: dBm = index - 140
  bool matched = false;
};

struct RadioQuality {
  Rat rat = Rat::GSM;
  double score = 0;  // 0..100, a whole number
  std::optional<double> rssi_dbm;
  std::optional<double> rsrp_dbm;  // LTE only
  std::optional<double> rsrq_db;   // LTE only
  std::optional<double> sinr_db;   // LTE only ("SNR" column)
  std::optional<std::string> band;
  std::optional<int32_t> earfcn;  // LTE only
  std::optional<int32_t> pci;     // LTE only
  std::optional<std::string> cell_id_hex;
  std::optional<uint32_t> cell_id;
  std::optional<uint32_t> tac;
};

// Stack of a thread that scores answers of up to 8 KiB (reserved address
// space; only the pages a deep match touches are used).
constexpr unsigned kQualityStackBytes = 64u << 20;

// The index the module reports for a value it does not know.
constexpr int32_t kCesqUnknown = 255;

RadioQuality compute_quality(const std::string& gstatus, const std::string& cesq, const std::string& lteinfo);

Rat detect_rat_from_gstatus(const std::string& text);
std::optional<std::string> parse_band_from_gstatus(const std::string& text);
void parse_cell_ids_from_gstatus(const std::string& text, std::optional<std::string>& cell_hex,
                                 std::optional<uint32_t>& cell_id, std::optional<uint32_t>& tac);
Cesq parse_cesq(const std::string& text);
std::optional<double> parse_lteinfo(const std::string& text, const std::string& column);
std::optional<int32_t> parse_earfcn_from_lteinfo(const std::string& text);
std::optional<int32_t> parse_pci_from_lteinfo(const std::string& text);

double score_lte(int32_t rsrq, int32_t rsrp, std::optional<double> sinr);
double score_wcdma(int32_t rscp, int32_t ecno);
double score_gsm(int32_t rxlev, int32_t ber);
std::optional<double> compute_rssi_dbm(Rat rat, const Cesq& cesq, const std::string& lteinfo);

// Further lookups (no other module calls them).
std::optional<int32_t> lte_band_from_earfcn(int32_t earfcn);
std::optional<int32_t> wcdma_band_from_uarfcn(int32_t uarfcn);
std::optional<int32_t> gsm_band_from_arfcn(int32_t arfcn, bool is_1900);
std::optional<int32_t> parse_uarfcn_from_text(const std::string& text);
std::optional<int32_t> parse_arfcn_from_text(const std::string& text);
std::optional<double> parse_rssi_lteinfo(const std::string& text);
std::optional<double> parse_sinr_lteinfo2(const std::string& text);
std::optional<double> parse_sinr_lteinfo(const std::string& text);

// The pause after a number that does not fit (100 ms; fuzz targets and tests
// may install their own).
void set_quality_pause(void (*pause)());

}  // namespace cellular
