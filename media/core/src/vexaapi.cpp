// The entry table m_vexaapi: thin functions that reach a stream through the
// stream database or forward to a process-wide service.
#include "vexaapi.h"

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "live_stage.h"
#include "liveimp.h"
#include "streamdb.h"
#include "systemlog.h"
#include "vexa_codes.h"

namespace {

// Zero is outside the range on purpose: streamdb_new and streamdb_id_by_index return 0 to say
// there is no stream.
bool valid_id(int id) { return id >= 1 && id <= VEXA_MAX_STREAMS; }

// Once this has read from the list, the caller's own va_list is indeterminate, so callers may only
// va_end it. VEXAAPI_Get may need two arguments and therefore reads them itself.
void* one_arg(va_list ap) { return va_arg(ap, void*); }

}  // namespace

extern "C" {

static void VEXAAPI_StreamClose(int id) {
  if (!valid_id(id) || !streamdb_is_open(id)) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d close of stream %d that is not open\n\r", __FUNCTION__, __LINE__, id);
    return;
  }
  // The stream's close runs before streamdb_delete, which frees the slot holding the API pointer
  // along with the other records and puts the id back on the free stack. No database lock is held
  // across these calls, so a close handler can still use its id and read its records.
  StreamAPI_t* api = streamdb_get_api(id);
  if (api && api->close) api->close(api);
  streamdb_delete(id);
}

static int VEXAAPI_StreamOpen(const stream_open_params_t* params, int* id) {
  // Fills the free-id stack on the first open and does nothing later. Before it has run the stack
  // holds zeros, and streamdb_new would hand out 0, which reads as "no id".
  streamdb_init();
  if (!params || !id) return -1;
  int nid = streamdb_new();
  if (nid == 0) return VEXA_ERR_NO_ID;
  int r = 0;
  if (params->type == VEXA_STREAM_LIVE) {
    r = LiveStreamOpen(nid, params->param);
  } else if (params->type == VEXA_STREAM_PLAYER) {
    vexa_services_t& s = vexa_services();
    if (s.demuxer_open) {
      r = s.demuxer_open(nid, params->param);
    } else {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d player is not built\n\r", __FUNCTION__, __LINE__);
      r = -1;
    }
  }
  *id = nid;
  return r;
}

// The variable argument is read unconditionally, so a caller must pass one pointer-sized argument
// even for codes that ignore it. An id without an API record, or a stream without a control entry,
// gives 0 and not an error.
static int VEXAAPI_Control(int id, int code, ...) {
  va_list ap;
  va_start(ap, code);
  void* arg = one_arg(ap);
  va_end(ap);
  if (!valid_id(id)) return -1;
  StreamAPI_t* api = streamdb_get_api(id);
  if (!api || !api->control) return 0;
  return api->control(api, code, arg);
}

static int VEXAAPI_Set(int id, int code, ...) {
  va_list ap;
  va_start(ap, code);
  void* rec = one_arg(ap);
  va_end(ap);
  if (!valid_id(id)) return -1;
  // A size above 0 means the code is a plain record kept by the database. The API record is forced
  // to 0 so that a caller cannot overwrite the pointer streamdb_get_api returns; that code goes on
  // to the stream's own set.
  int size = code == VEXA_REC_STREAM_API ? 0 : vexa_record_size(code);
  if (size > 0) return streamdb_set_control(static_cast<unsigned>(id), code, size, rec);
  StreamAPI_t* api = streamdb_get_api(id);
  if (!api || !api->set) return 0;
  if (code == VEXA_CODE_PLAYER_SEEK) {
    api->set(api, VEXA_CODE_PLAYER_SEEK, rec);
    return 0;
  }
  // The stream's set gets no third argument for this code, so whatever the caller passed is
  // dropped. As with the seek above, its result is ignored and 0 is returned.
  if (code == VEXA_CODE_PLAYER_22) {
    api->set(api, VEXA_CODE_PLAYER_22);
    return 0;
  }
  return api->set(api, code, rec);
}

static int VEXAAPI_Get(int id, int code, ...) {
  va_list ap;
  va_start(ap, code);
  void* rec = va_arg(ap, void*);
  // Only this code has a second output pointer. Reading an argument the caller did not pass is
  // undefined, so the others must not reach this va_arg.
  void* second = code == VEXA_CODE_PLAYER_22 ? va_arg(ap, void*) : nullptr;
  va_end(ap);
  if (!valid_id(id)) return -1;
  // Record 38 is stored by Set but its Get goes to the stream, as the board
  // program expects; the stages read record 38 from the database directly.
  int size = (code == VEXA_REC_STREAM_API || code == VEXA_REC_PANORAMA) ? 0 : vexa_record_size(code);
  // Also returns 0 when nothing was ever stored under the code, and then rec is left untouched. A
  // caller should preset rec if it needs to tell the two apart.
  if (size > 0) return streamdb_get_control(static_cast<unsigned>(id), code, size, rec);
  StreamAPI_t* api = streamdb_get_api(id);
  if (!api || !api->get) return 0;
  if (code == VEXA_CODE_PLAYER_22) {
    api->get(api, VEXA_CODE_PLAYER_22, rec, second);
    return 0;
  }
  if (code == VEXA_CODE_PLAYER_23 || code == VEXA_CODE_PLAYER_STATUS || code == VEXA_CODE_PLAYER_26) {
    api->get(api, code, rec);
    return 0;
  }
  return api->get(api, code, rec);
}

// Unlike Control, Set and Get, a missing entry is an error here, so a caller learns that its
// callback was not registered.
static int VEXAAPI_RegisterEvent(int id, int event, vexa_event_cb_t cb, void* ctx) {
  if (!valid_id(id)) return -1;
  StreamAPI_t* api = streamdb_get_api(id);
  if (!api || !api->register_event) return -1;
  return api->register_event(api, event, cb, ctx);
}

static int VEXAAPI_GetStreamCount() { return streamdb_count(); }

static int VEXAAPI_GetStreamByIndex(int index) { return streamdb_id_by_index(index); }

// The mask arrives as an unsigned int and is widened with zeros, so bits above its width end up
// cleared.
static void VEXAAPI_SetSystemMask(unsigned int mask) { systemlog_set_mask(static_cast<uint64_t>(mask)); }

static int VEXAAPI_InitVexaApi(int on) { return LiveInit(on); }

static int VEXAAPI_EnableCapDevice(int device, int enable) {
  vexa_services_t& s = vexa_services();
  return s.enable_cap_device ? s.enable_cap_device(device, enable) : 0;
}

static int VEXAAPI_CreateIndexFile(const char* ts_path) {
  vexa_services_t& s = vexa_services();
  if (!s.make_index_file_from_ts) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d index builder is not built\n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  return s.make_index_file_from_ts(ts_path);
}

static void VEXAAPI_EnableFixIndexFile(int enable) {
  vexa_services_t& s = vexa_services();
  if (s.make_index_fix_enable) s.make_index_fix_enable(enable);
}

// On success the caller owns the list, its array and each string in it. Null means no display
// service, a failed query or no memory.
static display_list_t* VEXAAPI_GetDisplayList() {
  vexa_services_t& s = vexa_services();
  if (!s.disp_get_display_list) return nullptr;
  char** names = nullptr;
  int count = 0;
  if (s.disp_get_display_list(&names, &count) < 0) return nullptr;
  if (count < 0) count = 0;
  auto* list = static_cast<display_list_t*>(malloc(sizeof(display_list_t)));
  // One zeroed entry more than count leaves the array null-terminated: 2 names give 3 entries, the
  // last one null.
  auto** arr = static_cast<char**>(calloc(static_cast<size_t>(count) + 1, sizeof(char*)));
  // The service has already handed over its array and strings, so they are freed here too; free
  // accepts whichever of list and arr is null.
  if (!list || !arr) {
    free(list);
    free(arr);
    for (int i = 0; names && i < count; i++) free(names[i]);
    free(names);
    return nullptr;
  }
  for (int i = 0; i < count; i++) arr[i] = names[i];
  // Only the outer array goes; the strings now belong to arr.
  free(names);
  list->count = count;
  list->names = arr;
  return list;
}

static void VEXAAPI_SetDisplayIndex(int index) {
  vexa_services_t& s = vexa_services();
  if (s.disp_set_display_index) s.disp_set_display_index(index);
}

static int VEXAAPI_GetRawRecordCpState() {
  vexa_services_t& s = vexa_services();
  return s.dma_ringbuff_get_copy_busy ? s.dma_ringbuff_get_copy_busy() : 0;
}

// Index 0 is the lowest open id, so closing it moves the next one into its place: with 2 and 5
// open, 2 is closed first and then 5.
static void VEXAAPI_Term() {
  while (VEXAAPI_GetStreamCount() > 0) {
    int before = VEXAAPI_GetStreamCount();
    VEXAAPI_StreamClose(VEXAAPI_GetStreamByIndex(0));
    if (VEXAAPI_GetStreamCount() >= before) break;  // never spin on a broken database
  }
}

static const char kVersion[] = VEXA_VERSION_TEXT;

// The entries are matched by position, so their order must be that of the fields in vexaapi_t: 17
// functions, then the version text. A new entry also changes the size asserted in vexadvr_lib.cpp.
const vexaapi_t m_vexaapi = {
    VEXAAPI_StreamClose,     VEXAAPI_StreamOpen,        VEXAAPI_Control,          VEXAAPI_Set,
    VEXAAPI_Get,             VEXAAPI_RegisterEvent,     VEXAAPI_GetStreamCount,   VEXAAPI_GetStreamByIndex,
    VEXAAPI_SetSystemMask,   VEXAAPI_InitVexaApi,       VEXAAPI_EnableCapDevice,  VEXAAPI_CreateIndexFile,
    VEXAAPI_EnableFixIndexFile, VEXAAPI_GetDisplayList, VEXAAPI_SetDisplayIndex,  VEXAAPI_GetRawRecordCpState,
    VEXAAPI_Term,            kVersion,
};

}  // extern "C"
