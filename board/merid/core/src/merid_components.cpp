// The components of the Merid editions that other modules build. An entry
// stays empty until its module exists.
#include "merid/merid_components.h"

#include "cellular/merid_modem.h"
#include "merid/merid_gps.h"
#include "merid/merid_led.h"
#include "merid_video/merid_video.h"
#include "vpn/merid_vpn.h"

// Factories of the components built in other folders.
MeridMsgManager* merid_new_msg_manager(MeridManager* manager);  // board/merid/command/
MeridLogin* merid_new_login(MeridManager* manager);             // board/merid/login/
AiEventSetup* merid_new_ai_event_setup(MeridManager* manager);  // board/merid/aievent/
MeridEvents* merid_new_events(MeridManager* manager);            // board/merid/events/
MeridEventsNew* merid_new_events_new(MeridManager* manager);     // board/merid/events/
MeridWiFi* merid_new_wifi(MeridManager* manager);                // board/connectivity/wifi/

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

merid_components_t merid_default_components() {
  merid_components_t c;
  c.video = [](MeridManager* m) -> MeridVideo* { return new merid_video::MeridVideo(m); };  // board/merid/video/
  c.files = nullptr;           // board/merid/files/ (catalogue, uploads)
  c.events = merid_new_events;          // board/merid/events/ (Pyrrin engine)
  c.events_new = merid_new_events_new;  // board/merid/events/ (Kolvet engine)
  c.modem = [](MeridManager* m) -> MeridModem* { return new MeridModemImp(m); };  // board/connectivity/cellular/
  c.wifi = merid_new_wifi;     // board/connectivity/wifi/
  c.vpn = [](MeridManager* m) -> MeridVpn* { return new merid_vpn::MeridVpn(m); };  // board/connectivity/vpn/
  c.gps = [](MeridManager* m) -> MeridGPS* { return new merid_gps::MeridGPS(m); };
  c.led = [](MeridManager* m) -> MeridLed* { return new merid_led::MeridLed(m); };
  c.login = merid_new_login;
  c.ai_event_setup = merid_new_ai_event_setup;
  c.msg_manager = merid_new_msg_manager;
  return c;
}

merid_components_t& merid_components() {
  static merid_components_t c = merid_default_components();
  return c;
}
