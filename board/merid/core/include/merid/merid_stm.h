// The link to the board's power and clock microcontroller (boards 9 and 10)
// over "/dev/ttymxc2": frames [0xA5, checksum, id, length, data...], the
// checksum being the low 8 bits of the sum of every other byte.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

class MeridManager;
class MeridLog;

namespace merid_stm {
constexpr const char* DEVICE = "/dev/ttymxc2";
constexpr int SPEED = 115200;
constexpr uint8_t SYNC = 0xA5;
constexpr int HEADER = 4;       // sync, checksum, id, length
constexpr int FRAME_MAX = 256;  // a request frame
constexpr int DATA_MAX = FRAME_MAX - HEADER;
constexpr int REPLY_MAX = 255;  // the length byte of a reply
enum cmd : uint8_t {
  UPDATE_SCHEDULE = 0xD3,
  UPDATE_RTC = 0xD4,
  GET_RTC = 0xD5,
  GET_EVENT_TYPE = 0xD6,
  SHUTDOWN = 0xD7,
  GET_VERSION = 0xD8,
  DEEP_SHUTDOWN = 0xD9,
  UPDATE_EVENTS_BITS = 0xDC,
  SET_EXT_POWER = 0xDE,
  ENABLE_MODEM = 0xDF,
  SET_ACCELEROMETER = 0xE0,
  GET_EVENTS_STATUS = 0xE2,
  CLEAR_EVENTS = 0xE3,
  SET_GPIO = 0xE4,
  SET_GPIO_TRIGGER = 0xE5,
  GET_RTC_ALARM = 0xE6,
};
// Reply waits of a command (one for the deep shutdown).
constexpr int REPLY_WAITS = 3;

// Builds a request frame in out (FRAME_MAX bytes); its length, or -1 when
// len exceeds DATA_MAX.
int build_frame(uint8_t id, const uint8_t* data, int len, uint8_t* out);

// The receive state machine, fed one byte at a time.
class RxDecoder {
 public:
  enum result { MORE, FRAME, BAD_CHECKSUM, EMPTY };
  result feed(uint8_t byte);
  void reset();
  // After FRAME: the reply's id and data.
  uint8_t id() const { return id_; }
  int length() const { return len_; }
  const uint8_t* data() const { return data_; }
  // Bytes taken since the sync byte (for the dump of an empty frame).
  const uint8_t* raw() const { return raw_; }
  int raw_count() const { return raw_n_; }

 private:
  enum state { SYNC_WAIT, CHECKSUM, ID, LENGTH, DATA } state_ = SYNC_WAIT;
  uint8_t sum_ = 0, checksum_ = 0, id_ = 0;
  int len_ = 0, got_ = 0, raw_n_ = 0;
  uint8_t data_[REPLY_MAX] = {};
  uint8_t raw_[HEADER + REPLY_MAX] = {};
};
}  // namespace merid_stm

class MeridSTM {
 public:
  explicit MeridSTM(MeridManager* manager);
  ~MeridSTM();
  MeridSTM(const MeridSTM&) = delete;
  MeridSTM& operator=(const MeridSTM&) = delete;

  void init();
  int openUART();
  void closeUART();
  void term();
  // One exchange: the request, then up to count reply waits.
  int txData(unsigned char* frame, int length, unsigned char* reply, int& replyLength, int count);
  // One frame within the receive time-out.
  int rxData(unsigned char* reply, int& replyLength);

  int updateSchedule(unsigned char* data, int len);
  int updateRTC(int hour, int minute, int second, int day, int month, int year);
  int getRTC(int& hour, int& minute, int& second, int& day, int& month, int& year);
  int getEventType(int& reason);
  int shutdownIMX8();
  int getVersion(int& version);
  int deepShutdownIMX8();
  int updateEventsBits(int bits);
  int setExtPower(int vcam1, int v_pass, int vo_pass2);
  int enableModem(int on);
  int setAccelerometer(int range, int threshold);
  int getEventsStatus(int& bits);
  int clearEvents(int mask);
  int setGPIO(int gpio, int direction, int pullMode, int initValue);
  int setGPIOTrigger(int gpio, int value);
  int getRTCAlarmTime(int& minute, int& hour, int& day, int& month, int& year);
  int safeUpdateRTC(int hour, int minute, int second, int day, int month, int year);

  // Link timings (tests may shorten them).
  int inter_byte_delay_ms = 5;
  int rx_timeout_ms = 1000;
  int reopen_wait_ms = 1000;
  int rtc_retry_ms = 100;

 private:
  // Sends command id with data; 0 when a reply of at least one byte came.
  int exchange(uint8_t id, const uint8_t* data, int len, uint8_t* reply, int& replyLength, int count);
  void note(const char* fn, int line, const char* format, ...) __attribute__((format(printf, 4, 5)));

  MeridManager* manager_;
  void* uart_ = nullptr;
  std::recursive_mutex link_;
  MeridLog* log_;
};
