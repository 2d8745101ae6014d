// The seams of the Merid editions and the factories in use. The edition's list
// (board/merid/edition/) names the factories; the program installs it before
// an edition starts, tests install doubles.
#include "merid/merid_components.h"

MeridVideo::~MeridVideo() = default;
MeridFilesManager::~MeridFilesManager() = default;
MeridEventEngine::~MeridEventEngine() = default;
MeridEvents::~MeridEvents() = default;
MeridEventsNew::~MeridEventsNew() = default;
MeridModem::~MeridModem() = default;
MeridWiFi::~MeridWiFi() = default;
MeridVpn::~MeridVpn() = default;
MeridGPS::~MeridGPS() = default;
MeridLed::~MeridLed() = default;
MeridLogin::~MeridLogin() = default;
AiEventSetup::~AiEventSetup() = default;
MeridMsgManager::~MeridMsgManager() = default;

merid_components_t& merid_components() {
  static merid_components_t c;
  return c;
}
