// Steps of the state machine that belong to the data connection, status and
// quality, bands and technology, SMS and time. They log "not built yet" and
// fail until their code lands; state 4 then repeats its initialisation.
#include "cellular/merid_modem.h"
#include "systemlog.h"

#define NOT_BUILT() \
  systemlog_print(SYSTEMLOG_MERID_DEBUG, "%s.%d not built yet\n\r", __FUNCTION__, __LINE__)

int MeridModemImp::loadAPN() { return NOT_BUILT(), -1; }
int MeridModemImp::deleteAllSMS() { return NOT_BUILT(), -1; }
int MeridModemImp::findBands() { return NOT_BUILT(), -1; }
int MeridModemImp::selectBands() { return NOT_BUILT(), -1; }
void MeridModemImp::enableAllBands() { NOT_BUILT(); }
int MeridModemImp::createCellularNetwork() { return NOT_BUILT(), -1; }
void MeridModemImp::stopCellularNetwork() { NOT_BUILT(); }
int MeridModemImp::updateStatus(int& is_connected) { return is_connected = 0, NOT_BUILT(), -1; }
void MeridModemImp::waitSMSMsg() { NOT_BUILT(); }
void MeridModemImp::updateRate() { NOT_BUILT(); }
void MeridModemImp::updateTime() { NOT_BUILT(); }
int MeridModemImp::selectNetworkType() { return NOT_BUILT(), -1; }
void MeridModemImp::clearCellValues() { NOT_BUILT(); }
