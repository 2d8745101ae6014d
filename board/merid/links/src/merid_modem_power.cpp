// MeridModemImp: the module's supply (the expander or the microcontroller).
#include "board_id.h"
#include "cellular/modem_power.h"
#include "merid/merid_clock.h"
#include "merid/merid_manager.h"
#include "merid/merid_stm.h"
#include "merid_links/merid_modem.h"
#include "systemlog.h"

using namespace cellular;

// Returns -1 only on a kBoardMicro board without a manager or its m_stm. A board of neither kind
// gets no action and 0.
int MeridModemImp::powerModem(int on) {
  int board = 0;
  get_board_id(board);
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d enable(%d)\n\r", __FUNCTION__, __LINE__, on);
  if (board == kBoardExpander) {
    if (on) {
      // The enable pin is set before the supply pin is raised. Switching off touches the supply
      // pin alone.
      tca6408a_gpio(kModemEnablePin, 0);
      tca6408a_gpio(kModemSupplyPin, 1);
    } else {
      tca6408a_gpio(kModemSupplyPin, 0);
    }
  } else if (board == kBoardMicro) {
    MeridSTM* stm = m_manager ? m_manager->m_stm : nullptr;
    if (!stm) return -1;
    stm->enableModem(on);
  }
  return 0;
}

// Blocks for kResetOffMs; the result is that of switching on again.
int MeridModemImp::modem_hw_reset() {
  powerModem(0);
  MeridWaker w;  // the module is off for the whole pause
  merid_clock().sleep(w, kResetOffMs);
  return powerModem(1);
}

// Puts the module into its low-power settings by AT commands and leaves the supply on. A failing
// command does not hold back the next.
int MeridModemImp::powerOff() {
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d power low modem\n\r", __FUNCTION__, __LINE__);
  std::string a;
  for (const char* c : {"AT!POWERMODE=1", "AT+CPSMS=0", "AT+CEDRXS=1,4,\"1001\""}) {
    a.clear();
    setATCommand(c, a, "");
  }
  std::fprintf(stderr, "%s.%d power off modem 2\n\r", __FUNCTION__, __LINE__);
  return 0;
}
