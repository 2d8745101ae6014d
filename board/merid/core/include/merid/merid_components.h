// One factory per component that another module builds. A null factory means
// the component is absent: its pointer stays null and every user's null check
// applies. The edition's list (merid_edition/merid_edition.h) is installed by
// the program; tests install doubles. Empty until one is installed.
#pragma once

#include <functional>

#include "merid/merid_neighbours.h"

class MeridManager;

struct merid_components_t {
  std::function<MeridVideo*(MeridManager*)> video;
  std::function<MeridFilesManager*(MeridManager*)> files;
  std::function<MeridEvents*(MeridManager*)> events;
  std::function<MeridEventsNew*(MeridManager*)> events_new;
  std::function<MeridModem*(MeridManager*)> modem;
  std::function<MeridWiFi*(MeridManager*)> wifi;
  std::function<MeridVpn*(MeridManager*)> vpn;
  std::function<MeridGPS*(MeridManager*)> gps;
  std::function<MeridLed*(MeridManager*)> led;
  std::function<MeridLogin*(MeridManager*)> login;
  std::function<AiEventSetup*(MeridManager*)> ai_event_setup;
  std::function<MeridMsgManager*(MeridManager*)> msg_manager;
};

// The factories in use.
merid_components_t& merid_components();
