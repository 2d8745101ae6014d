// Radio technology ("AT!SELRAT") and band selection ("AT!BAND") of the
// cellular module, the radio switch around each change ("AT+CFUN") and the
// bands file.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "merid_links/merid_modem.h"
#include "aux_utils.h"
#include "cellular/modem_at.h"
#include "cellular/modem_parse.h"
#include "cellular/modem_power.h"
#include "merid/merid_log.h"
#include "net_utils.h"
#include "systemlog.h"
#include "unit_paths.h"

using namespace cellular;

namespace {

struct TechRow {
  const char* command;
  const char* log_text;
};
// Index = m_type.
constexpr TechRow kTech[] = {{"AT!SELRAT=00", "set auto cellular mode"},
                             {"AT!SELRAT=02", "set 2G cellular network"},
                             {"AT!SELRAT=01", "set 3G cellular network"},
                             {"AT!SELRAT=06", "set 4G cellular network"}};

}  // namespace

namespace cellular {

// Three outcomes matter to selectNetworkType: -1 when the tool could not be run, 0 when the type
// is not available, and other values, which let the requested type stand.
int isNetworkTypeAvailable(int type) {
  std::fprintf(stderr, "%s.%d requestedType(%d)\n\r", __FUNCTION__, __LINE__, type);
  std::vector<char> out(kToolOutputMax);
  if (set_system_cmd({"qmicli", "-d", qmi_device(), "--nas-get-system-info"}, out.data(),
                     static_cast<int>(out.size())) != 0) {
    std::fprintf(stderr, "%s.%d Failed to run qmicli\n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  return network_type_available(out.data(), type);
}

}  // namespace cellular

// ---- requests of the application core ---------------------------------------

int MeridModemImp::setNetworkTech(int tech) {
  std::fprintf(stderr, "%s.%d type(%d)\n\r", __FUNCTION__, __LINE__, m_type.load());
  // No command is sent here. The type is stored before the flag is raised, and its range is not
  // checked until selectNetworkType reads it.
  m_type = tech;
  mchange_net_type_flag = 1;
  return 0;
}

// The list waits in m_pending_bands until selectBands applies it, and is written to the file at
// once so that findBands can load it later. A failed write is logged but does not change the
// result.
int MeridModemImp::setEnabledBandsList(const std::vector<int>& bands) {
  std::lock_guard<std::mutex> lk(m_selected_mu);
  m_pending_bands = bands;
  saveBandsListToBinaryFile(m_pending_bands);
  return 0;
}

int MeridModemImp::setBands(int is_select, int fallback) {
  // Both options are stored before the flag goes up, so the request is complete by the time it is
  // announced.
  m_is_select_bands = is_select;
  m_enable_all_bands_if_fail = fallback;
  update_bands_flag = 1;
  return 0;
}

// Reports the list in m_selected_bands; a list still pending is not included.
int MeridModemImp::getSelectedBands(std::vector<int>& out) {
  std::lock_guard<std::mutex> lk(m_selected_mu);
  out = m_selected_bands;
  return static_cast<int>(out.size());
}

int MeridModemImp::getBandsList(std::vector<band_params_t>& out) {
  bool empty;
  {
    // The lock is released before findBands is called, because findBands takes the same
    // non-recursive mutex and would otherwise deadlock.
    std::lock_guard<std::mutex> lk(m_band_list_mu);
    empty = m_bands.empty();
  }
  if (empty && m_status.load() == MODEM_STATUS_CONNECTED) {
    std::fprintf(stderr, "%s.%d get again bands list\n\r", __FUNCTION__, __LINE__);
    findBands();
  }
  std::lock_guard<std::mutex> lk(m_band_list_mu);
  // With no bands known, out is left as the caller passed it and the count is 0.
  if (m_bands.empty()) return 0;
  out = m_bands;
  return static_cast<int>(out.size());
}

// ---- technology ----------------------------------------------------------------

int MeridModemImp::setRadio(int on) {
  std::string a;
  const std::string set = "AT+CFUN=" + std::to_string(on);
  setATCommand(set, a, "");
  sleep_ms(kRadioSettleMs);
  // The module's own report decides success, not the reply to the set command. A failed query just
  // uses up one try, while a readable answer with another state sends the command again and waits
  // for it to settle.
  for (int i = 0; i < kRadioQueries; ++i) {
    a.clear();
    if (setATCommand("AT+CFUN?", a, "CFUN") != 0) continue;
    const int state = parseCFUN(a);
    if (state != -1 && state == on) {
      // Packet data is started only once the module confirms that the radio is on, so every band
      // or technology change that ends in setRadio(1) restarts it from here.
      if (on) startPacketData();
      return 0;
    }
    a.clear();
    setATCommand(set, a, "");
    sleep_ms(kRadioSettleMs);
  }
  std::printf("%s.%d: set radio(%d) failed\n\r", __FUNCTION__, __LINE__, on);
  systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d: set radio(%d) failed\n\r", __FUNCTION__, __LINE__, on);
  return -1;
}

int MeridModemImp::selectNetworkType() {
  std::string a;
  // The unlock comes first, and a failure returns before the radio or the stored type has been
  // touched.
  if (setATCommand(at_unlock_command(), a, "") != 0) {
    std::fprintf(stderr, "%s.%d insert pass failed\n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  int type = m_type.load();
  std::fprintf(stderr, "%s.%d rat(%d)\n\r", __FUNCTION__, __LINE__, type);
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d set network type(%d)\n\r", __FUNCTION__, __LINE__, type);
  // Type 0 is automatic mode and needs no availability check. Any other type falls back to 0 if
  // the check fails or says the type is not available.
  if (type != 0) {
    const int available = isNetworkTypeAvailable(type);
    if (available == -1) {
      std::fprintf(stderr, "%s.%d check network(%d) availabled failed - set auto mode\n\r", __FUNCTION__, __LINE__,
                   type);
      systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d check network(%d) availabled failed - set auto mode\n\r",
                      __FUNCTION__, __LINE__, type);
      if (m_log) m_log->write(merid_log::ERROR, "check network(%d) availabled failed - set auto mode", type);
      type = 0;
    } else if (available == 0) {
      std::fprintf(stderr, "%s.%d network type(%d) not available - set auto mode\n\r", __FUNCTION__, __LINE__, type);
      systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d network type(%d) not available - set auto mode\n\r", __FUNCTION__,
                      __LINE__, type);
      if (m_log) m_log->write(merid_log::ERROR, "network type(%d) not available - set auto mode", type);
      type = 0;
    }
    // Keeps the index inside the four rows of kTech: a request of 7 or -1 that got past the check
    // becomes 0. The corrected value is stored back, so m_type matches the command sent below.
    if (type < 0 || type > 3) type = 0;
    m_type = type;
  }
  // The technology is changed with the radio off; setRadio(1) afterwards brings it back and
  // restarts packet data.
  setRadio(0);
  if (m_log) m_log->write(merid_log::INFO, "%s", kTech[type].log_text);
  a.clear();
  setATCommand(kTech[type].command, a, "");
  setRadio(1);
  std::fprintf(stderr, "%s.%d end\n", __FUNCTION__, __LINE__);
  return 0;
}

// ---- bands -------------------------------------------------------------------------

int MeridModemImp::saveBandsListToBinaryFile(const std::vector<int>& list) {
  if (write_file_replace(kBandsFile, encode_bands_file(list))) return 0;
  systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d %s not written\n\r", __FUNCTION__, __LINE__, kBandsFile);
  return -1;
}

// Returns 1 only when the file was read and decoded, and 0 in all other cases.
int MeridModemImp::loadBandsListFromBinaryFile(std::vector<int>& list) {
  std::string bytes;
  int err = 0;
  if (!read_whole_file(unit_path(kBandsFile), bytes, &err)) {
    // A file that does not exist simply means no bands were ever saved, so only other read errors
    // are logged.
    if (err != ENOENT)
      systemlog_event(SYSTEMLOG_MERID_ERROR, "%s.%d %s not read (%s) - no selected bands\n\r", __FUNCTION__, __LINE__,
                      kBandsFile, std::strerror(err));
    return 0;
  }
  if (!decode_bands_file(bytes, list)) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d %s damaged (%zu bytes) - no selected bands\n\r", __FUNCTION__,
                    __LINE__, kBandsFile, bytes.size());
    return 0;
  }
  return 1;
}

int MeridModemImp::findBands() {
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d scan bands\n\r", __FUNCTION__, __LINE__);
  std::string a;
  if (setATCommand(at_unlock_command(), a, "") != 0) {
    std::fprintf(stderr, "%s.%d insert pass failed\n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  a.clear();
  if (setATCommand("AT!BAND=?", a, "") != 0) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d get band list failed\n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  size_t count = 0;
  {
    std::lock_guard<std::mutex> lk(m_band_list_mu);
    m_bands = parse_band_table(a);
    // The count is copied out so that the saved indexes can be checked after the band list lock is
    // gone.
    count = m_bands.size();
    systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d end find bands list-cnt(%zu)\n\r", __FUNCTION__, __LINE__, count);
  }
  // Taken only after m_band_list_mu is released. selectBands holds m_selected_mu while
  // getRequestMask takes m_band_list_mu, so nesting the two here in the opposite order could
  // deadlock.
  std::lock_guard<std::mutex> lk(m_selected_mu);
  loadBandsListFromBinaryFile(m_selected_bands);
  std::vector<int> kept;
  // Drops saved indexes beyond the table just read. With 12 bands in the table, a saved list of 3,
  // 11 and 12 keeps 3 and 11.
  for (int b : m_selected_bands)
    if (b < static_cast<int>(count)) kept.push_back(b);
  m_selected_bands = std::move(kept);
  return 0;
}

// Joins the masks of the requested bands by table column. If indexes 2 and 5 are both in column 0
// with masks 0x4 and 0x10, gw becomes 0x14 and lte stays 0. An index not in the table adds
// nothing, and a repeated one changes nothing because the masks are ORed.
int MeridModemImp::getRequestMask(const std::vector<int>& bands, uint64_t& gw, uint64_t& lte) {
  uint64_t masks[3] = {0, 0, 0};
  std::lock_guard<std::mutex> lk(m_band_list_mu);
  for (int idx : bands)
    for (const band_params_t& b : m_bands)
      if (b.index == idx) {
        // The range check protects the three-element array; column 2 is accepted but only columns
        // 0 and 1 are handed back.
        if (b.column >= 0 && b.column <= 2) masks[b.column] |= b.mask;
        break;
      }
  gw = masks[0];
  lte = masks[1];
  return 0;
}

// Callers may use the two masks only when the result is 0; a failed command returns before they
// are set.
int MeridModemImp::getActualBands(uint64_t& gw, uint64_t& lte) {
  std::string a;
  if (setATCommand("AT!BAND?\n", a, "") != 0) return -1;
  return parse_band_masks(a, gw, lte);
}

int MeridModemImp::selectBands() {
  // Held for the whole selection, including the AT exchanges and pauses, so setEnabledBandsList
  // and getSelectedBands wait until it ends. Nothing called from here may lock m_selected_mu
  // again.
  std::lock_guard<std::mutex> lk(m_selected_mu);
  // A pending request takes precedence over the list already selected; with neither there is
  // nothing to apply and the result is -1.
  const std::vector<int> list = !m_pending_bands.empty() ? m_pending_bands : m_selected_bands;
  if (list.empty()) return -1;
  uint64_t want_gw = 0, want_lte = 0;
  getRequestMask(list, want_gw, want_lte);
  std::fprintf(stderr, "%s.%d mask1(0x%llx) mask2(0x%llx)\n\r", __FUNCTION__, __LINE__,
               static_cast<unsigned long long>(want_gw), static_cast<unsigned long long>(want_lte));
  uint64_t gw = 0, lte = 0;
  // Both masks must match before the change is skipped. This spares a needless radio restart,
  // which would interrupt the connection.
  if (getActualBands(gw, lte) == 0 && gw == want_gw && lte == want_lte) {
    std::fprintf(stderr, "%s.%d mask1(0x%llx) mask2(0x%llx) is already selected!!\n\r", __FUNCTION__, __LINE__,
                 static_cast<unsigned long long>(gw), static_cast<unsigned long long>(lte));
    return 0;
  }
  const std::string profile = band_profile_command(want_gw, want_lte);
  std::string a;
  if (setATCommand(at_unlock_command(), a, "") != 0) {
    std::fprintf(stderr, "%s.%d insert pass failed\n\r", __FUNCTION__, __LINE__);
  } else {
    const std::string gw_text = mask_text(want_gw), lte_text = mask_text(want_lte);
    if (m_log) m_log->write(merid_log::INFO, "set bands: GW[%s] L1[%s]", gw_text.c_str(), lte_text.c_str());
    systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d set bands: GW[%s] L1[%s]", __FUNCTION__, __LINE__, gw_text.c_str(),
                    lte_text.c_str());
    setRadio(0);
    a.clear();
    setATCommand(profile, a, "");
    bool selected = false;
    // Each try sends the selection again and reads the masks back, since only the masks in use
    // prove that it took effect. The pause follows a miss, so a first-time match costs no delay.
    for (int i = 0; i < kBandSelectTries && !selected; ++i) {
      a.clear();
      setATCommand("AT!BAND=10\n", a, "");
      selected = getActualBands(gw, lte) == 0 && gw == want_gw && lte == want_lte;
      if (!selected) sleep_ms(kBandSelectPauseMs);
    }
    if (!selected) std::fprintf(stderr, "%s.%d select bands failed\n\r", __FUNCTION__, __LINE__);
    // Runs whether or not the selection succeeded; otherwise a failed attempt would leave the
    // module with its radio off.
    setRadio(1);
  }
  // The pending list becomes the selected one, so getSelectedBands now reports it and later calls
  // without a new request work from it.
  if (!m_pending_bands.empty()) {
    m_selected_bands = m_pending_bands;
    m_pending_bands.clear();
  }
  return 0;
}

void MeridModemImp::enableAllBands() {
  std::string a;
  // If the unlock fails, the function leaves before switching the radio off, so the current
  // connection is kept.
  if (setATCommand(at_unlock_command(), a, "") != 0) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d insert pass failed\n\r", __FUNCTION__, __LINE__);
    return;
  }
  setRadio(0);
  a.clear();
  // Only the module's setting changes here. The selected list and the bands file stay as they are,
  // so a later selectBands can apply them again.
  setATCommand("AT!BAND=0", a, "");
  setRadio(1);
}
