// A recording stand-in for libvexadvr.so: loads the real library named by
// QBRX_SHIM_REAL, exports the same four names, forwards every call and
// appends one line per call of interest to the file named by QBRX_SHIM_LOG
// ("lib <entry> <arguments>"). Tests place it at "/libvexadvr.so" of their
// root to see what the board program asks of the library and in which order.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rtsp_api.h"
#include "vexaapi.h"

struct sdx_file;

namespace {

const vexaapi_t* real_api = nullptr;
const rtspserver_api_t* real_rtsp = nullptr;
sdx_file* (*real_sdx_get)(const char*, int) = nullptr;
int (*real_sdx_remove)(sdx_file*, int) = nullptr;

void log_line(const char* fmt, ...) {
  const char* path = std::getenv("QBRX_SHIM_LOG");
  if (!path || !*path) return;
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof buf - 1, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  if (n > static_cast<int>(sizeof buf) - 2) n = sizeof buf - 2;
  buf[n++] = '\n';
  const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, buf, n);
  ::close(fd);
}

void* next_arg(va_list ap) { return va_arg(ap, void*); }

void s_StreamClose(int id) {
  log_line("lib StreamClose %d", id);
  real_api->StreamClose(id);
}
int s_StreamOpen(const stream_open_params_t* p, int* id) {
  const int r = real_api->StreamOpen(p, id);
  log_line("lib StreamOpen %d %d -> %d id %d", p ? p->type : -1, p ? p->param : -1, r, id ? *id : 0);
  return r;
}
int s_Control(int id, int code, ...) {
  va_list ap;
  va_start(ap, code);
  void* arg = next_arg(ap);
  va_end(ap);
  if (code == LIVE_CTRL_START || code == LIVE_CTRL_STOP) {
    log_line("lib Control %d %d 0x%x", id, code, static_cast<unsigned>(reinterpret_cast<uintptr_t>(arg)));
  } else if (code == LIVE_CTRL_RECORD_EVENT_MARK) {
    log_line("lib RecordEvent %d %d", id, static_cast<int>(reinterpret_cast<intptr_t>(arg)));
  }
  return real_api->Control(id, code, arg);
}
int s_Set(int id, int code, ...) {
  va_list ap;
  va_start(ap, code);
  void* arg = next_arg(ap);
  va_end(ap);
  return real_api->Set(id, code, arg);
}
int s_Get(int id, int code, ...) {
  va_list ap;
  va_start(ap, code);
  void* arg = next_arg(ap);
  va_end(ap);
  return real_api->Get(id, code, arg);
}
int s_InitVexaApi(int on) {
  log_line("lib InitVexaApi %d", on);
  return real_api->InitVexaApi(on);
}
void s_Term() {
  log_line("lib Term");
  real_api->Term();
}
int s_rtsp_init(rtsp_configure_t* c) {
  log_line("lib rtsp_init %u %u", c ? c->rtsp_port : 0, c ? c->rtmp_port : 0);
  return real_rtsp->rtsp_init(c);
}
void s_rtsp_term() {
  log_line("lib rtsp_term");
  real_rtsp->rtsp_term();
}

}  // namespace

// The exported names: the board program binds them by name.
extern "C" {
// Filled at load from the real tables; exported under the library's names
// (the shared header declares them const for the library's own definition).
__attribute__((visibility("default"))) vexaapi_t shim_vexaapi __asm__("m_vexaapi") = {};
__attribute__((visibility("default"))) rtspserver_api_t shim_rtspserver __asm__("m_rtspserver") = {};
__attribute__((visibility("default"))) sdx_file* sdx_get(const char* name, int type) {
  log_line("lib sdx_get %s %d", name ? name : "", type);
  return real_sdx_get(name, type);
}
__attribute__((visibility("default"))) int sdx_remove(sdx_file* f, int type) {
  log_line("lib sdx_remove %d", type);
  return real_sdx_remove(f, type);
}
}

namespace {
__attribute__((constructor)) void shim_load() {
  const char* real = std::getenv("QBRX_SHIM_REAL");
  void* h = real ? ::dlopen(real, RTLD_NOW | RTLD_LOCAL) : nullptr;
  if (!h) {
    std::fprintf(stderr, "vexa_shim: cannot load the real library: %s\n", real ? ::dlerror() : "QBRX_SHIM_REAL unset");
    std::abort();
  }
  real_api = static_cast<const vexaapi_t*>(::dlsym(h, VEXA_SYM_API));
  real_rtsp = static_cast<const rtspserver_api_t*>(::dlsym(h, VEXA_SYM_RTSPSERVER));
  real_sdx_get = reinterpret_cast<sdx_file* (*)(const char*, int)>(::dlsym(h, VEXA_SYM_SDX_GET));
  real_sdx_remove = reinterpret_cast<int (*)(sdx_file*, int)>(::dlsym(h, VEXA_SYM_SDX_REMOVE));
  if (!real_api || !real_rtsp || !real_sdx_get || !real_sdx_remove) std::abort();
  shim_vexaapi = *real_api;
  shim_vexaapi.StreamClose = s_StreamClose;
  shim_vexaapi.StreamOpen = s_StreamOpen;
  shim_vexaapi.Control = s_Control;
  shim_vexaapi.Set = s_Set;
  shim_vexaapi.Get = s_Get;
  shim_vexaapi.InitVexaApi = s_InitVexaApi;
  shim_vexaapi.Term = s_Term;
  shim_rtspserver = *real_rtsp;
  shim_rtspserver.rtsp_init = s_rtsp_init;
  shim_rtspserver.rtsp_term = s_rtsp_term;
}
}  // namespace
