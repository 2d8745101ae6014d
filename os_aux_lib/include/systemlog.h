// Log client: every line leaves the process as one UDP datagram to the
// supervisor's log collector on 127.0.0.1:4100.
#pragma once

#include <cstdint>

enum {
  SYSTEMLOG_ERROR = 0,
  SYSTEMLOG_WARNING,
  SYSTEMLOG_INFO,
  SYSTEMLOG_LOWLEVEL_INFO,
  SYSTEMLOG_LOWLEVEL_DEBUG,
  SYSTEMLOG_FULL_DEBUG,
  SYSTEMLOG_MH_DYNAMIC_ENCODING,
  SYSTEMLOG_MH_SNR,
  SYSTEMLOG_MH_QUALITY,
  SYSTEMLOG_DEBUG,
  SYSTEMLOG_RTSP_LOG,
  SYSTEMLOG_MH_UDP_BRIDGE,
  SYSTEMLOG_MH_INFO,
  SYSTEMLOG_MH_TEMERATURE,
  SYSTEMLOG_QMRB_INFO,
  SYSTEMLOG_QUAD_DVR_ERROR,
  SYSTEMLOG_QUAD_DVR_INFO,
  SYSTEMLOG_QUAD_DVR_DEBUG,
  SYSTEMLOG_QUAD_DVR_STATUS,
  SYSTEMLOG_TRVX_ERROR,
  SYSTEMLOG_TRVX_INFO,
  SYSTEMLOG_MERID_ERROR,
  SYSTEMLOG_MERID_INFO,
  SYSTEMLOG_MERID_DEBUG,
  SYSTEMLOG_COUNT
};

// Special class arguments.
constexpr int SYSTEMLOG_DEFAULT = -1;  // logged as class 2
constexpr int SYSTEMLOG_FORCED = -2;   // always sent, kind 4, class byte 0xFE

constexpr int SYSTEMLOG_PORT = 4100;
constexpr int SYSTEMLOG_MAX_TEXT = 4080;
constexpr int SYSTEMLOG_HEADER_SIZE = 15;

// Datagram kinds.
enum { SYSTEMLOG_KIND_CLOSE = 1, SYSTEMLOG_KIND_TEXT = 2, SYSTEMLOG_KIND_DELETE = 3, SYSTEMLOG_KIND_COPY = 4 };

// Names of the classes as the collector prints them (SYSTEMLOG_COUNT entries).
extern const char* const systemlog_class_names[SYSTEMLOG_COUNT];

void systemlog_print(int cls, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void systemlog_set_mask(uint64_t mask);
uint64_t systemlog_get_mask();
int systemlog_delete();
void systemlog_term();

// --- one call per event ---
// Logs one event both ways: the formatted text to the console (standard
// error) and the same text to the system log, as systemlog_print does.
void systemlog_event(int cls, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// --- end one call per event ---
