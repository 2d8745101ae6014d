// Stream database: hands out stream ids 1..20 from a stack and keeps one
// copy of each parameter record per id. One lock guards the free-id stack,
// the in-use marks and the records, so ids open and close from any thread.
#include "streamdb.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "systemlog.h"

namespace {

constexpr int kRows = 22;  // rows for ids 0..21; ids in use are 1..20

struct streamdb_state {
  int idlist[kRows] = {};
  int uselist[kRows] = {};
  int m_count = 0;
  std::mutex m_lock;
  void* data_ar[kRows][VEXA_RECORD_CODES] = {};
  int data_size[kRows][VEXA_RECORD_CODES] = {};  // bytes allocated per slot
  bool needs_init = true;
};

streamdb_state& db() {
  static streamdb_state s;
  return s;
}

bool id_in_range(long id) { return id >= 1 && id <= VEXA_MAX_STREAMS; }
bool code_in_range(int code) { return code >= 0 && code < VEXA_RECORD_CODES; }

}  // namespace

void streamdb_init() {
  streamdb_state& s = db();
  std::lock_guard<std::mutex> g(s.m_lock);
  if (!s.needs_init) return;
  s.needs_init = false;
  for (int i = 0; i < kRows; i++) {
    s.idlist[i] = i + 1;
    s.uselist[i] = 0;
  }
}

int streamdb_new() {
  streamdb_state& s = db();
  std::lock_guard<std::mutex> g(s.m_lock);
  if (s.m_count >= VEXA_MAX_STREAMS) return 0;
  int id = s.idlist[s.m_count];
  s.m_count++;
  s.uselist[id] = 1;
  return id;
}

int streamdb_delete(int id) {
  streamdb_state& s = db();
  std::lock_guard<std::mutex> g(s.m_lock);
  // A caller's bad id is refused, never allowed to corrupt the free-id stack.
  if (s.m_count <= 0 || !id_in_range(id) || !s.uselist[id]) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d Error on free %d\n\r", __FUNCTION__, __LINE__, id);
    return -1;
  }
  s.m_count--;
  s.idlist[s.m_count] = id;
  s.uselist[id] = 0;
  for (int c = 0; c < VEXA_RECORD_CODES; c++) {
    free(s.data_ar[id][c]);
    s.data_ar[id][c] = nullptr;
    s.data_size[id][c] = 0;
  }
  return 0;
}

int streamdb_count() {
  streamdb_state& s = db();
  std::lock_guard<std::mutex> g(s.m_lock);
  return s.m_count;
}

int streamdb_id_by_index(int index) {
  streamdb_state& s = db();
  std::lock_guard<std::mutex> g(s.m_lock);
  if (index < 0 || index >= s.m_count) return 0;
  int n = 0;
  for (int id = 1; id <= VEXA_MAX_STREAMS; id++) {
    if (!s.uselist[id]) continue;
    if (n == index) return id;
    n++;
  }
  return 0;
}

bool streamdb_is_open(int id) {
  if (!id_in_range(id)) return false;
  streamdb_state& s = db();
  std::lock_guard<std::mutex> g(s.m_lock);
  return s.uselist[id] != 0;
}

int streamdb_set_control(unsigned int id, int code, int size, ...) {
  va_list ap;
  va_start(ap, size);
  const void* src = va_arg(ap, const void*);
  va_end(ap);
  if (!id_in_range(id) || !code_in_range(code) || size <= 0) return -1;
  streamdb_state& s = db();
  std::lock_guard<std::mutex> g(s.m_lock);
  void*& slot = s.data_ar[id][code];
  if (!slot) {
    slot = calloc(1, static_cast<size_t>(size));
    if (!slot) {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d no memory for record %d of id %u\n\r", __FUNCTION__, __LINE__, code, id);
      return -1;
    }
    s.data_size[id][code] = size;
  }
  if (!src) return -1;
  // A slot keeps the size of its first store; never write past it.
  memcpy(slot, src, static_cast<size_t>(size < s.data_size[id][code] ? size : s.data_size[id][code]));
  return 0;
}

int streamdb_get_control(unsigned int id, int code, int size, ...) {
  va_list ap;
  va_start(ap, size);
  void* dst = va_arg(ap, void*);
  va_end(ap);
  if (!id_in_range(id) || !code_in_range(code) || size <= 0) return -1;
  streamdb_state& s = db();
  std::lock_guard<std::mutex> g(s.m_lock);
  void* slot = s.data_ar[id][code];
  if (!slot) return 0;
  if (!dst) return -1;
  memcpy(dst, slot, static_cast<size_t>(size < s.data_size[id][code] ? size : s.data_size[id][code]));
  return 0;
}

StreamAPI_t* streamdb_get_api(int id) {
  StreamAPI_t* api = nullptr;
  if (!id_in_range(id)) return nullptr;
  streamdb_get_control(static_cast<unsigned>(id), VEXA_REC_STREAM_API, static_cast<int>(sizeof(api)), &api);
  return api;
}
