// What the event engines use of the facade and of the microcontroller link.
// The manager hands the engines adapters over MeridImp and MeridSTM; tests
// hand them journaling fakes.
#pragma once

#include <cstdint>

namespace merid_events {

// EventCore keeps a plain pointer to this interface, so the implementation must live as long as
// the engine uses it.
class Facade {
 public:
  virtual ~Facade() = default;
  virtual int setRecording(int mux, int on) = 0;
  virtual int setStreaming(int mux, int on) = 0;
  virtual int setImageCapture(int mux, int on) = 0;
  virtual int setGPSRecording(int on) = 0;
  virtual int isGPSRecordActive() = 0;
  virtual int unloadingFTP() = 0;
  virtual int getStatusActionFiles(int& state) = 0;
  virtual int enableCellular(int on) = 0;
  virtual int getGPIOParams(int gpio, int& direction, int& pull, int& initial, int& trigger) = 0;
  virtual int getActiveMuxAction(int mux, int& bits) = 0;
  virtual int startVMD(int mux) = 0;
  virtual int startAiEventStream(int mux, int& error) = 0;
  virtual int stopAiEventStream(int mux) = 0;
  virtual int setAI(int mode) = 0;
  virtual int getExternalPowerKolvat(int& vcam1, int& vpass, int& vmezz, int& vopass2, int& hailopon, int& usb1) = 0;
  // Six plain ints in the field order of action_ext_dev_power_t; two swapped arguments would still
  // compile.
  virtual int setExternalPowerKolvat(int vcam1, int vpass, int vmezz, int vopass2, int hailopon, int usb1) = 0;
  virtual int powerOff() = 0;
  virtual int deepPowerOff() = 0;
  virtual int reboot() = 0;
};

class Link {
 public:
  virtual ~Link() = default;
  virtual int getEventType(int& reason) = 0;
  virtual int getEventsStatus(int& bits) = 0;
  // Bit n of the mask stands for wake-up number n: 18 (2 + 16) names GPIO1 and SPECIFIC_TIME.
  virtual int clearEvents(int mask) = 0;
  virtual int updateEventsBits(int bits) = 0;
  // Takes the bytes laid out by schedule_message: id 100 at 14:30 UTC on 7 March 2025 is 100, 14,
  // 30, 7, 3, 25.
  virtual int updateSchedule(unsigned char* data, int len) = 0;
  virtual int getRTC(int& hour, int& minute, int& second, int& day, int& month, int& year) = 0;
  // Minute comes before hour here, the reverse of getRTC, and the compiler cannot catch a mix-up.
  virtual int getRTCAlarmTime(int& minute, int& hour, int& day, int& month, int& year) = 0;
  virtual int setGPIOTrigger(int gpio, int value) = 0;
};

}  // namespace merid_events
