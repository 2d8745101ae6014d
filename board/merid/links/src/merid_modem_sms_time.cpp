// SMS wake-up (any stored message triggers the event engines' SMS event) and
// the module's network time.
#include <cstdio>

#include "merid_links/merid_modem.h"
#include "cellular/modem_parse.h"
#include "merid/merid_manager.h"
#include "systemlog.h"

using namespace cellular;

// AT+CMGD works on the storage selected by the AT+CPMS before it, so the order of the pairs
// matters. The sequence ends with ME selected.
int MeridModemImp::deleteAllSMS() {
  static const char* const cmds[] = {"AT+CPMS=\"SM\",\"SM\",\"SM\"", "AT+CMGD=1,4", "AT+CPMS=\"ME\",\"ME\",\"ME\"",
                                     "AT+CMGD=1,4"};
  for (const char* c : cmds) {
    std::string a;
    setATCommand(c, a, "");
  }
  return 0;
}

void MeridModemImp::waitSMSMsg() {
  // The engines may be created after the modem.
  if (m_manager) {
    // Looked up on each call until found; an engine that is still null is skipped below.
    if (!p_event) p_event = m_manager->m_events;
    if (!m_event_new) m_event_new = m_manager->m_events_new;
  }
  std::string a;
  if (setATCommand("AT+CPMS?", a, "CPMS") != 0) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d Fail to get SMS msg", __FUNCTION__, __LINE__);
    return;
  }
  if (!hasMessagesInStorage(a)) return;
  std::fprintf(stderr, "%s.%d Receive SMS!!! m_event_new(%p) p_event(%p)\n\r", __FUNCTION__, __LINE__,
               static_cast<void*>(m_event_new), static_cast<void*>(p_event));
  // The event carries no message text: that a message is stored is enough.
  if (p_event) p_event->setSMSEvent();
  if (m_event_new) m_event_new->setSMSEvent();
  sleep_ms(kSmsPauseMs);
  std::fprintf(stderr, "%s.%d Receive SMS!!!\n\r", __FUNCTION__, __LINE__);
  // Without the delete, the next call would find the same messages and raise the event again.
  deleteAllSMS();
  sleep_ms(kSmsPauseMs);
}

// Requires an answer to the registration query before the clock is read. Returns -1 on any
// failure, with the caller's variables untouched.
int MeridModemImp::getUTCTime(int& h, int& min, int& s, int& day, int& month, int& year) {
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d IN\n\r", __FUNCTION__, __LINE__);
  std::string a;
  if (setATCommand("AT+CREG?", a, "CREG") != 0 || a.find("ERROR") != std::string::npos ||
      a.find("CREG") == std::string::npos)
    return -1;
  a.clear();
  if (setATCommand("AT+CCLK?", a, "CCLK") != 0 || a.find("CCLK") == std::string::npos) return -1;
  // Parsed into a local array first, so a failed parse cannot leave the outputs half written.
  int v[6];
  if (parse_cclk(a, v[0], v[1], v[2], v[3], v[4], v[5]) != 0) return -1;
  h = v[0], min = v[1], s = v[2], day = v[3], month = v[4], year = v[5];
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d OUT success h(%d),min(%d),s(%d),d(%d),mon(%d),y(%d)\n\r", __FUNCTION__,
                  __LINE__, h, min, s, day, month, year);
  return 0;
}

void MeridModemImp::updateTime() {
  int h = 0, min = 0, s = 0, day = 0, month = 0, year = 0;
  if (getUTCTime(h, min, s, day, month, year) != 0) return;  // the request stays; next turn
  if (on_time)
    on_time(h, min, s, day, month, year);
  else
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d cannot update time from cellular m_onGetTimeCallback is null",
                    __FUNCTION__, __LINE__);
  // Cleared even when no callback is set; only a failed time read keeps the request for another
  // turn.
  m_update_time_flag = 0;
}
