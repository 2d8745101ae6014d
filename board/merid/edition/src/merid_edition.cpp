// The components of the Merid editions: one factory per seam, each built in
// its own folder. An entry stays empty until its module exists.
#include "merid_edition/merid_edition.h"

#include "merid/merid_gps.h"
#include "merid/merid_led.h"
#include "merid_links/merid_modem.h"
#include "merid_links/merid_vpn.h"
#include "merid_video/merid_video.h"

// Factories of the components built in other folders.
MeridMsgManager* merid_new_msg_manager(MeridManager* manager);  // board/merid/command/
AiEventSetup* merid_new_ai_event_setup(MeridManager* manager);  // board/merid/aievent/
MeridLogin* merid_new_login(MeridManager* manager);             // board/merid/login/
MeridEvents* merid_new_events(MeridManager* manager);            // board/merid/events/
MeridEventsNew* merid_new_events_new(MeridManager* manager);     // board/merid/events/
MeridWiFi* merid_new_wifi(MeridManager* manager);                // board/merid/links/
MeridFilesManager* merid_new_files(MeridManager* manager);       // board/merid/files/

merid_components_t merid_default_components() {
  merid_components_t c;
  c.video = [](MeridManager* m) -> MeridVideo* { return new merid_video::MeridVideo(m); };  // board/merid/video/
  c.files = merid_new_files;   // board/merid/files/ (catalogue, uploads)
  c.events = merid_new_events;          // board/merid/events/ (Pyrrin engine)
  c.events_new = merid_new_events_new;  // board/merid/events/ (Kolvet engine)
  c.modem = [](MeridManager* m) -> MeridModem* { return new MeridModemImp(m); };  // board/merid/links/
  c.wifi = merid_new_wifi;     // board/merid/links/
  c.vpn = [](MeridManager* m) -> MeridVpn* { return new merid_vpn::MeridVpn(m); };  // board/merid/links/
  c.gps = [](MeridManager* m) -> MeridGPS* { return new merid_gps::MeridGPS(m); };
  c.led = [](MeridManager* m) -> MeridLed* { return new merid_led::MeridLed(m); };
  c.login = merid_new_login;
  c.ai_event_setup = merid_new_ai_event_setup;
  c.msg_manager = merid_new_msg_manager;
  return c;
}
