#include "merid/merid_stm.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "merid/merid_log.h"
#include "merid/merid_manager.h"
#include "merid_files/merid_time.h"
#include "oslite.h"
#include "systemlog.h"
#include "uart.h"

using namespace merid_stm;

int merid_stm::build_frame(uint8_t id, const uint8_t* data, int len, uint8_t* out) {
  if (len < 0 || len > DATA_MAX || (len > 0 && !data)) return -1;
  std::memset(out, 0, FRAME_MAX);
  out[0] = SYNC;
  out[2] = id;
  out[3] = static_cast<uint8_t>(len);
  if (len) std::memcpy(out + HEADER, data, static_cast<size_t>(len));
  uint8_t sum = 0;
  for (int i = 0; i < HEADER + len; ++i)
    if (i != 1) sum = static_cast<uint8_t>(sum + out[i]);
  out[1] = sum;
  return HEADER + len;
}

void RxDecoder::reset() {
  state_ = SYNC_WAIT;
  sum_ = checksum_ = id_ = 0;
  len_ = got_ = raw_n_ = 0;
}

RxDecoder::result RxDecoder::feed(uint8_t b) {
  if (state_ != SYNC_WAIT && raw_n_ < static_cast<int>(sizeof raw_)) raw_[raw_n_++] = b;
  switch (state_) {
    case SYNC_WAIT:
      if (b != SYNC) return MORE;
      reset();
      raw_[raw_n_++] = b;
      sum_ = b;
      state_ = CHECKSUM;
      return MORE;
    case CHECKSUM:
      checksum_ = b;
      state_ = ID;
      return MORE;
    case ID:
      id_ = b;
      sum_ = static_cast<uint8_t>(sum_ + b);
      state_ = LENGTH;
      return MORE;
    case LENGTH:
      sum_ = static_cast<uint8_t>(sum_ + b);
      len_ = b;
      got_ = 0;
      if (len_ == 0) {
        state_ = SYNC_WAIT;
        return EMPTY;
      }
      state_ = DATA;
      return MORE;
    case DATA:
      data_[got_++] = b;
      sum_ = static_cast<uint8_t>(sum_ + b);
      if (got_ < len_) return MORE;
      state_ = SYNC_WAIT;
      return sum_ == checksum_ ? FRAME : BAD_CHECKSUM;
  }
  return MORE;
}

MeridSTM::MeridSTM(MeridManager* manager) : manager_(manager), log_(manager ? manager->m_log : nullptr) {
  inter_byte_delay_ms = 5;
  init();
}

MeridSTM::~MeridSTM() { term(); }

void MeridSTM::init() {
  if (openUART() != 0)
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d Error: open uart fail \n\r", __FUNCTION__, __LINE__);
}

int MeridSTM::openUART() {
  if (uart_) return 0;
  uart_params_t p{};
  p.index = 0;
  std::snprintf(p.device, sizeof p.device, "%s", DEVICE);
  p.speed = SPEED;
  p.data_bits = 8;
  p.parity = 0;
  p.stop_bits = 0;
  p.flow_control = 0;
  uart_ = Uart_Open_Params(&p);
  if (!uart_) {
    std::fprintf(stderr, "%s.%d Error: open uart fail\n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  return 0;
}

void MeridSTM::closeUART() {
  std::lock_guard<std::recursive_mutex> lk(link_);
  if (uart_) UART_Close(uart_);
  uart_ = nullptr;
}

void MeridSTM::term() { closeUART(); }

void MeridSTM::note(const char* fn, int line, const char* format, ...) {
  char text[512];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  if (log_) log_->write(merid_log::INFO, "%s", text);
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d %s\n\r", fn, line, text);
}

int MeridSTM::rxData(unsigned char* reply, int& replyLength) {
  RxDecoder rx;
  uint32_t last = OS_GetKHClock();
  int count = 0;
  for (;;) {
    if (OS_GetKHClock() - last >= static_cast<uint32_t>(rx_timeout_ms)) return count;
    if (!uart_) {
      openUART();
      OS_MSleep(reopen_wait_ms);
      continue;
    }
    const int ready = UART_isHaveChar(uart_);
    if (ready <= 0) {
      if (ready < 0) OS_MSleep(1);
      continue;
    }
    unsigned char b = 0;
    const int n = UART_readBuf(uart_, &b, 1);
    if (n != 1) {
      OS_MSleep(1);
      continue;
    }
    ++count;
    last = OS_GetKHClock();
    switch (rx.feed(b)) {
      case RxDecoder::MORE: break;
      case RxDecoder::FRAME:
        std::memcpy(reply, rx.data(), static_cast<size_t>(rx.length()));
        replyLength = rx.length();
        return 0;
      case RxDecoder::BAD_CHECKSUM:
        std::fprintf(stderr,
                     "%s.%d ********!!!!!!!!!!!!!!!!!!checksum is invalid!!!!!!!!!!!!!!!!!********\n\r",
                     __FUNCTION__, __LINE__);
        return -1;
      case RxDecoder::EMPTY: {
        std::fprintf(stderr, "%s.%d stm rx len(%d))\n\r", "Dump_Buff", __LINE__, rx.raw_count());
        std::fprintf(stderr, "[");
        for (int i = 0; i < rx.raw_count(); ++i) std::fprintf(stderr, "0x%x,", rx.raw()[i]);
        std::fprintf(stderr, "]\n\r");
        std::fprintf(stderr, "%s.%d end stm rx\n\r", "Dump_Buff", __LINE__);
        std::fprintf(stderr, "%s.%d error rx msg(%d) with no data\n\r", __FUNCTION__, __LINE__, rx.id());
        return -1;
      }
    }
  }
}

int MeridSTM::txData(unsigned char* frame, int length, unsigned char* reply, int& replyLength, int count) {
  std::lock_guard<std::recursive_mutex> lk(link_);
  replyLength = 0;
  if (length < HEADER || length > FRAME_MAX) return -1;
  if (!uart_ && openUART() != 0) return -1;
  for (int i = 0; i < length; ++i) {
    if (UART_writeBuf(uart_, frame + i, 1) != 1) return -1;
    OS_MSleep(inter_byte_delay_ms);
  }
  int rc = 0;
  for (int wait = 0; wait < count; ++wait) {
    int len = 0;
    rc = rxData(reply, len);
    if (rc == 0 && len > 0) {
      replyLength = len;
      return 0;
    }
  }
  return rc;
}

int MeridSTM::exchange(uint8_t id, const uint8_t* data, int len, uint8_t* reply, int& replyLength, int count) {
  uint8_t frame[FRAME_MAX];
  replyLength = 0;
  const int n = build_frame(id, data, len, frame);
  if (n < 0) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d request 0x%x of %d data bytes not sent\n\r", __FUNCTION__,
                    __LINE__, id, len);
    return -1;
  }
  const int rc = txData(frame, n, reply, replyLength, count);
  return (rc == 0 && replyLength > 0) ? 0 : -1;
}

namespace {
void failed(const char* fn, int line) { std::fprintf(stderr, "%s.%d send msg or receive reply failed\n\r", fn, line); }
}  // namespace

int MeridSTM::updateSchedule(unsigned char* data, int len) {
  if (log_) log_->write(merid_log::INFO, "imx8 send msg to stm: update schedule");
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d imx8 send msg to stm: update schedule\n\r", __FUNCTION__, __LINE__);
  uint8_t reply[REPLY_MAX + 1] = {};
  int rlen = 0;
  const int ret = exchange(UPDATE_SCHEDULE, data, len, reply, rlen, REPLY_WAITS);
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d ret(%d) reply_id(%d)\n\r", __FUNCTION__, __LINE__, ret, reply[0]);
  std::fprintf(stderr, "%s.%d ret(%d) reply_id(%d)\n\r", __FUNCTION__, __LINE__, ret, reply[0]);
  if (ret != 0) failed(__FUNCTION__, __LINE__);
  if (ret != 0 || rlen != 1 || reply[0] != UPDATE_SCHEDULE) {
    std::fprintf(stderr, "%s.%d bad reply\n\r", __FUNCTION__, __LINE__);
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d bad reply ret(%d)\n\r", __FUNCTION__, __LINE__, ret);
    return -1;
  }
  return 0;
}

int MeridSTM::updateRTC(int hour, int minute, int second, int day, int month, int year) {
  note(__FUNCTION__, __LINE__, "imx8 send msg to stm: update RTC [%d:%d:%d] [%d/%d/%d]", hour, minute, second, day,
       month, year);
  const uint8_t d[6] = {static_cast<uint8_t>(day),  static_cast<uint8_t>(month),  static_cast<uint8_t>(year),
                        static_cast<uint8_t>(hour), static_cast<uint8_t>(minute), static_cast<uint8_t>(second)};
  uint8_t reply[REPLY_MAX + 1];
  int rlen = 0;
  if (exchange(UPDATE_RTC, d, 6, reply, rlen, REPLY_WAITS) != 0 || rlen != 1) return failed(__FUNCTION__, __LINE__), -1;
  return 0;
}

int MeridSTM::getRTC(int& hour, int& minute, int& second, int& day, int& month, int& year) {
  uint8_t reply[REPLY_MAX + 1] = {};
  int rlen = 0;
  if (exchange(GET_RTC, nullptr, 0, reply, rlen, REPLY_WAITS) != 0) return failed(__FUNCTION__, __LINE__), -1;
  day = reply[0];
  month = reply[1];
  year = reply[2];
  hour = reply[3];
  minute = reply[4];
  second = reply[5];
  return 0;
}

int MeridSTM::getEventType(int& reason) {
  uint8_t reply[REPLY_MAX + 1] = {};
  int rlen = 0;
  if (exchange(GET_EVENT_TYPE, nullptr, 0, reply, rlen, REPLY_WAITS) != 0 || rlen != 1) {
    reason = -1;
    failed(__FUNCTION__, __LINE__);
    return -1;
  }
  reason = reply[0];
  return 0;
}

int MeridSTM::shutdownIMX8() {
  note(__FUNCTION__, __LINE__, "imx8 send msg to stm: shutdown IMX8");
  uint8_t reply[REPLY_MAX + 1];
  int rlen = 0;
  if (exchange(SHUTDOWN, nullptr, 0, reply, rlen, REPLY_WAITS) != 0 || rlen != 1) return failed(__FUNCTION__, __LINE__), -1;
  return 0;
}

int MeridSTM::getVersion(int& version) {
  uint8_t reply[REPLY_MAX + 1] = {};
  int rlen = 0;
  if (exchange(GET_VERSION, nullptr, 0, reply, rlen, REPLY_WAITS) != 0) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d get stm version - send msg or receive reply failed\n\r",
                    __FUNCTION__, __LINE__);
    return -1;
  }
  version = rlen == 1 ? reply[0] : reply[0] * 256 + reply[1];
  std::fprintf(stderr, "%s.%d version(%d)\n\r", __FUNCTION__, __LINE__, version);
  return 0;
}

int MeridSTM::deepShutdownIMX8() {
  note(__FUNCTION__, __LINE__, "imx8 send msg to stm: deep shutdown IMX8");
  uint8_t reply[REPLY_MAX + 1];
  int rlen = 0;
  if (exchange(DEEP_SHUTDOWN, nullptr, 0, reply, rlen, 1) != 0 || rlen != 1) return failed(__FUNCTION__, __LINE__), -1;
  return 0;
}

int MeridSTM::updateEventsBits(int bits) {
  if (log_) log_->write(merid_log::INFO, "imx8 send msg to stm: update enabled events");
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d imx8 send msg to stm: update enabled events bits(%d)\n\r",
                  __FUNCTION__, __LINE__, bits);
  const uint8_t d = static_cast<uint8_t>(bits);
  uint8_t reply[REPLY_MAX + 1];
  int rlen = 0;
  int ret = exchange(UPDATE_EVENTS_BITS, &d, 1, reply, rlen, REPLY_WAITS);
  if (ret == 0 && rlen != 1) ret = -1;
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d ret(%d) events_bits(%d)\n\r", __FUNCTION__, __LINE__, ret, bits);
  if (ret != 0) return failed(__FUNCTION__, __LINE__), -1;
  return 0;
}

int MeridSTM::setExtPower(int vcam1, int v_pass, int vo_pass2) {
  note(__FUNCTION__, __LINE__, "imx8 send msg to stm: set external power vcam1(%d) v_pass(%d) vo_pass2(%d)", vcam1,
       v_pass, vo_pass2);
  const uint8_t d[3] = {static_cast<uint8_t>(vcam1), static_cast<uint8_t>(v_pass), static_cast<uint8_t>(vo_pass2)};
  uint8_t reply[REPLY_MAX + 1];
  int rlen = 0;
  if (exchange(SET_EXT_POWER, d, 3, reply, rlen, REPLY_WAITS) != 0 || rlen != 1) return failed(__FUNCTION__, __LINE__), -1;
  return 0;
}

int MeridSTM::enableModem(int on) {
  note(__FUNCTION__, __LINE__, "%s", on ? "imx8 send msg to stm: enable modem" : "imx8 send msg to stm: disable modem");
  const uint8_t d = on ? 1 : 0;
  uint8_t reply[REPLY_MAX + 1];
  int rlen = 0;
  if (exchange(ENABLE_MODEM, &d, 1, reply, rlen, REPLY_WAITS) != 0 || rlen != 1) return failed(__FUNCTION__, __LINE__), -1;
  return 0;
}

int MeridSTM::setAccelerometer(int range, int threshold) {
  if (log_) log_->write(merid_log::INFO, "imx8 send msg to stm: set accelerometer treshold(%d)", threshold);
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d imx8 send msg to stm: set accelerometer treshold(%d)\n\r",
                  __FUNCTION__, __LINE__, threshold);
  int th = threshold < 2 ? 2 : (threshold > 100 ? 100 : threshold);
  const float f = static_cast<float>(th) / 100.0f;
  const unsigned t = static_cast<unsigned>(f * f * 32767.0);
  const uint8_t d[3] = {static_cast<uint8_t>(((range & 7) << 4) | 9), static_cast<uint8_t>(t & 0xFF),
                        static_cast<uint8_t>((t >> 8) & 0x7F)};
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d range(%d) treshold(%d) lsb(%d) msb(%d)\n\r", __FUNCTION__, __LINE__,
                  d[0], static_cast<int>(t & 0xFFFF), d[1], d[2]);
  uint8_t reply[REPLY_MAX + 1];
  int rlen = 0;
  if (exchange(SET_ACCELEROMETER, d, 3, reply, rlen, REPLY_WAITS) != 0 || rlen != 1) return failed(__FUNCTION__, __LINE__), -1;
  return 0;
}

int MeridSTM::getEventsStatus(int& bits) {
  uint8_t reply[REPLY_MAX + 1] = {};
  int rlen = 0;
  if (exchange(GET_EVENTS_STATUS, nullptr, 0, reply, rlen, REPLY_WAITS) != 0 || rlen != 1)
    return failed(__FUNCTION__, __LINE__), -1;
  bits = reply[0];
  return 0;
}

int MeridSTM::clearEvents(int mask) {
  const uint8_t d = static_cast<uint8_t>(~mask);
  uint8_t reply[REPLY_MAX + 1];
  int rlen = 0;
  if (exchange(CLEAR_EVENTS, &d, 1, reply, rlen, REPLY_WAITS) != 0 || rlen != 1) return failed(__FUNCTION__, __LINE__), -1;
  return 0;
}

int MeridSTM::setGPIO(int gpio, int direction, int pullMode, int initValue) {
  note(__FUNCTION__, __LINE__, "imx8 send msg to stm: set GPIO gpio(%d) direction(%d) pull_mode(%d) init_value(%d)",
       gpio, direction, pullMode, initValue);
  std::fprintf(stderr, "%s.%d gpio(%d) direction(%d) pull_mode(%d) init_value(%d)\n\r", __FUNCTION__, __LINE__, gpio,
               direction, pullMode, initValue);
  const uint8_t d[4] = {static_cast<uint8_t>(gpio), static_cast<uint8_t>(direction), static_cast<uint8_t>(pullMode),
                        static_cast<uint8_t>(initValue)};
  uint8_t reply[REPLY_MAX + 1];
  int rlen = 0;
  if (exchange(SET_GPIO, d, 4, reply, rlen, REPLY_WAITS) != 0 || rlen != 1) return failed(__FUNCTION__, __LINE__), -1;
  return 0;
}

int MeridSTM::setGPIOTrigger(int gpio, int value) {
  if (log_) log_->write(merid_log::INFO, "imx8 send msg to stm: set gpio trigger gpio(%d) value(%d)", gpio, value);
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d set stm: gpio(%d) trigger(%d)\n\r", __FUNCTION__, __LINE__, gpio,
                  value);
  std::fprintf(stderr, "%s.%d gpio(%d) trigger(%d)\n\r", __FUNCTION__, __LINE__, gpio, value);
  const uint8_t d[2] = {static_cast<uint8_t>(gpio), static_cast<uint8_t>(value)};
  uint8_t reply[REPLY_MAX + 1];
  int rlen = 0;
  if (exchange(SET_GPIO_TRIGGER, d, 2, reply, rlen, REPLY_WAITS) != 0 || rlen != 1) return failed(__FUNCTION__, __LINE__), -1;
  return 0;
}

int MeridSTM::getRTCAlarmTime(int& minute, int& hour, int& day, int& month, int& year) {
  uint8_t reply[REPLY_MAX + 1] = {};
  int rlen = 0;
  if (exchange(GET_RTC_ALARM, nullptr, 0, reply, rlen, REPLY_WAITS) != 0) return failed(__FUNCTION__, __LINE__), -1;
  minute = reply[0];
  hour = reply[1];
  day = reply[2];
  month = reply[3];
  year = reply[4];
  return 0;
}

int MeridSTM::safeUpdateRTC(int hour, int minute, int second, int day, int month, int year) {
  const int set_seconds = static_cast<int>(convertTimeToSeconds(hour, minute, second, day, month, year));
  for (int i = 0; i < 3; ++i) {
    if (updateRTC(hour, minute, second, day, month, year) != 0) {
      systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d I(%d) updateRTC return error \n\r", __FUNCTION__, __LINE__, i);
      return -1;
    }
    int h = 0, mi = 0, s = 0, d = 0, mo = 0, y = 0;
    if (getRTC(h, mi, s, d, mo, y) == 0) {
      const int get_seconds = static_cast<int>(convertTimeToSeconds(h, mi, s, d, mo, y));
      systemlog_print(SYSTEMLOG_MERID_INFO,
                      "%s.%d I(%d) update RTC Success diff_seconds(%d),get_seconds(%d),set_seconds(%d)\n\r",
                      __FUNCTION__, __LINE__, i, get_seconds - set_seconds, get_seconds, set_seconds);
      return 0;
    }
    systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d I(%d) getRTC return error \n\r", __FUNCTION__, __LINE__, i);
    OS_MSleep(rtc_retry_ms);
  }
  systemlog_print(SYSTEMLOG_MERID_ERROR,
                  "%s.%d I(%d) update RTC fail diff_seconds(%d),get_seconds(%d),set_seconds(%d)\n\r", __FUNCTION__,
                  __LINE__, 3, 0, 0, set_seconds);
  std::printf("%s.%d ERROR I(%d) update RTC fail diff_seconds(%d),get_seconds(%d),set_seconds(%d)\n\r",
              __FUNCTION__, __LINE__, 3, 0, 0, set_seconds);
  return -1;
}
