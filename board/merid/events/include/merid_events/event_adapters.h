// The engines' facade and link over the unit's MeridImp and MeridSTM, and the
// factories the edition's component list names.
#pragma once

#include "merid_events/event_ports.h"

class MeridManager;
class MeridSTM;
class MeridEvents;
class MeridEventsNew;

namespace merid_events {

class StmLink : public Link {
 public:
  explicit StmLink(MeridSTM* stm) : stm_(stm) {}
  int getEventType(int& reason) override;
  int getEventsStatus(int& bits) override;
  int clearEvents(int mask) override;
  int updateEventsBits(int bits) override;
  int updateSchedule(unsigned char* data, int len) override;
  int getRTC(int& hour, int& minute, int& second, int& day, int& month, int& year) override;
  int getRTCAlarmTime(int& minute, int& hour, int& day, int& month, int& year) override;
  int setGPIOTrigger(int gpio, int value) override;

 private:
  MeridSTM* stm_;
};

// Reaches MeridImp, the files manager and the power services through the
// manager at each call (the facade is made after the engine).
class ImpFacade : public Facade {
 public:
  explicit ImpFacade(MeridManager* manager) : m_(manager) {}
  int setRecording(int mux, int on) override;
  int setStreaming(int mux, int on) override;
  int setImageCapture(int mux, int on) override;
  int setGPSRecording(int on) override;
  int isGPSRecordActive() override;
  int unloadingFTP() override;
  int getStatusActionFiles(int& state) override;
  int enableCellular(int on) override;
  int getGPIOParams(int gpio, int& direction, int& pull, int& initial, int& trigger) override;
  int getActiveMuxAction(int mux, int& bits) override;
  int startVMD(int mux) override;
  int startAiEventStream(int mux, int& error) override;
  int stopAiEventStream(int mux) override;
  int setAI(int mode) override;
  int getExternalPowerKolvat(int& vcam1, int& vpass, int& vmezz, int& vopass2, int& hailopon, int& usb1) override;
  int setExternalPowerKolvat(int vcam1, int vpass, int vmezz, int vopass2, int hailopon, int usb1) override;
  int powerOff() override;
  int deepPowerOff() override;
  int reboot() override;

 private:
  MeridManager* m_;
};

}  // namespace merid_events

// Factories of the component list (board/merid/edition/src/merid_edition.cpp).
MeridEvents* merid_new_events(MeridManager* manager);
MeridEventsNew* merid_new_events_new(MeridManager* manager);
