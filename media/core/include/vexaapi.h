// Entry table of the media library and the stream operations record.
//
// The board program loads libvexadvr.so at run time, binds "m_vexaapi" by
// name and drives every stream through the seventeen entries below. Both
// sides include this header; every record that crosses is fixed-layout
// (see vexa_records.h and vexa_control.h).
#pragma once

#include <cstdint>

#include "vexa_records.h"
#include "vexa_control.h"

// StreamOpen types.
enum : int32_t {
  VEXA_STREAM_LIVE = 0,
  VEXA_STREAM_PLAYER = 1,
};

// Results of the entry points.
constexpr int VEXA_OK = 0;
constexpr int VEXA_ERR = -1;
constexpr int VEXA_ERR_NO_ID = -4;  // StreamOpen: every stream id is taken

constexpr int VEXA_MAX_STREAMS = 20;   // ids 1..20
constexpr int VEXA_RECORD_CODES = 41;  // record codes 0..40

extern "C" {

struct stream_open_params_t {
  int32_t type;   // VEXA_STREAM_LIVE, VEXA_STREAM_PLAYER, other: id only
  int32_t param;  // live: mux number; player: player index
};
static_assert(sizeof(stream_open_params_t) == 8);

// GetDisplayList answer; allocated with malloc, owned by the caller, who
// frees each text, the array and the record.
struct display_list_t {
  int32_t count;
  char** names;  // count texts followed by a null entry
};

typedef int (*vexa_event_cb_t)(void* ctx, int event, ...);

// Operations record of one stream, kept as record 18 of its id.
struct StreamAPI_t {
  void (*close)(StreamAPI_t* api);
  int (*control)(StreamAPI_t* api, int code, ...);
  int (*register_event)(StreamAPI_t* api, int event, vexa_event_cb_t cb, void* ctx);
  int (*set)(StreamAPI_t* api, int code, ...);
  int (*get)(StreamAPI_t* api, int code, ...);
  int32_t stream_id;
  void* impl;
};

// The exported entry table, in this exact order.
struct vexaapi_t {
  void (*StreamClose)(int id);
  int (*StreamOpen)(const stream_open_params_t* params, int* id);
  int (*Control)(int id, int code, ...);
  int (*Set)(int id, int code, ...);
  int (*Get)(int id, int code, ...);
  int (*RegisterEvent)(int id, int event, vexa_event_cb_t cb, void* ctx);
  int (*GetStreamCount)();
  int (*GetStreamByIndex)(int index);
  void (*SetSystemMask)(unsigned int mask);
  int (*InitVexaApi)(int on);
  int (*EnableCapDevice)(int device, int enable);
  int (*CreateIndexFile)(const char* ts_path);
  void (*EnableFixIndexFile)(int enable);
  display_list_t* (*GetDisplayList)();
  void (*SetDisplayIndex)(int index);
  int (*GetRawRecordCpState)();
  void (*Term)();
  const char* version;  // "2.9.9.4"
};
static_assert(sizeof(vexaapi_t) == 18 * sizeof(void*));

// Marks the names the library exports (the export list has the last word).
#define VEXA_EXPORT __attribute__((visibility("default")))

// Defined by libvexadvr.so; the board program reaches it with dlsym.
extern VEXA_EXPORT const vexaapi_t m_vexaapi;

}  // extern "C"

// Symbol names the board program binds.
#define VEXA_SYM_API "m_vexaapi"
#define VEXA_SYM_RTSPSERVER "m_rtspserver"
#define VEXA_SYM_SDX_GET "sdx_get"
#define VEXA_SYM_SDX_REMOVE "sdx_remove"
#define VEXA_VERSION_TEXT "2.9.9.4"
